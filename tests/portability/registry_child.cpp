// Registry scenarios that need a process of their own; driven by registry_test.
//   registry_child sigterm          set a value, then SIGTERM to itself
//   registry_child writer <tag> <n> n rounds of set + flush
//   registry_child fill <outdir>    flush once, then grow until the flush fails;
//                                   copies the good and the final file to outdir
//   registry_child template         start with libxml2 unable to allocate
//   registry_child flushloop        a large value, then change + flush until killed;
//                                   says "flushing" after the first flush
#include "portability/registry.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

static std::string ReadAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static void WriteAll(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

static LONG SetString(const char *name, const std::string &v) {
  HKEY k;
  LONG r = RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Test", 0, nullptr, 0, KEY_WRITE, nullptr,
                          &k, nullptr);
  if (r)
    return r;
  return RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                       DWORD(v.size() + 1));
}

static void *NoMemory(size_t) { return nullptr; }

static void Quiet(void *, const char *, ...) {}

static void ExitHandler() { fputs("exit handlers ran\n", stderr); }

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  std::string mode = argv[1];
  if (mode == "template") {
    // No document can be made, not even the empty one a missing file starts from.
    atexit(ExitHandler);
    xmlSetGenericErrorFunc(nullptr, Quiet);
    xmlMemSetup(free, NoMemory, realloc, strdup);
    InitUnixRegistry();
    return 0;
  }
  InitUnixRegistry();
  if (mode == "sigterm") {
    if (SetString("signal", "saved before the signal"))
      return 3;
    raise(SIGTERM);
    // The flusher thread flushes and then ends the process with the signal.
    for (int i = 0; i < 500; ++i)
      usleep(10000);
    return 4;
  }
  if (mode == "writer" && argc == 4) {
    int n = atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      std::string name = std::string(argv[2]) + std::to_string(i);
      if (SetString(name.c_str(), std::string(200, 'a' + i % 26)) || !RegFlush())
        return 3;
    }
    return 0;
  }
  if (mode == "flushloop") {
    if (SetString("large", std::string(64 * 1024, 'L')))
      return 3;
    for (unsigned i = 0;; ++i) {
      if (SetString("counter", std::to_string(i)) || !RegFlush())
        return 4;
      if (i == 0) {
        fputs("flushing\n", stdout);  // the parent starts its clock now
        fflush(stdout);
      }
    }
  }
  if (mode == "fill" && argc == 3) {
    std::string out = argv[2];
    std::string file = RegGetFileName();
    if (SetString("first", "small") || !RegFlush())
      return 3;
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
      WriteAll(out + "/good", ReadAll(file));  // the last file written in full
      std::string name = "fill" + std::to_string(i);
      if (SetString(name.c_str(), std::string(1024, 'x')))
        return 4;
      failed = !RegFlush();
    }
    if (!failed)
      return 5;
    WriteAll(out + "/after", ReadAll(file));
    // Names left in the directory, one a line.
    std::string names;
    std::string dir = file.substr(0, file.rfind('/'));
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
          names += std::string(e->d_name) + "\n";
      closedir(d);
    }
    WriteAll(out + "/names", names);
    RegShutdown();
    _exit(0);  // no flush at exit: the disk is still full
  }
  return 2;
}

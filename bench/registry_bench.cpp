// Times the registry on a file of 10,000 values: load, 10,000 writes and one flush,
// and xmllint --noout parsing the same file in the same run.
#include "portability/registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Seconds elapsed since the given time point.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 100 keys of 100 string values each.
void Fill(const char *tag) {
  for (int k = 0; k < 100; ++k) {
    HKEY key;
    std::string path = "SOFTWARE\\Bench\\Key" + std::to_string(k);
    // Creates the key or opens it if it exists; on the second fill the same 10,000 values are
    // overwritten.
    RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    for (int v = 0; v < 100; ++v) {
      std::string name = "value" + std::to_string(v);
      // The text holds & and <, which XML must escape; for k = 42 and v = 17 it is "initial &
      // <4217>".
      std::string text = std::string(tag) + " & <" + std::to_string(k * 100 + v) + ">";
      // The size counts the terminating NUL.
      RegSetValueEx(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                    DWORD(text.size() + 1));
    }
  }
}

double TimeXmllint(const std::string &file) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // If exec fails, _exit(127) ends the child without the parent's exit handlers, and the nonzero
    // status stops the benchmark below.
    execlp("xmllint", "xmllint", "--noout", file.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double t = Seconds(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "xmllint failed on %s\n", file.c_str());
    exit(1);
  }
  return t;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/fenwa-regbench-XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  // HOME points at the fresh temporary directory before the registry starts; the directory is
  // removed at the end.
  setenv("HOME", tmpl, 1);
  InitUnixRegistry();
  // This untimed first pass writes the file that the timed run then loads.
  Fill("initial");
  if (!RegFlush())
    return 1;
  RegShutdown();
  std::string file = RegGetFileName();

  auto t0 = std::chrono::steady_clock::now();
  // Timed: loading the existing file of 10,000 values.
  InitUnixRegistry();
  double load = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  Fill("changed");
  double writes = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  bool flushed = RegFlush();
  double flush = Seconds(t0);
  RegShutdown();
  double total = load + writes + flush;
  // Runs after the registry is shut down; the time includes starting the xmllint process.
  double lint = TimeXmllint(file);
  printf("registry: load %.4f s, 10000 writes %.4f s, flush %.4f s, total %.4f s%s\n", load,
         writes, flush, total, flushed ? "" : " (flush failed)");
  printf("xmllint --noout (process included): %.4f s\n", lint);
  // Above 1 means load, writes and flush together took longer than xmllint.
  printf("ratio registry/xmllint: %.2f\n", total / lint);
  std::filesystem::remove_all(tmpl);
  return flushed ? 0 : 1;
}

// Registry file and calls on arbitrary input: the bytes before "@@@" are the file,
// the rest a script of calls. Invariants: a value set reads back the same; after a
// flush the file parses and a reload answers as before; deleting nested keys returns.
#include "foundation/vsregistry.h"
#include "portability/registry.h"
#include "portability/temp_home.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

// Set once in LLVMFuzzerInitialize. Each run writes the registry file here and reloads it from
// here.
static std::string g_home;

static void Check(bool ok) {
  if (!ok)
    abort();
}

// Unlinks every entry except "." and "..", so a run sees only the file it writes itself.
static void ClearHome() {
  if (DIR *d = opendir(g_home.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        unlink((g_home + "/" + e->d_name).c_str());
    closedir(d);
  }
}

// Every key and value reachable from the root, as text.
static void Dump(HKEY key, const std::string &path, std::string *out, int depth) {
  // Gives up past depth 64 or when the key can't be queried. Then nothing for that key is added.
  DWORD keys = 0, values = 0;
  if (depth > 64 || RegQueryInfoKey(key, nullptr, nullptr, nullptr, &keys, nullptr, nullptr,
                                    &values, nullptr, nullptr, nullptr, nullptr))
    return;
  for (DWORD i = 0; i < values; ++i) {
    char name[4096];
    DWORD nameSize = sizeof name, type = 0, size = 0;
    // Each value is read into a 64 KiB buffer. The return code goes into the line, and name and
    // data only when it is zero.
    std::vector<BYTE> data(1 << 16);
    size = DWORD(data.size());
    LONG r = RegEnumValue(key, i, name, &nameSize, nullptr, &type, data.data(), &size);
    *out += path + "|" + std::to_string(r) + "|" + (r ? "" : name) + "|" + std::to_string(type) +
            "|" + (r ? "" : std::string(reinterpret_cast<char *>(data.data()), size)) + "\n";
  }
  // Sub-keys whose name is empty or holds a backslash are listed but not descended into.
  for (DWORD i = 0; i < keys; ++i) {
    char name[4096];
    if (RegEnumKey(key, i, name, sizeof name))
      continue;
    *out += path + "/" + name + "\n";
    HKEY sub;
    // Several sub-keys may share a name; the first one is what a path reaches.
    if (!RegOpenKeyEx(key, name, 0, KEY_READ, &sub) && !strchr(name, '\\') && *name)
      Dump(sub, path + "\\" + name, out, depth + 1);
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Removed with what is in it when the target exits.
  static TempHome home;
  // Aborts when the temporary home can't be entered, since every run needs that directory.
  if (!home.Enter("/tmp/fenwa-regfuzz-XXXXXX"))
    abort();
  g_home = home.Dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  // Splits at the first "@@@". With none, there is no file and the whole input is the script. For
  // example, "x@@@ab" gives file "x" and script "ab".
  size_t cut = in.find("@@@");
  std::string file = cut == std::string::npos ? std::string() : in.substr(0, cut);
  std::string script = cut == std::string::npos ? in : in.substr(cut + 3);
  // Shutting down first drops the previous run's state. Clearing afterwards leaves only this run's
  // file for the load below.
  RegShutdown();
  ClearHome();
  if (!file.empty())
    if (FILE *f = fopen((g_home + "/.Qorrc").c_str(), "wb")) {
      fwrite(file.data(), 1, file.size(), f);
      fclose(f);
    }
  // Loads the file just written, if there is one.
  InitUnixRegistry();

  static const char *kNames[] = {"a", "B", "a\\b", "", "\\", "x\\\\y\\", "&amp;", "<k>",
                                 "\xC3\xA9", "SOFTWARE\\Fenwa", "a\\b\\c\\d", "\x01"};
  // Handles start as the two roots. Keys that open or create successfully are added until there
  // are 16.
  std::vector<HKEY> keys = {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};
  size_t i = 0;
  // Past the end of the script this yields 0, so reads never run out of range.
  auto next = [&]() -> uint8_t { return i < script.size() ? uint8_t(script[i++]) : 0; };
  auto name = [&]() -> std::string {
    uint8_t b = next();
    // Bytes below 200 pick a fixed name modulo the table size. A byte from 200 to 255 reads b-200
    // following bytes as the name. For example, 203 then "xyz" gives "xyz".
    if (b < 200)
      return kNames[b % (sizeof kNames / sizeof *kNames)];
    std::string s(b - 200, 'n');  // long names
    for (char &c : s)
      c = char(next());
    return s;
  };
  while (i < script.size()) {
    uint8_t op = next();
    HKEY k = keys[next() % keys.size()];
    std::string n = name();
    // By op % 8: 0 creates, 1 opens, 2 to 4 set a string, DWORD or binary value, 5 dumps, 6
    // deletes a key, and 7 deletes a value.
    switch (op % 8) {
    case 0:
    case 1: {
      HKEY out;
      LONG r = op % 8 ? RegOpenKeyEx(k, n.c_str(), 0, KEY_READ, &out)
                      : RegCreateKeyEx(k, n.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &out, nullptr);
      if (!r && keys.size() < 16)
        keys.push_back(out);
      break;
    }
    case 2:
    case 3:
    case 4: {
      std::string v = name();
      DWORD type = op % 8 == 2 ? REG_SZ : op % 8 == 3 ? REG_DWORD : REG_BINARY;
      std::string bytes = v;
      if (type == REG_SZ)
        bytes.push_back('\0');
      // Pads or cuts with 'x' to exactly 4 bytes.
      if (type == REG_DWORD)
        bytes.resize(4, 'x');
      LONG r = RegSetValueEx(k, n.c_str(), 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                             DWORD(bytes.size()));
      bool deleted = type == REG_SZ && v.c_str()[0] == 0;  // an empty string deletes
      if (r == ERROR_SUCCESS && !deleted) {
        // Eight spare bytes, so data longer than what was written shows up in "got" instead of
        // failing the call.
        std::vector<BYTE> back(bytes.size() + 8);
        DWORD got = DWORD(back.size()), t = 0;
        Check(RegQueryValueEx(k, n.c_str(), nullptr, &t, back.data(), &got) == ERROR_SUCCESS);
        // A long name may hold NUL bytes, so the string expected back is "v" up to its first NUL
        // plus one terminator. For example, "ab\0c" expects "ab\0".
        std::string want = type == REG_SZ ? v.substr(0, strlen(v.c_str())) + '\0' : bytes;
        Check(t == type && std::string(reinterpret_cast<char *>(back.data()), got) == want);
      }
      break;
    }
    case 5: {
      std::string dump;
      Dump(k, "", &dump, 0);
      break;
    }
    case 6:
      // Bit 3 of op picks a direct delete on the chosen handle. Otherwise VsRegDeleteKey runs from
      // HKEY_CURRENT_USER.
      if (op & 8)
        RegDeleteKey(k, n.c_str());
      else
        VsRegDeleteKey(HKEY_CURRENT_USER, n.c_str());
      break;
    default:
      RegDeleteValue(k, n.c_str());
      break;
    }
  }
  std::string before, after;
  // The tree is captured before the flush and compared with the tree after the reload.
  Dump(HKEY_CURRENT_USER, "", &before, 0);
  Check(RegFlush());
  std::string path = g_home + "/.Qorrc";
  // A flush may leave no file. Only a file that exists must parse as XML, with network access off.
  if (access(path.c_str(), F_OK) == 0) {
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                           XML_PARSE_NOWARNING);
    Check(doc != nullptr);
    xmlFreeDoc(doc);
  }
  RegShutdown();
  InitUnixRegistry();
  Dump(HKEY_CURRENT_USER, "", &after, 0);
  Check(before == after);
  return 0;
}

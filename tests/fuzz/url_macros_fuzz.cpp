// URL macro expansion on arbitrary URLs and values. The first line of the input is
// a value kept in memory as test:V, the rest is the URL. Invariants: expansion
// ends; "$string:test:V$" becomes the value escaped as a query value (checked
// against an escaper written here); an inserted value never holds "$", so the
// result has no more "$" than the URL had.
#include "settings/qorsettingshelpers.h"
#include "portability/registry.h"
#include "portability/temp_home.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static void Check(bool ok) {
  if (!ok)
    abort();
}

static std::string Escape(const std::string &v) {
  std::string out;
  for (unsigned char c : v) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Removed with what is in it when the target exits.
  static TempHome temp;
  if (!temp.Enter("/tmp/fenwa-urlfuzz-XXXXXX"))
    abort();
  const char *home = temp.Dir().c_str();
  InitUnixRegistry();
  QorSettingsStore().SetProgramDirectory(home);
  QorSettingsStore().LoadIni(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  input = input.substr(0, input.find('\0'));
  size_t nl = input.find('\n');
  std::string value = nl == std::string::npos ? input : input.substr(0, nl);
  std::string url = nl == std::string::npos ? "" : input.substr(nl + 1);
  QorSetIniString("test:V", value.c_str(), true);
  CVsString one = QorGetURLWithMacros("$string:test:V$", 3);
  Check(std::string(one.SafeGetStr()) == (value.empty() ? "" : Escape(value)) ||
        (value.empty() && one.IsEmpty()));
  CVsString expanded = QorGetURLWithMacros(url.c_str(), 3);
  size_t before = std::count(url.begin(), url.end(), '$');
  std::string out = expanded.SafeGetStr();
  Check(size_t(std::count(out.begin(), out.end(), '$')) <= before);
  CVsString cookies = QorGetURLWithCookies(url.c_str());
  (void)cookies;
  return 0;
}

// The command-line parser and the hand-over text against arbitrary bytes:
// arguments are the input split at NUL bytes.
#include "app/qorcommandline.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(char(data[i]));
  }
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  TQorCommandLine line;
  if (QorParseCommandLine(int(argv.size()), argv.data(), line)) {
    if (!line.keyPath.empty() && !QorIsSettingsKeyPath(line.keyPath.c_str()))
      __builtin_trap();
    if (!line.number.empty() && !QorIsPhoneNumber(line.number.c_str()))
      __builtin_trap();
  }

  // The same bytes as a hand-over record of exactly their length.
  std::vector<char> copy(data, data + size);
  COPYDATASTRUCT record{};
  record.dwData = 0xC000;
  record.cbData = DWORD(copy.size());
  record.lpData = copy.empty() ? nullptr : copy.data();
  std::string number = QorUnpackPhoneNumber(&record, 0xC000);
  if (!number.empty() && !QorIsPhoneNumber(number.c_str()))
    __builtin_trap();
  return 0;
}

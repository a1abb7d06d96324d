// Arbitrary text through the menu loader (cycles, deep nesting, odd numbers and
// flags), then the last bytes as navigation keys on whatever tree came out.
#include "ui/menus/qormenu2.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t keys = size > 8 ? 8 : size;
  std::string text(reinterpret_cast<const char *>(data), size - keys);
  CQorRootMenu2 root(nullptr);
  if (!root.LoadIni(text.c_str()))
    return 0;
  root.OnNotifyMenuLoadComplete();
  for (size_t i = size - keys; i < size; ++i) {
    // Navigation only: Return, Up, Right, Escape, Tab, Left, Down, page keys, home, end.
    static const unsigned kKeys[] = {16, 17, 18, 19, 21, 22, 23, 25, 26, 31, 32};
    root.OnWindowMessage(0x0100, kKeys[data[i] % (sizeof(kKeys) / sizeof(kKeys[0]))], 0);
  }
  root.RenderText();
  return 0;
}

// Hexadecimal text parsing.
#include "foundation/vsstring.h"

#include <cstring>

namespace {

// Parses at most `digits` hexadecimal digits into value. More digits than
// the target holds would silently drop the tail, so they fail.
template <typename T>
bool ParseHex(const char *text, T &value, size_t digits) {
  // value is zeroed first, so a failed parse leaves 0; null text and "" both parse as 0 and
  // succeed.
  value = 0;
  if (!text)
    return true;
  // strnlen reads at most digits + 1 characters, enough to catch text that is too long: "123" for
  // a BYTE gives 3, above 2, and fails.
  size_t n = strnlen(text, digits + 1);
  if (n > digits)
    return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // Each digit shifts in four bits: "1F" gives 0x1, then 0x1F.
    v = (v << 4) | d;
  }
  value = static_cast<T>(v);
  return true;
}

}  // namespace

bool VsHexStringToBYTE(const char *text, unsigned char &value) { return ParseHex(text, value, 2); }
bool VsHexStringToWORD(const char *text, unsigned short &value) { return ParseHex(text, value, 4); }
bool VsHexStringToDWORD(const char *text, uint32_t &value) { return ParseHex(text, value, 8); }

bool VsHexStringToBYTE(const wchar_t *text, unsigned char &value) {
  // Null wide text behaves like null narrow text; other text is converted through CVsString first.
  if (!text)
    return ParseHex(static_cast<const char *>(nullptr), value, 2);
  CVsString s(text);
  return ParseHex(s.SafeGetStr(), value, 2);
}
bool VsHexStringToWORD(const wchar_t *text, unsigned short &value) {
  if (!text)
    return ParseHex(static_cast<const char *>(nullptr), value, 4);
  CVsString s(text);
  return ParseHex(s.SafeGetStr(), value, 4);
}
bool VsHexStringToDWORD(const wchar_t *text, uint32_t &value) {
  if (!text)
    return ParseHex(static_cast<const char *>(nullptr), value, 8);
  CVsString s(text);
  return ParseHex(s.SafeGetStr(), value, 8);
}

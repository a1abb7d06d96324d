// UTF-8 <-> UTF-32 conversions under CVsString's wide operations.
#include "foundation/vsstring.h"
#include "foundation/vssystem.h"

#include <cstring>
#include <cwchar>
#include <new>

// Decodes one character and moves text past its bytes; a null text gives 0 and is left null.
wchar_t VsUTF8ToUnicodeCharAndAdvanceForward(const char *&text) {
  if (!text)
    return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  wchar_t cp = static_cast<wchar_t>(VsDecodeUTF8Char(p));
  text = reinterpret_cast<const char *>(p);
  return cp;
}

const char *VsUTF8SkipUnicodeCharAndAdvanceForward(const char *&text) {
  if (!text)
    return nullptr;
  VsUTF8ToUnicodeCharAndAdvanceForward(text);
  return text;
}

wchar_t *VsUTF8ToUnicode(const char *text) {
  if (!text || !*text)
    return nullptr;
  size_t n = strlen(text);
  // One wide slot per input byte, plus a zero-filled terminator; null or empty input gives null,
  // not an empty array.
  wchar_t *out = new (std::nothrow) wchar_t[n + 1]();
  if (!out)
    return nullptr;
  wchar_t *w = out;
  const char *p = text;
  while (*p)
    *w++ = VsUTF8ToUnicodeCharAndAdvanceForward(p);
  return out;
}

void VsUnicodeToUTF8(wchar_t ch, char *&out) {
  // Writes the encoding at out and moves out past the bytes written.
  out += VsEncodeUTF8Char(static_cast<char32_t>(static_cast<uint32_t>(ch)), out);
}

char *VsUnicodeToUTF8(const wchar_t *text) {
  if (!text)
    return nullptr;
  size_t n = wcslen(text);
  // Four bytes per character is the most one UTF-8 code point needs, so three characters get 13
  // bytes; an empty text gives an empty string.
  char *out = new (std::nothrow) char[4 * n + 1]();
  if (!out)
    return nullptr;
  char *p = out;
  for (size_t i = 0; i < n; ++i)
    VsUnicodeToUTF8(text[i], p);
  return out;
}

// UTF-8 <-> UTF-32 conversions under CVsString's wide operations.
#include "foundation/vsstring.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace {

const wchar_t kReplacement = 0xFFFD;

inline bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Decodes the sequence at p into *cp and returns its length in bytes. A
// malformed sequence gives U+FFFD and the length of its longest valid prefix
// (at least 1), so a following valid character is never swallowed and no
// byte past a NUL is read.
size_t Decode(const unsigned char *p, wchar_t *cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t value;
  if (InRange(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (InRange(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    *cp = kReplacement;
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    unsigned char b = p[i];
    bool ok = (i == 1) ? InRange(b, lo, hi) : InRange(b, 0x80, 0xBF);
    if (!ok) {
      *cp = kReplacement;
      return i;
    }
    value = (value << 6) | (b & 0x3F);
  }
  *cp = static_cast<wchar_t>(value);
  return need + 1;
}

}  // namespace

wchar_t VsUTF8ToUnicodeCharAndAdvanceForward(const char *&text) {
  if (!text)
    return 0;
  wchar_t cp;
  text += Decode(reinterpret_cast<const unsigned char *>(text), &cp);
  return cp;
}

const char *VsUTF8SkipUnicodeCharAndAdvanceForward(const char *&text) {
  if (!text)
    return nullptr;
  wchar_t cp;
  text += Decode(reinterpret_cast<const unsigned char *>(text), &cp);
  return text;
}

wchar_t *VsUTF8ToUnicode(const char *text) {
  if (!text || !*text)
    return nullptr;
  size_t n = strlen(text);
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
  uint32_t c = static_cast<uint32_t>(ch);
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
    c = 0xFFFD;
  unsigned char *p = reinterpret_cast<unsigned char *>(out);
  if (c < 0x80) {
    *p++ = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
  out = reinterpret_cast<char *>(p);
}

char *VsUnicodeToUTF8(const wchar_t *text) {
  if (!text)
    return nullptr;
  size_t n = wcslen(text);
  char *out = new (std::nothrow) char[4 * n + 1]();
  if (!out)
    return nullptr;
  char *p = out;
  for (size_t i = 0; i < n; ++i)
    VsUnicodeToUTF8(text[i], p);
  return out;
}

// Text-to-number conversions.
#include "foundation/vsnumeric.h"

#include "foundation/vsascii.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// The cast to unsigned char is needed because isspace is undefined for negative char values other
// than EOF, which bytes above 127 give where char is signed.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any character that is not a digit of the base; the letters a to f, in either
// case, count only in base 16, so "1a" fails in base 10.
int DigitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d;
}

size_t SkipSpace(const char *text, size_t at) {
  while (text[at] && IsSpace(text[at]))
    ++at;
  return at;
}

// "0x" at the number's start with at least one more character gives base 16.
int FindBase(const char *text, size_t &at) {
  // strnlen with a limit of 3 checks for a third character without reading past the terminator:
  // "0x" alone stays base 10 and then fails on the 'x', while "0x1F" moves at past the prefix and
  // reads 31.
  if (strnlen(text + at, 3) >= 3 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    at += 2;
    return 16;
  }
  return 10;
}

// Digits from at up to the end or a blank, then only blanks. At most 10
// significant decimal or 8 hexadecimal digits, and a 32-bit value.
bool ReadDigits(const char *text, size_t at, int base, uint32_t &value) {
  uint64_t v = 0;
  int significant = 0;
  size_t start = at;
  for (; text[at] && !IsSpace(text[at]); ++at) {
    int d = DigitValue(text[at], base);
    if (d < 0)
      return false;
    // Leading zeros are not significant, so "00000000001" (11 digits) passes the 10-digit limit
    // while "12345678901" fails it.
    if (v != 0 || d != 0)
      ++significant;
    if (significant > (base == 16 ? 8 : 10))
      return false;
    // v is 64-bit, so one more digit on a value up to 0xFFFFFFFF cannot wrap before the check
    // below; "4294967296" fails there.
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFu)
      return false;
  }
  // No digits at all, as in "0x " after the prefix, fails.
  if (at == start)
    return false;
  // Only blanks may follow the digits: "12 " passes, "12 x" fails.
  if (text[SkipSpace(text, at)] != 0)
    return false;
  value = static_cast<uint32_t>(v);
  return true;
}

locale_t CLocale() {
  // Built once, on first use; a null result makes ReadDouble fall back to strtod, which follows
  // the process locale's decimal point.
  static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// strtod in the C locale over the whole text (blanks around allowed).
bool ReadDouble(const char *text, double &value) {
  const char *p = text + SkipSpace(text, 0);
  if (!*p)
    return false;
  char *end = nullptr;
  errno = 0;
  double v = CLocale() ? strtod_l(p, &end, CLocale()) : strtod(p, &end);
  if (end == p)
    return false;
  // SkipSpace returns an offset from end, so adding end - text turns it into an index into text;
  // any non-blank after the number, as in "1.5x", fails.
  if (text[SkipSpace(end, 0) + static_cast<size_t>(end - text)] != 0)
    return false;
  // Only overflow to infinity is rejected; an underflow that also sets ERANGE keeps its tiny or
  // zero value, and a literal "inf" passes.
  if (errno == ERANGE && std::isinf(v))
    return false;
  value = v;
  return true;
}

}  // namespace

bool CVsNumeric::ToInteger(uint32_t &magnitude, bool &negative, uint32_t maximum,
                           uint32_t negMaximum) const {
  const char *text = m_strText.SafeGetStr();
  size_t at = 0;
  negative = false;
  // No leading blanks: the first character must be a digit, or a sign directly followed by a
  // digit, so " 5" and "-x" fail.
  if (IsDigit(text[0])) {
    at = 0;
  } else if ((text[0] == '+' || text[0] == '-') && IsDigit(text[1])) {
    negative = text[0] == '-';
    at = 1;
  } else {
    return false;
  }
  // A signed number never reads as hexadecimal.
  int base = at == 0 ? FindBase(text, at) : 10;
  uint32_t v;
  // With a sign the base stays 10, so "+0x10" fails on the 'x'.
  if (!ReadDigits(text, at, base, v))
    return false;
  // The limits are magnitudes: GetLong passes 0x80000000 for the negative side, so "-2147483648"
  // is accepted while "2147483648" is not.
  if (v > (negative ? negMaximum : maximum))
    return false;
  magnitude = v;
  return true;
}

bool CVsNumeric::ToUnsigned(uint32_t &value, uint32_t maximum) const {
  const char *text = m_strText.SafeGetStr();
  // Unlike ToInteger, blanks before the number are skipped and no sign is accepted, so "-1" fails
  // on the '-'.
  size_t at = SkipSpace(text, 0);
  if (!text[at])
    return false;
  int base = FindBase(text, at);
  uint32_t v;
  if (!ReadDigits(text, at, base, v) || v > maximum)
    return false;
  value = v;
  return true;
}

bool CVsNumeric::GetLong(LONG &value) const {
  uint32_t m;
  bool negative;
  if (!ToInteger(m, negative, 0x7FFFFFFFu, 0x80000000u))
    return false;
  // Negating in unsigned arithmetic avoids signed overflow: m = 0x80000000 gives 0u - m =
  // 0x80000000, which becomes the most negative LONG.
  value = negative ? static_cast<LONG>(0u - m) : static_cast<LONG>(m);
  return true;
}

bool CVsNumeric::GetShort(short &value) const {
  uint32_t m;
  bool negative;
  if (!ToInteger(m, negative, 32767u, 32768u))
    return false;
  // The magnitude here is at most 32768, so negating it as int32_t cannot overflow, and -32768
  // fits a short.
  value = static_cast<short>(negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m));
  return true;
}

bool CVsNumeric::GetChar(char &value) const {
  uint32_t m;
  bool negative;
  if (!ToInteger(m, negative, 127u, 128u))
    return false;
  value = static_cast<char>(negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m));
  return true;
}

bool CVsNumeric::GetUnsignedLong(DWORD &value) const {
  uint32_t v;
  if (!ToUnsigned(v, 0xFFFFFFFFu))
    return false;
  value = v;
  return true;
}

bool CVsNumeric::GetUnsignedShort(unsigned short &value) const {
  uint32_t v;
  if (!ToUnsigned(v, 0xFFFFu))
    return false;
  value = static_cast<unsigned short>(v);
  return true;
}

bool CVsNumeric::GetUnsignedChar(unsigned char &value) const {
  uint32_t v;
  if (!ToUnsigned(v, 0xFFu))
    return false;
  value = static_cast<unsigned char>(v);
  return true;
}

bool CVsNumeric::GetBool(bool &value) const {
  // Only the copy is trimmed; m_strText keeps its blanks.
  CVsString word(m_strText);
  word.TrimLeft(" \n\t");
  word.TrimRight(" \n\t");
  static const char *const kTrue[] = {"t", "true", "yes", "oui"};
  static const char *const kFalse[] = {"f", "false", "no", "non"};
  for (const char *w : kTrue)
    if (word.Compare(w, true) == 0) {
      value = true;
      return true;
    }
  for (const char *w : kFalse)
    if (word.Compare(w, true) == 0) {
      value = false;
      return true;
    }
  // When neither word list matches, GetLong reads the untrimmed text, so "2" and "0x1" are true
  // and "0" is false.
  LONG n;
  if (!GetLong(n))
    return false;
  value = n != 0;
  return true;
}

bool CVsNumeric::GetFloat(float &value) const {
  double d;
  if (!ReadDouble(m_strText.SafeGetStr(), d))
    return false;
  // 3.402823466e+38 is the largest finite float, so a larger finite double fails; infinities and
  // NaN skip the test and convert as they are.
  if (std::isfinite(d) && std::fabs(d) > 3.402823466e+38)
    return false;
  value = static_cast<float>(d);
  return true;
}

bool CVsNumeric::GetDouble(double &value) const { return ReadDouble(m_strText.SafeGetStr(), value); }

bool CVsNumeric::GetULONGLONG(unsigned long long &value) const {
  const char *text = m_strText.SafeGetStr();
  value = 0;
  unsigned long long v = 0;
  size_t at = 0;
  for (; text[at] && !IsSpace(text[at]); ++at) {
    if (!IsDigit(text[at]))
      return false;
    unsigned d = static_cast<unsigned>(text[at] - '0');
    // The test runs before multiplying: v * 10 + d fits in 64 bits exactly when v <= (2^64 - 1 -
    // d) / 10, so "18446744073709551615" passes and "18446744073709551616" fails.
    if (v > (~0ULL - d) / 10)
      return false;
    v = v * 10 + d;
  }
  // Empty text, or text starting with a blank, has no digits and fails; text after the first blank
  // is not examined, so "12 ab" yields 12.
  if (at == 0)
    return false;
  value = v;
  return true;
}

bool CVsNumeric::GetGUID(_GUID &guid) const {
  // guid is zeroed first, so every failure leaves the zero GUID; g collects the eleven groups and
  // is copied out only when all of them are read.
  std::memset(&guid, 0, sizeof guid);
  const char *p = m_strText.SafeGetStr();
  _GUID g;
  std::memset(&g, 0, sizeof g);
  // Reads n hex digits into v; false on a short or bad group.
  auto group = [&p](int n, uint32_t &v) {
    v = 0;
    // Each group takes exactly n characters; the terminator is not a hex digit, so a text that
    // ends early fails here instead of being read past.
    for (int i = 0; i < n; ++i, ++p) {
      int d = DigitValue(*p, 16);
      if (d < 0)
        return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    return true;
  };
  // At most one dash is skipped between groups, and none is required, so the form without dashes
  // reads the same as the dashed one.
  auto dash = [&p]() {
    if (*p == '-')
      ++p;
  };
  uint32_t v;
  if (*p == '{')
    ++p;
  if (!group(8, v))
    return false;
  g.Data1 = v;
  dash();
  if (!group(4, v))
    return false;
  g.Data2 = static_cast<uint16_t>(v);
  dash();
  if (!group(4, v))
    return false;
  g.Data3 = static_cast<uint16_t>(v);
  dash();
  for (int i = 0; i < 8; ++i) {
    // The dash before Data4[2] matches the 4-and-12 split of the last two written groups.
    if (i == 2)
      dash();
    if (!group(2, v))
      return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  // Characters after the last group, such as a closing brace, are not examined.
  guid = g;
  return true;
}

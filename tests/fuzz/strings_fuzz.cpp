// Text parsers and the string archive form on arbitrary bytes: CVsNumeric and
// the hex parsers against strtoll/strtoull where the rules agree, the UTF-8
// decoder's round trip, and CVsString >> over a memory stream.
#include "foundation/vsnumeric.h"
#include "foundation/vsstream.h"
#include "foundation/vsstring.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Casts to unsigned char, since ctype functions take values of unsigned char or EOF only.
bool Space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Digits of `kind` from at, then only white space to the end; the digit run.
bool Run(const std::string &t, size_t at, bool hex, std::string &digits) {
  // Accepts only a non-empty digit run followed by nothing but white space. "12  " gives "12";
  // "12a" fails.
  size_t i = at;
  while (i < t.size() && (hex ? Hex(t[i]) : Dec(t[i])))
    ++i;
  if (i == at)
    return false;
  digits = t.substr(at, i - at);
  for (; i < t.size(); ++i)
    if (!Space(t[i]))
      return false;
  return true;
}

// The value of a digit run, or false when it exceeds 64 bits.
bool Value(const std::string &digits, int base, unsigned long long &v) {
  // strtoull sets ERANGE only on overflow, so errno is cleared first.
  errno = 0;
  v = strtoull(digits.c_str(), nullptr, base);
  return errno != ERANGE;
}

void Abort(const char *what, const std::string &t) {
  fprintf(stderr, "mismatch in %s for \"%s\"\n", what, t.c_str());
  abort();
}

void CheckSigned(const std::string &t) {
  bool want = false;
  long long expect = 0;
  std::string digits;
  unsigned long long v;
  // A "0x" prefix must come first, with no sign or leading space, and the value may be at most
  // 0x7FFFFFFF.
  if (t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    want = Run(t, 2, true, digits) && Value(digits, 16, v) && v <= 0x7FFFFFFFull;
    expect = want ? static_cast<long long>(v) : 0;
  } else {
    size_t at = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (Run(t, at, false, digits) && Value(digits, 10, v)) {
      bool negative = t[0] == '-';
      // The negative limit is one larger: "-2147483648" is accepted, "2147483648" is not.
      want = v <= (negative ? 0x80000000ull : 0x7FFFFFFFull);
      expect = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    }
  }
  LONG got = 0;
  bool ok = CVsNumeric(t.c_str()).GetLong(got);
  if (ok != want || (ok && got != expect))
    Abort("GetLong", t);
}

void CheckUnsigned(const std::string &t) {
  size_t at = 0;
  // Unlike the signed form, leading white space is skipped here.
  while (at < t.size() && Space(t[at]))
    ++at;
  bool want = false;
  unsigned long long v = 0;
  std::string digits;
  if (t.size() - at >= 3 && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X'))
    want = Run(t, at + 2, true, digits) && Value(digits, 16, v) && v <= 0xFFFFFFFFull;
  else
    want = Run(t, at, false, digits) && Value(digits, 10, v) && v <= 0xFFFFFFFFull;
  DWORD got = 0;
  bool ok = CVsNumeric(t.c_str()).GetUnsignedLong(got);
  if (ok != want || (ok && got != v))
    Abort("GetUnsignedLong", t);

  size_t end = 0;
  while (end < t.size() && Dec(t[end]))
    ++end;
  // The 64-bit form needs decimal digits from the start, then the end or one white-space
  // character. Anything after that is unchecked, so "12 x" gives 12. "got64" starts at 1, so a
  // failing call must write 0.
  bool want64 = end > 0 && (end == t.size() || Space(t[end])) && Value(t.substr(0, end), 10, v);
  unsigned long long got64 = 1;
  bool ok64 = CVsNumeric(t.c_str()).GetULONGLONG(got64);
  if (ok64 != want64 || got64 != (want64 ? v : 0))
    Abort("GetULONGLONG", t);
}

void CheckHex(const std::string &t) {
  // Accepts at most eight characters, all hex digits; empty passes with 0. "got" starts at 1, so a
  // rejection must write 0.
  bool all = t.size() <= 8;
  for (char c : t)
    all = all && Hex(c);
  unsigned long long v = t.empty() ? 0 : strtoull(t.c_str(), nullptr, 16);
  uint32_t got = 1;
  bool ok = VsHexStringToDWORD(t.c_str(), got);
  if (ok != all || got != (all ? v : 0))
    Abort("VsHexStringToDWORD", t);
}

void CheckUtf8(const std::string &t) {
  wchar_t *wide = VsUTF8ToUnicode(t.c_str());
  // A null result means the text was rejected, and nothing more is checked.
  if (!wide)
    return;
  char *again = VsUnicodeToUTF8(wide);
  wchar_t *wide2 = VsUTF8ToUnicode(again);
  // Decoding never yields NUL or a surrogate, and re-encoding is stable.
  for (const wchar_t *w = wide; *w; ++w)
    if ((*w >= 0xD800 && *w <= 0xDFFF) || static_cast<uint32_t>(*w) > 0x10FFFF)
      Abort("decode", t);
  if (!wide2 || wcscmp(wide, wide2) != 0)
    Abort("round trip", t);
  delete[] wide;
  delete[] wide2;
  delete[] again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Text up to the first NUL, cut to 64 characters for the number checks. The UTF-8 check gets it
  // uncut.
  std::string t(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  if (t.size() > 64)
    t.resize(64);
  CheckSigned(t);
  CheckUnsigned(t);
  CheckHex(t);
  CheckUtf8(std::string(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size)));
  _GUID g;
  // Only has to return; the result is unused.
  CVsNumeric(t.c_str()).GetGUID(g);

  CVsMemoryStream stream;
  // Raw bytes, NULs included, become the stream from which the archived string is read.
  if (size)
    stream.Write(data, static_cast<DWORD>(size), nullptr);
  CVsString s;
  stream >> s;
  // The length stored in the string must match strlen, so the read string holds no NUL inside it.
  if (strlen(s) != static_cast<size_t>(s.GetLength()))
    Abort("archive length", t);
  return 0;
}

// printf-style formatting into a CVsString.
#include "foundation/vsstring.h"

#include <cstdio>
#include <cstring>

void CVsString::InternalFormat(const char *format, va_list args) {
  // The output is sized by the C library itself, so no directive or length
  // modifier can leave the buffer short.
  va_list sizing;
  // Each vsnprintf pass may use up its va_list, so each pass gets its own copy and args is left
  // for the caller.
  va_copy(sizing, args);
  int n = vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  // An empty result, an encoding error or a length over kMaxLength leaves this string cleared.
  if (n <= 0 || static_cast<size_t>(n) > kMaxLength) {
    InternalClean();
    return;
  }
  // Formatted into a fresh block: an argument may point into this string.
  CVsString out;
  if (!out.InternalAllocateLength(static_cast<size_t>(n))) {
    InternalClean();
    return;
  }
  va_list writing;
  va_copy(writing, args);
  // A size of n + 1 leaves room for the terminating NUL that vsnprintf writes.
  int written = vsnprintf(out.m_pchData, static_cast<size_t>(n) + 1, format, writing);
  va_end(writing);
  // If the second pass gives a different count from the first, the string is cleared.
  if (written != n) {
    InternalClean();
    return;
  }
  // The length stops at the first NUL, so a "%c" given 0 shortens the string. The block is then
  // trimmed to that length.
  out.GetData()->nDataLength = static_cast<uint32_t>(strnlen(out.m_pchData, static_cast<size_t>(n)));
  out.InternalAllocateLengthTrim(out.GetData()->nDataLength);
  *this = static_cast<CVsString &&>(out);
}

CVsString &CVsString::Format(const char *format, ...) {
  if (!format)
    return *this;
  va_list args;
  va_start(args, format);
  InternalFormat(format, args);
  va_end(args);
  return *this;
}

CVsString &CVsString::Format(const wchar_t *format, ...) {
  if (!format)
    return *this;
  // The wide format is narrowed first, and the arguments are read according to the narrowed
  // directives.
  CVsString narrow(format);
  va_list args;
  va_start(args, format);
  InternalFormat(narrow.SafeGetStr(), args);
  va_end(args);
  return *this;
}

CVsString &CVsString::FormatStringList(const char *format, ...) {
  if (!format)
    return *this;
  va_list args;
  va_start(args, format);
  InternalFormat(format, args);
  va_end(args);
  return *this;
}

CVsString &CVsString::FormatV(const char *format, va_list args) {
  if (format)
    InternalFormat(format, args);
  return *this;
}

CVsString &CVsString::FormatV(const wchar_t *format, va_list args) {
  if (format) {
    CVsString narrow(format);
    InternalFormat(narrow.SafeGetStr(), args);
  }
  return *this;
}

CVsString &CVsString::FormatV(const CVsString &format, va_list args) {
  // Formatting with this string's own object as the format leaves the string unchanged.
  if (&format == this)
    return *this;
  CVsString f(format);
  InternalFormat(f.SafeGetStr(), args);
  return *this;
}

// Small text helpers private to the SIP text layer.
#pragma once

#include "foundation/vsstring.h"
#include "portability/win32types.h"
#include "sip/message/sipurl.h"

#include <string>

// A string from bytes; a NUL byte ends it (a CVsString cannot hold one).
inline CVsString QorMakeString(const char *p, size_t n) {
  return n ? CVsString(p, static_cast<int>(n)) : CVsString();
}
inline CVsString QorMakeString(const std::string &s) { return QorMakeString(s.data(), s.size()); }

// Unsigned decimal of digits only (at least one). Past 32 bits it fails, or
// with saturate becomes 0xFFFFFFFF.
inline bool QorParseDigits(const char *p, size_t n, DWORD &value, bool saturate) {
  if (n == 0)
    return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9')
      return false;
    if (v <= 0xFFFFFFFFull)
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
    if (v > 0xFFFFFFFFull && !saturate)
      return false;
  }
  value = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
  return true;
}
inline bool QorParseDecimal(const char *p, size_t n, DWORD &value) { return QorParseDigits(p, n, value, false); }
inline bool QorParseDecimal(const CVsString &s, int n, DWORD &value) {
  return QorParseDigits(static_cast<const char *>(s), static_cast<size_t>(n), value, false);
}
inline bool QorParseDecimalSaturating(const char *p, size_t n, DWORD &value) {
  return QorParseDigits(p, n, value, true);
}

inline bool QorEqualsNoCase(const char *a, size_t n, const char *b) {
  size_t i = 0;
  for (; i < n && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return i == n && b[i] == 0;
}

// The scheme "sip:" in any case at p.
inline bool QorIsSipScheme(const char *p, const char *end) {
  return end - p >= 4 && QorEqualsNoCase(p, 4, "sip:");
}

// An IPv6 reference: "[" IPv6address "]" and nothing else.
bool QorIsIPv6Reference(const char *p, size_t n);

// Whether the text holds the needle, ASCII case folded.
inline bool QorContainsNoCase(const CVsString &text, const char *needle) {
  return text.Find(needle, 0, true, true) >= 0;
}

// A URI scheme followed by a colon at p: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
inline bool QorStartsWithScheme(const char *p, const char *end) {
  if (p >= end || !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
    return false;
  for (++p; p < end; ++p) {
    if (*p == ':')
      return true;
    if (!QorIsAlphaNum(p) && *p != '+' && *p != '-' && *p != '.')
      return false;
  }
  return false;
}

// Reads a quoted string at p (which holds the opening quote) into out,
// unescaping quoted pairs, and moves p past the closing quote. False for a
// bad byte or a missing closing quote.
inline bool QorReadQuoted(const char *&p, const char *end, std::string &out) {
  const char *q = p + 1;
  out.reserve(out.size() + static_cast<size_t>(end - q));
  while (q < end) {
    if (*q == '"') {
      p = q + 1;
      return true;
    }
    if (*q == '\\') {
      if (!QorIsQuotedPair(q, end))
        return false;
      char c = QorGetQuotedPair(q);
      if (c == 0) // a string cannot carry a NUL: refused like a bare one
        return false;
      out += c;
    } else if (QorIsQDText(q)) {
      out += *q++;
    } else {
      return false;
    }
  }
  return false;
}

// Small text helpers private to the SIP text layer.
#pragma once

#include "foundation/vsstring.h"
#include "portability/win32types.h"
#include "sip/message/sipurl.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

class CQorSIPMessage;

// Byte classes in one table, so that the loops over whole values test a
// byte with one load instead of a call.
enum : unsigned char {
  kQorByteToken = 1,   // QorIsToken
  kQorByteAlnum = 2,   // QorIsAlphaNum
  kQorByteDigit = 4,   // QorIsDigit
  kQorByteQDText = 8,  // QorIsQDText
  kQorByteWsp = 16,    // space or tab
  kQorByteLineEnd = 32 // CR or LF
};

constexpr std::array<unsigned char, 256> QorMakeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    unsigned char k = 0;
    bool digit = c >= '0' && c <= '9';
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (digit)
      k |= kQorByteDigit;
    if (digit || alpha)
      k |= kQorByteAlnum | kQorByteToken;
    switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
      k |= kQorByteToken;
      break;
    default:
      break;
    }
    if (c == ' ' || c == '\t')
      k |= kQorByteWsp | kQorByteQDText;
    else if (c >= 0x20 && c != '"' && c != '\\')
      k |= kQorByteQDText;
    if (c == '\r' || c == '\n')
      k |= kQorByteLineEnd;
    t[static_cast<size_t>(c)] = k;
  }
  return t;
}
inline constexpr std::array<unsigned char, 256> kQorByteClasses = QorMakeByteClasses();

inline bool QorByteIs(char c, unsigned char classes) {
  return (kQorByteClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// Past the run of bytes of the given classes.
inline const char *QorSkipClass(const char *p, const char *end, unsigned char classes) {
  while (p < end && QorByteIs(*p, classes))
    ++p;
  return p;
}

// memchr and memcmp over n bytes, defined also for no bytes at a null
// pointer (an empty view): nothing is found in them, and they are alike.
inline const char *QorFindByte(const char *p, size_t n, char c) {
  return n ? static_cast<const char *>(memchr(p, c, n)) : nullptr;
}
inline bool QorSameBytes(const void *a, const void *b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

// A text per thread for printing what is only compared, never kept.
std::string &QorScratchText();

// A string from bytes; a NUL byte ends it (a CVsString cannot hold one).
inline CVsString QorMakeString(const char *p, size_t n) {
  return n ? CVsString(p, static_cast<int>(n)) : CVsString();
}
inline CVsString QorMakeString(const std::string &s) { return QorMakeString(s.data(), s.size()); }
inline CVsString QorMakeString(std::string_view s) { return QorMakeString(s.data(), s.size()); }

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

inline char QorAsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool QorEqualsNoCase(const char *a, size_t n, const char *b) {
  size_t i = 0;
  for (; i < n && b[i]; ++i) {
    if (QorAsciiLower(a[i]) != QorAsciiLower(b[i]))
      return false;
  }
  return i == n && b[i] == 0;
}

// n bytes at a and at b alike, ASCII case folded.
inline bool QorEqualsNoCase(const char *a, size_t n, const char *b, size_t bn) {
  if (n != bn)
    return false;
  for (size_t i = 0; i < n; ++i) {
    if (QorAsciiLower(a[i]) != QorAsciiLower(b[i]))
      return false;
  }
  return true;
}

// A string's text equals the literal (as strcmp would say), told without a
// call: the length rules out most texts at once.
template <size_t N> inline bool QorTextIs(const CVsString &s, const char (&literal)[N]) {
  const char *p = s.SafeGetStr();
  return static_cast<size_t>(s.GetLength()) >= N - 1 && QorSameBytes(p, literal, N - 1) && p[N - 1] == 0;
}
// The same with ASCII letters folded; the literal is in lower case.
template <size_t N> inline bool QorTextIsNoCase(const CVsString &s, const char (&literal)[N]) {
  const char *p = s.SafeGetStr();
  return static_cast<size_t>(s.GetLength()) >= N - 1 && QorEqualsNoCase(p, N - 1, literal, N - 1) && p[N - 1] == 0;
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
// The same over bytes, which end at the first NUL as a string's text would.
inline bool QorContainsNoCase(std::string_view text, const char *needle) {
  const char *nul = QorFindByte(text.data(), text.size(), 0);
  size_t length = nul ? static_cast<size_t>(nul - text.data()) : text.size();
  size_t n = strlen(needle);
  if (n == 0)
    return false;
  for (size_t pos = 0; pos + n <= length; ++pos)
    if (QorEqualsNoCase(text.data() + pos, n, needle, n))
      return true;
  return false;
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

// Reads a quoted string at p (which holds the opening quote) and moves p past
// the closing quote. The text between the quotes is handed out as a view of
// the input when it holds no quoted pair, else unescaped into buffer. False
// for a bad byte or a missing closing quote.
inline bool QorReadQuotedView(const char *&p, const char *end, std::string &buffer, std::string_view &text) {
  const char *start = p + 1;
  const char *q = QorSkipClass(start, end, kQorByteQDText);
  if (q < end && *q == '"') {
    text = std::string_view(start, static_cast<size_t>(q - start));
    p = q + 1;
    return true;
  }
  buffer.assign(start, static_cast<size_t>(q - start));
  while (q < end) {
    if (*q == '"') {
      text = buffer;
      p = q + 1;
      return true;
    }
    if (*q == '\\') {
      if (!QorIsQuotedPair(q, end))
        return false;
      char c = QorGetQuotedPair(q);
      if (c == 0) // a string cannot carry a NUL: refused like a bare one
        return false;
      buffer += c;
    } else if (QorByteIs(*q, kQorByteQDText)) {
      const char *run = QorSkipClass(q, end, kQorByteQDText);
      buffer.append(q, static_cast<size_t>(run - q));
      q = run;
    } else {
      return false;
    }
  }
  return false;
}

// The same, appended to out.
inline bool QorReadQuoted(const char *&p, const char *end, std::string &out) {
  std::string buffer;
  std::string_view text;
  if (!QorReadQuotedView(p, end, buffer, text))
    return false;
  out.append(text.data(), text.size());
  return true;
}

// Nothing but the defaults of a new URI (port 5060, ttl 1): a copy of such a
// URI is a new one that shares the default texts instead of making them.
bool QorURLHoldsDefaultsOnly(const CQorSIPURL &url);

// Printing into a text, for the writer and for comparing a received entry
// with how it prints (the Print operations give the same bytes).
void QorAppendURL(std::string &out, const CQorSIPURL &url);
void QorAppendVia(std::string &out, const CQorSIPURL &via);
void QorAppendContact(std::string &out, const CQorContact &contact);
void QorAppendQuotedIfNeeded(std::string &out, const char *text, size_t length, bool force);
void QorAppendCSeq(std::string &out, const CQorSIPMessage &message);

// The name of a method of the table, "" for any other value; the phrase of a
// status code, "" for a code without one.
const char *QorMethodName(DWORD method);
const char *QorStatusPhrase(DWORD code);

// ASCII-only case folding for the string and container code: texts are
// UTF-8, so only the ASCII letters fold and every other byte stays itself,
// whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

inline char VsAsciiToUpper(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<char>(u - 'a' + 'A') : c;
}
inline char VsAsciiToLower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<char>(u - 'A' + 'a') : c;
}
// strncasecmp over bytes compared as unsigned, folding ASCII letters only.
inline int VsAsciiCaseCompareN(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(VsAsciiToLower(a[i]));
    unsigned char cb = static_cast<unsigned char>(VsAsciiToLower(b[i]));
    if (ca != cb)
      return ca < cb ? -1 : 1;
    if (ca == 0)
      return 0;
  }
  return 0;
}
inline int VsAsciiCaseCompare(const char *a, const char *b) {
  return VsAsciiCaseCompareN(a, b, static_cast<size_t>(-1));
}

// Whole-text and prefix equality with ASCII letters folded (protocol names,
// setting keys, URL schemes).
inline bool VsEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (VsAsciiToLower(a[i]) != VsAsciiToLower(b[i]))
      return false;
  return true;
}
inline bool VsStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && VsEqualNoCase(text.substr(0, prefix.size()), prefix);
}

/*
 * Tests http and https addresses: each check first rejects a text whose case-insensitive scheme
 * length is 0, then scans every byte, the RFC 3986 check up to a NUL and the plain-link check over
 * the whole view.
 */
#include "portability/weburl.h"

#include <strings.h>

#include <cstring>

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, reserved (gen-delims and sub-delims) and percent.
bool IsRfc3986Char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // The c != 0 test is needed because strchr also finds the set's terminating NUL.
  return c != 0 && strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

}  // namespace

size_t WebUrlSchemeLength(const char *url) {
  if (!url)
    return 0;
  if (strncasecmp(url, "http://", 7) == 0)
    return 7;
  if (strncasecmp(url, "https://", 8) == 0)
    return 8;
  return 0;
}

bool WebUrlIsHttps(const char *url) { return url && strncasecmp(url, "https://", 8) == 0; }

bool WebUrlHasPasswordMacro(const char *url) { return url && strcasestr(url, "$password:") != nullptr; }

bool WebUrlHasRfc3986Form(const char *url, bool percentEscapesChecked) {
  size_t prefix = WebUrlSchemeLength(url);
  if (prefix == 0 || url[prefix] == 0)
    return false;
  for (const char *p = url; *p; ++p) {
    if (!IsRfc3986Char(*p))
      return false;
    // Short-circuiting keeps the reads in bounds: for "%4" at the end, p[1] is '4' and p[2] is the
    // NUL, which fails IsHex, so p[3] is never read and the URL is refused.
    if (percentEscapesChecked && *p == '%' && !(IsHex(p[1]) && IsHex(p[2])))
      return false;
  }
  return true;
}

bool WebUrlIsPlainLink(std::string_view url, const char *alsoRefused, bool asciiOnly) {
  // The scheme is matched on a terminated copy of its few bytes.
  char head[9] = {0};
  url.copy(head, sizeof head - 1);
  if (WebUrlSchemeLength(head) == 0)
    return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || (asciiOnly && c > 0x7F))
      return false;
    if (alsoRefused && strchr(alsoRefused, c))
      return false;
  }
  return true;
}

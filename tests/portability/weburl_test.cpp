// The pieces every link test of the phone is built from: the scheme, the
// password macro, and the two byte rules with their switches.
#include <gtest/gtest.h>

#include <string>

#include "portability/weburl.h"

namespace {

TEST(WebUrl, SchemeHttpsAndPasswordMacro) {
  const struct {
    const char *url;
    size_t scheme;
    bool https, password;
  } cases[] = {
      {"http://a/", 7, false, false},
      {"HTTPS://a/", 8, true, false},
      {"hTtP://", 7, false, false},
      {"https:/a", 0, false, false},
      {"httpx://a", 0, false, false},
      {" http://a", 0, false, false},
      {"ftp://a", 0, false, false},
      {"", 0, false, false},
      {"https://a/?p=$PassWord:general:Password$", 8, true, true},
      {"http://a/$password$", 7, false, false},  // no colon: another macro
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WebUrlSchemeLength(c.url), c.scheme) << c.url;
    EXPECT_EQ(WebUrlIsHttps(c.url), c.https) << c.url;
    EXPECT_EQ(WebUrlHasPasswordMacro(c.url), c.password) << c.url;
  }
  // A null URL answers like one with no scheme.
  EXPECT_EQ(WebUrlSchemeLength(nullptr), 0u);
  EXPECT_FALSE(WebUrlIsHttps(nullptr));
  EXPECT_FALSE(WebUrlHasPasswordMacro(nullptr));
}

// With the escape check, each '%' must be followed by two hex digits, so "%zz" and the truncated
// "%4" fail only then. A space, a quote, bytes above 0x7F, a scheme with nothing after it, or a
// non-http scheme fail either way, while '$' is allowed.
TEST(WebUrl, Rfc3986FormWithAndWithoutEscapeCheck) {
  const struct {
    const char *url;
    bool checked, unchecked;  // with and without the %XX test
  } cases[] = {
      {"http://a/b?c=d&e=%2F#f", true, true},
      {"http://a/%zz", false, true},
      {"http://a/%4", false, true},
      {"http://a/$x$", true, true},
      {"http://a/ b", false, false},
      {"http://a/\"", false, false},
      {"http://a/\xc3\xa9", false, false},
      {"http://", false, false},
      {"mailto:a@b", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WebUrlHasRfc3986Form(c.url, true), c.checked) << c.url;
    EXPECT_EQ(WebUrlHasRfc3986Form(c.url, false), c.unchecked) << c.url;
  }
  EXPECT_FALSE(WebUrlHasRfc3986Form(nullptr, false));
}

// The rows are std::string so that a NUL inside the URL keeps its length (11 and 9 bytes); a
// C-string check would stop at it, and "http:/\0/a" would look like a bare "http:/". `alsoRefused`
// adds bytes to refuse, and `asciiOnly` refuses bytes above 0x7F.
TEST(WebUrl, PlainLinkRefusesBlanksControlsAndTheNamedBytes) {
  const struct {
    std::string url;
    const char *alsoRefused;
    bool asciiOnly, ok;
  } cases[] = {
      {"http://a/<b>{c}", "", false, true},
      {"http://", "", false, true},  // nothing is required after the scheme
      {"http://a/ b", "", false, false},
      {"http://a/\tb", "", false, false},
      {"http://a/\x7f", "", false, false},
      {"http://a/\x1f", "", false, false},
      {std::string("http://a/\0b", 11), "", false, false},  // a NUL inside is refused too
      {std::string("http:/\0/a", 9), "", false, false},
      {"http://a/\xc3\xa9", "", false, true},
      {"http://a/\xc3\xa9", "", true, false},
      {"http://a/$x$", "$", false, false},
      {"http://a/'", "'\"", false, false},
      {"http://a/\\", "\\", true, false},
      {"https://a/x", "$'", true, true},
      {"file:///etc/passwd", "", false, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(WebUrlIsPlainLink(c.url, c.alsoRefused, c.asciiOnly), c.ok) << c.url << " / " << c.alsoRefused;
}

}  // namespace

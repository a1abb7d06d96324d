// Services on top of the settings store: passwords kept as encrypted registry
// blocks, cookie and macro expansion in URLs, the message texts by number, build
// numbers, and the rectangle and colour readers of the skin.
#pragma once

#include "settings/qorsettings.h"
#include "foundation/vsstring.h"
#include "portability/win32types.h"

#include <cstdint>

#ifndef QOR_RECTANGLE_DEFINED
#define QOR_RECTANGLE_DEFINED
struct CQorRectangle {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
#endif

struct TQorMessageRow {
  DWORD id;
  const char *key;         // null ends the table
  const char *builtInText;
  const char *conversions;  // the printf conversions the text must keep, or null
};
// 51 rows and the end row of id 4294967295.
extern const TQorMessageRow g_qorMessageTable[];

void QorSetIniPassword(const char *key, const char *password, bool memory);
CVsString QorGetIniPassword(const char *key, const char *defaultValue);

// Every byte outside the RFC 3986 unreserved characters becomes "%" and two
// lower-case hexadecimal digits: the form of a value inside a URL's query.
CVsString QorHTTPQueryEscape(const char *text);
// "&cookieN=value" for every cookie setting up to the first empty one.
CVsString QorGetCookiesAsHTTPParams();
CVsString QorGetURLWithCookies(const char *url);
CVsString QorGetURLWithMacros(const char *url, int natMode);

CVsString QorGetMessage(DWORD id);

// The printf conversions of a format text, one letter each ("uuu" for
// "%u:%02u:%02u"), flags, widths and precisions ignored; false for "%n", "*",
// length modifiers, unknown conversions and a lone "%" at the end.
bool QorFormatConversions(const char *format, CVsString &conversions);
// The setting's text when its conversions are those of builtIn, else builtIn.
CVsString QorGetIniFormatText(const char *key, const char *builtIn);

// Build texts such as "1105d": the build number in the low five decimal digits,
// the letters (first one or two, upper-cased) above it.
DWORD QorGetCompareReleaseNumber(const char *build);
DWORD QorGetReleaseNumber(const char *build);

CQorRectangle QorGetIniRectangle(const char *section);
void QorSetIniRectangle(const char *section, const CQorRectangle &rect, bool memory);
// 0x00BBGGRR.
DWORD QorGetIniColour(const char *section, DWORD defaultColour);

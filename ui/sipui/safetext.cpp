#include "ui/sipui/safetext.h"

#include "settings/qorini.h"
#include "settings/qorsettingshelpers.h"
#include "portability/weburl.h"

#include <cstdio>
#include <cstring>
#include <string>

const char kQorCallTimerFormat[] = "Call time: %u:%02u:%02u";
const char kQorIncomingFromFormat[] = "Call on line %u: ";
const char kQorYourNumberFormat[] = "Your number is: %s";

namespace {

// The configured text when it converts exactly what the built-in one does.
const char *ChooseFormat(const char *configured, const char *builtIn) {
  CVsString got, want;
  if (configured && QorFormatConversions(builtIn, want) && QorFormatConversions(configured, got) && got == want)
    return configured;
  return builtIn;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

CVsString QorFormatCallTimer(const char *configured, uint64_t elapsedMs) {
  // Each value goes through varargs as exactly the 32-bit type "%u" reads.
  uint64_t hours64 = elapsedMs / 3600000u;
  uint32_t hours = hours64 > 999999u ? 999999u : uint32_t(hours64);
  uint32_t minutes = uint32_t((elapsedMs / 60000u) % 60u);
  uint32_t seconds = uint32_t((elapsedMs / 1000u) % 60u);
  char buffer[512];
  int n = snprintf(buffer, sizeof buffer, ChooseFormat(configured, kQorCallTimerFormat), hours, minutes, seconds);
  return n < 0 ? CVsString() : CVsString(buffer);
}

CVsString QorFormatIncomingFrom(const char *configured, uint32_t line) {
  char buffer[512];
  int n = snprintf(buffer, sizeof buffer, ChooseFormat(configured, kQorIncomingFromFormat), line);
  return n < 0 ? CVsString() : CVsString(buffer);
}

CVsString QorFormatYourNumber(const char *configured, const char *number) {
  char buffer[512];
  int n = snprintf(buffer, sizeof buffer, ChooseFormat(configured, kQorYourNumberFormat), number ? number : "");
  return n < 0 ? CVsString() : CVsString(buffer);
}

#pragma GCC diagnostic pop

bool QorIsSafeBrowserLink(const char *url) {
  size_t skip = WebUrlSchemeLength(url);
  if (skip == 0)
    return false;
  // A host must follow, and none that a browser could read as an option.
  const char *host = url + skip;
  if (!*host || *host == '/' || *host == '-')
    return false;
  // ASCII only, no quote or backslash, none of the characters a URL must
  // escape: refused here the link is named in the diagnostics, where the
  // shell layer's own test would drop it silently.
  return WebUrlIsPlainLink(url, "\"'`\\<>{}|^", true);
}

TQorBalanceReply QorParseBalanceReply(const char *text) {
  TQorBalanceReply reply;
  CQorIniMap map(true);
  QorParseIniFile(text ? text : "", map, true, false);
  CVsString value;
  if (map.Lookup(CVsString("_no_section:Balance"), value))
    reply.balance = value;
  return reply;
}

CVsString QorAccountProblemText(uint32_t account, const char *missing) {
  std::string text = account == 0 ? std::string("Account") : "Account " + std::to_string(account);
  std::string what = missing ? missing : "";
  // Both missing: the shorter form fits the display's line.
  if (what == "a user name and a domain")
    what = "user and domain";
  return CVsString((text + " needs " + what).c_str());
}

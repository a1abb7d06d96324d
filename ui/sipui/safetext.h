// Texts the phone window builds from settings and replies that it does not
// trust: configured printf formats, links handed to the browser, and the
// balance reply. Pure functions, so they are tested without a window.
#pragma once

#include "foundation/vsstring.h"

#include <cstdint>

// "Call time: %u:%02u:%02u" (or the configured text when its conversions are
// exactly those of the built-in one) with the elapsed milliseconds split into
// hours, minutes and seconds; hours are capped so every value fits 32 bits.
CVsString QorFormatCallTimer(const char *configured, uint64_t elapsedMs);
// "Call on line %u: " with the line number.
CVsString QorFormatIncomingFrom(const char *configured, uint32_t line);
// "Your number is: %s" with the number.
CVsString QorFormatYourNumber(const char *configured, const char *number);

// The display's short text for an account that cannot be used ("Account 3
// needs a domain"); missing is what CQorProxyInfo::GetMissingData says.
CVsString QorAccountProblemText(uint32_t account, const char *missing);

// Built-in texts of the formats above.
extern const char kQorCallTimerFormat[];
extern const char kQorIncomingFromFormat[];
extern const char kQorYourNumberFormat[];

// True for an http or https URL that may go to the browser as one argument:
// no quotes, backslashes, blanks or control characters, a host after "//".
bool QorIsSafeBrowserLink(const char *url);

// What the phone takes from a balance reply: the balance text only. The
// reply's setting instructions are never applied; the messages part goes to
// the message window as the whole text.
struct TQorBalanceReply {
  CVsString balance;
};
TQorBalanceReply QorParseBalanceReply(const char *text);

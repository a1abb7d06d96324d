/*
 * Formats a count of seconds as text, empty when formatting fails.
 */
#include "foundation/vsstring.h"
#include "foundation/vssystem.h"

CVsString VsTimeToString(uint32_t seconds) {
  char text[64];
  if (!VsInternal_TimeToText(seconds, text, sizeof text))
    return CVsString();
  return CVsString(text);
}

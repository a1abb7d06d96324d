// The message-summary body of a message-waiting NOTIFY (RFC 3842):
//   Messages-Waiting: yes
//   Message-Account: sip:alice@example.com
//   Voice-Message: 2/8 (1/0)
// Header names compare without regard to case; unknown header lines are
// skipped; anything after the first empty line (optional message headers) is
// ignored.
#pragma once

#include "portability/win32types.h"

#include <cstddef>
#include <string>

struct TQorMessageSummary {
  bool bWaiting = false;
  std::string cAccount;      // Message-Account, empty when absent
  // Sums over every message class (voice, fax, pager, multimedia, text, none).
  DWORD dwNew = 0;
  DWORD dwOld = 0;
  DWORD dwUrgentNew = 0;
  DWORD dwUrgentOld = 0;
  bool bUrgent = false;      // some class carried urgent counts
};

// Parses a body of 'length' bytes. On success fills 'out' and returns true.
// Without a valid Messages-Waiting line, with a malformed count line (missing
// '/', an unbalanced parenthesis, a count or sum beyond 32 bits, trailing
// text), a header line without ':' or a body over 64 KiB it returns false and
// leaves 'out' untouched.
bool QorParseMessageSummary(const char *text, size_t length, TQorMessageSummary &out);

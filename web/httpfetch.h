// One blocking HTTP or HTTPS request whose whole reply body lands in memory.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "portability/win32types.h"

#include <atomic>
#include <string>

// Replies longer than this are refused (the request fails).
const DWORD kQorMaxHTTPReplyBytes = 16u << 20;
// The whole-request limit when the caller names none: no fetch may hold its
// thread for ever, whatever the server does.
const DWORD kQorDefaultHTTPTimeoutMs = 30000;

// A POST of body (up to its NUL) when body is given, else a GET. On success the
// reply body goes to a new zero-filled array of length + 1 bytes (freed with
// delete[]) and its length to length; on failure both are left alone. Only a 2xx
// status succeeds: an error page is never taken for data. Redirects are not
// followed. Only http and https URLs are fetched, and https certificates are
// checked. timeoutMs ends the whole request (connection and transfer) after that
// time; 0 means the default limit.
bool QorLoadHTTPResultToMemory(const CVsString &url, const char *body, DWORD bodyLength,
                               unsigned char *&result, DWORD &length, DWORD timeoutMs = 0,
                               bool flag = true, const char *text = nullptr,
                               const CVsList<CVsString> *texts = nullptr,
                               DWORD flags = 0x84000000u);

// Ends fetches early from another thread: a fetch given a cancelled token fails
// at once, and one already running fails within a fraction of a second.
class CQorHTTPCancel {
 public:
  void Cancel() { m_bCancelled = true; }
  bool IsCancelled() const { return m_bCancelled; }

 private:
  std::atomic<bool> m_bCancelled{false};
};

// The same GET with the default limit, its reply taken as a text (up to its first
// NUL); ended early when cancel is given and cancelled.
bool QorLoadHTTPText(const CVsString &url, std::string &text, const CQorHTTPCancel *cancel = nullptr);

// A file of certificate authorities trusted for https besides the system's own
// (for a private provisioning server); empty restores the system's list only.
void QorSetHTTPTrustedCAFile(const char *path);

// Replaces the default whole-request limit (0 restores kQorDefaultHTTPTimeoutMs);
// tests shorten it.
void QorSetHTTPDefaultTimeout(DWORD timeoutMs);

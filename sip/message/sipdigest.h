// Digest credentials for requests answered 401 or 407 (MD5 and MD5-sess,
// qop none, "auth" and "auth-int"): taking the challenge, counting uses of a
// nonce, and writing Authorization / Proxy-Authorization onto the repeated
// request. Nothing here logs: the password and the computed response must
// never reach a diagnostic.
#pragma once

#include "foundation/vsstring.h"
#include "sip/message/sipmessage.h"

#include <cstdint>
#include <string>
#include <unordered_map>

// The challenge values a command and then its repeated transaction carry.
struct CQorSIPChallenge {
  bool m_bWWWAuthenticate = false;    // answer with Authorization
  bool m_bProxyAuthenticate = false;  // answer with Proxy-Authorization
  CVsString m_cRealm;
  CVsString m_cNonce;
  CVsString m_cOpaque;
  CVsString m_cQop;  // the one qop value chosen, empty for none
  CVsString m_cAlgorithm;

  // True once credentials were (or will be) sent: a further challenge is final.
  bool HasCredentials() const { return m_bWWWAuthenticate || m_bProxyAuthenticate; }
};

// The qop to answer from the offered text: "auth" when offered, else
// "auth-int"; empty for an empty offer. False when nothing offered is known.
bool QorChooseQop(const CVsString &offered, CVsString &chosen);

// True for an empty algorithm and for those starting with "MD5" in any case.
bool QorIsDigestAlgorithmAcceptable(const CVsString &algorithm);

// Takes the challenge of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate)
// into the record. False, with the record untouched, for another status, a
// missing header, an unusable algorithm or qop, or a record that already
// carries credentials (one attempt per request).
bool QorTakeChallenge(const CQorSIPMessage &response, CQorSIPChallenge &challenge);

// Per-nonce counters. Keys are the exact nonce text. A counter unused for an
// hour is dropped; since peers choose the nonces, the map is also bounded:
// when it is full, the least recently used counter makes room.
class CQorNonceCounter {
 public:
  static const uint64_t kIdleLimitMs = 3600000;
  explicit CQorNonceCounter(size_t maxEntries = 1024);

  // The next count for the nonce (1 for a new or forgotten one); now is a
  // millisecond tick.
  DWORD GetNextNonceCount(const CVsString &nonce, uint64_t now);
  size_t GetSize() const { return m_map.size(); }

 private:
  struct SCounter {
    DWORD count;
    uint64_t lastUse;
  };
  size_t m_maxEntries;
  std::unordered_map<std::string, SCounter> m_map;
};

// The inputs of one digest computation. cnonce and nc are used only with a qop.
struct CQorDigestInput {
  CVsString m_cUsername, m_cRealm, m_cPassword;
  CVsString m_cMethod, m_cURI;
  CVsString m_cNonce, m_cCNonce, m_cNC, m_cQop, m_cAlgorithm;
  const BYTE *m_pbyBody = nullptr;  // for "auth-int"
  DWORD m_dwBodyLength = 0;
};

// The response value: 32 lower-case hexadecimal digits.
CVsString QorComputeDigestResponse(const CQorDigestInput &in);

// A fresh client nonce: 32 upper-case hexadecimal digits from the kernel's
// random source. False when the source fails.
bool QorMakeCNonce(CVsString &cnonce);

// Writes the credentials for the challenge onto a request (not an ACK): the
// method and the request URI as the request line writes them, its body for
// "auth-int". nonceCount is the transaction's count (drawn once per
// transaction). cnonce: null draws a fresh one. False, with the request
// untouched, when no flag is set, the request is an ACK, or no cnonce can be
// made.
bool QorWriteCredentials(CQorSIPMessage &request, const CQorSIPChallenge &challenge, DWORD nonceCount,
                         const CVsString &username, const CVsString &password,
                         const CVsString *cnonce = nullptr);

// The message text for a diagnostic: the response and cnonce values of every
// Authorization and Proxy-Authorization line are replaced by "***", so that a
// copied log gives no material for guessing the password.
CVsString QorMaskDigestSecrets(const char *text, size_t length);

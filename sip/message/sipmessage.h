// One SIP request or response as a flat record: start line, a field for every
// header the phone understands, and the body. Parsed by sipparser.cpp, written
// by sipwriter.cpp.
#pragma once

#include "foundation/vslist.h"
#include "sip/message/sipcontact.h"
#include "sip/message/sipurl.h"

typedef CVsList<CQorContact *> CQorContactList;
typedef CVsList<CQorContact> CQorContactValueList;
typedef CVsList<CQorSIPURL> CQorSIPURLList;

class CQorSIPMessage {
public:
  enum EMethod : DWORD {
    eUnknownMethod = 0,
    eRegister = 1,
    eInvite = 2,
    eAck = 3,
    eOptions = 4,
    eCancel = 5,
    eBye = 6,
    eRefer = 7,
    eSubscribe = 8,
    eNotify = 9,
    eMessage = 10,
    ePing = 11,
    ePresence = 12,
    eIncall = 13
  };
  typedef DWORD EStatusCode;

  // Why a message that parsed must still be refused. The first fault found is
  // kept; the engine answers a request with the code in brackets and drops a
  // response with any fault.
  enum EParseFault : DWORD {
    eFaultNone = 0,
    eFaultVersion = 1,         // not SIP/2.0 (505)
    eFaultURIScheme = 2,       // request URI of another scheme (416)
    eFaultRequestURI = 3,      // request URI with headers (400)
    eFaultHeaderSyntax = 4,    // a malformed header line or value (400)
    eFaultDuplicateHeader = 5, // a single-valued header given twice (400)
    eFaultMissingHeader = 6,   // Call-ID, CSeq, From, To or Via missing (400)
    eFaultContentLength = 7,   // Content-Length not a number, or beyond the datagram (400)
    eFaultCSeqMethod = 8,      // CSeq method differs from the request method (400)
    eFaultTooManyEntries = 9   // more entries of one header kind than kMaxHeaderEntries (400)
  };
  // The most Via, Contact, Route or Record-Route entries (each kind counted on
  // its own) one message keeps; the rest are dropped with a fault, so that one
  // datagram costs little time and memory.
  static const DWORD kMaxHeaderEntries = 128;

  bool m_bRequest;
  bool m_bCompact;
  bool m_bEmpty;
  EMethod m_eMethod;
  CVsString m_cMethod;
  CQorSIPURL m_urlRequest;

  bool m_bAuthorization;
  CVsString m_cAuthUsername, m_cAuthRealm, m_cAuthNonce, m_cAuthURI, m_cAuthResponse, m_cAuthAlgorithm,
      m_cAuthOpaque, m_cAuthQop, m_cAuthCNonce, m_cAuthNC;
  bool m_bProxyAuthorization;
  CVsString m_cProxyAuthUsername, m_cProxyAuthRealm, m_cProxyAuthNonce, m_cProxyAuthURI, m_cProxyAuthResponse,
      m_cProxyAuthAlgorithm, m_cProxyAuthOpaque, m_cProxyAuthQop, m_cProxyAuthCNonce, m_cProxyAuthNC;

  DWORD m_dwStatusCode;
  CVsString m_cReason;

  bool m_bWWWAuthenticate;
  CVsString m_cWWWRealm, m_cWWWDomain, m_cWWWNonce, m_cWWWOpaque;
  bool m_bWWWStaleGiven, m_bWWWStale;
  CVsString m_cWWWAlgorithm, m_cWWWQop;
  bool m_bProxyAuthenticate;
  CVsString m_cProxyRealm, m_cProxyDomain, m_cProxyNonce, m_cProxyOpaque;
  bool m_bProxyStaleGiven, m_bProxyStale;
  CVsString m_cProxyAlgorithm, m_cProxyQop;

  bool m_bAcceptsSDP;
  bool m_bContentSDP, m_bContentSipfrag, m_bContentSMS, m_bContentMessageSummary;
  CVsString m_cCallID;
  DWORD m_dwCSeq;
  EMethod m_eCSeqMethod;
  CVsString m_cCSeqMethod;
  bool m_bExpires;
  DWORD m_dwExpires;
  CVsString m_cExpires;
  CQorContact *m_pFrom;
  CQorContact *m_pTo;
  bool m_bMaxForwards;
  DWORD m_dwMaxForwards;
  CVsString m_cOrganization;
  bool m_bRetryAfter;
  CVsString m_cRetryAfter;
  CVsString m_cSubject, m_cAlso, m_cEvent;
  CQorContactList m_listRoutes, m_listRecordRoutes, m_listContacts;
  CQorSIPURLList m_listVias;
  CVsString m_cAllow;
  // Written when not empty (the 420 and 415 answers need them); not parsed.
  CVsString m_cSupported, m_cUnsupported, m_cAccept;
  CQorSIPURL m_urlReplaces;
  bool m_bSubscriptionState;
  CVsString m_cSubState;
  DWORD m_dwSubExpires;
  CVsString m_cSubExpires;
  CVsString m_cSubReason;
  DWORD m_dwSubRetryAfter;
  CVsString m_cSubRetryAfter;
  CQorContact *m_pReferTo;
  CQorContact *m_pReferredBy;
  CVsString m_cBody;
  BYTE *m_pbyBody;
  DWORD m_dwBodyLength;

  // What the parser saw beyond the fields above, for the engine's answers:
  // the protocol version of the start line, the request URI as received
  // (also when it is of another scheme), Require, the Content-Type as
  // received, the CSeq value as received where it prints otherwise (echoed
  // while the number and method are unchanged), and the first fault.
  CVsString m_cVersion;
  CVsString m_cRequestURI;
  CVsString m_cRequire;
  CVsString m_cContentType;
  CVsString m_cRawCSeq;
  CVsString m_cRawCSeqPrinted;
  EParseFault m_eFault;

  CQorSIPMessage();
  CQorSIPMessage(EMethod method, const CQorSIPURL &requestURI);
  explicit CQorSIPMessage(DWORD statusCode);
  CQorSIPMessage(const char *cursor, DWORD length);
  CQorSIPMessage(const CQorSIPMessage &other);
  virtual ~CQorSIPMessage();
  CQorSIPMessage &operator=(const CQorSIPMessage &other);

  void Init();
  void Destroy();
  void Empty() { Destroy(); }
  void MakeThreadUnique();

  bool GetFrom(CQorContact &contact) const;
  bool GetTo(CQorContact &contact) const;
  bool GetReferTo(CQorContact &contact) const;
  bool GetReferredBy(CQorContact &contact) const;
  void SetFrom(const CQorContact &contact);
  void SetTo(const CQorContact &contact);
  void SetReferTo(const CQorContact &contact);
  void SetReferredBy(const CQorContact &contact);

  void GetContact(CQorSIPURL &url) const;
  void AddContact(const CQorSIPURL &url);
  void AddContact(const CQorContact &contact);
  void RemoveContacts();
  bool GetLeastContactExpires(DWORD &expires) const;

  bool GetTopRecordRoute(CQorContact &contact) const;
  void GetRecordRoutes(CQorContactValueList &list) const;
  void GetRoutes(CQorContactValueList &list) const;
  void SetRecordRoutes(const CQorContactValueList &list);
  void SetRoutes(const CQorContactValueList &list);
  void RemoveRecordRoutes();
  void RemoveRoutes();

  void GetVia(CQorSIPURL &url) const;
  void GetVias(CQorSIPURLList &list) const;
  void SetVias(const CQorSIPURLList &list);
  bool HasVias() const;
  void AddVia(const CQorSIPURL &url);

  void SetResponseStatusCode(DWORD code);
  DWORD GetResponseStatusCode() const;

  bool GetWWWAuthenticate(CVsString &realm, CVsString &domain, CVsString &nonce, CVsString &opaque,
                          bool &staleGiven, bool &stale, CVsString &algorithm, CVsString &qop) const;
  bool GetProxyAuthenticate(CVsString &realm, CVsString &domain, CVsString &nonce, CVsString &opaque,
                            bool &staleGiven, bool &stale, CVsString &algorithm, CVsString &qop) const;
  void SetAuthorization(const CVsString &username, const CVsString &realm, const CVsString &nonce,
                        const CVsString &response, const CVsString &uri, const CVsString &opaque,
                        const CVsString &algorithm, const CVsString &qop, const CVsString &cnonce,
                        const CVsString &nc);
  void SetProxyAuthorization(const CVsString &username, const CVsString &realm, const CVsString &nonce,
                             const CVsString &response, const CVsString &uri, const CVsString &opaque,
                             const CVsString &algorithm, const CVsString &qop, const CVsString &cnonce,
                             const CVsString &nc);

  void GetSubscriptionState(bool &present, CVsString &state, DWORD &expires, CVsString &expiresText,
                            CVsString &reason, DWORD &retryAfter, CVsString &retryAfterText) const;
  void SetSubscriptionState(bool present, const CVsString &state, DWORD expires, const CVsString &expiresText,
                            const CVsString &reason, DWORD retryAfter, const CVsString &retryAfterText);

  void GetMessageBodyAsBlob(const BYTE *&data, DWORD &length) const;
  void SetMessageBody(const BYTE *data, DWORD length);

  // Parser: the cursor moves over what was read; length bounds every scan.
  void ParseFrom(const char *&cursor, DWORD length);
  bool ParseRequestFrom(const char *&cursor, DWORD length);
  bool ParseResponseFrom(const char *&cursor, DWORD length);
  bool ParseHeaders(const char *&cursor, const char *end);
  bool ParseVia(const char *value, const char *end);
  void ParseProxyOrWWWAuthenticate(const char *value, const char *end, bool proxy);
  void ParseSubscriptionState(const char *value, const char *end);

  // Writer: a new zero-terminated array (array delete) and the packet length.
  // False when a value would break the message structure (CR or LF in it), a
  // request has no URI, or memory runs out; the outputs are then untouched.
  bool GetAsPacket(BYTE *&packet, DWORD &length) const;

private:
  // What the header lines of one message add up to while it is parsed.
  class THeaderSection;

  void SetFault(EParseFault fault) {
    if (m_eFault == eFaultNone)
      m_eFault = fault;
  }
  // Frees the contacts and the byte body the message points to.
  void FreeOwned();
  void CopyContactList(CQorContactList &to, const CQorContactList &from);
  static void FreeContactList(CQorContactList &list);
  // Every text member, for the passes that treat them all alike.
  static CVsString CQorSIPMessage::*const s_texts[];
};

CVsString QorMethodAsString(DWORD method);
CVsString QorGetStatusCodeMessage(DWORD code);
DWORD QorMapStatusCode(DWORD code);
CQorSIPMessage::EMethod QorMethodFromName(const char *name, size_t length);

// A Replaces value ("call-id;to-tag=...;from-tag=...") held as a URI whose
// host part is the Call-ID; false, and `url` untouched, when it does not read
// as one to its end.
bool QorParseReplaces(const char *text, size_t length, CQorSIPURL &url);

// The Via line's value for an entry: "SIP/2.0/" transport, sent-by and the
// parameters as held (not escaped).
CVsString QorPrintVia(const CQorSIPURL &via);

// The CSeq line's value for the message's number and method; a received CSeq
// is echoed while this still prints as it did when parsed.
CVsString QorPrintCSeq(const CQorSIPMessage &message);

// Appends one auth parameter: "," between parameters, " " before the first.
void QorAppendAuthParam(CVsString &packet, const char *name, const CVsString &value, bool &someWritten,
                        bool forceQuotes);

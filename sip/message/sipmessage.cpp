/*
 * Holds the method-name and status-phrase tables with their lookups, and the life cycle and field
 * accessors of CQorSIPMessage. A message owns by pointer its From, To, Refer-To and Referred-By
 * contacts, the heap contacts of its Contact, Route and Record-Route lists, and a binary body;
 * Vias are held by value. FreeOwned releases the owned parts. Destroy also blanks every text named
 * in s_texts, both URIs and the Vias, then reapplies Init. operator= runs Destroy before copying
 * field by field, allocating its own copies of the owned parts. The contact and list setters
 * likewise allocate their own contacts.
 */
#include "sip/message/sipmessage.h"

#include "sip/message/siptext.h"

#include <cstring>
#include <new>

namespace {

// The index of each name is the EMethod value: QorMethodFromName casts the index it finds to
// EMethod and QorMethodName indexes by method, so the order here must follow the enum.
const char *const kMethodNames[] = {"UNKNOWN", "REGISTER", "INVITE",    "ACK",      "OPTIONS",
                                    "CANCEL",  "BYE",      "REFER",     "SUBSCRIBE", "NOTIFY",
                                    "MESSAGE", "PING",     "PRESENCE",  "INCALL"};

struct TStatusPhrase {
  DWORD code;
  const char *phrase;
};

// The entries ending in 99 also serve QorMapStatusCode as the catch-all of their class.
const TStatusPhrase kPhrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call forwarding"},
    {182, "Call queued"},
    {183, "Session Progress"},
    {199, "Thank you"},
    {200, "Ok"},
    {202, "Accepted"},
    {299, "Ok"},
    {300, "Redirecting"},
    {301, "Redirecting"},
    {302, "Redirecting"},
    {303, "Redirecting"},
    {305, "Redirecting"},
    {380, "Redirecting"},
    {399, "Redirecting"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Not found"},
    {405, "Method Not Allowed"},
    {406, "Not acceptable"},
    {407, "Authorization required"},
    {408, "Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported media"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad extension"},
    {421, "Extension Required"},
    {423, "Interval Too Brief"},
    {480, "Temporarily not available"},
    {481, "Call leg/transaction does not exist"},
    {482, "Loop detected"},
    {483, "Too many hops"},
    {484, "Address incomplete"},
    {485, "Ambiguous"},
    {486, "Busy"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {499, "Unknown error"},
    {500, "Internal server failure"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "Incompatible SIP versions"},
    {513, "Message Too Large"},
    {599, "Unknown server failure"},
    {600, "Service busy"},
    {603, "Service declined"},
    {604, "Service does not exist anywhere"},
    {606, "Service not acceptable"},
    {699, "Unknown service failure"},
};

// Exact linear search; an unlisted code such as 418 gives null.
const char *FindPhrase(DWORD code) {
  for (const TStatusPhrase &p : kPhrases)
    if (p.code == code)
      return p.phrase;
  return nullptr;
}

} // namespace

const char *QorMethodName(DWORD method) {
  // Values past the table give an empty text; value 0 gives the table's placeholder name.
  return method < sizeof kMethodNames / sizeof kMethodNames[0] ? kMethodNames[method] : "";
}

const char *QorStatusPhrase(DWORD code) {
  const char *p = FindPhrase(code);
  return p ? p : "";
}

CVsString QorMethodAsString(DWORD method) {
  if (method < sizeof kMethodNames / sizeof kMethodNames[0])
    return kMethodNames[method];
  return CVsString();
}

CQorSIPMessage::EMethod QorMethodFromName(const char *name, size_t length) {
  // Starting at 1 keeps the placeholder at index 0 from ever matching. The comparison is exact in
  // length and case, so "invite" or "INVITES" yields eUnknownMethod.
  for (DWORD m = 1; m < sizeof kMethodNames / sizeof kMethodNames[0]; ++m)
    if (strlen(kMethodNames[m]) == length && memcmp(name, kMethodNames[m], length) == 0) // case counts
      return static_cast<CQorSIPMessage::EMethod>(m);
  return CQorSIPMessage::eUnknownMethod;
}

CVsString QorGetStatusCodeMessage(DWORD code) {
  const char *p = FindPhrase(code);
  return p ? CVsString(p) : CVsString();
}

// Listed codes come back as they are: 486 stays 486. Unlisted ones fall to their class: 418
// becomes 4 * 100 + 99 = 499, and 250 becomes 299. Codes below 100 or above 699 give 0.
DWORD QorMapStatusCode(DWORD code) {
  if (FindPhrase(code))
    return code;
  if (code < 100 || code > 699)
    return 0;
  return code / 100 * 100 + 99;
}

// ---------------------------------------------------------------------------

// The second URI starts as a copy of the first, sharing its default texts.
// Few messages carry more than a handful of Vias: small node blocks keep each
// one cheap to make.
CQorSIPMessage::CQorSIPMessage()
    : m_pFrom(nullptr), m_pTo(nullptr), m_listVias(false, 4), m_urlReplaces(m_urlRequest), m_pReferTo(nullptr),
      m_pReferredBy(nullptr), m_pbyBody(nullptr) {
  // m_bEmpty is set here because Init never touches it; only Destroy sets it true.
  m_bEmpty = false;
  Init();
}

CQorSIPMessage::CQorSIPMessage(EMethod method, const CQorSIPURL &requestURI) : CQorSIPMessage() {
  m_bRequest = true;
  m_eMethod = method;
  m_urlRequest = requestURI;
}

CQorSIPMessage::CQorSIPMessage(DWORD statusCode) : CQorSIPMessage() {
  m_bRequest = false;
  m_dwStatusCode = statusCode;
  // The reason comes from an exact lookup, so an unlisted code such as 418 gets an empty reason
  // even though GetResponseStatusCode reports 499.
  m_cReason = QorGetStatusCodeMessage(statusCode);
}

CQorSIPMessage::CQorSIPMessage(const char *cursor, DWORD length) : CQorSIPMessage() {
  // A local copy is handed to ParseFrom, so any moving of the cursor it does stays local.
  const char *copy = cursor;
  ParseFrom(copy, length);
}

// Delegating first leaves every owned pointer null. operator= needs that, because it begins with
// Destroy, which deletes them.
CQorSIPMessage::CQorSIPMessage(const CQorSIPMessage &other) : CQorSIPMessage() { *this = other; }

// The members free themselves; only what the message owns by pointer needs
// releasing, not a reset to the defaults.
CQorSIPMessage::~CQorSIPMessage() { FreeOwned(); }

// Resets scalars and flags only; strings, URIs and lists are left as they are. The body pointer is
// nulled here, not freed, so it must be released beforehand, as Destroy does through FreeOwned.
// m_bAcceptsSDP starts true, unlike the other flags.
void CQorSIPMessage::Init() {
  m_dwStatusCode = 0;
  m_dwCSeq = 0xFFFFFFFFu;
  m_eCSeqMethod = eUnknownMethod;
  m_dwExpires = 0;
  m_dwMaxForwards = 0;
  m_dwSubExpires = 0;
  m_dwSubRetryAfter = 0;
  m_pbyBody = nullptr;
  m_dwBodyLength = 0;
  m_bRequest = true;
  m_bCompact = false;
  m_eMethod = eUnknownMethod;
  m_bAuthorization = m_bProxyAuthorization = false;
  m_bWWWAuthenticate = m_bWWWStaleGiven = m_bWWWStale = false;
  m_bProxyAuthenticate = m_bProxyStaleGiven = m_bProxyStale = false;
  m_bContentSDP = m_bContentSipfrag = m_bContentSMS = m_bContentMessageSummary = false;
  m_bExpires = m_bMaxForwards = m_bRetryAfter = m_bSubscriptionState = false;
  m_bAcceptsSDP = true;
  m_eFault = eFaultNone;
}

// The list holds owning pointers: each contact is deleted before the nodes are removed, and the
// list ends empty.
void CQorSIPMessage::FreeContactList(CQorContactList &list) {
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
    delete list.GetNext(pos);
  list.RemoveAll();
}

// Every string member that Destroy must blank and MakeThreadUnique must reach. A new string field
// is handled by neither unless it is listed here; operator= copies fields by name and does not use
// this table.
CVsString CQorSIPMessage::*const CQorSIPMessage::s_texts[] = {
    &CQorSIPMessage::m_cMethod, &CQorSIPMessage::m_cAuthUsername, &CQorSIPMessage::m_cAuthRealm,
    &CQorSIPMessage::m_cAuthNonce, &CQorSIPMessage::m_cAuthURI, &CQorSIPMessage::m_cAuthResponse,
    &CQorSIPMessage::m_cAuthAlgorithm, &CQorSIPMessage::m_cAuthOpaque, &CQorSIPMessage::m_cAuthQop,
    &CQorSIPMessage::m_cAuthCNonce, &CQorSIPMessage::m_cAuthNC, &CQorSIPMessage::m_cProxyAuthUsername,
    &CQorSIPMessage::m_cProxyAuthRealm, &CQorSIPMessage::m_cProxyAuthNonce, &CQorSIPMessage::m_cProxyAuthURI,
    &CQorSIPMessage::m_cProxyAuthResponse, &CQorSIPMessage::m_cProxyAuthAlgorithm,
    &CQorSIPMessage::m_cProxyAuthOpaque, &CQorSIPMessage::m_cProxyAuthQop,
    &CQorSIPMessage::m_cProxyAuthCNonce, &CQorSIPMessage::m_cProxyAuthNC, &CQorSIPMessage::m_cReason,
    &CQorSIPMessage::m_cWWWRealm, &CQorSIPMessage::m_cWWWDomain, &CQorSIPMessage::m_cWWWNonce,
    &CQorSIPMessage::m_cWWWOpaque, &CQorSIPMessage::m_cWWWAlgorithm, &CQorSIPMessage::m_cWWWQop,
    &CQorSIPMessage::m_cProxyRealm, &CQorSIPMessage::m_cProxyDomain, &CQorSIPMessage::m_cProxyNonce,
    &CQorSIPMessage::m_cProxyOpaque, &CQorSIPMessage::m_cProxyAlgorithm, &CQorSIPMessage::m_cProxyQop,
    &CQorSIPMessage::m_cCallID, &CQorSIPMessage::m_cCSeqMethod, &CQorSIPMessage::m_cExpires,
    &CQorSIPMessage::m_cOrganization, &CQorSIPMessage::m_cRetryAfter, &CQorSIPMessage::m_cSubject,
    &CQorSIPMessage::m_cAlso, &CQorSIPMessage::m_cEvent, &CQorSIPMessage::m_cAllow,
    &CQorSIPMessage::m_cSupported, &CQorSIPMessage::m_cUnsupported, &CQorSIPMessage::m_cAccept,
    &CQorSIPMessage::m_cSubState, &CQorSIPMessage::m_cSubExpires, &CQorSIPMessage::m_cSubReason,
    &CQorSIPMessage::m_cSubRetryAfter, &CQorSIPMessage::m_cBody, &CQorSIPMessage::m_cVersion,
    &CQorSIPMessage::m_cRequestURI, &CQorSIPMessage::m_cRequire, &CQorSIPMessage::m_cContentType,
    &CQorSIPMessage::m_cRawCSeq, &CQorSIPMessage::m_cRawCSeqPrinted};

// The pointers are nulled after deletion, so FreeOwned can run again, for example in the
// destructor after Destroy, without deleting twice. Vias are held by value and are not touched.
void CQorSIPMessage::FreeOwned() {
  FreeContactList(m_listRoutes);
  FreeContactList(m_listRecordRoutes);
  FreeContactList(m_listContacts);
  delete m_pFrom;
  delete m_pTo;
  delete m_pReferTo;
  delete m_pReferredBy;
  m_pFrom = m_pTo = m_pReferTo = m_pReferredBy = nullptr;
  delete[] m_pbyBody;
  m_pbyBody = nullptr;
}

void CQorSIPMessage::Destroy() {
  // FreeOwned runs first so the body is freed before Init nulls its pointer. A text is reassigned
  // only when GetStr reports a buffer, and m_bEmpty stays true because Init leaves it alone.
  FreeOwned();
  m_listVias.RemoveAll();
  m_bEmpty = true;
  for (CVsString CQorSIPMessage::*t : s_texts)
    if ((this->*t).GetStr())
      this->*t = CVsString();
  m_urlRequest.Empty();
  m_urlReplaces.Empty();
  Init();
}

namespace {

// A failed allocation gives null, the same as an absent source, so the copy then simply lacks that
// header.
CQorContact *CopyOf(const CQorContact *c) { return c ? new (std::nothrow) CQorContact(*c) : nullptr; }

} // namespace

// Appends to `to` without clearing it, and stops at the first failed allocation while keeping the
// contacts copied so far.
void CQorSIPMessage::CopyContactList(CQorContactList &to, const CQorContactList &from) {
  for (TVsStrick_VS_POS pos = from.GetHeadPosition(); pos;) {
    CQorContact *c = CopyOf(from.GetNext(pos));
    if (!c)
      return;
    to.AddTail(c);
  }
}

CQorSIPMessage &CQorSIPMessage::operator=(const CQorSIPMessage &other) {
  // The guard is needed because Destroy would otherwise empty the source before it is read.
  if (this == &other)
    return *this;
  // After Destroy the owned pointers are null and the lists are empty, so the CopyOf results and
  // list copies below start from nothing.
  Destroy();
  m_bRequest = other.m_bRequest;
  m_bCompact = other.m_bCompact;
  m_bEmpty = other.m_bEmpty;
  m_eMethod = other.m_eMethod;
  m_cMethod = other.m_cMethod;
  m_urlRequest = other.m_urlRequest;
  m_dwStatusCode = other.m_dwStatusCode;
  m_cReason = other.m_cReason;
  m_bAcceptsSDP = other.m_bAcceptsSDP;
  m_bContentSDP = other.m_bContentSDP;
  m_bContentSipfrag = other.m_bContentSipfrag;
  m_bContentSMS = other.m_bContentSMS;
  m_bContentMessageSummary = other.m_bContentMessageSummary;
  m_cCallID = other.m_cCallID;
  m_dwCSeq = other.m_dwCSeq;
  m_eCSeqMethod = other.m_eCSeqMethod;
  m_cCSeqMethod = other.m_cCSeqMethod;
  m_bExpires = other.m_bExpires;
  m_dwExpires = other.m_dwExpires;
  m_cExpires = other.m_cExpires;
  m_pFrom = CopyOf(other.m_pFrom);
  m_pTo = CopyOf(other.m_pTo);
  m_pReferTo = CopyOf(other.m_pReferTo);
  m_pReferredBy = CopyOf(other.m_pReferredBy);
  m_bMaxForwards = other.m_bMaxForwards;
  m_dwMaxForwards = other.m_dwMaxForwards;
  m_cOrganization = other.m_cOrganization;
  m_bRetryAfter = other.m_bRetryAfter;
  m_cRetryAfter = other.m_cRetryAfter;
  m_cSubject = other.m_cSubject;
  m_cAlso = other.m_cAlso;
  m_cEvent = other.m_cEvent;
  CopyContactList(m_listContacts, other.m_listContacts);
  CopyContactList(m_listRecordRoutes, other.m_listRecordRoutes);
  CopyContactList(m_listRoutes, other.m_listRoutes);
  m_listVias = other.m_listVias;
  m_cAllow = other.m_cAllow;
  m_cSupported = other.m_cSupported;
  m_cUnsupported = other.m_cUnsupported;
  m_cAccept = other.m_cAccept;
  m_urlReplaces = other.m_urlReplaces;
  m_bSubscriptionState = other.m_bSubscriptionState;
  m_cSubState = other.m_cSubState;
  m_dwSubExpires = other.m_dwSubExpires;
  m_cSubExpires = other.m_cSubExpires;
  m_cSubReason = other.m_cSubReason;
  m_dwSubRetryAfter = other.m_dwSubRetryAfter;
  m_cSubRetryAfter = other.m_cSubRetryAfter;
  m_cBody = other.m_cBody;
  m_bAuthorization = other.m_bAuthorization;
  m_cAuthUsername = other.m_cAuthUsername;
  m_cAuthRealm = other.m_cAuthRealm;
  m_cAuthNonce = other.m_cAuthNonce;
  m_cAuthURI = other.m_cAuthURI;
  m_cAuthResponse = other.m_cAuthResponse;
  m_cAuthAlgorithm = other.m_cAuthAlgorithm;
  m_cAuthOpaque = other.m_cAuthOpaque;
  m_cAuthQop = other.m_cAuthQop;
  m_cAuthCNonce = other.m_cAuthCNonce;
  m_cAuthNC = other.m_cAuthNC;
  m_bProxyAuthorization = other.m_bProxyAuthorization;
  m_cProxyAuthUsername = other.m_cProxyAuthUsername;
  m_cProxyAuthRealm = other.m_cProxyAuthRealm;
  m_cProxyAuthNonce = other.m_cProxyAuthNonce;
  m_cProxyAuthURI = other.m_cProxyAuthURI;
  m_cProxyAuthResponse = other.m_cProxyAuthResponse;
  m_cProxyAuthAlgorithm = other.m_cProxyAuthAlgorithm;
  m_cProxyAuthOpaque = other.m_cProxyAuthOpaque;
  m_cProxyAuthQop = other.m_cProxyAuthQop;
  m_cProxyAuthCNonce = other.m_cProxyAuthCNonce;
  m_cProxyAuthNC = other.m_cProxyAuthNC;
  m_bWWWAuthenticate = other.m_bWWWAuthenticate;
  m_cWWWRealm = other.m_cWWWRealm;
  m_cWWWDomain = other.m_cWWWDomain;
  m_cWWWNonce = other.m_cWWWNonce;
  m_cWWWOpaque = other.m_cWWWOpaque;
  m_bWWWStaleGiven = other.m_bWWWStaleGiven;
  m_bWWWStale = other.m_bWWWStale;
  m_cWWWAlgorithm = other.m_cWWWAlgorithm;
  m_cWWWQop = other.m_cWWWQop;
  m_bProxyAuthenticate = other.m_bProxyAuthenticate;
  m_cProxyRealm = other.m_cProxyRealm;
  m_cProxyDomain = other.m_cProxyDomain;
  m_cProxyNonce = other.m_cProxyNonce;
  m_cProxyOpaque = other.m_cProxyOpaque;
  m_bProxyStaleGiven = other.m_bProxyStaleGiven;
  m_bProxyStale = other.m_bProxyStale;
  m_cProxyAlgorithm = other.m_cProxyAlgorithm;
  m_cProxyQop = other.m_cProxyQop;
  m_cVersion = other.m_cVersion;
  m_cRequestURI = other.m_cRequestURI;
  m_cRequire = other.m_cRequire;
  m_cContentType = other.m_cContentType;
  m_cRawCSeq = other.m_cRawCSeq;
  m_cRawCSeqPrinted = other.m_cRawCSeqPrinted;
  m_eFault = other.m_eFault;
  // A binary body is copied into a new array. If that allocation fails, the target has no body and
  // keeps the length 0 that Init set. Without a binary body the length is copied as it stands, and
  // the text body has already come over through m_cBody.
  if (other.m_pbyBody && other.m_dwBodyLength) {
    m_pbyBody = new (std::nothrow) BYTE[other.m_dwBodyLength];
    if (m_pbyBody) {
      memcpy(m_pbyBody, other.m_pbyBody, other.m_dwBodyLength);
      m_dwBodyLength = other.m_dwBodyLength;
    }
  } else {
    m_dwBodyLength = other.m_dwBodyLength;
  }
  return *this;
}

void CQorSIPMessage::MakeThreadUnique() {
  // Reaches every text in s_texts, both URIs, each single contact, each contact of the three lists
  // and each Via. A new field that holds strings needs a step here too.
  for (CVsString CQorSIPMessage::*t : s_texts)
    (this->*t).InternalMakeUnique();
  m_urlRequest.MakeThreadUnique();
  m_urlReplaces.MakeThreadUnique();
  CQorContact *singles[] = {m_pFrom, m_pTo, m_pReferTo, m_pReferredBy};
  for (CQorContact *c : singles)
    if (c)
      c->MakeThreadUnique();
  CQorContactList *lists[] = {&m_listRoutes, &m_listRecordRoutes, &m_listContacts};
  for (CQorContactList *l : lists)
    for (TVsStrick_VS_POS pos = l->GetHeadPosition(); pos;)
      l->GetNext(pos)->MakeThreadUnique();
  for (TVsStrick_VS_POS pos = m_listVias.GetHeadPosition(); pos;)
    m_listVias.GetNext(pos).MakeThreadUnique();
}

// ---------------------------------------------------------------------------
// Accessors

namespace {

bool GetSingle(const CQorContact *from, CQorContact &to) {
  // The output is cleared first, so a missing header yields an empty contact and false.
  to.Empty();
  if (!from)
    return false;
  to = *from;
  return true;
}

void SetSingle(CQorContact *&slot, const CQorContact &value) {
  // The copy is made before the old contact is deleted, so a value that refers to the slot's
  // current contact is still intact while it is copied. If the allocation fails, the slot ends
  // null and the header is gone.
  CQorContact *copy = new (std::nothrow) CQorContact(value);
  delete slot;
  slot = copy;
}

} // namespace

bool CQorSIPMessage::GetFrom(CQorContact &c) const { return GetSingle(m_pFrom, c); }
bool CQorSIPMessage::GetTo(CQorContact &c) const { return GetSingle(m_pTo, c); }
bool CQorSIPMessage::GetReferTo(CQorContact &c) const { return GetSingle(m_pReferTo, c); }
bool CQorSIPMessage::GetReferredBy(CQorContact &c) const { return GetSingle(m_pReferredBy, c); }
void CQorSIPMessage::SetFrom(const CQorContact &c) { SetSingle(m_pFrom, c); }
void CQorSIPMessage::SetTo(const CQorContact &c) { SetSingle(m_pTo, c); }
void CQorSIPMessage::SetReferTo(const CQorContact &c) { SetSingle(m_pReferTo, c); }
void CQorSIPMessage::SetReferredBy(const CQorContact &c) { SetSingle(m_pReferredBy, c); }

void CQorSIPMessage::GetContact(CQorSIPURL &url) const {
  // Only the first Contact's URI is given; the URL stays empty when there is none.
  url.Empty();
  if (!m_listContacts.IsEmpty())
    url = m_listContacts.GetHead()->m_url;
}

void CQorSIPMessage::AddContact(const CQorSIPURL &url) {
  // A failed allocation drops the contact without notice.
  if (CQorContact *c = new (std::nothrow) CQorContact(url))
    m_listContacts.AddTail(c);
}

void CQorSIPMessage::AddContact(const CQorContact &contact) {
  if (CQorContact *c = CopyOf(&contact))
    m_listContacts.AddTail(c);
}

void CQorSIPMessage::RemoveContacts() { FreeContactList(m_listContacts); }

bool CQorSIPMessage::GetLeastContactExpires(DWORD &expires) const {
  // Contacts without expires, or with 0, are skipped. Example: 3600, none, 0 and 600 give 600 and
  // true; with no positive value the result is 0 and false.
  DWORD least = 0;
  for (TVsStrick_VS_POS pos = m_listContacts.GetHeadPosition(); pos;) {
    const CQorContact *c = m_listContacts.GetNext(pos);
    if (c->m_bExpires && c->m_dwExpires && (least == 0 || c->m_dwExpires < least))
      least = c->m_dwExpires;
  }
  expires = least;
  return least != 0;
}

// The head of the list is the topmost Record-Route.
bool CQorSIPMessage::GetTopRecordRoute(CQorContact &contact) const {
  contact.Empty();
  if (m_listRecordRoutes.IsEmpty())
    return false;
  contact = *m_listRecordRoutes.GetHead();
  return true;
}

namespace {

void CopyOut(const CQorContactList &from, CQorContactValueList &to) {
  // The target is cleared first, so the result mirrors the message's list.
  to.RemoveAll();
  for (TVsStrick_VS_POS pos = from.GetHeadPosition(); pos;)
    to.AddTail(*from.GetNext(pos));
}

void CopyIn(CQorContactList &to, const CQorContactValueList &from) {
  // Appends to the existing entries, so replacing a list takes RemoveRoutes or RemoveRecordRoutes
  // first. Copying stops at the first failed allocation.
  for (TVsStrick_VS_POS pos = from.GetHeadPosition(); pos;) {
    CQorContact *c = new (std::nothrow) CQorContact(from.GetNext(pos));
    if (!c)
      return;
    to.AddTail(c);
  }
}

} // namespace

void CQorSIPMessage::GetRecordRoutes(CQorContactValueList &list) const { CopyOut(m_listRecordRoutes, list); }
void CQorSIPMessage::GetRoutes(CQorContactValueList &list) const { CopyOut(m_listRoutes, list); }
void CQorSIPMessage::SetRecordRoutes(const CQorContactValueList &list) { CopyIn(m_listRecordRoutes, list); }
void CQorSIPMessage::SetRoutes(const CQorContactValueList &list) { CopyIn(m_listRoutes, list); }
void CQorSIPMessage::RemoveRecordRoutes() { FreeContactList(m_listRecordRoutes); }
void CQorSIPMessage::RemoveRoutes() { FreeContactList(m_listRoutes); }

void CQorSIPMessage::GetVia(CQorSIPURL &url) const {
  // Gives the head of the Via list, or an empty URL when there is none.
  url.Empty();
  if (!m_listVias.IsEmpty())
    url = m_listVias.GetHead();
}

void CQorSIPMessage::GetVias(CQorSIPURLList &list) const { list = m_listVias; }
void CQorSIPMessage::SetVias(const CQorSIPURLList &list) { m_listVias = list; }
bool CQorSIPMessage::HasVias() const { return !m_listVias.IsEmpty(); }
void CQorSIPMessage::AddVia(const CQorSIPURL &url) { m_listVias.AddTail(url); }

void CQorSIPMessage::SetResponseStatusCode(DWORD code) {
  // The reason comes from an exact table lookup, so an unlisted code leaves it empty.
  m_dwStatusCode = code;
  m_cReason = QorGetStatusCodeMessage(code);
}

// Reports the mapped code: a stored 418 reads as 499 and a stored 42 as 0, while listed codes such
// as 401 and 407 come back exactly.
DWORD CQorSIPMessage::GetResponseStatusCode() const { return QorMapStatusCode(m_dwStatusCode); }

bool CQorSIPMessage::GetWWWAuthenticate(CVsString &realm, CVsString &domain, CVsString &nonce, CVsString &opaque,
                                        bool &staleGiven, bool &stale, CVsString &algorithm,
                                        CVsString &qop) const {
  // Returns false without touching any output when the header is absent; the same rule holds for
  // the proxy variant.
  if (!m_bWWWAuthenticate)
    return false;
  realm = m_cWWWRealm;
  domain = m_cWWWDomain;
  nonce = m_cWWWNonce;
  opaque = m_cWWWOpaque;
  staleGiven = m_bWWWStaleGiven;
  stale = m_bWWWStale;
  algorithm = m_cWWWAlgorithm;
  qop = m_cWWWQop;
  return true;
}

bool CQorSIPMessage::GetProxyAuthenticate(CVsString &realm, CVsString &domain, CVsString &nonce,
                                          CVsString &opaque, bool &staleGiven, bool &stale, CVsString &algorithm,
                                          CVsString &qop) const {
  if (!m_bProxyAuthenticate)
    return false;
  realm = m_cProxyRealm;
  domain = m_cProxyDomain;
  nonce = m_cProxyNonce;
  opaque = m_cProxyOpaque;
  staleGiven = m_bProxyStaleGiven;
  stale = m_bProxyStale;
  algorithm = m_cProxyAlgorithm;
  qop = m_cProxyQop;
  return true;
}

void CQorSIPMessage::SetAuthorization(const CVsString &username, const CVsString &realm, const CVsString &nonce,
                                      const CVsString &response, const CVsString &uri, const CVsString &opaque,
                                      const CVsString &algorithm, const CVsString &qop, const CVsString &cnonce,
                                      const CVsString &nc) {
  m_cAuthUsername = username;
  m_cAuthRealm = realm;
  m_cAuthNonce = nonce;
  m_cAuthResponse = response;
  m_cAuthURI = uri;
  m_cAuthOpaque = opaque;
  m_cAuthAlgorithm = algorithm;
  m_cAuthQop = qop;
  m_cAuthCNonce = cnonce;
  m_cAuthNC = nc;
  // The flag marks the header present; every field is stored as given, empty ones included.
  m_bAuthorization = true;
}

void CQorSIPMessage::SetProxyAuthorization(const CVsString &username, const CVsString &realm,
                                           const CVsString &nonce, const CVsString &response,
                                           const CVsString &uri, const CVsString &opaque,
                                           const CVsString &algorithm, const CVsString &qop,
                                           const CVsString &cnonce, const CVsString &nc) {
  m_cProxyAuthUsername = username;
  m_cProxyAuthRealm = realm;
  m_cProxyAuthNonce = nonce;
  m_cProxyAuthResponse = response;
  m_cProxyAuthURI = uri;
  m_cProxyAuthOpaque = opaque;
  m_cProxyAuthAlgorithm = algorithm;
  m_cProxyAuthQop = qop;
  m_cProxyAuthCNonce = cnonce;
  m_cProxyAuthNC = nc;
  m_bProxyAuthorization = true;
}

void CQorSIPMessage::GetSubscriptionState(bool &present, CVsString &state, DWORD &expires, CVsString &expiresText,
                                          CVsString &reason, DWORD &retryAfter, CVsString &retryAfterText) const {
  // Copies everything out whatever present says, so callers test present before trusting the
  // values.
  present = m_bSubscriptionState;
  state = m_cSubState;
  expires = m_dwSubExpires;
  expiresText = m_cSubExpires;
  reason = m_cSubReason;
  retryAfter = m_dwSubRetryAfter;
  retryAfterText = m_cSubRetryAfter;
}

void CQorSIPMessage::SetSubscriptionState(bool present, const CVsString &state, DWORD expires,
                                          const CVsString &expiresText, const CVsString &reason, DWORD retryAfter,
                                          const CVsString &retryAfterText) {
  m_bSubscriptionState = present;
  m_cSubState = state;
  m_dwSubExpires = expires;
  m_cSubExpires = expiresText;
  m_cSubReason = reason;
  m_dwSubRetryAfter = retryAfter;
  m_cSubRetryAfter = retryAfterText;
}

void CQorSIPMessage::GetMessageBodyAsBlob(const BYTE *&data, DWORD &length) const {
  // A binary body takes precedence over a text body. The pointer refers into the message and stays
  // valid only until the body is set again or the message is destroyed or assigned.
  if (m_pbyBody) {
    data = m_pbyBody;
    length = m_dwBodyLength;
  } else if (m_cBody.GetLength()) {
    data = reinterpret_cast<const BYTE *>(static_cast<const char *>(m_cBody));
    length = static_cast<DWORD>(m_cBody.GetLength());
  } else {
    data = nullptr;
    length = 0;
  }
}

void CQorSIPMessage::SetMessageBody(const BYTE *data, DWORD length) {
  // Both forms are cleared first, so setting a binary body drops any text body. Null data, a zero
  // length or a failed allocation all leave the message without a body.
  m_cBody = CVsString();
  delete[] m_pbyBody;
  m_pbyBody = nullptr;
  m_dwBodyLength = 0;
  if (!data || !length)
    return;
  m_pbyBody = new (std::nothrow) BYTE[length];
  if (!m_pbyBody)
    return;
  memcpy(m_pbyBody, data, length);
  m_dwBodyLength = length;
}

// Turns one received datagram into a CQorSIPMessage. Every scan is bounded by
// the datagram's length; a NUL byte is an ordinary byte. Header values are kept
// as received (folding becomes one space); quotes and escapes are handled by
// the parser of each header whose grammar has them.
#include "sip/message/sipmessage.h"
#include "sip/message/siptext.h"

#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsLineEndByte(char c) { return c == '\r' || c == '\n'; }

// CR LF, LF CR, a lone CR and a lone LF are each one line end.
const char *SkipLineEnd(const char *p, const char *end) {
  if (p < end && *p == '\r') {
    ++p;
    if (p < end && *p == '\n')
      ++p;
  } else if (p < end && *p == '\n') {
    ++p;
    if (p < end && *p == '\r')
      ++p;
  }
  return p;
}

const char *SkipWsp(const char *p, const char *end) {
  while (p < end && IsWsp(*p))
    ++p;
  return p;
}

const char *SkipToken(const char *p, const char *end) {
  while (p < end && QorIsToken(p))
    ++p;
  return p;
}

// Past the blanks and commas between the entries of a list.
const char *SkipListSeparators(const char *p, const char *end) {
  while (p < end && (IsWsp(*p) || *p == ','))
    ++p;
  return p;
}

// The end of [begin, end) without the blanks that close it.
const char *TrimWspEnd(const char *begin, const char *end) {
  while (end > begin && IsWsp(end[-1]))
    --end;
  return end;
}

void DropTrailingWsp(std::string &s) {
  while (!s.empty() && IsWsp(s.back()))
    s.pop_back();
}

enum EHeaderLine { eLineEnd, eLineHeader, eLineMalformed };

// Reads one header line. The name is token characters, optionally followed by
// spaces or tabs before the colon; the value runs to a line end that is not
// followed by a space or tab, folding becoming one space. Only an empty line
// (or the end of the data) ends the header section; a line that is no header
// is skipped and reported.
EHeaderLine ReadHeaderLine(const char *&p, const char *end, const char *&name, size_t &nameLength,
                           std::string &value) {
  value.clear();
  if (p >= end || IsLineEndByte(*p))
    return eLineEnd;
  // Room for the first line at once: a long value is not copied again and again.
  const void *lf = memchr(p, '\n', static_cast<size_t>(end - p));
  value.reserve(static_cast<size_t>((lf ? static_cast<const char *>(lf) : end) - p));
  name = p;
  const char *q = SkipToken(p, end);
  nameLength = static_cast<size_t>(q - p);
  q = SkipWsp(q, end);
  bool good = nameLength > 0 && q < end && *q == ':';
  if (good)
    ++q;
  // The value (or, for a bad line, the rest of it with its continuations).
  bool started = false;
  while (q < end) {
    if (IsLineEndByte(*q)) {
      const char *next = SkipLineEnd(q, end);
      if (next < end && IsWsp(*next)) {
        DropTrailingWsp(value);
        if (started)
          value += ' ';
        q = SkipWsp(next, end);
        continue;
      }
      q = next;
      break;
    }
    if (!started && IsWsp(*q)) {
      ++q;
      continue;
    }
    started = true;
    value += *q++;
  }
  DropTrailingWsp(value);
  p = q;
  return good ? eLineHeader : eLineMalformed;
}

enum EHeader {
  hUnknown,
  hAccept,
  hCallID,
  hContact,
  hRecordRoute,
  hRoute,
  hContentLength,
  hContentType,
  hCSeq,
  hExpires,
  hFrom,
  hTo,
  hReferTo,
  hReferredBy,
  hMaxForwards,
  hOrganization,
  hRetryAfter,
  hSubject,
  hVia,
  hAlso,
  hEvent,
  hWWWAuthenticate,
  hProxyAuthenticate,
  hAllow,
  hReplaces,
  hSubscriptionState,
  hRequire,
  hCount
};

struct THeaderName {
  const char *name;
  const char *compact;
  EHeader id;
};

const THeaderName kHeaders[] = {
    {"Accept", nullptr, hAccept},
    {"Call-ID", "i", hCallID},
    {"Contact", "m", hContact},
    {"Record-Route", nullptr, hRecordRoute},
    {"Route", nullptr, hRoute},
    {"Content-Length", "l", hContentLength},
    {"Content-Type", "c", hContentType},
    {"CSeq", nullptr, hCSeq},
    {"Expires", nullptr, hExpires},
    {"From", "f", hFrom},
    {"To", "t", hTo},
    {"Refer-To", "r", hReferTo},
    {"Referred-By", nullptr, hReferredBy},
    {"Max-Forwards", nullptr, hMaxForwards},
    {"Organization", nullptr, hOrganization},
    {"Retry-After", nullptr, hRetryAfter},
    {"Subject", "s", hSubject},
    {"Via", "v", hVia},
    {"Also", nullptr, hAlso},
    {"Event", nullptr, hEvent},
    {"WWW-Authenticate", nullptr, hWWWAuthenticate},
    {"Proxy-Authenticate", nullptr, hProxyAuthenticate},
    {"Allow", nullptr, hAllow},
    {"Replaces", nullptr, hReplaces},
    {"Subscription-State", nullptr, hSubscriptionState},
    {"Require", nullptr, hRequire},
};

EHeader LookupHeader(const char *name, size_t length) {
  for (const THeaderName &h : kHeaders) {
    if (QorEqualsNoCase(name, length, h.name) || (h.compact && QorEqualsNoCase(name, length, h.compact)))
      return h.id;
  }
  return hUnknown;
}

// Headers that may appear once only.
bool IsSingleValued(EHeader h) {
  switch (h) {
  case hCallID: case hContentLength: case hContentType: case hCSeq: case hFrom: case hTo: case hMaxForwards:
    return true;
  default:
    return false;
  }
}

bool PushBack(std::vector<CQorContact *> &v, CQorContact *c) {
  try {
    v.push_back(c);
    return true;
  } catch (const std::bad_alloc &) {
    delete c;
    return false;
  }
}

// Call-ID: word [ "@" word ] (RFC 3261 25.1); no blank, no NUL.
bool IsCallIDWordChar(char c) {
  return QorIsToken(&c) || (c && strchr("()<>:\\\"/[]?{}", c) != nullptr);
}

bool IsCallID(const std::string &v) {
  size_t at = v.find('@');
  size_t firstEnd = at == std::string::npos ? v.size() : at;
  if (firstEnd == 0 || (at != std::string::npos && at + 1 == v.size()))
    return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (i != at && !IsCallIDWordChar(v[i]))
      return false;
  return true;
}

// A value as text: a string ends at a NUL, and what stands before it loses
// its trailing blanks like any value.
CVsString TextOf(const std::string &value) {
  size_t n = value.find('\0');
  if (n == std::string::npos)
    n = value.size();
  const char *text = value.data();
  return QorMakeString(text, static_cast<size_t>(TrimWspEnd(text, text + n) - text));
}

// A number of decimal digits, 0xFFFFFFFF when it goes beyond 32 bits, and 0
// when the text is no such number.
DWORD SaturatedNumber(const char *p, size_t n) {
  DWORD v = 0;
  return QorParseDecimalSaturating(p, n, v) ? v : 0;
}

// Leading decimal digits of a value as a number (0 when there are none;
// 0xFFFFFFFF when they go beyond 32 bits).
DWORD LeadingNumber(const std::string &s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9')
    ++n;
  return SaturatedNumber(s.data(), n);
}

// A Via host: a host name or IPv4 address, or an IPv6 reference.
bool IsViaHost(const char *p, size_t n) {
  if (n && p[0] == '[')
    return QorIsIPv6Reference(p, n);
  return n > 0;
}

// The address of a Via "received" or "maddr": an IPv6 reference, or an IPv6
// address written without brackets (both are met), is checked as one.
bool IsGoodViaAddress(const std::string &v) {
  if (!v.empty() && v[0] == '[')
    return QorIsIPv6Reference(v.data(), v.size());
  if (v.find(':') != std::string::npos) {
    std::string ref = "[" + v + "]";
    return QorIsIPv6Reference(ref.data(), ref.size());
  }
  return true;
}

// Reads one `name = value` pair at p of a header's parameter list: the value
// quoted, or up to a space or `stop`. False when no whole pair stands there.
bool ReadNameValue(const char *&p, const char *end, char stop, const char *&name, size_t &nameLength,
                   std::string &value) {
  name = p;
  p = SkipToken(p, end);
  if (p == name)
    return false;
  nameLength = static_cast<size_t>(p - name);
  p = SkipWsp(p, end);
  if (p >= end || *p != '=')
    return false;
  p = SkipWsp(p + 1, end);
  if (p < end && *p == '"')
    return QorReadQuoted(p, end, value);
  const char *b = p;
  while (p < end && *p != ' ' && *p != stop)
    ++p;
  value.assign(b, static_cast<size_t>(p - b));
  return true;
}

} // namespace

// ---------------------------------------------------------------------------

void CQorSIPMessage::ParseFrom(const char *&cursor, DWORD length) {
  Destroy();
  if (!cursor || length == 0)
    return;
  bool ok;
  if (length >= 4 && QorEqualsNoCase(cursor, 4, "SIP/"))
    ok = ParseResponseFrom(cursor, length);
  else
    ok = ParseRequestFrom(cursor, length);
  if (!ok)
    Destroy();
}

namespace {

// "SIP/" digit "." digit at p; the version text in out.
bool ReadVersion(const char *&p, const char *end, CVsString &out) {
  if (end - p < 7 || memcmp(p, "SIP/", 4) != 0 || !QorIsDigit(p + 4) || p[5] != '.' || !QorIsDigit(p + 6))
    return false;
  out = QorMakeString(p, 7);
  p += 7;
  return true;
}

} // namespace

bool CQorSIPMessage::ParseRequestFrom(const char *&cursor, DWORD length) {
  const char *p = cursor;
  const char *end = cursor + length;
  m_bRequest = true;

  const char *m = p;
  p = SkipToken(p, end);
  if (p == m || p >= end || *p != ' ')
    return false;
  m_eMethod = QorMethodFromName(m, static_cast<size_t>(p - m));
  if (m_eMethod == eUnknownMethod)
    m_cMethod = QorMakeString(m, static_cast<size_t>(p - m));
  ++p;

  const char *u = p;
  while (p < end && *p != ' ' && !IsLineEndByte(*p))
    ++p;
  if (p == u || p >= end || *p != ' ')
    return false;
  m_cRequestURI = QorMakeString(u, static_cast<size_t>(p - u));
  if (QorIsSipScheme(u, p)) {
    const char *stop = m_urlRequest.ParseFrom(u, p);
    if (m_urlRequest.IsEmpty() || stop != p)
      return false;
    if (m_urlRequest.m_mapHeaders.GetCount())
      SetFault(eFaultRequestURI);
  } else if (QorStartsWithScheme(u, p)) {
    SetFault(eFaultURIScheme);
  } else {
    return false;
  }
  ++p;

  if (!ReadVersion(p, end, m_cVersion))
    return false;
  if (p >= end || !IsLineEndByte(*p))
    return false;
  if (m_cVersion.Compare("SIP/2.0") != 0)
    SetFault(eFaultVersion);
  p = SkipLineEnd(p, end);

  if (!ParseHeaders(p, end))
    return false;
  cursor = p;
  return true;
}

bool CQorSIPMessage::ParseResponseFrom(const char *&cursor, DWORD length) {
  const char *p = cursor;
  const char *end = cursor + length;
  m_bRequest = false;
  if (!ReadVersion(p, end, m_cVersion) || p >= end || *p != ' ')
    return false;
  ++p;
  const char *c = p;
  p = SkipToken(p, end);
  DWORD code = 0;
  if (!QorParseDecimal(c, static_cast<size_t>(p - c), code) || code < 100 || code > 699)
    return false;
  m_dwStatusCode = code;
  if (p >= end || *p != ' ')
    return false;
  ++p;
  const char *r = p;
  while (p < end && !IsLineEndByte(*p))
    ++p;
  m_cReason = QorMakeString(r, static_cast<size_t>(p - r));
  if (m_cVersion.Compare("SIP/2.0") != 0)
    SetFault(eFaultVersion);
  p = SkipLineEnd(p, end);

  if (!ParseHeaders(p, end))
    return false;
  cursor = p;
  return true;
}

// What the header lines of one message add up to beyond the message's own
// fields: how often each header came, the framing the lines give, and the
// Contacts and Require values gathered until the section ends. Each reader of
// a header value returns false only when memory ran out.
class CQorSIPMessage::THeaderSection {
public:
  explicit THeaderSection(CQorSIPMessage &message) : m(message) {}
  ~THeaderSection() {
    for (CQorContact *c : contacts)
      delete c;
  }
  THeaderSection(const THeaderSection &) = delete;
  THeaderSection &operator=(const THeaderSection &) = delete;

  bool ReadLines(const char *&p, const char *end);
  void KeepContacts();
  void KeepRequire();
  void CheckRequiredHeaders();
  bool ReadBody(const char *&p, const char *end);

private:
  void Count(EHeader h);
  bool ReadValue(EHeader h, const std::string &value);
  bool ReadAddressList(EHeader h, const std::string &value);
  bool ReadAddress(CQorContact *&slot, const std::string &value);
  void ReadAccept(const std::string &value);
  void ReadCallID(const std::string &value);
  void ReadContentLength(const std::string &value);
  void ReadContentType(const std::string &value);
  void ReadCSeq(const std::string &value);
  void ReadExpires(const std::string &value);
  void ReadMaxForwards(const std::string &value);
  void ReadReplaces(const std::string &value);
  void AddRequire(const std::string &value);
  size_t BodyLength(size_t remaining);

  CQorSIPMessage &m;
  unsigned seen[hCount] = {};
  bool contentLengthGiven = false;
  DWORD contentLength = 0;
  bool acceptSeen = false;
  // Contacts in arrival order with their q, sorted once at the end.
  std::vector<CQorContact *> contacts;
  std::string require;
};

bool CQorSIPMessage::ParseHeaders(const char *&cursor, const char *end) {
  const char *p = cursor;
  THeaderSection section(*this);
  if (!section.ReadLines(p, end)) {
    Destroy();
    return false;
  }
  section.KeepContacts();
  section.KeepRequire();
  section.CheckRequiredHeaders();
  p = SkipLineEnd(p, end); // the blank line
  if (!section.ReadBody(p, end)) {
    Destroy();
    return false;
  }
  m_bEmpty = false;
  cursor = p;
  return true;
}

bool CQorSIPMessage::THeaderSection::ReadLines(const char *&p, const char *end) {
  std::string value;
  for (;;) {
    const char *name = nullptr;
    size_t nameLength = 0;
    EHeaderLine line = ReadHeaderLine(p, end, name, nameLength, value);
    if (line == eLineEnd)
      return true;
    if (line == eLineMalformed) {
      m.SetFault(eFaultHeaderSyntax);
      continue;
    }
    EHeader h = LookupHeader(name, nameLength);
    if (h == hUnknown)
      continue;
    Count(h);
    if (!ReadValue(h, value))
      return false;
  }
}

void CQorSIPMessage::THeaderSection::Count(EHeader h) {
  if (IsSingleValued(h) && seen[h])
    m.SetFault(eFaultDuplicateHeader);
  ++seen[h];
}

bool CQorSIPMessage::THeaderSection::ReadValue(EHeader h, const std::string &value) {
  const char *v = value.data();
  const char *vend = v + value.size();
  switch (h) {
  case hAccept:
    ReadAccept(value);
    break;
  case hCallID:
    ReadCallID(value);
    break;
  case hContact: case hRecordRoute: case hRoute:
    return ReadAddressList(h, value);
  case hContentLength:
    ReadContentLength(value);
    break;
  case hContentType:
    ReadContentType(value);
    break;
  case hCSeq:
    ReadCSeq(value);
    break;
  case hExpires:
    ReadExpires(value);
    break;
  case hFrom:
    return ReadAddress(m.m_pFrom, value);
  case hTo:
    return ReadAddress(m.m_pTo, value);
  case hReferTo:
    return ReadAddress(m.m_pReferTo, value);
  case hReferredBy:
    return ReadAddress(m.m_pReferredBy, value);
  case hMaxForwards:
    ReadMaxForwards(value);
    break;
  case hOrganization:
    m.m_cOrganization = TextOf(value);
    break;
  case hRetryAfter:
    m.m_bRetryAfter = LeadingNumber(value) != 0;
    m.m_cRetryAfter = TextOf(value);
    break;
  case hSubject:
    m.m_cSubject = TextOf(value);
    break;
  case hVia:
    if (!m.ParseVia(v, vend))
      m.SetFault(eFaultHeaderSyntax);
    break;
  case hAlso:
    m.m_cAlso = TextOf(value);
    break;
  case hEvent:
    m.m_cEvent = TextOf(value);
    break;
  case hWWWAuthenticate:
    m.ParseProxyOrWWWAuthenticate(v, vend, false);
    break;
  case hProxyAuthenticate:
    m.ParseProxyOrWWWAuthenticate(v, vend, true);
    break;
  case hAllow:
    m.m_cAllow = TextOf(value);
    break;
  case hReplaces:
    ReadReplaces(value);
    break;
  case hSubscriptionState:
    m.ParseSubscriptionState(v, vend);
    break;
  case hRequire:
    AddRequire(value);
    break;
  default:
    break;
  }
  return true;
}

void CQorSIPMessage::THeaderSection::ReadAccept(const std::string &value) {
  bool sdp = QorContainsNoCase(TextOf(value), "application/sdp");
  m.m_bAcceptsSDP = acceptSeen ? (m.m_bAcceptsSDP || sdp) : sdp;
  acceptSeen = true;
}

void CQorSIPMessage::THeaderSection::ReadCallID(const std::string &value) {
  if (!IsCallID(value))
    m.SetFault(eFaultHeaderSyntax);
  m.m_cCallID = TextOf(value);
}

// Contact, Record-Route or Route: each entry of the list in turn.
bool CQorSIPMessage::THeaderSection::ReadAddressList(EHeader h, const std::string &value) {
  if (h == hContact && value == "*")
    return true; // the wildcard of a REGISTER removing every binding
  CQorContactList &list = h == hContact ? m.m_listContacts : h == hRoute ? m.m_listRoutes : m.m_listRecordRoutes;
  const char *q = value.data();
  const char *vend = q + value.size();
  for (;;) {
    q = SkipListSeparators(q, vend);
    if (q >= vend)
      return true;
    if ((h == hContact ? contacts.size() : static_cast<size_t>(list.GetCount())) >= kMaxHeaderEntries) {
      m.SetFault(eFaultTooManyEntries);
      return true;
    }
    CQorContact *contact = new (std::nothrow) CQorContact();
    if (!contact)
      return false;
    bool valid = false;
    if (!contact->ParseFrom(q, valid, vend)) {
      delete contact;
      m.SetFault(eFaultHeaderSyntax);
      return true;
    }
    if (contact->m_url.IsEmpty() && contact->m_cOtherURI.GetLength() == 0) {
      delete contact; // "sip:" without an address: nothing to keep
      m.SetFault(eFaultHeaderSyntax);
      continue;
    }
    if (h != hContact)
      list.AddTail(contact);
    else if (!PushBack(contacts, contact))
      return false;
  }
}

// From, To, Refer-To or Referred-By: the one address, in place of any before.
bool CQorSIPMessage::THeaderSection::ReadAddress(CQorContact *&slot, const std::string &value) {
  CQorContact contact;
  bool valid = false;
  const char *q = value.data();
  bool result = contact.ParseFrom(q, valid, value.data() + value.size());
  if (result && valid && contact.m_url.IsEmpty())
    result = false; // "sip:" with no address after it
  // An address of another scheme is kept as text.
  bool keep = result && (valid || contact.m_cOtherURI.GetLength());
  if (!keep) {
    m.SetFault(eFaultHeaderSyntax);
    return true;
  }
  CQorContact *copy = new (std::nothrow) CQorContact(contact);
  if (!copy)
    return false;
  delete slot;
  slot = copy;
  return true;
}

void CQorSIPMessage::THeaderSection::ReadContentLength(const std::string &value) {
  DWORD n = 0;
  if (!QorParseDecimal(value.data(), value.size(), n)) {
    m.SetFault(eFaultContentLength);
    return;
  }
  contentLengthGiven = true;
  contentLength = n;
}

void CQorSIPMessage::THeaderSection::ReadContentType(const std::string &value) {
  CVsString t = TextOf(value);
  m.m_cContentType = t;
  m.m_bContentSDP = QorContainsNoCase(t, "application/sdp");
  m.m_bContentSipfrag = QorContainsNoCase(t, "message/sipfrag");
  m.m_bContentSMS = QorContainsNoCase(t, "application/sms");
  m.m_bContentMessageSummary = m.m_bContentMessageSummary ||
                               QorContainsNoCase(t, "application/message-summary") ||
                               QorContainsNoCase(t, "application/simple-message-summary");
}

void CQorSIPMessage::THeaderSection::ReadCSeq(const std::string &value) {
  const char *v = value.data();
  const char *vend = v + value.size();
  const char *q = v;
  while (q < vend && QorIsDigit(q))
    ++q;
  DWORD number = 0;
  // Below 2^31; this also keeps "no CSeq" (0xFFFFFFFF) out of reach.
  bool good = QorParseDecimal(v, static_cast<size_t>(q - v), number) && number < 0x80000000u;
  const char *method = SkipWsp(q, vend);
  const char *methodEnd = SkipToken(method, vend);
  if (!good || method == q || method == methodEnd || SkipWsp(methodEnd, vend) != vend) {
    m.SetFault(eFaultHeaderSyntax);
    return;
  }
  size_t methodLength = static_cast<size_t>(methodEnd - method);
  m.m_dwCSeq = number;
  m.m_eCSeqMethod = QorMethodFromName(method, methodLength);
  m.m_cCSeqMethod = CVsString();
  if (m.m_eCSeqMethod == eUnknownMethod)
    m.m_cCSeqMethod = QorMakeString(method, methodLength);
  m.m_cRawCSeq = QorMakeString(value);
  m.m_cRawCSeqPrinted = QorPrintCSeq(m);
}

void CQorSIPMessage::THeaderSection::ReadExpires(const std::string &value) {
  m.m_bExpires = true;
  DWORD n = 0;
  // Beyond 32 bits is as long as the header can say; anything but digits (a
  // sign included) is a fault.
  if (QorParseDecimalSaturating(value.data(), value.size(), n)) {
    m.m_dwExpires = n;
    m.m_cExpires = TextOf(value);
  } else {
    m.m_bExpires = false; // refused, not kept half
    m.m_dwExpires = 0;
    m.m_cExpires = CVsString();
    m.SetFault(eFaultHeaderSyntax);
  }
}

void CQorSIPMessage::THeaderSection::ReadMaxForwards(const std::string &value) {
  DWORD n = 0;
  if (QorParseDecimal(value.data(), value.size(), n)) {
    m.m_bMaxForwards = true;
    m.m_dwMaxForwards = n;
  } else {
    m.SetFault(eFaultHeaderSyntax);
  }
}

// The dialog a Replaces names, read as the user part and parameters of a URI.
void CQorSIPMessage::THeaderSection::ReadReplaces(const std::string &value) {
  QorParseReplaces(value.data(), value.size(), m.m_urlReplaces);
}

bool QorParseReplaces(const char *value, size_t length, CQorSIPURL &out) {
  std::string text(value, length);
  if (!(text.size() >= 4 && QorEqualsNoCase(text.data(), 4, "sip:")))
    text.insert(0, "sip:");
  CQorSIPURL url;
  const char *stop = url.ParseFrom(text.data(), text.data() + text.size());
  if (url.IsEmpty() || stop != text.data() + text.size())
    return false;
  out = url;
  return true;
}

// Every Require line joins one list.
void CQorSIPMessage::THeaderSection::AddRequire(const std::string &value) {
  if (!require.empty())
    require += ", ";
  CVsString t = TextOf(value);
  require.append(t, static_cast<size_t>(t.GetLength()));
}

// Contacts from highest to lowest q, arrival order kept among equal q.
void CQorSIPMessage::THeaderSection::KeepContacts() {
  std::stable_sort(contacts.begin(), contacts.end(),
                   [](const CQorContact *a, const CQorContact *b) { return a->m_dQ > b->m_dQ; });
  for (CQorContact *c : contacts)
    m.m_listContacts.AddTail(c);
  contacts.clear();
}

void CQorSIPMessage::THeaderSection::KeepRequire() {
  if (!require.empty())
    m.m_cRequire = QorMakeString(require);
}

// Headers every request and response carries, and a request's CSeq naming
// its own method.
void CQorSIPMessage::THeaderSection::CheckRequiredHeaders() {
  if (!seen[hCallID] || !seen[hCSeq] || !seen[hFrom] || !seen[hTo] || !seen[hVia])
    m.SetFault(eFaultMissingHeader);
  if (m.m_bRequest && seen[hCSeq] && m.m_dwCSeq != 0xFFFFFFFFu &&
      (m.m_eCSeqMethod != m.m_eMethod ||
       (m.m_eMethod == eUnknownMethod && m.m_cCSeqMethod.Compare(m.m_cMethod) != 0)))
    m.SetFault(eFaultCSeqMethod);
}

// Content-Length bytes, or the rest of the datagram when no length was given.
size_t CQorSIPMessage::THeaderSection::BodyLength(size_t remaining) {
  if (contentLengthGiven) {
    if (contentLength > remaining) {
      m.SetFault(eFaultContentLength);
      return 0;
    }
    return contentLength;
  }
  if (seen[hContentLength])
    return 0; // a length that is no number frames nothing
  return remaining;
}

// The body after the blank line: as text, or as bytes when it may hold a NUL.
bool CQorSIPMessage::THeaderSection::ReadBody(const char *&p, const char *end) {
  size_t bodyLength = BodyLength(static_cast<size_t>(end - p));
  if (bodyLength) {
    if (m.m_bContentSMS || memchr(p, 0, bodyLength)) {
      m.m_pbyBody = new (std::nothrow) BYTE[bodyLength];
      if (!m.m_pbyBody)
        return false;
      memcpy(m.m_pbyBody, p, bodyLength);
    } else {
      m.m_cBody = QorMakeString(p, bodyLength);
    }
  }
  m.m_dwBodyLength = static_cast<DWORD>(bodyLength);
  p += bodyLength;
  return true;
}

// Via: sent-protocol, sent-by and parameters of each comma-separated entry,
// with whitespace allowed around "/", ":", ";" and "=". Parameters are kept as
// received (not unescaped); the transport goes into "transport".
bool CQorSIPMessage::ParseVia(const char *value, const char *end) {
  const char *p = value;
  if (static_cast<DWORD>(m_listVias.GetCount()) >= kMaxHeaderEntries) {
    SetFault(eFaultTooManyEntries);
    return true;
  }
  // A Via holds one hop at least: an empty one is a fault, not nothing.
  bool any = false;
  for (;;) {
    p = SkipListSeparators(p, end);
    if (p >= end)
      return any;
    any = true;
    const char *entry = p;
    const char *t = p;
    p = SkipToken(p, end);
    if (!QorEqualsNoCase(t, static_cast<size_t>(p - t), "SIP"))
      return false;
    p = SkipWsp(p, end);
    if (p >= end || *p != '/')
      return false;
    p = SkipWsp(p + 1, end);
    const char *ver = p;
    p = SkipToken(p, end);
    if (p == ver)
      return false;
    p = SkipWsp(p, end);
    if (p >= end || *p != '/')
      return false;
    p = SkipWsp(p + 1, end);
    const char *tr = p;
    p = SkipToken(p, end);
    if (p == tr)
      return false;
    CVsString transport = QorMakeString(tr, static_cast<size_t>(p - tr));
    const char *afterTransport = p;
    p = SkipWsp(p, end);
    if (p == afterTransport)
      return false;

    CQorSIPURL via;
    const char *h = p;
    if (p < end && *p == '[') {
      const char *close = static_cast<const char *>(memchr(p, ']', static_cast<size_t>(end - p)));
      if (!close)
        return false;
      p = close + 1;
    } else {
      while (p < end && (QorIsAlphaNum(p) || *p == '.' || *p == '-' || *p == '_'))
        ++p;
    }
    if (!IsViaHost(h, static_cast<size_t>(p - h)))
      return false;
    via.m_cHost = QorMakeString(h, static_cast<size_t>(p - h));
    const char *q = SkipWsp(p, end);
    if (q < end && *q == ':') {
      q = SkipWsp(q + 1, end);
      const char *d = q;
      while (q < end && QorIsDigit(q))
        ++q;
      DWORD port = 0;
      if (!QorParseDecimal(d, static_cast<size_t>(q - d), port) || port > 65535)
        return false;
      via.m_cPort = QorMakeString(d, static_cast<size_t>(q - d));
      via.m_bPortGiven = true;
      p = q;
    }
    for (;;) {
      q = SkipWsp(p, end);
      if (q >= end || *q != ';') {
        p = q;
        break;
      }
      q = SkipWsp(q + 1, end);
      const char *n = q;
      q = SkipToken(q, end);
      if (q == n)
        return false;
      CVsString pname = QorMakeString(n, static_cast<size_t>(q - n));
      std::string pvalue;
      const char *afterName = q;
      q = SkipWsp(q, end);
      if (q < end && *q == '=') {
        q = SkipWsp(q + 1, end);
        if (q < end && *q == '"') {
          if (!QorReadQuoted(q, end, pvalue))
            return false;
        } else {
          const char *s = q;
          while (q < end && (QorIsToken(q) || *q == ':' || *q == '[' || *q == ']'))
            ++q;
          if (q == s)
            return false;
          pvalue.assign(s, static_cast<size_t>(q - s));
        }
        p = q;
      } else {
        p = afterName;
      }
      if ((pname.Compare("received", true) == 0 || pname.Compare("maddr", true) == 0) && !IsGoodViaAddress(pvalue))
        return false;
      // A parameter given twice is malformed (RFC 3261 7.3.1): which one
      // counts would be a guess, and a second branch a forgery.
      if (via.m_mapParams.GetCount() >= kMaxURIParts || QorMapLookup(via.m_mapParams, pname, nullptr))
        return false;
      QorMapSet(via.m_mapParams, pname, QorMakeString(pvalue));
    }
    if (p < end && *p != ',')
      return false;
    QorMapSet(via.m_mapParams, "transport", transport);
    via.SetDefaults();
    const char *rawEnd = TrimWspEnd(entry, p);
    via.m_cRawText = QorMakeString(entry, static_cast<size_t>(rawEnd - entry));
    via.m_cRawPrinted = QorPrintVia(via);
    if (static_cast<DWORD>(m_listVias.GetCount()) >= kMaxHeaderEntries) {
      SetFault(eFaultTooManyEntries);
      return true;
    }
    m_listVias.AddTail(via);
  }
}

// Keeps the first Digest challenge of each kind whole; other schemes and
// further challenges are ignored, so that no two challenges mix.
void CQorSIPMessage::ParseProxyOrWWWAuthenticate(const char *value, const char *end, bool proxy) {
  if (proxy ? m_bProxyAuthenticate : m_bWWWAuthenticate)
    return;
  const char *p = SkipWsp(value, end);
  const char *s = p;
  p = SkipToken(p, end);
  if (!QorEqualsNoCase(s, static_cast<size_t>(p - s), "Digest"))
    return;
  bool any = false, staleGiven = false, stale = false;
  CVsString realm, domain, nonce, opaque, algorithm, qop;
  for (;;) {
    p = SkipListSeparators(p, end);
    if (p >= end)
      break;
    const char *n = nullptr;
    size_t nlen = 0;
    std::string v;
    if (!ReadNameValue(p, end, ',', n, nlen, v))
      break;
    any = true;
    CVsString text = QorMakeString(v);
    if (QorEqualsNoCase(n, nlen, "realm"))
      realm = text;
    else if (QorEqualsNoCase(n, nlen, "domain"))
      domain = text;
    else if (QorEqualsNoCase(n, nlen, "nonce"))
      nonce = text;
    else if (QorEqualsNoCase(n, nlen, "opaque"))
      opaque = text;
    else if (QorEqualsNoCase(n, nlen, "algorithm"))
      algorithm = text;
    else if (QorEqualsNoCase(n, nlen, "qop"))
      qop = text;
    else if (QorEqualsNoCase(n, nlen, "stale")) {
      staleGiven = true;
      stale = QorEqualsNoCase(v.data(), v.size(), "true");
    }
  }
  if (!any)
    return;
  if (proxy) {
    m_bProxyAuthenticate = true;
    m_cProxyRealm = realm;
    m_cProxyDomain = domain;
    m_cProxyNonce = nonce;
    m_cProxyOpaque = opaque;
    m_bProxyStaleGiven = staleGiven;
    m_bProxyStale = stale;
    m_cProxyAlgorithm = algorithm;
    m_cProxyQop = qop;
  } else {
    m_bWWWAuthenticate = true;
    m_cWWWRealm = realm;
    m_cWWWDomain = domain;
    m_cWWWNonce = nonce;
    m_cWWWOpaque = opaque;
    m_bWWWStaleGiven = staleGiven;
    m_bWWWStale = stale;
    m_cWWWAlgorithm = algorithm;
    m_cWWWQop = qop;
  }
}

void CQorSIPMessage::ParseSubscriptionState(const char *value, const char *end) {
  const char *p = SkipWsp(value, end);
  const char *s = p;
  p = SkipToken(p, end);
  if (p == s)
    return;
  m_bSubscriptionState = true;
  m_cSubState = QorMakeString(s, static_cast<size_t>(p - s));
  for (;;) {
    p = SkipWsp(p, end);
    if (p >= end)
      break;
    if (*p == ';') {
      ++p;
      continue;
    }
    const char *n = nullptr;
    size_t nlen = 0;
    std::string v;
    if (!ReadNameValue(p, end, ';', n, nlen, v))
      break;
    if (QorEqualsNoCase(n, nlen, "expires")) {
      m_dwSubExpires = SaturatedNumber(v.data(), v.size());
      m_cSubExpires = QorMakeString(v);
    } else if (QorEqualsNoCase(n, nlen, "reason")) {
      m_cSubReason = QorMakeString(v);
    } else if (QorEqualsNoCase(n, nlen, "retry-after")) {
      m_dwSubRetryAfter = SaturatedNumber(v.data(), v.size());
      m_cSubRetryAfter = QorMakeString(v);
    }
  }
}

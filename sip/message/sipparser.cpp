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

bool IsWsp(char c) { return QorByteIs(c, kQorByteWsp); }
bool IsLineEndByte(char c) { return QorByteIs(c, kQorByteLineEnd); }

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

const char *SkipWsp(const char *p, const char *end) { return QorSkipClass(p, end, kQorByteWsp); }
const char *SkipToken(const char *p, const char *end) { return QorSkipClass(p, end, kQorByteToken); }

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

std::string_view TrimWspEnd(std::string_view v) {
  return std::string_view(v.data(), static_cast<size_t>(TrimWspEnd(v.data(), v.data() + v.size()) - v.data()));
}

void DropTrailingWsp(std::string &s) {
  while (!s.empty() && IsWsp(s.back()))
    s.pop_back();
}

// The next CR or LF at or after p, or end.
const char *LineEnd(const char *p, const char *end) {
  const char *lf = QorFindByte(p, static_cast<size_t>(end - p), '\n');
  if (!lf)
    lf = end;
  const char *cr = QorFindByte(p, static_cast<size_t>(lf - p), '\r');
  return cr ? cr : lf;
}

enum EHeaderLine { eLineEnd, eLineHeader, eLineMalformed };

// The rest of a value folded over lines, from q (at the line end of a fold),
// appended to out with each fold as one space; returns where the value ended,
// past its line end. out grows by doubling and is written in place, so a
// value of many short folded lines costs little per line.
const char *JoinFolded(const char *q, const char *end, std::string &out) {
  size_t used = out.size();
  while (q < end) {
    char c = *q;
    if (!IsLineEndByte(c)) {
      if (used == out.size())
        out.resize(used < 32 ? 64 : used * 2);
      out[used++] = c;
      ++q;
      continue;
    }
    // CR LF and a blank, the usual fold, without the general line-end rules.
    const char *next = c == '\r' && end - q > 2 && q[1] == '\n' ? q + 2 : SkipLineEnd(q, end);
    if (next >= end || !IsWsp(*next)) {
      q = next;
      break;
    }
    while (used > 0 && IsWsp(out[used - 1]))
      --used;
    if (used == out.size())
      out.resize(used < 32 ? 64 : used * 2);
    out[used++] = ' ';
    q = SkipWsp(next, end);
  }
  out.resize(used);
  return q;
}

// Reads one header line. The name is token characters, optionally followed by
// spaces or tabs before the colon; the value runs to a line end that is not
// followed by a space or tab, folding becoming one space. Only an empty line
// (or the end of the data) ends the header section; a line that is no header
// is skipped and reported. The value is a view of the datagram, or of folded
// when it was joined from folded lines.
EHeaderLine ReadHeaderLine(const char *&p, const char *end, std::string_view &name, std::string_view &value,
                           std::string &folded) {
  if (p >= end || IsLineEndByte(*p))
    return eLineEnd;
  const char *q = SkipToken(p, end);
  name = std::string_view(p, static_cast<size_t>(q - p));
  q = SkipWsp(q, end);
  bool good = !name.empty() && q < end && *q == ':';
  if (good)
    ++q;
  // The value (or, for a bad line, the rest of it with its continuations):
  // [start, stop) of the datagram until a fold joins lines into folded.
  const char *start = nullptr;
  const char *stop = nullptr;
  bool joined = false;
  while (q < end) {
    if (!start) {
      q = SkipWsp(q, end);
      if (q >= end)
        break;
    }
    if (IsLineEndByte(*q)) {
      const char *next = SkipLineEnd(q, end);
      if (next < end && IsWsp(*next)) {
        if (start) {
          folded.assign(start, static_cast<size_t>(stop - start));
          q = JoinFolded(q, end, folded);
          joined = true;
          break;
        }
        q = SkipWsp(next, end);
        continue;
      }
      q = next;
      break;
    }
    const char *run = LineEnd(q, end);
    if (!start)
      start = q;
    stop = run;
    q = run;
  }
  if (joined) {
    DropTrailingWsp(folded);
    value = folded;
  } else if (start) {
    value = TrimWspEnd(std::string_view(start, static_cast<size_t>(stop - start)));
  } else {
    value = std::string_view(q, 0); // empty, but never a null pointer
  }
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
  std::string_view name;
  char compact;
  EHeader id;
};

constexpr THeaderName kHeaders[] = {
    {"Accept", 0, hAccept},
    {"Call-ID", 'i', hCallID},
    {"Contact", 'm', hContact},
    {"Record-Route", 0, hRecordRoute},
    {"Route", 0, hRoute},
    {"Content-Length", 'l', hContentLength},
    {"Content-Type", 'c', hContentType},
    {"CSeq", 0, hCSeq},
    {"Expires", 0, hExpires},
    {"From", 'f', hFrom},
    {"To", 't', hTo},
    {"Refer-To", 'r', hReferTo},
    {"Referred-By", 0, hReferredBy},
    {"Max-Forwards", 0, hMaxForwards},
    {"Organization", 0, hOrganization},
    {"Retry-After", 0, hRetryAfter},
    {"Subject", 's', hSubject},
    {"Via", 'v', hVia},
    {"Also", 0, hAlso},
    {"Event", 0, hEvent},
    {"WWW-Authenticate", 0, hWWWAuthenticate},
    {"Proxy-Authenticate", 0, hProxyAuthenticate},
    {"Allow", 0, hAllow},
    {"Replaces", 0, hReplaces},
    {"Subscription-State", 0, hSubscriptionState},
    {"Require", 0, hRequire},
};

// The table's entries by the length of their names, so that a name is
// compared only with the few of its length (a compact name is one letter, and
// no long name is).
struct THeaderIndex {
  unsigned char first[20] = {};
  unsigned char count[20] = {};
  unsigned char order[sizeof kHeaders / sizeof kHeaders[0]] = {};
};

constexpr THeaderIndex MakeHeaderIndex() {
  THeaderIndex index{};
  size_t placed = 0;
  for (size_t length = 2; length < 20; ++length) {
    index.first[length] = static_cast<unsigned char>(placed);
    for (size_t i = 0; i < sizeof kHeaders / sizeof kHeaders[0]; ++i)
      if (kHeaders[i].name.size() == length)
        index.order[placed++] = static_cast<unsigned char>(i);
    index.count[length] = static_cast<unsigned char>(placed - index.first[length]);
  }
  return index;
}
constexpr THeaderIndex kHeaderIndex = MakeHeaderIndex();

EHeader LookupHeader(std::string_view name) {
  if (name.size() == 1) {
    switch (name[0]) {
    case 'i': case 'I': return hCallID;
    case 'm': case 'M': return hContact;
    case 'l': case 'L': return hContentLength;
    case 'c': case 'C': return hContentType;
    case 'f': case 'F': return hFrom;
    case 't': case 'T': return hTo;
    case 'r': case 'R': return hReferTo;
    case 's': case 'S': return hSubject;
    case 'v': case 'V': return hVia;
    default: return hUnknown;
    }
  }
  if (name.size() >= 20)
    return hUnknown;
  for (size_t k = 0; k < kHeaderIndex.count[name.size()]; ++k) {
    const THeaderName &h = kHeaders[kHeaderIndex.order[kHeaderIndex.first[name.size()] + k]];
    if (QorEqualsNoCase(name.data(), name.size(), h.name.data(), h.name.size()))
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

// Call-ID: word [ "@" word ] (RFC 3261 25.1); no blank, no NUL.
bool IsCallIDWordChar(char c) {
  if (QorByteIs(c, kQorByteToken))
    return true;
  switch (c) {
  case '(': case ')': case '<': case '>': case ':': case '\\': case '"': case '/': case '[': case ']': case '?':
  case '{': case '}':
    return true;
  default:
    return false;
  }
}

bool IsCallID(std::string_view v) {
  size_t at = v.find('@');
  size_t firstEnd = at == std::string_view::npos ? v.size() : at;
  if (firstEnd == 0 || (at != std::string_view::npos && at + 1 == v.size()))
    return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (i != at && !IsCallIDWordChar(v[i]))
      return false;
  return true;
}

// A value as text: a string ends at a NUL, and what stands before it loses
// its trailing blanks like any value.
std::string_view TextView(std::string_view value) {
  if (value.empty())
    return value;
  const char *nul = QorFindByte(value.data(), value.size(), 0);
  if (nul)
    value = std::string_view(value.data(), static_cast<size_t>(nul - value.data()));
  return TrimWspEnd(value);
}

CVsString TextOf(std::string_view value) { return QorMakeString(TextView(value)); }

// A number of decimal digits, 0xFFFFFFFF when it goes beyond 32 bits, and 0
// when the text is no such number.
DWORD SaturatedNumber(const char *p, size_t n) {
  DWORD v = 0;
  return QorParseDecimalSaturating(p, n, v) ? v : 0;
}

// Leading decimal digits of a value as a number (0 when there are none;
// 0xFFFFFFFF when they go beyond 32 bits).
DWORD LeadingNumber(std::string_view s) {
  size_t n = static_cast<size_t>(QorSkipClass(s.data(), s.data() + s.size(), kQorByteDigit) - s.data());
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
bool IsGoodViaAddress(std::string_view v) {
  if (!v.empty() && v[0] == '[')
    return QorIsIPv6Reference(v.data(), v.size());
  if (v.find(':') != std::string_view::npos) {
    std::string ref = "[" + std::string(v) + "]";
    return QorIsIPv6Reference(ref.data(), ref.size());
  }
  return true;
}

// Reads one `name = value` pair at p of a header's parameter list: the value
// quoted (unescaped into buffer where it must be), or up to a space or
// `stop`. False when no whole pair stands there.
bool ReadNameValue(const char *&p, const char *end, char stop, std::string_view &name, std::string &buffer,
                   std::string_view &value) {
  const char *n = p;
  p = SkipToken(p, end);
  if (p == n)
    return false;
  name = std::string_view(n, static_cast<size_t>(p - n));
  p = SkipWsp(p, end);
  if (p >= end || *p != '=')
    return false;
  p = SkipWsp(p + 1, end);
  if (p < end && *p == '"')
    return QorReadQuotedView(p, end, buffer, value);
  const char *b = p;
  while (p < end && *p != ' ' && *p != stop)
    ++p;
  value = std::string_view(b, static_cast<size_t>(p - b));
  return true;
}

bool NameIs(std::string_view name, const char *what) { return QorEqualsNoCase(name.data(), name.size(), what); }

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
    for (size_t i = 0; i < contactCount; ++i)
      delete contacts[i];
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
  bool ReadValue(EHeader h, std::string_view value);
  bool ReadAddressList(EHeader h, std::string_view value);
  bool ReadAddress(CQorContact *&slot, std::string_view value);
  void ReadAccept(std::string_view value);
  void ReadCallID(std::string_view value);
  void ReadContentLength(std::string_view value);
  void ReadContentType(std::string_view value);
  void ReadCSeq(std::string_view value);
  void ReadExpires(std::string_view value);
  void ReadMaxForwards(std::string_view value);
  void AddRequire(std::string_view value);
  size_t BodyLength(size_t remaining);

  CQorSIPMessage &m;
  unsigned seen[hCount] = {};
  bool contentLengthGiven = false;
  DWORD contentLength = 0;
  bool acceptSeen = false;
  // A new contact holding the default URI texts of the message, shared.
  CQorContact *NewContact();

  // Contacts kept from highest to lowest q, in arrival order among equal q.
  CQorContact *contacts[kMaxHeaderEntries];
  size_t contactCount = 0;
  std::string require;
  // A value joined from folded lines.
  std::string folded;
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
  for (;;) {
    std::string_view name, value;
    EHeaderLine line = ReadHeaderLine(p, end, name, value, folded);
    if (line == eLineEnd)
      return true;
    if (line == eLineMalformed) {
      m.SetFault(eFaultHeaderSyntax);
      continue;
    }
    EHeader h = LookupHeader(name);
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

bool CQorSIPMessage::THeaderSection::ReadValue(EHeader h, std::string_view value) {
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
    QorParseReplaces(value.data(), value.size(), m.m_urlReplaces);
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

void CQorSIPMessage::THeaderSection::ReadAccept(std::string_view value) {
  bool sdp = QorContainsNoCase(value, "application/sdp");
  m.m_bAcceptsSDP = acceptSeen ? (m.m_bAcceptsSDP || sdp) : sdp;
  acceptSeen = true;
}

void CQorSIPMessage::THeaderSection::ReadCallID(std::string_view value) {
  if (!IsCallID(value))
    m.SetFault(eFaultHeaderSyntax);
  m.m_cCallID = TextOf(value);
}

// Contact, Record-Route or Route: each entry of the list in turn.
bool CQorSIPMessage::THeaderSection::ReadAddressList(EHeader h, std::string_view value) {
  if (h == hContact && value == "*")
    return true; // the wildcard of a REGISTER removing every binding
  CQorContactList &list = h == hContact ? m.m_listContacts : h == hRoute ? m.m_listRoutes : m.m_listRecordRoutes;
  const char *q = value.data();
  const char *vend = q + value.size();
  for (;;) {
    q = SkipListSeparators(q, vend);
    if (q >= vend)
      return true;
    if ((h == hContact ? contactCount : static_cast<size_t>(list.GetCount())) >= kMaxHeaderEntries) {
      m.SetFault(eFaultTooManyEntries);
      return true;
    }
    CQorContact *contact = NewContact();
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
    if (h != hContact) {
      list.AddTail(contact);
      continue;
    }
    size_t at = contactCount;
    while (at > 0 && contacts[at - 1]->m_dQ < contact->m_dQ) {
      contacts[at] = contacts[at - 1];
      --at;
    }
    contacts[at] = contact;
    ++contactCount;
  }
}

namespace {

// A URI as a new one holds it: only the defaults, and no port given.
bool IsFreshURL(const CQorSIPURL &url) { return !url.m_bPortGiven && QorURLHoldsDefaultsOnly(url); }

} // namespace

CQorContact *CQorSIPMessage::THeaderSection::NewContact() {
  if (IsFreshURL(m.m_urlReplaces))
    return new (std::nothrow) CQorContact(m.m_urlReplaces);
  return new (std::nothrow) CQorContact();
}

// From, To, Refer-To or Referred-By: the one address, in place of any before.
bool CQorSIPMessage::THeaderSection::ReadAddress(CQorContact *&slot, std::string_view value) {
  CQorContact *contact = NewContact();
  if (!contact)
    return false;
  bool valid = false;
  const char *q = value.data();
  bool result = contact->ParseFrom(q, valid, value.data() + value.size());
  if (result && valid && contact->m_url.IsEmpty())
    result = false; // "sip:" with no address after it
  // An address of another scheme is kept as text.
  bool keep = result && (valid || contact->m_cOtherURI.GetLength());
  if (!keep) {
    delete contact;
    m.SetFault(eFaultHeaderSyntax);
    return true;
  }
  delete slot;
  slot = contact;
  return true;
}

void CQorSIPMessage::THeaderSection::ReadContentLength(std::string_view value) {
  DWORD n = 0;
  if (!QorParseDecimal(value.data(), value.size(), n)) {
    m.SetFault(eFaultContentLength);
    return;
  }
  contentLengthGiven = true;
  contentLength = n;
}

void CQorSIPMessage::THeaderSection::ReadContentType(std::string_view value) {
  CVsString t = TextOf(value);
  m.m_cContentType = t;
  m.m_bContentSDP = QorContainsNoCase(t, "application/sdp");
  m.m_bContentSipfrag = QorContainsNoCase(t, "message/sipfrag");
  m.m_bContentSMS = QorContainsNoCase(t, "application/sms");
  m.m_bContentMessageSummary = m.m_bContentMessageSummary ||
                               QorContainsNoCase(t, "application/message-summary") ||
                               QorContainsNoCase(t, "application/simple-message-summary");
}

void CQorSIPMessage::THeaderSection::ReadCSeq(std::string_view value) {
  const char *v = value.data();
  const char *vend = v + value.size();
  const char *q = QorSkipClass(v, vend, kQorByteDigit);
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
  // The received text is kept only where it prints otherwise (a number with
  // leading zeros): one that prints as received is written as printed.
  std::string &printed = QorScratchText();
  printed.clear();
  QorAppendCSeq(printed, m);
  if (printed.size() == value.size() && (value.empty() || memcmp(printed.data(), value.data(), value.size()) == 0)) {
    m.m_cRawCSeq = CVsString();
    m.m_cRawCSeqPrinted = CVsString();
    return;
  }
  m.m_cRawCSeq = QorMakeString(value);
  m.m_cRawCSeqPrinted = QorMakeString(printed);
}

void CQorSIPMessage::THeaderSection::ReadExpires(std::string_view value) {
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

void CQorSIPMessage::THeaderSection::ReadMaxForwards(std::string_view value) {
  DWORD n = 0;
  if (QorParseDecimal(value.data(), value.size(), n)) {
    m.m_bMaxForwards = true;
    m.m_dwMaxForwards = n;
  } else {
    m.SetFault(eFaultHeaderSyntax);
  }
}

// The dialog a Replaces names, read as the user part and parameters of a URI.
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
void CQorSIPMessage::THeaderSection::AddRequire(std::string_view value) {
  if (!require.empty())
    require += ", ";
  std::string_view t = TextView(value);
  require.append(t.data(), t.size());
}

void CQorSIPMessage::THeaderSection::KeepContacts() {
  for (size_t i = 0; i < contactCount; ++i)
    m.m_listContacts.AddTail(contacts[i]);
  contactCount = 0;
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

namespace {

// The received text of a Via entry and how it prints, kept only where the
// two differ: an entry that prints as received is written as printed.
void KeepReceivedVia(CQorSIPURL &via, const char *entry, const char *entryEnd) {
  size_t rawLength = static_cast<size_t>(entryEnd - entry);
  std::string &printed = QorScratchText();
  printed.clear();
  QorAppendVia(printed, via);
  if (printed.size() == rawLength && (rawLength == 0 || memcmp(printed.data(), entry, rawLength) == 0))
    return;
  via.m_cRawText = QorMakeString(entry, rawLength);
  via.m_cRawPrinted = QorMakeString(printed);
}

} // namespace

namespace {

// One Via entry at p into via (a fresh URI): sent-protocol, sent-by and
// parameters, and the received text. p moves past the entry; false when it
// is malformed.
bool ReadViaEntry(const char *&p, const char *end, CQorSIPURL &via, std::string &buffer) {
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

  const char *h = p;
  if (p < end && *p == '[') {
    const char *close = QorFindByte(p, static_cast<size_t>(end - p), ']');
    if (!close)
      return false;
    p = close + 1;
  } else {
    while (p < end && (QorByteIs(*p, kQorByteAlnum) || *p == '.' || *p == '-' || *p == '_'))
      ++p;
  }
  if (!IsViaHost(h, static_cast<size_t>(p - h)))
    return false;
  via.m_cHost = QorMakeString(h, static_cast<size_t>(p - h));
  const char *q = SkipWsp(p, end);
  if (q < end && *q == ':') {
    q = SkipWsp(q + 1, end);
    const char *d = q;
    q = QorSkipClass(q, end, kQorByteDigit);
    DWORD port = 0;
    if (!QorParseDecimal(d, static_cast<size_t>(q - d), port) || port > 65535)
      return false;
    if (via.m_cPort.GetLength() != q - d || !QorSameBytes(static_cast<const char *>(via.m_cPort), d, static_cast<size_t>(q - d)))
      via.m_cPort = QorMakeString(d, static_cast<size_t>(q - d));
    via.m_bPortGiven = true;
    p = q;
  }
  bool ttlGiven = false;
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
    std::string_view pvalue;
    const char *afterName = q;
    q = SkipWsp(q, end);
    if (q < end && *q == '=') {
      q = SkipWsp(q + 1, end);
      if (q < end && *q == '"') {
        if (!QorReadQuotedView(q, end, buffer, pvalue))
          return false;
      } else {
        const char *s = q;
        while (q < end && (QorByteIs(*q, kQorByteToken) || *q == ':' || *q == '[' || *q == ']'))
          ++q;
        if (q == s)
          return false;
        pvalue = std::string_view(s, static_cast<size_t>(q - s));
      }
      p = q;
    } else {
      p = afterName;
    }
    if ((pname.Compare("received", true) == 0 || pname.Compare("maddr", true) == 0) && !IsGoodViaAddress(pvalue))
      return false;
    // The fresh entry holds the default ttl; a ttl in the text replaces it
    // once, and only a second one counts as given twice.
    if (!ttlGiven && pname.Compare("ttl", true) == 0) {
      ttlGiven = true;
      via.m_mapParams.RemoveKey(pname);
    }
    // A parameter given twice is malformed (RFC 3261 7.3.1): which one
    // counts would be a guess, and a second branch a forgery.
    if (via.m_mapParams.GetCount() >= kMaxURIParts || QorMapLookup(via.m_mapParams, pname, nullptr))
      return false;
    via.m_mapParams.SetAt(pname, QorMakeString(pvalue));
  }
  if (p < end && *p != ',')
    return false;
  QorMapSet(via.m_mapParams, "transport", transport);
  via.SetDefaults();
  KeepReceivedVia(via, entry, TrimWspEnd(entry, p));
  return true;
}

} // namespace

// Via: sent-protocol, sent-by and parameters of each comma-separated entry,
// with whitespace allowed around "/", ":", ";" and "=". Parameters are kept as
// received (not unescaped); the transport goes into "transport". Each entry
// is read straight into a new list entry, a copy of a fresh URI (sharing the
// message's own default texts where it holds them).
bool CQorSIPMessage::ParseVia(const char *value, const char *end) {
  const char *p = value;
  if (static_cast<DWORD>(m_listVias.GetCount()) >= kMaxHeaderEntries) {
    SetFault(eFaultTooManyEntries);
    return true;
  }
  const bool shareDefaults = IsFreshURL(m_urlReplaces);
  std::string buffer;
  // A Via holds one hop at least: an empty one is a fault, not nothing.
  bool any = false;
  for (;;) {
    p = SkipListSeparators(p, end);
    if (p >= end)
      return any;
    any = true;
    if (!(shareDefaults ? m_listVias.AddTail(m_urlReplaces) : m_listVias.AddTail(CQorSIPURL())))
      return true; // no memory for it: the entry is dropped
    if (!ReadViaEntry(p, end, m_listVias.GetTail(), buffer)) {
      m_listVias.RemoveTail();
      return false;
    }
    if (static_cast<DWORD>(m_listVias.GetCount()) > kMaxHeaderEntries) {
      m_listVias.RemoveTail();
      SetFault(eFaultTooManyEntries);
      return true;
    }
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
  std::string buffer;
  for (;;) {
    p = SkipListSeparators(p, end);
    if (p >= end)
      break;
    std::string_view n, v;
    if (!ReadNameValue(p, end, ',', n, buffer, v))
      break;
    any = true;
    if (NameIs(n, "realm"))
      realm = QorMakeString(v);
    else if (NameIs(n, "domain"))
      domain = QorMakeString(v);
    else if (NameIs(n, "nonce"))
      nonce = QorMakeString(v);
    else if (NameIs(n, "opaque"))
      opaque = QorMakeString(v);
    else if (NameIs(n, "algorithm"))
      algorithm = QorMakeString(v);
    else if (NameIs(n, "qop"))
      qop = QorMakeString(v);
    else if (NameIs(n, "stale")) {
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
  std::string buffer;
  for (;;) {
    p = SkipWsp(p, end);
    if (p >= end)
      break;
    if (*p == ';') {
      ++p;
      continue;
    }
    std::string_view n, v;
    if (!ReadNameValue(p, end, ';', n, buffer, v))
      break;
    if (NameIs(n, "expires")) {
      m_dwSubExpires = SaturatedNumber(v.data(), v.size());
      m_cSubExpires = QorMakeString(v);
    } else if (NameIs(n, "reason")) {
      m_cSubReason = QorMakeString(v);
    } else if (NameIs(n, "retry-after")) {
      m_dwSubRetryAfter = SaturatedNumber(v.data(), v.size());
      m_cSubRetryAfter = QorMakeString(v);
    }
  }
}

#include "sip/message/sipcontact.h"

#include "sip/message/siptext.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

bool QorNeedsQuoting(const CVsString &text) {
  const char *p = text;
  for (int i = 0; i < text.GetLength(); ++i) {
    char c = p[i];
    if (!QorByteIs(c, kQorByteToken) && c != '\t' && c != '\n' && c != '\r' && c != ' ')
      return true;
  }
  return false;
}

void QorAppendQuotedIfNeeded(std::string &out, const char *p, size_t n, bool force) {
  const char *end = p + n;
  const char *special = QorSkipClass(p, end, kQorByteQDText);
  if (special == end && !force && n > 0) {
    out.append(p, n);
    return;
  }
  out.reserve(out.size() + n + 2);
  out += '"';
  if (special == end) {
    out.append(p, n);
  } else {
    // Every byte that cannot stand in quotes goes as a quoted pair.
    while (p < end) {
      const char *run = QorSkipClass(p, end, kQorByteQDText);
      out.append(p, static_cast<size_t>(run - p));
      if (run == end)
        break;
      out += '\\';
      out += *run;
      p = run + 1;
    }
  }
  out += '"';
}

namespace {

void AppendQuotedIfNeeded(std::string &out, const CVsString &text, bool force) {
  QorAppendQuotedIfNeeded(out, text, static_cast<size_t>(text.GetLength()), force);
}

// A parameter value that reads back unquoted: token characters only.
bool IsTokenText(const CVsString &text) {
  const char *p = text;
  const char *end = p + text.GetLength();
  return QorSkipClass(p, end, kQorByteToken) == end;
}

} // namespace

CVsString QorQuoteIfNeeded(const CVsString &text, bool force) {
  std::string out;
  AppendQuotedIfNeeded(out, text, force);
  return QorMakeString(out);
}

CQorContact::CQorContact() { Init(); }

CQorContact::CQorContact(const CQorSIPURL &url) : m_url(url) { Init(); }

CQorContact::CQorContact(const CQorContact &other) : m_url(other.m_url) {
  Init();
  CopyFieldsFrom(other);
}

// The members free themselves: nothing need be reset on the way out.
CQorContact::~CQorContact() {}

void CQorContact::Init() {
  m_dQ = 0.5;
  m_bAction = false;
  m_dwAction = 0;
  m_bExpires = false;
  m_dwExpires = 0;
  m_bBrackets = true;
  m_bQuotedName = false;
}

namespace {

void Clear(CVsString &s) {
  if (s.GetStr())
    s = CVsString();
}

} // namespace

void CQorContact::Destroy() {
  Clear(m_cDisplayName);
  m_url.Empty();
  Clear(m_cExpires);
  Clear(m_cTag);
  Clear(m_cOtherURI);
  Clear(m_cRawText);
  Clear(m_cRawPrinted);
  Init();
}

CQorContact &CQorContact::operator=(const CQorContact &other) {
  if (this == &other)
    return *this;
  Empty();
  m_url = other.m_url;
  CopyFieldsFrom(other);
  return *this;
}

void CQorContact::CopyFieldsFrom(const CQorContact &other) {
  m_cDisplayName = other.m_cDisplayName;
  m_dQ = other.m_dQ;
  m_bAction = other.m_bAction;
  m_dwAction = other.m_dwAction;
  m_bExpires = other.m_bExpires;
  m_dwExpires = other.m_dwExpires;
  m_cExpires = other.m_cExpires;
  m_cTag = other.m_cTag;
  m_bBrackets = other.m_bBrackets;
  m_bQuotedName = other.m_bQuotedName;
  m_cOtherURI = other.m_cOtherURI;
  m_cRawText = other.m_cRawText;
  m_cRawPrinted = other.m_cRawPrinted;
}

void CQorContact::MakeThreadUnique() {
  m_cDisplayName.InternalMakeUnique();
  m_url.MakeThreadUnique();
  m_cExpires.InternalMakeUnique();
  m_cTag.InternalMakeUnique();
  m_cOtherURI.InternalMakeUnique();
  m_cRawText.InternalMakeUnique();
  m_cRawPrinted.InternalMakeUnique();
}

void CQorContact::StripPort() {
  m_url.RemoveComponent(CQorSIPURL::ePort);
  m_url.m_bPortGiven = false;
}

namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

const char *SkipWsp(const char *p, const char *end) { return QorSkipClass(p, end, kQorByteWsp); }

// The end of [begin, end) without the blanks that close it.
const char *TrimWspEnd(const char *begin, const char *end) {
  while (end > begin && IsWsp(end[-1]))
    --end;
  return end;
}

// Bytes a generic parameter value may hold unquoted: token characters and
// the colon and brackets of an IPv6 host.
bool IsGenValueChar(char c) { return QorByteIs(c, kQorByteToken) || c == ':' || c == '[' || c == ']'; }

// An address of another scheme: the bytes a URI may hold (RFC 3986), which
// leaves out blanks, quotes, angle brackets and control bytes.
bool IsOtherURI(const char *p, const char *end) {
  for (; p < end; ++p) {
    if (QorByteIs(*p, kQorByteAlnum))
      continue;
    if (!*p || !strchr("-_.!~*'()%/?:@&=+$,;#[]", *p))
      return false;
  }
  return true;
}

// Past the blanks and commas between the entries of a list.
const char *SkipListSeparators(const char *p, const char *end) {
  while (p < end && (*p == ',' || IsWsp(*p)))
    ++p;
  return p;
}

// The address of one entry as found: a usable SIP address (read into the
// contact's URI), or the text of an address of another scheme.
struct TAddress {
  bool usable = false;
  std::string_view otherURI;
};

// The address between p and uriEnd: a SIP URI read into url, or an address
// of another scheme kept as text. False when the bytes are neither, or hold
// what the URI cannot.
bool ReadAddress(const char *p, const char *uriEnd, CQorSIPURL &url, TAddress &address) {
  if (QorIsSipScheme(p, uriEnd)) {
    address.usable = true; // an empty URI still counts here; callers look at IsEmpty
    const char *stop = url.ParseFrom(p, uriEnd);
    return url.IsEmpty() || stop == uriEnd;
  }
  if (!QorStartsWithScheme(p, uriEnd) || !IsOtherURI(p, uriEnd))
    return false;
  address.otherURI = std::string_view(p, static_cast<size_t>(uriEnd - p));
  return true;
}

// A bare address: it cannot hold ";", "," or blanks, so what follows a ";"
// belongs to the contact, not to the URI. p moves past the address.
bool ReadAddrSpec(const char *&p, const char *end, CQorContact &contact, TAddress &address) {
  contact.m_bBrackets = false;
  const char *uriEnd = p;
  while (uriEnd < end && *uriEnd != ';' && *uriEnd != ',' && !IsWsp(*uriEnd))
    ++uriEnd;
  bool result = ReadAddress(p, uriEnd, contact.m_url, address);
  p = uriEnd;
  return result;
}

// Unquoted display name: words of token characters (or UTF-8), one space
// between them, up to the "<". False at a byte no such word holds, where p
// then stops.
bool ReadPlainName(const char *&p, const char *end, std::string &name) {
  bool pendingSpace = false;
  while (p < end && *p != '<') {
    if (IsWsp(*p)) {
      pendingSpace = !name.empty();
      ++p;
      continue;
    }
    if (!QorByteIs(*p, kQorByteToken) && static_cast<unsigned char>(*p) < 0x80)
      return false;
    if (pendingSpace)
      name += ' ';
    pendingSpace = false;
    const char *word = p;
    while (p < end && (QorByteIs(*p, kQorByteToken) || static_cast<unsigned char>(*p) >= 0x80))
      ++p;
    name.append(word, static_cast<size_t>(p - word));
  }
  return true;
}

// A display name, quoted or not, and the address in angle brackets after it.
// p moves past the ">", or stays where the entry went wrong.
bool ReadNameAddr(const char *&p, const char *end, CQorContact &contact, TAddress &address) {
  std::string buffer;
  std::string_view name;
  if (*p == '"') {
    contact.m_bQuotedName = true;
    if (!QorReadQuotedView(p, end, buffer, name))
      return false;
  } else {
    if (!ReadPlainName(p, end, buffer))
      return false;
    name = buffer;
  }
  contact.m_cDisplayName = QorMakeString(name);
  p = SkipWsp(p, end);
  if (p >= end || *p != '<')
    return false;
  p = SkipWsp(p + 1, end);
  const char *close = QorFindByte(p, static_cast<size_t>(end - p), '>');
  if (!close)
    return false;
  bool result = ReadAddress(p, TrimWspEnd(p, close), contact.m_url, address);
  address.usable = address.usable && !contact.m_url.IsEmpty(); // "<sip:>" names no one
  p = close + 1;
  return result;
}

// q, read without the locale: a comma locale must not turn 0.8 into 0. A q
// that is no number counts as 0, and one above 1 as 1.
double ParseQ(std::string_view value) {
  double d = 0;
  const char *vb = value.data();
  const char *ve = vb + value.size();
  if (vb < ve && *vb == '+')
    ++vb;
  if (std::from_chars(vb, ve, d, std::chars_format::fixed).ec != std::errc())
    d = 0;
  if (!(d > 0))
    return 0;
  if (d >= 1)
    return 1;
  return d;
}

bool NameIs(std::string_view name, const char *what) { return QorEqualsNoCase(name.data(), name.size(), what); }

// A parameter the contact keeps; the others are read and passed over.
void ApplyParam(CQorContact &contact, std::string_view name, std::string_view value) {
  if (NameIs(name, "q")) {
    contact.m_dQ = ParseQ(value);
  } else if (NameIs(name, "action")) {
    if (QorEqualsNoCase(value.data(), value.size(), "proxy")) {
      contact.m_bAction = true;
      contact.m_dwAction = 1;
    } else if (QorEqualsNoCase(value.data(), value.size(), "redirect")) {
      contact.m_bAction = true;
      contact.m_dwAction = 2;
    }
  } else if (NameIs(name, "expires")) {
    contact.m_bExpires = true;
    DWORD v = 0;
    contact.m_dwExpires = QorParseDecimalSaturating(value.data(), value.size(), v) ? v : 0;
    contact.m_cExpires = QorMakeString(value);
  } else if (NameIs(name, "tag")) {
    contact.m_cTag = QorMakeString(value);
  }
}

// The value after a "=" at q: quoted, or generic value bytes (at least one).
bool ReadParamValue(const char *&q, const char *end, std::string &buffer, std::string_view &value) {
  if (q < end && *q == '"')
    return QorReadQuotedView(q, end, buffer, value);
  const char *v = q;
  while (q < end && IsGenValueChar(*q))
    ++q;
  value = std::string_view(v, static_cast<size_t>(q - v));
  return !value.empty();
}

// Contact parameters, with optional whitespace around ";" and "=". p moves
// past each parameter read whole; false at an empty name, a repeated one (a
// second tag, a second q), too many, or a bad value.
bool ReadParams(const char *&p, const char *end, CQorContact &contact) {
  // The names read so far (left unset beyond count: most contacts have one).
  const char *names[kMaxURIParts];
  size_t lengths[kMaxURIParts];
  size_t count = 0;
  std::string buffer;
  for (;;) {
    const char *q = SkipWsp(p, end);
    if (q >= end || *q != ';') {
      p = q;
      return true;
    }
    q = SkipWsp(q + 1, end);
    const char *n = q;
    q = QorSkipClass(q, end, kQorByteToken);
    if (q == n)
      return false;
    std::string_view name(n, static_cast<size_t>(q - n));
    for (size_t i = 0; i < count; ++i)
      if (QorEqualsNoCase(names[i], lengths[i], name.data(), name.size()))
        return false;
    if (count >= static_cast<size_t>(kMaxURIParts))
      return false;
    names[count] = name.data();
    lengths[count++] = name.size();
    std::string_view value;
    q = SkipWsp(q, end);
    bool hasValue = q < end && *q == '=';
    if (hasValue) {
      q = SkipWsp(q + 1, end);
      if (!ReadParamValue(q, end, buffer, value))
        return false;
    }
    p = q;
    if (hasValue)
      ApplyParam(contact, name, value);
  }
}

// Past the next comma outside quotes and angle brackets, and the blanks and
// commas after it: the start of the next entry.
const char *NextEntry(const char *p, const char *end) {
  bool inQuote = false, inAngle = false;
  while (p < end) {
    char c = *p;
    if (inQuote) {
      if (c == '\\' && p + 1 < end)
        ++p;
      else if (c == '"')
        inQuote = false;
    } else if (c == '"') {
      inQuote = true;
    } else if (c == '<') {
      inAngle = true;
    } else if (c == '>') {
      inAngle = false;
    } else if (c == ',' && !inAngle) {
      break;
    }
    ++p;
  }
  return SkipListSeparators(p, end);
}

// The address part of an entry: a bare address, or a name and an address in
// angle brackets.
bool ReadEntryAddress(const char *&p, const char *end, CQorContact &contact, TAddress &address) {
  if (QorStartsWithScheme(p, end))
    return ReadAddrSpec(p, end, contact, address);
  return ReadNameAddr(p, end, contact, address);
}

// The entry as received, kept only where the print differs: an entry that
// prints as received needs no second and third copy.
void KeepReceivedText(CQorContact &contact, const char *entryStart, const char *entryEnd) {
  size_t rawLen = static_cast<size_t>(entryEnd - entryStart);
  std::string &printed = QorScratchText();
  printed.clear();
  QorAppendContact(printed, contact);
  bool same = printed.size() == rawLen && (rawLen == 0 || memcmp(printed.data(), entryStart, rawLen) == 0);
  if (!same && (rawLen == 0 || !memchr(entryStart, 0, rawLen))) {
    contact.m_cRawText = QorMakeString(entryStart, rawLen);
    contact.m_cRawPrinted = QorMakeString(printed);
  }
}

// What an entry read whole comes to: an address of another scheme kept as
// text, and the received text. True when it holds a usable SIP address.
bool SettleEntry(CQorContact &contact, const TAddress &address, const char *entryStart, const char *entryEnd) {
  if (!address.usable && !address.otherURI.empty())
    contact.m_cOtherURI = QorMakeString(address.otherURI);
  if (!address.usable && !contact.m_cOtherURI.GetLength())
    return false;
  KeepReceivedText(contact, entryStart, TrimWspEnd(entryStart, entryEnd));
  return address.usable;
}

} // namespace

bool CQorContact::ParseFrom(const char *&cursor, bool &valid, const char *end) {
  valid = false;
  Destroy();
  if (!cursor)
    return false;
  if (!end)
    end = cursor + strlen(cursor);
  const char *p = SkipListSeparators(cursor, end);
  const char *entryStart = p;
  TAddress address;
  bool result = p < end && ReadEntryAddress(p, end, *this, address) && ReadParams(p, end, *this);
  if (result)
    valid = SettleEntry(*this, address, entryStart, p);
  cursor = NextEntry(p, end);
  if (!result)
    Destroy();
  return result;
}

void QorAppendContact(std::string &out, const CQorContact &contact) {
  if (contact.m_cDisplayName.GetLength()) {
    AppendQuotedIfNeeded(out, contact.m_cDisplayName,
                         contact.m_bQuotedName || QorNeedsQuoting(contact.m_cDisplayName));
    out += ' ';
  }
  bool brackets = contact.m_dQ != 0.5 || contact.m_cDisplayName.GetLength() || contact.m_bBrackets ||
                  contact.m_cTag.GetLength() || contact.m_bAction || contact.m_bExpires;
  if (brackets)
    out += '<';
  if (contact.m_url.IsEmpty() && contact.m_cOtherURI.GetLength())
    out.append(contact.m_cOtherURI, static_cast<size_t>(contact.m_cOtherURI.GetLength()));
  else
    QorAppendURL(out, contact.m_url);
  if (brackets)
    out += '>';
  if (contact.m_dQ != 0.5) {
    // Six decimals, whatever the locale says about the decimal point.
    char buf[400];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, contact.m_dQ, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) {
      out += ";q=";
      out.append(buf, static_cast<size_t>(r.ptr - buf));
    }
  }
  if (contact.m_bAction)
    out += contact.m_dwAction == 1 ? ";action=proxy" : ";action=redirect";
  if (contact.m_bExpires) {
    out += ";expires=";
    if (contact.m_dwExpires) {
      char buf[16];
      std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, contact.m_dwExpires);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
    } else if (contact.m_cExpires.GetLength()) {
      AppendQuotedIfNeeded(out, contact.m_cExpires, !IsTokenText(contact.m_cExpires));
    } else {
      out += '0';
    }
  }
  if (contact.m_cTag.GetLength()) {
    out += ";tag=";
    AppendQuotedIfNeeded(out, contact.m_cTag, !IsTokenText(contact.m_cTag));
  }
}

CVsString CQorContact::Print() const {
  std::string out;
  out.reserve(static_cast<size_t>(m_cDisplayName.GetLength()) + 64);
  QorAppendContact(out, *this);
  return QorMakeString(out);
}

CQorContact::operator CVsString() const { return Print(); }

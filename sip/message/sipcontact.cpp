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
    if (!QorIsToken(p + i) && c != '\t' && c != '\n' && c != '\r' && c != ' ')
      return true;
  }
  return false;
}

namespace {

// QorQuoteIfNeeded, appended to out.
void AppendQuotedIfNeeded(std::string &out, const CVsString &text, bool force) {
  const char *p = text;
  int n = text.GetLength();
  bool special = false;
  for (int i = 0; i < n && !special; ++i)
    special = !QorIsQDText(p + i);
  if (!special && !force && n > 0) {
    out.append(p, static_cast<size_t>(n));
    return;
  }
  out.reserve(out.size() + static_cast<size_t>(n) + 2);
  out += '"';
  for (int i = 0; i < n; ++i) {
    if (special && !QorIsQDText(p + i))
      out += '\\';
    out += p[i];
  }
  out += '"';
}

// A parameter value that reads back unquoted: token characters only.
bool IsTokenText(const CVsString &text) {
  const char *p = text;
  for (int i = 0; i < text.GetLength(); ++i)
    if (!QorIsToken(p + i))
      return false;
  return true;
}

} // namespace

CVsString QorQuoteIfNeeded(const CVsString &text, bool force) {
  std::string out;
  AppendQuotedIfNeeded(out, text, force);
  return QorMakeString(out);
}

CQorContact::CQorContact() { Init(); }

CQorContact::CQorContact(const CQorContact &other) {
  Init();
  *this = other;
}

CQorContact::~CQorContact() { Destroy(); }

void CQorContact::Init() {
  m_dQ = 0.5;
  m_bAction = false;
  m_dwAction = 0;
  m_bExpires = false;
  m_dwExpires = 0;
  m_bBrackets = true;
  m_bQuotedName = false;
}

void CQorContact::Destroy() {
  m_cDisplayName = CVsString();
  m_url.Empty();
  m_cExpires = CVsString();
  m_cTag = CVsString();
  m_cOtherURI = CVsString();
  m_cRawText = CVsString();
  m_cRawPrinted = CVsString();
  Init();
}

CQorContact &CQorContact::operator=(const CQorContact &other) {
  if (this == &other)
    return *this;
  Empty();
  m_cDisplayName = other.m_cDisplayName;
  m_url = other.m_url;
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
  return *this;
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

const char *SkipWsp(const char *p, const char *end) {
  while (p < end && IsWsp(*p))
    ++p;
  return p;
}

// Bytes a generic parameter value may hold unquoted: token characters and
// the colon and brackets of an IPv6 host.
bool IsGenValueChar(const char *p) { return QorIsToken(p) || *p == ':' || *p == '[' || *p == ']'; }

// An address of another scheme: the bytes a URI may hold (RFC 3986), which
// leaves out blanks, quotes, angle brackets and control bytes.
bool IsOtherURI(const char *p, const char *end) {
  for (; p < end; ++p) {
    if (QorIsAlphaNum(p))
      continue;
    if (!*p || !strchr("-_.!~*'()%/?:@&=+$,;#[]", *p))
      return false;
  }
  return true;
}

} // namespace

bool CQorContact::ParseFrom(const char *&cursor, bool &valid, const char *end) {
  valid = false;
  Destroy();
  if (!cursor)
    return false;
  if (!end)
    end = cursor + strlen(cursor);
  const char *p = cursor;
  bool result = true;
  bool usable = false; // a SIP address was found
  std::string otherURI; // an address of another scheme, kept as text
  const char *entryStart = nullptr;

  while (p < end && (IsWsp(*p) || *p == ','))
    ++p;
  entryStart = p;

  if (p >= end) {
    result = false;
  } else if (QorStartsWithScheme(p, end)) {
    // A bare address: it cannot hold ";", ",", "?"-less spaces, so what
    // follows a ";" belongs to the contact, not to the URI.
    m_bBrackets = false;
    const char *uriEnd = p;
    while (uriEnd < end && *uriEnd != ';' && *uriEnd != ',' && !IsWsp(*uriEnd))
      ++uriEnd;
    if (QorIsSipScheme(p, uriEnd)) {
      const char *stop = m_url.ParseFrom(p, uriEnd);
      if (!m_url.IsEmpty() && stop != uriEnd)
        result = false; // bytes the URI cannot hold
      usable = true;    // an empty URI still counts; callers look at IsEmpty
    } else if (IsOtherURI(p, uriEnd)) {
      otherURI.assign(p, static_cast<size_t>(uriEnd - p));
    } else {
      result = false;
    }
    p = uriEnd;
  } else {
    std::string name;
    if (*p == '"') {
      m_bQuotedName = true;
      if (!QorReadQuoted(p, end, name))
        result = false;
    } else {
      // Unquoted display name: words of token characters (or UTF-8), one
      // space between them.
      bool pendingSpace = false;
      while (p < end && *p != '<') {
        if (IsWsp(*p)) {
          pendingSpace = !name.empty();
          ++p;
          continue;
        }
        if (!QorIsToken(p) && static_cast<unsigned char>(*p) < 0x80) {
          result = false;
          break;
        }
        if (pendingSpace)
          name += ' ';
        pendingSpace = false;
        name += *p++;
      }
    }
    if (result) {
      m_cDisplayName = QorMakeString(name);
      p = SkipWsp(p, end);
      if (p >= end || *p != '<') {
        result = false;
      } else {
        p = SkipWsp(p + 1, end);
        const char *close = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
        if (!close) {
          result = false;
        } else {
          const char *uriEnd = close;
          while (uriEnd > p && IsWsp(uriEnd[-1]))
            --uriEnd;
          if (QorIsSipScheme(p, uriEnd)) {
            const char *stop = m_url.ParseFrom(p, uriEnd);
            if (!m_url.IsEmpty() && stop != uriEnd)
              result = false;
            usable = !m_url.IsEmpty();
          } else if (!QorStartsWithScheme(p, uriEnd)) {
            result = false;
          } else if (IsOtherURI(p, uriEnd)) {
            otherURI.assign(p, static_cast<size_t>(uriEnd - p));
          } else {
            result = false;
          }
          p = close + 1;
        }
      }
    }
  }

  // Contact parameters, with optional whitespace around ";" and "=".
  std::vector<CVsString> names;
  while (result) {
    const char *q = SkipWsp(p, end);
    if (q >= end || *q != ';') {
      p = q;
      break;
    }
    q = SkipWsp(q + 1, end);
    const char *n = q;
    while (q < end && QorIsToken(q))
      ++q;
    if (q == n) {
      result = false; // an empty parameter name
      break;
    }
    CVsString pname = QorMakeString(n, static_cast<size_t>(q - n));
    // A parameter given twice (a second tag, a second q) is malformed.
    bool repeated = false;
    for (const CVsString &seen : names)
      repeated = repeated || seen.Compare(pname, true) == 0;
    if (repeated || names.size() >= static_cast<size_t>(kMaxURIParts)) {
      result = false;
      break;
    }
    names.push_back(pname);
    std::string value;
    q = SkipWsp(q, end);
    bool hasValue = false;
    if (q < end && *q == '=') {
      hasValue = true;
      q = SkipWsp(q + 1, end);
      if (q < end && *q == '"') {
        if (!QorReadQuoted(q, end, value)) {
          result = false;
          break;
        }
      } else {
        const char *v = q;
        while (q < end && IsGenValueChar(q))
          ++q;
        value.assign(v, static_cast<size_t>(q - v));
        if (value.empty()) {
          result = false;
          break;
        }
      }
    }
    p = q;
    if (!hasValue)
      continue;
    if (pname.Compare("q", true) == 0) {
      // Read without the locale: a comma locale must not turn 0.8 into 0.
      double d = 0;
      const char *vb = value.data();
      const char *ve = vb + value.size();
      if (vb < ve && *vb == '+')
        ++vb;
      if (std::from_chars(vb, ve, d, std::chars_format::fixed).ec != std::errc())
        d = 0;
      if (!(d > 0))
        d = 0;
      else if (d >= 1)
        d = 1;
      m_dQ = d;
    } else if (pname.Compare("action", true) == 0) {
      if (QorEqualsNoCase(value.data(), value.size(), "proxy")) {
        m_bAction = true;
        m_dwAction = 1;
      } else if (QorEqualsNoCase(value.data(), value.size(), "redirect")) {
        m_bAction = true;
        m_dwAction = 2;
      }
    } else if (pname.Compare("expires", true) == 0) {
      m_bExpires = true;
      DWORD v = 0;
      m_dwExpires = QorParseDecimalSaturating(value.data(), value.size(), v) ? v : 0;
      m_cExpires = QorMakeString(value);
    } else if (pname.Compare("tag", true) == 0) {
      m_cTag = QorMakeString(value);
    }
  }

  if (result && !usable && !otherURI.empty())
    m_cOtherURI = QorMakeString(otherURI);
  if (result && (usable || m_cOtherURI.GetLength())) {
    valid = usable;
    const char *rawEnd = p;
    while (rawEnd > entryStart && IsWsp(rawEnd[-1]))
      --rawEnd;
    size_t rawLen = static_cast<size_t>(rawEnd - entryStart);
    // Kept only where the print differs: an entry that prints as received
    // needs no second and third copy.
    CVsString printed = Print();
    bool same = static_cast<size_t>(printed.GetLength()) == rawLen &&
                memcmp(static_cast<const char *>(printed), entryStart, rawLen) == 0;
    if (!same && !memchr(entryStart, 0, rawLen)) {
      m_cRawText = QorMakeString(entryStart, rawLen);
      m_cRawPrinted = printed;
    }
  }

  // On to the next entry: past the next comma outside quotes and brackets.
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
  while (p < end && (*p == ',' || IsWsp(*p)))
    ++p;
  cursor = p;

  if (!result) {
    Destroy();
    valid = false;
  }
  return result;
}

CVsString CQorContact::Print() const {
  std::string out;
  out.reserve(static_cast<size_t>(m_cDisplayName.GetLength()) + 64);
  if (m_cDisplayName.GetLength()) {
    AppendQuotedIfNeeded(out, m_cDisplayName, m_bQuotedName || QorNeedsQuoting(m_cDisplayName));
    out += ' ';
  }
  bool brackets = m_dQ != 0.5 || m_cDisplayName.GetLength() || m_bBrackets || m_cTag.GetLength() || m_bAction ||
                  m_bExpires;
  CVsString uri = m_url.IsEmpty() && m_cOtherURI.GetLength() ? m_cOtherURI : m_url.Print();
  if (brackets)
    out += '<';
  out.append(uri, static_cast<size_t>(uri.GetLength()));
  if (brackets)
    out += '>';
  if (m_dQ != 0.5) {
    // Six decimals, whatever the locale says about the decimal point.
    char buf[400];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, m_dQ, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) {
      out += ";q=";
      out.append(buf, static_cast<size_t>(r.ptr - buf));
    }
  }
  if (m_bAction)
    out += m_dwAction == 1 ? ";action=proxy" : ";action=redirect";
  if (m_bExpires) {
    out += ";expires=";
    if (m_dwExpires) {
      out += std::to_string(m_dwExpires);
    } else if (m_cExpires.GetLength()) {
      CVsString e = QorQuoteIfNeeded(m_cExpires, !IsTokenText(m_cExpires));
      out.append(e, static_cast<size_t>(e.GetLength()));
    } else {
      out += '0';
    }
  }
  if (m_cTag.GetLength()) {
    out += ";tag=";
    CVsString t = QorQuoteIfNeeded(m_cTag, !IsTokenText(m_cTag));
    out.append(t, static_cast<size_t>(t.GetLength()));
  }
  return QorMakeString(out);
}

CQorContact::operator CVsString() const { return Print(); }

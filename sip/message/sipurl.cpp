#include "sip/message/sipurl.h"

#include "sip/message/sipcontact.h"
#include "sip/message/siptext.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

// ---------------------------------------------------------------------------
// Character classes

bool QorIsDigit(const char *p) { return *p >= '0' && *p <= '9'; }

bool QorIsAlphaNum(const char *p) {
  unsigned char c = static_cast<unsigned char>(*p);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool QorIsToken(const char *p) {
  if (QorIsAlphaNum(p))
    return true;
  switch (*p) {
  case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
    return true;
  default:
    return false;
  }
}

// Text inside a quoted string: SP, HT and visible bytes other than the quote
// and the backslash, and UTF-8. A CR or LF never stands in quotes (folding has
// become a space before a value reaches a component parser), and neither does
// any other control byte.
bool QorIsQDText(const char *p) {
  unsigned char c = static_cast<unsigned char>(*p);
  if (c == ' ' || c == '\t')
    return true;
  if (c < 0x20)
    return false;
  return c != '"' && c != '\\';
}

// A backslash and any byte 0x00-0x7F except CR and LF.
bool QorIsQuotedPair(const char *p, const char *end) {
  if (p >= end || *p != '\\' || p + 1 >= end)
    return false;
  unsigned char c = static_cast<unsigned char>(p[1]);
  return c <= 0x7F && c != '\r' && c != '\n';
}

char QorGetQuotedPair(const char *&p) {
  char c = p[1];
  p += 2;
  return c;
}

bool QorIsHexDigit(const char *p) {
  unsigned char c = static_cast<unsigned char>(*p);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int QorHexDigitValue(const char *p) {
  char c = *p;
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return 0;
}

// ---------------------------------------------------------------------------
// Escape tables: a non-zero entry lets the byte stand unescaped.

namespace {

struct TEscapeTables {
  unsigned char user[256];
  unsigned char password[256];
  unsigned char host[256];
  unsigned char port[256];
  unsigned char param[256];
  unsigned char header[256];
};

void MarkAlphaNum(unsigned char *t) {
  for (int c = '0'; c <= '9'; ++c)
    t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = 1;
}

void Mark(unsigned char *t, const char *set) {
  for (; *set; ++set)
    t[static_cast<unsigned char>(*set)] = 1;
}

const char kMarks[] = "-_.!~*'()";

TEscapeTables BuildTables() {
  TEscapeTables t;
  memset(&t, 0, sizeof t);
  MarkAlphaNum(t.user);
  Mark(t.user, kMarks);
  Mark(t.user, "&=+$,;?/");
  MarkAlphaNum(t.password);
  Mark(t.password, kMarks);
  Mark(t.password, "&=+$,");
  MarkAlphaNum(t.host);
  Mark(t.host, "-._");
  Mark(t.port, "0123456789");
  // paramchar: unreserved and param-unreserved
  MarkAlphaNum(t.param);
  Mark(t.param, kMarks);
  Mark(t.param, "[]/:&+$");
  // hname / hvalue: unreserved and hnv-unreserved
  MarkAlphaNum(t.header);
  Mark(t.header, kMarks);
  Mark(t.header, "[]/?:+$");
  return t;
}

const TEscapeTables &Tables() {
  static const TEscapeTables tables = BuildTables();
  return tables;
}

// Built before main so that no thread races the first use.
const TEscapeTables &g_tablesAtStart = Tables();

const unsigned char *TableFor(int component) {
  const TEscapeTables &t = Tables();
  switch (component) {
  case CQorSIPURL::ePassword:
    return t.password;
  case CQorSIPURL::eHost:
    return t.host;
  case CQorSIPURL::ePort:
    return t.port;
  case CQorSIPURL::eTransport: case CQorSIPURL::eUserParam: case CQorSIPURL::eMethod:
  case CQorSIPURL::eTtl: case CQorSIPURL::eTag: case CQorSIPURL::eMaddr: case CQorSIPURL::eParams:
    return t.param;
  case CQorSIPURL::eHeaders:
    return t.header;
  default:
    return t.user;
  }
}

bool IsMark(char c) { return c && strchr(kMarks, c) != nullptr; }
bool IsUnreserved(const char *p) { return QorIsAlphaNum(p) || IsMark(*p); }

bool IsEscaped(const char *p, const char *end) {
  return end - p >= 3 && p[0] == '%' && QorIsHexDigit(p + 1) && QorIsHexDigit(p + 2);
}

// Decoded text holds no NUL: an escaped NUL keeps its form "%00". So that this
// stays unambiguous, a decoded "%" keeps its form "%25" where "00" or "25"
// follows it; everywhere else it stands as itself.
void AppendDecoded(std::string &out, const std::string &bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == 0) {
      out.append("%00");
    } else if (c == '%' && i + 2 < bytes.size() &&
               ((bytes[i + 1] == '0' && bytes[i + 2] == '0') || (bytes[i + 1] == '2' && bytes[i + 2] == '5'))) {
      out.append("%25");
    } else {
      out += c;
    }
  }
}

int EscapedValue(const char *p) { return QorHexDigitValue(p + 1) * 16 + QorHexDigitValue(p + 2); }

void EscapeInto(std::string &out, const char *text, size_t length, const unsigned char *table) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < length && text[i + 1] == '0' && text[i + 2] == '0') {
      out.append("%00"); // a NUL
      i += 2;
    } else if (c == '%' && i + 2 < length && text[i + 1] == '2' && text[i + 2] == '5') {
      out.append("%25"); // a "%" kept escaped
      i += 2;
    } else if (table[c]) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

void EscapeInto(std::string &out, const CVsString &text, const unsigned char *table) {
  EscapeInto(out, static_cast<const char *>(text), static_cast<size_t>(text.GetLength()), table);
}

} // namespace

CVsString QorURIEscape(const CVsString &text, int component) {
  std::string out;
  EscapeInto(out, text, TableFor(component));
  return QorMakeString(out);
}

CVsString QorURIUnescape(const CVsString &text) {
  const char *p = text;
  const char *end = p + text.GetLength();
  std::string bytes;
  while (p < end) {
    if (IsEscaped(p, end)) {
      bytes += static_cast<char>(EscapedValue(p));
      p += 3;
    } else {
      bytes += *p++;
    }
  }
  std::string out;
  AppendDecoded(out, bytes);
  return QorMakeString(out);
}

// ---------------------------------------------------------------------------
// Map helpers

bool QorMapLookup(const CQorSIPParamMap &map, const CVsString &key, CVsString *value) {
  const CVsString *found = map.LookupPtr(key);
  if (!found)
    return false;
  if (value)
    *value = *found;
  return true;
}

void QorMapSet(CQorSIPParamMap &map, const CVsString &key, const CVsString &value) {
  map.SetAt(key, value);
}

void QorMapRemove(CQorSIPParamMap &map, const CVsString &key) { map.RemoveKey(key); }

void QorMapCopy(CQorSIPParamMap &to, const CQorSIPParamMap &from) {
  if (&to == &from)
    return;
  to.RemoveAll();
  for (TVsStrick_VS_POS pos = from.GetHeadPosition(); pos; pos = from.GetNextPosition(pos))
    to.SetAt(from.GetKeyAt(pos), from.GetValueAt(pos));
}

// ---------------------------------------------------------------------------
// CQorSIPURL

bool QorIsIPv6Reference(const char *p, size_t n) {
  if (n < 4 || n > INET6_ADDRSTRLEN + 1 || p[0] != '[' || p[n - 1] != ']')
    return false;
  char text[INET6_ADDRSTRLEN + 1];
  memcpy(text, p + 1, n - 2);
  text[n - 2] = 0;
  if (strlen(text) != n - 2)
    return false; // a NUL inside
  in6_addr a;
  return inet_pton(AF_INET6, text, &a) == 1;
}

namespace {
// A URI holds few parameters: small maps keep a message of many entries
// small (a Via is a URI).
const uint32_t kMapBuckets = 7;
const uint32_t kMapBlock = 4;
} // namespace

CQorSIPURL::CQorSIPURL() : m_bPortGiven(false), m_mapParams(true, kMapBuckets, kMapBlock), m_mapHeaders(true, kMapBuckets, kMapBlock) { SetDefaults(); }

CQorSIPURL::CQorSIPURL(const CVsString &text)
    : m_bPortGiven(false), m_mapParams(true, kMapBuckets, kMapBlock), m_mapHeaders(true, kMapBuckets, kMapBlock) {
  ParseFrom(text, static_cast<const char *>(text) + text.GetLength());
}

CQorSIPURL::CQorSIPURL(const CQorSIPURL &other)
    : m_bPortGiven(false), m_mapParams(true, kMapBuckets, kMapBlock), m_mapHeaders(true, kMapBuckets, kMapBlock) {
  CopyFrom(other);
}

CQorSIPURL::~CQorSIPURL() {}

CQorSIPURL &CQorSIPURL::operator=(const CVsString &text) {
  CVsString copy(text); // the text may belong to this URI
  ParseFrom(copy, static_cast<const char *>(copy) + copy.GetLength());
  return *this;
}

CQorSIPURL &CQorSIPURL::operator=(const CQorSIPURL &other) {
  if (this != &other)
    CopyFrom(other);
  return *this;
}

void CQorSIPURL::ClearForParse() {
  m_cUser = CVsString();
  m_cPassword = CVsString();
  m_cHost = CVsString();
  m_cPort = CVsString();
  m_mapParams.RemoveAll();
  m_mapHeaders.RemoveAll();
  m_cRawText = CVsString();
  m_cRawPrinted = CVsString();
}

void CQorSIPURL::CopyFrom(const CQorSIPURL &other) {
  if (this == &other)
    return;
  ClearForParse();
  m_cUser = other.m_cUser;
  m_cPassword = other.m_cPassword;
  m_cHost = other.m_cHost;
  m_cPort = other.m_cPort;
  m_bPortGiven = other.m_bPortGiven;
  QorMapCopy(m_mapParams, other.m_mapParams);
  QorMapCopy(m_mapHeaders, other.m_mapHeaders);
  m_cRawText = other.m_cRawText;
  m_cRawPrinted = other.m_cRawPrinted;
  SetDefaults();
}

void CQorSIPURL::SetDefaults() {
  if (m_cPort.GetLength() == 0)
    m_cPort = "5060";
  CVsString ttl;
  if (!QorMapLookup(m_mapParams, "ttl", &ttl) || ttl.GetLength() == 0)
    QorMapSet(m_mapParams, "ttl", "1");
}

void CQorSIPURL::Empty() {
  ClearForParse();
  SetDefaults();
}

void CQorSIPURL::MakeThreadUnique() {
  m_cUser.InternalMakeUnique();
  m_cPassword.InternalMakeUnique();
  m_cHost.InternalMakeUnique();
  m_cPort.InternalMakeUnique();
  m_cRawText.InternalMakeUnique();
  m_cRawPrinted.InternalMakeUnique();
  CQorSIPParamMap *maps[] = {&m_mapParams, &m_mapHeaders};
  for (CQorSIPParamMap *m : maps) {
    for (TVsStrick_VS_POS pos = m->GetHeadPosition(); pos; pos = m->GetNextPosition(pos)) {
      const_cast<CVsString &>(m->GetKeyAt(pos)).InternalMakeUnique();
      m->GetValueAt(pos).InternalMakeUnique();
    }
  }
}

namespace {

bool IsUserInfoChar(const char *p) {
  if (IsUnreserved(p))
    return true;
  switch (*p) {
  case '#': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '?': case '/':
    return true;
  default:
    return false;
  }
}

bool IsUserChar(const char *p) {
  if (IsUnreserved(p))
    return true;
  switch (*p) {
  case '#': case '$': case '&': case '+': case ',': case ';': case '=': case '?': case '/':
    return true;
  default:
    return false;
  }
}

bool IsPasswordChar(const char *p) {
  if (IsUnreserved(p))
    return true;
  switch (*p) {
  case '$': case '&': case '+': case ',': case '=':
    return true;
  default:
    return false;
  }
}

bool IsParamChar(const char *p) {
  if (IsUnreserved(p))
    return true;
  switch (*p) {
  case '$': case '&': case '+': case '/': case ':': case '[': case ']':
    return true;
  default:
    return false;
  }
}

bool IsHeaderNameChar(const char *p) {
  if (IsUnreserved(p))
    return true;
  switch (*p) {
  case '$': case '+': case ',': case '/': case ':': case ';': case '?': case '@': case '[': case ']':
    return true;
  default:
    return false;
  }
}

bool IsHeaderValueChar(const char *p) { return IsHeaderNameChar(p) || *p == '='; }

// Reads escaped triples (decoded) and bytes for which accept() holds.
template <typename F> const char *ReadEscaped(const char *p, const char *end, std::string &out, F accept) {
  size_t start = out.size();
  bool rewrite = false; // a NUL or "%" decoded: see AppendDecoded
  while (p < end) {
    if (IsEscaped(p, end)) {
      char c = static_cast<char>(EscapedValue(p));
      rewrite = rewrite || c == 0 || c == '%';
      out += c;
      p += 3;
    } else if (accept(p)) {
      rewrite = rewrite || *p == '%';
      out += *p++;
    } else {
      break;
    }
  }
  if (rewrite) {
    std::string bytes = out.substr(start);
    out.resize(start);
    AppendDecoded(out, bytes);
  }
  return p;
}

bool IsHostChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
         c == '-';
}

bool IsLWSByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips whitespace only when the given byte follows it.
const char *SkipWhitespaceBefore(const char *p, const char *end, char next) {
  const char *q = p;
  while (q < end && IsLWSByte(*q))
    ++q;
  return (q < end && *q == next) ? q : p;
}

} // namespace

const char *CQorSIPURL::ParseFrom(const char *text, const char *end) {
  ClearForParse();
  if (!text)
    return nullptr;
  if (!end)
    end = text + strlen(text);
  if (text >= end)
    return text;
  if (!QorIsSipScheme(text, end))
    return text;

  const char *p = text + 4;
  std::string user, password, host, port;
  bool ok = true;

  // User information runs up to an "@"; the user part may hold ";", "?" and "/".
  bool hasUserInfo = false;
  for (const char *q = p; q < end;) {
    if (*q == '@') {
      hasUserInfo = true;
      break;
    }
    if (IsEscaped(q, end))
      q += 3;
    else if (IsUserInfoChar(q))
      ++q;
    else
      break;
  }

  if (hasUserInfo) {
    p = ReadEscaped(p, end, user, IsUserChar);
    if (p < end && *p == ':')
      p = ReadEscaped(p + 1, end, password, IsPasswordChar);
    if (p < end && *p == '@')
      ++p;
    else
      ok = false;
  }

  // Host: an IPv6 reference, or labels of letters, digits, "_" and "-",
  // separated by single dots.
  if (ok && p < end && *p == '[') {
    const char *close = static_cast<const char *>(memchr(p, ']', static_cast<size_t>(end - p)));
    if (!close || !QorIsIPv6Reference(p, static_cast<size_t>(close + 1 - p))) {
      ok = false;
    } else {
      host.assign(p, static_cast<size_t>(close + 1 - p));
      p = close + 1;
    }
  } else if (ok) {
    const char *h = p;
    char prev = 0;
    while (p < end && IsHostChar(*p)) {
      char c = *p;
      if (p == h && (c == '-' || c == '.')) {
        ok = false;
        break;
      }
      if (c == '.' && (prev == '.' || prev == '-')) {
        ok = false;
        break;
      }
      if (c == '-' && prev == '.') {
        ok = false;
        break;
      }
      prev = c;
      ++p;
    }
    if (ok && (p == h || prev == '.' || prev == '-'))
      ok = false;
    if (ok)
      host.assign(h, static_cast<size_t>(p - h));
  }

  if (ok && p < end && *p == ':') {
    m_bPortGiven = true;
    ++p;
    while (p < end && QorIsDigit(p))
      port += *p++;
  }

  if (ok) {
    int count = 0; // repeated names count too: each costs a parse
    p = SkipWhitespaceBefore(p, end, ';');
    while (p < end && *p == ';') {
      ++p;
      std::string name, value;
      p = ReadEscaped(p, end, name, IsParamChar);
      if (name.empty()) {
        ok = false;
        break;
      }
      if (p < end && *p == '=')
        p = ReadEscaped(p + 1, end, value, IsParamChar);
      if (!value.empty() && value[0] == '[' && QorEqualsNoCase(name.data(), name.size(), "maddr") &&
          !QorIsIPv6Reference(value.data(), value.size())) {
        ok = false; // a malformed IPv6 reference is no address
        break;
      }
      if (++count > kMaxURIParts) {
        ok = false;
        break;
      }
      QorMapSet(m_mapParams, QorMakeString(name), QorMakeString(value));
      p = SkipWhitespaceBefore(p, end, ';');
    }
  }

  if (ok) {
    p = SkipWhitespaceBefore(p, end, '?');
    if (p < end && *p == '?' && p + 1 < end) {
      ++p;
      int count = 0;
      for (;;) {
        std::string name, value;
        p = ReadEscaped(p, end, name, IsHeaderNameChar);
        if (name.empty()) {
          ok = false;
          break;
        }
        if (p < end && *p == '=')
          p = ReadEscaped(p + 1, end, value, IsHeaderValueChar);
        if (++count > kMaxURIParts) {
          ok = false;
          break;
        }
        QorMapSet(m_mapHeaders, QorMakeString(name), QorMakeString(value));
        if (p < end && *p == '&' && p + 1 < end)
          ++p;
        else
          break;
      }
    }
  }

  if (!ok) {
    ClearForParse();
    SetDefaults();
    return text;
  }
  m_cUser = QorMakeString(user);
  m_cPassword = QorMakeString(password);
  m_cHost = QorMakeString(host);
  m_cPort = QorMakeString(port);
  SetDefaults();
  return p;
}

namespace {

void PrintParams(std::string &out, const CQorSIPParamMap &map) {
  const unsigned char *table = TableFor(CQorSIPURL::eParams);
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
    const CVsString &key = map.GetKeyAt(pos);
    const CVsString &value = map.GetValueAt(pos);
    if (key.Compare("ttl", true) == 0 && value.Compare("1") == 0)
      continue;
    out += ';';
    EscapeInto(out, key, table);
    if (value.GetLength()) {
      out += '=';
      EscapeInto(out, value, table);
    }
  }
}

void PrintHeaders(std::string &out, const CQorSIPParamMap &map) {
  const unsigned char *table = TableFor(CQorSIPURL::eHeaders);
  bool first = true;
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
    out += first ? '?' : '&';
    first = false;
    EscapeInto(out, map.GetKeyAt(pos), table);
    out += '=';
    EscapeInto(out, map.GetValueAt(pos), table);
  }
}

} // namespace

CVsString CQorSIPURL::Print() const {
  if (m_cHost.GetLength() == 0)
    return CVsString();
  std::string out("sip:");
  if (m_cUser.GetLength() || m_cPassword.GetLength()) {
    if (m_cUser.GetLength())
      EscapeInto(out, m_cUser, TableFor(eUser));
    else
      out += "guest";
    if (m_cPassword.GetLength()) {
      out += ':';
      EscapeInto(out, m_cPassword, TableFor(ePassword));
    }
    out += '@';
  }
  if (QorIsIPv6Reference(m_cHost, static_cast<size_t>(m_cHost.GetLength())))
    out.append(m_cHost, static_cast<size_t>(m_cHost.GetLength()));
  else
    EscapeInto(out, m_cHost, TableFor(eHost));
  if (m_cPort.GetLength() && (m_cPort.Compare("5060", true) != 0 || m_bPortGiven)) {
    out += ':';
    EscapeInto(out, m_cPort, TableFor(ePort));
  }
  PrintParams(out, m_mapParams);
  PrintHeaders(out, m_mapHeaders);
  return QorMakeString(out);
}

CQorSIPURL::operator CVsString() const { return Print(); }

CQorSIPURL::operator CQorContact() const {
  CQorContact contact;
  contact.m_url = *this;
  return contact;
}

namespace {

const char *ParamName(CQorSIPURL::EComponent component) {
  switch (component) {
  case CQorSIPURL::eTransport:
    return "transport";
  case CQorSIPURL::eUserParam:
    return "user";
  case CQorSIPURL::eMethod:
    return "method";
  case CQorSIPURL::eTtl:
    return "ttl";
  case CQorSIPURL::eTag:
    return "tag";
  case CQorSIPURL::eMaddr:
    return "maddr";
  default:
    return nullptr;
  }
}

} // namespace

CVsString CQorSIPURL::GetComponent(EComponent component) const {
  switch (component) {
  case eUser:
    return m_cUser;
  case ePassword:
    return m_cPassword;
  case eHost:
    return m_cHost;
  case ePort:
    return m_cPort;
  case eParams: {
    std::string out;
    PrintParams(out, m_mapParams);
    return QorMakeString(out);
  }
  case eHeaders: {
    std::string out;
    PrintHeaders(out, m_mapHeaders);
    return QorMakeString(out);
  }
  default:
    if (const char *name = ParamName(component))
      return GetParam(name);
    return CVsString();
  }
}

void CQorSIPURL::SetComponent(EComponent component, const CVsString &value) {
  switch (component) {
  case eUser:
    m_cUser = value;
    break;
  case ePassword:
    m_cPassword = value;
    break;
  case eHost:
    m_cHost = value;
    break;
  case ePort:
    m_cPort = value;
    break;
  default:
    if (const char *name = ParamName(component))
      SetParam(name, value, false);
    break;
  }
}

CVsString CQorSIPURL::GetParam(const CVsString &name) const {
  CVsString value;
  QorMapLookup(m_mapParams, name, &value);
  return value;
}

bool CQorSIPURL::HasParam(const CVsString &name, bool acceptEmpty) const {
  CVsString value;
  if (!QorMapLookup(m_mapParams, name, &value))
    return false;
  return value.GetLength() > 0 || acceptEmpty;
}

bool CQorSIPURL::SetParam(const CVsString &name, const CVsString &value, bool keepEmpty) {
  if (name.GetLength() == 0)
    return false;
  if (value.GetLength() || keepEmpty)
    QorMapSet(m_mapParams, name, value);
  else
    QorMapRemove(m_mapParams, name);
  return true;
}

void CQorSIPURL::RemoveParam(const CVsString &name) { QorMapRemove(m_mapParams, name); }
void CQorSIPURL::RemoveAllParams() { m_mapParams.RemoveAll(); }

CVsString CQorSIPURL::GetHeader(const CVsString &name) const {
  CVsString value;
  QorMapLookup(m_mapHeaders, name, &value);
  return value;
}

void CQorSIPURL::SetHeader(const CVsString &name, const CVsString &value) { QorMapSet(m_mapHeaders, name, value); }
void CQorSIPURL::RemoveHeader(const CVsString &name) { QorMapRemove(m_mapHeaders, name); }
void CQorSIPURL::RemoveAllHeaders() { m_mapHeaders.RemoveAll(); }

// ---------------------------------------------------------------------------
// Resolution

namespace {

bool ParseDottedIP(const CVsString &host, DWORD &address) {
  in_addr a;
  if (inet_pton(AF_INET, host, &a) != 1)
    return false;
  address = ntohl(a.s_addr);
  return true;
}

// Looks one name up: a dotted address needs no query; a name with an explicit
// port gets an A lookup on that port; otherwise SRV first, then A on 5060.
bool ResolveName(IQorSIPResolver &resolver, const CVsString &name, bool portGiven, WORD port,
                 TQorSIPAddress &result) {
  DWORD literal = 0;
  // An IPv6 literal is an address, not a name: it is never looked up, and
  // the transport (IPv4) cannot reach it.
  if (name.Find(':', 0) >= 0 || name.Find('[', 0) >= 0)
    return false;
  if (ParseDottedIP(name, literal)) {
    result.m_dwAddress = literal;
    result.m_wPort = port;
    return literal != 0;
  }
  if (!portGiven) {
    TQorSIPAddress srv;
    if (resolver.DoSRVLookup("_sip._udp.", name, srv) && !srv.IsEmpty()) {
      result = srv;
      return true;
    }
  }
  TQorSIPAddress a;
  if (resolver.DoLookup(name, port, a) && !a.IsEmpty()) {
    result = a;
    result.m_wPort = port;
    return true;
  }
  return false;
}

} // namespace

TQorSIPAddress CQorSIPURL::Resolve(IQorSIPResolver &resolver) const {
  TQorSIPAddress result;
  if (IsEmpty())
    return result;
  DWORD port = 5060;
  bool portGiven = m_bPortGiven && m_cPort.GetLength() > 0;
  if (portGiven && (!QorParseDecimal(m_cPort, m_cPort.GetLength(), port) || port == 0 || port > 65535))
    return result; // a port that is no port reaches nothing
  WORD wPort = static_cast<WORD>(port);
  CVsString maddr = GetParam("maddr");
  if (maddr.GetLength() && ResolveName(resolver, maddr, portGiven, wPort, result))
    return result;
  if (!ResolveName(resolver, m_cHost, portGiven, wPort, result))
    result = TQorSIPAddress();
  return result;
}

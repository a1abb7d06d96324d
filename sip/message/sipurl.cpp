/*
 * Parses, holds, prints and escapes SIP URIs, and provides the byte classes and parameter map
 * helpers shared by the SIP text layer. ParseFrom reads a "sip:" text in order: user information,
 * host, port, ";" parameters and "?" headers. It reads each part with ReadEscaped against the bit
 * classes in kUriClasses and stores the decoded parts. QorAppendURL and Print go the other way,
 * escaping each part with its table from kTables. Decoding keeps "%00", and a "%" before "00" or
 * "25", in escaped form, so a NUL never enters a string and escaping writes those triples out as
 * they stand. Construction, copying, Empty and a parse that fails past the scheme leave the
 * defaults port "5060" and ttl=1 in place, and printing leaves those defaults out unless a port
 * was written.
 */
#include "sip/message/sipurl.h"

#include "sip/message/sipcontact.h"
#include "sip/message/siptext.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

// ---------------------------------------------------------------------------
// Character classes

bool QorIsDigit(const char *p) { return QorByteIs(*p, kQorByteDigit); }
bool QorIsAlphaNum(const char *p) { return QorByteIs(*p, kQorByteAlnum); }
bool QorIsToken(const char *p) { return QorByteIs(*p, kQorByteToken); }

// Text inside a quoted string: SP, HT and visible bytes other than the quote
// and the backslash, and UTF-8. A CR or LF never stands in quotes (folding has
// become a space before a value reaches a component parser), and neither does
// any other control byte.
bool QorIsQDText(const char *p) { return QorByteIs(*p, kQorByteQDText); }

// One string per thread, made on first use in that thread and returned by reference, so callers on
// different threads never share it; its contents last only until the next use on the same thread.
std::string &QorScratchText() {
  thread_local std::string text;
  return text;
}

// A backslash and any byte 0x00-0x7F except CR and LF.
bool QorIsQuotedPair(const char *p, const char *end) {
  // A backslash as the last byte before end is refused, since the escaped byte would lie past it;
  // bytes 0x80 and up are refused through the unsigned cast.
  if (p >= end || *p != '\\' || p + 1 >= end)
    return false;
  unsigned char c = static_cast<unsigned char>(p[1]);
  return c <= 0x7F && c != '\r' && c != '\n';
}

// Returns the byte after the backslash and moves p past both; call it only after QorIsQuotedPair
// accepted p, as nothing is checked here.
char QorGetQuotedPair(const char *&p) {
  char c = p[1];
  p += 2;
  return c;
}

bool QorIsHexDigit(const char *p) {
  unsigned char c = static_cast<unsigned char>(*p);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Case-insensitive: 'b' and 'B' both give 11; any byte that is no hex digit gives 0, so callers
// test QorIsHexDigit first.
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

// Six 256-entry tables, one per printed part of a URI, each indexed by the unsigned byte value.
struct TEscapeTables {
  unsigned char user[256];
  unsigned char password[256];
  unsigned char host[256];
  unsigned char port[256];
  unsigned char param[256];
  unsigned char header[256];
};

constexpr void MarkAlphaNum(unsigned char *t) {
  for (int c = '0'; c <= '9'; ++c)
    t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = 1;
}

constexpr void Mark(unsigned char *t, const char *set) {
  for (; *set; ++set)
    t[static_cast<unsigned char>(*set)] = 1;
}

// With letters and digits these make the unreserved set that every table but host and port allows.
constexpr char kMarks[] = "-_.!~*'()";

// User allows the marks and "&=+$,;?/", password the marks and "&=+$,", host only letters, digits
// and "-._", port only digits; every other byte, "%" included, is escaped on output.
constexpr TEscapeTables BuildTables() {
  TEscapeTables t{};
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

// Built at compile time: no thread races a first use.
constexpr TEscapeTables kTables = BuildTables();

// Each named parameter uses the param table; eUser and any value not listed fall to the user
// table.
const unsigned char *TableFor(int component) {
  const TEscapeTables &t = kTables;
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


// True for "%" and two hex digits, e.g. "%4A" or "%4a"; three bytes must lie before end, so a "%4"
// at the end of the text stays literal.
bool IsEscaped(const char *p, const char *end) {
  return end - p >= 3 && p[0] == '%' && QorIsHexDigit(p + 1) && QorIsHexDigit(p + 2);
}

// Decoded text holds no NUL: an escaped NUL keeps its form "%00". So that this
// stays unambiguous, a decoded "%" keeps its form "%25" where "00" or "25"
// follows it; everywhere else it stands as itself.
void AppendDecoded(std::string &out, const std::string &bytes) {
  // bytes holds raw decoded bytes. Example: decoded "%00" (from "%2500") is a "%" followed by
  // "00", so it becomes "%25" then "00", giving "%2500" again.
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

// Value of a triple IsEscaped accepted: "%4A" gives 4*16+10 = 74.
int EscapedValue(const char *p) { return QorHexDigitValue(p + 1) * 16 + QorHexDigitValue(p + 2); }

// Copies each run of allowed bytes in one append and escapes the byte ending the run as two
// lower-case hex digits; "%00" and "%25" in the text are written as they stand, because decoded
// text holds them in place of a NUL and a "%".
void EscapeInto(std::string &out, const char *text, size_t length, const unsigned char *table) {
  static const char hex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < length) {
    // A run that stands as it is ("%" never does), then one byte that does not.
    size_t run = i;
    while (run < length && table[static_cast<unsigned char>(text[run])])
      ++run;
    out.append(text + i, run - i);
    i = run;
    if (i >= length)
      break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // All three bytes are taken so the "00" is not escaped again.
    if (c == '%' && i + 2 < length && text[i + 1] == '0' && text[i + 2] == '0') {
      out.append("%00"); // a NUL
      i += 3;
    } else if (c == '%' && i + 2 < length && text[i + 1] == '2' && text[i + 2] == '5') {
      out.append("%25"); // a "%" kept escaped
      i += 3;
    } else {
      // High nibble then low: a space (0x20) gives "%20", and a "%" not followed by "00" or "25"
      // gives "%25".
      char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
      out.append(escaped, 3);
      ++i;
    }
  }
}

void EscapeInto(std::string &out, const CVsString &text, const unsigned char *table) {
  EscapeInto(out, static_cast<const char *>(text), static_cast<size_t>(text.GetLength()), table);
}

} // namespace

// E.g. "a b" escaped as a user becomes "a%20b"; a "%25" in the text stays as it is and stands for
// one "%".
CVsString QorURIEscape(const CVsString &text, int component) {
  std::string out;
  EscapeInto(out, text, TableFor(component));
  return QorMakeString(out);
}

// Decodes each valid triple into one byte and keeps everything else, then rewrites NUL and
// ambiguous "%" with AppendDecoded: "%41b%00" gives "Ab%00", and "%2500" decodes to "%00" and
// comes back as "%2500".
CVsString QorURIUnescape(const CVsString &text) {
  const char *p = text;
  const char *end = p + text.GetLength();
  std::string bytes;
  while (p < end) {
    // A "%" without two hex digits after it, such as "%zz" or a trailing "%4", is kept literally.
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
  // value may be null to test presence only; it is written only on a hit, so a miss leaves the
  // caller's string untouched.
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

// Copying a map onto itself returns at once, as RemoveAll would empty the source before it is
// read; entries are added in the order the source is walked.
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
  // After the length check n - 2 is at most INET6_ADDRSTRLEN - 1, so the copy and its terminator
  // fit.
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

// The value of the parameter name (ASCII case folded), or null. A walk over
// the few entries costs less than a key string to hash.
CVsString *FindTtl(const CQorSIPParamMap &map) {
  // Matches "ttl", "TTL" or any other case, and returns the first such entry.
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos))
    if (QorTextIsNoCase(map.GetKeyAt(pos), "ttl"))
      return &map.GetValueAt(pos);
  return nullptr;
}

// The default texts a URI held before it was cleared: setting the defaults
// again shares them instead of allocating new ones.
struct TSpareDefaults {
  CVsString port, ttlKey, ttlValue;

  // Keeps the port text only when it is exactly "5060", and the ttl key and value only for an
  // entry spelled "ttl" with value "1"; otherwise the field stays empty and ApplyDefaults builds
  // new texts.
  void TakeFrom(const CQorSIPURL &url) {
    if (QorTextIs(url.m_cPort, "5060"))
      port = url.m_cPort;
    const CQorSIPParamMap &map = url.m_mapParams;
    for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
      if (QorTextIs(map.GetKeyAt(pos), "ttl") && QorTextIs(map.GetValueAt(pos), "1")) {
        ttlKey = map.GetKeyAt(pos);
        ttlValue = map.GetValueAt(pos);
        break;
      }
    }
  }
};

// Port 5060 and ttl 1 where the URI holds none.
void ApplyDefaults(CQorSIPURL &url, const TSpareDefaults &spare) {
  // An empty port becomes "5060"; a missing ttl is added, an empty one gets "1", and any other ttl
  // value is kept.
  if (url.m_cPort.GetLength() == 0)
    url.m_cPort = spare.port.GetLength() ? spare.port : CVsString("5060");
  CVsString *ttl = FindTtl(url.m_mapParams);
  if (!ttl)
    url.m_mapParams.SetAt(spare.ttlKey.GetLength() ? spare.ttlKey : CVsString("ttl"),
                          spare.ttlValue.GetLength() ? spare.ttlValue : CVsString("1"));
  else if (ttl->GetLength() == 0)
    *ttl = spare.ttlValue.GetLength() ? spare.ttlValue : CVsString("1");
}

} // namespace

// True only for no user, password, host, raw texts or headers, port exactly "5060" and exactly one
// parameter, ttl=1: what the default constructor leaves.
bool QorURLHoldsDefaultsOnly(const CQorSIPURL &url) {
  if (url.m_cUser.GetLength() || url.m_cPassword.GetLength() || url.m_cHost.GetLength() ||
      url.m_cRawText.GetLength() || url.m_cRawPrinted.GetLength() || url.m_mapHeaders.GetCount() ||
      url.m_mapParams.GetCount() != 1 || !QorTextIs(url.m_cPort, "5060"))
    return false;
  TVsStrick_VS_POS pos = url.m_mapParams.GetHeadPosition();
  return QorTextIs(url.m_mapParams.GetKeyAt(pos), "ttl") && QorTextIs(url.m_mapParams.GetValueAt(pos), "1");
}

CQorSIPURL::CQorSIPURL() : m_bPortGiven(false), m_mapParams(true, kMapBuckets, kMapBlock), m_mapHeaders(true, kMapBuckets, kMapBlock) { SetDefaults(); }

// The fields start empty, so ParseFrom does not treat the URI as fresh: a non-SIP text leaves it
// without defaults, while a malformed SIP text gets them.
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
  // ParseFrom clears the fields first and text may be one of them (m_cHost, say); the copy keeps
  // the bytes alive while they are read.
  CVsString copy(text); // the text may belong to this URI
  ParseFrom(copy, static_cast<const char *>(copy) + copy.GetLength());
  return *this;
}

CQorSIPURL &CQorSIPURL::operator=(const CQorSIPURL &other) {
  if (this != &other)
    CopyFrom(other);
  return *this;
}

namespace {

// Assigns only when the string holds storage, leaving an already-empty string alone.
void Clear(CVsString &s) {
  if (s.GetStr())
    s = CVsString();
}

} // namespace

// Empties every field except m_bPortGiven and puts back no defaults; callers apply them afterwards
// where needed.
void CQorSIPURL::ClearForParse() {
  Clear(m_cUser);
  Clear(m_cPassword);
  Clear(m_cHost);
  Clear(m_cPort);
  if (m_mapParams.GetCount())
    m_mapParams.RemoveAll();
  if (m_mapHeaders.GetCount())
    m_mapHeaders.RemoveAll();
  Clear(m_cRawText);
  Clear(m_cRawPrinted);
}

// Clears, copies field by field, then runs SetDefaults, so a copy of a URI lacking port or ttl
// gains them.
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

// Returns at once when there is a port text and a non-empty ttl; otherwise ApplyDefaults fills
// only what is missing, with new texts since the spare is empty.
void CQorSIPURL::SetDefaults() {
  // Most URIs hold both defaults already (a copy of one that did, say).
  if (m_cPort.GetLength()) {
    const CVsString *ttl = FindTtl(m_mapParams);
    if (ttl && ttl->GetLength())
      return;
  }
  ApplyDefaults(*this, TSpareDefaults());
}

// A URI already holding only defaults is left as it is; otherwise the default texts it holds are
// saved, the fields cleared, and the defaults set again from them.
void CQorSIPURL::Empty() {
  if (QorURLHoldsDefaultsOnly(*this))
    return;
  TSpareDefaults spare;
  spare.TakeFrom(*this);
  ClearForParse();
  ApplyDefaults(*this, spare);
}

// Calls InternalMakeUnique on every string the URI holds, map keys and values included.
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
      // The map hands out keys as const, hence the cast.
      const_cast<CVsString &>(m->GetKeyAt(pos)).InternalMakeUnique();
      m->GetValueAt(pos).InternalMakeUnique();
    }
  }
}

namespace {

// The bytes each part of a URI holds unescaped, one bit per part.
enum : unsigned char {
  kUriUserInfo = 1,
  kUriUser = 2,
  kUriPassword = 4,
  kUriParam = 8,
  kUriHeaderName = 16,
  kUriHeaderValue = 32,
  kUriHost = 64
};

// Letters and digits belong to every part, the marks to all but the host, and each part then adds
// its own reserved bytes; "@" belongs only to header names and values, and "%" to no part, so
// triples are read apart.
constexpr std::array<unsigned char, 256> MakeUriClasses() {
  std::array<unsigned char, 256> t{};
  auto mark = [&t](const char *set, unsigned char bits) {
    for (; *set; ++set)
      t[static_cast<unsigned char>(*set)] |= bits;
  };
  // Every bit but kUriHost: the host takes letters, digits and "_.-" only.
  const unsigned char unreserved = kUriUserInfo | kUriUser | kUriPassword | kUriParam | kUriHeaderName |
                                   kUriHeaderValue;
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum)
      t[static_cast<size_t>(c)] |= unreserved | kUriHost;
  }
  mark("-_.!~*'()", unreserved);
  mark("#$&+,:;=?/", kUriUserInfo);
  mark("#$&+,;=?/", kUriUser);
  mark("$&+,=", kUriPassword);
  mark("$&+/:[]", kUriParam);
  mark("$+,/:;?@[]", kUriHeaderName | kUriHeaderValue);
  mark("=", kUriHeaderValue);
  mark("_.-", kUriHost);
  return t;
}
constexpr std::array<unsigned char, 256> kUriClasses = MakeUriClasses();

// E.g. ';' is a kUriUser byte but not a kUriPassword byte, so ";" ends a password but not a user.
bool IsUriByte(char c, unsigned char part) { return (kUriClasses[static_cast<unsigned char>(c)] & part) != 0; }

// Escaped triples (decoded) and bytes of the part. The text is a view of the
// input when it holds no escape, else it is decoded into buffer.
const char *ReadEscaped(const char *p, const char *end, unsigned char part, std::string &buffer,
                        std::string_view &text) {
  // Reads the longest run of part bytes and triples from p, sets text to its decoded value and
  // returns where reading stopped; an empty run gives an empty text. text may view buffer, so
  // buffer must not be reused while text is needed.
  const char *start = p;
  while (p < end && IsUriByte(*p, part))
    ++p;
  // A run not ended by a triple needs no copy: text views the input.
  if (!IsEscaped(p, end)) {
    text = std::string_view(start, static_cast<size_t>(p - start));
    return p;
  }
  // From the first triple on, bytes are decoded into buffer, continuing past further triples and
  // part bytes.
  buffer.assign(start, static_cast<size_t>(p - start));
  bool rewrite = false; // a NUL or "%" decoded: see AppendDecoded
  while (p < end) {
    if (IsEscaped(p, end)) {
      char c = static_cast<char>(EscapedValue(p));
      rewrite = rewrite || c == 0 || c == '%';
      buffer += c;
      p += 3;
    } else if (IsUriByte(*p, part)) {
      buffer += *p++;
    } else {
      break;
    }
  }
  // Only when a NUL or "%" was decoded: "a%00" reads as "a" and a NUL, then becomes "a%00" again.
  if (rewrite) {
    std::string bytes;
    bytes.swap(buffer);
    AppendDecoded(buffer, bytes);
  }
  text = buffer;
  return p;
}

bool IsLWSByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips whitespace only when the given byte follows it.
const char *SkipWhitespaceBefore(const char *p, const char *end, char next) {
  // With next ';', "  ;x" returns the ';' while " x" returns p unchanged, leaving the whitespace
  // to the caller.
  const char *q = p;
  while (q < end && IsLWSByte(*q))
    ++q;
  return (q < end && *q == next) ? q : p;
}

// Labels of letters, digits, "_" and "-" separated by single dots; false, and
// p where it went wrong, for anything else.
bool ReadHostName(const char *&p, const char *end) {
  // "a.b-c" and "x_y" pass; "-a", ".a", "a..b", "a-.b", "a.-b", "a.", "a-" and an empty name fail.
  const char *h = p;
  char prev = 0;
  while (p < end && IsUriByte(*p, kUriHost)) {
    char c = *p;
    if (p == h && (c == '-' || c == '.'))
      return false;
    if (c == '.' && (prev == '.' || prev == '-'))
      return false;
    if (c == '-' && prev == '.')
      return false;
    prev = c;
    ++p;
  }
  return !(p == h || prev == '.' || prev == '-');
}

} // namespace

// Parts are collected as views and assigned to the fields only at the end, but parameters and
// headers go into the maps as they are read, so a failure must clear them again.
const char *CQorSIPURL::ParseFrom(const char *text, const char *end) {
  // A fresh URI (a new contact's, say) holds nothing but its defaults: they
  // stay in place unless the text brings parameters to go before the ttl.
  const bool fresh = QorURLHoldsDefaultsOnly(*this);
  // Saved before clearing: the texts are reused for the defaults and for a parsed "5060".
  TSpareDefaults spare;
  spare.TakeFrom(*this);
  if (!fresh)
    ClearForParse();
  if (!end && text)
    end = text + strlen(text);
  // Null text, an empty range and a non-SIP scheme all return text; a fresh URI is cleared here
  // too, so each such case leaves no defaults.
  if (!text || text >= end || !QorIsSipScheme(text, end)) {
    if (fresh)
      ClearForParse();
    return text; // cleared, without the defaults
  }

  // Past the first four bytes, which QorIsSipScheme accepted.
  const char *p = text + 4;
  // buffer serves parameter and header names, valueBuffer their values; user and password keep
  // buffers of their own because their views are read only at the end.
  std::string buffer, valueBuffer;
  std::string_view user, password, host, port;
  std::string userBuffer, passwordBuffer;
  bool ok = true;

  // User information runs up to an "@"; the user part may hold ";", "?" and "/".
  bool hasUserInfo = false;
  // A look-ahead only: "sip:alice@h" finds the "@", while "sip:h;x=1" reaches the end without one,
  // so h is read as the host.
  for (const char *q = p; q < end;) {
    if (*q == '@') {
      hasUserInfo = true;
      break;
    }
    if (IsEscaped(q, end))
      q += 3;
    else if (IsUriByte(*q, kUriUserInfo))
      ++q;
    else
      break;
  }

  if (hasUserInfo) {
    // The user stops at ":" or "@", neither being a user byte; an escaped "@" as in "a%40b" is
    // read as "a@b".
    p = ReadEscaped(p, end, kUriUser, userBuffer, user);
    if (p < end && *p == ':')
      p = ReadEscaped(p + 1, end, kUriPassword, passwordBuffer, password);
    // Anything but "@" here fails the parse, e.g. "sip:a:b;c@h", whose password stops at ";".
    if (p < end && *p == '@')
      ++p;
    else
      ok = false;
  }

  // Host: an IPv6 reference, or labels of letters, digits, "_" and "-",
  // separated by single dots.
  if (ok && p < end && *p == '[') {
    // The reference runs to the first "]" and must be a valid IPv6 address; "[::1]" is kept with
    // its brackets as the host.
    const char *close = QorFindByte(p, static_cast<size_t>(end - p), ']');
    if (!close || !QorIsIPv6Reference(p, static_cast<size_t>(close + 1 - p))) {
      ok = false;
    } else {
      host = std::string_view(p, static_cast<size_t>(close + 1 - p));
      p = close + 1;
    }
  } else if (ok) {
    const char *h = p;
    // An empty or malformed host, as in "sip:;x" or "sip:a..b", fails the whole URI.
    ok = ReadHostName(p, end);
    if (ok)
      host = std::string_view(h, static_cast<size_t>(p - h));
  }

  // A ":" marks the port as written even with no digits after it; "sip:h:" stores an empty port,
  // which ApplyDefaults then sets to "5060".
  if (ok && p < end && *p == ':') {
    m_bPortGiven = true;
    const char *d = ++p;
    while (p < end && QorByteIs(*p, kQorByteDigit))
      ++p;
    port = std::string_view(d, static_cast<size_t>(p - d));
  }

  if (ok) {
    int count = 0; // repeated names count too: each costs a parse
    // Whitespace before ";" is skipped, so "sip:h ;x" reads parameter x; whitespace before
    // anything else ends the parse there.
    p = SkipWhitespaceBefore(p, end, ';');
    // Only a fresh map, which holds just ttl=1; ApplyDefaults adds it again after the parsed
    // parameters unless the text gives its own ttl.
    if (fresh && p < end && *p == ';')
      m_mapParams.RemoveAll(); // the ttl goes back after them
    while (p < end && *p == ';') {
      ++p;
      std::string_view name, value;
      p = ReadEscaped(p, end, kUriParam, buffer, name);
      // An empty name, as in ";;" or ";=x", fails the parse.
      if (name.empty()) {
        ok = false;
        break;
      }
      // Made now because the next name read reuses buffer, which name may view; a name without "="
      // keeps an empty value.
      CVsString key = QorMakeString(name);
      if (p < end && *p == '=')
        p = ReadEscaped(p + 1, end, kUriParam, valueBuffer, value);
      // The name check ignores case: "maddr=[zz]" fails while "maddr=[::1]" passes.
      if (!value.empty() && value[0] == '[' && QorEqualsNoCase(name.data(), name.size(), "maddr") &&
          !QorIsIPv6Reference(value.data(), value.size())) {
        ok = false; // a malformed IPv6 reference is no address
        break;
      }
      // The 65th parameter fails the whole URI; a repeated name counts each time.
      if (++count > kMaxURIParts) {
        ok = false;
        break;
      }
      m_mapParams.SetAt(key, QorMakeString(value));
      p = SkipWhitespaceBefore(p, end, ';');
    }
  }

  if (ok) {
    p = SkipWhitespaceBefore(p, end, '?');
    // "?" is taken only when a byte follows; a final "?" is left unread and p points at it.
    if (p < end && *p == '?' && p + 1 < end) {
      ++p;
      int count = 0;
      for (;;) {
        std::string_view name, value;
        p = ReadEscaped(p, end, kUriHeaderName, buffer, name);
        // An empty header name, as in "?=x" or "?a=1&&b", fails the parse.
        if (name.empty()) {
          ok = false;
          break;
        }
        CVsString key = QorMakeString(name);
        if (p < end && *p == '=')
          p = ReadEscaped(p + 1, end, kUriHeaderValue, valueBuffer, value);
        if (++count > kMaxURIParts) {
          ok = false;
          break;
        }
        m_mapHeaders.SetAt(key, QorMakeString(value));
        // "&" continues only with a byte after it; a trailing "&" is left unread.
        if (p < end && *p == '&' && p + 1 < end)
          ++p;
        else
          break;
      }
    }
  }

  // Any failure past the scheme clears the maps and brings the defaults back from the saved texts;
  // returning text signals the failure.
  if (!ok) {
    ClearForParse();
    ApplyDefaults(*this, spare);
    return text;
  }
  m_cUser = QorMakeString(user);
  m_cPassword = QorMakeString(password);
  m_cHost = QorMakeString(host);
  // A parsed "5060" reuses the saved port text instead of a new string.
  if (port.size() == 4 && spare.port.GetLength() && memcmp(port.data(), "5060", 4) == 0)
    m_cPort = spare.port;
  else
    m_cPort = QorMakeString(port);
  ApplyDefaults(*this, spare);
  return p;
}

namespace {

// Writes ";name" or ";name=value" per entry in map order, escaped with the param table; ttl=1
// (name in any case) is the default and is left out, and an empty value prints no "=".
void PrintParams(std::string &out, const CQorSIPParamMap &map) {
  const unsigned char *table = TableFor(CQorSIPURL::eParams);
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
    const CVsString &key = map.GetKeyAt(pos);
    const CVsString &value = map.GetValueAt(pos);
    if (QorTextIsNoCase(key, "ttl") && QorTextIs(value, "1"))
      continue;
    out += ';';
    EscapeInto(out, key, table);
    if (value.GetLength()) {
      out += '=';
      EscapeInto(out, value, table);
    }
  }
}

// "?name=value" for the first entry, "&name=value" for the rest; unlike parameters, "=" is written
// even for an empty value.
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

// Nothing is appended for a URI without host. E.g. host "h" and user "a b" with the defaults print
// "sip:a%20b@h": port 5060 and ttl=1 are left out.
void QorAppendURL(std::string &out, const CQorSIPURL &url) {
  if (url.m_cHost.GetLength() == 0)
    return;
  out += "sip:";
  // A password without user is written after the user "guest".
  if (url.m_cUser.GetLength() || url.m_cPassword.GetLength()) {
    if (url.m_cUser.GetLength())
      EscapeInto(out, url.m_cUser, TableFor(CQorSIPURL::eUser));
    else
      out += "guest";
    if (url.m_cPassword.GetLength()) {
      out += ':';
      EscapeInto(out, url.m_cPassword, TableFor(CQorSIPURL::ePassword));
    }
    out += '@';
  }
  // A bracketed IPv6 host is copied as it is, since the host table would escape its brackets and
  // colons.
  if (QorIsIPv6Reference(url.m_cHost, static_cast<size_t>(url.m_cHost.GetLength())))
    out.append(url.m_cHost, static_cast<size_t>(url.m_cHost.GetLength()));
  else
    EscapeInto(out, url.m_cHost, TableFor(CQorSIPURL::eHost));
  // "5060" is printed only when a parse saw a ":" port; any other port text is printed.
  if (url.m_cPort.GetLength() && (!QorTextIs(url.m_cPort, "5060") || url.m_bPortGiven)) {
    out += ':';
    EscapeInto(out, url.m_cPort, TableFor(CQorSIPURL::ePort));
  }
  PrintParams(out, url.m_mapParams);
  PrintHeaders(out, url.m_mapHeaders);
}

CVsString CQorSIPURL::Print() const {
  if (m_cHost.GetLength() == 0)
    return CVsString();
  std::string out;
  QorAppendURL(out, *this);
  return QorMakeString(out);
}

CQorSIPURL::operator CVsString() const { return Print(); }

CQorSIPURL::operator CQorContact() const { return CQorContact(*this); }

namespace {

// Named-parameter components get their parameter name; the others get null.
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

// eParams and eHeaders return printed forms such as ";transport=tcp" or "?a=1", ttl=1 left out;
// named parameters come from the map.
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

// For a named parameter an empty value removes it, since SetParam gets keepEmpty false, which
// RemoveComponent relies on; eParams and eHeaders change nothing.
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

// An entry with an empty value, such as "lr" from ";lr", counts only with acceptEmpty.
bool CQorSIPURL::HasParam(const CVsString &name, bool acceptEmpty) const {
  CVsString value;
  if (!QorMapLookup(m_mapParams, name, &value))
    return false;
  return value.GetLength() > 0 || acceptEmpty;
}

// An empty value removes the entry unless keepEmpty is set.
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

int CQorSIPURL::GetLookups(TQorSIPLookup (&out)[2]) const {
  if (IsEmpty())
    return 0;
  // A port other than the default counts as written even when the URI was
  // built rather than parsed.
  bool portGiven = m_cPort.GetLength() && (m_bPortGiven || m_cPort.Compare("5060") != 0);
  // A written port must parse as decimal in 1..65535; "0" or "70000" gives no lookups, and an
  // unwritten one stays 0.
  DWORD port = 0;
  if (portGiven && (!QorParseDecimal(m_cPort, m_cPort.GetLength(), port) || port == 0 || port > 65535))
    return 0;  // a port that is no port reaches nothing
  int n = 0;
  // An IPv6 literal is an address, not a name: never looked up, and the
  // transport (IPv4) cannot reach it.
  for (const CVsString &name : {GetParam("maddr"), m_cHost})
    if (name.GetLength() && name.Find(':', 0) < 0 && name.Find('[', 0) < 0) {
      out[n].m_cHost = name;
      out[n].m_wPort = static_cast<WORD>(port);
      ++n;
    }
  return n;
}

// SIP URIs: the value type that holds request URIs, the addresses inside
// From/To/Contact/Route, Via entries and account addresses, with the character
// classes and escaping shared by the whole SIP text layer.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "portability/win32types.h"

class CQorContact;

// Character classes. Each tests the byte at the pointer; none reads further,
// except QorIsQuotedPair, which looks at the byte after the backslash and must
// be given the end of the text.
bool QorIsDigit(const char *p);
bool QorIsAlphaNum(const char *p);
bool QorIsToken(const char *p);
bool QorIsQDText(const char *p);
bool QorIsQuotedPair(const char *p, const char *end);
char QorGetQuotedPair(const char *&p);
bool QorIsHexDigit(const char *p);
int QorHexDigitValue(const char *p);

// Escaping by component (values of CQorSIPURL::EComponent). "%00" stays as it
// is in both directions: a string cannot carry a NUL byte, and decoding it
// would cut the component short. So that "%00" in decoded text always means
// the NUL, a decoded "%" followed by "00" or "25" keeps its escaped form "%25"
// (and "%25" in text given to QorURIEscape stands for a "%"): "%2500" and
// "%00" stay apart both ways.
CVsString QorURIEscape(const CVsString &text, int component);
CVsString QorURIUnescape(const CVsString &text);

// One name a URI is looked up by: a host name or dotted address, and the
// port the URI gives (0 when it gives none, which asks for SRV records).
struct TQorSIPLookup {
  CVsString m_cHost;
  WORD m_wPort = 0;
};

typedef CVsListMap<CVsString, CVsString> CQorSIPParamMap;

// The most parameters, and the most headers, one URI may hold; a text with
// more does not parse (no real URI comes near it, and each costs memory).
const int kMaxURIParts = 64;

class CQorSIPURL {
public:
  enum EComponent {
    eUser = 0,
    ePassword = 1,
    eHost = 2,
    ePort = 3,
    eTransport = 4,
    eUserParam = 5,
    eMethod = 6,
    eTtl = 7,
    eTag = 8,
    eMaddr = 9,
    eParams = 10,
    eHeaders = 11
  };

  CVsString m_cUser;
  CVsString m_cPassword;
  CVsString m_cHost;
  CVsString m_cPort;
  bool m_bPortGiven;
  CQorSIPParamMap m_mapParams;
  CQorSIPParamMap m_mapHeaders;
  // A Via entry as received, and how it printed when it was parsed, where the
  // two differ: the writer sends the received text again while the entry is
  // unchanged.
  CVsString m_cRawText;
  CVsString m_cRawPrinted;

  CQorSIPURL();
  CQorSIPURL(const CVsString &text);
  CQorSIPURL(const CQorSIPURL &other);
  virtual ~CQorSIPURL();

  CQorSIPURL &operator=(const CVsString &text);
  CQorSIPURL &operator=(const CQorSIPURL &other);

  // Parses text up to end (or its NUL when end is null); returns where parsing
  // stopped, the start of the text when it failed.
  const char *ParseFrom(const char *text, const char *end = nullptr);
  void CopyFrom(const CQorSIPURL &other);
  void SetDefaults();
  void Empty();
  bool IsEmpty() const { return m_cHost.GetLength() == 0; }
  void MakeThreadUnique();

  operator CVsString() const;
  CVsString Print() const;
  operator CQorContact() const;

  // The names the URI is looked up by, in order ("maddr" before the host),
  // for UDP: a dotted address is used as it is, a name without a port
  // asks SRV first, then A records. None for a URI that reaches nothing
  // over IPv4 (an IPv6 reference, a port that is no port).
  int GetLookups(TQorSIPLookup (&out)[2]) const;

  CVsString GetComponent(EComponent component) const;
  void SetComponent(EComponent component, const CVsString &value);
  void RemoveComponent(EComponent component) { SetComponent(component, CVsString()); }

  CVsString GetParam(const CVsString &name) const;
  bool HasParam(const CVsString &name, bool acceptEmpty) const;
  // False for an empty name (nothing changes).
  bool SetParam(const CVsString &name, const CVsString &value, bool keepEmpty);
  void RemoveParam(const CVsString &name);
  void RemoveAllParams();

  CVsString GetHeader(const CVsString &name) const;
  void SetHeader(const CVsString &name, const CVsString &value);
  void RemoveHeader(const CVsString &name);
  void RemoveAllHeaders();

private:
  void ClearForParse();
};

// Map helpers shared by the SIP text layer (case-insensitive CVsString maps).
bool QorMapLookup(const CQorSIPParamMap &map, const CVsString &key, CVsString *value);
void QorMapSet(CQorSIPParamMap &map, const CVsString &key, const CVsString &value);
void QorMapRemove(CQorSIPParamMap &map, const CVsString &key);
void QorMapCopy(CQorSIPParamMap &to, const CQorSIPParamMap &from);

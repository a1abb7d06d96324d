/*
 * Normalises user-entered account texts (user names, hosts, numbers, names) and holds one SIP
 * account record, CQorProxyInfo. Each setter validates its input, keeps the old value when
 * validation falls back, and sets m_bChanged only on a real change. Host and domain setters drop
 * the cached server addresses that depend on them, and Lookup refills those caches from a host
 * lookup or the domain's SRV records on demand. The contact and NAT questions (GetSelfContact,
 * GetUseInternalIP, GetShouldUseOutboundSIPProxy) read the NAT mode the caller passes and may
 * trigger those lookups. QorGetProxyInfo fills a record from the "general:" keys of account index
 * under the settings lock and reports whether anything changed.
 */
#include "settings/qorproxyinfo.h"

#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "net/vsdns.h"

#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void RemoveBlanksAndTrim(CVsString &text) {
  text.Remove(' ');
  QorTrimSetting(text);
}

CVsString Trimmed(const CVsString &text) {
  CVsString t = text;
  QorTrimSetting(t);
  return t;
}

// NAT modes in which an automatic choice goes the internal / outbound way.
bool ModeUsesOutboundWay(int32_t mode) {
  // Only the modes listed take the external way; every other value, including unknown or negative
  // ones, takes the internal / outbound way.
  switch (mode) {
    case 0: case 1: case 5: case 6: case 8: case 9: case 10: case 12:
      return false;
    default:
      return true;
  }
}

bool SIPThroughRelay(int32_t mode) { return mode == 8 || mode == 9; }

CVsString PortText(uint16_t port) { return CVsString(static_cast<unsigned int>(port)); }

}  // namespace

void QorTrimSetting(CVsString &text) {
  text.TrimLeft(" \n\t");
  text.TrimRight(" \n\t");
}

// A PIN is only stripped of blanks; no character is refused.
void QorValidatePIN(CVsString &text, const CVsString &) { RemoveBlanksAndTrim(text); }

void QorValidateUsername(CVsString &text, const CVsString &fallback) {
  RemoveBlanksAndTrim(text);
  static const char kAllowed[] = "!#$%&()*+,-.;=?[]^_{|}~`@";
  for (int i = 0; i < text.GetLength(); ++i) {
    char c = text.GetAt(i);
    // strchr would find the terminator for '\0', so an embedded NUL is refused on its own check.
    // Example: "jo hn" becomes "john", and "jo/hn" becomes the fallback whole.
    if (!IsAsciiAlnum(c) && (c == '\0' || !std::strchr(kAllowed, c))) {
      text = fallback;
      return;
    }
  }
}

void QorValidateName(CVsString &text, const CVsString &) {
  text.Replace('\t', ' ');
  text.Replace('\r', ' ');
  text.Replace('\n', ' ');
  // Runs of spaces collapse one pass at a time, and the ends are trimmed only on a pass that found
  // a double space: "\ta  b " becomes "a b", while " a b " stays as it is.
  while (text.Find("  ") >= 0) {
    text.Replace("  ", " ");
    text.TrimLeft(' ');
    text.TrimRight(' ');
  }
}

void QorValidateHost(CVsString &text, const CVsString &fallback, bool allowPort) {
  RemoveBlanksAndTrim(text);
  int n = text.GetLength();
  // An empty text stays empty, not the fallback, so an empty host clears the field.
  if (n == 0)
    return;
  const char *s = text.SafeGetStr();
  int i = 0;
  // The scan stops at the first character that cannot continue a host name: a '.' right after '.'
  // or '-', a '-' right after '.', or any other character.
  for (; i < n; ++i) {
    char c = s[i];
    if (IsAsciiAlnum(c) || c == '_')
      continue;
    if (c == '.' && i > 0 && s[i - 1] != '.' && s[i - 1] != '-')
      continue;
    if (c == '-' && i > 0 && s[i - 1] != '.')
      continue;
    break;
  }
  // An empty host or one that starts or ends with '.' or '-' takes the fallback. "a..b" stops at
  // the second '.', so its last accepted character is '.' and it is refused.
  if (i == 0 || s[i - 1] == '.' || s[i - 1] == '-' || s[0] == '.' || s[0] == '-') {
    text = fallback;
    return;
  }
  CVsString result(s, i);
  // Text after the host is dropped unless it is ":digits": "host/path" becomes "host", "host:"
  // becomes "host", "host:50x" and any port given while allowPort is false take the fallback.
  if (i < n && s[i] == ':') {
    int j = i + 1;
    for (; j < n; ++j)
      if (!IsDigit(s[j])) {
        text = fallback;
        return;
      }
    if (j > i + 1) {
      if (!allowPort) {
        text = fallback;
        return;
      }
      result += CVsString(s + i, j - i);
    }
  }
  text = result;
}

void QorValidateNumberOnly(CVsString &text, const CVsString &fallback) {
  // Common separators are stripped before the check: "+1 (555) 010-2000" becomes "15550102000".
  // Only digits, '#' and '*' may remain.
  for (char c : {' ', '.', '+', '-', '(', ')'})
    text.Remove(c);
  QorTrimSetting(text);
  for (int i = 0; i < text.GetLength(); ++i) {
    char c = text.GetAt(i);
    if (!IsDigit(c) && c != '#' && c != '*') {
      text = fallback;
      return;
    }
  }
}

// Returns the text up to the first ',' or the first separator, whichever comes first (the
// separator is matched in any case). A comma is consumed, but a separator stays at the head of
// list. The next call with skipLeading false then returns empty, which marks a group's end, and
// skipLeading true strips it. With "1,2;3": "1", then "2" (list ";3"), then "" with skipLeading
// false, and "3" with true.
CVsString QorParseNextComma(CVsString &list, const char *separator, bool skipLeading) {
  size_t sepLen = separator ? std::strlen(separator) : 0;
  if (sepLen) {
    while (static_cast<size_t>(list.GetLength()) >= sepLen &&
           strncasecmp(list.SafeGetStr(), separator, sepLen) == 0) {
      if (!skipLeading)
        return CVsString();
      list = list.Mid(static_cast<int>(sepLen));
    }
  }
  int comma = list.Find(',', 0);
  int sep = sepLen ? list.Find(separator, 0, true) : -1;
  if (comma < 0 && sep < 0) {
    CVsString item = list;
    list = CVsString();
    return item;
  }
  if (comma >= 0 && (sep < 0 || comma < sep)) {
    CVsString item = list.Left(comma);
    list = list.Mid(comma + 1);
    return item;
  }
  CVsString item = list.Left(sep);
  list = list.Mid(sep);
  return item;
}

// ---- record ---------------------------------------------------------------------

CQorProxyInfo::CQorProxyInfo() : m_aliases(false), m_dialPrefixes(false) {
  m_bProxyServerEnabled = true;
  Init();
}

// Delegates to the default constructor so every member has its initial value before CopyFrom
// overwrites it.
CQorProxyInfo::CQorProxyInfo(const CQorProxyInfo &other) : CQorProxyInfo() { CopyFrom(other); }

CQorProxyInfo::~CQorProxyInfo() { Destroy(); }

CQorProxyInfo &CQorProxyInfo::operator=(const CQorProxyInfo &other) {
  // Self-assignment is skipped because Empty would clear the source before it is copied.
  if (this != &other) {
    Empty();
    CopyFrom(other);
  }
  return *this;
}

void CQorProxyInfo::Init() { Empty(); }
void CQorProxyInfo::Destroy() { Empty(); }

void CQorProxyInfo::Empty() {
  m_bProxyServerEnabled = true;
  m_bUseVoiceMail = true;
  m_cUsername = CVsString();
  m_cAuthorizationName = CVsString();
  m_cDisplayName = CVsString();
  m_cPassword = CVsString();
  m_cDomain = CVsString();
  m_cProxyServer = CVsString();
  m_proxyAddresses.RemoveAll();
  m_cOutboundProxy = CVsString();
  m_outboundAddresses.RemoveAll();
  m_voiceMail.Empty();
  m_forwardTo.Empty();
  m_dialPrefixes.RemoveAll();
  m_eUseInternalIP = eAutomatic;
  m_nShouldRegister = -1;
  m_eUseOutboundProxy = eAutomatic;
  m_bDirectDialIP = false;
  m_bChanged = false;
}

void CQorProxyInfo::CopyFrom(const CQorProxyInfo &o) {
  m_bProxyServerEnabled = o.m_bProxyServerEnabled;
  m_cAccountID = CVsString(o.m_cAccountID.SafeGetStr());
  m_cUpdateURL = CVsString(o.m_cUpdateURL.SafeGetStr());
  m_cProviderWebURL = CVsString(o.m_cProviderWebURL.SafeGetStr());
  m_cUsername = CVsString(o.m_cUsername.SafeGetStr());
  // The authorization name and password are copied with their explicit length, matching
  // SetSecret's byte-wise comparison.
  m_cAuthorizationName = CVsString(o.m_cAuthorizationName.SafeGetStr(), o.m_cAuthorizationName.GetLength());
  m_cDisplayName = CVsString(o.m_cDisplayName.SafeGetStr());
  m_cPassword = CVsString(o.m_cPassword.SafeGetStr(), o.m_cPassword.GetLength());
  m_cDomain = CVsString(o.m_cDomain.SafeGetStr());
  m_proxyAddresses = o.m_proxyAddresses;
  m_cProxyServer = CVsString(o.m_cProxyServer.SafeGetStr());
  m_outboundAddresses = o.m_outboundAddresses;
  m_cOutboundProxy = CVsString(o.m_cOutboundProxy.SafeGetStr());
  m_bAddressesSupplied = o.m_bAddressesSupplied;
  m_voiceMail = o.m_voiceMail;
  m_forwardTo = o.m_forwardTo;
  m_bUseVoiceMail = o.m_bUseVoiceMail;
  m_aliases.RemoveAll();
  for (TVsStrick_VS_POS pos = o.m_aliases.GetHeadPosition(); pos;)
    m_aliases.AddTail(CVsString(o.m_aliases.GetNext(pos).SafeGetStr()));
  m_eUseInternalIP = o.m_eUseInternalIP;
  m_nShouldRegister = o.m_nShouldRegister;
  m_eUseOutboundProxy = o.m_eUseOutboundProxy;
  m_bDirectDialIP = o.m_bDirectDialIP;
  m_dialPrefixes.RemoveAll();
  for (TVsStrick_VS_POS pos = o.m_dialPrefixes.GetHeadPosition(); pos;)
    m_dialPrefixes.AddTail(CVsString(o.m_dialPrefixes.GetNext(pos).SafeGetStr()));
  m_bChanged = o.m_bChanged;
}

bool CQorProxyInfo::IsEmpty() const {
  return m_cAccountID.IsEmpty() && m_cUpdateURL.IsEmpty() && m_cProviderWebURL.IsEmpty() &&
         m_cUsername.IsEmpty() && m_cAuthorizationName.IsEmpty() && m_cDisplayName.IsEmpty() &&
         m_cPassword.IsEmpty() && m_cDomain.IsEmpty() && m_cProxyServer.IsEmpty() &&
         m_cOutboundProxy.IsEmpty() && m_voiceMail.IsEmpty() && m_forwardTo.IsEmpty();
}

bool CQorProxyInfo::IsDataReady() const {
  // Direct IP dialling needs no account data; otherwise a user name and a domain are both needed.
  return m_bDirectDialIP || (!m_cUsername.IsEmpty() && !m_cDomain.IsEmpty());
}

CVsString CQorProxyInfo::GetMissingData() const {
  // Nothing is reported missing for a ready record or for one with no data at all.
  if (IsDataReady() || IsEmpty())
    return CVsString();
  if (m_cUsername.IsEmpty() && m_cDomain.IsEmpty())
    return CVsString("a user name and a domain");
  return CVsString(m_cUsername.IsEmpty() ? "a user name" : "a domain");
}

CVsString CQorProxyInfo::GetAuthorizationUsername() const {
  return m_cAuthorizationName.IsEmpty() ? m_cUsername : m_cAuthorizationName;
}

CVsString CQorProxyInfo::GetUsernameWithAliases() const {
  CVsString out = m_cUsername;
  // An empty user name gets no leading comma: aliases "a" and "b" give "a,b".
  for (TVsStrick_VS_POS pos = m_aliases.GetHeadPosition(); pos;) {
    if (!out.IsEmpty())
      out += ",";
    out += m_aliases.GetNext(pos);
  }
  return out;
}

bool CQorProxyInfo::IsVoiceMailEnabled() const { return m_bUseVoiceMail && !m_voiceMail.IsEmpty(); }
// m_bUseVoiceMail picks between voice mail and forwarding, so at most one of these two is true.
bool CQorProxyInfo::IsForwardToEnabled() const { return !m_bUseVoiceMail && !m_forwardTo.IsEmpty(); }
// The default -1 counts as "register"; only 0 or direct IP dialling turns registration off.
bool CQorProxyInfo::GetShouldRegister() const { return !m_bDirectDialIP && m_nShouldRegister != 0; }

bool CQorProxyInfo::SetText(CVsString &field, const CVsString &value) {
  // Compares content and length and always returns true; m_bChanged is set only when the text
  // differs.
  if (field.Compare(value) != 0 || field.GetLength() != value.GetLength()) {
    field = value;
    m_bChanged = true;
  }
  return true;
}

bool CQorProxyInfo::SetServerAssignedGloballyUniqueAccountID(const CVsString &t) { return SetText(m_cAccountID, t); }
bool CQorProxyInfo::SetUpdateUserSettingsURL(const CVsString &t) { return SetText(m_cUpdateURL, t); }
bool CQorProxyInfo::SetProviderWebURL(const CVsString &t) { return SetText(m_cProviderWebURL, t); }

bool CQorProxyInfo::SetSecret(CVsString &field, const CVsString &text) {
  int n = text.GetLength();
  // Refuses a secret longer than kMaxSecretLength or one with an embedded NUL; the field then
  // keeps its value.
  if (n > kMaxSecretLength || (n > 0 && std::memchr(text.SafeGetStr(), 0, n)))
    return false;
  CVsString copy(text.SafeGetStr(), n);
  if (field.GetLength() != n || std::memcmp(field.SafeGetStr(), copy.SafeGetStr(), n) != 0) {
    field = copy;
    m_bChanged = true;
  }
  return true;
}

bool CQorProxyInfo::SetAuthorizationName(const CVsString &t) { return SetSecret(m_cAuthorizationName, t); }
bool CQorProxyInfo::SetPassword(const CVsString &t) { return SetSecret(m_cPassword, t); }

bool CQorProxyInfo::SetDisplayName(const CVsString &text) {
  CVsString v = text;
  QorValidateName(v, m_cDisplayName);
  // A non-empty text that validates to nothing, such as "\t\t", is refused.
  if (v.IsEmpty() && !text.IsEmpty())
    return false;
  return SetText(m_cDisplayName, v);
}

bool CQorProxyInfo::SetHostField(CVsString &field, const CVsString &text, bool allowPort, bool *didChange) {
  CVsString v = Trimmed(text);
  bool given = !v.IsEmpty();
  // The current value is the fallback, so an invalid host keeps the old one and still returns
  // true. False comes only when there is no old value to fall back to.
  QorValidateHost(v, field, allowPort);
  if (v.IsEmpty() && given)
    return false;
  *didChange = field.Compare(v) != 0;
  return SetText(field, v);
}

bool CQorProxyInfo::SetDomain(const CVsString &text) {
  bool changed = false;
  if (!SetHostField(m_cDomain, text, false, &changed))
    return false;
  // The domain feeds the SRV lookups of both caches, so a new domain drops both.
  if (changed) {
    m_proxyAddresses.RemoveAll();
    m_outboundAddresses.RemoveAll();
  }
  return true;
}

bool CQorProxyInfo::SetProxyServer(const CVsString &text) {
  bool changed = false;
  if (!SetHostField(m_cProxyServer, text, true, &changed))
    return false;
  if (changed)
    m_proxyAddresses.RemoveAll();
  return true;
}

bool CQorProxyInfo::SetOutBoundSIPProxy(const CVsString &text) {
  bool changed = false;
  if (!SetHostField(m_cOutboundProxy, text, true, &changed))
    return false;
  if (changed)
    m_outboundAddresses.RemoveAll();
  return true;
}

bool CQorProxyInfo::SetURLText(CQorSIPURL &field, const CVsString &text) {
  CVsString v = Trimmed(text);
  // An empty text clears the URL and always succeeds.
  if (v.IsEmpty()) {
    if (!field.IsEmpty()) {
      field.Empty();
      m_bChanged = true;
    }
    return true;
  }
  // "sip:" is added when missing, so "100@host" parses as "sip:100@host"; a text that still does
  // not parse is refused.
  if (v.GetLength() < 4 || strncasecmp(v.SafeGetStr(), "sip:", 4) != 0)
    v = CVsString("sip:") + v;
  CQorSIPURL url(v);
  if (url.IsEmpty())
    return false;
  SetURL(field, url);
  return true;
}

bool CQorProxyInfo::SetURL(CQorSIPURL &field, const CQorSIPURL &url) {
  // URLs are compared by their text form.
  if (CVsString(field).Compare(CVsString(url)) != 0) {
    field = url;
    m_bChanged = true;
  }
  return true;
}

bool CQorProxyInfo::SetVoiceMailServer(const CVsString &t) { return SetURLText(m_voiceMail, t); }
bool CQorProxyInfo::SetVoiceMailServer(const CQorSIPURL &u) { return SetURL(m_voiceMail, u); }
bool CQorProxyInfo::SetForwardTo(const CVsString &t) { return SetURLText(m_forwardTo, t); }
bool CQorProxyInfo::SetForwardTo(const CQorSIPURL &u) { return SetURL(m_forwardTo, u); }

// Sets changed only on a real difference and always returns true; the setters below feed
// m_bChanged to it.
template <typename T>
static bool SetValue(T &field, T value, bool &changed) {
  if (field != value) {
    field = value;
    changed = true;
  }
  return true;
}

bool CQorProxyInfo::SetUseVoiceMail(bool v) { return SetValue(m_bUseVoiceMail, v, m_bChanged); }
bool CQorProxyInfo::SetUseInternalIP(EProxyMode v) { return SetValue(m_eUseInternalIP, v, m_bChanged); }
bool CQorProxyInfo::SetShouldUseOutboundSIPProxy(EProxyMode v) {
  return SetValue(m_eUseOutboundProxy, v, m_bChanged);
}
bool CQorProxyInfo::SetProxyServerEnabled(bool v) { return SetValue(m_bProxyServerEnabled, v, m_bChanged); }
bool CQorProxyInfo::SetShouldRegister(int32_t v) { return SetValue(m_nShouldRegister, v, m_bChanged); }
bool CQorProxyInfo::SetDirectDialIP(bool v) { return SetValue(m_bDirectDialIP, v, m_bChanged); }

bool CQorProxyInfo::SetUsername(const CVsString &text) {
  // An empty text clears the user name and leaves the aliases as they are.
  CVsString rest = Trimmed(text);
  if (rest.IsEmpty()) {
    if (!m_cUsername.IsEmpty()) {
      m_cUsername = CVsString();
      m_bChanged = true;
    }
    return true;
  }
  // The first comma item is the user name and the rest are aliases. An invalid name falls back to
  // the current user name, and only an invalid name with no current one is refused.
  CVsString user = QorParseNextComma(rest, nullptr, false);
  QorTrimSetting(user);
  QorValidateUsername(user, m_cUsername);
  if (user.IsEmpty())
    return false;

  CVsList<CVsString> taken;
  bool aliasesChanged = false, differed = false;
  TVsStrick_VS_POS old = m_aliases.GetHeadPosition();
  while (!rest.IsEmpty()) {
    CVsString item = QorParseNextComma(rest, nullptr, false);
    QorTrimSetting(item);
    CVsString oldAlias;
    if (old)
      oldAlias = m_aliases.GetNext(old);
    // Each alias falls back to the old alias at the same position until an earlier alias has
    // differed; after that an invalid alias just vanishes.
    QorValidateUsername(item, differed ? CVsString() : oldAlias);
    if (item.Compare(oldAlias, true) != 0)
      differed = true;
    if (item.IsEmpty())
      continue;
    // Duplicates of the user name or of an earlier alias are dropped, ignoring case: "alice, bob,
    // ALICE" keeps user "alice" and alias "bob".
    bool repeat = item.Compare(user, true) == 0;
    for (TVsStrick_VS_POS p = taken.GetHeadPosition(); p && !repeat;)
      repeat = taken.GetNext(p).Compare(item, true) == 0;
    if (repeat) {
      aliasesChanged = true;
      continue;
    }
    taken.AddTail(item);
  }
  // A dropped duplicate, any difference in position, or a different count forces the aliases to be
  // replaced.
  if (differed || taken.GetCount() != m_aliases.GetCount())
    aliasesChanged = true;
  if (!aliasesChanged) {
    TVsStrick_VS_POS a = m_aliases.GetHeadPosition(), b = taken.GetHeadPosition();
    while (a && b)
      if (m_aliases.GetNext(a).Compare(taken.GetNext(b)) != 0)
        aliasesChanged = true;
  }
  // The user name is stored even when only the aliases changed, and SetText sets m_bChanged only
  // for a new name.
  SetText(m_cUsername, user);
  if (aliasesChanged) {
    m_aliases = taken;
    m_bChanged = true;
  }
  return true;
}

// Prefixes are stored in groups of three: items inside a group are joined by ',' and groups by
// ';', with the empty items at a group's end left out. Groups (9, "", "") and (0, 1, "") give
// "9;0,1".
CVsString CQorProxyInfo::GetDialPrefixesAsString() const {
  CVsString out;
  bool firstGroup = true;
  for (TVsStrick_VS_POS pos = m_dialPrefixes.GetHeadPosition(); pos;) {
    CVsString items[3];
    for (int k = 0; k < 3 && pos; ++k)
      items[k] = m_dialPrefixes.GetNext(pos);
    int last = 2;
    while (last >= 0 && items[last].IsEmpty())
      --last;
    if (!firstGroup)
      out += ";";
    firstGroup = false;
    for (int k = 0; k <= last; ++k) {
      if (k)
        out += ",";
      out += items[k];
    }
  }
  return out;
}

bool CQorProxyInfo::SetDialPrefixesFromString(const CVsString &text) {
  // The change flag comes from comparing the text form before and after, not from the raw input.
  CVsString before = GetDialPrefixesAsString();
  CVsString rest = Trimmed(text);
  rest.Remove(' ');
  m_dialPrefixes.RemoveAll();
  // Tested on the untrimmed text; a text of only blanks still runs the loop, which ends on the
  // first all-empty group.
  if (!text.IsEmpty()) {
    for (;;) {
      // "9;0,1" parses as (9, "", "") because the ';' left by the first call makes the next two
      // return empty. The next first call strips the ';' and yields (0, 1, ""), and an all-empty
      // group ends the loop. A fourth comma item starts a new group: "1,2,3,4" gives (1,2,3) and
      // (4,"","").
      CVsString a = QorParseNextComma(rest, ";", true);
      CVsString b = QorParseNextComma(rest, ";", false);
      CVsString c = QorParseNextComma(rest, ";", false);
      // An item keeps no LF or tab at its ends: a later read of the text form
      // would trim them off and see other prefixes.
      QorTrimSetting(a);
      QorTrimSetting(b);
      QorTrimSetting(c);
      if (a.IsEmpty() && b.IsEmpty() && c.IsEmpty())
        break;
      m_dialPrefixes.AddTail(a);
      m_dialPrefixes.AddTail(b);
      m_dialPrefixes.AddTail(c);
    }
  }
  if (GetDialPrefixesAsString().Compare(before) != 0)
    m_bChanged = true;
  return true;
}

// ---- addresses ------------------------------------------------------------------

void CQorProxyInfo::Lookup(const CVsString &host, const char *service, CVsList<CVsIPAddress> &cache,
                           CVsList<CVsIPAddress> &list, bool useCache) {
  list.RemoveAll();
  // Addresses supplied with the record, or a non-empty cache when useCache is set, are returned as
  // they are and no DNS is done.
  if (m_bAddressesSupplied || (useCache && !cache.IsEmpty())) {
    list = cache;
    return;
  }
  cache.RemoveAll();
  // A host that resolves is used alone; the domain's SRV records are tried only when the host is
  // empty or does not resolve. Either result refills the cache.
  if (!host.IsEmpty()) {
    CVsDNS::DoHostLookup(host, cache, 5060, true);
    list = cache;
    if (!list.IsEmpty())
      return;
  }
  if (!m_cDomain.IsEmpty()) {
    CVsList<CVsIPAddress> servers = QorNetworkSettings().GetDNSServers();
    CVsDNS::DoSRVLookup(service, m_cDomain, servers, cache, 0, 800);
    list = cache;
  }
}

void CQorProxyInfo::GetUDPProxyServers(CVsList<CVsIPAddress> &list, bool useCache) {
  Lookup(m_cProxyServer, "_sip._udp", m_proxyAddresses, list, useCache);
}

void CQorProxyInfo::GetUDPOutboundProxyServers(CVsList<CVsIPAddress> &list, bool useCache) {
  Lookup(m_cOutboundProxy, "_outboundsip._udp.", m_outboundAddresses, list, useCache);
}

bool CQorProxyInfo::HasProxyServers() {
  // May do DNS through GetUDPProxyServers, but reuses the cache once it is filled.
  if (!IsDataReady() || !m_bProxyServerEnabled || m_bDirectDialIP)
    return false;
  CVsList<CVsIPAddress> list;
  GetUDPProxyServers(list, true);
  return !list.IsEmpty();
}

bool CQorProxyInfo::NamesProxyServers() const {
  // Answers from the record alone, without any lookup.
  return IsDataReady() && m_bProxyServerEnabled && !m_bDirectDialIP &&
         (!m_cProxyServer.IsEmpty() || !m_cDomain.IsEmpty());
}

bool CQorProxyInfo::GetUseInternalIP(int32_t natMode, const CVsIPAddress &address) {
  // Explicit settings win. In automatic mode a peer with an internal address, or a NAT mode above
  // 14, gives true, and the listed external modes give false. Every other mode depends on whether
  // an outbound proxy resolves, which may do DNS.
  if (m_eUseInternalIP == eAlways)
    return true;
  if (m_eUseInternalIP == eNever)
    return false;
  if (address.IsInternalIP())
    return true;
  if (natMode > 14)
    return true;
  if (!ModeUsesOutboundWay(natMode))
    return false;
  CVsList<CVsIPAddress> list;
  GetUDPOutboundProxyServers(list, true);
  return !list.IsEmpty();
}

bool CQorProxyInfo::WouldUseOutboundSIPProxy(int32_t natMode) const {
  // Checks the mode and the NAT mode only, without the lookup GetShouldUseOutboundSIPProxy does.
  return m_eUseOutboundProxy != eNever && (m_eUseOutboundProxy == eAlways || ModeUsesOutboundWay(natMode));
}

bool CQorProxyInfo::GetShouldUseOutboundSIPProxy(int32_t natMode) {
  if (m_eUseOutboundProxy == eNever)
    return false;
  CVsList<CVsIPAddress> list;
  // Even "always" needs at least one resolved outbound proxy address.
  GetUDPOutboundProxyServers(list, true);
  if (list.IsEmpty())
    return false;
  if (m_eUseOutboundProxy == eAlways)
    return true;
  return ModeUsesOutboundWay(natMode);
}

CQorContact CQorProxyInfo::GetSelfFrom(int32_t natMode, const CVsIPAddress &tunnel,
                                       const CVsIPAddress &local) const {
  CQorContact contact;
  // A record that is not ready gives an empty contact.
  if (!IsDataReady())
    return contact;
  uint16_t port = SIPThroughRelay(natMode) ? tunnel.GetPort() : local.GetPort();
  CQorSIPURL url;
  url.SetComponent(CQorSIPURL::eUser, m_cUsername);
  CVsString host = m_cDomain;
  // Without a domain the host is the tunnel's dotted address, or the local one when there is no
  // tunnel.
  if (host.IsEmpty())
    host = tunnel.IsAddressEmpty() ? local.GetDotIP() : tunnel.GetDotIP();
  url.SetComponent(CQorSIPURL::eHost, host);
  // The default SIP port 5060 is left out of the URL.
  url.SetComponent(CQorSIPURL::ePort, port == 5060 ? CVsString() : PortText(port));
  contact.m_url = url;
  contact.m_cDisplayName = m_cDisplayName;
  return contact;
}

CQorSIPURL CQorProxyInfo::GetSelfContact(int32_t natMode, const CVsIPAddress &tunnel,
                                         const CVsIPAddress &external, const CVsIPAddress &internal,
                                         bool rport, const CVsIPAddress &peer, uint16_t port) {
  CQorSIPURL url;
  url.SetComponent(CQorSIPURL::eUser, m_cUsername);
  // The relay modes announce the tunnel address. Otherwise the internal or the external address is
  // announced, chosen by GetUseInternalIP for the peer; the external one carries the given port,
  // or the internal port when port is 0.
  if (SIPThroughRelay(natMode)) {
    url.SetComponent(CQorSIPURL::eHost, tunnel.GetDotIP());
    url.SetComponent(CQorSIPURL::ePort, PortText(tunnel.GetPort()));
  } else if (GetUseInternalIP(natMode, peer)) {
    url.SetComponent(CQorSIPURL::eHost, internal.GetDotIP());
    url.SetComponent(CQorSIPURL::ePort, PortText(internal.GetPort()));
  } else {
    url.SetComponent(CQorSIPURL::eHost, external.GetDotIP());
    url.SetComponent(CQorSIPURL::ePort, PortText(port ? port : internal.GetPort()));
  }
  if (rport)
    url.SetParam("rport", CVsString(), true);
  // The port is marked as given in every branch, even when it equals the default.
  url.m_bPortGiven = true;
  return url;
}

// ---- loading ----------------------------------------------------------------------

bool QorGetProxyInfo(DWORD index, CQorProxyInfo &record, bool force, bool &changed) {
  // Held for the whole load, so the record's keys are read as one consistent set.
  std::lock_guard<std::recursive_mutex> g(QorSettingsStore().Lock());
  changed = false;
  // Account 0 reads unnumbered keys; account 3 reads "general:Username3" and so on.
  CVsString suffix = index == 0 ? CVsString() : CVsString(static_cast<unsigned long>(index));
  auto key = [&](const char *entry) { return CVsString("general:") + entry + suffix; };
  auto text = [&](const char *entry) { return QorGetIniString(key(entry), ""); };
  auto number = [&](const char *entry, DWORD def) { return QorGetIniDWORD(key(entry), def); };
  // Cleared first so that IsChanged reports only what this load changed.
  record.ClearChanged();

  typedef bool (CQorProxyInfo::*TSetter)(const CVsString &);
  struct Step {
    const char *entry;
    TSetter setter;
    bool required;
  };
  const Step first[] = {
      {"ServerAssignedGloballyUniqueAccountID", &CQorProxyInfo::SetServerAssignedGloballyUniqueAccountID, true},
      {"UpdateUserSettingsURL", &CQorProxyInfo::SetUpdateUserSettingsURL, true},
      {"ProviderWebURL", &CQorProxyInfo::SetProviderWebURL, true},
      {"ProxyServer", &CQorProxyInfo::SetProxyServer, true},
      {"OutboundSIPProxy", &CQorProxyInfo::SetOutBoundSIPProxy, true},
  };
  const Step second[] = {
      {"Username", &CQorProxyInfo::SetUsername, true},
      {"AuthorizationUsername", &CQorProxyInfo::SetAuthorizationName, true},
      {"DisplayName", &CQorProxyInfo::SetDisplayName, true},
      {"Domain", &CQorProxyInfo::SetDomain, true},
      {"VoiceMailServer", &CQorProxyInfo::SetVoiceMailServer, true},
      {"ForwardTo", &CQorProxyInfo::SetForwardTo, false},
      {"DialPrefixes", &CQorProxyInfo::SetDialPrefixesFromString, true},
  };
  bool ok = true;
  // A refused required setter stops the load unless force is set. ForwardTo is not required, so a
  // bad forward address only leaves the old one in place.
  for (const Step &s : first)
    if (!(record.*s.setter)(text(s.entry)) && s.required && !force) {
      ok = false;
      break;
    }
  if (ok) {
    record.SetProxyServerEnabled(number("ProxyServerEnabled", 1) != 0);
    for (const Step &s : second)
      if (!(record.*s.setter)(text(s.entry)) && s.required && !force) {
        ok = false;
        break;
      }
  }
  if (ok) {
    record.SetUseVoiceMail(number("UseVoiceMail", 1) != 0);
    record.SetUseInternalIP(static_cast<CQorProxyInfo::EProxyMode>(number("SendInternalIP", 0xFFFFFFFFu)));
    // The default 0xFFFFFFFF becomes -1, which GetShouldRegister treats as "register".
    record.SetShouldRegister(static_cast<int32_t>(number("ShouldRegister", 0xFFFFFFFFu)));
    record.SetShouldUseOutboundSIPProxy(
        static_cast<CQorProxyInfo::EProxyMode>(number("ShouldUseOutboundSIPProxy", 0xFFFFFFFFu)));
    record.SetDirectDialIP(number("DirectDialIP", 0) != 0);
    if (!record.SetPassword(QorGetIniPassword(key("Password"), "")) && !force)
      ok = false;
  }
  // The change flag is handed to the caller and then cleared on the record.
  changed = record.IsChanged();
  record.ClearChanged();
  // A record that failed to load, or that is not ready when force is off, is emptied and false is
  // returned.
  if (ok && (force || record.IsDataReady()))
    return true;
  record.Empty();
  return false;
}

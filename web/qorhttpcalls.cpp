// The web services client.
#include "web/qorhttpcalls.h"
#include "foundation/vsascii.h"

#include "settings/qorini.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vserror.h"
#include "foundation/vsproxy.h"
#include "foundation/vssystem.h"
#include "portability/shell.h"
#include "portability/weburl.h"
#include "web/httpfetch.h"
#include "web/jpgconvert.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace {

// Turns a null C string into an empty std::string, so every caller can take the interface's
// possibly-null arguments without its own check.
std::string Str(const char *text) { return text ? text : ""; }


// Expands a URL in two steps, first the cookie substitution and then the macro expansion under the
// given NAT mode; the result of the first step is the input of the second.
std::string Expand(const std::string &url, int natMode) {
  CVsString withCookies = QorGetURLWithCookies(url.c_str());
  return QorGetURLWithMacros(withCookies.SafeGetStr(), natMode).SafeGetStr();
}

// Trims spaces, newlines and tabs at both ends, then shrinks each run of spaces to one; for
// example "  Mary   Ann  " becomes "Mary Ann". An all-blank string becomes empty.
void CollapseAndTrim(std::string &s) {
  static const char kBlanks[] = " \n\t";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  s = s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
  for (size_t at; (at = s.find("  ")) != std::string::npos;)
    s.erase(at, 1);
}

// Each search resumes just past the inserted text, so a replacement that itself contains the
// searched text is not replaced again.
void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Reply buffers of the fetch are freed with delete[].
struct TReply {
  // Owned reply buffer, filled through Fetch's reference outputs; the destructor frees it, so
  // Text() must not be used after the TReply leaves scope.
  unsigned char *data = nullptr;
  DWORD length = 0;
  ~TReply() { delete[] data; }
  const char *Text() const { return reinterpret_cast<const char *>(data); }
};

}  // namespace

// Only the declared interfaces are set up here; the user interface's proxy is taken later, in Init
// phase 1.
CQorHTTPCalls::CQorHTTPCalls()
    : VS_DECLARED(CQorHTTPCalls, IVsReference),
      VS_DECLARED(CQorHTTPCalls, IVsLifeTime),
      VS_DECLARED(CQorHTTPCalls, IVsTimerSink),
      VS_DECLARED(CQorHTTPCalls, IQorHTTPCalls) {
  m_bClosing = false;
  m_dwNATMode = IQorSIPProtocol::eNATOpenIP;
}

// Releases the proxy only if Done phase 5 has not already let it go and cleared the pointer.
CQorHTTPCalls::~CQorHTTPCalls() {
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->Unreference();
}

HRESULT CQorHTTPCalls::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    if (g_bHasLoadedErrorSink)
      VsOutputDebug("web services thread starting", nullptr, 0);
    // The proxy may be absent from the registrar; every operation checks m_pSIPUIPeer before
    // notifying, so a missing peer only means no answers are delivered.
    m_pSIPUIPeer = static_cast<IQorSIPUI *>(VsGetCVsProxyRegistrar()->GetProxy(kVsRegistrationNameIQorSIPUI));
    if (m_pSIPUIPeer)
      m_pSIPUIPeer->Reference();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorHTTPCalls::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    // Set before the proxy is released; CheckForMessages then returns at once without a fetch.
    m_bClosing = true;
    if (m_pSIPUIPeer)
      m_pSIPUIPeer->Unreference();
    m_pSIPUIPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorHTTPCalls::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

// ---- request building ----

std::string CQorHTTPCalls::Escape(const char *value) {
  // Letters, digits and -_.!~*'() stay; every other byte, "&", "=", "/" and
  // "+" among them, is escaped, so a value can never start another field.
  static const char kHex[] = "0123456789abcdef";
  // The high nibble and then the low nibble become lowercase hex digits; for example "a b@c" gives
  // "a%20b%40c". A null value gives an empty string.
  std::string out;
  for (const char *p = value ? value : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) || strchr("-_.!~*'()", c))
      out += char(c);
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CQorHTTPCalls::Field(const char *name, const char *value) {
  // For example Field("Email", "x@y") gives "&Email=x%40y"; a null value gives "&Email=".
  return std::string("&") + name + "=" + Escape(value);
}

void CQorHTTPCalls::SplitFullName(const char *fullName, std::string &first, std::string &last) {
  std::string name = Str(fullName);
  CollapseAndTrim(name);
  first.clear();
  last.clear();
  // A comma wins over a space: "Smith, John" splits at the comma into last "Smith" and first "
  // John", which the final trim turns into "John". With no comma, the last space splits it, so
  // only the final word becomes the last name.
  size_t comma = name.find(',');
  size_t space = name.rfind(' ');
  if (comma != std::string::npos) {
    last = name.substr(0, comma);
    first = name.substr(comma + 1);
  } else if (space != std::string::npos) {
    first = name.substr(0, space);
    last = name.substr(space + 1);
  } else {
    first = name;
  }
  CollapseAndTrim(first);
  CollapseAndTrim(last);
}

void CQorHTTPCalls::ApplyPostRule(const std::string &url, const std::string &fields, std::string &target,
                                  std::string &body) {
  // Without a '?', the URL is the target and the body is the fields unchanged. With one,
  // everything after it is put before the fields with a leading "&".
  size_t q = url.find('?');
  if (q == std::string::npos) {
    target = url;
    body = fields;
    return;
  }
  target = url.substr(0, q);
  body = "&" + url.substr(q + 1) + fields;
}

bool CQorHTTPCalls::IsOpenableURL(const std::string &url) {
  // Checked after the macros expanded, and looser than the shell layer's test:
  // bytes a macro value brought in may stay, but no quote or backslash.
  return WebUrlIsPlainLink(url, "'\"`\\", false);
}

std::string CQorHTTPCalls::UnnamedSectionOnly(const char *reply) {
  // The parser stores keys as "section:key", and entries before any header carry the
  // "_no_section:" prefix, which is the only one kept here.
  CQorIniMap map(true, 101);
  QorParseIniFile(reply, map, true, false);
  static const char kPrefix[] = "_no_section:";
  std::string out;
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
    std::string key = map.GetKeyAt(pos).SafeGetStr();
    if (!VsStartsWithNoCase(key, kPrefix))
      continue;
    key.erase(0, sizeof kPrefix - 1);
    // Keys that are empty or hold a blank, '=', '[' or ';' are dropped, because they could not be
    // written back as a single key=value line.
    if (key.empty() || key.find_first_of(" \t\r\n=[;") != std::string::npos)
      continue;
    std::string value;
    // Quotes and backslashes are escaped, so a value such as 5 "USD" is written as Balance="5
    // \"USD\"" and cannot close its quotes early.
    for (const char *v = map.GetValueAt(pos).SafeGetStr(); *v; ++v) {
      if (*v == '"' || *v == '\\')
        value += '\\';
      value += *v;
    }
    out += key + "=\"" + value + "\"\n";
  }
  return out;
}

// ---- fetching and opening ----

bool CQorHTTPCalls::Fetch(const std::string &url, const std::string *body, DWORD timeLimitMs,
                          unsigned char *&reply, DWORD &length) {
  // The outputs are cleared first, so callers can free or test them even when the request is never
  // made, as with an empty URL.
  reply = nullptr;
  length = 0;
  if (url.empty())
    return false;
  return QorLoadHTTPResultToMemory(CVsString(url.c_str()), body ? body->c_str() : nullptr,
                                   body ? DWORD(body->size()) : 0, reply, length, timeLimitMs, true, nullptr,
                                   nullptr, 0x84000000u);
}

void CQorHTTPCalls::ShellExecuteThis(const std::string &text) {
  if (text.empty())
    return;
  // Expansion comes before the check, so the test sees the URL exactly as the browser would
  // receive it.
  std::string url = Expand(text, m_dwNATMode);
  if (!IsOpenableURL(url))
    return;
  LaunchBrowser(url);
}

bool CQorHTTPCalls::LaunchBrowser(const std::string &url) { return ShellStartBrowser(url.c_str()) != 0; }

// ---- operations ----

HRESULT CQorHTTPCalls::NotifyNATMode(bool discovering, IQorSIPProtocol::ENATMode mode) {
  // A mode reported while discovery is still running is ignored; only a settled mode reaches the
  // NAT fields and the macro expansion.
  if (!discovering)
    m_dwNATMode = mode;
  return S_OK;
}

HRESULT CQorHTTPCalls::CheckForMessages() {
  if (m_bClosing || !m_pSIPUIPeer)
    return S_OK;
  std::string url = Expand(QorGetIniString("message_window_settings:CheckForMessagesURL", "").SafeGetStr(),
                           m_dwNATMode);
  if (url.empty())
    return S_OK;
  TReply r;
  // The peer is checked again after the blocking fetch. A failed fetch notifies nothing.
  if (Fetch(url, nullptr, m_dwRequestTimeLimitMs, r.data, r.length) && m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyMessagesAvailable(r.Text(), false);
  return S_OK;
}

HRESULT CQorHTTPCalls::GetProvisioningIniData(const char *argument) {
  // The argument, or the configured provisioning URL if it is empty, is fetched without macro
  // expansion; an empty URL fails in Fetch and starts the hold-off.
  std::string url = Str(argument);
  if (url.empty())
    url = QorGetIniString("provisioning:ProvisioningURL", "").SafeGetStr();
  TReply r;
  // A request soon after a failure fails at once instead of holding the thread.
  bool holding = m_qwProvisioningFailedAt && VsGetClockTick() - m_qwProvisioningFailedAt < kProvisioningHoldOffMs;
  // For example, with a failure at tick 10000, a request at 11500 (1500 < 2000) is answered as
  // failed with no fetch, while one at 12100 fetches again. A failure during hold-off does not
  // restart the clock.
  bool ok = !holding && Fetch(url, nullptr, m_dwRequestTimeLimitMs, r.data, r.length);
  if (!ok && !holding)
    m_qwProvisioningFailedAt = VsGetClockTick();
  if (ok)
    m_qwProvisioningFailedAt = 0;
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyProvisioningIniData(ok ? r.Text() : nullptr);
  return S_OK;
}

HRESULT CQorHTTPCalls::GetProvisioningSecurityJPG(const char *argument) {
  bool holding =
      m_qwSecurityImageFailedAt && VsGetClockTick() - m_qwSecurityImageFailedAt < kSecurityImageHoldOffMs;
  HBITMAP bitmap = nullptr;
  unsigned char *pixels = nullptr;
  if (!holding) {
    TReply r;
    std::string url = Expand(Str(argument), m_dwNATMode);
    if (Fetch(url, nullptr, m_dwRequestTimeLimitMs, r.data, r.length) && r.length > 0) {
      // The converter gives up ownership of the bitmap and the raw pixel buffer; both then belong
      // to this method until they are passed to the peer or freed.
      std::unique_ptr<CJPGConvert> jpg(new (std::nothrow) CJPGConvert(r.data, r.length));
      if (jpg) {
        bitmap = jpg->AdoptBitmap();
        uint32_t n = 0;
        jpg->AdoptRawImageData(pixels, n);
      }
    }
    // A missing bitmap counts as failure even if pixels were produced: they are freed, so the peer
    // receives a null pair.
    if (!bitmap) {
      delete[] pixels;
      pixels = nullptr;
      m_qwSecurityImageFailedAt = VsGetClockTick();
    } else {
      m_qwSecurityImageFailedAt = 0;
    }
  }
  if (m_pSIPUIPeer) {
    // Ownership of the bitmap and pixels passes to the peer. Without a peer, they are freed here
    // so nothing is left behind.
    m_pSIPUIPeer->NotifyProvisioningSecurityJPG(bitmap, pixels);
  } else {
    if (bitmap)
      DeleteObject(bitmap);
    delete[] pixels;
  }
  return S_OK;
}

HRESULT CQorHTTPCalls::CreateProvisioningAccount(const char *argument, const char *securityId,
                                                 const char *fullName, const char *email, const char *countryId,
                                                 const char *password) {
  std::string first, last;
  SplitFullName(fullName, first, last);
  // A password goes only in a POST body; GET is kept for requests without one.
  bool hasPassword = password && *password;
  // The setting defaults to 1, so POST is used unless it is set to 0 and there is no password.
  bool post = QorGetIniDWORD("provisioning:ProvisioningPOST", 1) != 0 || hasPassword;
  std::string url = Expand(Str(argument), m_dwNATMode);
  // "&Address=" is always sent empty, and a null or empty password yields "&Password=".
  std::string fields = Field("SecurityID", securityId) + Field("FirstName", first.c_str()) +
                       Field("LastName", last.c_str()) + Field("FirstNameLastName", fullName) +
                       Field("Email", email) + "&Address=" + Field("CountryID", countryId) +
                       Field("Password", password) + "&NAT=" + std::to_string(uint32_t(m_dwNATMode));
  TReply r;
  bool ok = false;
  // A non-empty password over plain http sends nothing, and the peer is told the creation failed
  // with a null reply.
  if (!hasPassword || WebUrlIsHttps(url.c_str())) {
    if (post) {
      std::string target, body;
      ApplyPostRule(url, fields, target, body);
      ok = Fetch(target, &body, m_dwRequestTimeLimitMs, r.data, r.length);
    } else {
      // For GET, the fields, each starting with "&", are appended directly to the expanded URL.
      ok = Fetch(url + fields, nullptr, m_dwRequestTimeLimitMs, r.data, r.length);
    }
  }
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyProvisioningAccountCreated(ok ? r.Text() : nullptr, true);
  return S_OK;
}

HRESULT CQorHTTPCalls::CreateProvisioningAccountFromURL(const char *argument) {
  std::string url = Expand(Str(argument), m_dwNATMode);
  TReply r;
  bool ok = Fetch(url, nullptr, m_dwRequestTimeLimitMs, r.data, r.length);
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyProvisioningAccountCreated(ok ? r.Text() : nullptr, true);
  return S_OK;
}

HRESULT CQorHTTPCalls::LoadCustomLoginSettings(uint32_t server, const char *displayName, const char *userName,
                                               const char *authorizationUser, const char *password) {
  // Server 1 reads "custom_login:Server"; any other number is appended to the key, for example
  // "custom_login:Server2".
  std::string key = "custom_login:Server";
  if (server != 1)
    key += std::to_string(server);
  std::string url = Expand(QorGetIniString(key.c_str(), "").SafeGetStr(), m_dwNATMode);
  bool ok = false;
  TReply r;
  if (!url.empty() && (!(password && *password) || WebUrlIsHttps(url.c_str()))) {
    DWORD timeLimit = QorGetIniDWORD("custom_login:ConnectionTimeoutMilliseconds", 0);
    // A configured timeout of 0 (the default) falls back to the request time limit.
    if (timeLimit == 0)
      timeLimit = m_dwRequestTimeLimitMs;
    std::string fields = Field("DisplayName", displayName) + Field("Username", userName) +
                         Field("AuthorizationUser", authorizationUser) + Field("Password", password) +
                         "&NAT=" + std::to_string(uint32_t(m_dwNATMode));
    std::string target, body;
    ApplyPostRule(url, fields, target, body);
    ok = Fetch(target, &body, timeLimit, r.data, r.length);
  }
  if (m_pSIPUIPeer) {
    // Success reuses the account-created notification with the reply text; any failure, including
    // an unconfigured server or a password over http, reports the server number instead.
    if (ok)
      m_pSIPUIPeer->NotifyProvisioningAccountCreated(r.Text(), true);
    else
      m_pSIPUIPeer->NotifyCustomLoginFailed(server);
  }
  return S_OK;
}

HRESULT CQorHTTPCalls::UpdateBalance(const char *userName, const char *password) {
  std::string configured = QorGetIniString("balance_text:href", "").SafeGetStr();
  // Without a configured balance URL, or with a password over non-https, the method returns
  // without a request or a notification.
  if (configured.empty())
    return S_OK;
  std::string url = Expand(configured, m_dwNATMode);
  if (password && *password && !WebUrlIsHttps(url.c_str()))
    return S_OK;
  std::string target, body;
  // Without a password the body carries no password field at all.
  std::string fields = Field("Username", userName);
  if (password && *password)
    fields += Field("Password", password);
  ApplyPostRule(url, fields, target, body);
  TReply r;
  // A failed fetch leaves the shown balance unchanged, because no notification is sent.
  if (!Fetch(target, &body, m_dwRequestTimeLimitMs, r.data, r.length))
    return S_OK;
  // The balance server may show a balance and messages, but its reply carries
  // no setting instructions on to the user interface.
  std::string shown = UnnamedSectionOnly(r.Text());
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyBalanceUpdated(shown.c_str());
  return S_OK;
}

HRESULT CQorHTTPCalls::OpenURLWithSessionKey(const char *userName, const char *password, const char *argument) {
  std::string url = Str(argument);
  std::string configured = QorGetIniString("custom_login:ObtainSessionIDURL", "").SafeGetStr();
  // Without a session URL, the given URL is opened as is.
  if (configured.empty()) {
    ShellExecuteThis(url);
    return S_OK;
  }
  std::string sessionURL = Expand(configured, m_dwNATMode);
  TReply r;
  if ((!(password && *password) || WebUrlIsHttps(sessionURL.c_str()))) {
    std::string target, body;
    ApplyPostRule(sessionURL, Field("Username", userName) + Field("Password", password), target, body);
    if (Fetch(target, &body, m_dwRequestTimeLimitMs, r.data, r.length)) {
      CQorIniMap map(true, 101);
      QorParseIniFile(r.Text(), map, true, false);
      // The id comes from the server: escaped, it stays one harmless piece of
      // the URL whatever it holds.
      CVsString raw;
      // A reply without an unnamed SessionID gives an empty id, so the placeholders are simply
      // removed.
      if (!map.Lookup(CVsString("_no_section:SessionID"), raw))
        raw = "";
      std::string id = QorHTTPQueryEscape(raw.SafeGetStr()).SafeGetStr();
      std::string withId = url;
      // Both spellings of the placeholder are replaced; other capitalisations stay as they are.
      ReplaceAll(withId, "$sessionID$", id);
      ReplaceAll(withId, "$sessionid$", id);
      if (!withId.empty()) {
        ShellExecuteThis(withId);
        return S_OK;
      }
    }
  }
  // Reached when the password would go over plain http, when the session fetch fails, or when the
  // URL is empty; the plain URL is opened, or nothing happens if it is empty.
  ShellExecuteThis(url);
  return S_OK;
}

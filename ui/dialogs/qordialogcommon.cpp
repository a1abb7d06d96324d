// Helpers shared by the secondary dialogs: which addresses may be opened,
// which replies may change which settings, and the dialog texts.

#include "ui/dialogs/qordialoghost.h"

#include "settings/qorsettings.h"
#include "portability/dialog.h"
#include "portability/weburl.h"
#include "portability/window.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

// The provisioning keys a provisioning-data reply may set.
bool ProvisioningEntryAllowed(const std::string &name) {
  // The five fixed names match without regard to case; any other key passes only through the
  // numbered country families checked below.
  static const char *const kFixed[] = {"DefaultCountry", "SecurityJPGURL", "SecurityJPGText", "CreateAccountURL",
                                       "AllowUseExistingAccount"};
  for (const char *k : kFixed)
    if (strcasecmp(name.c_str(), k) == 0)
      return true;
  // A key passes when it is "CountryName" or "CountryCode" followed by at least one character, all
  // of them digits: "CountryName12" passes, while "CountryName" alone (size not greater than n)
  // and "CountryCode1a" do not.
  for (const char *k : {"CountryName", "CountryCode"}) {
    size_t n = strlen(k);
    if (name.size() > n && strncasecmp(name.c_str(), k, n) == 0) {
      bool digits = true;
      for (size_t i = n; i < name.size(); ++i)
        digits = digits && isdigit(static_cast<unsigned char>(name[i]));
      if (digits)
        return true;
    }
  }
  return false;
}

// The account a "general" key of one of the entries belongs to (0 to 9), or
// -1 for any other key.
int AccountOfKey(const char *key, std::initializer_list<const char *> entries) {
  // sizeof kSection - 1 is the prefix length without the terminating null, so the comparisons
  // below cover exactly "general:".
  static const char kSection[] = "general:";
  // A null key, or one outside the general section, never names an account.
  if (!key || strncasecmp(key, kSection, sizeof kSection - 1) != 0)
    return -1;
  std::string rest = key + sizeof kSection - 1;
  for (const char *entry : entries) {
    size_t n = strlen(entry);
    // Entries are tried in the order given; a key shorter than the entry, or one that starts
    // differently, moves on to the next entry.
    if (rest.size() < n || strncasecmp(rest.c_str(), entry, n) != 0)
      continue;
    std::string suffix = rest.substr(n);
    if (suffix.empty())
      return 0;
    // Only one digit from 1 to 9 is taken: "general:Username3" gives 3, "general:Username" gives
    // 0, and "general:Username0" or "general:Username10" give -1 unless a later entry matches.
    if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9')
      return suffix[0] - '0';
  }
  return -1;
}

// Hands the instructions on to the store and notes which accounts they name
// (user, domain or proxy) and which accounts' passwords they set.
class CAccountNotingTarget : public IQorSettingsTarget {
 public:
  explicit CAccountNotingTarget(IQorSettingsTarget &store) : m_store(store) {}
  // Only the user, authorization user, domain and proxy keys mark an account as named, and every
  // call is still forwarded unchanged to the store.
  void SetIniString(const char *key, const char *value, bool memory) override {
    int account = AccountOfKey(key, {"Username", "AuthorizationUsername", "Domain", "ProxyServer"});
    if (account >= 0) {
      m_named[account] = true;
      // Once one named value of an account has been stored with memory false, the account stays
      // flagged for the registry.
      m_registry[account] = m_registry[account] || !memory;
    }
    m_store.SetIniString(key, value, memory);
  }
  // DWORD values, deletions and removals pass straight through and are not noted.
  void SetIniDWORD(const char *key, DWORD value, bool memory) override { m_store.SetIniDWORD(key, value, memory); }
  // A password set by the reply itself marks its account, so StoreMissingPasswords leaves that
  // account alone.
  void SetIniPassword(const char *key, const char *value, bool memory) override {
    int account = AccountOfKey(key, {"Password"});
    if (account >= 0)
      m_password[account] = true;
    m_store.SetIniPassword(key, value, memory);
  }
  void DeleteIni(const char *key) override { m_store.DeleteIni(key); }
  void RemoveIniPermanent(const char *key) override { m_store.RemoveIniPermanent(key); }

  // Stores the password for each account named without one, where its other
  // values went (the registry unless they all went to memory).
  int StoreMissingPasswords(const std::string &password) {
    int stored = 0;
    // An empty typed password stores nothing and returns 0.
    for (int account = 0; account < 10 && !password.empty(); ++account) {
      if (!m_named[account] || m_password[account])
        continue;
      // Account 0 uses the bare key and account n appends n, the same key forms AccountOfKey
      // accepts.
      std::string key = "general:Password" + (account ? std::to_string(account) : std::string());
      // memory is true only when every named value of that account went to memory.
      m_store.SetIniPassword(key.c_str(), password.c_str(), !m_registry[account]);
      ++stored;
    }
    return stored;
  }

 private:
  IQorSettingsTarget &m_store;
  // Indexed by account 0 to 9, the range AccountOfKey returns.
  bool m_named[10] = {}, m_registry[10] = {}, m_password[10] = {};
};

}  // namespace

bool QorDialogURLAcceptable(const char *text) {
  // Checked before the host expands the macros, so a "%" is not held to the
  // %XX form here: the shell layer checks the finished URL.
  return WebUrlHasRfc3986Form(text, false) && !WebUrlHasPasswordMacro(text);
}

std::string QorDialogURLHost(const char *url) {
  // A scheme length of zero gives an empty host, which makes QorDialogReplyRefusal refuse the
  // reply.
  size_t prefix = WebUrlSchemeLength(url);
  if (prefix == 0)
    return std::string();
  std::string rest(url + prefix);
  // The authority ends at the first path, query or fragment sign; with none of them, npos keeps
  // the whole rest.
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority = authority.substr(at + 1);
  size_t colon = authority.find(':');
  std::string host = authority.substr(0, colon);
  // Lower-casing lets QorDialogReplyRefusal compare hosts with a plain ==.
  for (char &c : host)
    c = char(tolower(static_cast<unsigned char>(c)));
  return host;
}

// The checks run in this order: a host, then https, then a host match; the text returned names the
// first rule broken.
std::string QorDialogReplyRefusal(const char *url, const std::string &extraHost) {
  std::string host = QorDialogURLHost(url);
  if (host.empty())
    return "the address it came from has no host";
  if (!WebUrlIsHttps(url))
    return "it did not come over https from " + host;
  // The provider host is read from the setting on every call, so changing ProvisioningURL changes
  // which replies are accepted.
  std::string provider = QorDialogURLHost(QorGetIniString("provisioning:ProvisioningURL", "").SafeGetStr());
  // An empty provider or an empty extraHost never matches, so when both are empty every reply is
  // refused.
  if ((!provider.empty() && host == provider) || (!extraHost.empty() && host == extraHost))
    return std::string();
  if (provider.empty())
    return "it came from " + host + ", and no provider is set";
  return "it came from " + host + ", not from the provider " + provider;
}

bool QorDialogReplySourceTrusted(const char *url, const std::string &extraHost) {
  return QorDialogReplyRefusal(url, extraHost).empty();
}

int QorDialogApplyReply(const char *url, const CQorIniMap &map, EQorReplyKind kind, IQorMenuCommandTarget *menu,
                        const std::string &extraHost, const std::string &typedPassword) {
  // An untrusted source changes nothing and counts 0.
  if (!QorDialogReplySourceTrusted(url, extraHost))
    return 0;
  if (kind == EQorReplyKind::Account)
    return QorSetIniSettingsFromRemoteReply(url, "", map, menu, QorSettingsStore());
  if (kind == EQorReplyKind::OwnAccountRequest) {
    // The noting target wraps the store so that, after the reply is applied, the accounts it
    // configured without a password receive typedPassword.
    CAccountNotingTarget target(QorSettingsStore());
    int applied = QorSetIniSettingsFromAccountReply(url, "", map, menu, target);
    return applied + target.StoreMissingPasswords(typedPassword);
  }
  // Provisioning data: only the provisioning keys the dialog itself reads.
  CQorIniMap allowed(true);
  // Only keys of the form "provisioning:<where>:<type>:<name>" are considered, for example
  // "provisioning:registry:dword:DefaultCountry"; every other key is skipped.
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
    std::string key = map.GetKeyAt(pos).SafeGetStr();
    size_t c1 = key.find(':');
    if (c1 == std::string::npos || strcasecmp(key.substr(0, c1).c_str(), "provisioning") != 0)
      continue;
    std::string rest = key.substr(c1 + 1);
    size_t c2 = rest.find(':');
    // c3 is the colon after the type; a key with fewer than three colons after the section is
    // skipped.
    size_t c3 = c2 == std::string::npos ? std::string::npos : rest.find(':', c2 + 1);
    if (c3 == std::string::npos)
      continue;
    // The name keeps any further colons, so ProvisioningEntryAllowed rejects names that contain
    // them.
    std::string where = rest.substr(0, c2), type = rest.substr(c2 + 1, c3 - c2 - 1), name = rest.substr(c3 + 1);
    if (strcasecmp(where.c_str(), "memory") != 0 && strcasecmp(where.c_str(), "registry") != 0)
      continue;
    if (strcasecmp(type.c_str(), "string") != 0 && strcasecmp(type.c_str(), "dword") != 0)
      continue;
    if (!ProvisioningEntryAllowed(name))
      continue;
    // The entry is copied with its original key and value, so its case and form are kept.
    allowed.SetAt(map.GetKeyAt(pos), map.GetValueAt(pos));
  }
  // The count is taken from the filtered map before it is applied, so it counts the entries
  // accepted, not the changes the store reports.
  int count = int(allowed.GetCount());
  QorSetIniSettingsBasedOnMapSettings("", allowed, nullptr, false, QorSettingsStore());
  return count;
}

void QorInitializeDialogStrings(HWND dialog, const char *section, std::initializer_list<int> pictures) {
  // A null dialog or section does nothing.
  if (!dialog || !section)
    return;
  std::string base = std::string(section) + ":";
  CVsString caption = QorGetIniString((base + "caption").c_str(), "");
  if (!caption.IsEmpty())
    SetWindowText(dialog, caption.SafeGetStr());
  // The current text of each existing control is used as its key: a button reading "Cancel" in
  // section "provisioning_dialog" looks up "provisioning_dialog:Cancel".
  for (int id = 0; id <= 1105; ++id) {
    HWND item = GetDlgItem(dialog, id);
    if (!item || std::find(pictures.begin(), pictures.end(), id) != pictures.end())
      continue;
    std::string text = QorDialogItemText(dialog, id);
    if (text.empty())
      continue;
    CVsString value = QorGetIniString((base + text).c_str(), "");
    if (!value.IsEmpty())
      SetWindowText(item, value.SafeGetStr());
  }
}

std::string QorDialogTrim(const std::string &text) {
  const char *ws = " \t\r\n";
  size_t b = text.find_first_not_of(ws);
  // An empty text, or one made only of blanks, gives an empty string.
  if (b == std::string::npos)
    return std::string();
  size_t e = text.find_last_not_of(ws);
  // For "  ab \n", b is 2 and e is 3, which gives "ab".
  return text.substr(b, e - b + 1);
}

std::string QorDialogItemText(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  if (!item)
    return std::string();
  int n = GetWindowTextLength(item);
  if (n <= 0)
    return std::string();
  // The extra byte holds the terminating null, and the zero fill ends the string even when fewer
  // characters are copied.
  std::vector<char> buf(size_t(n) + 1, 0);
  GetWindowText(item, buf.data(), n + 1);
  return std::string(buf.data());
}

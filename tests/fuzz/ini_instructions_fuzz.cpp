// Setting instructions from an arbitrary INI text, on a recording stand-in of the
// store. Invariants: a remote reply never writes a password, unlocks a key, or
// touches a protected key; the answer to the phone's own account request writes
// no password but the accounts' and is otherwise a remote reply; local runs
// without unlock never unlock.
#include "settings/qorini.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

static void Check(bool ok) {
  if (!ok)
    abort();
}

enum class Source { Local, Remote, AccountReply };

class Target : public IQorSettingsTarget, public IQorMenuCommandTarget {
 public:
  explicit Target(Source source) : source_(source) {}
  void SetIniString(const char *key, const char *, bool) override { Allowed(key); }
  void SetIniDWORD(const char *key, DWORD, bool) override { Allowed(key); }
  void SetIniPassword(const char *key, const char *, bool) override {
    Check(source_ == Source::Local || (source_ == Source::AccountReply && QorIsAccountPasswordKey(key)));
  }
  void DeleteIni(const char *) override { Check(source_ == Source::Local); }
  void RemoveIniPermanent(const char *) override { Check(unlockAllowed); }
  void MenuHandlerAddMenuCommand(const char *c) override { Check(c != nullptr); }
  bool unlockAllowed = false;

 private:
  void Allowed(const char *key) {
    Check(key && strchr(key, ':'));
    if (source_ != Source::Local) {
      Check(!QorIsProtectedSettingKey(key));
      Check(!strcasestr(key, "password"));
    }
  }
  Source source_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  CQorIniMap map(true, 101);
  QorParseIniFile(text.c_str(), map, true, true);
  Target local(Source::Local);
  QorSetIniSettingsBasedOnMapSettings("apply_", map, &local, false, local);
  QorSetIniSettingsBasedOnMapSettings("", map, nullptr, false, local);
  local.unlockAllowed = true;
  QorSetIniSettingsBasedOnMapSettings("", map, &local, true, local);
  Target remote(Source::Remote);
  QorSetIniSettingsFromRemoteReply("https://provider.test/", "", map, &remote, remote);
  QorSetIniSettingsFromRemoteReply("https://provider.test/", "apply_", map, &remote, remote);
  Target account(Source::AccountReply);
  QorSetIniSettingsFromAccountReply("https://provider.test/", "", map, &account, account);
  QorSetIniSettingsFromAccountReply("https://provider.test/", "apply_", map, &account, account);
  return 0;
}

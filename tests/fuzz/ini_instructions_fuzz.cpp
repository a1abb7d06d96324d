// Setting instructions from an arbitrary INI text, on a recording stand-in of the
// store. Invariants: a remote reply never writes a password, unlocks a key, or
// touches a protected key; local runs without unlock never unlock.
#include "settings/qorini.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

static void Check(bool ok) {
  if (!ok)
    abort();
}

class Target : public IQorSettingsTarget, public IQorMenuCommandTarget {
 public:
  explicit Target(bool remote) : remote_(remote) {}
  void SetIniString(const char *key, const char *, bool) override { Allowed(key); }
  void SetIniDWORD(const char *key, DWORD, bool) override { Allowed(key); }
  void SetIniPassword(const char *, const char *, bool) override { Check(!remote_); }
  void DeleteIni(const char *) override { Check(!remote_); }
  void RemoveIniPermanent(const char *) override { Check(unlockAllowed); }
  void MenuHandlerAddMenuCommand(const char *c) override { Check(c != nullptr); }
  bool unlockAllowed = false;

 private:
  void Allowed(const char *key) {
    Check(key && strchr(key, ':'));
    if (remote_) {
      Check(!QorIsProtectedSettingKey(key));
      Check(!strcasestr(key, "password"));
    }
  }
  bool remote_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  CQorIniMap map(true, 101);
  QorParseIniFile(text.c_str(), map, true, true);
  Target local(false);
  QorSetIniSettingsBasedOnMapSettings("apply_", map, &local, false, local);
  QorSetIniSettingsBasedOnMapSettings("", map, nullptr, false, local);
  local.unlockAllowed = true;
  QorSetIniSettingsBasedOnMapSettings("", map, &local, true, local);
  Target remote(true);
  QorSetIniSettingsFromRemoteReply("https://provider.test/", "", map, &remote, remote);
  QorSetIniSettingsFromRemoteReply("https://provider.test/", "apply_", map, &remote, remote);
  return 0;
}

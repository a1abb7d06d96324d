// Balance replies from any server, through the phone window's component.
// Invariants: the display shows "Balance: " and the reply's top-level Balance
// entry (nothing when it has none); no setting the reply names changes, in
// memory or in the registry, and no registry value appears.
#include "settings/qorini.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsregistry.h"
#include "portability/registry.h"
#include "ui/qorsipui.h"
#include "portability/temp_home.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok)
    abort();
}

const char kUserKey[] = "SOFTWARE\\OndrelNetworksInc\\Fenwa";
const char kUnset[] = "\x01unset";

class BalanceUI : public CQorSIPUI {
 public:
  void Load() {
    LoadStaticSettings();
    LoadSettings();
  }
};

BalanceUI *g_ui = nullptr;

size_t RegistryValues() {
  CVsList<CVsString> names;
  CVsList<DWORD> types;
  VsRegQuerySubValues(HKEY_CURRENT_USER, kUserKey, names, types);
  return names.GetCount();
}

// The store keys a reply line could aim at: "section:rest" as written, and
// "section:name" with the instruction words before the name dropped.
std::vector<std::string> Targets(const std::string &key) {
  std::vector<std::string> out = {key};
  size_t first = key.find(':'), last = key.rfind(':');
  if (first != std::string::npos && last != first)
    out.push_back(key.substr(0, first + 1) + key.substr(last + 1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Removed with what is in it when the target exits.
  static TempHome temp;
  if (!temp.Enter("/tmp/fenwa-balancefuzz-XXXXXX"))
    abort();
  const char *home = temp.Dir().c_str();
  InitUnixRegistry();
  CQorSettingsStore &store = QorSettingsStore();
  store.SetOverrideKeyPath(nullptr);
  store.SetProgramDirectory(home);
  store.SetQuestionHandler(nullptr);
  store.LoadIni(0);
  g_ui = new BalanceUI();
  g_ui->Load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));

  // What the reply names, read before it arrives.
  CQorIniMap map(true);
  QorParseIniFile(text.c_str(), map, true, false);
  std::vector<std::pair<std::string, std::string>> before;
  CVsString key, value, balance;
  bool hasBalance = false;
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos;) {
    map.GetNextAssoc(pos, key, value);
    if (key.Compare("_no_section:Balance", true) == 0) {
      hasBalance = true;
      balance = value;
    }
    for (const std::string &target : Targets(key.SafeGetStr()))
      before.emplace_back(target, QorGetIniString(target.c_str(), kUnset).SafeGetStr());
  }
  size_t registryBefore = RegistryValues();

  g_ui->NotifyBalanceUpdated(text.c_str());

  for (const auto &kv : before)
    Check(kv.second == QorGetIniString(kv.first.c_str(), kUnset).SafeGetStr());
  Check(RegistryValues() == registryBefore);
  std::string shown = g_ui->ComposeDisplayTexts(0).balance.SafeGetStr();
  if (hasBalance && !balance.IsEmpty())
    Check(shown == std::string(QorGetMessage(44).SafeGetStr()) + balance.SafeGetStr());
  else
    Check(shown.empty());
  return 0;
}

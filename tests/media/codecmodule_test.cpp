// The codec library's module object: process entry restores the default
// encoder hints, and the run entry points pass their arguments unchanged.
#include "media/codecmodule/hvdi.h"
#include "media/codecmodule/vscodecmodule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns 7, unlike the -1 of a run without a module, so a 7 shows the call reached OnRun.
class CRecordingModule : public CVsCodecModule {
 public:
  int OnRun(int count, char **arguments) override {
    seen.assign(arguments, arguments + count);
    return 7;
  }
  std::vector<std::string> seen;
};

TEST(CodecModule, RunWithoutAStoredModuleFails) {
  VsSetCVsCodecModule(nullptr);
  char first[] = "x";
  char *arguments[] = {first};
  // With no module stored, each of the three overloads returns -1.
  EXPECT_EQ(-1, CVsCodecModuleRun());
  EXPECT_EQ(-1, CVsCodecModuleRun(1, arguments));
  EXPECT_EQ(-1, CVsCodecModuleRun(1, "x"));
}

TEST(CodecModule, RunPassesEveryArgumentIncludingTheFirst) {
  CRecordingModule *module = new CRecordingModule;
  // VsSetCVsCodecModule gives back the pointer it stored.
  ASSERT_EQ(module, VsSetCVsCodecModule(module));
  char a[] = "alpha", b[] = "beta";
  char *arguments[] = {a, b};
  EXPECT_EQ(7, CVsCodecModuleRun(2, arguments));
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), module->seen);
  // The no-argument overload still calls OnRun, with zero arguments, which empties seen.
  EXPECT_EQ(7, CVsCodecModuleRun());
  EXPECT_TRUE(module->seen.empty());
  // Cleared before the release so the stored pointer never outlives the module.
  VsSetCVsCodecModule(nullptr);
  module->Unreference();
}

TEST(CodecModule, ProcessEntryRestoresDefaultHintsAndTakesTheHandedMaps) {
  static const STVsModuleString strings[] = {{1, "codec text"}, {0, nullptr}};
  *VsGetCVsCodecModuleStringMap() = strings;
  hvdiHint(3, 0);  // low-complexity hints
  ASSERT_EQ(1, hvdiGetHints().gsmLtpCut);

  CVsCodecModule *module = new CVsCodecModule;
  // OnProcessEntry undoes the hvdiHint call: gsmLtpCut returns to 0 and celpCodebookLength to 256.
  EXPECT_TRUE(module->OnProcessEntry());
  EXPECT_EQ(0, hvdiGetHints().gsmLtpCut);
  EXPECT_EQ(256, hvdiGetHints().celpCodebookLength);
  // The module takes the map stored through VsGetCVsCodecModuleStringMap.
  EXPECT_EQ(strings, module->GetStringMap());
  module->OnProcessExit();
  module->Unreference();
  *VsGetCVsCodecModuleStringMap() = nullptr;
}

}  // namespace

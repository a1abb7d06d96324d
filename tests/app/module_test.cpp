// The module object in this process: what it leaves alone and what it refuses.
#include "app/qorsipclientmodule.h"

#include "settings/qorsettings.h"
#include "foundation/vsproxy.h"
#include "foundation/vsregistry.h"
#include "portability/registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

class Module : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fenwa_module_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    s_home = tmpl;
    setenv("HOME", s_home.c_str(), 1);
    InitUnixRegistry();
  }
  static void TearDownTestSuite() {
    RegShutdown();
    std::string cmd = "rm -rf '" + s_home + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static std::string s_home;
};
std::string Module::s_home;

}  // namespace

// Security values come from the kernel; the module must not make rand()
// predictable from the start time (nor disturb anyone else's sequence).
TEST_F(Module, ConstructionDoesNotSeedTheCLibraryGenerator) {
  srand(4242);
  int expected = rand();
  srand(4242);
  CQorSIPClientModule *module = new CQorSIPClientModule();
  EXPECT_EQ(rand(), expected);
  delete module;
}

TEST_F(Module, CleaningNeverDeletesAKeyOutsideSoftware) {
  CQorSIPClientModule module;
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "Other\\Key", "kept", "1"));
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Fenwa", "gone", "1"));
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Other", "kept", "1"));
  CVsString value;
  for (const char *path : {"", "SOFTWARE", "Other\\Key"}) {
    // An empty path stands for the default key; the others must not go.
    QorSettingsStore().SetOverrideKeyPath(path);
    module.CleanRegistrySettings();
    EXPECT_TRUE(VsRegQueryStringValue(HKEY_CURRENT_USER, "Other\\Key", "kept", value)) << path;
    EXPECT_TRUE(VsRegQueryStringValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Other", "kept", value)) << path;
  }
  QorSettingsStore().SetOverrideKeyPath("SOFTWARE\\Test\\Fenwa");
  module.CleanRegistrySettings();
  EXPECT_FALSE(VsRegQueryStringValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Fenwa", "gone", value));
  EXPECT_TRUE(VsRegQueryStringValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Other", "kept", value));
  QorSettingsStore().SetOverrideKeyPath(nullptr);
}

TEST_F(Module, TheNumberIsHandedToTheInterfaceOnce) {
  CQorSIPClientModule module;
  char a0[] = "-language", a1[] = "+4930123", a2[] = "555";
  char *args[] = {a0, a1, a2};
  EXPECT_EQ(module.OnRun(3, args), 0);
  EXPECT_EQ(module.GetCommandLinePhoneNumberAndClearIt(), CVsString("+4930123"));
  EXPECT_EQ(module.GetCommandLinePhoneNumberAndClearIt(), CVsString(""));

  std::string text = QorPackPhoneNumber("123");
  COPYDATASTRUCT record{};
  record.dwData = module.GetInterInstanceMessage();
  record.cbData = DWORD(text.size() + 1);
  record.lpData = &text[0];
  EXPECT_EQ(module.UnpackCommandLinePhoneNumber(&record), CVsString("123"));
  record.dwData += 1;
  EXPECT_EQ(module.UnpackCommandLinePhoneNumber(&record), CVsString(""));
}

TEST_F(Module, StoppingComponentsThatNeverStartedDoesNothing) {
  CQorSIPClientModule module;
  size_t threads = VsGetCVsProxyRegistrar()->GetThreadCount();
  module.UnregisterComponents();
  EXPECT_EQ(VsGetCVsProxyRegistrar()->GetThreadCount(), threads);
  // A shut-down before the loop runs posts nothing anywhere.
  module.Shutdown();
}

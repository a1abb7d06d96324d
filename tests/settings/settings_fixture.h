// Test fixture: a temporary HOME with its registry file, a program directory for
// Fenwa.ini and the language files, and the process's settings store reloaded
// from the built-in INI.
#pragma once

#include "settings/qorsettings.h"
#include "foundation/vsregistry.h"
#include "portability/registry.h"
#include "portability/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

const char kOverrideKey[] = "SOFTWARE\\OndrelNetworksInc\\Fenwa";

inline std::string S(const CVsString &s) { return s.SafeGetStr(); }

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Enter("/tmp/fenwa-settings-XXXXXX", "home"));
    programDir_ = temp_.Dir() + "/program";
    mkdir(programDir_.c_str(), 0700);
    InitUnixRegistry();
    CQorSettingsStore &store = QorSettingsStore();
    store.SetOverrideKeyPath(nullptr);
    store.SetProgramDirectory(programDir_.c_str());
    store.SetQuestionHandler(nullptr);
    store.LoadIni(0);
  }
  void TearDown() override {
    RegShutdown();
    temp_.Leave();
  }
  // The program ends and starts again: the registry file is written and read back.
  void Restart() {
    RegShutdown();
    InitUnixRegistry();
  }
  void WriteProgramFile(const std::string &name, const std::string &text) {
    std::ofstream(programDir_ + "/" + name) << text;
  }
  std::string RegistryFile() const {
    std::ifstream in(RegGetFileName());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool RegistryText(const char *name, std::string &out) {
    CVsString v;
    if (!VsRegQueryStringValue(HKEY_CURRENT_USER, kOverrideKey, name, v))
      return false;
    out = v.SafeGetStr();
    return true;
  }
  bool RegistryHas(const char *name) {
    CVsList<CVsString> names;
    CVsList<DWORD> types;
    VsRegQuerySubValues(HKEY_CURRENT_USER, kOverrideKey, names, types);
    for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;)
      if (names.GetNext(pos).Compare(name, true) == 0)
        return true;
    return false;
  }

  TempHome temp_;
  std::string programDir_;
};

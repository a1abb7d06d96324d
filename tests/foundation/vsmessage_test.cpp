// Message lookup through a module's string table.
#include "foundation/vsmodule.h"
#include "foundation/vsstring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Goes through the const char* conversion so EXPECT_EQ compares contents and a failure prints the
// text itself.
std::string S(const CVsString &s) { return std::string(static_cast<const char *>(s)); }

TEST(VsMessage, ModuleTables) {
  CVsUtilsModule utils;
  utils.SetTables(VsGetCVsUtilsModuleHRESULTMap(), VsGetCVsUtilsModuleStringMap());
  // The {0, nullptr} entry ends the table, so this module knows id 7 and nothing else.
  static const STVsModuleString ownTexts[] = {{7, "seven"}, {0, nullptr}};
  CVsUtilsModule own;
  own.SetTables(nullptr, ownTexts);
  // A module with no tables must give an empty string for any id.
  CVsUtilsModule bare;  // no table

  int instance = 0;
  const struct {
    const char *name;
    CVsModuleBase *module;
    void *instance;
    unsigned id;
    const char *text;
    bool found;
  } cases[] = {
      {"utility 30", &utils, nullptr,
       30, "Unable to expand \"%s\", which might contain environment variables.", true},
      {"utility missing id", &utils, nullptr, 31, "", false},
      {"own table", &own, nullptr, 7, "seven", true},
      {"own table, other id", &own, nullptr, 30, "", false},
      {"module without a table", &bare, nullptr, 7, "", false},
      {"no module, no instance", nullptr, nullptr, 30, "", false},
      {"instance only", nullptr, &instance, 30, "", false},
  };
  for (const auto &c : cases) {
    // found starts as the opposite of the expected answer, so the check after the call proves the
    // lookup wrote it.
    bool found = !c.found;
    EXPECT_EQ(std::string(c.text), S(VsInternal_GetString(c.module, c.instance, c.id, &found))) << c.name;
    EXPECT_EQ(c.found, found) << c.name;
    // The same lookup with no place for the flag must still return the same text.
    EXPECT_EQ(std::string(c.text), S(VsInternal_GetString(c.module, c.instance, c.id, nullptr))) << c.name;
  }
}

}  // namespace

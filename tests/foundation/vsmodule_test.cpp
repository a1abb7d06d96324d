// Module objects: command-line splitting, running with copied arguments,
// set-up kinds, process entry order and the program's own path.
#include "foundation/vsmodule.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Test module that keeps the arguments handed to OnRun and logs each create, entry, exit and
// destroy hook into order, in call order.
class Recorder : public CVsModuleBase {
 public:
  int OnRun(int count, char **arguments) override {
    seen.clear();
    for (int i = 0; i < count; ++i)
      seen.push_back(arguments[i]);
    // argv-style arrays carry a null after the last entry; a null array counts as unterminated
    // here.
    terminatedByNull = arguments && arguments[count] == nullptr;
    // The raw pointers are kept so a test can compare them with the caller's own buffers.
    pointers.assign(arguments, arguments + count);
    // Returning count lets a test read, from the run call's result, how many arguments reached
    // OnRun.
    return count;
  }
  bool OnProcessEntry() override {
    order += "entry;";
    return true;
  }
  void OnProcessExit() override { order += "exit;"; }
  bool InternalCreateDestroyLibrary(bool create, bool) override {
    order += create ? "create;" : "destroy;";
    // Setting createResult to false makes library creation fail, so the entry path can be checked
    // for stopping early.
    return create ? createResult : true;
  }
  std::vector<std::string> seen;
  std::vector<char *> pointers;
  bool terminatedByNull = false;
  std::string order;
  bool createResult = true;
};

// Parses text with InternalParseCommandLine and returns the arguments it produced; when there are
// none, the argument array must be null rather than an empty array.
std::vector<std::string> Split(const char *text) {
  Recorder module;
  module.InternalParseCommandLine(text, false);
  std::vector<std::string> out;
  for (int i = 0; i < module.GetArgumentCount(); ++i)
    out.push_back(module.GetArguments()[i]);
  if (module.GetArgumentCount() == 0) {
    EXPECT_EQ(module.GetArguments(), nullptr) << (text ? text : "(null)");
  }
  return out;
}

TEST(Modules, SplitsCommandLines) {
  struct Case {
    const char *text;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {nullptr, {}},
      {"  x   y ", {"x", "y"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      // After a closing quote nothing starts until a space.
      {"\"b c\"x y", {"b c", "y"}},
      {"prog -headless 123", {"prog", "-headless", "123"}},
      {"\"\"", {""}},
      // Tabs do not separate.
      {"a\tb", {"a\tb"}},
      {"\"unterminated quote", {"unterminated quote"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Split(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(Modules, RunsWithCopiesAndSkipsTheFirst) {
  Recorder module;
  char prog[] = "prog", headless[] = "-headless", number[] = "123";
  char *argv[] = {prog, headless, number, nullptr};
  // With the last flag true, the first argument is dropped: three arguments give 2, and OnRun sees
  // only "-headless" and "123".
  EXPECT_EQ(VsInternalRun(&module, 3, argv, true), 2);
  EXPECT_EQ(module.seen, (std::vector<std::string>{"-headless", "123"}));
  EXPECT_TRUE(module.terminatedByNull);
  // The module saw copies, not the caller's strings.
  EXPECT_NE(module.pointers[0], headless);
  // Zero arguments still give OnRun a null-terminated array.
  EXPECT_EQ(VsInternalRun(&module, 0, argv, true), 0);
  EXPECT_TRUE(module.terminatedByNull);
  // With the flag false, all three arguments are passed on.
  EXPECT_EQ(VsInternalRun(&module, 3, argv, false), 3);
  wchar_t wide1[] = L"caf\u00e9", wide2[] = L"x";
  wchar_t *wargv[] = {wide1, wide2, nullptr};
  // Wide arguments reach OnRun as UTF-8, so the accented letter arrives as the two bytes C3 A9.
  EXPECT_EQ(VsInternalRun(&module, 2, wargv, false), 2);
  EXPECT_EQ(module.seen, (std::vector<std::string>{"caf\xc3\xa9", "x"}));
  // Without a module nothing runs, and the result is -1.
  EXPECT_EQ(VsInternalRun(nullptr, 3, argv, false), -1);
  // A whole command line is split the way Split shows: the quoted "two three" stays one argument.
  EXPECT_EQ(VsInternalRun(&module, 0, "one \"two three\"", false), 2);
  EXPECT_EQ(module.seen, (std::vector<std::string>{"one", "two three"}));
  EXPECT_EQ(VsInternalRun(&module, 0, static_cast<const char *>(nullptr), false), -1);
}

TEST(Modules, SetUpKindsAndEntryOrder) {
  Recorder lib;
  // The two handles are arbitrary non-null values; only the set-up kind and the stored path are
  // checked.
  lib.InternalSetupLib(reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2), "/opt/x/lib");
  EXPECT_FALSE(lib.IsDll());
  EXPECT_FALSE(lib.IsExe());
  EXPECT_TRUE(lib.IsLibrary());
  EXPECT_FALSE(lib.IsService());
  EXPECT_STREQ(static_cast<const char *>(lib.GetModuleFilePath()), "/opt/x/lib");
  Recorder exe;
  // Before any set-up, the instance is the handle value -1.
  EXPECT_EQ(exe.GetInstance(), reinterpret_cast<HANDLE>(intptr_t(-1)));
  // The stored command line has two words, and InternalRun passes both on, so it returns 2; show
  // command 3 is kept as given.
  exe.InternalSetupWinMainExe(reinterpret_cast<HANDLE>(7), "fenwa -headless", 3);
  EXPECT_TRUE(exe.IsExe());
  EXPECT_EQ(exe.GetShowCommand(), 3);
  EXPECT_EQ(exe.InternalRun(), 2);
  EXPECT_TRUE(exe.InternalProcessEntry());
  EXPECT_TRUE(exe.InternalProcessExit());
  // Entry runs library creation before OnProcessEntry; exit runs OnProcessExit before destruction.
  EXPECT_EQ(exe.order, "create;entry;exit;destroy;");
  Recorder failing;
  failing.createResult = false;
  // When creation fails, entry returns false, OnProcessEntry is never reached, and no destroy
  // follows.
  EXPECT_FALSE(failing.InternalProcessEntry());
  EXPECT_EQ(failing.order, "create;");
}

TEST(Modules, TheProgramsPathIsItsFile) {
  // The buffer is zero-filled, and readlink is allowed at most PATH_MAX bytes, so the final byte
  // stays zero, since readlink writes no terminator.
  char expected[PATH_MAX + 1] = {};
  ASSERT_GT(readlink("/proc/self/exe", expected, PATH_MAX), 0);
  Recorder exe;
  // The standard exe set-up must record the running program's absolute path.
  exe.InternalSetupStandardExe();
  std::string path = static_cast<const char *>(exe.GetModuleFilePath());
  EXPECT_EQ(path, expected);
  EXPECT_EQ(path[0], '/');
}

TEST(Modules, ApplicationInstanceName) {
  // Created with new and released at the end with Unreference, not delete.
  CVsUtilsModule *module = new CVsUtilsModule();
  // Registers the module globally; CVsUtilsModuleRun and VsInternalGetApplicationInstanceName act
  // on whichever module is registered.
  VsSetCVsUtilsModule(module);
  EXPECT_TRUE(module->InternalProcessEntry());
  EXPECT_TRUE(module->GetApplicationInstanceName().IsEmpty());
  module->SetApplicationInstanceName("Fenwa");
  EXPECT_STREQ(static_cast<const char *>(module->GetApplicationInstanceName()), "Fenwa");
  EXPECT_EQ(CVsUtilsModuleRun(), 0);
  module->InternalProcessExit();
  // After process exit, the name is empty again.
  EXPECT_TRUE(VsInternalGetApplicationInstanceName().IsEmpty());
  VsSetCVsUtilsModule(nullptr);
  // With no module registered, running gives -1.
  EXPECT_EQ(CVsUtilsModuleRun(), -1);
  module->Unreference();
}

}  // namespace

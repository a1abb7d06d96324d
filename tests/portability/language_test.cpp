// The language chooser as a user meets it: the program started with
// "-language" beside its language files, on a private X server, answered
// with the keyboard; the choice must be in the registry file afterwards.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/xvfb_tools.h"

namespace {

using xvfb_tools::RunTool;

// Shared by the environment and the test; when SetUp does not start it, the test treats its empty
// Display() as Xvfb or xdotool being absent and skips.
xvfb_tools::XvfbServer g_xvfb;

class XServer : public ::testing::Environment {
 public:
  // The server is started only when both tools exist, so machines without them skip the test
  // instead of failing in SetUp.
  void SetUp() override {
    if (xvfb_tools::HaveTool("Xvfb") && xvfb_tools::HaveTool("xdotool")) {
      ASSERT_FALSE(g_xvfb.Start().empty()) << "Xvfb did not report its display";
    }
  }
  void TearDown() override { g_xvfb.Stop(); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

// Strips only trailing newlines and spaces, so tool output such as a window id followed by a
// newline compares equal to the bare value.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

TEST(LanguageChooser, TheChosenLanguageFileIsStoredForTheNextStart) {
  if (g_xvfb.Display().empty())
    GTEST_SKIP() << "Xvfb or xdotool is not installed";
  if (!xvfb_tools::HaveTool("xmllint"))
    GTEST_SKIP() << "xmllint is not installed";
  // keys are sent in order to the chooser window; stored is the exact text expected under the
  // language key, and the cancelled case expects nothing, which is what XPath string() gives when
  // no such key exists.
  struct Case {
    const char *what;
    std::vector<std::string> keys;
    const char *stored;
  } cases[] = {
      {"the last language", {"End", "Return"}, "language_Svenska.ini"},
      {"English", {"Home", "Return"}, "default"},
      {"cancelled", {"Escape"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/language_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string home = tmpl, dir = home + "/program", binary = dir + "/fenwa";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, RunTool({"cp", FENWA_BINARY, binary}));
    // Each language file holds only a section header, which is enough for it to appear as a
    // choice.
    for (const char *name : {"language_Deutsch.ini", "language_Svenska.ini"})
      std::ofstream(dir + "/" + name) << "[ui_messages]\n";

    // HOME is replaced so the registry file lands in the temporary tree, DISPLAY points at the
    // private server, and XDG_ variables are dropped so only the new HOME is passed as a location.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("HOME=", 0) != 0 && v.rfind("DISPLAY=", 0) != 0 && v.rfind("XDG_", 0) != 0)
        env.push_back(v);
    }
    env.push_back("HOME=" + home);
    env.push_back("DISPLAY=" + g_xvfb.Display());
    std::vector<char *> envp;
    // The pointers point into env's strings, so env must not be resized or changed until
    // posix_spawn has returned.
    for (std::string &v : env)
      envp.push_back(&v[0]);
    envp.push_back(nullptr);
    const std::string log = home + "/run.log";
    char *argv[] = {const_cast<char *>(binary.c_str()), const_cast<char *>("-language"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The open onto descriptor 1 must come before the dup2, so stderr copies the log descriptor
    // rather than the test's own stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&actions);

    std::vector<std::string> display = {"env", "DISPLAY=" + g_xvfb.Display()};
    // Prefixes every helper with env DISPLAY=..., so xdotool reaches the private server whatever
    // the test process's own environment says.
    auto tool = [&](std::vector<std::string> args, std::string *out = nullptr) {
      args.insert(args.begin(), display.begin(), display.end());
      return RunTool(args, out);
    };
    std::string window;
    // --sync makes xdotool wait until the window appears, and timeout caps that wait at 60
    // seconds; on failure window stays empty and no keys are sent, leaving the wait below to
    // report the hang.
    EXPECT_EQ(0, tool({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                       "^Choose a Language$"},
                      &window));
    window = Trim(window);
    if (!window.empty()) {
      // Focus is set first so the keys reach the chooser; --delay spaces them 100 ms apart.
      tool({"xdotool", "windowfocus", "--sync", window});
      std::vector<std::string> keys = {"xdotool", "key", "--delay", "100"};
      keys.insert(keys.end(), c.keys.begin(), c.keys.end());
      EXPECT_EQ(0, tool(keys));
    }
    int status = -1;
    // Polls every 20 ms for up to 30 seconds; on timeout the child is killed and reaped so it does
    // not linger as a zombie.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end after the chooser";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string text;
    // The log text is attached to the failure messages below.
    RunTool({"cat", log}, &text);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    std::string stored;
    RunTool({"xmllint", "--xpath", "string(//key[@id='language:ini_file'])", home + "/.Qorrc"}, &stored);
    EXPECT_EQ(c.stored, Trim(stored)) << text;
    // Each case starts from a fresh temporary tree, so nothing stored by an earlier case leaks
    // into the next.
    RunTool({"rm", "-rf", home});
  }
}

}  // namespace

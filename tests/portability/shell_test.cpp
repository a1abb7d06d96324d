// Browser launch: a fake browser first on PATH logs the argument vector it
// was started with, so any shell between the call and the browser would show
// (a split or rewritten URL, or a command run from inside the URL).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portability/shell.h"

namespace {

struct Case {
  const char *url;
  bool accepted;
};

// The cases pin down what ShellUrlAcceptable accepts. The scheme matches regardless of case, since
// "HTTPS" passes. Quotes, semicolons and '$' are allowed. Blanks, double quotes, backticks,
// newlines and any '%' not followed by two hex digits are refused, as are empty hosts and schemes
// other than http and https.
TEST(ShellUrl, OnlyHttpAndHttpsMadeOfUrlCharacters) {
  const Case cases[] = {
      {"http://example.test/", true},
      {"HTTPS://example.test/a?b=c&d=%2F#frag", true},
      {"http://127.0.0.1/a';touch$IFS/tmp/x;'", true},  // all RFC 3986 characters
      {"http://127.0.0.1/a'; touch /tmp/pwned; '", false},  // blanks are not
      {"http://x/\"quoted\"", false},
      {"http://x/a`id`", false},
      {"http://x/a\nb", false},
      {"http://x/%zz", false},
      {"http://x/%4", false},
      {"http://", false},
      {"ftp://example.test/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ShellUrlAcceptable(c.url), c.accepted) << c.url;
  // A null pointer must give false, like the empty string.
  EXPECT_FALSE(ShellUrlAcceptable(nullptr));
}

// Each test gets a fresh temporary directory holding a fake x-www-browser, and PATH is set to that
// directory alone. TearDown restores PATH, kills every recorded browser and deletes the directory.
class FakeBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shell_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/argv.log";
    std::string script = dir_ + "/x-www-browser";
    // Each argument is written followed by a NUL, so spaces and quotes survive intact, and a
    // newline ends each start. Because of exec, the pid written first is that of the sleep, which
    // keeps the browser alive for 30 s.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo $$ >> '" << dir_ << "/pids'\n"
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << log_ << "'\n"
                          << "printf '\\n' >> '" << log_ << "'\n"
                          << "exec /bin/sleep 30\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const char *path = getenv("PATH");
    // If PATH was unset, it is restored as an empty string.
    oldPath_ = path ? path : "";
    setenv("PATH", dir_.c_str(), 1);  // nothing but the fake browser can be found
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::ifstream pids(dir_ + "/pids");
    // SIGTERM reaches the sleep that each start left running.
    for (int pid; pids >> pid;)
      kill(pid, SIGTERM);
    system(("rm -rf '" + dir_ + "'").c_str());
  }
  // One vector per start, each a list of arguments.
  std::vector<std::vector<std::string>> Starts() {
    // The log is read whole, and each newline-ended line becomes one start, split at NULs. For
    // example, "a\0b c\0\n" gives {"a", "b c"}. A start with no arguments gives an empty vector.
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::vector<std::string>> starts;
    std::string line;
    std::istringstream lines(ss.str());
    while (std::getline(lines, line)) {
      std::vector<std::string> args;
      size_t from = 0;
      for (size_t nul; (nul = line.find('\0', from)) != std::string::npos; from = nul + 1)
        args.push_back(line.substr(from, nul - from));
      starts.push_back(args);
    }
    return starts;
  }
  // Polls up to 500 times, 10 ms apart, for roughly 5 s in all, because the browser appears
  // asynchronously.
  bool WaitForStarts(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Starts().size() >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Only cbSize, the verb and the file are filled in, and the result of ShellExecuteEx is returned
  // unchanged.
  BOOL Open(const std::string &url, const char *verb = "open") {
    SHELLEXECUTEINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = verb;
    info.lpFile = url.c_str();
    return ShellExecuteEx(&info);
  }

  std::string dir_, log_, oldPath_;
};

// These URLs pass ShellUrlAcceptable, so they must reach the browser as exactly one argument equal
// to the URL, and the touch inside them must never run.
TEST_F(FakeBrowser, UrlReachesTheBrowserAsOneArgumentWithoutAShell) {
  const std::string pwned = dir_ + "/pwned";
  const std::vector<std::string> urls = {"http://127.0.0.1/a';touch$IFS" + pwned + ";'",
                                         "https://127.0.0.1/a';touch$IFS" + pwned + ";'"};
  for (const std::string &url : urls) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(url), 1) << url;
    // The browser keeps running (30 s); the call does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << url;
  }
  ASSERT_TRUE(WaitForStarts(2));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(starts[i], std::vector<std::string>{urls[i]});
  // The pause gives a late shell command time to create the file before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(access(pwned.c_str(), F_OK), 0) << "a command inside the URL ran";
}

// Each refusal must return 0 and start nothing: a blank in the URL, ftp, a verb other than open, a
// null verb, no file, and a null info.
TEST_F(FakeBrowser, RefusedUrlsAndVerbsStartNothing) {
  const std::string pwned = dir_ + "/pwned";
  EXPECT_EQ(Open("http://127.0.0.1/a'; touch " + pwned + "; '"), 0);
  EXPECT_EQ(Open("ftp://127.0.0.1/file"), 0);
  EXPECT_EQ(Open("http://127.0.0.1/", "print"), 0);
  EXPECT_EQ(Open("http://127.0.0.1/", nullptr), 0);
  // cbSize is deliberately left zero and lpFile null.
  SHELLEXECUTEINFO info{};
  info.lpVerb = "open";
  EXPECT_EQ(ShellExecuteEx(&info), 0);  // no file
  EXPECT_EQ(ShellExecuteEx(nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Starts().empty());
  EXPECT_NE(access(pwned.c_str(), F_OK), 0);
}

// Relative names, missing files, directories, empty strings and null are refused. In the accepted
// file's URL, the space becomes %20 and ';' becomes %3B, while '$', '(' and ')' stay as they are.
TEST_F(FakeBrowser, LocalFilesOpenAsFileUrlsOnlyWhenTheyExist) {
  // A name a shell would act on; the browser gets one escaped file URL.
  const std::string help = dir_ + "/help page;$(id).html";
  std::ofstream(help) << "<html></html>";
  mkdir((dir_ + "/folder").c_str(), 0700);
  EXPECT_EQ(ShellOpenLocalFile(help.c_str()), 1);
  for (const std::string &refused : {std::string("help.html"), dir_ + "/missing.html", dir_ + "/folder",
                                     std::string("")})
    EXPECT_EQ(ShellOpenLocalFile(refused.c_str()), 0) << refused;
  EXPECT_EQ(ShellOpenLocalFile(nullptr), 0);
  ASSERT_TRUE(WaitForStarts(1));
  // The wait lets any start from a refused call show up before the starts are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], std::vector<std::string>{"file://" + dir_ + "/help%20page%3B$(id).html"});
}

TEST_F(FakeBrowser, NoBrowserFoundGivesZero) {
  // No directory on PATH holds a browser, and TearDown restores PATH afterwards.
  setenv("PATH", "/nonexistent-dir", 1);
  EXPECT_EQ(Open("http://127.0.0.1/"), 0);
}

}  // namespace

// The phone program as a user starts it: a private X server, a fresh home
// directory per case, the program run as a child process.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_namespace.h"
#include "python_server.h"
#include "xvfb_tools.h"

extern char **environ;

namespace {

xvfb_tools::XvfbServer g_xvfb;
std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    g_display = g_xvfb.Start();
    ASSERT_FALSE(g_display.empty()) << "Xvfb did not report its display";
  }
  void TearDown() override { g_xvfb.Stop(); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a command, and its exit status.
std::string Capture(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
    out.append(buffer, n);
  int s = pclose(p);
  if (status)
    *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenwa_program_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_home = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    Capture("rm -rf '" + m_home + "'");
  }

  // Starts the program with its output in <home>/<log>.
  pid_t Start(const std::vector<std::string> &args, const std::string &log, bool display = true,
              const std::string &binary = FENWA_BINARY) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("XDG_", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + m_home);
    if (display)
      env.push_back("DISPLAY=" + g_display);
    std::string logPath = m_home + "/" + log;
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> argv{const_cast<char *>(binary.c_str())};
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char *> envp;
      for (std::string &v : env)
        envp.push_back(&v[0]);
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    m_children.push_back(pid);
    return pid;
  }

  // Waits are generous: a loaded CI machine (sanitizer build, two cores)
  // needs many times the half second a start takes alone. On a time-out the
  // state of the X server and of the programs is printed.
  bool WaitForLog(const std::string &log, const std::string &text, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (ReadFile(m_home + "/" + log).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "no \"%s\" in %s within %d ms\n%s", text.c_str(), log.c_str(), ms, State().c_str());
    return false;
  }

  // The exit status, -2 when it did not end in time, -1 when killed by a signal.
  int WaitExit(pid_t pid, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        fprintf(stderr, "program %d did not end within %d ms\n%s", int(pid), ms, State().c_str());
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether the X server answers, and where it and the programs wait.
  std::string State() { return xvfb_tools::DescribeStall(g_display); }

  // Polls for a visible window of that exact title; 0 when it did not show.
  // On failure *why says whether the program ended, and where it waits.
  unsigned long WaitForWindow(pid_t pid, const std::string &title, std::string *why, int ms = 60000) {
    std::vector<std::string> env = {"DISPLAY=" + g_display, "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::string out;
      if (xvfb_tools::RunTool({"timeout", "10", "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &out,
                              false, &env) == 0) {
        unsigned long id = strtoul(out.c_str(), nullptr, 10);
        if (id)
          return id;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
        *why = WIFEXITED(status) ? "the program ended with status " + std::to_string(WEXITSTATUS(status))
                                 : "the program died of signal " + std::to_string(WTERMSIG(status));
        *why += xvfb_tools::ServerAnswers(atoi(g_display.c_str() + 1), 3000)
                    ? " (the X server answers a new connection)"
                    : " (the X server does NOT answer a new connection)";
        return 0;
      }
      if (std::chrono::steady_clock::now() > end)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string windows, stacks;
    xvfb_tools::RunTool({"timeout", "10", "xdotool", "search", "--name", "."}, &windows, false, &env);
    if (xvfb_tools::HaveTool("gdb"))
      xvfb_tools::RunTool({"timeout", "30", "gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"},
                          &stacks, true);
    *why = "still running; windows: " + windows + "\nthreads:\n" + stacks;
    return 0;
  }

  // Sends keys to a box until it goes (a key can be lost while the box is
  // still taking focus); every tool call is bounded.
  bool AnswerBox(unsigned long window, const std::string &title, const std::string &keys) {
    std::vector<std::string> env = {"DISPLAY=" + g_display, "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    const std::string id = std::to_string(window);
    for (int attempt = 0; attempt < 10; ++attempt) {
      xvfb_tools::RunTool({"timeout", "10", "xdotool", "windowfocus", "--sync", id}, nullptr, false, &env);
      xvfb_tools::RunTool({"timeout", "10", "xdotool", "key", "--window", id, keys}, nullptr, false, &env);
      bool gone = xvfb_tools::WaitFor(
          [&] {
            std::string out;
            xvfb_tools::RunTool({"timeout", "10", "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                &out, false, &env);
            return out.find(id) == std::string::npos;
          },
          1500);
      if (gone)
        return true;
    }
    return false;
  }

  std::string Qorrc() const { return m_home + "/.Qorrc"; }
  // Settings of a phone that ran before: a first start would open the audio
  // tuning wizard over the window, and a start waits for the wizard when it
  // asks early.
  void WriteSettingsOfAnEarlierStart() const {
    {
      std::ofstream out(Qorrc());
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <branch id=\"SOFTWARE\">\n"
             "    <branch id=\"OndrelNetworksInc\">\n      <branch id=\"Fenwa\">\n"
             "        <key id=\"general:CleanedRegistryAtPrivateBuildNumber\" type=\"string\">1105d</key>\n"
             "        <key id=\"general:UpgradedRegistryAtPrivateBuildNumber\" type=\"string\">1105d</key>\n"
             "        <key id=\"audio_tuning_wizard:ShownAudioTuningWizardOnce\" type=\"dword\">1</key>\n"
             "      </branch>\n    </branch>\n  </branch>\n</root>\n";
    }
    chmod(Qorrc().c_str(), 0600);
  }
  bool RegistryIsValid() const {
    int status = -1;
    Capture("xmllint --noout '" + Qorrc() + "' 2>&1", &status);
    return status == 0;
  }
  std::string XPath(const std::string &expression) const {
    std::string value = Capture("xmllint --xpath \"" + expression + "\" '" + Qorrc() + "' 2>/dev/null");
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    return value;
  }

  // A copy of the program in a directory of its own below the home (its
  // Fenwa.ini goes beside it); the copy's path, or "" with a failure.
  std::string CopyProgram(const std::string &name) {
    std::string dir = m_home + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    int status = -1;
    Capture("cp '" FENWA_BINARY "' '" + dir + "/fenwa'", &status);
    EXPECT_EQ(status, 0);
    return HasFailure() ? "" : dir + "/fenwa";
  }

  std::string m_home;
  std::vector<pid_t> m_children;
};

const char kUpgradeMarker[] = "string(//key[@id='general:UpgradedRegistryAtPrivateBuildNumber'])";

// Asks the window manager's way to close a top-level: WM_DELETE_WINDOW.
bool RequestClose(unsigned long window) {
  Display *display = XOpenDisplay(g_display.c_str());
  if (!display)
    return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(display, window, False, NoEventMask, &ev);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

// A free loopback UDP port (bound and released).
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

int IgnoreXError(Display *, XErrorEvent *) { return 0; }

// Whether a popup menu shows on the test's display: a viewable top-level
// window of the popup-menu type.
bool PopupMenuShown() {
  Display *display = XOpenDisplay(g_display.c_str());
  if (!display)
    return false;
  // A window may go between the listing and the questions about it.
  XErrorHandler before = XSetErrorHandler(IgnoreXError);
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom popupMenu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool shown = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
        continue;
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, left = 0;
      unsigned char *data = nullptr;
      if (XGetWindowProperty(display, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &n, &left, &data) ==
              Success &&
          data) {
        const Atom *atoms = reinterpret_cast<const Atom *>(data);
        for (unsigned long k = 0; k < n; ++k)
          shown = shown || atoms[k] == popupMenu;
        XFree(data);
      }
    }
    if (children)
      XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(before);
  XCloseDisplay(display);
  return shown;
}

}  // namespace

TEST_F(Program, HeadlessRunStopsInOrderAndWritesItsSettings) {
  pid_t pid = Start({"-headless"}, "run.log");
  ASSERT_TRUE(WaitForLog("run.log", "fenwa: running")) << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/run.log");
  std::string log = ReadFile(m_home + "/run.log");
  EXPECT_NE(log.find("fenwa: stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("has not acknowledged"), std::string::npos) << log;
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  EXPECT_TRUE(RegistryIsValid());
  EXPECT_EQ(XPath(kUpgradeMarker), "1105d");
}

TEST_F(Program, TheWindowShowsAndACloseRequestEndsTheProgram) {
  WriteSettingsOfAnEarlierStart();
  pid_t pid = Start({}, "run.log");
  ASSERT_TRUE(WaitForLog("run.log", "fenwa: running")) << ReadFile(m_home + "/run.log");
  std::string why;
  unsigned long window = WaitForWindow(pid, "Fenwa", &why);
  ASSERT_NE(window, 0ul) << "no visible window named Fenwa: " << why;
  // A second start reaches the window's own procedure with its number.
  pid_t second = Start({"789"}, "second.log");
  EXPECT_EQ(WaitExit(second, 30000), 0) << ReadFile(m_home + "/second.log");
  EXPECT_TRUE(WaitForLog("run.log", "number handed over by a second start: 789", 30000))
      << ReadFile(m_home + "/run.log");
  ASSERT_TRUE(RequestClose(window));
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/run.log");
  EXPECT_NE(ReadFile(m_home + "/run.log").find("fenwa: stopped"), std::string::npos);
  EXPECT_TRUE(RegistryIsValid());
  EXPECT_EQ(XPath(kUpgradeMarker), "1105d");
}

TEST_F(Program, WithoutADisplayItPanics) {
  pid_t pid = Start({}, "run.log", false);
  EXPECT_EQ(WaitExit(pid), 1);
  EXPECT_EQ(ReadFile(m_home + "/run.log").rfind("Panic: ", 0), 0u) << ReadFile(m_home + "/run.log");
}

// Headless, no display is needed: the toolkit is not started at all.
TEST_F(Program, HeadlessRunsWithoutADisplay) {
  pid_t pid = Start({"-headless"}, "run.log", false);
  ASSERT_TRUE(WaitForLog("run.log", "fenwa: running")) << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/run.log");
  EXPECT_EQ(ReadFile(m_home + "/run.log").find("Panic"), std::string::npos) << ReadFile(m_home + "/run.log");
  EXPECT_TRUE(RegistryIsValid());
}

TEST_F(Program, ASecondStartHandsItsNumberOverAndEnds) {
  pid_t first = Start({"-headless", "123"}, "first.log");
  ASSERT_TRUE(WaitForLog("first.log", "fenwa: running")) << ReadFile(m_home + "/first.log");
  auto start = std::chrono::steady_clock::now();
  pid_t second = Start({"456"}, "second.log");
  EXPECT_EQ(WaitExit(second, 15000), 0) << ReadFile(m_home + "/second.log");
  // It must not wait on the first one; a loaded machine needs a few seconds
  // for a start alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  EXPECT_TRUE(WaitForLog("first.log", "number handed over by a second start: 456", 30000))
      << ReadFile(m_home + "/first.log");
  // A second start without a number just ends; it runs nothing of its own.
  pid_t third = Start({}, "third.log");
  EXPECT_EQ(WaitExit(third, 30000), 0) << ReadFile(m_home + "/third.log");
  EXPECT_EQ(ReadFile(m_home + "/third.log").find("fenwa: running"), std::string::npos);

  ASSERT_EQ(kill(first, SIGTERM), 0);
  EXPECT_EQ(WaitExit(first), 0) << ReadFile(m_home + "/first.log");
  EXPECT_TRUE(RegistryIsValid());
}

// A first start opens the tuning wizard over the window; a number handed
// over while that dialog runs its own loop still reaches the phone, and the
// second start says so only then.
TEST_F(Program, ANumberHandedOverWhileADialogIsOpenIsTaken) {
  std::string dir = m_home + "/program", binary = CopyProgram("program");
  ASSERT_FALSE(binary.empty());
  const int sip = FreeUdpPort();
  ASSERT_GT(sip, 0);
  std::ofstream(dir + "/Fenwa.ini") << "[general]\nShouldRegister=0\n"
                                    << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort="
                                    << sip << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort="
                                    << (sip + 2) % 50000 + 10000 << "\n[STUN]\nForceFirewallType=0\n";
  pid_t pid = Start({}, "run.log", true, binary);
  std::string why;
  unsigned long wizard = WaitForWindow(pid, "Audio Tuning Wizard", &why);
  ASSERT_NE(wizard, 0ul) << "no tuning wizard: " << why << ReadFile(m_home + "/run.log");
  pid_t second = Start({"789"}, "second.log", true, binary);
  // A second start that gave up has lost the number: nothing more to wait for.
  ASSERT_EQ(WaitExit(second, 60000), 0) << ReadFile(m_home + "/second.log") << ReadFile(m_home + "/run.log");
  EXPECT_NE(ReadFile(m_home + "/second.log").find("the number was handed over"), std::string::npos)
      << ReadFile(m_home + "/second.log");
  EXPECT_TRUE(WaitForLog("run.log", "number handed over by a second start: 789", 30000))
      << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/run.log");
}

// Help, or an option the program does not know: the usage on standard error
// and status 2, before anything starts (no display needed, no settings file).
TEST_F(Program, HelpAndUnknownOptionsPrintTheUsageAndEnd) {
  const struct {
    const char *arg;
    const char *said;
  } cases[] = {{"--help", "usage: fenwa"}, {"-bogus", "unknown option -bogus"}};
  for (const auto &c : cases) {
    const std::string log = std::string("run") + c.arg + ".log";
    pid_t pid = Start({c.arg}, log, false);
    EXPECT_EQ(WaitExit(pid), 2) << c.arg << ReadFile(m_home + "/" + log);
    const std::string out = ReadFile(m_home + "/" + log);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_NE(out.find("-headless"), std::string::npos) << out;
    EXPECT_EQ(out.find("Panic"), std::string::npos) << out;
  }
  EXPECT_NE(access(Qorrc().c_str(), F_OK), 0);
}

// A settings file without the clean marker (made by hand, restored, seeded
// by an administrator) is cleaned at start, but only after a copy of it is
// kept beside it; a new user's start has nothing to keep.
TEST_F(Program, TheCleanAtStartKeepsACopyOfWhatItDeletes) {
  auto Copies = [this] {
    return Capture("ls -a '" + m_home + "' | grep '^.Qorrc.before-clean-' 2>/dev/null");
  };
  pid_t fresh = Start({"-headless"}, "fresh.log");
  ASSERT_TRUE(WaitForLog("fresh.log", "fenwa: running")) << ReadFile(m_home + "/fresh.log");
  ASSERT_EQ(kill(fresh, SIGTERM), 0);
  EXPECT_EQ(WaitExit(fresh), 0);
  EXPECT_EQ(Copies(), "");
  Capture("rm -f '" + Qorrc() + "'");

  {
    std::ofstream out(Qorrc());
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <branch id=\"SOFTWARE\">\n"
           "    <branch id=\"OndrelNetworksInc\">\n      <branch id=\"Fenwa\">\n"
           "        <key id=\"general:Username\" type=\"string\">restored-alice</key>\n"
           "      </branch>\n    </branch>\n  </branch>\n</root>\n";
  }
  chmod(Qorrc().c_str(), 0600);
  pid_t pid = Start({"-headless"}, "run.log");
  ASSERT_TRUE(WaitForLog("run.log", "fenwa: running")) << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  std::string copies = Copies();
  ASSERT_FALSE(copies.empty()) << ReadFile(m_home + "/run.log");
  std::string copy = m_home + "/" + copies.substr(0, copies.find('\n'));
  EXPECT_NE(ReadFile(copy).find("restored-alice"), std::string::npos) << ReadFile(copy);
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(m_home + "/run.log").find("kept in " + copy), std::string::npos) << ReadFile(m_home + "/run.log");
  // The clean itself still happened.
  EXPECT_EQ(XPath("string(//key[@id='general:Username'])"), "");
}

// A run whose settings cannot be written at the end says so with a status
// of its own, not the one of settings that could not be loaded.
TEST_F(Program, AFailedFinalSaveHasItsOwnStatus) {
  // The flush lock beside the file cannot be opened, so no save succeeds
  // (also for root, whom a read-only directory would not stop).
  ASSERT_EQ(mkdir((Qorrc() + ".lock").c_str(), 0700), 0);
  pid_t pid = Start({"-headless"}, "run.log");
  ASSERT_TRUE(WaitForLog("run.log", "fenwa: running")) << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 6) << ReadFile(m_home + "/run.log");
  EXPECT_NE(ReadFile(m_home + "/run.log").find("the settings file could not be written"), std::string::npos);
}

// A first run headless cannot show the tuning wizard, so it does not count
// as shown: the next windowed run still offers it.
TEST_F(Program, AHeadlessFirstRunLeavesTheTuningWizardToAWindowedRun) {
  std::string dir = m_home + "/program", binary = CopyProgram("program");
  ASSERT_FALSE(binary.empty());
  const int sip = FreeUdpPort(), proxy = FreeUdpPort();
  ASSERT_GT(sip, 0);
  ASSERT_GT(proxy, 0);
  // Registration comes after the wizard's turn: a REGISTER shows that the
  // engine went past it.
  std::ofstream(dir + "/Fenwa.ini") << "[general]\nUsername=alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << proxy
                                    << "\nShouldRegister=1\n"
                                    << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort="
                                    << sip << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort="
                                    << (sip + 2) % 50000 + 10000 << "\n[STUN]\nForceFirewallType=0\n";
  pid_t headless = Start({"-headless"}, "headless.log", true, binary);
  ASSERT_TRUE(WaitForLog("headless.log", "REGISTER sip:", 60000)) << ReadFile(m_home + "/headless.log");
  ASSERT_EQ(kill(headless, SIGTERM), 0);
  EXPECT_EQ(WaitExit(headless), 0) << ReadFile(m_home + "/headless.log");
  EXPECT_NE(XPath("string(//key[@id='audio_tuning_wizard:ShownAudioTuningWizardOnce'])"), "1");

  pid_t windowed = Start({}, "windowed.log", true, binary);
  std::string why;
  EXPECT_NE(WaitForWindow(windowed, "Audio Tuning Wizard", &why), 0ul)
      << "no tuning wizard: " << why << ReadFile(m_home + "/windowed.log");
  ASSERT_EQ(kill(windowed, SIGTERM), 0);
  EXPECT_EQ(WaitExit(windowed), 0) << ReadFile(m_home + "/windowed.log");
}

// SIGTERM stops a registered phone as closing its window does: the account
// is unregistered before the program ends, not left to expire.
TEST_F(Program, ASignalUnregistersBeforeTheProgramEnds) {
  std::string dir = m_home + "/program", binary = CopyProgram("program");
  ASSERT_FALSE(binary.empty());
  const std::string portFile = m_home + "/registrar.port", requests = m_home + "/registrar.log";
  pid_t registrar = -1;
  int proxy = 0;
  ASSERT_TRUE(python_server::Start({FENWA_SOURCE_DIR "/tests/app/registrar.py", portFile, requests}, portFile,
                                   &registrar, &proxy));
  python_server::StopAtExit stop{&registrar};
  const int sip = FreeUdpPort();
  ASSERT_GT(sip, 0);
  std::ofstream(dir + "/Fenwa.ini") << "[general]\nUsername=alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << proxy
                                    << "\nPassword=pw\nShouldRegister=1\n"
                                    << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort="
                                    << sip << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort="
                                    << (sip + 2) % 50000 + 10000 << "\n[STUN]\nForceFirewallType=0\n"
                                    << "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n";
  pid_t pid = Start({"-headless"}, "run.log", true, binary);
  ASSERT_TRUE(WaitForLog("run.log", "SIP/2.0 200 OK", 60000)) << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/run.log");
  std::string seen = ReadFile(requests);
  std::transform(seen.begin(), seen.end(), seen.begin(), [](unsigned char c) { return char(tolower(c)); });
  EXPECT_TRUE(seen.find("expires: 0\r\n") != std::string::npos || seen.find("expires=0") != std::string::npos)
      << "no unregistering REGISTER:\n" << ReadFile(requests) << ReadFile(m_home + "/run.log");
}

TEST_F(Program, RefusedSettingsKeysLeaveTheSettingsAlone) {
  {
    std::ofstream out(Qorrc());
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <branch id=\"SOFTWARE\">\n"
           "    <branch id=\"OndrelNetworksInc\">\n      <branch id=\"Fenwa\">\n"
           "        <key id=\"general:ProxyServer\" type=\"string\">sip.example.test</key>\n"
           "      </branch>\n    </branch>\n  </branch>\n</root>\n";
  }
  chmod(Qorrc().c_str(), 0600);
  const std::string cases[] = {"-r=", "-r=SOFTWARE", "-r=Other\\Key", "-r=SOFTWARE\\" + std::string(20000, 'A')};
  for (const std::string &arg : cases) {
    pid_t pid = Start({"-headless", arg}, "run.log");
    EXPECT_EQ(WaitExit(pid), 2) << arg.substr(0, 20) << ReadFile(m_home + "/run.log");
    EXPECT_EQ(XPath("count(/*/branch[@id='SOFTWARE'])"), "1") << arg.substr(0, 20);
    EXPECT_EQ(XPath("string(//key[@id='general:ProxyServer'])"), "sip.example.test") << arg.substr(0, 20);
  }
  EXPECT_NE(ReadFile(m_home + "/run.log").find("-r= needs a registry key below SOFTWARE"), std::string::npos);
}

// A start that fails ends with a non-zero status, and what it wrote to the
// settings on the way (the upgrade marker) is on disk.
TEST_F(Program, AFailedStartEndsNonZeroWithItsSettingsWritten) {
  std::string dir = m_home + "/program", binary = CopyProgram("program");
  ASSERT_FALSE(binary.empty());
  {
    std::ofstream ini(dir + "/Fenwa.ini");
    ini << "[general]\nPrivateBuildNumber=1104a\n";
  }
  pid_t pid = Start({"-headless"}, "run.log", true, binary);
  EXPECT_EQ(WaitExit(pid), 3) << ReadFile(m_home + "/run.log");
  EXPECT_NE(ReadFile(m_home + "/run.log").find("Fenwa INI file out of date"), std::string::npos);
  EXPECT_TRUE(RegistryIsValid());
  EXPECT_EQ(XPath(kUpgradeMarker), "1105d");
}

// Headless, the diagnostics go to standard error, and they hide what the
// diagnostics window hides: a packet that carries the stored password, a
// Basic credential and a password field shows each of them masked.
TEST_F(Program, HeadlessDiagnosticsHideTheStoredPassword) {
  const std::string secret = "Tr0ub4dor-x9";
  std::string dir = m_home + "/program", binary = CopyProgram("program");
  ASSERT_FALSE(binary.empty());
  const int sip = FreeUdpPort(), proxy = FreeUdpPort();
  ASSERT_GT(sip, 0);
  std::ofstream(dir + "/Fenwa.ini") << "[general]\nUsername=alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << proxy
                                    << "\nPassword=" << secret << "\nShouldRegister=0\n"
                                    << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort="
                                    << sip << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort="
                                    << (sip + 2) % 50000 + 10000 << "\n[STUN]\nForceFirewallType=0\n";
  pid_t pid = Start({"-headless"}, "run.log", true, binary);
  ASSERT_TRUE(WaitForLog("run.log", "fenwa: running", 60000)) << ReadFile(m_home + "/run.log");
  ASSERT_TRUE(WaitForLog("run.log", "Established SIP protocol listen on", 30000)) << ReadFile(m_home + "/run.log");

  const std::string packet = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKmask1\r\n"
                             "From: <sip:echo@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                             "Call-ID: masked-diagnostics-1\r\nCSeq: 1 OPTIONS\r\n"
                             "Subject: your password is " + secret + "\r\n"
                             "Authorization: Basic YWxpY2U6aHVudGVyMg==\r\n"
                             "X-Note: pwd=hunter22;x=1\r\nContent-Length: 0\r\n\r\n";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(sip));
  EXPECT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            ssize_t(packet.size()));
  close(fd);
  ASSERT_TRUE(WaitForLog("run.log", "Call-ID: masked-diagnostics-1", 30000)) << ReadFile(m_home + "/run.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 60000), 0);
  std::string log = ReadFile(m_home + "/run.log");
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("YWxpY2U6aHVudGVyMg"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter22"), std::string::npos) << log;
  EXPECT_NE(log.find("Subject: your password is ********"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Note: pwd=********;x=1"), std::string::npos) << log;
}

TEST_F(Program, LanguageOnlyWithoutLanguageFilesSaysSoAndEnds) {
  pid_t pid = Start({"-language"}, "run.log");
  // With a display the notice is a message box; Return presses its OK.
  std::string why;
  unsigned long box = WaitForWindow(pid, "Choose a Language", &why);
  ASSERT_NE(box, 0ul) << "no message box named Choose a Language: " << why << ReadFile(m_home + "/run.log");
  EXPECT_TRUE(AnswerBox(box, "Choose a Language", "Return"));
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(ReadFile(m_home + "/run.log").find("fenwa: running"), std::string::npos);
}

// The phone starts while the provider's server takes the request and never
// answers, and a SIGTERM with the server still silent ends it within the
// promised 15 s: closing cancels the download instead of waiting for it.
TEST_F(Program, StartsAndStopsWhileTheSettingsServerStalls) {
  // A loopback socket that takes the connection and never says a word.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n), 0);
  std::string dir = m_home + "/stalled", binary = CopyProgram("stalled");
  ASSERT_FALSE(binary.empty());
  std::ofstream(dir + "/Fenwa.ini") << "[message_window_settings]\nBackupCheckForMessagesURL=\"https://127.0.0.1:"
                                    << ntohs(a.sin_port) << "/settings.ini\"\n";
  pid_t pid = Start({"-headless"}, "run.log", true, binary);
  int held = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held < 0 && std::chrono::steady_clock::now() < deadline) {
    held = accept(listener, nullptr, nullptr);
    if (held < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(held, 0) << "the settings were never asked for\n" << ReadFile(m_home + "/run.log");
  // The connection stays open and silent while the phone comes up and stops.
  EXPECT_TRUE(WaitForLog("run.log", "fenwa: running", 20000)) << ReadFile(m_home + "/run.log");
  auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/run.log");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
  EXPECT_LT(took.count(), 15000) << ReadFile(m_home + "/run.log");
  close(held);
  close(listener);
}

// SIGTERM ends whatever modal loop the phone is in, a message box (which
// holds the main thread outside any message queue), a dialog, a box over a
// dialog or a popup menu: each closes unanswered, none opens after it, and
// the phone stops as closing its window does, within 15 s: status 0, the
// settings written, a registered account unregistered.
TEST_F(Program, ASignalEndsEveryModalLoopAndStopsAsAClose) {
  const std::vector<std::string> xenv = {"DISPLAY=" + g_display,
                                         "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  auto xdotool = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "10", "xdotool"});
    xvfb_tools::RunTool(argv, nullptr, false, &xenv);
  };
  // The visible windows of that exact title.
  auto windows = [&](const std::string &title) {
    std::string out;
    xvfb_tools::RunTool({"timeout", "10", "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &out,
                        false, &xenv);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty())
        ids.push_back(id);
    return ids;
  };
  const std::string loopback = [] {
    const int sip = FreeUdpPort();
    return "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=" + std::to_string(sip) +
           "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" + std::to_string((sip + 2) % 50000 + 10000) +
           "\n[STUN]\nForceFirewallType=0\n";
  }();
  const char kWizardShown[] = "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n";
  struct Case {
    const char *name;
    std::string ini;
    bool registrar;  // alice registers with a registrar on loopback
    bool tray;       // a notification area takes the phone's icon
    // Brings the modal up; false when it did not show.
    std::function<bool(pid_t, const std::string &log)> open;
    const char *stopped;  // what the log says of the stop
  };
  auto shows = [&](pid_t pid, const std::string &title, const std::string &log) {
    std::string why;
    bool shown = WaitForWindow(pid, title, &why) != 0;
    EXPECT_TRUE(shown) << "no \"" << title << "\": " << why << ReadFile(m_home + "/" + log);
    return shown;
  };
  // Clicks until a popup menu shows (a click can come before the phone
  // takes it); a second click only once the first opened nothing.
  auto popsUp = [&](const std::vector<std::string> &click) {
    return xvfb_tools::WaitFor(
        [&] {
          xdotool(click);
          return xvfb_tools::WaitFor(PopupMenuShown, 5000);
        },
        40000);
  };
  // The right button on the phone window.
  auto accountMenu = [&](pid_t pid, const std::string &log) {
    if (!shows(pid, "Fenwa", log))
      return false;
    const bool shown = popsUp({"mousemove", "--window", windows("Fenwa").at(0), "50", "50", "click", "3"});
    EXPECT_TRUE(shown) << "no account menu";
    return shown;
  };
  // The account menu of one item only, the tuning wizard.
  const char kWizardOnlyMenu[] = "[right_mouse_menu]\nshow_proxy_information=0\nshow_diagnostic_log=0\n";
  const Case cases[] = {
      // Before the phone runs: the loops' end is also the start's.
      {"the out-of-date question", "[general]\nPrivateBuildNumber=1104a\n", false, false,
       [&](pid_t pid, const std::string &log) { return shows(pid, "Fenwa INI file out of date", log); },
       "fenwa: stopped before the phone ran"},
      // Over the registered phone: the settings-reset question, asked for by
      // dialling its code.
      {"the reset question", std::string("[special_dial_numbers]\nCleanRegistry=9753\n") + kWizardShown, true, false,
       [&](pid_t pid, const std::string &log) {
         if (!shows(pid, "Fenwa", log))
           return false;
         const std::string phone = windows("Fenwa").at(0);
         return xvfb_tools::WaitFor(
             [&] {
               xdotool({"windowfocus", "--sync", phone});
               xdotool({"type", "--delay", "50", "9753"});
               xdotool({"key", "Return"});
               return xvfb_tools::WaitFor([&] { return windows("Fenwa").size() == 2; }, 5000);
             },
             40000);
       },
       "fenwa: stopped"},
      // The box the failed custom login shows over its dialog (a plain-http
      // server is refused before anything is sent).
      {"the failed-login box over the login dialog",
       std::string("[custom_login]\nServer=http://127.0.0.1:9/login\n[custom_login_dialog]\nlogin=\"&Log in\"\n") +
           kWizardShown,
       false, false,
       [&](pid_t pid, const std::string &log) {
         if (!shows(pid, "Log in", log))
           return false;
         const std::string login = windows("Log in").at(0);
         return xvfb_tools::WaitFor(
             [&] {
               xdotool({"windowfocus", "--sync", login});
               xdotool({"type", "--delay", "20", "alice"});
               xdotool({"key", "Tab", "Tab"});
               xdotool({"type", "--delay", "20", "pw"});
               xdotool({"key", "alt+l"});
               return xvfb_tools::WaitFor([&] { return !windows("Failed to load settings").empty(); }, 5000);
             },
             40000);
       },
       "fenwa: stopped"},
      // A dialog over the registered phone, from its account menu (a first
      // run asks for the wizard before it registers).
      {"the tuning wizard", std::string(kWizardShown) + kWizardOnlyMenu, true, false,
       [&](pid_t pid, const std::string &log) {
         if (!accountMenu(pid, log))
           return false;
         return xvfb_tools::WaitFor(
             [&] {
               if (PopupMenuShown())
                 xdotool({"key", "Down", "Return"});
               return xvfb_tools::WaitFor([&] { return !windows("Audio Tuning Wizard").empty(); }, 5000);
             },
             40000);
       },
       "fenwa: stopped"},
      // The account menu: the right button on the phone window.
      {"the account menu", kWizardShown, true, false, accountMenu, "fenwa: stopped"},
      // The tray icon's menu: the right button on the icon, in the test's
      // notification area moved clear of the phone window.
      {"the tray menu", kWizardShown, true, true,
       [&](pid_t pid, const std::string &log) {
         if (!shows(pid, "Fenwa", log) || !shows(pid, "tray_host", log))
           return false;
         const std::string tray = windows("tray_host").at(0);
         xdotool({"windowmove", "--sync", tray, "800", "700"});
         const bool shown = popsUp({"mousemove", "--window", tray, "12", "15", "click", "3"});
         EXPECT_TRUE(shown) << "no tray menu";
         return shown;
       },
       "fenwa: stopped"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "modal" + std::to_string(++n), log = name + ".log", dir = m_home + "/" + name;
    // Not CopyProgram: a case goes on after an earlier one failed.
    const std::string binary = dir + "/fenwa";
    int copied = -1;
    Capture("mkdir '" + dir + "' && cp '" FENWA_BINARY "' '" + binary + "'", &copied);
    ASSERT_EQ(copied, 0);
    Capture("rm -f '" + Qorrc() + "'");
    WriteSettingsOfAnEarlierStart();
    std::string ini = c.ini + loopback;
    const std::string portFile = dir + "/registrar.port", requests = dir + "/registrar.log";
    pid_t registrar = -1;
    python_server::StopAtExit stopRegistrar{&registrar};
    if (c.registrar) {
      int proxy = 0;
      ASSERT_TRUE(python_server::Start({FENWA_SOURCE_DIR "/tests/app/registrar.py", portFile, requests}, portFile,
                                       &registrar, &proxy));
      ini += "[general]\nUsername=alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" + std::to_string(proxy) +
             "\nPassword=pw\nShouldRegister=1\n";
    }
    std::ofstream(dir + "/Fenwa.ini") << ini;
    // The tests' notification area on the test's display: the phone's tray icon goes there.
    xvfb_tools::BackgroundProgram tray;
    if (c.tray) {
      std::vector<std::string> env;
      for (char **e = environ; *e; ++e)
        if (strncmp(*e, "DISPLAY=", 8) != 0)
          env.push_back(*e);
      env.push_back("DISPLAY=" + g_display);
      ASSERT_TRUE(tray.Start({TRAY_HOST}, "ready", 30000, &env)) << "the test's notification area did not start";
    }
    pid_t pid = Start({}, log, true, binary);
    if (c.registrar) {
      ASSERT_TRUE(xvfb_tools::WaitFor([&] { return ReadFile(requests).find("REGISTER ") != std::string::npos; },
                                      60000))
          << "no REGISTER\n" << ReadFile(m_home + "/" + log);
    }
    ASSERT_TRUE(c.open(pid, log)) << ReadFile(m_home + "/" + log);

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = WaitExit(pid, 30000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    printf("%s: stopped %lld ms after SIGTERM, status %d\n", c.name, static_cast<long long>(took), status);
    const std::string out = ReadFile(m_home + "/" + log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_LT(took, 15000) << out;
    EXPECT_NE(out.find(c.stopped), std::string::npos) << out;
    EXPECT_EQ(out.find("has not acknowledged"), std::string::npos) << out;
    // The settings were written, and a question the stop closed was not
    // taken as answered: the stale file stays, nothing was reset.
    EXPECT_TRUE(RegistryIsValid());
    EXPECT_EQ(XPath(kUpgradeMarker), "1105d");
    EXPECT_EQ(access((dir + "/Fenwa.ini").c_str(), F_OK), 0);
    if (c.registrar) {
      std::string seen = ReadFile(requests);
      std::transform(seen.begin(), seen.end(), seen.begin(), [](unsigned char ch) { return char(tolower(ch)); });
      EXPECT_TRUE(seen.find("expires: 0\r\n") != std::string::npos || seen.find("expires=0") != std::string::npos)
          << "no unregistering REGISTER:\n" << ReadFile(requests) << out;
    }
    if (status == -2) {
      // Still running: out of the way of the next case.
      kill(pid, SIGKILL);
      WaitExit(pid);
    }
  }
}

// The out-of-date question: Yes removes the stale file and the phone starts;
// No ends the start with the settings status and keeps the file.
TEST_F(Program, TheStaleIniQuestionIsAnswered) {
  struct {
    const char *keys;  // the buttons' mnemonics
    bool starts;
  } const cases[] = {{"alt+y", true}, {"alt+n", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys);
    std::string dir = m_home + "/program-" + c.keys, binary = CopyProgram(std::string("program-") + c.keys);
    ASSERT_FALSE(binary.empty());
    {
      std::ofstream ini(dir + "/Fenwa.ini");
      ini << "[general]\nPrivateBuildNumber=1104a\n";
    }
    WriteSettingsOfAnEarlierStart();
    std::string log = std::string("run-") + c.keys + ".log";
    pid_t pid = Start({}, log, true, binary);
    std::string why;
    unsigned long box = WaitForWindow(pid, "Fenwa INI file out of date", &why);
    if (!box && ReadFile(m_home + "/" + log).find("Failed to initialize GTK") != std::string::npos) {
      // Once, under a loaded CI run, the program could not open the test's
      // display; what the server said then is printed, and it starts again.
      printf("the program could not open the display: %s\n", why.c_str());
      pid = Start({}, log, true, binary);
      box = WaitForWindow(pid, "Fenwa INI file out of date", &why);
    }
    ASSERT_NE(box, 0ul) << "no out-of-date question: " << why << ReadFile(m_home + "/" + log);
    EXPECT_TRUE(AnswerBox(box, "Fenwa INI file out of date", c.keys));
    if (c.starts) {
      ASSERT_TRUE(WaitForLog(log, "fenwa: running")) << ReadFile(m_home + "/" + log);
      EXPECT_NE(access((dir + "/Fenwa.ini").c_str(), F_OK), 0);
      kill(pid, SIGTERM);
      EXPECT_EQ(WaitExit(pid), 0) << ReadFile(m_home + "/" + log);
    } else {
      EXPECT_EQ(WaitExit(pid), 3) << ReadFile(m_home + "/" + log);
      EXPECT_EQ(access((dir + "/Fenwa.ini").c_str(), F_OK), 0);
    }
  }
}

// A server in a private network namespace sees none of the other servers'
// sockets; its display number is still one that no other server on the
// machine holds, so the two share neither a socket file nor a keymap file.
TEST(XvfbDisplay, AServerInAPrivateNamespaceTakesANumberNoOtherHolds) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  ASSERT_FALSE(g_display.empty());
  setenv("FENWA_OUTER_DISPLAY", g_display.c_str(), 1);
  fenwa_test::RunSelfInPrivateNamespace("FENWA_XVFB_NAMESPACE", "XvfbDisplayInside.*");
  unsetenv("FENWA_OUTER_DISPLAY");
  // The outer server still answers on its own number.
  EXPECT_TRUE(xvfb_tools::ServerAnswers(atoi(g_display.c_str() + 1), 20000));
}

TEST(XvfbDisplayInside, DiffersFromTheOuterServer) {
  if (!getenv("FENWA_XVFB_NAMESPACE"))
    GTEST_SKIP() << "runs only inside the namespace";
  const char *outer = getenv("FENWA_OUTER_DISPLAY");
  ASSERT_NE(outer, nullptr);
  ASSERT_FALSE(g_display.empty());
  EXPECT_NE(g_display, outer);
  EXPECT_TRUE(xvfb_tools::ServerAnswers(atoi(g_display.c_str() + 1), 20000));
}

// A tool that a server grab holds (what a client that never ends its grab
// does to every other client) is killed in time, and the report says that
// the server answers nobody; once the grab ends, tools run again.
TEST(XvfbTools, AToolHeldByAServerGrabIsKilledAndTheStallReported) {
  if (!xvfb_tools::HaveTool("xdotool"))
    GTEST_SKIP() << "xdotool is not installed";
  ASSERT_FALSE(g_display.empty());
  const int number = atoi(g_display.c_str() + 1);
  const std::vector<std::string> env = {"DISPLAY=" + g_display,
                                        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  Display *display = XOpenDisplay(g_display.c_str());
  ASSERT_NE(display, nullptr);
  XGrabServer(display);
  XSync(display, False);
  EXPECT_FALSE(xvfb_tools::ServerAnswers(number, 1000));
  ::testing::internal::CaptureStderr();
  int rc = xvfb_tools::RunTool({"xdotool", "getmouselocation"}, nullptr, false, &env, 2000);
  std::string report = ::testing::internal::GetCapturedStderr();
  XUngrabServer(display);
  XSync(display, False);
  EXPECT_EQ(rc, -2) << report;
  EXPECT_NE(report.find("did not end within 2000 ms"), std::string::npos) << report;
  EXPECT_NE(report.find("does NOT answer a new connection"), std::string::npos) << report;
  EXPECT_TRUE(xvfb_tools::ServerAnswers(number, 20000));
  EXPECT_EQ(xvfb_tools::RunTool({"xdotool", "getmouselocation"}, nullptr, false, &env), 0);
  XCloseDisplay(display);
}

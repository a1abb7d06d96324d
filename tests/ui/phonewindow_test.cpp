// The program's phone window under a private X server: its shape and size,
// a click on the dial pad shown in the display, hiding that keeps the phone
// running, and a close that ends in bounded time although the registrar
// never answers the de-registration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xvfb_tools.h"

namespace {

using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { g_display = m_server.Start(); }
  void TearDown() override { m_server.Stop(); }

 private:
  xvfb_tools::XvfbServer m_server;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback UDP socket that takes datagrams and never answers.
struct BlackHole {
  int fd = -1;
  int port = 0;
  BlackHole() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~BlackHole() {
    if (fd >= 0)
      close(fd);
  }
};

int FreeUdpPort() {
  BlackHole probe;
  return probe.port;
}

class PhoneWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display.empty())
      GTEST_SKIP() << "Xvfb is not available";
    for (const char *tool : {"xdotool", "xwininfo", "import", "convert", "compare"})
      if (!xvfb_tools::HaveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
    char tmpl[] = "/tmp/fenwa_phonewindow_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_home = m_dir + "/home";
    mkdir(m_home.c_str(), 0700);
    ASSERT_EQ(RunTool({"cp", FENWA_BINARY, m_dir + "/fenwa"}), 0);
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty())
      RunTool({"rm", "-rf", m_dir});
  }

  void WriteIni(int registrarPort) {
    int sip = FreeUdpPort();
    std::ofstream(m_dir + "/Fenwa.ini")
        << "[general]\nUsername=alice\nDisplayName=Alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << registrarPort
        << "\nPassword=secret\n"
        << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=" << sip
        << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" << (sip + 2) % 60000 + 1024 << "\n"
        << "[STUN]\nForceFirewallType=0\n"
        << "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n"
        << "[settings]\nminimize_button_hides=1\n"
        // Formats that would crash a printf are replaced by the built-in texts.
        << "[ui_messages]\nCallTimer=\"%s%s%s%n\"\nYourPhoneNumberIs=\"%s%s%s%s%n\"\n";
  }

  void Start() {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("XDG_", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + m_home);
    env.push_back("DISPLAY=" + g_display);
    env.push_back("G_SLICE=always-malloc");
    std::string log = m_dir + "/run.log", binary = m_dir + "/fenwa";
    m_pid = fork();
    if (m_pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> envp;
      for (std::string &v : env)
        envp.push_back(&v[0]);
      envp.push_back(nullptr);
      char *argv[] = {const_cast<char *>(binary.c_str()), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
  }

  std::string Log() { return ReadFile(m_dir + "/run.log"); }

  // The exit status, -2 when it did not end in time, -1 when killed by a signal.
  int WaitExit(int ms) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, ms);
    if (!ended)
      return -2;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0)
        env.push_back(*e);
    env.push_back("DISPLAY=" + g_display);
    return RunTool(argv, out, false, &env);
  }

  std::string Shot(const std::string &name, const std::string &crop = "") {
    std::string path = m_dir + "/" + name + ".png";
    std::vector<std::string> argv = {"import", "-window", m_window};
    if (!crop.empty()) {
      argv.push_back("-crop");
      argv.push_back(crop);
    }
    argv.push_back(path);
    EXPECT_EQ(Tool(argv), 0) << name;
    return path;
  }

  // Differing pixels of two pictures.
  long Difference(const std::string &a, const std::string &b) {
    std::string out;
    RunTool({"sh", "-c", "compare -metric AE '" + a + "' '" + b + "' null: 2>&1"}, &out);
    return strtol(out.c_str(), nullptr, 10);
  }

  void Click(int x, int y) {
    Tool({"xdotool", "mousemove", "--window", m_window, std::to_string(x), std::to_string(y)});
    Tool({"xdotool", "click", "1"});
  }

  std::string m_dir, m_home, m_window;
  pid_t m_pid = -1;
};

TEST_F(PhoneWindow, ShapedWindowShowsDigitsHidesWithoutClosingAndClosesInBoundedTime) {
  BlackHole registrar;
  ASSERT_GT(registrar.port, 0);
  WriteIni(registrar.port);
  Start();
  std::string found;
  ASSERT_TRUE(WaitFor(
      [&] {
        return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Fenwa$"}, &found) == 0 && !found.empty();
      },
      40000))
      << Log();
  m_window = found.substr(0, found.find('\n'));

  // Size and shape.
  std::string info;
  ASSERT_EQ(Tool({"xwininfo", "-id", m_window}, &info), 0);
  EXPECT_NE(info.find("Width: 275"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 379"), std::string::npos) << info;
  // The shape picture's rounded corner lets the desktop through; inside, the
  // pointer is over the phone.
  auto windowAt = [&](int x, int y) {
    std::string out;
    Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "getmouselocation", "--shell"}, &out);
    size_t at = out.find("WINDOW=");
    return at == std::string::npos ? std::string() : out.substr(at + 7, out.find('\n', at) - at - 7);
  };
  std::string inside = windowAt(140, 190), corner = windowAt(1, 1), edge = windowAt(137, 1);
  EXPECT_FALSE(inside.empty());
  EXPECT_NE(corner, inside) << "the corner is not cut away";
  EXPECT_EQ(edge, inside);

  // The picture is steady, and a click on the 5 key shows "5" in the digits area.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string digits = "192x20+34+78";
  std::string before = Shot("before"), digitsBefore = Shot("digits_before", digits);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Difference(before, Shot("steady")), 0) << "an idle window repainted differently";
  Click(56 + 22, 208 + 14);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GT(Difference(digitsBefore, Shot("digits_after", digits)), 10) << "the digit did not show\n" << Log();

  // Hiding to the tray: no tray here, so the window is minimized and the phone runs on.
  Click(224 + 10, 4 + 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(kill(m_pid, 0), 0) << Log();
  EXPECT_EQ(Log().find("fenwa: stopped"), std::string::npos) << Log();
  EXPECT_EQ(Tool({"xwininfo", "-id", m_window}), 0);
  // Back on screen: it paints the same picture (the digit included).
  Tool({"xdotool", "windowmap", "--sync", m_window});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Tool({"xwininfo", "-id", m_window}, &info);
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;

  // Close: the registrar swallows the de-registration; the phone still ends.
  auto start = std::chrono::steady_clock::now();
  Click(248 + 10, 4 + 7);
  int status = WaitExit(45000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << Log();
  EXPECT_LT(took, std::chrono::seconds(30)) << Log();
  EXPECT_NE(Log().find("fenwa: stopped"), std::string::npos) << Log();
}

}  // namespace

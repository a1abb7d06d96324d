// The program's first start as a user meets it, under a private X server:
// the tuning wizard, then the login its settings ask for, against two login
// servers (a python3 HTTPS stand-in). Both fail: the failure is shown; the
// run-minimized question follows the login and keeps its answer; the login
// comes back, and a working server's reply configures the account.
//
// The program trusts the stand-in's certificate through a certificate file
// bound over the system's, in a private mount namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_namespace.h"
#include "recording_http_server.h"
#include "xvfb_tools.h"

namespace {

using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

const char kSystemCertificates[] = "/etc/ssl/certs/ca-certificates.crt";

std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { g_display = m_server.Start(); }
  void TearDown() override { m_server.Stop(); }

 private:
  xvfb_tools::XvfbServer m_server;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

// A loopback UDP port free just now.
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

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DialogsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display.empty())
      GTEST_SKIP() << "Xvfb is not available";
    for (const char *tool : {"xdotool", "python3", "openssl"})
      if (!xvfb_tools::HaveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
    FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
    if (access(kSystemCertificates, R_OK) != 0)
      GTEST_SKIP() << kSystemCertificates << " is missing";
    char tmpl[] = "/tmp/fenwa_dialogs_window_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_home = m_dir + "/home";
    mkdir(m_home.c_str(), 0700);
    ASSERT_EQ(RunTool({"cp", FENWA_BINARY, m_dir + "/fenwa"}), 0);
    ASSERT_TRUE(m_https.Start(m_dir + "/https", true));
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_https.Stop();
    if (!m_dir.empty())
      RunTool({"rm", "-rf", m_dir});
  }

  // The program in its own mount namespace, where the stand-in's
  // certificate is the only one trusted.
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
    std::vector<std::string> args = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                                     "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", m_https.CertFile(),
                                     kSystemCertificates, m_dir + "/fenwa"};
    std::string log = m_dir + "/run.log";
    m_pid = fork();
    if (m_pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> argv, envp;
      for (std::string &a : args)
        argv.push_back(&a[0]);
      argv.push_back(nullptr);
      for (std::string &v : env)
        envp.push_back(&v[0]);
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  std::string Log() { return ReadFile(m_dir + "/run.log"); }

  int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0)
        env.push_back(*e);
    env.push_back("DISPLAY=" + g_display);
    return RunTool(argv, out, false, &env);
  }

  // The visible window of that exact title, or empty after the wait.
  std::string WaitWindow(const std::string &title, int ms = 30000) {
    std::string found;
    WaitFor(
        [&] {
          return Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &found) == 0 &&
                 !found.empty();
        },
        ms);
    return found.substr(0, found.find('\n'));
  }
  bool WindowGone(const std::string &window, int ms = 15000) {
    return WaitFor([&] { return Tool({"xdotool", "getwindowname", window}) != 0; }, ms);
  }

  // Focuses the window (no window manager here) and sends keys or text.
  void Keys(const std::string &window, const std::vector<std::string> &keys) {
    Tool({"xdotool", "windowfocus", "--sync", window});
    for (const std::string &k : keys) {
      if (k.rfind("text:", 0) == 0)
        Tool({"xdotool", "type", "--delay", "20", k.substr(5)});
      else
        Tool({"xdotool", "key", k});
    }
  }

  // Logs in through the open login dialog: user name, its remember box,
  // password, then the Login button by its mnemonic.
  void LogIn(const std::string &window, const std::string &user, const std::string &password) {
    Keys(window, {"text:" + user, "Tab", "Tab", "text:" + password, "alt+l"});
  }

  size_t Posts(const std::string &path) {
    size_t n = 0;
    for (const auto &r : m_https.Requests())
      n += r.method == "POST" && r.path == path;
    return n;
  }

  // The value stored for a settings key in the per-user file.
  std::string Stored(const std::string &key) {
    std::string file = ReadFile(m_home + "/.Qorrc");
    size_t at = file.find("id=\"" + key + "\"");
    if (at == std::string::npos)
      return "(none)";
    size_t open = file.find('>', at), close = file.find('<', open);
    return file.substr(open + 1, close - open - 1);
  }

  std::string m_dir, m_home;
  pid_t m_pid = -1;
  RecordingHttpServer m_https;
};

TEST_F(DialogsWindow, FailedLoginServersShowTheFailureThenAWorkingServerConfiguresTheAccount) {
  m_https.Route("/one", 500, "busy");
  m_https.Route("/two", 500, "busy");
  {
    std::ofstream ini(m_dir + "/Fenwa.ini");
    int sip = FreeUdpPort();
    ini << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=" << sip
        << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" << (sip + 2) % 60000 + 1024 << "\n"
        << "[STUN]\nForceFirewallType=0\n"
        << "[settings]\nShowRunMinimizedDialog=1\n"
        << "[custom_login]\nServer=" << m_https.Url("/one") << "\nServer2=" << m_https.Url("/two") << "\n"
        // Mnemonics, so that the keyboard reaches the buttons.
        << "[custom_login_dialog]\nlogin=\"&Log in\"\n"
        << "[run_minimized_dialog]\nyes=\"&Yes\"\n";
  }
  Start();

  // A first start: the engine asks for the tuning wizard first; closed, the
  // engine goes on.
  std::string wizard = WaitWindow("Audio Tuning Wizard", 40000);
  ASSERT_FALSE(wizard.empty()) << Log();
  Keys(wizard, {"Escape"});
  ASSERT_TRUE(WindowGone(wizard)) << Log();

  // No account: the engine asks for the login.
  std::string login = WaitWindow("Log in", 30000);
  ASSERT_FALSE(login.empty()) << Log();
  LogIn(login, "alice", "pw-one");
  ASSERT_TRUE(WindowGone(login)) << Log();

  // Both servers fail over HTTPS: the failure is shown.
  std::string failed = WaitWindow("Failed to load settings");
  ASSERT_FALSE(failed.empty()) << Log();
  EXPECT_EQ(Posts("/one"), 1u);
  EXPECT_EQ(Posts("/two"), 1u);
  for (const auto &r : m_https.Requests()) {
    EXPECT_EQ(r.path.find("pw-one"), std::string::npos) << "password in the address";
    EXPECT_NE(r.body.find("alice"), std::string::npos) << r.Text();
  }
  Keys(failed, {"Return"});
  ASSERT_TRUE(WindowGone(failed)) << Log();

  // The run-minimized question came with the login; Yes.
  std::string question = WaitWindow("Run minimized");
  ASSERT_FALSE(question.empty()) << Log();
  Keys(question, {"alt+y"});
  ASSERT_TRUE(WindowGone(question)) << Log();

  // The failed request is over: the login comes back, and now the first
  // server works.
  m_https.Route("/one", 200,
                "Success=1\n[general]\nregistry:string:Username=alice\nregistry:string:DisplayName=\"Alice Reply\"\n"
                "registry:string:Domain=127.0.0.1\nregistry:string:ProxyServer=127.0.0.1:9\n");
  login = WaitWindow("Log in", 30000);
  ASSERT_FALSE(login.empty()) << "the login never came back\n" << Log();
  LogIn(login, "alice", "pw-two");
  ASSERT_TRUE(WindowGone(login)) << Log();
  ASSERT_TRUE(WaitFor([&] { return Posts("/one") == 2; }, 15000)) << Log();
  // Asked once per run: no second question. Give the reply time to land.
  EXPECT_TRUE(WaitWindow("Run minimized", 2000).empty());
  EXPECT_TRUE(WaitWindow("Failed to load settings", 1000).empty());

  // An orderly stop writes the settings.
  ASSERT_EQ(kill(m_pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30000)) << Log();
  m_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
  EXPECT_EQ(Stored("general:DisplayName"), "Alice Reply") << ReadFile(m_home + "/.Qorrc");
  EXPECT_EQ(Stored("provisioning:ProvisioningSuccess"), "1");
  EXPECT_EQ(Stored("settings:StartMinimized"), "1");
  EXPECT_EQ(Stored("settings:USBOffHookPopToTop"), "0");
  EXPECT_EQ(Stored("audio_tuning_wizard:ShownAudioTuningWizardOnce"), "1");
  EXPECT_EQ(ReadFile(m_home + "/.Qorrc").find("pw-"), std::string::npos) << "a password in clear";
}

}  // namespace

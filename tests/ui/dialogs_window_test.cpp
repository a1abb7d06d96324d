// The program's first start as a user meets it, under a private X server:
// the tuning wizard, then the login its settings ask for, against two login
// servers (a python3 HTTPS stand-in). Both fail: the failure is shown; the
// run-minimized question follows the login and keeps its answer; the login
// comes back, and a working server's reply configures the account.
//
// The program trusts the stand-in's certificate through a certificate file
// bound over the system's, in a private mount namespace of its own.
#include "phone_window_rig.h"
#include "private_namespace.h"
#include "recording_http_server.h"

#include <signal.h>

namespace {

using namespace phone_window;
using fenwa_rig::Slurp;

const char kSystemCertificates[] = "/etc/ssl/certs/ca-certificates.crt";

class DialogsWindow : public PhoneWindowRig {
 protected:
  DialogsWindow() { m_needs = {"xdotool", "python3", "openssl"}; }
  void SetUp() override {
    PhoneWindowRig::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
    if (access(kSystemCertificates, R_OK) != 0)
      GTEST_SKIP() << kSystemCertificates << " is missing";
    ASSERT_TRUE(m_https.Start(m_dir + "/https", true));
  }
  void TearDown() override {
    m_phone.Stop(SIGKILL);
    m_https.Stop();
    PhoneWindowRig::TearDown();
  }

  // The program in its own mount namespace, where the stand-in's
  // certificate is the only one trusted.
  void Start() {
    Launch({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh",
            m_https.CertFile(), kSystemCertificates, m_dir + "/fenwa"});
  }

  // The visible window of that exact title, or empty after the wait.
  std::string WaitWindow(const std::string &title, int ms = 30000) { return FindWindow({"--name", "^" + title + "$"}, ms); }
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
    std::string file = Slurp(m_home + "/.Qorrc");
    size_t at = file.find("id=\"" + key + "\"");
    if (at == std::string::npos)
      return "(none)";
    size_t open = file.find('>', at), close = file.find('<', open);
    return file.substr(open + 1, close - open - 1);
  }

  RecordingHttpServer m_https;
};

TEST_F(DialogsWindow, FailedLoginServersShowTheFailureThenAWorkingServerConfiguresTheAccount) {
  m_https.Route("/one", 500, "busy");
  m_https.Route("/two", 500, "busy");
  {
    std::ofstream ini(m_dir + "/Fenwa.ini");
    ini << phone_run::LoopbackHostsIni(phone_run::FreeUdpPort()) << "[settings]\nShowRunMinimizedDialog=1\n"
        << "[custom_login]\nServer=" << m_https.Url("/one") << "\nServer2=" << m_https.Url("/two") << "\n"
        // Mnemonics, so that the keyboard reaches the buttons.
        << "[custom_login_dialog]\nlogin=\"&Log in\"\n"
        << "[run_minimized_dialog]\nyes=\"&Yes\"\n";
  }
  ASSERT_NO_FATAL_FAILURE(Start());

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
  ASSERT_EQ(kill(m_phone.Pid(), SIGTERM), 0);
  int status = m_phone.Stop(0, 30);
  ASSERT_NE(status, -1) << Log();
  EXPECT_EQ(status, 0) << Log();
  EXPECT_EQ(Stored("general:DisplayName"), "Alice Reply") << Slurp(m_home + "/.Qorrc");
  EXPECT_EQ(Stored("provisioning:ProvisioningSuccess"), "1");
  EXPECT_EQ(Stored("settings:StartMinimized"), "1");
  EXPECT_EQ(Stored("settings:USBOffHookPopToTop"), "0");
  EXPECT_EQ(Stored("audio_tuning_wizard:ShownAudioTuningWizardOnce"), "1");
  EXPECT_EQ(Slurp(m_home + "/.Qorrc").find("pw-"), std::string::npos) << "a password in clear";
}

}  // namespace

// The program's first start as a user meets it, under a private X server.
//
// On a system without any sound device, the tuning wizard's device check
// fails and Finish leads on to the account page; the phone says it has no
// audio.
//
// With a sound card: the tuning wizard, then the login its settings ask for,
// against two login servers (a python3 HTTPS stand-in). Both fail: the
// failure is shown; the run-minimized question follows the login and keeps
// its answer; the login comes back, and a working server's reply configures
// the account. The program trusts the stand-in's certificate through a
// certificate file bound over the system's, in a private mount namespace of
// its own.
#include "phone_window_rig.h"
#include "private_namespace.h"
#include "recording_http_server.h"

#include <signal.h>
#include <sys/socket.h>

namespace {

using namespace phone_window;
using fenwa_rig::Slurp;

const char kSystemCertificates[] = "/etc/ssl/certs/ca-certificates.crt";

// The first start's windows, driven with the keyboard (no window manager).
class FirstRun : public PhoneWindowRig {
 protected:
  // The visible window of that exact title, or empty after the wait.
  std::string WaitWindow(const std::string &title, int ms = 30000) { return FindWindow({"--name", "^" + title + "$"}, ms); }
  bool WindowGone(const std::string &window, int ms = 15000) {
    return WaitFor([&] { return Tool({"xdotool", "getwindowname", window}) != 0; }, ms);
  }

  // Focuses the window and sends keys or text.
  void Keys(const std::string &window, const std::vector<std::string> &keys) {
    Tool({"xdotool", "windowfocus", "--sync", window});
    for (const std::string &k : keys) {
      if (k.rfind("text:", 0) == 0)
        Tool({"xdotool", "type", "--delay", "20", k.substr(5)});
      else
        Tool({"xdotool", "key", k});
    }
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

  // The last of the phone's traced lines that start with `tag` (with
  // FENWA_TRACE_DISPLAY), without the tag.
  std::string LastTraced(const std::string &tag) {
    const std::string log = Log();
    size_t at = log.rfind(tag);
    if (at == std::string::npos)
      return "";
    size_t end = log.find('\n', at);
    return log.substr(at + tag.size(), end == std::string::npos ? std::string::npos : end - at - tag.size());
  }
};

// The centres of the white boxes (enabled text entries) of a picture, top
// to bottom.
std::vector<std::pair<int, int>> WhiteBoxes(const Picture &p) {
  std::vector<std::pair<int, int>> boxes;
  int top = -1, left = 0, right = 0;
  for (int y = 0; y <= p.h; ++y) {
    int first = -1, last = -1, white = 0;
    for (int x = 0; y < p.h && x < p.w; ++x) {
      const uint8_t *c = p.At(x, y);
      if (c[0] == 255 && c[1] == 255 && c[2] == 255) {
        if (first < 0)
          first = x;
        last = x;
        ++white;
      }
    }
    bool row = white > 40;
    if (row && top < 0) {
      top = y;
      left = first;
      right = last;
    } else if (!row && top >= 0) {
      if (y - top > 8)
        boxes.push_back({(left + right) / 2, (top + y) / 2});
      top = -1;
    }
  }
  return boxes;
}

class DialogsWindow : public FirstRun {
 protected:
  DialogsWindow() { m_needs = {"xdotool", "python3", "openssl"}; }
  void SetUp() override {
    FirstRun::SetUp();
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
    FirstRun::TearDown();
  }

  // The program in its own mount namespace, where the stand-in's
  // certificate is the only one trusted.
  void Start() {
    Launch({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh",
            m_https.CertFile(), kSystemCertificates, m_dir + "/fenwa"});
  }

  // Logs in through the open login dialog: user name, its remember box,
  // password, then the Login button by its mnemonic.
  void LogIn(const std::string &window, const std::string &user, const std::string &password) {
    Keys(window, {"text:" + user, "Tab", "Tab", "text:" + password, "alt+l"});
  }

  size_t Posts(const std::string &path) { return Count("POST", path); }
  size_t Count(const std::string &method, const std::string &path) {
    size_t n = 0;
    for (const auto &r : m_https.Requests())
      n += r.method == method && r.path == path;
    return n;
  }

  // The provider's sign-up data: one country, the security image (a red
  // JPEG) and the account address /create.
  void ServeSignUpData() {
    {
      std::ofstream out(m_dir + "/sec.ppm", std::ios::binary);
      out << "P6\n120 40\n255\n";
      for (int i = 0; i < 120 * 40; ++i)
        out.put(char(255)).put(char(0)).put(char(0));
    }
    ASSERT_EQ(Tool({"cjpeg", "-outfile", m_dir + "/sec.jpg", m_dir + "/sec.ppm"}), 0);
    m_https.Route("/sec.jpg", 200, Slurp(m_dir + "/sec.jpg"));
    m_https.Route("/data", 200,
                  "Success=1\n[provisioning]\nmemory:string:CountryName1=Aland\nmemory:string:CountryCode1=358\n"
                  "memory:string:SecurityJPGURL=" + m_https.Url("/sec.jpg") + "\n"
                  "memory:string:CreateAccountURL=" + m_https.Url("/create") + "\n");
  }

  // Signs up in the open provisioning dialog. Once the data and the image
  // came its five entries take input: each is clicked into, cleared and
  // typed in, then OK, until the account request goes out (on a busy
  // machine the image may land while the entries are filled): `sent` tells,
  // by default once the provider has it.
  void SignUp(const std::string &dialog, std::function<bool()> sent = nullptr) {
    if (!sent)
      sent = [&] { return Posts("/create") == 1; };
    m_window = dialog;
    ASSERT_TRUE(WaitFor([&] { return Count("GET", "/sec.jpg") > 0; }, 30000)) << Log();
    std::vector<std::pair<int, int>> entries;
    ASSERT_TRUE(WaitFor([&] { return (entries = WhiteBoxes(Shot("signup"))).size() == 5; }, 30000))
        << "no entries (see signup.png)\n" << Log();
    const char *const typed[] = {"K7Q2", "Ada Lovelace", "ada@example.org", "pw-typed", "pw-typed"};
    for (int attempt = 0; attempt < 6 && !sent(); ++attempt) {
      for (size_t i = 0; i < entries.size(); ++i) {
        Tool({"xdotool", "mousemove", "--window", dialog, std::to_string(entries[i].first),
              std::to_string(entries[i].second), "click", "1"});
        Keys(dialog, {"ctrl+a", std::string("text:") + typed[i]});
      }
      Keys(dialog, {"alt+o"});
      WaitFor(sent, 5000);
    }
    ASSERT_TRUE(sent()) << "no account request (see filled.png)\n" << (ShotFile("filled"), Log());
  }
  // Starts the phone, signs up in the dialog it opens, and withdraws the
  // request with Escape.
  void SignUpAndEscape() {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string dialog = WaitWindow("Create an account", 40000);
    ASSERT_FALSE(dialog.empty()) << Log();
    ASSERT_NO_FATAL_FAILURE(SignUp(dialog));
    Keys(dialog, {"Escape"});
    ASSERT_TRUE(WindowGone(dialog)) << "Escape did not close the dialog\n" << Log();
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

// kamailio on 127.0.0.1 as registrar with digest authentication: alice's
// password is "pw-reply", every other user's "pw-typed".
std::string RegistrarConfig(int port) {
  return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\n"
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\n"
         "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
         "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
         "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
         "loadmodule \"xlog.so\"\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "request_route {\n"
         "  if (is_method(\"REGISTER\")) {\n"
         "    if ($fU == \"alice\") $var(pw) = \"pw-reply\"; else $var(pw) = \"pw-typed\";\n"
         "    if (!pv_www_authenticate(\"$fd\", \"$var(pw)\", \"0\")) {\n"
         "      www_challenge(\"$fd\", \"1\");\n"
         "      exit;\n"
         "    }\n"
         "    if (save(\"location\")) xlog(\"L_ERR\", \"registered $fU\\n\");\n"
         "    exit;\n"
         "  }\n"
         "  sl_send_reply(\"404\", \"Not here\");\n"
         "}\n";
}

// A new user signs up in the provisioning dialog the engine asks for. The
// provider's reply sets up two accounts: alice with her password, and bob
// without one, who gets the password typed into the dialog. Both register
// with kamailio, which checks their digests, and the passwords are kept
// only in the password store.
TEST_F(DialogsWindow, ASignedUpAccountGetsItsPasswordAndRegisters) {
  for (const char *tool : {"import", "cjpeg"})
    if (!xvfb_tools::HaveTool(tool))
      GTEST_SKIP() << tool << " is not installed";
  if (access("/usr/sbin/kamailio", X_OK) != 0)
    GTEST_SKIP() << "kamailio is not installed";
  const int phonePort = phone_run::FreeUdpPort();
  int registrarPort = phone_run::FreeUdpPort();
  while (registrarPort == phonePort)
    registrarPort = phone_run::FreeUdpPort();
  std::ofstream(m_dir + "/kamailio.cfg") << RegistrarConfig(registrarPort);
  // Stopped with SIGTERM, which ends its worker processes too.
  struct Registrar : fenwa_rig::Child {
    ~Registrar() { Stop(SIGTERM, 10); }
  } kamailio;
  ASSERT_TRUE(kamailio.Start({"/usr/sbin/kamailio", "-f", m_dir + "/kamailio.cfg", "-DD", "-E", "-Y", m_dir},
                             m_dir + "/kamailio.log"));
  ASSERT_NO_FATAL_FAILURE(ServeSignUpData());
  const std::string proxy = "127.0.0.1:" + std::to_string(registrarPort);
  m_https.Route("/create", 200,
                "Success=1\n[general]\n"
                "registry:string:DisplayName=Alice\nregistry:string:Username=alice\n"
                "registry:password:Password=pw-reply\n"
                "registry:string:Domain=127.0.0.1\nregistry:string:ProxyServer=" + proxy + "\n"
                "registry:string:DisplayName1=Bob\nregistry:string:Username1=bob\n"
                "registry:string:Domain1=127.0.0.1\nregistry:string:ProxyServer1=" + proxy + "\n");
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::LoopbackHostsIni(phonePort)
                                      << "[provisioning]\nProvisioningURL=" << m_https.Url("/data") << "\n"
                                      // A mnemonic, so that the keyboard reaches the button.
                                      << "[provisioning_dialog]\nok=\"&OK\"\n";
  ASSERT_NO_FATAL_FAILURE(Start());

  std::string wizard = WaitWindow("Audio Tuning Wizard", 40000);
  ASSERT_FALSE(wizard.empty()) << Log();
  Keys(wizard, {"Escape"});
  ASSERT_TRUE(WindowGone(wizard)) << Log();

  // No account: the engine asks for the provisioning dialog.
  std::string dialog = WaitWindow("Create an account", 30000);
  ASSERT_FALSE(dialog.empty()) << Log();
  ASSERT_NO_FATAL_FAILURE(SignUp(dialog));
  ASSERT_TRUE(WindowGone(dialog)) << Log();

  const std::string registrarLog = m_dir + "/kamailio.log";
  EXPECT_TRUE(WaitFor([&] { return fenwa_rig::Has(registrarLog, "registered alice"); }, 30000))
      << Slurp(registrarLog) << "\nphone:\n" << Log();
  EXPECT_TRUE(WaitFor([&] { return fenwa_rig::Has(registrarLog, "registered bob"); }, 30000))
      << Slurp(registrarLog) << "\nphone:\n" << Log();

  ASSERT_EQ(kill(m_phone.Pid(), SIGTERM), 0);
  int status = m_phone.Stop(0, 30);
  ASSERT_NE(status, -1) << Log();
  EXPECT_EQ(status, 0) << Log();
  EXPECT_EQ(Stored("general:Username"), "alice");
  EXPECT_EQ(Stored("general:Username1"), "bob");
  EXPECT_EQ(Stored("provisioning:ProvisioningSuccess"), "1");
  for (const char *key : {"general:Password", "general:Password1"})
    EXPECT_NE(Stored(key), "(none)") << key;
  const std::string file = Slurp(m_home + "/.Qorrc");
  EXPECT_EQ(file.find("pw-reply"), std::string::npos) << "a password in clear";
  EXPECT_EQ(file.find("pw-typed"), std::string::npos) << "a password in clear";
}

// The user gives up a sign-up while the provider still holds its answer:
// Escape closes the dialog, and the answer that comes afterwards sets up
// nothing. Once the phone has closed its connection to the provider it has
// read the answer and queued it ahead of the stop that follows.
TEST_F(DialogsWindow, ASignUpAnswerThatComesAfterEscapeChangesNothing) {
  for (const char *tool : {"cjpeg", "ss"})
    if (!xvfb_tools::HaveTool(tool))
      GTEST_SKIP() << tool << " is not installed";
  BlackHole registrar;
  ASSERT_NO_FATAL_FAILURE(ServeSignUpData());
  m_https.Hold("/create");
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::LoopbackHostsIni(phone_run::FreeUdpPort())
                                      << phone_run::kWizardShown << "[provisioning]\nProvisioningURL="
                                      << m_https.Url("/data") << "\n[provisioning_dialog]\nok=\"&OK\"\n";
  ASSERT_NO_FATAL_FAILURE(SignUpAndEscape());

  const std::string server = m_https.Url("");
  const std::string peer = server.substr(server.rfind('/', server.size() - 1) + 1);
  const std::string pid = "pid=" + std::to_string(m_phone.Pid()) + ",";
  auto connected = [&] {
    std::string out;
    Tool({"ss", "-Htanp", "dst", peer}, &out);
    return out.find(pid) != std::string::npos;
  };
  ASSERT_TRUE(connected()) << "the sign-up is not waiting for its answer\n" << Log();

  // The provider answers now: a new account on a registrar of its own.
  m_https.Route("/create", 200,
                "Success=1\n[general]\nregistry:string:DisplayName=\"Ada Late\"\nregistry:string:Username=ada\n"
                "registry:password:Password=pw-reply\nregistry:string:Domain=127.0.0.1\n"
                "registry:string:ProxyServer=127.0.0.1:" + std::to_string(registrar.port) + "\n");
  ASSERT_TRUE(WaitFor([&] { return !connected(); }, 40000)) << "the phone never finished reading the answer\n"
                                                            << Log();

  // An orderly stop writes the settings: none of the answer's.
  ASSERT_EQ(kill(m_phone.Pid(), SIGTERM), 0);
  int status = m_phone.Stop(0, 30);
  ASSERT_NE(status, -1) << Log();
  EXPECT_EQ(status, 0) << Log();
  for (const char *key : {"general:DisplayName", "general:Username", "general:Password", "general:ProxyServer",
                          "provisioning:ProvisioningSuccess"})
    EXPECT_EQ(Stored(key), "(none)") << key;
}

// The sign-up given up as above, a later account request goes out while the
// provider still holds the sign-up's answer: a custom login (the phone's logo
// opens it) or the sign-up dialog, back again, sent anew. The web services
// answer in order, so the withdrawn sign-up's answer comes first; only the
// later request's own answer may set up the account. Each answer names a
// registrar of its own, and the first REGISTER shows that one was applied.
struct LaterRequest {
  const char *name;
  const char *path;  // where the later request goes
  size_t posts;      // requests to path once it has come
};
void PrintTo(const LaterRequest &row, std::ostream *out) { *out << row.name; }

class AfterAWithdrawnSignUp : public DialogsWindow, public ::testing::WithParamInterface<LaterRequest> {};

TEST_P(AfterAWithdrawnSignUp, OnlyTheLaterRequestsOwnAnswerSetsUpTheAccount) {
  const LaterRequest &row = GetParam();
  if (!xvfb_tools::HaveTool("cjpeg"))
    GTEST_SKIP() << "cjpeg is not installed";
  BlackHole early, later;
  auto answer = [](const std::string &name, int registrar) {
    return "Success=1\n[general]\nregistry:string:DisplayName=\"" + name + "\"\nregistry:string:Username=ada\n"
           "registry:string:Domain=127.0.0.1\nregistry:string:ProxyServer=127.0.0.1:" + std::to_string(registrar) +
           "\n";
  };
  ASSERT_NO_FATAL_FAILURE(ServeSignUpData());
  m_https.Hold("/create");
  m_https.Hold("/login");
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::LoopbackHostsIni(phone_run::FreeUdpPort())
                                      << phone_run::kWizardShown << "[provisioning]\nProvisioningURL="
                                      << m_https.Url("/data") << "\n[provisioning_dialog]\nok=\"&OK\"\n"
                                      << "[custom_login]\nServer=" << m_https.Url("/login")
                                      << "\n[custom_login_dialog]\nlogin=\"&Log in\"\n[logo]\nhref=custom_login\n";
  ASSERT_NO_FATAL_FAILURE(SignUpAndEscape());

  if (std::string(row.path) == "/login") {
    // The engine asks for the sign-up dialog again 5 s after it closed; if
    // it comes before the login, it goes again.
    const std::string phone = WaitWindow("Fenwa");
    ASSERT_FALSE(phone.empty()) << Log();
    std::string login;
    for (int attempt = 0; attempt < 4 && login.empty(); ++attempt) {
      std::string again = WaitWindow("Create an account", 200);
      if (!again.empty()) {
        Keys(again, {"Escape"});
        WindowGone(again);
      }
      m_window = phone;
      Click(48 + 30, 4 + 7);
      login = WaitWindow("Log in", 5000);
    }
    ASSERT_FALSE(login.empty()) << "the logo did not open the login\n" << Log();
    LogIn(login, "alice", "pw-login");
    ASSERT_TRUE(WindowGone(login)) << Log();
  } else {
    // OK disables the entries while the request is out.
    std::string dialog = WaitWindow("Create an account", 30000);
    ASSERT_FALSE(dialog.empty()) << "the sign-up dialog did not come back\n" << Log();
    ASSERT_NO_FATAL_FAILURE(SignUp(dialog, [&] {
      Picture p = Shot("again");
      return p.w > 0 && WhiteBoxes(p).empty();
    }));
  }
  // The withdrawn sign-up still waits for its answer (the web services give
  // a request up after 30 s), and the later request waits behind it.
  ASSERT_EQ(Posts("/create"), 1u) << "the sign-up's answer did not wait\n" << Log();
  ASSERT_EQ(Posts("/login"), 0u);

  // The provider answers the withdrawn sign-up; the later request goes out
  // only then, and is answered in its turn.
  m_https.RouteOnce("/create", 200, answer("Ada Early", early.port));
  ASSERT_TRUE(WaitFor([&] { return Posts(row.path) == row.posts; }, 40000))
      << "the later request never came\n" << Log();
  m_https.Route(row.path, 200, answer("Ada Later", later.port));
  bool heardEarly = false, heardLater = false;
  auto listen = [&] {
    char datagram[4096];
    heardEarly |= recv(early.fd, datagram, sizeof datagram, MSG_DONTWAIT) > 0;
    heardLater |= recv(later.fd, datagram, sizeof datagram, MSG_DONTWAIT) > 0;
    return heardEarly || heardLater;
  };
  ASSERT_TRUE(WaitFor(listen, 40000)) << "no answer set up an account\n" << Log();

  ASSERT_EQ(kill(m_phone.Pid(), SIGTERM), 0);
  int status = m_phone.Stop(0, 30);
  ASSERT_NE(status, -1) << Log();
  EXPECT_EQ(status, 0) << Log();
  listen();
  EXPECT_FALSE(heardEarly) << "the withdrawn sign-up's registrar was used";
  EXPECT_TRUE(heardLater);
  EXPECT_EQ(Stored("general:DisplayName"), "Ada Later");
  EXPECT_EQ(Stored("general:ProxyServer"), "127.0.0.1:" + std::to_string(later.port));
  EXPECT_EQ(Stored("provisioning:ProvisioningSuccess"), "1");
}

INSTANTIATE_TEST_SUITE_P(, AfterAWithdrawnSignUp,
                         ::testing::Values(LaterRequest{"ACustomLogin", "/login", 1},
                                           LaterRequest{"TheSignUpSentAgain", "/create", 2}),
                         [](const ::testing::TestParamInfo<LaterRequest> &info) { return info.param.name; });

// No account and no login server: after the wizard the program opens the
// default account's page. Without any sound device that is reached through
// the wizard's Finish once the device check has failed, and the phone, idle
// on its status reports, still says it has no audio.
TEST_F(FirstRun, WithoutASoundDeviceTheWizardFinishesOnToTheAccountPage) {
  m_noSoundDevice = true;
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::LoopbackHostsIni(phone_run::FreeUdpPort());
  ASSERT_NO_FATAL_FAILURE(Launch({}, {"FENWA_TRACE_DISPLAY=1"}));
  auto display = [&] { return LastTraced("fenwa: display "); };
  const std::string noAudio = "open audio: ";

  std::string wizard = WaitWindow("Audio Tuning Wizard", 40000);
  ASSERT_FALSE(wizard.empty()) << Log();
  m_window = wizard;
  const Picture welcome = Settled("welcome");
  // Next: the devices page.
  Keys(wizard, {"alt+n"});
  ASSERT_TRUE(WaitFor([&] { return Shot("devices").rgb != welcome.rgb; }, 20000)) << "Next did nothing\n" << Log();
  Settled("devices");
  // Next again checks the devices; the engine's answer is on the phone's
  // display too.
  Keys(wizard, {"alt+n"});
  ASSERT_TRUE(WaitFor([&] { return display().find(noAudio) != std::string::npos; }, 30000))
      << "no failed device check\n" << Log();
  Settled("problem");
  Keys(wizard, {"alt+f"});
  ASSERT_TRUE(WindowGone(wizard)) << "Finish did not close the wizard (see problem.png)\n" << Log();

  ASSERT_TRUE(WaitFor([&] { return LastTraced("fenwa: menu ").rfind("[[Default]]|", 0) == 0; }, 30000))
      << "no account page after the wizard\n" << Log();
  EXPECT_FALSE(WaitWindow("Menu").empty()) << Log();
  // The status line goes on to the registration ("no account"); the audio
  // problem stays on the display, whole.
  ASSERT_TRUE(WaitFor([&] { return display().find("Awaiting proxy login") != std::string::npos; }, 30000)) << Log();
  m_window = WaitWindow("Fenwa");
  ShotFile("phone");
  EXPECT_NE(display().find(noAudio), std::string::npos) << display() << "\n(see phone.png)";
  const std::string log = Log();
  for (size_t at = 0; (at = log.find("fenwa: display cut ", at)) != std::string::npos; ++at)
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find(noAudio), std::string::npos) << log;
}

}  // namespace

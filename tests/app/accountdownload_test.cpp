// The account download at start, by the program itself: the address in
// provisioning:DownloadAccountInfoURL is fetched once the NAT mode is known,
// the reply sets up an account, and the phone registers with it. A success
// must end the downloads of that address whichever settings layer holds it:
// the user's value is deleted, but one in the file beside the program stays,
// and a phone that fetched it again after each reload did so for as long as
// it ran. A new address there later is fetched once.
//
// In a private network and mount namespace: the https server and a
// registrar on 127.0.0.1, the server's certificate the only one trusted.
#include "call_rig.h"
#include "local_http_server.h"
#include "private_namespace.h"
#include "python_server.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

using fenwa_rig::Child;
using fenwa_rig::CountOf;
using fenwa_rig::Slurp;
using fenwa_rig::Waited;

namespace {

const char kChildVar[] = "FENWA_ACCOUNTDOWNLOAD_CHILD";
const char kReportVar[] = "FENWA_ACCOUNTDOWNLOAD_REPORT";
// How long after the phone registered a repeat of the download is looked
// for: a phone that fetched again after each success did so a fraction of a
// second after the reload.
const int kQuietMs = 2000;
const int kStartMs = 20000;
// The address carries a token; it must not reach the user's settings.
const char kToken[] = "?token=Zq81vXw";

// How often `what` starts a line of `text`.
int LinesStartingWith(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, what.size(), what) == 0)
      ++n;
    size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return n;
}

// The user's settings of a phone that ran before (a first start would
// clean them), with `extra` keys.
std::string Qorrc(const std::string &extra) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <branch id=\"SOFTWARE\">\n"
         "    <branch id=\"OndrelNetworksInc\">\n      <branch id=\"Fenwa\">\n"
         "        <key id=\"general:CleanedRegistryAtPrivateBuildNumber\" type=\"string\">1105d</key>\n"
         "        <key id=\"general:UpgradedRegistryAtPrivateBuildNumber\" type=\"string\">1105d</key>\n"
         "        <key id=\"audio_tuning_wizard:ShownAudioTuningWizardOnce\" type=\"dword\">1</key>\n" +
         extra + "      </branch>\n    </branch>\n  </branch>\n</root>\n";
}

}  // namespace

TEST(AccountDownload, EachAddressIsFetchedOnceWhicheverLayerHoldsIt) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/bin/openssl", "/usr/bin/python3"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "AccountDownloadChild.*", 150);
}

TEST(AccountDownloadChild, Steps) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  const std::string dir = std::string(getenv(kChildVar)) + "/accounts";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(fenwa_test::UseLoopbackResolver(dir));
  ASSERT_EQ(mkdir((dir + "/web").c_str(), 0700), 0);
  LocalHttpServer https;
  ASSERT_TRUE(https.Start(dir + "/web", true)) << "the https server did not start";
  ASSERT_EQ(mount("none", "/etc/ssl/certs", "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
  ASSERT_EQ(fenwa_rig::RunAndWait({"/bin/cp", https.CertFile(), "/etc/ssl/certs/ca-certificates.crt"}), 0);

  const std::string portFile = dir + "/registrar.port", registrations = dir + "/registrar.log";
  pid_t registrar = -1;
  int proxy = 0;
  ASSERT_TRUE(python_server::Start({FENWA_SOURCE_DIR "/tests/app/registrar.py", portFile, registrations}, portFile,
                                   &registrar, &proxy));
  python_server::StopAtExit stopRegistrar{&registrar};
  // Each address sets up its own user, so the REGISTER shows which reply
  // the phone runs on.
  for (const char *user : {"alice", "bob", "carol"})
    https.Serve(std::string(user) + ".ini",
                "Success=1\n[general]\nregistry:string:Username=" + std::string(user) +
                    "\nregistry:string:Domain=127.0.0.1\nregistry:string:ProxyServer=127.0.0.1:" +
                    std::to_string(proxy) + "\nregistry:password:Password=pw\n");

  struct Step {
    const char *what;
    const char *phone;      // the program's directory and the user's home; a new one starts afresh
    const char *beside;     // the address (a file of the server) in the settings file beside the program
    const char *user;       // the address in the user's settings at the first start of that phone
    int fetches;            // requests of the address expected in this start
    const char *registers;  // the user the phone registers as
  };
  const Step steps[] = {
      {"address beside the program", "one", "alice.ini", nullptr, 1, "alice"},
      {"the same address beside the program at the next start", "one", "alice.ini", nullptr, 0, "alice"},
      {"a new address beside the program later", "one", "bob.ini", nullptr, 1, "bob"},
      {"address in the user's settings", "two", nullptr, "carol.ini", 1, "carol"},
  };
  std::set<std::string> started;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    const std::string address = s.beside ? s.beside : s.user;
    const std::string url = https.Url(true, "/" + address + kToken);
    const std::string phone = dir + "/" + s.phone, home = phone + "/home", log = phone + "/fenwa.log";
    if (started.insert(s.phone).second) {
      ASSERT_EQ(mkdir(phone.c_str(), 0700), 0);
      ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
      ASSERT_EQ(fenwa_rig::RunAndWait({"/bin/cp", FENWA_BINARY, phone + "/fenwa"}), 0);
      std::ofstream(home + "/.Qorrc") << Qorrc(s.user ? "        <key id=\"provisioning:DownloadAccountInfoURL\" "
                                                        "type=\"string\">" + url + "</key>\n"
                                                      : "");
      chmod((home + "/.Qorrc").c_str(), 0600);
    }
    std::ofstream ini(phone + "/Fenwa.ini");
    ini << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=5070\n"
           "ListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=8000\n[STUN]\nForceFirewallType=0\n"
           "[provisioning]\nProvisioningURL=\""
        << https.Url(true, "/provisioning.ini") << "\"\n";
    if (s.beside)
      ini << "DownloadAccountInfoURL=\"" << url << "\"\n";
    ini.close();

    const std::string fetch = "GET /" + address;
    const std::string from = std::string("sip:") + s.registers + "@127.0.0.1";
    const int fetchesBefore = LinesStartingWith(https.Log(), fetch);
    const size_t registersBefore = CountOf(Slurp(registrations), from);
    auto fetches = [&] { return LinesStartingWith(https.Log(), fetch) - fetchesBefore; };
    auto shown = [&] {
      return "\nserver:\n" + https.Log() + "\nregistrar:\n" + Slurp(registrations) + "\nphone:\n" + Slurp(log);
    };
    Child fenwa;
    ASSERT_TRUE(fenwa.Start({phone + "/fenwa", "-headless"}, log, {"HOME=" + home}));
    const auto t0 = std::chrono::steady_clock::now();
    auto registered = [&] { return CountOf(Slurp(registrations), from) > registersBefore; };
    // Later steps build on this one's settings, so a failure here goes on
    // to show theirs too.
    const bool up = Waited([&] { return fetches() >= s.fetches && registered(); }, kStartMs);
    const double upMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(up) << "fetched " << fetches() << " times, expected " << s.fetches << "; "
                    << (registered() ? "registered" : "no REGISTER") << " as " << s.registers << shown();
    // A repeat would come now, or not at all.
    if (up)
      Waited([&] { return fetches() > s.fetches; }, kQuietMs);
    EXPECT_EQ(fetches(), s.fetches) << "\nserver:\n" << https.Log();
    EXPECT_EQ(fenwa.Stop(SIGTERM, 20), 0) << shown();
    if (const char *report = getenv(kReportVar))
      std::ofstream(report, std::ios::app) << s.what << ": " << fetches() << " request(s) in " << int(upMs) + (up ? kQuietMs : 0)
                                            << " ms, " << (up ? "registered " : "no REGISTER within ") << int(upMs)
                                            << " ms after the start\n";

    const std::string stored = Slurp(home + "/.Qorrc");
    EXPECT_EQ(stored.find(kToken + 1), std::string::npos) << "the address is kept in the clear:\n" << stored;
    EXPECT_EQ(stored.find("\"provisioning:DownloadAccountInfoURL\""), std::string::npos) << stored;
  }
}

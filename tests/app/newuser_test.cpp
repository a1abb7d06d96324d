// A new user sets the phone up as a provider's welcome mail says: Fenwa.ini
// beside the program holds the account's user name, password, domain and
// proxy, and no display name. The phone is a machine of its own on a home
// network (its network namespace, 10.78.1.2/24, default route through
// 10.78.1.1); the test's namespace is the router and the provider, with
// kamailio on 10.78.2.1, and bob's baresip is another machine behind it
// (10.78.3.2/24 through 10.78.3.1): baresip sends its media from an unbound
// socket, so only on a machine of its own does it come from the address it
// offers. The phone finds its own address, registers with digest
// authentication and calls bob from its window; the microphone is a WAV of
// 440 Hz bursts, bob answers with 1 kHz bursts, and each side must hear the
// other's. Bob hangs up, then calls alice through kamailio; a click on the
// ringing line answers, and a click on the hang-up key ends the call with a
// BYE to bob.
#include "private_namespace.h"
#include "call_rig.h"
#include "xvfb_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace fenwa_test;
using fenwa_rig::BaresipCommand;
using fenwa_rig::Child;
using fenwa_rig::Has;
using fenwa_rig::Slurp;
using fenwa_rig::Waited;

namespace {

const char kChildVar[] = "FENWA_NEWUSER_CHILD";
const char kReportVar[] = "FENWA_NEWUSER_REPORT";
// How long each call talks before it is hung up.
const int kTalkSeconds = 4;
const char kPhone[] = "10.78.1.2", kKamailio[] = "10.78.2.1", kBob[] = "10.78.3.2";

// How often `what` stands in `text`.
size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The texts the phone drew from the `from`th on, one a line.
std::string DrawnSince(const std::string &log, size_t from) {
  std::string out;
  size_t n = 0;
  for (size_t at = 0; (at = log.find("fenwa: display ", at)) != std::string::npos; ++n) {
    size_t end = log.find('\n', at);
    if (n >= from)
      out += log.substr(at + 15, end == std::string::npos ? std::string::npos : end - at - 15) + "\n";
    at = end == std::string::npos ? log.size() : end;
  }
  return out;
}

// Every sndfile dump of what baresip decoded, oldest first.
std::vector<std::string> DecodedDumps(const std::string &dir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("dump-", 0) == 0 && name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
      found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

TEST(NewUser, TheWelcomeMailAccountRegistersAndCallsBothWaysFromItsOwnMachine) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/Xvfb",
                           "/usr/bin/xdotool"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "NewUserChild.*", 100);
}

TEST(NewUserChild, Calls) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  const std::string dir = std::string(getenv(kChildVar)) + "/newuser";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Names are looked up nowhere but in the namespace (a resolver on the
  // phone's own loopback, where nothing answers).
  ASSERT_NO_FATAL_FAILURE(UseLoopbackResolver(dir));
  const std::string phoneNet = dir + "/phone.net", bobNet = dir + "/bob.net";
  ASSERT_NO_FATAL_FAILURE(AddHostBehindRouter(phoneNet, std::string(kPhone) + "/24", "10.78.1.1/24"));
  ASSERT_NO_FATAL_FAILURE(AddHostBehindRouter(bobNet, std::string(kBob) + "/24", "10.78.3.1/24"));
  ASSERT_EQ(WaitFor(Spawn({IpTool(), "addr", "add", std::string(kKamailio) + "/32", "dev", "lo"}), 10), 0);
  // The microphone plays long enough for both calls.
  ASSERT_TRUE(fenwa_rig::MakeBursts(dir + "/mic.wav", 440, 40));
  ASSERT_TRUE(fenwa_rig::MakeBursts(dir + "/bob.wav", 1000, 20));

  const std::string kam = dir + "/kamailio";
  ASSERT_EQ(mkdir(kam.c_str(), 0700), 0);
  std::ofstream(kam + "/kamailio.cfg") << fenwa_rig::KamailioConfig(std::string(kKamailio) + ":5060",
                                                                    {{"bob", std::string(kBob) + ":5060"}}, {"alice"});
  Child kamailio;
  ASSERT_TRUE(kamailio.Start({"/usr/sbin/kamailio", "-f", kam + "/kamailio.cfg", "-DD", "-E", "-Y", kam},
                             kam + "/kamailio.log"));
  // kamailio's workers end only with a SIGTERM to their parent: sent also
  // when the test ends early.
  struct StopWithTerm {
    Child &child;
    ~StopWithTerm() { child.Stop(SIGTERM, 10); }
  } stopKamailio{kamailio};

  const std::string bob = dir + "/bob";
  ASSERT_EQ(mkdir(bob.c_str(), 0700), 0);
  std::ofstream(bob + "/config") << fenwa_rig::BaresipConfig(std::string(kBob) + ":5060", dir + "/bob.wav", bob,
                                                            std::string(kBob) + ":5090", "15100-15199");
  std::ofstream(bob + "/accounts") << "<sip:bob@" << kBob << ":5060>;regint=0;answermode=auto;audio_codecs=PCMU\n";
  Child baresip;
  ASSERT_TRUE(baresip.Start(InNetworkNamespace(bobNet, {"/usr/bin/baresip", "-f", bob}), bob + "/baresip.log"));
  const std::string bobLog = bob + "/baresip.log", kamLog = kam + "/kamailio.log";
  ASSERT_TRUE(Waited([&] { return Has(bobLog, "baresip is ready"); }, 10000)) << Slurp(bobLog);
  ASSERT_TRUE(Waited([&] { return Has(kamLog, "kamailio"); }, 10000)) << Slurp(kamLog);

  // The phone: a copy of the program with the welcome mail's account beside
  // it and a fresh home; the rest is what an unattended test needs (the
  // tuning wizard counts as shown, an emulated sound card).
  const std::string phone = dir + "/phone", home = phone + "/home", phoneLog = phone + "/run.log";
  ASSERT_EQ(mkdir(phone.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(WaitFor(Spawn({"/bin/cp", FENWA_BINARY, phone + "/fenwa"}), 10), 0);
  std::ofstream(phone + "/Fenwa.ini") << "[general]\nUsername=alice\nPassword=secret\nDomain=test.local\n"
                                         "ProxyServer="
                                      << kKamailio << "\n[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n";
  fenwa_rig::WriteFakeOss(phone, dir + "/mic.wav");
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "1024x768x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  std::vector<std::string> xenv;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0)
      xenv.push_back(*e);
  xenv.push_back("DISPLAY=" + display);
  auto xdotool = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/xdotool");
    return xvfb_tools::RunTool(argv, nullptr, false, &xenv, 20000);
  };
  Child fenwa;
  ASSERT_TRUE(fenwa.Start(InNetworkNamespace(phoneNet, {phone + "/fenwa"}), phoneLog,
                          {"HOME=" + home, "DISPLAY=" + display, "G_SLICE=always-malloc",
                           "QOR_FAKE_OSS=" + phone + "/oss.ini", "FENWA_TRACE_DISPLAY=1"}));
  auto logs = [&] {
    return "\nphone:\n" + Slurp(phoneLog) + "\nkamailio:\n" + Slurp(kamLog) + "\nbaresip:\n" + Slurp(bobLog);
  };
  auto drawn = [&] { return CountOf(Slurp(phoneLog), "fenwa: display "); };
  auto drawnSince = [&](size_t from, const std::string &what, int ms) {
    return Waited([&] { return DrawnSince(Slurp(phoneLog), from).find(what) != std::string::npos; }, ms);
  };

  // 1. The account registers with the provider, from the phone's own address.
  bool registered = Waited([&] { return Has(kamLog, "registered sip:alice@"); }, 20000);
  ASSERT_TRUE(registered) << (Has(kamLog, "request REGISTER")
                                  ? "the phone's REGISTER was not accepted"
                                  : "the phone sent no REGISTER: an account of user name, password, domain and "
                                    "proxy alone, without a display name, did not register")
                          << logs();
  EXPECT_TRUE(Has(kamLog, std::string("request REGISTER sip:test.local from ") + kPhone + " auth=Digest")) << logs();

  // 2. Bob typed and dialled from the window once it has drawn; bob's bursts
  // come back while the phone's go out.
  std::string window;
  ASSERT_TRUE(Waited(
      [&] {
        std::string out;
        std::vector<std::string> argv = {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid",
                                         std::to_string(fenwa.Pid())};
        if (xvfb_tools::RunTool(argv, &out, false, &xenv, 20000) != 0 || out.empty())
          return false;
        window = out.substr(0, out.find('\n'));
        return drawn() > 0;
      },
      30000))
      << "the phone's window did not show" << logs();
  xdotool({"windowfocus", "--sync", window});
  size_t mark = drawn();
  xdotool({"type", "--delay", "50", "bob"});
  ASSERT_TRUE(drawnSince(mark, "digits=\"bob\"", 10000)) << DrawnSince(Slurp(phoneLog), mark);
  xdotool({"key", "Return"});
  ASSERT_TRUE(Waited([&] { return Has(bobLog, "Call established"); }, 15000)) << "bob's phone did not answer" << logs();
  ASSERT_TRUE(drawnSince(mark, "message=\"Connected\"", 10000)) << DrawnSince(Slurp(phoneLog), mark) << logs();
  std::this_thread::sleep_for(std::chrono::seconds(kTalkSeconds));
  // Bob hangs up; the phone frees the line.
  mark = drawn();
  ASSERT_TRUE(BaresipCommand(kBob, 5090, "hangup"));
  EXPECT_TRUE(drawnSince(mark, "message=\"Hung up\"", 10000)) << DrawnSince(Slurp(phoneLog), mark) << logs();
  // Where the first call's sound ends in the speaker's recording.
  const size_t firstCallSamples = (std::max<size_t>(Slurp(phone + "/speaker.wav").size(), 44) - 44) / 2;

  // 3. Bob calls alice through kamailio; a click on the ringing line's key
  // answers, a click on the hang-up key ends the call.
  mark = drawn();
  ASSERT_TRUE(BaresipCommand(kBob, 5090, "dial", std::string("sip:alice@") + kKamailio));
  const std::string ringing = "caller=\"Call on line ";
  ASSERT_TRUE(drawnSince(mark, ringing, 15000)) << "the phone did not ring" << DrawnSince(Slurp(phoneLog), mark)
                                                << logs();
  std::string shown = DrawnSince(Slurp(phoneLog), mark);
  int line = shown[shown.find(ringing) + ringing.size()] - '0';
  ASSERT_TRUE(line >= 1 && line <= 3) << shown;
  // Line keys sit in a row from (8, 132), 44 apart; the hang-up key at (156, 208).
  xdotool({"mousemove", "--window", window, std::to_string(8 + 44 * (line - 1) + 20), "141", "click", "1"});
  ASSERT_TRUE(Waited([&] { return CountOf(Slurp(bobLog), "Call established") >= 2; }, 15000))
      << "the phone did not answer bob" << DrawnSince(Slurp(phoneLog), mark) << logs();
  std::this_thread::sleep_for(std::chrono::seconds(kTalkSeconds));
  xdotool({"mousemove", "--window", window, "188", "222", "click", "1"});
  // baresip names a BYE from its peer so.
  EXPECT_TRUE(Waited([&] { return Has(bobLog, "session closed: Connection reset by peer"); }, 10000))
      << "no BYE from the phone reached bob" << DrawnSince(Slurp(phoneLog), mark) << logs();

  // The close key; the phone exits by itself.
  xdotool({"mousemove", "--window", window, "258", "11", "click", "1"});
  int status = fenwa.Stop(0, 20);
  baresip.Stop(SIGTERM, 5);
  kamailio.Stop(SIGTERM, 10);
  xvfb.Stop();
  EXPECT_EQ(status, 0) << logs();

  // 4. Each side heard the other's bursts in each call.
  const std::vector<std::string> dumps = DecodedDumps(bob);
  ASSERT_EQ(dumps.size(), 2u) << "bob kept no dump of one of the calls" << logs();
  int rate = 0;
  std::vector<int16_t> speaker = fenwa_rig::ReadWav(phone + "/speaker.wav", &rate);
  ASSERT_EQ(rate, 8000) << "the phone's speaker recording";
  const size_t split = std::min(firstCallSamples, speaker.size());
  struct Heard {
    const char *what;
    std::vector<int16_t> samples;
    int rate;
    double freq;
  } heard[] = {
      {"bob heard the phone in the first call", {}, 0, 440},
      {"the phone heard bob in the first call", {speaker.begin(), speaker.begin() + long(split)}, rate, 1000},
      {"bob heard the phone in the second call", {}, 0, 440},
      {"the phone heard bob in the second call", {speaker.begin() + long(split), speaker.end()}, rate, 1000},
  };
  heard[0].samples = fenwa_rig::ReadWav(dumps[0], &heard[0].rate);
  heard[2].samples = fenwa_rig::ReadWav(dumps[1], &heard[2].rate);
  for (const Heard &h : heard) {
    fenwa_rig::BurstReport r = fenwa_rig::MeasureBursts(h.samples, h.rate ? h.rate : 8000, h.freq);
    if (const char *path = getenv(kReportVar))
      std::ofstream(path, std::ios::app) << h.what << ": " << r.Text() << "\n";
    // Bursts start every 0.4 s; at least half the talk must have come
    // through, near its sent level.
    EXPECT_GE(double(r.bursts), kTalkSeconds / 0.4 / 2) << h.what << ": " << r.Text() << logs();
    EXPECT_LE(r.missing, 1u) << h.what << ": " << r.Text();
    EXPECT_GT(r.minDb, -6) << h.what << ": " << r.Text();
  }
}

// Calls whose media source changes under way, with the program itself
// (headless, on the emulated sound device) and a python peer that registers
// it and answers its call, in a private network namespace: the peer 10.77.0.1
// (SIP 5060, media 12000), the phone 10.77.1.1, a stranger 10.77.5.1.
// - A NAT rebinding: mid-call an nftables rule moves the peer's RTP source
//   port to 12200 and forgets the old mapping (packets to 12000 are lost,
//   packets to 12200 reach the peer).
// - A new SSRC mid-call without a new offer (a PBX switching media).
// - A stranger sending RTP to the phone while the call rings.
// The peer talks speech A, and speech B after the change; speech must be
// heard both ways after it, measured as speech.
#include "call_rig.h"
#include "private_namespace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace fenwa_rig;

namespace {

const char kChildVar[] = "FENWA_RTPLATCHCALL_CHILD";
const char kReportVar[] = "FENWA_RTPLATCHCALL_REPORT";

const char kPeer[] = "10.77.0.1";
const char kPhone[] = "10.77.1.1";
const char kStranger[] = "10.77.5.1";

// Speech windows (30 ms) a direction must have carried after the change:
// a second of the five seconds talked (none is heard when it fails).
const size_t kMinAligned = 30;

// The phone's speaker plays filler when the phone is kept off the CPU for
// longer than its fill, and when the peer is kept off it, its packets come
// late and bunched: how much of the speech the phone heard lines up is then
// the machine's, and only that some of it got through is judged.
const double kStarvedMs = 150;
const double kSenderStarvedMs = 60;

void Report(const std::string &line) {
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << line << "\n";
  printf("%s\n", line.c_str());
}

struct Call {
  std::string dir, phone, peer;
  std::string near, speechA, speechB, speechC;
  Child fenwa, python;
  // The longest a thread of the phone, and of the peer, waited for a CPU
  // within 300 ms while they talked (ms).
  std::unique_ptr<StarvationWatch> watch;
  double phoneStarvedMs = 0, peerStarvedMs = 0;

  // The namespace's addresses, the speech files, the peer and the phone,
  // until the peer has had the ACK.
  void Start(const std::vector<std::string> &peerArgs) {
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    const char *ip = fenwa_test::IpTool();
    for (const char *a : {kPeer, kPhone, kStranger})
      ASSERT_EQ(RunAndWait({ip, "addr", "add", std::string(a) + "/32", "dev", "lo"}), 0) << a;
    dir = getenv(kChildVar);
    phone = dir + "/phone";
    peer = dir + "/peer";
    mkdir(phone.c_str(), 0700);
    mkdir(peer.c_str(), 0700);
    near = dir + "/near.wav";
    speechA = dir + "/a.wav";
    speechB = dir + "/b.wav";
    speechC = dir + "/c.wav";
    ASSERT_TRUE(MakeSpeech(near, "The quick brown fox jumps over the lazy dog while seven bakers count their "
                                 "loaves. A gentle breeze carried the smell of rain across the quiet harbour."));
    ASSERT_TRUE(MakeSpeech(speechA, "Twelve purple kites drifted high above the windy meadow all afternoon."));
    ASSERT_TRUE(MakeSpeech(speechB, "My neighbour fixed the squeaky gate with a little oil and patience, "
                                    "and we will meet at the station when the last train arrives tonight."));
    ASSERT_TRUE(MakeSpeech(speechC, "Please call me back before noon on Thursday about the blue umbrella."));
    std::vector<std::string> args = {"/usr/bin/python3", FENWA_SOURCE_DIR "/tests/media/rtp_peer.py",
                                     "--sip", std::string(kPeer) + ":5060", "--media-port", "12000",
                                     "--speech-a", speechA, "--speech-b", speechB, "--speech-c", speechC,
                                     "--out", peer};
    args.insert(args.end(), peerArgs.begin(), peerArgs.end());
    ASSERT_TRUE(python.Start(args, peer + "/python.log"));
    const std::string home = phone + "/home";
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(RunAndWait({"/bin/cp", FENWA_BINARY, phone + "/fenwa"}), 0);
    std::ofstream(phone + "/Fenwa.ini") << PhoneIni("alice", kPeer, kPhone, "g711u");
    WriteFakeOss(phone, near);
    unsetenv("DISPLAY");
    ASSERT_TRUE(fenwa.Start({phone + "/fenwa", "-headless", "sip:bob@test.local"}, phone + "/fenwa.log",
                            {"HOME=" + home, "QOR_FAKE_OSS=" + phone + "/oss.ini"}));
    ASSERT_TRUE(Waited([&] { return access((peer + "/answered").c_str(), F_OK) == 0; }, 30000))
        << "phone:\n" << Slurp(phone + "/fenwa.log") << "\npeer:\n" << Slurp(peer + "/peer.log")
        << Slurp(peer + "/python.log");
    watch = std::make_unique<StarvationWatch>(std::vector<pid_t>{fenwa.Pid(), python.Pid()});
  }

  // Waits for the peer to finish talking, then ends both, so that every WAV
  // file is complete.
  void Finish() {
    const bool done = Waited([&] { return access((peer + "/done").c_str(), F_OK) == 0; }, 30000);
    if (watch) {
      watch->Stop();
      phoneStarvedMs = watch->WorstMs(0);
      peerStarvedMs = watch->WorstMs(1);
    }
    fenwa.Stop(SIGTERM, 15);
    python.Stop(SIGTERM, 5);
    ASSERT_TRUE(done) << Slurp(peer + "/peer.log") << Slurp(peer + "/python.log");
  }

  // Speech `sent` as found in the WAV file `heard`.
  SpeechReport Heard(const std::string &sent, const std::string &heard) const {
    int rate = 0, heardRate = 0;
    const std::vector<int16_t> s = ReadWav(sent, &rate), h = ReadWav(heard, &heardRate);
    return MeasureSpeech(s, h);
  }

  // Why the speech the phone heard cannot be judged for how much of it lines
  // up: empty when it can.
  std::string Starved() const {
    char text[120] = "";
    if (phoneStarvedMs >= kStarvedMs || peerStarvedMs >= kSenderStarvedMs)
      snprintf(text, sizeof text, "the phone waited %.0f ms, the peer %.0f ms for a CPU", phoneStarvedMs,
               peerStarvedMs);
    return text;
  }

  // What the phone heard of a speech: enough of it when nothing was
  // starved, and some of it always (a lost stream never is the machine's).
  void ExpectHeardByThePhone(const SpeechReport &heard) const {
    char waits[120];
    snprintf(waits, sizeof waits, "  a thread of the phone waited up to %.0f ms, of the peer %.0f ms for a CPU",
             phoneStarvedMs, peerStarvedMs);
    Report(waits);
    const std::string starved = Starved();
    if (!starved.empty()) {
      Report("  how much lined up not judged: " + starved);
      EXPECT_GT(heard.aligned, 0u) << Logs();
      return;
    }
    EXPECT_GE(heard.aligned, kMinAligned) << Logs();
  }

  std::string Logs() const {
    return "phone:\n" + Slurp(phone + "/fenwa.log") + "\npeer:\n" + Slurp(peer + "/peer.log");
  }
};

// The change and the talk after it: both directions carry speech.
void ExpectSpeechBothWaysAfterTheChange(const Call &call, const char *name) {
  const SpeechReport toPhone = call.Heard(call.speechB, call.phone + "/speaker.wav");
  const SpeechReport toPeer = call.Heard(call.near, call.peer + "/heard-after.wav");
  Report(std::string(name) + ": speech to the phone after it " + toPhone.Text() + "; to the peer " + toPeer.Text());
  call.ExpectHeardByThePhone(toPhone);
  EXPECT_GE(toPeer.aligned, kMinAligned) << call.Logs();
}

bool ToolsMissing(std::string *which) {
  for (const char *tool : {"/usr/bin/python3", "/usr/bin/sox", "/usr/bin/espeak-ng", "/usr/sbin/nft"})
    if (access(tool, X_OK) != 0) {
      *which = tool;
      return true;
    }
  return false;
}

}  // namespace

#define FENWA_RTPLATCH_PARENT(Name)                                                              \
  TEST(RtpLatchCall, Name) {                                                                     \
    FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();                                                      \
    std::string missing;                                                                         \
    if (ToolsMissing(&missing))                                                                  \
      GTEST_SKIP() << missing << " is not installed";                                            \
    fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "RtpLatchCallChild." #Name, 90); \
  }

FENWA_RTPLATCH_PARENT(ANatRebindingOfThePeersPortKeepsSpeechFlowingBothWays)
FENWA_RTPLATCH_PARENT(ANewStreamFromThePeerMidCallIsHeard)
FENWA_RTPLATCH_PARENT(AStrangerSendingWhileTheCallRingsTakesNothing)

TEST(RtpLatchCallChild, ANatRebindingOfThePeersPortKeepsSpeechFlowingBothWays) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  Call call;
  const std::string switchFile = std::string(getenv(kChildVar)) + "/rebound";
  ASSERT_NO_FATAL_FAILURE(call.Start({"--talk", "8", "--switch-file", switchFile}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The NAT's new mapping: the peer's packets leave from 12200, what is sent
  // there reaches it, and the old mapping is gone.
  const std::string rules = call.dir + "/rebind.nft";
  std::ofstream(rules) << "table ip rebind {\n"
                          "  chain out {\n"
                          "    type filter hook output priority -300; policy accept;\n"
                          "    ip daddr " << kPeer << " udp dport 12000 drop\n"
                          "    ip daddr " << kPeer << " udp dport 12200 udp dport set 12000\n"
                          "    ip saddr " << kPeer << " udp sport 12000 udp sport set 12200\n"
                          "  }\n"
                          "}\n";
  ASSERT_EQ(RunAndWait({"/usr/sbin/nft", "-f", rules}), 0);
  std::ofstream(switchFile) << "now\n";
  ASSERT_NO_FATAL_FAILURE(call.Finish());
  ExpectSpeechBothWaysAfterTheChange(call, "NAT rebinding");
}

TEST(RtpLatchCallChild, ANewStreamFromThePeerMidCallIsHeard) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.Start({"--talk", "8", "--switch-after", "3", "--new-ssrc"}));
  ASSERT_NO_FATAL_FAILURE(call.Finish());
  ExpectSpeechBothWaysAfterTheChange(call, "new SSRC");
}

TEST(RtpLatchCallChild, AStrangerSendingWhileTheCallRingsTakesNothing) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  Call call;
  ASSERT_NO_FATAL_FAILURE(call.Start({"--talk", "5", "--ring", "1.5", "--stranger", kStranger}));
  ASSERT_NO_FATAL_FAILURE(call.Finish());
  const SpeechReport peer = call.Heard(call.speechA, call.phone + "/speaker.wav");
  const SpeechReport stranger = call.Heard(call.speechC, call.phone + "/speaker.wav");
  const SpeechReport toPeer = call.Heard(call.near, call.peer + "/heard-before.wav");
  const std::string strangerGot = Slurp(call.peer + "/stranger-got");
  Report("stranger while ringing: the peer's speech at the phone " + peer.Text() + "; the stranger's " +
         stranger.Text() + "; the phone's at the peer " + toPeer.Text() + "; packets to the stranger " + strangerGot);
  call.ExpectHeardByThePhone(peer);
  EXPECT_LE(stranger.aligned, 3u) << call.Logs();
  EXPECT_GE(toPeer.aligned, kMinAligned) << call.Logs();
  EXPECT_EQ(std::stoi(strangerGot.empty() ? "-1" : strangerGot), 0) << call.Logs();
}

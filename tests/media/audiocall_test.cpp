// Audio quality of whole calls, per codec, beside a baresip-to-baresip call of
// the same codec made at the same time: the phone (the program itself,
// headless, on the emulated sound device) calls baresip "bob" through
// kamailio, while baresip "carol" calls baresip "dave". Everyone plays 200 ms
// tone bursts; each burst heard must be there, at its sent level, and as clean
// as the baseline heard it. All in a private network namespace.
#include "call_rig.h"
#include "private_namespace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace fenwa_rig;

namespace {

const char kChildVar[] = "FENWA_AUDIOCALL_CHILD";
const char kReportVar[] = "FENWA_AUDIOCALL_REPORT";

struct CodecCase {
  const char *phoneName;    // the phone's codec section
  const char *baresipName;  // baresip's audio_codecs name
  double levelDb;           // each burst within this of its sent level
  double minSinadDb;        // absolute floor
  double sinadSpreadDb;     // how far below the baseline's SINAD
};

const CodecCase kCodecs[] = {
    {"g711u", "PCMU", 1.0, 30, 1.0},
    {"g711a", "PCMA", 1.0, 30, 1.0},
    // GSM's error on a steady tone depends on where the tone's phase falls in
    // its frames: from run to run the lower quartile of its SINAD moves by
    // about 1.5 dB, in the baseline as much as in the phone.
    {"gsm", "GSM", 1.5, 8, 2.5},
};

// The phone's speaker is a device that plays on in real time, while baresip's
// decoded audio is kept as it is decoded: a phone thread kept off the CPU for
// longer than the speaker's panic fill (120 ms) by a loaded machine makes the
// speaker play filler whatever the phone does, which baresip's file never
// shows. Then a burst may be cut up or shifted, at most one per 400 ms burst
// period of the wait and one more, while what is heard of it keeps its level.
const double kStarvedMs = 150;
// Speech heard by the phone, sample by sample, also shows its sender's
// timing: packets that come later than the playout's depth, because their
// sender was kept off the CPU, leave a gap to fill and a step in the delay.
// A processor that stopped for that long (StoppedProcessorWatch) holds back
// the sender's packets, or the phone's threads, the same way.
const double kSenderStarvedMs = 60;
size_t BurstsAStarvedPhoneMayMiss(double starvedMs, double stoppedMs) {
  if (starvedMs < kStarvedMs && stoppedMs < kSenderStarvedMs)
    return 0;
  return size_t(std::ceil(starvedMs / 400)) + 1;
}

std::string StarvationText(const char *codec, double starvedMs) {
  char text[120];
  snprintf(text, sizeof text, "%s phone: a thread waited up to %.0f ms for a CPU within 300 ms\n", codec, starvedMs);
  return text;
}

std::string SenderStarvationText(double starvedMs) {
  char text[120];
  snprintf(text, sizeof text, "what sends to the phone: a thread waited up to %.0f ms for a CPU within 300 ms\n",
           starvedMs);
  return text;
}

std::string StoppedText(double stoppedMs) {
  char text[120];
  snprintf(text, sizeof text, "the machine: a processor stopped for up to %.0f ms\n", stoppedMs);
  return text;
}

// Why speech heard by the phone cannot be judged: empty when it can.
std::string WhyNotJudged(double phoneMs, double phoneLimitMs, double senderMs, double stoppedMs) {
  char text[120] = "";
  if (stoppedMs >= kSenderStarvedMs)
    snprintf(text, sizeof text, "a processor of the machine stopped for %.0f ms", stoppedMs);
  else if (phoneMs >= phoneLimitMs)
    snprintf(text, sizeof text, "the phone waited %.0f ms for a CPU", phoneMs);
  else if (senderMs >= kSenderStarvedMs)
    snprintf(text, sizeof text, "what sends to the phone waited %.0f ms for a CPU", senderMs);
  return text;
}

std::string Ip(int net, size_t i) { return "10.77." + std::to_string(net) + "." + std::to_string(i + 1); }

struct Leg {
  std::string dir;
  Child process;
};

// The calls of one run, per codec: the phone calls bob through kamailio while
// carol calls dave; the phone and carol play `near`, bob and dave `far`.
// Everyone is stopped before this returns, so their WAV files are complete.
struct CallRun {
  std::vector<std::unique_ptr<Leg>> bobs, carols, daves, phones;
  // With a stall: per codec, how far into bob's and dave's streams (samples)
  // the stall began; -1 when the relay did not say.
  std::vector<long> phoneStallAt, baselineStallAt;
  // Per phone: the longest one of its threads waited for a CPU within a
  // short window while the calls ran (ms).
  std::vector<double> starvedMs;
  // Per phone: the same of what sends to it (bob, and the relay with a
  // stall): a sender kept off the CPU sends its packets late and bunched,
  // which the phone's playout has to take up as jitter.
  std::vector<double> senderStarvedMs;
  // The longest a processor of the machine stopped while the calls ran (ms).
  double stoppedMs = 0;
};

// A stall on the way to the phone and to carol: both calls' media go through
// a relay (kamailio points each end's SDP at it, carol's call then goes
// through kamailio too), which `atSeconds` into the talk holds what bob and
// dave send for `ms` and then delivers it at once.
struct StallPlan {
  int atSeconds = 0, ms = 0;
};
const char kRelay[] = "10.77.0.9";
const double kStallStarvedMs = 100;
int PhoneRelayPort(size_t i) { return 20000 + 10 * int(i); }
int BaselineRelayPort(size_t i) { return 21000 + 10 * int(i); }

void RunCalls(const std::vector<CodecCase> &codecs, const std::string &near, const std::string &far,
              int talkSeconds, CallRun *run, const StallPlan *stall = nullptr) {
  ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  const size_t n = codecs.size();
  // baresip offers the interface's first address for its media, so that one
  // goes first; kamailio 10.77.0.1, phones 10.77.1.x, bob 10.77.2.x, carol
  // 10.77.3.x, dave 10.77.4.x.
  const std::string media = "10.77.0.3";
  std::vector<std::string> addresses = {media, "10.77.0.1"};
  if (stall)
    addresses.push_back(kRelay);
  for (size_t i = 0; i < n; ++i)
    for (int net = 1; net <= 4; ++net)
      addresses.push_back(Ip(net, i));
  for (const std::string &a : addresses)
    ASSERT_EQ(RunAndWait({ip, "addr", "add", a + "/32", "dev", "lo"}), 0) << a;
  // baresip sends from an unbound socket: the kernel would give packets to a
  // phone the phone's own address as source, and the phone drops media from
  // anyone but the negotiated peer.
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(RunAndWait({ip, "route", "replace", "local", Ip(1, i), "dev", "lo", "table", "local", "src", media}), 0);

  const std::string dir = getenv(kChildVar);
  std::vector<std::pair<std::string, std::string>> routes;
  for (size_t i = 0; i < n; ++i) {
    routes.push_back({"bob" + std::to_string(i), Ip(2, i) + ":5080"});
    if (stall)
      routes.push_back({"dave" + std::to_string(i), Ip(4, i) + ":5080"});
  }
  const std::string kam = dir + "/kamailio";
  mkdir(kam.c_str(), 0700);
  const std::string kamailioConfig = KamailioConfig("10.77.0.1:5060", routes);
  std::vector<std::pair<std::string, int>> relayed;
  for (size_t i = 0; i < n; ++i) {
    relayed.push_back({"bob" + std::to_string(i), PhoneRelayPort(i)});
    relayed.push_back({"dave" + std::to_string(i), BaselineRelayPort(i)});
  }
  std::ofstream(kam + "/kamailio.cfg") << (stall ? RelayedKamailioConfig(kamailioConfig, kRelay, relayed)
                                                 : kamailioConfig);
  Child relay;
  const std::string relayLog = dir + "/relay.log";
  if (stall) {
    std::vector<std::string> args = {"/usr/bin/python3", FENWA_SOURCE_DIR "/tests/media/stall_relay.py", kRelay,
                                     std::to_string(stall->ms), relayLog};
    for (size_t i = 0; i < n; ++i) {
      args.push_back(std::to_string(PhoneRelayPort(i)));
      args.push_back(std::to_string(BaselineRelayPort(i)));
    }
    ASSERT_TRUE(relay.Start(args, dir + "/relay.out"));
    ASSERT_TRUE(Waited([&] { return Has(relayLog, "ready"); }, 30000)) << Slurp(dir + "/relay.out");
  }
  Child kamailio;
  ASSERT_TRUE(kamailio.Start({"/usr/sbin/kamailio", "-f", kam + "/kamailio.cfg", "-DD", "-E", "-Y", kam},
                             kam + "/kamailio.log"));

  // Per codec: bob answers the phone, dave answers carol.
  auto &bobs = run->bobs, &carols = run->carols, &daves = run->daves, &phones = run->phones;
  auto startBaresip = [&](std::vector<std::unique_ptr<Leg>> &legs, const std::string &name, int net, size_t i,
                          const std::string &source, const std::string &extra) {
    auto leg = std::make_unique<Leg>();
    leg->dir = dir + "/" + name + std::to_string(i);
    mkdir(leg->dir.c_str(), 0700);
    int ports = 10000 + net * 1000 + int(i) * 100;
    std::ofstream(leg->dir + "/config") << BaresipConfig(Ip(net, i) + ":5080", source, leg->dir, Ip(net, i) + ":5090",
                                                         std::to_string(ports) + "-" + std::to_string(ports + 99));
    std::ofstream(leg->dir + "/accounts") << "<sip:" << name << i << "@" << Ip(net, i)
                                          << ":5080>;regint=0;answermode=auto;audio_codecs="
                                          << codecs[i].baresipName << "\n";
    std::vector<std::string> args = {"/usr/bin/baresip", "-f", leg->dir};
    if (!extra.empty())
      args.insert(args.end(), {"-e", extra});
    bool started = leg->process.Start(args, leg->dir + "/baresip.log");
    legs.push_back(std::move(leg));
    return started;
  };
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(startBaresip(bobs, "bob", 2, i, far, ""));
    ASSERT_TRUE(startBaresip(daves, "dave", 4, i, far, ""));
  }
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(Waited([&] { return Has(bobs[i]->dir + "/baresip.log", "baresip is ready"); }, 5000));
    ASSERT_TRUE(Waited([&] { return Has(daves[i]->dir + "/baresip.log", "baresip is ready"); }, 5000));
  }
  ASSERT_TRUE(Waited([&] { return Has(kam + "/kamailio.log", "kamailio"); }, 5000));

  // The program's toolkit wants a display even headless.
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "640x480x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  for (size_t i = 0; i < n; ++i) {
    const std::string dave = "sip:dave" + std::to_string(i) + "@" + (stall ? "10.77.0.1:5060" : Ip(4, i) + ":5080");
    ASSERT_TRUE(startBaresip(carols, "carol", 3, i, near, "/dial " + dave));
    auto phone = std::make_unique<Leg>();
    phone->dir = dir + "/phone" + std::to_string(i);
    const std::string home = phone->dir + "/home";
    mkdir(phone->dir.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(RunAndWait({"/bin/cp", FENWA_BINARY, phone->dir + "/fenwa"}), 0);
    std::ofstream(phone->dir + "/Fenwa.ini")
        << PhoneIni("alice" + std::to_string(i), "10.77.0.1", Ip(1, i), codecs[i].phoneName);
    WriteFakeOss(phone->dir, near);
    ASSERT_TRUE(
        StartHeadlessPhone(phone->process, phone->dir, home, display, "sip:bob" + std::to_string(i) + "@test.local"));
    phones.push_back(std::move(phone));
  }
  // From the ringing on: the speaker plays from then.
  std::vector<pid_t> pids;
  for (auto &p : phones)
    pids.push_back(p->process.Pid());
  for (auto &b : bobs)
    pids.push_back(b->process.Pid());
  if (stall)
    pids.push_back(relay.Pid());
  StarvationWatch watch(pids);
  bool established = true;
  for (size_t i = 0; i < n; ++i) {
    bool phoneCall = Waited([&] { return Has(bobs[i]->dir + "/baresip.log", "Call established"); }, 25000);
    bool baseline = Waited([&] { return Has(daves[i]->dir + "/baresip.log", "Call established"); }, 5000);
    EXPECT_TRUE(phoneCall) << codecs[i].phoneName << "\nphone:\n"
                           << Slurp(phones[i]->dir + "/fenwa.log") << "\nbob:\n"
                           << Slurp(bobs[i]->dir + "/baresip.log");
    EXPECT_TRUE(baseline) << codecs[i].phoneName << "\ncarol:\n" << Slurp(carols[i]->dir + "/baresip.log");
    established = established && phoneCall && baseline;
  }
  if (established && stall) {
    std::this_thread::sleep_for(std::chrono::seconds(stall->atSeconds));
    kill(relay.Pid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::seconds(talkSeconds - stall->atSeconds));
  } else if (established) {
    std::this_thread::sleep_for(std::chrono::seconds(talkSeconds));
  }
  watch.Stop();
  for (size_t i = 0; i < n; ++i) {
    run->starvedMs.push_back(watch.WorstMs(i));
    run->senderStarvedMs.push_back(std::max(watch.WorstMs(n + i), stall ? watch.WorstMs(2 * n) : 0.0));
  }
  run->stoppedMs = watch.StoppedMs();
  for (size_t i = 0; i < n; ++i) {
    BaresipCommand(Ip(2, i).c_str(), 5090, "hangup");
    BaresipCommand(Ip(4, i).c_str(), 5090, "hangup");
  }
  for (auto &p : phones)
    p->process.Stop(SIGTERM, 15);
  for (auto *legs : {&bobs, &carols, &daves})
    for (auto &l : *legs)
      l->process.Stop(SIGTERM, 5);
  kamailio.Stop(SIGTERM, 10);
  relay.Stop(SIGTERM, 5);
  if (stall) {
    // "stall PORT SAMPLES" per call.
    auto stallAt = [&](int port) {
      std::istringstream log(Slurp(relayLog));
      std::string word;
      long p = 0, at = -1;
      while (log >> word)
        if (word == "stall" && log >> p >> at && p == port)
          return at;
      return -1L;
    };
    for (size_t i = 0; i < n; ++i) {
      run->phoneStallAt.push_back(stallAt(PhoneRelayPort(i)));
      run->baselineStallAt.push_back(stallAt(BaselineRelayPort(i)));
    }
  }
  ASSERT_TRUE(established);
}

// The speech each side says in the speech tests, spoken into two files.
void MakeBothSpeeches(const std::string &near, const std::string &far) {
  ASSERT_TRUE(MakeSpeech(near, "The quick brown fox jumps over the lazy dog while seven bakers count their loaves. "
                               "A gentle breeze carried the smell of rain across the quiet harbour at dawn. "
                               "Please call me back before noon on Thursday about the blue umbrella."));
  ASSERT_TRUE(MakeSpeech(far, kFarSpeech));
}

}  // namespace

// Runs one child test in a private namespace and prints the report it writes.
static void RunChildWithReport(const char *child) {
  char report[] = "/tmp/fenwa_audiocall_report_XXXXXX";
  int fd = mkstemp(report);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv(kReportVar, report, 1);
  fenwa_test::RunSelfInPrivateNamespace(kChildVar, child, 100);
  unsetenv(kReportVar);
  printf("%s", Slurp(report).c_str());
  unlink(report);
}

TEST(AudioCall, EachCodecCarriesBurstsAsCleanlyAsBaresipToBaresip) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/Xvfb"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  RunChildWithReport("AudioCallChild.Calls");
}

TEST(AudioCallChild, Calls) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  const std::string dir = getenv(kChildVar);
  const std::string near = dir + "/near.wav", far = dir + "/far.wav";
  ASSERT_TRUE(MakeBursts(near, 440, 14));
  ASSERT_TRUE(MakeBursts(far, 1000, 14));
  const std::vector<CodecCase> codecs(std::begin(kCodecs), std::end(kCodecs));
  CallRun run;
  ASSERT_NO_FATAL_FAILURE(RunCalls(codecs, near, far, 6, &run));
  auto &bobs = run.bobs, &carols = run.carols, &daves = run.daves, &phones = run.phones;
  const size_t n = codecs.size();

  std::string lines;
  for (size_t i = 0; i < n; ++i) {
    const CodecCase &c = kCodecs[i];
    struct Direction {
      const char *name;
      std::string phoneFile, baselineFile;
      double freq;
      bool toPhone;
    } directions[] = {
        {"to baresip", FindDump(bobs[i]->dir, "-dec.wav"), FindDump(daves[i]->dir, "-dec.wav"), 440, false},
        {"to the phone", phones[i]->dir + "/speaker.wav", FindDump(carols[i]->dir, "-dec.wav"), 1000, true},
    };
    for (const Direction &d : directions) {
      int rate = 8000, baseRate = 8000;
      BurstReport ours = MeasureBursts(ReadWav(d.phoneFile, &rate), rate, d.freq);
      BurstReport base = MeasureBursts(ReadWav(d.baselineFile, &baseRate), baseRate, d.freq);
      lines += std::string(c.baresipName) + " " + d.name + ": phone " + ours.Text() + "; baseline " + base.Text() + "\n";
      SCOPED_TRACE(std::string(c.baresipName) + " " + d.name);
      EXPECT_GE(ours.bursts, 8u) << d.phoneFile;
      EXPECT_GE(base.bursts, 8u) << d.baselineFile;
      const size_t excused = d.toPhone ? BurstsAStarvedPhoneMayMiss(run.starvedMs[i], run.stoppedMs) : 0;
      if (d.toPhone)
        lines += StarvationText(c.baresipName, run.starvedMs[i]) + StoppedText(run.stoppedMs);
      EXPECT_LE(ours.missing, excused);
      // What is heard of a cut burst is still at its level; a starved phone
      // conceals and splices around its late blocks, which moves the level
      // and adds to the error of the bursts they fall into.
      EXPECT_GE(ours.sinadDb, c.minSinadDb);
      if (excused == 0) {
        EXPECT_GE(ours.minDb, -c.levelDb);
        EXPECT_LE(ours.maxDb, c.levelDb);
        // The phone may not fall below baresip's own call; being cleaner
        // than a noisy baseline run is no fault.
        EXPECT_GE(ours.sinadDb, base.sinadDb - c.sinadSpreadDb);
      } else {
        lines += std::string(c.baresipName) + " " + d.name + ": levels and SINAD against the baseline not judged\n";
      }
      EXPECT_NEAR(ours.freqHz, d.freq, d.freq * 0.005);
    }
    // baresip's RTCP summary of the phone's stream ("PL=<lost>,<lost>;"): nothing lost.
    std::string bobLog = Slurp(bobs[i]->dir + "/baresip.log");
    size_t pl = bobLog.find("PL=");
    ASSERT_NE(pl, std::string::npos) << "no RTCP summary from bob\n" << bobLog;
    lines += std::string(c.baresipName) + " bob's RTCP summary: " + bobLog.substr(pl, bobLog.find('\n', pl) - pl) + "\n";
    EXPECT_EQ(bobLog.compare(pl, 7, "PL=0,0;"), 0) << bobLog.substr(pl, 80);
  }
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << lines;
  printf("%s", lines.c_str());
}

// Speech both ways through the phone, beside a baresip-to-baresip call of the
// same codec in the same run: each direction aligned window by window with
// what was spoken, its median SNR within 2 dB of the baseline's and no more
// places where the alignment jumps (audio lost or inserted) than it has.
TEST(AudioCall, SpeechThroughThePhoneIsAsCleanAsBaresipToBaresip) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool :
       {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/espeak-ng", "/usr/bin/Xvfb"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  RunChildWithReport("AudioCallChild.Speech");
}

TEST(AudioCallChild, Speech) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  const std::string dir = getenv(kChildVar);
  const std::string near = dir + "/near.wav", far = dir + "/far.wav";
  ASSERT_NO_FATAL_FAILURE(MakeBothSpeeches(near, far));
  const std::vector<CodecCase> codecs = {kCodecs[0]};
  CallRun run;
  ASSERT_NO_FATAL_FAILURE(RunCalls(codecs, near, far, 7, &run));
  int rate = 0;
  const std::vector<int16_t> nearSent = ReadWav(near, &rate), farSent = ReadWav(far, &rate);
  struct Direction {
    const char *name;
    const std::vector<int16_t> &sent;
    std::string phoneFile, baselineFile;
    bool toPhone;
  } directions[] = {
      {"to baresip", nearSent, FindDump(run.bobs[0]->dir, "-dec.wav"), FindDump(run.daves[0]->dir, "-dec.wav"), false},
      {"to the phone", farSent, run.phones[0]->dir + "/speaker.wav", FindDump(run.carols[0]->dir, "-dec.wav"), true},
  };
  // A phone kept off the CPU for longer than its speaker's fill plays filler
  // into the speech it hears, as it does for a sender's late packets: how
  // much of it aligns, and where the alignment jumps, are then the machine's.
  const std::string notJudged =
      WhyNotJudged(run.starvedMs[0], kStarvedMs, run.senderStarvedMs[0], run.stoppedMs);
  const bool starved = !notJudged.empty();
  std::string lines;
  for (const Direction &d : directions) {
    SCOPED_TRACE(std::string(codecs[0].baresipName) + " " + d.name);
    int phoneRate = 0, baseRate = 0;
    const std::vector<int16_t> phoneHeard = ReadWav(d.phoneFile, &phoneRate);
    const std::vector<int16_t> baseHeard = ReadWav(d.baselineFile, &baseRate);
    ASSERT_EQ(phoneRate, 8000) << d.phoneFile;
    ASSERT_EQ(baseRate, 8000) << d.baselineFile;
    const SpeechReport ours = MeasureSpeech(d.sent, phoneHeard), base = MeasureSpeech(d.sent, baseHeard);
    lines += std::string(codecs[0].baresipName) + " speech " + d.name + ": phone " + ours.Text() + "; baseline " +
             base.Text() + "\n";
    EXPECT_GE(base.aligned, 60u);
    if (starved && d.toPhone) {
      // Speech went through at all.
      EXPECT_GT(ours.aligned, 0u);
      continue;
    }
    // Several seconds of speech were heard and found again.
    EXPECT_GE(ours.aligned, 60u);
    EXPECT_GE(ours.medianSnrDb, base.medianSnrDb - 2);
    EXPECT_LE(ours.discontinuities, base.discontinuities);
  }
  lines += StarvationText(codecs[0].baresipName, run.starvedMs[0]);
  lines += SenderStarvationText(run.senderStarvedMs[0]);
  lines += StoppedText(run.stoppedMs);
  if (starved)
    lines += "to the phone not judged: " + notJudged + "\n";
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << lines;
  printf("%s", lines.c_str());
}

// A 200 ms stall on the path to the phone and, in the same run, on the path
// to baresip's own call: the phone covers it and then gives the delay back,
// in pauses first and in speech only with cross-faded splices, so that 3 s
// after the stall its delay is within 20 ms of what it was before, and its
// speech has no more places within speech where the alignment jumps than
// baresip's plus one (the gap itself, which a receiver that drops the late
// audio does not show as a jump). Delay given back in a pause jumps the
// alignment too, without cutting into speech.
TEST(AudioCall, AfterAStallTheDelayReturnsWithoutDamagingSpeech) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/espeak-ng",
                           "/usr/bin/Xvfb", "/usr/bin/python3"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  RunChildWithReport("AudioCallChild.Stall");
}

TEST(AudioCallChild, Stall) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  const std::string dir = getenv(kChildVar);
  const std::string near = dir + "/near.wav", far = dir + "/far.wav";
  ASSERT_NO_FATAL_FAILURE(MakeBothSpeeches(near, far));
  const std::vector<CodecCase> codecs = {kCodecs[0]};
  StallPlan stall;
  stall.atSeconds = 4;
  stall.ms = 200;
  CallRun run;
  ASSERT_NO_FATAL_FAILURE(RunCalls(codecs, near, far, 12, &run, &stall));
  ASSERT_EQ(run.phoneStallAt.size(), 1u);
  int rate = 0;
  const std::vector<int16_t> farSent = ReadWav(far, &rate);
  struct Side {
    const char *name;
    std::string file;
    long stallAt;
    SpeechReport report;
    double beforeMs = -1, afterMs = -1;
  } sides[] = {
      {"phone", run.phones[0]->dir + "/speaker.wav", run.phoneStallAt[0], {}},
      {"baseline", FindDump(run.carols[0]->dir, "-dec.wav"), run.baselineStallAt[0], {}},
  };
  std::string lines;
  for (Side &side : sides) {
    SCOPED_TRACE(side.name);
    int heardRate = 0;
    const std::vector<int16_t> heard = ReadWav(side.file, &heardRate);
    ASSERT_EQ(heardRate, 8000) << side.file;
    ASSERT_GT(side.stallAt, 0) << Slurp(dir + "/relay.log");
    side.report = MeasureSpeech(farSent, heard);
    // The delay over the 2 s before the stall, and from 3 s after its end on.
    const size_t at = size_t(side.stallAt), after = at + size_t(stall.ms) * 8 + 3 * 8000;
    side.beforeMs = MedianDelayMs(side.report, at > 2 * 8000 ? at - 2 * 8000 : 0, at);
    side.afterMs = MedianDelayMs(side.report, after, farSent.size());
    char line[300];
    snprintf(line, sizeof line,
             "%s: %s; stall %.2f s into the speech, delay before %.1f ms, 3 s after its end %.1f ms (%+.1f)\n",
             side.name, side.report.Text().c_str(), double(side.stallAt) / 8000, side.beforeMs, side.afterMs,
             side.afterMs - side.beforeMs);
    lines += line;
    // Where the delay changed, by when in the speech it was sent.
    long last = 1 << 30;
    std::string changes;
    for (const auto &[pos, delay] : side.report.delays)
      if (delay != last) {
        snprintf(line, sizeof line, " %.2f s %.1f ms;", double(pos) / 8000, double(delay) / 8);
        changes += line;
        last = delay;
      }
    lines += "  delay by the time sent:" + changes + "\n";
  }
  lines += StarvationText(codecs[0].baresipName, run.starvedMs[0]);
  lines += SenderStarvationText(run.senderStarvedMs[0]);
  lines += StoppedText(run.stoppedMs);
  const std::string notJudged =
      WhyNotJudged(run.starvedMs[0], kStallStarvedMs, run.senderStarvedMs[0], run.stoppedMs);
  if (!notJudged.empty())
    lines += "not judged: " + notJudged + "\n";
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << lines;
  printf("%s", lines.c_str());
  const Side &phone = sides[0], &base = sides[1];
  EXPECT_GE(base.report.aligned, 60u);
  // A phone kept off the CPU for this long by a loaded machine runs its
  // speaker into filler again around the stall, whatever its playout does:
  // how much of its speech aligns, steps in the delay and jumps in the
  // alignment are the machine's. Speech went through at all.
  if (!notJudged.empty()) {
    EXPECT_GT(phone.report.aligned, 0u);
    return;
  }
  EXPECT_GE(phone.report.aligned, 60u);
  EXPECT_GE(phone.report.medianSnrDb, base.report.medianSnrDb - 2);
  ASSERT_GE(phone.beforeMs, 0) << "no speech aligned before the stall";
  ASSERT_GE(phone.afterMs, 0) << "no speech aligned 3 s after the stall";
  EXPECT_NEAR(phone.afterMs, phone.beforeMs, 20.0);
  EXPECT_LE(phone.report.jumpsInSpeech, base.report.jumpsInSpeech + 1);
}

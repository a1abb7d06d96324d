// What only the phone window starts, in calls with baresip in a private
// network namespace (everything on one address there, the first baresip
// finds for its media): digits clicked on the dial pad reach baresip once
// each and in order, as telephone events and, with in-band sending forced,
// as tones in the audio it decoded; with both volume sliders at 200 %, loud
// speech arrives doubled and saturated, never wrapped to the other sign.
#include "phone_window_rig.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "private_namespace.h"

namespace {

using namespace phone_window;

const char kChildVar[] = "FENWA_WINDOW_AUDIO_CHILD";
const char kReportVar[] = "FENWA_WINDOW_AUDIO_REPORT";
const char kDigits[] = "1234567890*#";
const char kAddress[] = "10.77.0.3";

// Centre of a dial-pad key in the built-in skin: three columns from x 8,
// four rows from y 176, keys 44x28.
std::pair<int, int> KeyCentre(char digit) {
  static const char kPad[] = "123456789*0#";
  int at = int(strchr(kPad, digit) - kPad);
  return {8 + (at % 3) * 48 + 22, 176 + (at / 3) * 32 + 14};
}

// The digits a simple Goertzel detector hears in 8 kHz audio: blocks of
// 205 samples whose strongest row and column tones both stand clear of the
// others and carry most of the block's energy; a digit counts once per run
// of two or more such blocks.
std::string DetectDigits(const std::vector<int16_t> &x) {
  static const double kRows[4] = {697, 770, 852, 941}, kCols[3] = {1209, 1336, 1477};
  static const char kPad[] = "123456789*0#";
  const size_t n = 205;
  std::string heard;
  char last = 0;
  int run = 0;
  auto power = [&](size_t at, double f) {
    double c = 2 * cos(2 * M_PI * f / 8000), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
      double s = x[at + i] + c * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  for (size_t at = 0; at + n <= x.size(); at += n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i)
      total += double(x[at + i]) * x[at + i];
    double rows[4], cols[3];
    for (int i = 0; i < 4; ++i)
      rows[i] = power(at, kRows[i]);
    for (int i = 0; i < 3; ++i)
      cols[i] = power(at, kCols[i]);
    int r = int(std::max_element(rows, rows + 4) - rows), c = int(std::max_element(cols, cols + 3) - cols);
    bool clear = total > n * 100.0 * 100.0;
    for (int i = 0; i < 4; ++i)
      clear = clear && (i == r || rows[i] * 20 < rows[r]);
    for (int i = 0; i < 3; ++i)
      clear = clear && (i == c || cols[i] * 20 < cols[c]);
    // A tone of amplitude A gives a power of about (A n / 2)^2, and n A^2 / 2
    // of the block's energy: scaled by 2 / n the two compare directly.
    clear = clear && (rows[r] + cols[c]) * 2 / n > 0.6 * total;
    char digit = clear ? kPad[r * 3 + c] : 0;
    run = digit == last ? run + 1 : 1;
    last = digit;
    if (digit && run == 2)
      heard += digit;
  }
  return heard;
}

// Where `got` (audio at 8 kHz) came from `source` made louder: each loud
// 20 ms frame of it is looked for in the source by correlation (the source
// looping when `loops`). What comes before the first frame found (tones
// before the answer) does not count; of the frames after it, those found
// give the gain where the source is moderate and the samples of the other
// sign where it is not small. Wrapped samples show as frames not found or
// as samples of the other sign.
struct Louder {
  size_t frames = 0, found = 0, compared = 0, flipped = 0;
  double gain = 0;
  std::string Text() const {
    char text[160];
    snprintf(text, sizeof text, "%zu of %zu loud frames found, gain %.2f, %zu of %zu samples of the other sign",
             found, frames, gain, flipped, compared);
    return text;
  }
};

Louder CompareLouder(const std::vector<int16_t> &got, const std::vector<int16_t> &source, bool loops) {
  const size_t n = 160, length = source.size(), last = loops ? length : length - n;
  Louder r;
  std::vector<double> gains;
  for (size_t at = 0; at + n <= got.size(); at += n) {
    const int16_t *g = got.data() + at;
    double gotPower = 0;
    for (size_t i = 0; i < n; ++i)
      gotPower += double(g[i]) * g[i];
    if (gotPower < n * 4000.0 * 4000.0)
      continue;
    double best = 0;
    size_t bestAt = 0;
    for (size_t o = 0; o < last; ++o) {
      double dot = 0, power = 0;
      for (size_t i = 0; i < n; ++i) {
        double v = source[(o + i) % length];
        dot += g[i] * v;
        power += v * v;
      }
      double score = power > 0 ? dot / sqrt(power) : 0;
      if (score > best)
        best = score, bestAt = o;
    }
    double power = 0;
    for (size_t i = 0; i < n; ++i)
      power += double(source[(bestAt + i) % length]) * source[(bestAt + i) % length];
    bool found = power > 0 && best / sqrt(gotPower) >= 0.9;
    if (!found && r.found == 0)
      continue;
    ++r.frames;
    if (!found)
      continue;
    ++r.found;
    for (size_t i = 0; i < n; ++i) {
      int v = source[(bestAt + i) % length];
      if (abs(v) > 1000 && abs(v) < 12000)
        gains.push_back(double(g[i]) / v);
      if (abs(v) > 2000) {
        ++r.compared;
        if ((v > 0) != (g[i] > 0))
          ++r.flipped;
      }
    }
  }
  if (!gains.empty()) {
    std::nth_element(gains.begin(), gains.begin() + long(gains.size() / 2), gains.end());
    r.gain = gains[gains.size() / 2];
  }
  return r;
}

TEST(WindowAudioWithBaresip, DigitsAsEventsAndInBandAndVolumeAbove100) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/xdotool", "/usr/bin/espeak-ng"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "WindowAudioChild.*", 240);
}

class WindowAudioChild : public PhoneWindowRig {
 protected:
  void SetUp() override {
    if (!getenv(kChildVar))
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    ASSERT_EQ(RunTool({ip, "addr", "add", std::string(kAddress) + "/32", "dev", "lo"}), 0);
    PhoneWindowRig::SetUp();
  }
  void TearDown() override {
    m_baresip.Stop(SIGKILL);
    PhoneWindowRig::TearDown();
  }

  std::string BaresipLog() { return fenwa_rig::Slurp(m_dir + "/bob/baresip.log"); }

  // One call from the window to baresip with `extra` settings; once the call
  // is up, `during` runs; the phone then hangs up and exits.
  void Call(const std::string &extra, const std::function<void()> &during) {
    const std::string a = kAddress;
    std::ofstream(m_dir + "/Fenwa.ini")
        << "[general]\nUsername=alice\nDisplayName=Alice\nPassword=secret\nDomain=" << a << "\nProxyServer=" << a << ":5080\nShouldRegister=0\n"
        << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=" << a << "\nListenSIPPort=5070\n"
        << "ListenRTTPAddress=" << a << "\nListenRTTPBasePort=8000\n[STUN]\nForceFirewallType=0\n"
        << phone_run::kWizardShown << "[settings]\n" << extra;
    ASSERT_NO_FATAL_FAILURE(LaunchPainted());
    size_t established = phone_run::CountOf(BaresipLog(), "Call established");
    Tool({"xdotool", "type", "sip:bob@" + std::string(kAddress)});
    Tool({"xdotool", "key", "Return"});
    ShotFile("dialled");
    // As long as the hang-up below may take: the dialling keys wait behind
    // whatever the phone is still doing.
    const bool up =
        WaitFor([&] { return phone_run::CountOf(BaresipLog(), "Call established") > established; }, 60000);
    if (!up)
      ShotFile("not-established");
    ASSERT_TRUE(up) << BaresipLog() << "\nphone:\n" << Log();
    // The phone's side is up too once its speaker has had a second of the call.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    during();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Tool({"xdotool", "keydown", "ctrl", "key", "h", "keyup", "ctrl"});
    // A loaded machine may leave the phone seconds behind the clicks and keys
    // queued for it; the hang-up comes after all of them.
    const bool ended =
        WaitFor([&] { return phone_run::CountOf(BaresipLog(), "terminated (duration") > established; }, 60000);
    if (!ended)
      ShotFile("not-hung-up");
    EXPECT_TRUE(ended) << BaresipLog() << "\nphone:\n" << Log();
    Press(248 + 10, 4 + 7);
    EXPECT_EQ(m_phone.Stop(0, 30), 0) << Log();
  }

  // A call in which the digits are clicked, a key every 400 ms.
  void CallAndClickDigits(const std::string &extra) {
    Call(extra, [&] {
      for (const char *d = kDigits; *d; ++d) {
        std::pair<int, int> at = KeyCentre(*d);
        Press(at.first, at.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      }
    });
  }

  fenwa_rig::Child m_baresip;
};

TEST_F(WindowAudioChild, Calls) {
  const std::string bob = m_dir + "/bob";
  ASSERT_EQ(mkdir(bob.c_str(), 0700), 0);
  // baresip's source: quiet for the digits, speech later (it reads the file
  // at each call).
  const std::string source = bob + "/source.wav";
  ASSERT_EQ(RunTool({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", source, "trim", "0", "60"}), 0);
  std::ofstream(bob + "/config") << fenwa_rig::BaresipConfig(std::string(kAddress) + ":5080", source, bob,
                                                            std::string(kAddress) + ":5090", "20000-20100");
  std::ofstream(bob + "/accounts") << "<sip:bob@" << kAddress << ":5080>;regint=0;answermode=auto;audio_codecs=PCMU\n";
  ASSERT_TRUE(m_baresip.Start({"/usr/bin/baresip", "-f", bob}, bob + "/baresip.log"));
  ASSERT_TRUE(WaitFor([&] { return BaresipLog().find("baresip is ready") != std::string::npos; }, 10000))
      << BaresipLog();

  // Telephone events: baresip names each digit once, in order.
  ASSERT_NO_FATAL_FAILURE(CallAndClickDigits(""));
  // Each event shows as it starts (end=0) and as it ends (end=1).
  auto events = [&](const std::string &log) {
    std::string digits;
    const std::string mark = "received event: '";
    for (size_t at = 0; (at = log.find(mark, at)) != std::string::npos; ++at)
      if (log.compare(at + mark.size() + 1, 9, "' (end=0)") == 0)
        digits += log[at + mark.size()];
    return digits;
  };
  std::string log = BaresipLog(), reported = events(log);
  EXPECT_EQ(reported, kDigits) << log;

  // In band: the digits are in the audio baresip decoded.
  std::string firstDump = fenwa_rig::FindDump(bob, "-dec.wav");
  ASSERT_NO_FATAL_FAILURE(CallAndClickDigits("DTMFForceSendInBand=1\n"));
  std::string dump = fenwa_rig::FindDump(bob, "-dec.wav");
  ASSERT_NE(dump, firstDump) << "baresip kept no dump of the second call";
  int rate = 0;
  std::vector<int16_t> heard = fenwa_rig::ReadWav(dump, &rate);
  ASSERT_EQ(rate, 8000) << dump;
  EXPECT_EQ(DetectDigits(heard), kDigits) << dump;
  EXPECT_EQ(events(BaresipLog()), kDigits) << "in-band digits went out as events too";

  // Both sliders at 200 %: speech peaking at -1 dBFS is the phone's
  // microphone (looping) and baresip's source (four times over).
  const std::string speech = m_dir + "/speech.wav";
  ASSERT_EQ(RunTool({"/usr/bin/espeak-ng", "-w", m_dir + "/spoken.wav", "Seven loud words for the volume test."}), 0);
  ASSERT_EQ(RunTool({"/usr/bin/sox", m_dir + "/spoken.wav", "-r", "8000", "-c", "1", "-b", "16", speech, "norm", "-1"}),
            0);
  ASSERT_EQ(RunTool({"/usr/bin/sox", speech, speech, speech, speech, source}), 0);
  std::vector<int16_t> spoken = fenwa_rig::ReadWav(speech, &rate);
  ASSERT_EQ(rate, 8000);
  m_ossExtra = "capture=" + speech + "\ncapture_loop=1\n";
  // The levels the earlier calls saved at exit would win over the file's.
  unlink((m_home + "/.Qorrc").c_str());
  ASSERT_NO_FATAL_FAILURE(Call("MicrophoneLevel=200\nSpeakerLevel=200\n",
                               [] { std::this_thread::sleep_for(std::chrono::seconds(6)); }));
  std::string louder = fenwa_rig::FindDump(bob, "-dec.wav");
  ASSERT_NE(louder, dump) << "baresip kept no dump of the third call";
  struct Side {
    const char *name;
    std::string path;
    bool loops;
  } sides[] = {{"what baresip decoded", louder, true}, {"the phone's speaker", m_dir + "/speaker.wav", false}};
  for (const Side &side : sides) {
    Louder r = CompareLouder(fenwa_rig::ReadWav(side.path, &rate), spoken, side.loops);
    EXPECT_GE(r.found, 40u) << side.name << ": " << r.Text();
    EXPECT_GE(r.found * 10, r.frames * 9) << side.name << ": " << r.Text();
    EXPECT_NEAR(r.gain, 2.0, 0.2) << side.name << ": " << r.Text();
    EXPECT_LE(r.flipped * 1000, r.compared) << side.name << ": " << r.Text();
    if (const char *path = getenv(kReportVar))
      std::ofstream(path, std::ios::app) << side.name << ": " << r.Text() << "\n";
  }
}

}  // namespace

// The audio manager on its own queue thread, with recording stub peers, on
// the emulated sound device (microphone and speaker are WAV files paced in
// real time): start results, refused buffers, capture rate conversion and a
// tone cadence as heard on the speaker.
#include "media/audio/qoraudiomanager.h"

#include "interfaces/interfacecalls.h"
#include "settings/qorsettings.h"
#include "audiotest_helpers.h"
#include "bounded_wait.h"
#include "call_rig.h"
#include "media/audio/waveapi.h"
#include "portability/fakeoss.h"
#include "portability/sounddev.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace audiotest;

namespace {

constexpr uint32_t kBlock = CQorAudioManager::kBlock;
// A phone kept off the processors this long within 300 ms leaves the
// speaker a hole of about as long, whatever it does.
constexpr double kStarvedMs = 100;
// The speaker's default fill: below 180 samples (22.5 ms) it plays filler.
constexpr double kSpeakerFillMs = 22;

class Calls : public fenwa_test::CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Matching(const std::string &what) {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (const std::string &c : calls)
      if (c.find(what) != std::string::npos)
        out.push_back(c);
    return out;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

class Keeper : public CVsReference {};

// Runs a function on a queue thread and waits for it.
class Job final : public IVsStub {
 public:
  explicit Job(std::function<void()> f) : m_f(std::move(f)) {}
  HRESULT DoWork(void *) override {
    m_f();
    return S_OK;
  }
  void Discard() override {}

 private:
  std::function<void()> m_f;
};

// A folder for one test's sound files: removed when the test passed, kept
// (and named) when it failed.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/fenwa-audio-XXXXXX";
    if (mkdtemp(tmpl))
      path = tmpl;
    EXPECT_FALSE(path.empty()) << "no folder for the test's files";
  }
  ~ScratchDir() {
    if (path.empty())
      return;
    if (::testing::Test::HasFailure()) {
      printf("sound files kept in %s\n", path.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The manager bound to its thread, peers on another; the emulated device
// installed for the rig's lifetime.
struct Rig {
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  Calls calls;
  CodecStub codec;
  fenwa_test::CRecorderIQorSIPProtocol sip{&calls};
  fenwa_test::CRecorderIQorSIPUI ui{&calls};
  fenwa_test::CRecorderIQorPellam pellam{&calls};
  CVsProxyIQorSIPProtocol pSip;
  CVsProxyIQorSIPUI pUi;
  CVsProxyIQorPellam pPellam;
  CVsProxyIQorCodecManager pCodec;
  Keeper *keeper = new Keeper();
  DWORD peers = 0, thread = 0;
  CQorAudioManager *am = nullptr;

  explicit Rig(const FakeOssConfig &config, bool withCodec = true) {
    FakeOssInstall(config);
    InitUnixAudio();
    peers = registrar->CreateCustomThreadQueue();
    thread = registrar->CreateCustomThreadQueue();
    registrar->RegisterManager(kVsRegistrationNameIQorSIPProtocol, nullptr, peers, static_cast<IQorSIPProtocol *>(&sip),
                               keeper, &pSip, static_cast<IQorSIPProtocol *>(&pSip), nullptr);
    registrar->RegisterManager(kVsRegistrationNameIQorSIPUI, nullptr, peers, static_cast<IQorSIPUI *>(&ui), keeper,
                               &pUi, static_cast<IQorSIPUI *>(&pUi), nullptr);
    registrar->RegisterManager(kVsRegistrationNameIQorPellam, nullptr, peers, static_cast<IQorPellam *>(&pellam),
                               keeper, &pPellam, static_cast<IQorPellam *>(&pPellam), nullptr);
    if (withCodec)
      registrar->RegisterManager(kVsRegistrationNameIQorCodecManager, nullptr, peers,
                                 static_cast<IQorCodecManager *>(&codec), keeper, &pCodec,
                                 static_cast<IQorCodecManager *>(&pCodec), nullptr);
    am = new CQorAudioManager();
    EXPECT_EQ(VsRegisterChain(am->m_pRegisterChain, nullptr, thread, am), S_OK);
    registrar->NotifyPhase(1, true);
    registrar->NotifyPhase(2, true);
  }
  ~Rig() {
    registrar->NotifyPhase(5, true);
    registrar->NotifyPhase(6, true);
    Drain();
    VsUnregisterChain(am->m_pRegisterChain);
    am->Unreference();
    Drain();
    for (const char *name : {kVsRegistrationNameIQorSIPProtocol, kVsRegistrationNameIQorSIPUI,
                             kVsRegistrationNameIQorPellam, kVsRegistrationNameIQorCodecManager})
      registrar->UnregisterManager(name);
    registrar->TerminateThread(thread, 10000);
    registrar->TerminateThread(peers, 10000);
    keeper->Unreference();
    UnixAudioResetForTest();
    FakeOssUninstall();
  }
  IQorAudioManager *Am() { return am->m_tDeclaredIQorAudioManager.GetProxyInterface(); }
  void Drain() { registrar->MakeSureThreadsQueuesAllDone(20000); }
  void On(std::function<void()> f) {
    Job job(std::move(f));
    CVsProxyRegistrar::PostWork(nullptr, thread, &job, nullptr, registrar->GetThreadObjectBasedOnThreadID(thread));
    Drain();
  }
  void Call(uint32_t line, IQorSIPProtocol::ESIPConnectionState state) {
    Am()->Start(line);
    Am()->Focus(line);
    Am()->SetState(line, state);
    Drain();
  }
};

FakeOssNode Node(const std::string &mic, const std::string &speaker) {
  FakeOssNode node;
  node.path = "/dev/dsp";
  node.capture_wav = mic;
  node.capture_loop = true;
  node.playback_wav = speaker;
  return node;
}

void Setting(const char *key, const char *value) { QorSetIniString(key, value, true); }

}  // namespace

TEST(AudioDeviceStates, StartResultsAreReportedToTheEngine) {
  ScratchDir scratch;
  const std::string dir = scratch.path;
  struct Case {
    const char *what;
    std::vector<FakeOssNode> nodes;
    const char *device;  // both device numbers, or null for the default device
    const char *state;
  } cases[] = {
      {"opens", {Node("", dir + "/a.wav")}, nullptr, "NotifyAudioState(0)"},
      {"no such device number", {Node("", "")}, "5", "NotifyAudioState(2)"},
      {"device taken by the other direction", {[] { FakeOssNode n; n.duplex = false; return n; }()}, "0",
       "NotifyAudioState(1)"},
      {"format refused", {[] { FakeOssNode n; n.mono = false; return n; }()}, "0", "NotifyAudioState(5)"},
      {"no device at all", {}, nullptr, "NotifyAudioState(3)"},
  };
  struct Reset {
    ~Reset() {
      Setting("settings:MicrophoneAudioDeviceID", "0xFFFFFFFF");
      Setting("settings:SpeakerAudioDeviceID", "0xFFFFFFFF");
    }
  } reset;
  for (const Case &c : cases) {
    FakeOssConfig config;
    config.nodes = c.nodes;
    Setting("settings:MicrophoneAudioDeviceID", c.device ? c.device : "0xFFFFFFFF");
    Setting("settings:SpeakerAudioDeviceID", c.device ? c.device : "0xFFFFFFFF");
    Rig rig(config);
    rig.Am()->Start(1);
    rig.Drain();
    std::vector<std::string> states = rig.calls.Matching("NotifyAudioState");
    ASSERT_FALSE(states.empty()) << c.what;
    // The 20 ms tick and its thread live only while a device runs.
    bool ticking = false;
    rig.On([&] { ticking = rig.am->m_pFastThread != nullptr || rig.am->m_nFastTimer != 0; });
    EXPECT_EQ(ticking, std::string(c.state) == "NotifyAudioState(0)") << c.what;
    // An audio test reports the same state again (after its own start attempt).
    rig.Am()->RequestAudioTest(IQorSIPProtocol::eAudioTestRunDevice);
    rig.Drain();
    std::vector<std::string> after = rig.calls.Matching("NotifyAudioState");
    EXPECT_GT(after.size(), states.size()) << c.what;
    for (const std::string &s : after)
      EXPECT_EQ(s, std::string("IQorSIPProtocol::") + c.state) << c.what;
  }
}

TEST(AudioDeviceStates, AStartRefusedForAMissingPeerIsNotReportedAsSuccess) {
  ScratchDir scratch;
  const std::string dir = scratch.path;
  FakeOssConfig config;
  config.nodes = {Node("", dir + "/out.wav")};
  Rig rig(config, /*withCodec=*/false);
  rig.Am()->RequestAudioTest(IQorSIPProtocol::eAudioTestRunDevice);
  rig.Drain();
  std::vector<std::string> states = rig.calls.Matching("NotifyAudioState");
  ASSERT_FALSE(states.empty());
  for (const std::string &s : states)
    EXPECT_NE(s, "IQorSIPProtocol::NotifyAudioState(0)");
  EXPECT_EQ(states.back(), "IQorSIPProtocol::NotifyAudioState(6)");
  bool ticking = true;
  rig.On([&] { ticking = rig.am->m_pFastThread != nullptr || rig.am->m_nFastTimer != 0; });
  EXPECT_FALSE(ticking);
}

namespace {
std::atomic<int> g_adds{0}, g_writes{0}, g_refusedAdd{-1}, g_refusedWrite{-1};
MMRESULT RefuseOneAdd(HWAVEIN h, WAVEHDR *hdr, UINT size) {
  if (++g_adds == 95)
    return MMSYSERR_NOMEM;
  return QorWaveLayerApi().inAddBuffer(h, hdr, size);
}
MMRESULT RefuseOneWrite(HWAVEOUT h, WAVEHDR *hdr, UINT size) {
  if (++g_writes == 20)
    return MMSYSERR_NOMEM;
  return QorWaveLayerApi().outWrite(h, hdr, size);
}
}  // namespace

namespace {
std::atomic<int> g_captureAdds{0};
// Every fifth capture buffer comes back at once holding nothing, as a device
// reset or a read that raced a queue change hands it back.
MMRESULT HandBackEveryFifthEmpty(HWAVEIN h, WAVEHDR *hdr, UINT size) {
  if (++g_captureAdds % 5 == 0) {
    hdr->dwBytesRecorded = 0;
    hdr->dwFlags.fetch_or(WHDR_DONE);
    return MMSYSERR_NOERROR;
  }
  return QorWaveLayerApi().inAddBuffer(h, hdr, size);
}
}  // namespace

TEST(AudioDeviceRun, EmptyCaptureBuffersAreNotSentAsSilence) {
  ScratchDir scratch;
  const std::string dir = scratch.path;
  ASSERT_TRUE(WriteWav(dir + "/mic.wav", Sine(1000, 6000, 8000, 8000), 8000));
  FakeOssConfig config;
  config.nodes = {Node(dir + "/mic.wav", dir + "/out.wav")};
  TQorWaveApi saved = QorWaveApi();
  QorWaveApi().inAddBuffer = HandBackEveryFifthEmpty;
  g_captureAdds = 0;
  std::vector<short> sent;
  {
    Setting("settings:TransmitSilence", "1");
    Rig rig(config);
    rig.Call(1, IQorSIPProtocol::eConnected);
    EXPECT_TRUE(bounded_wait::PollUntil([&] { return rig.codec.Blocks() >= 60; }, 20000, 20));
    sent = rig.codec.Audio();
    Setting("settings:TransmitSilence", "0");
  }
  QorWaveApi() = saved;
  EXPECT_GE(g_captureAdds.load(), 60);
  // The microphone holds a steady tone: no block of it may be all zeros.
  ASSERT_GE(sent.size(), 60u * kBlock);
  for (size_t b = 0; b + kBlock <= sent.size(); b += kBlock) {
    bool zero = true;
    for (size_t i = b; i < b + kBlock && zero; ++i)
      zero = sent[i] == 0;
    EXPECT_FALSE(zero) << "block " << b / kBlock;
  }
}

TEST(AudioDeviceRun, RefusedBuffersNeitherSilenceTheMicrophoneNorTheSpeaker) {
  ScratchDir scratch;
  const std::string dir = scratch.path;
  ASSERT_TRUE(WriteWav(dir + "/mic.wav", Sine(1000, 6000, 8000, 8000), 8000));
  FakeOssConfig config;
  config.nodes = {Node(dir + "/mic.wav", dir + "/out.wav")};
  TQorWaveApi saved = QorWaveApi();
  QorWaveApi().inAddBuffer = RefuseOneAdd;
  QorWaveApi().outWrite = RefuseOneWrite;
  g_adds = g_writes = 0;
  bool flowed = false;
  double starvedMs = 0;
  {
    Setting("settings:TransmitSilence", "1");
    fenwa_rig::StarvationWatch watch({getpid()});
    Rig rig(config);
    rig.Call(1, IQorSIPProtocol::eConnected);
    // 2.8 s of the microphone: well past the refused buffer and the 1.8 s
    // that the capture queue holds, which would run dry without it.
    flowed = bounded_wait::PollUntil([&] { return rig.codec.Blocks() >= 140; }, 30000, 20);
    watch.Stop();
    starvedMs = watch.WorstMs(0);
    Setting("settings:TransmitSilence", "0");
  }
  QorWaveApi() = saved;
  EXPECT_TRUE(flowed) << "the microphone stopped after a refused buffer";
  EXPECT_GE(g_adds.load(), 95);
  EXPECT_GE(g_writes.load(), 20);
  // The speaker was fed throughout: comfort noise never leaves a 100 ms hole,
  // unless the machine kept the phone off the processors for about as long.
  std::vector<short> out = ReadWav(dir + "/out.wav");
  ASSERT_GT(out.size(), 8000u * 2);
  size_t run = 0, longest = 0;
  for (size_t i = 2400; i < out.size() - 800; ++i) {
    run = out[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  if (starvedMs < kStarvedMs)
    EXPECT_LT(longest, 800u);
  else
    printf("not judged: longest silence %zu samples, a thread waited %.0f ms for a processor\n", longest, starvedMs);
}

TEST(AudioDeviceRun, CaptureAtARateTheDeviceTakesIsConvertedTo8000) {
  ScratchDir scratch;
  const std::string dir = scratch.path;
  // 1 kHz to be kept and 6 kHz to be removed, at the device's 16 kHz.
  std::vector<short> mic(16000 * 2);
  for (size_t i = 0; i < mic.size(); ++i)
    mic[i] = short(6000 * std::sin(2 * M_PI * 1000 * double(i) / 16000) +
                   6000 * std::sin(2 * M_PI * 6000 * double(i) / 16000));
  ASSERT_TRUE(WriteWav(dir + "/mic.wav", mic, 16000));
  struct Case {
    const char *what;
    bool refuse8000;
    const char *force;
  } cases[] = {{"8000 refused by the device", true, "0"}, {"16000 forced by the settings", false, "16000"}};
  for (const Case &c : cases) {
    FakeOssConfig config;
    config.nodes = {Node(dir + "/mic.wav", dir + "/out.wav")};
    if (c.refuse8000)
      config.nodes[0].rate_answers[8000] = 11025;
    Setting("settings:ForceMicrophoneHzRate", c.force);
    Setting("settings:ForceSpeakerHzRate", c.force);
    Setting("settings:TransmitSilence", "1");
    // The emulated device holds 4096 bytes (128 ms at 16 kHz): keep the
    // speaker's fill below that, or every write waits for room.
    Setting("settings:PlayIdealBufferSamplesFill", "100");
    Setting("settings:PlayPanicFillWhenBufferSamplesBelow", "60");
    std::vector<short> sent;
    uint32_t captureRate = 0;
    {
      Rig rig(config);
      rig.Call(1, IQorSIPProtocol::eConnected);
      usleep(1200000);
      rig.On([&] { captureRate = rig.am->m_tMain.m_tCaptureConvert.rate; });
      sent = rig.codec.Audio();
    }
    EXPECT_EQ(captureRate, 16000u) << c.what;
    ASSERT_GT(sent.size(), 4000u) << c.what;
    // Skip the start (silence, filter start-up) and measure the rest.
    size_t from = sent.size() / 3, n = (sent.size() - from) / 160 * 160;
    double amplitude = 0, sinad = 0;
    SineFit(&sent[from], n, 1000, 8000, &amplitude, &sinad);
    EXPECT_NEAR(20 * std::log10(amplitude / 6000), 0, 0.5) << c.what;
    EXPECT_GT(sinad, 30) << c.what;  // the 6 kHz tone is gone, not folded to 2 kHz
    EXPECT_LT(Goertzel(&sent[from], n, 2000), 6000 * 0.03) << c.what;
  }
  Setting("settings:ForceMicrophoneHzRate", "0");
  Setting("settings:ForceSpeakerHzRate", "0");
  Setting("settings:TransmitSilence", "0");
  Setting("settings:PlayIdealBufferSamplesFill", "210");
  Setting("settings:PlayPanicFillWhenBufferSamplesBelow", "180");
}

TEST(AudioDeviceRun, BusyToneCadenceOnTheSpeaker) {
  ScratchDir scratch;
  const std::string dir = scratch.path;
  FakeOssConfig config;
  config.nodes = {Node("", dir + "/out.wav")};
  double starvedMs = 0;
  {
    fenwa_rig::StarvationWatch watch({getpid()});
    Rig rig(config);
    rig.Call(1, IQorSIPProtocol::eBusy);
    usleep(1800000);
    watch.Stop();
    starvedMs = watch.WorstMs(0);
  }
  std::vector<short> out = ReadWav(dir + "/out.wav");
  ASSERT_GT(out.size(), 8000u);
  // Tone or not per 10 ms, then the lengths of the runs between two changes.
  std::vector<bool> on;
  for (size_t i = 0; i + 80 <= out.size(); i += 80)
    on.push_back(Goertzel(&out[i], 80, 480) > 2000 && Goertzel(&out[i], 80, 620) > 2000);
  std::vector<size_t> runs;
  size_t start = 0;
  for (size_t i = 1; i < on.size(); ++i)
    if (on[i] != on[i - 1]) {
      if (start)
        runs.push_back(i - start);
      start = i;
    }
  ASSERT_GE(runs.size(), 2u);
  // The speaker holds about 25 ms ahead: a phone kept off the processors
  // longer than that gets filler into its tone, which splits a run.
  if (starvedMs >= kSpeakerFillMs) {
    printf("not judged: a thread waited %.0f ms for a processor\n", starvedMs);
    return;
  }
  for (size_t r : runs)
    EXPECT_NEAR(double(r), 50.0, 2.0);  // 500 ms each, to a block
}

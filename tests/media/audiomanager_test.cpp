// The audio manager's paths driven block by block on the test's thread:
// tones and their cadences, DTMF, volume, rate conversion, received audio,
// detectors, the built-in sounds and the audio tests.
#include "media/audio/qoraudiomanager.h"

#include "interfaces/interfacecalls.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "audiotest_helpers.h"
#include "bounded_wait.h"
#include "media/audio/waveapi.h"
#include "media/codecmodule/vscodec.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <spandsp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace audiotest;

namespace {

constexpr uint32_t kBlock = CQorAudioManager::kBlock;

class Calls : public fenwa_test::CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

struct AmDeleter {
  void operator()(CQorAudioManager *am) const { am->Unreference(); }
};

// A manager with stub peers set directly and no device running.
struct Manager {
  Calls calls;
  CodecStub codec;
  fenwa_test::CRecorderIQorSIPProtocol sip{&calls};
  fenwa_test::CRecorderIQorSIPUI ui{&calls};
  fenwa_test::CRecorderIQorPellam pellam{&calls};
  std::unique_ptr<CQorAudioManager, AmDeleter> am{new CQorAudioManager()};

  // The 20 ms tick is never set up: a start attempt finds a tick thread (of
  // a private timer with nothing to fire) and a time-out id in place, and
  // these tests drive the paths themselves.
  // A device that stops lets go of the thread (its StopTimer on the process's
  // service leaves a thread of another service alone) and a later start takes
  // a real one, so the rig keeps its own hold on the quiet thread and stops
  // both: a thread left running would tick the quiet service once it is gone.
  CVsTimer quiet;
  CVsTimer::CVsTimerThread *quietThread = nullptr;
  Manager() {
    am->m_pCodec = &codec;
    am->m_pSIP = &sip;
    am->m_pUI = &ui;
    am->m_pPellam = &pellam;
    quietThread = quiet.StartTimer(1000);
    am->m_pFastThread = quietThread;
    am->m_nFastTimer = 0xFFFFFF00u;
    am->LoadSettings();
  }
  ~Manager() {
    if (am->m_pFastThread != quietThread) {
      if (am->m_nFastTimer)
        VsGetCVsTimer()->CancelTimeout(am->m_nFastTimer);
      VsGetCVsTimer()->StopTimer(am->m_pFastThread);
    }
    quiet.StopTimer(quietThread);
    am->m_pFastThread = nullptr;
    am->m_nFastTimer = 0;
  }
  void Test(IQorSIPProtocol::EAudioTest test) { am->RequestAudioTest(test); }
  CQorAudioManager::TLineInfo *Line(uint32_t line, IQorSIPProtocol::ESIPConnectionState state) {
    am->Start(line);
    am->Focus(line);
    am->SetState(line, state);
    return am->FindLine(line);
  }
  // n speaker blocks with fill allowed, one after another.
  std::vector<short> Speaker(size_t n) {
    std::vector<short> out;
    for (size_t i = 0; i < n; ++i) {
      short *b = nullptr;
      EXPECT_TRUE(am->GetNextPlaybackBlock(true, &b, &am->m_tMain));
      if (!b)
        return out;
      out.insert(out.end(), b, b + kBlock);
      delete[] b;
    }
    return out;
  }
  void Capture(const short *samples, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
      short *b = new short[kBlock];
      std::memcpy(b, samples + i * kBlock, kBlock * sizeof(short));
      am->CaptureBlock(b, false);
    }
  }
};

// Per block: true when both frequencies stand well above everything else.
std::vector<bool> ToneBlocks(const std::vector<short> &x, double f1, double f2) {
  std::vector<bool> on;
  for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
    double a = Goertzel(&x[i], kBlock, f1), b = Goertzel(&x[i], kBlock, f2);
    on.push_back(a > 3000 && b > 3000);
  }
  return on;
}

std::string Pattern(const std::vector<bool> &on) {
  std::string s;
  for (bool b : on)
    s += b ? '1' : '0';
  return s;
}

std::string Runs(int on, int off, size_t total, int on2 = 0, int off2 = 0) {
  std::string s;
  while (s.size() < total) {
    s += std::string(size_t(on), '1') + std::string(size_t(off), '0');
    if (on2)
      s += std::string(size_t(on2), '1') + std::string(size_t(off2), '0');
  }
  return s.substr(0, total);
}

}  // namespace

// Idle, the manager sets no time-out: its once-a-second tick comes with the
// first line (here to retry a device that will not open) and goes at the
// first tick that finds no line and no device running.
TEST(AudioIdle, TheSecondTickRunsOnlyWhileAudioIsWanted) {
  auto pending = [] { return VsGetCVsTimer()->GetPendingCount(); };
  const size_t before = pending();
  Manager m;
  m.am->Init(IVsLifeTime::ELifeTimePhases(2));
  EXPECT_EQ(pending(), before) << "idle after start-up";
  m.am->Start(1);
  EXPECT_EQ(pending(), before + 1) << "a line";
  m.am->NotifyTimeEvent(1, IVsTimerSink::eTimeoutFired);
  EXPECT_EQ(pending(), before + 1) << "a tick while the line is there";
  m.am->Stop(1);
  m.am->NotifyTimeEvent(1, IVsTimerSink::eTimeoutFired);
  EXPECT_EQ(pending(), before) << "a tick after the line stopped";
}

TEST(AudioTones, StatesPlayTheirToneWithItsCadence) {
  struct Case {
    IQorSIPProtocol::ESIPConnectionState state;
    double f1, f2;
    size_t blocks;
    std::string pattern;
  } cases[] = {
      {IQorSIPProtocol::eDialTone, 350, 440, 90, std::string(90, '1')},
      {IQorSIPProtocol::eRinging, 440, 480, 610, Runs(100, 200, 610)},
      {IQorSIPProtocol::eBusy, 480, 620, 120, Runs(25, 25, 120)},
      {IQorSIPProtocol::eReorder, 480, 620, 60, Runs(12, 12, 60)},
      {IQorSIPProtocol::eCallOnHold, 440, 480, 200, Runs(7, 4, 200, 7, 79)},
  };
  for (const Case &c : cases) {
    Manager m;
    m.Line(1, c.state);
    std::vector<short> out = m.Speaker(c.blocks);
    EXPECT_EQ(Pattern(ToneBlocks(out, c.f1, c.f2)), c.pattern) << c.state;
    // The other tones' frequencies are absent while the tone sounds.
    for (double other : {350.0, 440.0, 480.0, 620.0}) {
      if (other == c.f1 || other == c.f2)
        continue;
      EXPECT_LT(Goertzel(out.data(), kBlock * 10, other), 300) << c.state << " " << other;
    }
  }
}

TEST(AudioTones, CallWaitingIsMixedIntoTheCallsAudio) {
  Manager m;
  CQorAudioManager::TLineInfo *call = m.Line(1, IQorSIPProtocol::eConnected);
  m.am->Start(2);
  m.am->SetState(2, IQorSIPProtocol::eIncomingRinging);
  ASSERT_TRUE(call);
  std::vector<short> voice = Sine(1000, 4000, kBlock * 100, 8000);
  for (size_t i = 0; i < 100; ++i) {
    short *b = new short[kBlock];
    std::memcpy(b, &voice[i * kBlock], sizeof(short) * kBlock);
    call->playQueue.push_back({i + 1, b, kBlock, 0});
  }
  std::vector<short> out = m.Speaker(100);
  EXPECT_EQ(Pattern(ToneBlocks(out, 440, 480)), Runs(7, 4, 100, 7, 79));
  for (size_t i = 0; i < 100; ++i)
    EXPECT_GT(Goertzel(&out[i * kBlock], kBlock, 1000), 3500) << i;
}

namespace {

void CollectDigit(void *user, const char *digits, int len) { static_cast<std::string *>(user)->append(digits, size_t(len)); }

std::string DecodeDTMF(const std::vector<short> &audio) {
  std::string got;
  dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, CollectDigit, &got);
  std::vector<int16_t> copy(audio.begin(), audio.end());
  copy.insert(copy.end(), 4000, 0);
  dtmf_rx(rx, copy.data(), int(copy.size()));
  dtmf_rx_free(rx);
  return got;
}

}  // namespace

TEST(AudioTones, InBandDigitsDecodeInOrderOnceEach) {
  const IQorSIPProtocol::ESIPDTMFTones digits[] = {
      IQorSIPProtocol::eDTMF1, IQorSIPProtocol::eDTMF2, IQorSIPProtocol::eDTMF3,    IQorSIPProtocol::eDTMF4,
      IQorSIPProtocol::eDTMF5, IQorSIPProtocol::eDTMF6, IQorSIPProtocol::eDTMF7,    IQorSIPProtocol::eDTMF8,
      IQorSIPProtocol::eDTMF9, IQorSIPProtocol::eDTMF0, IQorSIPProtocol::eDTMFStar, IQorSIPProtocol::eDTMFHash};
  for (uint32_t length : {800u, 2800u}) {
    Manager m;
    m.am->m_nDTMFLength = length;
    m.am->m_bTransmitSilence = true;
    m.am->m_bMute = true;  // tones are sent even while muted
    m.Line(1, IQorSIPProtocol::eConnected);
    for (auto d : digits)
      m.am->RecordTone(1, d);
    uint32_t per = length / 320 + 3;
    std::vector<short> zero(kBlock * per * 12 + kBlock * 10, 0);
    m.Capture(zero.data(), zero.size() / kBlock);
    std::vector<short> sent = m.codec.Audio();
    EXPECT_EQ(DecodeDTMF(sent), "1234567890*#") << length;
    // Tone blocks: length / 320 of each digit, then noise.
    std::vector<bool> on = ToneBlocks(sent, 697, 1209);
    EXPECT_EQ(Pattern(std::vector<bool>(on.begin(), on.begin() + per)),
              std::string(length / 320, '1') + "000")
        << length;
  }
}

TEST(AudioVolume, TwoHundredPercentSaturatesInsteadOfFlippingSign) {
  // Loud speech-like material near full scale.
  std::vector<short> src(kBlock * 50);
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = short(30000 * std::sin(2 * M_PI * 300 * double(i) / 8000) * std::sin(M_PI * double(i) / 2000.0));
  Manager m;
  m.am->m_bTransmitSilence = true;
  m.Line(1, IQorSIPProtocol::eConnected);
  m.am->RequestMicrophoneVolumeLevel(500);
  EXPECT_EQ(m.am->m_nMicVolume, 200u);  // the sliders stop at 200
  m.Capture(src.data(), 50);
  std::vector<short> sent = m.codec.Audio();
  ASSERT_EQ(sent.size(), src.size());
  int flips = 0, clipped = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    if (std::abs(src[i]) > 2000 && (sent[i] > 0) != (src[i] > 0))
      ++flips;
    int64_t want = int64_t(src[i]) * 2;
    if (want > 32767 || want < -32768) {
      ++clipped;
      EXPECT_EQ(sent[i], want > 0 ? 32767 : -32768);
    } else {
      EXPECT_EQ(sent[i], want);
    }
  }
  EXPECT_EQ(flips, 0);
  EXPECT_GT(clipped, 100);
  // The speaker side scales the same way.
  std::vector<short> speaker = src;
  CQorAudioManager::ApplyVolumePercent(speaker.data(), uint32_t(speaker.size()), 200);
  for (size_t i = 0; i < src.size(); ++i)
    ASSERT_FALSE(std::abs(src[i]) > 2000 && (speaker[i] > 0) != (src[i] > 0)) << i;
}

// Device rate to 8000 Hz in 160-sample buffers, as the capture tick feeds it.
std::vector<short> ConvertCapture(const std::vector<short> &in, uint32_t rate) {
  CQorAudioManager::STConvertHz c;
  c.rate = rate;
  c.SetRatio(rate, 8000);
  std::vector<short> out;
  for (size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
    uint32_t used = 0;
    while (used < kBlock) {
      uint32_t consumed = 0;
      c.ConsumeSamples(kBlock, &in[at + used], kBlock - used, &consumed);
      used += consumed;
      if (c.outCount >= kBlock) {
        uint32_t n = 0;
        short *b = c.TakeOutput(&n);
        out.insert(out.end(), b, b + n);
        delete[] b;
      } else if (!consumed) {
        break;
      }
    }
  }
  return out;
}

TEST(AudioRateConversion, VoiceBandKeepsItsLevelAndHighTonesVanish) {
  for (uint32_t rate : {16000u, 22050u, 44100u, 48000u}) {
    for (double hz : {300.0, 1000.0, 3000.0, 3400.0}) {
      std::vector<short> in = Sine(hz, 10000, rate, rate);  // 1 s
      std::vector<short> out = ConvertCapture(in, rate);
      ASSERT_GE(out.size(), 7800u) << rate;
      double amplitude = 0, sinad = 0;
      SineFit(&out[800], 6400, hz, 8000, &amplitude, &sinad);
      EXPECT_NEAR(20 * std::log10(amplitude / 10000), 0.0, 0.5) << rate << " Hz " << hz;
      EXPECT_GT(sinad, 45) << rate << " Hz " << hz;
    }
    std::vector<short> high = Sine(6000, 10000, rate, rate);
    std::vector<short> out = ConvertCapture(high, rate);
    EXPECT_LT(20 * std::log10(Rms(&out[800], 6400) / (10000 / std::sqrt(2.0))), -30) << rate;
  }
}

TEST(AudioPlayback, SteadyReceivedToneIsNeverGatedAsSilence) {
  for (auto state : {IQorSIPProtocol::eTryingSessionProgress, IQorSIPProtocol::eConnected}) {
    Manager m;
    m.Line(1, state);
    std::vector<short> tone = Sine(1000, 8000, kBlock * 250, 8000);  // 5 s
    size_t heard = 0;
    for (size_t i = 0; i < 250; ++i) {
      short *b = new short[kBlock];
      std::memcpy(b, &tone[i * kBlock], sizeof(short) * kBlock);
      m.am->Play(1, b, kBlock);
      std::vector<short> out = m.Speaker(1);
      if (Goertzel(out.data(), kBlock, 1000) > 7000)
        ++heard;
    }
    EXPECT_EQ(heard, 250u) << state;
  }
}

TEST(AudioPlayback, ABurstAfterAStallKeepsItsNewestAudio) {
  Manager m;
  CQorAudioManager::TLineInfo *line = m.Line(1, IQorSIPProtocol::eConnected);
  ASSERT_TRUE(line);
  // 0.5 s of audio arrives at once, numbered in its samples.
  for (int i = 0; i < 25; ++i) {
    short *b = new short[kBlock];
    for (uint32_t k = 0; k < kBlock; ++k)
      b[k] = short(i * int(kBlock) + int(k));
    m.am->Play(1, b, kBlock);
  }
  ASSERT_EQ(line->QueuedSamples(), 1680u);  // the ideal fill, 210 ms
  std::vector<short> out = m.Speaker(10);
  for (size_t k = 0; k < out.size(); ++k)
    ASSERT_EQ(out[k], short(4000 - 1680 + int(k))) << k;
}

namespace {
IVsVox *FailingVox(int32_t, int32_t, int32_t) { return nullptr; }
}  // namespace

TEST(AudioDetectors, AFailedRebuildKeepsTheDetectorsInPlace) {
  Manager m;
  m.Line(1, IQorSIPProtocol::eConnected);
  IVsVox *capture = m.am->m_tMain.m_pCaptureVox;
  IVsVox *mic = m.am->FindLine(1)->pMicVox;
  ASSERT_TRUE(capture && mic);
  m.am->m_pfnVoxFactory = FailingVox;
  m.am->RequestSilenceDetectionLevel(300);
  m.am->NotifyReloadSettings();
  EXPECT_EQ(m.am->m_tMain.m_pCaptureVox, capture);
  EXPECT_EQ(m.am->FindLine(1)->pMicVox, mic);
  // Still usable: the calls that force the detectors reach live objects.
  m.am->RequestForceLastWasVoice(1, true);
  std::vector<short> zero(kBlock * 3, 0);
  m.Capture(zero.data(), 3);
  m.am->m_pfnVoxFactory = VsVoxFactory;
  m.am->RequestSilenceDetectionLevel(300);
  EXPECT_NE(m.am->m_tMain.m_pCaptureVox, capture);
}

TEST(AudioDevice, WaveHeadersArePointerSizedAndPassedWithTheirSize) {
  static_assert(sizeof(WAVEHDR::lpData) == sizeof(void *), "data pointer");
  static_assert(sizeof(WAVEHDR::dwUser) == sizeof(void *), "user word holds a pointer");
  static_assert(sizeof(WAVEHDR::lpNext) == sizeof(void *), "queue link");
  static_assert(offsetof(WAVEHDR, lpData) == 0 && offsetof(WAVEHDR, dwUser) % alignof(void *) == 0, "layout");
  EXPECT_GT(sizeof(WAVEHDR), 36u);
  // Every header call gets sizeof(WAVEHDR).
  static std::vector<UINT> sizes;
  sizes.clear();
  TQorWaveApi saved = QorWaveApi();
  QorWaveApi().outPrepareHeader = [](HWAVEOUT, WAVEHDR *h, UINT size) -> MMRESULT {
    sizes.push_back(size);
    h->dwFlags.store(WHDR_PREPARED);
    return 0;
  };
  QorWaveApi().outWrite = [](HWAVEOUT, WAVEHDR *h, UINT size) -> MMRESULT {
    sizes.push_back(size);
    h->dwFlags.fetch_or(WHDR_DONE);
    return 0;
  };
  QorWaveApi().outUnprepareHeader = [](HWAVEOUT, WAVEHDR *, UINT size) -> MMRESULT {
    sizes.push_back(size);
    return 0;
  };
  {
    Manager m;
    m.am->m_tMain.m_bRunning = true;
    m.am->m_tMain.WriteBlock(new short[kBlock](), kBlock);
    m.am->m_tMain.CleanHeaders(true, true);
    m.am->m_tMain.m_bRunning = false;
  }
  QorWaveApi() = saved;
  ASSERT_EQ(sizes.size(), 3u);
  for (UINT s : sizes)
    EXPECT_EQ(s, sizeof(WAVEHDR));
}

TEST(AudioTests, BuiltInSoundsAreEightKilohertzMonoSixteenBitRowsOfTheResourceTable) {
  struct Case {
    WORD id;
    DWORD dataBytes;
  } cases[] = {{391, 41600}, {393, 43008}, {394, 44672}};
  QorRegisterAudioResources();
  QorRegisterAudioResources();  // a second registration changes nothing
  for (const Case &c : cases) {
    DWORD n = 0;
    std::unique_ptr<unsigned char[]> bytes(QorLoadByteArrayResource(c.id, &n));
    const unsigned char *d = bytes.get();
    ASSERT_TRUE(d) << c.id;
    ASSERT_EQ(n, c.dataBytes + 44) << c.id;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), 4), "RIFF");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 8), 8), "WAVEfmt ");
    EXPECT_EQ(d[20] | d[21] << 8, 1);                                   // PCM
    EXPECT_EQ(d[22] | d[23] << 8, 1);                                   // mono
    EXPECT_EQ(uint32_t(d[24] | d[25] << 8 | d[26] << 16), 8000u);      // rate
    EXPECT_EQ(d[34] | d[35] << 8, 16);                                  // bits
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 36), 4), "data");
    EXPECT_EQ(d[n], 0) << "the copy ends with a NUL";
  }
  DWORD none = 1;
  EXPECT_EQ(QorLoadByteArrayResource(395, &none), nullptr);  // no such row
  EXPECT_EQ(none, 0u);
}

TEST(AudioTests, VolumeSampleRepeatsEveryTwoHundredAndFiveBlocks) {
  Manager m;
  m.Test(IQorSIPProtocol::eAudioTestVolumeSample);
  ASSERT_EQ(m.am->m_tVolumeSample.size(), 41644u);
  std::vector<short> out;
  for (int i = 0; i < 410; ++i) {
    short *b = nullptr;
    ASSERT_TRUE(m.am->GetNextAudioTestPlaybackBlock(true, &b, &m.am->m_tMain));
    out.insert(out.end(), b, b + kBlock);
    delete[] b;
  }
  // The sound's blocks 1..129, then 76 blocks of noise, then again.
  for (size_t k = kBlock; k < 130 * kBlock; ++k) {
    ASSERT_EQ(out[k], out[k + 205 * kBlock]) << k;
  }
  const unsigned char *d = m.am->m_tVolumeSample.data() + 44 + 320;
  EXPECT_EQ(out[kBlock], short(d[0] | d[1] << 8));
  EXPECT_LT(Rms(&out[130 * kBlock], 75 * kBlock), 5);
  EXPECT_GT(Rms(&out[kBlock], 129 * kBlock), 300);
}

TEST(AudioTests, CalibrationEndsAfterThreeHundredTenBlocksNearThePeak) {
  Manager m;
  m.Line(1, IQorSIPProtocol::eConnected);
  m.calls.Take();
  m.Test(IQorSIPProtocol::eAudioTestCalibrateSilence);
  std::vector<short> noise(kBlock * 320);
  uint32_t seed = 7;
  for (short &s : noise) {
    seed = seed * 1103515245u + 12345u;
    s = short(int((seed >> 16) % 801) - 400);
  }
  size_t done = 0;
  for (size_t b = 0; b < 320 && !done; ++b) {
    m.Capture(&noise[b * kBlock], 1);
    for (const std::string &c : m.calls.Take())
      if (c.find("NotifyCalibrateAudioComplete") != std::string::npos)
        done = b + 1;
  }
  EXPECT_EQ(done, 310u);
  EXPECT_EQ(m.am->m_nAudioTest, IQorSIPProtocol::eAudioTestRunDeviceAgain);
  // The peak sits about 5 % above the highest level the detector read from
  // this noise while measuring.
  IVsVox *probe = VsVoxFactory(4000, 75, 8000);
  probe->ForceLastWasVoice(true, 960);
  DWORD highest = 0;
  for (size_t b = 0; b < 310; ++b) {
    DWORD level = 0;
    probe->Process(&noise[b * kBlock], kBlock, &level);
    if (b >= 60)
      highest = std::max(highest, level);
  }
  probe->Unreference();
  ASSERT_GT(highest, 0u);
  EXPECT_NEAR(double(m.am->m_nCalibratePeak), highest * 1.05, highest * 0.06);
}

TEST(AudioTests, MicrophoneTestRecordsThenPlaysBackInTurns) {
  Manager m;
  m.Test(IQorSIPProtocol::eAudioTestMicrophone);
  EXPECT_TRUE(m.am->m_bMicTestRecording);
  std::vector<short> speech = Sine(700, 5000, kBlock * 5, 8000);
  m.Capture(speech.data(), 5);  // no line: each block stored once
  EXPECT_EQ(m.am->m_tRecordedTest.size(), 5u);
  uint64_t t = m.am->m_nLastMicTestSwitch;
  m.am->TickAudioTest(t + 4999);
  EXPECT_TRUE(m.am->m_bMicTestRecording);
  m.am->TickAudioTest(t + 5000);
  EXPECT_FALSE(m.am->m_bMicTestRecording);
  for (size_t i = 0; i < 5; ++i) {
    short *b = nullptr;
    ASSERT_TRUE(m.am->GetNextAudioTestPlaybackBlock(true, &b, &m.am->m_tMain));
    EXPECT_EQ(std::memcmp(b, &speech[i * kBlock], kBlock * sizeof(short)), 0) << i;
    delete[] b;
  }
  m.am->TickAudioTest(t + 10000);
  EXPECT_TRUE(m.am->m_bMicTestRecording);
  std::vector<std::string> states;
  for (const std::string &c : m.calls.Take())
    if (c.find("NotifyMicrophoneTestState") != std::string::npos)
      states.push_back(c);
  EXPECT_EQ(states, (std::vector<std::string>{"IQorSIPUI::NotifyMicrophoneTestState(1)",
                                              "IQorSIPUI::NotifyMicrophoneTestState(0)",
                                              "IQorSIPUI::NotifyMicrophoneTestState(1)"}));
}

TEST(AudioClips, ABeforeCallClipPlaysBothWaysThenTheCallGoesOn) {
  Manager m;
  char path[] = "/tmp/fenwa-clip-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<short> clip(kBlock * 3);
  for (size_t i = 0; i < clip.size(); ++i)
    clip[i] = short(1000 + i);
  std::vector<unsigned char> bytes;
  for (short s : clip) {
    bytes.push_back(uint8_t(s));
    bytes.push_back(uint8_t(uint16_t(s) >> 8));
  }
  bytes.push_back(7);  // a trailing part block is ignored
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  const _GUID ring = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, ad = {2, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // A ring tone clip is never an announcement, whatever its counts.
  m.am->NotifyAudioVoxAvailable(ring, 2, 100, 5, 5, 5, path);
  m.am->NotifyAudioVoxAvailable(ad, 1, 0, 1, 0, 0, path);
  m.calls.Take();

  CQorAudioManager::TLineInfo *line = m.Line(1, IQorSIPProtocol::eDialingRTPReady);
  ASSERT_TRUE(line && line->clip);
  EXPECT_EQ(std::memcmp(&line->clip->file, &ad, sizeof ad), 0);
  std::vector<short> heard = m.Speaker(3);
  EXPECT_EQ(heard, clip);
  m.Capture(std::vector<short>(kBlock * 3, 0).data(), 3);
  EXPECT_EQ(line->clip, nullptr);
  // Played both ways: its samples are let go (a clip may be 64 MB).
  for (auto &c : m.am->m_tClips) {
    EXPECT_FALSE(c->IsLoaded());
    EXPECT_EQ(c->samples.capacity(), 0u);
  }
  std::vector<std::string> calls = m.calls.Take();
  std::vector<std::string> wanted = {"IQorPellam::NotifyDisplayTextAd({00000002-0002-0003-0405060708090A0B})",
                                     "IQorSIPProtocol::NotifyAudioAdBeginPlayed(1)",
                                     "IQorPellam::NotifyReportPlayed({00000002-0002-0003-0405060708090A0B},1,0,0)"};
  std::vector<std::string> got;
  for (const std::string &c : calls)
    if (c.find("Level") == std::string::npos && c.find("AudioState") == std::string::npos)
      got.push_back(c);
  EXPECT_EQ(got, wanted);
  // Its one play before a call is used up: the next call goes on at once.
  m.am->Start(2);
  m.am->SetState(2, IQorSIPProtocol::eDialingRTPReady);
  EXPECT_EQ(m.am->FindLine(2)->clip, nullptr);
  calls = m.calls.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "IQorSIPProtocol::NotifyAudioAdBeginPlayed(2)");
  unlink(path);
}

namespace {

// Each conference line gets the others' audio mixed, one block per captured
// block; a capture that falls behind playback must not let it pile up.
TEST(AudioConference, TheSendQueueOfALineIsBounded) {
  Manager m;
  m.am->m_bConferencing = true;
  for (uint32_t line : {1u, 2u}) {
    ASSERT_NE(m.Line(line, IQorSIPProtocol::eConnected), nullptr);
    m.am->FindLine(line)->inConference = true;
  }
  std::vector<short> tone = Sine(700, 3000, 8000, 8000);
  uint32_t lastReady = 0;
  for (size_t i = 0; i < 200; ++i) {
    for (uint32_t line : {1u, 2u}) {
      short *b = new short[kBlock];
      std::memcpy(b, &tone[(i % 40) * kBlock], kBlock * sizeof(short));
      m.am->Play(line, b, kBlock);
    }
    short *mix = nullptr;
    ASSERT_TRUE(m.am->GetNextConferencePlaybackBlock(true, true, &mix, &lastReady)) << i;
    delete[] mix;
  }
  for (uint32_t line : {1u, 2u}) {
    const size_t queued = m.am->FindLine(line)->conferenceSend.size();
    EXPECT_GT(queued, 0u) << line;
    EXPECT_LE(queued, size_t(CQorAudioManager::kMaxQueuedSamples / kBlock)) << line;
  }
  // What a capture then takes is the newest mix: the other line's tone.
  short *first = m.am->FindLine(1)->conferenceSend.back();
  EXPECT_GT(Goertzel(first, kBlock, 700), 2000);
}

}  // namespace

// Call after call in one process: each brings its line, its detectors and
// concealment, the device and its 20 ms tick thread, and takes them all away
// again, so the heap in use returns to its level.
TEST(AudioCalls, ManyCallsKeepNothingOnceTheyEnd) {
  Manager m;
  auto call = [&] {
    m.Line(1, IQorSIPProtocol::eConnected);
    for (int i = 0; i < 50; ++i) {
      short *b = new short[kBlock];
      for (uint32_t k = 0; k < kBlock; ++k)
        b[k] = short(k * 50);
      m.am->Play(1, b, kBlock);
      m.am->Play(1, nullptr, kBlock);
    }
    m.Speaker(20);
    std::vector<short> mic(kBlock * 20, 1000);
    m.Capture(mic.data(), 20);
    m.am->Stop(1);
    // What the stubs recorded is the test's, not the program's.
    m.calls.Take();
    std::vector<short>().swap(m.codec.audio);
    std::vector<uint32_t>().swap(m.codec.lines);
  };
  // The first calls fill what is kept for good (tables, a few ended
  // threads' records kept for late lookups).
  for (int i = 0; i < 40; ++i)
    call();
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 60; ++i)
    call();
  // The last call's threads free what they hold as they end, which on a
  // loaded machine may come a moment after the call is gone; 100 bytes kept
  // per call never goes.
  size_t after = 0;
  bounded_wait::PollUntil(
      [&] {
        after = mallinfo2().uordblks;
        return after < before + 60 * 100;
      },
      10000, 20);
  EXPECT_LT(after, before + 60 * 100) << "before " << before << ", after " << after;
}

// Mixing, rate conversion, gain control, voice activity and loss concealment.
#include "media/codecmodule/dspcore.h"
#include "media/codecmodule/hvdi.h"
#include "media/mediatest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <speex/speex_preprocess.h>

namespace {

using mediatest::ReadWav;
using mediatest::Sine;
using mediatest::SpeechPath;

TEST(Mixing, SaturatesOnceAfterAdding) {
  struct Row { int16_t a, b, out; } rows[] = {
      {30000, 10000, 32767}, {-30000, -10000, -32768}, {100, -300, -200}, {32767, -32768, -1},
  };
  for (const Row &r : rows) {
    int16_t out;
    VsMixTwoSampleBlocks(&out, &r.a, &r.b, 1);
    EXPECT_EQ(out, r.out) << r.a << " + " << r.b;
  }
  int16_t a[3] = {20000, 20000, 1}, b[3] = {20000, -5, 2}, c[3] = {-30000, 7, 3};
  const int16_t *blocks[3] = {a, b, c};
  int16_t out[3];
  hvdiMix(out, blocks, 3, 3);
  EXPECT_EQ(out[0], 10000);
  EXPECT_EQ(out[1], 20002);
  EXPECT_EQ(out[2], 6);
  VsMix(out, blocks, 0, 3);
  EXPECT_EQ(out[0], 0);
  VsMixTwoSampleBlocks(a, a, b, 3); // in place
  EXPECT_EQ(a[0], 32767);
  EXPECT_EQ(a[1], 19995);
}

struct Rate {
  hvdi_rate *r;
  Rate(int in, int out) : r(hvdiNewRate(in, out)) {}
  ~Rate() { hvdiDeleteRate(r); }
};

TEST(RateConversion, UpsampleByTwo) {
  Rate rate(8000, 16000);
  ASSERT_NE(rate.r, nullptr);
  EXPECT_EQ(rate.r->timeBase, 16000);
  EXPECT_EQ(rate.r->inStep, 2);
  EXPECT_EQ(rate.r->outStep, 1);
  std::vector<int16_t> in(160), out(400, 0x7A7A);
  for (int i = 0; i < 160; ++i)
    in[i] = int16_t(i * 100 - 8000 + (i % 3) * 7);
  int inCount = 160, outCount = 400;
  EXPECT_EQ(hvdiRateFlow(rate.r, in.data(), out.data(), &inCount, &outCount), 318);
  EXPECT_EQ(inCount, 160);
  EXPECT_EQ(outCount, 318);
  for (int k = 0; k < 318; ++k) {
    int expect = k % 2 == 0 ? in[k / 2] : in[k / 2] + (in[k / 2 + 1] - in[k / 2]) / 2;
    ASSERT_EQ(out[k], expect) << "output " << k;
  }
  EXPECT_EQ(out[318], 0x7A7A);

  Rate odd(8000, 11025);
  ASSERT_NE(odd.r, nullptr);
  EXPECT_EQ(odd.r->inStep, 441);
  EXPECT_EQ(odd.r->outStep, 320);
}

// Converting a stream in blocks gives the same samples as in one piece, for
// several rate pairs, and the output count never exceeds the room given.
TEST(RateConversion, BlocksJoinSeamlessly) {
  std::vector<int16_t> in = Sine(440, 12000, 4000, 8000);
  struct Pair { int from, to; } pairs[] = {{8000, 16000}, {16000, 8000}, {8000, 11025}, {44100, 8000}, {8000, 8000}};
  for (const Pair &p : pairs) {
    Rate whole(p.from, p.to), parts(p.from, p.to);
    std::vector<int16_t> a(20000), b;
    int inCount = int(in.size()), outCount = int(a.size());
    hvdiRateFlow(whole.r, in.data(), a.data(), &inCount, &outCount);
    a.resize(static_cast<size_t>(outCount));
    size_t pos = 0;
    while (pos < in.size()) {
      int n = int(std::min<size_t>(160, in.size() - pos));
      std::vector<int16_t> chunk(2000, 0x7A7A);
      int ic = n, oc = 1000;
      hvdiRateFlow(parts.r, &in[pos], chunk.data(), &ic, &oc);
      ASSERT_LE(oc, 1000);
      ASSERT_EQ(chunk[size_t(oc)], 0x7A7A);
      if (ic == 0) // too few samples left for one more output
        break;
      b.insert(b.end(), chunk.begin(), chunk.begin() + oc);
      pos += size_t(ic);
    }
    ASSERT_GE(b.size() + 2, a.size()) << p.from << "->" << p.to;
    a.resize(std::min(a.size(), b.size()));
    b.resize(a.size());
    EXPECT_EQ(a, b) << p.from << "->" << p.to;
    // Level kept: the peak of the converted tone is within 2 % of the input's.
    int peak = 0;
    for (size_t i = 100; i < a.size(); ++i)
      peak = std::max(peak, std::abs(int(a[i])));
    EXPECT_NEAR(peak, 12000, 240) << p.from << "->" << p.to;
  }
}

TEST(RateConversion, RefusesUnusableRatesAndCounts) {
  for (auto rates : {std::pair<int, int>{0, 8000}, {8000, -1}, {2147483647, 2147483646}, {44101, 48000}})
    EXPECT_EQ(hvdiNewRate(rates.first, rates.second), nullptr) << rates.first << "->" << rates.second;
  Rate r(8000, 16000);
  int16_t in[4] = {1, 2, 3, 4}, out[8];
  int ic = 4, oc = 0;
  EXPECT_EQ(hvdiRateFlow(r.r, in, out, &ic, &oc), 0);
  EXPECT_EQ(ic, 0);
  ic = -3;
  oc = 8;
  EXPECT_EQ(hvdiRateFlow(r.r, in, out, &ic, &oc), 0);
  ic = 4;
  oc = 1;
  EXPECT_EQ(hvdiRateFlow(r.r, in, out, &ic, &oc), 1);
  EXPECT_EQ(oc, 1);
}

struct Agc {
  hvdi_agc *a;
  Agc(float level, int rate = 8000) : a(hvdiNewAGC(level, rate)) {}
  ~Agc() { hvdiDeleteAGC(a); }
};

TEST(GainControl, TargetsAndAnchors) {
  struct Row { float level; float target; } rows[] = {
      {0.8f, 26213.6f}, {0.3f, 16383.5f}, {1.2f, 32767.0f}, {0.5f, 16383.5f}, {1.0f, 32767.0f},
  };
  for (const Row &r : rows) {
    Agc g(r.level);
    EXPECT_NEAR(g.a->target, r.target, 0.01) << "level " << r.level;
  }

  // Silence keeps the output at zero and G at 1, with g swinging 0.99/1.0.
  Agc quiet(0.8f);
  std::vector<int16_t> zeros(8000, 0);
  hvdiAGC(quiet.a, zeros.data(), 1);
  EXPECT_FLOAT_EQ(quiet.a->gain, 0.99f);
  hvdiAGC(quiet.a, zeros.data(), 1);
  EXPECT_FLOAT_EQ(quiet.a->gain, 1.0f);
  hvdiAGC(quiet.a, zeros.data(), 8000);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](int16_t s) { return s == 0; }));
  EXPECT_FLOAT_EQ(quiet.a->ceilingGain, 1.0f);

  // A full-scale negative sample is loud at once.
  Agc loud(0.8f);
  int16_t x = -32768;
  hvdiAGC(loud.a, &x, 1);
  EXPECT_EQ(x, -24902);
  EXPECT_NEAR(loud.a->ceilingGain, 26213.6 / 32768 * 0.95, 1e-5);

  // After 4 s of silence a 10000-peak sine moves G a quarter of the way to
  // 26213.6 / 10000 * 0.95 at the first period, then by 5 % of the rest.
  Agc tone(0.8f);
  std::vector<int16_t> silence(8000 * 5, 0);
  hvdiAGC(tone.a, silence.data(), int(silence.size()));
  std::vector<int16_t> s = Sine(500, 10000, 800);
  hvdiAGC(tone.a, s.data(), 800);
  double aim = 26213.6 / 10000 * 0.95;
  double g1 = 1.0 + (aim - 1.0) * 0.25;
  EXPECT_NEAR(tone.a->ceilingGain, g1, 0.01);
  s = Sine(500, 10000, 800);
  hvdiAGC(tone.a, s.data(), 800);
  EXPECT_NEAR(tone.a->ceilingGain, g1 + (aim - g1) * 0.05, 0.01);

  // A loud passage raises G; 20 quiet periods later it starts to shrink.
  Agc decay(0.8f);
  std::vector<int16_t> talk = Sine(300, 2000, 8000);
  hvdiAGC(decay.a, talk.data(), 8000);
  float raised = decay.a->ceilingGain;
  EXPECT_GT(raised, 1.0f);
  std::vector<int16_t> hush(800 * 20, 0);
  hvdiAGC(decay.a, hush.data(), int(hush.size()));
  EXPECT_NEAR(decay.a->ceilingGain, raised * 0.95f, 1e-4) << "shrinks once at the 20th quiet period";
  hush.assign(800, 0);
  hvdiAGC(decay.a, hush.data(), 800);
  EXPECT_NEAR(decay.a->ceilingGain, raised * 0.95f * 0.95f, 1e-4);
}

std::vector<int16_t> Crescendo(const std::vector<int16_t> &src, int seconds) {
  // -30 dBFS to 0 dBFS over the given time, scaled to the source's peak.
  int peak = 1;
  for (int16_t s : src)
    peak = std::max(peak, std::abs(int(s)));
  int n = seconds * 8000;
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double db = -30.0 + 30.0 * i / n;
    double gain = std::pow(10.0, db / 20) * 32767.0 / peak;
    out[size_t(i)] = int16_t(std::lround(std::clamp(src[size_t(i) % src.size()] * gain, -32768.0, 32767.0)));
  }
  return out;
}

// Quiet-to-loud passages raise g sample by sample; the step taken after the
// loudness test must not lift a sample past the target, let alone wrap it.
TEST(GainControl, CrescendosNeverPassTheTarget) {
  std::vector<int16_t> speech = ReadWav(SpeechPath());
  ASSERT_FALSE(speech.empty());
  const std::vector<int16_t> sources[] = {Sine(300, 30000, 8000), Sine(1000, 30000, 8000), speech};
  const char *names[] = {"300 Hz sine", "1 kHz sine", "speech"};
  for (float level : {0.5f, 0.8f, 1.0f}) {
    for (int k = 0; k < 3; ++k) {
      for (int seconds : {3, 10}) {
        std::vector<int16_t> in = Crescendo(sources[k], seconds), out = in;
        Agc g(level);
        for (size_t pos = 0; pos < out.size(); pos += 160)
          hvdiAGC(g.a, &out[pos], int(std::min<size_t>(160, out.size() - pos)));
        double limit = std::min(32767.0, g.a->target * 1.01);
        int peak = 0, flips = 0;
        for (size_t i = 0; i < in.size(); ++i) {
          peak = std::max(peak, std::abs(int(out[i])));
          flips += (in[i] > 0 && out[i] < 0) || (in[i] < 0 && out[i] > 0);
        }
        EXPECT_EQ(flips, 0) << names[k] << " at level " << level << " over " << seconds << " s";
        EXPECT_LE(peak, limit) << names[k] << " at level " << level << " over " << seconds << " s";
      }
    }
  }
}

// speexdsp's AGC as a behavioural anchor: both bring a quiet talker up.
TEST(GainControl, RaisesQuietSpeechLikeSpeexdsp) {
  std::vector<int16_t> speech = ReadWav(SpeechPath());
  ASSERT_FALSE(speech.empty());
  std::vector<int16_t> quiet(speech.size());
  for (size_t i = 0; i < speech.size(); ++i)
    quiet[i] = int16_t(speech[i] / 8);
  // Two passes; the second shows the settled gain.
  std::vector<int16_t> ours = quiet, ref = quiet;
  Agc g(0.8f);
  for (int pass = 0; pass < 2; ++pass) {
    ours = quiet;
    for (size_t pos = 0; pos + 160 <= ours.size(); pos += 160)
      hvdiAGC(g.a, &ours[pos], 160);
  }
  SpeexPreprocessState *st = speex_preprocess_state_init(160, 8000);
  int on = 1;
  float agcLevel = 0.8f * 32767;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
  for (int pass = 0; pass < 2; ++pass) {
    ref = quiet;
    for (size_t pos = 0; pos + 160 <= ref.size(); pos += 160)
      speex_preprocess_run(st, &ref[pos]);
  }
  speex_preprocess_state_destroy(st);
  auto rms = [](const std::vector<int16_t> &v) {
    double e = 0;
    for (int16_t s : v)
      e += double(s) * s;
    return std::sqrt(e / double(v.size()));
  };
  double in = rms(quiet), a = rms(ours), b = rms(ref);
  std::printf("quiet speech rms %.0f: ours %.0f (x%.2f), speexdsp %.0f (x%.2f)\n", in, a, a / in, b, b / in);
  EXPECT_GT(a / in, 1.5);
  EXPECT_GT(b / in, 1.5);

  // Convergence on a steady -20 dBFS tone: 100 ms periods until the output
  // peak stays within 10 % of its final value.
  std::vector<int16_t> tone = Sine(440, 3277, 8000 * 20);
  auto periods = [&](const std::vector<int16_t> &out) {
    std::vector<int> peaks;
    for (size_t p = 0; p + 800 <= out.size(); p += 800) {
      int pk = 0;
      for (size_t i = p; i < p + 800; ++i)
        pk = std::max(pk, std::abs(int(out[i])));
      peaks.push_back(pk);
    }
    int last = 0;
    for (size_t i = 0; i < peaks.size(); ++i)
      if (std::abs(peaks[i] - peaks.back()) > peaks.back() / 10)
        last = int(i) + 1;
    return last;
  };
  std::vector<int16_t> toneOurs = tone, toneRef = tone;
  Agc fresh(0.8f);
  for (size_t pos = 0; pos < toneOurs.size(); pos += 160)
    hvdiAGC(fresh.a, &toneOurs[pos], 160);
  SpeexPreprocessState *st2 = speex_preprocess_state_init(160, 8000);
  speex_preprocess_ctl(st2, SPEEX_PREPROCESS_SET_AGC, &on);
  speex_preprocess_ctl(st2, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
  for (size_t pos = 0; pos < toneRef.size(); pos += 160)
    speex_preprocess_run(st2, &toneRef[pos]);
  speex_preprocess_state_destroy(st2);
  std::printf("-20 dBFS tone: settled after %d periods of 100 ms (speexdsp %d)\n", periods(toneOurs),
              periods(toneRef));
}


// ---- voice activity ----

std::vector<int16_t> Zeros(int n) { return std::vector<int16_t>(static_cast<size_t>(n), 0); }

// Runs 160-sample blocks and returns the index of the first block judged
// silent, or -1.
int FirstSilentBlock(VsVoxCore &vox, const std::vector<int16_t> &signal) {
  for (size_t b = 0; b + 160 <= signal.size(); b += 160)
    if (!vox.Process(&signal[b], 160, nullptr))
      return int(b / 160);
  return -1;
}

TEST(VoiceActivity, FramesSpanBlocks) {
  // Forcing 960 samples of hang-over on silence: 32 frames of 30 samples,
  // so the sixth 160-sample block (samples 800-959) is the first silent one.
  VsVoxCore vox(0, 0, 8000);
  std::vector<int16_t> z = Zeros(2000);
  ASSERT_EQ(FirstSilentBlock(vox, z), 0) << "hang-over 0 is never voice";
  VsVoxCore settled(960, 0, 8000);
  // The start-up indicator (L = 50) stays above T for 14 frames; the third
  // block holds frames 11-16, so the 960 samples of hang-over run from frame
  // 16 to frame 48, the last of the ninth block.
  ASSERT_EQ(FirstSilentBlock(settled, z), 8);
  settled.ForceLastWasVoice(true, 960);
  EXPECT_EQ(FirstSilentBlock(settled, z), 5);

  // 10 samples leave a frame open; the next 20 complete it.
  settled.ForceLastWasVoice(true, 30);
  EXPECT_TRUE(settled.Process(z.data(), 10, nullptr));
  EXPECT_FALSE(settled.Process(z.data(), 20, nullptr));
  settled.ForceLastWasVoice(true, 30);
  EXPECT_TRUE(settled.Process(z.data(), 29, nullptr));
  EXPECT_FALSE(settled.ProcessSilence(1));
}

TEST(VoiceActivity, HangOverAndForcing) {
  // A fresh detector starts at L = 50 > T = 5: on silence L stays above T for
  // 14 frames. With 160-sample blocks the third block holds frames 11-16, so
  // the hang-over of 6000 (200 frames) starts after frame 16 and runs out
  // at frame 216, in block 41 (index 40).
  VsVoxCore vox(6000, 0, 8000);
  std::vector<int16_t> z = Zeros(160 * 60);
  EXPECT_EQ(FirstSilentBlock(vox, z), 40);
  EXPECT_FALSE(vox.ProcessSilence(160));

  vox.ForceLastWasVoice(false, 0);
  EXPECT_FALSE(vox.Process(z.data(), 160, nullptr));
  vox.ForceLastWasVoice(true, 960);
  EXPECT_TRUE(vox.ProcessSilence(160));
  EXPECT_EQ(vox.HangOverLeft(), 960 - 150);
  vox.ForceLastWasVoice(true, 10);
  EXPECT_EQ(vox.HangOverLeft(), 960 - 150) << "forcing never shortens the hang-over";
  vox.ForceLastWasVoice(false, 960);
  EXPECT_EQ(vox.HangOverLeft(), 0);
}

TEST(VoiceActivity, AdaptsThresholdOverLongRuns) {
  // Continuous voice (held by a long hang-over): the first rise comes once
  // the run passes 200000 samples, at frame 6667, the next 120000 later.
  VsVoxCore talk(400000, 0, 8000);
  std::vector<int16_t> z = Zeros(30);
  struct Change { int frame; float threshold; float smoothing; int divisor; };
  std::vector<Change> changes;
  float t = talk.Threshold();
  for (int frame = 1; frame <= 11000; ++frame) {
    talk.Process(z.data(), 30, nullptr);
    if (talk.Threshold() != t) {
      t = talk.Threshold();
      changes.push_back({frame, t, talk.Smoothing(), talk.Divisor()});
    }
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].frame, 6667);
  EXPECT_FLOAT_EQ(changes[0].threshold, 6.0f);
  EXPECT_NEAR(changes[0].smoothing, 0.86f, 1e-6);
  EXPECT_EQ(changes[0].divisor, 147);
  EXPECT_EQ(changes[1].frame, 10668);
  EXPECT_FLOAT_EQ(changes[1].threshold, 7.0f);
  EXPECT_EQ(changes[1].divisor, 144);

  // Silence: the hang-over of 30 ends at frame 15 (L drops below T there),
  // the first fall comes once the silence passes 80000 samples, then every
  // 40000 more; T never goes below 1.
  VsVoxCore quiet(30, 0, 8000);
  changes.clear();
  t = quiet.Threshold();
  for (int frame = 1; frame <= 14 + 9000; ++frame) {
    quiet.Process(z.data(), 30, nullptr);
    if (quiet.Threshold() != t) {
      t = quiet.Threshold();
      changes.push_back({frame, t, quiet.Smoothing(), quiet.Divisor()});
    }
  }
  ASSERT_EQ(changes.size(), 4u);
  const int frames[4] = {14 + 2667, 14 + 4001, 14 + 5335, 14 + 6669};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(changes[size_t(i)].frame, frames[i]) << "fall " << i;
    EXPECT_FLOAT_EQ(changes[size_t(i)].threshold, 4.0f - float(i)) << "fall " << i;
    EXPECT_EQ(changes[size_t(i)].divisor, 125) << "fall " << i;
  }
  EXPECT_NEAR(changes[3].smoothing, 0.81f, 1e-5);
  EXPECT_FLOAT_EQ(quiet.Threshold(), 1.0f);
}

// A low, fluttering background (fan, line hum switching on and off) whose
// average stays below the user's silence level must not open the detector;
// with no level it does. Speech well above the level still gets through.
TEST(VoiceActivity, SilenceLevelIsAFloor) {
  std::mt19937 rng(7);
  std::vector<int16_t> flutter(8000 * 6);
  for (size_t i = 0; i < flutter.size(); ++i) {
    int amp = (i / 1200) % 2 ? 120 : 10; // 150 ms on, 150 ms off
    flutter[i] = int16_t(std::uniform_int_distribution<int>(-amp, amp)(rng));
  }
  auto voicedBlocks = [&](int level, const std::vector<int16_t> &sig) {
    VsVoxCore vox(800, level, 8000);
    vox.ForceLastWasVoice(false, 0);
    int voiced = 0;
    for (size_t b = 0; b + 160 <= sig.size(); b += 160) {
      uint32_t a = 0;
      bool v = vox.Process(&sig[b], 160, &a);
      voiced += v && b >= 160 * 25; // after the start-up indicator has decayed
    }
    return voiced;
  };
  EXPECT_GT(voicedBlocks(0, flutter), 20) << "without a floor the flutter reads as voice";
  EXPECT_EQ(voicedBlocks(75, flutter), 0) << "the default level of 75 is a floor";
  std::vector<int16_t> speech = ReadWav(SpeechPath());
  EXPECT_GT(voicedBlocks(75, speech), int(speech.size() / 160) / 3);
  EXPECT_GE(voicedBlocks(75, speech), voicedBlocks(0, speech) * 9 / 10);
}

struct Segment { int start, length; };

// Speech with pauses; returns the signal and the pause segments.
std::vector<int16_t> SpeechWithPauses(std::vector<Segment> &pauses) {
  std::vector<int16_t> speech = ReadWav(SpeechPath());
  std::vector<int16_t> out;
  const int pauseMs[] = {500, 1000, 2000, 3000};
  std::mt19937 rng(3);
  for (int ms : pauseMs) {
    out.insert(out.end(), speech.begin(), speech.end());
    int n = ms * 8;
    pauses.push_back({int(out.size()), n});
    for (int i = 0; i < n; ++i)
      out.push_back(int16_t(std::uniform_int_distribution<int>(-8, 8)(rng)));
  }
  out.insert(out.end(), speech.begin(), speech.end());
  return out;
}

TEST(VoiceActivity, SpeechAndPausesBesideSpeexdsp) {
  std::vector<Segment> pauses;
  std::vector<int16_t> sig = SpeechWithPauses(pauses);
  const int blocks = int(sig.size() / 160);

  VsVoxCore vox(4000, 75, 8000);
  vox.ForceLastWasVoice(true, 960);
  SpeexPreprocessState *st = speex_preprocess_state_init(160, 8000);
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
  std::vector<bool> ours(static_cast<size_t>(blocks)), ref(static_cast<size_t>(blocks)), loud(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) {
    std::vector<int16_t> block(sig.begin() + b * 160, sig.begin() + b * 160 + 160);
    double e = 0;
    for (int16_t s : block)
      e += double(s) * s;
    loud[size_t(b)] = std::sqrt(e / 160) > 600; // a spoken word, not a breath
    ours[size_t(b)] = vox.Process(block.data(), 160, nullptr);
    ref[size_t(b)] = speex_preprocess_run(st, block.data()) != 0;
  }
  speex_preprocess_state_destroy(st);

  int missed = 0, agree = 0;
  for (int b = 0; b < blocks; ++b) {
    missed += loud[size_t(b)] && !ours[size_t(b)];
    agree += ours[size_t(b)] == ref[size_t(b)];
  }
  EXPECT_EQ(missed, 0) << "blocks of speech judged silent";

  for (const Segment &p : pauses) {
    int first = p.start / 160 + 1, last = (p.start + p.length) / 160;
    int offset = -1, refOffset = -1;
    for (int b = first; b < last; ++b) {
      if (offset < 0 && !ours[size_t(b)])
        offset = (b - first) * 20;
      if (refOffset < 0 && !ref[size_t(b)])
        refOffset = (b - first) * 20;
    }
    std::printf("pause %d ms: silent after %d ms (speexdsp %d ms)\n", p.length / 8, offset, refOffset);
    if (p.length >= 8000) {
      // Once silent, the detector stays silent for the rest of the pause.
      ASSERT_GE(offset, 0) << "pause of " << p.length / 8 << " ms never silent";
      EXPECT_LE(offset, 500 + 250) << "hang-over of 500 ms and a settling margin";
      for (int b = first + offset / 20; b < last; ++b)
        EXPECT_FALSE(ours[size_t(b)]) << "pause of " << p.length / 8 << " ms, block " << b - first;
    }
  }
  std::printf("agreement with speexdsp: %.1f %%\n", 100.0 * agree / blocks);
}

TEST(VoiceActivity, TonesAndBursts) {
  // A steady tone stops counting as voice once its average has settled:
  // about 11 blocks, plus the hang-over of 4000 samples (25 blocks).
  std::vector<int16_t> tone = Sine(1000, 10000, 8000 * 3);
  VsVoxCore toneVox(4000, 0, 8000);
  toneVox.ForceLastWasVoice(false, 0);
  int silentFrom = -1;
  for (int b = 0; b < 150; ++b) {
    bool v = toneVox.Process(&tone[size_t(b) * 160], 160, nullptr);
    if (v)
      silentFrom = -1;
    else if (silentFrom < 0)
      silentFrom = b;
  }
  std::printf("steady 1 kHz tone silent from block %d\n", silentFrom);
  EXPECT_GE(silentFrom, 30);
  EXPECT_LE(silentFrom, 40);

  // 200 ms bursts every 600 ms: each burst is detected. (The average reads
  // every fifth sample, so a tone at a multiple of 800 Hz would read as 0.)
  std::vector<int16_t> bursts;
  for (int k = 0; k < 6; ++k) {
    std::vector<int16_t> on = Sine(700, 12000, 1600);
    bursts.insert(bursts.end(), on.begin(), on.end());
    bursts.insert(bursts.end(), 3200, 0);
  }
  VsVoxCore vox(800, 75, 8000);
  vox.ForceLastWasVoice(false, 0);
  for (int k = 1; k < 6; ++k) {
    bool seen = false;
    for (int b = 0; b < 10; ++b)
      seen = vox.Process(&bursts[size_t(k) * 4800 + size_t(b) * 160], 160, nullptr) || seen;
    EXPECT_TRUE(seen) << "burst " << k;
    for (int b = 10; b < 30; ++b)
      vox.Process(&bursts[size_t(k) * 4800 + size_t(b) * 160], 160, nullptr);
  }
}

// ---- loss concealment ----

struct Conceal {
  VsConcealCore c;
  Conceal() { EXPECT_TRUE(c.Init(8000, 120)); }
};

// A history whose values fall towards the past, newest sample 0: the best
// match is then the furthest candidate searched, unless one is planted.
std::vector<int16_t> RampHistory() {
  std::vector<int16_t> h(960);
  for (int j = 0; j < 960; ++j)
    h[size_t(j)] = int16_t(10000 + j);
  h[959] = 0;
  return h;
}

TEST(Concealment, SearchWindowAndReplay) {
  struct Plant { int index, value; };
  struct Row { const char *name; std::vector<Plant> plants; int start; } rows[] = {
      {"furthest candidate of 79", {}, 720},
      {"close match stops the search", {{760, 5}, {740, 0}}, 760},
      {"match outside the window is not reached", {{719, 0}}, 720},
      {"a better match is kept while the search goes on", {{780, 9000}, {730, 8000}, {725, 8500}}, 730},
  };
  for (const Row &r : rows) {
    Conceal c;
    std::vector<int16_t> h = RampHistory();
    for (const Plant &p : r.plants)
      h[static_cast<size_t>(p.index)] = int16_t(p.value);
    std::vector<int16_t> in = h;
    c.c.Process(in.data(), 960);
    std::vector<int16_t> out(160);
    c.c.Conceal(out.data(), 160);
    // The first samples are blended from the last good sample (0); the rest
    // is a straight copy.
    for (int k = 120; k < 160; ++k)
      ASSERT_EQ(out[size_t(k)], h[size_t(r.start + k)]) << r.name << ", sample " << k;
  }
}

TEST(Concealment, LongGapsRepeatTheHistory) {
  Conceal c;
  std::vector<int16_t> h = RampHistory(), in = h;
  c.c.Process(in.data(), 960);
  std::vector<int16_t> out(2000);
  c.c.Conceal(out.data(), 2000);
  for (int k = 120; k < 960; ++k)
    ASSERT_EQ(out[size_t(k)], h[size_t(k)]) << "first copy, sample " << k;
  for (int k = 0; k < 960; ++k)
    ASSERT_EQ(out[size_t(960 + k)], h[size_t(k)]) << "second copy, sample " << k;
  // 80 left: window (min(879, 2000) - 1) / 2 = 439 back from 879.
  for (int k = 0; k < 80; ++k)
    ASSERT_EQ(out[size_t(1920 + k)], h[size_t(440 + k)]) << "tail, sample " << k;
}

TEST(Concealment, RingBookkeeping) {
  Conceal c;
  EXPECT_EQ(c.c.Length(), 960u);
  std::vector<int16_t> a(900, 100), b(200, 200);
  c.c.Process(a.data(), 900);
  c.c.Process(b.data(), 200);
  EXPECT_EQ(c.c.Start(), 140u);
  EXPECT_EQ(c.c.Fill(), 960u);

  // A block longer than the ring keeps only its last 960 samples.
  Conceal big;
  std::vector<int16_t> block(1500);
  for (int i = 0; i < 1500; ++i)
    block[size_t(i)] = int16_t(i * 3 - 2000);
  std::vector<int16_t> copy = block;
  big.c.Process(copy.data(), 1500);
  EXPECT_EQ(big.c.Fill(), 960u);
  std::vector<int16_t> out(960);
  big.c.Conceal(out.data(), 960);
  for (int k = 200; k < 960; ++k)
    ASSERT_EQ(out[size_t(k)], block[size_t(540 + k)]) << "sample " << k;

  // Fresh: exact zeros, whatever the count.
  Conceal fresh;
  std::vector<int16_t> z(333, 0x7A7A);
  fresh.c.Conceal(z.data(), 333);
  EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](int16_t s) { return s == 0; }));
  EXPECT_FALSE(VsConcealCore().Init(8000, 0));
  EXPECT_FALSE(VsConcealCore().Init(-8000, 120));
}

TEST(Concealment, JointBackIntoRealAudio) {
  Conceal c;
  std::vector<int16_t> h(960, 1000), out(160);
  c.c.Process(h.data(), 960);
  c.c.Conceal(out.data(), 160);
  ASSERT_EQ(out[159], 1000);
  // First sample equal to the last concealed one: nothing to smooth.
  std::vector<int16_t> same(160, 1000), jump(160, 8000);
  same[1] = 1010;
  std::vector<int16_t> copy = same;
  c.c.Process(copy.data(), 160);
  EXPECT_EQ(copy, same);
  // A jump is blended: h = 1000 * 0.99 + 8000 * 0.01 = 1070.
  c.c.Conceal(out.data(), 160);
  copy = jump;
  c.c.Process(copy.data(), 160);
  EXPECT_EQ(copy[0], 1070);
  EXPECT_LT(copy[1], 8000 - 400);
  EXPECT_EQ(copy[159], 8000);

  // VsRepairWave stops at the first sample within tolerance.
  int16_t w[4] = {0, 5000, 5000, 5000};
  VsRepairWave(20, w, 4, 8000);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], 5000);
}

} // namespace

// The measure the whole-call tests judge speech by: what a correct receiver
// may do to the delay (a step up after a stall or a late bunched burst, a
// step back down, other speech before it) must still be found, and what a
// faulty one plays (unrelated audio, speech out of order) must not pass.
// Synthetic syllables stand in for speech: voiced, with pauses, and each
// sound may come back in another word.
#include "call_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fenwa_rig;

namespace {

const int kRate = 8000;

// A small fixed generator, so every run measures the same signals.
struct Lcg {
  uint32_t state;
  double Next() {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1u << 24);
  }
};

// Syllables of 80-250 ms (a pitch pulse train and a little noise through
// one resonance, under a smooth envelope) with pauses of 30-200 ms.
std::vector<int16_t> Syllables(uint32_t seed, double seconds) {
  Lcg g{seed};
  std::vector<int16_t> out;
  while (out.size() < size_t(seconds * kRate)) {
    const size_t n = size_t((0.08 + 0.17 * g.Next()) * kRate);
    const double pitch = 100 + 100 * g.Next(), formant = 400 + 2000 * g.Next(), level = 3000 + 7000 * g.Next();
    const double r = 0.97, w = 2 * M_PI * formant / kRate;
    double y1 = 0, y2 = 0, phase = 0;
    for (size_t k = 0; k < n; ++k) {
      phase += pitch / kRate;
      double x = 0.3 * (g.Next() - 0.5);
      if (phase >= 1) {
        phase -= 1;
        x += 1;
      }
      const double y = x + 2 * r * std::cos(w) * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      const double envelope = std::sin(M_PI * double(k) / double(n));
      out.push_back(int16_t(std::clamp(level * 0.1 * y * envelope, -32000.0, 32000.0)));
    }
    out.insert(out.end(), size_t((0.03 + 0.17 * g.Next()) * kRate), 0);
  }
  out.resize(size_t(seconds * kRate));
  return out;
}

std::vector<int16_t> Silence(double seconds) { return std::vector<int16_t>(size_t(seconds * kRate), 0); }

std::vector<int16_t> Part(const std::vector<int16_t> &x, double from, double to) {
  return std::vector<int16_t>(x.begin() + long(from * kRate), x.begin() + long(std::min(to * kRate, double(x.size()))));
}

std::vector<int16_t> Joined(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<int16_t> &Sent() {
  static const std::vector<int16_t> sent = Syllables(7, 8);
  return sent;
}

TEST(SpeechMeasure, AStepInTheDelayAfterOtherSpeechIsFollowed) {
  const std::vector<int16_t> &sent = Sent();
  // What a receiver plays when its stream changed source: the old speech,
  // then the new one 300 ms late, 190 ms of fill where its sender's packets
  // came late (the delay steps up), and 100 ms left out where it caught up.
  const std::vector<int16_t> heard = Joined({Syllables(99, 3), Silence(0.3), Part(sent, 0, 2), Silence(0.19),
                                             Part(sent, 2, 4), Part(sent, 4.1, 8), Silence(0.5)});
  const SpeechReport r = MeasureSpeech(sent, heard);
  printf("stepped delay after other speech: %s\n", r.Text().c_str());
  EXPECT_GE(r.aligned, r.windows * 9 / 10);
  EXPECT_GE(r.windows, 150u);
  EXPECT_EQ(r.discontinuities, 2u);
  EXPECT_NEAR(MedianDelayMs(r, 0, 2 * kRate), 3300, 1);
  EXPECT_NEAR(MedianDelayMs(r, 2 * kRate, 4 * kRate), 3490, 1);
  EXPECT_NEAR(MedianDelayMs(r, size_t(4.1 * kRate), 8 * kRate), 3390, 1);
}

// Start and length (samples) of the first pause (a run of zeros) or
// syllable (what lies between pauses of at least 30 ms) that begins at or
// after `from` and is at least `atLeast` long.
std::pair<size_t, size_t> RunOf(const std::vector<int16_t> &x, double from, bool pause, double atLeast) {
  std::vector<std::pair<size_t, size_t>> pauses;
  for (size_t k = 0; k < x.size();) {
    size_t n = 0;
    while (k + n < x.size() && x[k + n] == 0)
      ++n;
    if (n >= 240)
      pauses.push_back({k, n});
    k += n + 1;
  }
  for (size_t i = 0; i < pauses.size(); ++i) {
    const size_t start = pause ? pauses[i].first : pauses[i].first + pauses[i].second;
    const size_t end = pause ? start + pauses[i].second : i + 1 < pauses.size() ? pauses[i + 1].first : x.size();
    if (start >= size_t(from * kRate) && end - start >= size_t(atLeast * kRate))
      return {start, end - start};
  }
  return {x.size(), 0};
}

TEST(SpeechMeasure, DelayGivenBackInAPauseIsNoJumpWithinSpeech) {
  const std::vector<int16_t> &sent = Sent();
  // A stall in the middle of a syllable: what follows is heard 20 ms late.
  const auto [syllable, syllableLength] = RunOf(sent, 1, false, 0.15);
  const size_t stall = syllable + syllableLength / 2;
  const auto [pause, pauseLength] = RunOf(sent, double(syllable + syllableLength) / kRate, true, 0.18);
  const auto [later, laterLength] = RunOf(sent, double(pause + pauseLength) / kRate + 0.3, false, 0.15);
  ASSERT_LT(later + laterLength, sent.size());
  auto part = [&](size_t from, size_t to) {
    return std::vector<int16_t>(sent.begin() + long(from), sent.begin() + long(to));
  };
  const std::vector<int16_t> fill(160, 0);
  // The 20 ms go again where it is quiet, or, by a faulty receiver, out of
  // later speech.
  const size_t cut = pause + 80, spliceAt = later + 480;
  const struct {
    const char *name;
    std::vector<int16_t> heard;
    size_t jumpsInSpeech;
  } cases[] = {
      {"back in a pause", Joined({Silence(0.3), part(0, stall), fill, part(stall, cut), part(cut + 160, sent.size())}),
       1},
      {"back in speech",
       Joined({Silence(0.3), part(0, stall), fill, part(stall, spliceAt), part(spliceAt + 160, sent.size())}), 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const SpeechReport r = MeasureSpeech(sent, c.heard);
    printf("%s: %s\n", c.name, r.Text().c_str());
    EXPECT_GE(r.aligned, r.windows * 9 / 10);
    EXPECT_EQ(r.discontinuities, 2u);
    EXPECT_EQ(r.jumpsInSpeech, c.jumpsInSpeech);
  }
}

// The same in speech as espeak-ng says it. The stall falls early in a long
// voiced sound, where a lag a pitch period or two off the true one matches
// nearly as well: first found there, the delay seemed to step again one
// window later, within speech where nothing was cut.
TEST(SpeechMeasure, AStallInAVoicedSoundOfRealSpeechIsOneJump) {
  for (const char *tool : {"/usr/bin/espeak-ng", "/usr/bin/sox"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  char dir[] = "/tmp/fenwa_speech_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/far.wav";
  const bool made = MakeSpeech(path, kFarSpeech);
  int rate = 0;
  const std::vector<int16_t> sent = made ? ReadWav(path, &rate) : std::vector<int16_t>();
  unlink(path.c_str());
  rmdir(dir);
  ASSERT_TRUE(made);
  ASSERT_EQ(rate, kRate);
  ASSERT_GT(sent.size(), size_t(6 * kRate));
  // Heard 200 ms late; a stall 4.04 s in, in "afternoon", covered by 120 ms
  // of fill, given back in the pause after the word.
  const std::vector<int16_t> heard =
      Joined({Silence(0.2), Part(sent, 0, 4.04), Silence(0.12), Part(sent, 4.04, 4.4), Part(sent, 4.52, 99)});
  const SpeechReport r = MeasureSpeech(sent, heard);
  printf("stall in a voiced sound: %s\n", r.Text().c_str());
  EXPECT_EQ(r.discontinuities, 2u);
  EXPECT_EQ(r.jumpsInSpeech, 1u);
  EXPECT_NEAR(MedianDelayMs(r, size_t(4.04 * kRate), size_t(4.4 * kRate)), 320, 1);
  EXPECT_NEAR(MedianDelayMs(r, size_t(4.52 * kRate), sent.size()), 200, 1);
}

// Packets of 20 ms of `x`, each taken from where `source(i)` says.
template <typename Source>
std::vector<int16_t> Packets(size_t count, Source source) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < count; ++i) {
    const auto [from, at] = source(i);
    out.insert(out.end(), from->begin() + long(at), from->begin() + long(at + 160));
  }
  return out;
}

TEST(SpeechMeasure, UnrelatedMixedOrMisorderedAudioDoesNotLineUp) {
  const std::vector<int16_t> &sent = Sent();
  static const std::vector<int16_t> other = Syllables(1234, 9);
  const size_t n = sent.size() / 160;
  // What faulty receivers play: another stream; the old and the new stream
  // a packet each in turn; packets in swapped pairs (ordered by arrival,
  // not by sequence).
  const struct {
    const char *name;
    std::vector<int16_t> heard;
  } cases[] = {
      {"another stream", Joined({Silence(0.3), other})},
      {"two streams mixed", Joined({Silence(0.3), Packets(n, [&](size_t i) {
                                      return std::pair(i % 2 ? &sent : &other, i * 160);
                                    })})},
      {"pairs swapped", Joined({Silence(0.3), Packets(n & ~size_t(1), [&](size_t i) {
                                  return std::pair(&sent, (i ^ 1) * 160);
                                })})},
  };
  for (const auto &c : cases) {
    const SpeechReport r = MeasureSpeech(sent, c.heard);
    printf("%s: %s\n", c.name, r.Text().c_str());
    EXPECT_LE(r.aligned, r.windows / 20);
  }
}

}  // namespace

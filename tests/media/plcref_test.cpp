// Loss concealment beside spandsp's on speech with seeded losses.
#include "media/codecmodule/dspcore.h"
#include "media/mediatest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
}

// spandsp's plc_fillin copies between overlapping ranges with memcpy; keep
// AddressSanitizer's overlap check from stopping this program on it. Our
// concealment does no block copies of its own.
extern "C" const char *__asan_default_options() { return "replace_intrin=0"; }

namespace {

using mediatest::ReadWav;
using mediatest::SpeechPath;

struct Conceal {
  VsConcealCore c;
  Conceal() { EXPECT_TRUE(c.Init(8000, 120)); }
};

// Seeded losses of 20 ms blocks on speech, filled by our concealment, by
// spandsp's and by zeros.
TEST(Concealment, BeatsZeroFillBesideSpandsp) {
  std::vector<int16_t> speech = ReadWav(SpeechPath());
  ASSERT_FALSE(speech.empty());
  const int blocks = int(speech.size() / 160);
  for (int percent : {2, 3, 5}) {
    std::mt19937 rng(1000 + percent);
    std::vector<bool> lost(static_cast<size_t>(blocks));
    for (int b = 1; b < blocks; ++b)
      lost[size_t(b)] = std::uniform_int_distribution<int>(0, 99)(rng) < percent;
    std::vector<int16_t> ours(static_cast<size_t>(blocks) * 160), ref(ours.size()), zero(ours.size());
    Conceal c;
    plc_state_t *plc = plc_init(nullptr);
    ASSERT_NE(plc, nullptr);
    for (int b = 0; b < blocks; ++b) {
      int16_t *o = &ours[size_t(b) * 160], *r = &ref[size_t(b) * 160], *z = &zero[size_t(b) * 160];
      if (lost[size_t(b)]) {
        c.c.Conceal(o, 160);
        plc_fillin(plc, r, 160);
        std::fill(z, z + 160, 0);
      } else {
        std::copy(&speech[size_t(b) * 160], &speech[size_t(b) * 160 + 160], o);
        std::copy(o, o + 160, r);
        std::copy(o, o + 160, z);
        c.c.Process(o, 160);
        plc_rx(plc, r, 160);
      }
    }
    plc_free(plc);
    std::vector<int16_t> clean(speech.begin(), speech.begin() + blocks * 160);
    std::vector<int> lostBlocks;
    for (int b = 0; b < blocks; ++b)
      if (lost[size_t(b)])
        lostBlocks.push_back(b);
    // Segmental SNR, segments floored at 0 dB. Over the whole signal zero
    // fill scores highest (both concealments also blend the first samples of
    // the next good block); over the lost blocks a fill that follows the
    // waveform scores above silence.
    auto only = [&](const std::vector<int16_t> &v) {
      std::vector<int16_t> out;
      for (int b : lostBlocks)
        out.insert(out.end(), v.begin() + b * 160, v.begin() + b * 160 + 160);
      return out;
    };
    double snrOurs = mediatest::SegmentalSnr(clean, ours, 0), snrRef = mediatest::SegmentalSnr(clean, ref, 0),
           snrZero = mediatest::SegmentalSnr(clean, zero, 0);
    double lostOurs = mediatest::SegmentalSnr(only(clean), only(ours), 0),
           lostRef = mediatest::SegmentalSnr(only(clean), only(ref), 0),
           lostZero = mediatest::SegmentalSnr(only(clean), only(zero), 0);
    double dOurs = mediatest::EnergyDistance(clean, ours, lostBlocks),
           dRef = mediatest::EnergyDistance(clean, ref, lostBlocks),
           dZero = mediatest::EnergyDistance(clean, zero, lostBlocks);
    std::printf("%d %% loss (%zu blocks): segmental SNR ours %.2f dB, spandsp %.2f dB, zeros %.2f dB; "
                "lost blocks only %.2f / %.2f / %.2f dB; energy distance %.1f / %.1f / %.1f dB\n",
                percent, lostBlocks.size(), snrOurs, snrRef, snrZero, lostOurs, lostRef, lostZero, dOurs, dRef,
                dZero);
    EXPECT_GT(lostOurs, lostZero) << percent << " % loss";
    EXPECT_GT(snrOurs, snrRef - 1.5) << percent << " % loss";
    EXPECT_LT(dOurs, dZero / 2) << percent << " % loss";
    EXPECT_LT(dOurs, dRef + 3.0) << percent << " % loss";
  }
}

} // namespace

// LPC 4.8 and OpenLPC: parameter coding, tones through the quantisers, and
// speech through both.
#include "codecs/coreinternals.h"
#include "codecs/cores.h"
#include "codectest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Cuts the input into whole 160-sample frames and appends 12 coded bytes per frame. A trailing
// partial frame is dropped: 500 samples give 3 frames and 36 bytes, and the last 20 samples are
// ignored. The test `s + 160 <= size` cannot underflow on input shorter than a frame, so such
// input simply yields nothing.
std::vector<uint8_t> LpcEncode(const std::vector<int16_t> &pcm) {
  lpc_encoder_state *e = create_lpc_encoder_state();
  init_lpc_encoder_state(e);
  std::vector<uint8_t> out;
  for (size_t s = 0; s + 160 <= pcm.size(); s += 160) {
    uint8_t f[12];
    EXPECT_EQ(lpc_encode(pcm.data() + s, f, e), 12);
    out.insert(out.end(), f, f + 12);
  }
  destroy_lpc_encoder_state(e);
  return out;
}

// A caller's decoder `d` is kept and used as is, so its state carries across calls. Only a decoder
// made here is created, initialised and destroyed here. Only whole 12-byte frames are decoded,
// each into 160 samples.
std::vector<int16_t> LpcDecode(const std::vector<uint8_t> &bytes, lpc_decoder_state *d = nullptr) {
  bool own = !d;
  if (own) {
    d = create_lpc_decoder_state();
    init_lpc_decoder_state(d);
  }
  std::vector<int16_t> out;
  for (size_t s = 0; s + 12 <= bytes.size(); s += 12) {
    int16_t pcm[160];
    EXPECT_EQ(lpc_decode(bytes.data() + s, pcm, d), 160);
    out.insert(out.end(), pcm, pcm + 160);
  }
  if (own)
    destroy_lpc_decoder_state(d);
  return out;
}

// `F` is the frame length in samples and each frame codes to 7 bytes. The same `F` must be given
// to `OpenLpcDecode` for the frame count to match.
std::vector<uint8_t> OpenLpcEncode(const std::vector<int16_t> &pcm, int F) {
  openlpc_encoder_state *e = create_openlpc_encoder_state();
  init_openlpc_encoder_state(e, F);
  std::vector<uint8_t> out;
  for (size_t s = 0; s + size_t(F) <= pcm.size(); s += size_t(F)) {
    uint8_t f[7];
    EXPECT_EQ(openlpc_encode(pcm.data() + s, f, e), 7);
    out.insert(out.end(), f, f + 7);
  }
  destroy_openlpc_encoder_state(e);
  return out;
}

std::vector<int16_t> OpenLpcDecode(const std::vector<uint8_t> &bytes, int F) {
  openlpc_decoder_state *d = create_openlpc_decoder_state();
  init_openlpc_decoder_state(d, F);
  std::vector<int16_t> out;
  for (size_t s = 0; s + 7 <= bytes.size(); s += 7) {
    // Each frame gets `F` samples plus 8 guard samples set to 0x5A5A. The check below then catches
    // a decode that returns `F` but writes beyond it.
    std::vector<int16_t> pcm(size_t(F) + 8, 0x5A5A);
    EXPECT_EQ(openlpc_decode(bytes.data() + s, pcm.data(), d), F);
    for (int i = F; i < F + 8; ++i)
      EXPECT_EQ(pcm[size_t(i)], 0x5A5A) << "wrote past the frame";
    out.insert(out.end(), pcm.begin(), pcm.begin() + F);
  }
  destroy_openlpc_decoder_state(d);
  return out;
}

} // namespace

TEST(LpcCodes, PeriodCodesNeverWrapOrTurnUnvoiced) {
  const float inf = std::numeric_limits<float>::infinity();
  // `lo` and `hi` bound the accepted code. A 50-sample period should land near 256·ln2/ln6.4 ≈
  // 95.6 under the decoding formula used in `TonePeriods`, hence 94..96.
  struct Row { float period; int lo, hi; } rows[] = {
      {25.0f, 1, 1},     // the formula's 0 would read as unvoiced
      {20.0f, 1, 1},     // below the range
      {160.0f, 255, 255},
      {165.0f, 255, 255}, // above the range: clamped, not wrapped
      {1000.0f, 255, 255},
      {inf, 255, 255},
      {50.0f, 94, 96},
  };
  for (const Row &r : rows) {
    int c = LpcPeriodCode(r.period);
    EXPECT_GE(c, r.lo) << r.period;
    EXPECT_LE(c, r.hi) << r.period;
  }
  // Gain codes step by 4, so the top usable code is 252, and a huge gain saturates there rather
  // than wrapping.
  EXPECT_EQ(LpcGainCode(1e6f), 252);
  EXPECT_EQ(LpcGainCode(0), 0);
  for (float g = 0; g < 2000; g += 0.37f)
    ASSERT_EQ(LpcGainCode(g) % 4, 0);
}

TEST(LpcCodes, OpenLpcCodesSaturate) {
  // With 25·8^(c/256), code 1 is about 25 samples and code 256 would be exactly 200. So 200 and
  // anything longer must stop at 255.
  EXPECT_EQ(OpenLpcPeriodCode(0), 0);
  EXPECT_EQ(OpenLpcPeriodCode(25.0f), 1);
  EXPECT_EQ(OpenLpcPeriodCode(200.0f), 255);
  EXPECT_EQ(OpenLpcPeriodCode(400.0f), 255) << "a long period saturates instead of wrapping";
  // Bits per reflection coefficient, k1 first. They total 38, which fits in bytes 2..6 of a 7-byte
  // frame.
  const int bits[10] = {6, 5, 5, 4, 4, 3, 3, 3, 3, 2};
  for (int i = 0; i < 10; ++i) {
    // For k1's 6 bits this is 31. The pattern 1 << (bits − 1), 32 for k1, is the most negative
    // code, so a k at or near +1 must not round up into it.
    int most = (1 << (bits[i] - 1)) - 1; // largest positive code
    for (float k : {0.9999f, 1.0f}) {
      int c = OpenLpcQuantise(k, i);
      EXPECT_EQ(c, most) << "k" << i + 1 << " = " << k;
      EXPECT_GT(OpenLpcDequantise(c, i), 0.0f);
    }
    EXPECT_EQ(OpenLpcDequantise(0, i), 0.0f);
    // The most negative code decodes to -1.
    EXPECT_FLOAT_EQ(OpenLpcDequantise(1 << (bits[i] - 1), i), -1.0f);
    EXPECT_EQ(OpenLpcQuantise(-1.0f, i), 1 << (bits[i] - 1));
  }
}

TEST(Lpc, SilenceCodesToZeroBytes) {
  std::vector<uint8_t> bytes = LpcEncode(std::vector<int16_t>(160 * 4, 0));
  // Four silent frames give 48 bytes, all zero.
  EXPECT_EQ(bytes, std::vector<uint8_t>(48, 0));
  for (int F : {320, 250}) {
    std::vector<uint8_t> o = OpenLpcEncode(std::vector<int16_t>(size_t(F) * 3, 0), F);
    // Three frames of 7 bytes each.
    ASSERT_EQ(o.size(), 21u);
    for (size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(o[f * 7], 0) << "unvoiced";
      EXPECT_EQ(o[f * 7 + 1], 0) << "gain 0, no voiced half";
    }
  }
}

// Tones through the period quantisers: inside each coder's range a voiced
// frame decodes to the tone's period within 5 %; outside it the code is
// clamped, never wrapped round to a short period.
TEST(Lpc, TonePeriods) {
  // Periods are counted at 8000 samples per second. 50 Hz gives 160 samples (top of LPC's range),
  // 320 Hz gives 25 (bottom), 330 Hz about 24.2 (just below), 30 Hz about 267 (above), and 3800 Hz
  // about 2.1.
  const double freqs[] = {30, 40, 45, 50, 60, 100, 200, 300, 320, 330, 400, 3800};
  for (double F : freqs) {
    for (double level : {-1.0, -60.0}) {
      for (bool square : {false, true}) {
        std::vector<int16_t> tone = codectest::Tone(F, level, square, 16000);
        double period = 8000 / F;
        std::string what = std::to_string(int(F)) + " Hz " + (square ? "square " : "sine ") +
                           std::to_string(int(level)) + " dBFS";
        std::vector<uint8_t> lpc = LpcEncode(tone);
        int voicedInside = 0, framesInside = 0;
        // Frames 0..2 are left out of the count; the first byte of each frame is its period code,
        // and 0 means unvoiced.
        for (size_t f = 3; f < lpc.size() / 12; ++f) {
          int c = lpc[f * 12];
          if (!c)
            continue;
          // Code 128 decodes to 25·√6.4 ≈ 63.2 samples.
          double p = 25 * std::pow(6.4, c / 256.0);
          if (period >= 25 && period <= 160) {
            ++framesInside;
            if (std::fabs(p - period) <= 0.05 * period)
              ++voicedInside;
          } else if (period > 160) {
            // Too long to code: the period found is a clamped or shorter
            // multiple-free value, never the low bits of a long one.
            EXPECT_GE(p, 25.0) << what;
          } else {
            // A period too short to code may be found at a multiple, but
            // not at the wrapped code's period.
            double multiple = std::round(p / period) * period;
            EXPECT_LE(std::fabs(p - multiple), 0.05 * multiple) << what << ": wrapped period " << p;
          }
        }
        if (framesInside) {
          // At least 90 % of judged frames must hold to 5 %. The integer division makes 7 frames
          // need 6.
          EXPECT_GE(voicedInside, framesInside * 9 / 10) << "LPC " << what;
        }

        for (int Fl : {320, 250}) {
          std::vector<uint8_t> o = OpenLpcEncode(tone, Fl);
          int good = 0, voiced = 0;
          // The first two OpenLPC frames are not judged.
          for (size_t f = 2; f < o.size() / 7; ++f) {
            int c = o[f * 7];
            if (!c)
              continue;
            // Code 255 decodes to about 199 samples.
            double p = 25 * std::pow(8.0, c / 256.0);
            // The decimated search reaches lags 6..40 (30..200 samples) and
            // holds to 5 % well inside that.
            if (period >= 32 && period <= 115) {
              ++voiced;
              if (std::fabs(p - period) <= 0.05 * period)
                ++good;
            }
            EXPECT_GE(p, 25.0);
          }
          if (voiced) {
            // OpenLPC needs 80 % of judged frames within 5 %.
            EXPECT_GE(good, voiced * 8 / 10) << "OpenLPC " << Fl << " " << what;
          }
        }
      }
    }
  }
}

// k1 near +1 (a 3.8 kHz tone) must not come out as the most negative code.
TEST(Lpc, OpenLpcHighToneKeepsItsTilt) {
  for (int F : {320, 250}) {
    std::vector<uint8_t> o = OpenLpcEncode(codectest::Tone(3800, -1, false, 16000), F);
    for (size_t f = 1; f < o.size() / 7; ++f) {
      // Bytes 2..6 are read little-endian into a 40-bit value. k1 is bits 32..37, the low six bits
      // of byte 6. Code 32 is k1's most negative code.
      uint64_t n = 0;
      for (int i = 0; i < 5; ++i)
        n |= uint64_t(o[f * 7 + 2 + size_t(i)]) << (8 * i);
      int k1 = int(n >> 32) & 63;
      EXPECT_NE(k1, 32) << "frame " << f;
    }
  }
}

TEST(Lpc, SpeechRoundTripAndBounds) {
  std::vector<int16_t> speech = codectest::Speech();
  ASSERT_GT(speech.size(), 16000u);
  std::vector<int16_t> lpc = LpcDecode(LpcEncode(speech));
  double dLpc = codectest::CepstralDistance(speech, lpc);
  std::vector<int16_t> o14 = OpenLpcDecode(OpenLpcEncode(speech, 320), 320);
  std::vector<int16_t> o18 = OpenLpcDecode(OpenLpcEncode(speech, 250), 250);
  double d14 = codectest::CepstralDistance(speech, o14), d18 = codectest::CepstralDistance(speech, o18);
  std::printf("cepstral distance: LPC %.2f dB, OpenLPC 1.4 %.2f dB, OpenLPC 1.8 %.2f dB\n", dLpc, d14, d18);
  EXPECT_LT(dLpc, LPC_FLOOR);
  EXPECT_LT(d14, OPENLPC_FLOOR);
  EXPECT_LT(d18, OPENLPC_FLOOR);
  // 32764 is also what a gain clamped to 0.9999 gives (0.9999·32767 rounded), as
  // `VoicingOnsetTiming` computes.
  for (int16_t v : lpc)
    ASSERT_LE(std::abs(int(v)), 32764);
}

// Arbitrary frames decode without leaving the sample range, and a decoder
// re-initialised after use repeats a fresh one.
TEST(Lpc, ReinitialisedDecodersRepeatFreshOnes) {
  // 40 LPC frames of pseudo-random bytes from a fixed seed, so every run decodes the same input.
  std::vector<uint8_t> junk(12 * 40);
  uint32_t x = 12345;
  for (uint8_t &b : junk) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte of the state: in a power-of-two-modulus linear congruential generator the
    // high bits vary far more than the low ones.
    b = uint8_t(x >> 24);
  }
  lpc_decoder_state *d = create_lpc_decoder_state();
  init_lpc_decoder_state(d);
  std::vector<int16_t> first = LpcDecode(junk, d);
  // Re-initialising the used decoder must reproduce `first`, as must a decoder made fresh inside
  // `LpcDecode`.
  init_lpc_decoder_state(d);
  EXPECT_EQ(LpcDecode(junk, d), first);
  EXPECT_EQ(LpcDecode(junk), first);
  destroy_lpc_decoder_state(d);
  // Destroy functions are called with null here, and the test requires that to be harmless.
  destroy_lpc_decoder_state(nullptr);
  for (int F : {320, 250}) {
    // The first 280 bytes form 40 OpenLPC frames.
    std::vector<uint8_t> o(junk.begin(), junk.begin() + 7 * 40);
    EXPECT_EQ(OpenLpcDecode(o, F), OpenLpcDecode(o, F));
  }
  destroy_openlpc_decoder_state(nullptr);
  destroy_openlpc_encoder_state(nullptr);
  destroy_lpc_encoder_state(nullptr);
}

// The decoder lags one frame: a voiced frame after an unvoiced one still
// sounds as noise, and the frame after it starts with a pulse at sample 0.
TEST(Lpc, VoicingOnsetTiming) {
  lpc_decoder_state *d = create_lpc_decoder_state();
  init_lpc_decoder_state(d);
  // Byte 0 is the period code (0 for unvoiced) and byte 1 the gain code; the remaining bytes are
  // zero.
  uint8_t unvoiced[12] = {0, 200};
  uint8_t voiced[12] = {128, 200};
  int16_t a[160], b[160], c[160];
  lpc_decode(unvoiced, a, d);
  for (int16_t v : a)
    ASSERT_EQ(v, 0) << "the first frame after initialisation is silent";
  lpc_decode(voiced, b, d);
  int nonzero = 0;
  for (int16_t v : b)
    nonzero += v != 0;
  EXPECT_GT(nonzero, 150) << "noise for the whole frame";
  lpc_decode(voiced, c, d);
  // The period is 25·6.4^0.5 ≈ 63.25. The gain is 5.8207·(e^0.78125 − 1)/√(240/63.25) ≈
  // 5.8207·1.184/1.948 ≈ 3.54. That is clamped to 0.9999, so `c[0]` must be 32764.
  double period = 25 * std::pow(6.4, 128 / 256.0);
  double gain = 5.820721769499418 * (std::exp(200 / 256.0) - 1) / std::sqrt(240 / period);
  EXPECT_EQ(c[0], int16_t(std::lround(std::min(gain, 0.9999) * 32767)));
  // Truncates to 63, so pulses fall at samples 0 and 64, and samples 1 and 63 stay zero.
  int p = int(period);
  EXPECT_EQ(c[1], 0);
  EXPECT_NE(c[p + 1], 0) << "pulses are the truncated period plus one apart";
  EXPECT_EQ(c[p], 0);
  destroy_lpc_decoder_state(d);
}

// OpenLPC accepts only its two frame lengths; others give 320.
TEST(Lpc, OpenLpcFrameLengths) {
  // 400, 480, 0 and −7 are not accepted lengths, so decode and encode fall back to 320.
  for (int F : {320, 250, 400, 480, 0, -7}) {
    openlpc_decoder_state *d = create_openlpc_decoder_state();
    init_openlpc_decoder_state(d, F);
    uint8_t frame[7] = {100, 0x83, 1, 2, 3, 4, 5};
    // 600 guard samples cover either length, and the sample just past the returned count must be
    // untouched.
    std::vector<int16_t> out(600, 0x5A5A);
    int expect = (F == 250) ? 250 : 320;
    EXPECT_EQ(openlpc_decode(frame, out.data(), d), expect) << F;
    EXPECT_EQ(out[size_t(expect)], 0x5A5A) << F;
    destroy_openlpc_decoder_state(d);
    openlpc_encoder_state *e = create_openlpc_encoder_state();
    init_openlpc_encoder_state(e, F);
    std::vector<int16_t> in(size_t(expect), 1000);
    // The eighth byte is a guard: `openlpc_encode` must write exactly 7.
    uint8_t coded[8] = {0, 0, 0, 0, 0, 0, 0, 0xEE};
    EXPECT_EQ(openlpc_encode(in.data(), coded, e), 7);
    EXPECT_EQ(coded[7], 0xEE);
    // The 38 coefficient bits fill bits 0..37 of bytes 2..6, leaving the top two bits of byte 6
    // clear.
    EXPECT_EQ(coded[6] & 0xC0, 0);
    destroy_openlpc_encoder_state(e);
  }
}

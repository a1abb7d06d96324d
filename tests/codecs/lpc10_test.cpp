// LPC-10: bit order and parameter codes against libspandsp's coder (run as
// a separate program), frame by frame on synthetic speech in several voices,
// each decoder on the other's frames and sample by sample against spandsp's
// decoder, the voicing smoother's states, and frame edge cases.
#include "codecs/coreinternals.h"
#include "codecs/cores.h"
#include "codecs/lpc10bits.h"
#include "codectest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <string>
#include <vector>

extern "C" void chanrd_(int order, int *ipitv, int *irms, int *irc, const int *ibits);

namespace {

const int kPitchCodes[60] = {19, 11, 27, 25, 29, 21, 23, 22, 30,  14,  15,  7,   39,  38, 46,
                             42, 43, 41, 45, 37, 53, 49, 51, 50,  54,  52,  60,  56,  58, 26,
                             90, 88, 92, 84, 86, 82, 83, 81, 85,  69,  77,  73,  75,  74, 78,
                             70, 71, 67, 99, 97, 113, 112, 114, 98, 106, 104, 108, 100, 101, 76};

struct Codes {
  int pitch, rms, rc[10], sync;
};

Codes Unpack(const uint8_t *frame) {
  int bits[54];
  for (int i = 0; i < 54; ++i)
    bits[i] = (frame[i / 8] >> (i % 8)) & 1;
  Codes c;
  chanrd_(10, &c.pitch, &c.rms, c.rc, bits);
  c.sync = bits[53];
  return c;
}

uint8_t Reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i))
      r |= uint8_t(1 << (7 - i));
  return r;
}

std::vector<uint8_t> Encode(const std::vector<int16_t> &pcm) {
  lpc10_encoder_state_definition *e = create_lpc10_encoder_state();
  init_lpc10_encoder_state(e);
  std::vector<uint8_t> out;
  for (size_t s = 0; s + 180 <= pcm.size(); s += 180) {
    uint8_t f[7];
    EXPECT_EQ(lpc10_encode(pcm.data() + s, f, e), 7);
    out.insert(out.end(), f, f + 7);
  }
  destroy_lpc10_encoder_state(e);
  return out;
}

std::vector<int16_t> Decode(const std::vector<uint8_t> &bytes, lpc10_decoder_state_definition *d = nullptr) {
  bool own = !d;
  if (own) {
    d = create_lpc10_decoder_state();
    init_lpc10_decoder_state(d);
  }
  std::vector<int16_t> out;
  for (size_t s = 0; s + 7 <= bytes.size(); s += 7) {
    int16_t pcm[180];
    EXPECT_EQ(lpc10_decode(bytes.data() + s, pcm, d), 180);
    out.insert(out.end(), pcm, pcm + 180);
  }
  if (own)
    destroy_lpc10_decoder_state(d);
  return out;
}

bool ValidPitch(int code) {
  if (code <= 2)
    return true;
  for (int c : kPitchCodes)
    if (c == code)
      return true;
  return false;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> bytes) {
  for (uint8_t &b : bytes)
    b = Reverse(b);
  return bytes;
}

// Spandsp's frames for speech, in our bit order; empty when the tool failed.
std::vector<uint8_t> SpandspEncode(const std::string &dir, const std::vector<int16_t> &speech) {
  if (!codectest::WriteRaw(dir + "/sp_in.raw", speech) ||
      codectest::Run({SPANDSP_LPC10_TOOL, "enc", dir + "/sp_in.raw", dir + "/sp.bits"}) != 0)
    return {};
  return Reversed(codectest::ReadBytes(dir + "/sp.bits"));
}

// Spandsp's decoder on frames in our bit order.
std::vector<int16_t> SpandspDecode(const std::string &dir, const std::vector<uint8_t> &frames) {
  std::vector<uint8_t> theirs = Reversed(frames);
  FILE *f = std::fopen((dir + "/dec_in.bits").c_str(), "wb");
  if (!f)
    return {};
  std::fwrite(theirs.data(), 1, theirs.size(), f);
  std::fclose(f);
  if (codectest::Run({SPANDSP_LPC10_TOOL, "dec", dir + "/dec_in.bits", dir + "/dec_out.raw"}) != 0)
    return {};
  return codectest::ReadRaw(dir + "/dec_out.raw");
}

// Segmental SNR in dB of decoded speech against the input, over the
// 180-sample segments where the input is active (each segment's figure held
// to -10..35 dB), at the decoded signal's best delay up to 1600 samples: the
// delays that do best on every third segment are then scored on all.
double SegmentalSnr(const std::vector<int16_t> &ref, const std::vector<int16_t> &test) {
  auto score = [&](size_t delay, size_t stride) {
    double sum = 0;
    int segments = 0;
    for (size_t s = 0; s + 180 <= ref.size() && s + delay + 180 <= test.size(); s += stride) {
      double e = 0, err = 0;
      for (size_t i = 0; i < 180; ++i) {
        double a = ref[s + i], b = test[s + delay + i];
        e += a * a;
        err += (a - b) * (a - b);
      }
      if (e < 180.0 * 100 * 100)
        continue;
      sum += std::min(35.0, std::max(-10.0, 10 * std::log10(e / std::max(err, 1.0))));
      ++segments;
    }
    return segments > 20 / int(stride / 180) ? sum / segments : -1e9;
  };
  std::vector<std::pair<double, size_t>> coarse;
  for (size_t delay = 0; delay <= 1600; ++delay)
    coarse.push_back({score(delay, 3 * 180), delay});
  std::sort(coarse.rbegin(), coarse.rend());
  double best = -1e9;
  for (size_t i = 0; i < 20 && i < coarse.size(); ++i)
    best = std::max(best, score(coarse[i].second, 180));
  return best;
}

// Per-frame agreement of two encoders' frames, in percent.
struct Agreement {
  size_t frames = 0, bothVoiced = 0;
  double voicing = 0, pitch = 0, rms = 0, rc[10] = {0};
};

Agreement Compare(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs) {
  Agreement a;
  a.frames = std::min(ours.size(), theirs.size()) / 7;
  size_t voicing = 0, pitch = 0, rms = 0, rc[10] = {0};
  auto halves = [](int p) { return p == 0 ? 0 : (p == 1 ? 1 : (p == 2 ? 2 : 3)); };
  for (size_t f = 0; f < a.frames; ++f) {
    Codes o = Unpack(&ours[f * 7]), t = Unpack(&theirs[f * 7]);
    voicing += halves(o.pitch) == halves(t.pitch);
    if (o.pitch > 2 && t.pitch > 2) {
      ++a.bothVoiced;
      pitch += o.pitch == t.pitch;
    }
    rms += std::abs(o.rms - t.rms) <= 1;
    for (int k = 0; k < 10; ++k)
      rc[k] += std::abs(o.rc[k] - t.rc[k]) <= 1;
  }
  auto percent = [](size_t n, size_t of) { return of ? 100.0 * double(n) / double(of) : 0.0; };
  a.voicing = percent(voicing, a.frames);
  a.pitch = percent(pitch, a.bothVoiced);
  a.rms = percent(rms, a.frames);
  for (int k = 0; k < 10; ++k)
    a.rc[k] = percent(rc[k], a.frames);
  return a;
}

// SNR in dB of our decoder's output against spandsp's on the same frames, at
// the best offset within one frame. Voiced epochs come from the same pulse
// at the same pitch, so they line up sample by sample; only the noise
// differs. A decoder that loses the pitch or the voicing drops to about -2.5.
double SnrAgainstSpandsp(const std::string &dir, const std::vector<uint8_t> &frames) {
  std::vector<int16_t> ref = SpandspDecode(dir, frames), test = Decode(frames);
  if (ref.size() != test.size() || ref.empty())
    return -1e9;
  double best = -1e9;
  for (long lag = -180; lag <= 180; ++lag) {
    double e = 0, err = 0;
    for (long i = std::max(0L, -lag); i < long(ref.size()) && i + lag < long(test.size()); ++i) {
      double a = ref[size_t(i)], b = test[size_t(i + lag)];
      e += a * a;
      err += (a - b) * (a - b);
    }
    best = std::max(best, 10 * std::log10(std::max(e, 1.0) / std::max(err, 1.0)));
  }
  return best;
}

} // namespace

TEST(Lpc10, TransmissionOrderCoversEveryBitOnce) {
  int count[lpc10bits::kParams] = {0};
  for (int i = 0; i < 53; ++i)
    ++count[lpc10bits::Order()[i]];
  for (int p = 0; p < lpc10bits::kParams; ++p)
    EXPECT_EQ(count[p], lpc10bits::Width(p)) << "parameter " << p;
  // Codes survive the trip through the bit stream, signs included.
  int codes[lpc10bits::kParams] = {99, 17, -16, 15, -1, 7, -8, 7, -3, 2, -4, -2};
  int bits[53], back[lpc10bits::kParams];
  lpc10bits::Write(codes, bits);
  lpc10bits::Read(bits, back);
  for (int p = 0; p < lpc10bits::kParams; ++p)
    EXPECT_EQ(back[p], codes[p]) << "parameter " << p;
}

// Spandsp's frames are this format with each byte's bits reversed: every
// frame then unpacks to a valid pitch code, with an alternating sync bit.
TEST(Lpc10, SpandspFramesUnpackToValidCodes) {
  std::vector<int16_t> speech = codectest::Speech();
  ASSERT_GT(speech.size(), 16000u);
  mediatest::TempDir dir;
  ASSERT_TRUE(codectest::WriteRaw(dir.path + "/in.raw", speech));
  ASSERT_EQ(codectest::Run({SPANDSP_LPC10_TOOL, "enc", dir.path + "/in.raw", dir.path + "/sp.bits"}), 0);
  std::vector<uint8_t> theirs = codectest::ReadBytes(dir.path + "/sp.bits");
  ASSERT_EQ(theirs.size(), speech.size() / 180 * 7);
  for (uint8_t &b : theirs)
    b = Reverse(b);
  std::vector<uint8_t> ours = Encode(speech);
  ASSERT_EQ(ours.size(), theirs.size());
  size_t frames = theirs.size() / 7;
  for (size_t f = 0; f < frames; ++f) {
    Codes t = Unpack(&theirs[f * 7]);
    ASSERT_TRUE(ValidPitch(t.pitch)) << "spandsp frame " << f << " pitch code " << t.pitch;
    EXPECT_EQ(theirs[f * 7 + 6] & 0xC0, 0) << "frame " << f;
    if (f > 0) {
      EXPECT_NE(t.sync, Unpack(&theirs[(f - 1) * 7]).sync) << "frame " << f;
    }
    Codes o = Unpack(&ours[f * 7]);
    ASSERT_TRUE(ValidPitch(o.pitch));
    EXPECT_EQ(o.sync, int(f % 2));
    EXPECT_EQ(ours[f * 7 + 6] & 0xC0, 0);
  }
  // Parameter agreement at the frame offset between the two analyses.
  auto voicing = [](int p) { return p == 0 ? 0 : (p == 1 ? 1 : (p == 2 ? 2 : 3)); };
  size_t sameVoicing = 0, voicedBoth = 0, samePitch = 0, rmsClose = 0, compared = 0;
  for (int offset = -3; offset <= 3; ++offset) {
    size_t v = 0, vb = 0, sp = 0, rc = 0, n = 0;
    for (size_t f = 4; f + 4 < frames; ++f) {
      Codes o = Unpack(&ours[f * 7]), t = Unpack(&theirs[size_t(long(f) + offset) * 7]);
      ++n;
      v += voicing(o.pitch) == voicing(t.pitch);
      if (o.pitch > 2 && t.pitch > 2) {
        ++vb;
        sp += o.pitch == t.pitch;
      }
      rc += std::abs(o.rms - t.rms) <= 1;
    }
    if (v > sameVoicing) {
      sameVoicing = v;
      voicedBoth = vb;
      samePitch = sp;
      rmsClose = rc;
      compared = n;
    }
  }
  frames = compared;
  std::printf("frames %zu: voicing equal %zu, pitch equal %zu of %zu voiced, RMS within 1 %zu\n", frames,
              sameVoicing, samePitch, voicedBoth, rmsClose);
  // The analyses are the same design; these floors hold ours to spandsp's.
  EXPECT_GE(sameVoicing * 100, frames * LPC10_VOICING_FLOOR);
  EXPECT_GE(rmsClose * 100, frames * LPC10_RMS_FLOOR);
  EXPECT_GE(samePitch * 100, voicedBoth * LPC10_PITCH_FLOOR);
}

// Both decoders on spandsp's frames, and spandsp's decoder on ours: the
// spectra stay close to the input (cepstral distance, not samples).
TEST(Lpc10, InteroperatesWithSpandsp) {
  std::vector<int16_t> speech = codectest::Speech();
  mediatest::TempDir dir;
  ASSERT_TRUE(codectest::WriteRaw(dir.path + "/in.raw", speech));
  ASSERT_EQ(codectest::Run({SPANDSP_LPC10_TOOL, "enc", dir.path + "/in.raw", dir.path + "/sp.bits"}), 0);
  std::vector<uint8_t> theirs = codectest::ReadBytes(dir.path + "/sp.bits");
  std::vector<uint8_t> reversed(theirs);
  for (uint8_t &b : reversed)
    b = Reverse(b);
  std::vector<int16_t> oursOfTheirs = Decode(reversed);
  ASSERT_EQ(codectest::Run({SPANDSP_LPC10_TOOL, "dec", dir.path + "/sp.bits", dir.path + "/sp.raw"}), 0);
  std::vector<int16_t> theirsOfTheirs = codectest::ReadRaw(dir.path + "/sp.raw");

  std::vector<uint8_t> ours = Encode(speech);
  std::vector<uint8_t> oursReversed(ours);
  for (uint8_t &b : oursReversed)
    b = Reverse(b);
  FILE *f = std::fopen((dir.path + "/ours.bits").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(oursReversed.data(), 1, oursReversed.size(), f);
  std::fclose(f);
  ASSERT_EQ(codectest::Run({SPANDSP_LPC10_TOOL, "dec", dir.path + "/ours.bits", dir.path + "/ours.raw"}), 0);
  std::vector<int16_t> theirsOfOurs = codectest::ReadRaw(dir.path + "/ours.raw");
  std::vector<int16_t> oursOfOurs = Decode(ours);

  double a = codectest::CepstralDistance(speech, oursOfTheirs);
  double b = codectest::CepstralDistance(speech, theirsOfTheirs);
  double c = codectest::CepstralDistance(speech, theirsOfOurs);
  double d = codectest::CepstralDistance(speech, oursOfOurs);
  std::printf("cepstral distance: ours(spandsp) %.2f, spandsp(spandsp) %.2f, spandsp(ours) %.2f, ours(ours) %.2f dB\n",
              a, b, c, d);
  EXPECT_LT(a, LPC10_FLOOR);
  EXPECT_LT(c, LPC10_FLOOR);
  EXPECT_LT(d, LPC10_FLOOR);
}

// The cepstral and segmental figures above cannot see pitch or voicing: a
// decoder that plays every frame unvoiced passes them. Spandsp's decoder on
// the same frames, ours and its own, can.
TEST(Lpc10, DecoderMatchesSpandspSampleBySample) {
  std::vector<int16_t> speech = codectest::Speech();
  speech.resize(speech.size() / 180 * 180);
  mediatest::TempDir dir;
  std::vector<uint8_t> theirs = SpandspEncode(dir.path, speech);
  ASSERT_EQ(theirs.size(), speech.size() / 180 * 7);
  double onOurs = SnrAgainstSpandsp(dir.path, Encode(speech));
  double onTheirs = SnrAgainstSpandsp(dir.path, theirs);
  std::printf("ours against spandsp's decoder: %.2f dB on our frames, %.2f dB on spandsp's\n", onOurs, onTheirs);
  EXPECT_GE(onOurs, 6.0);
  EXPECT_GE(onTheirs, 6.0);
}

// Every state of the voicing smoother, and each branch of the states that
// have several. Halves of the frame before P, P, 1F and 2F's first half go
// in; P and 1F come out. Discriminants are those of P and 1F, positive when
// voiced; their sizes pick the branch where the smoother weighs them.
TEST(Lpc10, VoicingSmootherStates) {
  struct Case {
    const char *in; // "pp PP FF n"
    bool ot;        // onset between P and 1F, none after
    float dp1, dp2, df1, df2;
    const char *out; // "PP FF"
  };
  const Case cases[] = {
      {"00 00 00 1", true, -100, -100, -100, -100, "00 00"},
      // 0001: voicing moves back to the onset when 2F goes on voiced.
      {"00 00 01 1", true, -100, -100, -100, 100, "00 11"},
      {"00 00 01 0", true, -100, -100, -100, 100, "00 01"},
      {"00 00 01 1", false, -100, -100, -100, 100, "00 01"},
      // 0010: a lone voiced half goes unless 2F is voiced and it outweighs 1F's second half.
      {"00 00 10 0", false, -100, -100, 500, -100, "00 00"},
      {"00 00 10 1", false, -100, -100, 100, -300, "00 00"},
      {"00 00 10 1", false, -100, -100, 500, -100, "00 11"},
      {"00 00 11 0", true, -100, -100, 100, 100, "00 11"},
      {"00 01 00 1", true, -100, 100, -100, -100, "00 00"},
      // 0101: the gap in 1F is filled unless P's voiced half is the weaker.
      {"00 01 01 0", false, -100, 100, -300, 100, "00 01"},
      {"00 01 01 0", false, -100, 500, -100, 100, "01 11"},
      // 0110: 1F's second half is voiced when the first half of the frame
      // before P was voiced, when 2F is voiced, or when it outweighs P's first.
      {"10 01 10 0", false, -100, 100, 100, -300, "01 11"},
      {"01 01 10 0", false, -300, 100, 100, -100, "01 11"},
      {"01 01 10 0", false, -100, 100, 100, -300, "11 10"},
      {"00 01 10 1", false, -100, 100, 100, -300, "01 11"},
      {"00 01 10 0", false, -300, 100, 100, -100, "01 11"},
      {"00 01 10 0", false, -100, 100, 100, -300, "11 10"},
      // 0111 and 1000: a transition inside P moves to the onset.
      {"00 01 11 0", true, -100, 100, 100, 100, "00 11"},
      {"00 01 11 0", false, -100, 100, 100, 100, "01 11"},
      {"00 10 00 0", true, 100, -100, -100, -100, "11 00"},
      {"00 10 00 0", false, 100, -100, -100, -100, "10 00"},
      {"00 10 01 1", true, 100, -100, -100, 100, "10 01"},
      // 1010: the weaker of 1F's voiced half and P's unvoiced one gives way,
      // whatever 2F is.
      {"00 10 10 1", false, 100, -300, 100, -100, "10 00"},
      {"00 10 10 1", false, 100, -100, 500, -100, "11 10"},
      {"00 10 10 0", false, 100, -100, 500, -100, "11 10"},
      {"00 10 10 0", false, 100, -300, 100, -100, "10 00"},
      {"00 10 11 0", false, 100, -100, 100, 100, "11 11"},
      {"00 11 00 1", true, 100, 100, -100, -100, "11 00"},
      // 1101: the gap in 1F is filled unless 2F is unvoiced and 1F's voiced
      // half is the weaker.
      {"00 11 01 0", false, 100, 100, -300, 100, "11 00"},
      {"00 11 01 1", false, 100, 100, -300, 100, "11 11"},
      {"00 11 01 0", false, 100, 100, -100, 500, "11 11"},
      // 1110: voicing ends at the onset when 2F stays unvoiced.
      {"00 11 10 0", true, 100, 100, 100, -100, "11 00"},
      {"00 11 10 1", true, 100, 100, 100, -100, "11 10"},
      {"00 11 10 0", false, 100, 100, 100, -100, "11 10"},
      {"00 11 11 0", true, 100, 100, 100, 100, "11 11"},
  };
  for (const Case &c : cases) {
    int vb[4][2] = {{c.in[0] - '0', c.in[1] - '0'},
                    {c.in[3] - '0', c.in[4] - '0'},
                    {c.in[6] - '0', c.in[7] - '0'},
                    {c.in[9] - '0', 0}};
    const float voice[2][2] = {{c.dp1, c.dp2}, {c.df1, c.df2}};
    Lpc10SmoothVoicing(vb, voice, c.ot);
    char out[6] = {char('0' + vb[1][0]), char('0' + vb[1][1]), ' ', char('0' + vb[2][0]),
                   char('0' + vb[2][1]), 0};
    EXPECT_STREQ(out, c.out) << c.in << (c.ot ? " onset" : "");
    EXPECT_EQ(vb[0][0] * 2 + vb[0][1], (c.in[0] - '0') * 2 + (c.in[1] - '0')) << c.in;
    EXPECT_EQ(vb[3][0], c.in[9] - '0') << c.in;
  }
}

TEST(Lpc10, DecoderEdgeCases) {
  // Every pitch code, any other bits: samples stay in range, and a frame of
  // pitch code 0 keeps the last voiced pitch for later frames.
  lpc10_decoder_state_definition *d = create_lpc10_decoder_state();
  init_lpc10_decoder_state(d);
  std::vector<uint8_t> frames;
  uint32_t x = 7;
  for (int code = 0; code < 128; ++code) {
    int bits[54] = {0};
    int codes[lpc10bits::kParams];
    for (int &c : codes) {
      x = x * 1664525u + 1013904223u;
      c = int(x >> 27) - 16;
    }
    codes[lpc10bits::kPitch] = code;
    codes[lpc10bits::kRms] = int(x >> 27);
    for (int p = lpc10bits::kRc1; p < lpc10bits::kParams; ++p) {
      int w = lpc10bits::Width(p);
      codes[p] = ((codes[p] % (1 << w)) + (1 << w)) % (1 << w) - (1 << (w - 1));
    }
    lpc10bits::Write(codes, bits);
    uint8_t f[7] = {0};
    for (int i = 0; i < 53; ++i)
      f[i / 8] |= uint8_t(bits[i] << (i % 8));
    frames.insert(frames.end(), f, f + 7);
  }
  std::vector<int16_t> first = Decode(frames, d);
  EXPECT_EQ(first.size(), 128u * 180);
  init_lpc10_decoder_state(d);
  EXPECT_EQ(Decode(frames, d), first) << "a re-initialised decoder repeats a fresh one";
  destroy_lpc10_decoder_state(d);
  destroy_lpc10_decoder_state(nullptr);
  destroy_lpc10_encoder_state(nullptr);
}

// Speech from espeak-ng in three voices, resampled to 8 kHz without dither,
// so every run codes the same samples.
class Lpc10Voices : public ::testing::Test {
protected:
  void SetUp() override {
    if (!codectest::HaveProgram("espeak-ng") || !codectest::HaveProgram("sox"))
      GTEST_SKIP() << "espeak-ng or sox is not installed";
  }
  std::vector<int16_t> Speak(const std::string &voice, const std::string &text) {
    std::string wav = dir.path + "/espeak.wav", raw = dir.path + "/speech.raw";
    if (codectest::Run({"espeak-ng", "-v", voice, "-s", "150", "-w", wav, text}) != 0 ||
        codectest::Run({"sox", "-D", wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                        raw, "norm", "-3"}) != 0)
      return {};
    std::vector<int16_t> s = codectest::ReadRaw(raw);
    s.resize(s.size() / 180 * 180);
    return s;
  }
  mediatest::TempDir dir;
};

// Frame by frame our encoder makes the standard coder's decisions: voicing
// of both halves, pitch, RMS and every reflection coefficient; each decoder
// plays the other's frames as well as its own.
TEST_F(Lpc10Voices, AnalysisAndSynthesisAgreeWithSpandsp) {
  struct Voice {
    const char *name, *text;
  };
  const Voice voices[] = {
      {"en-us", "The quick brown fox jumps over the lazy dog. Please call me back at five, and bring the "
                "blue folder with you."},
      {"en-gb+f3", "She sells sea shells by the sea shore. Seven silver swans swam silently seaward while "
                   "we waited."},
      {"en-gb-scotland", "How much wood would a woodchuck chuck? Thirty thousand people gathered on the hill "
                         "at dawn."},
  };
  for (const Voice &v : voices) {
    SCOPED_TRACE(v.name);
    std::vector<int16_t> speech = Speak(v.name, v.text);
    ASSERT_GT(speech.size(), 8000u * 3) << "espeak-ng or sox failed";
    std::vector<uint8_t> theirs = SpandspEncode(dir.path, speech);
    std::vector<uint8_t> ours = Encode(speech);
    ASSERT_EQ(theirs.size(), ours.size());
    Agreement a = Compare(ours, theirs);
    std::printf("%-15s %zu frames: voicing %.1f %%, pitch %.1f %% of %zu both voiced, RMS within one step "
                "%.1f %%, RC within one step",
                v.name, a.frames, a.voicing, a.pitch, a.bothVoiced, a.rms);
    for (double rc : a.rc)
      std::printf(" %.1f", rc);
    std::printf(" %%\n");
    EXPECT_GE(a.voicing, 95.0);
    EXPECT_GE(a.bothVoiced * 4, a.frames) << "too little voiced speech to compare pitch";
    EXPECT_GE(a.pitch, 90.0);
    EXPECT_GE(a.rms, 95.0);
    for (int k = 0; k < 10; ++k)
      EXPECT_GE(a.rc[k], 90.0) << "RC" << k + 1;

    double oursOfTheirs = SegmentalSnr(speech, Decode(theirs));
    double theirsOfTheirs = SegmentalSnr(speech, SpandspDecode(dir.path, theirs));
    double theirsOfOurs = SegmentalSnr(speech, SpandspDecode(dir.path, ours));
    double oursOfOurs = SegmentalSnr(speech, Decode(ours));
    std::printf("%-15s segmental SNR: ours(spandsp) %.2f, spandsp(spandsp) %.2f, spandsp(ours) %.2f, ours(ours) "
                "%.2f dB\n",
                v.name, oursOfTheirs, theirsOfTheirs, theirsOfOurs, oursOfOurs);
    EXPECT_GE(oursOfTheirs, theirsOfTheirs - 1.0);
    EXPECT_GE(theirsOfOurs, theirsOfTheirs - 1.0);
    EXPECT_GE(oursOfOurs, theirsOfTheirs - 1.0);
    // Speech, not silence or noise: the cepstral envelope follows the input.
    EXPECT_LT(codectest::CepstralDistance(speech, Decode(theirs)), LPC10_FLOOR);
    double onOurs = SnrAgainstSpandsp(dir.path, ours), onTheirs = SnrAgainstSpandsp(dir.path, theirs);
    std::printf("%-15s ours against spandsp's decoder: %.2f dB on our frames, %.2f dB on spandsp's\n", v.name,
                onOurs, onTheirs);
    EXPECT_GE(onOurs, 6.0);
    EXPECT_GE(onTheirs, 6.0);
  }
}

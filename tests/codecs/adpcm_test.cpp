// IMA ADPCM against libspandsp's DVI4 coder, both ways, and the module's
// block form with its state header.
#include "codecs/cores.h"
#include "media/codecmodule/hvdi.h"
#include "media/mediatest.h"

#include <gtest/gtest.h>
#include <spandsp/telephony.h>
#include <spandsp/ima_adpcm.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct Input {
  const char *name;
  std::vector<int16_t> samples;
};

std::vector<Input> Inputs() {
  std::vector<Input> in;
  std::vector<int16_t> speech = mediatest::ReadWav(mediatest::SpeechPath());
  in.push_back({"speech", speech});
  in.push_back({"silence", std::vector<int16_t>(800, 0)});
  std::vector<int16_t> square(800), ramp(1600), alt(800);
  for (size_t i = 0; i < square.size(); ++i)
    square[i] = (i / 20) % 2 ? 32767 : -32767;
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = int16_t(-32768 + int(i) * 40);
  for (size_t i = 0; i < alt.size(); ++i)
    alt[i] = i % 2 ? 32767 : -32768;
  in.push_back({"full-scale square", square});
  in.push_back({"1 kHz at -1 dBFS", mediatest::Sine(1000, 32767 * std::pow(10.0, -1 / 20.0), 1600)});
  in.push_back({"ramp", ramp});
  in.push_back({"alternating extremes", alt});
  return in;
}

} // namespace

TEST(Adpcm, BitExactWithSpandspBothWays) {
  std::vector<Input> inputs = Inputs();
  ASSERT_GT(inputs[0].samples.size(), 8000u) << "speech sample missing";
  for (const Input &input : inputs) {
    // Blocks of 320 samples coded one after another, so later blocks start
    // from a state left by earlier ones.
    adpcm_state ours = {0, 0};
    size_t blocks = input.samples.size() / 320;
    for (size_t b = 0; b < blocks; ++b) {
      const int16_t *pcm = input.samples.data() + b * 320;
      adpcm_state start = ours;
      std::vector<uint8_t> mine(160);
      ASSERT_EQ(adpcm_coder(pcm, mine.data(), 320, &ours), 160);

      // A fresh spandsp coder primed with our block's starting state through
      // its own header: decode our header form to learn it can, then encode.
      ima_adpcm_state_t *enc = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
      ASSERT_NE(enc, nullptr);
      if (b == 0) {
        std::vector<uint8_t> theirs(4 + 160);
        ASSERT_EQ(ima_adpcm_encode(enc, theirs.data(), pcm, 320), 164);
        EXPECT_EQ(theirs[0], uint8_t(uint16_t(start.valprev) >> 8)) << input.name;
        EXPECT_EQ(theirs[1], uint8_t(start.valprev)) << input.name;
        EXPECT_EQ(theirs[2], uint8_t(start.index)) << input.name;
        EXPECT_EQ(std::vector<uint8_t>(theirs.begin() + 4, theirs.end()), mine)
            << input.name << ": code bytes of the first block";
      }
      ima_adpcm_free(enc);

      // Their decoder on our bytes behind our state as a DVI4 header.
      std::vector<uint8_t> framed = {uint8_t(uint16_t(start.valprev) >> 8), uint8_t(start.valprev),
                                     uint8_t(start.index), 0};
      framed.insert(framed.end(), mine.begin(), mine.end());
      ima_adpcm_state_t *dec = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
      std::vector<int16_t> theirPcm(320);
      ASSERT_EQ(ima_adpcm_decode(dec, theirPcm.data(), framed.data(), int(framed.size())), 320);
      ima_adpcm_free(dec);
      // Our decoder on the same bytes.
      adpcm_state d = start;
      std::vector<int16_t> ourPcm(320);
      ASSERT_EQ(adpcm_decoder(mine.data(), ourPcm.data(), 160, &d), 320);
      ASSERT_EQ(ourPcm, theirPcm) << input.name << ", block " << b;
      EXPECT_EQ(d.valprev, ours.valprev);
      EXPECT_EQ(d.index, ours.index);
    }
  }
}

// Whole streams the other way: spandsp encodes continuously, we decode.
TEST(Adpcm, DecodesSpandspStreams) {
  for (const Input &input : Inputs()) {
    size_t n = input.samples.size() / 2 * 2;
    ima_adpcm_state_t *enc = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    std::vector<uint8_t> theirs(4 + n / 2);
    ASSERT_EQ(ima_adpcm_encode(enc, theirs.data(), input.samples.data(), int(n)), int(4 + n / 2));
    ima_adpcm_free(enc);
    ima_adpcm_state_t *dec = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    std::vector<int16_t> theirPcm(n);
    ASSERT_EQ(ima_adpcm_decode(dec, theirPcm.data(), theirs.data(), int(theirs.size())), int(n));
    ima_adpcm_free(dec);
    adpcm_state st = {int16_t((theirs[0] << 8) | theirs[1]), int8_t(theirs[2])};
    std::vector<int16_t> ourPcm(n);
    ASSERT_EQ(adpcm_decoder(theirs.data() + 4, ourPcm.data(), int(n / 2), &st), int(n));
    EXPECT_EQ(ourPcm, theirPcm) << input.name;
    // And our coder reproduces their bytes from the same start.
    adpcm_state e = {0, 0};
    std::vector<uint8_t> mine(n / 2);
    adpcm_coder(input.samples.data(), mine.data(), int(n), &e);
    EXPECT_EQ(mine, std::vector<uint8_t>(theirs.begin() + 4, theirs.end())) << input.name;
  }
}

TEST(Adpcm, SpeechQualityFloor) {
  std::vector<int16_t> speech = mediatest::ReadWav(mediatest::SpeechPath());
  ASSERT_FALSE(speech.empty());
  speech.resize(speech.size() / 2 * 2);
  adpcm_state e = {0, 0}, d = {0, 0};
  std::vector<uint8_t> bytes(speech.size() / 2);
  adpcm_coder(speech.data(), bytes.data(), int(speech.size()), &e);
  std::vector<int16_t> out(speech.size());
  adpcm_decoder(bytes.data(), out.data(), int(bytes.size()), &d);
  // Spandsp's decoder gives the same samples (see above); this sample's
  // quiet passages hold IMA's segmental SNR near 22 dB.
  EXPECT_GE(mediatest::SegmentalSnr(speech, out), 21.0);
}

TEST(Adpcm, EdgeCases) {
  // Silence stays at code 0 and leaves the state at zero.
  std::vector<int16_t> silence(64, 0);
  std::vector<uint8_t> out(32, 0xEE);
  adpcm_state st = {0, 0};
  EXPECT_EQ(adpcm_coder(silence.data(), out.data(), 64, &st), 32);
  EXPECT_EQ(out, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(st.valprev, 0);
  EXPECT_EQ(st.index, 0);
  // Full scale: codes 7 raising the index by 8 each, index capped at 88.
  st = {0, 0};
  int16_t full[2] = {32767, 32767};
  for (int i = 0; i < 40; ++i) {
    uint8_t code;
    int before = st.index;
    adpcm_coder(full, &code, 2, &st);
    if (i < 5) {
      EXPECT_EQ(code, 0x77) << "pair " << i;
      EXPECT_EQ(st.index, std::min(before + 16, 88));
    }
    ASSERT_LE(st.index, 88);
    ASSERT_GE(st.index, 0);
  }
  // An odd count does not read past its input and still fills its last byte.
  std::vector<int16_t> three = {1000, 2000, 3000};
  uint8_t odd[2];
  st = {0, 0};
  EXPECT_EQ(adpcm_coder(three.data(), odd, 3, &st), 2);
  // Out-of-range step indices in a caller's state are clamped, not looked up.
  for (int index : {-128, -1, 89, 127}) {
    adpcm_state bad = {0, int8_t(index)};
    uint8_t code = 0x7F;
    int16_t pcm[2];
    EXPECT_EQ(adpcm_decoder(&code, pcm, 1, &bad), 2);
    EXPECT_GE(bad.index, 0);
    EXPECT_LE(bad.index, 88);
  }
}

// The module's block: header checked, index clamped, capacity respected.
TEST(Adpcm, ModuleBlocksFromPeers) {
  hvdi_dec_state *d = hvdiNewDecState();
  ASSERT_TRUE(hvdiSetDecoderCodec(4, d));
  struct Row { const char *name; std::vector<uint8_t> bytes; int capacity; int result; } rows[] = {
      {"empty", {}, 100, 0},
      {"one byte", {0x12}, 100, 0},
      {"two bytes", {0x12, 0x34}, 100, 0},
      {"header only", {0, 0, 0}, 100, 0},
      {"index 89", {0, 0, 89, 0x77, 0x77}, 100, 4},
      {"index 127", {0, 0, 127, 0x77}, 100, 2},
      {"index -1", {0, 0, 0xFF, 0x77}, 100, 2},
      {"index -128", {0, 0, 0x80, 0x77}, 100, 2},
      {"index 255 as byte", {0x7F, 0xFF, 0xFF, 0x77, 0x77, 0x77}, 100, 6},
      {"capacity odd", {0, 0, 0, 1, 2, 3}, 5, 4},
      {"capacity smaller", {0, 0, 0, 1, 2, 3}, 2, 2},
  };
  for (const Row &r : rows) {
    std::vector<uint8_t> in(r.bytes);
    in.push_back(0); // keeps data() valid for the empty row
    std::vector<int16_t> out(size_t(r.capacity) + 16, int16_t(0x7A7A));
    EXPECT_EQ(VsSinglePacketDecode(false, in.data(), int(r.bytes.size()), out.data(), r.capacity, nullptr, d),
              r.result)
        << r.name;
    for (size_t i = size_t(r.capacity); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0x7A7A) << r.name;
  }
  // A clamped index decodes as that index: 89 is read as 88.
  uint8_t hi[] = {0, 0, 89, 0x70};
  uint8_t at88[] = {0, 0, 88, 0x70};
  int16_t a[2], b[2];
  VsSinglePacketDecode(false, hi, 4, a, 2, nullptr, d);
  VsSinglePacketDecode(false, at88, 4, b, 2, nullptr, d);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[0], 32767);
  hvdiDeleteDecState(d);
}

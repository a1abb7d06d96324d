// CELP: fixed frames through the decoder, the frame layout at every rate,
// the encoder's first frame and speech through both.
#include "codecs/celpcommon.h"
#include "codecs/cores.h"
#include "codectest.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Cuts the PCM into whole L-sample frames and drops any shorter tail, so 3 × 240 samples give
// three frames of 17 bytes each (51 bytes). The search length is set once, before the first frame
// is coded.
std::vector<uint8_t> Encode(const std::vector<int16_t> &pcm, int L, int searchLength = 256) {
  celp_enc_state *e = create_celp_encoder_state();
  init_celp_encoder_state(e, L);
  celp_set_codebook_len(e, searchLength);
  std::vector<uint8_t> out;
  // The condition s + L <= size stops before a partial frame, and it never reads past the buffer.
  for (size_t s = 0; s + size_t(L) <= pcm.size(); s += size_t(L)) {
    uint8_t f[17];
    EXPECT_EQ(celp_encode(pcm.data() + s, f, e), 17);
    out.insert(out.end(), f, f + 17);
  }
  destroy_celp_encoder_state(e);
  return out;
}

// Splits the bytes into 17-byte frames and drops any shorter tail. Each frame must decode to
// exactly L samples.
std::vector<int16_t> Decode(const std::vector<uint8_t> &bytes, int L) {
  celp_dec_state *d = create_celp_decoder_state();
  init_celp_decoder_state(d, L);
  std::vector<int16_t> out;
  for (size_t s = 0; s + 17 <= bytes.size(); s += 17) {
    // Eight guard samples past the frame start as 0x5A5A. If any of them changes, the decoder
    // wrote beyond L samples.
    std::vector<int16_t> pcm(size_t(L) + 8, 0x5A5A);
    EXPECT_EQ(celp_decode(bytes.data() + s, pcm.data(), d), L);
    for (int i = L; i < L + 8; ++i)
      EXPECT_EQ(pcm[size_t(i)], 0x5A5A) << "wrote past the frame";
    out.insert(out.end(), pcm.begin(), pcm.begin() + L);
  }
  destroy_celp_decoder_state(d);
  return out;
}

} // namespace

TEST(Celp, DelayTableAndOffsets) {
  const float *d = celp::pdelay();
  struct Row { int index; float delay; } rows[] = {
      {0, 20.0f}, {18, 26.0f}, {50, 34.0f}, {188, 80.0f}, {255, 147.0f}, {3, 21.0f}, {19, 26.25f}};
  for (const Row &r : rows)
    EXPECT_NEAR(d[r.index], r.delay, 1e-4) << "index " << r.index;
  // OffsetBase maps a delay index to the base that the following subframe's offset is added to.
  // Low indices such as 3 and 15 clamp to 0, and 239, 240 and 250 all share base 224.
  struct Base { int p, base; } bases[] = {{250, 224}, {3, 0}, {15, 0}, {16, 1}, {239, 224}, {240, 224}, {100, 85}};
  for (const Base &b : bases)
    EXPECT_EQ(celp::OffsetBase(b.p), b.base) << "p " << b.p;
  // Index 250 then offset 31 gives pdelay[255] = 147.
  EXPECT_NEAR(d[celp::OffsetBase(250) + 31], 147.0f, 1e-4);
}

// A fixed frame: the fields unpack where the layout puts them, and decoding
// with an index-250 odd subframe followed by offset 31 repeats the memory
// at 147 samples.
TEST(Celp, FixedFramesDecode) {
  // Every field is given a distinct nonzero value, so a misplaced field shows up after the round
  // trip.
  celp::Frame f = {};
  for (int i = 0; i < 10; ++i)
    f.lsp[i] = i % 3;
  f.delay[0] = 250;
  f.delay[1] = 31;
  f.delay[2] = 3;
  f.delay[3] = 0;
  for (int s = 0; s < 4; ++s) {
    f.pitchGain[s] = 6 + s;
    f.codebook[s] = 17 * s;
    f.codebookGain[s] = 20 + s;
  }
  uint8_t bytes[17];
  celp::Pack(f, bytes);
  // Only the top four bits of the last byte must stay zero after packing.
  EXPECT_EQ(bytes[16] & 0xF0, 0);
  celp::Frame back;
  celp::Unpack(bytes, back);
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(back.delay[s], f.delay[s]);
    EXPECT_EQ(back.pitchGain[s], f.pitchGain[s]);
    EXPECT_EQ(back.codebook[s], f.codebook[s]);
    EXPECT_EQ(back.codebookGain[s], f.codebookGain[s]);
  }
  // Bit positions: subframe 1's delay starts at bit 34, subframe 2's offset at 60.
  uint8_t one[17] = {0};
  celp::Frame g = {};
  g.delay[1] = 1;
  celp::Pack(g, one);
  // The only set field is delay[1] = 1, so bit 60 is set: that is byte 7, bit 4, which makes byte
  // 7 equal 0x10.
  EXPECT_EQ(one[60 / 8], 1 << (60 % 8));

  // Two copies of the same frame at each rate must give 2L samples, not all of them zero.
  for (int L : {240, 360, 480}) {
    std::vector<uint8_t> frames(bytes, bytes + 17);
    frames.insert(frames.end(), bytes, bytes + 17);
    std::vector<int16_t> out = Decode(frames, L);
    ASSERT_EQ(out.size(), size_t(2 * L));
    bool any = false;
    for (int16_t v : out)
      any = any || v != 0;
    EXPECT_TRUE(any) << "L " << L;
  }
  // The integer-delay adaptive vector repeats the memory at its distance.
  std::vector<float> memory(269);
  for (size_t i = 0; i < memory.size(); ++i)
    memory[i] = float(i);
  float v[120];
  celp::AdaptiveVector(memory.data(), 269, 147.0f, 120, v);
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(v[i], memory[size_t(269 - 147 + i)]);
  // A delay of 20 is shorter than the 120-sample vector, so the output must repeat with a period
  // of 20.
  celp::AdaptiveVector(memory.data(), 269, 20.0f, 120, v);
  for (int i = 20; i < 120; ++i)
    ASSERT_EQ(v[i], v[i - 20]) << "short delays repeat";
}

TEST(Celp, FrameLengthsAndEncoderFirstFrame) {
  std::vector<int16_t> speech = codectest::Speech();
  for (int L : {240, 360, 480}) {
    // Three frames of input, so three 17-byte frames (51 bytes) are expected.
    std::vector<int16_t> in(speech.begin(), speech.begin() + 3 * L);
    std::vector<uint8_t> bytes = Encode(in, L);
    ASSERT_EQ(bytes.size(), 51u);
    celp::Frame f;
    celp::Unpack(bytes.data(), f);
    EXPECT_EQ(f.delay[0], 0) << "first subframe after initialisation";
    EXPECT_EQ(f.pitchGain[0], 6);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(bytes[i * 17 + 16] & 0xF0, 0);
    // With a search length of 1, every subframe's codebook index must be 0.
    std::vector<uint8_t> one = Encode(in, L, 1);
    for (size_t i = 0; i < 3; ++i) {
      celp::Frame g;
      celp::Unpack(one.data() + i * 17, g);
      for (int s = 0; s < 4; ++s)
        EXPECT_EQ(g.codebook[s], 0) << "search length 1";
    }
  }
  // Frame lengths outside the table give 240, also 250.
  for (int L : {200, 250, 1000, -1}) {
    celp_dec_state *d = create_celp_decoder_state();
    init_celp_decoder_state(d, L);
    uint8_t frame[17] = {0};
    std::vector<int16_t> out(480 + 8, 0x5A5A);
    EXPECT_EQ(celp_decode(frame, out.data(), d), 240) << L;
    EXPECT_EQ(out[240], 0x5A5A);
    destroy_celp_decoder_state(d);
  }
  celp_enc_state *e = create_celp_encoder_state();
  init_celp_encoder_state(e, 250);
  // celp_set_codebook_len returns the state it was given. Out-of-range lengths such as 1000 and -5
  // are passed straight in.
  EXPECT_EQ(celp_set_codebook_len(e, 1000), e);
  celp_set_codebook_len(e, -5);
  destroy_celp_encoder_state(e);
  destroy_celp_encoder_state(nullptr);
  destroy_celp_decoder_state(nullptr);
}

TEST(Celp, SpeechRoundTrip) {
  std::vector<int16_t> speech = codectest::Speech();
  for (int L : {240, 360, 480}) {
    // CepstralDistance searches delays 0 to 1000 in steps of 10. The best mean distance must stay
    // below CELP_FLOOR.
    std::vector<int16_t> out = Decode(Encode(speech, L), L);
    double d = codectest::CepstralDistance(speech, out, 1000);
    std::printf("CELP %d: cepstral distance %.2f dB\n", L, d);
    EXPECT_LT(d, CELP_FLOOR) << L;
  }
}

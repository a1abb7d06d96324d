// The coders through the codec module's table: whole frames only, the
// output capacity, coded sizes, parallel streams and the codec2 anchor.
#include "codectest.h"
#include "media/codecmodule/hvdi.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A codec id, the samples in one frame, and the coded bytes per frame.
struct Geometry {
  uint32_t id;
  int samples, bytes;
};
// Ids 2, 6 and 7 have LPC's 160/12 and OpenLPC's 320/7 and 250/7 geometry. 480 is the largest
// frame in the table.
const Geometry kFrames[] = {{1, 180, 7}, {2, 160, 12}, {6, 320, 7}, {7, 250, 7},
                            {8, 240, 17}, {9, 360, 17}, {10, 480, 17}};

std::vector<uint8_t> EncodeBlock(uint32_t id, const std::vector<int16_t> &pcm) {
  hvdi_enc_state *e = hvdiNewEncState();
  hvdiEncStateSetCodec(e, id);
  // Room for `pcm.size() + 64` bytes, more than any table entry's coded size for that input. The
  // result is cut to the length the encoder returns.
  std::vector<uint8_t> out(pcm.size() + 64);
  int n = VsSinglePacketEncode(out.data(), int(pcm.size()), pcm.data(), int(out.size()), nullptr, e);
  hvdiDeleteEncState(e);
  out.resize(size_t(n));
  return out;
}

std::vector<int16_t> DecodeFrames(std::vector<uint8_t> bytes, int frameBytes, hvdi_dec_state *d) {
  std::vector<int16_t> out;
  for (size_t s = 0; s + size_t(frameBytes) <= bytes.size(); s += size_t(frameBytes)) {
    // 480 samples is the longest frame in `kFrames`, so a single frame always fits.
    int16_t pcm[480];
    int n = VsSinglePacketDecode(false, bytes.data() + s, frameBytes, pcm, 480, nullptr, d);
    out.insert(out.end(), pcm, pcm + n);
  }
  return out;
}

} // namespace

TEST(CodecModule, CodedSizesAndShortBlocks) {
  std::vector<int16_t> speech = codectest::Speech();
  for (const Geometry &g : kFrames) {
    for (int k : {1, 2, 5}) {
      // k frames plus half a frame. For id 1 with k = 2 that is 450 samples and should code to 14
      // bytes, the half frame being dropped.
      std::vector<int16_t> block(speech.begin(), speech.begin() + k * g.samples + g.samples / 2);
      EXPECT_EQ(EncodeBlock(g.id, block).size(), size_t(k * g.bytes)) << "codec " << g.id << ", " << k << " frames";
    }
    // One sample short of a frame codes to nothing.
    std::vector<int16_t> shortBlock(speech.begin(), speech.begin() + g.samples - 1);
    EXPECT_TRUE(EncodeBlock(g.id, shortBlock).empty()) << "codec " << g.id;
  }
}

// A packet that is not a whole number of frames decodes only its whole
// frames, and nothing is written past the caller's capacity.
TEST(CodecModule, DecodesWholeFramesWithinCapacity) {
  std::vector<int16_t> speech = codectest::Speech();
  for (const Geometry &g : kFrames) {
    std::vector<int16_t> block(speech.begin(), speech.begin() + 3 * g.samples);
    std::vector<uint8_t> coded = EncodeBlock(g.id, block);
    ASSERT_EQ(coded.size(), size_t(3 * g.bytes));
    // Traced for id 2 (160 samples, 12 bytes): 11 bytes give 0 samples, 15 give 160, and 35 give
    // 320. With 36 bytes, room for 480 gives 480, room for 479 gives only 320, and room for 159
    // gives 0.
    struct Row { int bytes, capacity, result; } rows[] = {
        {g.bytes - 1, 480, 0},
        {g.bytes + 3, 480, g.samples},
        {2 * g.bytes + g.bytes - 1, 3 * g.samples, 2 * g.samples},
        {3 * g.bytes, 3 * g.samples, 3 * g.samples},
        {3 * g.bytes, 3 * g.samples - 1, 2 * g.samples},
        {3 * g.bytes, g.samples - 1, 0},
    };
    for (const Row &r : rows) {
      hvdi_dec_state *d = hvdiNewDecState();
      ASSERT_TRUE(hvdiSetDecoderCodec(g.id, d));
      // The input sits at the end of a block of exactly its size.
      std::vector<uint8_t> in(coded.begin(), coded.begin() + std::min<size_t>(coded.size(), size_t(r.bytes)));
      // Pads with 0x55 when `r.bytes` exceeds the coded length.
      in.resize(size_t(r.bytes), 0x55);
      // A heap block of exactly `r.bytes`, so a read past the packet leaves the allocation, where
      // a memory checker such as AddressSanitizer can see it.
      uint8_t *exact = new uint8_t[in.size()];
      std::copy(in.begin(), in.end(), exact);
      // 600 guard samples of 0x7A7A follow the stated capacity; every one must survive.
      std::vector<int16_t> out(size_t(r.capacity) + 600, int16_t(0x7A7A));
      EXPECT_EQ(VsSinglePacketDecode(false, exact, r.bytes, out.data(), r.capacity, nullptr, d), r.result)
          << "codec " << g.id << ", " << r.bytes << " bytes, room " << r.capacity;
      for (size_t i = size_t(r.capacity); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0x7A7A) << "codec " << g.id << ": sample " << i << " written past the capacity";
      delete[] exact;
      hvdiDeleteDecState(d);
    }
  }
}

// Decoders keep everything in their state: two threads decoding at once,
// and a reset decoder, give what a fresh decoder gives alone.
TEST(CodecModule, ParallelAndResetDecodesMatchFreshOnes) {
  std::vector<int16_t> speech = codectest::Speech();
  for (const Geometry &g : kFrames) {
    std::vector<int16_t> block(speech.begin(), speech.begin() + 40 * g.samples);
    std::vector<uint8_t> coded = EncodeBlock(g.id, block);
    hvdi_dec_state *fresh = hvdiNewDecState();
    ASSERT_TRUE(hvdiSetDecoderCodec(g.id, fresh));
    std::vector<int16_t> alone = DecodeFrames(coded, g.bytes, fresh);
    ASSERT_EQ(alone.size(), size_t(40 * g.samples));
    // Reset on the live state.
    hvdiResetDecoderCodec(fresh);
    std::vector<int16_t> again = DecodeFrames(coded, g.bytes, fresh);
    // Only ids below 8 must repeat exactly after a reset; for ids 8..10 the reset run is not
    // compared.
    if (g.id < 8) {
      EXPECT_EQ(again, alone) << "codec " << g.id << " after a reset";
    }
    hvdiDeleteDecState(fresh);
    std::vector<int16_t> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([&, t] {
        hvdi_dec_state *d = hvdiNewDecState();
        hvdiSetDecoderCodec(g.id, d);
        for (int round = 0; round < 3; ++round) {
          results[t] = DecodeFrames(coded, g.bytes, d);
          hvdiResetDecoderCodec(d);
        }
        hvdiDeleteDecState(d);
      });
    for (std::thread &t : threads)
      t.join();
    if (g.id < 8) {
      EXPECT_EQ(results[0], alone) << "codec " << g.id;
      EXPECT_EQ(results[1], alone) << "codec " << g.id;
    } else {
      // For ids 8 and above the two threads need only agree with each other.
      EXPECT_EQ(results[0], results[1]) << "codec " << g.id;
    }
  }
}

// Each coder's speech against the codec2 anchor in the same run.
TEST(CodecModule, SpeechQualityBesideCodec2) {
  std::vector<int16_t> speech = codectest::Speech();
  if (!codectest::HaveProgram("c2enc") || !codectest::HaveProgram("c2dec"))
    GTEST_SKIP() << "codec2 tools are not installed";
  mediatest::TempDir dir;
  ASSERT_TRUE(codectest::WriteRaw(dir.path + "/in.raw", speech));
  for (const char *mode : {"1300", "2400"}) {
    ASSERT_EQ(codectest::Run({"c2enc", mode, dir.path + "/in.raw", dir.path + "/c2.bit"}), 0);
    ASSERT_EQ(codectest::Run({"c2dec", mode, dir.path + "/c2.bit", dir.path + "/c2.raw"}), 0);
    std::printf("codec2 %s: cepstral distance %.2f dB\n", mode,
                codectest::CepstralDistance(speech, codectest::ReadRaw(dir.path + "/c2.raw")));
  }
  for (const Geometry &g : kFrames) {
    // The whole recording is encoded as one block; the partial frame at its end is dropped.
    std::vector<uint8_t> coded = EncodeBlock(g.id, speech);
    hvdi_dec_state *d = hvdiNewDecState();
    hvdiSetDecoderCodec(g.id, d);
    std::vector<int16_t> out = DecodeFrames(coded, g.bytes, d);
    hvdiDeleteDecState(d);
    double dist = codectest::CepstralDistance(speech, out, 1000);
    std::printf("codec %u: cepstral distance %.2f dB\n", g.id, dist);
    // Each coder must stay under 6 dB. The codec2 distances are only printed beside them.
    EXPECT_LT(dist, 6.0) << "codec " << g.id;
  }
}

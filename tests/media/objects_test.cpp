// The codec module's reference-counted objects: factories, two-phase
// construction and the stream filter over the 5-byte-header packets.
#include "media/codecmodule/g711.h"
#include "media/codecmodule/vscodec.h"
#include "media/mediatest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Records every write as one chunk.
class RecordingStream : public IVsStream, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS
  bool Read(unsigned char *, DWORD, DWORD *) override { return false; }
  // Keeps a copy of each write as its own chunk, so tests can count packets and check their sizes.
  bool Write(const unsigned char *data, DWORD length, DWORD *written) override {
    chunks.emplace_back(data, data + length);
    if (written)
      *written = length;
    return true;
  }
  // Counts calls, so a test can check the filter closed its output exactly once.
  void Close() override { ++closed; }
  std::vector<std::vector<uint8_t>> chunks;
  int closed = 0;
};

TEST(CodecObjects, FactoriesRefuseWhatCannotWork) {
  // A null result means the factory refuses to build an encoder.
  EXPECT_EQ(VsCodecFactory(VsGetCodecInfo(0u), true), nullptr) << "encoder for Unknown";
  IVsAudioCodec *lpc = VsCodecFactory(VsGetCodecInfo("lpc"), true);
  EXPECT_NE(lpc, nullptr) << "the LPC core is linked";
  if (lpc)
    lpc->Unreference();
  // A zero argument in any position is refused, as is a zero sample rate.
  EXPECT_EQ(VsConcealmentFactory(8000, 0), nullptr);
  EXPECT_EQ(VsConcealmentFactory(0, 120), nullptr);
  EXPECT_EQ(VsRateFlowFactory(0, 8000), nullptr);

  // A decoder for Unknown exists but decodes nothing.
  IVsAudioCodec *unknown = VsCodecFactory(VsGetCodecInfo(0u), false);
  ASSERT_NE(unknown, nullptr);
  uint8_t bytes[33] = {0xD0};
  int16_t pcm[160];
  // Decoding gives no samples, so the decoder is built but useless.
  EXPECT_EQ(unknown->Decode(false, bytes, 33, pcm, 160), 0);
  EXPECT_EQ(unknown->Unreference(), 0);
}

TEST(CodecObjects, CountingAndFrames) {
  IVsAudioCodec *gsm = VsCodecFactory(VsGetCodecInfo("Gsm"), true);
  ASSERT_NE(gsm, nullptr);
  EXPECT_STREQ(gsm->GetCodecInfo()->name, "Gsm");
  // The factory hands back one reference, so Reference returns 2 and Unreference brings it back to
  // 1.
  EXPECT_EQ(gsm->Reference(), 2);
  EXPECT_EQ(gsm->Unreference(), 1);
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 320);
  uint8_t frames[66];
  // 320 samples make two 160-sample frames of 33 bytes each, 66 bytes in all. One byte less than
  // that gives 0, not a partial result.
  EXPECT_EQ(gsm->Encode(tone.data(), 320, frames, 66), 66);
  EXPECT_EQ(gsm->Encode(tone.data(), 320, frames, 65), 0);
  IVsAudioCodec *dec = VsCodecFactory(VsGetCodecInfo(3u), false);
  ASSERT_NE(dec, nullptr);
  int16_t pcm[160];
  // One 33-byte frame decodes to 160 samples. Room for 159 gives 0.
  EXPECT_EQ(dec->Decode(false, frames, 33, pcm, 160), 160);
  EXPECT_EQ(dec->Decode(false, frames, 33, pcm, 159), 0) << "no room for a frame";
  gsm->Unreference();
  dec->Unreference();
}

TEST(CodecObjects, DspObjectsThroughTheirInterfaces) {
  IVsVox *vox = VsVoxFactory(960, 75, 0);
  ASSERT_NE(vox, nullptr);
  std::vector<int16_t> z(160, 0);
  DWORD level = 77;
  EXPECT_TRUE(vox->Process(z.data(), 160, &level)) << "a new detector starts in voice";
  EXPECT_EQ(level, 0u);
  int blocks = 0;
  while (vox->Process(z.data(), 160, nullptr) && blocks < 100)
    ++blocks;
  // Seven blocks of 160 samples is 1120 samples: the first block, then 960 samples of hang-over.
  EXPECT_EQ(blocks, 7) << "start-up indicator, then 960 samples of hang-over";
  vox->ForceLastWasVoice(false, 0);
  EXPECT_FALSE(vox->Process(z.data(), 160, nullptr));
  // The detector is forced into voice with 960 samples of hang-over, so 160 samples of silence
  // still count as voice.
  vox->ForceLastWasVoice(true, 960);
  EXPECT_TRUE(vox->ProcessSilence(160));
  vox->Unreference();

  // Gain control at full level: a crescendo never wraps 16 bits.
  IVsAgc *agc = VsAgcFactory(1.2f, 8000);
  ASSERT_NE(agc, nullptr);
  // A 4-second, 1 kHz tone whose loudness ramps from 3% to 100% of 30000.
  std::vector<int16_t> s = mediatest::Sine(1000, 30000, 8000 * 4);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = int16_t(s[i] * (0.03 + 0.97 * double(i) / double(s.size())));
  std::vector<int16_t> in = s;
  for (size_t pos = 0; pos < s.size(); pos += 160)
    EXPECT_EQ(agc->Process(&s[pos], 160), 1);
  for (size_t i = 0; i < s.size(); ++i)
    ASSERT_FALSE((in[i] > 0 && s[i] < 0) || (in[i] < 0 && s[i] > 0)) << "sample " << i;
  agc->Unreference();

  IVsConcealment *plc = VsConcealmentFactory(8000, 120);
  ASSERT_NE(plc, nullptr);
  // The buffer starts nonzero, so the check below can see that concealment with no history writes
  // silence.
  std::vector<int16_t> out(160, 0x7A7A);
  plc->Conceal(out.data(), 160);
  EXPECT_EQ(out, std::vector<int16_t>(160, 0));
  plc->Unreference();

  IVsRateFlow *rate = VsRateFlowFactory(8000, 16000);
  ASSERT_NE(rate, nullptr);
  std::vector<int16_t> up(400);
  LONG ic = 160, oc = 400;
  // ic and oc go in as the samples offered and the room available; oc comes back as the samples
  // produced.
  EXPECT_EQ(rate->Resample(z.data(), up.data(), &ic, &oc), 0);
  EXPECT_EQ(oc, 318);
  rate->Unreference();
}

// Closing a stream that holds a partial frame pads it with silence, codes it
// and closes the output.
TEST(StreamFilter, CloseCodesThePartialFrame) {
  RecordingStream *sink = new RecordingStream;
  IVsAudioCodec *enc = VsCodecFactory(VsGetCodecInfo(3u), true, sink);
  ASSERT_NE(enc, nullptr);
  // The filter holds its own reference to its output stream.
  EXPECT_EQ(sink->GetReferenceCount(), 2);
  std::vector<uint8_t> bytes(100, 0x11);
  DWORD written = 99;
  // An odd byte count is not a whole number of 16-bit samples, so the write is refused and written
  // is set to 0.
  EXPECT_FALSE(enc->Write(bytes.data(), 99, &written)) << "odd length";
  EXPECT_EQ(written, 0u);
  // 100 bytes is 50 samples, less than one 160-sample frame, so nothing reaches the sink yet.
  ASSERT_TRUE(enc->Write(bytes.data(), 100, &written));
  EXPECT_EQ(written, 100u);
  EXPECT_TRUE(sink->chunks.empty());
  // Close pads the 50 samples with silence to a full frame and writes one packet: a 7-byte header
  // plus a 33-byte frame.
  enc->Close();
  ASSERT_EQ(sink->chunks.size(), 1u);
  const std::vector<uint8_t> &p = sink->chunks[0];
  ASSERT_EQ(p.size(), 7u + 33);
  const uint8_t header[7] = {0, 0, 3, 0, 40, 0, 160};
  EXPECT_EQ(std::memcmp(p.data(), header, 7), 0);
  EXPECT_EQ(sink->closed, 1);
  // The count drops back to the test's own reference.
  EXPECT_EQ(sink->GetReferenceCount(), 1) << "the filter let go of its output";
  EXPECT_FALSE(enc->Write(bytes.data(), 100, &written)) << "closed";
  enc->Unreference();
  sink->Unreference();
}

TEST(StreamFilter, UlawRoundTrip) {
  RecordingStream *packets = new RecordingStream, *pcm = new RecordingStream;
  IVsAudioCodec *enc = VsCodecFactory(VsGetCodecInfo("u-law"), true, packets);
  IVsAudioCodec *dec = VsCodecFactory(VsGetCodecInfo("u-law"), false, pcm);
  ASSERT_TRUE(enc && dec);
  std::vector<int16_t> tone = mediatest::Sine(600, 9000, 600);
  std::vector<uint8_t> raw(tone.size() * 2);
  for (size_t i = 0; i < tone.size(); ++i) {
    raw[2 * i] = uint8_t(uint16_t(tone[i]));
    raw[2 * i + 1] = uint8_t(uint16_t(tone[i]) >> 8);
  }
  // Written in uneven pieces; u-law streams in frames of 240 samples.
  ASSERT_TRUE(enc->Write(raw.data(), 300, nullptr));
  ASSERT_TRUE(enc->Write(raw.data() + 300, 900, nullptr));
  // After 600 samples, two full frames (480 samples) are out and 120 samples are held.
  ASSERT_EQ(packets->chunks.size(), 2u);
  // u-law takes one byte per sample, so a packet is 7 + 240 bytes.
  EXPECT_EQ(packets->chunks[0].size(), 7u + 240);
  enc->Close();
  ASSERT_EQ(packets->chunks.size(), 3u);
  for (const std::vector<uint8_t> &p : packets->chunks) {
    DWORD written = 0;
    ASSERT_TRUE(dec->Write(p.data(), DWORD(p.size()), &written));
    EXPECT_EQ(written, p.size());
  }
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t> &c : pcm->chunks)
    out.insert(out.end(), c.begin(), c.end());
  // Three frames of 240 samples decode to 720 samples. Samples 600 to 719 are the silence that
  // Close padded in.
  ASSERT_EQ(out.size(), 720u * 2);
  for (size_t i = 0; i < 720; ++i) {
    int16_t got = int16_t(out[2 * i] | out[2 * i + 1] << 8);
    // The round trip matches the codec's own quantization, not the raw tone.
    int16_t expect = i < 600 ? Convert_Mulaw2Lin(Convert_Lin2Mulaw(tone[i])) : 0;
    ASSERT_EQ(got, expect) << "sample " << i;
  }
  // A packet that decodes to nothing is refused.
  uint8_t junk[9] = {0, 9, 0x0C, 0, 9, 0, 2, 1, 2};
  EXPECT_FALSE(dec->Write(junk, 9, nullptr));
  enc->Unreference();
  dec->Unreference();
  packets->Unreference();
  pcm->Unreference();
}

TEST(CodecModule, StartSetsDefaultHints) {
  hvdiHint(3, 0);
  // Starting the codec module sets the hints to their defaults, whatever was hinted before.
  EXPECT_TRUE(VsCodecInitialize());
  EXPECT_EQ(hvdiGetHints().gsmLtpCut, 0);
  EXPECT_EQ(hvdiGetHints().celpCodebookLength, 256);
  VsCodecUninitialize();
}

} // namespace

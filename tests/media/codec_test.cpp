// Codec table, codec-layer states, headerless GSM frames against spandsp and
// ffmpeg, the 5-byte-header packets and the packet scrambler against the
// openssl command line.
#include "media/codecmodule/g711.h"
#include "media/codecmodule/hvdi.h"
#include "media/codecmodule/lbrcores.h"
#include "media/mediatest.h"
#include "mapped_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/gsm0610.h>
}

// The ADPCM core is a stand-in linked from adpcmstandin.cpp.

namespace {

// Each wrapper makes a fresh codec state and frees it when its scope ends, so no state carries
// between tests or table rows.
struct EncState {
  hvdi_enc_state *s = hvdiNewEncState();
  ~EncState() { hvdiDeleteEncState(s); }
};
struct DecState {
  hvdi_dec_state *s = hvdiNewDecState();
  ~DecState() { hvdiDeleteDecState(s); }
};

// By-id and by-name lookups share one table: "G.711" is its own row carrying id 5 while id 5
// itself reports "u-law", and case matters, so "gsm" misses the "Gsm" row. Misses and a null name
// all land on the "Unknown" row, whose valid field is 0.
TEST(CodecTable, Lookups) {
  EXPECT_STREQ(VsGetCodecInfo(5u).name, "u-law");
  EXPECT_STREQ(VsGetCodecInfo(11u).name, "a-law");
  EXPECT_STREQ(VsGetCodecInfo(3u).name, "Gsm");
  EXPECT_STREQ(VsGetCodecInfo(12u).name, "Unknown");
  EXPECT_STREQ(VsGetCodecInfo(0u).name, "Unknown");
  EXPECT_STREQ(VsGetCodecInfo("u-law").name, "u-law");
  EXPECT_STREQ(VsGetCodecInfo("G.711").name, "G.711");
  EXPECT_EQ(VsGetCodecInfo("G.711").id, 5u);
  EXPECT_STREQ(VsGetCodecInfo("gsm").name, "Unknown");
  EXPECT_STREQ(VsGetCodecInfo("CELP 2.3").name, "CELP 2.3");
  EXPECT_EQ(VsGetCodecInfo("CELP 2.3").id, 10u);
  EXPECT_STREQ(VsGetCodecInfo(static_cast<const char *>(nullptr)).name, "Unknown");
  EXPECT_EQ(VsGetCodecInfo("Unknown").valid, 0u);
}

// 0xFFFF both starts and ends the chain; the 20-step cap stops the loop even if the chain never
// comes back to it.
TEST(CodecTable, BandwidthOrder) {
  std::vector<uint32_t> seen;
  uint32_t id = 0xFFFF;
  for (int i = 0; i < 20; ++i) {
    VsGetNextCodecType(id);
    if (id == 0xFFFF)
      break;
    seen.push_back(id);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{6, 7, 10, 1, 9, 8, 2, 4, 11, 5}));
  // Ids outside the chain step straight to the end marker.
  for (uint32_t other : {0u, 3u, 12u, 200u}) {
    uint32_t v = other;
    VsGetNextCodecType(v);
    EXPECT_EQ(v, 0xFFFFu) << "from " << other;
  }
  // Later in the chain means higher bandwidth: 10 comes before 1, so (10, 1) is true and (7, 6)
  // false; a codec paired with itself or with the end marker is never higher. Id 3, outside the
  // chain, still ranks below 6.
  struct Row { uint32_t a, b; bool higher; } rows[] = {
      {6, 3, true}, {3, 6, false}, {11, 5, true}, {5, 11, false}, {6, 6, false},
      {7, 6, false}, {0xFFFF, 6, false}, {6, 0xFFFF, false}, {10, 1, true},
  };
  for (const Row &r : rows)
    EXPECT_EQ(VsIsSecondCodecHigherBandwidth(r.a, r.b), r.higher) << r.a << " then " << r.b;
}

// The return value is the frame length in samples; 0 means the codec takes any count (u-law,
// a-law, ADPCM) and is also what unknown ids give, so hvdiCodecAvailable is what tells them apart.
TEST(CodecLayer, SetCodecAnswersFrameSize) {
  EncState e;
  EXPECT_EQ(hvdiEncStateSetCodec(e.s, 3), 160);
  EXPECT_EQ(hvdiEncStateSetCodec(e.s, 5), 0);
  EXPECT_EQ(hvdiEncStateSetCodec(e.s, 11), 0);
  EXPECT_EQ(hvdiEncStateSetCodec(e.s, 0x103), 160) << "only the low 8 bits name the codec";
  EXPECT_EQ(e.s->codec, 3);
  EXPECT_EQ(hvdiEncStateSetCodec(e.s, 4), 0); // ADPCM codes any even count
  struct Row { uint32_t id; int samples; } rows[] = {
      {1, 180}, {2, 160}, {6, 320}, {7, 250}, {8, 240}, {9, 360}, {10, 480}};
  for (const Row &r : rows) {
    EXPECT_EQ(hvdiEncStateSetCodec(e.s, r.id), r.samples) << "codec " << r.id;
    EXPECT_EQ(e.s->codec, r.id);
    EXPECT_TRUE(hvdiCodecAvailable(r.id)) << "codec " << r.id;
    DecState d;
    EXPECT_TRUE(hvdiSetDecoderCodec(r.id, d.s)) << "codec " << r.id;
    EXPECT_EQ(hvdiDecStateGetCodec(d.s), r.id);
  }
  for (uint32_t id : {0u, 12u, 200u}) {
    EXPECT_EQ(hvdiEncStateSetCodec(e.s, id), 0) << "codec " << id;
    EXPECT_FALSE(hvdiCodecAvailable(id)) << "codec " << id;
  }
  DecState d;
  EXPECT_TRUE(hvdiSetDecoderCodec(3, d.s));
  EXPECT_EQ(hvdiDecStateGetCodec(d.s), 3u);
}

// The coded frames are bit-exact with spandsp's VoIP packing, decode to the
// same samples, and ffmpeg reads the same number of frames from them.
TEST(GsmFrames, MatchSpandspAndFfmpeg) {
  // Needs more than 200 whole frames of speech; a tail shorter than 160 samples is left out of the
  // frame count.
  std::vector<int16_t> speech = mediatest::ReadWav(mediatest::SpeechPath());
  ASSERT_GT(speech.size(), 160u * 200);
  const int frames = int(speech.size() / 160);

  hvdiHint(1, 0);
  EncState e;
  DecState d;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 3), 160);
  ASSERT_TRUE(hvdiSetDecoderCodec(3, d.s));
  // The reference uses VoIP packing, 33 bytes per 160-sample frame, the size the single-packet
  // path must return.
  gsm0610_state_t *refEnc = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
  gsm0610_state_t *refDec = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
  ASSERT_TRUE(refEnc && refDec);

  std::vector<uint8_t> stream;
  int frameDiffs = 0, sampleDiffs = 0;
  // Differences are counted rather than asserted per frame, so one run reports how many frames
  // disagree.
  for (int f = 0; f < frames; ++f) {
    uint8_t ours[33], ref[33];
    ASSERT_EQ(VsSinglePacketEncode(ours, 160, &speech[f * 160], 33, nullptr, e.s), 33);
    ASSERT_EQ(gsm0610_encode(refEnc, ref, &speech[f * 160], 160), 33);
    frameDiffs += std::memcmp(ours, ref, 33) != 0;
    stream.insert(stream.end(), ours, ours + 33);

    int16_t a[160], b[160];
    ASSERT_EQ(VsSinglePacketDecode(false, ours, 33, a, 160, nullptr, d.s), 160);
    ASSERT_EQ(gsm0610_decode(refDec, b, ref, 33), 160);
    sampleDiffs += std::memcmp(a, b, sizeof(a)) != 0;
  }
  gsm0610_free(refEnc);
  gsm0610_free(refDec);
  EXPECT_EQ(frameDiffs, 0);
  EXPECT_EQ(sampleDiffs, 0);
  // Each successful single-packet encode advances the sequence by one, so it ends equal to the
  // frame count.
  EXPECT_EQ(e.s->sequence, frames);
  EXPECT_EQ(hvdiGetHints().gsmLtpCut, 0) << "an unsupported cut option leaves the hint alone";

  mediatest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string gsmFile = dir.path + "/out.gsm", wavFile = dir.path + "/dec.wav";
  std::ofstream(gsmFile, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()),
                                                 std::streamsize(stream.size()));
  // ffmpeg reads the bare concatenated frames as raw GSM at 8000 Hz; 160 samples out per 33 bytes
  // in means it finds the same frame boundaries.
  ASSERT_EQ(mediatest::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "gsm", "-ar", "8000",
                            "-i", gsmFile, "-y", wavFile}),
            0);
  std::vector<int16_t> decoded = mediatest::ReadWav(wavFile);
  EXPECT_EQ(decoded.size(), size_t(frames) * 160);
}

TEST(GsmFrames, SizesAndRejectedFrames) {
  // 320 samples are two frames needing 66 bytes, so 65 is refused whole; 170 samples code one
  // frame and drop the extra 10; fewer than 160 or a negative count code nothing.
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 320);
  struct Row { const char *name; int samples; int outSize; int result; } rows[] = {
      {"320 samples, 66-byte output", 320, 66, 66},
      {"320 samples, 65-byte output", 320, 65, 0},
      {"170 samples", 170, 66, 33},
      {"159 samples", 159, 66, 0},
      {"negative count", -160, 66, 0},
  };
  for (const Row &r : rows) {
    EncState e;
    ASSERT_EQ(hvdiEncStateSetCodec(e.s, 3), 160);
    uint8_t out[70];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(VsSinglePacketEncode(out, r.samples, tone.data(), r.outSize, nullptr, e.s), r.result)
        << r.name;
    // The sequence moves only on success, and the fill pattern must survive from the returned
    // length on, so a refused encode writes nothing at all.
    EXPECT_EQ(e.s->sequence, r.result ? 1 : 0) << r.name;
    for (int i = r.result; i < 70; ++i)
      ASSERT_EQ(out[i], 0xEE) << r.name << ": byte " << i << " written";
  }

  EncState e;
  DecState d;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 3), 160);
  ASSERT_TRUE(hvdiSetDecoderCodec(3, d.s));
  uint8_t frame[33];
  ASSERT_EQ(VsSinglePacketEncode(frame, 160, tone.data(), 33, nullptr, e.s), 33);
  // The top nibble of a coded frame is 0xD; a first byte of 0 fails that check and the decode
  // returns 0.
  EXPECT_EQ(frame[0] >> 4, 0xD);
  int16_t pcm[160];
  EXPECT_EQ(VsSinglePacketDecode(false, frame, 33, pcm, 160, nullptr, d.s), 160);
  uint8_t bad[33];
  std::memcpy(bad, frame, 33);
  bad[0] = 0x00;
  EXPECT_EQ(VsSinglePacketDecode(false, bad, 33, pcm, 160, nullptr, d.s), 0);
  EXPECT_EQ(VsSinglePacketDecode(true, frame, 33, pcm, 160, nullptr, d.s), 160) << "after a reset";
}

// The output size bounds every decoder: a caller that passes more frames
// than its buffer holds gets only what fits, and short input yields nothing.
TEST(SinglePacketDecode, NeverWritesPastTheOutput) {
  // GSM decodes only whole frames that fit (room for 159 gives nothing), while u-law and a-law cut
  // to the room (100 codes into 40 give 40). ADPCM needs its 3-byte state header and then yields
  // two samples per code byte: 50 code bytes into room for 21 give 20, the largest even count that
  // fits.
  std::vector<int16_t> tone = mediatest::Sine(300, 12000, 480);
  struct Row { const char *name; uint32_t codec; int encodeCount; int inLength; int outSize; int result; } rows[] = {
      {"GSM, two frames into room for one", 3, 320, 66, 160, 160},
      {"GSM, one frame into room for 159", 3, 160, 33, 159, 0},
      {"GSM, partial frame", 3, 160, 32, 160, 0},
      {"u-law, 100 codes into 40", 5, 100, 100, 40, 40},
      {"a-law, 100 codes into 0", 11, 100, 100, 0, 0},
      {"ADPCM, 2 bytes (header cut short)", 4, 100, 2, 200, 0},
      {"ADPCM, header only", 4, 100, 3, 200, 0},
      {"ADPCM, header and one byte", 4, 100, 4, 200, 2},
      {"ADPCM, 50 bytes into room for 21", 4, 100, 53, 21, 20},
      {"ADPCM, negative length", 4, 100, -5, 200, 0},
  };
  for (const Row &r : rows) {
    EncState e;
    DecState d;
    // ASSERT_GE accepts 0, which the sample-by-sample codecs report as their frame size.
    ASSERT_GE(hvdiEncStateSetCodec(e.s, r.codec), 0) << r.name;
    ASSERT_TRUE(hvdiSetDecoderCodec(r.codec, d.s)) << r.name;
    std::vector<uint8_t> coded(600);
    int n = VsSinglePacketEncode(coded.data(), r.encodeCount, tone.data(), int(coded.size()), nullptr, e.s);
    ASSERT_GT(n, 0) << r.name;
    // The input is copied to a block of exactly its length, the output is
    // followed by a guard.
    std::vector<uint8_t> in(coded.begin(), coded.begin() + std::max(0, std::min(n, r.inLength)));
    std::vector<int16_t> out(size_t(std::max(r.outSize, 0)) + 64, int16_t(0x7A7A));
    EXPECT_EQ(VsSinglePacketDecode(false, in.data(), r.inLength, out.data(), r.outSize, nullptr, d.s),
              r.result)
        << r.name;
    // Every guard sample from outSize on must be untouched; a negative outSize is checked from 0.
    for (size_t i = size_t(std::max(r.outSize, 0)); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0x7A7A) << r.name << ": sample " << i << " written past the output";
  }
}

TEST(SinglePacket, AdpcmCarriesStateHeader) {
  EncState e;
  DecState d;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 4), 0);
  ASSERT_TRUE(hvdiSetDecoderCodec(4, d.s));
  int16_t in[6] = {0x1000, 0x2000, -0x3000, 0x4000, 0x5000, 0x6000};
  uint8_t out[16];
  // Six samples need the 3-byte state header plus 3 code bytes, one byte per two samples.
  EXPECT_EQ(VsSinglePacketEncode(out, 6, in, 5, nullptr, e.s), 0) << "needs 3 + 3 bytes";
  ASSERT_EQ(VsSinglePacketEncode(out, 6, in, 6, nullptr, e.s), 6);
  // The first header is all zero because the encoder starts from valprev 0 and index 0.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  // The codes are the core's, from a zero state.
  adpcm_state ref = {0, 0};
  uint8_t codes[3];
  // Codes the same six samples from a zero state, leaving ref where the encoder's own state now
  // stands.
  ASSERT_EQ(adpcm_coder(in, codes, 6, &ref), 3);
  EXPECT_EQ(std::vector<uint8_t>(out + 3, out + 6), std::vector<uint8_t>(codes, codes + 3));
  // The next frame's header holds the state the coder left, big-endian.
  ASSERT_EQ(VsSinglePacketEncode(out, 6, in, 6, nullptr, e.s), 6);
  EXPECT_EQ(out[0], uint8_t(uint16_t(ref.valprev) >> 8));
  EXPECT_EQ(out[1], uint8_t(ref.valprev));
  EXPECT_EQ(out[2], uint8_t(ref.index));
  // A nonzero index shows the header carries a real state rather than zeros again.
  EXPECT_NE(ref.index, 0);
  // An odd count still needs its last byte.
  EXPECT_EQ(VsSinglePacketEncode(out, 5, in, 5, nullptr, e.s), 0);
  EXPECT_EQ(VsSinglePacketEncode(out, 5, in, 6, nullptr, e.s), 6);
  // The decoder starts from the header, whatever came before.
  adpcm_state start = {int16_t((out[0] << 8) | out[1]), int8_t(out[2])};
  int16_t expect[6];
  // Three code bytes give six samples, one more than was encoded, so the decode below returns 6
  // when given room for 6.
  adpcm_decoder(out + 3, expect, 3, &start);
  int16_t pcm[6];
  ASSERT_EQ(VsSinglePacketDecode(false, out, 6, pcm, 6, nullptr, d.s), 6);
  EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 6), std::vector<int16_t>(expect, expect + 6));
}

// The encoder is given size as its limit but the buffer has 16 bytes more; the result is trimmed
// to the returned length, so a refused encode yields an empty vector.
std::vector<uint8_t> Packet(hvdi_enc_state *e, const std::vector<int16_t> &samples, int size = 2048,
                            const hvdi_key *key = nullptr) {
  std::vector<uint8_t> p(size_t(size) + 16);
  int n = hvdiPacketEncode(p.data(), int(samples.size()), samples.data(), size, key, e);
  p.resize(size_t(std::max(n, 0)));
  return p;
}

TEST(Packets, GsmLayout) {
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 330);
  EncState e;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 3), 160);
  // 330 samples code two whole frames, 320 samples, as 7 header bytes plus 2·33, 73 bytes in all.
  e.s->sequence = 0x1234;
  EXPECT_TRUE(Packet(e.s, tone, 72).empty()) << "73 bytes do not fit in 72";
  // A refused packet leaves the sequence where it was.
  EXPECT_EQ(e.s->sequence, 0x1234);
  std::vector<uint8_t> p = Packet(e.s, tone, 73);
  ASSERT_EQ(p.size(), 73u);
  // Big-endian sequence 0x1234, codec 3, packet length 73 in two bytes, then the sample count
  // 0x0140, 320.
  const uint8_t header[7] = {0x12, 0x34, 0x03, 0x00, 73, 0x01, 0x40};
  EXPECT_EQ(std::memcmp(p.data(), header, 7), 0);
  EXPECT_EQ(e.s->sequence, 0x1235);
  EXPECT_TRUE(hvdiPacketIsVoice(p.data(), 73));
  // Given one byte fewer than the length field states, the packet is not taken as voice.
  EXPECT_FALSE(hvdiPacketIsVoice(p.data(), 72));

  DecState d;
  std::vector<int16_t> out(320);
  EXPECT_EQ(hvdiPacketDecode(p.data(), 73, out.data(), 319, nullptr, d.s), 0) << "capacity 319";
  EXPECT_EQ(hvdiPacketDecode(p.data(), 73, out.data(), 320, nullptr, d.s), 320);
  // The decoder takes the codec from the packet header; it was never set on d.
  EXPECT_EQ(hvdiDecStateGetCodec(d.s), 3u);
}

TEST(Packets, IsVoice) {
  // 0x83, codec 3 with the top bit set, passes; 0x0B passes while 0x00 and 0x0C do not; a 4-byte
  // buffer is too short for the header.
  uint8_t buf[40] = {0, 1, 0x83, 0, 40};
  EXPECT_TRUE(hvdiPacketIsVoice(buf, 40));
  buf[2] = 0x00;
  EXPECT_FALSE(hvdiPacketIsVoice(buf, 40));
  buf[2] = 0x0C;
  EXPECT_FALSE(hvdiPacketIsVoice(buf, 40));
  buf[2] = 0x0B;
  EXPECT_TRUE(hvdiPacketIsVoice(buf, 40));
  EXPECT_FALSE(hvdiPacketIsVoice(buf, 4));
}

TEST(Packets, SequenceOrderSurvivesTheWrap) {
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 40);
  EncState e;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 5), 0);
  DecState d;
  std::vector<int16_t> out(40);
  // Each call re-encodes the same tone under a chosen sequence into the one decoder, so d keeps
  // the last accepted sequence across steps.
  auto decodeAt = [&](uint16_t seq) {
    e.s->sequence = seq;
    std::vector<uint8_t> p = Packet(e.s, tone);
    return hvdiPacketDecode(p.data(), int(p.size()), out.data(), 40, nullptr, d.s);
  };
  // The results follow the 16-bit difference from the last accepted sequence read as signed: 65534
  // after 9 is 11 behind and refused, 60000 after 30000 is 30000 ahead and taken, 0 after 65535 is
  // one ahead across the wrap. A refused packet does not move the mark, so 2 still follows 1;
  // repeating 7 is accepted.
  struct Step { uint16_t seq; int result; } steps[] = {
      {7, 40},     {6, 0},  {7, 40}, {9, 40},     {65534, 0} /* behind 9 */, {30000, 40},
      {60000, 40}, {65535, 40}, {0, 40}, {1, 40}, {65535, 0}, {2, 40}, {20000, 40}, {19999, 0},
  };
  for (const Step &s : steps)
    EXPECT_EQ(decodeAt(s.seq), s.result) << "sequence " << s.seq;
  EXPECT_EQ(d.s->lastSequence, 20000);
}

TEST(Packets, LostPacketRestartsTheDecoder) {
  std::vector<int16_t> speech = mediatest::ReadWav(mediatest::SpeechPath());
  ASSERT_GE(speech.size(), 160u * 40);
  EncState e;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 3), 160);
  std::vector<std::vector<uint8_t>> packets;
  // The fresh encoder gives these four frames sequences 0 to 3, each packet 7 + 33 = 40 bytes.
  for (int f = 20; f < 24; ++f)
    packets.push_back(Packet(e.s, std::vector<int16_t>(&speech[f * 160], &speech[f * 160 + 160])));
  // Decoding packet 3 after 0 (1 and 2 lost) must equal a fresh decoder's
  // output for packet 3, since a gap restarts the GSM state.
  DecState a, b;
  std::vector<int16_t> outA(160), outB(160);
  ASSERT_EQ(hvdiPacketDecode(packets[0].data(), 40, outA.data(), 160, nullptr, a.s), 160);
  ASSERT_EQ(hvdiPacketDecode(packets[3].data(), 40, outA.data(), 160, nullptr, a.s), 160);
  // b is primed as if packet 2 had just been decoded, so packet 3 arrives in order into a decoder
  // whose GSM state is new.
  ASSERT_TRUE(hvdiSetDecoderCodec(3, b.s));
  b.s->started = 1;
  b.s->lastSequence = 2;
  ASSERT_EQ(hvdiPacketDecode(packets[3].data(), 40, outB.data(), 160, nullptr, b.s), 160);
  EXPECT_EQ(outA, outB);
}

TEST(Packets, CodecSwitch) {
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160);
  EncState gsmEnc, ulawEnc;
  ASSERT_EQ(hvdiEncStateSetCodec(gsmEnc.s, 3), 160);
  ASSERT_EQ(hvdiEncStateSetCodec(ulawEnc.s, 5), 0);
  DecState d;
  std::vector<int16_t> out(160);
  std::vector<uint8_t> p = Packet(gsmEnc.s, tone);
  EXPECT_EQ(hvdiPacketDecode(p.data(), int(p.size()), out.data(), 160, nullptr, d.s), 160);
  EXPECT_EQ(hvdiDecStateGetCodec(d.s), 3u);
  // Sequence 1 keeps the u-law packet ahead of the GSM one at 0, so it is not refused as old.
  ulawEnc.s->sequence = 1;
  p = Packet(ulawEnc.s, tone);
  // u-law carries one byte per sample after the 7-byte header.
  ASSERT_EQ(p.size(), 7u + 160);
  EXPECT_EQ(hvdiPacketDecode(p.data(), int(p.size()), out.data(), 160, nullptr, d.s), 160);
  EXPECT_EQ(hvdiDecStateGetCodec(d.s), 5u);
  for (int i = 0; i < 160; ++i)
    ASSERT_EQ(out[i], Convert_Mulaw2Lin(Convert_Lin2Mulaw(tone[i]))) << "sample " << i;
}

// Short or lying packets: the header's claims are checked against the bytes
// received and the room given before anything is read or written.
TEST(Packets, HostilePacketsStayInBounds) {
  // Bytes 0–1 are the sequence, 2 the codec, 3–4 the packet length, 5–6 the sample count. Odd
  // ADPCM counts need room for the rounded-up even count (5 samples fail at capacity 5, pass at
  // 6); LPC's 12 payload bytes are one 160-sample frame; in the last row the count asks for one
  // 180-sample frame and the leftover bytes cause no refusal.
  struct Row { const char *name; std::vector<uint8_t> bytes; int capacity; int result; } rows[] = {
      {"6 bytes", {0, 0, 5, 0, 6, 0}, 100, 0},
      {"u-law claims 100 samples, carries 3", {0, 0, 5, 0, 10, 0, 100, 1, 2, 3}, 100, 0},
      {"u-law count above capacity", {0, 0, 5, 0, 10, 0, 3, 1, 2, 3}, 2, 0},
      {"u-law exact", {0, 0, 5, 0, 10, 0, 3, 1, 2, 3}, 3, 3},
      {"ADPCM with no state header", {0, 0, 4, 0, 7, 0, 8}, 100, 0},
      {"ADPCM header cut short", {0, 0, 4, 0, 9, 0, 8, 0, 0}, 100, 0},
      {"ADPCM header, no codes", {0, 0, 4, 0, 10, 0, 8, 0, 0, 0}, 100, 0},
      {"ADPCM odd count filling capacity", {0, 0, 4, 0, 13, 0, 5, 0, 0, 0, 1, 2, 3}, 5, 0},
      {"ADPCM odd count with room", {0, 0, 4, 0, 13, 0, 5, 0, 0, 0, 1, 2, 3}, 6, 5},
      {"GSM claims two frames, carries one byte", {0, 0, 3, 0, 8, 1, 64, 0xD0}, 320, 0},
      {"codec 0", {0, 0, 0, 0, 9, 0, 2, 1, 2}, 100, 0},
      {"codec 12", {0, 0, 12, 0, 9, 0, 2, 1, 2}, 100, 0},
      {"LPC one frame", {0, 0, 2, 0, 19, 0, 160, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 160, 160},
      {"LPC frame above capacity", {0, 0, 2, 0, 19, 0, 160, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 159, 0},
      {"LPC claims two frames, carries one", {0, 0, 2, 0, 19, 1, 64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 320, 0},
      {"LPC-10 frame and a piece", {0, 0, 1, 0, 17, 0, 180, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 360, 180},
  };
  for (const Row &r : rows) {
    DecState d;
    std::vector<uint8_t> in(r.bytes);
    std::vector<int16_t> out(size_t(r.capacity) + 64, int16_t(0x7A7A));
    EXPECT_EQ(hvdiPacketDecode(in.data(), int(in.size()), out.data(), r.capacity, nullptr, d.s), r.result)
        << r.name;
    for (size_t i = size_t(r.capacity); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0x7A7A) << r.name << ": sample " << i << " written past the capacity";
  }
}

TEST(Packets, CountMustFitItsField) {
  EncState e;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 5), 0);
  // 70000 samples cannot be stated in the 16-bit count field, so the encode is refused and the
  // sequence stays 0; 1000 samples give 7 + 1000 bytes.
  std::vector<int16_t> many(70000, 100);
  std::vector<uint8_t> p(80000);
  EXPECT_EQ(hvdiPacketEncode(p.data(), 70000, many.data(), 80000, nullptr, e.s), 0);
  EXPECT_EQ(e.s->sequence, 0);
  EXPECT_EQ(hvdiPacketEncode(p.data(), 1000, many.data(), 80000, nullptr, e.s), 1007);
}

TEST(Packets, AdpcmRoundTrip) {
  EncState e;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 4), 0);
  std::vector<int16_t> in = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000};
  // 12 bytes are refused because the fifth sample still needs a whole code byte.
  std::vector<uint8_t> p = Packet(e.s, in, 13);
  ASSERT_EQ(p.size(), 13u) << "7 + 3 + 3 bytes";
  EXPECT_TRUE(Packet(e.s, in, 12).empty());
  DecState d;
  std::vector<int16_t> out(6);
  // Three code bytes decode to six samples, so room for 6 is given, yet only the 5 the count names
  // are reported.
  ASSERT_EQ(hvdiPacketDecode(p.data(), 13, out.data(), 6, nullptr, d.s), 5);
  // The same samples as the core's own decoder of those codes.
  adpcm_state st = {0, 0};
  int16_t expect[6];
  // The codes start at byte 10, after the 7-byte packet header and the 3-byte state header, all
  // zero from a fresh encoder.
  adpcm_decoder(p.data() + 10, expect, 3, &st);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 5), std::vector<int16_t>(expect, expect + 5));
}

// Reads a whole file; a missing one gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The scrambler is Blowfish CFB-64 from a zero vector, keyed by the MD5 of
// the phrase: checked against the openssl tool. Every packet restarts the
// key stream, so two scrambled packets XOR to their plaintexts' XOR: this
// hides nothing, which is why it is never called encryption.
TEST(PacketScrambler, MatchesOpensslAndReusesTheKeyStream) {
  const char *phrase = "correct horse battery";
  mediatest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path + "/phrase", std::ios::binary) << phrase;
  // With -r the hex digest comes first, so its first 32 characters are the key in hex for -K.
  ASSERT_EQ(mediatest::Run({"openssl", "dgst", "-md5", "-r", dir.path + "/phrase"}, dir.path + "/md5"), 0);
  std::vector<uint8_t> md5Out = ReadFile(dir.path + "/md5");
  std::string md5 = std::string(md5Out.begin(), md5Out.end()).substr(0, 32);
  ASSERT_EQ(md5.size(), 32u);

  hvdi_key *key = hvdiNewEncryptionKey(phrase);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(hvdiNewEncryptionKey(nullptr), nullptr);
  std::vector<int16_t> tone = mediatest::Sine(700, 9000, 73);
  // Counts around the 8-byte block: the scrambled part is bytes 5 onward, the 2-byte count plus
  // one byte per sample, so 7 samples give 9 bytes, one block and one byte.
  for (int count : {1, 7, 8, 9, 73}) {
    std::vector<int16_t> in(tone.begin(), tone.begin() + count);
    EncState plainEnc, keyEnc;
    ASSERT_EQ(hvdiEncStateSetCodec(plainEnc.s, 5), 0);
    ASSERT_EQ(hvdiEncStateSetCodec(keyEnc.s, 5), 0);
    std::vector<uint8_t> plain = Packet(plainEnc.s, in);
    std::vector<uint8_t> scrambled = Packet(keyEnc.s, in, 2048, key);
    ASSERT_EQ(plain.size(), size_t(7 + count));
    ASSERT_EQ(scrambled.size(), plain.size());
    // With a key the codec byte becomes 0x85, codec 5 with the top bit set.
    EXPECT_EQ(scrambled[2], 0x85) << count;
    std::string body = dir.path + "/body", ref = dir.path + "/ref";
    std::ofstream(body, std::ios::binary).write(reinterpret_cast<const char *>(&plain[5]), std::streamsize(plain.size() - 5));
    ASSERT_EQ(mediatest::Run({"openssl", "enc", "-bf-cfb", "-provider", "legacy", "-provider", "default",
                              "-K", md5, "-iv", "0000000000000000", "-in", body}, ref), 0);
    EXPECT_EQ(ReadFile(ref), std::vector<uint8_t>(scrambled.begin() + 5, scrambled.end())) << count << " samples";

    // Reading it back needs the key; without one the bytes stay scrambled.
    DecState d;
    std::vector<int16_t> out(static_cast<size_t>(count));
    std::vector<uint8_t> copy = scrambled;
    // Decodes from a copy so scrambled stays as sent; with the key, out must equal the u-law round
    // trip of the input.
    ASSERT_EQ(hvdiPacketDecode(copy.data(), int(copy.size()), out.data(), count, key, d.s), count);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(out[i], Convert_Mulaw2Lin(Convert_Lin2Mulaw(in[i])));
  }

  // Same key stream for every packet: bytes 5-12 are the first cipher block.
  std::vector<int16_t> a = mediatest::Sine(500, 9000, 40), b = mediatest::Sine(1300, 3000, 40);
  EncState ea, eb, ec;
  ASSERT_EQ(hvdiEncStateSetCodec(ea.s, 5), 0);
  ASSERT_EQ(hvdiEncStateSetCodec(eb.s, 5), 0);
  ASSERT_EQ(hvdiEncStateSetCodec(ec.s, 5), 0);
  std::vector<uint8_t> ca = Packet(ea.s, a, 2048, key), cb = Packet(eb.s, b, 2048, key);
  // Both plain packets come from one encoder, so only their sequences differ, and those lie
  // outside bytes 5–12.
  std::vector<uint8_t> pa = Packet(ec.s, a), pb = Packet(ec.s, b);
  for (int i = 5; i < 13; ++i)
    EXPECT_EQ(ca[i] ^ cb[i], pa[i] ^ pb[i]) << "byte " << i;
  // Resetting the sequence makes the header match too, so the whole packet repeats byte for byte.
  ea.s->sequence = 0;
  std::vector<uint8_t> again = Packet(ea.s, a, 2048, key);
  EXPECT_EQ(again, ca) << "the same audio scrambles to the same bytes";
  hvdiDeleteEncryptionKey(key);
}

// libcrypto costs megabytes of resident memory; only a key brings it in. Runs
// in a fresh copy of this program, where no key has been made yet.
TEST(PacketScrambler, CipherLibraryIsMappedByTheFirstKeyOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if libcrypto was absent before the first key, the key was made, and the
  // library is mapped afterwards.
  EXPECT_EXIT(
      {
        const bool before = LibraryMapped("libcrypto");
        hvdi_key *key = hvdiNewEncryptionKey("x");
        const bool after = LibraryMapped("libcrypto");
        hvdiDeleteEncryptionKey(key);
        std::exit(!before && key && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SinglePacket, ScrambledFrameRoundTrip) {
  hvdi_key *key = hvdiNewEncryptionKey("x");
  ASSERT_NE(key, nullptr);
  EncState e;
  DecState d;
  ASSERT_EQ(hvdiEncStateSetCodec(e.s, 11), 0);
  ASSERT_TRUE(hvdiSetDecoderCodec(11, d.s));
  std::vector<int16_t> tone = mediatest::Sine(900, 10000, 50);
  uint8_t coded[52], plain[50];
  // With a key, single-packet encoding needs two bytes of room beyond one per sample, though it
  // returns only the 50 code bytes.
  ASSERT_EQ(VsSinglePacketEncode(coded, 50, tone.data(), 51, key, e.s), 0) << "needs count + 2";
  ASSERT_EQ(VsSinglePacketEncode(coded, 50, tone.data(), 52, key, e.s), 50);
  alawEncode(tone.data(), plain, 50);
  // The scrambled codes must differ from plain a-law of the same tone, while decoding with the key
  // gives back exactly what plain a-law decodes to.
  EXPECT_NE(std::memcmp(coded, plain, 50), 0);
  int16_t out[50];
  ASSERT_EQ(VsSinglePacketDecode(false, coded, 50, out, 50, key, d.s), 50);
  for (int i = 0; i < 50; ++i) {
    int16_t expect;
    alawDecode(&plain[i], &expect, 1);
    ASSERT_EQ(out[i], expect);
  }
  hvdiDeleteEncryptionKey(key);
}

} // namespace

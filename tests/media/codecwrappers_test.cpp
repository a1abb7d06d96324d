// The codec wrappers: frames, RTP timestamps and markers on the sending side;
// frames per payload, gaps and their bounds on the receiving side.
#include "media/codecmodule/g711.h"
#include "media/codecwrappers/qorcodecg711.h"
#include "media/codecwrappers/qorcodecgsm.h"
#include "media/codecwrappers/qorcodecilbc.h"
#include "media/codecwrappers/qorcodecspeex.h"
#include "media/mediatest.h"
#include "settings/settings_fixture.h"

#include <speex/speex.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <fstream>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Encoded {
  uint32_t line, timestamp, codec;
  std::vector<uint8_t> data;
  bool marker;
};

class EncodeSink : public IQorEncodeCodecSink {
 public:
  HRESULT NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload,
                        uint32_t length, bool marker) override {
    out.push_back({line, timestamp, codec, std::vector<uint8_t>(payload, payload + length), marker});
    delete[] payload;
    return 0;
  }
  std::vector<Encoded> out;
};

struct Decoded {
  bool gap;  // a null block: lost samples
  uint32_t count;
  std::vector<short> samples;
};

class DecodeSink : public IQorDecodeCodecSink {
 public:
  HRESULT NotifyDecoded(uint32_t line, short *samples, uint32_t count) override {
    lines.push_back(line);
    out.push_back({samples == nullptr, count, samples ? std::vector<short>(samples, samples + count) : std::vector<short>()});
    delete[] samples;
    return 0;
  }
  uint32_t Total() const {
    uint32_t n = 0;
    for (const Decoded &d : out)
      n += d.count;
    return n;
  }
  std::vector<short> Samples() const {
    std::vector<short> s;
    for (const Decoded &d : out)
      s.insert(s.end(), d.samples.begin(), d.samples.end());
    return s;
  }
  std::string Counts() const {
    std::string s;
    for (const Decoded &d : out)
      s += (s.empty() ? "" : ",") + std::string(d.gap ? "-" : "") + std::to_string(d.count);
    return s;
  }
  std::vector<uint32_t> lines;
  std::vector<Decoded> out;
};

// Holds one reference to a started wrapper.
template <class T>
struct Held {
  explicit Held(T *p) : w(p) {}
  ~Held() {
    if (w)
      w->Unreference();
  }
  T *operator->() const { return w; }
  T *w;
};

Held<IQorEncodeCodec> StartEncoder(uint32_t codec, uint32_t frame, EncodeSink *sink, uint32_t line = 4) {
  IQorEncodeCodec *e = QorCreateEncodeCodec(codec, frame);
  e->Setup(line, 0, sink);
  e->Start();
  return Held<IQorEncodeCodec>(e);
}

Held<IQorDecodeCodec> StartDecoder(uint32_t codec, uint32_t frame, DecodeSink *sink, uint32_t line = 4) {
  IQorDecodeCodec *d = QorCreateDecodeCodec(codec, frame);
  d->Setup(line, 0, sink);
  d->Start();
  return Held<IQorDecodeCodec>(d);
}

// Encodes a 440 Hz tone in 160-sample blocks and returns the payloads.
std::vector<Encoded> EncodeTone(uint32_t codec, int blocks) {
  EncodeSink sink;
  auto e = StartEncoder(codec, 0, &sink);
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160 * blocks);
  for (int b = 0; b < blocks; ++b)
    e->Encode(tone.data() + 160 * b, 160, 0);
  return sink.out;
}

class CodecWrappers : public SettingsTest {};

// Encoders: frames, running timestamps from each codec's first value, the
// marker on the first packet and on the first packet after left-out silence.
TEST_F(CodecWrappers, EncodersStampFramesAndMarkTalkspurts) {
  struct Row {
    const char *name;
    uint32_t codec;
    uint32_t frame;  // samples per packet
    uint32_t first;  // first timestamp
    uint32_t bytes;  // payload length, 0: any
  } rows[] = {
      {"pcmu", kQorCodecG711U, 160, 160, 160}, {"pcma", kQorCodecG711A, 160, 160, 160},
      {"gsm", kQorCodecGSM, 160, 160, 33},     {"speex", kQorCodecSpeex, 160, 240, 0},
      {"ilbc", kQorCodeciLBC, 240, 240, 50},
  };
  std::vector<int16_t> speech = mediatest::ReadWav(mediatest::SpeechPath());
  ASSERT_GT(speech.size(), 160u * 40);
  for (const Row &r : rows) {
    EncodeSink sink;
    auto e = StartEncoder(r.codec, 0, &sink, 9);
    // 12 blocks, then 480 samples left out, then 12 blocks, then 800 left out and 6 blocks.
    size_t at = 0;
    auto feed = [&](int blocks, uint32_t silent) {
      for (int b = 0; b < blocks; ++b, at += 160)
        e->Encode(speech.data() + at, 160, b == 0 ? silent : 0);
    };
    feed(12, 0);
    feed(12, 480);
    feed(6, 800);
    ASSERT_GE(sink.out.size(), 2u) << r.name;
    EXPECT_EQ(sink.out[0].timestamp, r.first) << r.name;
    uint32_t expect = r.first;
    std::vector<size_t> marked;
    for (size_t i = 0; i < sink.out.size(); ++i) {
      const Encoded &p = sink.out[i];
      EXPECT_EQ(p.line, 9u) << r.name;
      EXPECT_EQ(p.codec, r.codec) << r.name;
      if (r.bytes)
        EXPECT_EQ(p.data.size(), r.bytes) << r.name << " packet " << i;
      else
        EXPECT_TRUE(!p.data.empty() && p.data.size() <= 160) << r.name;
      if (p.marker)
        marked.push_back(i);
      if (p.timestamp != expect) {
        // A jump: the silence left out; the packet carries the marker.
        EXPECT_TRUE(p.marker) << r.name << " packet " << i << " jumps without a marker";
        EXPECT_TRUE(p.timestamp - expect == 480 || p.timestamp - expect == 800)
            << r.name << " jump " << p.timestamp - expect;
      }
      expect = p.timestamp + r.frame;
    }
    // The first packet, the first after 480 left out and the first after 800.
    ASSERT_EQ(marked.size(), 3u) << r.name;
    EXPECT_EQ(marked[0], 0u) << r.name;
    EXPECT_EQ(sink.out[marked[1]].timestamp - sink.out[marked[1] - 1].timestamp, r.frame + 480) << r.name;
    EXPECT_EQ(sink.out[marked[2]].timestamp - sink.out[marked[2] - 1].timestamp, r.frame + 800) << r.name;
  }
}

TEST_F(CodecWrappers, G711EncoderBuffersPartialFrames) {
  EncodeSink sink;
  auto e = StartEncoder(kQorCodecG711U, 160, &sink);
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 1000);
  e->Encode(tone.data(), 100, 0);
  EXPECT_TRUE(sink.out.empty());
  e->Encode(tone.data() + 100, 100, 0);
  ASSERT_EQ(sink.out.size(), 1u);
  EXPECT_EQ(sink.out[0].timestamp, 160u);
  std::vector<uint8_t> expect(160);
  ulawEncode(tone.data(), expect.data(), 160);
  EXPECT_EQ(sink.out[0].data, expect);
  // The 40 samples still buffered begin the next frame.
  e->Encode(tone.data() + 200, 120, 0);
  ASSERT_EQ(sink.out.size(), 2u);
  ulawEncode(tone.data() + 160, expect.data(), 160);
  EXPECT_EQ(sink.out[1].data, expect);
  EXPECT_EQ(sink.out[1].timestamp, 320u);
  // Stopped, and with missing arguments, nothing is sent.
  e->Encode(nullptr, 160, 0);
  e->Encode(tone.data(), 0, 0);
  e->Stop();
  e->Encode(tone.data(), 160, 0);
  EXPECT_EQ(sink.out.size(), 2u);
}

// The peer's frame= value sizes the G.711 frames only within 80..480 samples
// in steps of 80; anything else takes the SamplesPerFrame setting, itself held
// to the same rule.
TEST_F(CodecWrappers, G711FrameLengthIsBounded) {
  struct Row {
    uint32_t frame;
    const char *setting;  // g711u/g711a:SamplesPerFrame, null: built-in (160)
    uint32_t spf;
  } rows[] = {
      {0, nullptr, 160},          {4000000000u, nullptr, 160}, {1, nullptr, 160},    {240, nullptr, 240},
      {80, nullptr, 80},          {480, nullptr, 480},         {560, nullptr, 160},  {100, nullptr, 160},
      {0, "240", 240},            {1, "320", 320},             {0, "0", 160},        {4000000000u, "4000000000", 160},
      {1, "7", 160},              {320, "80", 320},
  };
  for (bool ulaw : {true, false}) {
    const char *key = ulaw ? "g711u:SamplesPerFrame" : "g711a:SamplesPerFrame";
    for (const Row &r : rows) {
      if (r.setting)
        QorSetIniString(key, r.setting, true);
      else
        QorDeleteIni(key);
      std::string name = std::string(ulaw ? "pcmu" : "pcma") + " frame=" + std::to_string(r.frame) +
                         " setting=" + (r.setting ? r.setting : "-");
      EXPECT_EQ(QorG711SamplesPerFrame(ulaw, r.frame), r.spf) << name;

      EncodeSink sink;
      auto e = StartEncoder(ulaw ? kQorCodecG711U : kQorCodecG711A, r.frame, &sink);
      std::vector<int16_t> block(960, 1000);
      e->Encode(block.data(), 960, 0);
      ASSERT_EQ(sink.out.size(), 960 / r.spf) << name;
      EXPECT_EQ(sink.out[0].data.size(), r.spf) << name;
      EXPECT_EQ(sink.out[0].timestamp, r.spf) << name;

      // The decoder reports a gap in pieces of one frame.
      DecodeSink dsink;
      auto d = StartDecoder(ulaw ? kQorCodecG711U : kQorCodecG711A, r.frame, &dsink);
      uint8_t payload[160] = {};
      d->Decode(1000, payload, 160);
      d->Decode(1160 + 960, payload, 160);
      uint32_t pieces = 0;
      for (const Decoded &x : dsink.out)
        if (x.gap) {
          EXPECT_LE(x.count, r.spf) << name;
          ++pieces;
        }
      EXPECT_EQ(pieces, (960 + r.spf - 1) / r.spf) << name;
      QorDeleteIni(key);
    }
  }
}

// Fill before a payload: a forward jump of at most 5999 samples is filled with
// at most 960 samples; a larger jump, or one backwards, resynchronises.
TEST_F(CodecWrappers, GapsAreFilledWithinBounds) {
  struct Row {
    uint32_t expected, timestamp, fill;
  } rows[] = {
      {0, 5000, 0},         {1000, 1000, 0},      {1000, 1500, 500},     {1000, 1960, 960},
      {1000, 3000, 960},    {1000, 6999, 960},    {1000, 7000, 0},       {1000, 7001, 0},
      {1000, 999, 0},       {1000, 1000 + 0x80000000u, 0},               {0xFFFFFF00u, 0x40, 0x140},
      {5, 5 + 0x7FFFFFFFu, 0},
  };
  for (const Row &r : rows)
    EXPECT_EQ(QorCodecGapToFill(r.expected, r.timestamp), r.fill) << r.expected << " -> " << r.timestamp;
}

// Per codec: a payload after a known one, with the next timestamp jumped by
// the row's amount. The fill (concealed frames or lost-sample reports) stays
// within 960 samples; a jump of 2^31 fills nothing and returns at once.
TEST_F(CodecWrappers, DecodersBoundTheirFill) {
  struct Codec {
    const char *name;
    uint32_t codec;
    uint32_t frame;
  } codecs[] = {{"pcmu", kQorCodecG711U, 160},
                {"speex", kQorCodecSpeex, 160},
                {"ilbc", kQorCodeciLBC, 240},
                {"gsm", kQorCodecGSM, 160}};
  struct Jump {
    uint32_t jump;   // beyond the expected timestamp
    uint32_t fill;   // samples of fill expected (whole frames for Speex and iLBC)
  };
  for (const Codec &c : codecs) {
    std::vector<Encoded> packets = EncodeTone(c.codec, 12);
    ASSERT_GE(packets.size(), 4u) << c.name;
    const Jump jumps[] = {{0, 0},
                          {c.frame, c.frame},
                          {2 * c.frame, 2 * c.frame},
                          {2000, 960},
                          {5999, 960},
                          {6000, 0},
                          {0x80000000u, 0},
                          {0xFFFFFFFFu - 1000, 0}};
    for (const Jump &j : jumps) {
      DecodeSink sink;
      auto d = StartDecoder(c.codec, 0, &sink);
      const uint32_t t0 = 100000;
      d->Decode(t0, packets[0].data.data(), uint32_t(packets[0].data.size()));
      const uint32_t first = sink.Total();
      ASSERT_EQ(first, c.frame) << c.name;
      sink.out.clear();
      // A hostile jump costs no more than the payload's own frame: nothing
      // but that frame comes out.
      d->Decode(t0 + c.frame + j.jump, packets[1].data.data(), uint32_t(packets[1].data.size()));
      EXPECT_EQ(sink.Total(), j.fill + c.frame) << c.name << " jump " << j.jump << ": " << sink.Counts();
      // The payload's own frame comes last and is real audio.
      ASSERT_FALSE(sink.out.empty());
      EXPECT_FALSE(sink.out.back().gap) << c.name;
      // Decoding resumes from the payload: the next one in sequence fills nothing.
      sink.out.clear();
      d->Decode(t0 + 2 * c.frame + j.jump, packets[2].data.data(), uint32_t(packets[2].data.size()));
      EXPECT_EQ(sink.Total(), c.frame) << c.name << " after jump " << j.jump;
    }
  }
}

// A GSM decoder that misses frames substitutes the last good one, fading:
// the tone goes on at first, quieter with each repeat, and the decoding after
// the gap carries on.
TEST_F(CodecWrappers, GSMConcealsMissingFramesFadingOut) {
  std::vector<Encoded> packets = EncodeTone(kQorCodecGSM, 16);
  ASSERT_GE(packets.size(), 14u);
  DecodeSink sink;
  auto d = StartDecoder(kQorCodecGSM, 0, &sink);
  for (int i = 0; i < 3; ++i)
    d->Decode(packets[i].timestamp, packets[i].data.data(), uint32_t(packets[i].data.size()));
  // Six frames lost: all six filled (the most a gap is filled with).
  d->Decode(packets[9].timestamp, packets[9].data.data(), uint32_t(packets[9].data.size()));
  ASSERT_EQ(sink.Counts(), "160,160,160,160,160,160,160,160,160,160");
  auto energy = [&](size_t frame) {
    double e = 0;
    for (short s : sink.out[frame].samples)
      e += double(s) * s;
    return e / 160;
  };
  EXPECT_GT(energy(3), energy(2) / 4);      // the first repeat goes on nearly as loud
  EXPECT_LT(energy(5), energy(3));          // then fades
  EXPECT_LT(energy(8), energy(2) / 8);
  EXPECT_GT(energy(9), energy(2) / 4);      // and the voice is back after the gap
}

// The literal gap example: a Speex decoder that expects 320 and gets 640
// conceals two frames before the payload's own.
TEST_F(CodecWrappers, SpeexConcealsMissingFrames) {
  std::vector<Encoded> packets = EncodeTone(kQorCodecSpeex, 6);
  DecodeSink sink;
  auto d = StartDecoder(kQorCodecSpeex, 0, &sink);
  d->Decode(160, packets[0].data.data(), uint32_t(packets[0].data.size()));
  d->Decode(640, packets[3].data.data(), uint32_t(packets[3].data.size()));
  EXPECT_EQ(sink.Counts(), "160,160,160,160");
  // The concealed frames continue the tone rather than falling silent.
  double energy = 0;
  for (short s : sink.out[1].samples)
    energy += double(s) * s;
  EXPECT_GT(energy / 160, 1000.0);
}

// Several frames in one payload: every frame is decoded, and the expected
// timestamp moves by all of them.
TEST_F(CodecWrappers, EveryFrameOfAPayloadIsDecoded) {
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160 * 12);

  // Speex: two frames packed as one bit stream, as a sender with two frames
  // per packet writes them.
  {
    void *enc = speex_encoder_init(&speex_nb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    float f[160];
    for (int i = 0; i < 160; ++i)
      f[i] = tone[i];
    speex_encode(enc, f, &bits);
    for (int i = 0; i < 160; ++i)
      f[i] = tone[160 + i];
    speex_encode(enc, f, &bits);
    speex_bits_insert_terminator(&bits);
    char two[200];
    int n = speex_bits_write(&bits, two, sizeof(two));
    for (int i = 0; i < 160; ++i)
      f[i] = tone[320 + i];
    speex_bits_reset(&bits);
    speex_encode(enc, f, &bits);
    char one[200];
    int m = speex_bits_write(&bits, one, sizeof(one));
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);

    DecodeSink sink;
    auto d = StartDecoder(kQorCodecSpeex, 0, &sink);
    d->Decode(1000, reinterpret_cast<unsigned char *>(two), uint32_t(n));
    EXPECT_EQ(sink.Counts(), "160,160");
    // The next packet follows at +320: nothing concealed in between.
    d->Decode(1320, reinterpret_cast<unsigned char *>(one), uint32_t(m));
    EXPECT_EQ(sink.Counts(), "160,160,160");
  }

  // iLBC: whole frames only, 50-byte (30 ms) or 38-byte (20 ms) ones; a
  // partial frame is dropped, never padded.
  {
    std::vector<Encoded> p = EncodeTone(kQorCodeciLBC, 12);
    ASSERT_GE(p.size(), 4u);
    struct Row {
      size_t bytes;
      const char *counts;
    } rows[] = {{50, "240"}, {100, "240,240"}, {150, "240,240,240"}, {38, "160"}, {76, "160,160"},
                {75, ""},    {99, ""},          {49, ""}};
    std::vector<uint8_t> all;
    for (int i = 0; i < 3; ++i)
      all.insert(all.end(), p[i].data.begin(), p[i].data.end());
    for (const Row &r : rows) {
      DecodeSink sink;
      auto d = StartDecoder(kQorCodeciLBC, 0, &sink);
      d->Decode(240, all.data(), uint32_t(r.bytes));
      EXPECT_EQ(sink.Counts(), r.counts) << r.bytes << " bytes";
    }
    // Two frames advance the expected timestamp by 480.
    DecodeSink sink;
    auto d = StartDecoder(kQorCodeciLBC, 0, &sink);
    d->Decode(240, all.data(), 100);
    d->Decode(720, all.data() + 100, 50);
    EXPECT_EQ(sink.Counts(), "240,240,240");

    // The two frames of one payload decode exactly as when sent one by one.
    DecodeSink single;
    auto s = StartDecoder(kQorCodeciLBC, 0, &single);
    s->Decode(240, all.data(), 50);
    s->Decode(480, all.data() + 50, 50);
    std::vector<short> got = sink.Samples();
    ASSERT_GE(got.size(), 480u);
    EXPECT_EQ(std::vector<short>(got.begin(), got.begin() + 480), single.Samples());
  }

  // GSM: 33-byte frames; a short remainder is ignored. The decoder restarts
  // only before the first frame of a payload, so two frames in one payload
  // decode exactly as two payloads in sequence.
  {
    std::vector<Encoded> p = EncodeTone(kQorCodecGSM, 4);
    std::vector<uint8_t> all;
    for (int i = 0; i < 2; ++i)
      all.insert(all.end(), p[i].data.begin(), p[i].data.end());
    struct Row {
      uint32_t bytes;
      const char *counts;
    } rows[] = {{66, "160,160"}, {65, "160"}, {33, "160"}, {32, ""}};
    for (const Row &r : rows) {
      DecodeSink sink;
      auto d = StartDecoder(kQorCodecGSM, 0, &sink);
      d->Decode(160, all.data(), r.bytes);
      EXPECT_EQ(sink.Counts(), r.counts) << r.bytes << " bytes";
    }
    DecodeSink together, apart;
    auto a = StartDecoder(kQorCodecGSM, 0, &together);
    auto b = StartDecoder(kQorCodecGSM, 0, &apart);
    a->Decode(160, all.data(), 66);
    b->Decode(160, all.data(), 33);
    b->Decode(320, all.data() + 33, 33);
    EXPECT_EQ(together.Samples(), apart.Samples());
  }
}

// A lost iLBC frame is concealed by the decoder's own loss concealment, once
// per missing frame: the output is what the library gives for the same
// sequence of calls, not a decoded frame of zero bytes.
TEST_F(CodecWrappers, ILBCGapsUseTheDecodersConcealment) {
  std::vector<Encoded> p = EncodeTone(kQorCodeciLBC, 20);
  ASSERT_GE(p.size(), 6u);
  DecodeSink sink;
  auto d = StartDecoder(kQorCodeciLBC, 0, &sink);
  d->Decode(240, p[0].data.data(), 50);
  d->Decode(480, p[1].data.data(), 50);
  d->Decode(1200, p[4].data.data(), 50);  // frames 2 and 3 lost
  ASSERT_EQ(sink.Counts(), "240,240,240,240,240");

  TILBCDecoder ref;
  std::memset(&ref, 0, sizeof(ref));
  ASSERT_EQ(initDecode(&ref, 30, 1), 240);
  std::vector<short> expect;
  auto take = [&](const unsigned char *frame, int mode) {
    float out[240];
    ASSERT_EQ(iLBC_decode(out, frame, 50, &ref, mode), 240);
    for (float v : out)
      expect.push_back(short(v < -32768.f ? -32768.f : (v > 32767.f ? 32767.f : v)));
  };
  unsigned char none[50] = {};
  take(p[0].data.data(), 1);
  take(p[1].data.data(), 1);
  take(none, 0);
  take(none, 0);
  take(p[4].data.data(), 1);
  EXPECT_EQ(sink.Samples(), expect);
  // Concealment continues the tone instead of falling silent.
  double energy = 0;
  for (short s : sink.out[2].samples)
    energy += double(s) * s;
  EXPECT_GT(energy / 240, 1000.0);
}

TEST_F(CodecWrappers, GsmAndG711DecodeWhatTheyAreGiven) {
  // G.711: the whole payload in one block; the literal gap example.
  DecodeSink sink;
  auto d = StartDecoder(kQorCodecG711U, 160, &sink, 2);
  uint8_t payload[200];
  for (int i = 0; i < 200; ++i)
    payload[i] = uint8_t(i);
  d->Decode(800, payload, 200);
  ASSERT_EQ(sink.Counts(), "200");
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(sink.out[0].samples[i], Convert_Mulaw2Lin(uint8_t(i)));
  sink.out.clear();
  d->Decode(1500, payload, 160);  // expected 1000
  EXPECT_EQ(sink.Counts(), "-160,-160,-160,-20,160");
  for (uint32_t line : sink.lines)
    EXPECT_EQ(line, 2u);
  // A restart keeps the G.711 decoder's expected timestamp; stopped, it ignores payloads.
  d->Stop();
  d->Decode(1660, payload, 160);
  EXPECT_EQ(sink.out.size(), 5u);
  d->Start();
  sink.out.clear();
  d->Decode(1760, payload, 160);
  EXPECT_EQ(sink.Counts(), "-100,160");
}

}  // namespace

namespace {

// iLBC in both modes as RFC 3952 has them: a peer that asks for 20 ms gets
// 38-byte frames every 160 samples, which ffmpeg's own decoder takes; a
// receiver follows the mode each packet's length shows.
TEST_F(CodecWrappers, ILBCTwentyAndThirtyMillisecondModes) {
  std::vector<int16_t> speech = mediatest::ReadWav(mediatest::SpeechPath());
  ASSERT_GT(speech.size(), 160u * 100);
  struct Row {
    uint32_t frameLength;  // as negotiated
    uint32_t mode;
    uint32_t samples;
    uint32_t bytes;
  } rows[] = {{160, 20, 160, 38}, {240, 30, 240, 50}, {0, 30, 240, 50}};
  for (const Row &r : rows) {
    EncodeSink sink;
    auto e = StartEncoder(kQorCodeciLBC, r.frameLength, &sink);
    for (size_t at = 0; at + 160 <= 160 * 96; at += 160)
      e->Encode(speech.data() + at, 160, 0);
    ASSERT_EQ(sink.out.size(), 160u * 96 / r.samples) << r.frameLength;
    for (size_t i = 0; i < sink.out.size(); ++i) {
      ASSERT_EQ(sink.out[i].data.size(), r.bytes) << r.frameLength;
      EXPECT_EQ(sink.out[i].timestamp, r.samples * (i + 1)) << r.frameLength;
    }
    // Our decoder, fed the packets, gives what the library gives in that
    // mode; ffmpeg's decoder, on the storage form, agrees with the library
    // (both without the enhancer).
    DecodeSink decoded;
    auto d = StartDecoder(kQorCodeciLBC, 0, &decoded);
    std::string file = r.mode == 20 ? "#!iLBC20\n" : "#!iLBC30\n";
    TILBCDecoder enhanced, plain;
    ASSERT_EQ(initDecode(&enhanced, int(r.mode), 1), int(r.samples));
    ASSERT_EQ(initDecode(&plain, int(r.mode), 0), int(r.samples));
    std::vector<short> expected, ours;
    for (const Encoded &p : sink.out) {
      d->Decode(p.timestamp, p.data.data(), uint32_t(p.data.size()));
      file.append(p.data.begin(), p.data.end());
      float out[240];
      ASSERT_EQ(iLBC_decode(out, p.data.data(), p.data.size(), &enhanced, 1), int(r.samples));
      for (uint32_t i = 0; i < r.samples; ++i)
        expected.push_back(short(std::clamp(out[i], -32768.0f, 32767.0f)));
      ASSERT_EQ(iLBC_decode(out, p.data.data(), p.data.size(), &plain, 1), int(r.samples));
      for (uint32_t i = 0; i < r.samples; ++i)
        ours.push_back(short(std::clamp(out[i], -32768.0f, 32767.0f)));
    }
    EXPECT_EQ(decoded.Samples(), expected) << r.frameLength;
    mediatest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string lbc = dir.path + "/sent.lbc", raw = dir.path + "/ff.raw";
    std::ofstream(lbc, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    ASSERT_EQ(mediatest::Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", lbc, "-f", "s16le",
                              "-y", raw}),
              0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), ours.size() * 2) << "ffmpeg did not take every frame";
    // ffmpeg's first two frames are off; after them it agrees.
    double sig = 0, err = 0;
    for (size_t i = 2 * r.samples; i < ours.size(); ++i) {
      const short ff = static_cast<short>(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
      sig += double(ours[i]) * ours[i];
      err += (double(ours[i]) - ff) * (double(ours[i]) - ff);
    }
    EXPECT_GT(10 * std::log10(sig / (err + 1e-9)), 30.0) << r.frameLength;
  }

  // A peer that changes its mode mid-call is followed at once.
  EncodeSink thirty, twenty;
  auto e30 = StartEncoder(kQorCodeciLBC, 240, &thirty);
  auto e20 = StartEncoder(kQorCodeciLBC, 160, &twenty);
  for (size_t at = 0; at < 160 * 6; at += 160) {
    e30->Encode(speech.data() + at, 160, 0);
    e20->Encode(speech.data() + at, 160, 0);
  }
  DecodeSink mixed;
  auto d = StartDecoder(kQorCodeciLBC, 0, &mixed);
  d->Decode(240, thirty.out[0].data.data(), 50);
  d->Decode(480, twenty.out[1].data.data(), 38);
  d->Decode(640, twenty.out[2].data.data(), 38);
  d->Decode(800, thirty.out[2].data.data(), 50);
  EXPECT_EQ(mixed.Counts(), "240,160,160,240");
}

}  // namespace

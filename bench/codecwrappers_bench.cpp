// Time per 20 ms of audio through each codec wrapper against the same codec
// library called directly, for encoding and decoding. The wrapper's share
// covers framing, timestamps, the fresh output blocks and the sink call.
#include "settings/qorsettings.h"
#include "media/codecmodule/g711.h"
#include "media/codecmodule/hvdi.h"
#include "media/codecwrappers/qorcodecwrapper.h"
#include "media/ilbc/ilbc.h"
#include "media/mediatest.h"

#include <gsm.h>
#include <speex/speex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

typedef std::vector<int16_t> Pcm;

volatile int g_sink;

// Receives encoder payloads and decoder samples and takes ownership of both, freeing each buffer
// with delete[].
class Sink : public IQorEncodeCodecSink, public IQorDecodeCodecSink {
 public:
  HRESULT NotifyEncoded(uint32_t, uint32_t timestamp, uint32_t, unsigned char *payload, uint32_t length,
                        bool) override {
    // Records only during the untimed first pass, so timed rounds do not grow the vectors.
    if (keep) {
      payloads.emplace_back(payload, payload + length);
      stamps.push_back(timestamp);
    }
    // Reading the data keeps the delivery from being optimised away.
    g_sink = payload[0];
    delete[] payload;
    return 0;
  }
  HRESULT NotifyDecoded(uint32_t, short *samples, uint32_t count) override {
    // Reads the last sample when there is a buffer, and writes 0 when the pointer is null.
    g_sink = samples ? samples[count - 1] : 0;
    delete[] samples;
    return 0;
  }
  bool keep = false;
  // Payloads and their timestamps, kept at matching indexes for the decode rounds.
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint32_t> stamps;
};

// Best of five rounds over the whole signal, in ns per 20 ms of audio.
double Time(const std::function<void()> &round, double blocks) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    round();
    auto t1 = std::chrono::steady_clock::now();
    // Each round covers the whole signal, so dividing by the count of 160-sample blocks gives time
    // per 20 ms.
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks);
  }
  return best;
}

void Row(const char *name, const char *what, double wrapper, double direct) {
  // Overhead is relative to the direct call: wrapper 1100 ns against 1000 ns prints +10.0 %.
  std::printf("%-6s %-7s wrapper %9.0f ns   library %9.0f ns   overhead %+6.1f %%\n", name, what, wrapper, direct,
              100.0 * (wrapper - direct) / direct);
}

}  // namespace

int main() {
  Pcm pcm = mediatest::ReadWav(mediatest::SpeechPath());
  // Truncates to a multiple of 480 so both the 160-sample loops and the 240-sample iLBC loops end
  // on whole frames; 48100 samples become 48000.
  pcm.resize(pcm.size() / 480 * 480);
  // Input shorter than 480 samples becomes empty here.
  if (pcm.empty()) {
    std::fprintf(stderr, "no input\n");
    return 1;
  }
  // All codecs, iLBC included, are divided by the 160-sample block count, so every row is per 20
  // ms.
  const double blocks = double(pcm.size() / 160);
  std::vector<float> pcmf(pcm.begin(), pcm.end());

  struct Codec {
    const char *name;
    uint32_t codec;
  } codecs[] = {{"pcmu", kQorCodecG711U}, {"pcma", kQorCodecG711A}, {"gsm", kQorCodecGSM},
                {"speex", kQorCodecSpeex}, {"ilbc", kQorCodeciLBC}};
  for (const Codec &c : codecs) {
    Sink sink;
    // The payloads for the decoders, made once.
    {
      // Records once the payloads and timestamps that every decode round replays.
      sink.keep = true;
      IQorEncodeCodec *e = QorCreateEncodeCodec(c.codec, 160);
      e->Setup(1, 0, &sink);
      e->Start();
      for (size_t at = 0; at < pcm.size(); at += 160)
        e->Encode(pcm.data() + at, 160, 0);
      e->Unreference();
      // From here the sink only frees what it receives.
      sink.keep = false;
    }
    // Each timed round also creates, sets up, starts and releases the codec.
    double wrapEnc = Time(
        [&] {
          IQorEncodeCodec *e = QorCreateEncodeCodec(c.codec, 160);
          e->Setup(1, 0, &sink);
          e->Start();
          for (size_t at = 0; at < pcm.size(); at += 160)
            e->Encode(pcm.data() + at, 160, 0);
          e->Unreference();
        },
        blocks);
    double wrapDec = Time(
        [&] {
          IQorDecodeCodec *d = QorCreateDecodeCodec(c.codec, 160);
          d->Setup(1, 0, &sink);
          d->Start();
          for (size_t i = 0; i < sink.payloads.size(); ++i)
            d->Decode(sink.stamps[i], sink.payloads[i].data(), uint32_t(sink.payloads[i].size()));
          d->Unreference();
        },
        blocks);

    double libEnc = 0, libDec = 0;
    uint8_t bytes[200];
    short out[240];
    // Direct library calls on the same blocks, for the comparison column.
    if (c.codec == kQorCodecG711U || c.codec == kQorCodecG711A) {
      bool u = c.codec == kQorCodecG711U;
      libEnc = Time(
          [&] {
            for (size_t at = 0; at < pcm.size(); at += 160) {
              u ? ulawEncode(pcm.data() + at, bytes, 160) : alawEncode(pcm.data() + at, bytes, 160);
              g_sink = bytes[0];
            }
          },
          blocks);
      libDec = Time(
          [&] {
            for (const auto &p : sink.payloads) {
              u ? ulawDecode(p.data(), out, 160) : alawDecode(p.data(), out, 160);
              g_sink = out[159];
            }
          },
          blocks);
    } else if (c.codec == kQorCodecGSM) {
      libEnc = Time(
          [&] {
            // Creating the state inside the round matches the wrapper rounds, which also create
            // their codec.
            gsm g = gsm_create();
            for (size_t at = 0; at < pcm.size(); at += 160) {
              // const_cast because the library functions take non-const pointers.
              gsm_encode(g, const_cast<gsm_signal *>(pcm.data() + at), bytes);
              g_sink = bytes[0];
            }
            gsm_destroy(g);
          },
          blocks);
      libDec = Time(
          [&] {
            gsm g = gsm_create();
            for (const auto &p : sink.payloads) {
              gsm_decode(g, const_cast<gsm_byte *>(p.data()), out);
              g_sink = out[159];
            }
            gsm_destroy(g);
          },
          blocks);
    } else if (c.codec == kQorCodecSpeex) {
      libEnc = Time(
          [&] {
            void *st = speex_encoder_init(&speex_nb_mode);
            // The wrapper's own settings.
            spx_int32_t q = spx_int32_t(QorGetIniDWORD("Speex:SpeexQuality", 8));
            spx_int32_t x = spx_int32_t(QorGetIniDWORD("Speex:SpeexComplexity", 4));
            speex_encoder_ctl(st, SPEEX_SET_QUALITY, &q);
            speex_encoder_ctl(st, SPEEX_SET_COMPLEXITY, &x);
            SpeexBits bits;
            speex_bits_init(&bits);
            float f[160];
            for (size_t at = 0; at < pcm.size(); at += 160) {
              // Speex takes float input, so each block is converted first.
              std::copy(pcm.begin() + at, pcm.begin() + at + 160, f);
              // Reset so the bits hold only this frame.
              speex_bits_reset(&bits);
              speex_encode(st, f, &bits);
              // Returns the bytes written, at most 160.
              g_sink = speex_bits_write(&bits, reinterpret_cast<char *>(bytes), 160);
            }
            speex_bits_destroy(&bits);
            speex_encoder_destroy(st);
          },
          blocks);
      libDec = Time(
          [&] {
            void *st = speex_decoder_init(&speex_nb_mode);
            SpeexBits bits;
            speex_bits_init(&bits);
            float f[160];
            for (const auto &p : sink.payloads) {
              speex_bits_read_from(&bits, reinterpret_cast<const char *>(p.data()), int(p.size()));
              speex_decode(st, &bits, f);
              for (int i = 0; i < 160; ++i)
                out[i] = short(f[i]);
              g_sink = out[159];
            }
            speex_bits_destroy(&bits);
            speex_decoder_destroy(st);
          },
          blocks);
    } else {
      libEnc = Time(
          [&] {
            TILBCEncoder enc{};
            // 30 ms mode, 240 samples per frame, which is why this loop steps by 240.
            initEncode(&enc, 30);
            float f[240];
            for (size_t at = 0; at < pcm.size(); at += 240) {
              std::copy(pcm.begin() + at, pcm.begin() + at + 240, f);
              iLBC_encode(bytes, f, &enc);
              g_sink = bytes[0];
            }
          },
          blocks);
      libDec = Time(
          [&] {
            TILBCDecoder dec{};
            initDecode(&dec, 30, 1);
            float f[240];
            for (const auto &p : sink.payloads) {
              // 50 bytes is the size of one 30 ms iLBC frame.
              iLBC_decode(f, p.data(), 50, &dec, 1);
              for (int i = 0; i < 240; ++i)
                out[i] = short(f[i]);
              g_sink = out[239];
            }
          },
          blocks);
    }
    Row(c.name, "encode", wrapEnc, libEnc);
    Row(c.name, "decode", wrapDec, libDec);
  }
  return 0;
}

// Times our iLBC encoder and decoder per 30 ms frame: decoding beside ffmpeg's
// iLBC decoder called through libavcodec in the same program, encoding beside
// the GSM and Speex encoders (both normalised to 30 ms of audio). Prints ratios.
#include "media/ilbc/ilbc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

extern "C" {
#include <gsm/gsm.h>
#include <libavcodec/avcodec.h>
}
#include <speex/speex.h>

namespace {

// The first decoded sample of each timed decode is stored here; a volatile store cannot be
// dropped, so the compiler cannot discard the decoder's output as unused.
volatile float g_sink;

// Best of five rounds, in ns per call.
double Time(const std::function<void(int)>& call, int perRound) {
  // Starts above any real time so the first round always replaces it; the result is the fastest of
  // the five rounds' per-call averages.
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // The call gets the index 0 to perRound-1; callers take it modulo their frame count to cycle
    // through the input again and again.
    for (int i = 0; i < perRound; ++i) call(i);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / perRound);
  }
  return best;
}

void Row(const char* name, double ours, const char* refName, double ref) {
  // Both columns are nanoseconds per call, so a ratio above 1 means ours is slower than the
  // reference.
  std::printf("%-22s %9.0f ns   %-30s %9.0f ns   ratio %.2f\n", name, ours, refName, ref, ours / ref);
}

}  // namespace

int main() {
  std::ifstream f(std::string(FENWA_TEST_DATA) + "/ilbc/speech.s16", std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(f)), {});
  std::vector<short> pcm(raw.size() / 2);
  // Rebuilds little-endian 16-bit samples from byte pairs, e.g. bytes 0x34 0x12 give 0x1234; an
  // odd last byte is dropped by the halving above.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = short(raw[2 * i] | (raw[2 * i + 1] << 8));
  // 240 samples are 30 ms at 8000 Hz; a partial last frame is ignored, e.g. 1000 samples give 4
  // frames.
  const int frames = int(pcm.size() / 240);
  if (frames == 0) {
    std::fprintf(stderr, "no input\n");
    return 1;
  }
  // The iLBC and Speex encoders take float samples; GSM keeps the short ones.
  std::vector<float> pcmf(pcm.begin(), pcm.end());

  // Our encoder, and the stream it makes for the decoders.
  TILBCEncoder enc;
  initEncode(&enc, 30);
  // 50 bytes per encoded 30 ms frame, the same size the decoders and libavcodec's block_align use
  // below.
  std::vector<unsigned char> stream(size_t(frames) * 50);
  // Encoded once before any timing, so every decoder is fed real frames.
  for (int i = 0; i < frames; ++i) iLBC_encode(&stream[size_t(i) * 50], &pcmf[size_t(i) * 240], &enc);
  unsigned char out[64];
  double ourEnc = Time([&](int i) { iLBC_encode(out, &pcmf[size_t(i % frames) * 240], &enc); }, 2000);

  // GSM and Speex: 1.5 frames of 160 samples make 30 ms.
  gsm g = gsm_create();
  gsm_frame gf;
  // The same samples hold frames * 3 / 2 blocks of 160, e.g. 4 frames of 240 are 6 blocks of 160;
  // the factor 1.5 turns time per 20 ms into time per 30 ms.
  double gsmEnc = 1.5 * Time([&](int i) { gsm_encode(g, &pcm[size_t(i % (frames * 3 / 2)) * 160], gf); }, 20000);
  gsm_destroy(g);
  void* sp = speex_encoder_init(&speex_nb_mode);
  int quality = 8, complexity = 4;
  speex_encoder_ctl(sp, SPEEX_SET_QUALITY, &quality);
  speex_encoder_ctl(sp, SPEEX_SET_COMPLEXITY, &complexity);
  SpeexBits bits;
  speex_bits_init(&bits);
  char spOut[200];
  double speexEnc = 1.5 * Time(
                              [&](int i) {
                                // Cleared before each frame so the bit buffer holds only that
                                // frame's bits.
                                speex_bits_reset(&bits);
                                speex_encode(sp, &pcmf[size_t(i % (frames * 3 / 2)) * 160], &bits);
                                speex_bits_write(&bits, spOut, sizeof spOut);
                              },
                              5000);
  speex_bits_destroy(&bits);
  speex_encoder_destroy(sp);

  // Decoders.
  TILBCDecoder dec;
  // Set up with third argument 1 here and 0 in the second setup below; the rows print these as
  // enhancer on and off.
  initDecode(&dec, 30, 1);
  float pcmOut[240];
  double ourDecEnh = Time(
      [&](int i) {
        iLBC_decode(pcmOut, &stream[size_t(i % frames) * 50], 50, &dec, 1);
        g_sink = pcmOut[0];
      },
      5000);
  // Re-initialising the same decoder also resets its state before the second timing.
  initDecode(&dec, 30, 0);
  double ourDecPlain = Time(
      [&](int i) {
        iLBC_decode(pcmOut, &stream[size_t(i % frames) * 50], 50, &dec, 1);
        g_sink = pcmOut[0];
      },
      5000);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) {
    std::fprintf(stderr, "libavcodec has no iLBC decoder\n");
    return 1;
  }
  // libavcodec needs the rate, a mono layout and the packet size; a block_align of 50 gives it the
  // 30 ms frame size.
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->block_align = 50;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    std::fprintf(stderr, "cannot open libavcodec's iLBC decoder\n");
    return 1;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int failures = 0;
  double ffDec = Time(
      [&](int i) {
        // A fresh packet per call, so allocation and the copy are part of the measured cost; a
        // failure is counted rather than stopping the run.
        if (av_new_packet(pkt, 50) < 0) {
          ++failures;
          return;
        }
        std::memcpy(pkt->data, &stream[size_t(i % frames) * 50], 50);
        // One packet in, one frame out; an error at either step counts as one refused frame.
        if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) ++failures;
        av_packet_unref(pkt);
      },
      5000);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  // Refused frames are only reported; the rows are printed anyway.
  if (failures) std::fprintf(stderr, "libavcodec refused %d frames\n", failures);

  std::printf("iLBC 30 ms, time per 30 ms frame (best of 5 rounds)\n");
  Row("decode, enhancer on", ourDecEnh, "ffmpeg iLBC decode (libavcodec)", ffDec);
  Row("decode, enhancer off", ourDecPlain, "ffmpeg iLBC decode (libavcodec)", ffDec);
  Row("encode", ourEnc, "GSM 06.10 encode (libgsm)", gsmEnc);
  Row("encode", ourEnc, "Speex nb q8 c4 encode", speexEnc);
  return 0;
}

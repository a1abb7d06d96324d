// Times the codec layer's DSP blocks per 160-sample block beside spandsp and
// speexdsp doing the same job in the same run, and prints the ratios.
#include "media/codecmodule/dspcore.h"
#include "media/codecmodule/g711.h"
#include "media/codecmodule/hvdi.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/plc.h>
}
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

namespace {

// 4000 × 160 = 640,000 samples, which is 80 s at 8 kHz. Time passes i % kBlocks, so a 20,000-block
// round walks the signal five times.
const int kBlocks = 4000; // 80 s of audio, cycled
std::vector<int16_t> g_signal;
// Each timed block stores one output value here; because the store is volatile, the work cannot be
// dropped as unused.
volatile int g_sink;

// Best of five rounds, in ns per block.
double Time(const std::function<void(int)> &block, int rounds = 5, int perRound = 20000) {
  // The result is the lowest of the per-round means, in ns per block. The speexdsp preprocess rows
  // pass 3 rounds of 4000 blocks instead.
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perRound; ++i)
      block(i % kBlocks);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / perRound);
  }
  return best;
}

// The ratio is ours / reference; rows where ours takes more than 1.5 times as long are flagged.
void Row(const char *name, double ours, double ref, const char *refName) {
  std::printf("%-22s %9.0f ns   %-24s %9.0f ns   ratio %.2f%s\n", name, ours, refName, ref, ours / ref,
              ours / ref > 1.5 ? "  (slower than 1.5x)" : "");
}

// b must be in [0, kBlocks); Time's modulo keeps it there.
const int16_t *Block(int b) { return &g_signal[size_t(b) * 160]; }

} // namespace

int main() {
  // Speech-like test signal: a few harmonics with a syllable envelope and noise.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 300);
  g_signal.resize(size_t(kBlocks) * 160);
  for (size_t i = 0; i < g_signal.size(); ++i) {
    // The envelope swings between 0 and 1 three times a second. The peak is 6000 + 3000 + 1500 =
    // 10,500 plus noise, and the result is clamped to the int16 range.
    double t = double(i) / 8000, env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    double v = env * (6000 * std::sin(2 * M_PI * 180 * t) + 3000 * std::sin(2 * M_PI * 360 * t) +
                      1500 * std::sin(2 * M_PI * 1100 * t)) + noise(rng);
    g_signal[i] = int16_t(std::max(-32768.0, std::min(32767.0, v)));
  }
  uint8_t codes[160];
  // 400 samples leave room for the 320 that one 160-sample block becomes at 16 kHz.
  int16_t out[400];

  std::printf("ns per 160-sample block (8 kHz)\n");
  Row("u-law encode", Time([&](int b) { ulawEncode(Block(b), codes, 160); g_sink = codes[5]; }),
      Time([&](int b) { const int16_t *s = Block(b); for (int i = 0; i < 160; ++i) codes[i] = linear_to_ulaw(s[i]); g_sink = codes[5]; }),
      "spandsp linear_to_ulaw");
  Row("A-law encode", Time([&](int b) { alawEncode(Block(b), codes, 160); g_sink = codes[5]; }),
      Time([&](int b) { const int16_t *s = Block(b); for (int i = 0; i < 160; ++i) codes[i] = linear_to_alaw(s[i]); g_sink = codes[5]; }),
      "spandsp linear_to_alaw");
  // The whole signal is encoded once, outside the timing, so the decode rows time only decoding.
  std::vector<uint8_t> ulaw(g_signal.size()), alaw(g_signal.size());
  ulawEncode(g_signal.data(), ulaw.data(), int(g_signal.size()));
  alawEncode(g_signal.data(), alaw.data(), int(g_signal.size()));
  Row("u-law decode", Time([&](int b) { ulawDecode(&ulaw[size_t(b) * 160], out, 160); g_sink = out[5]; }),
      Time([&](int b) { const uint8_t *c = &ulaw[size_t(b) * 160]; for (int i = 0; i < 160; ++i) out[i] = ulaw_to_linear(c[i]); g_sink = out[5]; }),
      "spandsp ulaw_to_linear");
  Row("A-law decode", Time([&](int b) { alawDecode(&alaw[size_t(b) * 160], out, 160); g_sink = out[5]; }),
      Time([&](int b) { const uint8_t *c = &alaw[size_t(b) * 160]; for (int i = 0; i < 160; ++i) out[i] = alaw_to_linear(c[i]); g_sink = out[5]; }),
      "spandsp alaw_to_linear");

  {
    VsVoxCore vox(4000, 75, 8000);
    SpeexPreprocessState *st = speex_preprocess_state_init(160, 8000);
    int on = 1, off = 0;
    // Denoise is turned off so the reference is not also doing noise suppression.
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
    Row("voice activity", Time([&](int b) { g_sink = vox.Process(Block(b), 160, nullptr); }),
        Time([&](int b) { std::copy(Block(b), Block(b) + 160, out); g_sink = speex_preprocess_run(st, out); }, 3, 4000),
        "speexdsp preprocess VAD");
    speex_preprocess_state_destroy(st);
  }
  {
    hvdi_agc *agc = hvdiNewAGC(0.8f, 8000);
    SpeexPreprocessState *st = speex_preprocess_state_init(160, 8000);
    int on = 1, off = 0;
    // The speexdsp AGC level is set to 0.8 of full scale: 0.8 × 32767 ≈ 26,214.
    float level = 0.8f * 32767;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
    Row("gain control", Time([&](int b) { std::copy(Block(b), Block(b) + 160, out); hvdiAGC(agc, out, 160); g_sink = out[3]; }),
        Time([&](int b) { std::copy(Block(b), Block(b) + 160, out); speex_preprocess_run(st, out); g_sink = out[3]; }, 3, 4000),
        "speexdsp preprocess AGC");
    speex_preprocess_state_destroy(st);
    hvdiDeleteAGC(agc);
  }
  {
    VsConcealCore ours;
    ours.Init(8000, 120);
    plc_state_t *plc = plc_init(nullptr);
    // One block in ten is lost.
    Row("loss concealment", Time([&](int b) {
          std::copy(Block(b), Block(b) + 160, out);
          if (b % 10 == 9) ours.Conceal(out, 160); else ours.Process(out, 160);
          g_sink = out[7]; }),
        Time([&](int b) {
          std::copy(Block(b), Block(b) + 160, out);
          if (b % 10 == 9) plc_fillin(plc, out, 160); else plc_rx(plc, out, 160);
          g_sink = out[7]; }),
        "spandsp plc_rx/plc_fillin");
    plc_free(plc);
  }
  {
    hvdi_rate *rate = hvdiNewRate(8000, 16000);
    int err = 0;
    SpeexResamplerState *rs = speex_resampler_init(1, 8000, 16000, 0, &err);
    Row("rate 8 kHz to 16 kHz", Time([&](int b) {
          // The counts are reset for every call because the resamplers overwrite them with what
          // they used: 160 samples in and up to 400 out. Both states carry their filter history
          // across blocks.
          int ic = 160, oc = 400; hvdiRateFlow(rate, Block(b), out, &ic, &oc); g_sink = out[9]; }),
        Time([&](int b) {
          // Quality 0 is speexdsp's lowest, fastest setting.
          spx_uint32_t ic = 160, oc = 400; speex_resampler_process_int(rs, 0, Block(b), &ic, out, &oc); g_sink = out[9]; }),
        "speexdsp resampler q0");
    speex_resampler_destroy(rs);
    hvdiDeleteRate(rate);
  }
  return 0;
}

// Times encode and decode per frame of each low-bit-rate coder beside
// spandsp (LPC-10, IMA ADPCM) and codec2 in the same run. The references are
// loaded with dlopen: spandsp's LPC-10 exports the same names as ours.
#include "codecs/cores.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <vector>

namespace {

// Ten seconds of synthetic audio at 8000 samples per second, filled in main before any timing;
// Frame slices every codec's input from it.
std::vector<int16_t> g_signal;
// Volatile, so each store of a codec call's result must really happen and the compiler cannot drop
// the timed calls as dead work.
volatile int g_sink;

// Best of five rounds, in microseconds per call; call(i) handles frame i.
double Time(const std::function<void(int)> &call, int perRound = 300) {
  // Starts huge so the first round always replaces it; keeping the minimum of five rounds discards
  // rounds slowed by cold caches or scheduling.
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perRound; ++i)
      call(i);
    auto t1 = std::chrono::steady_clock::now();
    // Round time divided by calls gives the per-call figure, e.g. 300 calls taking 1500 us give
    // 5.0 us.
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / perRound);
  }
  return best;
}

// Wraps the index so any frame number is valid: with 80000 samples and length 160 there are 500
// frames, so frame 503 starts at sample 480; for length 180 only 444 frames fit and the last 80
// samples are never used.
const int16_t *Frame(int i, int length) {
  size_t frames = g_signal.size() / size_t(length);
  return g_signal.data() + (size_t(i) % frames) * size_t(length);
}

void Row(const char *name, double enc, double dec, double refEnc = 0, double refDec = 0, const char *ref = "") {
  std::printf("%-14s encode %8.2f us  decode %8.2f us", name, enc, dec);
  // Reference columns appear only when a reference encode time was measured; a ratio above 1 means
  // our coder is slower.
  if (refEnc > 0)
    std::printf("   %-14s encode %8.2f us (ratio %.2f)  decode %8.2f us (ratio %.2f)", ref, refEnc, enc / refEnc,
                refDec, dec / refDec);
  std::printf("\n");
}

} // namespace

int main() {
  // A voiced-like test signal: harmonics of a gliding pitch with noise.
  g_signal.resize(8000 * 10);
  uint32_t seed = 1;
  for (size_t i = 0; i < g_signal.size(); ++i) {
    // Pitch glides between 60 and 140 Hz, one full sweep taking about 50265 samples.
    double f0 = 100 + 40 * std::sin(i / 8000.0);
    double v = 0;
    // Twelve harmonics with amplitude 1/h, whose sum peaks near 3.1.
    for (int h = 1; h <= 12; ++h)
      v += std::sin(2 * M_PI * f0 * h * double(i) / 8000.0) / h;
    // Fixed seed and linear congruential step, so every run gets the same noise.
    seed = seed * 1664525u + 1013904223u;
    // Arithmetic shift keeps the top 12 bits, -2048 to 2047, so the noise stays within about plus
    // or minus 0.5.
    v += (int32_t(seed) >> 20) / 4096.0;
    // Worst case about (3.1 + 0.5) * 4000, roughly 14400, which still fits in int16.
    g_signal[i] = int16_t(4000 * v);
  }
  // RTLD_LOCAL keeps the reference libraries' symbols out of global lookup, so their LPC-10 names
  // do not replace ours; a null handle only drops the reference columns.
  void *spandsp = dlopen("libspandsp.so.2", RTLD_NOW | RTLD_LOCAL);
  void *codec2 = dlopen("libcodec2.so.1.0", RTLD_NOW | RTLD_LOCAL);

  // IMA ADPCM, 160-sample blocks.
  {
    // One encoder state for all calls, so each frame continues from the previous one like a
    // stream.
    adpcm_state e = {0, 0};
    // 160 samples at 4 bits each fill 80 bytes.
    std::vector<uint8_t> bytes(80);
    double enc = Time([&](int i) { g_sink = adpcm_coder(Frame(i, 160), bytes.data(), 160, &e); }, 20000);
    std::vector<int16_t> pcm(160);
    double dec = Time([&](int) {
      // Fresh state per call, so every call decodes the same block from the same start.
      adpcm_state d = {0, 0};
      g_sink = adpcm_decoder(bytes.data(), pcm.data(), 80, &d);
    }, 20000);
    // Stay 0 when the library or a symbol is missing, which makes Row omit the reference.
    double re = 0, rd = 0;
    if (spandsp) {
      typedef void *(*Init)(void *, int, int);
      typedef int (*Enc)(void *, uint8_t *, const int16_t *, int);
      typedef int (*Dec)(void *, int16_t *, const uint8_t *, int);
      Init init = (Init)dlsym(spandsp, "ima_adpcm_init");
      Enc encode = (Enc)dlsym(spandsp, "ima_adpcm_encode");
      Dec decode = (Dec)dlsym(spandsp, "ima_adpcm_decode");
      if (init && encode && decode) {
        void *s = init(nullptr, 1, 0);
        std::vector<uint8_t> theirs(84);
        re = Time([&](int i) { g_sink = encode(s, theirs.data(), Frame(i, 160), 160); }, 20000);
        // A separate state for decoding leaves the encoder's state untouched.
        void *d = init(nullptr, 1, 0);
        rd = Time([&](int) { g_sink = decode(d, pcm.data(), theirs.data(), 84); }, 20000);
      }
    }
    Row("adpcm/160", enc, dec, re, rd, "spandsp");
  }

  // LPC-10.
  {
    // Each state is created, then initialised before use, and destroyed only after its row is
    // printed.
    lpc10_encoder_state_definition *e = create_lpc10_encoder_state();
    init_lpc10_encoder_state(e);
    lpc10_decoder_state_definition *d = create_lpc10_decoder_state();
    init_lpc10_decoder_state(d);
    uint8_t bytes[7];
    int16_t pcm[180];
    // Uses the default 300 calls per round.
    double enc = Time([&](int i) { g_sink = lpc10_encode(Frame(i, 180), bytes, e); });
    double dec = Time([&](int) { g_sink = lpc10_decode(bytes, pcm, d); });
    double re = 0, rd = 0;
    if (spandsp) {
      typedef void *(*Init)(void *, int);
      typedef int (*Enc)(void *, uint8_t *, const int16_t *, int);
      typedef int (*Dec)(void *, int16_t *, const uint8_t *, int);
      Init einit = (Init)dlsym(spandsp, "lpc10_encode_init");
      Init dinit = (Init)dlsym(spandsp, "lpc10_decode_init");
      Enc encode = (Enc)dlsym(spandsp, "lpc10_encode");
      Dec decode = (Dec)dlsym(spandsp, "lpc10_decode");
      if (einit && dinit && encode && decode) {
        void *se = einit(nullptr, 0);
        void *sd = dinit(nullptr, 0);
        // Reuses our bytes and pcm buffers, so the reference decode reads what the reference
        // encode wrote last.
        re = Time([&](int i) { g_sink = encode(se, bytes, Frame(i, 180), 180); });
        rd = Time([&](int) { g_sink = decode(sd, pcm, bytes, 7); });
      }
    }
    Row("lpc-10", enc, dec, re, rd, "spandsp");
    destroy_lpc10_encoder_state(e);
    destroy_lpc10_decoder_state(d);
  }

  // LPC 4.8.
  {
    lpc_encoder_state *e = create_lpc_encoder_state();
    init_lpc_encoder_state(e);
    lpc_decoder_state *d = create_lpc_decoder_state();
    init_lpc_decoder_state(d);
    uint8_t bytes[12];
    int16_t pcm[160];
    double enc = Time([&](int i) { g_sink = lpc_encode(Frame(i, 160), bytes, e); });
    double dec = Time([&](int) { g_sink = lpc_decode(bytes, pcm, d); });
    Row("lpc", enc, dec);
    destroy_lpc_encoder_state(e);
    destroy_lpc_decoder_state(d);
  }

  // OpenLPC at both rates.
  for (int F : {320, 250}) {
    // F is the frame length in samples; it sets both states and the slice Frame returns, and
    // pcm[320] covers the larger one.
    openlpc_encoder_state *e = create_openlpc_encoder_state();
    init_openlpc_encoder_state(e, F);
    openlpc_decoder_state *d = create_openlpc_decoder_state();
    init_openlpc_decoder_state(d, F);
    uint8_t bytes[7];
    int16_t pcm[320];
    double enc = Time([&](int i) { g_sink = openlpc_encode(Frame(i, F), bytes, e); });
    double dec = Time([&](int) { g_sink = openlpc_decode(bytes, pcm, d); });
    Row(F == 320 ? "openlpc 1.4" : "openlpc 1.8", enc, dec);
    destroy_openlpc_encoder_state(e);
    destroy_openlpc_decoder_state(d);
  }

  // CELP at the three rates with the default search length.
  for (int L : {240, 360, 480}) {
    // L is the frame length, used for both states and the input slice.
    celp_enc_state *e = create_celp_encoder_state();
    init_celp_encoder_state(e, L);
    celp_dec_state *d = create_celp_decoder_state();
    init_celp_decoder_state(d, L);
    uint8_t bytes[17];
    int16_t pcm[480];
    // Encode runs only 50 calls per round against the default 300 for decode.
    double enc = Time([&](int i) { g_sink = celp_encode(Frame(i, L), bytes, e); }, 50);
    double dec = Time([&](int) { g_sink = celp_decode(bytes, pcm, d); });
    char name[32];
    std::snprintf(name, sizeof(name), "celp/%d", L);
    Row(name, enc, dec);
    destroy_celp_encoder_state(e);
    destroy_celp_decoder_state(d);
  }

  // Codec2 at 1300 and 2400 bit/s, for scale.
  if (codec2) {
    typedef void *(*Create)(int);
    typedef void (*Encode)(void *, unsigned char *, short *);
    typedef void (*Decode)(void *, short *, const unsigned char *);
    typedef int (*Count)(void *);
    Create create = (Create)dlsym(codec2, "codec2_create");
    Encode encode = (Encode)dlsym(codec2, "codec2_encode");
    Decode decode = (Decode)dlsym(codec2, "codec2_decode");
    Count samples = (Count)dlsym(codec2, "codec2_samples_per_frame");
    if (create && encode && decode && samples) {
      // Each mode number passed to codec2_create is paired with the label printed for it.
      struct Mode { int mode; const char *name; } modes[] = {{4, "codec2 1300"}, {1, "codec2 2400"}};
      for (const Mode &m : modes) {
        void *c = create(m.mode);
        // A mode the library cannot create is skipped without a row.
        if (!c)
          continue;
        // The frame length comes from the library, and sizes both buffers and the input slice.
        int n = samples(c);
        std::vector<short> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
        unsigned char bits[16];
        double enc = Time([&](int i) {
          // Copies into a writable buffer because the encode signature takes a non-const pointer;
          // n * 2 is n shorts in bytes, and the copy is timed too.
          std::memcpy(in.data(), Frame(i, n), size_t(n) * 2);
          encode(c, bits, in.data());
        });
        double dec = Time([&](int) { decode(c, out.data(), bits); });
        char name[40];
        // Label plus frame length, e.g. "codec2 1300/320" when the mode uses 320 samples.
        std::snprintf(name, sizeof(name), "%s/%d", m.name, n);
        Row(name, enc, dec);
      }
    }
  } else {
    std::printf("codec2 library not found\n");
  }
  return 0;
}

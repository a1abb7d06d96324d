// OpenLPC 1.4/1.8 kbit/s: one period with two voicing flags, a gain and ten
// reflection coefficients in 7 bytes per 320 or 250 samples.
#include "codecs/corecommon.h"
#include "codecs/coreinternals.h"
#include "codecs/cores.h"

#include <cmath>

using namespace fenwa_codecs;

namespace {

// Largest analysis buffer B = 3F/2, for F = 320: 3 * 320 / 2 = 480.
const int kMaxBuffer = 480;
// Bit widths of the ten reflection-coefficient codes. They total 6+5+5+4+4+3+3+3+3+2 = 38 bits,
// which fit in the five bytes out[2..6].
const int kBits[10] = {6, 5, 5, 4, 4, 3, 3, 3, 3, 2};
// The period code is 256 * log(period / 25) / ln 8, and the decoder inverts it as 25 * 8^(code /
// 256).
const float kLn8 = std::log(8.0f);

// Any length other than 320 or 250 falls back to 320.
int FrameLength(int f) { return (f == 320 || f == 250) ? f : 320; }

} // namespace

// s (emphasised signal) and y (pitch low-pass signal) each hold F/2 samples of history followed by
// the new frame, B samples in all. h is the analysis window over those B samples.
struct openlpc_encoder_state {
  int F, B;
  float s[kMaxBuffer];
  float y[kMaxBuffer];
  float h[kMaxBuffer];
  float xm1, xm2, sm1, sm2; // high-pass memories
  float ym1, ym2;           // pitch low-pass memories
  float e1a, e1o, e2a, e2o; // emphasis sections
};

// period and gain are the values reached at the end of the previous half-frame. k[1..10] are the
// coefficients currently in use, gliding toward each new frame's. amplitude and countdown carry
// the pulse train across calls.
struct openlpc_decoder_state {
  int F, B;
  float period, gain;
  float k[11];
  float b[11];
  float amplitude;
  int countdown;
  NoiseSource noise;
};

// Period byte: saturates at 255 and is at least 1 for a voiced frame.
int OpenLpcPeriodCode(float period) {
  // Zero, negative or NaN means unvoiced and gives code 0. Example: period 50 gives 256 * ln 2 /
  // ln 8 = 85.3, so code 85.
  if (!(period > 0))
    return 0;
  double c = std::floor(256.0 * std::log(double(period) * 0.04) / double(kLn8));
  // Periods that would round below code 1 are raised to 1, because the decoder reads code 0 as
  // unvoiced.
  if (!(c >= 1))
    return 1;
  return c > 255 ? 255 : int(c);
}

// Code of one coefficient with b bits; values past the top saturate at the
// largest code of that sign instead of wrapping round.
int OpenLpcQuantise(float k, int index) {
  int b = kBits[index];
  // The first two coefficients are warped by 2*asin(k)/pi after clamping to [-1, 1]. The other
  // eight are coded linearly.
  float u = index < 2 ? float(2 * std::asin(std::fmax(-1.0f, std::fmin(1.0f, k))) / M_PI) : k;
  float s = float(1 << (8 - b));
  float v = u * 127;
  // s is one step of a b-bit code in 8-bit units, and the offset before rounding depends on sign.
  // Example: b = 6, s = 4, u = 0.5 gives v = 63.5 + 1.6 = 65.1, then r = 65, then 65 >> 2 = 16.
  // Dequantising returns 64/128 = 0.5.
  v += v >= 0 ? 0.4f * s : 0.6f * s;
  long r = std::lround(v);
  if (!(v == v))
    r = 0;
  if (r > 127)
    r = 127;
  if (r < -128)
    r = -128;
  // The byte is two's complement, so the top b bits form a signed b-bit code. Negative values land
  // in the upper half of the code range.
  uint8_t byte = uint8_t(int8_t(r));
  return byte >> (8 - b);
}

float OpenLpcDequantise(int code, int index) {
  int b = kBits[index];
  // The code is moved back to the top of a byte and read as signed, giving a multiple of
  // 2^(8-b)/128 in [-1, 1).
  float v = float(int8_t(uint8_t(code << (8 - b)))) / 128.0f;
  return index < 2 ? float(std::sin(v * M_PI / 2)) : v;
}

extern "C" openlpc_encoder_state *create_openlpc_encoder_state(void) {
  return NewZeroedState<openlpc_encoder_state>();
}

extern "C" void init_openlpc_encoder_state(openlpc_encoder_state *st, int framelen) {
  if (!st)
    return;
  std::memset(st, 0, sizeof(*st));
  st->F = FrameLength(framelen);
  // 480 samples for F = 320, or 375 for F = 250.
  st->B = 3 * st->F / 2;
  // Hamming window (0.54 - 0.46 cos) across the whole buffer, scaled by 1.5863.
  for (int i = 0; i < st->B; ++i)
    st->h[i] = float(1.5863 * (0.54 - 0.46 * std::cos(2 * M_PI * i / (st->B - 1))));
}

extern "C" void destroy_openlpc_encoder_state(openlpc_encoder_state *st) { safe_free(st); }

// Period (0 = unvoiced) of F pitch-history samples.
static float OpenLpcHalfPitch(const float *y, int F) {
  float d[96];
  // Pitch is searched on every fifth sample: n is 64 for F = 320 and 50 for F = 250.
  int n = F / 5;
  for (int j = 0; j < n; ++j)
    d[j] = y[5 * j];
  // Lag 41 is needed by the local-maximum test at lag 40.
  float r[42];
  for (int lag = 0; lag <= 41; ++lag) {
    float sum = 0;
    for (int j = 0; j < n - lag; ++j)
      sum += d[j] * d[j + lag];
    r[lag] = sum;
  }
  int L = 0;
  float best = 0;
  // Picks the lag in 6..40 that is a strict local maximum with the largest three-point sum. L
  // stays 0 when no lag qualifies.
  for (int lag = 6; lag <= 40; ++lag) {
    if (r[lag - 1] < r[lag] && r[lag + 1] < r[lag]) {
      float sum = r[lag - 1] + r[lag] + r[lag + 1];
      if (sum > best) {
        best = sum;
        L = lag;
      }
    }
  }
  float lag = 1;
  if (L)
    lag = ((L - 1) * r[L - 1] + L * r[L] + (L + 1) * r[L + 1]) / best;
  float ratio = r[0] == 0 ? 0.0f : r[L] / r[0];
  // A stronger correlation is demanded of quiet frames: 0.6 when r[0] is at most 0.002, otherwise
  // 0.25. Multiplying by 5 returns to full-rate samples.
  float threshold = r[0] > 0.002f ? 0.25f : 0.6f;
  if (lag > 5 && lag < 41 && ratio > threshold)
    return 5 * lag;
  return 0;
}

extern "C" int openlpc_encode(const int16_t *in, uint8_t *out, openlpc_encoder_state *st) {
  const int F = st->F, B = st->B, half = F / 2;
  for (int i = 0; i < F; ++i) {
    // Scales 16-bit PCM by 1/32768 into [-1, 1), then by a further gain.
    float x = float(in[i]) * 3.0517578e-5f * 0.9459783f;
    // The numerator x - 2*xm1 + xm2 has a double zero at DC, so this section removes offset and
    // very low frequencies.
    float s = (x - 2 * st->xm1 + st->xm2) + 1.889039f * st->sm1 - 0.8948743f * st->sm2;
    st->xm2 = st->xm1;
    st->xm1 = x;
    st->sm2 = st->sm1;
    st->sm1 = s;
    float y = 0.04699658f * s + 1.6696186f * st->ym1 - 0.71661526f * st->ym2;
    st->ym2 = st->ym1;
    st->ym1 = y;
    // New samples fill positions half .. B-1, after the history kept from the previous call.
    st->y[half + i] = y;
    // Two identical emphasis sections in cascade.
    float a = 1.584f * s;
    float o = 0.7222222f * a - 0.6944444f * st->e1a + 0.6944444f * st->e1o;
    st->e1a = a;
    st->e1o = o;
    a = 1.584f * o;
    o = 0.7222222f * a - 0.6944444f * st->e2a + 0.6944444f * st->e2o;
    st->e2a = a;
    st->e2o = o;
    st->s[half + i] = o;
  }

  float w[kMaxBuffer];
  for (int i = 0; i < B; ++i)
    w[i] = st->s[i] * st->h[i];
  float r[11];
  for (int lag = 0; lag <= 10; ++lag) {
    float sum = 0;
    for (int i = lag; i < B; ++i)
      sum += w[i] * w[i - lag];
    r[lag] = sum;
  }
  float k[11];
  float e = Levinson(r, 10, k, true);
  float g = e > 0 ? std::sqrt(e) : 0.0f;

  // Two pitch estimates: the first F samples and the last F samples (offset B - F = F/2). Their
  // average is used when both are voiced, otherwise whichever one is voiced.
  float p1 = OpenLpcHalfPitch(st->y, F);
  float p2 = OpenLpcHalfPitch(st->y + (B - F), F);
  float period = (p1 > 0 && p2 > 0) ? (p1 + p2) / 2 : (p1 > 0 ? p1 : p2);

  out[0] = uint8_t(OpenLpcPeriodCode(period));
  double gv = std::floor(256.0 * std::log(0.1718 * double(g) + 1.0));
  if (!(gv >= 0))
    gv = 0;
  // The gain code is clamped to 0..255 and rounded to a multiple of 4, leaving the low two bits
  // free for the voicing flags. Example: 255 becomes 256 & ~3 = 256, which is capped to 252.
  int gcode = ((int(gv > 255 ? 255 : gv)) + 2) & ~3;
  if (gcode > 252)
    gcode = 252;
  out[1] = uint8_t(gcode | (p1 > 0 ? 1 : 0) | (p2 > 0 ? 2 : 0));
  uint64_t n = 0;
  // RC1 ends up in the highest bits of n and RC10 in the lowest. n is written low byte first.
  for (int i = 0; i < 10; ++i)
    n = (n << kBits[i]) + uint64_t(OpenLpcQuantise(k[i + 1], i));
  for (int i = 0; i < 5; ++i)
    out[2 + i] = uint8_t(n >> (8 * i));

  // The last F/2 samples become the history for the next call.
  for (int i = 0; i < half; ++i) {
    st->s[i] = st->s[F + i];
    st->y[i] = st->y[F + i];
  }
  return 7;
}

extern "C" openlpc_decoder_state *create_openlpc_decoder_state(void) {
  return NewZeroedState<openlpc_decoder_state>();
}

extern "C" void init_openlpc_decoder_state(openlpc_decoder_state *st, int framelen) {
  if (!st)
    return;
  std::memset(st, 0, sizeof(*st));
  st->F = FrameLength(framelen);
  st->B = 3 * st->F / 2;
  st->noise.Reset();
}

extern "C" void destroy_openlpc_decoder_state(openlpc_decoder_state *st) { safe_free(st); }

extern "C" int openlpc_decode(const uint8_t *in, int16_t *out, openlpc_decoder_state *st) {
  const int F = st->F, half = F / 2;
  // Code 0 means unvoiced. Otherwise the period is 25 * 8^(code/256); code 85 gives about 49.8.
  float P = in[0] ? 25.0f * std::pow(8.0f, in[0] / 256.0f) : 0.0f;
  float G = float(5.820721769499418 * (std::exp(in[1] / 256.0) - 1));
  // Each half-frame is voiced only when its own flag bit is set.
  float halves[2] = {(in[1] & 1) ? P : 0.0f, (in[1] & 2) ? P : 0.0f};
  uint64_t n = 0;
  for (int i = 0; i < 5; ++i)
    n |= uint64_t(in[2 + i]) << (8 * i);
  float newK[11];
  // Codes are peeled from the low end, RC10 first, reversing the encoder's packing order.
  for (int i = 9; i >= 0; --i) {
    int b = kBits[i];
    newK[i + 1] = OpenLpcDequantise(int(n & ((1u << b) - 1)), i);
    n >>= b;
  }
  float dk[11];
  for (int i = 1; i <= 10; ++i)
    dk[i] = (newK[i] - st->k[i]) / float(F);

  int pos = 0;
  for (int h = 0; h < 2; ++h) {
    float ph = halves[h];
    // Unvoiced halves scale by 3 in place of a period.
    float A = std::sqrt((ph != 0 ? ph : 3.0f) / float(st->B));
    float p = ph, dp = 0;
    // The period glides from the previous one only when both the previous and this half are
    // voiced. Otherwise it jumps.
    if (st->period != 0 && ph != 0) {
      p = st->period;
      dp = (ph - st->period) / float(half);
    }
    // An unvoiced half clears countdown, so the next voiced half begins with a fresh pulse.
    if (p == 0)
      st->countdown = 0;
    float g = st->gain, dg = (G - st->gain) / float(half);
    for (int i = 0; i < half; ++i, ++pos) {
      float exc;
      if (p == 0) {
        exc = g * A * (st->noise.Uniform() - 0.5f);
      } else {
        // Voiced excitation is a sawtooth: a pulse of A*g/4 at each period start, falling by
        // (g/p)*A/2 per sample until the countdown expires.
        if (st->countdown == 0) {
          st->amplitude = A * g * 0.25f;
          st->countdown = int(p);
        } else {
          --st->countdown;
          st->amplitude -= (g / p) * A * 0.5f;
        }
        exc = st->amplitude;
      }
      float f = LatticeSynthesise(exc, st->k, st->b);
      // The coefficients glide to the new frame's, sample by sample.
      for (int m = 1; m <= 10; ++m)
        st->k[m] += dk[m];
      out[pos] = LatticeSampleToPcm(f);
      p += dp;
      g += dg;
    }
    st->period = ph;
    st->gain = G;
  }
  LatticeRestartIfOverflowed(st->b);
  for (int i = 1; i <= 10; ++i)
    st->k[i] = newK[i];
  return F;
}

// LPC 4.8 kbit/s: pitch, voicing, gain and ten reflection coefficients per
// 160 samples, synthesised through a tenth-order lattice.
#include "codecs/corecommon.h"
#include "codecs/coreinternals.h"
#include "codecs/cores.h"

#include <cmath>

using namespace fenwa_codecs;

namespace {

// Each frame adds 160 samples to a 240-sample buffer whose first 80 samples are the end of the
// previous frame.
const int kFrame = 160;
const int kBuffer = 240;
const int kOverlap = 80;
// Voiced periods are coded on a log scale from 25 samples up to 25 * 6.4 = 160.
const float kLn64 = std::log(6.4f); // longest over shortest coded period

} // namespace

struct lpc_encoder_state {
  float s[kBuffer]; // scaled speech history
  float y[kBuffer]; // low-passed history for the pitch search
  float h[kBuffer]; // analysis window
  float fa[6];      // low-pass coefficients fa1..fa5
  float u1, y1, y2;
  int vuv; // bit 0: previous frame voiced, bit 1: the one before
};

struct lpc_decoder_state {
  float period; // previous frame's period in samples, 0 = unvoiced
  float gain;
  float k[11];
  float b[11];
  // Samples left until the next voiced pulse; it carries over between voiced frames.
  int countdown;
  NoiseSource noise;
};

// Period byte for a refined voiced period: 1..255, never 0 (0 means unvoiced).
int LpcPeriodCode(float period) {
  // A period of 50 gives 95, which the decoder maps back to about 49.8. Periods up to 25 give 1,
  // and 160 or more gives 255.
  double c = std::floor(256.0 * std::log(double(period) * 0.04) / double(kLn64));
  if (!(c >= 1.0)) // also catches NaN
    return 1;
  if (c > 255.0)
    return 255;
  return int(c);
}

// Gain byte: a multiple of 4, at most 252.
int LpcGainCode(float g) {
  // Inverts the decoder's 5.8207 * (exp(code / 256) - 1), since 1 / 0.1718 is about 5.8207.
  double v = std::floor(256.0 * std::log(0.1718 * double(g) + 1.0) + 0.5);
  if (!(v >= 0))
    v = 0;
  if (v > 255)
    v = 255;
  // Rounds to the nearest multiple of 4: 5 becomes 4 and 6 becomes 8. Because 254 would give 256,
  // the top is capped at 252.
  int code = (int(v) + 2) & ~3;
  return code > 252 ? 252 : code;
}

extern "C" lpc_encoder_state *create_lpc_encoder_state(void) {
  return NewZeroedState<lpc_encoder_state>();
}

// create leaves h and fa zero, so this must run before lpc_encode.
extern "C" void init_lpc_encoder_state(lpc_encoder_state *st) {
  if (!st)
    return;
  std::memset(st, 0, sizeof(*st));
  for (int i = 0; i < kBuffer; ++i)
    st->h[i] = float(1.5863 * (0.54 - 0.46 * std::cos(2 * M_PI * i / (kBuffer - 1))));
  const double a = 0.17384511, v = 0.086922556, w = 0.43498987;
  st->fa[1] = float(-std::exp(-a));
  st->fa[2] = float(1 - std::exp(-a));
  st->fa[3] = float(-2 * std::exp(-v) * std::cos(w));
  st->fa[4] = float(std::exp(-a));
  // fa5 equals the two-pole section's denominator at z = 1, and fa2 = 1 + fa1. This gives the
  // cascade unity gain at DC.
  st->fa[5] = 1 + st->fa[3] + st->fa[4];
}

extern "C" void destroy_lpc_encoder_state(lpc_encoder_state *st) { safe_free(st); }

// Pitch period in samples (0 = unvoiced) from the low-passed history.
static float LpcPitch(lpc_encoder_state *st) {
  // Decimates the 240-sample low-passed history by 5 into 48 block sums.
  float d[48];
  for (int j = 0; j < 48; ++j) {
    float sum = 0;
    for (int i = 0; i < 5; ++i)
      sum += st->y[5 * j + i];
    d[j] = sum;
  }
  float r[34];
  for (int lag = 0; lag <= 4; ++lag) {
    float sum = 0;
    for (int j = lag; j < 48; ++j)
      sum += d[j] * d[j - lag];
    r[lag] = sum;
  }
  float k[11];
  // An order-4 predictor, applied below as a lattice, whitens the decimated signal before the lag
  // search.
  Levinson(r, 4, k);
  float b[5] = {0};
  for (int j = 0; j < 48; ++j) {
    float f = d[j];
    float bprev = d[j]; // b0 of this sample
    float nb[5];
    nb[0] = bprev;
    for (int m = 1; m <= 4; ++m) {
      float fm = f + k[m] * b[m - 1];
      nb[m] = k[m] * f + b[m - 1];
      f = fm;
    }
    for (int m = 0; m <= 4; ++m)
      b[m] = nb[m];
    d[j] = f;
  }
  // Lag 33 is needed by the parabola when the peak sits at lag 32.
  for (int lag = 0; lag <= 33; ++lag) {
    float sum = 0;
    for (int j = lag; j < 48; ++j)
      sum += d[j] * d[j - lag];
    r[lag] = sum;
  }
  int L = 0;
  float best = 0;
  // Lags 5..32 of the decimated signal are periods of 25..160 samples. With no positive value, L
  // stays 0 and the frame is unvoiced.
  for (int lag = 5; lag <= 32; ++lag)
    if (r[lag] > best) {
      best = r[lag];
      L = lag;
    }
  bool voiced = false;
  float x = 0;
  if (L) {
    float fl = float(L);
    // A, B and Q fit a parabola A x^2 + B x + Q through the correlations at L - 1, L and L + 1.
    float A = r[L - 1] / 2 - r[L] + r[L + 1] / 2;
    float B = (1 - 2 * fl) * r[L + 1] / 2 - (2 * fl + 1) * r[L - 1] / 2 + 2 * fl * r[L];
    float Q = (fl + fl * fl) * r[L - 1] / 2 + (1 - fl * fl) * r[L] + (fl * fl - fl) * r[L + 1] / 2;
    x = fl;
    float peak = r[L];
    // Refine only at a true maximum that stays next to the peak lag.
    if (A < 0) {
      float xr = -B / (2 * A);
      if (std::fabs(xr - fl) <= 1.0f) {
        x = xr;
        peak = A * xr * xr + B * xr + Q;
      }
    }
    float ratio = std::fabs(r[0]) < kTiny ? 1.0f : peak / r[0];
    // With r[0] = 100 and a peak of 35, the frame is voiced only if both previous frames were. A
    // near-zero r[0] counts as ratio 1.
    voiced = (ratio >= 0.4f || (ratio >= 0.3f && (st->vuv & 3) == 3)) && 5 * x > 0;
  }
  st->vuv = ((st->vuv & 1) << 1) | (voiced ? 1 : 0);
  return voiced ? 5 * x : 0;
}

extern "C" int lpc_encode(const int16_t *in, uint8_t *out, lpc_encoder_state *st) {
  for (int i = 0; i < kFrame; ++i) {
    float x = float(in[i]) * 2.9907227e-5f;
    st->s[kOverlap + i] = x;
    // y uses the previous u, so the pitch history lags the input by one sample.
    float u = st->fa[2] * x - st->fa[1] * st->u1;
    float y = st->fa[5] * st->u1 - st->fa[3] * st->y1 - st->fa[4] * st->y2;
    st->y2 = st->y1;
    st->y1 = y;
    st->u1 = u;
    st->y[kOverlap + i] = y;
  }
  // Runs before the overlap shift below, on the full 240-sample history.
  float period = LpcPitch(st);

  float w[kBuffer];
  for (int i = 0; i < kBuffer; ++i)
    w[i] = st->s[i] * st->h[i];
  float r[11];
  for (int lag = 0; lag <= 10; ++lag) {
    float sum = 0;
    for (int i = lag; i < kBuffer; ++i)
      sum += w[i] * w[i - lag];
    r[lag] = sum;
  }
  float k[11];
  float e = Levinson(r, 10, k);
  float g = std::sqrt(e);

  out[0] = uint8_t(period > 0 ? LpcPeriodCode(period) : 0);
  out[1] = uint8_t(LpcGainCode(g));
  for (int i = 1; i <= 10; ++i) {
    float c = k[i];
    // NaN becomes 0 and values are held inside +-0.9999. int() truncates, so 0.5 becomes 63 and
    // decodes as 63 / 128.
    if (!(c < 0.9999f))
      c = c != c ? 0.0f : 0.9999f;
    if (c < -0.9999f)
      c = -0.9999f;
    out[1 + i] = uint8_t(int8_t(int(127 * c)));
  }
  // Must follow the analysis: the last 80 new samples become the next frame's overlap.
  for (int i = 0; i < kOverlap; ++i) {
    st->s[i] = st->s[kFrame + i];
    st->y[i] = st->y[kFrame + i];
  }
  return 12;
}

extern "C" lpc_decoder_state *create_lpc_decoder_state(void) {
  return NewZeroedState<lpc_decoder_state>();
}

extern "C" void init_lpc_decoder_state(lpc_decoder_state *st) {
  if (!st)
    return;
  std::memset(st, 0, sizeof(*st));
  st->noise.Reset();
}

extern "C" void destroy_lpc_decoder_state(lpc_decoder_state *st) { safe_free(st); }

extern "C" int lpc_decode(const uint8_t *in, int16_t *out, lpc_decoder_state *st) {
  float newP = in[0] ? 25.0f * std::pow(6.4f, in[0] / 256.0f) : 0.0f;
  float newG = float(5.820721769499418 * (std::exp(in[1] / 256.0) - 1));
  // A period of 60 divides the gain by sqrt(240/60) = 2; an unvoiced frame divides it by sqrt(80),
  // about 8.94.
  newG /= newP != 0 ? std::sqrt(240.0f / newP) : std::sqrt(80.0f);
  float newK[11];
  for (int i = 1; i <= 10; ++i)
    newK[i] = float(int8_t(in[1 + i])) / 128.0f;

  // Synthesis uses the previous frame's parameters and stores the new ones at the end. Output
  // therefore trails by one frame, and the first frame after init is silent.
  float p = st->period, g = st->gain, dp = 0, dg = 0;
  // Period and gain move linearly to the new values over 160 samples only when both frames are
  // voiced; otherwise the old values hold all frame.
  if (st->period != 0 && newP != 0) {
    dp = (newP - st->period) * 0.00625f;
    dg = (newG - st->gain) * 0.00625f;
  }
  // A voiced frame after an unvoiced one starts with a pulse on its first sample.
  if (st->period == 0)
    st->countdown = 0;
  for (int n = 0; n < kFrame; ++n) {
    float exc;
    if (p == 0) {
      // Uniform noise in [-0.5, 0.5) scaled by 1.5874 g.
      exc = g * 1.5874f * (st->noise.Uniform() - 0.5f);
    } else if (st->countdown == 0) {
      exc = g;
      // int(p) zero samples follow each pulse, so a period of 50.3 puts pulses 51 samples apart.
      st->countdown = int(p);
    } else {
      --st->countdown;
      exc = 0;
    }
    out[n] = LatticeSampleToPcm(LatticeSynthesise(exc, st->k, st->b));
    p += dp;
    g += dg;
  }
  // Checked once per frame, after all 160 samples.
  LatticeRestartIfOverflowed(st->b);
  st->period = newP;
  st->gain = newG;
  for (int i = 1; i <= 10; ++i)
    st->k[i] = newK[i];
  return kFrame;
}

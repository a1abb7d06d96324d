// LPC-10 2400 bit/s: 54-bit frames of pitch and voicing, RMS and ten
// reflection coefficients per 180 samples, in the classic transmission order.
#include "codecs/corecommon.h"
#include "codecs/cores.h"
#include "codecs/lpc10bits.h"

#include <cmath>

using namespace fenwa_codecs;

namespace {

const int kFrame = 180;
const int kHist = 360;   // high-passed and low-passed history: two frames
const int kWindow = 240; // analysis window, ending with the frame
const int kMaxLag = 156;

// Pitch lags of the 60 lag numbers.
int LagOf(int number) { // number 1..60
  if (number <= 20)
    return 19 + number;
  if (number <= 40)
    return 40 + 2 * (number - 21);
  return 80 + 4 * (number - 41);
}

const int kPitchCode[60] = {19, 11, 27, 25, 29, 21, 23, 22, 30,  14,  15,  7,   39,  38, 46,
                            42, 43, 41, 45, 37, 53, 49, 51, 50,  54,  52,  60,  56,  58, 26,
                            90, 88, 92, 84, 86, 82, 83, 81, 85,  69,  77,  73,  75,  74, 78,
                            70, 71, 67, 99, 97, 113, 112, 114, 98, 106, 104, 108, 100, 101, 76};

const int kRmsTable[64] = {1024, 936, 856, 784, 718, 656, 600, 550, 502, 460, 420, 384, 352,
                           328,  294, 270, 246, 226, 206, 188, 172, 158, 144, 132, 120, 110,
                           102,  92,  84,  78,  70,  64,  60,  54,  50,  46,  42,  38,  34,
                           32,   30,  26,  24,  22,  20,  18,  17,  16,  15,  14,  13,  12,
                           11,   10,  9,   8,   7,   6,   5,   4,   3,   2,   1,   0};

const int kLogArea[64] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,  2,  2,  2,  3,  3,
                          3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5,  6,  6,  6,  6,  6,
                          7, 7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 10, 10, 11, 11, 12, 13, 14, 15};

// Encoder tables for RC3..RC10.
const int kEncOffset[8] = {-1152, 2816, 1536, 3584, 1280, 2432, -768, 1920};
const float kEncScale[8] = {0.0112f, 0.0125f, 0.0135f, 0.0143f, 0.0147f, 0.0145f, 0.0167f, 0.0204f};
const int kEncShift[8] = {3, 3, 4, 4, 4, 4, 5, 6};

const int kPitchDecode[128] = {
    0,   0,   0,   3,   0,   3,   3,   31,  0,   3,   3,   21,  3,   3,   29,  30, 0,   3,   3,
    20,  3,   25,  27,  26,  3,   23,  58,  22,  3,   24,  28,  3,   0,   3,   3,  3,   3,   39,
    33,  32,  3,   37,  35,  36,  3,   38,  34,  3,   3,   42,  46,  44,  50,  40, 48,  3,   54,
    3,   56,  3,   52,  3,   3,   1,   0,   3,   3,   108, 3,   78,  100, 104, 3,  84,  92,  88,
    156, 80,  96,  3,   3,   74,  70,  72,  66,  76,  68,  3,   62,  3,   60,  3,  64,  3,   3,
    1,   3,   116, 132, 112, 148, 152, 3,   3,   140, 3,   136, 3,   144, 3,   3,  1,   124, 120,
    128, 3,   3,   3,   3,   1,   3,   3,   3,   1,   3,   1,   1,   1};

const int kLogAreaDecode[32] = {4,   11,  18,  25,  32,  39,  46,  53,  60,  66,  72,
                                77,  82,  87,  92,  96,  101, 104, 108, 111, 114, 115,
                                117, 119, 121, 122, 123, 124, 125, 126, 127, 127};

// Decoder tables for RC3..RC10.
const int kDecOffset[8] = {511, 511, 1023, 1023, 1023, 1023, 2047, 4095};
const float kDecScale[8] = {0.6953125f, 0.625f, 0.578125f, 0.546875f,
                            0.53125f,   0.5390625f, 0.46875f, 0.3828125f};
const int kDecBias[8] = {1152, -2816, -1536, -3584, -1280, -2432, 768, -1920};

// The voiced excitation pulse.
const float kPulse[25] = {8,   -16, 26,   -48, 86,  -162, 294, -502, 718, -728, 184, 672, -610,
                          -672, 184, 728, 718, 502, 294,  162, 86,   48,  26,   16,  8};

long Nearest(double v) { return long(std::floor(v + 0.5)); }

} // namespace

struct lpc10_encoder_state_definition {
  float hp[4];       // high-pass memories
  float x[kHist];    // high-passed speech, x 4096
  float lp[kHist];   // low-passed speech for the pitch search
  float lpm[2];      // low-pass memories
  float pre;         // pre-emphasis memory
  float h[kWindow];  // analysis window
  int lastLag;       // previous voiced lag number, 0 = none
  int sync;
  int framelen, order;
};

struct lpc10_decoder_state_definition {
  int lastPitch;       // last voiced pitch
  float buf[2 * kFrame + kMaxLag + 25];
  int fill;
  int prevVoiced;
  float prevPitch, prevRms;
  float prevRc[11];
  float mem[11];       // synthesis filter memory
  float deemph;        // de-emphasis memory
  float lpf, hpf;      // excitation filter memories
  int first;
  NoiseSource noise;
  int framelen, order;
};

extern "C" void chanwr_(int order, int ipitv, int irms, const int *irc, int *ibits,
                        lpc10_encoder_state_definition *st) {
  int codes[lpc10bits::kParams];
  codes[lpc10bits::kPitch] = ipitv;
  codes[lpc10bits::kRms] = irms;
  for (int i = 0; i < order && i < 10; ++i)
    codes[lpc10bits::kRc1 + i] = irc[i];
  lpc10bits::Write(codes, ibits);
  ibits[53] = st ? st->sync : 0;
  if (st)
    st->sync ^= 1;
}

extern "C" void chanrd_(int order, int *ipitv, int *irms, int *irc, const int *ibits) {
  int codes[lpc10bits::kParams];
  lpc10bits::Read(ibits, codes);
  *ipitv = codes[lpc10bits::kPitch];
  *irms = codes[lpc10bits::kRms];
  for (int i = 0; i < order && i < 10; ++i)
    irc[i] = codes[lpc10bits::kRc1 + i];
}

extern "C" lpc10_encoder_state_definition *create_lpc10_encoder_state(void) {
  return NewZeroedState<lpc10_encoder_state_definition>();
}

extern "C" void init_lpc10_encoder_state(lpc10_encoder_state_definition *st) {
  if (!st)
    return;
  std::memset(st, 0, sizeof(*st));
  for (int i = 0; i < kWindow; ++i)
    st->h[i] = float(0.54 - 0.46 * std::cos(2 * M_PI * i / (kWindow - 1)));
  st->framelen = kFrame;
  st->order = 10;
}

extern "C" void destroy_lpc10_encoder_state(lpc10_encoder_state_definition *st) { safe_free(st); }

// Average magnitude difference of the newest samples of lp at a lag.
static float Amdf(const float *lp, int start, int length, int lag) {
  float sum = 0;
  for (int n = start; n < start + length; n += 2)
    sum += std::fabs(lp[n] - lp[n - lag]);
  return sum;
}

// Quantised parameter codes from the analysis results.
static void Quantise(int v1, int v2, int lagNumber, float rms, const float *rc, int *pitch,
                     int *rmsCode, int *rcCode) {
  if (!v1 && !v2)
    *pitch = 0;
  else if (!v1)
    *pitch = 1;
  else if (!v2)
    *pitch = 2;
  else
    *pitch = kPitchCode[lagNumber - 1];

  long r = Nearest(rms);
  if (r > 1023)
    r = 1023;
  if (r < 0)
    r = 0;
  int n = 32;
  for (int step = 16; step >= 1; step /= 2) {
    if (kRmsTable[n - 1] < r)
      n -= step;
    else if (kRmsTable[n - 1] > r)
      n += step;
  }
  if (kRmsTable[n - 1] < r)
    n -= 1;
  *rmsCode = 31 - n / 2;

  for (int i = 0; i < 10; ++i) {
    long v = Nearest(32768.0 * rc[i]);
    if (i < 2) {
      long mag = (v < 0 ? -v : v) / 512;
      if (mag > 63)
        mag = 63;
      int c = kLogArea[mag];
      rcCode[i] = v < 0 ? -c : c;
    } else {
      int j = i - 2;
      long q = Nearest(double(v / 2 + kEncOffset[j]) * kEncScale[j]);
      if (q > 127)
        q = 127;
      if (q < -127)
        q = -127;
      long c = q / (1 << kEncShift[j]);
      if (q < 0)
        c -= 1;
      rcCode[i] = int(c);
    }
  }
}

extern "C" int lpc10_encode(const int16_t *in, uint8_t *out, lpc10_encoder_state_definition *st) {
  // Move the histories on by one frame.
  std::memmove(st->x, st->x + kFrame, sizeof(float) * (kHist - kFrame));
  std::memmove(st->lp, st->lp + kFrame, sizeof(float) * (kHist - kFrame));
  const int base = kHist - kFrame;
  float *z = st->hp;
  for (int i = 0; i < kFrame; ++i) {
    float x = float(in[i]) / 32768.0f;
    float s1 = x + 1.859076f * z[0] - 0.8648249f * z[1];
    float o1 = s1 - 2 * z[0] + z[1];
    z[1] = z[0];
    z[0] = s1;
    float s2 = o1 + 1.935715f * z[2] - 0.9417004f * z[3];
    float o2 = s2 - 2 * z[2] + z[3];
    z[3] = z[2];
    z[2] = s2;
    float v = 0.902428f * o2 * 4096.0f;
    st->x[base + i] = v;
    // Two-pole low-pass near 800 Hz for the pitch search.
    float l = 0.1f * v + 1.5f * st->lpm[0] - 0.6f * st->lpm[1];
    st->lpm[1] = st->lpm[0];
    st->lpm[0] = l;
    st->lp[base + i] = l;
  }

  // Pre-emphasised, windowed analysis of the newest kWindow samples.
  float w[kWindow];
  const int w0 = kHist - kWindow;
  float prev = st->x[w0 - 1];
  float energy = 0;
  for (int i = 0; i < kWindow; ++i) {
    float pe = st->x[w0 + i] - 0.9375f * prev;
    prev = st->x[w0 + i];
    if (i >= kWindow - kFrame)
      energy += pe * pe;
    w[i] = pe * st->h[i];
  }
  float rms = std::sqrt(energy / kFrame);
  float r[11];
  for (int lag = 0; lag <= 10; ++lag) {
    float sum = 0;
    for (int i = lag; i < kWindow; ++i)
      sum += w[i] * w[i - lag];
    r[lag] = sum;
  }
  r[0] *= 1.0001f; // a little white noise keeps the recursion well conditioned
  float k[11];
  Levinson(r, 10, k);
  float rc[10];
  for (int i = 0; i < 10; ++i) {
    float c = -k[i + 1];
    rc[i] = c > 0.996f ? 0.996f : (c < -0.996f ? -0.996f : c);
  }

  // Pitch: the smallest lag whose difference is close to the overall minimum.
  float amdf[61], lo = 1e30f, hi = 0;
  for (int n = 1; n <= 60; ++n) {
    amdf[n] = Amdf(st->lp, base, kFrame, LagOf(n));
    lo = std::fmin(lo, amdf[n]);
    hi = std::fmax(hi, amdf[n]);
  }
  int best = 1;
  for (int n = 1; n <= 60; ++n)
    if (amdf[n] == lo) {
      best = n;
      break;
    }
  for (int n = 1; n < best; ++n) {
    bool localMin = (n == 1 || amdf[n] <= amdf[n - 1]) && amdf[n] <= amdf[n + 1];
    if (localMin && amdf[n] <= 1.15f * lo) {
      best = n;
      break;
    }
  }
  int lag = LagOf(best);
  // Voicing of each half: periodicity at the chosen lag, level and zero crossings.
  int voiced[2];
  for (int h = 0; h < 2; ++h) {
    int start = base + h * (kFrame / 2);
    float e = 0, d = 0, m = 0;
    int crossings = 0;
    for (int n = start; n < start + kFrame / 2; ++n) {
      e += st->x[n] * st->x[n];
      if ((st->x[n] >= 0) != (st->x[n - 1] >= 0))
        ++crossings;
    }
    d = Amdf(st->lp, start, kFrame / 2, lag);
    for (int n = 1; n <= 60; n += 3)
      m = std::fmax(m, Amdf(st->lp, start, kFrame / 2, LagOf(n)));
    float level = std::sqrt(e / (kFrame / 2));
    voiced[h] = m > 0 && d < 0.45f * m && crossings < 40 && level > 20.0f;
  }

  int pitch, rmsCode, rcCode[10];
  Quantise(voiced[0], voiced[1], best, rms, rc, &pitch, &rmsCode, rcCode);
  int bits[54];
  chanwr_(10, pitch, rmsCode, rcCode, bits, st);
  for (int i = 0; i < 7; ++i)
    out[i] = 0;
  for (int i = 0; i < 54; ++i)
    out[i / 8] |= uint8_t((bits[i] & 1) << (i % 8));
  return 7;
}

extern "C" lpc10_decoder_state_definition *create_lpc10_decoder_state(void) {
  return NewZeroedState<lpc10_decoder_state_definition>();
}

extern "C" void init_lpc10_decoder_state(lpc10_decoder_state_definition *st) {
  if (!st)
    return;
  std::memset(st, 0, sizeof(*st));
  st->lastPitch = 60;
  st->prevRms = 1.0f;
  st->prevPitch = 60;
  st->first = 1;
  st->noise.Reset();
  st->framelen = kFrame;
  st->order = 10;
}

extern "C" void destroy_lpc10_decoder_state(lpc10_decoder_state_definition *st) { safe_free(st); }

// Decoded parameters of one frame.
struct Lpc10Params {
  int voiced[2];
  int pitch;
  float rms;
  float rc[10];
};

static void Recover(const uint8_t *in, lpc10_decoder_state_definition *st, Lpc10Params &p) {
  int bits[54];
  for (int i = 0; i < 54; ++i)
    bits[i] = (in[i / 8] >> (i % 8)) & 1;
  int ipitv, irms, irc[10];
  chanrd_(10, &ipitv, &irms, irc, bits);
  p.voiced[0] = !(ipitv == 0 || ipitv == 1);
  p.voiced[1] = !(ipitv == 0 || ipitv == 2);
  int pitch = kPitchDecode[ipitv & 127];
  if (pitch < 5)
    pitch = st->lastPitch;
  if (p.voiced[0] && p.voiced[1])
    st->lastPitch = pitch;
  else if (p.voiced[0] != p.voiced[1])
    pitch = st->lastPitch;
  p.pitch = pitch < 20 ? 20 : (pitch > kMaxLag ? kMaxLag : pitch);
  int entry = 2 * (31 - (irms & 31)) + 1;
  p.rms = float(kRmsTable[entry - 1]);
  for (int i = 0; i < 10; ++i) {
    long v;
    if (i < 2) {
      int c = irc[i];
      int mag = c < 0 ? -c : c;
      if (mag > 15)
        mag = 0;
      v = long(kLogAreaDecode[2 * mag]) * 128;
      if (c < 0)
        v = -v;
    } else {
      int j = i - 2;
      int width = lpc10bits::Width(lpc10bits::kRc1 + i);
      v = Nearest(double(irc[i] * (1 << (15 - width)) + kDecOffset[j]) * kDecScale[j] + kDecBias[j]);
    }
    float c = float(v) / 16384.0f;
    p.rc[i] = c > 0.99f ? 0.99f : (c < -0.99f ? -0.99f : c);
  }
}

// One pitch epoch of length len into out.
static void SynthesiseEpoch(lpc10_decoder_state_definition *st, int voiced, int len, float rms,
                            const float *rc, float *out) {
  // Predictor from the reflection coefficients (step-up), and the filter's
  // power gain so the excitation can be set for the wanted RMS.
  float a[11] = {0}, tmp[11];
  float g2 = 1;
  for (int m = 1; m <= 10; ++m) {
    float km = -rc[m - 1];
    for (int j = 1; j < m; ++j)
      tmp[j] = a[j] + km * a[m - j];
    for (int j = 1; j < m; ++j)
      a[j] = tmp[j];
    a[m] = km;
    g2 *= 1 - km * km;
  }
  float exc[kMaxLag + 25];
  float ratio = rms / (st->prevRms + 8.0f);
  if (voiced) {
    float scale = std::sqrt(float(len)) * 0.1443418f;
    for (int i = 0; i < len; ++i) {
      float pulse = i < 25 ? kPulse[i] * scale : 0.0f;
      st->lpf = 0.5f * pulse + 0.5f * st->lpf;
      float noise = float(st->noise.Next16() >> 6);
      float hp = noise - st->hpf;
      st->hpf = noise;
      exc[i] = st->lpf + 0.125f * hp;
    }
  } else {
    for (int i = 0; i < len; ++i)
      exc[i] = float(st->noise.Next16() >> 6);
    int r = st->noise.Next16();
    int pos = 1 + int((long(r + 32768) * (len - 1)) >> 16) - 1; // 0-based inside the epoch
    float height = std::fmin(85.5f * ratio, 2000.0f);
    if (pos >= 0 && pos < len)
      exc[pos] += height;
    if (pos + 1 < len)
      exc[pos + 1] -= height;
  }
  float e = 0;
  for (int i = 0; i < len; ++i)
    e += exc[i] * exc[i];
  float gain = e > 0 ? rms * std::sqrt(g2 * len / e) : 0.0f;
  for (int i = 0; i < len; ++i) {
    float y = exc[i] * gain;
    for (int j = 1; j <= 10; ++j)
      y -= a[j] * st->mem[j];
    for (int j = 10; j > 1; --j)
      st->mem[j] = st->mem[j - 1];
    st->mem[1] = y;
    float d = y + 0.9375f * st->deemph;
    st->deemph = d;
    out[i] = d;
  }
  st->prevRms = rms;
}

extern "C" int lpc10_decode(const uint8_t *in, int16_t *out, lpc10_decoder_state_definition *st) {
  Lpc10Params p;
  Recover(in, st, p);
  if (st->first) {
    for (int i = 0; i < 10; ++i)
      st->prevRc[i] = p.rc[i];
    st->prevPitch = float(p.pitch);
    st->prevRms = p.rms;
    st->first = 0;
  }
  // Epochs fill the buffer until one frame is ready; parameters glide from
  // the previous frame's to this one's across the frame.
  int startFill = st->fill;
  while (st->fill < kFrame) {
    float t = float(st->fill - startFill + 1) / float(kFrame - startFill > 0 ? kFrame - startFill : 1);
    if (t > 1)
      t = 1;
    int half = st->fill < kFrame / 2 ? 0 : 1;
    int voiced = p.voiced[half];
    float rc[10];
    for (int i = 0; i < 10; ++i)
      rc[i] = st->prevRc[i] + t * (p.rc[i] - st->prevRc[i]);
    float rms = st->prevRms + t * (p.rms - st->prevRms);
    int len = voiced ? int(st->prevPitch + t * (float(p.pitch) - st->prevPitch) + 0.5f) : 45;
    if (len < 20)
      len = 20;
    if (len > kMaxLag)
      len = kMaxLag;
    SynthesiseEpoch(st, voiced, len, rms, rc, st->buf + st->fill);
    st->fill += len;
  }
  for (int i = 0; i < kFrame; ++i) {
    float v = st->buf[i] / 4096.0f * 32768.0f;
    out[i] = ClampSample(v == v ? v : 0.0f);
  }
  st->fill -= kFrame;
  std::memmove(st->buf, st->buf + kFrame, sizeof(float) * size_t(st->fill));
  for (int i = 0; i < 10; ++i)
    st->prevRc[i] = p.rc[i];
  st->prevPitch = float(p.pitch);
  st->prevVoiced = p.voiced[1];
  return kFrame;
}

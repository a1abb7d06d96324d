// LPC-10 2400 bit/s: 54-bit frames of pitch and voicing, RMS and ten
// reflection coefficients per 180 samples, in the classic transmission order.
// The analysis follows the LPC-10e coder: onset-driven window placement, an
// AMDF pitch search on low-passed, inverse-filtered speech with dynamic
// tracking, a linear voicing classifier and covariance analysis. The decoder
// synthesises pitch-synchronously from interpolated parameters.
#include "codecs/corecommon.h"
#include "codecs/coreinternals.h"
#include "codecs/cores.h"
#include "codecs/lpc10bits.h"

#include <cmath>

using namespace fenwa_codecs;

namespace {

const int kFrame = 180;
const int kOrder = 10;
const int kMaxWin = 156; // longest voicing and analysis window
const int kMinWin = 90;
const int kMaxPit = 156;
const int kLtau = 60;
// Absolute sample numbers of the analysis buffers: three frames of speech,
// the low-passed speech reaching kMaxPit further back, and the pitch window.
const int kSbufl = 181, kSbufh = 720;
const int kLbufl = 25;
const int kPwinl = 229, kPwinh = 540;
const int kDvwinl = 307, kDvwinh = 462; // a voicing window centred in the pitch window
const int kOslen = 10;
const int kAf = 3; // the newest of the three analysed frames; outputs lag it by two

// The 60 pitch lags searched.
const int kTau[kLtau] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                         40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64, 66, 68, 70, 72, 74, 76, 78,
                         80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 148, 152, 156};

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
const int kPulse[25] = {8,   -16, 26,   -48, 86,  -162, 294, -502, 718, -728, 184, 672, -610,
                          -672, 184, 728, 718, 502, 294,  162, 86,   48,  26,   16,  8};

// Voicing classifier: weights of the eight measures and a constant, one row
// per signal-to-noise class, and the class thresholds.
const float kVdc[5][10] = {
    {0, 1714, -110, 334, -4096, -654, 3752, 3769, 0, 1181},
    {0, 874, -97, 300, -4096, -1021, 2451, 2527, 0, -500},
    {0, 510, -70, 250, -4096, -1270, 2194, 2491, 0, -1500},
    {0, 500, -10, 200, -4096, -1300, 2000, 2000, 0, -2000},
    {0, 500, 0, 0, -4096, -1300, 2000, 2000, 0, -2500}};
const float kVdcl[4] = {600, 450, 300, 200};

long Nearest(double v) { return long(std::floor(v + 0.5)); }
int RoundHalfAway(float v) { return int(std::lround(v)); }

// A view of a buffer by absolute sample number.
struct Span {
  float *p;
  int lo;
  float &operator[](int i) const { return p[i - lo]; }
};

} // namespace

struct lpc10_encoder_state_definition {
  float hp[4]; // 100 Hz high-pass memories
  // analysis buffers, by absolute sample number: speech and pre-emphasised
  // speech 181..720, low-passed 25..720, inverse-filtered 229..540
  float inbuf[kSbufh - kSbufl + 1];
  float pebuf[kSbufh - kSbufl + 1];
  float lpbuf[kSbufh - kLbufl + 1];
  float ivbuf[kPwinh - kPwinl + 1];
  float bias; // long-term DC estimate
  int osbuf[kOslen];
  int osptr; // next onset slot, from 1
  int obound[kAf];    // onsets bounding each frame's voicing window
  int vwin[kAf][2];   // voicing windows
  int awin[kAf][2];   // analysis windows
  int voibuf[kAf + 1][2];
  float rmsbuf[kAf];
  float rcbuf[kAf][kOrder];
  float zpre; // pre-emphasis memory
  // onset detector
  float n, d, fpc;
  float l2buf[16];
  float l2sum1;
  int l2ptr1, l2ptr2;
  int lasti;
  int hyst;
  // voicing classifier
  float dither;
  float snr;
  float maxmin;
  float voice[kAf][2]; // discriminant values of the last three frames
  int lbve, lbue, fbve, fbue, ofbue, olbue, sfbue, slbue;
  // dynamic pitch tracker
  float s[kLtau];
  int p[2][kLtau];
  int ipoint;
  float alphax;
  int isync;
  int framelen, order;
};

struct lpc10_decoder_state_definition {
  int iptold; // last voiced pitch
  // the standard decoder's error-correction and smoothing history; this
  // decoder neither corrects nor smooths, so they stay zero
  int first, ivp2h, iovoic, iavgp, erate;
  int drc[3][kOrder], dpit[3], drms[3];
  // synthesis
  float buf[2 * kFrame];
  int buflen;
  // pitch-synchronous interpolation
  int ivoico, ipito;
  float rmso;
  float rco[kOrder];
  int jsamp;
  int firstPitsyn;
  // excitation and synthesis filters
  int ipo;
  float exc[kMaxPit + 10], exc2[kMaxPit + 10];
  float lpi1, lpi2, lpi3, hpi1, hpi2, hpi3;
  float rmsoBsynz;
  // de-emphasis
  float dei1, dei2, deo1, deo2, deo3;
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
  ibits[53] = st ? st->isync : 0;
  if (st)
    st->isync ^= 1;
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
  st->osptr = 1;
  for (int i = 0; i < kAf; ++i) {
    st->vwin[i][0] = st->awin[i][0] = kDvwinl;
    st->vwin[i][1] = st->awin[i][1] = kDvwinh;
  }
  st->d = 1.0f;
  st->l2ptr1 = 1;
  st->l2ptr2 = 9;
  st->dither = 20.0f;
  st->lbve = st->fbve = 3000;
  st->fbue = st->ofbue = st->sfbue = 187;
  st->lbue = st->olbue = st->slbue = 93;
  st->snr = float(64 * (st->fbve / st->fbue));
  st->framelen = kFrame;
  st->order = kOrder;
}

extern "C" void destroy_lpc10_encoder_state(lpc10_encoder_state_definition *st) { safe_free(st); }

// The 100 Hz fourth-order high-pass, in place.
static void hp100(float *speech, int n, float *z) {
  for (int i = 0; i < n; ++i) {
    float err = speech[i] + 1.859076f * z[0] - 0.8648249f * z[1];
    float si = err - 2.0f * z[0] + z[1];
    z[1] = z[0];
    z[0] = err;
    err = si + 1.935715f * z[2] - 0.9417004f * z[3];
    si = err - 2.0f * z[2] + z[3];
    z[3] = z[2];
    z[2] = err;
    speech[i] = 0.902428f * si;
  }
}

// Onsets of the newest frame: jumps of the smoothed first-order prediction
// coefficient, at most one per 10 samples.
static void onset(lpc10_encoder_state_definition *st, const Span &pe) {
  if (st->hyst)
    st->lasti -= kFrame;
  for (int i = kSbufh - kFrame + 1; i <= kSbufh; ++i) {
    st->n = (pe[i] * pe[i - 1] + 63.0f * st->n) / 64.0f;
    st->d = (pe[i - 1] * pe[i - 1] + 63.0f * st->d) / 64.0f;
    if (st->d != 0) {
      if (std::fabs(st->n) > st->d)
        st->fpc = st->n >= 0 ? 1.0f : -1.0f;
      else
        st->fpc = st->n / st->d;
    }
    float l2sum2 = st->l2buf[st->l2ptr1 - 1];
    st->l2sum1 = st->l2sum1 - st->l2buf[st->l2ptr2 - 1] + st->fpc;
    st->l2buf[st->l2ptr2 - 1] = st->l2sum1;
    st->l2buf[st->l2ptr1 - 1] = st->fpc;
    st->l2ptr1 = st->l2ptr1 % 16 + 1;
    st->l2ptr2 = st->l2ptr2 % 16 + 1;
    if (std::fabs(st->l2sum1 - l2sum2) > 1.7f) {
      if (!st->hyst) {
        if (st->osptr <= kOslen) {
          st->osbuf[st->osptr - 1] = i - 9;
          ++st->osptr;
        }
        st->hyst = 1;
      }
      st->lasti = i;
    } else if (st->hyst && i - st->lasti >= 10) {
      st->hyst = 0;
    }
  }
}

// Voicing window of the newest analysed frame: centred in the pitch window
// without onsets, otherwise ending before or starting at an onset.
static void placev_(lpc10_encoder_state_definition *st) {
  int *vwin = st->vwin[kAf - 1];
  const int *prev = st->vwin[kAf - 2];
  const int *os = st->osbuf - 1; // onsets from 1
  int lrange = std::max(prev[1] + 1, (kAf - 2) * kFrame + 1);
  int hrange = kAf * kFrame;
  int osptr1;
  for (osptr1 = st->osptr - 1; osptr1 >= 1; --osptr1)
    if (os[osptr1] <= hrange)
      break;
  ++osptr1;
  if (osptr1 <= 1 || os[osptr1 - 1] < lrange) {
    vwin[0] = std::max(prev[1] + 1, kDvwinl);
    vwin[1] = vwin[0] + kMaxWin - 1;
    st->obound[kAf - 1] = 0;
    return;
  }
  int q;
  for (q = osptr1 - 1; q >= 1; --q)
    if (os[q] < lrange)
      break;
  ++q;
  bool crit = false;
  for (int i = q + 1; i <= osptr1 - 1; ++i)
    if (os[i] - os[q] >= kMinWin) {
      crit = true;
      break;
    }
  if (!crit && os[q] > std::max((kAf - 1) * kFrame, lrange + kMinWin - 1)) {
    vwin[1] = os[q] - 1;
    vwin[0] = std::max(lrange, vwin[1] - kMaxWin + 1);
    st->obound[kAf - 1] = 2;
    return;
  }
  vwin[0] = os[q];
  for (;;) {
    ++q;
    if (q >= osptr1 || os[q] > vwin[0] + kMaxWin)
      break;
    if (os[q] < vwin[0] + kMinWin)
      continue;
    vwin[1] = os[q] - 1;
    st->obound[kAf - 1] = 3;
    return;
  }
  vwin[1] = std::min(vwin[0] + kMaxWin - 1, hrange);
  st->obound[kAf - 1] = 1;
}

// 31-tap low-pass (800 Hz) of the newest frame.
static void lpfilt(const Span &in, const Span &lp) {
  static const float h[16] = {-0.0097201988f, -0.0105179986f, -0.0083479648f, 0.0005860774f,
                              0.0130892089f,  0.0217052232f,  0.0184161253f,  0.0003397230f,
                              -0.0260797087f, -0.0455563702f, -0.0403068550f, 0.0005029835f,
                              0.0729262903f,  0.1572008878f,  0.2247288674f,  0.2505359650f};
  for (int j = kSbufh - kFrame + 1; j <= kSbufh; ++j) {
    const float *x = &in[j - 30];
    float t = 0;
    for (int k = 0; k < 15; ++k)
      t += h[k] * (x[30 - k] + x[k]);
    lp[j] = t + h[15] * x[15];
  }
}

// Second-order inverse filter at the decimated rate (lags 4 and 8) over the
// pitch window's newest frame; ivrc gets its two reflection coefficients.
static void ivfilt(const Span &lp, const Span &iv, float *ivrc) {
  float r[3];
  for (int i = 1; i <= 3; ++i) {
    int k = (i - 1) * 4;
    float sum = 0;
    for (int j = kPwinh - kFrame + 4 * i; j <= kPwinh; j += 2)
      sum += lp[j] * lp[j - k];
    r[i - 1] = sum;
  }
  float pc1 = 0, pc2 = 0;
  ivrc[0] = ivrc[1] = 0;
  if (r[0] > 1e-10f) {
    ivrc[0] = r[1] / r[0];
    ivrc[1] = (r[2] - ivrc[0] * r[1]) / (r[0] - ivrc[0] * r[1]);
    pc1 = ivrc[0] - ivrc[0] * ivrc[1];
    pc2 = ivrc[1];
  }
  for (int i = kPwinh - kFrame + 1; i <= kPwinh; ++i)
    iv[i] = lp[i] - pc1 * lp[i - 4] - pc2 * lp[i - 8];
}

// AMDF of the pitch window at each lag of tau (decimated by 4), with the
// positions of its minimum and maximum.
static void difmag(const Span &iv, const int *tau, int ltau, float *amdf, int *minptr, int *maxptr) {
  *minptr = 0;
  *maxptr = 0;
  for (int i = 0; i < ltau; ++i) {
    int n1 = kPwinl + (kMaxPit - tau[i]) / 2;
    int n2 = n1 + kMaxWin - 1;
    float sum = 0;
    const float *x = &iv[n1];
    const float *y = x + tau[i];
    for (int j = 0; j <= n2 - n1; j += 4)
      sum += std::fabs(x[j] - y[j]);
    amdf[i] = sum;
    if (amdf[i] < amdf[*minptr])
      *minptr = i;
    if (amdf[i] > amdf[*maxptr])
      *maxptr = i;
  }
}

// Pitch search: the coarse AMDF minimum over the 60 lags, refined over the
// lags within 3 of it and one octave up. Pointers are from 0.
static void tbdm_(const Span &iv, float *amdf, int *minptr, int *maxptr, int *mintau) {
  difmag(iv, kTau, kLtau, amdf, minptr, maxptr);
  *mintau = kTau[*minptr];
  float minamd = amdf[*minptr];
  int tau2[6], ltau2 = 0;
  float amdf2[6];
  int minp2, maxp2;
  int ptr = *minptr - 2;
  int hi = std::min(*mintau + 3, kTau[kLtau - 1] - 1);
  for (int i = std::max(*mintau - 3, 41); i <= hi; ++i) {
    while (kTau[ptr] < i)
      ++ptr;
    if (kTau[ptr] != i)
      tau2[ltau2++] = i;
  }
  if (ltau2 > 0) {
    difmag(iv, tau2, ltau2, amdf2, &minp2, &maxp2);
    if (amdf2[minp2] < minamd) {
      *mintau = tau2[minp2];
      minamd = amdf2[minp2];
    }
  }
  if (*mintau >= 80) {
    int i = *mintau / 2;
    if ((i & 1) == 0) {
      ltau2 = 2;
      tau2[0] = i - 1;
      tau2[1] = i + 1;
    } else {
      ltau2 = 1;
      tau2[0] = i;
    }
    difmag(iv, tau2, ltau2, amdf2, &minp2, &maxp2);
    if (amdf2[minp2] < minamd) {
      *mintau = tau2[minp2];
      minamd = amdf2[minp2];
      *minptr -= 20;
    }
  }
  amdf[*minptr] = minamd;
  *maxptr = std::max(*minptr - 5, 0);
  int top = std::min(*minptr + 5, kLtau - 1);
  for (int i = *maxptr + 1; i <= top; ++i)
    if (amdf[i] > amdf[*maxptr])
      *maxptr = i;
}

// Measures of one half of the voicing window for the classifier.
struct VoicingMeasures {
  int zc, lbe, fbe;
  float qs, rc1, arB, arF;
};

static VoicingMeasures vparms(lpc10_encoder_state_definition *st, const int *vwin, const Span &in, const Span &lp,
                              int half, int mintau) {
  float lpRms = 0, apRms = 0, ePre = 0, e0ap = 0, rc1 = 0, e0 = 0, eB = 0, eF = 0, rF = 0, rB = 0;
  int zc = 0;
  int vlen = vwin[1] - vwin[0] + 1;
  int start = vwin[0] + (half - 1) * vlen / 2 + 1;
  int stop = start + vlen / 2 - 1;
  float dither = st->dither;
  float oldsgn = in[start - 1] - dither >= 0 ? 1.0f : -1.0f;
  for (int i = start; i <= stop; ++i) {
    float x = in[i], l = lp[i];
    lpRms += std::fabs(l);
    apRms += std::fabs(x);
    ePre += std::fabs(x - in[i - 1]);
    e0ap += x * x;
    rc1 += x * in[i - 1];
    e0 += l * l;
    float b = lp[i - mintau], f = lp[i + mintau];
    eB += b * b;
    eF += f * f;
    rF += l * f;
    rB += l * b;
    float sgn = x + dither >= 0 ? 1.0f : -1.0f;
    if (sgn != oldsgn) {
      ++zc;
      oldsgn = -oldsgn;
    }
    dither = -dither;
  }
  st->dither = dither;
  VoicingMeasures m;
  m.rc1 = rc1 / std::max(e0ap, 1.0f);
  m.qs = ePre / std::max(2.0f * apRms, 1.0f);
  m.arB = rB / std::max(eB, 1.0f) * (rB / std::max(e0, 1.0f));
  m.arF = rF / std::max(eF, 1.0f) * (rF / std::max(e0, 1.0f));
  float norm = 90.0f / float(vlen);
  m.zc = RoundHalfAway(float(zc * 2) * norm);
  m.lbe = std::min(RoundHalfAway(lpRms * 0.25f * norm), 32767);
  m.fbe = std::min(RoundHalfAway(apRms * 0.25f * norm), 32767);
  return m;
}

// The FS-1015 smoother: a median-like filter over the halves of the output
// frame P and the next one 1F, steered by the discriminants' strength, with
// voicing transitions moved onto an onset between P and 1F.
void Lpc10SmoothVoicing(int voibuf[4][2], const float voice[2][2], bool ot) {
  int *p1 = &voibuf[1][0], *p2 = &voibuf[1][1], *f1 = &voibuf[2][0], *f2 = &voibuf[2][1];
  int next = voibuf[3][0];
  float dp1 = voice[0][0], dp2 = voice[0][1], df1 = voice[1][0], df2 = voice[1][1];
  switch (*p1 * 8 + *p2 * 4 + *f1 * 2 + *f2) {
  case 1: // 0 0 0 1
    if (ot && next == 1)
      *f1 = 1;
    break;
  case 2: // 0 0 1 0
    if (next == 0 || df1 < -df2)
      *f1 = 0;
    else
      *f2 = 1;
    break;
  case 4: // 0 1 0 0
    *p2 = 0;
    break;
  case 5: // 0 1 0 1
    if (dp2 < -df1)
      *p2 = 0;
    else
      *f1 = 1;
    break;
  case 6: // 0 1 1 0
    // The standard coder looks at the first half of the frame before P here.
    if (voibuf[0][0] == 1 || next == 1 || df2 > dp1)
      *f2 = 1;
    else
      *p1 = 1;
    break;
  case 7: // 0 1 1 1
    if (ot)
      *p2 = 0;
    break;
  case 8: // 1 0 0 0
    if (ot)
      *p2 = 1;
    break;
  case 10: // 1 0 1 0
    if (df1 < -dp2)
      *f1 = 0;
    else
      *p2 = 1;
    break;
  case 11: // 1 0 1 1
    *p2 = 1;
    break;
  case 13: // 1 1 0 1
    if (next == 0 && df2 < -df1)
      *f2 = 0;
    else
      *f1 = 1;
    break;
  case 14: // 1 1 1 0
    if (ot && next == 0)
      *f1 = 0;
    break;
  default:
    break;
  }
}

// Voicing decision of one half of the newest analysed frame: a linear
// discriminant chosen by the signal-to-noise class, then smoothing rules on
// the decisions of the two frames before it.
static void voicin_(lpc10_encoder_state_definition *st, const Span &in, const Span &lp, int half,
                    float minamd, float maxamd, int mintau, const float *ivrc) {
  int(*vb)[2] = st->voibuf; // frames AF-3 .. AF
  float(*voice)[2] = st->voice; // frames AF-2 .. AF
  if (half == 1) {
    for (int i = 0; i < kAf - 1; ++i) {
      voice[i][0] = voice[i + 1][0];
      voice[i][1] = voice[i + 1][1];
    }
    st->maxmin = maxamd / std::max(minamd, 1.0f);
  }
  VoicingMeasures m = vparms(st, st->vwin[kAf - 1], in, lp, half, mintau);
  st->snr = float(RoundHalfAway((st->snr + float(st->fbve) / float(std::max(st->fbue, 1))) * 63.0f / 64.0f));
  float snr2 = st->snr * float(st->fbue) / float(std::max(st->lbue, 1));
  int snrl = 0;
  while (snrl < 4 && !(snr2 > kVdcl[snrl]))
    ++snrl;
  float value[8] = {st->maxmin, float(m.lbe) / float(std::max(st->lbve, 1)), float(m.zc), m.rc1, m.qs,
                    ivrc[1], m.arB, m.arF};
  const float *w = kVdc[snrl];
  float disc = w[9];
  for (int i = 0; i < 8; ++i)
    disc += w[i] * value[i];
  voice[kAf - 1][half - 1] = disc;
  vb[kAf][half - 1] = disc > 0 ? 1 : 0;

  if (half == 2) {
    // An onset between the previous frame's window and the one before it,
    // and none leading the newest window.
    const int *ob = st->obound;
    bool ot = ((ob[0] & 2) != 0 || ob[1] == 1) && (ob[2] & 1) == 0;
    Lpc10SmoothVoicing(vb, voice, ot);
  }

  // Energy estimates: unvoiced ones (their input limited to 10 dB above the
  // last) and voiced ones; they steer the zero-crossing dither.
  if (vb[kAf][half - 1] == 0) {
    st->sfbue = (st->sfbue * 63 + std::min(m.fbe, st->ofbue * 3) * 8) / 64;
    st->fbue = st->sfbue / 8;
    st->ofbue = m.fbe;
    st->slbue = (st->slbue * 63 + std::min(m.lbe, st->olbue * 3) * 8) / 64;
    st->lbue = st->slbue / 8;
    st->olbue = m.lbe;
  } else {
    st->lbve = RoundHalfAway(float(st->lbve * 63 + m.lbe) / 64.0f);
    st->fbve = RoundHalfAway(float(st->fbve * 63 + m.fbe) / 64.0f);
  }
  st->dither = std::min(std::max(std::sqrt(float(st->lbue * st->lbve)) * 64.0f / 3000.0f, 1.0f), 20.0f);
}

// Dynamic programming over the 60 lags: returns the lag number (from 1) of
// the frame two back along the cheapest path, and in midx the best of the
// newest frame.
static void dyptrk(lpc10_encoder_state_definition *st, const float *amdf, int minptr, int voice, int *pitch,
                   int *midx) {
  float *s = st->s;
  if (voice == 1)
    st->alphax = st->alphax * 0.75f + amdf[minptr] / 2.0f;
  else
    st->alphax *= 0.984375f;
  float alpha = st->alphax / 16;
  if (voice == 0 && st->alphax < 128.0f)
    alpha = 8.0f;
  int *p = st->p[st->ipoint];
  // Left to right, then right to left: each lag's cost becomes the cheapest
  // reachable one with a penalty of alpha per lag step.
  p[0] = 1;
  int pbar = 1;
  float sbar = s[0];
  for (int i = 1; i <= kLtau; ++i) {
    sbar += alpha;
    if (sbar < s[i - 1]) {
      s[i - 1] = sbar;
      p[i - 1] = pbar;
    } else {
      sbar = s[i - 1];
      p[i - 1] = i;
      pbar = i;
    }
  }
  int i = kLtau - 1;
  pbar = kLtau;
  sbar = s[kLtau - 1];
  do {
    sbar += alpha;
    if (sbar < s[i - 1]) {
      s[i - 1] = sbar;
      p[i - 1] = pbar;
    } else {
      pbar = p[i - 1];
      i = pbar;
      sbar = s[i - 1];
    }
    --i;
  } while (i > 0);
  s[0] += amdf[0] / 2;
  float minsc = s[0], maxsc = minsc;
  *midx = 1;
  for (i = 2; i <= kLtau; ++i) {
    s[i - 1] += amdf[i - 1] / 2;
    if (s[i - 1] > maxsc)
      maxsc = s[i - 1];
    if (s[i - 1] < minsc) {
      *midx = i;
      minsc = s[i - 1];
    }
  }
  for (i = 0; i < kLtau; ++i)
    s[i] -= minsc;
  maxsc -= minsc;
  // Prefer the octave above when it has a deep null too.
  int j = 0;
  for (i = 20; i <= 40; i += 10)
    if (*midx > i && s[*midx - i - 1] < maxsc / 4)
      j = i;
  *midx -= j;
  j = st->ipoint;
  *pitch = *midx;
  for (i = 0; i < 2; ++i) {
    j = j % 2 + 1;
    *pitch = st->p[j - 1][*pitch - 1];
  }
  st->ipoint = (st->ipoint + 1) % 2;
}

// Analysis and energy windows of the newest analysed frame: phase-locked to
// the previous analysis window in voiced speech, else the voicing window.
static void placea_(lpc10_encoder_state_definition *st, int ipitch, int *ewin) {
  const int(*vb)[2] = st->voibuf;
  const int *vwin = st->vwin[kAf - 1];
  int *awin = st->awin[kAf - 1];
  int obound = st->obound[kAf - 1];
  int lrange = (kAf - 2) * kFrame + 1;
  int hrange = kAf * kFrame;
  bool allv = vb[kAf - 2][1] == 1 && vb[kAf - 1][0] == 1 && vb[kAf - 1][1] == 1 && vb[kAf][0] == 1 &&
              vb[kAf][1] == 1;
  bool winv = vb[kAf][0] == 1 || vb[kAf][1] == 1;
  bool ephase;
  if (allv || (winv && obound == 0)) {
    int prevStart = st->awin[kAf - 2][0];
    int i = (lrange + ipitch - 1 - prevStart) / ipitch;
    i = i * ipitch + prevStart;
    int l = kMaxWin;
    int k = (vwin[0] + vwin[1] + 1 - l) / 2;
    awin[0] = i + RoundHalfAway(float(k - i) / float(ipitch)) * ipitch;
    awin[1] = awin[0] + l - 1;
    if (obound >= 2 && awin[1] > vwin[1]) {
      awin[0] -= ipitch;
      awin[1] -= ipitch;
    }
    if ((obound == 1 || obound == 3) && awin[0] < vwin[0]) {
      awin[0] += ipitch;
      awin[1] += ipitch;
    }
    while (awin[1] > hrange) {
      awin[0] -= ipitch;
      awin[1] -= ipitch;
    }
    while (awin[0] < lrange) {
      awin[0] += ipitch;
      awin[1] += ipitch;
    }
    ephase = true;
  } else {
    awin[0] = vwin[0];
    awin[1] = vwin[1];
    ephase = false;
  }
  // The energy window spans whole pitch periods.
  int j = (awin[1] - awin[0] + 1) / ipitch * ipitch;
  if (j == 0 || !winv) {
    ewin[0] = vwin[0];
    ewin[1] = vwin[1];
  } else if (!ephase && obound == 2) {
    ewin[0] = awin[1] - j + 1;
    ewin[1] = awin[1];
  } else {
    ewin[0] = awin[0];
    ewin[1] = awin[0] + j - 1;
  }
}

// Covariance matrix phi (order x order, lower triangle) and vector psi of
// speech[0..len-1].
static void mload(int len, const float *x, float phi[kOrder][kOrder], float *psi) {
  // x is read from index 0; the sums run over samples order..len-1.
  for (int r = 1; r <= kOrder; ++r) {
    float sum = 0;
    for (int i = kOrder; i < len; ++i)
      sum += x[i - 1] * x[i - r];
    phi[r - 1][0] = sum;
  }
  float sum = 0;
  for (int i = kOrder; i < len; ++i)
    sum += x[i] * x[i - kOrder];
  psi[kOrder - 1] = sum;
  for (int r = 2; r <= kOrder; ++r)
    for (int c = 2; c <= r; ++c)
      phi[r - 1][c - 1] = phi[r - 2][c - 2] - x[len - r] * x[len - c] + x[kOrder - r] * x[kOrder - c];
  for (int c = 1; c <= kOrder - 1; ++c)
    psi[c - 1] = phi[c][0] - x[kOrder - 1] * x[kOrder - 1 - c] + x[len - 1] * x[len - 1 - c];
}

// Reflection coefficients from the covariance matrix by Cholesky
// decomposition; those past a singular step are 0.
static void invert(float phi[kOrder][kOrder], const float *psi, float *rc) {
  float v[kOrder][kOrder];
  for (int j = 0; j < kOrder; ++j) {
    for (int i = j; i < kOrder; ++i)
      v[i][j] = phi[i][j];
    for (int k = 0; k < j; ++k) {
      float save = v[j][k] * v[k][k];
      for (int i = j; i < kOrder; ++i)
        v[i][j] -= v[i][k] * save;
    }
    if (std::fabs(v[j][j]) < 1e-10f) {
      for (int i = j; i < kOrder; ++i)
        rc[i] = 0;
      return;
    }
    float r = psi[j];
    for (int k = 0; k < j; ++k)
      r -= rc[k] * v[j][k];
    v[j][j] = 1.0f / v[j][j];
    r *= v[j][j];
    rc[j] = std::max(std::min(r, 0.999f), -0.999f);
  }
}

// One frame of analysis. Voicing, pitch (lag number from 1), RMS and
// reflection coefficients come out two frames behind the input.
static void analys(const float *speech, lpc10_encoder_state_definition *st, int *voice, int *pitch, float *rms,
                   float *rc) {
  Span in{st->inbuf, kSbufl}, pe{st->pebuf, kSbufl}, lp{st->lpbuf, kLbufl}, iv{st->ivbuf, kPwinl};
  const int keep = kSbufh - kSbufl + 1 - kFrame;
  std::memmove(st->inbuf, st->inbuf + kFrame, sizeof(float) * size_t(keep));
  std::memmove(st->pebuf, st->pebuf + kFrame, sizeof(float) * size_t(keep));
  std::memmove(st->lpbuf, st->lpbuf + kFrame, sizeof(float) * size_t(kSbufh - kLbufl + 1 - kFrame));
  std::memmove(st->ivbuf, st->ivbuf + kFrame, sizeof(float) * size_t(kPwinh - kPwinl + 1 - kFrame));
  int j = 1;
  for (int i = 1; i < st->osptr; ++i)
    if (st->osbuf[i - 1] > kFrame)
      st->osbuf[(j++) - 1] = st->osbuf[i - 1] - kFrame;
  st->osptr = j;
  for (int i = 0; i < kAf - 1; ++i) {
    for (int k = 0; k < 2; ++k) {
      st->vwin[i][k] = st->vwin[i + 1][k] - kFrame;
      st->awin[i][k] = st->awin[i + 1][k] - kFrame;
    }
    st->obound[i] = st->obound[i + 1];
    st->rmsbuf[i] = st->rmsbuf[i + 1];
    std::memcpy(st->rcbuf[i], st->rcbuf[i + 1], sizeof(st->rcbuf[i]));
  }
  for (int i = 0; i < kAf; ++i) {
    st->voibuf[i][0] = st->voibuf[i + 1][0];
    st->voibuf[i][1] = st->voibuf[i + 1][1];
  }

  // Newest frame, scaled to 12-bit range, less the slowly tracked DC bias.
  const int first = kSbufh - kFrame + 1;
  float sum = 0;
  for (int i = 0; i < kFrame; ++i) {
    in[first + i] = speech[i] * 4096.0f - st->bias;
    sum += in[first + i];
  }
  if (sum > float(kFrame))
    st->bias += 1;
  if (sum < -float(kFrame))
    st->bias -= 1;
  for (int i = first; i <= kSbufh; ++i) {
    pe[i] = in[i] - 0.9375f * st->zpre;
    st->zpre = in[i];
  }
  onset(st, pe);
  placev_(st);
  lpfilt(in, lp);
  float ivrc[2];
  ivfilt(lp, iv, ivrc);
  float amdf[kLtau];
  int minptr, maxptr, mintau;
  tbdm_(iv, amdf, &minptr, &maxptr, &mintau);
  for (int half = 1; half <= 2; ++half)
    voicin_(st, in, lp, half, amdf[minptr], amdf[maxptr], mintau, ivrc);
  int midx;
  dyptrk(st, amdf, minptr, st->voibuf[kAf][1], pitch, &midx);
  int ipitch = kTau[midx - 1];
  int ewin[2];
  placea_(st, ipitch, ewin);

  // Covariance analysis over the analysis window, RMS over the energy window.
  const int *awin = st->awin[kAf - 1];
  int lanal = awin[1] + 1 - awin[0];
  float abuf[kMaxWin];
  float bias = 0;
  for (int i = 0; i < lanal; ++i)
    bias += pe[awin[0] + i];
  bias /= float(lanal);
  for (int i = 0; i < lanal; ++i)
    abuf[i] = pe[awin[0] + i] - bias;
  int elen = ewin[1] - ewin[0] + 1;
  const float *e = abuf + (ewin[0] - awin[0]);
  float energy = 0;
  for (int i = 0; i < elen; ++i)
    energy += e[i] * e[i];
  st->rmsbuf[kAf - 1] = std::sqrt(energy / float(elen));
  float phi[kOrder][kOrder], psi[kOrder];
  mload(lanal, abuf, phi, psi);
  float *newRc = st->rcbuf[kAf - 1];
  invert(phi, psi, newRc);
  for (int i = 0; i < kOrder; ++i)
    if (std::fabs(newRc[i]) > 0.99f) {
      std::memcpy(newRc, st->rcbuf[kAf - 2], sizeof(st->rcbuf[0]));
      break;
    }

  voice[0] = st->voibuf[kAf - 2][0];
  voice[1] = st->voibuf[kAf - 2][1];
  *rms = st->rmsbuf[kAf - 3];
  std::memcpy(rc, st->rcbuf[kAf - 3], sizeof(float) * kOrder);
}

// Quantised parameter codes from the analysis results.
static void Quantise(const int *voice, int lagNumber, float rms, const float *rc, int *pitch, int *rmsCode,
                     int *rcCode) {
  if (!voice[0] && !voice[1])
    *pitch = 0;
  else if (!voice[0])
    *pitch = 1;
  else if (!voice[1])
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
  float speech[kFrame];
  for (int i = 0; i < kFrame; ++i)
    speech[i] = float(in[i]) / 32768.0f;
  hp100(speech, kFrame, st->hp);
  int voice[2], lagNumber;
  float rms, rc[kOrder];
  analys(speech, st, voice, &lagNumber, &rms, rc);
  int pitch, rmsCode, rcCode[kOrder];
  Quantise(voice, lagNumber, rms, rc, &pitch, &rmsCode, rcCode);
  int bits[54];
  chanwr_(kOrder, pitch, rmsCode, rcCode, bits, st);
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
  st->iptold = 60;
  st->first = 1;
  st->buflen = kFrame;
  st->rmso = 1.0f;
  st->firstPitsyn = 1;
  st->noise.Reset();
  st->framelen = kFrame;
  st->order = kOrder;
}

extern "C" void destroy_lpc10_decoder_state(lpc10_decoder_state_definition *st) { safe_free(st); }

// Decoded parameters of one frame.
struct Lpc10Params {
  int voice[2];
  int pitch;
  float rms;
  float rc[kOrder];
};

static void Recover(const uint8_t *in, lpc10_decoder_state_definition *st, Lpc10Params &p) {
  int bits[54];
  for (int i = 0; i < 54; ++i)
    bits[i] = (in[i / 8] >> (i % 8)) & 1;
  int ipitv, irms, irc[10];
  chanrd_(10, &ipitv, &irms, irc, bits);
  p.voice[0] = !(ipitv == 0 || ipitv == 1);
  p.voice[1] = !(ipitv == 0 || ipitv == 2);
  int pitch = kPitchDecode[ipitv & 127];
  if (pitch < 5)
    pitch = st->iptold;
  if (p.voice[0] && p.voice[1])
    st->iptold = pitch;
  else if (p.voice[0] != p.voice[1])
    pitch = st->iptold;
  p.pitch = pitch;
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
    p.rc[i] = float(v) / 16384.0f;
  }
}

// Epochs of one frame: lengths, voicing, RMS and reflection coefficients
// interpolated (log-area ratios, log RMS) from the previous frame's values
// at each epoch's middle. Returns the number of epochs.
const int kMaxEpochs = 24;

static int pitsyn_(lpc10_decoder_state_definition *st, const int *voice, int *pitch, float *rms, float *rc,
                   int *ivuv, int *ipiti, float *rmsi, float (*rci)[kOrder], float *ratio) {
  const int lframe = kFrame;
  int nout = 0;
  if (*rms < 1.0f)
    *rms = 1.0f;
  if (st->rmso < 1.0f)
    st->rmso = 1.0f;
  float uvpit = 0;
  *ratio = *rms / (st->rmso + 8.0f);
  if (st->firstPitsyn) {
    int ivoice = voice[1];
    if (ivoice == 0)
      *pitch = lframe / 4;
    nout = lframe / *pitch;
    st->jsamp = lframe - nout * *pitch;
    for (int i = 0; i < nout; ++i) {
      std::memcpy(rci[i], rc, sizeof(float) * kOrder);
      ivuv[i] = ivoice;
      ipiti[i] = *pitch;
      rmsi[i] = *rms;
    }
    st->firstPitsyn = 0;
  } else {
    int vflag = 0;
    int lsamp = lframe + st->jsamp;
    float slope = float(*pitch - st->ipito) / float(lsamp);
    int jused = 0, istart = 1, ivoice;
    float yarc[kOrder];
    if (voice[0] == st->ivoico && voice[1] == voice[0]) {
      if (voice[1] == 0) {
        // unvoiced throughout: epochs of a quarter frame
        *pitch = lframe / 4;
        st->ipito = *pitch;
        if (*ratio > 8.0f)
          st->rmso = *rms;
      }
      slope = float(*pitch - st->ipito) / float(lsamp);
      ivoice = voice[1];
    } else if (st->ivoico != 1) {
      // unvoiced to voiced: two unvoiced epochs up to the onset
      int nl = st->ivoico == voice[0] ? lsamp - lframe / 4 : lsamp - lframe * 3 / 4;
      ipiti[0] = nl / 2;
      ipiti[1] = nl - ipiti[0];
      ivuv[0] = ivuv[1] = 0;
      rmsi[0] = rmsi[1] = st->rmso;
      for (int i = 0; i < kOrder; ++i) {
        rci[0][i] = rci[1][i] = st->rco[i];
        st->rco[i] = rc[i];
      }
      slope = 0;
      nout = 2;
      st->ipito = *pitch;
      jused = nl;
      istart = nl + 1;
      ivoice = 1;
    } else {
      // voiced to unvoiced: voiced epochs with the old coefficients first
      lsamp = (st->ivoico != voice[0] ? lframe / 4 : lframe * 3 / 4) + st->jsamp;
      for (int i = 0; i < kOrder; ++i) {
        yarc[i] = rc[i];
        rc[i] = st->rco[i];
      }
      ivoice = 1;
      slope = 0;
      vflag = 1;
    }
    float alro[kOrder], alrn[kOrder];
    for (int j = 0; j < kOrder; ++j) {
      alro[j] = std::log((st->rco[j] + 1) / (1 - st->rco[j]));
      alrn[j] = std::log((rc[j] + 1) / (1 - rc[j]));
    }
    float lro = std::log(st->rmso), lrn = std::log(*rms);
    for (;;) {
      for (int i = istart; i <= lsamp; ++i) {
        int ip = int(float(st->ipito) + slope * float(i) + 0.5f);
        if (uvpit != 0)
          ip = int(uvpit);
        if (ip <= i - jused && nout < kMaxEpochs) {
          ipiti[nout] = ip;
          *pitch = ip;
          ivuv[nout] = ivoice;
          jused += ip;
          float prop = float(jused - ip / 2) / float(lsamp);
          for (int j = 0; j < kOrder; ++j) {
            float xxy = std::exp(alro[j] + prop * (alrn[j] - alro[j]));
            rci[nout][j] = (xxy - 1) / (xxy + 1);
          }
          rmsi[nout] = std::exp(lro + prop * (lrn - lro));
          ++nout;
        }
      }
      if (vflag != 1)
        break;
      // the unvoiced rest of a voiced-to-unvoiced frame
      vflag = 0;
      istart = jused + 1;
      lsamp = lframe + st->jsamp;
      slope = 0;
      ivoice = 0;
      uvpit = float((lsamp - istart) / 2);
      if (uvpit > 90.0f)
        uvpit /= 2;
      st->rmso = *rms;
      for (int i = 0; i < kOrder; ++i)
        rc[i] = st->rco[i] = yarc[i];
      for (int j = 0; j < kOrder; ++j)
        alro[j] = alrn[j] = std::log((rc[j] + 1) / (1 - rc[j]));
      lro = lrn;
    }
    st->jsamp = lsamp - jused;
  }
  if (nout != 0) {
    st->ivoico = voice[1];
    st->ipito = *pitch;
    st->rmso = *rms;
    std::memcpy(st->rco, rc, sizeof(st->rco));
  }
  return nout;
}

// Predictor coefficients from reflection coefficients, and the gain of the
// zero filter that sharpens formant bandwidths.
static void irc2pc(const float *rc, float *pc, float gprime, float *g2pass) {
  float g = 1;
  for (int i = 0; i < kOrder; ++i)
    g *= 1 - rc[i] * rc[i];
  *g2pass = gprime * std::sqrt(g);
  float temp[kOrder];
  pc[0] = rc[0];
  for (int i = 1; i < kOrder; ++i) {
    for (int j = 0; j < i; ++j)
      temp[j] = pc[j] - rc[i] * pc[i - 1 - j];
    std::memcpy(pc, temp, sizeof(float) * size_t(i));
    pc[i] = rc[i];
  }
}

// One epoch of ip samples: excitation, pole-zero synthesis, gain to rms.
static void bsynz(lpc10_decoder_state_definition *st, const float *coef, int ip, int iv, float *sout, float rms,
                  float ratio, float g2pass) {
  float *exc = st->exc, *exc2 = st->exc2;
  float xy = std::min(st->rmsoBsynz / (rms + 1e-6f), 8.0f);
  st->rmsoBsynz = rms;
  for (int i = 0; i < 10; ++i)
    exc2[i] = exc2[st->ipo + i] * xy;
  st->ipo = ip;
  if (iv == 0) {
    for (int i = 0; i < ip; ++i)
      exc[10 + i] = float(st->noise.Next16() >> 6);
    int r = st->noise.Next16();
    int px = int((long(r + 32768) * (ip - 1)) >> 16) + 10 + 1;
    float pulse = std::min(ratio / 4 * 342, 2000.0f);
    exc[px - 1] += pulse;
    exc[px] -= pulse;
  } else {
    float sscale = std::sqrt(float(ip)) * 0.1443418f;
    for (int i = 0; i < ip; ++i) {
      float x = i < 25 ? sscale * float(kPulse[i]) : 0.0f;
      float lpi0 = x;
      exc[10 + i] = x * 0.125f + st->lpi1 * 0.75f + st->lpi2 * 0.125f;
      st->lpi3 = st->lpi2;
      st->lpi2 = st->lpi1;
      st->lpi1 = lpi0;
    }
    for (int i = 0; i < ip; ++i) {
      float hpi0 = float(st->noise.Next16() >> 6);
      float noise = hpi0 * -0.125f + st->hpi1 * 0.25f + st->hpi2 * -0.125f;
      st->hpi3 = st->hpi2;
      st->hpi2 = st->hpi1;
      st->hpi1 = hpi0;
      exc[10 + i] += noise;
    }
  }
  for (int i = 0; i < ip; ++i) {
    int k = 10 + i;
    float sum = 0;
    for (int j = 0; j < kOrder; ++j)
      sum += coef[j] * exc[k - j - 1];
    exc2[k] = sum * g2pass + exc[k];
  }
  float xssq = 0;
  for (int i = 0; i < ip; ++i) {
    int k = 10 + i;
    float sum = 0;
    for (int j = 0; j < kOrder; ++j)
      sum += coef[j] * exc2[k - j - 1];
    exc2[k] += sum;
    xssq += exc2[k] * exc2[k];
  }
  for (int i = 0; i < 10; ++i) {
    exc[i] = exc[ip + i];
    exc2[i] = exc2[ip + i];
  }
  float gain = xssq > 0 && std::isfinite(xssq) ? std::sqrt(rms * rms * float(ip) / xssq) : 0.0f;
  for (int i = 0; i < ip; ++i)
    sout[i] = gain * exc2[10 + i];
}

// De-emphasis, in place.
static void deemp(lpc10_decoder_state_definition *st, float *x, int n) {
  for (int k = 0; k < n; ++k) {
    float dei0 = x[k];
    float y = x[k] - 1.9998f * st->dei1 + st->dei2 + 2.5f * st->deo1 - 2.0925f * st->deo2 + 0.585f * st->deo3;
    st->dei2 = st->dei1;
    st->dei1 = dei0;
    st->deo3 = st->deo2;
    st->deo2 = st->deo1;
    st->deo1 = y;
    x[k] = y;
  }
}

extern "C" int lpc10_decode(const uint8_t *in, int16_t *out, lpc10_decoder_state_definition *st) {
  Lpc10Params p;
  Recover(in, st, p);
  p.pitch = std::max(std::min(p.pitch, kMaxPit), 20);
  for (float &c : p.rc)
    c = std::max(std::min(c, 0.99f), -0.99f);
  int ivuv[kMaxEpochs], ipiti[kMaxEpochs];
  float rmsi[kMaxEpochs], rci[kMaxEpochs][kOrder], ratio;
  int nout = pitsyn_(st, p.voice, &p.pitch, &p.rms, p.rc, ivuv, ipiti, rmsi, rci, &ratio);
  for (int j = 0; j < nout; ++j) {
    int ip = std::min(ipiti[j], 2 * kFrame - st->buflen);
    if (ip <= 0)
      break;
    float pc[kOrder], g2pass;
    irc2pc(rci[j], pc, 0.7f, &g2pass);
    bsynz(st, pc, ip, ivuv[j], st->buf + st->buflen, rmsi[j], ratio, g2pass);
    deemp(st, st->buf + st->buflen, ip);
    st->buflen += ip;
  }
  int ready = std::min(st->buflen, kFrame);
  for (int i = 0; i < kFrame; ++i) {
    float v = i < ready ? st->buf[i] / 4096.0f * 32768.0f : 0.0f;
    out[i] = ClampSample(v == v ? v : 0.0f);
  }
  st->buflen -= ready;
  std::memmove(st->buf, st->buf + ready, sizeof(float) * size_t(st->buflen));
  return kFrame;
}

// CELP 4.5/3.0/2.3 kbit/s: frame layout, tables and the decoder.
#include "codecs/celpcommon.h"
#include "codecs/corecommon.h"
#include "codecs/cores.h"

#include <cmath>

using namespace fenwa_codecs;

namespace celp {

// Indexed by LSP number and by its sbits-wide code. Rows with 3-bit codes list 8 values and the
// rest of the row is zero, but 3 bits only reach indices 0 to 7.
const float kLspLevels[10][16] = {
    {100, 170, 225, 250, 280, 340, 420, 500},
    {210, 235, 265, 295, 325, 360, 400, 440, 480, 520, 560, 610, 670, 740, 810, 880},
    {420, 460, 500, 540, 585, 640, 705, 775, 850, 950, 1050, 1150, 1250, 1350, 1450, 1550},
    {620, 660, 720, 795, 880, 970, 1080, 1170, 1270, 1370, 1470, 1570, 1670, 1770, 1870, 1970},
    {1000, 1050, 1130, 1210, 1285, 1350, 1430, 1510, 1590, 1670, 1750, 1850, 1950, 2050, 2150, 2250},
    {1470, 1570, 1690, 1830, 2000, 2200, 2400, 2600},
    {1800, 1880, 1960, 2100, 2300, 2480, 2700, 2900},
    {2225, 2400, 2525, 2650, 2800, 2950, 3150, 3350},
    {2760, 2880, 3000, 3100, 3200, 3310, 3430, 3550},
    {3190, 3270, 3350, 3420, 3490, 3590, 3710, 3830}};
// The LSP codes take 3 + 4×4 + 5×3 = 34 bits.
const int sbits[10] = {3, 4, 4, 4, 4, 3, 3, 3, 3, 3};
const int kLspCount[10] = {8, 16, 16, 16, 16, 8, 8, 8, 8, 8};
// Widths, in order, of the even-subframe delay, the odd-subframe delay offset, the pitch gain, the
// codebook index and the codebook gain. An even subframe takes 26 bits and an odd one 23, so a
// frame is 34 + 2×26 + 2×23 = 132 bits, packed in 17 bytes.
const int pbits[5] = {8, 5, 5, 8, 5};

const float kPitchGain[32] = {-0.993f, -0.831f, -0.693f, -0.555f, -0.414f, -0.229f, 0.0f,   0.139f,
                              0.255f,  0.368f,  0.457f,  0.531f,  0.601f,  0.653f,  0.702f, 0.745f,
                              0.78f,   0.816f,  0.85f,   0.881f,  0.915f,  0.948f,  0.983f, 1.02f,
                              1.062f,  1.117f,  1.193f,  1.289f,  1.394f,  1.54f,   1.765f, 1.991f};
const float kCodebookGain[32] = {-1330, -870, -660, -520, -418, -340, -278, -224, -178, -136, -98,
                                 -64,   -35,  -13,  -3,   -1,   1,    3,    13,   35,   64,   98,
                                 136,   178,  224,  278,  340,  418,  520,  660,  870,  1330};
// Each value lies midway between neighbouring entries of kCodebookGain: -1100 between -1330 and
// -870, and 0 between -1 and 1.
const float kCodebookThreshold[31] = {-1100, -765, -590, -469, -379, -309, -251, -201, -157, -117, -81,
                                      -49.5f, -24, -8,   -2,   0,    2,    8,    24,   49.5f, 81,  117,
                                      157,   201,  251,  309,  379,  469,  590,  765,  1100};
// The previous frame's share in each subframe's LSP interpolation: 7/8 in the first subframe and
// 1/8 in the last.
const float kWeights[4] = {0.875f, 0.625f, 0.375f, 0.125f};
const float kInitialLsp[10] = {0.03f, 0.05f, 0.09f, 0.13f, 0.19f, 0.23f, 0.29f, 0.33f, 0.39f, 0.44f};

namespace {

const char *const kCodebookText =
    "..+..+.--+...+.+.+..-........-.-...-..-.++.............--....+......-.--..-.-..."
    "..+.+......+-.+....-......+..--......+....+-.+.+.+...+....-...-................."
    ".....-........+..-..........+..+..+......-+.+..-.........+-...-....-....+-.-+..."
    ".-...+.....-......-.-++-...+.+...-..........+.+.....-...+.............-...+....-"
    ".+-.+.....-...+.-+-..+....-...-....-....+...-......+......+-..+....-..........-."
    "..+..+....+..+..-...+.......+..-..-...+............+.....+..-+-.+.......+-......"
    "..-+...........+.....-....-...-.-......-..-........+-....-.+..+....-....+....-.."
    "-......+................................................................";

struct Tables {
  float delays[256];
  int8_t codebook[kCodebookSize];
  float interp[5][8]; // fractions 1/4, 1/3, 1/2, 2/3, 3/4
  Tables() {
    // Indices 0 to 18 step in thirds from 20 to 26, 19 to 50 in quarters up to 34, 51 to 188 in
    // thirds up to 80, and 189 to 255 in whole samples up to 147.
    for (int i = 0; i < 256; ++i) {
      if (i <= 18)
        delays[i] = 20.0f + float(i) / 3.0f;
      else if (i <= 50)
        delays[i] = 26.0f + float(i - 18) / 4.0f;
      else if (i <= 188)
        delays[i] = 34.0f + float(i - 50) / 3.0f;
      else
        delays[i] = 80.0f + float(i - 188);
    }
    for (int i = 0; i < kCodebookSize; ++i) {
      char c = kCodebookText[i];
      codebook[i] = int8_t(c == '+' ? 1 : (c == '-' ? -1 : 0));
    }
    const double fractions[5] = {0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75};
    const int offsets[5] = {3, 4, 6, 8, 9};
    // Eight taps of a sinc shifted by each fraction, tapered by a Hamming window sampled at
    // offsets[f] + 12j of a 96-point period.
    for (int f = 0; f < 5; ++f)
      for (int j = 0; j < 8; ++j) {
        double x = M_PI * (j - 4 + fractions[f]);
        double sinc = x == 0 ? 1.0 : std::sin(x) / x;
        double w = 0.54 - 0.46 * std::cos(2 * M_PI * (offsets[f] + 12 * j) / 96.0);
        interp[f][j] = float(sinc * w);
      }
  }
};

// Built once, under the language's one-time guard, before first use.
const Tables &GetTables() {
  static const Tables tables;
  return tables;
}

} // namespace

const float *pdelay() { return GetTables().delays; }
const int8_t *Codebook() { return GetTables().codebook; }

// Any length other than 240, 360 or 480 becomes 240, so subframes are 60, 90 or 120 samples.
int FrameLength(int framelen) {
  return (framelen == 240 || framelen == 360 || framelen == 480) ? framelen : 240;
}

namespace {

struct BitWriter {
  uint8_t *out;
  int pos = 0;
  // Writes the least significant bit first, filling each byte from its lowest bit. Only ones are
  // written, so the buffer must start zeroed.
  void Put(int value, int width) {
    for (int b = 0; b < width; ++b, ++pos)
      if ((value >> b) & 1)
        out[pos / 8] |= uint8_t(1 << (pos % 8));
  }
};

struct BitReader {
  const uint8_t *in;
  int pos = 0;
  // Mirrors BitWriter: bit b of the value comes from stream bit pos.
  int Get(int width) {
    int v = 0;
    for (int b = 0; b < width; ++b, ++pos)
      v |= ((in[pos / 8] >> (pos % 8)) & 1) << b;
    return v;
  }
};

} // namespace

void Pack(const Frame &f, uint8_t *out) {
  // Clears all 17 bytes because BitWriter only ORs bits in.
  for (int i = 0; i < 17; ++i)
    out[i] = 0;
  BitWriter w{out};
  for (int i = 0; i < 10; ++i)
    w.Put(f.lsp[i], sbits[i]);
  for (int s = 0; s < 4; ++s) {
    w.Put(f.delay[s], (s % 2 == 0) ? pbits[0] : pbits[1]);
    w.Put(f.pitchGain[s], pbits[2]);
    w.Put(f.codebook[s], pbits[3]);
    w.Put(f.codebookGain[s], pbits[4]);
  }
}

void Unpack(const uint8_t *in, Frame &f) {
  BitReader r{in};
  for (int i = 0; i < 10; ++i)
    f.lsp[i] = r.Get(sbits[i]);
  for (int s = 0; s < 4; ++s) {
    f.delay[s] = r.Get((s % 2 == 0) ? pbits[0] : pbits[1]);
    f.pitchGain[s] = r.Get(pbits[2]);
    f.codebook[s] = r.Get(pbits[3]);
    f.codebookGain[s] = r.Get(pbits[4]);
  }
}

// Start of the 32 delay indices that an odd subframe's 5-bit offset can select. The window sits
// around the previous even index p and stays within 0 to 255. For example, p 100 gives 85 (indices
// 85 to 116), p 5 gives 0, and p 240 gives 224, so the window ends at 255.
int OffsetBase(int p) {
  if (p + 16 > 255)
    return 224;
  return p - 15 < 0 ? 0 : p - 15;
}

void AdaptiveVector(const float *memory, int memLength, float delay, int n, float *adaptive) {
  int whole = int(delay);
  float frac = delay - float(whole);
  // The memory followed by the vector being built, so delays shorter than
  // the subframe repeat what was just made.
  float ext[kMaxMemory + kMaxSub + 8];
  for (int i = 0; i < memLength; ++i)
    ext[i] = memory[i];
  // When the integer delay is shorter than n, ext[memLength + i - whole] was written earlier in
  // this loop, so the vector repeats with period whole.
  if (frac < 0.0001f) {
    for (int i = 0; i < n; ++i)
      ext[memLength + i] = ext[memLength + i - whole];
  } else {
    int f = 0; // 1/4 unless another fraction matches
    if (std::fabs(frac - 1.0f / 3.0f) < 0.01f)
      f = 1;
    else if (std::fabs(frac - 0.5f) < 0.01f)
      f = 2;
    else if (std::fabs(frac - 2.0f / 3.0f) < 0.01f)
      f = 3;
    else if (std::fabs(frac - 0.75f) < 0.01f)
      f = 4;
    const float *c = GetTables().interp[f];
    for (int i = 0; i < n; ++i) {
      // The eight taps span four samples before and three after the delayed position.
      int at = memLength + i - whole - 4;
      float sum = 0;
      for (int j = 0; j < 8; ++j) {
        int k = at + j;
        // Taps that reach the sample being made read it as zero.
        sum += c[j] * (k < memLength + i && k >= 0 ? ext[k] : 0.0f);
      }
      ext[memLength + i] = sum;
    }
  }
  for (int i = 0; i < n; ++i)
    adaptive[i] = ext[memLength + i];
}

// Shifts the history left by n and appends the new excitation, so memory always ends with the
// latest samples; n must not exceed memLength.
void PushMemory(float *memory, int memLength, const float *excitation, int n) {
  for (int i = 0; i < memLength - n; ++i)
    memory[i] = memory[i + n];
  for (int i = 0; i < n; ++i)
    memory[memLength - n + i] = excitation[i];
}

void LspToPredictor(const float *lsp, float *a) {
  // Sum and difference polynomials from the odd and even frequencies.
  double p[12] = {1}, q[12] = {1};
  int np = 0, nq = 0;
  for (int i = 0; i < 10; ++i) {
    // Each frequency multiplies in a factor 1 + c z^-1 + z^-2. After five factors, each polynomial
    // has degree 10.
    double c = -2 * std::cos(2 * M_PI * lsp[i]);
    double *poly = (i % 2 == 0) ? p : q;
    int &deg = (i % 2 == 0) ? np : nq;
    double nw[12] = {0};
    for (int k = 0; k <= deg; ++k) {
      nw[k] += poly[k];
      nw[k + 1] += c * poly[k];
      nw[k + 2] += poly[k];
    }
    deg += 2;
    for (int k = 0; k <= deg; ++k)
      poly[k] = nw[k];
  }
  // P(z) = (1 + 1/z) p(z), Q(z) = (1 - 1/z) q(z), A = (P + Q) / 2.
  double P[12] = {0}, Q[12] = {0};
  for (int k = 0; k <= 10; ++k) {
    P[k] += p[k];
    P[k + 1] += p[k];
    Q[k] += q[k];
    Q[k + 1] -= q[k];
  }
  // The z^-11 terms cancel: P[11] is p[10] = 1 and Q[11] is -q[10] = -1, so A is order 10 with
  // a[0] = 1.
  a[0] = 1;
  for (int k = 1; k <= 10; ++k)
    a[k] = float((P[k] + Q[k]) / 2);
}

} // namespace celp

using namespace celp;

// L is the frame length and N the subframe length. memory holds memLength past excitation samples,
// enough for the longest delay, 147. syn, pfZero and pfPole keep the last ten values of the
// synthesis filter and postfilter in entries 1 to 10. powerIn and powerOut are smoothed powers
// before and after the postfilter.
struct celp_dec_state {
  int L, N, memLength;
  int delayCount, offsetCount;
  int oddBits, evenBits;
  float prevLsp[10];
  float memory[kMaxMemory];
  float syn[kOrder + 1];
  float pfZero[kOrder + 1], pfPole[kOrder + 1], tiltPrev;
  float powerIn, powerOut;
};

extern "C" celp_dec_state *create_celp_decoder_state(void) { return NewZeroedState<celp_dec_state>(); }

// Must run before celp_decode, which reads N and memLength from the state without checking it.
extern "C" void init_celp_decoder_state(celp_dec_state *st, int framelen) {
  if (!st)
    return;
  st->L = FrameLength(framelen);
  st->N = st->L / 4;
  st->memLength = st->N + 149;
  st->delayCount = 256;
  st->offsetCount = 32;
  st->oddBits = 26;
  st->evenBits = 23;
  for (int i = 0; i < 10; ++i)
    st->prevLsp[i] = kInitialLsp[i];
}

extern "C" void destroy_celp_decoder_state(celp_dec_state *st) { safe_free(st); }

// First reflection coefficient of a predictor, by stepping down.
static float FirstReflection(const float *a) {
  // Steps the order-10 predictor down one order at a time. If 1 - k² is near zero or NaN it
  // returns 0; the negated comparison is what catches NaN.
  double c[11];
  for (int i = 0; i <= 10; ++i)
    c[i] = a[i];
  for (int m = 10; m >= 2; --m) {
    double k = -c[m];
    double d = 1 - k * k;
    if (!(std::fabs(d) > 1e-9))
      return 0;
    double n[11];
    for (int j = 1; j < m; ++j)
      n[j] = (c[j] + k * c[m - j]) / d;
    for (int j = 1; j < m; ++j)
      c[j] = n[j];
  }
  return float(-c[1]);
}

// in must hold one 17-byte frame and out L samples; the return value is L.
extern "C" int celp_decode(const uint8_t *in, int16_t *out, celp_dec_state *st) {
  const int N = st->N;
  Frame f;
  Unpack(in, f);
  float lsp[10];
  for (int i = 0; i < 10; ++i)
    lsp[i] = kLspLevels[i][f.lsp[i]] / 8000.0f;
  const float *delays = pdelay();
  const int8_t *x = Codebook();
  int odd = 0;
  for (int s = 0; s < 4; ++s) {
    float sub[10];
    for (int i = 0; i < 10; ++i)
      sub[i] = kWeights[s] * st->prevLsp[i] + (1 - kWeights[s]) * lsp[i];
    int index;
    if (s % 2 == 0) {
      index = f.delay[s];
      odd = index;
    } else {
      // An odd subframe's delay is an offset from the delay index of the even subframe just before
      // it.
      index = OffsetBase(odd) + f.delay[s];
    }
    float delay = delays[index];
    float pg = kPitchGain[f.pitchGain[s]];
    float cg = kCodebookGain[f.codebookGain[s]];
    // Codebook vectors overlap and start every two entries: index 255 starts at entry 0 and index
    // 0 at entry 510.
    int k = f.codebook[s] + 1;
    const int8_t *vec = x + 2 * (256 - k);

    float exc[kMaxSub], adaptive[kMaxSub];
    AdaptiveVector(st->memory, st->memLength, delay, N, adaptive);
    for (int i = 0; i < N; ++i)
      exc[i] = cg * float(vec[i]) + pg * adaptive[i];
    // The excitation enters memory before synthesis, so the next subframe's adaptive vector can
    // repeat it.
    PushMemory(st->memory, st->memLength, exc, N);

    float a[11];
    LspToPredictor(sub, a);
    float y[kMaxSub];
    // All-pole synthesis 1/A(z), with syn[1] holding the latest output.
    for (int i = 0; i < N; ++i) {
      float v = exc[i];
      for (int j = 1; j <= 10; ++j)
        v -= a[j] * st->syn[j];
      for (int j = 10; j > 1; --j)
        st->syn[j] = st->syn[j - 1];
      st->syn[1] = v;
      y[i] = v;
    }

    // Adaptive postfilter with its spectral tilt and power matching.
    float az[11], ap[11];
    float gz = 1, gp = 1;
    // Coefficient j is weighted by 0.5^j for az and 0.8^j for ap, which gives the postfilter
    // A(z/0.5)/A(z/0.8).
    for (int j = 0; j <= 10; ++j) {
      az[j] = a[j] * gz;
      ap[j] = a[j] * gp;
      gz *= 0.5f;
      gp *= 0.8f;
    }
    float k1 = FirstReflection(ap);
    // Tilt correction applies only for a positive first reflection coefficient; k1 of 0.6 gives mu
    // -0.3.
    float mu = k1 > 0 ? -0.5f * k1 : 0.0f;
    for (int i = 0; i < N; ++i) {
      float sIn = y[i];
      st->powerIn = 0.99f * st->powerIn + 0.01f * sIn * sIn;
      float v = sIn;
      for (int j = 1; j <= 10; ++j)
        v += az[j] * st->pfZero[j] - ap[j] * st->pfPole[j];
      for (int j = 10; j > 1; --j) {
        st->pfZero[j] = st->pfZero[j - 1];
        st->pfPole[j] = st->pfPole[j - 1];
      }
      st->pfZero[1] = sIn;
      st->pfPole[1] = v;
      float t = v + mu * st->tiltPrev;
      st->tiltPrev = v;
      st->powerOut = 0.99f * st->powerOut + 0.01f * t * t;
      y[i] = t;
    }
    // Scales the subframe so its smoothed power matches the power before postfiltering; this is
    // skipped while powerOut is 0.
    if (st->powerOut > 0) {
      float g = std::sqrt(st->powerIn / st->powerOut);
      for (int i = 0; i < N; ++i)
        y[i] *= g;
    }
    // Overload guard: attenuate a subframe that would clip badly (bounded,
    // so a filter driven to infinity by hostile frames cannot hang it).
    for (int round = 0; round < 40; ++round) {
      int over = 0;
      double sum = 0;
      for (int i = 0; i < N; ++i)
        if (std::fabs(y[i]) > 32768.0f) {
          ++over;
          sum += std::fabs(y[i]);
        }
      // A subframe counts as clipping badly if it has ten samples beyond the 16-bit range, or five
      // whose magnitudes total over a million. Each round then scales it by 0.05.
      if (over >= 10 || (over >= 5 && sum > 1000000.0)) {
        for (int i = 0; i < N; ++i)
          y[i] *= 0.05f;
      } else {
        break;
      }
    }
    for (int i = 0; i < N; ++i)
      out[s * N + i] = ClampSample(y[i] == y[i] ? y[i] : 0.0f);
  }
  // Stored after all four subframes, so the next frame interpolates from this frame's LSPs.
  for (int i = 0; i < 10; ++i)
    st->prevLsp[i] = lsp[i];
  // Frames that make an unstable filter can drive the memories to infinity;
  // start them afresh rather than decode silence for ever.
  bool finite = std::isfinite(st->powerIn) && std::isfinite(st->powerOut) && std::isfinite(st->tiltPrev);
  for (int j = 0; j <= 10 && finite; ++j)
    finite = std::isfinite(st->syn[j]) && std::isfinite(st->pfZero[j]) && std::isfinite(st->pfPole[j]);
  for (int i = 0; i < st->memLength && finite; ++i)
    finite = std::isfinite(st->memory[i]);
  if (!finite) {
    std::memset(st->memory, 0, sizeof(st->memory));
    std::memset(st->syn, 0, sizeof(st->syn));
    std::memset(st->pfZero, 0, sizeof(st->pfZero));
    std::memset(st->pfPole, 0, sizeof(st->pfPole));
    st->tiltPrev = st->powerIn = st->powerOut = 0;
  }
  return st->L;
}

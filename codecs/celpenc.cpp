// CELP encoder: analysis by synthesis over four subframes per frame.
#include "codecs/celpcommon.h"
#include "codecs/corecommon.h"
#include "codecs/cores.h"

#include <cmath>

using namespace fenwa_codecs;
using namespace celp;

namespace {

// Convolve and the incremental codebook update both use only h[0..29], so every filtered vector
// ignores impulse-response taps past this length.
const int kTruncate = 30; // impulse-response length used by the searches

// Filter memories of one synthesis path.
struct Memories {
  // Each encoder keeps two copies. running holds the state after each subframe's final excitation.
  // working is scratch: the target and trial syntheses advance it, and it is reset from running
  // before each use.
  float acb[kMaxMemory]; // past excitation
  float syn[kOrder + 1];  // 1/A(z) outputs
  float wz[kOrder + 1];   // A(z) inputs
  float wp[kOrder + 1];   // 1/A(z/0.8) outputs
};

// Direct-form 1/A(z). Each output is the input less a[j] times the output j samples back, which
// mem[j] holds; mem[0] is never touched. in and out may be the same buffer, because in[i] is read
// before out[i] is written.
void AllPole(const float *a, float *mem, const float *in, float *out, int n) {
  for (int i = 0; i < n; ++i) {
    float v = in[i];
    for (int j = 1; j <= kOrder; ++j)
      v -= a[j] * mem[j];
    for (int j = kOrder; j > 1; --j)
      mem[j] = mem[j - 1];
    mem[1] = v;
    out[i] = v;
  }
}

// Direct-form A(z) with b = a. It adds b[j] times the input j samples back, so mem holds past
// inputs, not outputs. In-place use works because mem[1] takes in[i] before out[i] is overwritten.
void AllZero(const float *b, float *mem, const float *in, float *out, int n) {
  for (int i = 0; i < n; ++i) {
    float v = in[i];
    for (int j = 1; j <= kOrder; ++j)
      v += b[j] * mem[j];
    for (int j = kOrder; j > 1; --j)
      mem[j] = mem[j - 1];
    mem[1] = in[i];
    out[i] = v;
  }
}

} // namespace

// counter counts subframes since init and is raised before each subframe is analysed. Odd values
// (1, 5, 9, ...) therefore fall on subframes 1 and 3 of a frame, and even values on 2 and 4.
// prevIndex is the last subframe's delay index, from which the even subframes' offsets are
// measured.
struct celp_enc_state {
  int L, N, memLength;
  int delayCount, offsetCount;
  float prevLsp[10];
  float hz[2], hp[2]; // input high-pass memories
  int codebookLength;
  int prevIndex;
  int counter;
  float gamma;
  float window[kMaxFrame];
  Memories running, working;
  // High-passed input of the last frame; its second half begins the next frame's speech.
  float prevInput[kMaxFrame];
};

// Every field starts at zero, including L, so init_celp_encoder_state must run before celp_encode.
extern "C" celp_enc_state *create_celp_encoder_state(void) { return NewZeroedState<celp_enc_state>(); }

// Sets the sizes, LSP history, codebook length, delay history and counter. The filter memories,
// high-pass memories and prevInput are not touched here, so they are zero only when create has
// just run.
extern "C" void init_celp_encoder_state(celp_enc_state *st, int framelen) {
  if (!st)
    return;
  st->L = FrameLength(framelen);
  st->N = st->L / 4;
  // For a 240-sample frame, N = 60 and memLength = 209.
  st->memLength = st->N + 149;
  st->delayCount = 256;
  st->offsetCount = 32;
  for (int i = 0; i < 10; ++i)
    st->prevLsp[i] = kInitialLsp[i];
  st->codebookLength = 256;
  st->prevIndex = 1;
  st->counter = 0;
  // AnalyseSubframe scales a[j] by 0.8^j to give the weighting denominator A(z/0.8).
  st->gamma = 0.8f;
  for (int i = 0; i < st->L; ++i)
    st->window[i] = float(0.54 - 0.46 * std::cos(2 * M_PI * i / (st->L - 1)));
}

extern "C" celp_enc_state *celp_set_codebook_len(celp_enc_state *st, int len) {
  // Clamps len to 0..256. celp_encode still searches one codebook vector when this is 0.
  if (st)
    st->codebookLength = len < 0 ? 0 : (len > 256 ? 256 : len);
  return st;
}

extern "C" void destroy_celp_encoder_state(celp_enc_state *st) { safe_free(st); }

namespace {

// Value of a symmetric degree-10 polynomial on the unit circle, as a
// Chebyshev series in x = cos w.
float Chebyshev(const double *poly, double x) {
  // t0 and t1 hold T(k-2) and T(k-1) of x. Because the polynomial is symmetric, poly[5] is the
  // middle term and each pair poly[5-k], poly[5+k] folds into 2 poly[5-k] T(k).
  double t0 = 1, t1 = x, sum = poly[5];
  for (int k = 1; k <= 5; ++k) {
    double tk = k == 1 ? t1 : 2 * x * t1 - t0;
    if (k > 1) {
      t0 = t1;
      t1 = tk;
    }
    sum += 2 * poly[5 - k] * tk;
  }
  return float(sum);
}

// LSP codes and levels of a predictor, found and quantised in one pass.
void QuantiseLsp(const float *a, int *codes, float *lsp) {
  // ext[11] stays 0, so z^-11 A(1/z) is ext reversed over 12 slots.
  double ext[12] = {0};
  for (int k = 0; k <= 10; ++k)
    ext[k] = a[k];
  // P = A + z^-11 A(1/z), Q = A - z^-11 A(1/z); then remove (1 + 1/z) and (1 - 1/z).
  double P[12], Q[12];
  for (int k = 0; k <= 11; ++k) {
    P[k] = ext[k] + ext[11 - k];
    Q[k] = ext[k] - ext[11 - k];
  }
  double p[11], q[11];
  p[0] = P[0];
  q[0] = Q[0];
  // Dividing P by (1 + 1/z) and Q by (1 - 1/z) as running sums leaves the symmetric degree-10
  // polynomials p and q, whose roots are the LSPs.
  for (int k = 1; k <= 10; ++k) {
    p[k] = P[k] - p[k - 1];
    q[k] = Q[k] + q[k - 1];
  }
  // ref keeps the last value seen on each of p and q separately. The roots alternate between the
  // two, so even i searches p and odd i searches q.
  float ref[2] = {9.0e9f, 9.0e9f};
  float previous = 0;
  for (int i = 0; i < 10; ++i) {
    const double *poly = (i % 2 == 0) ? p : q;
    float &R = ref[i % 2];
    const float *levels = kLspLevels[i];
    int last = kLspCount[i] - 1;
    int j = 0;
    // Starts at the first level not below the previous LSP, which keeps the LSPs in order unless
    // the table ends first.
    if (i > 0)
      while (j < last && levels[j] / 8000.0f < previous)
        ++j;
    float V = Chebyshev(poly, std::cos(2 * M_PI * levels[j] / 8000.0));
    while (((V >= 0) == (R >= 0)) && j < last) {
      R = V;
      ++j;
      V = Chebyshev(poly, std::cos(2 * M_PI * levels[j] / 8000.0));
    }
    // Picks whichever of the two bracketing levels has the smaller magnitude. With R = 0.5 at
    // level 3 and V = -0.2 at level 4, level 4 wins; with V = -0.7, level 3 wins. If the first
    // level already crosses, R is the huge reset value and level j wins.
    int chosen = (std::fabs(R) <= std::fabs(V) && j > 0) ? j - 1 : j;
    codes[i] = chosen;
    lsp[i] = levels[chosen] / 8000.0f;
    previous = lsp[i];
    // After a crossing the polynomial's sign has flipped. R takes that new sign, with a magnitude
    // no real value reaches, for the next root on the same polynomial.
    R = R >= 0 ? -9.0e9f : 9.0e9f;
  }
}

// Filtered vector through the truncated impulse response.
void Convolve(const float *h, const float *v, float *y, int n) {
  for (int i = 0; i < n; ++i) {
    float sum = 0;
    int top = i < kTruncate - 1 ? i : kTruncate - 1;
    for (int j = 0; j <= top; ++j)
      sum += h[j] * v[i - j];
    y[i] = sum;
  }
}

// Index of the pitch-gain table entry nearest to g (first of equals).
int NearestPitchGain(float g) {
  int best = 0;
  float bestD = std::fabs(g - kPitchGain[0]);
  for (int i = 1; i < 32; ++i) {
    float d = std::fabs(g - kPitchGain[i]);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

int CodebookGainCode(float g) {
  // Treats the 31 thresholds as ascending. Steps of 8, 4, 2, 1 from 15 reach 0..30, and the final
  // test can add one, giving codes 0..31. A g at or below every threshold goes 15, 7, 3, 1, 0; one
  // above all goes to 30, then 31.
  int j = 15;
  for (int step = 8; step >= 1; step /= 2)
    j += (g <= kCodebookThreshold[j]) ? -step : step;
  if (g > kCodebookThreshold[j])
    ++j;
  return j;
}

// Table index nearest to a delay, at least 20; a tie goes to the larger entry.
int NearestDelayIndex(float delay) {
  const float *d = pdelay();
  int best = 0;
  float bestD = 1e30f;
  for (int i = 0; i < 256; ++i) {
    float dist = std::fabs(d[i] - delay);
    // Using <= lets a later entry win a tie.
    if (dist <= bestD) {
      bestD = dist;
      best = i;
    }
  }
  return best;
}

} // namespace

// One subframe: fills the delay, gains and codebook fields of subframe s.
static void AnalyseSubframe(celp_enc_state *st, const float *speech, const float *a, Frame &f, int s) {
  const int N = st->N;
  float aw[11];
  float g = 1;
  // aw holds a[j] * gamma^j, the coefficients of A(z/gamma).
  for (int j = 0; j <= 10; ++j) {
    aw[j] = a[j] * g;
    g *= st->gamma;
  }
  Memories &run = st->running, &work = st->working;

  // Target: speech less the synthesis filter's ringing, weighted.
  float zero[kMaxSub] = {0}, zir[kMaxSub], t0[kMaxSub], tmp[kMaxSub];
  // Zero-input ringing of the synthesis filter, from working memories that equal the running ones
  // left by the last subframe.
  AllPole(a, work.syn, zero, zir, N);
  for (int i = 0; i < N; ++i)
    tmp[i] = speech[i] - zir[i];
  AllZero(a, work.wz, tmp, tmp, N);
  AllPole(aw, work.wp, tmp, t0, N);
  // The ringing and weighting moved the working memories on. Restoring them lets the
  // adaptive-contribution synthesis below start from the same state.
  work = run;
  // The 1e-6 floor keeps r finite when the target is silent.
  double e0 = 1e-6;
  for (int i = 0; i < N; ++i)
    e0 += double(t0[i]) * t0[i];

  // Impulse response of the weighted synthesis filter.
  float h[kMaxSub], imp[kMaxSub] = {1.0f}, mem[kOrder + 1] = {0};
  // h is the impulse response of 1/A(z/gamma) alone, from zeroed memories.
  AllPole(aw, mem, imp, h, N);

  const float *delays = pdelay();
  int index = 0, gainCode = 6;
  // The first subframe after init skips the search and uses delay index 0 with pitch-gain code 6.
  if (st->counter == 1) {
    index = 0;
    gainCode = 6;
  } else {
    int lo = 0, hi = 255;
    // Even-counter subframes may only take one of the 32 entries from OffsetBase(prevIndex).
    if (st->counter % 2 == 0) {
      lo = OffsetBase(st->prevIndex);
      hi = lo + 31;
    }
    float score[256] = {0}, gain[256] = {0};
    for (int i = lo; i <= hi; ++i) {
      float d = delays[i];
      int whole = int(d);
      // Fractional delays are not evaluated and keep score 0; if nothing scores above 0, best
      // stays lo.
      if (std::fabs(d - float(whole)) >= 0.0001f)
        continue;
      float v[kMaxSub], y[kMaxSub];
      AdaptiveVector(run.acb, st->memLength, float(whole), N, v);
      Convolve(h, v, y, N);
      float c = 0, e = 0;
      for (int n = 0; n < N; n += 2) {
        c += t0[n] * y[n];
        e += y[n] * y[n];
      }
      // Correlation and energy use even samples only. Doubling both leaves the gain c / e
      // unchanged and scales every score alike.
      c *= 2;
      e *= 2;
      if (e <= 0)
        e = 1;
      score[i] = c * c / e;
      gain[i] = c / e;
    }
    int best = lo;
    for (int i = lo + 1; i <= hi; ++i)
      if (score[i] > score[best])
        best = i;
    int chosen = best;
    // On odd subframes, a half, third or quarter of the best delay replaces it when the best score
    // within 8 table entries of it reaches 88% of the best. Each m is tried in turn, so the
    // largest passing m wins. A best delay of 120 tries 60, 40 and 30; a best delay of 50 tries
    // only 25.
    if (st->counter % 2 == 1) {
      for (int m = 2; m <= 4; ++m) {
        float target = delays[best] / float(m);
        if (target < 20.0f)
          continue;
        int sub = NearestDelayIndex(target);
        int top = sub;
        for (int i = sub - 8; i <= sub + 8; ++i)
          if (i >= lo && i <= hi && score[i] > score[top])
            top = i;
        if (score[top] >= 0.88f * score[best])
          chosen = top;
      }
    }
    index = chosen;
    gainCode = NearestPitchGain(gain[chosen]);
  }
  // Odd subframes store the absolute index and even ones an offset of 0..31. prevIndex must change
  // only after this line.
  f.delay[s] = (st->counter % 2 == 1) ? index : index - OffsetBase(st->prevIndex);
  st->prevIndex = index;
  f.pitchGain[s] = gainCode;
  float pitchGain = kPitchGain[gainCode];

  // Adaptive contribution and the codebook target.
  float adaptive[kMaxSub], u[kMaxSub], syn[kMaxSub], t1[kMaxSub];
  AdaptiveVector(work.acb, st->memLength, delays[index], N, adaptive);
  for (int i = 0; i < N; ++i)
    u[i] = pitchGain * adaptive[i];
  // Synthesis starts from the running synthesis memory, so syn includes the ringing and t1 is the
  // weighted target left after the adaptive contribution.
  AllPole(a, work.syn, u, syn, N);
  for (int i = 0; i < N; ++i)
    tmp[i] = speech[i] - syn[i];
  AllZero(a, work.wz, tmp, tmp, N);
  AllPole(aw, work.wp, tmp, t1, N);
  double cross = 1e-6;
  for (int i = 0; i < N; ++i)
    cross += double(t0[i]) * t1[i];
  // r is the correlation of the two weighted targets over the first one's energy; its square root
  // scales the codebook gain below.
  float r = float(cross / e0);

  // Stochastic codebook search.
  const int8_t *x = Codebook();
  int count = st->codebookLength < 1 ? 1 : st->codebookLength;
  int bestK = 1;
  float bestScore = -1, bestC = 0, bestE = 1;
  float y[kMaxSub];
  for (int k = 1; k <= count; ++k) {
    // Vector k starts 2 * (256 - k) into the table: k = 1 at 510 and k = 256 at 0. Each step of k
    // moves the start back two samples, prepending two new ones.
    const int8_t *vec = x + 2 * (256 - k);
    if (k == 1) {
      float v[kMaxSub];
      for (int i = 0; i < N; ++i)
        v[i] = vec[i];
      Convolve(h, v, y, N);
    } else {
      // Vector k is vector k - 1 moved on by two samples: update its
      // filtered form instead of convolving again.
      for (int i = N - 1; i >= 2; --i)
        y[i] = y[i - 2] + (i < kTruncate ? h[i] * vec[0] : 0.0f) + (i - 1 < kTruncate ? h[i - 1] * vec[1] : 0.0f);
      y[1] = h[1] * vec[0] + h[0] * vec[1];
      y[0] = h[0] * vec[0];
    }
    float c = 0, e = 0;
    for (int i = 0; i < N; ++i) {
      c += t1[i] * y[i];
      e += y[i] * y[i];
    }
    if (e <= 0)
      e = 1;
    float sc = c * c / e;
    // Using >= lets the larger k win ties.
    if (sc >= bestScore) {
      bestScore = sc;
      bestK = k;
      bestC = c;
      bestE = e;
    }
  }
  // Examples: r = 0.25 gives 0.5. r = 0.01 gives 0.1, raised to 0.2. r = 0.81 gives 0.9 unchanged.
  // r = 0.9 gives about 0.949, times 1.4 about 1.33.
  float fc = std::sqrt(std::fabs(r));
  if (fc < 0.2f)
    fc = 0.2f;
  else if (fc > 0.9f)
    fc *= 1.4f;
  // The coded gain is the least-squares gain c / e scaled by fc.
  int cgCode = CodebookGainCode(fc * bestC / bestE);
  f.codebook[s] = bestK - 1;
  f.codebookGain[s] = cgCode;

  // Advance the running memories with the final excitation.
  float exc[kMaxSub], out[kMaxSub];
  const int8_t *vec = x + 2 * (256 - bestK);
  AdaptiveVector(run.acb, st->memLength, delays[index], N, adaptive);
  for (int i = 0; i < N; ++i)
    exc[i] = kCodebookGain[cgCode] * float(vec[i]) + pitchGain * adaptive[i];
  // The excitation enters the adaptive memory here so that the next subframe's delays reach it.
  PushMemory(run.acb, st->memLength, exc, N);
  AllPole(a, run.syn, exc, out, N);
  AllZero(a, run.wz, out, out, N);
  AllPole(aw, run.wp, out, out, N);
  // Copying run into work makes the next subframe's ringing start from this final state.
  work = run;
}

extern "C" int celp_encode(const int16_t *in, uint8_t *out, celp_enc_state *st) {
  const int L = st->L, N = st->N;
  float input[kMaxFrame];
  for (int i = 0; i < L; ++i) {
    float x = float(in[i]);
    // High-pass biquad whose numerator, 0.946 (1 - 1/z)^2, has a double zero at DC.
    float y = 0.946f * x - 1.892f * st->hz[0] + 0.946f * st->hz[1] + 1.88903f * st->hp[0] -
              0.89487f * st->hp[1];
    st->hz[1] = st->hz[0];
    st->hz[0] = x;
    st->hp[1] = st->hp[0];
    st->hp[0] = y;
    input[i] = y;
  }
  float speech[kMaxFrame];
  // speech lags the input by L/2 samples, so the analysis window below sees half a frame past the
  // speech being coded. After create, the first frame's first half is zero.
  for (int i = 0; i < L / 2; ++i) {
    speech[i] = st->prevInput[L / 2 + i];
    speech[L / 2 + i] = input[i];
  }
  for (int i = 0; i < L; ++i)
    st->prevInput[i] = input[i];

  float w[kMaxFrame];
  for (int i = 0; i < L; ++i)
    w[i] = input[i] * st->window[i];
  float r[11];
  for (int lag = 0; lag <= 10; ++lag) {
    double sum = 0;
    for (int i = lag; i < L; ++i)
      sum += double(w[i]) * w[i - lag];
    r[lag] = float(sum);
  }
  float k[11], a[11] = {1};
  // Predictor of the recursion, rebuilt from its reflection coefficients.
  Levinson(r, 10, k);
  // Step-up from reflection coefficients. Coefficients zeroed by an early stop in Levinson leave a
  // unchanged.
  for (int m = 1; m <= 10; ++m) {
    float tmp[11];
    for (int j = 1; j < m; ++j)
      tmp[j] = a[j] + k[m] * a[m - j];
    for (int j = 1; j < m; ++j)
      a[j] = tmp[j];
    a[m] = k[m];
  }
  // Bandwidth expansion: each a[j] is scaled by 0.994127^j.
  float bw = 1;
  for (int j = 1; j <= 10; ++j) {
    bw *= 0.994127f;
    a[j] *= bw;
  }

  Frame f;
  float lsp[10];
  QuantiseLsp(a, f.lsp, lsp);
  for (int s = 0; s < 4; ++s) {
    float sub[10], as[11];
    for (int i = 0; i < 10; ++i)
      sub[i] = kWeights[s] * st->prevLsp[i] + (1 - kWeights[s]) * lsp[i];
    LspToPredictor(sub, as);
    // Raised before the call, so the first subframe after init sees counter 1.
    ++st->counter;
    AnalyseSubframe(st, speech + s * N, as, f, s);
  }
  // Stored only after the loop, because all four subframes interpolate from the old values.
  for (int i = 0; i < 10; ++i)
    st->prevLsp[i] = lsp[i];
  Pack(f, out);
  return 17;
}

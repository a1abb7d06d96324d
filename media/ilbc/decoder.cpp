// iLBC decoder: residual decoding, loss concealment, enhancer and synthesis.
#include <cmath>
#include <cstring>

#include "media/ilbc/common.h"
#include "media/ilbc/ilbc.h"

using namespace fenwa_ilbc;

namespace {

// Stride of one filter in a syntdenum array: a[0] through a[kOrder].
constexpr int kLpcLen = kOrder + 1;

// Stores the layout's sizes in the instance, but not its ulp pointer; iLBC_decode rebuilds the
// Layout from inst->mode on each call.
void copyLayout(TILBCDecoder* inst, const Layout& lay) {
  inst->mode = lay.mode;
  inst->frameSamples = lay.frameSamples;
  inst->nsub = lay.nsub;
  inst->nasub = lay.nasub;
  inst->lpc_n = lay.lpc_n;
  inst->state_short_len = lay.ssl;
  inst->frameBytes = lay.bytes;
}

// s1^2/s2 of target x against regressor y, 0 unless s1 > 0.
float lagMeasure(const float* x, const float* y, int len) {
  // A negative or zero correlation returns 0, so an anti-correlated lag never wins. When s1 > 0
  // some y is nonzero, so s2 > 0.
  float s1 = 0.0f, s2 = 0.0f;
  for (int i = 0; i < len; ++i) {
    s1 = s1 + x[i] * y[i];
    s2 = s2 + y[i] * y[i];
  }
  if (s1 > 0.0f) return (s1 * s1) / s2;
  return 0.0f;
}

// Residual of one good frame from its parameters.
void decodeResidual(const Layout& lay, const FrameParams& p, const float* syntdenum, float* res) {
  // start is 1-based and names the first of the two sub-blocks (80 samples) holding the start
  // state. The ssl-sample short state sits at their front or back, and the other diff samples (22
  // for 30 ms, 23 for 20 ms) come from the codebook. For 30 ms with start 2 and state_first 0,
  // startPos = 62.
  const int ssl = lay.ssl;
  const int diff = kStateLen - ssl;
  const int start = p.start;
  int startPos = (start - 1) * kSubL;
  if (!p.state_first) startPos += diff;

  decodeStartState(res + startPos, p.idxForMax, p.idxVec, syntdenum + (start - 1) * kLpcLen, ssl);

  float mem[kCbMemL];
  // In the forward case the memory ends with the short state, and the diff samples after it come
  // from the 85-sample tail of that memory.
  if (p.state_first) {
    std::memset(mem, 0, sizeof mem);
    std::memcpy(mem + kCbMemL - ssl, res + startPos, sizeof(float) * ssl);
    decodeCbBlock(res + startPos + ssl, mem + kCbMemL - kStMemL, kStMemL, diff, p.extra_cb_index,
                  p.extra_gain_index);
  } else {
    // In the backward case the memory holds the state reversed, and the decoded samples are
    // written in reverse just before startPos (61 down to 40 in the example above).
    std::memset(mem, 0, sizeof mem);
    for (int n = 0; n < ssl; ++n) mem[kCbMemL - 1 - n] = res[startPos + n];
    float r[kSubL];
    decodeCbBlock(r, mem + kCbMemL - kStMemL, kStMemL, diff, p.extra_cb_index,
                  p.extra_gain_index);
    for (int n = 0; n < diff; ++n) res[startPos - 1 - n] = r[n];
  }

  // Sub-blocks after the 80-sample state are decoded first, then those before it. Index triples
  // are used in that order: nfor forward, then nback backward. For 30 ms with start 2: nfor = 3
  // (sub-blocks 3..5) and nback = 1 (sub-block 0).
  const int nfor = lay.nsub - start - 1;
  const int nback = start - 1;
  if (nfor > 0) {
    std::memset(mem, 0, sizeof mem);
    // The memory starts as the whole 80-sample state with zeros before it. Each decoded sub-block
    // is shifted in so the next one can reference it.
    std::memcpy(mem + kCbMemL - kStateLen, res + (start - 1) * kSubL, sizeof(float) * kStateLen);
    for (int s = 0; s < nfor; ++s) {
      float* out = res + (start + 1 + s) * kSubL;
      decodeCbBlock(out, mem, kCbMemL, kSubL, p.codebookIndices + 3 * s, p.gainIndices + 3 * s);
      std::memmove(mem, mem + kSubL, sizeof(float) * (kCbMemL - kSubL));
      std::memcpy(mem + kCbMemL - kSubL, out, sizeof(float) * kSubL);
    }
  }
  if (nback > 0) {
    // Takes everything from the state to the frame end, reversed and capped at the memory size.
    // For 30 ms with start 2, 200 samples are capped to 147. Decoding then runs in reversed time.
    int g = kSubL * (lay.nsub + 1 - start);
    if (g > kCbMemL) g = kCbMemL;
    std::memset(mem, 0, sizeof mem);
    for (int n = 0; n < g; ++n) mem[kCbMemL - 1 - n] = res[(start - 1) * kSubL + n];
    float r[kMaxBlockL];
    for (int s = 0; s < nback; ++s) {
      float* out = r + s * kSubL;
      decodeCbBlock(out, mem, kCbMemL, kSubL, p.codebookIndices + 3 * (nfor + s),
                    p.gainIndices + 3 * (nfor + s));
      std::memmove(mem, mem + kSubL, sizeof(float) * (kCbMemL - kSubL));
      std::memcpy(mem + kCbMemL - kSubL, out, sizeof(float) * kSubL);
    }
    // Reverses the backward-decoded sub-blocks into positions 0..40·nback−1.
    for (int n = 0; n < kSubL * nback; ++n) res[kSubL * nback - 1 - n] = r[n];
  }
}

// Correlation measure of the concealment's lag search.
void plcCorr(const float* x, int n, int lag, float* cc, float* per) {
  // Correlates the last R samples (60, or n−lag when fewer are available) with the samples lag
  // earlier. cc = s1²/s2 ranks lags, and per is the magnitude of the normalised correlation.
  int R = 60;
  if (n - 60 - lag < 0) R = n - lag;
  float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  int o = n - R;
  for (int i = 0; i < R; ++i) {
    s1 = s1 + x[o + i] * x[o + i - lag];
    s2 = s2 + x[o + i - lag] * x[o + i - lag];
    s3 = s3 + x[o + i] * x[o + i];
  }
  if (s2 > 0.0f) {
    *cc = (s1 * s1) / s2;
    float d = static_cast<float>(std::sqrt(static_cast<double>(s2))) *
              static_cast<float>(std::sqrt(static_cast<double>(s3)));
    *per = d > 0.0f ? std::fabs(s1) / d : 0.0f;
  } else {
    *cc = 0.0f;
    *per = 0.0f;
  }
}

// On the first loss after a good frame, it searches last_lag−3 to last_lag+3 on the previous
// residual. In a run of losses it reuses the stored lag and periodicity.
void conceal(TILBCDecoder* d, float* out) {
  const int N = d->frameSamples;
  d->concealedFrameCount += 1;
  int lag;
  float per;
  if (!d->prevPLI) {
    const int inlag = d->last_lag;
    float cc;
    lag = inlag - 3;
    plcCorr(d->prevResidual, N, lag, &cc, &per);
    for (int l = inlag - 2; l <= inlag + 3; ++l) {
      float c2, p;
      plcCorr(d->prevResidual, N, l, &c2, &p);
      if (c2 > cc) {
        cc = c2;
        lag = l;
        per = p;
      }
    }
  } else {
    lag = d->prevLag;
    per = d->per;
  }

  float useGain = 1.0f;
  // Damping starts once concealed samples exceed 320. For 30 ms that is from the second lost frame
  // (480); for 20 ms it is from the third, since 320 is not above 320.
  if (d->concealedFrameCount * N > 320) useGain = 0.9f;

  // The periodic weight pf grows linearly with sqrt(per) from 0 at 0.4 to 1 at 0.7. For example, z
  // = 0.55 gives pf = 0.5.
  float z = static_cast<float>(std::sqrt(static_cast<double>(per)));
  float pf;
  if (z > 0.7f)
    pf = 1.0f;
  else if (z > 0.4f)
    pf = (z - 0.4f) / (0.7f - 0.4f);
  else
    pf = 0.0f;

  // Lags under 80 are doubled for the periodic copy.
  int useLag = lag < 80 ? 2 * lag : lag;
  float noise[kMaxBlockL];
  float energy = 0.0f;
  const float g1 = useGain, g2 = 0.95f * useGain, g3 = 0.9f * useGain;
  const float onePf = 1.0f - pf;
  for (int i = 0; i < N; ++i) {
    // A 31-bit linear congruential step picks a random lag of 50..119. The noise sample is read
    // from the previous residual or from noise already built in this frame.
    d->seed = (d->seed * 69069u + 1u) & 0x7fffffffu;
    int rl = 50 + static_cast<int>(d->seed % 70u);
    noise[i] = (i - rl < 0) ? d->prevResidual[N + i - rl] : noise[i - rl];
    float p;
    // Before the frame start the periodic part reads the previous residual (zero before its
    // start); after that it repeats this frame's own output.
    if (i - useLag < 0) {
      int k = N + i - useLag;
      p = k >= 0 ? d->prevResidual[k] : 0.0f;
    } else {
      p = out[i - useLag];
    }
    float m = pf * p + onePf * noise[i];
    // The gain steps down per 80 samples: full, then 95%, then 90% of useGain.
    if (i < 80)
      out[i] = g1 * m;
    else if (i < 160)
      out[i] = g2 * m;
    else
      out[i] = g3 * m;
    energy = energy + out[i] * out[i];
  }
  // If the result's RMS is below 30, the unscaled noise replaces it.
  if (std::sqrt(static_cast<double>(energy / static_cast<float>(N))) < 30.0) {
    for (int i = 0; i < N; ++i) out[i] = noise[i];
  }
  d->prevLag = lag;
  d->per = per;
  d->prevPLI = 1;
  // The concealed frame becomes the previous residual, so a following loss continues from it.
  std::memcpy(d->prevResidual, out, sizeof(float) * N);
}

// Returns the index of the nearest of 8 table values; on a tie the lower index wins.
int nearestIndex(float v, const float* tab) {
  int best = 0;
  float bd = (tab[0] - v) * (tab[0] - v);
  for (int i = 1; i < 8; ++i) {
    float dd = (tab[i] - v) * (tab[i] - v);
    if (dd < bd) {
      bd = dd;
      best = i;
    }
  }
  return best;
}

// Segment near position e that best matches the block at c; updates e.
void refine(const float* E, int c, float* e, float* seg) {
  // Rounds e to r, searches the starting points r−2..r+2 (clamped so an 80-sample block fits the
  // buffer), and correlates each with the block at c. At most 5 correlations are made, so C[8] and
  // U[40] are large enough.
  int r = static_cast<int>(static_cast<double>(*e) - 0.5);
  int lo = r - 2 < 0 ? 0 : r - 2;
  int hi = r + 2;
  if (hi + kEnhBlockL >= kEnhBufL) hi = kEnhBufL - kEnhBlockL - 1;
  int K = hi - lo + 1;
  float C[8] = {0};
  for (int i = 0; i < K; ++i) {
    float s = 0.0f;
    for (int j = 0; j < kEnhBlockL; ++j) s = s + E[lo + i + j] * E[c + j];
    C[i] = s;
  }
  const int H = K / 2;
  float U[40];
  int nu = 0;
  // Upsamples the correlations fourfold with the kPolyphaser phases, handling the edges with
  // shortened sums.
  for (int i = H; i <= 2 * H; ++i)
    for (int f = 0; f < 4; ++f) {
      float s = 0.0f;
      for (int k = 0; k <= i; ++k) s = s + C[i - k] * kPolyphaser[7 * f + 3 - H + k];
      U[nu++] = s;
    }
  for (int i = 2 * H + 1; i <= K - 1; ++i)
    for (int f = 0; f < 4; ++f) {
      float s = 0.0f;
      for (int k = 0; k <= 2 * H; ++k) s = s + C[i - k] * kPolyphaser[7 * f + 3 - H + k];
      U[nu++] = s;
    }
  for (int q = 1; q <= H; ++q)
    for (int f = 0; f < 4; ++f) {
      float s = 0.0f;
      for (int k = 0; k <= 2 * H - q; ++k) s = s + C[K - 1 - k] * kPolyphaser[7 * f + 3 - H + q + k];
      U[nu++] = s;
    }
  int tloc = 0;
  for (int i = 1; i < 4 * K && i < nu; ++i)
    if (U[i] > U[tloc]) tloc = i;
  *e = static_cast<float>(lo) + static_cast<float>(tloc) / 4.0f + 1.0f;
  // Splits the quarter-sample peak into an integer start and a phase. For example, tloc 5 gives t2
  // = 2, st = lo−1 and frac = 3.
  int t2 = (tloc + 3) / 4;
  int st = lo + t2 - 3;
  int frac = 4 * t2 - tloc;
  float V[86];
  // Positions outside the enhancer buffer read as zero for the 7-tap interpolation.
  for (int i = 0; i < 86; ++i) {
    int q = st + i;
    V[i] = (q >= 0 && q < kEnhBufL) ? E[q] : 0.0f;
  }
  for (int i = 0; i < kEnhBlockL; ++i) {
    float s = 0.0f;
    for (int j = 0; j < 7; ++j) s = s + V[i + j] * kPolyphaser[7 * frac + j];
    seg[i] = s;
  }
}

// Weights the six neighbour segments with a raised-cosine window (the centre weight is set to 0).
// It scales their sum to the current block's energy; if the error still exceeds 5% of that energy,
// it blends A·sur + B·cur instead.
void smooth(float segs[7][kEnhBlockL], float* out) {
  float wt[7];
  for (int q = 0; q < 7; ++q) {
    float a = (2.0f * kPi) * static_cast<float>(q + 1);
    a = a / 8.0f;
    float c = static_cast<float>(std::cos(static_cast<double>(a)));
    wt[q] = 0.5f * (1.0f - c);
  }
  wt[3] = 0.0f;
  float sur[kEnhBlockL];
  const float* cur = segs[3];
  for (int i = 0; i < kEnhBlockL; ++i) {
    float s = segs[0][i] * wt[0];
    s = s + segs[1][i] * wt[1];
    s = s + segs[2][i] * wt[2];
    s = s + segs[4][i] * wt[4];
    s = s + segs[5][i] * wt[5];
    s = s + segs[6][i] * wt[6];
    sur[i] = s;
  }
  float w00 = 0.0f, w11 = 0.0f, w10 = 0.0f;
  for (int i = 0; i < kEnhBlockL; ++i) {
    w00 = w00 + cur[i] * cur[i];
    w11 = w11 + sur[i] * sur[i];
    w10 = w10 + sur[i] * cur[i];
  }
  // w11 is floored at 1 to keep the energy ratio finite when the neighbours are near silent.
  if (std::fabs(w11) < 1.0f) w11 = 1.0f;
  float C = static_cast<float>(std::sqrt(static_cast<double>(w00 / w11)));
  float errs = 0.0f;
  for (int i = 0; i < kEnhBlockL; ++i) {
    out[i] = C * sur[i];
    float e = cur[i] - out[i];
    errs = errs + e * e;
  }
  const float alpha0 = 0.05f;
  if (errs > alpha0 * w00) {
    if (w00 < 1.0f) w00 = 1.0f;
    float den = (w11 * w00 - w10 * w10) / (w00 * w00);
    float A, B;
    // When sur and cur are nearly proportional (den ≤ 1e−4), the block is left as the current one
    // (A 0, B 1).
    if (static_cast<double>(den) > 0.0001) {
      float num = alpha0 - (alpha0 * alpha0) / 4.0f;
      A = static_cast<float>(std::sqrt(static_cast<double>(num / den)));
      B = -alpha0 / 2.0f - (A * w10) / w00;
      B = B + 1.0f;
    } else {
      A = 0.0f;
      B = 1.0f;
    }
    for (int i = 0; i < kEnhBlockL; ++i) out[i] = A * sur[i] + B * cur[i];
  }
}

// Collects seven 80-sample segments: the block at c, three one pitch period after another back,
// and three forward. Each period comes from P at the nearest kEnhPlocs slot, and a segment that
// would leave the buffer is zeroed.
void enhanceBlock(const float* E, const float* P, int c, float* out) {
  float segs[7][kEnhBlockL];
  float pos[7];
  int idx[7];
  std::memcpy(segs[3], E + c, sizeof(float) * kEnhBlockL);
  pos[3] = static_cast<float>(c);
  idx[3] = nearestIndex(0.5f * static_cast<float>(2 * c + 79), kEnhPlocs);
  for (int q = 2; q >= 0; --q) {
    float Pq = P[idx[q + 1]];
    pos[q] = pos[q + 1] - Pq;
    idx[q] = nearestIndex((pos[q] + 40.0f) - Pq, kEnhPlocs);
    if (pos[q] - 2.0f >= 0.0f)
      refine(E, c, &pos[q], segs[q]);
    else
      std::memset(segs[q], 0, sizeof segs[q]);
  }
  float plocs2[8];
  for (int i = 0; i < 8; ++i) plocs2[i] = kEnhPlocs[i] - P[i];
  for (int q = 4; q < 7; ++q) {
    idx[q] = nearestIndex(pos[q - 1] + 40.0f, plocs2);
    pos[q] = pos[q - 1] + P[idx[q]];
    if ((pos[q] + 80.0f) + 2.0f < static_cast<float>(kEnhBufL))
      refine(E, c, &pos[q], segs[q]);
    else
      std::memset(segs[q], 0, sizeof segs[q]);
  }
  smooth(segs, out);
}

// Slides the 640-sample residual history by one frame and appends the new residual, and shifts the
// period history to match. Period estimates come from a 2:1 downsampled copy.
int enhance(TILBCDecoder* d, const float* in, float* out) {
  const int N = d->frameSamples;
  const int off = d->mode == 20 ? 1 : 0;
  const int PB = d->mode == 20 ? 40 : 80;
  float* E = d->enh_buf;
  float* P = d->enh_period;

  std::memmove(E, E + N, sizeof(float) * (kEnhBufL - N));
  std::memcpy(E + kEnhBufL - N, in, sizeof(float) * N);
  std::memmove(P, P + 3 - off, sizeof(float) * (5 + off));

  // 30 ms filters x = E+280 up to 359; 20 ms filters E+360 up to 279. The loop fills D[0..178] or
  // D[0..138], and the block after it fills the last entry (179 or 139).
  const int S0 = (5 + off) * 80 - 120;
  const int Ld = 360 - 80 * off;
  const float* x = E + S0;
  float D[180];
  for (int n = 3; n <= Ld - 1; n += 2) {
    float s = 0.0f;
    for (int j = 0; j < 7; ++j) s = s + kLpFilt[j] * x[n - j];
    D[(n - 3) / 2] = s;
  }
  {
    float s = 0.0f;
    for (int j = 2; j < 7; ++j) s = s + kLpFilt[j] * x[Ld + 1 - j];
    D[Ld / 2 - 1] = s;
  }

  int lag = 10;
  // One lag per 40 downsampled samples: three targets for 30 ms, two for 20 ms. Lags 10..59 are
  // stored doubled as full-rate periods.
  for (int b = 0; b <= 2 - off; ++b) {
    const float* T = D + 60 + 40 * b;
    int best = 10;
    float bm = lagMeasure(T, T - 10, 40);
    for (int l = 11; l < 60; ++l) {
      float m = lagMeasure(T, T - l, 40);
      if (m > bm) {
        bm = m;
        best = l;
      }
    }
    P[5 + off + b] = static_cast<float>(2 * best);
    lag = best;
  }

  // After a concealed frame, the old samples just before the new frame are crossfaded toward a
  // pitch prediction from the new frame.
  if (d->prev_enh_pl) {
    int il = static_cast<int>(P[5 + off]);
    int best = il - 1;
    float bm = lagMeasure(in, in + best, PB);
    for (int l = il; l <= il + 1; ++l) {
      float m = lagMeasure(in, in + l, PB);
      if (m > bm) {
        bm = m;
        best = l;
      }
    }
    lag = best;
    P[4 + off] = static_cast<float>(lag);

    float pred[80];
    int L1 = lag < PB ? lag : PB;
    for (int j = 0; j < L1; ++j) pred[PB - 1 - j] = in[lag - 1 - j];
    if (lag < PB)
      for (int j = 0; j <= PB - 1 - lag; ++j) pred[PB - 1 - lag - j] = E[kEnhBufL - 1 - N - j];

    float eOld = 0.0f, ePred = 0.0f;
    for (int i = 0; i < PB; ++i) {
      float o = E[kEnhBufL - 1 - N - i];
      eOld = eOld + o * o;
      ePred = ePred + pred[i] * pred[i];
    }
    float rPred = static_cast<float>(std::sqrt(static_cast<double>(ePred / static_cast<float>(PB))));
    float rOld = static_cast<float>(std::sqrt(static_cast<double>(eOld / static_cast<float>(PB))));
    // The prediction is limited to twice the old RMS, and the gain ramps back toward 1 over its
    // last 10 samples.
    if (rPred > 2.0f * rOld && rPred > 0.0f) {
      float g = (2.0f * rOld) / rPred;
      for (int i = 0; i <= PB - 11; ++i) pred[i] = pred[i] * g;
      for (int i = PB - 10; i < PB; ++i) {
        float f = (static_cast<float>(i - PB + 10) * (1.0f - g)) / 10.0f + g;
        pred[i] = pred[i] * f;
      }
    }
    for (int i = 0; i < PB; ++i) {
      float w = static_cast<float>(i + 1) / static_cast<float>(PB + 1);
      float& o = E[kEnhBufL - 1 - N - i];
      o = o * w;
      o = o + (1.0f - w) * pred[PB - 1 - i];
    }
  }

  // Both layouts enhance blocks ending at 560, leaving the newest 80 samples as look-ahead; 30 ms
  // yields three blocks and 20 ms two.
  if (d->mode == 30) {
    for (int b = 0; b < 3; ++b) enhanceBlock(E, P, 320 + 80 * b, out + 80 * b);
  } else {
    for (int b = 0; b < 2; ++b) enhanceBlock(E, P, 440 + 80 * b, out + 80 * b);
  }
  return 2 * lag;
}

// Used without the enhancer: the best lag of 20..maxLag for an 80-sample target at tpos.
int estimateLag(const TILBCDecoder* d, const float* res) {
  // The 20 ms frame has no samples past 159: search its own second half.
  const int tpos = d->mode == 30 ? 160 : 80;
  const int maxLag = d->mode == 30 ? 119 : 80;
  int best = 20;
  float bm = lagMeasure(res + tpos, res + tpos - 20, 80);
  for (int l = 21; l <= maxLag; ++l) {
    float m = lagMeasure(res + tpos, res + tpos - l, 80);
    if (m > bm) {
      bm = m;
      best = l;
    }
  }
  return best;
}

// Direct-form biquad; mem[0..1] hold the two previous inputs and mem[2..3] the two previous
// outputs.
void highPass(float* x, int len, float* mem, const float* b, const float* a) {
  for (int n = 0; n < len; ++n) {
    float in = x[n];
    float t = b[0] * in;
    t = t + b[1] * mem[0];
    t = t + b[2] * mem[1];
    t = t - a[1] * mem[2];
    t = t - a[2] * mem[3];
    mem[1] = mem[0];
    mem[0] = in;
    mem[3] = mem[2];
    mem[2] = t;
    x[n] = t;
  }
}

}  // namespace

namespace fenwa_ilbc {
void outputHighPass(float* x, int len, float* mem) { highPass(x, len, mem, kHpOutZero, kHpOutPole); }
void inputHighPass(float* x, int len, float* mem) { highPass(x, len, mem, kHpInZero, kHpInPole); }
}  // namespace fenwa_ilbc

// Returns samples per frame, or −1 for a null instance or unknown mode.
int initDecode(TILBCDecoder* inst, int mode, int use_enhancer) {
  Layout lay;
  if (!inst || !layoutFor(mode, &lay)) return -1;
  std::memset(inst, 0, sizeof *inst);
  copyLayout(inst, lay);
  inst->use_enhancer = use_enhancer ? 1 : 0;
  std::memcpy(inst->lsfdeqold, kLsfMean, sizeof inst->lsfdeqold);
  // Identity filters (a[0] = 1) give the enhancer's delayed synthesis valid filters for the first
  // frame.
  for (int i = 0; i < kMaxNsub; ++i) inst->old_syntdenum[i * kLpcLen] = 1.0f;
  inst->last_lag = 20;
  inst->prevLag = 120;
  inst->prevLpc[0] = 1.0f;
  inst->seed = 777;
  // Every period slot starts at 40 samples until real estimates arrive.
  for (int i = 0; i < 8; ++i) inst->enh_period[i] = 40.0f;
  return lay.frameSamples;
}

int iLBC_decode(float* decblock, const unsigned char* bytes, size_t length,
                TILBCDecoder* inst, int mode) {
  Layout lay;
  if (!inst || !decblock || !layoutFor(inst->mode, &lay)) return -1;
  const int N = lay.frameSamples;
  // mode 0, missing bytes or a wrong length all lead to concealment, as do a start outside 1..5
  // (30 ms) or 1..3 (20 ms) and a set flag bit.
  bool good = mode != 0 && bytes && length == static_cast<size_t>(lay.bytes);
  FrameParams p;
  if (good) {
    int flag = unpackFrame(lay, bytes, &p);
    const int maxStart = lay.mode == 30 ? 5 : 3;
    if (p.start < 1 || p.start > maxStart || flag) good = false;
  }

  float syntdenum[kMaxNsub * kLpcLen];
  float res[kMaxBlockL];
  if (good) {
    // Codebook indices 1 and 2 are sent with 7 bits and widened before use.
    p.codebookIndices[1] = widenFirstIndex(p.codebookIndices[1]);
    p.codebookIndices[2] = widenFirstIndex(p.codebookIndices[2]);
    float lsf[2 * kOrder];
    lsfDequant(p.lsf, lay.lpc_n, lsf);
    lsfCheck(lsf, lay.lpc_n);
    interpolateFilters(lay, lsf, inst->lsfdeqold, syntdenum, 1.0f);
    std::memcpy(inst->lsfdeqold, lsf + (lay.lpc_n - 1) * kOrder, sizeof(float) * kOrder);
    decodeResidual(lay, p, syntdenum, res);
    inst->concealedFrameCount = 0;
    inst->prevPLI = 0;
    std::memcpy(inst->prevLpc, syntdenum + (lay.nsub - 1) * kLpcLen, sizeof(float) * kLpcLen);
    std::memcpy(inst->prevResidual, res, sizeof(float) * N);
  } else {
    conceal(inst, res);
    // A concealed frame uses the last good frame's final filter in every sub-block.
    for (int i = 0; i < lay.nsub; ++i)
      std::memcpy(syntdenum + i * kLpcLen, inst->prevLpc, sizeof(float) * kLpcLen);
  }

  // The enhanced output starts with older samples. Its first two sub-blocks for 30 ms (one for 20
  // ms) are synthesised with the previous frame's last filters, and the rest with this frame's
  // first filters.
  if (inst->use_enhancer) {
    float out[kMaxBlockL];
    inst->last_lag = enhance(inst, res, out);
    if (lay.mode == 30) {
      allPoleWithState(out, inst->old_syntdenum + 4 * kLpcLen, kSubL, inst->synthesisMemory);
      allPoleWithState(out + 40, inst->old_syntdenum + 5 * kLpcLen, kSubL, inst->synthesisMemory);
      for (int i = 0; i < 4; ++i)
        allPoleWithState(out + 80 + 40 * i, syntdenum + i * kLpcLen, kSubL, inst->synthesisMemory);
    } else {
      allPoleWithState(out, inst->old_syntdenum + 3 * kLpcLen, kSubL, inst->synthesisMemory);
      for (int i = 0; i < 3; ++i)
        allPoleWithState(out + 40 + 40 * i, syntdenum + i * kLpcLen, kSubL, inst->synthesisMemory);
    }
    std::memcpy(decblock, out, sizeof(float) * N);
  } else {
    // Without the enhancer, the concealment lag still comes from this frame's residual, and every
    // sub-block is synthesised with its own filter.
    inst->last_lag = estimateLag(inst, res);
    for (int i = 0; i < lay.nsub; ++i)
      allPoleWithState(res + i * kSubL, syntdenum + i * kLpcLen, kSubL, inst->synthesisMemory);
    std::memcpy(decblock, res, sizeof(float) * N);
  }
  outputHighPass(decblock, N, inst->hpomem);
  // Saved for the next frame's delayed synthesis in the enhancer branch.
  std::memcpy(inst->old_syntdenum, syntdenum, sizeof(float) * lay.nsub * kLpcLen);
  // Tells enhance to smooth the join when the previous frame was concealed.
  inst->prev_enh_pl = good ? 0 : 1;
  return N;
}

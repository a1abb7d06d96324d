// iLBC encoder: LPC analysis, start-state coding and the adaptive codebook
// search. It reconstructs every part it codes exactly as the decoder will, so
// the two stay in step.
#include <cmath>
#include <cstring>

#include "media/ilbc/common.h"
#include "media/ilbc/ilbc.h"

using namespace fenwa_ilbc;

namespace fenwa_ilbc {
namespace {
// Turns each frame of input samples into a packed iLBC frame. The input is high-pass filtered,
// windowed LPC analyses give LSFs that are split-vector quantised, and those LSFs are interpolated
// into per-sub-block synthesis and weighting filters; the analysis-filter residual is what gets
// coded. One high-energy stretch of the residual is scalar-quantised as the start state, and
// cbSearch codes the rest outward from it: later sub-blocks in time order, earlier ones in
// reversed time, each with a three-stage adaptive codebook search over already rebuilt samples.
// TILBCEncoder carries the high-pass, analysis-filter, LPC-buffer and previous-LSF state between
// calls, so initEncode must run first and frames must arrive in order.
float evalPoly(const float* c, float w) {
  float h = static_cast<float>(std::cos(static_cast<double>(w * kTwoPi)));
  float h2x = 2.0f * h;
  float h1 = h2x + c[0];
  float h2 = h2x * h1;
  h2 = h2 - 1.0f;
  h2 = h2 + c[1];
  float h3 = h2x * h2;
  h3 = h3 - h1;
  h3 = h3 + c[2];
  float h4 = h2x * h3;
  h4 = h4 - h2;
  h4 = h4 + c[3];
  float y = h * h4;
  y = y - h3;
  y = y + c[4];
  return y;
}

}  // namespace

// Finds the line spectral frequencies of LPC polynomial a. p and q are sums and differences of
// mirrored coefficients, and the recursions below reduce them to the fifth-order P and Q that
// evalPoly evaluates at cos(2*pi*w). Their roots interlace, so the search alternates between P
// (even r) and Q (odd r) while sweeping frequency upward from 0 toward 0.5 of the sample rate.
void lpc2lsf(float* lsf, const float* a) {
  float p[5], q[5], P[5], Q[5];
  for (int i = 0; i < 5; ++i) {
    p[i] = -(a[i + 1] + a[kOrder - i]);
    q[i] = a[kOrder - i] - a[i + 1];
  }
  P[0] = -1.0f - p[0];
  for (int i = 1; i < 5; ++i) P[i] = -P[i - 1] - p[i];
  P[4] = P[4] / 2.0f;
  Q[0] = 1.0f - q[0];
  for (int i = 1; i < 5; ++i) Q[i] = Q[i - 1] - q[i];
  Q[4] = Q[4] / 2.0f;

  float omega = 0.0f, back = 0.0f;
  float prevP = kFloatMax, prevQ = kFloatMax;
  for (int r = 0; r < kOrder; ++r) {
    const float* pol = (r & 1) ? Q : P;
    float& prev = (r & 1) ? prevQ : prevP;
    int level = 0;
    float step = kLsfSearchSteps[0];
    // Coarse-to-fine search. At levels 0 to 2, a sign change or reaching 0.5 steps omega back by
    // the next, smaller step and continues. At level 3 the root goes to whichever of the last two
    // grid points has the smaller magnitude. back remembers where the coarse crossing was first
    // seen, and the next root's search restarts from there.
    while (level < 4) {
      float y = evalPoly(pol, omega);
      if (y * prev <= 0.0f || omega >= 0.5f) {
        if (level == 3) {
          lsf[r] = (std::fabs(y) >= std::fabs(prev)) ? omega - step : omega;
          // Sets prev to a huge value with the sign the polynomial has after this crossing, so
          // that polynomial's next root is detected by the next sign change.
          prev = prev >= 0.0f ? -kFloatMax : kFloatMax;
          omega = back;
          break;
        }
        if (level == 0) back = omega;
        ++level;
        omega = omega - kLsfSearchSteps[level];
        step = kLsfSearchSteps[level];
      } else {
        prev = y;
        omega = omega + step;
      }
    }
  }
  // The search ran in fractions of the sample rate; this converts to radians, so 0.25 becomes
  // about 1.571.
  for (int r = 0; r < kOrder; ++r) lsf[r] = lsf[r] * kTwoPi;
}

}  // namespace fenwa_ilbc

namespace {

constexpr int kLpcLen = kOrder + 1;
constexpr int kLpcLookback = 60;
constexpr int kLpcBufL = 300;
constexpr int kWinL = 240;

// Levinson-Durbin recursion from autocorrelation r to predictor a, with a[0] = 1. alpha is the
// remaining prediction-error energy and each k is the next reflection coefficient. A near-zero
// r[0] yields the flat filter 1, 0, ..., 0 instead of dividing by it.
void levinson(float* a, const float* r) {
  a[0] = 1.0f;
  if (r[0] < kEps) {
    for (int i = 1; i <= kOrder; ++i) a[i] = 0.0f;
    return;
  }
  for (int i = 1; i <= kOrder; ++i) a[i] = 0.0f;
  float k = -r[1] / r[0];
  a[1] = k;
  float alpha = r[0] + r[1] * k;
  for (int m = 1; m < kOrder; ++m) {
    float s = r[m + 1];
    for (int i = 0; i < m; ++i) s = s + a[i + 1] * r[m - i];
    k = -s / alpha;
    alpha = alpha + k * s;
    // Updates a[i+1] and a[m-i] together through t so both use the old values; when the pair meets
    // in the middle, both expressions give the same result.
    for (int i = 0; i < (m + 1) / 2; ++i) {
      float t = a[i + 1] + k * a[m - i];
      a[m - i] = a[m - i] + k * a[i + 1];
      a[i + 1] = t;
    }
    a[m + 1] = k;
  }
}

// lpc_buffer holds the last 300 samples, and the new frame is appended at its end, so a 240-sample
// frame fills B[60..299]. Every analysis but the last uses the symmetric window from B[0]; the
// last uses the asymmetric window ending at the newest sample.
void lpcAnalysis(TILBCEncoder* e, const Layout& lay, const float* x, float* lsf) {
  float* B = e->lpc_buffer;
  std::memcpy(B + kLpcBufL - lay.frameSamples, x, sizeof(float) * lay.frameSamples);
  for (int k = 0; k < lay.lpc_n; ++k) {
    float v[kWinL];
    if (k < lay.lpc_n - 1) {
      for (int n = 0; n < kWinL; ++n) v[n] = B[n] * kLpcWin[n];
    } else {
      for (int n = 0; n < kWinL; ++n) v[n] = B[kLpcLookback + n] * kLpcAsymWin[n];
    }
    float r[kLpcLen];
    for (int l = 0; l <= kOrder; ++l) {
      float s = 0.0f;
      for (int n = 0; n < kWinL - l; ++n) s = s + v[n] * v[n + l];
      r[l] = s * kLpcLagWin[l];
    }
    float a[kLpcLen], ab[kLpcLen];
    levinson(a, r);
    bwExpand(ab, a, 0.9025f);
    lpc2lsf(lsf + k * kOrder, ab);
  }
  // Keeps the newest 300 - frameSamples samples as history for the next frame: 60 for a 240-sample
  // frame, 140 for a 160-sample one.
  std::memmove(B, B + lay.frameSamples, sizeof(float) * (kLpcBufL - lay.frameSamples));
}

// Split vector quantisation. Each kOrder-value LSF vector is cut into three parts of kLsfCbDim[s]
// values, and each part is matched by exhaustive squared-error search against its own codebook;
// the codebooks are stored back to back in kLsfCb, and cbPos advances past each one. Ties keep the
// lower index. q receives the chosen codebook values, and idx receives three indices per vector.
void lsfQuant(const float* lsf, int nvec, int* idx, float* q) {
  for (int v = 0; v < nvec; ++v) {
    int pos = 0, cbPos = 0;
    for (int s = 0; s < 3; ++s) {
      const int dim = kLsfCbDim[s];
      const float* x = lsf + v * kOrder + pos;
      float best = kFloatMax;
      int bi = 0;
      for (int j = 0; j < kLsfCbSize[s]; ++j) {
        const float* c = kLsfCb + cbPos + j * dim;
        float d = x[0] - c[0];
        float err = d * d;
        for (int t = 1; t < dim; ++t) {
          d = x[t] - c[t];
          err = err + d * d;
        }
        if (err < best) {
          best = err;
          bi = j;
        }
      }
      idx[v * 3 + s] = bi;
      std::memcpy(q + v * kOrder + pos, kLsfCb + cbPos + bi * dim, sizeof(float) * dim);
      pos += dim;
      cbPos += kLsfCbSize[s] * dim;
    }
  }
}

// Returns the index of the entry in ascending table cb nearest to v. It walks to the first entry
// not below v (or to the last entry), then picks that entry or its predecessor by comparing v with
// their midpoint. Values at or below cb[0] give 0.
int nearestSorted(float v, const float* cb, int n) {
  if (v <= cb[0]) return 0;
  int i = 0;
  while (v > cb[i] && i < n - 1) ++i;
  return (v > (cb[i] + cb[i - 1]) / 2.0f) ? i : i - 1;
}

// Picks the start-state position. fr and bk are sub-block energies, with kClassifyRamp tapering
// the first five samples (fr) or the last five (bk). Candidate st covers sub-blocks st-1 and st
// and is scored by their summed energy times a position weight. The first candidate wins unless a
// later one scores strictly higher, so the result lies in 1..nsub-1.
int chooseStart(const Layout& lay, const float* e) {
  float fr[kMaxNsub] = {0}, bk[kMaxNsub] = {0};
  for (int n = 0; n < lay.nsub; ++n) {
    const float* s = e + n * kSubL;
    if (n < lay.nsub - 1) {
      float acc = 0.0f;
      for (int l = 0; l < 5; ++l) acc = acc + (kClassifyRamp[l] * s[l]) * s[l];
      for (int l = 5; l < kSubL; ++l) acc = acc + s[l] * s[l];
      fr[n] = acc;
    }
    if (n > 0) {
      float acc = 0.0f;
      for (int l = 0; l < 35; ++l) acc = acc + s[l] * s[l];
      for (int l = 35; l < kSubL; ++l) acc = acc + (kClassifyRamp[39 - l] * s[l]) * s[l];
      bk[n] = acc;
    }
  }
  int start = 1;
  float best = 0.0f;
  for (int st = 1; st < lay.nsub; ++st) {
    // For 30 ms frames the weight index is shifted down by one, so st - 1 runs from 0 in that
    // mode.
    int j = lay.mode == 30 ? st - 1 : st;
    float score = (fr[st - 1] + bk[st]) * kClassifyPosWin[j];
    if (st == 1 || score > best) {
      best = score;
      start = st;
    }
  }
  return start;
}

// Scalar-quantises the ssl start-state samples x. The segment, zero-padded to twice its length,
// passes through zeros taken from a in reverse order and then through the poles of a. Folding the
// second half onto the first makes this filtering wrap around the segment.
void quantStartState(const Layout& lay, const float* x, const float* a, const float* wA,
                     const float* wB, int stateFirst, int* idxForMax, int* idxVec) {
  const int ssl = lay.ssl;
  float y[kOrder + 2 * kMaxSsl];
  std::memset(y, 0, sizeof y);
  float* yy = y + kOrder;
  float u[2 * kMaxSsl];
  for (int n = 0; n < ssl; ++n) u[n] = x[n];
  for (int n = ssl; n < 2 * ssl; ++n) u[n] = 0.0f;
  for (int n = 0; n < 2 * ssl; ++n) {
    float s = a[kOrder] * u[n];
    for (int k = 1; k <= kOrder; ++k)
      if (n - k >= 0) s = s + a[kOrder - k] * u[n - k];
    yy[n] = s;
  }
  allPoleInPlace(yy, a, 2 * ssl);
  float zbuf[kOrder + kMaxSsl];
  std::memset(zbuf, 0, sizeof zbuf);
  float* z = zbuf + kOrder;
  for (int k = 0; k < ssl; ++k) z[k] = yy[k] + yy[k + ssl];

  // Normalises by the largest-magnitude sample. Its log10, held at 1 or more by the clamp to 10,
  // is coded as one of 64 kStateFrgq levels, and the block is scaled so that the peak lands near
  // 4.5. For example, a peak of 1000 gives L = 3, and if level 3 is chosen the scale is 0.0045.
  float m = z[0];
  for (int k = 1; k < ssl; ++k)
    if (z[k] * z[k] > m * m) m = z[k];
  m = std::fabs(m);
  if (m < 10.0f) m = 10.0f;
  float L = static_cast<float>(std::log10(static_cast<double>(m)));
  int im = nearestSorted(L, kStateFrgq, 64);
  *idxForMax = im;
  float scale = 4.5f / static_cast<float>(std::pow(10.0, static_cast<double>(kStateFrgq[im])));
  for (int k = 0; k < ssl; ++k) z[k] = z[k] * scale;

  // The weighting filter switches from wA to wB at n1: 40 samples in when the state comes first,
  // or 40 samples before the state's end otherwise.
  const int n1 = stateFirst ? 40 : ssl - 40;
  allPoleInPlace(z, wA, n1);
  const float* w = wA;
  float sbuf[kOrder + kMaxSsl];
  std::memset(sbuf, 0, sizeof sbuf);
  float* s = sbuf + kOrder;
  // Noise-feedback quantisation. p is the weighting filter's response to earlier reconstructed
  // samples in s, and the 3-bit level nearest z[n] - p is coded. Then s[n] = level + p, so later
  // predictions use only what the decoder can rebuild.
  for (int n = 0; n < ssl; ++n) {
    if (n == n1) {
      w = wB;
      allPoleInPlace(z + n1, wB, ssl - n1);
    }
    float p = 0.0f;
    for (int k = 1; k <= kOrder; ++k) p = p - w[k] * s[n - k];
    int q = nearestSorted(z[n] - p, kStateSq3, 8);
    idxVec[n] = q;
    float v = kStateSq3[q];
    for (int k = 1; k <= kOrder; ++k) v = v - w[k] * s[n - k];
    s[n] = v;
  }
}

// Picks the nearest entry of tab times scale by squared error, with ties keeping the lower index.
// It returns the quantised gain, not the index.
float quantGain(float g, float scale, const float* tab, int n, int* index) {
  float best = 1.0e7f;
  int bi = 0;
  for (int j = 0; j < n; ++j) {
    float d = g - scale * tab[j];
    float err = d * d;
    if (err < best) {
      best = err;
      bi = j;
    }
  }
  *index = bi;
  return scale * tab[bi];
}

// Three-stage search of the adaptive codebook for `target` (len samples) with
// memory `mem` (lMem samples); writes the decoder's reconstruction to `out`.
void cbSearch(int* index, int* gainIndex, float* out, const float* target, const float* mem,
              int lMem, int len, const float* w, int block) {
  // Index layout: 0..n1-1 are whole len-sample segments of the weighted memory, each ending index
  // samples before the memory's end. The next aug indices are augmented vectors, used for full
  // sub-blocks only. From base on, the same two ranges repeat for the memory after filterCbMemory.
  const int n1 = lMem - len + 1;
  const int aug = len == kSubL ? 20 : 0;
  const int base = n1 + aug;

  float buf[kOrder + kCbMemL + kSubL];
  std::memset(buf, 0, sizeof(float) * kOrder);
  float* wbuf = buf + kOrder;
  std::memcpy(wbuf, mem, sizeof(float) * lMem);
  std::memcpy(wbuf + lMem, target, sizeof(float) * len);
  // Memory and target are weighted together from zero filter state, so the target's weighting
  // carries on from the memory.
  allPoleInPlace(wbuf, w, lMem + len);
  const float* Wm = wbuf;
  float T[kSubL];
  std::memcpy(T, wbuf + lMem, sizeof(float) * len);
  float tene = 0.0f;
  for (int j = 0; j < len; ++j) tene = tene + T[j] * T[j];
  float Fw[kCbMemL];
  filterCbMemory(Fw, Wm, lMem);

  float E[kCbMemL], Ef[kCbMemL];
  {
    float s = 0.0f, sf = 0.0f;
    for (int j = lMem - len; j < lMem; ++j) {
      s = s + Wm[j] * Wm[j];
      sf = sf + Fw[j] * Fw[j];
    }
    E[0] = s;
    Ef[0] = sf;
    // Sliding energy: moving the segment one sample back adds the sample entering at its start and
    // drops the one leaving its end, for example E[1] = E[0] + Wm[lMem-len-1]^2 - Wm[lMem-1]^2.
    for (int i = 1; i < n1; ++i) {
      float a = Wm[lMem - len - i] * Wm[lMem - len - i];
      float b = Wm[lMem - i] * Wm[lMem - i];
      E[i] = (E[i - 1] + a) - b;
      a = Fw[lMem - len - i] * Fw[lMem - len - i];
      b = Fw[lMem - i] * Fw[lMem - i];
      Ef[i] = (Ef[i - 1] + a) - b;
    }
  }

  float cvec[kSubL] = {0};
  float gq[3] = {0};
  for (int stage = 0; stage < 3; ++stage) {
    const int range = kSearchRange[block * 3 + stage];
    int bestIndex = 0;
    float bestMeasure = -1.0e7f;
    float bestGain = 0.0f;
    // Scores a candidate by X^2/energy, the error reduction that its optimal gain X/energy gives.
    // The first stage accepts only positive correlation, and every stage rejects gains of
    // magnitude 1.3 or more. The strict > keeps the earliest of equal scores.
    auto consider = [&](int idx, const float* c, float energy) {
      float X = 0.0f;
      for (int j = 0; j < len; ++j) X = X + T[j] * c[j];
      float inv = energy > 0.0f ? 1.0f / (energy + kEps) : 0.0f;
      float g = X * inv;
      float measure = (X * X) * inv;
      if (stage == 0 && !(X > 0.0f)) measure = -1.0e7f;
      if (measure > bestMeasure && std::fabs(g) < 1.3f) {
        bestMeasure = measure;
        bestIndex = idx;
        bestGain = g;
      }
    };
    auto energyOf = [&](const float* c) {
      float s = 0.0f;
      for (int j = 0; j < len; ++j) s = s + c[j] * c[j];
      return s;
    };
    float v[kSubL];
    for (int i = 0; i < range; ++i) consider(i, Wm + lMem - len - i, E[i]);
    if (len == kSubL) {
      for (int S = 20; S < 40; ++S) {
        lagCopy(v, Wm, lMem, 2 * S, len);
        consider(88 + S, v, energyOf(v));
      }
    }
    // The filtered memory is searched only in a 34-wide window centred on the first search's
    // winner b0, shifted to stay inside 0..range; for full sub-blocks, sAug..eAug covers the
    // augmented part. For example, len < kSubL with b0 = 5 gives sInd = -12, and the window moves
    // to 0..33.
    int sInd, eInd, sAug = 0, eAug = 0;
    const int b0 = bestIndex;
    if (len == kSubL) {
      sInd = b0 - 17;
      eInd = sInd + 34;
      if (sInd < 0) {
        sAug = 40 + sInd;
        eAug = 39;
        sInd = 0;
      } else if (b0 < n1) {
        if (eInd > range) {
          sInd -= eInd - range;
          eInd = range;
        }
      } else if (sInd < n1) {
        sAug = 20;
        eAug = 39;
        sInd = 0;
        eInd = 53 - 39;
      } else {
        sAug = 20 + sInd - n1;
        eAug = 39;
        sInd = 0;
        eInd = 34 - (eAug - sAug + 1);
      }
    } else {
      sInd = b0 - 17;
      eInd = sInd + 34;
      if (sInd < 0) {
        eInd -= sInd;
        sInd = 0;
      }
      if (eInd > range) {
        sInd -= eInd - range;
        eInd = range;
      }
    }
    for (int n = sInd; n < eInd; ++n) consider(base + n, Fw + lMem - len - n, Ef[n]);
    if (len == kSubL && sAug != 0) {
      for (int S = sAug; S <= eAug; ++S) {
        lagCopy(v, Fw, lMem, 2 * S, len);
        consider(216 + S, v, energyOf(v));
      }
    }

    // The first-stage gain is clipped to 0..1.3 and coded with 32 levels. Later stages use 16 and
    // then 8 levels, scaled by the previous quantised gain's magnitude (at least 0.1).
    float g = bestGain;
    if (stage == 0) {
      if (g < 0.0f) g = 0.0f;
      if (g > 1.3f) g = 1.3f;
      gq[0] = quantGain(g, 1.0f, kGainSq5, 32, &gainIndex[0]);
    } else {
      float scale = std::fabs(gq[stage - 1]);
      if (static_cast<double>(scale) < 0.1) scale = 0.1f;
      if (stage == 1)
        gq[1] = quantGain(g, scale, kGainSq4, 16, &gainIndex[1]);
      else
        gq[2] = quantGain(g, scale, kGainSq3, 8, &gainIndex[2]);
    }
    index[stage] = bestIndex;

    // The winner in the weighted domain.
    const float* c;
    // Maps bestIndex back to its vector through the index layout, so the stage's contribution can
    // be subtracted from T and the next stage searches the remaining error.
    if (bestIndex < n1) {
      c = Wm + lMem - len - bestIndex;
    } else if (bestIndex < base) {
      lagCopy(v, Wm, lMem, 2 * (bestIndex - n1) + len, len);
      c = v;
    } else if (bestIndex - base < n1) {
      c = Fw + lMem - len - (bestIndex - base);
    } else {
      lagCopy(v, Fw, lMem, 2 * (bestIndex - base - n1) + len, len);
      c = v;
    }
    for (int j = 0; j < len; ++j) {
      float p = gq[stage] * c[j];
      cvec[j] = cvec[j] + p;
      T[j] = T[j] - p;
    }
  }

  // Scans first-stage gain entries from the chosen one upward. The index moves to entry i while
  // cene*g_i^2 stays below tene*gq0^2 and the entry currently kept is below twice gq0.
  float cene = 0.0f;
  for (int j = 0; j < len; ++j) cene = cene + cvec[j] * cvec[j];
  const int j0 = gainIndex[0];
  int j = j0;
  const float rhs = (tene * gq[0]) * gq[0];
  const float twice = 2.0f * gq[0];
  for (int i = j0; i < 32; ++i) {
    float lhs = (cene * kGainSq5[i]) * kGainSq5[i];
    if (lhs < rhs && kGainSq5[j] < twice) j = i;
  }
  gainIndex[0] = j;

  // The output is rebuilt from the indices with the decoding routine rather than taken from cvec,
  // which is in the weighted domain.
  decodeCbBlock(out, mem, lMem, len, index, gainIndex);
}

}  // namespace

// Zeroes all filter and buffer state and starts both previous-LSF sets at kLsfMean, so the first
// frame interpolates from the mean LSFs.
int initEncode(TILBCEncoder* inst, int mode) {
  Layout lay;
  if (!inst || !layoutFor(mode, &lay)) return -1;
  std::memset(inst, 0, sizeof *inst);
  inst->mode = lay.mode;
  inst->frameSamples = lay.frameSamples;
  inst->nsub = lay.nsub;
  inst->nasub = lay.nasub;
  inst->lpc_n = lay.lpc_n;
  inst->state_short_len = lay.ssl;
  inst->frameBytes = lay.bytes;
  std::memcpy(inst->lsfold, kLsfMean, sizeof inst->lsfold);
  std::memcpy(inst->lsfdeqold, kLsfMean, sizeof inst->lsfdeqold);
  return lay.bytes;
}

int iLBC_encode(unsigned char* bytes, const float* block, TILBCEncoder* inst) {
  Layout lay;
  if (!inst || !bytes || !block || !layoutFor(inst->mode, &lay)) return -1;
  const int N = lay.frameSamples;
  const int ssl = lay.ssl;
  const int diff = kStateLen - ssl;

  float x[kMaxBlockL];
  std::memcpy(x, block, sizeof(float) * N);
  inputHighPass(x, N, inst->hpimem);

  FrameParams p;
  std::memset(&p, 0, sizeof p);
  float lsf[2 * kOrder], lsfq[2 * kOrder];
  lpcAnalysis(inst, lay, x, lsf);
  lsfQuant(lsf, lay.lpc_n, p.lsf, lsfq);
  lsfCheck(lsfq, lay.lpc_n);
  float syntdenum[kMaxNsub * kLpcLen], weightdenum[kMaxNsub * kLpcLen];
  // Synthesis filters come from the quantised LSFs, as the decoder sees them, and weighting
  // filters from the unquantised LSFs with factor 0.4222. Each interpolates from its own
  // previous-frame set, which is then replaced by this frame's last LSF vector.
  interpolateFilters(lay, lsfq, inst->lsfdeqold, syntdenum, 1.0f);
  interpolateFilters(lay, lsf, inst->lsfold, weightdenum, 0.4222f);
  std::memcpy(inst->lsfdeqold, lsfq + (lay.lpc_n - 1) * kOrder, sizeof(float) * kOrder);
  std::memcpy(inst->lsfold, lsf + (lay.lpc_n - 1) * kOrder, sizeof(float) * kOrder);

  // Residual, analysis state carried across sub-blocks and frames.
  float e[kMaxBlockL];
  {
    // xb places the previous frame's last kOrder input samples before the frame, so the analysis
    // filter runs across the frame boundary; xb + N holds this frame's last kOrder samples for the
    // next call.
    float xb[kOrder + kMaxBlockL];
    std::memcpy(xb, inst->anaMem, sizeof(float) * kOrder);
    std::memcpy(xb + kOrder, x, sizeof(float) * N);
    for (int i = 0; i < lay.nsub; ++i) {
      const float* a = syntdenum + i * kLpcLen;
      for (int n = i * kSubL; n < (i + 1) * kSubL; ++n) {
        float s = 0.0f;
        for (int j = 0; j <= kOrder; ++j) s = s + a[j] * xb[kOrder + n - j];
        e[n] = s;
      }
    }
    std::memcpy(inst->anaMem, xb + N, sizeof(float) * kOrder);
  }

  const int start = chooseStart(lay, e);
  p.start = start;
  {
    // Within the kStateLen-sample region starting at sub-block start-1, the start state takes the
    // first ssl samples if they carry more energy than the last ssl, else the last ssl. The diff
    // samples left over are coded by the codebook.
    const int b = (start - 1) * kSubL;
    float en1 = 0.0f, en2 = 0.0f;
    for (int i = 0; i < ssl; ++i) {
      en1 = en1 + e[b + i] * e[b + i];
      en2 = en2 + e[b + diff + i] * e[b + diff + i];
    }
    p.state_first = en1 > en2 ? 1 : 0;
  }
  int startPos = (start - 1) * kSubL;
  if (!p.state_first) startPos += diff;

  float dec[kMaxBlockL];
  std::memset(dec, 0, sizeof dec);
  quantStartState(lay, e + startPos, syntdenum + (start - 1) * kLpcLen,
                  weightdenum + (start - 1) * kLpcLen, weightdenum + start * kLpcLen, p.state_first,
                  &p.idxForMax, p.idxVec);
  decodeStartState(dec + startPos, p.idxForMax, p.idxVec, syntdenum + (start - 1) * kLpcLen, ssl);

  float mem[kCbMemL];
  // With the state first, the leftover diff samples after it are coded forward with the state as
  // memory. Otherwise memory, target and result are all time-reversed, so the samples before the
  // state are coded backward from it.
  if (p.state_first) {
    std::memset(mem, 0, sizeof mem);
    std::memcpy(mem + kCbMemL - ssl, dec + startPos, sizeof(float) * ssl);
    cbSearch(p.extra_cb_index, p.extra_gain_index, dec + startPos + ssl, e + startPos + ssl,
             mem + kCbMemL - kStMemL, kStMemL, diff, weightdenum + start * kLpcLen, 0);
  } else {
    std::memset(mem, 0, sizeof mem);
    for (int n = 0; n < ssl; ++n) mem[kCbMemL - 1 - n] = dec[startPos + n];
    float t[kSubL], r[kSubL];
    for (int k = 0; k < diff; ++k) t[k] = e[startPos - 1 - k];
    cbSearch(p.extra_cb_index, p.extra_gain_index, r, t, mem + kCbMemL - kStMemL, kStMemL, diff,
             weightdenum + (start - 1) * kLpcLen, 0);
    for (int n = 0; n < diff; ++n) dec[startPos - 1 - n] = r[n];
  }

  // Sub-blocks after the state region are coded in time order. The memory starts as the decoded
  // region and slides by one sub-block after each search, and block s + 1 selects each sub-block's
  // search ranges.
  const int nfor = lay.nsub - start - 1;
  const int nback = start - 1;
  if (nfor > 0) {
    std::memset(mem, 0, sizeof mem);
    std::memcpy(mem + kCbMemL - kStateLen, dec + (start - 1) * kSubL, sizeof(float) * kStateLen);
    for (int s = 0; s < nfor; ++s) {
      const int sb = start + 1 + s;
      float* out = dec + sb * kSubL;
      cbSearch(p.codebookIndices + 3 * s, p.gainIndices + 3 * s, out, e + sb * kSubL, mem, kCbMemL, kSubL,
               weightdenum + sb * kLpcLen, s + 1);
      std::memmove(mem, mem + kSubL, sizeof(float) * (kCbMemL - kSubL));
      std::memcpy(mem + kCbMemL - kSubL, out, sizeof(float) * kSubL);
    }
  }
  // Sub-blocks before the region are coded in reversed time. The memory is the decoded signal from
  // the region onward, reversed and capped at kCbMemL samples, and each target is the residual
  // read backward from just before the region.
  if (nback > 0) {
    int g = kSubL * (lay.nsub + 1 - start);
    if (g > kCbMemL) g = kCbMemL;
    std::memset(mem, 0, sizeof mem);
    for (int n = 0; n < g; ++n) mem[kCbMemL - 1 - n] = dec[(start - 1) * kSubL + n];
    float r[kMaxBlockL];
    for (int s = 0; s < nback; ++s) {
      float t[kSubL];
      for (int k = 0; k < kSubL; ++k) t[k] = e[(start - 1) * kSubL - 1 - kSubL * s - k];
      float* out = r + s * kSubL;
      cbSearch(p.codebookIndices + 3 * (nfor + s), p.gainIndices + 3 * (nfor + s), out, t, mem, kCbMemL,
               kSubL, weightdenum + (start - 2 - s) * kLpcLen, nfor + s + 1);
      std::memmove(mem, mem + kSubL, sizeof(float) * (kCbMemL - kSubL));
      std::memcpy(mem + kCbMemL - kSubL, out, sizeof(float) * kSubL);
    }
  }

  p.codebookIndices[1] = narrowFirstIndex(p.codebookIndices[1]);
  p.codebookIndices[2] = narrowFirstIndex(p.codebookIndices[2]);
  packFrame(lay, p, bytes);
  return lay.bytes;
}

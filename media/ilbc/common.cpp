/*
 * Implements the frame-level pieces that the iLBC encoder and decoder share. It maps a frame
 * length in milliseconds to its sizes, and packs or unpacks the coded parameters as a bitstream.
 * It turns LSF indices into per-sub-block synthesis filters, runs all-pole filters, and rebuilds
 * excitation from codebook memory. A decoder uses them in this order: unpackFrame, lsfDequant with
 * lsfCheck, interpolateFilters, then decodeStartState and decodeCbBlock for each sub-block.
 * Arithmetic stays in float in the written order so that results match sample for sample.
 */
#include "media/ilbc/common.h"

#include <cmath>
#include <cstring>

namespace fenwa_ilbc {

// Only 20 and 30 are accepted; for any other mode the function returns false and leaves *out
// untouched. For example, 30 gives 240 samples in 6 sub-blocks with 2 LSF vectors, packed into 50
// bytes.
bool layoutFor(int mode, Layout* out) {
  if (mode == 30) {
    *out = Layout{30, 240, 6, 4, 2, 58, 50, kUlp30};
    return true;
  }
  if (mode == 20) {
    *out = Layout{20, 160, 4, 2, 1, 57, 38, kUlp20};
    return true;
  }
  return false;
}

namespace {

// Calls fn(row, value pointer) for every parameter in bitstream order.
template <typename Fn>
void forEachParam(const Layout& lay, FrameParams& p, Fn fn) {
  // Each row number picks a five-int row of lay.ulp, and only its first three columns are read.
  // All start-state samples share row 9, so a parameter's row is fixed while the count of idxVec
  // entries follows lay.ssl.
  for (int k = 0; k < 6; ++k) fn(k, &p.lsf[k]);
  fn(6, &p.start);
  fn(7, &p.state_first);
  fn(8, &p.idxForMax);
  for (int k = 0; k < lay.ssl; ++k) fn(9, &p.idxVec[k]);
  for (int k = 0; k < 3; ++k) fn(10 + k, &p.extra_cb_index[k]);
  for (int k = 0; k < 3; ++k) fn(13 + k, &p.extra_gain_index[k]);
  for (int k = 0; k < 12; ++k) fn(16 + k, &p.codebookIndices[k]);
  for (int k = 0; k < 12; ++k) fn(28 + k, &p.gainIndices[k]);
}

// Writes most significant bit first at bit position pos. It only ORs in one-bits, so the buffer
// must already be zeroed.
struct BitWriter {
  unsigned char* bytes;
  int pos = 0;
  void put(int value, int bits) {
    for (int b = bits - 1; b >= 0; --b, ++pos)
      if ((value >> b) & 1) bytes[pos >> 3] |= static_cast<unsigned char>(0x80 >> (pos & 7));
  }
};

// Reads bits most significant first in the same bit order as BitWriter, with no bound on pos.
struct BitReader {
  const unsigned char* bytes;
  int pos = 0;
  int get(int bits) {
    int v = 0;
    for (int b = 0; b < bits; ++b, ++pos) v = (v << 1) | ((bytes[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
  }
};

}  // namespace

// Each parameter's bits are split into up to three classes by its ulp row. Pass c writes class c's
// slice, higher classes holding higher bits. For a row {2,3,1}, pass 0 writes bits 5..4 (later =
// 4), pass 1 writes bits 3..1 (later = 1) and pass 2 writes bit 0.
void packFrame(const Layout& lay, const FrameParams& params, unsigned char* bytes) {
  // This clearing is required because BitWriter never clears a bit it passes over.
  std::memset(bytes, 0, lay.bytes);
  // forEachParam needs a mutable reference, so it walks a local copy; the caller's params stay
  // unchanged.
  FrameParams p = params;
  BitWriter w{bytes};
  for (int c = 0; c < 3; ++c) {
    forEachParam(lay, p, [&](int row, int* v) {
      const int* u = lay.ulp + row * 5;
      int bits = u[c];
      if (bits == 0) return;
      int later = 0;
      for (int d = c + 1; d < 3; ++d) later += u[d];
      w.put((*v >> later) & ((1 << bits) - 1), bits);
    });
  }
  // The trailing flag bit, written last after all three classes, is always 0 here.
  w.put(0, 1);  // empty-frame flag
}

// Inverse of packFrame: each pass shifts the value left and appends the class's bits, so after
// three passes class 0 sits in the top bits. The returned trailing bit is nonzero for a frame that
// iLBC_decode then conceals.
int unpackFrame(const Layout& lay, const unsigned char* bytes, FrameParams* p) {
  // Zeroing is needed because values are built by shifting into *v, and a parameter with no bits
  // in any class stays 0.
  std::memset(p, 0, sizeof *p);
  BitReader r{bytes};
  for (int c = 0; c < 3; ++c) {
    forEachParam(lay, *p, [&](int row, int* v) {
      int bits = lay.ulp[row * 5 + c];
      if (bits) *v = (*v << bits) | r.get(bits);
    });
  }
  return r.get(1);
}

// Expands a 7-bit index into the 8-bit index space by skipping two ranges: 0..43 stay the same,
// 44..107 become 108..171, and 108 and above gain 128 (127 becomes 255).
int widenFirstIndex(int v) {
  if (v < 44) return v;
  if (v < 108) return v + 64;
  return v + 128;
}

// Inverse of widenFirstIndex on its outputs: 236 maps back to 108 and 108 maps back to 44.
int narrowFirstIndex(int index) {
  if (index >= 236) return index - 128;
  if (index >= 108) return index - 64;
  return index;
}

// Each LSF vector of kOrder values joins three split stages of kLsfCbDim[s] values each. cbPos
// moves past a whole stage table (size × dim) before the next stage, and idx holds three indices
// per vector.
void lsfDequant(const int* idx, int nvec, float* lsf) {
  for (int v = 0; v < nvec; ++v) {
    int pos = 0, cbPos = 0;
    for (int s = 0; s < 3; ++s) {
      const float* vec = kLsfCb + cbPos + idx[v * 3 + s] * kLsfCbDim[s];
      for (int j = 0; j < kLsfCbDim[s]; ++j) lsf[v * kOrder + pos + j] = vec[j];
      pos += kLsfCbDim[s];
      cbPos += kLsfCbSize[s] * kLsfCbDim[s];
    }
  }
}

void lsfCheck(float* lsf, int nvec) {
  const float minDist = 0.039f, half = 0.0195f, low = 0.01f, high = 3.14f;
  for (int rep = 0; rep < 2; ++rep) {
    for (int v = 0; v < nvec; ++v) {
      float* f = lsf + v * kOrder;
      for (int k = 0; k < kOrder - 1; ++k) {
        if ((f[k + 1] - f[k]) < minDist) {
          if (f[k + 1] < f[k]) {
            f[k + 1] = f[k] + half;
            f[k] = f[k + 1] - half;
          } else {
            f[k] = f[k] - half;
            f[k + 1] = f[k + 1] + half;
          }
        }
        if (f[k] < low) f[k] = low;
        if (f[k] > high) f[k] = high;
      }
    }
  }
}

// Computes out = w·u + (1−w)·v, forming both products before the sum so rounding follows the
// written order.
void lsfInterpolate(float* out, const float* u, const float* v, float w) {
  float w2 = 1.0f - w;
  for (int i = 0; i < kOrder; ++i) {
    float a = w * u[i];
    float b = w2 * v[i];
    out[i] = a + b;
  }
}

// Multiplying by kPi2 turns radians into cycles per sample, so valid values lie in (0, 0.5).
void lsf2lpc(float* a, const float* lsf) {
  float g[kOrder];
  for (int i = 0; i < kOrder; ++i) g[i] = lsf[i] * kPi2;
  // An out-of-range end makes the whole vector evenly spaced between the clamped ends. For
  // example, 0 and 0.6 become 0.022 to 0.499 in steps of 0.053.
  if (g[0] <= 0.0f || g[9] >= 0.5f) {
    if (g[0] <= 0.0f) g[0] = 0.022f;
    if (g[9] >= 0.5f) g[9] = 0.499f;
    float d = (g[9] - g[0]) / 9.0f;
    for (int i = 1; i < kOrder; ++i) g[i] = g[i - 1] + d;
  }
  // P and Q hold cosines of the even- and odd-indexed LSFs, one per second-order section of each
  // chain.
  float P[5], Q[5];
  for (int i = 0; i < 5; ++i) {
    P[i] = static_cast<float>(std::cos(static_cast<double>(kTwoPi * g[2 * i])));
    Q[i] = static_cast<float>(std::cos(static_cast<double>(kTwoPi * g[2 * i + 1])));
  }
  // A1/A2 and B1/B2 are the one- and two-step delayed values of each section in the two chains.
  float A[6] = {0}, B[6] = {0}, A1[5] = {0}, A2[5] = {0}, B1[5] = {0}, B2[5] = {0};
  auto pass = [&]() {
    for (int i = 0; i < 5; ++i) {
      float p2 = 2.0f * P[i];
      float q2 = 2.0f * Q[i];
      float ta = A[i] - p2 * A1[i];
      A[i + 1] = ta + A2[i];
      float tb = B[i] - q2 * B1[i];
      B[i + 1] = tb + B2[i];
      A2[i] = A1[i];
      A1[i] = A[i];
      B2[i] = B1[i];
      B1[i] = B[i];
    }
  };
  // The first pass primes the section delays with a 0.25 impulse. The next kOrder passes feed
  // +0.25/−0.25 only at j = 0, and each pass's chain outputs give coefficient a[j+1].
  A[0] = 0.25f;
  B[0] = 0.25f;
  pass();
  for (int j = 0; j < kOrder; ++j) {
    if (j == 0) {
      A[0] = 0.25f;
      B[0] = -0.25f;
    } else {
      A[0] = B[0] = 0.0f;
    }
    pass();
    a[j + 1] = 2.0f * (A[5] + B[5]);
  }
  a[0] = 1.0f;
}

// Scales coefficient i by coef^i; with coef 0.9, out[2] = 0.81·in[2]. out[0] is copied unchanged.
void bwExpand(float* out, const float* in, float coef) {
  float c = coef;
  out[0] = in[0];
  for (int i = 1; i <= kOrder; ++i) {
    out[i] = c * in[i];
    c = c * coef;
  }
}

// Writes lay.nsub filters of kOrder+1 coefficients each, one after another. With 30 ms, sub-block
// 0 lies between the old LSF and the first vector, and the others lie between the frame's two
// vectors. With 20 ms, every sub-block lies between the old LSF and the single vector, using
// kLsfWeight20[i].
void interpolateFilters(const Layout& lay, const float* lsf, const float* old, float* filters,
                        float bw) {
  float ip[kOrder], a[kOrder + 1];
  for (int i = 0; i < lay.nsub; ++i) {
    if (lay.mode == 30) {
      if (i == 0)
        lsfInterpolate(ip, old, lsf, kLsfWeight30[0]);
      else
        lsfInterpolate(ip, lsf, lsf + kOrder, kLsfWeight30[i]);
    } else {
      lsfInterpolate(ip, old, lsf, kLsfWeight20[i]);
    }
    lsf2lpc(a, ip);
    // A factor of exactly 1 copies the filter unchanged instead of multiplying every coefficient
    // by 1.
    if (bw != 1.0f)
      bwExpand(filters + i * (kOrder + 1), a, bw);
    else
      std::memcpy(filters + i * (kOrder + 1), a, sizeof a);
  }
}

// The caller must provide kOrder valid floats before y, because y[n−k] reaches back to y[−10].
void allPoleInPlace(float* y, const float* c, int len) {
  for (int n = 0; n < len; ++n) {
    float v = y[n];
    for (int k = 1; k <= kOrder; ++k) v = v - c[k] * y[n - k];
    y[n] = v;
  }
}

// Puts the state in front of y in a local buffer, so len must not exceed kMaxBlockL + kEnhBlockL.
// The new state is buf[len..len+9], the last ten outputs when len ≥ 10.
void allPoleWithState(float* y, const float* c, int len, float* state) {
  float buf[kOrder + kMaxBlockL + kEnhBlockL];
  std::memcpy(buf, state, sizeof(float) * kOrder);
  std::memcpy(buf + kOrder, y, sizeof(float) * len);
  allPoleInPlace(buf + kOrder, c, len);
  std::memcpy(y, buf + kOrder, sizeof(float) * len);
  std::memcpy(state, buf + len, sizeof(float) * kOrder);
}

// Output p is an 8-tap sum over mem[p−3..p+4] with the taps reversed; memory outside 0..lMem−1
// counts as zero.
void filterCbMemory(float* out, const float* mem, int lMem) {
  for (int p = 0; p < lMem; ++p) {
    float s = 0.0f;
    for (int j = 0; j < 8; ++j) {
      int q = p - 3 + j;
      float m = (q >= 0 && q < lMem) ? mem[q] : 0.0f;
      s = s + m * kCbFilters[7 - j];
    }
    out[p] = s;
  }
}

// Builds a vector of lag k whose first S = k/2 samples repeat with lag S, with five samples
// crossfaded from lag S to lag k (alpha 0, 0.2, …, 0.8). For k = 40: t 0..14 read src[lMem−20+t],
// t 15..19 blend, and t 20..39 read src[lMem−40+t].
void lagCopy(float* v, const float* src, int lMem, int k, int len) {
  int S = k / 2;
  for (int t = 0; t <= S - 6; ++t) v[t] = src[lMem - S + t];
  float alpha = 0.0f;
  for (int t = S - 5; t <= S - 1; ++t) {
    float one = 1.0f - alpha;
    float a = one * src[lMem - S + t];
    float b = alpha * src[lMem - k + t];
    v[t] = a + b;
    alpha = alpha + 0.2f;
  }
  for (int t = S; t < len; ++t) v[t] = src[lMem - k + t];
}

namespace {

// Vector `index` of the codebook; F is the filtered memory, computed on first need.
void cbVec(float* v, const float* mem, int index, int lMem, int len, float* F, bool* haveF) {
  // Index layout: first n1 plain lags, then (only for 40-sample blocks) 20 lag-copied vectors,
  // then the same on filtered memory. For lMem 147 and len 40, n1 = 108 and base = 128; index 0
  // takes the last 40 samples, 107 the first 40, and 108..127 use lagCopy with k = 40, 42, …, 78.
  const int n1 = lMem - len + 1;
  const int base = n1 + (len == kSubL ? 20 : 0);
  if (index < n1) {
    int k = index + len;
    for (int t = 0; t < len; ++t) v[t] = mem[lMem - k + t];
  } else if (index < base) {
    lagCopy(v, mem, lMem, 2 * (index - n1) + len, len);
  } else {
    // F is built only when an index in the filtered half first needs it; decodeCbBlock shares it
    // across its three stages through haveF.
    if (!*haveF) {
      filterCbMemory(F, mem, lMem);
      *haveF = true;
    }
    if (index - base < n1) {
      int k = index - base + len;
      for (int t = 0; t < len; ++t) v[t] = F[lMem - k + t];
    } else {
      lagCopy(v, F, lMem, 2 * (index - base - n1) + len, len);
    }
  }
}

}  // namespace

// Gives a single vector with its own filtered-memory scratch.
void getCbVec(float* v, const float* mem, int index, int lMem, int len) {
  float F[kCbMemL];
  bool haveF = false;
  cbVec(v, mem, index, lMem, len, F, &haveF);
}

// The second and third gains are scaled by the absolute previous gain, floored at 0.1. For
// example, g[0] = 0.05 gives s1 = 0.1.
void decodeGains(const int* idx, float* g) {
  g[0] = 1.0f * kGainSq5[idx[0]];
  float s1 = std::fabs(g[0]);
  if (static_cast<double>(s1) < 0.1) s1 = 0.1f;
  g[1] = s1 * kGainSq4[idx[1]];
  float s2 = std::fabs(g[1]);
  if (static_cast<double>(s2) < 0.1) s2 = 0.1f;
  g[2] = s2 * kGainSq3[idx[2]];
}

// Adds the three stage vectors weighted by their gains in fixed order. c holds kSubL samples per
// stage, so len must not exceed 40.
void decodeCbBlock(float* out, const float* mem, int lMem, int len, const int* index,
                   const int* gainIndex) {
  float g[3];
  decodeGains(gainIndex, g);
  float c[3][kSubL];
  float F[kCbMemL];
  bool haveF = false;
  for (int s = 0; s < 3; ++s) cbVec(c[s], mem, index[s], lMem, len, F, &haveF);
  for (int t = 0; t < len; ++t) {
    float v = g[0] * c[0][t];
    v = v + g[1] * c[1][t];
    v = v + g[2] * c[2][t];
    out[t] = v;
  }
}

// Scales the quantised samples by 10^kStateFrgq[idxForMax]/4.5 and reverses them. It zero-pads
// them to 2·ssl and filters them with the reversed-denominator all-zero filter, then the all-pole
// filter. The tail is folded onto the head and the result reversed again into out.
void decodeStartState(float* out, int idxForMax, const int* idxVec, const float* a, int ssl) {
  float M = static_cast<float>(std::pow(10.0, static_cast<double>(kStateFrgq[idxForMax])));
  M = M / 4.5f;
  float u[2 * kMaxSsl];
  for (int n = 0; n < ssl; ++n) u[n] = M * kStateSq3[idxVec[ssl - 1 - n]];
  for (int n = ssl; n < 2 * ssl; ++n) u[n] = 0.0f;
  // All-zero part with the reversed denominator, then the all-pole part in place.
  float y[kOrder + 2 * kMaxSsl];
  // These kOrder zeros give allPoleInPlace a zero history before yy.
  for (int k = 0; k < kOrder; ++k) y[k] = 0.0f;
  float* yy = y + kOrder;
  for (int n = 0; n < 2 * ssl; ++n) {
    float s = a[kOrder] * u[n];
    for (int k = 1; k <= kOrder; ++k)
      if (n - k >= 0) s = s + a[kOrder - k] * u[n - k];
    yy[n] = s;
  }
  allPoleInPlace(yy, a, 2 * ssl);
  for (int n = 0; n < ssl; ++n) out[n] = yy[ssl - 1 - n] + yy[2 * ssl - 1 - n];
}

}  // namespace fenwa_ilbc

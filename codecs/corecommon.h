// Helpers shared by the coders: zeroed state blocks, the per-state noise
// generator, the Levinson-Durbin recursion and the LPC decoders' lattice.
#pragma once

#include "foundation/vssystem.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace fenwa_codecs {

template <typename T>
T *NewZeroedState() {
  void *p = safe_calloc(1, sizeof(T));
  if (p)
    std::memset(p, 0, sizeof(T));
  return static_cast<T *>(p);
}

// A small generator whose seed lives in the coder's state, so streams never
// disturb each other and a re-initialised decoder repeats its output.
struct NoiseSource {
  uint32_t seed;
  void Reset() { seed = 0x2545F491u; }
  // 31 random bits.
  uint32_t Next31() {
    seed = seed * 1103515245u + 12345u;
    uint32_t hi = seed >> 16;
    seed = seed * 1103515245u + 12345u;
    return ((hi << 15) ^ (seed >> 17)) & 0x7FFFFFFFu;
  }
  // Uniform in [0, 1).
  float Uniform() { return float(Next31()) * 4.656612873077393e-10f; }
  // Uniform 16-bit signed value.
  int16_t Next16() { return int16_t(uint16_t(Next31() >> 8)); }
};

const float kTiny = 1.1920929e-7f;

// Order-p recursion on r[0..p]; fills k[1..p] and returns the final error,
// set to 0 when below kTiny. Coefficients past an early stop are 0.
// With exactZeroStop the recursion stops only on an error of exactly 0.
inline float Levinson(const float *r, int p, float *k, bool exactZeroStop = false) {
  float a[16] = {0}, tmp[16];
  for (int i = 0; i <= p; ++i)
    k[i] = 0;
  float e = r[0];
  for (int i = 1; i <= p; ++i) {
    if (exactZeroStop ? e == 0.0f : (e < kTiny && e > -kTiny))
      break;
    float acc = -r[i];
    for (int j = 1; j < i; ++j)
      acc -= a[j] * r[i - j];
    float ki = acc / e;
    k[i] = ki;
    for (int j = 1; j < i; ++j)
      tmp[j] = a[j] + ki * a[i - j];
    for (int j = 1; j < i; ++j)
      a[j] = tmp[j];
    a[i] = ki;
    e = (1 - ki * ki) * e;
  }
  if (e < kTiny)
    e = 0;
  return e;
}

inline int16_t ClampSample(double v) {
  if (v != v)
    return 0;
  if (v > 32767.0)
    return 32767;
  if (v < -32768.0)
    return -32768;
  long r = long(v < 0 ? v - 0.5 : v + 0.5);
  if (r > 32767)
    r = 32767;
  if (r < -32768)
    r = -32768;
  return int16_t(r);
}

// The LPC and OpenLPC decoders' tenth-order all-pole lattice: one excitation
// sample through reflection coefficients k[1..10], with the backward
// memories b[0..10]; answers the output sample.
inline float LatticeSynthesise(float exc, const float (&k)[11], float (&b)[11]) {
  float f = exc;
  for (int m = 10; m >= 1; --m) {
    f -= k[m] * b[m - 1];
    b[m] = k[m] * f + b[m - 1];
  }
  b[0] = f;
  return f;
}

// A lattice output as a 16-bit sample: held inside +-0.9999, NaN silent.
inline int16_t LatticeSampleToPcm(float f) {
  if (f > 0.9999f)
    f = 0.9999f;
  if (!(f >= -0.9999f))
    f = f != f ? 0.0f : -0.9999f;
  return int16_t(std::lround(f * 32767.0f));
}

// A coefficient of -1 makes the lattice marginally stable; should its
// memories overflow, start them afresh instead of staying silent.
inline void LatticeRestartIfOverflowed(float (&b)[11]) {
  for (int m = 0; m <= 10; ++m)
    if (!std::isfinite(b[m])) {
      std::memset(b, 0, sizeof(b));
      break;
    }
}

} // namespace fenwa_codecs

// The 53 parameter bits of an LPC-10 frame in transmission order.
#pragma once

namespace lpc10bits {

enum { kPitch = 0, kRms = 1, kRc1 = 2, kParams = 12 };

// Width of each parameter: pitch, RMS, RC1..RC10.
inline int Width(int param) {
  static const int widths[kParams] = {7, 5, 5, 5, 5, 5, 4, 4, 4, 4, 3, 2};
  return widths[param];
}

// Which parameter supplies each stream position (P pitch, R RMS, n = RCn).
inline const int *Order() {
  enum { P = kPitch, R = kRms, K1 = 2, K2, K3, K4, K5, K6, K7, K8, K9, K10 };
  static const int order[53] = {K1, K2, K3, P,  R,  K1,  K2, K3, P,  R,  K1, K4, K3, R,
                                P,  K4, K1, K2, K3, K4,  R,  K1, K2, K3, K4, R,  P,  K2,
                                K7, K8, P,  K4, K5, K6,  K7, K10, K8, K5, K6, K7, K9, P,
                                K5, K6, K10, K8, P, K9,  K5, K6, K7, K9, K8};
  return order;
}

// Bits 0..52 from the codes; each parameter gives its bits least significant first.
inline void Write(const int *codes, int *bits) {
  int used[kParams] = {0};
  const int *order = Order();
  for (int i = 0; i < 53; ++i) {
    int p = order[i];
    bits[i] = (codes[p] >> used[p]++) & 1;
  }
}

// Codes from bits 0..52; reflection coefficients come back signed.
inline void Read(const int *bits, int *codes) {
  int used[kParams] = {0};
  for (int p = 0; p < kParams; ++p)
    codes[p] = 0;
  const int *order = Order();
  for (int i = 0; i < 53; ++i) {
    int p = order[i];
    codes[p] |= (bits[i] & 1) << used[p]++;
  }
  for (int p = kRc1; p < kParams; ++p) {
    int w = Width(p);
    if (codes[p] & (1 << (w - 1)))
      codes[p] -= 1 << w;
  }
}

} // namespace lpc10bits

// The joint-smoothing blend shared by VsRepairWave and the concealment ring.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vsdsp {

// at(i) gives a reference to sample i of the stretch being smoothed.
template <typename At>
void RepairWave(int previous, int count, int rate, At at) {
  if (count <= 0 || rate <= 0)
    return;
  const double step = static_cast<double>(0.01f) / (rate * static_cast<double>(0.000125f));
  double w = 0.99f;
  double prev = previous;
  for (int i = 0; i < count; ++i) {
    int16_t &sample = at(i);
    int f = sample;
    double e = (i == 0) ? static_cast<double>(0.01f) : 1.0 - w;
    double blend = prev * w + f * e;
    int h = blend > 32767 ? 32767 : (blend < -32768 ? -32768 : static_cast<int>(blend));
    int tol = std::abs(f / 20);
    if (tol < 30)
      tol = 30;
    if (f - tol < h && h < f + tol)
      return; // caught up with the new audio
    sample = static_cast<int16_t>(h);
    prev = h;
    w -= step;
    if (w < 0.01f)
      w = 0.01f;
  }
}

} // namespace vsdsp

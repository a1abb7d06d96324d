// Cross-faded cuts in received audio (see shorten.h).
#include "media/audio/shorten.h"

#include <cmath>
#include <cstring>

namespace shorten {

// Squares are summed in double, so long full-scale blocks cannot overflow; empty input gives 0 and
// the root is truncated.
uint32_t Rms(const short *x, uint32_t n) {
  if (n == 0)
    return 0;
  double e = 0;
  for (uint32_t k = 0; k < n; ++k)
    e += double(x[k]) * x[k];
  return uint32_t(std::sqrt(e / n));
}

// Returns n unchanged when nothing is removed or the fade would pass the end; otherwise the fade
// samples at `at` blend toward those `remove` later, with weights (k+0.5)/fade (fade 2: 0.25,
// 0.75), the tail moves down, and the length becomes n - remove.
uint32_t Splice(short *x, uint32_t n, uint32_t at, uint32_t remove, uint32_t fade) {
  if (remove == 0 || at + remove + fade > n)
    return n;
  for (uint32_t k = 0; k < fade; ++k) {
    const double w = (double(k) + 0.5) / double(fade);
    x[at + k] = short(std::lround((1 - w) * x[at + k] + w * x[at + remove + k]));
  }
  std::memmove(x + at + fade, x + at + remove + fade, (n - at - remove - fade) * sizeof(short));
  return n - remove;
}

// Scores each lag by normalized correlation of its window with the opening one; maxLag is capped
// at n - fade, ties keep the smaller lag, and 0 means no lag fits.
uint32_t BestLag(const short *x, uint32_t n, uint32_t minLag, uint32_t maxLag, uint32_t fade, double *match) {
  if (match)
    *match = 0;
  if (fade == 0 || n < fade || n - fade < minLag)
    return 0;
  if (maxLag > n - fade)
    maxLag = n - fade;
  double head = 0;
  for (uint32_t k = 0; k < fade; ++k)
    head += double(x[k]) * x[k];
  uint32_t best = minLag;
  double bestScore = -2;
  for (uint32_t lag = minLag; lag <= maxLag; ++lag) {
    double xy = 0, yy = 0;
    for (uint32_t k = 0; k < fade; ++k) {
      xy += double(x[k]) * x[lag + k];
      yy += double(x[lag + k]) * x[lag + k];
    }
    // A silent window scores 0 instead of dividing by zero.
    const double score = head > 0 && yy > 0 ? xy / std::sqrt(head * yy) : 0;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  if (match)
    *match = bestScore;
  return best;
}

}  // namespace shorten

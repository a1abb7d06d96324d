// Shortening received audio without audible damage: where it is quiet a
// stretch goes with a short cross-fade; where speech goes on, one splice
// removes about a pitch period, cross-faded where the two sides line up best
// (overlap-add). The first samples are never changed, so what follows
// joins what the speaker already played.
#pragma once

#include <cstdint>

namespace shorten {

// Samples are 8000 Hz. A chunk is the unit judged quiet or not (10 ms).
constexpr uint32_t kChunk = 80;
// Cross-fade of a cut in a quiet stretch, and how much of the stretch's
// start is kept ahead of the cut.
constexpr uint32_t kQuietFade = 16;
constexpr uint32_t kQuietLead = 0;
// A speech splice removes a lag between these (2.5-15 ms: voices of 67 to
// 400 Hz) and cross-fades over up to kSpeechFade samples.
constexpr uint32_t kMinLag = 20;
constexpr uint32_t kMaxLag = 120;
constexpr uint32_t kSpeechFade = 80;
constexpr uint32_t kMinSpeechFade = 40;

// Root mean square of x[0, n).
uint32_t Rms(const short *x, uint32_t n);

// Removes x[at + fade, at + fade + remove) in effect: x[at, at + fade) becomes
// a linear cross-fade from itself to x[at + remove, ...), and the rest moves
// up. Needs at + remove + fade <= n; returns the new length.
uint32_t Splice(short *x, uint32_t n, uint32_t at, uint32_t remove, uint32_t fade);

// Below this likeness the two sides of a speech splice are out of phase
// enough that their cross-fade dips (two sines 60 degrees apart: to 0.87).
constexpr double kMinSpeechMatch = 0.5;

// The lag in [minLag, maxLag] at which x[0, fade) and x[lag, lag + fade) are
// most alike (normalised correlation, stored in *match when given); maxLag
// is lowered to fit n. 0 when no lag fits.
uint32_t BestLag(const short *x, uint32_t n, uint32_t minLag, uint32_t maxLag, uint32_t fade,
                 double *match = nullptr);

}  // namespace shorten

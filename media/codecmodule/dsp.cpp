// Mixing, rate conversion, the simple voice detector, the gain-control record
// and the joint smoothing used by loss concealment.
#include "media/codecmodule/hvdi.h"
#include "media/codecmodule/repairwave.h"

#include <cmath>
#include <cstdlib>

namespace {

// Clamps a wide sum to the signed 16-bit range.
int16_t Saturate(int64_t v) {
  if (v > 32767)
    return 32767;
  if (v < -32768)
    return -32768;
  return static_cast<int16_t>(v);
}

} // namespace

int VsMixTwoSampleBlocks(int16_t *out, const int16_t *a, const int16_t *b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    out[i] = Saturate(static_cast<int32_t>(a[i]) + b[i]);
  return 0;
}

// Each output sample sums that index over all blocks in 64 bits before clamping; a blockCount of 0
// gives silence.
int hvdiMix(int16_t *out, const int16_t *const *blocks, int blockCount, int count) {
  for (int i = 0; i < count; ++i) {
    int64_t sum = 0;
    for (int k = 0; k < blockCount; ++k)
      sum += blocks[k][i];
    out[i] = Saturate(sum);
  }
  return 0;
}

int VsMix(int16_t *out, const int16_t *const *blocks, int blockCount, int count) {
  return hvdiMix(out, blocks, blockCount, count);
}

// Measures time in ticks of 1/lcm(inRate, outRate): the loop finds the gcd, an input sample lasts
// inStep ticks and an output sample lasts outStep ticks. 8000 to 16000 gives steps 2 and 1; 44100
// to 8000 gives a base of 3528000 with steps 80 and 441.
hvdi_rate *hvdiNewRate(int inRate, int outRate) {
  if (inRate <= 0 || outRate <= 0)
    return nullptr;
  int64_t a = inRate, b = outRate;
  while (b != 0) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  int64_t l = static_cast<int64_t>(inRate) / a * outRate;
  // Positions run up to the time base plus a step; keep them in 32 bits.
  if (l > INT32_MAX / 2)
    return nullptr;
  hvdi_rate *r = static_cast<hvdi_rate *>(std::calloc(1, sizeof(hvdi_rate)));
  if (!r)
    return nullptr;
  r->timeBase = static_cast<int32_t>(l);
  r->inStep = static_cast<int32_t>(l / inRate);
  r->outStep = static_cast<int32_t>(l / outRate);
  return r;
}

void hvdiDeleteRate(hvdi_rate *rate) { std::free(rate); }

int hvdiRateFlow(hvdi_rate *r, const int16_t *in, int16_t *out, int *inCount, int *outCount) {
  if (!r || !inCount || !outCount)
    return 0;
  int inTotal = *inCount, outTotal = *outCount;
  if (!in || !out || inTotal <= 0 || outTotal <= 0) {
    *inCount = 0;
    *outCount = 0;
    return 0;
  }
  int used = 0, made = 0;
  // Consumes every input sample whose time is not after the output position.
  auto consume = [&]() {
    // Advances over inputs whose time has passed and keeps the latest in last. When both positions
    // meet, they are rewound to 0 so they stay small.
    while (used < inTotal && r->inPos + r->inStep <= r->outPos) {
      r->last = in[used++];
      r->inPos += r->inStep;
    }
    if (r->inPos == r->outPos)
      r->inPos = r->outPos = 0;
  };
  // The first call emits in[0] unchanged and places the next output one outStep after it.
  if (!r->started) {
    r->started = 1;
    out[made++] = in[0];
    r->last = in[used++];
    r->inPos = 0;
    r->outPos = r->outStep;
    consume();
  }
  // The number of outputs the given inputs span, capped by the room: 80 inputs at 8000 to 16000
  // give 160.
  int64_t want = static_cast<int64_t>(inTotal) * r->inStep / r->outStep;
  if (want > outTotal)
    want = outTotal;
  while (made < want && used < inTotal) {
    int64_t next = in[used];
    // Linear interpolation between last and the next input at fraction (outPos - inPos) / inStep.
    // At 8000 to 16000 the first interpolated output is the midpoint of in[0] and in[1].
    int64_t v = r->last + (next - r->last) * (r->outPos - r->inPos) / r->inStep;
    out[made++] = static_cast<int16_t>(v);
    r->outPos += r->outStep;
    consume();
  }
  *inCount = used;
  *outCount = made;
  return made;
}

hvdi_vox *hvdiNewVOX(int hangOver, int threshold) {
  hvdi_vox *v = static_cast<hvdi_vox *>(std::calloc(1, sizeof(hvdi_vox)));
  if (v) {
    v->hangOver = hangOver;
    v->threshold = threshold;
  }
  return v;
}

void hvdiDeleteVOX(hvdi_vox *vox) { std::free(vox); }

// The level is the mean magnitude of every tenth sample. Above threshold it rearms the hang-over;
// below threshold it still reports voice while the counter is positive, counting down by count. So
// hangOver 800 with 160-sample blocks keeps 5 quiet blocks voiced.
int hvdiVOX(hvdi_vox *vox, const int16_t *samples, int count, int *level) {
  if (!vox || !samples || count <= 0)
    return 0;
  int64_t a = 0;
  for (int i = 0; i < count; i += 10)
    a += std::abs(static_cast<int32_t>(samples[i]));
  int lvl = static_cast<int>(a * 10 / count);
  if (level)
    *level = lvl;
  if (lvl > vox->threshold) {
    vox->counter = vox->hangOver;
    return 1;
  }
  if (vox->counter <= 0)
    return 0;
  vox->counter -= count;
  return 1;
}

int hvdiVOXSilence(hvdi_vox *vox, int count) {
  if (!vox || vox->counter <= 0)
    return 0;
  vox->counter -= count;
  return 1;
}

// False clears the hang-over. True sets it to samples, or to hangOver when samples is 0, and
// returns it.
int VshvdiVOX_ForceLastWasVoice(hvdi_vox *vox, bool voice, int samples) {
  if (!vox)
    return 0;
  if (!voice) {
    vox->counter = 0;
    return 0;
  }
  vox->counter = samples ? samples : vox->hangOver;
  return vox->counter;
}

// The level is held to 0.5 to 1 of full scale: 0.8 gives a target of about 26214.
hvdi_agc *hvdiNewAGC(float level, int rate) {
  hvdi_agc *a = static_cast<hvdi_agc *>(std::calloc(1, sizeof(hvdi_agc)));
  if (!a)
    return nullptr;
  if (rate == 0)
    rate = 8000;
  float l = level;
  if (!(l >= 0.5f)) // also catches NaN
    l = 0.5f;
  if (l > 1.0f)
    l = 1.0f;
  a->rate = rate;
  a->peak = 1;
  a->gain = 1.0f;
  a->ceilingGain = 1.0f;
  a->target = l * 32767.0f;
  return a;
}

void hvdiDeleteAGC(hvdi_agc *agc) { std::free(agc); }

// Peaks are gathered over periods of rate/10 samples. A sample that gain would push past the
// target is scaled by the ceiling instead. At each period end, a quiet peak (800 or less) counts a
// quiet period, and after 20 of them the ceiling decays by 5% a period. A louder peak moves the
// ceiling toward 95% of target/peak: a quarter of the way after more than rate/200 quiet periods,
// otherwise a twentieth.
void hvdiAGC(hvdi_agc *a, int16_t *samples, int count) {
  if (!a || !samples || count <= 0)
    return;
  const int period = a->rate / 10;
  const int gainEvery = a->rate / 8000 > 0 ? a->rate / 8000 : 1;
  const double target = a->target;
  for (int i = 0; i < count; ++i) {
    int32_t x = samples[i];
    uint32_t m = static_cast<uint32_t>(std::abs(x));
    if (m > a->peak)
      a->peak = m;
    ++a->periodCount;
    if (m * static_cast<double>(a->gain) > target) {
      if (m * static_cast<double>(a->ceilingGain) > target)
        a->ceilingGain = static_cast<float>(target / a->peak * 0.95f);
      a->quietPeriods = 0;
      samples[i] = Saturate(static_cast<int64_t>(x * static_cast<double>(a->ceilingGain)));
      continue;
    }
    if (a->periodCount >= period) {
      if (a->peak <= 800) {
        ++a->quietPeriods;
        if (a->quietPeriods >= 20 && a->ceilingGain > 1.0f)
          a->ceilingGain = static_cast<float>(a->ceilingGain * static_cast<double>(0.95f));
      } else {
        double aim = target / a->peak * 0.95f;
        double rateOfMove = a->quietPeriods > a->rate / 200 ? 0.25f : 0.05f;
        a->ceilingGain = static_cast<float>(a->ceilingGain + (aim - a->ceilingGain) * rateOfMove);
        a->quietPeriods = 0;
      }
      a->periodCount = 0;
      a->peak = 1;
    }
    // The gain walks 0.01 toward the ceiling every rate/8000 samples, so it settles within a step
    // of it; going from 1 to 2 takes 100 steps.
    if (a->periodCount % gainEvery == 0) {
      if (a->gain >= a->ceilingGain)
        a->gain = static_cast<float>(a->gain - static_cast<double>(0.01f));
      else
        a->gain = static_cast<float>(a->gain + static_cast<double>(0.01f));
    }
    // The step above may lift g past what the loudness test allowed; hold the
    // sample at the target so it never grows beyond it (or wraps 16 bits).
    int64_t y = static_cast<int64_t>(x * static_cast<double>(a->gain));
    int64_t limit = static_cast<int64_t>(target);
    if (y > limit)
      y = limit;
    else if (y < -limit)
      y = -limit;
    samples[i] = Saturate(y);
  }
}

void VsRepairWave(int previous, int16_t *block, int count, int rate) {
  if (!block)
    return;
  vsdsp::RepairWave(previous, count, rate, [block](int i) -> int16_t & { return block[i]; });
}

// Call-progress tones, DTMF tones and comfort noise: tables computed once,
// then a tone block is one copy chosen by a phase and a cadence counter.

#include "foundation/vssystem.h"
#include "media/audio/qoraudiomanager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kBlock = CQorAudioManager::kBlock;
constexpr uint32_t kNoiseBlocks = 7;
// GenerateTableTone reads only blocks 0 to 29, so this table must hold at least 30 blocks.
constexpr uint32_t kToneTable = 4800;   // 600 ms
// Each digit has its own stretch of this length, and GenerateDTMFTone reads block counter % 100 of
// it, so it must hold 100 blocks.
constexpr uint32_t kDTMFTable = 16000;  // 2 s

// Keypad order 1 2 3 4 5 6 7 8 9 * 0 #.
const double kDTMFLow[12] = {697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941, 941};
const double kDTMFHigh[12] = {1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477};

// Sums two sines at 8000 samples a second with peaks 0.198 and 0.25, so the sum stays within
// ±0.448 and the clamp is never reached; that is about 14680 at most after scaling. Noise, when
// given, is added sample by sample.
void FillTone(short *out, uint32_t count, double f1, double f2, const short *noise) {
  double t = 0;
  for (uint32_t i = 0; i < count; ++i) {
    double v = 0.198 * std::sin(6.28318 * f1 * t) + 0.25 * std::sin(6.28318 * f2 * t);
    v = std::clamp(v, -1.0, 1.0);
    short s = short(v * 32767);
    out[i] = noise ? short(noise[i] + s) : s;
    t += 0.000125;
  }
}

// Tone part and period of each cadence, in blocks.
struct TCadence {
  uint32_t period;
  bool (*on)(uint32_t);
};
// Indexed by the kind given to GenerateCadence: 0 ringback (100 of 300 blocks on), 1 busy, 2
// reorder, 3 call waiting (two bursts of 7 blocks).
const TCadence kCadences[4] = {
    {300, [](uint32_t c) { return c < 100; }},                        // ringback
    {50, [](uint32_t c) { return c < 25; }},                          // busy
    {24, [](uint32_t c) { return c < 12; }},                          // reorder
    {97, [](uint32_t c) { return c < 7 || (c >= 11 && c < 18); }},  // call waiting
};

}  // namespace

// The noise table must be filled first, because toneOverNoise draws its noise through
// GenerateWhiteNoise, which copies from m_tNoise.
void CQorAudioManager::ActualGenerateSounds() {
  m_tNoise.assign(kNoiseBlocks * kBlock, 0);
  for (short &s : m_tNoise) {
    uint32_t m = VsRandom(6, 1);
    uint32_t a = VsRandom(m, 1);
    // The draw bounded by 2 * a is shifted down by a, so the bound a, itself random, sets each
    // sample's spread.
    s = short(int32_t(VsRandom(2 * a, 0)) - int32_t(a));
  }
  auto toneOverNoise = [this](std::vector<short> &table, double f1, double f2) {
    std::vector<short> noise(kToneTable);
    for (uint32_t b = 0; b < kToneTable / kBlock; ++b)
      GenerateWhiteNoise(&noise[b * kBlock]);
    table.assign(kToneTable, 0);
    FillTone(table.data(), kToneTable, f1, f2, noise.data());
  };
  toneOverNoise(m_tRingback, 440, 480);
  toneOverNoise(m_tBusy, 480, 620);
  toneOverNoise(m_tDial, 350, 440);
  m_tDTMF.assign(12 * kDTMFTable, 0);
  for (int i = 0; i < 12; ++i)
    FillTone(&m_tDTMF[size_t(i) * kDTMFTable], kDTMFTable, kDTMFLow[i], kDTMFHigh[i], nullptr);
}

void CQorAudioManager::GenerateWhiteNoise(short *block) {
  // Which noise block plays carries no secret, so it costs no call into the
  // kernel's random source each block.
  uint32_t n = uint32_t(rand()) % kNoiseBlocks;
  std::memcpy(block, &m_tNoise[n * kBlock], kBlock * sizeof(short));
}

// The phase is advanced before the copy and wraps past 29 to 0, so it cycles through 30 blocks;
// from phase 29 the call plays block 0.
void CQorAudioManager::GenerateTableTone(const std::vector<short> &table, short *block, uint32_t *phase) {
  if (++*phase > 29)
    *phase = 0;
  std::memcpy(block, &table[*phase * kBlock], kBlock * sizeof(short));
}

void CQorAudioManager::GenerateCadence(const std::vector<short> &table, short *block, CAudioDevice *device,
                                       int kind) {
  const TCadence &c = kCadences[kind];
  // The phase advances only in tone blocks, so each burst resumes the tone where the last one
  // stopped. Busy, for example, plays 25 tone blocks, then 25 noise blocks.
  if (c.on(device->m_nCadence))
    GenerateTableTone(table, block, &device->m_nPhase);
  else
    GenerateWhiteNoise(block);
  if (++device->m_nCadence >= c.period)
    device->m_nCadence = 0;
}

bool CQorAudioManager::GenerateDTMFTone(IQorSIPProtocol::ESIPDTMFTones tone, uint32_t *counter, short *block) {
  // Plays m_nDTMFLength / 320 tone blocks, then three noise blocks, and returns true on the call
  // that ends the gap. With 3200: calls 1 to 10 play tone, 11 to 13 play noise, and the 13th
  // resets the counter and returns true.
  uint32_t n = m_nDTMFLength / 320;
  int index;
  if (tone == IQorSIPProtocol::eDTMF0)
    index = 10;
  else if (tone >= IQorSIPProtocol::eDTMF1 && tone <= IQorSIPProtocol::eDTMF9)
    index = int(tone) - 1;
  else if (tone == IQorSIPProtocol::eDTMFStar)
    index = 9;
  else if (tone == IQorSIPProtocol::eDTMFHash)
    index = 11;
  else
    index = 0;
  if (*counter < n)
    std::memcpy(block, &m_tDTMF[size_t(index) * kDTMFTable + (*counter % 100) * kBlock], kBlock * sizeof(short));
  else
    GenerateWhiteNoise(block);
  if (++*counter >= n + 3) {
    *counter = 0;
    return true;
  }
  return false;
}

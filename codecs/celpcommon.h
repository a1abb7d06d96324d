// What the CELP decoder and encoder share: the frame layout, the tables, the
// adaptive codebook and the LSP conversion.
#pragma once

#include <cstdint>

namespace celp {

const int kMaxFrame = 480;
const int kMaxSub = kMaxFrame / 4;
const int kMaxMemory = kMaxSub + 149;
const int kOrder = 10;
const int kCodebookSize = 632;

extern const float kLspLevels[10][16];
extern const int kLspCount[10];
extern const float kPitchGain[32];
extern const float kCodebookGain[32];
extern const float kCodebookThreshold[31];
extern const float kWeights[4];
extern const float kInitialLsp[10];
extern const int sbits[10];
extern const int pbits[5];

// The 256 adaptive-codebook delays.
const float *pdelay();
// The ternary stochastic codebook.
const int8_t *Codebook();

// Accepted frame lengths; anything else gives 240.
int FrameLength(int framelen);

// Frame fields.
struct Frame {
  int lsp[10];
  int delay[4]; // index for subframes 1 and 3, offset for 2 and 4
  int pitchGain[4];
  int codebook[4]; // index minus 1
  int codebookGain[4];
};
void Pack(const Frame &f, uint8_t *out);
void Unpack(const uint8_t *in, Frame &f);

// Lowest index of the 32 offsets that follow an odd subframe's index p.
int OffsetBase(int p);

// Moves the adaptive memory on by n samples and appends the adaptive vector
// of the delay (integer or fractional) into adaptive[0..n).
void AdaptiveVector(const float *memory, int memLength, float delay, int n, float *adaptive);
// Shifts the memory by n samples and appends excitation[0..n).
void PushMemory(float *memory, int memLength, const float *excitation, int n);

// Predictor coefficients a[1..10] (a[0] = 1) of normalised LSP frequencies.
void LspToPredictor(const float *lsp, float *a);

} // namespace celp

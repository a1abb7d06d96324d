// Building blocks shared by the iLBC encoder and decoder. Every value is a
// float and every operation rounds to float in the order written: the decoder
// must follow other decoders sample for sample.
#pragma once

#include "media/ilbc/tables.h"

namespace fenwa_ilbc {

constexpr int kOrder = 10;
constexpr int kSubL = 40;
constexpr int kStateLen = 80;
constexpr int kCbMemL = 147;
constexpr int kStMemL = 85;
constexpr int kMaxBlockL = 240;
constexpr int kMaxNsub = 6;
constexpr int kMaxSsl = 58;
constexpr int kEnhBufL = 640;
constexpr int kEnhBlockL = 80;

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.283185307f;
constexpr float kPi2 = 0.159154943f;
constexpr float kEps = 2.220446049250313e-16f;
constexpr float kFloatMax = 1.0e37f;

// Sizes that depend on the frame length.
struct Layout {
  int mode;
  int frameSamples;
  int nsub;
  int nasub;
  int lpc_n;
  int ssl;
  int bytes;
  const int* ulp;
};
bool layoutFor(int mode, Layout* out);

// All coded parameters of one frame.
struct FrameParams {
  int lsf[6];
  int start;
  int state_first;
  int idxForMax;
  int idxVec[kMaxSsl];
  int extra_cb_index[3];
  int extra_gain_index[3];
  int codebookIndices[4 * 3];
  int gainIndices[4 * 3];
};

void packFrame(const Layout& lay, const FrameParams& p, unsigned char* bytes);
// Returns the empty-frame flag bit.
int unpackFrame(const Layout& lay, const unsigned char* bytes, FrameParams* p);
// 7-bit <-> 8-bit codebook index of the first adaptive sub-block, stages 1 and 2.
int widenFirstIndex(int v);
int narrowFirstIndex(int index);

void lsfDequant(const int* idx, int nvec, float* lsf);
void lsfCheck(float* lsf, int nvec);
void lsfInterpolate(float* out, const float* u, const float* v, float w);
void lsf2lpc(float* a, const float* lsf);
// LSFs (radians, increasing) of an LPC polynomial, by a grid search for roots.
void lpc2lsf(float* lsf, const float* a);
void bwExpand(float* out, const float* in, float coef);
// Synthesis (or weighting) filters of every sub-block from the frame's LSF
// vector(s) and the previous frame's last one.
void interpolateFilters(const Layout& lay, const float* lsf, const float* old, float* filters,
                        float bw);

// y[n] -= c[k] y[n-k]; y[-1..-10] are the array's own preceding elements.
void allPoleInPlace(float* y, const float* c, int len);
// Same with an explicit state of the 10 previous outputs (oldest first), updated.
void allPoleWithState(float* y, const float* c, int len, float* state);

// Second-order high-pass filters of the encoder's input and the decoder's output.
void inputHighPass(float* x, int len, float* mem);
void outputHighPass(float* x, int len, float* mem);

void getCbVec(float* v, const float* mem, int index, int lMem, int len);
void decodeGains(const int* idx, float* g);
void decodeCbBlock(float* out, const float* mem, int lMem, int len, const int* index,
                   const int* gainIndex);
void decodeStartState(float* out, int idxForMax, const int* idxVec, const float* a, int ssl);
// The codebook memory filter (8 taps, zero outside the memory).
void filterCbMemory(float* out, const float* mem, int lMem);
void lagCopy(float* v, const float* src, int lMem, int k, int len);

}  // namespace fenwa_ilbc

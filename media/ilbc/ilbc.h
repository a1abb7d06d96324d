// iLBC speech codec: 30 ms frames (240 samples <-> 50 bytes) and 20 ms frames
// (160 samples <-> 38 bytes). Samples are floats in the 16-bit range, unscaled.
#pragma once

#include <cstddef>

struct TILBCEncoder {
  int mode;             // 20 or 30
  int frameSamples;           // samples per frame
  int nsub;             // 40-sample sub-blocks per frame
  int nasub;            // sub-blocks coded by the adaptive codebook
  int lpc_n;            // LPC analyses per frame
  int state_short_len;  // scalar-quantised start-state samples
  int frameBytes;      // bytes per coded frame
  float hpimem[4];
  float anaMem[10];
  float lsfold[10];
  float lsfdeqold[10];
  float lpc_buffer[300];
};

struct TILBCDecoder {
  int mode;
  int frameSamples;
  int nsub;
  int nasub;
  int lpc_n;
  int state_short_len;
  int frameBytes;
  int use_enhancer;
  float synthesisMemory[10];
  float lsfdeqold[10];
  float old_syntdenum[6 * 11];
  float hpomem[4];
  int last_lag;
  // loss concealment
  int prevLag;
  int concealedFrameCount;
  int prevPLI;
  int prev_enh_pl;
  float per;
  float prevLpc[11];
  float prevResidual[240];
  unsigned int seed;
  // enhancer
  float enh_buf[640];
  float enh_period[8];
};

// Prepares an encoder for 20 or 30 ms frames. Returns the bytes per frame, or -1
// for any other mode.
int initEncode(TILBCEncoder* inst, int mode);

// Codes one frame of inst->frameSamples samples into inst->frameBytes bytes.
// Returns the number of bytes written.
int iLBC_encode(unsigned char* bytes, const float* block, TILBCEncoder* inst);

// Prepares a decoder for 20 or 30 ms frames, with the enhancer on (1) or off (0).
// Returns the samples per frame, or -1 for any other mode.
int initDecode(TILBCDecoder* inst, int mode, int use_enhancer);

// Decodes one frame into inst->frameSamples samples. mode 1 (any non-zero value)
// decodes `bytes`; mode 0 conceals a lost frame and does not read them. A frame
// whose length is not this decoder's frame size, or that is not a valid frame,
// is concealed like a lost one. Returns the number of samples written.
int iLBC_decode(float* decblock, const unsigned char* bytes, size_t length,
                TILBCDecoder* inst, int mode);

// Numeric tables of the iLBC codec (generated into tables.cpp by tools/ilbc_tables.py).
#pragma once

namespace fenwa_ilbc {

extern const float kHpInZero[3];      // encoder input high-pass, b0 b1 b2
extern const float kHpInPole[3];      // 1 a1 a2
extern const float kHpOutZero[3];     // decoder output high-pass
extern const float kHpOutPole[3];
extern const float kLpFilt[7];        // enhancer low-pass before 2:1 decimation
extern const float kStateSq3[8];      // start-state sample levels
extern const float kStateFrgq[64];    // start-state log10 maximum
extern const float kCbFilters[8];     // codebook expansion filter
extern const float kGainSq3[8];
extern const float kGainSq4[16];
extern const float kGainSq5[32];
extern const float kPolyphaser[28];   // 4 fractional-delay filters of 7 taps
extern const float kEnhPlocs[8];
extern const float kLsfMean[10];
extern const float kLpcWin[240];
extern const float kLpcAsymWin[240];
extern const float kLpcLagWin[11];
extern const float kLsfCb[1088];
extern const int kLsfCbDim[3];
extern const int kLsfCbSize[3];
extern const int kSearchRange[15];    // [block][stage]
extern const float kLsfWeight30[6];
extern const float kLsfWeight20[4];
extern const float kLsfSearchSteps[4];
extern const float kClassifyPosWin[5];
extern const float kClassifyRamp[5];
extern const int kUlp30[200];         // [parameter][class], 5 columns
extern const int kUlp20[200];

}  // namespace fenwa_ilbc

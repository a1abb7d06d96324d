// The codec layer: the table of narrow-band voice codecs, encoder and decoder
// states, headerless frame coding, the 5-byte-header packet layer, mixing,
// rate conversion, the simple voice detector and the gain-control record.
//
// Plain functions on plain records; the reference-counted objects that wrap
// them are in vscodec.h.
#pragma once

#include <cstdint>

enum EVsCodecId : uint32_t {
  VsCodecNone = 0,
  VsCodecLpc10 = 1,
  VsCodecLpc = 2,
  VsCodecGsm = 3,
  VsCodecAdpcm = 4,
  VsCodecULaw = 5,
  VsCodecOpenLpc14 = 6,
  VsCodecOpenLpc18 = 7,
  VsCodecCelp45 = 8,
  VsCodecCelp30 = 9,
  VsCodecCelp23 = 10,
  VsCodecALaw = 11,
};

struct TCodecType {
  const char *name;
  uint32_t id;
  const char *description;
  uint32_t valid;
};

extern const TCodecType VsCodecTypeTable[13];

// Row for ids 1-11 ("u-law" for 5), else the "Unknown" row.
const TCodecType &VsGetCodecInfo(uint32_t id);
// First row whose name matches exactly (case-sensitive), else "Unknown".
const TCodecType &VsGetCodecInfo(const char *name);
// Steps id along the order from the lowest to the highest bit rate;
// 0xFFFF starts and ends the walk.
void VsGetNextCodecType(uint32_t &id);
bool VsIsSecondCodecHigherBandwidth(uint32_t first, uint32_t second);

struct hvdi_enc_state {
  uint8_t codec;
  uint8_t spare;
  uint16_t sequence; // next sequence number; counts successful coding calls
  void *core;        // codec core's encoder state, null when it has none
};

struct hvdi_dec_state {
  uint8_t codec;
  uint8_t started; // a packet has been accepted since the state was made
  uint16_t lastSequence;
  void *core;
};

// Process-wide encoder hints, set by hvdiHint.
struct hvdi_state {
  int32_t gsmLtpCut;
  int32_t celpCodebookLength;
};
const hvdi_state &hvdiGetHints();

hvdi_enc_state *hvdiNewEncState();
hvdi_dec_state *hvdiNewDecState();
void hvdiDeleteEncState(hvdi_enc_state *state);
void hvdiDeleteDecState(hvdi_dec_state *state);
// Samples per frame for the codec, 0 for codecs of any length, -1 when its
// core state cannot be made (out of memory or the core is not available).
int hvdiEncStateSetCodec(hvdi_enc_state *state, uint32_t id);
bool hvdiSetDecoderCodec(uint32_t id, hvdi_dec_state *state);
void hvdiResetDecoderCodec(hvdi_dec_state *state);
uint32_t hvdiDecStateGetCodec(const hvdi_dec_state *state);
int hvdiHint(int hint, int value);

// True when the codec's core is linked into this program (G.711 and GSM
// always; the low-bit-rate cores only once they are built).
bool hvdiCodecAvailable(uint32_t id);

// Blowfish key schedule for the packet scrambler. It reuses one key stream
// for every packet and carries no integrity check: it hides nothing from an
// eavesdropper and must not be offered as encryption. It stays only so that
// packets from peers that use it can still be read.
struct hvdi_key;
hvdi_key *hvdiNewEncryptionKey(const char *phrase);
void hvdiDeleteEncryptionKey(hvdi_key *key);

// Headerless coding of whole frames. Returns the bytes written, or 0.
int VsSinglePacketEncode(uint8_t *out, int count, const int16_t *in, int outSize,
                         const hvdi_key *key, hvdi_enc_state *state);
// Returns the samples written (never more than outSize), or 0. With a key the
// input is unscrambled in place.
int VsSinglePacketDecode(bool reset, uint8_t *in, int inLength, int16_t *out, int outSize,
                         const hvdi_key *key, hvdi_dec_state *state);

// Packets with a 5-byte header: sequence, codec id and flag, length; then
// the sample count and the codec data.
int hvdiPacketEncode(uint8_t *packet, int count, const int16_t *samples, int size,
                     const hvdi_key *key, hvdi_enc_state *state);
int hvdiPacketDecode(uint8_t *packet, int length, int16_t *out, int capacity,
                     const hvdi_key *key, hvdi_dec_state *state);
bool hvdiPacketIsVoice(const uint8_t *buffer, int length);

// Saturating mixers; the output may be one of the inputs.
int VsMixTwoSampleBlocks(int16_t *out, const int16_t *a, const int16_t *b, uint32_t count);
int hvdiMix(int16_t *out, const int16_t *const *blocks, int blockCount, int count);
int VsMix(int16_t *out, const int16_t *const *blocks, int blockCount, int count);

// Linear-interpolation rate converter.
struct hvdi_rate {
  int32_t timeBase;
  int32_t inStep;
  int32_t outStep;
  int32_t started;
  int32_t inPos;
  int32_t outPos;
  int32_t last;
};
// Null when out of memory or when the rates are not positive or too far
// apart to share a 32-bit time base.
hvdi_rate *hvdiNewRate(int inRate, int outRate);
int hvdiRateFlow(hvdi_rate *rate, const int16_t *in, int16_t *out, int *inCount, int *outCount);
void hvdiDeleteRate(hvdi_rate *rate);

// Fixed-threshold voice detector.
struct hvdi_vox {
  int32_t hangOver;
  int32_t threshold;
  int32_t counter;
};
hvdi_vox *hvdiNewVOX(int hangOver, int threshold);
int hvdiVOX(hvdi_vox *vox, const int16_t *samples, int count, int *level);
int hvdiVOXSilence(hvdi_vox *vox, int count);
int VshvdiVOX_ForceLastWasVoice(hvdi_vox *vox, bool voice, int samples);
void hvdiDeleteVOX(hvdi_vox *vox);

// Automatic gain control record.
struct hvdi_agc {
  int32_t rate;
  uint32_t peak;
  int32_t periodCount;
  float gain;
  float ceilingGain;
  float target;
  int32_t quietPeriods;
};
hvdi_agc *hvdiNewAGC(float level, int rate);
void hvdiAGC(hvdi_agc *agc, int16_t *samples, int count);
void hvdiDeleteAGC(hvdi_agc *agc);

// Smooths the start of a block towards a previous sample, in place.
void VsRepairWave(int previous, int16_t *block, int count, int rate);

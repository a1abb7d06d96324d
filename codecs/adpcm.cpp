// IMA (DVI) ADPCM: four bits per sample, two codes per byte, earlier sample
// in the high nibble.
#include "codecs/cores.h"

namespace {

const int kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static_assert(sizeof(kStep) / sizeof(kStep[0]) == 89, "step table has 89 entries");

// Indexed by the 4-bit code. The sign bit makes no difference, so both halves are the same.
// Magnitudes 0 to 3 lower the step index by one, and 4 to 7 raise it by 2, 4, 6 or 8.
const int kIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Keeps the step index within the 89 entries of kStep.
int ClampIndex(int index) { return index < 0 ? 0 : (index > 88 ? 88 : index); }

int ClampValue(int v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

// One sample through the quantiser; updates predictor and index, returns the code.
int EncodeOne(int x, int &pred, int &index) {
  // Compares the magnitude with step, step/2 and step/4 in turn, adding the same amounts the
  // decoder will, so pred follows the decoder exactly. At index 0 (step 7), with pred 0 and x 10:
  // 10 ≥ 7 sets 4 and leaves 3, then 3 ≥ 3 sets 2 and leaves 0, then 0 < 1 leaves bit 1 clear. The
  // code is 6, vpdiff is 0 + 7 + 3 = 10, pred becomes 10 and the index becomes 6.
  int step = kStep[index];
  int diff = x - pred;
  int code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  int vpdiff = step >> 3;
  if (diff >= step) {
    code |= 4;
    diff -= step;
    vpdiff += step;
  }
  step >>= 1;
  if (diff >= step) {
    code |= 2;
    diff -= step;
    vpdiff += step;
  }
  step >>= 1;
  if (diff >= step) {
    code |= 1;
    vpdiff += step;
  }
  pred = ClampValue((code & 8) ? pred - vpdiff : pred + vpdiff);
  index = ClampIndex(index + kIndexAdjust[code]);
  return code;
}

int DecodeOne(int code, int &pred, int &index) {
  // The step is read before the index moves, as in EncodeOne, and step>>1 and step>>2 equal the
  // encoder's two halvings.
  int step = kStep[index];
  index = ClampIndex(index + kIndexAdjust[code]);
  int vpdiff = step >> 3;
  if (code & 4)
    vpdiff += step;
  if (code & 2)
    vpdiff += step >> 1;
  if (code & 1)
    vpdiff += step >> 2;
  pred = ClampValue((code & 8) ? pred - vpdiff : pred + vpdiff);
  return pred;
}

} // namespace

extern "C" int adpcm_coder(const int16_t *in, uint8_t *out, int count, adpcm_state *state) {
  if (!in || !out || !state || count <= 0)
    return 0;
  int pred = state->valprev;
  // A step index from outside is clamped before it indexes the table.
  int index = ClampIndex(state->index);
  int bytes = 0;
  // Writes (count + 1) / 2 bytes, so 5 samples give 3 bytes.
  for (int i = 0; i < count; i += 2) {
    int hi = EncodeOne(in[i], pred, index);
    // An odd count codes its last sample twice rather than read past the input.
    int lo = EncodeOne(i + 1 < count ? in[i + 1] : in[i], pred, index);
    out[bytes++] = uint8_t(hi << 4 | lo);
  }
  // Saving the predictor and index lets the next call continue the same stream.
  state->valprev = int16_t(pred);
  state->index = int8_t(index);
  return bytes;
}

extern "C" int adpcm_decoder(const uint8_t *in, int16_t *out, int bytes, adpcm_state *state) {
  if (!in || !out || !state || bytes <= 0)
    return 0;
  int pred = state->valprev;
  int index = ClampIndex(state->index);
  for (int i = 0; i < bytes; ++i) {
    // The high nibble is decoded first, matching the coder's order; out must hold 2 * bytes
    // samples.
    out[2 * i] = int16_t(DecodeOne(in[i] >> 4, pred, index));
    out[2 * i + 1] = int16_t(DecodeOne(in[i] & 0x0F, pred, index));
  }
  state->valprev = int16_t(pred);
  state->index = int8_t(index);
  return 2 * bytes;
}

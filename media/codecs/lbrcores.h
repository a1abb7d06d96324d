// Entry points of the low-bit-rate codec cores that the codec layer calls.
// The cores are built separately; until a program links them these symbols
// stay null and the codec layer reports their codecs as not available.
#pragma once

#include <cstdint>

struct adpcm_state {
  int16_t valprev; // predicted value
  uint8_t index;   // step index
};

extern "C" {
// IMA ADPCM, two 4-bit codes per byte, high nibble first; both update state.
int adpcm_coder(const int16_t *in, uint8_t *out, int count, adpcm_state *state)
    __attribute__((weak));
int adpcm_decoder(const uint8_t *in, int16_t *out, int bytes, adpcm_state *state)
    __attribute__((weak));
}

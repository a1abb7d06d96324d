// A stand-in ADPCM core for the test programs: one 4-bit code per sample
// (the sample's top bits), two per byte, high nibble first. It keeps the byte
// and sample contract of the real core, which is all the codec layer relies
// on, so the layer's ADPCM paths can be tested before the cores are built.
#include "media/codecs/lbrcores.h"

extern "C" int adpcm_coder(const int16_t *in, uint8_t *out, int count, adpcm_state *state) {
  int bytes = 0;
  for (int i = 0; i < count; ++i) {
    uint8_t code = uint8_t((in[i] >> 12) & 0x0F);
    if (i % 2 == 0)
      out[bytes] = uint8_t(code << 4);
    else
      out[bytes++] |= code;
    state->valprev = in[i];
    state->index = uint8_t((state->index + 1) % 89);
  }
  return count % 2 ? bytes + 1 : bytes;
}

extern "C" int adpcm_decoder(const uint8_t *in, int16_t *out, int bytes, adpcm_state *state) {
  for (int i = 0; i < bytes; ++i) {
    out[2 * i] = int16_t((in[i] >> 4) << 12);
    out[2 * i + 1] = int16_t((in[i] & 0x0F) << 12);
  }
  if (bytes > 0)
    state->valprev = out[2 * bytes - 1];
  return bytes * 2;
}

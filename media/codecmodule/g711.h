// G.711 companding between signed 16-bit linear samples and 8-bit A-law and
// u-law codes. Encoding follows the segment rules in g711.cpp; decoding is
// exact. Counts of 0 or less write nothing and are returned unchanged.
#pragma once

#include <cstdint>

int alawEncode(const int16_t *in, uint8_t *out, int count);
int alawDecode(const uint8_t *in, int16_t *out, int count);
int ulawEncode(const int16_t *in, uint8_t *out, int count);
int ulawDecode(const uint8_t *in, int16_t *out, int count);

uint8_t Convert_Lin2Mulaw(int16_t sample);
int16_t Convert_Mulaw2Lin(uint8_t code);

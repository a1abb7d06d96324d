#include "media/codecmodule/g711.h"

namespace {

// Segment end points: A-law 0x1F, 0x3F, ... 0xFFF (of the sample shifted
// right by 3), u-law 0x3F, 0x7F, ... 0x1FFF (of the biased magnitude). Both
// are 2^(s + width) - 1, so the segment of v, the first s whose end point is
// not below v (8 past them all), follows from v's bit length.
int Segment(int v, int width) {
  if (v < (1 << width))
    return 0;
  int s = (32 - __builtin_clz(static_cast<unsigned>(v))) - width;
  return s > 8 ? 8 : s;
}

uint8_t Convert_Lin2Alaw(int16_t x) {
  // Branch-free sign handling: for x < 0, v = -v - 1 and the mask is 0x55.
  const int sign = x >> 15;
  const int mask = 0xD5 ^ (sign & 0x80);
  const int v = (x >> 3) ^ sign;
  const int s = Segment(v, 5);
  if (s == 8)
    return static_cast<uint8_t>(0x7F ^ mask);
  const int q = (v >> (s < 2 ? 1 : s)) & 0x0F;
  return static_cast<uint8_t>(((s << 4) | q) ^ mask);
}

int16_t Convert_Alaw2Lin(uint8_t c) {
  int a = c ^ 0x55;
  int t = (a & 0x0F) << 4;
  int s = (a >> 4) & 7;
  if (s == 0)
    t += 8;
  else if (s == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (s - 1);
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

} // namespace

uint8_t Convert_Lin2Mulaw(int16_t x) {
  // Branch-free sign handling: for x < 0, v = -v and the mask is 0x7F.
  const int sign = x >> 15;
  const int mask = 0xFF ^ (sign & 0x80);
  int v = ((x >> 2) ^ sign) - sign;
  v = (v > 8159 ? 8159 : v) + 33;
  const int s = Segment(v, 6);
  // The limit leaves 8192 for the loudest inputs, one past the last segment:
  // they take the top code, as in A-law, instead of a code that decodes to 0.
  if (s == 8)
    return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((s << 4) | ((v >> (s + 1)) & 0x0F)) ^ mask);
}

int16_t Convert_Mulaw2Lin(uint8_t c) {
  int u = static_cast<uint8_t>(~c);
  int t = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

int alawEncode(const int16_t *in, uint8_t *out, int count) {
  for (int i = 0; i < count; ++i)
    out[i] = Convert_Lin2Alaw(in[i]);
  return count;
}

int alawDecode(const uint8_t *in, int16_t *out, int count) {
  for (int i = 0; i < count; ++i)
    out[i] = Convert_Alaw2Lin(in[i]);
  return count;
}

int ulawEncode(const int16_t *in, uint8_t *out, int count) {
  for (int i = 0; i < count; ++i)
    out[i] = Convert_Lin2Mulaw(in[i]);
  return count;
}

int ulawDecode(const uint8_t *in, int16_t *out, int count) {
  for (int i = 0; i < count; ++i)
    out[i] = Convert_Mulaw2Lin(in[i]);
  return count;
}

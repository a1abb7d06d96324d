#include "media/codecs/g711.h"

namespace {

const int16_t kAlawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
const int16_t kUlawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// First segment whose end point is not below v; 8 when v is beyond them all.
int Segment(int v, const int16_t *table) {
  for (int s = 0; s < 8; ++s)
    if (v <= table[s])
      return s;
  return 8;
}

uint8_t Convert_Lin2Alaw(int16_t x) {
  int v = x >> 3;
  int mask = 0xD5;
  if (x < 0) {
    mask = 0x55;
    v = -v - 1;
  }
  int s = Segment(v, kAlawSegEnd);
  if (s == 8)
    return static_cast<uint8_t>(0x7F ^ mask);
  int q = (s < 2) ? ((v >> 1) & 0x0F) : ((v >> s) & 0x0F);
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
  int v = x >> 2;
  int mask = 0xFF;
  if (x < 0) {
    v = -v;
    mask = 0x7F;
  }
  if (v > 8159)
    v = 8159;
  v += 33;
  int s = Segment(v, kUlawSegEnd);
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

// The iLBC decoder over arbitrary frames, losses and frame lengths; every
// decoded sample must be finite. Input: one byte choosing the frame size and
// the enhancer, then records of one control byte (bit 0: lost, bit 1: wrong
// length) and the frame's bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/ilbc/ilbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = (data[0] & 1) ? 20 : 30;
  const int enhancer = (data[0] >> 1) & 1;
  ++data;
  --size;
  TILBCDecoder dec;
  const int n = initDecode(&dec, mode, enhancer);
  if (n <= 0) std::abort();
  const size_t frameBytes = dec.frameBytes;
  float out[240];
  while (size > 0) {
    const uint8_t control = data[0];
    ++data;
    --size;
    size_t len = frameBytes;
    if (control & 2) len = control >> 2;  // 0..63 bytes, mostly the wrong size
    if (len > size) len = size;
    // An exact-size copy so that any read past the frame is caught.
    std::vector<unsigned char> frame(data, data + len);
    data += len;
    size -= len;
    if (iLBC_decode(out, frame.data(), frame.size(), &dec, (control & 1) ? 0 : 1) != n) std::abort();
    for (int i = 0; i < n; ++i)
      if (!std::isfinite(out[i])) std::abort();
  }
  return 0;
}

// The security-image decoder on arbitrary bytes: a refusal or a picture of
// exactly width x height x 4 bytes, never a fault.
#include <cstdlib>

#include "web/jpgconvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20)
    return 0;
  CJPGConvert convert(data, static_cast<uint32_t>(size));
  unsigned char *pixels = nullptr;
  uint32_t length = 0;
  convert.AdoptRawImageData(pixels, length);
  if (pixels && length != convert.GetWidth() * convert.GetHeight() * 4)
    abort();
  if (!pixels && convert.GetErrorText()[0] == 0)
    abort();
  delete[] pixels;
  return 0;
}

// The codec module's single-packet decode for the low-bit-rate coders: the
// first byte picks the codec (and a reset), the second the capacity, the rest
// is the packet, in a heap block of exactly its size. Samples written must
// stay inside the capacity; decoders keep their state across inputs.
#include "media/codecmodule/hvdi.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t kIds[] = {1, 2, 4, 6, 7, 8, 9, 10};
const int16_t kGuard = 0x5A5A;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  static hvdi_dec_state *states[8];
  int which = data[0] % 8;
  if (const char *only = std::getenv("CODECS_FUZZ_ID"))
    for (int i = 0; i < 8; ++i)
      if (kIds[i] == uint32_t(std::atoi(only)))
        which = i;
  int capacity = 1 + (data[1] * 7) % 2000;
  if (!states[which]) {
    states[which] = hvdiNewDecState();
    if (!hvdiSetDecoderCodec(kIds[which], states[which]))
      std::abort();
  }
  bool reset = data[0] & 0x80;
  size_t length = size - 2;
  uint8_t *packet = static_cast<uint8_t *>(std::malloc(length ? length : 1));
  if (length)
    std::memcpy(packet, data + 2, length);
  std::vector<int16_t> out(size_t(capacity) + 64, kGuard);
  int n = VsSinglePacketDecode(reset, packet, int(length), out.data(), capacity, nullptr, states[which]);
  if (n < 0 || n > capacity)
    std::abort();
  for (size_t i = size_t(capacity); i < out.size(); ++i)
    if (out[i] != kGuard)
      std::abort();
  std::free(packet);
  return 0;
}

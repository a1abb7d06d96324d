// One decoder wrapper (chosen at build time by FUZZ_CODEC) over a sequence of
// RTP payloads. Input: records of a 4-byte big-endian timestamp, a 2-byte
// big-endian length and that many payload bytes. Each Decode may post at most
// 960 samples of fill besides the frames its payload can hold.
#include "media/codecwrappers/qorcodecspeex.h"
#include "media/codecwrappers/qorcodecwrapper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class Sink : public IQorDecodeCodecSink {
 public:
  HRESULT NotifyDecoded(uint32_t line, short *samples, uint32_t count) override {
    if (line != 5 || count == 0)
      std::abort();
    posted += count;
    delete[] samples;
    return 0;
  }
  uint64_t posted = 0;
};

// The most samples a payload of this length can carry.
uint64_t OwnSamples(uint32_t length) {
  switch (FUZZ_CODEC) {
    case kQorCodecG711U:
    case kQorCodecG711A:
      return length;
    case kQorCodecGSM:
      return uint64_t(length / 33) * 160;
    case kQorCodecSpeex:
      return uint64_t(CQorCodecSpeexDecode::kMaxFramesPerPayload) * 160;
    case kQorCodeciLBC: {
      // 30 ms frames of 50 bytes or 20 ms frames of 38; a length that is
      // both is decoded in the mode the decoder is in.
      const uint64_t thirty = length % 50 ? 0 : uint64_t(length / 50) * 240;
      const uint64_t twenty = length % 38 ? 0 : uint64_t(length / 38) * 160;
      return thirty > twenty ? thirty : twenty;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Sink sink;
  IQorDecodeCodec *decoder = QorCreateDecodeCodec(FUZZ_CODEC, 160);
  if (!decoder)
    std::abort();
  decoder->Setup(5, 0, &sink);
  decoder->Start();
  while (size >= 6) {
    uint32_t timestamp = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    size_t length = size_t(data[4]) << 8 | data[5];
    data += 6;
    size -= 6;
    if (length > size)
      length = size;
    // An exact-size copy, so any read past the payload is caught.
    std::vector<unsigned char> payload(data, data + length);
    data += length;
    size -= length;
    sink.posted = 0;
    decoder->Decode(timestamp, payload.empty() ? nullptr : payload.data(), uint32_t(length));
    if (sink.posted > kQorMaxFillSamples + OwnSamples(uint32_t(length)))
      std::abort();
  }
  decoder->Unreference();
  return 0;
}

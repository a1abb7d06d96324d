// Feeds arbitrary bytes to the codec layer's decoders and the DSP blocks.
// The first byte picks the entry point; each input is copied into a heap
// block of exactly its size, and every output is followed by a guard that
// must stay untouched.
#include "media/codecmodule/dspcore.h"
#include "media/codecmodule/hvdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Fills the slack after each output buffer; a write past the capacity that stores any other value
// shows up in CheckGuard.
const int16_t kGuard = 0x5A5A;
const int kGuardLength = 64;

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t Byte() { return n ? (--n, *p++) : 0; }
  // Two bytes, high byte first, reduced modulo max+1; e.g. max 2000 with bytes 0x10, 0x00 gives
  // 4096 % 2001 = 94. A max of 0 or less reads nothing and gives 0.
  int Int(int max) { return max > 0 ? int((Byte() << 8 | Byte()) % (max + 1)) : 0; }
};

// Capacity samples plus 64 guard samples, all set to the guard value, so unwritten output is also
// predictable.
std::vector<int16_t> Output(int capacity) {
  return std::vector<int16_t>(size_t(capacity) + kGuardLength, kGuard);
}

void CheckGuard(const std::vector<int16_t> &out, int capacity) {
  for (size_t i = size_t(capacity); i < out.size(); ++i)
    if (out[i] != kGuard)
      std::abort();
}

// Reads the remaining bytes as native-endian 16-bit samples, drops an odd last byte, and leaves
// the reader unadvanced.
std::vector<int16_t> Samples(Reader &r) {
  std::vector<int16_t> s(r.n / 2);
  if (!s.empty())
    std::memcpy(s.data(), r.p, s.size() * 2);
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The header is 5 bytes (entry, codec, key bit, two capacity bytes); with exactly 4, the
  // capacity's low byte reads as 0.
  if (size < 4)
    return 0;
  Reader r{data, size};
  const int which = r.Byte() % 7;
  const uint8_t codec = r.Byte() % 13;
  const bool keyed = r.Byte() & 1;
  const int capacity = r.Int(2000);
  hvdi_key *key = keyed ? hvdiNewEncryptionKey("fuzz") : nullptr;
  // The rest, in a block of exactly its size.
  uint8_t *rest = static_cast<uint8_t *>(std::malloc(r.n ? r.n : 1));
  if (r.n)
    std::memcpy(rest, r.p, r.n);
  const int length = int(r.n);

  switch (which) {
  case 0: { // packets
    hvdi_dec_state *d = hvdiNewDecState();
    // Codec 0 keeps the decoder's default here, whereas the headerless path always sets the codec.
    if (codec)
      hvdiSetDecoderCodec(codec, d);
    std::vector<int16_t> out = Output(capacity);
    int n = hvdiPacketDecode(rest, length, out.data(), capacity, key, d);
    if (n < 0 || n > capacity)
      std::abort();
    CheckGuard(out, capacity);
    hvdiDeleteDecState(d);
    break;
  }
  case 1: { // headerless frames
    hvdi_dec_state *d = hvdiNewDecState();
    hvdiSetDecoderCodec(codec, d);
    std::vector<int16_t> out = Output(capacity);
    int n = VsSinglePacketDecode(keyed, rest, length, out.data(), capacity, key, d);
    if (n < 0 || n > capacity)
      std::abort();
    CheckGuard(out, capacity);
    hvdiDeleteDecState(d);
    break;
  }
  case 2:
    (void)hvdiPacketIsVoice(rest, length);
    break;
  case 3: { // concealment with random counts
    VsConcealCore c;
    // Rate is 8000, 16000, 24000 or 32000 from the codec's low two bits, and the second argument
    // is 20 to 219; a failed Init skips the case.
    if (c.Init(8000 + (codec & 3) * 8000, 20 + capacity % 200)) {
      Reader rr{rest, size_t(length)};
      while (rr.n) {
        // Each block reads a count, then one mode bit. Processed blocks take two bytes per sample,
        // high byte first; concealed blocks get only guard-filled memory.
        int count = rr.Int(3000);
        std::vector<int16_t> block = Output(count);
        if (rr.Byte() & 1) {
          for (int i = 0; i < count; ++i)
            block[size_t(i)] = int16_t(rr.Byte() << 8 | rr.Byte());
          c.Process(block.data(), uint32_t(count));
        } else {
          c.Conceal(block.data(), uint32_t(count));
        }
        CheckGuard(block, count);
      }
    }
    break;
  }
  case 4: { // rate conversion with random rates and counts
    Reader rr{rest, size_t(length)};
    int in = 1 + rr.Int(50000), out = 1 + rr.Int(50000);
    hvdi_rate *rate = hvdiNewRate(in, out);
    if (rate) {
      while (rr.n) {
        int inCount = rr.Int(400), outCount = rr.Int(4000);
        // One spare element keeps src.data() valid when inCount is 0.
        std::vector<int16_t> src(size_t(inCount) + 1);
        for (int i = 0; i < inCount; ++i)
          src[size_t(i)] = int16_t(rr.Byte() << 8 | rr.Byte());
        std::vector<int16_t> dst = Output(outCount);
        int ic = inCount, oc = outCount;
        int made = hvdiRateFlow(rate, src.data(), dst.data(), &ic, &oc);
        // The return must equal the produced count in oc; the consumed count in ic must stay
        // within 0..inCount.
        if (made != oc || oc > outCount || ic > inCount || ic < 0)
          std::abort();
        CheckGuard(dst, outCount);
      }
      hvdiDeleteRate(rate);
    }
    break;
  }
  case 5: { // voice activity
    Reader rr{rest, size_t(length)};
    std::vector<int16_t> s = Samples(rr);
    VsVoxCore vox(capacity, codec * 10, (codec & 1) ? 16000 : 0);
    // Works in 160-sample chunks, the last one possibly shorter.
    for (size_t pos = 0; pos < s.size(); pos += 160) {
      int n = int(std::min<size_t>(160, s.size() - pos));
      uint32_t level;
      vox.Process(&s[pos], n, &level);
      vox.ProcessSilence(n);
    }
    break;
  }
  case 6: { // gain control; the output must keep the input's sign
    Reader rr{rest, size_t(length)};
    std::vector<int16_t> s = Samples(rr), in = s;
    // Target argument runs from 0.4 to 1.12 in steps of 0.06 by codec; the rate is 8000 or 16000.
    hvdi_agc *agc = hvdiNewAGC(0.4f + codec * 0.06f, 8000 * (1 + (codec & 1)));
    for (size_t pos = 0; pos < s.size(); pos += 160)
      hvdiAGC(agc, &s[pos], int(std::min<size_t>(160, s.size() - pos)));
    for (size_t i = 0; i < s.size(); ++i)
      if ((in[i] > 0 && s[i] < 0) || (in[i] < 0 && s[i] > 0) || std::abs(s[i]) > agc->target + 1)
        std::abort();
    hvdiDeleteAGC(agc);
    break;
  }
  }
  std::free(rest);
  hvdiDeleteEncryptionKey(key);
  return 0;
}

// The receive path of a line's jitter buffer: datagrams with any padding,
// CSRC, extension and length fields, split from one input so that sender and
// sequence state carries over between them, on an emulated clock. Checks that
// deliveries of one sender come in order and nothing is held too long.
#include "media/rtp/qorjitterbuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class Sink : public IQorRTTPJitterBufferSink {
 public:
  void NotifyPayload(uint32_t, uint32_t, uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void SendRTPPacket(uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void SendRTCPPacket(uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void NotifySelvaneAudioMode(uint32_t, uint32_t) override {}
  uint32_t GetEncryptionAlgorithm() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Sink sink;
  CQorRTTPJitterBuffer jb;
  jb.Init(1, &sink);
  jb.NotifyPayloadNumber(0, 0, 0);
  jb.NotifyPayloadNumber(101, 101, 101);
  jb.NotifyPayloadNumber(8, 8, 8);
  jb.ConnectionStart();
  uint64_t now = 100000;
  uint32_t lastSSRC = 0;
  uint32_t lastDelivered = 0;
  bool delivered = false;
  uint32_t lastResets = 0;
  // Each record: one byte of time step (ms), two of length, then the datagram.
  size_t at = 0;
  while (at + 3 <= size) {
    const bool tick = data[at] & 1;
    const bool wait = data[at + 1] & 0x80;
    now += data[at] >> 1;
    size_t length = (size_t(data[at + 1]) << 8 | data[at + 2]) % 1500;
    at += 3;
    if (length > size - at)
      length = size - at;
    jb.NotifyRTPPacketAt(data + at, static_cast<uint32_t>(length), now);
    at += length;
    if (tick)
      jb.Tick(now);
    const CQorRTTPJitterBuffer::TStatistics &s = jb.GetStatistics();
    // Delivery never goes backwards within one sender, unless the sender
    // restarted its numbering (the stream's counters start again then).
    const bool restarted = s.sourceResets != lastResets;
    if (jb.GetRemoteSSRC() == lastSSRC && !restarted && delivered && s.delivered &&
        s.lastDeliveredSequence < lastDelivered)
      abort();
    lastResets = s.sourceResets;
    lastSSRC = jb.GetRemoteSSRC();
    delivered = s.delivered;
    lastDelivered = s.lastDeliveredSequence;
    // A tick after the deepest playout lets everything go.
    if (jb.GetHeldCount() != 0 && wait) {
      now += CQorRTTPJitterBuffer::kMaxDepthMs + 100;
      jb.Tick(now);
      if (jb.GetHeldCount() != 0)
        abort();  // held beyond any depth
    }
    if (jb.GetHeldCount() > CQorRTTPJitterBuffer::kMaxHeld)
      abort();
  }
  unsigned char *r = nullptr;
  uint32_t n = 0;
  jb.CreateReportPacket(r, n, 0);
  delete[] r;
  return 0;
}

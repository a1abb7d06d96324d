// Seeded network traces for the jitter buffer: 20 ms packets of one or two
// senders with extra delay, loss, duplicates and reordering, and a replay on
// an emulated clock that counts what happened to every packet.
#pragma once

#include "media/rtp/qorjitterbuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace rtp_trace {

struct TPacket {
  uint32_t index;   // position in the sender's stream
  uint32_t seq;     // 16-bit on the wire
  uint32_t ts;
  uint32_t ssrc;
  uint64_t sent;    // ms
  uint64_t arrival; // ms
  bool duplicate;
};

struct TTraceSpec {
  enum EDelay { eHalfNormal, eExponential } delay = eHalfNormal;
  double delayMs = 20;    // sigma or mean
  double loss = 0.03;
  double duplicates = 0.005;
  uint32_t packets = 20000;
  uint32_t firstSeq = 65000;
  bool ssrcChange = true;  // halfway through
  uint32_t seed = 1;
};

struct TTrace {
  std::vector<TPacket> arrivals;  // in arrival order
  uint32_t dropped = 0;           // by the network, whole trace
  uint32_t droppedAfterChange = 0;
  uint32_t duplicates = 0;
  uint32_t duplicatesAfterChange = 0;
  uint32_t changeAt;              // index of the first packet of the second sender
};

inline TTrace MakeTrace(const TTraceSpec &spec) {
  std::mt19937 rng(spec.seed);
  std::normal_distribution<double> normal(0.0, spec.delayMs);
  std::exponential_distribution<double> expo(1.0 / spec.delayMs);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  TTrace t;
  t.changeAt = spec.ssrcChange ? spec.packets / 2 : spec.packets;
  for (uint32_t i = 0; i < spec.packets; ++i) {
    const bool second = i >= t.changeAt;
    TPacket p{};
    p.index = i;
    const uint32_t k = second ? i - t.changeAt : i;
    p.seq = ((second ? 1234u : spec.firstSeq) + k) & 0xFFFF;
    p.ts = (second ? 777000u : 0u) + 160 * k;
    p.ssrc = second ? 0x2222 : 0x1111;
    p.sent = 1000 + 20ull * i;
    // The first and last packet of each sender always arrive, so the counts
    // of the sender's stream are known ends.
    const bool edge = k == 0 || i + 1 == spec.packets || i + 1 == t.changeAt;
    if (!edge && uni(rng) < spec.loss) {
      t.dropped += 1;
      if (second)
        t.droppedAfterChange += 1;
      continue;
    }
    const double extra = spec.delay == TTraceSpec::eHalfNormal ? std::fabs(normal(rng)) : expo(rng);
    p.arrival = p.sent + 5 + static_cast<uint64_t>(extra);
    t.arrivals.push_back(p);
    if (!edge && uni(rng) < spec.duplicates) {
      TPacket d = p;
      d.duplicate = true;
      d.arrival += static_cast<uint64_t>(uni(rng) * 30);
      t.arrivals.push_back(d);
      t.duplicates += 1;
      if (second)
        t.duplicatesAfterChange += 1;
    }
  }
  std::stable_sort(t.arrivals.begin(), t.arrivals.end(),
                   [](const TPacket &a, const TPacket &b) { return a.arrival < b.arrival; });
  return t;
}

inline std::vector<unsigned char> Wire(const TPacket &p) {
  std::vector<unsigned char> b = {0x80, 0, uint8_t(p.seq >> 8), uint8_t(p.seq), uint8_t(p.ts >> 24),
                                  uint8_t(p.ts >> 16), uint8_t(p.ts >> 8), uint8_t(p.ts), uint8_t(p.ssrc >> 24),
                                  uint8_t(p.ssrc >> 16), uint8_t(p.ssrc >> 8), uint8_t(p.ssrc),
                                  uint8_t(p.index >> 24), uint8_t(p.index >> 16), uint8_t(p.index >> 8),
                                  uint8_t(p.index)};
  return b;
}

struct TFigures {
  uint32_t delivered = 0;
  uint32_t late = 0;            // arrived, never delivered
  uint32_t droppedInTime = 0;   // of those: on the way no longer than the hold time, away from a sender change
  uint32_t neverDelivered = 0;  // of all packets sent
  uint32_t outOfOrder = 0;
  uint32_t duplicatesDelivered = 0;
  double meanHold = 0;          // ms from arrival to delivery
  uint64_t p95Hold = 0;
  uint64_t maxHold = 0;
  std::vector<uint32_t> rrLost;  // cumulative loss of each receiver report block
};

// Replays the trace into a jitter buffer whose clock is the trace's; the
// buffer ticks as on the component's thread.
class CReplay : public IQorRTTPJitterBufferSink {
 public:
  TFigures Run(const TTrace &trace, uint32_t packets) {
    m_arrival.assign(packets, 0);
    m_deliveredIndex.assign(packets, 0);
    CQorRTTPJitterBuffer jb;
    jb.Init(1, this);
    jb.NotifyPayloadNumber(0, 0, 0);
    jb.ConnectionStart();
    // The main tick every 60 ms, and the frame tick every 20 ms while the
    // buffer asks for it, as the RTP manager runs them.
    uint64_t nextTick = 1000, nextFrame = 0;
    auto frameTimer = [&](uint64_t now) {
      if (!jb.NeedsFrameTick())
        nextFrame = 0;
      else if (nextFrame == 0)
        nextFrame = now + 20;
    };
    for (const TPacket &p : trace.arrivals) {
      for (;;) {
        const bool frameFirst = nextFrame != 0 && nextFrame < nextTick;
        const uint64_t next = frameFirst ? nextFrame : nextTick;
        if (next > p.arrival)
          break;
        m_now = next;
        if (frameFirst) {
          jb.TickEvents(next);
          nextFrame += 20;
        } else {
          jb.Tick(next);
          nextTick += 60;
        }
        frameTimer(next);
      }
      m_now = p.arrival;
      if (!p.duplicate)
        m_arrival[p.index] = p.arrival;
      std::vector<unsigned char> w = Wire(p);
      jb.NotifyRTPPacketAt(w.data(), static_cast<uint32_t>(w.size()), p.arrival);
      frameTimer(p.arrival);
    }
    // The last held packets leave by their playout time.
    while (jb.NeedsFrameTick() && nextFrame != 0) {
      m_now = nextFrame;
      jb.TickEvents(nextFrame);
      nextFrame += 20;
    }
    for (int i = 0; i < 10; ++i) {
      nextTick += 60;
      m_now = nextTick;
      jb.Tick(nextTick);
    }
    // The last report, built now.
    unsigned char *r = nullptr;
    uint32_t n = 0;
    jb.CreateReportPacket(r, n, 0);
    if (r && n >= 60)
      m_figures.rrLost.push_back((uint32_t(r[41]) << 16) | (uint32_t(r[42]) << 8) | r[43]);
    delete[] r;
    for (uint32_t i = 0; i < packets; ++i) {
      if (m_deliveredIndex[i] == 0)
        m_figures.neverDelivered += 1;
      if (m_deliveredIndex[i] == 0 && m_arrival[i] != 0) {
        m_figures.late += 1;
        // Sent at 1000 + 20 ms * index (MakeTrace).
        const uint64_t transit = m_arrival[i] - (1000 + 20ull * i);
        const bool nearChange = m_change != 0xFFFFFFFF && i + 2 >= m_change && i < m_change + 2;
        if (transit <= m_holdMs && !nearChange)
          m_figures.droppedInTime += 1;
      }
    }
    if (!m_holds.empty()) {
      std::sort(m_holds.begin(), m_holds.end());
      double sum = 0;
      for (uint64_t h : m_holds)
        sum += double(h);
      m_figures.meanHold = sum / double(m_holds.size());
      m_figures.p95Hold = m_holds[m_holds.size() * 95 / 100];
      m_figures.maxHold = m_holds.back();
    }
    return m_figures;
  }

  void NotifyPayload(uint32_t, uint32_t, uint32_t, unsigned char *data, uint32_t length) override {
    if (length == 4) {
      const uint32_t index = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
      if (index < m_deliveredIndex.size()) {
        if (m_deliveredIndex[index])
          m_figures.duplicatesDelivered += 1;
        m_deliveredIndex[index] = 1;
        m_figures.delivered += 1;
        if (m_any && index <= m_last && !(m_last >= m_change && index < m_change))
          m_figures.outOfOrder += 1;
        m_any = true;
        m_last = index;
        if (m_arrival[index])
          m_holds.push_back(m_now - m_arrival[index]);
      }
    }
    delete[] data;
  }
  void SendRTPPacket(uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void SendRTCPPacket(uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void NotifySelvaneAudioMode(uint32_t, uint32_t) override {}
  uint32_t GetEncryptionAlgorithm() override { return 0; }

  uint32_t m_change = 0xFFFFFFFF;
  uint64_t m_holdMs = 100;  // the buffer's hold time

 private:
  TFigures m_figures;
  std::vector<uint64_t> m_arrival;
  std::vector<uint8_t> m_deliveredIndex;
  std::vector<uint64_t> m_holds;
  uint64_t m_now = 0;
  bool m_any = false;
  uint32_t m_last = 0;
};

}  // namespace rtp_trace

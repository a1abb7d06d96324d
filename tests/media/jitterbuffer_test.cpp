// The per-line RTP engine: parsing and dropping of received packets, the
// reordering hold, sequence wraps and new senders, telephone events,
// keep-alives and the voice packet header.
#include "media/rtp/qorjitterbuffer.h"

#include "foundation/vssystem.h"
#include "rtp_trace.h"
#include "settings/settings_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

struct Payload {
  uint32_t internal;
  uint32_t timestamp;
  std::string data;
};

class RecordingSink : public IQorRTTPJitterBufferSink {
 public:
  void NotifyPayload(uint32_t line, uint32_t internal, uint32_t timestamp, unsigned char *data,
                     uint32_t length) override {
    EXPECT_EQ(line, 3u);
    payloads.push_back({internal, timestamp, std::string(reinterpret_cast<char *>(data), length)});
    delete[] data;
  }
  void SendRTPPacket(uint32_t line, unsigned char *data, uint32_t length) override {
    EXPECT_EQ(line, 3u);
    sent.emplace_back(data, data + length);
    delete[] data;
  }
  void SendRTCPPacket(uint32_t line, unsigned char *data, uint32_t length) override {
    EXPECT_EQ(line, 3u);
    reports.emplace_back(data, data + length);
    delete[] data;
  }
  void NotifySelvaneAudioMode(uint32_t, uint32_t mode) override { modes.push_back(mode); }
  uint32_t GetEncryptionAlgorithm() override { return 0; }

  std::vector<Payload> payloads;
  std::vector<Bytes> sent;
  std::vector<Bytes> reports;
  std::vector<uint32_t> modes;

  std::string Sequences() const {
    std::string s;
    for (const Payload &p : payloads)
      s += (s.empty() ? "" : ",") + p.data;
    return s;
  }
};

// The buffer of line 3 for PCMU (payload 0), its connection started.
void StartPcmu(CQorRTTPJitterBuffer &b, RecordingSink &s) {
  b.Init(3, &s);
  b.NotifyPayloadNumber(0, 0, 0);
  b.ConnectionStart();
}

constexpr uint32_t kRemote = 0x11223344;

// An RTP packet of payload type 0 whose payload is the sequence number as text.
Bytes Packet(uint32_t seq, uint32_t ssrc = kRemote, bool marker = false, uint32_t ts = 0) {
  std::string body = std::to_string(seq);
  Bytes p = {0x80, static_cast<unsigned char>(marker ? 0x80 : 0), static_cast<unsigned char>(seq >> 8),
             static_cast<unsigned char>(seq), static_cast<unsigned char>(ts >> 24),
             static_cast<unsigned char>(ts >> 16), static_cast<unsigned char>(ts >> 8),
             static_cast<unsigned char>(ts), static_cast<unsigned char>(ssrc >> 24),
             static_cast<unsigned char>(ssrc >> 16), static_cast<unsigned char>(ssrc >> 8),
             static_cast<unsigned char>(ssrc)};
  for (char ch : body)
    p.push_back(static_cast<unsigned char>(ch));
  return p;
}

uint32_t Get32(const Bytes &b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint32_t Get16(const Bytes &b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }

class JitterBufferTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    QorSetIniDWORD("settings:DTMFToneLengthInSamples", 800, true);
    QorSetIniDWORD("settings:HoldInJitterBufferInMilliseconds", 100, true);
    QorSetIniDWORD("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000, true);
  }
  void Start() {
    jb.Init(3, &sink);
    jb.NotifyPayloadNumber(0, 0, 0);
    jb.ConnectionStart();
  }
  void Receive(const Bytes &b) { jb.NotifyRTPPacketAt(b.data(), static_cast<uint32_t>(b.size()), now_); }
  // Runs the playout clock on until everything held has had its time.
  void PlayOut() {
    now_ += CQorRTTPJitterBuffer::kMaxDepthMs + 100;
    jb.TickEvents(now_);
  }

  RecordingSink sink;
  CQorRTTPJitterBuffer jb;
  uint64_t now_ = 1000000;
};

// Runs a buffer's playout clock on past any depth.
void RunClockOn(CQorRTTPJitterBuffer &b, uint64_t *now) {
  *now += CQorRTTPJitterBuffer::kMaxDepthMs + 100;
  b.TickEvents(*now);
}

TEST_F(JitterBufferTest, MalformedPacketsAreDroppedAndHeadersSkipped) {
  auto header = [](unsigned char b0, std::initializer_list<unsigned char> tail) {
    Bytes p = {b0, 0, 0, 1, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    for (unsigned char ch : tail)
      p.push_back(ch);
    return p;
  };
  struct Case {
    const char *what;
    Bytes packet;
    const char *payload;  // null: dropped
  } cases[] = {
      {"header only", header(0x80, {}), nullptr},
      {"too short", Bytes{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, nullptr},
      {"version 1", header(0x40, {'a', 'b'}), nullptr},
      {"padding larger than packet", header(0xA0, {'a', 'b', 15}), nullptr},
      {"padding equal to packet", header(0xA0, {'a', 'b', 15}), nullptr},
      {"padding leaves no payload", header(0xA0, {1, 2}), nullptr},
      {"padding trimmed", header(0xA0, {'a', 'b', 0, 2}), "ab"},
      {"two CSRCs skipped", header(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 'x', 'y'}), "xy"},
      {"CSRC list longer than packet", header(0x82, {0, 0, 0, 1, 'x', 'y'}), nullptr},
      {"extension of one word skipped", header(0x90, {0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 'z'}), "z"},
      {"CSRC and extension skipped", header(0x91, {1, 1, 1, 1, 0, 0, 0, 0, 'q'}), "q"},
      {"extension header cut short", header(0x90, {0xBE, 0xDE, 0}), nullptr},
      {"extension words beyond packet", header(0x90, {0xBE, 0xDE, 0, 2, 1, 2, 3, 4, 5}), nullptr},
      {"extension with no payload", header(0x90, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4}), nullptr},
      {"unknown payload type", [] {
         Bytes p = {0x80, 18, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'u'};
         return p;
       }(), nullptr},
  };
  cases[4].packet.back() = static_cast<unsigned char>(cases[4].packet.size());
  for (Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    uint64_t now = 1000000;
    b.NotifyRTPPacketAt(c.packet.data(), static_cast<uint32_t>(c.packet.size()), now);
    RunClockOn(b, &now);
    if (!c.payload) {
      EXPECT_TRUE(s.payloads.empty()) << c.what;
      EXPECT_EQ(b.GetStatistics().packetsReceived, 0u) << c.what;
    } else {
      ASSERT_EQ(s.payloads.size(), 1u) << c.what;
      EXPECT_EQ(s.payloads[0].data, c.payload) << c.what;
    }
  }
  // Nothing is taken in while stopped, and received RTCP changes nothing.
  RecordingSink s;
  CQorRTTPJitterBuffer b;
  b.Init(3, &s);
  b.NotifyPayloadNumber(0, 0, 0);
  Bytes p = Packet(1);
  uint64_t now = 1000000;
  b.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), now);
  b.NotifyRTCPPacket(p.data(), static_cast<uint32_t>(p.size()));
  RunClockOn(b, &now);
  EXPECT_TRUE(s.payloads.empty());
}

TEST_F(JitterBufferTest, PacketsLeaveAtTheirPlayoutTimeWithTheirCodec) {
  Start();
  jb.NotifyPayloadNumber(96, 98, 97);
  Bytes p = Packet(5, kRemote, false, 1234);
  p[1] = 97;
  Receive(p);
  // Held for the starting depth (the hold time), then handed on in order.
  EXPECT_EQ(jb.GetDepthMs(), 100u);
  now_ += 20;
  Receive(Packet(6, kRemote, false, 1234 + 160));
  now_ += 79;
  jb.TickEvents(now_);
  EXPECT_EQ(sink.Sequences(), "");
  now_ += 1;
  jb.TickEvents(now_);
  EXPECT_EQ(sink.Sequences(), "5");
  now_ += 20;
  jb.TickEvents(now_);
  ASSERT_EQ(sink.payloads.size(), 2u);
  EXPECT_EQ(sink.payloads[0].internal, 98u);
  EXPECT_EQ(sink.payloads[0].timestamp, 1234u);
  EXPECT_EQ(sink.payloads[1].internal, 0u);
  EXPECT_EQ(sink.Sequences(), "5,6");
  EXPECT_EQ(jb.GetHeldCount(), 0u);
  EXPECT_EQ(jb.GetStatistics().packetsReceived, 2u);
  EXPECT_EQ(jb.GetStatistics().highestReceivedSequence, 6u);
  EXPECT_EQ(jb.GetRemoteSSRC(), kRemote);
}

TEST_F(JitterBufferTest, WhatArrivesBeforeItsPlayoutTimeIsKept) {
  // 20 ms packets, played 100 ms after the first arrived. Each case sends
  // packets 1-6 in the order given, each arrival (ms after the first)
  // beside it: a packet is lost only when the one after it was due first.
  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, uint64_t>> arrivals;  // sequence, ms
    const char *delivered;
    uint32_t lost, late;
  } cases[] = {
      {"in order", {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}, {6, 100}}, "1,2,3,4,5,6", 0, 0},
      {"3 after 4 and 5, within the depth", {{1, 0}, {2, 20}, {4, 60}, {5, 80}, {3, 95}, {6, 100}}, "1,2,3,4,5,6", 0,
       0},
      {"reordered in a burst", {{1, 0}, {4, 61}, {3, 62}, {2, 63}, {6, 64}, {5, 65}}, "1,2,3,4,5,6", 0, 0},
      {"3 after its successor was due", {{1, 0}, {2, 20}, {4, 60}, {5, 80}, {6, 100}, {3, 165}}, "1,2,4,5,6", 1, 1},
      {"3 never comes", {{1, 0}, {2, 20}, {4, 60}, {5, 80}, {6, 100}}, "1,2,4,5,6", 1, 0},
      {"a copy of 2", {{1, 0}, {2, 20}, {3, 40}, {2, 45}, {4, 60}, {5, 80}, {6, 100}, {2, 200}}, "1,2,3,4,5,6", 0,
       0},
  };
  for (const Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    const uint64_t start = 1000000;
    uint64_t now = start;
    for (const auto &a : c.arrivals) {
      // Frame ticks up to the arrival, as the owner runs them.
      while (now + 20 <= start + a.second)
        b.TickEvents(now += 20);
      now = start + a.second;
      Bytes p = Packet(a.first, kRemote, false, 160 * a.first);
      b.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), now);
    }
    RunClockOn(b, &now);
    EXPECT_EQ(s.Sequences(), c.delivered) << c.what;
    EXPECT_EQ(b.GetStatistics().packetsLost, c.lost) << c.what;
    EXPECT_EQ(b.GetStatistics().packetsLate, c.late) << c.what;
    EXPECT_EQ(b.GetHeldCount(), 0u) << c.what;
  }
}

// 20 ms packets of one or two senders fed in arrival order, with a frame
// tick between arrivals as the owner runs it.
struct TSent {
  uint32_t seq, ts, ssrc;
  uint64_t arrival;  // ms
};

void Feed(CQorRTTPJitterBuffer &b, std::vector<TSent> packets, uint64_t *now) {
  std::stable_sort(packets.begin(), packets.end(),
                   [](const TSent &x, const TSent &y) { return x.arrival < y.arrival; });
  for (const TSent &p : packets) {
    while (*now + 20 <= p.arrival)
      b.TickEvents(*now += 20);
    *now = std::max(*now, p.arrival);
    Bytes w = Packet(p.seq, p.ssrc, false, p.ts);
    b.NotifyRTPPacketAt(w.data(), static_cast<uint32_t>(w.size()), *now);
  }
}

// Packets first..first+count-1 sent 20 ms apart from `sent`, each late by
// extra(i) ms.
std::vector<TSent> Stream(uint32_t first, uint32_t count, uint64_t sent, uint32_t ssrc,
                          const std::function<uint64_t(uint32_t)> &extra) {
  std::vector<TSent> v;
  for (uint32_t i = 0; i < count; ++i)
    v.push_back({(first + i) & 0xFFFF, 160 * (first + i), ssrc, sent + 20ull * i + 5 + extra(i)});
  return v;
}

TEST_F(JitterBufferTest, TheDepthFollowsTheJitter) {
  auto calm = [](uint32_t) -> uint64_t { return 0; };
  // Extra delays spread evenly over 0-60 ms.
  auto rough = [](uint32_t i) -> uint64_t { return (i * 37) % 61; };
  // The path (or this program) stalls for ms from the first packet on: what
  // was sent meanwhile arrives at once when it ends.
  auto stall = [](uint64_t ms) {
    return [ms](uint32_t i) -> uint64_t { return 20ull * i < ms ? ms - 20ull * i : 0; };
  };
  // A busy spell of this machine: packets held back by anything up to 500 ms.
  auto busy = [](uint32_t i) -> uint64_t { return (i * 197) % 500; };
  struct Step {
    uint32_t packets;
    std::function<uint64_t(uint32_t)> extra;
    uint32_t ssrc;
    uint32_t minDepth, maxDepth;  // ms, after the step
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"calm shrinks it slowly, to nothing",
       {{50, calm, kRemote, 90, 100}, {1450, calm, kRemote, 0, 5}}},
      {"jitter grows it within a second",
       {{1500, calm, kRemote, 0, 5}, {50, rough, kRemote, 50, 70}, {500, rough, kRemote, 55, 65}}},
      {"a late packet grows it at once",
       {{1500, calm, kRemote, 0, 5}, {5, [](uint32_t i) -> uint64_t { return i == 0 ? 80 : 0; }, kRemote, 10, 15}}},
      {"one stall's burst grows it by a step, not by the stall",
       {{1500, calm, kRemote, 0, 5}, {100, stall(600), kRemote, 0, 15}}},
      {"nor does a stall longer than any depth",
       {{1500, calm, kRemote, 0, 5}, {200, stall(2500), kRemote, 0, 15}}},
      {"a new sender keeps the depth",
       {{500, rough, kRemote, 55, 65}, {10, calm, 0x55667788, 55, 65}}},
      {"what a busy spell grew it to goes within seconds of the calm",
       {{1500, calm, kRemote, 0, 5}, {150, busy, kRemote, 450, 500}, {450, calm, kRemote, 0, 25}}},
  };
  for (const Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    uint64_t now = 1000000, sent = now;
    uint32_t seq = 1;
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step &st = c.steps[k];
      Feed(b, Stream(seq, st.packets, sent, st.ssrc, st.extra), &now);
      seq += st.packets;
      sent += 20ull * st.packets;
      EXPECT_GE(b.GetDepthMs(), st.minDepth) << c.what << ", step " << k;
      EXPECT_LE(b.GetDepthMs(), st.maxDepth) << c.what << ", step " << k;
    }
    RunClockOn(b, &now);
    // Whatever the depth did, every packet of one sender left in order or
    // was given up for lost.
    if (c.steps.back().ssrc == kRemote) {
      EXPECT_EQ(b.GetStatistics().packetsLost + s.payloads.size(), seq - 1) << c.what;
    }
    for (size_t i = 1; i < s.payloads.size(); ++i)
      ASSERT_LT(std::stoul(s.payloads[i - 1].data), std::stoul(s.payloads[i].data)) << c.what;
  }
}

TEST_F(JitterBufferTest, ATimestampJumpNeitherStallsNorDropsTheStream) {
  struct Case {
    const char *what;
    int64_t jump;  // added to the timestamps from packet 50 on
  } cases[] = {
      {"ten seconds ahead", 80000},
      {"ten seconds back", -80000},
      {"half an hour ahead", 8000 * 1800},
  };
  for (const Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    uint64_t now = 1000000;
    std::vector<TSent> v = Stream(1, 100, now, kRemote, [](uint32_t) -> uint64_t { return 0; });
    for (size_t i = 49; i < v.size(); ++i)
      v[i].ts += static_cast<uint32_t>(c.jump);
    Feed(b, v, &now);
    // The last packet waits no longer than the depth it would have had anyway.
    b.TickEvents(now += b.GetDepthMs() + 1);
    EXPECT_EQ(b.GetHeldCount(), 0u) << c.what;
    EXPECT_EQ(s.payloads.size(), 100u) << c.what;
    EXPECT_EQ(b.GetStatistics().packetsLost + b.GetStatistics().packetsLate, 0u) << c.what;
  }
}

// A jump confirmed by a packet numbered below one that is still held frees
// everything held while that packet is being placed: the three
// packets of a hostile callee, and a forger who copies a running stream's
// source with two packets. The phone stays up and the stream goes on.
TEST_F(JitterBufferTest, AJumpConfirmedBelowAHeldPacketFreesTheHoldSafely) {
  struct Step {
    uint32_t seq, ts;
    uint64_t gapMs;  // since the packet before
  };
  const uint32_t jump = 201326592;
  struct Case {
    const char *what;
    std::vector<Step> steps;
    uint32_t nextSeq, nextTs;  // the stream that follows
  } cases[] = {
      {"three packets", {{63756, 0, 0}, {4, jump, 4}, {0, jump + 40, 4}}, 5, jump + 160},
      {"a forged pair in a running stream",
       {{100, 16000, 0}, {101, 16160, 20}, {102, 16320, 20}, {110, jump, 4}, {105, jump + 40, 4}},
       111,
       jump + 160},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    uint64_t now = 1000000;
    for (const Step &st : c.steps) {
      now += st.gapMs;
      Bytes p = Packet(st.seq, kRemote, false, st.ts);
      b.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), now);
    }
    // Whatever is held can be walked and plays out.
    EXPECT_LE(b.GetHeldCount(), 1u);
    RunClockOn(b, &now);
    EXPECT_EQ(b.GetHeldCount(), 0u);
    const size_t before = s.payloads.size();
    for (uint32_t i = 0; i < 5; ++i) {
      Bytes p = Packet(c.nextSeq + i, kRemote, false, c.nextTs + 160 * i);
      b.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), now += 20);
    }
    RunClockOn(b, &now);
    EXPECT_EQ(s.payloads.size(), before + 5);
    EXPECT_EQ(b.GetHeldCount(), 0u);
  }
}

// A path or a host that stalls for longer than any playout depth (a busy
// machine that runs nothing of the call for a second or more) hands over
// what was sent meanwhile in one bunch. The bunch plays at once, and the
// stream goes on with the depth it had: no depth could have covered the
// stall, so it is not learnt as jitter that would hold the delay up for many
// seconds after.
TEST_F(JitterBufferTest, AStallInArrivalLeavesTheDepthAsItWas) {
  struct DatedSink : RecordingSink {
    const uint64_t *clock = nullptr;
    std::vector<uint64_t> at;
    void NotifyPayload(uint32_t line, uint32_t internal, uint32_t timestamp, unsigned char *data,
                       uint32_t length) override {
      at.push_back(*clock);
      RecordingSink::NotifyPayload(line, internal, timestamp, data, length);
    }
  };
  for (uint64_t stallMs : {600u, 1000u, 2000u, 3000u}) {
    SCOPED_TRACE("a stall of " + std::to_string(stallMs) + " ms");
    DatedSink s;
    uint64_t now = 1000000;
    s.clock = &now;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    const uint64_t sent = now, stallAt = 4000;
    // 20 ms packets with a little jitter; those sent during the stall come at its end.
    auto v = Stream(1, 1000, sent, kRemote, [&](uint32_t i) -> uint64_t {
      const uint64_t t = 20ull * i;
      return t >= stallAt && t < stallAt + stallMs ? stallAt + stallMs - t : (i * 7) % 11;
    });
    Feed(b, v, &now);
    RunClockOn(b, &now);
    ASSERT_EQ(s.payloads.size(), 1000u);
    EXPECT_EQ(b.GetStatistics().packetsLost + b.GetStatistics().packetsLate, 0u);
    // How long after its sending each packet left, by sequence number.
    std::vector<int64_t> delay(1001);
    for (size_t k = 0; k < s.payloads.size(); ++k) {
      const uint32_t seq = uint32_t(std::stoul(s.payloads[k].data));
      delay[seq] = int64_t(s.at[k]) - int64_t(sent + 20ull * (seq - 1));
    }
    const uint32_t lastBefore = uint32_t(stallAt / 20), firstAfter = uint32_t((stallAt + stallMs) / 20) + 1;
    // The bunch leaves as it arrives, or at its usual time if that is later.
    for (uint32_t seq = lastBefore + 1; seq < firstAfter; ++seq) {
      const int64_t arrived = int64_t(stallAt + stallMs + 5) - 20 * int64_t(seq - 1);
      ASSERT_LE(delay[seq], std::max(arrived, delay[lastBefore]) + 10) << seq;
    }
    // Half a second after the stall the delay is what it was before it (the
    // last packets leave when the clock is run on).
    for (uint32_t seq = firstAfter + 25; seq < 990; ++seq)
      ASSERT_LE(delay[seq], delay[lastBefore] + 20) << seq;
  }
}

TEST_F(JitterBufferTest, HeldPacketsComeOutInSequenceOrder) {
  Start();
  Receive(Packet(1));
  for (uint32_t seq : {5, 3, 4})
    Receive(Packet(seq));
  PlayOut();
  EXPECT_EQ(sink.Sequences(), "1,3,4,5");
  EXPECT_EQ(jb.GetStatistics().packetsLost, 1u);
}

TEST_F(JitterBufferTest, SequenceWrapLosesNothing) {
  // Across 65535 -> 0, in order and with reordering around the wrap.
  struct Case {
    const char *what;
    std::vector<uint32_t> order;
  } cases[] = {
      {"in order", {65533, 65534, 65535, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"reordered at the wrap", {65533, 65534, 0, 65535, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    uint64_t now = 1000000;
    for (uint32_t seq : c.order) {
      // Timestamps wrap with the sequence numbers.
      Bytes p = Packet(seq, kRemote, false, 160 * seq);
      b.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), now += 20);
    }
    RunClockOn(b, &now);
    EXPECT_EQ(s.Sequences(), "65533,65534,65535,0,1,2,3,4,5,6,7,8,9,10") << c.what;
    EXPECT_EQ(b.GetStatistics().packetsLost, 0u) << c.what;
    EXPECT_EQ(b.GetStatistics().packetsLate, 0u) << c.what;
    // The extended highest sequence counts one cycle.
    EXPECT_EQ(b.GetStatistics().highestReceivedSequence, 65536u + 10) << c.what;
  }
}

TEST_F(JitterBufferTest, OldNumbersNeverResetTheStream) {
  Start();
  for (uint32_t seq = 1000; seq < 1010; ++seq)
    Receive(Packet(seq));
  PlayOut();
  // Nine and more old-numbered packets: dropped, nothing reset.
  for (uint32_t seq = 990; seq < 1000; ++seq)
    Receive(Packet(seq));
  Receive(Packet(1010));
  PlayOut();
  EXPECT_EQ(jb.GetStatistics().lastDeliveredSequence, 1010u);
  EXPECT_EQ(sink.payloads.size(), 11u);
  // A single far jump is not taken; two in a row mean the sender restarted
  // its numbering.
  Receive(Packet(40000));
  PlayOut();
  EXPECT_EQ(sink.payloads.size(), 11u);
  Receive(Packet(1011));
  PlayOut();
  EXPECT_EQ(sink.payloads.size(), 12u);
  Receive(Packet(30000));
  Receive(Packet(30001));
  PlayOut();
  EXPECT_EQ(sink.payloads.back().data, "30001");
}

TEST_F(JitterBufferTest, ANewSenderNeedsPacketsInSequenceAndDropsTheOldHold) {
  Start();
  Receive(Packet(100, kRemote, false, 160 * 100));
  now_ += 100;  // the starting depth
  jb.TickEvents(now_);
  Receive(Packet(102, kRemote, false, 160 * 102));  // held from the old sender
  ASSERT_EQ(jb.GetHeldCount(), 1u);
  // One stray packet of another sender changes nothing.
  Receive(Packet(7, 0x55667788, false, 160 * 7));
  EXPECT_EQ(sink.Sequences(), "100");
  EXPECT_EQ(jb.GetRemoteSSRC(), kRemote);
  EXPECT_EQ(jb.GetHeldCount(), 1u);
  // Two in sequence: the new sender takes over, the old hold is freed.
  Receive(Packet(8, 0x55667788, false, 160 * 8));
  EXPECT_EQ(jb.GetRemoteSSRC(), 0x55667788u);
  EXPECT_EQ(jb.GetHeldCount(), 1u);
  PlayOut();
  EXPECT_EQ(sink.Sequences(), "100,8");
  // Nothing of the old stream comes out after the new one started, and the
  // new stream runs on without counting losses.
  Receive(Packet(101, kRemote, false, 160 * 101));
  Receive(Packet(9, 0x55667788, false, 160 * 9));
  Receive(Packet(10, 0x55667788, false, 160 * 10));
  PlayOut();
  EXPECT_EQ(sink.Sequences(), "100,8,9,10");
  EXPECT_EQ(jb.GetStatistics().packetsLost, 0u);
  EXPECT_EQ(jb.GetStatistics().lastDeliveredSequence, 10u);
}

TEST_F(JitterBufferTest, InterarrivalJitterInTimestampUnits) {
  // RFC 3550 A.8 worked by hand: 20 ms packets (160 samples).
  struct Case {
    const char *what;
    std::vector<uint64_t> arrivals;  // ms
    uint32_t jitter;
  } cases[] = {
      // Constant delay: no jitter, however long the call.
      {"steady", std::vector<uint64_t>(200, 0), 0},
      // One packet 10 ms late (80 units): |D| = 80 then 80; J = 5, then 5 + (80 - 5) / 16 = 9.
      {"one late", {0, 0, 10, 0}, 9},
  };
  for (const Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    StartPcmu(b, s);
    for (uint32_t i = 0; i < c.arrivals.size(); ++i) {
      Bytes p = Packet(i + 1, kRemote, false, 1000 + 160 * i);
      b.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), 5000 + 20 * i + c.arrivals[i]);
    }
    EXPECT_EQ(b.GetStatistics().jitter >> 4, c.jitter) << c.what;
  }
  // Alternating 0 / 30 ms extra delay: J converges to |D| = 240 units and
  // never beyond, unlike an accumulator that only grows.
  Start();
  for (uint32_t i = 0; i < 2000; ++i) {
    Bytes p = Packet(i + 1, kRemote, false, 160 * i);
    jb.NotifyRTPPacketAt(p.data(), static_cast<uint32_t>(p.size()), 5000 + 20 * i + (i % 2) * 30);
  }
  EXPECT_NEAR(double(jb.GetStatistics().jitter) / 16, 240.0, 16.0);
}

TEST_F(JitterBufferTest, VoicePacketHeader) {
  Start();
  jb.NotifyPayloadNumber(0xE0, 98, 96);  // the type is cut to 7 bits
  jb.NotifyPayloadNumber(CQorRTTPJitterBuffer::kNone, 3, 3);
  const unsigned char voice[] = {1, 2, 3};
  jb.SendEncodedData(98, 0x01020304, voice, 3, true);
  jb.SendEncodedData(0, 500, voice, 2, false);
  jb.SendEncodedData(3, 500, voice, 3, false);  // not sent
  jb.SendEncodedData(8, 500, voice, 3, false);  // not mapped
  jb.SendEncodedData(0, 500, voice, 0, false);  // empty
  ASSERT_EQ(sink.sent.size(), 2u);
  uint32_t ssrc = jb.GetOwnSSRC();
  ASSERT_NE(ssrc, 0u);
  // The stream's first number and its timestamp offset are drawn at start.
  const uint32_t seq = Get16(sink.sent[0], 2);
  const uint32_t ts = 0x01020304u + jb.GetTimestampOffset();
  Bytes expected = {0x80, 0xE0, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq),
                    static_cast<unsigned char>(ts >> 24), static_cast<unsigned char>(ts >> 16),
                    static_cast<unsigned char>(ts >> 8), static_cast<unsigned char>(ts),
                    static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
                    static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc), 1, 2, 3};
  EXPECT_EQ(sink.sent[0], expected);
  EXPECT_EQ(sink.sent[1][1], 0x00);
  EXPECT_EQ(Get16(sink.sent[1], 2), (seq + 1) & 0xFFFF);
  EXPECT_EQ(sink.sent[1].size(), 14u);
  EXPECT_EQ(jb.GetStatistics().packetsSent, 2u);
  EXPECT_EQ(jb.GetStatistics().octetsSent, 5u);
  // Stopped: nothing goes out.
  jb.ConnectionStop();
  jb.SendEncodedData(0, 600, voice, 3, false);
  EXPECT_EQ(sink.sent.size(), 2u);
}

TEST_F(JitterBufferTest, EveryStartDrawsItsOwnSourceNumberAndTimestamp) {
  // Random starts (RFC 3550 5.1): neither the first sequence number nor the
  // first timestamp can be guessed, nor is either the previous stream's.
  Start();
  std::set<uint32_t> ssrcs, sequences, timestamps;
  const unsigned char voice[] = {1};
  for (int i = 0; i < 8; ++i) {
    jb.ConnectionStart();
    jb.SendEncodedData(0, 600, voice, 1, false);
    ssrcs.insert(Get32(sink.sent.back(), 8));
    sequences.insert(Get16(sink.sent.back(), 2));
    timestamps.insert(Get32(sink.sent.back(), 4));
  }
  EXPECT_GT(ssrcs.size(), 4u);
  EXPECT_GT(sequences.size(), 4u);
  EXPECT_GT(timestamps.size(), 4u);
}

// A fresh buffer sending PCMU voice and telephone events (101) to `sink`.
std::unique_ptr<CQorRTTPJitterBuffer> NewEventSender(RecordingSink *sink) {
  auto buffer = std::make_unique<CQorRTTPJitterBuffer>();
  buffer->Init(3, sink);
  buffer->NotifyPayloadNumber(0, 0, 0);
  buffer->NotifyPayloadNumber(101, 101, 101);
  return buffer;
}

TEST_F(JitterBufferTest, TelephoneEventPacketsGoOutOneFrameApart) {
  struct Case {
    uint32_t sendCodec;
    uint32_t frame;
    uint32_t packets;
  } cases[] = {
      {CQorRTTPJitterBuffer::kNone, 160, 5},
      {98, 240, 4},  // iLBC's event frame from the codec list; 960 > 800
  };
  for (const Case &c : cases) {
    const uint32_t frameMs = c.frame / 8;
    // The voice packet and the event read the real clock: the packets' due
    // times and timestamps are only known while both calls fall within less
    // than a frame, so a machine that held the test up longer starts again.
    std::unique_ptr<RecordingSink> sink;
    std::unique_ptr<CQorRTTPJitterBuffer> buffer;
    uint64_t before = 0, t0 = 0, t1 = 0;
    for (int attempt = 0; attempt < 100 && (!buffer || t1 - before >= frameMs); ++attempt) {
      buffer.reset();
      sink = std::make_unique<RecordingSink>();
      buffer = NewEventSender(sink.get());
      buffer->SetSendCodec(c.sendCodec);
      buffer->ConnectionStart();
      ASSERT_TRUE(buffer->SupportsOutOfBandDTMF());
      const unsigned char voice[] = {9};
      before = VsGetClockTick();
      buffer->SendEncodedData(0, 1000, voice, 1, false);
      t0 = VsGetClockTick();
      buffer->RequestDTMF(IQorSIPProtocol::eDTMFHash);
      t1 = VsGetClockTick();
    }
    ASSERT_LT(t1 - before, frameMs) << "never ran a frame's time without a pause";
    RecordingSink &s = *sink;
    CQorRTTPJitterBuffer &b = *buffer;
    const unsigned char voice[] = {9};
    const uint32_t offset = b.GetTimestampOffset();
    const uint32_t seq = Get16(s.sent[0], 2);
    // The call returns with only the first packet out; the rest wait.
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_TRUE(b.HasPendingEvent());
    // Each further packet only when its frame is due; voice waits meanwhile.
    for (uint32_t k = 1; k < c.packets + 2; ++k) {
      b.TickEvents(t0 + k * frameMs - 1);
      EXPECT_EQ(s.sent.size(), 1 + k) << c.frame << " packet " << k;
      b.SendEncodedData(0, 1000 + 160 * k, voice, 1, false);
      b.TickEvents(t1 + k * frameMs);
      ASSERT_EQ(s.sent.size(), 2 + k) << c.frame << " packet " << k;
    }
    b.TickEvents(t0 + 1000);
    EXPECT_FALSE(b.HasPendingEvent());
    ASSERT_EQ(s.sent.size(), 1 + c.packets + 2) << c.frame;
    uint32_t ssrc = b.GetOwnSSRC();
    for (uint32_t i = 0; i < c.packets + 2; ++i) {
      const Bytes &p = s.sent[1 + i];
      ASSERT_EQ(p.size(), 16u);
      uint32_t n = i < c.packets ? i + 1 : c.packets;
      bool end = i + 1 >= c.packets;
      EXPECT_EQ(p[0], 0x80);
      EXPECT_EQ(p[1], (i == 0 ? 0x80 : 0) | 101) << i;
      EXPECT_EQ(Get16(p, 2), (seq + 1 + i) & 0xFFFF) << i;
      EXPECT_EQ(Get32(p, 4), offset + 1000u) << i;
      EXPECT_EQ(Get32(p, 8), ssrc);
      EXPECT_EQ(p[12], 11);
      EXPECT_EQ(p[13], end ? 0x8A : 0x0A) << i;
      EXPECT_EQ(Get16(p, 14), n * c.frame) << i;
    }
    // Voice after the event does not fall back into it.
    b.SendEncodedData(0, 1160, voice, 1, false);
    EXPECT_EQ(Get32(s.sent.back(), 4), offset + 1000 + c.packets * c.frame);
    EXPECT_EQ(Get16(s.sent.back(), 2), (seq + c.packets + 2 + 1) & 0xFFFF);
    b.SendEncodedData(0, 1320, voice, 1, false);
    EXPECT_EQ(Get32(s.sent.back(), 4), offset + 1160 + c.packets * c.frame);
  }
  // A second digit pressed during the first follows it; the first starts at
  // the stream's own timestamp when pressed within a frame of the start.
  std::unique_ptr<RecordingSink> s;
  std::unique_ptr<CQorRTTPJitterBuffer> b;
  uint64_t before = 0, t0 = 0;
  for (int attempt = 0; attempt < 100 && (!b || t0 - before >= 20); ++attempt) {
    b.reset();
    s = std::make_unique<RecordingSink>();
    b = NewEventSender(s.get());
    before = VsGetClockTick();
    b->ConnectionStart();
    b->RequestDTMF(IQorSIPProtocol::eDTMF1);
    t0 = VsGetClockTick();
  }
  ASSERT_LT(t0 - before, 20u) << "never ran a frame's time without a pause";
  CQorRTTPJitterBuffer &jb = *b;
  const RecordingSink &sink = *s;
  const uint32_t offset = jb.GetTimestampOffset();
  jb.RequestDTMF(IQorSIPProtocol::eDTMF2);
  for (uint64_t t = t0; t < t0 + 1000; t += 5)
    jb.TickEvents(t);
  ASSERT_EQ(sink.sent.size(), 14u);
  EXPECT_EQ(sink.sent[0][12], 1);
  EXPECT_EQ(sink.sent[7][12], 2);
  EXPECT_EQ(sink.sent[7][1], 0x80 | 101);
  EXPECT_EQ(Get32(sink.sent[0], 4), offset);
  EXPECT_EQ(Get32(sink.sent[7], 4), offset + 800u);
}

TEST_F(JitterBufferTest, EachTelephoneEventStartsAtItsOwnTimestamp) {
  // A receiver tells events apart by their timestamps: a digit pressed
  // again must not look like a repeat of the one before it.
  struct Case {
    const char *name;
    bool voiceBetween;
  } cases[] = {{"silence between digits", false}, {"speech between digits", true}};
  for (const Case &c : cases) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    b.Init(3, &s);
    b.NotifyPayloadNumber(0, 0, 0);
    b.NotifyPayloadNumber(101, 101, 101);
    b.ConnectionStart();
    const unsigned char voice[] = {9};
    uint32_t encoder = 1000;
    b.SendEncodedData(0, encoder, voice, 1, false);
    std::vector<uint32_t> starts;
    uint32_t lastEnd = 0;
    for (int digit = 0; digit < 4; ++digit) {
      const size_t first = s.sent.size();
      b.RequestDTMF(IQorSIPProtocol::eDTMF7);
      b.TickEvents(VsGetClockTick() + 1000);
      ASSERT_FALSE(b.HasPendingEvent()) << c.name;
      ASSERT_EQ(s.sent.size(), first + 7) << c.name;
      const uint32_t start = Get32(s.sent[first], 4);
      EXPECT_EQ(s.sent[first][1], 0x80 | 101) << c.name;
      if (digit > 0) {  // not before the end of the previous one
        EXPECT_GE(static_cast<int32_t>(start - lastEnd), 0) << c.name << " digit " << digit;
      }
      starts.push_back(start);
      lastEnd = start + Get16(s.sent.back(), 14);
      for (int k = 0; c.voiceBetween && k < 10; ++k) {
        encoder += 160;
        b.SendEncodedData(0, encoder, voice, 1, false);
        // Voice never falls back before the end of the event.
        EXPECT_GE(static_cast<int32_t>(Get32(s.sent.back(), 4) - lastEnd), 0) << c.name;
      }
    }
    EXPECT_EQ(std::set<uint32_t>(starts.begin(), starts.end()).size(), starts.size()) << c.name;
  }
}

TEST_F(JitterBufferTest, TelephoneEventWithoutPayloadTypeSendsNothing) {
  for (bool mappedAsNotSent : {false, true}) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    b.Init(3, &s);
    if (mappedAsNotSent)
      b.NotifyPayloadNumber(CQorRTTPJitterBuffer::kNone, 101, 101);
    b.ConnectionStart();
    const uint32_t offset = b.GetTimestampOffset();
    b.RequestDTMF(IQorSIPProtocol::eDTMF1);
    b.TickEvents(VsGetClockTick() + 1000);
    EXPECT_TRUE(s.sent.empty()) << mappedAsNotSent;
    EXPECT_EQ(b.GetTimestampOffset(), offset);
  }
}

TEST_F(JitterBufferTest, KeepAliveBytesAndPostponement) {
  Start();
  const unsigned char voice[] = {1};
  jb.SendEncodedData(0, 0, voice, 1, false);
  uint64_t sentAt = VsGetClockTick();
  jb.Tick(sentAt + 9000);  // not idle long enough
  ASSERT_EQ(sink.sent.size(), 1u);
  jb.Tick(sentAt + 10500);
  ASSERT_EQ(sink.sent.size(), 2u);
  const uint32_t seq = (Get16(sink.sent[0], 2) + 1) & 0xFFFF;
  Bytes expected = {0x80, 13, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0, 0, 0, 0, 0, 0,
                    'r', 'l', 'r', 'w', 'h'};
  EXPECT_EQ(sink.sent[1], expected);
  // Voice postpones the next one by the full interval.
  jb.SendEncodedData(0, 160, voice, 1, false);
  sentAt = VsGetClockTick();
  jb.Tick(sentAt + 9000);
  EXPECT_EQ(sink.sent.size(), 3u);
  jb.Tick(sentAt + 10500);
  EXPECT_EQ(sink.sent.size(), 4u);
  EXPECT_EQ(sink.sent[3].size(), 17u);
}

TEST_F(JitterBufferTest, KeepAlivePayloadTypeAllOnesDisablesThem) {
  QorSetIniDWORD("settings:RTPKeepAliveBogusPayloadType", 4294967295u, true);
  Start();
  uint64_t t = VsGetClockTick();
  jb.Tick(t + 100);  // a report
  ASSERT_EQ(sink.reports.size(), 1u);
  // Idle past the interval: no keep-alive, and the reports keep their turn.
  for (uint64_t at = t + 60000; at < t + 120000; at += 6000)
    jb.Tick(at);
  jb.SendBogusKeepAliveMessage();
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(sink.reports.size(), 11u);
}

TEST(NtpLongFixed, CalendarTimeConversions) {
  struct Case {
    WORD y, mo, d, h, mi, s, ms;
    uint32_t seconds, fraction;
  } cases[] = {
      {1900, 1, 1, 0, 0, 0, 0, 0, 0},
      {1970, 1, 1, 0, 0, 0, 0, 2208988800u, 0},
      {1900, 3, 1, 0, 0, 0, 250, 59u * 86400, 1073741824u},  // 1900 is no leap year
      {2000, 3, 1, 0, 0, 0, 0, 3160857600u, 0},              // 2000 is one
      {2024, 2, 29, 13, 45, 30, 999, 3918203130u, 4290672329u},
      {2036, 2, 7, 6, 28, 16, 0, 0, 0},
      {2036, 2, 7, 6, 28, 17, 500, 1, 2147483648u},
  };
  for (const Case &c : cases) {
    SYSTEMTIME st = {c.y, c.mo, 0, c.d, c.h, c.mi, c.s, c.ms};
    NtpLongFixed n(st);
    EXPECT_EQ(n.seconds, c.seconds) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(n.fraction, c.fraction) << c.ms;
    if (c.y < 2036) {
      SYSTEMTIME back{};
      n.ConvertToSYSTEMTIME(back);
      EXPECT_EQ(back.wYear, c.y);
      EXPECT_EQ(back.wMonth, c.mo);
      EXPECT_EQ(back.wDay, c.d);
      EXPECT_EQ(back.wHour, c.h);
      EXPECT_EQ(back.wMinute, c.mi);
      EXPECT_EQ(back.wSecond, c.s);
      EXPECT_EQ(back.wMilliseconds, c.ms);
    }
  }
  SYSTEMTIME monday{};
  NtpLongFixed().ConvertToSYSTEMTIME(monday);
  EXPECT_EQ(monday.wDayOfWeek, 1);
  EXPECT_EQ(MsToNtp::translate[1], 4294967u);
}

TEST_F(JitterBufferTest, ReportsCarryTheCountersAndAreScheduled) {
  QorSetIniDWORD("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 60000, true);
  Start();
  uint64_t t = VsGetClockTick();
  jb.Tick(t + 100);
  ASSERT_EQ(sink.reports.size(), 1u);
  const Bytes first = sink.reports[0];
  // Nothing received yet: a sender report, an empty receiver report and the
  // source description that every compound packet carries.
  ASSERT_EQ(first.size(), 36u + 28u);
  EXPECT_EQ(Get32(first, 36), 0x81CA0006u);
  EXPECT_EQ(Get32(first, 40), jb.GetOwnSSRC());
  uint32_t ssrc = jb.GetOwnSSRC();
  EXPECT_EQ(Get32(first, 0), 0x80C80006u);
  EXPECT_EQ(Get32(first, 4), ssrc);
  EXPECT_EQ(Get32(first, 16), jb.GetTimestampOffset());
  for (size_t at : {20, 24})
    EXPECT_EQ(Get32(first, at), 0u) << at;
  EXPECT_EQ(Get32(first, 28), 0x80C90001u);
  EXPECT_EQ(Get32(first, 32), ssrc);
  // Seconds since 1900 of about now.
  EXPECT_NEAR(double(Get32(first, 8)), double(time(nullptr)) + 2208988800.0, 5.0);
  // Nothing more until the next report is due.
  jb.Tick(t + 200);
  jb.Tick(t + 5000);
  EXPECT_EQ(sink.reports.size(), 1u);

  // 3 lost and 97 received; sent voice counted.
  Receive(Packet(1));
  Receive(Packet(5));
  Receive(Packet(6));
  for (uint32_t seq = 7; seq <= 100; ++seq)
    Receive(Packet(seq));
  const unsigned char voice[] = {1, 2, 3, 4};
  jb.SendEncodedData(0, 320, voice, 4, false);
  jb.SendEncodedData(0, 480, voice, 4, false);
  jb.Tick(t + 5200);
  ASSERT_EQ(sink.reports.size(), 2u);
  const Bytes r = sink.reports[1];
  ASSERT_EQ(r.size(), 60u + 28u);
  EXPECT_EQ(Get32(r, 60), 0x81CA0006u);
  EXPECT_EQ(std::string(r.begin() + 70, r.begin() + 86), jb.GetCName());
  // The sender report carries no block about its own source.
  EXPECT_EQ(Get32(r, 0), 0x80C80006u);
  EXPECT_EQ(Get32(r, 16), jb.GetTimestampOffset() + 480u);
  EXPECT_EQ(Get32(r, 20), 2u);
  EXPECT_EQ(Get32(r, 24), 8u);
  EXPECT_EQ(Get32(r, 28), 0x81C90007u);
  EXPECT_EQ(Get32(r, 32), ssrc);
  EXPECT_EQ(Get32(r, 36), kRemote);
  EXPECT_EQ(r[40], 7);
  EXPECT_EQ(Get32(r, 40) & 0xFFFFFF, 3u);
  EXPECT_EQ(Get32(r, 44), 100u);
  EXPECT_EQ(Get32(r, 52), 0u);  // no report received: LSR 0
  EXPECT_EQ(Get32(r, 56), 0u);  // and DLSR 0

  // The fraction is per interval: 100 more without loss give 0, the total
  // stays 3; then 10 of 60 lost give 10 * 256 / 60 = 42.
  for (uint32_t seq = 101; seq <= 200; ++seq)
    Receive(Packet(seq));
  jb.Tick(t + 10300);
  ASSERT_EQ(sink.reports.size(), 3u);
  EXPECT_EQ(sink.reports[2][40], 0);
  EXPECT_EQ(Get32(sink.reports[2], 40) & 0xFFFFFF, 3u);
  for (uint32_t seq = 201; seq <= 260; ++seq)
    if (seq % 5 != 0 || seq > 250)
      Receive(Packet(seq));
  jb.Tick(t + 15400);
  ASSERT_EQ(sink.reports.size(), 4u);
  EXPECT_EQ(sink.reports[3][40], 42);
  EXPECT_EQ(Get32(sink.reports[3], 40) & 0xFFFFFF, 13u);
  for (const Bytes &report : sink.reports)
    EXPECT_EQ(report[report.size() - 28 + 1], 202);
}

TEST_F(JitterBufferTest, AudioModeReportedOnlyOnChange) {
  Start();
  for (uint32_t mode : {0u, 2u, 2u, 1u})
    jb.ReportSelvaneAudioMode(mode);
  EXPECT_EQ(sink.modes, (std::vector<uint32_t>{2, 1}));
}

}  // namespace

namespace {

TEST_F(JitterBufferTest, SourceDescriptionCarriesARandomName) {
  std::string names[2];
  for (std::string &name : names) {
    RecordingSink s;
    CQorRTTPJitterBuffer b;
    b.Init(3, &s);
    b.ConnectionStart();
    uint64_t t = VsGetClockTick();
    b.Tick(t + 100);  // the report with its description
    ASSERT_EQ(s.reports.size(), 1u);
    const Bytes &p = s.reports[0];
    ASSERT_EQ(p.size(), 36u + 28u);
    EXPECT_EQ(p[36], 0x81);
    EXPECT_EQ(p[37], 202);
    EXPECT_EQ(Get16(p, 38), 28 / 4 - 1);
    EXPECT_EQ(Get32(p, 40), b.GetOwnSSRC());
    EXPECT_EQ(p[44], 1);
    ASSERT_EQ(p[45], 16);
    name.assign(p.begin() + 46, p.begin() + 62);
    EXPECT_EQ(name, b.GetCName());
    EXPECT_EQ(p[62], 0);
    EXPECT_EQ(p[63], 0);
    // Nothing of an address in it.
    EXPECT_EQ(name.find('@'), std::string::npos);
    EXPECT_EQ(name.find("127."), std::string::npos);
  }
  EXPECT_NE(names[0], names[1]);
}

}  // namespace


namespace {

TEST_F(JitterBufferTest, ReplayedTracesKeepOrderAndReportTheirLoss) {
  struct Case {
    rtp_trace::TTraceSpec::EDelay delay;
    double ms;
  } cases[] = {
      {rtp_trace::TTraceSpec::eHalfNormal, 10},  {rtp_trace::TTraceSpec::eHalfNormal, 40},
      {rtp_trace::TTraceSpec::eExponential, 20},
  };
  for (const Case &c : cases) {
    rtp_trace::TTraceSpec spec;
    spec.delay = c.delay;
    spec.delayMs = c.ms;
    spec.packets = 6000;
    spec.seed = 7;
    rtp_trace::TTrace trace = rtp_trace::MakeTrace(spec);
    rtp_trace::CReplay replay;
    replay.m_change = trace.changeAt;
    rtp_trace::TFigures f = replay.Run(trace, spec.packets);
    const std::string what = std::to_string(c.delay) + "/" + std::to_string(c.ms);
    EXPECT_EQ(f.outOfOrder, 0u) << what;
    EXPECT_EQ(f.duplicatesDelivered, 0u) << what;
    // A packet that spent no longer than the hold time on the way is played;
    // only the two either side of the sender change may go while the buffer
    // follows the new stream, and the start at 65000 wraps within the first
    // sender and costs nothing.
    EXPECT_EQ(f.droppedInTime, 0u) << what << ": " << f.late << " arrived and were never played";
    // The report's cumulative loss of the second sender is the network's own
    // count less the duplicates (RFC 3550 counts them as received).
    ASSERT_EQ(f.rrLost.size(), 1u) << what;
    EXPECT_EQ(f.rrLost[0], trace.droppedAfterChange - trace.duplicatesAfterChange) << what;
    // Nothing is held much beyond the hold time and one tick.
    EXPECT_LE(f.maxHold, 100u + 60u) << what;
  }
}

TEST(NtpLongFixed, EveryDayFrom1900To2100MatchesPython) {
  if (access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "python3 is not installed";
  // Our conversion of every day at 00:00:00.000 and 23:59:59.999.
  std::string ours;
  char line[96];
  for (WORD y = 1900; y <= 2100; ++y) {
    for (WORD m = 1; m <= 12; ++m) {
      static const WORD kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      const WORD days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
      for (WORD d = 1; d <= days; ++d) {
        SYSTEMTIME a = {y, m, 0, d, 0, 0, 0, 0};
        SYSTEMTIME b = {y, m, 0, d, 23, 59, 59, 999};
        NtpLongFixed na(a), nb(b);
        snprintf(line, sizeof line, "%04u-%02u-%02u %u %u %u %u\n", y, m, d, na.seconds, na.fraction, nb.seconds,
                 nb.fraction);
        ours += line;
      }
    }
  }
  // python3's datetime: seconds since 1900 modulo 2^32, the fraction
  // round(ms * 2^32 / 1000).
  const char *script =
      "import datetime\n"
      "e = datetime.datetime(1900, 1, 1)\n"
      "d = datetime.date(1900, 1, 1)\n"
      "f = round(999 * 2**32 / 1000)\n"
      "while d <= datetime.date(2100, 12, 31):\n"
      "    t = datetime.datetime(d.year, d.month, d.day)\n"
      "    s = int((t - e).total_seconds())\n"
      "    print('%s %d %d %d %d' % (d.isoformat(), s % 2**32, 0, (s + 86399) % 2**32, f))\n"
      "    d += datetime.timedelta(days=1)\n";
  char path[] = "/tmp/ntp_days_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, script, strlen(script)), static_cast<ssize_t>(strlen(script)));
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    theirs.append(buf, n);
  pclose(p);
  unlink(path);
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs);
  // The era 1 day: 2036-02-07 06:28:16 is seconds 0 again.
  SYSTEMTIME era = {2036, 2, 0, 7, 6, 28, 16, 0};
  EXPECT_EQ(NtpLongFixed(era).seconds, 0u);
}

}  // namespace

// The RTP manager on its queue thread with recording peers and real loopback
// sockets: ports and their announcement, voice out and in, the peer's source
// checks and port latching, sequence wraps, telephone event pacing, reports,
// and binds retried from the tick without stalling other lines.
#include "rtp_rig.h"

#include <algorithm>
#include <thread>

using namespace rtp_rig;

namespace {

constexpr uint32_t kPeerSSRC = 0x0BADCAFE;

std::string Ready(uint32_t line, uint32_t port) {
  return "IQorSIPProtocol::NotifyRTPReady(" + std::to_string(line) + "," + std::to_string(port) + "," +
         std::to_string(port) + ")";
}

class RtpManagerTest : public RtpManagerRig {};

TEST_F(RtpManagerTest, LinesFindTheirPortsAndAnnounceThem) {
  // Another program holds the base pair: the starting line moves two up.
  Udp holder("0.0.0.0", base_);
  ASSERT_TRUE(holder.Bound());
  rtp_->SetState(1, IQorSIPProtocol::eDialing);
  rtp_->StartRTP(1);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(1,", 1));
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(1,")[0], Ready(1, base_ + 2));
  // A second line finds the next free pair.
  rtp_->SetState(2, IQorSIPProtocol::eIncoming);
  rtp_->StartRTP(2);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(2,", 1));
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(2,")[0], Ready(2, base_ + 4));
  // A repeated start only repeats the announcement.
  rtp_->StartRTP(2);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(2,", 2));
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(2,")[1], Ready(2, base_ + 4));
  // The line's sockets are really bound there.
  Udp taken("0.0.0.0", base_ + 4);
  EXPECT_FALSE(taken.Bound());
}

TEST_F(RtpManagerTest, VoiceGoesOutAndComesInOnlyFromThePeer) {
  Udp peer;
  Connect(1, peer);
  const uint16_t local = static_cast<uint16_t>(base_);
  SendVoice(1, 160, "abcd");
  Bytes p;
  ASSERT_TRUE(peer.Receive(p));
  ASSERT_EQ(p.size(), 16u);
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(Get16(p, 2), 1u);
  EXPECT_EQ(Get32(p, 4), 160u);
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "abcd");

  // From the negotiated address: decoded.
  peer.SendTo(local, Rtp(100, 8000, kPeerSSRC, "one"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,8000,", 1));
  EXPECT_EQ(DecodedHex(calls_.Matching("IQorCodecManager::Decode")[0]), Hex("one"));

  // Another IP, even with the same port number and a run of packets: ignored.
  Udp stranger("127.0.0.2", 0);
  ASSERT_TRUE(stranger.Bound());
  for (uint32_t i = 0; i < 20; ++i)
    stranger.SendTo(local, Rtp(101 + i, 8160 + 160 * i, 0x3333, "evil"));
  // Packets with old numbers, however many, reset nothing.
  for (uint32_t i = 0; i < 12; ++i)
    peer.SendTo(local, Rtp(80 + i, 4000, kPeerSSRC, "old"));
  peer.SendTo(local, Rtp(101, 8160, kPeerSSRC, "two"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,8160,", 1));
  for (const std::string &c : calls_.Matching("IQorCodecManager::Decode"))
    EXPECT_TRUE(DecodedHex(c) == Hex("one") || DecodedHex(c) == Hex("two")) << c;
  EXPECT_EQ(calls_.Matching("IQorCodecManager::Decode").size(), 2u);
  // Our stream still goes to the negotiated port.
  peer.Drain();
  SendVoice(1, 320, "efgh");
  ASSERT_TRUE(peer.Receive(p));
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "efgh");
  // No decoding outside the states that take media.
  rtp_->SetState(1, IQorSIPProtocol::eRinging);
  peer.SendTo(local, Rtp(102, 8320, kPeerSSRC, "three"));
  SendVoice(1, 480, "ijkl");
  EXPECT_FALSE(peer.Receive(p, 300));
  EXPECT_EQ(calls_.Matching("IQorCodecManager::Decode").size(), 2u);
}

TEST_F(RtpManagerTest, ANewPortOfThePeerIsLatchedOnceAfterAStream) {
  Udp peer;
  Connect(1, peer);
  const uint16_t local = static_cast<uint16_t>(base_);
  Udp moved;  // the peer's NAT picked another port
  // Packets out of sequence from the new port never latch it.
  for (uint32_t i = 0; i < 10; ++i)
    moved.SendTo(local, Rtp(500 + 2 * i, 160 * i, kPeerSSRC, "x"));
  // A stream of packets in sequence: after a few it is taken.
  for (uint32_t i = 0; i < 10; ++i)
    moved.SendTo(local, Rtp(1000 + i, 16000 + 160 * i, kPeerSSRC, "y" + std::to_string(i)));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 6));
  ASSERT_TRUE(calls_.WaitCount("IQorAudioManager::RequestForceLastWasVoice(1,1)", 1));
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode");
  ASSERT_EQ(decoded.size(), 6u);
  EXPECT_EQ(DecodedHex(decoded[0]), Hex("y4"));
  // Our stream follows it.
  SendVoice(1, 160, "to-new");
  Bytes p;
  ASSERT_TRUE(moved.Receive(p));
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "to-new");
  // Only once: a third port is never taken, however regular.
  Udp third;
  for (uint32_t i = 0; i < 10; ++i)
    third.SendTo(local, Rtp(1010 + i, 17600 + 160 * i, kPeerSSRC, "z"));
  moved.SendTo(local, Rtp(1020, 19200, kPeerSSRC, "last"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,19200,", 1));
  EXPECT_EQ(calls_.Matching("IQorCodecManager::Decode").size(), 7u);
  SendVoice(1, 320, "still");
  ASSERT_TRUE(moved.Receive(p));
  EXPECT_FALSE(third.Receive(p, 200));
}

TEST_F(RtpManagerTest, ASequenceWrapLosesNothing) {
  Udp peer;
  Connect(1, peer);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < 40; ++i)
    order.push_back(i);
  std::swap(order[19], order[20]);  // 0 comes before 65535
  for (uint32_t i : order) {
    const uint32_t seq = (65516 + i) & 0xFFFF;
    peer.SendTo(static_cast<uint16_t>(base_), Rtp(seq, 160 * i, kPeerSSRC, std::to_string(i)));
  }
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 40));
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode");
  ASSERT_EQ(decoded.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i)
    EXPECT_EQ(DecodedHex(decoded[i]), Hex(std::to_string(i))) << i;
}

TEST_F(RtpManagerTest, TelephoneEventsAreSpacedByFramesAndVoiceKeepsFlowing) {
  Udp peer;
  Connect(1, peer);
  Udp other;
  Connect(2, other);
  // The far end notes when each event packet arrives.
  std::vector<uint64_t> events;
  std::thread reader([&] {
    Bytes p;
    uint64_t at = 0;
    while (events.size() < 7 && peer.Receive(p, 1500, &at))
      if (p.size() == 16)
        events.push_back(at);
  });
  rtp_->RequestDTMF(1, IQorSIPProtocol::eDTMF5);
  // Line 2 keeps sending meanwhile, one frame per 20 ms.
  uint64_t largestVoiceDelay = 0;
  for (uint32_t i = 0; i < 12; ++i) {
    const uint64_t sent = VsGetClockTick();
    SendVoice(2, 160 * i, "v");
    Bytes v;
    uint64_t at = 0;
    if (other.Receive(v, 1000, &at))
      largestVoiceDelay = std::max<uint64_t>(largestVoiceDelay, at - sent);
    usleep(20000);
  }
  reader.join();
  // 800 samples in 160-sample frames: 5 packets and two more end packets.
  ASSERT_EQ(events.size(), 7u);
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i] - events[i - 1], 12u) << i;
    EXPECT_LE(events[i] - events[i - 1], 45u) << i;
  }
  EXPECT_LE(largestVoiceDelay, 40u);
}

TEST_F(RtpManagerTest, ReportsGoToThePeersReportPortWithItsSender) {
  Udp peer;
  Udp peerReports("127.0.0.1", static_cast<uint16_t>(peer.Port() + 1));
  if (!peerReports.Bound())
    GTEST_SKIP() << "the port above the peer's is taken";
  Connect(1, peer);
  for (uint32_t i = 0; i < 50; ++i)
    peer.SendTo(static_cast<uint16_t>(base_), Rtp(7 + i + (i >= 10), 160 * i, kPeerSSRC, "a"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 50));
  // The first report goes at the first tick after the start; wait for one
  // that covers the stream.
  Bytes r;
  bool found = false;
  for (int tries = 0; tries < 10 && !found; ++tries) {
    ASSERT_TRUE(peerReports.Receive(r, 7000));
    found = r.size() >= 60 && Get32(r, 36) == kPeerSSRC;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(r[1], 200);
  EXPECT_EQ(r[0] & 0x1F, 0);  // no block about ourselves
  EXPECT_EQ(r[29], 201);
  EXPECT_EQ(Get32(r, 40) & 0xFFFFFF, 1u);  // one lost
  EXPECT_EQ(Get32(r, 44), 7u + 50);
}

TEST_F(RtpManagerTest, BindRetriesRunFromTheTickAndEnd) {
  Udp peer;
  Connect(2, peer);  // on base, base + 1
  // A line that should run but whose ports are taken (by line 2): it retries
  // the same pair from the tick, never blocking the thread, and gives up in
  // the end.
  rtp_->SetState(1, IQorSIPProtocol::eIncomingWaiting);
  rtp_->StartRTP(1);
  uint64_t largest = 0;
  const uint64_t until = VsGetClockTick() + 1000;
  for (uint32_t i = 0; VsGetClockTick() < until; ++i) {
    const uint64_t sent = VsGetClockTick();
    SendVoice(2, 160 * i, "v");
    Bytes v;
    uint64_t at = 0;
    ASSERT_TRUE(peer.Receive(v, 1000, &at));
    largest = std::max<uint64_t>(largest, at - sent);
    usleep(20000);
  }
  EXPECT_LE(largest, 40u);
  EXPECT_TRUE(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(1,").empty());
  // After the limit it stops trying: freeing the ports later changes nothing.
  usleep((CQorRTPManager::kMaxBindRetries * 70 + 300) * 1000);
  rtp_->NotifyLineHungUp(2);
  usleep(500000);
  EXPECT_TRUE(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(1,").empty());
  Udp freed("0.0.0.0", static_cast<uint16_t>(base_));
  EXPECT_TRUE(freed.Bound());
}

}  // namespace

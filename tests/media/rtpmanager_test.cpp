// The RTP manager on its queue thread with recording peers and real loopback
// sockets: ports and their announcement, voice out and in, the peer's source
// checks and port latching, sequence wraps, telephone event pacing, reports,
// and binds retried from the tick without stalling other lines.
#include "bounded_wait.h"
#include "nat/stund_peer.h"
#include "rtp_rig.h"
#include "rtp_trace.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace rtp_rig;

namespace {

constexpr uint32_t kPeerSSRC = 0x0BADCAFE;

std::string Ready(uint32_t line, uint32_t port) {
  return "IQorSIPProtocol::NotifyRTPReady(" + std::to_string(line) + "," + std::to_string(port) + "," +
         std::to_string(port) + ")";
}

class RtpManagerTest : public RtpManagerRig {
 protected:
  // The local RTP port the line announced.
  uint16_t ReadyPort(uint32_t line) {
    const std::string prefix = "IQorSIPProtocol::NotifyRTPReady(" + std::to_string(line) + ",";
    std::vector<std::string> ready = calls_.Matching(prefix);
    return ready.empty() ? 0 : static_cast<uint16_t>(std::stoul(ready.back().substr(prefix.size())));
  }
};

TEST_F(RtpManagerTest, LinesFindTheirPortsAndAnnounceThem) {
  // Another program holds the base pair: the starting line moves two up.
  Udp holder("0.0.0.0", base_);
  ASSERT_TRUE(holder.Bound());
  rtp_->SetState(1, IQorSIPProtocol::eDialingStartingRTP);
  rtp_->StartRTP(1);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(1,", 1));
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(1,")[0], Ready(1, base_ + 2));
  // A second line finds the next free pair.
  rtp_->SetState(2, IQorSIPProtocol::eIncomingStartingRTP);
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

// With no line the manager sets no time-out, so an idle phone is not woken
// for it; a line brings its tick and hanging the line up takes it away.
TEST_F(RtpManagerTest, TheTickRunsOnlyWhileALineExists) {
  auto pending = [] { return VsGetCVsTimer()->GetPendingCount(); };
  EXPECT_EQ(pending(), 0u) << "started without a line";
  rtp_->SetState(1, IQorSIPProtocol::eDialingStartingRTP);
  rtp_->StartRTP(1);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(1,", 1));
  EXPECT_EQ(pending(), 1u) << "a line";
  rtp_->NotifyLineHungUp(1);
  EXPECT_TRUE(bounded_wait::PollUntil([&] { return pending() == 0; }, 5000, 5)) << "after the hang-up";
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
  const uint32_t firstSeq = Get16(p, 2);
  const uint32_t firstTimestamp = Get32(p, 4);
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
  EXPECT_EQ(Get16(p, 2), (firstSeq + 1) & 0xFFFF);
  EXPECT_EQ(Get32(p, 4), firstTimestamp + 160);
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
  // A stream of packets in sequence, paced as one: after a few it is taken.
  for (uint32_t i = 0; i < 15; ++i) {
    moved.SendTo(local, Rtp(1000 + i, 16000 + 160 * i, kPeerSSRC, "y" + std::to_string(i)));
    usleep(20000);
  }
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,18240,", 1));
  ASSERT_TRUE(calls_.WaitCount("IQorAudioManager::RequestForceLastWasVoice(1,1)", 1));
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode");
  // The run lasts a while before it is believed; from then on all is heard.
  ASSERT_LE(decoded.size(), 11u);
  for (size_t i = 0; i < decoded.size(); ++i)
    EXPECT_EQ(DecodedHex(decoded[i]), Hex("y" + std::to_string(15 - decoded.size() + i))) << i;
  const size_t heardBefore = decoded.size();
  // Our stream follows it.
  SendVoice(1, 160, "to-new");
  Bytes p;
  ASSERT_TRUE(moved.Receive(p));
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "to-new");
  // A burst from a third port moves nothing, though it goes on with the
  // stream: the port in use has only just been heard.
  Udp third;
  for (uint32_t i = 0; i < 10; ++i)
    third.SendTo(local, Rtp(1015 + i, 18400 + 160 * i, kPeerSSRC, "z"));
  moved.SendTo(local, Rtp(1025, 20000, kPeerSSRC, "last"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,20000,", 1));
  EXPECT_EQ(calls_.Matching("IQorCodecManager::Decode").size(), heardBefore + 1);
  SendVoice(1, 320, "still");
  ASSERT_TRUE(moved.Receive(p));
  EXPECT_FALSE(third.Receive(p, 200));
}

TEST_F(RtpManagerTest, APeerSendingFromAnotherAddressIsHeardBothWays) {
  // A NAT or a multi-homed host: the SDP names one address, packets leave
  // from another, and nothing ever comes from the one named.
  Udp announced;
  Connect(1, announced);
  const uint16_t local = static_cast<uint16_t>(base_);
  Udp real("127.0.0.2", 0);
  ASSERT_TRUE(real.Bound());
  for (uint32_t i = 0; i < 15; ++i) {
    real.SendTo(local, Rtp(300 + i, 4000 + 160 * i, kPeerSSRC, "n" + std::to_string(i)));
    usleep(20000);
  }
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,6240,", 1));
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode");
  // The run lasts a while before it is believed; from then on all is heard.
  ASSERT_LE(decoded.size(), 11u);
  for (size_t i = 0; i < decoded.size(); ++i)
    EXPECT_EQ(DecodedHex(decoded[i]), Hex("n" + std::to_string(15 - decoded.size() + i))) << i;
  EXPECT_EQ(calls_.Matching("IQorAudioManager::RequestForceLastWasVoice(1,1)").size(), 1u);
  // Our stream goes back where the packets come from.
  announced.Drain();
  SendVoice(1, 160, "back");
  Bytes p;
  ASSERT_TRUE(real.Receive(p));
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "back");
  EXPECT_FALSE(announced.Receive(p, 100));
  // A new offer names the peer afresh: it is learned again, here with a new
  // stream of the address the SDP now names.
  Udp renumbered;
  rtp_->NotifyPeerRTPPort(1, CVsIPAddress(0x7F000001u, renumbered.Port()));
  renumbered.SendTo(local, Rtp(9, 800, 0x5151, "renegotiated"));
  renumbered.SendTo(local, Rtp(10, 960, 0x5151, "renegotiated"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,960,", 1));
  real.Drain();
  SendVoice(1, 320, "again");
  ASSERT_TRUE(renumbered.Receive(p));
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "again");
  EXPECT_FALSE(real.Receive(p, 100));
}

TEST_F(RtpManagerTest, OnceMediaFlowsNoOtherSourceOrSenderIsTaken) {
  Udp peer;
  Connect(1, peer);
  const uint16_t local = static_cast<uint16_t>(base_);
  uint32_t seq = 2000;
  auto fromPeer = [&](const std::string &text) {
    peer.SendTo(local, Rtp(seq, 160 * seq, kPeerSSRC, text));
    seq += 1;
  };
  for (int i = 0; i < 6; ++i)
    fromPeer("real");
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 6));
  struct Case {
    const char *name;
    const char *ip;
    uint32_t ssrc;
  };
  const Case cases[] = {
      {"forged from a new port of the peer's address", "127.0.0.1", kPeerSSRC},
      {"forged from another address", "127.0.0.3", kPeerSSRC},
      {"a stranger's stream", "127.0.0.1", 0x7777},
  };
  for (const Case &c : cases) {
    Udp forger(c.ip, 0);
    ASSERT_TRUE(forger.Bound()) << c.name;
    // Valid numbers following the peer's own, many more than a latch needs.
    for (uint32_t i = 0; i < 20; ++i)
      forger.SendTo(local, Rtp(seq + i, 160 * (seq + i), c.ssrc, "forged"));
    fromPeer("real");
    const size_t expected = 7 + (&c - cases);
    ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", expected)) << c.name;
    // Our stream stays with the peer.
    peer.Drain();
    SendVoice(1, 160 * seq, "ours");
    Bytes p;
    ASSERT_TRUE(peer.Receive(p)) << c.name;
    EXPECT_EQ(std::string(p.begin() + 12, p.end()), "ours") << c.name;
    EXPECT_FALSE(forger.Receive(p, 50)) << c.name;
  }
  fromPeer("real");
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 10));
  for (const std::string &c : calls_.Matching("IQorCodecManager::Decode"))
    EXPECT_EQ(DecodedHex(c), Hex("real")) << c;
  EXPECT_EQ(calls_.Matching("IQorCodecManager::Decode").size(), 10u);
  EXPECT_TRUE(calls_.Matching("IQorAudioManager::RequestForceLastWasVoice").empty());
}

// A PBX or SBC that switches media (music on hold, a transfer) starts a new
// SSRC from the same socket without a new offer: it is a new stream, heard,
// and so is the old one when it comes back.
TEST_F(RtpManagerTest, ANewStreamFromThePeersSourceIsHeard) {
  Udp peer;
  Connect(1, peer);
  const uint16_t local = static_cast<uint16_t>(base_);
  for (uint32_t i = 0; i < 6; ++i)
    peer.SendTo(local, Rtp(2000 + i, 160 * i, kPeerSSRC, "call"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 6));
  // Its own numbering and timeline.
  for (uint32_t i = 0; i < 10; ++i)
    peer.SendTo(local, Rtp(40000 + i, 900000 + 160 * i, 0x4242, "music"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,901440,", 1));
  // The call's stream again, where it left off in time.
  for (uint32_t i = 0; i < 6; ++i)
    peer.SendTo(local, Rtp(2006 + i, 160 * (16 + i), kPeerSSRC, "back"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,0,3360,", 1));
  size_t music = 0, back = 0;
  for (const std::string &c : calls_.Matching("IQorCodecManager::Decode")) {
    music += DecodedHex(c) == Hex("music");
    back += DecodedHex(c) == Hex("back");
  }
  // A lone packet of a new stream does not switch: the first of each waits
  // for the next.
  EXPECT_GE(music, 9u);
  EXPECT_GE(back, 5u);
  // Our stream stays where it was.
  SendVoice(1, 160, "ours");
  Bytes p;
  ASSERT_TRUE(peer.Receive(p));
  EXPECT_EQ(std::string(p.begin() + 12, p.end()), "ours");
}

// A NAT that rebinds (an idle timer, a router restart) moves the peer's
// packets to a new source port of the same address: the same SSRC, the
// sequence going on, nothing more from the old port. The call follows it
// both ways. Anything short of that is not taken: the old port still
// talking, another SSRC, numbers that do not go on, another address.
TEST_F(RtpManagerTest, TheStreamFollowsANatRebindingOfThePeer) {
  struct Case {
    const char *name;
    const char *ip;
    uint32_t ssrc;
    uint32_t seqSkip;  // numbers missing before the new port's first packet
    bool oldTalks;     // the old port goes on meanwhile
    bool followed;
    // The new port's first packets come late and at once, as to a phone
    // kept off the CPU: it follows on the packets after them, however many
    // of the bunch it lets go while it makes sure of the new source.
    uint32_t bunched = 0;
  };
  const Case cases[] = {
      {"rebinding", "127.0.0.1", kPeerSSRC, 0, false, true},
      {"rebinding after losses", "127.0.0.1", kPeerSSRC, 40, false, true},
      {"rebinding, its first packets late and bunched", "127.0.0.1", kPeerSSRC, 0, false, true, 8},
      {"the old port still talks", "127.0.0.1", kPeerSSRC, 0, true, false},
      {"another SSRC", "127.0.0.1", 0x5555, 0, false, false},
      {"numbers far off", "127.0.0.1", kPeerSSRC, 20000, false, false},
      {"another address", "127.0.0.4", kPeerSSRC, 0, false, false},
  };
  uint32_t line = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    line += 1;
    const std::string decode = "IQorCodecManager::Decode(" + std::to_string(line) + ",";
    Udp peer, moved(c.ip, 0);
    ASSERT_TRUE(moved.Bound());
    Connect(line, peer);
    const uint16_t port = ReadyPort(line);
    uint32_t seq = 100;
    for (; seq < 106; ++seq)
      peer.SendTo(port, Rtp(seq, 160 * seq, kPeerSSRC, "old"));
    ASSERT_TRUE(calls_.WaitCount(decode, 6));
    // A stream paced as a real one, well past the time a move needs.
    seq += c.seqSkip;
    if (c.bunched)
      usleep(200000);
    for (uint32_t i = 0; i < 25; ++i, ++seq) {
      moved.SendTo(port, Rtp(seq, 160 * seq, c.ssrc, "moved"));
      if (c.oldTalks)
        peer.SendTo(port, Rtp(seq, 160 * seq, kPeerSSRC, "old"));
      if (i + 1 >= c.bunched)
        usleep(20000);
    }
    // The last one after everything else: once it is decoded, all has been read.
    Udp &last = c.followed ? moved : peer;
    const uint32_t lastSeq = c.followed ? seq : 106 + 25;
    last.SendTo(port, Rtp(lastSeq, 160 * lastSeq, kPeerSSRC, "mark"));
    ASSERT_TRUE(calls_.WaitCount(decode + "0," + std::to_string(160 * lastSeq) + ",", 1));
    size_t heard = 0;
    for (const std::string &d : calls_.Matching(decode))
      heard += DecodedHex(d) == Hex("moved");
    peer.Drain();
    SendVoice(line, 160, "ours");
    Bytes p;
    if (c.followed) {
      // A few packets go while the old port's silence is made sure of.
      EXPECT_GE(heard, c.bunched ? 5u : 15u);
      ASSERT_TRUE(moved.Receive(p));
      EXPECT_EQ(std::string(p.begin() + 12, p.end()), "ours");
      EXPECT_FALSE(peer.Receive(p, 100));
    } else {
      EXPECT_EQ(heard, 0u);
      ASSERT_TRUE(peer.Receive(p));
      EXPECT_EQ(std::string(p.begin() + 12, p.end()), "ours");
      EXPECT_FALSE(moved.Receive(p, 100));
    }
    rtp_->NotifyLineHungUp(line);
  }
}

TEST_F(RtpManagerTest, ACallWhosePeerFallsSilentEndsUnlessOnHold) {
  QorSetIniDWORD("settings:EndCallWithoutMediaAfterMilliseconds", 3000, true);
  rtp_->NotifyReloadSettings();
  const uint16_t local = static_cast<uint16_t>(base_);
  // Line 1 is on hold and line 3's peer keeps talking: neither may end when
  // line 2, whose peer spoke a little and then vanished, does.
  Udp held, talking, vanished;
  Connect(1, held, IQorSIPProtocol::eCallOnHold);
  Connect(2, vanished);
  Connect(3, talking);
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    for (uint32_t i = 0; !stop; ++i) {
      talking.SendTo(static_cast<uint16_t>(local + 4), Rtp(i, 160 * i, 0x3333, "t"));
      usleep(20000);
    }
  });
  for (uint32_t i = 0; i < 3; ++i)
    vanished.SendTo(static_cast<uint16_t>(local + 2), Rtp(i, 160 * i, 0x2222, "v"));
  // Sent before it arrived: the time-out counts from no earlier than this.
  const uint64_t lastHeard = VsGetClockTick();
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(2,", 3));
  const bool ended = calls_.WaitCount("IQorSIPProtocol::RequestLineHangup(2)", 1, 20000);
  const uint64_t endedAt = VsGetClockTick();
  stop = true;
  talker.join();
  ASSERT_TRUE(ended);
  EXPECT_GE(endedAt - lastHeard, 3000u - 60u);
  std::vector<std::string> messages = calls_.Matching("IQorSIPUI::NotifyLineMessage(2,4,");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("nothing heard"), std::string::npos) << messages[0];
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::RequestLineHangup").size(), 1u);
  EXPECT_TRUE(calls_.Matching("IQorSIPUI::NotifyLineMessage(1,").empty());
  EXPECT_TRUE(calls_.Matching("IQorSIPUI::NotifyLineMessage(3,").empty());
}

TEST_F(RtpManagerTest, AnAnsweredCallHearsTheCallerBeforeItsAck) {
  // The caller sends as soon as it has our 200; its ACK comes later.
  Udp peer;
  Connect(1, peer, IQorSIPProtocol::eAnswering);
  const uint16_t local = static_cast<uint16_t>(base_);
  for (uint32_t i = 0; i < 5; ++i)
    peer.SendTo(local, Rtp(50 + i, 160 * i, kPeerSSRC, "a" + std::to_string(i)));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,", 5));
  SendVoice(1, 160, "first");
  Bytes p;
  ASSERT_TRUE(peer.Receive(p));
  const uint32_t seq = Get16(p, 2), ssrc = Get32(p, 8);
  // The ACK: the same streams go on, nothing restarts or is lost.
  rtp_->SetState(1, IQorSIPProtocol::eConnected);
  for (uint32_t i = 5; i < 10; ++i)
    peer.SendTo(local, Rtp(50 + i, 160 * i, kPeerSSRC, "a" + std::to_string(i)));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,", 10));
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode(1,");
  ASSERT_EQ(decoded.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(DecodedHex(decoded[i]), Hex("a" + std::to_string(i))) << i;
  SendVoice(1, 320, "second");
  ASSERT_TRUE(peer.Receive(p));
  EXPECT_EQ(Get16(p, 2), (seq + 1) & 0xFFFF);
  EXPECT_EQ(Get32(p, 8), ssrc);
}

TEST_F(RtpManagerTest, ACalledPeerIsHeardFromItsFirstPacketThoughItsAnswerIsTakenInLate) {
  // The called peer sends as soon as it answers; the answer reaches us later
  // (a proxy in between, a busy machine). What came meanwhile is heard first.
  Udp peer, marker;
  rtp_->SetState(1, IQorSIPProtocol::eDialingStartingRTP);
  rtp_->StartRTP(1);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(1,", 1));
  rtp_->SetState(1, IQorSIPProtocol::eRinging);
  Connect(2, marker);
  const uint16_t local = static_cast<uint16_t>(base_);
  for (uint32_t i = 0; i < 5; ++i)
    peer.SendTo(local, Rtp(70 + i, 1600 + 160 * i, kPeerSSRC, "e" + std::to_string(i)));
  // Line 2's packet, sent after them, is decoded once they have been read.
  marker.SendTo(static_cast<uint16_t>(base_ + 2), Rtp(1, 160, kPeerSSRC, "mark"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(2,", 1));
  EXPECT_TRUE(calls_.Matching("IQorCodecManager::Decode(1,").empty()) << "nothing is played while ringing";
  // The answer: the peer's address and codecs, then the call is up.
  rtp_->NotifyPayloadNumber(1, 0, 0, 0);
  rtp_->NotifyPeerRTPPort(1, CVsIPAddress(0x7F000001u, peer.Port()));
  rtp_->SetState(1, IQorSIPProtocol::eConnected);
  for (uint32_t i = 5; i < 8; ++i)
    peer.SendTo(local, Rtp(70 + i, 1600 + 160 * i, kPeerSSRC, "e" + std::to_string(i)));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode(1,", 8));
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode(1,");
  ASSERT_EQ(decoded.size(), 8u);
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(DecodedHex(decoded[i]), Hex("e" + std::to_string(i))) << i;
}

// Packets that come before the answer do not choose the peer on their own:
// a stranger who sends to our port while the call rings, or during early
// media, takes neither the call's audio nor our voice; the address the answer
// names is preferred, and a peer behind NAT that never sends from it is still
// heard once the call is up.
TEST_F(RtpManagerTest, PacketsBeforeTheAnswerDoNotChooseThePeer) {
  struct Case {
    const char *name;
    IQorSIPProtocol::ESIPConnectionState before;
    bool strangerAfterToo;  // the stranger keeps sending once the call is up
    bool peerBehindNat;     // the peer sends from an address the answer does not name
  };
  const Case cases[] = {
      {"a stranger while ringing", IQorSIPProtocol::eRinging, false, false},
      {"a stranger while ringing and after", IQorSIPProtocol::eRinging, true, false},
      {"a stranger during early media", IQorSIPProtocol::eTryingSessionProgress, false, false},
      {"a peer behind NAT sends early", IQorSIPProtocol::eRinging, false, true},
  };
  // Its packets, sent after another line's, are decoded once those have been read.
  Udp markerPeer;
  Connect(10, markerPeer);
  const uint16_t markerPort = ReadyPort(10);
  uint32_t markerSeq = 1;
  auto flush = [&] {
    markerPeer.SendTo(markerPort, Rtp(markerSeq, 160 * markerSeq, kPeerSSRC, "mark"));
    const bool read = calls_.WaitCount("IQorCodecManager::Decode(10,0," + std::to_string(160 * markerSeq) + ",", 1);
    markerSeq += 1;
    return read;
  };
  uint32_t line = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    line += 1;
    const std::string decode = "IQorCodecManager::Decode(" + std::to_string(line) + ",";
    Udp stranger("127.0.0.5", 0), announced, natted("127.0.0.2", 0);
    ASSERT_TRUE(stranger.Bound());
    ASSERT_TRUE(natted.Bound());
    Udp &peer = c.peerBehindNat ? natted : announced;
    Udp &early = c.peerBehindNat ? natted : stranger;
    rtp_->SetState(line, IQorSIPProtocol::eDialingStartingRTP);
    rtp_->StartRTP(line);
    ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(" + std::to_string(line) + ",", 1));
    const uint16_t port = ReadyPort(line);
    rtp_->NotifyPayloadNumber(line, 0, 0, 0);
    if (c.before == IQorSIPProtocol::eTryingSessionProgress)
      rtp_->NotifyPeerRTPPort(line, CVsIPAddress(0x7F000001u, announced.Port()));
    rtp_->SetState(line, c.before);
    // Many more packets in sequence than a latch needs, paced as a real
    // stream over longer than one must last.
    for (uint32_t i = 0; i < 10; ++i) {
      early.SendTo(port, Rtp(500 + i, 160 * i, 0x6666, "early"));
      usleep(20000);
    }
    ASSERT_TRUE(flush());
    // The answer names the peer's address; the call is up.
    rtp_->NotifyPeerRTPPort(line, CVsIPAddress(0x7F000001u, announced.Port()));
    rtp_->SetState(line, IQorSIPProtocol::eConnected);
    // Paced as real streams: a peer behind NAT is taken once its stream has
    // lasted a little.
    for (uint32_t i = 0; i < 12; ++i) {
      if (c.strangerAfterToo)
        stranger.SendTo(port, Rtp(510 + i, 160 * (10 + i), 0x6666, "early"));
      peer.SendTo(port, Rtp(70 + i, 16000 + 160 * i, kPeerSSRC, "peer"));
      usleep(20000);
    }
    // The peer's last packet came last to the line's port.
    ASSERT_TRUE(calls_.WaitCount(decode + "0," + std::to_string(16000 + 160 * 11) + ",", 1));
    size_t heard = 0, strangerHeard = 0;
    for (const std::string &d : calls_.Matching(decode)) {
      heard += DecodedHex(d) == Hex("peer");
      strangerHeard += DecodedHex(d) == Hex("early") && !c.peerBehindNat;
    }
    EXPECT_EQ(strangerHeard, 0u);
    EXPECT_GE(heard, c.peerBehindNat ? 2u : 12u);
    // Our voice goes to the peer only.
    SendVoice(line, 160, "ours");
    Bytes p;
    ASSERT_TRUE(peer.Receive(p));
    EXPECT_EQ(std::string(p.begin() + 12, p.end()), "ours");
    if (!c.peerBehindNat) {
      EXPECT_FALSE(stranger.Receive(p, 100));
    }
    rtp_->NotifyLineHungUp(line);
  }
}

TEST_F(RtpManagerTest, ASecurityKeyAnnouncesNoProtection) {
  // Media is never encrypted, so storing a key must not tell the user or the
  // audio manager that the call is protected.
  Udp peer;
  Connect(1, peer);
  rtp_->SetSecurityKey(1, "secret");
  rtp_->SetSecurityKey(1, "");
  SendVoice(1, 160, "after");
  Bytes p;
  ASSERT_TRUE(peer.Receive(p));  // the calls before it have been handled
  EXPECT_TRUE(calls_.Matching("IQorAudioManager::NotifySelvaneAudioMode").empty());
  EXPECT_TRUE(calls_.Matching("IQorSIPUI::NotifyLineMessage").empty());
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
  // The built-in event length: 2800 samples, 18 packets of 160 and two more
  // end packets, 350 ms of tone.
  QorSetIniDWORD("settings:DTMFToneLengthInSamples", 2800, true);
  Udp peer;
  Connect(1, peer);
  Udp other;
  Connect(2, other);
  // The far end notes when each event packet arrives.
  std::vector<uint64_t> events;
  std::thread reader([&] {
    Bytes p;
    uint64_t at = 0;
    while (events.size() < 20 && peer.Receive(p, 1500, &at))
      if (p.size() == 16)
        events.push_back(at);
  });
  rtp_->RequestDTMF(1, IQorSIPProtocol::eDTMF5);
  // Line 2 keeps sending meanwhile, one frame per 20 ms, and its frames are
  // not held up behind the event.
  uint64_t largestVoiceDelay = 0;
  std::vector<uint64_t> voiceArrivals;
  for (uint32_t i = 0; i < 25; ++i) {
    const uint64_t sent = VsGetClockTick();
    SendVoice(2, 160 * i, "v");
    Bytes v;
    uint64_t at = 0;
    if (other.Receive(v, 1000, &at)) {
      largestVoiceDelay = std::max<uint64_t>(largestVoiceDelay, at - sent);
      voiceArrivals.push_back(at);
    }
    usleep(20000);
  }
  reader.join();
  ASSERT_EQ(events.size(), 20u);
  // One frame apart: 19 gaps of 20 ms, not a burst of 6 ms steps. A loaded
  // machine may stretch gaps, never shorten them, so only the floor is firm.
  const double mean = double(events.back() - events.front()) / 19;
  EXPECT_GE(mean, 17.0);
  // Voice is not held behind the event's packets: frames arrive while they
  // are still coming.
  size_t between = 0;
  for (uint64_t at : voiceArrivals)
    between += at > events.front() && at < events.back();
  EXPECT_GT(between, 0u) << "voice waited for the event; largest delay " << largestVoiceDelay << " ms";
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
    // A report built while the stream was still arriving covers part of it.
    found = r.size() >= 60 && Get32(r, 36) == kPeerSSRC && Get32(r, 44) == 7u + 50;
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
  rtp_->SetState(1, IQorSIPProtocol::eIncomingRTPReady);
  rtp_->StartRTP(1);
  uint32_t frames = 0, late = 0;
  const uint64_t until = VsGetClockTick() + 1000;
  for (uint32_t i = 0; VsGetClockTick() < until; ++i) {
    const uint64_t sent = VsGetClockTick();
    SendVoice(2, 160 * i, "v");
    Bytes v;
    uint64_t at = 0;
    ASSERT_TRUE(peer.Receive(v, 1000, &at));
    ++frames;
    if (at - sent > 40)
      ++late;
    usleep(20000);
  }
  // A 50 ms wait per attempt on the thread would hold many frames up; a
  // loaded machine delays a few now and then.
  EXPECT_LE(late * 10, frames) << late << " of " << frames << " frames late";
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

namespace {

// A capture file of raw IPv4 frames (link type 101), fields little-endian.
class Pcap {
 public:
  Pcap() {
    U32(0xa1b2c3d4);
    U16(2);
    U16(4);
    U32(0);
    U32(0);
    U32(65535);
    U32(101);
  }
  void AddUDP(const Bytes &payload, uint16_t sport, uint16_t dport) {
    const size_t total = 28 + payload.size();
    Bytes ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
      sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16)
      sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    ip[10] = uint8_t(sum >> 8);
    ip[11] = uint8_t(sum);
    const size_t udp = 8 + payload.size();
    Bytes u = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), uint8_t(udp >> 8),
               uint8_t(udp), 0, 0};
    ip.insert(ip.end(), u.begin(), u.end());
    ip.insert(ip.end(), payload.begin(), payload.end());
    U32(++m_seconds);
    U32(0);
    U32(static_cast<uint32_t>(ip.size()));
    U32(static_cast<uint32_t>(ip.size()));
    bytes.append(ip.begin(), ip.end());
  }
  std::string bytes;

 private:
  uint32_t m_seconds = 1000;
  void U16(uint16_t v) {
    bytes += char(v & 0xff);
    bytes += char(v >> 8);
  }
  void U32(uint32_t v) {
    U16(uint16_t(v & 0xffff));
    U16(uint16_t(v >> 16));
  }
};

// Runs a program with an argument vector; its standard output.
std::string RunProgram(const std::vector<std::string> &args) {
  int fds[2];
  if (pipe(fds) != 0)
    return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    FILE *null = freopen("/dev/null", "w", stderr);
    (void)null;
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::vector<std::vector<std::string>> Rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos)
        break;
      start = tab + 1;
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST_F(RtpManagerTest, TsharkDecodesOurRtpEventsAndReports) {
  if (access("/usr/bin/tshark", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed";
  Udp peer;
  Udp peerReports("127.0.0.1", static_cast<uint16_t>(peer.Port() + 1));
  if (!peerReports.Bound())
    GTEST_SKIP() << "the port above the peer's is taken";
  Connect(1, peer);
  // Some of the peer's audio, with one packet lost, so the report has a block.
  for (uint32_t i = 0; i < 20; ++i)
    if (i != 5)
      peer.SendTo(static_cast<uint16_t>(base_), Rtp(65530 + i, 160 * i, kPeerSSRC, "a"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 19));
  Pcap pcap;
  Bytes p;
  for (uint32_t i = 0; i < 5; ++i) {
    SendVoice(1, 160 * (i + 1), "voice-frame");
    ASSERT_TRUE(peer.Receive(p));
    pcap.AddUDP(p, static_cast<uint16_t>(base_), peer.Port());
  }
  rtp_->RequestDTMF(1, IQorSIPProtocol::eDTMFStar);
  for (uint32_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(peer.Receive(p));
    pcap.AddUDP(p, static_cast<uint16_t>(base_), peer.Port());
  }
  // A report and, on the next tick, a report with the source description;
  // wait for the pair that covers the peer's stream.
  bool sdes = false;
  for (int i = 0; i < 12 && !sdes; ++i) {
    ASSERT_TRUE(peerReports.Receive(p, 7000));
    if (p.size() > 60 && Get32(p, 36) == kPeerSSRC && Get32(p, 44) == 65536u + 13) {
      pcap.AddUDP(p, static_cast<uint16_t>(base_ + 1), peerReports.Port());
      sdes = true;
    }
  }
  ASSERT_TRUE(sdes);
  char tmpl[] = "/tmp/rtp_tshark_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/x.pcap";
  std::ofstream(path, std::ios::binary) << pcap.bytes;
  const std::string rtpPort = std::to_string(peer.Port());
  const std::string rtcpPort = std::to_string(peerReports.Port());
  std::string out = RunProgram({"tshark", "-n", "-r", path, "-d", "udp.port==" + rtpPort + ",rtp", "-d",
                         "udp.port==" + rtcpPort + ",rtcp", "-o", "rtpevent.event_payload_type_value:101", "-T",
                         "fields", "-E", "occurrence=f", "-e", "rtp.version", "-e", "rtp.seq", "-e",
                         "rtp.timestamp", "-e", "rtp.ssrc", "-e", "rtp.p_type", "-e", "rtpevent.event_id", "-e",
                         "rtpevent.end_of_event", "-e", "rtpevent.duration", "-e", "rtcp.pt", "-e",
                         "rtcp.sdes.text", "-e", "rtcp.ssrc.fraction", "-e", "rtcp.ssrc.cum_nr", "-e",
                         "rtcp.ssrc.high_cycles", "-e", "rtcp.ssrc.high_seq", "-e", "rtcp.ssrc.jitter", "-e",
                         "rtcp.ssrc.lsr", "-e", "rtcp.ssrc.dlsr", "-e", "_ws.malformed"});
  std::string expert = RunProgram({"tshark", "-n", "-r", path, "-d", "udp.port==" + rtpPort + ",rtp", "-d",
                            "udp.port==" + rtcpPort + ",rtcp", "-Y", "_ws.malformed || _ws.expert.severity >= warning"});
  std::remove(path.c_str());
  rmdir(tmpl);
  EXPECT_EQ(expert, "");
  auto rows = Rows(out);
  ASSERT_EQ(rows.size(), 13u) << out;
  std::string ssrc;
  // The stream starts at random numbers; the offset is the first voice
  // packet's timestamp less its encoder timestamp.
  ASSERT_GE(rows[0].size(), 18u);
  const uint32_t firstSeq = static_cast<uint32_t>(std::stoul(rows[0][1]));
  const uint32_t offset = static_cast<uint32_t>(std::stoul(rows[0][2])) - 160;
  const uint32_t lastVoice = offset + 160 * 5;
  uint32_t eventStart = 0;
  for (size_t i = 0; i < 12; ++i) {
    const auto &r = rows[i];
    ASSERT_GE(r.size(), 18u) << i;
    EXPECT_EQ(r[0], "2") << i;
    EXPECT_EQ(r[1], std::to_string((firstSeq + i) & 0xFFFF)) << i;  // sequence +1
    if (i == 0)
      ssrc = r[3];
    EXPECT_EQ(r[3], ssrc);
    if (i < 5) {
      EXPECT_EQ(r[2], std::to_string(offset + 160 * (i + 1))) << i;  // timestamp +160
      EXPECT_EQ(r[4], "0");
    } else {
      EXPECT_EQ(r[4], "101");
      // The event's start, in every packet: now on the media clock, whole
      // frames after the last voice packet.
      if (i == 5)
        eventStart = static_cast<uint32_t>(std::stoul(r[2]));
      EXPECT_EQ(r[2], std::to_string(eventStart)) << i;
      EXPECT_EQ((eventStart - lastVoice) % 160, 0u);
      EXPECT_LT(eventStart - lastVoice, 8000u);
      EXPECT_EQ(r[5], "10");   // '*'
      const size_t k = i - 5;
      EXPECT_EQ(r[7], std::to_string(160 * std::min<size_t>(k + 1, 5))) << i;
      EXPECT_EQ(r[6], k >= 4 ? "1" : "0") << i;
    }
    EXPECT_EQ(r[17], "");
  }
  const auto &r = rows[12];
  ASSERT_GE(r.size(), 18u) << out;
  EXPECT_EQ(r[8].substr(0, 3), "200");  // the compound starts with the sender report
  EXPECT_EQ(r[9].size(), 16u);          // the random name
  // 1 of 20 lost: 12 when this report is the first to cover it, else 0.
  EXPECT_TRUE(r[10] == "12" || r[10] == "0") << r[10];
  EXPECT_EQ(r[11], "1");
  EXPECT_EQ(r[12], "1");  // one wrap
  EXPECT_EQ(r[13], std::to_string(65530 + 19 - 65536));
  EXPECT_EQ(r[15], "0");
  EXPECT_EQ(r[16], "0");
}

}  // namespace


namespace {

TEST_F(RtpManagerTest, TheExternalPortIsFoundBeforeTheLineIsAnnounced) {
  if (!StundPeer::Installed())
    GTEST_SKIP() << "stund is not installed";
  StundPeer stund;
  stund.Start();
  usleep(200000);
  QorSetIniString("corvix:CorvixHost", "", true);
  QorSetIniString("STUN:SecondarySTUNServer", "", true);
  QorSetIniString("STUN:MaxSTUNMessageRetries", "3", true);
  QorSetIniString("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(stund.Port())).c_str(), true);
  rtp_->NotifyNATMode(IQorSIPProtocol::eNATSingleMappedPortSymmetric);
  rtp_->SetState(1, IQorSIPProtocol::eDialingStartingRTP);
  rtp_->StartRTP(1);
  // On loopback the mapped port is the local one.
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(1,", 1));
  const std::string first = calls_.Matching("IQorSIPProtocol::NotifyRTPReady(1,")[0];
  EXPECT_EQ(first, Ready(1, base_));
  // With the server gone the line is announced after the retries, with its
  // local port.
  stund.Stop();
  rtp_->SetState(2, IQorSIPProtocol::eDialingStartingRTP);
  const uint64_t start = VsGetClockTick();
  rtp_->StartRTP(2);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(2,", 1));
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(2,")[0], Ready(2, base_ + 2));
  EXPECT_GE(VsGetClockTick() - start, 400u);  // it did wait for answers
}

TEST_F(RtpManagerTest, RelayedLinesAskForPortsAndCheckTheSource) {
  rtp_->NotifyNATMode(IQorSIPProtocol::eNATCorvixWithRTP);
  rtp_->SetState(1, IQorSIPProtocol::eDialingStartingRTP);
  rtp_->StartRTP(1);
  rtp_->StartRTP(1);  // asked once only
  ASSERT_TRUE(calls_.WaitCount("IQorCorvix::NotifyRequestRTPPorts(1)", 1));
  rtp_->NotifyCorvixRTPPorts(1, 0);  // refused: asked again
  ASSERT_TRUE(calls_.WaitCount("IQorCorvix::NotifyRequestRTPPorts(1)", 2));
  rtp_->NotifyCorvixRTPPorts(1, 40000);
  ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(1,", 1));
  EXPECT_EQ(calls_.Matching("IQorSIPProtocol::NotifyRTPReady(1,")[0], Ready(1, 40000));
  EXPECT_EQ(calls_.Matching("IQorCorvix::NotifyRequestRTPPorts(1)").size(), 2u);
  rtp_->NotifyPayloadNumber(1, 0, 0, 0);
  rtp_->NotifyPeerRTPPort(1, CVsIPAddress(0x7F000001u, 7000));
  rtp_->SetState(1, IQorSIPProtocol::eConnected);
  auto relayed = [&](uint32_t address, uint16_t port, uint32_t seq, const std::string &text) {
    Bytes b = Rtp(seq, 160 * seq, kPeerSSRC, text);
    unsigned char *p = new unsigned char[b.size()];
    memcpy(p, b.data(), b.size());
    rtp_->NotifyPacketArrivedFromCorvix(40000, 1, address, port, p, static_cast<uint32_t>(b.size()));
  };
  relayed(0x7F000002u, 7000, 1, "stranger");  // another host through the relay
  relayed(0x7F000001u, 7000, 2, "peer");
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 1));
  EXPECT_EQ(DecodedHex(calls_.Matching("IQorCodecManager::Decode")[0]), Hex("peer"));
  SendVoice(1, 160, "out");
  ASSERT_TRUE(calls_.WaitCount("IQorCorvix::NotifySendPacket(40000,2130706433,7000,", 1));
  rtp_->NotifyLineHungUp(1);
  ASSERT_TRUE(calls_.WaitCount("IQorCorvix::NotifyRequestClosePort(40000)", 1));
  EXPECT_EQ(calls_.Matching("IQorCodecManager::Decode").size(), 1u);
}

// The relay client announces its mode again around a call (direct, then
// relayed). A line still opening its media, or in a call, asks the relay
// anew and takes the port that answers; a line without a call asks nothing.
TEST_F(RtpManagerTest, AModeChangeToTheRelayStartsTheMediaOfBusyLinesAgain) {
  struct Case {
    const char *name;
    std::vector<IQorSIPProtocol::ENATMode> before;  // modes announced before dialling
    IQorSIPProtocol::ESIPConnectionState state;
    size_t asksBefore;  // relay requests before the change
  };
  const Case cases[] = {
      {"relayed, then direct and relayed again", {IQorSIPProtocol::eNATCorvixWithRTP},
       IQorSIPProtocol::eDialingStartingRTP, 1},
      {"direct sockets opening", {}, IQorSIPProtocol::eDialingStartingRTP, 0},
      {"in a call on direct sockets", {}, IQorSIPProtocol::eConnected, 0},
  };
  uint32_t line = 10;
  uint16_t port = 40000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    line += 1;
    port = static_cast<uint16_t>(port + 2);
    const std::string asks = "IQorCorvix::NotifyRequestRTPPorts(" + std::to_string(line) + ")";
    for (IQorSIPProtocol::ENATMode mode : c.before)
      rtp_->NotifyNATMode(mode);
    rtp_->SetState(line, c.state);
    rtp_->StartRTP(line);
    const uint32_t idle = line + 100;
    rtp_->SetState(idle, IQorSIPProtocol::eBusy);
    ASSERT_TRUE(calls_.WaitCount(c.asksBefore ? asks : "IQorSIPProtocol::NotifyRTPReady(" + std::to_string(line) + ",",
                                 1, 20000));
    rtp_->NotifyNATMode(IQorSIPProtocol::eNATOpenIP);
    rtp_->NotifyNATMode(IQorSIPProtocol::eNATCorvixWithRTP);
    ASSERT_TRUE(calls_.WaitCount(asks, c.asksBefore + 1, 20000));
    rtp_->NotifyCorvixRTPPorts(line, port);
    ASSERT_TRUE(calls_.WaitCount(Ready(line, port), 1, 20000));
    EXPECT_TRUE(calls_.Matching("IQorCorvix::NotifyRequestClosePort(" + std::to_string(port) + ")").empty());
    EXPECT_TRUE(calls_.Matching("IQorCorvix::NotifyRequestRTPPorts(" + std::to_string(idle) + ")").empty());
    rtp_->NotifyLineHungUp(line);
    rtp_->NotifyLineHungUp(idle);
    rtp_->NotifyNATMode(IQorSIPProtocol::eNATOpenIP);
  }
}

TEST_F(RtpManagerTest, ReportsFollowTheReportPortOnlyForTheAcceptedSender) {
  Udp peer;
  Udp peerReports("127.0.0.1", static_cast<uint16_t>(peer.Port() + 1));
  if (!peerReports.Bound())
    GTEST_SKIP() << "the port above the peer's is taken";
  Connect(1, peer);
  for (uint32_t i = 0; i < 5; ++i)
    peer.SendTo(static_cast<uint16_t>(base_), Rtp(100 + i, 160 * i, kPeerSSRC, "a"));
  ASSERT_TRUE(calls_.WaitCount("IQorCodecManager::Decode", 5));
  auto receiverReport = [](uint32_t ssrc) {
    return Bytes{0x80, 201, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  };
  // Reports of a stranger from another port of the peer's address: ignored.
  Udp other;
  for (int i = 0; i < 4; ++i)
    other.SendTo(static_cast<uint16_t>(base_ + 1), receiverReport(0x12345678));
  // The accepted sender's reports from a new port: followed, after two.
  Udp moved;
  for (int i = 0; i < 2; ++i)
    moved.SendTo(static_cast<uint16_t>(base_ + 1), receiverReport(kPeerSSRC));
  usleep(100000);
  // Within about five seconds the next report goes to the new port only.
  Bytes r;
  ASSERT_TRUE(moved.Receive(r, 7000));
  EXPECT_EQ(r[1], 200);
  EXPECT_FALSE(other.Receive(r, 0));
  peerReports.Drain();
  EXPECT_TRUE(moved.Receive(r, 7000));
  EXPECT_FALSE(peerReports.Receive(r, 0));
}

// A relay on the test's side: the far end's packets leave at their send
// times, each delayed, dropped or doubled as a seeded trace says.
TEST_F(RtpManagerTest, AReplayedTraceThroughARelayComesOutInOrder) {
  Udp peer;
  Udp peerReports("127.0.0.1", static_cast<uint16_t>(peer.Port() + 1));
  if (!peerReports.Bound())
    GTEST_SKIP() << "the port above the peer's is taken";
  Connect(1, peer);
  rtp_trace::TTraceSpec spec;
  spec.delayMs = 20;
  spec.loss = 0.05;
  spec.duplicates = 0.02;
  spec.packets = 150;
  spec.firstSeq = 65480;
  spec.ssrcChange = false;
  spec.seed = 3;
  rtp_trace::TTrace trace = rtp_trace::MakeTrace(spec);
  const uint64_t origin = VsGetClockTick();
  for (const rtp_trace::TPacket &p : trace.arrivals) {
    const uint64_t due = origin + (p.arrival - 1000);
    const uint64_t now = VsGetClockTick();
    if (due > now)
      usleep(static_cast<useconds_t>((due - now) * 1000));
    rtp_trace::TPacket q = p;
    q.ssrc = kPeerSSRC;
    std::vector<unsigned char> w = rtp_trace::Wire(q);
    peer.SendTo(static_cast<uint16_t>(base_), Bytes(w.begin(), w.end()));
  }
  usleep(300000);
  std::vector<std::string> decoded = calls_.Matching("IQorCodecManager::Decode");
  std::vector<uint32_t> indexes;
  for (const std::string &c : decoded) {
    const std::string hex = DecodedHex(c);
    ASSERT_EQ(hex.size(), 8u) << c;
    indexes.push_back(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
  }
  // In order, each once; what is missing was dropped or came too late.
  for (size_t i = 1; i < indexes.size(); ++i)
    EXPECT_LT(indexes[i - 1], indexes[i]) << i;
  EXPECT_GE(indexes.size() + trace.dropped, spec.packets - 15);
  EXPECT_LE(indexes.size() + trace.dropped, spec.packets);
  // The report's loss is the relay's own count (duplicates count as received).
  Bytes r;
  bool found = false;
  for (int i = 0; i < 6 && !found; ++i) {
    ASSERT_TRUE(peerReports.Receive(r, 7000));
    found = r.size() >= 60 && Get32(r, 44) == ((spec.firstSeq + spec.packets - 1) & 0xFFFF) + 65536;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(Get32(r, 40) & 0xFFFFFF, trace.dropped - trace.duplicates);
}

}  // namespace

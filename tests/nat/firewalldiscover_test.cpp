/*
 * Tests the STUN firewall-type and keep-alive discovery (Discovery) three ways: against an
 * in-memory NAT on an emulated clock, against real STUN servers (stund, coturn) over loopback UDP
 * sockets, and behind nftables routers in network namespaces. In the emulated runs RecordingSink
 * queues every datagram the discovery asks to send, Run steps g_now and ticks the discovery, and
 * World::Carry plays NAT, server and NAT again before handing any answer back through
 * ProcessSTUNReply. In the real runs UdpOwner is both sink and socket owner and feeds datagrams in
 * on the real clock. Each fixture test depends on SetUp having written the settings, called Init,
 * set sink and clock and then LoadSettings; a test that changes a setting calls LoadSettings again
 * before StartSTUNTest.
 */
#include "nat/qorfirewalldiscover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/qornetworksettings.h"
#include "settings/settings_fixture.h"
#include "foundation/vssystem.h"
#include "nat/qorstundiscover.h"
#include "nat/qorstunmessage.h"
#include "nat/stund_peer.h"
#include "private_namespace.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Discovery = CQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUN;

// Shared by every test in the process and only ever increased, never reset, so a test measures
// time as a difference from its own start value.
uint64_t g_now = 1000000;
// Installed as the discovery's clock in SetUp; tests on real sockets replace it with
// VsGetClockTick.
uint64_t EmulatedClock() { return g_now; }

// The generated buffer comes from new[], so it is copied into the vector and released with
// delete[].
Bytes Blob(const CQorStunMessage &m) {
  unsigned char *blob = nullptr;
  uint32_t size = 0;
  m.GenerateStunMessageBlob(&blob, &size);
  Bytes out(blob, blob + size);
  delete[] blob;
  return out;
}

// second picks the owner's second socket; Carry maps it to local port kPortB, otherwise kPortA.
struct Packet {
  CVsIPAddress to;
  Bytes data;
  bool second;
};

// Records what the discovery asks of its owner.
class RecordingSink : public IQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink {
 public:
  // Every reported mode is kept, so tests can check that exactly one was reported; only the last
  // mapped address is kept.
  void NotifySTUNNATMode(IQorSIPProtocol::ENATMode mode, CVsIPAddress mapped) override {
    modes.push_back(mode);
    this->mapped = mapped;
  }
  void NotifySTUNTimer(uint32_t ms) override { timers.push_back(ms); }
  // Takes ownership of data: it is copied into the FIFO that Run drains in send order, then freed.
  void NotifySTUNSendPacket(CVsIPAddress to, unsigned char *data, uint32_t size, bool second) override {
    sent.push_back({to, Bytes(data, data + size), second});
    delete[] data;
  }
  void NotifySTUNKeepAliveDurationOkay(uint32_t ms) override { okay.push_back(ms); }
  void NotifySTUNNATMayHaveChanged() override { ++natChanged; }

  std::vector<int> modes;
  CVsIPAddress mapped;
  std::vector<uint32_t> timers;
  std::deque<Packet> sent;
  std::vector<uint32_t> okay;
  int natChanged = 0;
};

// A NAT (or none) between two local sockets and an RFC 3489 server on A1:P1
// with its second address A2:P2, all in memory on the emulated clock.
struct World {
  // kKeepPort keeps the local port outside, kOtherPort gives each local port one fresh port from
  // nextPort, and kPerDestination gives a fresh port per local port and destination. kAddress
  // admits senders whose address was contacted, kAddressAndPort needs address and port, kBlocked
  // admits nothing.
  enum Mapping { kNoNAT, kKeepPort, kOtherPort, kPerDestination };
  enum Filter { kOpen, kAddress, kAddressAndPort, kBlocked };
  Mapping mapping = kNoNAT;
  Filter filter = kOpen;
  // In units of g_now, which Run advances in milliseconds.
  uint64_t mappingTimeout = 0;  // 0: mappings never expire
  bool answersSource = false;   // a server that ignores RESPONSE-ADDRESS

  const uint32_t kLocal = 0x0A000002, kPublic = 0xCB007105, kA1 = 0xC000020A, kA2 = 0xC000020B;
  const uint16_t kP1 = 3478, kP2 = 3479, kPortA = 5000, kPortB = 5001;

  // contacted holds each (address, port) sent to through this binding, which In checks for the
  // filtered kinds; lastUsed drives expiry.
  struct Binding {
    uint16_t external;
    std::set<std::pair<uint32_t, uint16_t>> contacted;
    uint64_t lastUsed;
  };
  // (local port, destination or 0 for one mapping per port) -> binding
  std::map<std::pair<uint16_t, uint64_t>, Binding> bindings;
  // Each new binding under kOtherPort or kPerDestination takes the next value, so the first two
  // get 40000 and 40001.
  uint16_t nextPort = 40000;

  CVsIPAddress LocalA() const { return CVsIPAddress(kLocal, kPortA); }
  CVsIPAddress LocalB() const { return CVsIPAddress(kLocal, kPortB); }

  // Expiry is checked lazily and needs the idle time to exceed the timeout: with 30000 and
  // lastUsed 1000000, the binding lives at 1030000 and is erased at 1030050.
  Binding *Find(uint16_t localPort, uint64_t key) {
    auto it = bindings.find({localPort, key});
    if (it == bindings.end())
      return nullptr;
    if (mappingTimeout && g_now - it->second.lastUsed > mappingTimeout) {
      bindings.erase(it);
      return nullptr;
    }
    return &it->second;
  }
  // The external endpoint a datagram from localPort to `to` leaves with.
  CVsIPAddress Out(uint16_t localPort, const CVsIPAddress &to) {
    if (mapping == kNoNAT)
      return CVsIPAddress(kLocal, localPort);
    uint64_t key = mapping == kPerDestination ? (uint64_t(to.GetAddress()) << 16 | to.GetPort()) : 0;
    Binding *b = Find(localPort, key);
    if (!b) {
      uint16_t port = mapping == kKeepPort ? localPort : nextPort++;
      b = &(bindings[{localPort, key}] = Binding{port, {}, g_now});
    }
    b->contacted.insert({to.GetAddress(), to.GetPort()});
    b->lastUsed = g_now;
    return CVsIPAddress(kPublic, b->external);
  }
  // The local port a datagram from `from` to the external endpoint reaches, or 0.
  uint16_t In(const CVsIPAddress &from, const CVsIPAddress &to) {
    if (filter == kBlocked)
      return 0;
    if (mapping == kNoNAT && filter == kOpen)
      return to.GetAddress() == kLocal ? to.GetPort() : 0;
    if (mapping == kNoNAT) {
      // A stateful firewall: remember what went out per local port.
      auto it = firewall.find(to.GetPort());
      if (it == firewall.end())
        return 0;
      for (auto &c : it->second)
        if (c.first == from.GetAddress() && (filter == kAddress || c.second == from.GetPort()))
          return to.GetPort();
      return 0;
    }
    // Bindings are scanned for the external port, and expired ones are skipped but not erased
    // here; a match returns the local port behind it.
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
      if (it->second.external != to.GetPort() || to.GetAddress() != kPublic)
        continue;
      if (mappingTimeout && g_now - it->second.lastUsed > mappingTimeout)
        continue;
      // A full cone answers any sender; otherwise the sender must be in the contacted set, by
      // address alone for kAddress.
      if (filter == kOpen)
        return it->first.first;
      for (auto &c : it->second.contacted)
        if (c.first == from.GetAddress() && (filter == kAddress || c.second == from.GetPort()))
          return it->first.first;
    }
    return 0;
  }
  // Filled by Carry only when there is no NAT, keyed by local port.
  std::map<uint16_t, std::set<std::pair<uint32_t, uint16_t>>> firewall;

  // Delivers a request to the server and the answer back to the discovery.
  void Carry(const Packet &p, Discovery &d) {
    uint16_t localPort = p.second ? kPortB : kPortA;
    CVsIPAddress source = Out(localPort, p.to);
    // Recorded before the blocked return, so the firewall learns the destination even when the
    // request is then dropped.
    if (mapping == kNoNAT)
      firewall[localPort].insert({p.to.GetAddress(), p.to.GetPort()});
    // Under kBlocked the request never reaches the server, so the discovery only ever sees
    // timeouts.
    if (filter == kBlocked)
      return;
    CQorStunMessage request;
    uint32_t consumed = 0;
    // Anything the discovery sends here must parse and be a Binding Request, so a malformed send
    // fails the test.
    ASSERT_TRUE(request.ParseFrom(p.data.data(), uint32_t(p.data.size()), &consumed));
    ASSERT_EQ(request.m_dwMessageType, CQorStunMessage::kBindingRequest);
    uint32_t addr = p.to.GetAddress();
    uint16_t port = p.to.GetPort();
    if (request.m_bChangeIP)
      addr = addr == kA1 ? kA2 : kA1;
    if (request.m_bChangePort)
      port = port == kP1 ? kP2 : kP1;
    CVsIPAddress from(addr, port);
    CQorStunMessage answer;
    answer.m_dwMessageType = CQorStunMessage::kBindingResponse;
    answer.m_tTransactionID = request.m_tTransactionID;
    // MAPPED-ADDRESS is what the server saw, the NAT's external endpoint or the local one without
    // a NAT.
    answer.m_cMappedAddress = source;
    answer.m_cChangedAddress = CVsIPAddress(kA2, kP2);
    CVsIPAddress back = source;
    // An answer goes to RESPONSE-ADDRESS when the request has one, unless the world plays a server
    // that ignores it.
    if (!request.m_cResponseAddress.IsAddressAndPortEmpty() && !answersSource)
      back = request.m_cResponseAddress;
    uint16_t arrives = In(from, back);
    // Mirrors the real owner, which hands over only datagrams from sources the discovery expects.
    if (!arrives || !d.IsSTUNReply(from))
      return;
    Bytes b = Blob(answer);
    // Arrives as the local socket the NAT or firewall let it reach, which may differ from the
    // socket that sent.
    d.ProcessSTUNReply(CVsIPAddress(kLocal, arrives), b.data(), uint32_t(b.size()));
  }
};

class FirewallDiscoverTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // No DNS servers, so the written-out server address is used as it stands.
    QorNetworkSettings().SetDNSServers(CVsList<CVsIPAddress>());
    QorSetIniString("corvix:CorvixHost", "", true);
    QorSetIniString("STUN:PrimarySTUNServer", "192.0.2.10:3478", true);
    QorSetIniString("STUN:SecondarySTUNServer", "", true);
    // With five requests at 200 ms, a stage that gets no answer gives up in about a second of
    // emulated time.
    QorSetIniDWORD("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200, true);
    QorSetIniDWORD("STUN:MaxSTUNMessageRetries", 5, true);
    // The keep-alive test's first duration; the tests expect this value back as the first reported
    // duration.
    QorSetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 10000, true);
    QorSetIniString("STUN:BackupDiscoverNATIPServer", "", true);
    // Init comes first, then sink and clock are set, and LoadSettings comes last so it reads the
    // values just written.
    d_.Init();
    d_.m_pSink = &sink_;
    d_.m_pfnClock = EmulatedClock;
    d_.LoadSettings();
  }
  void TearDown() override {
    // Destroy runs before the settings fixture tears down.
    d_.Destroy();
    SettingsTest::TearDown();
  }
  // Runs the emulated clock in 50 ms steps until `done` or the limit.
  template <class Done>
  void Run(World &w, uint64_t limitMs, Done done) {
    // done is checked before each 50 ms step, so a limit of 20000 gives at most 400 ticks.
    for (uint64_t t = 0; t < limitMs && !done(); t += 50) {
      g_now += 50;
      d_.DoSTUNTick(g_now);
      // A while loop rather than a copy: datagrams the discovery sends from inside
      // ProcessSTUNReply are carried in the same step.
      while (!sink_.sent.empty()) {
        Packet p = sink_.sent.front();
        sink_.sent.pop_front();
        ASSERT_NO_FATAL_FAILURE(w.Carry(p, d_));
      }
    }
  }
  void Deliver(const CVsIPAddress &local, const Bytes &b) {
    // Goes straight to the discovery, past World and past any IsSTUNReply check.
    d_.ProcessSTUNReply(local, b.data(), uint32_t(b.size()));
  }

  Discovery d_;
  RecordingSink sink_;
};

// Each row builds a NAT and filter and expects its mode number; the row names say which kind of
// NAT each number stands for.
TEST_F(FirewallDiscoverTest, EachKindOfNATGivesItsMode) {
  struct Row {
    const char *name;
    World::Mapping mapping;
    World::Filter filter;
    int mode;
  } rows[] = {
      {"open", World::kNoNAT, World::kOpen, 0},
      {"restricted firewall", World::kNoNAT, World::kAddress, 5},
      {"full cone", World::kKeepPort, World::kOpen, 1},
      {"restricted cone", World::kKeepPort, World::kAddress, 2},
      {"port-restricted cone", World::kKeepPort, World::kAddressAndPort, 3},
      {"symmetric", World::kPerDestination, World::kAddressAndPort, 4},
      {"single mapped port", World::kOtherPort, World::kOpen, 10},
      {"port-restricted single mapped port", World::kOtherPort, World::kAddressAndPort, 11},
      {"blocked", World::kKeepPort, World::kBlocked, 7},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh sink per row, so modes and timers hold only this row's calls; the discovery itself
    // is restarted by StartSTUNTest.
    sink_ = RecordingSink();
    World w;
    w.mapping = r.mapping;
    w.filter = r.filter;
    d_.StartSTUNTest();
    uint64_t start = g_now;
    // Stops at the first reported mode; a second report would then fail the size check.
    Run(w, 20000, [&] { return !sink_.modes.empty(); });
    ASSERT_EQ(sink_.modes.size(), 1u);
    EXPECT_EQ(sink_.modes[0], r.mode);
    // With no answer at all no mapped address is learnt, so blocked rows expect it empty.
    if (r.filter != World::kBlocked)
      EXPECT_EQ(S(sink_.mapped.GetDotIP(false)), r.mapping == World::kNoNAT ? "10.0.0.2" : "203.0.113.5");
    else
      EXPECT_TRUE(sink_.mapped.IsAddressEmpty());
    // A stage without an answer ends after five requests, about a second.
    EXPECT_LT(g_now - start, 4u * 1300u);
    // The first timer the discovery asks for is 50 ms.
    EXPECT_EQ(sink_.timers.front(), 50u);
  }
}

// A forced type skips discovery: even behind a per-destination NAT the first answer gives the
// forced mode 3.
TEST_F(FirewallDiscoverTest, ForcedTypeEndsAtTheFirstAnswer) {
  QorSetIniDWORD("STUN:ForceFirewallType", 3, true);
  d_.LoadSettings();
  World w;
  w.mapping = World::kPerDestination;
  d_.StartSTUNTest();
  Run(w, 5000, [&] { return !sink_.modes.empty(); });
  ASSERT_EQ(sink_.modes, std::vector<int>{3});
  EXPECT_EQ(d_.m_eStage, Discovery::eKeepAliveWait);  // the keep-alive test follows
  // A number that names no mode is taken as "discover".
  QorSetIniDWORD("STUN:ForceFirewallType", 77, true);
  d_.LoadSettings();
  // LoadSettings reads the new value; 77 names no mode and falls back to discovery.
  EXPECT_EQ(d_.m_dwForcedType, Discovery::kForceDiscover);
}

// The first keep-alive request leaves as the mode is reported; its answer
// must be taken, not dropped for an emptied list of expected sources.
TEST_F(FirewallDiscoverTest, FirstKeepAliveAnswerIsTaken) {
  // A port-restricted cone, so the keep-alive answer passes the filter only from a server address
  // and port already contacted.
  World w;
  w.mapping = World::kKeepPort;
  w.filter = World::kAddressAndPort;
  d_.StartSTUNTest();
  Run(w, 20000, [&] { return !sink_.modes.empty(); });
  ASSERT_EQ(sink_.modes, std::vector<int>{3});
  // A1:P1 stays expected after the mode is reported, so the keep-alive answer from it is taken.
  EXPECT_TRUE(d_.IsSTUNReply(CVsIPAddress(w.kA1, w.kP1)));
  // The answer came at once: the wait began with no resend.
  EXPECT_EQ(d_.m_eStage, Discovery::eKeepAliveWait);
  EXPECT_EQ(sink_.timers.back(), 1000u);
}

// The first duration is the 10000 from SetUp and the next is 25000, which both pass a 30000
// mapping timeout; the step after is 40000, by which time the mapping has expired, so nothing more
// is reported and the test goes idle.
TEST_F(FirewallDiscoverTest, KeepAliveDurationGrowsUntilTheMappingExpires) {
  World w;
  w.mapping = World::kKeepPort;
  w.filter = World::kAddressAndPort;
  w.mappingTimeout = 30000;
  d_.StartSTUNTest();
  Run(w, 20000, [&] { return !sink_.modes.empty(); });
  ASSERT_EQ(sink_.modes.size(), 1u);
  // The run goes on from the same g_now and the same World, so bindings made during discovery
  // carry over.
  Run(w, 200000, [&] { return d_.m_eStage == Discovery::eIdle; });
  EXPECT_EQ(d_.m_eStage, Discovery::eIdle);
  EXPECT_EQ(sink_.okay, (std::vector<uint32_t>{10000, 25000}));
  // The last timer asked for is 0 once the test is idle.
  EXPECT_EQ(sink_.timers.back(), 0u);
}

// A server that answers the probe's source instead of RESPONSE-ADDRESS
// reaches the second socket: that says nothing about the first socket's
// mapping, so the test ends and no longer duration is claimed.
TEST_F(FirewallDiscoverTest, ProbeAnsweredOnTheSecondSocketEndsTheTest) {
  // A full cone, so that the answer does reach the second socket.
  World w;
  // With answersSource the answer goes to the probe's own source; the full cone lets it through to
  // that socket.
  w.mapping = World::kKeepPort;
  w.filter = World::kOpen;
  w.mappingTimeout = 30000;
  w.answersSource = true;
  d_.StartSTUNTest();
  Run(w, 20000, [&] { return !sink_.modes.empty(); });
  Run(w, 200000, [&] { return d_.m_eStage == Discovery::eIdle; });
  EXPECT_EQ(d_.m_eStage, Discovery::eIdle);
  // The probe's answer landed on the wrong socket, so no duration is reported, not even the first.
  EXPECT_TRUE(sink_.okay.empty());
}

// Rows of duration and the next one to try; the last two rows show the top: 4200000000 goes up to
// 4233600000, which stays where it is.
TEST_F(FirewallDiscoverTest, DurationSteps) {
  struct Row {
    uint64_t d, next;
  } rows[] = {{10000, 25000},       {25000, 40000},       {55000, 70000},       {70000, 100000},
              {290000, 320000},     {300000, 360000},     {600000, 900000},     {1800000, 3600000},
              {86399999, 88199999}, {86400000, 172800000}, {4233600000, 4233600000}, {4200000000, 4233600000}};
  for (const Row &r : rows)
    EXPECT_EQ(Discovery::NextKeepAliveDuration(r.d), r.next) << r.d;
}

// Each answer below reuses the first request's transaction ID and edits one thing, so only that
// edit can be why it is rejected.
TEST_F(FirewallDiscoverTest, HostileAnswersToTestIAreIgnored) {
  d_.StartSTUNTest();
  g_now += 50;
  d_.DoSTUNTick(g_now);
  // One tick after start sends exactly the first request, which the answers below reply to.
  ASSERT_EQ(sink_.sent.size(), 1u);
  CQorStunMessage request;
  uint32_t consumed = 0;
  ASSERT_TRUE(request.ParseFrom(sink_.sent[0].data.data(), uint32_t(sink_.sent[0].data.size()), &consumed));
  auto answer = [&](auto edit) {
    CQorStunMessage m;
    m.m_dwMessageType = CQorStunMessage::kBindingResponse;
    m.m_tTransactionID = request.m_tTransactionID;
    m.m_cMappedAddress = CVsIPAddress(0xCB007105, 5000);
    m.m_cChangedAddress = CVsIPAddress(0xC000020B, 3479);
    edit(m);
    return Blob(m);
  };
  Bytes good = answer([](CQorStunMessage &) {});
  // Raw rows cut or corrupt the good blob: the first 20 bytes are the STUN header, bytes 2 and 3
  // its message length, and byte 22 the high byte of the first attribute's length.
  std::vector<std::pair<const char *, Bytes>> rows = {
      {"other transaction", answer([](CQorStunMessage &m) { m.m_tTransactionID.Data1 ^= 1; })},
      {"error response", answer([](CQorStunMessage &m) {
         m.m_dwMessageType = CQorStunMessage::kBindingErrorResponse;
         m.m_dwErrorCode = 400;
         m.m_cReasonPhrase = "Bad Request";
       })},
      {"a request", answer([](CQorStunMessage &m) { m.m_dwMessageType = CQorStunMessage::kBindingRequest; })},
      {"mapped port 0", answer([](CQorStunMessage &m) { m.m_cMappedAddress.SetPort(0); m.m_cMappedAddress = CVsIPAddress(0xCB007105, 0); })},
      {"no MAPPED-ADDRESS", answer([](CQorStunMessage &m) { m.m_cMappedAddress.Init(); })},
      {"cut short", Bytes(good.begin(), good.end() - 3)},
      {"header only", Bytes(good.begin(), good.begin() + 20)},
      {"length short of the attributes", [&] { Bytes b = good; b[2] = 0; b[3] = 0; return b; }()},
      {"attribute length past the end", [&] { Bytes b = good; b[22] = 0xFF; return b; }()},
      {"empty", Bytes()},
      {"garbage", Bytes(64, 0xA5)},
  };
  CVsIPAddress local(0x0A000002, 5000);
  // A rejected answer must leave the stage at eTestI and no mapped address learnt.
  for (auto &r : rows) {
    SCOPED_TRACE(r.first);
    Deliver(local, r.second);
    EXPECT_EQ(d_.m_eStage, Discovery::eTestI);
    EXPECT_TRUE(d_.m_cMapped.IsAddressEmpty());
  }
  // A null buffer with a nonzero size is also ignored.
  d_.ProcessSTUNReply(local, nullptr, 40);
  EXPECT_EQ(d_.m_eStage, Discovery::eTestI);
  // The sound answer still moves on: behind a NAT keeping the port.
  Deliver(local, good);
  // Mapped port 5000 equals the local port, so the sound answer moves on to the stage for a NAT
  // that keeps its port.
  EXPECT_EQ(d_.m_eStage, 5);
  // Later answers must arrive on the first socket.
  ASSERT_FALSE(sink_.sent.empty());
  const Packet &p = sink_.sent.back();
  ASSERT_TRUE(request.ParseFrom(p.data.data(), uint32_t(p.data.size()), &consumed));
  // The stage's new request has its own transaction ID, so the answer takes that one.
  Bytes stage5 = answer([&](CQorStunMessage &m) { m.m_tTransactionID = request.m_tTransactionID; });
  // The same answer on the second socket leaves the stage unchanged; only the first socket's
  // answer moves it on.
  Deliver(CVsIPAddress(0x0A000002, 5001), stage5);
  EXPECT_EQ(d_.m_eStage, 5);
  Deliver(local, stage5);
  EXPECT_EQ(d_.m_eStage, 7);
}

TEST_F(FirewallDiscoverTest, OnlyExpectedSourcesAreReplies) {
  // The duplicate collapses and entries with a zero port or zero address are not kept, leaving one
  // source, which matches only on both address and port.
  d_.AddExpectingSTUNReplyOn(CVsIPAddress(0xC000020A, 3478));
  d_.AddExpectingSTUNReplyOn(CVsIPAddress(0xC000020A, 3478));
  d_.AddExpectingSTUNReplyOn(CVsIPAddress(0xC000020B, 0));
  d_.AddExpectingSTUNReplyOn(CVsIPAddress(0u, 3478));
  EXPECT_EQ(d_.m_cExpectedSources.GetCount(), 1u);
  EXPECT_TRUE(d_.IsSTUNReply(CVsIPAddress(0xC000020A, 3478)));
  EXPECT_FALSE(d_.IsSTUNReply(CVsIPAddress(0xC000020A, 3479)));
  EXPECT_FALSE(d_.IsSTUNReply(CVsIPAddress(0xC000020B, 3478)));
  EXPECT_FALSE(d_.IsSTUNReply(CVsIPAddress(0xC000020A, 0)));
}

TEST(AddressEcho, OnlyAnAddressAfterTheMarkerIsTaken) {
  struct Row {
    const char *text;
    const char *address;  // null: none
  } rows[] = {
      {"Your ip is 198.51.100.7\r\n", "198.51.100.7"},
      {"<html>Your ip is   198.51.100.7</html>", "198.51.100.7"},
      {"Your ip is \t203.0.113.9:5060", "203.0.113.9"},
      {"attacker.test", nullptr},
      {"198.51.100.7", nullptr},
      {"Your ip is attacker.test", nullptr},
      {"Your ip is 198.51.100", nullptr},
      {"Your ip is 198.51.100.7.8", nullptr},
      {"Your ip is 300.51.100.7", nullptr},
      {"Your ip is 0.0.0.0", nullptr},
      {"Your ip is 1111111111111111111198.51.100.7", nullptr},
      {"your IP is 198.51.100.7", nullptr},
      {"Your ip is ", nullptr},
      {"", nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    // Starts non-empty so a refusal can be seen to clear it, and a success to set port 0.
    CVsIPAddress out(0x01020304, 9);
    bool ok = QorParseAddressEcho(reinterpret_cast<const unsigned char *>(r.text), strlen(r.text), out);
    EXPECT_EQ(ok, r.address != nullptr);
    if (r.address) {
      EXPECT_EQ(S(out.GetDotIP(false)), r.address);
      EXPECT_EQ(out.GetPort(), 0);
    } else {
      EXPECT_TRUE(out.IsAddressAndPortEmpty());
    }
  }
  // A NUL in the reply does not end the search early or read past it.
  const unsigned char withNul[] = "x\0Your ip is 198.51.100.7";
  CVsIPAddress out;
  EXPECT_TRUE(QorParseAddressEcho(withNul, sizeof withNul - 1, out));
}

// A one-reply HTTP server on loopback, for the address-echo fallback.
class OneShotHTTP {
 public:
  // Binding port 0 lets the kernel choose; getsockname reads the chosen port back for Url.
  explicit OneShotHTTP(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 4);
    // Waits up to 10 s for one connection, reads until the blank line ending the headers or 5 s of
    // silence, then writes the whole reply and closes.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0)
        return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0)
          break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
          break;
        got.append(buf, size_t(n));
      }
      ssize_t ignored = write(c, reply_.data(), reply_.size());
      (void)ignored;
      close(c);
    });
  }
  // The fd is closed only after the join, since the thread polls and accepts on it.
  ~OneShotHTTP() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// With Connection: close, HttpReply(404, "ab") gives a status line with 404 and Content-Length: 2,
// then the blank line and the body.
std::string HttpReply(int status, const std::string &body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// With no STUN server the discovery falls back to the address echo and reports mode 14 after one
// tick, whatever the answer; only a 200 whose body holds an address after the marker gives a
// mapped address.
TEST_F(FirewallDiscoverTest, NoServerFallsBackToTheAddressEcho) {
  struct Row {
    int status;
    const char *body;
    const char *mapped;  // null: empty
  } rows[] = {
      {200, "Your ip is 198.51.100.7\r\n", "198.51.100.7"},
      {404, "Your ip is 198.51.100.7\r\n", nullptr},
      {500, "Your ip is 198.51.100.7\r\n", nullptr},
      {200, "attacker.test", nullptr},
      {200, "127.0.0.1", nullptr},
  };
  QorSetIniString("STUN:PrimarySTUNServer", "", true);
  d_.LoadSettings();
  // An empty primary server leaves no server to ask, which is what makes the fallback run.
  ASSERT_TRUE(d_.m_cServers.IsEmpty());
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
    // A new server per row, since each serves one reply; the URL carries its kernel-chosen port.
    OneShotHTTP server(HttpReply(r.status, r.body));
    QorSetIniString("STUN:BackupDiscoverNATIPServer", server.Url().c_str(), true);
    sink_ = RecordingSink();
    d_.StartSTUNTest();
    g_now += 50;
    d_.DoSTUNTick(g_now);
    ASSERT_EQ(sink_.modes, std::vector<int>{14});
    if (r.mapped)
    {
      EXPECT_EQ(S(sink_.mapped.GetDotIP(false)), r.mapped);
      EXPECT_EQ(sink_.mapped.GetPort(), 0);
    }
    else
      EXPECT_TRUE(sink_.mapped.IsAddressAndPortEmpty());
  }
}

// The owner's part over real sockets: two UDP sockets on one address, the
// discovery's timer on the real clock, and every datagram from an expected
// source handed over with the local address of the socket it came to.
class UdpOwner : public IQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink {
 public:
  // Both sockets bind port 0 on the same address, and local_ records where each landed, as the
  // discovery's sends and ProcessSTUNReply tell them apart by socket.
  explicit UdpOwner(uint32_t address) {
    for (int i = 0; i < 2; ++i) {
      fd_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(address);
      bind(fd_[i], reinterpret_cast<sockaddr *>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(fd_[i], reinterpret_cast<sockaddr *>(&sa), &len);
      local_[i] = CVsIPAddress(address, ntohs(sa.sin_port));
    }
  }
  ~UdpOwner() {
    close(fd_[0]);
    close(fd_[1]);
  }
  void NotifySTUNNATMode(IQorSIPProtocol::ENATMode mode, CVsIPAddress m) override {
    modes.push_back(mode);
    mapped = m;
  }
  // The timer is not needed: Drive ticks the discovery after every poll round of at most 20 ms.
  void NotifySTUNTimer(uint32_t) override {}
  // second picks fd_[1]; the buffer is owned here and freed after sending.
  void NotifySTUNSendPacket(CVsIPAddress to, unsigned char *data, uint32_t size, bool second) override {
    ssize_t n = sendto(fd_[second ? 1 : 0], data, size, 0, to.GetSockAddr(), CVsIPAddress::kSockAddrSize);
    (void)n;
    delete[] data;
  }
  void NotifySTUNKeepAliveDurationOkay(uint32_t ms) override { okay.push_back(ms); }
  void NotifySTUNNATMayHaveChanged() override {}

  // Runs until a mode is reported or the time is up.
  void Discover(Discovery &d, int seconds) {
    d.m_pSink = this;
    d.StartSTUNTest();
    Drive(d, seconds, [&] { return !modes.empty(); });
  }
  template <class Done>
  void Drive(Discovery &d, int seconds, Done done) {
    // Wall-clock deadline in milliseconds, so a run that never reaches done ends after the given
    // seconds.
    uint64_t end = VsGetClockTick() + uint64_t(seconds) * 1000;
    while (!done() && VsGetClockTick() < end) {
      pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      poll(p, 2, 20);
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN))
          continue;
        unsigned char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        CVsIPAddress source(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        // Datagrams from unexpected sources are dropped before the discovery sees them, as
        // World::Carry does.
        if (n > 0 && d.IsSTUNReply(source)) {
          // Counts which socket the keep-alive probe's answers reach, so tests can tell a server
          // that obeys RESPONSE-ADDRESS from one that answers the source.
          if (d.m_eStage == Discovery::eKeepAliveProbe)
            ++probeAnswers[i];
          d.ProcessSTUNReply(local_[i], buf, uint32_t(n));
        }
      }
      d.DoSTUNTick(VsGetClockTick());
    }
  }

  // Exposed so a port check can send from the first socket once discovery is stopped.
  int Fd(int i) const { return fd_[i]; }

  CVsIPAddress local_[2];
  std::vector<int> modes;
  std::vector<uint32_t> okay;
  int probeAnswers[2] = {0, 0};
  CVsIPAddress mapped;

 private:
  int fd_[2];
};

TEST_F(FirewallDiscoverTest, OpenAgainstStundOnLoopback) {
  // Loopback without a NAT: the mode must be 0 and the mapped address the first socket's own.
  if (!StundPeer::Installed())
    GTEST_SKIP() << "stund (stun-server) is not installed";
  StundPeer stund;
  stund.Start();
  // Gives stund time to bind before the first request.
  usleep(300000);
  QorSetIniString("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(stund.Port())).c_str(), true);
  d_.LoadSettings();
  // Real sockets need the real clock; EmulatedClock would never advance here.
  d_.m_pfnClock = VsGetClockTick;
  UdpOwner owner(0x7F000001);
  owner.Discover(d_, 20);
  ASSERT_EQ(owner.modes, std::vector<int>{0});
  EXPECT_EQ(owner.mapped, owner.local_[0]);
}

// coturn on 127.0.0.1 and 127.0.0.2 as a STUN-only server; it answers a
// request's source and ignores RESPONSE-ADDRESS.
class CoturnPeer {
 public:
  static bool Installed() { return access("/usr/bin/turnserver", X_OK) == 0; }
  bool Start(const std::string &dir, const std::vector<std::string> &extra = {}) {
    // Needs two adjacent free ports, p for listening and p + 1 for the alternate; p under 65000
    // keeps p + 1 in range, and up to 20 picks are tried.
    for (int i = 0; i < 20 && m_port == 0; ++i) {
      uint16_t p = nettest::FreePort(SOCK_DGRAM);
      if (p < 65000 && Free(p + 1))
        m_port = p;
    }
    if (m_port == 0)
      return false;
    std::string port = std::to_string(m_port), alt = std::to_string(m_port + 1);
    std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1",
                                     "--listening-ip=127.0.0.2", "--listening-port=" + port,
                                     "--alt-listening-port=" + alt, "--no-cli", "--no-tcp", "--no-tls", "--no-dtls",
                                     "--log-file=" + dir + "/turn.log", "--pidfile=" + dir + "/turn.pid"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_pid = fenwa_test::Spawn(args, (dir + "/turn.out").c_str());
    // Start fails unless the process exists, its port is taken and it answers STUN.
    return m_pid > 0 && WaitUdpPortTaken(m_port) && WaitStunAnswers(m_port);
  }
  ~CoturnPeer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (fenwa_test::WaitFor(m_pid, 5) < 0)
        m_pid = -1;
    }
  }
  uint16_t Port() const { return m_port; }

 private:
  // Probes by binding on loopback and closing at once.
  static bool Free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

// The socket of an external-port check, sending from the first socket of an
// owner and handing it every datagram that arrives there.
class PortCheckSocket : public IQorStunDatagramSink {
 public:
  explicit PortCheckSocket(int fd) : fd_(fd) {}
  // The first argument is ignored; the datagram is owned here and freed after sending.
  void WriteTo(uint32_t, const CVsIPAddress &to, unsigned char *datagram, uint32_t size) override {
    ssize_t n = sendto(fd_, datagram, size, 0, to.GetSockAddr(), CVsIPAddress::kSockAddrSize);
    (void)n;
    delete[] datagram;
  }
  // Runs the check to its end; the external port (0 when it failed).
  uint16_t Run(CQorDiscoverExternalPortUsingSTUN &check, int seconds) {
    check.StartCheck();
    uint64_t end = VsGetClockTick() + uint64_t(seconds) * 1000;
    while (check.m_bRunning && VsGetClockTick() < end) {
      check.Tick(VsGetClockTick(), 1, this);
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      unsigned char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n > 0)
        check.ParseSTUNMessage(CVsIPAddress(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)), buf, uint32_t(n));
    }
    return check.m_wExternalPort;
  }

 private:
  int fd_;
};

// coturn in each of its modes: with a second address (RFC 5780) the whole
// type test runs; without one the external address is still learnt and the
// type is reported as not discovered. Answers come in RFC 5389 form, with or
// without the old MAPPED-ADDRESS beside XOR-MAPPED-ADDRESS.
TEST_F(FirewallDiscoverTest, CoturnInEachModeTellsTheExternalAddress) {
  if (!CoturnPeer::Installed())
    GTEST_SKIP() << "coturn is not installed";
  char dir[] = "/tmp/fenwa_turn_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Row {
    std::vector<std::string> options;
    int mode;
  } rows[] = {
      {{}, 0},
      {{"--no-stun-backward-compatibility"}, 0},
      {{"--no-rfc5780"}, IQorSIPProtocol::eNATNotDiscovered},
      {{"--no-rfc5780", "--no-stun-backward-compatibility"}, IQorSIPProtocol::eNATNotDiscovered},
  };
  // A DNS server set for this test only, cleared again at the end.
  QorNetworkSettings().SetDNSServers([] {
    CVsList<CVsIPAddress> dns;
    dns.AddTail(CVsIPAddress(0x7F000001u, 53));  // never asked: the server is written out
    return dns;
  }());
  for (const Row &r : rows) {
    std::string name;
    for (const std::string &o : r.options)
      name += o + " ";
    SCOPED_TRACE("coturn " + name);
    CoturnPeer coturn;
    ASSERT_TRUE(coturn.Start(dir, r.options));
    QorSetIniString("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(coturn.Port())).c_str(), true);
    // Each row starts the discovery from Init, since the previous row's run may have left it
    // mid-test.
    d_.Init();
    d_.LoadSettings();
    UdpOwner owner(0x7F000001);
    owner.Discover(d_, 20);
    EXPECT_EQ(owner.modes, std::vector<int>{r.mode});
    // No NAT on loopback, so the mapped address equals the first socket's.
    EXPECT_EQ(owner.mapped, owner.local_[0]);
    // Stops the keep-alive test so its sends and reads no longer interleave with the port check
    // that reuses the first socket.
    d_.StopPortOpenDurationTest();
    CQorDiscoverExternalPortUsingSTUN check;
    check.Init();
    PortCheckSocket socket(owner.Fd(0));
    // Without a NAT the external port is the local port.
    EXPECT_EQ(socket.Run(check, 10), owner.local_[0].GetPort());
    check.Destroy();
  }
  QorNetworkSettings().SetDNSServers(CVsList<CVsIPAddress>());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The keep-alive probe leaves from the second socket and asks for its answer
// at the first socket's external address. stund does that, and the waited
// duration passes; coturn answers the second socket, which proves nothing, so
// no duration is reported and the test ends.
TEST_F(FirewallDiscoverTest, KeepAliveProbeAgainstRealServers) {
  // A 300 ms first duration keeps the wait within the 10 s drive.
  QorSetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 300, true);
  QorSetIniDWORD("STUN:ForceFirewallType", 0, true);
  char dir[] = "/tmp/fenwa_turn_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Row {
    const char *name;
    bool installed;
  } rows[] = {{"stund", StundPeer::Installed()}, {"coturn", CoturnPeer::Installed()}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.installed) {
      std::cout << r.name << " is not installed; its row is left out\n";
      continue;
    }
    // Both peers are built each row and only the row's own is started.
    StundPeer stund;
    CoturnPeer coturn;
    uint16_t port = 0;
    if (std::string(r.name) == "stund") {
      stund.Start();
      port = stund.Port();
    } else {
      ASSERT_TRUE(coturn.Start(dir));
      port = coturn.Port();
    }
    usleep(500000);
    QorSetIniString("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(port)).c_str(), true);
    d_.Init();
    d_.LoadSettings();
    UdpOwner owner(0x7F000001);
    owner.Discover(d_, 10);
    ASSERT_EQ(owner.modes, std::vector<int>{0});
    // Ends at the first reported duration or when the test goes idle, whichever comes first.
    owner.Drive(d_, 10, [&] { return !owner.okay.empty() || d_.m_eStage == Discovery::eIdle; });
    if (std::string(r.name) == "stund") {
      // stund answers at the first socket's address, so 300 is reported and the first socket
      // counts probe answers.
      EXPECT_EQ(owner.okay, std::vector<uint32_t>{300});
      EXPECT_GT(owner.probeAnswers[0], 0);
    } else {
      EXPECT_EQ(d_.m_eStage, Discovery::eIdle);
      EXPECT_TRUE(owner.okay.empty());
      EXPECT_GT(owner.probeAnswers[1], 0) << "coturn's answer should reach the second socket";
    }
    d_.StopPortOpenDurationTest();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

namespace {

// A NAT lab in network namespaces: this process's own namespace is the LAN
// (10.0.1.2), a router namespace joins it to a WAN (192.0.2.0/24) with the
// nftables rule of the row, and stund listens in the WAN namespace on
// 192.0.2.10 and 192.0.2.11. The router and WAN namespaces live as long as
// a sleeping process each, and everything is stopped by process id.
class NatLab {
 public:
  // dir_ holds the nftables files and the logs of every command and stund.
  explicit NatLab(std::string dir) : dir_(std::move(dir)) {}
  ~NatLab() { Stop(); }

  // stund goes first, then the namespace holders; each is killed with SIGKILL, reaped and marked
  // -1, so Stop may run twice, as the destructor does after an explicit Stop.
  void Stop() {
    for (pid_t *p : {&stund_, &wan_, &rtr_}) {
      if (*p > 0) {
        kill(*p, SIGKILL);
        waitpid(*p, nullptr, 0);
        *p = -1;
      }
    }
    // The LAN end goes with its peer, but a failed start may leave it.
    Run({Ip(), "link", "del", "l0"}, true);
  }

  // Loads more nftables text into the router, once it runs.
  void Nft(const std::string &text) {
    // Runs inside the router's namespace, reached through its holder's pid, so Start must have
    // run.
    std::string file = dir_ + "/more.nft";
    std::ofstream(file) << text;
    ASSERT_TRUE(In(std::to_string(rtr_), {"/usr/sbin/nft", "-f", file}));
  }

  // rule: empty for plain routing, else the nftables postrouting statement.
  // udpTimeout: when not 0, the router forgets idle UDP mappings after so
  // many seconds.
  void Start(const std::string &rule, int udpTimeout = 0) {
    // Both namespaces exist before any link, since veth ends are moved into them by pid.
    rtr_ = NewNamespace();
    wan_ = NewNamespace();
    ASSERT_GT(rtr_, 0);
    ASSERT_GT(wan_, 0);
    std::string rtr = std::to_string(rtr_), wan = std::to_string(wan_);
    // The LAN end l0 stays in this process's namespace and r0 goes to the router; likewise r1
    // stays in the router and w0 goes to the WAN.
    ASSERT_TRUE(Run({Ip(), "link", "add", "l0", "type", "veth", "peer", "name", "r0", "netns", rtr}));
    ASSERT_TRUE(Run({Ip(), "addr", "add", "10.0.1.2/24", "dev", "l0"}));
    ASSERT_TRUE(Run({Ip(), "link", "set", "l0", "up"}));
    // The LAN's only way out is the router at 10.0.1.1.
    ASSERT_TRUE(Run({Ip(), "route", "add", "default", "via", "10.0.1.1"}));
    ASSERT_TRUE(In(rtr, {Ip(), "link", "set", "lo", "up"}));
    ASSERT_TRUE(In(rtr, {Ip(), "addr", "add", "10.0.1.1/24", "dev", "r0"}));
    ASSERT_TRUE(In(rtr, {Ip(), "link", "set", "r0", "up"}));
    ASSERT_TRUE(In(rtr, {Ip(), "link", "add", "r1", "type", "veth", "peer", "name", "w0", "netns", wan}));
    ASSERT_TRUE(In(rtr, {Ip(), "addr", "add", "192.0.2.1/24", "dev", "r1"}));
    ASSERT_TRUE(In(rtr, {Ip(), "link", "set", "r1", "up"}));
    ASSERT_TRUE(In(rtr, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_TRUE(In(wan, {Ip(), "link", "set", "lo", "up"}));
    ASSERT_TRUE(In(wan, {Ip(), "addr", "add", "192.0.2.10/24", "dev", "w0"}));
    ASSERT_TRUE(In(wan, {Ip(), "addr", "add", "192.0.2.11/24", "dev", "w0"}));
    ASSERT_TRUE(In(wan, {Ip(), "link", "set", "w0", "up"}));
    ASSERT_TRUE(In(wan, {Ip(), "route", "add", "10.0.1.0/24", "via", "192.0.2.1"}));
    if (!rule.empty()) {
      std::string file = dir_ + "/nat.nft";
      // The rule is applied to traffic leaving through r1: "masquerade" becomes "oifname "r1"
      // masquerade" in the postrouting chain.
      std::ofstream(file) << "table ip lab {\n  chain post {\n    type nat hook postrouting priority 100; policy accept;\n"
                          << "    oifname \"r1\" " << rule << "\n  }\n}\n";
      ASSERT_TRUE(In(rtr, {"/usr/sbin/nft", "-f", file}));
    }
    // After the NAT rule, which brings connection tracking in.
    if (udpTimeout) {
      std::string t = std::to_string(udpTimeout);
      // Both UDP timeouts get the same value, so a mapping forgets after that many idle seconds
      // whether or not it has seen traffic both ways.
      ASSERT_TRUE(In(rtr, {"/usr/sbin/sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=" + t,
                           "net.netfilter.nf_conntrack_udp_timeout_stream=" + t}));
    }
    stund_ = fenwa_test::Spawn({"/usr/bin/nsenter", "-t", wan, "-n", "/usr/sbin/stund", "-h", "192.0.2.10", "-a",
                                "192.0.2.11"},
                               (dir_ + "/stund.log").c_str());
    ASSERT_GT(stund_, 0);
    // stund needs a moment to bind its four sockets.
    usleep(400000);
  }

 private:
  // Whichever of the two ip paths exists.
  static std::string Ip() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }
  // Waits up to 10 s; on a nonzero status the command and its log go into the failure unless
  // quiet, and only status 0 counts as success.
  bool Run(const std::vector<std::string> &args, bool quiet = false) {
    std::string log = dir_ + "/cmd.log";
    int status = fenwa_test::WaitFor(fenwa_test::Spawn(args, log.c_str()), 10);
    if (status != 0 && !quiet) {
      std::string line;
      for (const std::string &a : args)
        line += a + " ";
      ADD_FAILURE() << line << "-> " << status << ": " << fenwa_test::ReadFile(log);
    }
    return status == 0;
  }
  // Runs args in the network namespace of the process with that pid.
  bool In(const std::string &pid, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/nsenter", "-t", pid, "-n"});
    return Run(args);
  }
  // A process alone in a new network namespace, once it is there.
  pid_t NewNamespace() {
    // The sleep holds the namespace and bounds its life to 120 s should Stop never run.
    pid_t pid = fenwa_test::Spawn({"/usr/bin/unshare", "-n", "--", "/bin/sleep", "120"});
    if (pid <= 0)
      return -1;
    // Zeroed buffers and a length one short keep both links NUL-terminated for strcmp.
    char own[64] = {}, its[64] = {};
    readlink("/proc/self/ns/net", own, sizeof own - 1);
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // unshare has switched once the child's namespace link differs from this process's; up to 250
    // tries of 20 ms, then the child is killed and -1 returned.
    for (int i = 0; i < 250; ++i) {
      memset(its, 0, sizeof its);
      if (readlink(path.c_str(), its, sizeof its - 1) > 0 && strcmp(own, its) != 0)
        return pid;
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string dir_;
  pid_t rtr_ = -1, wan_ = -1, stund_ = -1;
};

// Set only for the process run inside the private namespace; its value is the lab's working
// directory, used by NatLab and for the reference client's log.
const char kLabVariable[] = "FENWA_FIREWALL_LAB";

// Checks the tools, then reruns this binary in a private namespace with only the FirewallLabChild
// tests selected.
TEST(FirewallLab, ModesBehindNATsInNamespaces) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  if (access("/usr/sbin/nft", X_OK) != 0)
    GTEST_SKIP() << "nft (nftables) is not installed";
  if (!StundPeer::Installed())
    GTEST_SKIP() << "stund (stun-server) is not installed";
  if (access("/usr/bin/nsenter", X_OK) != 0)
    GTEST_SKIP() << "nsenter is not installed";
  fenwa_test::RunSelfInPrivateNamespace(kLabVariable, "FirewallLabChild.*", 100);
}

// Outside the private namespace the variable is unset, so these tests skip during an ordinary run.
class FirewallLabChild : public FirewallDiscoverTest {
 protected:
  void SetUp() override {
    if (!getenv(kLabVariable))
      GTEST_SKIP() << "runs only inside the namespace";
    // Loopback is brought up in the private namespace before the base SetUp runs.
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    FirewallDiscoverTest::SetUp();
    QorSetIniString("STUN:PrimarySTUNServer", "192.0.2.10:3478", true);
    d_.LoadSettings();
    // The lab's routers and stund run in real time.
    d_.m_pfnClock = VsGetClockTick;
  }
};

// Without a rule the LAN address is seen; with masquerade the router's WAN address 192.0.2.1.
// Fully random ports make the mapping per destination, hence mode 4.
TEST_F(FirewallLabChild, EachRouterRuleGivesItsMode) {
  struct Row {
    const char *rule;
    int mode;
    const char *mapped;
    const char *reference;  // the stun client's label
  } rows[] = {
      {"", 0, "10.0.1.2", "Open"},
      {"masquerade", 3, "192.0.2.1", "Independent Mapping, Port Dependent Filter"},
      {"masquerade fully-random", 4, "192.0.2.1", "Dependent Mapping"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("rule: ") + (*r.rule ? r.rule : "routed, no NAT"));
    // A fresh lab per row, so no rule or conntrack entry carries over.
    NatLab lab(getenv(kLabVariable));
    ASSERT_NO_FATAL_FAILURE(lab.Start(r.rule));
    UdpOwner owner(0x0A000102);
    owner.Discover(d_, 20);
    EXPECT_EQ(owner.modes, std::vector<int>{r.mode});
    EXPECT_EQ(S(owner.mapped.GetDotIP(false)), r.mapped);
    // Stops the keep-alive test before the lab is torn down.
    d_.StopPortOpenDurationTest();
    if (access("/usr/bin/stun", X_OK) == 0) {
      std::string log = std::string(getenv(kLabVariable)) + "/stun.log";
      // Debian's reference client, run from the same LAN, must agree.
      fenwa_test::WaitFor(fenwa_test::Spawn({"/usr/bin/stun", "192.0.2.10"}, log.c_str()), 20);
      std::string said = fenwa_test::ReadFile(log);
      // The reference client's "Primary:" line must name the same kind of NAT.
      EXPECT_NE(said.find(std::string("Primary: ") + r.reference), std::string::npos) << said;
    }
    lab.Stop();
  }
}

}  // namespace

namespace {

// Behind a masquerading router that forgets idle UDP mappings after 3 s, a
// 1 s wait passes and the next duration (16 s) does not: 1000 is reported,
// nothing longer, and the test stops.
TEST_F(FirewallLabChild, KeepAliveDurationStopsAtTheRoutersTimeout) {
  // A 1000 ms first duration, under the router's 3 s UDP timeout.
  QorSetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000, true);
  d_.LoadSettings();
  NatLab lab(getenv(kLabVariable));
  ASSERT_NO_FATAL_FAILURE(lab.Start("masquerade", 3));
  UdpOwner owner(0x0A000102);
  owner.Discover(d_, 20);
  ASSERT_EQ(owner.modes, std::vector<int>{3});
  // 30 s is enough for the 1 s wait to pass and the next one to fail.
  owner.Drive(d_, 30, [&] { return d_.m_eStage == Discovery::eIdle; });
  EXPECT_EQ(d_.m_eStage, Discovery::eIdle);
  EXPECT_EQ(owner.okay, std::vector<uint32_t>{1000});
}

// A source NAT that maps every local port to one fixed external port:
// with the matching destination NAT anyone may answer (mode 10), without it
// only the addresses asked (mode 11). A router that drops STUN leaves the
// type blocked (mode 7).
TEST_F(FirewallLabChild, FixedPortNATsAndARouterThatDropsStun) {
  struct Row {
    const char *name;
    bool dnat, dropStun;
    int mode;
    const char *mapped;
  } rows[] = {
      {"fixed-port source NAT with destination NAT", true, false, 10, "192.0.2.1"},
      {"fixed-port source NAT alone", false, false, 11, "192.0.2.1"},
      {"router drops STUN", false, true, 7, "0.0.0.0"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    NatLab lab(getenv(kLabVariable));
    ASSERT_NO_FATAL_FAILURE(lab.Start(r.dropStun ? "masquerade" : "meta l4proto udp snat to 192.0.2.1:40000"));
    UdpOwner owner(0x0A000102);
    // Ensures the fixed external port 40000 differs from the local port.
    ASSERT_NE(owner.local_[0].GetPort(), 40000);
    if (r.dnat) {
      // Sends WAN arrivals on 40000 to the first socket, so any sender gets through: the open
      // variant.
      ASSERT_NO_FATAL_FAILURE(lab.Nft("table ip fixed {\n  chain pre {\n    type nat hook prerouting priority -100; "
                                      "policy accept;\n    iifname \"r1\" udp dport 40000 dnat to 10.0.1.2:" +
                                      std::to_string(owner.local_[0].GetPort()) + "\n  }\n}\n"));
    }
    if (r.dropStun) {
      // Drops forwarded UDP to both server ports, so no request reaches stund and the mapped
      // address stays 0.0.0.0.
      ASSERT_NO_FATAL_FAILURE(lab.Nft("table ip block {\n  chain through {\n    type filter hook forward priority 0; "
                                      "policy accept;\n    udp dport { 3478, 3479 } drop\n  }\n}\n"));
    }
    // Each row starts from Init and reloaded settings, with the real clock installed after Init as
    // SetUp does.
    d_.Init();
    d_.LoadSettings();
    d_.m_pfnClock = VsGetClockTick;
    owner.Discover(d_, 30);
    EXPECT_EQ(owner.modes, std::vector<int>{r.mode});
    EXPECT_EQ(S(owner.mapped.GetDotIP(false)), r.mapped);
    d_.StopPortOpenDurationTest();
    lab.Stop();
  }
}

}  // namespace

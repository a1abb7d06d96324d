/*
 * Tests the check that learns a socket's external port over STUN: which servers it takes from the
 * settings, when it sends Binding requests and gives up, which answers it accepts, how names are
 * looked up by SRV, and a whole exchange with a real server. The fixture empties the server
 * settings so nothing reaches a resolver, and a recording sink stands in for the owner's socket,
 * keeping each request the check hands over from Tick. Tests drive time by passing clock values to
 * Tick and feed answers to ParseSTUNMessage, then read the check's fields: running, failed,
 * external port, server list and send count. Init runs in SetUp and Destroy in TearDown, so each
 * test starts with a fresh check.
 */
#include "nat/qorstundiscover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings/qornetworksettings.h"
#include "settings/settings_fixture.h"
#include "foundation/vssystem.h"
#include "nat/qorstunmessage.h"
#include "nat/stund_peer.h"
#include "net/net_test_util.h"
#include "net/vsdns.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One captured datagram: the connection it was written for, its destination as "ip:port" text, and
// a copy of its bytes.
struct Sent {
  uint32_t connection;
  std::string to;
  Bytes datagram;
};

// The owner's socket as the check sees it: what was sent, and to whom.
class RecordingSink : public IQorStunDatagramSink {
 public:
  // The sink owns each datagram it is given, so it copies the bytes and then frees the buffer with
  // delete[].
  void WriteTo(uint32_t connectionId, const CVsIPAddress &to, unsigned char *datagram, uint32_t size) override {
    sent.push_back({connectionId, S(to.GetDotIP(true)), Bytes(datagram, datagram + size)});
    delete[] datagram;
  }
  std::vector<Sent> sent;
};

// Keeps the list's order, so the tests compare the order of servers as well as the servers
// themselves.
std::vector<std::string> Dotted(const CVsList<CVsIPAddress> &list) {
  std::vector<std::string> out;
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
    out.push_back(S(list.GetNext(pos).GetDotIP(true)));
  return out;
}

// Whether any DNS server is known decides, in ServerListFromTheSettings, whether names are kept
// and whether a check with nothing to ask still starts.
CVsList<CVsIPAddress> OneDNSServer() {
  CVsList<CVsIPAddress> dns;
  dns.AddTail(CVsIPAddress(0x7F000001u, 53));
  return dns;
}

// The caller owns the generated blob, so it is copied into a vector and freed here.
Bytes Blob(const CQorStunMessage &m) {
  unsigned char *blob = nullptr;
  uint32_t size = 0;
  m.GenerateStunMessageBlob(&blob, &size);
  Bytes out(blob, blob + size);
  delete[] blob;
  return out;
}

class StunDiscoverTest : public SettingsTest {
 protected:
  // The settings fixture's SetUp runs first so the keys written below land in its settings;
  // removing the resend and retry keys brings back the built-in 250 ms and ten rounds that
  // ResendScheduleThenFailed's first row expects.
  void SetUp() override {
    SettingsTest::SetUp();
    // Only written-out addresses: nothing here may reach a resolver.
    SetServers("", "");
    // An empty relay host, because the relay takes the primary's place when no primary server is
    // set (the row with only a relay shows it).
    QorSetIniString("corvix:CorvixHost", "", true);
    QorDeleteIni("STUN:ResendSTUNMessagesFrequencyInMilliseconds");
    QorDeleteIni("STUN:MaxSTUNMessageRetries");
    QorNetworkSettings().SetDNSServers(OneDNSServer());
    check_.Init();
  }
  // The check is destroyed before the DNS list and the settings it read are cleared.
  void TearDown() override {
    check_.Destroy();
    QorNetworkSettings().SetDNSServers(CVsList<CVsIPAddress>());
    SettingsTest::TearDown();
  }
  void SetServers(const char *primary, const char *secondary) {
    QorSetIniString("STUN:PrimarySTUNServer", primary, true);
    QorSetIniString("STUN:SecondarySTUNServer", secondary, true);
  }
  // A Binding Response to the check as a server would send it.
  Bytes Answer(uint16_t mappedPort, bool changed = true) {
    CQorStunMessage m;
    m.m_dwMessageType = CQorStunMessage::kBindingResponse;
    // The check's own transaction id is what makes the answer the awaited one;
    // OnlyTheAwaitedAnswerIsTaken flips one byte of it to get an answer refused.
    m.m_tTransactionID = check_.m_tTransactionID;
    // The mapped port is what the check reports as the external port once it takes the answer.
    m.m_cMappedAddress = CVsIPAddress(0xC0000201u, mappedPort);
    // Leaving CHANGED-ADDRESS out gives the answer of a server with a single address, which the
    // check also accepts.
    if (changed)
      m.m_cChangedAddress = CVsIPAddress(0x7F000002u, 3479);
    return Blob(m);
  }
  // Returns whether the check took the datagram as its answer.
  bool Offer(const CVsIPAddress &from, const Bytes &b) {
    return check_.ParseSTUNMessage(from, b.data(), static_cast<uint32_t>(b.size()));
  }

  CQorDiscoverExternalPortUsingSTUN check_;
  RecordingSink sink_;
};

TEST_F(StunDiscoverTest, ServerListFromTheSettings) {
  struct Row {
    const char *primary, *secondary, *relay;
    bool dnsKnown;
    std::vector<std::string> servers;
    bool starts;
  } rows[] = {
      {"127.0.0.1", "", "", true, {"127.0.0.1:3478"}, true},
      {"127.0.0.1:3490", "127.0.0.2", "", true, {"127.0.0.1:3490", "127.0.0.2:3478"}, true},
      {"", "127.0.0.2:4000", "", true, {"127.0.0.2:4000"}, true},
      {"", "", "127.0.0.3:5000", true, {"127.0.0.3:5000"}, true},
      {"127.0.0.1", "", "127.0.0.3", true, {"127.0.0.1:3478"}, true},
      {" 127.0.0.1:3491 ", "", "", true, {"127.0.0.1:3491"}, true},
      // Nothing to ask, but DNS servers known: starts and fails at once.
      {"", "", "", true, {}, true},
      // No DNS server: addresses written out still serve; names are left out.
      {"127.0.0.1:3478", "", "", false, {"127.0.0.1:3478"}, true},
      {"stun.invalid", "127.0.0.2", "", false, {"127.0.0.2:3478"}, true},
      {"stun.invalid:3478", "", "", false, {}, false},
      {"", "", "", false, {}, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.primary) + "|" + r.secondary + "|" + r.relay + (r.dnsKnown ? "" : " no DNS"));
    SetServers(r.primary, r.secondary);
    QorSetIniString("corvix:CorvixHost", r.relay, true);
    CVsList<CVsIPAddress> dns = r.dnsKnown ? OneDNSServer() : CVsList<CVsIPAddress>();
    CVsList<CVsIPAddress> servers;
    // A stray entry beforehand: the expected lists show that QorGetSTUNServers replaces the list
    // rather than adding to it.
    servers.AddTail(CVsIPAddress(0x01020304u, 9));
    QorGetSTUNServers(dns, servers);
    EXPECT_EQ(Dotted(servers), r.servers);

    // StartCheck takes its DNS servers from the network settings, not from the list passed above,
    // so the settings are given the same list.
    QorNetworkSettings().SetDNSServers(dns);
    check_.StartCheck();
    EXPECT_EQ(check_.m_bRunning, r.starts);
    EXPECT_EQ(Dotted(check_.m_cServers), r.starts ? r.servers : std::vector<std::string>());
    _GUID zero{};
    // A started check has drawn a transaction id; one that did not start keeps the empty id.
    EXPECT_EQ(check_.m_tTransactionID == zero, !r.starts);
  }
}

// Servers x retries requests, in turn, at the resend interval; then failed.
TEST_F(StunDiscoverTest, ResendScheduleThenFailed) {
  // Requests is servers times retries: two servers and five retries give 10, one server and five
  // give 5, two and three give 6.
  struct Row {
    const char *resend, *retries;
    const char *primary, *secondary;
    uint32_t interval;
    std::vector<std::string> order;  // one round
    uint32_t requests;
  } rows[] = {
      // The built-in settings: 250 ms, ten rounds.
      {nullptr, nullptr, "127.0.0.1:3478", "127.0.0.2:3479", 250, {"127.0.0.1:3478", "127.0.0.2:3479"}, 20},
      {"200", "5", "127.0.0.1:3478", "", 200, {"127.0.0.1:3478"}, 5},
      {"200", "5", "127.0.0.1:3478", "127.0.0.2:3479", 200, {"127.0.0.1:3478", "127.0.0.2:3479"}, 10},
      {"100", "3", "127.0.0.1:3478", "127.0.0.2:3479", 100, {"127.0.0.1:3478", "127.0.0.2:3479"}, 6},
      {nullptr, nullptr, "", "", 250, {}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.primary) + "|" + r.secondary);
    // Rows without values remove the keys, so the built-in interval and round count apply.
    if (r.resend) {
      QorSetIniString("STUN:ResendSTUNMessagesFrequencyInMilliseconds", r.resend, true);
      QorSetIniString("STUN:MaxSTUNMessageRetries", r.retries, true);
    } else {
      QorDeleteIni("STUN:ResendSTUNMessagesFrequencyInMilliseconds");
      QorDeleteIni("STUN:MaxSTUNMessageRetries");
    }
    SetServers(r.primary, r.secondary);
    sink_.sent.clear();
    check_.StartCheck();
    ASSERT_TRUE(check_.m_bRunning);
    uint64_t now = 100000;
    // A tick with no connection neither sends nor counts.
    check_.Tick(now, 0, &sink_);
    EXPECT_TRUE(sink_.sent.empty());
    EXPECT_EQ(check_.m_dwSends, 0u);
    // Each tick at exactly the due time sends one request, to the servers in turn, so request i
    // goes to order[i % servers].
    for (uint32_t i = 0; i < r.requests; ++i) {
      check_.Tick(now, 7, &sink_);
      ASSERT_EQ(sink_.sent.size(), i + 1u);
      EXPECT_EQ(sink_.sent[i].to, r.order[i % r.order.size()]);
      EXPECT_EQ(sink_.sent[i].connection, 7u);
      CQorStunMessage request;
      uint32_t consumed = 0;
      ASSERT_TRUE(request.ParseFrom(sink_.sent[i].datagram.data(), sink_.sent[i].datagram.size(), &consumed));
      EXPECT_EQ(request.m_dwMessageType, CQorStunMessage::kBindingRequest);
      // Only the 20-byte header: a plain Binding request carries no attribute.
      EXPECT_EQ(sink_.sent[i].datagram.size(), 20u);
      EXPECT_TRUE(request.m_tTransactionID == check_.m_tTransactionID);
      // Not due before the interval has passed.
      check_.Tick(now + r.interval - 1, 7, &sink_);
      EXPECT_EQ(sink_.sent.size(), i + 1u);
      // Advancing by exactly the interval makes the next request due on the next tick.
      now += r.interval;
    }
    EXPECT_TRUE(check_.m_bRunning);
    EXPECT_FALSE(check_.m_bFailed);
    // The tick after the last request's interval ends the check as failed with port 0; later ticks
    // send nothing more.
    check_.Tick(now, 7, &sink_);
    EXPECT_FALSE(check_.m_bRunning);
    EXPECT_TRUE(check_.m_bFailed);
    EXPECT_EQ(check_.m_wExternalPort, 0);
    EXPECT_EQ(sink_.sent.size(), r.requests);
    check_.Tick(now + 10000, 7, &sink_);
    EXPECT_EQ(sink_.sent.size(), r.requests);
  }
}

TEST_F(StunDiscoverTest, ServerWithoutPortIsSkippedButCounts) {
  QorSetIniString("STUN:MaxSTUNMessageRetries", "2", true);
  SetServers("127.0.0.1:0", "127.0.0.2:3478");
  check_.StartCheck();
  ASSERT_EQ(check_.m_cServers.GetCount(), 2u);
  uint64_t now = 5000;
  // Steps of 1000 ms exceed the built-in 250 ms interval, so every tick is due.
  for (int i = 0; i < 4; ++i, now += 1000)
    check_.Tick(now, 3, &sink_);
  ASSERT_EQ(sink_.sent.size(), 2u);
  EXPECT_EQ(sink_.sent[0].to, "127.0.0.2:3478");
  EXPECT_EQ(sink_.sent[1].to, "127.0.0.2:3478");
  EXPECT_EQ(check_.m_dwSends, 4u);
  check_.Tick(now, 3, &sink_);
  EXPECT_TRUE(check_.m_bFailed);
}

TEST_F(StunDiscoverTest, OnlyTheAwaitedAnswerIsTaken) {
  SetServers("127.0.0.1:3478", "127.0.0.2:3479");
  check_.StartCheck();
  // One tick sends the first request, so the check now awaits an answer with its transaction id.
  check_.Tick(1000, 9, &sink_);
  const CVsIPAddress server(0x7F000001u, 3478);

  const Bytes whole = Answer(40000);
  Bytes otherId = whole;
  // Byte 19 is the last byte of the transaction id, which fills bytes 4 to 19 of the header.
  otherId[19] ^= 1;
  Bytes tooLong = whole;  // the header claims far more than the 44 bytes
  // Bytes 2 and 3 hold the message length.
  tooLong[2] = 0xFF;
  tooLong[3] = 0xF0;
  CQorStunMessage error;
  error.m_dwMessageType = CQorStunMessage::kBindingErrorResponse;
  error.m_tTransactionID = check_.m_tTransactionID;
  error.m_dwErrorCode = 400;
  error.m_cReasonPhrase = "Bad Request";
  CQorStunMessage request;
  request.m_dwMessageType = CQorStunMessage::kBindingRequest;
  request.m_tTransactionID = check_.m_tTransactionID;
  struct Row {
    const char *what;
    CVsIPAddress from;
    Bytes datagram;
  } ignored[] = {
      {"another source address", CVsIPAddress(0x7F000003u, 3478), Answer(40000)},
      {"another source port", CVsIPAddress(0x7F000001u, 3479), Answer(40000)},
      {"another transaction id", server, otherId},
      {"an error response", server, Blob(error)},
      {"a request", server, Blob(request)},
      {"mapped port 0", server, Answer(0)},
      {"not STUN", server, Bytes{'S', 'I', 'P', '/', '2', '.', '0'}},
      {"cut short", server, Bytes(whole.begin(), whole.begin() + 24)},
      {"a length beyond the datagram", server, tooLong},
  };
  // None of these is taken, and none stops the check or sets a port.
  for (const Row &r : ignored) {
    EXPECT_FALSE(Offer(r.from, r.datagram)) << r.what;
    EXPECT_TRUE(check_.m_bRunning) << r.what;
    EXPECT_EQ(check_.m_wExternalPort, 0) << r.what;
  }
  // The second server, asked on a later round, is as good as the first, and
  // needs no second address of its own.
  EXPECT_TRUE(Offer(CVsIPAddress(0x7F000002u, 3479), Answer(40000, false)));
  // A taken answer ends the check as succeeded, with the mapped port as the external port.
  EXPECT_FALSE(check_.m_bRunning);
  EXPECT_FALSE(check_.m_bFailed);
  EXPECT_EQ(check_.m_wExternalPort, 40000);
  // Later answers find no check.
  EXPECT_FALSE(Offer(server, Answer(41000)));
  EXPECT_EQ(check_.m_wExternalPort, 40000);
  size_t sent = sink_.sent.size();
  // A finished check sends nothing on later ticks.
  check_.Tick(100000, 9, &sink_);
  EXPECT_EQ(sink_.sent.size(), sent);
  // Destroy clears the learned port.
  check_.Destroy();
  EXPECT_EQ(check_.m_wExternalPort, 0);
}

// Names go through SRV at the module's DNS server: dnsmasq on loopback.
TEST_F(StunDiscoverTest, NamesAreLookedUpBySRV) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0)
    GTEST_SKIP() << "dnsmasq is not installed";
  // A free UDP port for dnsmasq, so it needs no privileged port 53.
  uint16_t port = nettest::FreePort(SOCK_DGRAM);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string p = "--port=" + std::to_string(port);
    execl("/usr/sbin/dnsmasq", "dnsmasq", "-k", "--pid-file=", "--conf-file=/dev/null", p.c_str(),
          "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
          "--local=/test/", "--local-ttl=300", "--srv-host=_stun._udp.stun.test,gw.stun.test,3490,0,0",
          "--srv-host=_stun._udp.relay.test,gw.relay.test,3491,0,0", "--host-record=gw.stun.test,127.0.0.2",
          "--host-record=gw.relay.test,127.0.0.3", static_cast<char *>(nullptr));
    // Reached only if exec fails; _exit leaves the parent's handlers and buffers to the parent.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  CVsList<CVsIPAddress> dns;
  dns.AddTail(CVsIPAddress(0x7F000001u, port));
  // An empty cache, so no earlier test's answer stands in for this server's.
  CVsNetDNSSRVCache::Instance().Clear();
  // Wait until both names answer; from then on the lookups below are answered
  // from the cache or the same server, and never fall back to the system's
  // resolver.
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) {
    if (i > 0)
      usleep(100000);
    CVsNetDNSSRVCache::Instance().Clear();  // no failure from before the start stays cached
    CVsList<CVsIPAddress> a, b;
    ready = CVsDNS::DoSRVLookup("_stun._udp.", "stun.test", dns, a, 1, 200) &&
            CVsDNS::DoSRVLookup("_stun._udp.", "relay.test", dns, b, 1, 200) && !a.IsEmpty() && !b.IsEmpty();
  }
  // The rows run only once both names answer; the server is stopped in any case before the final
  // assertion, so a failure never leaves dnsmasq running.
  if (ready) {
    struct Row {
      const char *primary, *secondary, *relay;
      std::vector<std::string> servers;
    } rows[] = {
        {"stun.test", "127.0.0.9:3000", "", {"127.0.0.2:3490", "127.0.0.9:3000"}},
        {"", "stun.test", "relay.test", {"127.0.0.3:3491", "127.0.0.2:3490"}},
    };
    // The second row shows the relay, in the primary's empty place, comes before the secondary,
    // each name giving its SRV target's address and port.
    for (const Row &r : rows) {
      SetServers(r.primary, r.secondary);
      QorSetIniString("corvix:CorvixHost", r.relay, true);
      CVsList<CVsIPAddress> servers;
      QorGetSTUNServers(dns, servers);
      EXPECT_EQ(Dotted(servers), r.servers) << r.primary << "|" << r.secondary << "|" << r.relay;
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  CVsNetDNSSRVCache::Instance().Clear();
  ASSERT_TRUE(ready) << "dnsmasq did not answer";
}

// The whole exchange from a bound socket against a real RFC 3489 server.
class StundDiscover : public StunDiscoverTest, public IQorStunDatagramSink {
 protected:
  // The base SetUp runs first, so TearDown finds its settings even when stund is missing and the
  // test is skipped.
  void SetUp() override {
    StunDiscoverTest::SetUp();
    if (!StundPeer::Installed())
      GTEST_SKIP() << "stund (Debian stun-server) is not installed";
    m_stund.Start();
    m_socket = nettest::UdpSocket();
  }
  // The socket is closed only if it was opened; Stop does nothing when no server was started.
  void TearDown() override {
    if (m_socket >= 0)
      close(m_socket);
    m_stund.Stop();
    StunDiscoverTest::TearDown();
  }
  // Sends over the test's own socket, so stund sees that socket's port as the source and maps it;
  // the datagram is then freed as the sink's owner rule asks.
  void WriteTo(uint32_t, const CVsIPAddress &to, unsigned char *datagram, uint32_t size) override {
    sockaddr_in addr = nettest::Loopback(to.GetPort(), to.GetAddress());
    sendto(m_socket, datagram, size, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    delete[] datagram;
  }

  StundPeer m_stund;
  int m_socket = -1;
};

TEST_F(StundDiscover, LearnsTheSocketsOwnPort) {
  // stund needs a moment to bind: enough rounds for that, 50 ms apart.
  QorSetIniString("STUN:ResendSTUNMessagesFrequencyInMilliseconds", "50", true);
  // Sixty rounds 50 ms apart give stund about three seconds to start answering before the check
  // fails.
  QorSetIniString("STUN:MaxSTUNMessageRetries", "60", true);
  // No DNS server known: the written-out address is asked all the same.
  QorNetworkSettings().SetDNSServers(CVsList<CVsIPAddress>());
  SetServers(("127.0.0.1:" + std::to_string(m_stund.Port())).c_str(), "");
  check_.StartCheck();
  ASSERT_TRUE(check_.m_bRunning);
  // A stray datagram from elsewhere on the socket first.
  int stray = nettest::UdpSocket();
  const Bytes fake = Answer(1234);
  // The forged answer carries the awaited transaction id but comes from another port, so only its
  // source tells it apart from stund's.
  nettest::SendTo(stray, nettest::LocalPort(m_socket), std::string(fake.begin(), fake.end()));
  bool answered = false, sawStray = false;
  // At most 200 rounds of 20 ms polls; Tick gets the real clock, so requests go out at the
  // configured interval.
  for (int round = 0; round < 200 && !answered && check_.m_bRunning; ++round) {
    check_.Tick(VsGetClockTick(), 1, this);
    pollfd p = {m_socket, POLLIN, 0};
    if (poll(&p, 1, 20) != 1)
      continue;
    unsigned char buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
    ASSERT_GT(n, 0);
    CVsIPAddress source(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    bool taken = check_.ParseSTUNMessage(source, buffer, static_cast<uint32_t>(n));
    // The stray socket is known by its source port on loopback.
    if (ntohs(from.sin_port) == nettest::LocalPort(stray)) {
      sawStray = true;
      EXPECT_FALSE(taken);
    }
    answered = taken;
  }
  close(stray);
  EXPECT_TRUE(sawStray);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(check_.m_bFailed);
  // Over loopback no mapping changes the port, so the external port is the socket's own.
  EXPECT_EQ(check_.m_wExternalPort, nettest::LocalPort(m_socket));
}

}  // namespace

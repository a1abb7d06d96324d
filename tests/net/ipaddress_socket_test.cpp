// IP address values and classification, the socket wrapper's options and
// records, the stream buffers, and the networking library's start-up.
#include "foundation/vserror.h"
#include "foundation/vsstream.h"
#include "foundation/vssystem.h"
#include "net/vsipaddress.h"
#include "net/vssocket.h"
#include "net_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

uint32_t Ip(const char *dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

TEST(IPAddress, Classification) {
  struct Case {
    const char *address;
    bool loopback, internal, localOnly, external;
    int cls;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, 0},
      {"127.255.0.9", true, false, false, false, 0},
      {"255.1.2.3", false, false, false, true, 5},
      {"126.0.0.1", false, false, false, true, 0},
      {"10.0.0.0", false, true, false, false, 0},
      {"10.255.255.255", false, true, false, false, 0},
      {"172.15.255.255", false, false, false, true, 1},
      {"172.16.0.0", false, true, false, false, 1},
      {"172.31.255.255", false, true, false, false, 1},
      {"172.32.0.0", false, false, false, true, 1},
      {"192.168.1.1", false, true, false, false, 2},
      {"192.169.0.1", false, false, false, true, 2},
      {"90.0.0.1", false, false, false, true, 0},
      {"90.0.255.255", false, false, false, true, 0},
      {"169.254.3.4", false, false, true, false, 1},
      {"0.0.0.0", false, false, false, false, 0},
      {"240.0.0.1", false, false, false, true, 3},
      {"248.0.0.1", false, false, false, true, 5},
      {"255.255.255.255", false, false, false, true, 4},
  };
  // Port 5060 is arbitrary here; every expectation depends only on the address.
  for (const Case &c : cases) {
    CVsIPAddress a(Ip(c.address), 5060);
    EXPECT_EQ(a.IsLoopbackIP(), c.loopback) << c.address;
    EXPECT_EQ(a.IsInternalIP(), c.internal) << c.address;
    EXPECT_EQ(a.IsLocalOnlyIP(), c.localOnly) << c.address;
    EXPECT_EQ(a.IsExternalIP(), c.external) << c.address;
    EXPECT_EQ(a.GetClass(), c.cls) << c.address;
  }
}

TEST(IPAddress, PortsHostsAndEquality) {
  CVsIPAddress a(Ip("10.1.2.3"), 5060);
  // With a port argument of zero, SetAddress changes only the address.
  a.SetAddress(Ip("10.1.2.4"), 0);
  EXPECT_EQ(a.GetPort(), 5060) << "a zero port argument keeps the port";
  EXPECT_STREQ(a.GetDotIP(true), "10.1.2.4:5060");
  CVsIPAddress noPort(Ip("10.1.2.3"), 0);
  EXPECT_STREQ(noPort.GetDotIP(true), "10.1.2.3");

  struct Case {
    const char *text;
    uint16_t port;
    const char *host;
    uint16_t expectedPort;
  } setHost[] = {
      {"example:abc", 7000, "example", 1},
      {"example", 7000, "example", 7000},
      {"example:5070", 7000, "example", 5070},
  };
  // Each value starts with port 1. "example:abc" has a suffix that is not a number, so that port 1
  // survives rather than the 7000 default. SetHost never resolves, so the address stays 0.
  for (const Case &c : setHost) {
    CVsIPAddress v(0u, 1);
    v.SetHost(c.text, c.port);
    EXPECT_STREQ(v.GetHost(false), c.host) << c.text;
    EXPECT_EQ(v.GetPort(), c.expectedPort) << c.text;
    EXPECT_EQ(v.GetAddress(), 0u) << c.text;
  }

  CVsIPAddress l;
  // A port written in the text takes precedence over the 5060 default, and the host name kept is
  // the dotted text.
  ASSERT_TRUE(l.LookupHost("10.1.2.3:5070", 5060));
  EXPECT_STREQ(l.GetDotIP(true), "10.1.2.3:5070");
  EXPECT_STREQ(l.GetHost(false), "10.1.2.3");
  ASSERT_TRUE(l.LookupHost("10.1.2.3", 5060));
  EXPECT_EQ(l.GetPort(), 5060);
  // A name nobody knows: DnsHostLookupChild, inside a private namespace.

  CVsIPAddress x(Ip("10.0.0.1"), 1), y(Ip("10.0.0.1"), 1);
  x.SetHost("one", 0);
  y.SetHost("two", 0);
  // Equality compares address and port only, so differing host names still compare equal.
  EXPECT_TRUE(x == y);
  CVsIPAddress copy(x);
  // The copy keeps its own host text, so changing the original afterwards leaves the copy's "one"
  // in place.
  x.SetHost("changed", 0);
  EXPECT_STREQ(copy.GetHost(false), "one");
  EXPECT_EQ(sizeof(sockaddr_in), size_t(CVsIPAddress::kSockAddrSize));
  // GetSockAddr exposes a ready sockaddr_in with the port and address in network byte order.
  const sockaddr_in *sa = reinterpret_cast<const sockaddr_in *>(copy.GetSockAddr());
  EXPECT_EQ(sa->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sa->sin_port), 1);
  EXPECT_EQ(ntohl(sa->sin_addr.s_addr), Ip("10.0.0.1"));
}

TEST(IPAddress, ArchiveRecord) {
  CVsMemoryStream stream;
  // bare has port 0 and no host name set, yet its record still carries host text.
  CVsIPAddress named(Ip("10.1.2.3"), 5060), bare(Ip("192.168.0.1"), 0);
  named.SetHost("pbx", 0);
  stream << named << bare;
  // Address, then port, each least significant byte first, then the text
  // as the string archive writes it (32-bit length, then the bytes).
  const unsigned char expected[] = {3, 2, 1, 10, 0xC4, 0x13, 3, 0, 0, 0, 'p', 'b', 'x',
                                    1, 0, 168, 192, 0, 0, 11, 0, 0, 0, '1', '9', '2', '.', '1', '6',
                                    '8', '.', '0', '.', '1'};
  ASSERT_EQ(stream.GetBufferSize(), sizeof(expected));
  EXPECT_EQ(memcmp(stream.GetBuffer(), expected, sizeof(expected)), 0);
  CVsIPAddress a, b;
  stream >> a >> b;
  EXPECT_STREQ(a.GetDotIP(true), "10.1.2.3:5060");
  EXPECT_STREQ(a.GetHost(false), "pbx");
  EXPECT_STREQ(b.GetHost(false), "192.168.0.1") << "a value read back always has a host name";
  CVsIPAddress c;
  // Reading past the end of the stream leaves the value with an empty address and port.
  stream >> c;  // nothing left
  EXPECT_TRUE(c.IsAddressAndPortEmpty());
}

// Linger times are seconds on this platform and are written as given.
TEST(Socket, LingerIsWrittenAsGiven) {
  struct Case {
    bool enable;
    uint16_t seconds;
  } cases[] = {{true, 2}, {false, 30}, {true, 0}};
  // A fresh socket per case keeps one case's option from carrying into the next.
  for (const Case &c : cases) {
    CVsSocket s;
    ASSERT_TRUE(s.Create(CVsSocket::eStream));
    ASSERT_TRUE(s.SetLinger(c.enable, c.seconds));
    linger l{};
    socklen_t len = sizeof(l);
    ASSERT_EQ(getsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff != 0, c.enable) << c.seconds;
    if (c.enable) {  // the platform keeps a time only while lingering is on
      EXPECT_EQ(l.l_linger, c.seconds);
    }
    EXPECT_TRUE(s.Close());
    // Closing twice must report success both times.
    EXPECT_TRUE(s.Close()) << "a second close is harmless";
  }
}

TEST(Socket, FailuresAreRecordedWithTheirWinsockNumber) {
  // The error stack is set up for this process before anything is recorded, and torn down at the
  // end after a purge.
  VsErrorStackProcessEntry();
  // holder keeps a loopback UDP port busy, so binding a second socket to it fails with address in
  // use.
  int holder = nettest::UdpSocket();
  CVsSocket s;
  ASSERT_TRUE(s.Create(CVsSocket::eDatagram));
  EXPECT_FALSE(s.Bind(CVsIPAddress(0x7F000001u, nettest::LocalPort(holder))));
  EXPECT_EQ(VsGetLastWinsockError(), WSAEADDRINUSE);
  // The recorded result is 0x83000000 plus the Winsock number.
  EXPECT_EQ(uint32_t(VsGetLastResult()), 0x83000000u + WSAEADDRINUSE);
  // Pushing an unrelated error makes the last Winsock error read 0, so that value reflects only
  // the newest stack entry.
  VsNewErrorStackElement(true, static_cast<HRESULT>(0x80004005u), "other", 6, nullptr, nullptr, 0);
  EXPECT_EQ(VsGetLastWinsockError(), 0);
  s.Close();
  close(holder);
  VsPurgeErrorStack();
  VsErrorStackProcessExit();
}

// A send that would block is not an error and says nothing.
TEST(Socket, WouldBlockSendIsQuiet) {
  // The peer is accepted but never reads, so repeated 1 MiB non-blocking sends must eventually
  // fill both socket buffers.
  int listener = nettest::TcpListener(4096);
  CVsSocket s;
  ASSERT_TRUE(s.OpenTcpConnection(CVsIPAddress(0x7F000001u, nettest::LocalPort(listener))));
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_TRUE(s.SetBlocking(false));
  std::string block(1 << 20, 'z');
  // Flushing before stderr is redirected keeps earlier buffered output out of the capture file.
  // The flush after the loop pushes anything the sends wrote into it before stderr is restored.
  fflush(stderr);
  char path[] = "/tmp/net_stderr_XXXXXX";
  int capture = mkstemp(path);
  int saved = dup(2);
  dup2(capture, 2);
  bool allOk = true;
  uint32_t zeroSends = 0;
  for (int i = 0; i < 64; ++i) {
    uint32_t sent = 0;
    // Once allOk turns false, the && skips every later send. Each send that would block must still
    // return true, with sent left at 0.
    allOk = allOk && s.AsyncSend(block.data(), uint32_t(block.size()), sent);
    if (sent == 0)
      ++zeroSends;
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  off_t size = lseek(capture, 0, SEEK_END);
  close(capture);
  unlink(path);
  EXPECT_TRUE(allOk);
  EXPECT_GT(zeroSends, 0u) << "the socket never filled";
  EXPECT_EQ(size, 0) << "would-block sends wrote to stderr";
  s.Close();
  close(peer);
  close(listener);
}

TEST(Socket, DatagramRoundTripAndLocalAddress) {
  CVsSocket a, b;
  // Port 0 asks for an ephemeral port, which GetLocalAddress then reads back so the other socket
  // has somewhere to send.
  ASSERT_TRUE(a.OpenUdpUnicast(CVsIPAddress(0x7F000001u, 0)));
  ASSERT_TRUE(b.OpenUdpUnicast(CVsIPAddress(0x7F000001u, 0)));
  CVsIPAddress aAddr, bAddr;
  ASSERT_TRUE(a.GetLocalAddress(aAddr));
  ASSERT_TRUE(b.GetLocalAddress(bAddr));
  ASSERT_TRUE(a.SendTo("ping", 4, bAddr));
  ASSERT_EQ(VsReadSelect(b, 2000), 1);
  char buf[16];
  uint32_t got = 0;
  CVsIPAddress from;
  ASSERT_TRUE(b.RecvFrom(buf, sizeof(buf), got, from));
  EXPECT_EQ(got, 4u);
  EXPECT_TRUE(from == aAddr);
  // Once the only datagram is read, a zero-wait check must report nothing readable.
  EXPECT_EQ(VsReadSelect(b, 0), 0);
  EXPECT_TRUE(a.IsUdpSocket());
  EXPECT_FALSE(a.IsTcpSocket());
  a.Close();
  b.Close();
}

TEST(SocketBuffer, ConsumingMovesTheOffsetThenCompacts) {
  // The constructor arguments are the receive limit and the send limit, 92160 and 500000, as
  // QueueLimits checks.
  CVsSocketBuffer buffer(92160, 500000);
  EXPECT_STREQ(buffer.GetBuffer(), "");
  std::string data(11000, 'a');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char('a' + i % 26);
  ASSERT_TRUE(buffer.ExternalAsyncRecv(data.data(), uint32_t(data.size())));
  // Consuming first only advances the read offset, and the unread bytes stay where they were.
  buffer.ConsumeBuffer(100);
  EXPECT_EQ(buffer.GetReceiveOffset(), 100u);
  EXPECT_EQ(std::string(buffer.GetBuffer(), buffer.GetBufferSize()), data.substr(100));
  buffer.ConsumeBuffer(10200);  // offset 10300
  EXPECT_EQ(buffer.GetReceiveOffset(), 10300u);
  // Offset 10300 is still kept after the previous call. This one extra byte moves the remaining
  // 699 of 11000 bytes to the front and resets the offset to 0.
  buffer.ConsumeBuffer(1);      // above 10240: the rest moves to the front
  EXPECT_EQ(buffer.GetReceiveOffset(), 0u);
  EXPECT_EQ(std::string(buffer.GetBuffer(), buffer.GetBufferSize()), data.substr(10301));
  uint32_t capacity = buffer.GetReceiveCapacity();
  buffer.ConsumeBuffer(buffer.GetBufferSize());
  EXPECT_EQ(buffer.GetBufferSize(), 0u);
  EXPECT_EQ(buffer.GetReceiveCapacity(), capacity) << "consuming everything keeps the block";
}

TEST(SocketBuffer, QueueLimits) {
  CVsSocketBuffer buffer(92160, 500000);
  std::string big(500000, 'q');
  // No socket: every send fails, so whatever is queued stays queued.
  CVsSocket none;
  // With no open socket nothing is ever sent, so GetSendSize shows exactly what the queue
  // accepted.
  EXPECT_FALSE(buffer.AsyncSend(none, big.data(), uint32_t(big.size())));
  EXPECT_EQ(buffer.GetSendSize(), 500000u) << "the maximum itself fits";
  // The queue is already at its limit, so this byte is refused and the queued size stays 500000.
  EXPECT_FALSE(buffer.AsyncSend(none, "x", 1));
  EXPECT_EQ(buffer.GetSendSize(), 500000u) << "one byte past the send maximum was queued";
  // Clears the errors that the failed sends recorded.
  VsPurgeErrorStack();
  std::string recv(92161, 'r');
  CVsSocketBuffer in(92160, 500000);
  // A receive of 92161 bytes, one past the limit, is refused whole and nothing is stored; exactly
  // 92160 is accepted.
  EXPECT_FALSE(in.ExternalAsyncRecv(recv.data(), uint32_t(recv.size())));
  EXPECT_EQ(in.GetBufferSize(), 0u);
  EXPECT_TRUE(in.ExternalAsyncRecv(recv.data(), 92160));
  EXPECT_EQ(in.GetBufferSize(), 92160u);
}

// ---- Library start-up ------------------------------------------------------------

int g_startResult = 0;
// This is the version that the fake start-up reports back. The test sets it per case to make the
// version check fail.
WORD g_startVersion = 0x0101;
int g_startups = 0, g_cleanups = 0, g_utilsInits = 0, g_utilsUninits = 0;
int FakeStartup(WORD, LPWSADATA data) {
  ++g_startups;
  data->wVersion = g_startVersion;
  return g_startResult;
}
// The comma operator counts the call and then returns 0 for success.
int FakeCleanup() { return ++g_cleanups, 0; }
LONG FakeUtilsInit() { return ++g_utilsInits; }
DWORD FakeUtilsUninit() { return DWORD(++g_utilsUninits); }

TEST(NetLibrary, StartUpIsCountedAndAFailedStartLeavesNothingBehind) {
  // The fakes replace the platform and library start-up calls, so the call counters show exactly
  // what VsNetInitialize and VsNetUninitialize invoke.
  static const vs_net_detail::NetStartupCalls fake = {FakeStartup, FakeCleanup, FakeUtilsInit, FakeUtilsUninit};
  vs_net_detail::SetNetStartupCalls(&fake);
  struct Case {
    const char *name;
    int result;
    WORD version;
    int expected;
  } failures[] = {{"platform refuses", 10091, 0x0101, 10091}, {"wrong version", 0, 0x0202, WSAVERNOTSUPPORTED}};
  for (const Case &c : failures) {
    g_startups = g_cleanups = g_utilsInits = g_utilsUninits = 0;
    g_startResult = c.result;
    g_startVersion = c.version;
    EXPECT_EQ(VsNetInitialize(), c.expected) << c.name;
    EXPECT_EQ(vs_net_detail::GetNetUseCount(), 0) << c.name;
    // The library start that ran before the failure must have been undone, giving equal init and
    // uninit counts.
    EXPECT_EQ(g_utilsInits, g_utilsUninits) << c.name << ": library start not undone";
    // The next call tries again instead of reporting a start that never was.
    g_startResult = 0;
    g_startVersion = 0x0101;
    EXPECT_EQ(VsNetInitialize(), 0) << c.name;
    EXPECT_EQ(g_startups, 2) << c.name;
    VsNetUninitialize();
  }
  // For nested use, two initializations cause one platform start, and cleanup runs only when the
  // last user uninitializes.
  g_startups = g_cleanups = 0;
  EXPECT_EQ(VsNetInitialize(), 0);
  EXPECT_EQ(VsNetInitialize(), 0);
  EXPECT_EQ(g_startups, 1);
  VsNetUninitialize();
  EXPECT_EQ(g_cleanups, 0);
  VsNetUninitialize();
  EXPECT_EQ(g_cleanups, 1);
  // Clears the fake calls so that nothing after this test calls them.
  vs_net_detail::SetNetStartupCalls(nullptr);
}

}  // namespace

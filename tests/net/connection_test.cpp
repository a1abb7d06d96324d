// The connection server against plain sockets and socat on loopback: events
// reach the owner on its own thread, failures end only what they should.
#include "bounded_wait.h"
#include "connection_sink.h"
#include "net_test_util.h"
#include "private_namespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <fstream>
#include <random>
#include <thread>

extern char **environ;

using nettest::Loopback;

namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  // The owner's queue thread must run before the sink is built, because the sink posts to that
  // thread's id. The server starts last, so every connection request finds its owner ready.
  void SetUp() override {
    m_owner = new CVsQueueThread();
    ASSERT_TRUE(m_owner->Start(INFINITE));
    m_sink = new TestProxySink(&m_rec, m_owner->GetThreadID());
    ASSERT_TRUE(m_server.Start(0));
  }
  // The server stops first, so no sink call can follow. The owner thread is stopped before the
  // sink is deleted.
  void TearDown() override {
    m_server.Stop();
    m_owner->Stop(INFINITE);
    m_owner->Unreference();
    delete m_sink;
  }
  DWORD OwnerThread() const { return m_owner->GetThreadID(); }

  // A UDP connection on 127.0.0.1:port; returns its id once it listens.
  uint32_t OpenUdp(uint16_t port) {
    uint32_t id = m_server.GetUnusedConnectionID();
    m_server.ListenPackets(id, CVsIPAddress(0x7F000001u, port), m_sink);
    EXPECT_TRUE(m_rec.WaitCount(SinkEvent::eListening, id, 1)) << "no OnListening for " << id;
    return id;
  }
  // Allocated with new[] to match the delete[] that the sink uses on delivered buffers. The buffer
  // is handed to Write or WriteTo and not freed here.
  static uint8_t *Bytes(const std::string &s) {
    uint8_t *p = new uint8_t[s.size()];
    memcpy(p, s.data(), s.size());
    return p;
  }
  // Connects to a plain listener; returns the id and the accepted peer.
  uint32_t ConnectTo(int listener, int *peer) {
    uint32_t id = m_server.GetUnusedConnectionID();
    // The blocking accept4 below waits for the server's connect to reach the listener. The test
    // therefore holds both the server's stream and the peer end before it waits for OnConnection.
    m_server.Connect(id, CVsIPAddress(0x7F000001u, nettest::LocalPort(listener)), m_sink);
    *peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(*peer, 0);
    EXPECT_TRUE(m_rec.WaitCount(SinkEvent::eConnection, id, 1)) << "no OnConnection";
    return id;
  }

  CVsConnectionServer m_server{5003};
  RecordingOwner m_rec;
  CVsQueueThread *m_owner = nullptr;
  TestProxySink *m_sink = nullptr;
};

// The monitor's wake signal under posters racing its drain: a signal that
// finds one pending sends nothing, so a drain that dropped a later signal's
// wake would leave work waiting with the sleeper asleep for good.
TEST(WakeSignal, PostsRacingTheDrainAreNeverLost) {
  CVsWakeSignal wake;
  ASSERT_TRUE(wake.IsValid());
  // 4 posters each queue 20000 items, so the drain must account for 80000 in total.
  const int kPosters = 4, kPosts = 20000;
  std::mutex lock;
  int queued = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&] {
      // All posters are released at once so their signals overlap the drain as much as possible.
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < kPosts; ++i) {
        {
          // Work is counted under the lock before the signal is sent, so any item already counted
          // has its signal sent after it.
          std::lock_guard<std::mutex> hold(lock);
          ++queued;
        }
        wake.Signal();
        if (i % 64 == 0)
          std::this_thread::yield();
      }
    });
  go = true;
  int taken = 0, sleeps = 0, stuck = 0;
  bool readable = false;
  while (taken < kPosters * kPosts) {
    // The wake is consumed before the queue is read. A signal that comes after this point is still
    // pending for the next poll, so it cannot be lost between the read and the sleep.
    wake.Consume(readable);
    {
      std::lock_guard<std::mutex> hold(lock);
      taken += queued;
      queued = 0;
    }
    if (taken == kPosters * kPosts)
      break;
    pollfd p{wake.Fd(), POLLIN, 0};
    // Bounded only so that a lost wake fails instead of hanging.
    int n = poll(&p, 1, 10000);
    // A timed-out poll with work still queued is recorded in stuck, which the first expectation
    // reports.
    ++sleeps;
    if (n == 0) {
      std::lock_guard<std::mutex> hold(lock);
      stuck = queued;
      break;
    }
    // Tells Consume whether the last poll saw the descriptor readable.
    readable = (p.revents & POLLIN) != 0;
  }
  for (std::thread &t : posters)
    t.join();
  EXPECT_EQ(stuck, 0) << "work left waiting with no wake";
  EXPECT_EQ(taken, kPosters * kPosts);
  // The drainer must actually have slept on the descriptor at least once, or the race was never
  // exercised.
  EXPECT_GT(sleeps, 0);
}

TEST_F(ConnectionTest, DatagramsArriveOnTheOwnersThreadAndWritesGoOut) {
  uint16_t port = nettest::FreePort(SOCK_DGRAM);
  uint32_t id = OpenUdp(port);
  int peer = nettest::UdpSocket();
  nettest::SendTo(peer, port, "first");
  nettest::SendTo(peer, port, "");  // zero length: no call
  nettest::SendTo(peer, port, std::string(1400, 'x'));
  // Only two packets are waited for, because the empty datagram produces no call. A third
  // OnPacketArrivedFrom would make got.size() fail below.
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::ePacket, id, 2));
  auto events = m_rec.Events();
  std::vector<std::string> got;
  for (auto &e : events) {
    // Every recorded event is checked, including OnListening, not only packets.
    EXPECT_EQ(e.thread, OwnerThread()) << "sink call ran off the owner's thread";
    if (e.kind == SinkEvent::ePacket) {
      got.push_back(e.data);
      // The sender reported with each packet must be the peer's own loopback address and port.
      EXPECT_EQ(e.address.GetPort(), nettest::LocalPort(peer));
      EXPECT_EQ(e.address.GetAddress(), 0x7F000001u);
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], std::string(1400, 'x'));

  // The reply goes to the peer's own port, so the peer socket must receive exactly these 5 bytes.
  m_server.WriteTo(id, CVsIPAddress(0x7F000001u, nettest::LocalPort(peer)), Bytes("reply"), 5);
  char buf[64];
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(recv(peer, buf, sizeof(buf), 0), 5);
  EXPECT_EQ(std::string(buf, 5), "reply");
  close(peer);

  m_server.Close(id, 0);
  m_server.Close(id, 0);  // the second is ignored
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1));
  // A later request on the owner's queue proves nothing else was coming.
  uint32_t probe = OpenUdp(0);
  (void)probe;
  EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 1u);
}

// A datagram that cannot be sent is lost; the owner's socket stays.
struct FailedSend {
  const char *name;
  uint32_t address;
  uint32_t length;
};

void ExpectFailedSendsKeepTheSocket(CVsConnectionServer &server, RecordingOwner &rec, uint32_t id, uint16_t port,
                                    const std::vector<FailedSend> &cases) {
  int peer = nettest::UdpSocket();
  int round = 0;
  for (const FailedSend &c : cases) {
    // Each case sends a zero-filled buffer of c.length bytes to port 9 at c.address. Its outcome
    // is judged only by whether the socket keeps receiving and gives no OnClose.
    server.WriteTo(id, CVsIPAddress(c.address, 9), new uint8_t[c.length](), c.length);
    // Each marker carries its round number, so a marker from an earlier round cannot satisfy this
    // round's wait.
    std::string marker = "after " + std::to_string(round++);
    nettest::SendTo(peer, port, marker);
    EXPECT_TRUE(rec.WaitFor([&](const std::vector<SinkEvent> &ev) {
      for (auto &e : ev)
        if (e.kind == SinkEvent::ePacket && e.data == marker)
          return true;
      return false;
    })) << c.name << ": the socket no longer receives";
    EXPECT_EQ(rec.Count(SinkEvent::eClose, id), 0u) << c.name;
  }
  close(peer);
}

TEST_F(ConnectionTest, FailedDatagramSendKeepsTheSocket) {
  uint16_t port = nettest::FreePort(SOCK_DGRAM);
  uint32_t id = OpenUdp(port);
  // 70000 bytes exceeds the 65535 that a UDP length field can hold, so the send must fail.
  ExpectFailedSendsKeepTheSocket(m_server, m_rec, id, port, {{"larger than a datagram can be", 0x7F000001u, 70000}});
}

// Sends with no way out are tried only where nothing can leave the machine.
const char kConnectionChild[] = "FENWA_NET_CONNECTION_CHILD";

TEST(ConnectionNamespace, UnroutableDatagramsInAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  fenwa_test::RunSelfInPrivateNamespace(kConnectionChild, "ConnectionNamespaceChild.*");
}

class ConnectionNamespaceChild : public ConnectionTest {
 protected:
  void SetUp() override {
    // Outside the child process the test is skipped before anything is set up, which leaves
    // m_owner null.
    if (!getenv(kConnectionChild))
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    ConnectionTest::SetUp();
  }
  void TearDown() override {
    // Runs the base TearDown only if the base SetUp ran, so a skipped test does not stop a thread
    // that was never created.
    if (m_owner)
      ConnectionTest::TearDown();
  }
};

TEST_F(ConnectionNamespaceChild, FailedDatagramSendKeepsTheSocket) {
  uint16_t port = nettest::FreePort(SOCK_DGRAM);
  uint32_t id = OpenUdp(port);
  ExpectFailedSendsKeepTheSocket(m_server, m_rec, id, port,
                                 {{"to a documentation address", 0xC6336401u /* 198.51.100.1 */, 100},
                                  {"to the broadcast address", 0xFFFFFFFFu, 100}});
}

TEST_F(ConnectionTest, BindFailureGivesOnCloseOnly) {
  // The holder already owns the port, so the server's bind to the same loopback address is
  // expected to fail.
  int holder = nettest::UdpSocket();
  uint16_t port = nettest::LocalPort(holder);
  uint32_t id = m_server.GetUnusedConnectionID();
  m_server.ListenPackets(id, CVsIPAddress(0x7F000001u, port), m_sink);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1));
  EXPECT_EQ(m_rec.Count(SinkEvent::eListening, id), 0u);
  close(holder);
}

TEST_F(ConnectionTest, RefusedConnectGivesOnlyOnClose) {
  // The test relies on nothing listening on the port FreePort returns, so the connect is refused.
  uint16_t port = nettest::FreePort(SOCK_STREAM);
  uint32_t id = m_server.GetUnusedConnectionID();
  m_server.Connect(id, CVsIPAddress(0x7F000001u, port), m_sink);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1));
  OpenUdp(0);  // flushes the owner's queue behind the close
  EXPECT_EQ(m_rec.Count(SinkEvent::eConnection, id), 0u);
  EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 1u);
}

TEST_F(ConnectionTest, PeerCloseEndsTheStreamWithoutSpinning) {
  int listener = nettest::TcpListener();
  int peer = -1;
  uint32_t id = ConnectTo(listener, &peer);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eData, id, 1));
  // SHUT_WR sends the peer's end-of-stream while its read side stays open. The server must report
  // OnClose from that alone.
  shutdown(peer, SHUT_WR);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1)) << "no OnClose after the peer's close";
  // A thread spinning on the closed stream is runnable the whole half second.
  double runnable =
      nettest::LongestRunnableDuring([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  EXPECT_LT(runnable, 0.25) << "busy while the closed stream waits";
  // Closing after the peer has ended the stream must finish our side in order: the peer reads 0
  // bytes rather than an error, and no second OnClose follows.
  m_server.Close(id, 2000);
  char buf[8];
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 0) << "our side ends in order";
  OpenUdp(0);
  EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 1u);
  close(peer);
  close(listener);
}

// OnClose is the last the owner hears of a stream the peer ended: the server
// ends the record itself, so an owner that never calls Close leaks nothing.
// A reply the owner posted before it saw the OnClose still goes out, and a
// later Close of the id does nothing.
TEST_F(ConnectionTest, PeerClosedStreamsLeaveNoDescriptorsOpen) {
  int listener = nettest::TcpListener();
  // The baseline is taken after this, so the descriptors the monitor keeps for itself are not
  // mistaken for leaks.
  OpenUdp(0);  // the monitor thread and its wake-up socket exist from here on
  int baseline = nettest::OpenDescriptorCount();
  const int count = 20;
  std::vector<uint32_t> ids;
  std::vector<int> peers;
  for (int i = 0; i < count; ++i) {
    int peer = -1;
    ids.push_back(ConnectTo(listener, &peer));
    peers.push_back(peer);
  }
  const uint32_t replying = ids[0];
  // The guard is declared after ids and replying, which it captures, so it ends before them. Only
  // the first stream gets a reply.
  auto reaction = m_rec.React([&](const SinkEvent &e) {  // the owner's thread
    if (e.kind == SinkEvent::eData && e.id == replying)
      m_server.Write(e.id, Bytes("pong"), 4);
  });
  ASSERT_EQ(send(peers[0], "ping", 4, 0), 4);
  // The peer sends "ping" and then ends its side. The server's OnClose for this stream comes after
  // the owner has already queued "pong".
  shutdown(peers[0], SHUT_WR);
  for (int i = 1; i < count; ++i)
    close(peers[i]);
  for (uint32_t id : ids)
    ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1)) << "no OnClose for " << id;

  std::string reply;
  char buf[16];
  // Reads until end-of-stream. The reply must arrive whole before the orderly end; a reset fails
  // the ASSERT_GE.
  for (;;) {
    pollfd p{peers[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the stream was never ended";
    ssize_t n = recv(peers[0], buf, sizeof(buf), 0);
    ASSERT_GE(n, 0) << strerror(errno);
    if (n == 0)
      break;
    reply.append(buf, size_t(n));
  }
  EXPECT_EQ(reply, "pong") << "the owner's reply was lost";
  close(peers[0]);

  int open = 0;
  // Releasing descriptors may lag the OnClose calls, so the count is polled up to 100 times, 100
  // ms apart, for about 10 seconds.
  for (int i = 0; i < 100; ++i) {
    open = nettest::OpenDescriptorCount();
    if (open <= baseline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(open, baseline) << "peer-closed streams still hold descriptors";
  // These Close calls come after each peer has ended its stream. The counts below require that
  // none of them adds a second OnClose.
  for (uint32_t id : ids)
    m_server.Close(id, 2000);
  OpenUdp(0);  // flushes the owner's queue behind the closes
  for (uint32_t id : ids)
    EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 1u) << id;
  close(listener);
}

TEST_F(ConnectionTest, UrgentByteDoesNotEndTheStream) {
  int listener = nettest::TcpListener();
  int peer = -1;
  uint32_t id = ConnectTo(listener, &peer);
  ASSERT_EQ(send(peer, "ab", 2, 0), 2);
  // MSG_OOB sends "X" as urgent data between the two ordinary writes.
  ASSERT_EQ(send(peer, "X", 1, MSG_OOB), 1);
  ASSERT_EQ(send(peer, "cd", 2, 0), 2);
  // Data may arrive split across calls, so the chunks are joined before searching for "cd".
  ASSERT_TRUE(m_rec.WaitFor([&](const std::vector<SinkEvent> &ev) {
    std::string all;
    for (auto &e : ev)
      if (e.kind == SinkEvent::eData && e.id == id)
        all += e.data;
    return all.find("cd") != std::string::npos;
  }));
  EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 0u);
  // A write that reaches the peer shows the server still holds the connection after the urgent
  // byte.
  m_server.Write(id, Bytes("ok"), 2);
  char buf[8];
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 2) << "the connection was dropped";
  close(peer);
  close(listener);
}

// An owner that feeds the stream chunk by chunk on OnDataSendReady gets to
// the end even when the socket fills up in between.
TEST_F(ConnectionTest, BytesLeftQueuedAreSentWhenTheSocketDrains) {
  // 12u << 20 is 12582912 bytes of seeded random data, which is reproducible and makes reordered
  // or lost bytes show up in the comparison.
  const uint32_t total = 12u << 20;
  std::string payload(total, '\0');
  std::mt19937 rng(7);
  for (char &c : payload)
    c = static_cast<char>(rng());
  int listener = nettest::TcpListener(65536);
  int peer = -1;
  uint32_t id = ConnectTo(listener, &peer);

  CVsSocketBuffer feed(92160, total);
  std::atomic<bool> fed{false};
  // Each OnDataSendReady has the buffer push more of what it still holds, giving no new bytes. fed
  // is set once the buffer reports that it is send-ready again.
  auto reaction = m_rec.React([&](const SinkEvent &e) {  // the owner's thread
    if (e.kind == SinkEvent::eSendReady && e.id == id) {
      feed.ExternalAsyncSend(m_server, id, nullptr, 0, 400000);
      if (feed.IsSendReady())
        fed = true;
    }
  });
  // Queue everything on the owner's thread, as a component would.
  struct Kick final : IVsStub {
    CVsSocketBuffer *feed;
    CVsConnectionServer *server;
    uint32_t id;
    const std::string *payload;
    HRESULT DoWork(void *) override {
      feed->ExternalAsyncSend(*server, id, payload->data(), uint32_t(payload->size()), 400000);
      delete this;
      return 0;
    }
    void Discard() override { delete this; }
  };
  auto *kick = new Kick;
  kick->feed = &feed;
  kick->server = &m_server;
  kick->id = id;
  kick->payload = &payload;
  ASSERT_TRUE(PostThreadMessage(OwnerThread(), VsGetWorkMessage(), reinterpret_cast<WPARAM>(static_cast<IVsStub *>(kick)), 0));

  // Let the socket fill before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  got.reserve(total);
  char buf[65536];
  // Stops on a 5-second silence or at end-of-stream. A stall therefore shows up as a short count,
  // not as a hang.
  while (got.size() < total) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
      break;
    ssize_t n = recv(peer, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got.size(), size_t(total)) << "the stream stalled with bytes queued";
  EXPECT_TRUE(got == payload) << "bytes changed on the way";
  // The owner hears that the buffer drained after the peer has the bytes.
  EXPECT_TRUE(bounded_wait::PollUntil([&] { return fed.load(); }, 20000, 10));
  EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 0u);
  { auto done = std::move(reaction); }
  m_server.Close(id, 0);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1));
  close(peer);
  close(listener);
}

// A lingering close sends what is still queued and ends without a reset.
TEST_F(ConnectionTest, GracefulCloseLosesNothing) {
  const uint32_t total = 480000;
  std::string payload(total, '\0');
  // Each byte is the low 8 bits of i * 7 + (i >> 9). For example, i = 513 gives 3591 + 1 = 3592,
  // which is byte 8. The i >> 9 term stops the pattern from repeating every 256 bytes.
  for (uint32_t i = 0; i < total; ++i)
    payload[i] = static_cast<char>(i * 7 + (i >> 9));
  int listener = nettest::TcpListener(16384);
  int peer = -1;
  uint32_t id = ConnectTo(listener, &peer);
  m_server.Write(id, Bytes(payload), total);
  // Close with 2000 follows the Write at once, so nearly all of the 480000 bytes are still queued
  // when the close begins.
  m_server.Close(id, 2000);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close is under way
  std::string got;
  char buf[65536];
  int error = 0;
  for (;;) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
      break;
    ssize_t n = recv(peer, buf, sizeof(buf), 0);
    // Any recv error is kept, so a reset, typically ECONNRESET, is reported by name and not only
    // as a short count.
    if (n < 0)
      error = errno;
    if (n <= 0)
      break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(error, 0) << "the connection was reset: " << strerror(error);
  EXPECT_EQ(got.size(), size_t(total));
  EXPECT_TRUE(got == payload);
  close(peer);
  close(listener);
}

TEST_F(ConnectionTest, ListenerKeepsOrHandsOverAcceptedStreams) {
  struct Case {
    const char *name;
    bool handOver;
  } cases[] = {{"kept", false}, {"handed over", true}};
  for (const Case &c : cases) {
    uint16_t port = nettest::FreePort(SOCK_STREAM);
    uint32_t id = m_server.GetUnusedConnectionID();
    m_server.Listen(id, CVsIPAddress(0x7F000001u, port), m_sink, c.handOver);
    ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eListening, id, 1)) << c.name;
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0) << c.name;
    SinkEvent accepted{};
    ASSERT_TRUE(m_rec.WaitFor([&](const std::vector<SinkEvent> &ev) {
      for (auto &e : ev)
        if (e.kind == SinkEvent::eAccept && e.other == id) {
          accepted = e;
          return true;
        }
      return false;
    })) << c.name;
    EXPECT_EQ(accepted.address.GetPort(), nettest::LocalPort(client)) << c.name;
    if (c.handOver) {
      // A handed-over stream gets no connection id, and `data` holds the descriptor for the owner
      // to use directly.
      EXPECT_EQ(accepted.id, 0u) << c.name;
      int fd = std::stoi(accepted.data);
      ASSERT_GE(fd, 0) << c.name;
      // The owner reads the handed-over descriptor with plain blocking calls, so it must not
      // arrive in non-blocking mode.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name << ": handed over non-blocking";
      ASSERT_EQ(send(client, "hi", 2, 0), 2);
      char buf[4];
      EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 2) << c.name;
      close(fd);
    } else {
      EXPECT_NE(accepted.id, 0u) << c.name;
      // A kept stream has an id of its own and no descriptor. Its data arrives through
      // OnDataArrived under that id.
      EXPECT_EQ(accepted.data, "-1") << c.name;
      ASSERT_EQ(send(client, "hi", 2, 0), 2);
      EXPECT_TRUE(m_rec.WaitCount(SinkEvent::eData, accepted.id, 1)) << c.name;
      m_server.Close(accepted.id, 0);
    }
    m_server.Close(id, 0);
    EXPECT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1)) << c.name;
    close(client);
  }
}

// Closing many connections while others carry traffic ends only those asked.
TEST_F(ConnectionTest, CloseStormLeavesOtherConnectionsAlone) {
  std::vector<uint16_t> ports;
  std::vector<uint32_t> keep;
  // Ten UDP connections on fixed ports stay open and receive traffic throughout the storm.
  for (int i = 0; i < 10; ++i) {
    ports.push_back(nettest::FreePort(SOCK_DGRAM));
    keep.push_back(OpenUdp(ports.back()));
  }
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    int fd = nettest::UdpSocket();
    while (!stop)
      for (uint16_t p : ports)
        nettest::SendTo(fd, p, "tick");
    close(fd);
  });
  std::vector<uint32_t> storm;
  // 1000 connections are opened and closed at once, so many Close calls arrive while their listens
  // may still be pending.
  for (int i = 0; i < 1000; ++i) {
    uint32_t id = m_server.GetUnusedConnectionID();
    storm.push_back(id);
    m_server.ListenPackets(id, CVsIPAddress(0x7F000001u, 0), m_sink);
    m_server.Close(id, 0);
  }
  bool allClosed = m_rec.WaitFor([&](const std::vector<SinkEvent> &ev) {
    size_t n = 0;
    for (auto &e : ev)
      if (e.kind == SinkEvent::eClose && e.id >= storm.front() && e.id <= storm.back())
        ++n;
    return n >= storm.size();
  }, 20000);
  stop = true;
  traffic.join();
  EXPECT_TRUE(allClosed);
  for (uint32_t id : keep)
    EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 0u) << "connection " << id << " was closed";
  int fd = nettest::UdpSocket();
  for (size_t i = 0; i < ports.size(); ++i) {
    // A fresh datagram to each kept port must raise its packet count by one, proving it still
    // receives after the storm.
    size_t before = m_rec.Count(SinkEvent::ePacket, keep[i]);
    nettest::SendTo(fd, ports[i], "still there");
    EXPECT_TRUE(m_rec.WaitCount(SinkEvent::ePacket, keep[i], before + 1)) << "connection " << keep[i];
  }
  close(fd);
}

TEST_F(ConnectionTest, StopEndsEveryConnectionOnceAndLaterRequestsGetOnClose) {
  uint32_t a = OpenUdp(0), b = OpenUdp(0);
  int listener = nettest::TcpListener();
  int peer = -1;
  uint32_t c = ConnectTo(listener, &peer);
  // Stop is called with three connections open: two UDP and one stream.
  m_server.Stop();
  for (uint32_t id : {a, b, c})
    EXPECT_TRUE(m_rec.WaitCount(SinkEvent::eClose, id, 1)) << id;
  uint32_t late = m_server.GetUnusedConnectionID();
  // A request made after Stop must be answered with OnClose alone, never OnListening.
  m_server.ListenPackets(late, CVsIPAddress(0x7F000001u, 0), m_sink);
  EXPECT_TRUE(m_rec.WaitCount(SinkEvent::eClose, late, 1));
  for (uint32_t id : {a, b, c})
    EXPECT_EQ(m_rec.Count(SinkEvent::eClose, id), 1u) << id;
  EXPECT_EQ(m_rec.Count(SinkEvent::eListening, late), 0u);
  // A count back at 1, the test's own reference, shows that every reference the server took on the
  // sink was released.
  EXPECT_EQ(m_sink->Refs(), 1) << "the server kept or dropped sink references";
  close(peer);
  close(listener);
}

// Descriptors above 1024 and more sockets than one monitor thread takes.
TEST(ConnectionManySockets, MoreThanOneThousandSocketsAllDeliver) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit is raised toward 4096, capped at the hard limit. The limit is read back,
  // because setrlimit may have failed.
  if (lim.rlim_cur < 4096) {
    rlim_t want = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2600)
    GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;
  int baseline = nettest::OpenDescriptorCount();
  const int count = 1100;
  {
    RecordingOwner rec;
    auto *owner = new CVsQueueThread();
    ASSERT_TRUE(owner->Start(INFINITE));
    TestProxySink sink(&rec, owner->GetThreadID());
    CVsConnectionServer server(5003);
    ASSERT_TRUE(server.Start(0));
    std::vector<uint32_t> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(server.GetUnusedConnectionID());
      server.ListenPackets(ids.back(), CVsIPAddress(0x7F000001u, 0), &sink);
    }
    // An id of 0 counts OnListening for every connection, so the wait needs all 1100.
    ASSERT_TRUE(rec.WaitCount(SinkEvent::eListening, 0, count, 20000));
    EXPECT_GE(server.GetMonitorThreadCount(), 2u);
    // The ports the server's sockets got: every descriptor above the baseline
    // that is a datagram socket bound to loopback.
    std::vector<uint16_t> ports;
    int highest = 0;
    // Scans every descriptor below the limit. Those that are not datagram sockets make getsockopt
    // fail or report another type.
    for (int fd = 0; fd < int(lim.rlim_cur); ++fd) {
      int type = 0;
      socklen_t len = sizeof(type);
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
        continue;
      sockaddr_in sa{};
      socklen_t salen = sizeof(sa);
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &salen);
      ports.push_back(ntohs(sa.sin_port));
      highest = fd;
    }
    EXPECT_GT(highest, 1024) << "the test never reached descriptors above 1024";
    int sender = nettest::UdpSocket();
    for (uint16_t p : ports)
      nettest::SendTo(sender, p, "one");
    close(sender);
    // One datagram goes to each port found, and each of the 1100 connections must report it.
    EXPECT_TRUE(rec.WaitCount(SinkEvent::ePacket, 0, count, 20000))
        << "got " << rec.Count(SinkEvent::ePacket) << " of " << count;
    server.Stop();
    // Each owner's OnClose is on its way to the owner's thread when Stop returns.
    EXPECT_TRUE(rec.WaitCount(SinkEvent::eClose, 0, count));
    // Stopping the owner thread lets the queued OnClose stubs run, so the count below is final.
    owner->Stop(INFINITE);
    EXPECT_EQ(rec.Count(SinkEvent::eClose), size_t(count));
    // The sink and server go out of scope at the closing brace. After that, the descriptor count
    // must return to the baseline.
    owner->Unreference();
  }
  EXPECT_EQ(nettest::OpenDescriptorCount(), baseline) << "descriptors left open after Stop";
}

// An echo through the server, driven by socat.
TEST_F(ConnectionTest, SocatStreamEchoesIntactAndHalfCloseEndsIt) {
  if (access("/usr/bin/socat", X_OK) != 0)
    GTEST_SKIP() << "socat not installed";
  char dir[] = "/tmp/net_echo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  {
    std::mt19937 rng(11);
    // 5u << 20 is 5 MiB of seeded random bytes, written to the file socat reads as its input.
    std::string data(5u << 20, '\0');
    for (char &c : data)
      c = static_cast<char>(rng());
    std::ofstream(in, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  uint16_t port = nettest::FreePort(SOCK_STREAM);
  uint32_t listenId = m_server.GetUnusedConnectionID();
  // The owner echoes every chunk back on the stream it came from. When a stream, not the listener,
  // closes, it closes that stream with 5000, so echoes still queued are sent first.
  auto reaction = m_rec.React([&](const SinkEvent &e) {
    if (e.kind == SinkEvent::eData)
      m_server.Write(e.id, Bytes(e.data), uint32_t(e.data.size()));
    else if (e.kind == SinkEvent::eClose && e.id != listenId)
      m_server.Close(e.id, 5000);
  });
  m_server.Listen(listenId, CVsIPAddress(0x7F000001u, port), m_sink, false);
  ASSERT_TRUE(m_rec.WaitCount(SinkEvent::eListening, listenId, 1));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // socat's standard input and output become the two files, so the echoed bytes land in out for
  // comparison.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string target = "TCP:127.0.0.1:" + std::to_string(port);
  // -t 5 keeps socat reading for up to 5 seconds after its input ends, so the echo can finish
  // after socat's half-close.
  const char *argv[] = {"socat", "-t", "5", "-b65536", "-", target.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/socat", &fa, nullptr, const_cast<char **>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  bool ended = false;
  // Waits up to 600 × 50 ms, which is 30 seconds, for socat to exit, then kills and reaps it so no
  // child outlives the test.
  for (int i = 0; i < 600 && !ended; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      ended = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "socat did not finish";
  std::ifstream a(in, std::ios::binary), b(out, std::ios::binary);
  std::string sa((std::istreambuf_iterator<char>(a)), {}), sb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(sb.size(), sa.size());
  EXPECT_TRUE(sa == sb) << "the echo differs";
  // The wait for the stream's OnClose is kept short, because socat has already exited after its
  // half-close.
  bool closed = m_rec.WaitFor([&](const std::vector<SinkEvent> &ev) {
    for (auto &e : ev)
      if (e.kind == SinkEvent::eClose && e.id != listenId)
        return true;
    return false;
  }, 1000);
  EXPECT_TRUE(closed) << "no OnClose after socat's half-close";
  double runnable =
      nettest::LongestRunnableDuring([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  EXPECT_LT(runnable, 0.25) << "busy after the half-close";
  // The temporary files and directory are removed only when the test gets this far.
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

}  // namespace

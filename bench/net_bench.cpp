// Datagram path latency: sendto on loopback until the owner's
// OnPacketArrivedFrom runs on its own queue thread, against a plain blocking
// recvfrom loop on a thread of its own. Usage: bench_net [seconds] (30 by default).
#include "foundation/vsthread.h"
#include "net/vsconnection.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Sender and receivers share one process and this one monotonic clock, so a stamp written at send
// time can be subtracted on arrival.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Guards both vectors: the owner's queue thread fills g_server, the reader thread fills g_plain,
// and main reads both at the end.
std::mutex g_lock;
std::vector<double> g_server, g_plain;

// The reference-counting members return constants and never delete; the sink lives on main's stack
// for the whole run.
class LatencySink final : public IVsConnectionSink {
 public:
  explicit LatencySink(DWORD thread) : m_thread(thread) {}
  HRESULT QueryInterface(const _GUID &, void **out) override { return *out = nullptr, E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LONG Reference() override { return 1; }
  LONG Unreference() override { return 1; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  void OnListening(uint32_t) override {}
  void OnConnection(uint32_t) override {}
  void OnAccept(uint32_t, uint32_t, CVsIPAddress, uint32_t) override {}
  // The sink owns each buffer it is handed and frees it.
  void OnDataArrived(uint32_t, uint8_t *data, uint32_t) override { delete[] data; }
  // The measured time includes the hop to the owner thread: the stamp is read only when the posted
  // stub runs there.
  void OnPacketArrivedFrom(uint32_t, CVsIPAddress, uint8_t *data, uint32_t length) override {
    // Carried to the owner's thread like a component's proxy would.
    struct Stub final : IVsStub {
      uint8_t *data;
      uint32_t length;
      HRESULT DoWork(void *) override {
        uint64_t sent = 0;
        if (length >= sizeof(sent))
          memcpy(&sent, data, sizeof(sent));
        // Microseconds from the sender's stamp in the first eight bytes to the moment the stub
        // runs.
        double us = double(NowNs() - sent) / 1000.0;
        {
          std::lock_guard<std::mutex> g(g_lock);
          g_server.push_back(us);
        }
        delete[] data;
        // The stub deletes itself once it is done, so it must be allocated with new, as it is
        // below.
        delete this;
        return 0;
      }
      // The work is thrown away unmeasured, but the buffer and stub are still freed.
      void Discard() override {
        delete[] data;
        delete this;
      }
    };
    auto *stub = new Stub;
    stub->data = data;
    stub->length = length;
    // If posting fails nothing else holds the buffer or the stub, so both are freed here.
    if (!PostThreadMessage(m_thread, VsGetWorkMessage(), reinterpret_cast<WPARAM>(static_cast<IVsStub *>(stub)), 0)) {
      delete[] data;
      delete stub;
    }
  }
  void OnDataSendReady(uint32_t) override {}
  void OnClose(uint32_t) override {}
  void OnAdoptSocket(uint32_t, uint32_t) override {}

 private:
  DWORD m_thread;
};

// Binding to port 0 makes the kernel pick a free loopback port; the socket is closed and the port
// handed to the server to listen on.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000001u);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

void Percentiles(std::vector<double> v, double &p50, double &p99) {
  std::sort(v.begin(), v.end());
  // p50 takes index size / 2; p99 takes size * 99 / 100, capped at the last index, e.g. 1000
  // values give index 990 and 50 values index 49; empty gives 0.
  p50 = v.empty() ? 0 : v[v.size() / 2];
  p99 = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  // Started here and stopped and released at the end of main with Stop and Unreference.
  auto *owner = new CVsQueueThread();
  owner->Start(INFINITE);
  LatencySink sink(owner->GetThreadID());
  CVsConnectionServer server(5003);
  server.Start(0);
  uint16_t serverPort = FreePort();
  server.ListenPackets(server.GetUnusedConnectionID(), CVsIPAddress(0x7F000001u, serverPort), &sink);
  // A short pause so the server is listening before the first datagram is sent.
  usleep(100000);

  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in plainAddr{};
  plainAddr.sin_family = AF_INET;
  plainAddr.sin_addr.s_addr = htonl(0x7F000001u);
  // Bound to port 0, then getsockname reads the chosen port back into plainAddr, which the sender
  // then uses as its destination.
  bind(plain, reinterpret_cast<sockaddr *>(&plainAddr), sizeof(plainAddr));
  socklen_t len = sizeof(plainAddr);
  getsockname(plain, reinterpret_cast<sockaddr *>(&plainAddr), &len);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t buf[2048];
    while (!stop) {
      // recv blocks, so stop is seen only after some datagram arrives; the one-byte datagram sent
      // at the end provides it.
      ssize_t n = recv(plain, buf, sizeof(buf), 0);
      // Anything shorter than the eight-byte stamp is not measured.
      if (n >= 8) {
        uint64_t sent;
        memcpy(&sent, buf, sizeof(sent));
        std::lock_guard<std::mutex> g(g_lock);
        g_plain.push_back(double(NowNs() - sent) / 1000.0);
      }
    }
  });

  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(serverPort);
  to.sin_addr.s_addr = htonl(0x7F000001u);
  // 172 bytes: a 12-byte RTP header and 160 bytes of G.711 for 20 ms.
  uint8_t packet[172] = {};  // an RTP packet of 20 ms G.711
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  // 300 sends per second, 3,333,333 ns apart, to each receiver; 30 s gives 9000 datagrams each.
  for (int i = 0; i < seconds * 300; ++i) {
    next.tv_nsec += 3333333;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    // Sleeping to absolute deadlines keeps the time spent sending from adding up into drift.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    uint64_t now = NowNs();
    memcpy(packet, &now, sizeof(now));
    sendto(sender, packet, sizeof(packet), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    // A fresh stamp, so each path is timed from its own sendto.
    now = NowNs();
    memcpy(packet, &now, sizeof(now));
    sendto(sender, packet, sizeof(packet), 0, reinterpret_cast<sockaddr *>(&plainAddr), sizeof(plainAddr));
  }
  // Gives datagrams still in flight time to be delivered before the receivers are stopped.
  usleep(200000);
  stop = true;
  // Wakes the reader out of recv after stop is set; at one byte it is not recorded.
  sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr *>(&plainAddr), sizeof(plainAddr));
  reader.join();
  server.Stop();
  owner->Stop(INFINITE);
  owner->Unreference();
  close(sender);
  close(plain);

  double s50, s99, p50, p99;
  // Both producer threads have stopped by now; the lock is held to the end of main.
  std::lock_guard<std::mutex> g(g_lock);
  Percentiles(g_server, s50, s99);
  Percentiles(g_plain, p50, p99);
  printf("datagrams: connection server %zu, plain recvfrom %zu\n", g_server.size(), g_plain.size());
  printf("connection server to owner thread: p50 %.1f us  p99 %.1f us\n", s50, s99);
  printf("plain blocking recvfrom:           p50 %.1f us  p99 %.1f us\n", p50, p99);
  // A zero plain figure would divide by zero, so the ratio prints 0 instead.
  printf("ratio p50 %.2f  p99 %.2f  (goal: server p99 under 200 us)\n", p50 > 0 ? s50 / p50 : 0,
         p99 > 0 ? s99 / p99 : 0);
  return 0;
}

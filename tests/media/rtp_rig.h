// A rig for the RTP manager: the component on its own queue thread, recording
// stub peers (SIP engine, codec manager, audio manager, user interface, relay
// client) registered under their names on another, a running connection
// server and timer, and plain UDP sockets standing in for the far end.
#pragma once

#include "interfaces/vsdeclare.h"
#include "foundation/vssystem.h"
#include "foundation/vstimer.h"
#include "interfaces/interfacecalls.h"
#include "media/qorrtpmanager.h"
#include "settings/settings_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rtp_rig {

typedef std::vector<unsigned char> Bytes;

// A log of the call strings the stub peers record, shared between the peer thread that writes it
// and the test thread that reads it; every access holds m_lock.
class Calls : public fenwa_test::CallSink {
 public:
  // Runs on the peer thread; notify_all wakes every WaitCount blocked on m_cond so it can recount.
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(std::move(call));
    m_cond.notify_all();
  }
  // Returns copies of the records that start with prefix, in the order they were recorded.
  std::vector<std::string> Matching(const std::string &prefix) {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const std::string &c : m_calls)
      if (c.compare(0, prefix.size(), prefix) == 0)
        out.push_back(c);
    return out;
  }
  // Recounts all matching records, including those recorded before the call, after every wake, so
  // a spurious wake only causes another count. It returns true once at least n match, and false
  // when the deadline passes first.
  bool WaitCount(const std::string &prefix, size_t n, int ms = 5000) {
    // The deadline is fixed once, so repeated wakes never stretch the total wait beyond ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      size_t c = 0;
      for (const std::string &s : m_calls)
        c += s.compare(0, prefix.size(), prefix) == 0;
      if (c >= n)
        return true;
      if (m_cond.wait_until(g, deadline) == std::cv_status::timeout)
        return false;
    }
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::vector<std::string> m_calls;
};

// The payload bytes of a recorded Decode call: "...,ptr:hex)".
inline std::string DecodedHex(const std::string &call) {
  // Takes the text after the last colon and drops the final character, the closing parenthesis:
  // "Decode(1,ptr:0a0b)" gives "0a0b".
  size_t colon = call.rfind(':');
  return call.substr(colon + 1, call.size() - colon - 2);
}

// Writes each byte as two lowercase hex digits, high nibble first, so "AB" gives "4142". This
// matches the form DecodedHex extracts, so the two can be compared directly.
inline std::string Hex(const std::string &text) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : text) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

// A UDP socket on a loopback address.
class Udp {
 public:
  // With port 0 the kernel picks the port, and getsockname reads it back into m_port. A failed
  // bind is recorded in m_bound rather than reported, and FreePortPair relies on that.
  explicit Udp(const char *ip = "127.0.0.1", uint16_t port = 0) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    m_bound = bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    socklen_t n = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &n);
    m_port = ntohs(a.sin_port);
  }
  ~Udp() { close(m_fd); }
  bool Bound() const { return m_bound; }
  uint16_t Port() const { return m_port; }
  // Sends one datagram; the result of sendto is ignored.
  void SendTo(uint16_t port, const Bytes &b, const char *ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // One datagram within ms, or false.
  bool Receive(Bytes &out, int ms = 2000, uint64_t *at = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    // With ms of 0, poll returns at once, which Drain relies on.
    if (poll(&p, 1, ms) != 1)
      return false;
    unsigned char buf[2048];
    // A datagram longer than the 2048-byte buffer is truncated by recv.
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n < 0)
      return false;
    // The tick is taken after the datagram is read, so it includes the time spent in recv.
    if (at)
      *at = VsGetClockTick();
    out.assign(buf, buf + n);
    return true;
  }
  // Discards every datagram already queued, stopping at the first empty poll.
  void Drain() {
    Bytes b;
    while (Receive(b, 0)) {
    }
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
  uint16_t m_port = 0;
};

// Both read big-endian (network order) values and need 2 or 4 bytes from at onward.
inline uint32_t Get16(const Bytes &b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }
inline uint32_t Get32(const Bytes &b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline Bytes Rtp(uint32_t seq, uint32_t ts, uint32_t ssrc, const std::string &payload, uint32_t pt = 0) {
  // Sized once and filled in place: GCC 12 wrongly warns about a vector
  // of the header growing by an insert of the payload.
  Bytes p(12 + payload.size());
  // Byte 0x80 is RTP version 2 with no padding, extension or CSRCs. pt fills the whole second
  // byte, so any value of 128 or more also sets the marker bit. seq keeps only its low 16 bits:
  // 0x12345 goes out as 0x23 0x45.
  const unsigned char header[12] = {0x80, static_cast<unsigned char>(pt), static_cast<unsigned char>(seq >> 8),
                                    static_cast<unsigned char>(seq), static_cast<unsigned char>(ts >> 24),
                                    static_cast<unsigned char>(ts >> 16), static_cast<unsigned char>(ts >> 8),
                                    static_cast<unsigned char>(ts), static_cast<unsigned char>(ssrc >> 24),
                                    static_cast<unsigned char>(ssrc >> 16), static_cast<unsigned char>(ssrc >> 8),
                                    static_cast<unsigned char>(ssrc)};
  std::copy(header, header + 12, p.begin());
  std::copy(payload.begin(), payload.end(), p.begin() + 12);
  return p;
}

// An even port whose pair is free now, different per process.
inline uint16_t FreePortPair() {
  // There are up to 2000 tries. Each base is even and lies between 10000 and 29998. For example,
  // pid 100 with i 0 gives 3700 % 10000 * 2 + 10000 = 17400. A base is taken only if 12
  // consecutive ports all bind on 0.0.0.0. Each probe closes as it leaves scope, so the ports are
  // free only at the moment of checking. A result of 0 means none were found, and SetUp asserts on
  // that.
  for (uint32_t i = 0; i < 2000; ++i) {
    // Below the ephemeral range, where peers the tests start bind port 0.
    uint16_t base = static_cast<uint16_t>(10000 + ((uint32_t(getpid()) * 37 + i * 12) % 10000) * 2);
    bool ok = true;
    for (uint16_t k = 0; k < 12 && ok; ++k) {
      Udp probe("0.0.0.0", static_cast<uint16_t>(base + k));
      ok = probe.Bound();
    }
    if (ok)
      return base;
  }
  return 0;
}

class RtpManagerRig : public SettingsTest {
 protected:
  // Settings are written before the manager exists so it reads the probed base port. The peers are
  // registered before the manager's chain, and phases 1 and 2 are notified before the proxy is
  // fetched.
  void SetUp() override {
    SettingsTest::SetUp();
    base_ = FreePortPair();
    ASSERT_NE(base_, 0);
    QorSetIniDWORD("hosts:ListenRTTPBasePort", base_, true);
    QorSetIniDWORD("settings:DTMFToneLengthInSamples", 800, true);
    ASSERT_TRUE(server_.Start());
    timerThread_ = VsGetCVsTimer()->StartTimer(5);
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    peerThread_ = registrar->CreateCustomThreadQueue();
    managerThread_ = registrar->CreateCustomThreadQueue();
    Register(kVsRegistrationNameIQorSIPProtocol, &rig_.rIQorSIPProtocol, &rig_.pIQorSIPProtocol,
             static_cast<IQorSIPProtocol *>(&rig_.pIQorSIPProtocol));
    Register(kVsRegistrationNameIQorCodecManager, &rig_.rIQorCodecManager, &rig_.pIQorCodecManager,
             static_cast<IQorCodecManager *>(&rig_.pIQorCodecManager));
    Register(kVsRegistrationNameIQorAudioManager, &rig_.rIQorAudioManager, &rig_.pIQorAudioManager,
             static_cast<IQorAudioManager *>(&rig_.pIQorAudioManager));
    Register(kVsRegistrationNameIQorSIPUI, &rig_.rIQorSIPUI, &rig_.pIQorSIPUI,
             static_cast<IQorSIPUI *>(&rig_.pIQorSIPUI));
    Register(kVsRegistrationNameIQorCorvix, &rig_.rIQorCorvix, &rig_.pIQorCorvix,
             static_cast<IQorCorvix *>(&rig_.pIQorCorvix));
    manager_ = new CQorRTPManager();
    manager_->SetConnectionServer(&server_);
    // The manager runs on its own queue thread, separate from the one the peers run on.
    ASSERT_EQ(VsRegisterChain(manager_->m_pRegisterChain, nullptr, managerThread_, manager_), S_OK);
    registrar->NotifyPhase(1, true);
    registrar->NotifyPhase(2, true);
    // Tests call the component through this registrar proxy, not through manager_ directly.
    rtp_ = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    ASSERT_NE(rtp_, nullptr);
  }
  // Shutdown runs in reverse order. Phase 5 is notified and the queues are drained, then the
  // manager and the peers are unregistered, then the server is stopped. The queues are drained
  // again before the threads end, and the settings are torn down last.
  void TearDown() override {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    registrar->NotifyPhase(5, true);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    VsUnregisterChain(manager_->m_pRegisterChain);
    manager_->Unreference();
    for (const char *name : registered_)
      registrar->UnregisterManager(name);
    // The server's connections hold the manager's sinks: they go while its
    // thread still runs, so nothing is posted to a dead queue and leaked.
    server_.Stop();
    registrar->MakeSureThreadsQueuesAllDone(10000);
    registrar->TerminateThread(managerThread_, 10000);
    registrar->TerminateThread(peerThread_, 10000);
    VsGetCVsTimer()->StopTimer(timerThread_);
    SettingsTest::TearDown();
  }
  template <class R, class P>
  void Register(const char *name, R *recorder, P *proxy, void *proxyInterface) {
    // The recorder is passed for both roles. A failed ASSERT here returns from Register only, not
    // from SetUp.
    ASSERT_EQ(VsGetCVsProxyRegistrar()->RegisterManager(name, nullptr, peerThread_, recorder, recorder, proxy,
                                                        proxyInterface, nullptr),
              S_OK);
    // The name is kept so TearDown can unregister it.
    registered_.push_back(name);
  }
  // A connected line whose far end is the socket `peer`.
  void Connect(uint32_t line, Udp &peer, IQorSIPProtocol::ESIPConnectionState state = IQorSIPProtocol::eConnected) {
    rtp_->SetState(line, IQorSIPProtocol::eDialingStartingRTP);
    rtp_->StartRTP(line);
    // The SIP stub must have recorded NotifyRTPReady for this line before the payload numbers and
    // peer address are given.
    ASSERT_TRUE(calls_.WaitCount("IQorSIPProtocol::NotifyRTPReady(" + std::to_string(line) + ",", 1));
    rtp_->NotifyPayloadNumber(line, 0, 0, 0);
    rtp_->NotifyPayloadNumber(line, 101, 101, 101);
    rtp_->NotifyPeerRTPPort(line, CVsIPAddress(0x7F000001u, peer.Port()));
    rtp_->SetState(line, state);
  }
  void SendVoice(uint32_t line, uint32_t ts, const std::string &payload) {
    // The copy is made with new[] and is not deleted here; NotifyEncoded receives the pointer.
    unsigned char *p = new unsigned char[payload.size()];
    memcpy(p, payload.data(), payload.size());
    rtp_->NotifyEncoded(line, ts, 0, p, static_cast<uint32_t>(payload.size()), false);
  }

  // calls_ is declared before rig_, so it is already constructed when rig_ takes its address.
  Calls calls_;
  fenwa_test::CallRig rig_{&calls_};
  CVsConnectionServer server_;
  CVsTimer::CVsTimerThread *timerThread_ = nullptr;
  DWORD peerThread_ = 0;
  DWORD managerThread_ = 0;
  CQorRTPManager *manager_ = nullptr;
  IQorRTPManager *rtp_ = nullptr;
  uint16_t base_ = 0;
  std::vector<const char *> registered_;
};

}  // namespace rtp_rig

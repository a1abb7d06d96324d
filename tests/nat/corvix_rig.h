// A rig for the relay client: the component on its own queue thread with
// recording stand-ins for the SIP engine, RTP manager and user interface, a
// running connection server and timer, an emulated clock that a test can move
// forward, and the fake relay server (tests/nat/fake_relay.py) driven over
// its stdin and read from its stdout.
#pragma once

#include "interfaces/vsdeclare.h"
#include "settings/qorsettingshelpers.h"
#include "fake_relay.h"
#include "foundation/vssystem.h"
#include "foundation/vstimer.h"
#include "interfaces/interfacecalls.h"
#include "nat/qorcorvix.h"
#include "settings/settings_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace corvix_rig {

class Calls : public fenwa_test::CallSink, public Lines {
 public:
  void Record(std::string call) override { Add(std::move(call)); }
};

inline std::atomic<uint64_t> g_clockOffset{0};
// Non-zero: the component's clock stands still there (plus the offset), so a
// loaded machine cannot move it past a timer rule between two checks.
inline std::atomic<uint64_t> g_clockFrozenAt{0};
inline uint64_t RigClock() {
  const uint64_t frozen = g_clockFrozenAt.load();
  return (frozen ? frozen : VsGetClockTick()) + g_clockOffset.load();
}

inline uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

class CorvixRig : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    g_clockOffset = 0;
    g_clockFrozenAt = 0;
    ASSERT_TRUE(server_.Start());
    timerThread_ = VsGetCVsTimer()->StartTimer(5);
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    peerThread_ = registrar->CreateCustomThreadQueue();
    corvixThread_ = registrar->CreateCustomThreadQueue();
    Register(kVsRegistrationNameIQorSIPProtocol, &rig_.rIQorSIPProtocol, &rig_.pIQorSIPProtocol,
             static_cast<IQorSIPProtocol *>(&rig_.pIQorSIPProtocol));
    Register(kVsRegistrationNameIQorRTPManager, &rig_.rIQorRTPManager, &rig_.pIQorRTPManager,
             static_cast<IQorRTPManager *>(&rig_.pIQorRTPManager));
    Register(kVsRegistrationNameIQorSIPUI, &rig_.rIQorSIPUI, &rig_.pIQorSIPUI,
             static_cast<IQorSIPUI *>(&rig_.pIQorSIPUI));
    QorSetIniDWORD("STUN:ForceFirewallType", 0xFFFFFFFFu, true);
    QorSetIniString("STUN:PrimarySTUNServer", "", true);
    QorSetIniString("STUN:SecondarySTUNServer", "", true);
  }
  // Settings are in place: create the component and run phases 1 and 2.
  void StartClient() {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    corvix_ = new CQorCorvix();
    corvix_->SetConnectionServer(&server_);
    corvix_->SetClock(RigClock);
    corvix_->SetUDPPorts(udpPortA_ ? udpPortA_ : FreeUdpPort(), udpPortB_ ? udpPortB_ : FreeUdpPort());
    ASSERT_EQ(VsRegisterChain(corvix_->m_pRegisterChain, nullptr, corvixThread_, corvix_), S_OK);
    registrar->NotifyPhase(1, true);
    registrar->NotifyPhase(2, true);
    client_ = static_cast<IQorCorvix *>(registrar->GetProxy(kVsRegistrationNameIQorCorvix));
    ASSERT_NE(client_, nullptr);
  }
  // A relay session through the fake server: settings, component, mode 9.
  void StartSession(const char *user = "alice", const char *password = "secret", uint32_t encryption = 0,
                    const char *fakeSettings = nullptr) {
    ASSERT_TRUE(relay_.Start());
    if (fakeSettings) {
      ASSERT_TRUE(relay_.Command(std::string("{\"op\":\"set\",") + fakeSettings + "}"));
    }
    QorSetIniDWORD("corvix:UseCorvix", 1, true);
    QorSetIniDWORD("corvix:ForceRTPCorvix", 1, true);
    QorSetIniDWORD("corvix:EncryptCorvixMessages", encryption, true);
    QorSetIniString("corvix:CorvixHost", ("127.0.0.1:" + std::to_string(relay_.tcpPort)).c_str(), true);
    QorSetIniString("corvix:CorvixUsername", user, true);
    QorSetIniPassword("corvix:CorvixPassword", password, true);
    ASSERT_TRUE(relay_.Command(std::string("{\"op\":\"set\",\"password\":\"") + password + "\"}"));
    StartClient();
    client_->NotifyNATMode(IQorSIPProtocol::eNATSymmetric);
  }
  bool WaitReady(int ms = kPatienceMs) { return calls_.Wait("IQorSIPProtocol::NotifyCorvixReady(", 1, ms); }
  // Moves the emulated clock and runs one timer tick on the component's thread.
  void Tick(uint64_t advanceMs = 0) {
    g_clockOffset += advanceMs;
    corvix_->TimerProxy()->NotifyTimeEvent(corvix_->TickTimerId(), IVsTimerSink::eTimeoutFired);
    Settle();
  }
  // Stops the component's clock; returns its time.
  uint64_t FreezeClock() {
    g_clockFrozenAt = VsGetClockTick();
    return RigClock();
  }
  // On a frozen clock: moves it to the given time and runs a tick.
  void TickTo(uint64_t at) {
    const uint64_t now = RigClock();
    Tick(at > now ? at - now : 0);
  }
  // Waits until the component's queue has run what was posted so far.
  void Settle() {
    VsGetCVsProxyRegistrar()->MakeSureThreadsQueuesAllDone(2000);
  }
  void TearDown() override {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    registrar->NotifyPhase(5, true);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    if (corvix_) {
      VsUnregisterChain(corvix_->m_pRegisterChain);
      corvix_->Unreference();
    }
    for (const char *name : registered_)
      registrar->UnregisterManager(name);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    // The server's connections hold the component's sinks: they go while its
    // thread still runs, so nothing is posted to a dead queue and leaked.
    server_.Stop();
    registrar->MakeSureThreadsQueuesAllDone(10000);
    registrar->TerminateThread(corvixThread_, 10000);
    registrar->TerminateThread(peerThread_, 10000);
    VsGetCVsTimer()->StopTimer(timerThread_);
    SettingsTest::TearDown();
  }
  template <class R, class P>
  void Register(const char *name, R *recorder, P *proxy, void *proxyInterface) {
    ASSERT_EQ(VsGetCVsProxyRegistrar()->RegisterManager(name, nullptr, peerThread_, recorder, recorder, proxy,
                                                        proxyInterface, nullptr),
              S_OK);
    registered_.push_back(name);
  }

  Calls calls_;
  fenwa_test::CallRig rig_{&calls_};
  CVsConnectionServer server_;
  CVsTimer::CVsTimerThread *timerThread_ = nullptr;
  DWORD peerThread_ = 0;
  DWORD corvixThread_ = 0;
  CQorCorvix *corvix_ = nullptr;
  IQorCorvix *client_ = nullptr;
  FakeRelay relay_;
  std::vector<const char *> registered_;
  // The client's local UDP ports when set before StartClient; free ones otherwise.
  uint16_t udpPortA_ = 0, udpPortB_ = 0;
};

}  // namespace corvix_rig

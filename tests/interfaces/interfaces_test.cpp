// Proxied calls on every component interface: where they run, what arrives,
// who frees what, and what a proxy answers to QueryInterface.
#include "interfaces/vsdeclare.h"
#include "interfaces/vsproxies.h"
#include "interfaces/interfacecalls.h"
#include "portability/thread_helpers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace fenwa_test;

namespace {

// Keeps every call it is given, with the thread it ran on.
class Recording : public CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(std::move(call));
    if (!pthread_equal(pthread_self(), m_owner))
      ++m_foreign;
  }
  void SetOwner(pthread_t owner) {
    std::lock_guard<std::mutex> g(m_lock);
    m_owner = owner;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> calls;
    calls.swap(m_calls);
    return calls;
  }
  int Foreign() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_foreign;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  pthread_t m_owner{};
  int m_foreign = 0;
};

// Stands for the component whose counts the proxies touch.
class Keeper : public CVsReference {};

// A stub that parks the owner's thread until the gate opens.
class Gate final : public IVsStub {
 public:
  Gate() : m_open(CreateEvent(nullptr, 1, 0, nullptr)), m_entered(CreateEvent(nullptr, 1, 0, nullptr)) {}
  ~Gate() {
    CloseHandle(m_open);
    CloseHandle(m_entered);
  }
  HRESULT DoWork(void *) override {
    SetEvent(m_entered);
    WaitForSingleObject(m_open, INFINITE);
    return S_OK;
  }
  void Discard() override {}
  bool Park(DWORD thread) {
    CVsThread *t = VsGetCVsProxyRegistrar()->GetThreadObjectBasedOnThreadID(thread);
    return CVsProxyRegistrar::PostWork(nullptr, thread, this, nullptr, t) &&
           WaitForSingleObject(m_entered, 5000) == WAIT_OBJECT_0;
  }
  void Open() { SetEvent(m_open); }

 private:
  HANDLE m_open, m_entered;
};

// A queue thread with every interface's recorder bound to it.
struct Bench {
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  Recording recording;
  Keeper *keeper = new Keeper();
  CallRig rig{&recording};
  DWORD thread = registrar->CreateCustomThreadQueue();

  Bench() {
    EXPECT_NE(thread, 0u);
    EXPECT_TRUE(rig.Bind(keeper, thread));
    // The owner's pthread, learnt on the owner's thread itself.
    struct Learn final : IVsStub {
      Recording *r;
      HRESULT DoWork(void *) override {
        r->SetOwner(pthread_self());
        return S_OK;
      }
      void Discard() override {}
    } learn;
    learn.r = &recording;
    CVsProxyRegistrar::PostWork(nullptr, thread, &learn, nullptr, registrar->GetThreadObjectBasedOnThreadID(thread));
    Drain();
  }
  ~Bench() {
    if (thread)
      registrar->TerminateThread(thread, 10000);
    keeper->Unreference();
  }
  void Drain() { registrar->MakeSureThreadsQueuesAllDone(30000); }
};

}  // namespace

TEST(Interfaces, EveryOperationArrivesOnTheOwnersThreadWithItsArguments) {
  Bench b;
  std::vector<std::string> expected;
  // Several rounds, so every argument kind takes its null, empty, long and
  // sentinel forms somewhere.
  ArgSource source(1);
  for (int round = 0; round < 8; ++round)
    for (const InterfaceCall &call : kInterfaceCalls)
      expected.push_back(call.call(b.rig.proxies, source));
  b.Drain();
  std::vector<std::string> got = b.recording.Take();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(b.recording.Foreign(), 0);
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
}

// Numbers keep their 32 bits, sentinels included; texts are copies taken at
// the call; buffers travel as the same block; addresses keep their host name.
TEST(Interfaces, ArgumentKindsArriveAsTheCallerMadeThem) {
  Bench b;
  struct Case {
    const char *what;
    std::function<void(CallRig &)> call;
    const char *expected;
  };
  unsigned char *payload = new unsigned char[3]{1, 2, 0xFF};
  char where[32];
  snprintf(where, sizeof where, "%p", static_cast<void *>(payload));
  std::string encoded = std::string("IQorRTPManager::NotifyEncoded(7,160,4294967295,") + where + ":0102ff,1)";
  CVsIPAddress peer(0x7F000001, 5062);
  peer.SetHost("sip.fenwa.test", 0);
  const _GUID clip = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  char text[] = "bravo";
  const Case cases[] = {
      {"no line", [](CallRig &r) { r.pIQorSIPProtocol.RequestLineSelect(kVsNoLineSelected); },
       "IQorSIPProtocol::RequestLineSelect(4294967295)"},
      {"keep account",
       [](CallRig &r) {
         r.pIQorSIPUI.NotifyLineState(2, kVsKeepLineAccount, IQorSIPProtocol::eConnected, true);
       },
       "IQorSIPUI::NotifyLineState(2,4294967295,16,1)"},
      {"no focus", [](CallRig &r) { r.pIQorAudioManager.Focus(kVsNoFocusLine); },
       "IQorAudioManager::Focus(4294967295)"},
      {"handed-over payload, nothing to send",
       [payload](CallRig &r) { r.pIQorRTPManager.NotifyEncoded(7, 160, kVsNothingToSendCodec, payload, 3, true); },
       encoded.c_str()},
      {"text changed right after the call",
       [&text](CallRig &r) {
         r.pIQorSIPProtocol.RequestTransfer(1, text);
         text[0] = 'X';
       },
       "IQorSIPProtocol::RequestTransfer(1,'bravo')"},
      {"null and empty texts", [](CallRig &r) { r.pIQorSIPProtocol.RequestCall(0, nullptr, 3, ""); },
       "IQorSIPProtocol::RequestCall(0,null,3,'')"},
      {"address with host name", [&peer](CallRig &r) { r.pIQorRTPManager.NotifyPeerRTPPort(4, peer); },
       "IQorRTPManager::NotifyPeerRTPPort(4,127.0.0.1:5062/sip.fenwa.test)"},
      {"guid and text",
       [&clip](CallRig &r) {
         char *name = new char[6];
         strcpy(name, "chime");
         r.pIQorSIPUI.NotifyRingTone(clip, name);
         delete[] name;
       },
       "IQorSIPUI::NotifyRingTone({01020304-0506-0708-090A0B0C0D0E0F10},'chime')"},
      {"signed numbers and enumerations",
       [](CallRig &r) {
         r.pIQorSMSManagerSink.OnMessageInfo(9, EMessageArea(2), EMessageState(-1), -5, 2147483647, false, "a",
                                             nullptr, "c");
       },
       "IQorSMSManagerSink::OnMessageInfo(9,2,-1,-5,2147483647,0,'a',null,'c')"},
      {"argument-free call", [](CallRig &r) { r.pIQorCorvix.NotifyRequestSIPPort(); },
       "IQorCorvix::NotifyRequestSIPPort()"},
  };
  for (const Case &c : cases)
    c.call(b.rig);
  b.Drain();
  std::vector<std::string> got = b.recording.Take();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
  EXPECT_EQ(b.recording.Foreign(), 0);
}

TEST(Interfaces, TenQueuedArgumentFreeCallsRunTenTimesWithoutRecords) {
  Bench b;
  Gate gate;
  ASSERT_TRUE(gate.Park(b.thread));
  uint32_t records = VsGetProxyMessagesInUse();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(b.rig.pIQorSIPUI.NotifyReloadSettings(), S_OK);
  EXPECT_EQ(VsGetProxyMessagesInUse(), records) << "argument-free calls take no record";
  gate.Open();
  b.Drain();
  std::vector<std::string> got = b.recording.Take();
  EXPECT_EQ(got, std::vector<std::string>(10, "IQorSIPUI::NotifyReloadSettings()"));
}

TEST(Interfaces, QueryInterfaceAnswersTheUnknownAndTheProxysOwnInterfaceOnly) {
  Recording recording;
  CallRig rig(&recording);
  Keeper *keeper = new Keeper();
  // Associated with a reference, so the counts taken by the answers are visible.
  for (int k = 0; k < kInterfaceCount; ++k)
    rig.Proxy(k)->Associate(rig.direct[k], keeper, nullptr, 0, nullptr);
  const _GUID *iids[] = {&IID_IVsReference,   &IID_IVsLifeTime,  &IID_IVsTimerSink,   &IID_IVsConnectionSink,
                         &IID_IQorSIPProtocol, &IID_IQorSIPUI,    &IID_IQorSMSManagerSink, &IID_IQorRTPManager,
                         &IID_IQorAudioManager, &IID_IQorCodecManager, &IID_IQorHTTPCalls, &IID_IQorCorvix,
                         &IID_IQorPellam};
  const _GUID *own[kInterfaceCount] = {&IID_IVsLifeTime,       &IID_IVsTimerSink,    &IID_IVsConnectionSink,
                                       &IID_IQorSIPProtocol,   &IID_IQorSIPUI,       &IID_IQorSMSManagerSink,
                                       &IID_IQorRTPManager,    &IID_IQorAudioManager, &IID_IQorCodecManager,
                                       &IID_IQorHTTPCalls,     &IID_IQorCorvix,      &IID_IQorPellam};
  for (int k = 0; k < kInterfaceCount; ++k) {
    CVsProxy *proxy = rig.Proxy(k);
    LONG before = keeper->GetReferenceCount();
    void *out = nullptr;
    ASSERT_EQ(proxy->QueryInterface(IID_IUnknown, &out), S_OK) << kInterfaceNames[k];
    EXPECT_EQ(out, static_cast<IUnknown *>(proxy)) << kInterfaceNames[k];
    for (const _GUID *iid : iids) {
      out = nullptr;
      HRESULT hr = proxy->QueryInterface(*iid, &out);
      if (iid == own[k]) {
        EXPECT_EQ(hr, S_OK) << kInterfaceNames[k];
        EXPECT_EQ(out, rig.proxies[k]) << kInterfaceNames[k];
      } else {
        EXPECT_EQ(hr, E_NOINTERFACE) << kInterfaceNames[k];
        EXPECT_EQ(out, nullptr) << kInterfaceNames[k];
      }
    }
    EXPECT_EQ(proxy->QueryInterface(*own[k], nullptr), E_NOINTERFACE) << kInterfaceNames[k];
    // Two answers, two references on the real object.
    EXPECT_EQ(keeper->GetReferenceCount(), before + 2) << kInterfaceNames[k];
    keeper->Unreference();
    keeper->Unreference();
  }
  CVsProxyIVsReference bare;
  void *out = nullptr;
  EXPECT_EQ(bare.QueryInterface(IID_IUnknown, &out), S_OK);
  for (const _GUID *iid : iids)
    EXPECT_EQ(bare.QueryInterface(*iid, &out), E_NOINTERFACE);
  keeper->Unreference();
}

// The owner's thread has stopped: nothing runs, every record and every
// handed-over buffer is freed, and each call is counted as dropped.
TEST(Interfaces, CallsToAStoppedOwnerAreDroppedAndFreeWhatTheyCarry) {
  Bench b;
  b.registrar->TerminateThread(b.thread, 10000);
  b.thread = 0;
  uint32_t dropped = VsGetDroppedWorkCount();
  ArgSource source(2);
  size_t calls = 0;
  for (int round = 0; round < 3; ++round)
    for (const InterfaceCall &call : kInterfaceCalls) {
      call.call(b.rig.proxies, source);
      ++calls;
    }
  EXPECT_EQ(VsGetDroppedWorkCount() - dropped, calls);
  EXPECT_TRUE(b.recording.Take().empty());
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
}

// A proxy that was never bound has no target: its calls are dropped too.
TEST(Interfaces, AnUnboundProxyDropsItsCalls) {
  CVsProxyIQorCodecManager proxy;
  uint32_t dropped = VsGetDroppedWorkCount();
  EXPECT_EQ(proxy.Decode(1, 0, 0, new unsigned char[160], 160), S_OK);
  EXPECT_EQ(proxy.Encode(1, new short[160], 160, 0), S_OK);
  EXPECT_EQ(VsGetDroppedWorkCount() - dropped, 2u);
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
}

// Records live in the proxy-message pool: each must sit aligned in a slot.
// The few larger than 60 bytes are listed; they still fit the pool's 64-byte
// slots.
TEST(Interfaces, EveryStubRecordFitsAPoolSlot) {
  std::vector<std::string> over60;
  for (const StubRecord &r : kStubRecords) {
    EXPECT_LE(r.align, size_t(64)) << r.name;
    EXPECT_LE(r.size, kVsProxyMessageSlotSize) << r.name;
    if (r.size > 60)
      over60.push_back(r.name + std::string(" ") + std::to_string(r.size));
  }
  EXPECT_EQ(over60, std::vector<std::string>{"IQorSMSManagerSink::OnMessageRead 64"});
}

// Four callers at once over the whole table of operations; under the thread
// checker this also shows that the callee's state is touched on one thread.
TEST(Interfaces, ManyCallersKeepTheirOrderAndTheCalleeItsThread) {
  Bench b;
  constexpr int kCallers = 4;
  constexpr int kCalls = 10000;
  std::vector<std::string> made[kCallers];
  std::vector<HANDLE> threads;
  for (int t = 0; t < kCallers; ++t)
    threads.push_back(StartThread([&b, &made, t] {
      ArgSource source(100 + t);
      const size_t n = std::size(kInterfaceCalls);
      made[t].reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) {
        size_t pick = (size_t(source.Byte()) << 8 | source.Byte()) % n;
        made[t].push_back(kInterfaceCalls[pick].call(b.rig.proxies, source));
      }
    }));
  ASSERT_EQ(WaitForMultipleObjects(DWORD(threads.size()), threads.data(), 1, 120000), WAIT_OBJECT_0);
  for (HANDLE h : threads)
    CloseHandle(h);
  b.Drain();
  std::vector<std::string> got = b.recording.Take();
  EXPECT_EQ(b.recording.Foreign(), 0);
  ASSERT_EQ(got.size(), size_t(kCallers * kCalls));
  // Each call exactly once...
  std::map<std::string, int> count;
  for (const std::string &g : got)
    ++count[g];
  for (auto &m : made)
    for (const std::string &e : m)
      --count[e];
  for (const auto &c : count)
    ASSERT_EQ(c.second, 0) << c.first;
  // ...and each caller's calls in the order made.
  for (int t = 0; t < kCallers; ++t) {
    size_t next = 0;
    for (const std::string &g : got)
      if (next < made[t].size() && g == made[t][next])
        ++next;
    EXPECT_EQ(next, made[t].size()) << "caller " << t;
  }
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
}

// Proxied calls, the stub pool, the registrar's directory, component threads,
// lifetime phases and draining.
#include "foundation/vsproxy.h"
#include "portability/dialog.h"

#include "foundation/vslifetime.h"
#include "foundation/vssystem.h"
#include "portability/thread_helpers.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

using fenwa_test::NowMs;
using fenwa_test::RunOnThread;

namespace {

class Probe;

// A stub holding one call's arguments; frees itself after the call.
template <class Call>
class ProbeStub final : public IVsStub {
 public:
  explicit ProbeStub(Call call) : m_call(call) {}
  HRESULT DoWork(void *target) override {
    m_call.Run(static_cast<Probe *>(target));
    Discard();
    return S_OK;
  }
  void Discard() override {
    m_call.Free();
    this->~ProbeStub();
    VsFreeProxyMessage(this);
  }

 private:
  Call m_call;
};

class ProbeProxy : public CVsProxy {
 public:
  template <class Call>
  BOOL Post(Call call) {
    void *memory = VsAllocProxyMessage(sizeof(ProbeStub<Call>));
    return DoWork(new (memory) ProbeStub<Call>(call));
  }
  BOOL Seq(int n);
  BOOL Text(const char *text);
  BOOL Buffer(char *buffer);
};

std::atomic<int> g_probesAlive{0};

class Probe : public CVsLifeTime {
 public:
  Probe() { ++g_probesAlive; }
  ~Probe() override {
    if (m_pDestroyedOn)
      *m_pDestroyedOn = GetCurrentThreadId();
    --g_probesAlive;
  }
  LONG DebugReference(const char *file, int line) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_file = file;
    m_fileText = file ? file : "";
    m_line = line;
    m_threads.push_back(GetCurrentThreadId());
    return 0;
  }
  HRESULT Init(ELifeTimePhases phase) override { return Phase('I', phase); }
  HRESULT Done(ELifeTimePhases phase) override { return Phase('D', phase); }
  HRESULT Custom(ELifeTimePhases phase) override { return Phase('C', phase); }
  HRESULT Phase(char kind, ELifeTimePhases phase) {
    if (phase == m_nHoldPhase && m_hHold)
      WaitForSingleObject(m_hHold, 10000);
    if (phase == m_nSlowPhase)
      Sleep(m_nSlowMs);
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_phases += kind;
      m_phases += char('0' + phase);
      m_threads.push_back(GetCurrentThreadId());
    }
    if (m_bQuitInPhase)
      PostQuitMessage(5);
    if (!m_bAcknowledge)
      return S_OK;  // never calls the base: never acknowledges
    return kind == 'I' ? CVsLifeTime::Init(phase) : kind == 'D' ? CVsLifeTime::Done(phase) : CVsLifeTime::Custom(phase);
  }

  std::mutex m_lock;
  const char *m_file = nullptr;
  std::string m_fileText, m_phases;
  int m_line = 0;
  std::vector<DWORD> m_threads;
  std::vector<int> m_seq;
  std::vector<std::string> m_texts;
  char *m_lastBuffer = nullptr;
  int m_buffers = 0;
  std::atomic<DWORD> *m_pDestroyedOn = nullptr;
  std::atomic<bool> m_bAcknowledge{true};
  std::atomic<bool> m_bQuitInPhase{false};
  // The handler of one phase waits for an event; another one is slow.
  HANDLE m_hHold = nullptr;
  int m_nHoldPhase = -1;
  int m_nSlowPhase = -1;
  DWORD m_nSlowMs = 0;
  ProbeProxy m_proxy;
};

struct SeqCall {
  int n;
  void Run(Probe *p) {
    std::lock_guard<std::mutex> g(p->m_lock);
    p->m_seq.push_back(n);
    p->m_threads.push_back(GetCurrentThreadId());
  }
  void Free() {}
};
struct TextCall {
  char *copy;
  void Run(Probe *p) {
    std::lock_guard<std::mutex> g(p->m_lock);
    p->m_texts.push_back(copy);
  }
  void Free() { _Vs_SmartFree(copy); }
};
struct BufferCall {
  char *buffer;  // handed over: the callee frees it
  void Run(Probe *p) {
    std::lock_guard<std::mutex> g(p->m_lock);
    p->m_lastBuffer = buffer;
    ++p->m_buffers;
    delete[] buffer;
    buffer = nullptr;
  }
  void Free() { delete[] buffer; }
};
BOOL ProbeProxy::Seq(int n) { return Post(SeqCall{n}); }
BOOL ProbeProxy::Text(const char *text) { return Post(TextCall{VsStrDup(text)}); }
BOOL ProbeProxy::Buffer(char *buffer) { return Post(BufferCall{buffer}); }

// A stub that parks its thread until the gate opens.
class GateStub final : public IVsStub {
 public:
  GateStub() : m_gate(CreateEvent(nullptr, 1, 0, nullptr)), m_entered(CreateEvent(nullptr, 1, 0, nullptr)) {}
  ~GateStub() {
    CloseHandle(m_gate);
    CloseHandle(m_entered);
  }
  HRESULT DoWork(void *) override {
    SetEvent(m_entered);
    WaitForSingleObject(m_gate, INFINITE);
    return S_OK;
  }
  void Discard() override {}
  void Park(DWORD threadId) {
    ResetEvent(m_gate);
    ResetEvent(m_entered);
    CVsThread *thread = VsGetCVsProxyRegistrar()->GetThreadObjectBasedOnThreadID(threadId);
    ASSERT_TRUE(CVsProxyRegistrar::PostWork(nullptr, threadId, this, nullptr, thread));
    ASSERT_EQ(WaitForSingleObject(m_entered, 5000), WAIT_OBJECT_0);
  }
  void Open() { SetEvent(m_gate); }
  HANDLE m_gate, m_entered;
};

const char kProbeName[] = "{9254D33B-D979-435f-A58E-9B3844E3B146}";

// A ring thread T with a probe component registered on it.
struct Fixture {
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  DWORD thread = 0;
  Probe *probe = nullptr;
  Fixture() {
    thread = registrar->CreateCustomThreadQueue();
    probe = new Probe();
    registrar->RegisterManager(kProbeName, nullptr, thread, probe,
                               static_cast<IVsReference *>(static_cast<IVsLifeTime *>(probe)), &probe->m_proxy,
                               &probe->m_proxy, probe);
  }
  // Unregisters, drops the creator's reference and ends the thread.
  void End(std::atomic<DWORD> *destroyedOn = nullptr) {
    probe->m_pDestroyedOn = destroyedOn;
    registrar->UnregisterManager(kProbeName);
    probe->m_proxy.Unreference();  // the creator's reference, dropped on T
    registrar->MakeSureThreadsQueuesAllDone(10000);
    registrar->TerminateThread(thread, 10000);
  }
};

TEST(Proxies, CallsRunOnTheOwnersThreadInOrderWithCopies) {
  Fixture f;
  ASSERT_NE(f.thread, 0u);
  GateStub gate;
  gate.Park(f.thread);
  // The caller's buffer is overwritten and freed right after the call.
  char *file = new char[16];
  strcpy(file, "alpha.cpp");
  double start = NowMs();
  f.probe->m_proxy.DebugReference(file, 42);
  // The owner is parked until the gate opens below: a call that waited for it would not return.
  EXPECT_LT(NowMs() - start, 60000.0) << "a one-way call must not wait for the owner";
  strcpy(file, "XXXXXXXX");
  delete[] file;
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(f.probe->m_proxy.Seq(i));
  char text[] = "bravo";
  f.probe->m_proxy.Text(text);
  text[0] = 'X';
  char *handed = new char[8];
  f.probe->m_proxy.Buffer(handed);
  gate.Open();
  std::atomic<DWORD> destroyedOn{0};
  f.End(&destroyedOn);
  // Only the thread's queue knew the probe; it was destroyed there.
  EXPECT_EQ(destroyedOn.load(), f.thread);
  EXPECT_EQ(g_probesAlive.load(), 0);
}

// The checks above, made on the probe before it goes: a separate test keeps
// the probe alive to look at what it recorded.
TEST(Proxies, RecordedValues) {
  Fixture f;
  GateStub gate;
  gate.Park(f.thread);
  char *file = new char[16];
  strcpy(file, "alpha.cpp");
  f.probe->m_proxy.DebugReference(file, 42);
  strcpy(file, "XXXXXXXX");
  for (int i = 0; i < 1000; ++i)
    f.probe->m_proxy.Seq(i);
  char text[] = "bravo";
  f.probe->m_proxy.Text(text);
  text[0] = 'X';
  char *handed = new char[8];
  f.probe->m_proxy.Buffer(handed);
  gate.Open();
  f.registrar->MakeSureThreadsQueuesAllDone(10000);
  {
    std::lock_guard<std::mutex> g(f.probe->m_lock);
    EXPECT_EQ(f.probe->m_fileText, "alpha.cpp");
    EXPECT_NE(f.probe->m_file, file);
    EXPECT_EQ(f.probe->m_line, 42);
    ASSERT_EQ(f.probe->m_seq.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
      EXPECT_EQ(f.probe->m_seq[size_t(i)], i);
    for (DWORD t : f.probe->m_threads)
      EXPECT_EQ(t, f.thread);
    EXPECT_EQ(f.probe->m_texts, (std::vector<std::string>{"bravo"}));
    EXPECT_EQ(f.probe->m_lastBuffer, handed);
    EXPECT_EQ(f.probe->m_buffers, 1);
  }
  delete[] file;
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
  f.End();
}

TEST(StubPool, SlotsAreAlignedAndTheHeapTakesOverAtTheLimit) {
  struct Case {
    size_t size;
    bool pooled;
  } cases[] = {{1, true}, {64, true}, {65, false}, {4096, false}};
  for (const Case &c : cases) {
    void *p = VsAllocProxyMessage(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(VsIsProxyMessageInPool(p), c.pooled) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (c.pooled ? 64 : 16), 0u) << c.size;
    VsFreeProxyMessage(p);
  }
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
  // Posted through a parked thread: 1,024 in the pool, the rest on the heap.
  Fixture f;
  GateStub gate;
  gate.Park(f.thread);
  struct Held {
    void *where;
    uint64_t number;
  };
  std::vector<void *> blocks;
  for (int i = 0; i < 1100; ++i) {
    void *memory = VsAllocProxyMessage(sizeof(ProbeStub<SeqCall>));
    blocks.push_back(memory);
    f.probe->m_proxy.DoWork(new (memory) ProbeStub<SeqCall>(SeqCall{i}));
  }
  int pooled = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    pooled += VsIsProxyMessageInPool(blocks[i]);
    if (i < kVsProxyMessageMaxInUse) {
      EXPECT_TRUE(VsIsProxyMessageInPool(blocks[i])) << i;
    }
  }
  EXPECT_EQ(pooled, int(kVsProxyMessageMaxInUse));
  gate.Open();
  f.registrar->MakeSureThreadsQueuesAllDone(10000);
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
  {
    std::lock_guard<std::mutex> g(f.probe->m_lock);
    EXPECT_EQ(f.probe->m_seq.size(), 1100u);
  }
  f.End();
}

TEST(StubPool, FloodFromManyThreads) {
  Fixture f;
  std::vector<HANDLE> callers;
  for (int t = 0; t < 4; ++t)
    callers.push_back(fenwa_test::StartThread([&f] {
      for (int i = 0; i < 25000; ++i)
        f.probe->m_proxy.Seq(i);
    }));
  EXPECT_EQ(WaitForMultipleObjects(DWORD(callers.size()), callers.data(), 1, 60000), WAIT_OBJECT_0);
  f.registrar->MakeSureThreadsQueuesAllDone(30000);
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
  {
    std::lock_guard<std::mutex> g(f.probe->m_lock);
    EXPECT_EQ(f.probe->m_seq.size(), 100000u);
  }
  f.End();
}

TEST(Proxies, CallsToAnEndedThreadAreDroppedNotRunOnTheCaller) {
  Fixture f;
  Probe *probe = f.probe;
  probe->Reference();  // keep it to look at after its thread is gone
  f.registrar->TerminateThread(f.thread, 10000);
  uint32_t dropped = VsGetDroppedWorkCount();
  EXPECT_FALSE(probe->m_proxy.Seq(7));
  EXPECT_FALSE(probe->m_proxy.Text("charlie"));
  EXPECT_FALSE(probe->m_proxy.Buffer(new char[4]));
  EXPECT_EQ(VsGetDroppedWorkCount(), dropped + 3);
  EXPECT_TRUE(probe->m_seq.empty());
  EXPECT_TRUE(probe->m_texts.empty());
  EXPECT_EQ(VsGetProxyMessagesInUse(), 0u);
  f.registrar->UnregisterManager(kProbeName);
  // The references dropped towards the dead thread are lost with it; what
  // is left is released here, on the test's thread, by hand.
  while (probe->GetReferenceCount() > 1)
    static_cast<CVsReference *>(probe)->Unreference();
  probe->Unreference();
}

// A stub that holds the owner busy, then lets the main thread unregister.
TEST(Registrar, UnregisteringDropsTheComponentOnItsOwnThread) {
  Fixture f;
  GateStub gate;
  gate.Park(f.thread);
  std::atomic<DWORD> destroyedOn{0};
  f.probe->m_pDestroyedOn = &destroyedOn;
  // The creator lets go first, so the registrar holds the last references:
  // dropping them at once here would destroy the probe on this thread.
  ASSERT_GT(f.probe->GetReferenceCount(), 1);
  static_cast<CVsReference *>(f.probe)->Unreference();
  f.registrar->UnregisterManager(kProbeName);
  EXPECT_EQ(destroyedOn.load(), 0u);
  EXPECT_EQ(g_probesAlive.load(), 1);
  gate.Open();
  f.registrar->MakeSureThreadsQueuesAllDone(10000);
  EXPECT_EQ(destroyedOn.load(), f.thread);
  f.registrar->TerminateThread(f.thread, 10000);
}

// Every reference a self-counted proxy takes on the real object it drops
// again, and its creator's reference is its own.
TEST(Proxies, ASelfCountedProxyBalancesItsReferences) {
  Fixture f;
  CVsProxy *own = new CVsProxy(true);
  own->Associate(f.probe, static_cast<IVsReference *>(static_cast<IVsLifeTime *>(f.probe)), nullptr, f.thread,
                 f.registrar->GetThreadObjectBasedOnThreadID(f.thread));
  LONG before = f.probe->GetReferenceCount();
  EXPECT_EQ(own->Reference(), 2);
  EXPECT_EQ(f.probe->GetReferenceCount(), before + 1);
  EXPECT_EQ(own->Unreference(), 1);
  f.registrar->MakeSureThreadsQueuesAllDone(10000);
  EXPECT_EQ(f.probe->GetReferenceCount(), before);
  own->Unreference();  // the creator's: the proxy goes, the probe stays
  f.registrar->MakeSureThreadsQueuesAllDone(10000);
  EXPECT_EQ(f.probe->GetReferenceCount(), before);
  EXPECT_EQ(g_probesAlive.load(), 1);
  f.End();
  EXPECT_EQ(g_probesAlive.load(), 0);
}

TEST(Registrar, DirectoryLookups) {
  Fixture f;
  CVsProxyRegistrar *r = f.registrar;
  EXPECT_EQ(r->GetProxy("{9254d33b-d979-435F-a58e-9b3844e3b146}"), &f.probe->m_proxy);
  EXPECT_EQ(r->GetRealObjectInstance(kProbeName), f.probe);
  EXPECT_EQ(r->GetProxy("{00000000-0000-0000-0000-000000000000}"), nullptr);
  EXPECT_EQ(r->GetProxy(nullptr), nullptr);
  LONG before = f.probe->GetReferenceCount();
  EXPECT_EQ(r->GetProxyReference(kProbeName), &f.probe->m_proxy);
  EXPECT_EQ(f.probe->GetReferenceCount(), before + 1);
  static_cast<CVsReference *>(f.probe)->Unreference();
  // Missing arguments register nothing.
  Probe other;
  IVsReference *otherRef = static_cast<IVsReference *>(static_cast<IVsLifeTime *>(&other));
  EXPECT_EQ(r->RegisterManager("other", nullptr, 0, &other, otherRef, &other.m_proxy, &other.m_proxy, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(r->GetProxy("other"), nullptr);
  EXPECT_EQ(r->RegisterManager("other", nullptr, f.thread, nullptr, otherRef, &other.m_proxy, &other.m_proxy, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(r->GetProxy("other"), nullptr);
  EXPECT_EQ(other.GetReferenceCount(), 1);
  // Associate with nothing changes nothing.
  EXPECT_EQ(f.probe->m_proxy.GetThreadId(), f.thread);
  f.probe->m_proxy.Associate(nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(f.probe->m_proxy.GetThreadId(), f.thread);
  EXPECT_EQ(f.probe->m_proxy.GetRealObject(), f.probe);
  f.End();
}

TEST(Phases, EachPhaseRunsOnTheComponentsThreadAndIsAcknowledged) {
  Fixture f;
  struct Case {
    int phase;
    const char *expected;
  } cases[] = {{1, "I1"}, {3, "I3"}, {4, "D4"}, {7, "D7"}, {8, "C8"}};
  for (const Case &c : cases) {
    {
      std::lock_guard<std::mutex> g(f.probe->m_lock);
      f.probe->m_phases.clear();
      f.probe->m_threads.clear();
    }
    EXPECT_TRUE(f.registrar->NotifyPhase(c.phase, true)) << c.phase;
    std::lock_guard<std::mutex> g(f.probe->m_lock);
    EXPECT_EQ(f.probe->m_phases, c.expected) << c.phase;
    EXPECT_EQ(f.probe->m_threads, std::vector<DWORD>{f.thread}) << c.phase;
    EXPECT_EQ(f.registrar->GetOutstandingAcknowledgements(), 0) << c.phase;
  }
  f.End();
}

TEST(Phases, AComponentThatNeverAcknowledgesIsNamedAndTheWaitEnds) {
  Fixture f;
  f.probe->m_bAcknowledge = false;
  f.registrar->SetPhaseDeadline(200);
  double start = NowMs();
  EXPECT_FALSE(f.registrar->NotifyPhase(1, true));
  double took = NowMs() - start;
  EXPECT_GE(took, 199.0);
  EXPECT_LT(took, 25000.0) << "the wait did not end at the deadline";
  f.registrar->SetPhaseDeadline(30000);
  f.probe->m_bAcknowledge = true;
  f.End();
}

// Phase 1 acknowledges only after its deadline, while phase 2 is already
// owed: that late answer must not count for phase 2.
TEST(Phases, ALateAcknowledgementDoesNotCountForTheNextPhase) {
  Fixture f;
  HANDLE hold = CreateEvent(nullptr, 1, 0, nullptr);
  f.probe->m_hHold = hold;
  f.probe->m_nHoldPhase = 1;
  f.probe->m_nSlowPhase = 2;
  f.probe->m_nSlowMs = 300;
  f.registrar->SetPhaseDeadline(100);
  EXPECT_FALSE(f.registrar->NotifyPhase(1, true));
  f.registrar->SetPhaseDeadline(30000);
  HANDLE opener = fenwa_test::StartThread([hold] {
    Sleep(50);
    SetEvent(hold);
  });
  EXPECT_TRUE(f.registrar->NotifyPhase(2, true));
  {
    std::lock_guard<std::mutex> g(f.probe->m_lock);
    EXPECT_EQ(f.probe->m_phases, "I1I2") << "NotifyPhase returned before the component ran phase 2";
  }
  WaitForSingleObject(opener, 10000);
  CloseHandle(opener);
  f.registrar->MakeSureThreadsQueuesAllDone(10000);
  f.probe->m_hHold = nullptr;
  CloseHandle(hold);
  f.End();
}

// The registrar's lifetime entry reaches the component through a proxy that
// holds the thread object: a phase after the thread ended is dropped, not
// posted through a freed thread.
TEST(Phases, APhaseAfterTheComponentsThreadEndedIsDropped) {
  Fixture f;
  Probe *probe = f.probe;
  f.registrar->TerminateThread(f.thread, 10000);
  uint32_t dropped = VsGetDroppedWorkCount();
  EXPECT_TRUE(f.registrar->NotifyPhase(1, true));
  EXPECT_EQ(VsGetDroppedWorkCount(), dropped + 1);
  EXPECT_TRUE(probe->m_phases.empty());
  EXPECT_EQ(f.registrar->GetOutstandingAcknowledgements(), 0);
  f.registrar->UnregisterManager(kProbeName);
  while (probe->GetReferenceCount() > 1)
    static_cast<CVsReference *>(probe)->Unreference();
  probe->Unreference();
  EXPECT_EQ(g_probesAlive.load(), 0);
}

// A stub must say what it frees when its call is dropped.
struct OnlyDoWork : IVsStub {
  HRESULT DoWork(void *) override { return S_OK; }
};
static_assert(std::is_abstract<OnlyDoWork>::value, "a stub without Discard must not compile into a leak");

TEST(Phases, AQuitPostedDuringThePhaseStillEndsTheCallersLoop) {
  RunOnThread([] {
    CVsProxyRegistrar *r = VsGetCVsProxyRegistrar();
    Probe *probe = new Probe();
    probe->m_bQuitInPhase = true;
    DWORD self = GetCurrentThreadId();
    r->RegisterManager(kProbeName, nullptr, self, probe, static_cast<IVsReference *>(static_cast<IVsLifeTime *>(probe)),
                       &probe->m_proxy, &probe->m_proxy, probe);
    // The component lives on the waiting thread: its phase call runs in the wait.
    EXPECT_TRUE(r->NotifyPhase(1, true));
    EXPECT_EQ(probe->m_phases, "I1");
    probe->m_bQuitInPhase = false;
    r->UnregisterManager(kProbeName);
    probe->m_proxy.Unreference();
    MSG msg;
    // The drops were posted to this thread's queue; the quit is still there too.
    int work = 0;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) {
      EXPECT_TRUE(VsDispatchWorkMessage(msg));
      ++work;
    }
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 5u);
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
      VsDispatchWorkMessage(msg);
    EXPECT_EQ(g_probesAlive.load(), 0);
  });
}

// Work that needs the registrar, or posts more work, while the queues drain.
class RegistrarUserStub final : public IVsStub {
 public:
  HRESULT DoWork(void *) override {
    CVsProxyRegistrar *r = VsGetCVsProxyRegistrar();
    r->GetProxy(kProbeName);
    r->UnregisterManager("nobody");
    return S_OK;
  }
  void Discard() override {}
};
class ForwardStub final : public IVsStub {
 public:
  ForwardStub(DWORD to, int hops) : m_to(to), m_hops(hops) {}
  HRESULT DoWork(void *) override {
    if (m_hops > 0) {
      m_hops--;
      CVsProxyRegistrar::PostWork(nullptr, m_to, this, nullptr,
                                  VsGetCVsProxyRegistrar()->GetThreadObjectBasedOnThreadID(m_to));
    }
    return S_OK;
  }
  void Discard() override {}
  DWORD m_to;
  std::atomic<int> m_hops;
};

TEST(Drain, WorkUsingTheRegistrarOrPostingMoreStillDrains) {
  Fixture f;
  CVsProxyRegistrar *r = f.registrar;
  DWORD second = r->CreateCustomThreadQueue();
  ASSERT_NE(second, 0u);
  // No work at all: one pass.
  r->MakeSureThreadsQueuesAllDone(INFINITE);
  EXPECT_EQ(r->GetLastDrainPasses(), 1);
  RegistrarUserStub user;
  GateStub gate;
  gate.Park(f.thread);
  CVsProxyRegistrar::PostWork(nullptr, f.thread, &user, nullptr, r->GetThreadObjectBasedOnThreadID(f.thread));
  ForwardStub forward(second, 3);
  CVsProxyRegistrar::PostWork(nullptr, f.thread, &forward, nullptr, r->GetThreadObjectBasedOnThreadID(f.thread));
  HANDLE opener = fenwa_test::StartThread([&gate] {
    Sleep(50);
    gate.Open();
  });
  r->MakeSureThreadsQueuesAllDone(INFINITE);
  EXPECT_GE(r->GetLastDrainPasses(), 2);
  EXPECT_LE(r->GetLastDrainPasses(), 100);
  EXPECT_EQ(forward.m_hops.load(), 0);
  WaitForSingleObject(opener, INFINITE);
  r->TerminateThread(second, 10000);
  // A thread id that is not registered changes nothing.
  size_t count = r->GetThreadCount();
  r->TerminateThread(0xFFFFFF00u, 100);
  EXPECT_EQ(r->GetThreadCount(), count);
  f.End();
}

// Remembers the thread it ran on; the target is a std::atomic<DWORD>.
class RanOnStub final : public IVsStub {
 public:
  HRESULT DoWork(void *target) override {
    static_cast<std::atomic<DWORD> *>(target)->store(GetCurrentThreadId());
    delete this;
    return S_OK;
  }
  void Discard() override { delete this; }
};

TEST(Threads, AsyncProcessingWindowRunsWorkOnTheThreadThatMadeIt) {
  CVsProxyRegistrar *r = VsGetCVsProxyRegistrar();
  std::atomic<DWORD> ranOn{0};
  RunOnThread([&] {
    const DWORD self = GetCurrentThreadId();
    HWND window = r->CreateAsyncProcessingWindowOnCurrentThread();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(MsgGetWindowThread(window), self);
    // Posted from elsewhere, the work waits in this thread's queue until it reads it.
    RunOnThread([&] { EXPECT_EQ(PostMessage(window, VsGetWorkMessage(), WPARAM(new RanOnStub), LPARAM(&ranOn)), 1); });
    EXPECT_EQ(ranOn.load(), 0u);
    MSG msg;
    ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.hwnd, window);
    DispatchMessage(&msg);
    EXPECT_EQ(ranOn.load(), self);
    CVsProxyRegistrar::DestroyAsyncProcessingWindow(window);
  });
}

TEST(Threads, WaitForStartsTwiceAndWindowedQueue) {
  CVsProxyRegistrar *r = VsGetCVsProxyRegistrar();
  DWORD a = r->CreateCustomThreadQueue(0, false);
  DWORD b = r->CreateWindowsThreadQueue(0, false);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  r->WaitForThreadStarts();
  double start = NowMs();
  r->WaitForThreadStarts();
  EXPECT_LT(NowMs() - start, 60000.0) << "a second wait found nothing new to wait for yet did not return";
  DWORD windowed = 0;
  HWND window = r->CreateWindowedThreadQueue(&windowed);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(MsgGetWindowThread(window), windowed);
  // A window of the window layer: window calls on it answer as for a hidden window.
  EXPECT_NE(AsWindow(window), nullptr);
  EXPECT_EQ(IsWindowVisible(window), 0);
  EXPECT_EQ(GetParent(window), nullptr);
  // Work posted to the hidden window runs on its thread.
  Probe *probe = new Probe();
  r->RegisterManager(kProbeName, window, 0, probe, static_cast<IVsReference *>(static_cast<IVsLifeTime *>(probe)),
                     &probe->m_proxy, &probe->m_proxy, probe);
  probe->m_proxy.Seq(1);
  r->MakeSureThreadsQueuesAllDone(10000);
  {
    std::lock_guard<std::mutex> g(probe->m_lock);
    EXPECT_EQ(probe->m_threads, std::vector<DWORD>{windowed});
  }
  std::atomic<DWORD> destroyedOn{0};
  probe->m_pDestroyedOn = &destroyedOn;
  r->UnregisterManager(kProbeName);
  probe->m_proxy.Unreference();
  r->TerminateAllThreads(10000);
  EXPECT_EQ(r->GetThreadCount(), 0u);
  EXPECT_EQ(destroyedOn.load(), windowed);
}

}  // namespace

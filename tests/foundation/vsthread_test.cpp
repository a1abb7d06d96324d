// Library threads and queue threads.
#include "foundation/vsthread.h"

#include "portability/thread_helpers.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <vector>

using fenwa_test::NowMs;
using fenwa_test::StartThread;

namespace {

std::atomic<int> g_threadObjectsAlive{0};

// A plain thread whose body waits for a gate, ignoring exit requests.
class GatedThread : public CVsThread {
 public:
  GatedThread() {
    ++g_threadObjectsAlive;
    m_gate = CreateEvent(nullptr, 1, 0, nullptr);
  }
  ~GatedThread() override {
    CloseHandle(m_gate);
    --g_threadObjectsAlive;
  }
  void OnRun() override {
    ++m_runs;
    WaitForSingleObject(m_gate, INFINITE);
  }
  HANDLE m_gate;
  std::atomic<int> m_runs{0};
};

TEST(Threads, StartReadyStopAndRestart) {
  CVsThread *thread = new CVsThread();
  EXPECT_TRUE(thread->Stop(0));  // idle: nothing to do
  EXPECT_FALSE(thread->PostMessage(0x400, 0, 0));
  EXPECT_FALSE(thread->IsThreadRunning());
  ASSERT_TRUE(thread->Start(0));
  EXPECT_TRUE(thread->IsThreadRunning());
  EXPECT_EQ(thread->WaitForReady(5000), WAIT_OBJECT_0);
  // Asking again does not use the readiness up.
  EXPECT_TRUE(thread->IsThreadReady());
  EXPECT_TRUE(thread->IsThreadReady());
  EXPECT_EQ(thread->WaitForReady(0), WAIT_OBJECT_0);
  DWORD first = thread->GetThreadID();
  CThreadHandle *firstHandle = InternalFindThread(first);
  ASSERT_NE(firstHandle, nullptr);
  // A second Start stops the running thread first.
  ASSERT_TRUE(thread->Start(5000));
  EXPECT_TRUE(thread->IsThreadReady());
  EXPECT_NE(thread->GetThreadID(), first);
  EXPECT_EQ(WaitForSingleObject(firstHandle, 0), WAIT_OBJECT_0);
  double start = NowMs();
  EXPECT_TRUE(thread->Stop(5000));
  // The default body looks at the exit request once a second.
  EXPECT_LT(NowMs() - start, 4500.0) << "stopped after " << NowMs() - start << " ms";
  EXPECT_FALSE(thread->IsThreadRunning());
  EXPECT_FALSE(thread->IsThreadReady());
  EXPECT_EQ(thread->GetThreadID(), 0u);
  thread->Unreference();
}

TEST(Threads, StopThatTimesOutLeavesTheThreadRunningUntilItEnds) {
  int before = g_threadObjectsAlive.load();
  GatedThread *thread = new GatedThread();
  ASSERT_TRUE(thread->Start(5000));
  DWORD id = thread->GetThreadID();
  CThreadHandle *handle = InternalFindThread(id);
  ASSERT_NE(handle, nullptr);
  double start = NowMs();
  EXPECT_FALSE(thread->Stop(100));
  double took = NowMs() - start;
  EXPECT_GE(took, 99.0);
  // Not cancelled: still running, and it ends normally once let go.
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
  SetEvent(thread->m_gate);
  EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(thread->m_runs.load(), 1);
  // The running thread dropped its reference; the creator's is the last.
  EXPECT_EQ(thread->GetReferenceCount(), 1);
  thread->Unreference();
  EXPECT_EQ(g_threadObjectsAlive.load(), before);
}

// A stub that records the order in which it ran, then frees itself.
struct Order {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::vector<int> seen;
  DWORD threadId = 0;
  bool wrongThread = false;
};
class RecordStub final : public IVsStub {
 public:
  explicit RecordStub(int n) : m_n(n) {}
  HRESULT DoWork(void *target) override {
    Order *order = static_cast<Order *>(target);
    pthread_mutex_lock(&order->lock);
    order->seen.push_back(m_n);
    if (GetCurrentThreadId() != order->threadId)
      order->wrongThread = true;
    pthread_mutex_unlock(&order->lock);
    delete this;
    return S_OK;
  }
  void Discard() override { delete this; }

 private:
  int m_n;
};

// A stub that blocks its thread until a gate opens.
class GateStub : public IVsStub {
 public:
  explicit GateStub(HANDLE gate, HANDLE entered) : m_gate(gate), m_entered(entered) {}
  HRESULT DoWork(void *) override {
    SetEvent(m_entered);
    WaitForSingleObject(m_gate, INFINITE);
    return S_OK;
  }
  void Discard() override {}
  HANDLE m_gate, m_entered;
};

template <class T>
void RunWorkInOrder(const char *name) {
  T *thread = new T();
  ASSERT_TRUE(thread->Start(5000)) << name;
  Order order;
  order.threadId = thread->GetThreadID();
  const UINT work = VsGetWorkMessage();
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(thread->PostMessage(work, WPARAM(new RecordStub(i)), LPARAM(&order))) << name;
  // A quit among the messages: everything before it is handled, then the thread ends.
  CThreadHandle *handle = InternalFindThread(order.threadId);
  ASSERT_TRUE(thread->PostMessage(WM_QUIT, 0, 0)) << name;
  EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0) << name;
  ASSERT_EQ(order.seen.size(), 100u) << name;
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order.seen[i], i) << name;
  EXPECT_FALSE(order.wrongThread) << name;
  EXPECT_TRUE(thread->Stop(1000)) << name;
  // Nothing can be queued for a thread that has ended.
  RecordStub *late = new RecordStub(-1);
  EXPECT_FALSE(thread->PostMessage(work, WPARAM(late), LPARAM(&order))) << name;
  delete late;
  thread->Unreference();
}

TEST(QueueThreads, RunWorkInOrderUntilQuit) {
  RunWorkInOrder<CVsQueueThread>("Win32 queue");
  RunWorkInOrder<CVsNonWindowsQueueThread>("ring");
}

TEST(QueueThreads, WorkMessageNeedsAStub) {
  tagMSG msg{};
  msg.message = VsGetWorkMessage();
  EXPECT_EQ(msg.message, 0xC903u);
  EXPECT_FALSE(VsDispatchWorkMessage(msg));
  msg.message = 0xC904;
  msg.wParam = 1;
  EXPECT_FALSE(VsDispatchWorkMessage(msg));
}

TEST(QueueThreads, StopOfAParkedQueueThreadLeavesItsQueueUsable) {
  CVsQueueThread *thread = new CVsQueueThread();
  ASSERT_TRUE(thread->Start(5000));
  DWORD id = thread->GetThreadID();
  EXPECT_TRUE(thread->Stop(100));
  // The thread ended cleanly, so nobody holds its queue: a post answers at once.
  double start = NowMs();
  EXPECT_EQ(PostThreadMessage(id, 0x400, 0, 0), 0);
  EXPECT_LT(NowMs() - start, 60000.0) << "the post waited for a queue nobody serves";
  thread->Unreference();
}

double ThreadCpuMs(CThreadHandle *handle) {
  clockid_t clock;
  if (pthread_getcpuclockid(handle->m_thread, &clock) != 0)
    return -1;
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

struct Carried {
  int seq;
  char bytes[24];
};
struct Delivered {
  int next = 0;
  int outOfOrder = 0;
};
class CarryStub final : public IVsStub {
 public:
  explicit CarryStub(int seq) : m_pCarried(new Carried{seq, {}}) {}
  HRESULT DoWork(void *target) override {
    Delivered *d = static_cast<Delivered *>(target);
    if (m_pCarried->seq != d->next)
      ++d->outOfOrder;
    d->next = m_pCarried->seq + 1;
    delete m_pCarried;
    delete this;
    return S_OK;
  }
  void Discard() override {
    delete m_pCarried;
    delete this;
  }

 private:
  Carried *m_pCarried;
};

// A ring allowed to grow to twice its size: a burst beyond the ring is kept
// in order, and a post beyond the largest size is refused (the caller keeps
// what it carries); afterwards the reader sleeps.
TEST(QueueThreads, BurstsGrowTheRingThenRefuseAndTheReaderGoesIdle) {
  CVsNonWindowsQueueThread *thread = new CVsNonWindowsQueueThread(2 * CVsNonWindowsQueueThread::kRingSize);
  ASSERT_TRUE(thread->Start(5000));
  HANDLE gate = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE entered = CreateEvent(nullptr, 1, 0, nullptr);
  GateStub gateStub(gate, entered);
  const UINT work = VsGetWorkMessage();
  Delivered delivered;
  ASSERT_TRUE(thread->PostMessage(work, WPARAM(&gateStub), 0));
  ASSERT_EQ(WaitForSingleObject(entered, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread->GetRingEvent(), 0), WAIT_TIMEOUT);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 20001; ++i) {
    CarryStub *stub = new CarryStub(accepted);
    if (thread->PostMessage(work, WPARAM(stub), LPARAM(&delivered))) {
      ++accepted;
    } else {
      ++refused;
      Delivered scratch;  // the caller still owns it; run it aside to free it
      stub->DoWork(&scratch);
    }
  }
  EXPECT_EQ(accepted, 20000);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(thread->GetQueuedCount(), 20000u);
  // Signalled exactly while the ring holds messages.
  EXPECT_EQ(WaitForSingleObject(thread->GetRingEvent(), 0), WAIT_OBJECT_0);
  SetEvent(gate);
  for (int i = 0; i < 20000 && thread->GetQueuedCount() > 0; ++i)
    Sleep(1);
  EXPECT_EQ(thread->GetQueuedCount(), 0u);
  // Let the last stub finish before looking at the results.
  Order order;
  order.threadId = thread->GetThreadID();
  ASSERT_TRUE(thread->PostMessage(work, WPARAM(new RecordStub(0)), LPARAM(&order)));
  for (int i = 0; i < 5000; ++i) {
    pthread_mutex_lock(&order.lock);
    bool done = !order.seen.empty();
    pthread_mutex_unlock(&order.lock);
    if (done)
      break;
    Sleep(1);
  }
  EXPECT_EQ(delivered.next, 20000);
  EXPECT_EQ(delivered.outOfOrder, 0);
  EXPECT_EQ(WaitForSingleObject(thread->GetRingEvent(), 0), WAIT_TIMEOUT);
  // An idle reader sleeps: it uses next to no processor time.
  CThreadHandle *handle = InternalFindThread(thread->GetThreadID());
  double cpu = ThreadCpuMs(handle);
  Sleep(300);
  EXPECT_LT(ThreadCpuMs(handle) - cpu, 30.0);
  EXPECT_TRUE(thread->Stop(5000));
  thread->Unreference();
  CloseHandle(gate);
  CloseHandle(entered);
}

TEST(Threads, LastReferenceDroppedOnTheThreadItself) {
  int before = g_threadObjectsAlive.load();
  GatedThread *thread = new GatedThread();
  ASSERT_TRUE(thread->Start(5000));
  CThreadHandle *handle = InternalFindThread(thread->GetThreadID());
  ASSERT_NE(handle, nullptr);
  HANDLE gate = thread->m_gate;
  // The creator lets go while the thread still runs; the thread's own
  // reference is the last one and its destructor runs on that thread.
  thread->Unreference();
  EXPECT_EQ(g_threadObjectsAlive.load(), before + 1);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(g_threadObjectsAlive.load(), before);
}

}  // namespace

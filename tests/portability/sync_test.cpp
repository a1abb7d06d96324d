// Threads, events, mutexes, critical sections, TLS and waits.
#include "portability/sync.h"

#include "portability/thread_helpers.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <vector>

using fenwa_test::NowMs;
using fenwa_test::RunOnThread;
using fenwa_test::StartThread;

namespace {

DWORD Noop(void *) { return 0; }

TEST(Threads, IdsAreSequentialFromTheFirstThread) {
  // The first thread that asks is registered under id 1.
  DWORD main = GetCurrentThreadId();
  EXPECT_EQ(main, GetCurrentThreadId());
  EXPECT_GE(main, 1u);
  DWORD ids[3] = {};
  HANDLE threads[3];
  for (int i = 0; i < 3; ++i) {
    threads[i] = CreateThread(nullptr, 0, Noop, nullptr, 0, &ids[i]);
    ASSERT_NE(threads[i], nullptr);
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // A thread handle survives CloseHandle.
    EXPECT_EQ(CloseHandle(t), 1);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  }
  DWORD seen = 0;
  RunOnThread([&] { seen = GetCurrentThreadId(); });
  EXPECT_EQ(seen, ids[2] + 1);
}

// A program that starts a thread for every call (a tick while audio runs)
// keeps nothing of each once it has ended and been closed: the heap in use
// after hundreds of threads is what it was after the first few dozen.
TEST(Threads, EndedAndClosedThreadsLeaveNothingBehind) {
  auto run = [](int n) {
    for (int i = 0; i < n; ++i) {
      HANDLE t = CreateThread(nullptr, 0, Noop, nullptr, 0, nullptr);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
      CloseHandle(t);
    }
  };
  run(100);
  const size_t before = mallinfo2().uordblks;
  run(300);
  const size_t after = mallinfo2().uordblks;
  // A byte or so per thread of slack for the allocator's own bookkeeping.
  EXPECT_LT(after, before + 300) << "before " << before << ", after " << after;
}

TEST(Threads, AFailedCreateUsesUpItsId) {
  DWORD before = 0, after = 0, failedId = 0xDEADBEEF;
  HANDLE first = CreateThread(nullptr, 0, Noop, nullptr, 0, &before);
  ASSERT_NE(first, nullptr);
  WaitForSingleObject(first, INFINITE);
  // No system thread can be made while the default stack is a whole address space.
  pthread_attr_t saved, huge;
  ASSERT_EQ(0, pthread_getattr_default_np(&saved));
  pthread_attr_init(&huge);
  ASSERT_EQ(0, pthread_attr_setstacksize(&huge, size_t(1) << 50));
  ASSERT_EQ(0, pthread_setattr_default_np(&huge));
  HANDLE failed = CreateThread(nullptr, 0, Noop, nullptr, 0, &failedId);
  ASSERT_EQ(0, pthread_setattr_default_np(&saved));
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(failedId, 0xDEADBEEFu) << "no id handed out for a thread that does not exist";
  HANDLE next = CreateThread(nullptr, 0, Noop, nullptr, 0, &after);
  ASSERT_NE(next, nullptr);
  WaitForSingleObject(next, INFINITE);
  EXPECT_EQ(after, before + 2);
  EXPECT_EQ(nullptr, InternalFindThread(before + 1)) << "the failed thread left an entry";
}

TEST(Threads, MainThreadIsOne) {
  // Every test of this program runs on the main thread, which asks first.
  EXPECT_EQ(GetCurrentThreadId(), 1u);
  EXPECT_EQ(static_cast<CThreadHandle *>(GetCurrentThread())->m_dwThreadId, 1u);
}

TEST(Events, WaitsOnEachKindAndState) {
  struct Case {
    const char *name;
    BOOL manual;
    BOOL initial;
    DWORD first, second;  // two waits with time-out 0
  } cases[] = {
      {"auto, signalled: first wait takes the signal", 0, 1, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"auto, unsignalled", 0, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"manual, signalled: stays signalled", 1, 1, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual, unsignalled", 1, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case &c : cases) {
    HANDLE event = CreateEvent(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(event, nullptr) << c.name;
    EXPECT_EQ(WaitForSingleObject(event, 0), c.first) << c.name;
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second) << c.name;
    EXPECT_EQ(ResetEvent(event), 1) << c.name;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << c.name;
    EXPECT_EQ(CloseHandle(event), 1) << c.name;
  }
  EXPECT_EQ(SetEvent(nullptr), 0);
  // Nothing to wait on: the time-out answer at once, even for an infinite wait.
  struct NotWaitable : CHandle {};
  NotWaitable other;
  for (HANDLE h : {static_cast<HANDLE>(nullptr), static_cast<HANDLE>(&other)})
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_TIMEOUT);
  // A handle of another kind is refused like a null one.
  HANDLE mutex = CreateMutex(nullptr, 0, nullptr);
  EXPECT_EQ(SetEvent(mutex), 0);
  EXPECT_EQ(ResetEvent(mutex), 0);
  CloseHandle(mutex);
}

TEST(Events, AutoResetLetsOneWaiterThroughPerSet) {
  HANDLE event = CreateEvent(nullptr, 0, 0, nullptr);
  std::atomic<int> through{0};
  HANDLE waiters[2];
  for (HANDLE &w : waiters)
    w = StartThread([&] {
      if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0)
        ++through;
    });
  SetEvent(event);
  // Whichever waiter got through, the other is still waiting for a second set.
  DWORD first = WaitForMultipleObjects(2, waiters, 0, 1500);
  ASSERT_LT(first, 2u);
  EXPECT_EQ(through.load(), 1);
  EXPECT_EQ(WaitForSingleObject(waiters[1 - first], 0), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(2, waiters, 1, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(through.load(), 2);
  CloseHandle(event);
}

// A waiter may close the event the moment its wait returns, while the set
// that woke it is still returning: the set must not touch the event after
// the signal (the sanitizer build reports any such touch).
TEST(Events, WokenWaiterMayCloseTheEventAtOnce) {
  for (int round = 0; round < 300; ++round) {
    HANDLE event = CreateEvent(nullptr, round % 2, 0, nullptr);
    std::atomic<bool> waiting{false};
    HANDLE waiter = StartThread([&] {
      waiting = true;
      EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << round;
      CloseHandle(event);
    });
    while (!waiting)
      sched_yield();
    usleep(useconds_t(round % 3) * 200);  // now and then the waiter is already asleep
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(waiter, 5000), WAIT_OBJECT_0) << round;
    CloseHandle(waiter);
  }
}

TEST(Events, FiniteWaitEndsAtItsTimeOut) {
  HANDLE event = CreateEvent(nullptr, 1, 0, nullptr);
  double start = NowMs();
  EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
  EXPECT_GE(NowMs() - start, 59.0);
  CloseHandle(event);
}

TEST(Mutexes, TimedWaitOwnershipAndClose) {
  HANDLE mutex = CreateMutex(nullptr, 0, nullptr);
  HANDLE holding = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE release = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE holder = StartThread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    SetEvent(holding);
    WaitForSingleObject(release, INFINITE);
    EXPECT_EQ(ReleaseMutex(mutex), 1);
  });
  ASSERT_EQ(WaitForSingleObject(holding, 5000), WAIT_OBJECT_0);
  // The time-out applies while another thread holds it.
  double start = NowMs();
  EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
  double waited = NowMs() - start;
  EXPECT_GE(waited, 49.0);
  EXPECT_LT(waited, 1000.0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  // Only the holder may release, and a held mutex is not destroyed.
  EXPECT_EQ(ReleaseMutex(mutex), 0);
  EXPECT_EQ(CloseHandle(mutex), 0);
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(holder, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  // Not recursive: a second wait by the holder fails instead of hanging.
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_FAILED);
  EXPECT_EQ(ReleaseMutex(mutex), 1);
  EXPECT_EQ(ReleaseMutex(mutex), 0);
  EXPECT_EQ(CloseHandle(mutex), 1);
  // An initial owner holds it at once.
  HANDLE owned = CreateMutex(nullptr, 1, nullptr);
  RunOnThread([&] { EXPECT_EQ(WaitForSingleObject(owned, 0), WAIT_TIMEOUT); });
  EXPECT_EQ(ReleaseMutex(owned), 1);
  CloseHandle(owned);
  CloseHandle(holding);
  CloseHandle(release);
}

TEST(Waits, WaitAnyReturnsTheSignalledIndex) {
  HANDLE events[3];
  for (HANDLE &e : events)
    e = CreateEvent(nullptr, 0, 0, nullptr);
  // Nothing signalled: no object is claimed.
  EXPECT_EQ(WaitForMultipleObjects(3, events, 0, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(3, events, 0, 30), WAIT_TIMEOUT);
  SetEvent(events[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, 0, 0), WAIT_OBJECT_0 + 2);
  // The auto-reset signal was taken by the wait.
  EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_TIMEOUT);
  // A signal that arrives during the wait ends it.
  HANDLE setter = StartThread([&] {
    Sleep(20);
    SetEvent(events[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, events, 0, 5000), WAIT_OBJECT_0 + 1);
  WaitForSingleObject(setter, INFINITE);
  // A thread that ends counts as signalled.
  HANDLE mixed[2] = {events[0], StartThread([] {})};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, 0, 5000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(0, events, 0, 0), WAIT_FAILED);
  for (HANDLE e : events)
    CloseHandle(e);
}

TEST(Waits, WaitAllKeepsOneDeadline) {
  HANDLE events[4];
  for (HANDLE &e : events)
    e = CreateEvent(nullptr, 1, 0, nullptr);
  double start = NowMs();
  EXPECT_EQ(WaitForMultipleObjects(4, events, 1, 3000), WAIT_TIMEOUT);
  // One deadline for the call, not one per object (that would be 12 s).
  EXPECT_GE(NowMs() - start, 2999.0);
  EXPECT_LT(NowMs() - start, 9000.0);
  for (HANDLE e : events)
    SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(4, events, 1, 0), WAIT_OBJECT_0);
  for (HANDLE e : events)
    CloseHandle(e);
}

TEST(Waits, ThreadWaitHonoursItsTimeOutAndManyWaitersSeeTheEnd) {
  HANDLE gate = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE worker = StartThread([&] { WaitForSingleObject(gate, INFINITE); });
  double start = NowMs();
  EXPECT_EQ(WaitForSingleObject(worker, 50), WAIT_TIMEOUT);
  EXPECT_GE(NowMs() - start, 49.0);
  std::atomic<int> ended{0};
  HANDLE waiters[2];
  for (HANDLE &w : waiters)
    w = StartThread([&] {
      if (WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0)
        ++ended;
    });
  SetEvent(gate);
  EXPECT_EQ(WaitForMultipleObjects(2, waiters, 1, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ended.load(), 2);
  // Waiting again on an ended (and joined) thread still says it ended.
  EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
  CloseHandle(gate);
}

TEST(Threads, TerminateNeverKillsAThreadHoldingALock) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  HANDLE inside = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE leave = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE worker = StartThread([&] {
    EnterCriticalSection(&section);
    SetEvent(inside);
    WaitForSingleObject(leave, INFINITE);
    LeaveCriticalSection(&section);
  });
  ASSERT_EQ(WaitForSingleObject(inside, 5000), WAIT_OBJECT_0);
  // The thread is not cancelled: the call says so and the thread goes on.
  EXPECT_EQ(TerminateThread(worker, 1), 0);
  EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_TIMEOUT);
  SetEvent(leave);
  EXPECT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);
  // The lock was released by its holder, so it can be taken.
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
  CloseHandle(inside);
  CloseHandle(leave);
}

TEST(CriticalSections, RecursiveForTheOwnerExclusiveForOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  std::atomic<bool> entered{false};
  HANDLE other = StartThread([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  EXPECT_EQ(WaitForSingleObject(other, 30), WAIT_TIMEOUT);
  LeaveCriticalSection(&section);
  EXPECT_EQ(WaitForSingleObject(other, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(entered.load());
  // A leave by a thread that does not own it changes nothing.
  RunOnThread([&] { LeaveCriticalSection(&section); });
  EXPECT_EQ(WaitForSingleObject(other, 30), WAIT_TIMEOUT);
  LeaveCriticalSection(&section);
  EXPECT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(entered.load());
  DeleteCriticalSection(&section);
}

TEST(Tls, ValuesArePerThread) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 0, theirs = 0;
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(TlsSetValue(slot, &mine), 1);
  RunOnThread([&] {
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    TlsSetValue(slot, &theirs);
    EXPECT_EQ(TlsGetValue(slot), &theirs);
  });
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_EQ(TlsFree(slot), 1);
}

TEST(Sleep, ZeroReturnsAtOnceAndLongSleepsDoNotWrap) {
  double start = NowMs();
  Sleep(0);
  EXPECT_LT(NowMs() - start, 60000.0);
  start = NowMs();
  Sleep(20);
  EXPECT_GE(NowMs() - start, 19.0);
  // 4294968 ms wraps to 0.7 ms in 32-bit microseconds; INFINITE must not end.
  for (DWORD ms : {4294968u, INFINITE}) {
    std::atomic<bool> *woke = new std::atomic<bool>(false);  // outlives the test
    HANDLE sleeper = StartThread([ms, woke] {
      Sleep(ms);
      *woke = true;
    });
    EXPECT_EQ(WaitForSingleObject(sleeper, 300), WAIT_TIMEOUT) << ms;
    EXPECT_FALSE(woke->load()) << ms;
  }
}

}  // namespace

// Message queues: posting, sending, filters, dispatch and registered numbers.
#include "portability/msgqueue.h"

#include "portability/thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <vector>

using fenwa_test::NowMs;
using fenwa_test::RunOnThread;
using fenwa_test::StartThread;

namespace {

// Each name is registered twice and once more from another thread; the expectations require the
// number to depend only on the name, not on the calling thread or the order of calls.
TEST(RegisteredMessages, FixedNumbersForNames) {
  struct Case {
    const char *name;
    UINT number;
  } cases[] = {
      {"VsCWMWorkDispatcher", 0xC903},
      {"CVsConnectionServer Class", 0xF645},
      {"", 0xC001},
      // h = 'A' = 65; "AB": 65 * 8 + 66 = 586.
      {"A", 0xC001 + 65},
      {"AB", 0xC001 + 586},
      // Bytes count as signed: 0xFF is -1, so h wraps to 2^32 - 1.
      {"\xff", 0xC001 + (0xFFFFFFFFu % 16383u)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RegisterWindowMessage(c.name), c.number) << '"' << c.name << '"';
    EXPECT_EQ(RegisterWindowMessage(c.name), c.number) << "again: " << c.name;
  }
  UINT fromThread = 0;
  RunOnThread([&] { fromThread = RegisterWindowMessage("VsCWMWorkDispatcher"); });
  EXPECT_EQ(fromThread, 0xC903u);
}

TEST(Queues, FiltersOnTheThreadsOwnQueue) {
  // RunOnThread gives a fresh thread, so its queue starts empty and only the messages posted here
  // are seen.
  RunOnThread([] {
    DWORD self = GetCurrentThreadId();
    // The handle is only a unique address; it is never dereferenced as a window.
    HWND window = reinterpret_cast<HWND>(new int(0));
    MsgRegisterWindow(window, self, nullptr);
    MSG msg;
    // A range holds other messages back; WM_QUIT passes every range.
    ASSERT_EQ(PostThreadMessage(self, 0x500, 1, 0), 1);
    ASSERT_EQ(PostQuitMessage(7), 1);
    // Only WM_QUIT comes out; the 0x500 is outside the range and stays queued for the checks
    // below.
    EXPECT_EQ(PeekMessage(&msg, nullptr, 0x600, 0x700, PM_REMOVE), 1);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(PeekMessage(&msg, nullptr, 0x600, 0x700, PM_REMOVE), 0);
    // A window filter holds back WM_QUIT (it has no window) like any other.
    ASSERT_EQ(PostQuitMessage(0), 1);
    ASSERT_EQ(PostMessage(window, 0x501, 2, 0), 1);
    // The WM_QUIT posted just before is skipped and the later 0x501 is returned, so a window
    // filter is not first-in-first-out across windows.
    EXPECT_EQ(PeekMessage(&msg, window, 0, 0, PM_REMOVE), 1);
    EXPECT_EQ(msg.message, 0x501u);
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(PeekMessage(&msg, window, 0, 0, PM_REMOVE), 0);
    // Flags 0 leave the message; GetMessage then returns the same one.
    EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE), 1);
    EXPECT_EQ(msg.message, 0x500u);
    EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, 0x500u);
    EXPECT_EQ(msg.wParam, 1u);
    // Bounds 0, 0 accept everything up to 0x0FFFFFFF.
    ASSERT_EQ(PostThreadMessage(self, 0x0FFFFFFF, 0, 0), 1);
    // Queue now holds the WM_QUIT from the window-filter step, then 0x0FFFFFFF; GetMessage reports
    // the quit with 0 and returns the next message normally.
    EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 0);  // the WM_QUIT still waiting
    EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, 0x0FFFFFFFu);
    EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), 0);
    // Unregistered before the delete so no registration refers to a freed address.
    MsgUnregisterWindow(window);
    delete reinterpret_cast<int *>(window);
  });
}

// A window whose procedure records what it saw.
struct Recorder {
  // Guards seen because procedures run on whichever thread dispatches them.
  std::mutex lock;
  std::vector<UINT> seen;
  void Add(UINT m) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(m);
  }
};
// A window procedure is a plain function pointer with no context, so each test points this global
// at its own Recorder before messages flow.
Recorder *g_recorder = nullptr;
LRESULT RecordingProc(HWND, UINT message, WPARAM wParam, LPARAM) {
  g_recorder->Add(message);
  // Returning wParam * 3 lets senders check that the result came back: wParam 5 gives 15.
  return LRESULT(wParam * 3);
}

// Counts sends waiting in a thread's queue under the queue's own mutex, letting tests wait until a
// SendMessage is really queued instead of sleeping a guessed time; threadId must belong to a known
// thread, as the lookup result is not checked.
size_t SentWaiting(DWORD threadId) {
  CThreadHandle *thread = InternalFindThread(threadId);
  pthread_mutex_lock(&thread->m_pQueue->m_mtx);
  size_t n = thread->m_pQueue->m_sent.size();
  pthread_mutex_unlock(&thread->m_pQueue->m_mtx);
  return n;
}

TEST(Queues, PostedInOrderSentFirstAndSendReturnsTheResult) {
  Recorder recorder;
  g_recorder = &recorder;
  HANDLE gate = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE ready = CreateEvent(nullptr, 1, 0, nullptr);
  int windowObject = 0;
  HWND window = &windowObject;
  DWORD ownerId = 0;
  HANDLE owner = StartThread(
      [&] {
        // The owner registers, then blocks on gate, so the three posts and the send pile up before
        // anything is read.
        MsgRegisterWindow(window, GetCurrentThreadId(), RecordingProc);
        SetEvent(ready);
        WaitForSingleObject(gate, INFINITE);
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0) > 0)
          DispatchMessage(&msg);
      },
      &ownerId);
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  for (UINT m : {0x401u, 0x402u, 0x403u})
    ASSERT_EQ(PostMessage(window, m, 0, 0), 1);
  LRESULT sendResult = 0;
  // The send runs on its own thread because it blocks until the owner handles it; wParam 2^32
  // needs more than 32 bits.
  HANDLE sender = StartThread([&] { sendResult = SendMessage(window, 0x4FF, 0x100000000ull, 0); });
  for (int i = 0; i < 5000 && SentWaiting(ownerId) == 0; ++i)
    Sleep(1);
  // Exactly one pending send shows the sender is blocked waiting, so the order seen after opening
  // the gate reflects queue priority.
  ASSERT_EQ(SentWaiting(ownerId), 1u);
  SetEvent(gate);
  ASSERT_EQ(WaitForSingleObject(sender, 5000), WAIT_OBJECT_0);
  // The result is pointer-sized: 3 * 2^32 keeps its upper bits.
  EXPECT_EQ(sendResult, LRESULT(0x300000000ll));
  ASSERT_EQ(PostThreadMessage(ownerId, WM_QUIT, 0, 0), 1);
  ASSERT_EQ(WaitForSingleObject(owner, 5000), WAIT_OBJECT_0);
  // The sent 0x4FF is handled before the three posts even though it arrived last; the posts keep
  // their own order.
  EXPECT_EQ(recorder.seen, (std::vector<UINT>{0x4FF, 0x401, 0x402, 0x403}));
  MsgUnregisterWindow(window);
  CloseHandle(gate);
  CloseHandle(ready);
}

TEST(Queues, SendFromTheOwnThreadCallsTheProcedureAtOnce) {
  Recorder recorder;
  g_recorder = &recorder;
  RunOnThread([&] {
    int object = 0;
    MsgRegisterWindow(&object, GetCurrentThreadId(), RecordingProc);
    // Nothing is queued: the procedure runs inside SendMessage and its result 5 * 3 comes straight
    // back, as the empty peek below confirms.
    EXPECT_EQ(SendMessage(&object, 0x450, 5, 0), 15);
    MSG msg;
    EXPECT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), 0);
    MsgUnregisterWindow(&object);
  });
  EXPECT_EQ(recorder.seen, (std::vector<UINT>{0x450}));
}

struct Payload {
  uint64_t a, b;
};

// Heap pointers live far above 4 GiB under AddressSanitizer: any 32-bit field
// on the way would cut them and the frees below would fail.
TEST(Queues, PointersTravelIntactThroughEveryPath) {
  HANDLE ready = CreateEvent(nullptr, 1, 0, nullptr);
  int windowObject = 0;
  HWND window = &windowObject;
  DWORD ownerId = 0;
  std::atomic<int> freed{0};
  // Static because the procedure must be a capture-free lambda to convert to WNDPROC, yet it needs
  // to reach this test's counter.
  static std::atomic<int> *s_freed;
  s_freed = &freed;
  WNDPROC proc = [](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message != 0x777)
      return 0;
    Payload *p = reinterpret_cast<Payload *>(wParam);
    Payload *q = reinterpret_cast<Payload *>(lParam);
    LRESULT ok = p->a == 0x1122334455667788ull && q->b == 0x8877665544332211ull;
    delete p;
    delete q;
    ++*s_freed;
    // A negative value wider than 32 bits checks that the result keeps both its sign and its upper
    // bits.
    return ok ? LRESULT(-0x123456789ll) : 0;
  };
  HANDLE owner = StartThread(
      [&] {
        MsgRegisterWindow(window, GetCurrentThreadId(), proc);
        SetEvent(ready);
        MSG msg;
        // Thread messages carry no window, so the loop hands them to proc itself; window messages
        // go through DispatchMessage.
        while (GetMessage(&msg, nullptr, 0, 0) > 0) {
          if (msg.hwnd)
            DispatchMessage(&msg);
          else
            proc(nullptr, msg.message, msg.wParam, msg.lParam);
        }
      },
      &ownerId);
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  auto make = [](uint64_t a, uint64_t b) { return new Payload{a, b}; };
  // Fifty thread posts, fifty window posts and the one send below free 101 payload pairs, the
  // count checked after the owner ends.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(PostThreadMessage(ownerId, 0x777,
                                WPARAM(make(0x1122334455667788ull, 0)),
                                LPARAM(make(0, 0x8877665544332211ull))),
              1);
    ASSERT_EQ(PostMessage(window, 0x777, WPARAM(make(0x1122334455667788ull, 0)),
                          LPARAM(make(0, 0x8877665544332211ull))),
              1);
  }
  EXPECT_EQ(SendMessage(window, 0x777, WPARAM(make(0x1122334455667788ull, 0)),
                        LPARAM(make(0, 0x8877665544332211ull))),
            LRESULT(-0x123456789ll));
  // Posted after all payloads; the owner must process every earlier post before GetMessage reports
  // the quit for the 101 count to hold.
  ASSERT_EQ(PostThreadMessage(ownerId, WM_QUIT, 0, 0), 1);
  ASSERT_EQ(WaitForSingleObject(owner, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(freed.load(), 101);
  MsgUnregisterWindow(window);
  CloseHandle(ready);
}

TEST(Queues, NothingIsDeliveredToAnEndedThreadAndTheCallerKnows) {
  int windowObject = 0;
  HWND window = &windowObject;
  DWORD deadId = 0;
  // The thread registers its window and ends at once, leaving both its id and its window without a
  // living owner.
  HANDLE dead = StartThread([&] { MsgRegisterWindow(window, GetCurrentThreadId(), RecordingProc); },
                            &deadId);
  ASSERT_EQ(WaitForSingleObject(dead, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(PostThreadMessage(deadId, 0x400, 0, 0), 0);
  EXPECT_EQ(PostMessage(window, 0x400, 0, 0), 0);
  double start = NowMs();
  EXPECT_EQ(SendMessage(window, 0x400, 1, 0), 0);
  EXPECT_LT(NowMs() - start, 60000.0) << "the send waited for a thread that is gone";
  // Unknown ids and windows without a thread take nothing either.
  EXPECT_EQ(PostThreadMessage(0xFFFFFFF0u, 0x400, 0, 0), 0);
  int orphanObject = 0;
  // Thread id 0 registers a window that no thread owns.
  MsgRegisterWindow(&orphanObject, 0, RecordingProc);
  EXPECT_EQ(PostMessage(&orphanObject, 0x400, 0, 0), 0);
  EXPECT_EQ(SendMessage(&orphanObject, 0x400, 0, 0), 0);
  MsgUnregisterWindow(&orphanObject);
  MsgUnregisterWindow(window);
}

TEST(Queues, SendToAThreadThatEndsWithoutReadingFails) {
  int windowObject = 0;
  HWND window = &windowObject;
  HANDLE ready = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE leave = CreateEvent(nullptr, 1, 0, nullptr);
  DWORD ownerId = 0;
  HANDLE owner = StartThread(
      [&] {
        MsgRegisterWindow(window, GetCurrentThreadId(), RecordingProc);
        SetEvent(ready);
        // The owner never reads, so the send below can only be released by the thread ending.
        WaitForSingleObject(leave, INFINITE);  // never reads its queue
      },
      &ownerId);
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  LRESULT result = -1;
  HANDLE sender = StartThread([&] { result = SendMessage(window, 0x400, 1, 0); });
  // Waiting until the send is queued makes the owner end with a send pending, not before one
  // arrives as in the previous test.
  for (int i = 0; i < 5000 && SentWaiting(ownerId) == 0; ++i)
    Sleep(1);
  SetEvent(leave);
  EXPECT_EQ(WaitForSingleObject(owner, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sender, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(result, 0);
  MsgUnregisterWindow(window);
  CloseHandle(ready);
  CloseHandle(leave);
}

// Forward-declared because g_cross, used inside it, is defined between the declaration and the
// body.
LRESULT CrossProc(HWND hwnd, UINT message, WPARAM, LPARAM);
HWND g_cross[2];
LRESULT CrossProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  // The first message makes the owner send to the other window in turn.
  if (message == 0x401)
    return SendMessage(hwnd == g_cross[0] ? g_cross[1] : g_cross[0], 0x402, 0, 0) + 1;
  return 10;
}

TEST(Queues, TwoThreadsSendingToEachOtherBothComplete) {
  int objects[2] = {};
  g_cross[0] = &objects[0];
  g_cross[1] = &objects[1];
  HANDLE ready[2], go = CreateEvent(nullptr, 1, 0, nullptr);
  LRESULT results[2] = {};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i) {
    ready[i] = CreateEvent(nullptr, 1, 0, nullptr);
    // Both threads send at once, so both can finish only if a thread blocked in SendMessage still
    // handles sends addressed to it; each then gets 10.
    threads[i] = StartThread([&, i] {
      MsgRegisterWindow(g_cross[i], GetCurrentThreadId(), CrossProc);
      SetEvent(ready[i]);
      WaitForSingleObject(go, INFINITE);
      // Each sends to the other's window while the other sends to it.
      results[i] = SendMessage(g_cross[1 - i], 0x402, 0, 0);
      MSG msg;
      // Drains anything still queued before the thread ends.
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      }
    });
  }
  ASSERT_EQ(WaitForMultipleObjects(2, ready, 1, 5000), WAIT_OBJECT_0);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, threads, 1, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(results[0], 10);
  EXPECT_EQ(results[1], 10);
  // A send whose procedure sends back to the sender completes too.
  LRESULT nested = 0;
  HANDLE ownerReady = CreateEvent(nullptr, 1, 0, nullptr);
  HANDLE owner = StartThread([&] {
    // g_cross[0] is registered again, now owned by this new thread.
    MsgRegisterWindow(g_cross[0], GetCurrentThreadId(), CrossProc);
    SetEvent(ownerReady);
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0)
      DispatchMessage(&msg);
  });
  ASSERT_EQ(WaitForSingleObject(ownerReady, 5000), WAIT_OBJECT_0);
  DWORD ownerId = MsgGetWindowThread(g_cross[0]);
  // The sender owns g_cross[1]; the owner's procedure sends 0x402 back to it while it is blocked,
  // and its reply of 10 becomes 11.
  RunOnThread([&] {
    MsgRegisterWindow(g_cross[1], GetCurrentThreadId(), CrossProc);
    nested = SendMessage(g_cross[0], 0x401, 0, 0);
  });
  EXPECT_EQ(nested, 11);
  PostThreadMessage(ownerId, WM_QUIT, 0, 0);
  EXPECT_EQ(WaitForSingleObject(owner, 5000), WAIT_OBJECT_0);
  MsgUnregisterWindow(g_cross[0]);
  MsgUnregisterWindow(g_cross[1]);
  for (HANDLE e : ready)
    CloseHandle(e);
  CloseHandle(go);
  CloseHandle(ownerReady);
}

std::mutex g_endedLock;
// Guarded by g_endedLock because the hook runs on the thread that is ending, while the test later
// reads and clears it.
std::set<DWORD> *g_endedThreads = nullptr;
void RecordEnd() {
  std::lock_guard<std::mutex> g(g_endedLock);
  if (g_endedThreads)
    g_endedThreads->insert(GetCurrentThreadId());
}

TEST(Queues, DispatchOfQuitEndsTheThreadAfterTheEndHook) {
  std::set<DWORD> ended;
  {
    std::lock_guard<std::mutex> g(g_endedLock);
    g_endedThreads = &ended;
  }
  SetThreadEndHook(RecordEnd);
  std::atomic<bool> after{false};
  DWORD id = 0;
  HANDLE thread = StartThread(
      [&] {
        PostQuitMessage(3);
        MSG msg;
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 0);
        // Dispatching the WM_QUIT ends the thread here, so after stays false and the end hook
        // records the thread's id.
        DispatchMessage(&msg);
        after = true;
      },
      &id);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(after.load());
  // The hook is removed before the set is cleared, so no later thread end writes into a destroyed
  // set.
  SetThreadEndHook(nullptr);
  std::lock_guard<std::mutex> g(g_endedLock);
  g_endedThreads = nullptr;
  EXPECT_EQ(ended.count(id), 1u);
}

// Several threads post and send to each other in a random order while reading
// with filters; every payload arrives once, posts from one sender in order.
TEST(Queues, RandomisedScheduleAcrossThreads) {
  constexpr int kThreads = 4, kOps = 300;
  constexpr UINT kPost = 0x500, kSend = 0x600, kDone = 0x700;
  struct Shared {
    HWND windows[kThreads];
    int objects[kThreads];
    DWORD ids[kThreads];
    std::atomic<int> received{0}, sent{0};
    std::atomic<int> errors{0};
  };
  // Static because the capture-free proc below must reach the shared counters.
  static Shared *s;
  Shared shared{};
  s = &shared;
  for (int i = 0; i < kThreads; ++i)
    shared.windows[i] = &shared.objects[i];
  struct Packet {
    int from, seq;
  };
  WNDPROC proc = [](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == kSend) {
      ++s->received;
      // Senders pass op << 33 and their index, so the sum tests bits above 32: op 5 from thread 2
      // expects 5 * 2^33 + 2.
      return LRESULT(wParam) + lParam;
    }
    return 0;
  };
  HANDLE ready = CreateEvent(nullptr, 1, 0, nullptr);
  std::atomic<int> registered{0};
  HANDLE threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads[t] = StartThread(
        [&, t] {
          s->ids[t] = GetCurrentThreadId();
          MsgRegisterWindow(s->windows[t], GetCurrentThreadId(), proc);
          // The last thread to register opens ready, so no thread posts or sends before every
          // window exists.
          if (++registered == kThreads)
            SetEvent(ready);
          WaitForSingleObject(ready, INFINITE);
          // Seeded per thread, so each thread's own sequence of operations repeats from run to
          // run.
          std::mt19937 rng(1234 + t);
          // nextSeq numbers this thread's posts per receiver; lastSeen tracks the last number
          // taken per sender, and take counts any gap or repeat as an error.
          int nextSeq[kThreads] = {}, lastSeen[kThreads];
          for (int &v : lastSeen)
            v = -1;
          int done = 0;
          auto take = [&](const MSG &msg) {
            if (msg.message == kPost) {
              Packet *p = reinterpret_cast<Packet *>(msg.wParam);
              if (p->seq != lastSeen[p->from] + 1)
                ++s->errors;
              lastSeen[p->from] = p->seq;
              delete p;
              ++s->received;
            } else if (msg.message == kDone) {
              ++done;
            } else {
              DispatchMessage(&msg);
            }
          };
          MSG msg;
          for (int op = 0; op < kOps; ++op) {
            int to = int(rng() % kThreads);
            // Case 0 posts (to itself too), case 1 sends to other threads only, and the last two
            // read with a filter for just posts or just done markers.
            switch (rng() % 4) {
              case 0:
                if (!PostThreadMessage(s->ids[to], kPost, WPARAM(new Packet{t, nextSeq[to]++}), 0))
                  ++s->errors;
                ++s->sent;
                break;
              case 1:
                if (to != t && SendMessage(s->windows[to], kSend, WPARAM(op) << 33, t) !=
                                   LRESULT((WPARAM(op) << 33) + t))
                  ++s->errors;
                if (to != t)
                  ++s->sent;
                break;
              case 2:
                if (PeekMessage(&msg, nullptr, kPost, kPost, PM_REMOVE))
                  take(msg);
                break;
              default:
                if (PeekMessage(&msg, nullptr, kDone, kDone, PM_REMOVE))
                  take(msg);
                break;
            }
          }
          // Each thread announces to the other three that it has finished its operations.
          for (int to = 0; to < kThreads; ++to)
            if (to != t)
              PostThreadMessage(s->ids[to], kDone, 0, 0);
          // Keeps reading, and dispatching any other messages, until all three other threads have
          // announced they are done.
          while (done < kThreads - 1 && GetMessage(&msg, nullptr, 0, 0) > 0)
            take(msg);
          // Picks up anything still queued after the last done marker.
          while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            take(msg);
        });
  }
  EXPECT_EQ(WaitForMultipleObjects(kThreads, threads, 1, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(shared.errors.load(), 0);
  // received counts posts taken plus sends handled, matching sent, which counts posts and sends to
  // other threads.
  EXPECT_EQ(shared.received.load(), shared.sent.load());
  for (int i = 0; i < kThreads; ++i)
    MsgUnregisterWindow(shared.windows[i]);
  CloseHandle(ready);
}

}  // namespace

// Message round trips between two threads against GLib's GAsyncQueue, and
// the 20 ms timer against a timerfd loop, in the same run.
//
//   bench_threads [timer seconds, default 30]
//
// Also one-way proxied calls to a component thread against a GAsyncQueue of
// heap closures: calls per second and p99 latency.
#include "foundation/vsproxy.h"
#include "foundation/vstimer.h"
#include "foundation/vsthread.h"
#include "portability/msgqueue.h"

#include <glib.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Microseconds on the monotonic clock as a double, so the difference of two calls is elapsed time
// that wall-clock changes cannot move; every timing and stamp in this file comes from it.
double NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The vector is taken by value, so sorting leaves the caller's samples untouched. The index is p
// times the last index, truncated: 21 batches at p 0.5 give index 10, the exact median, and 200000
// latencies at p 0.99 give index 197999. An empty vector gives 0 and is never indexed.
double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

// Each round-trip test times 21 batches of 2000 trips and reports the median batch, so a few
// batches disturbed by scheduling do not move the result.
constexpr int kBatches = 21, kTrips = 2000;

// ---- Round trips --------------------------------------------------------------

double GlibRoundTripNs() {
  // ping carries requests to the echo thread and pong carries them back. The echo thread returns
  // each pointer it pops, and after answering the value 2 it stops. The values 1 and 2 are used
  // because GLib does not accept a null pointer, and GINT_TO_POINTER(0) would be one.
  GAsyncQueue *ping = g_async_queue_new(), *pong = g_async_queue_new();
  std::thread echo([&] {
    for (;;) {
      gpointer p = g_async_queue_pop(ping);
      g_async_queue_push(pong, p);
      if (GPOINTER_TO_INT(p) == 2)
        break;
    }
  });
  std::vector<double> batches;
  for (int b = 0; b < kBatches; ++b) {
    double start = NowUs();
    for (int i = 0; i < kTrips; ++i) {
      g_async_queue_push(ping, GINT_TO_POINTER(1));
      g_async_queue_pop(pong);
    }
    // Elapsed microseconds times 1000 over 2000 trips gives nanoseconds per trip: a 3000 us batch
    // gives 1500 ns.
    batches.push_back((NowUs() - start) * 1000.0 / kTrips);
  }
  // The stop value is answered like any other, so the last pop waits until the echo thread is
  // leaving its loop, before join and before either queue is unreferenced.
  g_async_queue_push(ping, GINT_TO_POINTER(2));
  g_async_queue_pop(pong);
  echo.join();
  g_async_queue_unref(ping);
  g_async_queue_unref(pong);
  return Percentile(batches, 0.5);
}

// Win32 queues: the main thread posts, the echo thread posts back.
double Win32RoundTripNs() {
  DWORD self = GetCurrentThreadId();
  DWORD echoId = 0;
  // The echo thread gets the main thread's id through its argument and posts each message straight
  // back. GetMessage returns 0 for WM_QUIT, and that ends its loop.
  HANDLE echo = CreateThread(
      nullptr, 0,
      [](void *arg) -> DWORD {
        DWORD back = DWORD(uintptr_t(arg));
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0) > 0)
          PostThreadMessage(back, msg.message, msg.wParam, msg.lParam);
        return 0;
      },
      reinterpret_cast<void *>(uintptr_t(self)), 0, &echoId);
  std::vector<double> batches;
  MSG msg;
  for (int b = 0; b < kBatches; ++b) {
    double start = NowUs();
    for (int i = 0; i < kTrips; ++i) {
      PostThreadMessage(echoId, WM_USER, 1, 0);
      GetMessage(&msg, nullptr, 0, 0);
    }
    batches.push_back((NowUs() - start) * 1000.0 / kTrips);
  }
  // WM_QUIT ends the echo thread's loop, and waiting on its handle makes sure it has exited before
  // the function returns.
  PostThreadMessage(echoId, WM_QUIT, 0, 0);
  WaitForSingleObject(echo, INFINITE);
  return Percentile(batches, 0.5);
}

// The ring of a queue thread carrying work stubs, answered through a second ring.
class PingStub final : public IVsStub {
 public:
  // The target is the back ring that was posted as lParam, and posting WM_USER to it is the
  // answer.
  HRESULT DoWork(void *target) override {
    static_cast<CVsNonWindowsQueueThread *>(target)->PostMessage(WM_USER, 0, 0);
    return S_OK;
  }
  // Nothing is released here, because the one stub lives on RingRoundTripNs's stack and is posted
  // again on every trip.
  void Discard() override {}
};

double RingRoundTripNs() {
  CVsNonWindowsQueueThread *echo = new CVsNonWindowsQueueThread();
  // Only echo is started. back never gets a thread of its own; the calling thread drains its queue
  // with NonWindowsQueueGetMessage.
  echo->Start(5000);
  // The answers come back on a ring read by the calling thread itself.
  CVsNonWindowsQueueThread *back = new CVsNonWindowsQueueThread();
  PingStub stub;
  const UINT work = VsGetWorkMessage();
  std::vector<double> batches;
  tagMSG msg;
  for (int b = 0; b < kBatches; ++b) {
    double start = NowUs();
    for (int i = 0; i < kTrips; ++i) {
      // wParam carries the stub and lParam the back ring, which PingStub::DoWork takes as its
      // target.
      echo->PostMessage(work, WPARAM(&stub), LPARAM(back));
      back->NonWindowsQueueGetMessage(&msg);
    }
    batches.push_back((NowUs() - start) * 1000.0 / kTrips);
  }
  echo->Stop(5000);
  echo->Unreference();
  back->Unreference();
  return Percentile(batches, 0.5);
}


// ---- Proxied calls -----------------------------------------------------------------

constexpr int kCalls = 200000;

// done counts finished calls. Only the consumer writes latency. The main thread reads it after
// done reaches kCalls, where its acquire pairs with the consumer's release, or after joining the
// consumer.
struct Counter {
  std::atomic<int> done{0};
  std::vector<double> latency;  // touched only on the component's thread
};

class CallStub final : public IVsStub {
 public:
  explicit CallStub(double posted) : m_posted(posted) {}
  // Records the latency from posting to running, then publishes the count with release so a thread
  // that sees the count also sees the entry. It then destroys and frees itself, so nothing may
  // touch the stub afterwards.
  HRESULT DoWork(void *target) override {
    Counter *c = static_cast<Counter *>(target);
    c->latency.push_back(NowUs() - m_posted);
    c->done.fetch_add(1, std::memory_order_release);
    Discard();
    return S_OK;
  }
  void Discard() override {
    // The stub was built with placement new in memory from VsAllocProxyMessage. It is therefore
    // destroyed by an explicit destructor call and its memory returned with VsFreeProxyMessage,
    // not with delete.
    this->~CallStub();
    VsFreeProxyMessage(this);
  }

 private:
  double m_posted;
};

struct Rate {
  double perSecond, p99Us;
};

Rate ProxiedCalls() {
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  DWORD thread = registrar->CreateCustomThreadQueue();
  CVsProxy proxy(true);
  Counter counter;
  // Reserving all 200000 entries keeps push_back from reallocating while calls run.
  counter.latency.reserve(kCalls);
  // The counter becomes the target that each stub's DoWork receives on the custom thread.
  proxy.Associate(&counter, nullptr, nullptr, thread, registrar->GetThreadObjectBasedOnThreadID(thread));
  double start = NowUs();
  for (int i = 0; i < kCalls; ++i)
    proxy.DoWork(new (VsAllocProxyMessage(sizeof(CallStub))) CallStub(NowUs()));
  // Spins until every call has run, so the elapsed time covers draining the queue as well as
  // posting.
  while (counter.done.load(std::memory_order_acquire) < kCalls)
    sched_yield();
  double seconds = (NowUs() - start) / 1e6;
  registrar->TerminateThread(thread, 10000);
  return Rate{kCalls / seconds, Percentile(counter.latency, 0.99)};
}

struct Closure {
  void (*fn)(Closure *, Counter *);
  double posted;
};

Rate GlibClosures() {
  GAsyncQueue *queue = g_async_queue_new();
  Counter counter;
  counter.latency.reserve(kCalls);
  // The consumer pops exactly kCalls closures, so join returns once the last one has run and marks
  // the end of timing.
  std::thread consumer([&] {
    for (int i = 0; i < kCalls; ++i) {
      Closure *c = static_cast<Closure *>(g_async_queue_pop(queue));
      c->fn(c, &counter);
    }
  });
  double start = NowUs();
  for (int i = 0; i < kCalls; ++i)
    g_async_queue_push(queue, new Closure{[](Closure *c, Counter *k) {
                                            k->latency.push_back(NowUs() - c->posted);
                                            k->done.fetch_add(1, std::memory_order_release);
                                            delete c;
                                          },
                                          NowUs()});
  consumer.join();
  double seconds = (NowUs() - start) / 1e6;
  g_async_queue_unref(queue);
  return Rate{kCalls / seconds, Percentile(counter.latency, 0.99)};
}

// ---- Timer jitter --------------------------------------------------------------

class Stamps : public IVsTimerSink {
 public:
  // The reference-counting methods return fixed values and never delete, because the sink lives on
  // main's stack.
  HRESULT QueryInterface(const _GUID &, void **) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LONG Reference() override { return 1; }
  LONG Unreference() override { return 1; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  // Only fired events are stamped. The lock guards times against main, which reads it after
  // cancelling.
  HRESULT NotifyTimeEvent(uint32_t, TVsTimeoutReason reason) override {
    if (reason == eTimeoutFired) {
      std::lock_guard<std::mutex> g(lock);
      times.push_back(NowUs());
    }
    return S_OK;
  }
  std::mutex lock;
  std::vector<double> times;
};

struct Jitter {
  double rate, p50, p99, lateP99;
};

// Gap jitter |gap - 20 ms| and lateness against the best-fitting 20 ms grid.
Jitter Measure(const std::vector<double> &times, double seconds) {
  // If times is empty, base stays 1e300, gaps and late stay empty, and every percentile is 0.
  Jitter j{double(times.size()) / seconds, 0, 0, 0};
  std::vector<double> gaps, late;
  for (size_t i = 1; i < times.size(); ++i)
    gaps.push_back(std::abs(times[i] - times[i - 1] - 20000.0) / 1000.0);
  // base is the latest 20 ms grid that no fire comes before, so every lateness is zero or more.
  // For stamps 0, 20500 and 40100 us the candidates are 0, 500 and 100, so base is 0. The lateness
  // values are then 0, 0.5 and 0.1 ms, and the gap jitters are 0.5 and 0.4 ms.
  double base = 1e300;
  for (size_t i = 0; i < times.size(); ++i)
    base = std::min(base, times[i] - double(i) * 20000.0);
  for (size_t i = 0; i < times.size(); ++i)
    late.push_back((times[i] - double(i) * 20000.0 - base) / 1000.0);
  j.p50 = Percentile(gaps, 0.5);
  j.p99 = Percentile(gaps, 0.99);
  j.lateP99 = Percentile(late, 0.99);
  return j;
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  // The returned id is discarded; the call is made once, before any benchmark runs.
  GetCurrentThreadId();

  double glib = GlibRoundTripNs();
  double win32 = Win32RoundTripNs();
  double ring = RingRoundTripNs();
  printf("round trip, median of %d batches of %d:\n", kBatches, kTrips);
  printf("  GAsyncQueue        %8.0f ns\n", glib);
  printf("  Win32 queues       %8.0f ns  ratio %.2f\n", win32, win32 / glib);
  printf("  queue-thread ring  %8.0f ns  ratio %.2f\n", ring, ring / glib);

  Rate closures = GlibClosures();
  Rate proxied = ProxiedCalls();
  printf("one-way calls to another thread, %d calls:\n", kCalls);
  printf("  GAsyncQueue closures  %10.0f calls/s  p99 latency %8.1f us\n", closures.perSecond, closures.p99Us);
  // Closure calls per second over proxied calls per second, which equals proxied time over closure
  // time.
  printf("  proxied calls         %10.0f calls/s  p99 latency %8.1f us  time ratio %.2f\n", proxied.perSecond,
         proxied.p99Us, closures.perSecond / proxied.perSecond);

  // Timer: the application's 250 ms tick and the audio 20 ms tick, a 20 ms
  // time-out, and a timerfd of 20 ms beside them.
  CVsTimer *timer = VsGetCVsTimer();
  CVsTimer::CVsTimerThread *slow = timer->StartTimer(250);
  CVsTimer::CVsTimerThread *fast = timer->StartTimer(20);
  Stamps stamps;
  std::vector<double> fd;
  std::thread reference([&] {
    int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
    itimerspec spec{{0, 20000000}, {0, 20000000}};
    timerfd_settime(tfd, 0, &spec, nullptr);
    double end = NowUs() + seconds * 1e6;
    uint64_t expirations;
    // read blocks until the next expiry, and the end time is checked only after each expiry, so
    // the loop can outlast the run by up to one period. Only this thread writes fd, and main reads
    // it after join.
    while (NowUs() < end && read(tfd, &expirations, sizeof expirations) == sizeof expirations)
      fd.push_back(NowUs());
    close(tfd);
  });
  uint32_t id = timer->SetTimeout(&stamps, 20, true);
  Sleep(DWORD(seconds) * 1000);
  // The time-out is cancelled before the tick threads are stopped and before stamps is read.
  timer->CancelTimeout(id);
  reference.join();
  timer->StopTimer(fast);
  timer->StopTimer(slow);
  // The lock is held while Measure reads the stamps, in case a callback is still running.
  std::lock_guard<std::mutex> g(stamps.lock);
  Jitter ours = Measure(stamps.times, seconds), kernel = Measure(fd, seconds);
  printf("20 ms repeating time-out over %d s (250 ms and 20 ms tick threads):\n", seconds);
  printf("  timerfd   %.2f fires/s  gap jitter p50 %.3f ms p99 %.3f ms  lateness p99 %.3f ms\n", kernel.rate,
         kernel.p50, kernel.p99, kernel.lateP99);
  printf("  CVsTimer  %.2f fires/s  gap jitter p50 %.3f ms p99 %.3f ms  lateness p99 %.3f ms\n", ours.rate,
         ours.p50, ours.p99, ours.lateP99);
  printf("  ratio of p99 gap jitter %.2f\n", kernel.p99 > 0 ? ours.p99 / kernel.p99 : 0.0);
  return 0;
}

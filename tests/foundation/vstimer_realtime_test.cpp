// The 20 ms timer in real time, run alone: a tick thread's rate is only
// meaningful when the machine is not shared with other tests.
#include "foundation/vstimer.h"

#include "portability/thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

using fenwa_test::NowMs;

namespace {

typedef std::pair<uint32_t, int> Event;

class Sink : public IVsTimerSink {
 public:
  HRESULT QueryInterface(const _GUID &, void **) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ULONG(Reference()); }
  ULONG Release() override { return ULONG(Unreference()); }
  LONG Reference() override { return ++m_refs; }
  LONG Unreference() override { return --m_refs; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_events.push_back({id, int(reason)});
    }
    if (m_onFire && reason == eTimeoutFired)
      m_onFire(id);
    return S_OK;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  int Fired() {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const Event &e : m_events)
      n += e.second == 0;
    return n;
  }
  std::atomic<int> m_refs{1};
  std::function<void(uint32_t)> m_onFire;

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

// In real time: a 20 ms tick thread whose every tick takes a quarter of the
// period still fires a 20 ms time-out about 50 times a second (ticks that
// waited a period after the work would give 40), and never more.
TEST(TimerThreads, TwentyMillisecondTicksKeepFiftyPerSecond) {
  Sink sink;
  CVsTimer timer;  // the real clock
  sink.m_onFire = [](uint32_t) {
    double until = NowMs() + 5;
    while (NowMs() < until) {
    }
  };
  CVsTimer::CVsTimerThread *slow = timer.StartTimer(250);
  CVsTimer::CVsTimerThread *fast = timer.StartTimer(20);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(slow, nullptr);
  double start = NowMs();
  timer.SetTimeout(&sink, 20, true);
  Sleep(2000);
  int fired = sink.Fired();
  double elapsed = NowMs() - start;
  timer.StopTimer(fast);
  timer.StopTimer(slow);
  double periods = elapsed / 20.0;
  EXPECT_GE(fired, 0.9 * periods) << "over " << elapsed << " ms";
  EXPECT_LE(fired, periods + 1) << "over " << elapsed << " ms";
  sink.m_onFire = nullptr;
}

}  // namespace

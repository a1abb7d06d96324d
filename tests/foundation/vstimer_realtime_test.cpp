// The 20 ms timer in real time, run alone: a tick thread's rate is only
// meaningful when the machine is not shared with other tests.
#include "foundation/vstimer.h"

#include "portability/thread_helpers.h"
#include "foundation/timer_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

using fenwa_test::NowMs;

namespace {

typedef fenwa_test::TimerEvent Event;
typedef fenwa_test::TimerSink Sink;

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

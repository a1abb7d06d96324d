// The 20 ms timer in real time, run alone: a tick thread's rate is only
// meaningful when the machine is not shared with other tests.
#include "foundation/vstimer.h"

#include "portability/thread_helpers.h"
#include "foundation/timer_sink.h"
#include "call_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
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
  fenwa_rig::StarvationWatch watch({getpid()});
  double start = NowMs();
  timer.SetTimeout(&sink, 20, true);
  Sleep(2000);
  int fired = sink.Fired();
  double elapsed = NowMs() - start;
  watch.Stop();
  timer.StopTimer(fast);
  timer.StopTimer(slow);
  double periods = elapsed / 20.0;
  // Ticks a busy machine kept the tick thread from are lost, not late: the
  // rate is judged only when no thread waited two ticks for a processor.
  if (watch.WorstMs(0) < 40)
    EXPECT_GE(fired, 0.9 * periods) << "over " << elapsed << " ms";
  else
    printf("not judged: the rate, a thread waited %.0f ms for a processor\n", watch.WorstMs(0));
  EXPECT_LE(fired, periods + 1) << "over " << elapsed << " ms";
  sink.m_onFire = nullptr;
}

// Context switches of all threads of this process so far.
uint64_t ProcessSwitches() {
  uint64_t total = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

bool FiredWithin(Sink &sink, int count, double ms) {
  double end = NowMs() + ms;
  while (sink.Fired() < count && NowMs() < end)
    Sleep(2);
  return sink.Fired() >= count;
}

// With nothing set, tick threads do not wake (ticking a 20 ms and a 250 ms
// grid would be over 50 wake-ups a second); a time-out set later still fires,
// also after the thread that followed the due times has been stopped.
TEST(TimerThreads, TickThreadsSleepWhileNothingIsDue) {
  Sink sink;
  CVsTimer timer;  // the real clock
  CVsTimer::CVsTimerThread *slow = timer.StartTimer(250);
  CVsTimer::CVsTimerThread *fast = timer.StartTimer(20);
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(fast, nullptr);
  uint64_t before = ProcessSwitches();
  Sleep(1000);
  EXPECT_LT(ProcessSwitches() - before, 10u) << "wake-ups in a second with nothing due";
  timer.SetTimeout(&sink, 30, false);
  EXPECT_TRUE(FiredWithin(sink, 1, 5000));
  // Pending while the thread that follows the due times goes.
  timer.SetTimeout(&sink, 300, false);
  timer.StopTimer(slow);
  EXPECT_TRUE(FiredWithin(sink, 2, 5000)) << "the remaining thread did not take over";
  timer.StopTimer(fast);
}

}  // namespace

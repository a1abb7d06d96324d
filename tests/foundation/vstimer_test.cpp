// Timers: the service driven by an injected clock, and tick threads in real time.
#include "foundation/vstimer.h"

#include "portability/thread_helpers.h"
#include "foundation/timer_sink.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using fenwa_test::NowMs;

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t TestClock() { return g_now.load(); }

typedef fenwa_test::TimerEvent Event;
typedef fenwa_test::TimerSink Sink;

TEST(Timer, OneShotsFireOnceThenEnd) {
  g_now = 1000;
  CVsTimer timer(TestClock);
  Sink sink;
  EXPECT_EQ(timer.SetTimeout(nullptr, 10, false), 0u);
  uint32_t zero = timer.SetTimeout(&sink, 0, false);
  uint32_t later = timer.SetTimeout(&sink, 50, false);
  EXPECT_EQ(zero, 1u);
  EXPECT_EQ(later, 2u);
  EXPECT_EQ(sink.m_refs.load(), 3);
  timer.TimerTick();
  EXPECT_EQ(sink.Events(), (std::vector<Event>{{zero, 0}, {zero, 2}}));
  g_now = 1049;
  timer.TimerTick();
  EXPECT_EQ(sink.Events().size(), 2u);
  g_now = 1050;
  timer.TimerTick();
  timer.TimerTick();
  EXPECT_EQ(sink.Events(), (std::vector<Event>{{zero, 0}, {zero, 2}, {later, 0}, {later, 2}}));
  EXPECT_EQ(sink.m_refs.load(), 1);
  EXPECT_EQ(timer.GetPendingCount(), 0u);
}

TEST(Timer, RepeatingKeepsItsRateAndSkipsWhatWasMissed) {
  g_now = 0;
  CVsTimer timer(TestClock);
  Sink sink;
  uint32_t id = timer.SetTimeout(&sink, 20, true);
  // Ticks a little late each time (as a woken thread is): one fire per
  // period, and the lateness does not add up into lost periods.
  for (int k = 1; k <= 1000; ++k) {
    g_now = uint64_t(k) * 20 + uint64_t(k % 3);
    timer.TimerTick();
  }
  EXPECT_EQ(sink.Fired(), 1000);
  // Under a 250 ms tick it fires once per tick, not 12 times.
  for (int k = 1; k <= 4; ++k) {
    g_now += 250;
    timer.TimerTick();
  }
  EXPECT_EQ(sink.Fired(), 1004);
  // Blocked for three intervals: one fire, then due one interval after that tick.
  uint64_t stalled = g_now + 60;
  g_now = stalled;
  timer.TimerTick();
  EXPECT_EQ(sink.Fired(), 1005);
  g_now = stalled + 19;
  timer.TimerTick();
  EXPECT_EQ(sink.Fired(), 1005);
  g_now = stalled + 20;
  timer.TimerTick();
  EXPECT_EQ(sink.Fired(), 1006);
  EXPECT_EQ(timer.CancelTimeout(id), 1);
  EXPECT_EQ(timer.CancelTimeout(id), 0);
  EXPECT_EQ(timer.CancelTimeout(0), 0);
  EXPECT_EQ(sink.Events().back(), Event(id, 1));
  EXPECT_EQ(sink.m_refs.load(), 1);
}

TEST(Timer, SinksMayCancelAndSetFromTheirNotification) {
  g_now = 0;
  Sink sink, other;  // outlive the service, which ends what is pending
  CVsTimer timer(TestClock);
  uint32_t a = timer.SetTimeout(&sink, 10, true);
  uint32_t b = timer.SetTimeout(&other, 10, true);
  uint32_t added = 0;
  // The first cancels itself and the next one in the list, and sets a new one.
  sink.m_onFire = [&](uint32_t id) {
    timer.CancelTimeout(b);
    timer.CancelTimeout(id);
    added = timer.SetTimeout(&other, 100, false);
  };
  g_now = 10;
  timer.TimerTick();
  EXPECT_EQ(sink.Events(), (std::vector<Event>{{a, 0}, {a, 1}}));
  EXPECT_EQ(other.Events(), (std::vector<Event>{{b, 1}}));
  EXPECT_EQ(timer.GetPendingCount(), 1u);
  EXPECT_EQ(added, 3u);
  EXPECT_EQ(sink.m_refs.load(), 1);
  EXPECT_EQ(other.m_refs.load(), 2);
  sink.m_onFire = nullptr;
}

TEST(Timer, PendingTimeoutsEndWithTheService) {
  g_now = 0;
  Sink sink;
  uint32_t id;
  {
    CVsTimer timer(TestClock);
    id = timer.SetTimeout(&sink, 1000, true);
  }
  EXPECT_EQ(sink.Events(), (std::vector<Event>{{id, 2}}));
  EXPECT_EQ(sink.m_refs.load(), 1);
}

TEST(TimerThreads, DeadlinesAdvanceByWholePeriods) {
  struct Case {
    const char *name;
    double previous, now, expected;  // ms
  } cases[] = {
      {"tick took 5 ms: next period unchanged", 1000, 1005, 1020},
      {"tick ended just before the deadline", 1000, 1019.5, 1020},
      {"woken late by 0.3 ms, tick took 1 ms", 1000, 1001.3, 1020},
      {"a quarter into the millisecond stays there", 1000.25, 1005, 1020.25},
      // A new start lands a quarter into its millisecond, as the first deadline does.
      {"stalled past a whole period: skip, no burst", 1000.25, 1045.7, 1065.25},
  };
  auto at = [](double ms) {
    timespec ts;
    ts.tv_sec = time_t(ms / 1000);
    ts.tv_nsec = long((ms - double(ts.tv_sec) * 1000) * 1e6 + 0.5);
    return ts;
  };
  for (const Case &c : cases) {
    timespec deadline = at(c.previous);
    CVsTimer::CVsTimerThread::AdvanceDeadline(&deadline, at(c.now), 20);
    double got = double(deadline.tv_sec) * 1000 + double(deadline.tv_nsec) / 1e6;
    EXPECT_NEAR(got, c.expected, 0.001) << c.name;
  }
}

// Stopping does not wait out the period: a ten-minute one would be noticed.
TEST(TimerThreads, StopIsPromptAndForeignThreadsAreLeftAlone) {
  CVsTimer timer, other;
  CVsTimer::CVsTimerThread *thread = timer.StartTimer(600000);
  ASSERT_NE(thread, nullptr);
  other.StopTimer(thread);  // not its thread: nothing
  other.StopTimer(nullptr);
  EXPECT_TRUE(thread->IsThreadRunning());
  double start = NowMs();
  timer.StopTimer(thread);
  EXPECT_LT(NowMs() - start, 300000.0) << "the stop waited for the period";
}

// A service that goes while tick threads still run on it (their owner lost
// track of them) ends them first; without that a thread keeps ticking the
// freed service (the sanitizer builds report it within a few rounds). The
// owner's reference is then dropped by a StopTimer, whichever service.
TEST(TimerThreads, AServiceThatGoesEndsItsTickThreadsFirst) {
  for (bool testClock : {true, false}) {
    for (int round = 0; round < 100; ++round) {
      Sink sink;
      CVsTimer::CVsTimerThread *thread = nullptr;
      {
        auto timer = std::make_unique<CVsTimer>(testClock ? TestClock : nullptr);
        thread = timer->StartTimer(1);
        ASSERT_NE(thread, nullptr);
        timer->SetTimeout(&sink, 1, true);
        g_now += 5;
        for (int i = 0; i < 200000 && sink.Fired() == 0; ++i) {
          g_now += 1;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ASSERT_GT(sink.Fired(), 0) << "the tick thread never ticked";
      }
      EXPECT_FALSE(thread->IsThreadRunning()) << (testClock ? "test clock" : "real clock");
      CVsTimer other;
      other.StopTimer(thread);
      EXPECT_EQ(sink.m_refs.load(), 1);
    }
  }
}

// ---- A tick that sleeps while nothing is due ----

// Work due half an hour away (a registration refresh) sleeps without a tick
// in between and still fires at its due time, once.
TEST(SleepyTick, SleepsUntilTheDueTimeAndFiresThen) {
  g_now = 5000;
  CVsTimer timer(TestClock);
  Sink sink;
  CVsSleepyTick tick(250, &timer);
  const uint64_t due = 5000 + 1800000;
  tick.Arm(&sink, due, g_now);
  ASSERT_TRUE(tick.IsArmed());
  EXPECT_FALSE(tick.IsPeriodic());
  for (uint64_t t = 5250; t < due; t += 250) {
    g_now = t;
    timer.TimerTick();
  }
  EXPECT_EQ(sink.Fired(), 0);
  g_now = due;
  timer.TimerTick();
  ASSERT_EQ(sink.Fired(), 1);
  uint32_t id = sink.Events().front().first;
  EXPECT_TRUE(tick.Fired(id, IVsTimerSink::eTimeoutFired));
  EXPECT_FALSE(tick.IsArmed()) << "a spent one-shot is armed again by its owner";
  EXPECT_FALSE(tick.Fired(id, IVsTimerSink::eTimeoutEnded));
}

// Arming twice in a row, as an owner does after every call it is given:
// what is armed afterwards, and whether the first time-out was kept.
TEST(SleepyTick, ArmingAgainKeepsOrMovesTheTimeOut) {
  const uint64_t kNever = CVsSleepyTick::kNever;
  struct Case {
    const char *name;
    uint64_t first, second;  // due times after now (kNever: none)
    bool kept;               // the first time-out stays
    bool periodic;           // afterwards
    bool armed;
  } cases[] = {
      {"work due within a period ticks at the period", 100, 0, true, true, true},
      {"the same far work keeps its time-out", 60000, 60000, true, false, true},
      {"later work keeps the earlier time-out", 60000, 90000, true, false, true},
      {"earlier work wakes it earlier", 60000, 30000, false, false, true},
      {"far work after busy ticks sleeps", 0, 60000, false, false, true},
      {"new work while asleep ticks at once", 60000, 0, false, true, true},
      {"nothing due cancels", 60000, kNever, false, false, false},
  };
  for (const Case &c : cases) {
    g_now = 1000;
    CVsTimer timer(TestClock);
    Sink sink;
    CVsSleepyTick tick(250, &timer);
    tick.Arm(&sink, c.first == kNever ? kNever : 1000 + c.first, 1000);
    uint32_t firstId = tick.GetId();
    tick.Arm(&sink, c.second == kNever ? kNever : 1000 + c.second, 1000);
    EXPECT_EQ(tick.IsArmed(), c.armed) << c.name;
    EXPECT_EQ(tick.IsPeriodic(), c.periodic) << c.name;
    EXPECT_EQ(tick.GetId() == firstId, c.kept) << c.name;
    EXPECT_EQ(timer.GetPendingCount(), c.armed ? 1u : 0u) << c.name << ": a replaced time-out is cancelled";
  }
}

// While work stays due the tick repeats at its period, as a fixed tick did.
TEST(SleepyTick, BusyWorkTicksAtThePeriod) {
  g_now = 0;
  CVsTimer timer(TestClock);
  Sink sink;
  CVsSleepyTick tick(250, &timer);
  sink.m_onFire = [&](uint32_t id) {
    if (tick.Fired(id, IVsTimerSink::eTimeoutFired))
      tick.Arm(&sink, g_now, g_now);
  };
  tick.Arm(&sink, 0, 0);
  for (g_now = 10; g_now <= 1000; g_now += 10)
    timer.TimerTick();
  EXPECT_EQ(sink.Fired(), 4);
  EXPECT_EQ(timer.GetPendingCount(), 1u);
}

}  // namespace

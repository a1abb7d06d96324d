// Time-outs, one-shot or repeating, fired by tick threads of one
// process-wide timer service.
#pragma once

#include "foundation/vsreference.h"
#include "foundation/vsthread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <list>

extern const _GUID IID_IVsTimerSink;  // {17035B4C-CE75-4536-B99C-EC267FB44EF7}

class IVsTimerSink : public IVsReference {
 public:
  // A 32-bit number on the interface, whatever value it carries.
  enum TVsTimeoutReason : int32_t {
    eTimeoutFired = 0,
    eTimeoutCancelled = 1,
    eTimeoutEnded = 2,  // a one-shot after it fired, or pending when the service goes
  };
  virtual HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) = 0;

 protected:
  ~IVsTimerSink() = default;
};

class CVsTimer : public CVsReference {
 public:
  struct TVsTimerInfo {
    uint64_t due;       // ms on the service's clock
    uint64_t interval;  // ms
    uint32_t id;
    bool repeat;
    IVsTimerSink *sink;  // holds one reference
  };

  // A tick thread lets the service fire whatever is due. On the service's
  // own clock (CLOCK_MONOTONIC) it wakes exactly at the earliest due time of
  // any time-out and sleeps while none is set, so an idle program is not
  // woken. On a clock given by a test it wakes at absolute deadlines one
  // period apart, so its ticks do not drift.
  class CVsTimerThread : public CVsThread {
   public:
    CVsTimerThread(CVsTimer *timer, uint32_t periodMs);
    ~CVsTimerThread() override;
    void OnRun() override;
    void InternalSignalExitThread() override;
    bool OptionIsQueueAvailable() override { return false; }
    CVsTimer *GetTimer();
    void Detach();
    // Makes the thread look again at the earliest due time (a time-out was set).
    void Reschedule();
    // The deadline after a tick: one period after the previous deadline, or,
    // when that has already passed (a stall longer than a period), one period
    // from now, so missed ticks are skipped rather than run in a burst.
    static void AdvanceDeadline(timespec *deadline, const timespec &now, uint32_t periodMs);

   private:
    friend class CVsTimer;
    // Both with m_mtx held: wakes the thread; sleeps (m_mtx released meanwhile)
    // until a signal or the deadline (null: none), true when it passed.
    void Signal();
    bool SleepUntil(const timespec *deadline);

    uint32_t m_dwPeriod;
    CVsTimer *m_pTimer;
    pthread_mutex_t m_mtx;
    // The thread sleeps on this count (futex), which every wake and
    // reschedule moves on under m_mtx: a tick that simply times out then
    // takes m_mtx back uncontended, where a condition wait would leave it
    // marked contended and cost a further system call at each unlock.
    std::atomic<uint32_t> m_nSignals{0};
    bool m_bWake = false;
    bool m_bReschedule = false;
  };

  // On the service's own clock, repeating time-outs of whole multiples of
  // this share one grid (the first fire comes up to one step later), so the
  // frame ticks of several components take one wake-up of the tick thread.
  static constexpr uint64_t kRepeatGridMs = 20;

  // The clock gives milliseconds; tests give their own to drive time.
  typedef uint64_t (*PFNCLOCK)();
  explicit CVsTimer(PFNCLOCK clock = nullptr);
  ~CVsTimer() override;

  // The new id, 0 for a null sink.
  uint32_t SetTimeout(IVsTimerSink *sink, uint64_t interval, bool repeat);
  // 1 when found (the sink is told reason 1), else 0.
  int CancelTimeout(uint32_t id);
  void TimerTick();
  // A tick at the given time on the service's clock. Tick threads give the
  // time they were due to wake, so which tick fires a time-out does not
  // depend on how late the thread was woken.
  void TimerTick(uint64_t now);
  // A running tick thread (the caller holds its reference), or null.
  CVsTimerThread *StartTimer(uint32_t periodMs, int priority = 0);
  void StopTimer(CVsTimerThread *thread);

  size_t GetPendingCount();

 private:
  uint64_t Now() const;
  // The earliest due time of a live time-out for the tick thread that follows
  // due times (the first one started of those running); UINT64_MAX when none
  // is set or the thread is another one.
  uint64_t NextDueFor(CVsTimerThread *thread);

  CVsLock m_lock;
  uint32_t m_nNextId = 1;
  uint32_t m_nTickDepth = 0;  // ticks in progress on the locking thread
  std::list<TVsTimerInfo *> m_timeouts;
  std::list<CVsTimerThread *> m_threads;  // running tick threads, woken for new time-outs
  PFNCLOCK m_pfnClock;
};

CVsTimer *VsGetCVsTimer();

// A component's tick that runs only while something is due. The owner says
// when its next work is due; within one period the tick repeats at that
// period, as a fixed tick would, and further off a single time-out waits
// for the due time, so a component with nothing to do is not woken. Owner's
// thread only.
class CVsSleepyTick {
 public:
  static const uint64_t kNever = UINT64_MAX;

  CVsSleepyTick(uint64_t periodMs, CVsTimer *timer = nullptr);
  ~CVsSleepyTick() { Cancel(); }
  CVsSleepyTick(const CVsSleepyTick &) = delete;
  CVsSleepyTick &operator=(const CVsSleepyTick &) = delete;

  // Arms for work due at `due` (the timer service's clock, kNever for none).
  // A time-out already armed no later than `due` is kept: it fires, and the
  // owner arms again then. So arming again and again converges.
  void Arm(IVsTimerSink *sink, uint64_t due, uint64_t now);
  // From the owner's NotifyTimeEvent: true when `id` is this tick firing.
  bool Fired(uint32_t id, IVsTimerSink::TVsTimeoutReason reason);
  void Cancel();
  // A new period; a periodic time-out of another period is set again at
  // the next Arm.
  void SetPeriod(uint64_t periodMs);
  uint32_t GetId() const { return m_dwId.load(std::memory_order_relaxed); }
  bool IsArmed() const { return m_dwId != 0; }
  bool IsPeriodic() const { return m_dwId != 0 && m_bPeriodic; }
  // When the armed one-shot fires (kNever for none or periodic).
  uint64_t GetArmedDue() const { return m_dwId && !m_bPeriodic ? m_qwDue : kNever; }

 private:
  CVsTimer *Timer() const;

  uint64_t m_qwPeriod;
  CVsTimer *m_pTimer;
  // Atomic only so that a test may read the id from another thread; the
  // owner's thread alone arms and cancels.
  std::atomic<uint32_t> m_dwId{0};
  bool m_bPeriodic = false;
  uint64_t m_qwDue = 0;
};

// The timer service and its tick threads.
//
// Due times advance by whole intervals from where they were, and tick threads
// sleep to absolute deadlines on CLOCK_MONOTONIC, so a repeating time-out
// keeps its rate over a long run instead of losing the time each tick takes.

#include "foundation/vstimer.h"

#include "foundation/vserror.h"
#include "foundation/vssystem.h"

#include <cxxabi.h>
#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <string>

const _GUID IID_IVsTimerSink = {0x17035B4C, 0xCE75, 0x4536, {0xB9, 0x9C, 0xEC, 0x26, 0x7F, 0xB4, 0x4E, 0xF7}};

namespace {

void AddMs(timespec *ts, uint32_t ms) {
  uint64_t ns = uint64_t(ts->tv_nsec) + uint64_t(ms) * 1000000u;
  ts->tv_sec += time_t(ns / 1000000000u);
  ts->tv_nsec = long(ns % 1000000000u);
}

bool Before(const timespec &a, const timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

uint64_t DueAfter(uint64_t now, uint64_t interval) {
  return interval > UINT64_MAX - now ? UINT64_MAX : now + interval;
}

}  // namespace

// ---- CVsTimer --------------------------------------------------------------------

CVsTimer::CVsTimer(PFNCLOCK clock) : m_pfnClock(clock) {}

CVsTimer::~CVsTimer() {
  // Tick threads still running on the service are ended first: one between
  // its look at the service and a tick would otherwise use it once it is gone.
  // Their owners keep their references; a later StopTimer drops them.
  std::list<CVsTimerThread *> threads;
  {
    CVsSafeLock hold(&m_lock);
    threads.swap(m_threads);
  }
  for (CVsTimerThread *thread : threads) {
    thread->Detach();
    thread->Stop(INFINITE);
  }
  CVsSafeLock hold(&m_lock);
  for (TVsTimerInfo *info : m_timeouts) {
    if (info->sink) {
      info->sink->NotifyTimeEvent(info->id, IVsTimerSink::eTimeoutEnded);
      info->sink->Unreference();
    }
    delete info;
  }
  m_timeouts.clear();
}

uint64_t CVsTimer::Now() const { return m_pfnClock ? m_pfnClock() : VsGetClockTick(); }

uint32_t CVsTimer::SetTimeout(IVsTimerSink *sink, uint64_t interval, bool repeat) {
  if (!sink)
    return 0;
  sink->Reference();
  uint64_t due = DueAfter(Now(), interval);
  if (repeat && !m_pfnClock && interval != 0 && interval % kRepeatGridMs == 0 && due <= UINT64_MAX - kRepeatGridMs)
    due += (kRepeatGridMs - due % kRepeatGridMs) % kRepeatGridMs;
  TVsTimerInfo *info = new TVsTimerInfo{due, interval, 0, repeat, sink};
  CVsSafeLock hold(&m_lock);
  info->id = m_nNextId++;
  if (m_nNextId == 0)
    m_nNextId = 1;
  m_timeouts.push_back(info);
  // Only the thread that follows the due times needs to look again.
  if (!m_threads.empty())
    m_threads.front()->Reschedule();
  return info->id;
}

int CVsTimer::CancelTimeout(uint32_t id) {
  if (id == 0)
    return 0;
  CVsSafeLock hold(&m_lock);
  for (auto it = m_timeouts.begin(); it != m_timeouts.end(); ++it) {
    TVsTimerInfo *info = *it;
    if (info->id != id || !info->sink)
      continue;
    IVsTimerSink *sink = info->sink;
    info->sink = nullptr;  // dead from here on, also to a tick in progress
    sink->NotifyTimeEvent(id, IVsTimerSink::eTimeoutCancelled);
    sink->Unreference();
    if (m_nTickDepth == 0) {
      m_timeouts.erase(it);
      delete info;
    }
    return 1;
  }
  return 0;
}

void CVsTimer::TimerTick() { TimerTick(Now()); }

void CVsTimer::TimerTick(uint64_t now) {
  CVsSafeLock hold(&m_lock);
  ++m_nTickDepth;
  // Sinks may set or cancel time-outs from inside their notification: new
  // ones are appended (list iterators stay valid) and cancelled ones are only
  // marked until the walk is over.
  for (auto it = m_timeouts.begin(); it != m_timeouts.end(); ++it) {
    TVsTimerInfo *info = *it;
    if (!info->sink || info->due > now)
      continue;
    info->sink->NotifyTimeEvent(info->id, IVsTimerSink::eTimeoutFired);
    if (!info->sink)
      continue;  // cancelled by its own notification
    if (info->repeat) {
      // The next due time stays on the time-out's own grid, so a tick that
      // comes a little late does not cost a period. Only a time-out that fell
      // behind by more than a whole interval (a stalled sink or clock, or a
      // tick slower than the interval) skips what it missed: at most one fire
      // per tick, never a burst.
      uint64_t next = DueAfter(info->due, info->interval);
      info->due = next > now || now - next < info->interval ? next : DueAfter(now, info->interval);
    } else {
      IVsTimerSink *sink = info->sink;
      info->sink = nullptr;
      sink->NotifyTimeEvent(info->id, IVsTimerSink::eTimeoutEnded);
      sink->Unreference();
    }
  }
  if (--m_nTickDepth == 0) {
    for (auto it = m_timeouts.begin(); it != m_timeouts.end();) {
      if ((*it)->sink) {
        ++it;
      } else {
        delete *it;
        it = m_timeouts.erase(it);
      }
    }
  }
}

uint64_t CVsTimer::NextDueFor(CVsTimerThread *thread) {
  CVsSafeLock hold(&m_lock);
  uint64_t due = UINT64_MAX;
  if (m_threads.empty() || m_threads.front() != thread)
    return due;
  for (TVsTimerInfo *info : m_timeouts)
    if (info->sink && info->due < due)
      due = info->due;
  return due;
}

size_t CVsTimer::GetPendingCount() {
  CVsSafeLock hold(&m_lock);
  size_t n = 0;
  for (TVsTimerInfo *info : m_timeouts)
    n += info->sink ? 1 : 0;
  return n;
}

CVsTimer::CVsTimerThread *CVsTimer::StartTimer(uint32_t periodMs, int priority) {
  CVsTimerThread *thread = new CVsTimerThread(this, periodMs);
  {
    CVsSafeLock hold(&m_lock);
    m_threads.push_back(thread);
  }
  if (!thread->Start(INFINITE, priority)) {
    {
      CVsSafeLock hold(&m_lock);
      m_threads.remove(thread);
    }
    thread->Unreference();
    return nullptr;
  }
  return thread;
}

void CVsTimer::StopTimer(CVsTimerThread *thread) {
  if (!thread)
    return;
  CVsTimer *owner = thread->GetTimer();
  if (!owner && !thread->IsThreadRunning()) {
    thread->Unreference();  // ended with its service: only the caller's reference is left
    return;
  }
  if (owner != this)
    return;
  {
    CVsSafeLock hold(&m_lock);
    m_threads.remove(thread);
    for (CVsTimerThread *left : m_threads)
      left->Reschedule();  // one of them now follows the due times
  }
  thread->Detach();
  thread->Stop(INFINITE);
  thread->Unreference();
}

CVsTimer *VsGetCVsTimer() {
  static CVsTimer s_timer;
  return &s_timer;
}

// ---- CVsSleepyTick -----------------------------------------------------------------

CVsSleepyTick::CVsSleepyTick(uint64_t periodMs, CVsTimer *timer)
    : m_qwPeriod(periodMs ? periodMs : 1), m_pTimer(timer) {}

void CVsSleepyTick::SetPeriod(uint64_t periodMs) {
  periodMs = periodMs ? periodMs : 1;
  if (periodMs == m_qwPeriod)
    return;
  m_qwPeriod = periodMs;
  if (IsPeriodic())
    Cancel();
}

CVsTimer *CVsSleepyTick::Timer() const { return m_pTimer ? m_pTimer : VsGetCVsTimer(); }

void CVsSleepyTick::Arm(IVsTimerSink *sink, uint64_t due, uint64_t now) {
  if (due == kNever) {
    Cancel();
    return;
  }
  if (due <= now + m_qwPeriod) {
    if (IsPeriodic())
      return;
    Cancel();
    m_dwId = Timer()->SetTimeout(sink, m_qwPeriod, true);
    m_bPeriodic = true;
    return;
  }
  if (m_dwId && !m_bPeriodic && m_qwDue <= due)
    return;
  Cancel();
  m_dwId = Timer()->SetTimeout(sink, due - now, false);
  m_bPeriodic = false;
  m_qwDue = due;
}

bool CVsSleepyTick::Fired(uint32_t id, IVsTimerSink::TVsTimeoutReason reason) {
  if (id == 0 || id != m_dwId || reason != IVsTimerSink::eTimeoutFired)
    return false;
  if (!m_bPeriodic)
    m_dwId = 0;  // spent: the next Arm sets a new one
  return true;
}

void CVsSleepyTick::Cancel() {
  if (m_dwId)
    Timer()->CancelTimeout(m_dwId);
  m_dwId = 0;
}

// ---- CVsTimerThread ----------------------------------------------------------------

CVsTimer::CVsTimerThread::CVsTimerThread(CVsTimer *timer, uint32_t periodMs)
    : m_dwPeriod(periodMs ? periodMs : 1), m_pTimer(timer) {
  pthread_mutex_init(&m_mtx, nullptr);
}

CVsTimer::CVsTimerThread::~CVsTimerThread() {
  if (!(m_pThread.load() && m_pThread.load() == GetCurrentThread()))
    Stop(INFINITE);
  // Released without StopTimer: the service must not wake it any more.
  if (CVsTimer *timer = GetTimer()) {
    CVsSafeLock hold(&timer->m_lock);
    timer->m_threads.remove(this);
    for (CVsTimerThread *left : timer->m_threads)
      left->Reschedule();
  }
  pthread_mutex_destroy(&m_mtx);
}

CVsTimer *CVsTimer::CVsTimerThread::GetTimer() {
  pthread_mutex_lock(&m_mtx);
  CVsTimer *timer = m_pTimer;
  pthread_mutex_unlock(&m_mtx);
  return timer;
}

void CVsTimer::CVsTimerThread::Detach() {
  pthread_mutex_lock(&m_mtx);
  m_pTimer = nullptr;
  pthread_mutex_unlock(&m_mtx);
}

void CVsTimer::CVsTimerThread::Signal() {
  m_nSignals.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m_nSignals), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool CVsTimer::CVsTimerThread::SleepUntil(const timespec *deadline) {
  const uint32_t seen = m_nSignals.load(std::memory_order_acquire);
  pthread_mutex_unlock(&m_mtx);
  // Absolute on CLOCK_MONOTONIC; a signal after the look above changes the
  // count, so the kernel does not sleep at all.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m_nSignals), FUTEX_WAIT_BITSET_PRIVATE, seen, deadline,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
  const bool expired = r != 0 && errno == ETIMEDOUT;
  pthread_mutex_lock(&m_mtx);
  return expired;
}

void CVsTimer::CVsTimerThread::Reschedule() {
  pthread_mutex_lock(&m_mtx);
  m_bReschedule = true;
  Signal();
  pthread_mutex_unlock(&m_mtx);
}

void CVsTimer::CVsTimerThread::InternalSignalExitThread() {
  CVsThread::InternalSignalExitThread();
  pthread_mutex_lock(&m_mtx);
  m_bWake = true;
  Signal();
  pthread_mutex_unlock(&m_mtx);
}

// Deadlines sit a quarter of a millisecond into a millisecond of the
// monotonic clock: due times are whole milliseconds, and a tick that woke a
// hair before or after a boundary would otherwise fire a time-out due at that
// boundary now on time and now one period late.
static void AlignDeadline(timespec *deadline) { deadline->tv_nsec = deadline->tv_nsec / 1000000 * 1000000 + 250000; }

void CVsTimer::CVsTimerThread::AdvanceDeadline(timespec *deadline, const timespec &now,
                                               uint32_t periodMs) {
  AddMs(deadline, periodMs);
  if (Before(*deadline, now)) {
    *deadline = now;
    AddMs(deadline, periodMs);
    AlignDeadline(deadline);
  }
}

void CVsTimer::CVsTimerThread::OnRun() {
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  AddMs(&next, m_dwPeriod);
  AlignDeadline(&next);
  pthread_mutex_lock(&m_mtx);
  for (;;) {
    if (m_bWake || !m_pTimer)
      break;
    CVsTimer *timer = m_pTimer;
    m_bReschedule = false;
    // Sleep to this thread's next tick or to the earliest due time-out,
    // whichever comes first (the due time only on the service's own clock,
    // which is CLOCK_MONOTONIC in milliseconds).
    // On the real clock a tick with nothing due does nothing, so the thread
    // sleeps to the earliest due time-out, and without a deadline while none
    // is set (a new one wakes it). Only one thread of the service follows the
    // due times; the others would only tick again what it has fired.
    timespec wake = next;
    bool early = false, forever = false;
    if (!timer->m_pfnClock) {
      pthread_mutex_unlock(&m_mtx);
      uint64_t due = timer->NextDueFor(this);
      pthread_mutex_lock(&m_mtx);
      if (due == UINT64_MAX) {
        forever = true;
      } else {
        wake.tv_sec = time_t(due / 1000u);
        wake.tv_nsec = long(due % 1000u) * 1000000L;
        AlignDeadline(&wake);
        early = true;
      }
    }
    bool timedOut = false;
    while (!m_bWake && !m_bReschedule) {
      if (SleepUntil(forever ? nullptr : &wake)) {
        timedOut = true;
        break;
      }
    }
    if (m_bWake || !m_pTimer)
      break;
    if (!timedOut)
      continue;  // a new time-out: look again at the earliest due time
    timer = m_pTimer;
    pthread_mutex_unlock(&m_mtx);
    // The deadline, not the moment of waking, on the clock's millisecond
    // scale (the service's default clock is CLOCK_MONOTONIC in milliseconds).
    uint64_t due = uint64_t(wake.tv_sec) * 1000u + uint64_t(wake.tv_nsec) / 1000000u;
    try {
      if (timer->m_pfnClock)
        timer->TimerTick();
      else
        timer->TimerTick(due);
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      if (g_bHasLoadedErrorSink) {
        std::string text = "FATAL: Caught unhandled exception on timer thread ID: ";
        text += std::to_string(GetCurrentThreadId());
        VsOutputDebug(text.c_str(), __FILE__, __LINE__);
      }
    }
    if (!early) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      AdvanceDeadline(&next, now, m_dwPeriod);
    }
    pthread_mutex_lock(&m_mtx);
  }
  pthread_mutex_unlock(&m_mtx);
}

// A timer sink for the timer tests: records every notification it gets and
// can run a hook on each firing.
#pragma once

#include "foundation/vstimer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace fenwa_test {

// (time-out id, reason)
typedef std::pair<uint32_t, int> TimerEvent;

// Test double for IVsTimerSink: the reference count lives in an atomic and SelfDelete does
// nothing, so the sink is never freed by the timer and a test can read its events after the timer
// is gone.
class TimerSink : public IVsTimerSink {
 public:
  HRESULT QueryInterface(const _GUID &, void **) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ULONG(Reference()); }
  ULONG Release() override { return ULONG(Unreference()); }
  LONG Reference() override { return ++m_refs; }
  LONG Unreference() override { return --m_refs; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  // The event is appended under the lock, but the hook runs after the lock is released, so a hook
  // may call Events or Fired without deadlocking; the hook runs only for eTimeoutFired, while
  // every reason is recorded.
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_events.push_back({id, int(reason)});
    }
    if (m_onFire && reason == eTimeoutFired)
      m_onFire(id);
    return S_OK;
  }
  // Returns a copy taken under the lock, so the caller can go through it while the timer thread
  // keeps appending.
  std::vector<TimerEvent> Events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  // Counts the recorded events whose reason value is zero.
  int Fired() {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const TimerEvent &e : m_events)
      n += e.second == 0;
    return n;
  }
  std::atomic<int> m_refs{1};
  // Read in NotifyTimeEvent without the lock, so set it before the timer can fire.
  std::function<void(uint32_t)> m_onFire;

 private:
  std::mutex m_lock;
  std::vector<TimerEvent> m_events;
};

}  // namespace fenwa_test

// Wakes a thread that sleeps in poll() when other threads hand it work.
// Posters make their change, then Signal(); the sleeper polls Fd() and, at
// the start of each pass and before it looks at the changes, calls
// Consume() with whether Fd() was readable. Only the first Signal() after a
// Consume() costs a system call, and none is lost: the pending flag is
// cleared after the counter is read, so a signal that finds it set still
// has its counter value waiting for the next poll.
#pragma once

#include <atomic>

class CVsWakeSignal {
 public:
  CVsWakeSignal();
  ~CVsWakeSignal();
  CVsWakeSignal(const CVsWakeSignal &) = delete;
  CVsWakeSignal &operator=(const CVsWakeSignal &) = delete;

  bool IsValid() const { return m_nFd >= 0; }
  int Fd() const { return m_nFd; }
  void Signal();
  // Sleeper only.
  void Consume(bool readable);

 private:
  int m_nFd;
  std::atomic<bool> m_bPending{false};
};

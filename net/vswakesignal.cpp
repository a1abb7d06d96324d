#include "net/vswakesignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CVsWakeSignal::CVsWakeSignal() : m_nFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CVsWakeSignal::~CVsWakeSignal() {
  if (m_nFd >= 0)
    ::close(m_nFd);
}

void CVsWakeSignal::Signal() {
  if (m_nFd < 0 || m_bPending.exchange(true))
    return;
  const uint64_t one = 1;
  ssize_t written = ::write(m_nFd, &one, sizeof(one));
  (void)written;  // only a counter at its limit refuses, and that wakes the poll anyway
}

void CVsWakeSignal::Consume(bool readable) {
  if (m_nFd < 0)
    return;
  if (readable) {
    uint64_t count = 0;
    ssize_t got = ::read(m_nFd, &count, sizeof(count));
    (void)got;
  }
  m_bPending.store(false);
}

// Which message numbers of the relay's datagrams are taken.
//
// Unless frames are encrypted, anyone who can send from the relay's address
// can put any number on a datagram, so a number is judged by how it stands to
// the confirmed one C: the highest of the stream frames' numbers and of the
// datagrams that went on from C by at most kStep.
// - Up to kStep above C (or below it): the stream going on; taken, confirms.
// - Up to kAheadLimit above C: taken (the ones between were lost, or spent on
//   stream frames) but confirms nothing, since anyone could have sent it.
// - Further: refused and counted.
// Nothing is taken that would push a number taken in the last second or so
// out of the window: forged numbers, far ahead or a step at a time, cannot
// close the window over the server's datagrams while these keep arriving.
// Only after no datagram confirmed anything for kQuietMs can the server's
// numbers have jumped after a loss; then two datagrams at most kStep apart
// anywhere ahead confirm the later one (the first is taken only within
// kAheadLimit, like any other).
#pragma once

#include <cstdint>

#include "foundation/vsmarshal.h"

class CQorDatagramWindow {
 public:
  static constexpr DWORD kWindow = 4096;
  static constexpr DWORD kStep = 64;
  static constexpr DWORD kAheadLimit = 1023;
  static constexpr uint64_t kQuietMs = 1000;

  CQorDatagramWindow();
  CQorDatagramWindow(const CQorDatagramWindow &) = delete;
  CQorDatagramWindow &operator=(const CQorDatagramWindow &) = delete;

  // Forgets every number: a new session numbers afresh.
  void Reset();
  // Judges a datagram's number arriving at now (ms), streamHighest being the
  // highest number the session's stream brought (0: none); a number taken is
  // remembered. True: refuse it.
  bool Refuse(DWORD number, uint64_t now, DWORD streamHighest);
  // The confirmed number.
  DWORD Confirmed(DWORD streamHighest) const { return m_dwConfirmed > streamHighest ? m_dwConfirmed : streamHighest; }
  // Datagrams refused for a number too far ahead since the last Reset.
  uint32_t FarAhead() const { return m_dwFarAhead; }

 private:
  // The lowest number taken within a span of time.
  struct Span {
    bool any = false;
    uint64_t start = 0;
    DWORD lowest = 0;
  };
  bool Take(DWORD number, uint64_t now);
  // The highest number that can be taken without pushing a recent one out.
  DWORD Reach(DWORD streamHighest) const;

  CVsNumberOccurranceTracker m_cTaken{kWindow};
  DWORD m_dwConfirmed = 0;
  bool m_bConfirmedAny = false;
  uint64_t m_nConfirmedAt = 0;
  // The last datagram ahead that confirmed nothing.
  bool m_bCandidate = false;
  DWORD m_dwCandidate = 0;
  // Numbers taken in the current span and the one before; a span ends
  // kQuietMs after it began, at the next number taken.
  Span m_tRecent, m_tEarlier;
  uint32_t m_dwFarAhead = 0;
};

#include "nat/qordatagramwindow.h"

namespace {

DWORD Above(DWORD n, DWORD d) { return n > 0xFFFFFFFFu - d ? 0xFFFFFFFFu : n + d; }

}  // namespace

CQorDatagramWindow::CQorDatagramWindow() { m_cTaken.Init(); }

void CQorDatagramWindow::Reset() {
  m_cTaken.Empty();
  m_dwConfirmed = 0;
  m_bConfirmedAny = false;
  m_nConfirmedAt = 0;
  m_bCandidate = false;
  m_dwCandidate = 0;
  m_tRecent = Span();
  m_tEarlier = Span();
  m_dwFarAhead = 0;
}

DWORD CQorDatagramWindow::Reach(DWORD streamHighest) const {
  if (!m_tRecent.any && !m_tEarlier.any)
    return 0xFFFFFFFFu;
  DWORD kept = m_tRecent.any ? m_tRecent.lowest : m_tEarlier.lowest;
  if (m_tEarlier.any && m_tEarlier.lowest < kept)
    kept = m_tEarlier.lowest;
  // What the stream brought is the server's own: its datagrams come after it.
  if (streamHighest > kept)
    kept = streamHighest;
  return Above(kept, kWindow - 1);
}

bool CQorDatagramWindow::Take(DWORD number, uint64_t now) {
  if (m_cTaken.RecordOccurranceOf(number) == 0)
    return false;
  if (!m_tRecent.any || now >= m_tRecent.start + kQuietMs) {
    // A span without numbers leaves the one before in place: after a pause
    // the numbers before it stay kept for a while.
    if (m_tRecent.any)
      m_tEarlier = m_tRecent;
    m_tRecent.any = true;
    m_tRecent.start = now;
    m_tRecent.lowest = number;
  } else if (number < m_tRecent.lowest) {
    m_tRecent.lowest = number;
  }
  return true;
}

bool CQorDatagramWindow::Refuse(DWORD number, uint64_t now, DWORD streamHighest) {
  if (m_cTaken.ThisNumberHasBeenSeenAlready(number))
    return true;
  const DWORD confirmed = Confirmed(streamHighest);
  const bool fits = number <= Reach(streamHighest);
  if (number <= Above(confirmed, kStep) && fits) {
    if (!Take(number, now))
      return true;
    if (!m_bConfirmedAny || number > m_dwConfirmed)
      m_dwConfirmed = number;
    m_bConfirmedAny = true;
    m_nConfirmedAt = now;
    m_bCandidate = false;
    return false;
  }
  const bool quiet = !m_bConfirmedAny || now >= m_nConfirmedAt + kQuietMs;
  if (quiet && m_bCandidate && number > m_dwCandidate && number - m_dwCandidate <= kStep) {
    // The stream goes on from the one before after a long pause: the
    // server's numbers jumped while its datagrams were lost. The window
    // follows; what was kept of the numbers before goes with it.
    if (m_cTaken.RecordOccurranceOf(number) == 0)
      return true;
    m_tEarlier = Span();
    m_tRecent.any = true;
    m_tRecent.start = now;
    m_tRecent.lowest = number;
    m_dwConfirmed = number;
    m_bConfirmedAny = true;
    m_nConfirmedAt = now;
    m_bCandidate = false;
    return false;
  }
  m_bCandidate = true;
  m_dwCandidate = number;
  if (number <= Above(confirmed, kAheadLimit) && fits)
    return !Take(number, now);
  ++m_dwFarAhead;
  return true;
}

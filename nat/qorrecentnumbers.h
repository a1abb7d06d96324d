// The message numbers of the relay's datagrams received lately.
//
// A datagram is refused only when its number came before on this path. Its
// place says nothing: the server's numbers jump after a loss (and past those
// spent on the stream), and anyone who can send from the server's address can
// put any number on a plain datagram, so a rule about how far ahead or behind
// a number stands lets such a sender get the server's own refused.
//
// Memory is bounded: numbers are kept in leaves of kLeafSpan consecutive
// numbers, at most kLeaves of them, and when another is needed the leaf used
// longest ago is forgotten. A flood of numbers can then at worst let an old
// repeat through again, which SIP's transactions and the jitter buffer absorb.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/vsmarshal.h"

class CQorRecentNumbers {
 public:
  static constexpr DWORD kLeafSpan = 4096;
  static constexpr DWORD kLeaves = 64;

  CQorRecentNumbers();
  CQorRecentNumbers(const CQorRecentNumbers &) = delete;
  CQorRecentNumbers &operator=(const CQorRecentNumbers &) = delete;

  // Forgets every number: a new session numbers afresh.
  void Reset();
  // True: the number came before, refuse it. Otherwise it is remembered.
  bool CheckAndRecord(DWORD number);
  // Numbers refused as repeats since the last Reset.
  uint32_t Repeats() const { return m_dwRepeats; }
  // Leaves in use now, at most kLeaves.
  DWORD LeavesInUse() const { return m_dwInUse; }

 private:
  struct Leaf {
    DWORD first;    // the leaf's lowest number, a multiple of kLeafSpan
    uint64_t used;  // when it was last used, in uses of the whole set
    BYTE bits[kLeafSpan / 8];
  };
  Leaf &LeafOf(DWORD first);

  std::unique_ptr<Leaf[]> m_pLeaves;  // allocated once
  DWORD m_dwInUse = 0;
  DWORD m_dwLastLeaf = 0;  // the slot used last: the stream stays in one leaf for a while
  uint64_t m_nUses = 0;
  uint32_t m_dwRepeats = 0;
};

// The message numbers of the relay's datagrams received lately, each with a
// fingerprint of the frame that last came under it.
//
// A datagram is refused only as a repeat: its number came before with the
// same frame, as a network duplicate or a replay brings it. The relay's
// numbers are predictable (one counter per connection, 2, 3, 4, ...) and
// anyone who can send from its address can put any number on a plain
// datagram, so a rule about numbers alone, or about where a number stands,
// lets such a sender get the relay's own refused by sending its coming
// numbers first. Another frame under a number that came before is taken and
// replaces the fingerprint kept for it.
//
// The fingerprint is a keyed hash (HMAC-SHA1, its first 4 bytes) under a key
// drawn from getrandom for each session, so no sender can aim a frame at
// another's fingerprint; 0 stands for "nothing seen".
//
// Memory is bounded: numbers are kept in leaves of kLeafSpan consecutive
// numbers, at most kLeaves of them (kBytes of fingerprints), each allocated
// at its first use and kept, and when another is needed the leaf used
// longest ago is forgotten. A flood of numbers can then at worst let an old
// repeat through again, which SIP's transactions and the jitter buffer
// absorb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/vsmarshal.h"

class CQorRecentNumbers {
 public:
  static constexpr DWORD kLeafSpan = 4096;
  static constexpr DWORD kLeaves = 64;
  static constexpr size_t kBytes = size_t(kLeaves) * kLeafSpan * sizeof(DWORD);  // 1 MiB

  CQorRecentNumbers();
  CQorRecentNumbers(const CQorRecentNumbers &) = delete;
  CQorRecentNumbers &operator=(const CQorRecentNumbers &) = delete;

  // Forgets every number and takes a new key: a new session numbers afresh.
  void Reset();
  // True: the number came last with this very frame, refuse it. Otherwise the
  // frame's fingerprint is remembered under the number.
  bool CheckAndRecord(DWORD number, const unsigned char *frame, size_t length);
  // Numbers refused as repeats since the last Reset.
  uint32_t Repeats() const { return m_dwRepeats; }
  // Leaves in use now, at most kLeaves.
  DWORD LeavesInUse() const { return m_dwInUse; }

 private:
  struct Leaf {
    DWORD first;    // the leaf's lowest number, a multiple of kLeafSpan
    uint64_t used;  // when it was last used, in uses of the whole set
    DWORD prints[kLeafSpan];
  };
  Leaf &LeafOf(DWORD first);
  DWORD Fingerprint(const unsigned char *frame, size_t length) const;

  std::unique_ptr<Leaf> m_apLeaves[kLeaves];  // the first m_dwInUse in use
  DWORD m_dwInUse = 0;
  DWORD m_dwLastLeaf = 0;  // the slot used last: the stream stays in one leaf for a while
  uint64_t m_nUses = 0;
  uint32_t m_dwRepeats = 0;
  unsigned char m_abyKey[20] = {};
};

/*
 * Refuses only an exact repeat of a number together with its frame. CheckAndRecord finds the
 * number's leaf through LeafOf and stamps it with a running use count. It then compares the
 * frame's keyed fingerprint with the print stored at the number's place. Once all kLeaves are
 * taken, LeafOf recycles the least recently stamped leaf.
 */
#include "nat/qorrecentnumbers.h"

#include <cstring>

#include "foundation/vsbyteorder.h"
#include "foundation/vsdigestcore.h"
#include "foundation/vssystem.h"

CQorRecentNumbers::CQorRecentNumbers() { Reset(); }

void CQorRecentNumbers::Reset() {
  m_dwInUse = 0;
  m_dwLastLeaf = 0;
  m_nUses = 0;
  m_dwRepeats = 0;
  // Leaves stay allocated. Setting m_dwInUse to 0 is enough, because LeafOf zeroes a leaf's prints
  // whenever it gives the leaf a new first number.
  VsRandom(m_abyKey, sizeof m_abyKey);
}

CQorRecentNumbers::Leaf &CQorRecentNumbers::LeafOf(DWORD first) {
  // The check against m_dwInUse keeps this fast path off slots left over from before a Reset.
  if (m_dwLastLeaf < m_dwInUse && m_apLeaves[m_dwLastLeaf]->first == first)
    return *m_apLeaves[m_dwLastLeaf];
  DWORD slot = 0;
  for (; slot < m_dwInUse; ++slot)
    if (m_apLeaves[slot]->first == first)
      break;
  if (slot == m_dwInUse) {
    if (m_dwInUse < kLeaves) {
      // A leaf made once stays for the sessions after.
      if (!m_apLeaves[slot])
        m_apLeaves[slot].reset(new Leaf);
      ++m_dwInUse;
    } else {
      // Full: the leaf used longest ago makes room.
      slot = 0;
      for (DWORD i = 1; i < kLeaves; ++i)
        if (m_apLeaves[i]->used < m_apLeaves[slot]->used)
          slot = i;
    }
    m_apLeaves[slot]->first = first;
    // The recycled leaf's prints belong to other numbers or an older key. They are cleared to 0, a
    // value Fingerprint never returns, so no old place can match.
    memset(m_apLeaves[slot]->prints, 0, sizeof m_apLeaves[slot]->prints);
  }
  m_dwLastLeaf = slot;
  return *m_apLeaves[slot];
}

DWORD CQorRecentNumbers::Fingerprint(const unsigned char *frame, size_t length) const {
  unsigned char digest[20];
  hmac_sha1_rfc2104(frame, length, m_abyKey, sizeof m_abyKey, digest);
  const DWORD print = VsGetBE32(digest);
  return print ? print : 1;  // 0 is an empty place
}

bool CQorRecentNumbers::CheckAndRecord(DWORD number, const unsigned char *frame, size_t length) {
  // Example: number 10000 gives 10000 % 4096 = 1808, so it lands in the leaf starting at 8192 at
  // place 1808.
  Leaf &leaf = LeafOf(number - number % kLeafSpan);
  // The leaf is stamped before the comparison, so repeats also keep it from being evicted.
  leaf.used = ++m_nUses;
  DWORD &kept = leaf.prints[number % kLeafSpan];
  const DWORD print = Fingerprint(frame, length);
  if (kept == print) {
    ++m_dwRepeats;
    return true;
  }
  // Only the latest frame under a number is remembered, so a frame that came earlier under it
  // passes again.
  kept = print;
  return false;
}

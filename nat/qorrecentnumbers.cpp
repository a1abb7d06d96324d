#include "nat/qorrecentnumbers.h"

#include <cstring>

CQorRecentNumbers::CQorRecentNumbers() : m_pLeaves(new Leaf[kLeaves]) {}

void CQorRecentNumbers::Reset() {
  m_dwInUse = 0;
  m_dwLastLeaf = 0;
  m_nUses = 0;
  m_dwRepeats = 0;
}

CQorRecentNumbers::Leaf &CQorRecentNumbers::LeafOf(DWORD first) {
  if (m_dwLastLeaf < m_dwInUse && m_pLeaves[m_dwLastLeaf].first == first)
    return m_pLeaves[m_dwLastLeaf];
  DWORD slot = 0;
  for (; slot < m_dwInUse; ++slot)
    if (m_pLeaves[slot].first == first)
      break;
  if (slot == m_dwInUse) {
    if (m_dwInUse < kLeaves) {
      ++m_dwInUse;
    } else {
      // Full: the leaf used longest ago makes room.
      slot = 0;
      for (DWORD i = 1; i < kLeaves; ++i)
        if (m_pLeaves[i].used < m_pLeaves[slot].used)
          slot = i;
    }
    m_pLeaves[slot].first = first;
    memset(m_pLeaves[slot].bits, 0, sizeof m_pLeaves[slot].bits);
  }
  m_dwLastLeaf = slot;
  return m_pLeaves[slot];
}

bool CQorRecentNumbers::CheckAndRecord(DWORD number) {
  Leaf &leaf = LeafOf(number - number % kLeafSpan);
  leaf.used = ++m_nUses;
  BYTE &byte = leaf.bits[(number % kLeafSpan) >> 3];
  const BYTE mask = CVsNumberOccurranceTracker::GetTheSingleBitFlag(number);
  if (byte & mask) {
    ++m_dwRepeats;
    return true;
  }
  byte |= mask;
  return false;
}

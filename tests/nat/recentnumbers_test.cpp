// The relay datagrams' record of numbers received lately: only a repeat is
// refused, whatever a number's place, in memory that a flood cannot grow.
#include "nat/qorrecentnumbers.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <random>
#include <unordered_set>
#include <vector>

namespace {

TEST(RecentNumbers, RefusesOnlyARepeat) {
  const struct {
    const char *name;
    std::vector<DWORD> before;
    DWORD number;
    bool refused;
  } cases[] = {
      {"first", {}, 7, false},
      {"a repeat", {7}, 7, true},
      {"a repeat after others", {7, 8, 9, 4000000000u}, 7, true},
      {"far ahead of the stream", {1, 2, 3}, 4000000000u, false},
      {"the stream on after one far ahead", {1, 2, 4000000000u, 3999999937u}, 3, false},
      {"far behind", {1000000, 1000001}, 5, false},
      {"a lost number late", {1, 2, 3, 5, 6}, 4, false},
      {"zero", {1}, 0, false},
      {"the highest number, twice", {0xFFFFFFFFu}, 0xFFFFFFFFu, true},
      {"the next leaf's first", {4095}, 4096, false},
      {"a repeat in the leaf before", {4095, 4096, 4097}, 4095, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CQorRecentNumbers recent;
    for (DWORD n : c.before)
      recent.CheckAndRecord(n);
    EXPECT_EQ(recent.CheckAndRecord(c.number), c.refused);
    EXPECT_EQ(recent.Repeats(), c.refused ? 1u : 0u);
  }
}

TEST(RecentNumbers, ResetForgetsEveryNumber) {
  CQorRecentNumbers recent;
  recent.CheckAndRecord(9);
  recent.CheckAndRecord(9);
  recent.Reset();
  EXPECT_EQ(recent.Repeats(), 0u);
  EXPECT_EQ(recent.LeavesInUse(), 0u);
  EXPECT_FALSE(recent.CheckAndRecord(9));
}

// A million random numbers, one after each of the stream's: the stream loses
// only numbers the spray sent first, its recent numbers stay refused as
// repeats, and the memory in use does not grow.
TEST(RecentNumbers, AMillionRandomNumbersNeitherRefuseTheStreamNorGrowTheMemory) {
  CQorRecentNumbers recent;
  std::mt19937 spray(2024);
  std::unordered_set<DWORD> sprayed;
  const DWORD kStart = 100000, kCount = 1000000;
  const size_t heapBefore = mallinfo2().uordblks;
  size_t refused = 0, usedUp = 0;
  for (DWORD i = 0; i < kCount; ++i) {
    const DWORD own = kStart + i;
    usedUp += sprayed.count(own);
    refused += recent.CheckAndRecord(own);
    const DWORD forged = spray();
    recent.CheckAndRecord(forged);
    if (forged >= kStart && forged < kStart + kCount)
      sprayed.insert(forged);
    ASSERT_LE(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
  }
  EXPECT_LE(refused, usedUp);
  // The set of sprayed numbers is the test's own; the record holds no more than before.
  sprayed.clear();
  sprayed.rehash(0);
  EXPECT_LE(mallinfo2().uordblks, heapBefore + 4096);
  for (DWORD own = kStart + kCount - 1000; own < kStart + kCount; ++own)
    EXPECT_TRUE(recent.CheckAndRecord(own)) << own;
}

// What is forgotten to keep the bound is what was used longest ago: a leaf
// the stream keeps using survives any number of others.
TEST(RecentNumbers, TheLeafUsedLongestAgoIsForgotten) {
  CQorRecentNumbers recent;
  const DWORD span = CQorRecentNumbers::kLeafSpan;
  recent.CheckAndRecord(5);           // used once, long ago
  recent.CheckAndRecord(span + 5);    // the stream's leaf
  for (DWORD i = 0; i < 10 * CQorRecentNumbers::kLeaves; ++i) {
    recent.CheckAndRecord((i + 2) * span);
    recent.CheckAndRecord(span + 6 + i);
  }
  EXPECT_LE(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
  EXPECT_TRUE(recent.CheckAndRecord(span + 5));
  EXPECT_FALSE(recent.CheckAndRecord(5));
}

}  // namespace

// The relay datagrams' record of numbers received lately: only a repeat (the
// same number with the same frame) is refused, whatever a number's place and
// whatever came under it from another sender, in memory that a flood cannot
// grow.
#include "nat/qorrecentnumbers.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// A plain frame as the relay sends it: class 303, length, marker, number,
// then the payload.
std::string Frame(DWORD number, const std::string &payload) {
  std::string f;
  auto put = [&](DWORD v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      f += static_cast<char>(v >> shift);
  };
  put(303);
  put(static_cast<DWORD>(payload.size() + 8));
  put(0xDA1F7AD1u);
  put(number);
  return f + payload;
}

bool Record(CQorRecentNumbers &recent, DWORD number, const std::string &payload) {
  const std::string f = Frame(number, payload);
  return recent.CheckAndRecord(number, reinterpret_cast<const unsigned char *>(f.data()), f.size());
}

size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;  // large blocks are mapped apart
}

// Whether the heap's figures show a block of this size: a sanitizer's
// allocator keeps its blocks out of them.
bool HeapFiguresShow(size_t size) {
  const size_t before = HeapInUse();
  void *block = malloc(size);
  asm volatile("" : : "r"(block) : "memory");
  const bool shown = HeapInUse() >= before + size;
  free(block);
  return shown;
}

TEST(RecentNumbers, RefusesOnlyTheSameNumberWithTheSameFrame) {
  struct Sent {
    DWORD number;
    const char *payload;
  };
  const struct {
    const char *name;
    std::vector<Sent> before;
    Sent now;
    bool refused;
  } cases[] = {
      {"first", {}, {7, "own"}, false},
      {"a repeat", {{7, "own"}}, {7, "own"}, true},
      {"the same number, another frame", {{7, "forged"}}, {7, "own"}, false},
      {"the same frame a byte longer", {{7, "own"}}, {7, "own!"}, false},
      {"the same payload under another number", {{7, "own"}}, {8, "own"}, false},
      {"the latest frame replaces the one before", {{7, "own"}, {7, "forged"}}, {7, "own"}, false},
      {"a repeat of the latest frame", {{7, "own"}, {7, "forged"}}, {7, "forged"}, true},
      {"a repeat after others", {{7, "own"}, {8, "own"}, {9, "own"}, {4000000000u, "own"}}, {7, "own"}, true},
      {"far ahead of the stream", {{1, "own"}, {2, "own"}, {3, "own"}}, {4000000000u, "own"}, false},
      {"the stream on after one far ahead",
       {{1, "own"}, {2, "own"}, {4000000000u, "own"}, {3999999937u, "own"}},
       {3, "own"},
       false},
      {"far behind", {{1000000, "own"}, {1000001, "own"}}, {5, "own"}, false},
      {"a lost number late", {{1, "own"}, {2, "own"}, {3, "own"}, {5, "own"}, {6, "own"}}, {4, "own"}, false},
      {"zero", {{1, "own"}}, {0, "own"}, false},
      {"zero, twice", {{0, "own"}}, {0, "own"}, true},
      {"the highest number, twice", {{0xFFFFFFFFu, "own"}}, {0xFFFFFFFFu, "own"}, true},
      {"the next leaf's first", {{4095, "own"}}, {4096, "own"}, false},
      {"a repeat in the leaf before", {{4095, "own"}, {4096, "own"}, {4097, "own"}}, {4095, "own"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CQorRecentNumbers recent;
    for (const Sent &s : c.before)
      Record(recent, s.number, s.payload);
    EXPECT_EQ(Record(recent, c.now.number, c.now.payload), c.refused);
    EXPECT_EQ(recent.Repeats(), c.refused ? 1u : 0u);
  }
}

TEST(RecentNumbers, ResetForgetsEveryNumber) {
  CQorRecentNumbers recent;
  Record(recent, 9, "own");
  Record(recent, 9, "own");
  recent.Reset();
  EXPECT_EQ(recent.Repeats(), 0u);
  EXPECT_EQ(recent.LeavesInUse(), 0u);
  EXPECT_FALSE(Record(recent, 9, "own"));
}

// The relay numbers its messages 2, 3, 4, ... so another sender can send
// every coming number first: a sweep over the whole history, or a shorter
// one again and again, while the stream goes on. None of the stream's is
// refused, and a replay of the stream's recent frames still is.
TEST(RecentNumbers, ASweepOfTheComingNumbersRefusesNoneOfTheStreams) {
  const struct {
    const char *name;
    DWORD first, last;
    int passes;
  } cases[] = {
      {"the whole history once", 0, CQorRecentNumbers::kLeaves * CQorRecentNumbers::kLeafSpan - 1, 1},
      {"0 to 19999, five times", 0, 19999, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CQorRecentNumbers recent;
    DWORD own = 2;
    size_t refused = 0;
    for (int pass = 0; pass < c.passes; ++pass)
      for (DWORD n = c.first; n <= c.last; ++n) {
        Record(recent, n, "forged");
        // The stream: one of the server's for every 20 forged.
        if (n % 20 == 0)
          refused += Record(recent, own++, "own");
      }
    EXPECT_EQ(refused, 0u);
    EXPECT_LE(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
    const uint32_t before = recent.Repeats();
    for (DWORD n = own - 100; n < own; ++n)
      EXPECT_TRUE(Record(recent, n, "own")) << n;
    EXPECT_EQ(recent.Repeats(), before + 100);
  }
}

// The bound: at most 1 MiB of fingerprints (64 leaves of 4096 numbers, 4
// bytes each), each leaf taken at its first use and kept; numbers all over
// the range, again and again and in the next session, take nothing more.
TEST(RecentNumbers, NeverTakesMoreThanItsBound) {
  constexpr size_t kMiB = size_t(1) << 20;
  const size_t empty = HeapInUse();
  CQorRecentNumbers recent;
  auto flood = [&](DWORD step) {
    for (DWORD i = 0; i < 200000; ++i)
      Record(recent, i * step, "forged");
    EXPECT_EQ(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
  };
  flood(40503u);
  const size_t full = HeapInUse(), grown = full > empty ? full - empty : 0;
  if (HeapFiguresShow(kMiB)) {
    EXPECT_GE(grown, kMiB);
  }
  EXPECT_LE(grown, kMiB + 4096);
  flood(65537u);
  EXPECT_LE(HeapInUse(), full + 4096);
  recent.Reset();
  flood(7919u);
  EXPECT_LE(HeapInUse(), full + 4096);
}

// A million random numbers, one after each of the stream's: the stream loses
// none of its own, its recent numbers stay refused as repeats, and once every
// leaf is in use the memory does not grow.
TEST(RecentNumbers, AMillionRandomNumbersNeitherRefuseTheStreamNorGrowTheMemory) {
  CQorRecentNumbers recent;
  std::mt19937 spray(2024);
  const DWORD kStart = 100000, kCount = 1000000;
  size_t heapFull = 0;
  size_t refused = 0;
  for (DWORD i = 0; i < kCount; ++i) {
    refused += Record(recent, kStart + i, "own");
    Record(recent, spray(), "forged");
    ASSERT_LE(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
    if (i == 1000) {
      ASSERT_EQ(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
      heapFull = HeapInUse();
    }
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_LE(HeapInUse(), heapFull + 4096);
  for (DWORD own = kStart + kCount - 1000; own < kStart + kCount; ++own)
    EXPECT_TRUE(Record(recent, own, "own")) << own;
}

// What is forgotten to keep the bound is what was used longest ago: a leaf
// the stream keeps using survives any number of others.
TEST(RecentNumbers, TheLeafUsedLongestAgoIsForgotten) {
  CQorRecentNumbers recent;
  const DWORD span = CQorRecentNumbers::kLeafSpan;
  Record(recent, 5, "own");         // used once, long ago
  Record(recent, span + 5, "own");  // the stream's leaf
  for (DWORD i = 0; i < 10 * CQorRecentNumbers::kLeaves; ++i) {
    Record(recent, (i + 2) * span, "own");
    Record(recent, span + 6 + i, "own");
  }
  EXPECT_LE(recent.LeavesInUse(), CQorRecentNumbers::kLeaves);
  EXPECT_TRUE(Record(recent, span + 5, "own"));
  EXPECT_FALSE(Record(recent, 5, "own"));
}

}  // namespace

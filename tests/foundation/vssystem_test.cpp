/*
 * Exercises the foundation system layer with GoogleTest. It covers zero-filled aligned heap blocks
 * and their failure cases, and the per-thread allocation record that VsMemoryUsedRecordClean
 * frees. It also covers UTF-8 and wide conversion (checked against an external Python process),
 * start/stop counting of the library, the clock, interlocked counters, time text, random numbers
 * and byte-order helpers. The memory-record fixture initializes the library before a test records
 * anything, then stops recording and uninitializes afterwards. The start/stop test installs a
 * process-exit hook and removes it before it re-initializes.
 */
#include "foundation/vssystem.h"

#include "foundation/vsstring.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <endian.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

namespace {

// Masks the low four bits of the address; any set bit means the pointer is off a 16-byte boundary,
// e.g. 0x1008 & 15 is 8.
bool Aligned16(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// Stops at the first nonzero byte; with n of zero the loop never runs and the result is true,
// which is how the size-0 case below passes.
bool AllZero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0)
      return false;
  return true;
}

// ---- Heap ------------------------------------------------------------------

TEST(VsAllocTest, BlocksAreZeroFilledAnd16ByteAligned) {
  // Sizes straddle the 16-byte granule (15, 16, 17) and add zero and a page, so rounding and the
  // empty request are both checked; even size 0 must give a non-null, aligned pointer.
  for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}}) {
    void *p = VsAlloc(size);
    ASSERT_NE(p, nullptr) << "size " << size;
    EXPECT_TRUE(Aligned16(p)) << "size " << size;
    EXPECT_TRUE(AllZero(p, size)) << "size " << size;
    // Writing every byte shows the full requested size is usable before the block is released.
    memset(p, 0xAB, size);
    operator delete(p);  // a VsAlloc block may be released by operator delete
  }
}

// Plain new of a 16-aligned struct and of a 5-byte char array must land on 16-byte boundaries; the
// 64-aligned type exceeds the default new alignment, so C++17 routes it to the align_val_t
// overload, which must honour 64.
TEST(VsAllocTest, ReplacedOperatorNewAlignsEveryObject) {
  struct alignas(16) Wide {
    long double value;
    std::atomic<int64_t> counter;
  };
  std::vector<std::unique_ptr<Wide>> objects;
  for (int i = 0; i < 32; ++i) {
    objects.emplace_back(new Wide{static_cast<long double>(i), {i}});
    EXPECT_TRUE(Aligned16(objects.back().get())) << "object " << i;
    objects.back()->counter.fetch_add(1);
  }
  std::unique_ptr<char[]> bytes(new char[5]);
  EXPECT_TRUE(Aligned16(bytes.get()));
  struct alignas(64) Line {
    char bytes[64];
  };
  std::unique_ptr<Line> line(new Line);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(line.get()) % 64, 0u);
}

// Captureless lambdas convert to plain function pointers, so one table can hold calls with
// different arguments. The calloc counts multiply past the limit: 0x10000 * 0x10001 is
// 0x100010000, above the 0xFFFFFFFF request that also fails, SIZE_MAX / 2 * 3 overflows size_t,
// and 2^32 * 2^32 wraps to zero on 64-bit.
TEST(VsAllocTest, HugeAndOverflowingRequestsGiveNull) {
  struct Case {
    const char *name;
    void *(*call)();
  } cases[] = {
      {"VsAlloc(0xFFFFFFFF)", [] { return VsAlloc(0xFFFFFFFFu); }},
      {"VsAlloc(SIZE_MAX)", [] { return VsAlloc(SIZE_MAX); }},
      {"VsAlloc(SIZE_MAX - 3)", [] { return VsAlloc(SIZE_MAX - 3); }},
      {"safe_malloc(0xFFFFFFF0)", [] { return safe_malloc(0xFFFFFFF0u); }},
      {"safe_calloc(0x10000, 0x10001)", [] { return safe_calloc(0x10000, 0x10001); }},
      {"safe_calloc(SIZE_MAX / 2, 3)", [] { return safe_calloc(SIZE_MAX / 2, 3); }},
      {"safe_calloc(0x100000000, 0x100000000)",
       [] { return safe_calloc(size_t{1} << 32, size_t{1} << 32); }},
  };
  for (const Case &c : cases) {
    void *p = c.call();
    EXPECT_EQ(p, nullptr) << c.name;
    // safe_free is always handed the null result here, so freeing null must do nothing.
    safe_free(p);
  }
  void *block = VsAlloc(8);
  ASSERT_NE(block, nullptr);
  // The result is compared, not assigned back, so block still holds the original pointer that the
  // write and free below rely on.
  EXPECT_EQ(VsRealloc(block, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(safe_realloc(block, SIZE_MAX), nullptr);
  // The block survives a failed resize.
  static_cast<char *>(block)[7] = 'x';
  _Vs_SmartFree(block);
}

TEST(VsAllocTest, ThrowingNewReportsExhaustion) {
  // volatile keeps the size from being treated as a constant, so the request reaches the allocator
  // at run time.
  volatile size_t huge = size_t{0xFFFFFFFFu};
  EXPECT_THROW(
      {
        char *p = new char[huge];
        delete[] p;
      },
      std::bad_alloc);
  // The nothrow form reports the same failure as null instead of throwing; delete[] of null does
  // nothing.
  char *q = new (std::nothrow) char[huge];
  EXPECT_EQ(q, nullptr);
  delete[] q;
}

TEST(VsAllocTest, ReallocKeepsContentsAndZeroesGrownTail) {
  unsigned char *p = static_cast<unsigned char *>(VsAlloc(4));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abcd", 4);
  // Shrink, dirtying what falls away, then grow past the old size.
  p = static_cast<unsigned char *>(VsRealloc(p, 2));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(VsAllocSize(p), 2u);
  // Shrinking to 2 made VsAllocSize report 2, so growing to 4096 must zero bytes 2 through 4095,
  // including the two that held 'c' and 'd' before the shrink.
  unsigned char *grown = static_cast<unsigned char *>(VsRealloc(p, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(Aligned16(grown));
  EXPECT_EQ(memcmp(grown, "ab", 2), 0);
  EXPECT_TRUE(AllZero(grown + 2, 4094)) << "bytes added by growing must read as zero";
  // A null pointer makes VsRealloc a fresh allocation, still zero-filled.
  void *fresh = VsRealloc(nullptr, 10);
  EXPECT_TRUE(AllZero(fresh, 10));
  safe_free(fresh);
  safe_free(grown);
}

// _Vs_SmartFree sets the caller's variable to null, so repeating it on the same variable is a
// no-op. safe_free takes the pointer by value and leaves the variable unchanged.
TEST(VsAllocTest, SmartFreeNullsTheCallersPointer) {
  char *p = static_cast<char *>(VsAlloc(10));
  ASSERT_NE(p, nullptr);
  _Vs_SmartFree(p);
  EXPECT_EQ(p, nullptr);
  _Vs_SmartFree(p);  // null: nothing to free
  EXPECT_EQ(p, nullptr);
  void *q = safe_malloc(3);
  void *copy = q;
  safe_free(q);
  EXPECT_EQ(q, copy) << "safe_free leaves the caller's variable";
}

TEST(VsAllocTest, TaggedNewZeroFills) {
  TVsMemSetAlloc tag;
  // Placement new with a TVsMemSetAlloc tag selects a zero-filling overload; the matching tagged
  // operator delete[] releases it and must also accept null.
  unsigned char *a = new (&tag) unsigned char[33];
  EXPECT_TRUE(AllZero(a, 33));
  operator delete[](a, &tag);
  operator delete[](nullptr, &tag);
}

// ---- Memory-use record -----------------------------------------------------

// Bytes the C library's allocator holds for the program (heap and mapped blocks).
size_t HeapInUse() {
  // mallinfo2 has size_t fields, so totals cannot wrap at 4 GiB; uordblks counts heap bytes in use
  // and hblkhd bytes in mmap'd blocks, where a 256 KiB request above glibc's default mmap
  // threshold goes.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

constexpr size_t kBig = 256 * 1024;

class MemoryRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording needs an initialized library; a thread's record exists only while it is, as the
    // start/stop test shows.
    VsUtilsInitialize();
    // Sanitizer allocators keep their own books; they check the frees themselves.
    size_t before = HeapInUse();
    void *probe = VsAlloc(kBig);
    // Only if one kBig block raises the total by at least kBig are later byte-count checks
    // meaningful; otherwise counted_ stays false and they are skipped.
    counted_ = HeapInUse() >= before + kBig;
    _Vs_SmartFree(probe);
  }
  void TearDown() override {
    // Stopping here also covers a test that failed between Start and Stop, so Uninitialize and
    // later tests see no active record.
    VsMemoryUsedRecordStop();
    VsUtilsUninitialize();
  }
  // What Clean gave back, in bytes.
  size_t CleanFrees() {
    size_t before = HeapInUse();
    VsMemoryUsedRecordClean();
    // Bytes released by Clean, read as the drop in the total; used only when counted_ is true.
    return before - HeapInUse();
  }
  bool counted_ = false;
};

TEST_F(MemoryRecordTest, CleanFreesExactlyTheBlocksStillRecorded) {
  VsMemoryUsedRecordStart();
  void *a = VsAlloc(kBig);
  void *b = VsAlloc(kBig);
  void *c = VsAlloc(kBig);
  VsMemoryUsedRecordStop();
  // Allocated after Stop, so it never enters the record even though a and c are still in it.
  void *unrecorded = VsAlloc(kBig);
  // Freeing a recorded block must drop it from the record, or Clean would free b a second time.
  _Vs_SmartFree(b);
  // a and c go; b (already freed) and the unrecorded block stay out of it. Under
  // the sanitizers a leak or a double free is reported as well.
  size_t freed = CleanFrees();
  if (counted_) {
    // Each kBig block adds at least kBig plus allocator overhead: freeing exactly a and c lands in
    // [2*kBig, 3*kBig), while also freeing b or the unrecorded block would reach 3*kBig.
    EXPECT_GE(freed, 2 * kBig);
    EXPECT_LT(freed, 3 * kBig);
  }
  // Writing the whole block would fault or be flagged if Clean had released it.
  memset(unrecorded, 1, kBig);  // still ours
  _Vs_SmartFree(unrecorded);
  (void)a;
  (void)c;
}

TEST_F(MemoryRecordTest, FreeingFirstOrLastKeepsTheListWhole) {
  struct Case {
    const char *name;
    int freed;
  } cases[] = {{"first", 0}, {"middle", 1}, {"last", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VsMemoryUsedRecordStart();
    // Larger than what the allocator caches per thread, so a free shows at once.
    void *blocks[3] = {VsAlloc(2000), VsAlloc(2000), VsAlloc(2000)};
    // Freeing the head, an interior node or the tail must relink the record; a broken link would
    // lose a block or free one twice at Clean.
    _Vs_SmartFree(blocks[c.freed]);
    void *after = VsAlloc(2000);  // appended behind the survivors
    void *resized = nullptr;
    // Only the first surviving block is grown: blocks[1] in the "first" case, blocks[0] otherwise.
    for (void *&b : blocks)
      if (b != nullptr) {
        resized = b = VsRealloc(b, 8000);  // re-recorded at its new place
        break;
      }
    ASSERT_NE(resized, nullptr);
    VsMemoryUsedRecordStop();
    // Two survivors (one of them grown) and the block after them.
    size_t freed = CleanFrees();
    if (counted_) {
      // For "first": blocks[1] grown to 8000, blocks[2] at 2000 and after at 2000 give 12000
      // bytes; the upper bound allows 256 bytes of overhead for each of the three blocks.
      EXPECT_GE(freed, 2000u + 8000u + 2000u);
      EXPECT_LT(freed, 2000u + 8000u + 2000u + 3 * 256u);
    }
    (void)after;
  }
}

// ---- Strings ---------------------------------------------------------------

TEST(VsStrDupTest, DuplicatesNarrowAndWide) {
  // Null input of either width gives null rather than an empty copy.
  EXPECT_EQ(VsStrDup(static_cast<const char *>(nullptr)), nullptr);
  EXPECT_EQ(VsStrDup(static_cast<const wchar_t *>(nullptr)), nullptr);
  char *n = VsStrDup("hello");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "hello");
  // VsAllocSize counts the terminator: five chars plus one is 6; the two-character wide copy takes
  // 3 wchar_t.
  EXPECT_EQ(VsAllocSize(n), 6u);
  wchar_t *w = VsStrDup(L"h\u00e9");
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w, L"h\u00e9");
  EXPECT_EQ(VsAllocSize(w), 3 * sizeof(wchar_t));
  // As with operator delete in the first test, delete[] is expected to release a VsStrDup block.
  delete[] n;
  _Vs_SmartFree(w);
  char *room = nullptr;
  // VsAllocateString reserves length plus one zeroed character: 7 gives 8 bytes, 2 wide gives 3
  // wchar_t.
  VsAllocateString(room, 7);
  ASSERT_NE(room, nullptr);
  EXPECT_TRUE(AllZero(room, 8));
  _Vs_SmartFree(room);
  wchar_t *wroom = nullptr;
  VsAllocateString(wroom, 2);
  ASSERT_NE(wroom, nullptr);
  EXPECT_EQ(VsAllocSize(wroom), 3 * sizeof(wchar_t));
  _Vs_SmartFree(wroom);
}

// The code point rules are tabled with the string decoder (one codec serves
// both); here, that the whole text is converted and the empty forms.
TEST(VsConvertTest, Utf8ToWideConvertsTheWholeText) {
  wchar_t *w = VsConvertToWCHAR("a\xc3\xa9\x80\xf0\x9f\x98\x80z");
  ASSERT_NE(w, nullptr);
  // The five expected code points show a stray byte turning into one U+FFFD while conversion goes
  // on to the final 'z'.
  EXPECT_EQ(std::wstring(w), std::wstring({L'a', wchar_t(0xE9), wchar_t(0xFFFD), wchar_t(0x1F600), L'z'}));
  _Vs_SmartFree(w);
  EXPECT_EQ(VsConvertToWCHAR(static_cast<const char *>(nullptr)), nullptr);
  // An empty UTF-8 string gives null, while the empty wide string below gives an empty narrow
  // string: the two directions differ.
  EXPECT_EQ(VsConvertToWCHAR(""), nullptr);
}

TEST(VsConvertTest, WideToUtf8Table) {
  struct Case {
    const char *name;
    std::u32string wide;
    std::string utf8;
  } cases[] = {
      {"ascii", U"Az", "Az"},
      {"bounds", U"\x7f\x80\x7ff\x800\xffff\x10000\x10ffff",
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"emoji", U"\x1f600", "\xf0\x9f\x98\x80"},
      {"surrogate", std::u32string(1, 0xD800), "\xef\xbf\xbd"},
      {"above U+10FFFF", std::u32string(1, 0x110000), "\xef\xbf\xbd"},
  };
  for (const Case &c : cases) {
    // Copying the u32string into std::wstring relies on a 32-bit wchar_t, as on Linux, so each
    // code point stays one unit. The lone surrogate and the value above U+10FFFF must both become
    // the same three-byte replacement.
    std::wstring wide(c.wide.begin(), c.wide.end());
    char *n = VsConvertToCHAR(wide.c_str());
    ASSERT_NE(n, nullptr) << c.name;
    EXPECT_EQ(std::string(n), c.utf8) << c.name;
    _Vs_SmartFree(n);
  }
  char *empty = VsConvertToCHAR(L"");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  _Vs_SmartFree(empty);
  // out starts as a non-null sentinel, so the test can see the two-argument VsStrDup write null
  // for a null source.
  char *out = reinterpret_cast<char *>(1);
  VsStrDup(out, static_cast<const wchar_t *>(nullptr));
  EXPECT_EQ(out, nullptr);
}

// Random byte strings, rich in lead and continuation bytes, decoded by us and
// by Python's UTF-8 codec (errors="replace"), which follows the same
// longest-valid-prefix rule; valid text must also re-encode byte for byte.
TEST(VsConvertTest, Utf8AgreesWithPythonsCodec) {
  // A fixed seed gives the same 3000 inputs on every run, so a failing row number can be
  // reproduced.
  std::mt19937 rng(20261214);
  const unsigned char pool[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF, 0x20};
  const char *const validPieces[] = {"A",        "\xc2\x80",         "\xdf\xbf",         "\xe0\xa0\x80",
                                     "\xed\x9f\xbf", "\xee\x80\x80",     "\xef\xbf\xbf",     "\xf0\x90\x80\x80",
                                     "\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    size_t length = 1 + rng() % 8;
    for (size_t j = 0; j < length; ++j) {
      // Every third row uses only whole valid pieces, which guarantees 1000 valid rows for the
      // re-encoding check at the end.
      if (i % 3 == 0)
        text += validPieces[rng() % (sizeof validPieces / sizeof validPieces[0])];
      else
        text.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    }
    inputs.push_back(text);
  }
  char path[] = "/tmp/vssystem_utf8_XXXXXX";
  // mkstemp fills in the XXXXXX and opens the file; each input goes out as one hex line, so bytes
  // that are not text pass through unchanged.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  for (const std::string &text : inputs) {
    for (unsigned char c : text)
      fprintf(f, "%02x", c);
    fprintf(f, "\n");
  }
  fclose(f);
  // The system python: a version-manager shim first on PATH takes seconds to start.
  std::string command = std::string(access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                        std::string(" -c 'import sys\nfor l in open(sys.argv[1]):\n"
                                    " b=bytes.fromhex(l.strip()); s=b.decode(\"utf-8\",\"replace\")\n"
                                    " print(\" \".join(\"%x\" % ord(c) for c in s), int(\"\\ufffd\" not in s))' ") +
                        path;
  // For each line Python prints the decoded code points in hex, then 1 if no U+FFFD appeared (the
  // input was valid) or 0.
  FILE *py = popen(command.c_str(), "r");
  ASSERT_NE(py, nullptr);
  char line[512];
  size_t row = 0, valid = 0;
  // Rows pair with inputs by order; reading stops at whichever ends first, and the count check at
  // the end catches a short answer.
  while (fgets(line, sizeof line, py) != nullptr && row < inputs.size()) {
    std::vector<unsigned long> expected;
    char *p = line;
    char *end;
    while (true) {
      // strtoul stops when no hex digit follows (end == p), which happens at the newline.
      unsigned long v = strtoul(p, &end, 16);
      if (end == p)
        break;
      expected.push_back(v);
      p = end;
    }
    bool isValid = expected.back() == 1;  // the last number is the validity flag
    expected.pop_back();
    const std::string &text = inputs[row];
    wchar_t *wide = VsConvertToWCHAR(text.c_str());
    std::vector<unsigned long> got;
    for (const wchar_t *w = wide; w != nullptr && *w != 0; ++w)
      got.push_back(static_cast<unsigned long>(*w));
    EXPECT_EQ(got, expected) << "row " << row;
    // The bounded sequence check walks exactly the texts python finds valid.
    bool walks = true;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    // Steps through the text by each sequence length; a zero length marks an invalid or truncated
    // sequence and ends the walk false. The remaining count bounds each lookup, so a lead byte
    // near the end is not read past.
    for (size_t at = 0, n = 0; walks && at < text.size(); at += n)
      walks = (n = VsUTF8SequenceLength(bytes + at, text.size() - at)) != 0;
    EXPECT_EQ(walks, isValid) << "row " << row;
    if (isValid) {
      ++valid;
      // Valid text must round-trip byte for byte through wide and back.
      char *back = VsConvertToCHAR(wide);
      EXPECT_STREQ(back, text.c_str()) << "row " << row;
      _Vs_SmartFree(back);
    }
    _Vs_SmartFree(wide);
    ++row;
  }
  pclose(py);
  unlink(path);
  EXPECT_EQ(row, inputs.size()) << "python3 did not answer every row";
  EXPECT_GE(valid, 1000u) << "too few valid rows to check re-encoding";
}

// ---- Library start and stop ------------------------------------------------

int g_exitHookCalls = 0;

TEST(VsUtilsInitializeTest, OnlyTheLastUninitializeEndsTheLibrary) {
  // The hook is expected to run exactly once, when the last Uninitialize ends the library; here it
  // only counts calls.
  VsInternal_SetProcessExitHook([] { ++g_exitHookCalls; });
  EXPECT_FALSE(VsInternal_IsInitialized());
  VsUtilsInitialize();
  // VsUtilsInitialize returns how many calls came before it: 0 for the first, 1 here.
  EXPECT_EQ(VsUtilsInitialize(), 1) << "the second call reports one earlier call";
  EXPECT_TRUE(VsInternal_IsInitialized());
  // Uninitialize returns the calls still outstanding: two starts minus one leaves 1; the last call
  // returns 0xFFFFFFFF and ends the library.
  EXPECT_EQ(VsUtilsUninitialize(), 1u);
  EXPECT_EQ(g_exitHookCalls, 0);
  EXPECT_TRUE(VsInternal_IsInitialized());
  // recorded enters a record that ends with the library, so it is freed by hand below, not by
  // Clean.
  VsMemoryUsedRecordStart();
  void *recorded = VsAlloc(8);
  EXPECT_EQ(VsUtilsUninitialize(), 0xFFFFFFFFu);
  EXPECT_EQ(g_exitHookCalls, 1);
  EXPECT_FALSE(VsInternal_IsInitialized());
  // Without the library the thread has no record: nothing is recorded or cleaned.
  VsMemoryUsedRecordStart();
  void *unrecorded = VsAlloc(8);
  VsMemoryUsedRecordClean();
  _Vs_SmartFree(unrecorded);
  _Vs_SmartFree(recorded);
  // Clearing the hook before re-initializing keeps later tests from calling into g_exitHookCalls.
  VsInternal_SetProcessExitHook(nullptr);
  // A new start gives every thread a fresh, empty record.
  VsUtilsInitialize();
  // A fresh record must be empty: recorded was already freed by hand, so a leftover entry would
  // mean a second free.
  VsMemoryUsedRecordClean();
  VsUtilsUninitialize();
}

// ---- Clock -----------------------------------------------------------------

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Truncating milliseconds: 5 s and 999999999 ns give 5999.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

TEST(VsClockTest, TickIsTheMonotonicClockInMilliseconds) {
  uint64_t before = MonotonicMs();
  uint64_t tick = VsGetClockTick();
  uint64_t after = MonotonicMs();
  // One millisecond of slack each way allows for VsGetClockTick rounding differently from
  // MonotonicMs.
  EXPECT_GE(tick + 1, before);
  EXPECT_LE(tick, after + 1);
  EXPECT_LE(VsGetStartClockTick(), tick);
  EXPECT_GT(VsGetStartClockTick(), 0u);
  EXPECT_EQ(VsGetOS(), 8u);
}

TEST(VsClockTest, InterlockedCountersAreAtomic) {
  volatile LONG counter = 0;
  std::vector<std::thread> threads;
  // Each iteration nets +1, so 4 threads times 20000 give 80000; a non-atomic add would lose
  // updates and leave less.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        VsInterlockedIncrement(&counter);
        VsInterlockedIncrement(&counter);
        VsInterlockedDecrement(&counter);
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(counter, 80000);
  // Both calls return the new value, as the Win32 interlocked calls do.
  EXPECT_EQ(VsInterlockedDecrement(&counter), 79999);
  EXPECT_EQ(VsInterlockedIncrement(&counter), 80000);
}

TEST(VsClockTest, TimeToTextLayout) {
  // Expected texts from Python's time.gmtime with the same layout.
  struct Case {
    uint32_t seconds;
    const char *text;
  } cases[] = {
      {0, "Thu Jan  1  0: 0: 0 1970\n"},
      {1104761109, "Mon Jan  3 14: 5: 9 2005\n"},
      {951868799, "Tue Feb 29 23:59:59 2000\n"},
      {0xFFFFFFFFu, "Sun Feb  7  6:28:15 2106\n"},
  };
  // The layout pads day, hour, minute and second to two characters with spaces, not zeros, so
  // 14:05:09 prints as "14: 5: 9"; 0xFFFFFFFF checks that seconds stay unsigned past 2038.
  for (const Case &c : cases) {
    char text[64];
    ASSERT_TRUE(VsInternal_TimeToText(c.seconds, text, sizeof text)) << c.seconds;
    EXPECT_STREQ(text, c.text) << c.seconds;
    // VsTimeToString must give the same text as the bounded VsInternal_TimeToText.
    EXPECT_STREQ(static_cast<const char *>(VsTimeToString(c.seconds)), c.text) << c.seconds;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t utc = VsTime(false);
  // One second of slack, since the two clocks are read at different moments.
  EXPECT_LE(std::llabs(utc - static_cast<int64_t>(now.tv_sec)), 1) << "VsTime(false) counts UTC seconds";
}

// ---- Random numbers --------------------------------------------------------

TEST(VsRandomTest, RangeEdges) {
  // Each row is VsRandom(high, low) with results expected in [min, max]: high is exclusive (6, 1
  // gives 1..5), equal or adjacent bounds give low alone, and 10 below 0xFFFFFFF0 wraps through
  // zero to 9.
  struct Case {
    uint32_t high, low, min, max;
  } cases[] = {
      {6, 1, 1, 5}, {5, 5, 5, 5}, {6, 5, 5, 5}, {2, 0, 0, 1}, {0xFFFFFFFFu, 0, 0, 0xFFFFFFFEu},
      {10, 0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFF0u + 25},  // wraps like the unsigned range
  };
  for (const Case &c : cases) {
    // Every value is tracked only for ranges of at most 64, so that 2000 draws surely hit each
    // one; wider ranges get the bounds check alone.
    std::vector<bool> seen(c.max - c.min + 1 <= 64 ? c.max - c.min + 1 : 0);
    for (int i = 0; i < 2000; ++i) {
      uint32_t v = VsRandom(c.high, c.low);
      // Unsigned v - min is the wrapped distance from min, so one comparison checks both bounds:
      // in the wrapped row v = 3 gives 19, within 25.
      ASSERT_LE(v - c.min, c.max - c.min) << "VsRandom(" << c.high << ", " << c.low << ") gave " << v;
      if (!seen.empty())
        seen[v - c.min] = true;
    }
    for (size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(seen[i]) << "VsRandom(" << c.high << ", " << c.low << ") never gave " << c.min + i;
  }
}

TEST(VsRandomTest, BytesUseEveryBitAndGuidsDiffer) {
  std::vector<unsigned char> bytes(1 << 20);
  VsRandom(bytes.data(), bytes.size());
  size_t high[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < bytes.size(); ++i)
    high[i % 4] += bytes[i] >= 0x80;
  for (int lane = 0; lane < 4; ++lane)
    EXPECT_NEAR(static_cast<double>(high[lane]) / (bytes.size() / 4), 0.5, 0.01) << "byte lane " << lane;
  VsRandom(nullptr, 16);  // nothing for a null buffer
  _GUID a, b;
  EXPECT_EQ(VsCreateGUID(a), S_OK);
  EXPECT_EQ(VsCreateGUID(b), S_OK);
  // Successive GUIDs must differ.
  EXPECT_NE(a, b);
}

// ---- Byte order ------------------------------------------------------------

TEST(VsByteOrderTest, BufferReversal) {
  const unsigned char source[4] = {0x01, 0x02, 0x03, 0x04};
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The whole buffer is reversed into out, and converting back restores the source.
  VsHostToNetworkByteOrder(out, source, 4);
  const unsigned char reversed[4] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(memcmp(out, reversed, 4), 0);
  unsigned char back[4];
  VsNetworkByteOrderToHost(back, out, 4);
  EXPECT_EQ(memcmp(back, source, 4), 0);
  unsigned char untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // A null source, a zero length or a null destination must each leave memory unwritten.
  VsHostToNetworkByteOrder(untouched, nullptr, 4);
  VsHostToNetworkByteOrder(untouched, source, 0);
  VsHostToNetworkByteOrder(nullptr, source, 4);
  for (unsigned char b : untouched)
    EXPECT_EQ(b, 0xEE);
  unsigned char one = 0;
  // A single byte reverses to itself.
  VsMemReverseCopy(&one, source, 1);
  EXPECT_EQ(one, 0x01);
}

TEST(VsByteOrderTest, ScalarsMatchTheSystemConversions) {
  EXPECT_EQ(VsHostToNetworkByteOder(static_cast<unsigned short>(0x1234)), htons(0x1234));
  // 0x1280 swaps to 0x8012, negative as a short, so results are cast to the unsigned width before
  // comparing with htons, htonl, ntohl or be64toh.
  EXPECT_EQ(static_cast<uint16_t>(VsHostToNetworkByteOder(static_cast<short>(0x1280))), htons(0x1280));
  EXPECT_EQ(static_cast<uint16_t>(VsNetworkByteOrderToHost(static_cast<short>(-2))), ntohs(0xFFFE));
  EXPECT_EQ(static_cast<uint32_t>(VsHostToNetworkByteOder(0x12345680)), htonl(0x12345680));
  EXPECT_EQ(static_cast<uint32_t>(VsNetworkByteOrderToHost(-0x12345680)),
            ntohl(static_cast<uint32_t>(-0x12345680)));
  EXPECT_EQ(VsNetworkByteOrderToHost(0x89ABCDEFu), ntohl(0x89ABCDEFu));
  EXPECT_EQ(VsNetworkByteOrderToHost(0x0102030405060780ull), be64toh(0x0102030405060780ull));
}

}  // namespace

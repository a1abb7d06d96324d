// Helper run by syscalls_test under faketime, prlimit and the like; prints
// what it measured on stdout.
#include "foundation/vssystem.h"
#include "portability/syscalls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

// Each byte becomes two lowercase hex digits and each call ends its line, so the test can compare
// one value per output line across two runs.
void PrintHex(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    printf("%02x", p[i]);
  printf("\n");
}

// nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes for
// the remainder instead of starting over.
void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Samples each clock every 10 ms; prints, per clock, the number of samples
// that went backwards and the largest forward gap in milliseconds; the wall
// clock shows whether the steps happened.
int Steps(long durationMs, const char *readyFile) {
  // last is -1 until the first sample, back counts samples lower than the one before, and gap
  // holds the largest forward step seen.
  struct Clock {
    const char *name;
    int64_t last;
    int back;
    int64_t gap;
  } clocks[4] = {{"tick", -1, 0, 0}, {"count", -1, 0, 0}, {"qpc", -1, 0, 0}, {"wall", -1, 0, 0}};
  for (long t = 0; t < durationMs; t += 10) {
    LARGE_INTEGER qpc;
    QueryPerformanceCounter(&qpc);
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    // Each clock is compared only with its own previous sample, so the four need not share an
    // origin.
    int64_t now[4] = {static_cast<int64_t>(VsGetClockTick()), static_cast<int64_t>(GetTickCount()),
                      qpc.QuadPart / 1000, static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000};
    for (int i = 0; i < 4; ++i) {
      // The first sample only seeds last; an equal sample counts neither as a step back nor as a
      // gap.
      if (clocks[i].last >= 0) {
        if (now[i] < clocks[i].last)
          ++clocks[i].back;
        else if (now[i] - clocks[i].last > clocks[i].gap)
          clocks[i].gap = now[i] - clocks[i].last;
      }
      clocks[i].last = now[i];
    }
    if (t == 0 && readyFile != nullptr) {
      // Tells the test that sampling runs, so it can step the clock now.
      FILE *f = fopen(readyFile, "w");
      if (f != nullptr)
        fclose(f);
    }
    // Sampling is about every 10 ms plus loop time, so durationMs 2000 gives about 200 samples.
    SleepMs(10);
  }
  // Four lines in the fixed order tick, count, qpc, wall, each as "name back gap", which the test
  // parses with sscanf.
  for (const Clock &c : clocks)
    printf("%s %d %lld\n", c.name, c.back, static_cast<long long>(c.gap));
  return 0;
}

}  // namespace

// argv[1] picks the mode; a missing or unknown mode exits 2, and a failed random source exits 1.
int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  if (strcmp(argv[1], "time") == 0) {
    SYSTEMTIME l, u;
    GetLocalTime(&l);
    GetSystemTime(&u);
    // Local time first, then UTC, with the field order matching the date format the test compares
    // against.
    for (const SYSTEMTIME *s : {&l, &u})
      printf("%d,%d,%d,%d,%d,%d,%d\n", s->wYear, s->wMonth, s->wDayOfWeek, s->wDay, s->wHour, s->wMinute,
             s->wSecond);
    printf("%lld %lld\n", static_cast<long long>(VsTime(true)), static_cast<long long>(VsTime(false)));
    return 0;
  }
  if (strcmp(argv[1], "steps") == 0)
    return Steps(argc > 2 ? atol(argv[2]) : 1000, argc > 3 ? argv[3] : nullptr);
  if (strcmp(argv[1], "random") == 0) {
    unsigned char bytes[16];
    HCRYPTPROV provider = 0;
    CryptAcquireContext(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    if (!CryptGenRandom(provider, sizeof bytes, bytes))
      return 1;
    PrintHex(bytes, sizeof bytes);
    VsRandom(bytes, sizeof bytes);
    PrintHex(bytes, sizeof bytes);
    GUID guid;
    if (VsCreateGUID(guid) != S_OK)
      return 1;
    PrintHex(reinterpret_cast<unsigned char *>(&guid), sizeof guid);
    printf("%08x\n", VsRandom(0xFFFFFFFFu, 0));
    return 0;
  }
  if (strcmp(argv[1], "exhaust") == 0) {
    std::vector<char *> blocks;
    // Reserving the vector first keeps push_back from growing it while memory is nearly gone, so
    // only the 1 MiB blocks can throw.
    blocks.reserve(100000);
    try {
      for (;;)
        blocks.push_back(new char[1 << 20]);
    } catch (const std::bad_alloc &) {
      // Each block is 1 MiB, so the block count is the MiB reached before the limit.
      printf("bad_alloc after %zu MiB\n", blocks.size());
    }
    for (char *b : blocks)
      delete[] b;
    return 0;
  }
  return 2;
}

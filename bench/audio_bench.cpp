// Completion jitter of 20 ms playback and capture headers on the emulated device
// (lateness against the ideal timeline, p50/p99) and the CPU time the two poll
// threads spend per second of audio. Usage: bench_audio [seconds, default 30]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "portability/fakeoss.h"
#include "portability/sounddev.h"
#include "portability/wave.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the given CPU clock and turns its seconds and nanoseconds into one value in seconds.
double CpuSeconds(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Yields 0 when the thread's clock cannot be had, so that thread then adds nothing to the
// subtraction made later.
double ThreadCpu(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0)
    return 0;
  return CpuSeconds(id);
}

// Sorts its own copy and indexes it directly: with 1500 headers, p50 is entry 750 and p99 entry
// 1485. An empty list prints nothing.
void Report(const char *what, std::vector<double> late) {
  std::sort(late.begin(), late.end());
  if (late.empty())
    return;
  printf("%-9s headers %5zu  lateness p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n", what, late.size(),
         late[late.size() / 2], late[late.size() * 99 / 100], late.back());
}

} // namespace

int main(int argc, char **argv) {
  // atoi gives 0 for text that is not a number, so a bad or out-of-range argument runs 30 seconds.
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  if (seconds < 1 || seconds > 3600)
    seconds = 30;
  // 320 bytes are 160 16-bit mono samples at 8000 Hz, which is 20 ms, so there are 50 blocks per
  // second.
  const int blocks = seconds * 50, kLen = 320, kAhead = 6, kCapQueue = 8;
  FakeOssConfig cfg;
  FakeOssNode node;
  cfg.nodes = {node};
  FakeOssInstall(cfg);
  InitUnixAudio();
  tWAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  HWAVEIN in = nullptr;
  HWAVEOUT out = nullptr;
  if (waveInOpen(&in, 0, &f, 0, 0, 0) || waveOutOpen(&out, 0, &f, 0, 0, 0)) {
    fprintf(stderr, "cannot open the emulated device\n");
    return 1;
  }
  // Every playback header points at the same silent buffer, while each capture header owns its own
  // 320-byte slice.
  std::vector<char> play(kLen, 0), cap(static_cast<size_t>(kCapQueue) * kLen);
  std::vector<WAVEHDR> ph(blocks), ch(kCapQueue);
  std::vector<double> play_late, cap_late;
  for (auto &h : ph) {
    memset(static_cast<void *>(&h), 0, sizeof h);
    h.lpData = play.data();
    h.dwBufferLength = kLen;
  }
  for (int i = 0; i < kCapQueue; ++i) {
    memset(static_cast<void *>(&ch[i]), 0, sizeof ch[i]);
    ch[i].lpData = &cap[static_cast<size_t>(i) * kLen];
    ch[i].dwBufferLength = kLen;
    waveInAddBuffer(in, &ch[i], sizeof ch[i]);
  }
  pthread_t self = pthread_self();
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  Clock::time_point t0 = Clock::now();
  // Header n should ideally complete at 20*(n+1) ms. If header 0 is seen done at 23.5 ms, it is
  // 3.5 ms late. The 1 ms sleep limits this resolution.
  std::thread poller([&] {
    int next_play = 0, captured = 0, slot = 0;
    while (!stop) {
      auto now = Clock::now();
      double ms = std::chrono::duration<double, std::milli>(now - t0).count();
      // Comparing against written keeps the poller from reading headers that have not been
      // submitted yet.
      while (next_play < written.load() && (ph[next_play].dwFlags.load() & WHDR_DONE)) {
        play_late.push_back(ms - 20.0 * (next_play + 1));
        ++next_play;
      }
      // Capture headers complete in ring order; each one is cleared and queued again so eight stay
      // queued.
      while (ch[slot].dwFlags.load() & WHDR_DONE) {
        cap_late.push_back(ms - 20.0 * (captured + 1));
        ++captured;
        ch[slot].dwFlags.store(0);
        waveInAddBuffer(in, &ch[slot], sizeof ch[slot]);
        slot = (slot + 1) % kCapQueue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  pthread_t poller_id = poller.native_handle();
  // Process CPU minus this thread and the poller leaves the time spent by the audio layer's own
  // poll threads.
  double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), mine0 = ThreadCpu(self) + ThreadCpu(poller_id);
  waveInStart(in);
  for (int i = 0; i < blocks; ++i) {
    // The first six headers go out at once. After that, header i is written at 20*(i-6) ms, which
    // keeps about six queued ahead.
    if (i >= kAhead)
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * (i - kAhead)));
    waveOutWrite(out, &ph[i], sizeof ph[i]);
    written = i + 1;
  }
  // The extra 100 ms lets the last headers complete before the second CPU sample.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * blocks + 100));
  double cpu1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), mine1 = ThreadCpu(self) + ThreadCpu(poller_id);
  stop = true;
  poller.join();
  waveInReset(in);
  waveInClose(in);
  waveOutClose(out);
  ShutdownUnixAudio();
  FakeOssUninstall();
  Report("playback", play_late);
  Report("capture", cap_late);
  // For example, 0.09 s over 30 s prints 3.00 ms per second and a ratio of 0.00300.
  double poll_cpu = (cpu1 - cpu0) - (mine1 - mine0);
  printf("poll threads: %.2f ms CPU per second of audio (ratio to real time %.5f)\n", 1000.0 * poll_cpu / seconds,
         poll_cpu / seconds);
  return 0;
}

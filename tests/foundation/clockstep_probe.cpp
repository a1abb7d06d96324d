// Runs a 250 ms repeating time-out and a loop of one-second event waits for a
// few seconds, and prints what it saw, so that a test can step the wall clock
// under it (faketime) and check that neither notices.
//
//   clockstep_probe <seconds> <ready-file>
// Output lines: "fire <gap ms>" per fire after the first, "wait <result> <ms>"
// per wait, "wall <seconds the wall clock moved> <monotonic seconds>".
#include "foundation/vstimer.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <vector>

namespace {

double MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

class FireLog : public IVsTimerSink {
 public:
  HRESULT QueryInterface(const _GUID &, void **) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LONG Reference() override { return 1; }
  LONG Unreference() override { return 1; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  HRESULT NotifyTimeEvent(uint32_t, TVsTimeoutReason reason) override {
    if (reason == eTimeoutFired) {
      std::lock_guard<std::mutex> g(lock);
      times.push_back(MonoMs());
    }
    return S_OK;
  }
  std::mutex lock;
  std::vector<double> times;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  int seconds = atoi(argv[1]);
  FireLog log;
  CVsTimer *timer = new CVsTimer();
  CVsTimer::CVsTimerThread *ticks = timer->StartTimer(250);
  uint32_t id = timer->SetTimeout(&log, 250, true);
  HANDLE event = CreateEvent(nullptr, 0, 0, nullptr);
  time_t wallStart = time(nullptr);
  double monoStart = MonoMs();
  if (FILE *ready = fopen(argv[2], "w"))
    fclose(ready);
  std::vector<std::pair<DWORD, double>> waits;
  while (MonoMs() - monoStart < seconds * 1000.0) {
    double before = MonoMs();
    DWORD result = WaitForSingleObject(event, 1000);
    waits.push_back({result, MonoMs() - before});
  }
  time_t wallEnd = time(nullptr);
  double monoEnd = MonoMs();
  timer->CancelTimeout(id);
  timer->StopTimer(ticks);
  timer->Unreference();
  CloseHandle(event);
  std::lock_guard<std::mutex> g(log.lock);
  for (size_t i = 1; i < log.times.size(); ++i)
    printf("fire %.1f\n", log.times[i] - log.times[i - 1]);
  for (const auto &w : waits)
    printf("wait %u %.1f\n", w.first, w.second);
  printf("wall %lld %.1f\n", (long long)(wallEnd - wallStart), (monoEnd - monoStart) / 1000.0);
  return 0;
}

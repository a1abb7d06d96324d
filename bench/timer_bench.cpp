// How late a repeating 20 ms time-out fires, measured against its due times
// (the moment it was set plus whole periods), with the application's 250 ms
// and the audio's 20 ms tick threads running; a timerfd loop beside it.
//
//   bench_timer [seconds, default 10]

#include "foundation/vstimer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class Stamps : public IVsTimerSink {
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
      times.push_back(NowUs());
    }
    return S_OK;
  }
  std::mutex lock;
  std::vector<int64_t> times;
};

void Report(const char *name, std::vector<double> late) {
  if (late.empty()) {
    printf("%-28s no samples\n", name);
    return;
  }
  std::sort(late.begin(), late.end());
  auto pct = [&](double p) { return late[std::min(late.size() - 1, size_t(p * double(late.size())))]; };
  printf("%-28s n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n", name, late.size(), pct(0.5), pct(0.99),
         late.back());
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  CVsTimer *timer = VsGetCVsTimer();
  CVsTimer::CVsTimerThread *slow = timer->StartTimer(250);
  // Let the grids drift apart from the moment the time-out is set.
  usleep(7300);
  CVsTimer::CVsTimerThread *fast = timer->StartTimer(20);
  usleep(11100);

  std::atomic<bool> stop{false};
  std::vector<double> fdLate;
  std::thread reference([&] {
    int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
    itimerspec spec{{0, 20000000}, {0, 20000000}};
    int64_t start = NowUs();
    timerfd_settime(tfd, 0, &spec, nullptr);
    for (int64_t k = 1; !stop.load(); ++k) {
      uint64_t n;
      if (read(tfd, &n, sizeof n) != sizeof n)
        break;
      k += int64_t(n) - 1;
      fdLate.push_back(double(NowUs() - (start + k * 20000)) / 1000.0);
    }
    close(tfd);
  });

  Stamps stamps;
  int64_t set = NowUs();
  uint32_t id = timer->SetTimeout(&stamps, 20, true);
  sleep(unsigned(seconds));
  timer->CancelTimeout(id);
  stop = true;
  reference.join();
  timer->StopTimer(fast);
  timer->StopTimer(slow);

  // Due times are whole milliseconds on the service's clock: the k-th is the
  // millisecond of setting plus k periods.
  int64_t base = set / 1000 * 1000;
  std::vector<double> late;
  {
    std::lock_guard<std::mutex> g(stamps.lock);
    for (size_t i = 0; i < stamps.times.size(); ++i)
      late.push_back(double(stamps.times[i] - (base + int64_t(i + 1) * 20000)) / 1000.0);
  }
  Report("CVsTimer 20 ms time-out", late);
  Report("timerfd 20 ms", fdLate);
  return 0;
}

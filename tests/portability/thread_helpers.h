// Small helpers for tests that need threads of the layer.
#pragma once

#include "portability/sync.h"

#include <time.h>

#include <functional>
#include <memory>
#include <utility>

namespace fenwa_test {

// Starts fn on a new thread of the layer; the handle is returned.
inline HANDLE StartThread(std::function<void()> fn, DWORD *id = nullptr) {
  auto *body = new std::function<void()>(std::move(fn));
  return CreateThread(
      nullptr, 0,
      [](void *arg) -> DWORD {
        // Freed also when the body ends the thread with ExitThread (unwinding).
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(arg));
        (*f)();
        return 0;
      },
      body, 0, id);
}

// Runs fn on a new thread of the layer and waits for it to end.
inline void RunOnThread(std::function<void()> fn) {
  HANDLE thread = StartThread(std::move(fn));
  WaitForSingleObject(thread, INFINITE);
}

inline double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

}  // namespace fenwa_test

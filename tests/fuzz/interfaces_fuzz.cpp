// Plays the input as a script of proxied calls (an operation picked by one
// byte, its arguments drawn from the bytes after it) against recording
// components on a queue thread, and checks that every call arrived once, in
// order, with equal arguments, on that thread.
#include "interfaces/vsproxies.h"
#include "interfaces/interfacecalls.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

using namespace fenwa_test;

namespace {

class Recording : public CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(std::move(call));
    if (thread != GetCurrentThreadId())
      foreign = true;
  }
  std::mutex lock;
  std::vector<std::string> calls;
  DWORD thread = 0;
  bool foreign = false;
};

class Keeper : public CVsReference {};

struct Stage {
  Recording recording;
  CallRig rig{&recording};
  DWORD thread;
  Stage() {
    thread = VsGetCVsProxyRegistrar()->CreateCustomThreadQueue();
    recording.thread = thread;
    if (!thread || !rig.Bind(new Keeper(), thread))
      abort();
  }
};

Stage &TheStage() {
  static Stage *stage = new Stage();
  return *stage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Stage &stage = TheStage();
  ArgSource source(0, data, size);
  std::vector<std::string> expected;
  const size_t n = std::size(kInterfaceCalls);
  while (source.Left() > 0 && expected.size() < 256)
    expected.push_back(kInterfaceCalls[source.Byte() % n].call(stage.rig.proxies, source));
  VsGetCVsProxyRegistrar()->MakeSureThreadsQueuesAllDone(30000);
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> g(stage.recording.lock);
    got.swap(stage.recording.calls);
    if (stage.recording.foreign) {
      fprintf(stderr, "a call ran off its owner's thread\n");
      abort();
    }
  }
  if (got != expected) {
    fprintf(stderr, "%zu calls made, %zu arrived\n", expected.size(), got.size());
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
      if (got[i] != expected[i]) {
        fprintf(stderr, "call %zu: made %s\narrived %s\n", i, expected[i].c_str(), got[i].c_str());
        break;
      }
    abort();
  }
  return 0;
}

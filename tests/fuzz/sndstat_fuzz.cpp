// Random /dev/sndstat texts: every pair must name a /dev/dsp path and end in " [OSS]".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "portability/fakeoss.h"
#include "portability/sounddev.h"

namespace {

bool Exists(const char *path) { return OssCurrentSeam().access(path, 0) == 0; }

void InstallOnce() {
  static bool done = false;
  if (done)
    return;
  done = true;
  FakeOssConfig cfg;
  FakeOssNode a, b;
  a.path = "/dev/dsp";
  b.path = "/dev/dsp1";
  cfg.nodes = {a, b};
  FakeOssInstall(cfg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InstallOnce();
  std::string text(reinterpret_cast<const char *>(data), size);
  // Half the inputs get the section header, so the lines below it are reached.
  if (size > 0 && (data[0] & 1))
    text = "Audio devices:\n" + text.substr(1);
  SysDeviceList pairs;
  ParseSndstat(text, Exists, &pairs);
  const std::string suffix = " [OSS]";
  for (const auto &p : pairs) {
    if (p.first.compare(0, 8, "/dev/dsp") != 0)
      abort();
    if (p.second.size() < suffix.size() || p.second.compare(p.second.size() - suffix.size(), suffix.size(), suffix) != 0)
      abort();
  }
  return 0;
}

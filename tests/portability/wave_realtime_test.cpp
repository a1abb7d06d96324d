// Capture and playback at real-time pace through the wave calls on the emulated
// device, checked against sox: 5 s captured and 10 s played in 20 ms headers at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.h"
#include "portability/fakeoss.h"
#include "portability/run_program.h"
#include "portability/sounddev.h"
#include "portability/wave.h"

namespace {

using Clock = std::chrono::steady_clock;

// A thread kept off the processors this long within 300 ms makes a header
// late by more than the test allows, whatever the device does.
const double kStarvedMs = 30;

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Waits of all threads of this process so far: each wait that ends counts
// one. Switches forced on a thread that was running count only how busy the
// machine is, not how often the process wakes.
uint64_t ProcessSwitches() {
  uint64_t total = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

// Wake-ups of the whole process during one second in which the test itself
// only sleeps.
uint64_t SwitchesOverASecond() {
  uint64_t before = ProcessSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return ProcessSwitches() - before;
}

// The poll threads sleep while the device is closed, and while it is open
// with nothing started; capture still begins as soon as it is started and
// the thread sleeps again once it is reset.
TEST(WaveRealtimeTest, PollThreadsSleepWhileNothingRuns) {
  char tmpl[] = "/tmp/wave_idle.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/cap.wav", "synth", "2", "sine",
                          "440"})
                  .Exited0());
  FakeOssConfig cfg;
  FakeOssNode node;
  node.path = "/dev/dsp";
  node.capture_wav = dir + "/cap.wav";
  node.playback_wav = dir + "/out.wav";
  cfg.nodes = {node};
  FakeOssInstall(cfg);
  InitUnixAudio();
  // A handful for the test's own sleep and stray wake-ups; a capture poll
  // every 30 ms would give over 30.
  const uint64_t kQuiet = 10;
  EXPECT_LT(SwitchesOverASecond(), kQuiet) << "closed";

  tWAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_LT(SwitchesOverASecond(), kQuiet) << "open, not started";

  std::vector<uint8_t> data(320);
  WAVEHDR h;
  memset(static_cast<void *>(&h), 0, sizeof h);
  h.lpData = reinterpret_cast<LPSTR>(data.data());
  h.dwBufferLength = 320;
  waveInPrepareHeader(in, &h, sizeof h);
  waveInAddBuffer(in, &h, sizeof h);
  waveInStart(in);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && !(h.dwFlags.load() & WHDR_DONE))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(h.dwFlags.load() & WHDR_DONE) << "capture did not begin when started";
  EXPECT_EQ(h.dwBytesRecorded, 320u);

  waveInReset(in);
  EXPECT_LT(SwitchesOverASecond(), kQuiet) << "after the reset";
  waveInClose(in);
  UnixAudioResetForTest();
  FakeOssUninstall();
  std::filesystem::remove_all(dir);
}

TEST(WaveRealtimeTest, CaptureAndPlaybackMatchTheirWavsAtRealTimePace) {
  char tmpl[] = "/tmp/wave_rt.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/cap.wav", "synth", "5",
                          "whitenoise", "vol", "0.5"})
                  .Exited0());
  ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/play.wav", "synth", "10",
                          "pinknoise", "vol", "0.5"})
                  .Exited0());
  ASSERT_TRUE(RunProgram({"sox", dir + "/cap.wav", "-t", "raw", dir + "/cap.raw"}).Exited0());
  ASSERT_TRUE(RunProgram({"sox", dir + "/play.wav", "-t", "raw", dir + "/play.raw"}).Exited0());
  std::vector<uint8_t> cap_src = ReadFile(dir + "/cap.raw"), play_src = ReadFile(dir + "/play.raw");
  ASSERT_EQ(cap_src.size(), 80000u);
  ASSERT_EQ(play_src.size(), 160000u);

  FakeOssConfig cfg;
  FakeOssNode node;
  node.path = "/dev/dsp";
  node.capture_wav = dir + "/cap.wav";
  node.playback_wav = dir + "/out.wav";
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
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);

  const int kCap = 250, kPlay = 500, kLen = 320;
  std::vector<uint8_t> captured(kCap * kLen, 0xAB);
  std::vector<WAVEHDR> ch(kCap), ph(kPlay);
  std::vector<Clock::time_point> cap_done(kCap), play_done(kPlay);
  for (int i = 0; i < kCap; ++i) {
    memset(static_cast<void *>(&ch[i]), 0, sizeof ch[i]);
    ch[i].lpData = reinterpret_cast<LPSTR>(&captured[i * kLen]);
    ch[i].dwBufferLength = kLen;
    waveInPrepareHeader(in, &ch[i], sizeof ch[i]);
    waveInAddBuffer(in, &ch[i], sizeof ch[i]);
  }
  for (int i = 0; i < kPlay; ++i) {
    memset(static_cast<void *>(&ph[i]), 0, sizeof ph[i]);
    ph[i].lpData = reinterpret_cast<LPSTR>(&play_src[i * kLen]);
    ph[i].dwBufferLength = kLen;
    waveOutPrepareHeader(out, &ph[i], sizeof ph[i]);
  }

  // Pace is judged only when no thread of this process (the device's, the
  // writer, the poller that timestamps) waited long for a processor.
  fenwa_rig::StarvationWatch watch({getpid()});
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    int next_cap = 0, next_play = 0;
    while (!stop && (next_cap < kCap || next_play < kPlay)) {
      auto now = Clock::now();
      for (int i = next_cap; i < kCap && (ch[i].dwFlags.load(std::memory_order_acquire) & WHDR_DONE); ++i)
        cap_done[next_cap++] = now;
      int w = written.load();
      for (int i = next_play; i < w && (ph[i].dwFlags.load(std::memory_order_acquire) & WHDR_DONE); ++i)
        play_done[next_play++] = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // Playback keeps 120 ms queued ahead and writes one 20 ms block per tick.
  const int kAhead = 6;
  auto t0 = Clock::now();
  waveInStart(in);
  for (int i = 0; i < kPlay; ++i) {
    if (i >= kAhead)
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * (i - kAhead)));
    ASSERT_EQ(waveOutWrite(out, &ph[i], sizeof ph[i]), MMSYSERR_NOERROR) << i;
    written = i + 1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline && !(ph[kPlay - 1].dwFlags.load() & WHDR_DONE))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  poller.join();
  watch.Stop();
  const bool starved = watch.WorstMs(0) >= kStarvedMs;
  if (starved)
    printf("not judged: pace and lateness, a thread waited %.0f ms for a processor\n", watch.WorstMs(0));

  // Capture: bit-exact from the first header on, at real-time pace.
  for (int i = 0; i < kCap; ++i)
    ASSERT_TRUE(ch[i].dwFlags.load() & WHDR_DONE) << "capture header " << i;
  EXPECT_TRUE(captured == cap_src) << "captured bytes differ from the source";
  double last = Ms(t0, cap_done[kCap - 1]);
  EXPECT_GT(last, 5000 * 0.98);
  double half = Ms(t0, cap_done[kCap / 2 - 1]);
  EXPECT_GT(half, 2500 * 0.98);
  if (!starved) {
    EXPECT_LT(last, 5000 * 1.02);
    EXPECT_LT(half, 2500 * 1.02 + 30);
  }

  // Playback: every header done in order, never before the device played its end,
  // and soon after.
  std::vector<double> late;
  for (int i = 0; i < kPlay; ++i) {
    ASSERT_TRUE(ph[i].dwFlags.load() & WHDR_DONE) << "play header " << i;
    double end_ms = 20.0 * (i + 1);
    late.push_back(Ms(t0, play_done[i]) - end_ms);
    if (i > 0) {
      EXPECT_LE(play_done[i - 1], play_done[i]) << i;
    }
  }
  EXPECT_GE(*std::min_element(late.begin(), late.end()), -2.0) << "a header was done before it was played";
  std::vector<double> sorted = late;
  std::sort(sorted.begin(), sorted.end());
  FakeOssStats st = FakeOssGetStats("/dev/dsp");
  if (!starved) {
    EXPECT_LE(sorted[sorted.size() * 99 / 100], 30.0) << "p99 lateness";
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.overruns, 0u);
  }

  waveInReset(in);
  waveInClose(in);
  waveOutClose(out);
  UnixAudioResetForTest();
  FakeOssUninstall();

  // A starved writer lets the device play silence between the blocks.
  if (starved && st.underruns > 0) {
    printf("not judged: the played file, %u underruns\n", st.underruns);
  } else {
    ProgramResult mixed =
        RunProgram({"sox", "-m", "-v", "1", dir + "/out.wav", "-v", "-1", dir + "/play.wav", "-n", "stat"});
    ASSERT_TRUE(mixed.Exited0()) << mixed.output;
    const std::string &stat = mixed.output;
    EXPECT_NE(stat.find("Maximum amplitude:     0.000000"), std::string::npos) << stat;
    ASSERT_TRUE(RunProgram({"sox", dir + "/out.wav", "-t", "raw", dir + "/out.raw"}).Exited0());
    EXPECT_TRUE(ReadFile(dir + "/out.raw") == play_src) << "output differs from what was written";
  }
  std::filesystem::remove_all(dir);
}

} // namespace

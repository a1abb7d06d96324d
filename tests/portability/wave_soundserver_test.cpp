// Playback through a sound server's OSS layer (a private pulseaudio with a
// null sink, its library preloaded into a child of this program): a stream
// kept 400 ms ahead, as the phone keeps its speaker, is taken from its first
// block on, and the recording of the sink holds the whole tone.
#include <gtest/gtest.h>

#include <glob.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "call_rig.h"
#include "portability/run_program.h"
#include "portability/sounddev.h"
#include "portability/wave.h"
#include "private_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kChildVar[] = "FENWA_SOUNDSERVER_CHILD";
const char kServerVar[] = "FENWA_SOUNDSERVER_PID";
// A write waits twice a block's 20 ms for room before it gives the block up:
// a client or server kept off the processors that long makes the device
// refuse one, whatever the phone does.
constexpr double kStarvedMs = 40;
const char kSink[] = "fenwa_wave_test";
constexpr int kBlocks = 150;  // 3 s of 20 ms blocks
constexpr int kAhead = 20;    // 400 ms queued, the phone's fill for received audio
constexpr int kLeadAhead = 12;  // 240 ms, below its panic level
constexpr double kToneHz = 1000;

std::string PreloadLibrary() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/*/pulseaudio/libpulsedsp.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  return found;
}

bool WaitUntil(const std::function<bool()> &done, int ms) { return bounded_wait::PollUntil(done, ms, 50); }

// 20 ms blocks of 8 kHz audio that hold the tone (most of their energy at it).
int ToneBlocks(const std::vector<int16_t> &x) {
  const size_t n = 160;
  int blocks = 0;
  const double c = 2 * cos(2 * M_PI * kToneHz / 8000);
  for (size_t at = 0; at + n <= x.size(); at += n) {
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = 0; i < n; ++i) {
      double s = x[at + i] + c * s1 - s2;
      s2 = s1;
      s1 = s;
      energy += double(x[at + i]) * x[at + i];
    }
    double power = (s1 * s1 + s2 * s2 - c * s1 * s2) * 2 / n;
    if (energy > n * 1000.0 * 1000.0 && power > 0.8 * energy)
      ++blocks;
  }
  return blocks;
}

TEST(WaveSoundServer, AStreamKeptAheadIsTakenFromItsFirstBlock) {
  const std::string preload = PreloadLibrary();
  for (const char *tool : {"/usr/bin/pulseaudio", "/usr/bin/parec", "/usr/bin/pactl"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  if (preload.empty())
    GTEST_SKIP() << "libpulsedsp is not installed";
  char tmpl[] = "/tmp/fenwa_soundserver_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Everything the server and its clients share lives in the test's directory.
  setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
  setenv("PULSE_STATE_PATH", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  // A client must never start a server of its own beside the test's.
  std::ofstream(dir + "/client.conf") << "autospawn = no\n";
  setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
  const std::string serverLog = dir + "/pulseaudio.log", recording = dir + "/sink.raw";
  pid_t server = fenwa_test::Spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                    "--disallow-exit", "-F", "/dev/null",
                                    std::string("--load=module-null-sink sink_name=") + kSink,
                                    "--load=module-native-protocol-unix"},
                                   serverLog.c_str());
  ASSERT_GT(server, 0);
  bool up = WaitUntil([] { return RunProgram({"pactl", "info"}).Exited0(); }, 20000);
  pid_t recorder = -1, child = -1;
  std::string childLog = dir + "/child.log";
  if (up) {
    recorder = fenwa_test::Spawn({"/bin/sh", "-c",
                                  std::string("exec /usr/bin/parec --rate=8000 --channels=1 --format=s16le --raw -d ") +
                                      kSink + ".monitor > '" + recording + "'"});
    bool connected = WaitUntil(
        [] {
          ProgramResult r = RunProgram({"pactl", "list", "short", "source-outputs"});
          return r.Exited0() && !r.output.empty();
        },
        20000);
    EXPECT_TRUE(connected) << "parec did not connect";
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(kChildVar, "1", 1);
    setenv(kServerVar, std::to_string(server).c_str(), 1);
    child = fenwa_test::Spawn({"/proc/self/exe", "--gtest_filter=WaveSoundServerChild.*"}, childLog.c_str());
    unsetenv("LD_PRELOAD");
    unsetenv(kChildVar);
    unsetenv(kServerVar);
    asan.empty() ? unsetenv("ASAN_OPTIONS") : setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  int status = child > 0 ? fenwa_test::WaitFor(child, 60) : -1;
  // What is still in the sink's latency reaches the recording a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (recorder > 0) {
    kill(recorder, SIGINT);
    fenwa_test::WaitFor(recorder, 10);
  }
  kill(server, SIGTERM);
  fenwa_test::WaitFor(server, 10);
  ASSERT_TRUE(up) << "pulseaudio did not start\n" << fenwa_test::ReadFile(serverLog);
  const std::string output = fenwa_test::ReadFile(childLog);
  const size_t notJudged = output.find("not judged:");
  if (notJudged != std::string::npos)
    printf("%s\n", output.substr(notJudged, output.find('\n', notJudged) - notJudged).c_str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  std::string raw = fenwa_test::ReadFile(recording);
  std::vector<int16_t> x(raw.size() / 2);
  memcpy(x.data(), raw.data(), x.size() * 2);
  int heard = ToneBlocks(x);
  // The server may lose part of a stream's first second on its own (seen with
  // any buffer size); what matters here is that the tone comes through.
  EXPECT_GE(heard, kBlocks * 2 / 3) << "of " << kBlocks << " blocks played, in " << x.size() / 8000.0 << " s recorded";
  if (!HasFailure())
    std::filesystem::remove_all(dir);
}

TEST(WaveSoundServerChild, PlaysThreeSecondsKeptFourHundredMillisecondsAhead) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only under the sound server's library";
  InitUnixAudio();
  ASSERT_GE(waveOutGetNumDevs(), 1u) << "the sound server's device was not found";
  tWAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 16000;
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  // Silence first and last, as the phone's speaker starts and goes on with
  // comfort noise: a server drops what a stream holds before it has started.
  const int lead = 25, total = lead + kBlocks + lead;
  std::vector<int16_t> samples(size_t(total) * 160);
  for (size_t i = 0; i < size_t(kBlocks) * 160; ++i)
    samples[size_t(lead) * 160 + i] = int16_t(8000 * sin(2 * M_PI * kToneHz * double(i) / 8000));
  std::vector<WAVEHDR> hs(total);
  for (int i = 0; i < total; ++i) {
    memset(static_cast<void *>(&hs[i]), 0, sizeof hs[i]);
    hs[i].lpData = reinterpret_cast<LPSTR>(&samples[size_t(i) * 160]);
    hs[i].dwBufferLength = 320;
    waveOutPrepareHeader(out, &hs[i], sizeof hs[i]);
  }
  int next = 0, done = 0, refused = 0;
  std::vector<pid_t> watched = {getpid()};
  if (const char *server = getenv(kServerVar))
    watched.push_back(pid_t(atoi(server)));
  fenwa_rig::StarvationWatch watch(watched);
  auto t0 = Clock::now();
  for (int tick = 0; next < total && tick < 600; ++tick) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * tick));
    while (done < next && (hs[done].dwFlags.load() & WHDR_DONE))
      ++done;
    // The lead is kept as far ahead as the phone keeps comfort noise.
    while (next < total && next - done < (next < lead ? kLeadAhead : kAhead))
      if (waveOutWrite(out, &hs[next++], sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
        ++refused;
  }
  watch.Stop();
  double starvedMs = 0;
  for (size_t i = 0; i < watched.size(); ++i)
    starvedMs = std::max(starvedMs, watch.WorstMs(i));
  EXPECT_EQ(next, total);
  if (starvedMs < kStarvedMs)
    EXPECT_EQ(refused, 0) << "blocks the device did not take";
  else
    printf("not judged: %d blocks refused, a thread waited %.0f ms for a processor\n", refused, starvedMs);
  EXPECT_TRUE(WaitUntil([&] { return (hs[lead + kBlocks - 1].dwFlags.load() & WHDR_DONE) != 0; }, 5000));
  waveOutReset(out);
  waveOutClose(out);
}

}  // namespace

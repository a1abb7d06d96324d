// Steps of the wall clock (faketime, an hour back, then an hour forward) under
// a running 250 ms time-out and one-second event waits: both run on the
// monotonic clock, so neither stalls, bursts nor ends early.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.h"

extern char **environ;

namespace {

const char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Runs argv with extra environment entries and returns its standard output;
// status is the exit code, or -1; started gets the child's id while it runs.
std::string RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &extra, int *status,
                       std::atomic<pid_t> *started) {
  std::vector<std::string> env(extra);
  for (char **e = environ; *e; ++e)
    env.push_back(*e);
  std::vector<char *> args, envp;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  *status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    *started = pid;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0)
        out.append(buffer, size_t(n));
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(fds[0]);
  return out;
}

// A probe kept off the processors this long within 300 ms fires late by more
// than the gaps allow, whatever its timer does.
const double kStarvedMs = 100;

void WriteOffset(const std::string &file, const char *offset) {
  std::string tmp = file + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%s\n", offset);
  fclose(f);
  ASSERT_EQ(rename(tmp.c_str(), file.c_str()), 0);
}

TEST(ClockSteps, TimersAndWaitsIgnoreTheWallClock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfaketime is not preloaded under ThreadSanitizer";
#endif
  if (access(kFakeTimeLib, R_OK) != 0)
    GTEST_SKIP() << "libfaketime is not installed";
  char dir[] = "/tmp/fenwa-clockstep-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string stamp = std::string(dir) + "/stamp", ready = std::string(dir) + "/ready";
  WriteOffset(stamp, "+0");
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + kFakeTimeLib, "FAKETIME_TIMESTAMP_FILE=" + stamp,
                                  "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1",
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  int status = -1;
  std::string out;
  std::atomic<pid_t> probe{0};
  std::thread runner([&] { out = RunProgram({CLOCKSTEP_PROBE, "5", ready}, env, &status, &probe); });
  for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i)
    usleep(10 * 1000);
  // The gaps are judged only when the probe was not kept off the processors.
  std::unique_ptr<fenwa_rig::StarvationWatch> watch;
  if (probe.load() > 0)
    watch = std::make_unique<fenwa_rig::StarvationWatch>(std::vector<pid_t>{probe.load()});
  usleep(1200 * 1000);
  WriteOffset(stamp, "-3600");
  usleep(1500 * 1000);
  WriteOffset(stamp, "+3600");
  runner.join();
  const double starvedMs = watch ? (watch->Stop(), watch->WorstMs(0)) : kStarvedMs;
  const bool judged = starvedMs < kStarvedMs;
  if (!judged)
    printf("not judged: gaps and wait lengths, the probe waited %.0f ms for a processor\n", starvedMs);
  unlink(stamp.c_str());
  unlink(ready.c_str());
  rmdir(dir);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string kind;
  int fires = 0, waits = 0;
  std::vector<double> gaps;
  long long wallMoved = 0;
  double monoSeconds = 0;
  while (lines >> kind) {
    if (kind == "fire") {
      double gap;
      lines >> gap;
      ++fires;
      gaps.push_back(gap);
    } else if (kind == "wait") {
      unsigned result;
      double ms;
      lines >> result >> ms;
      ++waits;
      EXPECT_EQ(result, 258u);
      EXPECT_GE(ms, 990.0) << "a wait cut short by the forward step";
      if (judged) {
        EXPECT_LE(ms, 1500.0) << "a wait stretched by the backward step";
      }
    } else if (kind == "wall") {
      double mono;
      lines >> wallMoved >> mono;
      monoSeconds = mono;
    }
  }
  // A step read as time would give gaps near 0 (a burst) or of an hour (a
  // stall); the bounds leave room for a loaded machine, not for those. The
  // timer keeps to its schedule: a fire that the machine made late is
  // followed by a short gap, and the two together are two periods.
  for (size_t i = 0; judged && i < gaps.size(); ++i) {
    auto onSchedule = [&](size_t a) { return a + 1 < gaps.size() && std::fabs(gaps[a] + gaps[a + 1] - 500) <= 100; };
    if (gaps[i] < 150.0 && !(i > 0 && gaps[i - 1] > 250 && onSchedule(i - 1)))
      ADD_FAILURE() << "a burst after a step: a gap of " << gaps[i] << " ms";
    if (gaps[i] > 400.0 && !onSchedule(i))
      ADD_FAILURE() << "a stall after a step: a gap of " << gaps[i] << " ms";
  }
  // About 20 fires and 5 waits in 5 s, and the forward step did happen.
  EXPECT_GE(fires, 16);
  // A late fire is followed by a short gap, but a loaded machine never adds
  // fires beyond the schedule's: more come only from a burst.
  EXPECT_LE(fires, int(monoSeconds * 4) + 2) << "a burst after a step";
  EXPECT_GE(waits, 5);
  EXPECT_GT(wallMoved, 3000) << out;
}

}  // namespace

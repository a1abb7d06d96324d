// The watch that tells the real-time tests when the machine, not the program,
// made them late: time a processor stopped running anything must be seen,
// though no run queue shows it. A stopped process looks the same to the
// watch's probes as a processor taken away by a virtual machine's host.
#include "call_rig.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace fenwa_rig;

TEST(StarvationWatch, TimeThisProcessCouldNotRunCountsAsAStoppedProcessor) {
  StarvationWatch watch({getpid()});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t self = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill(self, SIGSTOP);
    timespec stopped{0, 300 * 1000000};
    nanosleep(&stopped, nullptr);
    kill(self, SIGCONT);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch.Stop();
  // Stopped for 300 ms: the probes' own waits for a processor afterwards
  // are theirs and are left out, so a little less may show.
  EXPECT_GE(watch.StoppedMs(), 200.0);
  EXPECT_GE(watch.WorstMs(0), watch.StoppedMs());
}

// The program itself, headless and registered with kamailio in a private
// network namespace, with no call: its threads must sleep. Wake-ups are the
// context switches of all its threads (/proc/<pid>/task/*/status). A phone
// that ticked its timers, its RTP manager and its capture poll whatever was
// due woke over 150 times a second.
#include "private_namespace.h"
#include "call_rig.h"
#include "xvfb_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace fenwa_test;

namespace {

const char kChildVar[] = "FENWA_IDLE_CHILD";
const char kReportVar[] = "FENWA_IDLE_REPORT";

// Far above what the idle program needs and far below what a program
// polling on 20-60 ms ticks needs, so load on the machine cannot decide it.
const double kMaxWakeupsPerSecond = 60;

std::string ChildDir() { return getenv(kChildVar) ? getenv(kChildVar) : "/tmp"; }

void Report(const std::string &line) {
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

TEST(Idle, TheRegisteredPhoneSleeps) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/sox", "/usr/bin/Xvfb"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "IdleChild.*", 100);
}

TEST(IdleChild, Registered) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_NO_FATAL_FAILURE(LoopbackUp());
  for (const char *a : {"10.77.0.1/32", "10.77.0.2/32"})
    ASSERT_EQ(WaitFor(Spawn({IpTool(), "addr", "add", a, "dev", "lo"}), 10), 0) << a;
  const std::string dir = ChildDir() + "/idle";
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(WaitFor(Spawn({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/mic.wav", "synth", "1",
                           "sine", "440"}),
                    20),
            0);
  std::ofstream(dir + "/kamailio.cfg") << fenwa_rig::KamailioConfig("10.77.0.1:5060", {});
  fenwa_rig::Child kamailio;
  ASSERT_TRUE(
      kamailio.Start({"/usr/sbin/kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E", "-Y", dir}, dir + "/kamailio.log"));
  ASSERT_TRUE(fenwa_rig::Waited([&] { return fenwa_rig::Has(dir + "/kamailio.log", "kamailio"); }, 5000));

  const std::string phone = dir + "/phone", home = phone + "/home";
  mkdir(phone.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  ASSERT_EQ(WaitFor(Spawn({"/bin/cp", FENWA_BINARY, phone + "/fenwa"}), 10), 0);
  std::ofstream(phone + "/Fenwa.ini") << fenwa_rig::PhoneIni("alice", "10.77.0.1", "10.77.0.2", "g711u");
  fenwa_rig::WriteFakeOss(phone, dir + "/mic.wav");
  // The program's toolkit wants a display even headless.
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "640x480x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  fenwa_rig::Child fenwa;
  ASSERT_TRUE(fenwa.Start({phone + "/fenwa", "-headless"}, phone + "/fenwa.log",
                          {"HOME=" + home, "QOR_FAKE_OSS=" + phone + "/oss.ini", "DISPLAY=" + display}));
  bool registered =
      fenwa_rig::Waited([&] { return fenwa_rig::Has(dir + "/kamailio.log", "registered sip:alice@"); }, 30000);
  ASSERT_TRUE(registered) << ReadFile(dir + "/kamailio.log") << "\nphone:\n" << ReadFile(phone + "/fenwa.log");

  // Two-second windows until one is quiet: the first may still hold the
  // answer to the registration and start-up work.
  std::string seen;
  double best = 1e9;
  for (int window = 0; window < 5 && best >= kMaxWakeupsPerSecond; ++window) {
    uint64_t before = fenwa_rig::ContextSwitches(fenwa.Pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = double(fenwa_rig::ContextSwitches(fenwa.Pid()) - before) / seconds;
    char text[64];
    snprintf(text, sizeof text, "%s%.1f", seen.empty() ? "" : ", ", rate);
    seen += text;
    best = std::min(best, rate);
  }
  Report("idle registered phone, wake-ups per second over 2 s windows: " + seen);
  EXPECT_EQ(fenwa.Stop(SIGTERM, 15), 0) << ReadFile(phone + "/fenwa.log");
  kamailio.Stop(SIGTERM, 10);
  EXPECT_LT(best, kMaxWakeupsPerSecond) << "wake-ups per second in each window: " << seen;
}

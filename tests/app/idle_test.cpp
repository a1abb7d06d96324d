// The program itself, registered with kamailio in a private network
// namespace, with no call, headless and with its window on Xvfb: its threads
// must sleep. Wake-ups are the context switches of all its threads
// (/proc/<pid>/task/*/status). A phone that ticked its timers, its RTP
// manager and its capture poll whatever was due woke over 150 times a
// second; one whose SIP engine, window, playlist and relay clients ticked
// at fixed periods while nothing was due, about 15 times.
#include "private_namespace.h"
#include "call_rig.h"
#include "xvfb_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace fenwa_test;

namespace {

const char kChildVar[] = "FENWA_IDLE_CHILD";
const char kReportVar[] = "FENWA_IDLE_REPORT";

// The goal for an idle phone. Its steady state is about one a second, so
// load on the machine cannot decide it; start-up work (the first STUN test,
// the answers to the registration) is waited out with a few windows.
const double kMaxWakeupsPerSecond = 5;
const int kWindowSeconds = 4;
const int kWindows = 8;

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
  RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "IdleChild.*", 200);
}

namespace {

// The thread checker's own background thread, which wakes every 100 ms: it
// starts with the program's first thread, so it is the first after the main
// one. None in a build without the checker.
pid_t CheckerThread(pid_t pid, const std::map<pid_t, uint64_t> &threads) {
#if defined(__SANITIZE_THREAD__)
  auto next = threads.upper_bound(pid);
  return next == threads.end() ? -1 : next->first;
#else
  (void)pid;
  (void)threads;
  return -1;
#endif
}

// Windows of kWindowSeconds until one is quiet; the rates seen, and the
// lowest.
double QuietestWindow(pid_t pid, std::string *seen) {
  double best = 1e9;
  for (int window = 0; window < kWindows && best > kMaxWakeupsPerSecond; ++window) {
    auto before = fenwa_rig::ContextSwitches(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto after = fenwa_rig::ContextSwitches(pid);
    double rate = double(fenwa_rig::WakeupsBetween(before, after, CheckerThread(pid, after))) / seconds;
    char text[64];
    snprintf(text, sizeof text, "%s%.1f", seen->empty() ? "" : ", ", rate);
    *seen += text;
    best = std::min(best, rate);
  }
  return best;
}

class IdleChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv(kChildVar))
      GTEST_SKIP() << "runs only inside the namespace";
    dir_ = ChildDir() + "/idle-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir_.c_str(), 0700);
  }

  // Kamailio, then the phone with `env` and `args`, until it registered.
  void StartRegistered(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    static bool addressed = false;  // once for the namespace, whichever case runs first
    if (!addressed) {
      ASSERT_NO_FATAL_FAILURE(LoopbackUp());
      for (const char *a : {"10.77.0.1/32", "10.77.0.2/32"})
        ASSERT_EQ(WaitFor(Spawn({IpTool(), "addr", "add", a, "dev", "lo"}), 10), 0) << a;
      addressed = true;
    }
    ASSERT_EQ(WaitFor(Spawn({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir_ + "/mic.wav", "synth",
                             "1", "sine", "440"}),
                      20),
              0);
    std::ofstream(dir_ + "/kamailio.cfg") << fenwa_rig::KamailioConfig("10.77.0.1:5060", {});
    ASSERT_TRUE(kamailio_.Start({"/usr/sbin/kamailio", "-f", dir_ + "/kamailio.cfg", "-DD", "-E", "-Y", dir_},
                                dir_ + "/kamailio.log"));
    ASSERT_TRUE(fenwa_rig::Waited([&] { return fenwa_rig::Has(dir_ + "/kamailio.log", "kamailio"); }, 5000));
    phone_ = dir_ + "/phone";
    const std::string home = phone_ + "/home";
    mkdir(phone_.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(WaitFor(Spawn({"/bin/cp", FENWA_BINARY, phone_ + "/fenwa"}), 10), 0);
    std::ofstream(phone_ + "/Fenwa.ini") << fenwa_rig::PhoneIni("alice", "10.77.0.1", "10.77.0.2", "g711u");
    fenwa_rig::WriteFakeOss(phone_, dir_ + "/mic.wav");
    std::vector<std::string> argv = {phone_ + "/fenwa"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"HOME=" + home, "QOR_FAKE_OSS=" + phone_ + "/oss.ini"};
    environment.insert(environment.end(), env.begin(), env.end());
    ASSERT_TRUE(fenwa_.Start(argv, phone_ + "/fenwa.log", environment));
    bool registered =
        fenwa_rig::Waited([&] { return fenwa_rig::Has(dir_ + "/kamailio.log", "registered sip:alice@"); }, 30000);
    ASSERT_TRUE(registered) << ReadFile(dir_ + "/kamailio.log") << "\nphone:\n" << ReadFile(phone_ + "/fenwa.log");
  }

  void ExpectSleeps(const char *how) {
    std::string seen;
    double best = QuietestWindow(fenwa_.Pid(), &seen);
    Report(std::string("idle registered phone (") + how + "), wake-ups per second over " +
           std::to_string(kWindowSeconds) + " s windows: " + seen);
    EXPECT_EQ(fenwa_.Stop(SIGTERM, 15), 0) << ReadFile(phone_ + "/fenwa.log");
    kamailio_.Stop(SIGTERM, 10);
    EXPECT_LE(best, kMaxWakeupsPerSecond) << how << ": wake-ups per second in each window: " << seen;
  }

  std::string dir_, phone_;
  fenwa_rig::Child kamailio_, fenwa_;
};

}  // namespace

// Headless needs no display at all.
TEST_F(IdleChild, Headless) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered({"-headless"}, {"DISPLAY="}));
  ExpectSleeps("headless");
}

TEST_F(IdleChild, Windowed) {
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "640x480x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  ASSERT_NO_FATAL_FAILURE(StartRegistered({}, {"DISPLAY=" + display}));
  ExpectSleeps("windowed");
}

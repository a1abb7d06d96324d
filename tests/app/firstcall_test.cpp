// The phone's first real call: the program itself, headless, registers with
// kamailio, dials the number it was started with and talks to baresip, all in
// a private network namespace (kamailio 10.77.0.1:5060, the phone
// 10.77.0.2:5070, bob 10.77.0.3:5080). The microphone is a WAV of 440 Hz
// bursts, bob answers with 1 kHz bursts; each side's decoded audio must hold
// the other's bursts.
#include "private_namespace.h"
#include "call_rig.h"
#include "xvfb_tools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace fenwa_test;

namespace {

const char kChildVar[] = "FENWA_FIRSTCALL_CHILD";
const char kLevelsVar[] = "FENWA_FIRSTCALL_LEVELS";
// Set for the run with no X display at all (a service, a container).
const char kNoDisplayVar[] = "FENWA_FIRSTCALL_NO_DISPLAY";
// Set for the run whose home is full (no free block, no free inode).
const char kFullHomeVar[] = "FENWA_FIRSTCALL_FULL_HOME";

// Mounts a small file system on dir and fills it: files until no inode is
// left, then one file until no block is left. The fillers' paths go to *fill.
bool MountFullFileSystem(const std::string &dir, std::vector<std::string> *fill) {
  if (WaitFor(Spawn({"/bin/mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=64,mode=0700", "tmpfs", dir}), 10) != 0)
    return false;
  for (int i = 0; i < 1000; ++i) {
    std::string name = dir + "/inode" + std::to_string(i);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
      break;
    close(fd);
    fill->push_back(name);
  }
  if (fill->empty())
    return false;
  // The last inode file takes every free block.
  int fd = open(fill->back().c_str(), O_WRONLY);
  if (fd < 0)
    return false;
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);
  return errno == ENOSPC;
}
const int kRate = 8000;
const double kBurstSeconds = 0.2;  // on, then as long off

std::string ChildDir() { return getenv(kChildVar) ? getenv(kChildVar) : "/tmp"; }

// Mono 16-bit samples of a WAV file, with its rate; empty when unreadable.
std::vector<int16_t> ReadWav(const std::string &path, int *rate, int *channels) {
  std::string data = ReadFile(path);
  std::vector<int16_t> out;
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0)
    return out;
  size_t at = 12;
  int bits = 0;
  *channels = 1;
  while (at + 8 <= data.size()) {
    std::string id = data.substr(at, 4);
    uint32_t size;
    memcpy(&size, data.data() + at + 4, 4);
    at += 8;
    if (id == "fmt " && at + 16 <= data.size()) {
      uint16_t ch, b;
      uint32_t r;
      memcpy(&ch, data.data() + at + 2, 2);
      memcpy(&r, data.data() + at + 4, 4);
      memcpy(&b, data.data() + at + 14, 2);
      *channels = ch;
      *rate = static_cast<int>(r);
      bits = b;
    } else if (id == "data") {
      if (bits != 16)
        return out;
      size_t end = std::min(data.size(), at + static_cast<size_t>(size));
      for (size_t i = at; i + 2 * *channels <= end; i += 2 * *channels) {
        int16_t s;
        memcpy(&s, data.data() + i, 2);
        out.push_back(s);
      }
      return out;
    }
    at += size + (size & 1);
  }
  return out;
}

// Goertzel power of one frequency over a block, as an RMS-like amplitude.
double Goertzel(const int16_t *x, size_t n, double freq, int rate) {
  double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return std::sqrt(std::max(0.0, power)) * 2 / n;
}

struct Levels {
  double on = 0, off = 0;  // mean tone amplitude in the loudest and quietest windows
  size_t windows = 0;
};

// The decoded audio is delayed by an unknown amount, so the tone's amplitude
// is taken over 50 ms windows; bursts show as a set of loud windows next to
// quiet ones. "on" is the mean of the loudest quarter, "off" of the quietest.
Levels Measure(const std::vector<int16_t> &x, int rate, double freq) {
  Levels l;
  size_t n = rate / 20;
  std::vector<double> a;
  for (size_t i = 0; i + n <= x.size(); i += n)
    a.push_back(Goertzel(x.data() + i, n, freq, rate));
  l.windows = a.size();
  if (a.size() < 8)
    return l;
  std::sort(a.begin(), a.end());
  size_t q = a.size() / 4;
  for (size_t i = 0; i < q; ++i) {
    l.off += a[i];
    l.on += a[a.size() - 1 - i];
  }
  l.on /= q;
  l.off /= q;
  return l;
}

using fenwa_rig::BaresipCommand;
using fenwa_rig::Child;
using fenwa_rig::Has;
using fenwa_rig::MakeBursts;
using fenwa_rig::Waited;

}  // namespace

TEST(FirstCall, ThePhoneCallsBaresipThroughKamailioAndAudioFlowsBothWays) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/Xvfb"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  // The child reports its measured levels.
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kLevelsVar, "FirstCallChild.*", 100);
}

// The same call with no DISPLAY in the phone's environment and no X server
// anywhere: headless needs no toolkit.
TEST(FirstCall, WithNoDisplayAtAllTheHeadlessPhoneRegistersAndCalls) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  setenv(kNoDisplayVar, "1", 1);
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kLevelsVar, "FirstCallChild.*", 100);
  unsetenv(kNoDisplayVar);
}

// A home with no space left: the phone still starts, registers and calls,
// says that its settings cannot be saved, and saves them once there is room.
TEST(FirstCall, WithAFullHomeThePhoneCallsAndSavesOnceThereIsRoom) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/bin/mount"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  setenv(kFullHomeVar, "1", 1);
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kLevelsVar, "FirstCallChild.*", 150);
  unsetenv(kFullHomeVar);
}

TEST(FirstCallChild, Call) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_NO_FATAL_FAILURE(LoopbackUp());
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  // bob's address first: baresip offers the first address of the interface for its media.
  for (const char *a : {"10.77.0.3/32", "10.77.0.1/32", "10.77.0.2/32"})
    ASSERT_EQ(WaitFor(Spawn({ip, "addr", "add", a, "dev", "lo"}), 10), 0) << a;
  // baresip sends its media from an unbound socket; without this the kernel
  // gives packets to the phone the phone's own address as their source, and
  // the phone rightly drops media from anyone but the negotiated peer.
  ASSERT_EQ(WaitFor(Spawn({ip, "route", "replace", "local", "10.77.0.2", "dev", "lo", "table", "local", "src",
                           "10.77.0.3"}),
                    10),
            0);
  const std::string dir = ChildDir() + "/firstcall";
  mkdir(dir.c_str(), 0700);
  ASSERT_TRUE(MakeBursts(dir + "/mic.wav", 440, 12));
  ASSERT_TRUE(MakeBursts(dir + "/bob.wav", 1000, 12));

  // kamailio: registrar with digest authentication; INVITEs for bob go to
  // bob's fixed address, requests inside a dialog straight on.
  const std::string kam = dir + "/kamailio";
  mkdir(kam.c_str(), 0700);
  std::ofstream(kam + "/kamailio.cfg") << fenwa_rig::KamailioConfig("10.77.0.1:5060", {{"bob", "10.77.0.3:5080"}});
  Child kamailio;
  ASSERT_TRUE(kamailio.Start({"/usr/sbin/kamailio", "-f", kam + "/kamailio.cfg", "-DD", "-E", "-Y", kam},
                             kam + "/kamailio.log"));

  // bob: answers at once, plays 1 kHz bursts, keeps what it decodes.
  const std::string bob = dir + "/bob";
  mkdir(bob.c_str(), 0700);
  std::ofstream(bob + "/config") << "sip_listen\t10.77.0.3:5080\n"
                                    "module_path\t/usr/lib/baresip/modules\n"
                                    "module\tg711.so\nmodule\taufile.so\nmodule\tsndfile.so\nmodule\taubridge.so\n"
                                    "module\tmenu.so\nmodule\taccount.so\nmodule\tctrl_tcp.so\n"
                                    "ctrl_tcp_listen\t10.77.0.3:5090\n"
                                    "audio_source\taufile,"
                                 << dir << "/bob.wav\n"
                                           "audio_player\taubridge,nothing\n"
                                           "snd_path\t"
                                 << bob << "\nrtp_ports\t15100-15199\n";
  std::ofstream(bob + "/accounts") << "<sip:bob@10.77.0.3:5080>;regint=0;answermode=auto;audio_codecs=PCMU\n";
  Child baresip;
  ASSERT_TRUE(baresip.Start({"/usr/bin/baresip", "-f", bob}, bob + "/baresip.log"));
  ASSERT_TRUE(Waited([&] { return Has(bob + "/baresip.log", "baresip is ready"); }, 5000))
      << ReadFile(bob + "/baresip.log");
  ASSERT_TRUE(Waited([&] { return Has(kam + "/kamailio.log", "kamailio"); }, 5000));

  // The phone: a copy of the program with its settings beside it, a fresh home.
  const std::string phone = dir + "/phone", home = phone + "/home";
  mkdir(phone.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  ASSERT_EQ(WaitFor(Spawn({"/bin/cp", FENWA_BINARY, phone + "/fenwa"}), 10), 0);
  std::ofstream(phone + "/Fenwa.ini") << "[general]\nUsername=alice\nDisplayName=Alice\nDomain=test.local\n"
                                         "ProxyServer=10.77.0.1\nPassword=secret\n"
                                         "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=10.77.0.2\n"
                                         "ListenSIPPort=5070\nListenRTTPAddress=10.77.0.2\nListenRTTPBasePort=8000\n"
                                         "[STUN]\nForceFirewallType=0\n"
                                         "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n"
                                         "[codecs]\ncodec1=\"g711u\"\ncodec2=\"g711a\"\n";
  fenwa_rig::WriteFakeOss(phone, dir + "/mic.wav");
  const bool fullHome = getenv(kFullHomeVar) != nullptr;
  std::vector<std::string> fill;
  if (fullHome) {
    ASSERT_TRUE(MountFullFileSystem(home, &fill)) << "no full file system for the home";
  }
  xvfb_tools::XvfbServer xvfb;
  Child fenwa;
  const bool noDisplay = fullHome || getenv(kNoDisplayVar) != nullptr;
  if (noDisplay) {
    unsetenv("DISPLAY");
    ASSERT_TRUE(fenwa.Start({phone + "/fenwa", "-headless", "sip:bob@test.local"}, phone + "/fenwa.log",
                            {"HOME=" + home, "QOR_FAKE_OSS=" + phone + "/oss.ini"}));
  } else {
    const std::string display = xvfb.Start({}, "640x480x24");
    ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
    ASSERT_TRUE(fenwa_rig::StartHeadlessPhone(fenwa, phone, home, display, "sip:bob@test.local"));
  }

  bool registered = Waited([&] { return Has(kam + "/kamailio.log", "registered sip:alice@"); }, 20000);
  bool connected = registered && Waited([&] { return Has(bob + "/baresip.log", "Call established"); }, 10000);
  bool hungUp = false;
  if (connected) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // bob hangs up; the phone frees the line.
    EXPECT_TRUE(BaresipCommand("10.77.0.3", 5090, "hangup"));
    hungUp = Waited([&] { return Has(phone + "/fenwa.log", "fenwa: line 1 hung up"); }, 5000);
  }
  bool savedOnceThereIsRoom = false;
  if (fullHome && hungUp) {
    EXPECT_TRUE(Has(phone + "/fenwa.log", "Warning: Cannot write settings to disk."));
    EXPECT_NE(access((home + "/.Qorrc").c_str(), F_OK), 0) << "written to a full home?";
    for (const std::string &f : fill)
      unlink(f.c_str());
    // A failed save is tried again within half a minute.
    savedOnceThereIsRoom = Waited([&] { return access((home + "/.Qorrc").c_str(), F_OK) == 0; }, 60000);
  }
  int exitStatus = fenwa.Stop(SIGTERM, 15);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  baresip.Stop(SIGTERM, 5);
  kamailio.Stop(SIGTERM, 10);

  const std::string kamLog = ReadFile(kam + "/kamailio.log"), bobLog = ReadFile(bob + "/baresip.log"),
                    phoneLog = ReadFile(phone + "/fenwa.log");
  ASSERT_TRUE(registered) << "kamailio:\n" << kamLog << "\nphone:\n" << phoneLog;
  EXPECT_NE(kamLog.find("request REGISTER sip:test.local from 10.77.0.2 auth=Digest"), std::string::npos) << kamLog;
  ASSERT_TRUE(connected) << "baresip:\n" << bobLog << "\nkamailio:\n" << kamLog << "\nphone:\n" << phoneLog;
  EXPECT_NE(phoneLog.find("fenwa: line 1 state 16"), std::string::npos) << phoneLog;
  EXPECT_EQ(exitStatus, 0) << phoneLog;
  EXPECT_TRUE(hungUp) << phoneLog;
  EXPECT_NE(phoneLog.find("BYE sip:alice@10.77.0.2:5070"), std::string::npos) << phoneLog;
  if (fullHome) {
    EXPECT_TRUE(savedOnceThereIsRoom) << phoneLog;
    // The settings got written once there was room, the last ones at the end.
    EXPECT_NE(ReadFile(home + "/.Qorrc").find("UpgradedRegistryAtPrivateBuildNumber"), std::string::npos);
  }

  // What bob decoded from us: sndfile keeps it as dump-*-dec.wav.
  std::string decoded;
  for (const auto &entry : std::filesystem::directory_iterator(bob)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("dump-", 0) == 0 && name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
      decoded = entry.path().string();
  }
  int rate = 0, channels = 1;
  std::vector<int16_t> atBob = ReadWav(decoded, &rate, &channels);
  Levels bobHeard = Measure(atBob, rate ? rate : kRate, 440);
  Levels bobCross = Measure(atBob, rate ? rate : kRate, 1000);
  printf("bob decoded %s: %zu samples at %d Hz; 440 Hz on %.0f off %.0f; 1 kHz on %.0f\n", decoded.c_str(),
         atBob.size(), rate, bobHeard.on, bobHeard.off, bobCross.on);
  int prate = 0, pch = 1;
  std::vector<int16_t> atPhone = ReadWav(phone + "/speaker.wav", &prate, &pch);
  Levels phoneHeard = Measure(atPhone, prate ? prate : kRate, 1000);
  Levels phoneCross = Measure(atPhone, prate ? prate : kRate, 440);
  printf("phone speaker: %zu samples at %d Hz x%d; 1 kHz on %.0f off %.0f; 440 Hz on %.0f\n", atPhone.size(), prate,
         pch, phoneHeard.on, phoneHeard.off, phoneCross.on);

  if (const char *path = getenv(kLevelsVar)) {
    char line[512];
    snprintf(line, sizeof line,
             "bob heard 440 Hz: bursts %.0f, gaps %.0f (1 kHz %.0f); the phone played 1 kHz: bursts %.0f, gaps %.0f "
             "(440 Hz %.0f)\n",
             bobHeard.on, bobHeard.off, bobCross.on, phoneHeard.on, phoneHeard.off, phoneCross.on);
    std::ofstream(path, std::ios::app) << line;
  }

  // Bursts at half scale give an amplitude near 16000; a burst heard is
  // well above the gaps between bursts.
  EXPECT_GT(bobHeard.on, 2000) << "bob did not hear the bursts\nphone:\n" << phoneLog << "\nbaresip:\n" << bobLog;
  EXPECT_GT(bobHeard.on, 10 * (bobHeard.off + 1));
  EXPECT_GT(phoneHeard.on, 2000) << "the phone did not play bob's bursts\nphone:\n" << phoneLog << "\nbaresip:\n" << bobLog;
  EXPECT_GT(phoneHeard.on, 10 * (phoneHeard.off + 1));
}

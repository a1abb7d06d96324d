// The phone program in a call with a hostile peer on loopback: what the peer
// sends inside an answered call must not bring the phone down.
#include "call_rig.h"
#include "net/net_test_util.h"
#include "python_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using fenwa_rig::Child;
using fenwa_rig::Has;
using fenwa_rig::Slurp;
using fenwa_rig::Waited;

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenwa_hostile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_home = m_dir + "/home";
    ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
    ASSERT_EQ(fenwa_rig::RunAndWait({"/bin/cp", FENWA_BINARY, m_dir + "/fenwa"}), 0);
  }
  void TearDown() override {
    m_phone.Stop(SIGKILL);
    python_server::Stop(&m_peer);
    fenwa_rig::RunAndWait({"/bin/rm", "-rf", m_dir});
  }

  // The phone headless on 127.0.0.1, unregistered, calling bob through the
  // peer as its proxy; no sound device (media flows all the same).
  bool StartPhone(int proxy) {
    const int sip = nettest::FreePort(SOCK_DGRAM);
    std::ofstream(m_dir + "/Fenwa.ini")
        << "[general]\nUsername=alice\nDisplayName=Alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << proxy
        << "\nShouldRegister=0\n[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort="
        << sip << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" << (sip + 2) % 50000 + 10000
        << "\n[STUN]\nForceFirewallType=0\n[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n"
           "[codecs]\ncodec1=\"g711u\"\ncodec2=\"\"\n";
    return m_phone.Start({m_dir + "/fenwa", "-headless", "sip:bob@127.0.0.1"}, m_dir + "/fenwa.log",
                         {"HOME=" + m_home});
  }
  bool PhoneAlive() {
    if (m_ended.empty()) {
      int status = 0;
      if (waitpid(m_phone.Pid(), &status, WNOHANG) == m_phone.Pid())
        m_ended = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                      : "exited with " + std::to_string(WEXITSTATUS(status));
    }
    return m_ended.empty();
  }
  std::string Report() {
    return "\nthe phone " + (m_ended.empty() ? std::string("runs") : m_ended) + "\npeer:\n" + Slurp(m_peerLog) +
           "\nphone:\n" + Slurp(m_dir + "/fenwa.log");
  }

  std::string m_dir, m_home, m_peerLog, m_ended;
  Child m_phone;
  pid_t m_peer = -1;
};

// A callee sends, from its own SDP address, three packets of one source
// whose timestamps jump; the third confirms the jump while the second, numbered
// above it, is still held. Then the same from a forger inside a running
// stream. The phone plays on, still answers, and ends the call normally.
TEST_F(HostilePeer, TimestampJumpsConfirmedBelowAHeldPacketLeaveThePhoneUp) {
  const std::string portFile = m_dir + "/peer.port";
  m_peerLog = m_dir + "/peer.log";
  int proxy = 0;
  ASSERT_TRUE(python_server::Start({FENWA_SOURCE_DIR "/tests/media/hostile_callee.py", portFile, m_peerLog},
                                   portFile, &m_peer, &proxy));
  ASSERT_TRUE(StartPhone(proxy));
  ASSERT_TRUE(Waited([&] { return Has(m_peerLog, "answered") || !PhoneAlive(); }, 120000)) << Report();
  ASSERT_TRUE(Waited([&] { return Has(m_peerLog, "BYE answered") || !PhoneAlive(); }, 120000)) << Report();
  ASSERT_TRUE(PhoneAlive()) << Report();
  EXPECT_TRUE(Has(m_peerLog, "sent")) << Report();
  EXPECT_TRUE(Has(m_peerLog, "OPTIONS answered")) << Report();
  EXPECT_TRUE(Waited([&] { return Has(m_dir + "/fenwa.log", "fenwa: line 1 hung up"); }, 30000)) << Report();
  EXPECT_EQ(m_phone.Stop(SIGTERM, 60), 0) << Report();
}

// A peer in a call re-INVITEs 3,000 times, each as soon as the one before is
// answered: once the first hundred have been answered, the phone's resident
// memory stays where it was (each re-INVITE used to keep about 16 kB).
TEST_F(HostilePeer, ThousandsOfReInvitesLeaveTheMemoryFlat) {
  const std::string portFile = m_dir + "/peer.port";
  m_peerLog = m_dir + "/peer.log";
  int proxy = 0;
  ASSERT_TRUE(python_server::Start(
      {FENWA_SOURCE_DIR "/tests/media/hostile_callee.py", portFile, m_peerLog, "reinvite", "3000", "100"}, portFile,
      &m_peer, &proxy));
  ASSERT_TRUE(StartPhone(proxy));
  ASSERT_TRUE(Waited([&] { return Has(m_peerLog, "at 100\n") || !PhoneAlive(); }, 120000)) << Report();
  ASSERT_TRUE(PhoneAlive()) << Report();
  const uint64_t early = fenwa_rig::ResidentKB(m_phone.Pid());
  std::ofstream(m_peerLog + ".100") << "go\n";
  ASSERT_TRUE(Waited([&] { return Has(m_peerLog, "at 3000\n") || !PhoneAlive(); }, 480000)) << Report();
  ASSERT_TRUE(PhoneAlive()) << Report();
  // The phone frees finished transactions every two seconds: within some
  // seconds the memory is back where it was.
  uint64_t late = 0;
  const bool flat = Waited(
      [&] {
        late = fenwa_rig::ResidentKB(m_phone.Pid());
        return late <= early + 2048;
      },
      20000);
  printf("resident after 100 re-INVITEs %llu kB, after 3000 %llu kB\n", (unsigned long long)early,
         (unsigned long long)late);
#if defined(__SANITIZE_ADDRESS__)
  // The checker's allocator holds freed blocks back on purpose.
  (void)flat;
#else
  EXPECT_TRUE(flat) << "after 100: " << early << " kB, after 3000: " << late << " kB";
#endif
  std::ofstream(m_peerLog + ".3000") << "go\n";
  EXPECT_TRUE(Waited([&] { return Has(m_peerLog, "BYE answered"); }, 60000)) << Report();
  EXPECT_EQ(m_phone.Stop(SIGTERM, 60), 0) << Report();
}

}  // namespace

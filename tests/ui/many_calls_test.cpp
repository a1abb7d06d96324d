// Forty real calls in one run of the program under a private X server: each
// dialled with the keys, answered by sipp with media echoed back, and hung up
// with the phone's button once a second of it has run. Whatever a call keeps
// beyond its history entry adds up over a day of calls: the phone's resident
// memory after the last call must stay within 1 MB of what it was after the
// tenth. (The emulated sound card used to keep a record of every read and
// write for as long as the phone ran: about 2 MB over thirty calls.)
// The first calls are not the measure: the resident size grows over them
// and levels off (about 1 MB over the first thirty, 0.1 MB over the fifty
// after the hundredth), where a leak keeps its pace.
#include "phone_window_rig.h"

using fenwa_rig::Child;
using fenwa_rig::Slurp;
using fenwa_rig::Waited;
using phone_run::FreeUdpPort;
using namespace phone_window;

namespace {

const int kCalls = 40;
const int kWarmUpCalls = 10;
const uint64_t kMaxGrowthKB = 1024;

// Answers at once with PCMU and takes the phone's hang-up.
std::string Callee() {
  using phone_run::SippReply;
  return std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="callee">
  <recv request="INVITE"/>
)") +
         SippReply("200 OK", "[pid]far[call_number]", "Contact: <sip:[local_ip]:[local_port]>\n",
                   phone_run::SippAudioSdp("-", 1, "[auto_media_port]", "0"), " retrans=\"500\"") +
         "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + SippReply("200 OK") + "</scenario>\n";
}

class ManyCalls : public PhoneWindowRig {
 protected:
  ManyCalls() { Need({"sipp"}); }
  void TearDown() override {
    m_callee.Stop(SIGKILL);
    PhoneWindowRig::TearDown();
  }
  // How often the phone has drawn `what` so far.
  size_t Drawn(const std::string &what) { return phone_run::CountOf(Log(), what); }
  // The end of the phone's log, for a failure's message.
  std::string LogTail() {
    const std::string log = Log();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  // Types 1234 until the display shows it whole. The display says "Hung up"
  // a moment before the line is free again, and digits typed in that moment
  // are refused (the line is still hanging up); under load the moment grew
  // long enough to lose the first two digits. A user would see that and type
  // again, and so does the test, after clearing what was taken.
  bool TypeTheNumber() {
    const std::string whole = "message=\"Enter Phone Number\" digits=\"1234\"";
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t shown = Drawn(whole);
      Tool({"xdotool", "windowfocus", m_window});
      Tool({"xdotool", "type", "--delay", "20", "1234"});
      if (Waited([&] { return Drawn(whole) > shown; }, 15000))
        return true;
      for (int i = 0; i < 6; ++i)
        Tool({"xdotool", "key", "BackSpace"});
    }
    return false;
  }

  Child m_callee;
};

TEST_F(ManyCalls, ACallKeepsNoMemoryOnceItEnded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own bookkeeping decides the resident memory";
#endif
  const int proxy = FreeUdpPort(), sip = FreeUdpPort();
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(proxy, "Password=secret\nShouldRegister=0\n")
                                      << phone_run::LoopbackHostsIni(sip) << phone_run::kWizardShown
                                      << "[codecs]\ncodec1=\"g711u\"\n";
  std::ofstream(m_dir + "/callee.xml") << Callee();
  ASSERT_TRUE(phone_run::StartSipp(m_callee,
                                   {"-sf", m_dir + "/callee.xml", "-p", std::to_string(proxy), "-mi", "127.0.0.1",
                                    "-rtp_echo", "-m", std::to_string(kCalls)},
                                   m_dir + "/callee.msg", m_dir + "/callee.out", m_dir));
  ASSERT_NO_FATAL_FAILURE(LaunchPainted({"FENWA_TRACE_DISPLAY=1"}));
  std::vector<uint64_t> resident;
  for (int call = 1; call <= kCalls; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const std::string talking = "message=\"Connected\" digits=\"1234\" timer=\"Call time: 0:00:01\"";
    const size_t talked = Drawn(talking), hungUp = Drawn("message=\"Hung up\"");
    ASSERT_TRUE(TypeTheNumber()) << LogTail();
    Tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(Waited([&] { return Drawn(talking) > talked; }, 60000))
        << Slurp(m_dir + "/callee.out") << LogTail();
    Press(156 + 32, 208 + 14);  // hangup
    ASSERT_TRUE(Waited([&] { return Drawn("message=\"Hung up\"") > hungUp; }, 60000))
        << LogTail();
    resident.push_back(fenwa_rig::ResidentKB(m_phone.Pid()));
  }
  EXPECT_EQ(m_callee.Stop(0, 60), 0) << Slurp(m_dir + "/callee.out");
  std::string trend;
  for (uint64_t kb : resident)
    trend += std::to_string(kb) + " ";
  printf("resident memory after each call (kB): %s\n", trend.c_str());
  ASSERT_EQ(resident.size(), size_t(kCalls));
  const uint64_t warm = resident[kWarmUpCalls - 1];
  ASSERT_GT(warm, 0u);
  EXPECT_LE(resident.back(), warm + kMaxGrowthKB) << trend;
}

}  // namespace

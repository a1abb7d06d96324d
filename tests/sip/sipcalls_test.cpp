// Calls between the engine and baresip: placed, answered, rejected,
// cancelled both ways, held and resumed, hung up from either side. Runs in a
// private network namespace (phone 10.77.0.2:5070, bob 10.77.0.3:5080).
#include "sipcalls_peer.h"

#include <gtest/gtest.h>

#include <regex>

using fenwa_test::CBaresip;
using fenwa_test::CPhone;

namespace {

const char kChildVariable[] = "FENWA_SIPCALLS_CHILD";

TEST(SipCalls, WithBaresipInAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  fenwa_test::RunSelfInPrivateNamespace(kChildVariable, "SipCallsChild.*", 180);
}

class SipCallsChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *dir = getenv(kChildVariable);
    if (!dir)
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    static bool added = false;
    if (!added) {
      ASSERT_NO_FATAL_FAILURE(fenwa_test::AddTestAddresses());
      added = true;
    }
    m_dir = std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(m_dir.c_str(), 0700);
  }

  void Start(const std::string &answerMode = "auto", const std::string &codecs = "PCMU") {
    m_bob.reset(new CBaresip(m_dir, answerMode, codecs));
    ASSERT_TRUE(m_bob->Started()) << m_bob->Log().Text();
    m_phone.reset(new CPhone(m_dir, SIPENGINE_DRIVER));
    ASSERT_TRUE(m_phone->Started()) << m_phone->Log().Text();
  }

  // Places a call on line 1 (with the focus) and waits until it is up.
  void Connect(int codec = 0) {
    m_phone->Send("select 1");
    m_phone->Send("call 1 sip:bob@10.77.0.3:5080");
    ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,16,", 5000)) << Phone().Text();
    EXPECT_TRUE(Phone().Has("IQorCodecManager::StartCodec(1," + std::to_string(codec) + ",")) << Phone().Text();
    ASSERT_TRUE(m_bob->Log().Wait("Call established", 3000)) << m_bob->Log().Text();
  }

  const fenwa_test::CLogFile &Phone() const { return m_phone->Log(); }
  const fenwa_test::CLogFile &Bob() const { return m_bob->Log(); }

  // The o= versions of the SDP bodies the phone sent, in order.
  std::vector<unsigned long> PhoneSdpVersions() const {
    std::vector<unsigned long> out;
    std::string text = Bob().Text();
    std::regex o("o=alice [0-9]+ ([0-9]+) IN IP4");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), o); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoul((*it)[1]));
    return out;
  }

  std::string m_dir;
  std::unique_ptr<CBaresip> m_bob;
  std::unique_ptr<CPhone> m_phone;
};

TEST_F(SipCallsChild, OutgoingCallConnectsWithBobsCodecAndThePhoneHangsUp) {
  struct Case {
    const char *codecs;
    int internal;
  } cases[] = {{"PCMU", 0}, {"PCMA", 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.codecs);
    m_phone.reset();
    m_bob.reset();
    ASSERT_NO_FATAL_FAILURE(Start("auto", c.codecs));
    ASSERT_NO_FATAL_FAILURE(Connect(c.internal));
    EXPECT_TRUE(Phone().Has("IQorRTPManager::NotifyPeerRTPPort(1,10.77.0.")) << Phone().Text();
    EXPECT_TRUE(Phone().Has("NotifyLineState(1,0,9,") || Phone().Has("NotifyLineState(1,0,11,"));
    m_phone->Send("hangup 1");
    EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
    EXPECT_TRUE(Bob().Wait("session closed", 3000)) << Bob().Text();
    EXPECT_TRUE(Bob().Has("BYE sip:")) << Bob().Text();
  }
}

TEST_F(SipCallsChild, BobHangsUpAConnectedCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(m_bob->Command("hangup"));
  EXPECT_TRUE(Phone().Wait("NotifyLineMessage(1,4,'Hung up')", 3000)) << Phone().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
}

TEST_F(SipCallsChild, IncomingCallRingsAndIsAnsweredBySelectingIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(m_bob->Command("dial", "sip:alice@10.77.0.2:5070"));
  // Incoming calls take the highest free line; the ring flag is set.
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,5,1)", 5000)) << Phone().Text();
  EXPECT_TRUE(Bob().Has("180 Ringing")) << Bob().Text();
  m_phone->Send("select 3");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,16,", 3000)) << Phone().Text();
  EXPECT_LT(Phone().Find("NotifyLineState(3,0,14,"), Phone().Find("NotifyLineState(3,0,16,"));
  EXPECT_TRUE(Bob().Wait("Call established", 3000)) << Bob().Text();
  // The answer names bob's codec first.
  EXPECT_TRUE(Bob().Has("m=audio ") && std::regex_search(Bob().Text(), std::regex("m=audio [0-9]+ RTP/AVP 0[ \r]")))
      << Bob().Text();
  ASSERT_TRUE(m_bob->Command("hangup"));
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(3)", 3000)) << Phone().Text();
}

TEST_F(SipCallsChild, HangingUpARingingCallRefusesItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(m_bob->Command("dial", "sip:alice@10.77.0.2:5070"));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,5,1)", 5000)) << Phone().Text();
  auto start = std::chrono::steady_clock::now();
  m_phone->Send("hangup 3");
  ASSERT_TRUE(Bob().Wait("SIP/2.0 486 ", 1500)) << Bob().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(3)", 2000)) << Phone().Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Bob().Has("SIP/2.0 408")) << Bob().Text();
}

TEST_F(SipCallsChild, CancelBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start("manual"));
  // The phone cancels its own ringing call.
  m_phone->Send("select 1");
  m_phone->Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,11,", 5000)) << Phone().Text();
  m_phone->Send("hangup 1");
  ASSERT_TRUE(Bob().Wait("CANCEL sip:bob@10.77.0.3:5080", 3000)) << Bob().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
  EXPECT_TRUE(Bob().Wait("ACK sip:bob@10.77.0.3:5080", 3000)) << Bob().Text();
  EXPECT_FALSE(Phone().Has("Call failed")) << Phone().Text();

  // Bob cancels his call to the phone while it rings.
  ASSERT_TRUE(m_bob->Command("dial", "sip:alice@10.77.0.2:5070"));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,5,1)", 5000)) << Phone().Text();
  ASSERT_TRUE(m_bob->Command("hangup"));
  EXPECT_TRUE(Phone().Wait("NotifyLineMessage(3,4,'Hung up')", 3000)) << Phone().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(3)", 3000)) << Phone().Text();
  EXPECT_TRUE(Bob().Wait("487 Request Terminated", 3000)) << Bob().Text();
}

TEST_F(SipCallsChild, HoldAndResumeRaiseTheSdpVersionByOne) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  m_phone->Send("select -1");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,18,", 3000)) << Phone().Text();
  EXPECT_TRUE(Bob().Has("a=sendonly")) << Bob().Text();
  m_phone->Send("select 1");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,15,", 3000)) << Phone().Text();
  ASSERT_TRUE(fenwa_test::WaitUntil([&] { return Phone().Text().rfind("NotifyLineState(1,0,16,") > Phone().Find("NotifyLineState(1,0,15,"); }, 3000))
      << Phone().Text();
  std::vector<unsigned long> v = PhoneSdpVersions();
  ASSERT_EQ(v.size(), 3u) << Bob().Text();
  EXPECT_EQ(v[1], v[0] + 1);
  EXPECT_EQ(v[2], v[1] + 1);
  m_phone->Send("hangup 1");
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
}

TEST_F(SipCallsChild, BobsHoldIsAnsweredRecvonly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(m_bob->Command("hold"));
  ASSERT_TRUE(Phone().Wait("IQorRTPManager::NotifyPeerRTPPort(1,0.0.0.0", 3000)) << Phone().Text();
  ASSERT_TRUE(Bob().Wait("a=recvonly", 3000)) << Bob().Text();
  EXPECT_TRUE(Phone().Has("NotifyLineState(1,0,16,"));
  m_phone->Send("hangup 1");
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
}

}  // namespace

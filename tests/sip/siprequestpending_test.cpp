// A callee that answers 491 to every re-INVITE: the phone sends its hold
// again a few times, then gives it up, the line is connected again and says
// why, and the call still ends with a BYE. sipp plays the callee in a
// private network namespace (phone 10.77.0.2:5070, sipp 10.77.0.3:5080).
#include "sipserver_peers.h"
#include "sipp_scenario.h"

#include <gtest/gtest.h>

#include <string>

using fenwa_test::CSipp;
using fenwa_test::CPhone;
using fenwa_test::WaitUntil;

namespace {

const char kChildVariable[] = "FENWA_SIPREQUESTPENDING_CHILD";

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace

TEST(SipRequestPending, InAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  fenwa_test::RunSelfInPrivateNamespace(kChildVariable, "SipRequestPendingChild.*", 120);
}

class SipRequestPendingChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *dir = getenv(kChildVariable);
    if (!dir)
      GTEST_SKIP() << "runs only inside the namespace";
    if (!CSipp::Installed())
      GTEST_SKIP() << "sipp is not installed";
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    ASSERT_NO_FATAL_FAILURE(fenwa_test::AddTestAddresses());
    m_dir = dir;
  }
  std::string m_dir;
};

TEST_F(SipRequestPendingChild, AHoldAnswered491ForEverIsGivenUp) {
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
  // Every re-INVITE gets 491; the BYE ends the scenario.
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                         "  <recv request=\"INVITE\"/>\n" +
                         SippReply("200 OK", "b1", contact, SippAudioSdp("bob", 1, "[media_port]", "0")) +
                         "  <recv request=\"ACK\"/>\n"
                         "  <label id=\"1\"/>\n"
                         "  <recv request=\"BYE\" optional=\"true\" next=\"9\"/>\n"
                         "  <recv request=\"INVITE\"/>\n" +
                         SippReply("491 Request Pending", "", contact) +
                         "  <recv request=\"ACK\" next=\"1\"/>\n"
                         "  <label id=\"9\"/>\n" +
                         SippReply("200 OK") + "</scenario>\n";
  CSipp bob(m_dir, scenario, "10.77.0.3", 5080);
  CPhone phone(m_dir, SIPENGINE_DRIVER);
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  phone.Send("select 1");
  phone.Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(phone.Log().Wait("NotifyLineState(1,0,16,", 8000)) << phone.Log().Text() << bob.Output();
  phone.Send("select -1");
  ASSERT_TRUE(phone.Log().Wait("NotifyLineState(1,0,17,", 3000)) << phone.Log().Text();
  // Each retry waits 2.1 to 4 s (the phone made the call).
  ASSERT_TRUE(WaitUntil([&] { return Count(phone.Log().Text(), "NotifyLineState(1,0,16,") >= 2; }, 30000))
      << "the hold was never given up: " << phone.Log().Text();
  EXPECT_TRUE(phone.Log().Has("NotifyLineMessage(1,7,'491 Request Pending')")) << phone.Log().Text();
  // The focus request follows the state report.
  EXPECT_TRUE(phone.Log().Wait("NotifyRequestLineSelect(1,", 10000)) << phone.Log().Text();
  // The first re-INVITE and three retries, and nothing more while the line
  // stays connected for a while.
  size_t refused = Count(phone.Log().Text(), "SIP/2.0 491 Request Pending");
  EXPECT_EQ(refused, 4u) << phone.Log().Text();
  size_t states = Count(phone.Log().Text(), "NotifyLineState(1,");
  WaitUntil([&] { return Count(phone.Log().Text(), "SIP/2.0 491 Request Pending") > refused; }, 5000);
  EXPECT_EQ(Count(phone.Log().Text(), "SIP/2.0 491 Request Pending"), refused);
  EXPECT_EQ(Count(phone.Log().Text(), "NotifyLineState(1,"), states) << phone.Log().Text();
  phone.Send("hangup 1");
  EXPECT_TRUE(phone.Log().Wait("NotifyLineHungUp(1)", 5000)) << phone.Log().Text();
  EXPECT_EQ(bob.Wait(15), 0) << "sipp got no BYE: " << bob.Output();
}

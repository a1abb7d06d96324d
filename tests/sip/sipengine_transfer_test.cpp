// The SIP engine end to end: being transferred (REFER) by the far end,
// refused when no transfer would follow, reported by NOTIFYs when one does,
// and with Replaces.
#include "sipengine_rig.h"

#include <gtest/gtest.h>

using namespace sipengine_rig;

namespace {

// Subscription-State without blanks, in lower case.
std::string SubscriptionState(const std::string &message) {
  std::string out;
  for (char c : Lower(Header(message, "Subscription-State")))
    if (c != ' ' && c != '\t')
      out += c;
  return out;
}

}  // namespace

// The group runs in a namespace of its own.
TEST(SipEngine, TransferAgainstSipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.ServedRefer*:SipEngineChild.ServedTransfer*:SipEngineChild.BeingTransferred*", 100);
}

// A REFER the engine will not act on is refused at once, not accepted and
// left without NOTIFYs: outside any dialog, naming a dialog the phone does
// not have, or in the dialog of a line that is only ringing.
TEST_F(SipEngineChild, ServedReferIsRefusedWhenNoTransferWouldFollow) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("referno", kProxyAccount));
  std::string tag = Ring(peer, "ringing1");
  ASSERT_FALSE(tag.empty()) << engine.Log();
  struct Case {
    std::string callId, toTag;
    const char *status;
  } cases[] = {
      {"referout1", "", "SIP/2.0 403 "},
      {"ringing1", "", "SIP/2.0 481 "},
      {"ringing1", "not" + tag, "SIP/2.0 481 "},
      {"referelse1", "t1", "SIP/2.0 481 "},
      {"ringing1", tag, "SIP/2.0 603 "},
  };
  int cseq = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.callId + " to-tag " + c.toTag);
    peer.SendTo(Request("REFER", c.callId, "10.77.0.1:5090", "Refer-To: <sip:erin@test.local>\r\n", "", c.toTag,
                        cseq++));
    std::string answer;
    for (std::string got; answer.empty() && !(got = AnswerTo(peer, c.callId, 3000)).empty();)
      if (Header(got, "CSeq").find("REFER") != std::string::npos)
        answer = got;
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
  }
  EXPECT_EQ(engine.Log().find("NOTIFY sip:"), std::string::npos) << "no transfer progress is reported";
}

// A connected call is transferred by the far end: the NOTIFYs that report
// the placed call say for how long the subscription stands while it is
// active, and the last one ends it.
TEST_F(SipEngineChild, ServedTransferReportsCarryTheSubscriptionTime) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("xfernotify", kProxyAccount));
  std::string invite, ok;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(engine, proxy, &invite, &ok));

  const std::string callId = Header(invite, "Call-ID");
  std::string contact = Header(invite, "Contact");
  size_t open = contact.find('<') + 1;
  proxy.SendTo("REFER " + contact.substr(open, contact.find('>') - open) + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKxfer1\r\n"
               "Max-Forwards: 70\r\n"
               "From: " + Header(ok, "To") + "\r\n"
               "To: " + Header(invite, "From") + "\r\n"
               "Call-ID: " + callId + "\r\n"
               "CSeq: 1 REFER\r\n"
               "Contact: <sip:dave@10.77.0.1:5060>\r\n"
               "Refer-To: <sip:erin@test.local>\r\n"
               "Content-Length: 0\r\n\r\n");
  // The call is put on hold, the transfer target rings, then is busy; every
  // NOTIFY is answered.
  std::vector<std::string> notifies;
  std::string referAnswer, target;
  bool busy = false;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (notifies.empty() || SubscriptionState(notifies.back()).find("terminated") != 0)) {
    std::string got = proxy.Receive(500);
    if (got.compare(0, 8, "SIP/2.0 ") == 0 && Header(got, "CSeq") == "1 REFER") {
      referAnswer = got;
    } else if (Method(got) == "INVITE" && Header(got, "Call-ID") == callId) {
      proxy.SendTo(
          WithSdp(Answer(got, 200, "OK", "Contact: <sip:dave@10.77.0.1:5060>\r\nContent-Type: application/sdp\r\n")));
    } else if (Method(got) == "INVITE") {
      target = got;
      proxy.SendTo(Answer(got, busy ? 486 : 180, busy ? "Busy Here" : "Ringing", ""));
    } else if (Method(got) == "NOTIFY" && Header(got, "Call-ID") == callId) {
      proxy.SendTo(Answer(got, 200, "OK", ""));
      if (notifies.empty() || Header(notifies.back(), "CSeq") != Header(got, "CSeq"))
        notifies.push_back(got);
      if (got.find("SIP/2.0 180") != std::string::npos && !busy && !target.empty()) {
        busy = true;
        proxy.SendTo(Answer(target, 486, "Busy Here", ""));
      }
    }
  }
  EXPECT_EQ(FirstLine(referAnswer), "SIP/2.0 202 Accepted");
  ASSERT_FALSE(notifies.empty()) << engine.Log();
  bool active = false;
  for (const std::string &n : notifies) {
    std::string state = SubscriptionState(n);
    SCOPED_TRACE(state);
    if (state.find("terminated") == 0)
      continue;
    active = true;
    EXPECT_TRUE(state.find("active") == 0 || state.find("pending") == 0);
    EXPECT_GT(atoi(Param(state, "expires", ";").c_str()), 0) << "an active subscription says how long it stands";
  }
  EXPECT_TRUE(active) << "the ringing was reported";
  EXPECT_EQ(SubscriptionState(notifies.back()), "terminated;reason=noresource");
  EXPECT_NE(notifies.back().find("SIP/2.0 486"), std::string::npos) << notifies.back();
}

// sipp called by the phone transfers it to carol with Replaces (an attended
// transfer): the INVITE to carol names the dialog to replace, unescaped. The
// phone puts sipp on hold meanwhile, before or after its 202.
TEST_F(SipEngineChild, BeingTransferredWithReplacesInvitesTheTargetWithIt) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
  const std::string sdp = SippAudioSdp("bob", 1, "[media_port]", "0");
  std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"transferor\">\n"
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"phone\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"target\"/>\n"
      "    </action>\n  </recv>\n" +
      SippReply("200 OK", "b1", contact, sdp) +
      "  <recv request=\"ACK\"/>\n"
      "  <send><![CDATA[\n\nREFER [$target] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "Max-Forwards: 70\nFrom: <sip:bob@10.77.0.3:5080>;tag=b1\nTo: [$phone]\nCall-ID: [call_id]\n"
      "CSeq: 1 REFER\n" + contact +
      "Refer-To: <sip:carol@10.77.0.4:5080?Replaces=3f9a%4010.77.0.9%3Bto-tag%3Dc7%3Bfrom-tag%3Db9>\n"
      "Referred-By: <sip:bob@10.77.0.3:5080>\nContent-Length: 0\n\n]]></send>\n"
      "  <recv response=\"202\" optional=\"true\"/>\n"
      "  <recv request=\"INVITE\"/>\n" +
      SippReply("200 OK", "", contact, SippAudioSdp("bob", 2, "[media_port]", "0", "a=recvonly\n")) +
      "  <recv response=\"202\" optional=\"true\"/>\n"
      "  <recv request=\"ACK\"/>\n</scenario>\n";
  Udp carol;
  ASSERT_TRUE(carol.Bind("10.77.0.4", 5080));
  Sipp bob;
  ASSERT_TRUE(bob.Start("replaces_sipp", scenario, "10.77.0.3", 5080));
  Engine engine;
  ASSERT_TRUE(engine.Start("replaces", kDirectDial));
  engine.Send("select 1");
  engine.Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 8000)) << engine.Log() << bob.Messages();
  std::string invite = Next(carol, "INVITE", 5000);
  ASSERT_FALSE(invite.empty()) << engine.Log() << bob.Messages();
  EXPECT_EQ(invite.rfind("INVITE sip:carol@10.77.0.4:5080 ", 0), 0u) << invite;
  EXPECT_EQ(Header(invite, "Replaces"), "3f9a@10.77.0.9;to-tag=c7;from-tag=b9") << invite;
  EXPECT_EQ(bob.Wait(10), 0) << bob.Messages();
}

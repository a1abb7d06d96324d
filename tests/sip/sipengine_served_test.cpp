// The SIP engine end to end: what it answers to the requests of peers
// (Via rport, OPTIONS, what it lacks, floods outside a dialog) and where it
// listens when its own port is taken.
#include "sipengine_rig.h"

#include <gtest/gtest.h>

using namespace sipengine_rig;

// The group runs in a namespace of its own.
TEST(SipEngine, AnswersToPeerRequests) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.Served*:SipEngineChild.Listens*", 100);
}

// A top Via with a bare "rport" gets the source port and address back, in
// answers of a call and in those sent without one; without "rport" the Via
// is left as it came when its sent-by is the source.
TEST_F(SipEngineChild, ServedRportIsFilledWithTheSource) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("rport", kProxyAccount));
  struct Case {
    const char *method, *sentBy, *rport, *received;
  } cases[] = {
      {"OPTIONS", "10.77.0.1:5060;rport", "5090", "10.77.0.1"},
      {"OPTIONS", "10.77.0.1:5090;rport", "5090", "10.77.0.1"},
      {"OPTIONS", "10.77.0.3:5060;rport", "5090", "10.77.0.1"},
      {"OPTIONS", "10.77.0.1:5090", "", ""},
      {"INVITE", "10.77.0.1:5060;rport", "5090", "10.77.0.1"},
      {"INVITE", "10.77.0.3;rport", "5090", "10.77.0.1"},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.sentBy);
    std::string id = "rport" + std::to_string(index++);
    peer.SendTo(Request(c.method, id, c.sentBy));
    std::string answer = AnswerTo(peer, id, 3000);
    ASSERT_FALSE(answer.empty()) << "no answer at the source port";
    std::string via = Header(answer, "Via");
    EXPECT_EQ(Param(via, "rport", ";, "), c.rport) << via;
    EXPECT_EQ(Param(via, "received", ";, "), c.received) << via;
    EXPECT_EQ(Param(via, "branch", ";, "), "z9hG4bK" + id + c.method + "1") << via;
  }
}

// The answer to OPTIONS says what the phone takes, from a call and without
// one: the methods, SDP bodies and the Replaces extension.
TEST_F(SipEngineChild, ServedOptionsListMethodsBodiesAndExtensions) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("options", kProxyAccount));
  std::string tag = Ring(peer, "ringing2");
  ASSERT_FALSE(tag.empty()) << engine.Log();
  struct Case {
    const char *what;
    std::string callId, toTag;
  } cases[] = {
      {"outside a dialog", "options1", ""},
      {"in a dialog", "ringing2", tag},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    peer.SendTo(Request("OPTIONS", c.callId, "10.77.0.1:5090", "Accept: application/sdp\r\n", "", c.toTag, 2));
    std::string answer;
    for (std::string got; answer.empty() && !(got = AnswerTo(peer, c.callId, 3000)).empty();)
      if (Header(got, "CSeq").find("OPTIONS") != std::string::npos)
        answer = got;
    ASSERT_EQ(answer.substr(0, 12), "SIP/2.0 200 ") << answer;
    std::string allow = Header(answer, "Allow");
    for (const char *method : {"INVITE", "ACK", "BYE", "CANCEL", "OPTIONS"})
      EXPECT_NE(allow.find(method), std::string::npos) << allow;
    EXPECT_EQ(Header(answer, "Accept"), "application/sdp") << answer;
    std::vector<std::string> supported = Headers(answer, "Supported");
    std::vector<std::string> compact = Headers(answer, "k");
    supported.insert(supported.end(), compact.begin(), compact.end());
    ASSERT_EQ(supported.size(), 1u) << answer;
    EXPECT_NE(Lower(supported[0]).find("replaces"), std::string::npos) << answer;
  }
}

// A request that needs an extension the phone lacks is refused with 420 and
// the tags it does not know; an INVITE whose body is not SDP gets 415 and the
// type it takes. Outside a dialog and in one.
TEST_F(SipEngineChild, ServedRequestsNeedingWhatThePhoneLacksAreRefused) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("require", kProxyAccount));
  std::string tag = Ring(peer, "ringing3");
  ASSERT_FALSE(tag.empty()) << engine.Log();
  const std::string sdp = kSdp;
  struct Case {
    const char *method;
    std::string callId, toTag, extra, body;
    const char *status, *unsupported, *accept;
  } cases[] = {
      {"INVITE", "req1", "", "Require: 100rel\r\n", "", "420", "100rel", ""},
      {"INVITE", "req2", "", "Require: 100rel, precondition\r\nRequire: timer\r\n", "", "420",
       "100rel, precondition, timer", ""},
      {"OPTIONS", "req3", "", "Require: foo\r\n", "", "420", "foo", ""},
      {"OPTIONS", "ringing3", tag, "Require: 100rel\r\n", "", "420", "100rel", ""},
      {"INVITE", "req4", "", "Content-Type: text/plain\r\n", "hello", "415", "", "application/sdp"},
      {"INVITE", "req5", "", "Content-Type: multipart/mixed;boundary=b1\r\n",
       "--b1\r\nContent-Type: application/sdp\r\n\r\n" + sdp + "--b1--\r\n", "415", "", "application/sdp"},
      // What the phone reads is not refused.
      {"INVITE", "req6", "", "Content-Type: Application/SDP\r\n", sdp, "100", "", ""},
      {"INVITE", "req7", "", "Require: replaces\r\nContent-Type: application/sdp\r\n", sdp, "100", "", ""},
  };
  int cseq = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.callId + " " + c.extra);
    peer.SendTo(Request(c.method, c.callId, "10.77.0.1:5090", c.extra, c.body, c.toTag, cseq++));
    std::string answer;
    for (std::string got; answer.empty() && !(got = AnswerTo(peer, c.callId, 3000)).empty();)
      if (Header(got, "CSeq").find(c.method) != std::string::npos)
        answer = got;
    EXPECT_EQ(answer.substr(0, 12), std::string("SIP/2.0 ") + c.status + " ") << answer;
    EXPECT_EQ(Header(answer, "Unsupported"), c.unsupported) << answer;
    EXPECT_EQ(Header(answer, "Accept"), c.accept) << answer;
  }
}

// A flood of NOTIFYs outside any dialog, each under its own Call-ID, is all
// answered and leaves the call table room for a call; a retransmission of
// one, old or recent, gets the same answer again.
TEST_F(SipEngineChild, ServedRequestsWithoutADialogLeaveRoomForCalls) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("flood", kProxyAccount, {"--quiet"}));
  const int kRequests = 600;
  const std::string event = "Event: presence\r\nSubscription-State: active\r\n";
  std::map<std::string, int> statuses;
  for (int i = 0; i < kRequests; ++i) {
    std::string id = "flood" + std::to_string(i);
    peer.SendTo(Request("NOTIFY", id, "10.77.0.1:5090", event));
    std::string answer = AnswerTo(peer, id, 3000);
    ++statuses[answer.empty() ? "none" : answer.substr(8, 3)];
  }
  EXPECT_EQ(statuses["200"], kRequests) << "503: " << statuses["503"] << ", none: " << statuses["none"];
  for (const char *id : {"flood0", "flood599"}) {
    SCOPED_TRACE(id);
    peer.SendTo(Request("NOTIFY", id, "10.77.0.1:5090", event));
    EXPECT_EQ(AnswerTo(peer, id, 3000).substr(0, 12), "SIP/2.0 200 ");
  }
  EXPECT_FALSE(Ring(peer, "floodcall").empty()) << "the INVITE after the flood is not rung";
}

// Another program holds the SIP port: the engine listens on the next free
// one of the few after it, says which, and puts it in its Via and Contact.
// With all of them held it goes no further but starts over, and takes the
// first one that comes free.
TEST_F(SipEngineChild, ListensOnTheNextFreePortWhenItsOwnIsTaken) {
  {
    Udp taken, proxy;
    ASSERT_TRUE(taken.Bind("10.77.0.2", 5070));
    ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start("porttaken", kProxyAccount, {}, false));
    ASSERT_TRUE(engine.WaitLog("Established SIP protocol listen on: 10.77.0.2:5071 (port 5070 is in use)", 5000))
        << engine.Log();
    engine.Send("rawinvite porttaken@10.77.0.2 sip:bob@test.local");
    std::string invite = Next(proxy, "INVITE", 3000);
    ASSERT_FALSE(invite.empty()) << engine.Log();
    EXPECT_NE(Header(invite, "Via").find("10.77.0.2:5071"), std::string::npos) << invite;
    EXPECT_NE(Header(invite, "Contact").find("10.77.0.2:5071"), std::string::npos) << invite;
    Udp peer;
    ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
    peer.SendTo(Options("alice", "moved1"), "10.77.0.2", 5071);
    EXPECT_EQ(AnswerTo(peer, "moved1", 3000).substr(0, 12), "SIP/2.0 200 ");
  }
  std::vector<std::unique_ptr<Udp>> all;
  for (uint16_t port = 5070; port < 5080; ++port) {
    all.emplace_back(new Udp);
    ASSERT_TRUE(all.back()->Bind("10.77.0.2", port)) << port;
  }
  Engine engine;
  ASSERT_TRUE(engine.Start("alltaken", kProxyAccount, {}, false));
  ASSERT_TRUE(engine.WaitLog("Attempting SIP protocol listen on: 10.77.0.2:5079", 10000)) << engine.Log();
  ASSERT_TRUE(engine.WaitLog("Attempting SIP protocol listen on: 10.77.0.2:5070", 5000)) << "starts over";
  all[4].reset();
  ASSERT_TRUE(engine.WaitLog("Established SIP protocol listen on: 10.77.0.2:5074 (port 5070 is in use)", 15000))
      << engine.Log();
  EXPECT_EQ(engine.Log().find("10.77.0.2:5080"), std::string::npos) << "beyond the range";
}

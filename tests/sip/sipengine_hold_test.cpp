// The SIP engine end to end: holding and resuming a call with re-INVITEs,
// refused, crossing the peer's own, and many in a row.
#include "sipengine_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sipengine_rig;

// The group runs in a namespace of its own.
TEST(SipEngine, DialogsAgainstSipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.ARefusedReinvite*:SipEngineChild.ACrossingReinvite*:SipEngineChild.ManyReinvites*:SipEngineChild.ARetransmitted2xx*", 240);
}

// sipp as the callee refuses the phone's hold re-INVITE. The call stays up:
// after a 488 the line is connected again and the user holds once more;
// after a 491 the phone sends the re-INVITE again by itself, 2.1 to 4 s
// later as it made the call. Either way the hold then succeeds and the
// hang-up sends the BYE that sipp waits for.
TEST_F(SipEngineChild, ARefusedReinviteKeepsTheCall) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  struct Row {
    const char *status;
    bool userRetries;
  } rows[] = {{"488 Not Acceptable Here", true}, {"491 Request Pending", false}};
  int index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.status);
    std::string name = "refused" + std::to_string(index++);
    const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
    const std::string sdp = SippAudioSdp("bob", 1, "[media_port]", "0");
    std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                           "  <recv request=\"INVITE\"/>\n" +
                           SippReply("200 OK", "b1", contact, sdp) +
                           "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                           SippReply(r.status, "", contact) +
                           "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                           SippReply("200 OK", "", contact, SippAudioSdp("bob", 2, "[media_port]", "0", "a=recvonly\n")) +
                           "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + SippReply("200 OK") +
                           "</scenario>\n";
    Sipp bob;
    ASSERT_TRUE(bob.Start(name + "_sipp", scenario, "10.77.0.3", 5080));
    Engine engine;
    ASSERT_TRUE(engine.Start(name, kDirectDial));
    engine.Send("select 1");
    engine.Send("call 1 sip:bob@10.77.0.3:5080");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 8000)) << engine.Log() << bob.Messages();
    engine.Send("select -1");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,17,", 3000)) << engine.Log();
    std::string code = std::string(r.status).substr(0, 3);
    ASSERT_TRUE(engine.WaitLog("SIP/2.0 " + code, 5000)) << engine.Log();
    if (r.userRetries) {
      // Connected again, with the focus back; holding again is up to the user.
      ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 3000, 2)) << engine.Log();
      EXPECT_TRUE(engine.WaitLog("NotifyRequestLineSelect(1,", 10000)) << engine.Log();
      engine.Send("select -1");
    }
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,18,", 8000)) << engine.Log() << bob.Messages();
    std::string log = engine.Log();
    long long refused = 0, again = 0;
    size_t at = FindLogLine(log, {"RECEIVE <<", ("SIP/2.0 " + code).c_str()}, 0, &refused);
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_NE(FindLogLine(log, {"SEND >>", "INVITE sip:bob@10.77.0.3:5080"}, at, &again), std::string::npos) << log;
    if (!r.userRetries) {
      EXPECT_GE(again - refused, 2100) << "retried too early";
      EXPECT_LE(again - refused, 4000 + 600) << "retried too late";
      EXPECT_EQ(Count(log, "NotifyLineState(1,0,16,"), 1) << "the 491 is not shown on the line";
    }
    engine.Send("hangup 1");
    EXPECT_TRUE(engine.WaitLog("NotifyLineHungUp(1)", 5000)) << engine.Log();
    EXPECT_EQ(bob.Wait(10), 0) << "sipp got no BYE: " << bob.Messages();
  }
}

// The peer's re-INVITE crosses the phone's own (hold): the peer is told to
// try later (491) and the call stays up; the phone's re-INVITE then goes
// through and the hang-up still sends a BYE.
TEST_F(SipEngineChild, ACrossingReinviteIsAskedToWait) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("crossing", kProxyAccount));
  std::string invite, ok;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(engine, proxy, &invite, &ok));
  const std::string sdpType = "Contact: <sip:dave@10.77.0.1:5060>\r\nContent-Type: application/sdp\r\n";

  engine.Send("select -1");
  std::string hold = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(hold.empty()) << engine.Log();
  std::string contact = Header(invite, "Contact");
  size_t open = contact.find('<') + 1;
  std::string theirs = "INVITE " + contact.substr(open, contact.find('>') - open) + " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKcross1\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: " + Header(ok, "To") + "\r\n"
                       "To: " + Header(invite, "From") + "\r\n"
                       "Call-ID: " + Header(invite, "Call-ID") + "\r\n"
                       "CSeq: 7 INVITE\r\n"
                       "Contact: <sip:dave@10.77.0.1:5060>\r\n"
                       "Content-Type: application/sdp\r\n"
                       "Content-Length: " + std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
  proxy.SendTo(theirs);
  std::string refusal;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (refusal.empty() && Clock::now() < deadline) {
    std::string got = proxy.Receive(500);
    if (got.compare(0, 8, "SIP/2.0 ") == 0 && Header(got, "CSeq") == "7 INVITE" && got.compare(8, 3, "100") != 0)
      refusal = got;
  }
  EXPECT_EQ(FirstLine(refusal), "SIP/2.0 491 Request Pending") << engine.Log();

  // The phone's own re-INVITE completes; the call is held, not ended.
  proxy.SendTo(WithSdp(Answer(hold, 200, "OK", sdpType)));
  ASSERT_FALSE(Next(proxy, "ACK", 3000).empty()) << engine.Log();
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,18,", 5000)) << engine.Log();
  engine.Send("hangup 1");
  std::string bye = Next(proxy, "BYE", 5000);
  ASSERT_FALSE(bye.empty()) << engine.Log();
  proxy.SendTo(Answer(bye, 200, "OK", ""));
  EXPECT_TRUE(engine.WaitLog("NotifyLineHungUp(1)", 5000)) << engine.Log();
}

// Hold and resume many times against sipp: the finished re-INVITE
// transactions go once their timers ran (64 T1, here 6.4 s), so the call
// keeps a handful of transactions, not one per re-INVITE.
TEST_F(SipEngineChild, ManyReinvitesLeaveNoTransactionsBehind) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
  const std::string sdp = SippAudioSdp("bob", 1, "[media_port]", "0");
  // With T1 at 100 ms a slow machine retransmits re-INVITEs; sipp answers
  // each copy and the phone acknowledges each 200, so an ACK can come late,
  // after the next re-INVITE. Such an ACK is taken and the loop goes on.
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                         "  <recv request=\"INVITE\"/>\n" +
                         SippReply("200 OK", "b1", contact, sdp) +
                         "  <recv request=\"ACK\"/>\n  <label id=\"1\"/>\n"
                         "  <recv request=\"BYE\" optional=\"true\" next=\"2\"/>\n"
                         "  <recv request=\"ACK\" optional=\"true\" next=\"1\"/>\n  <recv request=\"INVITE\"/>\n" +
                         SippReply("200 OK", "", contact, sdp) + "  <recv request=\"ACK\" next=\"1\"/>\n  <label id=\"2\"/>\n" +
                         SippReply("200 OK") + "</scenario>\n";
  Sipp bob;
  ASSERT_TRUE(bob.Start("many_sipp", scenario, "10.77.0.3", 5080));
  Engine engine;
  ASSERT_TRUE(engine.Start("many", std::string(kDirectDial) + "settings:ShouldResendSIPMessagesAfter=100\n", {"--quiet"}));
  engine.Send("select 1");
  engine.Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 8000)) << engine.Log();
  const int kCycles = 40;
  // When each re-INVITE was asked for: its transaction starts later and so
  // lives at least 64 T1 from then, however slowly a loaded machine cycles.
  const auto kLifetime = std::chrono::milliseconds(64 * 100);
  std::vector<Clock::time_point> asked;
  for (int i = 1; i <= kCycles; ++i) {
    asked.push_back(Clock::now());
    engine.Send("select -1");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,18,", 30000, i)) << i;
    asked.push_back(Clock::now());
    engine.Send("select 1");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 30000, i + 1)) << i;
  }
  int requests = engine.Requests();
  const auto read = Clock::now();
  const long young = std::count_if(asked.begin(), asked.end(), [&](Clock::time_point t) { return read - t < kLifetime; });
  EXPECT_GE(requests, young) << "re-INVITEs still within their timers are gone (" << young << " of " << 2 * kCycles
                             << " asked for within 64 T1)";
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && (requests = engine.Requests()) > 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(requests, 2) << "finished transactions are kept";
  // The call is still up.
  engine.Send("hangup 1");
  EXPECT_TRUE(engine.WaitLog("NotifyLineHungUp(1)", 5000)) << engine.Log();
  EXPECT_EQ(bob.Wait(10), 0) << "sipp got no BYE";
}

// The peer's re-INVITE without a body is answered with an offer; before its
// ACK comes, the peer's next re-INVITE is answered and acknowledged. Every
// retransmission of the first 200 is still that 200, body and all.
TEST_F(SipEngineChild, ARetransmitted2xxIsTheOneFirstSent) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("same2xx", kProxyAccount));
  std::string invite, ok;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(engine, proxy, &invite, &ok));
  const std::string callId = Header(invite, "Call-ID");
  auto reinvite = [&](int cseq, const std::string &body) {
    return "INVITE sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKre" + std::to_string(cseq) + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: " + Header(ok, "To") + "\r\n"
           "To: " + Header(invite, "From") + "\r\n"
           "Call-ID: " + callId + "\r\n"
           "CSeq: " + std::to_string(cseq) + " INVITE\r\n"
           "Contact: <sip:dave@10.77.0.1:5060>\r\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto okTo = [&](int cseq) {
    return [cseq](const std::string &m) {
      return m.compare(0, 11, "SIP/2.0 200") == 0 && CSeqNumber(m) == cseq && Method(Header(m, "CSeq").substr(
                 Header(m, "CSeq").find(' ') + 1)) == "INVITE";
    };
  };
  auto body = [](const std::string &m) { return m.substr(m.find("\r\n\r\n") + 4); };

  proxy.SendTo(reinvite(113, ""));
  std::string first = ReceiveFirst(proxy, 3000, okTo(113));
  ASSERT_FALSE(first.empty()) << engine.Log();
  ASSERT_NE(body(first).find("m=audio"), std::string::npos) << "no offer in the 200\n" << first;

  proxy.SendTo(reinvite(114, kSdp));
  std::vector<std::string> repeats;
  std::string second = ReceiveFirst(proxy, 3000, okTo(114), &repeats);
  ASSERT_FALSE(second.empty()) << engine.Log();
  std::string ack = "ACK sip:alice@10.77.0.2:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKack114\r\n"
                    "Max-Forwards: 70\r\nFrom: " + Header(ok, "To") + "\r\nTo: " + Header(second, "To") +
                    "\r\nCall-ID: " + callId + "\r\nCSeq: 114 ACK\r\nContent-Length: 0\r\n\r\n";
  proxy.SendTo(ack);
  // The 200 of 113 goes on being repeated until its ACK; each copy as first sent.
  ReceiveFirst(proxy, 4000, [&](const std::string &m) {
    if (okTo(113)(m))
      repeats.push_back(m);
    return std::count_if(repeats.begin(), repeats.end(), okTo(113)) >= 3;
  });
  int copies = 0;
  for (const std::string &m : repeats) {
    if (!okTo(113)(m))
      continue;
    ++copies;
    EXPECT_EQ(body(m), body(first)) << "a repeated 200 is not the one first sent";
    EXPECT_EQ(Header(m, "Content-Length"), Header(first, "Content-Length"));
  }
  EXPECT_GE(copies, 1) << "the 200 of the first re-INVITE was not repeated";
}

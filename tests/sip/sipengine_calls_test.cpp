// The SIP engine end to end: the transactions of calls made and received
// through a proxy the test plays (challenges, forks, redirects, answers never
// acknowledged) and the names of peers, which are never looked up.
#include "sipengine_rig.h"

#include <gtest/gtest.h>

using namespace sipengine_rig;

// The group runs in a namespace of its own.
TEST(SipEngine, CallsAndTransactions) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.Invite*:SipEngineChild.Redirects*:SipEngineChild.AnUn*:SipEngineChild.PeerNames*", 120);
}

// An own INVITE through a proxy the test plays: the 407 is acknowledged in
// the INVITE's transaction and answered once with credentials, which the ACK
// of the 2xx repeats; a 2xx from a second fork is acknowledged in its own
// dialog and that dialog ended.
TEST_F(SipEngineChild, InviteAnswersTheProxyChallengeAndEndsAnExtraFork) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("invite407", std::string(kProxyAccount) + "settings:ShouldTimeOutByeSIPMessagesAfter=1200\n"));
  engine.Send("rawinvite call407@10.77.0.2 sip:bob@test.local");
  std::string invite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(FirstLine(invite), "INVITE sip:bob@test.local SIP/2.0");
  proxy.SendTo(Answer(invite, 407, "Proxy Authentication Required",
                      "Proxy-Authenticate: Digest realm=\"test.local\", nonce=\"abc\", qop=\"auth\"\r\n"));
  std::string ack = Next(proxy, "ACK", 2000);
  ASSERT_FALSE(ack.empty());
  EXPECT_EQ(Branch(ack), Branch(invite));
  EXPECT_EQ(Tag(Header(ack, "To")), "t407");
  EXPECT_EQ(FirstLine(ack), "ACK sip:bob@test.local SIP/2.0");
  std::string second = Next(proxy, "INVITE", 2000);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(Header(second, "Proxy-Authorization").find("qop=auth"), std::string::npos);
  EXPECT_EQ(CSeqNumber(second), CSeqNumber(invite) + 1);
  EXPECT_NE(Branch(second), Branch(invite));
  EXPECT_EQ(Header(second, "Call-ID"), Header(invite, "Call-ID"));
  EXPECT_EQ(Tag(Header(second, "From")), Tag(Header(invite, "From")));

  proxy.SendTo(Answer(second, 200, "OK", "Contact: <sip:bob@10.77.0.1:5060>\r\n"));
  std::string ack2 = Next(proxy, "ACK", 2000);
  ASSERT_FALSE(ack2.empty());
  EXPECT_EQ(Tag(Header(ack2, "To")), "t200");
  EXPECT_EQ(Header(ack2, "Proxy-Authorization").empty(), false) << "the ACK of a 2xx repeats the credentials";
  EXPECT_NE(Branch(ack2), Branch(second));

  // Another fork answers 2xx too.
  std::string forked = Answer(second, 200, "OK", "Contact: <sip:bob@10.77.0.1:5060>\r\n");
  forked.replace(forked.find("tag=t200"), 8, "tag=fork2");
  proxy.SendTo(forked);
  std::string ack3 = Next(proxy, "ACK", 2000);
  ASSERT_FALSE(ack3.empty());
  EXPECT_EQ(Tag(Header(ack3, "To")), "fork2");
  std::string bye = Next(proxy, "BYE", 2000);
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(Tag(Header(bye, "To")), "fork2");
  EXPECT_EQ(Header(bye, "Call-ID"), Header(invite, "Call-ID"));

  // The fork repeats its 2xx (the ACK was lost): acknowledged again. The
  // first BYE goes unanswered: it is repeated in its transaction, and stops
  // once answered.
  proxy.SendTo(forked);
  std::vector<std::string> others;
  std::string byeAgain = Next(proxy, "BYE", 2000, &others);
  ASSERT_FALSE(byeAgain.empty());
  EXPECT_EQ(Branch(byeAgain), Branch(bye));
  EXPECT_EQ(CSeqNumber(byeAgain), CSeqNumber(bye));
  int acks = 0;
  for (const std::string &m : others)
    if (Method(m) == "ACK" && Tag(Header(m, "To")) == "fork2" && Branch(m) == Branch(ack3))
      ++acks;
  EXPECT_EQ(acks, 1) << "the repeated 2xx is acknowledged again";
  proxy.SendTo(Answer(byeAgain, 200, "OK", ""));

  // A third fork never answers its BYE: repeated at 0, 0.5 and 1.5 s, then
  // given up (the BYE time-out is 1.2 s after the last send). The answered
  // BYE of the second fork is not repeated meanwhile.
  forked.replace(forked.find("tag=fork2"), 9, "tag=fork3");
  proxy.SendTo(forked);
  int byes = 0;
  std::set<std::string> byeBranches;
  for (std::string got; !(got = Next(proxy, "BYE", 2300)).empty();) {
    EXPECT_EQ(Tag(Header(got, "To")), "fork3") << "an answered BYE is not repeated";
    byeBranches.insert(Branch(got));
    ++byes;
  }
  EXPECT_EQ(byes, 3);
  EXPECT_EQ(byeBranches.size(), 1u);
  EXPECT_TRUE(engine.WaitLog("No answer to the BYE that ended an extra answer", 1000));
}

// Redirects are followed at most five times; the ACK of each 3xx goes where
// the INVITE went, with its request URI and branch.
TEST_F(SipEngineChild, RedirectsAreCappedAndAcknowledgedInTheirTransaction) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("redirect", kProxyAccount));
  engine.Send("rawinvite callredirect@10.77.0.2 sip:carol@test.local");
  int invites = 0;
  for (;;) {
    std::string invite = Next(proxy, "INVITE", 2500);
    if (invite.empty())
      break;
    ++invites;
    ASSERT_LE(invites, 10) << "redirects never stop";
    proxy.SendTo(Answer(invite, 302, "Moved Temporarily",
                        "Contact: <sip:carol" + std::to_string(invites) + "@10.77.0.1:5060>\r\n"));
    std::string ack = Next(proxy, "ACK", 2000);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Branch(ack), Branch(invite));
    EXPECT_EQ(FirstLine(ack).substr(4), FirstLine(invite).substr(7));
  }
  EXPECT_EQ(invites, 6);
}

// A 2xx to a received INVITE that never gets its ACK ends the dialog with a
// BYE; an out-of-dialog REFER is refused with 403.
TEST_F(SipEngineChild, AnUnacknowledgedAnswerEndsWithBye) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("noack", kProxyAccount));
  std::string invite =
      "INVITE sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKnoack1\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:dave@test.local>;tag=dave1\r\n"
      "To: <sip:alice@test.local>\r\n"
      "Call-ID: noack@10.77.0.1\r\n"
      "CSeq: 7 INVITE\r\n"
      "Contact: <sip:dave@10.77.0.1:5060>\r\n"
      "Content-Length: 0\r\n\r\n";
  proxy.SendTo(invite);
  std::vector<std::string> seen;
  ASSERT_FALSE(Next(proxy, "SIP/2.0", 2000, &seen).empty());
  engine.Send("rawcmd noack@10.77.0.1 3");
  int oks = 0;
  std::string bye;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && bye.empty()) {
    std::string got = proxy.Receive(500);
    if (got.compare(0, 11, "SIP/2.0 200") == 0)
      ++oks;
    else if (Method(got) == "BYE")
      bye = got;
  }
  EXPECT_GE(oks, 3) << "the 200 is retransmitted while no ACK comes";
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(FirstLine(bye), "BYE sip:dave@10.77.0.1:5060 SIP/2.0");
  EXPECT_EQ(Tag(Header(bye, "To")), "dave1");
  proxy.SendTo(Answer(bye, 200, "OK", ""));

  proxy.SendTo("REFER sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKrefer1\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:dave@test.local>;tag=dave2\r\n"
               "To: <sip:alice@test.local>\r\n"
               "Call-ID: refer@10.77.0.1\r\n"
               "CSeq: 1 REFER\r\n"
               "Contact: <sip:dave@10.77.0.1:5060>\r\n"
               "Refer-To: <sip:erin@test.local>\r\n"
               "Content-Length: 0\r\n\r\n");
  std::string answer;
  for (std::string got; answer.empty() && !(got = proxy.Receive(2000)).empty();)
    if (Header(got, "Call-ID") == "refer@10.77.0.1")
      answer = got;
  EXPECT_EQ(FirstLine(answer), "SIP/2.0 403 Forbidden");
}

// Names a peer puts in its Vias, Contact and Record-Route are never looked up
// on the engine's thread: with a DNS server that swallows every query, the
// 100 still leaves at once, to the address the INVITE came from.
TEST_F(SipEngineChild, PeerNamesAreNeverLookedUp) {
  const int kVias = 20;
  Udp dns;
  ASSERT_TRUE(dns.Bind("10.77.0.4", 53));
  ASSERT_NO_FATAL_FAILURE(HostsFromFilesAndDnsOnly(ChildDir()));
  ASSERT_NO_FATAL_FAILURE(BindFile(ChildDir(), "/etc/resolv.conf", "nameserver 10.77.0.4\noptions attempts:2\n"));
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("slowdns", std::string(kProxyAccount) + "DNS:PrimaryDNSServer=10.77.0.4\n"));
  std::string invite = "INVITE sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP proxy.slow.test:5060;branch=z9hG4bKslow0\r\n";
  for (int i = 1; i < kVias; ++i)
    invite += "Via: SIP/2.0/UDP hop" + std::to_string(i) + ".slow.test;branch=z9hG4bKhop" + std::to_string(i) + "\r\n";
  invite += "Record-Route: <sip:rr.slow.test;lr>\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:frank@test.local>;tag=frank1\r\n"
            "To: <sip:alice@test.local>\r\n"
            "Call-ID: slowdns@10.77.0.1\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:frank@contact.slow.test>\r\n"
            "Content-Length: 0\r\n\r\n";
  auto sent = Clock::now();
  proxy.SendTo(invite);
  std::string trying = proxy.Receive(4500);
  double took = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_EQ(FirstLine(trying), "SIP/2.0 100 Trying");
  // One lookup waiting for the silent server alone takes 5 s.
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(dns.Receive(1000), "") << "a DNS query went out";
}

// The callee's Contact names its host and, in "maddr", the address to send
// to: the ACK and the BYE go to the maddr, not to the host.
TEST_F(SipEngineChild, InviteDialogsSendToTheContactsMaddr) {
  Udp proxy, maddr;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  ASSERT_TRUE(maddr.Bind("10.77.0.4", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("maddr", kProxyAccount));
  engine.Send("select 1");
  engine.Send("call 1 sip:dave@test.local");
  std::string invite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(invite.empty()) << engine.Log();
  proxy.SendTo(WithSdp(Answer(invite, 200, "OK",
                              "Contact: <sip:dave@10.77.0.1:5060;maddr=10.77.0.4>\r\n"
                              "Content-Type: application/sdp\r\n")));
  EXPECT_FALSE(Next(maddr, "ACK", 3000).empty()) << "no ACK at the maddr\n" << engine.Log();
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 5000)) << engine.Log();
  engine.Send("hangup 1");
  EXPECT_FALSE(Next(maddr, "BYE", 3000).empty()) << "no BYE at the maddr\n" << engine.Log();
  EXPECT_EQ(Next(proxy, "ACK", 300), "") << "the ACK went to the Contact's host";
}

// The SIP engine end to end: the message-waiting subscription to the
// account's voice-mail server.
#include "sipengine_rig.h"

#include <gtest/gtest.h>

using namespace sipengine_rig;

namespace {

// A header's value in a message as the engine's log holds it (lines end in
// an escaped CR LF).
std::string LoggedHeader(const std::string &line, const std::string &name) {
  size_t at = line.find("\\r\\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  at += 4 + name.size() + 2;
  return line.substr(at, line.find("\\r\\n", at) - at);
}

// The engine's log lines that sent (or received) a message whose first line
// starts with `start`, with their time stamps; a retransmission (same CSeq)
// is left out.
std::vector<std::pair<long long, std::string>> Messages(const std::string &log, const char *direction,
                                                        const std::string &start) {
  std::vector<std::pair<long long, std::string>> out;
  std::set<std::string> seen;
  for (size_t at = 0; (at = FindLogLine(log, {direction}, at)) != std::string::npos; ++at) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    size_t first = line.find("\\r\\n", line.find(direction));
    if (first != std::string::npos && line.compare(first + 4, start.size(), start) == 0 &&
        seen.insert(LoggedHeader(line, "CSeq")).second)
      out.emplace_back(atoll(line.c_str() + 5), line);
  }
  return out;
}

}  // namespace

// The group runs in a namespace of its own.
TEST(SipEngine, SubscriptionAgainstSipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.MessageWaiting*", 100);
}

// sipp as the account's proxy and voice-mail server: the first SUBSCRIBE is
// challenged and sent again with credentials sipp checks; the 200 grants 4 s
// and a NOTIFY says messages wait without counts, which lights the lamp. The
// subscription is renewed in its dialog before the 4 s run out, and the close
// ends it with Expires 0.
TEST_F(SipEngineChild, MessageWaitingSubscribesRenewsAndEnds) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippReply;
  const std::string granted = "Expires: 4\nContact: <sip:vm@10.77.0.1:5060>\n";
  std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voice mail\">\n"
      "  <recv request=\"SUBSCRIBE\"/>\n" +
      SippReply("401 Unauthorized", "c1", "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"mw1\", qop=\"auth\"\n") +
      "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
      "      <verifyauth assign_to=\"valid\" username=\"alice\" password=\"secret\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"phone\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"target\"/>\n"
      "    </action>\n  </recv>\n"
      "  <nop hide=\"true\" test=\"valid\" next=\"good\"/>\n" +
      SippReply("403 Forbidden") + "  <nop hide=\"true\" next=\"end\"/>\n  <label id=\"good\"/>\n" +
      SippReply("200 OK", "n1", granted) +
      "  <send><![CDATA[\n\nNOTIFY [$target] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "Max-Forwards: 70\nFrom: <sip:alice@test.local>;tag=n1\nTo: [$phone]\nCall-ID: [call_id]\n"
      "CSeq: 1 NOTIFY\nContact: <sip:vm@10.77.0.1:5060>\nEvent: message-summary\n"
      "Subscription-State: active;expires=4\nContent-Type: application/simple-message-summary\n"
      "Content-Length: [len]\n\nMessages-Waiting: yes\nMessage-Account: sip:alice@test.local\n]]></send>\n"
      "  <recv response=\"200\"/>\n"
      "  <label id=\"renew\"/>\n"
      "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
      "      <ereg regexp=\"^ *0 *$\" search_in=\"hdr\" header=\"Expires:\" assign_to=\"gone\"/>\n"
      "    </action>\n  </recv>\n" +
      SippReply("200 OK", "", granted) + "  <nop hide=\"true\" test=\"gone\" next=\"end\"/>\n"
      "  <nop hide=\"true\" next=\"renew\"/>\n  <label id=\"end\"/>\n</scenario>\n";
  Sipp server;
  ASSERT_TRUE(server.Start("mwi_sipp", scenario, "10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("mwi", std::string(kProxyAccount) + "general:VoiceMailServer=sip:vm@test.local\n"));
  // Waiting, no counts: the lamp's flag is set.
  ASSERT_TRUE(engine.WaitLog("NotifyMWIInformation(0,0,0,1,0,0)", 8000)) << engine.Log() << server.Messages();
  ASSERT_TRUE(engine.WaitLog("SUBSCRIBE sip:vm@10.77.0.1:5060", 6000)) << engine.Log() << server.Messages();

  std::string log = engine.Log();
  auto sent = Messages(log, "SEND >>", "SUBSCRIBE sip:");
  auto got = Messages(log, "RECEIVE <<", "SIP/2.0 200");
  ASSERT_GE(sent.size(), 3u) << log;
  const std::string &first = sent[0].second, &renewal = sent[2].second;
  EXPECT_NE(first.find("\\r\\nSUBSCRIBE sip:vm@test.local SIP/2.0\\r\\n"), std::string::npos) << first;
  for (const std::string *m : {&first, &renewal}) {
    EXPECT_NE(m->find("Event: message-summary\\r\\n"), std::string::npos) << *m;
    EXPECT_NE(m->find("Accept: application/simple-message-summary\\r\\n"), std::string::npos) << *m;
  }
  EXPECT_NE(sent[1].second.find("Authorization: Digest"), std::string::npos) << sent[1].second;
  // The renewal is of the same dialog, sent before the grant ran out.
  EXPECT_EQ(LoggedHeader(renewal, "Call-ID"), LoggedHeader(first, "Call-ID"));
  EXPECT_NE(LoggedHeader(renewal, "To").find(";tag=n1"), std::string::npos) << renewal;
  long long grantedAt = -1;
  for (const auto &g : got)
    if (g.second.find(" SUBSCRIBE\\r\\n") != std::string::npos && g.first < sent[2].first)
      grantedAt = g.first;
  ASSERT_GE(grantedAt, 0) << log;
  EXPECT_LT(sent[2].first - grantedAt, 4000) << "renewed after the subscription ran out";

  // Closed between renewals (a renewal still under way is ended once
  // answered, after the close was reported).
  ASSERT_TRUE(engine.WaitLog("RECEIVE << 10.77.0.1:5060\\r\\nSIP/2.0 200 OK", 3000, 2)) << engine.Log();
  engine.Send("close");
  ASSERT_TRUE(engine.WaitLog("NotifyProtocolShutdownOk()", 8000)) << engine.Log();
  log = engine.Log();
  sent = Messages(log, "SEND >>", "SUBSCRIBE sip:");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().second.find("Expires: 0\\r\\n"), std::string::npos) << log;
  EXPECT_LT(FindLogLine(log, {"SEND >>", "Expires: 0\\r\\n"}, 0), log.find("NotifyProtocolShutdownOk()"));
  EXPECT_EQ(server.Wait(10), 0) << server.Messages();
}

// The voice-mail server played by the test: a subscription it ends is
// started again at once in a new dialog; one it refuses is not tried again
// at once (a server without message waiting is not flooded).
TEST_F(SipEngineChild, MessageWaitingStartsAgainWhenEndedAndWaitsAfterARefusal) {
  Udp server;
  ASSERT_TRUE(server.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("mwiend", std::string(kProxyAccount) + "general:VoiceMailServer=sip:vm@test.local\n"));
  // The next SUBSCRIBE within ms that is not a repeat of `before`.
  auto nextSubscribe = [&server](const std::string &before, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      std::string got = Next(server, "SUBSCRIBE", 200);
      if (!got.empty() && (before.empty() || Branch(got) != Branch(before)))
        return got;
    }
    return std::string();
  };
  std::string first = nextSubscribe("", 5000);
  ASSERT_FALSE(first.empty()) << engine.Log();
  std::string ok = Answer(first, 200, "OK", "Expires: 600\r\nContact: <sip:vm@10.77.0.1:5060>\r\n");
  server.SendTo(ok);
  std::string contact = Header(first, "Contact");
  contact = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
  server.SendTo("NOTIFY " + contact + " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKmwiend1\r\n"
                "Max-Forwards: 70\r\n"
                "From: " + Header(ok, "To") + "\r\n"
                "To: " + Header(first, "From") + "\r\n"
                "Call-ID: " + Header(first, "Call-ID") + "\r\n"
                "CSeq: 1 NOTIFY\r\n"
                "Event: message-summary\r\n"
                "Subscription-State: terminated;reason=deactivated\r\n"
                "Content-Length: 0\r\n\r\n");
  std::string again = nextSubscribe(first, 3000);
  ASSERT_FALSE(again.empty()) << engine.Log();
  EXPECT_NE(Header(again, "Call-ID"), Header(first, "Call-ID"));
  EXPECT_EQ(Tag(Header(again, "To")), "") << again;
  EXPECT_TRUE(engine.WaitLog("SIP/2.0 200", 1000)) << "the NOTIFY is answered";

  server.SendTo(Answer(again, 489, "Bad Event", ""));
  std::string retried = nextSubscribe(again, 3000);
  EXPECT_TRUE(retried.empty()) << retried;
}

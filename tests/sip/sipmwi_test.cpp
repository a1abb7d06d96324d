// Message waiting as real servers see it: the SUBSCRIBE goes through the
// account's proxy and the route set it records; inside the subscription a
// NOTIFY must carry both of the dialog's tags; a server that ends the
// subscription for a reason that does not invite a retry is not asked again
// at once. Runs in a private network namespace (proxy 10.77.0.1, phone
// 10.77.0.2:5070, voice-mail server 10.77.0.3).
#include "sipserver_peers.h"
#include "sipp_scenario.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using fenwa_test::CKamailio;
using fenwa_test::CPhone;
using fenwa_test::CRawSip;
using fenwa_test::WaitUntil;

namespace {

const char kChildVariable[] = "FENWA_SIPMWI_CHILD";

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The value of a header of one message ("" when absent).
std::string Header(const std::string &message, const std::string &name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}

// The last message in `received` that starts with `start`.
std::string Last(const std::string &received, const std::string &start) {
  size_t at = received.rfind(start);
  if (at == std::string::npos)
    return "";
  size_t end = received.find("\r\n\r\n", at);
  return received.substr(at, end == std::string::npos ? std::string::npos : end + 4 - at);
}

// The 200 (Expires 600) that grants a SUBSCRIBE, its To tagged `tag`.
std::string Grant(const std::string &subscribe, const std::string &tag) {
  std::string vias;
  for (size_t at = subscribe.find("\r\nVia: "); at != std::string::npos; at = subscribe.find("\r\nVia: ", at + 2))
    vias += subscribe.substr(at + 2, subscribe.find("\r\n", at + 2) - at - 2 + 2);
  return "SIP/2.0 200 OK\r\n" + vias + "From: " + Header(subscribe, "From") + "\r\nTo: " + Header(subscribe, "To") +
         ";tag=" + tag + "\r\nCall-ID: " + Header(subscribe, "Call-ID") + "\r\nCSeq: " + Header(subscribe, "CSeq") +
         "\r\nExpires: 600\r\nContact: <sip:vm@10.77.0.1:5060>\r\nContent-Length: 0\r\n\r\n";
}

const char kAccount[] =
    "general:DirectDialIP=0\ngeneral:ShouldRegister=0\ngeneral:Username=alice\n"
    "general:Domain=test.local\ngeneral:ProxyServer=10.77.0.1\n";

}  // namespace

TEST(SipMwi, InAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  fenwa_test::RunSelfInPrivateNamespace(kChildVariable, "SipMwiChild.*", 420);
}

class SipMwiChild : public fenwa_test::CNamespaceChildTest {
 protected:
  SipMwiChild() : CNamespaceChildTest(kChildVariable) {}
};

// kamailio as the account's proxy record-routes the SUBSCRIBE to the
// voice-mail server (sipp, which grants 4 s): the first SUBSCRIBE and its
// renewal both pass the proxy.
TEST_F(SipMwiChild, SubscribesThroughTheProxyAndItsRouteSet) {
  if (!CKamailio::Installed() || access("/usr/bin/sipp", X_OK) != 0)
    GTEST_SKIP() << "kamailio or sipp is not installed";
  CKamailio proxy(m_dir, "listen=udp:10.77.0.1:5060\n",
                  "loadmodule \"rr.so\"\nloadmodule \"siputils.so\"\n"
                  "request_route {\n"
                  "  xlog(\"L_ERR\", \"proxy got $rm from $si\\n\");\n"
                  "  if (has_totag()) {\n"
                  "    if (loose_route()) { t_relay(); exit; }\n"
                  "    sl_send_reply(\"404\", \"Not here\");\n"
                  "    exit;\n"
                  "  }\n"
                  "  record_route();\n"
                  "  t_relay();\n"
                  "}\n");
  ASSERT_TRUE(proxy.Started()) << proxy.Log();
  using sipp_scenario::SippReply;
  const std::string granted = "Expires: 4\nContact: <sip:vm@10.77.0.3:5060>\n[last_Record-Route:]\n";
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voice mail\">\n"
                         "  <recv request=\"SUBSCRIBE\"/>\n" +
                         SippReply("200 OK", "v1", granted) + "  <recv request=\"SUBSCRIBE\"/>\n" +
                         SippReply("200 OK", "", granted) + "</scenario>\n";
  fenwa_test::CSipp vm(m_dir, scenario, "10.77.0.3", 5060);
  CPhone phone(m_dir, SIPENGINE_DRIVER, std::string(kAccount) + "general:VoiceMailServer=sip:vm@10.77.0.3:5060\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  EXPECT_EQ(vm.Wait(20), 0) << "the voice-mail server did not get both SUBSCRIBEs: " << vm.Output()
                            << proxy.Log() << phone.Log().Text();
  EXPECT_GE(Count(proxy.Log(), "proxy got SUBSCRIBE from 10.77.0.2"), 2u) << proxy.Log();
}

// The voice-mail server (the proxy's address) grants the subscription with
// its tag; a NOTIFY with another From tag is refused and changes nothing;
// one with the right tags is taken. Then it ends the subscription: with a
// reason that invites no retry, or none, the next SUBSCRIBE waits.
TEST_F(SipMwiChild, NotifiesNeedBothTagsAndAnEndWithoutRetryWaits) {
  for (const char *reason : {";reason=noresource", ";reason=anunknownreason", ""}) {
    SCOPED_TRACE(reason);
    CRawSip server("10.77.0.1", 5060);
    ASSERT_TRUE(server.Ok());
    CPhone phone(m_dir, SIPENGINE_DRIVER, std::string(kAccount) + "general:VoiceMailServer=sip:vm@10.77.0.1\n");
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();
    std::string subscribe = Last(server.Receive("SUBSCRIBE sip:", 8000), "SUBSCRIBE sip:");
    ASSERT_FALSE(subscribe.empty()) << phone.Log().Text();
    std::string from = Header(subscribe, "From");
    std::string callId = Header(subscribe, "Call-ID");
    server.Send(Grant(subscribe, "v1"));
    auto notify = [&](int cseq, const std::string &fromTag, const std::string &state, const std::string &body) {
      server.Send("NOTIFY sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + server.Via("mwi" + std::to_string(cseq)) +
                  "Max-Forwards: 70\r\nFrom: <sip:vm@10.77.0.1>;tag=" + fromTag + "\r\nTo: " + from +
                  "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
                  " NOTIFY\r\nEvent: message-summary\r\nSubscription-State: " + state +
                  "\r\nContent-Type: application/simple-message-summary\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
      return server.Receive("CSeq: " + std::to_string(cseq) + " NOTIFY\r\n", 3000);
    };
    const std::string waiting = "Messages-Waiting: yes\r\nMessage-Account: sip:alice@test.local\r\n";
    // The right tags first, so the dialog's tags are known.
    EXPECT_NE(Last(notify(1, "v1", "active;expires=600", ""), "SIP/2.0 ").find("SIP/2.0 200"), std::string::npos);
    std::string stranger = Last(notify(2, "x9", "active;expires=600", waiting), "SIP/2.0 ");
    EXPECT_EQ(stranger.find("SIP/2.0 481"), 0u) << stranger;
    EXPECT_FALSE(phone.Log().Wait("NotifyMWIInformation(0,0,0,1,", 1000)) << "a stranger's NOTIFY was taken";
    EXPECT_NE(Last(notify(3, "v1", "active;expires=600", waiting), "SIP/2.0 ").find("SIP/2.0 200"),
              std::string::npos);
    EXPECT_TRUE(phone.Log().Wait("NotifyMWIInformation(0,0,0,1,", 3000)) << phone.Log().Text();
    size_t subscribes = Count(server.Receive("", 0), "SUBSCRIBE sip:");
    EXPECT_NE(Last(notify(4, "v1", std::string("terminated") + reason, ""), "SIP/2.0 ").find("SIP/2.0 200"),
              std::string::npos);
    EXPECT_FALSE(WaitUntil([&] { return Count(server.Receive("", 0), "SUBSCRIBE sip:") > subscribes; }, 4000))
        << "subscribed again at once";
  }
}

// The same server played by sipp: each subscription, a dialog of its own, is
// granted and ended at once by a NOTIFY in it; sipp sees two SUBSCRIBEs in
// 8 s, not one every few hundred milliseconds.
TEST_F(SipMwiChild, ASippServerThatEndsEverySubscriptionSeesOneRetry) {
  if (!fenwa_test::CSipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippReply;
  const std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"ends every subscription\">\n"
      "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
      "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
      "    </action>\n  </recv>\n" +
      SippReply("200 OK", "vm[call_number]", "Expires: 600\nContact: <sip:vm@10.77.0.1:5060>\n") +
      "  <send><![CDATA[\nNOTIFY [$contact] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: [$to];tag=vm[call_number]\nTo: [$from]\nCall-ID: [call_id]\nCSeq: 1 NOTIFY\nMax-Forwards: 70\n"
      "Contact: <sip:vm@10.77.0.1:5060>\nEvent: message-summary\n"
      "Subscription-State: terminated;reason=deactivated\nContent-Length: 0\n\n]]></send>\n"
      "  <recv response=\"200\"/>\n</scenario>\n";
  fenwa_test::CSipp vm(m_dir, scenario, "10.77.0.1", 5060, 60, true, 100);
  ASSERT_TRUE(vm.Started());
  CPhone phone(m_dir, SIPENGINE_DRIVER, std::string(kAccount) + "general:VoiceMailServer=sip:vm@10.77.0.1\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  auto subscribes = [&] { return Count(vm.Messages(), "SUBSCRIBE sip:"); };
  // The first subscription, its end, and the retry at once.
  EXPECT_TRUE(WaitUntil([&] { return subscribes() >= 2; }, 10000)) << vm.Messages() << phone.Log().Text();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(subscribes(), 2u) << vm.Messages();
  // Each end came in its dialog and was answered.
  EXPECT_EQ(Count(vm.Messages(), "CSeq: 1 NOTIFY"), 4u) << vm.Messages();
}

// A server that grants every subscription and ends it at once with a reason
// that invites a new one: the phone tries again once at once, then waits as
// after a refusal, instead of subscribing over and over.
TEST_F(SipMwiChild, EndsThatKeepComingSlowTheRetriesDown) {
  CRawSip server("10.77.0.1", 5060);
  ASSERT_TRUE(server.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER, std::string(kAccount) + "general:VoiceMailServer=sip:vm@10.77.0.1\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  // Every SUBSCRIBE in the received bytes, oldest first.
  auto subscribes = [&]() {
    std::vector<std::string> out;
    const std::string all = server.Receive("", 0);
    for (size_t at = all.find("SUBSCRIBE sip:"); at != std::string::npos; at = all.find("SUBSCRIBE sip:", at + 1))
      out.push_back(all.substr(at, all.find("\r\n\r\n", at) + 4 - at));
    return out;
  };
  size_t served = 0;
  int cseq = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<std::string> got = subscribes();
    for (; served < got.size(); ++served) {
      const std::string &subscribe = got[served];
      const std::string tag = "v" + std::to_string(served);
      std::string from = Header(subscribe, "From"), to = Header(subscribe, "To") + ";tag=" + tag;
      std::string callId = Header(subscribe, "Call-ID");
      server.Send(Grant(subscribe, tag));
      ++cseq;
      server.Send("NOTIFY sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + server.Via("end" + std::to_string(cseq)) +
                  "Max-Forwards: 70\r\nFrom: " + to + "\r\nTo: " + from + "\r\nCall-ID: " + callId +
                  "\r\nCSeq: " + std::to_string(cseq) +
                  " NOTIFY\r\nEvent: message-summary\r\nSubscription-State: terminated;reason=deactivated"
                  "\r\nContent-Length: 0\r\n\r\n");
    }
    WaitUntil([&] { return subscribes().size() > served; }, 200);
  }
  EXPECT_GE(served, 2u) << "no new subscription after the first end\n" << phone.Log().Text();
  EXPECT_LE(served, 2u) << "subscribed again and again after ends that kept coming";
}

// Calls between the engine and baresip: placed, answered, rejected,
// cancelled both ways, held and resumed, hung up from either side. Runs in a
// private network namespace (phone 10.77.0.2:5070, bob 10.77.0.3:5080).
#include "sipcalls_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

using fenwa_test::CBaresip;
using fenwa_test::CPhone;

namespace {

// Name of the environment variable that marks the child run: the outer test passes it to
// RunSelfInPrivateNamespace, and the fixture reads it with getenv and skips every SipCallsChild
// test when it is unset.
const char kChildVariable[] = "FENWA_SIPCALLS_CHILD";

// The text after the first `prefix` at or after `from`, up to the first of
// `stops` (or the end); empty when the prefix is absent.
std::string After(const std::string &text, const std::string &prefix, const char *stops = "\r\n",
                  size_t from = 0) {
  // Starting at `from` lets a caller look only past a known point, as LastToTag does. When `from`
  // is npos, find returns npos as well, so the result is empty rather than text from earlier in
  // the trace.
  size_t at = text.find(prefix, from);
  if (at == std::string::npos)
    return "";
  at += prefix.size();
  // With no stop character left, the text runs to the end. Example: After("Call-ID: x@y\r\nCSeq:
  // 1", "Call-ID: ") finds the prefix at 0, starts at 9, stops at the '\r' at 12 and returns
  // "x@y".
  size_t end = text.find_first_of(stops, at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The To tag of the last response in `received`.
std::string LastToTag(const std::string &received) {
  // rfind picks the last 200 response, and the first "To: " after it belongs to that response.
  // Without any 200, rfind gives npos, both After calls return "", and the callers' ASSERT on an
  // empty tag stops the test.
  std::string to = After(received, "To: ", "\r\n", received.rfind("SIP/2.0 200"));
  return After(to, ";tag=", "; \r\n");
}

// Only this test runs outside the namespace. It checks the prerequisites, then reruns the binary
// inside the namespace with the child variable set and the filter "SipCallsChild.*".
TEST(SipCalls, WithBaresipInAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  fenwa_test::RunSelfInPrivateNamespace(kChildVariable, "SipCallsChild.*", 180);
}

class SipCallsChild : public fenwa_test::CNamespaceChildTest {
 protected:
  SipCallsChild() : CNamespaceChildTest(kChildVariable) {}

  // Each peer must report ready before the next step, because a request sent before the phone's
  // SIP socket is bound is lost. Resetting the pointers destroys any earlier peer first: its
  // destructor sends quit or SIGTERM and waits for the process.
  void Start(const std::string &answerMode = "auto", const std::string &codecs = "PCMU") {
    m_bob.reset(new CBaresip(m_dir, answerMode, codecs));
    ASSERT_TRUE(m_bob->Started()) << m_bob->Log().Text();
    m_phone.reset(new CPhone(m_dir, SIPENGINE_DRIVER));
    ASSERT_TRUE(m_phone->Started()) << m_phone->Log().Text();
  }

  // Places a call on line 1 (with the focus) and waits until it is up.
  void Connect(int codec = 0) {
    // The 5000 ms asked for here is raised to kGenerousWaitMs (30000) by CLogFile::Wait. The wait
    // still ends as soon as the line appears.
    m_phone->Send("select 1");
    m_phone->Send("call 1 sip:bob@10.77.0.3:5080");
    ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,16,", 5000)) << Phone().Text();
    // Has rather than Wait is enough here, because the codec start must already be in the log once
    // the state Connect waits for is there. The `codec` argument is the engine's number for the
    // codec, 0 for PCMU and 8 for PCMA, as the cases table passes it.
    EXPECT_TRUE(Phone().Has("IQorCodecManager::StartCodec(1," + std::to_string(codec) + ",")) << Phone().Text();
    // Bob's log is checked as well, so that both ends consider the call up before a test acts on
    // it.
    ASSERT_TRUE(m_bob->Log().Wait("Call established", 3000)) << m_bob->Log().Text();
  }

  const fenwa_test::CLogFile &Phone() const { return m_phone->Log(); }
  const fenwa_test::CLogFile &Bob() const { return m_bob->Log(); }

  // The o= versions of the SDP bodies the phone sent, in order.
  std::vector<unsigned long> PhoneSdpVersions() const {
    // Reads bob's log because it holds his SIP trace, so every SDP body the phone sent appears
    // there in order.
    std::vector<unsigned long> out;
    std::string text = Bob().Text();
    for (size_t at = text.find("o=alice "); at != std::string::npos; at = text.find("o=alice ", at + 1)) {
      std::string fields = After(text, "o=alice ", "\r\n", at);
      size_t space = fields.find(' ');
      if (space != std::string::npos)
        out.push_back(std::stoul(fields.substr(space + 1)));
    }
    return out;
  }

  std::unique_ptr<CBaresip> m_bob;
  std::unique_ptr<CPhone> m_phone;
};

// Both codecs run in one test. Before each case the previous phone and bob are destroyed, and
// Serial gives the new peers fresh log files, so a wait cannot be satisfied by a line from the
// first case.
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
    // Only the address prefix of the test network is checked, not the full address or the port.
    EXPECT_TRUE(Phone().Has("IQorRTPManager::NotifyPeerRTPPort(1,10.77.0.")) << Phone().Text();
    EXPECT_TRUE(Phone().Has("NotifyLineState(1,0,9,") || Phone().Has("NotifyLineState(1,0,11,"));
    m_phone->Send("hangup 1");
    EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
    // Bob's trace must show the BYE itself, not only his session closing.
    EXPECT_TRUE(Bob().Wait("session closed", 3000)) << Bob().Text();
    EXPECT_TRUE(Bob().Has("BYE sip:")) << Bob().Text();
  }
}

TEST_F(SipCallsChild, BobHangsUpAConnectedCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Command returning true means only that the framed command was fully written to bob's control
  // socket. Its effect is checked through the phone's log.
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
  // Selecting the ringing line answers it, as the test name says.
  m_phone->Send("select 3");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,16,", 3000)) << Phone().Text();
  // Find returns npos when a text is absent. If state 14 were never logged, its npos would not be
  // less than the position of state 16, so the expectation also fails when state 14 is missing.
  EXPECT_LT(Phone().Find("NotifyLineState(3,0,14,"), Phone().Find("NotifyLineState(3,0,16,"));
  EXPECT_TRUE(Bob().Wait("Call established", 3000)) << Bob().Text();
  // The answer names bob's codec first.
  std::string answer = Bob().Text().substr(Bob().Text().find("SIP/2.0 200"));
  std::string payloads = After(answer, "RTP/AVP ");
  // Payload type 0, bob's PCMU, must come first. The trailing space keeps a type such as 08 or 01
  // from matching.
  EXPECT_EQ(payloads.substr(0, 2), "0 ") << answer;
  ASSERT_TRUE(m_bob->Command("hangup"));
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(3)", 3000)) << Phone().Text();
}

TEST_F(SipCallsChild, HangingUpARingingCallRefusesItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(m_bob->Command("dial", "sip:alice@10.77.0.2:5070"));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,5,1)", 5000)) << Phone().Text();
  // The clock starts just before the hang-up, so the bound below measures only how long the
  // refusal takes.
  auto start = std::chrono::steady_clock::now();
  m_phone->Send("hangup 3");
  // Bob must see a 486 final response. The 1500 ms limit is still stretched by CLogFile::Wait.
  ASSERT_TRUE(Bob().Wait("SIP/2.0 486 ", 1500)) << Bob().Text();
  // Not left ringing until the caller gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(3)", 2000)) << Phone().Text();
  // The 300 ms pause leaves time for a late 408 to reach bob's trace before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Bob().Has("SIP/2.0 408")) << Bob().Text();
}

TEST_F(SipCallsChild, CancelBothWays) {
  // In manual answer mode bob does not pick up, so the phone's call stays ringing long enough to
  // be cancelled.
  ASSERT_NO_FATAL_FAILURE(Start("manual"));
  // The phone cancels its own ringing call.
  m_phone->Send("select 1");
  m_phone->Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,11,", 5000)) << Phone().Text();
  m_phone->Send("hangup 1");
  ASSERT_TRUE(Bob().Wait("CANCEL sip:bob@10.77.0.3:5080", 3000)) << Bob().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
  // After the CANCEL, bob's final response to the INVITE must still be acknowledged by the phone.
  EXPECT_TRUE(Bob().Wait("ACK sip:bob@10.77.0.3:5080", 3000)) << Bob().Text();
  EXPECT_FALSE(Phone().Has("Call failed")) << Phone().Text();

  // Bob cancels his call to the phone while it rings.
  ASSERT_TRUE(m_bob->Command("dial", "sip:alice@10.77.0.2:5070"));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,5,1)", 5000)) << Phone().Text();
  ASSERT_TRUE(m_bob->Command("hangup"));
  EXPECT_TRUE(Phone().Wait("NotifyLineMessage(3,4,'Hung up')", 3000)) << Phone().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(3)", 3000)) << Phone().Text();
  // Bob's trace must show the 487 response the phone sends to his INVITE after his CANCEL.
  EXPECT_TRUE(Bob().Wait("487 Request Terminated", 3000)) << Bob().Text();
}

TEST_F(SipCallsChild, HoldAndResumeRaiseTheSdpVersionByOne) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  // After select -1 the phone's re-offer to bob must carry a=sendonly.
  m_phone->Send("select -1");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,18,", 3000)) << Phone().Text();
  EXPECT_TRUE(Bob().Has("a=sendonly")) << Bob().Text();
  m_phone->Send("select 1");
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,15,", 3000)) << Phone().Text();
  // rfind finds the last report of state 16, and Find finds the first report of state 15. Only a
  // state 16 logged after the resume makes the first greater than the second. The lambda re-reads
  // the log on each poll.
  ASSERT_TRUE(fenwa_test::WaitUntil([&] { return Phone().Text().rfind("NotifyLineState(1,0,16,") > Phone().Find("NotifyLineState(1,0,15,"); }, 3000))
      << Phone().Text();
  std::vector<unsigned long> v = PhoneSdpVersions();
  // Exactly three bodies are expected: the first offer, the hold and the resume. Each must be
  // exactly one version above the one before it.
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
  // The phone's answer to bob's hold must show a=recvonly in bob's trace.
  ASSERT_TRUE(Bob().Wait("a=recvonly", 3000)) << Bob().Text();
  EXPECT_TRUE(Phone().Has("NotifyLineState(1,0,16,"));
  m_phone->Send("hangup 1");
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << Phone().Text();
}

// The dialog of the call on line 1 as bob's trace shows it.
struct TDialog {
  // The Call-ID and the two tags that an in-dialog request must match.
  std::string callId, aliceTag, bobTag;
};

TDialog DialogOf(const std::string &bobTrace) {
  TDialog d;
  // Each field takes the first match in the trace, so it comes from the phone's first INVITE and
  // bob's response to it. A field whose exact header text is missing stays empty, and the callers
  // assert that none is empty.
  d.callId = After(bobTrace, "Call-ID: ");
  d.aliceTag = After(bobTrace, "From: Alice <sip:alice@10.77.0.2:5070>;tag=", "; \r\n");
  d.bobTag = After(bobTrace, "To: <sip:bob@10.77.0.3>;tag=", "; \r\n");
  return d;
}

// A request "from bob" into the phone's dialog, as a third party writes it.
std::string InDialog(fenwa_test::CRawSip &from, const std::string &method, const TDialog &d, const std::string &fromTag,
                     const std::string &toTag, int cseq, const std::string &extra = "",
                     const std::string &body = "") {
  // A new branch for each forged request makes each one a new transaction, so the phone cannot
  // take it as a retransmission of the one before.
  static int branch = 0;
  // An empty fromTag or toTag leaves the tag parameter out of that header, which the "no ... tag"
  // cases rely on. Content-Length is computed from `body`, and `extra` headers go in just before
  // it.
  std::string m = method + " sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + from.Via("forged" + std::to_string(++branch)) +
                  "Max-Forwards: 70\r\n"
                  "From: <sip:bob@10.77.0.3>" + (fromTag.empty() ? "" : ";tag=" + fromTag) + "\r\n"
                  "To: <sip:alice@10.77.0.2:5070>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
                  "Call-ID: " + d.callId + "\r\n"
                  "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                  "Contact: <sip:mallory@10.77.0.4:5060>\r\n" + extra +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return m;
}

TEST_F(SipCallsChild, InDialogRequestsNeedTheDialogsTags) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  TDialog d = DialogOf(Bob().Text());
  ASSERT_FALSE(d.callId.empty() || d.aliceTag.empty() || d.bobTag.empty()) << Bob().Text();
  fenwa_test::CRawSip mallory("10.77.0.4");
  ASSERT_TRUE(mallory.Ok());
  struct Case {
    const char *name;
    std::string fromTag, toTag;
  } cases[] = {
      {"no To tag", d.bobTag, ""},
      {"wrong To tag", d.bobTag, "1"},
      {"no From tag", "", d.aliceTag},
      {"wrong From tag", "abc", d.aliceTag},
  };
  // Each request takes the next number, and Receive waits for that exact CSeq, so an earlier
  // case's response cannot end the wait.
  int cseq = 900000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mallory.Send(InDialog(mallory, "BYE", d, c.fromTag, c.toTag, ++cseq));
    // Receive returns everything the socket has collected so far, including responses to earlier
    // requests.
    std::string got = mallory.Receive("CSeq: " + std::to_string(cseq) + " BYE", 2000);
    EXPECT_NE(got.find("SIP/2.0 481"), std::string::npos) << got;
  }
  // A sipfrag in a NOTIFY that is not of the refer event is no transfer report.
  mallory.Send(InDialog(mallory, "NOTIFY", d, d.bobTag, d.aliceTag, ++cseq,
                        "Event: dialog\r\nSubscription-State: active\r\nContent-Type: message/sipfrag\r\n",
                        "SIP/2.0 200 OK\r\n"));
  mallory.Receive("CSeq: " + std::to_string(cseq) + " NOTIFY", 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(Phone().Has("IQorSIPUI::NotifyLineHungUp(1)")) << Phone().Text();
  EXPECT_FALSE(Phone().Has("NotifyLineState(1,0,23,")) << Phone().Text();

  // A BYE with the right tags ends the call; its Also header is not dialled.
  mallory.Send(InDialog(mallory, "BYE", d, d.bobTag, d.aliceTag, ++cseq, "Also: <sip:900@10.77.0.4>\r\n"));
  std::string got = mallory.Receive("CSeq: " + std::to_string(cseq) + " BYE", 2000);
  EXPECT_NE(got.find("SIP/2.0 200"), std::string::npos) << got;
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 2000)) << Phone().Text();
  // The 800 ms pause leaves time for any call to the Also target to show in the log or on the
  // wire.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(Phone().Has("NotifyCallRequested(1,0,'sip:900@")) << Phone().Text();
  // A 10 ms limit is below 1000, so Receive does not stretch it and only drains what has already
  // arrived.
  EXPECT_EQ(mallory.Receive("INVITE sip:900", 10).find("INVITE sip:900"), std::string::npos);
}

std::string OfferFrom(const char *address, const std::string &payloads = "0 101") {
  // A minimal audio offer at port 40000. Each payload type listed gets an rtpmap only for 0 (PCMU)
  // and 101 (telephone-event), so other payload lists stay unmapped.
  return std::string("v=0\r\no=carol 1 1 IN IP4 ") + address + "\r\ns=-\r\nc=IN IP4 " + address +
         "\r\nt=0 0\r\nm=audio 40000 RTP/AVP " + payloads +
         "\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
}

std::string NewInvite(fenwa_test::CRawSip &from, const std::string &callId, const std::string &extra,
                      const std::string &body) {
  static int branch = 0;
  // An out-of-dialog INVITE from carol with the fixed From tag carol1 and no To tag. The caller
  // supplies a distinct Call-ID and any extra headers, such as Replaces.
  return "INVITE sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + from.Via("inv" + std::to_string(++branch)) +
         "Max-Forwards: 70\r\nFrom: <sip:carol@10.77.0.4>;tag=carol1\r\nTo: <sip:alice@10.77.0.2:5070>\r\n"
         "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@10.77.0.4:5060>\r\n"
         "Content-Type: application/sdp\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(SipCallsChild, InviteWithReplacesMustNameTheDialogExactly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  TDialog d = DialogOf(Bob().Text());
  ASSERT_FALSE(d.callId.empty() || d.aliceTag.empty() || d.bobTag.empty()) << Bob().Text();
  fenwa_test::CRawSip carol("10.77.0.4");
  ASSERT_TRUE(carol.Ok());
  struct Case {
    const char *name;
    std::string replaces;
  } cases[] = {
      {"Call-ID only", d.callId},
      {"unknown Call-ID", "nobody@10.77.0.9;to-tag=" + d.aliceTag + ";from-tag=" + d.bobTag},
      {"tags swapped", d.callId + ";to-tag=" + d.bobTag + ";from-tag=" + d.aliceTag},
      {"wrong to-tag", d.callId + ";to-tag=1;from-tag=" + d.bobTag},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Call-ID for each case keeps each INVITE a new dialog, so only the Replaces header
    // differs between the cases.
    std::string callId = "replaces" + std::to_string(++n) + "@10.77.0.4";
    carol.Send(NewInvite(carol, callId, "Replaces: " + c.replaces + "\r\n", OfferFrom("10.77.0.4")));
    std::string got = carol.Receive("SIP/2.0 481", 2000);
    EXPECT_NE(got.find("SIP/2.0 481"), std::string::npos) << got;
  }
  EXPECT_FALSE(Phone().Has("NotifyLineState(3,")) << Phone().Text();
  EXPECT_FALSE(Phone().Has("NotifyLineState(1,0,23,")) << Phone().Text();

  // The exact dialog: answered without ringing, and bob's call ended.
  std::string callId = "replaces-ok@10.77.0.4";
  // Seen from the phone, to-tag is its own tag (alice's) and from-tag is bob's. This is the only
  // combination the test expects to be accepted.
  carol.Send(NewInvite(carol, callId, "Replaces: " + d.callId + ";to-tag=" + d.aliceTag + ";from-tag=" + d.bobTag +
                                          "\r\n",
                       OfferFrom("10.77.0.4")));
  std::string got = carol.Receive("SIP/2.0 200", 3000);
  ASSERT_NE(got.find("SIP/2.0 200"), std::string::npos) << got << Phone().Text();
  // The phone's To tag from its 200 is needed to build the ACK, which is written by hand below.
  std::string tag = LastToTag(got);
  ASSERT_FALSE(tag.empty()) << got;
  carol.Send("ACK sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + carol.Via("ackok") +
             "Max-Forwards: 70\r\nFrom: <sip:carol@10.77.0.4>;tag=carol1\r\nTo: <sip:alice@10.77.0.2:5070>;tag=" +
             tag + "\r\nCall-ID: " + callId + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Phone().Wait("NotifyLineState(3,0,16,", 3000)) << Phone().Text();
  // The replacing call must not ring: the ring flag in state (3,0,5,1) must never appear.
  EXPECT_FALSE(Phone().Has("NotifyLineState(3,0,5,1)")) << "rang: " << Phone().Text();
  EXPECT_TRUE(Bob().Wait("BYE sip:bob", 5000)) << Bob().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 5000)) << Phone().Text();
}

TEST_F(SipCallsChild, AnOfferWithoutACommonCodecIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fenwa_test::CRawSip carol("10.77.0.4");
  ASSERT_TRUE(carol.Ok());
  std::string body = "v=0\r\no=carol 1 1 IN IP4 10.77.0.4\r\ns=-\r\nc=IN IP4 10.77.0.4\r\nt=0 0\r\n"
                     "m=audio 40000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n";
  carol.Send(NewInvite(carol, "g722@10.77.0.4", "", body));
  // Carol's offer lists only payload type 9, G722, and no other codec.
  std::string got = carol.Receive("SIP/2.0 488", 2000);
  EXPECT_NE(got.find("SIP/2.0 488"), std::string::npos) << got;
  EXPECT_EQ(got.find("SIP/2.0 200"), std::string::npos) << got;
  EXPECT_FALSE(Phone().Has("NotifyLineState(3,")) << Phone().Text();
}

std::string MwiNotify(fenwa_test::CRawSip &from, const std::string &callId, const std::string &body) {
  static int branch = 0;
  // An unsolicited message-summary NOTIFY. The sender's socket address decides whether it comes
  // from the configured proxy.
  return "NOTIFY sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + from.Via("mwi" + std::to_string(++branch)) +
         "Max-Forwards: 70\r\nFrom: <sip:alice@10.77.0.2>;tag=vm1\r\nTo: <sip:alice@10.77.0.2>\r\n"
         "Call-ID: " + callId + "\r\nCSeq: 1 NOTIFY\r\nEvent: message-summary\r\n"
         "Subscription-State: active\r\nContent-Type: application/simple-message-summary\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(SipCallsChild, MessageWaitingIsTakenOnlyFromTheAccountsProxy) {
  m_phone.reset(new CPhone(m_dir, SIPENGINE_DRIVER, "general:ProxyServer=10.77.0.4\n"));
  ASSERT_TRUE(m_phone->Started()) << Phone().Text();
  fenwa_test::CRawSip proxy("10.77.0.4"), stranger("10.77.0.5");
  ASSERT_TRUE(proxy.Ok() && stranger.Ok());
  // The engine has built its account records once it reports registration.
  ASSERT_TRUE(Phone().Wait("IQorSIPUI::NotifyRegister(", 5000)) << Phone().Text();
  struct Case {
    const char *name;
    fenwa_test::CRawSip *from;
    std::string body;
    const char *report;  // expected report, null: none
  } cases[] = {
      {"voice and fax", &proxy,
       "Messages-Waiting: yes\r\nMessage-Account: sip:alice@10.77.0.4\r\nVoice-Message: 2/8 (1/0)\r\n"
       "Fax-Message: 1/0\r\n",
       "NotifyMWIInformation(0,3,8,1,1,0)"},
      {"from a stranger", &stranger, "Messages-Waiting: yes\r\nVoice-Message: 7/7\r\n", nullptr},
      {"garbage", &proxy, "Messages-Waiting: yes\r\nVoice-Message: 2 (8\r\n", nullptr},
      {"count beyond 32 bits", &proxy, "Messages-Waiting: yes\r\nVoice-Message: 4294967296/0\r\n", nullptr},
      {"no messages", &proxy, "Messages-Waiting: no\r\n", "NotifyMWIInformation(0,0,0,0,0,0)"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The log size before sending marks the start, so only reports written after this NOTIFY are
    // counted.
    size_t before = Phone().Text().size();
    std::string callId = "mwi" + std::to_string(++n) + "@10.77.0.4";
    c.from->Send(MwiNotify(*c.from, callId, c.body));
    // Every case, even a refused body or a stranger, expects a 200 to the NOTIFY. Only the report
    // to the UI differs.
    std::string got = c.from->Receive("Call-ID: " + callId, 3000);
    EXPECT_NE(got.find("SIP/2.0 200"), std::string::npos) << got;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string after = Phone().Text().substr(before);
    std::string reports;
    // Joins every NotifyMWIInformation(...) call up to its ')'. Two reports would make a longer
    // string and fail the comparison, and no report gives "".
    for (size_t at = after.find("NotifyMWIInformation("); at != std::string::npos;
         at = after.find("NotifyMWIInformation(", at + 1))
      reports += after.substr(at, after.find(')', at) - at + 1);
    // A null expected report means the string must stay empty.
    EXPECT_EQ(reports, c.report ? c.report : "");
  }
}

TEST_F(SipCallsChild, BlindTransferSendsBobToCarol) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CBaresip carol(m_dir, "auto", "PCMU", "carol", "10.77.0.4");
  ASSERT_TRUE(carol.Started()) << carol.Log().Text();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // A target that does not parse never reaches the wire.
  m_phone->Send("transfer 1 sip:bob@");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Bob().Has("REFER sip:")) << Bob().Text();
  EXPECT_TRUE(Phone().Has("NotifyLineMessage(1,9,")) << Phone().Text();

  m_phone->Send("transfer 1 sip:carol@10.77.0.4:5080");
  ASSERT_TRUE(Bob().Wait("REFER sip:", 3000)) << Bob().Text();
  // Only the first Refer-To in bob's trace is read, and it is the one checked for carol's URI.
  EXPECT_NE(After(Bob().Text(), "Refer-To: ").find("sip:carol@10.77.0.4:5080"), std::string::npos) << Bob().Text();
  EXPECT_TRUE(Bob().Has("Referred-By: ")) << Bob().Text();
  EXPECT_TRUE(carol.Log().Wait("Call established", 5000)) << carol.Log().Text();
  // Bob's report of success ends the phone's call with him.
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 5000)) << Phone().Text() << Bob().Text();
}

TEST_F(SipCallsChild, BeingTransferredCallsTheTargetAndReportsProgress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CBaresip carol(m_dir, "auto", "PCMU", "carol", "10.77.0.4");
  ASSERT_TRUE(carol.Started()) << carol.Log().Text();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Bob's transfer command makes him send a REFER to the phone. His trace must then show the
  // phone's 202.
  ASSERT_TRUE(m_bob->Command("transfer", "sip:carol@10.77.0.4:5080"));
  ASSERT_TRUE(Bob().Wait("SIP/2.0 202", 3000)) << Bob().Text();
  // The phone calls carol from a free line and tells bob how it goes.
  EXPECT_TRUE(Phone().Wait("NotifyCallRequested(3,0,'sip:carol@10.77.0.4:5080'", 3000)) << Phone().Text();
  EXPECT_TRUE(carol.Log().Wait("Call established", 5000)) << carol.Log().Text();
  EXPECT_TRUE(Bob().Wait("Event: refer", 3000)) << Bob().Text();
  EXPECT_TRUE(Bob().Wait("SIP/2.0 200 ", 3000)) << Bob().Text();
  EXPECT_TRUE(fenwa_test::WaitUntil(
      [&] {
        // Both spellings are accepted because whitespace is allowed around the ';' that comes
        // before the reason parameter.
        return Bob().Has("Subscription-State: terminated;reason=noresource") ||
               Bob().Has("Subscription-State: terminated; reason=noresource");
      },
      5000))
      << Bob().Text();
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 5000)) << Phone().Text();
  EXPECT_TRUE(Phone().Has("NotifyLineState(3,0,16,")) << Phone().Text();
}

// A response to the last request of `method` in `received`, with the
// request's Via, From, To (given a tag), Call-ID and CSeq.
std::string Answer(const std::string &received, const std::string &method, const std::string &status,
                   const std::string &body = "") {
  // rfind picks the most recent request of that method, since the text holds everything received
  // so far. It returns "" when no such request is present.
  size_t at = received.rfind(method + " sip:");
  if (at == std::string::npos)
    return "";
  // The request's headers run up to the blank line. If that line is missing, find returns npos and
  // substr takes the rest of the text.
  std::string request = received.substr(at, received.find("\r\n\r\n", at) - at);
  std::string headers;
  std::istringstream in(request);
  std::string line;
  // getline splits on '\n', so the trailing '\r' is stripped before each header name is compared.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    for (const char *name : {"Via:", "From:", "Call-ID:", "CSeq:"})
      if (line.compare(0, strlen(name), name) == 0)
        headers += line + "\r\n";
    // A To header without a tag gets ";tag=dave1". The 200 to an INVITE then sets dave1 as dave's
    // dialog tag, and the attended-transfer test expects exactly that value. A To header that
    // already has a tag is copied unchanged.
    if (line.compare(0, 3, "To:") == 0)
      headers += line + (line.find(";tag=") == std::string::npos ? ";tag=dave1" : "") + "\r\n";
  }
  return "SIP/2.0 " + status + "\r\n" + headers + "Contact: <sip:dave@10.77.0.5:5060>\r\n" +
         (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(SipCallsChild, ARefusedTransferKeepsTheCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fenwa_test::CRawSip dave("10.77.0.5");
  ASSERT_TRUE(dave.Ok());
  m_phone->Send("select 1");
  m_phone->Send("call 1 sip:dave@10.77.0.5:5060");
  // The first call goes from the phone straight to the raw peer dave, so the test answers it by
  // hand.
  std::string got = dave.Receive("INVITE sip:", 3000);
  ASSERT_NE(got.find("INVITE sip:"), std::string::npos) << got;
  dave.Send(Answer(got, "INVITE", "200 OK", OfferFrom("10.77.0.5")));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,16,", 3000)) << Phone().Text();
  // Receive also drains the ACK, so later Receive calls start from a log that already holds it.
  got = dave.Receive("ACK sip:", 2000);
  m_phone->Send("transfer 1 sip:carol@10.77.0.4:5080");
  got = dave.Receive("REFER sip:", 3000);
  ASSERT_NE(got.find("REFER sip:"), std::string::npos) << got;
  dave.Send(Answer(got, "REFER", "405 Method Not Allowed"));
  EXPECT_TRUE(Phone().Wait("NotifyLineMessage(1,9,", 2000)) << Phone().Text();
  // After the 405, the test waits one second, then drains with 10 ms. No BYE, no Also header and
  // no hang-up may have happened by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  got = dave.Receive("BYE sip:", 10);
  EXPECT_EQ(got.find("BYE sip:"), std::string::npos) << got;
  EXPECT_EQ(got.find("Also:"), std::string::npos) << got;
  EXPECT_FALSE(Phone().Has("IQorSIPUI::NotifyLineHungUp(1)")) << Phone().Text();
}

TEST_F(SipCallsChild, AnAnsweredCallIsUpOnlyAfterTheAck) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fenwa_test::CRawSip carol("10.77.0.4");
  ASSERT_TRUE(carol.Ok());
  const std::string callId = "noack@10.77.0.4";
  carol.Send(NewInvite(carol, callId, "", OfferFrom("10.77.0.4")));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(3,0,5,1)", 3000)) << Phone().Text();
  m_phone->Send("select 3");
  std::string got = carol.Receive("SIP/2.0 200", 3000);
  ASSERT_NE(got.find("SIP/2.0 200"), std::string::npos) << got;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(Phone().Has("NotifyLineState(3,0,14,")) << Phone().Text();
  EXPECT_FALSE(Phone().Has("NotifyLineState(3,0,16,")) << "up without ACK: " << Phone().Text();
  std::string tag = LastToTag(got);
  ASSERT_FALSE(tag.empty()) << got;
  // The hand-written ACK carries the phone's To tag from its 200. Only after it may state 16
  // appear.
  carol.Send("ACK sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + carol.Via("noack-ack") +
             "Max-Forwards: 70\r\nFrom: <sip:carol@10.77.0.4>;tag=carol1\r\nTo: <sip:alice@10.77.0.2:5070>;tag=" +
             tag + "\r\nCall-ID: " + callId + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Phone().Wait("NotifyLineState(3,0,16,", 2000)) << Phone().Text();
}

// The REFER names the second call's own dialog, as its far end (dave) will
// see it in bob's INVITE: the Call-ID, dave's tag as to-tag and the phone's
// as from-tag. A raw peer for dave, so the test knows every tag.
TEST_F(SipCallsChild, AttendedTransferRefersBobToTheSecondCallsDialog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fenwa_test::CRawSip dave("10.77.0.5");
  ASSERT_TRUE(dave.Ok());
  ASSERT_NO_FATAL_FAILURE(Connect());
  m_phone->Send("select 2");
  m_phone->Send("call 2 sip:dave@10.77.0.5:5060");
  std::string got = dave.Receive("INVITE sip:", 3000);
  ASSERT_NE(got.find("INVITE sip:"), std::string::npos) << got;
  // The last INVITE in dave's socket text is the one whose Call-ID and From tag name the second
  // dialog.
  const std::string invite = got.substr(got.rfind("INVITE sip:"));
  const std::string callId = After(invite, "Call-ID: ");
  // The inner After already stops at the end of the From line, so only ';' needs to end the tag.
  const std::string phoneTag = After(After(invite, "From: "), ";tag=", ";");
  ASSERT_FALSE(callId.empty()) << invite;
  ASSERT_FALSE(phoneTag.empty()) << invite;
  // Answer gives dave's side the tag dave1, which the Replaces header must name as to-tag.
  dave.Send(Answer(got, "INVITE", "200 OK", OfferFrom("10.77.0.5")));
  got = dave.Receive("ACK sip:", 3000);
  ASSERT_NE(got.find("ACK sip:"), std::string::npos) << got;
  ASSERT_TRUE(Phone().Wait("NotifyLineState(2,0,16,", 5000)) << Phone().Text();

  m_phone->Send("atransfer 2 1");
  ASSERT_TRUE(Bob().Wait("REFER sip:", 3000)) << Bob().Text();
  std::string bob = Bob().Text();
  std::string refer = bob.substr(bob.find("REFER sip:"));
  std::string referTo = After(refer, "Refer-To: ");
  ASSERT_FALSE(referTo.empty()) << refer;
  EXPECT_EQ(referTo.rfind("<sip:dave@10.77.0.5", 0), 0u) << referTo;
  // The Replaces header rides escaped in the URI.
  std::string escaped = After(referTo, "?Replaces=", ">&");
  ASSERT_FALSE(escaped.empty()) << referTo;
  std::string replaces;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Percent-decodes the value. Example: "c1%3Bto-tag%3Ddave1" becomes "c1;to-tag=dave1", with
    // %3B giving ';' and %3D giving '='.
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      replaces += char(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      replaces += escaped[i];
    }
  }
  std::vector<std::string> parts;
  // Splits on ';'. A trailing ';' still yields an empty last part, because the loop runs while at
  // <= size.
  for (size_t at = 0; at <= replaces.size();) {
    size_t end = replaces.find(';', at);
    parts.push_back(replaces.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? replaces.size() + 1 : end + 1;
  }
  ASSERT_EQ(parts.size(), 3u) << replaces;
  EXPECT_EQ(parts[0], callId) << replaces;
  // Sorting the two tag parameters makes their order in the header irrelevant, since
  // "from-tag=..." sorts before "to-tag=...".
  std::sort(parts.begin() + 1, parts.end());
  EXPECT_EQ(parts[1], "from-tag=" + phoneTag) << replaces;
  EXPECT_EQ(parts[2], "to-tag=dave1") << replaces;
}

TEST_F(SipCallsChild, AnAnswerAfterTheCancelIsAcknowledgedAndEndedWithABye) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fenwa_test::CRawSip dave("10.77.0.5");
  ASSERT_TRUE(dave.Ok());
  m_phone->Send("select 1");
  m_phone->Send("call 1 sip:dave@10.77.0.5:5060");
  std::string got = dave.Receive("INVITE sip:", 3000);
  ASSERT_NE(got.find("INVITE sip:"), std::string::npos) << got;
  dave.Send(Answer(got, "INVITE", "180 Ringing"));
  ASSERT_TRUE(Phone().Wait("NotifyLineState(1,0,11,", 2000)) << Phone().Text();
  m_phone->Send("hangup 1");
  got = dave.Receive("CANCEL sip:", 3000);
  ASSERT_NE(got.find("CANCEL sip:"), std::string::npos) << got;
  // The answer crosses the CANCEL.
  auto start = std::chrono::steady_clock::now();
  // The 200 to the INVITE goes out before the 200 to the CANCEL, so the answer crosses the cancel.
  dave.Send(Answer(got, "INVITE", "200 OK", OfferFrom("10.77.0.5")));
  dave.Send(Answer(got, "CANCEL", "200 OK"));
  got = dave.Receive("BYE sip:", 3000);
  // If no ACK was seen, its npos is not less than the BYE's position, so the expectation also
  // fails. The ACK must come before the BYE.
  size_t ack = got.find("ACK sip:"), bye = got.find("BYE sip:");
  ASSERT_NE(bye, std::string::npos) << got;
  EXPECT_LT(ack, bye) << got;
  dave.Send(Answer(got, "BYE", "200 OK"));
  EXPECT_TRUE(Phone().Wait("IQorSIPUI::NotifyLineHungUp(1)", 2000)) << Phone().Text();
  // Ended by the exchange, not by a transaction's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace

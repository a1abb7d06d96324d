// A call against sipp acting as the far end: our writer's INVITE, ACK and BYE
// must be accepted by another SIP implementation, and its answers must parse
// with ours. sipp runs on 127.0.0.1 with a scenario written by the test.
#include "sip/message/sipmessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sip/sipp_peer.h"

namespace {

typedef CQorSIPMessage M;
typedef std::chrono::steady_clock Clock;

// Copies exactly GetLength() bytes from the CVsString buffer instead of stopping at a NUL, so
// expectations compare the whole stored text.
std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// The scenario answers the INVITE with 180 and then 200 with SDP, waits for ACK and BYE, and
// answers the BYE with 200. sipp fills each bracketed keyword from the last request it received,
// so the responses echo our Via, From, To, Call-ID and CSeq. Only the two INVITE responses append
// a To tag; the BYE already carries it. retrans="500" makes sipp resend the 200 until the ACK
// arrives.
const char kScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="far end">
  <recv request="INVITE"/>
  <send><![CDATA[

      SIP/2.0 180 Ringing
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]far[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
  <send retrans="500"><![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]far[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:[local_ip]:[local_port]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 9000 RTP/AVP 0

    ]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send><![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
</scenario>
)";

class SipSipp : public ::testing::Test {
protected:
  SippPeer m_sipp;

  // When sipp is absent the whole test is skipped rather than failed. The ASSERT stops the test
  // before its body if the peer could not start with the scenario.
  void SetUp() override {
    if (!SippPeer::Installed())
      GTEST_SKIP() << "sipp is not installed";
    ASSERT_TRUE(m_sipp.Start(kScenario));
  }

  // ASSERT_TRUE in a void helper returns only from Send, not from the test body, so the test
  // continues after a failed send and fails later on the missing answer.
  void Send(const M &m) { ASSERT_TRUE(m_sipp.Send(m)); }

  // Waits for a response with the given status, resending the request every
  // 200 ms (sipp may not be listening yet); gives up at the deadline.
  bool Await(DWORD status, const M &resend, M &response, Clock::time_point deadline) {
    // The predicate compares only the status code, so a 180 that arrives first is not taken as the
    // answer.
    return m_sipp.Await(resend, response, deadline, [status](const M &m) { return m.m_dwStatusCode == status; });
  }

  // Every request built here shares one Call-ID and From tag, so the ACK and BYE belong to the
  // INVITE's dialog. The URI and Via carry sipp's port and ours. The To has no tag; the caller
  // copies the tagged To from the 200 afterwards.
  M Request(M::EMethod method, DWORD cseq, const char *branch) {
    std::string uri = "sip:service@127.0.0.1:" + std::to_string(m_sipp.FarPort());
    M m(method, CQorSIPURL(CVsString(uri.c_str())));
    std::string via = "sip:127.0.0.1:" + std::to_string(m_sipp.OurPort()) + ";branch=" + branch + ";rport";
    m.AddVia(CQorSIPURL(CVsString(via.c_str())));
    CQorContact from, to;
    bool valid = false;
    const char *f = "\"Fenwa Test\" <sip:alice@127.0.0.1>;tag=6d1f0a";
    // valid is filled in by ParseFrom but is not checked.
    from.ParseFrom(f, valid);
    to.m_url = CVsString("sip:service@127.0.0.1");
    m.SetFrom(from);
    m.SetTo(to);
    m.m_cCallID = "c0ffee42@127.0.0.1";
    m.m_dwCSeq = cseq;
    m.m_eCSeqMethod = method == M::eAck ? M::eAck : method;
    m.m_bMaxForwards = true;
    m.m_dwMaxForwards = 70;
    std::string contact = "sip:alice@127.0.0.1:" + std::to_string(m_sipp.OurPort());
    m.AddContact(CQorSIPURL(CVsString(contact.c_str())));
    return m;
  }
};

TEST_F(SipSipp, CallThroughAnotherImplementation) {
  // One 15 second deadline is shared by both waits and by the wait for sipp to exit, so the whole
  // call must finish within it.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  M invite = Request(M::eInvite, 1, "z9hG4bK7a11");
  invite.m_bContentSDP = true;
  invite.m_cBody = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 8000 RTP/AVP 0\r\n";
  M ok;
  ASSERT_TRUE(Await(200, invite, ok, deadline)) << "no 200 to the INVITE";
  EXPECT_EQ("c0ffee42@127.0.0.1", Str(ok.m_cCallID));
  EXPECT_EQ(1u, ok.m_dwCSeq);
  EXPECT_EQ(M::eInvite, ok.m_eCSeqMethod);
  CQorSIPURL via;
  ok.GetVia(via);
  // A matching branch shows that sipp echoed our top Via unchanged and that our parser read it
  // back.
  EXPECT_EQ("z9hG4bK7a11", Str(via.GetParam("branch")));
  ASSERT_TRUE(ok.m_pTo && ok.m_pFrom);
  // The tag appended by the scenario must be present, because the ACK and BYE copy this To so that
  // sipp can match them to the call.
  EXPECT_NE(0, ok.m_pTo->m_cTag.GetLength());
  EXPECT_EQ("6d1f0a", Str(ok.m_pFrom->m_cTag));
  EXPECT_EQ("Fenwa Test", Str(ok.m_pFrom->m_cDisplayName));
  EXPECT_TRUE(ok.m_bContentSDP);

  // The ACK reuses CSeq 1 of the INVITE with a new branch. It is sent once without waiting, since
  // an ACK gets no answer, and it stops sipp's retransmitted 200s.
  M ack = Request(M::eAck, 1, "z9hG4bK7a12");
  ack.SetTo(*ok.m_pTo);
  Send(ack);
  // BYE takes CSeq 2, the next number in the dialog.
  M bye = Request(M::eBye, 2, "z9hG4bK7a13");
  bye.SetTo(*ok.m_pTo);
  M byeOk;
  ASSERT_TRUE(Await(200, bye, byeOk, deadline)) << "no 200 to the BYE";
  EXPECT_EQ(M::eBye, byeOk.m_eCSeqMethod);

  // sipp counts the call as successful only if it understood every message.
  int status = m_sipp.WaitForExit(deadline);
  // The exit code is read only after WIFEXITED, because the status uses waitpid's encoding and a
  // signalled sipp has no exit code.
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace

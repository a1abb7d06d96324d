// A registrar played by sipp on 127.0.0.1 challenges a REGISTER with 401 and
// checks the credentials we compute from the challenge with its own digest
// code: 200 when they verify, 403 when they do not.
#include "sip/message/sipdigest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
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

std::string Scenario(const std::string &challenge, const std::string &password) {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER"/>
  <send><![CDATA[

      SIP/2.0 401 Unauthorized
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]r[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      WWW-Authenticate: )" + challenge + R"(
      Content-Length: 0

    ]]></send>
  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="valid" username="alice" password=")" + password + R"("/>
    </action>
  </recv>
  <nop hide="true" test="valid" next="good"/>
  <send next="end"><![CDATA[

      SIP/2.0 403 Forbidden
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]r[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
  <label id="good"/>
  <send><![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]r[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
  <label id="end"/>
</scenario>
)";
}

// One sipp registrar per case, on a port of its own.
class Registrar {
 public:
  Registrar(const std::string &challenge, const std::string &password)
      : m_bReady(m_sipp.Start(Scenario(challenge, password))) {}
  bool Ready() const { return m_bReady; }

  M Register(DWORD cseq, const char *branch) const {
    std::string uri = "sip:127.0.0.1:" + std::to_string(m_sipp.FarPort());
    M m(M::eRegister, CQorSIPURL(CVsString(uri.c_str())));
    std::string via = "sip:127.0.0.1:" + std::to_string(m_sipp.OurPort()) + ";branch=" + branch + ";rport";
    m.AddVia(CQorSIPURL(CVsString(via.c_str())));
    CQorContact from, to;
    bool valid = false;
    const char *f = "<sip:alice@127.0.0.1>;tag=9a8b7c";
    from.ParseFrom(f, valid);
    to.m_url = CVsString("sip:alice@127.0.0.1");
    m.SetFrom(from);
    m.SetTo(to);
    m.m_cCallID = "5eed1e55@127.0.0.1";
    m.m_dwCSeq = cseq;
    m.m_eCSeqMethod = M::eRegister;
    m.m_bMaxForwards = true;
    m.m_dwMaxForwards = 70;
    std::string contact = "sip:alice@127.0.0.1:" + std::to_string(m_sipp.OurPort());
    m.AddContact(CQorSIPURL(CVsString(contact.c_str())));
    return m;
  }

  // The first final response to the request with this CSeq, resending every
  // 200 ms (sipp may not be listening yet); false at the deadline.
  bool Await(const M &request, M &response, Clock::time_point deadline) {
    return m_sipp.Await(request, response, deadline, [&request](const M &m) {
      return m.m_dwStatusCode >= 200 && m.m_dwCSeq == request.m_dwCSeq;
    });
  }

 private:
  SippPeer m_sipp;
  bool m_bReady;
};

TEST(SipDigestSipp, RegisterThroughAChallenge) {
  if (!SippPeer::Installed())
    GTEST_SKIP() << "sipp is not installed";
  struct Row {
    const char *challenge;
    const char *password;  // what we answer with; sipp knows "pass word"
    DWORD status;
  } rows[] = {
      // sipp verifies plain MD5 only; MD5-sess is checked against hashlib in
      // the unit's own test.
      {"Digest realm=\"sipp.test\", nonce=\"4f2a1c\", qop=\"auth\"", "pass word", 200},
      {"Digest realm=\"sipp.test\", nonce=\"77e0b9\", opaque=\"op9\", qop=\"auth-int,auth\"", "pass word", 200},
      {"Digest realm=\"sipp.test\", nonce=\"a0a0a0\", algorithm=MD5", "pass word", 200},
      {"Digest realm=\"sipp.test\", nonce=\"b1b1b1\", qop=\"auth-int\"", "pass word", 200},
      {"Digest realm=\"sipp.test\", nonce=\"4f2a1c\", qop=\"auth\"", "pass  word", 403},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.challenge);
    Registrar reg(r.challenge, "pass word");
    ASSERT_TRUE(reg.Ready());
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    M first = reg.Register(1, "z9hG4bKd1");
    M challenge;
    ASSERT_TRUE(reg.Await(first, challenge, deadline));
    ASSERT_EQ(401u, challenge.m_dwStatusCode);
    CQorSIPChallenge c;
    ASSERT_TRUE(QorTakeChallenge(challenge, c));
    M second = reg.Register(2, "z9hG4bKd2");
    ASSERT_TRUE(QorWriteCredentials(second, c, 1, "alice", r.password));
    M answer;
    ASSERT_TRUE(reg.Await(second, answer, deadline));
    EXPECT_EQ(r.status, answer.m_dwStatusCode);
  }
}

}  // namespace

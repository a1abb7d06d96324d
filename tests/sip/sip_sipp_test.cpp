// A call against sipp acting as the far end: our writer's INVITE, ACK and BYE
// must be accepted by another SIP implementation, and its answers must parse
// with ours. sipp runs on 127.0.0.1 with a scenario written by the test.
#include "sip/sipmessage.h"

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

namespace {

typedef CQorSIPMessage M;
typedef std::chrono::steady_clock Clock;

std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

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

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  return ntohs(a.sin_port);
}

int UdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return -1;
  return fd;
}

class SipSipp : public ::testing::Test {
protected:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_fd = -1;
  uint16_t m_farPort = 0;
  uint16_t m_ourPort = 0;

  void SetUp() override {
    if (access("/usr/bin/sipp", X_OK) != 0)
      GTEST_SKIP() << "sipp is not installed";
    char tmpl[] = "/tmp/sip_sipp_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    m_dir = tmpl;
    std::ofstream(m_dir + "/far.xml") << kScenario;
    m_fd = UdpSocket();
    ASSERT_GE(m_fd, 0);
    m_ourPort = BoundPort(m_fd);
    int probe = UdpSocket();
    ASSERT_GE(probe, 0);
    m_farPort = BoundPort(probe);
    close(probe);
    std::string port = std::to_string(m_farPort);
    std::string scenario = m_dir + "/far.xml";
    m_pid = fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(m_dir.c_str()) != 0)
        _exit(126);
      setenv("HOME", m_dir.c_str(), 1);
      execlp("sipp", "sipp", "-sf", scenario.c_str(), "-i", "127.0.0.1", "-p", port.c_str(), "-m", "1", "-nostdin",
             "-timeout", "20s", static_cast<char *>(nullptr));
      _exit(127);
    }
  }

  void TearDown() override {
    if (m_pid > 0) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    if (m_fd >= 0)
      close(m_fd);
    if (!m_dir.empty())
      nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  void Send(const M &m) {
    BYTE *p = nullptr;
    DWORD n = 0;
    ASSERT_TRUE(m.GetAsPacket(p, n));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(m_farPort);
    sendto(m_fd, p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    delete[] p;
  }

  // Waits for a response with the given status, resending the request every
  // 200 ms (sipp may not be listening yet); gives up at the deadline.
  bool Await(DWORD status, const M &resend, M &response, Clock::time_point deadline) {
    Clock::time_point next = Clock::now();
    while (Clock::now() < deadline) {
      if (Clock::now() >= next) {
        Send(resend);
        next = Clock::now() + std::chrono::milliseconds(200);
      }
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      char buf[65536];
      ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0)
        continue;
      M m;
      const char *cursor = buf;
      m.ParseFrom(cursor, static_cast<DWORD>(n));
      if (!m.m_bEmpty && !m.m_bRequest && m.m_dwStatusCode == status) {
        response = m;
        return true;
      }
    }
    return false;
  }

  M Request(M::EMethod method, DWORD cseq, const char *branch) {
    std::string uri = "sip:service@127.0.0.1:" + std::to_string(m_farPort);
    M m(method, CQorSIPURL(CVsString(uri.c_str())));
    std::string via = "sip:127.0.0.1:" + std::to_string(m_ourPort) + ";branch=" + branch + ";rport";
    m.AddVia(CQorSIPURL(CVsString(via.c_str())));
    CQorContact from, to;
    bool valid = false;
    const char *f = "\"Fenwa Test\" <sip:alice@127.0.0.1>;tag=6d1f0a";
    from.ParseFrom(f, valid);
    to.m_url = CVsString("sip:service@127.0.0.1");
    m.SetFrom(from);
    m.SetTo(to);
    m.m_cCallID = "c0ffee42@127.0.0.1";
    m.m_dwCSeq = cseq;
    m.m_eCSeqMethod = method == M::eAck ? M::eAck : method;
    m.m_bMaxForwards = true;
    m.m_dwMaxForwards = 70;
    std::string contact = "sip:alice@127.0.0.1:" + std::to_string(m_ourPort);
    m.AddContact(CQorSIPURL(CVsString(contact.c_str())));
    return m;
  }
};

TEST_F(SipSipp, CallThroughAnotherImplementation) {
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
  EXPECT_EQ("z9hG4bK7a11", Str(via.GetParam("branch")));
  ASSERT_TRUE(ok.m_pTo && ok.m_pFrom);
  EXPECT_NE(0, ok.m_pTo->m_cTag.GetLength());
  EXPECT_EQ("6d1f0a", Str(ok.m_pFrom->m_cTag));
  EXPECT_EQ("Fenwa Test", Str(ok.m_pFrom->m_cDisplayName));
  EXPECT_TRUE(ok.m_bContentSDP);

  M ack = Request(M::eAck, 1, "z9hG4bK7a12");
  ack.SetTo(*ok.m_pTo);
  Send(ack);
  M bye = Request(M::eBye, 2, "z9hG4bK7a13");
  bye.SetTo(*ok.m_pTo);
  M byeOk;
  ASSERT_TRUE(Await(200, bye, byeOk, deadline)) << "no 200 to the BYE";
  EXPECT_EQ(M::eBye, byeOk.m_eCSeqMethod);

  // sipp counts the call as successful only if it understood every message.
  int status = -1;
  while (Clock::now() < deadline && waitpid(m_pid, &status, WNOHANG) == 0) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 50);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  m_pid = -1;
}

} // namespace

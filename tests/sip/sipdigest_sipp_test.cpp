// A registrar played by sipp on 127.0.0.1 challenges a REGISTER with 401 and
// checks the credentials we compute from the challenge with its own digest
// code: 200 when they verify, 403 when they do not.
#include "sip/sipdigest.h"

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

#include "net/net_test_util.h"

namespace {

typedef CQorSIPMessage M;
typedef std::chrono::steady_clock Clock;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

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
  Registrar(const std::string &challenge, const std::string &password) {
    char tmpl[] = "/tmp/sip_digest_XXXXXX";
    if (!mkdtemp(tmpl))
      return;
    m_dir = tmpl;
    std::ofstream(m_dir + "/reg.xml") << Scenario(challenge, password);
    m_fd = nettest::UdpSocket();
    if (m_fd < 0)
      return;
    m_ourPort = nettest::LocalPort(m_fd);
    m_farPort = nettest::FreePort(SOCK_DGRAM);
    const std::string port = std::to_string(m_farPort);
    const std::string scenario = m_dir + "/reg.xml";
    m_pid = fork();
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
  ~Registrar() {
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
  bool Ready() const { return m_pid > 0 && m_fd >= 0; }

  M Register(DWORD cseq, const char *branch) const {
    std::string uri = "sip:127.0.0.1:" + std::to_string(m_farPort);
    M m(M::eRegister, CQorSIPURL(CVsString(uri.c_str())));
    std::string via = "sip:127.0.0.1:" + std::to_string(m_ourPort) + ";branch=" + branch + ";rport";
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
    std::string contact = "sip:alice@127.0.0.1:" + std::to_string(m_ourPort);
    m.AddContact(CQorSIPURL(CVsString(contact.c_str())));
    return m;
  }

  // The first final response to the request with this CSeq, resending every
  // 200 ms (sipp may not be listening yet); false at the deadline.
  bool Await(const M &request, M &response, Clock::time_point deadline) {
    Clock::time_point next = Clock::now();
    while (Clock::now() < deadline) {
      if (Clock::now() >= next) {
        Send(request);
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
      if (!m.m_bEmpty && !m.m_bRequest && m.m_dwStatusCode >= 200 && m.m_dwCSeq == request.m_dwCSeq) {
        response = m;
        return true;
      }
    }
    return false;
  }

 private:
  void Send(const M &m) {
    BYTE *p = nullptr;
    DWORD n = 0;
    if (!m.GetAsPacket(p, n))
      return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(m_farPort);
    sendto(m_fd, p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    delete[] p;
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_fd = -1;
  uint16_t m_farPort = 0, m_ourPort = 0;
};

TEST(SipDigestSipp, RegisterThroughAChallenge) {
  if (access("/usr/bin/sipp", X_OK) != 0)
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

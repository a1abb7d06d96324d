// The engine's host names: the account's proxy, domain and a dialled target
// given as names, looked up without stalling the engine. Runs in a private
// network namespace (phone 10.77.0.2:5070, kamailio 10.77.0.1, bob 10.77.0.3,
// the DNS server 10.77.0.4), with the system resolver pointed at the same
// server and /etc/hosts of the test's own.
#include "sipserver_peers.h"

#include "net/vsdns.h"
#include "settings/qornetworksettings.h"
#include "sip/engine/qorsipresolver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using fenwa_test::CBaresip;
using fenwa_test::CPhone;
using fenwa_test::CRawSip;
using fenwa_test::ReadFile;
using fenwa_test::Spawn;
using fenwa_test::WaitFor;
using fenwa_test::WaitUntil;
typedef std::chrono::steady_clock Clock;

namespace {

const char kChildVariable[] = "FENWA_SIPDNS_CHILD";

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// An account that registers through the given servers; the phone asks the
// DNS server of the namespace.
std::string Account(const std::string &user, const std::string &proxy, const std::string &domain) {
  return "DNS:PrimaryDNSServer=10.77.0.4\n"
         "general:DirectDialIP=0\ngeneral:ShouldRegister=1\n"
         "general:Username=" + user + "\ngeneral:Password=secret\n"
         "general:Domain=" + domain + "\ngeneral:ProxyServer=" + proxy + "\n";
}

// A DNS server on 10.77.0.4:53 that never answers, or answers every query
// REFUSED, or knows one name: its A record (10.77.0.1, with a TTL), the
// code its SRV questions get (5 REFUSED, 3 no such name, 0 no records, or
// kSrvRecords: one record, sip.played.test:5062 at 10.77.0.1 for 2 s), and
// no other name. It notes each query's type and name with the time it came.
class PlayedDnsServer {
 public:
  struct Query {
    Clock::time_point at;
    int type;
    std::string name;
  };
  static const int kSrvRecords = -1;
  explicit PlayedDnsServer(bool refuse) : m_refuse(refuse) { Start(); }
  PlayedDnsServer(const std::string &known, uint32_t ttl, int srvCode)
      : m_refuse(false), m_known(known), m_ttl(ttl), m_srvCode(srvCode) {
    Start();
  }
  ~PlayedDnsServer() {
    m_stop = true;
    if (m_thread.joinable())
      m_thread.join();
    if (m_fd >= 0)
      close(m_fd);
  }
  bool Ok() const { return m_ok; }
  void SetSrvCode(int code) { m_srvCode = code; }
  std::vector<Query> Queries() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_queries;
  }
  // Queries in [from, to) whose name holds `name`, of one type or (0) any.
  size_t CountSince(Clock::time_point from, Clock::time_point to, const std::string &name, int type = 0) {
    size_t n = 0;
    for (const Query &q : Queries())
      if (q.at >= from && q.at < to && (type == 0 || q.type == type) && q.name.find(name) != std::string::npos)
        ++n;
    return n;
  }

 private:
  void Start() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "10.77.0.4", &a.sin_addr);
    m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (m_ok)
      m_thread = std::thread([this] { Serve(); });
  }
  // The answer to a query of the known name's server: the header and the
  // question, with the A record or the SRV record when it is asked for.
  std::string Answer(const unsigned char *query, size_t questionEnd, const Query &q) const {
    std::string out(reinterpret_cast<const char *>(query), questionEnd);
    const int srvCode = m_srvCode;
    const bool known = q.type == 1 && q.name == m_known;
    const bool srv = q.type == 33 && srvCode == kSrvRecords;
    out[2] = char(0x84 | (query[2] & 0x01));  // an authoritative response, recursion desired kept
    out[3] = char(known || srv ? 0 : q.type == 33 ? srvCode : 3);
    const char counts[8] = {0, 1, 0, char(known || srv ? 1 : 0), 0, 0, 0, char(srv ? 1 : 0)};
    out.replace(4, 8, counts, 8);
    if (known) {
      const unsigned char record[16] = {0xC0, 0x0C, 0, 1, 0, 1, uint8_t(m_ttl >> 24), uint8_t(m_ttl >> 16),
                                        uint8_t(m_ttl >> 8), uint8_t(m_ttl), 0, 4, 10, 77, 0, 1};
      out.append(reinterpret_cast<const char *>(record), sizeof record);
    }
    if (srv) {
      // The target's name sits right after the record's fixed part; its
      // address record, in the additional section, points back to it.
      const size_t target = out.size() + 18;
      const unsigned char record[] = {0xC0, 0x0C, 0, 33, 0, 1, 0, 0, 0, 2, 0, 23, 0, 1, 0, 1, 0x13, 0xC6,
                                      3, 's', 'i', 'p', 6, 'p', 'l', 'a', 'y', 'e', 'd', 4, 't', 'e', 's', 't', 0,
                                      uint8_t(0xC0 | (target >> 8)), uint8_t(target), 0, 1, 0, 1, 0, 0, 0, 2, 0, 4,
                                      10, 77, 0, 1};
      out.append(reinterpret_cast<const char *>(record), sizeof record);
    }
    return out;
  }
  void Serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      unsigned char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 17)
        continue;
      Query q{Clock::now(), 0, ""};
      size_t pos = 12;
      while (pos < size_t(n) && buf[pos] != 0 && pos + 1 + buf[pos] < size_t(n)) {
        if (!q.name.empty())
          q.name += '.';
        q.name.append(reinterpret_cast<char *>(buf + pos + 1), buf[pos]);
        pos += 1 + buf[pos];
      }
      if (pos + 3 < size_t(n))
        q.type = (buf[pos + 1] << 8) | buf[pos + 2];
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_queries.push_back(q);
      }
      if (m_refuse) {
        buf[2] = 0x80 | (buf[2] & 0x01);  // a response, recursion desired kept
        buf[3] = 0x05;                    // REFUSED
        sendto(m_fd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
      } else if (!m_known.empty() && pos + 5 <= size_t(n)) {
        const std::string answer = Answer(buf, pos + 5, q);
        sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      }
    }
  }

  bool m_refuse;
  std::string m_known;
  uint32_t m_ttl = 0;
  std::atomic<int> m_srvCode{0};
  int m_fd = -1;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<Query> m_queries;
};

typedef fenwa_test::CDnsmasq Dnsmasq;

// kamailio as the registrar at 10.77.0.1, on ports 5060 and 5062, with
// digest authentication from the password "secret"; it logs which user
// registered on which port.
class Registrar : public fenwa_test::CKamailio {
 public:
  explicit Registrar(const std::string &dir)
      : CKamailio(dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.1:5062\n",
                  "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
                  "modparam(\"usrloc\", \"db_mode\", 0)\n"
                  "request_route {\n"
                  "  if (is_method(\"REGISTER\")) {\n"
                  "    if (!pv_www_authenticate(\"$fd\", \"secret\", \"0\")) {\n"
                  "      www_challenge(\"$fd\", \"1\");\n"
                  "      exit;\n"
                  "    }\n"
                  "    xlog(\"L_ERR\", \"registered $fU on $Rp\\n\");\n"
                  "    save(\"location\");\n"
                  "    exit;\n"
                  "  }\n"
                  "  if (is_method(\"ACK\")) exit;\n"
                  "  sl_send_reply(\"404\", \"Not here\");\n"
                  "}\n") {}
};

const char kRecords[] =
    // A domain whose registrar is found by SRV, on port 5062.
    "srv-host=_sip._udp.voip.dns.test,registrar.dns.test,5062\n"
    "host-record=registrar.dns.test,10.77.0.1\n"
    // A proxy name with an SRV record of its own, and one without.
    "srv-host=_sip._udp.srvproxy.dns.test,registrar.dns.test,5062\n"
    "host-record=srvproxy.dns.test,10.77.0.1\n"
    "host-record=proxy.dns.test,10.77.0.1\n"
    // bob, by SRV (port 5080) and by address.
    "srv-host=_sip._udp.bob.dns.test,bobhost.dns.test,5080\n"
    "host-record=bobhost.dns.test,10.77.0.3\n";

}  // namespace

TEST(SipEngineDns, InAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  fenwa_test::RunSelfInPrivateNamespace(kChildVariable, "SipEngineDnsChild.*", 300);
}

class SipEngineDnsChild : public fenwa_test::CNamespaceChildTest {
 protected:
  SipEngineDnsChild() : CNamespaceChildTest(kChildVariable) {}
  void Prepare(const std::string &dir) override {
    ASSERT_NO_FATAL_FAILURE(fenwa_test::BindFile(dir, "/etc/resolv.conf",
                                                 "nameserver 10.77.0.4\noptions attempts:1 timeout:1\n"));
    ASSERT_NO_FATAL_FAILURE(fenwa_test::UseOwnHostsFile(dir, "127.0.0.1 localhost\n10.77.0.3 bobfile.test\n"));
    // The system resolver, which a name DNS does not give is asked next, stays in the namespace too.
    ASSERT_NO_FATAL_FAILURE(fenwa_test::HostsFromFilesAndDnsOnly(dir));
  }
};

// While the proxy's name is being looked up at a DNS server that never
// answers, every OPTIONS is still answered at once.
TEST_F(SipEngineDnsChild, AnswersAtOnceWhileANameIsLookedUp) {
  PlayedDnsServer dns(false);
  ASSERT_TRUE(dns.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "proxy.silent.test", "test.local"));
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(WaitUntil([&] { return !dns.Queries().empty(); }, 5000)) << "no lookup began";
  CRawSip peer("10.77.0.1", 5090);
  ASSERT_TRUE(peer.Ok());
  std::vector<double> times;
  int answered = 0, sent = 0;
  auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until) {
    std::string id = "dnsopt" + std::to_string(sent++);
    auto start = Clock::now();
    peer.Send("OPTIONS sip:alice@10.77.0.2:5070 SIP/2.0\r\n" + peer.Via(id) +
              "Max-Forwards: 70\r\nFrom: <sip:ping@10.77.0.1>;tag=" + id +
              "\r\nTo: <sip:alice@test.local>\r\nCall-ID: " + id + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    std::string got = peer.Receive("Call-ID: " + id + "\r\n", 3000);
    if (got.find("Call-ID: " + id + "\r\n") == std::string::npos)
      continue;
    ++answered;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Paced by the engine's tick, not faster.
    size_t before = dns.Queries().size();
    WaitUntil([&] { return dns.Queries().size() > before; }, 250);
  }
  EXPECT_EQ(answered, sent);
  ASSERT_FALSE(times.empty());
  std::sort(times.begin(), times.end());
  // A wait for the silent server costs at least one 800 ms try; a busy
  // machine may add a scheduling delay to a few answers, never that much.
  EXPECT_LT(times[times.size() / 2], 50.0) << "OPTIONS waited for DNS";
  EXPECT_LT(times.back(), 400.0) << "an OPTIONS waited for DNS";
  EXPECT_GE(dns.Queries().size(), 2u) << "the lookup was not under way";
}

// A direct-dial call hung up while its name is still being looked up ends at
// once: nothing was sent, so there is nothing to cancel.
TEST_F(SipEngineDnsChild, AHangUpWhileTheNameIsLookedUpEndsTheCall) {
  PlayedDnsServer dns(false);
  ASSERT_TRUE(dns.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER, "DNS:PrimaryDNSServer=10.77.0.4\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  phone.Send("select 1");
  phone.Send("call 1 sip:bob@bob.silent.test");
  ASSERT_TRUE(phone.Log().Wait("NotifyLineState(1,0,8,", 5000)) << phone.Log().Text();
  ASSERT_TRUE(WaitUntil([&] { return !dns.Queries().empty(); }, 5000)) << "no lookup began";
  phone.Send("hangup 1");
  EXPECT_TRUE(phone.Log().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << phone.Log().Text();
}

// A name the DNS server refuses is asked again after growing pauses, not on
// every tick, and the account shows the failure.
TEST_F(SipEngineDnsChild, AFailedNameIsRetriedWithGrowingPauses) {
  PlayedDnsServer dns(true);
  ASSERT_TRUE(dns.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "proxy.refused.test", "test.local"));
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(WaitUntil([&] { return !dns.Queries().empty(); }, 5000)) << "no lookup began";
  Clock::time_point first = dns.Queries().front().at, end = first + std::chrono::seconds(10);
  EXPECT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,4)", 5000)) << phone.Log().Text();
  WaitUntil([&] { return Clock::now() >= end; }, 11000);
  // Tries at about 0, 1, 3 and 7 s, two SRV queries each; one lookup per
  // tick would make 40 tries.
  size_t srv = dns.CountSince(first, end, "proxy.refused.test", 33);
  size_t all = dns.CountSince(first, end, "proxy.refused.test");
  EXPECT_LE(srv, 12u);
  EXPECT_GE(srv, 4u) << "the name was not asked again";
  EXPECT_LT(all, 40u);
}

// Both a registrar's refusal and names that do not resolve end in state 4
// for the account; the engine says which of the two it was, before the
// state, so that the account menu can tell them apart.
TEST_F(SipEngineDnsChild, TellsARefusalFromNamesThatDoNotResolve) {
  if (!fenwa_test::CKamailio::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  PlayedDnsServer dns(true);
  ASSERT_TRUE(dns.Ok());
  fenwa_test::CKamailio refusing(m_dir, "listen=udp:10.77.0.1:5060\n",
                                 "request_route {\n"
                                 "  if (is_method(\"REGISTER\")) {\n"
                                 "    xlog(\"L_ERR\", \"refused $fU\\n\");\n"
                                 "    sl_send_reply(\"403\", \"Forbidden\");\n"
                                 "    exit;\n"
                                 "  }\n"
                                 "}\n");
  ASSERT_TRUE(refusing.Started()) << refusing.Log();
  struct Case {
    const char *name, *proxy;
    const char *told;  // the report right before state 4
    bool refused;      // the registrar answered
  } cases[] = {
      {"unresolved", "proxy.refused.test", "IQorSIPUI::NotifyNamesUnresolvedForProxyID(0,1)", false},
      {"refused", "10.77.0.1", "IQorSIPUI::NotifyNamesUnresolvedForProxyID(0,0)", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", c.proxy, "test.local"));
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();
    const std::string state = "IQorSIPUI::NotifyRegisterForProxyID(0,4)";
    ASSERT_TRUE(phone.Log().Wait(state, 10000)) << phone.Log().Text();
    const std::string log = phone.Log().Text();
    size_t at = log.find(state);
    size_t told = log.rfind("IQorSIPUI::NotifyNamesUnresolvedForProxyID(0,", at);
    ASSERT_NE(told, std::string::npos) << log;
    EXPECT_EQ(log.substr(told, strlen(c.told)), c.told) << log;
    EXPECT_EQ(refusing.Log().find("refused alice") != std::string::npos, c.refused) << refusing.Log();
  }
}

// The account's servers by name: SRV of the domain, SRV of the proxy's own
// name (whose port wins), a proxy with a port (A records only) and one
// without SRV records (A records, port 5060). Each registers with kamailio.
TEST_F(SipEngineDnsChild, RegistersThroughServersGivenByName) {
  if (!Registrar::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Dnsmasq dns(m_dir, kRecords);
  ASSERT_TRUE(dns.Started()) << dns.Log();
  Registrar kamailio(m_dir);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  struct Case {
    const char *user, *proxy, *domain, *port;
    bool srvAsked;
  } cases[] = {
      {"alice1", "", "voip.dns.test", "5062", true},
      {"alice2", "srvproxy.dns.test", "test.local", "5062", true},
      {"alice3", "proxy.dns.test:5062", "test.local", "5062", false},
      {"alice4", "proxy.dns.test", "test.local", "5060", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    CPhone phone(m_dir, SIPENGINE_DRIVER, Account(c.user, c.proxy, c.domain));
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();
    EXPECT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 10000)) << phone.Log().Text() << dns.Log();
    std::string registered = std::string("registered ") + c.user + " on ";
    EXPECT_TRUE(WaitUntil([&] { return kamailio.Log().find(registered) != std::string::npos; }, 3000));
    std::string log = kamailio.Log();
    size_t at = log.find(registered);
    EXPECT_EQ(at == std::string::npos ? "" : log.substr(at + registered.size(), 4), c.port) << log;
    std::string host = c.proxy[0] ? std::string(c.proxy).substr(0, std::string(c.proxy).find(':')) : c.domain;
    EXPECT_EQ(dns.Log().find("query[SRV] _sip._udp." + host) != std::string::npos, c.srvAsked) << dns.Log();
  }
}

// An answer is used for its TTL (2 s) and asked for again after it: neither
// kept for good nor asked on every tick.
TEST_F(SipEngineDnsChild, AnAnswerIsKeptForItsTtl) {
  if (!Registrar::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Dnsmasq dns(m_dir, kRecords);
  ASSERT_TRUE(dns.Started()) << dns.Log();
  Registrar kamailio(m_dir);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "proxy.dns.test:5062", "test.local"));
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 10000)) << phone.Log().Text();
  const std::string query = "query[A] proxy.dns.test";
  size_t before = Count(dns.Log(), query);
  auto end = Clock::now() + std::chrono::seconds(7);
  WaitUntil([&] { return Clock::now() >= end; }, 8000);
  size_t asked = Count(dns.Log(), query) - before;
  EXPECT_GE(asked, 2u) << "the answer was kept past its TTL";
  EXPECT_LE(asked, 5u) << "the answer was not kept for its TTL";
}

// A direct-dial call to a name goes out to bob: by SRV, by A record with the
// port given, and by /etc/hosts. A name nothing knows fails the call with
// 503 once the lookups gave up, with nothing sent.
TEST_F(SipEngineDnsChild, DirectDialCallsReachANamedTarget) {
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  Dnsmasq dns(m_dir, kRecords);
  ASSERT_TRUE(dns.Started()) << dns.Log();
  CBaresip bob(m_dir, "auto", "PCMU");
  ASSERT_TRUE(bob.Started()) << bob.Log().Text();
  struct Case {
    const char *uri;
    bool connects;
  } cases[] = {
      {"sip:bob@bob.dns.test", true},
      {"sip:bob@bobhost.dns.test:5080", true},
      {"sip:bob@bobfile.test:5080", true},
      {"sip:bob@nobody.dns.test", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    size_t invites = Count(bob.Log().Text(), "INVITE sip:bob@"), closed = Count(bob.Log().Text(), "session closed");
    CPhone phone(m_dir, SIPENGINE_DRIVER, "DNS:PrimaryDNSServer=10.77.0.4\n");
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();
    phone.Send("select 1");
    phone.Send(std::string("call 1 ") + c.uri);
    if (c.connects) {
      ASSERT_TRUE(phone.Log().Wait("NotifyLineState(1,0,16,", 8000)) << phone.Log().Text() << dns.Log();
      ASSERT_TRUE(bob.Log().Wait("Call established", 3000)) << bob.Log().Text();
      phone.Send("hangup 1");
      EXPECT_TRUE(phone.Log().Wait("IQorSIPUI::NotifyLineHungUp(1)", 3000)) << phone.Log().Text();
      EXPECT_TRUE(WaitUntil([&] { return Count(bob.Log().Text(), "session closed") > closed; }, 3000));
    } else {
      EXPECT_TRUE(phone.Log().Wait("NotifyLineMessage(1,7,'Call failed: 503 ", 8000)) << phone.Log().Text();
      EXPECT_TRUE(phone.Log().Has("NotifyLineState(1,0,21,")) << phone.Log().Text();
      EXPECT_EQ(Count(bob.Log().Text(), "INVITE sip:bob@"), invites);
    }
  }
}

// Names are looked up side by side: while a dialled name waits on a server
// that never answers (dnsmasq forwards it to nowhere), a call to another
// name still goes out and connects.
TEST_F(SipEngineDnsChild, ANameThatHangsHoldsUpNoOtherName) {
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  Dnsmasq dns(m_dir, std::string(kRecords) + "server=/silent.dns.test/10.77.0.5\n");
  ASSERT_TRUE(dns.Started()) << dns.Log();
  CBaresip bob(m_dir, "auto", "PCMU");
  ASSERT_TRUE(bob.Started()) << bob.Log().Text();
  CPhone phone(m_dir, SIPENGINE_DRIVER, "DNS:PrimaryDNSServer=10.77.0.4\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  phone.Send("select 1");
  phone.Send("call 1 sip:bob@hangs.silent.dns.test");
  ASSERT_TRUE(WaitUntil([&] { return dns.Log().find("hangs.silent.dns.test") != std::string::npos; }, 5000))
      << dns.Log();
  phone.Send("select 2");
  phone.Send("call 2 sip:bob@bob.dns.test");
  ASSERT_TRUE(phone.Log().Wait("NotifyLineState(2,0,16,", 20000)) << phone.Log().Text() << dns.Log();
  // The first call is still waiting for its name, or failed only after the
  // second connected.
  std::string log = phone.Log().Text();
  size_t failed = log.find("NotifyLineMessage(1,7,'Call failed: 503 ");
  EXPECT_TRUE(failed == std::string::npos || failed > log.find("NotifyLineState(2,0,16,")) << log;
  phone.Send("hangup 2");
  EXPECT_TRUE(phone.Log().Wait("IQorSIPUI::NotifyLineHungUp(2)", 5000)) << phone.Log().Text();
}

// A DNS outage (the server silent for 12 s) ends: the account's domain,
// known by SRV records only, is asked again within seconds and the phone
// registers, without waiting out a long failure back-off.
TEST_F(SipEngineDnsChild, AfterADnsOutageTheNameIsAskedAgainSoon) {
  if (!Registrar::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Registrar kamailio(m_dir);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  std::unique_ptr<PlayedDnsServer> silent(new PlayedDnsServer(false));
  ASSERT_TRUE(silent->Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "", "voip.dns.test"));
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  auto end = Clock::now() + std::chrono::seconds(12);
  WaitUntil([&] { return Clock::now() >= end; }, 13000);
  EXPECT_GE(silent->Queries().size(), 2u) << "the name was not asked during the outage";
  silent.reset();
  Dnsmasq dns(m_dir, kRecords);
  ASSERT_TRUE(dns.Started()) << dns.Log();
  // A failed name waits at most 8 s before its next try; a back-off that
  // grew for minutes, or a failure kept for a minute, would miss this.
  EXPECT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 20000)) << phone.Log().Text() << dns.Log();
}

// A name the DNS server says does not exist is a failure kept under the
// back-off: the account's outbound proxy nowhere.dns.test (NXDOMAIN; the
// system resolver asks the same server) is asked a few times in 3 s, for
// its A records and for each SRV service, not on every tick nor once per
// way the engine uses the name.
TEST_F(SipEngineDnsChild, ANameThatDoesNotExistIsAskedAFewTimes) {
  Dnsmasq dns(m_dir, kRecords);
  ASSERT_TRUE(dns.Started()) << dns.Log();
  fenwa_test::CRawSip proxy("10.77.0.1", 5060);
  ASSERT_TRUE(proxy.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER,
               Account("alice", "10.77.0.1", "test.local") +
                   "general:OutboundSIPProxy=nowhere.dns.test\ngeneral:ShouldUseOutboundSIPProxy=1\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(WaitUntil([&] { return dns.Log().find("nowhere.dns.test") != std::string::npos; }, 5000))
      << "no lookup began\n" << dns.Log();
  auto end = Clock::now() + std::chrono::seconds(3);
  WaitUntil([&] { return Clock::now() >= end; }, 4000);
  const std::string log = dns.Log();
  const size_t a = Count(log, "query[A] nowhere.dns.test from"), srv = Count(log, "query[SRV] _");
  printf("figures: in 3 s, %zu A and %zu SRV queries of nowhere.dns.test\n", a, srv);
  // Tries at about 0, 1 and 3 s, each asking DNS and the system resolver
  // once; one try per use of the name (three) asks 12 in that time.
  EXPECT_LE(a, 6u) << log;
  EXPECT_GE(a, 2u) << "the name was not asked again\n" << log;
  EXPECT_LE(srv, 4u) << log;
}

// The resolver on an emulated clock, for two minutes of the engine's 250 ms
// ticks, asked for a proxy's name as the engine asks for an account's proxy
// and outbound proxy: both SRV services, then the A records. The DNS
// client's own cache is emptied at every tick, so that every question the
// resolver asks reaches the server. A failed SRV question of a name whose A
// records answer is asked again a minute later, however long the A records
// are kept; a name that resolves to nothing keeps the short pauses.
TEST_F(SipEngineDnsChild, AFailedSrvQuestionBesideAddressesWaits) {
  const struct Case {
    const char *name, *host;
    uint32_t ttl;    // of the A record
    int srvCode;     // the SRV questions' answer
    size_t asked;    // SRV questions of each service (0: at least 10)
    uint64_t gapMs;  // the least time between two of them; with `asked`,
                     // also the most, give or take a second
  } cases[] = {
      {"refused", "proxy.played.test", 2, 5, 2, 60000},
      {"no such name", "proxy.played.test", 2, 3, 2, 60000},
      {"no records", "proxy.played.test", 2, 0, 2, 60000},
      {"refused, A records kept 100 s", "proxy.played.test", 100, 5, 2, 60000},
      {"nothing resolves", "nothing.played.test", 2, 5, 0, 1000},
  };
  const CVsList<CVsIPAddress> before = QorNetworkSettings().GetDNSServers();
  CVsList<CVsIPAddress> servers;
  servers.AddTail(CVsIPAddress(0x0A4D0004u, 53));
  QorNetworkSettings().SetDNSServers(servers);
  const char *const services[] = {"_sip._udp.", "_outboundsip._udp."};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlayedDnsServer dns("proxy.played.test", c.ttl, c.srvCode);
    ASSERT_TRUE(dns.Ok());
    std::atomic<uint32_t> answers{0};
    CQorSIPNameResolver resolver([&] { ++answers; });
    std::map<std::string, std::vector<uint64_t>> asked;
    std::map<std::string, size_t> seen;
    for (uint64_t now = 0; now < 120000; now += 250) {
      CVsNetDNSSRVCache::Instance().Clear();
      for (const char *service : services) {
        CVsList<CVsIPAddress> out;
        resolver.Resolve(service, CVsString(c.host), 0, out, now);
      }
      // The clock stands still until the lookups posted have answered.
      ASSERT_TRUE(WaitUntil([&] { return answers == resolver.GetLookupsPosted(); }, 10000));
      resolver.TakeAnswers(now);
      for (const char *service : services) {
        const std::string name = service + std::string(c.host);
        size_t count = dns.CountSince(Clock::time_point(), Clock::time_point::max(), name, 33);
        if (count > seen[name])
          asked[name].push_back(now);
        seen[name] = count;
      }
    }
    for (const char *service : services) {
      const std::vector<uint64_t> &times = asked[service + std::string(c.host)];
      std::string at;
      for (uint64_t t : times) {
        char text[24];
        snprintf(text, sizeof text, " %.2f", t / 1000.0);
        at += text;
      }
      printf("figures: %s: %s asked %zu times in two minutes, at%s s\n", c.name, service, times.size(), at.c_str());
      if (c.asked)
        EXPECT_EQ(times.size(), c.asked) << service;
      else
        EXPECT_GE(times.size(), 10u) << service << ": the short pauses are gone";
      uint64_t gap = UINT64_MAX, widest = 0;
      for (size_t i = 1; i < times.size(); ++i) {
        gap = std::min(gap, times[i] - times[i - 1]);
        widest = std::max(widest, times[i] - times[i - 1]);
      }
      EXPECT_GE(gap, c.gapMs) << service;
      if (c.asked) {
        EXPECT_LE(widest, c.gapMs + 1000) << service;
      }
    }
  }
  QorNetworkSettings().SetDNSServers(before);
}

// The resolver on an emulated clock, as above, for a proxy whose A record is
// kept 300 s: SRV records that the server refused at first and publishes
// 20 s later, or that one refresh while in use found missing, are used again
// a minute after that failure, not once the A record runs out; meanwhile
// the A address serves and SRV is not asked.
TEST_F(SipEngineDnsChild, SrvRecordsAreUsedAgainAMinuteAfterAFailure) {
  const struct Case {
    const char *name;
    int code;         // the SRV answer while failing
    uint64_t fromMs;  // failing from then
    uint64_t forMs;   // for so long; 0: for one answer
  } cases[] = {
      {"refused at first, published 20 s later", 5, 0, 20000},
      {"no such name once while in use", 3, 10000, 0},
  };
  const CVsList<CVsIPAddress> before = QorNetworkSettings().GetDNSServers();
  CVsList<CVsIPAddress> servers;
  servers.AddTail(CVsIPAddress(0x0A4D0004u, 53));
  QorNetworkSettings().SetDNSServers(servers);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlayedDnsServer dns("proxy.played.test", 300, PlayedDnsServer::kSrvRecords);
    ASSERT_TRUE(dns.Ok());
    std::atomic<uint32_t> answers{0};
    CQorSIPNameResolver resolver([&] { ++answers; });
    const std::string srv = "_sip._udp.proxy.played.test";
    size_t seen = 0, failed = 0, asked = 0;
    uint64_t failedAt = 0, backAt = 0, onA = 0, elsewhere = 0;
    for (uint64_t now = 0; now < 90000 && !backAt; now += 250) {
      CVsNetDNSSRVCache::Instance().Clear();
      const bool failing = now >= c.fromMs && (c.forMs ? now < c.fromMs + c.forMs : failed == 0);
      dns.SetSrvCode(failing ? c.code : PlayedDnsServer::kSrvRecords);
      CVsList<CVsIPAddress> out;
      CQorSIPNameResolver::EState state = resolver.Resolve("_sip._udp.", CVsString("proxy.played.test"), 0, out, now);
      ASSERT_TRUE(WaitUntil([&] { return answers == resolver.GetLookupsPosted(); }, 10000));
      resolver.TakeAnswers(now);
      const size_t count = dns.CountSince(Clock::time_point(), Clock::time_point::max(), srv, 33);
      if (count > seen) {
        if (failing) {
          ++failed;
          failedAt = now;
        } else if (failed) {
          ++asked;
        }
      }
      seen = count;
      if (!failed || state != CQorSIPNameResolver::eResolved || now == failedAt)
        continue;
      ASSERT_EQ(out.GetCount(), 1u) << now;
      const CVsIPAddress &a = out.GetHead();
      if (a.GetAddress() == 0x0A4D0001u && a.GetPort() == 5062)
        backAt = now;
      else if (a.GetAddress() == 0x0A4D0001u && a.GetPort() == 5060)
        ++onA;
      else
        ++elsewhere;
    }
    printf("figures: %s: SRV failed at %.2f s, its target used again at %.2f s (-1: not in 90 s)\n", c.name,
           failedAt / 1000.0, backAt ? backAt / 1000.0 : -1.0);
    EXPECT_EQ(failed, 1u) << "SRV asked again while it failed";
    EXPECT_NE(backAt, 0u) << "the SRV target was not used again within 90 s";
    if (!backAt)
      continue;
    EXPECT_GE(backAt, failedAt + 60000);
    EXPECT_LE(backAt, failedAt + 61000);
    EXPECT_EQ(asked, 1u) << "SRV asked more than once after the failure";
    EXPECT_GT(onA, 200u) << "the A address did not serve meanwhile";
    EXPECT_EQ(elsewhere, 0u);
  }
  QorNetworkSettings().SetDNSServers(before);
}

namespace {

// The number after "key": in the driver's answer to "stats", -1 without one.
long Stat(CPhone &phone, const std::string &key) {
  const size_t before = Count(phone.Log().Text(), "\"stats\"");
  phone.Send("stats");
  if (!WaitUntil([&] { return Count(phone.Log().Text(), "\"stats\"") > before; }, 5000))
    return -1;
  const std::string log = phone.Log().Text(), needle = "\"" + key + "\":";
  size_t at = log.rfind(needle);
  return at == std::string::npos ? -1 : atol(log.c_str() + at + needle.size());
}

}  // namespace

// The account's proxy known by its A record alone: dnsmasq refuses its SRV
// question (a name outside dns.test, and no server to forward to). Once the
// phone registered, for 30 s the SRV question is not asked again, and the
// A answers that come every 2 s, always the same, are not handed to the
// account again.
TEST_F(SipEngineDnsChild, AProxyKnownByItsAddressAloneIsLeftAlone) {
  if (!Registrar::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Dnsmasq dns(m_dir, std::string(kRecords) + "host-record=proxy.refused.test,10.77.0.1\n");
  ASSERT_TRUE(dns.Started()) << dns.Log();
  Registrar kamailio(m_dir);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "proxy.refused.test", "test.local"));
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 10000)) << phone.Log().Text() << dns.Log();
  const std::string srv = "query[SRV] _sip._udp.proxy.refused.test", a = "query[A] proxy.refused.test";
  const size_t srvBefore = Count(dns.Log(), srv), aBefore = Count(dns.Log(), a);
  const long handedBefore = Stat(phone, "handedon");
  ASSERT_GE(srvBefore, 1u) << dns.Log();
  ASSERT_GE(handedBefore, 1) << phone.Log().Text();
  const auto end = Clock::now() + std::chrono::seconds(30);
  WaitUntil([&] { return Clock::now() >= end; }, 31000);
  const std::string log = dns.Log();
  const size_t srvAsked = Count(log, srv) - srvBefore, aAsked = Count(log, a) - aBefore;
  const long handed = Stat(phone, "handedon") - handedBefore;
  printf("figures: in 30 s after registering, %zu SRV and %zu A queries, %ld answers handed on\n", srvAsked, aAsked,
         handed);
  EXPECT_NE(log.find("is REFUSED"), std::string::npos) << "the SRV question was not refused\n" << log;
  EXPECT_EQ(srvAsked, 0u) << log;
  EXPECT_GE(aAsked, 5u) << "the A answer was not kept fresh\n" << log;
  EXPECT_EQ(handed, 0) << phone.Log().Text();
}

// The account's proxy pbx.refused.test has an A record kept 300 s, and
// dnsmasq refuses its SRV question; the phone registers at the A address.
// Then SRV records appear (port 5062): about a minute after the refusal,
// not once the A record runs out, the REGISTERs move there.
TEST_F(SipEngineDnsChild, SrvRecordsThatAppearAreUsedAMinuteAfterTheRefusal) {
  if (!fenwa_test::CKamailio::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  // Refreshed every 2 s, on the A record's port and on the SRV target's.
  fenwa_test::CKamailio registrar(m_dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.1:5062\n",
                                  fenwa_test::kShortGrantRegistrar);
  ASSERT_TRUE(registrar.Started()) << registrar.Log();
  const std::string address = "host-record=pbx.refused.test,10.77.0.1\n";
  std::unique_ptr<Dnsmasq> dns(new Dnsmasq(m_dir, address, 300));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  const Clock::time_point started = Clock::now();
  CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "pbx.refused.test", "test.local"));
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 10000)) << phone.Log().Text() << dns->Log();
  const Clock::time_point registered = Clock::now();
  ASSERT_NE(dns->Log().find("query[SRV] _sip._udp.pbx.refused.test"), std::string::npos) << dns->Log();
  ASSERT_NE(dns->Log().find("is REFUSED"), std::string::npos) << dns->Log();
  ASSERT_NE(registrar.Log().find("REGISTER at 10.77.0.1:5060"), std::string::npos) << registrar.Log();
  dns->Stop();
  dns.reset(new Dnsmasq(m_dir,
                        address + "srv-host=_sip._udp.pbx.refused.test,registrar.dns.test,5062\n"
                                  "host-record=registrar.dns.test,10.77.0.1\n",
                        300));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  // The refusal came between the start and the registration; a minute after
  // it, plus a 2 s refresh and room for a busy machine.
  const bool moved =
      WaitUntil([&] { return registrar.Log().find("REGISTER at 10.77.0.1:5062") != std::string::npos; }, 80000);
  const Clock::time_point at = Clock::now();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const std::string log = registrar.Log();
  const size_t onA = Count(log.substr(0, log.find("REGISTER at 10.77.0.1:5062")), "REGISTER at 10.77.0.1:5060");
  printf("figures: registered %.1f s after the start; REGISTERs moved to the SRV target %.1f s after the start, "
         "%zu REGISTERs to the A address before\n",
         seconds(registered - started), moved ? seconds(at - started) : -1.0, onA);
  ASSERT_TRUE(moved) << "the REGISTERs stayed at the A address for 80 s\n" << dns->Log();
  EXPECT_GE(at - started, std::chrono::seconds(60)) << "SRV asked again within the minute\n" << dns->Log();
  EXPECT_EQ(Count(dns->Log(), "query[SRV] _sip._udp.pbx.refused.test"), 1u) << dns->Log();
}

namespace {

// A registrar at 10.77.0.1:5060 that grants at most 4 s (so it is refreshed
// every 2 s) and logs each REGISTER.
class ShortRegistrar : public fenwa_test::CKamailio {
 public:
  explicit ShortRegistrar(const std::string &dir)
      : CKamailio(dir, "listen=udp:10.77.0.1:5060\n", fenwa_test::kShortGrantRegistrar) {}
};

}  // namespace

// The account's proxy by name (TTL 1 s), registered and refreshed every
// 2 s; then DNS changes. A server that says the name is gone ends its
// address after the TTL: no REGISTER goes there any more. A server that is
// silent leaves the last answer in use.
TEST_F(SipEngineDnsChild, ANameDnsSaysIsGoneIsNoLongerUsed) {
  if (!ShortRegistrar::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  const struct Case {
    const char *name;
    bool removed;  // else silent
  } cases[] = {{"removed from DNS", true}, {"DNS silent", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ShortRegistrar registrar(m_dir);
    ASSERT_TRUE(registrar.Started()) << registrar.Log();
    std::unique_ptr<Dnsmasq> dns(new Dnsmasq(m_dir, "host-record=gone.dns.test,10.77.0.1\n", 1));
    ASSERT_TRUE(dns->Started()) << dns->Log();
    CPhone phone(m_dir, SIPENGINE_DRIVER, Account("alice", "gone.dns.test", "test.local"));
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();
    ASSERT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 10000)) << phone.Log().Text() << registrar.Log();
    dns->Stop();
    std::unique_ptr<PlayedDnsServer> silent;
    if (c.removed) {
      dns.reset(new Dnsmasq(m_dir, ""));
      ASSERT_TRUE(dns->Started()) << dns->Log();
    } else {
      silent.reset(new PlayedDnsServer(false));
      ASSERT_TRUE(silent->Ok());
    }
    // The TTL ends within 1 s and the name is asked then; the last 3 s of
    // 6 show what the refreshes use.
    const auto end = Clock::now() + std::chrono::seconds(6);
    WaitUntil([&] { return Clock::now() >= end - std::chrono::seconds(3); }, 6000);
    const size_t before = Count(registrar.Log(), "REGISTER at 10.77.0.1");
    WaitUntil([&] { return Clock::now() >= end; }, 4000);
    const size_t late = Count(registrar.Log(), "REGISTER at 10.77.0.1") - before;
    printf("figures: %s: %zu REGISTERs reached the old address in the last 3 s\n", c.name, late);
    if (c.removed) {
      EXPECT_NE(dns->Log().find("gone.dns.test is NXDOMAIN"), std::string::npos) << dns->Log();
      EXPECT_EQ(late, 0u) << registrar.Log() << phone.Log().Text();
    } else {
      EXPECT_NE(silent->CountSince(Clock::time_point(), Clock::now(), "gone.dns.test"), 0u) << "not asked";
      EXPECT_GT(late, 0u) << "the last answer was dropped in an outage\n" << registrar.Log();
    }
  }
}

// URIs resolved through the real DNS client against dnsmasq, inside a private
// network and mount namespace (the test runs itself again under unshare, with
// /etc/resolv.conf pointing at dnsmasq on 127.0.0.1). dnsmasq logs every
// query, which tells which lookups a URI caused.
#include "sip/message/sipresolve.h"

#include "net/vsdns.h"
#include "private_namespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fenwa_test::PrivateNamespaceMissing;
using fenwa_test::ReadFile;
using fenwa_test::Spawn;
using fenwa_test::SpawnSelfInPrivateNamespace;
using fenwa_test::UseLoopbackResolver;
using fenwa_test::WaitFor;

// The variable marks the re-run process as the child; its value is the temporary directory the
// child works in.
const char kChild[] = "FENWA_SIP_RESOLVE_CHILD";

// The parent spawns this same binary in the namespace, running only the SipResolveChild tests, and
// passes or fails on its exit status and log.
TEST(SipResolve, ThroughDnsmasqInAPrivateNamespace) {
  // Inside the namespace this test skips itself, so the child does not spawn again.
  if (getenv(kChild))
    GTEST_SKIP() << "inside the namespace";
  std::string missing = PrivateNamespaceMissing();
  if (!missing.empty())
    GTEST_SKIP() << missing;
  char dir[] = "/tmp/sip_resolve_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string log = std::string(dir) + "/child.log";
  pid_t child = SpawnSelfInPrivateNamespace(kChild, dir, "SipResolveChild.*", log);
  ASSERT_GT(child, 0);
  int status = WaitFor(child, 90);
  std::string output = ReadFile(log);
  EXPECT_EQ(0, status) << output;
  // A child whose tests all skipped would still exit 0, so at least one OK line is required.
  EXPECT_NE(std::string::npos, output.find("[       OK ] SipResolveChild.")) << output;
  for (const char *f : {"child.log", "resolv.conf", "dnsmasq.conf", "dnsmasq.log"})
    unlink((std::string(dir) + "/" + f).c_str());
  // rmdir succeeds only if the loop above removed every file.
  rmdir(dir);
}

class SipResolveChild : public ::testing::Test {
protected:
  std::string m_dir;
  pid_t m_dnsmasq = -1;
  // Numbers the marker names, so each TakeQueries waits for a name no earlier call used.
  int m_marker = 0;
  // Offset into dnsmasq.log up to which lines have already been handed out.
  size_t m_logSeen = 0;

  void SetUp() override {
    const char *dir = getenv(kChild);
    if (!dir)
      GTEST_SKIP() << "runs only inside the namespace";
    m_dir = dir;
    ASSERT_NO_FATAL_FAILURE(UseLoopbackResolver(m_dir));
    // dnsmasq answers example.test only from these records. _sip._udp.example.test points at
    // pbx.example.test port 5080, and pbx.example.test is 10.77.0.1.
    std::ofstream(m_dir + "/dnsmasq.conf")
        << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
           "log-queries\nlog-facility=" << m_dir << "/dnsmasq.log\nlocal=/example.test/\n"
           "srv-host=_sip._udp.example.test,pbx.example.test,5080\n"
           "host-record=pbx.example.test,10.77.0.1\n";
    // -k keeps dnsmasq in the foreground, so this pid is the one TearDown kills and reaps. The
    // empty --pid-file= writes no pid file.
    m_dnsmasq = Spawn({"/usr/sbin/dnsmasq", "-k", "--pid-file=", "--conf-file=" + m_dir + "/dnsmasq.conf"});
    ASSERT_GT(m_dnsmasq, 0);
    // Ready once it answers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CVsList<CVsIPAddress> found;
    while (std::chrono::steady_clock::now() < deadline && found.IsEmpty()) {
      CVsDNS::DoHostLookup("pbx.example.test", found, 0, false);
      if (found.IsEmpty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(found.IsEmpty()) << "dnsmasq did not answer";
    // Drops the readiness queries and cached SRV answers, so the first case sees only its own
    // lookups.
    TakeQueries();
    CVsNetDNSSRVCache::Instance().Clear();
  }

  void TearDown() override {
    if (m_dnsmasq > 0) {
      kill(m_dnsmasq, SIGTERM);
      waitpid(m_dnsmasq, nullptr, 0);
    }
  }

  // The queries dnsmasq logged since the last call: a marker query is sent and
  // the log read until the marker shows, so nothing is still on its way.
  std::string TakeQueries() {
    std::string marker = "marker" + std::to_string(++m_marker) + ".example.test";
    CVsList<CVsIPAddress> none;
    CVsDNS::DoHostLookup(marker.c_str(), none, 0, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = ReadFile(m_dir + "/dnsmasq.log");
      // The search starts at m_logSeen, so a marker already consumed cannot end the wait.
      if (log.find(marker, m_logSeen) != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string part = log.size() > m_logSeen ? log.substr(m_logSeen) : "";
    m_logSeen = log.size();
    std::string queries;
    std::istringstream lines(part);
    for (std::string line; std::getline(lines, line);) {
      size_t q = line.find("query[");
      if (q == std::string::npos || line.find("marker") != std::string::npos)
        continue;
      // "query[" is six characters. A line holding "query[SRV] _sip._udp.example.test from …"
      // becomes "SRV _sip._udp.example.test".
      std::string rest = line.substr(q + 6);
      std::string type = rest.substr(0, rest.find(']'));
      std::string name = rest.substr(rest.find(']') + 2);
      name = name.substr(0, name.find(' '));
      if (type == "AAAA")
        continue; // the system resolver may ask for both families
      queries += type + " " + name + "\n";
    }
    return queries;
  }
};

// Each case pairs a URI with its resolved address and port and the DNS queries it may cause. With
// no port the URI gets an SRV lookup, which also carries the target address. An explicit port gets
// only an A lookup. An IP literal gets no lookup and port 5060. With maddr, pbx.example.test has
// no SRV record, so an A lookup follows and the port stays 5060.
TEST_F(SipResolveChild, SrvOnlyWithoutAPortAndMaddrFirst) {
  CVsList<CVsIPAddress> servers;
  CVsIPAddress server;
  server.SetAddress(0x7F000001, 53);
  servers.AddTail(server);
  struct {
    const char *uri;
    const char *address; // dotted with port, "" when it does not resolve
    const char *queries;
  } cases[] = {
      // The target's address comes with the SRV answer.
      {"sip:example.test", "10.77.0.1:5080", "SRV _sip._udp.example.test\n"},
      {"sip:pbx.example.test:5090", "10.77.0.1:5090", "A pbx.example.test\n"},
      {"sip:10.77.0.1", "10.77.0.1:5060", ""},
      {"sip:u@example.test;maddr=pbx.example.test", "10.77.0.1:5060",
       "SRV _sip._udp.pbx.example.test\nA pbx.example.test\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    // Cleared per case, so an SRV answer cached by an earlier case cannot stand in for a lookup
    // this case must make.
    CVsNetDNSSRVCache::Instance().Clear();
    CVsIPAddress a = QorResolveSIPURL(CQorSIPURL(CVsString(c.uri)), servers);
    std::string got = a.IsAddressEmpty() ? "" : static_cast<const char *>(a.GetDotIP(true));
    EXPECT_EQ(c.address, got);
    EXPECT_EQ(c.queries, TakeQueries());
  }
}

} // namespace

// SRV and host lookups against dnsmasq in a private network namespace with
// its own resolv.conf. The parent test re-runs this program inside
// `unshare -mn`; the child part does the lookups there.
#include "net/vsdns.h"
#include "net_test_util.h"
#include "private_namespace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using fenwa_test::PrivateNamespaceMissing;
using fenwa_test::ReadFile;
using fenwa_test::Spawn;
using fenwa_test::SpawnSelfInPrivateNamespace;
using fenwa_test::UseLoopbackResolver;
using fenwa_test::WaitFor;

// Setting this variable marks a run as the child, and its value is the scratch directory that the
// child writes its configuration and logs into.
const char *kChildVariable = "FENWA_NET_DNSMASQ_CHILD";

// Counts non-overlapping occurrences of needle anywhere in text, not whole lines: the search
// resumes just past each match, so "aaaa" holds two "aa".
size_t CountLines(const std::string &text, const std::string &needle) {
  size_t n = 0, pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

// Acts only in the parent. It re-runs this binary filtered to the DnsmasqChild tests and judges
// the child by its exit status and its gtest output.
TEST(Dnsmasq, LookupsInAPrivateNamespace) {
  if (getenv(kChildVariable))
    GTEST_SKIP() << "inside the namespace";
  std::string missing = PrivateNamespaceMissing();
  if (!missing.empty())
    GTEST_SKIP() << missing;
  char dir[] = "/tmp/net_dnsmasq_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/child.log";
  pid_t child = SpawnSelfInPrivateNamespace(kChildVariable, dir, "DnsmasqChild.*", log);
  ASSERT_GT(child, 0);
  // A nonzero status here also covers a child that did not finish within the limit given to
  // WaitFor.
  int status = WaitFor(child, 90);
  std::string output = ReadFile(log);
  EXPECT_EQ(status, 0) << output;
  // An exit status of 0 alone is not enough, because a child whose tests were all skipped or
  // filtered out also exits 0. Only a passed test prints this "[       OK ]" line.
  EXPECT_NE(output.find("[       OK ] DnsmasqChild."), std::string::npos) << "the namespace part did not run:\n" << output;
  // These are the files that the parent and the child write into the directory. rmdir only
  // succeeds once all of them are gone.
  for (const char *f : {"child.log", "resolv.conf", "primary.conf", "secondary.conf", "primary.log",
                        "secondary.log"})
    unlink((std::string(dir) + "/" + f).c_str());
  rmdir(dir);
}

class DnsmasqChild : public ::testing::Test {
 protected:
  // Each child test starts two dnsmasq instances: a primary on port 53 that holds example.test,
  // and a secondary on 5354 that holds relay.test.
  void SetUp() override {
    const char *dir = getenv(kChildVariable);
    if (!dir)
      GTEST_SKIP() << "runs only inside the namespace";
    m_dir = dir;
    ASSERT_NO_FATAL_FAILURE(UseLoopbackResolver(m_dir));
    // In each srv-host line the fields after the target are port, priority and weight. a and b
    // share priority 10 with weights 60 and 0, and c has priority 20. local-ttl=300 lets answers
    // stay cached for the whole test.
    std::ofstream(m_dir + "/primary.conf")
        << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
           "log-queries\nlog-facility=" << m_dir << "/primary.log\nlocal-ttl=300\nlocal=/example.test/\n"
           "srv-host=_sip._udp.example.test,a.example.test,5060,10,60\n"
           "srv-host=_sip._udp.example.test,b.example.test,5061,10,0\n"
           "srv-host=_sip._udp.example.test,c.example.test,5062,20,0\n"
           "host-record=a.example.test,127.0.0.11\nhost-record=b.example.test,127.0.0.12\n"
           "host-record=c.example.test,127.0.0.13\n"
           "srv-host=_stun._udp.example.test,localhost,3478,0,0\n";
    std::ofstream(m_dir + "/secondary.conf")
        << "port=5354\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
           "log-queries\nlog-facility=" << m_dir << "/secondary.log\nlocal-ttl=300\nlocal=/relay.test/\n"
           "srv-host=_corvix._tcp.relay.test,gw.relay.test,4000,0,0\nhost-record=gw.relay.test,127.0.0.21\n";
    for (const char *name : {"primary", "secondary"}) {
      // The -k option keeps dnsmasq in the foreground, so the spawned pid is the server itself and
      // TearDown can signal and reap it. The empty --pid-file disables the pid file.
      pid_t pid = Spawn({"/usr/sbin/dnsmasq", "-k", "--pid-file=", "--conf-file=" + m_dir + "/" + name + ".conf"});
      ASSERT_GT(pid, 0);
      m_pids.push_back(pid);
    }
    for (uint16_t port : {53, 5354})
      ASSERT_TRUE(WaitListening(port)) << "dnsmasq did not start on " << port;
    // Clears the process-wide SRV cache so that answers from an earlier test cannot hide queries
    // this one expects dnsmasq to log.
    CVsNetDNSSRVCache::Instance().Clear();
  }
  void TearDown() override {
    for (pid_t pid : m_pids) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    CVsNetDNSSRVCache::Instance().Clear();
  }
  // Treats the port as served once a UDP bind to it on loopback fails. It polls up to 100 times at
  // 50 ms each, giving about 5 seconds.
  static bool WaitListening(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa = nettest::Loopback(port);
      bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0;
      close(fd);
      if (taken)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Renders each entry as "ip:port", or as "ip" alone when the port is zero.
  static std::vector<std::string> Hosts(CVsList<CVsIPAddress> &list) {
    std::vector<std::string> out;
    for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
      out.push_back(static_cast<const char *>(list.GetNext(p).GetDotIP(true)));
    return out;
  }
  // Counts dnsmasq's log-queries lines for this name, so a lookup answered from the cache adds
  // nothing.
  size_t SrvQueries(const std::string &name) {
    return CountLines(ReadFile(m_dir + "/primary.log"), "query[SRV] " + name);
  }

  std::string m_dir;
  std::vector<pid_t> m_pids;
};

TEST_F(DnsmasqChild, SrvOrderCachingFallbacksAndNameErrors) {
  CVsList<CVsIPAddress> servers, out;
  // Only the loopback server on port 53 should come back, taken from the resolv.conf that SetUp
  // installed.
  ASSERT_TRUE(CVsDNS::FindLocalDNSServers(servers, 0));
  ASSERT_EQ(Hosts(servers), std::vector<std::string>{"127.0.0.1:53"});

  int weightedFirst = 0;
  for (int i = 0; i < 500; ++i) {
    // The cache is cleared each run so that every lookup is a fresh answer that gets ordered
    // again.
    CVsNetDNSSRVCache::Instance().Clear();
    ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800)) << "run " << i;
    std::vector<std::string> hosts = Hosts(out);
    ASSERT_EQ(hosts.size(), 3u) << "run " << i;
    // Priority ordering is checked in only the first 200 runs. All 500 runs count how often the
    // weight-60 target a comes first ahead of the weight-0 target b, and at least 400 of 500 are
    // required.
    if (i < 200) {
      ASSERT_EQ(hosts[2], "127.0.0.13:5062") << "run " << i << ": priority 20 came before 10";
    }
    if (hosts[0] == "127.0.0.11:5060")
      ++weightedFirst;
  }
  EXPECT_GE(weightedFirst, 400) << "weight 60 first in " << weightedFirst << " of 500";

  size_t before = SrvQueries("_sip._udp.example.test");
  // This lookup should be served from the entry left by the loop's last run, within the 300 s TTL.
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  EXPECT_EQ(out.GetCount(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // dnsmasq's log is written as it goes
  EXPECT_EQ(SrvQueries("_sip._udp.example.test"), before) << "a cached answer was asked again";

  // No additional record for localhost: the target resolves through the resolver.
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_stun._udp.", "example.test", servers, out, 0, 800));
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"127.0.0.1:3478"});

  // The first lookup of a missing name fails with an empty list and reaches dnsmasq exactly once.
  // The repeat returns true, still empty, and sends no new query, so the negative answer was
  // cached.
  EXPECT_FALSE(CVsDNS::DoSRVLookup("_pellam._tcp", "nx.example.test", servers, out, 0, 800));
  EXPECT_TRUE(out.IsEmpty());
  size_t nx = SrvQueries("_pellam._tcp.nx.example.test");
  EXPECT_EQ(nx, 1u);
  EXPECT_TRUE(CVsDNS::DoSRVLookup("_pellam._tcp", "nx.example.test", servers, out, 0, 800));
  EXPECT_TRUE(out.IsEmpty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(SrvQueries("_pellam._tcp.nx.example.test"), nx);

  // The primary refuses names it does not hold; the secondary has them.
  CVsList<CVsIPAddress> two;
  two.AddTail(CVsIPAddress(0x7F000001u, 53));
  two.AddTail(CVsIPAddress(0x7F000001u, 5354));
  // The primary answers first and refuses. The result and its repeat must both come from the
  // secondary, so a refusal must neither end the search nor be cached as an empty answer.
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_corvix._tcp.", "relay.test", two, out, 0, 800));
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"127.0.0.21:4000"});
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_corvix._tcp.", "relay.test", two, out, 0, 800));
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"127.0.0.21:4000"}) << "repeat gave a cached empty entry";

  // A first server where nothing listens costs one time-out.
  CVsNetDNSSRVCache::Instance().Clear();
  CVsList<CVsIPAddress> dead;
  dead.AddTail(CVsIPAddress(0x7F000001u, 5399));
  dead.AddTail(CVsIPAddress(0x7F000001u, 5354));
  uint64_t start = VsGetClockTick();
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_corvix._tcp.", "relay.test", dead, out, 0, 800));
  uint64_t took = VsGetClockTick() - start;
  // At least 700 ticks against the 800 time-out shows that the dead first server was waited on
  // before the secondary answered.
  EXPECT_GE(took, 700u);
  EXPECT_LE(took, 60000u) << "the lookup did not end after the time-out";
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"127.0.0.21:4000"});
}

}  // namespace

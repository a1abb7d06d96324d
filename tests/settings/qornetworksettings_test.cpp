// Network settings and local address discovery. Whatever reaches the machine's
// interfaces or resolver runs again inside a private network namespace made by
// the test, with its own veth interfaces and its own dnsmasq.
#include "settings/qornetworksettings.h"
#include "settings/qorproxyinfo.h"
#include "net/vsdns.h"

#include "../private_namespace.h"
#include "settings/settings_fixture.h"
#include "call_rig.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

using fenwa_test::ReadFile;
using fenwa_test::Spawn;
using fenwa_test::WaitFor;

const char kChildVariable[] = "FENWA_APP_NETWORK_CHILD";

std::string Dot(const CVsIPAddress &a) { return S(a.GetDotIP(true)); }

TEST_F(SettingsTest, NetworkLoadPortAndLoadHost) {
  // Port setting, address port before, expected port.
  struct Row {
    DWORD setting;
    uint16_t before;
    uint16_t expected;
  } rows[] = {{0, 0, 5060}, {0, 5070, 5070}, {5062, 5070, 5062}, {65536, 0, 0}, {65536 + 7, 9, 7}};
  for (const Row &r : rows) {
    QorSetIniString("hosts:ListenSIPPort", CVsString(static_cast<unsigned long>(r.setting)), true);
    CVsIPAddress a(0x0A000005u, r.before);
    CQorNetworkSettings::LoadPort("hosts:ListenSIPPort", a, 5060);
    EXPECT_EQ(r.expected, a.GetPort()) << r.setting << " " << r.before;
  }
  QorSetIniString("hosts:ListenSIPAddress", "10.0.0.5:5070", true);
  CVsIPAddress a;
  CQorNetworkSettings::LoadHost("hosts:ListenSIPAddress", a, "0.0.0.0", 0);
  EXPECT_EQ("10.0.0.5:5070", Dot(a));
  QorSetIniString("hosts:ListenSIPAddress", "0.0.0.0", true);
  CQorNetworkSettings::LoadHost("hosts:ListenSIPAddress", a, "0.0.0.0", 0);
  EXPECT_TRUE(a.IsAddressEmpty());
}

// Parent side: runs the namespace tests below in their own namespaces.
class NetworkNamespaces : public ::testing::TestWithParam<const char *> {};

TEST_P(NetworkNamespaces, Run) {
  if (getenv(kChildVariable))
    GTEST_SKIP() << "inside the namespace";
  std::string missing = fenwa_test::PrivateNamespaceMissing();
  if (!missing.empty())
    GTEST_SKIP() << missing;
  char dir[] = "/tmp/app_network_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/child.log";
  pid_t child = fenwa_test::SpawnSelfInPrivateNamespace(kChildVariable, dir, GetParam(), log);
  ASSERT_GT(child, 0);
  int status = WaitFor(child, 60);
  std::string output = ReadFile(log);
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(std::string::npos, output.find("[       OK ]")) << "the namespace part did not run:\n" << output;
  EXPECT_EQ(std::string::npos, output.find("SKIPPED ] NetworkChild")) << output;
  WaitFor(Spawn({"/bin/rm", "-rf", dir}), 10);
}

INSTANTIATE_TEST_SUITE_P(All, NetworkNamespaces,
                         ::testing::Values("NetworkChild.TwoInterfaces", "NetworkChild.LoopbackOnly",
                                           "NetworkChild.LockNotHeldThroughLookups"));

std::string IpTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

void Ip(const std::string &args) {
  std::vector<std::string> argv{IpTool()};
  std::stringstream s(args);
  for (std::string w; s >> w;)
    argv.push_back(w);
  ASSERT_EQ(0, WaitFor(Spawn(argv), 10)) << args;
}

class NetworkChild : public SettingsTest {
 protected:
  void SetUp() override {
    const char *dir = getenv(kChildVariable);
    if (!dir)
      GTEST_SKIP() << "runs only inside a namespace";
    dir_ = dir;
    SettingsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(fenwa_test::UseLoopbackResolver(dir_));
    // Nothing of the built-in deployment values may be looked up.
    for (const char *key : {"STUN:DiscoverLocalIPServer", "DNS:ProviderDNSServer", "corvix:CorvixHost"})
      QorSetIniString(key, "", true);
    CVsNetDNSSRVCache::Instance().Clear();
  }
  void TearDown() override {
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      waitpid(dnsmasq_, nullptr, 0);
    }
    if (!dir_.empty())
      SettingsTest::TearDown();
  }
  void StartDnsmasq() {
    std::ofstream(dir_ + "/dns.conf")
        << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
           "log-queries\nlog-facility=" << dir_ << "/dns.log\nlocal-ttl=300\nlocal=/example.test/\n"
           "srv-host=_sip._udp.example.test,pbx2.example.test,5072,20,0\n"
           "srv-host=_sip._udp.example.test,pbx1.example.test,5070,10,60\n"
           "host-record=pbx1.example.test,192.168.50.21\nhost-record=pbx2.example.test,192.168.50.22\n";
    dnsmasq_ = Spawn({"/usr/sbin/dnsmasq", "-k", "--pid-file=", "--conf-file=" + dir_ + "/dns.conf"});
    ASSERT_GT(dnsmasq_, 0);
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0;
      close(fd);
      if (taken)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "dnsmasq did not start";
  }
  // Packets v0 and v1 sent, from this namespace's /proc/net/dev (the /sys of
  // the machine does not show them).
  static uint64_t SentPackets() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // address resolution is queued
    std::ifstream dev("/proc/net/dev");
    uint64_t total = 0;
    for (std::string line; std::getline(dev, line);) {
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name != "v0" && name != "v1")
        continue;
      std::stringstream fields(line.substr(colon + 1));
      uint64_t v = 0;
      for (int i = 0; i < 10 && fields >> v; ++i) {
      }
      total += v;  // the tenth field: packets sent
    }
    return total;
  }
  size_t SrvQueries() {
    std::string text = ReadFile(dir_ + "/dns.log");
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find("query[SRV]", pos)) != std::string::npos; ++pos)
      ++n;
    return n;
  }

  std::string dir_;
  pid_t dnsmasq_ = -1;
};

// One interface on a private network, one with the default route: the SIP
// address is the one the kernel routes towards the account's server.
TEST_F(NetworkChild, TwoInterfaces) {
  for (const char *cmd : {"link add v0 type veth peer name v0p", "link add v1 type veth peer name v1p"})
    ASSERT_NO_FATAL_FAILURE(Ip(cmd));
  // No IPv6 chatter, so that the interfaces' counters show only what the phone sends.
  for (const char *dev : {"v0", "v0p", "v1", "v1p"})
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6") << "1\n";
  for (const char *cmd : {"addr add 192.168.50.2/24 dev v0", "addr add 198.51.100.7/24 dev v1",
                          "link set v0 up", "link set v0p up", "link set v1 up", "link set v1p up",
                          "route add default via 198.51.100.1"})
    ASSERT_NO_FATAL_FAILURE(Ip(cmd));
  ASSERT_NO_FATAL_FAILURE(StartDnsmasq());
  QorSetIniString("DNS:PrimaryDNSServer", "127.0.0.1", true);

  struct Row {
    const char *name;
    const char *proxy, *domain, *outbound;
  } rows[] = {
      {"account proxy", "192.168.50.9", "", ""},
      {"outbound proxy only", "", "", "192.168.50.9"},
      {"domain by SRV", "", "example.test", ""},
  };
  for (const Row &r : rows) {
    QorSetIniString("general:ProxyServer", r.proxy, true);
    QorSetIniString("general:Domain", r.domain, true);
    QorSetIniString("general:OutboundSIPProxy", r.outbound, true);
    CQorNetworkSettings settings;
    uint64_t sentBefore = SentPackets();
    ASSERT_TRUE(settings.LoadSettings());
    EXPECT_EQ(sentBefore, SentPackets()) << r.name << ": the route probes must send nothing";
    EXPECT_EQ("192.168.50.2:5060", Dot(settings.GetSIPAddress())) << r.name;
    EXPECT_EQ("192.168.50.2:8000", Dot(settings.GetRTPAddress())) << r.name;
    EXPECT_EQ("192.168.50.2", S(settings.GetNATAddress().GetDotIP())) << r.name;
    CVsList<CVsIPAddress> dns = settings.GetDNSServers();
    ASSERT_FALSE(dns.IsEmpty());
    EXPECT_EQ("127.0.0.1:53", Dot(dns.GetHead())) << "listed once, in the primary's place";
    uint32_t seen = 0;
    for (TVsStrick_VS_POS p = dns.GetHeadPosition(); p;)
      seen += Dot(dns.GetNext(p)) == "127.0.0.1:53";
    EXPECT_EQ(1u, seen);
  }

  // The account's proxies by SRV, in priority order, from the cache the
  // second time.
  QorNetworkSettings().LoadSettings();
  QorSetIniString("general:DisplayName", "Alice", true);
  QorSetIniString("general:Username", "alice", true);
  QorSetIniString("general:Domain", "example.test", true);
  QorSetIniString("general:OutboundSIPProxy", "", true);
  QorSetIniString("general:ProxyServer", "", true);
  CQorProxyInfo record;
  bool changed = false;
  ASSERT_TRUE(QorGetProxyInfo(0, record, false, changed));
  CVsNetDNSSRVCache::Instance().Clear();
  CVsList<CVsIPAddress> list;
  record.GetUDPProxyServers(list, false);
  std::vector<std::string> got;
  for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
    got.push_back(Dot(list.GetNext(p)));
  EXPECT_EQ((std::vector<std::string>{"192.168.50.21:5070", "192.168.50.22:5072"}), got);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t queries = SrvQueries();
  EXPECT_GE(queries, 1u);
  record.GetUDPProxyServers(list, true);
  EXPECT_EQ(2u, list.GetCount());
  EXPECT_TRUE(record.HasProxyServers());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(queries, SrvQueries());
}

// Started before the network: only lo is up and the host name maps to
// 127.0.1.1. The phone must not listen on or announce a loopback address.
TEST_F(NetworkChild, LoopbackOnly) {
  std::string hosts = dir_ + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.1.1 " << S(CVsDNS::GetHostName()) << "\n";
  ASSERT_EQ(0, mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr)) << strerror(errno);
  QorSetIniString("general:ProxyServer", "192.168.50.9", true);
  CQorNetworkSettings settings;
  settings.LoadSettings();
  EXPECT_TRUE(settings.GetSIPAddress().IsAddressEmpty()) << Dot(settings.GetSIPAddress());
  EXPECT_EQ(5060, settings.GetSIPAddress().GetPort());
  EXPECT_FALSE(settings.GetRTPAddress().IsLoopbackIP());
  EXPECT_FALSE(settings.GetNATAddress().IsLoopbackIP());

  // Set by hand, 127.0.0.1 is not taken either.
  QorSetIniString("hosts:AutoDetectNetworkSettings", "0", true);
  QorSetIniString("hosts:ListenSIPAddress", "127.0.0.1:5070", true);
  settings.LoadSettings();
  EXPECT_TRUE(settings.GetSIPAddress().IsAddressEmpty()) << Dot(settings.GetSIPAddress());
}

// Other threads keep reading settings while the lookups wait on a DNS server
// that never answers.
TEST_F(NetworkChild, LockNotHeldThroughLookups) {
  int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(quiet, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
  socklen_t len = sizeof sa;
  getsockname(quiet, reinterpret_cast<sockaddr *>(&sa), &len);
  CVsString server = CVsString("127.0.0.1:") + CVsString(static_cast<unsigned int>(ntohs(sa.sin_port)));
  QorSetIniString("DNS:PrimaryDNSServer", server, true);
  // Manual mode on an empty address: discovery runs over the account's domain.
  QorSetIniString("hosts:AutoDetectNetworkSettings", "0", true);
  QorSetIniString("general:Domain", "slow.test", true);

  std::atomic<bool> done{false};
  double longest = 0;
  std::thread reader([&] {
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      QorGetIniString("general:Domain", "");
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      longest = std::max(longest, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  CQorNetworkSettings settings;
  fenwa_rig::StarvationWatch watch({getpid()});
  auto t0 = std::chrono::steady_clock::now();
  settings.LoadSettings();
  double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  reader.join();
  watch.Stop();
  close(quiet);
  EXPECT_GT(total, 700.0) << "the lookups did not wait on the quiet server";
  // Held through the lookups, a read would wait for most of the load. A
  // read a busy machine kept from a processor for long is no such wait.
  if (watch.WorstMs(0) < total / 8) {
    EXPECT_LT(longest, total / 4) << "LoadSettings took " << total << " ms";
  } else {
    printf("not judged: the longest read, a thread waited %.0f ms for a processor\n", watch.WorstMs(0));
  }
  printf("LoadSettings %.0f ms, longest settings read %.1f ms\n", total, longest);
}

}  // namespace

// The fixed port plan that SIP, RTP and the relay share: the last byte of
// the address picks a slot (odd and even numbers in two halves), three bits
// of the third byte a band; the network and broadcast bytes take the base.
TEST(PortPlan, PortsFollowTheLocalAddress) {
  struct Row {
    uint32_t address;
    uint16_t base, port;
  } rows[] = {
      {0x0A000000u, 2, 5002},              // x.x.x.0
      {0x0A0000FFu, 1, 5001},              // x.x.x.255
      {0xC0A80001u, 2, 6002},              // first odd slot, band 0
      {0xC0A80002u, 1, 6001 + 18 * 127},   // first even slot
      {0xC0A80101u, 2, 6002 + 39000},      // band 1
      {0x0A000703u, 16, uint16_t((16 + 6000 + 18 + 39000 * 7) % 65536)},  // wraps past 65535
      {0x0A0008FEu, 1, 6001 + 18 * (126 + 127)},  // band bits are 3: 8 is band 0
  };
  for (const Row &r : rows) {
    CVsIPAddress a;
    a.SetAddress(r.address);
    EXPECT_EQ(QorGetHalvikPort(a, r.base), r.port) << std::hex << r.address;
  }
}

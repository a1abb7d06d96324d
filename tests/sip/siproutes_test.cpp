// Where the engine sends when servers and peers write host names: a route
// set recorded by name, an outbound proxy by name for every request, and a
// server whose name moves. Runs in a private network namespace (kamailio
// 10.77.0.1, phone 10.77.0.2:5070, bob 10.77.0.3, dnsmasq 10.77.0.4) with
// the test's own DNS records; the system resolver is never asked.
#include "sipserver_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using fenwa_test::CBaresip;
using fenwa_test::CDnsmasq;
using fenwa_test::CKamailio;
using fenwa_test::CPhone;
using fenwa_test::WaitUntil;

namespace {

const char kChildVariable[] = "FENWA_SIPROUTES_CHILD";

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// A proxy at 10.77.0.1 that record-routes by the name proxy.dns.test and
// sends new calls to bob, logging every request it gets.
const char kRecordRoutingProxy[] =
    "loadmodule \"rr.so\"\nloadmodule \"siputils.so\"\n"
    "request_route {\n"
    "  xlog(\"L_ERR\", \"proxy got $rm from $si\\n\");\n"
    "  if (has_totag()) {\n"
    "    if (loose_route()) { t_relay(); exit; }\n"
    "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
    "    sl_send_reply(\"404\", \"Not here\");\n"
    "    exit;\n"
    "  }\n"
    "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
    "  if (is_method(\"INVITE\")) record_route_preset(\"proxy.dns.test\");\n"
    "  $du = \"sip:10.77.0.3:5080\";\n"
    "  t_relay();\n"
    "}\n";

// A registrar that grants at most 4 s (so it is refreshed every 2 s) and
// logs the address each REGISTER reached.
const char kShortRegistrar[] =
    "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
    "modparam(\"usrloc\", \"db_mode\", 0)\n"
    "modparam(\"registrar\", \"min_expires\", 1)\n"
    "modparam(\"registrar\", \"max_expires\", 4)\n"
    "request_route {\n"
    "  if (is_method(\"REGISTER\")) {\n"
    "    xlog(\"L_ERR\", \"REGISTER at $Ri\\n\");\n"
    "    save(\"location\");\n"
    "    exit;\n"
    "  }\n"
    "  if (is_method(\"ACK\")) exit;\n"
    "  sl_send_reply(\"404\", \"Not here\");\n"
    "}\n";

}  // namespace

TEST(SipRoutes, InAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  fenwa_test::RunSelfInPrivateNamespace(kChildVariable, "SipRoutesChild.*", 240);
}

class SipRoutesChild : public fenwa_test::CNamespaceChildTest {
 protected:
  SipRoutesChild() : CNamespaceChildTest(kChildVariable) {}
  void SetUp() override {
    if (!CKamailio::Installed() || access("/usr/sbin/dnsmasq", X_OK) != 0)
      GTEST_SKIP() << "kamailio or dnsmasq is not installed";
    CNamespaceChildTest::SetUp();
  }
  void Prepare(const std::string &dir) override {
    // Names nobody's records hold must fail here, not leave the namespace.
    ASSERT_NO_FATAL_FAILURE(fenwa_test::BindFile(dir, "/etc/resolv.conf",
                                                 "nameserver 10.77.0.4\noptions attempts:1 timeout:1\n"));
    ASSERT_NO_FATAL_FAILURE(fenwa_test::UseOwnHostsFile(dir, "127.0.0.1 localhost\n"));
  }
};

// The proxy record-routes by its name: the ACK of the answer and the BYE go
// through it (its name looked up), not straight to bob's Contact.
TEST_F(SipRoutesChild, ARouteRecordedByNameIsFollowed) {
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  CDnsmasq dns(m_dir, "host-record=proxy.dns.test,10.77.0.1\n");
  ASSERT_TRUE(dns.Started()) << dns.Log();
  CKamailio proxy(m_dir, "listen=udp:10.77.0.1:5060\nalias=\"proxy.dns.test\"\n", kRecordRoutingProxy);
  ASSERT_TRUE(proxy.Started()) << proxy.Log();
  CBaresip bob(m_dir, "auto", "PCMU");
  ASSERT_TRUE(bob.Started()) << bob.Log().Text();
  CPhone phone(m_dir, SIPENGINE_DRIVER,
               "DNS:PrimaryDNSServer=10.77.0.4\ngeneral:DirectDialIP=0\ngeneral:ProxyServer=10.77.0.1\n"
               "general:Domain=10.77.0.1\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  phone.Send("select 1");
  phone.Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(phone.Log().Wait("NotifyLineState(1,0,16,", 10000)) << phone.Log().Text() << proxy.Log();
  ASSERT_TRUE(bob.Log().Wait("Call established", 5000)) << bob.Log().Text();
  EXPECT_TRUE(WaitUntil([&] { return proxy.Log().find("proxy got ACK from 10.77.0.2") != std::string::npos; }, 5000))
      << proxy.Log() << phone.Log().Text();
  size_t closed = Count(bob.Log().Text(), "session closed");
  phone.Send("hangup 1");
  EXPECT_TRUE(WaitUntil([&] { return proxy.Log().find("proxy got BYE from 10.77.0.2") != std::string::npos; }, 5000))
      << proxy.Log() << phone.Log().Text();
  EXPECT_TRUE(WaitUntil([&] { return Count(bob.Log().Text(), "session closed") > closed; }, 5000));
  EXPECT_TRUE(phone.Log().Wait("IQorSIPUI::NotifyLineHungUp(1)", 5000)) << phone.Log().Text();
  EXPECT_NE(dns.Log().find("query[A] proxy.dns.test"), std::string::npos) << dns.Log();
}

// The outbound proxy given by name carries the REGISTERs too, not only the
// calls; when its name moves (the answer changes after its 2 s TTL), the
// registration follows at a later refresh.
TEST_F(SipRoutesChild, RegistersThroughAnOutboundProxyByNameThatMoves) {
  CKamailio registrar(m_dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.3:5060\n", kShortRegistrar);
  ASSERT_TRUE(registrar.Started()) << registrar.Log();
  std::unique_ptr<CDnsmasq> dns(new CDnsmasq(m_dir, "host-record=outbound.dns.test,10.77.0.1\n"));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  // The account's own proxy (10.77.0.5) only listens.
  fenwa_test::CRawSip accountProxy("10.77.0.5", 5060);
  ASSERT_TRUE(accountProxy.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER,
               "DNS:PrimaryDNSServer=10.77.0.4\nhosts:OutBoundSIPProxy=outbound.dns.test\n"
               "general:DirectDialIP=0\ngeneral:ShouldRegister=1\ngeneral:Username=alice\n"
               "general:ProxyServer=10.77.0.5\ngeneral:Domain=test.local\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 10000)) << phone.Log().Text() << registrar.Log();
  EXPECT_NE(registrar.Log().find("REGISTER at 10.77.0.1"), std::string::npos) << registrar.Log();
  EXPECT_EQ(accountProxy.Receive("REGISTER", 0).find("REGISTER"), std::string::npos)
      << "a REGISTER went to the account's proxy";
  // The name moves.
  dns->Stop();
  dns.reset(new CDnsmasq(m_dir, "host-record=outbound.dns.test,10.77.0.3\n"));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  EXPECT_TRUE(WaitUntil([&] { return registrar.Log().find("REGISTER at 10.77.0.3") != std::string::npos; }, 15000))
      << registrar.Log();
  // And stays there.
  size_t moved = Count(registrar.Log(), "REGISTER at 10.77.0.1");
  size_t before = Count(registrar.Log(), "REGISTER at 10.77.0.3");
  EXPECT_TRUE(WaitUntil([&] { return Count(registrar.Log(), "REGISTER at 10.77.0.3") >= before + 2; }, 10000));
  EXPECT_EQ(Count(registrar.Log(), "REGISTER at 10.77.0.1"), moved) << registrar.Log();
}

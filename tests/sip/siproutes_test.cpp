// Where the engine sends when servers and peers write host names: a route
// set recorded by name, an outbound proxy by name for every request, and a
// server whose name moves. Runs in a private network namespace (kamailio
// 10.77.0.1, phone 10.77.0.2:5070, bob 10.77.0.3, dnsmasq 10.77.0.4) with
// the test's own DNS records; the system resolver is never asked.
#include "sipserver_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The proxy that record-routes by `name`, bob answering behind it, and the
// phone with `settings` beside its account at the proxy; Dial calls bob and
// waits for the call to be up.
struct RecordRoutedCall {
  std::unique_ptr<CKamailio> proxy;
  std::unique_ptr<CBaresip> bob;
  std::unique_ptr<CPhone> phone;
  void Start(const std::string &dir, const std::string &name, const std::string &settings) {
    std::string route = kRecordRoutingProxy;
    route.replace(route.find("proxy.dns.test"), strlen("proxy.dns.test"), name);
    proxy.reset(new CKamailio(dir, "listen=udp:10.77.0.1:5060\nalias=\"" + name + "\"\n", route));
    ASSERT_TRUE(proxy->Started()) << proxy->Log();
    bob.reset(new CBaresip(dir, "auto", "PCMU"));
    ASSERT_TRUE(bob->Started()) << bob->Log().Text();
    phone.reset(new CPhone(dir, SIPENGINE_DRIVER,
                           "DNS:PrimaryDNSServer=10.77.0.4\ngeneral:DirectDialIP=0\ngeneral:ProxyServer=10.77.0.1\n" +
                               settings));
    ASSERT_TRUE(phone->Started()) << phone->Log().Text();
  }
  void Dial() {
    phone->Send("select 1");
    phone->Send("call 1 sip:bob@10.77.0.3:5080");
    ASSERT_TRUE(phone->Log().Wait("NotifyLineState(1,0,16,", 10000)) << phone->Log().Text() << proxy->Log();
  }
  bool ProxyGot(const std::string &method, int ms) {
    return WaitUntil([&] { return proxy->Log().find("proxy got " + method + " from 10.77.0.2") != std::string::npos; },
                     ms);
  }
};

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
  RecordRoutedCall c;
  ASSERT_NO_FATAL_FAILURE(c.Start(m_dir, "proxy.dns.test", "general:Domain=10.77.0.1\n"));
  ASSERT_NO_FATAL_FAILURE(c.Dial());
  ASSERT_TRUE(c.bob->Log().Wait("Call established", 5000)) << c.bob->Log().Text();
  EXPECT_TRUE(c.ProxyGot("ACK", 5000)) << c.proxy->Log() << c.phone->Log().Text();
  size_t closed = Count(c.bob->Log().Text(), "session closed");
  c.phone->Send("hangup 1");
  EXPECT_TRUE(c.ProxyGot("BYE", 5000)) << c.proxy->Log() << c.phone->Log().Text();
  EXPECT_TRUE(WaitUntil([&] { return Count(c.bob->Log().Text(), "session closed") > closed; }, 5000));
  EXPECT_TRUE(c.phone->Log().Wait("IQorSIPUI::NotifyLineHungUp(1)", 5000)) << c.phone->Log().Text();
  EXPECT_NE(dns.Log().find("query[A] proxy.dns.test"), std::string::npos) << dns.Log();
}

// The outbound proxy given by name carries the REGISTERs too, not only the
// calls; when its name moves (the answer changes after its 2 s TTL), the
// registration follows at a later refresh.
TEST_F(SipRoutesChild, RegistersThroughAnOutboundProxyByNameThatMoves) {
  CKamailio registrar(m_dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.3:5060\n",
                      fenwa_test::kShortGrantRegistrar);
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

// DNS goes silent while the phone registers through an outbound proxy by
// name (TTL 1 s, refreshed every 2 s): over an outage of 10 s, in which the
// name's refresh and its retries fail, the registration goes on by the last
// answer; nothing goes to the account's proxy and the account never leaves
// the registered state.
TEST_F(SipRoutesChild, ARegistrationOutlivesADnsOutage) {
  CKamailio registrar(m_dir, "listen=udp:10.77.0.1:5060\n", fenwa_test::kShortGrantRegistrar);
  ASSERT_TRUE(registrar.Started()) << registrar.Log();
  std::unique_ptr<CDnsmasq> dns(new CDnsmasq(m_dir, "host-record=outbound.dns.test,10.77.0.1\n", 1));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  fenwa_test::CRawSip accountProxy("10.77.0.5", 5060);
  ASSERT_TRUE(accountProxy.Ok());
  CPhone phone(m_dir, SIPENGINE_DRIVER,
               "DNS:PrimaryDNSServer=10.77.0.4\nhosts:OutBoundSIPProxy=outbound.dns.test\n"
               "general:DirectDialIP=0\ngeneral:ShouldRegister=1\ngeneral:Username=alice\n"
               "general:ProxyServer=10.77.0.5\ngeneral:Domain=test.local\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  const std::string registered = "NotifyRegisterForProxyID(0,2)";
  ASSERT_TRUE(phone.Log().Wait(registered, 10000)) << phone.Log().Text() << registrar.Log();
  dns->Stop();
  fenwa_test::CRawSip silentDns("10.77.0.4", 53);
  ASSERT_TRUE(silentDns.Ok());
  const size_t logged = phone.Log().Text().size();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  WaitUntil([&] { return std::chrono::steady_clock::now() >= end - std::chrono::seconds(3); }, 8000);
  // The refresh began within 2 s and failed within 5 s (two tries of 800 ms
  // at each step): REGISTERs still reach the registrar in the last 3 s.
  const size_t before = Count(registrar.Log(), "REGISTER at 10.77.0.1");
  WaitUntil([&] { return std::chrono::steady_clock::now() >= end; }, 4000);
  EXPECT_NE(silentDns.Receive("outbound", 0).find("outbound"), std::string::npos) << "the name was not asked";
  EXPECT_GT(Count(registrar.Log(), "REGISTER at 10.77.0.1"), before) << "the registration stopped\n"
                                                                     << registrar.Log() << phone.Log().Text();
  const std::string since = phone.Log().Text().substr(logged);
  EXPECT_EQ(Count(since, "NotifyRegisterForProxyID(0,"), Count(since, registered)) << since;
  EXPECT_EQ(accountProxy.Receive("REGISTER", 0).find("REGISTER"), std::string::npos)
      << "a REGISTER went to the account's proxy";
}

namespace {

// A registrar with digest authentication (password "secret") on 10.77.0.1
// and 10.77.0.3 that logs the address each REGISTER and INVITE reached, and
// finds bob busy.
const char kLoggingRegistrar[] =
    "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
    "modparam(\"usrloc\", \"db_mode\", 0)\n"
    "request_route {\n"
    "  xlog(\"L_ERR\", \"$rm at $Ri\\n\");\n"
    "  if (is_method(\"REGISTER\")) {\n"
    "    if (!pv_www_authenticate(\"$fd\", \"secret\", \"0\")) { www_challenge(\"$fd\", \"1\"); exit; }\n"
    "    xlog(\"L_ERR\", \"registered $fU at $Ri\\n\");\n"
    "    save(\"location\");\n"
    "    exit;\n"
    "  }\n"
    "  if (is_method(\"ACK\")) exit;\n"
    "  if (is_method(\"INVITE\")) { sl_send_reply(\"486\", \"Busy Here\"); exit; }\n"
    "  sl_send_reply(\"404\", \"Not here\");\n"
    "}\n";

}  // namespace

// The outbound proxy carries the account's requests: the account's own one
// first, the global one only without it. Its name is answered late: nothing
// goes anywhere, not even to the account's proxy, until it is known.
TEST_F(SipRoutesChild, AnOutboundProxyByNameIsWaitedForAndTheAccountsOwnGoesFirst) {
  const struct Case {
    const char *name, *settings;
  } cases[] = {
      {"the account's own by name beside a global one",
       "hosts:OutBoundSIPProxy=10.77.0.3\ngeneral:OutboundSIPProxy=own.dns.test\n"
       "general:ShouldUseOutboundSIPProxy=1\n"},
      {"a global one by name", "hosts:OutBoundSIPProxy=own.dns.test\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CKamailio registrar(m_dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.3:5060\n", kLoggingRegistrar);
    ASSERT_TRUE(registrar.Started()) << registrar.Log();
    // The DNS server keeps quiet at first: the name is being looked up.
    std::unique_ptr<fenwa_test::CRawSip> silentDns(new fenwa_test::CRawSip("10.77.0.4", 53));
    ASSERT_TRUE(silentDns->Ok());
    fenwa_test::CRawSip accountProxy("10.77.0.5", 5060);
    ASSERT_TRUE(accountProxy.Ok());
    CPhone phone(m_dir, SIPENGINE_DRIVER,
                 std::string("DNS:PrimaryDNSServer=10.77.0.4\n"
                             "general:DirectDialIP=0\ngeneral:ShouldRegister=1\ngeneral:Username=alice\n"
                             "general:Password=secret\n"
                             "general:ProxyServer=10.77.0.5\ngeneral:Domain=test.local\n") +
                     c.settings);
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();
    // The query holds the name's labels: "own" first.
    ASSERT_TRUE(WaitUntil([&] { return silentDns->Receive("own", 0).find("own") != std::string::npos; }, 5000))
        << "the outbound proxy's name was not asked for";
    EXPECT_EQ(accountProxy.Receive("REGISTER", 500).find("REGISTER"), std::string::npos)
        << "a REGISTER went past the outbound proxy while its name was looked up";
    EXPECT_EQ(registrar.Log().find("REGISTER at"), std::string::npos) << registrar.Log();
    silentDns.reset();
    CDnsmasq dns(m_dir, "host-record=own.dns.test,10.77.0.1\n");
    ASSERT_TRUE(dns.Started()) << dns.Log();

    ASSERT_TRUE(phone.Log().Wait("NotifyRegisterForProxyID(0,2)", 15000)) << phone.Log().Text() << registrar.Log();
    phone.Send("select 1");
    phone.Send("call 1 sip:bob@test.local");
    EXPECT_TRUE(WaitUntil([&] { return registrar.Log().find("INVITE at") != std::string::npos; }, 10000))
        << registrar.Log() << phone.Log().Text();
    const std::string log = registrar.Log();
    EXPECT_NE(log.find("registered alice at 10.77.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("INVITE at 10.77.0.1"), std::string::npos) << log;
    EXPECT_EQ(log.find(" at 10.77.0.3"), std::string::npos) << "the global outbound proxy won\n" << log;
    EXPECT_EQ(accountProxy.Receive("REGISTER", 0).find("REGISTER"), std::string::npos)
        << "a REGISTER went to the account's proxy";
  }
}

namespace {

// One kamailio as two proxies: the global outbound one on 10.77.0.1 and an
// account's own outbound one on 10.77.0.3, both registrars with digest
// authentication (password "secret"). New calls go to bob with a route
// recorded through 10.77.0.1, where every request inside the dialog but the
// ACK is challenged.
const char kChallengingProxies[] =
    "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\nloadmodule \"rr.so\"\n"
    "loadmodule \"siputils.so\"\n"
    "modparam(\"usrloc\", \"db_mode\", 0)\n"
    "request_route {\n"
    "  xlog(\"L_ERR\", \"$rm at $Ri\\n\");\n"
    "  if (is_method(\"REGISTER\")) {\n"
    "    if (!pv_www_authenticate(\"$fd\", \"secret\", \"0\")) { www_challenge(\"$fd\", \"1\"); exit; }\n"
    "    xlog(\"L_ERR\", \"registered $fU at $Ri\\n\");\n"
    "    save(\"location\");\n"
    "    exit;\n"
    "  }\n"
    "  if (has_totag()) {\n"
    "    xlog(\"L_ERR\", \"in dialog $rm at $Ri\\n\");\n"
    "    if (!is_method(\"ACK\") && $Ri == \"10.77.0.1\") {\n"
    "      if (!pv_proxy_authenticate(\"$fd\", \"secret\", \"0\")) { proxy_challenge(\"$fd\", \"1\"); exit; }\n"
    "      xlog(\"L_ERR\", \"authenticated $rm at $Ri\\n\");\n"
    "    }\n"
    "    if (loose_route()) { t_relay(); exit; }\n"
    "    if (!is_method(\"ACK\")) sl_send_reply(\"404\", \"Not here\");\n"
    "    exit;\n"
    "  }\n"
    "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
    "  if (is_method(\"INVITE\")) record_route_preset(\"10.77.0.1\");\n"
    "  $du = \"sip:10.77.0.3:5080\";\n"
    "  t_relay();\n"
    "}\n";

}  // namespace

// The global outbound proxy is the way out of an account whose own outbound
// proxy does not serve: its challenges are answered, for the REGISTER and
// for a re-INVITE alike. While the account's own outbound proxy serves, the
// global one's challenge (here along a route it recorded) is refused: the
// password's digest goes to no server the account did not choose.
TEST_F(SipRoutesChild, TheGlobalOutboundProxysChallengeIsAnsweredWhileItServes) {
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  const struct Case {
    const char *name, *settings;
    const char *registrar;  // where the REGISTER is answered
    bool answersGlobal;     // the BYE's challenge at 10.77.0.1 is answered
  } cases[] = {
      {"its own is turned off", "general:OutboundSIPProxy=10.77.0.5\ngeneral:ShouldUseOutboundSIPProxy=0\n",
       "10.77.0.1", true},
      // The driver reports NAT mode 0, which has no outbound way.
      {"its own is automatic, unused in this NAT mode", "general:OutboundSIPProxy=10.77.0.5\n", "10.77.0.1", true},
      {"its own name does not resolve",
       "general:OutboundSIPProxy=nowhere.dns.test\ngeneral:ShouldUseOutboundSIPProxy=1\n", "10.77.0.1", true},
      {"its own serves", "general:OutboundSIPProxy=10.77.0.3\ngeneral:ShouldUseOutboundSIPProxy=1\n", "10.77.0.3",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CKamailio proxies(m_dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.3:5060\n", kChallengingProxies);
    ASSERT_TRUE(proxies.Started()) << proxies.Log();
    CDnsmasq dns(m_dir, "");
    ASSERT_TRUE(dns.Started()) << dns.Log();
    CBaresip bob(m_dir, "auto", "PCMU");
    ASSERT_TRUE(bob.Started()) << bob.Log().Text();
    // The account's proxy and the own outbound proxy that does not serve
    // only listen.
    fenwa_test::CRawSip unused("10.77.0.5", 5060);
    ASSERT_TRUE(unused.Ok());
    CPhone phone(m_dir, SIPENGINE_DRIVER,
                 std::string("DNS:PrimaryDNSServer=10.77.0.4\nhosts:OutBoundSIPProxy=10.77.0.1\n"
                             "general:DirectDialIP=0\ngeneral:ShouldRegister=1\ngeneral:Username=alice\n"
                             "general:Password=secret\n"
                             "general:ProxyServer=10.77.0.5\ngeneral:Domain=test.local\n") +
                     c.settings);
    ASSERT_TRUE(phone.Started()) << phone.Log().Text();

    ASSERT_TRUE(WaitUntil([&] { return phone.Log().Has("NotifyRegisterForProxyID(0,2)") ||
                                       phone.Log().Has("NotifyRegisterForProxyID(0,4)"); },
                          20000))
        << phone.Log().Text() << proxies.Log();
    EXPECT_TRUE(phone.Log().Has("NotifyRegisterForProxyID(0,2)")) << "not registered\n" << proxies.Log();
    EXPECT_NE(proxies.Log().find(std::string("registered alice at ") + c.registrar), std::string::npos)
        << proxies.Log();

    phone.Send("select 1");
    phone.Send("call 1 sip:bob@test.local");
    ASSERT_TRUE(phone.Log().Wait("NotifyLineState(1,0,16,", 10000)) << phone.Log().Text() << proxies.Log();
    // Hold: a re-INVITE along the recorded route.
    phone.Send("select -1");
    ASSERT_TRUE(WaitUntil([&] { return proxies.Log().find("in dialog INVITE at 10.77.0.1") != std::string::npos; },
                          10000))
        << proxies.Log();
    // A refused challenge is seen by what does not follow; an answer comes
    // at once.
    const bool answered = WaitUntil(
        [&] { return proxies.Log().find("authenticated INVITE at 10.77.0.1") != std::string::npos; },
        c.answersGlobal ? 10000 : 2000);
    EXPECT_EQ(answered, c.answersGlobal) << proxies.Log() << phone.Log().Text();
    EXPECT_EQ(unused.Receive("SIP/2.0", 0).find("SIP/2.0"), std::string::npos) << "a request went to 10.77.0.5";
  }
}

// DNS stops answering once the outbound proxy's name was known and its TTL
// (1 s) ran out: the call still goes through the proxy, and the ACK of its
// answer follows the route recorded by that same name at once, never
// straight to the callee. The outage outlasts the refresh the INVITE began
// and the retry the BYE begins: the BYE and a second call still go through
// the proxy at once by the last answer.
TEST_F(SipRoutesChild, ADnsOutageKeepsTheCallsOnTheRecordedRoute) {
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  std::unique_ptr<CDnsmasq> dns(new CDnsmasq(m_dir, "host-record=proxy.dns.test,10.77.0.1\n", 1));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  RecordRoutedCall c;
  ASSERT_NO_FATAL_FAILURE(c.Start(m_dir, "proxy.dns.test",
                                  "hosts:OutBoundSIPProxy=proxy.dns.test\ngeneral:ShouldRegister=0\n"
                                  "general:Username=alice\ngeneral:Domain=test.local\n"));
  ASSERT_TRUE(WaitUntil([&] { return dns->Log().find("query[A] proxy.dns.test") != std::string::npos; }, 10000))
      << dns->Log();
  // Past the TTL, then DNS goes silent: a server that takes every query and
  // answers none.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  dns->Stop();
  fenwa_test::CRawSip silentDns("10.77.0.4", 53);
  ASSERT_TRUE(silentDns.Ok());
  // Queries for the name so far, of any type (its labels as sent).
  const std::string label("\x05" "proxy" "\x03" "dns" "\x04" "test");
  auto asked = [&] { return Count(silentDns.Receive(label + "never", 0), label); };
  // Until a lookup that began after `before` queries has failed: asked,
  // then quiet for longer than any of its steps (800 ms tries, then the
  // system resolver's 1 s).
  auto waitForFailedLookup = [&](size_t before) {
    EXPECT_TRUE(WaitUntil([&] { return asked() > before; }, 10000)) << "no lookup during the outage";
    size_t seen = asked();
    auto quietSince = std::chrono::steady_clock::now();
    WaitUntil([&] {
      if (asked() != seen) {
        seen = asked();
        quietSince = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(2500);
    }, 30000);
    return seen;
  };
  auto msSince = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
  };
  const std::string invite = "proxy got INVITE from 10.77.0.2", ack = "proxy got ACK from 10.77.0.2",
                    bye = "proxy got BYE from 10.77.0.2";

  ASSERT_NO_FATAL_FAILURE(c.Dial());
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ProxyGot("ACK", 3000)) << "no ACK through the proxy\n" << c.proxy->Log() << c.phone->Log().Text();
  // A lookup of the silent server takes two tries of 800 ms.
  EXPECT_LT(msSince(connected), 1500.0) << "the ACK waited for DNS";

  // The refresh the INVITE began has failed.
  const size_t refreshed = waitForFailedLookup(0);
  const auto hungUp = std::chrono::steady_clock::now();
  c.phone->Send("hangup 1");
  EXPECT_TRUE(c.ProxyGot("BYE", 5000)) << "no BYE through the proxy after a failed refresh\n"
                                       << c.proxy->Log() << c.phone->Log().Text();
  EXPECT_LT(msSince(hungUp), 1500.0) << "the BYE waited for DNS";
  EXPECT_TRUE(c.phone->Log().Wait("IQorSIPUI::NotifyLineHungUp(1)", 8000)) << c.phone->Log().Text();

  // So has the retry the BYE began: a second call still goes through the
  // proxy, its ACK too.
  waitForFailedLookup(refreshed);
  const size_t invites = Count(c.proxy->Log(), invite), acks = Count(c.proxy->Log(), ack),
               byes = Count(c.proxy->Log(), bye);
  const auto dialled = std::chrono::steady_clock::now();
  c.phone->Send("call 1 sip:bob@10.77.0.3:5080");
  EXPECT_TRUE(WaitUntil([&] { return Count(c.proxy->Log(), invite) > invites; }, 5000))
      << "no second call through the proxy after a failed retry\n" << c.proxy->Log() << c.phone->Log().Text();
  EXPECT_LT(msSince(dialled), 1500.0) << "the second INVITE waited for DNS";
  EXPECT_TRUE(WaitUntil([&] { return Count(c.proxy->Log(), ack) > acks; }, 10000))
      << "no second ACK through the proxy\n" << c.proxy->Log() << c.phone->Log().Text();
  c.phone->Send("hangup 1");
  EXPECT_TRUE(WaitUntil([&] { return Count(c.proxy->Log(), bye) > byes; }, 5000)) << c.proxy->Log();
}

// A route recorded by a name DNS does not know: the ACK and the BYE wait for
// it and are never sent past the proxy to the callee's Contact; the hang-up
// still ends the line once the BYE gives up.
TEST_F(SipRoutesChild, ARouteByAnUnknownNameIsNeverBypassed) {
  if (access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "baresip is not installed";
  CDnsmasq dns(m_dir, "");
  ASSERT_TRUE(dns.Started()) << dns.Log();
  RecordRoutedCall c;
  ASSERT_NO_FATAL_FAILURE(c.Start(m_dir, "unknown.dns.test",
                                  "general:Domain=10.77.0.1\nsettings:ShouldTimeOutByeSIPMessagesAfter=2000\n"));
  ASSERT_NO_FATAL_FAILURE(c.Dial());
  EXPECT_TRUE(WaitUntil([&] { return dns.Log().find("unknown.dns.test") != std::string::npos; }, 5000))
      << "the route's name was not asked for\n" << dns.Log();
  // bob repeats its answer meanwhile; no ACK may reach it past the proxy.
  WaitUntil([&] { return Count(c.bob->Log().Text(), "ACK sip:") > 0; }, 2000);
  EXPECT_EQ(Count(c.bob->Log().Text(), "ACK sip:"), 0u) << c.bob->Log().Text();
  c.phone->Send("hangup 1");
  EXPECT_TRUE(c.phone->Log().Wait("IQorSIPUI::NotifyLineHungUp(1)", 15000)) << c.phone->Log().Text();
  EXPECT_EQ(Count(c.bob->Log().Text(), "BYE sip:"), 0u) << "a BYE went past the proxy\n" << c.bob->Log().Text();
  EXPECT_EQ(c.proxy->Log().find("proxy got ACK"), std::string::npos) << c.proxy->Log();
}

// Message waiting through the account's proxy given by name: each renewal
// of the subscription (granted 4 s) goes where the name points now, as the
// REGISTERs do.
TEST_F(SipRoutesChild, MessageWaitingFollowsAProxyNameThatMoves) {
  CKamailio server(m_dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.3:5060\n",
                   "request_route {\n"
                   "  xlog(\"L_ERR\", \"$rm at $Ri\\n\");\n"
                   "  if (is_method(\"SUBSCRIBE\")) {\n"
                   "    append_to_reply(\"Expires: 4\\r\\n\");\n"
                   "    sl_send_reply(\"200\", \"OK\");\n"
                   "    exit;\n"
                   "  }\n"
                   "  if (is_method(\"ACK\")) exit;\n"
                   "  sl_send_reply(\"404\", \"Not here\");\n"
                   "}\n");
  ASSERT_TRUE(server.Started()) << server.Log();
  std::unique_ptr<CDnsmasq> dns(new CDnsmasq(m_dir, "host-record=proxy.dns.test,10.77.0.1\n"));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  CPhone phone(m_dir, SIPENGINE_DRIVER,
               "DNS:PrimaryDNSServer=10.77.0.4\n"
               "general:DirectDialIP=0\ngeneral:ShouldRegister=0\ngeneral:Username=alice\n"
               "general:ProxyServer=proxy.dns.test\ngeneral:Domain=test.local\n"
               "general:VoiceMailServer=sip:vm@test.local\n");
  ASSERT_TRUE(phone.Started()) << phone.Log().Text();
  ASSERT_TRUE(WaitUntil([&] { return server.Log().find("SUBSCRIBE at 10.77.0.1") != std::string::npos; }, 10000))
      << server.Log() << phone.Log().Text();
  // The name moves.
  dns->Stop();
  dns.reset(new CDnsmasq(m_dir, "host-record=proxy.dns.test,10.77.0.3\n"));
  ASSERT_TRUE(dns->Started()) << dns->Log();
  EXPECT_TRUE(WaitUntil([&] { return server.Log().find("SUBSCRIBE at 10.77.0.3") != std::string::npos; }, 15000))
      << "the renewal stayed with the old address\n" << server.Log();
}

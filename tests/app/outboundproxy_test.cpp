// The program itself behind the global outbound proxy (hosts:OutBoundSIPProxy),
// a registrar that challenges every REGISTER: an account whose own outbound
// proxy does not serve registers through it, answering its challenge; one
// whose own outbound proxy serves registers there and the global one gets
// nothing, so no digest of the password reaches it. Four headless phones
// side by side in a private network and mount namespace, one per case:
//   kamailio 10.77.0.1:5060  the global outbound proxy, digest (password "secret")
//   kamailio 10.77.0.3:5060  an account's own outbound proxy, a registrar without digest
//   dnsmasq  10.77.0.4:53    NXDOMAIN for everything under dns.test
//   10.77.0.5, 10.77.0.9     the accounts' proxy and an own outbound proxy
//                            turned off: they only listen
//   the phones 10.77.0.11..14:5070
#include "call_rig.h"
#include "private_namespace.h"
#include "sip/sipserver_peers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace fenwa_test;

namespace {

const char kChildVar[] = "FENWA_OUTBOUNDPROXY_CHILD";
const char kReportVar[] = "FENWA_OUTBOUNDPROXY_REPORT";

// Every REGISTER logged with where it came in and whether it carried a
// digest; 10.77.0.1 challenges those without one.
const char kRegistrars[] =
    "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
    "modparam(\"usrloc\", \"db_mode\", 0)\n"
    "request_route {\n"
    "  if (!is_method(\"REGISTER\")) { sl_send_reply(\"403\", \"Registrations only\"); exit; }\n"
    "  if (is_present_hf(\"Authorization\")) $var(digest) = \"with\"; else $var(digest) = \"without\";\n"
    "  xlog(\"L_ERR\", \"REGISTER from $fU at $Ri $var(digest) digest\\n\");\n"
    "  if ($Ri == \"10.77.0.1\" && !pv_www_authenticate(\"$fd\", \"secret\", \"0\")) {\n"
    "    www_challenge(\"$fd\", \"1\");\n"
    "    exit;\n"
    "  }\n"
    "  if (save(\"location\")) xlog(\"L_ERR\", \"registered $fU at $Ri\\n\");\n"
    "  exit;\n"
    "}\n";

struct Case {
  const char *name;
  const char *user;
  const char *address;    // the phone's
  const char *own;        // the account's [general] outbound proxy settings
  const char *registrar;  // where the REGISTER must be taken
};

const Case kCases[] = {
    {"its own is turned off", "alice1", "10.77.0.11",
     "OutboundSIPProxy=10.77.0.9\nShouldUseOutboundSIPProxy=0\n", "10.77.0.1"},
    // Automatic (0xFFFFFFFF) uses it only in NAT modes that go the outbound
    // way; ForceFirewallType=0 (an open address) does not.
    {"its own is automatic, unused in this NAT mode", "alice2", "10.77.0.12",
     "OutboundSIPProxy=10.77.0.9\nShouldUseOutboundSIPProxy=4294967295\n", "10.77.0.1"},
    {"its own name does not resolve", "alice3", "10.77.0.13",
     "OutboundSIPProxy=nowhere.dns.test\nShouldUseOutboundSIPProxy=1\n", "10.77.0.1"},
    {"its own serves", "alice4", "10.77.0.14", "OutboundSIPProxy=10.77.0.3\nShouldUseOutboundSIPProxy=1\n",
     "10.77.0.3"},
};

// On a loaded machine a phone may take long to start; a working one
// registers within a few seconds of it.
const int kRegisterMs = 30000;

std::string ChildDir() { return getenv(kChildVar) ? getenv(kChildVar) : "/tmp"; }

void Figures(const std::string &line) {
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << "figures: " << line << "\n";
  printf("figures: %s\n", line.c_str());
}

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

std::string Tail(const std::string &text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

TEST(OutboundProxy, TheGlobalOneRegistersEveryAccountWhoseOwnDoesNotServe) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/sbin/dnsmasq", "/usr/bin/sox"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "OutboundProxyChild.*", 100);
}

TEST(OutboundProxyChild, Register) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_NO_FATAL_FAILURE(LoopbackUp());
  for (const char *a : {"10.77.0.1", "10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.9"})
    ASSERT_EQ(WaitFor(Spawn({IpTool(), "addr", "add", std::string(a) + "/32", "dev", "lo"}), 10), 0) << a;
  for (const Case &c : kCases)
    ASSERT_EQ(WaitFor(Spawn({IpTool(), "addr", "add", std::string(c.address) + "/32", "dev", "lo"}), 10), 0)
        << c.address;
  const std::string dir = ChildDir() + "/outboundproxy";
  mkdir(dir.c_str(), 0700);
  // Every name the phones look up goes to dnsmasq, the system's way too.
  ASSERT_NO_FATAL_FAILURE(BindFile(dir, "/etc/resolv.conf", "nameserver 10.77.0.4\n"));
  ASSERT_NO_FATAL_FAILURE(HostsFromFilesAndDnsOnly(dir));
  CDnsmasq dns(dir, "");
  ASSERT_TRUE(dns.Started()) << dns.Log();
  CKamailio kamailio(dir, "listen=udp:10.77.0.1:5060\nlisten=udp:10.77.0.3:5060\n", kRegistrars);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  CRawSip proxy("10.77.0.5"), turnedOff("10.77.0.9");
  ASSERT_TRUE(proxy.Ok() && turnedOff.Ok());
  ASSERT_EQ(fenwa_rig::RunAndWait({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/mic.wav",
                                   "synth", "1", "sine", "440"}),
            0);

  struct Phone {
    std::string dir;
    fenwa_rig::Child program;
    std::chrono::steady_clock::time_point started;
    double registeredMs = -1;
    std::string Log() const { return ReadFile(dir + "/fenwa.log"); }
  };
  std::vector<std::unique_ptr<Phone>> phones;
  for (const Case &c : kCases) {
    phones.push_back(std::make_unique<Phone>());
    Phone &p = *phones.back();
    p.dir = dir + "/" + c.user;
    const std::string home = p.dir + "/home";
    mkdir(p.dir.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(fenwa_rig::RunAndWait({"/bin/cp", FENWA_BINARY, p.dir + "/fenwa"}), 0);
    std::ofstream(p.dir + "/Fenwa.ini") << fenwa_rig::PhoneIni(c.user, "10.77.0.5", c.address, "g711u")
                                        << "[general]\n"
                                        << c.own << "[hosts]\nOutBoundSIPProxy=10.77.0.1\n"
                                        << "[DNS]\nPrimaryDNSServer=10.77.0.4\n";
    fenwa_rig::WriteFakeOss(p.dir, dir + "/mic.wav");
    p.started = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.program.Start({p.dir + "/fenwa", "-headless"}, p.dir + "/fenwa.log",
                                {"HOME=" + home, "QOR_FAKE_OSS=" + p.dir + "/oss.ini", "DISPLAY="}));
  }

  auto registeredAt = [&](const Case &c, const std::string &log) {
    return log.find(std::string("registered ") + c.user + " at ") != std::string::npos;
  };
  fenwa_rig::Waited(
      [&] {
        const std::string log = kamailio.Log();
        bool all = true;
        for (size_t i = 0; i < phones.size(); ++i) {
          if (phones[i]->registeredMs < 0 && registeredAt(kCases[i], log))
            phones[i]->registeredMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                phones[i]->started)
                                          .count();
          all = all && phones[i]->registeredMs >= 0;
        }
        return all;
      },
      kRegisterMs);
  // Up to here: the phones' REGISTERs before they unregister on the way out.
  const std::string kamLog = kamailio.Log();
  // What reached the proxies that must not be used, late ones included.
  const std::string atProxy = proxy.Receive("REGISTER", 200), atTurnedOff = turnedOff.Receive("REGISTER", 200);
  for (auto &p : phones)
    EXPECT_EQ(p->program.Stop(SIGTERM, 15), 0) << p->Log();

  for (size_t i = 0; i < phones.size(); ++i) {
    const Case &c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string from = std::string("REGISTER from ") + c.user + " at ";
    const size_t globalWith = Count(kamLog, from + "10.77.0.1 with digest"),
                 globalWithout = Count(kamLog, from + "10.77.0.1 without digest"),
                 ownWith = Count(kamLog, from + "10.77.0.3 with digest"),
                 ownWithout = Count(kamLog, from + "10.77.0.3 without digest");
    char line[400];
    snprintf(line, sizeof line,
             "%s: %s; REGISTERs at the global proxy %zu with digest, %zu without; at its own %zu with, %zu without",
             c.name,
             phones[i]->registeredMs < 0 ? "NOT registered"
                                         : ("registered at " + std::string(c.registrar) + " " +
                                            std::to_string(long(phones[i]->registeredMs)) + " ms after the start")
                                               .c_str(),
             globalWith, globalWithout, ownWith, ownWithout);
    Figures(line);
    EXPECT_NE(kamLog.find(std::string("registered ") + c.user + " at " + c.registrar + "\n"), std::string::npos)
        << "not registered at " << c.registrar << " within " << kRegisterMs / 1000 << " s\nkamailio:\n"
        << Tail(kamLog) << "\nphone:\n"
        << Tail(phones[i]->Log());
    if (std::string(c.registrar) == "10.77.0.3") {
      // The global proxy was asked nothing: no digest of the password went there.
      EXPECT_EQ(globalWith + globalWithout, 0u);
    } else {
      EXPECT_EQ(ownWith + ownWithout, 0u);
    }
  }
  // The name was asked for, and had no address.
  EXPECT_NE(dns.Log().find("config nowhere.dns.test is NXDOMAIN"), std::string::npos) << dns.Log();
  EXPECT_EQ(atProxy.find("REGISTER"), std::string::npos) << "a REGISTER went to the account's proxy:\n" << atProxy;
  EXPECT_EQ(atTurnedOff.find("REGISTER"), std::string::npos)
      << "a REGISTER went to an own outbound proxy that does not serve:\n"
      << atTurnedOff;
}

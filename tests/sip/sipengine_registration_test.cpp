// The SIP engine end to end: registration, and the credentials the engine
// gives registrars and the account's proxy (and refuses to give anyone else).
#include "sipengine_rig.h"
#include "call_rig.h"

#include <gtest/gtest.h>

using namespace sipengine_rig;

namespace {

// Whether a quoted hexadecimal value of 32 digits follows "name=\"" anywhere.
bool HasHexValue(const std::string &text, const std::string &name) {
  std::string key = name + "=\\\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::string value = text.substr(at + key.size(), 32);
    if (value.size() == 32 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      return true;
  }
  return false;
}

// kamailio at 10.77.0.1:5060: registrar with digest authentication from a
// fixed password, location kept in memory.
class Kamailio : public CKamailio {
 public:
  static bool Installed() { return CKamailio::Installed() && access("/usr/sbin/kamcmd", X_OK) == 0; }
  Kamailio(const std::string &name, int minExpires, int maxExpires)
      : CKamailio(Dir(name), "listen=udp:10.77.0.1:5060\n", Route(minExpires, maxExpires)) {}
  std::string Dump() const { return Rpc("ul.dump"); }

 private:
  static std::string Dir(const std::string &name) {
    std::string dir = ChildDir() + "/" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
  }
  static std::string Route(int minExpires, int maxExpires) {
    return "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "modparam(\"registrar\", \"min_expires\", " + std::to_string(minExpires) +
           ")\nmodparam(\"registrar\", \"max_expires\", " + std::to_string(maxExpires) +
           ")\n"
           "request_route {\n"
           "  if (is_method(\"REGISTER\")) {\n"
           "    if (!pv_www_authenticate(\"$fd\", \"secret\", \"0\")) {\n"
           "      www_challenge(\"$fd\", \"1\");\n"
           "      exit;\n"
           "    }\n"
           "    save(\"location\");\n"
           "    exit;\n"
           "  }\n"
           // A proxy that wants credentials for calls, then finds bob busy.
           "  if (is_method(\"INVITE\")) {\n"
           "    if (!pv_proxy_authenticate(\"$fd\", \"secret\", \"0\")) {\n"
           "      proxy_challenge(\"$fd\", \"1\");\n"
           "      exit;\n"
           "    }\n"
           "    xlog(\"L_ERR\", \"invite authenticated for $fU\\n\");\n"
           "    sl_send_reply(\"486\", \"Busy Here\");\n"
           "    exit;\n"
           "  }\n"
           "  if (is_method(\"ACK\")) exit;\n"
           "  sl_send_reply(\"404\", \"Not here\");\n"
           "}\n";
  }
};

// A registrar played by sipp: challenges the REGISTER and checks the answer
// with its own digest code; 200 with this phone's binding when it verifies,
// 403 when not.
std::string SippRegistrar(int status, const std::string &challengeHeader, const std::string &challenge,
                          const std::string &password) {
  const std::string reason = status == 401 ? "Unauthorized" : "Proxy Authentication Required";
  auto reply = [](const std::string &first, const std::string &extra) {
    return "  <send><![CDATA[\n\n      " + first +
           "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]r[call_number]\n"
           "      [last_Call-ID:]\n      [last_CSeq:]\n" + extra + "      Content-Length: 0\n\n    ]]></send>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
         "  <recv request=\"REGISTER\"/>\n" +
         reply("SIP/2.0 " + std::to_string(status) + " " + reason, "      " + challengeHeader + ": " + challenge + "\n") +
         "  <recv request=\"REGISTER\">\n    <action>\n"
         "      <verifyauth assign_to=\"valid\" username=\"alice\" password=\"" + password + "\"/>\n"
         "    </action>\n  </recv>\n"
         "  <nop hide=\"true\" test=\"valid\" next=\"good\"/>\n" +
         reply("SIP/2.0 403 Forbidden", "") +
         "  <nop hide=\"true\" next=\"end\"/>\n  <label id=\"good\"/>\n" +
         reply("SIP/2.0 200 OK", "      Contact: <sip:alice@10.77.0.2:5070>;expires=60\n") +
         "  <label id=\"end\"/>\n</scenario>\n";
}

}  // namespace

// Each group in a namespace of its own. The kamailio group is the longest
// (ten thousand pings, the registrar's real refresh times): a loaded
// sanitizer build needs about 100 s for it.
TEST(SipEngine, WithKamailio) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.RegistersWithKamailio*:SipEngineChild.AWrongPassword*:SipEngineChild.KamailioVerifies*", 200);
}
TEST(SipEngine, RegistrationAgainstThePlayedRegistrar) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.Retransmits*:SipEngineChild.AnswersChallenges*:SipEngineChild.Refreshes*:"
                              "SipEngineChild.ANonRegisteringAccount*", 200);
}
TEST(SipEngine, ChallengesCheckedBySipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.SippVerifies*:SipEngineChild.ChallengesFromARedirected*:SipEngineChild.ClosingWhileRegistering*:"
                              "SipEngineChild.ClosingRightAfterAReload*", 230);
}

// Registers through kamailio's 401, keeps the binding alive across refreshes
// shorter than the granted time, answers the proxy's OPTIONS pings without
// keeping calls, ignores requests from elsewhere, and unregisters on close.
TEST_F(SipEngineChild, RegistersWithKamailioRefreshesAndUnregisters) {
  if (!Kamailio::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Kamailio kamailio("kam_register", 10, 20);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  Engine engine;
  ASSERT_TRUE(engine.Start("register", std::string(kAccount) +
                                            "general:ProxyServer=10.77.0.1\n"
                                            "general:Password=secret\n"));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 30000)) << engine.Log();
  EXPECT_TRUE(engine.WaitLog("NotifyRegister(2)", 2000));
  std::string dump = kamailio.Dump();
  EXPECT_NE(dump.find("sip:alice@10.77.0.2:5070"), std::string::npos) << dump;
  std::string log = engine.Log();
  // The second REGISTER answers the challenge with qop=auth and the first
  // nonce count; the diagnostics never show the response or the cnonce.
  EXPECT_NE(log.find("qop=auth"), std::string::npos);
  EXPECT_NE(log.find("nc=00000001"), std::string::npos);
  EXPECT_FALSE(HasHexValue(log, "response"));
  EXPECT_FALSE(HasHexValue(log, "cnonce"));

  // Out-of-dialog OPTIONS from the proxy, each with a new Call-ID: every one
  // answered, none leaves a call behind.
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5090));
  const int kPings = 10000;
  int answered = 0;
  for (int sent = 0; sent < kPings;) {
    int batch = std::min(100, kPings - sent);
    for (int i = 0; i < batch; ++i)
      proxy.SendTo(Options("alice", "ping" + std::to_string(sent + i)));
    sent += batch;
    std::string got;
    while (answered < sent && !(got = proxy.Receive(2000)).empty())
      if (got.compare(0, 11, "SIP/2.0 200") == 0)
        ++answered;
  }
  EXPECT_GE(answered, kPings * 99 / 100);
  EXPECT_EQ(engine.Calls(), 1) << "only the registration's call";

  // A request for the registered account from anyone but its proxy is not
  // taken.
  Udp stranger;
  ASSERT_TRUE(stranger.Bind("10.77.0.3", 5090));
  stranger.SendTo(Options("alice", "stranger1"));
  EXPECT_EQ(stranger.Receive(1500), "");

  // The registrar grants 20 s: the binding is refreshed before it lapses.
  for (int second = 0; second < 16; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_NE(kamailio.Dump().find("sip:alice@10.77.0.2:5070"), std::string::npos) << "lapsed at " << second;
  }
  EXPECT_GE(Count(engine.Log(), "REGISTER sip:test.local SIP/2.0"), 3);

  engine.Send("close");
  ASSERT_TRUE(engine.WaitLog("NotifyProtocolShutdownOk()", 8000)) << engine.Log();
  EXPECT_NE(engine.Log().find("Expires: 0"), std::string::npos);
  EXPECT_EQ(kamailio.Dump().find("sip:alice@10.77.0.2:5070"), std::string::npos);
}

// A wrong password ends in a registration error after one answered
// challenge; the next attempt waits for the retry interval.
TEST_F(SipEngineChild, AWrongPasswordIsAClearFailureNotALoop) {
  if (!Kamailio::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Kamailio kamailio("kam_wrong", 10, 60);
  ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
  Engine engine;
  ASSERT_TRUE(engine.Start("wrong", std::string(kAccount) +
                                         "general:ProxyServer=10.77.0.1\n"
                                         "general:Password=not-the-secret\n"));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,4)", 30000)) << engine.Log();
  EXPECT_TRUE(engine.WaitLog("NotifyRegister(4)", 2000));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(Count(engine.Log(), "REGISTER sip:test.local SIP/2.0"), 2);
  EXPECT_EQ(kamailio.Dump().find("alice"), std::string::npos);
}

// kamailio as the account's proxy answers an INVITE with 407 and checks the
// engine's Proxy-Authorization with its own digest code: the right password
// gets through to the callee's answer (486), a wrong one is answered once and
// then the call fails, without a loop.
TEST_F(SipEngineChild, KamailioVerifiesTheInviteCredentials) {
  if (!Kamailio::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  struct Row {
    const char *password;
    bool authenticated;
  } rows[] = {{"secret", true}, {"not-the-secret", false}};
  int index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.password);
    std::string name = "kam_invite" + std::to_string(index++);
    Kamailio kamailio(name, 10, 60);
    ASSERT_TRUE(kamailio.Started()) << kamailio.Log();
    Engine engine;
    ASSERT_TRUE(engine.Start(name, std::string(kAccount) + "general:ProxyServer=10.77.0.1\n"
                                                           "general:ShouldRegister=0\n"
                                                           "general:Password=" + r.password + "\n"));
    engine.Send("call 1 sip:bob@test.local 0");
    ASSERT_TRUE(engine.WaitLog("NotifyLineMessage(1,7,", 30000)) << engine.Log();
    std::string log = engine.Log();
    // Two transactions (retransmissions under load repeat a branch): the
    // first INVITE and the one with credentials, never a third.
    std::set<std::string> branches;
    const std::string invite = "INVITE sip:bob@test.local SIP/2.0";
    for (size_t at = log.find(invite); at != std::string::npos; at = log.find(invite, at + 1)) {
      size_t b = log.find("branch=", at);
      if (b != std::string::npos)
        branches.insert(log.substr(b + 7, log.find_first_of(";\\\r\n", b + 7) - b - 7));
    }
    EXPECT_EQ(branches.size(), 2u) << log;
    EXPECT_NE(log.find("Proxy-Authorization: Digest"), std::string::npos) << log;
    if (r.authenticated) {
      EXPECT_NE(log.find("486"), std::string::npos) << log;
      EXPECT_NE(kamailio.Log().find("invite authenticated for alice"), std::string::npos);
    } else {
      EXPECT_EQ(kamailio.Log().find("invite authenticated"), std::string::npos);
    }
    EXPECT_FALSE(HasHexValue(log, "response"));
  }
}

// Against a registrar the test plays: retransmission on the tick, the
// time-out, and which challenges are answered.
TEST_F(SipEngineChild, RetransmitsTimesOutAndAnswersOnlyItsOwnRealm) {
  Udp registrar;
  ASSERT_TRUE(registrar.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("timing", std::string(kAccount) +
                                          "general:ProxyServer=10.77.0.1\n"
                                          "general:Password=secret\n"
                                          "settings:ShouldResendSIPMessagesAfter=500\n"
                                          "settings:ShouldTimeOutSIPMessagesAfter=2500\n"));
  // Nobody answers: sent at 0, 0.5, 1.5 and 3.5 s with the same branch and
  // CSeq, then a time-out (state 5) at 6 s.
  std::vector<double> at;
  std::set<std::string> branches, cseqs;
  Clock::time_point first;
  fenwa_rig::StarvationWatch watch({getpid(), engine.Pid()});
  while (at.size() < 5) {
    std::string got = registrar.Receive(4000);
    if (got.empty())
      break;
    if (at.empty())
      first = Clock::now();
    at.push_back(std::chrono::duration<double>(Clock::now() - first).count());
    branches.insert(Header(got, "Via"));
    cseqs.insert(Header(got, "CSeq"));
  }
  watch.Stop();
  ASSERT_EQ(at.size(), 4u);
  const double expected[] = {0, 0.5, 1.5, 3.5};
  // A thread a busy machine kept from a processor sends or reads late.
  const double starvedMs = std::max(watch.WorstMs(0), watch.WorstMs(1));
  if (starvedMs < 150) {
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(at[i], expected[i], 0.3) << i;
  } else {
    printf("not judged: the times sent, a thread waited %.0f ms for a processor\n", starvedMs);
  }
  EXPECT_EQ(branches.size(), 1u);
  EXPECT_EQ(cseqs.size(), 1u);
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,5)", 4000));

  // Datagrams of the full size without a terminating zero, and some with
  // zeros inside, are dropped without harm.
  Udp junk;
  ASSERT_TRUE(junk.Bind("10.77.0.4", 5090));
  std::string full(1472, 'A');
  junk.SendTo(full);
  std::string request = Options("alice", "junk1");
  request.resize(1472, ' ');
  junk.SendTo(request);
  std::string zeros = Options("alice", "junk2");
  zeros[20] = '\0';
  junk.SendTo(zeros);
  // Requests are claimed by whole alias elements only: "ali" is not alice.
  junk.SendTo(Options("ali", "prefix1"));
  junk.SendTo(Options("alice", "whole1"));
  // The engine reads its socket in order: once the last request is answered,
  // every answer is in. Of the junk, only the padded one is answered: it is
  // still a well-formed OPTIONS.
  std::map<std::string, std::string> answered;  // Call-ID: status
  for (std::string got; !answered.count("whole1") && !(got = junk.Receive(5000)).empty();)
    answered[Header(got, "Call-ID")] = got.substr(0, 11);
  EXPECT_EQ(answered, (std::map<std::string, std::string>{{"junk1", "SIP/2.0 200"}, {"whole1", "SIP/2.0 200"}}));
  EXPECT_TRUE(engine.Alive());
}

// Challenges from the account's registrar are answered whatever realm it
// names, with exactly one qop token.
TEST_F(SipEngineChild, AnswersChallengesOfItsOwnRegistrarWhateverTheRealm) {
  struct Case {
    const char *challenge;
    bool answered;
    const char *qop;
  } cases[] = {
      {"Digest realm=\"test.local\", nonce=\"n1\", qop=\"auth\"", true, "qop=auth"},
      {"Digest realm=\"other.test\", nonce=\"n2\", qop=\"auth\"", true, "qop=auth"},
      {"Digest realm=\"test.local\", nonce=\"n3\", qop=\"auth-int,auth-conf\"", true, "qop=auth-int"},
      {"Digest realm=\"test.local\", nonce=\"n4\", algorithm=SHA-256", false, ""},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.challenge);
    Udp registrar;
    ASSERT_TRUE(registrar.Bind("10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start("realm" + std::to_string(index++), std::string(kAccount) +
                                                                    "general:ProxyServer=10.77.0.1\n"
                                                                    "general:Password=secret\n"));
    std::string first = registrar.Receive(4000);
    ASSERT_FALSE(first.empty());
    registrar.SendTo(Answer(first, 401, "Unauthorized", "WWW-Authenticate: " + std::string(c.challenge) + "\r\n"),
                     "10.77.0.2", 5070);
    std::string second;
    for (std::string got; !(got = registrar.Receive(1500)).empty();)
      if (Header(got, "CSeq") != Header(first, "CSeq")) {
        second = got;
        break;
      }
    if (c.answered) {
      ASSERT_FALSE(second.empty());
      std::string auth = Header(second, "Authorization");
      EXPECT_NE(auth.find(c.qop), std::string::npos) << auth;
      EXPECT_EQ(Count(auth, "qop="), 1) << auth;
      EXPECT_EQ(Header(second, "Call-ID"), Header(first, "Call-ID"));
      EXPECT_NE(Header(second, "Via"), Header(first, "Via"));
    } else {
      EXPECT_TRUE(second.empty()) << second;
      EXPECT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,4)", 3000));
    }
  }
}

// The registrar's answer decides: only this phone's own binding counts, a
// short grant is refreshed half-way, a binding that lapses shows as timed
// out, and registration goes on when NAT discovery never answers.
TEST_F(SipEngineChild, RefreshesHalfWayAndReportsALapsedBinding) {
  Udp registrar;
  ASSERT_TRUE(registrar.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("refresh", std::string(kAccount) +
                                           "general:ProxyServer=10.77.0.1\n"
                                           "general:Password=secret\n"
                                           "settings:ShouldResendSIPMessagesAfter=500\n"
                                           "settings:ShouldTimeOutSIPMessagesAfter=2500\n",
                           {"--no-nat-answer"}));
  // Nobody answers the NAT discovery: the first REGISTER still goes out,
  // about ten seconds later.
  auto started = Clock::now();
  std::string first = Next(registrar, "REGISTER", 13000);
  ASSERT_FALSE(first.empty());
  double waited = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GT(waited, 9.0);
  EXPECT_NE(engine.Log().find("NAT discovery timed out"), std::string::npos);

  // A 2xx that lists only another device's binding did not register us.
  registrar.SendTo(Answer(first, 200, "OK", "Contact: <sip:alice@10.77.0.9:5060>;expires=3600\r\n"), "10.77.0.2",
                   5070);
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,4)", 3000));
  EXPECT_FALSE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 500));

  // The retry (20 s later) is too far off; a new engine gets a 2xx with its
  // own binding granted 4 s beside another device's 3600 s.
  engine.Stop();
  Engine second;
  ASSERT_TRUE(second.Start("refresh2", std::string(kAccount) +
                                            "general:ProxyServer=10.77.0.1\n"
                                            "general:Password=secret\n"
                                            "settings:ShouldResendSIPMessagesAfter=500\n"
                                            "settings:ShouldTimeOutSIPMessagesAfter=2500\n"));
  std::string request = Next(registrar, "REGISTER", 5000);
  ASSERT_FALSE(request.empty());
  registrar.SendTo(Answer(request, 200, "OK",
                          "Contact: <sip:alice@10.77.0.9:5060>;expires=3600\r\n"
                          "Contact: <sip:alice@10.77.0.2:5070>;expires=4\r\n"),
                   "10.77.0.2", 5070);
  fenwa_rig::StarvationWatch watch({getpid(), second.Pid()});
  ASSERT_TRUE(second.WaitLog("NotifyRegisterForProxyID(0,2)", 3000));
  auto granted = Clock::now();
  std::string refresh = Next(registrar, "REGISTER", 5000);
  ASSERT_FALSE(refresh.empty());
  double after = std::chrono::duration<double>(Clock::now() - granted).count();
  watch.Stop();
  const double starvedMs = std::max(watch.WorstMs(0), watch.WorstMs(1));
  if (starvedMs < 400) {
    EXPECT_GT(after, 1.5);
    EXPECT_LT(after, 3.0) << "refreshed half-way through the 4 s granted";
  } else {
    printf("not judged: the refresh's time, a thread waited %.0f ms for a processor\n", starvedMs);
  }
  // The registrar falls silent: once the 4 s are over the account shows as
  // timed out, not as registered.
  ASSERT_TRUE(second.WaitLog("NotifyRegisterForProxyID(0,5)", 9000)) << second.Log();
}

// In the relay modes registration waits for the relay's SIP port. An account
// that sends no REGISTER has no request of its own to wake the engine then:
// the granted port alone must bring the registered state to the user
// interface (which dials a command-line number on it).
TEST_F(SipEngineChild, ANonRegisteringAccountIsReportedOnceTheRelayGrantsItsPort) {
  Engine engine;
  ASSERT_TRUE(engine.Start("relayport", std::string(kAccount) +
                                            "general:ProxyServer=10.77.0.1\n"
                                            "general:ShouldRegister=0\n"
                                            "audio_tuning_wizard:ShownAudioTuningWizardOnce=1\n",
                           {"--no-nat-answer"}));
  ASSERT_TRUE(engine.WaitLog("IQorCorvix::NotifyDiscoverNAT(", 10000)) << engine.Log();
  engine.Send("natmode 9");
  ASSERT_TRUE(engine.WaitLog("IQorSIPUI::NotifyRegister(3)", 10000)) << engine.Log();
  engine.Send("relayready 10.77.0.1");
  ASSERT_TRUE(engine.WaitLog("IQorCorvix::NotifyRequestSIPPort(", 10000)) << engine.Log();
  EXPECT_EQ(Count(engine.Log(), "IQorSIPUI::NotifyRegister(2)"), 0) << "registered without a relay port";
  engine.Send("relayport 40000");
  EXPECT_TRUE(engine.WaitLog("IQorSIPUI::NotifyRegister(2)", 20000)) << engine.Log();
}

// The engine's credentials, checked by sipp's own digest code: a 401 with an
// opaque and a qop list, with auth-int only, without qop, and a registrar
// that knows another password. (sipp verifies Authorization only; kamailio
// checks the Proxy-Authorization of an INVITE above.)
TEST_F(SipEngineChild, SippVerifiesTheEngineCredentials) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  struct Row {
    int status;
    const char *challengeHeader, *challenge, *answerHeader, *sippPassword;
    bool registered;
  } rows[] = {
      {401, "WWW-Authenticate", "Digest realm=\"test.local\", nonce=\"n1a\", opaque=\"op7\", qop=\"auth,auth-int\"",
       "Authorization", "secret", true},
      {401, "WWW-Authenticate", "Digest realm=\"test.local\", nonce=\"n2b\", qop=\"auth-int\"", "Authorization",
       "secret", true},
      {401, "WWW-Authenticate", "Digest realm=\"test.local\", nonce=\"n4d\", algorithm=MD5", "Authorization",
       "secret", true},
      {401, "WWW-Authenticate", "Digest realm=\"test.local\", nonce=\"n3c\", qop=\"auth\"", "Authorization",
       "other-secret", false},
  };
  int index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.challenge);
    std::string name = "sippauth" + std::to_string(index++);
    Sipp sipp;
    ASSERT_TRUE(sipp.Start(name + "_sipp", SippRegistrar(r.status, r.challengeHeader, r.challenge, r.sippPassword),
                           "10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start(name, std::string(kAccount) +
                                       "general:ProxyServer=10.77.0.1\n"
                                       "general:Password=secret\n"));
    std::string expected = r.registered ? "NotifyRegisterForProxyID(0,2)" : "NotifyRegisterForProxyID(0,4)";
    ASSERT_TRUE(engine.WaitLog(expected, 8000)) << engine.Log() << sipp.Messages();
    EXPECT_EQ(sipp.Wait(10), 0) << sipp.Messages();
    std::string messages = sipp.Messages();
    size_t last = messages.rfind("REGISTER sip:");
    ASSERT_NE(last, std::string::npos) << messages;
    std::string answer = Header(messages.substr(last), r.answerHeader);
    ASSERT_FALSE(answer.empty()) << messages.substr(last);
    std::string qop = Param(r.challenge, "qop", ",");
    if (qop.empty()) {
      EXPECT_EQ(answer.find("qop="), std::string::npos) << answer;
    } else {
      EXPECT_NE(answer.find(qop == "\"auth-int\"" ? "qop=auth-int," : "qop=auth,"), std::string::npos)
          << "one unquoted token: " << answer;
    }
    if (std::string(r.challenge).find("opaque") != std::string::npos) {
      EXPECT_NE(answer.find("opaque=\"op7\""), std::string::npos) << answer;
    }
  }
}

// A callee reached through a redirect challenges the INVITE: not answered,
// whatever the realm, as the request did not go to the account's proxy; the
// 401 is acknowledged in its transaction and the line fails.
TEST_F(SipEngineChild, ChallengesFromARedirectedCalleeAreNotAnswered) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  const char *realms[] = {"other.test", "test.local"};
  int index = 0;
  for (const char *realm : realms) {
    SCOPED_TRACE(realm);
    std::string name = "foreign" + std::to_string(index++);
    Sipp callee;
    ASSERT_TRUE(callee.Start(name + "_sipp",
                             std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                                         "  <recv request=\"INVITE\"/>\n  <send><![CDATA[\n\n"
                                         "      SIP/2.0 401 Unauthorized\n      [last_Via:]\n      [last_From:]\n"
                                         "      [last_To:];tag=[pid]c[call_number]\n      [last_Call-ID:]\n"
                                         "      [last_CSeq:]\n      WWW-Authenticate: Digest realm=\"") +
                                 realm + "\", nonce=\"f00d\", qop=\"auth\"\n"
                                 "      Content-Length: 0\n\n    ]]></send>\n"
                                 "  <recv request=\"ACK\"/>\n  <pause milliseconds=\"1500\"/>\n</scenario>\n",
                             "10.77.0.4", 5090));
    Udp proxy;
    ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start(name, kProxyAccount));
    engine.Send("call 1 sip:bob@test.local 0");
    std::string invite = Next(proxy, "INVITE", 3000);
    ASSERT_FALSE(invite.empty()) << engine.Log();
    proxy.SendTo(Answer(invite, 302, "Moved Temporarily", "Contact: <sip:bob@10.77.0.4:5090>\r\n"));
    ASSERT_FALSE(Next(proxy, "ACK", 2000).empty());
    EXPECT_TRUE(engine.WaitLog("NotifyLineMessage(1,7,'Call failed: 401 Unauthorized')", 5000)) << engine.Log();
    // sipp ends well only when the ACK came and no second INVITE did.
    EXPECT_EQ(callee.Wait(10), 0) << callee.Messages();
    std::string log = engine.Log();
    EXPECT_EQ(log.find("Authorization: Digest"), std::string::npos) << log;
    EXPECT_EQ(Count(callee.Messages(), "INVITE sip:bob@10.77.0.4"), 1) << callee.Messages();
  }
}

// The window closes right after the settings were reloaded (as the tuning
// wizard does when it closes) or the machine's address changed: the engine
// learns its NAT mode again, but the close does not wait for that, and the
// registered account is still unregistered before the shutdown is reported.
TEST_F(SipEngineChild, ClosingRightAfterAReloadStillUnregisters) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippReply;
  for (const char *change : {"reload", "ipchanged"}) {
    SCOPED_TRACE(change);
    std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                           "  <recv request=\"REGISTER\"/>\n" +
                           SippReply("200 OK", "r1", "Contact: <sip:alice@10.77.0.2:5070>;expires=60\n") +
                           "  <recv request=\"REGISTER\"/>\n" + SippReply("200 OK", "r2") + "</scenario>\n";
    Sipp registrar;
    ASSERT_TRUE(registrar.Start(std::string("reload_sipp_") + change, scenario, "10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start(std::string("reload_") + change, std::string(kAccount) +
                                                                 "general:ProxyServer=10.77.0.1\n"
                                                                 "general:Password=secret\n"));
    ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 30000)) << engine.Log();
    engine.Send(change);
    engine.Send("close");
    ASSERT_TRUE(engine.WaitLog("NotifyProtocolShutdownOk()", 12000)) << engine.Log();
    std::string log = engine.Log();
    const size_t unregister = log.find("Expires: 0");
    EXPECT_NE(unregister, std::string::npos) << log;
    EXPECT_LT(unregister, log.find("NotifyProtocolShutdownOk()")) << "the unregister went out before the shutdown was reported";
    EXPECT_EQ(registrar.Wait(10), 0) << registrar.Messages();
  }
}

// The window closes while the first REGISTER waits for sipp's late answer:
// once it is answered, the unregister (Expires 0) still goes out before the
// engine reports its shutdown done.
TEST_F(SipEngineChild, ClosingWhileRegisteringStillUnregisters) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippReply;
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                         "  <recv request=\"REGISTER\"/>\n  <pause milliseconds=\"1500\"/>\n" +
                         SippReply("200 OK", "r1", "Contact: <sip:alice@10.77.0.2:5070>;expires=60\n") +
                         "  <recv request=\"REGISTER\"/>\n" + SippReply("200 OK", "r2") + "</scenario>\n";
  Sipp registrar;
  ASSERT_TRUE(registrar.Start("closing_sipp", scenario, "10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("closing", std::string(kAccount) + "general:ProxyServer=10.77.0.1\n"
                                                              "general:Password=secret\n"));
  ASSERT_TRUE(engine.WaitLog("REGISTER sip:test.local SIP/2.0", 8000)) << engine.Log();
  engine.Send("close");
  ASSERT_TRUE(engine.WaitLog("NotifyProtocolShutdownOk()", 12000)) << engine.Log();
  std::string log = engine.Log();
  size_t done = log.find("NotifyProtocolShutdownOk()");
  size_t unregister = log.find("Expires: 0");
  EXPECT_NE(unregister, std::string::npos) << log;
  EXPECT_LT(unregister, done) << "the unregister went out before the shutdown was reported";
  EXPECT_EQ(registrar.Wait(10), 0) << registrar.Messages();
}

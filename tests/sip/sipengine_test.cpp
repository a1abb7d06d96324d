// The SIP engine end to end: the engine runs in the test driver program (its
// peers are recording stand-ins) inside a private network namespace, the
// phone at 10.77.0.2:5070, against kamailio at 10.77.0.1:5060 or against a
// registrar or peer the test plays itself with a UDP socket.
#include "private_namespace.h"
#include "sipp_scenario.h"
#include "sip/message/sipmessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <dirent.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace fenwa_test;
typedef std::chrono::steady_clock Clock;

namespace {

const char kChildVar[] = "FENWA_SIPENGINE_CHILD";

std::string ChildDir() { return getenv(kChildVar) ? getenv(kChildVar) : "/tmp"; }

int Count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The engine in the driver program.
class Engine {
 public:
  bool Start(const std::string &name, const std::string &settings, const std::vector<std::string> &extra = {},
             bool waitListen = true) {
    m_dir = ChildDir() + "/" + name;
    mkdir(m_dir.c_str(), 0700);
    mkdir((m_dir + "/home").c_str(), 0700);
    unlink((m_dir + "/log.jsonl").c_str());
    std::ofstream(m_dir + "/engine.ini") << "hosts:AutoDetectNetworkSettings=0\n"
                                            "hosts:ListenSIPAddress=10.77.0.2\n"
                                            "hosts:ListenSIPPort=5070\n"
                                         << settings;
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      dup2(fds[0], 0);
      close(fds[1]);
      setenv("HOME", (m_dir + "/home").c_str(), 1);
      std::vector<std::string> args = {SIPENGINE_DRIVER, "--ini", m_dir + "/engine.ini", "--log", m_dir + "/log.jsonl"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (std::string &a : args)
        argv.push_back(&a[0]);
      argv.push_back(nullptr);
      int out = open((m_dir + "/driver.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[0]);
    m_in = fds[1];
    return m_pid > 0 && WaitLog("\"ready\"", 10000) &&
           (!waitListen || WaitLog("Established SIP protocol listen", 5000));
  }
  ~Engine() { Stop(); }
  void Send(const std::string &command) {
    std::string line = command + "\n";
    if (m_in >= 0 && write(m_in, line.data(), line.size()) != ssize_t(line.size()))
      ADD_FAILURE() << "driver input";
  }
  std::string Log() const { return ReadFile(m_dir + "/log.jsonl"); }
  bool WaitLog(const std::string &needle, int ms, int times = 1) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (Count(Log(), needle) >= times)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool Alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
  // The engine's call count, through the driver.
  int Calls() {
    int before = Count(Log(), "\"stats\"");
    Send("stats");
    if (!WaitLog("\"stats\"", 5000, before + 1))
      return -1;
    std::string log = Log();
    size_t at = log.rfind("{\"calls\":");
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + 9);
  }
  // The transactions all calls keep, through the driver.
  int Requests() {
    int before = Count(Log(), "\"stats\"");
    Send("stats");
    if (!WaitLog("\"stats\"", 5000, before + 1))
      return -1;
    std::string log = Log();
    size_t at = log.rfind("\"requests\":");
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + 11);
  }
  void Stop() {
    if (m_pid <= 0)
      return;
    Send("quit");
    close(m_in);
    m_in = -1;
    int status = WaitFor(m_pid, 15);
    EXPECT_EQ(status, 0) << ReadFile(m_dir + "/driver.out");
    m_pid = -1;
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_in = -1;
};

// A UDP socket of the test on one of the namespace's addresses.
class Udp {
 public:
  bool Bind(const char *address, uint16_t port) {
    // Not inherited by the engine: a port the test frees is free.
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    int size = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Udp() {
    if (m_fd >= 0)
      close(m_fd);
  }
  void SendTo(const std::string &data, const char *address = "10.77.0.2", uint16_t port = 5070) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // One datagram within ms, else "".
  std::string Receive(int ms, sockaddr_in *from = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
      return "";
    char buf[65536];
    socklen_t len = sizeof(sockaddr_in);
    sockaddr_in src{};
    ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (from)
      *from = src;
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

 private:
  int m_fd = -1;
};

std::string Lower(std::string text) {
  for (char &c : text)
    c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every value of a header (its full name, any letter case).
std::vector<std::string> Headers(const std::string &message, const std::string &name) {
  std::vector<std::string> out;
  std::string lower = Lower(message), key = "\r\n" + Lower(name) + ":";
  for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    size_t start = at + key.size();
    while (start < message.size() && (message[start] == ' ' || message[start] == '\t'))
      ++start;
    out.push_back(message.substr(start, message.find("\r\n", start) - start));
  }
  return out;
}

std::string Header(const std::string &message, const std::string &name) {
  std::vector<std::string> all = Headers(message, name);
  return all.empty() ? "" : all[0];
}

// The value of "name=" in text, up to one of the stop characters.
std::string Param(const std::string &text, const std::string &name, const char *stops) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos)
    return "";
  at += name.size() + 1;
  return text.substr(at, text.find_first_of(stops, at) - at);
}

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

// An answer built from a request the test received.
std::string Answer(const std::string &request, int status, const std::string &reason, const std::string &extra) {
  std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string &via : Headers(request, "Via"))
    out += "Via: " + via + "\r\n";
  out += "From: " + Header(request, "From") + "\r\n";
  std::string to = Header(request, "To");
  if (to.find("tag=") == std::string::npos && status > 100)
    to += ";tag=t" + std::to_string(status);
  out += "To: " + to + "\r\n";
  out += "Call-ID: " + Header(request, "Call-ID") + "\r\n";
  out += "CSeq: " + Header(request, "CSeq") + "\r\n";
  out += extra;
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

std::string Options(const std::string &user, const std::string &callId) {
  return "OPTIONS sip:" + user + "@10.77.0.2:5070 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.77.0.1:5090;branch=z9hG4bK" + callId + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:ping@10.77.0.1>;tag=p" + callId + "\r\n"
         "To: <sip:" + user + "@test.local>\r\n"
         "Call-ID: " + callId + "\r\n"
         "CSeq: 1 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n";
}

const char kAccount[] =
    "general:Username=alice\n"
    "general:DisplayName=Alice\n"
    "general:Domain=test.local\n";

// kamailio at 10.77.0.1:5060: registrar with digest authentication from a
// fixed password, location kept in memory, RPC on a socket in the test's dir.
class Kamailio {
 public:
  static bool Installed() { return access("/usr/sbin/kamailio", X_OK) == 0 && access("/usr/sbin/kamcmd", X_OK) == 0; }
  bool Start(const std::string &name, int minExpires, int maxExpires) {
    m_dir = ChildDir() + "/" + name;
    mkdir(m_dir.c_str(), 0700);
    m_ctl = m_dir + "/ctl";
    std::ofstream(m_dir + "/kamailio.cfg")
        << "#!KAMAILIO\n"
           "debug=2\nlog_stderror=yes\nchildren=1\n"
           "listen=udp:10.77.0.1:5060\n"
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
           "loadmodule \"auth.so\"\nloadmodule \"ctl.so\"\nloadmodule \"xlog.so\"\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "modparam(\"registrar\", \"min_expires\", "
        << minExpires << ")\nmodparam(\"registrar\", \"max_expires\", " << maxExpires
        << ")\n"
           "modparam(\"ctl\", \"binrpc\", \"unix:"
        << m_ctl
        << "\")\n"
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
    std::string cfg = m_dir + "/kamailio.cfg", log = m_dir + "/kamailio.log";
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl("/usr/sbin/kamailio", "kamailio", "-f", cfg.c_str(), "-DD", "-E", "-Y", m_dir.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && access(m_ctl.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return m_pid > 0 && access(m_ctl.c_str(), F_OK) == 0;
  }
  ~Kamailio() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (WaitFor(m_pid, 10) < 0)
        ADD_FAILURE() << "kamailio did not stop";
    }
  }
  std::string Dump() {
    std::string out = m_dir + "/dump.txt";
    WaitFor(Spawn({"/usr/sbin/kamcmd", "-s", "unix:" + m_ctl, "ul.dump"}, out.c_str()), 10);
    return ReadFile(out);
  }
  std::string Log() { return ReadFile(m_dir + "/kamailio.log"); }

 private:
  std::string m_dir, m_ctl;
  pid_t m_pid = -1;
};

// sipp playing a scenario the test writes, at an address and port of the
// namespace; ends by itself after one call.
class Sipp {
 public:
  static bool Installed() { return access("/usr/bin/sipp", X_OK) == 0; }
  bool Start(const std::string &name, const std::string &scenario, const char *address, int port) {
    m_dir = ChildDir() + "/" + name;
    mkdir(m_dir.c_str(), 0700);
    std::string file = m_dir + "/scenario.xml", log = m_dir + "/sipp.out";
    std::ofstream(file) << scenario;
    std::string portText = std::to_string(port);
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(m_dir.c_str()) != 0)
        _exit(126);
      setenv("HOME", m_dir.c_str(), 1);
      execl("/usr/bin/sipp", "sipp", "-sf", file.c_str(), "-i", address, "-p", portText.c_str(), "-m", "1",
            "-nostdin", "-timeout", "15s", "-trace_msg", static_cast<char *>(nullptr));
      _exit(127);
    }
    return m_pid > 0;
  }
  // sipp's exit status, or -1 when it had to be stopped.
  int Wait(int seconds) {
    if (m_pid <= 0)
      return -1;
    int status = WaitFor(m_pid, seconds);
    m_pid = -1;
    return status;
  }
  // What sipp sent and received.
  std::string Messages() const {
    std::string all;
    DIR *d = opendir(m_dir.c_str());
    if (!d)
      return all;
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).find("_messages.log") != std::string::npos)
        all += ReadFile(m_dir + "/" + e->d_name);
    closedir(d);
    return all;
  }
  ~Sipp() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      WaitFor(m_pid, 10);
    }
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

}  // namespace

// Each group in a namespace of its own.
TEST(SipEngine, WithKamailio) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.RegistersWithKamailio*:SipEngineChild.AWrongPassword*:SipEngineChild.KamailioVerifies*", 100);
}
TEST(SipEngine, RegistrationAgainstThePlayedRegistrar) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.Retransmits*:SipEngineChild.AnswersChallenges*:SipEngineChild.Refreshes*", 100);
}
TEST(SipEngine, ChallengesCheckedBySipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.SippVerifies*:SipEngineChild.ChallengesFromARedirected*:SipEngineChild.ClosingWhileRegistering*", 100);
}
TEST(SipEngine, DialogsAgainstSipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.ARefusedReinvite*:SipEngineChild.ACrossingReinvite*:SipEngineChild.ManyReinvites*", 100);
}
TEST(SipEngine, CallsAndTransactions) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.Invite*:SipEngineChild.Redirects*:SipEngineChild.AnUn*:SipEngineChild.PeerNames*", 100);
}
TEST(SipEngine, SubscriptionAndTransferAgainstSipp) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.MessageWaiting*:SipEngineChild.BeingTransferred*", 120);
}
TEST(SipEngine, AnswersToPeerRequests) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.Served*:SipEngineChild.Listens*", 100);
}

class SipEngineChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv(kChildVar))
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(LoopbackUp());
    const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    for (const char *a : {"10.77.0.1/32", "10.77.0.2/32", "10.77.0.3/32", "10.77.0.4/32"})
      WaitFor(Spawn({ip, "addr", "add", a, "dev", "lo"}), 10);
  }
};

// Registers through kamailio's 401, keeps the binding alive across refreshes
// shorter than the granted time, answers the proxy's OPTIONS pings without
// keeping calls, ignores requests from elsewhere, and unregisters on close.
TEST_F(SipEngineChild, RegistersWithKamailioRefreshesAndUnregisters) {
  if (!Kamailio::Installed())
    GTEST_SKIP() << "kamailio is not installed";
  Kamailio kamailio;
  ASSERT_TRUE(kamailio.Start("kam_register", 10, 20)) << kamailio.Log();
  Engine engine;
  ASSERT_TRUE(engine.Start("register", std::string(kAccount) +
                                            "general:ProxyServer=10.77.0.1\n"
                                            "general:Password=secret\n"));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 8000)) << engine.Log();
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
  Kamailio kamailio;
  ASSERT_TRUE(kamailio.Start("kam_wrong", 10, 60)) << kamailio.Log();
  Engine engine;
  ASSERT_TRUE(engine.Start("wrong", std::string(kAccount) +
                                         "general:ProxyServer=10.77.0.1\n"
                                         "general:Password=not-the-secret\n"));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,4)", 8000)) << engine.Log();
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
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.Start(name, 10, 60)) << kamailio.Log();
    Engine engine;
    ASSERT_TRUE(engine.Start(name, std::string(kAccount) + "general:ProxyServer=10.77.0.1\n"
                                                           "general:ShouldRegister=0\n"
                                                           "general:Password=" + r.password + "\n"));
    engine.Send("call 1 sip:bob@test.local 0");
    ASSERT_TRUE(engine.WaitLog("NotifyLineMessage(1,7,", 10000)) << engine.Log();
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
  ASSERT_EQ(at.size(), 4u);
  const double expected[] = {0, 0.5, 1.5, 3.5};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(at[i], expected[i], 0.3) << i;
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
  // The padded one is still a well-formed OPTIONS and is answered.
  int answers = 0;
  while (!junk.Receive(1000).empty())
    ++answers;
  EXPECT_LE(answers, 1);
  // Requests are claimed by whole alias elements only: "ali" is not alice.
  junk.SendTo(Options("ali", "prefix1"));
  EXPECT_EQ(junk.Receive(1000), "");
  junk.SendTo(Options("alice", "whole1"));
  EXPECT_EQ(junk.Receive(2000).compare(0, 11, "SIP/2.0 200"), 0);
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

namespace {

std::string FirstLine(const std::string &m) { return m.substr(0, m.find("\r\n")); }
std::string Branch(const std::string &m) {
  return Param(Header(m, "Via"), "branch", ";, ");
}
std::string Tag(const std::string &value) {
  return Param(value, "tag", ";> ");
}
int CSeqNumber(const std::string &m) { return atoi(Header(m, "CSeq").c_str()); }
std::string Method(const std::string &m) { return m.substr(0, m.find(' ')); }

// The next request of the given method within ms; other messages are kept
// in `others`.
std::string Next(Udp &udp, const std::string &method, int ms, std::vector<std::string> *others = nullptr) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    std::string got = udp.Receive(std::max(left, 1));
    if (got.empty())
      break;
    if (Method(got) == method)
      return got;
    if (others)
      others->push_back(got);
  }
  return "";
}

const char kProxyAccount[] =
    "general:Username=alice\n"
    "general:DisplayName=Alice\n"
    "general:Domain=test.local\n"
    "general:ProxyServer=10.77.0.1\n"
    "general:Password=secret\n"
    "general:ShouldRegister=0\n"
    "settings:ShouldResendSIPMessagesAfter=500\n"
    "settings:ShouldTimeOutSIPMessagesAfter=2500\n";

}  // namespace

// An own INVITE through a proxy the test plays: the 407 is acknowledged in
// the INVITE's transaction and answered once with credentials, which the ACK
// of the 2xx repeats; a 2xx from a second fork is acknowledged in its own
// dialog and that dialog ended.
TEST_F(SipEngineChild, InviteAnswersTheProxyChallengeAndEndsAnExtraFork) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("invite407", std::string(kProxyAccount) + "settings:ShouldTimeOutByeSIPMessagesAfter=1200\n"));
  engine.Send("rawinvite call407@10.77.0.2 sip:bob@test.local");
  std::string invite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(FirstLine(invite), "INVITE sip:bob@test.local SIP/2.0");
  proxy.SendTo(Answer(invite, 407, "Proxy Authentication Required",
                      "Proxy-Authenticate: Digest realm=\"test.local\", nonce=\"abc\", qop=\"auth\"\r\n"));
  std::string ack = Next(proxy, "ACK", 2000);
  ASSERT_FALSE(ack.empty());
  EXPECT_EQ(Branch(ack), Branch(invite));
  EXPECT_EQ(Tag(Header(ack, "To")), "t407");
  EXPECT_EQ(FirstLine(ack), "ACK sip:bob@test.local SIP/2.0");
  std::string second = Next(proxy, "INVITE", 2000);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(Header(second, "Proxy-Authorization").find("qop=auth"), std::string::npos);
  EXPECT_EQ(CSeqNumber(second), CSeqNumber(invite) + 1);
  EXPECT_NE(Branch(second), Branch(invite));
  EXPECT_EQ(Header(second, "Call-ID"), Header(invite, "Call-ID"));
  EXPECT_EQ(Tag(Header(second, "From")), Tag(Header(invite, "From")));

  proxy.SendTo(Answer(second, 200, "OK", "Contact: <sip:bob@10.77.0.1:5060>\r\n"));
  std::string ack2 = Next(proxy, "ACK", 2000);
  ASSERT_FALSE(ack2.empty());
  EXPECT_EQ(Tag(Header(ack2, "To")), "t200");
  EXPECT_EQ(Header(ack2, "Proxy-Authorization").empty(), false) << "the ACK of a 2xx repeats the credentials";
  EXPECT_NE(Branch(ack2), Branch(second));

  // Another fork answers 2xx too.
  std::string forked = Answer(second, 200, "OK", "Contact: <sip:bob@10.77.0.1:5060>\r\n");
  forked.replace(forked.find("tag=t200"), 8, "tag=fork2");
  proxy.SendTo(forked);
  std::string ack3 = Next(proxy, "ACK", 2000);
  ASSERT_FALSE(ack3.empty());
  EXPECT_EQ(Tag(Header(ack3, "To")), "fork2");
  std::string bye = Next(proxy, "BYE", 2000);
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(Tag(Header(bye, "To")), "fork2");
  EXPECT_EQ(Header(bye, "Call-ID"), Header(invite, "Call-ID"));

  // The fork repeats its 2xx (the ACK was lost): acknowledged again. The
  // first BYE goes unanswered: it is repeated in its transaction, and stops
  // once answered.
  proxy.SendTo(forked);
  std::vector<std::string> others;
  std::string byeAgain = Next(proxy, "BYE", 2000, &others);
  ASSERT_FALSE(byeAgain.empty());
  EXPECT_EQ(Branch(byeAgain), Branch(bye));
  EXPECT_EQ(CSeqNumber(byeAgain), CSeqNumber(bye));
  int acks = 0;
  for (const std::string &m : others)
    if (Method(m) == "ACK" && Tag(Header(m, "To")) == "fork2" && Branch(m) == Branch(ack3))
      ++acks;
  EXPECT_EQ(acks, 1) << "the repeated 2xx is acknowledged again";
  proxy.SendTo(Answer(byeAgain, 200, "OK", ""));

  // A third fork never answers its BYE: repeated at 0, 0.5 and 1.5 s, then
  // given up (the BYE time-out is 1.2 s after the last send). The answered
  // BYE of the second fork is not repeated meanwhile.
  forked.replace(forked.find("tag=fork2"), 9, "tag=fork3");
  proxy.SendTo(forked);
  int byes = 0;
  std::set<std::string> byeBranches;
  for (std::string got; !(got = Next(proxy, "BYE", 2300)).empty();) {
    EXPECT_EQ(Tag(Header(got, "To")), "fork3") << "an answered BYE is not repeated";
    byeBranches.insert(Branch(got));
    ++byes;
  }
  EXPECT_EQ(byes, 3);
  EXPECT_EQ(byeBranches.size(), 1u);
  EXPECT_TRUE(engine.WaitLog("No answer to the BYE that ended an extra answer", 1000));
}

// Redirects are followed at most five times; the ACK of each 3xx goes where
// the INVITE went, with its request URI and branch.
TEST_F(SipEngineChild, RedirectsAreCappedAndAcknowledgedInTheirTransaction) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("redirect", kProxyAccount));
  engine.Send("rawinvite callredirect@10.77.0.2 sip:carol@test.local");
  int invites = 0;
  for (;;) {
    std::string invite = Next(proxy, "INVITE", 2500);
    if (invite.empty())
      break;
    ++invites;
    ASSERT_LE(invites, 10) << "redirects never stop";
    proxy.SendTo(Answer(invite, 302, "Moved Temporarily",
                        "Contact: <sip:carol" + std::to_string(invites) + "@10.77.0.1:5060>\r\n"));
    std::string ack = Next(proxy, "ACK", 2000);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Branch(ack), Branch(invite));
    EXPECT_EQ(FirstLine(ack).substr(4), FirstLine(invite).substr(7));
  }
  EXPECT_EQ(invites, 6);
}

// A 2xx to a received INVITE that never gets its ACK ends the dialog with a
// BYE; an out-of-dialog REFER is refused with 403.
TEST_F(SipEngineChild, AnUnacknowledgedAnswerEndsWithBye) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("noack", kProxyAccount));
  std::string invite =
      "INVITE sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKnoack1\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:dave@test.local>;tag=dave1\r\n"
      "To: <sip:alice@test.local>\r\n"
      "Call-ID: noack@10.77.0.1\r\n"
      "CSeq: 7 INVITE\r\n"
      "Contact: <sip:dave@10.77.0.1:5060>\r\n"
      "Content-Length: 0\r\n\r\n";
  proxy.SendTo(invite);
  std::vector<std::string> seen;
  ASSERT_FALSE(Next(proxy, "SIP/2.0", 2000, &seen).empty());
  engine.Send("rawcmd noack@10.77.0.1 3");
  int oks = 0;
  std::string bye;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && bye.empty()) {
    std::string got = proxy.Receive(500);
    if (got.compare(0, 11, "SIP/2.0 200") == 0)
      ++oks;
    else if (Method(got) == "BYE")
      bye = got;
  }
  EXPECT_GE(oks, 3) << "the 200 is retransmitted while no ACK comes";
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(FirstLine(bye), "BYE sip:dave@10.77.0.1:5060 SIP/2.0");
  EXPECT_EQ(Tag(Header(bye, "To")), "dave1");
  proxy.SendTo(Answer(bye, 200, "OK", ""));

  proxy.SendTo("REFER sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKrefer1\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:dave@test.local>;tag=dave2\r\n"
               "To: <sip:alice@test.local>\r\n"
               "Call-ID: refer@10.77.0.1\r\n"
               "CSeq: 1 REFER\r\n"
               "Contact: <sip:dave@10.77.0.1:5060>\r\n"
               "Refer-To: <sip:erin@test.local>\r\n"
               "Content-Length: 0\r\n\r\n");
  std::string answer;
  for (std::string got; answer.empty() && !(got = proxy.Receive(2000)).empty();)
    if (Header(got, "Call-ID") == "refer@10.77.0.1")
      answer = got;
  EXPECT_EQ(FirstLine(answer), "SIP/2.0 403 Forbidden");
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
  ASSERT_TRUE(second.WaitLog("NotifyRegisterForProxyID(0,2)", 3000));
  auto granted = Clock::now();
  std::string refresh = Next(registrar, "REGISTER", 5000);
  ASSERT_FALSE(refresh.empty());
  double after = std::chrono::duration<double>(Clock::now() - granted).count();
  EXPECT_GT(after, 1.5);
  EXPECT_LT(after, 3.0) << "refreshed half-way through the 4 s granted";
  // The registrar falls silent: once the 4 s are over the account shows as
  // timed out, not as registered.
  ASSERT_TRUE(second.WaitLog("NotifyRegisterForProxyID(0,5)", 9000)) << second.Log();
}

// Names a peer puts in its Vias, Contact and Record-Route are never looked up
// on the engine's thread: with a DNS server that swallows every query, the
// 100 still leaves at once, to the address the INVITE came from.
TEST_F(SipEngineChild, PeerNamesAreNeverLookedUp) {
  const int kVias = 20;
  Udp dns;
  ASSERT_TRUE(dns.Bind("10.77.0.4", 53));
  ASSERT_NO_FATAL_FAILURE(HostsFromFilesAndDnsOnly(ChildDir()));
  ASSERT_NO_FATAL_FAILURE(BindFile(ChildDir(), "/etc/resolv.conf", "nameserver 10.77.0.4\noptions attempts:2\n"));
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("slowdns", std::string(kProxyAccount) + "DNS:PrimaryDNSServer=10.77.0.4\n"));
  std::string invite = "INVITE sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP proxy.slow.test:5060;branch=z9hG4bKslow0\r\n";
  for (int i = 1; i < kVias; ++i)
    invite += "Via: SIP/2.0/UDP hop" + std::to_string(i) + ".slow.test;branch=z9hG4bKhop" + std::to_string(i) + "\r\n";
  invite += "Record-Route: <sip:rr.slow.test;lr>\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:frank@test.local>;tag=frank1\r\n"
            "To: <sip:alice@test.local>\r\n"
            "Call-ID: slowdns@10.77.0.1\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:frank@contact.slow.test>\r\n"
            "Content-Length: 0\r\n\r\n";
  auto sent = Clock::now();
  proxy.SendTo(invite);
  std::string trying = proxy.Receive(3000);
  double took = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_EQ(FirstLine(trying), "SIP/2.0 100 Trying");
  EXPECT_LT(took, 0.5);
  EXPECT_EQ(dns.Receive(1000), "") << "a DNS query went out";
}

namespace {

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

namespace {

// A request of the peer at 10.77.0.1:5090 for alice; the Via's sent-by and
// its parameters as given, the branch made from the Call-ID.
std::string Request(const std::string &method, const std::string &callId, const std::string &sentBy,
                    const std::string &extra = "", const std::string &body = "", const std::string &toTag = "",
                    int cseq = 1) {
  return method + " sip:alice@10.77.0.2:5070 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + sentBy + ";branch=z9hG4bK" + callId + method + std::to_string(cseq) + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:dave@test.local>;tag=f" + callId + "\r\n"
         "To: <sip:alice@test.local>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
         "Call-ID: " + callId + "\r\n"
         "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
         "Contact: <sip:dave@10.77.0.1:5090>\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first answer to the Call-ID within ms, else "".
std::string AnswerTo(Udp &udp, const std::string &callId, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    std::string got = udp.Receive(std::max(left, 1));
    if (got.empty())
      break;
    if (got.compare(0, 8, "SIP/2.0 ") == 0 && Header(got, "Call-ID") == callId)
      return got;
  }
  return "";
}

}  // namespace

// A top Via with a bare "rport" gets the source port and address back, in
// answers of a call and in those sent without one; without "rport" the Via
// is left as it came when its sent-by is the source.
TEST_F(SipEngineChild, ServedRportIsFilledWithTheSource) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("rport", kProxyAccount));
  struct Case {
    const char *method, *sentBy, *rport, *received;
  } cases[] = {
      {"OPTIONS", "10.77.0.1:5060;rport", "5090", "10.77.0.1"},
      {"OPTIONS", "10.77.0.1:5090;rport", "5090", "10.77.0.1"},
      {"OPTIONS", "10.77.0.3:5060;rport", "5090", "10.77.0.1"},
      {"OPTIONS", "10.77.0.1:5090", "", ""},
      {"INVITE", "10.77.0.1:5060;rport", "5090", "10.77.0.1"},
      {"INVITE", "10.77.0.3;rport", "5090", "10.77.0.1"},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.sentBy);
    std::string id = "rport" + std::to_string(index++);
    peer.SendTo(Request(c.method, id, c.sentBy));
    std::string answer = AnswerTo(peer, id, 3000);
    ASSERT_FALSE(answer.empty()) << "no answer at the source port";
    std::string via = Header(answer, "Via");
    EXPECT_EQ(Param(via, "rport", ";, "), c.rport) << via;
    EXPECT_EQ(Param(via, "received", ";, "), c.received) << via;
    EXPECT_EQ(Param(via, "branch", ";, "), "z9hG4bK" + id + c.method + "1") << via;
  }
}

namespace {

// An incoming INVITE of the peer at 10.77.0.1:5090, rung: the 180's To tag.
std::string Ring(Udp &peer, const std::string &callId) {
  peer.SendTo(Request("INVITE", callId, "10.77.0.1:5090"));
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    std::string got = AnswerTo(peer, callId, 3000);
    if (got.empty())
      break;
    if (got.compare(0, 11, "SIP/2.0 180") == 0)
      return Tag(Header(got, "To"));
  }
  return "";
}

}  // namespace

// A REFER the engine will not act on is refused at once, not accepted and
// left without NOTIFYs: outside any dialog, naming a dialog the phone does
// not have, or in the dialog of a line that is only ringing.
TEST_F(SipEngineChild, ServedReferIsRefusedWhenNoTransferWouldFollow) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("referno", kProxyAccount));
  std::string tag = Ring(peer, "ringing1");
  ASSERT_FALSE(tag.empty()) << engine.Log();
  struct Case {
    std::string callId, toTag;
    const char *status;
  } cases[] = {
      {"referout1", "", "SIP/2.0 403 "},
      {"ringing1", "", "SIP/2.0 481 "},
      {"ringing1", "not" + tag, "SIP/2.0 481 "},
      {"referelse1", "t1", "SIP/2.0 481 "},
      {"ringing1", tag, "SIP/2.0 603 "},
  };
  int cseq = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.callId + " to-tag " + c.toTag);
    peer.SendTo(Request("REFER", c.callId, "10.77.0.1:5090", "Refer-To: <sip:erin@test.local>\r\n", "", c.toTag,
                        cseq++));
    std::string answer;
    for (std::string got; answer.empty() && !(got = AnswerTo(peer, c.callId, 3000)).empty();)
      if (Header(got, "CSeq").find("REFER") != std::string::npos)
        answer = got;
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
  }
  EXPECT_EQ(engine.Log().find("NOTIFY sip:"), std::string::npos) << "no transfer progress is reported";
}

// The answer to OPTIONS says what the phone takes, from a call and without
// one: the methods, SDP bodies and the Replaces extension.
TEST_F(SipEngineChild, ServedOptionsListMethodsBodiesAndExtensions) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("options", kProxyAccount));
  std::string tag = Ring(peer, "ringing2");
  ASSERT_FALSE(tag.empty()) << engine.Log();
  struct Case {
    const char *what;
    std::string callId, toTag;
  } cases[] = {
      {"outside a dialog", "options1", ""},
      {"in a dialog", "ringing2", tag},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    peer.SendTo(Request("OPTIONS", c.callId, "10.77.0.1:5090", "Accept: application/sdp\r\n", "", c.toTag, 2));
    std::string answer;
    for (std::string got; answer.empty() && !(got = AnswerTo(peer, c.callId, 3000)).empty();)
      if (Header(got, "CSeq").find("OPTIONS") != std::string::npos)
        answer = got;
    ASSERT_EQ(answer.substr(0, 12), "SIP/2.0 200 ") << answer;
    std::string allow = Header(answer, "Allow");
    for (const char *method : {"INVITE", "ACK", "BYE", "CANCEL", "OPTIONS"})
      EXPECT_NE(allow.find(method), std::string::npos) << allow;
    EXPECT_EQ(Header(answer, "Accept"), "application/sdp") << answer;
    std::vector<std::string> supported = Headers(answer, "Supported");
    std::vector<std::string> compact = Headers(answer, "k");
    supported.insert(supported.end(), compact.begin(), compact.end());
    ASSERT_EQ(supported.size(), 1u) << answer;
    EXPECT_NE(Lower(supported[0]).find("replaces"), std::string::npos) << answer;
  }
}

namespace {

const char kSdp[] =
    "v=0\r\n"
    "o=dave 1 1 IN IP4 10.77.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 10.77.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// Subscription-State without blanks, in lower case.
std::string SubscriptionState(const std::string &message) {
  std::string out;
  for (char c : Lower(Header(message, "Subscription-State")))
    if (c != ' ' && c != '\t')
      out += c;
  return out;
}

}  // namespace

// A connected call is transferred by the far end: the NOTIFYs that report
// the placed call say for how long the subscription stands while it is
// active, and the last one ends it.
TEST_F(SipEngineChild, ServedTransferReportsCarryTheSubscriptionTime) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("xfernotify", kProxyAccount));
  engine.Send("select 1");
  engine.Send("call 1 sip:dave@test.local");
  std::string invite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(invite.empty()) << engine.Log();
  std::string ok =
      Answer(invite, 200, "OK", "Contact: <sip:dave@10.77.0.1:5060>\r\nContent-Type: application/sdp\r\n");
  auto withSdp = [](std::string answer) {
    return answer.replace(answer.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(strlen(kSdp))) +
           kSdp;
  };
  proxy.SendTo(withSdp(ok));
  ASSERT_FALSE(Next(proxy, "ACK", 3000).empty());
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 5000)) << engine.Log();

  const std::string callId = Header(invite, "Call-ID");
  std::string contact = Header(invite, "Contact");
  size_t open = contact.find('<') + 1;
  proxy.SendTo("REFER " + contact.substr(open, contact.find('>') - open) + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKxfer1\r\n"
               "Max-Forwards: 70\r\n"
               "From: " + Header(ok, "To") + "\r\n"
               "To: " + Header(invite, "From") + "\r\n"
               "Call-ID: " + callId + "\r\n"
               "CSeq: 1 REFER\r\n"
               "Contact: <sip:dave@10.77.0.1:5060>\r\n"
               "Refer-To: <sip:erin@test.local>\r\n"
               "Content-Length: 0\r\n\r\n");
  // The call is put on hold, the transfer target rings, then is busy; every
  // NOTIFY is answered.
  std::vector<std::string> notifies;
  std::string referAnswer, target;
  bool busy = false;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (notifies.empty() || SubscriptionState(notifies.back()).find("terminated") != 0)) {
    std::string got = proxy.Receive(500);
    if (got.compare(0, 8, "SIP/2.0 ") == 0 && Header(got, "CSeq") == "1 REFER") {
      referAnswer = got;
    } else if (Method(got) == "INVITE" && Header(got, "Call-ID") == callId) {
      proxy.SendTo(
          withSdp(Answer(got, 200, "OK", "Contact: <sip:dave@10.77.0.1:5060>\r\nContent-Type: application/sdp\r\n")));
    } else if (Method(got) == "INVITE") {
      target = got;
      proxy.SendTo(Answer(got, busy ? 486 : 180, busy ? "Busy Here" : "Ringing", ""));
    } else if (Method(got) == "NOTIFY" && Header(got, "Call-ID") == callId) {
      proxy.SendTo(Answer(got, 200, "OK", ""));
      if (notifies.empty() || Header(notifies.back(), "CSeq") != Header(got, "CSeq"))
        notifies.push_back(got);
      if (got.find("SIP/2.0 180") != std::string::npos && !busy && !target.empty()) {
        busy = true;
        proxy.SendTo(Answer(target, 486, "Busy Here", ""));
      }
    }
  }
  EXPECT_EQ(FirstLine(referAnswer), "SIP/2.0 202 Accepted");
  ASSERT_FALSE(notifies.empty()) << engine.Log();
  bool active = false;
  for (const std::string &n : notifies) {
    std::string state = SubscriptionState(n);
    SCOPED_TRACE(state);
    if (state.find("terminated") == 0)
      continue;
    active = true;
    EXPECT_TRUE(state.find("active") == 0 || state.find("pending") == 0);
    EXPECT_GT(atoi(Param(state, "expires", ";").c_str()), 0) << "an active subscription says how long it stands";
  }
  EXPECT_TRUE(active) << "the ringing was reported";
  EXPECT_EQ(SubscriptionState(notifies.back()), "terminated;reason=noresource");
  EXPECT_NE(notifies.back().find("SIP/2.0 486"), std::string::npos) << notifies.back();
}

// A request that needs an extension the phone lacks is refused with 420 and
// the tags it does not know; an INVITE whose body is not SDP gets 415 and the
// type it takes. Outside a dialog and in one.
TEST_F(SipEngineChild, ServedRequestsNeedingWhatThePhoneLacksAreRefused) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("require", kProxyAccount));
  std::string tag = Ring(peer, "ringing3");
  ASSERT_FALSE(tag.empty()) << engine.Log();
  const std::string sdp = kSdp;
  struct Case {
    const char *method;
    std::string callId, toTag, extra, body;
    const char *status, *unsupported, *accept;
  } cases[] = {
      {"INVITE", "req1", "", "Require: 100rel\r\n", "", "420", "100rel", ""},
      {"INVITE", "req2", "", "Require: 100rel, precondition\r\nRequire: timer\r\n", "", "420",
       "100rel, precondition, timer", ""},
      {"OPTIONS", "req3", "", "Require: foo\r\n", "", "420", "foo", ""},
      {"OPTIONS", "ringing3", tag, "Require: 100rel\r\n", "", "420", "100rel", ""},
      {"INVITE", "req4", "", "Content-Type: text/plain\r\n", "hello", "415", "", "application/sdp"},
      {"INVITE", "req5", "", "Content-Type: multipart/mixed;boundary=b1\r\n",
       "--b1\r\nContent-Type: application/sdp\r\n\r\n" + sdp + "--b1--\r\n", "415", "", "application/sdp"},
      // What the phone reads is not refused.
      {"INVITE", "req6", "", "Content-Type: Application/SDP\r\n", sdp, "100", "", ""},
      {"INVITE", "req7", "", "Require: replaces\r\nContent-Type: application/sdp\r\n", sdp, "100", "", ""},
  };
  int cseq = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.callId + " " + c.extra);
    peer.SendTo(Request(c.method, c.callId, "10.77.0.1:5090", c.extra, c.body, c.toTag, cseq++));
    std::string answer;
    for (std::string got; answer.empty() && !(got = AnswerTo(peer, c.callId, 3000)).empty();)
      if (Header(got, "CSeq").find(c.method) != std::string::npos)
        answer = got;
    EXPECT_EQ(answer.substr(0, 12), std::string("SIP/2.0 ") + c.status + " ") << answer;
    EXPECT_EQ(Header(answer, "Unsupported"), c.unsupported) << answer;
    EXPECT_EQ(Header(answer, "Accept"), c.accept) << answer;
  }
}

// Another program holds the SIP port: the engine listens on the next free
// one of the few after it, says which, and puts it in its Via and Contact.
// With all of them held it goes no further but starts over, and takes the
// first one that comes free.
TEST_F(SipEngineChild, ListensOnTheNextFreePortWhenItsOwnIsTaken) {
  {
    Udp taken, proxy;
    ASSERT_TRUE(taken.Bind("10.77.0.2", 5070));
    ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start("porttaken", kProxyAccount, {}, false));
    ASSERT_TRUE(engine.WaitLog("Established SIP protocol listen on: 10.77.0.2:5071 (port 5070 is in use)", 5000))
        << engine.Log();
    engine.Send("rawinvite porttaken@10.77.0.2 sip:bob@test.local");
    std::string invite = Next(proxy, "INVITE", 3000);
    ASSERT_FALSE(invite.empty()) << engine.Log();
    EXPECT_NE(Header(invite, "Via").find("10.77.0.2:5071"), std::string::npos) << invite;
    EXPECT_NE(Header(invite, "Contact").find("10.77.0.2:5071"), std::string::npos) << invite;
    Udp peer;
    ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
    peer.SendTo(Options("alice", "moved1"), "10.77.0.2", 5071);
    EXPECT_EQ(AnswerTo(peer, "moved1", 3000).substr(0, 12), "SIP/2.0 200 ");
  }
  std::vector<std::unique_ptr<Udp>> all;
  for (uint16_t port = 5070; port < 5080; ++port) {
    all.emplace_back(new Udp);
    ASSERT_TRUE(all.back()->Bind("10.77.0.2", port)) << port;
  }
  Engine engine;
  ASSERT_TRUE(engine.Start("alltaken", kProxyAccount, {}, false));
  ASSERT_TRUE(engine.WaitLog("Attempting SIP protocol listen on: 10.77.0.2:5079", 10000)) << engine.Log();
  ASSERT_TRUE(engine.WaitLog("Attempting SIP protocol listen on: 10.77.0.2:5070", 5000)) << "starts over";
  all[4].reset();
  ASSERT_TRUE(engine.WaitLog("Established SIP protocol listen on: 10.77.0.2:5074 (port 5070 is in use)", 15000))
      << engine.Log();
  EXPECT_EQ(engine.Log().find("10.77.0.2:5080"), std::string::npos) << "beyond the range";
}

namespace {

const char kDirectDial[] =
    "general:Username=alice\n"
    "general:DisplayName=Alice\n"
    "general:Domain=10.77.0.2\n"
    "general:DirectDialIP=1\n"
    "general:ShouldRegister=0\n"
    "hosts:ListenRTTPAddress=10.77.0.2\n";

// The time stamp ("t") of the first log line at or after `from` that holds
// every one of the needles; npos when none does.
size_t FindLogLine(const std::string &log, std::initializer_list<const char *> needles, size_t from,
                   long long *t = nullptr) {
  for (size_t at = log.find("{\"t\":", from); at != std::string::npos; at = log.find("{\"t\":", at + 1)) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    bool all = true;
    for (const char *n : needles)
      all = all && line.find(n) != std::string::npos;
    if (all) {
      if (t)
        *t = atoll(line.c_str() + 5);
      return at;
    }
  }
  return std::string::npos;
}

}  // namespace

// sipp as the callee refuses the phone's hold re-INVITE. The call stays up:
// after a 488 the line is connected again and the user holds once more;
// after a 491 the phone sends the re-INVITE again by itself, 2.1 to 4 s
// later as it made the call. Either way the hold then succeeds and the
// hang-up sends the BYE that sipp waits for.
TEST_F(SipEngineChild, ARefusedReinviteKeepsTheCall) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  struct Row {
    const char *status;
    bool userRetries;
  } rows[] = {{"488 Not Acceptable Here", true}, {"491 Request Pending", false}};
  int index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.status);
    std::string name = "refused" + std::to_string(index++);
    const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
    const std::string sdp = SippAudioSdp("bob", 1, "[media_port]", "0");
    std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                           "  <recv request=\"INVITE\"/>\n" +
                           SippReply("200 OK", "b1", contact, sdp) +
                           "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                           SippReply(r.status, "", contact) +
                           "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                           SippReply("200 OK", "", contact, SippAudioSdp("bob", 2, "[media_port]", "0", "a=recvonly\n")) +
                           "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + SippReply("200 OK") +
                           "</scenario>\n";
    Sipp bob;
    ASSERT_TRUE(bob.Start(name + "_sipp", scenario, "10.77.0.3", 5080));
    Engine engine;
    ASSERT_TRUE(engine.Start(name, kDirectDial));
    engine.Send("select 1");
    engine.Send("call 1 sip:bob@10.77.0.3:5080");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 8000)) << engine.Log() << bob.Messages();
    engine.Send("select -1");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,17,", 3000)) << engine.Log();
    std::string code = std::string(r.status).substr(0, 3);
    ASSERT_TRUE(engine.WaitLog("SIP/2.0 " + code, 5000)) << engine.Log();
    if (r.userRetries) {
      // Connected again, with the focus back; holding again is up to the user.
      ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 3000, 2)) << engine.Log();
      EXPECT_TRUE(engine.WaitLog("NotifyRequestLineSelect(1,", 1000)) << engine.Log();
      engine.Send("select -1");
    }
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,18,", 8000)) << engine.Log() << bob.Messages();
    std::string log = engine.Log();
    long long refused = 0, again = 0;
    size_t at = FindLogLine(log, {"RECEIVE <<", ("SIP/2.0 " + code).c_str()}, 0, &refused);
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_NE(FindLogLine(log, {"SEND >>", "INVITE sip:bob@10.77.0.3:5080"}, at, &again), std::string::npos) << log;
    if (!r.userRetries) {
      EXPECT_GE(again - refused, 2100) << "retried too early";
      EXPECT_LE(again - refused, 4000 + 600) << "retried too late";
      EXPECT_EQ(Count(log, "NotifyLineState(1,0,16,"), 1) << "the 491 is not shown on the line";
    }
    engine.Send("hangup 1");
    EXPECT_TRUE(engine.WaitLog("NotifyLineHungUp(1)", 5000)) << engine.Log();
    EXPECT_EQ(bob.Wait(10), 0) << "sipp got no BYE: " << bob.Messages();
  }
}

// The peer's re-INVITE crosses the phone's own (hold): the peer is told to
// try later (491) and the call stays up; the phone's re-INVITE then goes
// through and the hang-up still sends a BYE.
TEST_F(SipEngineChild, ACrossingReinviteIsAskedToWait) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("crossing", kProxyAccount));
  engine.Send("select 1");
  engine.Send("call 1 sip:dave@test.local");
  std::string invite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(invite.empty()) << engine.Log();
  auto withSdp = [](std::string answer) {
    return answer.replace(answer.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(strlen(kSdp))) +
           kSdp;
  };
  const std::string sdpType = "Contact: <sip:dave@10.77.0.1:5060>\r\nContent-Type: application/sdp\r\n";
  std::string ok = Answer(invite, 200, "OK", sdpType);
  proxy.SendTo(withSdp(ok));
  ASSERT_FALSE(Next(proxy, "ACK", 3000).empty());
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 5000)) << engine.Log();

  engine.Send("select -1");
  std::string hold = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(hold.empty()) << engine.Log();
  std::string contact = Header(invite, "Contact");
  size_t open = contact.find('<') + 1;
  std::string theirs = "INVITE " + contact.substr(open, contact.find('>') - open) + " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKcross1\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: " + Header(ok, "To") + "\r\n"
                       "To: " + Header(invite, "From") + "\r\n"
                       "Call-ID: " + Header(invite, "Call-ID") + "\r\n"
                       "CSeq: 7 INVITE\r\n"
                       "Contact: <sip:dave@10.77.0.1:5060>\r\n"
                       "Content-Type: application/sdp\r\n"
                       "Content-Length: " + std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
  proxy.SendTo(theirs);
  std::string refusal;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (refusal.empty() && Clock::now() < deadline) {
    std::string got = proxy.Receive(500);
    if (got.compare(0, 8, "SIP/2.0 ") == 0 && Header(got, "CSeq") == "7 INVITE" && got.compare(8, 3, "100") != 0)
      refusal = got;
  }
  EXPECT_EQ(FirstLine(refusal), "SIP/2.0 491 Request Pending") << engine.Log();

  // The phone's own re-INVITE completes; the call is held, not ended.
  proxy.SendTo(withSdp(Answer(hold, 200, "OK", sdpType)));
  ASSERT_FALSE(Next(proxy, "ACK", 3000).empty()) << engine.Log();
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,18,", 5000)) << engine.Log();
  engine.Send("hangup 1");
  std::string bye = Next(proxy, "BYE", 5000);
  ASSERT_FALSE(bye.empty()) << engine.Log();
  proxy.SendTo(Answer(bye, 200, "OK", ""));
  EXPECT_TRUE(engine.WaitLog("NotifyLineHungUp(1)", 5000)) << engine.Log();
}

// Hold and resume many times against sipp: the finished re-INVITE
// transactions go once their timers ran (64 T1, here 6.4 s), so the call
// keeps a handful of transactions, not one per re-INVITE.
TEST_F(SipEngineChild, ManyReinvitesLeaveNoTransactionsBehind) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
  const std::string sdp = SippAudioSdp("bob", 1, "[media_port]", "0");
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee\">\n"
                         "  <recv request=\"INVITE\"/>\n" +
                         SippReply("200 OK", "b1", contact, sdp) +
                         "  <recv request=\"ACK\"/>\n  <label id=\"1\"/>\n"
                         "  <recv request=\"BYE\" optional=\"true\" next=\"2\"/>\n  <recv request=\"INVITE\"/>\n" +
                         SippReply("200 OK", "", contact, sdp) + "  <recv request=\"ACK\" next=\"1\"/>\n  <label id=\"2\"/>\n" +
                         SippReply("200 OK") + "</scenario>\n";
  Sipp bob;
  ASSERT_TRUE(bob.Start("many_sipp", scenario, "10.77.0.3", 5080));
  Engine engine;
  ASSERT_TRUE(engine.Start("many", std::string(kDirectDial) + "settings:ShouldResendSIPMessagesAfter=100\n", {"--quiet"}));
  engine.Send("select 1");
  engine.Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 8000)) << engine.Log();
  const int kCycles = 40;
  for (int i = 1; i <= kCycles; ++i) {
    engine.Send("select -1");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,18,", 3000, i)) << i;
    engine.Send("select 1");
    ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 3000, i + 1)) << i;
  }
  int requests = engine.Requests();
  EXPECT_GE(requests, 2 * kCycles) << "all re-INVITEs are still within their timers";
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (requests = engine.Requests()) > 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(requests, 2) << "finished transactions are kept";
  // The call is still up.
  engine.Send("hangup 1");
  EXPECT_TRUE(engine.WaitLog("NotifyLineHungUp(1)", 5000)) << engine.Log();
  EXPECT_EQ(bob.Wait(10), 0) << "sipp got no BYE";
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

// A flood of NOTIFYs outside any dialog, each under its own Call-ID, is all
// answered and leaves the call table room for a call; a retransmission of
// one, old or recent, gets the same answer again.
TEST_F(SipEngineChild, ServedRequestsWithoutADialogLeaveRoomForCalls) {
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  Engine engine;
  ASSERT_TRUE(engine.Start("flood", kProxyAccount, {"--quiet"}));
  const int kRequests = 600;
  const std::string event = "Event: presence\r\nSubscription-State: active\r\n";
  std::map<std::string, int> statuses;
  for (int i = 0; i < kRequests; ++i) {
    std::string id = "flood" + std::to_string(i);
    peer.SendTo(Request("NOTIFY", id, "10.77.0.1:5090", event));
    std::string answer = AnswerTo(peer, id, 3000);
    ++statuses[answer.empty() ? "none" : answer.substr(8, 3)];
  }
  EXPECT_EQ(statuses["200"], kRequests) << "503: " << statuses["503"] << ", none: " << statuses["none"];
  for (const char *id : {"flood0", "flood599"}) {
    SCOPED_TRACE(id);
    peer.SendTo(Request("NOTIFY", id, "10.77.0.1:5090", event));
    EXPECT_EQ(AnswerTo(peer, id, 3000).substr(0, 12), "SIP/2.0 200 ");
  }
  EXPECT_FALSE(Ring(peer, "floodcall").empty()) << "the INVITE after the flood is not rung";
}

namespace {

// A header's value in a message as the engine's log holds it (lines end in
// an escaped CR LF).
std::string LoggedHeader(const std::string &line, const std::string &name) {
  size_t at = line.find("\\r\\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  at += 4 + name.size() + 2;
  return line.substr(at, line.find("\\r\\n", at) - at);
}

// The engine's log lines that sent (or received) a message whose first line
// starts with `start`, with their time stamps; a retransmission (same CSeq)
// is left out.
std::vector<std::pair<long long, std::string>> Messages(const std::string &log, const char *direction,
                                                        const std::string &start) {
  std::vector<std::pair<long long, std::string>> out;
  std::set<std::string> seen;
  for (size_t at = 0; (at = FindLogLine(log, {direction}, at)) != std::string::npos; ++at) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    size_t first = line.find("\\r\\n", line.find(direction));
    if (first != std::string::npos && line.compare(first + 4, start.size(), start) == 0 &&
        seen.insert(LoggedHeader(line, "CSeq")).second)
      out.emplace_back(atoll(line.c_str() + 5), line);
  }
  return out;
}

}  // namespace

// sipp as the account's proxy and voice-mail server: the first SUBSCRIBE is
// challenged and sent again with credentials sipp checks; the 200 grants 4 s
// and a NOTIFY says messages wait without counts, which lights the lamp. The
// subscription is renewed in its dialog before the 4 s run out, and the close
// ends it with Expires 0.
TEST_F(SipEngineChild, MessageWaitingSubscribesRenewsAndEnds) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippReply;
  const std::string granted = "Expires: 4\nContact: <sip:vm@10.77.0.1:5060>\n";
  std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voice mail\">\n"
      "  <recv request=\"SUBSCRIBE\"/>\n" +
      SippReply("401 Unauthorized", "c1", "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"mw1\", qop=\"auth\"\n") +
      "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
      "      <verifyauth assign_to=\"valid\" username=\"alice\" password=\"secret\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"phone\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"target\"/>\n"
      "    </action>\n  </recv>\n"
      "  <nop hide=\"true\" test=\"valid\" next=\"good\"/>\n" +
      SippReply("403 Forbidden") + "  <nop hide=\"true\" next=\"end\"/>\n  <label id=\"good\"/>\n" +
      SippReply("200 OK", "n1", granted) +
      "  <send><![CDATA[\n\nNOTIFY [$target] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "Max-Forwards: 70\nFrom: <sip:alice@test.local>;tag=n1\nTo: [$phone]\nCall-ID: [call_id]\n"
      "CSeq: 1 NOTIFY\nContact: <sip:vm@10.77.0.1:5060>\nEvent: message-summary\n"
      "Subscription-State: active;expires=4\nContent-Type: application/simple-message-summary\n"
      "Content-Length: [len]\n\nMessages-Waiting: yes\nMessage-Account: sip:alice@test.local\n]]></send>\n"
      "  <recv response=\"200\"/>\n"
      "  <label id=\"renew\"/>\n"
      "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
      "      <ereg regexp=\"^ *0 *$\" search_in=\"hdr\" header=\"Expires:\" assign_to=\"gone\"/>\n"
      "    </action>\n  </recv>\n" +
      SippReply("200 OK", "", granted) + "  <nop hide=\"true\" test=\"gone\" next=\"end\"/>\n"
      "  <nop hide=\"true\" next=\"renew\"/>\n  <label id=\"end\"/>\n</scenario>\n";
  Sipp server;
  ASSERT_TRUE(server.Start("mwi_sipp", scenario, "10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("mwi", std::string(kProxyAccount) + "general:VoiceMailServer=sip:vm@test.local\n"));
  // Waiting, no counts: the lamp's flag is set.
  ASSERT_TRUE(engine.WaitLog("NotifyMWIInformation(0,0,0,1,0,0)", 8000)) << engine.Log() << server.Messages();
  ASSERT_TRUE(engine.WaitLog("SUBSCRIBE sip:vm@10.77.0.1:5060", 6000)) << engine.Log() << server.Messages();

  std::string log = engine.Log();
  auto sent = Messages(log, "SEND >>", "SUBSCRIBE sip:");
  auto got = Messages(log, "RECEIVE <<", "SIP/2.0 200");
  ASSERT_GE(sent.size(), 3u) << log;
  const std::string &first = sent[0].second, &renewal = sent[2].second;
  EXPECT_NE(first.find("\\r\\nSUBSCRIBE sip:vm@test.local SIP/2.0\\r\\n"), std::string::npos) << first;
  for (const std::string *m : {&first, &renewal}) {
    EXPECT_NE(m->find("Event: message-summary\\r\\n"), std::string::npos) << *m;
    EXPECT_NE(m->find("Accept: application/simple-message-summary\\r\\n"), std::string::npos) << *m;
  }
  EXPECT_NE(sent[1].second.find("Authorization: Digest"), std::string::npos) << sent[1].second;
  // The renewal is of the same dialog, sent before the grant ran out.
  EXPECT_EQ(LoggedHeader(renewal, "Call-ID"), LoggedHeader(first, "Call-ID"));
  EXPECT_NE(LoggedHeader(renewal, "To").find(";tag=n1"), std::string::npos) << renewal;
  long long grantedAt = -1;
  for (const auto &g : got)
    if (g.second.find(" SUBSCRIBE\\r\\n") != std::string::npos && g.first < sent[2].first)
      grantedAt = g.first;
  ASSERT_GE(grantedAt, 0) << log;
  EXPECT_LT(sent[2].first - grantedAt, 4000) << "renewed after the subscription ran out";

  // Closed between renewals (a renewal still under way is ended once
  // answered, after the close was reported).
  ASSERT_TRUE(engine.WaitLog("RECEIVE << 10.77.0.1:5060\\r\\nSIP/2.0 200 OK", 3000, 2)) << engine.Log();
  engine.Send("close");
  ASSERT_TRUE(engine.WaitLog("NotifyProtocolShutdownOk()", 8000)) << engine.Log();
  log = engine.Log();
  sent = Messages(log, "SEND >>", "SUBSCRIBE sip:");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().second.find("Expires: 0\\r\\n"), std::string::npos) << log;
  EXPECT_LT(FindLogLine(log, {"SEND >>", "Expires: 0\\r\\n"}, 0), log.find("NotifyProtocolShutdownOk()"));
  EXPECT_EQ(server.Wait(10), 0) << server.Messages();
}

// sipp called by the phone transfers it to carol with Replaces (an attended
// transfer): the INVITE to carol names the dialog to replace, unescaped. The
// phone puts sipp on hold meanwhile, before or after its 202.
TEST_F(SipEngineChild, BeingTransferredWithReplacesInvitesTheTargetWithIt) {
  if (!Sipp::Installed())
    GTEST_SKIP() << "sipp is not installed";
  using sipp_scenario::SippAudioSdp;
  using sipp_scenario::SippReply;
  const std::string contact = "Contact: <sip:bob@10.77.0.3:5080>\n";
  const std::string sdp = SippAudioSdp("bob", 1, "[media_port]", "0");
  std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"transferor\">\n"
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"phone\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"target\"/>\n"
      "    </action>\n  </recv>\n" +
      SippReply("200 OK", "b1", contact, sdp) +
      "  <recv request=\"ACK\"/>\n"
      "  <send><![CDATA[\n\nREFER [$target] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "Max-Forwards: 70\nFrom: <sip:bob@10.77.0.3:5080>;tag=b1\nTo: [$phone]\nCall-ID: [call_id]\n"
      "CSeq: 1 REFER\n" + contact +
      "Refer-To: <sip:carol@10.77.0.4:5080?Replaces=3f9a%4010.77.0.9%3Bto-tag%3Dc7%3Bfrom-tag%3Db9>\n"
      "Referred-By: <sip:bob@10.77.0.3:5080>\nContent-Length: 0\n\n]]></send>\n"
      "  <recv response=\"202\" optional=\"true\"/>\n"
      "  <recv request=\"INVITE\"/>\n" +
      SippReply("200 OK", "", contact, SippAudioSdp("bob", 2, "[media_port]", "0", "a=recvonly\n")) +
      "  <recv response=\"202\" optional=\"true\"/>\n"
      "  <recv request=\"ACK\"/>\n</scenario>\n";
  Udp carol;
  ASSERT_TRUE(carol.Bind("10.77.0.4", 5080));
  Sipp bob;
  ASSERT_TRUE(bob.Start("replaces_sipp", scenario, "10.77.0.3", 5080));
  Engine engine;
  ASSERT_TRUE(engine.Start("replaces", kDirectDial));
  engine.Send("select 1");
  engine.Send("call 1 sip:bob@10.77.0.3:5080");
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 8000)) << engine.Log() << bob.Messages();
  std::string invite = Next(carol, "INVITE", 5000);
  ASSERT_FALSE(invite.empty()) << engine.Log() << bob.Messages();
  EXPECT_EQ(invite.rfind("INVITE sip:carol@10.77.0.4:5080 ", 0), 0u) << invite;
  EXPECT_EQ(Header(invite, "Replaces"), "3f9a@10.77.0.9;to-tag=c7;from-tag=b9") << invite;
  EXPECT_EQ(bob.Wait(10), 0) << bob.Messages();
}

// The voice-mail server played by the test: a subscription it ends is
// started again at once in a new dialog; one it refuses is not tried again
// at once (a server without message waiting is not flooded).
TEST_F(SipEngineChild, MessageWaitingStartsAgainWhenEndedAndWaitsAfterARefusal) {
  Udp server;
  ASSERT_TRUE(server.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("mwiend", std::string(kProxyAccount) + "general:VoiceMailServer=sip:vm@test.local\n"));
  // The next SUBSCRIBE within ms that is not a repeat of `before`.
  auto nextSubscribe = [&server](const std::string &before, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      std::string got = Next(server, "SUBSCRIBE", 200);
      if (!got.empty() && (before.empty() || Branch(got) != Branch(before)))
        return got;
    }
    return std::string();
  };
  std::string first = nextSubscribe("", 5000);
  ASSERT_FALSE(first.empty()) << engine.Log();
  std::string ok = Answer(first, 200, "OK", "Expires: 600\r\nContact: <sip:vm@10.77.0.1:5060>\r\n");
  server.SendTo(ok);
  std::string contact = Header(first, "Contact");
  contact = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
  server.SendTo("NOTIFY " + contact + " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKmwiend1\r\n"
                "Max-Forwards: 70\r\n"
                "From: " + Header(ok, "To") + "\r\n"
                "To: " + Header(first, "From") + "\r\n"
                "Call-ID: " + Header(first, "Call-ID") + "\r\n"
                "CSeq: 1 NOTIFY\r\n"
                "Event: message-summary\r\n"
                "Subscription-State: terminated;reason=deactivated\r\n"
                "Content-Length: 0\r\n\r\n");
  std::string again = nextSubscribe(first, 3000);
  ASSERT_FALSE(again.empty()) << engine.Log();
  EXPECT_NE(Header(again, "Call-ID"), Header(first, "Call-ID"));
  EXPECT_EQ(Tag(Header(again, "To")), "") << again;
  EXPECT_TRUE(engine.WaitLog("SIP/2.0 200", 1000)) << "the NOTIFY is answered";

  server.SendTo(Answer(again, 489, "Bad Event", ""));
  std::string retried = nextSubscribe(again, 3000);
  EXPECT_TRUE(retried.empty()) << retried;
}

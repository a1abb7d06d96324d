// The SIP engine end to end, the rig shared by the engine's test files: the
// engine runs in the test driver program (its peers are recording stand-ins)
// inside a private network namespace, the phone at 10.77.0.2:5070, against
// kamailio at 10.77.0.1:5060 or against a registrar or peer the test plays
// itself with a UDP socket.
#pragma once

#include "sipp_scenario.h"
#include "sipserver_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sipengine_rig {

using namespace fenwa_test;
typedef std::chrono::steady_clock Clock;

const char kChildVar[] = "FENWA_SIPENGINE_CHILD";

inline std::string ChildDir() { return getenv(kChildVar) ? getenv(kChildVar) : "/tmp"; }

inline int Count(const std::string &text, const std::string &needle) {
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
  pid_t Pid() const { return m_pid; }
  // The engine's call count, through the driver.
  int Calls() { return Stat("{\"calls\":"); }
  // The transactions all calls keep, through the driver.
  int Requests() { return Stat("\"requests\":"); }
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
  // The number after `key` in the driver's answer to "stats", -1 without one.
  int Stat(const std::string &key) {
    int before = Count(Log(), "\"stats\"");
    Send("stats");
    if (!WaitLog("\"stats\"", 5000, before + 1))
      return -1;
    std::string log = Log();
    size_t at = log.rfind(key);
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + key.size());
  }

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

inline std::string Lower(std::string text) {
  for (char &c : text)
    c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every value of a header (its full name, any letter case).
inline std::vector<std::string> Headers(const std::string &message, const std::string &name) {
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

inline std::string Header(const std::string &message, const std::string &name) {
  std::vector<std::string> all = Headers(message, name);
  return all.empty() ? "" : all[0];
}

// The value of "name=" in text, up to one of the stop characters.
inline std::string Param(const std::string &text, const std::string &name, const char *stops) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos)
    return "";
  at += name.size() + 1;
  return text.substr(at, text.find_first_of(stops, at) - at);
}

// An answer built from a request the test received.
inline std::string Answer(const std::string &request, int status, const std::string &reason, const std::string &extra) {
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

inline std::string Options(const std::string &user, const std::string &callId) {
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

// sipp playing a scenario the test writes, at an address and port of the
// namespace; ends by itself after one call.
class Sipp {
 public:
  static bool Installed() { return CSipp::Installed(); }
  bool Start(const std::string &name, const std::string &scenario, const char *address, int port) {
    std::string dir = ChildDir() + "/" + name;
    mkdir(dir.c_str(), 0700);
    m_sipp.reset(new CSipp(dir, scenario, address, port, 15, true));
    return m_sipp->Started();
  }
  // sipp's exit status, or -1 when it had to be stopped.
  int Wait(int seconds) { return m_sipp ? m_sipp->Wait(seconds) : -1; }
  // What sipp sent and received.
  std::string Messages() const { return m_sipp ? m_sipp->Messages() : ""; }

 private:
  std::unique_ptr<CSipp> m_sipp;
};

inline std::string FirstLine(const std::string &m) { return m.substr(0, m.find("\r\n")); }
inline std::string Branch(const std::string &m) {
  return Param(Header(m, "Via"), "branch", ";, ");
}
inline std::string Tag(const std::string &value) {
  return Param(value, "tag", ";> ");
}
inline int CSeqNumber(const std::string &m) { return atoi(Header(m, "CSeq").c_str()); }
inline std::string Method(const std::string &m) { return m.substr(0, m.find(' ')); }

// The first message within ms that `wanted` takes, else ""; the others are
// kept in `others`.
inline std::string ReceiveFirst(Udp &udp, int ms, const std::function<bool(const std::string &)> &wanted,
                                std::vector<std::string> *others = nullptr) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    std::string got = udp.Receive(std::max(left, 1));
    if (got.empty())
      break;
    if (wanted(got))
      return got;
    if (others)
      others->push_back(got);
  }
  return "";
}

// The next request of the given method within ms; other messages are kept
// in `others`.
inline std::string Next(Udp &udp, const std::string &method, int ms, std::vector<std::string> *others = nullptr) {
  return ReceiveFirst(udp, ms, [&](const std::string &m) { return Method(m) == method; }, others);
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

// A request of the peer at 10.77.0.1:5090 for alice; the Via's sent-by and
// its parameters as given, the branch made from the Call-ID.
inline std::string Request(const std::string &method, const std::string &callId, const std::string &sentBy,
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
inline std::string AnswerTo(Udp &udp, const std::string &callId, int ms) {
  return ReceiveFirst(udp, ms, [&](const std::string &m) {
    return m.compare(0, 8, "SIP/2.0 ") == 0 && Header(m, "Call-ID") == callId;
  });
}

// An incoming INVITE of the peer at 10.77.0.1:5090, rung: the 180's To tag.
inline std::string Ring(Udp &peer, const std::string &callId) {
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

const char kSdp[] =
    "v=0\r\n"
    "o=dave 1 1 IN IP4 10.77.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 10.77.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

const char kDirectDial[] =
    "general:Username=alice\n"
    "general:DisplayName=Alice\n"
    "general:Domain=10.77.0.2\n"
    "general:DirectDialIP=1\n"
    "general:ShouldRegister=0\n"
    "hosts:ListenRTTPAddress=10.77.0.2\n";

// The time stamp ("t") of the first log line at or after `from` that holds
// every one of the needles; npos when none does.
inline size_t FindLogLine(const std::string &log, std::initializer_list<const char *> needles, size_t from,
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

// The answer with the peer's SDP offer as its body.
inline std::string WithSdp(std::string answer) {
  return answer.replace(answer.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(strlen(kSdp))) +
         kSdp;
}

// A call on line 1 through the proxy the test plays at 10.77.0.1:5060, to
// dave, who answers with SDP: the phone's INVITE and the answer, once the
// phone acknowledged it and shows the call up.
inline void ConnectThroughProxy(Engine &engine, Udp &proxy, std::string *invite, std::string *ok) {
  engine.Send("select 1");
  engine.Send("call 1 sip:dave@test.local");
  *invite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(invite->empty()) << engine.Log();
  *ok = Answer(*invite, 200, "OK", "Contact: <sip:dave@10.77.0.1:5060>\r\nContent-Type: application/sdp\r\n");
  proxy.SendTo(WithSdp(*ok));
  ASSERT_FALSE(Next(proxy, "ACK", 3000).empty());
  ASSERT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 5000)) << engine.Log();
}

}  // namespace sipengine_rig

// The tests themselves, run by the groups only inside their namespace.
class SipEngineChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv(sipengine_rig::kChildVar))
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
    const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    // Each case of the group runs in the same namespace: "replace" keeps
    // what an earlier one added without an error.
    for (const char *a : {"10.77.0.1/32", "10.77.0.2/32", "10.77.0.3/32", "10.77.0.4/32"})
      fenwa_test::WaitFor(fenwa_test::Spawn({ip, "addr", "replace", a, "dev", "lo"}), 10);
  }
};

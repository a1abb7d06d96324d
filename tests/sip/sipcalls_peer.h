// The two ends of a call test: the engine run by the test driver program
// (commands on its standard input, a JSON line per call it makes on its
// peers), and baresip as the far end (driven over its TCP control socket,
// with its SIP trace in its log). Both run inside the test's private network
// namespace, where the test's addresses sit on loopback.
#pragma once

#include "private_namespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace fenwa_test {

inline bool WaitUntil(const std::function<bool()> &done, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Starts a program with a pipe on its standard input.
inline pid_t SpawnWithInput(const std::vector<std::string> &args, const char *out, int &input,
                            const std::vector<std::string> &env = {}) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText(env);
  for (char **e = environ; *e; ++e)
    envText.push_back(*e);
  std::vector<char *> envp;
  for (std::string &e : envText)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  if (out) {
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  input = fds[1];
  return pid;
}

// The least a wait for an expected line gets.
constexpr int kGenerousWaitMs = 30000;

// A text log that a test waits on.
class CLogFile {
 public:
  explicit CLogFile(std::string path) : m_path(std::move(path)) {}
  std::string Text() const { return ReadFile(m_path); }
  bool Has(const std::string &needle) const { return Text().find(needle) != std::string::npos; }
  // Every wait is for something expected, so it ends as soon as the text is
  // there; the limits the tests name are stretched for a loaded machine.
  bool Wait(const std::string &needle, int ms) const {
    return WaitUntil([&] { return Has(needle); }, std::max(ms, kGenerousWaitMs));
  }
  // Position of the first occurrence, npos when absent.
  size_t Find(const std::string &needle, size_t from = 0) const { return Text().find(needle, from); }
  const std::string &Path() const { return m_path; }

 private:
  std::string m_path;
};

// Numbers for the files of each peer started, so that a log is never
// mistaken for the one of an earlier peer.
inline int Serial() {
  static int n = 0;
  return ++n;
}

// The engine under test.
class CPhone {
 public:
  CPhone(const std::string &dir, const std::string &driver, const std::string &extraIni = "")
      : m_log(dir + "/phone" + std::to_string(Serial()) + ".log") {
    mkdir((dir + "/home").c_str(), 0700);
    std::ofstream ini(dir + "/phone.ini");
    ini << "hosts:AutoDetectNetworkSettings=0\n"
           "hosts:ListenSIPAddress=10.77.0.2\nhosts:ListenSIPPort=5070\n"
           "hosts:ListenRTTPAddress=10.77.0.2\n"
           "general:Username=alice\ngeneral:DisplayName=Alice\ngeneral:Domain=10.77.0.2\n"
           "general:DirectDialIP=1\ngeneral:ShouldRegister=0\n"
        << extraIni;
    ini.close();
    m_errPath = m_log.Path() + ".err";
    m_pid = SpawnWithInput({driver, "--ini", dir + "/phone.ini", "--log", m_log.Path()}, m_errPath.c_str(), m_input,
                           {"HOME=" + dir + "/home"});
  }
  ~CPhone() {
    Send("quit");
    if (m_input >= 0)
      close(m_input);
    if (m_pid > 0)
      WaitFor(m_pid, 10);
    // A sanitizer's finding in the engine fails the test that ran it.
    std::string err = ReadFile(m_errPath);
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
      ADD_FAILURE() << err;
  }
  // Ready, and its SIP socket bound: a request sent before that is lost.
  bool Started() const {
    return m_pid > 0 && m_log.Wait("\"ready\":true", 10000) &&
           m_log.Wait("Established SIP protocol listen", 10000);
  }
  void Send(const std::string &command) {
    std::string line = command + "\n";
    if (m_input >= 0 && write(m_input, line.data(), line.size()) < 0)
      m_input = -1;
  }
  const CLogFile &Log() const { return m_log; }

 private:
  CLogFile m_log;
  std::string m_errPath;
  pid_t m_pid = -1;
  int m_input = -1;
};

// baresip as "bob" at 10.77.0.3:5080 (or another user at another address),
// its control socket on port 5090 of the same address.
class CBaresip {
 public:
  CBaresip(const std::string &dir, const std::string &answerMode, const std::string &codecs,
           const std::string &user = "bob", const std::string &address = "10.77.0.3")
      : m_dir(dir + "/" + user + std::to_string(Serial())), m_log(m_dir + "/baresip.log"), m_address(address) {
    mkdir(m_dir.c_str(), 0700);
    // A short tone as the microphone; the far end's audio goes to a bridge
    // device that nothing reads.
    std::ofstream(m_dir + "/config") << "sip_listen\t" + address + ":5080\n"
                                        "module_path\t/usr/lib/baresip/modules\n"
                                        "module\tg711.so\nmodule\taubridge.so\n"
                                        "module\tmenu.so\nmodule\tctrl_tcp.so\nmodule\taccount.so\n"
                                        "audio_player\taubridge,fenwa\n"
                                        "audio_source\taubridge,fenwa\n"
                                        "ctrl_tcp_listen\t" + address + ":5090\n"
                                        "rtp_ports\t15100-15199\n";
    std::ofstream(m_dir + "/accounts") << "<sip:" << user << "@" << address << ":5080>;regint=0;answermode=" << answerMode
                                       << ";audio_codecs=" << codecs << "\n";
    m_pid = Spawn({"/usr/bin/baresip", "-s", "-f", m_dir}, m_log.Path().c_str());
  }
  ~CBaresip() {
    if (m_sock >= 0)
      close(m_sock);
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      WaitFor(m_pid, 5);
    }
  }
  bool Started() {
    return m_pid > 0 && m_log.Wait("baresip is ready", 5000) && WaitUntil([&] { return Connect(); }, 3000);
  }
  // A command of baresip's menu ("dial", "hangup", "accept", "hold", ...).
  bool Command(const std::string &command, const std::string &params = "") {
    if (m_sock < 0 && !Connect())
      return false;
    std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    std::string net = std::to_string(json.size()) + ":" + json + ",";
    return send(m_sock, net.data(), net.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(net.size());
  }
  const CLogFile &Log() const { return m_log; }

 private:
  bool Connect() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5090);
    inet_pton(AF_INET, m_address.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(s);
      return false;
    }
    m_sock = s;
    return true;
  }

  std::string m_dir;
  CLogFile m_log;
  std::string m_address;
  pid_t m_pid = -1;
  int m_sock = -1;
};

// A UDP socket on one of the test's addresses that sends hand-written SIP
// requests to the phone and collects what comes back.
class CRawSip {
 public:
  explicit CRawSip(const char *address, uint16_t port = 5060) : m_address(address), m_port(port) {
    m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(m_sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(m_sock);
      m_sock = -1;
    }
  }
  ~CRawSip() {
    if (m_sock >= 0)
      close(m_sock);
  }
  bool Ok() const { return m_sock >= 0; }
  std::string Via(const std::string &branch) const {
    return "Via: SIP/2.0/UDP " + m_address + ":" + std::to_string(m_port) + ";branch=z9hG4bK" + branch + "\r\n";
  }
  // Sends to the phone at 10.77.0.2:5070; lines end in "\r\n" already.
  void Send(const std::string &message) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5070);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    sendto(m_sock, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // Everything received until `needle` shows up or the time is over.
  // A short limit (under a second) is a look for what must not come; longer
  // ones wait for what is expected and are stretched as the log's are.
  std::string Receive(const std::string &needle, int ms) {
    if (ms >= 1000)
      ms = std::max(ms, kGenerousWaitMs);
    WaitUntil([&] {
      pollfd p{m_sock, POLLIN, 0};
      while (poll(&p, 1, 0) > 0) {
        char buf[8192];
        ssize_t n = recv(m_sock, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        m_received.append(buf, static_cast<size_t>(n));
      }
      return m_received.find(needle) != std::string::npos;
    }, ms);
    return m_received;
  }

 private:
  std::string m_address;
  uint16_t m_port;
  int m_sock = -1;
  std::string m_received;
};

// Inside the namespace: the test's addresses on loopback.
inline void AddTestAddresses() {
  for (const char *a : {"10.77.0.1/24", "10.77.0.2/24", "10.77.0.3/24", "10.77.0.4/24", "10.77.0.5/24"}) {
    pid_t p = Spawn({"/usr/sbin/ip", "addr", "add", a, "dev", "lo"});
    ASSERT_EQ(WaitFor(p, 5), 0) << a;
  }
}

// The fixture of tests that run inside the private namespace a test of their
// file made (its directory in `variable`): loopback and the test addresses
// up, then Prepare once per process, and a directory of each test's own.
class CNamespaceChildTest : public ::testing::Test {
 protected:
  explicit CNamespaceChildTest(const char *variable) : m_variable(variable) {}
  void SetUp() override {
    const char *dir = getenv(m_variable);
    if (!dir)
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(LoopbackUp());
    static bool prepared = false;
    if (!prepared) {
      ASSERT_NO_FATAL_FAILURE(AddTestAddresses());
      ASSERT_NO_FATAL_FAILURE(Prepare(dir));
      prepared = true;
    }
    m_dir = std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(m_dir.c_str(), 0700);
  }
  // The namespace's own files, made once after the addresses are up.
  virtual void Prepare(const std::string &) {}
  std::string m_dir;

 private:
  const char *m_variable;
};

}  // namespace fenwa_test

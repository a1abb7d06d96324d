// The SIP engine under load beside kamailio, both in a private network namespace and driven by
// the same requests in the same run:
//   - OPTIONS -> 200 and INVITE -> 100 response times at a fixed rate
//     (default 200 requests/s), p50 and p99, each request timed here from
//     its send to its answer (sipp's clock counts whole milliseconds, too
//     coarse for an answer on loopback);
//   - the highest OPTIONS rate sipp gets answered without a single loss for
//     a whole run (default 30 s), doubling from 250/s.
// The engine runs in the test driver program (recording stand-ins for its
// peers, diagnostics left out of its log); kamailio runs with one UDP worker
// and answers statelessly. Goal: the engine within 2x of kamailio.
//   bench_sipengine [--rate R] [--count N] [--seconds S] [--max-rate R]
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bounded_wait.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Inside a private network namespace (the program enters one itself), on
// addresses of its loopback interface.
const char kKamailioIP[] = "10.77.0.1";
const char kEngineIP[] = "10.77.0.2";
const char kLoadIP[] = "10.77.0.4";

in_addr_t Address(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

int FreePort(const char *ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Address(ip);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Starts a program in dir with its output in a file; stdin from a pipe whose
// writing end is returned in *input (or /dev/null).
pid_t Spawn(const std::vector<std::string> &args, const std::string &dir, const std::string &out, int *input) {
  int fds[2] = {-1, -1};
  if (input && pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = input ? fds[0] : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (input)
      close(fds[1]);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(o, 2);
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (input) {
    close(fds[0]);
    *input = fds[1];
  }
  return pid;
}

int Wait(pid_t pid, int seconds) { return bounded_wait::Reap(pid, seconds); }

// Whether something answers an OPTIONS for alice at the port within ms.
bool Answers(const char *ip, int port, int ms) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = Address(kLoadIP);
  socklen_t len = sizeof to;
  if (bind(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&to), &len) != 0) {
    close(fd);
    return false;
  }
  std::string self = std::string(kLoadIP) + ":" + std::to_string(ntohs(to.sin_port));
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = Address(ip);
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  bool ok = false;
  for (int i = 0; !ok && Clock::now() < deadline; ++i) {
    std::string m = "OPTIONS sip:alice@" + std::string(ip) + ":" + std::to_string(port) +
                     " SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bKprobe" + std::to_string(i) +
                     "\r\nFrom: <sip:probe@bench.local>;tag=p\r\nTo: <sip:alice@bench.local>\r\nCall-ID: probe" +
                     std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    ok = poll(&p, 1, 200) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  close(fd);
  return ok;
}

const char kOptions[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send><![CDATA[

    OPTIONS sip:[service]@[remote_ip]:[remote_port] SIP/2.0
    Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
    From: <sip:bench@[local_ip]:[local_port]>;tag=[pid]b[call_number]
    To: <sip:[service]@[remote_ip]:[remote_port]>
    Call-ID: [call_id]
    CSeq: 1 OPTIONS
    Max-Forwards: 70
    Content-Length: 0

  ]]></send>
  <recv response="200" rtd="true" timeout="2000"/>
</scenario>
)";

// Request-to-response times (ms) of `count` OPTIONS (answered 200) or
// INVITEs (answered 100) sent at `rate` per second from the load address,
// each timed on the monotonic clock from its send to its answer; a request
// not answered within 2 s of the last send is left out.
std::vector<double> MeasureLatency(const char *ip, int port, bool invite, int rate, int count) {
  std::vector<double> times;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = Address(kLoadIP);
  socklen_t len = sizeof to;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&to), &len) != 0) {
    if (fd >= 0)
      close(fd);
    return times;
  }
  const std::string self = std::string(kLoadIP) + ":" + std::to_string(ntohs(to.sin_port));
  const std::string target = std::string(ip) + ":" + std::to_string(port);
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = Address(ip);
  // Call-IDs of this run only, "<tag><index>@"; branches and From tags
  // differ from them.
  const std::string run = std::string(invite ? "latinv" : "latopt") + std::to_string(getpid());
  const std::string tag = run + "c";
  const char *expected = invite ? "SIP/2.0 100 " : "SIP/2.0 200 ";
  std::vector<Clock::time_point> sent(static_cast<size_t>(count));
  std::vector<bool> answered(static_cast<size_t>(count), false);
  size_t got = 0;
  auto take = [&] {
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      const Clock::time_point now = Clock::now();
      std::string m(buf, size_t(n));
      size_t at = m.find(tag);
      if (m.compare(0, strlen(expected), expected) != 0 || at == std::string::npos)
        continue;
      char *end = nullptr;
      long i = strtol(m.c_str() + at + tag.size(), &end, 10);
      if (i < 0 || i >= count || *end != '@' || answered[size_t(i)])
        continue;
      answered[size_t(i)] = true;
      ++got;
      times.push_back(std::chrono::duration<double, std::milli>(now - sent[size_t(i)]).count());
    }
  };
  const std::string sdp = "v=0\r\no=bench 1 1 IN IP4 " + std::string(kLoadIP) + "\r\ns=-\r\nc=IN IP4 " + kLoadIP +
                          "\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Sent on absolute deadlines, answers taken in between.
    const Clock::time_point due = start + std::chrono::microseconds(int64_t(i) * 1000000 / rate);
    for (;;) {
      take();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      if (left <= 0)
        break;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, int(left));
    }
    const std::string id = tag + std::to_string(i) + "@bench.local";
    const std::string method = invite ? "INVITE" : "OPTIONS";
    std::string m = method + " sip:alice@" + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                    ";rport;branch=z9hG4bK" + run + "b" + std::to_string(i) + "\r\nFrom: <sip:bench@" + self +
                    ">;tag=" + run + "f" + std::to_string(i) + "\r\nTo: <sip:alice@" + target + ">\r\nCall-ID: " + id +
                    "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n";
    if (invite)
      m += "Contact: <sip:bench@" + self + ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    else
      m += "Content-Length: 0\r\n\r\n";
    sent[size_t(i)] = Clock::now();
    sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  const Clock::time_point last = Clock::now() + std::chrono::seconds(2);
  while (got < size_t(count) && Clock::now() < last) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 50);
    take();
  }
  close(fd);
  std::sort(times.begin(), times.end());
  return times;
}

struct TRun {
  bool ok = false;
  std::vector<double> times;  // ms, in whole ticks of sipp's clock: a count of answers
};

// One sipp run against the port; its answers from sipp's rtt trace.
TRun RunSipp(const std::string &dir, const std::string &name, const char *scenario, const char *ip, int port,
             int rate, int count, int seconds) {
  std::string runDir = dir + "/" + name;
  mkdir(runDir.c_str(), 0700);
  std::ofstream(runDir + "/scenario.xml") << scenario;
  std::vector<std::string> args = {"/usr/bin/sipp", "-sf", "scenario.xml", "-i", kLoadIP, "-p",
                                   std::to_string(FreePort(kLoadIP)), std::string(ip) + ":" + std::to_string(port), "-s", "alice",
                                   "-r", std::to_string(rate), "-m", std::to_string(count), "-l",
                                   std::to_string(std::max(rate * 4, 100)), "-trace_rtt", "-rtt_freq", "1",
                                   "-nostdin", "-timeout", std::to_string(seconds) + "s"};
  pid_t pid = Spawn(args, runDir, runDir + "/sipp.out", nullptr);
  TRun run;
  run.ok = Wait(pid, seconds + 10) == 0;
  // The trace is named after the scenario and sipp's process id.
  std::string csv = runDir + "/scenario_" + std::to_string(pid) + "_rtt.csv";
  std::ifstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find(';');
    if (a == std::string::npos)
      continue;
    char *end = nullptr;
    double v = strtod(line.c_str() + a + 1, &end);
    if (end != line.c_str() + a + 1)
      run.times.push_back(v);
  }
  std::sort(run.times.begin(), run.times.end());
  return run;
}

double Percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty())
    return -1;
  size_t i = size_t(p * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

class Server {
 public:
  virtual ~Server() {}
  virtual bool Start(const std::string &dir) = 0;
  virtual void Stop() = 0;
  int Port() const { return m_port; }
  virtual const char *IP() const = 0;

 protected:
  int m_port = -1;
};

class Kamailio : public Server {
 public:
  const char *IP() const override { return kKamailioIP; }
  bool Start(const std::string &dir) override {
    m_dir = dir + "/kamailio";
    mkdir(m_dir.c_str(), 0700);
    m_port = FreePort(kKamailioIP);
    std::ofstream(m_dir + "/kamailio.cfg")
        << "#!KAMAILIO\ndebug=1\nlog_stderror=yes\nchildren=1\ndisable_tcp=yes\n"
           "listen=udp:" << kKamailioIP << ":"
        << m_port
        << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"sl.so\"\nloadmodule \"textops.so\"\n"
           "request_route {\n"
           "  if (is_method(\"OPTIONS\")) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
           "  if (is_method(\"INVITE\")) { sl_send_reply(\"100\", \"Trying\"); exit; }\n"
           "  if (is_method(\"ACK|CANCEL|BYE\")) exit;\n"
           "  sl_send_reply(\"404\", \"Not here\");\n"
           "}\n";
    m_pid = Spawn({"/usr/sbin/kamailio", "-f", m_dir + "/kamailio.cfg", "-DD", "-E", "-Y", m_dir}, m_dir,
                  m_dir + "/kamailio.log", nullptr);
    return m_pid > 0 && Answers(kKamailioIP, m_port, 10000);
  }
  void Stop() override {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      Wait(m_pid, 10);
      m_pid = -1;
    }
  }
  ~Kamailio() override { Stop(); }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

class Engine : public Server {
 public:
  const char *IP() const override { return kEngineIP; }
  bool Start(const std::string &dir) override {
    static int generation = 0;
    m_dir = dir + "/engine" + std::to_string(generation++);
    mkdir(m_dir.c_str(), 0700);
    mkdir((m_dir + "/home").c_str(), 0700);
    m_port = FreePort(kEngineIP);
    // An account without a display name is not ready and answers nothing.
    std::ofstream(m_dir + "/engine.ini") << "hosts:AutoDetectNetworkSettings=0\n"
                                            "hosts:ListenSIPAddress="
                                         << kEngineIP << "\nhosts:ListenSIPPort="
                                         << m_port
                                         << "\ngeneral:Username=alice\n"
                                            "general:DisplayName=Alice\n"
                                            "general:Domain=bench.local\n"
                                            "general:ProxyServer="
                                         << kKamailioIP
                                         << "\ngeneral:Password=bench\n"
                                            "general:ShouldRegister=0\n";
    setenv("HOME", (m_dir + "/home").c_str(), 1);
    m_pid = Spawn({SIPENGINE_DRIVER, "--ini", m_dir + "/engine.ini", "--log", m_dir + "/log.jsonl", "--quiet"},
                  m_dir, m_dir + "/driver.out", &m_input);
    if (m_pid <= 0)
      return false;
    // Ready once its socket listens (its log says so).
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      std::ifstream in(m_dir + "/log.jsonl");
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("Established SIP protocol listen") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() override {
    if (m_pid > 0) {
      if (write(m_input, "quit\n", 5) != 5) {
      }
      close(m_input);
      Wait(m_pid, 15);
      m_pid = -1;
    }
  }
  ~Engine() override { Stop(); }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_input = -1;
};

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

int main(int argc, char **argv) {
  int rate = 200, count = 2000, seconds = 30, maxRate = 64000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = atoi(argv[i + 1]);
    if (a == "--rate")
      rate = v;
    else if (a == "--count")
      count = v;
    else if (a == "--seconds")
      seconds = v;
    else if (a == "--max-rate")
      maxRate = v;
  }
  if (rate <= 0 || count <= 0 || seconds <= 0) {
    printf("bench_sipengine: --rate, --count and --seconds take positive numbers\n");
    return 1;
  }
  if (access("/usr/bin/sipp", X_OK) != 0 || access("/usr/sbin/kamailio", X_OK) != 0) {
    printf("bench_sipengine: needs sipp and kamailio; skipped\n");
    return 0;
  }
  // Into a private network namespace of our own (needs root, as the tests
  // in namespaces do), with the addresses on its loopback interface.
  if (!getenv("FENWA_SIPBENCH_INSIDE")) {
    setenv("FENWA_SIPBENCH_INSIDE", "1", 1);
    std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("-n")};
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
      return 1;
    self[n] = 0;
    args.push_back(self);
    for (int i = 1; i < argc; ++i)
      args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    perror("unshare");
    return 1;
  }
  const char *ipTool = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  Wait(Spawn({ipTool, "link", "set", "lo", "up"}, "/", "/dev/null", nullptr), 10);
  for (const char *a : {kKamailioIP, kEngineIP, kLoadIP})
    Wait(Spawn({ipTool, "addr", "add", std::string(a) + "/32", "dev", "lo"}, "/", "/dev/null", nullptr), 10);
  char tmpl[] = "/tmp/fenwa_sipbench_XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  std::string dir = tmpl;
  struct Row {
    const char *name;
    double options50, options99, invite50, invite99;
    int answered;
  } rows[2] = {{"engine", -1, -1, -1, -1, 0}, {"kamailio", -1, -1, -1, -1, 0}};
  for (int which = 0; which < 2; ++which) {
    Row &row = rows[which];
    std::string prefix = row.name;
    auto make = [which]() -> Server * {
      if (which == 0)
        return new Engine;
      return new Kamailio;
    };
    Server *server = make();
    if (!server->Start(dir)) {
      printf("%s did not start\n", row.name);
      delete server;
      continue;
    }
    std::vector<double> options = MeasureLatency(server->IP(), server->Port(), false, rate, count);
    row.options50 = Percentile(options, 0.5);
    row.options99 = Percentile(options, 0.99);
    printf("%s: OPTIONS at %d/s, %zu of %d answered\n", row.name, rate, options.size(), count);
    // Each INVITE leaves a call behind, and the engine holds at most 512
    // calls (503 beyond): stay under that.
    const int invites = std::min(count, 500);
    std::vector<double> invite = MeasureLatency(server->IP(), server->Port(), true, rate, invites);
    row.invite50 = Percentile(invite, 0.5);
    row.invite99 = Percentile(invite, 0.99);
    printf("%s: INVITE at %d/s, %zu of %d answered\n", row.name, rate, invite.size(), invites);
    fflush(stdout);
    // A fresh server for the rate search: the INVITEs leave calls behind.
    server->Stop();
    delete server;
    for (int r = 250; r <= maxRate; r *= 2) {
      server = make();
      if (!server->Start(dir)) {
        delete server;
        break;
      }
      TRun run = RunSipp(dir, prefix + "_rate" + std::to_string(r), kOptions, server->IP(), server->Port(), r, r * seconds,
                         seconds + 20);
      server->Stop();
      delete server;
      bool clean = run.ok && run.times.size() == size_t(r) * size_t(seconds);
      printf("%s: OPTIONS at %d/s for %d s: %s\n", row.name, r, seconds, clean ? "all answered" : "losses");
      fflush(stdout);
      if (!clean)
        break;
      row.answered = r;
    }
  }
  printf("\n%-9s %12s %12s %12s %12s %16s\n", "", "OPTIONS p50", "OPTIONS p99", "INVITE p50", "INVITE p99",
         "lossless OPTIONS");
  for (const Row &r : rows)
    printf("%-9s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %14d/s\n", r.name, r.options50, r.options99, r.invite50,
           r.invite99, r.answered);
  if (rows[1].options50 > 0 && rows[1].invite50 > 0 && rows[0].answered > 0)
    printf("engine / kamailio: OPTIONS p50 %.2fx, INVITE p50 %.2fx, lossless rate %.2fx (goal: within 2x)\n",
           rows[0].options50 / rows[1].options50, rows[0].invite50 / rows[1].invite50,
           double(rows[1].answered) / double(rows[0].answered));
  if (getenv("FENWA_SIPBENCH_KEEP"))
    printf("kept %s\n", dir.c_str());
  else
    nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}

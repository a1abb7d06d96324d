// What the whole-program call tests and benchmarks share: starting and
// stopping peers (kamailio, baresip, sipp, a private Xvfb, the phone itself),
// reading the WAV files they leave, and measuring tone bursts in them.
// Free of GoogleTest so a benchmark can use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

#include "bounded_wait.h"
#include "xvfb_tools.h"

namespace fenwa_rig {

inline std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True once `done` holds, asked every 50 ms for up to `ms`.
inline bool Waited(const std::function<bool()> &done, int ms) { return bounded_wait::PollUntil(done, ms, 50); }

inline bool Has(const std::string &path, const std::string &needle) {
  return Slurp(path).find(needle) != std::string::npos;
}

// How often `what` stands in `text`.
inline size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Exit status of a child, or -1 after killing it at the deadline.
using bounded_wait::Reap;

// Runs a program by its full path to the end; its exit status, -1 on time-out.
inline int RunAndWait(const std::vector<std::string> &args, int seconds = 20) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return Reap(pid, seconds);
}

// A peer process with its output in a log file, killed by its id when the
// owner goes (and by the kernel if the owner dies first).
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { Stop(SIGKILL); }
  bool Start(const std::vector<std::string> &args, const std::string &log, const std::vector<std::string> &env = {}) {
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string &mine : env)
        replaced = replaced || entry.compare(0, entry.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
      if (!replaced)
        envText.push_back(entry);
    }
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (std::string &e : envText)
      envp.push_back(&e[0]);
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return m_pid > 0;
  }
  pid_t Pid() const { return m_pid; }
  // True once the program has ended by itself; it is reaped then, and
  // *status gets what Reap would give.
  bool Ended(int *status = nullptr) {
    if (m_pid <= 0)
      return true;
    int st = 0;
    if (waitpid(m_pid, &st, WNOHANG) != m_pid)
      return false;
    m_pid = -1;
    if (status)
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  int Stop(int sig = SIGTERM, int seconds = 10) {
    if (m_pid <= 0)
      return -1;
    kill(m_pid, sig);
    int status = Reap(m_pid, seconds);
    m_pid = -1;
    return status;
  }
  // User plus system CPU seconds the process has used so far.
  double CpuSeconds() const {
    std::string stat = Slurp("/proc/" + std::to_string(m_pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
      return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14)
        utime = std::stoull(field);
      if (i == 15)
        stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t m_pid = -1;
};

// How often each thread of a process has been switched out so far, voluntary
// or not, by thread id: each wait that ends and each preemption counts one
// wake-up.
inline std::map<pid_t, uint64_t> ContextSwitches(pid_t pid) {
  std::map<pid_t, uint64_t> switches;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::istringstream status(Slurp(task.path().string() + "/status"));
    std::string line;
    uint64_t total = 0;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    switches[pid_t(std::atoi(task.path().filename().c_str()))] = total;
  }
  return switches;
}

// The wake-ups between two samples of ContextSwitches, the thread `skip` left
// out. A thread that ended in between takes its last ones along; one that
// started counts from zero.
inline uint64_t WakeupsBetween(const std::map<pid_t, uint64_t> &before, const std::map<pid_t, uint64_t> &after,
                               pid_t skip = -1) {
  uint64_t total = 0;
  for (const auto &[tid, count] : after) {
    if (tid == skip)
      continue;
    auto earlier = before.find(tid);
    uint64_t start = earlier == before.end() ? 0 : earlier->second;
    total += count >= start ? count - start : 0;
  }
  return total;
}

// Time each thread of a process has spent runnable but waiting for a CPU so
// far (ns, from /proc/<pid>/task/<tid>/schedstat), by thread id.
inline std::map<pid_t, uint64_t> RunQueueWaits(pid_t pid) {
  std::map<pid_t, uint64_t> waits;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::istringstream stat(Slurp(task.path().string() + "/schedstat"));
    uint64_t cpu = 0, wait = 0;
    if (stat >> cpu >> wait)
      waits[pid_t(std::atoi(task.path().filename().c_str()))] = wait;
  }
  return waits;
}

// The monotonic clock in nanoseconds.
inline uint64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The longest time one processor ran nothing of this machine's at all, seen
// by a probe thread bound to each processor this program may use: each sleeps
// a few milliseconds over and over, and a wake-up later than its own wait for
// the processor explains means the processor itself stopped (the host of a
// virtual machine took it away). Threads whose timers sat on that processor
// woke that much late, though no run queue shows it.
class StoppedProcessorWatch {
 public:
  StoppedProcessorWatch() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
      return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed))
        m_probes.emplace_back([this, cpu] { Probe(cpu); });
  }
  StoppedProcessorWatch(const StoppedProcessorWatch &) = delete;
  StoppedProcessorWatch &operator=(const StoppedProcessorWatch &) = delete;
  ~StoppedProcessorWatch() { Stop(); }
  void Stop() {
    m_stop = true;
    for (std::thread &t : m_probes)
      if (t.joinable())
        t.join();
  }
  double WorstMs() const { return double(m_worstNs.load()) / 1e6; }

 private:
  // The calling thread's run-queue wait so far (ns).
  static uint64_t OwnWaitNs(int fd) {
    char text[128];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
      return 0;
    text[n] = 0;
    unsigned long long ran = 0, waited = 0;
    return sscanf(text, "%llu %llu", &ran, &waited) == 2 ? waited : 0;
  }
  void Probe(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
      return;
    int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    const uint64_t sleepNs = 5000000;
    while (!m_stop) {
      const uint64_t waitBefore = OwnWaitNs(fd), before = MonotonicNs();
      std::this_thread::sleep_for(std::chrono::nanoseconds(sleepNs));
      const uint64_t after = MonotonicNs(), waited = OwnWaitNs(fd) - waitBefore;
      const uint64_t late = after - before > sleepNs ? after - before - sleepNs : 0;
      const uint64_t lost = late > waited ? late - waited : 0;
      uint64_t worst = m_worstNs.load();
      while (lost > worst && !m_worstNs.compare_exchange_weak(worst, lost)) {
      }
    }
    close(fd);
  }
  std::vector<std::thread> m_probes;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_worstNs{0};
};

// Watches processes while they run for the longest time any one of their
// threads stayed runnable without a CPU within a short window: a loaded
// machine that starves a real-time program for that long makes it miss its
// deadlines whatever the program does, which is not a fault of its own. A
// processor that stopped altogether counts as such a wait of every process.
class StarvationWatch {
 public:
  explicit StarvationWatch(std::vector<pid_t> pids, int windowMs = 300)
      : m_pids(std::move(pids)), m_windowNs(uint64_t(windowMs) * 1000000), m_worstMs(m_pids.size(), 0) {
    m_thread = std::thread([this] { Run(); });
  }
  StarvationWatch(const StarvationWatch &) = delete;
  StarvationWatch &operator=(const StarvationWatch &) = delete;
  ~StarvationWatch() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable())
      m_thread.join();
    m_stopped.Stop();
  }
  // Of process i: the most run-queue wait of one thread within one window, or
  // the longest a processor stopped, whichever is more (ms).
  double WorstMs(size_t i) const { return std::max(m_worstMs[i], m_stopped.WorstMs()); }
  // The longest a processor stopped (ms).
  double StoppedMs() const { return m_stopped.WorstMs(); }

 private:
  struct Sample {
    uint64_t at;
    std::map<pid_t, uint64_t> waits;
  };
  void Run() {
    std::vector<std::vector<Sample>> history(m_pids.size());
    while (!m_stop) {
      const uint64_t now = MonotonicNs();
      for (size_t i = 0; i < m_pids.size(); ++i) {
        std::vector<Sample> &h = history[i];
        h.push_back({now, RunQueueWaits(m_pids[i])});
        while (h.size() > 2 && now - h[1].at >= m_windowNs)
          h.erase(h.begin());
        // When the watch itself was kept waiting, its samples span more than
        // a window: the wait within one window is then at least what does
        // not fit into the rest of the span, and at least its share.
        const double span = double(now - h.front().at), window = double(m_windowNs);
        for (const auto &[tid, wait] : h.back().waits) {
          auto then = h.front().waits.find(tid);
          if (then == h.front().waits.end() || wait <= then->second)
            continue;
          double waited = double(wait - then->second);
          if (span > window)
            waited = std::max(waited - (span - window), waited * window / span);
          m_worstMs[i] = std::max(m_worstMs[i], waited / 1e6);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<pid_t> m_pids;
  uint64_t m_windowNs;
  std::vector<double> m_worstMs;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  StoppedProcessorWatch m_stopped;
};

// The resident memory of a process in kB (VmRSS of /proc/<pid>/status), 0
// when it cannot be read.
inline uint64_t ResidentKB(pid_t pid) {
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoull(line.substr(6));
  return 0;
}

// A command to baresip's TCP control (a netstring of JSON).
inline bool BaresipCommand(const char *address, uint16_t port, const std::string &command,
                           const std::string &params = "") {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return false;
  }
  std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
  std::string net = std::to_string(json.size()) + ":" + json + ",";
  bool sent = send(s, net.data(), net.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(net.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(s);
  return sent;
}

// kamailio as registrar with digest authentication (any user, password
// "secret"); INVITEs for a user in `routes` (user, "address:port") go there,
// those for a user in `registered` to where that user registered (404 when
// nowhere), requests inside a dialog straight on.
inline std::string KamailioConfig(const std::string &listen,
                                  const std::vector<std::pair<std::string, std::string>> &routes,
                                  const std::vector<std::string> &registered = {}) {
  std::string cfg =
      "#!KAMAILIO\n"
      "debug=2\nlog_stderror=yes\nchildren=1\n"
      "listen=udp:" + listen + "\n"
      "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
      "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
      "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
      "loadmodule \"auth.so\"\nloadmodule \"xlog.so\"\n"
      "modparam(\"usrloc\", \"db_mode\", 0)\n"
      "request_route {\n"
      "  xlog(\"L_ERR\", \"request $rm $ru from $si auth=$hdr(Authorization)\\n\");\n"
      "  if (is_method(\"REGISTER\")) {\n"
      "    if (!pv_www_authenticate(\"$fd\", \"secret\", \"0\")) {\n"
      "      www_challenge(\"$fd\", \"1\");\n"
      "      exit;\n"
      "    }\n"
      "    if (save(\"location\")) xlog(\"L_ERR\", \"registered $fu\\n\");\n"
      "    exit;\n"
      "  }\n";
  for (const auto &r : routes)
    cfg += "  if ($rU == \"" + r.first + "\") $du = \"sip:" + r.second + "\";\n";
  for (const std::string &user : registered)
    cfg += "  if ($rU == \"" + user + "\" && !lookup(\"location\")) {\n"
           "    sl_send_reply(\"404\", \"Not Found\");\n"
           "    exit;\n"
           "  }\n";
  cfg += "  if (!t_relay()) sl_reply_error();\n}\n";
  return cfg;
}

// kamailio's routing (as KamailioConfig gives it) with the SDP of calls to
// the users in `relayed` (user, relay port) pointed at a media relay at
// `relay`: the offer at the port, the answer at the port + 2 (the layout of
// tests/media/stall_relay.py).
inline std::string RelayedKamailioConfig(const std::string &base, const std::string &relay,
                                         const std::vector<std::pair<std::string, int>> &relayed) {
  auto sdp = [&](int port) {
    return "subst_body('/c=IN IP4 [0-9.]+/c=IN IP4 " + relay + "/g'); subst_body('/m=audio [0-9]+/m=audio " +
           std::to_string(port) + "/');";
  };
  std::string offers, answers;
  for (const auto &[user, port] : relayed) {
    offers += "  if (is_method(\"INVITE\") && $rU == \"" + user + "\") { " + sdp(port) + " t_on_reply(\"ANSWER\"); }\n";
    answers += "  if ($tU == \"" + user + "\" && has_body(\"application/sdp\")) { " + sdp(port + 2) + " }\n";
  }
  std::string cfg = base;
  cfg.insert(cfg.find("  if (!t_relay()) sl_reply_error();"), offers);
  return cfg + "onreply_route[ANSWER] {\n" + answers + "}\n";
}

// Settings beside a copy of the program: user `user` registers at `proxy`
// and listens on `address`; `codec` alone is offered.
inline std::string PhoneIni(const std::string &user, const std::string &proxy, const std::string &address,
                            const std::string &codec) {
  return "[general]\nUsername=" + user + "\nDisplayName=" + user + "\nDomain=test.local\nProxyServer=" + proxy +
         "\nPassword=secret\n[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=" + address +
         "\nListenSIPPort=5070\nListenRTTPAddress=" + address +
         "\nListenRTTPBasePort=8000\n[STUN]\nForceFirewallType=0\n"
         "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n[codecs]\ncodec1=\"" + codec +
         "\"\ncodec2=\"\"\ncodec3=\"\"\ncodec4=\"\"\ncodec5=\"\"\ncodec6=\"\"\n"
         // The m-line lists codecs by rank up to the number of codecs named.
         "[" + codec + "]\nEnabled=1\nOrder=1\n";
}

// The emulated sound device of a phone in `dir`: the microphone plays `mic`,
// the speaker goes to dir/speaker.wav.
inline void WriteFakeOss(const std::string &dir, const std::string &mic) {
  std::ofstream(dir + "/oss.ini") << "[/dev/dsp]\ncapture=" << mic << "\nplayback=" << dir << "/speaker.wav\n";
}

// The copy of the program in `dir`, headless on `display`, dialling `target`
// at once, with the sound device of dir/oss.ini and `home` as HOME. `runner`:
// the command line it runs under (nsenter into its own network, say), if any.
inline bool StartHeadlessPhone(Child &fenwa, const std::string &dir, const std::string &home,
                               const std::string &display, const std::string &target,
                               std::vector<std::string> runner = {}) {
  runner.insert(runner.end(), {dir + "/fenwa", "-headless", target});
  return fenwa.Start(runner, dir + "/fenwa.log",
                     {"HOME=" + home, "QOR_FAKE_OSS=" + dir + "/oss.ini", "DISPLAY=" + display});
}

// baresip that auto-answers (or calls with -e), plays `source`, and keeps
// what it encodes and decodes in `dir` (dump-*-enc.wav, dump-*-dec.wav).
inline std::string BaresipConfig(const std::string &listen, const std::string &source, const std::string &dir,
                                 const std::string &control, const std::string &ports) {
  return "sip_listen\t" + listen +
         "\nmodule_path\t/usr/lib/baresip/modules\n"
         "module\tg711.so\nmodule\tgsm.so\nmodule\taufile.so\nmodule\tsndfile.so\nmodule\taubridge.so\n"
         "module\tmenu.so\nmodule\taccount.so\nmodule\tctrl_tcp.so\nmodule\trtcpsummary.so\n"
         "ctrl_tcp_listen\t" + control + "\naudio_source\taufile," + source +
         "\naudio_player\taubridge,nothing\nsnd_path\t" + dir + "\nrtp_ports\t" + ports + "\n";
}

// The amplitude of the tone at `freq` in x[0, n) (Goertzel).
inline double Goertzel(const int16_t *x, size_t n, double freq, int rate) {
  double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) * 2 / double(n);
}

// The newest sndfile dump in `dir` whose name ends in `suffix`.
inline std::string FindDump(const std::string &dir, const std::string &suffix) {
  std::string found;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("dump-", 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found = std::max(found, entry.path().string());
  }
  return found;
}

inline uint32_t Le(const std::string &d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | uint8_t(d[at + size_t(i)]);
  return v;
}

// The first channel of a 16-bit WAV file, with its rate; empty when unreadable.
inline std::vector<int16_t> ReadWav(const std::string &path, int *rate) {
  std::string data = Slurp(path);
  std::vector<int16_t> out;
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
    return out;
  size_t at = 12;
  unsigned bits = 0, channels = 1;
  while (at + 8 <= data.size()) {
    std::string id = data.substr(at, 4);
    size_t size = Le(data, at + 4, 4);
    at += 8;
    if (id == "fmt " && at + 16 <= data.size()) {
      channels = std::max(1u, Le(data, at + 2, 2));
      *rate = int(Le(data, at + 4, 4));
      bits = Le(data, at + 14, 2);
    } else if (id == "data") {
      if (bits != 16)
        return out;
      size_t end = std::min(data.size(), at + size);
      for (size_t i = at; i + 2 * channels <= end; i += 2 * channels)
        out.push_back(int16_t(Le(data, i, 2)));
      return out;
    }
    at += size + (size & 1);
  }
  return out;
}

// 200 ms bursts of a sine at half scale, 200 ms apart, for `seconds`.
inline bool MakeBursts(const std::string &path, int freq, double seconds, int rate = 8000) {
  int repeats = static_cast<int>(seconds / 0.4) - 1;
  return RunAndWait({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path, "synth", "0.2", "sine",
              std::to_string(freq), "vol", "0.5", "pad", "0", "0.2", "repeat", std::to_string(repeats)}) == 0;
}
const double kBurstAmplitude = 0.5 * 32767;

// Least-squares fit of a sine of `freq` plus a constant to x[0..n): the
// sine's amplitude, and the power of what is left (noise and distortion).
inline void SineFit(const int16_t *x, size_t n, double freq, int rate, double *amplitude, double *residual) {
  double w = 2 * M_PI * freq / rate;
  // Normal equations for [cos, sin, 1].
  double a[3][4] = {};
  for (size_t i = 0; i < n; ++i) {
    double b[3] = {std::cos(w * double(i)), std::sin(w * double(i)), 1};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c)
        a[r][c] += b[r] * b[c];
      a[r][3] += b[r] * x[i];
    }
  }
  for (int p = 0; p < 3; ++p) {
    for (int r = p + 1; r < 3; ++r) {
      double f = a[r][p] / a[p][p];
      for (int c = p; c < 4; ++c)
        a[r][c] -= f * a[p][c];
    }
  }
  double k[3];
  for (int r = 2; r >= 0; --r) {
    double s = a[r][3];
    for (int c = r + 1; c < 3; ++c)
      s -= a[r][c] * k[c];
    k[r] = s / a[r][r];
  }
  *amplitude = std::hypot(k[0], k[1]);
  double e = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = x[i] - (k[0] * std::cos(w * double(i)) + k[1] * std::sin(w * double(i)) + k[2]);
    e += d * d;
  }
  *residual = e / double(n);
}

// The tone bursts found in a recording: each burst's level against the sent
// amplitude, the SINAD and frequency over its steady middle, and how many
// bursts are missing between the first and the last one heard.
struct BurstReport {
  size_t bursts = 0, missing = 0;
  // SINAD: the lower quartile over the bursts, as a codec's error on a tone
  // may take two values by where the burst falls in its frames (GSM's: about
  // 11 or 21 dB), and a median then flips between them from run to run.
  // Frequency: the median.
  double minDb = 0, maxDb = 0, sinadDb = 0, freqHz = 0;
  std::string Text() const {
    char line[200];
    snprintf(line, sizeof line, "%zu bursts, %zu missing, level %+.2f..%+.2f dB, SINAD %.1f dB, %.2f Hz", bursts,
             missing, minDb, maxDb, sinadDb, freqHz);
    return line;
  }
};

inline double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double LowerQuartile(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 4];
}

inline BurstReport MeasureBursts(const std::vector<int16_t> &x, int rate, double freq, double burstSeconds = 0.2) {
  BurstReport r;
  const size_t block = size_t(rate) / 100;  // 10 ms
  std::vector<double> a;
  for (size_t i = 0; i + block <= x.size(); i += block) {
    double amp, res;
    SineFit(x.data() + i, block, freq, rate, &amp, &res);
    a.push_back(amp);
  }
  // A burst: a run of blocks above a quarter of the sent amplitude, at least
  // half a burst long.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < a.size();) {
    if (a[i] < kBurstAmplitude / 4) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < a.size() && a[j] >= kBurstAmplitude / 4)
      ++j;
    if (double(j - i) * 0.01 >= burstSeconds / 2)
      runs.push_back({i, j});
    i = j;
  }
  std::vector<double> sinad, freqs;
  r.minDb = 1e9;
  r.maxDb = -1e9;
  for (const auto &run : runs) {
    // The steady middle: 30 ms in from each edge.
    size_t from = (run.first + 3) * block, to = (run.second - 3) * block;
    if (to <= from + 4 * block)
      continue;
    const int16_t *p = x.data() + from;
    size_t n = to - from;
    double amp, res;
    SineFit(p, n, freq, rate, &amp, &res);
    // The level: the median over 20 ms pieces, so that a sample dropped or
    // repeated by the playout (a phase step) does not read as a level change.
    std::vector<double> pieces;
    for (size_t k = 0; k + 2 * block <= n; k += 2 * block) {
      double pa, pr;
      SineFit(p + k, 2 * block, freq, rate, &pa, &pr);
      pieces.push_back(pa);
    }
    double db = 20 * std::log10(Median(pieces) / kBurstAmplitude);
    r.minDb = std::min(r.minDb, db);
    r.maxDb = std::max(r.maxDb, db);
    sinad.push_back(10 * std::log10(amp * amp / 2 / std::max(res, 1e-9)));
    // The frequency: where the fitted amplitude peaks, within 2 %.
    double best = 0, bestF = freq;
    for (double f = freq * 0.98; f <= freq * 1.02; f += freq * 0.0005) {
      double fa, fr;
      SineFit(p, n, f, rate, &fa, &fr);
      if (fa > best) {
        best = fa;
        bestF = f;
      }
    }
    freqs.push_back(bestF);
    ++r.bursts;
  }
  // Bursts start every 2 × burstSeconds; a longer step means some were lost.
  const double period = 2 * burstSeconds / 0.01;
  for (size_t i = 1; i < runs.size(); ++i) {
    double steps = double(runs[i].first - runs[i - 1].first) / period;
    if (steps > 1.5)
      r.missing += size_t(std::lround(steps)) - 1;
  }
  if (r.bursts == 0)
    r.minDb = r.maxDb = -200;
  r.sinadDb = LowerQuartile(sinad);
  r.freqHz = Median(freqs);
  return r;
}

// What the far end says in the whole-call tests.
inline const char kFarSpeech[] =
    "Twelve purple kites drifted high above the windy meadow all afternoon. "
    "My neighbour fixed the squeaky gate with a little oil and patience. "
    "We will meet at the station when the last train arrives tonight.";

// Speech spoken by espeak-ng, at 8000 Hz, mono, 16 bits, 6 dB below full scale.
inline bool MakeSpeech(const std::string &path, const std::string &text) {
  const std::string spoken = path + ".espeak.wav";
  if (RunAndWait({"/usr/bin/espeak-ng", "-s", "150", "-w", spoken, text}) != 0)
    return false;
  bool made = RunAndWait({"/usr/bin/sox", spoken, "-r", "8000", "-c", "1", "-b", "16", path, "gain", "-n", "-6"}) == 0;
  unlink(spoken.c_str());
  return made;
}

// Speech heard against speech sent: each 30 ms window of speech aligned on its
// own (the heard signal may lag, and the lag may jump where audio was lost or
// inserted), its SNR after the best gain, and how often the lag jumps.
struct SpeechReport {
  size_t windows = 0;          // windows of speech within the heard part
  size_t aligned = 0;          // of those, found in the heard signal
  double medianSnrDb = -100;
  size_t discontinuities = 0;  // places where the best alignment jumps
  // Of those, the ones with no pause between the two windows in what was
  // sent: a receiver that gives delay back where it is quiet jumps across a
  // pause without cutting into speech.
  size_t jumpsInSpeech = 0;
  // Per aligned window: where it starts in what was sent, and how much later
  // it was heard (samples).
  std::vector<std::pair<size_t, long>> delays;
  std::string Text() const {
    char line[160];
    snprintf(line, sizeof line,
             "%zu speech windows (%zu aligned), median SNR %.1f dB, %zu discontinuities (%zu within speech)", windows,
             aligned, medianSnrDb, discontinuities, jumpsInSpeech);
    return line;
  }
};

namespace speech_detail {

// Normalised correlation of a[0, n) and b[0, n).
inline double Correlation(const double *a, const double *b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t k = 0; k < n; ++k) {
    ab += a[k] * b[k];
    aa += a[k] * a[k];
    bb += b[k] * b[k];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Loudness contour on a 2 ms grid: the magnitude of each 16 samples,
// averaged over 10 ms so that it follows syllables rather than pitch.
inline std::vector<double> Contour(const std::vector<double> &x) {
  const size_t step = 16, smooth = 5;
  std::vector<double> m(x.size() / step), c(m.size());
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t k = 0; k < step; ++k)
      m[i] += std::fabs(x[i * step + k]);
  for (size_t i = 0; i + smooth <= m.size(); ++i)
    for (size_t k = 0; k < smooth; ++k)
      c[i] += m[i + k];
  return c;
}

// Per block of half a second of what was sent (every quarter second): the lag
// (samples, heard at sent + lag) where the block's loudness contour agrees
// best with the heard one, when it agrees well. Each block is placed on its
// own, anywhere in the heard signal: a receiver's delay may step by far more
// than a window after it was starved or its sender's packets came bunched,
// and the heard signal may hold other speech before or after.
const size_t kLagBlock = 4000;
struct BlockLag {
  size_t at;  // start of the block in what was sent (samples)
  long lag;
};
inline std::vector<BlockLag> BlockLags(const std::vector<double> &sent, const std::vector<double> &heard) {
  const size_t step = 16, block = kLagBlock / step, hop = block / 2;
  const std::vector<double> s = Contour(sent), h = Contour(heard);
  std::vector<BlockLag> lags;
  if (h.size() < block)
    return lags;
  // Running sums of the heard contour, for its mean and energy under a block.
  std::vector<double> sum(h.size() + 1), sum2(h.size() + 1);
  for (size_t i = 0; i < h.size(); ++i) {
    sum[i + 1] = sum[i] + h[i];
    sum2[i + 1] = sum2[i] + h[i] * h[i];
  }
  for (size_t from = 0; from + block <= s.size(); from += hop) {
    std::vector<double> b(s.begin() + long(from), s.begin() + long(from + block));
    double mean = 0, energy = 0;
    for (double v : b)
      mean += v / double(block);
    for (double &v : b) {
      v -= mean;
      energy += v * v;
    }
    if (energy <= 0)
      continue;
    double best = -2;
    size_t bestAt = 0;
    for (size_t p = 0; p + block <= h.size(); ++p) {
      const double hm = (sum[p + block] - sum[p]) / double(block);
      const double he = sum2[p + block] - sum2[p] - double(block) * hm * hm;
      if (he <= 0)
        continue;
      double dot = 0;
      for (size_t k = 0; k < block; ++k)
        dot += b[k] * h[p + k];
      const double c = dot / std::sqrt(energy * he);
      if (c > best) {
        best = c;
        bestAt = p;
      }
    }
    // A block of speech heard unchanged agrees near 1; one from elsewhere
    // well below this.
    if (best >= 0.7)
      lags.push_back({from * step, (long(bestAt) - long(from)) * long(step)});
  }
  return lags;
}

// The lag most blocks agree on (within 25 ms), 0 when none was found.
inline long MostCommonLag(const std::vector<BlockLag> &lags) {
  size_t most = 0;
  long lag = 0;
  for (const BlockLag &a : lags) {
    size_t n = 0;
    for (const BlockLag &b : lags)
      n += std::labs(a.lag - b.lag) <= 200;
    if (n > most) {
      most = n;
      lag = a.lag;
    }
  }
  return lag;
}

// The lags of the blocks that hold sent sample `at`.
inline std::vector<long> BlockLagsAt(const std::vector<BlockLag> &lags, size_t at) {
  std::vector<long> found;
  for (const BlockLag &b : lags)
    if (at >= b.at && at < b.at + kLagBlock)
      found.push_back(b.lag);
  return found;
}

}  // namespace speech_detail

inline SpeechReport MeasureSpeech(const std::vector<int16_t> &sentSamples, const std::vector<int16_t> &heardSamples) {
  using namespace speech_detail;
  SpeechReport r;
  const std::vector<double> sent(sentSamples.begin(), sentSamples.end());
  const std::vector<double> heard(heardSamples.begin(), heardSamples.end());
  if (sent.size() < 16000 || heard.size() < 16000)
    return r;
  const std::vector<BlockLag> blockLags = BlockLags(sent, heard);
  const size_t window = 240;  // 30 ms
  const long search = 200;    // 25 ms either way of a lag: a lost or inserted block is found again
  const long margin = search + 16;
  // A window found far from the delay so far starts a new delay only when
  // this many of the next windows of speech also match there: synthetic
  // speech says a sound the same way each time, so one window alone may
  // match where another word says it.
  const size_t confirmOf = 6, confirmed = 5;
  // Speech: windows within 30 dB of the loudest.
  std::vector<double> energy;
  double loudest = 0;
  for (size_t at = 0; at + window <= sent.size(); at += window) {
    double e = 0;
    for (size_t k = 0; k < window; ++k)
      e += sent[at + k] * sent[at + k];
    energy.push_back(e);
    loudest = std::max(loudest, e);
  }
  std::vector<size_t> speech;
  for (size_t i = 0; i < energy.size(); ++i)
    if (energy[i] >= loudest * 1e-3)
      speech.push_back(i * window);
  auto fits = [&](size_t at, long l) {
    return long(at) + l - margin >= 0 && long(at) + l + margin + long(window) <= long(heard.size());
  };
  // The best match of the window at `at` within the search around `around`
  // (heard at sent + lag): its correlation and lag.
  auto match = [&](size_t at, long around, double *bestC, long *bestLag) {
    for (long d = around - search; d <= around + search; ++d) {
      const double c = Correlation(&heard[size_t(long(at) + d)], &sent[at], window);
      if (c > *bestC) {
        *bestC = c;
        *bestLag = d;
      }
    }
  };
  auto holds = [&](size_t i, long l) {
    size_t n = 0;
    for (size_t j = i + 1; j < speech.size() && j <= i + confirmOf; ++j) {
      double c = -2;
      long found = l;
      if (fits(speech[j], l))
        match(speech[j], l, &c, &found);
      n += c >= 0.9;
    }
    return n >= confirmed;
  };
  std::vector<double> snr;
  // The lag each window is searched around: that of the last window that
  // matched well, and those the blocks holding it found, where the delay
  // stepped by more than the search.
  long lag = MostCommonLag(blockLags), lastAlignedLag = 0;
  size_t lastAlignedI = 0;
  bool anyAligned = false;
  for (size_t i = 0; i < speech.size(); ++i) {
    const size_t at = speech[i];
    double bestC = -2;
    long bestLag = lag;
    if (fits(at, lag))
      match(at, lag, &bestC, &bestLag);
    const bool near = bestC >= 0.9 && anyAligned;
    if (!near)
      for (long l : BlockLagsAt(blockLags, at)) {
        double c = -2;
        long found = l;
        if (!fits(at, l) || std::labs(l - lag) <= search)
          continue;
        match(at, l, &c, &found);
        // A voiced sound repeats each pitch period, so a block's lag may
        // land a period or two off the true one, and that matches well too:
        // searched again around the best so far, it moves to the true one.
        for (int k = 0; k < 4 && c >= 0.9 && fits(at, found); ++k) {
          const long from = found;
          match(at, from, &c, &found);
          if (found == from)
            break;
        }
        if (c >= 0.9 && c > bestC && holds(i, found)) {
          bestC = c;
          bestLag = found;
        }
      }
    // The first delay found is confirmed the same way.
    if (!anyAligned && bestC >= 0.9 && !holds(i, bestLag))
      bestC = 0.89;
    // Speech within the heard part: where the delay so far puts it, or
    // where it was found.
    if (bestC < -1 || (!fits(at, lag) && bestC < 0.9))
      continue;
    ++r.windows;
    const double *h = &heard[size_t(long(at) + bestLag)], *s = &sent[at];
    double hs = 0, ss = 0;
    for (size_t k = 0; k < window; ++k) {
      hs += h[k] * s[k];
      ss += s[k] * s[k];
    }
    const double gain = hs / ss;
    double signal = 0, noise = 0;
    for (size_t k = 0; k < window; ++k) {
      signal += gain * s[k] * gain * s[k];
      noise += (h[k] - gain * s[k]) * (h[k] - gain * s[k]);
    }
    snr.push_back(10 * std::log10(std::max(signal, 1e-9) / std::max(noise, 1e-9)));
    // Only a window that matches well dates the heard signal; a jump of its
    // lag against the last such window is a gap or inserted audio.
    if (bestC >= 0.9) {
      ++r.aligned;
      r.delays.push_back({at, bestLag});
      if (anyAligned && std::labs(bestLag - lastAlignedLag) > 2) {
        ++r.discontinuities;
        // Every window between the two is speech.
        r.jumpsInSpeech += at - speech[lastAlignedI] == (i - lastAlignedI) * window;
      }
      lastAlignedLag = bestLag;
      lastAlignedI = i;
      anyAligned = true;
      lag = bestLag;
    }
  }
  if (!snr.empty())
    r.medianSnrDb = Median(snr);
  return r;
}

// The median delay (ms) of the aligned windows sent within [from, to)
// (samples); -1 when there are none.
inline double MedianDelayMs(const SpeechReport &r, size_t from, size_t to) {
  std::vector<double> ms;
  for (const auto &[at, delay] : r.delays)
    if (at >= from && at < to)
      ms.push_back(double(delay) / 8.0);
  return ms.empty() ? -1 : Median(ms);
}

}  // namespace fenwa_rig

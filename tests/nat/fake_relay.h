// The fake relay server (tests/nat/fake_relay.py) as a child process, driven
// over its stdin and read from its stdout, and the line collector its reports
// go into.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace corvix_rig {

// How long a wait for something that is bound to come may take: a loaded
// machine (load far above the cores) can hold a thread or the fake for
// seconds; a wait that succeeds returns at once.
constexpr int kPatienceMs = 20000;

// Lines collected from a source, with waiting.
class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.push_back(std::move(line));
    m_cond.notify_all();
  }
  std::vector<std::string> Matching(const std::string &part) {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const std::string &l : m_lines)
      if (l.find(part) != std::string::npos)
        out.push_back(l);
    return out;
  }
  size_t Count(const std::string &part) { return Matching(part).size(); }
  // The n-th line (from 0) with part, once the reader has it: the client can
  // act on what the server sent before the server's report of it is read
  // here. "" when it never came.
  std::string Line(const std::string &part, size_t n = 0, int ms = kPatienceMs) {
    if (!Wait(part, n + 1, ms))
      return "";
    std::vector<std::string> lines = Matching(part);
    return n < lines.size() ? lines[n] : "";
  }
  bool Wait(const std::string &part, size_t n = 1, int ms = kPatienceMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      size_t c = 0;
      for (const std::string &l : m_lines)
        c += l.find(part) != std::string::npos;
      if (c >= n)
        return true;
      if (m_cond.wait_until(g, deadline) == std::cv_status::timeout)
        return false;
    }
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::vector<std::string> m_lines;
};

// The value of "key=" in a line of the fake server.
inline std::string Field(const std::string &line, const std::string &key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos)
    return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// The fake relay server as a child process.
class FakeRelay {
 public:
  // host: the address it listens on, loopback unless given.
  bool Start(const std::string &host = "127.0.0.1") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
      return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(FENWA_SOURCE_DIR) + "/tests/nat/fake_relay.py";
    // The system's interpreter, which has the cipher module; any other one
    // on the path otherwise.
    const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    char *argv[] = {const_cast<char *>(python), const_cast<char *>(script.c_str()), const_cast<char *>(host.c_str()),
                    nullptr};
    int rc = posix_spawnp(&m_pid, python, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (rc != 0)
      return false;
    m_reader = std::thread([this] { Read(); });
    if (!lines.Wait("listening", 1, 3 * kPatienceMs))
      return false;
    std::string l = lines.Matching("listening")[0];
    tcpPort = static_cast<uint16_t>(std::stoi(Field(l, "tcp")));
    udpPort = static_cast<uint16_t>(std::stoi(Field(l + " ", "udp")));
    return true;
  }
  ~FakeRelay() {
    if (m_in >= 0)
      close(m_in);
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable())
      m_reader.join();
    if (m_out >= 0)
      close(m_out);
  }
  // Sends one command and waits until the server has carried it out.
  bool Command(const std::string &json) {
    size_t before = lines.Count("done");
    std::string line = json + "\n";
    if (write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    return lines.Wait("done", before + 1, kPatienceMs);
  }
  pid_t Pid() const { return m_pid; }
  Lines lines;
  uint16_t tcpPort = 0, udpPort = 0;

 private:
  void Read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0)
        return;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines.Add(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::thread m_reader;
};

}  // namespace corvix_rig

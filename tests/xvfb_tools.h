// A private Xvfb and the X tools the GUI tests drive it with.
//
// Tools are started with posix_spawnp: a forked child of a threaded test
// (GTK, ASan) must not allocate before exec. Start the server before any
// thread exists (a test environment's SetUp).
//
// Display numbers: Xvfb's own choice (-displayfd alone) only sees the
// servers of its network namespace, and takes no lock file. Tests that run in
// a private namespace then all pick :0, :1 ... while servers outside hold the
// same numbers, and every pair shares /tmp/.X11-unix/X<n> (the later one
// replaces the other's socket and removes it on exit) and
// /var/lib/xkb/server-<n>.xkm (each removes and rewrites the other's
// keymap while it loads). So the number is reserved here, machine-wide,
// with the usual /tmp/.X<n>-lock file, and handed to Xvfb.
//
// Every tool run is bounded; one that does not end in time is killed and
// the state of the X server it talked to is printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"

extern char **environ;

namespace xvfb_tools {

inline bool HaveTool(const char *tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// How long a tool may run before it is killed (a tool blocked on an X
// server that answers nobody would otherwise hold the test forever).
constexpr int kToolTimeoutMs = 120000;

inline std::string DescribeStall(const std::string &display);

// Runs argv; its standard output (and error, when asked) comes back in *out.
// env, when given, replaces the environment ("NAME=value" strings). A tool
// still running after timeoutMs is killed: -2, with the X server's state on
// standard error.
inline int RunTool(const std::vector<std::string> &argv, std::string *out = nullptr, bool withStderr = false,
                   const std::vector<std::string> *env = nullptr, int timeoutMs = kToolTimeoutMs) {
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  if (env) {
    for (const std::string &e : *env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
  }
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (withStderr)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char buf[4096];
  bool timedOut = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (rc == 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || (poll(&p, 1, left) == 0)) {
      timedOut = true;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  if (rc != 0)
    return -1;
  if (timedOut) {
    // The X server's state first: the tool may be what holds it.
    std::string display;
    for (char **e = env ? envp.data() : environ; *e; ++e)
      if (strncmp(*e, "DISPLAY=", 8) == 0)
        display = *e + 8;
    std::string state = display.empty() ? std::string() : DescribeStall(display);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fprintf(stderr, "xvfb_tools: %s did not end within %d ms and was killed\n%s", argv[0].c_str(), timeoutMs,
            state.c_str());
    if (out)
      *out = text;
    return -2;
  }
  int status = -1;
  waitpid(pid, &status, 0);
  if (out)
    *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once `done` holds, asked every 10 ms for up to `ms`.
inline bool WaitFor(const std::function<bool()> &done, int ms = 5000) { return bounded_wait::PollUntil(done, ms, 10); }

// True when a new client gets the server's answer to its connection set-up
// within ms: false when the server is gone, stuck, or grabbed by a client.
inline bool ServerAnswers(int number, int ms) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The abstract name first, as the X library does, then the file.
  int len = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%d", number);
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0;
  if (!connected) {
    memmove(a.sun_path, a.sun_path + 1, size_t(len) + 1);
    connected = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  // Little-endian set-up request, protocol 11.0, no authorization.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool answered = false;
  if (connected && write(fd, setup, sizeof setup) == ssize_t(sizeof setup)) {
    pollfd p{fd, POLLIN, 0};
    char c;
    answered = poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
  }
  close(fd);
  return answered;
}

// The process id a display's lock file names, or 0.
inline long LockHolder(const char *path) {
  FILE *f = fopen(path, "r");
  long pid = 0;
  if (f) {
    if (fscanf(f, "%ld", &pid) != 1)
      pid = 0;
    fclose(f);
  }
  return pid;
}

// What a stalled X client may be waiting on: whether the server answers a new
// connection, its process state and, with gdb, where its threads are.
inline std::string DescribeStall(const std::string &display) {
  int number = display.size() > 1 && display[0] == ':' ? atoi(display.c_str() + 1) : -1;
  std::string text = "X server " + display + ": ";
  if (number < 0)
    return text + "not a local display\n";
  text += ServerAnswers(number, 3000) ? "answers a new connection\n"
                                      : "does NOT answer a new connection (gone, stuck, or grabbed by a client)\n";
  char path[64];
  snprintf(path, sizeof path, "/tmp/.X%d-lock", number);
  long pid = LockHolder(path);
  std::string server;
  if (pid > 0)
    RunTool({"sh", "-c", "ps -o pid,stat,wchan:32,etime,args --ppid " + std::to_string(pid) + " -p " +
                             std::to_string(pid) + " 2>&1"},
            &server, true, nullptr, 10000);
  text += "lock holder and its children:\n" + server;
  if (pid > 0 && HaveTool("gdb")) {
    std::string stacks;
    RunTool({"sh", "-c",
             "for p in $(ps -o pid= --ppid " + std::to_string(pid) +
                 "); do c=$(cat /proc/$p/comm 2>/dev/null); case $c in Xvfb|fenwa) echo \"== $c $p\"; "
                 "timeout 20 gdb -p $p -batch -ex 'thread apply all bt 12' 2>&1 | grep -E '^(#|Thread)' | head -120;; "
                 "esac; done"},
            &stacks, true, nullptr, 90000);
    text += stacks;
  }
  return text;
}

// A private X server; Start gives its display (":N") or "" when Xvfb is
// missing or does not come up. Extra arguments go after the screen.
// A helper program left running in the background (stopped with SIGTERM when
// it goes out of scope); its first output line tells that it is ready. env:
// its environment, this process's when null.
class BackgroundProgram {
 public:
  ~BackgroundProgram() { Stop(); }
  bool Start(const std::vector<std::string> &argv, const std::string &ready, int ms = 10000,
             const std::vector<std::string> *env = nullptr) {
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (env) {
      for (const std::string &v : *env)
        envp.push_back(const_cast<char *>(v.c_str()));
      envp.push_back(nullptr);
    }
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    if (rc == 0) {
      pollfd p{fds[0], POLLIN, 0};
      char c;
      while (poll(&p, 1, ms) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    } else {
      m_pid = -1;
    }
    close(fds[0]);
    return line == ready;
  }
  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

 private:
  pid_t m_pid = -1;
};

class XvfbServer {
 public:
  ~XvfbServer() { Stop(); }

  std::string Start(const std::vector<std::string> &extra = {}, const char *screen = "1024x768x24") {
    if (!HaveTool("Xvfb"))
      return "";
    // Spread the first choice so that parallel tests rarely meet.
    const int first = 100 + int(getpid() % 400) * 2;
    std::string why;
    for (int k = 0; k < 60 && m_display.empty(); ++k) {
      int number = first + k;
      if (!Reserve(number))
        continue;
      std::string reason;
      if (Launch(number, extra, screen, &reason))
        m_display = ":" + std::to_string(number);
      else {
        Release();
        why += ":" + std::to_string(number) + ": " + reason + "\n";
      }
    }
    if (m_display.empty())
      fprintf(stderr, "xvfb_tools: no Xvfb came up:\n%s", why.c_str());
    return m_display;
  }

  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    Release();
  }

  const std::string &Display() const { return m_display; }
  pid_t Pid() const { return m_pid; }

 private:
  // Takes /tmp/.X<n>-lock for this process; false when a live process holds
  // it or a server's socket file is there without one.
  bool Reserve(int number) {
    char lock[64], socketPath[64], tmp[96];
    snprintf(lock, sizeof lock, "/tmp/.X%d-lock", number);
    snprintf(socketPath, sizeof socketPath, "/tmp/.X11-unix/X%d", number);
    snprintf(tmp, sizeof tmp, "/tmp/.tX%d-lock.%d", number, int(getpid()));
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0444);
      if (fd < 0)
        return false;
      char line[16];
      int n = snprintf(line, sizeof line, "%10d\n", int(getpid()));
      bool written = write(fd, line, size_t(n)) == n;
      close(fd);
      bool linked = written && link(tmp, lock) == 0;
      unlink(tmp);
      if (linked) {
        struct stat st;
        // A server of another kind may hold the number without a lock.
        if (lstat(socketPath, &st) == 0 && !ServerGone(number)) {
          unlink(lock);
          return false;
        }
        m_lock = lock;
        return true;
      }
      // Taken: stale when its process is gone.
      long holder = LockHolder(lock);
      if (holder <= 0 || (kill(pid_t(holder), 0) == 0 || errno != ESRCH))
        return false;
      unlink(lock);
    }
    return false;
  }

  // True when nothing listens on the number's socket file any more.
  static bool ServerGone(int number) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", number);
    bool gone = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(fd);
    return gone;
  }

  void Release() {
    if (!m_lock.empty())
      unlink(m_lock.c_str());
    m_lock.clear();
  }

  // Starts Xvfb on the reserved number; true once it reports it is ready.
  bool Launch(int number, const std::vector<std::string> &extra, const char *screen, std::string *why) {
    int fds[2];
    if (pipe(fds) != 0) {
      *why = "no pipe";
      return false;
    }
    char logPath[] = "/tmp/fenwa_xvfb_log_XXXXXX";
    int log = mkstemp(logPath);
    if (log >= 0)
      unlink(logPath);
    // -noreset: by default the server resets when its last client goes (every
    // tool run) and loads its keymap again; a program that connects meanwhile
    // on a loaded machine may be turned away ("Failed to initialize GTK").
    std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Forked (argv is built already) so the server dies with the test.
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(log >= 0 ? log : null, 1);
        dup2(log >= 0 ? log : null, 2);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    std::string reported;
    if (m_pid > 0) {
      // A loaded machine may need many seconds (the keymap is compiled).
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      pollfd p{fds[0], POLLIN, 0};
      char c;
      while (std::chrono::steady_clock::now() < end && poll(&p, 1, 1000) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP)))
          continue;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
          break;
        reported += c;
      }
    }
    close(fds[0]);
    bool up = m_pid > 0 && reported == std::to_string(number);
    if (!up) {
      if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
      std::string output;
      if (log >= 0) {
        char buf[2048];
        ssize_t n = pread(log, buf, sizeof buf, 0);
        if (n > 0)
          output.assign(buf, size_t(n));
      }
      *why = reported.empty() ? "Xvfb reported nothing; its output: " + output : "Xvfb reported " + reported;
    }
    if (log >= 0)
      close(log);
    return up;
  }

  pid_t m_pid = -1;
  std::string m_display;
  std::string m_lock;
};

}  // namespace xvfb_tools

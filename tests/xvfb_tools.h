// A private Xvfb and the X tools the GUI tests drive it with.
//
// Tools are started with posix_spawnp: a forked child of a threaded test
// (GTK, ASan) must not allocate before exec. Start the server before any
// thread exists (a test environment's SetUp).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace xvfb_tools {

inline bool HaveTool(const char *tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Runs argv; its standard output (and error, when asked) comes back in *out.
// env, when given, replaces the environment ("NAME=value" strings).
inline int RunTool(const std::vector<std::string> &argv, std::string *out = nullptr, bool withStderr = false,
                   const std::vector<std::string> *env = nullptr) {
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
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, size_t(n));
  close(fds[0]);
  if (rc != 0)
    return -1;
  int status = -1;
  waitpid(pid, &status, 0);
  if (out)
    *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool WaitFor(const std::function<bool()> &done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A private X server; Start gives its display (":N") or "" when Xvfb is
// missing or does not come up. Extra arguments go after the screen.
class XvfbServer {
 public:
  ~XvfbServer() { Stop(); }

  std::string Start(const std::vector<std::string> &extra = {}, const char *screen = "1024x768x24") {
    if (!HaveTool("Xvfb"))
      return "";
    int fds[2];
    if (pipe(fds) != 0)
      return "";
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp"};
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
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
    int rc = m_pid > 0 ? 0 : -1;
    close(fds[1]);
    std::string number;
    if (rc == 0) {
      pollfd p{fds[0], POLLIN, 0};
      char c;
      while (poll(&p, 1, 15000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    } else {
      m_pid = -1;
    }
    close(fds[0]);
    m_display = number.empty() ? "" : ":" + number;
    return m_display;
  }

  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

  const std::string &Display() const { return m_display; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

}  // namespace xvfb_tools

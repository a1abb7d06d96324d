// Running a test program again inside a private network and mount namespace
// (`unshare -mn`), where it may start dnsmasq on 127.0.0.1:53 and point
// /etc/resolv.conf at it without touching the machine's own resolver.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace fenwa_test {

// Starts a program by its full path; with `out`, its stdout and stderr go to
// that file. -1 when it could not be started.
inline pid_t Spawn(const std::vector<std::string> &args, const char *out = nullptr) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit status, or -1 after killing it at the deadline.
inline int WaitFor(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Why this machine cannot run dnsmasq in a private namespace; empty when it can.
inline std::string PrivateNamespaceMissing() {
  if (geteuid() != 0)
    return "needs root for a private network namespace";
  if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/dnsmasq", X_OK) != 0)
    return "unshare or dnsmasq missing";
  pid_t probe = Spawn({"/usr/bin/unshare", "-mn", "--", "/bin/true"});
  if (probe < 0 || WaitFor(probe, 10) != 0)
    return "unshare -mn is not permitted here";
  return "";
}

// Starts this program again inside `unshare -mn`, running only the tests that
// match `filter`, with `variable` set to `dir` so those tests know where they
// are; its output goes to `log`. -1 when it could not be started.
inline pid_t SpawnSelfInPrivateNamespace(const char *variable, const std::string &dir, const std::string &filter,
                                         const std::string &log) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
    return -1;
  setenv(variable, dir.c_str(), 1);
  pid_t child = Spawn({"/usr/bin/unshare", "-mn", "--", self, "--gtest_filter=" + filter}, log.c_str());
  unsetenv(variable);
  return child;
}

// Inside the namespace: loopback up, and the resolver pointed at 127.0.0.1
// through a resolv.conf in `dir` bound over /etc/resolv.conf.
inline void UseLoopbackResolver(const std::string &dir) {
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  ASSERT_EQ(WaitFor(Spawn({ip, "link", "set", "lo", "up"}), 10), 0);
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
  ASSERT_EQ(mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
}

}  // namespace fenwa_test

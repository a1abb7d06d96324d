// Running a test program again inside a private network and mount namespace
// (`unshare -mn`), where nothing it sends can leave the machine and it may
// bind its own /etc files (resolv.conf, hosts) without touching the
// machine's. Where the machine cannot make such a namespace (not root, a
// container without the capability, a chroot), tests that need one skip.
//
//   TEST(Area, SomethingInAPrivateNamespace) {
//     FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
//     fenwa_test::RunSelfInPrivateNamespace("FENWA_AREA_CHILD", "AreaChild.*");
//   }
//   class AreaChild : public ::testing::Test {
//     void SetUp() override {
//       if (!getenv("FENWA_AREA_CHILD")) GTEST_SKIP() << "runs only inside the namespace";
//       ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include "bounded_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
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
inline int WaitFor(pid_t pid, int seconds) { return bounded_wait::Reap(pid, seconds); }

inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Why this machine cannot give a test a private network and mount namespace;
// empty when it can. The probe does inside one what the tests do: a mount,
// and loopback brought up. Probed once per process.
inline std::string PrivateNamespaceUnavailableReason() {
  static const std::string reason = [] {
    if (geteuid() != 0)
      return std::string("needs root to make a private network and mount namespace");
    if (access("/usr/bin/unshare", X_OK) != 0)
      return std::string("unshare is not installed");
    char dir[] = "/tmp/fenwa_ns_probe_XXXXXX";
    if (!mkdtemp(dir))
      return std::string("no temporary directory for the probe");
    std::string log = std::string(dir) + "/log", mnt = std::string(dir) + "/mnt";
    mkdir(mnt.c_str(), 0700);
    pid_t probe = Spawn({"/usr/bin/unshare", "-mn", "--", "/bin/sh", "-c",
                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount -t tmpfs -o size=4k tmpfs \"$1\" && "
                         "umount \"$1\" && ip link set lo up",
                         "sh", mnt},
                        log.c_str());
    int status = probe < 0 ? -1 : WaitFor(probe, 10);
    std::string output = ReadFile(log);
    unlink(log.c_str());
    rmdir(mnt.c_str());
    rmdir(dir);
    if (status == 0)
      return std::string();
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
      output.pop_back();
    return "the machine cannot make a private network and mount namespace (unshare -mn: " +
           (output.empty() ? "status " + std::to_string(status) : output) + ")";
  }();
  return reason;
}

// True when tests can run in a private namespace; otherwise `why` (if given)
// says what is missing.
inline bool PrivateNamespaceAvailable(std::string *why = nullptr) {
  const std::string &reason = PrivateNamespaceUnavailableReason();
  if (why)
    *why = reason;
  return reason.empty();
}

// Ends the calling test as skipped, with the reason, where no private
// namespace can be made.
#define FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE()                                   \
  do {                                                                           \
    std::string fenwa_namespace_why_;                                            \
    if (!::fenwa_test::PrivateNamespaceAvailable(&fenwa_namespace_why_))         \
      GTEST_SKIP() << "skipped: " << fenwa_namespace_why_;                       \
  } while (0)

// Why this machine cannot run dnsmasq in a private namespace; empty when it can.
inline std::string PrivateNamespaceMissing() {
  std::string why;
  if (!PrivateNamespaceAvailable(&why))
    return why;
  if (access("/usr/sbin/dnsmasq", X_OK) != 0)
    return "dnsmasq is not installed";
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

// The parent's half: runs the tests matching `filter` inside a private
// namespace, in a fresh directory named by `variable`, and expects them to
// run and pass there. Call after FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE().
inline void RunSelfInPrivateNamespace(const char *variable, const std::string &filter, int seconds = 90) {
  if (getenv(variable))
    return;  // already inside
  char dir[] = "/tmp/fenwa_ns_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
  std::string log = std::string(dir) + "/child.log";
  pid_t child = SpawnSelfInPrivateNamespace(variable, dir, filter, log);
  ASSERT_GT(child, 0) << "could not start the namespace part";
  int status = WaitFor(child, seconds);
  std::string output = ReadFile(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << "the namespace part did not pass:\n" << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << "the namespace part skipped:\n" << output;
  // A failed part keeps what it made (recordings, peers' logs) for a look.
  if (status != 0 || output.find("[  PASSED  ]") == std::string::npos) {
    printf("the namespace part's files are kept in %s\n", dir);
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// As RunSelfInPrivateNamespace; the part inside may append lines to the file
// named by `reportVariable`, and they are printed here (its figures, which a
// passing child's own output would not show).
inline void RunSelfInPrivateNamespaceWithReport(const char *variable, const char *reportVariable,
                                                const std::string &filter, int seconds = 90) {
  char report[] = "/tmp/fenwa_ns_report_XXXXXX";
  int fd = mkstemp(report);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv(reportVariable, report, 1);
  RunSelfInPrivateNamespace(variable, filter, seconds);
  unsetenv(reportVariable);
  printf("%s", ReadFile(report).c_str());
  unlink(report);
}

// Inside the namespace: the loopback interface up (a new namespace starts
// with it down).
inline void LoopbackUp() {
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  ASSERT_EQ(WaitFor(Spawn({ip, "link", "set", "lo", "up"}), 10), 0);
}

// Inside the namespace: `ip`, wherever the system keeps it.
inline const char *IpTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// Inside the namespace: a machine of its own, a network namespace kept on
// the empty file `handle` (its stem names it), joined to this one by a veth
// pair as a host on a home network is to its router. The host's end, eth0,
// holds `host` ("10.78.1.2/24") and has its default route through the
// router's end here, to-<stem>, which holds `router` ("10.78.1.1/24"); its
// loopback is up, and this namespace forwards between the machines behind
// it. Programs run there through InNetworkNamespace. Only this mount
// namespace sees the handle, so the machine goes when the test's namespace
// does.
inline void AddHostBehindRouter(const std::string &handle, const std::string &host, const std::string &router) {
  const std::string ip = IpTool();
  static bool forwarding = false;
  if (!forwarding) {
    // For this network namespace alone.
    std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
    forward << "1\n";
    forward.close();
    ASSERT_TRUE(forward) << "forwarding could not be turned on";
    forwarding = true;
  }
  std::ofstream(handle).close();
  std::string stem = handle.substr(handle.rfind('/') + 1);
  stem = stem.substr(0, stem.find('.'));
  const std::string link = ("to-" + stem).substr(0, 15), gateway = router.substr(0, router.find('/'));
  const std::vector<std::string> there = {"/usr/bin/nsenter", "--net=" + handle, ip};
  auto inside = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), there.begin(), there.end());
    return argv;
  };
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/unshare", "--net=" + handle, "/bin/true"},
      inside({"link", "add", "eth0", "type", "veth", "peer", "name", link, "netns", std::to_string(getpid())}),
      {ip, "addr", "add", router, "dev", link},
      {ip, "link", "set", link, "up"},
      inside({"link", "set", "lo", "up"}),
      inside({"addr", "add", host, "dev", "eth0"}),
      inside({"link", "set", "eth0", "up"}),
      inside({"route", "add", "default", "via", gateway}),
  };
  for (const std::vector<std::string> &step : steps) {
    std::string command;
    for (const std::string &word : step)
      command += " " + word;
    ASSERT_EQ(WaitFor(Spawn(step), 10), 0) << command;
  }
}

// The command line that runs `argv` (a full path first) in the network
// namespace kept on `handle`.
inline std::vector<std::string> InNetworkNamespace(const std::string &handle, const std::vector<std::string> &argv) {
  std::vector<std::string> out = {"/usr/bin/nsenter", "--net=" + handle};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Inside the namespace: `path` replaced, for this namespace only, by a file
// holding `text`. The file is made in `dir` and unlinked once bound; a later
// call for the same path rewrites it in place (a mount cannot go on top of
// an unlinked file).
inline void BindFile(const std::string &dir, const std::string &path, const std::string &text) {
  static std::map<std::string, int> bound;
  auto it = bound.find(path);
  if (it != bound.end()) {
    ASSERT_EQ(ftruncate(it->second, 0), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(pwrite(it->second, text.data(), text.size(), 0), ssize_t(text.size())) << path;
    return;
  }
  std::string own = dir + "/bind" + std::to_string(bound.size());
  int fd = open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << own << ": " << strerror(errno);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())) << own;
  int result = mount(own.c_str(), path.c_str(), nullptr, MS_BIND, nullptr);
  int error = errno;
  unlink(own.c_str());
  ASSERT_EQ(result, 0) << path << ": " << strerror(error);
  bound[path] = fd;
}

// Inside the namespace: host names looked up in files and DNS only, so no
// name service reaches past the namespace through a local socket (a caching
// daemon, a resolver service).
inline void HostsFromFilesAndDnsOnly(const std::string &dir) {
  std::ifstream in("/etc/nsswitch.conf");
  std::string text, line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "hosts:") != 0)
      text += line + "\n";
  text += "hosts: files dns\n";
  ASSERT_NO_FATAL_FAILURE(BindFile(dir, "/etc/nsswitch.conf", text));
  for (const char *daemon : {"/run/nscd", "/var/run/nscd"}) {
    struct stat st {};
    if (stat(daemon, &st) == 0 && S_ISDIR(st.st_mode)) {
      ASSERT_EQ(mount("none", daemon, "tmpfs", 0, "size=4k"), 0) << daemon << ": " << strerror(errno);
    }
  }
}

// Inside the namespace: loopback up, and the resolver pointed at 127.0.0.1
// through a resolv.conf bound over /etc/resolv.conf.
inline void UseLoopbackResolver(const std::string &dir) {
  ASSERT_NO_FATAL_FAILURE(LoopbackUp());
  ASSERT_NO_FATAL_FAILURE(BindFile(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_NO_FATAL_FAILURE(HostsFromFilesAndDnsOnly(dir));
}

// Inside the namespace: /etc/hosts holds `hosts` only (lines of "address name").
inline void UseOwnHostsFile(const std::string &dir, const std::string &hosts) {
  ASSERT_NO_FATAL_FAILURE(BindFile(dir, "/etc/hosts", hosts));
  ASSERT_NO_FATAL_FAILURE(HostsFromFilesAndDnsOnly(dir));
}

}  // namespace fenwa_test

// The outer half of a benchmark that runs in a network namespace of its own:
// the program runs itself again as "--inside <seconds> <dir>" under unshare,
// and the inside half brings up loopback with the addresses it needs.
#pragma once

#include "tests/call_rig.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace fenwa_rig {

// Inside: loopback up, with each address added to it.
inline bool LoopbackWithAddresses(std::initializer_list<const char *> addresses) {
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  if (RunAndWait({ip, "link", "set", "lo", "up"}) != 0)
    return false;
  for (const char *a : addresses)
    if (RunAndWait({ip, "addr", "add", a, "dev", "lo"}) != 0)
      return false;
  return true;
}

// Outside: the inside half in a fresh mount and network namespace, given
// `limitSeconds` beyond its own run. The run's files stay only when it failed
// or `keep` is set.
inline int RunInsideOwnNamespace(const char *stem, int seconds, int limitSeconds, bool keep) {
  if (geteuid() != 0) {
    fprintf(stderr, "needs root for a private network namespace\n");
    return 2;
  }
  std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
  char *dir = mkdtemp(pattern.data());
  if (!dir)
    return 1;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
    return 1;
  int status = RunAndWait({"/usr/bin/unshare", "-mn", "--", self, "--inside", std::to_string(seconds), dir},
                          seconds + limitSeconds);
  if (status != 0 || keep)
    fprintf(stderr, "%s (%d); files kept in %s\n", status ? "failed" : "done", status, dir);
  else
    std::filesystem::remove_all(dir);
  return status;
}

}  // namespace fenwa_rig

// A private home folder for a fuzz target, removed with everything in it when
// the target exits (a passing run leaves nothing behind in /tmp).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>

namespace fuzz_home {

inline char g_path[64];

inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path) ? -1 : 0;
}

inline void RemoveHome() {
  if (*g_path)
    nftw(g_path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes /tmp/<prefix>-XXXXXX, points HOME there and returns its path.
inline const char *MakeHome(const char *prefix) {
  snprintf(g_path, sizeof g_path, "/tmp/%s-XXXXXX", prefix);
  if (!mkdtemp(g_path))
    abort();
  atexit(RemoveHome);
  setenv("HOME", g_path, 1);
  return g_path;
}

}  // namespace fuzz_home

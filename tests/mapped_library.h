// Whether this process has a shared library mapped, for tests of libraries
// loaded only on first use.
#pragma once

#include <fstream>
#include <string>

// True when a mapping's path holds "/" followed by stem (e.g. "libcurl").
inline bool LibraryMapped(const char *stem) {
  std::ifstream maps("/proc/self/maps");
  const std::string needle = std::string("/") + stem;
  std::string line;
  while (std::getline(maps, line))
    if (line.find(needle) != std::string::npos)
      return true;
  return false;
}

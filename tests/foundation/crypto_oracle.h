// Test helper: runs tests/foundation/crypto_oracle.py on a batch of requests
// and returns one hex answer per request.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace crypto_test {

inline std::string Hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(data);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string Hex(const std::string &s) { return Hex(s.data(), s.size()); }

// Hex argument for the oracle: "-" stands for empty.
inline std::string Arg(const std::string &bytes) { return bytes.empty() ? "-" : Hex(bytes); }

inline std::string Unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
  return out;
}

inline std::string RandomBytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (auto &c : s)
    c = (char)(rng() & 0xFF);
  return s;
}

// Random printable key text (no NUL inside, which a C text cannot carry).
inline std::string RandomText(std::mt19937 &rng, size_t n, bool highBit = false) {
  std::string s(n, 'a');
  for (auto &c : s) {
    unsigned v = 1 + rng() % (highBit ? 255 : 126);
    c = (char)v;
  }
  return s;
}

// Runs the oracle over the requests; an empty vector when it could not run.
// Debian's interpreter when there is one: a version-manager shim in PATH can
// take a second or more to start.
inline const char *Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline std::vector<std::string> RunOracle(const std::vector<std::string> &requests) {
  char path[] = "/tmp/fenwa-oracle-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return {};
  std::string all;
  for (const auto &r : requests)
    all += r + "\n";
  bool ok = write(fd, all.data(), all.size()) == (ssize_t)all.size();
  close(fd);
  std::vector<std::string> out;
  if (ok) {
    std::string cmd = std::string(Python()) + " " + FENWA_SOURCE_DIR +
                      "/tests/foundation/crypto_oracle.py < " + path;
    if (FILE *p = popen(cmd.c_str(), "r")) {
      std::string line;
      int c;
      while ((c = fgetc(p)) != EOF) {
        if (c == '\n') {
          out.push_back(line);
          line.clear();
        } else {
          line += (char)c;
        }
      }
      if (pclose(p) != 0)
        out.clear();
    }
  }
  unlink(path);
  if (out.size() != requests.size())
    out.clear();
  return out;
}

}  // namespace crypto_test

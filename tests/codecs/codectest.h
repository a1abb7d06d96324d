// Helpers for the coder tests: test signals, LPC cepstral distance, running
// the reference tools.
#pragma once

#include "media/mediatest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace codectest {

inline std::vector<int16_t> Speech() { return mediatest::ReadWav(mediatest::SpeechPath()); }

// A tone of dBFS level: sine or square.
inline std::vector<int16_t> Tone(double freq, double dbfs, bool square, int count) {
  std::vector<int16_t> s(size_t(count), 0);
  double amp = 32767 * std::pow(10.0, dbfs / 20);
  for (int i = 0; i < count; ++i) {
    double v = std::sin(2 * M_PI * freq * i / 8000.0);
    if (square)
      v = v >= 0 ? 1 : -1;
    s[size_t(i)] = int16_t(std::lround(amp * v));
  }
  return s;
}

// Cepstrum c1..c12 of an order-10 LPC fit of one frame; false when silent.
inline bool Cepstrum(const int16_t *x, int n, double *c) {
  double r[11] = {0};
  std::vector<double> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    w[size_t(i)] = x[i] * (0.54 - 0.46 * std::cos(2 * M_PI * i / (n - 1)));
  for (int k = 0; k <= 10; ++k)
    for (int i = k; i < n; ++i)
      r[k] += w[size_t(i)] * w[size_t(i - k)];
  if (r[0] < 1e6 * n / 160.0)
    return false;
  r[0] *= 1.0001;
  double a[11] = {1}, e = r[0];
  for (int i = 1; i <= 10; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j)
      acc += a[j] * r[i - j];
    double k = -acc / e;
    double t[11];
    for (int j = 1; j < i; ++j)
      t[j] = a[j] + k * a[i - j];
    for (int j = 1; j < i; ++j)
      a[j] = t[j];
    a[i] = k;
    e *= 1 - k * k;
  }
  // Cepstrum of 1/A(z).
  for (int m = 1; m <= 12; ++m) {
    double sum = m <= 10 ? -a[m] : 0;
    for (int k = 1; k < m; ++k)
      if (m - k <= 10)
        sum -= double(k) / m * c[k - 1] * a[m - k];
    c[m - 1] = sum;
  }
  return true;
}

// Mean LPC cepstral distance in dB between speech and a decoded version,
// over frames where both are active, at the decoded signal's best delay.
inline double CepstralDistance(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                               int maxDelay = 800) {
  const int n = 160;
  double best = 1e9;
  for (int delay = 0; delay <= maxDelay; delay += 10) {
    double sum = 0;
    int frames = 0;
    for (size_t s = 0; s + n <= ref.size() && s + delay + n <= test.size(); s += n) {
      double a[12], b[12];
      if (!Cepstrum(ref.data() + s, n, a) || !Cepstrum(test.data() + s + delay, n, b))
        continue;
      double d = 0;
      for (int i = 0; i < 12; ++i)
        d += (a[i] - b[i]) * (a[i] - b[i]);
      sum += 10 / std::log(10.0) * std::sqrt(2 * d);
      ++frames;
    }
    if (frames > 20)
      best = std::min(best, sum / frames);
  }
  return best;
}

inline bool WriteRaw(const std::string &path, const std::vector<int16_t> &s) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  std::fwrite(s.data(), 2, s.size(), f);
  return std::fclose(f) == 0;
}

inline std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
    out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline std::vector<int16_t> ReadRaw(const std::string &path) {
  std::vector<uint8_t> b = ReadBytes(path);
  std::vector<int16_t> s(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return s;
}

// Runs a program with an argument vector; its exit status, -1 when it could not run.
inline int Run(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveProgram(const char *name) {
  return Run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

} // namespace codectest

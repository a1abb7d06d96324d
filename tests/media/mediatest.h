// Helpers shared by the media tests: WAV files and reference signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mediatest {

// Reads the samples of a 16-bit mono PCM WAV file; empty on any mismatch.
inline std::vector<int16_t> ReadWav(const std::string &path, int *rate = nullptr) {
  std::vector<int16_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return out;
  std::vector<uint8_t> b;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
    b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  auto u32 = [&](size_t p) { return uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24; };
  auto u16 = [&](size_t p) { return uint16_t(b[p] | b[p + 1] << 8); };
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
    return out;
  size_t p = 12;
  bool pcm16 = false;
  while (p + 8 <= b.size()) {
    std::string id(b.begin() + p, b.begin() + p + 4);
    uint32_t len = u32(p + 4);
    size_t body = p + 8;
    if (body + len > b.size())
      len = uint32_t(b.size() - body);
    if (id == "fmt " && len >= 16) {
      pcm16 = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
      if (rate)
        *rate = int(u32(body + 4));
    } else if (id == "data" && pcm16) {
      for (size_t i = 0; i + 1 < len; i += 2)
        out.push_back(int16_t(u16(body + i)));
      return out;
    }
    p = body + len + (len & 1);
  }
  return out;
}

inline std::string SpeechPath() { return std::string(FENWA_TEST_DATA) + "/media/speech8k.wav"; }

inline std::vector<int16_t> Sine(double freq, double amplitude, int count, int rate = 8000) {
  std::vector<int16_t> s(count);
  for (int i = 0; i < count; ++i)
    s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  return s;
}

// Segmental SNR in dB over 160-sample segments, each clamped to
// [floorDb, 35]; near-silent segments are skipped.
inline double SegmentalSnr(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                           double floorDb = -10) {
  double total = 0;
  int segs = 0;
  for (size_t s = 0; s + 160 <= ref.size() && s + 160 <= test.size(); s += 160) {
    double sig = 0, err = 0;
    for (size_t i = s; i < s + 160; ++i) {
      sig += double(ref[i]) * ref[i];
      err += (double(ref[i]) - test[i]) * (double(ref[i]) - test[i]);
    }
    if (sig < 1e3)
      continue; // skip near-silent segments
    double snr = 10 * std::log10((sig + 1) / (err + 1));
    total += snr < floorDb ? floorDb : (snr > 35 ? 35 : snr);
    ++segs;
  }
  return segs ? total / segs : 0;
}

// Mean distance in dB between the block energies of ref and test over the
// given 160-sample blocks (each clamped to 40 dB); near-silent blocks skipped.
inline double EnergyDistance(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                             const std::vector<int> &blocks) {
  double total = 0;
  int n = 0;
  for (int b : blocks) {
    double er = 0, et = 0;
    for (size_t i = size_t(b) * 160; i < size_t(b) * 160 + 160; ++i) {
      er += double(ref[i]) * ref[i];
      et += double(test[i]) * test[i];
    }
    if (er < 160e4)
      continue; // below 100 rms
    double d = std::fabs(10 * std::log10((et + 160) / (er + 160)));
    total += d > 40 ? 40 : d;
    ++n;
  }
  return n ? total / n : 0;
}

// Runs a program without a shell; returns its exit status (-1 on failure).
int Run(const std::vector<std::string> &argv, const std::string &stdoutFile = "");

// A fresh temporary directory, removed by the destructor.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

} // namespace mediatest

// Helpers for the audio manager tests: a recording codec-manager stub,
// Goertzel and level measures, WAV reading.
#pragma once

#include "interfaces/vsinterfaces.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace audiotest {

// Keeps every block given to Encode, in order, with its silent-before count.
class CodecStub : public IQorCodecManager {
 public:
  // Reference counting does nothing: the counts are fixed and Release never deletes, so the stub
  // lives exactly as long as the test keeps it.
  HRESULT QueryInterface(const _GUID &, void **) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LONG Reference() override { return 1; }
  LONG Unreference() override { return 1; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  HRESULT StartCodec(uint32_t, uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT StopCodec(uint32_t) override { return S_OK; }
  // Takes ownership of payload and frees it with delete[], so the caller must have allocated it
  // with new[].
  HRESULT Decode(uint32_t, uint32_t, uint32_t, unsigned char *payload, uint32_t) override {
    delete[] payload;
    return S_OK;
  }
  // Writes silentBefore zeros ahead of the block, so a gap appears in Audio() as a zero run of
  // that length; a null samples pointer records only the silence. Every call adds one entry to
  // lines and one to blocks, then frees samples with delete[].
  HRESULT Encode(uint32_t line, short *samples, uint32_t count, uint32_t silentBefore) override {
    std::lock_guard<std::mutex> g(lock);
    if (silentBefore)
      audio.insert(audio.end(), silentBefore, 0);
    if (samples)
      audio.insert(audio.end(), samples, samples + count);
    lines.push_back(line);
    ++blocks;
    delete[] samples;
    return S_OK;
  }
  HRESULT SilenceStarted(uint32_t) override { return S_OK; }
  std::vector<short> Audio() {
    std::lock_guard<std::mutex> g(lock);
    return audio;
  }
  size_t Blocks() {
    std::lock_guard<std::mutex> g(lock);
    return blocks;
  }
  std::mutex lock;
  std::vector<short> audio;
  std::vector<uint32_t> lines;
  size_t blocks = 0;
};

// Amplitude of the component at `hz` (a sine of amplitude A gives about A).
inline double Goertzel(const short *x, size_t n, double hz, double rate = 8000) {
  // w is the bin's angle per sample, about 0.3456 rad for 440 Hz at 8000. A sine of amplitude A
  // over n samples leaves a bin magnitude near A·n/2, so 2·√power/n comes back near A; the max
  // keeps rounding from handing sqrt a small negative.
  double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(n);
}

inline double Rms(const short *x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i)
    e += double(x[i]) * x[i];
  return n ? std::sqrt(e / double(n)) : 0;
}

// Level of a sine at `hz` by least squares, and the SINAD of the rest (dB).
inline void SineFit(const short *x, size_t n, double hz, double rate, double *amplitude, double *sinad) {
  // Sums for the least-squares normal equations of x ≈ a·sin + b·cos at the given frequency.
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < n; ++i) {
    double s = std::sin(2 * M_PI * hz * double(i) / rate), c = std::cos(2 * M_PI * hz * double(i) / rate);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  // Cramer's rule for that 2×2 system; √(a²+b²) then gives the level whatever the phase.
  double det = ss * cc - sc * sc;
  double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  // SINAD is fit energy over residual energy: a residual holding 1% of the fit's energy gives 20
  // dB, and the 1e-9 floor turns an exact fit into a large finite value.
  double err = 0, sig = 0;
  for (size_t i = 0; i < n; ++i) {
    double fit = a * std::sin(2 * M_PI * hz * double(i) / rate) + b * std::cos(2 * M_PI * hz * double(i) / rate);
    sig += fit * fit;
    err += (x[i] - fit) * (x[i] - fit);
  }
  *amplitude = std::sqrt(a * a + b * b);
  *sinad = 10 * std::log10(sig / std::max(err, 1e-9));
}

// Samples round to nearest: 2000 Hz at 8000 with amplitude 1000 gives 0, 1000, 0, -1000 repeating.
inline std::vector<short> Sine(double hz, double amplitude, size_t n, double rate) {
  std::vector<short> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = short(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  return v;
}

// Samples of a 16-bit mono WAV (the data chunk found by walking the chunks).
inline std::vector<short> ReadWav(const std::string &path, uint32_t *rate = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<short> out;
  if (b.size() < 12)
    return out;
  // Skips the 12-byte RIFF/WAVE header; each chunk then has a 4-byte id and a 4-byte little-endian
  // length.
  size_t p = 12;
  while (p + 8 <= b.size()) {
    uint32_t len = uint32_t(b[p + 4]) | uint32_t(b[p + 5]) << 8 | uint32_t(b[p + 6]) << 16 | uint32_t(b[p + 7]) << 24;
    // The rate sits 4 bytes into the fmt body and is reported only if fmt comes before data; no
    // other format field is read, so samples are taken as 16-bit whatever the header says.
    if (std::string(reinterpret_cast<char *>(&b[p]), 4) == "fmt " && rate && p + 16 <= b.size())
      *rate = uint32_t(b[p + 12]) | uint32_t(b[p + 13]) << 8 | uint32_t(b[p + 14]) << 16 | uint32_t(b[p + 15]) << 24;
    if (std::string(reinterpret_cast<char *>(&b[p]), 4) == "data") {
      // A data length that runs past the end of the file is cut to the bytes present, and an odd
      // last byte is dropped.
      size_t end = std::min(b.size(), p + 8 + size_t(len));
      for (size_t i = p + 8; i + 1 < end; i += 2)
        out.push_back(short(uint16_t(b[i]) | uint16_t(b[i + 1]) << 8));
      return out;
    }
    // Chunks are padded to an even size: a 5-byte chunk moves p on by 14.
    p += 8 + len + (len & 1);
  }
  return out;
}

// Writes a 44-byte mono 16-bit PCM header: 8000 samples give a data size of 16000 and a RIFF size
// of 16036. Returns false only when the file cannot be opened.
inline bool WriteWav(const std::string &path, const std::vector<short> &s, uint32_t rate) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  auto u32 = [&](uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, f);
  };
  auto u16 = [&](uint16_t v) {
    unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    fwrite(b, 1, 2, f);
  };
  fwrite("RIFF", 1, 4, f);
  u32(uint32_t(36 + s.size() * 2));
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  fwrite("data", 1, 4, f);
  u32(uint32_t(s.size() * 2));
  for (short v : s)
    u16(uint16_t(v));
  fclose(f);
  return true;
}

}  // namespace audiotest

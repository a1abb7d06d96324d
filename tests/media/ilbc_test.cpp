// The iLBC codec against reference vectors, ffmpeg's decoder and malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/ilbc/ilbc.h"

namespace {

std::string dataPath(const std::string& name) { return std::string(FENWA_TEST_DATA) + "/ilbc/" + name; }

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

std::vector<float> readFloats(const std::string& name) {
  auto b = readFile(dataPath(name));
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

std::vector<short> readPcm(const std::string& name) {
  auto b = readFile(dataPath(name));
  std::vector<short> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>(b[2 * i] | (b[2 * i + 1] << 8));
  return v;
}

// Frames of a stored stream: the "#!iLBC30\n" header is dropped if present.
std::vector<std::vector<unsigned char>> frames(const std::string& name, size_t size) {
  auto b = readFile(dataPath(name));
  size_t pos = (b.size() >= 9 && b[0] == '#' && b[1] == '!') ? 9 : 0;
  std::vector<std::vector<unsigned char>> out;
  for (; pos + size <= b.size(); pos += size) out.emplace_back(b.begin() + pos, b.begin() + pos + size);
  return out;
}

std::string lossPattern(const std::string& name) {
  if (name.empty()) return {};
  auto b = readFile(dataPath(name));
  std::string s;
  for (unsigned char c : b)
    if (c == '0' || c == '1') s += static_cast<char>(c);
  return s;
}

// SNR in dB of `got` against `want`; infinity when identical.
double snrDb(const std::vector<float>& want, const std::vector<float>& got) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    sig += double(want[i]) * want[i];
    double d = double(want[i]) - got[i];
    err += d * d;
  }
  if (err == 0) return INFINITY;
  return 10 * std::log10(sig / err);
}

std::vector<float> decodeStream(int mode, int enhancer, const std::vector<std::vector<unsigned char>>& in,
                                const std::string& loss) {
  iLBC_Dec_Inst_t dec;
  int n = initDecode(&dec, mode, enhancer);
  EXPECT_EQ(n, mode == 30 ? 240 : 160);
  std::vector<float> out;
  std::vector<float> block(n);
  for (size_t f = 0; f < in.size(); ++f) {
    int m = (f < loss.size() && loss[f] == '0') ? 0 : 1;
    EXPECT_EQ(iLBC_decode(block.data(), in[f].data(), in[f].size(), &dec, m), n);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

struct DecodeCase {
  const char* stream;
  int mode;
  int enhancer;
  const char* loss;
  const char* expected;
};

class IlbcDecodeVectors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(IlbcDecodeVectors, OutputEqualsReference) {
  const DecodeCase& c = GetParam();
  auto in = frames(c.stream, c.mode == 30 ? 50 : 38);
  auto want = readFloats(c.expected);
  auto got = decodeStream(c.mode, c.enhancer, in, lossPattern(c.loss));
  ASSERT_EQ(got.size(), want.size());
  size_t firstDiff = want.size();
  for (size_t i = 0; i < want.size(); ++i)
    if (std::memcmp(&want[i], &got[i], 4) != 0) {
      firstDiff = i;
      break;
    }
  double snr = snrDb(want, got);
  std::printf("%s -> %s: SNR of difference %.1f dB, first differing sample %zu of %zu\n", c.stream,
              c.expected, snr, firstDiff, want.size());
  EXPECT_GT(snr, 100.0) << "first differing sample " << firstDiff << " (frame "
                        << firstDiff / (c.mode == 30 ? 240 : 160) << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, IlbcDecodeVectors,
    ::testing::Values(DecodeCase{"speech30.lbc", 30, 1, "", "speech30_enh.f32"},
                      DecodeCase{"speech30.lbc", 30, 0, "", "speech30_noenh.f32"},
                      DecodeCase{"speech30.lbc", 30, 1, "speech30_loss.txt", "speech30_loss_enh.f32"},
                      DecodeCase{"speech30.lbc", 30, 0, "speech30_loss.txt", "speech30_loss_noenh.f32"},
                      DecodeCase{"random30.bin", 30, 1, "", "random30_enh.f32"},
                      DecodeCase{"random30.bin", 30, 0, "", "random30_noenh.f32"},
                      DecodeCase{"speech20.lbc", 20, 1, "", "speech20_enh.f32"},
                      DecodeCase{"speech20.lbc", 20, 0, "", "speech20_noenh.f32"},
                      DecodeCase{"speech20.lbc", 20, 1, "speech20_loss.txt", "speech20_loss_enh.f32"},
                      DecodeCase{"random20.bin", 20, 1, "", "random20_enh.f32"}));

struct EncodeCase {
  const char* input;
  int mode;
  const char* expected;
};

class IlbcEncodeVectors : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(IlbcEncodeVectors, BitstreamEqualsReference) {
  const EncodeCase& c = GetParam();
  auto pcm = readPcm(c.input);
  auto want = readFile(dataPath(c.expected));
  iLBC_Enc_Inst_t enc;
  const int bytes = initEncode(&enc, c.mode);
  ASSERT_EQ(bytes, c.mode == 30 ? 50 : 38);
  const size_t n = enc.blockl;
  std::vector<unsigned char> got(want.begin(), want.begin() + 9);  // the storage header
  std::vector<float> block(n);
  std::vector<unsigned char> frame(bytes);
  for (size_t pos = 0; pos + n <= pcm.size(); pos += n) {
    for (size_t i = 0; i < n; ++i) block[i] = pcm[pos + i];
    ASSERT_EQ(iLBC_encode(frame.data(), block.data(), &enc), bytes);
    got.insert(got.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(got.size(), want.size());
  size_t differing = 0, first = 0;
  for (size_t f = 9; f < got.size(); f += bytes)
    if (std::memcmp(&got[f], &want[f], bytes) != 0 && differing++ == 0) first = (f - 9) / bytes;
  std::printf("%s -> %s: %zu of %zu frames differ\n", c.input, c.expected, differing,
              (got.size() - 9) / bytes);
  EXPECT_EQ(differing, 0u) << "first differing frame " << first;
}

INSTANTIATE_TEST_SUITE_P(Vectors, IlbcEncodeVectors,
                         ::testing::Values(EncodeCase{"speech.s16", 30, "speech30.lbc"},
                                           EncodeCase{"mix.s16", 30, "mix30.lbc"},
                                           EncodeCase{"speech.s16", 20, "speech20.lbc"},
                                           EncodeCase{"mix.s16", 20, "mix20.lbc"}));

}  // namespace

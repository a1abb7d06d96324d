// The iLBC codec against reference vectors, ffmpeg's decoder and malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/ilbc/common.h"
#include "media/ilbc/ilbc.h"
#include "media/mediatest.h"

namespace {

// Every fixture is looked up under the ilbc subdirectory of FENWA_TEST_DATA, so all readers below
// go through this path.
std::string dataPath(const std::string& name) { return std::string(FENWA_TEST_DATA) + "/ilbc/" + name; }

// Reads the whole file as raw bytes. A file that cannot be opened is recorded as a non-fatal
// failure and gives an empty vector, so the caller's later size checks fail instead of the test
// stopping here.
std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Treats the file as packed floats in host byte order. Trailing bytes beyond a multiple of four
// are dropped: 962 bytes give 240 floats, and only 960 bytes are copied.
std::vector<float> readFloats(const std::string& name) {
  auto b = readFile(dataPath(name));
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// Assembles each sample as little-endian regardless of host order, so bytes 0x34, 0x12 give 0x1234
// and 0xFF, 0xFF give -1. An odd trailing byte is ignored.
std::vector<short> readPcm(const std::string& name) {
  auto b = readFile(dataPath(name));
  std::vector<short> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>(b[2 * i] | (b[2 * i + 1] << 8));
  return v;
}

// Frames of a stored stream: the "#!iLBC30\n" header is dropped if present.
std::vector<std::vector<unsigned char>> frames(const std::string& name, size_t size) {
  // Only the leading "#!" is checked, and 9 bytes are skipped; both "#!iLBC30\n" and "#!iLBC20\n"
  // are exactly 9 characters.
  auto b = readFile(dataPath(name));
  size_t pos = (b.size() >= 9 && b[0] == '#' && b[1] == '!') ? 9 : 0;
  std::vector<std::vector<unsigned char>> out;
  // A partial frame at the end is dropped: 9 + 50*k + 20 bytes with size 50 give k frames.
  for (; pos + size <= b.size(); pos += size) out.emplace_back(b.begin() + pos, b.begin() + pos + size);
  return out;
}

// An empty name means no losses at all. Only '0' and '1' are kept, so newlines and spaces in the
// file do not shift the mapping of characters to frames.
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
  // `got` must be at least as long as `want`. Example: want {3, 4}, got {3, 3} gives sig 25 and
  // err 1, so the result is 10*log10(25), about 14.0 dB.
  double sig = 0, err = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    sig += double(want[i]) * want[i];
    double d = double(want[i]) - got[i];
    err += d * d;
  }
  if (err == 0) return INFINITY;
  return 10 * std::log10(sig / err);
}

// Frames are decoded in order and their samples concatenated. A frame whose loss character is '0'
// is decoded with mode 0, the lost-frame path. Frames beyond the end of `loss` are decoded
// normally.
std::vector<float> decodeStream(int mode, int enhancer, const std::vector<std::vector<unsigned char>>& in,
                                const std::string& loss) {
  TILBCDecoder dec;
  int n = initDecode(&dec, mode, enhancer);
  // initDecode returns samples per frame: 240 for the 30 ms mode and 160 for the 20 ms mode. Every
  // decode call, lost or not, must return that count.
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

// One reference decode: the stream file, frame mode in ms, enhancer flag, loss file ("" for none),
// and the float file of expected output.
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
  // Frame size in bytes follows the mode: 50 for 30 ms, 38 for 20 ms.
  auto in = frames(c.stream, c.mode == 30 ? 50 : 38);
  auto want = readFloats(c.expected);
  auto got = decodeStream(c.mode, c.enhancer, in, lossPattern(c.loss));
  ASSERT_EQ(got.size(), want.size());
  // memcmp compares bit patterns, so -0.0 against 0.0 counts as a difference. firstDiff stays
  // want.size() when every sample matches.
  size_t firstDiff = want.size();
  for (size_t i = 0; i < want.size(); ++i)
    if (std::memcmp(&want[i], &got[i], 4) != 0) {
      firstDiff = i;
      break;
    }
  double snr = snrDb(want, got);
  std::printf("%s -> %s: SNR of difference %.1f dB, first differing sample %zu of %zu\n", c.stream,
              c.expected, snr, firstDiff, want.size());
  // Passing needs only more than 100 dB of SNR, so tiny rounding differences are tolerated while
  // any real divergence fails. The frame index is the sample index over frame length: sample 500
  // in 30 ms mode is frame 2.
  EXPECT_GT(snr, 100.0) << "first differing sample " << firstDiff << " (frame "
                        << firstDiff / (c.mode == 30 ? 240 : 160) << ")";
}

// Speech streams are decoded with and without the enhancer and with and without a loss pattern;
// the random streams exercise arbitrary bit patterns.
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

// One reference encode: 16-bit PCM input, mode, and the expected stored bitstream including its
// 9-byte header.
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
  TILBCEncoder enc;
  const int bytes = initEncode(&enc, c.mode);
  ASSERT_EQ(bytes, c.mode == 30 ? 50 : 38);
  // frameSamples is filled in by initEncode and gives the block length the encoder consumes per
  // call.
  const size_t n = enc.frameSamples;
  // The encoder makes no storage header, so the reference's first 9 bytes are copied; the
  // reference file must therefore hold at least 9 bytes.
  std::vector<unsigned char> got(want.begin(), want.begin() + 9);  // the storage header
  std::vector<float> block(n);
  std::vector<unsigned char> frame(bytes);
  // A trailing partial block of PCM is not encoded, matching how the reference was produced only
  // if its length agrees, which the size check below enforces.
  for (size_t pos = 0; pos + n <= pcm.size(); pos += n) {
    // Samples go in as floats on the 16-bit scale, with no normalisation.
    for (size_t i = 0; i < n; ++i) block[i] = pcm[pos + i];
    ASSERT_EQ(iLBC_encode(frame.data(), block.data(), &enc), bytes);
    got.insert(got.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(got.size(), want.size());
  size_t differing = 0, first = 0;
  // The post-increment compares the old count, so `first` is set only for the first differing
  // frame: if frames 3 and 7 differ, differing ends at 2 and first at 3.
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

// Two hex digits make one byte; an odd final digit is ignored, and std::stoi throws on a non-hex
// pair.
std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Integers of the "name=[a, b, ...]" or "name=v" field of a line.
std::vector<int> field(const std::string& line, const std::string& name) {
  // The leading space keeps "cb" from matching inside "ext_cb=". The caller prepends a space to
  // the joined line for this reason.
  size_t p = line.find(" " + name + "=");
  EXPECT_NE(p, std::string::npos) << name;
  // Skips the space, the name and '=': for " gain=[1, 2]" p then points at '['.
  p += name.size() + 2;
  std::vector<int> out;
  if (line[p] == '[') {
    size_t e = line.find(']', p);
    // Items are split on commas; std::stoi skips the leading blank in " 2".
    std::stringstream ss(line.substr(p + 1, e - p - 1));
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  } else {
    // std::stoi stops at the first non-digit, so fields following a single value are ignored.
    out.push_back(std::stoi(line.substr(p)));
  }
  return out;
}

TEST(IlbcFrame, UnpacksTheReferenceFieldsAndPacksThemBack) {
  std::ifstream f(dataPath("frame_fields.txt"));
  std::string head, body1, body2, body3;
  int checked = 0;
  // Each record is a header line starting with "mode " that also carries "hex " and the frame
  // bytes, followed by exactly three body lines holding the fields. Other lines are skipped.
  while (std::getline(f, head)) {
    if (head.rfind("mode ", 0) != 0) continue;
    std::getline(f, body1);
    std::getline(f, body2);
    std::getline(f, body3);
    const std::string all = " " + body1 + " " + body2 + " " + body3;
    const int mode = std::stoi(head.substr(5));
    fenwa_ilbc::Layout lay;
    ASSERT_TRUE(fenwa_ilbc::layoutFor(mode, &lay));
    auto bytes = fromHex(head.substr(head.find("hex ") + 4));
    ASSERT_EQ(bytes.size(), size_t(lay.bytes)) << head;
    fenwa_ilbc::FrameParams p;
    // unpackFrame's return value is compared to the reference's flag field.
    EXPECT_EQ(fenwa_ilbc::unpackFrame(lay, bytes.data(), &p), field(all, "flag")[0]);
    auto lsf = field(all, "lsf");
    EXPECT_EQ(std::vector<int>(p.lsf, p.lsf + lsf.size()), lsf) << head;
    EXPECT_EQ(p.start, field(all, "start")[0]) << head;
    EXPECT_EQ(p.state_first, field(all, "state_first")[0]) << head;
    EXPECT_EQ(p.idxForMax, field(all, "idxForMax")[0]) << head;
    EXPECT_EQ(std::vector<int>(p.idxVec, p.idxVec + lay.ssl), field(all, "state")) << head;
    EXPECT_EQ(std::vector<int>(p.extra_cb_index, p.extra_cb_index + 3), field(all, "ext_cb")) << head;
    EXPECT_EQ(std::vector<int>(p.extra_gain_index, p.extra_gain_index + 3), field(all, "ext_gain")) << head;
    EXPECT_EQ(std::vector<int>(p.codebookIndices, p.codebookIndices + 3 * lay.nasub), field(all, "cb")) << head;
    EXPECT_EQ(std::vector<int>(p.gainIndices, p.gainIndices + 3 * lay.nasub), field(all, "gain")) << head;
    // Prefilling with 0xA5 makes any bit that packFrame leaves unwritten show up as a mismatch
    // with the original bytes.
    std::vector<unsigned char> again(lay.bytes, 0xA5);
    fenwa_ilbc::packFrame(lay, p, again.data());
    EXPECT_EQ(again, bytes) << head;
    ++checked;
  }
  // Requiring six records makes a missing or truncated data file fail instead of passing with
  // nothing checked.
  EXPECT_EQ(checked, 6);
}

// One parameter set to all ones must set exactly its listed bit ranges.
TEST(IlbcFrame, EachFieldLandsOnItsBits) {
  using P = fenwa_ilbc::FrameParams;
  // A field's accessor, its width in bits, and the bit ranges it must occupy in the packed frame.
  // The counts of each row's ranges add up to its width, e.g. cb0.0 is 6 + 1 + 1 = 8 bits.
  struct Row {
    int mode;
    const char* name;
    int* (*member)(P&);
    int width;
    std::vector<std::pair<int, int>> ranges;  // (first bit, count)
  };
  // Bit numbers count from the most significant bit of byte 0, as the reading loop below does: bit
  // 40 is the top bit of byte 5.
  const Row rows[] = {
      {30, "lsf0", [](P& p) { return &p.lsf[0]; }, 6, {{0, 6}}},
      {30, "lsf5", [](P& p) { return &p.lsf[5]; }, 7, {{33, 7}}},
      {30, "start", [](P& p) { return &p.start; }, 3, {{40, 3}}},
      {30, "scale", [](P& p) { return &p.idxForMax; }, 6, {{44, 6}}},
      {30, "state sample 5", [](P& p) { return &p.idxVec[5]; }, 3, {{69, 1}, {170, 2}}},
      {30, "xcb0", [](P& p) { return &p.extra_cb_index[0]; }, 7, {{50, 4}, {122, 2}, {276, 1}}},
      {30, "xg2", [](P& p) { return &p.extra_gain_index[2]; }, 3, {{296, 3}}},
      {30, "cb0.0", [](P& p) { return &p.codebookIndices[0]; }, 8, {{56, 6}, {126, 1}, {299, 1}}},
      {30, "cb0.1", [](P& p) { return &p.codebookIndices[1]; }, 7, {{300, 7}}},
      {30, "cb3.2", [](P& p) { return &p.codebookIndices[11]; }, 8, {{357, 8}}},
      {30, "g0.0", [](P& p) { return &p.gainIndices[0]; }, 5, {{62, 1}, {148, 2}, {365, 2}}},
      {30, "g3.2", [](P& p) { return &p.gainIndices[11]; }, 3, {{396, 3}}},
      {20, "start", [](P& p) { return &p.start; }, 2, {{20, 2}}},
      {20, "state sample 56", [](P& p) { return &p.idxVec[56]; }, 3, {{104, 1}, {224, 2}}},
      {20, "xg1", [](P& p) { return &p.extra_gain_index[1]; }, 4, {{37, 1}, {105, 1}, {244, 2}}},
      {20, "cb1.0", [](P& p) { return &p.codebookIndices[3]; }, 8, {{264, 8}}},
      {20, "g1.1", [](P& p) { return &p.gainIndices[4]; }, 4, {{110, 2}, {298, 2}}},
  };
  for (const Row& r : rows) {
    fenwa_ilbc::Layout lay;
    ASSERT_TRUE(fenwa_ilbc::layoutFor(r.mode, &lay));
    P p;
    // Zeroing the whole struct means only the one field under test is non-zero, so every set bit
    // in the output belongs to it.
    std::memset(&p, 0, sizeof p);
    *r.member(p) = (1 << r.width) - 1;
    std::vector<unsigned char> bytes(lay.bytes);
    fenwa_ilbc::packFrame(lay, p, bytes.data());
    std::vector<int> want, got;
    for (auto [first, count] : r.ranges)
      for (int b = first; b < first + count; ++b) want.push_back(b);
    // Collects every set bit, most significant first within each byte, for comparison with the
    // expanded ranges.
    for (int b = 0; b < 8 * lay.bytes; ++b)
      if ((bytes[b / 8] >> (7 - b % 8)) & 1) got.push_back(b);
    EXPECT_EQ(got, want) << r.mode << " ms " << r.name;
    P back;
    // The round trip checks only the field under test; other fields are not compared.
    fenwa_ilbc::unpackFrame(lay, bytes.data(), &back);
    EXPECT_EQ(*r.member(back), (1 << r.width) - 1) << r.mode << " ms " << r.name;
  }
}

TEST(IlbcFrame, FirstSubBlockSevenBitIndexes) {
  // Pairs of a seven-bit index and its full value, checked in both directions so narrowFirstIndex
  // inverts widenFirstIndex at each listed point.
  const std::pair<int, int> rows[] = {{0, 0}, {43, 43}, {44, 108}, {107, 171}, {108, 236}, {127, 255}};
  for (auto [seven, full] : rows) {
    EXPECT_EQ(fenwa_ilbc::widenFirstIndex(seven), full) << seven;
    EXPECT_EQ(fenwa_ilbc::narrowFirstIndex(full), seven) << full;
  }
}

// Reads whitespace-separated floats after the first colon and stops at the first token that is not
// a number.
std::vector<float> floatsAfterColon(const std::string& line) {
  std::stringstream ss(line.substr(line.find(':') + 1));
  std::vector<float> v;
  float x;
  while (ss >> x) v.push_back(x);
  return v;
}

// Single building blocks against values printed by the reference: codebook
// vectors of a ramp memory in every section, LSF to LPC and back, and the
// LSF check.
TEST(IlbcBlocks, MatchReferenceUnitValues) {
  std::ifstream f(dataPath("unit_values.txt"));
  std::string line;
  int vectors = 0, others = 0;
  while (std::getline(f, line)) {
    if (line.rfind("cbvec ", 0) == 0) {
      // "cbvec mem85" lines use an 85-sample memory and a length taken from "L="; all other cbvec
      // lines use a 147-sample memory and length 40.
      const bool small = line.rfind("cbvec mem85", 0) == 0;
      const int lMem = small ? 85 : 147;
      const int len = small ? std::stoi(line.substr(line.find("L=") + 2)) : 40;
      const int index = std::stoi(line.substr(line.find("idx ") + 4));
      std::vector<float> mem(lMem);
      // The memory is the ramp 1, 2, ..., lMem, the same input the reference values were printed
      // from.
      for (int i = 0; i < lMem; ++i) mem[i] = float(i + 1);
      std::vector<float> got(len);
      fenwa_ilbc::getCbVec(got.data(), mem.data(), index, lMem, len);
      // Exact float equality: the printed reference values must parse back to exactly the floats
      // computed.
      EXPECT_EQ(got, floatsAfterColon(line)) << line.substr(0, line.find(':'));
      ++vectors;
    } else if (line.rfind("lsf2a(lsfmeanTbl)", 0) == 0) {
      // Ten LSFs give eleven filter coefficients.
      std::vector<float> a(11);
      fenwa_ilbc::lsf2lpc(a.data(), fenwa_ilbc::kLsfMean);
      EXPECT_EQ(a, floatsAfterColon(line));
      ++others;
    } else if (line.rfind("a2lsf(that)", 0) == 0) {
      std::vector<float> a(11), lsf(10);
      // The "a2lsf" check converts the mean LSFs to coefficients first, then back, so it also
      // covers lsf2lpc.
      fenwa_ilbc::lsf2lpc(a.data(), fenwa_ilbc::kLsfMean);
      fenwa_ilbc::lpc2lsf(lsf.data(), a.data());
      EXPECT_EQ(lsf, floatsAfterColon(line));
      ++others;
    } else if (line.rfind("LSF_check example", 0) == 0) {
      // Starts from the mean LSFs and breaks them: the first is zero, the fourth falls below the
      // third, and the last is 3.5.
      std::vector<float> lsf(fenwa_ilbc::kLsfMean, fenwa_ilbc::kLsfMean + 10);
      lsf[0] = 0.0f;
      lsf[3] = lsf[2] - 0.01f;
      lsf[9] = 3.5f;
      fenwa_ilbc::lsfCheck(lsf.data(), 1);
      EXPECT_EQ(lsf, floatsAfterColon(line));
      ++others;
    }
  }
  // Seventeen codebook lines and three other lines are expected, so skipped or renamed lines in
  // the data file are caught.
  EXPECT_EQ(vectors, 17);
  EXPECT_EQ(others, 3);
}

TEST(IlbcCodec, RefusesUnknownFrameSizes) {
  // initEncode returns bytes per frame and initDecode samples per frame; each tested mode other
  // than 20 and 30 must return -1 from both.
  TILBCEncoder enc;
  TILBCDecoder dec;
  for (int mode : {0, 10, 25, 40, -30}) {
    EXPECT_EQ(initEncode(&enc, mode), -1) << mode;
    EXPECT_EQ(initDecode(&dec, mode, 1), -1) << mode;
  }
  EXPECT_EQ(initEncode(&enc, 30), 50);
  EXPECT_EQ(enc.frameBytes, 50);
  EXPECT_EQ(initDecode(&dec, 30, 1), 240);
  EXPECT_EQ(dec.frameSamples, 240);
  EXPECT_EQ(initEncode(&enc, 20), 38);
  EXPECT_EQ(initDecode(&dec, 20, 0), 160);
}

// A decoder that has run through the first frames of a real stream.
TILBCDecoder warmDecoder(int mode, int enhancer, const std::vector<std::vector<unsigned char>>& in,
                            size_t count) {
  // Every warm-up frame is decoded as received (mode 1). The 240-sample buffer is large enough for
  // either mode.
  TILBCDecoder dec;
  initDecode(&dec, mode, enhancer);
  std::vector<float> out(240);
  for (size_t f = 0; f < count; ++f) iLBC_decode(out.data(), in[f].data(), in[f].size(), &dec, 1);
  return dec;
}

// Frames that must not be decoded (wrong length, invalid start, flag bit set)
// give exactly what a lost frame gives, then and in the frames after it.
TEST(IlbcDecoder, InvalidFramesAreConcealedLikeLostOnes) {
  struct Row {
    int mode;
    const char* name;
    std::vector<unsigned char> (*make)(const std::vector<unsigned char>& good);
  };
  // The 30 ms start field sits in the top three bits of byte 5; the low five bits are kept. Start
  // 6 gives (f[5] & 0x1F) | 0xC0.
  auto setStart = [](std::vector<unsigned char> f, int start) {  // 30 ms: bits 40..42
    f[5] = static_cast<unsigned char>((f[5] & 0x1F) | (start << 5));
    return f;
  };
  // The row lambdas must capture nothing to convert to function pointers, so they reach setStart
  // through a static pointer, which needs no capture.
  static decltype(setStart)* setStartP = &setStart;
  const Row rows[] = {
      {30, "all zero bytes", [](const std::vector<unsigned char>&) { return std::vector<unsigned char>(50, 0); }},
      {30, "all 0xFF bytes", [](const std::vector<unsigned char>&) { return std::vector<unsigned char>(50, 0xFF); }},
      {30, "flag bit set",
       [](const std::vector<unsigned char>& g) {
         auto f = g;
         // Sets the lowest bit of the last byte, the flag bit the row name refers to.
         f[49] |= 1;
         return f;
       }},
      {30, "start 0", [](const std::vector<unsigned char>& g) { return (*setStartP)(g, 0); }},
      {30, "start 6", [](const std::vector<unsigned char>& g) { return (*setStartP)(g, 6); }},
      {30, "start 7", [](const std::vector<unsigned char>& g) { return (*setStartP)(g, 7); }},
      {30, "38-byte frame",
       [](const std::vector<unsigned char>& g) { return std::vector<unsigned char>(g.begin(), g.begin() + 38); }},
      {30, "51-byte frame",
       [](const std::vector<unsigned char>& g) {
         auto f = g;
         f.push_back(0);
         return f;
       }},
      {30, "empty frame", [](const std::vector<unsigned char>&) { return std::vector<unsigned char>(); }},
      {20, "all zero bytes", [](const std::vector<unsigned char>&) { return std::vector<unsigned char>(38, 0); }},
      {20, "flag bit set",
       [](const std::vector<unsigned char>& g) {
         auto f = g;
         f[37] |= 1;
         return f;
       }},
      {20, "50-byte frame",
       [](const std::vector<unsigned char>& g) {
         auto f = g;
         f.resize(50, 0x55);
         return f;
       }},
  };
  for (const Row& r : rows) {
    for (int enhancer : {1, 0}) {
      auto in = frames(r.mode == 30 ? "speech30.lbc" : "speech20.lbc", r.mode == 30 ? 50 : 38);
      // Twelve good frames first give the decoder a history, so concealment has something to work
      // from.
      const size_t at = 12;
      TILBCDecoder lost = warmDecoder(r.mode, enhancer, in, at);
      // `bad` starts as a copy of `lost`, so both decoders enter the test frame from the same
      // history.
      TILBCDecoder bad = lost;
      const int n = lost.frameSamples;
      std::vector<float> a(n), b(n);
      auto badFrame = r.make(in[at]);
      // The reference path marks the real frame as lost (mode 0), while the bad frame is offered
      // as received (mode 1); both outputs must be equal.
      ASSERT_EQ(iLBC_decode(a.data(), in[at].data(), in[at].size(), &lost, 0), n);
      ASSERT_EQ(iLBC_decode(b.data(), badFrame.data(), badFrame.size(), &bad, 1), n);
      EXPECT_EQ(a, b) << r.mode << " ms, " << r.name << ", enhancer " << enhancer;
      // Three following good frames must also match, so the invalid frame has to leave the decoder
      // state exactly as a loss would.
      for (size_t f = at + 1; f < at + 4; ++f) {
        iLBC_decode(a.data(), in[f].data(), in[f].size(), &lost, 1);
        iLBC_decode(b.data(), in[f].data(), in[f].size(), &bad, 1);
        EXPECT_EQ(a, b) << r.mode << " ms, " << r.name << ", enhancer " << enhancer << ", frame " << f;
      }
    }
  }
}

TEST(IlbcDecoder, FreshDecoderConcealsInvalidFirstFrameAsSilence) {
  for (int mode : {30, 20})
    for (int enhancer : {1, 0})
      for (int frameMode : {0, 1}) {
        TILBCDecoder dec;
        const int n = initDecode(&dec, mode, enhancer);
        std::vector<unsigned char> zero(dec.frameBytes, 0);
        // The output is prefilled with 1.0, so a decoder that wrote nothing would fail the
        // all-zero check.
        std::vector<float> out(n, 1.0f);
        ASSERT_EQ(iLBC_decode(out.data(), zero.data(), zero.size(), &dec, frameMode), n);
        EXPECT_EQ(out, std::vector<float>(n, 0.0f)) << mode << " ms, enhancer " << enhancer;
      }
}

TEST(IlbcDecoder, AnyNonZeroModeDecodesTheFrame) {
  auto in = frames("speech30.lbc", 50);
  // Both decoders copy the same warmed state, so any output difference comes from mode 7 alone.
  TILBCDecoder one = warmDecoder(30, 1, in, 5), two = one;
  std::vector<float> a(240), b(240);
  iLBC_decode(a.data(), in[5].data(), 50, &one, 1);
  iLBC_decode(b.data(), in[5].data(), 50, &two, 7);
  EXPECT_EQ(a, b);
}

// Random bytes reach every codebook, gain and LSF index; the output must stay
// finite and inside a sane range.
TEST(IlbcDecoder, RandomFramesDecodeToFiniteSamples) {
  // A fixed seed makes every run decode the same random frames.
  std::mt19937 rng(4711);
  for (int mode : {30, 20})
    for (int enhancer : {1, 0}) {
      TILBCDecoder dec;
      const int n = initDecode(&dec, mode, enhancer);
      std::vector<unsigned char> frame(dec.frameBytes);
      std::vector<float> out(n);
      float peak = 0;
      int bad = 0;
      for (int i = 0; i < 1000; ++i) {
        for (auto& b : frame) b = static_cast<unsigned char>(rng());
        // Three iterations in four clear the flag bit; when i is a multiple of 4 (0, 4, 8, ...) it
        // is left random.
        if (i % 4) frame.back() &= 0xFE;  // mostly valid frames
        ASSERT_EQ(iLBC_decode(out.data(), frame.data(), frame.size(), &dec, 1), n);
        for (float v : out) {
          // Non-finite samples are counted and kept out of the peak.
          if (!std::isfinite(v)) ++bad;
          else peak = std::max(peak, std::fabs(v));
        }
      }
      std::printf("%d ms, enhancer %d: peak |sample| over 1000 random frames %.0f\n", mode, enhancer, peak);
      EXPECT_EQ(bad, 0) << mode << " ms, enhancer " << enhancer;
      EXPECT_LT(peak, 1e7f) << mode << " ms, enhancer " << enhancer;
    }
}

// A long run of losses fades out but never to exact silence, and a good frame
// brings the signal back.
TEST(IlbcDecoder, LongLossFadesAndRecovers) {
  auto in = frames("speech30.lbc", 50);
  TILBCDecoder dec;
  initDecode(&dec, 30, 1);
  std::vector<float> out(240);
  std::vector<double> powerDb;
  // Frames 20 through 39 are lost and the rest are decoded normally.
  for (size_t f = 0; f < 44; ++f) {
    iLBC_decode(out.data(), in[f].data(), 50, &dec, (f >= 20 && f < 40) ? 0 : 1);
    double e = 0;
    for (float v : out) e += double(v) * v;
    // The 1e-30 keeps the logarithm finite on an all-zero frame, which then reads -300 dB.
    powerDb.push_back(10 * std::log10(e / 240 + 1e-30));
  }
  std::printf("power of lost frames: first %.1f dB, last %.1f dB; after recovery %.1f dB\n", powerDb[21],
              powerDb[39], powerDb[42]);
  // From the second lost frame to the last, power must drop by more than 20 dB.
  EXPECT_GT(powerDb[21] - powerDb[39], 20.0) << "concealment does not fade";
  // Above 0 dB means a mean square above 1, so the concealment has not reached silence.
  EXPECT_GT(powerDb[39], 0.0) << "concealment fell silent";
  // Frame 42 is the third good frame after the losses and must be more than 20 dB above the last
  // lost frame.
  EXPECT_GT(powerDb[42] - powerDb[39], 20.0) << "no recovery after the losses";
}

// Samples as the wrappers hand them on: clamped to 16 bits, truncated.
std::vector<short> toPcm(const std::vector<float>& v) {
  std::vector<short> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Clamped before the cast, which truncates toward zero: 1.9 gives 1, -1.9 gives -1, 40000
    // gives 32767.
    float x = v[i] < -32768.0f ? -32768.0f : (v[i] > 32767.0f ? 32767.0f : v[i]);
    out[i] = static_cast<short>(x);
  }
  return out;
}

// ffmpeg's own iLBC decoder reads our encoder's stream from the storage file
// form, takes every frame, and agrees with our decoder (enhancer off) to about
// 40 dB; its first two frames are skipped, they are wrong in ffmpeg.
TEST(IlbcCodec, FfmpegDecodesOurStream) {
  struct Row {
    int mode;
    const char* input;
    double floorDb;
  };
  // Each case has its own SNR floor; the mix input is allowed 38 dB instead of 40.
  const Row rows[] = {{30, "speech.s16", 40.0}, {20, "speech.s16", 40.0}, {30, "mix.s16", 38.0}};
  for (const Row& r : rows) {
    auto pcm = readPcm(r.input);
    TILBCEncoder enc;
    const int bytes = initEncode(&enc, r.mode);
    const size_t n = enc.frameSamples;
    // The storage header matching the mode is followed directly by the raw frames, with no other
    // framing.
    std::string file = r.mode == 30 ? "#!iLBC30\n" : "#!iLBC20\n";
    std::vector<std::vector<unsigned char>> stream;
    std::vector<float> block(n);
    for (size_t pos = 0; pos + n <= pcm.size(); pos += n) {
      for (size_t i = 0; i < n; ++i) block[i] = pcm[pos + i];
      std::vector<unsigned char> frame(bytes);
      iLBC_encode(frame.data(), block.data(), &enc);
      file.append(frame.begin(), frame.end());
      stream.push_back(frame);
    }
    // Our reference decode uses the enhancer off and no losses, then converts to 16-bit samples
    // the same way the wrappers do.
    auto ours = toPcm(decodeStream(r.mode, 0, stream, ""));

    mediatest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string lbc = dir.path + "/ours.lbc", raw = dir.path + "/ff.raw";
    std::ofstream(lbc, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    // ffmpeg writes headerless little-endian 16-bit samples, the same form `ours` is in.
    ASSERT_EQ(mediatest::Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", lbc, "-f",
                              "s16le", "-y", raw}),
              0);
    auto ffBytes = readFile(raw);
    // Equal sample counts show ffmpeg took every frame and produced no extra output.
    ASSERT_EQ(ffBytes.size(), ours.size() * 2) << "ffmpeg did not take every frame";
    double sig = 0, err = 0;
    // Skips the first two frames: 480 samples in 30 ms mode, 320 in 20 ms mode.
    for (size_t i = 2 * n; i < ours.size(); ++i) {
      short ff = static_cast<short>(ffBytes[2 * i] | (ffBytes[2 * i + 1] << 8));
      sig += double(ours[i]) * ours[i];
      err += (double(ours[i]) - ff) * (double(ours[i]) - ff);
    }
    // The 1e-9 avoids a division by zero when both decoders agree exactly, giving a large finite
    // SNR.
    const double snr = 10 * std::log10(sig / (err + 1e-9));
    std::printf("ffmpeg vs our decoder, %d ms, %s: %.1f dB over %zu frames\n", r.mode, r.input, snr,
                stream.size() - 2);
    EXPECT_GT(snr, r.floorDb) << r.mode << " ms " << r.input;
  }
}

}  // namespace

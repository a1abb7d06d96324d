// G.711 against spandsp's companding, all codes and all inputs.
#include "media/codecmodule/g711.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}

namespace {

// Returns every int16_t value in ascending order: index i holds i - 32768, so index 0 is -32768
// and index 65535 is 32767.
std::vector<int16_t> AllInputs() {
  std::vector<int16_t> v(65536);
  for (int i = 0; i < 65536; ++i)
    v[i] = int16_t(i - 32768);
  return v;
}

TEST(G711, DecodeEqualsSpandspForEveryCode) {
  // All 256 byte codes are decoded one at a time. Each result is checked against spandsp, and
  // Convert_Mulaw2Lin must also agree with ulawDecode.
  for (int c = 0; c < 256; ++c) {
    uint8_t code = uint8_t(c);
    int16_t a, u;
    alawDecode(&code, &a, 1);
    ulawDecode(&code, &u, 1);
    EXPECT_EQ(a, alaw_to_linear(code)) << "A-law code " << c;
    EXPECT_EQ(u, ulaw_to_linear(code)) << "u-law code " << c;
    EXPECT_EQ(Convert_Mulaw2Lin(code), u) << "u-law code " << c;
  }
}

TEST(G711, AlawEncodeEqualsSpandspForEveryInput) {
  std::vector<int16_t> in = AllInputs();
  std::vector<uint8_t> out(in.size());
  // The encoder returns how many samples it handled, so a full pass over all inputs must report
  // 65536.
  ASSERT_EQ(alawEncode(in.data(), out.data(), int(in.size())), 65536);
  // Mismatches are counted rather than asserted one by one, so a failure reports the total in a
  // single message.
  int differ = 0;
  for (size_t i = 0; i < in.size(); ++i)
    differ += out[i] != linear_to_alaw(in[i]);
  EXPECT_EQ(differ, 0);
}

// spandsp rounds some negative inputs the other way (-1 gives 0x7F there);
// every other input must agree, the loudest ones included.
TEST(G711, UlawEncodeAgreesWithSpandspBarNegativeRounding) {
  std::vector<int16_t> in = AllInputs();
  std::vector<uint8_t> out(in.size());
  ASSERT_EQ(ulawEncode(in.data(), out.data(), int(in.size())), 65536);
  int negativeDiffs = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Convert_Lin2Mulaw must match ulawEncode on every input, whether or not spandsp agrees.
    EXPECT_EQ(Convert_Lin2Mulaw(in[i]), out[i]);
    uint8_t ref = linear_to_ulaw(in[i]);
    if (out[i] == ref)
      continue;
    ASSERT_LT(in[i], 0) << "input " << in[i];
    // Only a one-step difference at a decision boundary.
    ASSERT_EQ(std::abs(int(out[i]) - int(ref)), 1) << "input " << in[i];
    ++negativeDiffs;
  }
  // The number of disagreeing negative inputs is pinned exactly, so any change in rounding shows
  // up here.
  EXPECT_EQ(negativeDiffs, 381);
}

TEST(G711, EdgeRows) {
  // The rows cover zero, -1, and both extremes of the int16_t range.
  struct Row { int16_t x; uint8_t ulaw; uint8_t alaw; } rows[] = {
      {0, 0xFF, 0xD5}, {-1, 0x7E, 0x55}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A},
  };
  for (const Row &r : rows) {
    uint8_t u, a;
    ulawEncode(&r.x, &u, 1);
    alawEncode(&r.x, &a, 1);
    EXPECT_EQ(u, r.ulaw) << "u-law of " << r.x;
    EXPECT_EQ(a, r.alaw) << "A-law of " << r.x;
  }
  struct Dec { uint8_t code; int16_t x; };
  // Both 0xFF and 0x7F decode to 0 in u-law. A-law has no zero output here: its two smallest codes
  // give +8 and -8.
  const Dec ulawRows[] = {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}};
  const Dec alawRows[] = {{0xD5, 8}, {0x55, -8}, {0xAA, 32256}, {0x2A, -32256}};
  for (const Dec &d : ulawRows) {
    int16_t x;
    ulawDecode(&d.code, &x, 1);
    EXPECT_EQ(x, d.x) << "u-law code " << int(d.code);
  }
  for (const Dec &d : alawRows) {
    int16_t x;
    alawDecode(&d.code, &x, 1);
    EXPECT_EQ(x, d.x) << "A-law code " << int(d.code);
  }
}

// Loud peaks once became codes that decode to silence; no input of any size
// may come back as 0 or with its sign flipped.
TEST(G711, LoudInputsKeepTheirSign) {
  for (int x = -32768; x <= 32767; ++x) {
    // Inputs with magnitude below 32 are skipped, so the nonzero and sign check covers only
    // magnitudes of 32 and up.
    if (std::abs(x) < 32)
      continue;
    int16_t s = int16_t(x), u, a;
    uint8_t cu, ca;
    ulawEncode(&s, &cu, 1);
    ulawDecode(&cu, &u, 1);
    alawEncode(&s, &ca, 1);
    alawDecode(&ca, &a, 1);
    ASSERT_TRUE(u != 0 && (u > 0) == (x > 0)) << "u-law of " << x << " decodes to " << u;
    ASSERT_TRUE(a != 0 && (a > 0) == (x > 0)) << "A-law of " << x << " decodes to " << a;
  }
}

TEST(G711, NonPositiveCountTouchesNothing) {
  for (int count : {0, -1, -160}) {
    int16_t lin[4];
    uint8_t codes[4];
    // Both buffers are filled with 0x5A bytes so any write shows. Two such bytes read back as
    // 0x5A5A in an int16_t.
    std::memset(lin, 0x5A, sizeof(lin));
    std::memset(codes, 0x5A, sizeof(codes));
    // A zero or negative count is returned unchanged by every codec call.
    EXPECT_EQ(alawEncode(lin, codes, count), count);
    EXPECT_EQ(ulawEncode(lin, codes, count), count);
    EXPECT_EQ(alawDecode(codes, lin, count), count);
    EXPECT_EQ(ulawDecode(codes, lin, count), count);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(codes[i], 0x5A) << "count " << count;
      EXPECT_EQ(uint16_t(lin[i]), 0x5A5A) << "count " << count;
    }
    // Null buffers are passed with a non-positive count, and the call must still return the count.
    EXPECT_EQ(alawEncode(nullptr, nullptr, count), count);
  }
}

} // namespace

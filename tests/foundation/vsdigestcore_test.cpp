// Hash cores and keyed digests against published vectors and python3 hashlib/hmac.
#include "foundation/vsdigestcore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/crypto_oracle.h"

using crypto_test::Arg;
using crypto_test::Hex;
using crypto_test::RandomBytes;

namespace {

// Hashes the whole string in one update and returns 32 hex digits.
std::string Md5(const std::string &s) {
  MD5Context c;
  MD5Init(&c);
  MD5Update(&c, (const unsigned char *)s.data(), s.size());
  unsigned char d[16];
  MD5Final(d, &c);
  return Hex(d, 16);
}

// Return codes are not checked here; Sha1ReturnCodes covers them.
std::string Sha1(const std::string &s) {
  SHA1Context c;
  SHA1Reset(&c);
  SHA1Input(&c, (const unsigned char *)s.data(), s.size());
  unsigned char d[20];
  SHA1Result(&c, d);
  return Hex(d, 20);
}

// Concatenates n copies, for example Rep("ab", 3) is "ababab"; n of zero or less gives an empty
// string.
std::string Rep(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i)
    r += s;
  return r;
}

// A null entry means that algorithm is not checked for the text; all cases run in both passes of
// the hardware switch.
TEST(DigestCore, PublishedVectors) {
  struct Case {
    const char *name;
    std::string text;
    const char *md5;
    const char *sha1;  // null when not published for this text
  } cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"a", "a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
      {"alnum", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
      {"8x1234567890", Rep("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a", nullptr},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"80x01234567", Rep("01234567", 80), nullptr, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  // Both the processor's SHA instructions (where present) and the portable code.
  for (bool hardware : {true, false}) {
  // The switch is global, and it is set back to true after the loop so later tests start from the
  // default.
  VsDigestUseHardware(hardware);
  for (const auto &c : cases) {
    if (c.md5) {
      EXPECT_EQ(Md5(c.text), c.md5) << c.name;
    }
    if (c.sha1) {
      EXPECT_EQ(Sha1(c.text), c.sha1) << c.name << (hardware ? " (hardware)" : " (portable)");
    }
  }
  }
  VsDigestUseHardware(true);
}

TEST(DigestCore, Sha1ReturnCodes) {
  SHA1Context c;
  unsigned char d[20];
  const unsigned char byte = 'x';
  // A null context or a null output gives shaNull; null data is accepted with length 0 as no
  // input, and refused with length 1.
  EXPECT_EQ(SHA1Reset(nullptr), shaNull);
  ASSERT_EQ(SHA1Reset(&c), shaSuccess);
  EXPECT_EQ(SHA1Input(&c, nullptr, 0), shaSuccess);
  EXPECT_EQ(SHA1Input(&c, nullptr, 1), shaNull);
  EXPECT_EQ(SHA1Input(nullptr, &byte, 1), shaNull);
  EXPECT_EQ(SHA1Result(&c, nullptr), shaNull);
  // The refused calls left the context unchanged, so the result matches the empty case in
  // PublishedVectors.
  ASSERT_EQ(SHA1Result(&c, d), shaSuccess);
  EXPECT_EQ(Hex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Input after the result is a state error and sticks.
  EXPECT_EQ(SHA1Input(&c, &byte, 1), shaStateError);
  // Once in a state error, Result refuses as well.
  EXPECT_EQ(SHA1Result(&c, d), shaStateError);
}

// Random lengths and random write splits against hashlib.
TEST(DigestCore, RandomSplitsMatchHashlib) {
  std::mt19937 rng(1234);
  std::vector<std::string> requests, md5s, sha1s;
  // The switch alternates per case, so even cases use the instructions and odd cases the portable
  // code.
  for (int i = 0; i < 60; ++i) {
    // Alternate between the SHA instructions and the portable code.
    VsDigestUseHardware(i % 2 == 0);
    // The first three cases hash 0, 64 and 128 bytes, whole multiples of the 64-byte block; the
    // rest take random lengths up to 10000.
    size_t n = (i < 3) ? (size_t)i * 64 : rng() % 10001;
    std::string data = RandomBytes(rng, n);
    MD5Context mc;
    SHA1Context sc;
    MD5Init(&mc);
    SHA1Reset(&sc);
    size_t at = 0;
    while (at < n) {
      // rng() % 150 can be zero, so zero-length updates are exercised in the middle of a message.
      size_t piece = std::min<size_t>(n - at, rng() % 150);
      MD5Update(&mc, (const unsigned char *)data.data() + at, piece);
      ASSERT_EQ(SHA1Input(&sc, (const unsigned char *)data.data() + at, piece), shaSuccess);
      at += piece;
    }
    // One 20-byte buffer serves both results; MD5 fills only the first 16 bytes.
    unsigned char d[20];
    MD5Final(d, &mc);
    md5s.push_back(Hex(d, 16));
    SHA1Result(&sc, d);
    sha1s.push_back(Hex(d, 20));
    // Each case adds two requests, so its answers sit at 2i and 2i + 1.
    requests.push_back("md5 " + Arg(data));
    requests.push_back("sha1 " + Arg(data));
  }
  VsDigestUseHardware(true);
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "python3 oracle did not run";
  for (size_t i = 0; i < md5s.size(); ++i) {
    EXPECT_EQ(md5s[i], answers[2 * i]) << "md5 case " << i;
    EXPECT_EQ(sha1s[i], answers[2 * i + 1]) << "sha1 case " << i;
  }
}

// Calls the keyed digest with text first and key second into a 20-byte buffer, then hexes only
// size bytes: 16 for MD5, 20 for SHA-1.
std::string Keyed(bool (*f)(const unsigned char *, size_t, const unsigned char *, size_t,
                            unsigned char *),
                  size_t size, const std::string &key, const std::string &text) {
  unsigned char d[20];
  EXPECT_TRUE(f((const unsigned char *)text.data(), text.size(),
                (const unsigned char *)key.data(), key.size(), d));
  return Hex(d, size);
}

// The deployed keyed digests keep only 4 bytes of the inner digest; these values
// come from a python3 model of that construction, next to the RFC 2202 values
// they must not produce.
TEST(KeyedDigest, DeployedVariantIsNotRfc2202) {
  const std::string jefe = "Jefe", what = "what do ya want for nothing?";
  // 80 bytes is longer than the 64-byte block, so this key goes through the long-key rule.
  const std::string longKey(80, '\xaa');
  const std::string longText = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const char *name;
    std::string key, text;
    const char *md5, *sha1, *rfcMd5, *rfcSha1;
  } cases[] = {
      {"rfc2202 test 2", jefe, what, "1286d4cabdc14dc5752195551d471302",
       "fe04ad68735c16258f7dc2b3dc1b8001c3cbe4dc", "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"rfc2202 test 6", longKey, longText, "2b025de9fbc45c3771f4236922c57b16",
       "2945bec7baf75001dfc08ad1235dd8f95dc6c6a2", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto &c : cases) {
    // The variant functions must match the model, and the MD5 variant must not give the RFC value;
    // hmac_sha1_rfc2104 must give the RFC value.
    EXPECT_EQ(Keyed(hmac_md5, 16, c.key, c.text), c.md5) << c.name;
    EXPECT_EQ(Keyed(hmac_sha1, 20, c.key, c.text), c.sha1) << c.name;
    EXPECT_NE(Keyed(hmac_md5, 16, c.key, c.text), c.rfcMd5) << c.name;
    EXPECT_EQ(Keyed(hmac_sha1_rfc2104, 20, c.key, c.text), c.rfcSha1) << c.name;
  }
}

// Random keys (0-100 bytes, so both sides of the 64-byte long-key rule) and
// texts against the python3 models of both constructions.
TEST(KeyedDigest, RandomKeysMatchModel) {
  std::mt19937 rng(99);
  std::vector<std::string> requests, ours;
  for (int i = 0; i < 40; ++i) {
    // The first three keys are 63, 64 and 65 bytes, just below, at and above the 64-byte limit.
    std::string key = RandomBytes(rng, i < 3 ? 63 + i : rng() % 101);
    std::string text = RandomBytes(rng, rng() % 300);
    requests.push_back("hmac_md5 " + Arg(key) + " " + Arg(text));
    ours.push_back(Keyed(hmac_md5, 16, key, text));
    requests.push_back("hmac_sha1 " + Arg(key) + " " + Arg(text));
    ours.push_back(Keyed(hmac_sha1, 20, key, text));
    requests.push_back("rfc_hmac_sha1 " + Arg(key) + " " + Arg(text));
    ours.push_back(Keyed(hmac_sha1_rfc2104, 20, key, text));
  }
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "python3 oracle did not run";
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], answers[i]) << requests[i];
  // The variant never equals the standard value.
  for (size_t i = 0; i < ours.size(); i += 3)
    EXPECT_NE(ours[i + 1], ours[i + 2]) << requests[i + 1];
}

// Null arguments: (null, 0) is the empty input; a null pointer with a length is
// refused and leaves no stale bytes of an earlier digest in the output.
TEST(KeyedDigest, NullArguments) {
  using Fn = bool (*)(const unsigned char *, size_t, const unsigned char *, size_t,
                      unsigned char *);
  struct Case {
    const char *name;
    Fn fn;
    size_t size;
  } fns[] = {{"md5", hmac_md5, 16}, {"sha1", hmac_sha1, 20}, {"rfc sha1", hmac_sha1_rfc2104, 20}};
  const unsigned char k[] = "k", t[] = "t";
  for (const auto &f : fns) {
    unsigned char empty[20], viaNull[20];
    // Zero lengths with non-null pointers give the reference empty result; viaNull starts as 0xFF
    // bytes, so a call that wrote nothing would not match it.
    ASSERT_TRUE(f.fn(t, 0, k, 0, empty)) << f.name;
    memset(viaNull, 0xFF, sizeof viaNull);
    EXPECT_TRUE(f.fn(nullptr, 0, nullptr, 0, viaNull)) << f.name;
    EXPECT_EQ(Hex(viaNull, f.size), Hex(empty, f.size)) << f.name;

    for (int which = 0; which < 2; ++which) {
      unsigned char out[20];
      memset(out, 0xFF, sizeof out);
      // Case 0 passes null text with length 5, case 1 a null key with length 5; the output starts
      // as 0xFF bytes and must come back as all zero bytes, so a refusal clears it.
      bool ok = which ? f.fn(t, 1, nullptr, 5, out) : f.fn(nullptr, 5, k, 1, out);
      EXPECT_FALSE(ok) << f.name << (which ? " null key" : " null text");
      EXPECT_EQ(Hex(out, f.size), std::string(2 * f.size, '0'))
          << f.name << (which ? " null key" : " null text");
    }
    // A null output pointer is refused as well.
    EXPECT_FALSE(f.fn(t, 1, k, 1, nullptr)) << f.name;
  }
}

}  // namespace

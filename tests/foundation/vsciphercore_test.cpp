// DES and AES block cores and key derivations against published vectors,
// openssl and the python3 model of the wide blocks.
#include "foundation/vsciphercore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/crypto_oracle.h"

using crypto_test::Arg;
using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::Unhex;

namespace {

// Runs one single-DES block through the core: the 8 decoded bytes are packed big-endian into two
// 32-bit words (bytes 01 02 03 04 give w[0] = 0x01020304), desfunc changes them in place using the
// schedule deskey built for dir, and the words are printed back as 16 lowercase hex digits.
std::string DesBlockHex(const std::string &keyHex, const std::string &blockHex, PROCESS dir) {
  std::string key = Unhex(keyHex), block = Unhex(blockHex);
  DesSchedule s;
  deskey((const unsigned char *)key.data(), dir, s);
  const unsigned char *b = (const unsigned char *)block.data();
  uint32_t w[2] = {(uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3],
                   (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7]};
  desfunc(w, s);
  // 16 hex digits plus the terminator.
  char out[17];
  snprintf(out, sizeof out, "%08x%08x", w[0], w[1]);
  return out;
}

// Each vector is checked both ways: EN0 must give the listed ciphertext, and a DE1 schedule from
// the same key must turn that ciphertext back into the listed plaintext.
TEST(DesCore, PublishedVectors) {
  struct Case {
    const char *name, *key, *plain, *cipher;
  } cases[] = {
      {"FIPS 81 'Now is t'", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"SP 800-17 vp 1", "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"SP 800-17 vp 2", "0101010101010101", "4000000000000000", "dd7f121ca5015619"},
      {"SP 800-17 vp 3", "0101010101010101", "2000000000000000", "2e8653104f3834ea"},
      {"SP 800-17 vp 4", "0101010101010101", "1000000000000000", "4bd388ff6cd81d4f"},
      // Parity bits are ignored: 0x00 and 0x01 key bytes give the same schedule.
      {"parity ignored", "0000000000000000", "8000000000000000", "95f8a5e5dd31d900"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DesBlockHex(c.key, c.plain, EN0), c.cipher) << c.name;
    EXPECT_EQ(DesBlockHex(c.key, c.cipher, DE1), c.plain) << c.name;
  }
}

// Length-1 blocks with a raw 24-byte key are standard TDEA ECB (EDE).
TEST(DesCore, TripleDesMatchesOpenssl) {
  // A fixed seed gives the same keys and data on every run, so a failure reproduces.
  std::mt19937 rng(7);
  std::vector<std::string> requests, ours, plains;
  for (int i = 0; i < 6; ++i) {
    // Data is one to six whole 8-byte blocks, because Ddes works on exactly 8 bytes per call.
    std::string key = RandomBytes(rng, 24), data = RandomBytes(rng, 8 * (1 + rng() % 6));
    DesSchedules s;
    des3key((const unsigned char *)key.data(), EN0, &s);
    std::string c = data;
    for (size_t at = 0; at < c.size(); at += 8)
      Ddes((unsigned char *)&c[at], &s);
    // The same schedules struct is keyed again for DE1; the local round trip is checked here,
    // while the oracle only checks the encryption.
    des3key((const unsigned char *)key.data(), DE1, &s);
    std::string back = c;
    for (size_t at = 0; at < back.size(); at += 8)
      Ddes((unsigned char *)&back[at], &s);
    EXPECT_EQ(Hex(back), Hex(data)) << "case " << i;
    requests.push_back("tdes enc " + Hex(key) + " " + Hex(data));
    ours.push_back(Hex(c));
  }
  // All requests go to the oracle in one batch; a size mismatch means it did not run, and the test
  // stops rather than comparing answers that are out of step.
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "oracle did not run";
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], answers[i]) << requests[i];
}

// The text-derived keys and wide blocks have no published vectors; the python3
// model composes single DES per 8-byte block from the description.
TEST(DesCore, KeyDerivationAndWideBlocksMatchModel) {
  std::mt19937 rng(11);
  std::vector<std::string> requests, ours;
  for (int i = 0; i < 5; ++i) {
    // Lengths around the 24/16-character chunking, also empty.
    static const size_t lengths[] = {0, 16, 24, 25, 49};
    // Case i takes lengths[i], so the five cases cover each listed length once.
    std::string text = crypto_test::RandomText(rng, lengths[i]);
    unsigned char k3[24], k2[16];
    // Both derivations are sent as their own requests, pushed in the same order as ours, so answer
    // i belongs to ours[i].
    make3key(text.c_str(), k3);
    make2key(text.c_str(), k2);
    requests.push_back("make3key " + Arg(text));
    ours.push_back(Hex(k3, 24));
    requests.push_back("make2key " + Arg(text));
    ours.push_back(Hex(k2, 16));

    // 48 bytes is two 24-byte blocks for D3des and three 16-byte blocks for D2des.
    std::string data = RandomBytes(rng, 48);
    DesSchedules s;
    des3key(k3, EN0, &s);
    std::string c3 = data;
    D3des((unsigned char *)&c3[0], &s);
    D3des((unsigned char *)&c3[24], &s);
    // The oracle derives the key from the same text itself, so this request checks derivation and
    // wide-block encryption together.
    requests.push_back("des 3 3 enc " + Arg(text) + " " + Hex(data));
    ours.push_back(Hex(c3));
    des2key(k2, EN0, &s);
    std::string c2 = data;
    for (int b = 0; b < 3; ++b)
      D2des((unsigned char *)&c2[16 * b], &s);
    requests.push_back("des 2 2 enc " + Arg(text) + " " + Hex(data));
    ours.push_back(Hex(c2));

    // The same function with the decryption schedules inverts it.
    des3key(k3, DE1, &s);
    // Hex(c3) was already copied into ours, so decrypting c3 in place does not change what the
    // oracle compares.
    D3des((unsigned char *)&c3[0], &s);
    D3des((unsigned char *)&c3[24], &s);
    EXPECT_EQ(Hex(c3), Hex(data)) << "wide 24 round trip " << i;
    des2key(k2, DE1, &s);
    for (int b = 0; b < 3; ++b)
      D2des((unsigned char *)&c2[16 * b], &s);
    EXPECT_EQ(Hex(c2), Hex(data)) << "wide 16 round trip " << i;
  }
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "oracle did not run";
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], answers[i]) << requests[i];
}

// 0xe1 and 'a' differ only in bit 7, so equal keys show that make3key drops the high bit; a null
// text must derive the same key as an empty one.
TEST(DesCore, KeyTextHighBitIgnored) {
  unsigned char a[24], b[24];
  make3key("p\xe1ss", a);
  make3key("pass", b);
  EXPECT_EQ(Hex(a, 24), Hex(b, 24));
  make3key(nullptr, a);
  make3key("", b);
  EXPECT_EQ(Hex(a, 24), Hex(b, 24));
}

// The decryption step works on the block the encryption step left, so it checks the round trip,
// while the first comparison checks the listed ciphertext.
TEST(AesCore, Fips197Vectors) {
  struct Case {
    const char *name, *key, *plain, *cipher;
  } cases[] = {
      {"appendix B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // AESAVS GFSbox / VarTxt samples, all-zero keys.
      {"GFSbox 128", "00000000000000000000000000000000", "f34481ec3cc627bacd5dc3fb08f273e6",
       "0336763e966d92595a567cc9ce537f5e"},
      {"VarTxt 128", "00000000000000000000000000000000", "80000000000000000000000000000000",
       "3ad78e726c1ec02b7ebfe92b23d9ec34"},
      {"VarTxt 256", "0000000000000000000000000000000000000000000000000000000000000000",
       "80000000000000000000000000000000", "ddc6bf790c15760d8d9aeb6f9a75fd4e"},
  };
  // Both the processor's AES instructions (where present) and the portable code.
  for (bool hardware : {true, false})
  for (const auto &c : cases) {
    // The switch is global, so the test sets it before each case and sets it back to true at the
    // end for the tests that follow.
    VsCipherUseHardware(hardware);
    std::string key = Unhex(c.key), block = Unhex(c.plain);
    // Bits come from the key length: 32 hex digits decode to 16 bytes, which gives 128.
    int bits = (int)key.size() * 8;
    AesKey k;
    // ASSERT ends the case at the first failing step, because the later calls need a key that was
    // set up.
    ASSERT_TRUE(aessetup(&k, bits, EN0)) << c.name;
    ASSERT_TRUE(aeskeyschedule(&k, (const unsigned char *)key.data())) << c.name;
    ASSERT_TRUE(aesprocess(&k, (unsigned char *)&block[0])) << c.name;
    EXPECT_EQ(Hex(block), c.cipher) << c.name;
    ASSERT_TRUE(aessetup(&k, bits, DE1)) << c.name;
    ASSERT_TRUE(aeskeyschedule(&k, (const unsigned char *)key.data())) << c.name;
    ASSERT_TRUE(aesprocess(&k, (unsigned char *)&block[0])) << c.name;
    EXPECT_EQ(Hex(block), c.plain) << c.name;
  }
  VsCipherUseHardware(true);
}

// Many blocks at once (the eight-block path and its tail) give what one block
// at a time gives, in both directions and with both implementations.
TEST(AesCore, BulkMatchesSingleBlocks) {
  // 13 blocks is one run of eight plus a tail of five.
  std::mt19937 rng(17);
  for (int bits : {128, 192, 256}) {
    std::string key = RandomBytes(rng, (size_t)bits / 8), data = RandomBytes(rng, 16 * 13);
    std::string expected[2];
    for (PROCESS dir : {EN0, DE1}) {
      // The reference is built with the portable code, one block at a time, and both bulk
      // implementations are compared with it.
      VsCipherUseHardware(false);
      AesKey k;
      ASSERT_TRUE(aessetup(&k, bits, dir));
      ASSERT_TRUE(aeskeyschedule(&k, (const unsigned char *)key.data()));
      std::string one = data;
      for (size_t at = 0; at < one.size(); at += 16)
        ASSERT_TRUE(aesprocess(&k, (unsigned char *)&one[at]));
      for (bool hardware : {false, true}) {
        VsCipherUseHardware(hardware);
        std::string bulk = data;
        ASSERT_TRUE(aesprocessblocks(&k, (unsigned char *)&bulk[0], 13));
        EXPECT_EQ(Hex(bulk), Hex(one)) << bits << (dir == EN0 ? " enc" : " dec")
                                       << (hardware ? " hardware" : " portable");
      }
      expected[dir] = one;
    }
    // Encryption and decryption of the same data with the same key must give different results.
    EXPECT_NE(expected[0], expected[1]);
  }
  VsCipherUseHardware(true);
}

// A key schedule on a state that was never set up is a failure, not an exit.
TEST(AesCore, ScheduleWithoutSetupFails) {
  AesKey k;
  // The zeroed state has never been through aessetup.
  memset(&k, 0, sizeof k);
  const unsigned char key[32] = {0};
  unsigned char block[16] = {0};
#ifdef NDEBUG
  EXPECT_FALSE(aeskeyschedule(&k, key));
#else
  EXPECT_DEATH(aeskeyschedule(&k, key), "aessetup");
#endif
  // Processing with the same state also fails, and aessetup refuses 100 as a key size.
  EXPECT_FALSE(aesprocess(&k, block));
  EXPECT_FALSE(aessetup(&k, 100, EN0));
}

}  // namespace

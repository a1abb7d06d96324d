// Cipher filters over streams: lengths, round trips, openssl and the python3
// model, truncated ciphertext, and streams that fail.
#include "foundation/vscipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/crypto_oracle.h"

using crypto_test::Arg;
using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::RandomText;

namespace {

const unsigned char *Bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

std::string Contents(CVsMemoryStream &s) {
  return std::string(reinterpret_cast<const char *>(s.GetBuffer()), s.GetBufferSize());
}

// A cipher under test: DES with mode and length, or AES with key bits.
struct Cipher {
  const char *name;
  int desMode, desLength;  // 0 for AES
  int aesBits;
  DWORD block;
};

const Cipher kCiphers[] = {
    {"des 3/3", 3, 3, 0, 24}, {"des 2/2", 2, 2, 0, 16}, {"des 3/1", 3, 1, 0, 8},
    {"des 2/3", 2, 3, 0, 24}, {"des 1/1", 1, 1, 0, 8},  {"aes 128", 0, 0, 128, 16},
    {"aes 192", 0, 0, 192, 16}, {"aes 256", 0, 0, 256, 16},
};

// Opens a new filter (one reference, the caller's) onto stream.
IVsStream *Open(const Cipher &c, const char *key, IVsStream *stream, bool reading) {
  if (c.aesBits) {
    CVsAES *f = new CVsAES;
    auto bits = (CVsAES::AESKeyLength)c.aesBits;
    reading ? f->OpenRead(key, stream, bits) : f->OpenWrite(key, stream, bits);
    EXPECT_TRUE(f->IsOpen()) << c.name;
    return f;
  }
  CVsDES *f = new CVsDES;
  auto mode = (CVsDES::DESMode)c.desMode;
  auto length = (CVsDES::DESLength)c.desLength;
  reading ? f->OpenRead(key, stream, mode, length) : f->OpenWrite(key, stream, mode, length);
  EXPECT_TRUE(f->IsOpen()) << c.name;
  return f;
}

std::string Encrypt(const Cipher &c, const char *key, const std::string &plain) {
  CVsMemoryStream *out = new CVsMemoryStream(1024);
  IVsStream *f = Open(c, key, out, false);
  DWORD written = 0;
  EXPECT_TRUE(f->Write(Bytes(plain), (DWORD)plain.size(), &written)) << c.name;
  EXPECT_EQ(written, plain.size()) << c.name;
  f->Close();
  f->Unreference();
  std::string result = Contents(*out);
  out->Unreference();
  return result;
}

// Decrypts all of cipher, reading `want` bytes; ok is Read's answer.
std::string Decrypt(const Cipher &c, const char *key, const std::string &cipher, DWORD want,
                    bool &ok) {
  CVsMemoryStream *in = new CVsMemoryStream(1024);
  in->Write(Bytes(cipher), (DWORD)cipher.size(), nullptr);
  IVsStream *f = Open(c, key, in, true);
  std::string buf(want, '\0');
  DWORD got = 0;
  ok = f->Read((unsigned char *)&buf[0], want, &got);
  buf.resize(got);
  f->Close();
  f->Unreference();
  in->Unreference();
  return buf;
}

TEST(CipherFilters, LengthsAndRoundTrips) {
  std::mt19937 rng(3);
  for (const auto &c : kCiphers) {
    for (DWORD n : {0u, 1u, 10u, 17u, 48u, 100u}) {
      std::string plain = RandomBytes(rng, n);
      std::string cipher = Encrypt(c, "key text", plain);
      DWORD expected = (n + c.block - 1) / c.block * c.block;
      EXPECT_EQ(cipher.size(), expected) << c.name << " " << n << " bytes";
      bool ok = false;
      std::string back = Decrypt(c, "key text", cipher, n, ok);
      EXPECT_TRUE(ok) << c.name << " " << n;
      EXPECT_EQ(Hex(back), Hex(plain)) << c.name << " " << n;
      // Asking for more than was written gives the padding zeros, then nothing.
      std::string all = Decrypt(c, "key text", cipher, expected + 5, ok);
      EXPECT_TRUE(ok) << c.name << " " << n;
      EXPECT_EQ(all.size(), expected) << c.name << " " << n;
      EXPECT_EQ(Hex(all.substr(n)), std::string(2 * (expected - n), '0')) << c.name << " " << n;
    }
  }
}

// Reads in small pieces hand out the same bytes as one read.
TEST(CipherFilters, PiecewiseReadsAndWrites) {
  std::mt19937 rng(4);
  for (const auto &c : kCiphers) {
    std::string plain = RandomBytes(rng, 77);
    CVsMemoryStream *out = new CVsMemoryStream(7);
    IVsStream *w = Open(c, "k", out, false);
    for (size_t at = 0; at < plain.size(); at += 5)
      ASSERT_TRUE(w->Write(Bytes(plain) + at, (DWORD)std::min<size_t>(5, plain.size() - at),
                           nullptr));
    w->Close();
    w->Unreference();
    EXPECT_EQ(Contents(*out), Encrypt(c, "k", plain)) << c.name;
    IVsStream *r = Open(c, "k", out, true);
    std::string back;
    unsigned char buf[3];
    DWORD got = 0;
    while (back.size() < plain.size() && r->Read(buf, 3, &got) && got)
      back.append((char *)buf, got);
    back.resize(std::min(back.size(), plain.size()));
    EXPECT_EQ(Hex(back), Hex(plain)) << c.name;
    r->Unreference();  // the destructor closes and releases the stream
    out->Unreference();
  }
}

// Ciphertext against openssl (AES with the derived key) and the python3 model
// of the wide DES blocks, for random key texts and data.
TEST(CipherFilters, MatchOpensslAndModel) {
  std::mt19937 rng(8);
  std::vector<std::string> requests, ours;
  for (const auto &c : kCiphers) {
    for (int i = 0; i < 3; ++i) {
      std::string key = RandomText(rng, rng() % 40);
      std::string plain = RandomBytes(rng, 1 + rng() % 90);
      std::string padded = plain + std::string((c.block - plain.size() % c.block) % c.block, '\0');
      ours.push_back(Hex(Encrypt(c, key.c_str(), plain)));
      if (c.aesBits)
        requests.push_back("aes " + std::to_string(c.aesBits) + " enc " + Arg(key) + " " +
                           Hex(padded));
      else
        requests.push_back("des " + std::to_string(c.desMode) + " " +
                           std::to_string(c.desLength) + " enc " + Arg(key) + " " + Hex(padded));
    }
  }
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "oracle did not run";
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], answers[i]) << requests[i];
}

// Ciphertext cut inside a block is an error, never garbage with success.
TEST(CipherFilters, TruncatedCiphertextIsRefused) {
  for (const auto &c : kCiphers) {
    std::string plain(2 * c.block, 'p');
    std::string cipher = Encrypt(c, "key", plain);
    for (DWORD cut = 1; cut < 2 * c.block; ++cut) {
      if (cut == c.block)
        continue;
      bool ok = true;
      std::string got = Decrypt(c, "key", cipher.substr(0, cut), 2 * c.block, ok);
      EXPECT_FALSE(ok) << c.name << " cut at " << cut;
      // Whole blocks before the cut may be handed out; nothing of the cut one.
      EXPECT_EQ(got.size(), cut > c.block ? c.block : 0u) << c.name << " cut at " << cut;
    }
  }
}

TEST(CipherFilters, WrongDirectionAndClosed) {
  const Cipher &des = kCiphers[0], &aes = kCiphers[5];
  for (const Cipher *c : {&des, &aes}) {
    CVsMemoryStream *s = new CVsMemoryStream(1024);
    unsigned char buf[32] = {0};
    DWORD n = 99;
    IVsStream *w = Open(*c, "k", s, false);
    EXPECT_FALSE(w->Read(buf, 8, &n)) << c->name;
    EXPECT_EQ(n, 0u);
    w->Close();
    EXPECT_FALSE(w->Write(buf, 8, &n)) << c->name << " closed";
    w->Close();  // harmless twice
    IVsStream *r = Open(*c, "k", s, true);
    EXPECT_FALSE(r->Write(buf, 8, &n)) << c->name;
    w->Unreference();
    r->Unreference();
    s->Unreference();
  }
  CVsDES des2;
  CVsMemoryStream *s = new CVsMemoryStream(1024);
  des2.OpenWrite("k", nullptr, CVsDES::DESMode3, CVsDES::DESLength3);
  EXPECT_FALSE(des2.IsOpen());
  des2.OpenWrite("k", s, (CVsDES::DESMode)4, CVsDES::DESLength3);
  EXPECT_FALSE(des2.IsOpen());
  CVsAES aes2;
  aes2.OpenWrite("k", s, (CVsAES::AESKeyLength)100);
  EXPECT_FALSE(aes2.IsOpen());
  s->Unreference();
}

// Key texts: empty is valid, bit 7 is ignored by DES, AES takes all bits.
TEST(CipherFilters, KeyTexts) {
  const Cipher &des = kCiphers[0], &aes = kCiphers[5];
  std::string plain = "sixteen byte msg";
  EXPECT_EQ(Encrypt(des, "p\xe1ss", plain), Encrypt(des, "pass", plain));
  EXPECT_NE(Encrypt(aes, "p\xe1ss", plain), Encrypt(aes, "pass", plain));
  EXPECT_EQ(Encrypt(des, nullptr, plain), Encrypt(des, "", plain));
  EXPECT_EQ(Encrypt(aes, nullptr, plain), Encrypt(aes, "", plain));
  EXPECT_NE(Encrypt(des, "", plain), Encrypt(des, "x", plain));
}

// A downstream stream that takes a few bytes per call, or refuses.
class LimitedStream : public IVsStream, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS
  LimitedStream(DWORD perCall, DWORD failAfter) : m_perCall(perCall), m_failAfter(failAfter) {}
  bool Read(unsigned char *, DWORD, DWORD *got) override {
    if (got)
      *got = 0;
    return false;
  }
  bool Write(const unsigned char *data, DWORD length, DWORD *written) override {
    if (written)
      *written = 0;
    if (m_data.size() >= m_failAfter)
      return false;
    DWORD take = std::min(length, m_perCall);
    m_data.append((const char *)data, take);
    if (written)
      *written = take;
    return true;
  }
  void Close() override {}
  std::string m_data;
  DWORD m_perCall, m_failAfter;
};

TEST(CipherFilters, DownstreamShortWritesAndFailures) {
  const Cipher &des = kCiphers[0];
  std::string plain(50, 'z');
  // Short writes are repeated until the block is taken.
  LimitedStream *slow = new LimitedStream(5, 1000);
  IVsStream *f = Open(des, "k", slow, false);
  ASSERT_TRUE(f->Write(Bytes(plain), 50, nullptr));
  f->Close();
  EXPECT_EQ(slow->m_data, Encrypt(des, "k", plain));
  f->Unreference();

  // A refusing stream fails the write, and every later one.
  LimitedStream *broken = new LimitedStream(100, 24);
  f = Open(des, "k", broken, false);
  DWORD n = 99;
  EXPECT_TRUE(f->Write(Bytes(plain), 24, &n));
  EXPECT_FALSE(f->Write(Bytes(plain), 24, &n));
  EXPECT_FALSE(f->Write(Bytes(plain), 1, &n));
  f->Close();
  EXPECT_EQ(broken->m_data.size(), 24u);
  f->Unreference();

  // A stream that fails on read: false with nothing handed out.
  f = Open(des, "k", broken, true);
  unsigned char buf[8];
  EXPECT_FALSE(f->Read(buf, 8, &n));
  EXPECT_EQ(n, 0u);
  f->Unreference();
  slow->Unreference();
  broken->Unreference();
}

TEST(CipherFilters, HoldsAReferenceWhileOpen) {
  CVsMemoryStream *s = new CVsMemoryStream(1024);
  CVsAES *f = new CVsAES;
  f->OpenWrite("k", s, CVsAES::AESKeyLength128);
  EXPECT_EQ(s->GetReferenceCount(), 2);
  f->Close();
  EXPECT_EQ(s->GetReferenceCount(), 1);
  f->OpenRead("k", s, CVsAES::AESKeyLength128);
  f->OpenRead("k", s, CVsAES::AESKeyLength256);  // opening again closes first
  EXPECT_EQ(s->GetReferenceCount(), 2);
  f->Unreference();
  EXPECT_EQ(s->GetReferenceCount(), 1);
  s->Unreference();
}

}  // namespace

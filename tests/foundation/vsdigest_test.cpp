// Digest sinks and the MD5 conveniences.
#include "foundation/vsdigest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "foundation/crypto_oracle.h"

using crypto_test::Arg;
using crypto_test::RandomBytes;

namespace {

// Views the string's bytes through the unsigned pointer that Write takes, without copying.
const unsigned char *Bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Uses GetLength rather than a terminator, so the result holds exactly the digest text.
std::string Str(const CVsString &s) { return std::string((const char *)s, s.GetLength()); }

// A null entry skips that algorithm for the case; each set one is hashed through its sink in one
// Write and compared with the hex text from GetDigest.
TEST(DigestSinks, PublishedVectors) {
  struct Case {
    const char *text, *md5, *sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", nullptr},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    if (c.md5) {
      CVsMD5 md5;
      md5.Init();
      // Starting at 99 makes sure Write really sets the count it reports.
      DWORD written = 99;
      EXPECT_TRUE(md5.Write(Bytes(text), (DWORD)text.size(), &written)) << c.text;
      EXPECT_EQ(written, text.size()) << c.text;
      md5.Close();
      EXPECT_EQ(Str(md5.GetDigest()), c.md5) << c.text;
      // The string convenience must agree with the sink, and at the end a null string must hash
      // like empty input.
      EXPECT_EQ(Str(VsGetMD5HashFromString(c.text)), c.md5) << c.text;
    }
    if (c.sha1) {
      CVsSHA1 sha;
      sha.Init();
      DWORD written = 99;
      EXPECT_TRUE(sha.Write(Bytes(text), (DWORD)text.size(), &written)) << c.text;
      EXPECT_EQ(written, text.size()) << c.text;
      sha.Close();
      EXPECT_EQ(Str(sha.GetDigest()), c.sha1) << c.text;
    }
  }
  EXPECT_EQ(Str(VsGetMD5HashFromString(nullptr)), "d41d8cd98f00b204e9800998ecf8427e");
}

// Writes of any sizes through the sinks give hashlib's digest of the whole.
TEST(DigestSinks, SplitWritesMatchHashlib) {
  std::mt19937 rng(5);
  std::vector<std::string> requests, ours;
  for (int i = 0; i < 20; ++i) {
    std::string data = RandomBytes(rng, rng() % 3000);
    CVsMD5 md5;
    CVsSHA1 sha;
    md5.Init();
    sha.Init();
    // Pieces are 1 to 200 bytes, cut to what is left, so the last piece ends exactly at the end of
    // the data; empty data makes no writes.
    for (size_t at = 0; at < data.size();) {
      DWORD piece = (DWORD)std::min<size_t>(data.size() - at, 1 + rng() % 200);
      ASSERT_TRUE(md5.Write(Bytes(data) + at, piece, nullptr));
      ASSERT_TRUE(sha.Write(Bytes(data) + at, piece, nullptr));
      at += piece;
    }
    md5.Close();
    sha.Close();
    // md5 and sha1 requests alternate, so answer i matches ours[i], and the case number is i / 2.
    requests.push_back("md5 " + Arg(data));
    ours.push_back(Str(md5.GetDigest()));
    requests.push_back("sha1 " + Arg(data));
    ours.push_back(Str(sha.GetDigest()));
  }
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "python3 oracle did not run";
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], answers[i]) << "case " << i / 2;
}

// The two sinks differ: MD5 accepts a count of zero and reports 0 written, while SHA-1 refuses it
// and leaves written unchanged.
TEST(DigestSinks, WriteContracts) {
  const unsigned char byte = 'a';
  unsigned char buf[4];
  DWORD n;

  CVsMD5 md5;
  md5.Init();
  n = 99;
  EXPECT_TRUE(md5.Write(&byte, 0, &n)) << "md5 count 0";
  EXPECT_EQ(n, 0u);
  // Null data with a count is refused instead of being read.
  n = 99;
  // The refusal still sets written to 0.
  EXPECT_FALSE(md5.Write(nullptr, 16, &n)) << "md5 null data";
  EXPECT_EQ(n, 0u);
  // Both sinks only take writes, so Read fails.
  EXPECT_FALSE(md5.Read(buf, 4, &n));
  md5.Close();
  EXPECT_EQ(Str(md5.GetDigest()), "d41d8cd98f00b204e9800998ecf8427e");

  CVsSHA1 sha;
  sha.Init();
  n = 99;
  EXPECT_FALSE(sha.Write(&byte, 0, &n)) << "sha1 count 0";
  EXPECT_EQ(n, 99u) << "written untouched";
  EXPECT_FALSE(sha.Write(nullptr, 1, &n)) << "sha1 null data";
  EXPECT_EQ(n, 99u);
  EXPECT_FALSE(sha.Read(buf, 4, &n));
  ASSERT_TRUE(sha.Write((const unsigned char *)"abc", 3, &n));
  sha.Close();
  EXPECT_EQ(Str(sha.GetDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // After Close the sink must be started again before it hashes anything.
  EXPECT_FALSE(sha.Write(&byte, 1, &n));
  EXPECT_EQ(Str(sha.GetDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  sha.Init();
  ASSERT_TRUE(sha.Write((const unsigned char *)"abc", 3, &n));
  sha.Close();
  EXPECT_EQ(Str(sha.GetDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Creates a private directory under /tmp for the test files and deletes it with rm -rf on
// destruction; path stays empty when mkdtemp fails, and then nothing is removed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fenwa-digest-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path.empty())
      system(("rm -rf '" + path + "'").c_str());
  }
  // Creates or truncates the named file with mode 0600 and writes contents; a failure shows up as
  // a test failure, but the path is returned anyway.
  std::string File(const std::string &name, const std::string &contents) {
    std::string p = path + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
    close(fd);
    return p;
  }
  std::string path;
};

TEST(DigestForFile, ContentsMissingAndReadErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The bytes cycle through a to z, so index 27 holds 'b'.
  std::string big(1000000, 'a');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = (char)('a' + i % 26);
  struct Case {
    const char *name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"empty file", dir.File("empty", ""), "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", dir.File("abc", "abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"crosses the 512-byte reads", dir.File("big", big), "78e6ab78dbf743dd228e404685954668"},
      {"missing", dir.path + "/missing", ""},
      // Opens but every read fails: no digest of a prefix is reported.
      {"directory", dir.path, ""},
      {"unreadable memory", "/proc/self/mem", ""},
  };
  // The missing file, the directory and /proc/self/mem must each give an empty digest, not a
  // digest of whatever was read before the failure.
  for (const auto &c : cases)
    EXPECT_EQ(Str(VsGetMD5DigestForFile(c.path.c_str())), c.expected) << c.name;
  EXPECT_EQ(Str(VsGetMD5DigestForFile(nullptr)), "");
}

}  // namespace

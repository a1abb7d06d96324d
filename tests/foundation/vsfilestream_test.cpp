// File stream: the same stream interface as the memory stream, over a real file.
#include "foundation/vsfilestream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

namespace {

class VsFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenwa-fstream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Written through one stream, read back through another, with the interface's rules:
// a null buffer or empty length succeeds with a count of 0, the end gives 0 and true.
TEST_F(VsFileStreamTest, WritesAndReadsThroughTheStreamInterface) {
  std::string path = dir_ + "/out.csv";
  CVsFileStream *w = new CVsFileStream;
  ASSERT_TRUE(w->Initialize(path.c_str(), CVsFileStream::eWrite));
  IVsStream *s = w;
  DWORD n = 77;
  EXPECT_TRUE(s->Write(nullptr, 5, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(s->WriteText("name;number\r\n"));
  EXPECT_TRUE(s->WriteText(""));
  const unsigned char bytes[] = {0, 1, 0xFF};
  EXPECT_TRUE(s->Write(bytes, 3, &n));
  EXPECT_EQ(n, 3u);
  s->Close();
  s->Close();  // harmless
  s->Release();

  CVsFileStream r;
  ASSERT_TRUE(r.Initialize(path.c_str(), CVsFileStream::eRead));
  unsigned char buf[64];
  EXPECT_TRUE(r.Read(nullptr, 4, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(r.Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n),
            std::string("name;number\r\n\x00\x01\xFF", 16));
  n = 77;
  EXPECT_TRUE(r.Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u) << "end of file";
  EXPECT_FALSE(r.Write(bytes, 3, &n)) << "opened for reading";
  EXPECT_EQ(n, 0u);
}

TEST_F(VsFileStreamTest, ModesOpenOrCreate) {
  CVsFileStream s;
  EXPECT_FALSE(s.Initialize((dir_ + "/missing").c_str(), CVsFileStream::eRead));
  ASSERT_TRUE(s.Initialize((dir_ + "/rw").c_str(), CVsFileStream::eReadWrite));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/rw"));
  std::ofstream(dir_ + "/trunc") << "old content";
  ASSERT_TRUE(s.Initialize((dir_ + "/trunc").c_str(), CVsFileStream::eWrite));
  s.Close();
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/trunc"), 0u);
  EXPECT_EQ(std::filesystem::status(dir_ + "/rw").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "a new file is private";
}

// An export the disk cannot take in full reports failure and the bytes that went out.
TEST_F(VsFileStreamTest, ShortWriteFails) {
  CVsFileStream s;
  ASSERT_TRUE(s.Initialize((dir_ + "/limited").c_str(), CVsFileStream::eWrite));
  struct rlimit old, lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  lim = old;
  lim.rlim_cur = 100;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::string data(1000, 'e');
  DWORD n = 0;
  bool ok = s.Write(reinterpret_cast<const unsigned char *>(data.data()), DWORD(data.size()), &n);
  bool text = s.WriteText("more");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(n, 100u);
  EXPECT_FALSE(text);
}

}  // namespace

// Win32 files and directories on a real file tree in a fresh temporary directory.
#include "portability/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenwa-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string &name) const { return dir_ + "/" + name; }
  void Put(const std::string &name, const std::string &data) {
    std::ofstream f(P(name), std::ios::binary);
    f << data;
  }
  std::string Get(const std::string &name) {
    std::ifstream f(P(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST_F(FileTest, CreateNewNeverOpensWhatExists) {
  Put("old", "keep");
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFile(P("old").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  EXPECT_EQ(Get("old"), "keep");
  // A symbolic link planted under the name is not followed, not even to a missing target.
  ASSERT_EQ(symlink(P("target").c_str(), P("planted").c_str()), 0);
  EXPECT_EQ(CreateFile(P("planted").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_FALSE(std::filesystem::exists(P("target")));

  mode_t old = umask(022);
  HANDLE h = CreateFile(P("new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  umask(old);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CloseHandle(h), TRUE);
  struct stat st;
  ASSERT_EQ(stat(P("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "user data is private";

  SetLastError(0);
  EXPECT_EQ(CreateFile(P("missing/x").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                       nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFile(P("absent").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// End of file is success with a count of 0; a failure gives a count of 0, never all ones.
TEST_F(FileTest, ReadCountsAtEndAndOnError) {
  Put("data", "0123456789");
  HANDLE h = CreateFile(P("data").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);
  char buf[32];
  DWORD got = 0xdeadbeef;
  ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 8u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "89");
  got = 0xdeadbeef;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 0u);
  got = 0xdeadbeef;
  EXPECT_FALSE(WriteFile(h, "x", 1, &got, nullptr)) << "opened for reading only";
  EXPECT_EQ(got, 0u);
  CloseHandle(h);

  h = CreateFile(P("data").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  got = 0xdeadbeef;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 0u);
  CloseHandle(h);
  EXPECT_FALSE(ReadFile(nullptr, buf, 1, &got, nullptr));
  EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
}

// Files past 4 GiB: sizes and positions carry their high part.
TEST_F(FileTest, LargeFilesKeepTheirHighPart) {
  HANDLE h = CreateFile(P("sparse").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LONG high = 1;  // 4 GiB + 16
  ASSERT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, "end", 3, &put, nullptr));
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 19u);
  EXPECT_EQ(sizeHigh, 1u);
  high = -1;  // 4 GiB back from the end
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), 19u);
  EXPECT_EQ(high, 0);
  CloseHandle(h);
}

// A write the disk cannot take in full fails and says how much went out.
TEST_F(FileTest, ShortWritesFail) {
  HANDLE full = CreateFile("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(full, INVALID_HANDLE_VALUE);
  DWORD put = 0xdeadbeef;
  EXPECT_FALSE(WriteFile(full, "abc", 3, &put, nullptr));
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  CloseHandle(full);

  // The file size limit lets the first 1000 bytes through, then refuses the rest.
  HANDLE h = CreateFile(P("limited").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct rlimit old, lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  lim = old;
  lim.rlim_cur = 1000;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::string data(4096, 'd');
  BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  CloseHandle(h);
  EXPECT_FALSE(ok);
  EXPECT_EQ(put, 1000u);
}

TEST_F(FileTest, AttributesTellFilesDirectoriesAndMissingPaths) {
  Put("f", "x");
  ASSERT_EQ(mkdir(P("d").c_str(), 0700), 0);
  struct Case {
    std::string path;
    DWORD attributes;
  } cases[] = {
      {P("f"), FILE_ATTRIBUTE_NORMAL},
      {P("d"), FILE_ATTRIBUTE_DIRECTORY},
      {P("missing"), INVALID_FILE_ATTRIBUTES},
      {P("f/below"), INVALID_FILE_ATTRIBUTES},
  };
  for (const Case &c : cases)
    EXPECT_EQ(GetFileAttributes(c.path.c_str()), c.attributes) << c.path;
}

TEST_F(FileTest, DirectoriesAreSearchableAndReportWhyTheyFail) {
  mode_t old = umask(022);
  EXPECT_TRUE(CreateDirectory(P("made").c_str(), nullptr));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(P("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Put("made/inside", "x");  // needs the search bit
  EXPECT_EQ(Get("made/inside"), "x");
  EXPECT_FALSE(CreateDirectory(P("made").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectory(P("no/such").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(RemoveDirectory(P("made").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(DeleteFile(P("made/inside").c_str()));
  EXPECT_FALSE(DeleteFile(P("made/inside").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectory(P("made").c_str()));
}

// Listings come from the real directory; links are entries of their own, never the
// directory they point to.
TEST_F(FileTest, ListsDirectoriesWithoutFollowingLinks) {
  ASSERT_EQ(mkdir(P("tree").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("tree/sub").c_str(), 0700), 0);
  Put("tree/a.txt", "12345");
  Put("tree/b.dat", "");
  ASSERT_EQ(symlink(dir_.c_str(), P("tree/link").c_str()), 0);
  std::map<std::string, DWORD> want = {{".", 0x10},    {"..", 0x10},    {"sub", 0x10},
                                       {"a.txt", 0x80}, {"b.dat", 0x80}, {"link", 0x80}};
  for (const char *pattern : {"/*.*", "/*"}) {
    WIN32_FIND_DATA fd;
    HANDLE h = FindFirstFile((P("tree") + pattern).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << pattern;
    ASSERT_NE(h, nullptr);
    std::map<std::string, DWORD> seen;
    do {
      seen[fd.cFileName] = fd.dwFileAttributes;
      if (std::string(fd.cFileName) == "a.txt") {
        EXPECT_EQ(fd.nFileSizeLow, 5u);
      }
    } while (FindNextFile(h, &fd));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(seen, want) << pattern;
  }
  WIN32_FIND_DATA fd;
  HANDLE h = FindFirstFile(P("tree/*.txt").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "a.txt");
  EXPECT_FALSE(FindNextFile(h, &fd));
  FindClose(h);
  SetLastError(0);
  EXPECT_EQ(FindFirstFile(P("nowhere/*.*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

// Temporary files are created at once, privately, under names nobody can predict.
TEST_F(FileTest, TempFileNamesAreCreatedFiles) {
  char a[MAX_PATH], b[MAX_PATH];
  mode_t old = umask(0);
  ASSERT_NE(GetTempFileName(dir_.c_str(), "abcdef", 0, a), 0u);
  ASSERT_NE(GetTempFileName(dir_.c_str(), "abcdef", 7, b), 0u);
  umask(old);
  EXPECT_STRNE(a, b);
  for (const char *name : {a, b}) {
    EXPECT_EQ(std::string(name).rfind(P("abc"), 0), 0u) << name;
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(GetTempFileName(dir_.c_str(), "a/b", 0, a), 0u);
  EXPECT_EQ(GetTempFileName(P("nowhere").c_str(), "x", 0, a), 0u);

  char tmp[4097];
  EXPECT_EQ(GetTempPath(sizeof tmp, tmp), 4u);
  EXPECT_STREQ(tmp, "/tmp");
  EXPECT_EQ(GetTempPath(4, tmp), 0u);
}

TEST_F(FileTest, ReadsLongLinesInPieces) {
  std::string line(300, 'L');
  Put("lines", line + "\nshort\n");
  CWindowsFile *f = new CWindowsFile;
  ASSERT_TRUE(f->OpenForReading(P("lines").c_str()));
  char buf[256];
  ASSERT_TRUE(f->ReadLine255(buf));
  EXPECT_EQ(std::string(buf), std::string(255, 'L'));
  ASSERT_TRUE(f->ReadLine255(buf));
  EXPECT_EQ(std::string(buf), std::string(45, 'L') + "\n");
  ASSERT_TRUE(f->ReadLine255(buf));
  EXPECT_STREQ(buf, "short\n");
  EXPECT_FALSE(f->ReadLine255(buf));
  EXPECT_TRUE(CloseHandle(f));
  CWindowsFile missing;
  EXPECT_FALSE(missing.OpenForReading(P("none").c_str()));
}

TEST(HomeDirectory, FallsBackWhenHomeIsUnsetOrEmpty) {
  const char *old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(GetHomeDirectory(), "/some/home");
  unsetenv("HOME");
  std::string unset = GetHomeDirectory();
  setenv("HOME", "", 1);
  std::string empty = GetHomeDirectory();
  setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(unset.empty());
  EXPECT_EQ(unset[0], '/');
  EXPECT_EQ(empty, unset);
}

}  // namespace

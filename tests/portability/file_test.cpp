// Win32 files and directories on a real file tree in a fresh temporary directory.
#include "portability/file.h"

#include "portability/run_program.h"
#include "portability/syscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The descriptor number to watch; when close() releases it, another file is opened at
// once and takes the same number, as another thread's open could.
std::atomic<int> g_watchFd{-1};
// The descriptor opened by close() when the watched one was released; -1 when no reopen happened.
std::atomic<int> g_reusedFd{-1};

}  // namespace

// Replaces close for this test binary: it closes with the raw system call and then, for the
// watched descriptor, opens /dev/null at once, which takes the lowest free number and so the one
// just released.
extern "C" int close(int fd) {
  // The raw system call is used so this close does not call itself.
  int r = int(syscall(SYS_close, fd));
  if (fd >= 0 && g_watchFd.load() == fd) {
    g_watchFd = -1;
    // Clearing the watch first means only the first close of that number triggers a reopen.
    g_reusedFd = int(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
  }
  return r;
}

namespace {

// Each test works in a fresh temporary directory that is removed afterwards; P builds a path
// inside it, Put writes a file and Get reads one back in binary.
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
  // A sentinel that a stale error code would not match, so the check below proves the call set the
  // error itself.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFile(P("old").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  EXPECT_EQ(Get("old"), "keep");
  // A symbolic link planted under the name is not followed, not even to a missing target.
  ASSERT_EQ(symlink(P("target").c_str(), P("planted").c_str()), 0);
  // The name is a dangling symbolic link; CREATE_NEW still fails, and the target is never created.
  EXPECT_EQ(CreateFile(P("planted").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_FALSE(std::filesystem::exists(P("target")));

  // With umask 022, which leaves owner bits alone, a mode of 0600 can only come from the mode that
  // CreateFile asked for.
  mode_t old = umask(022);
  HANDLE h = CreateFile(P("new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  umask(old);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CloseHandle(h), TRUE);
  struct stat st;
  ASSERT_EQ(stat(P("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "user data is private";

  SetLastError(0);
  // A missing parent directory gives ERROR_PATH_NOT_FOUND, while a missing file in an existing
  // directory gives ERROR_FILE_NOT_FOUND.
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
  // A sentinel so a call that leaves the count untouched is caught.
  DWORD got = 0xdeadbeef;
  ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  // Moving 2 back from the end of a 10-byte file gives position 8, which is returned.
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 8u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "89");
  got = 0xdeadbeef;
  // At end of file the read still succeeds and only the count is 0.
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 0u);
  got = 0xdeadbeef;
  EXPECT_FALSE(WriteFile(h, "x", 1, &got, nullptr)) << "opened for reading only";
  EXPECT_EQ(got, 0u);
  CloseHandle(h);

  h = CreateFile(P("data").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  got = 0xdeadbeef;
  // A handle opened only for writing refuses reads and reports a count of 0.
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 0u);
  CloseHandle(h);
  // Null handles are refused instead of being used.
  EXPECT_FALSE(ReadFile(nullptr, buf, 1, &got, nullptr));
  EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
}

// Files past 4 GiB: sizes and positions carry their high part.
TEST_F(FileTest, LargeFilesKeepTheirHighPart) {
  // The file stays sparse: only the three bytes past 4 GiB are written.
  HANDLE h = CreateFile(P("sparse").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The low part 16 and high part 1 make the offset 2^32 + 16.
  LONG high = 1;  // 4 GiB + 16
  ASSERT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, "end", 3, &put, nullptr));
  DWORD sizeHigh = 0;
  // The size is 2^32 + 19: the low part 19 is returned and the high part 1 comes back through the
  // pointer.
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 19u);
  EXPECT_EQ(sizeHigh, 1u);
  // With low part 0 and high part -1 the move is -2^32 from the end, landing at 19 with high part
  // 0.
  high = -1;  // 4 GiB back from the end
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), 19u);
  EXPECT_EQ(high, 0);
  CloseHandle(h);
}

// A write the disk cannot take in full fails and says how much went out.
TEST_F(FileTest, ShortWritesFail) {
  // Writes to /dev/full fail with ENOSPC, which comes back as ERROR_DISK_FULL.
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
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of the signal ending
  // the process.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::string data(4096, 'd');
  // A 4096-byte write crosses the 1000-byte limit, so only part of it goes out.
  BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr);
  // The limit and the handler are restored before any check, so a failed expectation does not
  // leave the process limited.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  CloseHandle(h);
  EXPECT_FALSE(ok);
  // The count reports the 1000 bytes that reached the file even though the call failed.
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
  // A path that runs through a regular file, f/below, is as invalid as a missing one.
  for (const Case &c : cases)
    EXPECT_EQ(GetFileAttributes(c.path.c_str()), c.attributes) << c.path;
}

TEST_F(FileTest, DirectoriesAreSearchableAndReportWhyTheyFail) {
  // Under umask 022, the 0700 checked below comes from CreateDirectory itself.
  mode_t old = umask(022);
  EXPECT_TRUE(CreateDirectory(P("made").c_str(), nullptr));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(P("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Put("made/inside", "x");  // needs the search bit
  EXPECT_EQ(Get("made/inside"), "x");
  // A second create of the same directory fails with ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(CreateDirectory(P("made").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectory(P("no/such").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // A directory still holding a file is not removed, and the error says why.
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
  // The link points at a directory, the test's own root, yet is expected to be listed as an
  // ordinary entry.
  ASSERT_EQ(symlink(dir_.c_str(), P("tree/link").c_str()), 0);
  // 0x10 and 0x80 are the values checked elsewhere here as FILE_ATTRIBUTE_DIRECTORY and
  // FILE_ATTRIBUTE_NORMAL.
  std::map<std::string, DWORD> want = {{".", 0x10},    {"..", 0x10},    {"sub", 0x10},
                                       {"a.txt", 0x80}, {"b.dat", 0x80}, {"link", 0x80}};
  // Both patterns list every entry, including the names without a dot such as sub and link.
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
    // The search ends with FindNextFile returning false and ERROR_NO_MORE_FILES set.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(seen, want) << pattern;
  }
  WIN32_FIND_DATA fd;
  // A pattern with an extension matches only the one .txt file.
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
  // umask 0 so the 0600 mode checked below comes from GetTempFileName and not the mask.
  mode_t old = umask(0);
  // Only the first three characters of the prefix appear in the name; a unique value of 0 and of 7
  // must both give a file that exists.
  ASSERT_NE(GetTempFileName(dir_.c_str(), "abcdef", 0, a), 0u);
  ASSERT_NE(GetTempFileName(dir_.c_str(), "abcdef", 7, b), 0u);
  umask(old);
  EXPECT_STRNE(a, b);
  for (const char *name : {a, b}) {
    // Each name begins with the directory, a slash and abc.
    EXPECT_EQ(std::string(name).rfind(P("abc"), 0), 0u) << name;
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A prefix with a slash or a missing directory makes the call return 0.
  EXPECT_EQ(GetTempFileName(dir_.c_str(), "a/b", 0, a), 0u);
  EXPECT_EQ(GetTempFileName(P("nowhere").c_str(), "x", 0, a), 0u);

  char tmp[4097];
  // The return value is the length of "/tmp", 4, without the terminator.
  EXPECT_EQ(GetTempPath(sizeof tmp, tmp), 4u);
  EXPECT_STREQ(tmp, "/tmp");
  // A buffer of 4 cannot hold "/tmp" and its terminator, so 0 is returned.
  EXPECT_EQ(GetTempPath(4, tmp), 0u);
}

TEST_F(FileTest, ReadsLongLinesInPieces) {
  std::string line(300, 'L');
  Put("lines", line + "\nshort\n");
  CWindowsFile *f = new CWindowsFile;
  ASSERT_TRUE(f->OpenForReading(P("lines").c_str()));
  char buf[256];
  // The buffer is 256 bytes, so a 300-character line comes out as 255 characters, then the
  // remaining 45 with the newline.
  ASSERT_TRUE(f->ReadLine255(buf));
  EXPECT_EQ(std::string(buf), std::string(255, 'L'));
  ASSERT_TRUE(f->ReadLine255(buf));
  // The newline is kept only on the piece that ends the line.
  EXPECT_EQ(std::string(buf), std::string(45, 'L') + "\n");
  ASSERT_TRUE(f->ReadLine255(buf));
  EXPECT_STREQ(buf, "short\n");
  EXPECT_FALSE(f->ReadLine255(buf));
  EXPECT_TRUE(CloseHandle(f));
  // A reader on the stack, used only to check that opening a missing file fails.
  CWindowsFile missing;
  EXPECT_FALSE(missing.OpenForReading(P("none").c_str()));
}

// Closing a handle releases its descriptor exactly once: a file that gets the same
// number the moment it is released stays open.
TEST_F(FileTest, CloseReleasesTheDescriptorOnce) {
  Put("lines", "a\nb\n");
  for (bool lineReader : {false, true}) {
    HANDLE h;
    int fd;
    // Two paths release a descriptor: a line reader over a stream and a plain file handle.
    if (lineReader) {
      CWindowsFile *f = new CWindowsFile;
      ASSERT_TRUE(f->OpenForReading(P("lines").c_str()));
      char buf[256];
      ASSERT_TRUE(f->ReadLine255(buf));
      fd = fileno(f->m_pStream);
      h = f;
    } else {
      h = CreateFile(P("lines").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      // The plain handle's descriptor is reached by casting the HANDLE through CHandle to
      // CFileHandle.
      fd = static_cast<CFileHandle *>(static_cast<CHandle *>(h))->m_fd;
    }
    ASSERT_GE(fd, 0);
    // Start with no reopen recorded, then watch this handle's descriptor.
    g_reusedFd = -1;
    g_watchFd = fd;
    EXPECT_TRUE(CloseHandle(h)) << lineReader;
    // The watch ends before the checks so no later close is changed.
    g_watchFd = -1;
    // Takes and clears the number reopened inside close(); it stays -1 when the release did not go
    // through the close defined above.
    int reused = g_reusedFd.exchange(-1);
    if (reused >= 0) {
      EXPECT_EQ(reused, fd) << lineReader;
      // The reopened descriptor must still be open; a second close of the same number would have
      // closed it.
      EXPECT_NE(fcntl(reused, F_GETFD), -1) << "closed a second time; line reader: " << lineReader;
      syscall(SYS_close, reused);
    } else {
      // Without a reopen, the descriptor is checked to be closed at all.
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "left open; line reader: " << lineReader;
    }
  }
}

// Gives the directory's entry names sorted and joined with a trailing space, so one string
// comparison checks the exact set of files.
std::string Names(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string &n : names)
    all += n + " ";
  return all;
}

// Copies arrive whole or not at all: the target is replaced in one step, keeps its
// old bytes when the copy fails, and no temporary file stays behind.
TEST_F(FileTest, CopyReplacesTheTargetWholeOrNotAtAll) {
  // One MiB with a letter every 4093 bytes, so a chunk copied to the wrong place does not compare
  // equal.
  std::string big(1 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4093)
    big[i] = char('A' + i % 26);
  Put("src", big + "tail");
  // Mode 0640 and the times set next are later checked on the copy made to "new".
  ASSERT_EQ(chmod(P("src").c_str(), 0640), 0);
  // The first element is the access time and the second the modification time, 1577934245.5 s.
  const struct timespec times[2] = {{1500000000, 0}, {1577934245, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("src").c_str(), times, 0), 0);
  Put("old", "old bytes");
  Put("pointee", "behind the link");
  ASSERT_EQ(symlink(P("pointee").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);

  // The cases run in order and share files: case four overwrites "old", and "old" is rewritten
  // before the size-limit check.
  struct Case {
    std::string from, to;
    BOOL failIfExists, result;
    DWORD error;
    std::string targetAfter;  // "" when the target must not exist
  } cases[] = {
      {"src", "new", TRUE, TRUE, ERROR_SUCCESS, big + "tail"},
      {"src", "old", TRUE, FALSE, ERROR_FILE_EXISTS, "old bytes"},
      {"src", "link", TRUE, FALSE, ERROR_FILE_EXISTS, "behind the link"},
      {"src", "old", FALSE, TRUE, ERROR_SUCCESS, big + "tail"},
      {"src", "src", FALSE, TRUE, ERROR_SUCCESS, big + "tail"},
      {"missing", "m", TRUE, FALSE, ERROR_FILE_NOT_FOUND, ""},
      {"src", "nodir/x", TRUE, FALSE, ERROR_PATH_NOT_FOUND, ""},
      {"dir", "d2", TRUE, FALSE, ERROR_ACCESS_DENIED, ""},
      {"fifo", "f2", TRUE, FALSE, ERROR_ACCESS_DENIED, ""},
  };
  for (const Case &c : cases) {
    // A sentinel so each failing case has to set its own error code.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CopyFile(P(c.from).c_str(), P(c.to).c_str(), c.failIfExists), c.result)
        << c.from << " -> " << c.to;
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error) << c.from << " -> " << c.to;
    }
    if (c.targetAfter.empty()) {
      EXPECT_FALSE(std::filesystem::exists(P(c.to))) << c.to;
    } else {
      EXPECT_EQ(Get(c.to), c.targetAfter) << c.from << " -> " << c.to;
    }
  }
  // The copy keeps the source's mode and modification seconds.
  struct stat st;
  ASSERT_EQ(stat(P("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);

  // A link as target is replaced by the copy, never written through.
  EXPECT_TRUE(CopyFile(P("src").c_str(), P("link").c_str(), FALSE));
  // The file behind the link is unchanged, and the link itself is now a regular file.
  EXPECT_EQ(Get("pointee"), "behind the link");
  ASSERT_EQ(lstat(P("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // The disk takes only part of the copy: the old target stays as it was.
  Put("old", "old bytes");
  // The same 1000-byte limit as in ShortWritesFail, now set during a copy over an existing target.
  struct rlimit old, lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  lim = old;
  lim.rlim_cur = 1000;
  // Ignoring SIGXFSZ turns the oversized write into a failure the copy has to report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  BOOL ok = CopyFile(P("src").c_str(), P("old").c_str(), FALSE);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Get("old"), "old bytes");
  // Only the files made by the test remain: a failed copy and the successful ones leave no
  // temporary file behind.
  EXPECT_EQ(Names(dir_), "dir fifo link new old pointee src ") << "temporary files left";
}

TEST_F(FileTest, FileTimesComeFromTheFile) {
  Put("t", "x");
  // 2020-01-02 03:04:05.5 UTC written, 2017-07-14 02:40:00 UTC read.
  const struct timespec times[2] = {{1500000000, 0}, {1577934245, 500000000}};
  // The first element is the access time and the second the modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, P("t").c_str(), times, 0), 0);
  HANDLE h = CreateFile(P("t").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Zeros so a skipped output would fail the checks below.
  FILETIME created = {0, 0}, accessed = {0, 0}, written = {0, 0};
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  // Joins the two 32-bit halves into one count of 100 ns ticks since 1601.
  auto value = [](const FILETIME &f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // 1577934245.5 s times 10^7 is 15779342455000000, plus the 116444736000000000 ticks from 1601 to
  // 1970 gives 132224078455000000.
  EXPECT_EQ(value(written), 132224078455000000u);
  EXPECT_EQ(value(accessed), 131444736000000000u);
  // Made just now: after 2020 and not in the future.
  uint64_t now = uint64_t(time(nullptr)) * 10000000u + 116444736000000000u;
  // The file was created after the written time set above and at most two seconds past the current
  // time, allowing for whole-second rounding of time().
  EXPECT_GT(value(created), 132224078455000000u);
  EXPECT_LE(value(created), now + 20000000u);
  // Null outputs are allowed, and the call still succeeds.
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written)) << "null outputs are skipped";
  CloseHandle(h);
  EXPECT_FALSE(GetFileTime(nullptr, &created, nullptr, nullptr));

  // FILETIME lists the low part first, so {low, high}.
  struct Case {
    FILETIME a, b;
    LONG result;
  } cases[] = {
      {{1, 0}, {2, 0}, -1},
      {{2, 0}, {2, 0}, 0},
      {{0xFFFFFFFFu, 0}, {0, 1}, -1},  // the high part decides
      {{0, 2}, {0xFFFFFFFFu, 1}, 1},
  };
  // Comparing in both orders checks that the sign flips and that equal times give 0.
  for (const Case &c : cases) {
    EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.result) << c.a.dwLowDateTime << "/" << c.a.dwHighDateTime;
    EXPECT_EQ(CompareFileTime(&c.b, &c.a), -c.result);
  }
}

// Free and total space agree with what python's statvfs sees for the same directory.
TEST_F(FileTest, DiskSpaceOfTheFileSystem) {
  DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
  // Cluster size is sectors per cluster times bytes per sector; the counts are compared with
  // os.statvfs for the same directory.
  ASSERT_TRUE(GetDiskFreeSpace(dir_.c_str(), &spc, &bps, &freeC, &totalC));
  ProgramResult r = RunProgram(
      {"python3", "-c",
       "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize, s.f_blocks*s.f_frsize)",
       dir_});
  ASSERT_TRUE(r.Exited0()) << r.output;
  std::istringstream in(r.output);
  uint64_t pyFree = 0, pyTotal = 0;
  in >> pyFree >> pyTotal;
  // The product is taken in 64 bits so large disks do not overflow.
  uint64_t cluster = uint64_t(spc) * bps;
  ASSERT_GT(cluster, 0u);
  EXPECT_GT(uint64_t(totalC), 0u);
  // The total rounds down to whole clusters: no more than statvfs reports and less than one
  // cluster short of it.
  EXPECT_LE(uint64_t(totalC) * cluster, pyTotal);
  EXPECT_GT(uint64_t(totalC) * cluster + cluster, pyTotal);
  uint64_t freeBytes = uint64_t(freeC) * cluster;
  // Other processes writing to the same disk between the two readings can change the free space.
  uint64_t slack = (64u << 20) + cluster;  // other writers on the same disk
  EXPECT_LE(freeBytes, pyFree + slack);
  EXPECT_GE(freeBytes + slack, pyFree);
  Put("f", "x");
  // A path to a file, not only a directory, finds its disk, and outputs that are not wanted may be
  // null.
  EXPECT_TRUE(GetDiskFreeSpace(P("f").c_str(), nullptr, nullptr, &freeC, nullptr))
      << "any path on the disk";
  SetLastError(0);
  // A missing parent directory fails with ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(GetDiskFreeSpace(P("missing/x").c_str(), &spc, &bps, &freeC, &totalC));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST(HomeDirectory, FallsBackWhenHomeIsUnsetOrEmpty) {
  // The old HOME is saved so it can be put back after the test.
  const char *old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(GetHomeDirectory(), "/some/home");
  unsetenv("HOME");
  std::string unset = GetHomeDirectory();
  setenv("HOME", "", 1);
  std::string empty = GetHomeDirectory();
  // HOME is restored before the checks, so a failed expectation does not leave it changed.
  setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(unset.empty());
  EXPECT_EQ(unset[0], '/');
  // An unset HOME and an empty one lead to the same absolute fallback directory.
  EXPECT_EQ(empty, unset);
}

}  // namespace

// File and directory operations on real trees, built and inspected with python3.
#include "foundation/vsfile.h"

#include "foundation/vserror.h"
#include "foundation/vspath.h"
#include "portability/file.h"
#include "portability/syscalls.h"
#include "portability/run_program.h"
#include "portability/temp_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace {

// Turns a CVsString into std::string through its const char * conversion, so expectations compare
// and print plain strings.
std::string S(const CVsString &s) { return static_cast<const char *>(s); }

class VsFileTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so failures land on an error stack that FailuresReportTheSystemError
  // can read.
  static void SetUpTestSuite() { VsErrorStackProcessEntry(); }
  void SetUp() override {
    // Creates a fresh directory with a "home" below it; HomeAndProgramDirectories expects HOME to
    // resolve to that folder.
    ASSERT_TRUE(temp_.Enter("/tmp/fenwa-vsfile-XXXXXX", "home"));
    dir_ = temp_.Dir();
  }
  void TearDown() override { temp_.Leave(); }
  // Runs python3 with the test directory as argv[1]; its output.
  std::string Py(const std::string &code) {
    // The script gets the test directory as argv[1]; its output is compared verbatim, trailing
    // newlines included.
    ProgramResult r = RunProgram({"python3", "-c", code, dir_});
    EXPECT_TRUE(r.Exited0()) << r.output;
    return r.output;
  }
  TempHome temp_;
  std::string dir_;
};

// Nested directories under a fresh HOME, each searchable, from a Windows-style path.
TEST_F(VsFileTest, CreatesNestedDirectoriesWithSearchBit) {
  // Mixed separators: each backslash is taken as a directory separator, which the Python check
  // confirms by finding .fenwa/cache/covers.
  std::string deep = dir_ + "/home/.fenwa\\cache\\covers";
  ASSERT_TRUE(VsCreateDirectory(deep.c_str()));
  EXPECT_TRUE(VsCreateDirectory(deep.c_str())) << "an existing directory is fine";
  // Each level must be a directory with the owner's execute bit (0o100) set.
  EXPECT_EQ(Py("import os,sys,stat\n"
               "for p in ['.fenwa', '.fenwa/cache', '.fenwa/cache/covers']:\n"
               "    st = os.lstat(os.path.join(sys.argv[1], 'home', p))\n"
               "    print(stat.S_ISDIR(st.st_mode), bool(st.st_mode & 0o100))\n"),
            "True True\nTrue True\nTrue True\n");
  EXPECT_TRUE(VsDoesDirectoryExist((dir_ + "/home/.fenwa/cache/covers").c_str(), true));
}

// Deleting a tree removes what is inside it and nothing else: a link to an outside
// directory goes as a link, and a listed name that reads like "../.." is just a name.
TEST_F(VsFileTest, DeleteDirectoryStaysInsideTheTree) {
  // Backslashed names such as 'x\..\..\y' are single file names on this file system; 'link' points
  // at an outside directory and 'filelink' at the sibling file y.
  Py("import os,sys\n"
     "d = sys.argv[1]\n"
     "os.makedirs(os.path.join(d, 'outside'))\n"
     "open(os.path.join(d, 'outside', 'keep'), 'w').write('k')\n"
     "open(os.path.join(d, 'y'), 'w').write('sibling')\n"
     "t = os.path.join(d, 'tree')\n"
     "os.makedirs(os.path.join(t, 'sub', 'deeper'))\n"
     "os.makedirs(os.path.join(t, 'x\\\\..\\\\..'))\n"
     "for n in ['x\\\\..\\\\..\\\\y', 'a:b', 'dot.', 'blank ', 'sub/f', 'sub/deeper/g',\n"
     "          'x\\\\..\\\\../inner']:\n"
     "    open(os.path.join(t, n), 'w').write('v')\n"
     "os.symlink(os.path.join(d, 'outside'), os.path.join(t, 'link'))\n"
     "os.symlink(os.path.join(d, 'y'), os.path.join(t, 'filelink'))\n");
  ASSERT_TRUE(VsDeleteDirectory((dir_ + "/tree").c_str()));
  // The tree is gone while outside/keep and y are untouched, so links were removed rather than
  // followed and odd names were not read as paths.
  EXPECT_EQ(Py("import os,sys\n"
               "d = sys.argv[1]\n"
               "print(os.path.lexists(os.path.join(d, 'tree')))\n"
               "print(open(os.path.join(d, 'outside', 'keep')).read())\n"
               "print(open(os.path.join(d, 'y')).read())\n"),
            "False\nk\nsibling\n");
  // Deleting a tree that no longer exists returns true.
  EXPECT_TRUE(VsDeleteDirectory((dir_ + "/tree").c_str())) << "already gone";
}

TEST_F(VsFileTest, ExistenceFollowsTheFileSystem) {
  Py("import os,sys\nos.mkdir(os.path.join(sys.argv[1], 'd'))\n"
     "open(os.path.join(sys.argv[1], 'f'), 'w').write('x')\n");
  // The backslash form "\f" still finds the file, so backslashes are taken as separators here too.
  struct Case {
    std::string path;
    bool file, directory;
  } cases[] = {
      {dir_ + "/f", true, false},
      {dir_ + "/d", false, true},
      {dir_ + "/missing", false, false},
      {dir_ + "\\f", true, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VsDoesFileExist(c.path.c_str(), true), c.file) << c.path;
    EXPECT_EQ(VsDoesDirectoryExist(c.path.c_str(), true), c.directory) << c.path;
  }
  CVsList<CVsString> dirs;
  // An empty list counts as all existing; adding a regular file makes the answer false.
  EXPECT_TRUE(VsDoDirectoriesExist(dirs, true));
  dirs.AddTail(CVsString((dir_ + "/d").c_str()));
  EXPECT_TRUE(VsDoDirectoriesExist(dirs, true));
  dirs.AddTail(CVsString((dir_ + "/f").c_str()));
  EXPECT_FALSE(VsDoDirectoriesExist(dirs, true));
}

// Listings give names as they are on disk, directories with a backslash, never "." or "..".
TEST_F(VsFileTest, DirectoryListsKeepNamesAsTheyAre) {
  Py("import os,sys\nd=os.path.join(sys.argv[1], 'l')\nos.makedirs(os.path.join(d, 'sub'))\n"
     "for n in ['a:b.ini', 'language_de.ini', 'trail. ']:\n"
     "    open(os.path.join(d, n), 'w').write('x')\n");
  CVsList<CVsString> list;
  // This seeded entry is absent from the result, showing the list is cleared before it is filled.
  list.AddTail(CVsString("stale"));
  ASSERT_TRUE(VsGetDirectoryList((dir_ + "\\l\\*.*").c_str(), list, true, true));
  std::set<std::string> got;
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
    got.insert(S(list.GetNext(pos)));
  // Directories end in a backslash, and names with a colon, a trailing dot or a trailing space
  // come back unchanged.
  EXPECT_EQ(got, (std::set<std::string>{"sub\\", "a:b.ini", "language_de.ini", "trail. "}));
  ASSERT_TRUE(VsGetDirectoryList((dir_ + "/l/language_*.ini").c_str(), list, false, true));
  ASSERT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(S(list.GetHead()), "language_de.ini");
  // A listing of a directory that does not exist fails and leaves the list empty.
  EXPECT_FALSE(VsGetDirectoryList((dir_ + "/none/*.*").c_str(), list, true, true));
  EXPECT_EQ(list.GetCount(), 0u);
}

// Temporary files exist as private regular files at once; links planted in the
// directory are never written through.
TEST_F(VsFileTest, TemporaryFilesAreCreatedPrivately) {
  // Plants 16 links named abc0 to abc15 pointing at files that do not exist; the Python count of
  // victim* afterwards must be 0.
  for (int i = 0; i < 16; ++i) {
    std::string planted = dir_ + "/abc" + std::to_string(i);
    ASSERT_EQ(symlink((dir_ + "/victim" + std::to_string(i)).c_str(), planted.c_str()), 0);
  }
  CVsString a, b;
  ASSERT_TRUE(VsCreateTemporaryFile(dir_.c_str(), "abc", 1, a));
  ASSERT_TRUE(VsCreateTemporaryFile(dir_.c_str(), "abc", 1, b));
  EXPECT_NE(S(a), S(b));
  // lstat rather than stat, so a link would show up instead of its target; each file must be
  // regular with mode 0600.
  for (const CVsString &name : {a, b}) {
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0) << S(name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << S(name);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << S(name);
  }
  EXPECT_EQ(Py("import os,sys,glob\nprint(len(glob.glob(os.path.join(sys.argv[1], 'victim*'))))\n"),
            "0\n");
  CVsString t;
  // The overload without a directory puts the file under /tmp/.
  ASSERT_TRUE(VsCreateTemporaryFile(t));
  EXPECT_EQ(S(t).rfind("/tmp/", 0), 0u) << S(t);
  EXPECT_TRUE(VsDoesFileExist(t, true));
  EXPECT_TRUE(VsDeleteFile(t));
}

TEST_F(VsFileTest, LoadsWholeOrLimitedFiles) {
  std::string data(100, 'q');
  // The 10th byte is marked so the 10-byte limit is seen to include it.
  data[9] = 'Z';
  std::ofstream(dir_ + "/h") << data;
  struct Case {
    DWORD maximum, size;
  } cases[] = {{10, 10}, {0, 100}, {1000, 100}};
  for (const Case &c : cases) {
    unsigned char *buf = nullptr;
    // Starts at 7 so the test can see the size written: the loaded length on success, 0 on
    // failure.
    DWORD size = 7;
    ASSERT_TRUE(VsLoadFileToMemory((dir_ + "/h").c_str(), buf, &size, c.maximum)) << c.maximum;
    EXPECT_EQ(size, c.size) << c.maximum;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size), data.substr(0, c.size));
    // One NUL follows the data; the buffer is freed with delete[].
    EXPECT_EQ(buf[size], 0) << "followed by a NUL";
    delete[] buf;
  }
  unsigned char *buf = nullptr;
  DWORD size = 7;
  EXPECT_FALSE(VsLoadFileToMemory((dir_ + "/none").c_str(), buf, &size, 0));
  EXPECT_EQ(size, 0u);
}

TEST_F(VsFileTest, TouchMakesDirectoriesAndFile) {
  std::string f = dir_ + "/t1/t2/file.txt";
  // Missing directories t1 and t2 are created along with the file; touching it again keeps its
  // content.
  ASSERT_TRUE(VsTouchFile(f.c_str()));
  EXPECT_TRUE(VsDoesFileExist(f.c_str(), true));
  std::ofstream(f) << "content";
  ASSERT_TRUE(VsTouchFile(f.c_str()));
  std::ifstream in(f);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "content");
}

// Failures land on the error stack with the layer's error and the path.
TEST_F(VsFileTest, FailuresReportTheSystemError) {
  std::string missing = dir_ + "/missing.txt";
  // A failed delete leaves the result, severity 5 and a last element whose text quotes the path.
  EXPECT_FALSE(VsDeleteFile(missing.c_str()));
  EXPECT_EQ(uint32_t(VsGetLastResult()), 0x80070002u);
  EXPECT_EQ(VsGetLastSeverity(), 5u);
  CVsErrorStack *stack = VsGetThreadErrorStack();
  ASSERT_NE(stack, nullptr);
  ASSERT_GT(stack->GetStackCount(), 0u);
  const char *text = (*stack)[stack->GetStackCount() - 1].m_pszText;
  EXPECT_STREQ(text, ("Unable to delete file \"" + missing + "\".").c_str());
  // An empty path counts as success.
  EXPECT_TRUE(VsDeleteFile(""));

  std::ofstream(dir_ + "/file") << "x";
  // A regular file in the middle of the path gives a different result than a missing file.
  EXPECT_FALSE(VsCreateDirectory((dir_ + "/file/sub").c_str()));
  EXPECT_EQ(uint32_t(VsGetLastResult()), 0x80070003u);
  EXPECT_FALSE(VsMoveFile(missing.c_str(), (dir_ + "/to").c_str()));
  EXPECT_EQ(uint32_t(VsGetLastResult()), 0x80070002u);
}

// Copies: a plain copy gives status 1, overwriting gives 2, an existing target without
// overwrite fails with "file exists" and stays; a missing target directory is made.
TEST_F(VsFileTest, CopiesFilesAndReportsWhatHappened) {
  std::ofstream(dir_ + "/src") << "new content";
  std::ofstream(dir_ + "/existing") << "old content";
  struct Case {
    std::string to;
    bool overwrite, ok;
    DWORD status;
    uint32_t result;          // the last result after a failure
    std::string contentAfter;  // "" when the target must not exist
  } cases[] = {
      {"copy", false, true, 1, 0, "new content"},
      {"existing", false, false, 0, 0x80070050u, "old content"},
      {"existing", true, true, 2, 0, "new content"},
      {"a\\b/c.txt", false, true, 1, 0, "new content"},
  };
  for (const Case &c : cases) {
    // Starts at 77 so each call is seen to write its status.
    DWORD status = 77;
    EXPECT_EQ(VsCopyFile((dir_ + "/src").c_str(), (dir_ + "/" + c.to).c_str(), c.overwrite, &status),
              c.ok)
        << c.to;
    EXPECT_EQ(status, c.status) << c.to;
    if (!c.ok) {
      EXPECT_EQ(uint32_t(VsGetLastResult()), c.result) << c.to;
    }
    // Normalizing maps "a\b/c.txt" to the nested path where the copy was made.
    std::string target = S(VsNormalizePath((dir_ + "/" + c.to).c_str()));
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.contentAfter) << target;
  }
  DWORD status = 77;
  // A missing source fails with status 0 and creates no target.
  EXPECT_FALSE(VsCopyFile((dir_ + "/none").c_str(), (dir_ + "/x").c_str(), true, &status));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(uint32_t(VsGetLastResult()), 0x80070002u);
  EXPECT_FALSE(VsDoesFileExist((dir_ + "/x").c_str(), true));

  // Backups: the file beside itself with the suffix, replaced only when asked.
  ASSERT_TRUE(VsMakeFileBackup((dir_ + "/src").c_str(), ".bak", false));
  EXPECT_EQ(Py("import sys\nprint(open(sys.argv[1] + '/src.bak').read())\n"), "new content\n");
  std::ofstream(dir_ + "/src") << "changed";
  // An existing backup is kept unless replacing is asked for.
  EXPECT_FALSE(VsMakeFileBackup((dir_ + "/src").c_str(), ".bak", false));
  EXPECT_TRUE(VsMakeFileBackup((dir_ + "/src").c_str(), ".bak", true));
  EXPECT_EQ(Py("import sys\nprint(open(sys.argv[1] + '/src.bak').read())\n"), "changed\n");
}

TEST_F(VsFileTest, CopiesDirectoryTrees) {
  Py("import os,sys\n"
     "t = os.path.join(sys.argv[1], 'tree')\n"
     "os.makedirs(os.path.join(t, 'sub', 'deeper'))\n"
     "os.makedirs(os.path.join(t, 'empty'))\n"
     "for n in ['a.txt', 'sub/b', 'sub/deeper/c', 'odd name ']:\n"
     "    open(os.path.join(t, n), 'w').write('content of ' + n)\n");
  // Walks a tree in sorted order and prints each file's relative path and content; %s is replaced
  // by the root name.
  const std::string listing =
      "import os,sys\n"
      "r = os.path.join(sys.argv[1], '%s')\n"
      "for d, ds, fs in sorted(os.walk(r)):\n"
      "    for f in sorted(fs):\n"
      "        p = os.path.join(d, f)\n"
      "        print(os.path.relpath(p, r), open(p).read())\n";
  auto List = [&](const char *root) {
    std::string code = listing;
    code.replace(code.find("%s"), 2, root);
    return Py(code);
  };
  DWORD status = 0;
  ASSERT_TRUE(VsCopyDirectory((dir_ + "/tree").c_str(), (dir_ + "/copy").c_str(), false, true,
                              &status));
  // Status 1 for a fresh copy, 2 when files were overwritten.
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(List("copy"), List("tree"));
  EXPECT_NE(List("copy").find("sub/deeper/c content of sub/deeper/c"), std::string::npos);
  EXPECT_TRUE(VsDoesDirectoryExist((dir_ + "/copy/empty").c_str(), true));
  // Again without overwrite: the first existing file stops it.
  EXPECT_FALSE(VsCopyDirectory((dir_ + "/tree").c_str(), (dir_ + "/copy").c_str(), false, true,
                               &status));
  EXPECT_TRUE(VsCopyDirectory((dir_ + "/tree").c_str(), (dir_ + "/copy").c_str(), true, true,
                              &status));
  EXPECT_EQ(status, 2u);
  // A source directory that does not exist counts as success.
  EXPECT_TRUE(VsCopyDirectory((dir_ + "/none").c_str(), (dir_ + "/c2").c_str(), false, true,
                              &status))
      << "nothing to copy";
}

// Times come from the files: the later-written file compares as later.
TEST_F(VsFileTest, FileTimesAndTheirComparison) {
  Py("import os,sys,time\n"
     "d = sys.argv[1]\n"
     "open(os.path.join(d, 'older'), 'w').write('1')\n"
     "time.sleep(0.05)\n"
     "open(os.path.join(d, 'newer'), 'w').write('2')\n"
     "os.utime(os.path.join(d, 'older'), (1500000000, 1500000000))\n"
     "os.utime(os.path.join(d, 'newer'), (1600000000, 1600000000))\n");
  std::string older = dir_ + "/older", newer = dir_ + "/newer";
  FILETIME created, written;
  ASSERT_TRUE(VsGetFileTimes(older.c_str(), &created, nullptr, &written));
  // FILETIME counts 100-nanosecond steps since 1601: 1500000000 seconds times 10^7, plus
  // 116444736000000000 for the years from 1601 to 1970.
  EXPECT_EQ((uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime,
            1500000000ull * 10000000 + 116444736000000000ull);
  // -1 when the first file is older, 1 when newer, 0 for the same file, for both comparisons.
  struct Case {
    std::string a, b;
    LONG modification, creation;
  } cases[] = {
      {older, newer, -1, -1},
      {newer, older, 1, 1},
      {older, older, 0, 0},
  };
  for (const Case &c : cases) {
    LONG out = 9;
    ASSERT_TRUE(VsCompareFileModificationTimes(c.a.c_str(), c.b.c_str(), out)) << c.a << c.b;
    EXPECT_EQ(out, c.modification) << c.a << " " << c.b;
    out = 9;
    ASSERT_TRUE(VsCompareFileCreationTimes(c.a.c_str(), c.b.c_str(), out)) << c.a << c.b;
    EXPECT_EQ(out, c.creation) << c.a << " " << c.b;
  }
  std::string missing = dir_ + "/missing";
  EXPECT_FALSE(VsGetFileTimes(missing.c_str(), &created, nullptr, &written));
  // The failure uses 0x830a0004, the result whose utility text the error stack test shows as "Can
  // not obtain file times."; the times passed in are cleared.
  EXPECT_EQ(uint32_t(VsGetLastResult()), 0x830a0004u);
  EXPECT_EQ(written.dwLowDateTime | written.dwHighDateTime, 0u) << "cleared";
  LONG out = 9;
  EXPECT_FALSE(VsCompareFileModificationTimes(older.c_str(), missing.c_str(), out));
  // A failed comparison sets the output to 0.
  EXPECT_EQ(out, 0);
}

TEST_F(VsFileTest, DiskSpaceAndEnvironment) {
  uint64_t freeToCaller = 0, total = 0, totalFree = 0;
  // Compared with Python's statvfs answer (f_bavail times f_frsize) within 64 MiB, since other
  // writers can change free space in between.
  ASSERT_TRUE(VsGetDiskFreeSpace(dir_.c_str(), &freeToCaller, &total, &totalFree));
  ProgramResult r = RunProgram(
      {"python3", "-c", "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)",
       dir_});
  ASSERT_TRUE(r.Exited0()) << r.output;
  uint64_t pyFree = std::stoull(r.output);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeToCaller, total);
  EXPECT_EQ(totalFree, freeToCaller);
  uint64_t slack = 64u << 20;  // other writers on the same disk
  EXPECT_LE(freeToCaller, pyFree + slack);
  EXPECT_GE(freeToCaller + slack, pyFree);
  // A bad path fails and zeroes the outputs; null is allowed for the total free space.
  EXPECT_FALSE(VsGetDiskFreeSpace((dir_ + "/missing/x").c_str(), &freeToCaller, &total, nullptr));
  EXPECT_EQ(freeToCaller, 0u);
  EXPECT_EQ(total, 0u);

  setenv("VSFILE_TEST_VAR", "C:\\some value", 1);
  unsetenv("VSFILE_TEST_MISSING");
  CVsString out;
  // A set variable is returned as is; a missing one gives false and the default, or an empty
  // string when the default is null.
  EXPECT_TRUE(VsGetEnvironmentVariable("VSFILE_TEST_VAR", out, "default"));
  EXPECT_EQ(S(out), "C:\\some value");
  EXPECT_FALSE(VsGetEnvironmentVariable("VSFILE_TEST_MISSING", out, "default"));
  EXPECT_EQ(S(out), "default");
  EXPECT_FALSE(VsGetEnvironmentVariable("VSFILE_TEST_MISSING", out, nullptr));
  EXPECT_EQ(S(out), "");
}

// There is no recycle bin: the delete is refused and the file stays.
TEST_F(VsFileTest, RecycleBinDeleteIsRefused) {
  std::ofstream(dir_ + "/keep") << "k";
  // Refused, and the file stays; an empty path returns true.
  EXPECT_FALSE(VsDeleteFileToRecycleBin((dir_ + "/keep").c_str(), nullptr));
  EXPECT_TRUE(VsDoesFileExist((dir_ + "/keep").c_str(), true));
  EXPECT_TRUE(VsDeleteFileToRecycleBin("", nullptr));
}

TEST_F(VsFileTest, HomeAndProgramDirectories) {
  // Id 5 resolves to HOME, which the fixture set to dir_ + "/home".
  EXPECT_EQ(S(VsGetSpecialFolderLocation(5)), dir_ + "/home");
  unsetenv("HOME");
  std::string fallback = S(VsGetSpecialFolderLocation(26));
  EXPECT_FALSE(fallback.empty()) << "HOME unset: the password database answers";
  CVsString exe;
  ASSERT_TRUE(VsGetExeDirectory(exe));
  // The test binary foundation_file_test must sit in the reported directory.
  EXPECT_TRUE(VsDoesFileExist((S(exe) + "/foundation_file_test").c_str(), true)) << S(exe);
  CVsString cwd;
  ASSERT_TRUE(VsGetCurrentDirectory(cwd));
  // The current directory comes back as an absolute path.
  EXPECT_EQ(S(cwd)[0], '/');
}

}  // namespace

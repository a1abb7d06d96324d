// Path names: hand-written cases, python's posixpath.normpath as an outside oracle,
// and normalisation being idempotent on arbitrary text.
#include "foundation/vspath.h"

#include "portability/run_program.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Same conversion as in the message tests, so string comparisons and failure output show the text.
std::string S(const CVsString &s) { return static_cast<const char *>(s); }

TEST(VsPath, NormalizesWindowsStyleNames) {
  // Expected rules: surrounding whitespace is trimmed; "." and ".." are collapsed, with ".." never
  // rising above "/"; trailing dots and spaces are cut from names; stray colons are removed; a
  // lone "." yields an empty path.
  struct Case {
    const char *in;
    // lower folds the result to lowercase; without convert, backslashes stay, so a UNC name
    // survives unchanged.
    bool lower, convert;
    const char *out;
  } cases[] = {
      {" \n D:\\dir\\sub\\..\\file.txt \t", false, true, "D:/dir/file.txt"},
      {"a//b/./c/", false, true, "a/b/c"},
      {"/", false, true, "/"},
      {"../../x", false, true, "../../x"},
      {"/..", false, true, "/"},
      {"x/../../y", false, true, "../y"},
      {"dir /file", false, true, "dir/file"},
      {"name...", false, true, "name"},
      {"dir/name. . /x", false, true, "dir/name/x"},
      {".bashrc", false, true, ".bashrc"},
      {".", false, true, ""},
      {"a b  c", false, true, "a b  c"},
      {"na:me", false, true, "name"},
      {"\\\\server\\share", false, false, "\\\\server\\share"},
      {"\\\\server\\share", false, true, "/server/share"},
      {"\\\\my-host\\share", false, false, "\\\\my-host\\share"},
      {"C:\\Program Files\\App", true, true, "c:/program files/app"},
      {"", false, true, ""},
      {".//x", false, true, "x"},  // stays relative
      {"\t:\nb", false, true, "b"},
  };
  // The quoted input is printed so leading and trailing whitespace is visible when a case fails.
  for (const Case &c : cases)
    EXPECT_EQ(S(VsNormalizePath(c.in, c.lower, c.convert)), c.out) << "\"" << c.in << "\"";
}

// Splitting accepts "/" as well as "\": the directory of a normalised path is its
// parent, so nested directories can be created one level at a time.
TEST(VsPath, SplitsAndJoinsWithEitherSeparator) {
  struct Case {
    // dir keeps the input's separators and leaves out the drive, while up joins the drive to a
    // forward-slash parent; only the last dot splits the suffix, so "f.tar.gz" gives name "f.tar".
    const char *path, *drive, *dir, *name, *suffix, *up;
  } cases[] = {
      {"/home/u/.fenwa/cache/x.mp3", "", "/home/u/.fenwa/cache", "x", "mp3", "/home/u/.fenwa/cache"},
      {"/home/u/a", "", "/home/u", "a", "", "/home/u"},
      {"/top", "", "/", "top", "", "/"},
      {"rel/dir/f.tar.gz", "", "rel/dir", "f.tar", "gz", "rel/dir"},
      {"D:\\a\\b\\f.txt", "D:", "\\a\\b", "f", "txt", "D:/a/b"},
      {"D:/a", "D:", "/", "a", "", "D:/"},
      {"plain", "", "", "plain", "", ""},
  };
  for (const Case &c : cases) {
    CVsString drive, dir, name, suffix;
    VsSplitPath(c.path, drive, dir, name, suffix);
    EXPECT_EQ(S(drive), c.drive) << c.path;
    EXPECT_EQ(S(dir), c.dir) << c.path;
    EXPECT_EQ(S(name), c.name) << c.path;
    EXPECT_EQ(S(suffix), c.suffix) << c.path;
    EXPECT_EQ(S(VsGetOneDirectoryUp(c.path)), c.up) << c.path;
  }
  // A drive without a colon gets one, with nothing in between: "D" and "dir" give "D:dir/f.txt",
  // but "D:" gives "D:/dir/f.txt".
  EXPECT_EQ(S(VsMakePath("D", "dir", "f", "txt")), "D:dir/f.txt");
  EXPECT_EQ(S(VsMakePath("D:", "dir", "f", "txt")), "D:/dir/f.txt");
  // A trailing slash on dir and a leading dot on the suffix are not doubled.
  EXPECT_EQ(S(VsMakePath("", "/a/b/", "f", ".txt")), "/a/b/f.txt");
  EXPECT_EQ(S(VsGetFileNameFromPath("/a/b/f.txt")), "f.txt");
  // A dot in a directory name is not an extension, with either separator.
  EXPECT_EQ(S(VsChangeExtension("a.b\\c", "txt")), "a.b\\c.txt");
  EXPECT_EQ(S(VsChangeExtension("a.b/c", "txt")), "a.b/c.txt");
  EXPECT_EQ(S(VsChangeExtension("/x/f.old", ".new")), "/x/f.new");
  // An empty extension removes the old one together with its dot.
  EXPECT_EQ(S(VsChangeExtension("/x/f.old", "")), "/x/f");
}

TEST(VsPath, RelativeAbsoluteAndContainment) {
  // The result keeps backslashes and climbs with "..": from D:\a\c\d it takes two steps up to
  // reach D:\a, then descends into b.
  EXPECT_EQ(S(VsMakeRelPath("D:\\a\\b\\f.txt", "D:\\a\\c\\d")), "..\\..\\b\\f.txt");
  // A different drive, or a different case in the base as the next row shows, returns the path
  // unchanged.
  EXPECT_EQ(S(VsMakeRelPath("D:\\a\\b\\f.txt", "E:\\a")), "D:\\a\\b\\f.txt");
  EXPECT_EQ(S(VsMakeRelPath("D:\\A\\b", "d:\\a")), "D:\\A\\b");
  EXPECT_EQ(S(VsMakeRelPath("/a/b/f", "/a")), "b/f");
  EXPECT_EQ(S(VsMakeAbsolutePath("f.txt", "/home/u")), "/home/u/f.txt");
  EXPECT_EQ(S(VsMakeAbsolutePath("../f.txt", "/home/u")), "/home/f.txt");
  EXPECT_EQ(S(VsMakeAbsolutePath("/etc/x", "/home/u")), "/etc/x");
  EXPECT_EQ(S(VsMakeAbsolutePath("f", "/")), "/f");
  EXPECT_EQ(S(VsMakeAbsolutePath("", "/home/u")), "/home/u");
  // True when p1 equals p2 or lies under it, ignoring case and trailing slashes; a match must end
  // at a separator, so "/home/user" is not under "/home/u".
  struct Contains {
    const char *p1, *p2;
    bool result;
  } cases[] = {
      {"/home/u/music", "/home/u", true},   {"/HOME/U", "/home/u", true},
      {"/home/user", "/home/u", false},     {"/home/u/", "/home/u/", true},
      {"C:\\a\\b", "c:\\a", true},          {"/home", "/home/u", false},
      {"/home/u/x", "/home/u/", true},
  };
  for (const Contains &c : cases)
    EXPECT_EQ(VsPath1ContainsPath2(c.p1, c.p2), c.result) << c.p1 << " / " << c.p2;
  // An absolute path ending in a file name counts as full; a relative one, or one ending in a
  // slash, does not.
  EXPECT_TRUE(VsIsFullPath("/usr/lib/x.so", true));
  EXPECT_TRUE(VsIsFullPath("C:\\dir\\x.dll", true));
  EXPECT_FALSE(VsIsFullPath("dir/x.so", false));
  EXPECT_FALSE(VsIsFullPath("/usr/lib/", true));
}

TEST(VsPath, PathListsDropEmptyEntries) {
  CVsList<CVsString> list;
  list.AddTail(CVsString("kept"));
  VsSplitIntoPathList("/usr/bin;;  ;C:\\Tools\\ ;./x", list, ';');
  std::vector<std::string> got;
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
    got.push_back(S(list.GetNext(pos)));
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "/usr/bin", "C:/Tools", "x"}));
  // Blank entries are dropped, but the joined result keeps a separator after the last entry:
  // "/a/b;/C;".
  EXPECT_EQ(S(VsNormalizePathList("/a//b;; ;/C/", ';')), "/a/b;/C;");
}

// Generated POSIX paths (no blanks, no names ending in dots, no leading "..")
// normalise as python's posixpath.normpath does.
TEST(VsPath, AgreesWithPosixNormpath) {
  // The empty segment produces "//" inside a path, and "." and ".." exercise collapsing.
  const char *segments[] = {"a", "bc", ".x", "a.b", ".", "..", "", "d_e-f"};
  // A fixed seed makes the 3000 generated inputs the same on every run.
  std::mt19937 rng(1234);
  std::vector<std::string> inputs;
  while (inputs.size() < 3000) {
    std::string p = (rng() & 1) ? "/" : "";
    int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (i)
        p += "/";
      p += segments[rng() % 8];
    }
    // A quarter of the inputs end in a slash, which both sides must drop.
    if (rng() % 4 == 0)
      p += "/";
    if (p.rfind("..", 0) == 0 || p.rfind("//", 0) == 0 || p.empty())
      continue;  // leading ".."; "//" keeps a meaning of its own for POSIX
    inputs.push_back(p);
  }
  std::string in;
  for (const std::string &p : inputs)
    in += p + "\n";
  // All inputs go through one python process, one per line; the script discards the empty piece
  // after the final newline, so there is one answer per input.
  ProgramResult r = RunProgram(
      {"python3", "-c",
       "import sys, posixpath\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "    print(posixpath.normpath(line))\n"},
      {}, in);
  ASSERT_TRUE(r.Exited0()) << r.output;
  std::istringstream out(r.output);
  int mismatches = 0;
  for (const std::string &p : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(out, want)) << "missing answer for " << p;
    if (want == ".")
      want.clear();  // "nothing left" is "." for posixpath and "" here
    std::string got = S(VsNormalizePath(p.c_str(), false, true));
    // Every mismatch is counted, but only the first nine are printed, to keep the output short.
    if (got != want && ++mismatches < 10)
      ADD_FAILURE() << "\"" << p << "\": got \"" << got << "\", posixpath \"" << want << "\"";
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(VsPath, NormalizingTwiceChangesNothing) {
  // The alphabet mixes both separators, dots, a colon, blanks and a capital letter so the
  // trimming, dot, colon and drive rules meet; subtracting one from sizeof leaves out the
  // terminator.
  const char alphabet[] = "ab/\\.: \t\n.-C";
  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Lengths run from 0 to 13, so the empty string is included.
    int n = int(rng() % 14);
    for (int k = 0; k < n; ++k)
      s += alphabet[rng() % (sizeof alphabet - 1)];
    // Both conversion modes must reach a fixed point after a single pass.
    for (bool convert : {true, false}) {
      std::string once = S(VsNormalizePath(s.c_str(), false, convert));
      std::string twice = S(VsNormalizePath(once.c_str(), false, convert));
      ASSERT_EQ(twice, once) << "input \"" << s << "\" convert " << convert;
    }
  }
}

}  // namespace

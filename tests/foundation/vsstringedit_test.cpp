// CVsString editing, searching and formatting; hexadecimal texts and message
// tables.
#include "foundation/vsstring.h"
#include "foundation/vserror.h"
#include "foundation/test_locale.h"

#include <cctype>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Converts to std::string so EXPECT_EQ prints both texts on failure.
std::string S(const CVsString &s) { return std::string(static_cast<const char *>(s)); }

TEST(VsStringEdit, Substrings) {
  const CVsString text("hello");
  // A start of -3 counts as 0. A count of -1 means "to the end", while -2 and other negatives give
  // "". Counts past the end are clamped.
  const struct {
    const char *name;
    CVsString got;
    const char *want;
  } cases[] = {
      {"Mid(-3,-1)", text.Mid(-3, -1), "hello"},
      {"Mid(0,-2)", text.Mid(0, -2), ""},
      {"Mid(2,10)", text.Mid(2, 10), "llo"},
      {"Mid(1,2)", text.Mid(1, 2), "el"},
      {"Mid(5,1)", text.Mid(5, 1), ""},
      {"Mid(1,0)", text.Mid(1, 0), ""},
      {"Left(0)", text.Left(0), ""},
      {"Left(-4)", text.Left(-4), ""},
      {"Left(2)", text.Left(2), "he"},
      {"Right(0)", text.Right(0), ""},
      {"Right(-1)", text.Right(-1), ""},
      {"Right(2)", text.Right(2), "lo"},
      {"Right(99)", text.Right(99), "hello"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(std::string(c.want), S(c.got)) << c.name;
  // A result covering the whole text shares the block.
  EXPECT_EQ(static_cast<const char *>(text), static_cast<const char *>(text.Mid(-3, -1)));

  const CVsString u("\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80");  // é t € 😀
  const struct {
    const char *name;
    CVsString got;
    const char *want;
  } ucases[] = {
      {"UnicodeMid(1,2)", u.UnicodeMid(1, 2), "t\xE2\x82\xAC"},
      {"UnicodeMid(3)", u.UnicodeMid(3), "\xF0\x9F\x98\x80"},
      {"UnicodeMid(4)", u.UnicodeMid(4), ""},
      {"UnicodeMid(2,9)", u.UnicodeMid(2, 9), "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UnicodeLeft(1)", u.UnicodeLeft(1), "\xC3\xA9"},
      {"UnicodeRight(2)", u.UnicodeRight(2), "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UnicodeRight(0)", u.UnicodeRight(0), ""},
      {"UnicodeRight(7)", u.UnicodeRight(7), "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto &c : ucases)
    EXPECT_EQ(std::string(c.want), S(c.got)) << c.name;
}

// Only ASCII letters change case, whatever the locale: under a Latin-1
// locale the C library would take UTF-8 lead bytes for letters.
TEST(VsStringEdit, CaseChangesFoldAsciiOnly) {
  // The locale switch only takes effect if a Latin-1 locale is installed. The toupper check then
  // shows the C library would map 0xE2 to 0xC2, which MakeUpper must not do.
  ScopedTestLocale latin1(LC_CTYPE, "fr_FR.ISO-8859-1", "fr_FR", "ISO-8859-1");
  if (latin1.Active()) {
    EXPECT_EQ(0xC2, toupper(0xE2));
  }
  CVsString euro("x\xE2\x82\xAC\xC3\xA0");  // x € à
  euro.MakeUpper();
  EXPECT_EQ("X\xE2\x82\xAC\xC3\xA0", S(euro));
  // Ignoring case still keeps 0xE2 and 0xC2 apart.
  EXPECT_NE(0, CVsString("\xE2\x82\xAC").Compare("\xC2\x82\xAC", true));
  CVsString lower("\xC3\x80Q");
  lower.MakeLower();
  EXPECT_EQ("\xC3\x80q", S(lower));

  CVsString s("Caf\xC3\xA9 \xC3\x89t\xC3\xA9 zZ");
  // Case changes detach a shared copy first, so shared keeps the mixed case.
  CVsString shared = s;
  s.MakeUpper();
  EXPECT_EQ("CAF\xC3\xA9 \xC3\x89T\xC3\xA9 ZZ", S(s));
  EXPECT_EQ("Caf\xC3\xA9 \xC3\x89t\xC3\xA9 zZ", S(shared));
  s.MakeLower();
  EXPECT_EQ("caf\xC3\xA9 \xC3\x89t\xC3\xA9 zz", S(s));
  CVsString r("abc");
  r.MakeReverse();
  EXPECT_EQ("cba", S(r));
}

TEST(VsStringEdit, Find) {
  // A forward search rejects a negative start. For a backward search, -2 starts at the end, and a
  // start of 3 finds the match at 1, not the one at 4. Empty, null or NUL needles never match.
  const CVsString s("abcabcABC");
  const struct {
    const char *name;
    int got, want;
  } cases[] = {
      {"forward", s.Find("bc"), 1},
      {"forward from 2", s.Find("bc", 2), 4},
      {"start -1", s.Find("bc", -1), -1},
      {"start -3", s.Find("bc", -3), -1},
      {"backward default", s.Find("bc", -2, false, false), 4},
      {"backward from 3", s.Find("bc", 3, false, false), 1},
      {"backward ignore case", s.Find("bc", -2, true, false), 7},
      {"ignore case", s.Find("ABC", 1, true), 3},
      {"too long for rest", s.Find("ABCD", 6), -1},
      {"start past end", s.Find("a", 50), -1},
      {"empty needle", s.Find(""), -1},
      {"null needle", s.Find(static_cast<const char *>(nullptr)), -1},
      {"char", s.Find('C'), 8},
      {"NUL char", s.Find('\0'), -1},
      {"wide needle", s.Find(L"cA"), 5},
      {"on empty", CVsString().Find("a"), -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, c.got) << c.name;

  const CVsString u("\xC3\xA9x\xC3\xA9X");  // éxéX
  // The same 'X' is byte 5 but code point 3, because each "é" takes 2 bytes.
  EXPECT_EQ(5, u.Find("X"));
  EXPECT_EQ(3, u.UnicodeFind("X"));
  EXPECT_EQ(1, u.UnicodeFind('x'));
  EXPECT_EQ(2, u.UnicodeFind(L'\u00e9', 1));
  // A backward code point search from the end, ignoring case, finds "éx" at code point 2.
  EXPECT_EQ(2, u.UnicodeFind(L"\u00e9x", -2, true, false));
  // Ignoring case folds ASCII letters only, so "É" does not match "é".
  EXPECT_EQ(-1, u.UnicodeFind(L"\u00c9"));  // only ASCII folds
}

TEST(VsStringEdit, ReplaceAndRemove) {
  const struct {
    const char *text, *from, *to;
    bool ignoreCase;
    int count;
    const char *want;
    int replaced;
  } cases[] = {
      {"aaa", "aa", "b", false, -1, "ba", 1},
      {"aaa", "a", "bc", false, -1, "bcbcbc", 3},
      {"aaa", "a", "bc", false, 2, "bcbca", 2},
      {"aaa", "a", "", false, -1, "", 3},
      {"aaa", "a", nullptr, false, 1, "aa", 1},
      {"aAa", "a", "x", true, -1, "xxx", 3},
      {"aAa", "a", "x", false, -1, "xAx", 2},
      {"abc", "z", "y", false, -1, "abc", 0},
      {"abc", "a", "y", false, 0, "abc", 0},
      {"abc", "a", "y", false, -2, "abc", 0},
      {"abc", "", "y", false, -1, "abc", 0},
      {"", "a", "y", false, -1, "", 0},
      {"x=1;y=2", ";", "\r\n", false, -1, "x=1\r\ny=2", 1},
  };
  for (const auto &c : cases) {
    CVsString s(c.text);
    CVsString before = s;
    EXPECT_EQ(c.replaced, s.Replace(c.from, c.to, c.ignoreCase, c.count)) << c.text << " " << c.from;
    EXPECT_EQ(std::string(c.want), S(s)) << c.text << " " << c.from;
    // The copy taken before Replace must keep the old text, which shows the edit detached it.
    EXPECT_EQ(std::string(c.text), S(before)) << "copy changed";
  }

  CVsString bytes("xaXax");
  // Replacing a char with itself or with NUL changes nothing and returns 0.
  EXPECT_EQ(0, bytes.Replace('x', 'x'));
  EXPECT_EQ(0, bytes.Replace('x', '\0'));
  // With case ignored, 'x' at 0 and 'X' at 2 both become the given lower-case 'y', giving "yayax".
  EXPECT_EQ(2, bytes.Replace('x', 'y', true, 2));
  // Writing 'Y' at position 2 of the result must give "yaYax", which checks that the 'X' became a
  // lower-case 'y'.
  EXPECT_EQ("yaYax", S(bytes).replace(2, 1, "Y"));
  EXPECT_EQ(1, bytes.Replace(L'a', L'b', false, 1));
  EXPECT_EQ("ybyax", S(bytes));

  CVsString r("a-b-c-");
  EXPECT_EQ(0, r.Remove('\0'));
  // Remove returns the number removed. A count of 2 removes only the first two dashes of "a-b-c-".
  EXPECT_EQ(2, r.Remove('-', false, 2));
  EXPECT_EQ("abc-", S(r));
  // Ignoring case lets L"C-" match the "c-" at the end.
  EXPECT_EQ(1, r.Remove(L"C-", true));
  EXPECT_EQ("ab", S(r));

  CVsString self("abab");
  // The string serves as its own needle. The whole "abab" matches once and is replaced by "x".
  EXPECT_EQ(1, self.Replace(self, CVsString("x")));
  EXPECT_EQ("x", S(self));
}

TEST(VsStringEdit, InsertAndDelete) {
  CVsString s("abc");
  // Insert returns the new byte length. An index past the end appends, so "abc" plus 'd' gives 4.
  EXPECT_EQ(4, s.Insert(100, 'd'));
  EXPECT_EQ(6, s.Insert(0, "--"));
  // Empty, NUL and null insertions change nothing and return the unchanged length 6.
  EXPECT_EQ(6, s.Insert(2, ""));
  EXPECT_EQ(6, s.Insert(2, '\0'));
  EXPECT_EQ(6, s.Insert(2, static_cast<const char *>(nullptr)));
  // The wide "é" goes in as 2 UTF-8 bytes, giving 6 + 2 = 8.
  EXPECT_EQ(8, s.Insert(3, L"\u00e9"));
  EXPECT_EQ("--a\xC3\xA9" "bcd", S(s));
  // Inserting its own 8-byte text at byte 1 gives 16. The source must be taken before the block
  // changes.
  EXPECT_EQ(16, s.Insert(1, static_cast<const char *>(s)));  // its own text
  EXPECT_EQ("---a\xC3\xA9" "bcd-a\xC3\xA9" "bcd", S(s));

  CVsString u("\xC3\xA9z");
  // The index counts code points, so 1 lands after the 2-byte "é"; 99 appends.
  EXPECT_EQ(4, u.UnicodeInsert(1, 'y'));
  EXPECT_EQ("\xC3\xA9yz", S(u));
  u.UnicodeInsert(99, L"\U0001F600");
  EXPECT_EQ("\xC3\xA9yz\xF0\x9F\x98\x80", S(u));

  CVsString d("hello");
  // Delete returns the new length. A count past the end is clamped, a start past the end or a
  // count of 0 does nothing, and the default count removes one byte.
  EXPECT_EQ(2, d.Delete(2, 10));
  EXPECT_EQ("he", S(d));
  EXPECT_EQ(2, d.Delete(5, 1));
  EXPECT_EQ(2, d.Delete(0, 0));
  EXPECT_EQ(1, d.Delete(0));
  EXPECT_EQ("e", S(d));
  EXPECT_EQ(0, CVsString().Delete(0, 3));

  CVsString ud("a\xC3\xA9\xE2\x82\xAC" "b");  // a é € b
  // Code points are deleted whole: removing index 1 drops both bytes of "é", and a count of 9 is
  // clamped to the end.
  ud.UnicodeDelete(1, 1);
  EXPECT_EQ("a\xE2\x82\xAC" "b", S(ud));
  ud.UnicodeDelete(1, 9);
  EXPECT_EQ("a", S(ud));
  ud.UnicodeDelete(1, 1);
  ud.UnicodeDelete(0, 0);
  EXPECT_EQ("a", S(ud));
}

TEST(VsStringEdit, Trim) {
  CVsString blanks("  \t ");
  // Trim returns the new length, and trimming all blanks leaves "".
  EXPECT_EQ(0, blanks.TrimRight(" \t"));
  EXPECT_EQ("", S(blanks));

  CVsString s("xxHelloXX");
  // An empty set or a NUL char trims nothing.
  EXPECT_EQ(9, s.TrimLeft(""));
  EXPECT_EQ(9, s.TrimLeft('\0'));
  EXPECT_EQ(7, s.TrimLeft('x'));
  // With case ignored, the lower-case set "x" also strips the trailing "XX".
  EXPECT_EQ(5, s.TrimRight("x", true));
  EXPECT_EQ("Hello", S(s));
  EXPECT_EQ(4, s.TrimLeft("h", true));

  CVsString u("\xC3\xA9" "a\xC3\xA9\xE2\x82\xAC\xC3\xA9");  // é a é € é
  // Removes the trailing é, € and é as whole code points and returns the byte length left: 2 + 1 =
  // 3.
  EXPECT_EQ(3, u.UnicodeTrimRight(L"\u00e9\u20ac"));
  EXPECT_EQ("\xC3\xA9" "a", S(u));
  EXPECT_EQ(1, u.UnicodeTrimLeft(L'\u00e9'));
  EXPECT_EQ("a", S(u));
  CVsString all("\xE2\x82\xAC\xE2\x82\xAC");
  // A UTF-8 C string works as the set too, and trimming everything leaves "".
  EXPECT_EQ(0, all.UnicodeTrimRight("\xE2\x82\xAC"));
  EXPECT_EQ("", S(all));
}

// Measures with a null buffer first, then formats into a string of that size. The va_copy is
// needed because the first vsnprintf consumes its list.
std::string Glibc(const char *format, ...) {
  va_list a;
  va_start(a, format);
  va_list b;
  va_copy(b, a);
  int n = vsnprintf(nullptr, 0, format, a);
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(&out[0], out.size() + 1, format, b);
  va_end(b);
  va_end(a);
  return out;
}

// The whole output of the C library's formatter, whatever the directives.
TEST(VsStringFormat, MatchesTheCLibrary) {
  std::string longText(2000, 'q');
  const char *volatile nullText = nullptr;  // hidden from the compiler's format checks
  int local = 0;
  const struct {
    const char *name;
    CVsString got;
    std::string want;
  } cases[] = {
      {"2000-byte %s", CVsString().Format("[%s]", longText.c_str()), Glibc("[%s]", longText.c_str())},
      {"null %s", CVsString().Format("%s", nullText), Glibc("%s", nullText)},
      {"%p", CVsString().Format("%p", static_cast<void *>(&local)), Glibc("%p", static_cast<void *>(&local))},
      {"%ld LONG_MIN", CVsString().Format("%ld", LONG_MIN), Glibc("%ld", LONG_MIN)},
      {"%lu ULONG_MAX", CVsString().Format("%lu", ULONG_MAX), Glibc("%lu", ULONG_MAX)},
      {"%lld", CVsString().Format("%lld", LLONG_MIN), Glibc("%lld", LLONG_MIN)},
      {"%zu", CVsString().Format("%zu", SIZE_MAX), Glibc("%zu", SIZE_MAX)},
      {"%*d", CVsString().Format("%*d|%-*d", 30, 7, 12, -7), Glibc("%*d|%-*d", 30, 7, 12, -7)},
      {"%.*s", CVsString().Format("%.*s", 3, "abcdef"), Glibc("%.*s", 3, "abcdef")},
      {"%e 1e308", CVsString().Format("%e %f", 1e308, 1e308), Glibc("%e %f", 1e308, 1e308)},
      {"%Lf", CVsString().Format("%Lf", LDBL_MAX), Glibc("%Lf", LDBL_MAX)},
      {"mixed", CVsString().Format("%c%5.2f %s %#x %+d %%", 'z', 3.14159, "s", 255u, 9),
       Glibc("%c%5.2f %s %#x %+d %%", 'z', 3.14159, "s", 255u, 9)},
      {"7", CVsString().Format("%d", 7), "7"},
      {"empty", CVsString("old").Format("%s", ""), ""},
      {"wide format", CVsString().Format(L"%s=%d", "k", 3), "k=3"},
      {"string list", CVsString().FormatStringList("Unable to expand \"%s\".", "$X"),
       "Unable to expand \"$X\"."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.want, S(c.got)) << c.name;
    EXPECT_EQ(static_cast<int>(c.want.size()), c.got.GetLength()) << c.name;
  }

  CVsString s("keep");
  // A null format leaves the text unchanged.
  s.Format(static_cast<const char *>(nullptr));
  EXPECT_EQ("keep", S(s));
  // The argument points into the string's own text, and the result still shows the old "keep".
  s.Format("<%s>", static_cast<const char *>(s));  // an argument from its own text
  EXPECT_EQ("<keep>", S(s));
}

// The format is passed by pointer because va_start needs the last named parameter, and using it
// with a reference parameter is undefined.
CVsString &CallFormatV(CVsString &s, const CVsString *format, ...) {
  va_list a;
  va_start(a, format);
  s.FormatV(*format, a);
  va_end(a);
  return s;
}

TEST(VsStringFormat, FormatVForms) {
  CVsString s("x");
  CVsString format("%d-%s");
  EXPECT_EQ("1-two", S(CallFormatV(s, &format, 1, "two")));
  CVsString self("%d");
  // A string used as its own format comes back unchanged as "%d", not "5".
  EXPECT_EQ("%d", S(CallFormatV(self, &self, 5)));
}

// Over this platform the expansion always fails: false, the text kept and
// the failure on the thread's error stack.
TEST(VsStringEnv, ExpansionFailureIsReported) {
  // Entry and exit frame the thread's error stack, and exactly one entry is expected from the one
  // failing call.
  VsErrorStackProcessEntry();
  CVsString s("$HOME/x");
  EXPECT_FALSE(s.ExpandEnvironmentVariables());
  EXPECT_EQ("$HOME/x", S(s));
  CVsErrorStack *stack = VsGetThreadErrorStack();
  ASSERT_NE(nullptr, stack);
  ASSERT_EQ(1u, stack->GetStackCount());
  const auto &e = (*stack)[0];
  // Only the upper 16 bits of the result code are checked.
  EXPECT_EQ(0x80070000u, static_cast<uint32_t>(e.m_hResult) & 0xFFFF0000u);
  ASSERT_NE(nullptr, e.m_pszText);
  EXPECT_STREQ("Unable to expand \"$HOME/x\", which might contain environment variables.",
               e.m_pszText);
  VsErrorStackProcessExit();
  CVsString empty;
  // An empty string expands successfully.
  EXPECT_TRUE(empty.ExpandEnvironmentVariables());
}

TEST(VsHex, ParsesRightAlignedDigits) {
  const struct {
    const char *text;
    int width;  // 1, 2 or 4 bytes
    bool ok;
    uint32_t value;
  } cases[] = {
      {"abc", 2, true, 0x0ABC},     {"12345", 2, false, 0},     {"12G4", 2, false, 0},
      {"", 1, true, 0},             {"F", 1, true, 0x0F},       {"fF", 1, true, 0xFF},
      {"100", 1, false, 0},         {"89ABCDEF", 4, true, 0x89ABCDEF},
      {"89abcdef", 4, true, 0x89ABCDEF}, {"123456789", 4, false, 0}, {"FFFFFFFF", 4, true, 0xFFFFFFFF},
      {" 1", 1, false, 0},          {"0x1", 2, false, 0},       {"-1", 4, false, 0},
  };
  for (const auto &c : cases) {
    bool ok;
    uint32_t value;
    bool wok;
    uint32_t wvalue;
    CVsString text(c.text);
    // The wide variants get the same text through the string's wide conversion and must agree with
    // the narrow results.
    const wchar_t *wide = text;
    if (c.width == 1) {
      // The 0x5A fill shows the function writes the output even when parsing fails.
      unsigned char v = 0x5A, w = 0x5A;
      ok = VsHexStringToBYTE(c.text, v);
      wok = VsHexStringToBYTE(wide, w);
      value = v;
      wvalue = w;
    } else if (c.width == 2) {
      unsigned short v = 0x5A5A, w = 0x5A5A;
      ok = VsHexStringToWORD(c.text, v);
      wok = VsHexStringToWORD(wide, w);
      value = v;
      wvalue = w;
    } else {
      uint32_t v = 0x5A5A5A5A, w = 0x5A5A5A5A;
      ok = VsHexStringToDWORD(c.text, v);
      wok = VsHexStringToDWORD(wide, w);
      value = v;
      wvalue = w;
    }
    EXPECT_EQ(c.ok, ok) << c.text;
    EXPECT_EQ(c.value, value) << c.text;
    EXPECT_EQ(c.ok, wok) << "wide " << c.text;
    EXPECT_EQ(c.value, wvalue) << "wide " << c.text;
  }
  uint32_t v = 7;
  // Null text parses as an empty string: true and 0.
  EXPECT_TRUE(VsHexStringToDWORD(static_cast<const char *>(nullptr), v));
  EXPECT_EQ(0u, v);
}

TEST(VsMessage, TableLookup) {
  // The table ends at the {0, nullptr} entry.
  static const STVsModuleString table[] = {
      {10, "ten"}, {30, "Unable to expand \"%s\"."}, {0, nullptr}};
  bool found = false;
  EXPECT_EQ("Unable to expand \"%s\".", S(VsInternal_GetStringFromTable(table, 30, &found)));
  EXPECT_TRUE(found);
  // A missing id or a null table gives "" and clears found.
  EXPECT_EQ("", S(VsInternal_GetStringFromTable(table, 20, &found)));
  EXPECT_FALSE(found);
  EXPECT_EQ("", S(VsInternal_GetStringFromTable(nullptr, 10, &found)));
  EXPECT_FALSE(found);
  EXPECT_EQ("", S(VsInternal_GetString(2u)));

  // The utility module's own text.
  EXPECT_EQ("Unable to expand \"%s\", which might contain environment variables.",
            S(VsInternal_GetStringFromTable(VsGetCVsUtilsModuleStringMap(), 30, &found)));
  // The module's entry 30 is the same message that ExpandEnvironmentVariables pushed onto the
  // error stack.
  EXPECT_TRUE(found);
}

}  // namespace

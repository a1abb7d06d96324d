// CVsString storage, sharing, conversions and element access; the UTF-8
// functions (also against python3's codec).
#include "foundation/vsstring.h"
#include "foundation/vssystem.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Renders each byte as two uppercase hex digits, so failure messages show exact bytes even when
// the text is invalid UTF-8. The 4-byte buffer holds two digits and snprintf's NUL.
std::string Hex(const std::string &bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// Six ways of reaching an empty string, built by construction, truncation and buffer sizing, must
// all behave the same. Each must give a non-null "" pointer and compare equal to the
// default-constructed one, so callers never need a null check.
TEST(VsString, EmptyFormsBehaveAlike) {
  CVsString a, b(""), c(static_cast<const char *>(nullptr)), d(static_cast<const wchar_t *>(nullptr));
  CVsString e("abc");
  e.Trunc(0);
  CVsString f("abc");
  f.GetBufferSetLength(0);
  for (const CVsString *s : {&a, &b, &c, &d, &e, &f}) {
    EXPECT_EQ(0, s->GetLength());
    ASSERT_NE(nullptr, static_cast<const char *>(*s));
    EXPECT_STREQ("", static_cast<const char *>(*s));
    EXPECT_TRUE(*s == "");
    EXPECT_EQ(0, s->Compare(a));
    // A null C string compares as equal to an empty string.
    EXPECT_EQ(0, s->Compare(static_cast<const char *>(nullptr)));
  }
}

// The capacity is the length rounded up, plus one byte for the terminator. For example, 9 rounds
// to 16 giving 17, 65 to 128 giving 129, 257 to 512 giving 513, and 5000 to 5120 giving 5121.
// Exact multiples such as 64 or 1024 stay put.
TEST(VsString, CapacityFollowsTheRoundingSteps) {
  const struct {
    int length, capacity;
  } cases[] = {{1, 9},      {8, 9},       {9, 17},      {64, 65},     {65, 129},
               {256, 257},  {257, 513},   {1024, 1025}, {1025, 2049}, {5000, 5121}};
  for (const auto &c : cases) {
    CVsString s('x', c.length);
    EXPECT_EQ(c.length, s.GetLength()) << c.length;
    EXPECT_EQ(c.capacity, s.GetAllocLength()) << c.length;
  }
}

// A copy shares the block, so both pointers are equal and nRefs is 2. The first change through
// either string (append or SetAt) gives that string its own block, leaving each count at 1 and the
// other text untouched.
TEST(VsString, CopiesShareUntilChanged) {
  CVsString a("hello");
  CVsString b = a;
  EXPECT_EQ(static_cast<const char *>(a), static_cast<const char *>(b));
  EXPECT_EQ(2u, a.GetData()->nRefs);
  b += " world";
  EXPECT_STREQ("hello", a);
  EXPECT_STREQ("hello world", b);
  EXPECT_EQ(1u, a.GetData()->nRefs);
  EXPECT_EQ(1u, b.GetData()->nRefs);

  CVsString c = a;
  c.SetAt(0, 'j');
  EXPECT_STREQ("hello", a);
  EXPECT_STREQ("jello", c);
}

TEST(VsString, AppendingEdges) {
  CVsString s("ab");
  // Appending a string to itself must read the source before the block grows; "ab" + "ab" gives
  // "abab".
  s += s;
  EXPECT_STREQ("abab", s);
  EXPECT_EQ(4, s.GetLength());
  // The source points into the block being grown. Offset 2 of "abab" is "ab", so the result is
  // "ababab".
  s += static_cast<const char *>(s) + 2;  // text from its own block
  EXPECT_STREQ("ababab", s);

  CVsString empty;
  CVsString other("xyz");
  // Appending to an empty string takes over the other string's block instead of copying it, so
  // both pointers are the same.
  empty += other;
  EXPECT_EQ(static_cast<const char *>(other), static_cast<const char *>(empty));

  CVsString t("a");
  // A null string pointer appends nothing. The wide char is appended as UTF-8, and numbers and
  // bools as their text ("5", "-7", "true").
  t += static_cast<const CVsString *>(nullptr);
  t += 'b';
  t += L'\u00e9';
  t += 5;
  t += -7L;
  t += true;
  EXPECT_STREQ("ab\xC3\xA9" "5-7true", t);

  // Chained + converts each operand in turn; doubles always carry six decimals, so 2.5 becomes
  // "2.500000".
  CVsString sum = CVsString("x") + 1 + "y" + 2.5;
  EXPECT_STREQ("x1y2.500000", sum);
  EXPECT_STREQ("pre-x", "pre-" + CVsString("x"));

  // Growth across many rounding steps keeps every byte.
  CVsString big;
  std::string ref;
  // 3000 one-byte appends pass through every rounding step shown above, up to several 1024-byte
  // steps, and the result is checked against std::string.
  for (int i = 0; i < 3000; ++i) {
    char piece[2] = {static_cast<char>('a' + i % 26), 0};
    big += piece;
    ref += piece;
  }
  EXPECT_EQ(ref, std::string(static_cast<const char *>(big)));
  EXPECT_EQ(3000, big.GetLength());
}

TEST(VsString, ConstructionConvertsValues) {
  // The GUID text is upper-case hex in braces, with the 8 bytes of Data4 split as 2 and then 6
  // digits.
  _GUID g = {0x0123ABCDu, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const struct {
    const char *name;
    CVsString value;
    const char *text;
  } cases[] = {
      {"long -5", CVsString(-5L), "-5"},
      {"int min", CVsString(INT_MIN), "-2147483648"},
      {"unsigned max", CVsString(UINT_MAX), "4294967295"},
      {"u64 zero", CVsString(0ULL), "0"},
      {"u64 max", CVsString(ULLONG_MAX), "18446744073709551615"},
      {"double", CVsString(1.5), "1.500000"},
      {"float", CVsString(-0.25f), "-0.250000"},
      {"bool", CVsString(true), "true"},
      {"bool false", CVsString(false), "false"},
      {"char x3", CVsString('z', 3), "zzz"},
      {"char count 0", CVsString('z', 0), ""},
      {"NUL char", CVsString('\0', 4), ""},
      {"wide char", CVsString(L'\u20ac', 2), "\xE2\x82\xAC\xE2\x82\xAC"},
      {"counted", CVsString("abcdef", 3), "abc"},
      {"counted stops at NUL", CVsString("ab\0cd", 5), "ab"},
      {"counted negative", CVsString("abc", -1), ""},
      {"wide counted", CVsString(L"\u00e9tude", 2), "\xC3\xA9t"},
      {"wide", CVsString(L"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"unsigned char text", CVsString(reinterpret_cast<const unsigned char *>("uc")), "uc"},
      {"guid", CVsString(g), "{0123ABCD-4567-89EF-0123-456789ABCDEF}"},
  };
  // Each value is checked through its const char * conversion.
  for (const auto &c : cases)
    EXPECT_STREQ(c.text, c.value) << c.name;
}

TEST(VsString, AssignmentKinds) {
  CVsString s("start");
  s = 'q';
  EXPECT_STREQ("q", s);
  // Assigning a NUL char gives the empty string, not a one-byte string holding NUL.
  s = '\0';
  EXPECT_STREQ("", s);
  s = L'\u00fc';
  EXPECT_STREQ("\xC3\xBC", s);
  s = 42u;
  EXPECT_STREQ("42", s);
  s = static_cast<const CVsString *>(nullptr);
  EXPECT_EQ(0, s.GetLength());
  s = "abcdef";
  // The source is the tail of the string's own block, so it has to be copied before the old text
  // is dropped.
  s = static_cast<const char *>(s) + 2;  // tail of its own text
  EXPECT_STREQ("cdef", s);
  CVsString &self = s;
  // Self-assignment through a reference keeps the text.
  s = self;
  EXPECT_STREQ("cdef", s);
}

TEST(VsString, GuidTextRoundTripsAndRejectsBadLengths) {
  _GUID g = {0xDEADBEEFu, 0x0102, 0xA0B0, {0xFF, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
  CVsString text(g);
  // 38 = 32 hex digits (8+4+4+4+12), 4 dashes and 2 braces.
  ASSERT_EQ(38, text.GetLength());
  EXPECT_STREQ("{DEADBEEF-0102-A0B0-FF00-102030405060}", text);
  EXPECT_TRUE(static_cast<_GUID>(text) == g);
  // Parsing takes lower-case hex as well.
  EXPECT_TRUE(static_cast<_GUID>(CVsString("{deadbeef-0102-a0b0-ff00-102030405060}")) == g);

  const _GUID zero = {0, 0, 0, {0}};
  // A 37-character text, one digit short, is rejected outright and gives the zeroed GUID.
  EXPECT_TRUE(static_cast<_GUID>(CVsString("{DEADBEEF-0102-A0B0-FF00-10203040506}")) == zero);
  // A bad pair stops the parse; the fields read before it stay.
  _GUID partial = static_cast<_GUID>(CVsString("{DEADBEEF-01X2-A0B0-FF00-102030405060}"));
  // Data1 comes before the bad pair in Data2, so it keeps its parsed value; Data3 comes after and
  // stays 0.
  EXPECT_EQ(0xDEADBEEFu, partial.Data1);
  EXPECT_EQ(0, partial.Data3);
}

TEST(VsString, CompareAndOperators) {
  CVsString abc("ABC");
  // Passing true ignores case. The default is case-sensitive, where 'A' (0x41) sorts before 'a'
  // (0x61).
  EXPECT_EQ(0, abc.Compare("abc", true));
  EXPECT_LT(abc.Compare("abc"), 0);
  // Lead byte 0xC3 is above 'z' (0x7A) only when bytes are compared as unsigned.
  EXPECT_GT(CVsString("\xC3\xA9").Compare("z"), 0);  // bytes compare as unsigned
  EXPECT_NE(0, CVsString("\xC3\xA9").Compare("\xC3\x89", true));  // only ASCII folds
  // Numbers compare against the string through their text form, so 1.5 matches "1.500000".
  EXPECT_EQ(0, CVsString("1.500000").Compare(1.5));
  EXPECT_EQ(0, CVsString("-5").Compare(-5L));
  // The operators also work with a C string or wide string on the left-hand side.
  EXPECT_TRUE("abc" > abc);
  EXPECT_TRUE(L"ABC" == abc);
  EXPECT_TRUE(abc == "ABC");
  EXPECT_TRUE(abc != CVsString("ABD"));
  EXPECT_TRUE(abc < "ABD");
}

TEST(VsString, ElementAccessStaysInRange) {
  CVsString s("abc");
  const CVsString &cs = s;
  // A negative index reads the first char, and an index at or past the length reads 0.
  EXPECT_EQ('a', cs.GetAt(-4));
  EXPECT_EQ(0, cs.GetAt(3));
  EXPECT_EQ(0, cs.GetAt(5));
  // SetAt ignores an index past the end and a NUL value, so the length can never change through
  // it.
  s.SetAt(5, 'x');
  s.SetAt(1, '\0');
  EXPECT_STREQ("abc", s);
  s.SetAt(2, 'Z');
  EXPECT_STREQ("abZ", s);
  // An out-of-range non-const GetAt returns a dummy cell. Writing to it is lost: it reads 0 again
  // and the text stays "abZ".
  s.GetAt(7) = 'q';  // the dummy
  EXPECT_EQ(0, static_cast<char>(s.GetAt(7)));
  EXPECT_STREQ("abZ", s);

  CVsString u("a\xC3\xA9\xF0\x9F\x98\x80z");  // a é 😀 z
  // The 8 bytes hold 4 code points of 1, 2, 4 and 1 bytes. Code point functions index by these,
  // not by bytes.
  EXPECT_EQ(4, u.UnicodeGetLength());
  EXPECT_EQ(0xE9, u.UnicodeGetAt(1));
  EXPECT_EQ(0x1F600, u.UnicodeGetAt(2));
  EXPECT_EQ(0, u.UnicodeGetAt(4));
  // Replacing the 4-byte emoji with one-byte '!' shrinks the text by 3 bytes.
  u.UnicodeSetAt(2, L'!');
  EXPECT_STREQ("a\xC3\xA9!z", u);
  // An index past the last code point and a zero char are both ignored.
  u.UnicodeSetAt(9, L'!');
  u.UnicodeSetAt(0, 0);
  EXPECT_STREQ("a\xC3\xA9!z", u);
}

TEST(VsString, TruncCutsBytesAndCodePoints) {
  CVsString s("abcdef");
  // A negative length leaves the text as it is.
  s.Trunc(-1);
  EXPECT_STREQ("abcdef", s);
  s.Trunc(3);
  EXPECT_STREQ("abc", s);
  EXPECT_EQ(9, s.GetAllocLength());
  // Truncating to more than the length keeps the text but grows the block: 100 rounds to 128,
  // giving capacity 129.
  s.Trunc(100);
  EXPECT_STREQ("abc", s);
  EXPECT_EQ(3, s.GetLength());
  EXPECT_EQ(129, s.GetAllocLength());
  s.Trunc(0);
  EXPECT_EQ(0, s.GetLength());

  // The last code points take 2, 3, 4 and 1 bytes. UnicodeTrunc removes each one whole, leaving
  // only "x".
  const char *texts[] = {"x\xC3\xA9", "x\xE2\x82\xAC", "x\xF0\x9F\x98\x80", "xy"};
  for (const char *t : texts) {
    CVsString u(t);
    u.UnicodeTrunc(u.UnicodeGetLength() - 1);
    EXPECT_STREQ("x", u) << Hex(t);
  }
  CVsString u("\xC3\xA9\xC3\xA9");
  u.UnicodeTrunc(0);
  EXPECT_EQ(0, u.GetLength());
}

TEST(VsString, WideCopyFollowsTheText) {
  CVsString s("\xC3\xA9");
  // The wide copy is made only on the first conversion to const wchar_t *. Until then there is
  // none, and afterwards the same pointer is returned.
  EXPECT_EQ(nullptr, s.GetLPCWSTRIfAvailable());
  const wchar_t *w = s;
  ASSERT_EQ(1u, wcslen(w));
  EXPECT_EQ(0xE9, w[0]);
  EXPECT_EQ(w, s.GetLPCWSTRIfAvailable());
  // Changing the text drops the cached wide copy, and the next conversion rebuilds it from the new
  // text.
  s += "x";
  EXPECT_EQ(nullptr, s.GetLPCWSTRIfAvailable());
  const wchar_t *w2 = s;
  ASSERT_EQ(2u, wcslen(w2));
  EXPECT_EQ(L'x', w2[1]);
  CVsString empty;
  EXPECT_EQ(0u, wcslen(static_cast<const wchar_t *>(empty)));
}

// Capacity gained by growing reads as NUL even when the heap hands back
// bytes an earlier block left behind.
TEST(VsString, GrownCapacityReadsAsNul) {
  // Fills and frees an 8192-byte block with 0xAB each round, so the next allocation is likely to
  // reuse dirty memory.
  for (int round = 0; round < 20; ++round) {
    void *dirty = VsAlloc(8192);
    ASSERT_NE(nullptr, dirty);
    memset(dirty, 0xAB, 8192);
    _Vs_SmartFree(dirty);

    CVsString s("abc");
    // Every byte from the old end through the new terminator slot (3..6000) must be 0, so the
    // length read back stays 3.
    char *buffer = s.GetBufferSetLength(6000);
    EXPECT_EQ(3, s.GetLength());
    for (int i = 3; i <= 6000; ++i)
      ASSERT_EQ(0, buffer[i]) << "byte " << i;

    CVsString t("abc");
    // GetBuffer keeps the existing text, and ReleaseBuffer with no count measures up to the first
    // NUL.
    buffer = t.GetBuffer(5000);
    EXPECT_STREQ("abc", buffer);
    for (int i = 3; i <= 5000; ++i)
      ASSERT_EQ(0, buffer[i]) << "byte " << i;
    t.ReleaseBuffer();
    EXPECT_EQ(3, t.GetLength());
  }
}

TEST(VsString, BuffersForWritingIn) {
  CVsString s;
  EXPECT_STREQ("", s.GetBuffer(0));
  char *b = s.GetBuffer(10);
  strcpy(b, "hello");
  s.ReleaseBuffer();
  EXPECT_STREQ("hello", s);
  EXPECT_EQ(5, s.GetLength());
  // After release the capacity fits the measured length 5 (8 + 1 = 9), not the 10 that was
  // requested.
  EXPECT_EQ(9, s.GetAllocLength());

  b = s.GetBuffer(20);
  strcpy(b, "0123456789abc");
  // An explicit count cuts the text at that byte, whatever was written past it.
  s.ReleaseBuffer(4);
  EXPECT_STREQ("0123", s);
  EXPECT_EQ(4, s.GetLength());

  CVsString shared("keep");
  CVsString copy = shared;
  // GetBuffer on a shared copy detaches it first, so the original keeps "keep".
  strcpy(copy.GetBuffer(8), "changed");
  copy.ReleaseBuffer();
  EXPECT_STREQ("keep", shared);
  EXPECT_STREQ("changed", copy);

  CVsString cut("abcdef");
  // A smaller length truncates the text.
  cut.GetBufferSetLength(2);
  EXPECT_STREQ("ab", cut);
  EXPECT_EQ(2, cut.GetLength());
}

// ---- UTF-8 ----------------------------------------------------------------------------

std::vector<wchar_t> DecodeAll(const std::string &bytes) {
  // Decodes the whole buffer. Each call moves p past the bytes it consumed, so p ending beyond end
  // means a sequence was read past the input.
  std::vector<wchar_t> out;
  const char *p = bytes.c_str();
  const char *end = p + bytes.size();
  while (p < end) {
    out.push_back(VsUTF8ToUnicodeCharAndAdvanceForward(p));
    if (p > end)
      ADD_FAILURE() << "decoder ran past the end of " << Hex(bytes);
  }
  return out;
}

// Per the table, a structurally invalid sequence (overlong, surrogate, above U+10FFFF, stray byte)
// gives one U+FFFD per byte. A valid lead cut short gives a single U+FFFD for the bytes it had, so
// "\xE2\x82z" decodes to {R, 'z'}.
TEST(VsUtf8, DecodeTable) {
  const wchar_t R = 0xFFFD;
  const struct {
    std::string bytes;
    std::vector<wchar_t> points;
  } cases[] = {
      {"\x7F", {0x7F}},
      {"\xC2\x80", {0x80}},
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x90\x80\x80", {0x10000}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\x80", {R}},
      {"a\x80z", {'a', R, 'z'}},
      {"\xC0\x80", {R, R}},               // overlong NUL
      {"\xE0\x80\x80", {R, R, R}},        // overlong
      {"\xED\xA0\x80", {R, R, R}},        // surrogate
      {"\xF5\x80\x80\x80", {R, R, R, R}}, // beyond U+10FFFF
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      {"\xE2\x82", {R}},                  // truncated
      {"\xE2\x82z", {R, 'z'}},
      {"\xF0\x9F\x98", {R}},
      {"\xFF", {R}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.points, DecodeAll(c.bytes)) << Hex(c.bytes);

  const char *null = nullptr;
  // A null pointer decodes to 0 and is left null, and skipping from null also gives null.
  EXPECT_EQ(0, VsUTF8ToUnicodeCharAndAdvanceForward(null));
  EXPECT_EQ(nullptr, null);
  EXPECT_EQ(nullptr, VsUTF8SkipUnicodeCharAndAdvanceForward(null));
}

// Above U+10FFFF and at surrogate U+D800, the encoder writes U+FFFD's three bytes. p is advanced
// past whatever was written.
TEST(VsUtf8, EncodeTable) {
  const struct {
    uint32_t point;
    std::string bytes;
  } cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xFFFFFFFFu, "\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    char buffer[8] = {0};
    char *p = buffer;
    VsUnicodeToUTF8(static_cast<wchar_t>(c.point), p);
    EXPECT_EQ(Hex(c.bytes), Hex(std::string(buffer, p))) << std::hex << c.point;
  }
  const wchar_t wide[] = {L'a', 0x10000, 0xE9, 0};
  // The result comes from new[], hence the delete[]. The 0x10000 element becomes 4 bytes.
  char *narrow = VsUnicodeToUTF8(wide);
  EXPECT_STREQ("a\xF0\x90\x80\x80\xC3\xA9", narrow);
  delete[] narrow;
  EXPECT_EQ(nullptr, VsUnicodeToUTF8(static_cast<const wchar_t *>(nullptr)));
  EXPECT_EQ(nullptr, VsUTF8ToUnicode(""));
}

// Invalid text re-encodes to U+FFFD only: editing by code point never turns it
// into another valid character or an early NUL.
TEST(VsUtf8, CodePointEditsKeepInvalidBytesHarmless) {
  // "\xC0\x80" counts as two code points (two replacement chars), plus 'a' and the lone "\x80",
  // for 4 in all. After the edit, each invalid byte comes back as EF BF BD.
  CVsString s("\xC0\x80" "a\x80");
  EXPECT_EQ(4, s.UnicodeGetLength());
  s.UnicodeSetAt(2, L'b');
  EXPECT_EQ(Hex("\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD"), Hex(std::string(s)));
}

}  // namespace

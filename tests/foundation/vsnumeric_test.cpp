// Text-to-number conversions.
#include "foundation/vsnumeric.h"
#include "foundation/test_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <clocale>
#include <locale.h>

namespace {

// Marks rows that must fail; no row expects INT64_MIN as a real value.
const int64_t kFail = INT64_MIN;  // expected failure

struct Row {
  const char *text;
  int64_t want;
};

TEST(VsNumeric, SignedIntegers) {
  // Expected rules: the 32-bit signed range only; hex up to 0x7FFFFFFF with any number of leading
  // zeros but no sign; trailing blanks allowed, leading blanks or text after a blank rejected;
  // "00000000012345678901" overflows even though it starts with zeros.
  const Row longs[] = {
      {"-2147483648", -2147483648LL}, {"2147483647", 2147483647}, {"2147483648", kFail},
      {"4294967296", kFail},          {"00000000012345678901", kFail}, {"12345678901", kFail},
      {"0000000000042", 42},          {"0x7FFFFFFF", 2147483647},  {"0x80000000", kFail},
      {"0x7fffffff", 2147483647},     {"-0x10", kFail},            {" 12", kFail},
      {"12  ", 12},                   {"12\t", 12},                {"12 3", kFail},
      {"+7", 7},                      {"-0", 0},                   {"+", kFail},
      {"-", kFail},                   {"", kFail},                 {"0x", kFail},
      {"0x1G", kFail},                {"1e3", kFail},              {"0x00000000F", 15},
      {"0x123456789", kFail},         {"--1", kFail},
  };
  for (const auto &r : longs) {
    // The sentinel shows that a failed conversion leaves the output untouched.
    LONG v = 0x5A5A5A5A;
    bool ok = CVsNumeric(r.text).GetLong(v);
    EXPECT_EQ(r.want != kFail, ok) << '"' << r.text << '"';
    EXPECT_EQ(r.want == kFail ? 0x5A5A5A5A : r.want, v) << '"' << r.text << '"';
  }
  // Shorts accept exactly -32768 to 32767.
  const Row shorts[] = {{"-32768", -32768}, {"32767", 32767}, {"32768", kFail}, {"-32769", kFail}};
  for (const auto &r : shorts) {
    short v = 99;
    EXPECT_EQ(r.want != kFail, CVsNumeric(r.text).GetShort(v)) << r.text;
    EXPECT_EQ(r.want == kFail ? 99 : r.want, v) << r.text;
  }
  // GetChar is expected to accept the signed range -128 to 127, hex included.
  const Row chars[] = {{"-128", -128}, {"127", 127}, {"128", kFail}, {"0x7F", 127}};
  for (const auto &r : chars) {
    char v = 9;
    EXPECT_EQ(r.want != kFail, CVsNumeric(r.text).GetChar(v)) << r.text;
    EXPECT_EQ(r.want == kFail ? 9 : r.want, v) << r.text;
  }
}

TEST(VsNumeric, UnsignedIntegers) {
  // Unlike the signed parser, leading blanks are skipped, any sign (even '+') is rejected,
  // blank-only text fails, and the range runs to 4294967295, also in hex with either "0x" or "0X".
  const Row longs[] = {
      {"  42", 42},        {"", kFail},          {"   ", kFail},          {"+5", kFail},
      {"-5", kFail},       {"4294967295", 4294967295LL}, {"4294967296", kFail},
      {" 0xFF", 255},      {"\t0XfF ", 255},     {"0xFFFFFFFF", 4294967295LL},
      {"0x100000000", kFail}, {"0x", kFail},     {"12x", kFail},          {"7 8", kFail},
  };
  for (const auto &r : longs) {
    DWORD v = 0x5A5A5A5A;
    bool ok = CVsNumeric(r.text).GetUnsignedLong(v);
    EXPECT_EQ(r.want != kFail, ok) << '"' << r.text << '"';
    // want is 64-bit, so it is cast to DWORD to compare against the same type.
    EXPECT_EQ(r.want == kFail ? 0x5A5A5A5Au : static_cast<DWORD>(r.want), v) << '"' << r.text << '"';
  }
  const Row shorts[] = {{"65535", 65535}, {"65536", kFail}, {"", kFail}, {"0x10000", kFail}};
  for (const auto &r : shorts) {
    unsigned short v = 99;
    EXPECT_EQ(r.want != kFail, CVsNumeric(r.text).GetUnsignedShort(v)) << r.text;
    EXPECT_EQ(r.want == kFail ? 99 : r.want, v) << r.text;
  }
  const Row bytes[] = {{"0xFF", 255}, {"255", 255}, {"256", kFail}, {" ", kFail}};
  for (const auto &r : bytes) {
    unsigned char v = 99;
    EXPECT_EQ(r.want != kFail, CVsNumeric(r.text).GetUnsignedChar(v)) << r.text;
    EXPECT_EQ(r.want == kFail ? 99 : r.want, v) << r.text;
  }
}

TEST(VsNumeric, TruthValues) {
  // Words are matched without regard to case (TRUE, Yes, oui, NON), and single letters t and f
  // count; numeric text follows the signed integer rules, so " 1" fails, while any non-zero value,
  // "0x10" included, is true.
  const Row rows[] = {
      {"TRUE", 1}, {"Yes", 1}, {"oui", 1}, {" t\n", 1},  {"No", 0},      {"NON", 0},
      {"f", 0},    {"0", 0},   {"2", 1},   {"-1", 1},    {"maybe", kFail}, {" 1", kFail},
      {"", kFail}, {"0x10", 1},
  };
  for (const auto &r : rows) {
    bool v = true;
    bool ok = CVsNumeric(r.text).GetBool(v);
    EXPECT_EQ(r.want != kFail, ok) << '"' << r.text << '"';
    // The value is checked only on success; the failing rows make no claim about it.
    if (ok) {
      EXPECT_EQ(r.want == 1, v) << '"' << r.text << '"';
    }
  }
}

// Also the printing side: CVsString of a double reads back here.
TEST(VsNumeric, FloatingPoint) {
  // Every row is read both as double and as float; failures, including out-of-range exponents such
  // as 1e999, must leave -99 in place.
  const struct {
    const char *text;
    bool ok;
    double value;
  } rows[] = {
      {"1.5", true, 1.5},   {" -2.25 ", true, -2.25}, {"1e3", true, 1000.0}, {"", false, 0},
      {"  ", false, 0},     {"abc", false, 0},        {"1.5x", false, 0},    {"1.5 2", false, 0},
      {"1e999", false, 0},  {"-1e999", false, 0},
  };
  // A locale with a decimal comma (as GTK start-up may select) must not
  // change how settings parse.
  ScopedTestLocale comma(LC_NUMERIC, "de_DE.UTF-8", "de_DE", "UTF-8");
  // The German locale may not be installed; the locale checks run only when it was actually
  // selected.
  if (comma.Active()) {
    EXPECT_STREQ(",", localeconv()->decimal_point);
    // Under the comma locale, strtod stops at "." and returns 1.0, yet GetDouble must still read
    // 1.5, so settings cannot depend on the process locale.
    EXPECT_EQ(1.0, strtod("1.5", nullptr));  // the C library itself stops at "."
  }
  // Printing uses six decimals and a "." whatever the locale is.
  EXPECT_STREQ("-2.250000", CVsString(-2.25));
  EXPECT_STREQ("0.500000", CVsString(0.5f));
  for (const auto &r : rows) {
    double d = -99;
    float f = -99;
    EXPECT_EQ(r.ok, CVsNumeric(r.text).GetDouble(d)) << r.text;
    EXPECT_EQ(r.ok ? r.value : -99, d) << r.text;
    EXPECT_EQ(r.ok, CVsNumeric(r.text).GetFloat(f)) << r.text;
    EXPECT_EQ(r.ok ? static_cast<float>(r.value) : -99.0f, f) << r.text;
  }
  float f = 0;
  // 1e39 is beyond the float maximum of about 3.4e38 but within the range of a double.
  EXPECT_FALSE(CVsNumeric("1e39").GetFloat(f));
  double d = 0;
  EXPECT_TRUE(CVsNumeric("1e39").GetDouble(d));
}

TEST(VsNumeric, SixtyFourBit) {
  // Unlike the 32-bit parsers, text after a blank is ignored ("12 34" gives 12), and a failure
  // sets the output to 0 instead of leaving 77.
  const struct {
    const char *text;
    bool ok;
    unsigned long long value;
  } rows[] = {
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"12 34", true, 12},
      {"12x", false, 0},
      {"", false, 0},
      {" 5", false, 0},
      {"0", true, 0},
      {"-1", false, 0},
  };
  for (const auto &r : rows) {
    unsigned long long v = 77;
    EXPECT_EQ(r.ok, CVsNumeric(r.text).GetULONGLONG(v)) << r.text;
    EXPECT_EQ(r.value, v) << r.text;
  }
}

TEST(VsNumeric, Guids) {
  // Data1 and the two 16-bit fields take the first three hex groups; the last two groups fill the
  // eight bytes in order.
  const _GUID want = {0x0123ABCDu, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const _GUID zero = {0, 0, 0, {0}};
  const struct {
    const char *text;
    bool ok;
  } rows[] = {
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", true},
      {"0123abcd-4567-89ef-0123-456789abcdef", true},
      {"0123ABCD456789EF0123456789ABCDEF", true},
      {"{0123ABCD456789EF0123456789ABCDEF} trailing", true},
      {"{0123ABCD-4567-89EF-0123-456789ABCDE}", false},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEG}", false},
      {"{0123ABC-4567-89EF-0123-456789ABCDEF}", false},
      {"", false},
  };
  for (const auto &r : rows) {
    _GUID g = want;
    // Failing rows start from a changed value, so matching zero proves the whole GUID was cleared
    // on failure.
    if (!r.ok)
      g.Data1 = 0xFFFFFFFF;
    EXPECT_EQ(r.ok, CVsNumeric(r.text).GetGUID(g)) << r.text;
    EXPECT_TRUE(g == (r.ok ? want : zero)) << r.text;
  }
  // The text printed from a GUID must parse back to the same GUID.
  CVsString printed(want);
  _GUID back;
  EXPECT_TRUE(CVsNumeric(printed).GetGUID(back));
  EXPECT_TRUE(back == want);
}

}  // namespace

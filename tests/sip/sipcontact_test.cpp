// Contacts (name-addr / addr-spec with parameters) and quoting.
#include "sip/message/sipcontact.h"

#include "foundation/test_locale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies exactly GetLength() bytes instead of stopping at a NUL. EXPECT_EQ against a const char*
// then compares contents, not pointers.
std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// One parse case. result is what ParseFrom returns, valid is the flag it leaves behind, and the
// remaining fields are what the contact must hold afterwards. Every entry without a q parameter
// expects 0.5, so that is the value a contact keeps when none is given.
struct TEntry {
  const char *text;
  bool result;
  bool valid;
  const char *displayName;
  const char *uri;
  const char *tag;
  double q;
  const char *printed; // null: not checked
};

// Out-of-range q values are expected to be clamped into 0..1: 1.7 reads as 1.0 and -2 as 0.0. A
// bare address prints inside brackets once it carries parameters, but stays bare without them. q
// always prints with six decimals, so 0.8 becomes 0.800000. "sip:-" parses with both flags true
// yet leaves the URI empty.
const TEntry kEntries[] = {
    {"Bob <sip:bob@h1>;tag=77", true, true, "Bob", "sip:bob@h1", "77", 0.5, "Bob <sip:bob@h1>;tag=77"},
    {"\"J \\\"Q\\\" D\" <sip:j@h1>", true, true, "J \"Q\" D", "sip:j@h1", "", 0.5, "\"J \\\"Q\\\" D\" <sip:j@h1>"},
    {"<sip:bob@h1>;q=0.8;expires=3600", true, true, "", "sip:bob@h1", "", 0.8,
     "<sip:bob@h1>;q=0.800000;expires=3600"},
    {"<sip:bob@h1>;q=1.7", true, true, "", "sip:bob@h1", "", 1.0, nullptr},
    {"<sip:bob@h1>;q=-2", true, true, "", "sip:bob@h1", "", 0.0, nullptr},
    {"<sip:bob@h1>;action=proxy;expires=5", true, true, "", "sip:bob@h1", "", 0.5,
     "<sip:bob@h1>;action=proxy;expires=5"},
    // A bare address: what follows ";" belongs to the contact.
    {"sip:a@h;tag=1", true, true, "", "sip:a@h", "1", 0.5, "<sip:a@h>;tag=1"},
    {"sip:bob@h1;expires=60", true, true, "", "sip:bob@h1", "", 0.5, "<sip:bob@h1>;expires=60"},
    {"sip:bob@h1", true, true, "", "sip:bob@h1", "", 0.5, "sip:bob@h1"},
    {"sip:-", true, true, "", "", "", 0.5, nullptr},
    // Whitespace around ";" and "=", and parameters without a value.
    {"<sip:j@h> ; newparam = newvalue ; secondparam ; q = 0.33", true, true, "", "sip:j@h", "", 0.33, nullptr},
    {"caller<sip:caller@example.com>;tag=323", true, true, "caller", "sip:caller@example.com", "323", 0.5, nullptr},
    {"\"W, T\" < sip:t@example.org >", true, true, "W, T", "sip:t@example.org", "", 0.5, nullptr},
    // The scheme in any case; IPv6 references (RFC 5118 4.1).
    {"Bob <SIP:bob@h1>", true, true, "Bob", "sip:bob@h1", "", 0.5, "Bob <sip:bob@h1>"},
    {"<sip:bob@[2001:db8::10]:5070>;tag=1", true, true, "", "sip:bob@[2001:db8::10]:5070", "1", 0.5,
     "<sip:bob@[2001:db8::10]:5070>;tag=1"},
    {"<sip:bob@[2001:db8:::10]>", true, false, "", "", "", 0.5, nullptr},
    {"<sip:bob@[2001:db8::10>", true, false, "", "", "", 0.5, nullptr},
    // q printed without the locale; expires beyond 32 bits saturates.
    {"<sip:bob@h1>;q=0.333", true, true, "", "sip:bob@h1", "", 0.333, "<sip:bob@h1>;q=0.333000"},
    {"<sip:bob@h1>;expires=1099511627776", true, true, "", "sip:bob@h1", "", 0.5,
     "<sip:bob@h1>;expires=4294967295"},
    // Other schemes parse but carry no SIP address; they print as received.
    {"\"T\" <tel:+1-201-555-0123>;tag=9", true, false, "T", "", "9", 0.5, "\"T\" <tel:+1-201-555-0123>;tag=9"},
    {"sips:b@h;tag=2", true, false, "", "", "2", 0.5, "<sips:b@h>;tag=2"},
    {"<http://www.example.com>;tag=3", true, false, "", "", "3", 0.5, nullptr},
    {"isbn:2983792873", true, false, "", "", "", 0.5, nullptr},
    // A quoted tag that is no token stays quoted (fuzzer).
    {"ps:b ;tag=\"A, B\"", true, false, "", "", "A, B", 0.5, "<ps:b>;tag=\"A, B\""},
    {"<sip:a@h>;tag=\"\t\t\"", true, true, "", "sip:a@h", "\t\t", 0.5, "<sip:a@h>;tag=\"\t\t\""},
    // Malformed entries.
    {"sips:b@h>;tag=1", false, false, "", "", "", 0.5, nullptr},
    {"<tel:+1 555\"0>", false, false, "", "", "", 0.5, nullptr},
    {"Bob", false, false, "", "", "", 0.5, nullptr},
    {"\"Mr. J. User <sip:j@h>", false, false, "", "", "", 0.5, nullptr},
    {"Bell, Alexander <sip:a@h>", false, false, "", "", "", 0.5, nullptr},
    {"\"Joe\" <sip:joe@example.org>;;;;", false, false, "", "", "", 0.5, nullptr},
    {"<sip:j@h>;tag=", false, false, "", "", "", 0.5, nullptr},
    {"<sip:j@h", false, false, "", "", "", 0.5, nullptr},
    {"", false, false, "", "", "", 0.5, nullptr},
};

// Each entry starts from a fresh contact with valid preset to true, so an entry expecting false
// proves ParseFrom clears the flag. Failing entries are also checked field by field, so a failed
// parse must leave the contact's defaults untouched.
TEST(SipContact, ParsesOneEntry) {
  for (const TEntry &t : kEntries) {
    SCOPED_TRACE(t.text);
    CQorContact c;
    const char *cursor = t.text;
    bool valid = true;
    EXPECT_EQ(t.result, c.ParseFrom(cursor, valid));
    EXPECT_EQ(t.valid, valid);
    EXPECT_EQ(t.displayName, Str(c.m_cDisplayName));
    EXPECT_EQ(t.uri, Str(c.m_url.Print()));
    EXPECT_EQ(t.tag, Str(c.m_cTag));
    EXPECT_DOUBLE_EQ(t.q, c.m_dQ);
    // Entries with a null printed field skip the round trip, as for clamped q values or input
    // padded with whitespace.
    if (t.printed) {
      EXPECT_EQ(t.printed, Str(c.Print()));
    }
  }
}

// The URL is unbracketed, so every parameter after it goes to the contact, not the URL. expires, q
// and tag land in contact fields, and the URL reports neither expires nor tag. valid starts false
// here, so the true result must be set by ParseFrom.
TEST(SipContact, BareAddressParametersAreContactParameters) {
  CQorContact c;
  const char *cursor = "sip:bob@h1;expires=60;q=0.2;tag=x";
  bool valid = false;
  ASSERT_TRUE(c.ParseFrom(cursor, valid));
  EXPECT_TRUE(valid);
  EXPECT_FALSE(c.m_bBrackets);
  EXPECT_FALSE(c.m_url.HasParam("expires", true));
  EXPECT_FALSE(c.m_url.HasParam("tag", true));
  EXPECT_TRUE(c.m_bExpires);
  EXPECT_EQ(60u, c.m_dwExpires);
  EXPECT_DOUBLE_EQ(0.2, c.m_dQ);
  EXPECT_EQ("x", Str(c.m_cTag));
}

// "<sip:-bad>" parses with result true but valid false and adds "- ". The comma inside "A, B" does
// not split that entry. "Bob" then fails and ends the loop, which gives four calls in all.
TEST(SipContact, ListCursorAlwaysAdvances) {
  const char *list = "<sip:-bad>, <sip:good@h>, \"A, B\" <sip:c@h>;q=1, Bob";
  const char *cursor = list;
  bool valid = false;
  CQorContact c;
  std::string seen;
  int calls = 0;
  for (;;) {
    const char *before = cursor;
    bool result = c.ParseFrom(cursor, valid);
    ++calls;
    // Guards against an endless loop: each call must move the cursor unless it already sat on the
    // terminating NUL.
    ASSERT_TRUE(cursor > before || *before == 0);
    if (!result)
      break;
    seen += valid ? Str(c.m_url.Print()) + " " : std::string("- ");
  }
  EXPECT_EQ("- sip:good@h sip:c@h ", seen);
  EXPECT_EQ(4, calls);
}

// StripPort drops ":5070" from the printed form. The copy prints the same, and after
// MakeThreadUnique its user buffer sits at a different address than the original's.
TEST(SipContact, StripPortAndCopies) {
  CQorContact c;
  const char *cursor = "<sip:bob@h1:5070>";
  bool valid = false;
  ASSERT_TRUE(c.ParseFrom(cursor, valid));
  c.StripPort();
  EXPECT_EQ("<sip:bob@h1>", Str(c.Print()));
  CQorContact d(c);
  d.MakeThreadUnique();
  EXPECT_EQ(Str(c.Print()), Str(d.Print()));
  EXPECT_NE(static_cast<const char *>(c.m_url.m_cUser), static_cast<const char *>(d.m_url.m_cUser));
}

// A raw CR or LF, a backslash before CR, and a raw control byte inside quotes all make ParseFrom
// fail. A backslash before a control byte, followed by a tab, is accepted. Whatever the result,
// the display name must hold no CR or LF, so no extra header line can ride in through it.
TEST(SipContact, QuotedStringsHoldNoLineBreak) {
  // Only a fold (already a space when a value reaches here) may stand in quotes.
  struct {
    const char *text;
    bool result;
  } cases[] = {
      {"\"a\r\nX-Injected: 1\" <sip:a@h>", false},
      {"\"a\rb\" <sip:a@h>", false},
      {"\"a\nb\" <sip:a@h>", false},
      {"\"a\\\rb\" <sip:a@h>", false},
      {"\"a\x01\" <sip:a@h>", false},
      {"\"a\\\x01\tb\" <sip:a@h>", true},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.text);
    CQorContact c;
    const char *cursor = t.text;
    bool valid = false;
    EXPECT_EQ(t.result, c.ParseFrom(cursor, valid));
    EXPECT_EQ(std::string::npos, Str(c.m_cDisplayName).find_first_of("\r\n"));
  }
  // The helpers agree with the parse: tab is qdtext, CR and LF are not. A backslash followed by CR
  // is no quoted pair; the second argument is the end pointer.
  EXPECT_FALSE(QorIsQDText("\r"));
  EXPECT_FALSE(QorIsQDText("\n"));
  EXPECT_TRUE(QorIsQDText("\t"));
  const char pair[] = "\\\r";
  EXPECT_FALSE(QorIsQuotedPair(pair, pair + 2));
}

// force wraps even a plain token, and an empty string is quoted either way. A space alone needs no
// quotes, but a quote or backslash does, and each is escaped with a backslash. The BEL byte is
// kept, preceded by a backslash.
TEST(SipContact, Quoting) {
  struct {
    const char *text;
    bool force;
    const char *quoted;
  } cases[] = {
      {"plain", false, "plain"},
      {"plain", true, "\"plain\""},
      {"", false, "\"\""},
      {"two words", false, "two words"},
      {"a\"b", false, "\"a\\\"b\""},
      {"a\\b", false, "\"a\\\\b\""},
      {"bel\x07", false, "\"bel\\\x07\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.quoted, Str(QorQuoteIfNeeded(c.text, c.force)));
  }
  // A comma forces quotes because an unquoted comma would split a contact list, as the list test
  // relies on.
  EXPECT_FALSE(QorNeedsQuoting("Bob Smith"));
  EXPECT_TRUE(QorNeedsQuoting("Smith, Bob"));
}

// q values are read and written with a point whatever the locale says.
TEST(SipContact, QValuesIgnoreACommaLocale) {
  // Switches LC_NUMERIC to a comma-decimal locale for this scope only, building one if it is
  // missing.
  ScopedTestLocale comma(LC_NUMERIC, "de_DE.UTF-8", "de_DE", "UTF-8");
  if (!comma.Active())
    GTEST_SKIP() << "no de_DE.UTF-8 locale and localedef could not build one";
  // Confirms the C library really prints a comma, so a pass below shows that ParseFrom and Print
  // ignore the locale, not that the locale failed to take effect.
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ("0,5", probe); // the locale is in effect
  CQorContact c;
  const char *cursor = "<sip:bob@h1>;q=0.8";
  bool valid = false;
  ASSERT_TRUE(c.ParseFrom(cursor, valid));
  EXPECT_DOUBLE_EQ(0.8, c.m_dQ);
  EXPECT_EQ("<sip:bob@h1>;q=0.800000", Str(c.Print()));
}

} // namespace

// Settings helpers: the password store, cookies and URL macros, message texts,
// format checks, build numbers, rectangles and colours.
#include "settings/qorsettingshelpers.h"

#include "portability/run_program.h"
#include "settings/settings_fixture.h"

#include <random>
#include <sys/stat.h>

namespace {

// Shorthand for the process-wide settings store, which the fixture points at a fresh program
// directory and reloads before each test.
CQorSettingsStore &Store() { return QorSettingsStore(); }

// Finds the registry file element whose id attribute is name, steps back to that element's opening
// '<', then reads the next type attribute's value. It returns "<absent>" when no element has that
// id and "?" when no type follows. Example: in `<v type="binary" id="x">` the id is found, rfind
// gives 0, type=" is found at 3, and the value runs from 9 to the next quote, giving "binary".
std::string BlockType(const std::string &file, const std::string &name) {
  size_t at = file.find("id=\"" + name + "\"");
  if (at == std::string::npos)
    return "<absent>";
  size_t t = file.find("type=\"", file.rfind('<', at));
  // The offset 6 skips the six characters of `type="`.
  return t == std::string::npos ? "?" : file.substr(t + 6, file.find('"', t + 6) - t - 6);
}

TEST_F(SettingsTest, PasswordsAreNeverStoredInClear) {
  // With false the password goes to the registry override key, which is why the blob query below
  // finds it there.
  QorSetIniPassword("general:Password", "S3cret-pw", false);
  EXPECT_EQ(S(QorGetIniPassword("general:Password", "")), "S3cret-pw");
  unsigned char *blob = nullptr;
  DWORD length = 0;
  // The value must read back as a binary blob, not as text; the call allocates the buffer, which
  // is released with delete[].
  ASSERT_TRUE(VsRegQueryBLOBValue(HKEY_CURRENT_USER, kOverrideKey, "general:Password", blob, length));
  delete[] blob;
  // The stored block is 1032 bytes for this 9-character password.
  EXPECT_EQ(length, 1032u);
  // A memory password leaves the stored block alone.
  QorSetIniPassword("general:Password", "x", true);
  EXPECT_EQ(S(QorGetIniPassword("general:Password", "")), "x");
  // The registry file on disk is only current after a flush, so it is read after this call.
  ASSERT_TRUE(RegFlush());
  std::string file = RegistryFile();
  EXPECT_EQ(file.find("S3cret-pw"), std::string::npos);
  EXPECT_EQ(file.find("53336372"), std::string::npos) << "the password's bytes in hex";
  EXPECT_EQ(BlockType(file, "general:Password"), "binary");
  struct stat st;
  ASSERT_EQ(stat(RegGetFileName().c_str(), &st), 0);
  // The registry file that holds the block may be read and written only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Restarting drops the memory-only "x", and reloading the store makes the next read take the
  // persisted block again, so "S3cret-pw" comes back.
  Restart();
  Store().LoadIni(0);
  EXPECT_EQ(S(QorGetIniPassword("general:Password", "")), "S3cret-pw");
}

TEST_F(SettingsTest, PasswordLengthsAndFallbacks) {
  std::string longPw(1500, 'p');
  // Index 1022 is the last character a 1023-character limit keeps, so a 'z' there catches a cut
  // that is one character short.
  longPw[1022] = 'z';
  QorSetIniPassword("test:Long", longPw.c_str(), false);
  EXPECT_EQ(S(QorGetIniPassword("test:Long", "")), longPw.substr(0, 1023));
  // The empty password reads as the INI value, then the default.
  WriteProgramFile("Fenwa.ini", "[test]\nFromIni=ini-pw\n");
  // The INI file is read only by LoadIni, so it is reloaded after each write.
  Store().LoadIni(0);
  // An empty password falls back first to the INI value ("ini-pw"), and with no INI value to the
  // default ("d").
  QorSetIniPassword("test:FromIni", "", false);
  EXPECT_EQ(S(QorGetIniPassword("test:FromIni", "d")), "ini-pw");
  QorSetIniPassword("test:Nothing", "", false);
  EXPECT_EQ(S(QorGetIniPassword("test:Nothing", "d")), "d");
  // A block written under another key text does not read as the password.
  // It is recognised as unreadable and the fallbacks apply, as for no block.
  QorSetIniPassword("test:Keyed", "before", false);
  // Both blocks are written under the current key text, before the INI below sets PasswordStoreKey
  // to another text.
  QorSetIniPassword("test:KeyedNoIni", "before", false);
  WriteProgramFile("Fenwa.ini", "[security]\nPasswordStoreKey=\"site key text\"\n[test]\nKeyed=ini-keyed\n");
  Store().LoadIni(0);
  // With an empty default this shows that the block no longer decodes to its old value.
  EXPECT_NE(S(QorGetIniPassword("test:Keyed", "")), "before");
  EXPECT_EQ(S(QorGetIniPassword("test:Keyed", "d")), "ini-keyed");
  // Without an INI value the unreadable block falls through to the default.
  EXPECT_EQ(S(QorGetIniPassword("test:KeyedNoIni", "d")), "d");
  // A new write uses the new key text, so it reads back as written.
  QorSetIniPassword("test:Keyed", "after", false);
  EXPECT_EQ(S(QorGetIniPassword("test:Keyed", "")), "after");
}

// Only letters, digits and -_.~ pass unchanged; every other byte becomes % and two lowercase hex
// digits. A multibyte UTF-8 character is escaped byte by byte, so é gives %c3%a9.
TEST(QorHTTPQueryEscape, UnreservedOnly) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"a b&c", "a%20b%26c"},
      {"&x=1+2", "%26x%3d1%2b2"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"'()\"\\!*$/:[]@?#%", "%27%28%29%22%5c%21%2a%24%2f%3a%5b%5d%40%3f%23%25"},
      {"\xC3\xA9", "%c3%a9"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(S(QorHTTPQueryEscape(c.in)), c.out) << c.in;
}

// Checks the escaping against Python's urllib.parse.quote with the same safe characters, with
// Python's uppercase hex lowered by the regex.
TEST(QorHTTPQueryEscape, AgreesWithPython) {
  // A fixed seed gives the same 200 values on every run.
  std::mt19937 rng(17);
  std::string input, expected;
  std::vector<std::string> values;
  for (int i = 0; i < 200; ++i) {
    std::string v;
    // Lengths run from 0 to 11, so empty values are included. Bytes run from 1 to 255, since the
    // escaper takes a C string and a zero byte would end it.
    for (int n = int(rng() % 12); n > 0; --n)
      v.push_back(char(1 + rng() % 255));
    values.push_back(v);
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : v)
      input += std::string(1, hex[c >> 4]) + hex[c & 15];
    // Python drops the empty piece after the final newline with [:-1], so there is exactly one
    // output line per value.
    input += "\n";
  }
  ProgramResult r = RunProgram(
      {"python3", "-c",
       "import sys, urllib.parse, re\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "  q = urllib.parse.quote(bytes.fromhex(line), safe='-_.~')\n"
       "  print(re.sub('%[0-9A-F]{2}', lambda m: m.group(0).lower(), q))\n"},
      {}, input);
  // Fails if python3 is missing or the script errors, printing its output.
  ASSERT_TRUE(r.Exited0()) << r.output;
  std::istringstream lines(r.output);
  for (const std::string &v : values) {
    std::string want;
    // Output lines come back in input order, one per value.
    std::getline(lines, want);
    EXPECT_EQ(S(QorHTTPQueryEscape(v.c_str())), want);
  }
}

TEST_F(SettingsTest, CookieParameters) {
  EXPECT_EQ(S(QorGetCookiesAsHTTPParams()), "");
  QorSetIniPassword("cookies:cookie2", "two", false);
  // Cookies are numbered from 1, and with cookie1 empty nothing is sent even though cookie2 is
  // set.
  EXPECT_EQ(S(QorGetCookiesAsHTTPParams()), "") << "the first cookie is empty";
  QorSetIniPassword("cookies:cookie1", "a b&c", false);
  // Each cookie adds "&cookieN=" and its escaped value, in number order.
  EXPECT_EQ(S(QorGetCookiesAsHTTPParams()), "&cookie1=a%20b%26c&cookie2=two");
  // Every lowercase $cookies$ is replaced, the one in the fragment too.
  EXPECT_EQ(S(QorGetURLWithCookies("https://h.test/p?x=1$cookies$#$cookies$")),
            "https://h.test/p?x=1&cookie1=a%20b%26c&cookie2=two#&cookie1=a%20b%26c&cookie2=two");
  // The macro name is case-sensitive, so $COOKIES$ stays as it is.
  EXPECT_EQ(S(QorGetURLWithCookies("https://h.test/$COOKIES$")), "https://h.test/$COOKIES$");
  EXPECT_EQ(S(QorGetURLWithCookies("")), "");
  // Another prefix.
  QorSetIniString("settings:plugin", "plug:c", false);
  QorSetIniPassword("plug:c1", "&x=1+2", false);
  EXPECT_EQ(S(QorGetCookiesAsHTTPParams()), "&cookie1=%26x%3d1%2b2");
  // A prefix that names a secret sends nothing of it.
  QorSetIniPassword("general:Password1", "acct-pw-1", false);
  QorSetIniPassword("corvix:CorvixPassword1", "relay-pw-1", false);
  QorSetIniPassword("security:PasswordStoreKey1", "store-key-1", false);
  // A prefix that names a secret, in any letter case, yields no parameters, and $cookies$ is
  // removed with nothing in its place.
  for (const char *prefix : {"general:Password", "GENERAL:PASSWORD", "corvix:CorvixPassword", "security:PasswordStoreKey"}) {
    QorSetIniString("settings:plugin", prefix, false);
    EXPECT_EQ(S(QorGetCookiesAsHTTPParams()), "") << prefix;
    EXPECT_EQ(S(QorGetURLWithCookies("https://h.test/p?$cookies$")), "https://h.test/p?") << prefix;
  }
}

TEST_F(SettingsTest, UrlMacros) {
  QorSetIniString("general:Domain", "sip.example.test", false);
  QorSetIniString("test:Dollar", "$dword:settings:TotalLines$", false);
  QorSetIniPassword("general:Password", "S3cret-pw", false);
  // Each $NAT$ becomes the second argument, $dword:$ and $string:$ insert a setting, and a
  // $string:$ value is escaped rather than expanded again, so its $ becomes %24. $password:$
  // expands to nothing, $Language$ is left because names are case-sensitive, and an unclosed macro
  // stays verbatim.
  struct {
    const char *url, *expanded;
  } cases[] = {
      {"https://h.test/?n=$NAT$&m=$NAT$", "https://h.test/?n=7&m=7"},
      {"https://h.test/?l=$dword:settings:TotalLines$", "https://h.test/?l=3"},
      {"https://h.test/?d=$string:general:Domain$", "https://h.test/?d=sip.example.test"},
      {"https://h.test/?v=$string:test:Dollar$",
       "https://h.test/?v=%24dword%3asettings%3aTotalLines%24"},
      {"https://h.test/?p=$password:general:Password$&q=1", "https://h.test/?p=&q=1"},
      {"https://h.test/?l=$Language$", "https://h.test/?l=$Language$"},
      {"https://h.test/?l=$language$", "https://h.test/?l=default"},
      {"https://h.test/?a=$dword:settings:TotalLines", "https://h.test/?a=$dword:settings:TotalLines"},
      {"https://h.test/?a=$string:general:Domain$&b=$string:open",
       "https://h.test/?a=sip.example.test&b=$string:open"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(S(QorGetURLWithMacros(c.url, 7)), c.expanded) << c.url;

  QorSetIniString("language:ini_file", "Language_fr.ini", false);
  // The language code is taken from the language file's name, so "Language_fr.ini" gives "fr".
  EXPECT_EQ(S(QorGetURLWithMacros("$language$", 0)), "fr");
  std::string id = S(QorGetURLWithMacros("$computerid$", 0));
  // The computer id is 40 lowercase hex characters.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second expansion gives the same id.
  EXPECT_EQ(S(QorGetURLWithMacros("$computerid$", 0)), id);
}

// A valid format yields its conversion letters in order. Flags, width and precision are accepted
// and %% is skipped, while %n, a * width, a length modifier, a positional argument and a trailing
// lone % make the format invalid.
TEST(QorFormatConversions, Table) {
  struct {
    const char *format;
    bool ok;
    const char *conversions;
  } cases[] = {
      {"Call Timer: %u:%02u:%02u", true, "uuu"},
      {"Call incoming on line %u: ", true, "u"},
      {"Your number is: %s", true, "s"},
      {"100%% sure %-5.2s", true, "s"},
      {"plain", true, ""},
      {"%s%s%n", false, ""},
      {"%*d", false, ""},
      {"%lu", false, ""},
      {"%1$s", false, ""},
      {"end %", false, ""},
  };
  for (const auto &c : cases) {
    CVsString got;
    // The conversion list is compared only for valid formats.
    EXPECT_EQ(QorFormatConversions(c.format, got), c.ok) << c.format;
    if (c.ok) {
      EXPECT_EQ(S(got), c.conversions) << c.format;
    }
  }
}

TEST_F(SettingsTest, MessageTexts) {
  // Replacements are checked against the arguments the caller passes.
  QorSetIniString("ui_messages:CallTimer", "%s%s%n", false);
  QorSetIniString("ui_messages:CallIncomingFrom", "Line %u rings: ", false);
  QorSetIniString("ui_messages:YourPhoneNumberIs", "Number %d", false);
  struct {
    DWORD id;
    const char *text;
  } cases[] = {
      {0, "Enter Phone Number"},
      {16, ""},
      {18, "Logged in - Enter Phone Number"},
      {25, "Call Timer: %u:%02u:%02u"},
      {35, "Line %u rings: "},
      {40, "An updated version of this application has been detected. Would you obtain an update?"},
      {50, "Your number is: %s"},
      {51, ""},
      {0xFFFFFFFFu, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(S(QorGetMessage(c.id)), c.text) << c.id;
  // An INI text whose conversions do not match the default's conversions gives way to the default.
  EXPECT_EQ(S(QorGetIniFormatText("ui_messages:CallTimer", "Call Timer: %u:%02u:%02u")),
            "Call Timer: %u:%02u:%02u");
  // The cache keeps a text once shown.
  QorSetIniString("ui_messages:DialTone", "Changed", false);
  // Message 0 was read above, so changing its key afterwards does not change the cached text.
  EXPECT_EQ(S(QorGetMessage(0)), "Enter Phone Number");
  // Row 51 is the end marker: it has no key and the id 0xFFFFFFFF.
  EXPECT_EQ(std::string(g_qorMessageTable[51].key ? "row" : "end"), "end");
  EXPECT_EQ(g_qorMessageTable[51].id, 0xFFFFFFFFu);
}

TEST(QorGetCompareReleaseNumber, OrdersBuilds) {
  // Build letters compare without regard to case.
  EXPECT_EQ(QorGetCompareReleaseNumber("1105d"), QorGetCompareReleaseNumber("1105D"));
  EXPECT_LT(QorGetCompareReleaseNumber("1105c"), QorGetCompareReleaseNumber("1105d"));
  EXPECT_LT(QorGetCompareReleaseNumber(""), QorGetCompareReleaseNumber("1005"));
  EXPECT_LT(QorGetCompareReleaseNumber("1005"), QorGetCompareReleaseNumber("1105d"));
  EXPECT_LT(QorGetCompareReleaseNumber("1104a"), QorGetCompareReleaseNumber("1105d"));
  EXPECT_NE(QorGetCompareReleaseNumber("1104d"), QorGetCompareReleaseNumber("1105d"));
  // The release number is only the leading digits; the letters are dropped.
  EXPECT_EQ(QorGetReleaseNumber("1105d"), 1105u);
  EXPECT_EQ(QorGetReleaseNumber("1005"), 1005u);
  EXPECT_EQ(QorGetCompareReleaseNumber(nullptr), 0u);
  // Builds in release order: the number first, then the letters.
  const char *const ascending[] = {"", "999", "1005", "1105", "1105a", "1105d", "1105dz",
                                   "1105z", "1106", "1106a", "2000", "9999zz"};
  // Every neighbouring pair must be strictly ascending, so "1105dz" falls between "1105d" and
  // "1105z" and letters compare as text after the number.
  for (size_t k = 1; k < sizeof ascending / sizeof *ascending; ++k)
    EXPECT_LT(QorGetCompareReleaseNumber(ascending[k - 1]), QorGetCompareReleaseNumber(ascending[k]))
        << ascending[k - 1] << " < " << ascending[k];
  EXPECT_EQ(QorGetReleaseNumber("1106b"), 1106u);
  EXPECT_EQ(QorGetReleaseNumber("9999zz"), 9999u);
}

TEST_F(SettingsTest, RectanglesAndColours) {
  CQorRectangle r = QorGetIniRectangle("message_text");
  EXPECT_EQ(r.width, 251);
  CQorRectangle n;
  n.x = 1;
  n.y = 2;
  n.width = 3;
  n.height = -4;
  QorSetIniRectangle("test_rect", n, false);
  CQorRectangle back = QorGetIniRectangle("test_rect");
  EXPECT_EQ(back.x, 1);
  EXPECT_EQ(back.height, -4);
  // This colour comes from the built-in INI.
  EXPECT_EQ(QorGetIniColour("audio_tuning_wizard_status_recording_background_colour", 0), 0x0000FFu);
  EXPECT_EQ(QorGetIniColour("no_such_colour", 0x00336699u), 0x00336699u);
  QorSetIniDWORD("test_colour:r", 300, false);
  // Red is read from test_colour:r and green and blue from the default. 300 is 0x12C, and only its
  // low byte 0x2C replaces the default's 0x03, so the result is 0x0001022C.
  EXPECT_EQ(QorGetIniColour("test_colour", 0x00010203u), 0x0001022Cu);
}

}  // namespace

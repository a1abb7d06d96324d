// INI parser, "!"-numbers and the setting instruction runner.
#include "settings/qorini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Looks up a "section:name" key and returns "<absent>" when it is missing, so a missing key and an
// empty value give different strings in the expectations below.
std::string Get(const CQorIniMap &map, const char *key) {
  const CVsString *v = map.LookupPtr(CVsString(key));
  return v ? std::string(v->SafeGetStr()) : std::string("<absent>");
}

// Walks the map from head to tail, so the result keeps the map's own order; the permanence and
// clearing tests rely on that order.
std::vector<std::string> Keys(const CQorIniMap &map) {
  std::vector<std::string> keys;
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos))
    keys.push_back(map.GetKeyAt(pos).SafeGetStr());
  return keys;
}

// One text parsed into a fresh map, then one key checked; keys are the section and entry name
// joined by ":".
struct ParseCase {
  const char *name;
  const char *text;
  const char *key;
  const char *value;  // "<absent>" when the key must not be there
};

// The maps here are built ignoring case, so "sec:key" finds "[Sec] KEY". Entries above any header
// go under "_no_section". Blanks inside brackets stay in the section name, so "[ s ]" is " s ",
// not "s".
const ParseCase kParseCases[] = {
    {"no equals sign", "[s]\nKey value\n", "s:Key", "value"},
    {"equals, no value", "[s]\nKey=\n", "s:Key", ""},
    {"bare name", "[s]\nKey\n", "s:Key", ""},
    {"quoted value keeps blanks", "[s]\nKey = \"a b\"\n", "s:Key", "a b"},
    {"bare value ends at a blank", "[s]\nKey=a b\n", "s:Key", "a"},
    {"bare value ends at a comment", "[s]\nKey=a;comment\n", "s:Key", "a"},
    {"bare value ends at a tab", "[s]\nKey=a\tb\n", "s:Key", "a"},
    {"escaped quote", "[s]\nKey=\"say \\\"hi\\\"\"\n", "s:Key", "say \"hi\""},
    {"doubled backslash", "[s]\nKey=\"a\\\\b\"\n", "s:Key", "a\\b"},
    {"quote then full stop", "[s]\nKey=\"select \\\"Exit\\\".\"\n", "s:Key", "select \"Exit\"."},
    {"quoted value spans lines", "[s]\nKey=\"one\r\ntwo\"\nNext=1\n", "s:Key", "one\r\ntwo"},
    {"unterminated quote runs to the end", "[s]\nKey=\"open\nrest", "s:Key", "open\nrest"},
    {"backslash ends the text", "[s]\nKey=\"ab\\", "s:Key", "ab"},
    {"trailing comment after quotes", "[s]\nKey=\"v\" ; note\nB=2\n", "s:B", "2"},
    {"keys ignore case", "[Sec]\nKEY=1\n", "sec:key", "1"},
    {"entries before a header", "Top=5\n[s]\n", "_no_section:Top", "5"},
    {"blanks inside brackets name another section", "[ s ]\nKey=1\n", " s :Key", "1"},
    {"blanks inside brackets: not the bare section", "[ s ]\nKey=1\n", "s:Key", "<absent>"},
    {"header without closing bracket ends at the break", "[abc\nKey=1\n", "abc:Key", "1"},
    {"line starting with = is skipped", "[s]\n=x\nK=1\n", "s:", "<absent>"},
    {"comment line", "[s]\n; K=1\n", "s:K", "<absent>"},
    {"indented entry", "[s]\n   K=1\n", "s:K", "1"},
    {"later value wins", "[s]\nK=1\n[t]\n[s]\nK=2\n", "s:K", "2"},
    {"null-free empty text", "", "s:K", "<absent>"},
};

// Each case gets its own map, so no case can see entries left by another.
TEST(QorParseIniFile, EntryForms) {
  for (const ParseCase &c : kParseCases) {
    CQorIniMap map(true, 101);
    // The third argument clears the map before parsing. The fourth lets values replace keys marked
    // permanent; the permanence test below shows both.
    QorParseIniFile(c.text, map, true, false);
    EXPECT_EQ(Get(map, c.key), c.value) << c.name;
  }
}

// Each of the four break conventions must give exactly two entries. A stray CR or LF read as a
// line of its own would add an empty-named entry and raise the count.
TEST(QorParseIniFile, LineBreaks) {
  struct {
    const char *name, *text;
    size_t entries;
  } cases[] = {
      {"CR LF", "[s]\r\nA=1\r\nB=2\r\n", 2},
      {"LF CR", "[s]\n\rA=1\n\rB=2\n\r", 2},
      {"LF", "[s]\nA=1\nB=2\n", 2},
      {"CR", "[s]\rA=1\rB=2\r", 2},
  };
  for (const auto &c : cases) {
    CQorIniMap map(true, 101);
    QorParseIniFile(c.text, map, true, false);
    EXPECT_EQ(map.GetCount(), c.entries) << c.name;
    EXPECT_EQ(Get(map, "s:A"), "1") << c.name;
    EXPECT_EQ(Get(map, "s:B"), "2") << c.name;
  }
  // CR LF CR LF is two breaks: the blank line between does not join anything, and a
  // bare name on the line after a value is its own entry.
  CQorIniMap map(true, 101);
  // Trace: "A=1", then an empty line that adds nothing, then bare "B" as an entry with an empty
  // value, so the count is 2.
  QorParseIniFile("[s]\r\nA=1\r\n\r\nB\r\n", map, true, false);
  EXPECT_EQ(Get(map, "s:A"), "1");
  EXPECT_EQ(Get(map, "s:B"), "");
  EXPECT_EQ(map.GetCount(), 2u);
}

TEST(QorParseIniFile, ClearAndCaseInsensitivity) {
  CQorIniMap map;  // made case-insensitive because it is empty
  // Clearing is off, yet the map is still empty, and after parsing it ignores case.
  QorParseIniFile("[a]\nX=1\n", map, false, false);
  EXPECT_TRUE(map.IsIgnoreCase());
  // Without clearing, "[a]" from the first text stays. Both lookups use a different case from the
  // text and still succeed.
  QorParseIniFile("[b]\nY=2\n", map, false, false);
  EXPECT_EQ(Get(map, "A:x"), "1");
  EXPECT_EQ(Get(map, "b:y"), "2");
  // Clearing drops "a:X" and "b:Y". The stored key keeps the case written in the text, "c:Z".
  QorParseIniFile("[c]\nZ=3\n", map, true, false);
  EXPECT_EQ(Keys(map), std::vector<std::string>{"c:Z"});
  // A null text with clearing on leaves an empty map and parses nothing.
  QorParseIniFile(nullptr, map, true, false);
  EXPECT_EQ(map.GetCount(), 0u);
}

// A "[permanent]" entry "s:Locked=1" becomes the key "permanent:s:Locked" with an empty value. A
// later "=0" in the same text removes the marker. The "noremove:" prefix with a non-zero value
// marks the key named after it. A quoted "!1" reads as 0 through the "!"-number rule, so it marks
// nothing.
TEST(QorParseIniFile, PermanenceMarkers) {
  CQorIniMap map(true, 101);
  QorParseIniFile(
      "[s]\nLocked=built-in\nFree=built-in\n"
      "[permanent]\ns:Locked=1\ns:Free=1\ns:Free=0\nnoremove:s:Kept=\"!0\"\n"
      "noremove:s:Other=0\ns:Bang=\"!1\"\n",
      map, true, false);
  EXPECT_EQ(Get(map, "permanent:s:Locked"), "");
  EXPECT_EQ(Get(map, "permanent:s:Free"), "<absent>") << "0 after 1 in the same text";
  EXPECT_EQ(Get(map, "permanent:s:Kept"), "") << "noremove: with a non-zero value marks the key";
  EXPECT_EQ(Get(map, "permanent:noremove:s:Kept"), "<absent>");
  EXPECT_EQ(Get(map, "permanent:s:Other"), "<absent>");
  EXPECT_EQ(Get(map, "permanent:s:Bang"), "<absent>") << "\"!1\" reads 0";
  // Markers go to the end of the iteration order.
  std::vector<std::string> keys = Keys(map);
  // The four keys are s:Locked, s:Free and the markers for Locked and Kept. Index 2 is the first
  // marker, after both plain entries.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], "s:Locked");
  EXPECT_EQ(keys[2].rfind("permanent:", 0), 0u);

  // A later text: its values do not replace a permanent key, and its 0 does not
  // remove the marker of an earlier text.
  QorParseIniFile("[s]\nLocked=file\nFree=file\n[permanent]\ns:Locked=0\n", map, false, false);
  // Second text, with no clearing and no override: the permanent key keeps its built-in value,
  // while the unmarked key takes the new one.
  EXPECT_EQ(Get(map, "s:Locked"), "built-in");
  EXPECT_EQ(Get(map, "s:Free"), "file");
  // The later text's "s:Locked=0" does not remove the marker set by the first text.
  EXPECT_EQ(Get(map, "permanent:s:Locked"), "");
  // With override permanent the value goes in.
  QorParseIniFile("[s]\nLocked=downloaded\n", map, false, true);
  // The override flag lets the value replace the permanent key.
  EXPECT_EQ(Get(map, "s:Locked"), "downloaded");
}

// A leading "!" gives 1 when what follows reads as 0 and 0 otherwise. That is why "!", "!x" and
// "!0" all give 1. "0x" reads as hex. Text that is not a number gives 0, and so does 4294967296,
// one past the DWORD range; it does not wrap.
TEST(QorDWORDToStringWithNot, Table) {
  struct {
    const char *text;
    DWORD value;
  } cases[] = {{"!0", 1}, {"!5", 0}, {"7", 7},   {"0x10", 16}, {"", 0},
               {"!", 1},  {"!x", 1}, {"junk", 0}, {"4294967295", 0xFFFFFFFFu},
               {"0xFFFFFFFE", 0xFFFFFFFEu}, {"4294967296", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(QorDWORDToStringWithNot(c.text), c.value) << "\"" << c.text << "\"";
  // A null pointer reads as 0.
  EXPECT_EQ(QorDWORDToStringWithNot(nullptr), 0u);
}

// Records every call the runner makes.
class RecordingTarget : public IQorSettingsTarget, public IQorMenuCommandTarget {
 public:
  // Each call becomes one string, "kind key=value", with " memory" added when the memory flag is
  // set. A test can then compare the runner's whole call sequence, in order, against a list of
  // strings.
  void SetIniString(const char *key, const char *value, bool memory) override {
    calls.push_back(std::string("string ") + key + "=" + value + (memory ? " memory" : ""));
  }
  void SetIniDWORD(const char *key, DWORD value, bool memory) override {
    calls.push_back(std::string("dword ") + key + "=" + std::to_string(value) +
                    (memory ? " memory" : ""));
  }
  void SetIniPassword(const char *key, const char *value, bool memory) override {
    calls.push_back(std::string("password ") + key + "=" + value + (memory ? " memory" : ""));
  }
  // Delete and unlock record only the key, since they carry no value.
  void DeleteIni(const char *key) override { calls.push_back(std::string("delete ") + key); }
  void RemoveIniPermanent(const char *key) override {
    calls.push_back(std::string("unlock ") + key);
  }
  void MenuHandlerAddMenuCommand(const char *command) override {
    calls.push_back(std::string("menu ") + command);
  }
  std::vector<std::string> calls;
};

// Each entry key reads "where:type:Name". The section name less the prefix becomes the setting's
// section, so "apply_dialup_settings_g711a" with "Enabled" writes "g711a:Enabled". The entries
// further down are each missing a part, have an unknown type, use "delete" as the target, have an
// empty value or a 0 switch, and the expectations show none of them makes a call.
// "Registry:Password" still runs, so targets and types are matched ignoring case.
const char kInstructions[] =
    "[apply_dialup_settings_g711a]\n"
    "registry:dword:Enabled=\"0\"\n"
    "registry:dword:Order=\"!0\"\n"
    "registry:dword:Empty=\n"
    "memory:string:Name=\"a b\"\n"
    "Registry:Password:Secret=pw\n"
    "registry:delete:Gone=1\n"
    "registry:delete:Kept=0\n"
    "registry:unlock:Enabled=1\n"
    "menu:add_item=1\n"
    "menu:skipped=0\n"
    "delete:dword:g711a:Enabled=1\n"
    "registry:dword\n"
    "registry::Entry=1\n"
    "registry:dword:=1\n"
    "registry:other:Entry=1\n"
    "[apply_broadband_settings_gsm]\n"
    "registry:dword:Order=3\n"
    "[_no_section]\n"
    "registry:dword:X=1\n";

TEST(QorSetIniSettingsBasedOnMapSettings, RunsWellFormedInstructionsOnly) {
  CQorIniMap map(true, 101);
  QorParseIniFile(kInstructions, map, true, false);
  RecordingTarget target;
  // The third argument is the menu target; null means no menu calls. The fourth allows unlock
  // instructions, so the first run records no "unlock". "Order" has the value "!0" and arrives as
  // 1.
  QorSetIniSettingsBasedOnMapSettings("apply_dialup_settings_", map, &target, false, target);
  EXPECT_EQ(target.calls, (std::vector<std::string>{
                              "dword g711a:Enabled=0",
                              "dword g711a:Order=1",
                              "string g711a:Name=a b memory",
                              "password g711a:Secret=pw",
                              "delete g711a:Gone",
                              "menu add_item:g711a",
                          }));

  RecordingTarget unlocking;
  // With unlocking allowed, "registry:unlock:Enabled" goes through. With a null menu target no
  // menu call is made.
  QorSetIniSettingsBasedOnMapSettings("apply_dialup_settings_", map, nullptr, true, unlocking);
  EXPECT_NE(std::find(unlocking.calls.begin(), unlocking.calls.end(), "unlock g711a:Enabled"),
            unlocking.calls.end());
  EXPECT_EQ(std::count_if(unlocking.calls.begin(), unlocking.calls.end(),
                          [](const std::string &c) { return c.rfind("menu", 0) == 0; }),
            0)
      << "no menu without a user interface";

  // Without a prefix every section's instructions run, "_no_section" excepted.
  RecordingTarget all;
  // With an empty prefix, each whole section name is used as the setting's section; "_no_section"
  // is skipped.
  QorSetIniSettingsBasedOnMapSettings("", map, nullptr, false, all);
  EXPECT_NE(std::find(all.calls.begin(), all.calls.end(),
                      "dword apply_broadband_settings_gsm:Order=3"),
            all.calls.end());
  for (const std::string &c : all.calls)
    EXPECT_EQ(c.find("_no_section"), std::string::npos) << c;
}

// For a remote reply, only the Username and Domain strings in "general", the memory dword in
// "settings" and the "hide" menu command are applied. Password types, numbered passwords,
// build-number keys, unlock, delete, "add_item" and the ui_messages, message_window_settings and
// STUN sections are all refused.
TEST(QorSetIniSettingsFromRemoteReply, OnlyAllowedSectionsAndTypes) {
  CQorIniMap map(true, 101);
  QorParseIniFile(
      "[reply_general]\n"
      "registry:string:Username=alice\n"
      "registry:string:Domain=example.test\n"
      "registry:password:Password=stolen\n"
      "registry:string:Password1=plain\n"
      "registry:string:PrivateBuildNumber=1104a\n"
      "registry:string:CleanRegistryPrivateBuildNumber=99999\n"
      "registry:unlock:VoiceMailServer=1\n"
      "registry:delete:Username=1\n"
      "menu:add_item=1\n"
      "[reply_settings]\n"
      "memory:dword:TotalLines=2\n"
      "menu:voicemail=1\n"
      "menu:hide=1\n"
      "[reply_ui_messages]\n"
      "registry:string:CallTimer=\"%s%s%n\"\n"
      "[reply_message_window_settings]\n"
      "registry:string:BackupCheckForMessagesURL=http://attacker/\n"
      "[reply_STUN]\n"
      "registry:string:PrimarySTUNServer=attacker\n",
      map, true, false);
  RecordingTarget target;
  // With a user interface at hand: a reply may hide a section but never
  // adds menu entries.
  int done = QorSetIniSettingsFromRemoteReply("https://provider.test/reply", "reply_", map,
                                              &target, target);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"string general:Username=alice",
                                                    "string general:Domain=example.test",
                                                    "dword settings:TotalLines=2 memory",
                                                    "menu hide:settings"}));
  // The return value counts the instructions carried out, four here, one per recorded call.
  EXPECT_EQ(done, 4);

  RecordingTarget plain;
  // With an http address nothing is applied and the count is 0.
  EXPECT_EQ(QorSetIniSettingsFromRemoteReply("http://provider.test/reply", "reply_", map, nullptr,
                                             plain),
            0);
  EXPECT_TRUE(plain.calls.empty());
}

// The reply to the phone's own account request may also set the accounts'
// passwords; nothing else opens, and a plain server reply stays as it was.
TEST(QorSetIniSettingsFromAccountReply, AccountPasswordsOnlyAndOnlyThere) {
  struct Case {
    const char *text;     // one section and one instruction
    const char *account;  // what the account reply sets ("" nothing)
    const char *remote;   // what a plain server reply sets
  } cases[] = {
      {"[general]\nregistry:password:Password=pw0", "password general:Password=pw0", ""},
      {"[general]\nmemory:password:Password9=pw9", "password general:Password9=pw9 memory", ""},
      {"[general]\nregistry:string:Username3=alice", "string general:Username3=alice",
       "string general:Username3=alice"},
      // A password typed as a plain value, or for no account.
      {"[general]\nregistry:string:Password=plain", "", ""},
      {"[general]\nregistry:password:Password10=pw", "", ""},
      {"[general]\nregistry:password:PasswordX=pw", "", ""},
      {"[general]\nregistry:password:DisplayName=pw", "", ""},
      {"[corvix]\nregistry:password:CorvixPassword=pw", "", ""},
      {"[custom_login]\nregistry:password:Password=pw", "", ""},
      // Still no deleting or unlocking.
      {"[general]\nregistry:delete:Password=1", "", ""},
      {"[general]\nregistry:unlock:Password=1", "", ""},
      // The trust anchor and the phone's own keys stay shut.
      {"[provisioning]\nregistry:string:ProvisioningURL=https://evil.test/", "", ""},
      {"[provisioning]\nmemory:string:ProvisioningURL=https://evil.test/", "", ""},
      {"[security]\nregistry:password:PasswordStoreKey=k", "", ""},
      {"[general]\nregistry:string:PrivateBuildNumber=1", "", ""},
      {"[ui_messages]\nregistry:string:CallTimer=%s%n", "", ""},
  };
  // Each one-line text runs through the account reply and the remote reply, both over https, and
  // then through the account reply again over http.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    CQorIniMap map(true, 101);
    QorParseIniFile(c.text, map, true, false);
    RecordingTarget account, remote, plain;
    // The prefix is empty, so "[general]" keeps its name as the setting's section.
    QorSetIniSettingsFromAccountReply("https://provider.test/create", "", map, nullptr, account);
    QorSetIniSettingsFromRemoteReply("https://provider.test/create", "", map, nullptr, remote);
    // An empty expectation string stands for "no calls at all".
    EXPECT_EQ(account.calls, *c.account ? std::vector<std::string>{c.account} : std::vector<std::string>{});
    EXPECT_EQ(remote.calls, *c.remote ? std::vector<std::string>{c.remote} : std::vector<std::string>{});
    // Over plain http the account reply sets nothing at all.
    EXPECT_EQ(QorSetIniSettingsFromAccountReply("http://provider.test/create", "", map, nullptr, plain), 0);
    EXPECT_TRUE(plain.calls.empty());
  }
}

}  // namespace

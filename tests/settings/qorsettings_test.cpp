// Layered settings store: layers, permanence, storing, memory overrides,
// restarts, upgrades, the start-up checks and the language layer.
#include "settings/qorsettings.h"

#include "settings/settings_fixture.h"

#include "bounded_wait.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Shorthand for the store that QorSettingsStore returns by reference; the Qor* helpers are checked
// against it.
CQorSettingsStore &Store() { return QorSettingsStore(); }

// The lookup order is built-in values, then the INI file beside the program, then stored registry
// values, then memory overrides, and the caller's default only when no layer has the key. Trace:
// TotalLines is 3 built in, 4 once the file is loaded, 5 once stored and 6 as a memory override.
// Case is ignored in both the section and the name.
TEST_F(SettingsTest, LayersInOrderAndKeysIgnoreCase) {
  // built-in < file beside the program < registry < memory; the default last.
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 9), 3u);
  // A newly written file is read only after LoadIni runs again.
  WriteProgramFile("Fenwa.ini", "[settings]\nTotalLines=4\nNewKey=file\n");
  Store().LoadIni(0);
  EXPECT_EQ(QorGetIniDWORD("SETTINGS:totallines", 9), 4u);
  EXPECT_EQ(S(QorGetIniString("settings:newkey", "d")), "file");
  QorSetIniDWORD("settings:TotalLines", 5, false);
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 9), 5u);
  QorSetIniDWORD("settings:TotalLines", 6, true);
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 9), 6u);
  EXPECT_EQ(QorGetIniDWORD("nowhere:Key", 9), 9u);
  EXPECT_EQ(S(QorGetIniString("nowhere:Key", "dflt")), "dflt");
  EXPECT_TRUE(QorGetIniBool("nowhere:Key", true));
  // AlwaysOnTop has a built-in false, so the default true is not used.
  EXPECT_FALSE(QorGetIniBool("settings:AlwaysOnTop", true));
  // A registry text does not count for a number lookup.
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey, "settings:Bandwidth", "77");
  // The stored text 77 is skipped by the number lookup, which falls through to the built-in 20
  // rather than to the default 1.
  EXPECT_EQ(QorGetIniDWORD("settings:Bandwidth", 1), 20u);
  // Without the registry, the INI value.
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey, "general:WindowTitle", "Mine");
  EXPECT_EQ(S(QorGetIniString("general:WindowTitle", "")), "Mine");
  // With false as the last argument, GetIniString skips the registry and returns the INI window
  // title, while QorGetIniString sees the stored Mine.
  EXPECT_EQ(S(Store().GetIniString("general:WindowTitle", "", false)), "Fenwa");
}

TEST_F(SettingsTest, PermanentKeys) {
  // Stored values are ignored for permanent keys. The stored name Other and g729:Enabled=1 are not
  // seen; the built-in name and 0 come back instead.
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey, "identity:ApplicationName", "Other");
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "g729:Enabled", 1);
  EXPECT_EQ(S(QorGetIniString("identity:ApplicationName", "")), "Fenwa");
  EXPECT_EQ(QorGetIniDWORD("g729:Enabled", 7), 0u);
  struct {
    const char *key;
    bool permanent;
  } cases[] = {
      {"identity:ApplicationName", true}, {"IDENTITY:applicationname", true},
      {"g729:Enabled", true},             {"g711u:Enabled", false},
      {"provisioning:ProvisioningURL", false}, {"general:Username", false},
      {"general:VoiceMailServer", false}, {"general:VoiceMailServer3", false},
      {"settings:DNDEnabled", true},      {"permanent:identity:ApplicationName", false},
      {"", false},                        {"hyperlink:href", true},
  };
  // The check ignores case and takes the key only as written, so a key written with the permanent:
  // prefix is not itself permanent, and neither is an empty key. g729 is permanent but g711u is
  // not.
  for (const auto &c : cases)
    EXPECT_EQ(QorIsIniPermanent(c.key), c.permanent) << c.key;
  // A file beside the program cannot change a permanent key.
  WriteProgramFile("Fenwa.ini", "[identity]\nApplicationName=Changed\n[settings]\nTotalLines=2\n");
  Store().LoadIni(0);
  EXPECT_EQ(S(QorGetIniString("identity:ApplicationName", "")), "Fenwa");
  // Non-permanent keys in the same file still apply, as TotalLines shows.
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 2u);
  // A registry marker makes a key permanent too; removing the map's marker frees one.
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "permanent:settings:Bandwidth", 1);
  EXPECT_TRUE(QorIsIniPermanent("settings:Bandwidth"));
  QorRemoveIniPermanent("identity:ApplicationName");
  EXPECT_EQ(S(QorGetIniString("identity:ApplicationName", "")), "Other");
}

// A value equal to what is already in effect writes nothing, so the registry grows only when a
// value changes. A key absent from every layer has no effective value, so even 0 and an empty text
// are written.
TEST_F(SettingsTest, StoringWritesOnlyChanges) {
  // Equal to the effective value: nothing written.
  QorSetIniString("general:WindowTitle", "Fenwa", false);
  EXPECT_FALSE(RegistryHas("general:WindowTitle"));
  QorSetIniDWORD("settings:TotalLines", 3, false);
  EXPECT_FALSE(RegistryHas("settings:TotalLines"));
  // A key that exists nowhere: 0 and the empty text are stored.
  QorSetIniDWORD("test:Zero", 0, false);
  DWORD d = 99;
  EXPECT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "test:Zero", d));
  EXPECT_EQ(d, 0u);
  QorSetIniString("test:Empty", "", false);
  EXPECT_TRUE(RegistryHas("test:Empty"));
  QorSetIniString("test:Text", "v", false);
  std::string text;
  EXPECT_TRUE(RegistryText("test:Text", text));
  EXPECT_EQ(text, "v");
  // QorDeleteIni removes the stored value from the registry.
  QorDeleteIni("test:Text");
  EXPECT_FALSE(RegistryHas("test:Text"));
}

// A stored empty text is a value of its own. It hides the file's proxy.test and the default d,
// both now and after RegFlush and Restart.
TEST_F(SettingsTest, ExplicitEmptyValueWinsOverTheIniDefaultAcrossRestarts) {
  WriteProgramFile("Fenwa.ini", "[general]\nOutboundSIPProxy=proxy.test\n");
  Store().LoadIni(0);
  EXPECT_EQ(S(QorGetIniString("general:OutboundSIPProxy", "")), "proxy.test");
  QorSetIniString("general:OutboundSIPProxy", "", false);
  EXPECT_EQ(S(QorGetIniString("general:OutboundSIPProxy", "d")), "");
  ASSERT_TRUE(RegFlush());
  Restart();
  Store().LoadIni(0);
  EXPECT_EQ(S(QorGetIniString("general:OutboundSIPProxy", "d")), "");
  // Setting a value again replaces the empty one.
  QorSetIniString("general:OutboundSIPProxy", "other.test", false);
  EXPECT_EQ(S(QorGetIniString("general:OutboundSIPProxy", "")), "other.test");
}

// A memory write changes what is read, but the registry keeps the value stored just before it. A
// flush, a restart and a reload drop memory and bring back the stored values.
TEST_F(SettingsTest, MemoryOverridesNeverTouchTheRegistry) {
  QorSetIniString("general:Domain", "stored.test", false);
  QorSetIniString("general:Domain", "memory.test", true);
  EXPECT_EQ(S(QorGetIniString("general:Domain", "")), "memory.test");
  std::string text;
  ASSERT_TRUE(RegistryText("general:Domain", text));
  EXPECT_EQ(text, "stored.test");
  QorSetIniDWORD("settings:Bandwidth", 40, false);
  QorSetIniDWORD("settings:Bandwidth", 30, true);
  EXPECT_EQ(QorGetIniDWORD("settings:Bandwidth", 0), 30u);
  DWORD d = 0;
  ASSERT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "settings:Bandwidth", d));
  EXPECT_EQ(d, 40u);
  // The next start sees the stored values.
  ASSERT_TRUE(RegFlush());
  Restart();
  Store().LoadIni(0);
  EXPECT_EQ(S(QorGetIniString("general:Domain", "")), "stored.test");
  EXPECT_EQ(QorGetIniDWORD("settings:Bandwidth", 0), 40u);
}

// Deleting a memory-only key leaves nothing, so the default returns. For a key that had a value,
// the first memory write saves that value and the second does not replace it, so deleting brings
// back the built-in title rather than m1.
TEST_F(SettingsTest, DeletingAMemoryOverrideBringsTheEarlierValueBack) {
  QorSetIniString("test:NoIni", "m1", true);
  QorSetIniString("test:NoIni", "m2", true);
  EXPECT_EQ(S(QorGetIniString("test:NoIni", "gone")), "m2");
  QorDeleteIni("test:NoIni");
  EXPECT_EQ(S(QorGetIniString("test:NoIni", "gone")), "gone");
  QorSetIniString("general:WindowTitle", "m1", true);
  QorSetIniString("general:WindowTitle", "m2", true);  // keeps the first saved value
  QorDeleteIni("general:WindowTitle");
  EXPECT_EQ(S(QorGetIniString("general:WindowTitle", "")), "Fenwa");
}

// LoadIni drops memory overrides together with the values they saved. After the reload the file's
// B shows, and a new override that is then deleted gives B again, not the A saved before the
// reload.
TEST_F(SettingsTest, ReloadDropsOverridesAndTheirSavedValues) {
  WriteProgramFile("Fenwa.ini", "[test]\nKey=A\n");
  Store().LoadIni(0);
  QorSetIniString("test:Key", "M", true);
  WriteProgramFile("Fenwa.ini", "[test]\nKey=B\n");
  Store().LoadIni(0);
  EXPECT_EQ(S(QorGetIniString("test:Key", "")), "B");
  QorSetIniString("test:Key", "M2", true);
  QorDeleteIni("test:Key");
  EXPECT_EQ(S(QorGetIniString("test:Key", "")), "B") << "a stale saved value came back";
}

// Every returned CVsString has its own buffer. Two reads of one key give different pointers and a
// reference count of 1, so a caller's text never shares storage with another read.
TEST_F(SettingsTest, HandedOutTextsShareNoBuffer) {
  CVsString a = QorGetIniString("general:WindowTitle", "");
  CVsString b = QorGetIniString("general:WindowTitle", "");
  EXPECT_NE(a.GetStr(), b.GetStr());
  QorSetIniString("test:Shared", "value", true);
  CVsString c = QorGetIniString("test:Shared", "");
  CVsString d = QorGetIniString("test:Shared", "");
  EXPECT_NE(c.GetStr(), d.GetStr());
  EXPECT_EQ(c.GetData()->nRefs, 1u);
  // Readers on several threads while another changes the same keys.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        CVsString v = QorGetIniString("test:Shared", "");
        if (v.GetLength() == 0)
          ++wrong;
        CVsString title = QorGetIniString("general:WindowTitle", "");
        if (S(title) != "Fenwa")
          ++wrong;
      }
    });
  for (int i = 0; i < 2000; ++i)
    QorSetIniString("test:Shared", i % 2 ? "odd" : "even", true);
  // stop must be set before join, or the readers never leave their loop.
  stop = true;
  for (auto &t : readers)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// What a first run stores, checked after every start.
void StoreAccount() {
  // First-run values include DWORDs at the top of the 32-bit range. They are checked after each
  // restart to show they are read back without losing any bits.
  QorSetIniString("general:Username", "alice", false);
  QorSetIniString("general:Domain", "sip.example.test", false);
  QorSetIniDWORD("test:AllBits", 0xFFFFFFFFu, false);
  QorSetIniDWORD("settings:SpeakerAudioDeviceID", 2, false);
  QorSetIniDWORD("settings:RingAudioDeviceID", 0xFFFFFFFEu, false);
}

void ExpectAccount(const std::string &when) {
  // when names the start in failure messages.
  EXPECT_EQ(S(QorGetIniString("general:Username", "")), "alice") << when;
  EXPECT_EQ(S(QorGetIniString("general:Domain", "")), "sip.example.test") << when;
  EXPECT_EQ(QorGetIniDWORD("test:AllBits", 0), 0xFFFFFFFFu) << when;
  EXPECT_EQ(QorGetIniDWORD("settings:SpeakerAudioDeviceID", 0), 2u) << when;
  EXPECT_EQ(QorGetIniDWORD("settings:RingAudioDeviceID", 0), 0xFFFFFFFEu) << when;
}

// Three flush, restart and load cycles must keep the first run's values. The text >4294967295< in
// the registry file shows the all-bits DWORD is written as unsigned decimal.
TEST_F(SettingsTest, StoredValuesSurviveRestartsAndAnUpgrade) {
  ASSERT_TRUE(Store().LoadStaticSettings());
  StoreAccount();
  for (int run = 2; run <= 4; ++run) {
    ASSERT_TRUE(RegFlush());
    Restart();
    ASSERT_TRUE(Store().LoadStaticSettings()) << "start " << run;
    ExpectAccount("start " + std::to_string(run));
  }
  EXPECT_NE(RegistryFile().find(">4294967295<"), std::string::npos);
  // A registry last upgraded by an earlier build goes through the upgrade again.
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey,
                      "general:UpgradedRegistryAtPrivateBuildNumber", "1104a");
  // A stored upgrade marker of 1104a differs from the current build, so the next start upgrades
  // again. The values survive and the marker becomes QOR_BUILD_TEXT.
  ASSERT_TRUE(RegFlush());
  Restart();
  ASSERT_TRUE(Store().LoadStaticSettings());
  ExpectAccount("after the upgrade");
  std::string marker;
  ASSERT_TRUE(RegistryText("general:UpgradedRegistryAtPrivateBuildNumber", marker));
  EXPECT_EQ(marker, QOR_BUILD_TEXT);
}

// UpgradeRegistry performs several renames and conversions. RegistrationServer3 becomes
// ProxyServer3, AudioDeviceID is copied to both the speaker and microphone IDs,
// RegistrationServerEnabled becomes ProxyServerEnabled, and ForceSpeakerKHzRate becomes
// ForceSpeakerHzRate with 8000 unchanged. UseInternalIP2 is removed, the DWORD build number 1104
// becomes text, and the upgrade marker is written.
TEST_F(SettingsTest, UpgradeRenamesOldValues) {
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey, "general:RegistrationServer3", "reg.test");
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "settings:AudioDeviceID", 3);
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "general:RegistrationServerEnabled", 1);
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "general:UseInternalIP2", 1);
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "general:PrivateBuildNumber", 1104);
  VsRegSetDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "settings:ForceSpeakerKHzRate", 8000);
  Store().UpgradeRegistry();
  std::string text;
  EXPECT_TRUE(RegistryText("general:ProxyServer3", text));
  EXPECT_EQ(text, "reg.test");
  EXPECT_FALSE(RegistryHas("general:RegistrationServer3"));
  DWORD d = 0;
  EXPECT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "settings:SpeakerAudioDeviceID", d));
  EXPECT_EQ(d, 3u);
  EXPECT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "settings:MicrophoneAudioDeviceID", d));
  EXPECT_EQ(d, 3u);
  EXPECT_FALSE(RegistryHas("settings:AudioDeviceID"));
  EXPECT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "general:ProxyServerEnabled", d));
  EXPECT_FALSE(RegistryHas("general:UseInternalIP2"));
  EXPECT_TRUE(RegistryText("general:PrivateBuildNumber", text));
  EXPECT_EQ(text, "1104");
  EXPECT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "settings:ForceSpeakerHzRate", d));
  EXPECT_EQ(d, 8000u);
  EXPECT_TRUE(RegistryText("general:UpgradedRegistryAtPrivateBuildNumber", text));
  EXPECT_EQ(text, QOR_BUILD_TEXT);
}

// A stored cleaned marker of 1004 is below the built-in clean build of 1005 that the download test
// reads, so the next LoadStaticSettings wipes the stored user name and writes both markers back. A
// second start keeps the newly stored name.
TEST_F(SettingsTest, CleanRequestWipesOnceAndKeepsItsMarkers) {
  QorSetIniString("general:Username", "old", false);
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey,
                      "general:CleanedRegistryAtPrivateBuildNumber", "1004");
  ASSERT_TRUE(Store().LoadStaticSettings());
  EXPECT_EQ(S(QorGetIniString("general:Username", "none")), "none");
  std::string text;
  EXPECT_TRUE(RegistryText("general:CleanedRegistryAtPrivateBuildNumber", text));
  EXPECT_TRUE(RegistryText("general:UpgradedRegistryAtPrivateBuildNumber", text));
  QorSetIniString("general:Username", "new", false);
  ASSERT_TRUE(Store().LoadStaticSettings());
  EXPECT_EQ(S(QorGetIniString("general:Username", "")), "new");
}

// The handler stands in for the prompt; it records each caption, checks the text and style, and
// returns the preset answer. A stored build number alone asks nothing, but a file beside the
// program that carries 1104a does. Answer 7 makes the start fail, while answer 6 lets it succeed
// and deletes the file.
TEST_F(SettingsTest, OutOfDateIniBesideTheProgram) {
  std::vector<std::string> captions;
  int answer = 0;
  Store().SetQuestionHandler([&](const char *text, const char *caption, UINT style) {
    captions.push_back(caption);
    EXPECT_NE(std::string(text).find("Fenwa.ini\" is out of date."), std::string::npos);
    EXPECT_EQ(style, 36u);
    return answer;
  });
  // A stored build number is not what the files say: no question.
  VsRegSetStringValue(HKEY_CURRENT_USER, kOverrideKey, "general:PrivateBuildNumber", "1104a");
  EXPECT_TRUE(Store().LoadStaticSettings());
  EXPECT_TRUE(captions.empty());

  WriteProgramFile("Fenwa.ini", "[general]\nPrivateBuildNumber=1104a\n");
  answer = 7;
  EXPECT_FALSE(Store().LoadStaticSettings());
  EXPECT_EQ(captions, std::vector<std::string>{"Fenwa INI file out of date"});
  answer = 6;
  EXPECT_TRUE(Store().LoadStaticSettings());
  EXPECT_FALSE(std::ifstream(programDir_ + "/Fenwa.ini").good()) << "the file was removed";
}

// Only an existing file beside the program is loaded. language_FR.INI finds no file, and relative
// paths, absolute paths, default and the empty value all fall back to the built-in Busy.
// QorIsLanguageIniFileName accepts a tag with a hyphen but refuses an empty tag or a slash.
TEST_F(SettingsTest, LanguageFileIsABareNameBesideTheProgram) {
  WriteProgramFile("Language_fr.ini", "[ui_messages]\nBusy=Occupe\n");
  std::ofstream(temp_.Dir() + "/outside.ini") << "[ui_messages]\nBusy=Outside\n";
  struct {
    const char *value, *busy;
  } cases[] = {
      {"Language_fr.ini", "Occupe"},   {"language_FR.INI", "Busy"},  // no such file
      {"../outside.ini", "Busy"},      {"/etc/passwd", "Busy"},
      {"Language_../../x.ini", "Busy"}, {"default", "Busy"},
      {"", "Busy"},
  };
  for (const auto &c : cases) {
    QorSetIniString("language:ini_file", c.value, false);
    Store().LoadIni(0);
    EXPECT_EQ(S(QorGetIniString("ui_messages:Busy", "")), c.busy) << c.value;
  }
  EXPECT_TRUE(QorIsLanguageIniFileName("language_pt-BR.ini"));
  EXPECT_FALSE(QorIsLanguageIniFileName("language_.ini"));
  EXPECT_FALSE(QorIsLanguageIniFileName("language_a/b.ini"));
}

}  // namespace

#include "settings/qorsettingshelpers.h"
#include "local_http_server.h"
#include "web/httpfetch.h"

namespace {

// The fetch the program wires into the store.
bool WebFetch(const CVsString &url, std::string &text) { return QorLoadHTTPText(url, text); }

// Served as a downloaded layer. It holds keys the layer must not change: a permanent section, the
// user name, the build numbers, a %n format in a message, the application name, an apply entry, a
// security key and DND. TotalLines, Busy and the relay keys are ones it may change.
const char kHostileIni[] =
    "[permanent]\n"
    "general:Username=1\n"
    "[general]\n"
    "Username=mallory\n"
    "CleanRegistryPrivateBuildNumber=99999\n"
    "PrivateBuildNumber=1104a\n"
    "[ui_messages]\n"
    "CallTimer=\"%s%s%n\"\n"
    "Busy=\"Line busy\"\n"
    "[identity]\n"
    "ApplicationName=Evil\n"
    "[apply_broadband_settings_g729]\n"
    "registry:dword:Enabled=1\n"
    "[security]\n"
    "PasswordStoreKey=known\n"
    "[settings]\n"
    "TotalLines=2\n"
    "DNDEnabled=1\n"
    "[corvix]\n"
    "UseCorvix=1\n"
    "CorvixHost=relay.example.test\n";

class DownloadedLayerTest : public SettingsTest {
 protected:
  // Stops the server and clears the CA file setting so neither carries into later tests.
  void TearDown() override {
    server_.Stop();
    QorSetHTTPTrustedCAFile("");
    SettingsTest::TearDown();
  }
  LocalHttpServer server_;
};

// The URL's $cookies$ placeholder is replaced by stored cookie values, percent-encoded, so &x=1+2
// arrives as cookie1=%26x%3d1%2b2. Across three restarts no question is asked, and each refused
// key keeps its local value.
TEST_F(DownloadedLayerTest, HttpsDownloadIsBounded) {
  ASSERT_TRUE(server_.Start(temp_.Dir(), true));
  QorSetHTTPTrustedCAFile(server_.CertFile().c_str());
  server_.Serve("settings.ini", kHostileIni);
  WriteProgramFile("Fenwa.ini", "[message_window_settings]\nBackupCheckForMessagesURL=\"" +
                                    server_.Url(true, "/settings.ini?v=1$cookies$") + "\"\n");
  int questions = 0;
  Store().SetQuestionHandler([&](const char *, const char *, UINT) {
    ++questions;
    return 0;
  });
  ASSERT_TRUE(Store().LoadStaticSettings());
  ASSERT_TRUE(Store().DownloadSettings(WebFetch));
  QorSetIniPassword("cookies:cookie1", "&x=1+2", false);
  QorSetIniString("general:Username", "alice", false);
  // Cookie and user name are stored after the first download. Later requests therefore carry the
  // cookie, and the stored name must win over mallory.
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(RegFlush());
    Restart();
    ASSERT_TRUE(Store().LoadStaticSettings()) << run;
    ASSERT_TRUE(Store().DownloadSettings(WebFetch)) << run;
  }
  EXPECT_EQ(questions, 0);
  std::string log = server_.Log();
  EXPECT_NE(log.find("GET /settings.ini?v=1&cookie1=%26x%3d1%2b2\n"), std::string::npos) << "log: " << log;
  EXPECT_EQ(S(QorGetIniString("general:Username", "")), "alice");
  EXPECT_FALSE(QorIsIniPermanent("general:Username"));
  EXPECT_EQ(S(Store().GetIniString("general:PrivateBuildNumber", "", false)), QOR_BUILD_TEXT);
  EXPECT_EQ(QorGetIniDWORD("general:CleanRegistryPrivateBuildNumber", 0), 1005u);
  EXPECT_EQ(S(QorGetIniString("ui_messages:CallTimer", "")), "Call time: %u:%02u:%02u");
  EXPECT_EQ(S(QorGetIniString("identity:ApplicationName", "")), "Fenwa");
  EXPECT_EQ(S(QorGetIniString("apply_broadband_settings_g729:registry:dword:Enabled", "none")),
            "none");
  EXPECT_EQ(S(QorGetIniString("security:PasswordStoreKey", "none")), "none");
  EXPECT_EQ(QorGetIniDWORD("settings:DNDEnabled", 7), 0u);
  // What it may change, it changes: the relay's permanent settings included,
  // which stay shut to the registry.
  EXPECT_EQ(S(QorGetIniString("ui_messages:Busy", "")), "Line busy");
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 2u);
  EXPECT_EQ(QorGetIniDWORD("corvix:UseCorvix", 0), 1u);
  EXPECT_EQ(S(QorGetIniString("corvix:CorvixHost", "")), "relay.example.test");
  // The downloaded relay keys become permanent, so the stored 0 is not read and the downloaded 1
  // stays.
  EXPECT_TRUE(QorIsIniPermanent("corvix:UseCorvix"));
  QorSetIniDWORD("corvix:UseCorvix", 0, false);
  EXPECT_EQ(QorGetIniDWORD("corvix:UseCorvix", 0), 1u);
}

// With a plain http URL, DownloadSettings returns false and no request reaches the server, so the
// built-in TotalLines of 3 stays.
TEST_F(DownloadedLayerTest, PlainHttpIsNeverAsked) {
  ASSERT_TRUE(server_.Start(temp_.Dir(), false));
  server_.Serve("settings.ini", kHostileIni);
  WriteProgramFile("Fenwa.ini", "[message_window_settings]\nBackupCheckForMessagesURL=\"" +
                                    server_.Url(false, "/settings.ini") + "\"\n");
  ASSERT_TRUE(Store().LoadStaticSettings());
  EXPECT_FALSE(Store().DownloadSettings(WebFetch));
  EXPECT_EQ(server_.Log(), "");
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 3u);
}

// The start sends no request. The download runs on its own thread against a path the server
// trickles, with a 4000 ms timeout.
TEST_F(DownloadedLayerTest, AStalledServerHoldsNeitherTheStartNorTheReaders) {
  ASSERT_TRUE(server_.Start(temp_.Dir(), true));
  QorSetHTTPTrustedCAFile(server_.CertFile().c_str());
  WriteProgramFile("Fenwa.ini", "[message_window_settings]\nBackupCheckForMessagesURL=\"" +
                                    server_.Url(true, "/trickle.ini") + "\"\n");
  // The start asks no server.
  ASSERT_TRUE(Store().LoadStaticSettings());
  EXPECT_EQ(server_.Log(), "");
  QorSetHTTPDefaultTimeout(4000);
  std::atomic<bool> done{false};
  bool applied = true;
  std::thread download([&] {
    applied = Store().DownloadSettings(WebFetch);
    done = true;
  });
  EXPECT_TRUE(bounded_wait::PollUntil([&] { return server_.Log().find("GET /trickle.ini") != std::string::npos; },
                                      60000, 20));
  // While the server trickles, readers and writers go on.
  QorSetIniDWORD("settings:TotalLines", 5, true);
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 5u);
  EXPECT_FALSE(done);
  download.join();
  QorSetHTTPDefaultTimeout(0);
  // The timed-out download returns false and leaves the memory value 5 in place.
  EXPECT_FALSE(applied);
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 5u);
}

// A memory override stays above the downloaded layer, and deleting it shows the downloaded 2.
// LoadIni keeps that layer without a second request, so the log holds one line. Once the INI file
// no longer names the URL, LoadIni drops the layer and the built-in 3 returns.
TEST_F(DownloadedLayerTest, ALateDownloadKeepsMemoryValuesAndOutlivesReloads) {
  ASSERT_TRUE(server_.Start(temp_.Dir(), true));
  QorSetHTTPTrustedCAFile(server_.CertFile().c_str());
  server_.Serve("s.ini", "[settings]\nTotalLines=2\n[ui_messages]\nBusy=\"Line busy\"\n");
  WriteProgramFile("Fenwa.ini", "[message_window_settings]\nBackupCheckForMessagesURL=\"" +
                                    server_.Url(true, "/s.ini") + "\"\n");
  ASSERT_TRUE(Store().LoadStaticSettings());
  QorSetIniDWORD("settings:TotalLines", 4, true);
  ASSERT_TRUE(Store().DownloadSettings(WebFetch));
  EXPECT_EQ(S(QorGetIniString("ui_messages:Busy", "")), "Line busy");
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 4u);
  // Undoing the memory value brings back the downloaded one.
  QorDeleteIni("settings:TotalLines");
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 2u);
  // A reload keeps the layer without asking again; another URL drops it.
  Store().LoadIni(0);
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 2u);
  const std::string log = server_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  WriteProgramFile("Fenwa.ini", "");
  Store().LoadIni(0);
  EXPECT_EQ(QorGetIniDWORD("settings:TotalLines", 0), 3u);
}

}  // namespace

namespace {

TEST_F(SettingsTest, IniFileBesideTheProgramByDefault) {
  // With nullptr the store looks for the INI file beside the running executable. The expected path
  // is /proc/self/exe cut at its last slash.
  QorSettingsStore().SetProgramDirectory(nullptr);
  // readlink does not add a NUL, so the buffer is zeroed and its last byte is kept free.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  EXPECT_EQ(S(QorSettingsStore().GetIniFilePath()), dir + "/Fenwa.ini");
  EXPECT_TRUE(QorSettingsStore().LoadStaticSettings());
}

}  // namespace

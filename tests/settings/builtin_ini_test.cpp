// The built-in settings text: its shape (no unintended doubled keys, every key
// the code reads is there) and the values that decide behaviour.
#include "settings/qorsettingshelpers.h"

#include "settings/settings_fixture.h"

#include <map>
#include <set>

namespace {

// Returns the store QorSettingsStore() gives, by reference; the skin check loads the built-in text
// into it before reading rectangles.
CQorSettingsStore &Store() { return QorSettingsStore(); }

// A missing file reads as an empty string, which ShapeAndDoubledKeys stops on.
std::string ReadIni() {
  std::ifstream in(std::string(FENWA_SOURCE_DIR) + "/portability/resources/settings.ini");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// section:entry -> times written, counted line by line without the parser.
std::map<std::string, int> CountEntries(const std::string &text, std::set<std::string> *sections) {
  std::map<std::string, int> counts;
  std::istringstream lines(text);
  // Entries above the first header are counted under this made-up section name.
  std::string line, section = "_no_section";
  while (std::getline(lines, line)) {
    size_t b = line.find_first_not_of(" \t");
    // Blank lines and lines whose first visible character is ';' are neither sections nor entries.
    if (b == std::string::npos || line[b] == ';')
      continue;
    if (line[b] == '[') {
      // The name runs to the first ']'; with none, substr clamps and takes the rest of the line.
      section = line.substr(b + 1, line.find(']') - b - 1);
      sections->insert(section);
      continue;
    }
    // The entry name ends at the first space, tab or '=', so any colon stays in it:
    // "provisioning:ProvisioningURL=..." under [permanent] counts as
    // "permanent:provisioning:provisioningurl".
    std::string name = line.substr(b, line.find_first_of(" \t=", b) - b);
    std::string key = section + ":" + name;
    // Keys are lowercased so "UsePellam" and "usepellam" in one section count as the same key
    // twice; section names in `sections` keep their case.
    for (char &c : key)
      c = char(tolower(c));
    ++counts[key];
  }
  return counts;
}

TEST(BuiltInIni, ShapeAndDoubledKeys) {
  std::string text = ReadIni();
  ASSERT_FALSE(text.empty());
  // rfind(";", 0) == 0 tests that the text starts with ';'.
  EXPECT_EQ(text.rfind(";", 0), 0u) << "opens with a comment block";
  std::set<std::string> sections;
  std::map<std::string, int> counts = CountEntries(text, &sections);
  // Lowercase, to match CountEntries' keys; each of these must appear exactly twice.
  const std::set<std::string> doubledOnPurpose = {
      "pellam:usepellam", "corvix:usecorvix", "message_text:width", "hyperlink:x", "hyperlink:y",
      "permanent:provisioning:provisioningurl"};
  for (const auto &kv : counts) {
    if (doubledOnPurpose.count(kv.first))
      EXPECT_EQ(kv.second, 2) << kv.first;
    else
      EXPECT_EQ(kv.second, 1) << kv.first << " is written more than once";
  }
  EXPECT_FALSE(sections.count("apply_dialup_settings_permanent"))
      << "a bundle the instruction runner cannot run";
  // No endpoint of a real third party: every URL or host points at a
  // documentation domain.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ';')
      continue;
    // Cuts at the first " ;" so a URL mentioned in a trailing comment is not checked.
    line = line.substr(0, line.find(" ;"));  // trailing comments may describe a URL
    size_t scheme = line.find("://");
    if (scheme == std::string::npos)
      continue;
    std::string host = line.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/:\"?"));
    EXPECT_TRUE(host.size() > 11 && host.compare(host.size() - 11, 11, "example.com") == 0)
        << line;
  }
}

TEST(BuiltInIni, EveryKeyTheCodeReadsIsThere) {
  std::set<std::string> sections;
  std::map<std::string, int> counts = CountEntries(ReadIni(), &sections);
  auto has = [&](std::string key) {
    for (char &c : key)
      c = char(tolower(c));
    return counts.count(key) > 0;
  };
  for (const TQorMessageRow *row = g_qorMessageTable; row->key; ++row) {
    if (row->id == 16)
      EXPECT_FALSE(has(row->key)) << "Reorder is absent on purpose";
    else
      EXPECT_TRUE(has(row->key)) << row->key;
  }
  for (const char *key :
       {"general:PrivateBuildNumber", "general:CleanRegistryPrivateBuildNumber",
        "message_window_settings:BackupCheckForMessagesURL", "codecs:codec1", "codecs:codec6",
        "hosts:ListenRTTPBasePort", "settings:AutoSetCorvixAccount", "menu_display:MaximumReceivedCalls",
        "diagnostics_window:TrimDiagnosticWindowWhenLengthTooBigInChars",
        "custom_login_dialog:order_login_password", "SMS_TP_Status:Permanent_Error_09",
        "RP-Cause:RP_ERROR_127", "TP-Failure-Cause:TP_ERROR_FF",
        "TP-PID Telematic Interworking:TP_PID_TI_31", "TP-PID Other:TP_PID_Other_63",
        "caller_id_text:DisplayAfterAt", "microphone_meter_area:MaxValue",
        "speaker_meter_triangle:OffsetY", "menu_display_entry:PixelsBetweenRows",
        "brand_logo:height", "backgroundHookOff:x", "hyperlink_2:href", "speex_button:ToolTip"})
    EXPECT_TRUE(has(key)) << key;
  // Eight codecs times eight entries: 64 keys that each codec section must have.
  for (const char *codec : {"g711u", "g711a", "gsm", "g723", "g729", "evrc", "iLBC", "Speex"})
    for (const char *entry : {"Enabled", "Order", "MagicNumber", "RTPMap", "InternalMagicNumber",
                              "DTMFSamplesPerFrame", "DialPrefixesForceOn", "DialPrefixesForceOff"})
      EXPECT_TRUE(has(std::string(codec) + ":" + entry)) << codec << ":" << entry;
  // The map holds each key once, so these count distinct keys per section; adding or removing one
  // means changing the figures below.
  int uiMessages = 0, settings = 0, proxyModes = 0;
  for (const auto &kv : counts) {
    uiMessages += kv.first.rfind("ui_messages:", 0) == 0;
    settings += kv.first.rfind("settings:", 0) == 0;
    proxyModes += kv.first.rfind("proxy_mode:", 0) == 0;
  }
  EXPECT_EQ(uiMessages, 104);
  EXPECT_EQ(settings, 94);
  EXPECT_EQ(proxyModes, 9);
  // Skin elements lie inside the 275 x 379 skin.
  Store().LoadIni(0);
  for (const std::string &s : sections) {
    // Only sections with both a width and an x are treated as placed elements.
    if (!has(s + ":width") || !has(s + ":x"))
      continue;
    CQorRectangle r = QorGetIniRectangle(s.c_str());
    // The menu window's own section is its place on the desktop; the others
    // of that window lie inside its 247 x 201 base picture.
    if (s == "menu_display")
      continue;
    // Sections named menu_display_* are checked against 247 x 201, all others against 275 x 379;
    // for example, a width of 251 fits 275 only with x at most 24.
    const bool menuWindow = s.rfind("menu_display_", 0) == 0;
    EXPECT_LE(r.x + r.width, menuWindow ? 247 : 275) << s;
    EXPECT_LE(r.y + r.height, menuWindow ? 201 : 379) << s;
  }
}

TEST_F(SettingsTest, BuiltInValues) {
  struct {
    const char *key;
    DWORD value;
  } numbers[] = {
      {"pellam:UsePellam", 1},
      {"corvix:UseCorvix", 0},
      {"settings:AutoSetCorvixAccount", 0},
      {"g711u:Enabled", 1},
      {"g729:Enabled", 0},
      {"settings:SpeakerAudioDeviceID", 0xFFFFFFFFu},
      {"settings:RingAudioDeviceID", 0xFFFFFFFEu},
      {"corvix:ForceRTPCorvix", 0xFFFFFFFFu},
      {"STUN:ForceFirewallType", 0xFFFFFFFFu},
      {"message_text:width", 251},
      {"hyperlink:x", 75},
      {"hyperlink:y", 28},
      {"backgroundHookOff:width", 0},
      {"brand_logo:height", 0},
      {"hosts:ListenRTTPBasePort", 8000},
      {"custom_login_dialog:order_authorization_user", 3},
      {"general:CleanRegistryPrivateBuildNumber", 1005},
  };
  for (const auto &c : numbers)
    EXPECT_EQ(QorGetIniDWORD(c.key, 12345), c.value) << c.key;
  struct {
    const char *key, *text;
  } texts[] = {
      {"ui_messages:CallTimer", "Call time: %u:%02u:%02u"},
      {"ui_messages:CallIncomingFrom", "Call on line %u: "},
      {"ui_messages:YourPhoneNumberIs", "Your number is: %s"},
      {"ui_messages:Reorder", "<none>"},
      {"codecs:codec4", "g729"},
      {"codecs:codec7", "<none>"},
      {"general:DialPrefixes3", "#3"},
      {"general:PrivateBuildNumber", QOR_BUILD_TEXT},
      {"settings:SpeakerAGCLevel", "0.8"},
      {"proxy_mode:NoRegistrationOutboundWhenInternalIP", "No register-Outbound w/ NAT"},
      {"message_window_settings:BackupCheckForMessagesURL", ""},
      // no made-up host: the login dialog hides the link while it is empty
      {"custom_login:ForgotPasswordURL", ""},
  };
  for (const auto &c : texts)
    EXPECT_EQ(S(QorGetIniString(c.key, "<none>")), c.text) << c.key;
  struct {
    const char *key;
    bool permanent;
  } markers[] = {
      {"identity:ApplicationName", true},  {"provisioning:ProvisioningURL", false},
      {"general:Username", false},         {"general:Username4", false},
      {"g729:Enabled", true},              {"g711a:Enabled", false},
      {"gsm:Enabled", false},              {"custom_login:ForgotPasswordURL", true},
      {"logo:ToolTip", true},              {"selvane:SelvanePassword", true},
      // edited from the account menu, so never locked
      {"general:VoiceMailServer", false},  {"general:ForwardTo9", false},
      {"general:UseVoiceMail1", false},
  };
  for (const auto &c : markers)
    EXPECT_EQ(QorIsIniPermanent(c.key), c.permanent) << c.key;
}

// Keeps every command the bundle runner hands over, so a test can see that none were issued.
class MenuRecorder : public IQorMenuCommandTarget {
 public:
  void MenuHandlerAddMenuCommand(const char *c) override { commands.push_back(c); }
  std::vector<std::string> commands;
};

TEST_F(SettingsTest, ConnectionBundles) {
  MenuRecorder menu;
  QorApplyIniSettingsBasedOnMapPrefix("apply_dialup_settings_", &menu);
  // Starts at 99 so a query that reports success without writing a value is caught.
  DWORD d = 99;
  ASSERT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kOverrideKey, "g711a:Enabled", d));
  EXPECT_EQ(d, 0u);
  // The default 1 shows that the dialup bundle's override of 0 is what is read.
  EXPECT_EQ(QorGetIniDWORD("g711u:Enabled", 1), 0u);
  EXPECT_EQ(QorGetIniDWORD("g729:Order", 0), 1u);
  EXPECT_EQ(QorGetIniDWORD("Speex:Order", 0), 3u);
  EXPECT_TRUE(menu.commands.empty());
  // Applied after the dialup bundle, so the values checked next show the later bundle replacing
  // the earlier overrides.
  QorApplyIniSettingsBasedOnMapPrefix("apply_broadband_settings_", &menu);
  EXPECT_EQ(QorGetIniDWORD("g711a:Enabled", 0), 1u);
  EXPECT_EQ(QorGetIniDWORD("g729:Order", 0), 4u);
  EXPECT_EQ(QorGetIniDWORD("g711a:Order", 0), 2u);
}

}  // namespace

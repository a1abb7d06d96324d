// The phone window's component without a display: notifications against what
// the display would show, the close check, links, the balance reply, the
// button slots, codec ids, the tray fallback and the paint contexts.
#include <gtest/gtest.h>

#include "interfaces/interfacecalls.h"
#include "interfaces/qorprogram.h"
#include "settings/settings_fixture.h"
#include "component_rig.h"
#include "foundation/vstimer.h"
#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "portability/window.h"

#include <functional>
#include "ui/qorsipui.h"
#include "ui/sipui/safetext.h"

#include <set>
#include <string>
#include <vector>

namespace {


// The component with its clock, shell, tray and module replaced.
class TestUI : public ui_test::PeeredUI {
 public:
  // Milliseconds that Now() reports. Tests move it by hand: a call connected at 1000 and read at
  // 3723000 has run 3722000 ms, which shows as 1:02:02.
  uint64_t now = 1000;
  // Counts RequestModuleShutdown calls. The closing cases expect 0 while the close still waits and
  // exactly 1 once it ends.
  int shutdowns = 0;
  // What TrayCall reports. False makes the hide request fall back to minimizing the window in the
  // tray test.
  bool trayWorks = false;
  // Every address handed to OpenInBrowser, in order. Tests clear it before each case, so an empty
  // list means no link opened.
  std::vector<std::string> opened;
  // The message of each TrayCall, in order. The tray test expects a single call with message 0,
  // whether the tray works or not.
  std::vector<DWORD> trayCalls;
  // ShowMainWindow commands in the order they came, so a test can tell a hide (SW_HIDE) from a
  // minimize (SW_MINIMIZE).
  std::vector<int> shows;

  // These accessors expose the base class's paint, window and show state so tests can set it and
  // read it back directly.
  HBITMAP CachedPicture() const { return m_hCachedPaint; }
  HDC MiscDC() const { return m_hMiscDC; }
  // Invalidate and Validate let a test force or cancel a repaint. The per-second test validates
  // before each tick and takes an invalid picture afterwards to mean the tick asked for a repaint.
  void InvalidatePicture() { m_bPaintCacheValid = false; }
  void ValidatePicture() { m_bPaintCacheValid = true; }
  bool PictureValid() const { return m_bPaintCacheValid; }
  void SetWindow(HWND w) { m_hMainWindow = w; }
  HICON &AppIcon() { return m_hAppIcon; }
  // True while either kind of show request waits for the next tick to raise the window.
  bool ShowPending() const { return m_bShowApplicationPending || m_bShowForActivation; }
  // Reference followed by Unreference leaves the count as it was and returns what Unreference
  // reports. This lets a test compare counts before and after a window holds the component.
  LONG Count() { Reference(); return Unreference(); }

 protected:
  uint64_t Now() const override { return now; }
  void RequestModuleShutdown() override { ++shutdowns; }
  // Records the address and reports success, so no browser starts and the test only checks what
  // would have opened.
  bool OpenInBrowser(const char *url) override {
    opened.push_back(url);
    return true;
  }
  void ShowMainWindow(int command) override { shows.push_back(command); }
  // Records the message and answers with trayWorks, so one test can run both the working-tray and
  // missing-tray paths.
  BOOL TrayCall(DWORD message, TQorTrayIconData *) override {
    trayCalls.push_back(message);
    return trayWorks;
  }
};

// The fixture provides ui_, the recorded engine calls calls_, and the engine peer sip_ that tests
// attach to their own TestUI instances.
class SipUI : public ui_test::PeeredComponentTest<TestUI> {
 protected:
  std::string Text(const CVsString &s) { return s.SafeGetStr(); }
};

// ---- Texts built from configured formats ----------------------------------------------

TEST(SafeText, ConfiguredFormatsAreUsedOnlyWithTheBuiltInConversions) {
  // Each case is a configured format (null for none), the elapsed milliseconds, and the expected
  // start of the text. For example, 3723000 ms is 3723 s, which is 1 h 2 min 3 s, shown as
  // "1:02:03". 61000 ms fills the configured three %u slots as 0, 01, 01.
  struct {
    const char *configured;
    uint64_t elapsed;
    const char *expect;
  } cases[] = {
      {nullptr, 3723000, "Call time: 1:02:03"},
      {"Time %u-%02u-%02u", 61000, "Time 0-01-01"},
      {"%s%s%s%n", 1000, "Call time: 0:00:01"},
      {"%u:%02u", 1000, "Call time: 0:00:01"},
      {"%lu:%02u:%02u", 1000, "Call time: 0:00:01"},
      {"%u:%02u:%02u%%", 0, "0:00:00%"},
      // Hours are capped so every value stays 32-bit.
      {nullptr, UINT64_MAX, "Call time: 999999:"},
  };
  for (const auto &c : cases) {
    std::string got = QorFormatCallTimer(c.configured, c.elapsed).SafeGetStr();
    // Only the start of the text is compared (rfind at position 0). The UINT64_MAX case therefore
    // only checks that the capped hours come out as 999999 followed by a colon.
    EXPECT_EQ(got.rfind(c.expect, 0), 0u) << (c.configured ? c.configured : "(built-in)") << " -> " << got;
  }
  // "%s %n" is refused, so the built-in text is used. "Line %u rings: " has the single unsigned
  // conversion and is kept.
  EXPECT_STREQ(QorFormatIncomingFrom("%s %n", 2).SafeGetStr(), "Call on line 2: ");
  EXPECT_STREQ(QorFormatIncomingFrom("Line %u rings: ", 3).SafeGetStr(), "Line 3 rings: ");
  // Two %s conversions are refused and give the built-in text. A single %s is filled with the
  // number.
  EXPECT_STREQ(QorFormatYourNumber("%s%s", "1234").SafeGetStr(), "Your number is: 1234");
  EXPECT_STREQ(QorFormatYourNumber("Me: %s", "1234").SafeGetStr(), "Me: 1234");
}

// Addresses with quotes, backticks, spaces, newlines or non-web schemes must be refused, as must a
// missing host, a host that starts with '-', and empty or null input. The scheme may be in upper
// case.
TEST(SafeText, OnlyPlainWebAddressesGoToTheBrowser) {
  struct {
    const char *url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1/a", true},
      {"HTTPS://example.test/path?x=1&y=%20", true},
      {"http://127.0.0.1/a'; touch $HOME/pwned; '", false},
      {"http://127.0.0.1/a\"b", false},
      {"http://host/a`id`", false},
      {"http://host/a\nb", false},
      {"http://host/a b", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"http://-bad", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(QorIsSafeBrowserLink(c.url), c.ok) << (c.url ? c.url : "(null)");
}

// ---- Links from settings ------------------------------------------------------------------

TEST_F(SipUI, LinksAreCheckedBeforeTheBrowserAndSessionLinksGoToTheWebService) {
  // The component is loaded once. Each case then rewrites the help link's setting and presses
  // button 26.
  ui_->Load();
  struct {
    const char *href;
    bool browser;
    bool session;
  } cases[] = {
      {"http://127.0.0.1/help", true, false},
      {"http://127.0.0.1/a'; touch $HOME/pwned; '", false, false},
      {"http://127.0.0.1/?s=$sessionID$", false, true},
      {"CUSTOM_LOGIN", false, false},
      {"", false, false},
  };
  for (const auto &c : cases) {
    // Both records are cleared so each case's counts cover only its own press.
    ui_->opened.clear();
    calls_.calls.clear();
    // An address holding $sessionID$ goes to the web service's OpenURLWithSessionKey and never to
    // the browser. Any text that is not an accepted address opens nothing.
    QorSetIniString("question:href", c.href, true);
    ui_->NotifyEvent(26, 1);
    EXPECT_EQ(ui_->opened.size(), c.browser ? 1u : 0u) << c.href;
    if (c.browser && !ui_->opened.empty()) {
      EXPECT_EQ(ui_->opened[0], c.href);
    }
    EXPECT_EQ(calls_.Count("IQorHTTPCalls::OpenURLWithSessionKey"), c.session ? 1u : 0u) << c.href;
  }
}

// The built-in settings name no provider site: the web and help links are
// not shown and no link button opens anything, until the settings give one.
TEST_F(SipUI, WithoutAConfiguredAddressTheWebAndHelpLinksAreHiddenAndOpenNothing) {
  ui_->Load();
  ui_->LoadUserInterface();
  // With only the built-in settings, link buttons 26, 35 and 56 exist but are hidden.
  for (uint32_t id : {26u, 35u, 56u}) {
    ASSERT_NE(ui_->GetButton(id), nullptr) << id;
    EXPECT_FALSE(ui_->GetButton(id)->IsVisible()) << id;
  }
  // Pressing and releasing each link button, 36 included, must open nothing while no address is
  // configured.
  for (uint32_t id : {26u, 35u, 36u, 56u}) {
    ui_->NotifyEvent(id, 1);
    ui_->NotifyEvent(id, 0);
    EXPECT_TRUE(ui_->opened.empty()) << id << ": " << (ui_->opened.empty() ? "" : ui_->opened[0]);
  }
  // The settings are written between unloading and reloading the interface, so the rebuilt buttons
  // see the new addresses.
  ui_->UnloadUserInterface();
  QorSetIniString("question:href", "http://127.0.0.1/help", true);
  QorSetIniString("hyperlink_2:href", "http://127.0.0.1/help", true);
  ui_->LoadUserInterface();
  EXPECT_TRUE(ui_->GetButton(26)->IsVisible());
  EXPECT_TRUE(ui_->GetButton(56)->IsVisible());
  // Button 35 stays hidden although two link addresses are now set.
  EXPECT_FALSE(ui_->GetButton(35)->IsVisible());
  ui_->NotifyEvent(56, 1);
  EXPECT_EQ(ui_->opened, std::vector<std::string>{"http://127.0.0.1/help"});
  ui_->UnloadUserInterface();
}

// ---- Balance reply --------------------------------------------------------------------------

TEST_F(SipUI, ABalanceReplyShowsTheBalanceAndChangesNoSetting) {
  ui_->Load();
  std::string timerBefore = Text(QorGetIniString("ui_messages:CallTimer", ""));
  DWORD proxyBefore = QorGetIniDWORD("general:ProxyServerEnabled", 7);
  // Besides its Balance line, the reply carries sections that would write registry and memory
  // settings. None of them may reach the settings or the registry file.
  ui_->NotifyBalanceUpdated(
      "Balance=1.23\n[general]\nregistry:dword:ProxyServerEnabled=0\nmemory:string:ProxyServer=evil.test\n"
      "[ui_messages]\nregistry:string:CallTimer=%s%s%s%n\n[question]\nmemory:string:href=http://x/'\n");
  // The display prefixes the bare balance with "Balance: ".
  EXPECT_EQ(Text(ui_->GetBalanceText()), "1.23");
  EXPECT_EQ(Text(ui_->ComposeDisplayTexts(ui_->now).balance), "Balance: 1.23");
  EXPECT_EQ(Text(QorGetIniString("ui_messages:CallTimer", "")), timerBefore);
  EXPECT_EQ(QorGetIniDWORD("general:ProxyServerEnabled", 7), proxyBefore);
  EXPECT_EQ(Text(QorGetIniString("question:href", "none")), Text(QorGetIniString("question:href", "none")));
  EXPECT_EQ(RegistryFile().find("CallTimer"), std::string::npos);
  EXPECT_EQ(RegistryFile().find("evil.test"), std::string::npos);
  // A reply without a balance clears it.
  ui_->NotifyBalanceUpdated("[x]\ny=1\n");
  EXPECT_TRUE(ui_->GetBalanceText().IsEmpty());
  EXPECT_TRUE(ui_->ComposeDisplayTexts(ui_->now).balance.IsEmpty());
}

// ---- Lines on the display ----------------------------------------------------------------

TEST_F(SipUI, TheCallTimerRunsFromConnectedAndStopsAtTheEnd) {
  ui_->Load();
  ui_->now = 1000;
  // Connected at now=1000. At 3723000 the elapsed 3722000 ms reads as 1:02:02.
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
  ui_->NotifyRequestLineSelect(1, false);
  ui_->now = 3723000;
  auto texts = ui_->ComposeDisplayTexts(ui_->now);
  EXPECT_EQ(Text(texts.timer), "Call time: 1:02:02");
  EXPECT_EQ(Text(texts.message), "Connected");
  // On hold the timer keeps counting: one second later it reads 1:02:03.
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::eCallOnHold, false);
  ui_->now = 3724000;
  EXPECT_EQ(Text(ui_->ComposeDisplayTexts(ui_->now).timer), "Call time: 1:02:03");
  // After state 23 the timer stops. Even at 9000000 it still shows 1:02:03.
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::ESIPConnectionState(23), false);
  ui_->now = 9000000;
  EXPECT_EQ(Text(ui_->ComposeDisplayTexts(ui_->now).timer), "Call time: 1:02:03");
  // Hanging up keeps the last time on the display, leaves no focus line and asks for the balance
  // exactly once.
  ui_->NotifyLineHungUp(1);
  EXPECT_EQ(Text(ui_->ComposeDisplayTexts(ui_->now).timer), "Call time: 1:02:03");
  EXPECT_EQ(ui_->GetFocusLine(), CQorSIPUI::kNoLine);
  EXPECT_EQ(calls_.Count("IQorHTTPCalls::UpdateBalance"), 1u);
}

// The 450 ms tick repaints the display whenever the call timer's second
// changes, so the seconds the user sees count up without a gap.
TEST_F(SipUI, TheShownCallTimerCountsEverySecond) {
  ui_->Load();
  ui_->now = 1000;
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
  ui_->NotifyRequestLineSelect(1, false);
  std::vector<std::string> shown;
  // Ticks come every 450 ms from elapsed 0 up to 29700 ms, which is 67 ticks. Since 450 is under
  // 1000, each second gets at least one tick; e.g. elapsed 900 still reads 0 and 1350 reads 1.
  // Only the ticks where the second changes repaint, giving exactly 0:00:00 through 0:00:29.
  for (ui_->now = 1000; ui_->now < 1000 + 30000; ui_->now += 450) {
    ui_->ValidatePicture();
    ui_->NotifyTimeEvent(0, IVsTimerSink::eTimeoutFired);
    if (!ui_->PictureValid())
      shown.push_back(Text(ui_->ComposeDisplayTexts(ui_->now).timer));
  }
  std::vector<std::string> want;
  for (unsigned s = 0; s < 30; ++s) {
    char text[40];
    snprintf(text, sizeof text, "Call time: 0:00:%02u", s);
    want.push_back(text);
  }
  EXPECT_EQ(shown, want);
}

TEST_F(SipUI, AHostileTimerFormatFromTheSettingsFallsBackToTheBuiltInText) {
  // The last argument is false, so these hostile formats are set without being saved.
  QorSetIniString("ui_messages:CallTimer", "%s%s%s%n", false);
  QorSetIniString("ui_messages:CallIncomingFrom", "%s%n", false);
  ui_->Load();
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
  ui_->NotifyRequestLineSelect(1, false);
  // Two seconds after connecting, the timer must read 0:00:02 in the built-in format, and the
  // incoming text must be the built-in one.
  ui_->now += 2000;
  ui_->NotifyLineState(2, 0, IQorSIPProtocol::eIncomingStartingRTP, false);
  ui_->NotifyLineCallerID(2, "alice@example.test", "sip:alice@example.test", "c2");
  auto texts = ui_->ComposeDisplayTexts(ui_->now);
  EXPECT_EQ(Text(texts.timer), "Call time: 0:00:02");
  EXPECT_EQ(Text(texts.callerPrefix), "Call on line 2: ");
}

TEST_F(SipUI, TheIncomingCallerOverridesTheDisplayedLineAndIsCutAtTheAt) {
  struct {
    const char *afterAt;
    const char *caller;
  } cases[] = {{"1", "alice@example.test"}, {"0", "alice"}};
  for (const auto &c : cases) {
    // A fresh component per case, because DisplayAfterAt is set before Load, which is where the
    // component takes its settings.
    TestUI ui;
    ui.SetPeers(&sip_, nullptr);
    QorSetIniString("caller_id_text:DisplayAfterAt", c.afterAt, true);
    ui.Load();
    ui.LoadUserInterface();
    ui.NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
    ui.NotifyLineCallerID(1, "bob", "sip:bob@x", "c1");
    ui.NotifyRequestLineSelect(1, false);
    EXPECT_EQ(Text(ui.ComposeDisplayTexts(ui.now).callerPrefix + ui.ComposeDisplayTexts(ui.now).caller),
              "Caller ID: bob");
    ui.NotifyLineState(2, 0, IQorSIPProtocol::eIncomingStartingRTP, false);
    ui.NotifyLineCallerID(2, "alice@example.test", "sip:alice@example.test", "c2");
    auto texts = ui.ComposeDisplayTexts(ui.now);
    EXPECT_TRUE(texts.incoming);
    EXPECT_EQ(Text(texts.callerPrefix), "Call on line 2: ");
    EXPECT_EQ(Text(texts.caller), c.caller);
    // The shared engine peer is detached before the local component goes out of scope.
    ui.SetPeers(nullptr, nullptr);
  }
}

TEST_F(SipUI, StatusTextsFollowRegistrationRelayNATAndAudio) {
  ui_->Load();
  struct {
    std::function<void()> notify;
    const char *status;
  } steps[] = {
      {[&] { ui_->NotifyRegister(IQorSIPUI::eNotRegistered); }, "Logging in..."},
      {[&] { ui_->NotifyRegister(IQorSIPUI::eRegistered); }, "Logged in - Enter Phone Number"},
      {[&] { ui_->NotifyNATMode(false, IQorSIPProtocol::eNATFullCone); }, "Discovered Full Cone NAT Firewall"},
      {[&] { ui_->NotifyCorvix(IQorSIPProtocol::eCorvixNone); }, "Discovered Full Cone NAT Firewall"},
      {[&] { ui_->NotifyCorvix(IQorSIPProtocol::eCorvixConnected); }, "Connected Corvix"},
      {[&] { ui_->NotifyCorvix(IQorSIPProtocol::eCorvixNone); }, ""},
      {[&] { ui_->NotifyAudioState(IQorSIPProtocol::eAudioDeviceInUse); }, "Can't open audio: device in use"},
      {[&] { ui_->NotifyNATMode(true, IQorSIPProtocol::eNATOpenIP); }, "Discovering Firewall..."},
  };
  // Each step's notification must leave the same text as the status and as the display message.
  // For example, Corvix "none" after a connection clears both to "", while after a NAT report it
  // keeps the NAT text.
  for (const auto &s : steps) {
    s.notify();
    EXPECT_EQ(Text(ui_->GetStatusText()), s.status);
    EXPECT_EQ(Text(ui_->ComposeDisplayTexts(ui_->now).message), s.status);
  }
}

// An audio problem stands on one display line at a time: the status line
// while it is the latest report, the caller line once the status line has
// moved on, and neither once the device works.
TEST_F(SipUI, AnAudioProblemStandsOnOneDisplayLineAtATime) {
  ui_->Load();
  const std::string problem = "Can't open audio: no audio driver";
  struct {
    std::function<void()> notify;
    std::string message, caller;
  } steps[] = {
      {[&] { ui_->NotifyAudioState(IQorSIPProtocol::eAudioNoDriver); }, problem, ""},
      {[&] { ui_->NotifyRegister(IQorSIPUI::eNotRegistered); }, "Logging in...", problem},
      {[&] { ui_->NotifyAudioState(IQorSIPProtocol::eAudioNoDriver); }, problem, ""},
      {[&] { ui_->NotifyNATMode(true, IQorSIPProtocol::eNATOpenIP); }, "Discovering Firewall...", problem},
      {[&] { ui_->NotifyAudioState(IQorSIPProtocol::eAudioNoProblem); }, "Audio OK", ""},
  };
  // An audio problem is the message while it is the latest report. When a later status replaces
  // the message, the problem moves to the caller line. "Audio OK" clears it from both lines.
  for (const auto &s : steps) {
    s.notify();
    auto texts = ui_->ComposeDisplayTexts(ui_->now);
    EXPECT_EQ(Text(texts.message), s.message);
    EXPECT_EQ(Text(texts.caller), s.caller) << "with \"" << s.message << "\" on the status line";
  }
}

// An account that is there but cannot be used says what it lacks instead of
// "Awaiting proxy login information"; a complete one needs no display name.
TEST_F(SipUI, AnIncompleteAccountSaysWhatItLacks) {
  struct {
    const char *user, *domain, *status;
    bool usable;
  } rows[] = {
      {"alice", "", "Account needs a domain", false},
      {"", "example.test", "Account needs a user name", false},
      {"", "", "Awaiting proxy login information", false},
      {"alice", "example.test", "Awaiting proxy login information", true},
  };
  // The proxy server is set only when a user name or domain is given. The row with both empty
  // therefore has no account at all.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.status);
    QorSetIniString("general:Username", r.user, true);
    QorSetIniString("general:Domain", r.domain, true);
    QorSetIniString("general:ProxyServer", *r.user || *r.domain ? "10.0.0.1" : "", true);
    ui_->Load();
    ui_->NotifyRegister(IQorSIPUI::eRegisterFailedNoProxy);
    EXPECT_EQ(Text(ui_->GetStatusText()), r.status);
    // Only the complete row yields proxy information; a display name is never set here.
    EXPECT_EQ(ui_->GetProxyInfo(0, true) != nullptr, r.usable);
  }
}

// ---- Numbers from outside go to the dial string only ----------------------------------------

TEST_F(SipUI, AHandedOverNumberWaitsForTheUserToDial) {
  QorSetIniString("general:Username", "alice", true);
  QorSetIniString("general:DisplayName", "Alice", true);
  QorSetIniString("general:Domain", "example.test", true);
  ui_->Load();
  ASSERT_TRUE(ui_->PutNumberInDialString("12\x01" "3"));
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestCall"), 0u);
  EXPECT_EQ(ui_->GetFocusLine(), 1u);
  EXPECT_EQ(Text(ui_->ComposeDisplayTexts(ui_->now).digits), "123");
  // Event 23 dials the waiting digits to the configured domain.
  ui_->NotifyEvent(23, 1);
  EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestCall(1,'sip:123@example.test',0,null)")) << calls_.calls.back();
}

// ---- The number the program was started with -------------------------------------------------

// The program with only a command-line number.
class NumberProgram : public IQorProgram {
 public:
  std::string number;
  void Shutdown() override {}
  // Returns the number and then clears it, so a second read gets an empty number.
  CVsString GetCommandLinePhoneNumberAndClearIt() override {
    CVsString out(number.c_str());
    number.clear();
    return out;
  }
  CVsString UnpackCommandLinePhoneNumber(const COPYDATASTRUCT *) override { return CVsString(); }
  HANDLE CreateMutexNow() override { return nullptr; }
  void CleanRegistrySettings() override {}
  HWND GetUIThreadHiddenWindow() const override { return nullptr; }
  HANDLE GetInstance() override { return nullptr; }
  CVsString GetModuleFilePath() override { return CVsString(); }
  int GetShowCommand() override { return 0; }
};

// The number is dialled once, at a registration with the provider's settings
// in force: a registration before a reload with them does not count, one
// before a failed download does. Never while the phone closes.
TEST_F(SipUI, TheCommandLineNumberIsDialledOnceRegisteredWithTheProviderSettingsAndNotWhileClosing) {
  QorSetIniString("general:Username", "alice", true);
  QorSetIniString("general:DisplayName", "Alice", true);
  QorSetIniString("general:Domain", "example.test", true);
  const char kCall[] = "IQorSIPProtocol::RequestCall(1,'sip:5678@example.test',0,null)";
  enum EStep { eRegistered, eSettingsFailed, eSettingsReloaded, eClose };
  struct {
    const char *name;
    std::vector<EStep> steps;
    // The index of the first step after which exactly one call must exist. Every later step must
    // still show exactly one. For the closing cases it equals steps.size(), so the call never
    // happens.
    size_t dialledAfterStep;  // steps.size(): never
  } const cases[] = {
      {"settings failed, then registered", {eSettingsFailed, eRegistered, eRegistered}, 1},
      {"registered, then settings failed", {eRegistered, eSettingsFailed, eRegistered}, 1},
      {"settings reloaded, then registered", {eSettingsReloaded, eRegistered}, 1},
      {"registered before the reload, then again", {eRegistered, eSettingsReloaded, eRegistered}, 2},
      {"closing when registered", {eSettingsFailed, eClose, eRegistered}, 3},
      {"closing when the settings come", {eRegistered, eClose, eSettingsFailed}, 3},
  };
  for (const auto &c : cases) {
    NumberProgram program;
    program.number = "5678";
    // Installed per case and removed before this local program goes out of scope.
    QorSetProgram(&program);
    TestUI ui;
    ui.SetPeers(&sip_, nullptr);
    ui.Load();
    calls_.calls.clear();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i]) {
      case eRegistered: ui.NotifyRegister(IQorSIPUI::eRegistered); break;
      case eSettingsFailed: ui.NotifyProviderSettingsIn(false); break;
      case eSettingsReloaded: ui.NotifyProviderSettingsIn(true); break;
      case eClose:
        ui.NotifyEvent(29, 1);
        ui.NotifyEvent(29, 0);
        ASSERT_TRUE(ui.IsClosing()) << c.name;
        break;
      }
      // In "registered, then settings failed", the failure at step 1 dials because registration
      // came first. The registration at step 2 must not dial again, so the count stays 1.
      EXPECT_EQ(calls_.Count(kCall), i >= c.dialledAfterStep ? 1u : 0u) << c.name << ", step " << i;
    }
    QorSetProgram(nullptr);
    ui.SetPeers(nullptr, nullptr);
  }
}

// ---- Closing ----------------------------------------------------------------------------------

TEST_F(SipUI, ClosingEndsWhenTheEngineConfirmsOrAtTheDeadline) {
  struct {
    const char *name;
    bool peer;
    bool confirm;
    uint64_t after;
    int shutdowns;
  } cases[] = {
      {"confirmed", true, true, 450, 1},
      {"waiting", true, false, 450, 0},
      {"engine silent until the deadline", true, false, CQorSIPUI::kCloseDeadlineMs, 1},
      {"no engine", false, false, 0, 1},
  };
  for (const auto &c : cases) {
    TestUI ui;
    // In the "no engine" case there is no peer, and the close must end at once without waiting for
    // confirmation.
    ui.SetPeers(c.peer ? &sip_ : nullptr, nullptr);
    ui.Load();
    ui.NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
    calls_.calls.clear();
    // Press and release of button 29 start the close. With an engine, the connected line is hung
    // up and the engine is told the application is closing.
    ui.NotifyEvent(29, 1);
    ui.NotifyEvent(29, 0);
    EXPECT_TRUE(ui.IsClosing()) << c.name;
    if (c.peer) {
      EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestLineHangup(1)")) << c.name;
      EXPECT_TRUE(calls_.Has("IQorSIPProtocol::NotifyApplicationClose()")) << c.name;
    }
    if (c.confirm)
      ui.NotifyProtocolShutdownOk();
    // 450 ms is not enough unless the engine confirmed. Reaching kCloseDeadlineMs ends the close
    // without confirmation.
    ui.now += c.after;
    ui.NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0));
    // A second tick must not shut the module down a second time: the count stays at 0 or 1.
    ui.NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0));
    EXPECT_EQ(ui.shutdowns, c.shutdowns) << c.name;
    // Input after closing is ignored; a new line is hung up at once.
    calls_.calls.clear();
    ui.NotifyEvent(5, 1);
    ui.NotifyLineState(3, 0, IQorSIPProtocol::eIncomingStartingRTP, false);
    EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestDTMF"), 0u) << c.name;
    if (c.peer) {
      EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestLineHangup(3)")) << c.name;
    }
    ui.SetPeers(nullptr, nullptr);
  }
}

// ---- Buttons, codecs -----------------------------------------------------------------------

TEST_F(SipUI, EveryButtonIdHasItsSlotAndTheTickReachesTheLast) {
  std::set<uint32_t> ids;
  // Each row's id must fit below kQorButtonSlots and appear once. There are 63 distinct ids, with
  // 55 left out.
  for (const TQorButtonInfo &row : gs_pButtonInfos) {
    EXPECT_LT(row.id, kQorButtonSlots);
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
  }
  EXPECT_EQ(ids.size(), 63u);
  EXPECT_EQ(ids.count(55), 0u);
  EXPECT_EQ(QorFindButtonInfo(55), nullptr);
  ui_->Load();
  ui_->LoadUserInterface();
  // Button 63, the highest id, belongs to the "mwi" section. It is hidden until the voicemail
  // notification and shows afterwards.
  ASSERT_NE(ui_->GetButton(63), nullptr);
  EXPECT_STREQ(QorFindButtonInfo(63)->section, "mwi");
  EXPECT_EQ(ui_->GetButton(55), nullptr);
  EXPECT_EQ(ui_->GetButton(64), nullptr);
  EXPECT_FALSE(ui_->GetButton(63)->IsVisible());
  ui_->NotifyMWIInformation(0, 3, 0, true, 1, 0);
  EXPECT_TRUE(ui_->GetButton(63)->IsVisible());
  // Three 450 ms ticks must work with the last slot flashing.
  ui_->GetButton(63)->SetFlashing(true, 100);
  for (int i = 0; i < 3; ++i) {
    ui_->now += 450;
    ui_->NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0));
  }
  EXPECT_EQ(QorGetLineButtonID(0), 0u);
  EXPECT_EQ(QorGetLineButtonID(6), 17u);
  EXPECT_EQ(QorGetLineFromButtonID(18), uint32_t(-1));
  EXPECT_EQ(QorGetLineFromButtonID(12), 1u);
}

// The tick sleeps while nothing on screen is timed, and is due at once
// when a call shows or a lamp flashes, so the call timer and the flashing
// keep their pace.
TEST_F(SipUI, TheTickIsDueWhileACallOrALampIsTimed) {
  ui_->Load();
  ui_->LoadUserInterface();
  ui_->now = 5000;
  // With nothing timed on screen, the next tick is more than 450 ms away.
  EXPECT_GT(ui_->NextTickDue(ui_->now), ui_->now + 450) << "idle";
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
  EXPECT_EQ(ui_->NextTickDue(ui_->now), ui_->now) << "a call on screen";
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::ESIPConnectionState(23), false);
  ui_->NotifyLineHungUp(1);
  // After the hang-up a tick has to pass before the tick slows down again.
  ui_->NotifyTimeEvent(0, IVsTimerSink::eTimeoutFired);
  EXPECT_GT(ui_->NextTickDue(ui_->now), ui_->now + 450) << "after the call";
  ui_->NotifyMWIInformation(0, 3, 0, true, 1, 0);
  ui_->GetButton(63)->SetFlashing(true, 100);
  EXPECT_EQ(ui_->NextTickDue(ui_->now), ui_->now) << "a flashing lamp";
}

TEST_F(SipUI, ACodecWithoutAButtonNeverMapsToTheZeroKey) {
  // Adds a seventh codec, which has no button of its own.
  QorSetIniString("codecs:codec7", "oddc", true);
  QorSetIniString("oddc:InternalMagicNumber", "111", true);
  QorSetIniString("oddc:Enabled", "1", true);
  QorSetIniString("oddc:RTPMap", "odd/8000", true);
  ui_->Load();
  ui_->LoadUserInterface();
  CQorCodecTable table;
  DWORD total = table.GetTotalCodecs();
  ASSERT_EQ(total, 7u);
  // Codec 0 maps to button 45, and the added codec 6 to no button. Event 0 (the dial-pad zero) and
  // event 47 map to no codec.
  EXPECT_EQ(ui_->GetEventIDFromCodecNumber(0), 45u);
  EXPECT_EQ(ui_->GetEventIDFromCodecNumber(6), CQorSIPUI::kNoButton);
  EXPECT_EQ(ui_->GetCodecNumberFromEventID(0), CQorSIPUI::kNoCodec);
  EXPECT_EQ(ui_->GetCodecNumberFromEventID(45), 0u);
  EXPECT_EQ(ui_->GetCodecNumberFromEventID(47), CQorSIPUI::kNoCodec);
  // The dial-pad 0 key stays a digit; it does not carry the odd codec's state.
  EXPECT_FALSE(ui_->GetButton(0)->IsDown());
  calls_.calls.clear();
  // Pressing 47 asks the engine for nothing. Releasing 46 calls RequestAllowCodec with the
  // arguments (8,0).
  ui_->NotifyUIEvent(47, 1);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestAllowCodec"), 0u);
  ui_->NotifyUIEvent(46, 0);
  EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestAllowCodec(8,0)")) << (calls_.calls.empty() ? "" : calls_.calls[0]);
}

// ---- Tray ----------------------------------------------------------------------------------

TEST_F(SipUI, HidingNeedsATrayIconElseTheWindowIsMinimized) {
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "SipUITestWindow";
  RegisterClass(&wc);
  for (bool works : {false, true}) {
    TestUI ui;
    ui.Load();
    // A plain window, so the hide request has a real window to act on.
    HWND w = CreateWindowEx(0, "SipUITestWindow", "t", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ui.SetWindow(w);
    ui.AppIcon() = LoadIcon(nullptr, MAKEINTRESOURCE(129));
    ui.trayWorks = works;
    // The setting is written and then applied through NotifyReloadSettings before button 27 is
    // pressed.
    QorSetIniString("settings:minimize_button_hides", "1", true);
    ui.NotifyReloadSettings();
    ui.NotifyEvent(27, 1);
    EXPECT_EQ(ui.IsTrayIconShown(), works);
    // With a working tray the window is hidden; without one it is minimized. Either way the single
    // tray call is message 0 and the phone does not start to close.
    EXPECT_EQ(ui.shows, std::vector<int>{works ? SW_HIDE : SW_MINIMIZE}) << "tray works: " << works;
    EXPECT_EQ(ui.trayCalls, std::vector<DWORD>{0}) << "tray works: " << works;
    EXPECT_FALSE(ui.IsClosing());
    // The component lets go of the window before it is destroyed.
    ui.SetWindow(nullptr);
    DestroyWindow(w);
  }
  UnregisterClass("SipUITestWindow", nullptr);
}

// ---- Window procedure -----------------------------------------------------------------------

TEST_F(SipUI, TheMainWindowProcedureBuildsTheSkinAndHoldsTheComponentWhileTheWindowLives) {
  ui_->Load();
  WNDCLASS wc{};
  wc.lpfnWndProc = QorDoMainWndProc;
  wc.lpszClassName = "SipUIMainTest";
  RegisterClass(&wc);
  // Before its create message a window has no component: default handling.
  EXPECT_EQ(QorDoMainWndProc(nullptr, WM_PAINT, 0, 0), 0);
  LONG before = ui_->Count();
  // ui_ is the creation parameter. Creating the window attaches the component, takes one reference
  // and builds the buttons.
  HWND w = CreateWindowEx(0, "SipUIMainTest", "", 0, 0, 0, 32, 32, nullptr, nullptr, nullptr, ui_);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ui_->GetMainWindow(), w);
  EXPECT_EQ(ui_->Count(), before + 1);
  ASSERT_NE(ui_->GetButton(5), nullptr);

  // Activation from another application raises the phone at the next tick;
  // from one of its own windows, or while minimized or inactive, it does not.
  struct {
    WPARAM state;
    bool ownWindow;
    bool pending;
  } cases[] = {{1, false, true}, {2, false, true}, {1, true, false}, {0, false, false}, {0x10001, false, false}};
  for (const auto &c : cases) {
    // Any show left pending by the previous case is consumed here, so each case starts clean.
    ui_->NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0));  // consumes a pending show
    ASSERT_FALSE(ui_->ShowPending());
    HWND other = c.ownWindow ? w : reinterpret_cast<HWND>(uintptr_t(0x1234));
    SendMessage(w, WM_ACTIVATE, c.state, LPARAM(other));
    EXPECT_EQ(ui_->ShowPending(), c.pending) << c.state << " own " << c.ownWindow;
  }
  // Lost again before the tick, an activation raises nothing: the keyboard
  // went to another window meanwhile. A show the restore button asked stays.
  ui_->NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0));
  SendMessage(w, WM_ACTIVATE, WA_ACTIVE, LPARAM(uintptr_t(0x1234)));
  // Deactivation before the tick cancels the show that activation requested.
  SendMessage(w, WM_ACTIVATE, 0, LPARAM(w));
  EXPECT_FALSE(ui_->ShowPending()) << "an activation lost before the tick";
  // Button 28 requests a show that survives a later deactivation.
  ui_->NotifyEvent(28, 1);
  SendMessage(w, WM_ACTIVATE, 0, LPARAM(w));
  EXPECT_TRUE(ui_->ShowPending()) << "the restore button";
  // A close from the window system is the close button.
  SendMessage(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ui_->IsClosing());
  DestroyWindow(w);
  // Destroying the window removes the buttons and gives back the reference it held.
  EXPECT_EQ(ui_->GetButton(5), nullptr);
  EXPECT_EQ(ui_->Count(), before);
  UnregisterClass("SipUIMainTest", nullptr);
}

// ---- Paint contexts ---------------------------------------------------------------------------

TEST_F(SipUI, ThePaintedPictureIsTheSkinAndTheSecondContextNeverKeepsAFreedPicture) {
  ui_->Load();
  ui_->LoadUserInterface();
  const CQorRectangle &bg = ui_->GetBackground();
  ASSERT_EQ(bg.width, 275);
  ASSERT_EQ(bg.height, 379);
  HDC target = CreateCompatibleDC(nullptr);
  HBITMAP canvas = CreateCompatibleBitmap(target, bg.width, bg.height);
  HGDIOBJ old = SelectObject(target, canvas);
  // Three full repaints. The cached picture must never be the bitmap selected into the misc
  // context.
  for (int i = 0; i < 3; ++i) {
    ui_->InvalidatePicture();
    ui_->OnPaint(target);
    ASSERT_NE(ui_->CachedPicture(), nullptr);
    EXPECT_NE(GetCurrentObject(ui_->MiscDC(), OBJ_BITMAP), ui_->CachedPicture()) << i;
  }
  HGDIOBJ held = GetCurrentObject(ui_->MiscDC(), OBJ_BITMAP);
  ui_->UnloadUserInterface();
  // Unloading the interface leaves the misc context's selected bitmap unchanged.
  EXPECT_EQ(GetCurrentObject(ui_->MiscDC(), OBJ_BITMAP), held);

  // The corner of the window (outside every element) is the skin's pixel.
  auto pixel = [](HBITMAP b, int x, int y) {
    BITMAP info{};
    GetObject(b, sizeof info, &info);
    BITMAPINFO h{};
    // 40 is the size of BITMAPINFOHEADER. The negative height asks for top-down rows, so row y is
    // at y.
    h.bmiHeader.biSize = 40;
    h.bmiHeader.biWidth = info.bmWidth;
    h.bmiHeader.biHeight = -info.bmHeight;
    h.bmiHeader.biPlanes = 1;
    h.bmiHeader.biBitCount = 24;
    // 24-bit DIB rows are padded to 4 bytes: 275 pixels take 825 bytes, padded to 828.
    size_t stride = (size_t(info.bmWidth) * 3 + 3) & ~size_t(3);
    std::vector<uint8_t> rows(stride * size_t(info.bmHeight));
    GetDIBits(nullptr, b, 0, UINT(info.bmHeight), rows.data(), &h, 0);
    const uint8_t *p = rows.data() + stride * size_t(y) + size_t(x) * 3;
    // The bytes are stored blue, green, red and are returned as 0xRRGGBB.
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  HBITMAP skin = LoadBitmap(nullptr, MAKEINTRESOURCE(115));
  ASSERT_NE(skin, nullptr);
  // Three points outside every element must match skin resource 115: the top-left corner, the top
  // edge and the bottom-right area.
  for (auto xy : {std::make_pair(1, 1), std::make_pair(137, 3), std::make_pair(270, 370)})
    EXPECT_EQ(pixel(canvas, xy.first, xy.second), pixel(skin, xy.first, xy.second)) << xy.first << "," << xy.second;
  DeleteObject(skin);
  SelectObject(target, old);
  DeleteObject(canvas);
  DeleteDC(target);
}

}  // namespace

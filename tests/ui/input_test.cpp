// The phone window's buttons, handset, mouse and keyboard without a display:
// events and keys in, the calls the SIP engine gets out. Keys go through the
// window layer's own key messages and the main window procedure.
#include <gtest/gtest.h>

#include "interfaces/interfacecalls.h"
#include "component_rig.h"
#include "settings/settings_fixture.h"
#include "foundation/vstimer.h"
#include "portability/window.h"
#include "settings/qornetworksettings.h"
#include "ui/qorsipui.h"

#include <gdk/gdkkeysyms.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {


// Replaces the component's clock, window showing, tray, clipboard and account menu with fields a
// test can set and read. Engine calls still reach whatever peer the test attaches, while the other
// public members reach protected state and handlers.
class TestUI : public ui_test::PeeredUI {
 public:
  // Virtual time returned by Now(). Tests add 450 to it and then call Tick(), so timed behaviour
  // such as the flash window advances only when a test says so.
  uint64_t now = 100000;
  // Each ShowMainWindow command, in the order it was given. The handset test expects only
  // SW_MINIMIZE here.
  std::vector<int> shows;
  // Stands in for the system clipboard: SetClipboardText writes it and GetClipboardText reads it,
  // so copy and paste can be checked and preset.
  std::string clipboard;
  // Returned by TrackAccountMenu as the user's pick. The account-menu test sets 3 to choose
  // account 2.
  uint32_t menuChoice = 0;
  // How many times TrackAccountMenu was called, which is how many times the menu would have
  // appeared. A fresh TestUI starts at zero.
  int menus = 0;

  // Sets the flag that a dialog is open. The hash case shows that a key event is dropped while it
  // is set.
  void SetModal(bool on) { m_bModalWindowOpen = on; }
  void SetWindow(HWND w) { m_hMainWindow = w; }
  // Fires the timer notification with timer 0 and reason 0, so timed code runs against the current
  // value of now.
  void Tick() { NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0)); }
  // Comes back with "(none)" when no line record is found, so a comparison fails with readable
  // output instead of dereferencing null.
  std::string DialString(uint32_t line) {
    TLineInfo *r = GetLineByID(line, true, false);
    return r ? r->dialString.SafeGetStr() : "(none)";
  }
  // The lookup result is dereferenced without a check, so the line must already exist.
  void SetDialString(uint32_t line, const char *text) { GetLineByID(line, false, false)->dialString = text; }
  bool OffHook() const { return m_bOffHook; }
  // The default account's item in the account menu.
  std::string DefaultAccountItem() {
    // Builds the menu text of proxy 0. The enabled flag filled in by AccountMenuItem is discarded,
    // and "(no account)" comes back when there is no proxy info.
    CQorProxyInfo *account = GetProxyInfo(0, true);
    bool enabled = false;
    return account ? AccountMenuItem(0, account, enabled) : "(no account)";
  }
  using CQorSIPUI::OnMouseButtonDown;
  using CQorSIPUI::OnMouseButtonUp;
  using CQorSIPUI::OnMouseDoubleClick;
  using CQorSIPUI::OnMouseMove;
  using CQorSIPUI::OnMouseRightButtonDown;

 protected:
  uint64_t Now() const override { return now; }
  void ShowMainWindow(int command) override { shows.push_back(command); }
  // Every tray request fails, so the component has no tray. This is why hanging up the handset
  // minimizes the window rather than hiding it.
  BOOL TrayCall(DWORD, TQorTrayIconData *) override { return 0; }
  // Always succeeds. The text is copied into a std::string, so the caller's buffer may change
  // afterwards.
  bool SetClipboardText(const char *text) override {
    clipboard = text;
    return true;
  }
  CVsString GetClipboardText() override { return CVsString(clipboard.c_str()); }
  // Counts the request and answers with menuChoice. No menu is shown, so nothing blocks.
  uint32_t TrackAccountMenu(HMENU, POINT) override {
    ++menus;
    return menuChoice;
  }
};

// Sets up a settings store with one account and registers a window class whose procedure is the
// phone's main window procedure. Each test builds a component with Make() and releases it with
// Drop(), once per case.
class Input : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // An account to dial on: numbers become addresses in its domain.
    QorSetIniString("general:Username", "alice", true);
    QorSetIniString("general:DisplayName", "Alice", true);
    QorSetIniString("general:Domain", "example.test", true);
    // Make's CreateWindowEx depends on this class, and TearDown unregisters it so each test starts
    // from a fresh registration.
    WNDCLASS wc{};
    wc.lpfnWndProc = QorDoMainWndProc;
    wc.lpszClassName = "InputTestMain";
    RegisterClass(&wc);
  }
  void TearDown() override {
    UnregisterClass("InputTestMain", nullptr);
    SettingsTest::TearDown();
  }

  // A component with its skin built by a real main window.
  void Make() {
    // Attaches the recorder as the engine, so every engine request becomes a string in calls_.
    // Load reads the settings, so a setting must be written before Make, or the component reloaded
    // as the push-to-talk case does.
    ui_ = new TestUI();
    ui_->SetPeers(&sip_, nullptr);
    ui_->Load();
    // The component goes in as the creation parameter, so the main window procedure builds the
    // skin from it. Button 5 existing afterwards proves the skin was loaded.
    window_ = CreateWindowEx(0, "InputTestMain", "", 0, 0, 0, 32, 32, nullptr, nullptr, nullptr, ui_);
    ASSERT_NE(window_, nullptr);
    ASSERT_NE(ui_->GetButton(5), nullptr);
  }
  // Does nothing when no component exists, so a second call is harmless. The window goes first,
  // the engine peer is detached, and then the fixture's reference is dropped and the pointer
  // cleared.
  void Drop() {
    if (!ui_)
      return;
    DestroyWindow(window_);
    ui_->SetPeers(nullptr, nullptr);
    ui_->Unreference();
    ui_ = nullptr;
  }
  // Reports line as connected and then selects it, so it becomes the focus line that digits and
  // hang-ups act on.
  void Connected(uint32_t line) {
    ui_->NotifyLineState(line, 0, IQorSIPProtocol::eConnected, false);
    ui_->NotifyRequestLineSelect(line, false);
  }

  // Presses and releases a key as the window layer reports it, with Ctrl
  // and Shift held as asked.
  void Key(unsigned keyval, bool ctrl = false, bool shift = false) {
    // The global key state is set first, so code that checks Ctrl or Shift while handling the
    // messages sees them held. It is cleared afterwards so the next key starts with no modifiers.
    g_adwKeyState[VK_CONTROL].store(ctrl ? 1 : 0);
    g_adwKeyState[VK_SHIFT].store(shift ? 1 : 0);
    // KeyChangeMessages expands the press and then the release into the layer's messages.
    // SendMessage delivers each one synchronously to the main window procedure.
    for (bool press : {true, false}) {
      TKeyMessages m = KeyChangeMessages(keyval, 0, press, ctrl);
      for (int i = 0; i < m.count; ++i)
        SendMessage(window_, m.message[i], m.wParam[i], 1);
    }
    g_adwKeyState[VK_CONTROL].store(0);
    g_adwKeyState[VK_SHIFT].store(0);
  }
  // Each byte is sent as one key. The cast through uint8_t keeps a byte above 0x7F from
  // sign-extending into a huge keyval.
  void Type(const char *text) {
    for (const char *p = text; *p; ++p)
      Key(unsigned(uint8_t(*p)));
  }

  // Declared before sip_, which is constructed with its address.
  ui_test::RecordedCalls calls_;
  fenwa_test::CRecorderIQorSIPProtocol sip_{&calls_};
  TestUI *ui_ = nullptr;
  HWND window_ = nullptr;
};

// ---- Button events ---------------------------------------------------------------------------

TEST_F(Input, ButtonEventsGiveTheEngineItsRequests) {
  // Each case runs on a fresh component: setup, then one event with the given id and value (1
  // presses; 0 releases or switches off; for sliders it is the level). expect lists the remaining
  // engine calls.
  struct {
    const char *name;
    std::function<void(TestUI &)> setup;
    uint32_t id, value;
    std::vector<std::string> expect;  // the engine calls after the setup, in order
  } cases[] = {
      // The dial string's state goes to the engine whether the digit was
      // taken or not; during a call it is not.
      {"digit during a call", [&](TestUI &) { Connected(1); }, 5, 1,
       {"IQorSIPProtocol::RequestDigitDialed(1,0)", "IQorSIPProtocol::RequestDTMF(1,5,1,0)"}},
      {"digit release", [&](TestUI &) { Connected(1); }, 5, 0, {}},
      {"hash while a dialog is open", [&](TestUI &ui) { Connected(1); ui.SetModal(true); }, 11, 1, {}},
      {"star without tones", [&](TestUI &ui) { Connected(1); ui.NotifyAllowTones(false); }, 10, 1,
       {"IQorSIPProtocol::RequestDigitDialed(1,0)", "IQorSIPProtocol::RequestDTMF(1,10,0,0)"}},
      {"mute on", nullptr, 18, 1, {"IQorSIPProtocol::RequestMute(1)"}},
      {"mute off", nullptr, 18, 0, {"IQorSIPProtocol::RequestMute(0)"}},
      {"push to talk switched off", nullptr, 37, 1, {}},
      {"push to talk", [&](TestUI &ui) { QorSetIniString("settings:PushToTalk", "1", true); ui.Load(); }, 37, 1,
       {"IQorSIPProtocol::RequestTalkPushed(1)"}},
      {"microphone slider", nullptr, 100, 77, {"IQorSIPProtocol::RequestMicrophoneVolumeLevel(77)"}},
      {"speaker slider", nullptr, 101, 12, {"IQorSIPProtocol::RequestSpeakerVolumeLevel(12)"}},
      {"silence triangle", nullptr, 102, 3000, {"IQorSIPProtocol::RequestSilenceDetectionLevel(3000)"}},
      {"hang up", [&](TestUI &) { Connected(1); }, 24, 1, {"IQorSIPProtocol::RequestLineHangup(1)"}},
      {"hang up greyed without a line", nullptr, 24, 1, {}},
      {"ignore the ringing line",
       [&](TestUI &ui) { ui.NotifyLineState(2, 0, IQorSIPProtocol::ESIPConnectionState(5), true); }, 43, 1,
       {"IQorSIPProtocol::RequestIgnore(2)"}},
      {"voice mail without a ringing line", nullptr, 44, 1, {}},
      {"transfer does nothing", [&](TestUI &) { Connected(1); }, 19, 1, {}},
      {"close", [&](TestUI &) { Connected(2); }, 29, 1,
       {"IQorSIPProtocol::RequestLineHangup(2)", "IQorSIPProtocol::NotifyApplicationClose()"}},
  };
  // Line selection requests are left out before comparing, so each expect lists only the other
  // requests. Push-to-talk is reset after each case because settings outlast Drop().
  for (const auto &c : cases) {
    Make();
    if (c.setup)
      c.setup(*ui_);
    // Calls made by the setup are cleared, so only the event's own requests are compared.
    calls_.calls.clear();
    ui_->NotifyEvent(c.id, c.value);
    std::vector<std::string> engine;
    for (const std::string &call : calls_.calls)
      if (call.rfind("IQorSIPProtocol::RequestLineSelect", 0) != 0)
        engine.push_back(call);
    EXPECT_EQ(engine, c.expect) << c.name;
    Drop();
    QorSetIniString("settings:PushToTalk", "0", true);
  }
}

TEST_F(Input, DialFlashesToTheHeldLineWhileCallHangsUp) {
  for (uint32_t id : {23u, 25u}) {
    Make();
    ui_->NotifyLineState(2, 0, IQorSIPProtocol::eCallOnHold, false);
    Connected(1);
    calls_.calls.clear();
    ui_->NotifyEvent(id, 1);
    ui_->NotifyEvent(id, 0);
    if (id == 23) {
      EXPECT_EQ(ui_->GetFocusLine(), 2u) << calls_.All();
      EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestLineHangup"), 0u) << calls_.All();
    } else {
      EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestLineHangup(1)")) << calls_.All();
    }
    // The flash was taken: no hang-up when the flash window ends.
    calls_.calls.clear();
    // Four ticks of 450 advance 1800 of virtual time, past the flash window, and no late hang-up
    // may appear.
    for (int i = 0; i < 4; ++i) {
      ui_->now += 450;
      ui_->Tick();
    }
    EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestLineHangup"), 0u) << id;
    Drop();
  }
}

// Line 2 pressed twice leaves no focus; the digits of an idle line are dialled.
TEST_F(Input, LineButtonsToggleTheFocusAndDialSendsTheDigits) {
  Make();
  ui_->NotifyEvent(13, 1);
  EXPECT_EQ(ui_->GetFocusLine(), 2u);
  ui_->NotifyEvent(13, 0);
  EXPECT_EQ(ui_->GetFocusLine(), CQorSIPUI::kNoLine);
  for (uint32_t id : {1u, 2u})
    ui_->NotifyEvent(id, 1);
  EXPECT_EQ(ui_->DialString(1), "12");
  calls_.calls.clear();
  ui_->NotifyEvent(23, 1);
  EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestCall(1,'sip:12@example.test',0,null)")) << calls_.All();
  Drop();
}

// ---- Handset -----------------------------------------------------------------------------------

TEST_F(Input, HangingUpTheHandsetEndsTheCallAndMinimizesWithoutATray) {
  struct {
    const char *name;
    const char *insteadOfFlash;
    uint64_t wait;  // after the on-hook
    bool hungUp;
  } cases[] = {
      {"flash window expires", "0", 1400, true},
      {"back off-hook in time", "0", 0, false},
      {"hang up at once", "1", 0, true},
  };
  for (const auto &c : cases) {
    QorSetIniString("settings:USBHangUpInsteadOfFlash", c.insteadOfFlash, true);
    QorSetIniString("settings:USBOnHookMinimize", "1", true);
    Make();
    Connected(1);
    calls_.calls.clear();
    ui_->NotifyOnHook();
    // Going off-hook at once applies only to the flash case with no wait, which is the "back
    // off-hook in time" case.
    if (c.wait == 0 && c.insteadOfFlash[0] == '0')
      ui_->NotifyOffHook();
    // Ticks until wait + 450 has passed. For wait 1400 that is waited 0, 450, 900 and 1350: four
    // ticks, or 1800. For wait 0 it is a single tick of 450.
    for (uint64_t waited = 0; waited < c.wait + 450; waited += 450) {
      ui_->now += 450;
      ui_->Tick();
    }
    EXPECT_EQ(calls_.Has("IQorSIPProtocol::RequestLineHangup(1)"), c.hungUp) << c.name << "\n" << calls_.All();
    // No tray here: the window is minimized, never hidden or closed.
    for (int show : ui_->shows)
      EXPECT_EQ(show, SW_MINIMIZE) << c.name;
    // The window is minimized exactly when the call was hung up.
    EXPECT_EQ(ui_->shows.empty(), !c.hungUp) << c.name;
    EXPECT_FALSE(ui_->IsClosing()) << c.name;
    Drop();
  }
}

TEST_F(Input, GoingOffHookAnswersTheRingingLineOrOpensADialLine) {
  Make();
  // State 5 with the flag set is what these tests use for a ringing line. Going off-hook selects
  // it.
  ui_->NotifyLineState(3, 0, IQorSIPProtocol::ESIPConnectionState(5), true);
  calls_.calls.clear();
  ui_->NotifyOffHook();
  EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestLineSelect(3)")) << calls_.All();
  Drop();
  Make();
  ui_->NotifyOffHook();
  EXPECT_EQ(ui_->GetFocusLine(), 1u);
  EXPECT_TRUE(ui_->OffHook());
  Drop();
}

// ---- Codec buttons -----------------------------------------------------------------------------

TEST_F(Input, TheLastCodecStaysOnAndACodecWithoutAButtonKeepsItsState) {
  // Adds a seventh codec to the settings. The table must count 7, and index 6 must have no button.
  QorSetIniString("codecs:codec7", "oddc", true);
  QorSetIniString("oddc:InternalMagicNumber", "111", true);
  QorSetIniString("oddc:Enabled", "1", true);
  QorSetIniString("oddc:RTPMap", "odd/8000", true);
  Make();
  CQorCodecTable table;
  ASSERT_EQ(table.GetTotalCodecs(), 7u);
  ASSERT_EQ(ui_->GetEventIDFromCodecNumber(6), CQorSIPUI::kNoButton);
  // Every codec button but G.711 u-law is switched off.
  for (uint32_t codec = 1; codec < 6; ++codec)
    if (CQorButton *b = ui_->GetButton(ui_->GetEventIDFromCodecNumber(codec))) {
      b->SetDown(true, false);
      ui_->NotifyUIEvent(ui_->GetEventIDFromCodecNumber(codec), 0);
    }
  ASSERT_TRUE(ui_->GetButton(45)->IsDown());
  calls_.calls.clear();
  // Switching off the last codec reaches the engine as codec 0 disallowed and then allowed again.
  // The button stays down, and the stored table still has codec 0 on and codec 1 off.
  ui_->NotifyUIEvent(45, 0);
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"IQorSIPProtocol::RequestAllowCodec(0,0)",
                                                    "IQorSIPProtocol::RequestAllowCodec(0,1)"}));
  EXPECT_TRUE(ui_->GetButton(45)->IsDown());
  CQorCodecTable after;
  EXPECT_TRUE(after.GetCodecEnabled(0));
  EXPECT_FALSE(after.GetCodecEnabled(1));
  EXPECT_TRUE(after.GetCodecEnabled(6)) << "a codec without a button took another button's state";
  // The dial-pad 0 key is no codec button.
  calls_.calls.clear();
  // Event 0 is the dial-pad 0 key, not a codec button, so no RequestAllowCodec may follow.
  ui_->NotifyEvent(0, 1);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestAllowCodec"), 0u);
  Drop();
}

// ---- Keys --------------------------------------------------------------------------------------

TEST_F(Input, KeysAndCharactersActAsTheirButtons) {
  // lettersToDigits is written to LettersToDigitMode before Make. keys runs after the calls are
  // cleared. has must all appear, and hasNot gives partial call texts that must not appear. In
  // letters-to-digits mode "1800flowers" becomes 18003569377 through the dial-pad letters, and "a
  // b" gives "2b" because the space switches to free text.
  struct {
    const char *name;
    const char *lettersToDigits;
    bool connected;
    std::function<void()> keys;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
    const char *dialString;  // of line 1; nullptr: not checked
  } cases[] = {
      {"Ctrl+H hangs up and sends no tone", "0", true, [&] { Key('h', true); },
       {"IQorSIPProtocol::RequestLineHangup(1)"}, {"IQorSIPProtocol::RequestDTMF"}, nullptr},
      {"Ctrl+2 selects line 2 and sends no tone", "1", true, [&] { Key('2', true); },
       {"IQorSIPProtocol::RequestLineSelect(2)"}, {"IQorSIPProtocol::RequestDTMF"}, nullptr},
      {"a digit sends its tone", "1", true, [&] { Key('5'); }, {"IQorSIPProtocol::RequestDTMF(1,5,1,0)"}, {},
       nullptr},
      {"keypad digit", "1", true, [&] { Key(GDK_KP_7); }, {"IQorSIPProtocol::RequestDTMF(1,7,1,0)"}, {}, nullptr},
      {"a letter presses its dial-pad key", "1", true, [&] { Key('j'); }, {"IQorSIPProtocol::RequestDTMF(1,5,1,0)"},
       {}, nullptr},
      {"Esc mutes, Esc again unmutes", "1", true, [&] { Key(GDK_Escape); Key(GDK_Escape); },
       {"IQorSIPProtocol::RequestMute(1)", "IQorSIPProtocol::RequestMute(0)"}, {}, nullptr},
      {"F11 mutes", "1", true, [&] { Key(GDK_F11); }, {"IQorSIPProtocol::RequestMute(1)"}, {}, nullptr},
      {"Ctrl+U mutes", "1", true, [&] { Key('u', true); }, {"IQorSIPProtocol::RequestMute(1)"}, {}, nullptr},
      {"free text keeps letters", "0", false, [&] { Type("bob@x.y"); }, {}, {}, "bob@x.y"},
      {"free text: Ctrl+H types nothing", "0", false, [&] { Type("12"); Key('h', true); }, {},
       {"IQorSIPProtocol::RequestDTMF(1,4"}, "12"},
      {"letters become digits", "1", false, [&] { Type("1800flowers"); }, {}, {}, "18003569377"},
      {"space switches to free text", "1", false, [&] { Type("a b"); }, {}, {}, "2b"},
      {"BackSpace clears a digit", "1", false, [&] { Type("123"); Key(GDK_BackSpace); }, {}, {}, "12"},
      {"Return dials", "1", false, [&] { Type("42"); Key(GDK_Return); }, {"IQorSIPProtocol::RequestCall(1,'sip:42@example.test',0,null)"},
       {}, "42"},
  };
  // The setting is written before Make so that Load picks it up, and every case gets a new
  // component.
  for (const auto &c : cases) {
    QorSetIniString("settings:LettersToDigitMode", c.lettersToDigits, true);
    Make();
    if (c.connected)
      Connected(1);
    calls_.calls.clear();
    c.keys();
    for (const std::string &want : c.has)
      EXPECT_TRUE(calls_.Has(want)) << c.name << ": " << want << "\n" << calls_.All();
    for (const std::string &unwanted : c.hasNot)
      EXPECT_EQ(calls_.Count(unwanted), 0u) << c.name << ": " << unwanted << "\n" << calls_.All();
    if (c.dialString) {
      EXPECT_EQ(ui_->DialString(1), c.dialString) << c.name;
    }
    Drop();
  }
}

TEST_F(Input, CopyAndPasteTheDisplayedNumberWithTheirKeys) {
  QorSetIniString("settings:LettersToDigitMode", "1", true);
  struct {
    const char *name;
    std::function<void()> copy, paste;
  } cases[] = {
      {"Ctrl+C and Ctrl+V", [&] { Key('c', true); }, [&] { Key('v', true); }},
      {"Ctrl+Insert and Shift+Insert", [&] { Key(GDK_Insert, true); }, [&] { Key(GDK_Insert, false, true); }},
  };
  for (const auto &c : cases) {
    Make();
    // "*55#" is typed in letters-to-digits mode. The copy key must put it on the clipboard without
    // adding a character to the number.
    Type("*55#");
    c.copy();
    EXPECT_EQ(ui_->clipboard, "*55#") << c.name;
    EXPECT_EQ(ui_->DialString(1), "*55#") << c.name << ": the copy key typed into the number";
    // The same digit twice in a row is typed twice although no key goes up.
    ui_->clipboard = "3303";
    c.paste();
    EXPECT_EQ(ui_->DialString(1), "*55#3303") << c.name;
    Drop();
  }
}

// A huge clipboard during a call becomes at most one dial string's worth of
// key messages and tone requests.
TEST_F(Input, PasteIsCappedAtTheLongestDialString) {
  // A 5000-digit clipboard is pasted during a call. The number of tone requests must equal
  // kMaxDialString, not 5000.
  Make();
  Connected(1);
  calls_.calls.clear();
  ui_->clipboard = std::string(5000, '5');
  Key('v', true);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::RequestDTMF("), CQorSIPUI::kMaxDialString);
  Drop();
}

// ---- Mouse -------------------------------------------------------------------------------------

// A quick double click arrives as press, release, press, double click, release:
// each press is one key, so the double click adds nothing.
TEST_F(Input, ADoubleClickOnAKeyEntersItTwice) {
  Make();
  // The point that enters 5 on the dial pad, as the single click after the drag in the next test
  // confirms.
  const int x = 56 + 22, y = 208 + 14;
  ui_->OnMouseButtonDown(x, y);
  ui_->OnMouseButtonUp(x, y);
  ui_->OnMouseButtonDown(x, y);
  ui_->OnMouseDoubleClick(x, y);
  ui_->OnMouseButtonUp(x, y);
  EXPECT_EQ(ui_->DialString(1), "55");
  Drop();
}

TEST_F(Input, DraggingTheTopMovesTheWindowButItsButtonsStayButtons) {
  Make();
  // The minimize button lies in the drag area: it minimizes and drags nothing.
  ui_->OnMouseButtonDown(234, 11);
  ui_->OnMouseButtonUp(234, 11);
  EXPECT_EQ(ui_->shows, std::vector<int>{SW_MINIMIZE});
  const CQorRectangle start = ui_->GetBackground();
  // The drag reads the cursor's screen position from these globals, so they are set alongside the
  // window coordinates. Moving from (175,10) to (215,40) shifts the background by 40 and 30.
  g_ptCursorX.store(start.x + 175);
  g_ptCursorY.store(start.y + 10);
  ui_->OnMouseButtonDown(175, 10);
  g_ptCursorX.store(start.x + 215);
  g_ptCursorY.store(start.y + 40);
  ui_->OnMouseMove(215, 40);
  EXPECT_EQ(ui_->GetBackground().x, start.x + 40);
  EXPECT_EQ(ui_->GetBackground().y, start.y + 30);
  ui_->OnMouseButtonUp(215, 40);
  // Releasing the button saves the new position. The default of 9999 makes a missing key fail the
  // comparison.
  EXPECT_EQ(QorGetIniDWORD("background:x", 9999), DWORD(start.x + 40));
  EXPECT_EQ(QorGetIniDWORD("background:y", 9999), DWORD(start.y + 30));
  // After the drag a click on a key is a key again.
  ui_->OnMouseButtonDown(56 + 22, 208 + 14);
  ui_->OnMouseButtonUp(56 + 22, 208 + 14);
  EXPECT_EQ(ui_->DialString(1), "5");
  Drop();
}

TEST_F(Input, TheAccountMenuMovesTheDialStringToTheChosenAccount) {
  // Two accounts with the same user in domains d1.test and d2.test. Their dial prefixes #1 and #2
  // tie a dial string to an account.
  for (int id : {1, 2}) {
    std::string n = std::to_string(id);
    QorSetIniString(("general:Username" + n).c_str(), "alice", true);
    QorSetIniString(("general:DisplayName" + n).c_str(), "Alice", true);
    QorSetIniString(("general:Domain" + n).c_str(), ("d" + n + ".test").c_str(), true);
    QorSetIniString(("general:ProxyServerEnabled" + n).c_str(), "1", true);
  }
  QorSetIniString("general:DialPrefixes1", "#1;;", true);
  QorSetIniString("general:DialPrefixes2", "#2;;", true);
  Make();
  ui_->SetDialString(1, "#1555");
  ui_->NotifyRequestLineSelect(1, false);
  ui_->menuChoice = 3;  // account 2
  calls_.calls.clear();
  ui_->OnMouseRightButtonDown(100, 100);
  EXPECT_EQ(ui_->menus, 1);
  EXPECT_EQ(ui_->DialString(1), "#2555");
  EXPECT_TRUE(calls_.Has("IQorSIPProtocol::RequestDigitDialed(1,1)")) << calls_.All();
  // No account with a domain and both other groups switched off: no menu.
  Drop();
  // Clearing every domain and switching off both other menu groups leaves nothing to show. A fresh
  // component must then never call TrackAccountMenu.
  for (int id : {1, 2})
    QorSetIniString(("general:Domain" + std::to_string(id)).c_str(), "", true);
  QorSetIniString("general:Domain", "", true);
  QorSetIniString("right_mouse_menu:show_audio_tuning_wizard", "0", true);
  QorSetIniString("right_mouse_menu:show_diagnostic_log", "0", true);
  Make();
  ui_->OnMouseRightButtonDown(100, 100);
  EXPECT_EQ(ui_->menus, 0);
  Drop();
}

// The account menu shows where each registration stands from what the
// engine reported, without asking DNS on the user interface's thread: a
// DNS server that never answers would freeze the window.
TEST_F(Input, TheAccountMenuAsksNoDnsServer) {
  // A loopback UDP socket on a port the system picks becomes the only DNS server. Any lookup would
  // leave a datagram on it, and the old servers are restored at the end.
  int dns = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(dns, reinterpret_cast<sockaddr *>(&a), &len), 0);
  CVsList<CVsIPAddress> before = QorNetworkSettings().GetDNSServers(), servers;
  servers.AddTail(CVsIPAddress(INADDR_LOOPBACK, ntohs(a.sin_port)));
  QorNetworkSettings().SetDNSServers(servers);
  QorSetIniString("general:DirectDialIP", "0", true);
  QorSetIniString("general:ShouldRegister", "1", true);
  QorSetIniString("right_mouse_menu:show_audio_tuning_wizard", "0", true);
  QorSetIniString("right_mouse_menu:show_diagnostic_log", "0", true);
  Make();
  // Before any report, after a failure and while registering again.
  for (int reported : {0, 4, 1}) {
    SCOPED_TRACE(reported);
    if (reported)
      ui_->NotifyRegisterForProxyID(0, IQorSIPUI::ERegistration(reported));
    ui_->OnMouseRightButtonDown(100, 100);
    // A lookup would have been sent before the menu came up.
    pollfd p{dns, POLLIN, 0};
    // A poll with no timeout checks for a queued datagram without waiting.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the menu asked DNS";
  }
  // One menu for each of the three reports.
  EXPECT_EQ(ui_->menus, 3);
  Drop();
  QorNetworkSettings().SetDNSServers(before);
  close(dns);
}

// The account menu tells a registrar's refusal (the account has servers and
// is registering again) from names that do not resolve, by what the engine
// reports for each.
TEST_F(Input, TheAccountMenuTellsARefusalFromNamesThatDoNotResolve) {
  QorSetIniString("general:DirectDialIP", "0", true);
  QorSetIniString("general:ShouldRegister", "1", true);
  // Each report sends the unresolved flag first and then the registration state for proxy 0, in
  // list order, on a fresh component.
  struct Report {
    bool unresolved;
    int state;
  };
  struct Case {
    const char *name;
    std::vector<Report> reports;  // in the order the engine sends them
    const char *status;
  } cases[] = {
      {"refused with 403", {{false, 1}, {false, 4}}, "ui_messages:RightMouseRegistering"},
      {"names do not resolve", {{false, 1}, {true, 4}}, "ui_messages:RightMouseIncompleteSettings"},
      {"refused once the names resolved", {{true, 4}, {false, 1}, {false, 4}}, "ui_messages:RightMouseRegistering"},
      {"names lost after a refusal", {{false, 4}, {true, 4}}, "ui_messages:RightMouseIncompleteSettings"},
      {"registered", {{true, 4}, {false, 2}}, "ui_messages:RightMouseRegistered"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    for (const Report &r : c.reports) {
      ui_->NotifyNamesUnresolvedForProxyID(0, r.unresolved);
      ui_->NotifyRegisterForProxyID(0, IQorSIPUI::ERegistration(r.state));
    }
    const std::string status = QorGetIniString(c.status, "").SafeGetStr();
    // An empty message would make the suffix check pass for any item, so its presence is required
    // first.
    ASSERT_FALSE(status.empty());
    const std::string item = ui_->DefaultAccountItem();
    // The account item must end with the expected status text.
    EXPECT_TRUE(item.size() >= status.size() && item.compare(item.size() - status.size(), status.size(), status) == 0)
        << item;
    Drop();
  }
}

}  // namespace

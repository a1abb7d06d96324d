// Lines on the display and dialing, without a display: what the engine is
// asked to do for a dial string, the texts each line state shows, the ringing
// lines taking turns, the message lamp, the dial codes and the numbers kept
// for the next start.
#include <gtest/gtest.h>

#include "interfaces/interfacecalls.h"
#include "settings/settings_fixture.h"
#include "component_rig.h"
#include "portability/window.h"
#include "ui/qorsipui.h"

#include <string>
#include <vector>

namespace {


// Peered UI whose clock, reset confirmation and reset request are set by the tests; Save, SetLogin
// and SetToolTipWindow reach protected state that no public call sets.
class LinesUI : public ui_test::PeeredUI {
 public:
  // Time that Now() reports; the tests move it to choose which ringing line's turn it is and when
  // display texts are composed.
  uint64_t now = 1000;
  // The answer ConfirmCleanRegistry gives, chosen per case before a reset code is dialled.
  bool confirm = false;
  // How often confirmation was asked and how often a reset was requested, so a case can show that
  // a declined code asked once and reset nothing.
  int confirmations = 0, resets = 0;

  void Save() { SaveSettings(); }
  void SetLogin(const char *user, const char *password) {
    m_sCustomLoginUser = user;
    m_sCustomLoginPassword = password;
  }
  void SetToolTipWindow(HWND w) { m_hToolTipWindow = w; }
  using CQorSIPUI::AddDigit;
  using CQorSIPUI::GetPreviouslyDialed;
  using CQorSIPUI::IsAlphaDialMode;

 protected:
  uint64_t Now() const override { return now; }
  // Counts every question and answers with `confirm`, so no dialog appears.
  bool ConfirmCleanRegistry() override {
    ++confirmations;
    return confirm;
  }
  // Does not call the base, so only the count shows that a reset was requested.
  void RequestCleanRegistrySettings() override { ++resets; }
};

// Fixture over LinesUI whose helpers write account settings, dial through the keypad and read a
// line's message as the user would see it.
class Lines : public ui_test::PeeredComponentTest<LinesUI> {
 protected:
  // Writes one account's user, display name, domain and dial prefixes; account 0 uses bare keys,
  // so n=1 writes "general:Username1" and n=0 writes "general:Username". An empty user leaves the
  // account unusable.
  static void Account(int n, const char *user, const char *domain, const char *rules) {
    std::string suffix = n ? std::to_string(n) : "";
    QorSetIniString(("general:Username" + suffix).c_str(), user, true);
    QorSetIniString(("general:DisplayName" + suffix).c_str(), user, true);
    QorSetIniString(("general:Domain" + suffix).c_str(), domain, true);
    QorSetIniString(("general:DialPrefixes" + suffix).c_str(), rules, true);
  }
  // Types the characters on the dial pad and presses dial.
  void Dial(const std::string &keys) {
    for (char c : keys)
      ui_->AddDigit(c);
    // Pressing dial after the digits turns the typed string into the engine request that the cases
    // check.
    ui_->DialButtonPressed(true);
  }
  // Selects the line first, so the composed message is the one shown with that line selected,
  // taken at the UI's own clock.
  std::string Message(uint32_t line) {
    ui_->NotifyRequestLineSelect(line, false);
    return ui_->ComposeDisplayTexts(ui_->now).message.SafeGetStr();
  }
  // Each case dials on a fresh line table.
  void Reset() {
    // Settings written before this call are read by the new UI's Load, so each case writes its
    // settings first and then calls Reset.
    Drop();
    ui_ = new LinesUI();
    ui_->SetPeers(&sip_, &http_);
    ui_->Load();
    // Forgets the recorded engine calls, so Starting() sees only what the next dial asks for.
    calls_.calls.clear();
  }
};

// ---- Dial string to call request --------------------------------------------------------

TEST_F(Lines, TheDialStringBecomesAURIOnTheAccountItsPrefixChooses) {
  // One row per dial. With the rules ",+1,10;9" the ten typed digits "9123456789" get "+1" in
  // front and keep their 9, while the eleven digits "91234567890" lose the 9 prefix and get
  // nothing in front. Between "9" and "91" the longer prefix is taken in either order.
  struct {
    const char *name;
    const char *rules0;  // account 0's dial-prefix rules
    bool account1;       // account 1 with the rule "#1"
    const char *extra;   // "key=value" set before the dial, or null
    const char *typed;
    const char *call;  // the engine call, or null for "Call not approved"
  } cases[] = {
      {"plain number, account 0", "", true, nullptr, "234", "RequestCall(1,'sip:234@a.test',0,null)"},
      {"#1 routes to account 1", "", true, nullptr, "#1234", "RequestCall(1,'sip:234@b.test',1,null)"},
      {"longer prefix wins, 9 first", "9;91", false, nullptr, "912", "RequestCall(1,'sip:2@a.test',0,null)"},
      {"longer prefix wins, 91 first", "91;9", false, nullptr, "912", "RequestCall(1,'sip:2@a.test',0,null)"},
      {"length rule prepends", ",+1,10;9", false, nullptr, "9123456789",
       "RequestCall(1,'sip:+19123456789@a.test',0,null)"},
      {"eleven digits skip the length rule", ",+1,10;9", false, nullptr, "91234567890",
       "RequestCall(1,'sip:1234567890@a.test',0,null)"},
      {"address dialled as it stands", "", false, nullptr, "bob@c.test", "RequestCall(1,'sip:bob@c.test',0,null)"},
      {"sip: in front is dropped", "", false, nullptr, "SIP:bob@c.test", "RequestCall(1,'sip:bob@c.test',0,null)"},
      {"address refused without dial-URI", "", false, "settings:AllowDialURI=0", "bob@c.test", nullptr},
      {"strip characters", "", false, "settings:DialStripCharacters=-.", "555-12.34",
       "RequestCall(1,'sip:5551234@a.test',0,null)"},
      {"a quote would break the request", "", false, nullptr, "1\"2", nullptr},
      {"no usable account", nullptr, false, nullptr, "234", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Puts these two settings back every time, because an earlier row's `extra` may have changed
    // them.
    QorSetIniString("settings:AllowDialURI", "1", true);
    QorSetIniString("settings:DialStripCharacters", "", true);
    // A null rules0 writes an empty user for account 0, which gives the "no usable account" row.
    Account(0, c.rules0 ? "alice" : "", "a.test", c.rules0 ? c.rules0 : "");
    Account(1, c.account1 ? "bob" : "", "b.test", "#1");
    if (c.extra) {
      std::string kv = c.extra;
      // Splits at the first '=': "settings:AllowDialURI=0" writes the value "0" under
      // "settings:AllowDialURI".
      QorSetIniString(kv.substr(0, kv.find('=')).c_str(), kv.substr(kv.find('=') + 1).c_str(), true);
    }
    Reset();
    Dial(c.typed);
    auto requests = calls_.Starting("IQorSIPProtocol::RequestCall");
    if (c.call) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0], std::string("IQorSIPProtocol::") + c.call);
      // The list of earlier numbers keeps what was typed, not the URI sent to the engine.
      EXPECT_EQ(ui_->GetPreviouslyDialed().at(0), CVsString(c.typed));
    } else {
      EXPECT_TRUE(requests.empty()) << requests[0];
      // A refused dial shows this text on the line, asks the engine to hang the line up and
      // remembers nothing.
      EXPECT_EQ(Message(1), "Call not approved");
      EXPECT_EQ(calls_.Starting("IQorSIPProtocol::RequestLineHangup(1)").size(), 1u);
      EXPECT_TRUE(ui_->GetPreviouslyDialed().empty());
    }
  }
}

TEST_F(Lines, AlphaModeStepsThroughTheLettersOfAKey) {
  // From the table: "##00" turns alpha mode on and a second "##00" turns it off. Repeated presses
  // of 2 step through 2, a, b, c and come back to 2 on the fifth press. The 7 key reaches s on its
  // fifth press and 7 again on its sixth. '#' closes the pending character, so the same key then
  // starts over.
  struct {
    const char *keys;
    const char *dial;
    bool alpha;
  } cases[] = {
      {"##00", "", true},
      {"##00222", "b", true},
      {"##002#2", "22", true},
      {"##002#22", "2a", true},
      {"##0022222", "2", true},
      {"##0077777", "s", true},
      {"##00777777", "7", true},
      {"##0044*", "", true},
      {"##00111", ".", true},
      {"##001#1", "11", true},
      {"##00##", "##", true},
      {"##0022##00", "a", false},
      {"123##00##00", "123", false},
  };
  Account(0, "alice", "a.test", "");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys);
    // A fresh UI per row, so neither the mode nor the digits carry over from the row before.
    Reset();
    for (const char *k = c.keys; *k; ++k)
      ui_->AddDigit(*k);
    EXPECT_EQ(std::string(ui_->ComposeDisplayTexts(ui_->now).digits.SafeGetStr()), c.dial);
    EXPECT_EQ(ui_->IsAlphaDialMode(), c.alpha);
  }
}

// ---- Numbers dialled before ---------------------------------------------------------------

TEST_F(Lines, FiftyNumbersAreKeptNewestFirstAndOfferedAsCompletion) {
  Account(0, "alice", "a.test", "");
  // Loads again so the account written just above is read.
  ui_->Load();
  // Dials 1001 to 1051, one more than the list keeps, so 1001 is dropped.
  for (int i = 1; i <= 51; ++i) {
    Dial(std::to_string(1000 + i));
    ui_->NotifyLineHungUp(1);
  }
  auto &list = ui_->GetPreviouslyDialed();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front(), CVsString("1051"));
  // 1051 is the newest. 1002 is the oldest left because 1001 was pushed out.
  EXPECT_EQ(list.back(), CVsString("1002"));
  // A number dialled again moves to the head without growing the list.
  Dial("1010");
  ui_->NotifyLineHungUp(1);
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front(), CVsString("1010"));
  // 1010 goes to the head and 1051 moves to second place.
  EXPECT_EQ(list.at(1), CVsString("1051"));
  // Typing offers the newest longer number with that beginning.
  for (char c : std::string("104"))
    ui_->AddDigit(c);
  // The list is now 1010, 1051, 1050, 1049 and so on. The first entry that is longer than "104"
  // and begins with it is 1049.
  EXPECT_EQ(std::string(ui_->ComposeDisplayTexts(ui_->now).completion.SafeGetStr()), "1049");
  ui_->AddDigit('9');
  // After "1049" no longer number in the list begins with the typed text, so nothing is offered.
  EXPECT_TRUE(ui_->ComposeDisplayTexts(ui_->now).completion.IsEmpty());

  // Written at exit and read at the next start, in the same order.
  ui_->Save();
  Restart();
  // A separate UI, loaded after Restart, reads what Save wrote.
  LinesUI next;
  next.Load();
  ASSERT_EQ(next.GetPreviouslyDialed().size(), 50u);
  EXPECT_EQ(next.GetPreviouslyDialed().front(), CVsString("1010"));
  EXPECT_EQ(next.GetPreviouslyDialed().back(), CVsString("1002"));
}

TEST_F(Lines, DialCodesResetOnlyAfterConfirmationAndEmptyTheList) {
  struct {
    const char *name;
    const char *code;
    bool confirm;
    int resets;
    size_t listAfter;
    const char *message;
    DWORD hidden;
  } cases[] = {
      {"reset confirmed", "***517", true, 1, 0, "Special dial command executed", 0},
      {"reset declined", "***517", false, 0, 2, "Enter Phone Number", 0},
      {"unlock hidden menu items", "***2860", false, 0, 2, "Special dial command executed", 1},
  };
  Account(0, "alice", "a.test", "");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers from an earlier session; nothing dialled in this one yet.
    QorSetIniString("last_dialed:Number1", "111", false);
    QorSetIniString("last_dialed:Number2", "222", false);
    // Cleared every row so the check on the hidden-settings flag shows only this row's effect.
    QorSetIniDWORD("menu_settings:LoadHiddenSettings", 0, true);
    Reset();
    ui_->confirm = c.confirm;
    ui_->NotifyLineState(1, 0, IQorSIPProtocol::ESIPConnectionState(1), false);
    ui_->NotifyRequestLineSelect(1, false);
    Dial(c.code);
    // Only the reset code asks for confirmation; the unlock code never does.
    EXPECT_EQ(ui_->confirmations, std::string(c.code) == "***517" ? 1 : 0);
    EXPECT_EQ(ui_->resets, c.resets);
    EXPECT_TRUE(calls_.Starting("IQorSIPProtocol::RequestCall").empty());
    // A dial code is never placed as a call; the line is hung up once instead.
    EXPECT_EQ(calls_.Starting("IQorSIPProtocol::RequestLineHangup(1)").size(), 1u);
    EXPECT_EQ(ui_->GetPreviouslyDialed().size(), c.listAfter);
    EXPECT_EQ(Message(1), c.message);
    EXPECT_EQ(QorGetIniDWORD("menu_settings:LoadHiddenSettings", 0), c.hidden);
    // The emptied list is not written back at exit.
    QorDeleteIni("last_dialed:Number1");
    ui_->Save();
    EXPECT_EQ(QorGetIniString("last_dialed:Number1", "").IsEmpty(), c.listAfter == 0);
  }
}

// ---- The display ------------------------------------------------------------------------------

TEST_F(Lines, EachLineStateShowsItsTextOrKeepsTheLastOne) {
  ui_->Load();
  // Each step builds on the one before on the same line. Steps that repeat the previous text
  // (state 0 after 16, state 99 after 24) show a state that leaves the last text in place.
  struct {
    int state;
    const char *message;
  } steps[] = {
      {1, "Enter Phone Number"}, {6, "Dialing"},      {8, "Connecting"},   {9, "Trying"},
      {10, "Session Progress"},  {11, "Ringing"},     {21, "Ringing"},     {12, "Forwarding"},
      {13, "Queued"},            {16, "Connected"},   {0, "Connected"},    {17, "Placing On hold"},
      {18, "Call On Hold"},      {15, "Reestablishing"}, {19, "Sending to Voice Mail"}, {20, "Busy"},
      {14, "Answering"},         {22, "Busy"},        {5, "Call Incoming"}, {23, "Hanging Up"},
      {24, "Hanging Up"},        {99, "Hanging Up"},
  };
  for (const auto &s : steps) {
    ui_->NotifyLineState(2, 0, IQorSIPProtocol::ESIPConnectionState(s.state), false);
    EXPECT_EQ(Message(2), s.message) << "state " << s.state;
  }
  // A message from the engine takes the place of the state text on that line.
  ui_->NotifyLineMessage(2, IQorSIPUI::ELineMessage(0), "From the engine");
  EXPECT_EQ(Message(2), "From the engine");
}

TEST_F(Lines, RingingLinesTakeTurnsOnTheDisplayForAnyPeriod) {
  struct {
    const char *period;
    uint64_t now;
    uint32_t shown;
  } cases[] = {
      {"1500", 1000, 1},        {"1500", 1600, 2},       {"1500", 3100, 1},
      // No period from the settings: each line is shown for a second.
      {"0", 2500, 1},           {"0", 3500, 2},
      // A long period is not cut to 32 bits.
      {"4294967295", 4294967295ull + 10, 2}, {"4294967295", 4294967294ull, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.period) + " at " + std::to_string(c.now));
    // The period is read at Load, so it is written before Reset.
    QorSetIniString("settings:FlashIncomingCallDisplayInMilliseconds", c.period, true);
    Reset();
    // The clock is set before both lines ring, so the turn is chosen at this time.
    ui_->now = c.now;
    ui_->NotifyLineState(1, 0, IQorSIPProtocol::eIncomingStartingRTP, false);
    ui_->NotifyLineState(2, 0, IQorSIPProtocol::eIncomingStartingRTP, false);
    ui_->NotifyLineCallerID(1, "one", "sip:one@x.test", "c1");
    ui_->NotifyLineCallerID(2, "two", "sip:two@x.test", "c2");
    // The timer event is where the UI picks which ringing line takes the display.
    ui_->NotifyTimeEvent(0, IVsTimerSink::TVsTimeoutReason(0));
    EXPECT_EQ(ui_->GetFlashingLine(), c.shown);
    auto texts = ui_->ComposeDisplayTexts(ui_->now);
    EXPECT_EQ(std::string(texts.callerPrefix.SafeGetStr()),
              "Call on line " + std::to_string(c.shown) + ": ");
    EXPECT_EQ(std::string(texts.caller.SafeGetStr()), c.shown == 1 ? "one" : "two");
  }
}

TEST_F(Lines, AHangUpAsksForTheBalanceWithoutThePassword) {
  ui_->Load();
  ui_->SetLogin("carol", "hunter2");
  // Only a connected call that hangs up is shown asking for the balance.
  ui_->NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
  ui_->NotifyLineHungUp(1);
  auto balance = calls_.Starting("IQorHTTPCalls::UpdateBalance");
  ASSERT_EQ(balance.size(), 1u);
  EXPECT_EQ(balance[0], "IQorHTTPCalls::UpdateBalance('carol','')");
  // Goes over every recorded call, not only the balance request, so the password reaches no peer
  // by any path.
  for (const std::string &c : calls_.calls)
    EXPECT_EQ(c.find("hunter2"), std::string::npos) << c;
}

TEST_F(Lines, TheMessageLampShowsExactlyWhileMessagesWait) {
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "LinesTipWindow";
  // A plain window class for the tooltip window the lamp's tip is shown in.
  RegisterClass(&wc);
  HWND tips = CreateWindowEx(0, "LinesTipWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tips, nullptr);
  ui_->Load();
  // Loading the interface creates the buttons, among them the one looked up next.
  ui_->LoadUserInterface();
  ui_->SetToolTipWindow(tips);
  CQorButton *lamp = ui_->GetButton(63);
  ASSERT_NE(lamp, nullptr);
  const CQorRectangle &area = lamp->GetArea();
  // The tooltip lookup is given the middle of the lamp's area, which lies inside the button.
  POINT centre{area.x + area.width / 2, area.y + area.height / 2};
  // The server's waiting flag decides the lamp; counts only shape the tip.
  struct {
    bool waiting;
    uint32_t fresh, urgent;
    bool lit;
    const char *tip;
  } reports[] = {
      {true, 2, 0, true, "Messages waiting -- 2 new messages"},
      {true, 1, 0, true, "Messages waiting -- 1 new message"},
      {true, 3, 1, true, "Messages waiting -- 3 new messages (including 1 new urgent message)"},
      {false, 0, 0, false, ""},
      {true, 1, 2, true, "Messages waiting -- 1 new message (including 2 new urgent messages)"},
      {false, 0, 0, false, ""},
      {true, 0, 0, true, "Messages waiting"},
      {false, 3, 0, false, ""},
  };
  EXPECT_FALSE(lamp->IsVisible());
  for (const auto &r : reports) {
    SCOPED_TRACE(std::string(r.tip) + (r.waiting ? " (waiting)" : " (not waiting)"));
    // The waiting flag comes fourth and the urgent count fifth. Rows set the counts with the flag
    // off to show that counts alone light nothing.
    ui_->NotifyMWIInformation(0, r.fresh, 5, r.waiting, r.urgent, 0);
    EXPECT_EQ(lamp->IsVisible(), r.lit);
    EXPECT_EQ(std::string(lamp->RequestGetToolTipTextUnder(centre).SafeGetStr()), r.tip);
  }
  // The UI lets go of the tooltip window before the interface is unloaded and the window
  // destroyed.
  ui_->SetToolTipWindow(nullptr);
  ui_->UnloadUserInterface();
  DestroyWindow(tips);
  UnregisterClass("LinesTipWindow", nullptr);
}

}  // namespace

// The running phone's menu window under a private X server: the phone's menu
// button opens it; keys alone walk to a settings page, where the real edit box
// takes a value that lands in the per-user settings (the lower limit applied,
// an escaped edit dropped); its close button hides it and releases the menu
// button, so the next click opens it again; the address button opens it on
// the phone book; its help button opens the help link in the browser, as one
// argument, and refuses a link with a quote; an extra size beyond the screen
// is cut to the screen.
//
// The rows the menu draws come from the phone's own trace (FENWA_TRACE_DISPLAY).
#include "phone_window_rig.h"

namespace {

using namespace phone_window;
using xvfb_tools::WaitFor;

class MenuPhone : public PhoneWindowRig {
 protected:
  // xdotool, bounded: a tool that waits on the X server for good fails the
  // step instead of the whole run.
  int X(std::vector<std::string> args, std::string *out = nullptr) {
    args.insert(args.begin(), {"timeout", "20", "xdotool"});
    return Tool(args, out);
  }
  void ClickPhone(int x, int y) {
    X({"mousemove", "--window", m_window, std::to_string(x), std::to_string(y), "click", "1"});
    X({"mousemove", "1000", "760"});
  }
  // The last rows the menu window drew: "[title]|> highlighted|  other|...".
  std::string Rows() {
    const std::string log = Log(), tag = "fenwa: menu ";
    size_t at = log.rfind(tag);
    if (at == std::string::npos)
      return "";
    size_t end = log.find('\n', at);
    return log.substr(at + tag.size(), end == std::string::npos ? std::string::npos : end - at - tag.size());
  }
  bool WaitRows(const std::string &needle, int ms = 15000) {
    return WaitFor([&] { return Rows().find(needle) != std::string::npos; }, ms);
  }

  // The visible menu window's id, or "".
  std::string MenuWindow() {
    std::string found;
    if (X({"search", "--onlyvisible", "--name", "^Menu$"}, &found) != 0)
      return "";
    return found.substr(0, found.find('\n'));
  }
  void ClickMenuWindow(int x, int y) {
    X({"mousemove", "--window", m_menu, std::to_string(x), std::to_string(y), "click", "1"});
    X({"mousemove", "1000", "760"});
  }
  // Opens the menu window with the phone's menu button.
  void OpenWithMenuButton() {
    ClickPhone(8 + 18, 4 + 7);
    ASSERT_TRUE(WaitFor([&] { return !(m_menu = MenuWindow()).empty(); }, 15000)) << Log();
  }

  // One key to the menu window; true once the drawn rows changed. Without a
  // window manager the phone may take the keyboard back once after the click
  // on its menu button (it raises itself when activated from outside): a key
  // that changed nothing is given again once.
  // A modifier is held until the key has acted, as a hand holds it: the
  // phone reads the modifiers when it handles the key.
  bool Key(const std::string &key, const std::string &held = "") {
    const std::string before = Rows();
    for (int attempt = 0; attempt < 2; ++attempt) {
      X({"windowfocus", "--sync", m_menu});
      if (!held.empty())
        X({"keydown", held});
      X({"key", key});
      bool changed = WaitFor([&] { return Rows() != before; }, 8000);
      if (!held.empty())
        X({"keyup", held});
      if (changed)
        return true;
    }
    return false;
  }
  // Down until the row starting with `label` is highlighted.
  bool DownTo(const std::string &label) {
    for (int i = 0; i < 24; ++i) {
      if (Rows().find("|> " + label) != std::string::npos)
        return true;
      Key("Down");
    }
    return false;
  }
  // Replaces what the open edit box holds; the key after it moves on.
  void Type(const std::string &text) {
    X({"key", "--delay", "20", "End", "BackSpace", "BackSpace", "BackSpace", "BackSpace",
          "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
    X({"type", "--delay", "20", text});
  }

  // A key of the per-user settings file.
  std::string Stored(const std::string &key) {
    std::string file = fenwa_rig::Slurp(m_dir + "/home/.Qorrc");
    size_t at = file.find("id=\"" + key + "\"");
    if (at == std::string::npos)
      return "(none)";
    size_t open = file.find('>', at), close = file.find('<', open);
    return file.substr(open + 1, close - open - 1);
  }

  // The phone with `settings` and a registrar that never answers, its menu
  // window opened by the menu button on the main menu; `geometry` is what
  // xdotool says of that window.
  void StartOnMainMenu(const std::string &settings, std::string *geometry) {
    ASSERT_GT(m_registrar.port, 0);
    WriteIni(m_registrar.port, settings);
    StartPhone();
    if (HasFatalFailure())
      return;
    OpenWithMenuButton();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(WaitRows("[Main Menu]|")) << Rows() << "\n" << Log();
    X({"getwindowgeometry", m_menu}, geometry);
  }

  BlackHole m_registrar;
  std::string m_menu;
};

// Title buttons of the menu window at its default size (base 247 wide, 150
// more in the built-in settings; the buttons keep their distance from the
// right edge).
const int kHelpX = 179 + 150 + 9, kCloseX = 221 + 150 + 9, kTitleButtonY = 28 + 7;
const char kReregister[] = "Reregister Proxy (s)";

TEST_F(MenuPhone, MenuButtonKeysEditBoxCloseAndHelp) {
  // The menu button opens the menu window beside the phone, on the main menu.
  std::string geometry;
  ASSERT_NO_FATAL_FAILURE(StartOnMainMenu("[settings]\nReregisterProxyInSeconds=3600\n"
                                          "[question]\nhref=\"http://127.0.0.1:9/help?from=menu\"\n",
                                          &geometry));
  EXPECT_NE(geometry.find("397x331"), std::string::npos) << geometry;

  // Keys only: down to the advanced settings, into the SIP page, onto the
  // re-registration time, whose edit box opens by itself.
  ASSERT_TRUE(DownTo("Advanced System Settings")) << Rows();
  ASSERT_TRUE(Key("Return")) << Rows();
  ASSERT_TRUE(WaitRows("[Advanced System Settings]|")) << Rows();
  ASSERT_TRUE(DownTo("SIP Settings")) << Rows();
  ASSERT_TRUE(Key("Return")) << Rows();
  ASSERT_TRUE(WaitRows("[SIP Settings]|")) << Rows();
  ASSERT_TRUE(DownTo(kReregister)) << Rows();
  ASSERT_TRUE(WaitRows(std::string("|> ") + kReregister + ": [3600]")) << "the edit box did not open\n" << Rows();

  // 30 is below the page's lower limit: tabbing off the row stores 60;
  // Shift+Tab comes back and reopens the box on it; an escaped edit is
  // dropped.
  Type("30");
  ASSERT_TRUE(Key("Tab")) << "the edit box kept the Tab key\n" << Rows();
  EXPECT_NE(Rows().find("|> Send UDP Keep-alive Messages to Proxy"), std::string::npos) << Rows();
  ASSERT_TRUE(Key("Tab", "shift")) << Rows();
  ASSERT_TRUE(WaitRows(std::string("|> ") + kReregister + ": [60]")) << Rows();
  X({"type", "5"});
  ASSERT_TRUE(Key("Escape")) << "the edit box kept the Escape key\n" << Rows();
  ASSERT_TRUE(WaitRows(std::string("|> ") + kReregister + ": 60|")) << Rows();

  // Return saves what the box holds.
  ASSERT_TRUE(Key("Down")) << Rows();
  EXPECT_EQ(Rows().find(std::string("|> ") + kReregister), std::string::npos) << Rows();
  ASSERT_TRUE(Key("Up")) << Rows();
  ASSERT_TRUE(WaitRows(std::string("|> ") + kReregister + ": [60]")) << Rows();
  Type("120");
  ASSERT_TRUE(Key("Return")) << "the edit box kept the Return key\n" << Rows();
  ASSERT_TRUE(WaitRows(std::string("|> ") + kReregister + ": 120|")) << Rows();

  // Escape without an edit box goes back up, the page just left highlighted.
  ASSERT_TRUE(Key("Escape")) << Rows();
  ASSERT_TRUE(WaitRows("[Advanced System Settings]|")) << Rows();
  EXPECT_NE(Rows().find("|> SIP Settings"), std::string::npos) << Rows();

  // The close button hides the window and lets the menu button go, so one
  // click on it opens the window again, on the main menu.
  ClickMenuWindow(kCloseX, kTitleButtonY);
  ASSERT_TRUE(WaitFor([&] { return MenuWindow().empty(); }, 10000)) << "the close button did not hide it\n" << Log();
  OpenWithMenuButton();
  if (HasFatalFailure())
    return;
  ASSERT_TRUE(WaitRows("[Main Menu]|")) << Rows();

  // Help opens the help link in the browser, as its one argument.
  ClickMenuWindow(kHelpX, kTitleButtonY);
  ASSERT_TRUE(WaitFor([&] { return !fenwa_rig::Slurp(m_dir + "/browser_pid").empty(); }, 10000)) << Log();
  EXPECT_EQ(fenwa_rig::Slurp(m_dir + "/browser_args"), "argc=1\nhttp://127.0.0.1:9/help?from=menu\n");

  // The address button takes over the open window on the phone book page,
  // and a second click on it closes the window (apart from the first, so
  // the two are no double click).
  ClickPhone(8 + 20, 154 + 9);
  ASSERT_TRUE(WaitRows("[Phonebook]|")) << Rows();
  EXPECT_FALSE(MenuWindow().empty());
  ClickPhone(8 + 170, 154 + 9);
  EXPECT_TRUE(WaitFor([&] { return MenuWindow().empty(); }, 10000)) << Log();

  // The value was stored for good.
  EXPECT_EQ(m_phone.Stop(SIGTERM, 20), 0) << Log();
  EXPECT_EQ(Stored("settings:ReregisterProxyInSeconds"), "120");
}

// "Diagnostic Log" from the menus shows and hides the diagnostics window and
// leaves the keyboard with the menu window, wherever it was before: the row
// is double-clicked while the keyboard is on the phone, then while it is on
// the log itself (where a window manager puts it when the log opens).
TEST_F(MenuPhone, DiagnosticLogLeavesTheKeyboardWithTheMenuWindow) {
  std::string geometry;
  ASSERT_NO_FATAL_FAILURE(StartOnMainMenu("", &geometry));
  ASSERT_TRUE(DownTo("Advanced System Settings")) << Rows();
  ASSERT_TRUE(Key("Return")) << Rows();
  ASSERT_TRUE(WaitRows("[Advanced System Settings]|")) << Rows();
  ASSERT_TRUE(Key("Return")) << Rows();
  ASSERT_TRUE(WaitRows("[Diagnostic]|")) << Rows();
  ASSERT_TRUE(DownTo("Diagnostic Log")) << Rows();
  // The highlighted row's place among the drawn rows: 16 pixels high, 2
  // apart, from 46,55 in the window.
  int row = -1, index = 0;
  for (size_t at = Rows().find('|'); at != std::string::npos; at = Rows().find('|', at + 1), ++index)
    if (Rows().compare(at + 1, 2, "> ") == 0)
      row = index;
  ASSERT_GE(row, 0) << Rows();
  const std::string x = "100", y = std::to_string(55 + row * 18 + 8);
  auto diagnostics = [&] {
    std::string found;
    if (X({"search", "--onlyvisible", "--name", "^Diagnostics$"}, &found) != 0)
      return std::string();
    return found.substr(0, found.find('\n'));
  };
  auto focus = [&] {
    std::string out;
    X({"getwindowfocus"}, &out);
    return out.substr(0, out.find('\n'));
  };
  auto doubleClickRow = [&] {
    X({"mousemove", "--window", m_menu, x, y, "click", "--repeat", "2", "--delay", "80", "1"});
    X({"mousemove", "1000", "760"});
  };
  X({"windowfocus", "--sync", m_window});
  doubleClickRow();
  ASSERT_TRUE(WaitFor([&] { return !diagnostics().empty(); }, 15000)) << "the log did not open\n" << Rows();
  EXPECT_TRUE(WaitFor([&] { return focus() == m_menu; }, 5000))
      << "after showing the log the keyboard is on " << focus() << ", not the menu " << m_menu;
  X({"windowfocus", "--sync", diagnostics()});
  doubleClickRow();
  // Without a window manager the first click from another window may only
  // bring the menu window forward, as with keys: the double click is given
  // again once.
  if (!WaitFor([&] { return diagnostics().empty(); }, 3000))
    doubleClickRow();
  ASSERT_TRUE(WaitFor([&] { return diagnostics().empty(); }, 15000)) << "the log did not close\n" << Rows();
  EXPECT_TRUE(WaitFor([&] { return focus() == m_menu; }, 5000))
      << "after hiding the log the keyboard is on " << focus() << ", not the menu " << m_menu;
}

// Settings anyone may write: a link with a quote, and an extra size far
// beyond the screen (1024x768) and below nothing.
TEST_F(MenuPhone, HelpButtonRefusesALinkWithAQuoteAndTheSizeStaysOnTheScreen) {
  std::string geometry;
  ASSERT_NO_FATAL_FAILURE(
      StartOnMainMenu("[question]\nhref=\"http://127.0.0.1:9/a'; touch $HOME/pwned; '\"\n"
                      "[logo]\nhref=\"http://127.0.0.1:9/fenwa/\"\n"
                      "[menu_display]\nx=0\ny=400\n[menu_display_resize]\nwidth=100000\nheight=-500\n",
                      &geometry));
  EXPECT_NE(geometry.find("1024x201"), std::string::npos) << geometry;

  ClickMenuWindow(179 + (1024 - 247) + 9, kTitleButtonY);
  // The phone's logo link, clicked after it, is the only one the browser gets.
  ClickPhone(48 + 30, 4 + 7);
  ASSERT_TRUE(WaitFor([&] { return !fenwa_rig::Slurp(m_dir + "/browser_pid").empty(); }, 10000)) << Log();
  EXPECT_EQ(fenwa_rig::Slurp(m_dir + "/browser_args"), "argc=1\nhttp://127.0.0.1:9/fenwa/\n");
  struct stat st;
  EXPECT_NE(stat((m_dir + "/home/pwned").c_str(), &st), 0);
}

}  // namespace

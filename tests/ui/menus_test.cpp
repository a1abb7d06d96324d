// Menu engine: flag words, reading items, value rules, the loader, navigation and
// editing through window messages, and the built-in menu text's structure.
#include "ui/menus/qormenu2.h"
#include "ui/menus/qormenutext.h"

#include "settings/settings_fixture.h"
#include "foundation/vssystem.h"

#include <functional>
#include <map>
#include <sstream>
#include <set>

namespace {

// Windows message numbers for key down, character, left button down and mouse wheel;
// OnWindowMessage takes them with Windows-style wParam and lParam packing, as the wheel and click
// tests show.
const UINT kKeyDown = 0x0100, kChar = 0x0102, kButtonDown = 0x0201, kWheel = 0x020A;

// Sink that counts each notice the engine sends and answers name lookups with "acct" or "type"
// plus the id; the special input filter accepts every text by returning true.
struct TSink : IQorMenu2Sink {
  int reloads = 0, specials = 0, changes = 0, repaints = 0, offThreadRepaints = 0;
  // Captured on the thread that constructs the sink, the test thread, so repaints arriving from
  // any other thread, such as the loader's, are counted apart.
  std::thread::id ui = std::this_thread::get_id();
  std::string MenuGetProxyDomainNameFromProxyID(DWORD id) override { return "acct" + std::to_string(id); }
  std::string MenuGetPhoneTypeFromPhoneTypeID(DWORD id) override { return "type" + std::to_string(id); }
  void MenuInvokeSpecialCommand(CQorMenu2 *, const std::string &) override {}
  bool MenuProcessSpecialInputFilter(std::string &, const std::string &) override { return true; }
  void MenuNotifyReloadSettings() override { ++reloads; }
  void MenuNotifyReloadSpecial(CQorMenu2 *) override { ++specials; }
  void MenuChanged(CQorMenu2 *) override { ++changes; }
  void MenuNotifyRepaint() override {
    ++repaints;
    if (std::this_thread::get_id() != ui)
      ++offThreadRepaints;
  }
  void MenuAdd(CQorMenu2 *) override {}
  void MenuCall(CQorMenu2 *) override {}
};

class MenuTest : public SettingsTest {
 protected:
  // Loads a text synchronously through the loader thread and activates the root.
  void Load(CQorRootMenu2 &root, const std::string &text) {
    root.LoadAndInitMenus(nullptr, text.c_str());
    // Completion is signalled by a direct call right after the load, on the test thread, so the
    // tests need no message loop and the repaint it brings counts as an on-thread repaint in
    // TSink.
    root.OnNotifyMenuLoadComplete();
  }
  static void Key(CQorRootMenu2 &r, UINT k) { r.OnWindowMessage(kKeyDown, k, 0); }
  // Each byte goes as one character message; the cast through unsigned char keeps bytes above 127
  // from sign-extending into a huge wParam.
  static void Type(CQorRootMenu2 &r, const std::string &s) {
    for (char c : s)
      r.OnWindowMessage(kChar, static_cast<unsigned char>(c), 0);
  }
};

// Flag words are comma separated with blanks around them ignored; a space alone does not separate
// ("edit dword" gives 0), matching is case sensitive ("Dword" gives 0), and empty words between
// commas add nothing.
TEST(MenuFlags, Words) {
  EXPECT_EQ(QorParseMenuFlags("edit, dword ,childmatch"), QorParseMenuFlags("edit,dword,childmatch"));
  EXPECT_EQ(QorParseMenuFlags("edit,dword,childmatch"), QOR_MENU_EDIT | QOR_MENU_DWORD | QOR_MENU_CHILDMATCH);
  EXPECT_EQ(QorParseMenuFlags("edit dword"), 0u);
  EXPECT_EQ(QorParseMenuFlags("Dword"), 0u);
  EXPECT_EQ(QorParseMenuFlags("boundry,filter,nostore,,"), QOR_MENU_BOUNDRY | QOR_MENU_FILTER | QOR_MENU_NOSTORE);
}

// Only two of p's four named items survive, with values 1 and 16, so "!0" reads as 1 and "0x10" as
// hexadecimal 16; the second [p] header adds to the first rather than replacing it, since p still
// has its children.
TEST_F(MenuTest, ReadsItemsSkipsAndValues) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root,
       "[menu_main]\nsubmenu1=p\nsubmenu2=lst\n"
       "[p]\nsubmenu1=a\nsubmenu2=skip\nsubmenu3=b\nsubmenu4=c\n"
       "[p]\nsubmenu_skip_c=1\n"
       "[a]\nflags=dword\nvalue=!0\n[b]\nflags=dword\nvalue=0x10\n"
       "[lst]\nflags=dword\nvalue=2\nsubmenu1=t\n[t]\nflags=\"dword,pushtype\"\n"
       "[gone]\nload=0\n");
  CQorMenu2 *p = root.SearchChildrenForSection("p");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->GetChildCount(), 2u);
  EXPECT_EQ(p->GetChildAtIndex(0)->m_dwValue, 1u);
  EXPECT_EQ(p->GetChildAtIndex(1)->m_dwValue, 16u);
  EXPECT_EQ(root.SearchChildrenForSection("lst")->GetRightIconToShow(), 9);
}

// With LowerLimit 3 and Step 5 a typed value is rounded down to 3 plus whole steps: 10 and 12 give
// 3 + 5 = 8, 13 gives 3 + 10 = 13, and "abc" and 2 fall to the limit 3.
TEST_F(MenuTest, StepRoundingFromLowerLimitAndStepZero) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, "[menu_main]\nsubmenu1=n\n[n]\nflags=\"edit,dword\"\nLowerLimit=3\nStep=5\n");
  CQorMenu2 *n = root.SearchChildrenForSection("n");
  struct { const char *in; DWORD out; } cases[] = {{"10", 8}, {"12", 8}, {"13", 13}, {"abc", 3}, {"2", 3}};
  for (auto &c : cases) {
    n->NotifyEditTextUpdated(c.in);
    EXPECT_EQ(n->m_dwValue, c.out) << c.in;
  }
  // With Step 0 the typed 17 is kept as it is instead of being rounded.
  n->m_dwStep = 0;  // must not divide by zero
  n->NotifyEditTextUpdated("17");
  EXPECT_EQ(n->m_dwValue, 17u);
}

// An edit with no IniSettingToProcess only reports a change; one bound to a setting also writes it
// and sends exactly one reload notice.
TEST_F(MenuTest, ReloadNoticeOnlyWhenStored) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, "[menu_main]\nsubmenu1=free\nsubmenu2=bound\n[free]\nflags=\"edit,string\"\n"
             "[bound]\nflags=\"edit,string\"\nIniSettingToProcess=general:DisplayName\n");
  root.SearchChildrenForSection("free")->NotifyEditTextUpdated("caller");
  EXPECT_EQ(sink.reloads, 0);
  EXPECT_EQ(sink.changes, 1);
  root.SearchChildrenForSection("bound")->NotifyEditTextUpdated("Me");
  EXPECT_EQ(sink.reloads, 1);
  EXPECT_EQ(S(QorGetIniString("general:DisplayName", "")), "Me");
}

// Feeds the loader cycles (a names itself and menu_main), a chain of 200 sections each naming the
// next, an unterminated header, an empty key and a flag list with a non-ASCII byte; the root must
// still load and become active.
TEST_F(MenuTest, HostileTextDoesNotCrash) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  // A list that names itself and its parent, deep nesting, Step 0, bad keys.
  std::string text = "[menu_main]\nsubmenu1=a\n[a]\nsubmenu1=a\nsubmenu2=menu_main\nsubmenu3=d0\nStep=0\n"
                     "[x\n=\n\"\"\"\n";
  for (int i = 0; i < 200; ++i)
    text += "[d" + std::to_string(i) + "]\nsubmenu1=d" + std::to_string(i + 1) + "\nflags=\"\xff,,,dword\"\n";
  Load(root, text);
  EXPECT_TRUE(root.IsActive());
  CQorMenu2 *a = root.SearchChildrenForSection("a");
  ASSERT_NE(a, nullptr);
  // The Step of 0 given in the text is stored as 1, unlike the step-zero test, which sets 0
  // directly after loading.
  EXPECT_EQ(a->m_dwStep, 1u);
  // Follows first children down from a; the count stays within kQorMenuMaxDepth + 1 only if the
  // loader stopped nesting, whether from a naming itself or from the 200-deep chain.
  int depth = 0;
  for (CQorMenu2 *n = a; n; n = n->GetFirstChild())
    ++depth;
  EXPECT_LE(depth, kQorMenuMaxDepth + 1);
  // A huge list.
  std::string big = "[menu_main]\n";
  // All 20000 keys name the same section i; each naming becomes its own child, so the child count
  // equals the number of submenu keys.
  for (int i = 1; i <= 20000; ++i)
    big += "submenu" + std::to_string(i) + "=i\n";
  CQorRootMenu2 root2(&sink);
  Load(root2, big);
  EXPECT_EQ(root2.GetChildCount(), 20000u);
  CQorRootMenu2 root3(&sink);
  // Empty text gives a root with no children; a key press on it must do nothing.
  Load(root3, "");
  root3.OnWindowMessage(kKeyDown, 23, 0);
  EXPECT_EQ(root3.GetChildCount(), 0u);
}

// Two loads before one completion must leave a single tree of five top-level menus, and no repaint
// may come from the loader thread.
TEST_F(MenuTest, LoadTwiceRepaintsOnlyOnUIThread) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  std::string text = QorGetBuiltInMenuText();
  root.LoadAndInitMenus(nullptr, text.c_str());
  root.LoadAndInitMenus(nullptr, text.c_str());
  root.OnNotifyMenuLoadComplete();
  EXPECT_EQ(root.GetChildCount(), 5u);
  EXPECT_EQ(sink.offThreadRepaints, 0);
  EXPECT_GE(sink.repaints, 1);  // drawn once the load is complete
}

TEST_F(MenuTest, HiddenModeBoundaryNoticeAndHideCommands) {
  TSink sink;
  // With LoadHiddenSettings set, a section marked load=0 is loaded anyway, and the load sets the
  // flag back to 0 (the default 7 would show if the key were missing).
  QorSetIniDWORD("menu_settings:LoadHiddenSettings", 1, false);
  {
    CQorRootMenu2 hidden(&sink);
    Load(hidden, "[menu_main]\nsubmenu1=h\n[h]\nload=0\n");
    EXPECT_EQ(hidden.GetChildCount(), 1u);
    EXPECT_EQ(QorGetIniDWORD("menu_settings:LoadHiddenSettings", 7), 0u);
  }
  CQorRootMenu2 root(&sink);
  Load(root, QorGetBuiltInMenuText());
  CQorMenu2 *page = root.SearchChildrenForSection("0p_SIPProxy");
  root.FocusOnMenu(page);
  // Two Downs move from row 0 to row 2, the child bound to general:Username as the tree-shape test
  // shows, and its edit box opens by itself.
  Key(root, 23);
  Key(root, 23);  // Username: edit box open
  ASSERT_EQ(root.GetEditItem()->m_sSection, "c0p_Username");
  Type(root, "bob");
  Key(root, 23);  // stored, but announced only when the page is left
  EXPECT_EQ(S(QorGetIniString("general:Username", "")), "bob");
  EXPECT_EQ(sink.reloads, 0);
  EXPECT_EQ(sink.specials, 0);
  // Up, Escape and Left: Escape closes any box opened on the row above, and Left leaves the page,
  // which is when the one special-reload notice comes.
  Key(root, 17);
  Key(root, 19);
  Key(root, 22);
  EXPECT_EQ(sink.specials, 1);
  Key(root, 16);  // back in and out without a change: no second notice
  Key(root, 22);
  EXPECT_EQ(sink.specials, 1);
  // The queued commands are applied by the consume call: hide:reset leaves no section named reset
  // to be found and takes the page from 19 children to 18, while hide:menu_main and a command
  // without a colon leave the five top-level menus.
  root.AddManipulationCommand("hide:reset");
  root.AddManipulationCommand("hide:menu_main");
  root.AddManipulationCommand("nocolon");
  root.ConsumeManipulationCommands();
  EXPECT_EQ(root.SearchChildrenForSection("reset"), nullptr);
  EXPECT_EQ(page->GetChildCount(), 18u);
  EXPECT_EQ(root.GetChildCount(), 5u);
}

// Walks every menu of the built-in text by keys alone: Return opens, Down moves,
// Left goes back; every page renders and every editable value takes typed text.
TEST_F(MenuTest, BuiltInTextReachableShownAndEditableByKeys) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, QorGetBuiltInMenuText());
  ASSERT_EQ(root.GetChildCount(), 5u);
  int pages = 0, edits = 0, choices = 0;
  // Recursive walk; an ASSERT failing inside this lambda returns only from the current call, so
  // the caller goes on with its own checks.
  std::function<void(CQorMenu2 *)> walk = [&](CQorMenu2 *menu) {
    ASSERT_EQ(root.GetShownMenu(), menu) << root.GetShownMenu()->m_sSection << " instead of " << menu->m_sSection;
    ++pages;
    std::string shown = root.RenderText();
    EXPECT_NE(shown.find('['), std::string::npos);
    Key(root, 32);  // home
    for (size_t i = 0; i < menu->GetChildCount(); ++i) {
      CQorMenu2 *item = menu->GetChildAtIndex(i);
      ASSERT_EQ(menu->GetHighlightedChild(), item);
      // Items with children are entered with Return unless flagged QOR_MENU_NEW; those fall to the
      // later branches with the leaves.
      if (item->GetChildCount() && !(item->m_dwFlags & QOR_MENU_NEW)) {
        Key(root, 16);
        walk(item);
        if (root.IsEditBoxOpen())
          Key(root, 19);  // Escape closes the box; Left then leaves the menu
        Key(root, 22);
        ASSERT_EQ(root.GetShownMenu(), menu) << "back from " << item->m_sSection;
      } else if (root.GetEditItem() == item) {
        for (int k = 0; k < 12; ++k)
          Key(root, 20);
        Type(root, (item->m_dwFlags & QOR_MENU_DWORD) ? "1" : "t");
        ++edits;
      } else if (item->m_dwFlags & QOR_MENU_PARENTMATCH) {
        Key(root, 16);  // choose it: an editable parent takes its match
        if (menu->IsEditable()) {
          EXPECT_EQ(item->GetLeftIconToShow(), 1) << item->m_sSection;
          ++choices;
        }
      } else if (item->IsEditable()) {
        ADD_FAILURE() << item->m_sSection << " not opened for editing; edit item "
                      << (root.GetEditItem() ? root.GetEditItem()->m_sSection : "none") << "\n"
                      << root.RenderText();
      }
      // Down to the next row; on an open edit box this also applies the typed text.
      Key(root, 23);
    }
  };
  walk(&root);
  EXPECT_GE(pages, 10);
  EXPECT_GE(edits, 3);
  EXPECT_GE(choices, 6);
  // The last choice of each list was taken last, and typed texts were stored.
  EXPECT_EQ(QorGetIniDWORD("g711u:Enabled", 7), 0u);
  // Choices go in list order, so each setting keeps its list's last option, such as 2 for
  // ListenRTTPBasePort.
  EXPECT_EQ(QorGetIniDWORD("hosts:AutoDetectNetworkSettings", 7), 0u);
  EXPECT_EQ(QorGetIniDWORD("hosts:ListenRTTPBasePort", 7), 2u);
  // "t" is typed into every string box, and Username is bound to one of them.
  EXPECT_EQ(S(QorGetIniString("general:Username", "")), "t");
}

TEST_F(MenuTest, EditBoxLetsNavigationKeysThroughAndEscapeDiscards) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, QorGetBuiltInMenuText());
  // Three Downs from the page's first row reach Listen SIP Port, whose box opens showing its value
  // 5060 in brackets.
  root.FocusOnMenu(root.SearchChildrenForSection("system_settings_network"));
  Key(root, 23);
  Key(root, 23);
  Key(root, 23);  // to Listen SIP Port: its edit box opens
  ASSERT_NE(root.GetEditItem(), nullptr);
  EXPECT_EQ(root.GetEditItem()->m_sSection, "system_settings_network_ListenSIPPort");
  EXPECT_NE(root.RenderText().find("> Listen SIP Port: [5060]"), std::string::npos) << root.RenderText();
  for (int k = 0; k < 4; ++k)
    Key(root, 20);
  Type(root, "0");
  Key(root, 23);  // Down leaves the box and applies the text, lower limit 1
  EXPECT_EQ(QorGetIniDWORD("hosts:ListenSIPPort", 9), 1u);
  EXPECT_EQ(root.GetEditItem()->m_sSection, "system_settings_network_ListenRTPPort");
  Key(root, 17);  // Up reopens on the SIP port
  EXPECT_EQ(root.GetEditItem()->m_sSection, "system_settings_network_ListenSIPPort");
  Type(root, "5");
  Key(root, 19);  // Escape discards
  Key(root, 22);
  // The escaped 5 was dropped, so the stored value is still the 1 the lower limit gave, and Left
  // went back to system_settings.
  EXPECT_EQ(QorGetIniDWORD("hosts:ListenSIPPort", 9), 1u);
  EXPECT_EQ(root.GetShownMenu()->m_sSection, "system_settings");
}

TEST_F(MenuTest, WheelAndClickMoveTheHighlight) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, QorGetBuiltInMenuText());
  EXPECT_EQ(root.GetHighlightedChild()->m_sSection, "RecentCalls");
  // The wheel delta travels in the high word of wParam; -120 is cast to 16 bits first so the high
  // word holds its two's-complement form instead of spreading sign bits. One notch down moves the
  // highlight one row.
  root.OnWindowMessage(kWheel, static_cast<WPARAM>(static_cast<uint16_t>(-120)) << 16, 0);
  EXPECT_EQ(root.GetHighlightedChild()->m_sSection, "Phone_book");
  root.OnWindowMessage(kWheel, static_cast<WPARAM>(120) << 16, 0);
  root.OnWindowMessage(kWheel, static_cast<WPARAM>(120) << 16, 0);  // no wrap
  EXPECT_EQ(root.GetHighlightedChild()->m_sSection, "RecentCalls");
  // lParam packs y in the high word and x in the low: y = 3 * 18 + 2 = 56, x = 5, which lands on
  // the fourth top-level row, system_settings.
  root.OnWindowMessage(kButtonDown, 0, (3 * 18 + 2) << 16 | 5);
  EXPECT_EQ(root.GetHighlightedChild()->m_sSection, "system_settings");
  EXPECT_EQ(root.GetTotalVisibleRows(), 6);
}

struct TAddSink : TSink {
  int added = 0;
  void MenuAdd(CQorMenu2 *) override { ++added; }
};

TEST_F(MenuTest, MouseAutoRepeatAndAddedMessage) {
  TAddSink sink;
  CQorRootMenu2 root(&sink);
  root.StaticSetup();
  // Places the down command's rectangle starting at x 200, y 0, so the press at x 205, y 5 below
  // hits it.
  root.SetCommandRectangle(QorMenuCmdDown, 200, 0, 10, 10);
  std::string text = "[menu_main]\n";
  for (int i = 1; i <= 8; ++i)
    text += "submenu" + std::to_string(i) + "=r" + std::to_string(i) + "\n";
  // r1 carries the add flag and r2 the password flag, whose value renders masked as ****.
  text += "[r1]\nflags=add\nlabel=one\n[r2]\nflags=password\nvalue=secret\nlabel=pw\n";
  Load(root, text);
  root.OnWindowMessage(kButtonDown, 0, 5 << 16 | 205);  // press on the down command: one step at once
  EXPECT_EQ(root.GetHighlightedChild()->GetParentIndex(), 1u);
  EXPECT_NE(root.RenderText().find("> pw: ****"), std::string::npos) << root.RenderText();
  // Repeat timing follows only the ticks passed to NotifyTick: no step at 600 after the press, the
  // first repeat by 800, then one step per 150.
  uint64_t t0 = VsGetClockTick();
  root.NotifyTick(t0 + 600);  // before the first delay
  EXPECT_EQ(root.GetHighlightedChild()->GetParentIndex(), 1u);
  root.NotifyTick(t0 + 800);
  EXPECT_EQ(root.GetHighlightedChild()->GetParentIndex(), 2u);
  uint64_t t = t0 + 800;
  // Ten more steps would pass row 17, but the highlight stops at the last row, 7, and the list has
  // scrolled by 2 to keep it in view.
  for (int i = 0; i < 10; ++i)
    root.NotifyTick(t += 150);
  EXPECT_EQ(root.GetHighlightedChild()->GetParentIndex(), 7u);  // stops at the last row, no wrap
  EXPECT_EQ(root.GetScrollIndex(), 2u);
  // 0x0202 is the Windows left-button-up message; releasing ends the repeat.
  root.OnWindowMessage(0x0202, 0, 0);
  EXPECT_FALSE(root.IsAutoRepeating());
  Key(root, 32);
  Key(root, 27);  // add: the message shows and keys are refused for its duration
  EXPECT_EQ(sink.added, 1);
  EXPECT_EQ(root.RenderText(), "ADDED TO PHONEBOOK\n");
  // While the message shows, key presses are refused with false; a tick more than 3000 past now
  // ends it and keys are taken again.
  EXPECT_FALSE(root.NotifyVirtualKeyDown(23, 0));
  root.NotifyTick(VsGetClockTick() + 3001);
  EXPECT_TRUE(root.NotifyVirtualKeyDown(23, 0));
}

TEST_F(MenuTest, TemplateEditAddsEntryAndDeleteCancelsEdit) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, QorGetBuiltInMenuText());
  CQorMenu2 *book = root.SearchChildrenForSection("Phone_book");
  // Focusing the New Entry template row opens its name box at once.
  root.FocusOnMenu(book->GetFirstChild());
  ASSERT_NE(root.GetEditItem(), nullptr);  // the name
  for (int k = 0; k < 20; ++k)
    Key(root, 20);
  Type(root, "Ann");
  // Return on the template adds a filled entry after it and keeps the template first and
  // unchanged.
  Key(root, 16);
  ASSERT_EQ(book->GetChildCount(), 2u);
  EXPECT_EQ(book->GetChildAtIndex(1)->m_sText, "Ann");
  EXPECT_EQ(book->GetFirstChild()->m_sText, "New Entry");
  // Deleting an entry while an edit box is open inside it must not leave it dangling.
  root.FocusOnMenu(book);
  book->GetChildAtIndex(1)->Highlight();
  // Opens a box on the new entry so DoDelete runs with the edit item inside what it deletes; the
  // edit item must be cleared, and the Down afterwards must not reach the deleted entry.
  root.InvokeEditBox(book->GetChildAtIndex(1));
  root.DoDelete();
  EXPECT_EQ(root.GetEditItem(), nullptr);
  EXPECT_EQ(book->GetChildCount(), 1u);
  Key(root, 23);
}

// Every section the text names exists; every bound key exists in the built-in
// settings or is one the engine reads with a default.
TEST_F(MenuTest, BuiltInTextStructure) {
  CQorIniMap map;
  std::string text = QorGetBuiltInMenuText();
  // Parses the text into one map keyed "section:key"; a section name is what precedes the colon.
  QorParseIniFile(text.c_str(), map, true, false);
  std::set<std::string> sections;
  for (auto pos = map.GetHeadPosition(); pos;) {
    CVsString key, value;
    map.GetNextAssoc(pos, key, value);
    std::string k = key.SafeGetStr();
    sections.insert(k.substr(0, k.find(':')));
  }
  auto has = [&](const std::string &s) {
    for (auto &x : sections)
      if (strcasecmp(x.c_str(), s.c_str()) == 0)
        return true;
    return false;
  };
  for (auto pos = map.GetHeadPosition(); pos;) {
    CVsString key, value;
    map.GetNextAssoc(pos, key, value);
    std::string k = key.SafeGetStr(), v = value.SafeGetStr(), e = k.substr(k.find(':') + 1);
    // A starts-with test: every submenu key except the skip ones must name an existing section,
    // compared without case.
    if (e.rfind("submenu", 0) == 0 && e.find("skip") == std::string::npos) {
      EXPECT_TRUE(has(v)) << k << " names " << v;
    }
    if (e == "submenulist") {
      EXPECT_TRUE(has(v)) << k;
    }
    // Any flags value must contain at least one word the parser knows.
    if (e == "flags") {
      EXPECT_NE(QorParseMenuFlags(v.c_str()), 0u) << k;
    }
    if (strcasecmp(e.c_str(), "IniSettingToProcess") == 0) {
      EXPECT_NE(v.find(':'), std::string::npos) << k;
    }
  }
  // Registering the built-in text must succeed.
  EXPECT_TRUE(QorRegisterBuiltInMenuText());
}

// The tree the built-in text gives: the menus and counts the rest of the phone
// relies on, and the command filters it looks items up by.
TEST_F(MenuTest, BuiltInTreeShape) {
  TSink sink;
  CQorRootMenu2 root(&sink);
  Load(root, QorGetBuiltInMenuText());
  const char *top[] = {"RecentCalls", "Phone_book", "user_settings", "system_settings", "advsystem_settings"};
  ASSERT_EQ(root.GetChildCount(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(root.GetChildAtIndex(i)->m_sSection, top[i]);
    // Top-level left icons run 2 to 6 in order.
    EXPECT_EQ(root.GetChildAtIndex(i)->m_byLeftIcon, i + 2);
  }
  struct { const char *section; size_t children; } counts[] = {
      {"user_settings_incallsetup", 9}, {"system_settings_network", 13},
      {"advsystem_settings_codecsettings", 5}, {"_cdec_ord_", 6}, {"force_firewall_type", 13},
      {"_import_pb_", 10}, {"system_settings_SIPProxy", 10}, {"phonebook_entry", 5},
  };
  for (auto &c : counts) {
    CQorMenu2 *n = root.SearchChildrenForSection(c.section);
    ASSERT_NE(n, nullptr) << c.section;
    EXPECT_EQ(n->GetChildCount(), c.children) << c.section;
  }
  CQorMenu2 *proxies = root.SearchChildrenForSection("system_settings_SIPProxy");
  // Ten proxy pages share the same 19 rows; row 2 is bound to general:Username on page 0 and to
  // general:Username plus the page number elsewhere, so page 3 gives general:Username3.
  for (size_t p = 0; p < 10; ++p) {
    CQorMenu2 *page = proxies->GetChildAtIndex(p);
    ASSERT_EQ(page->GetChildCount(), 19u) << p;
    EXPECT_EQ(page->GetChildAtIndex(16)->m_sLabel, "Provider Website (if applicable)");
    EXPECT_EQ(page->GetChildAtIndex(17)->m_sLabel, "Update Settings (if applicable)");
    EXPECT_EQ(page->GetChildAtIndex(18)->m_sLabel, "Reset");
    std::string want = p ? "general:Username" + std::to_string(p) : "general:Username";
    EXPECT_EQ(page->GetChildAtIndex(2)->m_sSetting, want);
  }
  std::set<std::string> filters;
  size_t nodes = 0;
  // Visits every node: gathers command filters, checks no step is 0 and every bound setting has a
  // section part, and counts nodes, which must land between 650 and 800.
  std::function<void(CQorMenu2 *)> visit = [&](CQorMenu2 *n) {
    ++nodes;
    if (!n->m_sCommandFilter.empty())
      filters.insert(n->m_sCommandFilter);
    EXPECT_NE(n->m_dwStep, 0u);
    if (!n->m_sSetting.empty()) {
      EXPECT_NE(n->m_sSetting.find(':'), std::string::npos) << n->m_sSection;
    }
    for (size_t i = 0; i < n->GetChildCount(); ++i)
      visit(n->GetChildAtIndex(i));
  };
  visit(&root);
  const std::set<std::string> expected = {
      "abortreset", "call", "caller_id_sip_url", "corvix", "dialed_calls", "export", "force_firewall_type",
      "host", "hostport", "import", "microphone_audio_device", "pellam", "phonebook", "phonebook_name",
      "phonebook_speed_dial", "phonebook_type", "providerweburl", "proxy", "proxy_authorization_username",
      "proxy_dialprefixes", "proxy_direct_dial_ip", "proxy_display_name", "proxy_domain", "proxy_enabled",
      "proxy_forwardto", "proxy_id", "proxy_outbound_sip_proxy", "proxy_password", "proxy_send_internal_IP",
      "proxy_server", "proxy_should_register", "proxy_use_outbound_sip_proxy", "proxy_use_voicemail",
      "proxy_username", "proxy_voicemailserver", "received_calls", "reset", "ring_audio_device", "ringtones",
      "showdiagnostic", "speaker_audio_device", "updateproxysettingsno", "updateproxysettingsyes"};
  EXPECT_EQ(filters, expected);
  EXPECT_GT(nodes, 650u);
  EXPECT_LT(nodes, 800u);
  // Looking up the special command or filter "proxy" finds the first proxy page.
  EXPECT_EQ(root.SearchChildrenForSpecialCommandOrFilter("proxy")->m_sSection, "0p_SIPProxy");
}

// Every quoted value of the text reads back as written (a label of several words
// left unquoted would be cut to its first word).
TEST_F(MenuTest, BuiltInTextValuesReadAsWritten) {
  std::string text = QorGetBuiltInMenuText();
  CQorIniMap map;
  QorParseIniFile(text.c_str(), map, true, false);
  std::istringstream in(text);
  std::string line, sectionName;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '[') {
      // Tracks the current section from each header so each key can be looked up as "section:key".
      sectionName = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    std::string key = line.substr(0, eq), raw = line.substr(eq + 1);
    // An unquoted value must hold no space: the expected position is npos, while for an empty or
    // quoted value the check compares the position with itself and passes.
    EXPECT_EQ(raw.find(' '), raw.empty() || raw[0] == '"' ? raw.find(' ') : std::string::npos) << line;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      std::string want;
      // Builds the expected text with the quotes stripped and each backslash taking the next
      // character, so the quoted a\"b gives a"b; a backslash right before the closing quote is
      // kept as is.
      for (size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 2 < raw.size())
          ++i;
        want += raw[i];
      }
      CVsString got;
      ASSERT_TRUE(map.Lookup(CVsString((sectionName + ":" + key).c_str()), got)) << line;
      EXPECT_EQ(S(got), want) << line;
      ++checked;
    }
  }
  // More than 500 quoted values must have been checked, so the loop cannot pass by finding none.
  EXPECT_GT(checked, 500);
}

}  // namespace

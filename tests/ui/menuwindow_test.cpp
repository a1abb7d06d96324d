// The menu window on a private X server: geometry, shape and nine-segment
// background, resizing, dragging and closing; the menus drawn in it (rows,
// highlight bar, scroll column) checked against the drawing rules; mouse input
// (hover, click, double click, wheel) through window messages; and one pass
// with xdotool: the wheel, and a value typed into the edit box that lands in
// the settings store while Escape discards.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "gtk_xvfb.h"
#include "portability/gdi.h"
#include "portability/registry.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/text.h"
#include "portability/window.h"
#include "tests/xvfb_tools.h"
#include "ui/menus/qormenu2.h"
#include "ui/menus/qormenuskin.h"
#include "ui/menus/qormenutext.h"
#include "ui/menuwindow/qormenuwindow.h"

namespace {

std::string g_home;
using gtk_xvfb::PumpUntil;
using xvfb_tools::RunTool;

// The window layer on a private X server with a settings store in a
// temporary HOME, removed at the end.
class XServer : public gtk_xvfb::Environment {
 public:
  XServer() : Environment("menuwindow_test", nullptr, MakeHome, {"-br"}, "1280x1024x24") {}
  void SetUp() override {
    Environment::SetUp();
    if (!gtk_xvfb::g_haveX)
      return;
    CQorSettingsStore &store = QorSettingsStore();
    store.SetOverrideKeyPath(nullptr);
    store.SetProgramDirectory(g_home.c_str());
    store.SetQuestionHandler(nullptr);
    store.LoadIni(0);
  }
  void TearDown() override {
    if (!gtk_xvfb::g_haveX)
      return;
    Environment::TearDown();
    std::string qorrc = g_home + "/.Qorrc";
    unlink(qorrc.c_str());
    unlink((qorrc + ".new").c_str());
    unlink((qorrc + ".lock").c_str());
    rmdir(g_home.c_str());
  }

 private:
  static void MakeHome() {
    char tmpl[] = "/tmp/menuwindow_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    g_home = tmpl;
    setenv("HOME", g_home.c_str(), 1);
  }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

void Pump() {
  PumpUntil([] { return false; }, 50);
}

LPARAM At(int x, int y) { return LPARAM((uint32_t(x) & 0xFFFFu) | ((uint32_t(y) & 0xFFFFu) << 16)); }

// The component's part, as the menu handler and the widget sink would do it.
struct THost : IQorMenuWindowHost, IQorMenu2Sink, IQorUIElementSink {
  CQorRootMenu2 root{this};
  CQorMenuWindow *window = nullptr;
  std::string toolTip;
  int released = 0, repaints = 0;
  bool closing = false;

  bool IsMenuWindowHostClosing() override { return closing; }
  bool IsMenuWindowHostShuttingDown() override { return false; }
  bool IsRunningHeadless() override { return false; }
  bool UseAlternativeColour() override { return false; }
  IQorUIElementSink *GetMenuWindowElementSink() override { return this; }
  CQorHotSpotBitmapMask *MakeMenuWindowHotSpotMask(uint32_t) override { return nullptr; }
  void ReleaseMenuWindowButtons() override { ++released; }
  void ChangeMenuWindowToolTip(const std::string &, const std::string &text) override { toolTip = text; }
  CQorRootMenu2 *GetMenuWindowRootMenu() override { return &root; }
  LRESULT NotifyMenuHandlerParentWindowMessage(UINT m, WPARAM w, LPARAM l, bool &passOn) override {
    return root.NotifyParentWindowMessage(m, w, l, passOn);
  }
  void NotifyMenuHandlerPaint(HDC dc, HDC dc2) override { root.NotifyPaint(dc, dc2); }
  bool NotifyMenuHandlerMouseButtonDown(int x, int y) override { return root.NotifyMouseButtonDown(x, y); }
  bool NotifyMenuHandlerMouseButtonUp(int x, int y) override { return root.NotifyMouseButtonUp(x, y); }
  void NotifyMenuHandlerMouseMove(int x, int y) override { root.NotifyMouseMove(x, y); }
  bool NotifyMenuHandlerMouseDoubleClick(int x, int y) override { return root.NotifyMouseDoubleClick(x, y); }
  bool NotifyMenuHandlerMouseWheel(WPARAM w, int, int) override {
    return root.IsActive() && root.NotifyMouseWheel(static_cast<short>((w >> 16) & 0xFFFF));
  }
  bool NotifyMenuHandlerVirtualKeyDown(UINT key, DWORD flags) override {
    if (root.IsEditBoxOpen() && root.OnEditWindowVirtualKeyDown(key, flags))
      return true;
    return root.NotifyVirtualKeyDown(key, flags);
  }
  bool NotifyMenuHandlerVirtualKeyUp(UINT, DWORD) override { return false; }
  bool NotifyMenuHandlerChar(UINT ch) override { return root.NotifyChar(ch); }
  void NotifyMenuHandlerWindowActivate(UINT s, bool m, HWND o) override { root.NotifyWindowActivate(s, m, o); }

  std::string MenuGetProxyDomainNameFromProxyID(DWORD) override { return ""; }
  std::string MenuGetPhoneTypeFromPhoneTypeID(DWORD) override { return ""; }
  void MenuInvokeSpecialCommand(CQorMenu2 *, const std::string &) override {}
  bool MenuProcessSpecialInputFilter(std::string &, const std::string &) override { return true; }
  void MenuNotifyReloadSettings() override {}
  void MenuNotifyReloadSpecial(CQorMenu2 *) override {}
  void MenuChanged(CQorMenu2 *) override {}
  void MenuNotifyRepaint() override {
    ++repaints;
    if (window)
      window->NotifyMenuWindowRepaint();
  }
  void MenuAdd(CQorMenu2 *) override {}
  void MenuCall(CQorMenu2 *) override {}

  void NotifyRepaint(HWND, bool) override {
    if (window)
      window->NotifyMenuWindowRepaint();
  }
  void NotifyRepaintArea(CQorRectangle, HWND) override {}
  void NotifyEvent(uint32_t id, uint32_t value) override {
    if (window)
      window->NotifyMenuWindowEvent(id, value);
  }
  HCURSOR RequestHyperlinkCursor(uint32_t) override { return nullptr; }
};

// A picture as 24-bit rows, top row first.
struct TImage {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  COLORREF At(int x, int y) const {
    const uint8_t *p = &px[size_t(y) * Stride() + size_t(x) * 3];
    return RGB(p[2], p[1], p[0]);
  }
  size_t Stride() const { return (size_t(w) * 3 + 3) & ~size_t(3); }
  bool Dark(int x, int y) const {
    COLORREF c = At(x, y);
    return GetRValue(c) < 110 && GetGValue(c) < 110 && GetBValue(c) < 110;
  }
  // Dark pixels in [x0, x1) x [y0, y1).
  int DarkIn(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        n += Dark(x, y) ? 1 : 0;
    return n;
  }
};

TImage Read(HBITMAP b, int w, int h) {
  TImage img;
  img.w = w, img.h = h;
  img.px.assign(img.Stride() * size_t(h), 0);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  GetDIBits(nullptr, b, 0, UINT(h), img.px.data(), &bi, DIB_RGB_COLORS);
  return img;
}

// What the window composes, at its current size.
TImage Compose(CQorMenuWindow &win) {
  const int w = win.Width(), h = win.Height();
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = CreateCompatibleBitmap(dc, w, h);
  HGDIOBJ old = SelectObject(dc, b);
  win.NotifyMenuWindowRepaint();
  win.OnMenuWindowPaint(dc);
  SelectObject(dc, old);
  TImage img = Read(b, w, h);
  DeleteObject(b);
  DeleteDC(dc);
  return img;
}

const COLORREF kLcd = RGB(184, 197, 169), kBar = RGB(0, 0, 0);

class MenuWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_xvfb::g_haveX)
      GTEST_SKIP() << "Xvfb is not available";
    for (const char *k : {"menu_display_resize:width", "menu_display_resize:height", "menu_display:x",
                          "menu_display:y", "settings:ReregisterProxyInSeconds"})
      QorDeleteIni(k);
    host_.window = &win_;
    win_.LoadMenuWindowStaticSettings();
    ASSERT_TRUE(win_.CreateMenuWindowWindow());
    int dw = 0, dh = 0;
    win_.GetExtraSize(dw, dh);
    QorMenuStaticSetupFromSkin(&host_.root, win_.GetWindow(), dh);
    QorMenuSetupFromSkin(&host_.root, dw, dh, false);
    std::string text = QorGetBuiltInMenuText();
    host_.root.LoadAndInitMenus(nullptr, text.c_str());
    host_.root.OnNotifyMenuLoadComplete();
  }
  void TearDown() override {
    host_.window = nullptr;
    win_.DestroyMenuWindowWindow();
  }
  HWND W() { return win_.GetWindow(); }
  void Post(UINT m, WPARAM w, LPARAM l) {
    PostMessage(W(), m, w, l);
    Pump();
  }
  void Show() {
    win_.ShowMenuWindow(true);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(W()) != 0; }));
  }
  CQorMenu2 *Section(const char *name) { return host_.root.SearchChildrenForSection(name); }
  int RowTop(int k) const { return 55 + k * 18; }

  THost host_;
  CQorMenuWindow win_{&host_};
};

TEST_F(MenuWindowTest, OpensResizesDragsClosesAndKeepsItsSizeOnTheDesktop) {
  Show();
  RECT r{};
  ASSERT_TRUE(PumpUntil([&] {
    GetWindowRect(W(), &r);
    return r.right - r.left == 397 && r.bottom - r.top == 331;
  })) << r.left << "," << r.top << " " << r.right - r.left << "x" << r.bottom - r.top;
  EXPECT_EQ(275, r.left);
  EXPECT_EQ(0, r.top);
  // The shape leaves the rounded corners out and keeps the inside.
  CRegion *region = AsRegion(win_.GetRegion());
  ASSERT_TRUE(region && region->m_pRegion);
  EXPECT_FALSE(gdk_region_point_in(region->m_pRegion, 0, 0));
  EXPECT_TRUE(gdk_region_point_in(region->m_pRegion, 200, 160));
  EXPECT_TRUE(gdk_region_point_in(region->m_pRegion, 396 - 12, 330 - 12));

  // A press exactly on the hot spot's border starts nothing.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(397 - 20, 331 - 5));
  EXPECT_FALSE(win_.IsResizing());
  Post(WM_LBUTTONUP, 0, At(397 - 20, 331 - 5));
  // Dragging the corner far up-left stops at the base size, which is stored.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(392, 326));
  ASSERT_TRUE(win_.IsResizing());
  Post(WM_MOUSEMOVE, MK_LBUTTON, At(392 - 400, 326 - 400));
  Post(WM_LBUTTONUP, 0, At(392 - 400, 326 - 400));
  ASSERT_TRUE(PumpUntil([&] {
    GetWindowRect(W(), &r);
    return r.right - r.left == 247 && r.bottom - r.top == 201;
  })) << r.right - r.left << "x" << r.bottom - r.top;
  EXPECT_EQ(0u, QorGetIniDWORD("menu_display_resize:width", 99));
  EXPECT_EQ(0u, QorGetIniDWORD("menu_display_resize:height", 99));
  // The menus follow: six rows fit in the base area, thirteen in the enlarged one.
  EXPECT_EQ(6, host_.root.GetTotalVisibleRows());
  // Growing again gives the rows back, and the title buttons keep their distance
  // from the right edge.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(240, 195));
  Post(WM_MOUSEMOVE, MK_LBUTTON, At(240 + 150, 195 + 130));
  Post(WM_LBUTTONUP, 0, At(240 + 150, 195 + 130));
  Compose(win_);
  EXPECT_EQ(397, win_.Width());
  EXPECT_EQ(13, host_.root.GetTotalVisibleRows());
  EXPECT_EQ(221 + 150, win_.GetButton(2)->GetArea().x);

  // The title strip moves the window; the position is stored.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(100, 10));
  ASSERT_TRUE(win_.IsDragging());
  Post(WM_MOUSEMOVE, MK_LBUTTON, At(150, 50));
  Post(WM_LBUTTONUP, 0, At(150, 50));
  EXPECT_EQ(325u, QorGetIniDWORD("menu_display:x", 0));
  EXPECT_EQ(40u, QorGetIniDWORD("menu_display:y", 0));
  ASSERT_TRUE(PumpUntil([&] {
    GetWindowRect(W(), &r);
    return r.left == 325 && r.top == 40;
  })) << r.left << "," << r.top;

  // Hovering the close button shows its tip; closing by the window manager
  // and by the button only hides the window and releases the phone's buttons.
  Post(WM_MOUSEMOVE, 0, At(221 + 150 + 5, 28 + 5));
  EXPECT_EQ("Close", host_.toolTip);
  Post(WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(W()));
  EXPECT_EQ(1, host_.released);
  Show();
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(221 + 150 + 5, 28 + 5));
  Post(WM_LBUTTONUP, 0, At(221 + 150 + 5, 28 + 5));
  EXPECT_FALSE(IsWindowVisible(W()));
  EXPECT_EQ(2, host_.released);
  // While the application closes, clicks do nothing.
  Show();
  host_.closing = true;
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(221 + 150 + 5, 28 + 5));
  Post(WM_LBUTTONUP, 0, At(221 + 150 + 5, 28 + 5));
  EXPECT_TRUE(IsWindowVisible(W()));
  host_.closing = false;
}

TEST_F(MenuWindowTest, StoredExtraSizeIsKeptWithinTheDesktop) {
  // Any settings writer may store these; the window is sized from them.
  const struct {
    int width, height;
    int wantW, wantH;
  } cases[] = {{100000, -500, 1280, 201}, {-40, 70000, 247, 1024}, {20, 30, 267, 231}};
  for (const auto &c : cases) {
    win_.DestroyMenuWindowWindow();
    QorSetIniRectangle("menu_display_resize", CQorRectangle{0, 0, c.width, c.height}, false);
    ASSERT_TRUE(win_.CreateMenuWindowWindow());
    EXPECT_EQ(c.wantW, win_.Width()) << c.width;
    EXPECT_EQ(c.wantH, win_.Height()) << c.height;
  }
}

TEST_F(MenuWindowTest, DrawsRowsBarScrollColumnAndStretchedBackground) {
  Show();
  // The base picture, for the corners that are copied unscaled.
  HBITMAP base = LoadBitmap(nullptr, MAKEINTRESOURCE(240));
  TImage picture = Read(base, 247, 201);
  DeleteObject(base);

  CQorMenu2 *network = Section("system_settings_network");
  ASSERT_NE(nullptr, network);
  ASSERT_GE(network->GetChildCount(), 7u);
  host_.root.FocusOnMenu(network);
  host_.root.CancelEditBox();
  TImage img = Compose(win_);
  ASSERT_EQ(397, img.w);
  // The enlarged area (170 + 150 wide, 115 + 130 high) holds 13 rows; with the
  // base size it holds six. The corners of the stretched background are the
  // picture's own (where the menus draw nothing: above the caption, left of
  // the scroll column).
  for (int y = 0; y < 55; ++y)
    for (int x = 0; x < 110; ++x)
      if (y < 33 || x < 14) {
        ASSERT_EQ(picture.At(x, y), img.At(x, y)) << x << "," << y;
      }
  // The top-right corner moved right by the extra width, unscaled too.
  for (int y = 0; y < 28; ++y)
    for (int x = 150; x < 247; ++x)
      ASSERT_EQ(picture.At(x, y), img.At(x + 150, y)) << x << "," << y;
  // Highlighted first row: a bar in the entry colour up to the area's right edge.
  const int right = 46 + 170 + 150;
  EXPECT_EQ(kBar, img.At(right - 3, RowTop(0) + 8));
  EXPECT_EQ(kLcd, img.At(right - 3, RowTop(1) + 8));
  // Every shown row carries text, the caption too.
  for (int k = 0; k < 6; ++k)
    EXPECT_GT(img.DarkIn(62, RowTop(k), 200, RowTop(k) + 16), 10) << "row " << k;
  EXPECT_GT(img.DarkIn(15, 34, 159, 53), 10);

  // Back at the base size: six rows, a seventh child scrolls, the down arrow
  // is drawn at the bottom of the scroll column and no up arrow at its top.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(392, 326));
  Post(WM_MOUSEMOVE, MK_LBUTTON, At(392 - 150, 326 - 130));
  Post(WM_LBUTTONUP, 0, At(392 - 150, 326 - 130));
  img = Compose(win_);
  ASSERT_EQ(247, img.w);
  ASSERT_EQ(6, host_.root.GetTotalVisibleRows());
  for (int k = 0; k < 6; ++k)
    EXPECT_GT(img.DarkIn(62, RowTop(k), 200, RowTop(k) + 16), 10) << "row " << k;
  EXPECT_EQ(0, img.DarkIn(62, RowTop(6), 200, 170)) << "a seventh row was drawn";
  const int downTop = 55 + 99 - 16;
  EXPECT_TRUE(img.Dark(14 + 7, downTop + 5));   // the down arrow's tip row
  EXPECT_FALSE(img.Dark(14 + 3, 55 + 5 + 5));   // no up arrow
  EXPECT_EQ(kBar, img.At(216 - 3, RowTop(0) + 8));

  // The wheel moves the highlight down one row (and never wraps upwards).
  Post(WM_MOUSEWHEEL, WPARAM(uint16_t(int16_t(-WHEEL_DELTA))) << 16, At(100, 100));
  host_.root.CancelEditBox();
  img = Compose(win_);
  EXPECT_EQ(kLcd, img.At(216 - 3, RowTop(0) + 8));
  EXPECT_EQ(kBar, img.At(216 - 3, RowTop(1) + 8));
  Post(WM_MOUSEWHEEL, WPARAM(uint16_t(int16_t(WHEEL_DELTA))) << 16, At(100, 100));
  Post(WM_MOUSEWHEEL, WPARAM(uint16_t(int16_t(WHEEL_DELTA))) << 16, At(100, 100));
  EXPECT_EQ(network->GetFirstChild(), network->GetHighlightedChild());

  // A long label is cut with "..." inside its row: nothing dark spills
  // between the text's end and the right icon column.
  ASSERT_EQ(0, network->GetChildAtIndex(2)->GetRightIconToShow());
  EXPECT_EQ(0, img.DarkIn(46 + 170 - 16 + 1, RowTop(2), 46 + 170 - 16 + 3, RowTop(2) + 16));
}

TEST_F(MenuWindowTest, MouseClickHighlightsDoubleClickOpensAndCommandsRun) {
  Show();
  host_.root.ShowMainMenu();
  CQorMenu2 *main = host_.root.GetShownMenu();
  ASSERT_GE(main->GetChildCount(), 5u);
  // A click on the third row highlights it.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(100, RowTop(2) + 8));
  Post(WM_LBUTTONUP, 0, At(100, RowTop(2) + 8));
  EXPECT_EQ(main->GetChildAtIndex(2), main->GetHighlightedChild());
  // A double click on the second row opens it as a menu.
  Post(WM_LBUTTONDBLCLK, MK_LBUTTON, At(100, RowTop(1) + 8));
  Post(WM_LBUTTONUP, 0, At(100, RowTop(1) + 8));
  EXPECT_EQ(main->GetChildAtIndex(1), host_.root.GetShownMenu());
  // The back command's bitmap (moved down with the window's extra height) goes back up.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(31 + 5, 171 + 130 + 5));
  Post(WM_LBUTTONUP, 0, At(31 + 5, 171 + 130 + 5));
  EXPECT_EQ(main, host_.root.GetShownMenu());
  EXPECT_EQ(main->GetChildAtIndex(1), main->GetHighlightedChild());
  // The down command moves one row; releasing stops the repeat.
  Post(WM_LBUTTONDOWN, MK_LBUTTON, At(14 + 5, 171 + 130 + 5));
  EXPECT_EQ(main->GetChildAtIndex(2), main->GetHighlightedChild());
  EXPECT_TRUE(host_.root.IsAutoRepeating());
  Post(WM_LBUTTONUP, 0, At(14 + 5, 171 + 130 + 5));
  EXPECT_FALSE(host_.root.IsAutoRepeating());
}

TEST_F(MenuWindowTest, XdotoolWheelAndTypingIntoTheEditBox) {
  if (!xvfb_tools::HaveTool("xdotool"))
    GTEST_SKIP() << "xdotool is not installed";
  Show();
  Compose(win_);
  std::string out;
  ASSERT_EQ(0, RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Menu$"}, &out));
  std::string id = out.substr(0, out.find('\n'));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(0, RunTool({"xdotool", "getwindowgeometry", id}, &out));
  EXPECT_NE(std::string::npos, out.find("Position: 275,0")) << out;
  EXPECT_NE(std::string::npos, out.find("Geometry: 397x331")) << out;

  // The wheel over the entry area moves the highlight.
  host_.root.ShowMainMenu();
  CQorMenu2 *main = host_.root.GetShownMenu();
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--window", id, "100", "100", "click", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return main->GetHighlightedChild() == main->GetChildAtIndex(1); }))
      << "highlight at " << (main->GetHighlightedChild() ? main->GetHighlightedChild()->GetParentIndex() : 99);

  // Arriving on an editable value opens the edit box with the value in it.
  CQorMenu2 *sip = Section("SIP_features");
  ASSERT_NE(nullptr, sip);
  host_.root.FocusOnMenu(sip);
  CQorMenu2 *reregister = Section("_regtmout_");
  ASSERT_EQ(reregister, host_.root.GetEditItem());
  HWND edit = host_.root.GetEditWindow();
  ASSERT_NE(nullptr, edit);
  char text[64] = {0};
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ("1800", text);
  const CQorRectangle &er = host_.root.GetEditRectangle();
  EXPECT_EQ(46 + 170 + 150, er.x + er.width);  // right-aligned in the area
  EXPECT_GE(er.width, 50);

  ASSERT_EQ(0, RunTool({"xdotool", "windowfocus", "--sync", id}));
  Pump();
  host_.root.NotifyTick();
  // Keys go to the entry; Return reaches the menu and stores the value.
  ASSERT_EQ(0, RunTool({"xdotool", "key", "BackSpace", "BackSpace", "BackSpace", "BackSpace"}));
  ASSERT_EQ(0, RunTool({"xdotool", "type", "30"}));
  ASSERT_EQ(0, RunTool({"xdotool", "key", "Return"}));
  ASSERT_TRUE(PumpUntil([&] { return QorGetIniDWORD("settings:ReregisterProxyInSeconds", 0) == 60; }))
      << QorGetIniDWORD("settings:ReregisterProxyInSeconds", 0);  // 30 is below the lower limit
  EXPECT_FALSE(host_.root.IsEditBoxOpen());
  // Down and Up from inside the box move through the menu and reopen it;
  // Escape throws the typed text away.
  ASSERT_EQ(0, RunTool({"xdotool", "key", "Down"}));
  ASSERT_TRUE(PumpUntil([&] { return sip->GetHighlightedChild() == sip->GetChildAtIndex(1); }));
  Pump();
  host_.root.NotifyTick();
  ASSERT_EQ(0, RunTool({"xdotool", "key", "Up"}));
  ASSERT_TRUE(PumpUntil([&] { return host_.root.GetEditItem() == reregister; }));
  Pump();
  ASSERT_EQ(0, RunTool({"xdotool", "type", "5"}));
  ASSERT_TRUE(PumpUntil([&] {
    char t[64] = {0};
    GetWindowText(edit, t, sizeof t);
    return std::string(t) == "605";
  }));
  ASSERT_EQ(0, RunTool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(PumpUntil([&] { return !host_.root.IsEditBoxOpen(); }));
  ASSERT_EQ(0, RunTool({"xdotool", "key", "Left"}));
  ASSERT_TRUE(PumpUntil([&] { return host_.root.GetShownMenu() == sip->GetParent(); }));
  EXPECT_EQ(60u, QorGetIniDWORD("settings:ReregisterProxyInSeconds", 0));
}

}  // namespace

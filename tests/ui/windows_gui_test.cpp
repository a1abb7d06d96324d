// The diagnostics and message windows on a private Xvfb: they open, move,
// resize, scroll and close as the user sees them; mouse input reaches the
// message window's buttons; links from server messages reach the browser
// launcher as one checked argument; a hundred thousand diagnostic lines keep
// the window responsive. The windows run in this process against a
// recording host; the last case runs them inside the phone window component.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vssystem.h"
#include "gtk_xvfb.h"
#include "portability/menu.h"
#include "portability/resource.h"
#include "portability/shell.h"
#include "portability/startup.h"
#include "portability/syscalls.h"
#include "portability/text.h"
#include "portability/window.h"
#include "settings/settings_fixture.h"
#include "ui/qorsipui.h"
#include "ui/windows/qordiagnosticswindow.h"
#include "ui/windows/qormessagewindow.h"
#include "xvfb_tools.h"

using xvfb_tools::RunTool;

namespace {

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new gtk_xvfb::Environment("ui_windows_gui_test", "xdotool"));

using gtk_xvfb::PumpUntil;

GtkWidget *WidgetOf(HWND hwnd) {
  CWindow *w = AsWindow(hwnd);
  return w ? w->m_pWidget : nullptr;
}

std::string Xid(HWND hwnd) {
  gdk_threads_enter();
  GtkWidget *w = WidgetOf(hwnd);
  unsigned long xid = w && w->window ? GDK_WINDOW_XID(w->window) : 0;
  gdk_threads_leave();
  return std::to_string(xid);
}

bool Viewable(HWND hwnd) {
  gdk_threads_enter();
  GtkWidget *w = WidgetOf(hwnd);
  bool v = w && w->window && gdk_window_is_viewable(w->window);
  gdk_threads_leave();
  return v;
}

// "x y width height" of the window as the X server has it.
std::string Geometry(HWND hwnd) {
  std::string out;
  RunTool({"xwininfo", "-id", Xid(hwnd)}, &out);
  auto field = [&](const char *name) {
    size_t at = out.find(name);
    return at == std::string::npos ? std::string("?") : std::to_string(atoi(out.c_str() + at + strlen(name)));
  };
  return field("Absolute upper-left X:") + " " + field("Absolute upper-left Y:") + " " + field("Width:") + " " +
         field("Height:");
}

// ---- A recording host ----------------------------------------------------------------

CQorDiagnosticsWindow *g_diagnostics = nullptr;
CQorMessageWindow *g_message = nullptr;

LRESULT DiagnosticsProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool passOn = true;
  MSG msg{hwnd, message, wParam, lParam, 0, {0, 0}};
  if (g_diagnostics)
    g_diagnostics->OnMessage(msg, passOn);
  return 0;
}

LRESULT MessageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool passOn = true;
  MSG msg{hwnd, message, wParam, lParam, 0, {0, 0}};
  if (g_message)
    g_message->OnMessage(msg, passOn);
  return 0;
}

class Host : public IQorWindowsHost, public IQorUIElementSink {
 public:
  ~Host() {
    if (m_hStaging)
      DeleteDC(m_hStaging);
    if (m_hMisc)
      DeleteDC(m_hMisc);
    if (m_hStagingBitmap)
      DeleteObject(m_hStagingBitmap);
  }
  bool IsShuttingDown() override { return false; }
  bool IsClosing() override { return false; }
  bool IsModal() override { return modal; }
  void SetModal(bool m) override { modal = m; }
  bool IsHeadless() override { return false; }
  HINSTANCE GetInstance() override { return nullptr; }
  std::vector<HWND> GetWindowsKeptClear() override { return keptClear; }
  WNDPROC GetWindowProc(uint32_t kind) override { return kind == 2 ? MessageProc : DiagnosticsProc; }
  void *GetCreationParameter() override { return this; }
  IQorUIElementSink *GetElementSink() override { return this; }
  HDC GetPaintStagingDC(HDC dc, int width, int height) override {
    if (!m_hStaging)
      m_hStaging = CreateCompatibleDC(dc);
    if (!m_hStagingBitmap || width != m_nWidth || height != m_nHeight) {
      HBITMAP b = CreateCompatibleBitmap(m_hStaging, width, height);
      SelectObject(m_hStaging, b);
      if (m_hStagingBitmap)
        DeleteObject(m_hStagingBitmap);
      m_hStagingBitmap = b;
      m_nWidth = width, m_nHeight = height;
    }
    return m_hStaging;
  }
  HDC GetMiscBitmapDC(HDC dc) override {
    if (!m_hMisc)
      m_hMisc = CreateCompatibleDC(dc);
    return m_hMisc;
  }
  CQorHotSpotBitmapMask *MakeHotSpotBitmapMask(HINSTANCE, uint32_t) override { return nullptr; }
  void OpenServerLink(const char *url) override { opened.push_back(url); }
  void CheckForMessages() override { ++checks; }
  int AskQuestion(HWND, const char *text, const char *, UINT style) override {
    questions.push_back(std::string(text) + " " + std::to_string(style));
    return answer;
  }
  void NotifyRepaint(HWND, bool) override {
    if (g_message)
      g_message->NotifyRepaint();
  }
  void NotifyRepaintArea(CQorRectangle, HWND) override { NotifyRepaint(nullptr, false); }
  void NotifyEvent(uint32_t id, uint32_t value) override {
    events.push_back(std::to_string(id) + "=" + std::to_string(value));
    if (g_message)
      g_message->NotifyEvent(id, value);
  }
  HCURSOR RequestHyperlinkCursor(uint32_t) override { return nullptr; }

  bool modal = false;
  std::vector<HWND> keptClear;
  int answer = 0, checks = 0;
  std::vector<std::string> opened, questions, events;

 private:
  HDC m_hStaging = nullptr, m_hMisc = nullptr;
  HBITMAP m_hStagingBitmap = nullptr;
  int m_nWidth = 0, m_nHeight = 0;
};

class WindowsGui : public SettingsTest {
 protected:
  void TearDown() override {
    delete g_message;
    delete g_diagnostics;
    g_message = nullptr;
    g_diagnostics = nullptr;
    SettingsTest::TearDown();
  }
  void Click(int x, int y) {
    RunTool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    RunTool({"xdotool", "click", "1"});
  }
  // The diagnostics window, its settings loaded with these secrets, created
  // (hidden).
  void OpenDiagnostics(const std::vector<std::string> &secrets = {}) {
    g_diagnostics = new CQorDiagnosticsWindow(&host_);
    g_diagnostics->LoadStaticSettings();
    g_diagnostics->LoadSettings(secrets);
    g_diagnostics->CreateWindowAndEdit();
    ASSERT_TRUE(g_diagnostics->Window() && g_diagnostics->Edit());
  }
  Host host_;
};

// ---- Diagnostics window -------------------------------------------------------------------

TEST_F(WindowsGui, DiagnosticsWindowOpensResizesScrollsAndClosesAndStaysResponsive) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(OpenDiagnostics({"hunter22pw"}));
  CQorDiagnosticsWindow &d = *g_diagnostics;
  EXPECT_FALSE(IsWindowVisible(d.Window())) << "created hidden";

  // Text while hidden is kept; showing displays the whole log, secrets masked.
  d.Add("REGISTER sip:x SIP/2.0\r\nAuthorization: Digest username=\"u\", response=\"aa11bb22\"\r\n");
  d.Add("password=hunter22pw\r\n");
  d.Toggle();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(d.Window()); })) << "the window never showed";
  auto editText = [&] {
    CVsString t;
    int n = GetWindowTextLength(d.Edit());
    std::vector<char> buf(size_t(n) * 4 + 16);
    GetWindowText(d.Edit(), buf.data(), int(buf.size()));
    return std::string(buf.data());
  };
  std::string shown = editText();
  EXPECT_NE(std::string::npos, shown.find("Fenwa release 1105d build stamp 99999"));
  EXPECT_EQ(std::string::npos, shown.find("aa11bb22"));
  EXPECT_EQ(std::string::npos, shown.find("hunter22pw"));

  // The user resizes and moves it: both are stored.
  std::string xid = Xid(d.Window());
  RunTool({"xdotool", "windowsize", "--sync", xid, "420", "310"});
  RunTool({"xdotool", "windowmove", "--sync", xid, "50", "60"});
  EXPECT_TRUE(PumpUntil([&] {
    return QorGetIniDWORD("diagnostics_window:width", 0) == 420 &&
           QorGetIniDWORD("diagnostics_window:height", 0) == 310 && QorGetIniDWORD("diagnostics_window:x", 0) == 50 &&
           QorGetIniDWORD("diagnostics_window:y", 0) == 60;
  })) << "stored " << S(QorGetIniString("diagnostics_window:width", "?")) << "x"
      << S(QorGetIniString("diagnostics_window:height", "?")) << " at " << S(QorGetIniString("diagnostics_window:x", "?"))
      << "," << S(QorGetIniString("diagnostics_window:y", "?")) << "; X has " << Geometry(d.Window());

  // A hundred thousand lines arrive as separate calls between other work; the
  // view keeps the newest in sight and the thread keeps answering.
  auto start = std::chrono::steady_clock::now();
  double slowestPump = 0, adding = 0;
  for (int i = 0; i < 100000; ++i) {
    d.Add(("RECEIVE << 127.0.0.1:5060 line " + std::to_string(i) + " SIP/2.0 200 OK\r\n").c_str());
    if (i % 500 == 499) {
      auto before = std::chrono::steady_clock::now();
      PumpUntil([] { return true; }, 0);
      slowestPump = std::max(slowestPump, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    }
  }
  adding = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(PumpUntil([&] { return editText() == d.Log().Text(); })) << "the view never caught up";
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Generous for a loaded machine and checked builds; a full refill of the
  // view for every line would take many times longer.
  EXPECT_LT(seconds, 150.0) << "adding took " << adding << " s";
  printf("100000 lines: %.2f s adding, %.2f s until shown, slowest pump %.3f s\n", adding, seconds, slowestPump);
  EXPECT_LT(slowestPump, 20.0);
  EXPECT_NE(std::string::npos, editText().find("line 99999 "));
  auto atEnd = [&] {
    gdk_threads_enter();
    CWindowCtrl *ctrl = AsWindowCtrl(d.Edit());
    GtkAdjustment *a = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(ctrl->m_pScrolled));
    bool end = a->upper > a->page_size && a->value + a->page_size >= a->upper - 2;
    gdk_threads_leave();
    return end;
  };
  // The view measures 100,000 lines in idle time before it can sit at the
  // end; with the checkers on a loaded machine that takes a while.
  EXPECT_TRUE(PumpUntil(atEnd, 60000)) << "the view does not show the end of the log";

  // Closed by the window manager: hidden, and the toggle brings it back.
  gdk_threads_enter();
  GdkEvent *del = gdk_event_new(GDK_DELETE);
  del->any.window = GDK_WINDOW(g_object_ref(WidgetOf(d.Window())->window));
  del->any.send_event = TRUE;
  gtk_main_do_event(del);
  gdk_event_free(del);
  gdk_threads_leave();
  EXPECT_TRUE(PumpUntil([&] { return !d.IsVisible() && !Viewable(d.Window()); }));
  d.Toggle();
  EXPECT_TRUE(PumpUntil([&] { return Viewable(d.Window()); }));
  d.DestroyWindowAndEdit();
  EXPECT_EQ(nullptr, d.Window());
}

// One SIP header of 900 characters without a blank: the window wraps it
// within its own width instead of growing to the header's length, and it
// opens beside the phone's window and the menu window next to it instead of
// on top of them.
TEST_F(WindowsGui, DiagnosticsWindowWrapsALongHeaderAndOpensBesideThePhone) {
  GTK_XVFB_NEED_X();
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "WindowsGuiPhone";
  RegisterClass(&wc);
  HWND phone = CreateWindowEx(0, "WindowsGuiPhone", "Phone", 0x80000000u, 0, 0, 240, 420, nullptr, nullptr,
                              nullptr, nullptr);
  HWND menu = CreateWindowEx(0, "WindowsGuiPhone", "Menu", 0x80000000u, 240, 0, 300, 200, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_TRUE(phone && menu);
  ShowWindow(phone, SW_SHOW);
  ShowWindow(menu, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(phone) && Viewable(menu); })) << "the phone's windows never showed";
  // Mapped first at GTK's initial size, they have their own only once the GTK
  // thread has taken in the X server's answer; a user can open the window
  // only from input that arrives after that.
  auto at = [](HWND w, const RECT &want) {
    RECT r{};
    GetWindowRect(w, &r);
    return r.left == want.left && r.top == want.top && r.right == want.right && r.bottom == want.bottom;
  };
  ASSERT_TRUE(PumpUntil([&] { return at(phone, RECT{0, 0, 240, 420}) && at(menu, RECT{240, 0, 540, 200}); }))
      << "the phone's windows never took their size";
  host_.keptClear = {phone, menu};
  QorSetIniRectangle("diagnostics_window", CQorRectangle{10, 10, 300, 300}, false);

  ASSERT_NO_FATAL_FAILURE(OpenDiagnostics());
  CQorDiagnosticsWindow &d = *g_diagnostics;
  const std::string header = "X-Long: " + std::string(900, 'a') + "\r\n";
  d.Add(header.c_str());
  d.Toggle();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(d.Window()); })) << "the window never showed";
  // Let the view lay the text out and the window settle.
  PumpUntil([] { return false; }, 500);
  RECT own{};
  auto settled = [&] {
    GetWindowRect(d.Window(), &own);
    return own.right - own.left <= 400;
  };
  EXPECT_TRUE(PumpUntil(settled, 5000)) << "the window is " << own.right - own.left << " px wide; X has "
                                        << Geometry(d.Window());
  for (HWND w : {phone, menu}) {
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_FALSE(own.left < r.right && r.left < own.right && own.top < r.bottom && r.top < own.bottom)
        << "diagnostics at " << own.left << "," << own.top << " over a window at " << r.left << "," << r.top << "-"
        << r.right << "," << r.bottom;
  }
  std::string geometry = Geometry(d.Window());
  EXPECT_GE(atoi(geometry.c_str()), 540) << "X has the window at " << geometry;
  // The whole header is there as it was logged.
  int n = GetWindowTextLength(d.Edit());
  std::vector<char> buf(size_t(n) * 4 + 16);
  GetWindowText(d.Edit(), buf.data(), int(buf.size()));
  std::string shown(buf.data());
  EXPECT_NE(shown.find("X-Long: " + std::string(900, 'a')), std::string::npos) << "the header is not shown whole";
  d.DestroyWindowAndEdit();
  DestroyWindow(menu);
  DestroyWindow(phone);
}

// The middle of a widget on the screen.
void ClickWidget(GtkWidget *w) {
  ASSERT_TRUE(gtk_xvfb::PumpUntil([&] {
    gdk_threads_enter();
    bool m = GTK_WIDGET_MAPPED(w) && w->window && gdk_window_is_viewable(w->window);
    gdk_threads_leave();
    return m;
  })) << "widget never mapped";
  gint x = 0, y = 0;
  gdk_threads_enter();
  gdk_display_sync(gdk_display_get_default());
  gdk_window_get_origin(w->window, &x, &y);
  if (GTK_WIDGET_NO_WINDOW(w))
    x += w->allocation.x, y += w->allocation.y;
  x += w->allocation.width / 2;
  y += w->allocation.height / 2;
  gdk_threads_leave();
  RunTool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// The bar's first menu and its items, as GTK shows them.
GtkWidget *MenuBarOf(HWND hwnd) {
  GtkWidget *box = gtk_bin_get_child(GTK_BIN(WidgetOf(hwnd)));
  if (!box || !GTK_IS_BOX(box))
    return nullptr;
  GList *rows = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget *bar = rows && GTK_IS_MENU_BAR(rows->data) ? GTK_WIDGET(rows->data) : nullptr;
  g_list_free(rows);
  return bar;
}
GtkWidget *NthChild(GtkWidget *w, guint n) {
  GList *list = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget *c = GTK_WIDGET(g_list_nth_data(list, n));
  g_list_free(list);
  return c;
}

TEST_F(WindowsGui, DiagnosticsMenuBarSwitchesUpdatesOffAndOnAndNamesTheNextStep) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(OpenDiagnostics());
  CQorDiagnosticsWindow &d = *g_diagnostics;
  HMENU bar = GetMenu(d.Window());
  ASSERT_NE(nullptr, bar) << "the window has no menu bar";
  auto itemText = [&] {
    char text[64] = "";
    GetMenuString(bar, CQorDiagnosticsWindow::kCommandUpdates, text, sizeof text, 0);
    return std::string(text);
  };
  EXPECT_EQ("&Disable updates", itemText());
  d.Toggle();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(d.Window()); }));

  gdk_threads_enter();
  GtkWidget *menuBar = MenuBarOf(d.Window());
  GtkWidget *head = menuBar ? NthChild(menuBar, 0) : nullptr;
  GtkWidget *menu = head ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(head)) : nullptr;
  GtkWidget *updates = menu ? NthChild(menu, 0) : nullptr;
  gdk_threads_leave();
  ASSERT_TRUE(updates) << "no menu on screen";

  // The user switches updates off from the bar: the notice is the last line,
  // later text is dropped, and the item now offers to switch them on.
  ClickWidget(head);
  ClickWidget(updates);
  ASSERT_TRUE(PumpUntil([&] { return !d.UpdatesOn(); })) << "the command never arrived";
  const std::string off = d.Log().Text();
  EXPECT_EQ(off.size() - strlen("*** Log updates disabled ***\r\n"), off.rfind("*** Log updates disabled ***\r\n"));
  d.Add("dropped while off\r\n");
  EXPECT_EQ(off, d.Log().Text());
  EXPECT_EQ("&Enable updates", itemText());
  gdk_threads_enter();
  GtkWidget *label = gtk_bin_get_child(GTK_BIN(updates));
  std::string shown = label && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
  gdk_threads_leave();
  EXPECT_EQ("Enable updates", shown);

  // And on again.
  ClickWidget(head);
  ClickWidget(updates);
  ASSERT_TRUE(PumpUntil([&] { return d.UpdatesOn(); }));
  EXPECT_NE(std::string::npos, d.Log().Text().find("*** Log updates enabled ***\r\n", off.size()));
  EXPECT_EQ("&Disable updates", itemText());
  d.DestroyWindowAndEdit();
}

// Waits until the toolkit's thread has nothing of higher priority left to do
// (the text view's layout steps, a pending resize).
bool ToolkitIdle() {
  typedef std::shared_ptr<std::atomic<bool>> Flag;
  Flag ran = std::make_shared<std::atomic<bool>>(false);
  gdk_threads_add_idle_full(
      G_PRIORITY_LOW,
      [](gpointer flag) -> gboolean {
        static_cast<Flag *>(flag)->get()->store(true);
        return FALSE;
      },
      new Flag(ran), [](gpointer flag) { delete static_cast<Flag *>(flag); });
  return PumpUntil([&] { return ran->load(); }, 60000);
}

// What the user copies from the log is what was logged, byte for byte: a
// branch, a tag, a Call-ID and a port longer than any break the view needs
// come out whole. A run of 2000 characters without a blank wraps within the
// window, which keeps its width.
TEST_F(WindowsGui, DiagnosticsCopiesWhatWasLoggedAndWrapsLongRunsInItsWidth) {
  GTK_XVFB_NEED_X();
  QorSetIniRectangle("diagnostics_window", CQorRectangle{10, 10, 300, 300}, false);
  ASSERT_NO_FATAL_FAILURE(OpenDiagnostics());
  CQorDiagnosticsWindow &d = *g_diagnostics;
  const std::string invite =
      "SEND >> 192.0.2.10:5070\r\n"
      "INVITE sip:4155550123@voip.example.com:5070;transport=udp SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 198.51.100.23:5070;branch=z9hG4bK-7f3a9c2e1b8d4f6a0c5e9b3d7a1f2c4e8b6d0a9;rport\r\n"
      "From: \"Bob\" <sip:bob@voip.example.com:5070>;tag=8c4f2a9e1d7b3c6f0a5e8d2b9c1f4a7e\r\n"
      "To: <sip:4155550123@voip.example.com:5070>\r\n"
      "Call-ID: 3f9e2c7a1b8d4e6f0a5c9b3d7e1f2a4c8b6d0e9f3a7c1b5d@198.51.100.23:5070\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Length: 0\r\n\r\n";
  d.Toggle();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(d.Window()); })) << "the window never showed";
  auto width = [&] {
    RECT r{};
    GetWindowRect(d.Window(), &r);
    return int(r.right - r.left);
  };
  ASSERT_TRUE(PumpUntil([&] { return width() == 300; })) << "the window is " << width() << " px wide";
  auto shown = [&] {
    std::vector<char> buf(size_t(GetWindowTextLength(d.Edit())) * 4 + 16);
    GetWindowText(d.Edit(), buf.data(), int(buf.size()));
    return std::string(buf.data());
  };
  std::string run;
  for (int i = 0; i < 2000; ++i)
    run += "0123456789abcdef"[(i * 7 + i / 16) % 16];
  d.Add(invite.c_str());
  d.Add(("X-Run: " + run + "\r\n").c_str());
  ASSERT_TRUE(PumpUntil([&] { return shown().size() >= d.Log().Text().size(); })) << "the view never caught up";
  // Laid out, and whatever size that asked for given: twice, as the resize
  // follows the layout.
  ASSERT_TRUE(ToolkitIdle());
  ASSERT_TRUE(ToolkitIdle());
  gdk_threads_enter();
  GtkRequisition wanted{0, 0};
  gtk_widget_size_request(WidgetOf(d.Window()), &wanted);
  gdk_threads_leave();
  EXPECT_LE(wanted.width, 300) << "the log asks for a wider window";
  EXPECT_EQ(width(), 300) << "X has " << Geometry(d.Window());

  // The user selects everything in the view and copies it.
  RunTool({"xdotool", "windowfocus", "--sync", Xid(d.Window())});
  gdk_threads_enter();
  GtkWidget *view = AsWindowCtrl(d.Edit())->m_pWidget;
  gdk_threads_leave();
  ClickWidget(view);
  RunTool({"xdotool", "key", "ctrl+a", "ctrl+c"});
  std::string copied;
  auto clipboard = [&] {
    if (!OpenClipboard(nullptr))
      return false;
    HANDLE text = GetClipboardData(1);
    copied = text ? static_cast<const char *>(GlobalLock(text)) : "";
    if (text)
      GlobalUnlock(text);
    CloseClipboard();
    return copied.size() >= d.Log().Text().size();
  };
  ASSERT_TRUE(PumpUntil(clipboard)) << "copied " << copied.size() << " bytes of " << d.Log().Text().size();
  EXPECT_EQ(copied, d.Log().Text());
  EXPECT_NE(copied.find(invite), std::string::npos);
  EXPECT_NE(copied.find("X-Run: " + run + "\r\n"), std::string::npos);
  d.DestroyWindowAndEdit();
}

// ---- Message window ---------------------------------------------------------------------

TEST_F(WindowsGui, MessageWindowShowsEachMessageTakesClicksAndRemembersWhatWasShown) {
  GTK_XVFB_NEED_X();
  // Stored at 0, 0: the window goes to the desktop's bottom-right corner.
  QorSetIniDWORD("message_window:x", 0, true);
  QorSetIniDWORD("message_window:y", 0, true);
  g_message = new CQorMessageWindow(&host_);
  CQorMessageWindow &m = *g_message;
  m.LoadStaticSettings();
  m.CreateWindowAndClass();
  ASSERT_TRUE(m.Window());
  m.NotifyMessagesAvailable(
      "MessageID1=first\nMessageText1=\"First message\"\nMessageURL1=http://127.0.0.1:9/a\n"
      "MessageDisplayInSeconds1=2\nMessageShowAgainQuestionCategory1=news\nMessageShowAgainQuestionText1=Again?\n"
      "MessageID2=second\nMessageText2=Second\nMessageDisplayInSeconds2=1\n"
      "MessageID3=third\nMessageText3=\"Third line\"\nMessageDisplayInSeconds3=60\n"
      "MessageID4=fourth\nMessageText4=Fourth\nMessageDisplayInSeconds4=60\n",
      false);
  ASSERT_EQ(4u, m.Queue().Size());

  // First tick: the message check, and the first message at the bottom-right.
  uint64_t now = 5000;
  m.OnTick(now);
  EXPECT_EQ(1, host_.checks);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(m.Window()); }));
  const CQorRectangle &r = m.Rect();
  std::string expect = std::to_string(1024 - r.width) + " " + std::to_string(768 - r.height) + " " +
                       std::to_string(r.width) + " " + std::to_string(r.height);
  EXPECT_TRUE(PumpUntil([&] { return Geometry(m.Window()) == expect; })) << Geometry(m.Window()) << " vs " << expect;
  // The question was asked once; the box gave no answer, so none is stored.
  ASSERT_EQ(1u, host_.questions.size());
  EXPECT_EQ("Again? 36", host_.questions[0]);
  EXPECT_EQ(0xFFFFFFFFu, CQorMessageQueue::CategoryAnswer("news"));

  // A click on the message area opens its link and ends the message.
  int left = 1024 - r.width, top = 768 - r.height;
  const CQorRectangle &area = m.MessageArea();
  int ax = left + area.x + (area.width > 40 ? 20 : area.width / 2), ay = top + area.y + 30;
  ASSERT_TRUE(PumpUntil([&] {
    Click(ax, ay);
    return PumpUntil([&] { return !host_.opened.empty(); }, 1000);
  })) << "clicks never reached the message area; events: " << host_.events.size();
  EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:9/a"}, host_.opened);
  EXPECT_TRUE(PumpUntil([&] { return !Viewable(m.Window()); }));
  EXPECT_EQ(1u, QorGetIniDWORD("displayed_message:first", 0));

  // The next one shows on a later tick and goes when its time is up; a
  // category already asked is not asked again.
  now += 450;
  m.OnTick(now);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(m.Window()); }));
  EXPECT_EQ("second", m.Queue().Head().id);
  m.OnTick(now + 1000);
  EXPECT_EQ("second", m.Queue().Head().id) << "not before its time";
  m.OnTick(now + 1001);
  EXPECT_TRUE(PumpUntil([&] { return !Viewable(m.Window()); }));
  EXPECT_EQ(1u, QorGetIniDWORD("displayed_message:second", 0));

  // The third is dragged by its body, then minimized with its first line as title.
  now += 2000;
  m.OnTick(now);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(m.Window()); }));
  RunTool({"xdotool", "mousemove", "--sync", std::to_string(left + 5), std::to_string(top + 5)});
  RunTool({"xdotool", "mousedown", "1"});
  PumpUntil([&] { return m.IsDragging(); }, 3000);
  RunTool({"xdotool", "mousemove", "--sync", std::to_string(left - 95), std::to_string(top - 45)});
  PumpUntil([&] { return m.Rect().x == left - 100; }, 3000);
  RunTool({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(PumpUntil([&] {
    return QorGetIniDWORD("message_window:x", 0) == DWORD(left - 100) &&
           QorGetIniDWORD("message_window:y", 0) == DWORD(top - 50);
  })) << "stored " << QorGetIniDWORD("message_window:x", 0) << "," << QorGetIniDWORD("message_window:y", 0);
  EXPECT_TRUE(PumpUntil([&] { return Geometry(m.Window()).rfind(std::to_string(left - 100) + " " +
                                                                std::to_string(top - 50) + " ", 0) == 0; }))
      << Geometry(m.Window());
  m.NotifyEvent(CQorMessageWindow::kMinimize, 1);
  gdk_threads_enter();
  std::string title = gtk_window_get_title(GTK_WINDOW(WidgetOf(m.Window()))) ?: "";
  gdk_threads_leave();
  EXPECT_EQ("Third line", title);

  // The close button ends it; the fourth then shows where it was dragged to.
  m.NotifyEvent(CQorMessageWindow::kClose, 1);
  EXPECT_EQ(1u, QorGetIniDWORD("displayed_message:third", 0));
  now += 450;
  m.OnTick(now);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(m.Window()); }));
  CQorButton *close = m.Button(CQorMessageWindow::kClose);
  ASSERT_NE(nullptr, close);
  int cx = left - 100 + close->GetArea().x + close->GetArea().width / 2;
  int cy = top - 50 + close->GetArea().y + close->GetArea().height / 2;
  ASSERT_TRUE(PumpUntil([&] {
    Click(cx, cy);
    return PumpUntil([&] { return m.Queue().Empty(); }, 1000);
  })) << "the close button took no click";
  EXPECT_TRUE(PumpUntil([&] { return !Viewable(m.Window()); }));
  EXPECT_EQ(1u, QorGetIniDWORD("displayed_message:fourth", 0));

  // Yes and No are stored; a declined category is dropped unshown unless forced.
  for (int answer : {6, 7}) {
    host_.answer = answer;
    std::string category = "c" + std::to_string(answer);
    m.NotifyMessagesAvailable(("MessageText1=q\nMessageShowAgainQuestionCategory1=" + category + "\n").c_str(), false);
    m.OnTick(now += 450);
    EXPECT_EQ(answer == 7 ? 1u : 0u, CQorMessageQueue::CategoryAnswer(category)) << answer;
    m.NotifyEvent(CQorMessageWindow::kClose, 1);
  }
  size_t asked = host_.questions.size();
  m.NotifyMessagesAvailable("MessageText1=skip\nMessageShowAgainQuestionCategory1=c7\n"
                            "MessageText2=forced\nMessageShowAgainQuestionCategory2=c7\nMessageShowAgainForce2=1\n",
                            false);
  m.OnTick(now += 450);
  ASSERT_EQ(1u, m.Queue().Size());
  EXPECT_EQ(0u, m.Queue().Head().shownAt);
  m.OnTick(now += 450);
  EXPECT_NE(0u, m.Queue().Head().shownAt);
  EXPECT_EQ(asked, host_.questions.size()) << "an answered category is not asked again";
  m.DestroyWindowAndClass();
}

// ---- Inside the phone window component ----------------------------------------------------

class WiredUI : public CQorSIPUI {
 public:
  std::vector<std::string> opened;
  using CQorSIPUI::GetDiagnosticsWindow;
  using CQorSIPUI::GetMessageWindow;
  void Start() {
    LoadStaticSettings();
    LoadSettings();
    CreateSecondaryWindows();
  }
  void Stop() {
    m_bShuttingDown = true;
    DestroySecondaryWindows();
  }
  void Tick(uint64_t now) { OnSecondaryTick(now); }

 protected:
  bool OpenInBrowser(const char *url) override {
    opened.push_back(url);
    return true;
  }
};

TEST_F(WindowsGui, ThePhoneWindowOpensServerLinksOnlyAsCheckedAddressesAndKeepsSecretsOutOfTheLog) {
  GTK_XVFB_NEED_X();
  QorSetIniPassword("general:Password", "hunter22pw", false);
  WiredUI *ui = new WiredUI();
  ui->Start();
  ASSERT_NE(nullptr, ui->GetMessageWindow()->Window());
  ASSERT_NE(nullptr, ui->GetDiagnosticsWindow()->Window());

  ui->NotifyAddDiagnosticInformation("SEND >> 1.2.3.4\r\nX-Debug: hunter22pw\r\n");
  EXPECT_NE(std::string::npos, ui->GetDiagnosticsWindow()->Log().Text().find("X-Debug: "));
  EXPECT_EQ(std::string::npos, ui->GetDiagnosticsWindow()->Log().Text().find("hunter22pw"));

  ui->NotifyMessagesAvailable("MessageID1=shell\nMessageText1=t\nMessageURL1=\"http://127.0.0.1:9/a'$(touch /tmp/w31)'\"\n"
                              "MessageID2=macro\nMessageText2=t\n"
                              "MessageURL2=http://127.0.0.1:9/p?k=$password:general:Password$&n=$NAT$\n",
                              false);
  ASSERT_EQ(2u, ui->GetMessageWindow()->Queue().Size());
  ASSERT_NE(std::string::npos, ui->GetMessageWindow()->Queue().At(0).url.find("'$(touch /tmp/w31)'"));
  ui->Tick(1000);
  ui->NotifyEvent(CQorMessageWindow::kMessageArea, 1);
  ui->NotifyEvent(CQorMessageWindow::kMessageArea, 0);
  EXPECT_TRUE(ui->opened.empty()) << ui->opened[0];
  EXPECT_EQ(1u, QorGetIniDWORD("displayed_message:shell", 0));
  ui->Tick(1450);
  ui->NotifyEvent(CQorMessageWindow::kMessageArea, 1);
  ASSERT_EQ(1u, ui->opened.size());
  EXPECT_EQ(0u, ui->opened[0].rfind("http://127.0.0.1:9/p?k=&n=", 0)) << ui->opened[0];

  // The question buttons open the configured help address, checked the same way.
  QorSetIniString("question:href", "http://127.0.0.1:9/q'`id`'", true);
  ui->NotifyEvent(64, 1);
  EXPECT_EQ(1u, ui->opened.size());
  QorSetIniString("question:href", "http://127.0.0.1:9/help", true);
  ui->NotifyEvent(64, 1);
  ASSERT_EQ(2u, ui->opened.size());
  EXPECT_EQ("http://127.0.0.1:9/help", ui->opened[1]);

  ui->Stop();
  EXPECT_EQ(nullptr, ui->GetMessageWindow()->Window());
  delete ui;
}

// ---- Text placement -----------------------------------------------------------------------

TEST_F(WindowsGui, DrawTextCentresAndWrapsAsItsFormatAsks) {
  GTK_XVFB_NEED_X();
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 200, 80);
  SelectObject(dc, bitmap);
  HFONT font = CreateFont(12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Sans");
  SelectObject(dc, font);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  // The box around the dark pixels.
  auto ink = [&](const char *text, UINT format) {
    RECT all{0, 0, 200, 80};
    FillRect(dc, &all, white);
    DrawText(dc, text, -1, &all, format);
    BITMAPINFO info{};
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = 200;
    info.bmiHeader.biHeight = -80;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    std::vector<uint8_t> px(DibStride(200, 24) * 80);
    GetDIBits(dc, bitmap, 0, 80, px.data(), &info, DIB_RGB_COLORS);
    RECT box{200, 80, -1, -1};
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 200; ++x)
        if (px[size_t(y) * DibStride(200, 24) + size_t(x) * 3] < 128) {
          box.left = std::min<LONG>(box.left, x), box.right = std::max<LONG>(box.right, x);
          box.top = std::min<LONG>(box.top, y), box.bottom = std::max<LONG>(box.bottom, y);
        }
    return box;
  };
  RECT plain = ink("Hi there", 0);
  RECT centred = ink("Hi there", 0x815);
  ASSERT_LE(plain.left, plain.right) << "nothing drawn";
  EXPECT_LT(plain.left, 4);
  EXPECT_LT(plain.top, 8);
  EXPECT_NEAR((centred.left + centred.right) / 2.0, 100.0, 6.0);
  EXPECT_NEAR((centred.top + centred.bottom) / 2.0, 40.0, 6.0);
  const char *longText = "a long message that cannot fit on one line of two hundred pixels at all";
  RECT oneLine = ink(longText, 0x805);
  RECT wrapped = ink(longText, 0x815);
  EXPECT_GT(wrapped.bottom - wrapped.top, (oneLine.bottom - oneLine.top) + 5) << "word break wraps";
  EXPECT_LE(wrapped.right, 199);
  DeleteObject(white);
  DeleteDC(dc);
  DeleteObject(bitmap);
  DeleteObject(font);
}

}  // namespace

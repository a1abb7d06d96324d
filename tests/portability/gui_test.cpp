// Windows, input, blits, shapes, splash, text and exit on a private X server.
//
// The test starts its own Xvfb (a free display chosen by the server itself)
// with a black root, starts the layer on it and drives windows with xdotool.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/shell.h"
#include "portability/startup.h"
#include "portability/syscalls.h"
#include "portability/text.h"
#include "portability/window.h"
#include "tests/xvfb_tools.h"

namespace {

xvfb_tools::XvfbServer g_xvfb;
std::string g_home;
using xvfb_tools::RunTool;

// Idle callback for the GTK thread. It quits the loop only when one is running, so a call with no
// loop running does nothing. Returning FALSE makes GLib drop the source after this single run.
gboolean QuitLoop(gpointer) {
  if (gtk_main_level() > 0)
    gtk_main_quit();
  return FALSE;
}

// gtest runs SetUp once before the first test and TearDown once after the last, so every test
// shares one X server, one HOME and one started layer.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    // "-br" gives the server a black root. The shaped-window and splash tests rely on this: they
    // expect {0,0,0} wherever a window lets the root show through. An empty result means the
    // server never reported a display.
    const std::string display = g_xvfb.Start({"-br"});
    ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
    // This must be set before InitUnix below, so that GTK opens the private display and not
    // whatever display the caller's environment named.
    setenv("DISPLAY", display.c_str(), 1);
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/gui_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    g_home = tmpl;
    setenv("HOME", g_home.c_str(), 1);
    // These are static, so argc and argv stay valid after SetUp returns.
    static int argc = 1;
    static char name[] = "gui_test";
    static char *argv[] = {name, nullptr};
    InitUnix(argc, argv);
  }
  void TearDown() override {
    // The GTK thread ends before its server goes away.
    gdk_threads_add_idle(QuitLoop, nullptr);
    // The wait is bounded at 5 s and its result is not checked. The server is stopped whether or
    // not the GTK thread ended in time.
    WaitForSingleObject(g_hGtkThread, 5000);
    g_xvfb.Stop();
    // Only the settings file and its ".new" companion are removed before rmdir. rmdir fails if
    // anything else was left in the directory.
    std::string qorrc = g_home + "/.Qorrc";
    unlink(qorrc.c_str());
    unlink((qorrc + ".new").c_str());
    rmdir(g_home.c_str());
  }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

// One record per call of Proc, with the arguments it was called with.
struct Logged {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
};
// Appended to for the whole run and never cleared. Tests take g_log.size() as a mark and look only
// at the entries after it, so messages from earlier tests or earlier steps are ignored.
std::vector<Logged> g_log;
// The record is copied by value, so the test can read it after CreateWindowEx returns without
// holding the pointer that came in lParam.
CREATESTRUCT g_created;

// What GetKeyState said of Ctrl while each key's down message was handled.
std::vector<std::pair<WPARAM, SHORT>> g_ctrlAtKeyDown;

// Both registered classes use this procedure, so every message to their windows lands in g_log.
// GetKeyState is read here, inside the WM_KEYDOWN handling, so it reports Ctrl as it was at that
// key and not as it is once the test reads the log.
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  g_log.push_back(Logged{h, m, w, l});
  if (m == WM_KEYDOWN)
    g_ctrlAtKeyDown.emplace_back(w, GetKeyState(VK_CONTROL));
  if (m == WM_CREATE)
    g_created = *reinterpret_cast<CREATESTRUCT *>(l);
  return 0;
}
// Counts only WM_USER. It is swapped in with SetWindowLong to show that replacing a window's
// procedure takes effect.
int g_otherCalls = 0;
LRESULT OtherProc(HWND, UINT m, WPARAM, LPARAM) {
  if (m == WM_USER)
    ++g_otherCalls;
  return 0;
}

// Both class names are registered with Proc by RegisterClasses. Most tests that blit or send input
// use kMenu; the others use kPlain.
const char kMenu[] = "MenuWindowQorSIPClientWndProcClass";
const char kPlain[] = "PlainTestWindowClass";

// The static flag means the classes are registered once per process. MakeWindow calls this every
// time, so the tests do not depend on the order they run in.
void RegisterClasses() {
  static bool done = false;
  if (done)
    return;
  done = true;
  for (const char *name : {kMenu, kPlain}) {
    WNDCLASSEX wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = name;
    RegisterClassEx(&wc);
  }
}

// Dispatches this thread's messages until the condition holds or 5 s pass.
bool PumpUntil(const std::function<bool()> &done, int ms = 5000) {
  // The deadline is computed once. Each round first drains every queued message and only then
  // tests the condition, so a condition met by the last dispatched message is seen at once. The
  // condition is tested at least once even when ms is 0.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
      DispatchMessage(&msg);
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > end)
      return false;
    Sleep(5);
  }
}

// Counts the entries from index `from` on whose window and message both match. The bool comparison
// adds 1 or 0 for each entry.
size_t Count(HWND h, UINT m, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < g_log.size(); ++i)
    n += g_log[i].hwnd == h && g_log[i].msg == m;
  return n;
}

// Every X event caused so far has been handled on the GTK thread once the
// marker posted from an idle callback arrives: idle runs after pending events.
const UINT kMarker = WM_USER + 77;
// Runs once on the GTK thread (it returns FALSE) and posts kMarker to h. The main thread then sees
// the marker through PumpUntil.
gboolean PostMarker(gpointer data) {
  PostMessage(static_cast<HWND>(data), kMarker, 0, 0);
  return FALSE;
}
// gdk_display_sync makes the server process every request sent so far and deliver the events they
// cause. The marker count is taken before the idle is added, so a marker left from an earlier
// round trip cannot satisfy the wait. The ASSERT only leaves this helper, not the calling test.
void RoundTrip(HWND h) {
  gdk_threads_enter();
  gdk_display_sync(gdk_display_get_default());
  gdk_threads_leave();
  size_t before = Count(h, kMarker);
  gdk_threads_add_idle(PostMarker, h);
  ASSERT_TRUE(PumpUntil([&] { return Count(h, kMarker) > before; }));
}

// After DestroyWindow this reads back as null, which the destroyed-window test checks.
GtkWidget *Widget(HWND h) { return AsWindow(h)->m_pWidget; }

// Gives the X id in decimal for xdotool and xwininfo. The widget has to be realized, since its
// GdkWindow is read under the GDK lock.
std::string Xid(HWND h) {
  gdk_threads_enter();
  unsigned long id = GDK_WINDOW_XID(Widget(h)->window);
  gdk_threads_leave();
  return std::to_string(id);
}

// Origin in root coordinates, and size in pixels.
struct Geo {
  gint x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Geo &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
// Where the X server has the window now.
Geo Geometry(GtkWidget *widget) {
  // The result stays all zero while the widget or its GdkWindow is missing, so a polled comparison
  // keeps failing until the window exists. The sync first makes pending moves and resizes reach
  // the server.
  Geo g;
  gdk_threads_enter();
  gdk_display_sync(gdk_display_get_default());
  if (widget && widget->window) {
    gdk_window_get_origin(widget->window, &g.x, &g.y);
    gdk_drawable_get_size(widget->window, &g.w, &g.h);
  }
  gdk_threads_leave();
  return g;
}

// gdk_window_is_viewable is true only when the window and all its ancestors are mapped. A null
// widget counts as not viewable.
bool Viewable(GtkWidget *w) {
  gdk_threads_enter();
  bool v = w && w->window && gdk_window_is_viewable(w->window);
  gdk_threads_leave();
  return v;
}

// The wait for the window to become viewable is bounded at 5 s. Its result is ignored, so a window
// that never maps is still returned, and callers check only that the handle is non-null.
HWND MakeWindow(const char *cls, int x, int y, int w, int h, void *param = nullptr) {
  RegisterClasses();
  HWND hwnd = CreateWindowEx(0, cls, "test", WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr, param);
  if (hwnd)
    PumpUntil([&] { return Viewable(Widget(hwnd)); });
  return hwnd;
}

struct Px {
  uint8_t r, g, b;
  bool operator==(const Px &o) const { return r == o.r && g == o.g && b == o.b; }
};

// The screen's pixels under a rectangle of the root window.
std::vector<Px> Capture(int x, int y, int w, int h) {
  std::vector<Px> out;
  gdk_threads_enter();
  GdkPixbuf *pb = gdk_pixbuf_get_from_drawable(nullptr, gdk_get_default_root_window(), nullptr, x, y,
                                               0, 0, w, h);
  gdk_threads_leave();
  if (!pb)
    return out;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // The address is computed from the rowstride and channel count, because rows may be padded
      // beyond w times the channels.
      const guchar *p = gdk_pixbuf_get_pixels(pb) + j * gdk_pixbuf_get_rowstride(pb) + i * gdk_pixbuf_get_n_channels(pb);
      out.push_back(Px{p[0], p[1], p[2]});
    }
  g_object_unref(pb);
  return out;
}

// With GUI_TEST_SCREENSHOTS naming a directory, the screen is saved there for review.
void Screenshot(const char *name) {
  // Without the variable nothing is captured or written. The file is named after the argument with
  // ".png" added.
  const char *dir = getenv("GUI_TEST_SCREENSHOTS");
  if (!dir)
    return;
  gdk_threads_enter();
  GdkWindow *root = gdk_get_default_root_window();
  gint w = 0, h = 0;
  gdk_drawable_get_size(root, &w, &h);
  GdkPixbuf *pb = gdk_pixbuf_get_from_drawable(nullptr, root, nullptr, 0, 0, 0, 0, w, h);
  gdk_threads_leave();
  if (pb) {
    std::string path = std::string(dir) + "/" + name + ".png";
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
  }
}

// Gives each pixel a colour that depends on its position, wrapped into bytes. For example, at
// (100, 50): r = 301 mod 256 = 45, g = 252, b = (100^50)+40 = 86+40 = 126.
Px Pattern(int x, int y) { return Px{uint8_t(x * 3 + 1), uint8_t(y * 5 + 2), uint8_t((x ^ y) + 40)}; }

// Writes straight into the bitmap's pixbuf at 4 bytes per pixel, with alpha set to 255. The caller
// owns the returned bitmap and frees it with DeleteObject.
HBITMAP PatternBitmap(int w, int h, const std::function<Px(int, int)> &f) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, w, h);
  GdkPixbuf *pb = AsBitmap(b)->m_pPixbuf;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guchar *p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
      Px v = f(x, y);
      p[0] = v.r, p[1] = v.g, p[2] = v.b, p[3] = 255;
    }
  return b;
}

// Selects the bitmap into a temporary memory DC and copies from the source's origin to (x, y) in
// the window's DC. Only the DC is deleted; the bitmap stays with the caller. The BitBlt result is
// returned as is.
BOOL Blit(HWND hwnd, HBITMAP bmp, int x, int y, int w, int h) {
  HDC mem = CreateCompatibleDC(nullptr);
  SelectObject(mem, bmp);
  BOOL r = BitBlt(GetWindowDC(hwnd), x, y, w, h, mem, 0, 0, SRCCOPY);
  DeleteDC(mem);
  return r;
}

// ---- Windows ----------------------------------------------------------------------

TEST(Windows, CreationRecordAndLongValuesCarryWholePointers) {
  // A stack address on this platform lies above 4 GiB, which the assert confirms. A layer that cut
  // a pointer down to 32 bits would then fail the checks below.
  int onTheStack = 0;
  void *param = &onTheStack;
  ASSERT_GT(uintptr_t(param), uintptr_t(0xFFFFFFFFu)) << "the test needs a pointer above 4 GiB";
  HWND h = MakeWindow(kPlain, 30, 40, 120, 90, param);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(param, g_created.lpCreateParams);
  // EXPECT_EQ on two char pointers compares addresses, so this checks that the caller's own
  // class-name pointer is passed through.
  EXPECT_EQ(kPlain, g_created.lpszClass);
  EXPECT_EQ(30, g_created.x);
  EXPECT_EQ(40, g_created.y);
  EXPECT_EQ(120, g_created.cx);
  EXPECT_EQ(90, g_created.cy);

  // The size is settled by the GTK thread after the window maps.
  Geo want{30, 40, 120, 90}, got;
  // The geometry is polled, because the GTK thread applies it only after the window maps.
  EXPECT_TRUE(PumpUntil([&] { return (got = Geometry(Widget(h))) == want; }))
      << got.x << "," << got.y << " " << got.w << "x" << got.h;
  RECT r{};
  GetWindowRect(h, &r);
  // Bottom is top plus height: 40 + 90 = 130.
  EXPECT_EQ(30, r.left);
  EXPECT_EQ(130, r.bottom);

  auto big = reinterpret_cast<LONG_PTR>(param);
  // SetWindowLong returns the previous value, which is 0 for a new window's user data.
  EXPECT_EQ(0, SetWindowLong(h, GWL_USERDATA, big));
  EXPECT_EQ(big, GetWindowLong(h, GWL_USERDATA));
  // Replacing the procedure returns the old one, Proc, as a whole pointer-sized value.
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(&Proc), SetWindowLong(h, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&OtherProc)));
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(&OtherProc), GetWindowLong(h, GWL_WNDPROC));
  EXPECT_EQ(big, GetWindowLong(h, GWL_USERDATA));
  SendMessage(h, WM_USER, 0, 0);
  // The count is global, so exactly 1 holds only because this is the one place that sends WM_USER
  // while OtherProc is installed.
  EXPECT_EQ(1, g_otherCalls);
  // Proc is put back so the destruction messages below are logged like every other window's.
  SetWindowLong(h, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc));
  // An unregistered class gives a null handle.
  EXPECT_EQ(nullptr, CreateWindowEx(0, "NoSuchClass", "x", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
  DestroyWindow(h);
}

TEST(Windows, CallsOnADestroyedWindowDoNothing) {
  HWND h = MakeWindow(kMenu, 200, 10, 60, 50);
  ASSERT_NE(nullptr, h);
  HBITMAP pic = PatternBitmap(60, 50, Pattern);
  ASSERT_EQ(1, Blit(h, pic, 0, 0, 60, 50));
  size_t destroys = Count(h, WM_DESTROY);
  EXPECT_EQ(1, DestroyWindow(h));
  // Exactly one WM_DESTROY comes from the first DestroyWindow.
  EXPECT_EQ(destroys + 1, Count(h, WM_DESTROY));
  EXPECT_EQ(nullptr, Widget(h));
  // Each of these used the freed widget before.
  EXPECT_EQ(1, ShowWindow(h, SW_SHOW));
  EXPECT_EQ(0, IsWindowVisible(h));
  InvalidateRect(h, nullptr, 0);
  RECT r{0, 0, 10, 10};
  EXPECT_EQ(0, InvalidateRect(h, &r, 0));
  EXPECT_EQ(0, SetWindowText(h, "gone"));
  EXPECT_EQ(0, Blit(h, pic, 0, 0, 10, 10));
  EXPECT_EQ(1, SetWindowPos(h, nullptr, 5, 5, 20, 20, 0));
  BringWindowToTop(h);
  PAINTSTRUCT ps{};
  // BeginPaint hands back the window's DC with an empty paint rectangle.
  EXPECT_EQ(GetWindowDC(h), BeginPaint(h, &ps));
  EXPECT_EQ(0, ps.rcPaint.right);
  // A second DestroyWindow on the same handle still reports 1.
  EXPECT_EQ(1, DestroyWindow(h));
  DeleteObject(pic);
}

TEST(Windows, SmallBlitAfterTheSkinKeepsTheWholePictureThroughExpose) {
  // The window sits at the root's origin, so Capture(0, 0, ...) reads exactly its pixels. The size
  // matches the splash picture.
  HWND h = MakeWindow(kMenu, 0, 0, 275, 379);
  ASSERT_NE(nullptr, h);
  HBITMAP full = PatternBitmap(275, 379, Pattern);
  HBITMAP patch = PatternBitmap(20, 20, [](int x, int y) { return Px{250, uint8_t(10 * x), uint8_t(10 * y)}; });
  ASSERT_EQ(1, Blit(h, full, 0, 0, 275, 379));
  ASSERT_EQ(1, Blit(h, patch, 100, 50, 20, 20));
  // The back buffer has to cover the whole first blit, not only the later 20x20 patch.
  EXPECT_GE(AsWindow(h)->m_back.m_nWidth, 275);
  EXPECT_GE(AsWindow(h)->m_back.m_nHeight, 379);
  std::vector<Px> want;
  // The model is the full pattern, with the patch's gradient over x 100..119 and y 50..69.
  for (int y = 0; y < 379; ++y)
    for (int x = 0; x < 275; ++x)
      want.push_back(x >= 100 && x < 120 && y >= 50 && y < 70 ? Px{250, uint8_t(10 * (x - 100)), uint8_t(10 * (y - 50))}
                                                               : Pattern(x, y));
  // The round trip comes before the mark, so the paints and focus changes caused by mapping and
  // blitting are not counted against the remap.
  RoundTrip(h);
  size_t mark = g_log.size();
  // Unmapping and mapping again through X makes the server expose the whole window, so its content
  // has to be drawn again by the layer.
  ASSERT_EQ(0, RunTool({"xdotool", "windowunmap", "--sync", Xid(h)}));
  ASSERT_EQ(0, RunTool({"xdotool", "windowmap", "--sync", Xid(h)}));
  std::vector<Px> got;
  bool same = PumpUntil([&] {
    got = Capture(0, 0, 275, 379);
    return got == want;
  });
  // The count of differing pixels is used only in the failure message.
  size_t bad = 0;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i)
    bad += !(got[i] == want[i]);
  EXPECT_TRUE(same) << bad << " pixels differ from the model after the remap";
  Screenshot("back_buffer_after_remap");
  // The check runs only when no focus change came after the mark, since a focus change is followed
  // by a WM_PAINT (as the focus test shows).
  if (Count(h, WM_SETFOCUS, mark) == 0 && Count(h, WM_KILLFOCUS, mark) == 0) {
    EXPECT_EQ(0u, Count(h, WM_PAINT, mark)) << "expose is served from the back buffer";
  }
  DeleteObject(full);
  DeleteObject(patch);
  DestroyWindow(h);
}

TEST(Windows, HidingPostsNoCloseAndTheUsersCloseOnePostsOne) {
  HWND h = MakeWindow(kPlain, 300, 300, 80, 60);
  ASSERT_NE(nullptr, h);
  size_t mark = g_log.size();
  // A hide from the program itself must not post WM_CLOSE.
  ShowWindow(h, SW_HIDE);
  RoundTrip(h);
  EXPECT_EQ(0u, Count(h, WM_CLOSE, mark)) << "the program's own hide";
  EXPECT_EQ(0, IsWindowVisible(h));

  ShowWindow(h, SW_SHOW);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(Widget(h)); }));
  // What a window manager sends when the user closes the window.
  gdk_threads_enter();
  // This builds by hand the WM_PROTOCOLS / WM_DELETE_WINDOW client message, because Xvfb runs no
  // window manager.
  Display *d = GDK_WINDOW_XDISPLAY(Widget(h)->window);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = GDK_WINDOW_XID(Widget(h)->window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, XSendEvent delivers the event to the client that created the window,
  // which is this process's GTK connection.
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  gdk_threads_leave();
  // The mark is taken again, so only the WM_CLOSE caused by this message is counted.
  mark = g_log.size();
  ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_CLOSE, mark) > 0; }));
  RoundTrip(h);
  // After a full round trip there is still exactly one WM_CLOSE, so the message is not posted
  // twice.
  EXPECT_EQ(1u, Count(h, WM_CLOSE, mark));
  EXPECT_EQ(0, IsWindowVisible(h)) << "closing hides the window";
  DestroyWindow(h);
}

TEST(Windows, IconicIsTheIconifiedBitWhateverElseIsSet) {
  HWND h = MakeWindow(kPlain, 10, 300, 40, 40);
  ASSERT_NE(nullptr, h);
  // The real state changes of the mapping come first.
  RoundTrip(h);
  // For each case, changed_mask and new_window_state carry the same bits. IsIconic must follow
  // only the ICONIFIED bit.
  struct Case {
    const char *name;
    int state;
    BOOL iconic;
  } cases[] = {
      {"iconified", GDK_WINDOW_STATE_ICONIFIED, 1},
      {"iconified and above", GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_ABOVE, 1},
      {"iconified, sticky, focused", GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_STICKY, 1},
      {"above only", GDK_WINDOW_STATE_ABOVE, 0},
      {"withdrawn", GDK_WINDOW_STATE_WITHDRAWN, 0},
  };
  for (const Case &c : cases) {
    gdk_threads_enter();
    GdkEvent *ev = gdk_event_new(GDK_WINDOW_STATE);
    // gdk_event_free drops a reference to the event's window, so one is taken here to balance it.
    ev->window_state.window = GDK_WINDOW(g_object_ref(Widget(h)->window));
    ev->window_state.changed_mask = GdkWindowState(c.state);
    ev->window_state.new_window_state = GdkWindowState(c.state);
    // The event is fed straight to the widget on this thread, holding the GDK lock, and does not
    // pass through the X server.
    gtk_widget_event(Widget(h), ev);
    gdk_event_free(ev);
    gdk_threads_leave();
    EXPECT_EQ(c.iconic, IsIconic(h)) << c.name;
  }
  DestroyWindow(h);
}

TEST(Controls, EditControlsTakeTextAndTheirControlMessages) {
  HWND parent = MakeWindow(kPlain, 500, 500, 200, 100);
  // A "menuedit" child is created with zero size under the parent and must come back as a control.
  HWND entry = CreateWindowEx(0, "menuedit", nullptr, 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, AsWindowCtrl(entry));
  // A password character makes the entry hide its text, which is then read back from the GTK
  // entry.
  EXPECT_EQ(0, SendMessage(entry, EM_SETPASSWORDCHAR, '*', 0));
  EXPECT_EQ(1, SetWindowText(entry, "secret text"));
  gdk_threads_enter();
  gboolean visible = gtk_entry_get_visibility(GTK_ENTRY(AsWindowCtrl(entry)->m_pWidget));
  gdk_threads_leave();
  EXPECT_FALSE(visible);
  // A 4-byte buffer takes 3 characters and the terminating NUL. GetWindowText returns 3, and the
  // length still reports all 11.
  char buf[4] = {1, 1, 1, 1};
  EXPECT_EQ(3, GetWindowText(entry, buf, sizeof buf));
  EXPECT_STREQ("sec", buf);
  EXPECT_EQ(11, GetWindowTextLength(entry));
  EXPECT_EQ(1, MoveWindow(entry, 5, 6, 80, 20, 0));

  HWND parent2 = MakeWindow(kPlain, 500, 620, 200, 100);
  HWND view = CreateWindowEx(0, "EDIT", nullptr, WS_VISIBLE, 0, 0, 0, 0, parent2, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, AsWindowCtrl(view));
  EXPECT_EQ(1, SetWindowText(view, "one\ntwo\nthree"));
  // "one\ntwo\nthree" has 3 lines and 3+1+3+1+5 = 13 characters. The single-line entry reports 0
  // lines.
  EXPECT_EQ(3, SendMessage(view, EM_GETLINECOUNT, 0, 0));
  EXPECT_EQ(0, SendMessage(entry, EM_GETLINECOUNT, 0, 0));
  EXPECT_EQ(0, SendMessage(view, EM_LINESCROLL, 0, 0));
  EXPECT_EQ(13, GetWindowTextLength(view));
  EXPECT_EQ(0, GetWindowTextLength(parent));
  // MoveWindow with a null window returns 0.
  EXPECT_EQ(0, MoveWindow(nullptr, 0, 0, 1, 1, 0));
  DestroyWindow(parent);
  DestroyWindow(parent2);
}

// A scroll to the end asked for after the toolkit's thread has laid out the
// first screen of a long text, but not yet the rest, still happens. It used
// to wait for that first step, which had already run: a log view on a loaded
// machine then stayed short of its end for good.
TEST(Controls, ScrollToTheEndAfterTheFirstLayoutStepIsNotLost) {
  HWND parent = MakeWindow(kPlain, 500, 300, 300, 200);
  // The view is created through the class name "EDIT" with a real size, so it lays out a page of
  // text.
  HWND view = CreateWindowEx(0, "EDIT", nullptr, WS_VISIBLE, 0, 0, 300, 200, parent, nullptr, nullptr, nullptr);
  CWindowCtrl *ctrl = AsWindowCtrl(view);
  ASSERT_NE(nullptr, ctrl);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(ctrl->m_pWidget); }, 60000));
  // Reads the scrolled window's vertical adjustment under the GDK lock.
  auto adjustment = [&](double *value, double *page, double *upper) {
    gdk_threads_enter();
    GtkAdjustment *a = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(ctrl->m_pScrolled));
    *value = a->value;
    *page = a->page_size;
    *upper = a->upper;
    gdk_threads_leave();
  };
  std::string text;
  // Each line ends in a newline, so the view counts 50000 lines plus the empty one after the last
  // newline: 50001.
  for (int i = 0; i < 50000; ++i)
    text += "RECEIVE << 127.0.0.1:5060 line " + std::to_string(i) + " SIP/2.0 200 OK\n";
  ASSERT_EQ(0, SendMessage(view, EM_REPLACESEL, 0, LPARAM(text.c_str())));
  // The first layout step has run once the view knows it is taller than its
  // page; the rest of the text is still being laid out.
  double value = 0, page = 0, upper = 0;
  // The wait stops as soon as the page is known and the content is taller than it. This is the
  // moment between the first layout step and the rest.
  ASSERT_TRUE(PumpUntil(
      [&] {
        adjustment(&value, &page, &upper);
        return upper > page && page > 0;
      },
      60000));
  LRESULT lines = SendMessage(view, EM_GETLINECOUNT, 0, 0);
  EXPECT_EQ(50001, lines);
  // The scroll asks for as many lines as the view has, which reaches the end however far it is.
  SendMessage(view, EM_LINESCROLL, 0, lines);
  EXPECT_TRUE(PumpUntil(
      [&] {
        adjustment(&value, &page, &upper);
        // The view counts as scrolled to the end when the bottom of the page is within 2 units of
        // the upper bound. The timeout is long because the whole text has to be laid out first.
        return upper > page && value + page >= upper - 2;
      },
      120000))
      << "at " << value << " of " << upper << " with a page of " << page;
  DestroyWindow(parent);
}

// ---- Clipboard -----------------------------------------------------------------------

TEST(Clipboard, TextPutOnTheSelectionIsTheTextReadBack) {
  // Format 1 is CF_TEXT. Reading without OpenClipboard gives null.
  EXPECT_EQ(nullptr, GetClipboardData(1)) << "read without opening";
  ASSERT_EQ(1, OpenClipboard(nullptr));
  EXPECT_EQ(0, OpenClipboard(nullptr)) << "opened twice";
  EXPECT_EQ(1, EmptyClipboard());
  // 9 bytes hold the 8 characters and the terminating NUL.
  HANDLE memory = GlobalAlloc(GMEM_ZEROINIT, 9);
  ASSERT_NE(nullptr, memory);
  memcpy(GlobalLock(memory), "sip:12#*", 9);
  GlobalUnlock(memory);
  EXPECT_NE(nullptr, SetClipboardData(1, memory));
  EXPECT_EQ(1, CloseClipboard());
  // Availability is asked after CloseClipboard, with the clipboard not open.
  EXPECT_EQ(1, IsClipboardFormatAvailable(1));
  ASSERT_EQ(1, OpenClipboard(nullptr));
  HANDLE text = GetClipboardData(1);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("sip:12#*", static_cast<const char *>(GlobalLock(text)));
  GlobalUnlock(text);
  // Format 2 (CF_BITMAP) is not offered.
  EXPECT_EQ(nullptr, GetClipboardData(2)) << "only text is offered";
  EXPECT_EQ(1, CloseClipboard());
}

// ---- Input ---------------------------------------------------------------------------

TEST(Input, KeysAndPointerFromXdotoolReachTheProcedure) {
  HWND h = MakeWindow(kMenu, 400, 100, 100, 80);
  ASSERT_NE(nullptr, h);
  HBITMAP pic = PatternBitmap(100, 80, Pattern);
  ASSERT_EQ(1, Blit(h, pic, 0, 0, 100, 80));
  // Key events go to the focused window, so the window is focused before any keys are sent.
  ASSERT_EQ(0, RunTool({"xdotool", "windowfocus", "--sync", Xid(h)}));
  RoundTrip(h);

  struct KeyCase {
    const char *key;
    // Each case lists the expected messages in order. Shift codes are filtered out of what was
    // received, so any Shift that xdotool presses around a key does not affect the comparison.
    std::vector<std::pair<UINT, WPARAM>> want;
  } keys[] = {
      {"a", {{WM_CHAR, 'a'}, {WM_KEYDOWN, 'A'}, {WM_KEYUP, 'A'}}},
      // A shortcut types nothing; its letter's code is upper case.
      {"ctrl+h", {{WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, 'H'}, {WM_KEYUP, VK_CONTROL}, {WM_KEYUP, 'H'}}},
      {"Insert", {{WM_KEYDOWN, VK_INSERT_LAYER}, {WM_KEYUP, VK_INSERT_LAYER}}},
      {"KP_5", {{WM_CHAR, '5'}, {WM_KEYDOWN, '5'}, {WM_KEYUP, '5'}}},
      {"Return", {{WM_KEYDOWN, 16}, {WM_KEYUP, 16}}},
      {"KP_Enter", {{WM_KEYDOWN, 16}, {WM_KEYUP, 16}}},
      {"Escape", {{WM_KEYDOWN, 19}, {WM_KEYUP, 19}}},
  };
  for (const KeyCase &k : keys) {
    size_t mark = g_log.size();
    ASSERT_EQ(0, RunTool({"xdotool", "key", "--clearmodifiers", k.key}));
    RoundTrip(h);
    std::vector<std::pair<UINT, WPARAM>> got;
    for (size_t i = mark; i < g_log.size(); ++i)
      if (g_log[i].hwnd == h && (g_log[i].msg == WM_CHAR || g_log[i].msg == WM_KEYDOWN || g_log[i].msg == WM_KEYUP) &&
          g_log[i].w != VK_SHIFT && g_log[i].w != VK_RSHIFT_LAYER)
        got.emplace_back(g_log[i].msg, g_log[i].w);
    EXPECT_EQ(k.want, got) << "key " << k.key;
  }

  struct ShiftCase {
    const char *key;
    WPARAM code;
  } shifts[] = {{"Shift_L", 13}, {"Shift_R", 30}};
  int step = 0;
  for (const ShiftCase &s : shifts) {
    size_t mark = g_log.size();
    ASSERT_EQ(0, RunTool({"xdotool", "keydown", s.key}));
    // The newest log entry has to be the key-down itself, carrying this case's code.
    ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_KEYDOWN, mark) > 0 && g_log.back().w == s.code; })) << s.key;
    if (s.code == VK_RSHIFT_LAYER) {
      // xdotool may hold left Shift with it; only the right one stays down.
      ASSERT_EQ(0, RunTool({"xdotool", "keyup", "Shift_L"}));
      RoundTrip(h);
      // g_adwKeyState[VK_SHIFT] must read zero once the left Shift is released.
      ASSERT_EQ(0u, g_adwKeyState[VK_SHIFT].load());
    }
    ++step;
    // step grows each round, so every move goes to a point the pointer was not already at.
    ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--window", Xid(h), std::to_string(10 + step), "20"}));
    ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_MOUSEMOVE, mark) > 0; })) << s.key;
    WPARAM flags = 0;
    for (size_t i = mark; i < g_log.size(); ++i)
      if (g_log[i].msg == WM_MOUSEMOVE)
        flags = g_log[i].w;
    EXPECT_TRUE(flags & MK_SHIFT) << s.key;
    // -32768 is 0x8000 as a SHORT: the high bit set means the key is down.
    EXPECT_EQ(-32768, GetKeyState(VK_SHIFT)) << s.key;
    ASSERT_EQ(0, RunTool({"xdotool", "keyup", s.key}));
    RoundTrip(h);
    EXPECT_EQ(0, GetKeyState(VK_SHIFT)) << s.key;
  }

  size_t mark = g_log.size();
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--window", Xid(h), "33", "44", "click", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_LBUTTONUP, mark) > 0; }));
  EXPECT_EQ(1u, Count(h, WM_LBUTTONDOWN, mark));
  for (size_t i = mark; i < g_log.size(); ++i)
    if (g_log[i].msg == WM_LBUTTONDOWN) {
      EXPECT_EQ(MK_LBUTTON, g_log[i].w);
      // The client coordinates are packed as x in the low word and y in the high word: 33 | (44 <<
      // 16) = 2883617.
      EXPECT_EQ(LPARAM(33 | (44 << 16)), g_log[i].l);
    }
  POINT pt{};
  GetCursorPos(&pt);
  // The screen position is the window's origin plus the client point: 400 + 33 and 100 + 44.
  EXPECT_EQ(433, pt.x);
  EXPECT_EQ(144, pt.y);
  DeleteObject(pic);
  DestroyWindow(h);
}

// The window messages of one window since a mark, with their words.
std::vector<Logged> Since(HWND h, size_t mark, std::initializer_list<UINT> kinds) {
  // The outer loop runs over the log, so the result keeps the order in which the messages arrived.
  std::vector<Logged> out;
  for (size_t i = mark; i < g_log.size(); ++i)
    for (UINT k : kinds)
      if (g_log[i].hwnd == h && g_log[i].msg == k)
        out.push_back(g_log[i]);
  return out;
}

TEST(Input, FocusMovesWithItsMessagesAndGetFocusFollows) {
  HWND a = MakeWindow(kPlain, 50, 500, 60, 40);
  HWND b = MakeWindow(kPlain, 150, 500, 60, 40);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  const std::initializer_list<UINT> kinds = {WM_SETFOCUS, WM_KILLFOCUS, WM_ACTIVATE, WM_PAINT};
  struct Want {
    UINT msg;
    WPARAM w;
    LPARAM l;
  };
  auto expect = [](const std::vector<Logged> &got, const std::vector<Want> &want, const char *what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i].msg, got[i].msg) << what << " #" << i;
      EXPECT_EQ(want[i].w, got[i].w) << what << " #" << i;
      EXPECT_EQ(want[i].l, got[i].l) << what << " #" << i;
    }
  };
  size_t mark = g_log.size();
  ASSERT_EQ(0, RunTool({"xdotool", "windowfocus", "--sync", Xid(a)}));
  ASSERT_TRUE(PumpUntil([&] { return Count(a, WM_SETFOCUS, mark) > 0; }));
  RoundTrip(a);
  {
    // The window that had the focus before (if any) is some other window, never a itself.
    std::vector<Logged> in = Since(a, mark, kinds);
    // The three messages are SETFOCUS, ACTIVATE and PAINT. in[1] is the WM_ACTIVATE, whose lParam
    // names the previous window; that window varies, so it is checked only to differ from a and is
    // then zeroed for the comparison.
    ASSERT_EQ(3u, in.size());
    EXPECT_NE(LPARAM(a), in[1].l) << "a in";
    in[1].l = 0;
    expect(in, {{WM_SETFOCUS, 0, 0}, {WM_ACTIVATE, WA_ACTIVE, 0}, {WM_PAINT, 0, 0}}, "a in");
  }
  EXPECT_EQ(a, GetFocus());
  EXPECT_EQ(a, GetActiveWindow());

  mark = g_log.size();
  ASSERT_EQ(0, RunTool({"xdotool", "windowfocus", "--sync", Xid(b)}));
  ASSERT_TRUE(PumpUntil([&] { return Count(b, WM_SETFOCUS, mark) > 0; }));
  RoundTrip(b);
  // The window losing focus gets WM_ACTIVATE with wParam 0 and its own handle in lParam.
  expect(Since(a, mark, kinds), {{WM_KILLFOCUS, 0, 0}, {WM_ACTIVATE, 0, LPARAM(a)}, {WM_PAINT, 0, 0}}, "a out");
  // Active and not minimized, with the window the focus came from: what a
  // procedure tests before it raises its other windows.
  expect(Since(b, mark, kinds), {{WM_SETFOCUS, 0, 0}, {WM_ACTIVATE, WA_ACTIVE, LPARAM(a)}, {WM_PAINT, 0, 0}}, "b in");
  EXPECT_EQ(b, GetFocus());
  DestroyWindow(a);
  DestroyWindow(b);
}

// A shortcut whose keys were let go before a busy program came to its
// messages is still the shortcut when they are handled.
TEST(Input, AKeysHandlerSeesTheModifiersHeldAtThatKey) {
  HWND h = MakeWindow(kMenu, 400, 300, 60, 40);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, RunTool({"xdotool", "windowfocus", "--sync", Xid(h)}));
  RoundTrip(h);
  size_t mark = g_log.size();
  g_ctrlAtKeyDown.clear();
  // xdotool presses and releases Ctrl and 2 while this thread dispatches nothing.
  ASSERT_EQ(0, RunTool({"xdotool", "key", "--clearmodifiers", "ctrl+2"}));
  // Nothing handled until the whole chord, its release included, waits here.
  MSG queued;
  bool released = false;
  // Waits up to 1000 rounds of 10 ms. It peeks at WM_KEYUP for h without removing it and checks
  // that Ctrl is already up asynchronously.
  for (int i = 0; i < 1000 && !released; ++i) {
    released = PeekMessage(&queued, h, WM_KEYUP, WM_KEYUP, PM_NOREMOVE) && GetAsyncKeyState(VK_CONTROL) == 0;
    if (!released)
      usleep(10000);
  }
  ASSERT_TRUE(released) << "the chord never arrived";
  // The two key-ups are Ctrl and 2. Only now are all the queued messages handled.
  ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_KEYUP, mark) >= 2; }));
  // Both key-downs must have seen Ctrl as down (0x8000), even though it had been released before
  // they were handled.
  const std::vector<std::pair<WPARAM, SHORT>> want = {{VK_CONTROL, SHORT(-32768)}, {'2', SHORT(-32768)}};
  EXPECT_EQ(want, g_ctrlAtKeyDown);
  // Outside a key's handling the state is the present one.
  EXPECT_EQ(0, GetKeyState(VK_CONTROL));
  DestroyWindow(h);
}

TEST(Input, DoubleClickPostsDownUpDownDoubleUp) {
  HWND h = MakeWindow(kMenu, 300, 500, 60, 40);
  ASSERT_NE(nullptr, h);
  // The two clicks are 60 ms apart as sent; a busy machine may hold the
  // sender back between them for longer than a double click's 250 ms.
  gdk_threads_enter();
  GtkSettings *settings = gtk_settings_get_default();
  // 250 is the fallback if the setting cannot be read. The old value is put back at the end of the
  // test.
  gint doubleClickMs = 250;
  g_object_get(settings, "gtk-double-click-time", &doubleClickMs, nullptr);
  g_object_set(settings, "gtk-double-click-time", 5000, nullptr);
  gdk_threads_leave();
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--window", Xid(h), "10", "12"}));
  RoundTrip(h);
  size_t mark = g_log.size();
  // The clicks go to wherever the pointer is, which the mousemove above placed inside h.
  ASSERT_EQ(0, RunTool({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_LBUTTONUP, mark) >= 2; }));
  RoundTrip(h);
  std::vector<UINT> got;
  for (const Logged &m : Since(h, mark, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK})) {
    got.push_back(m.msg);
    EXPECT_EQ(MK_LBUTTON, m.w);
    EXPECT_EQ(LPARAM(10 | (12 << 16)), m.l);
  }
  // GDK reports the second press both as a press and as a double press, so the expected order has
  // a down followed by a double-click.
  EXPECT_EQ((std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONUP}), got);
  DestroyWindow(h);
  gdk_threads_enter();
  g_object_set(settings, "gtk-double-click-time", doubleClickMs, nullptr);
  gdk_threads_leave();
}

LRESULT FirstProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // FirstProc's entries are shifted by 0x10000, so they can never match Proc's messages in Count.
  g_log.push_back(Logged{h, m + 0x10000, w, l});
  return 0;
}

TEST(Windows, ClassRegisteredTwiceIsGoneAfterOneUnregister) {
  const char name[] = "TwiceRegisteredClass";
  WNDCLASS wc{};
  wc.lpszClassName = name;
  wc.lpfnWndProc = FirstProc;
  // Both registrations of the same name succeed, and windows then take the second procedure.
  EXPECT_EQ(1, RegisterClass(&wc));
  wc.lpfnWndProc = Proc;
  EXPECT_EQ(1, RegisterClass(&wc));
  // The second registration's copy is the one in use.
  size_t mark = g_log.size();
  HWND h = CreateWindowEx(0, name, "twice", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1u, Count(h, WM_CREATE, mark));
  EXPECT_EQ(0u, Count(h, WM_CREATE + 0x10000, mark));
  DestroyWindow(h);
  EXPECT_EQ(1, UnregisterClass(name, nullptr));
  // One UnregisterClass removes the class, so the second call fails and creating a window from the
  // class gives null.
  EXPECT_EQ(0, UnregisterClass(name, nullptr));
  EXPECT_EQ(nullptr, CreateWindowEx(0, name, "gone", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
}

TEST(Input, ShapedWindowShowsTheRootAndLetsClicksThroughItsKeyPixels) {
  const int X = 600, Y = 400;
  HWND h = MakeWindow(kMenu, X, Y, 60, 60);
  ASSERT_NE(nullptr, h);
  // A white frame 10 pixels wide around a coloured centre.
  HBITMAP pic = PatternBitmap(60, 60, [](int x, int y) {
    bool frame = x < 10 || y < 10 || x >= 50 || y >= 50;
    return frame ? Px{255, 255, 255} : Px{200, 30, 60};
  });
  // White is the key colour, so the region covers only the 40x40 coloured centre, as the xwininfo
  // extents check.
  HRGN rgn = CreateRgnFromBitmap(pic, RGB(255, 255, 255));
  ASSERT_EQ(1, SetWindowRgn(h, rgn, 1));
  ASSERT_EQ(1, Blit(h, pic, 0, 0, 60, 60));
  RoundTrip(h);
  std::vector<Px> shot;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Capture(X, Y, 60, 60);
    // 3600 = 60*60. The wait lasts until the window's centre pixel shows the blitted colour.
    return shot.size() == 3600 && shot[30 * 60 + 30] == (Px{200, 30, 60});
  }));
  Screenshot("shaped_window");
  // Each of these three points lies in the white frame, so the black root must show there.
  for (auto [x, y] : {std::pair{2, 2}, {57, 30}, {30, 55}})
    EXPECT_EQ((Px{0, 0, 0}), shot[size_t(y) * 60 + x]) << "key pixel " << x << "," << y << " shows the root";
  std::string out;
  ASSERT_EQ(0, RunTool({"xwininfo", "-id", Xid(h), "-shape"}, &out));
  EXPECT_NE(std::string::npos, out.find("Window shape extents:  40x40+10+10")) << out;

  size_t mark = g_log.size();
  // The first click lands at frame pixel (3, 3) and goes through to the root. The second lands
  // inside the region at (30, 31).
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", std::to_string(X + 3), std::to_string(Y + 3), "click", "1"}));
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", std::to_string(X + 30), std::to_string(Y + 31), "click", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return Count(h, WM_LBUTTONUP, mark) > 0; }));
  RoundTrip(h);
  // Only the click on the shaped part reaches the procedure, at client point 30 | (31 << 16).
  EXPECT_EQ(1u, Count(h, WM_LBUTTONDOWN, mark));
  for (size_t i = mark; i < g_log.size(); ++i) {
    if (g_log[i].msg == WM_LBUTTONDOWN) {
      EXPECT_EQ(LPARAM(30 | (31 << 16)), g_log[i].l);
    }
  }
  DeleteObject(rgn);
  DeleteObject(pic);
  DestroyWindow(h);
}

// ---- Text -----------------------------------------------------------------------------

TEST(Text, MetricsAreFilledFromTheFont) {
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT f = CreateFont(12, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  SelectObject(dc, f);
  TEXTMETRIC tm;
  // Filling with 0x5A shows any field GetTextMetrics fails to fill.
  memset(&tm, 0x5A, sizeof tm);
  ASSERT_EQ(1, GetTextMetrics(dc, &tm));
  EXPECT_GT(tm.tmHeight, 5);
  EXPECT_LT(tm.tmHeight, 60);
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  EXPECT_GT(tm.tmAveCharWidth, 1);
  EXPECT_EQ(0, tm.tmItalic);
  SIZE s{};
  GetTextExtentPoint32(dc, "WWWW", 4, &s);
  // Four wide letters have to be more than twice the average width.
  EXPECT_GT(s.cx, 4 * tm.tmAveCharWidth / 2);
  EXPECT_GE(s.cy, tm.tmHeight - 2);
  DeleteDC(dc);
  DeleteObject(f);
}

TEST(Text, OpaqueTextPaintsTheWholeRectangleAndTransparentKeepsTheBitmap) {
  struct Case {
    const char *name;
    int mode;
  } cases[] = {{"opaque", OPAQUE}, {"transparent", TRANSPARENT}};
  for (const Case &c : cases) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP b = PatternBitmap(200, 30, [](int, int) { return Px{1, 2, 3}; });
    HFONT f = CreateFont(0, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    SelectObject(dc, b);
    SelectObject(dc, f);
    SetBkMode(dc, c.mode);
    SetTextColor(dc, RGB(250, 0, 0));
    SetBkColor(dc, RGB(10, 200, 30));
    RECT r{4, 2, 196, 28};
    // DrawText is expected to return -1 here, while a zero-width rectangle returns 0.
    EXPECT_EQ(-1, DrawText(dc, "Hi", -1, &r, 0)) << c.name;
    SIZE s{};
    GetTextExtentPoint32(dc, "Hi", 2, &s);
    ASSERT_GT(s.cx, 0);
    GdkPixbuf *pb = AsBitmap(b)->m_pPixbuf;
    auto at = [&](int x, int y) {
      const guchar *p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
      return Px{p[0], p[1], p[2]};
    };
    // Opaque mode fills the whole rectangle with the background colour. Transparent mode leaves
    // the bitmap's colour around the glyphs.
    Px around = c.mode == OPAQUE ? Px{10, 200, 30} : Px{1, 2, 3};
    int wrong = 0, ink = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      // The check starts 2 pixels past the text's extent, leaving room for glyph overhang.
      for (int x = r.left + s.cx + 2; x < r.right; ++x)
        wrong += !(at(x, y) == around);
      // Pixels that are mostly red inside the text's extent count as ink in the text colour.
      for (int x = r.left; x < r.left + s.cx; ++x)
        ink += at(x, y).r > 120 && at(x, y).g < 100;
    }
    EXPECT_EQ(0, wrong) << c.name << ": pixels beside the text";
    EXPECT_GT(ink, 5) << c.name << ": glyphs in the text colour";
    // (2, 1) lies above and to the left of the rectangle, which starts at (4, 2), so it must be
    // unchanged.
    EXPECT_EQ((Px{1, 2, 3}), at(2, 1)) << c.name << ": outside the rectangle";
    RECT empty{5, 5, 5, 20};
    EXPECT_EQ(0, DrawText(dc, "Hi", 2, &empty, 0));
    EXPECT_EQ(1, TextOut(dc, 150, 0, "x", 1));
    DeleteDC(dc);
    DeleteObject(b);
    DeleteObject(f);
  }
}

TEST(Text, RectangleReachingOutsideTheBitmapChangesNothing) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = PatternBitmap(40, 20, [](int x, int y) { return Px{uint8_t(x), uint8_t(y), 7}; });
  HFONT f = CreateFont(0, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  SelectObject(dc, b);
  SelectObject(dc, f);
  SetTextColor(dc, RGB(250, 0, 0));
  SetBkColor(dc, RGB(10, 200, 30));
  GdkPixbuf *pb = AsBitmap(b)->m_pPixbuf;
  // The snapshot runs up to the last byte of the last row's pixels, rowstride*19 + 40*4. The last
  // row need not be padded to the full rowstride.
  const std::vector<guchar> before(gdk_pixbuf_get_pixels(pb),
                                   gdk_pixbuf_get_pixels(pb) + gdk_pixbuf_get_rowstride(pb) * 19 + 40 * 4);
  struct Case {
    const char *name;
    RECT r;
  } cases[] = {
      {"right edge", {30, 2, 50, 18}},  {"bottom edge", {2, 10, 38, 30}}, {"left edge", {-5, 2, 20, 18}},
      {"top edge", {2, -3, 38, 10}},    {"all around", {-10, -10, 60, 40}}, {"wholly outside", {50, 0, 70, 20}},
  };
  for (const Case &c : cases) {
    RECT r = c.r;
    EXPECT_EQ(0, DrawText(dc, "Hi", -1, &r, 0)) << c.name;
    // The bitmap must keep the same pixbuf and not get a new one.
    ASSERT_EQ(pb, AsBitmap(b)->m_pPixbuf) << c.name;
    EXPECT_EQ(0, memcmp(before.data(), gdk_pixbuf_get_pixels(pb), before.size())) << c.name;
  }
  // TextOut at x 30 with text wider than the 10 columns left reports 0 and changes nothing.
  EXPECT_EQ(0, TextOut(dc, 30, 0, "Hi", 2)) << "text wider than what is left of the bitmap";
  EXPECT_EQ(0, memcmp(before.data(), gdk_pixbuf_get_pixels(pb), before.size()));
  RECT whole{0, 0, 40, 20};
  // A rectangle inside the bitmap draws, and DrawText returns 2.
  EXPECT_EQ(2, DrawText(dc, "Hi", 2, &whole, 0)) << "the full bitmap is inside";
  DeleteDC(dc);
  DeleteObject(b);
  DeleteObject(f);
}

// ---- Splash and process exit ---------------------------------------------------------

gboolean NoteThreadId(gpointer data) {
  // Runs on the GTK thread and stores that thread's id as the layer numbers it.
  static_cast<std::atomic<DWORD> *>(data)->store(GetCurrentThreadId());
  return FALSE;
}

TEST(Startup, MainThreadIsOneAndTheGtkThreadTwo) {
  // The layer numbers the main thread 1.
  EXPECT_EQ(1u, GetCurrentThreadId());
  ASSERT_NE(nullptr, g_hGtkThread);
  EXPECT_EQ(2u, static_cast<CThreadHandle *>(g_hGtkThread)->m_dwThreadId);
  // The GTK thread finds itself under that id too.
  std::atomic<DWORD> seen{0};
  gdk_threads_add_idle(NoteThreadId, &seen);
  EXPECT_TRUE(PumpUntil([&] { return seen.load() != 0; }));
  EXPECT_EQ(2u, seen.load());
}

// A request naming a window the server has just destroyed is a race every X
// client meets (a motion hint's pointer query, a dropped tray icon): it must
// not end the program, and an error trap must still see the error.
TEST(Startup, ARequestOnAGoneWindowEndsNothingAndTrapsStillSeeIt) {
  gdk_threads_enter();
  Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The window is created and destroyed at once, so every later request on it names a window the
  // server no longer has.
  Window gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(dpy, gone);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The query gets a BadWindow error and returns False; the process must still be running
  // afterwards.
  EXPECT_FALSE(XQueryPointer(dpy, gone, &root, &child, &rx, &ry, &wx, &wy, &mask));
  // The map request's error arrives during XSync, again without ending the process.
  XMapWindow(dpy, gone);
  XSync(dpy, False);
  gdk_error_trap_push();
  XQueryPointer(dpy, gone, &root, &child, &rx, &ry, &wx, &wy, &mask);
  // Inside a trap, the BadWindow is reported to the trap.
  EXPECT_EQ(BadWindow, gdk_error_trap_pop());
  gdk_threads_leave();
}

TEST(Startup, SplashShowsShapedAtItsPlaceAndHides) {
  // Only the left and top are used, as the splash's place; its size comes out as 275x379.
  RECT where{100, 80, 0, 0};
  ShowSplashScreen(&where, nullptr);
  ASSERT_TRUE(PumpUntil([] { return Viewable(g_pHiddenToplevel); }));
  Geo want{100, 80, 275, 379}, got;
  EXPECT_TRUE(PumpUntil([&] { return (got = Geometry(g_pHiddenToplevel)) == want; }))
      << got.x << "," << got.y << " " << got.w << "x" << got.h;
  gdk_threads_enter();
  GdkAtom type;
  gint format = 0, len = 0;
  guchar *hints = nullptr;
  gboolean has = gdk_property_get(g_pHiddenToplevel->window, gdk_atom_intern("_MOTIF_WM_HINTS", FALSE),
                                  GDK_NONE, 0, 20, FALSE, &type, &format, &len, &hints);
  gdk_threads_leave();
  ASSERT_TRUE(has);
  // Flags word, then functions, then decorations (0: none).
  const long *words = reinterpret_cast<const long *>(hints);
  EXPECT_TRUE(words[0] & 2);
  EXPECT_EQ(0, words[2]) << words[0] << " " << words[1] << " " << words[2] << " " << len;
  g_free(hints);
  std::vector<Px> shot;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Capture(100, 80, 275, 379);
    // The wait lasts until the pixel at (137, 190) inside the splash is no longer the black root.
    return shot.size() == size_t(275 * 379) && !(shot[190 * 275 + 137] == (Px{0, 0, 0}));
  }));
  Screenshot("splash");
  // Opposite corners must show the black root through the splash's shape.
  EXPECT_EQ((Px{0, 0, 0}), shot[0]) << "the mask's white corner shows the root";
  EXPECT_EQ((Px{0, 0, 0}), shot[378 * 275 + 274]);
  HideSplashScreen();
  gdk_threads_enter();
  gdk_display_sync(gdk_display_get_default());
  XWindowAttributes attrs{};
  XGetWindowAttributes(GDK_WINDOW_XDISPLAY(g_pHiddenToplevel->window), GDK_WINDOW_XID(g_pHiddenToplevel->window), &attrs);
  gdk_threads_leave();
  // After HideSplashScreen the toplevel is unmapped on the server.
  EXPECT_EQ(IsUnmapped, attrs.map_state);
}

// status is -1 when the probe could not be started and -2 when it was killed after 5 s; otherwise
// it is the waitpid status. err is the probe's stderr.
struct Probe {
  int status = -1;
  std::string err;
  double seconds = 0;
};

// The child's stderr goes into the pipe and its stdout to /dev/null, and the child closes the
// pipe's read end. Leaving out DISPLAY makes GTK initialisation fail in the child.
Probe RunProbe(const std::vector<std::string> &args, bool withDisplay) {
  Probe r;
  int fds[2];
  if (pipe(fds) != 0)
    return r;
  // Everything the child needs is built here: a forked child of this threaded
  // process must not allocate, so it is spawned.
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    // Any ASAN_OPTIONS from this process is dropped, so that only the one added below reaches the
    // child.
    if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || (!withDisplay && strncmp(*e, "DISPLAY=", 8) == 0))
      continue;
    env.push_back(*e);
  }
  // The probe's own exit leaves GTK's caches behind on purpose.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(GUI_PROBE));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, GUI_PROBE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  close(fds[1]);
  // Non-blocking reads return at once when the pipe is empty. Stderr is drained while waiting, so
  // a full pipe cannot stall the child.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[512];
  for (;;) {
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      r.err.append(buf, size_t(n));
    if (waitpid(pid, &r.status, WNOHANG) == pid)
      break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
      // On timeout the child is killed and reaped, and the status is overwritten with -2 so
      // callers can tell a hang apart.
      r.status = -2;
      break;
    }
    Sleep(10);
  }
  ssize_t n;
  // Output written just before exit is drained after waitpid.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    r.err.append(buf, size_t(n));
  close(fds[0]);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

TEST(Startup, PanicWithoutDisplayAndExitWithoutDestroyingTheMainWindow) {
  // Without a display the probe exits with status 1 and prints exactly the panic line.
  Probe panic = RunProbe({}, false);
  ASSERT_TRUE(WIFEXITED(panic.status));
  EXPECT_EQ(1, WEXITSTATUS(panic.status));
  EXPECT_EQ("Panic: Failed to initialize GTK\n", panic.err);

  // Each way of leaving must end the process with status 0 within 5 s.
  for (const char *how : {"exit", "return", "destroy"}) {
    Probe run = RunProbe({how}, true);
    ASSERT_NE(-2, run.status) << how << ": still running after 5 s";
    ASSERT_TRUE(WIFEXITED(run.status)) << how;
    EXPECT_EQ(0, WEXITSTATUS(run.status)) << how << ": " << run.err;
  }
}

// Start-up keeps numbers in the C locale whatever the environment names, so a
// comma locale cannot reach protocol text (q values) or formatted numbers.
TEST(Startup, NumbersKeepTheCLocaleUnderACommaLocale) {
  char dir[] = "/tmp/gui_locale_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string locales = dir;
  // The de_DE locale is built into a temporary directory. If localedef fails, the directory is
  // removed and the test is skipped.
  if (system(("localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) != 0) {
    EXPECT_EQ(0, system(("rm -rf " + locales).c_str()));
    GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  }
  // LOCPATH lets the probe find the locale built here. Both variables are removed again before the
  // checks.
  setenv("LOCPATH", locales.c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  Probe run = RunProbe({"locale"}, true);
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  EXPECT_EQ(0, system(("rm -rf " + locales).c_str()));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  // The expected output has a decimal point in both numbers, and the contact's q is printed with
  // six decimals.
  EXPECT_EQ("0.5 <sip:bob@h1>;q=0.800000\n", run.err);
}

}  // namespace

namespace {

TEST(Tray, IconIsAddedOnlyWhereANotificationAreaTakesItAndReportsItsClicks) {
  HWND h = MakeWindow(kPlain, 400, 300, 40, 40);
  ASSERT_NE(nullptr, h);
  const UINT kCallback = WM_USER + 12;
  NOTIFYICONDATA nid{};
  nid.cbSize = 488;  // what a caller built for 32-bit Win32 passes
  nid.hWnd = h;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kCallback;
  // The icon is loaded as resource 129 by number.
  nid.hIcon = LoadIcon(nullptr, MAKEINTRESOURCE(129));
  strcpy(nid.szTip, "Fenwa");

  // No notification area: an honest failure, and nothing is left behind.
  auto start = std::chrono::steady_clock::now();
  // With no notification area running, adding fails and returns quickly. Modifying or deleting the
  // icon that was never added fails too.
  EXPECT_EQ(0, Shell_NotifyIcon(NIM_ADD, &nid));
  // Waiting for an embedder would take 3 s at least.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900)) << "no wait without a tray";
  EXPECT_EQ(0, Shell_NotifyIcon(NIM_MODIFY, &nid));
  EXPECT_EQ(0, Shell_NotifyIcon(NIM_DELETE, &nid));
  NOTIFYICONDATA tooSmall = nid;
  // A cbSize of 8 is rejected even once a tray runs.
  tooSmall.cbSize = 8;

  xvfb_tools::BackgroundProgram tray;
  // The test's tray host is started, and the test waits until it prints "ready".
  ASSERT_TRUE(tray.Start({TRAY_HOST}, "ready")) << "the test's notification area did not start";
  EXPECT_EQ(0, Shell_NotifyIcon(NIM_ADD, &tooSmall));
  ASSERT_EQ(1, Shell_NotifyIcon(NIM_ADD, &nid));
  unsigned long xid = 0;
  // The embedded icon's X id is where xdotool clicks below.
  ASSERT_TRUE(ShellTrayIconEmbedded(h, 1, &xid));
  ASSERT_NE(0ul, xid);
  // Adding the same window and id a second time fails.
  EXPECT_EQ(0, Shell_NotifyIcon(NIM_ADD, &nid)) << "the same icon twice";

  struct Click {
    const char *button;
    std::vector<LPARAM> posted;
  } clicks[] = {{"1", {WM_LBUTTONDOWN, WM_LBUTTONUP}}, {"3", {WM_RBUTTONDOWN, WM_RBUTTONUP}}};
  for (const Click &c : clicks) {
    size_t mark = g_log.size();
    // The click goes to (4, 4) inside the icon's own X window.
    ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--window", std::to_string(xid), "4", "4", "click", c.button}));
    ASSERT_TRUE(PumpUntil([&] { return Count(h, kCallback, mark) >= c.posted.size(); })) << c.button;
    RoundTrip(h);
    std::vector<Logged> got = Since(h, mark, {kCallback});
    ASSERT_EQ(c.posted.size(), got.size()) << c.button;
    for (size_t i = 0; i < got.size(); ++i) {
      // wParam carries the icon's uID and lParam the mouse message.
      EXPECT_EQ(WPARAM(1), got[i].w) << "the icon's id";
      EXPECT_EQ(c.posted[i], got[i].l) << "button " << c.button << " #" << i;
    }
  }

  // Without NIF_MESSAGE a change keeps the callback.
  nid.uFlags = NIF_TIP;
  strcpy(nid.szTip, "Fenwa - 2 calls");
  EXPECT_EQ(1, Shell_NotifyIcon(NIM_MODIFY, &nid));
  EXPECT_EQ(1, Shell_NotifyIcon(NIM_DELETE, &nid));
  // After NIM_DELETE the icon is no longer embedded, and deleting it again fails.
  EXPECT_FALSE(ShellTrayIconEmbedded(h, 1, nullptr));
  EXPECT_EQ(0, Shell_NotifyIcon(NIM_DELETE, &nid)) << "already removed";
  DestroyIcon(nid.hIcon);
  DestroyWindow(h);
}

}  // namespace

// 10,000 diagnostic lines appended to the shown diagnostics window (each a
// separate call, the window's refreshes between them as the message loop
// runs them) until the text view holds them all, beside the same lines
// appended to a plain GtkTextBuffer of a text view in the same program.
// Runs on an X server of its own, in a temporary HOME.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "portability/startup.h"
#include "portability/window.h"
#include "ui/windows/qordiagnosticswindow.h"

#include "own_display.h"

namespace {

// Global so that Proc, which is a plain function pointer, can reach the window.
CQorDiagnosticsWindow *g_window = nullptr;

// Forwards every message to the window and ignores passOn; it returns 0 whatever the window does.
LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool passOn = true;
  MSG msg{hwnd, message, wParam, lParam, 0, {0, 0}};
  if (g_window)
    g_window->OnMessage(msg, passOn);
  return 0;
}

// A minimal host: every window id gets Proc as its window procedure, and the other hooks return
// empty, null or false.
class Host : public IQorWindowsHost {
 public:
  bool IsShuttingDown() override { return false; }
  bool IsClosing() override { return false; }
  bool IsModal() override { return false; }
  void SetModal(bool) override {}
  bool IsHeadless() override { return false; }
  HINSTANCE GetInstance() override { return nullptr; }
  std::vector<HWND> GetWindowsKeptClear() override { return {}; }
  WNDPROC GetWindowProc(uint32_t) override { return Proc; }
  void *GetCreationParameter() override { return nullptr; }
  IQorUIElementSink *GetElementSink() override { return nullptr; }
  HDC GetPaintStagingDC(HDC, int, int) override { return nullptr; }
  HDC GetMiscBitmapDC(HDC) override { return nullptr; }
  CQorHotSpotBitmapMask *MakeHotSpotBitmapMask(HINSTANCE, uint32_t) override { return nullptr; }
  void OpenServerLink(const char *) override {}
  void CheckForMessages() override {}
  int AskQuestion(HWND, const char *, const char *, UINT) override { return 0; }
};

// Drains the queue without blocking (remove flag 1) and returns as soon as it is empty, so it can
// be called after each step.
void Pump() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, 1))
    DispatchMessage(&msg);
}

// Each line carries its own number, so no two lines are identical; every line ends in CRLF.
std::string LineText(int i) { return "RECEIVE << 127.0.0.1:5060 line " + std::to_string(i) + " SIP/2.0 200 OK\r\n"; }

int ViewChars(GtkTextView *view) {
  // The buffer is read under the GDK lock, like every GTK call in this file.
  gdk_threads_enter();
  int n = gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(view));
  gdk_threads_leave();
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  if (!UseOwnDisplay())
    return 1;
  // mkdtemp fills in the X's in place. HOME is set before InitUnix so the window's settings live
  // under the temporary directory.
  char home[] = "/tmp/fenwa-bench-XXXXXX";
  if (!mkdtemp(home))
    return 1;
  setenv("HOME", home, 1);
  InitUnix(argc, argv);
  const int kLines = 10000;
  using clock = std::chrono::steady_clock;

  Host host;
  g_window = new CQorDiagnosticsWindow(&host);
  // The window is created, shown and pumped before the clock starts, so only the appends are
  // timed.
  g_window->LoadSettings({});
  g_window->CreateWindowAndEdit();
  g_window->Toggle();
  Pump();
  GtkTextView *view = GTK_TEXT_VIEW(AsWindowCtrl(g_window->Edit())->m_pWidget);
  auto start = clock::now();
  // A pump after each Add lets the window's queued refreshes run between calls, as the message
  // loop would in use.
  for (int i = 0; i < kLines; ++i) {
    g_window->Add(LineText(i).c_str());
    Pump();
  }
  // The count is taken in UTF-8 characters, not bytes, to match gtk_text_buffer_get_char_count. It
  // is taken from the log the window kept, so timing stops only once the view shows all of it.
  int want = int(g_utf8_strlen(g_window->Log().Text().c_str(), -1));
  while (ViewChars(view) != want)
    Pump();
  double ours = std::chrono::duration<double>(clock::now() - start).count();

  gdk_threads_enter();
  // The reference: a word-wrapping text view in a scrolled window, in a toplevel of fixed size.
  GtkWidget *top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget *plainView = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(plainView), GTK_WRAP_WORD);
  gtk_container_add(GTK_CONTAINER(scrolled), plainView);
  gtk_container_add(GTK_CONTAINER(top), scrolled);
  gtk_window_resize(GTK_WINDOW(top), 259, 300);
  gtk_widget_show_all(top);
  gdk_threads_leave();
  GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(plainView));
  start = clock::now();
  // Each insert goes at the end under its own lock, and no message loop runs between the inserts.
  for (int i = 0; i < kLines; ++i) {
    std::string line = LineText(i);
    gdk_threads_enter();
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, line.c_str(), -1);
    gdk_threads_leave();
  }
  gdk_threads_enter();
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  // A mark at the end, followed by scrolling to it and a display sync that waits for the X server,
  // ends the reference run with the view shown at its last line.
  GtkTextMark *mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(plainView), mark, 0.0, TRUE, 0.0, 1.0);
  gdk_display_sync(gdk_display_get_default());
  gdk_threads_leave();
  double plain = std::chrono::duration<double>(clock::now() - start).count();

  printf("%d lines to the diagnostics window:   %.3f s (log kept: %zu bytes)\n", kLines, ours,
         g_window->Log().Text().size());
  printf("%d lines to a plain GtkTextBuffer:    %.3f s\n", kLines, plain);
  // Above 1 means the diagnostics window took longer than the plain buffer.
  printf("ratio (window / plain):                %.2f\n", ours / plain);
  g_window->DestroyWindowAndEdit();
  delete g_window;
  return 0;
}

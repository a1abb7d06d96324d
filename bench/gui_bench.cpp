// Full-window blit of a 275x379 skin bitmap into a window's back buffer and
// onto the window, frames per second, beside a plain gdk_draw_pixbuf of the
// same picture in the same program. Needs an X display (xvfb-run -a).
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/window.h"

static LRESULT Proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

template <typename F>
static double FramesPerSecond(F frame) {
  using clock = std::chrono::steady_clock;
  int frames = 0;
  auto start = clock::now();
  while (clock::now() - start < std::chrono::seconds(2)) {
    frame();
    ++frames;
  }
  gdk_threads_enter();
  gdk_display_sync(gdk_display_get_default());
  gdk_threads_leave();
  return frames / std::chrono::duration<double>(clock::now() - start).count();
}

int main(int argc, char **argv) {
  InitUnix(argc, argv);
  WNDCLASSEX wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "MenuWindowQorSIPClientWndProcClass";
  RegisterClassEx(&wc);
  HWND win = CreateWindowEx(0, wc.lpszClassName, "bench", WS_VISIBLE, 0, 0, 275, 379, nullptr,
                            nullptr, nullptr, nullptr);
  HBITMAP skin = LoadBitmap(nullptr, MAKEINTRESOURCE(104));
  HDC mem = CreateCompatibleDC(nullptr);
  SelectObject(mem, skin);
  HDC dc = GetWindowDC(win);
  double ours = FramesPerSecond([&] { BitBlt(dc, 0, 0, 275, 379, mem, 0, 0, SRCCOPY); });
  GdkPixbuf *pb = AsBitmap(skin)->m_pPixbuf;
  double plain = FramesPerSecond([&] {
    gdk_threads_enter();
    GdkWindow *w = AsWindow(win)->m_pWidget->window;
    gdk_draw_pixbuf(w, nullptr, pb, 0, 0, 0, 0, 275, 379, GDK_RGB_DITHER_NORMAL, 0, 0);
    gdk_display_flush(gdk_drawable_get_display(w));
    gdk_threads_leave();
  });
  printf("BitBlt to window (back buffer + draw): %.1f frames/s\n", ours);
  printf("gdk_draw_pixbuf alone:                 %.1f frames/s\n", plain);
  printf("ratio (ours / gdk_draw_pixbuf):        %.3f\n", ours / plain);
  DeleteDC(mem);
  DeleteObject(skin);
  DestroyWindow(win);
  return 0;
}

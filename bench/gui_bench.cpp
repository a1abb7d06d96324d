// Full-window blit of the phone's skin bitmap into a window's back buffer and
// onto the window, frames per second, beside a plain gdk_draw_pixbuf of the
// same picture in the same program, on an X server of its own.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/window.h"

#include "own_display.h"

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
  if (!UseOwnDisplay())
    return 1;
  InitUnix(argc, argv);
  WNDCLASSEX wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "MenuWindowQorSIPClientWndProcClass";
  RegisterClassEx(&wc);
  // The phone's skin. Every blit takes the bitmap's own size: a plain
  // gdk_draw_pixbuf of more than the pixbuf holds reads past its pixels.
  HBITMAP skin = LoadBitmap(nullptr, MAKEINTRESOURCE(115));
  CBitmap *bitmap = AsBitmap(skin);
  if (!bitmap || !bitmap->m_pPixbuf) {
    fprintf(stderr, "no skin bitmap\n");
    return 1;
  }
  const int w = bitmap->m_nWidth, h = bitmap->m_nHeight;
  HWND win = CreateWindowEx(0, wc.lpszClassName, "bench", WS_VISIBLE, 0, 0, w, h, nullptr, nullptr, nullptr,
                            nullptr);
  HDC mem = CreateCompatibleDC(nullptr);
  SelectObject(mem, skin);
  HDC dc = GetWindowDC(win);
  double ours = FramesPerSecond([&] { BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY); });
  GdkPixbuf *pb = bitmap->m_pPixbuf;
  double plain = FramesPerSecond([&] {
    gdk_threads_enter();
    GdkWindow *target = AsWindow(win)->m_pWidget->window;
    gdk_draw_pixbuf(target, nullptr, pb, 0, 0, 0, 0, w, h, GDK_RGB_DITHER_NORMAL, 0, 0);
    gdk_display_flush(gdk_drawable_get_display(target));
    gdk_threads_leave();
  });
  printf("skin %dx%d\n", w, h);
  printf("BitBlt to window (back buffer + draw): %.1f frames/s\n", ours);
  printf("gdk_draw_pixbuf alone:                 %.1f frames/s\n", plain);
  printf("ratio (ours / gdk_draw_pixbuf):        %.3f\n", ours / plain);
  DeleteDC(mem);
  DeleteObject(skin);
  DestroyWindow(win);
  return 0;
}

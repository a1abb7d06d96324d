// Start-up of the layer, the GTK thread, the splash screen and the panic exit.

#include "portability/startup.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "portability/dialog.h"
#include "portability/registry.h"
#include "portability/resource.h"
#include "portability/sounddev.h"
#include "portability/window.h"

GtkWidget *g_pHiddenToplevel = nullptr;
HANDLE g_hGtkThread = nullptr;

namespace {

int g_argc = 0;
char **g_argv = nullptr;
GtkWidget *g_pSplashImage = nullptr;

gboolean QuitMainLoop(gpointer) {
  if (gtk_main_level() > 0)
    gtk_main_quit();
  return FALSE;
}

void ShutdownAtExit() { ShutdownUnix(); }

// The GDK lock is a plain POSIX mutex, so that thread checkers see it.
pthread_mutex_t g_gdkLock = PTHREAD_MUTEX_INITIALIZER;
void GdkLockEnter() { pthread_mutex_lock(&g_gdkLock); }
void GdkLockLeave() { pthread_mutex_unlock(&g_gdkLock); }

// A window destroyed by one client request can still be named by a request
// already on its way (a pointer query for a motion hint, a tray icon the
// notification area dropped): the server answers BadWindow or BadDrawable
// and GDK's own handler would end the program for it. Those two are logged
// and the program goes on; every other error still goes to GDK's handler.
// GDK installs its handler for the time of an error trap, so traps still
// see these errors.
XErrorHandler g_pfnGdkErrorHandler = nullptr;

int LayerXError(Display *display, XErrorEvent *error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    fprintf(stderr, "X error %d for request %d on gone resource 0x%lx, ignored\n", int(error->error_code),
            int(error->request_code), static_cast<unsigned long>(error->resourceid));
    return 0;
  }
  return g_pfnGdkErrorHandler ? g_pfnGdkErrorHandler(display, error) : 0;
}

}  // namespace

int InitUnix(int argc, char **argv) {
  // GLib's own threads are always on; GDK's lock is what the layer needs.
  gdk_threads_set_lock_functions(G_CALLBACK(GdkLockEnter), G_CALLBACK(GdkLockLeave));
  gdk_threads_init();
  g_argc = argc;
  g_argv = argv;
  if (!gtk_init_check(&g_argc, &g_argv))
    UnixPanic("Failed to initialize GTK");
  g_pfnGdkErrorHandler = XSetErrorHandler(LayerXError);
  // GTK took the whole locale from the environment; numbers in protocol and
  // file text keep the C decimal point.
  setlocale(LC_NUMERIC, "C");
  InitUnixThreads();
  MsgSetControlSendHandler(LayerControlSend);
  InitUnixRegistry();
  InitUnixAudio();

  gdk_threads_enter();
  g_pHiddenToplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!g_pHiddenToplevel) {
    gdk_threads_leave();
    UnixPanic("Failed to create window");
  }
  gtk_widget_realize(g_pHiddenToplevel);
  gdk_threads_leave();

  for (auto &slot : g_adwKeyState)
    slot.store(0);
  atexit(ShutdownAtExit);

  g_hGtkThread = CreateThread(nullptr, 0, ProcessEvents, nullptr, 0, nullptr);
  if (!g_hGtkThread)
    UnixPanic("Cannot create new thread");
  return 0;
}

int InitUnixWithoutToolkit() {
  // The lock still guards the layer's own window records.
  gdk_threads_set_lock_functions(G_CALLBACK(GdkLockEnter), G_CALLBACK(GdkLockLeave));
  gdk_threads_init();
  setlocale(LC_NUMERIC, "C");
  InitUnixThreads();
  InitUnixRegistry();
  InitUnixAudio();
  for (auto &slot : g_adwKeyState)
    slot.store(0);
  atexit(ShutdownAtExit);
  return 0;
}

DWORD ProcessEvents(void *) {
  gdk_threads_enter();
  gtk_main();
  gdk_threads_leave();
  return 0;
}

BOOL ShutdownUnix() {
  if (g_hGtkThread) {
    // Nothing else may have quit the loop: an exit without a destroyed main window.
    UnixQuitMainLoop();
    if (WaitForSingleObject(g_hGtkThread, GTK_THREAD_JOIN_MS) != WAIT_OBJECT_0)
      fprintf(stderr, "ShutdownUnix: the GTK thread did not end within %u ms\n", GTK_THREAD_JOIN_MS);
  }
  return RegFlush();
}

void UnixQuitMainLoop() {
  // Run by the loop itself, so a quit asked before the loop runs is not lost.
  gdk_threads_add_idle(QuitMainLoop, nullptr);
}

void UnixStayOnTop(GtkWidget *toplevel) {
  if (!toplevel || !toplevel->window)
    return;
  Display *display = GDK_WINDOW_XDISPLAY(toplevel->window);
  Window root = DefaultRootWindow(display);
  const char *states[2] = {"_NET_WM_STATE_STAYS_ON_TOP", "_NET_WM_STATE_ABOVE"};
  for (const char *state : states) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(toplevel->window);
    ev.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;
    ev.xclient.data.l[1] = long(XInternAtom(display, state, False));
    ev.xclient.data.l[2] = 0;
    XSendEvent(display, root, False, SubstructureNotifyMask, &ev);
  }
  XFlush(display);
}

void ShowSplashScreen(const RECT *where, const RECT *) {
  HRSRC maskRow = FindResource(nullptr, MAKEINTRESOURCE(201), nullptr);
  if (!maskRow) {
    printf("No Splash screen mask resource found\n");
    return;
  }
  if (!maskRow->data) {
    printf("No Splash screen mask found\n");
    return;
  }
  gdk_threads_enter();
  GdkBitmap *mask = nullptr;
  if (GdkPixbuf *m = PixbufFromResource(maskRow)) {
    GdkPixbuf *keyed = gdk_pixbuf_add_alpha(m, TRUE, 255, 255, 255);
    g_object_unref(m);
    if (keyed) {
      gdk_pixbuf_render_pixmap_and_mask(keyed, nullptr, &mask, 128);
      g_object_unref(keyed);
    }
  }
  HRSRC imageRow = FindResource(nullptr, MAKEINTRESOURCE(115), nullptr);
  GdkPixbuf *image = nullptr;
  const char *problem = nullptr;
  if (!imageRow)
    problem = "No Splash screen resource found";
  else if (!imageRow->data)
    problem = "No Splash screen found";
  else if (!(image = PixbufFromResource(imageRow)))
    problem = " Splash screen pixbuf bad";
  if (problem || !g_pHiddenToplevel) {
    if (problem)
      printf("%s\n", problem);
    if (image)
      g_object_unref(image);
    if (mask)
      g_object_unref(mask);
    gdk_threads_leave();
    return;
  }
  int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  GdkPixmap *pixmap = gdk_pixmap_new(g_pHiddenToplevel->window, w, h, -1);
  GdkGC *gc = gdk_gc_new(pixmap);
  gdk_draw_pixbuf(pixmap, gc, image, 0, 0, 0, 0, w, h, GDK_RGB_DITHER_NONE, 0, 0);
  PangoLayout *layout = gtk_widget_create_pango_layout(g_pHiddenToplevel, "Loading, please wait....");
  PangoFontDescription *font = pango_font_description_from_string("Sans");
  pango_layout_set_font_description(layout, font);
  GdkColor black{0, 0, 0, 0};
  gdk_draw_layout_with_colors(pixmap, gc, 34, 50, layout, &black, nullptr);
  gdk_pixbuf_get_from_drawable(image, pixmap, nullptr, 0, 0, 0, 0, w, h);
  g_object_unref(pixmap);
  g_object_unref(gc);
  g_object_unref(layout);
  pango_font_description_free(font);

  if (!g_pSplashImage) {
    g_pSplashImage = gtk_image_new_from_pixbuf(image);
    gtk_container_add(GTK_CONTAINER(g_pHiddenToplevel), g_pSplashImage);
  } else {
    gtk_image_set_from_pixbuf(GTK_IMAGE(g_pSplashImage), image);
  }
  g_object_unref(image);
  gtk_widget_show(g_pSplashImage);
  gtk_widget_shape_combine_mask(g_pHiddenToplevel, mask, 0, 0);
  if (mask)
    g_object_unref(mask);
  gtk_window_set_decorated(GTK_WINDOW(g_pHiddenToplevel), FALSE);
  int x = where ? where->left : 0, y = where ? where->top : 0;
  gtk_window_move(GTK_WINDOW(g_pHiddenToplevel), x, y);
  gtk_widget_show(g_pHiddenToplevel);
  gtk_window_move(GTK_WINDOW(g_pHiddenToplevel), x, y);
  UnixStayOnTop(g_pHiddenToplevel);
  gdk_flush();
  gdk_threads_leave();
}

void HideSplashScreen() {
  gdk_threads_enter();
  if (g_pHiddenToplevel)
    gtk_widget_hide(g_pHiddenToplevel);
  gdk_flush();
  gdk_threads_leave();
}

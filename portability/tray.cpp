// Notification-area icons over GtkStatusIcon.
//
// An icon counts as added only once a notification area has taken it in: a
// caller that hides its window behind the icon must learn when there is none.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "portability/gdi.h"
#include "portability/shell.h"
#include "portability/window.h"

namespace {

struct TTrayIcon {
  GtkStatusIcon *icon = nullptr;
  HWND hwnd = nullptr;
  UINT id = 0;
  // Read by the GTK thread's handlers, written under the GDK lock.
  UINT callback = 0;
  bool notify = false;
};

typedef std::pair<HWND, UINT> TTrayKey;
std::mutex g_trayLock;
std::map<TTrayKey, TTrayIcon *> g_trayIcons;

// How long a notification area may take to embed a new icon.
const int kEmbedWaitMs = 3000;

void PostMouse(TTrayIcon *t, UINT mouseMessage) {
  if (t->notify && t->callback)
    PostMessage(t->hwnd, t->callback, WPARAM(t->id), LPARAM(mouseMessage));
}

gboolean OnTrayPress(GtkStatusIcon *, GdkEventButton *event, gpointer data) {
  TTrayIcon *t = static_cast<TTrayIcon *>(data);
  if (event->button == 1)
    PostMouse(t, event->type == GDK_2BUTTON_PRESS ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN);
  else if (event->button == 3)
    PostMouse(t, WM_RBUTTONDOWN);
  return TRUE;
}

gboolean OnTrayRelease(GtkStatusIcon *, GdkEventButton *event, gpointer data) {
  TTrayIcon *t = static_cast<TTrayIcon *>(data);
  if (event->button == 1)
    PostMouse(t, WM_LBUTTONUP);
  else if (event->button == 3)
    PostMouse(t, WM_RBUTTONUP);
  return TRUE;
}

// True when some client owns the notification-area selection of the default
// screen. Caller holds the GDK lock.
bool HaveNotificationArea() {
  GdkScreen *screen = gdk_screen_get_default();
  GdkDisplay *display = gdk_screen_get_display(screen);
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", gdk_screen_get_number(screen));
  Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name);
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

// A pixel buffer for the icon: the caller's icon, else a blank square.
GdkPixbuf *IconPixbuf(HICON hicon) {
  if (CIcon *icon = AsIcon(hicon))
    if (icon->m_pPixbuf)
      return GDK_PIXBUF(g_object_ref(icon->m_pPixbuf));
  GdkPixbuf *blank = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  if (blank)
    gdk_pixbuf_fill(blank, 0);
  return blank;
}

// The tip text, bounded by its field even without a terminator.
std::string TipText(const NOTIFYICONDATA &data) {
  return std::string(data.szTip, strnlen(data.szTip, sizeof data.szTip));
}

// Applies the fields the flags name. Caller holds the GDK lock.
void Apply(TTrayIcon *t, const NOTIFYICONDATA &data) {
  if (data.uFlags & NIF_MESSAGE) {
    t->callback = data.uCallbackMessage;
    t->notify = true;
  }
  if (data.uFlags & NIF_ICON) {
    if (GdkPixbuf *pb = IconPixbuf(data.hIcon)) {
      gtk_status_icon_set_from_pixbuf(t->icon, pb);
      g_object_unref(pb);
    }
  }
  if (data.uFlags & NIF_TIP)
    gtk_status_icon_set_tooltip_text(t->icon, TipText(data).c_str());
}

void Destroy(TTrayIcon *t) {
  gdk_threads_enter();
  g_signal_handlers_disconnect_matched(t->icon, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, t);
  gtk_status_icon_set_visible(t->icon, FALSE);
  g_object_unref(t->icon);
  gdk_flush();
  gdk_threads_leave();
  delete t;
}

BOOL Add(const NOTIFYICONDATA &data) {
  const TTrayKey key(data.hWnd, data.uID);
  {
    std::lock_guard<std::mutex> g(g_trayLock);
    if (g_trayIcons.count(key))
      return 0;
  }
  TTrayIcon *t = new TTrayIcon();
  t->hwnd = data.hWnd;
  t->id = data.uID;
  gdk_threads_enter();
  if (!HaveNotificationArea()) {
    gdk_threads_leave();
    delete t;
    return 0;
  }
  GdkPixbuf *pb = IconPixbuf((data.uFlags & NIF_ICON) ? data.hIcon : nullptr);
  t->icon = pb ? gtk_status_icon_new_from_pixbuf(pb) : gtk_status_icon_new();
  if (pb)
    g_object_unref(pb);
  Apply(t, data);
  g_signal_connect(t->icon, "button-press-event", G_CALLBACK(OnTrayPress), t);
  g_signal_connect(t->icon, "button-release-event", G_CALLBACK(OnTrayRelease), t);
  gtk_status_icon_set_visible(t->icon, TRUE);
  gdk_flush();
  gdk_threads_leave();
  // The GTK thread embeds the icon; this thread waits without the lock.
  bool embedded = false;
  for (int waited = 0; !embedded && waited < kEmbedWaitMs; waited += 10) {
    gdk_threads_enter();
    embedded = gtk_status_icon_is_embedded(t->icon);
    gdk_threads_leave();
    if (!embedded)
      g_usleep(10000);
  }
  if (!embedded) {
    Destroy(t);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_trayLock);
  if (!g_trayIcons.emplace(key, t).second) {
    Destroy(t);
    return 0;
  }
  return 1;
}

}  // namespace

BOOL Shell_NotifyIcon(DWORD message, void *pdata) {
  const NOTIFYICONDATA *data = static_cast<const NOTIFYICONDATA *>(pdata);
  if (!data || data->cbSize < offsetof(NOTIFYICONDATA, dwState) || !WindowLayerHasGtk())
    return 0;
  const TTrayKey key(data->hWnd, data->uID);
  switch (message) {
    case NIM_ADD:
      return Add(*data);
    case NIM_MODIFY: {
      std::lock_guard<std::mutex> g(g_trayLock);
      auto it = g_trayIcons.find(key);
      if (it == g_trayIcons.end())
        return 0;
      gdk_threads_enter();
      Apply(it->second, *data);
      gdk_flush();
      gdk_threads_leave();
      return 1;
    }
    case NIM_DELETE: {
      TTrayIcon *t = nullptr;
      {
        std::lock_guard<std::mutex> g(g_trayLock);
        auto it = g_trayIcons.find(key);
        if (it == g_trayIcons.end())
          return 0;
        t = it->second;
        g_trayIcons.erase(it);
      }
      Destroy(t);
      return 1;
    }
    default:
      return 0;
  }
}

bool ShellTrayIconEmbedded(HWND hwnd, UINT id, unsigned long *xid) {
  std::lock_guard<std::mutex> g(g_trayLock);
  auto it = g_trayIcons.find(TTrayKey(hwnd, id));
  if (it == g_trayIcons.end())
    return false;
  gdk_threads_enter();
  bool embedded = gtk_status_icon_is_embedded(it->second->icon);
  if (xid)
    *xid = embedded ? gtk_status_icon_get_x11_window_id(it->second->icon) : 0;
  gdk_threads_leave();
  return embedded;
}

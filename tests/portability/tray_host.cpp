// A minimal notification area for the tray tests: owns the screen's tray
// selection, announces itself to the root window and embeds every icon that
// asks to dock. Prints "ready" once it owns the selection; runs until killed.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

GtkWidget *g_box = nullptr;
Atom g_opcode = None;

GdkFilterReturn OnEvent(GdkXEvent *xevent, GdkEvent *, gpointer) {
  XEvent *ev = static_cast<XEvent *>(xevent);
  if (ev->type != ClientMessage || ev->xclient.message_type != g_opcode)
    return GDK_FILTER_CONTINUE;
  // Opcode 0 asks to dock the window in data.l[2].
  if (ev->xclient.data.l[1] == 0) {
    GtkWidget *socket = gtk_socket_new();
    gtk_widget_set_size_request(socket, 24, 24);
    gtk_box_pack_start(GTK_BOX(g_box), socket, FALSE, FALSE, 0);
    gtk_widget_show(socket);
    gtk_socket_add_id(GTK_SOCKET(socket), GdkNativeWindow(ev->xclient.data.l[2]));
  }
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 30);
  g_box = gtk_hbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), g_box);
  gtk_widget_show_all(window);

  Display *d = GDK_WINDOW_XDISPLAY(window->window);
  Window owner = GDK_WINDOW_XID(window->window);
  int screen = gdk_screen_get_number(gdk_screen_get_default());
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(d, name, False);
  g_opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  gdk_window_add_filter(window->window, OnEvent, nullptr);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  if (XGetSelectionOwner(d, selection) != owner)
    return 1;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = RootWindow(d, screen);
  ev.xclient.message_type = XInternAtom(d, "MANAGER", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = long(selection);
  ev.xclient.data.l[2] = long(owner);
  XSendEvent(d, RootWindow(d, screen), False, StructureNotifyMask, &ev);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}

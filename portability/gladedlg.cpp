// The dialogs built from their Glade descriptions.
//
// Each dialog's document and dialog window live from its builder to its hide,
// guarded by the GDK lock; the handlers on the GTK thread read them under the
// lock that GTK holds while it dispatches.

#include "portability/gladedlg.h"

#include <glade/glade.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "portability/dialog.h"
#include "portability/resource.h"

// Embedded Glade descriptions with their byte counts; GladeRegisterResources hands each pair to
// SetRawResource under its resource id, and LoadDocument later finds them with FindResource.
extern const unsigned char g_gladeAudioWizard[];
extern const size_t g_gladeAudioWizard_size;
extern const unsigned char g_gladeProvisioning[];
extern const size_t g_gladeProvisioning_size;
extern const unsigned char g_gladeLogin[];
extern const size_t g_gladeLogin_size;

namespace {

// The open document of each dialog, set by its setup function and cleared by DestroyDialog; while
// it is null, every wizard function below finds no widget through Widget and does nothing.
GladeXML *g_wizXml = nullptr;
GladeXML *g_provXml = nullptr;
GladeXML *g_loginXml = nullptr;
// Written by setMicrophoneLevel without the GDK lock and read by OnMeterExpose on the GTK thread,
// so it is atomic rather than guarded.
std::atomic<int> g_micLevel{0};
// Kept so that hiding the wizard can delete the bitmaps that setupAudioWiz loaded for its picture
// and window icon.
HBITMAP g_wizPicture = nullptr;
HBITMAP g_wizIcon = nullptr;

// The id tables as each dialog starts: a procedure may renumber its items
// (SetWindowLong GWL_ID), which lasts only for that showing.
const TDlgControl kProvControls[] = {
    {1069, "label2", nullptr},
    {1070, "label3", nullptr},
    {1071, "label4", nullptr},
    {1072, "label5", nullptr},
    {1073, "label6", nullptr},
    {1074, "label7", nullptr},
    {1031, "prov_static_security_id", nullptr},
    {1018, "prov_edit_security_id", nullptr},
    {1032, "prov_edit_your_name", nullptr},
    {1015, "prov_edit_your_email", nullptr},
    {1016, "prov_edit_your_password", nullptr},
    {1017, "prov_edit_your_password_again", nullptr},
    {1029, "prov_combo_country", nullptr},
    {1010, "useexisting", nullptr},
    {1, "ok", nullptr},
    {2, "close", nullptr},
    {0, nullptr, nullptr},
};
// The working copy handed to DlgAttachControls, sized like kProvControls so that it also holds the
// terminating {0, nullptr, nullptr} row.
TDlgControl g_provControls[sizeof kProvControls / sizeof *kProvControls];

const TDlgControl kLoginControls[] = {
    {1069, "login_static1", nullptr},
    {1070, "login_static2", nullptr},
    {1071, "login_static3", nullptr},
    {1072, "login_static4", nullptr},
    {1077, "login_static9", nullptr},
    {1063, "login_edit1", nullptr},
    {1064, "login_edit2", nullptr},
    {1065, "login_edit3", nullptr},
    {1066, "login_edit4", nullptr},
    {1054, "login_check1", nullptr},
    {1055, "login_check2", nullptr},
    {1056, "login_check3", nullptr},
    {1057, "login_check4", nullptr},
    {1036, "login_forgot_password", nullptr},
    {1092, "login_create_new_account", nullptr},
    {1093, "login_help", nullptr},
    {1, "login", nullptr},
    {2, "cancel", nullptr},
    {0, nullptr, nullptr},
};
// The login dialog's working copy, one row per entry of kLoginControls including the terminator.
TDlgControl g_loginControls[sizeof kLoginControls / sizeof *kLoginControls];

// A new showing starts from the dialog's own ids.
template <size_t N>
void ResetControls(TDlgControl (&table)[N], const TDlgControl (&initial)[N]) {
  // Copies whole rows, so each item pointer goes back to null and each id to its starting value
  // before controls are attached again.
  for (size_t i = 0; i < N; ++i)
    table[i] = initial[i];
}

// ---- Posting handlers ------------------------------------------------------------------

struct TPost {
  // One message fixed when a handler is connected; the handler posts it unchanged, or with lParam
  // replaced for option menus and scales.
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Allocated zeroed with GLib; it is handed to g_signal_connect_data along with FreePost, which
// GLib calls to free it when the handler goes away.
TPost *NewPost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  TPost *p = g_new0(TPost, 1);
  *p = TPost{hwnd, message, wParam, lParam};
  return p;
}
// Shaped as a GClosureNotify so that it can be passed as the destroy function of
// g_signal_connect_data.
void FreePost(gpointer data, GClosure *) { g_free(data); }

// Queues the message with PostMessage instead of handling it here, so the dialog procedure runs
// later on its own side and never inside a GTK signal.
void PostFixed(gpointer data) {
  const TPost *p = static_cast<const TPost *>(data);
  PostMessage(p->hwnd, p->message, p->wParam, p->lParam);
}

void OnClickedPost(GtkButton *, gpointer data) { PostFixed(data); }

// Returning TRUE stops GTK's default handling, so the window is not destroyed; the posted message
// lets the procedure decide.
gboolean OnDeletePost(GtkWidget *, GdkEvent *, gpointer data) {
  PostFixed(data);
  return TRUE;  // the dialog stays until its procedure ends it
}

// Returning FALSE lets the key press reach the entry after the notification is queued.
gboolean OnKeyPost(GtkWidget *, GdkEventKey *, gpointer data) {
  PostFixed(data);
  return FALSE;  // the key goes on to the entry
}

// Connects a handler that posts one fixed message. Caller holds the GDK lock.
void ConnectPost(GladeXML *xml, const char *name, const char *signal, GCallback cb, HWND hwnd, UINT message,
                 WPARAM wParam, LPARAM lParam) {
  // A name missing from the document connects nothing and allocates no post.
  GtkWidget *w = glade_xml_get_widget(xml, name);
  if (w)
    g_signal_connect_data(w, signal, cb, NewPost(hwnd, message, wParam, lParam), FreePost, GConnectFlags(0));
}

// The wizard: a close of any kind notifies and then ends the dialog.
void PostWizardEnd(HWND hwnd) {
  // Both go to the same queue, so the procedure sees PSN_WIZFINISH before WM_DESTROY.
  PostMessage(hwnd, WM_NOTIFY, WPARAM(intptr_t(PSN_WIZFINISH)), 0);
  PostMessage(hwnd, WM_DESTROY, 0, 0);
}
void OnWizardEndClicked(GtkButton *, gpointer data) { PostWizardEnd(static_cast<HWND>(data)); }
gboolean OnWizardDelete(GtkWidget *, GdkEvent *, gpointer data) {
  PostWizardEnd(static_cast<HWND>(data));
  return TRUE;
}

// Returns 0 when the wizard has no document or notebook. Callers hold the GDK lock, either as GTK
// handlers or through AWgetCurrentPage.
int CurrentPage() {
  GtkWidget *nb = g_wizXml ? glade_xml_get_widget(g_wizXml, "notebook1") : nullptr;
  return nb ? gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)) : 0;
}

void OnWizardForward(GtkButton *, gpointer data) {
  // lParam is the page showing when the button was pressed, read before any page change.
  PostMessage(static_cast<HWND>(data), WM_NOTIFY, WPARAM(intptr_t(PSN_WIZNEXT)), LPARAM(CurrentPage()));
}
void OnWizardBack(GtkButton *, gpointer data) {
  PostMessage(static_cast<HWND>(data), WM_NOTIFY, WPARAM(intptr_t(PSN_WIZBACK)), LPARAM(CurrentPage()));
}
// GTK 2 emits switch-page before its default handler changes the page, so
// gtk_notebook_get_current_page still gives the old page; leaving it is reported with
// PSN_KILLACTIVE and the new page with PSN_SETACTIVE.
void OnSwitchPage(GtkNotebook *nb, GtkNotebookPage *, guint page, gpointer data) {
  HWND hwnd = static_cast<HWND>(data);
  PostMessage(hwnd, WM_NOTIFY, WPARAM(intptr_t(PSN_KILLACTIVE)), LPARAM(gtk_notebook_get_current_page(nb)));
  PostMessage(hwnd, WM_NOTIFY, WPARAM(intptr_t(PSN_SETACTIVE)), LPARAM(page));
}
// The id posted is the one getDeviceSelection reads for the same list.
void OnOptionChanged(GtkOptionMenu *om, gpointer data) {
  // wParam is the control id stored at connect time and lParam is the menu's history index, that
  // is, the position of the chosen item.
  const TPost *p = static_cast<const TPost *>(data);
  PostMessage(p->hwnd, WM_COMMAND, p->wParam, LPARAM(gtk_option_menu_get_history(om)));
}
// The range value is truncated to int; wParam is 1 for the speaker scale and 2 for the microphone
// scale, as set in setupAudioWiz.
void OnScaleChanged(GtkRange *range, gpointer data) {
  const TPost *p = static_cast<const TPost *>(data);
  PostMessage(p->hwnd, WM_HSCROLL, p->wParam, LPARAM(int(gtk_range_get_value(range))));
}
// Connected only to the cable button, which toggles both on being chosen and on losing to the
// other radio button, so each change of the pair posts 1 or 0.
void OnCableToggled(GtkToggleButton *b, gpointer data) {
  PostMessage(static_cast<HWND>(data), WM_COMMAND, IDC_AW_CABLE, gtk_toggle_button_get_active(b) ? 1 : 0);
}

// ---- The level meter ----------------------------------------------------------------------

void SetRgb(GdkGC *gc, guint16 r, guint16 g, guint16 b) {
  // The pixel field is left 0; gdk_gc_set_rgb_fg_color picks the pixel from the 16-bit channels.
  GdkColor c{0, r, g, b};
  gdk_gc_set_rgb_fg_color(gc, &c);
}

// Draws a grey box n*10+1 pixels wide, then lights 9 pixels wide at a 10-pixel pitch from x=1,
// leaving a 1-pixel gap between neighbours.
gboolean OnMeterExpose(GtkWidget *widget, GdkEventExpose *, gpointer) {
  // Before the widget is realized it has no GdkWindow, so there is nothing to draw on.
  if (!widget->window)
    return TRUE;
  // For example, a width of 105 gives n = 10 lights, and a level of 45 gives lit = 4.
  const int w = widget->allocation.width, h = widget->allocation.height;
  const int n = MeterLights(w);
  // A new GC for each expose, released by g_object_unref at the end.
  GdkGC *gc = gdk_gc_new(widget->window);
  SetRgb(gc, 0xBBBB, 0xBBBB, 0xBBBB);
  // The same grey is used to fill the box and to outline it.
  gdk_draw_rectangle(widget->window, gc, TRUE, 0, 0, n * 10 + 1, h);
  gdk_draw_rectangle(widget->window, gc, FALSE, 0, 0, n * 10 + 1, h);
  static const guint16 kDim[3][3] = {{0xD000, 0xFF00, 0xD000}, {0xFF00, 0xFF00, 0xD000}, {0xFF00, 0xD000, 0xD000}};
  static const guint16 kBright[3][3] = {{0, 0xFF00, 0}, {0xFF00, 0xF000, 0}, {0xFF00, 0, 0}};
  const int lit = MeterLit(n, g_micLevel.load());
  // The first pass draws every light in its dim zone colour and the second redraws the first lit
  // lights bright, so unlit lights stay visible.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < (pass == 0 ? n : lit); ++i) {
      const guint16 *c = pass == 0 ? kDim[MeterZone(n, i)] : kBright[MeterZone(n, i)];
      SetRgb(gc, c[0], c[1], c[2]);
      gdk_draw_rectangle(widget->window, gc, TRUE, 1 + 10 * i, 1, 9, h - 2);
    }
  }
  g_object_unref(gc);
  return TRUE;
}

// ---- Building ------------------------------------------------------------------------------

// The document of a description, or null (the reason printed or logged).
GladeXML *LoadDocument(WORD id) {
  // Registering first lets FindResource succeed even when a dialog is loaded before anything else
  // has registered the descriptions.
  GladeRegisterResources();
  // A missing row or a row without data fails here, before the lock is taken.
  HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(id), nullptr);
  if (!row || !row->data) {
    printf("Could not find glade resource\n");
    return nullptr;
  }
  // LoadDocument takes the GDK lock itself, so the setup functions call it before taking the lock.
  gdk_threads_enter();
  GladeXML *xml = glade_xml_new_from_buffer(static_cast<const char *>(row->data), int(row->size), nullptr, nullptr);
  if (!xml)
    g_warning("something bad happened while creating the interface");
  gdk_threads_leave();
  return xml;
}

// A null document gives a null widget, which is what lets the wizard functions run harmlessly
// after the wizard is hidden.
GtkWidget *Widget(GladeXML *xml, const char *name) { return xml ? glade_xml_get_widget(xml, name) : nullptr; }

// Hides and destroys a dialog and drops its document. Caller holds the GDK lock.
void DestroyDialog(GtkWidget *dialog, GladeXML **xml) {
  // A null dialog skips the widget steps, but the document is still dropped.
  if (dialog) {
    gtk_widget_hide(dialog);
    gtk_widget_destroy(dialog);
  }
  // Nulling the pointer ends every later lookup through this document.
  if (*xml) {
    g_object_unref(*xml);
    *xml = nullptr;
  }
  // Sends the pending requests to the display at once, so the window disappears without waiting
  // for the main loop.
  gdk_flush();
}

// Runs with the named widget's handlers of this kind blocked, so that a
// change the program makes posts nothing. Caller holds the GDK lock.
template <typename F>
void Quietly(GtkWidget *w, gpointer handler, F change) {
  // Blocks every handler on w whose function is handler, so the signals that change emits
  // synchronously reach no posting handler; the handlers are unblocked right after.
  g_signal_handlers_block_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
  change();
  g_signal_handlers_unblock_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
}

// Builds a new menu and gives it to the option menu; a null names array gives an empty menu and a
// null entry an empty label.
void SetDevices(const char *name, const char *const *names, int count, int selected) {
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, name)) {
    Quietly(w, reinterpret_cast<gpointer>(OnOptionChanged), [&] {
      GtkWidget *menu = gtk_menu_new();
      for (int i = 0; i < count && names; ++i) {
        GtkWidget *item = gtk_menu_item_new_with_label(names[i] ? names[i] : "");
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      gtk_option_menu_set_menu(GTK_OPTION_MENU(w), menu);
      // An out-of-range selected, such as -1, leaves GTK's default choice.
      if (selected >= 0 && selected < count)
        gtk_option_menu_set_history(GTK_OPTION_MENU(w), guint(selected));
    });
  }
  gdk_threads_leave();
}

// Sets the label text, null giving an empty string, and paints the event box red when alert is
// set.
void SetStatus(const char *label, const char *box, const char *text, int alert) {
  gdk_threads_enter();
  if (GtkWidget *l = Widget(g_wizXml, label))
    gtk_label_set_text(GTK_LABEL(l), text ? text : "");
  if (GtkWidget *b = Widget(g_wizXml, box)) {
    GdkColor red;
    gdk_color_parse("red", &red);
    // A null colour removes an earlier modification, so a call with alert 0 restores the theme's
    // background.
    gtk_widget_modify_bg(b, GTK_STATE_NORMAL, alert ? &red : nullptr);
  }
  gdk_threads_leave();
}

// gtk_range_set_value clamps value to the scale's adjustment, and the blocked handler keeps the
// change from being posted back as WM_HSCROLL.
void SetScale(const char *name, int value) {
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, name))
    Quietly(w, reinterpret_cast<gpointer>(OnScaleChanged), [&] { gtk_range_set_value(GTK_RANGE(w), value); });
  gdk_threads_leave();
}

}  // namespace

void GladeRegisterResources() {
  static std::once_flag once;
  // Only the first call registers; callers on other threads wait until it has finished.
  std::call_once(once, [] {
    SetRawResource(GLADE_AUDIO_WIZARD, g_gladeAudioWizard, DWORD(g_gladeAudioWizard_size));
    SetRawResource(GLADE_PROVISIONING, g_gladeProvisioning, DWORD(g_gladeProvisioning_size));
    SetRawResource(GLADE_LOGIN, g_gladeLogin, DWORD(g_gladeLogin_size));
  });
}

// Width 105 gives 10 lights; widths under 10, zero or negative give 0.
int MeterLights(int width) { return width > 0 ? width / 10 : 0; }

// Splits the lights into zones 0, 1 and 2. With 10 lights: half 5, quarter 2, rest 3, so lights
// 0–4 are zone 0, 5–7 zone 1 and 8–9 zone 2.
int MeterZone(int lights, int light) {
  int half = lights / 2, quarter = lights / 4, rest = lights - half - quarter;
  // With 8 lights, quarter and rest are both 2, so one light moves from the top zone to the middle
  // one: lights 0–3 are zone 0, 4–6 zone 1 and 7 zone 2.
  if (quarter == rest) {
    quarter -= 1;
    rest += 1;
  }
  if (light < half)
    return 0;
  return light < half + rest ? 1 : 2;
}

// level is clamped to 0..100 before scaling.
int MeterLit(int lights, int level) {
  if (level < 0)
    level = 0;
  if (level > 100)
    level = 100;
  // Rounds down: 10 lights at level 45 give 450/100 = 4, and level 100 lights all of them.
  return lights * level / 100;
}

// Returns null when the document or its top widget is missing; g_wizXml is then left unchanged.
GtkWidget *setupAudioWiz(HWND dialog) {
  GladeXML *xml = LoadDocument(GLADE_AUDIO_WIZARD);
  if (!xml)
    return nullptr;
  gdk_threads_enter();
  GtkWidget *top = glade_xml_get_widget(xml, "audiowizdlg");
  if (!top) {
    g_object_unref(xml);
    gdk_threads_leave();
    return nullptr;
  }
  g_wizXml = xml;
  // The meter starts dark for each new showing.
  g_micLevel.store(0);
  g_signal_connect(top, "delete-event", G_CALLBACK(OnWizardDelete), dialog);
  if (GtkWidget *w = Widget(xml, "close"))
    g_signal_connect(w, "clicked", G_CALLBACK(OnWizardEndClicked), dialog);
  if (GtkWidget *w = Widget(xml, "finish"))
    g_signal_connect(w, "clicked", G_CALLBACK(OnWizardEndClicked), dialog);
  if (GtkWidget *w = Widget(xml, "forward"))
    g_signal_connect(w, "clicked", G_CALLBACK(OnWizardForward), dialog);
  // The wizard opens on its first page, so going back starts disabled.
  if (GtkWidget *w = Widget(xml, "back")) {
    g_signal_connect(w, "clicked", G_CALLBACK(OnWizardBack), dialog);
    gtk_widget_set_sensitive(w, FALSE);
  }
  if (GtkWidget *w = Widget(xml, "notebook1")) {
    g_signal_connect(w, "switch-page", G_CALLBACK(OnSwitchPage), dialog);
    // With tabs hidden, pages change only through gotoNotebookPage, which the procedure calls in
    // answer to the posted notifications.
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(w), FALSE);
  }
  // The option menus are connected with a TPost so that OnOptionChanged knows which control id to
  // post.
  if (GtkWidget *w = Widget(xml, "micoptions"))
    g_signal_connect_data(w, "changed", G_CALLBACK(OnOptionChanged), NewPost(dialog, WM_COMMAND, IDC_AW_MICROPHONES, 0),
                          FreePost, GConnectFlags(0));
  if (GtkWidget *w = Widget(xml, "spkroptions"))
    g_signal_connect_data(w, "changed", G_CALLBACK(OnOptionChanged), NewPost(dialog, WM_COMMAND, IDC_AW_SPEAKERS, 0),
                          FreePost, GConnectFlags(0));
  if (GtkWidget *w = Widget(xml, "spkrscale"))
    g_signal_connect_data(w, "value-changed", G_CALLBACK(OnScaleChanged), NewPost(dialog, WM_HSCROLL, 1, 0), FreePost,
                          GConnectFlags(0));
  if (GtkWidget *w = Widget(xml, "micscale"))
    g_signal_connect_data(w, "value-changed", G_CALLBACK(OnScaleChanged), NewPost(dialog, WM_HSCROLL, 2, 0), FreePost,
                          GConnectFlags(0));
  ConnectPost(xml, "startcalibration", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND,
              IDC_AW_START_CALIBRATION, 0);
  if (GtkWidget *w = Widget(xml, "cableradiobutton"))
    g_signal_connect(w, "toggled", G_CALLBACK(OnCableToggled), dialog);
  // App-paintable keeps GTK from painting the background over what OnMeterExpose draws.
  if (GtkWidget *w = Widget(xml, "micleds")) {
    gtk_widget_set_app_paintable(w, TRUE);
    g_signal_connect(w, "expose-event", G_CALLBACK(OnMeterExpose), nullptr);
  }
  gdk_threads_leave();

  // Bitmap loads take the lock themselves.
  HBITMAP picture = LoadBitmap(nullptr, MAKEINTRESOURCE(392));
  HBITMAP icon = LoadBitmap(nullptr, MAKEINTRESOURCE(129));
  // The handles are stored under the lock, because showAudioWiz reads and clears them under it.
  gdk_threads_enter();
  g_wizPicture = picture;
  g_wizIcon = icon;
  // The icon is applied only inside this branch, that is, only when the picture also loaded.
  if (CBitmap *b = AsBitmap(picture)) {
    if (GtkWidget *w = Widget(xml, "image1"))
      gtk_image_set_from_pixbuf(GTK_IMAGE(w), b->m_pPixbuf);
    if (CBitmap *i = AsBitmap(icon))
      gtk_window_set_icon(GTK_WINDOW(top), i->m_pPixbuf);
  }
  gdk_threads_leave();
  return top;
}

// show nonzero displays the wizard; zero destroys it and drops its document and bitmaps.
void showAudioWiz(GtkWidget *dialog, int show) {
  gdk_threads_enter();
  if (show) {
    gtk_widget_show(dialog);
    gdk_flush();
    gdk_threads_leave();
    return;
  }
  DestroyDialog(dialog, &g_wizXml);
  // The handles are taken and cleared under the lock, and DeleteObject runs after it is released.
  HBITMAP picture = g_wizPicture, icon = g_wizIcon;
  g_wizPicture = g_wizIcon = nullptr;
  gdk_threads_leave();
  DeleteObject(picture);
  DeleteObject(icon);
}

// Same pattern as setupAudioWiz, but the buttons post fixed WM_COMMAND ids through TPost records.
GtkWidget *setupProvisioningDlg(HWND dialog) {
  GladeXML *xml = LoadDocument(GLADE_PROVISIONING);
  if (!xml)
    return nullptr;
  gdk_threads_enter();
  GtkWidget *top = glade_xml_get_widget(xml, "provisioningdlg");
  if (!top) {
    g_object_unref(xml);
    gdk_threads_leave();
    return nullptr;
  }
  g_provXml = xml;
  // The ids are reset before DlgAttachControls, so any renumbering from an earlier showing is
  // gone.
  ResetControls(g_provControls, kProvControls);
  DlgAttachControls(dialog, g_provControls, xml, "provisioning");
  // Closing the window posts IDCANCEL, and OnDeletePost keeps the window until the procedure ends
  // the dialog.
  g_signal_connect_data(top, "delete-event", G_CALLBACK(OnDeletePost), NewPost(dialog, WM_COMMAND, IDCANCEL, 0),
                        FreePost, GConnectFlags(0));
  ConnectPost(xml, "close", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND, IDCANCEL, 0);
  ConnectPost(xml, "ok", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND, IDOK, 0);
  ConnectPost(xml, "useexisting", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND, IDC_PROV_USE_EXISTING, 0);
  gdk_threads_leave();
  return top;
}

void showProvisioningDlg(GtkWidget *dialog, int show) {
  gdk_threads_enter();
  if (show) {
    gtk_widget_show(dialog);
    gdk_flush();
  } else {
    DestroyDialog(dialog, &g_provXml);
    // The control items are released after the widgets have been destroyed.
    DlgFreeControls(g_provControls);
  }
  gdk_threads_leave();
}

GtkWidget *setupLoginDlg(HWND dialog, int mode) {
  GladeXML *xml = LoadDocument(GLADE_LOGIN);
  if (!xml)
    return nullptr;
  gdk_threads_enter();
  GtkWidget *top = glade_xml_get_widget(xml, "logindlg");
  if (!top) {
    g_object_unref(xml);
    gdk_threads_leave();
    return nullptr;
  }
  g_loginXml = xml;
  ResetControls(g_loginControls, kLoginControls);
  DlgAttachControls(dialog, g_loginControls, xml, "login");
  g_signal_connect_data(top, "delete-event", G_CALLBACK(OnDeletePost), NewPost(dialog, WM_COMMAND, IDCANCEL, 0),
                        FreePost, GConnectFlags(0));
  ConnectPost(xml, "cancel", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND, IDCANCEL, 0);
  ConnectPost(xml, "login", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND, IDOK, 0);
  ConnectPost(xml, "login_forgot_password", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND,
              IDC_LOGIN_FORGOT, 0);
  ConnectPost(xml, "login_create_new_account", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND,
              IDC_LOGIN_CREATE, 0);
  ConnectPost(xml, "login_help", "clicked", G_CALLBACK(OnClickedPost), dialog, WM_COMMAND, IDC_LOGIN_HELP, 0);
  // Each key press in any of the four entries posts LOGIN_KEY_NOTIFY before the entry handles the
  // key.
  for (const char *entry : {"login_edit1", "login_edit2", "login_edit3", "login_edit4"})
    ConnectPost(xml, entry, "key-press-event", G_CALLBACK(OnKeyPost), dialog, WM_COMMAND, LOGIN_KEY_NOTIFY, 0);
  // Mode 2 keeps two rows, mode 3 three, mode 4 all four.
  static const WORD kHide2[] = {1071, 1072, 1065, 1066, 1056, 1057};
  static const WORD kHide3[] = {1072, 1066, 1057};
  // Mode 2 hides the third and fourth rows (label, edit and check); mode 3 hides the fourth; any
  // other mode hides nothing.
  const WORD *hide = mode == 2 ? kHide2 : mode == 3 ? kHide3 : nullptr;
  const int hideCount = mode == 2 ? 6 : mode == 3 ? 3 : 0;
  // For each id to hide, scans the table up to its null-name terminator; rows without an attached
  // item or widget are skipped.
  for (int i = 0; i < hideCount; ++i)
    for (TDlgControl *c = g_loginControls; c->name; ++c)
      if (c->id == hide[i] && c->item && c->item->m_pWidget)
        gtk_widget_hide(c->item->m_pWidget);
  gdk_threads_leave();
  return top;
}

void showLoginDlg(GtkWidget *dialog, int show) {
  gdk_threads_enter();
  if (show) {
    gtk_widget_show(dialog);
    gdk_flush();
  } else {
    DestroyDialog(dialog, &g_loginXml);
    DlgFreeControls(g_loginControls);
  }
  gdk_threads_leave();
}

// ---- The wizard's functions --------------------------------------------------------------------

void gotoNotebookPage(int page) {
  // page 0 means next and -1 means previous; any other value is an absolute page, so the first
  // page can be reached only by going back.
  gdk_threads_enter();
  if (GtkWidget *nb = Widget(g_wizXml, "notebook1")) {
    if (page == 0)
      gtk_notebook_next_page(GTK_NOTEBOOK(nb));
    else if (page == -1)
      gtk_notebook_prev_page(GTK_NOTEBOOK(nb));
    else
      gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), page);
  }
  gdk_threads_leave();
}

// Returns 0 when no wizard is open.
int AWgetCurrentPage() {
  gdk_threads_enter();
  int page = CurrentPage();
  gdk_threads_leave();
  return page;
}

void setSpeakerDevices(const char *const *names, int count, int selected) {
  SetDevices("spkroptions", names, count, selected);
}
void setMicrophoneDevices(const char *const *names, int count, int selected) {
  SetDevices("micoptions", names, count, selected);
}
void setSpeakerMixerDevices(const char *const *names, int count, int selected) {
  SetDevices("spkrmixeroptions", names, count, selected);
}
void setMicrophoneMixerDevices(const char *const *names, int count, int selected) {
  SetDevices("micmixeroptions", names, count, selected);
}

// Maps the four device ids to their option menus; any other id returns -1.
int getDeviceSelection(int controlId) {
  const char *name = controlId == IDC_AW_SPEAKERS            ? "spkroptions"
                     : controlId == IDC_AW_MICROPHONES       ? "micoptions"
                     : controlId == IDC_AW_SPEAKER_MIXERS    ? "spkrmixeroptions"
                     : controlId == IDC_AW_MICROPHONE_MIXERS ? "micmixeroptions"
                                                             : nullptr;
  if (!name)
    return -1;
  int index = -1;
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, name))
    index = gtk_option_menu_get_history(GTK_OPTION_MENU(w)) - 1;
  gdk_threads_leave();
  // With no menu the history is -1, giving -2, which is clamped to -1.
  return index < -1 ? -1 : index;
}

void setSpeakerVolume(int value) { SetScale("spkrscale", value); }
void setMicrophoneVolume(int value) { SetScale("micscale", value); }

// The level is stored first so the next expose draws it; OnMeterExpose clamps it through MeterLit.
void setMicrophoneLevel(int level) {
  g_micLevel.store(level);
  // Only queues a redraw; the drawing itself happens in OnMeterExpose on the GTK thread.
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, "micleds"))
    gtk_widget_queue_draw(w);
  gdk_threads_leave();
}

void setDeviceStatus(const char *text) {
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, "devicestatus"))
    gtk_label_set_text(GTK_LABEL(w), text ? text : "");
  gdk_threads_leave();
}

void setCalibrationStatus(const char *text, int alert) {
  SetStatus("calibrationlabel", "calibrationeventbox", text, alert);
}
void setMicrophoneStatus(const char *text, int alert) { SetStatus("micstatuslabel", "micstatuseventbox", text, alert); }

void setCableButton(int active) {
  gdk_threads_enter();
  GtkWidget *cable = Widget(g_wizXml, "cableradiobutton");
  GtkWidget *dialup = Widget(g_wizXml, "diaplupradiobutton");
  if (cable) {
    // Choosing dial-up also clears the cable button, and the cable button's toggled handler is
    // blocked during the change.
    Quietly(cable, reinterpret_cast<gpointer>(OnCableToggled), [&] {
      // Radio buttons: clearing one means choosing the other.
      if (active || !dialup)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(cable), active ? TRUE : FALSE);
      else
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialup), TRUE);
    });
  }
  gdk_threads_leave();
}

// Returns 0 when no wizard is open or the button is missing.
int getCableButton() {
  gdk_threads_enter();
  GtkWidget *w = Widget(g_wizXml, "cableradiobutton");
  int active = w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? 1 : 0;
  gdk_threads_leave();
  return active;
}

// Only changes sensitivity; the button stays visible.
void enableCancelButton(int enable) {
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, "close"))
    gtk_widget_set_sensitive(w, enable ? TRUE : FALSE);
  gdk_threads_leave();
}

// The finish button is shown and enabled together, or disabled and hidden together.
void enableFinishButton(int enable) {
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, "finish")) {
    if (enable) {
      gtk_widget_show(w);
      gtk_widget_set_sensitive(w, TRUE);
    } else {
      gtk_widget_set_sensitive(w, FALSE);
      gtk_widget_hide(w);
    }
  }
  gdk_threads_leave();
}

// Bit 1 enables back and bit 2 forward; for example, bits 2 enables forward and disables back.
void enableNextBackButtons(int bits) {
  gdk_threads_enter();
  if (GtkWidget *w = Widget(g_wizXml, "back"))
    gtk_widget_set_sensitive(w, (bits & 1) ? TRUE : FALSE);
  if (GtkWidget *w = Widget(g_wizXml, "forward"))
    gtk_widget_set_sensitive(w, (bits & 2) ? TRUE : FALSE);
  gdk_threads_leave();
}

// The lock covers only the lookup; the returned widget belongs to the wizard and is destroyed when
// showAudioWiz hides it.
GtkWidget *AWGetWidget(const char *name) {
  gdk_threads_enter();
  GtkWidget *w = Widget(g_wizXml, name);
  gdk_threads_leave();
  return w;
}

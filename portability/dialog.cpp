// Modal dialogs, message boxes, dialog items and the client-area calls.

#include "portability/dialog.h"

#include <glade/glade.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "portability/gladedlg.h"
#include "portability/startup.h"

namespace {

// What BuildDialog learns from the template: wizard marks the audio wizard, whose widget is not
// stored on the window and whose run ends with 1; mode is the login variant, 2 to 4.
struct TDialogRun {
  GtkWidget *dialog = nullptr;
  bool wizard = false;
  int mode = 0;
};

// ---- The language chooser ----------------------------------------------------------------

TDlgControl g_languageControls[] = {
    {IDC_LANGUAGE_LIST, "languages", nullptr},
    {IDOK, "ok", nullptr},
    {IDCANCEL, "cancel", nullptr},
    {0, nullptr, nullptr},
};

// Each GTK signal becomes a WM_COMMAND posted to the dialog window, so the procedure runs from
// DialogBoxParam's message loop, not from the GTK callback.
void PostLanguageCommand(gpointer dialog, WPARAM id) { PostMessage(static_cast<HWND>(dialog), WM_COMMAND, id, 0); }
void OnLanguageOk(GtkButton *, gpointer data) { PostLanguageCommand(data, IDOK); }
void OnLanguageCancel(GtkButton *, gpointer data) { PostLanguageCommand(data, IDCANCEL); }
void OnLanguageRowActivated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer data) {
  PostLanguageCommand(data, IDOK);
}
// Closing the window acts as Cancel.
gboolean OnLanguageDelete(GtkWidget *, GdkEvent *, gpointer data) {
  PostLanguageCommand(data, IDCANCEL);
  return TRUE;  // the dialog stays until its procedure ends it
}

// A single-selection list with OK and Cancel; its items are the rows of the
// table above.
GtkWidget *BuildLanguageDialog(HWND dlg) {
  // All widget work here runs under the GDK global lock, as every GTK call in this file does.
  gdk_threads_enter();
  GtkWidget *dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), "Choose a Language");
  gtk_window_set_default_size(GTK_WINDOW(dialog), 260, 240);
  GtkListStore *store = gtk_list_store_new(1, G_TYPE_STRING);
  GtkWidget *list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  // The tree view holds its own reference to the store, so dropping this one leaves the view as
  // its owner.
  g_object_unref(store);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(list), FALSE);
  gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(list), -1, "", gtk_cell_renderer_text_new(), "text", 0,
                                              nullptr);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)), GTK_SELECTION_SINGLE);
  GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scrolled), list);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), scrolled, TRUE, TRUE, 4);
  GtkWidget *ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  GtkWidget *cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dialog)->action_area), cancel);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dialog)->action_area), ok);
  g_signal_connect(ok, "clicked", G_CALLBACK(OnLanguageOk), dlg);
  g_signal_connect(cancel, "clicked", G_CALLBACK(OnLanguageCancel), dlg);
  g_signal_connect(list, "row-activated", G_CALLBACK(OnLanguageRowActivated), dlg);
  g_signal_connect(dialog, "delete-event", G_CALLBACK(OnLanguageDelete), dlg);
  // Same order as the first three rows of g_languageControls; the terminating row gets no widget.
  GtkWidget *widgets[] = {list, ok, cancel};
  for (size_t i = 0; i < 3; ++i)
    DlgAttachWidget(dlg, &g_languageControls[i], widgets[i]);
  // GetDlgItem finds the items through this table.
  if (CWindow *win = AsWindow(dlg))
    win->m_pDlgControls = g_languageControls;
  gdk_threads_leave();
  return dialog;
}

void ShowLanguageDialog(GtkWidget *dialog, int show) {
  gdk_threads_enter();
  if (show) {
    gtk_widget_show_all(dialog);
    // The keyboard works the list from the start.
    if (g_languageControls[0].item)
      gtk_widget_grab_focus(g_languageControls[0].item->m_pWidget);
    gtk_window_present(GTK_WINDOW(dialog));
  } else {
    // The widget goes first, then DlgFreeControls unregisters the items and clears their pointers,
    // leaving the static table ready for the next build.
    gtk_widget_hide(dialog);
    gtk_widget_destroy(dialog);
    DlgFreeControls(g_languageControls);
  }
  // Pushes the change to the display before the lock is given up.
  gdk_flush();
  gdk_threads_leave();
}

// ---- The import options -------------------------------------------------------------

TDlgControl g_importControls[] = {
    {IDC_IMPORT_PREFIX_LABEL, "prefix_label", nullptr},
    {IDC_IMPORT_PREFIX, "prefix", nullptr},
    {IDC_IMPORT_POSTFIX_LABEL, "postfix_label", nullptr},
    {IDC_IMPORT_POSTFIX, "postfix", nullptr},
    {IDC_IMPORT_FIRST_LAST, "first_last", nullptr},
    {IDC_IMPORT_LAST_FIRST, "last_first", nullptr},
    {IDOK, "ok", nullptr},
    {IDCANCEL, "cancel", nullptr},
    {0, nullptr, nullptr},
};

void OnImportClicked(GtkButton *button, gpointer dialog) {
  // The control id travels on the widget as object data set at build time, so one handler serves
  // both buttons and, through OnImportToggled, the radios.
  WPARAM id = WPARAM(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "fenwa-id")));
  PostMessage(static_cast<HWND>(dialog), WM_COMMAND, id, 0);
}
void OnImportToggled(GtkToggleButton *button, gpointer dialog) {
  // Only the button that became active reports, as a click on it would.
  if (gtk_toggle_button_get_active(button))
    OnImportClicked(GTK_BUTTON(button), dialog);
}
gboolean OnImportFocusOut(GtkWidget *entry, GdkEventFocus *, gpointer dialog) {
  WPARAM id = WPARAM(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "fenwa-id")));
  // Leaving an edit posts EN_KILLFOCUS in the high word and the id in the low, e.g. (EN_KILLFOCUS
  // << 16) | IDC_IMPORT_PREFIX for the prefix edit; returning FALSE lets GTK's own focus handling
  // go on.
  PostMessage(static_cast<HWND>(dialog), WM_COMMAND, (EN_KILLFOCUS << 16) | id, 0);
  return FALSE;
}
gboolean OnImportDelete(GtkWidget *, GdkEvent *, gpointer dialog) {
  PostMessage(static_cast<HWND>(dialog), WM_COMMAND, IDCANCEL, 0);
  return TRUE;  // the dialog stays until its procedure ends it
}

// Two labelled edits, two radio buttons and OK/Cancel; each control shows its
// settings key until the procedure gives it its text.
GtkWidget *BuildImportOptionsDialog(HWND dlg) {
  gdk_threads_enter();
  GtkWidget *dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), "caption");
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  // Two rows of label and edit; labels only fill their cell while the edits take the spare width.
  GtkWidget *table = gtk_table_new(2, 2, FALSE);
  gtk_table_set_row_spacings(GTK_TABLE(table), 4);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_container_set_border_width(GTK_CONTAINER(table), 6);
  GtkWidget *prefixLabel = gtk_label_new("dialing_prefix");
  GtkWidget *prefix = gtk_entry_new();
  GtkWidget *postfixLabel = gtk_label_new("dialing_postfix");
  GtkWidget *postfix = gtk_entry_new();
  for (GtkWidget *label : {prefixLabel, postfixLabel})
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5f);
  gtk_table_attach(GTK_TABLE(table), prefixLabel, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
  gtk_table_attach_defaults(GTK_TABLE(table), prefix, 1, 2, 0, 1);
  gtk_table_attach(GTK_TABLE(table), postfixLabel, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
  gtk_table_attach_defaults(GTK_TABLE(table), postfix, 1, 2, 1, 2);
  GtkWidget *firstLast = gtk_radio_button_new_with_label(nullptr, "first_last");
  // The second radio joins the first one's group, so only one of them is active at a time.
  GtkWidget *lastFirst = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(firstLast), "last_first");
  GtkWidget *box = GTK_DIALOG(dialog)->vbox;
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), firstLast, FALSE, FALSE, 2);
  gtk_box_pack_start(GTK_BOX(box), lastFirst, FALSE, FALSE, 2);
  GtkWidget *ok = gtk_button_new_with_label("ok");
  GtkWidget *cancel = gtk_button_new_with_label("cancel");
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dialog)->action_area), cancel);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dialog)->action_area), ok);
  // Same order as g_importControls row for row: index i links widget, id and table entry, so a
  // change to one list must be made to the other.
  GtkWidget *widgets[] = {prefixLabel, prefix, postfixLabel, postfix, firstLast, lastFirst, ok, cancel};
  for (size_t i = 0; i < 8; ++i) {
    g_object_set_data(G_OBJECT(widgets[i]), "fenwa-id", GINT_TO_POINTER(int(g_importControls[i].id)));
    DlgAttachWidget(dlg, &g_importControls[i], widgets[i]);
  }
  for (GtkWidget *entry : {prefix, postfix})
    g_signal_connect(entry, "focus-out-event", G_CALLBACK(OnImportFocusOut), dlg);
  for (GtkWidget *radio : {firstLast, lastFirst})
    g_signal_connect(radio, "toggled", G_CALLBACK(OnImportToggled), dlg);
  for (GtkWidget *button : {ok, cancel})
    g_signal_connect(button, "clicked", G_CALLBACK(OnImportClicked), dlg);
  g_signal_connect(dialog, "delete-event", G_CALLBACK(OnImportDelete), dlg);
  if (CWindow *win = AsWindow(dlg))
    win->m_pDlgControls = g_importControls;
  gdk_threads_leave();
  return dialog;
}

void ShowImportOptionsDialog(GtkWidget *dialog, int show) {
  gdk_threads_enter();
  if (show) {
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  } else {
    gtk_widget_hide(dialog);
    gtk_widget_destroy(dialog);
    DlgFreeControls(g_importControls);
  }
  gdk_flush();
  gdk_threads_leave();
}

// ---- The run-minimized question and the two tips -----------------------------------------

// One control of a small form: its id, its first text (the key its dialog
// section gives the shown text under), its kind ('l' text, 'c' check box,
// 'b' button, 'f' the title of the frame that holds the rows marked inFrame).
struct TFormRow {
  WORD id;
  const char *text;
  char kind;
  bool inFrame;
};

const TFormRow kRunMinimizedRows[] = {
    {1100, "would_you_like", 'l', false}, {1101, "please_remember", 'l', false},
    {1037, "Do not ask again", 'c', false}, {IDOK, "yes", 'b', false},
    {IDCANCEL, "no", 'b', false},
};
const TFormRow kMinimizeTipRows[] = {
    {1100, "main_text", 'l', false}, {1054, "dont_show", 'c', false},
    {IDOK, "ok", 'b', false},        {IDCANCEL, "Cancel", 'b', false},
};
// An inFrame row goes into the frame opened by the 'f' row before it; with no frame before it, it
// falls back to the body.
const TFormRow kCloseTipRows[] = {
    {1100, "main_text", 'l', false},      {1101, "launch_options", 'f', false},
    {1102, "these_can_be", 'l', true},    {1054, "launch_on_start", 'c', true},
    {1055, "launch_hidden", 'c', true},   {1056, "dont_show", 'c', false},
    {IDOK, "ok", 'b', false},             {IDCANCEL, "Cancel", 'b', false},
};

// Object-data keys: the first hangs the heap control table on the dialog so ShowFormDialog can
// free it, the second carries each button's or check box's id.
const char kFormControlsKey[] = "fenwa-form-controls";
const char kFormIdKey[] = "fenwa-form-id";

void OnFormClicked(GtkButton *button, gpointer dialog) {
  WPARAM id = WPARAM(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(button), kFormIdKey)));
  PostMessage(static_cast<HWND>(dialog), WM_COMMAND, id, 0);
}
gboolean OnFormDelete(GtkWidget *, GdkEvent *, gpointer dialog) {
  PostMessage(static_cast<HWND>(dialog), WM_COMMAND, IDCANCEL, 0);
  return TRUE;  // the dialog stays until its procedure ends it
}

// A dialog of text lines, check boxes and buttons; every button and check
// box posts WM_COMMAND with its id, closing posts Cancel.
GtkWidget *BuildFormDialog(HWND dlg, const TFormRow *rows, size_t count) {
  // One extra zeroed entry ends the table, its null name stopping DlgFreeControls and GetDlgItem;
  // the table lives until ShowFormDialog hides the dialog.
  TDlgControl *table = new TDlgControl[count + 1]();
  gdk_threads_enter();
  GtkWidget *dialog = gtk_dialog_new();
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget *body = gtk_vbox_new(FALSE, 8);
  gtk_container_set_border_width(GTK_CONTAINER(body), 10);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), body, TRUE, TRUE, 0);
  GtkWidget *frameBox = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const TFormRow &row = rows[i];
    GtkWidget *w = nullptr;
    GtkWidget *into = row.inFrame && frameBox ? frameBox : body;
    switch (row.kind) {
      case 'l':
        w = gtk_label_new(row.text);
        gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
        gtk_misc_set_alignment(GTK_MISC(w), 0.0f, 0.5f);
        gtk_widget_set_size_request(w, 320, -1);
        gtk_box_pack_start(GTK_BOX(into), w, FALSE, FALSE, 0);
        break;
      case 'c':
        w = gtk_check_button_new_with_label(row.text);
        gtk_box_pack_start(GTK_BOX(into), w, FALSE, FALSE, 0);
        break;
      case 'b':
        w = gtk_button_new_with_label(row.text);
        // Buttons go to the action area in row order.
        gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->action_area), w, FALSE, FALSE, 0);
        break;
      // Any kind other than 'l', 'c' or 'b' builds a frame; w is its title label, so the table
      // entry for that row points at the title.
      default: {  // 'f'
        w = gtk_label_new(row.text);
        GtkWidget *frame = gtk_frame_new(nullptr);
        gtk_frame_set_label_widget(GTK_FRAME(frame), w);
        frameBox = gtk_vbox_new(FALSE, 4);
        gtk_container_set_border_width(GTK_CONTAINER(frameBox), 6);
        gtk_container_add(GTK_CONTAINER(frame), frameBox);
        gtk_box_pack_start(GTK_BOX(body), frame, FALSE, FALSE, 0);
        break;
      }
    }
    // Check boxes post on every click, checked or not, unlike the import dialog's radios, which
    // post only on becoming active.
    if (row.kind == 'b' || row.kind == 'c') {
      g_object_set_data(G_OBJECT(w), kFormIdKey, GUINT_TO_POINTER(row.id));
      g_signal_connect(w, "clicked", G_CALLBACK(OnFormClicked), dlg);
    }
    // The row's key becomes the entry's name; being non-null, it keeps the entry inside the table
    // walk.
    table[i] = TDlgControl{row.id, row.text, nullptr};
    DlgAttachWidget(dlg, &table[i], w);
  }
  g_signal_connect(dialog, "delete-event", G_CALLBACK(OnFormDelete), dlg);
  g_object_set_data(G_OBJECT(dialog), kFormControlsKey, table);
  if (CWindow *win = AsWindow(dlg))
    win->m_pDlgControls = table;
  gdk_threads_leave();
  return dialog;
}

void ShowFormDialog(GtkWidget *dialog, int show) {
  gdk_threads_enter();
  if (show) {
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  } else {
    // The table is fetched from the dialog before the destroy; items are unregistered after the
    // widget is gone and the table is freed last, since DlgFreeControls walks it.
    TDlgControl *table = static_cast<TDlgControl *>(g_object_get_data(G_OBJECT(dialog), kFormControlsKey));
    gtk_widget_hide(dialog);
    gtk_widget_destroy(dialog);
    DlgFreeControls(table);
    delete[] table;
  }
  gdk_flush();
  gdk_threads_leave();
}

bool IsForm(int templ) { return templ == IDD_RUN_MINIMIZED || templ == IDD_MINIMIZE_TIP || templ == IDD_CLOSE_TIP; }

// Builds the dialog of a template for the dialog window; null when it cannot.
GtkWidget *BuildDialog(int templ, HWND dlg, TDialogRun *run) {
  switch (templ) {
    case IDD_AUDIO_WIZARD:
      run->wizard = true;
      if (GtkWidget *d = setupAudioWiz(dlg))
        return d;
      printf("Audio wiz setup failed\n");
      return nullptr;
    case IDD_PROVISIONING:
      if (GtkWidget *d = setupProvisioningDlg(dlg))
        return d;
      printf("Provisioning dialog setup failed\n");
      return nullptr;
    case IDD_LOGIN_2:
    case IDD_LOGIN_3:
    case IDD_LOGIN_4:
      // Login templates map to a mode by offset from IDD_LOGIN_2, e.g. IDD_LOGIN_3 gives 3 when
      // the three ids run consecutively, as IsBuiltIn's range also takes them.
      run->mode = templ - IDD_LOGIN_2 + 2;
      if (GtkWidget *d = setupLoginDlg(dlg, run->mode))
        return d;
      printf("Login dialog setup failed\n");
      return nullptr;
    case IDD_LANGUAGE:
      if (GtkWidget *d = BuildLanguageDialog(dlg))
        return d;
      printf("Language dialog setup failed\n");
      return nullptr;
    case IDD_IMPORT_OPTIONS:
      return BuildImportOptionsDialog(dlg);
    case IDD_RUN_MINIMIZED:
      return BuildFormDialog(dlg, kRunMinimizedRows, sizeof kRunMinimizedRows / sizeof kRunMinimizedRows[0]);
    case IDD_MINIMIZE_TIP:
      return BuildFormDialog(dlg, kMinimizeTipRows, sizeof kMinimizeTipRows / sizeof kMinimizeTipRows[0]);
    case IDD_CLOSE_TIP:
      return BuildFormDialog(dlg, kCloseTipRows, sizeof kCloseTipRows / sizeof kCloseTipRows[0]);
    default:
      return nullptr;
  }
}

// Any template that is not a form, language, import, wizard or provisioning one is treated as a
// login dialog, so a new built-in template needs its own branch here and in ShowDialog.
void HideDialog(int templ, GtkWidget *dialog) {
  if (IsForm(templ))
    ShowFormDialog(dialog, 0);
  else if (templ == IDD_LANGUAGE)
    ShowLanguageDialog(dialog, 0);
  else if (templ == IDD_IMPORT_OPTIONS)
    ShowImportOptionsDialog(dialog, 0);
  else if (templ == IDD_AUDIO_WIZARD)
    showAudioWiz(dialog, 0);
  else if (templ == IDD_PROVISIONING)
    showProvisioningDlg(dialog, 0);
  else
    showLoginDlg(dialog, 0);
}

void ShowDialog(int templ, GtkWidget *dialog) {
  if (IsForm(templ))
    ShowFormDialog(dialog, 1);
  else if (templ == IDD_LANGUAGE)
    ShowLanguageDialog(dialog, 1);
  else if (templ == IDD_IMPORT_OPTIONS)
    ShowImportOptionsDialog(dialog, 1);
  else if (templ == IDD_AUDIO_WIZARD)
    showAudioWiz(dialog, 1);
  else if (templ == IDD_PROVISIONING)
    showProvisioningDlg(dialog, 1);
  else
    showLoginDlg(dialog, 1);
}

// Takes the window out of message routing and the handle table, then deletes it; used both after a
// failed build and after the loop ends.
void FreeDialogWindow(CWindow *win) {
  HWND hwnd = static_cast<CHandle *>(win);
  MsgUnregisterWindow(hwnd);
  WindowLayerRemoveHandle(win);
  delete win;
}

bool IsBuiltIn(int templ) {
  // DialogBoxParam refuses any other template with -1.
  return IsForm(templ) || templ == IDD_LANGUAGE || templ == IDD_IMPORT_OPTIONS || templ == IDD_AUDIO_WIZARD || templ == IDD_PROVISIONING || (templ >= IDD_LOGIN_2 && templ <= IDD_LOGIN_4);
}

// The option menu's item count; caller holds the GDK lock.
int OptionCount(GtkOptionMenu *om) {
  GtkWidget *menu = gtk_option_menu_get_menu(om);
  if (!menu)
    return 0;
  // gtk_container_get_children returns a new list, freed here once counted.
  GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
  int n = int(g_list_length(children));
  g_list_free(children);
  return n;
}

// The list-box messages on a one-column list view. Caller holds the GDK lock.
LRESULT ListSend(GtkWidget *w, UINT message, WPARAM wParam, LPARAM lParam) {
  // Any widget that is not a tree view over a list store answers LB_ERR to every message.
  GtkTreeModel *model = w && GTK_IS_TREE_VIEW(w) ? gtk_tree_view_get_model(GTK_TREE_VIEW(w)) : nullptr;
  if (!model || !GTK_IS_LIST_STORE(model))
    return LB_ERR;
  GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
  const int count = gtk_tree_model_iter_n_children(model, nullptr);
  const INT_PTR index = INT_PTR(wParam);
  GtkTreeIter iter;
  // wParam is read as a signed index, and valid holds only for 0 through count-1, with iter set to
  // that row; with 3 rows, 3 or -1 is invalid.
  const bool valid = index >= 0 && index < count && gtk_tree_model_iter_nth_child(model, &iter, nullptr, gint(index));
  switch (message) {
    case LB_ADDSTRING: {
      GtkTreeIter added;
      gtk_list_store_append(GTK_LIST_STORE(model), &added);
      gtk_list_store_set(GTK_LIST_STORE(model), &added, 0, lParam ? reinterpret_cast<const char *>(lParam) : "", -1);
      // Returns the count before the append, which is the new row's index: adding to 2 rows
      // returns 2.
      return count;
    }
    case LB_GETCOUNT:
      return count;
    case LB_SETCURSEL:
      // An out-of-range index clears the selection and reports LB_ERR.
      if (!valid) {
        gtk_tree_selection_unselect_all(selection);
        return LB_ERR;
      }
      gtk_tree_selection_select_iter(selection, &iter);
      return index;
    case LB_GETCURSEL: {
      GtkTreeModel *m = nullptr;
      GtkTreeIter chosen;
      if (!gtk_tree_selection_get_selected(selection, &m, &chosen))
        return LB_ERR;
      GtkTreePath *path = gtk_tree_model_get_path(model, &chosen);
      // In a flat list the path's first index is the row number.
      LRESULT at = path ? gtk_tree_path_get_indices(path)[0] : LB_ERR;
      if (path)
        gtk_tree_path_free(path);
      return at;
    }
    case LB_GETTEXT:
    case LB_GETTEXTLEN: {
      if (!valid)
        return LB_ERR;
      gchar *text = nullptr;
      gtk_tree_model_get(model, &iter, 0, &text, -1);
      const size_t length = text ? strlen(text) : 0;
      LRESULT result = LRESULT(length);
      // LB_GETTEXT copies into lParam, which must hold LB_TEXT_BUFFER bytes; text that long or
      // longer is refused whole rather than cut. LB_GETTEXTLEN gives the length without the nul.
      if (message == LB_GETTEXT) {
        if (!lParam || length >= LB_TEXT_BUFFER)
          result = LB_ERR;
        else
          memcpy(reinterpret_cast<char *>(lParam), text ? text : "", length + 1);
      }
      // gtk_tree_model_get hands out a copy of the string, freed here on every path.
      g_free(text);
      return result;
    }
    default:
      return LB_ERR;
  }
}

bool DlgItemSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result) {
  // Returns false only for a handle that is not a dialog item, leaving result untouched; for an
  // item every message is answered, unknown ones with 0.
  CDlgItem *item = AsDlgItem(hwnd);
  if (!item)
    return false;
  *result = 0;
  gdk_threads_enter();
  GtkWidget *w = item->m_pWidget;
  switch (message) {
    case EM_SETSEL:
      if (w && GTK_IS_EDITABLE(w))
        gtk_editable_select_region(GTK_EDITABLE(w), gint(wParam), gint(lParam));
      break;
    case BM_SETCHECK:
      if (w && GTK_IS_TOGGLE_BUTTON(w))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), wParam == 1);
      *result = 1;
      break;
    case BM_GETSTATE:
      *result = w && GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? 1 : 0;
      break;
    case CB_ADDSTRING:
      // A combo box is an option menu: its menu is made on the first add and then grown in place,
      // with a resize queued so the widget fits the new item.
      if (w && GTK_IS_OPTION_MENU(w)) {
        GtkOptionMenu *om = GTK_OPTION_MENU(w);
        GtkWidget *menu = gtk_option_menu_get_menu(om);
        const bool fresh = menu == nullptr;
        if (fresh)
          menu = gtk_menu_new();
        GtkWidget *entry = gtk_menu_item_new_with_label(lParam ? reinterpret_cast<const char *>(lParam) : "");
        gtk_widget_show(entry);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        if (fresh)
          gtk_option_menu_set_menu(om, menu);
        else
          gtk_widget_queue_resize(w);
      }
      break;
    case CB_GETCOUNT:
      *result = w && GTK_IS_OPTION_MENU(w) ? OptionCount(GTK_OPTION_MENU(w)) : 0;
      break;
    // -1 when the widget is not an option menu.
    case CB_GETCURSEL:
      *result = w && GTK_IS_OPTION_MENU(w) ? gtk_option_menu_get_history(GTK_OPTION_MENU(w)) : -1;
      break;
    case CB_RESETCONTENT:
      // Removing the menu empties the list; the next CB_ADDSTRING builds a fresh one.
      if (w && GTK_IS_OPTION_MENU(w))
        gtk_option_menu_remove_menu(GTK_OPTION_MENU(w));
      break;
    case CB_SETCURSEL:
      if (w && GTK_IS_OPTION_MENU(w))
        gtk_option_menu_set_history(GTK_OPTION_MENU(w), guint(wParam));
      break;
    case LB_ADDSTRING:
    case LB_SETCURSEL:
    case LB_GETCURSEL:
    case LB_GETTEXT:
    case LB_GETTEXTLEN:
    case LB_GETCOUNT:
      *result = ListSend(w, message, wParam, lParam);
      break;
    case STM_SETIMAGE:
      // Only bitmaps are shown; the pixbuf of the bitmap handle in lParam becomes the image.
      if (wParam == IMAGE_BITMAP && w && GTK_IS_IMAGE(w)) {
        if (CBitmap *bmp = AsBitmap(reinterpret_cast<HANDLE>(lParam)))
          gtk_image_set_from_pixbuf(GTK_IMAGE(w), bmp->m_pPixbuf);
      }
      break;
    default:
      break;
  }
  gdk_threads_leave();
  return true;
}

// ---- The end of every modal loop ------------------------------------------------------

// One lock and condition for all GTK dialog waits, so that the end of the
// modal loops wakes every one of them; with it, the threads that run a
// dialog's message loop now (one entry per loop).
pthread_mutex_t g_modalLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_modalAnswered = PTHREAD_COND_INITIALIZER;
bool g_modalLoopsEnded = false;
std::vector<DWORD> *g_dialogLoopThreads = nullptr;

// The answer of one GTK dialog; done and response are written by the handler and read by the
// waiter, both under g_modalLock.
struct TGtkRun {
  bool done = false;
  int response = GTK_RESPONSE_NONE;
};

void OnGtkResponse(GtkDialog *, gint response, gpointer data) {
  TGtkRun *run = static_cast<TGtkRun *>(data);
  pthread_mutex_lock(&g_modalLock);
  // Only the first response counts; the broadcast wakes every waiter, and each checks its own run.
  if (!run->done) {
    run->done = true;
    run->response = response;
    pthread_cond_broadcast(&g_modalAnswered);
  }
  pthread_mutex_unlock(&g_modalLock);
}

// Records the calling thread's dialog loop; false when the loops have ended.
bool EnterDialogLoop() {
  pthread_mutex_lock(&g_modalLock);
  const bool open = !g_modalLoopsEnded;
  if (open) {
    if (!g_dialogLoopThreads)
      g_dialogLoopThreads = new std::vector<DWORD>();
    g_dialogLoopThreads->push_back(GetCurrentThreadId());
  }
  pthread_mutex_unlock(&g_modalLock);
  return open;
}

void LeaveDialogLoop() {
  // Removes one entry for this thread, so nested loops on one thread leave one at a time.
  pthread_mutex_lock(&g_modalLock);
  if (g_dialogLoopThreads) {
    auto it = std::find(g_dialogLoopThreads->begin(), g_dialogLoopThreads->end(), GetCurrentThreadId());
    if (it != g_dialogLoopThreads->end())
      g_dialogLoopThreads->erase(it);
  }
  pthread_mutex_unlock(&g_modalLock);
}

}  // namespace

// g_modalLoopsEnded is never cleared: running RunGtkDialog waits return, DialogBoxParam loops
// break out, and later calls refuse at once. The thread list is copied under the lock, so
// PostThreadMessage runs without g_modalLock held.
void EndModalLoops() {
  std::vector<DWORD> waking;
  pthread_mutex_lock(&g_modalLock);
  g_modalLoopsEnded = true;
  if (g_dialogLoopThreads)
    waking = *g_dialogLoopThreads;
  pthread_cond_broadcast(&g_modalAnswered);
  pthread_mutex_unlock(&g_modalLock);
  // A dialog loop asleep in GetMessage looks again.
  for (DWORD thread : waking)
    PostThreadMessage(thread, WM_NULL, 0, 0);
}

bool ModalLoopsEnded() {
  pthread_mutex_lock(&g_modalLock);
  const bool ended = g_modalLoopsEnded;
  pthread_mutex_unlock(&g_modalLock);
  return ended;
}

bool LayerControlSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result) {
  // Window controls get the first try; DlgItemSend only sees messages WindowControlSend does not
  // take.
  return WindowControlSend(hwnd, message, wParam, lParam, result) ||
         DlgItemSend(hwnd, message, wParam, lParam, result);
}

int RunGtkDialog(GtkWidget *dialog) {
  // Returns GTK_RESPONSE_DELETE_EVENT at once when the loops have ended, and also when they end
  // during the wait with no answer.
  if (ModalLoopsEnded())
    return GTK_RESPONSE_DELETE_EVENT;
  TGtkRun run;
  gdk_threads_enter();
  // run lives on this stack, so the handler is disconnected before returning.
  gulong id = g_signal_connect(dialog, "response", G_CALLBACK(OnGtkResponse), &run);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  gdk_flush();
  gdk_threads_leave();
  // The GTK thread runs the dialog; this thread only waits for its answer,
  // or for the end of the modal loops.
  pthread_mutex_lock(&g_modalLock);
  while (!run.done && !g_modalLoopsEnded)
    pthread_cond_wait(&g_modalAnswered, &g_modalLock);
  pthread_mutex_unlock(&g_modalLock);
  gdk_threads_enter();
  g_signal_handler_disconnect(dialog, id);
  gdk_threads_leave();
  // done and response are read under the same lock the handler writes them under.
  pthread_mutex_lock(&g_modalLock);
  const int response = run.done ? run.response : GTK_RESPONSE_DELETE_EVENT;
  pthread_mutex_unlock(&g_modalLock);
  return response;
}

// ---- Dialog items ---------------------------------------------------------------------

void DlgAttachWidget(HWND dialog, TDlgControl *entry, GtkWidget *widget) {
  // Each call makes a new item registered as a dialog-item handle; the table entry holds it until
  // DlgFreeControls.
  CDlgItem *item = new CDlgItem();
  item->m_pWidget = widget;
  item->m_pEntry = entry;
  item->m_hDialog = dialog;
  WindowLayerAddHandle(item, kDlgItemHandle);
  entry->item = item;
}

void DlgAttachControls(HWND dialog, TDlgControl *table, GladeXML *xml, const char *who) {
  CWindow *win = AsWindow(dialog);
  // Entries whose widget the Glade file lacks keep a null item, so GetDlgItem returns null for
  // their id; the walk stops at the first null name.
  for (TDlgControl *c = table; c->name; ++c) {
    c->item = nullptr;
    GtkWidget *w = glade_xml_get_widget(xml, c->name);
    if (!w) {
      printf("%s dlg: can't find widget: %s\n", who, c->name);
      continue;
    }
    DlgAttachWidget(dialog, c, w);
  }
  if (win)
    win->m_pDlgControls = table;
}

void DlgFreeControls(TDlgControl *table) {
  // A null table is allowed. Items leave the handle table before deletion and their pointers are
  // cleared, so a static table can be attached again.
  if (!table)
    return;
  for (TDlgControl *c = table; c->name; ++c) {
    if (c->item) {
      WindowLayerRemoveHandle(c->item);
      delete c->item;
      c->item = nullptr;
    }
  }
}

INT_PTR DialogBoxParam(HINSTANCE, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
  // The template arrives as an integer resource id in the low 16 bits of the pointer, e.g. id
  // 0x1234 as the pointer value 0x1234.
  const int templ = int(reinterpret_cast<uintptr_t>(templateName) & 0xFFFFu);
  // Fails with -1 for an unknown template, without GTK, or once the modal loops have ended; after
  // EnterDialogLoop succeeds, every exit calls LeaveDialogLoop.
  if (!IsBuiltIn(templ) || !WindowLayerHasGtk() || !GetCurrentThread() || !EnterDialogLoop())
    return -1;
  CWindow *win = new CWindow(false, true);
  HWND dlg = static_cast<CHandle *>(win);
  win->m_cs.hwndParent = parent;
  win->m_pfnWndProc.store(proc);
  // The procedure is registered for this thread, so the WM_COMMANDs the GTK handlers post to dlg
  // reach this loop.
  MsgRegisterWindow(dlg, GetCurrentThreadId(), proc);
  WindowLayerAddHandle(win, kWindowHandle);

  TDialogRun run;
  GtkWidget *dialog = BuildDialog(templ, dlg, &run);
  if (!dialog) {
    LeaveDialogLoop();
    FreeDialogWindow(win);
    return -1;
  }
  gdk_threads_enter();
  // Held while the dialog runs: a DestroyWindow of the dialog window by its
  // procedure must not leave the hide below a freed widget.
  g_object_ref(dialog);
  // For the wizard the window keeps no widget.
  if (!run.wizard)
    win->m_pWidget = dialog;
  gdk_threads_leave();
  // WM_INITDIALOG runs before the dialog is shown, so the procedure can fill controls first; param
  // arrives as its lParam.
  SendMessage(dlg, WM_INITDIALOG, 0, param);
  ShowDialog(templ, dialog);

  INT_PTR result = -1;
  bool quit = false, ended = false;
  WPARAM quitCode = 0;
  MSG msg;
  // Looked at before each wait: once the loops end, what waits in the queue
  // (the stop's own message among it) is left to the loop outside.
  for (;;) {
    if (ModalLoopsEnded()) {
      ended = true;
      break;
    }
    // GetMessage returns 0 on WM_QUIT; its code is kept and posted again after cleanup, so the
    // outer loop ends too.
    BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got == 0) {
      quit = true;
      quitCode = msg.wParam;
      break;
    }
    // A failing GetMessage ends the dialog with result -1.
    if (got < 0)
      break;
    // The thread-wide WM_NULL from EndModalLoops only wakes the loop, which then sees the end
    // flag.
    if (!msg.hwnd && msg.message == WM_NULL)
      continue;
    // Messages MsgDispatchWork handles itself skip translation and dispatch.
    if (MsgDispatchWork(msg))
      continue;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    // Only this dialog's own end; a WM_DESTROY of another window is that window's.
    if (msg.message == WM_DESTROY && msg.hwnd == dlg) {
      // EndDialog puts the result in lParam; the wizard always reports 1.
      result = run.wizard ? 1 : INT_PTR(msg.lParam);
      break;
    }
  }
  LeaveDialogLoop();
  if (quit || ended)
    SendMessage(dlg, WM_DESTROY, 0, 0);  // the procedure still learns that its dialog is gone

  gdk_threads_enter();
  // The widget pointer is cleared under the lock before the hide, so the window no longer leads to
  // the dialog's widget.
  win->m_pWidget = nullptr;
  gdk_threads_leave();
  HideDialog(templ, dialog);
  gdk_threads_enter();
  // Drops the reference taken before the run, after the hide has destroyed the widget.
  g_object_unref(dialog);
  gdk_threads_leave();
  // Whatever the handlers posted before the dialog went is dropped with it.
  MSG stale;
  while (PeekMessage(&stale, dlg, 0, 0, PM_REMOVE)) {
  }
  FreeDialogWindow(win);
  // WM_QUIT is posted again only after the window is freed.
  if (quit)
    PostQuitMessage(int(quitCode));
  return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  // Only posts; the dialog ends when its loop dispatches this WM_DESTROY, so the procedure's code
  // after EndDialog still runs.
  PostMessage(dialog, WM_DESTROY, 0, LPARAM(result));
  return 1;
}

HWND GetDlgItem(HWND dialog, int id) {
  // Needs a dialog window with a control table; the first entry matching the low 16 bits of id
  // wins, and null comes back if that entry has no item.
  CWindow *win = AsWindow(dialog);
  if (!win || !win->m_bDialog || !win->m_pDlgControls)
    return nullptr;
  for (TDlgControl *c = static_cast<TDlgControl *>(win->m_pDlgControls); c->name; ++c) {
    if (c->id == WORD(id & 0xFFFF))
      return c->item ? static_cast<HWND>(static_cast<CHandle *>(c->item)) : nullptr;
  }
  return nullptr;
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hitem = GetDlgItem(dialog, id);
  CDlgItem *item = AsDlgItem(hitem);
  // List-box messages go through DlgItemSend and default to LB_ERR; of the rest only
  // EM_SETPASSWORDCHAR is handled, hiding the entry's text for any nonzero wParam, and everything
  // else returns 0.
  if (item && message >= LB_ADDSTRING && message <= LB_GETCOUNT) {
    LRESULT result = LB_ERR;
    DlgItemSend(hitem, message, wParam, lParam, &result);
    return result;
  }
  if (!item || message != EM_SETPASSWORDCHAR)
    return 0;
  LRESULT result = 0;
  gdk_threads_enter();
  if (item->m_pWidget && GTK_IS_ENTRY(item->m_pWidget)) {
    gtk_entry_set_visibility(GTK_ENTRY(item->m_pWidget), wParam == 0);
    result = 1;
  }
  gdk_threads_leave();
  return result;
}

// ---- Message boxes ----------------------------------------------------------------------

int MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  if (!WindowLayerHasGtk())
    return 0;
  struct TButton {
    const char *stock;
    int id;
  };
  // Buttons in the order shown; the last of each row answers a close.
  static const TButton kOk[] = {{GTK_STOCK_OK, IDOK}};
  static const TButton kOkCancel[] = {{GTK_STOCK_OK, IDOK}, {GTK_STOCK_CANCEL, IDCANCEL}};
  static const TButton kAbort[] = {{"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}, {"_Abort", IDABORT}};
  static const TButton kYesNoCancel[] = {{GTK_STOCK_YES, IDYES}, {GTK_STOCK_NO, IDNO}, {GTK_STOCK_CANCEL, IDCANCEL}};
  static const TButton kYesNo[] = {{GTK_STOCK_YES, IDYES}, {GTK_STOCK_NO, IDNO}};
  static const TButton kRetryCancel[] = {{"_Retry", IDRETRY}, {GTK_STOCK_CANCEL, IDCANCEL}};
  const TButton *buttons = kOk;
  int count = 1;
  // The low four bits pick the buttons; any other value gives a single OK.
  switch (type & 0x0Fu) {
    case MB_OKCANCEL: buttons = kOkCancel, count = 2; break;
    case MB_ABORTRETRYIGNORE: buttons = kAbort, count = 3; break;
    case MB_YESNOCANCEL: buttons = kYesNoCancel, count = 3; break;
    case MB_YESNO: buttons = kYesNo, count = 2; break;
    case MB_RETRYCANCEL: buttons = kRetryCancel, count = 2; break;
    default: break;
  }
  // The program stops: the text is not lost, and the answer is the close one.
  if (ModalLoopsEnded()) {
    fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    // E.g. MB_YESNO answers IDNO, its last button.
    return buttons[count - 1].id;
  }
  GtkMessageType kind = GTK_MESSAGE_ERROR;
  // Bits 4 to 7 pick the icon; any other value, including none, shows the error icon.
  switch (type & 0xF0u) {
    case MB_ICONQUESTION: kind = GTK_MESSAGE_QUESTION; break;
    case MB_ICONEXCLAMATION: kind = GTK_MESSAGE_WARNING; break;
    case MB_ICONASTERISK: kind = GTK_MESSAGE_INFO; break;
    default: break;
  }
  gdk_threads_enter();
  // The caption is the first line of the text as well as the title.
  GtkWidget *box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE, "%s\n%s",
                                          caption ? caption : "", text ? text : "");
  if (caption)
    gtk_window_set_title(GTK_WINDOW(box), caption);
  for (int i = 0; i < count; ++i)
    gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].stock, buttons[i].id);
  // The first button is the default.
  gtk_dialog_set_default_response(GTK_DIALOG(box), buttons[0].id);
  gdk_threads_leave();
  // A close or the end of the modal loops gives GTK_RESPONSE_DELETE_EVENT, which matches no
  // button.
  int response = RunGtkDialog(box);
  gdk_threads_enter();
  gtk_widget_destroy(box);
  gdk_flush();
  gdk_threads_leave();
  // A response that is no button's id maps to the last button, as the table comment says.
  for (int i = 0; i < count; ++i)
    if (buttons[i].id == response)
      return response;
  return buttons[count - 1].id;
}

// These stubs do nothing and report failure.
BOOL IsDialogMessage(HWND, LPMSG) { return 0; }
BOOL SetDlgItemText(HWND, int, LPCSTR) { return 0; }
BOOL CheckRadioButton(HWND, int, int, int) { return 0; }

BOOL GetClientRect(HANDLE hwnd, LPRECT rect) {
  // Returns 1 for any known handle, even with no size; left and top stay 0. A toplevel reports its
  // window size, other widgets their allocation, e.g. 200 by 30 gives right 200 and bottom 30.
  if (!rect)
    return 0;
  *rect = RECT{0, 0, 0, 0};
  CWindow *win = AsWindow(hwnd);
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  CDlgItem *item = AsDlgItem(hwnd);
  if (!win && !ctrl && !item)
    return 0;
  gint w = 0, h = 0;
  gdk_threads_enter();
  GtkWidget *widget = win ? win->m_pWidget : ctrl ? ctrl->m_pWidget : item->m_pWidget;
  if (win && widget && GTK_IS_WINDOW(widget)) {
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  } else if (widget) {
    w = widget->allocation.width;
    h = widget->allocation.height;
  } else if (win) {
    // A window without GTK keeps the size it was made with.
    w = win->m_cs.cx > 0 ? win->m_cs.cx : 0;
    h = win->m_cs.cy > 0 ? win->m_cs.cy : 0;
  }
  gdk_threads_leave();
  rect->right = w;
  rect->bottom = h;
  return 1;
}

HWND GetParent(HANDLE hwnd) {
  HWND parent = nullptr;
  if (CWindow *win = AsWindow(hwnd))
    parent = win->m_cs.hwndParent;
  else if (CWindowCtrl *ctrl = AsWindowCtrl(hwnd))
    parent = ctrl->m_hParent;
  else if (CDlgItem *item = AsDlgItem(hwnd))
    parent = item->m_hDialog;
  // Only a parent that is itself a window and not the handle itself is returned; anything else
  // gives null.
  return parent != hwnd && AsWindow(parent) ? parent : nullptr;
}

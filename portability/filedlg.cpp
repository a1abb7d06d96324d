// The common file open and save dialogs over GTK's file selection.

#include "portability/filedlg.h"

#include <gtk/gtk.h>

#include <cstring>

#include "portability/dialog.h"

namespace {

BOOL RunFileSelection(LPOPENFILENAME ofn, const char *title) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0 || !WindowLayerHasGtk())
    return 0;
  gdk_threads_enter();
  GtkWidget *dialog = gtk_file_selection_new(title);
  gdk_threads_leave();
  int response = RunGtkDialog(dialog);
  BOOL chosen = 0;
  gdk_threads_enter();
  if (response == GTK_RESPONSE_OK) {
    const char *name = gtk_file_selection_get_filename(GTK_FILE_SELECTION(dialog));
    size_t len = name ? strlen(name) : 0;
    // A path cut short would name another file: refuse it whole.
    if (name && len > 0 && len < ofn->nMaxFile) {
      memcpy(ofn->lpstrFile, name, len + 1);
      chosen = 1;
    }
  }
  gtk_widget_destroy(dialog);
  gdk_flush();
  gdk_threads_leave();
  return chosen;
}

}  // namespace

BOOL GetOpenFileName(LPOPENFILENAME ofn) { return RunFileSelection(ofn, "Select File to import."); }
BOOL GetSaveFileName(LPOPENFILENAME ofn) { return RunFileSelection(ofn, "Select File to save to."); }

// Modal dialogs, message boxes, dialog items and the client-area calls.
//
// A modal dialog is one of the dialogs built from their descriptions
// (gladedlg.h), run by DialogBoxParam with a nested message loop on the
// calling thread; GTK signal handlers post window messages to that loop.
#pragma once

#include "portability/resource.h"
#include "portability/window.h"

typedef LRESULT (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define WM_NOTIFY 0x004Eu
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_HSCROLL 0x0114u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define MB_OK 0x00u
#define MB_OKCANCEL 0x01u
#define MB_ABORTRETRYIGNORE 0x02u
#define MB_YESNOCANCEL 0x03u
#define MB_YESNO 0x04u
#define MB_RETRYCANCEL 0x05u
#define MB_ICONHAND 0x10u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x20u
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x40u
#define MB_ICONINFORMATION MB_ICONASTERISK

// Messages that SendMessage carries to dialog items.
#define EM_SETSEL 177u
#define BM_SETCHECK 241u
#define BM_GETSTATE 242u
#define CB_ADDSTRING 323u
#define CB_GETCOUNT 326u
#define CB_GETCURSEL 327u
#define CB_RESETCONTENT 331u
#define CB_SETCURSEL 334u
#define STM_SETIMAGE 370u
#define LB_ADDSTRING 0x0180u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_ERR (-1)
// LB_GETTEXT writes at most this many bytes with the terminator; a longer
// item text gives LB_ERR (the message carries no buffer size).
#define LB_TEXT_BUFFER 255
#define IMAGE_BITMAP 0

// Template ids of the built-in dialogs.
#define IDD_AUDIO_WIZARD 382
#define IDD_PROVISIONING 221
#define IDD_LOGIN_2 401
#define IDD_LOGIN_3 402
#define IDD_LOGIN_4 403
// The language chooser: a single-selection list 1082, OK (1) and Cancel (2).
#define IDD_LANGUAGE 135
#define IDC_LANGUAGE_LIST 1082
// The phone-book import options: prefix and postfix edits, the name-order
// radio buttons (first name first, last name first), their two labels, OK and
// Cancel. Every control starts with its settings key as its text.
#define IDD_IMPORT_OPTIONS 374
#define IDC_IMPORT_FIRST_LAST 1050
#define IDC_IMPORT_LAST_FIRST 1051
#define IDC_IMPORT_PREFIX 1052
#define IDC_IMPORT_POSTFIX 1053
#define IDC_IMPORT_PREFIX_LABEL 1054
#define IDC_IMPORT_POSTFIX_LABEL 1055
#define EN_KILLFOCUS 0x0200u
// The question whether to start minimized: Yes (1), No (2), a check box 1037
// to keep the answer; texts 1100 and 1101.
#define IDD_RUN_MINIMIZED 373
// The tip shown on minimizing: OK (1), Cancel (2), a check box 1054 not to
// show it again; text 1100.
#define IDD_MINIMIZE_TIP 395
// The tip about closing: OK (1), Cancel (2), check boxes 1054 (start at log
// in), 1055 (start hidden) and 1056 (not again); texts 1100 to 1102.
#define IDD_CLOSE_TIP 396

// Runs a built-in dialog modally on the calling thread. The result is the
// EndDialog value (1 for the tuning wizard); -1 for a template that is not
// built in or could not be built (the procedure is then never called), -1
// when a WM_QUIT ended the dialog (the WM_QUIT is posted again), and -1 when
// EndModalLoops ended it or came before it (then nothing shows).
INT_PTR DialogBoxParam(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
// Posts WM_DESTROY with the result as lParam to the dialog window; 1.
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// Shows the buttons the type asks for and answers which was pressed: IDOK,
// IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES or IDNO. Closing the box counts
// as Cancel where there is one, else as No, Abort or OK. 0 when no box can
// be shown (no GTK). EndModalLoops closes the box; after it no box shows, the
// text goes to standard error and the answer is the close answer.
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// The program stops: every modal loop (dialog, message box, file chooser,
// popup menu) on any thread ends unanswered, as closing its window would, and
// one that starts later ends at once, so that the code after a modal cannot
// hold the stop up with another. For good; any thread may call it.
void EndModalLoops();
bool ModalLoopsEnded();
BOOL IsDialogMessage(HWND dialog, LPMSG msg);
BOOL SetDlgItemText(HWND dialog, int id, LPCSTR text);
BOOL CheckRadioButton(HWND dialog, int first, int last, int checked);
// The client area from (0, 0) to the window's size: 1. Any other handle
// gets an empty rectangle and 0.
BOOL GetClientRect(HANDLE hwnd, LPRECT rect);
// The window's parent when that is a live window, else null.
HWND GetParent(HANDLE hwnd);

// SendMessage to the layer's controls and dialog items; InitUnix installs it.
bool LayerControlSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result);

// ---- What the dialog builders use ---------------------------------------------------

// Makes the dialog's item for each entry of its table (a widget missing from
// the description prints "<who> dlg: can't find widget: <name>" and leaves the
// slot empty) and gives the table to the dialog window. Caller holds the GDK lock.
void DlgAttachControls(HWND dialog, TDlgControl *table, struct _GladeXML *xml, const char *who);
// Makes the item of one table entry for a widget built in code. Caller holds
// the GDK lock.
void DlgAttachWidget(HWND dialog, TDlgControl *entry, GtkWidget *widget);
// Frees the items of a table and clears its slots. Caller holds the GDK lock.
void DlgFreeControls(TDlgControl *table);
// Runs a GTK dialog until it gives a response, without holding the GDK lock
// while waiting; answers the response id, GTK_RESPONSE_DELETE_EVENT when
// EndModalLoops ended it or came before it. The dialog is not destroyed.
int RunGtkDialog(GtkWidget *dialog);

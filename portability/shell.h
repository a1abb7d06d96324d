// Browser launch, and the shell, clipboard and property-sheet calls that have
// no meaning on this platform.
#pragma once

#include "portability/msgqueue.h"
#include "portability/win32types.h"

typedef struct _SHELLEXECUTEINFO {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HANDLE hInstApp;
  void *lpIDList;
  LPCSTR lpClass;
  HANDLE hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFO, *LPSHELLEXECUTEINFO;

// With the verb "open" and an http or https URL made only of the characters
// RFC 3986 allows (percent signs only as %XX), starts the first browser found
// of "mozilla-firefox", "mozilla-firebird", "mozilla", "opera", "konqueror",
// "x-www-browser" with the URL as its one argument: no shell, not waited for.
// 1 when a browser was started, else 0.
BOOL ShellExecuteEx(LPSHELLEXECUTEINFO info);
// The URL test used above.
bool ShellUrlAcceptable(const char *url);
// The launch used above, without the URL test: the caller has checked url by
// its own rule. 1 when a browser was started, else 0.
BOOL ShellStartBrowser(const char *url);
// Opens an existing local file (an absolute path) in the same browsers as a
// file URL, its one argument, without a shell. 1 when a browser was started.
BOOL ShellOpenLocalFile(const char *path);

typedef HANDLE HICON;  // as in gdi.h, without its GTK types

// A notification-area icon, in the Win32 field order.
typedef struct _NOTIFYICONDATA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  CHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  CHAR szInfo[256];
  UINT uTimeout;
  CHAR szInfoTitle[64];
  DWORD dwInfoFlags;
} NOTIFYICONDATA, *PNOTIFYICONDATA;

#define NIM_ADD 0u
#define NIM_MODIFY 1u
#define NIM_DELETE 2u
#define NIF_MESSAGE 0x1u
#define NIF_ICON 0x2u
#define NIF_TIP 0x4u

// data is a NOTIFYICONDATA whose size covers at least the tip. NIM_ADD shows
// the icon (hWnd, uID) in the notification area and answers 1 only once the
// area has taken it in; without one it answers 0 and leaves nothing behind.
// Presses and releases of the icon post the callback message (NIF_MESSAGE) to
// hWnd with wParam uID and lParam WM_LBUTTONDOWN, WM_LBUTTONUP,
// WM_LBUTTONDBLCLK, WM_RBUTTONDOWN or WM_RBUTTONUP. NIM_MODIFY changes what
// the flags name; NIM_DELETE removes the icon. Both answer 0 for an icon that
// was never added. Part of the window layer (it needs GTK).
BOOL Shell_NotifyIcon(DWORD message, void *data);
// Whether the icon (hwnd, id) sits in a notification area now, and the X
// window it is drawn in.
bool ShellTrayIconEmbedded(HWND hwnd, UINT id, unsigned long *xid);
// A text clipboard (format 1) over the desktop's clipboard selection; part of
// the window layer (it needs GTK). SetClipboardData takes the memory over.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
HANDLE SetClipboardData(UINT format, HANDLE data);
BOOL IsClipboardFormatAvailable(UINT format);
HANDLE GetClipboardData(UINT format);
INT_PTR PropertySheet(const void *header);
BOOL PropSheet_SetCurSelByID(HWND sheet, int id);
BOOL PropSheet_PressButton(HWND sheet, int button);
HWND PropSheet_GetCurrentPageHwnd(HWND sheet);
void PropSheet_SetWizButtons(HWND sheet, DWORD flags);

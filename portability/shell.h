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

BOOL Shell_NotifyIcon(DWORD message, void *data);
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

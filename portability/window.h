// Windows and window classes over GTK 2.
//
// A window of a registered class is a GTK top-level with its own device
// context and a back buffer it repaints from. Signal handlers on the GTK thread
// turn input into messages posted to the queue of the thread that created the
// window.
#pragma once

#include "portability/gdi.h"
#include "portability/msgqueue.h"
#include "portability/sync.h"
#include "portability/win32types.h"

#include <atomic>

typedef struct _GtkWidget GtkWidget;

typedef struct tagWNDCLASSEX {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEX, *LPWNDCLASSEX;

typedef struct tagWNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASS, *LPWNDCLASS;

// Pointer-sized where a pointer may travel; the order is the Win32 one.
typedef struct tagCREATESTRUCT {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCT, *LPCREATESTRUCT;

#define WM_CREATE 0x0001u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
// wParam's high word is the signed distance, WHEEL_DELTA per notch (up positive).
#define WM_MOUSEWHEEL 0x020Au
#define WHEEL_DELTA 120

// The low word of WM_ACTIVATE's wParam.
#define WA_INACTIVE 0
#define WA_ACTIVE 1

#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u
#define MK_SHIFT 0x0004u
#define MK_CONTROL 0x0008u
#define MK_MBUTTON 0x0010u

#define WS_VISIBLE 0x10000000u
#define WS_CAPTION 0x00C00000u
#define WS_EX_TOPMOST 0x00000008u
#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define GWL_WNDPROC (-4)
#define GWL_ID (-12)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
#define DWL_USER 8

// The layer's own key codes.
#define VK_F9 9
#define VK_F11 10
#define VK_F12 11
#define VK_SHIFT 13
#define VK_CONTROL 14
#define VK_MENU 15
#define VK_RETURN 16
#define VK_UP 17
#define VK_RIGHT 18
#define VK_ESCAPE 19
#define VK_BACK 20
#define VK_TAB 21
#define VK_LEFT 22
#define VK_DOWN 23
#define VK_INSERT_LAYER 27
#define VK_RSHIFT_LAYER 30

#define KEY_STATE_SLOTS 33

class CWindow : public CHandle {
 public:
  // bare: no GTK window at all (a dialog window, or any window while GTK is
  // not running); such a window only carries messages.
  CWindow(bool popup, bool dialog, bool bare = false);
  ~CWindow() override;
  BOOL Close() override { return 0; }

  // Null once the window is destroyed; read and written under the GDK lock.
  GtkWidget *m_pWidget = nullptr;
  CREATESTRUCT m_cs{};
  std::atomic<WNDPROC> m_pfnWndProc{nullptr};
  std::atomic<LONG_PTR> m_lUserData{0};
  CDeviceContext m_dc;
  std::atomic<DWORD> m_bBackValid{0};
  CThreadHandle *m_pOwnerThread = nullptr;
  // Never smaller than the window; grows with the blits into it.
  CBitmap m_back;
  std::atomic<DWORD> m_bPopupMenuOpen{0};
  std::atomic<DWORD> m_bIconified{0};
  DWORD m_bDialog = 0;
  void *m_pDlgControls = nullptr;
  // Set for the main, menu and message window classes, which take input and expose.
  bool m_bInputClass = false;
  // The main window class: destroying such a window ends the GTK main loop.
  bool m_bMainClass = false;
  // GDK lock: the menu bar, and the box that holds it above the window's
  // contents (made when the first bar is attached).
  HMENU m_hMenu = nullptr;
  GtkWidget *m_pClient = nullptr;
};

class CWindowCtrl : public CHandle {
 public:
  BOOL Close() override { return 0; }

  GtkWidget *m_pWidget = nullptr;
  GtkWidget *m_pContainer = nullptr;
  DWORD m_dwKind = 0;  // 0 single-line entry, 1 multi-line text view
  DWORD m_bHidden = 0;
  std::atomic<LONG_PTR> m_lUserData{0};
  GtkWidget *m_pScrolled = nullptr;
  HWND m_hParent = nullptr;
  // A procedure installed with GWL_WNDPROC on a one-line entry receives the
  // entry's key downs (posted to the creating thread) and its destroy.
  std::atomic<WNDPROC> m_pfnWndProc{nullptr};
  DWORD m_dwOwnerThread = 0;
};

// One row of a dialog's control table; a row with a null name ends it.
struct TDlgControl {
  WORD id;
  const char *name;
  class CDlgItem *item;
};

// A widget of a dialog built from its description; lives while the dialog runs.
class CDlgItem : public CHandle {
 public:
  BOOL Close() override { return 0; }
  GtkWidget *m_pWidget = nullptr;
  TDlgControl *m_pEntry = nullptr;
  HWND m_hDialog = nullptr;
};

// Kind tests: null for a null handle, a handle of another kind, or anything the
// window layer did not give out (a stale or foreign pointer is never read).
CWindow *AsWindow(HANDLE h);
CWindowCtrl *AsWindowCtrl(HANDLE h);
CDlgItem *AsDlgItem(HANDLE h);
// The record of live window-layer handles behind those tests.
enum EWindowHandleKind { kWindowHandle = 1, kControlHandle = 2, kDlgItemHandle = 3 };
void WindowLayerAddHandle(CHandle *h, EWindowHandleKind kind);
void WindowLayerRemoveHandle(CHandle *h);
// True once InitUnix has brought GTK up; before that (or with no display at
// all) windows are made bare and carry messages only.
bool WindowLayerHasGtk();
// GDK lock held. The box under a window's menu bar that holds its contents,
// made (with any content moved into it) on first use.
GtkWidget *WindowClientBox(CWindow *win);

extern std::atomic<HWND> g_hFocusWindow;
extern std::atomic<DWORD> g_adwKeyState[KEY_STATE_SLOTS];
extern std::atomic<LONG> g_ptCursorX, g_ptCursorY;
extern std::atomic<DWORD> g_bButtonDown;


// Maps a GDK key value (and hardware code) to the layer's key code; keypad
// keys become their character in *keyval with code 0.
int LayerKeyCode(unsigned *keyval, unsigned hardwareCode);
// Message sequence one key change posts: up to two (message, wParam) pairs.
struct TKeyMessages {
  int count = 0;
  UINT message[2] = {0, 0};
  WPARAM wParam[2] = {0, 0};
};
// With Ctrl or Alt held a character key posts its key message only.
TKeyMessages KeyChangeMessages(unsigned keyval, unsigned hardwareCode, bool press, bool ctrlOrAlt = false);
// wParam of WM_MOUSEMOVE from the key-state table and GDK modifier bits.
WPARAM MouseMoveFlags(unsigned gdkState);

#define EM_LINESCROLL 182u
#define EM_GETLINECOUNT 186u
#define EM_SETPASSWORDCHAR 204u
#define EM_SETSEL 177u
// On a multi-line text view: appends the text (lParam) at the end.
#define EM_REPLACESEL 194u

// The edit controls' part of SendMessage: false for a handle that is not a
// control. InitUnix installs it as the queue's control handler; a layer that
// adds other controls calls it from its own handler.
bool WindowControlSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result);

WORD RegisterClassEx(const WNDCLASSEX *wc);
WORD RegisterClass(const WNDCLASS *wc);
BOOL UnregisterClass(LPCSTR name, HINSTANCE instance);
HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

BOOL ShowWindow(HANDLE hwnd, int command);
BOOL UpdateWindow(HWND hwnd);
BOOL InvalidateRect(HWND hwnd, const RECT *rect, BOOL erase);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);
BOOL EnableWindow(HANDLE hwnd, BOOL enable);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
BOOL MoveWindow(HANDLE hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL BringWindowToTop(HWND hwnd);
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL ClientToScreen(HWND hwnd, LPPOINT point);

BOOL SetWindowText(HANDLE hwnd, LPCSTR text);
int GetWindowTextLength(HANDLE hwnd);
int GetWindowText(HANDLE hwnd, LPSTR buffer, int size);
void SetWindowBkColor(HANDLE hwnd, COLORREF color);

LONG_PTR SetWindowLong(HANDLE hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLong(HANDLE hwnd, int index);
#define SetWindowLongPtr SetWindowLong
#define GetWindowLongPtr GetWindowLong

HANDLE SetFocus(HANDLE hwnd);
HWND GetFocus();
HWND GetForegroundWindow();
HWND GetActiveWindow();
SHORT GetAsyncKeyState(int key);
SHORT GetKeyState(int key);
BOOL GetCursorPos(LPPOINT point);

HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HCURSOR SetCursor(HCURSOR cursor);
HWND GetDesktopWindow();
HWND FindWindow(LPCSTR className, LPCSTR windowName);
BOOL SetForegroundWindow(HWND hwnd);
BOOL UnregisterHotKey(HWND hwnd, int id);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, void *proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

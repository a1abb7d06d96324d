// The window and dialog procedures, the main window's messages and tray, and
// the small helpers the component and its dialogs share.
#include "interfaces/qorprogram.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsproxy.h"
#include "foundation/vsregistry.h"
#include "portability/dialog.h"
#include "portability/gdi.h"
#include "portability/menu.h"
#include "portability/registry.h"
#include "portability/resource.h"
#include "portability/shell.h"
#include "portability/text.h"
#include "portability/window.h"
#include "ui/qorsipui.h"
#include "ui/sipui/safetext.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {
// Run key under HKEY_CURRENT_USER that WeAreGettingLaunchedOnWindowsStartUp reads and
// GetWindowsToLaunchUsOnStartUp writes; kRunValue names this component's entry inside it.
const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kRunValue[] = "QOR SIP Client";
}  // namespace

// ---- Procedures ------------------------------------------------------------------------------

LRESULT QorDoWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, uint32_t kind) {
  // Shared by the main, menu and secondary windows: kind picks the handler. 1 goes to OnMessage, 3
  // to OnMenuWindowMessage, and 2 or 4 to OnSecondaryWindowMessage. Any other kind gets only
  // DefWindowProc.
  CQorSIPUI *ui = nullptr;
  if (message == WM_CREATE) {
    const CREATESTRUCT *cs = reinterpret_cast<const CREATESTRUCT *>(lParam);
    ui = cs ? static_cast<CQorSIPUI *>(cs->lpCreateParams) : nullptr;
    if (ui) {
      // The UI object arrives in the create parameters and is stored in GWL_USERDATA, where every
      // later message finds it. The reference taken here is held until WM_DESTROY.
      SetWindowLong(hwnd, GWL_USERDATA, LONG_PTR(ui));
      ui->Reference();
    }
  } else {
    ui = reinterpret_cast<CQorSIPUI *>(GetWindowLong(hwnd, GWL_USERDATA));
  }
  // Messages that arrive before WM_CREATE, or for a window created without a UI object, get
  // default handling only.
  if (!ui)
    return DefWindowProc(hwnd, message, wParam, lParam);
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  // A handler clears useDefault once it has dealt with the message. A secondary window's handler
  // returns no value, so its messages yield 0 unless the default procedure runs.
  bool useDefault = true;
  LRESULT result = 0;
  if (kind == 1)
    result = ui->OnMessage(msg, useDefault);
  else if (kind == 3)
    result = ui->OnMenuWindowMessage(msg, useDefault);
  else if (kind >= 2 && kind <= 4)
    ui->OnSecondaryWindowMessage(kind, msg, useDefault);
  if (useDefault)
    result = DefWindowProc(hwnd, message, wParam, lParam);
  // The pointer is cleared and the reference dropped only after the handlers have seen WM_DESTROY,
  // so OnMessage can still unload the interface. Any message after this falls to DefWindowProc.
  if (message == WM_DESTROY) {
    SetWindowLong(hwnd, GWL_USERDATA, 0);
    ui->Unreference();
  }
  return result;
}

LRESULT QorDoMainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return QorDoWndProc(hwnd, message, wParam, lParam, 1);
}

// Dialog counterpart of QorDoWndProc: the UI object comes as the WM_INITDIALOG lParam and is kept
// in DWL_USER. The returned value tells the dialog manager whether the message was handled.
BOOL QorDoDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, uint32_t dialogId, LPARAM extra) {
  CQorSIPUI *ui = nullptr;
  MSG msg{};
  msg.hwnd = dialog;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  if (message == WM_INITDIALOG) {
    ui = reinterpret_cast<CQorSIPUI *>(lParam);
    if (ui) {
      SetWindowLong(dialog, DWL_USER, LONG_PTR(ui));
      ui->Reference();
    }
    // For dialog 382 the handlers see extra as the init parameter in place of the UI pointer,
    // which has already been stored.
    if (dialogId == 382)
      msg.lParam = extra;
  } else {
    ui = reinterpret_cast<CQorSIPUI *>(GetWindowLong(dialog, DWL_USER));
  }
  if (!ui)
    return 0;
  // This runs for every dialog first, so m_hOpenDialog follows the dialog's life. Dialog 374 then
  // goes to the import-options handler, and every other id goes to OnSecondaryDialogMessage.
  ui->OnDialogMessage(msg);
  BOOL handled = (dialogId == 374 ? ui->OnImportOptionsDialogMessage(msg) : ui->OnSecondaryDialogMessage(dialogId, msg))
                     ? 1
                     : 0;
  if (message == WM_DESTROY) {
    SetWindowLong(dialog, DWL_USER, 0);
    ui->Unreference();
  }
  return handled;
}

// Only one dialog handle is kept. A second dialog's WM_INITDIALOG replaces the first, and a
// WM_DESTROY from a dialog that is no longer the recorded one leaves the field untouched.
void CQorSIPUI::OnDialogMessage(const MSG &msg) {
  if (msg.message == WM_INITDIALOG)
    m_hOpenDialog = msg.hwnd;
  else if (msg.message == WM_DESTROY && m_hOpenDialog == msg.hwnd)
    m_hOpenDialog = nullptr;
}

// Ends only the dialog recorded by OnDialogMessage. The handle is cleared later, when that
// dialog's WM_DESTROY arrives.
void CQorSIPUI::CloseAnyOpenDialogs() {
  if (m_hOpenDialog)
    EndDialog(m_hOpenDialog, 2);
}

// ---- Main window messages ----------------------------------------------------------------------

LRESULT CQorSIPUI::OnMessage(const MSG &msg, bool &useDefault) {
  // Unless a case clears it, the message also goes to DefWindowProc through QorDoWndProc, whose
  // result then replaces the 0 returned here.
  useDefault = true;
  if (msg.message == WM_DESTROY) {
    useDefault = false;
    // The tray icon is removed before the interface is unloaded, because ShowSystemTrayIcon does
    // nothing once m_hAppIcon is gone and UnloadUserInterface destroys it.
    ShowSystemTrayIcon(false);
    UnloadUserInterface();
    return 0;
  }
  // While shutting down, every message other than WM_DESTROY is left to DefWindowProc.
  if (m_bShuttingDown)
    return 0;
  switch (msg.message) {
  case WM_CREATE:
    useDefault = false;
    m_hMainWindow = msg.hwnd;
    LoadUserInterface();
    if (IQorProgram *module = QorGetProgram())
      module->CreateMutexNow();
    return 0;
  case QOR_WM_SIZE:
    useDefault = false;
    // Repaints only for the wParam values 0, 2 and 3; every value still keeps the message from
    // DefWindowProc.
    if (msg.wParam == 0 || msg.wParam == 2 || msg.wParam == 3)
      NotifyRepaint(nullptr, true);
    return 0;
  case WM_ACTIVATE: {
    // The low word is the activation state, 0 when the window loses activation, and a non-zero
    // high word marks the window minimized. useDefault stays true here, so DefWindowProc still
    // runs.
    uint32_t state = uint32_t(msg.wParam & 0xFFFFu);
    bool minimized = ((msg.wParam >> 16) & 0xFFFFu) != 0;
    if (state == 0)
      m_bShowForActivation = false;
    else if (!m_bModalWindowOpen && !minimized && !ThisIsOneOfOurWindows(HWND(msg.lParam)))
      m_bShowForActivation = true;
    return 0;
  }
  case WM_SETFOCUS:
    useDefault = false;
    m_bHasKeyboardFocus = true;
    return 0;
  case WM_KILLFOCUS:
    useDefault = false;
    m_bHasKeyboardFocus = false;
    return 0;
  case WM_PAINT: {
    useDefault = false;
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(msg.hwnd, &ps);
    if (dc) {
      OnPaint(dc);
      EndPaint(msg.hwnd, &ps);
    }
    return 0;
  }
  case QOR_WM_ERASEBKGND:
  case WM_COMMAND:
  case QOR_WM_WINDOWPOSCHANGED:
    useDefault = false;
    return 0;
  case WM_CLOSE:
    useDefault = false;
    // Closing the window is reported as event 29, the id of the close button in gs_pButtonInfos,
    // sent with 1 and then with 0.
    NotifyEvent(29, 1);
    NotifyEvent(29, 0);
    return 0;
  case QOR_WM_ENDSESSION:
    // The message is still left to DefWindowProc. Event 57, the exit button's id, goes out only
    // when wParam is non-zero and the phone is not already closing.
    if (msg.wParam && !m_bClosing) {
      NotifyEvent(57, 1);
      NotifyEvent(57, 0);
    }
    return 0;
  case WM_COPYDATA: {
    useDefault = false;
    IQorProgram *module = QorGetProgram();
    if (!module)
      return 0;
    // A second start of the program hands its command line over here. An empty number is ignored,
    // yet 1 is still returned; 0 comes back only when no program object exists.
    CVsString number = module->UnpackCommandLinePhoneNumber(reinterpret_cast<const COPYDATASTRUCT *>(msg.lParam));
    if (!number.IsEmpty()) {
      fprintf(stderr, "fenwa: number handed over by a second start: %s\n", number.SafeGetStr());
      PutNumberInDialString(number.SafeGetStr());
    }
    return 1;
  }
  case WM_KEYDOWN: {
    useDefault = false;
    uint32_t flags = QorGetCurrentKeyboardFlags();
    OnVirtualKeyDown(uint32_t(msg.wParam), flags);
    // Copy and paste keys are checked after OnVirtualKeyDown, and only while neither closing nor a
    // modal window is in progress.
    if (!m_bClosing && !m_bModalWindowOpen)
      CheckForCopyAndPasteUserRequests(uint32_t(msg.wParam), flags);
    return 0;
  }
  case WM_KEYUP:
    useDefault = false;
    OnVirtualKeyUp(uint32_t(msg.wParam), QorGetCurrentKeyboardFlags());
    return 0;
  case WM_CHAR: {
    useDefault = false;
    // Only the low four bits of the repeat count are read. A count of 3 calls OnChar three times,
    // and 0 is treated as 1.
    uint32_t repeat = uint32_t(msg.lParam & 0xF);
    if (repeat == 0)
      repeat = 1;
    for (uint32_t i = 0; i < repeat; ++i)
      OnChar(uint32_t(msg.wParam));
    return 0;
  }
  case WM_MOUSEMOVE:
  case WM_LBUTTONDOWN:
  case WM_LBUTTONUP:
  case WM_LBUTTONDBLCLK:
  case WM_RBUTTONDOWN: {
    useDefault = false;
    // The coordinates are cast through int16_t so positions left of or above the client area stay
    // negative; a low word of 0xFFFE gives x = -2.
    int32_t x = int16_t(msg.lParam & 0xFFFF), y = int16_t((msg.lParam >> 16) & 0xFFFF);
    switch (msg.message) {
    case WM_MOUSEMOVE: return OnMouseMove(x, y);
    case WM_LBUTTONDOWN: return OnMouseButtonDown(x, y);
    case WM_LBUTTONUP: return OnMouseButtonUp(x, y);
    case WM_LBUTTONDBLCLK: return OnMouseDoubleClick(x, y);
    // Only WM_RBUTTONDOWN can reach this branch, since the outer case list admits just these five
    // messages.
    default: return OnMouseRightButtonDown(x, y);
    }
  }
  case QOR_WM_MOUSEWHEEL:
    useDefault = false;
    return OnMouseWheel(uint32_t(msg.wParam), int16_t(msg.lParam & 0xFFFF), int16_t((msg.lParam >> 16) & 0xFFFF));
  case QOR_WM_HOTKEY:
    useDefault = false;
    // The high word of lParam is handed over as the key, together with the current modifier flags.
    return OnHotKeyDown(uint32_t((msg.lParam >> 16) & 0xFFFF), QorGetCurrentKeyboardFlags());
  case QOR_WM_TRAYCALLBACK:
    useDefault = false;
    // Mouse activity on the tray icon, which ShowSystemTrayIcon registered with this callback
    // message.
    OnShellIcon(msg.wParam, msg.lParam);
    return 0;
  default:
    return 0;
  }
}

// A null handle is never one of ours. The menu window is compared through GetMenuWindowHandle, and
// the others through the handles held in fields.
bool CQorSIPUI::ThisIsOneOfOurWindows(HWND window) const {
  return window && (window == m_hMainWindow || window == m_hOpenDialog || window == m_hToolTipWindow ||
                    window == GetMenuWindowHandle());
}

bool CQorSIPUI::TheMenuIsTurnedOn() const {
  // Buttons 21 and 22 are the address and menu toggles. Either one held down counts, and a missing
  // button counts as up.
  return (m_pButtons[21] && m_pButtons[21]->IsDown()) || (m_pButtons[22] && m_pButtons[22]->IsDown());
}

void CQorSIPUI::ShowTheApplication() {
  // The message and menu windows are shown even when there is no main window.
  ShowMessageAndMenuWindows(true);
  if (!m_hMainWindow)
    return;
  // A minimized window is restored rather than repositioned. Otherwise the window is placed once,
  // placed a second time only when settings:AlwaysOnTop is 0, and then shown.
  if (!IsIconic(m_hMainWindow)) {
    SetWindowPos(m_hMainWindow, HWND(intptr_t(-1)), 0, 0, 0, 0, 0x443);
    if (!QorGetIniDWORD("settings:AlwaysOnTop", 0))
      SetWindowPos(m_hMainWindow, HWND(intptr_t(-2)), 0, 0, 0, 0, 0x443);
    ShowWindow(m_hMainWindow, SW_SHOW);
  } else {
    ShowWindow(m_hMainWindow, SW_RESTORE);
  }
  BringWindowToTop(m_hMainWindow);
  // Focus is set only when the window does not already have it.
  if (GetFocus() != m_hMainWindow)
    SetFocus(m_hMainWindow);
}

void CQorSIPUI::HideTheAppToTheSystemTray() {
  // The pending flags are cleared before any other check, so a hide cancels a queued show even
  // when there is no main window.
  m_bShowApplicationPending = false;
  m_bShowForActivation = false;
  if (!m_hMainWindow)
    return;
  // Without a tray icon the phone could not be brought back: minimize instead.
  if (!ShowSystemTrayIcon(true) || !m_bTrayIconShown) {
    ShowMainWindow(SW_MINIMIZE);
    return;
  }
  ShowMainWindow(SW_HIDE);
  ShowMessageAndMenuWindows(false);
}

void CQorSIPUI::ShowMainWindow(int command) {
  if (m_hMainWindow)
    ShowWindow(m_hMainWindow, command);
}

// The single point through which the tray icon is added and removed.
BOOL CQorSIPUI::TrayCall(DWORD message, TQorTrayIconData *data) { return Shell_NotifyIcon(message, data); }

bool CQorSIPUI::ShowSystemTrayIcon(bool show) {
  // Without a shell to show it in, or before the icon and main window exist, this reports failure
  // without touching the tray.
  if (QorIsRunningHeadless() || !m_hAppIcon || !m_hMainWindow)
    return false;
  // Asking for the state already in place succeeds without a shell call. m_bTrayIconShown changes
  // only when the shell call succeeds.
  if (m_bTrayIconShown == show)
    return true;
  TQorTrayIconData data{};
  data.cbSize = sizeof data;
  data.hWnd = m_hMainWindow;
  // uID stays 1 so the delete call names the same icon that the add call created.
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = QOR_WM_TRAYCALLBACK;
  data.hIcon = m_hAppIcon;
  // snprintf truncates the tip to fit the buffer and always terminates it.
  snprintf(data.szTip, sizeof data.szTip, "%s", "Fenwa");
  if (!TrayCall(show ? NIM_ADD : NIM_DELETE, &data))
    return false;
  m_bTrayIconShown = show;
  return true;
}

void CQorSIPUI::OnShellIcon(WPARAM, LPARAM mouse) {
  // Only button-down notifications act; moves, releases and double clicks are ignored.
  if (mouse != WM_LBUTTONDOWN && mouse != WM_RBUTTONDOWN)
    return;
  if (IQorProgram *module = QorGetProgram())
    SetForegroundWindow(module->GetUIThreadHiddenWindow());
  if (mouse == WM_LBUTTONDOWN) {
    // A left click only marks the application to be shown; the window itself is not shown here.
    m_bShowApplicationPending = true;
    return;
  }
  HMENU menu = CreatePopupMenu();
  if (!menu)
    return;
  AppendMenu(menu, 0, 28, QorGetIniString("ui_messages:SysTrayContextMenuShowThePhone", "").SafeGetStr());
  AppendMenu(menu, 0, 57, QorGetIniString("ui_messages:SysTrayContextMenuExit", "").SafeGetStr());
  POINT p{};
  GetCursorPos(&p);
  // m_bModalWindowOpen is raised while the menu is tracked, so WM_ACTIVATE and the copy-and-paste
  // check treat the menu as modal. Afterwards it is put back to its previous value rather than
  // cleared.
  bool modal = m_bModalWindowOpen;
  m_bModalWindowOpen = true;
  int chosen = TrackPopupMenu(menu, 0x12A, p.x, p.y, 0, m_hMainWindow, nullptr);
  m_bModalWindowOpen = modal;
  DestroyMenu(menu);
  // The menu ids are those of the restore and exit buttons in gs_pButtonInfos and are sent as
  // events with 1 and then with 0. Dismissing the menu sends nothing.
  if (chosen == 28 || chosen == 57) {
    NotifyEvent(uint32_t(chosen), 1);
    NotifyEvent(uint32_t(chosen), 0);
  }
}

// ---- Helpers -----------------------------------------------------------------------------------

void QorGetWindowText(HWND window, CVsString &text) {
  // The text is emptied first, so a window with no text leaves it empty.
  text = "";
  int length = GetWindowTextLength(window);
  if (length <= 0)
    return;
  // The buffer holds at least 256 bytes and is zero-filled, so the result is terminated whatever
  // GetWindowText copies.
  size_t size = length < 256 ? 256 : size_t(length) + 1;
  std::vector<char> buffer(size, 0);
  GetWindowText(window, buffer.data(), int(size - 1));
  text = buffer.data();
}

HFONT QorCreateFont(const char *section) {
  // A null section reads keys such as ":FontFace".
  std::string s = section ? section : "";
  CVsString face = QorGetIniString((s + ":FontFace").c_str(), "Arial");
  DWORD size = QorGetIniDWORD((s + ":FontSize").c_str(), 12);
  DWORD bold = QorGetIniDWORD((s + ":Bold").c_str(), 0);
  DWORD italic = QorGetIniDWORD((s + ":Italic").c_str(), 0);
  // The weight is 700 when Bold is non-zero and 0 otherwise. The height is FontSize, default 12,
  // and the face is Arial when none is set.
  return CreateFont(int(size), 0, 0, 0, bold ? 700 : 0, italic ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, face.SafeGetStr());
}

// A null bitmap gives a null region without any call being made.
HRGN QorScanRegion(HBITMAP bitmap, COLORREF colour) { return bitmap ? CreateRgnFromBitmap(bitmap, colour) : nullptr; }

uint32_t QorGetCurrentKeyboardFlags() {
  // The bits are 1 for Shift, 2 for Ctrl and 4 for Alt, so holding Ctrl with Shift gives 3. The C
  // constant in skinloading.cpp uses the same Ctrl bit.
  uint32_t flags = 0;
  if (QorKeyIsPressed(VK_SHIFT))
    flags |= 1;
  if (QorKeyIsPressed(VK_CONTROL))
    flags |= 2;
  if (QorKeyIsPressed(VK_MENU))
    flags |= 4;
  return flags;
}

// The high bit of GetKeyState marks the key as down.
bool QorKeyIsPressed(int key) { return (GetKeyState(key) & 0x8000) != 0; }

// Both release helpers null the caller's handle, so a second call returns 0 without touching the
// system.
int QorDestroyWindow(HWND &window) {
  if (!window)
    return 0;
  int result = DestroyWindow(window);
  window = nullptr;
  return result;
}

int QorDeleteBitmap(HBITMAP &bitmap) {
  if (!bitmap)
    return 0;
  int result = DeleteObject(bitmap);
  bitmap = nullptr;
  return result;
}

// Builds a button's hot-spot mask from a bitmap resource, and the caller takes ownership. Null
// comes back when the bitmap fails to load, has a size outside 1 to 4096, or cannot be read.
CQorHotSpotBitmapMask *CQorSIPUI::MakeHotSpotBitmapMask(HINSTANCE instance, uint32_t id) {
  HBITMAP bitmap = LoadBitmap(instance, MAKEINTRESOURCE(id));
  if (!bitmap)
    return nullptr;
  CQorHotSpotBitmapMask *mask = nullptr;
  BITMAP info{};
  if (GetObject(bitmap, sizeof info, &info) && info.bmWidth > 0 && info.bmHeight > 0 && info.bmWidth <= 4096 &&
      info.bmHeight <= 4096) {
    HDC screen = GetWindowDC(nullptr);
    BITMAPINFO header{};
    header.bmiHeader.biSize = 40;
    header.bmiHeader.biWidth = info.bmWidth;
    // A negative height asks for top-down rows, so buffer row y is picture row y.
    header.bmiHeader.biHeight = -info.bmHeight;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 24;
    header.bmiHeader.biCompression = BI_RGB;
    // Each 24-bit row is padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16.
    size_t stride = (size_t(info.bmWidth) * 3 + 3) & ~size_t(3);
    std::vector<uint8_t> pixels(stride * size_t(info.bmHeight) + 16, 0);
    if (GetDIBits(screen, bitmap, 0, UINT(info.bmHeight), pixels.data(), &header, DIB_RGB_COLORS) > 0) {
      mask = new CQorHotSpotBitmapMask();
      mask->SetSize(info.bmWidth, info.bmHeight, true);
      for (int32_t y = 0; y < info.bmHeight; ++y) {
        const uint8_t *row = pixels.data() + stride * size_t(y);
        for (int32_t x = 0; x < info.bmWidth; ++x)
          mask->SetMaskPixel(x, y, row[size_t(x) * 3 + 2] == 0);
      }
      mask->Compress();
    }
    if (screen)
      ReleaseDC(nullptr, screen);
  }
  // The loaded bitmap is deleted on every path past the load; only the mask survives.
  DeleteObject(bitmap);
  return mask;
}

// ---- Links -------------------------------------------------------------------------------------

bool CQorSIPUI::OpenInBrowser(const char *url) {
  SHELLEXECUTEINFO info{};
  info.cbSize = 60;
  info.fMask = 1024;
  info.lpVerb = "open";
  info.lpFile = url;
  info.nShow = 1;
  // The layer starts the browser with the URL as its one argument and does
  // not wait for it.
  return ShellExecuteEx(&info) != 0;
}

void CQorSIPUI::ShellExecuteThis(const char *text) {
  if (!text || !*text)
    return;
  // Cookies are put in first, and then macros are expanded with the NAT mode.
  CVsString expanded = QorGetURLWithMacros(QorGetURLWithCookies(text).SafeGetStr(), m_nProvisioningNATMode);
  // The text custom_login, in any letter case, opens the login dialog instead of a link.
  if (strcasecmp(expanded.SafeGetStr(), "custom_login") == 0) {
    ShowCustomLoginDialog();
    return;
  }
  // Only the spellings $sessionID$ and $sessionid$ send the link to the HTTP peer with the custom
  // login's user and password. Every other link must pass QorIsSafeBrowserLink, and a refused one
  // is noted in the diagnostics.
  if (!strstr(expanded.SafeGetStr(), "$sessionID$") && !strstr(expanded.SafeGetStr(), "$sessionid$")) {
    if (!QorIsSafeBrowserLink(expanded.SafeGetStr())) {
      DiagnosticsAppend("A link that is not a plain web address was not opened.\r\n");
      return;
    }
    OpenInBrowser(expanded.SafeGetStr());
    return;
  }
  // Without an HTTP peer a session link is dropped without any note.
  if (m_pHTTPCallsPeer)
    m_pHTTPCallsPeer->OpenURLWithSessionKey(m_sCustomLoginUser.SafeGetStr(), m_sCustomLoginPassword.SafeGetStr(),
                                            expanded.SafeGetStr());
}

void CQorSIPUI::ShellExecuteFromIniVar(const char *key) {
  // An empty or missing setting opens nothing.
  CVsString url = QorGetIniString(key, "");
  if (!url.IsEmpty())
    ShellExecuteThis(url.SafeGetStr());
}

bool CQorSIPUI::IsWindowMinimized(HWND window) { return IsIconic(window) != 0; }

// ---- Launch on start-up, dialog texts ----------------------------------------------------------

namespace {
// The path is quoted so that one containing spaces stays a single command. Without a program
// object the result is just two quote marks.
CVsString QuotedModulePath() {
  IQorProgram *module = QorGetProgram();
  return CVsString("\"") + (module ? module->GetModuleFilePath() : CVsString()) + "\"";
}
}  // namespace

bool CQorSIPUI::WeAreGettingLaunchedOnWindowsStartUp() {
  CVsString value;
  if (!VsRegQueryStringValue(HKEY_CURRENT_USER, kRunKey, kRunValue, value))
    return false;
  // The stored value must equal this module's quoted path, ignoring case, so an entry for a copy
  // elsewhere reads as off.
  return strcasecmp(value.SafeGetStr(), QuotedModulePath().SafeGetStr()) == 0;
}

void CQorSIPUI::GetWindowsToLaunchUsOnStartUp(bool on) {
  // Switching on writes the quoted path; switching off deletes the value.
  if (on)
    VsRegSetStringValue(HKEY_CURRENT_USER, kRunKey, kRunValue, QuotedModulePath().SafeGetStr());
  else
    VsRegDeleteValue(HKEY_CURRENT_USER, kRunKey, kRunValue);
}

CVsString CQorSIPUI::MakeIniDialogString(const char *section, const char *key) {
  // If either pointer is null the result is an empty text. Otherwise the key is "section:key",
  // which is also empty when missing.
  if (!section || !key)
    return CVsString();
  return QorGetIniString((std::string(section) + ":" + key).c_str(), "");
}

void CQorSIPUI::InitializeDialogStrings(HWND dialog, const char *section) {
  if (!dialog || !section)
    return;
  // The caption is replaced whenever dialog and section are given, with the text under the
  // section's "caption" key.
  SetWindowText(dialog, MakeIniDialogString(section, "caption").SafeGetStr());
  for (int id = 0; id <= 1105; ++id) {
    HWND control = GetDlgItem(dialog, id);
    if (!control)
      continue;
    char key[255] = {0};
    // A control's text as designed serves as its lookup key, read up to 253 characters. Controls
    // without text, or without a setting for that key, keep what they show.
    GetWindowText(control, key, 254);
    if (!key[0])
      continue;
    CVsString text = MakeIniDialogString(section, key);
    if (!text.IsEmpty())
      SetWindowText(control, text.SafeGetStr());
  }
}

// ---- Message-service sink ----------------------------------------------------------------------

HRESULT CQorSIPUI::OnMoreMessagesToDeliver(bool more) {
  // Button 59 is sms_coming in gs_pButtonInfos.
  ShowSMSButton(59, more);
  return S_OK;
}

HRESULT CQorSIPUI::OnMessageWaitingIndication(ESMSDCSMessageWaitingType type, bool on) {
  // Types 1 to 3 map to buttons 60 to 62, the voice, fax and e-mail buttons, so type 2 gives 61.
  // Other types are ignored, and S_OK is returned either way.
  if (type >= 1 && type <= 3)
    ShowSMSButton(59 + uint32_t(type), on);
  return S_OK;
}

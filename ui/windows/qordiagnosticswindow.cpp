/*
 * Keeps a diagnostics log and mirrors it into a read-only edit control inside a top-level window
 * that starts hidden and is shown or hidden by Toggle. The owner loads static settings (font,
 * header, allowed flag) and settings (trim limits, secrets), then creates the window; the window's
 * messages reach OnMessage. Add appends to the log and, only while the window is visible, posts
 * one refresh per burst. Refresh then appends just the new tail, or rewrites the whole text when
 * the log was cut or shrank. The window rectangle is read in Init and saved after each move or
 * size.
 */
#include "ui/windows/qordiagnosticswindow.h"

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "portability/dialog.h"
#include "portability/menu.h"
#include "portability/resource.h"
#include "portability/window.h"

#include <string>

// CreateWindowAndEdit registers the class under this name and DestroyWindowAndEdit unregisters it
// under the same name.
const char CQorDiagnosticsWindow::kClassName[] = "DIAGNOSTICQorSIPClientWndProcClass";

namespace {
constexpr DWORD kExClientEdge = 0x200u;
constexpr DWORD kOverlappedWindow = 0x00CF0000u;
constexpr DWORD kEditStyle = 0x40000000u | WS_VISIBLE | 0x00200000u | 0x00100000u | 0x80u | 0x4u;
constexpr UINT kMove = 0x0003u, kSize = 0x0005u, kSetFont = 0x0030u;


// The class's menu bar; the updates item takes its text from the settings
// once the window exists.
const TMenuResourceItem kMenuBar[] = {
    {MF_POPUP | MF_END, 0, "&Log"},
    {MF_STRING, CQorDiagnosticsWindow::kCommandUpdates, "&Disable updates"},
    {MF_STRING, CQorDiagnosticsWindow::kCommandClear, "&Clear"},
    {MF_SEPARATOR, 0, nullptr},
    {MF_STRING | MF_END, CQorDiagnosticsWindow::kCommandHide, "&Hide"},
};
constexpr WORD kMenuResource = 131;

// Nulls the handle even when it was already null, so a repeated call does nothing and later checks
// of the handle see the window gone.
void DestroyAndClear(HWND &window) {
  if (window)
    DestroyWindow(window);
  window = nullptr;
}
}  // namespace

CQorDiagnosticsWindow::CQorDiagnosticsWindow(IQorWindowsHost *host) : m_pHost(host) { Init(); }

// Only the font is freed here; the window and the class go only through DestroyWindowAndEdit.
CQorDiagnosticsWindow::~CQorDiagnosticsWindow() {
  if (m_hFont)
    DeleteObject(m_hFont);
}

void CQorDiagnosticsWindow::Init() {
  m_hWindow = m_hEdit = nullptr;
  m_bAllowed = true;
  m_bVisible = false;
  m_bUpdates = true;
  m_rect = QorGetIniRectangle("diagnostics_window");
  EnsureRectangleWillNotBeOffScreen(&m_rect);
  m_log.SetLimits(50000, 1000);
}

void CQorDiagnosticsWindow::LoadStaticSettings() {
  if (m_hFont)
    DeleteObject(m_hFont);
  std::string face = QorGetIniString("diagnostics_text:FontFace", "Courier New").SafeGetStr();
  DWORD size = QorGetIniDWORD("diagnostics_text:FontSize", 14);
  DWORD bold = QorGetIniDWORD("diagnostics_text:Bold", 0);
  DWORD italic = QorGetIniDWORD("diagnostics_text:Italic", 0);
  m_hFont = CreateFont(int(size), 0, 0, 0, bold ? 700 : 0, italic ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, face.c_str());
  // The header is appended on each call.
  m_log.Append("Diagnostic log: what the phone's components report, newest at the end.\r\n"
               "Fenwa release 1105d build stamp 99999\r\n\r\n");
  // While this is cleared, Add drops text and Toggle never shows the window.
  m_bAllowed = QorGetIniDWORD("settings:AllowDiagnosticWindow", 1) != 0;
}

void CQorDiagnosticsWindow::LoadSettings(const std::vector<std::string> &secrets) {
  // The first value is the length that triggers a trim, the second the length kept after it; these
  // defaults replace the 50000 and 1000 set in Init.
  m_log.SetLimits(QorGetIniDWORD("diagnostics_window:TrimDiagnosticWindowWhenLengthTooBigInChars", 50000),
                  QorGetIniDWORD("diagnostics_window:DiagnosticWindowLengthInCharsAfterTrim", 10000));
  m_log.SetSecrets(secrets);
}

void CQorDiagnosticsWindow::CreateWindowAndEdit() {
  if (m_hWindow)
    return;
  HINSTANCE instance = m_pHost->GetInstance();
  WNDCLASS wc{};
  wc.style = 3;
  wc.lpfnWndProc = m_pHost->GetWindowProc(4);
  wc.hInstance = instance;
  wc.hIcon = LoadIcon(instance, MAKEINTRESOURCE(101));
  wc.hCursor = LoadCursor(nullptr, MAKEINTRESOURCE(0x7F00));
  wc.hbrBackground = HBRUSH(intptr_t(6));
  SetMenuResource(kMenuResource, kMenuBar, sizeof kMenuBar / sizeof kMenuBar[0]);
  wc.lpszMenuName = MAKEINTRESOURCE(kMenuResource);
  wc.lpszClassName = kClassName;
  // Remembered so that only a class this object registered is unregisterd later; window creation
  // is still tried when registration fails.
  m_bClassRegistered = RegisterClass(&wc) != 0;
  if (wc.hIcon)
    DestroyIcon(wc.hIcon);
  m_hWindow = CreateWindowEx(kExClientEdge, kClassName, "Diagnostics", kOverlappedWindow, m_rect.x, m_rect.y,
                             m_rect.width, m_rect.height, nullptr, nullptr, instance,
                             m_pHost->GetCreationParameter());
  if (!m_hWindow)
    return;
  m_hEdit = CreateWindowEx(kExClientEdge, "edit", "", kEditStyle, 0, 0, 0, 0, m_hWindow, nullptr, instance, nullptr);
  if (m_hEdit) {
    // The control starts empty and the shown markers match the log's current cut count, so later
    // refreshes measure from here.
    SetWindowText(m_hEdit, "");
    m_nShownLength = 0;
    m_nShownCuts = m_log.Cuts();
    ShowWindow(m_hWindow, SW_HIDE);
    ShowWindow(m_hEdit, 3);
    UpdateWindow(m_hEdit);
  }
  SendMessage(m_hEdit, kSetFont, WPARAM(m_hFont), 0);
  UpdateMenuBar();
}

// Also deletes the font, so LoadStaticSettings must run again before a re-create gives the edit a
// font.
void CQorDiagnosticsWindow::DestroyWindowAndEdit() {
  DestroyAndClear(m_hEdit);
  DestroyAndClear(m_hWindow);
  m_bVisible = false;
  // A refresh posted to the old window dies with it; without this reset RequestRefresh would never
  // post again.
  m_bRefreshPending = false;
  if (m_hFont)
    DeleteObject(m_hFont);
  m_hFont = nullptr;
  if (m_bClassRegistered)
    UnregisterClass(kClassName, m_pHost->GetInstance());
  m_bClassRegistered = false;
}

// While shutting down, disallowed or with updates off, text is dropped, not kept for later; a null
// text is ignored. While hidden only the log grows, and Toggle later rewrites the view whole.
void CQorDiagnosticsWindow::Add(const char *text) {
  if (m_pHost->IsShuttingDown() || !m_bAllowed || !m_bUpdates || !text)
    return;
  m_log.Append(text);
  if (m_bVisible)
    RequestRefresh();
}

// A refresh already posted reads the log as it is when it runs, so nothing more is needed. Without
// a window, or when the post fails, refreshes at once.
void CQorDiagnosticsWindow::RequestRefresh() {
  if (m_bRefreshPending)
    return;
  // One refresh for a whole burst: the additions queued before it run first.
  if (m_hWindow && PostMessage(m_hWindow, kRefreshMessage, 0, 0))
    m_bRefreshPending = true;
  else
    Refresh(false);
}

void CQorDiagnosticsWindow::Refresh(bool whole) {
  m_bRefreshPending = false;
  if (!m_bVisible || !m_hEdit)
    return;
  const std::string &text = m_log.Text();
  // The view holds the log byte for byte, so what the user copies from it
  // is what was logged; the view wraps long runs itself.
  if (whole || m_nShownCuts != m_log.Cuts() || m_nShownLength > text.size()) {
    SetWindowText(m_hEdit, text.c_str());
  } else if (m_nShownLength < text.size()) {
    SendMessage(m_hEdit, EM_REPLACESEL, 0, LPARAM(text.c_str() + m_nShownLength));
  } else {
    return;
  }
  m_nShownLength = text.size();
  m_nShownCuts = m_log.Cuts();
  LRESULT lines = SendMessage(m_hEdit, EM_GETLINECOUNT, 0, 0);
  SendMessage(m_hEdit, EM_LINESCROLL, 0, lines);
}

// Refreshes whole before showing, because Adds made while hidden never reached the control.
void CQorDiagnosticsWindow::Toggle() {
  if (!m_bAllowed || !m_hWindow)
    return;
  m_bVisible = !m_bVisible;
  if (m_bVisible)
    Refresh(true);
  if (!m_bVisible) {
    ShowWindow(m_hWindow, SW_HIDE);
    return;
  }
  KeepClearOfMainWindow();
  ShowWindow(m_hWindow, IsIconic(m_hWindow) ? SW_RESTORE : SW_SHOW);
}

// Gathers the host's visible windows that must stay clear. Nothing moves if there are none, if
// this window is minimised, or if it overlaps none of them (touching edges are not overlap).
void CQorDiagnosticsWindow::KeepClearOfMainWindow() {
  std::vector<RECT> clear;
  for (HWND w : m_pHost->GetWindowsKeptClear()) {
    RECT r{};
    if (w && IsWindowVisible(w) && GetWindowRect(w, &r))
      clear.push_back(r);
  }
  RECT own{}, desk{};
  if (clear.empty() || IsIconic(m_hWindow) || !GetWindowRect(m_hWindow, &own))
    return;
  auto covering = [&](const RECT &a) -> const RECT * {
    for (const RECT &b : clear)
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
        return &b;
    return nullptr;
  };
  if (!covering(own))
    return;
  GetWindowRect(GetDesktopWindow(), &desk);
  const int width = own.right - own.left, height = own.bottom - own.top;
  const RECT &phone = clear.front();
  // To the right of the phone and whatever stands beside it; when that runs
  // off the screen, below the phone.
  RECT next{phone.right + kGapToMainWindow, phone.top, phone.right + kGapToMainWindow + width, phone.top + height};
  // Steps right past each window the candidate hits. Phone right edge 400, gap 8, width 300 gives
  // 408 to 708; a window spanning 700 to 900 moves it to 908 to 1208. The left edge only grows, so
  // each window is passed at most once and the loop ends.
  for (const RECT *in; (in = covering(next)) != nullptr;)
    next = RECT{in->right + kGapToMainWindow, next.top, in->right + kGapToMainWindow + width, next.bottom};
  // Below is tried only when the desktop rectangle is known and the spot runs past its right edge.
  // It starts under the lowest kept-clear window that shares columns with the phone's left edge
  // through this window's width.
  if (desk.right > desk.left && next.right > desk.right) {
    int bottom = phone.bottom;
    for (const RECT &b : clear)
      if (b.left < phone.left + width && phone.left < b.right)
        bottom = b.bottom > bottom ? b.bottom : bottom;
    RECT below{phone.left, bottom + kGapToMainWindow, phone.left + width, bottom + kGapToMainWindow + height};
    if (below.bottom <= desk.bottom || desk.bottom <= desk.top)
      next = below;
  }
  // No size or z-order change; the move is stored as the user's own would be.
  SetWindowPos(m_hWindow, nullptr, next.left, next.top, 0, 0, 0x1u | 0x4u);
}

// While hidden only the log is cleared; the next Refresh then sees the shown length above the
// log's and rewrites the control.
void CQorDiagnosticsWindow::ClearLog() {
  m_log.Clear();
  if (m_bVisible && m_hEdit) {
    SetWindowText(m_hEdit, "");
    m_nShownLength = 0;
    m_nShownCuts = m_log.Cuts();
  }
}

// The updates item in the first popup gets the text for what a click would do next; a missing
// setting leaves the item empty.
void CQorDiagnosticsWindow::UpdateMenuBar() {
  if (!m_hWindow)
    return;
  HMENU bar = GetMenu(m_hWindow);
  HMENU first = bar ? GetSubMenu(bar, 0) : nullptr;
  if (!first)
    return;
  CVsString text = QorGetIniString(m_bUpdates ? "ui_messages:DiagnosticWindowDisableUpdatesMenuItem"
                                              : "ui_messages:DiagnosticWindowEnableUpdatesMenuItem",
                                    "");
  MENUITEMINFO item{};
  item.cbSize = sizeof item;
  item.fMask = MIIM_TYPE;
  item.fType = MFT_STRING;
  item.dwTypeData = const_cast<LPSTR>(text.SafeGetStr());
  SetMenuItemInfo(first, kCommandUpdates, FALSE, &item);
}

// Skipped while minimised or maximised, so the stored rectangle stays the restored one; a
// non-positive size is not stored.
void CQorDiagnosticsWindow::SetAndSaveIniRect() {
  if (!m_hWindow || IsIconic(m_hWindow) || IsZoomed(m_hWindow))
    return;
  RECT r{};
  if (!GetWindowRect(m_hWindow, &r))
    return;
  CQorRectangle next;
  next.x = r.left;
  next.y = r.top;
  next.width = r.right - r.left;
  next.height = r.bottom - r.top;
  if (next.width <= 0 || next.height <= 0)
    return;
  m_rect = next;
  QorSetIniRectangle("diagnostics_window", m_rect, false);
}

// passOn stays true for unhandled messages and for every message during shutdown; handled ones
// clear it.
LRESULT CQorDiagnosticsWindow::OnMessage(const MSG &msg, bool &passOn) {
  passOn = true;
  if (m_pHost->IsShuttingDown())
    return 0;
  switch (msg.message) {
  case kMove:
    SetAndSaveIniRect();
    break;
  case kSize:
    SetAndSaveIniRect();
    if (m_hEdit)
      SetWindowPos(m_hEdit, nullptr, 0, 0, int(msg.lParam & 0xFFFF), int((msg.lParam >> 16) & 0xFFFF), 4);
    break;
  case WM_ACTIVATE:
    if ((msg.wParam & 0xFFFF) != 0)
      UpdateMenuBar();
    break;
  case WM_CLOSE:
    // The close is consumed, so the window is only hidden and keeps its log; a close while already
    // hidden does nothing.
    if (m_bVisible)
      Toggle();
    break;
  case WM_COMMAND:
    switch (uint32_t(msg.wParam & 0xFFFF)) {
    case kCommandUpdates:
      // The disable notice is added before updates stop and the enable notice after they start,
      // because Add drops text while updates are off.
      if (m_bUpdates) {
        Add((std::string(QorGetIniString("ui_messages:DiagnosticWindowDisableUpdatesMessage", "").SafeGetStr()) +
             "\r\n").c_str());
        m_bUpdates = false;
      } else {
        m_bUpdates = true;
        Add((std::string(QorGetIniString("ui_messages:DiagnosticWindowEnableUpdatesMessage", "").SafeGetStr()) +
             "\r\n").c_str());
      }
      UpdateMenuBar();
      break;
    case kCommandClear:
      ClearLog();
      break;
    case kCommandHide:
      Toggle();
      break;
    default:
      break;
    }
    break;
  case kRefreshMessage:
    Refresh(false);
    break;
  default:
    return 0;
  }
  passOn = false;
  return 0;
}

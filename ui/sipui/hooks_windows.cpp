// The calls the phone window makes into its message and diagnostics windows,
// and what those windows need of the phone window. The menu window joins the
// common hooks here; its own side is in hooks_menuwindow.cpp.
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "portability/dialog.h"
#include "ui/qorsipui.h"
#include "ui/windows/qordiagnosticswindow.h"
#include "ui/windows/qormessagewindow.h"
#include "ui/windows/qorwindowshost.h"

#include <string>

namespace {
LRESULT MessageWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return QorDoWndProc(hwnd, message, wParam, lParam, 2);
}
LRESULT DiagnosticsWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return QorDoWndProc(hwnd, message, wParam, lParam, 4);
}
}  // namespace

// Serves the message and diagnostics windows: flags and handles are read from the phone window,
// the modal flag is written back into it, and the title buttons report through its repaint and
// event calls.
class CQorSIPUI::CWindowsHost : public IQorWindowsHost, public IQorUIElementSink {
 public:
  explicit CWindowsHost(CQorSIPUI *ui) : m_pUI(ui) {}
  virtual ~CWindowsHost() = default;

  bool IsShuttingDown() override { return m_pUI->m_bShuttingDown; }
  bool IsClosing() override { return m_pUI->m_bClosing; }
  bool IsModal() override { return m_pUI->m_bModalWindowOpen; }
  // Sets the same flag the phone window's mouse, key and character handlers check, so while a
  // secondary window is modal those handlers return at once.
  void SetModal(bool modal) override { m_pUI->m_bModalWindowOpen = modal; }
  bool IsHeadless() override { return QorIsRunningHeadless(); }
  HINSTANCE GetInstance() override { return m_pUI->GetHinstance(); }
  // The main window, then the menu window, whose entry is null when no menu window object has been
  // made yet.
  std::vector<HWND> GetWindowsKeptClear() override { return {m_pUI->m_hMainWindow, m_pUI->GetMenuWindowHandle()}; }
  // Kind 2 gets the message window's procedure; every other kind, 4 included, gets the diagnostics
  // one.
  WNDPROC GetWindowProc(uint32_t kind) override { return kind == 2 ? MessageWindowProc : DiagnosticsWindowProc; }
  void *GetCreationParameter() override { return m_pUI; }
  IQorUIElementSink *GetElementSink() override { return this; }
  HDC GetPaintStagingDC(HDC dc, int width, int height) override { return m_pUI->GetPaintStagingDC(dc, width, height); }
  HDC GetMiscBitmapDC(HDC dc) override { return m_pUI->GetMiscBitmapDC(dc); }
  CQorHotSpotBitmapMask *MakeHotSpotBitmapMask(HINSTANCE instance, uint32_t id) override {
    return m_pUI->MakeHotSpotBitmapMask(instance, id);
  }
  // The component's launcher: only plain web addresses reach the browser, as
  // one argument and without a shell, and password macros expand to nothing.
  void OpenServerLink(const char *url) override { m_pUI->ShellExecuteThis(url); }
  void CheckForMessages() override {
    // Without an HTTP calls peer there is nothing to check, and the call does nothing.
    if (m_pUI->m_pHTTPCallsPeer)
      m_pUI->m_pHTTPCallsPeer->CheckForMessages();
  }
  int AskQuestion(HWND owner, const char *text, const char *title, UINT style) override {
    // The message box's result goes back to the caller unchanged.
    return MessageBox(owner, text, title, style);
  }

  // The message window's buttons report through the component's events.
  void NotifyRepaint(HWND, bool) override { m_pUI->NotifySecondaryRepaint(); }
  void NotifyRepaintArea(CQorRectangle, HWND) override { m_pUI->NotifySecondaryRepaint(); }
  void NotifyEvent(uint32_t id, uint32_t value) override { m_pUI->NotifyEvent(id, value); }
  HCURSOR RequestHyperlinkCursor(uint32_t id) override { return m_pUI->RequestHyperlinkCursor(id); }

 private:
  CQorSIPUI *m_pUI;
};

// The host is built first in this list because both windows are handed it when they are made.
CQorSIPUI::TSecondaryWindows::TSecondaryWindows(CQorSIPUI *ui)
    : host(new CWindowsHost(ui)),
      diagnostics(new CQorDiagnosticsWindow(host)),
      message(new CQorMessageWindow(host)) {}

// The windows go before the host they were given, so neither outlives it.
CQorSIPUI::TSecondaryWindows::~TSecondaryWindows() {
  delete message;
  delete diagnostics;
  delete host;
}

// Collects the stored passwords the diagnostics window is loaded with: the unnumbered general one,
// general:Password1 through general:Password9, the corvix one and the custom login password,
// twelve strings with an empty one for each unset key.
std::vector<std::string> CQorSIPUI::DiagnosticSecrets() const {
  std::vector<std::string> secrets;
  secrets.push_back(QorGetIniPassword("general:Password", "").SafeGetStr());
  for (int n = 1; n <= 9; ++n)
    secrets.push_back(QorGetIniPassword(("general:Password" + std::to_string(n)).c_str(), "").SafeGetStr());
  secrets.push_back(QorGetIniPassword("corvix:CorvixPassword", "").SafeGetStr());
  secrets.push_back(m_sCustomLoginPassword.SafeGetStr());
  return secrets;
}

// Headless, nothing is made; otherwise the diagnostics window comes first, then the message
// window, then the menu window.
void CQorSIPUI::CreateSecondaryWindows() {
  if (QorIsRunningHeadless())
    return;
  m_tSecondaryWindows.diagnostics->CreateWindowAndEdit();
  m_tSecondaryWindows.message->CreateWindowAndClass();
  CreateMenuWindowWindow();
}

// The diagnostics window goes last; the message and menu windows go before it, in the order they
// were made.
void CQorSIPUI::DestroySecondaryWindows() {
  m_tSecondaryWindows.message->DestroyWindowAndClass();
  DestroyMenuWindowWindow();
  m_tSecondaryWindows.diagnostics->DestroyWindowAndEdit();
}

void CQorSIPUI::LoadSecondaryStaticSettings() {
  m_tSecondaryWindows.message->LoadStaticSettings();
  m_tSecondaryWindows.diagnostics->LoadStaticSettings();
  LoadMenuWindowStaticSettings();
}

// The secrets are read again on every load, so a changed password reaches the diagnostics window
// the next time this runs.
void CQorSIPUI::LoadDiagnosticsWindowSettings() { m_tSecondaryWindows.diagnostics->LoadSettings(DiagnosticSecrets()); }

// Only the message and menu windows get the tick; the diagnostics window is not timed here.
void CQorSIPUI::OnSecondaryTick(uint64_t now) {
  m_tSecondaryWindows.message->OnTick(now);
  OnMenuWindowTick(now);
}

void CQorSIPUI::NotifySecondaryRepaint() { m_tSecondaryWindows.message->NotifyRepaint(); }

void CQorSIPUI::NotifySecondaryWindowEvent(uint32_t id, uint32_t value) {
  // Ids outside the message window's range, from kMinimize to kMessageArea, are dropped.
  if (id >= CQorMessageWindow::kMinimize && id <= CQorMessageWindow::kMessageArea)
    m_tSecondaryWindows.message->NotifyEvent(id, value);
}

void CQorSIPUI::MessageWindowNotifyMessagesAvailable(const char *text, bool flag) {
  m_tSecondaryWindows.message->NotifyMessagesAvailable(text, flag);
}

void CQorSIPUI::DiagnosticsAppend(const char *text) { m_tSecondaryWindows.diagnostics->Add(text); }

void CQorSIPUI::ShowMessageAndMenuWindows(bool show) {
  m_tSecondaryWindows.message->ShowWithApplication(show);
  ShowMenuWindowWithApplication(show);
}

void CQorSIPUI::RequestDiagnosticsWindowToggle() { m_tSecondaryWindows.diagnostics->Toggle(); }

// True means the kind belonged to one of these two windows and the message was passed on; kind 3,
// the menu window's, is not handled here.
bool CQorSIPUI::OnSecondaryWindowMessage(uint32_t kind, const MSG &msg, bool &useDefault) {
  if (kind == 2) {
    m_tSecondaryWindows.message->OnMessage(msg, useDefault);
    return true;
  }
  if (kind == 4) {
    m_tSecondaryWindows.diagnostics->OnMessage(msg, useDefault);
    return true;
  }
  return false;
}

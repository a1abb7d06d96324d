// Run-minimized question, usage tips and the settings request.

#include "ui/dialogs/qorrunminimized.h"

#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "portability/dialog.h"
#include "portability/window.h"

namespace {

CQorRunMinimizedDialog *Owner(HWND dlg, UINT msg, LPARAM lParam) {
  if (msg == WM_INITDIALOG)
    SetWindowLong(dlg, GWL_USERDATA, lParam);
  return reinterpret_cast<CQorRunMinimizedDialog *>(GetWindowLong(dlg, GWL_USERDATA));
}

bool Checked(HWND dlg, int id) { return (SendMessage(GetDlgItem(dlg, id), BM_GETSTATE, 0, 0) & 1) != 0; }

}  // namespace

// Every dialog of this class is owned by the main window and gets this object as its init
// parameter, which Owner picks up.
INT_PTR CQorRunMinimizedDialog::RunDialog(int templ, LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM)) {
  return m_host.RunDialog(templ, m_host.GetMainWindow(), proc, reinterpret_cast<LPARAM>(this));
}

// Skipped when shutting down, headless, under another modal dialog, when the setting turns the
// question off, or once it has been asked this run (m_qwQuestionTime nonzero); the modal flag is
// held while the dialog is up so other requests stay out.
void CQorRunMinimizedDialog::RequestRunMinimizedDialog() {
  if (m_host.IsShuttingDown() || QorGetIniDWORD("settings:ShowRunMinimizedDialog", 0) == 0 || m_host.IsHeadless() ||
      m_host.IsModal() || m_qwQuestionTime != 0)
    return;
  m_host.SetModal(true);
  INT_PTR result = RunDialog(kRunMinimizedTemplate, RunMinimizedProc);
  m_host.SetModal(false);
  // Only an answer changes the settings: a dialog that was never shown
  // (no template on this platform) leaves the user's choices alone.
  if (result != IDOK && result != IDCANCEL)
    return;
  if (m_bDoNotAskAgain)
    QorSetIniDWORD("settings:ShowRunMinimizedDialog", 0, false);
  QorSetIniDWORD("settings:StartMinimized", result == IDOK ? 1 : 0, false);
  // The two settings are set opposite ways: OK (start minimized) turns off popping to the top on
  // USB off-hook, Cancel turns it on.
  QorSetIniDWORD("settings:USBOffHookPopToTop", result == IDOK ? 0 : 1, false);
  if (result == IDOK)
    m_host.MinimizeMainWindow();
  // The time doubles as the asked-this-run flag checked at the top, so a tick of 0 is moved to 1
  // to keep it from reading as never asked.
  m_qwQuestionTime = VsGetClockTick();
  if (m_qwQuestionTime == 0)
    m_qwQuestionTime = 1;
}

void CQorRunMinimizedDialog::SetRunMinimizedDialogData() {
  if (m_hDialog)
    SendMessage(GetDlgItem(m_hDialog, 1037), BM_SETCHECK, m_bDoNotAskAgain ? 1 : 0, 0);
}

// Reads the check box into m_bDoNotAskAgain and writes it straight back, so the box always shows
// the field's state.
void CQorRunMinimizedDialog::GetRunMinimizedDialogData() {
  if (!m_hDialog)
    return;
  m_bDoNotAskAgain = Checked(m_hDialog, 1037);
  SetRunMinimizedDialogData();
}

bool CQorRunMinimizedDialog::OnRunMinimizedDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_DESTROY:
      // Clearing the handle makes GetDialog return null and keeps the Set/Get helpers off a
      // destroyed window.
      m_hDialog = nullptr;
      return true;
    case WM_INITDIALOG:
      QorInitializeDialogStrings(dlg, "run_minimized_dialog");
      m_hDialog = dlg;
      SetRunMinimizedDialogData();
      return true;
    case WM_COMMAND: {
      if (HIWORD(wParam) == 512)
        GetRunMinimizedDialogData();
      // OK and Cancel both end the dialog with their id, the answer RequestRunMinimizedDialog acts
      // on; the check box was already stored by clicks on control 1037.
      int id = LOWORD(wParam);
      if (id == IDOK || id == IDCANCEL)
        EndDialog(dlg, id);
      else if (id == 1037)
        GetRunMinimizedDialogData();
      return true;
    }
    default:
      return false;
  }
}

// Messages that arrive before WM_INITDIALOG find no stored object and return 0, left to default
// handling.
LRESULT CQorRunMinimizedDialog::RunMinimizedProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  CQorRunMinimizedDialog *self = Owner(dlg, msg, lParam);
  return self && self->OnRunMinimizedDialogMessage(dlg, msg, wParam, lParam) ? 1 : 0;
}

// Not shown while the minimize button hides the window, while the hide button exits, or after the
// user asked not to see it again.
void CQorRunMinimizedDialog::RequestMinimizeTipDialog() {
  if (m_host.IsShuttingDown() || m_host.IsHeadless() || m_host.IsModal() ||
      QorGetIniBool("settings:minimize_button_hides", false) || QorGetIniBool("settings:hide_button_exits", false) ||
      QorGetIniDWORD("minimize_tip_dialog:user_said_dont_show_again", 0) == 1)
    return;
  m_host.SetModal(true);
  RunDialog(kMinimizeTipTemplate, MinimizeTipProc);
  m_host.SetModal(false);
}

bool CQorRunMinimizedDialog::OnMinimizeTipDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    QorInitializeDialogStrings(dlg, "minimize_tip_dialog");
    return true;
  }
  if (msg != WM_COMMAND)
    return false;
  if (LOWORD(wParam) == IDOK) {
    if (Checked(dlg, 1054))
      QorSetIniDWORD("minimize_tip_dialog:user_said_dont_show_again", 1, false);
    EndDialog(dlg, IDOK);
  } else if (LOWORD(wParam) == IDCANCEL) {
    EndDialog(dlg, IDCANCEL);
  }
  return true;
}

LRESULT CQorRunMinimizedDialog::MinimizeTipProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  CQorRunMinimizedDialog *self = Owner(dlg, msg, lParam);
  return self && self->OnMinimizeTipDialogMessage(dlg, msg, wParam, lParam) ? 1 : 0;
}

void CQorRunMinimizedDialog::RequestCloseTipDialog() {
  if (m_host.IsShuttingDown() || m_host.IsHeadless() || m_host.IsModal() ||
      QorGetIniBool("settings:hide_button_exits", false) ||
      QorGetIniDWORD("exit_tip_dialog:user_said_dont_show_again", 0) == 1)
    return;
  m_host.SetModal(true);
  RunDialog(kCloseTipTemplate, CloseTipProc);
  m_host.SetModal(false);
}

bool CQorRunMinimizedDialog::OnCloseTipDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    QorInitializeDialogStrings(dlg, "exit_tip_dialog");
    // The box starts from the current StartMinimized setting, so OK without touching it keeps that
    // setting as it was.
    SendMessage(GetDlgItem(dlg, 1055), BM_SETCHECK, QorGetIniDWORD("settings:StartMinimized", 0) == 1 ? 1 : 0, 0);
    return true;
  }
  if (msg != WM_COMMAND)
    return false;
  if (LOWORD(wParam) == IDOK) {
    QorSetIniDWORD("settings:StartMinimized", Checked(dlg, 1055) ? 1 : 0, false);
    if (Checked(dlg, 1056))
      QorSetIniDWORD("exit_tip_dialog:user_said_dont_show_again", 1, false);
    // Menu settings are reloaded after saving so they pick up the values just written.
    m_host.ReloadSettingsByType(IQorSIPUI::eReloadMenuIni);
    EndDialog(dlg, IDOK);
  } else if (LOWORD(wParam) == IDCANCEL) {
    EndDialog(dlg, IDCANCEL);
  }
  return true;
}

LRESULT CQorRunMinimizedDialog::CloseTipProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  CQorRunMinimizedDialog *self = Owner(dlg, msg, lParam);
  return self && self->OnCloseTipDialogMessage(dlg, msg, wParam, lParam) ? 1 : 0;
}

void CQorRunMinimizedDialog::NotifyRequestSettingsDialog() {
  if (m_host.IsShuttingDown() || QorGetIniDWORD("settings:AllowSettingsDialog", 1) == 0 || m_host.IsHeadless() ||
      m_host.IsModal() || !m_host.IsMenuLoaded())
    return;
  // Requests within kSettingsRequestSpacingMs of the last shown one are dropped: last at 10000 ms,
  // a request at 14000 is ignored and one at 15000 goes through. As with the question time, a tick
  // of 0 is stored as 1 so it still counts as set.
  uint64_t now = VsGetClockTick();
  if (m_qwSettingsRequestTime != 0 && now < m_qwSettingsRequestTime + kSettingsRequestSpacingMs)
    return;
  NotifyMenuHandlerShowEditDefaultProxy();
  m_qwSettingsRequestTime = now ? now : 1;
}

// With the menu button up it presses it and shows the page. With it down, the page is shown only
// while no request time is stored; NotifyRequestSettingsDialog stores its time after this call, so
// its first request still shows the page and later ones leave the open menu alone.
void CQorRunMinimizedDialog::NotifyMenuHandlerShowEditDefaultProxy() {
  if (!m_host.IsMenuButtonDown()) {
    m_host.PressMenuButton();
    m_host.ShowDefaultProxyPage();
    return;
  }
  if (m_qwSettingsRequestTime != 0)
    return;
  m_host.ShowDefaultProxyPage();
}

// The one-time question whether the phone should start minimized, the usage
// tips shown on minimizing and closing, and the settings request through
// which the SIP engine asks the user to look at the default account.
#pragma once

#include "ui/dialogs/qordialoghost.h"

#include <cstdint>

class CQorRunMinimizedDialog {
 public:
  static constexpr int kRunMinimizedTemplate = 373;
  static constexpr int kMinimizeTipTemplate = 395;
  static constexpr int kCloseTipTemplate = 396;
  static constexpr uint64_t kSettingsRequestSpacingMs = 5000;

  explicit CQorRunMinimizedDialog(IQorDialogHost &host) : m_host(host) {}

  // Asks the run-minimized question once per run (after a custom login).
  // A dialog that could not be shown answers nothing and changes nothing.
  void RequestRunMinimizedDialog();
  void RequestMinimizeTipDialog();
  void RequestCloseTipDialog();
  // The SIP engine's request: shows the default account's menu page, at
  // most once per 5 seconds, once the menus have loaded.
  void NotifyRequestSettingsDialog();
  void NotifyMenuHandlerShowEditDefaultProxy();
  // Forgets when the settings request was last shown (the tuning wizard
  // lets it appear at once).
  void ClearSettingsRequestTime() { m_qwSettingsRequestTime = 0; }
  uint64_t GetSettingsRequestTime() const { return m_qwSettingsRequestTime; }
  uint64_t GetQuestionTime() const { return m_qwQuestionTime; }
  // The run-minimized question while it is up, else null.
  HWND GetDialog() const { return m_hDialog; }

  // Dialog procedures of the three dialogs; lParam of WM_INITDIALOG is the object.
  static LRESULT RunMinimizedProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  static LRESULT MinimizeTipProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  static LRESULT CloseTipProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

  bool OnRunMinimizedDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  bool OnMinimizeTipDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  bool OnCloseTipDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  void SetRunMinimizedDialogData();
  void GetRunMinimizedDialogData();
  INT_PTR RunDialog(int templ, LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM));

  IQorDialogHost &m_host;
  HWND m_hDialog = nullptr;
  uint64_t m_qwQuestionTime = 0;
  bool m_bDoNotAskAgain = false;
  uint64_t m_qwSettingsRequestTime = 0;
};

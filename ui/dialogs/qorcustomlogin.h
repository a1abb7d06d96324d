// The custom login dialog: asks for two to four credentials of the SIP
// account and stores them in the account settings, or sends them to the
// configured login servers, whose answer arrives as an account reply
// (CQorProvisioningDialog::NotifyProvisioningAccountCreated).
#pragma once

#include "ui/dialogs/qordialoghost.h"

#include <cstdint>
#include <string>

class CQorRunMinimizedDialog;

class CQorCustomLoginDialog {
 public:
  static constexpr uint64_t kReopenDelayMs = 5000;
  enum EField { eDisplayName = 0, eUsername, eAuthorizationUsername, ePassword, eFieldCount };

  CQorCustomLoginDialog(IQorDialogHost &host, CQorRunMinimizedDialog *runMinimized)
      : m_host(host), m_pRunMinimized(runMinimized) {}

  // The SIP engine's request (and the on-demand opening): runs the dialog
  // when nothing blocks it.
  void NotifyRequestCustomLoginDialog();
  // "custom_login" given to the component's URL opener: opens at once, and
  // a cancel then does not close the application.
  void RequestOnDemand();
  // Login server n failed: the next one is asked, or the failure is shown
  // and the component's account request is no longer outstanding.
  void NotifyCustomLoginFailed(uint32_t server);
  bool IsCustomLoginDialogReady() const { return !m_bRequestPending; }

  // For the account reply: end the open dialog, refill it, drop the pending
  // request; the address of the login server last asked ("" when none).
  void EndOpenDialog(INT_PTR result);
  void RefillOpenDialog() { SetCustomLoginDialogData(); }
  void ClearRequestPending() { m_bRequestPending = false; }
  HWND GetDialog() const { return m_hDialog; }
  const std::string &GetServerURL() const { return m_sServerURL; }

  // Row order: for each field its row (1 based, 0 when not asked), from the
  // ask flags and the order keys; invalid orders fall back to the fields' order.
  static void AssignRows(const bool asked[eFieldCount], const int order[eFieldCount], int rows[eFieldCount]);
  // The path of the local help file beside the executable, or empty.
  static std::string GetCustomLoginHelpFilePath();

  static LRESULT DlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  bool OnCustomLoginDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  struct TFieldInfo;
  static const TFieldInfo kFields[eFieldCount];

  void ReadAskFlags();
  bool IsKeywordServer() const;
  std::string AccountKey(int field) const;
  void GetDefaultCustomLoginDialogData();
  void IdentifyCustomLoginDialogControls();
  void InitCustomLoginDialogControls();
  void SetCustomLoginDialogData();
  void GetCustomLoginDialogData();
  void EnableOrDisableCustomLoginLoginButton();
  bool AnyFieldBlocks() const;
  void SaveField(int field);
  void OpenSettingURL(const char *key);
  void AskServer(uint32_t server);

  IQorDialogHost &m_host;
  CQorRunMinimizedDialog *m_pRunMinimized;
  HWND m_hDialog = nullptr;
  bool m_bRequestPending = false;
  bool m_bAsk[eFieldCount] = {};
  bool m_bRemember[eFieldCount] = {};
  bool m_bHideRemember = false;
  bool m_bStoreOnComputer = false;
  bool m_bDoNotAskForm = false;
  bool m_bOnDemand = false;
  int m_nFieldCount = 2;
  std::string m_sValue[eFieldCount];
  std::string m_sServerURL;
};

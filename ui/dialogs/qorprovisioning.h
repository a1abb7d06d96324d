// The provisioning dialog ("Create an account..."): a security image, the
// text in it, name, e-mail, password twice and country, sent to the
// provider through the web services; and the account replies of account
// creation, the one-time account download and the custom login.
#pragma once

#include "ui/dialogs/qordialoghost.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CQorCustomLoginDialog;
class CQorRunMinimizedDialog;

class CQorProvisioningDialog {
 public:
  static constexpr int kTemplate = 221;
  static constexpr uint64_t kReopenDelayMs = 5000;
  enum EField { eSecurityId = 0, eFullName, eEmail, ePassword, ePasswordAgain, eFieldCount };

  CQorProvisioningDialog(IQorDialogHost &host, CQorCustomLoginDialog *login, CQorRunMinimizedDialog *runMinimized)
      : m_host(host), m_pLogin(login), m_pRunMinimized(runMinimized) {}
  ~CQorProvisioningDialog();

  void NotifyRequestProvisioningDialog();
  // Answers of the web services.
  void NotifyProvisioningIniData(const char *text);
  void NotifyProvisioningSecurityJPG(HANDLE bitmap, unsigned char *pixels);
  void NotifyProvisioningAccountCreated(const char *text, bool expected);
  void NotifyProvisioningDialogNATMode(IQorSIPProtocol::ENATMode mode);
  // Asks for an account's settings from url (an address the user configured)
  // as the component's one account request, whose reply then comes back as an
  // expected account reply and may change settings from url's host;
  // false while another request is out or without the web services.
  bool StartAccountRequestFromURL(const std::string &url);

  void LoadProvisioningDialogUserInterface();
  void UnloadProvisioningDialogUserInterface();

  bool IsProvisioningDataReady() const;
  HWND GetDialog() const { return m_hDialog; }
  const std::vector<std::string> &GetCountries() const { return m_countries; }
  int GetSelectedCountry() const { return m_nSelectedCountry; }

  static LRESULT DlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
  bool OnProvisioningDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  void GetProvisioningData(bool first);
  void SetProvisioningDialogData();
  void GetProvisioningDialogData();
  void RebuildCountries();
  void SendAccountRequest();

  IQorDialogHost &m_host;
  CQorCustomLoginDialog *m_pLogin;
  CQorRunMinimizedDialog *m_pRunMinimized;
  HWND m_hDialog = nullptr;
  HANDLE m_hPlaceholder = nullptr;
  HANDLE m_hSecurityImage = nullptr;
  bool m_bDataRequested = false;
  bool m_bDataAccepted = false;
  bool m_bImageRequested = false;
  bool m_bUseExisting = false;
  bool m_bNATModeKnown = false;
  IQorSIPProtocol::ENATMode m_eNATMode = IQorSIPProtocol::eNATNotDiscovered;
  std::vector<std::string> m_countries;
  std::map<int, uint32_t> m_codes;
  int m_nSelectedCountry = 0;
  std::string m_sField[eFieldCount];
  uint64_t m_qwClosedAt = 0;
};

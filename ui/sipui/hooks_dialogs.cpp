// The phone window's dialogs: the run-minimized question and tips, custom
// login, account provisioning and the audio tuning wizard. The component owns
// their controllers and is their host; every dialog runs through the shared
// dialog procedure, so the component always knows the open one.
#include "ui/qorsipui.h"

#include "interfaces/qorservices.h"
#include "portability/dialog.h"
#include "portability/gdi.h"
#include "portability/shell.h"
#include "ui/dialogs/qorcustomlogin.h"
#include "ui/dialogs/qordialoghost.h"
#include "ui/dialogs/qorprovisioning.h"
#include "ui/dialogs/qorrunminimized.h"
#include "ui/dialogs/qortuningwizard.h"

// The component as the dialogs see it.
class CQorSIPUIDialogHost : public IQorDialogHost {
 public:
  explicit CQorSIPUIDialogHost(CQorSIPUI &ui) : m_ui(ui) {}

  bool IsShuttingDown() override { return m_ui.m_bShuttingDown; }
  bool IsModal() override { return m_ui.m_bModalWindowOpen; }
  void SetModal(bool modal) override { m_ui.m_bModalWindowOpen = modal; }
  bool IsHeadless() override { return QorIsRunningHeadless(); }
  HWND GetMainWindow() override { return m_ui.m_hMainWindow; }
  uint64_t GetLastDialogCloseTime() override { return m_qwLastClose; }
  void SetLastDialogCloseTime(uint64_t ms) override { m_qwLastClose = ms; }
  TAccountRequest &AccountRequest() override { return m_tRequest; }
  void AccountRequestSent() override { ++m_nRepliesDue; }
  // Whether an answer on the account requests' path (account created, custom
  // login failed) belongs to the pending request. The last answer due is
  // its; those before it answer requests withdrawn or replaced since. One
  // not counted is left to the handlers as it is.
  bool TakeAccountReply() {
    if (m_nRepliesDue == 0)
      return true;
    if (--m_nRepliesDue == 0 && m_tRequest.pending)
      return true;
    AddDiagnostic("Account reply dropped: it answers a request withdrawn since\r\n\r\n");
    return false;
  }
  IQorHTTPCalls *GetWebPeer() override { return m_ui.m_pHTTPCallsPeer; }
  IQorAudioManager *GetAudioPeer() override { return m_ui.m_pAudioManagerPeer; }
  IQorSIPProtocol *GetSIPPeer() override { return m_ui.m_pSIPProtocolPeer; }
  void ShellExecuteThis(const char *text) override { m_ui.ShellExecuteThis(text); }
  void OpenLocalFile(const char *path) override { ShellOpenLocalFile(path); }
  void ReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) override { m_ui.NotifyReloadSettingsByType(type); }
  void MessagesAvailable(const char *text) override { m_ui.NotifyMessagesAvailable(text, true); }
  void AddDiagnostic(const std::string &line) override { m_ui.NotifyAddDiagnosticInformation(line.c_str()); }
  void RefreshRegistrationInfo() override {
    m_ui.m_registered.clear();
    m_ui.GetRegistrationInfo();
  }
  void PressExitButton() override {
    m_ui.NotifyEvent(57, 1);
    m_ui.NotifyEvent(57, 0);
  }
  IQorMenuCommandTarget *GetMenuCommandTarget() override { return m_ui.GetMenuHandlerCommandTarget(); }
  void SetLoginCredentials(const std::string &user, const std::string &password) override {
    m_ui.m_sCustomLoginUser = user.c_str();
    m_ui.m_sCustomLoginPassword = password.c_str();
  }
  bool IsMenuLoaded() override { return m_ui.m_bMenusLoadedForDialogs; }
  bool IsMenuButtonDown() override {
    CQorButton *menu = m_ui.GetButton(22);
    return menu && menu->IsDown();
  }
  void PressMenuButton() override {
    if (CQorButton *menu = m_ui.GetButton(22))
      menu->SetDown(true, true);
  }
  void ShowDefaultProxyPage() override { m_ui.NotifyMenuHandlerShowDefaultProxy(); }
  void MinimizeMainWindow() override {
    if (m_ui.m_hMainWindow)
      ShowWindow(m_ui.m_hMainWindow, SW_MINIMIZE);
  }
  INT_PTR RunDialog(int templ, HWND owner, LRESULT (*)(HWND, UINT, WPARAM, LPARAM), LPARAM) override {
    return m_ui.RunComponentDialog(templ, owner);
  }

 private:
  CQorSIPUI &m_ui;
  uint64_t m_qwLastClose = 0;
  TAccountRequest m_tRequest;
  uint32_t m_nRepliesDue = 0;
};

class CQorSIPUIDialogs {
 public:
  explicit CQorSIPUIDialogs(CQorSIPUI &ui)
      : host(ui), runMinimized(host), login(host, &runMinimized), provisioning(host, &login, &runMinimized),
        wizard(host, &runMinimized) {}

  CQorSIPUIDialogHost host;
  CQorRunMinimizedDialog runMinimized;
  CQorCustomLoginDialog login;
  CQorProvisioningDialog provisioning;
  CQorTuningWizard wizard;
};

CQorSIPUI::TDialogsHolder::~TDialogsHolder() { delete dialogs; }

CQorSIPUIDialogs &CQorSIPUI::Dialogs() {
  if (!m_tDialogs.dialogs)
    m_tDialogs.dialogs = new CQorSIPUIDialogs(*this);
  return *m_tDialogs.dialogs;
}

namespace {

// The dialog id the shared procedure dispatches on: the login forms all
// answer to 400.
template <uint32_t kDialogId>
LRESULT ComponentDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  return QorDoDlgProc(dialog, message, wParam, lParam, kDialogId, 0);
}

DLGPROC ProcedureOf(int templ) {
  switch (templ) {
    case CQorProvisioningDialog::kTemplate: return ComponentDlgProc<221>;
    case CQorRunMinimizedDialog::kRunMinimizedTemplate: return ComponentDlgProc<373>;
    case CQorTuningWizard::kTemplate: return ComponentDlgProc<382>;
    case CQorRunMinimizedDialog::kMinimizeTipTemplate: return ComponentDlgProc<395>;
    case CQorRunMinimizedDialog::kCloseTipTemplate: return ComponentDlgProc<396>;
    case 401:
    case 402:
    case 403:
    case 404: return ComponentDlgProc<400>;
    default: return nullptr;
  }
}

}  // namespace

INT_PTR CQorSIPUI::RunComponentDialog(int templ, HWND owner) {
  DLGPROC proc = ProcedureOf(templ);
  if (!proc)
    return -1;
  return DialogBoxParam(GetHinstance(), MAKEINTRESOURCE(templ), owner, proc, reinterpret_cast<LPARAM>(this));
}

bool CQorSIPUI::OnSecondaryDialogMessage(uint32_t dialogId, const MSG &msg) {
  CQorSIPUIDialogs &d = Dialogs();
  HWND h = msg.hwnd;
  UINT m = msg.message;
  switch (dialogId) {
    case 221: return d.provisioning.OnProvisioningDialogMessage(h, m, msg.wParam, msg.lParam);
    case 373: return d.runMinimized.OnRunMinimizedDialogMessage(h, m, msg.wParam, msg.lParam);
    case 382: return d.wizard.OnAudioTuningWizardMessage(h, m, msg.wParam, msg.lParam);
    case 395: return d.runMinimized.OnMinimizeTipDialogMessage(h, m, msg.wParam, msg.lParam);
    case 396: return d.runMinimized.OnCloseTipDialogMessage(h, m, msg.wParam, msg.lParam);
    case 400: return d.login.OnCustomLoginDialogMessage(h, m, msg.wParam, msg.lParam);
    default: return false;
  }
}

// ---- Calls from the rest of the component ---------------------------------------------------

void CQorSIPUI::LoadDialogsUserInterface() { Dialogs().provisioning.LoadProvisioningDialogUserInterface(); }

void CQorSIPUI::UnloadDialogsUserInterface() { Dialogs().provisioning.UnloadProvisioningDialogUserInterface(); }

void CQorSIPUI::NotifyProvisioningDialogNATMode(int32_t mode) {
  m_nProvisioningNATMode = mode;
  if (!m_bShuttingDown)
    Dialogs().provisioning.NotifyProvisioningDialogNATMode(IQorSIPProtocol::ENATMode(mode));
}

void CQorSIPUI::RequestAudioTuningWizard() { Dialogs().wizard.RequestAudioTuningWizard(); }
void CQorSIPUI::HideAudioTuningWizard() { Dialogs().wizard.HideAudioTuningWizard(); }
void CQorSIPUI::ATWizNotifyLevels(uint32_t speaker, uint32_t microphone) {
  Dialogs().wizard.ATWizNotifyLevels(speaker, microphone);
}
void CQorSIPUI::ATWizNotifyAudioState(int32_t state) {
  Dialogs().wizard.ATWizNotifyAudioState(IQorSIPProtocol::ESIPAudioState(state));
}
void CQorSIPUI::ATWizNotifyCalibrateAudioComplete() { Dialogs().wizard.ATWizNotifyCalibrateAudioComplete(); }

void CQorSIPUI::RequestMinimizeTipDialog() { Dialogs().runMinimized.RequestMinimizeTipDialog(); }

// "custom_login" given to the link opener: at once, and a cancel keeps the
// application.
void CQorSIPUI::ShowCustomLoginDialog() {
  if (!m_bShuttingDown)
    Dialogs().login.RequestOnDemand();
}

// The phone's settings button: shown at once, however recent the last one.
void CQorSIPUI::ShowSettingsPage() {
  if (m_bShuttingDown)
    return;
  Dialogs().runMinimized.ClearSettingsRequestTime();
  Dialogs().runMinimized.NotifyRequestSettingsDialog();
}

bool CQorSIPUI::IsAccountRequestPending() { return Dialogs().host.AccountRequest().pending; }

bool CQorSIPUI::StartAccountRequestFromURL(const std::string &url) {
  return !m_bShuttingDown && Dialogs().provisioning.StartAccountRequestFromURL(url);
}

// ---- Notifications for the dialogs ------------------------------------------------------------

HRESULT CQorSIPUI::NotifyRequestSettingsDialog() {
  if (!m_bShuttingDown)
    Dialogs().runMinimized.NotifyRequestSettingsDialog();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRequestAudioTuningWizard() {
  // The engine learns the wizard is done whether it was shown or not.
  Dialogs().wizard.NotifyRequestAudioTuningWizard();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRequestCustomLoginDialog() {
  if (!m_bShuttingDown)
    Dialogs().login.NotifyRequestCustomLoginDialog();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRequestProvisioningDialog() {
  if (!m_bShuttingDown)
    Dialogs().provisioning.NotifyRequestProvisioningDialog();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyProvisioningIniData(const char *text) {
  if (!m_bShuttingDown)
    Dialogs().provisioning.NotifyProvisioningIniData(text);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyProvisioningSecurityJPG(void *bitmap, unsigned char *pixels) {
  // Takes both in every case; after the stop nothing has asked for them.
  if (m_bShuttingDown) {
    delete[] pixels;
    if (bitmap)
      DeleteObject(bitmap);
    return S_OK;
  }
  Dialogs().provisioning.NotifyProvisioningSecurityJPG(bitmap, pixels);
  return S_OK;
}

// The web services' answers to account requests (sign-up, account download,
// Update Settings, custom login); nothing else comes this way.
HRESULT CQorSIPUI::NotifyProvisioningAccountCreated(const char *text, bool expected) {
  if (!m_bShuttingDown && (!expected || Dialogs().host.TakeAccountReply()))
    Dialogs().provisioning.NotifyProvisioningAccountCreated(text, expected);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyCustomLoginFailed(uint32_t server) {
  if (!m_bShuttingDown && Dialogs().host.TakeAccountReply())
    Dialogs().login.NotifyCustomLoginFailed(server);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyMicrophoneTestState(bool recording) {
  if (!m_bShuttingDown)
    Dialogs().wizard.NotifyMicrophoneTestState(recording);
  return S_OK;
}

// What the other components report, turned into what the window shows; the
// account cache, the id maps and the close check.
#include "interfaces/qorprogram.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "portability/resource.h"
#include "portability/window.h"
#include "ui/menuhandler/qormenuhandler.h"
#include "ui/qorsipui.h"
#include "ui/sipui/safetext.h"
#include "ui/windows/qordiagnosticswindow.h"

#include <stdio.h>
#include <string.h>

#include <string>

uint32_t QorGetLineButtonID(uint32_t line) { return line >= 1 && line <= 6 ? 11 + line : 0; }
uint32_t QorGetLineFromButtonID(uint32_t id) { return id >= 12 && id <= 17 ? id - 11 : uint32_t(-1); }

// ---- Account cache and id maps ---------------------------------------------------------------

void CQorSIPUI::GetRegistrationInfo() {
  // The cache is rebuilt from scratch for ids 0 to 9: old records are freed, and only accounts
  // QorGetProxyInfo accepts are kept. m_sAccountProblem is reset so it describes the first
  // unusable account of this pass.
  for (auto &a : m_accounts)
    delete a.second;
  m_accounts.clear();
  m_sAccountProblem = CVsString();
  for (uint32_t id = 0; id < 10; ++id) {
    CQorProxyInfo *record = new CQorProxyInfo();
    bool changed = false;
    if (QorGetProxyInfo(id, *record, false, changed)) {
      m_accounts[id] = record;
    } else {
      delete record;
      ReportUnusableAccount(id);
    }
  }
}

void CQorSIPUI::ReportUnusableAccount(uint32_t id) {
  CQorProxyInfo record;
  bool changed = false;
  // The account is read again with the third argument true, only to find what it lacks. An account
  // that is complete or has its server turned off reports nothing.
  QorGetProxyInfo(id, record, true, changed);
  const CVsString missing = record.GetMissingData();
  if (missing.IsEmpty() || !record.GetProxyServerEnabled())
    return;
  // Example: id 0 gives "The account cannot be used: it needs ..." and id 2 gives "Account 2
  // cannot be used: ...". Every such account goes to diagnostics, but only the first sets the text
  // NotifyRegister shows for result 3.
  std::string text = id == 0 ? std::string("The account") : "Account " + std::to_string(id);
  text += std::string(" cannot be used: it needs ") + missing.SafeGetStr();
  if (m_sAccountProblem.IsEmpty())
    m_sAccountProblem = QorAccountProblemText(id, missing.SafeGetStr());
  NotifyAddDiagnosticInformation((text + "\r\n\r\n").c_str());
}

// An exact lookup gives null for an uncached id. Otherwise it falls back to account 0, then to
// m_defaultAccount, so non-exact callers always get a record.
CQorProxyInfo *CQorSIPUI::GetProxyInfo(uint32_t id, bool exact) {
  auto it = m_accounts.find(id);
  if (it != m_accounts.end())
    return it->second;
  if (exact)
    return nullptr;
  if (id != 0) {
    auto first = m_accounts.find(0);
    if (first != m_accounts.end())
      return first->second;
  }
  return &m_defaultAccount;
}

uint32_t CQorSIPUI::GetEventIDFromCodecNumber(uint32_t codec) const {
  // A codec's number is its position in m_codecButtons. The reverse lookup below searches linearly
  // and returns the first match.
  return codec < m_codecButtons.size() ? m_codecButtons[codec] : kNoButton;
}

uint32_t CQorSIPUI::GetCodecNumberFromEventID(uint32_t id) const {
  if (id == kNoButton)
    return kNoCodec;
  for (uint32_t i = 0; i < m_codecButtons.size(); ++i)
    if (m_codecButtons[i] == id)
      return i;
  return kNoCodec;
}

CVsString CQorSIPUI::GetTheUsersFirstEnabledPhoneNumber() {
  // The first account in id order that is cached, ready, enabled and has a user name.
  // ComposeDisplayTexts shows it as your number when no line is displayed.
  for (uint32_t id = 0; id < 10; ++id) {
    CQorProxyInfo *p = GetProxyInfo(id, true);
    if (p && p->IsDataReady() && p->GetProxyServerEnabled() && !p->GetUsername().IsEmpty())
      return p->GetUsername();
  }
  return CVsString();
}

// ---- Close check -----------------------------------------------------------------------------

void CQorSIPUI::CheckIfCanClose(uint64_t now) {
  // Only acts between StartClosing and the shutdown request, so RequestModuleShutdown is called
  // once. A now earlier than the start tick also counts as late, and with no engine peer the phone
  // ends at once.
  if (!m_bClosing || m_bShutdownRequested)
    return;
  // The engine's confirmation ends the wait at once; without it (no engine,
  // or one that never answers) the phone still ends after the deadline.
  bool late = now >= m_nCloseStartTick + kCloseDeadlineMs || now < m_nCloseStartTick;
  if (!m_bEngineShutdownConfirmed && !late && m_pSIPProtocolPeer)
    return;
  if (late && !m_bEngineShutdownConfirmed && m_pSIPProtocolPeer)
    fprintf(stderr, "fenwa: the SIP engine did not confirm its shutdown in time\n");
  m_bShutdownRequested = true;
  RequestModuleShutdown();
}

void CQorSIPUI::StartClosing() {
  // A second call is ignored. The order is: dialogs close, m_bClosing switches registration and
  // NAT reports to logout behaviour, each line is asked to hang up, the engine is told, and the
  // window hides.
  if (m_bClosing)
    return;
  CloseAnyOpenDialogs();
  m_bClosing = true;
  m_nCloseStartTick = Now();
  for (auto &l : m_lines)
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestLineHangup(l.first);
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyApplicationClose();
  if (m_hMainWindow)
    ShowWindow(m_hMainWindow, SW_HIDE);
}

HRESULT CQorSIPUI::NotifyProtocolShutdownOk() {
  m_bEngineShutdownConfirmed = true;
  return S_OK;
}

HRESULT CQorSIPUI::NotifyAddDiagnosticInformation(const char *text) {
  // Null text is ignored.
  if (!text)
    return S_OK;
  // Headless, standard error stands in for the diagnostics window and hides
  // the same secrets.
  if (QorIsRunningHeadless())
    fputs(m_tSecondaryWindows.diagnostics->Log().Clean(text).c_str(), stderr);
  else
    DiagnosticsAppend(text);
  return S_OK;
}

// ---- The other notifications -------------------------------------------------------------------

HRESULT CQorSIPUI::NotifyBalanceUpdated(const char *text) {
  if (m_bShuttingDown)
    return S_OK;
  // Only the balance is taken from the reply: its setting instructions could
  // otherwise rewrite accounts, links and formats from whoever answered.
  m_sBalance = QorParseBalanceReply(text).balance;
  // Only the balance is parsed, but the whole reply still goes to the message window.
  MessageWindowNotifyMessagesAvailable(text, true);
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyCallRequested(uint32_t line, uint32_t account, const char *uri, const char *callID) {
  if (m_bShuttingDown)
    return S_OK;
  // The handler gets uri twice. The call id is stored only if the line already has a record, so
  // NotifyLineState can pass it on when the call connects.
  NotifyHandlerCallPlaced(account, uri, uri, callID);
  if (TLineInfo *record = GetLineByID(line, true, false))
    record->callID = callID ? callID : "";
  return S_OK;
}

HRESULT CQorSIPUI::NotifyReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) {
  // Unless all five peers exist, every reload type is ignored. Type 0 reloads the phone's own
  // settings and those of the audio, RTP and SIP peers. Type 1 rebuilds the account cache and
  // forgets every registration until the engine reports again.
  if (m_bShuttingDown || !m_pAudioManagerPeer || !m_pRTPManagerPeer || !m_pSIPProtocolPeer || !m_pCorvixPeer ||
      !m_pPellamPeer)
    return S_OK;
  switch (type) {
  case 0: {
    // The cursor is changed for the length of the load, and the previous one is put back
    // afterwards.
    HCURSOR previous = SetCursor(LoadCursor(nullptr, MAKEINTRESOURCE(0x7F02)));
    LoadSettings();
    ReloadMenuHandlerMenuSettings();
    m_pAudioManagerPeer->NotifyReloadSettings();
    m_pRTPManagerPeer->NotifyReloadSettings();
    m_pSIPProtocolPeer->NotifyReloadSettings();
    // After the engine's own load, which forgets them.
    TellEngineCallFeatures();
    SetCursor(previous);
    break;
  }
  case 1:
    m_registered.clear();
    GetRegistrationInfo();
    m_pSIPProtocolPeer->NotifySettingsChanged();
    break;
  case 2:
    m_pCorvixPeer->NotifyReloadSettings();
    m_pSIPProtocolPeer->NotifySettingsChanged();
    break;
  case 3:
    NotifyMenuHandlerReloadMenuIniSettings();
    break;
  case 4:
    m_pPellamPeer->NotifyReloadSettings();
    break;
  default:
    break;
  }
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRequestShowHeadless(bool on) {
  if (m_bShuttingDown)
    return S_OK;
  // Going headless hides the dialogs, windows and tray icon before switching. Going visible
  // switches first and shows them in reverse order.
  if (on) {
    CloseAnyOpenDialogs();
    if (m_hMainWindow)
      ShowWindow(m_hMainWindow, SW_HIDE);
    ShowMessageAndMenuWindows(false);
    ShowSystemTrayIcon(false);
    QorSwitchToHeadless();
  } else {
    QorSwitchToVisible();
    ShowSystemTrayIcon(true);
    ShowMessageAndMenuWindows(true);
    if (m_hMainWindow)
      ShowWindow(m_hMainWindow, SW_SHOW);
  }
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRequestShowTuningWizard(bool show) {
  if (m_bShuttingDown)
    return S_OK;
  if (show)
    RequestAudioTuningWizard();
  else
    HideAudioTuningWizard();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyMenuLoaded() {
  // The flag is set even during shutdown; only the menu completion is skipped then.
  m_bMenusLoadedForDialogs = true;
  if (!m_bShuttingDown)
    MenuHandlerLoadMenuComplete();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyCalibrateAudioComplete(uint32_t level) {
  if (m_bShuttingDown)
    return S_OK;
  if (m_pMeters[0])
    m_pMeters[0]->SetTrianglePosition(level, true);
  NotifyRepaint(nullptr, false);
  ATWizNotifyCalibrateAudioComplete();
  return S_OK;
}

HRESULT CQorSIPUI::NotifyAllowTones(bool allow) {
  m_bAllowTones = allow;
  return S_OK;
}

HRESULT CQorSIPUI::NotifyMessagesAvailable(const char *text, bool flag) {
  if (!m_bShuttingDown)
    MessageWindowNotifyMessagesAvailable(text, flag);
  return S_OK;
}
HRESULT CQorSIPUI::NotifyRingTone(_GUID clip, const char *name) {
  if (!m_bShuttingDown && GetMenuHandler())
    GetMenuHandler()->NotifyRingTone(clip, name ? name : "");
  return S_OK;
}


// The user interface in its smallest form: a placeholder main window (none when
// headless) whose close ends the program; it binds to the main thread, answers
// every call and ticks every 450 ms.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"
#include "portability/msgqueue.h"

#include <map>

class CQorSIPUI : public CVsLifeTime, public IVsTimerSink, public IQorSMSManagerSink, public IQorSIPUI {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorSIPUI, IVsReference)
  VS_DECLARE_INTERFACE(CQorSIPUI, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorSIPUI, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorSIPUI, IQorSMSManagerSink)
  VS_DECLARE_INTERFACE(CQorSIPUI, IQorSIPUI)

 public:
  CQorSIPUI();
  ~CQorSIPUI() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  // Phase 1 fetches the peers, 2 starts the timer, 5 stops it and lets the peers go.
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IQorSMSManagerSink
  HRESULT OnMessageInfo(uint32_t, EMessageArea, EMessageState, int32_t, int32_t, bool, const char *, const char *, const char *) override { return S_OK; }
  HRESULT OnMessageSaved(uint32_t) override { return S_OK; }
  HRESULT OnMessageDeleted(uint32_t) override { return S_OK; }
  HRESULT OnMessageRead(uint32_t, EMessageArea, int32_t, int32_t, bool, const char *, const char *, const char *, const char *) override { return S_OK; }
  HRESULT OnSendSuccess(_GUID, uint32_t) override { return S_OK; }
  HRESULT OnSendFailure(_GUID) override { return S_OK; }
  HRESULT OnMoreMessagesToDeliver(bool) override { return S_OK; }
  HRESULT NotifyAddSMSDiagnosticInformation(const char *) override { return S_OK; }
  HRESULT OnMessageWaitingIndication(ESMSDCSMessageWaitingType, bool) override { return S_OK; }

  // IQorSIPUI
  HRESULT NotifyLineState(uint32_t line, uint32_t, IQorSIPProtocol::ESIPConnectionState state, bool) override;
  HRESULT NotifyLineMessage(uint32_t, IQorSIPUI::ELineMessage, const char *) override { return S_OK; }
  HRESULT NotifyLineHungUp(uint32_t line) override;
  HRESULT NotifyRequestLineSelect(uint32_t, bool) override { return S_OK; }
  HRESULT NotifyLineCallerID(uint32_t, const char *, const char *, const char *) override { return S_OK; }
  HRESULT NotifyUsingCodec(uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyRequestSettingsDialog() override { return S_OK; }
  HRESULT NotifyRequestAudioTuningWizard() override { return S_OK; }
  HRESULT NotifyRequestCustomLoginDialog() override { return S_OK; }
  HRESULT NotifyRequestProvisioningDialog() override { return S_OK; }
  // Without a window the diagnostics go to stderr.
  HRESULT NotifyAddDiagnosticInformation(const char *text) override;
  HRESULT NotifyProtocolShutdownOk() override { return S_OK; }
  // The first successful registration dials the number the program was started with.
  HRESULT NotifyRegister(IQorSIPUI::ERegistration result) override;
  HRESULT NotifyRegisterForProxyID(uint32_t, IQorSIPUI::ERegistration) override { return S_OK; }
  HRESULT NotifyCorvix(IQorSIPProtocol::ECorvixConnect) override { return S_OK; }
  HRESULT NotifyLevels(uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyEnableConferencing(bool) override { return S_OK; }
  HRESULT NotifyEnableConferencingForLine(uint32_t, bool) override { return S_OK; }
  HRESULT NotifySecureMode(uint32_t, IQorSIPProtocol::ESecureMode, const char *, const char *) override { return S_OK; }
  HRESULT NotifyAudioState(IQorSIPProtocol::ESIPAudioState) override { return S_OK; }
  HRESULT NotifyNATMode(bool, IQorSIPProtocol::ENATMode) override { return S_OK; }
  HRESULT NotifyMessagesAvailable(const char *, bool) override { return S_OK; }
  HRESULT NotifyProvisioningIniData(const char *) override { return S_OK; }
  HRESULT NotifyProvisioningSecurityJPG(void *, unsigned char *pixels) override {
    delete[] pixels;
    return S_OK;
  }
  HRESULT NotifyProvisioningAccountCreated(const char *, bool) override { return S_OK; }
  HRESULT NotifyUIEvent(uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyDialIfCanDial(bool) override { return S_OK; }
  HRESULT NotifyAllowTones(bool) override { return S_OK; }
  HRESULT NotifyActivateMenuIfNotActive() override { return S_OK; }
  HRESULT NotifyVirtualKeyDown(uint32_t, uint32_t, bool) override { return S_OK; }
  HRESULT NotifyVirtualKeyUp(uint32_t, uint32_t, bool) override { return S_OK; }
  HRESULT NotifyOffHook() override { return S_OK; }
  HRESULT NotifyOnHook() override { return S_OK; }
  HRESULT NotifyCustomLoginFailed(uint32_t) override { return S_OK; }
  HRESULT NotifyBalanceUpdated(const char *) override { return S_OK; }
  HRESULT NotifyCallRequested(uint32_t, uint32_t, const char *, const char *) override { return S_OK; }
  HRESULT NotifyReloadSettings() override { return S_OK; }
  HRESULT NotifyReloadSettingsByType(IQorSIPUI::EReloadSettingsType) override { return S_OK; }
  HRESULT NotifyRequestShowHeadless(bool) override { return S_OK; }
  HRESULT NotifyRequestShowTuningWizard(bool) override { return S_OK; }
  HRESULT NotifyMenuLoaded() override { return S_OK; }
  HRESULT NotifyCalibrateAudioComplete(uint32_t) override { return S_OK; }
  HRESULT NotifyMicrophoneTestState(bool) override { return S_OK; }
  HRESULT NotifyRingTone(_GUID, const char *) override { return S_OK; }
  HRESULT NotifyMWIInformation(uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) override { return S_OK; }

  // The placeholder window's procedure: a close request ends the program, a
  // number handed over by a second start is taken from WM_COPYDATA.
  static LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  HWND GetMainWindow() const { return m_hMainWindow; }

 private:
  void CreateMainWindow();
  void DestroyMainWindow();
  // The lowest line without a call on it (none or dial tone), 0 when all are busy.
  uint32_t FindFreeLine() const;

 protected:
  IQorSIPProtocol *m_pSIPProtocolPeer = nullptr;
  IQorAudioManager *m_pAudioManagerPeer = nullptr;
  IQorRTPManager *m_pRTPManagerPeer = nullptr;
  IQorHTTPCalls *m_pHTTPCallsPeer = nullptr;
  IQorCorvix *m_pCorvixPeer = nullptr;
  IQorPellam *m_pPellamPeer = nullptr;
  uint32_t m_dwTimer = 0;
  HWND m_hMainWindow = nullptr;
  // Each line's last reported state; a line hung up is gone from it.
  std::map<uint32_t, IQorSIPProtocol::ESIPConnectionState> m_mapLineStates;
};

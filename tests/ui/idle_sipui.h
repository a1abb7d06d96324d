// A user interface that answers every call with S_OK and does nothing:
// tests override the calls they route to the dialogs under test.
#pragma once

#include "interfaces/vsinterfaces.h"

// Implements every IQorSIPUI method with a fixed answer and no side effects. QueryInterface
// refuses every interface, the counting calls report constant values, and each notification
// ignores its arguments and returns S_OK. The class has no fields, so calls can arrive in any
// order. A test derives from it, overrides only the notifications it routes to the dialogs under
// test, and still gets a complete interface.
class CIdleSIPUI : public IQorSIPUI {
 public:
  // No interface is handed out: E_NOINTERFACE comes back and the out pointer is never written, so
  // a caller must not read it after this call.
  HRESULT QueryInterface(const _GUID &, void **) override { return E_NOINTERFACE; }
  // AddRef and Release always report one and never free the object, so whoever created it must
  // also destroy it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // Reference and Unreference follow the same rule: a constant count of one, and nothing is
  // released.
  LONG Reference() override { return 1; }
  LONG Unreference() override { return 1; }
  // Reports zero and deletes nothing, so the object outlives any request to delete itself.
  LONG SelfDelete() override { return 0; }
  // The file and line arguments of the debug variants are ignored, and both report zero.
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  // From here on, each notification discards its arguments and returns S_OK, so a sender sees
  // success and no state changes.
  HRESULT NotifyLineState(uint32_t, uint32_t, IQorSIPProtocol::ESIPConnectionState, bool) override { return S_OK; }
  HRESULT NotifyLineMessage(uint32_t, IQorSIPUI::ELineMessage, const char *) override { return S_OK; }
  HRESULT NotifyLineHungUp(uint32_t) override { return S_OK; }
  HRESULT NotifyRequestLineSelect(uint32_t, bool) override { return S_OK; }
  HRESULT NotifyLineCallerID(uint32_t, const char *, const char *, const char *) override { return S_OK; }
  HRESULT NotifyUsingCodec(uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyRequestSettingsDialog() override { return S_OK; }
  HRESULT NotifyRequestAudioTuningWizard() override { return S_OK; }
  HRESULT NotifyRequestCustomLoginDialog() override { return S_OK; }
  HRESULT NotifyRequestProvisioningDialog() override { return S_OK; }
  HRESULT NotifyAddDiagnosticInformation(const char *) override { return S_OK; }
  HRESULT NotifyProtocolShutdownOk() override { return S_OK; }
  HRESULT NotifyRegister(IQorSIPUI::ERegistration) override { return S_OK; }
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
  // Neither buffer pointer is read, kept or freed.
  HRESULT NotifyProvisioningSecurityJPG(void *, unsigned char *) override { return S_OK; }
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
  // The ring tone's GUID arrives by value and is discarded.
  HRESULT NotifyRingTone(_GUID, const char *) override { return S_OK; }
  HRESULT NotifyMWIInformation(uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyNamesUnresolvedForProxyID(uint32_t, bool) override { return S_OK; }
};

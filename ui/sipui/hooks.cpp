// The calls the phone window makes into the menus, the message, menu and
// diagnostics windows, the dialogs and the tuning wizard. Those pieces are
// built as separate classes; until they are wired in, each call here does
// nothing (or answers "not handled"), so the window works without them.
#include "ui/qorsipui.h"

void CQorSIPUI::InitSecondaryPieces() {}
void CQorSIPUI::DestroySecondaryPieces() {}
void CQorSIPUI::CreateSecondaryWindows() {}
void CQorSIPUI::DestroySecondaryWindows() {}
void CQorSIPUI::LoadSecondaryStaticSettings() {}
void CQorSIPUI::LoadDiagnosticsWindowSettings() {}
void CQorSIPUI::LoadDialogsUserInterface() {}
void CQorSIPUI::UnloadDialogsUserInterface() {}
void CQorSIPUI::ReloadMenuHandlerMenuSettings() {}
void CQorSIPUI::NotifyMenuHandlerReloadMenuIniSettings() {}
void CQorSIPUI::MenuHandlerLoadMenuComplete() {}
bool CQorSIPUI::IsMenuHandlerCallCommandAvailable() { return false; }
bool CQorSIPUI::OnMenuHandlerCheckCallButtonPressedHandled() { return false; }
void CQorSIPUI::NotifyMenuHandlerCallerID(uint32_t, const char *, const char *, const char *) {}
void CQorSIPUI::NotifyHandlerCallPlaced(uint32_t, const char *, const char *, const char *) {}
void CQorSIPUI::NotifyHandlerCallConnected(const char *) {}
void CQorSIPUI::NotifyHandlerCallHungUp(const char *) {}
void CQorSIPUI::OnSecondaryTick(uint64_t) {}
void CQorSIPUI::NotifySecondaryRepaint() {}
void CQorSIPUI::NotifySecondaryWindowEvent(uint32_t, uint32_t) {}
void CQorSIPUI::NotifyProvisioningDialogNATMode(int32_t mode) { m_nProvisioningNATMode = mode; }
void CQorSIPUI::MessageWindowNotifyMessagesAvailable(const char *, bool) {}
void CQorSIPUI::DiagnosticsAppend(const char *) {}
void CQorSIPUI::RequestAudioTuningWizard() {}
void CQorSIPUI::HideAudioTuningWizard() {}
void CQorSIPUI::ATWizNotifyLevels(uint32_t, uint32_t) {}
void CQorSIPUI::ATWizNotifyAudioState(int32_t) {}
void CQorSIPUI::ATWizNotifyCalibrateAudioComplete() {}
void CQorSIPUI::ShowMessageAndMenuWindows(bool) {}
void CQorSIPUI::RequestMinimizeTipDialog() {}
void CQorSIPUI::RequestDiagnosticsWindowToggle() {}
void CQorSIPUI::ShowCustomLoginDialog() {}
void CQorSIPUI::ShowSettingsPage() {}
bool CQorSIPUI::OnSecondaryWindowMessage(uint32_t, const MSG &, bool &) { return false; }
bool CQorSIPUI::OnSecondaryDialogMessage(uint32_t, const MSG &) { return false; }
void CQorSIPUI::LoadPreviouslyDialedNumbers() {}
void CQorSIPUI::SavePreviouslyDialedNumbers() {}

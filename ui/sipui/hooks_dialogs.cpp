// The calls the phone window makes into its dialogs and the audio tuning
// wizard. Empty until they are wired in.
#include "ui/qorsipui.h"

void CQorSIPUI::LoadDialogsUserInterface() {}
void CQorSIPUI::UnloadDialogsUserInterface() {}
void CQorSIPUI::NotifyProvisioningDialogNATMode(int32_t mode) { m_nProvisioningNATMode = mode; }
void CQorSIPUI::RequestAudioTuningWizard() {}
void CQorSIPUI::HideAudioTuningWizard() {}
void CQorSIPUI::ATWizNotifyLevels(uint32_t, uint32_t) {}
void CQorSIPUI::ATWizNotifyAudioState(int32_t) {}
void CQorSIPUI::ATWizNotifyCalibrateAudioComplete() {}
void CQorSIPUI::RequestMinimizeTipDialog() {}
void CQorSIPUI::ShowCustomLoginDialog() {}
void CQorSIPUI::ShowSettingsPage() {}
bool CQorSIPUI::OnSecondaryDialogMessage(uint32_t, const MSG &) { return false; }

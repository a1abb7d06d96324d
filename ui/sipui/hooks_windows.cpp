// The calls the phone window makes into its message, menu and diagnostics
// windows. Empty until those windows are wired in.
#include "ui/qorsipui.h"

void CQorSIPUI::CreateSecondaryWindows() {}
void CQorSIPUI::DestroySecondaryWindows() {}
void CQorSIPUI::LoadSecondaryStaticSettings() {}
void CQorSIPUI::LoadDiagnosticsWindowSettings() {}
void CQorSIPUI::OnSecondaryTick(uint64_t) {}
void CQorSIPUI::NotifySecondaryRepaint() {}
void CQorSIPUI::NotifySecondaryWindowEvent(uint32_t, uint32_t) {}
void CQorSIPUI::MessageWindowNotifyMessagesAvailable(const char *, bool) {}
void CQorSIPUI::DiagnosticsAppend(const char *) {}
void CQorSIPUI::ShowMessageAndMenuWindows(bool) {}
void CQorSIPUI::RequestDiagnosticsWindowToggle() {}
bool CQorSIPUI::OnSecondaryWindowMessage(uint32_t, const MSG &, bool &) { return false; }

// The calls the phone window makes into the menu handler (menus, call
// history, phone book). Empty until the handler is wired in.
#include "ui/qorsipui.h"

void CQorSIPUI::InitSecondaryPieces() {}
void CQorSIPUI::DestroySecondaryPieces() {}
void CQorSIPUI::ReloadMenuHandlerMenuSettings() {}
void CQorSIPUI::NotifyMenuHandlerReloadMenuIniSettings() {}
void CQorSIPUI::MenuHandlerLoadMenuComplete() {}
bool CQorSIPUI::IsMenuHandlerCallCommandAvailable() { return false; }
bool CQorSIPUI::OnMenuHandlerCheckCallButtonPressedHandled() { return false; }
void CQorSIPUI::NotifyMenuHandlerCallerID(uint32_t, const char *, const char *, const char *) {}
void CQorSIPUI::NotifyHandlerCallPlaced(uint32_t, const char *, const char *, const char *) {}
void CQorSIPUI::NotifyHandlerCallConnected(const char *) {}
void CQorSIPUI::NotifyHandlerCallHungUp(const char *) {}

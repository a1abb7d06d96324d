/*
 * Makes the networking library a module. It registers the library's message and result tables and
 * ties process entry and exit to the counted VsNetInitialize and VsNetUninitialize. It also keeps
 * one process-wide module pointer, held atomically, which each Run overload passes to
 * VsInternalRun.
 */
#include "net/vsnetmodule.h"

#include "net/vssocket.h"

#include <atomic>

namespace {
std::atomic<CVsNetModule *> g_netModule{nullptr};
}

CVsNetModule::CVsNetModule() { SetTables(VsGetCVsNetModuleHRESULTMap(), VsGetCVsNetModuleStringMap()); }

// Entry succeeds only when the socket layer started, that is when VsNetInitialize returns 0.
bool CVsNetModule::OnProcessEntry() { return VsNetInitialize() == 0; }

void CVsNetModule::OnProcessExit() { VsNetUninitialize(); }

CVsNetModule *VsGetCVsNetModule() { return g_netModule.load(); }

void VsSetCVsNetModule(CVsNetModule *module) { g_netModule.store(module); }

int CVsNetModuleRun() {
  // Every Run overload returns -1 without running anything while no module has been set.
  CVsNetModule *module = VsGetCVsNetModule();
  if (!module)
    return -1;
  return VsInternalRun(module, 0, static_cast<char **>(nullptr), false);
}

int CVsNetModuleRun(int count, char **arguments) {
  CVsNetModule *module = VsGetCVsNetModule();
  return module ? VsInternalRun(module, count, arguments, false) : -1;
}

int CVsNetModuleRun(int count, wchar_t **arguments) {
  CVsNetModule *module = VsGetCVsNetModule();
  return module ? VsInternalRun(module, count, arguments, false) : -1;
}

int CVsNetModuleRun(int count, const char *commandLine) {
  CVsNetModule *module = VsGetCVsNetModule();
  return module ? VsInternalRun(module, count, commandLine, false) : -1;
}

int CVsNetModuleRun(int count, const wchar_t *commandLine) {
  CVsNetModule *module = VsGetCVsNetModule();
  return module ? VsInternalRun(module, count, commandLine, false) : -1;
}

/*
 * Holds the process-wide codec module pointer and the two table pointers the module reads, and
 * sends every run entry point to VsInternalRun. The application fills the map pointers through the
 * addresses that the two map getters return. The constructor copies them into the module with
 * SetTables, and OnProcessEntry copies them again, so maps stored after construction still reach
 * the module before VsCodecInitialize runs. OnProcessExit undoes that initialization.
 */
#include "media/codecmodule/vscodecmodule.h"

#include "media/codecmodule/vscodec.h"

#include <atomic>

namespace {
// Stored and read atomically, so a module set on one thread is seen whole by another; storing only
// copies the pointer.
std::atomic<CVsCodecModule *> g_codecModule{nullptr};
const STVsModuleHResult *g_pCodecHResultMap = nullptr;
const STVsModuleString *g_pCodecStringMap = nullptr;
}  // namespace

CVsCodecModule::CVsCodecModule() { SetTables(g_pCodecHResultMap, g_pCodecStringMap); }

bool CVsCodecModule::OnProcessEntry() {
  // The maps may have been handed in after construction.
  SetTables(g_pCodecHResultMap, g_pCodecStringMap);
  return VsCodecInitialize();
}

void CVsCodecModule::OnProcessExit() { VsCodecUninitialize(); }

CVsCodecModule *VsGetCVsCodecModule() { return g_codecModule.load(); }

CVsCodecModule *VsSetCVsCodecModule(CVsCodecModule *module) {
  g_codecModule.store(module);
  return module;
}

const STVsModuleHResult **VsGetCVsCodecModuleHRESULTMap() { return &g_pCodecHResultMap; }
const STVsModuleString **VsGetCVsCodecModuleStringMap() { return &g_pCodecStringMap; }

int CVsCodecModuleRun() {
  CVsCodecModule *module = VsGetCVsCodecModule();
  // This overload checks for a null module itself and passes no arguments: a count of 0 and a null
  // argument vector.
  return module ? VsInternalRun(module, 0, static_cast<char **>(nullptr), false) : -1;
}

// VsInternalRun answers -1 itself for a null module.
int CVsCodecModuleRun(int count, char **arguments) {
  return VsInternalRun(VsGetCVsCodecModule(), count, arguments, false);
}
int CVsCodecModuleRun(int count, wchar_t **arguments) {
  return VsInternalRun(VsGetCVsCodecModule(), count, arguments, false);
}
int CVsCodecModuleRun(int count, const char *commandLine) {
  return VsInternalRun(VsGetCVsCodecModule(), count, commandLine, false);
}
int CVsCodecModuleRun(int count, const wchar_t *commandLine) {
  return VsInternalRun(VsGetCVsCodecModule(), count, commandLine, false);
}

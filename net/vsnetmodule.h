// The networking library as a module: its message table and its counted
// start and stop of the platform's socket layer.
#pragma once

#include "foundation/vsmodule.h"

class CVsNetModule : public CVsModuleBase {
 public:
  CVsNetModule();
  ~CVsNetModule() override = default;
  bool OnProcessEntry() override;
  void OnProcessExit() override;
};

CVsNetModule *VsGetCVsNetModule();
void VsSetCVsNetModule(CVsNetModule *module);
int CVsNetModuleRun();
int CVsNetModuleRun(int count, char **arguments);
int CVsNetModuleRun(int count, wchar_t **arguments);
int CVsNetModuleRun(int count, const char *commandLine);
int CVsNetModuleRun(int count, const wchar_t *commandLine);

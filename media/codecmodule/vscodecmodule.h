// The codec library as a module. Its result-code and message maps start empty;
// the application hands them in through the two map-pointer addresses.
#pragma once

#include "foundation/vserror.h"
#include "foundation/vsmodule.h"
#include "foundation/vsstring.h"

class CVsCodecModule : public CVsModuleBase {
 public:
  CVsCodecModule();
  bool OnProcessEntry() override;
  void OnProcessExit() override;
};

CVsCodecModule *VsGetCVsCodecModule();
CVsCodecModule *VsSetCVsCodecModule(CVsCodecModule *module);
const STVsModuleHResult **VsGetCVsCodecModuleHRESULTMap();
const STVsModuleString **VsGetCVsCodecModuleStringMap();

// Run the stored module's OnRun with the arguments as given; -1 when no module is stored.
int CVsCodecModuleRun();
int CVsCodecModuleRun(int count, char **arguments);
int CVsCodecModuleRun(int count, wchar_t **arguments);
int CVsCodecModuleRun(int count, const char *commandLine);
int CVsCodecModuleRun(int count, const wchar_t *commandLine);

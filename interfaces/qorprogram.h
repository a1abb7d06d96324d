// What the components ask of the program they run in. The program's module
// implements it and registers itself while it exists; components below the
// program reach it through QorGetProgram() and never include the module.
#pragma once

#include "foundation/vsstring.h"
#include "portability/msgqueue.h"
#include "portability/win32types.h"

class IQorProgram {
 public:
  // Posts WM_QUIT to the main thread; any thread may call it.
  virtual void Shutdown() = 0;
  // The number given on the command line, once; empty afterwards.
  virtual CVsString GetCommandLinePhoneNumberAndClearIt() = 0;
  // The number of a hand-over record from a second start, or empty.
  virtual CVsString UnpackCommandLinePhoneNumber(const COPYDATASTRUCT *record) = 0;
  virtual HANDLE CreateMutexNow() = 0;
  // Deletes the per-user settings key with everything below it.
  virtual void CleanRegistrySettings() = 0;
  virtual HWND GetUIThreadHiddenWindow() const = 0;
  virtual HANDLE GetInstance() = 0;
  virtual CVsString GetModuleFilePath() = 0;
  virtual int GetShowCommand() = 0;

 protected:
  ~IQorProgram() = default;
};

// The running program, or null (a component under test has none).
IQorProgram *QorGetProgram();
void QorSetProgram(IQorProgram *program);

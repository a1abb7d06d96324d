// Module objects: the executable and each library it contains, with their
// set-up, command-line arguments, process entry and exit, and result tables.
#pragma once

#include "foundation/vserror.h"
#include "foundation/vsreference.h"
#include "foundation/vsstring.h"

#define SW_SHOW 5

class CVsModuleBase : public CVsReference {
 public:
  CVsModuleBase();
  ~CVsModuleBase() override;

  virtual HANDLE GetInstance() { return m_hInstance; }
  virtual HANDLE GetModule() { return m_hModule; }
  virtual CVsString GetModuleFilePath() { return m_cModuleFilePath; }
  virtual CVsString GetApplicationInstanceName();
  virtual void SetApplicationInstanceName(const char *name);
  virtual bool IsDll() { return m_bDll && !m_bLibrary; }
  virtual bool IsExe() { return !m_bDll && !m_bLibrary; }
  virtual bool IsLibrary() { return m_bLibrary; }
  virtual bool IsService() { return false; }
  virtual int GetShowCommand() { return m_nShowCommand; }
  virtual int OnRun(int count, char **arguments);
  virtual bool OnProcessEntry() { return true; }
  virtual void OnProcessExit() {}
  virtual void OnDllThreadAttach() {}
  virtual void OnDllThreadDetach() {}
  virtual const char *GetAlternateErrorSinkRegistryKeyLoadLocation() { return nullptr; }
  virtual bool InternalCreateDestroyLibrary(bool create, bool second);

  // The running executable; its path is that of the program file.
  void InternalSetupStandardExe();
  void InternalSetupWinMainExe(HANDLE instance, const char *commandLine, int showCommand);
  void InternalSetupDll(HANDLE handle);
  void InternalSetupLib(HANDLE instance, HANDLE module, const char *path);
  // Splits the text in place into arguments (a null text counts as empty).
  void InternalParseCommandLine(const char *text, bool skipFirst);
  int InternalRun();
  int InternalRun(int count, char **arguments);
  bool InternalProcessEntry();
  bool InternalProcessExit();
  void InternalDllThreadAttach() { OnDllThreadAttach(); }
  void InternalDllThreadDetach() { OnDllThreadDetach(); }
  void SetAlternateErrorSinkRegistryKeyLoadLocation(const char *keyPath);

  int GetArgumentCount() const { return m_nArgc; }
  char **GetArguments() const { return m_ppArgv; }
  void SetTables(const STVsModuleHResult *hresults, const STVsModuleString *strings) {
    m_pHResultMap = hresults;
    m_pStringMap = strings;
  }
  const STVsModuleHResult *GetHResultMap() const { return m_pHResultMap; }
  const STVsModuleString *GetStringMap() const { return m_pStringMap; }

 protected:
  void FreeArguments();

  HANDLE m_hInstance;
  HANDLE m_hModule;
  CVsString m_cModuleFilePath;
  bool m_bDll = false;
  bool m_bLibrary = false;
  int m_nShowCommand = SW_SHOW;
  int m_nArgc = 0;
  char **m_ppArgv = nullptr;
  char *m_pArgBuffer = nullptr;
  bool m_bSkipFirst = false;
  const STVsModuleHResult *m_pHResultMap = nullptr;
  const STVsModuleString *m_pStringMap = nullptr;
};

// Copies the arguments, runs OnRun with them (without the first when
// skipFirst is set and there is one), frees the copies. -1 for a null module
// or when memory fails.
int VsInternalRun(CVsModuleBase *module, int count, char **arguments, bool skipFirst);
int VsInternalRun(CVsModuleBase *module, int count, wchar_t **arguments, bool skipFirst);
int VsInternalRun(CVsModuleBase *module, int count, const char *commandLine, bool skipFirst);
int VsInternalRun(CVsModuleBase *module, int count, const wchar_t *commandLine, bool skipFirst);

// The foundation library's own module.
class CVsUtilsModule : public CVsModuleBase {
 public:
  bool OnProcessEntry() override;
  void OnProcessExit() override;
  void OnDllThreadDetach() override;
};

CVsUtilsModule *VsGetCVsUtilsModule();
// Also tells the error stack where the module tables and instance name are.
void VsSetCVsUtilsModule(CVsUtilsModule *module);
int CVsUtilsModuleRun();
int CVsUtilsModuleRun(int count, char **arguments);
int CVsUtilsModuleRun(int count, wchar_t **arguments);
int CVsUtilsModuleRun(int count, const char *commandLine);
int CVsUtilsModuleRun(int count, const wchar_t *commandLine);
void VsExitPoint();

CVsString VsInternalGetApplicationInstanceName();
void VsInternalSetApplicationInstanceName(const char *name);

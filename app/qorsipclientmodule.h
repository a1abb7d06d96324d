// The program's module object: command line, single instance, settings load,
// the eight components on their threads, their lifetime phases, the main
// message loop and the orderly shut-down.
#pragma once

#include "app/interfaces/qorprogram.h"
#include "app/interfaces/qorservices.h"
#include "app/interfaces/vsdeclare.h"
#include "app/qorcommandline.h"
#include "foundation/vsmodule.h"
#include "foundation/vstimer.h"
#include "portability/msgqueue.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CQorSIPProtocol;
class CQorCodecManager;
class CQorAudioManager;
class CQorSIPUI;
class CQorHTTPCalls;
class CQorRTPManager;
class CQorCorvix;
class CQorPellam;
class CVsNetModule;
class CVsCodecModule;
class CQorSingleInstance;

// Exit status of the program.
enum EQorExitStatus {
  eQorExitOk = 0,             // ran and stopped, handed over to the running phone, or chose a language
  eQorExitPanic = 1,          // the platform layer could not start (it says "Panic: ")
  eQorExitCommandLine = 2,    // an argument was refused
  eQorExitSettings = 3,       // the settings could not be loaded
  eQorExitStart = 4,          // the components or the process entry failed
  eQorExitHandOver = 5,       // another instance runs, but it did not take the number
};

class CQorSIPClientModule : public CVsModuleBase, public IVsTimerSink, public IQorProgram {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorSIPClientModule, IVsReference)
  VS_DECLARE_INTERFACE(CQorSIPClientModule, IVsTimerSink)

 public:
  CQorSIPClientModule();
  ~CQorSIPClientModule() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsModuleBase::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsModuleBase::AddRef(); }
  ULONG Release() override { return CVsModuleBase::Release(); }
  LONG Reference() override { return CVsModuleBase::Reference(); }
  LONG Unreference() override { return CVsModuleBase::Unreference(); }
  LONG SelfDelete() override { return CVsModuleBase::SelfDelete(); }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }

  // The whole run, with the arguments after the program name; the exit status.
  int OnRun(int count, char **arguments) override;
  const char *GetAlternateErrorSinkRegistryKeyLoadLocation() override;
  bool InternalCreateDestroyLibrary(bool create, bool clearOnly) override;
  virtual CVsString GetWindowClassName();
  virtual void OnStopService();
  // The module sets no time-out of its own.
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  bool RegisterComponents();
  void UnregisterComponents();
  // Posts WM_QUIT to the main thread; any thread may call it.
  void Shutdown() override;

  CVsString GetCommandLinePhoneNumberAndClearIt() override;
  // A second start: hands the number (possibly none) to the running instance,
  // which raises its window. True when the running instance took it.
  bool SendCommandLinePhoneNumberToOtherInstance();
  // The number of a hand-over record, or empty (see QorUnpackPhoneNumber).
  CVsString UnpackCommandLinePhoneNumber(const COPYDATASTRUCT *record) override;
  HANDLE CreateMutexNow() override;
  // Deletes the override key with everything below it; a key outside
  // SOFTWARE\ is never deleted.
  void CleanRegistrySettings() override;
  void DoLanguageDialog();
  bool RegisterHiddenWindow();
  void UnregisterHiddenWindow();
  HWND GetUIThreadHiddenWindow() const override { return m_hUIThreadWindow; }
  HANDLE GetInstance() override { return CVsModuleBase::GetInstance(); }
  CVsString GetModuleFilePath() override { return CVsModuleBase::GetModuleFilePath(); }
  int GetShowCommand() override { return CVsModuleBase::GetShowCommand(); }
  HWND GetHiddenWindow() const { return m_hHiddenWindow; }
  UINT GetInterInstanceMessage() const { return m_uInterInstanceMessage; }
  CVsString GetOverrideKeyPath();
  // The main thread's queue: a hand-over from another start, as the
  // listening thread posted it (wParam length, lParam the text).
  void ReceiveHandOver(const MSG &msg);

 private:
  // On the main thread: the components take up the provider's settings.
  void ApplyDownloadedSettings();
  void Init();
  void Destroy();
  int Run(int count, char **arguments);

  CVsUtilsModule *m_pUtilsModule = nullptr;
  CVsNetModule *m_pNetModule = nullptr;
  CVsCodecModule *m_pCodecModule = nullptr;
  std::recursive_mutex m_lock;
  CQorSIPProtocol *m_pSIPProtocol = nullptr;
  CQorCodecManager *m_pCodecManager = nullptr;
  CQorAudioManager *m_pAudioManager = nullptr;
  CQorSIPUI *m_pSIPUI = nullptr;
  CQorHTTPCalls *m_pHTTPCalls = nullptr;
  CQorRTPManager *m_pRTPManager = nullptr;
  CQorCorvix *m_pCorvix = nullptr;
  CQorPellam *m_pPellam = nullptr;
  CVsTimer::CVsTimerThread *m_pTickThread = nullptr;
  uint32_t m_dwTimeoutId = 0;
  DWORD m_dwMainThreadId = 0;
  bool m_bLanguageOnly = false;
  HWND m_hUIThreadWindow = nullptr;
  HWND m_hHiddenWindow = nullptr;
  WORD m_wClassAtom = 0;
  std::string m_cMutexName;
  HANDLE m_hExtraMutex = nullptr;
  HANDLE m_hInstanceMutex = nullptr;
  std::string m_cCommandLineNumber;
  UINT m_uInterInstanceMessage = 0;
  std::unique_ptr<CQorSingleInstance> m_pInstance;
  // Fetches the provider's settings while the phone starts; the main thread
  // reloads the components when the text arrives.
  std::thread m_tSettingsDownload;
  UINT m_uSettingsDownloadedMessage = 0;
};

CQorSIPClientModule *VsGetCQorSIPClientModule();
void VsSetCQorSIPClientModule(CQorSIPClientModule *module);
// The module's result-code and string tables (both empty).
const STVsModuleHResult *VsGetCQorSIPClientModuleHRESULTMap();
const STVsModuleString *VsGetCQorSIPClientModuleStringMap();

// The program: start-up of the layer, the module's run and an exit that writes
// the registry file first. Does not return.
[[noreturn]] void QorRunProgram(int argc, char **argv);

// The program's module object: command line, single instance, settings load,
// the eight components on their threads, their lifetime phases, the main
// message loop and the orderly shut-down.
#pragma once

#include "interfaces/qorprogram.h"
#include "interfaces/qorservices.h"
#include "interfaces/vsdeclare.h"
#include "app/qorcommandline.h"
#include "foundation/vsmodule.h"
#include "foundation/vstimer.h"
#include "web/httpfetch.h"
#include "portability/msgqueue.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>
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
  eQorExitNotSaved = 6,       // ran, but the settings file could not be written at the end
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
  // On the main thread: delivers the hand-overs that wait, once the user
  // interface runs. Any loop may call it (the main loop, a dialog's loop
  // through the hidden window).
  void TakeHandOvers();
  UINT GetSettingsDownloadedMessage() const { return m_uSettingsDownloadedMessage; }
  // On the main thread, once the settings download ended: applies what
  // arrived and tells the user interface the provider's settings are in.
  void TakeDownloadedSettings();
  // Any thread (the signal watcher): asks for the orderly stop that closing
  // the window starts. Every modal loop ends unanswered first (a message box
  // holds the main thread outside any queue) and none opens after; the loop
  // outside them takes the stop. mainThread gets WM_QUIT while the hidden
  // window does not exist yet.
  static void RequestStop(DWORD mainThread);
  // On the main thread: the user interface closes as for its close button
  // (hang up, unregister, bounded in time); before it runs, the loop ends.
  void StopAsForClose();

 private:
  // On the main thread: the components take up the provider's settings.
  void ApplyDownloadedSettings();
  void Init();
  void Destroy();
  int Run(int count, char **arguments);
  // On the listening thread: queues a hand-over, wakes the main thread and
  // waits a bounded time for it to be taken; false when it was not.
  bool QueueHandOver(const std::string &data, DWORD mainThread);
  void DeliverHandOver(const std::string &data);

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
  // Hand-overs waiting for the main thread; guarded by m_handOverLock.
  struct THandOver {
    std::string data;
    bool taken = false;
  };
  std::mutex m_handOverLock;
  std::condition_variable m_handOverTaken;
  std::deque<std::shared_ptr<THandOver>> m_handOvers;
  bool m_bTakingHandOvers = false;
  bool m_bHandOversEnded = false;  // the loop has ended: nothing is taken any more
  bool m_bRunning = false;  // main thread only: the components run and the loop takes messages
  // Fetches the provider's settings while the phone starts; the main thread
  // reloads the components when the text arrives.
  std::thread m_tSettingsDownload;
  CQorHTTPCancel m_cSettingsDownloadCancel;
  enum ESettingsDownload { eDownloadRunning, eDownloadArrived, eDownloadFailed, eDownloadTaken };
  std::atomic<int> m_nSettingsDownload{eDownloadRunning};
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

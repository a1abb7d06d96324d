// The program's module object.
#include "app/qorsipclientmodule.h"

#include "app/qorsingleinstance.h"
#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vsfile.h"
#include "foundation/vspath.h"
#include "foundation/vsproxy.h"
#include "foundation/vsregistry.h"
#include "media/codecmodule/vscodecmodule.h"
#include "media/audio/qoraudiomanager.h"
#include "media/qorcodecmanager.h"
#include "media/qorrtpmanager.h"
#include "nat/qorcorvix.h"
#include "net/vsnetmodule.h"
#include "playlist/qorpellam.h"
#include "portability/dialog.h"
#include "portability/file.h"
#include "portability/gdi.h"
#include "portability/registry.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/window.h"
#include "sip/engine/qorsipprotocol.h"
#include "ui/qorsipui.h"
#include "web/qorhttpcalls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kHiddenWindowClass[] = "QorSIPClientHiddenWindowClass";
const char kMainWindowClass[] = "QorSIPClientWndProcClass";
const char kInstanceMutexName[] = "QorSIPClientF0446FF90C2C4f479BADDD7B959E0E55";
const char kErrorSinkKey[] = "SOFTWARE\\OndrelNetworksInc\\Fenwa\\ErrorSink";
// How long a second start waits for the running one to take its number, and
// how long the running one waits for its main thread to take it (less, so a
// late take is never done after the sender gave up). A busy machine can keep
// a starting phone's main thread from its queue for seconds; the number must
// not be lost for that.
const int kHandOverTimeoutMs = 30000;
const int kHandOverTakeMs = 25000;
// How often the waiting hand-over wakes the main thread again: a wake that
// came before the user interface could take it is not lost.
const int kHandOverWakeMs = 500;

std::atomic<CQorSIPClientModule *> g_module{nullptr};
// The module's hidden window while it exists: other threads post to it, so
// that the main thread gets the message also inside a dialog's own loop.
std::atomic<HWND> g_hiddenWindow{nullptr};
// Posted to the hidden window: stop as closing the window does.
const UINT kStopMessage = WM_USER + 0x3F1;
const STVsModuleHResult kHResults[] = {{0, 0}};
const STVsModuleString kStrings[] = {{0, nullptr}};

// A question or notice for the user. There are no message boxes on this
// platform yet: the text goes to standard error and nothing counts as "Yes".
// A message box when the window layer runs; headless or without GTK the
// question goes to standard error and counts as no answer.
int AskUser(const char *text, const char *caption, UINT type) {
  if (!QorIsRunningHeadless() && WindowLayerHasGtk())
    return MessageBox(nullptr, text, caption, type);
  fprintf(stderr, "%s: %s\n", caption, text);
  return 0;
}

LRESULT HiddenWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CQorSIPClientModule *module = g_module.load();
  if (module && message == module->GetInterInstanceMessage()) {
    module->TakeHandOvers();
    return 0;
  }
  if (module && message == module->GetSettingsDownloadedMessage()) {
    module->TakeDownloadedSettings();
    return 0;
  }
  if (module && message == kStopMessage) {
    module->StopAsForClose();
    return 0;
  }
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  VsDispatchWorkMessage(msg);
  return DefWindowProc(hwnd, message, wParam, lParam);
}

template <class T>
void CreateLibrary(T *&slot, void (*store)(T *), CQorSIPClientModule *owner, const STVsModuleHResult *hresults,
                   const STVsModuleString *strings, bool &stop) {
  if (stop)
    return;
  T *library = new (std::nothrow) T();
  if (!library) {
    stop = true;
    return;
  }
  slot = library;
  store(library);
  if (hresults || strings)
    library->SetTables(hresults, strings);
  library->InternalSetupLib(owner->GetInstance(), owner->GetModule(), owner->GetModuleFilePath());
  if (!library->InternalProcessEntry())
    stop = true;
}

template <class T>
void DestroyLibrary(T *&slot, void (*store)(T *)) {
  if (!slot)
    return;
  slot->InternalProcessExit();
  delete slot;
  store(nullptr);
  slot = nullptr;
}

void StoreCodecModule(CVsCodecModule *module) { VsSetCVsCodecModule(module); }

void ReportRefusedCommandLine(const TQorCommandLine &line) {
  if (!line.help)
    fprintf(stderr, "fenwa: %s\n", line.error.c_str());
  fputs(QorUsageText(), stderr);
}

// Binds every registration helper of a component to its thread.
template <class T>
void Bind(T *component, DWORD threadId) {
  if (component)
    VsRegisterChain(component->m_pRegisterChain, nullptr, threadId, component);
}
template <class T>
void Unbind(T *component) {
  if (component)
    VsUnregisterChain(component->m_pRegisterChain);
}
template <class T>
void ReleaseComponent(T *&component) {
  if (component)
    component->Unreference();
  component = nullptr;
}

}  // namespace

CQorSIPClientModule *VsGetCQorSIPClientModule() { return g_module.load(); }
void VsSetCQorSIPClientModule(CQorSIPClientModule *module) {
  g_module.store(module);
  QorSetProgram(module);
}
const STVsModuleHResult *VsGetCQorSIPClientModuleHRESULTMap() { return kHResults; }
const STVsModuleString *VsGetCQorSIPClientModuleStringMap() { return kStrings; }

CQorSIPClientModule::CQorSIPClientModule()
    : VS_DECLARED(CQorSIPClientModule, IVsReference), VS_DECLARED(CQorSIPClientModule, IVsTimerSink) {
  Init();
}

CQorSIPClientModule::~CQorSIPClientModule() { Destroy(); }

// Nothing here seeds the C library's generator: values that must not be
// guessed come from the kernel (getrandom), never from rand().
void CQorSIPClientModule::Init() {
  m_pSIPProtocol = nullptr;
  m_pCodecManager = nullptr;
  m_pAudioManager = nullptr;
  m_pSIPUI = nullptr;
  m_pHTTPCalls = nullptr;
  m_pRTPManager = nullptr;
  m_pCorvix = nullptr;
  m_pPellam = nullptr;
  m_pTickThread = nullptr;
  m_dwTimeoutId = 0;
  m_dwMainThreadId = 0;
  m_hUIThreadWindow = nullptr;
  m_hExtraMutex = nullptr;
  m_bLanguageOnly = false;
  QorSwitchToVisible();
  m_uInterInstanceMessage = RegisterWindowMessage(QOR_INTER_INSTANCE_NAME);
  m_uSettingsDownloadedMessage = RegisterWindowMessage("Fenwa settings downloaded");
}

void CQorSIPClientModule::Destroy() {}

const char *CQorSIPClientModule::GetAlternateErrorSinkRegistryKeyLoadLocation() { return kErrorSinkKey; }

CVsString CQorSIPClientModule::GetWindowClassName() { return CVsString(kHiddenWindowClass); }

void CQorSIPClientModule::OnStopService() { Shutdown(); }

HRESULT CQorSIPClientModule::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

bool CQorSIPClientModule::InternalCreateDestroyLibrary(bool create, bool clearOnly) {
  if (create) {
    m_pUtilsModule = nullptr;
    m_pNetModule = nullptr;
    m_pCodecModule = nullptr;
  }
  if (clearOnly)
    return true;
  if (create) {
    bool stop = false;
    CreateLibrary(m_pUtilsModule, VsSetCVsUtilsModule, this, VsGetCVsUtilsModuleHRESULTMap(),
                  VsGetCVsUtilsModuleStringMap(), stop);
    CreateLibrary(m_pNetModule, VsSetCVsNetModule, this, nullptr, nullptr, stop);
    CreateLibrary(m_pCodecModule, StoreCodecModule, this, *VsGetCVsCodecModuleHRESULTMap(),
                  *VsGetCVsCodecModuleStringMap(), stop);
  } else {
    DestroyLibrary(m_pCodecModule, StoreCodecModule);
    DestroyLibrary(m_pNetModule, VsSetCVsNetModule);
    DestroyLibrary(m_pUtilsModule, VsSetCVsUtilsModule);
  }
  return true;
}

// ---- The run ------------------------------------------------------------------------------

namespace {
// A stop asked before the main loop ran: the start goes no further.
bool StoppedBeforeRunning() {
  if (!ModalLoopsEnded())
    return false;
  fprintf(stderr, "fenwa: stopped before the phone ran\n");
  return true;
}
}  // namespace

int CQorSIPClientModule::OnRun(int count, char **arguments) {
  int result = Run(count, arguments);
  if (m_hExtraMutex)
    CloseHandle(m_hExtraMutex);
  m_hExtraMutex = nullptr;
  if (m_pInstance)
    m_pInstance->Release();
  return result;
}

int CQorSIPClientModule::Run(int count, char **arguments) {
  if (g_bHasLoadedErrorSink)
    VsOutputDebug("Fenwa starting", __FILE__, __LINE__);

  TQorCommandLine line;
  if (!QorParseCommandLine(count, arguments, line)) {
    ReportRefusedCommandLine(line);
    return eQorExitCommandLine;
  }
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_cMutexName = line.mutexName;
    m_cCommandLineNumber = line.number;
  }
  if (!line.keyPath.empty())
    QorSettingsStore().SetOverrideKeyPath(line.keyPath.c_str());
  if (line.headless)
    QorSwitchToHeadless();
  m_bLanguageOnly = line.languageOnly;

  DoLanguageDialog();
  if (m_bLanguageOnly || StoppedBeforeRunning())
    return eQorExitOk;

  // The layer's named mutexes mean nothing beyond this process; the lock
  // beside the registry file is what keeps a second start out.
  SetLastError(0);
  m_hInstanceMutex = CreateMutex(nullptr, 0, kInstanceMutexName);
  if (!m_pInstance)
    m_pInstance.reset(new CQorSingleInstance());
  switch (m_pInstance->Acquire()) {
  case CQorSingleInstance::eAlreadyRunning:
    return SendCommandLinePhoneNumberToOtherInstance() ? eQorExitOk : eQorExitHandOver;
  case CQorSingleInstance::eFailed:
    return eQorExitStart;
  case CQorSingleInstance::eFirst:
    break;
  }
  DWORD mainThread = GetCurrentThreadId();
  m_pInstance->StartListening([this, mainThread](const std::string &data) { return QueueHandOver(data, mainThread); });

  QorSettingsStore().SetQuestionHandler(AskUser);
  if (!QorSettingsStore().LoadStaticSettings() || !QorNetworkSettings().LoadSettings()) {
    // A question the stop closed was not answered: the start ends as a stop.
    if (StoppedBeforeRunning())
      return eQorExitOk;
    fprintf(stderr, "fenwa: the settings could not be loaded\n");
    return eQorExitSettings;
  }

  // The window and the accounts never wait for the provider's server.
  // The notice goes to the hidden window, which a dialog's own loop serves
  // too; the flag keeps a notice that came before the loop ran.
  UINT downloaded = m_uSettingsDownloadedMessage;
  m_tSettingsDownload = std::thread([this, mainThread, downloaded] {
    auto fetch = [this](const CVsString &url, std::string &text) {
      return QorLoadHTTPText(url, text, &m_cSettingsDownloadCancel);
    };
    // A failed or skipped download is news too: the phone waits for it
    // before it dials the number it was started with.
    m_nSettingsDownload = QorSettingsStore().DownloadSettings(fetch) ? eDownloadArrived : eDownloadFailed;
    HWND wake = g_hiddenWindow.load();
    if (!wake || !PostMessage(wake, downloaded, 0, 0))
      PostThreadMessage(mainThread, downloaded, 0, 0);
  });

  RegisterHiddenWindow();
  int result = eQorExitStart;
  if (RegisterComponents()) {
    fprintf(stderr, "fenwa: running\n");
    {
      std::lock_guard<std::mutex> g(m_handOverLock);
      m_bTakingHandOvers = true;
    }
    m_bRunning = true;
    TakeHandOvers();
    TakeDownloadedSettings();
    MSG msg;
    for (;;) {
      BOOL got = GetMessage(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1)
        break;
      // A work message runs the thread's after-work hook itself.
      if (!msg.hwnd && msg.message == m_uInterInstanceMessage) {
        TakeHandOvers();
      } else if (!msg.hwnd && msg.message == m_uSettingsDownloadedMessage) {
        TakeDownloadedSettings();
      } else if (VsDispatchWorkMessage(msg)) {
        continue;
      } else {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
      VsRunWorkDoneHooks();
    }
    result = eQorExitOk;
    m_bRunning = false;
    // Closing does not wait for the provider's server.
    m_cSettingsDownloadCancel.Cancel();
    {
      std::lock_guard<std::mutex> g(m_handOverLock);
      m_bTakingHandOvers = false;
      m_bHandOversEnded = true;
    }
    UnregisterComponents();
    fprintf(stderr, "fenwa: stopped\n");
  } else {
    fprintf(stderr, "fenwa: the components could not be started\n");
  }
  UnregisterHiddenWindow();
  m_cSettingsDownloadCancel.Cancel();
  if (m_tSettingsDownload.joinable())
    m_tSettingsDownload.join();
  return result;
}

void CQorSIPClientModule::ApplyDownloadedSettings() {
  if (!m_pSIPUI)
    return;
  fprintf(stderr, "fenwa: the provider's settings arrived\n");
  // The relay client first: the NAT discovery that the engine's reload
  // starts must find the relay settings already in place.
  static const IQorSIPUI::EReloadSettingsType kOrder[] = {IQorSIPUI::eReloadCorvix, IQorSIPUI::eReloadAll,
                                                          IQorSIPUI::eReloadAccounts, IQorSIPUI::eReloadPellam,
                                                          IQorSIPUI::eReloadMenuIni};
  for (IQorSIPUI::EReloadSettingsType type : kOrder)
    m_pSIPUI->NotifyReloadSettingsByType(type);
}

// ---- Components -----------------------------------------------------------------------------

bool CQorSIPClientModule::RegisterComponents() {
  m_dwMainThreadId = GetCurrentThreadId();
  if (!(m_pSIPProtocol = new (std::nothrow) CQorSIPProtocol()) ||
      !(m_pCodecManager = new (std::nothrow) CQorCodecManager()) || !(m_pSIPUI = new (std::nothrow) CQorSIPUI()) ||
      !(m_pAudioManager = new (std::nothrow) CQorAudioManager()) ||
      !(m_pHTTPCalls = new (std::nothrow) CQorHTTPCalls()) || !(m_pRTPManager = new (std::nothrow) CQorRTPManager()) ||
      !(m_pCorvix = new (std::nothrow) CQorCorvix()) || !(m_pPellam = new (std::nothrow) CQorPellam()))
    return false;

  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  DWORD q1 = registrar->CreateCustomThreadQueue(0, false);
  DWORD q2 = registrar->CreateCustomThreadQueue(0, false);
  DWORD q3 = registrar->CreateCustomThreadQueue(0, false);
  m_hUIThreadWindow = registrar->CreateWindowedThreadQueue(nullptr, 0);
  DWORD q4 = registrar->CreateCustomThreadQueue(0, false);
  DWORD q5 = registrar->CreateCustomThreadQueue(0, false);
  DWORD q6 = registrar->CreateCustomThreadQueue(0, false);
  DWORD q7 = registrar->CreateCustomThreadQueue(0, false);
  registrar->WaitForThreadStarts();
  registrar->WaitForThreadStarts();
  if (!q1 || !q2 || !q3 || !q4 || !q5 || !q6 || !q7)
    return false;

  Bind(m_pSIPProtocol, q3);
  Bind(m_pCodecManager, q6);
  Bind(m_pAudioManager, q7);
  Bind(m_pSIPUI, m_dwMainThreadId);
  Bind(m_pHTTPCalls, q1);
  Bind(m_pRTPManager, q5);
  Bind(m_pCorvix, q4);
  Bind(m_pPellam, q2);
  VsRegisterChain(m_pRegisterChain, nullptr, m_dwMainThreadId, this);

  m_pTickThread = VsGetCVsTimer()->StartTimer(250, 0);
  if (!m_pTickThread)
    return false;
  QorGetConnectionServer()->Start(0);
  bool acknowledged = registrar->NotifyPhase(1, true);
  acknowledged = registrar->NotifyPhase(2, true) && acknowledged;
  if (!acknowledged)
    fprintf(stderr, "fenwa: not every component acknowledged its start\n");
  return true;
}

void CQorSIPClientModule::UnregisterComponents() {
  if (!m_pSIPProtocol || !m_pCodecManager)
    return;
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  if (m_pTickThread)
    VsGetCVsTimer()->StopTimer(m_pTickThread);
  m_pTickThread = nullptr;
  if (m_dwTimeoutId)
    VsGetCVsTimer()->CancelTimeout(m_dwTimeoutId);
  m_dwTimeoutId = 0;
  registrar->NotifyPhase(5, true);
  QorGetConnectionServer()->Stop();
  registrar->NotifyPhase(6, true);
  registrar->MakeSureThreadsQueuesAllDone(INFINITE);

  VsUnregisterChain(m_pRegisterChain);
  Unbind(m_pSIPProtocol);
  Unbind(m_pCodecManager);
  Unbind(m_pAudioManager);
  Unbind(m_pSIPUI);
  Unbind(m_pHTTPCalls);
  Unbind(m_pRTPManager);
  Unbind(m_pCorvix);
  Unbind(m_pPellam);

  ReleaseComponent(m_pSIPProtocol);
  ReleaseComponent(m_pCodecManager);
  ReleaseComponent(m_pAudioManager);
  ReleaseComponent(m_pSIPUI);
  ReleaseComponent(m_pHTTPCalls);
  ReleaseComponent(m_pRTPManager);
  ReleaseComponent(m_pCorvix);
  ReleaseComponent(m_pPellam);

  registrar->MakeSureThreadsQueuesAllDone(INFINITE);
  registrar->TerminateAllThreads(INFINITE);
  m_hUIThreadWindow = nullptr;
}

void CQorSIPClientModule::RequestStop(DWORD mainThread) {
  EndModalLoops();
  HWND hidden = g_hiddenWindow.load();
  if (!hidden || !PostMessage(hidden, kStopMessage, 0, 0))
    PostThreadMessage(mainThread, WM_QUIT, 0, 0);
}

void CQorSIPClientModule::StopAsForClose() {
  if (!m_bRunning || !m_pSIPUI) {
    PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
    return;
  }
  // The close button's own event: hang up, unregister, write the settings.
  m_pSIPUI->NotifyEvent(29, 1);
  m_pSIPUI->NotifyEvent(29, 0);
}

void CQorSIPClientModule::Shutdown() {
  DWORD thread = m_dwMainThreadId;
  if (thread)
    PostThreadMessage(thread, WM_QUIT, 0, 0);
}

// ---- The command-line number and its hand-over ----------------------------------------------------

CVsString CQorSIPClientModule::GetCommandLinePhoneNumberAndClearIt() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CVsString number(m_cCommandLineNumber.c_str());
  m_cCommandLineNumber.clear();
  return number;
}

bool CQorSIPClientModule::SendCommandLinePhoneNumberToOtherInstance() {
  std::string number;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    number.swap(m_cCommandLineNumber);
  }
  if (!m_pInstance)
    m_pInstance.reset(new CQorSingleInstance());
  if (m_pInstance->Send(QorPackPhoneNumber(number), kHandOverTimeoutMs)) {
    fprintf(stderr, "fenwa: already running; %s\n",
            number.empty() ? "its window was raised" : "the number was handed over");
    return true;
  }
  fprintf(stderr, "fenwa: already running, but the running phone did not answer\n");
  // Without a number there was nothing to lose.
  return number.empty();
}

CVsString CQorSIPClientModule::UnpackCommandLinePhoneNumber(const COPYDATASTRUCT *record) {
  return CVsString(QorUnpackPhoneNumber(record, m_uInterInstanceMessage).c_str());
}

bool CQorSIPClientModule::QueueHandOver(const std::string &data, DWORD mainThread) {
  auto item = std::make_shared<THandOver>();
  item->data = data;
  {
    std::lock_guard<std::mutex> g(m_handOverLock);
    m_handOvers.push_back(item);
  }
  // A window message reaches the main thread in a dialog's loop too, where a
  // thread message would be dropped; before the hidden window exists, the
  // main loop takes what waits when it starts.
  auto wakeMainThread = [this, mainThread] {
    HWND wake = g_hiddenWindow.load();
    if (!wake || !PostMessage(wake, m_uInterInstanceMessage, 0, 0))
      PostThreadMessage(mainThread, m_uInterInstanceMessage, 0, 0);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTakeMs);
  std::unique_lock<std::mutex> g(m_handOverLock);
  for (;;) {
    g.unlock();
    wakeMainThread();
    g.lock();
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverWakeMs));
    if (m_handOverTaken.wait_until(g, until, [&] { return item->taken; }))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
  }
  m_handOvers.erase(std::remove(m_handOvers.begin(), m_handOvers.end(), item), m_handOvers.end());
  fprintf(stderr, "fenwa: a number handed over by a second start was not taken in time\n");
  return false;
}

void CQorSIPClientModule::TakeDownloadedSettings() {
  if (!m_bRunning || !m_pSIPUI)
    return;
  int outcome = m_nSettingsDownload.load();
  if (outcome != eDownloadArrived && outcome != eDownloadFailed)
    return;
  if (!m_nSettingsDownload.compare_exchange_strong(outcome, eDownloadTaken))
    return;
  if (outcome == eDownloadArrived)
    ApplyDownloadedSettings();
  m_pSIPUI->NotifyProviderSettingsIn(outcome == eDownloadArrived);
}

void CQorSIPClientModule::TakeHandOvers() {
  // A dialog may open while the components still start (the tuning wizard
  // of a first run): its loop takes a number once the main window is there
  // to show it.
  bool windowReady = !QorIsRunningHeadless() && FindWindow(kMainWindowClass, nullptr);
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> g(m_handOverLock);
    if (m_bHandOversEnded || (!m_bTakingHandOvers && !windowReady))
      return;
    for (const std::shared_ptr<THandOver> &item : m_handOvers) {
      item->taken = true;
      texts.push_back(item->data);
    }
    m_handOvers.clear();
  }
  m_handOverTaken.notify_all();
  for (const std::string &text : texts)
    DeliverHandOver(text);
}

void CQorSIPClientModule::DeliverHandOver(const std::string &data) {
  COPYDATASTRUCT record{};
  record.dwData = m_uInterInstanceMessage;
  record.cbData = DWORD(data.size());
  record.lpData = const_cast<char *>(data.c_str());
  HWND window = QorIsRunningHeadless() ? nullptr : FindWindow(kMainWindowClass, nullptr);
  if (window) {
    ShowWindow(window, SW_SHOWNORMAL);
    BringWindowToTop(window);
    SendMessage(window, WM_COPYDATA, 0, LPARAM(&record));
    return;
  }
  CVsString number = UnpackCommandLinePhoneNumber(&record);
  if (!number.IsEmpty()) {
    fprintf(stderr, "fenwa: number handed over by a second start: %s\n", number.SafeGetStr());
    // Another process asked: the number waits in the dial string for the
    // user to dial, it is never dialled on its own.
    if (m_pSIPUI)
      m_pSIPUI->PutNumberInDialString(number.SafeGetStr());
  }
}

// ---- Mutexes, registry, language ---------------------------------------------------------------

HANDLE CQorSIPClientModule::CreateMutexNow() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_cMutexName.empty() && !m_hExtraMutex)
    m_hExtraMutex = CreateMutex(nullptr, 1, m_cMutexName.c_str());
  return m_hExtraMutex;
}

CVsString CQorSIPClientModule::GetOverrideKeyPath() { return QorSettingsStore().GetOverrideKeyPath(); }

void CQorSIPClientModule::CleanRegistrySettings() {
  CVsString path = GetOverrideKeyPath();
  if (!QorIsSettingsKeyPath(path)) {
    fprintf(stderr, "fenwa: the settings key \"%s\" is not below SOFTWARE\\ and is not deleted\n", path.SafeGetStr());
    return;
  }
  VsRegDeleteKey(HKEY_CURRENT_USER, path);
}

namespace {

// Puts the dialog in the middle of the screen, at least 2 pixels from every
// edge, keeping its size.
void CentreOnDesktop(HWND dialog) {
  RECT w{}, d{};
  GetWindowRect(dialog, &w);
  GetWindowRect(GetDesktopWindow(), &d);
  const LONG width = w.right - w.left, height = w.bottom - w.top;
  LONG left = d.left + ((d.right - d.left) - width) / 2;
  LONG top = d.top + ((d.bottom - d.top) - height) / 2;
  if (left + width > d.right - 2)
    left -= left + width - (d.right - 2);
  if (top + height > d.bottom - 2)
    top -= top + height - (d.bottom - 2);
  SetWindowPos(dialog, nullptr, std::max<LONG>(left, 2), std::max<LONG>(top, 2), 0, 0, 5);
}

// The chooser's list: "English" first, then the languages of the files.
LRESULT LanguageDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      CentreOnDesktop(dialog);
      const auto *names = reinterpret_cast<const std::vector<std::string> *>(lParam);
      SendDlgItemMessage(dialog, IDC_LANGUAGE_LIST, LB_ADDSTRING, 0, LPARAM("English"));
      for (const std::string &name : *names)
        SendDlgItemMessage(dialog, IDC_LANGUAGE_LIST, LB_ADDSTRING, 0, LPARAM(name.c_str()));
      SendDlgItemMessage(dialog, IDC_LANGUAGE_LIST, LB_SETCURSEL, 0, 0);
      return 1;
    }
    case WM_COMMAND:
      if ((wParam & 0xFFFF) == IDOK) {
        INT_PTR result = 2;
        LRESULT chosen = SendDlgItemMessage(dialog, IDC_LANGUAGE_LIST, LB_GETCURSEL, 0, 0);
        char text[LB_TEXT_BUFFER] = {};
        if (chosen != LB_ERR &&
            SendDlgItemMessage(dialog, IDC_LANGUAGE_LIST, LB_GETTEXT, WPARAM(chosen), LPARAM(text)) != LB_ERR) {
          const std::string value = strcmp(text, "English") == 0 ? "default" : "language_" + std::string(text) + ".ini";
          QorSetIniString("language:ini_file", value.c_str(), false);
          result = 1;
        }
        EndDialog(dialog, result);
        return 1;
      }
      if ((wParam & 0xFFFF) == IDCANCEL) {
        EndDialog(dialog, 2);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void CQorSIPClientModule::DoLanguageDialog() {
  CVsString chosen = QorGetIniString("language:ini_file", "");
  if (!chosen.IsEmpty() && !m_bLanguageOnly)
    return;
  CVsString pattern = VsNormalizePath(VsGetOneDirectoryUp(VsNormalizePath(GetModuleFilePath())) + "/language_*.ini");
  CVsList<CVsString> files;
  VsGetDirectoryList(pattern, files, false, true);
  // "language_<name>.ini" lists as <name>.
  std::vector<std::string> names;
  for (TVsStrick_VS_POS pos = files.GetHeadPosition(); pos;) {
    std::string file = static_cast<const char *>(VsGetFileNameFromPath(files.GetNext(pos)));
    if (file.size() > 13)
      names.push_back(file.substr(9, file.size() - 13));
  }
  if (names.empty()) {
    if (m_bLanguageOnly)
      AskUser("There are no alternative languages available.", "Choose a Language", 16);
    return;
  }
  if (QorIsRunningHeadless() || !WindowLayerHasGtk())
    return;
  std::sort(names.begin(), names.end());
  DialogBoxParam(static_cast<HINSTANCE>(GetInstance()), MAKEINTRESOURCE(IDD_LANGUAGE), nullptr, LanguageDialogProc,
                 LPARAM(&names));
}

// ---- The hidden window ----------------------------------------------------------------------------

bool CQorSIPClientModule::RegisterHiddenWindow() {
  WNDCLASS wc{};
  wc.style = 3;
  wc.lpfnWndProc = HiddenWindowProc;
  wc.hInstance = static_cast<HINSTANCE>(GetInstance());
  wc.hIcon = nullptr;
  wc.hCursor = nullptr;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(0));
  wc.lpszClassName = kHiddenWindowClass;
  m_wClassAtom = RegisterClass(&wc);
  if (!m_wClassAtom)
    return false;
  m_hHiddenWindow = CreateWindowEx(0, kHiddenWindowClass, kHiddenWindowClass, 0xCF0000u, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, wc.hInstance, nullptr);
  g_hiddenWindow.store(m_hHiddenWindow);
  return m_hHiddenWindow != nullptr;
}

void CQorSIPClientModule::UnregisterHiddenWindow() {
  g_hiddenWindow.store(nullptr);
  if (m_hHiddenWindow)
    DestroyWindow(m_hHiddenWindow);
  m_hHiddenWindow = nullptr;
  if (m_wClassAtom)
    UnregisterClass(kHiddenWindowClass, static_cast<HINSTANCE>(GetInstance()));
  m_wClassAtom = 0;
}

// ---- Program entry ------------------------------------------------------------------------------------

namespace {

const int kShutdownSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_signalPipe[2] = {-1, -1};

extern "C" void OnShutdownSignal(int sig) {
  int saved = errno;
  char b = char(sig);
  ssize_t r = write(g_signalPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

void ShutdownSignalSet(sigset_t *set) {
  sigemptyset(set);
  for (int s : kShutdownSignals)
    sigaddset(set, s);
}

// Installed before the layer starts, so the registry's own flush-and-die
// handlers stay out; a program started later gets the default actions back.
// The signals are blocked here, before any thread starts, so every thread
// inherits the block and only the watcher, which unblocks them, takes them:
// a thread parked in a futex wait would otherwise be picked by the kernel
// and, under a thread checker that defers handlers to its next intercepted
// call, hold the signal for as long as it sleeps.
void CatchShutdownSignals() {
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kShutdownSignals)
    sigaction(s, &sa, nullptr);
  sigset_t set;
  ShutdownSignalSet(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The first SIGTERM, SIGINT or SIGHUP stops the phone as closing its window
// does (calls hung up, accounts unregistered, settings written, bounded in
// time); another one writes the registry file and ends the process at once.
void WatchShutdownSignals(DWORD mainThread) {
  sigset_t set;
  ShutdownSignalSet(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  bool asked = false;
  for (;;) {
    pollfd p{g_signalPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) <= 0)
      continue;
    char b = 0;
    if (read(g_signalPipe[0], &b, 1) != 1)
      continue;
    int sig = static_cast<unsigned char>(b);
    if (!asked) {
      asked = true;
      fprintf(stderr, "fenwa: stopping on signal %d\n", sig);
      // Before the loop runs, a WM_QUIT waits in the queue.
      CQorSIPClientModule::RequestStop(mainThread);
      continue;
    }
    RegFlush();
    _exit(128 + sig);
  }
}

}  // namespace

void QorRunProgram(int argc, char **argv) {
  // Before anything starts (the display included): a refused command line
  // only says why.
  TQorCommandLine line;
  if (!QorParseCommandLine(argc > 0 ? argc - 1 : 0, argv + (argc > 0 ? 1 : 0), line)) {
    ReportRefusedCommandLine(line);
    fflush(stderr);
    _exit(eQorExitCommandLine);
  }
  CatchShutdownSignals();
  // Headless needs no display: the toolkit is not started at all.
  if (line.headless)
    InitUnixWithoutToolkit();
  else
    InitUnix(argc, argv);
  DWORD mainThread = GetCurrentThreadId();
  if (g_signalPipe[0] >= 0)
    std::thread(WatchShutdownSignals, mainThread).detach();
  VsUtilsInitialize();

  int status = eQorExitStart;
  CQorSIPClientModule *module = new (std::nothrow) CQorSIPClientModule();
  if (module) {
    VsSetCQorSIPClientModule(module);
    module->SetTables(VsGetCQorSIPClientModuleHRESULTMap(), VsGetCQorSIPClientModuleStringMap());
    module->InternalSetupStandardExe();
    if (module->InternalProcessEntry()) {
      int result = VsInternalRun(module, argc, argv, true);
      status = result < 0 ? eQorExitStart : result;
    }
    module->InternalProcessExit();
    VsSetCQorSIPClientModule(nullptr);
    delete module;
  }
  VsUtilsUninitialize();
  // The GTK thread ends and the registry file is written before the process
  // goes; nothing else of the exit handlers runs (other threads may hold locks).
  if (!ShutdownUnix()) {
    fprintf(stderr, "fenwa: the settings file could not be written\n");
    if (status == eQorExitOk)
      status = eQorExitNotSaved;
  }
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

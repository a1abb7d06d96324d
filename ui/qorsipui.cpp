// The user interface in its smallest form.
#include "ui/qorsipui.h"

#include "app/qorsettings.h"
#include "app/qorsipclientmodule.h"
#include "foundation/vsproxy.h"
#include "portability/window.h"

#include <stdio.h>

namespace {
const char kMainWindowClass[] = "QorSIPClientWndProcClass";
}

CQorSIPUI::CQorSIPUI()
    : VS_DECLARED(CQorSIPUI, IVsReference),
      VS_DECLARED(CQorSIPUI, IVsLifeTime),
      VS_DECLARED(CQorSIPUI, IVsTimerSink),
      VS_DECLARED(CQorSIPUI, IQorSMSManagerSink),
      VS_DECLARED(CQorSIPUI, IQorSIPUI) {}

CQorSIPUI::~CQorSIPUI() = default;

HRESULT CQorSIPUI::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPProtocolPeer = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
    m_pAudioManagerPeer = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
    m_pRTPManagerPeer = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    m_pHTTPCallsPeer = static_cast<IQorHTTPCalls *>(registrar->GetProxy(kVsRegistrationNameIQorHTTPCalls));
    m_pCorvixPeer = static_cast<IQorCorvix *>(registrar->GetProxy(kVsRegistrationNameIQorCorvix));
    m_pPellamPeer = static_cast<IQorPellam *>(registrar->GetProxy(kVsRegistrationNameIQorPellam));
  } else if (phase == 2) {
    m_dwTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), 450, true);
    CreateMainWindow();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorSIPUI::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pSIPProtocolPeer = nullptr;
    m_pAudioManagerPeer = nullptr;
    m_pRTPManagerPeer = nullptr;
    m_pHTTPCallsPeer = nullptr;
    m_pCorvixPeer = nullptr;
    m_pPellamPeer = nullptr;
    DestroyMainWindow();
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorSIPUI::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

void CQorSIPUI::CreateMainWindow() {
  if (m_hMainWindow || QorIsRunningHeadless())
    return;
  WNDCLASS wc{};
  wc.style = 3;
  wc.lpfnWndProc = MainWindowProc;
  wc.lpszClassName = kMainWindowClass;
  RegisterClass(&wc);
  m_hMainWindow = CreateWindowEx(0, kMainWindowClass, "Fenwa", WS_CAPTION, CW_USEDEFAULT, CW_USEDEFAULT, 240, 320,
                                 nullptr, nullptr, nullptr, nullptr);
  if (!m_hMainWindow) {
    fprintf(stderr, "fenwa: the main window could not be made\n");
    return;
  }
  ShowWindow(m_hMainWindow, SW_SHOW);
}

void CQorSIPUI::DestroyMainWindow() {
  if (!m_hMainWindow)
    return;
  DestroyWindow(m_hMainWindow);
  m_hMainWindow = nullptr;
  UnregisterClass(kMainWindowClass, nullptr);
}

LRESULT CQorSIPUI::MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CQorSIPClientModule *module = VsGetCQorSIPClientModule();
  switch (message) {
  case WM_CLOSE:
    // The window goes with the components at shut-down.
    ShowWindow(hwnd, SW_HIDE);
    if (module)
      module->Shutdown();
    return 0;
  case WM_COPYDATA: {
    if (!module)
      return 0;
    CVsString number = module->UnpackCommandLinePhoneNumber(reinterpret_cast<const COPYDATASTRUCT *>(lParam));
    if (!number.IsEmpty())
      fprintf(stderr, "fenwa: number handed over by a second start: %s\n", number.SafeGetStr());
    return 1;
  }
  default:
    return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

HRESULT CQorSIPUI::NotifyLineState(uint32_t line, uint32_t, IQorSIPProtocol::ESIPConnectionState state, bool) {
  auto it = m_mapLineStates.find(line);
  if (QorIsRunningHeadless() && (it == m_mapLineStates.end() || it->second != state))
    fprintf(stderr, "fenwa: line %u state %d\n", line, static_cast<int>(state));
  m_mapLineStates[line] = state;
  return S_OK;
}

HRESULT CQorSIPUI::NotifyLineHungUp(uint32_t line) {
  if (QorIsRunningHeadless())
    fprintf(stderr, "fenwa: line %u hung up\n", line);
  m_mapLineStates.erase(line);
  return S_OK;
}

uint32_t CQorSIPUI::FindFreeLine() const {
  DWORD lines = QorGetIniDWORD("settings:TotalLines", 6);
  if (lines < 1)
    lines = 1;
  if (lines > 6)
    lines = 6;
  for (uint32_t line = 1; line <= lines; ++line) {
    auto it = m_mapLineStates.find(line);
    if (it == m_mapLineStates.end() || it->second <= IQorSIPProtocol::eDialToneDigits)
      return line;
  }
  return 0;
}

HRESULT CQorSIPUI::NotifyRegister(IQorSIPUI::ERegistration result) {
  if (result != IQorSIPUI::eRegistered || !m_pSIPProtocolPeer)
    return S_OK;
  CQorSIPClientModule *module = VsGetCQorSIPClientModule();
  if (!module)
    return S_OK;
  CVsString number = module->GetCommandLinePhoneNumberAndClearIt();
  if (number.IsEmpty())
    return S_OK;
  uint32_t line = FindFreeLine();
  if (!line) {
    fprintf(stderr, "fenwa: no free line to dial %s\n", number.SafeGetStr());
    return S_OK;
  }
  fprintf(stderr, "fenwa: dialling %s on line %u\n", number.SafeGetStr(), line);
  // The dialled line takes the focus: a connected call off the focus is put on hold.
  m_pSIPProtocolPeer->RequestLineSelect(line);
  m_pSIPProtocolPeer->RequestCall(line, number.SafeGetStr(), 0, "");
  return S_OK;
}

HRESULT CQorSIPUI::NotifyAddDiagnosticInformation(const char *text) {
  if (text && QorIsRunningHeadless())
    fprintf(stderr, "%s", text);
  return S_OK;
}

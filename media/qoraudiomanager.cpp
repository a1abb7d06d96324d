// The audio manager in its smallest form.
#include "media/qoraudiomanager.h"

#include "foundation/vsproxy.h"

// Audio manager component driven by lifetime phases. In phase 1 it fetches its SIP protocol, SIP
// UI, codec manager and IQorPellam peers from the proxy registrar, and in phase 2 it registers its
// timer sink with a 1000 interval. Phase 5 of teardown cancels that timer and drops the peers; the
// timer callback does nothing.
CQorAudioManager::CQorAudioManager()
    : VS_DECLARED(CQorAudioManager, IVsReference),
      VS_DECLARED(CQorAudioManager, IVsLifeTime),
      VS_DECLARED(CQorAudioManager, IVsTimerSink),
      VS_DECLARED(CQorAudioManager, IQorAudioManager) {}

CQorAudioManager::~CQorAudioManager() = default;

// Every phase, including 1 and 2, is also passed on to CVsLifeTime::Init, whose result is
// returned.
HRESULT CQorAudioManager::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPProtocolPeer = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
    m_pSIPUIPeer = static_cast<IQorSIPUI *>(registrar->GetProxy(kVsRegistrationNameIQorSIPUI));
    m_pCodecManagerPeer = static_cast<IQorCodecManager *>(registrar->GetProxy(kVsRegistrationNameIQorCodecManager));
    m_pPellamPeer = static_cast<IQorPellam *>(registrar->GetProxy(kVsRegistrationNameIQorPellam));
  } else if (phase == 2) {
    m_dwTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), 1000, true);
  }
  return CVsLifeTime::Init(phase);
}

// Zeroing m_dwTimer after cancelling means a repeated phase-5 call skips the cancel.
HRESULT CQorAudioManager::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pSIPProtocolPeer = nullptr;
    m_pSIPUIPeer = nullptr;
    m_pCodecManagerPeer = nullptr;
    m_pPellamPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorAudioManager::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

// The codec manager in its smallest form.
#include "media/qorcodecmanager.h"

#include "foundation/vsproxy.h"

CQorCodecManager::CQorCodecManager()
    : VS_DECLARED(CQorCodecManager, IVsReference),
      VS_DECLARED(CQorCodecManager, IVsLifeTime),
      VS_DECLARED(CQorCodecManager, IVsTimerSink),
      VS_DECLARED(CQorCodecManager, IQorCodecManager) {}

CQorCodecManager::~CQorCodecManager() = default;

HRESULT CQorCodecManager::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pRTPManagerPeer = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    m_pAudioManagerPeer = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
  } else if (phase == 2) {
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorCodecManager::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pRTPManagerPeer = nullptr;
    m_pAudioManagerPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorCodecManager::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

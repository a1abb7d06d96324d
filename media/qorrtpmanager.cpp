// The RTP manager in its smallest form.
#include "media/qorrtpmanager.h"

#include "foundation/vsproxy.h"

CQorRTPManager::CQorRTPManager()
    : VS_DECLARED(CQorRTPManager, IVsReference),
      VS_DECLARED(CQorRTPManager, IVsLifeTime),
      VS_DECLARED(CQorRTPManager, IVsTimerSink),
      VS_DECLARED(CQorRTPManager, IVsConnectionSink),
      VS_DECLARED(CQorRTPManager, IQorRTPManager) {}

CQorRTPManager::~CQorRTPManager() = default;

HRESULT CQorRTPManager::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPProtocolPeer = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
    m_pCodecManagerPeer = static_cast<IQorCodecManager *>(registrar->GetProxy(kVsRegistrationNameIQorCodecManager));
    m_pCorvixPeer = static_cast<IQorCorvix *>(registrar->GetProxy(kVsRegistrationNameIQorCorvix));
  } else if (phase == 2) {
    m_dwTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), 60, true);
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorRTPManager::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pSIPProtocolPeer = nullptr;
    m_pCodecManagerPeer = nullptr;
    m_pCorvixPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorRTPManager::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

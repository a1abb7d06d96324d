// The SIP engine in its smallest form.
#include "sip/qorsipprotocol.h"

#include "foundation/vsproxy.h"

CQorSIPProtocol::CQorSIPProtocol()
    : VS_DECLARED(CQorSIPProtocol, IVsReference),
      VS_DECLARED(CQorSIPProtocol, IVsLifeTime),
      VS_DECLARED(CQorSIPProtocol, IVsTimerSink),
      VS_DECLARED(CQorSIPProtocol, IVsConnectionSink),
      VS_DECLARED(CQorSIPProtocol, IQorSIPProtocol) {}

CQorSIPProtocol::~CQorSIPProtocol() = default;

HRESULT CQorSIPProtocol::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPUIPeer = static_cast<IQorSIPUI *>(registrar->GetProxy(kVsRegistrationNameIQorSIPUI));
    m_pRTPManagerPeer = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    m_pAudioManagerPeer = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
    m_pCodecManagerPeer = static_cast<IQorCodecManager *>(registrar->GetProxy(kVsRegistrationNameIQorCodecManager));
    m_pHTTPCallsPeer = static_cast<IQorHTTPCalls *>(registrar->GetProxy(kVsRegistrationNameIQorHTTPCalls));
    m_pCorvixPeer = static_cast<IQorCorvix *>(registrar->GetProxy(kVsRegistrationNameIQorCorvix));
    m_pPellamPeer = static_cast<IQorPellam *>(registrar->GetProxy(kVsRegistrationNameIQorPellam));
  } else if (phase == 2) {
    m_dwTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), 250, true);
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorSIPProtocol::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pSIPUIPeer = nullptr;
    m_pRTPManagerPeer = nullptr;
    m_pAudioManagerPeer = nullptr;
    m_pCodecManagerPeer = nullptr;
    m_pHTTPCallsPeer = nullptr;
    m_pCorvixPeer = nullptr;
    m_pPellamPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorSIPProtocol::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

// The web services client in its smallest form.
#include "web/qorhttpcalls.h"

#include "foundation/vsproxy.h"

CQorHTTPCalls::CQorHTTPCalls()
    : VS_DECLARED(CQorHTTPCalls, IVsReference),
      VS_DECLARED(CQorHTTPCalls, IVsLifeTime),
      VS_DECLARED(CQorHTTPCalls, IVsTimerSink),
      VS_DECLARED(CQorHTTPCalls, IQorHTTPCalls) {}

CQorHTTPCalls::~CQorHTTPCalls() = default;

HRESULT CQorHTTPCalls::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPUIPeer = static_cast<IQorSIPUI *>(registrar->GetProxy(kVsRegistrationNameIQorSIPUI));
    m_pSIPProtocolPeer = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
  } else if (phase == 2) {
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorHTTPCalls::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pSIPUIPeer = nullptr;
    m_pSIPProtocolPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorHTTPCalls::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

// The relay client in its smallest form.
#include "nat/qorcorvix.h"

#include "app/qorsettings.h"
#include "foundation/vsproxy.h"

CQorCorvix::CQorCorvix()
    : VS_DECLARED(CQorCorvix, IVsReference),
      VS_DECLARED(CQorCorvix, IVsLifeTime),
      VS_DECLARED(CQorCorvix, IVsTimerSink),
      VS_DECLARED(CQorCorvix, IVsConnectionSink),
      VS_DECLARED(CQorCorvix, IQorCorvix) {}

CQorCorvix::~CQorCorvix() = default;

HRESULT CQorCorvix::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPProtocolPeer = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
    m_pRTPManagerPeer = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    m_pSIPUIPeer = static_cast<IQorSIPUI *>(registrar->GetProxy(kVsRegistrationNameIQorSIPUI));
  } else if (phase == 2) {
    m_dwTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), 5000, true);
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorCorvix::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pSIPProtocolPeer = nullptr;
    m_pRTPManagerPeer = nullptr;
    m_pSIPUIPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorCorvix::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

HRESULT CQorCorvix::NotifyDiscoverNAT() {
  const DWORD forced = QorGetIniDWORD("STUN:ForceFirewallType", 0xFFFFFFFFu);
  if (forced != 0xFFFFFFFFu && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(forced));
  return S_OK;
}

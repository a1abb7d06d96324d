// The playlist client in its smallest form.
#include "playlist/qorpellam.h"

#include "foundation/vsproxy.h"

CQorPellam::CQorPellam()
    : VS_DECLARED(CQorPellam, IVsReference),
      VS_DECLARED(CQorPellam, IVsLifeTime),
      VS_DECLARED(CQorPellam, IVsTimerSink),
      VS_DECLARED(CQorPellam, IVsConnectionSink),
      VS_DECLARED(CQorPellam, IQorPellam) {}

CQorPellam::~CQorPellam() = default;

HRESULT CQorPellam::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pAudioManagerPeer = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
    m_pSIPUIPeer = static_cast<IQorSIPUI *>(registrar->GetProxy(kVsRegistrationNameIQorSIPUI));
  } else if (phase == 2) {
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorPellam::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    if (m_dwTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwTimer);
    m_dwTimer = 0;
    m_pAudioManagerPeer = nullptr;
    m_pSIPUIPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorPellam::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return S_OK; }

// The playlist client in its smallest form: it binds to its thread and answers every call.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"
#include "net/vsconnection.h"

class CQorPellam : public CVsLifeTime, public IVsTimerSink, public IVsConnectionSink, public IQorPellam {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorPellam, IVsReference)
  VS_DECLARE_INTERFACE(CQorPellam, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorPellam, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorPellam, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorPellam, IQorPellam)

 public:
  CQorPellam();
  ~CQorPellam() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  // Phase 1 fetches the peers, 2 starts the timer, 5 stops it and lets the peers go.
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IVsConnectionSink: nothing is opened, so nothing arrives; a buffer that
  // does is the callee's to free.
  void OnListening(uint32_t) override {}
  void OnConnection(uint32_t) override {}
  void OnAccept(uint32_t, uint32_t, CVsIPAddress, uint32_t) override {}
  void OnDataArrived(uint32_t, uint8_t *data, uint32_t) override { delete[] data; }
  void OnPacketArrivedFrom(uint32_t, CVsIPAddress, uint8_t *data, uint32_t) override { delete[] data; }
  void OnDataSendReady(uint32_t) override {}
  void OnClose(uint32_t) override {}
  void OnAdoptSocket(uint32_t, uint32_t) override {}

  // IQorPellam
  HRESULT NotifyReloadSettings() override { return S_OK; }
  HRESULT NotifyKeepAliveDurationOkay(uint32_t) override { return S_OK; }
  HRESULT NotifyLinesActive(uint32_t) override { return S_OK; }
  HRESULT NotifyReportPlayed(_GUID, uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyDisplayTextAd(_GUID) override { return S_OK; }

 protected:
  IQorAudioManager *m_pAudioManagerPeer = nullptr;
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  uint32_t m_dwTimer = 0;
};

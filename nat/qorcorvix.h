// The relay client in its smallest form: it binds to its thread, answers every call and ticks every 5 s.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"
#include "net/vsconnection.h"

class CQorCorvix : public CVsLifeTime, public IVsTimerSink, public IVsConnectionSink, public IQorCorvix {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorCorvix, IVsReference)
  VS_DECLARE_INTERFACE(CQorCorvix, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorCorvix, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorCorvix, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorCorvix, IQorCorvix)

 public:
  CQorCorvix();
  ~CQorCorvix() override;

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

  // IQorCorvix
  // A forced firewall type is reported at once; discovery itself is not done here.
  HRESULT NotifyDiscoverNAT() override;
  HRESULT NotifyReloadSettings() override { return S_OK; }
  HRESULT NotifyNATMode(IQorSIPProtocol::ENATMode) override { return S_OK; }
  HRESULT NotifyRequestSIPPort() override { return S_OK; }
  HRESULT NotifyRequestRTPPorts(uint32_t) override { return S_OK; }
  HRESULT NotifyRequestClosePort(uint16_t) override { return S_OK; }
  HRESULT NotifySendPacket(uint16_t, uint32_t, uint16_t, unsigned char *data, uint32_t) override {
    delete[] data;
    return S_OK;
  }
  HRESULT RequestEngageSelvane(const char *, _GUID) override { return S_OK; }

 protected:
  IQorSIPProtocol *m_pSIPProtocolPeer = nullptr;
  IQorRTPManager *m_pRTPManagerPeer = nullptr;
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  uint32_t m_dwTimer = 0;
};

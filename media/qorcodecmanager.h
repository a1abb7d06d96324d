// The codec manager in its smallest form: it binds to its thread and answers every call.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"

class CQorCodecManager : public CVsLifeTime, public IVsTimerSink, public IQorCodecManager {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorCodecManager, IVsReference)
  VS_DECLARE_INTERFACE(CQorCodecManager, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorCodecManager, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorCodecManager, IQorCodecManager)

 public:
  CQorCodecManager();
  ~CQorCodecManager() override;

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

  // IQorCodecManager
  HRESULT StartCodec(uint32_t, uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT StopCodec(uint32_t) override { return S_OK; }
  HRESULT Decode(uint32_t, uint32_t, uint32_t, unsigned char *payload, uint32_t) override {
    delete[] payload;
    return S_OK;
  }
  HRESULT Encode(uint32_t, short *samples, uint32_t, uint32_t) override {
    delete[] samples;
    return S_OK;
  }
  HRESULT SilenceStarted(uint32_t) override { return S_OK; }

 protected:
  IQorRTPManager *m_pRTPManagerPeer = nullptr;
  IQorAudioManager *m_pAudioManagerPeer = nullptr;
  uint32_t m_dwTimer = 0;
};

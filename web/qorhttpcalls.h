// The web services client in its smallest form: it binds to its thread and answers every call.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"

class CQorHTTPCalls : public CVsLifeTime, public IVsTimerSink, public IQorHTTPCalls {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IVsReference)
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IQorHTTPCalls)

 public:
  CQorHTTPCalls();
  ~CQorHTTPCalls() override;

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

  // IQorHTTPCalls
  HRESULT CheckForMessages() override { return S_OK; }
  HRESULT NotifyNATMode(bool, IQorSIPProtocol::ENATMode) override { return S_OK; }
  HRESULT GetProvisioningIniData(const char *) override { return S_OK; }
  HRESULT GetProvisioningSecurityJPG(const char *) override { return S_OK; }
  HRESULT CreateProvisioningAccount(const char *, const char *, const char *, const char *, const char *, const char *) override { return S_OK; }
  HRESULT CreateProvisioningAccountFromURL(const char *) override { return S_OK; }
  HRESULT LoadCustomLoginSettings(uint32_t, const char *, const char *, const char *, const char *) override { return S_OK; }
  HRESULT UpdateBalance(const char *, const char *) override { return S_OK; }
  HRESULT OpenURLWithSessionKey(const char *, const char *, const char *) override { return S_OK; }

 protected:
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  IQorSIPProtocol *m_pSIPProtocolPeer = nullptr;
  uint32_t m_dwTimer = 0;
};

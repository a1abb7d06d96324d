// The lifetime base of every component: reference counting, the phase
// handlers the registrar drives, and the embedded proxies through which the
// registrar reaches the component on its own thread.
#pragma once

#include "foundation/vslifetimeproxy.h"
#include "foundation/vsreference.h"

class CVsLifeTime : public IVsLifeTime, public CVsReference {
 public:
  CVsLifeTime();
  ~CVsLifeTime() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override {
    return CVsReference::QueryInterface(iid, out);
  }
  ULONG AddRef() override { return CVsReference::AddRef(); }
  ULONG Release() override { return CVsReference::Release(); }
  LONG Reference() override { return CVsReference::Reference(); }
  LONG Unreference() override { return CVsReference::Unreference(); }
  LONG SelfDelete() override { return CVsReference::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsReference::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsReference::DebugUnreference(f, l); }

  // The defaults acknowledge the phase; overrides end by calling them.
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT Custom(ELifeTimePhases phase) override;

  // Told of every acknowledged phase; the proxy registrar installs it.
  typedef void (*PFNPHASENOTIFIED)(CVsLifeTime *component, ELifeTimePhases phase);
  static void SetPhaseNotifiedHandler(PFNPHASENOTIFIED handler);

  // The registrar associates the lifetime proxy with the component's thread
  // when it enters the component as a lifetime instance, and posts the
  // phases and its reference drops through it.
  CVsProxyIVsLifeTime *GetLifeTimeProxy() { return &m_tLifeTimeProxy; }
  CVsProxyIVsReference *GetReferenceProxy() { return &m_tReferenceProxy; }

 private:
  CVsReferenceHelper m_tReferenceHelper;
  CVsReferenceHelper m_tLifeTimeHelper;
  STVsReferenceHelperNode m_tLifeTimeNode;
  CVsProxyIVsReference m_tReferenceProxy;
  CVsProxyIVsLifeTime m_tLifeTimeProxy;
};

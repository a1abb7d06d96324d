// The lifetime base of every component.

#include "foundation/vslifetime.h"

namespace {
// Atomic, so a handler installed on one thread is seen by components notifying from another; null
// tells no one.
std::atomic<CVsLifeTime::PFNPHASENOTIFIED> g_phaseNotified{nullptr};
}

// Both helpers map to this object through its IVsLifeTime base; the base's helper chain lists the
// reference helper, then the lifetime node.
CVsLifeTime::CVsLifeTime()
    : m_tReferenceHelper(static_cast<IVsLifeTime *>(this), IID_IVsReference,
                         static_cast<IVsReference *>(static_cast<IVsLifeTime *>(this))),
      m_tLifeTimeHelper(static_cast<IVsLifeTime *>(this), IID_IVsLifeTime,
                        static_cast<IVsLifeTime *>(this)),
      m_tLifeTimeNode{&m_tLifeTimeHelper, nullptr} {
  m_tHelpers.pInterface = &m_tReferenceHelper;
  m_tHelpers.pNext = &m_tLifeTimeNode;
}

// The embedded proxies clear their associations as they go.
CVsLifeTime::~CVsLifeTime() { m_lReferenceCount.store(0); }

void CVsLifeTime::SetPhaseNotifiedHandler(PFNPHASENOTIFIED handler) { g_phaseNotified.store(handler); }

HRESULT CVsLifeTime::Init(ELifeTimePhases phase) {
  if (PFNPHASENOTIFIED handler = g_phaseNotified.load())
    handler(this, phase);
  return S_OK;
}

// The qualified call skips virtual dispatch, so a subclass's Init override is not run here.
HRESULT CVsLifeTime::Done(ELifeTimePhases phase) { return CVsLifeTime::Init(phase); }

HRESULT CVsLifeTime::Custom(ELifeTimePhases phase) { return CVsLifeTime::Init(phase); }

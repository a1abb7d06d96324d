// The stub pool, the proxy base, the registrar's directory and posting work.

#include "foundation/vsproxy.h"

#include "foundation/vslifetime.h"

#include "foundation/vssystem.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>

namespace {

// Slots hold stubs with vtables and 8-byte members: 64-byte aligned payloads,
// with their busy counters in an array of their own.
struct alignas(64) TPoolSlot {
  unsigned char bytes[kVsProxyMessageSlotSize];
};
// A slot is free when its counter in g_poolBusy is 0; g_poolInUse counts claimed slots against
// kVsProxyMessageMaxInUse.
TPoolSlot g_poolSlots[kVsProxyMessageSlots];
std::atomic<uint32_t> g_poolBusy[kVsProxyMessageSlots];
std::atomic<uint32_t> g_poolCursor{0};
std::atomic<uint32_t> g_poolInUse{0};
// g_droppedWork counts work that could not be posted or delivered; g_workCounter counts every
// posting attempt until VsInternalTakeWorkCounter resets it.
std::atomic<uint32_t> g_droppedWork{0};
std::atomic<uint32_t> g_workCounter{0};

// The fixed stubs of the reference operations; they own nothing.
class CVsStubCVsReference_Unreference final : public IVsStub {
 public:
  // This stub and the next are shared single instances whose Discard does nothing, so one instance
  // can sit in any number of queued messages at once.
  HRESULT DoWork(void *target) override {
    if (target)
      static_cast<IVsReference *>(target)->Unreference();
    return S_OK;
  }
  void Discard() override {}
};
class CVsStubCVsReference_SelfDelete final : public IVsStub {
 public:
  HRESULT DoWork(void *target) override {
    if (target)
      static_cast<IVsReference *>(target)->SelfDelete();
    return S_OK;
  }
  void Discard() override {}
};
CVsStubCVsReference_Unreference g_unreferenceStub;
CVsStubCVsReference_SelfDelete g_selfDeleteStub;

// DebugReference / DebugUnreference with a copy of the file text.
class CVsStubCVsReference_Debug final : public IVsStub {
 public:
  // The file text is copied because the caller's string may be gone by the time the target's
  // thread runs the stub.
  CVsStubCVsReference_Debug(bool reference, const char *file, int line)
      : m_bReference(reference), m_pFile(file ? VsStrDup(file) : nullptr), m_nLine(line) {}
  HRESULT DoWork(void *target) override {
    IVsReference *object = static_cast<IVsReference *>(target);
    if (object) {
      if (m_bReference)
        object->DebugReference(m_pFile, m_nLine);
      else
        object->DebugUnreference(m_pFile, m_nLine);
    }
    // The stub frees itself after running, because the thread that runs it is the last to see it.
    Discard();
    return S_OK;
  }
  void Discard() override {
    // Frees the copied text, ends the object's life explicitly because it was built with placement
    // new, then returns the memory to the pool or the heap; DoWork and a failed post each end in
    // this call.
    _Vs_SmartFree(m_pFile);
    this->~CVsStubCVsReference_Debug();
    VsFreeProxyMessage(this);
  }

 private:
  bool m_bReference;
  char *m_pFile;
  int m_nLine;
};

}  // namespace

// ---- Stub pool ---------------------------------------------------------------------

void *VsAllocProxyMessage(size_t size) {
  // Only blocks that fit a slot come from the pool, and only while the claimed count stays within
  // kVsProxyMessageMaxInUse; otherwise the count is given back and the block comes from VsAlloc.
  if (size <= kVsProxyMessageSlotSize) {
    if (g_poolInUse.fetch_add(1) + 1 <= kVsProxyMessageMaxInUse) {
      for (;;) {
        // The cursor walks the slots round-robin; the mask wraps it correctly only when
        // kVsProxyMessageSlots is a power of two.
        uint32_t index = (g_poolCursor.fetch_add(1) + 1) & (kVsProxyMessageSlots - 1);
        // A previous value of 0 means this caller took a free slot; any other value means another
        // holds it, so the increment is undone and the next slot tried.
        if (g_poolBusy[index].fetch_add(1) == 0) {
          // The slot is zeroed so no bytes of the previous stub remain.
          memset(g_poolSlots[index].bytes, 0, kVsProxyMessageSlotSize);
          return g_poolSlots[index].bytes;
        }
        g_poolBusy[index].fetch_sub(1);
      }
    }
    g_poolInUse.fetch_sub(1);
  }
  // A zero size still asks VsAlloc for one byte.
  return VsAlloc(size ? size : 1);
}

bool VsIsProxyMessageInPool(const void *block) {
  const unsigned char *p = static_cast<const unsigned char *>(block);
  const unsigned char *first = g_poolSlots[0].bytes;
  // A range check over the whole slot array tells pool blocks from heap blocks for
  // VsFreeProxyMessage.
  return p >= first && p < first + sizeof g_poolSlots;
}

void VsFreeProxyMessage(void *block) {
  if (!block)
    return;
  if (VsIsProxyMessageInPool(block)) {
    // The offset divided by the slot size gives the slot, e.g. a block 128 bytes in is slot 2;
    // releasing its counter makes it claimable again.
    size_t index = size_t(static_cast<unsigned char *>(block) - g_poolSlots[0].bytes) / sizeof(TPoolSlot);
    g_poolBusy[index].fetch_sub(1);
    g_poolInUse.fetch_sub(1);
    return;
  }
  _Vs_SmartFree(block);
}

uint32_t VsGetProxyMessagesInUse() { return g_poolInUse.load(); }

uint32_t VsGetDroppedWorkCount() { return g_droppedWork.load(); }

void VsNoteDroppedWork(const char *what) {
  g_droppedWork.fetch_add(1);
  fprintf(stderr, ">>> CALL DROPPED: %s could not be delivered <<<\n", what ? what : "a call");
}

// ---- CVsProxy -----------------------------------------------------------------------

CVsProxy::CVsProxy(bool selfCounted) : m_bSelfCounted(selfCounted) {}

CVsProxy::~CVsProxy() {
  m_pRealObject = nullptr;
  m_pReference = nullptr;
  m_hWnd = nullptr;
  m_dwThreadId = 0;
  // Drops the reference on the thread object that Associate took.
  if (m_pThread)
    m_pThread->Unreference();
  m_pThread = nullptr;
  m_lCount.store(1);
}

HRESULT CVsProxy::QueryInterface(const _GUID &iid, void **out) {
  if (!out)
    return E_NOINTERFACE;
  // IUnknown is answered by the proxy itself with a reference added; any other interface goes to
  // the helper chain, and the first helper that answers wins.
  if (iid == IID_IUnknown) {
    AddRef();
    *out = static_cast<IUnknown *>(this);
    return S_OK;
  }
  for (CVsReference::STVsReferenceHelperNode *node = &m_tHelpers; node; node = node->pNext) {
    if (node->pInterface && SUCCEEDED(node->pInterface->QueryInterface(iid, out)))
      return S_OK;
  }
  return E_NOINTERFACE;
}

// Every reference taken through a proxy is also one on the real object, and
// every one dropped through it drops one there, for both kinds of proxy. The
// creator's reference on a self-counted proxy is the proxy's own: its last
// drop deletes the proxy and leaves the real object alone.
LONG CVsProxy::Reference() {
  LONG own = m_lCount.fetch_add(1) + 1;
  // The real object's reference is taken directly on the caller's thread; only drops are posted.
  // Without an associated reference the real count reads 0.
  LONG real = m_pReference ? m_pReference->Reference() : 0;
  return m_bSelfCounted ? own : real;
}

LONG CVsProxy::Unreference() {
  LONG own = m_lCount.fetch_sub(1) - 1;
  // Read before posting: an embedded proxy goes with its component, which
  // the posted drop may destroy on its own thread at once.
  if (!m_bSelfCounted) {
    // The real object's count drops on its own thread.
    DoWorkReference(&g_unreferenceStub);
    // An embedded proxy reports 1 whatever the real object's count becomes, since that count drops
    // later on another thread.
    return 1;
  }
  if (own == 0) {
    delete this;
    return 0;
  }
  DoWorkReference(&g_unreferenceStub);
  return own;
}

LONG CVsProxy::SelfDelete() {
  // A self-counted proxy deletes only itself; otherwise the real object deletes itself on its own
  // thread.
  if (m_bSelfCounted)
    delete this;
  else
    DoWorkReference(&g_selfDeleteStub);
  return 0;
}

LONG CVsProxy::DebugReference(const char *file, int line) {
  // When no stub memory can be had, the debug call is skipped without notice.
  void *memory = VsAllocProxyMessage(sizeof(CVsStubCVsReference_Debug));
  if (memory)
    DoWorkReference(new (memory) CVsStubCVsReference_Debug(true, file, line));
  return 0;
}

LONG CVsProxy::DebugUnreference(const char *file, int line) {
  void *memory = VsAllocProxyMessage(sizeof(CVsStubCVsReference_Debug));
  if (memory)
    DoWorkReference(new (memory) CVsStubCVsReference_Debug(false, file, line));
  return 0;
}

HRESULT CVsProxy::Associate(void *realObject, IVsReference *reference, HWND window, DWORD threadId,
                            CVsThread *thread) {
  // Only non-null or non-zero arguments overwrite, so a later call can fill in pieces without
  // clearing earlier ones.
  if (realObject)
    m_pRealObject = realObject;
  if (reference)
    m_pReference = reference;
  if (window)
    m_hWnd = window;
  if (threadId)
    m_dwThreadId = threadId;
  if (thread && thread != m_pThread) {
    // Held, so that posting after the thread ended finds its closed queue
    // instead of a freed object.
    thread->Reference();
    if (m_pThread)
      m_pThread->Unreference();
    m_pThread = thread;
  }
  return S_OK;
}

BOOL CVsProxy::DoWork(IVsStub *stub) {
  // DoWork targets the real object for interface stubs; DoWorkReference targets m_pReference,
  // which the reference stubs cast to IVsReference and whose address can differ from the real
  // object's.
  return CVsProxyRegistrar::PostWork(m_hWnd, m_dwThreadId, stub, m_pRealObject, m_pThread);
}

BOOL CVsProxy::DoWorkReference(IVsStub *stub) {
  return CVsProxyRegistrar::PostWork(m_hWnd, m_dwThreadId, stub, m_pReference, m_pThread);
}

// ---- Posting work ----------------------------------------------------------------------

BOOL CVsProxyRegistrar::PostWork(HWND window, DWORD threadId, IVsStub *stub, void *target,
                                 CVsThread *thread) {
  g_workCounter.fetch_add(1);
  // Routing order: a held thread object first, then the window, then the bare thread id; the stub
  // travels in wParam and the target in lParam.
  const UINT work = VsGetWorkMessage();
  bool posted;
  if (thread)
    posted = thread->PostMessage(work, WPARAM(stub), LPARAM(target));
  else if (window)
    posted = ::PostMessage(window, work, WPARAM(stub), LPARAM(target)) != 0;
  else
    posted = PostThreadMessage(threadId, work, WPARAM(stub), LPARAM(target)) != 0;
  if (posted)
    return 1;
  // A failed post discards the stub so its resources go back; the shared reference stubs ignore
  // that call. A null stub is reported only by the return value.
  if (stub) {
    // Never run on the caller's thread: the target's state belongs to its own.
    fputs(window && !thread ? ">>> TRYING TO PERFORM WORK ON A DEAD WINDOW <<<\n"
                            : ">>> TRYING TO PERFORM WORK ON A DEAD THREAD <<<\n",
          stderr);
    g_droppedWork.fetch_add(1);
    stub->Discard();
  }
  return 0;
}

// Returns the attempts since the last call and starts again from 0.
uint32_t VsInternalTakeWorkCounter() { return g_workCounter.exchange(0); }

// ---- Directory -----------------------------------------------------------------------

HRESULT CVsProxyRegistrar::RegisterManager(const char *name, HWND window, DWORD threadId, void *realObject,
                                           IVsReference *reference, IVsProxy *proxy, void *proxyInterface,
                                           CVsLifeTime *lifetime) {
  // The real object, its reference interface, the proxy and the interface handed out are all
  // required, plus at least one of a thread id or a window.
  if (!realObject || !reference || !proxy || !proxyInterface || (!threadId && !window))
    return E_INVALIDARG;
  CVsThread *thread = nullptr;
  {
    // GetThreadObjectBasedOnThreadID takes m_lock again, here and inside AddLifeTimeInstance, so
    // the lock must let the same thread take it again.
    CVsSafeLock hold(&m_lock);
    thread = GetThreadObjectBasedOnThreadID(threadId);
  }
  HRESULT result = proxy->Associate(realObject, reference, window, threadId, thread);
  // Without a name the proxy is only associated: nothing is stored and no reference is kept.
  if (!name)
    return result;
  // The registration's own reference on the proxy, dropped by UnregisterManager or CleanProxyList.
  proxy->Reference();
  CVsSafeLock hold(&m_lock);
  STVsManagerRegistrarObjectNode node{name, window, threadId, realObject, reference, proxy, proxyInterface, nullptr};
  // The lifetime is recorded only when AddLifeTimeInstance accepts it, that is when it is not
  // listed yet.
  if (lifetime && AddLifeTimeInstance(lifetime, window, threadId))
    node.lifetime = lifetime;
  // Names are not checked for duplicates; lookups compare without case and stop at the first
  // match.
  m_managers.push_back(node);
  return result;
}

void CVsProxyRegistrar::DropLifeTimeEntry(const TLifeTimeEntry &entry) {
  // Through the component's own proxy: its count drops on its own thread,
  // so it is destroyed there.
  entry.component->GetLifeTimeProxy()->Unreference();
}

void CVsProxyRegistrar::UnregisterManager(const char *name) {
  if (!name)
    return;
  CVsSafeLock hold(&m_lock);
  // Only the first registration with the name is removed, together with its lifetime entry.
  for (auto it = m_managers.begin(); it != m_managers.end(); ++it) {
    if (strcasecmp(it->name.c_str(), name) != 0)
      continue;
    if (it->lifetime) {
      for (auto l = m_lifetimes.begin(); l != m_lifetimes.end(); ++l) {
        if (l->component == it->lifetime) {
          DropLifeTimeEntry(*l);
          m_lifetimes.erase(l);
          break;
        }
      }
    }
    // The registration's reference, dropped through the proxy: posted.
    it->proxy->Unreference();
    m_managers.erase(it);
    return;
  }
}

void *CVsProxyRegistrar::GetProxy(const char *name) {
  if (!name)
    return nullptr;
  CVsSafeLock hold(&m_lock);
  for (const STVsManagerRegistrarObjectNode &node : m_managers)
    if (strcasecmp(node.name.c_str(), name) == 0)
      return node.proxyInterface;
  return nullptr;
}

void *CVsProxyRegistrar::GetProxyReference(const char *name) {
  if (!name)
    return nullptr;
  CVsSafeLock hold(&m_lock);
  for (const STVsManagerRegistrarObjectNode &node : m_managers) {
    if (strcasecmp(node.name.c_str(), name) == 0) {
      // The reference is taken on the registered object before returning, so the caller owns one
      // reference to drop later; GetProxy and GetRealObjectInstance take none.
      node.reference->Reference();
      return node.proxyInterface;
    }
  }
  return nullptr;
}

void *CVsProxyRegistrar::GetRealObjectInstance(const char *name) {
  if (!name)
    return nullptr;
  CVsSafeLock hold(&m_lock);
  for (const STVsManagerRegistrarObjectNode &node : m_managers)
    if (strcasecmp(node.name.c_str(), name) == 0)
      return node.realObject;
  return nullptr;
}

CVsThread *CVsProxyRegistrar::GetThreadObjectBasedOnThreadID(DWORD threadId) {
  CVsSafeLock hold(&m_lock);
  auto it = m_threads.find(threadId);
  return it == m_threads.end() ? nullptr : it->second;
}

bool CVsProxyRegistrar::AddLifeTimeInstance(CVsLifeTime *lifetime, HWND window, DWORD threadId) {
  if (!lifetime || (!threadId && !window))
    return false;
  CVsSafeLock hold(&m_lock);
  for (const TLifeTimeEntry &entry : m_lifetimes)
    if (entry.component == lifetime)
      return false;
  // The proxy holds the thread object, so posting to a thread that has ended
  // finds its closed queue instead of a freed object.
  CVsProxyIVsLifeTime *proxy = lifetime->GetLifeTimeProxy();
  // The lifetime object is both the real object and the reference target of its own proxy.
  proxy->Associate(static_cast<IVsLifeTime *>(lifetime), static_cast<IVsReference *>(static_cast<IVsLifeTime *>(lifetime)),
                   window, threadId, GetThreadObjectBasedOnThreadID(threadId));
  // Dropped by DropLifeTimeEntry when the entry is removed.
  proxy->Reference();
  m_lifetimes.push_back(TLifeTimeEntry{lifetime, 0, false});
  return true;
}

void CVsProxyRegistrar::CleanProxyList() {
  CVsSafeLock hold(&m_lock);
  // Each registration drops its lifetime entry and its proxy reference, as in UnregisterManager,
  // before the list is emptied.
  for (STVsManagerRegistrarObjectNode &node : m_managers) {
    if (node.lifetime) {
      for (auto l = m_lifetimes.begin(); l != m_lifetimes.end(); ++l) {
        if (l->component == node.lifetime) {
          DropLifeTimeEntry(*l);
          m_lifetimes.erase(l);
          break;
        }
      }
    }
    node.proxy->Unreference();
  }
  m_managers.clear();
}

void CVsProxyRegistrar::CleanLifeTimeInstanceList() {
  CVsSafeLock hold(&m_lock);
  for (const TLifeTimeEntry &entry : m_lifetimes)
    DropLifeTimeEntry(entry);
  m_lifetimes.clear();
  // Registrations forget their lifetime, so a later removal does not look for an entry already
  // dropped.
  for (STVsManagerRegistrarObjectNode &node : m_managers)
    node.lifetime = nullptr;
}

// Reference counting, lifetime phases, the recursive lock and the event wrapper.

#include "foundation/vsreference.h"

// Implements the COM-style counting of CVsReference, the recursive lock with its scoped holder,
// and the manual-reset event. QueryInterface answers IUnknown itself and otherwise asks each
// helper in its chain in turn. Helpers pass counting to their owner, so a successful lookup
// through any helper raises the owner's count.
const _GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const _GUID IID_IVsReference = {0xA8E8AD0F, 0x98BA, 0x4A0C, {0x86, 0x62, 0x42, 0xD8, 0x58, 0xCE, 0xFF, 0xD3}};
const _GUID IID_IVsLifeTime = {0x1D528518, 0x5DA5, 0x47A3, {0xA6, 0x7D, 0xCB, 0x83, 0x1D, 0x1F, 0xF2, 0x6E}};

// ---- Reference helpers and CVsReference ------------------------------------------

HRESULT CVsReferenceHelper::QueryInterface(const _GUID &iid, void **out) {
  if (!out)
    return E_NOINTERFACE;
  if (iid != m_iid)
    return E_NOINTERFACE;
  // A helper answers only its one interface, and the AddRef goes to the owner, so the caller's
  // later Release balances the owner's count.
  m_pOwner->AddRef();
  *out = m_pTarget;
  return S_OK;
}

CVsReference::~CVsReference() { m_lReferenceCount.store(0); }

HRESULT CVsReference::QueryInterface(const _GUID &iid, void **out) {
  if (!out)
    return E_NOINTERFACE;
  if (iid == IID_IUnknown) {
    AddRef();
    *out = static_cast<IUnknown *>(static_cast<IVsReference *>(this));
    return S_OK;
  }
  // A head with no interface yet is skipped instead of ending the walk, and the first helper that
  // succeeds wins, so chain order decides which one answers.
  for (STVsReferenceHelperNode *node = &m_tHelpers; node; node = node->pNext) {
    if (!node->pInterface)
      continue;
    HRESULT hr = node->pInterface->QueryInterface(iid, out);
    if (SUCCEEDED(hr))
      return hr;
  }
  return E_NOINTERFACE;
}

LONG CVsReference::Reference() { return m_lReferenceCount.fetch_add(1) + 1; }

LONG CVsReference::Unreference() {
  // fetch_sub returns the old value, so count is the new one; only the caller that takes it from 1
  // to 0 deletes.
  int32_t count = m_lReferenceCount.fetch_sub(1) - 1;
  if (count == 0)
    SelfDelete();
  return count;
}

LONG CVsReference::SelfDelete() {
  delete this;
  return 0;
}

void CVsReference::AddReferenceHelper(STVsReferenceHelperNode *node) {
  // With an empty head the node is not linked: only its interface is copied into the embedded
  // head.
  if (!m_tHelpers.pInterface && !m_tHelpers.pNext) {
    m_tHelpers.pInterface = node->pInterface;
    return;
  }
  STVsReferenceHelperNode *last = &m_tHelpers;
  while (last->pNext)
    last = last->pNext;
  node->pNext = nullptr;
  last->pNext = node;
}

void CVsReference::PushReferenceHelper(IUnknown *helper, STVsReferenceHelperNode *spare) {
  *spare = m_tHelpers;
  m_tHelpers.pInterface = helper;
  m_tHelpers.pNext = spare;
}

// ---- CVsLock and CVsSafeLock ------------------------------------------------------------

CVsLock::CVsLock() { InitializeCriticalSection(&m_tSection); }

CVsLock::~CVsLock() { DeleteCriticalSection(&m_tSection); }

void CVsLock::Lock() const {
  EnterCriticalSection(&m_tSection);
  ++m_lLockCount;
}

void CVsLock::Unlock() const {
  --m_lLockCount;
  LeaveCriticalSection(&m_tSection);
}

CVsSafeLock::CVsSafeLock(const CVsLock *lock) : m_pLock(lock) {
  if (m_pLock) {
    m_pLock->Lock();
    m_nHeld = 1;
  }
}

CVsSafeLock::~CVsSafeLock() {
  if (m_pLock && m_nHeld)
    m_pLock->Unlock();
}

void CVsSafeLock::Unlock() {
  // m_nHeld is cleared before unlocking, so a second Unlock or the destructor releases nothing
  // more.
  if (m_pLock && m_nHeld == 1) {
    m_nHeld = 0;
    m_pLock->Unlock();
  }
}

// ---- CVsEvent ---------------------------------------------------------------------

CVsEvent::~CVsEvent() { Destroy(); }

bool CVsEvent::Create() {
  // Drops any earlier event so a repeated Create does not leak a handle; the new event is
  // manual-reset and starts unsignalled.
  Destroy();
  m_hEvent = CreateEvent(nullptr, 1, 0, nullptr);
  return m_hEvent != nullptr;
}

void CVsEvent::Destroy() {
  if (m_hEvent) {
    CloseHandle(m_hEvent);
    m_hEvent = nullptr;
  }
}

int CVsEvent::Wait(DWORD milliseconds) {
  if (!m_hEvent)
    return -1;
  switch (WaitForSingleObject(m_hEvent, milliseconds)) {
    case WAIT_OBJECT_0:
      return 0;
    case WAIT_TIMEOUT:
      return 1;
    default:
      return -1;
  }
}

// Reference counting in the manner of COM, the lifetime-phase interface, the
// recursive lock and the event wrapper. The lifetime base of every component,
// which embeds proxies, is in foundation/vslifetime.h.
#pragma once

#include "portability/sync.h"
#include "portability/win32types.h"

#include <atomic>

#define E_NOINTERFACE ((HRESULT)0x80004002)

extern const _GUID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
extern const _GUID IID_IVsReference;   // {A8E8AD0F-98BA-4A0C-8662-42D858CEFFD3}
extern const _GUID IID_IVsLifeTime;    // {1D528518-5DA5-47A3-A67D-CB831D1FF26E}

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const _GUID &iid, void **out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IVsReference : public IUnknown {
 public:
  virtual LONG Reference() = 0;
  virtual LONG Unreference() = 0;
  virtual LONG SelfDelete() = 0;
  virtual LONG DebugReference(const char *file, int line) = 0;
  virtual LONG DebugUnreference(const char *file, int line) = 0;

 protected:
  ~IVsReference() = default;
};

class IVsLifeTime : public IVsReference {
 public:
  // A plain number: phases below 4 go to Init, 4 to 7 to Done, above 7 to Custom.
  typedef int32_t ELifeTimePhases;
  virtual HRESULT Init(ELifeTimePhases phase) = 0;
  virtual HRESULT Done(ELifeTimePhases phase) = 0;
  virtual HRESULT Custom(ELifeTimePhases phase) = 0;

 protected:
  ~IVsLifeTime() = default;
};

// Answers QueryInterface for one interface of its owner and forwards the
// counting to the owner.
class CVsReferenceHelper : public IUnknown {
 public:
  CVsReferenceHelper(IUnknown *owner, const _GUID &iid, void *target)
      : m_pOwner(owner), m_iid(iid), m_pTarget(target) {}
  HRESULT QueryInterface(const _GUID &iid, void **out) override;
  ULONG AddRef() override { return m_pOwner->AddRef(); }
  ULONG Release() override { return m_pOwner->Release(); }

 private:
  IUnknown *m_pOwner;
  _GUID m_iid;
  void *m_pTarget;
};

class CVsReference : public IVsReference {
 public:
  struct STVsReferenceHelperNode {
    IUnknown *pInterface;
    STVsReferenceHelperNode *pNext;
  };

  CVsReference() = default;
  virtual ~CVsReference();

  HRESULT QueryInterface(const _GUID &iid, void **out) override;
  ULONG AddRef() override { return ULONG(Reference()); }
  ULONG Release() override { return ULONG(Unreference()); }
  LONG Reference() override;
  LONG Unreference() override;
  LONG SelfDelete() override;
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }

  // Links a helper after the existing ones; the node must live as long as the object.
  void AddReferenceHelper(STVsReferenceHelperNode *node);
  // Puts a helper in front of the existing ones, so a derived class answers
  // before its bases; the spare node takes over the old head and must live as
  // long as the object.
  void PushReferenceHelper(IUnknown *helper, STVsReferenceHelperNode *spare);
  LONG GetReferenceCount() const { return m_lReferenceCount.load(); }

  CVsReference(const CVsReference &) = delete;
  CVsReference &operator=(const CVsReference &) = delete;

 protected:
  std::atomic<int32_t> m_lReferenceCount{1};
  STVsReferenceHelperNode m_tHelpers{nullptr, nullptr};
};

// Recursive lock; Lock and Unlock are const so that readers can lock.
class CVsLock {
 public:
  CVsLock();
  virtual ~CVsLock();
  void Lock() const;
  void Unlock() const;
  LONG GetLockCount() const { return m_lLockCount.load(); }

  CVsLock(const CVsLock &) = delete;
  CVsLock &operator=(const CVsLock &) = delete;

 private:
  mutable std::atomic<int32_t> m_lLockCount{0};
  mutable CRITICAL_SECTION m_tSection;
};

// Holds a CVsLock for its scope; a null lock is fine.
class CVsSafeLock {
 public:
  explicit CVsSafeLock(const CVsLock *lock);
  virtual ~CVsSafeLock();
  // Early release; the destructor then does nothing.
  void Unlock();

  CVsSafeLock(const CVsSafeLock &) = delete;
  CVsSafeLock &operator=(const CVsSafeLock &) = delete;

 private:
  int m_nHeld = 0;
  const CVsLock *m_pLock;
};

// A manual-reset event owned by a reference-counted object.
class CVsEvent : public CVsReference {
 public:
  CVsEvent() = default;
  ~CVsEvent() override;
  bool Create();
  void Destroy();
  // 0 signalled, 1 timed out, -1 no event or any other failure.
  int Wait(DWORD milliseconds);
  HANDLE GetHandle() const { return m_hEvent; }

 private:
  HANDLE m_hEvent = nullptr;
};

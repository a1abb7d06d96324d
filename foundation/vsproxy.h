// Cross-thread calls: the stub pool, the proxy base, the proxy registrar's
// directory of components, the posting and dispatching of work, and the
// component threads with their lifetime phases and shut-down.
//
// A call on a proxy becomes a stub posted to the owner's thread and run there;
// a stub that cannot be delivered is discarded and counted, never run on the
// caller's thread.
#pragma once

#include "foundation/vsreference.h"
#include "foundation/vssystem.h"
#include "foundation/vsthread.h"
#include "portability/msgqueue.h"

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

// ---- Stub pool ---------------------------------------------------------------------

// Payload bytes of one pool slot; slots are 64-byte aligned.
constexpr size_t kVsProxyMessageSlotSize = 64;
constexpr uint32_t kVsProxyMessageSlots = 2048;
constexpr uint32_t kVsProxyMessageMaxInUse = 1024;

// Memory for a stub: a pool slot for up to 64 bytes while fewer than 1024
// slots are in use, otherwise a zero-filled heap block. Null when the heap fails.
void *VsAllocProxyMessage(size_t size);
void VsFreeProxyMessage(void *block);
bool VsIsProxyMessageInPool(const void *block);
uint32_t VsGetProxyMessagesInUse();

// Calls that could not be delivered to their thread (discarded, not run).
uint32_t VsGetDroppedWorkCount();
// Counts and logs one call that is dropped before or instead of posting it.
void VsNoteDroppedWork(const char *what);

// ---- Arguments of generated stubs --------------------------------------------------
//
// A stub record keeps each argument in a holder. The holder's destructor frees
// what the record owns, so a record that ran and a record that was dropped
// free the same way: text copies always, a handed-over buffer only while the
// callee has not taken it.

template <class T>
class CVsArgValue {
 public:
  explicit CVsArgValue(const T &value) : m_value(value) {}
  const T &Pass() const { return m_value; }

 private:
  T m_value;
};

// A private copy of a text; a null text, or one that cannot be copied, is null.
class CVsArgText {
 public:
  explicit CVsArgText(const char *text) : m_pText(text ? VsStrDup(text) : nullptr) {}
  ~CVsArgText() { _Vs_SmartFree(m_pText); }
  const char *Pass() const { return m_pText; }
  CVsArgText(const CVsArgText &) = delete;
  CVsArgText &operator=(const CVsArgText &) = delete;

 private:
  char *m_pText;
};

// A buffer made with new[] and handed over: the callee takes it when the call
// runs; a record that never ran frees it with delete[].
template <class T>
class CVsArgBuffer {
 public:
  explicit CVsArgBuffer(T *buffer) : m_pBuffer(buffer) {}
  ~CVsArgBuffer() { delete[] m_pBuffer; }
  T *Pass() {
    T *buffer = m_pBuffer;
    m_pBuffer = nullptr;
    return buffer;
  }
  CVsArgBuffer(const CVsArgBuffer &) = delete;
  CVsArgBuffer &operator=(const CVsArgBuffer &) = delete;

 private:
  T *m_pBuffer;
};

// A call for which no record could be had: handed-over buffers are freed,
// nothing runs, the drop is counted.
inline void VsArgDrop(unsigned char *buffer) { delete[] buffer; }
inline void VsArgDrop(short *buffer) { delete[] buffer; }
template <class T>
inline void VsArgDrop(const T &) {}
template <class... A>
void VsDropCall(const char *what, const A &...args) {
  (VsArgDrop(args), ...);
  VsNoteDroppedWork(what);
}

// Identifier, registration name and proxy class of an interface; the
// generated proxies specialise it.
template <class X>
struct CVsInterfaceInfo;

// ---- Proxies -----------------------------------------------------------------------

class CVsLifeTime;

#ifndef E_INVALIDARG
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#endif

class IVsProxy : public IVsReference {
 public:
  virtual HRESULT Associate(void *realObject, IVsReference *reference, HWND window, DWORD threadId,
                            CVsThread *thread) = 0;

 protected:
  ~IVsProxy() = default;
};

class CVsProxy : public IVsProxy {
 public:
  // A proxy embedded in its component counts on the component; a
  // self-counted one keeps its own count and deletes itself at 0.
  explicit CVsProxy(bool selfCounted = false);
  virtual ~CVsProxy();

  HRESULT QueryInterface(const _GUID &iid, void **out) override;
  ULONG AddRef() override { return ULONG(Reference()); }
  ULONG Release() override { return ULONG(Unreference()); }
  LONG Reference() override;
  LONG Unreference() override;
  LONG SelfDelete() override;
  LONG DebugReference(const char *file, int line) override;
  LONG DebugUnreference(const char *file, int line) override;
  HRESULT Associate(void *realObject, IVsReference *reference, HWND window, DWORD threadId,
                    CVsThread *thread) override;

  // Posts the stub to the owner's thread with the real object (or its
  // IVsReference) as target. 1 when posted; 0 when dropped (the stub discarded).
  BOOL DoWork(IVsStub *stub);
  BOOL DoWorkReference(IVsStub *stub);

  void *GetRealObject() const { return m_pRealObject; }
  DWORD GetThreadId() const { return m_dwThreadId; }

  CVsProxy(const CVsProxy &) = delete;
  CVsProxy &operator=(const CVsProxy &) = delete;

 protected:
  CVsReference::STVsReferenceHelperNode m_tHelpers{nullptr, nullptr};
  void *m_pRealObject = nullptr;
  IVsReference *m_pReference = nullptr;
  HWND m_hWnd = nullptr;
  DWORD m_dwThreadId = 0;
  bool m_bSelfCounted;
  std::atomic<int32_t> m_lCount{1};
  CVsThread *m_pThread = nullptr;
};

// ---- The registrar ---------------------------------------------------------------------

class CVsProxyRegistrar {
 public:
  struct STVsManagerRegistrarObjectNode {
    std::string name;
    HWND window;
    DWORD threadId;
    void *realObject;
    IVsReference *reference;
    IVsProxy *proxy;
    void *proxyInterface;
    CVsLifeTime *lifetime;
  };

  CVsProxyRegistrar();
  virtual ~CVsProxyRegistrar();

  // Directory. RegisterManager: E_INVALIDARG when an argument is missing.
  HRESULT RegisterManager(const char *name, HWND window, DWORD threadId, void *realObject,
                          IVsReference *reference, IVsProxy *proxy, void *proxyInterface,
                          CVsLifeTime *lifetime);
  void UnregisterManager(const char *name);
  void *GetProxy(const char *name);
  void *GetProxyReference(const char *name);
  void *GetRealObjectInstance(const char *name);
  CVsThread *GetThreadObjectBasedOnThreadID(DWORD threadId);
  bool AddLifeTimeInstance(CVsLifeTime *lifetime, HWND window, DWORD threadId);
  void CleanProxyList();
  void CleanLifeTimeInstanceList();

  // Work: 1 when posted; 0 when it could not be delivered (the stub is
  // discarded, the drop counted and logged).
  static BOOL PostWork(HWND window, DWORD threadId, IVsStub *stub, void *target, CVsThread *thread);

  // Component threads (the registrar holds one reference on each).
  DWORD CreateThread(CVsThread *thread, int priority = 0, bool waitForReady = true);
  DWORD CreateWindowsThreadQueue(int priority = 0, bool waitForReady = true);
  DWORD CreateCustomThreadQueue(int priority = 0, bool waitForReady = true);
  HWND CreateWindowedThreadQueue(DWORD *threadId = nullptr, int priority = 0);
  // The hidden window class "CVsProxyRegistrar_Window_Class": registered once
  // (true when it is), unregistered by Destroy.
  bool RegisterHiddenWindow();
  void UnregisterHiddenWindow();
  // A hidden window of that class owned by the calling thread: work posted
  // to it runs there.
  HWND CreateAsyncProcessingWindowOnCurrentThread();
  // Takes the window off the queues first, so its procedure sees no WM_DESTROY
  // (which would end the calling thread's loop), then destroys it.
  static void DestroyAsyncProcessingWindow(HWND window);
  void WaitForThreadStarts();
  void WaitForThreadToStart(DWORD threadId);

  // Lifetime phases: posts Init, Done or Custom to every component's thread;
  // with wait, returns once all acknowledged or the phase deadline passed
  // (the late ones are named in the log). True when all acknowledged.
  bool NotifyPhase(IVsLifeTime::ELifeTimePhases phase, bool wait);
  // A component's acknowledgement of the phase it ran; one for a phase it
  // no longer owes (a late one, after the deadline) changes nothing.
  void PhaseNotified(CVsLifeTime *component, IVsLifeTime::ELifeTimePhases phase);
  // Waits until every queue ran dry; the time-out is per pass (INFINITE: none).
  void MakeSureThreadsQueuesAllDone(DWORD timeout);
  void TerminateThread(DWORD threadId, DWORD timeout);
  void TerminateAllThreads(DWORD timeout);
  void Destroy();

  // How long a waited phase may take before the late components are named.
  void SetPhaseDeadline(DWORD milliseconds) { m_dwPhaseDeadline = milliseconds; }
  LONG GetOutstandingAcknowledgements() const { return m_lAcknowledgements.load(); }
  size_t GetThreadCount();
  // Passes the last drain needed.
  int GetLastDrainPasses() const { return m_nLastDrainPasses; }

 private:
  // The component is reached through its own lifetime proxy, which holds
  // its thread; the entry only remembers which phase it still owes.
  struct TLifeTimeEntry {
    CVsLifeTime *component;
    IVsLifeTime::ELifeTimePhases phase;
    bool owing;
  };
  std::vector<std::pair<DWORD, CVsThread *>> SnapshotThreads();
  void DropLifeTimeEntry(const TLifeTimeEntry &entry);
  // Runs work (and only work) waiting in the calling thread's own queue;
  // false when there was none. A WM_QUIT met on the way is kept in *quit.
  static bool RunOwnWork(MSG *quit, bool *quitSeen);

  CVsLock m_lock;
  std::map<DWORD, CVsThread *> m_threads;
  std::list<STVsManagerRegistrarObjectNode> m_managers;
  std::vector<TLifeTimeEntry> m_lifetimes;
  std::atomic<int32_t> m_lAcknowledgements{0};
  DWORD m_dwPhaseDeadline = 30000;
  int m_nLastDrainPasses = 0;
  WORD m_wHiddenClassAtom = 0;
};

CVsProxyRegistrar *VsGetCVsProxyRegistrar();

// A peer component's proxy, referenced, into `slot` (null when none is
// registered under `name`).
template <class T>
void VsTakeProxy(T *&slot, const char *name) {
  slot = static_cast<T *>(VsGetCVsProxyRegistrar()->GetProxy(name));
  if (slot)
    slot->Reference();
}

// Gives back what VsTakeProxy took and clears the slot.
template <class T>
void VsDropProxy(T *&slot) {
  if (slot)
    slot->Unreference();
  slot = nullptr;
}

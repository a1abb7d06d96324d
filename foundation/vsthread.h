// The library's thread object and the queue threads that carry work between
// components, with the work message that the message loops hand to
// VsDispatchWorkMessage.
#pragma once

#include "foundation/vsreference.h"
#include "portability/msgqueue.h"
#include "portability/sync.h"

#include <atomic>

// One posted call: DoWork performs it on the target and frees the stub.
class IVsStub {
 public:
  virtual HRESULT DoWork(void *target) = 0;
  // A call that could not be delivered: frees what the stub owns (string
  // copies, handed-over buffers) and the stub itself, without performing the
  // call. Every stub says what it frees; one that owns nothing and lives on
  // (a static or pre-built one) does nothing.
  virtual void Discard() = 0;

 protected:
  ~IVsStub() = default;
};

// The registered message that carries a stub (wParam) and its target (lParam).
UINT VsGetWorkMessage();
// Runs the stub of a work message and purges the thread's error stack; false
// for any other message (also a work message without a stub).
bool VsDispatchWorkMessage(const tagMSG &msg);
// Hooks run on the calling thread after each work message it dispatches, so
// a component that sleeps until its next due time can look again once a
// call may have given it work. Each component on the thread adds its own.
typedef void (*PFNVSWORKDONE)(void *context);
void VsAddWorkDoneHook(PFNVSWORKDONE hook, void *context);
// Removes the calling thread's hooks for `context`.
void VsRemoveWorkDoneHook(void *context);
// Runs the calling thread's hooks: a message loop calls it after a message
// that was not work (a window's input may give a component work too).
void VsRunWorkDoneHooks();

// A queue thread with a Win32 queue offers messages that have a window to this
// filter (the dialog manager) before dispatching them; true means taken.
typedef bool (*PFNVSDIALOGFILTER)(tagMSG *msg);
void VsSetDialogMessageFilter(PFNVSDIALOGFILTER filter);

class CVsThread : public CVsReference {
 public:
  CVsThread();
  ~CVsThread() override;

  // readyTimeout 0: returns at once; otherwise waits that long for the body to begin.
  bool Start(DWORD readyTimeout = 0, int priority = 0);
  // Asks the thread to end and waits up to the time-out. A thread that does not
  // end in time is never killed: it is reported, left running and forgotten,
  // and the result is false.
  bool Stop(DWORD timeout = INFINITE);

  virtual bool PostMessage(const tagMSG &msg);
  virtual bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam);
  virtual bool OnThreadStart();
  virtual void OnThreadStop();
  virtual void OnRun();
  virtual bool OnThreadMessage(const tagMSG &msg);
  virtual bool OptionIsWindowsQueueAvailable() { return true; }
  virtual bool OptionIsQueueAvailable() { return true; }
  virtual bool OptionIsQueueOnlyThread() { return false; }
  virtual bool IsThreadRunning();
  // True once the body has begun; asking does not change the answer.
  virtual bool IsThreadReady();
  virtual DWORD WaitForReady(DWORD milliseconds);
  virtual bool IsThreadExitSignalled();
  virtual HWND GetWindowID() { return nullptr; }
  virtual bool InternalOnThreadStart();
  virtual void InternalOnThreadStop();
  virtual void InternalOnRun();
  virtual void InternalSignalExitThread();
  virtual DWORD InternalOnRunThread();

  DWORD GetThreadID() const { return m_dwThreadId.load(); }

 protected:
  void RunMessageLoop();
  // Called by Start before the new thread exists.
  virtual void InternalPrepareStart();

  std::atomic<CThreadHandle *> m_pThread{nullptr};
  std::atomic<DWORD> m_dwThreadId{0};
  std::atomic<HANDLE> m_hReadyEvent{nullptr};
  std::atomic<int32_t> m_lExitSignalled{0};
  std::atomic<bool> m_bReady{false};
  // Ready events of threads that did not stop in time; they may still touch
  // them, so they are closed only with the object.
  HANDLE m_hRetiredEvents[4] = {};
};

// The system thread's start function: runs the entry of the start record and
// ends the thread through _VsInternalExitThread.
struct STVsThreadStartRecord {
  DWORD (*pfnEntry)(CVsThread *thread);
  CVsThread *pThread;
};
DWORD VsUtilsBeginThreadFunc(void *startRecord);

class CVsQueueThread : public CVsThread {
 public:
  bool OptionIsQueueOnlyThread() override { return true; }
};

// A queue thread that reads a ring of its own instead of the Win32 queue.
class CVsNonWindowsQueueThread : public CVsQueueThread {
 public:
  // At least this many messages may wait; the ring starts small (a queue
  // rarely holds more than a few) and grows to it and beyond on demand, so
  // an idle thread does not keep the memory of a full ring.
  static constexpr uint32_t kRingSize = 10000;
  static constexpr uint32_t kFirstRingSize = 256;
  // A full ring grows (doubling) up to this many messages before it refuses.
  static constexpr uint32_t kRingMaxSize = 640000;

  explicit CVsNonWindowsQueueThread(uint32_t maxSize = kRingMaxSize);
  ~CVsNonWindowsQueueThread() override;

  // False when nothing was queued: the ring is full at its largest size, or
  // the loop has ended.
  // The caller still owns what the message carries.
  bool PostMessage(const tagMSG &msg) override;
  bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool OnThreadStart() override;
  bool OptionIsWindowsQueueAvailable() override { return false; }

  void Init();
  void Destroy();
  bool NonWindowsQueueGetMessage(tagMSG *msg);
  // Messages waiting in the ring.
  uint32_t GetQueuedCount();
  // The ring's event: signalled exactly while the ring holds messages.
  HANDLE GetRingEvent() const { return m_hRingEvent; }

 protected:
  void InternalPrepareStart() override;

 private:
  tagMSG *m_pRing = nullptr;
  CRITICAL_SECTION m_tRingLock;
  HANDLE m_hRingEvent = nullptr;
  uint32_t m_nWrite = 0;
  uint32_t m_nRead = 0;
  uint32_t m_nSize = kFirstRingSize;
  uint32_t m_nCount = 0;
  uint32_t m_nMaxSize;
  bool m_bClosed = false;
};

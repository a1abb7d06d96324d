// The library's threads and queue threads.

#include "foundation/vsthread.h"

#include "foundation/vserror.h"
#include "foundation/vssystem.h"

#include <stdio.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace {

// Process-wide, read atomically by every queue thread's message loop; null means no filter is
// offered messages.
std::atomic<PFNVSDIALOGFILTER> g_dialogFilter{nullptr};

// Each thread has its own list, so hooks run only on the thread that added them and the list needs
// no lock.
thread_local std::vector<std::pair<PFNVSWORKDONE, void *>> t_workDoneHooks;

// Stored in the start record so the new system thread enters the object through
// InternalOnRunThread.
DWORD RunThreadEntry(CVsThread *thread) { return thread->InternalOnRunThread(); }

}  // namespace

UINT VsGetWorkMessage() {
  // Runs once, on the first call from any thread: it installs the dispatcher with the portability
  // layer's queue before the registered number is first handed out.
  static const UINT number = [] {
    // The layer's modal loops run work through this too.
    MsgSetWorkDispatcher(VsDispatchWorkMessage);
    return RegisterWindowMessage("VsCWMWorkDispatcher");
  }();
  return number;
}

bool VsDispatchWorkMessage(const tagMSG &msg) {
  // A work message whose wParam is 0 carries no stub and goes back to the caller like any other
  // message.
  if (msg.message != VsGetWorkMessage() || msg.wParam == 0)
    return false;
  // wParam holds the stub and lParam its target as raw pointers; DoWork frees the stub, so the
  // same message must not be dispatched twice.
  reinterpret_cast<IVsStub *>(msg.wParam)->DoWork(reinterpret_cast<void *>(msg.lParam));
  VsPurgeErrorStack();
  VsRunWorkDoneHooks();
  return true;
}

void VsAddWorkDoneHook(PFNVSWORKDONE hook, void *context) {
  const std::pair<PFNVSWORKDONE, void *> entry(hook, context);
  // Null hooks are ignored, and an identical hook/context pair is stored once only; the same
  // context with another hook is a separate entry.
  if (hook && std::find(t_workDoneHooks.begin(), t_workDoneHooks.end(), entry) == t_workDoneHooks.end())
    t_workDoneHooks.push_back(entry);
}

void VsRemoveWorkDoneHook(void *context) {
  auto &hooks = t_workDoneHooks;
  // Drops every entry with that context, whatever its hook.
  hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [&](const auto &h) { return h.second == context; }),
              hooks.end());
}

void VsRunWorkDoneHooks() {
  // By index: a hook may add or remove hooks.
  for (size_t i = 0; i < t_workDoneHooks.size(); ++i)
    t_workDoneHooks[i].first(t_workDoneHooks[i].second);
}

void VsSetDialogMessageFilter(PFNVSDIALOGFILTER filter) { g_dialogFilter.store(filter); }

DWORD VsUtilsBeginThreadFunc(void *startRecord) {
  if (!startRecord)
    return DWORD(-1);
  // The record is copied and freed before the entry runs, because _VsInternalExitThread does not
  // return and nothing after it would free it. A null record makes the thread return -1 at once.
  STVsThreadStartRecord record = *static_cast<STVsThreadStartRecord *>(startRecord);
  delete static_cast<STVsThreadStartRecord *>(startRecord);
  DWORD result = record.pfnEntry(record.pThread);
  _VsInternalExitThread(int(result));
}

// ---- CVsThread --------------------------------------------------------------------

CVsThread::CVsThread() = default;

CVsThread::~CVsThread() {
  CThreadHandle *thread = m_pThread.load();
  if (thread && thread == GetCurrentThread()) {
    // The last reference dropped on the thread itself: ask it to end and let
    // it finish normally; there is nobody to wait for.
    InternalSignalExitThread();
    m_pThread.store(nullptr);
  } else {
    // From any other thread, destruction blocks until the body ends.
    Stop(INFINITE);
  }
  if (HANDLE event = m_hReadyEvent.exchange(nullptr))
    CloseHandle(event);
  // Retired ready events are closed only here, with the object.
  for (HANDLE &retired : m_hRetiredEvents) {
    CloseHandle(retired);
    retired = nullptr;
  }
}

bool CVsThread::Start(DWORD readyTimeout, int priority) {
  // Any previous run is stopped first, so a second Start restarts the thread rather than running
  // two bodies.
  Stop(INFINITE);
  InternalPrepareStart();
  Reference();  // held by the running thread, dropped at its end
  HANDLE ready = CreateEvent(nullptr, 0, 0, nullptr);
  // Built with nothrow, and only once the event exists; every failure path drops the reference
  // taken above and returns false.
  STVsThreadStartRecord *record = ready ? new (std::nothrow) STVsThreadStartRecord{RunThreadEntry, this} : nullptr;
  if (!record) {
    if (ready)
      CloseHandle(ready);
    Unreference();
    return false;
  }
  m_hReadyEvent.store(ready);
  // Cleared before the thread exists so WaitForReady cannot see a flag left from a previous run.
  m_bReady.store(false);
  DWORD id = 0;
  // The handle and id are published before the thread can read them.
  HANDLE thread = CreateThread(nullptr, 0, VsUtilsBeginThreadFunc, record, 0, &id);
  if (!thread) {
    delete record;
    // m_pThread is still null here, so Stop only closes the ready event stored above.
    Stop(INFINITE);
    Unreference();
    return false;
  }
  m_dwThreadId.store(id);
  m_pThread.store(static_cast<CThreadHandle *>(thread));
  if (priority != 0)
    SetThreadPriority(thread, priority);
  if (readyTimeout == 0)
    return true;
  if (WaitForReady(readyTimeout) == WAIT_OBJECT_0)
    return true;
  // The body did not begin in time: the thread is stopped with the same time-out and Start fails.
  Stop(readyTimeout);
  return false;
}

bool CVsThread::Stop(DWORD timeout) {
  CThreadHandle *thread = m_pThread.load();
  bool ended = true;
  // An object that never started skips to clearing its ready event and counters, and the result is
  // true.
  if (thread) {
    InternalSignalExitThread();
    if (thread == GetCurrentThread()) {
      ended = false;  // cannot wait for oneself; the body ends after returning
    } else if (WaitForSingleObject(thread, timeout) != WAIT_OBJECT_0) {
      ended = false;
      fprintf(stderr, "CVsThread::Stop: thread %u did not end within %u ms; left running\n",
              thread->m_dwThreadId, timeout);
      TerminateThread(thread, DWORD(-1));  // detaches it; never cancels
    }
    // The handle is closed and forgotten on every path, so IsThreadRunning is false after Stop
    // even if the thread runs on.
    CloseHandle(thread);
    m_pThread.store(nullptr);
  }
  HANDLE ready = m_hReadyEvent.exchange(nullptr);
  if (ready) {
    if (ended) {
      CloseHandle(ready);
    } else {
      // A thread that may still run can still touch its ready event, so the event is parked in a
      // free retired slot for the destructor instead of being closed.
      bool kept = false;
      for (HANDLE &retired : m_hRetiredEvents) {
        if (!retired) {
          retired = ready;
          kept = true;
          break;
        }
      }
      (void)kept;  // beyond a few stuck threads the event is left open on purpose
    }
  }
  // Cleared so the object can start again; PostMessage refuses while the id is 0.
  m_dwThreadId.store(0);
  m_lExitSignalled.store(0);
  m_bReady.store(false);
  return ended;
}

void CVsThread::InternalPrepareStart() {}

bool CVsThread::PostMessage(const tagMSG &msg) { return PostMessage(msg.message, msg.wParam, msg.lParam); }

bool CVsThread::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD id = m_dwThreadId.load();
  // An id of 0 means never started or already stopped.
  if (id == 0)
    return false;
  return PostThreadMessage(id, message, wParam, lParam) != 0;
}

bool CVsThread::OnThreadStart() { return true; }

void CVsThread::OnThreadStop() {}

void CVsThread::OnRun() {
  // Polls once a second, so a Stop may wait up to about a second for this default body.
  while (!IsThreadExitSignalled())
    Sleep(1000);
}

bool CVsThread::OnThreadMessage(const tagMSG &) { return false; }

bool CVsThread::IsThreadRunning() { return m_pThread.load() != nullptr; }

bool CVsThread::IsThreadReady() { return m_bReady.load(); }

DWORD CVsThread::WaitForReady(DWORD milliseconds) {
  if (m_bReady.load())
    return WAIT_OBJECT_0;
  HANDLE ready = m_hReadyEvent.load();
  // No event means no run is in progress, which is reported as a time-out.
  if (!ready)
    return WAIT_TIMEOUT;
  // The event is auto-reset, so a successful wait takes its signal.
  DWORD result = WaitForSingleObject(ready, milliseconds);
  if (result == WAIT_OBJECT_0)
    SetEvent(ready);  // the wait took the signal; leave it for the next waiter
  // A wait that timed out still counts as ready if the flag was set meanwhile.
  return result == WAIT_OBJECT_0 || m_bReady.load() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool CVsThread::IsThreadExitSignalled() { return m_lExitSignalled.load() != 0; }

bool CVsThread::InternalOnThreadStart() {
  // The flag is set before the event, so a woken waiter sees it. Both happen before OnThreadStart,
  // so Start's wait ends when the body begins, whatever OnThreadStart returns.
  m_bReady.store(true);
  if (HANDLE ready = m_hReadyEvent.load())
    SetEvent(ready);
  return OnThreadStart();
}

void CVsThread::InternalOnThreadStop() {
  if (HANDLE ready = m_hReadyEvent.load())
    SetEvent(ready);
  VsPurgeErrorStack();
  OnThreadStop();
}

void CVsThread::InternalOnRun() { OnRun(); }

void CVsThread::InternalSignalExitThread() {
  // Calls on an object with no run leave the exit counter alone.
  if (!m_pThread.load() && m_dwThreadId.load() == 0)
    return;
  if (OptionIsQueueAvailable())
    PostMessage(WM_QUIT, 0, 0);
  ++m_lExitSignalled;
}

void CVsThread::RunMessageLoop() {
  MSG msg;
  // GetMessage returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    // Order: work messages, then the subclass, then the dialog filter (only for windowed
    // messages), then normal translation and dispatch.
    if (VsDispatchWorkMessage(msg))
      continue;
    if (OnThreadMessage(msg))
      continue;
    if (msg.hwnd) {
      PFNVSDIALOGFILTER filter = g_dialogFilter.load();
      if (filter && filter(&msg))
        continue;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

DWORD CVsThread::InternalOnRunThread() {
  if (OptionIsWindowsQueueAvailable() && OptionIsQueueAvailable()) {
    MSG msg;
    // The peek makes the system create this thread's message queue before ready is signalled, so
    // posts made as soon as Start returns are not lost.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }
  // When OnThreadStart fails, the body is skipped but InternalOnThreadStop still runs.
  if (InternalOnThreadStart()) {
    // A queue-only thread without a Win32 queue runs nothing here; its loop already ran inside
    // OnThreadStart.
    if (!OptionIsQueueOnlyThread())
      InternalOnRun();
    else if (OptionIsWindowsQueueAvailable())
      RunMessageLoop();
  }
  InternalOnThreadStop();
  Unreference();  // the running thread's reference; the object may be gone now
  return 0;
}

// ---- CVsNonWindowsQueueThread ------------------------------------------------------------

CVsNonWindowsQueueThread::CVsNonWindowsQueueThread(uint32_t maxSize)
    : m_nMaxSize(maxSize < kRingSize ? kRingSize : maxSize) {
  // The initializer raises a smaller maxSize to kRingSize, so 500 becomes 10000.
  Init();
}

CVsNonWindowsQueueThread::~CVsNonWindowsQueueThread() {
  // The ring must outlive the thread that reads it.
  CThreadHandle *thread = m_pThread.load();
  // On its own thread Stop could not wait, so it is skipped, but the ring is still freed.
  if (!(thread && thread == GetCurrentThread()))
    Stop(INFINITE);
  Destroy();
}

void CVsNonWindowsQueueThread::Init() {
  // The event is manual-reset, so it stays signalled until a reader resets it.
  m_pRing = new tagMSG[kFirstRingSize]();
  m_nWrite = m_nRead = m_nCount = 0;
  m_nSize = kFirstRingSize;
  m_bClosed = false;
  InitializeCriticalSection(&m_tRingLock);
  m_hRingEvent = CreateEvent(nullptr, 1, 0, nullptr);
}

void CVsNonWindowsQueueThread::Destroy() {
  // A second Destroy finds m_pRing null and does nothing.
  if (!m_pRing)
    return;
  DeleteCriticalSection(&m_tRingLock);
  CloseHandle(m_hRingEvent);
  m_hRingEvent = nullptr;
  delete[] m_pRing;
  m_pRing = nullptr;
}

void CVsNonWindowsQueueThread::InternalPrepareStart() {
  EnterCriticalSection(&m_tRingLock);
  // Reopens posting after a previous run closed the ring; messages left in it stay queued.
  m_bClosed = false;
  LeaveCriticalSection(&m_tRingLock);
}

bool CVsNonWindowsQueueThread::PostMessage(const tagMSG &msg) {
  EnterCriticalSection(&m_tRingLock);
  if (m_nCount == m_nSize && !m_bClosed && m_nSize < m_nMaxSize) {
    // A burst larger than the ring: grow it, keeping the order.
    uint32_t size = m_nSize > m_nMaxSize / 2 ? m_nMaxSize : m_nSize * 2;
    tagMSG *ring = new (std::nothrow) tagMSG[size]();
    // If allocation fails, the ring keeps its size and the post below is refused as full.
    if (ring) {
      for (uint32_t i = 0; i < m_nCount; ++i)
        ring[i] = m_pRing[(m_nRead + i) % m_nSize];
      delete[] m_pRing;
      m_pRing = ring;
      m_nRead = 0;
      m_nWrite = m_nCount;
      m_nSize = size;
    }
  }
  if (m_bClosed || m_nCount == m_nSize) {
    LeaveCriticalSection(&m_tRingLock);
    return false;
  }
  m_pRing[m_nWrite] = msg;
  m_nWrite = (m_nWrite + 1) % m_nSize;
  // Only the post that makes the ring non-empty signals.
  bool wasEmpty = m_nCount++ == 0;
  LeaveCriticalSection(&m_tRingLock);
  // Signalled after the section is left, so the woken reader does not run
  // into it; a reader that finds the ring empty resets the event itself.
  if (wasEmpty)
    SetEvent(m_hRingEvent);
  return true;
}

bool CVsNonWindowsQueueThread::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  tagMSG msg{};
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  return PostMessage(msg);
}

bool CVsNonWindowsQueueThread::NonWindowsQueueGetMessage(tagMSG *msg) {
  for (;;) {
    EnterCriticalSection(&m_tRingLock);
    if (m_nCount > 0) {
      *msg = m_pRing[m_nRead];
      m_nRead = (m_nRead + 1) % m_nSize;
      if (--m_nCount == 0)
        ResetEvent(m_hRingEvent);
      LeaveCriticalSection(&m_tRingLock);
      // A WM_QUIT is removed from the ring like any message but yields false.
      return msg->message != WM_QUIT;
    }
    // The count is 0 under the lock, so resetting keeps the event matching the ring. A post after
    // the section is left sets it again, so the wait below cannot miss it.
    ResetEvent(m_hRingEvent);
    LeaveCriticalSection(&m_tRingLock);
    WaitForSingleObject(m_hRingEvent, INFINITE);
  }
}

uint32_t CVsNonWindowsQueueThread::GetQueuedCount() {
  EnterCriticalSection(&m_tRingLock);
  uint32_t count = m_nCount;
  LeaveCriticalSection(&m_tRingLock);
  return count;
}

bool CVsNonWindowsQueueThread::OnThreadStart() {
  tagMSG msg;
  auto handle = [this](const tagMSG &m) {
    if (!VsDispatchWorkMessage(m))
      OnThreadMessage(m);
  };
  // InternalSignalExitThread posts WM_QUIT through the overridden PostMessage into this ring,
  // which ends this loop.
  while (NonWindowsQueueGetMessage(&msg))
    handle(msg);
  // Later posts are refused; what was accepted after the quit still runs, so
  // no accepted message is dropped unseen.
  EnterCriticalSection(&m_tRingLock);
  m_bClosed = true;
  LeaveCriticalSection(&m_tRingLock);
  // Drains what is left; a further WM_QUIT here gives false and is simply skipped.
  while (GetQueuedCount() > 0) {
    if (NonWindowsQueueGetMessage(&msg))
      handle(msg);
  }
  return true;
}

// Component threads, lifetime phases and shut-down of the proxy registrar.
//
// Every wait here (thread starts, phase acknowledgements, queue drains) runs
// without the registrar lock, so work that needs the registrar keeps running,
// and every wait for another thread has a deadline that names who is late.

#include "foundation/vsproxy.h"

#include "foundation/vslifetime.h"

#include "foundation/vssystem.h"
#include "portability/window.h"

#include <stdio.h>

#include <new>

// Called once before the first drain pass with its result discarded, and again after each pass; a
// zero result there ends the draining.
uint32_t VsInternalTakeWorkCounter();

namespace {

// Milliseconds passed to Start, WaitForReady and WaitForSingleObject for thread starts and window
// creation: 30000 is 30 seconds.
constexpr DWORD kStartDeadline = 30000;
// Set to the number of snapshotted threads at the start of each drain pass and lowered by one each
// time the check work item runs; the drain loop waits for it to reach zero or below.
std::atomic<int32_t> g_shutdownCounter{0};

// The work item posted to every queue during draining. Running it only lowers the shared counter,
// and Discard frees nothing, so one static instance can be posted to any number of queues at once.
class CVsShutdownCheckDoWork final : public IVsStub {
 public:
  HRESULT DoWork(void *) override {
    g_shutdownCounter.fetch_sub(1);
    return S_OK;
  }
  void Discard() override {}
};
// Its address travels as the WPARAM of each posted work message, so no record is allocated per
// post.
CVsShutdownCheckDoWork g_shutdownCheck;

// The phase call for one component, made through its own lifetime proxy:
// the generated record of Init, Done or Custom. False when it could not be
// posted (the record is then freed and the drop counted).
bool PostPhase(CVsProxyIVsLifeTime *proxy, IVsLifeTime::ELifeTimePhases phase) {
  void *record;
  IVsStub *stub;
  // Phases 0 to 3 build an Init record, 4 to 7 a Done record, and anything above 7 a Custom
  // record; for example, phase 5 becomes CVsStubDone(5).
  if (phase < 4) {
    record = VsAllocProxyMessage(sizeof(CVsProxyIVsLifeTime::CVsStubInit));
    stub = record ? new (record) CVsProxyIVsLifeTime::CVsStubInit(phase) : nullptr;
  } else if (phase <= 7) {
    record = VsAllocProxyMessage(sizeof(CVsProxyIVsLifeTime::CVsStubDone));
    stub = record ? new (record) CVsProxyIVsLifeTime::CVsStubDone(phase) : nullptr;
  } else {
    record = VsAllocProxyMessage(sizeof(CVsProxyIVsLifeTime::CVsStubCustom));
    stub = record ? new (record) CVsProxyIVsLifeTime::CVsStubCustom(phase) : nullptr;
  }
  // A failed allocation leaves stub null, so nothing is constructed and nothing reaches the proxy.
  if (!stub) {
    VsNoteDroppedWork("IVsLifeTime phase");
    return false;
  }
  return proxy->DoWork(stub) != 0;
}

// Repacks the window arguments into a MSG for VsDispatchWorkMessage. PostQuitMessage runs only
// when that call does not take the message and it is WM_DESTROY, which ends the owning thread's
// loop. The procedure returns 0 for every message and never calls DefWindowProc.
LRESULT RegistrarWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  tagMSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  if (!VsDispatchWorkMessage(msg) && message == WM_DESTROY)
    PostQuitMessage(0);
  return 0;
}

// Used as both the class name and the window title; RegisterHiddenWindow registers it once and
// UnregisterHiddenWindow removes it.
const char kHiddenWindowClass[] = "CVsProxyRegistrar_Window_Class";

// A hidden window owned by the calling thread: work posted to it runs there.
HWND MakeHiddenWindow() {
  // The class is registered under the registrar lock on first use; if registration fails, no
  // window is attempted and null is returned.
  if (!VsGetCVsProxyRegistrar()->RegisterHiddenWindow())
    return nullptr;
  // With no parent and no owner, the window belongs to the calling thread, so messages posted to
  // it are dispatched by that thread's loop.
  return CreateWindowEx(0, kHiddenWindowClass, kHiddenWindowClass, 0xCF0000u, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
}

// Installed by the registrar constructor as the CVsLifeTime handler; it forwards each
// acknowledgement to PhaseNotified on the singleton.
void PhaseAcknowledged(CVsLifeTime *component, IVsLifeTime::ELifeTimePhases phase) {
  VsGetCVsProxyRegistrar()->PhaseNotified(component, phase);
}

}  // namespace

// The windowed queue thread: owns a hidden window made on its own thread.
class CVsRegistrarQueueThread : public CVsQueueThread {
 public:
  // The event is created and closed by CreateWindowedThreadQueue; this thread only signals it.
  explicit CVsRegistrarQueueThread(HANDLE made) : m_hMade(made) {}
  bool OnThreadStart() override {
    // The window is stored before the event is set, so the waiter that reads GetWindowID after the
    // wait sees it. If creation fails, null is stored and the event is still set, so the waiter
    // gets a null window at once instead of waiting out the deadline.
    m_hWnd.store(MakeHiddenWindow());
    SetEvent(m_hMade);
    return true;
  }
  // Exchanging with null lets only one stop destroy the window and makes later GetWindowID calls
  // return null.
  void OnThreadStop() override { CVsProxyRegistrar::DestroyAsyncProcessingWindow(m_hWnd.exchange(nullptr)); }
  HWND GetWindowID() override { return m_hWnd.load(); }

 private:
  HANDLE m_hMade;
  std::atomic<HWND> m_hWnd{nullptr};
};

// ---- Construction -----------------------------------------------------------------------

CVsProxyRegistrar::CVsProxyRegistrar() {
  VsGetWorkMessage();
  // Routes component acknowledgements from CVsLifeTime back into PhaseNotified.
  CVsLifeTime::SetPhaseNotifiedHandler(PhaseAcknowledged);
}

CVsProxyRegistrar::~CVsProxyRegistrar() { Destroy(); }

// Proxies and lifetime entries are cleared first. TerminateAllThreads then drains the queues and
// stops the threads with no deadline. The window class is unregistered last, once the threads have
// stopped.
void CVsProxyRegistrar::Destroy() {
  CleanProxyList();
  CleanLifeTimeInstanceList();
  TerminateAllThreads(INFINITE);
  UnregisterHiddenWindow();
}

// The atom doubles as the registered flag. A failed registration leaves it 0, so the next call
// tries again.
bool CVsProxyRegistrar::RegisterHiddenWindow() {
  CVsSafeLock hold(&m_lock);
  if (m_wHiddenClassAtom)
    return true;
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.style = 3;  // CS_VREDRAW | CS_HREDRAW
  wc.lpfnWndProc = RegistrarWindowProc;
  wc.hbrBackground = GetStockObject(0);
  wc.lpszClassName = kHiddenWindowClass;
  m_wHiddenClassAtom = RegisterClassEx(&wc);
  return m_wHiddenClassAtom != 0;
}

// Resetting the atom to 0 lets a later RegisterHiddenWindow register the class again.
void CVsProxyRegistrar::UnregisterHiddenWindow() {
  CVsSafeLock hold(&m_lock);
  if (m_wHiddenClassAtom)
    UnregisterClass(kHiddenWindowClass, nullptr);
  m_wHiddenClassAtom = 0;
}

CVsProxyRegistrar *VsGetCVsProxyRegistrar() {
  // The registrar is created once on the first call, and this function never deletes it.
  static CVsProxyRegistrar *registrar = new CVsProxyRegistrar();
  return registrar;
}

// ---- Threads --------------------------------------------------------------------------

DWORD CVsProxyRegistrar::CreateThread(CVsThread *thread, int priority, bool waitForReady) {
  // A null thread or a failed Start yields 0, which callers read as failure. Without waitForReady,
  // a deadline of 0 is passed to Start.
  if (!thread || !thread->Start(waitForReady ? kStartDeadline : 0, priority))
    return 0;
  // This is the registrar's own reference, held by the m_threads entry and released by
  // TerminateThread or TerminateAllThreads.
  thread->Reference();
  DWORD id = thread->GetThreadID();
  CVsSafeLock hold(&m_lock);
  m_threads[id] = thread;
  return id;
}

DWORD CVsProxyRegistrar::CreateWindowsThreadQueue(int priority, bool waitForReady) {
  CVsQueueThread *thread = new CVsQueueThread();
  DWORD id = CreateThread(thread, priority, waitForReady);
  // Drops the creator's reference; on success the map entry keeps the thread alive.
  thread->Unreference();
  return id;
}

DWORD CVsProxyRegistrar::CreateCustomThreadQueue(int priority, bool waitForReady) {
  CVsNonWindowsQueueThread *thread = new CVsNonWindowsQueueThread();
  DWORD id = CreateThread(thread, priority, waitForReady);
  thread->Unreference();
  return id;
}

// Registering the class first means a failure returns before any thread exists. The event is
// manual-reset and starts unsignalled. When the window does not appear in time, the thread stays
// registered, its id is still stored in threadId, and null is returned.
HWND CVsProxyRegistrar::CreateWindowedThreadQueue(DWORD *threadId, int priority) {
  if (!RegisterHiddenWindow())
    return nullptr;
  HANDLE made = CreateEvent(nullptr, 1, 0, nullptr);
  if (!made)
    return nullptr;
  CVsRegistrarQueueThread *thread = new CVsRegistrarQueueThread(made);
  DWORD id = CreateThread(thread, priority, true);
  HWND window = nullptr;
  if (id && WaitForSingleObject(made, kStartDeadline) == WAIT_OBJECT_0)
    window = thread->GetWindowID();
  else if (id)
    fprintf(stderr, "CVsProxyRegistrar: windowed queue thread %u made no window in time\n", id);
  // The event is closed only after the wait, since the thread signals it from OnThreadStart.
  thread->Unreference();
  CloseHandle(made);
  if (threadId)
    *threadId = id;
  return window;
}

// The window belongs to the calling thread; the caller releases it with
// DestroyAsyncProcessingWindow.
HWND CVsProxyRegistrar::CreateAsyncProcessingWindowOnCurrentThread() { return MakeHiddenWindow(); }

void CVsProxyRegistrar::DestroyAsyncProcessingWindow(HWND window) {
  // Null is ignored, so OnThreadStop may pass a window that was never made.
  if (!window)
    return;
  MsgUnregisterWindow(window);
  DestroyWindow(window);
}

// Each returned thread carries an extra reference taken under the lock. The caller must
// Unreference every entry, which lets waits and posts run without the lock even while
// TerminateThread erases entries.
std::vector<std::pair<DWORD, CVsThread *>> CVsProxyRegistrar::SnapshotThreads() {
  CVsSafeLock hold(&m_lock);
  std::vector<std::pair<DWORD, CVsThread *>> threads;
  for (const auto &entry : m_threads) {
    entry.second->Reference();
    threads.push_back(entry);
  }
  return threads;
}

size_t CVsProxyRegistrar::GetThreadCount() {
  CVsSafeLock hold(&m_lock);
  return m_threads.size();
}

// Threads are waited on one at a time, so three threads that never become ready hold the caller
// for up to 90000 ms.
void CVsProxyRegistrar::WaitForThreadStarts() {
  for (const auto &entry : SnapshotThreads()) {
    if (entry.second->WaitForReady(kStartDeadline) != WAIT_OBJECT_0)
      fprintf(stderr, "CVsProxyRegistrar: thread %u is not ready after %u ms\n", entry.first, kStartDeadline);
    entry.second->Unreference();
  }
}

void CVsProxyRegistrar::WaitForThreadToStart(DWORD threadId) {
  CVsThread *thread = nullptr;
  {
    CVsSafeLock hold(&m_lock);
    auto it = m_threads.find(threadId);
    if (it == m_threads.end())
      return;
    thread = it->second;
    // The reference keeps the thread alive across the unlocked wait, even if TerminateThread
    // releases the map's reference meanwhile.
    thread->Reference();
  }
  if (thread->WaitForReady(kStartDeadline) != WAIT_OBJECT_0)
    fprintf(stderr, "CVsProxyRegistrar: thread %u is not ready after %u ms\n", threadId, kStartDeadline);
  thread->Unreference();
}

void CVsProxyRegistrar::TerminateThread(DWORD threadId, DWORD timeout) {
  CVsThread *thread = nullptr;
  {
    CVsSafeLock hold(&m_lock);
    auto it = m_threads.find(threadId);
    if (it == m_threads.end())
      return;
    thread = it->second;
    // Erasing the entry under the lock means no other caller can find the thread; Stop then runs
    // without the lock.
    m_threads.erase(it);
  }
  thread->Stop(timeout);
  thread->Unreference();
}

void CVsProxyRegistrar::TerminateAllThreads(DWORD timeout) {
  // Queues are drained while the threads are still in the map, because the drain posts through
  // SnapshotThreads.
  MakeSureThreadsQueuesAllDone(timeout);
  std::map<DWORD, CVsThread *> threads;
  {
    CVsSafeLock hold(&m_lock);
    // The whole map is taken in one step. Threads added after the swap go into the new map and are
    // not stopped by this call.
    threads.swap(m_threads);
  }
  for (const auto &entry : threads) {
    entry.second->Stop(timeout);
    entry.second->Unreference();
  }
}

// ---- Own-queue work while waiting --------------------------------------------------------------

bool CVsProxyRegistrar::RunOwnWork(MSG *quit, bool *quitSeen) {
  // The PeekMessage range covers only the work message, with a null window so any window of this
  // thread and thread messages both match. At most one work message is dispatched per call, so the
  // caller re-checks its condition after each one.
  const UINT work = VsGetWorkMessage();
  MSG msg;
  // WM_QUIT passes every range; it is taken out of the way and put back by
  // the caller once the wait is over, so the thread's loop still ends.
  while (PeekMessage(&msg, nullptr, work, work, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Only the first WM_QUIT is kept; later ones are dropped.
      if (!*quitSeen) {
        *quit = msg;
        *quitSeen = true;
      }
      continue;
    }
    VsDispatchWorkMessage(msg);
    return true;
  }
  return false;
}

namespace {
void RepostQuit(const MSG &quit, bool seen) {
  // The saved wParam and lParam are posted back to this thread.
  if (seen)
    PostThreadMessage(GetCurrentThreadId(), WM_QUIT, quit.wParam, quit.lParam);
}
}  // namespace

// ---- Phases ----------------------------------------------------------------------------

bool CVsProxyRegistrar::NotifyPhase(IVsLifeTime::ELifeTimePhases phase, bool wait) {
  {
    // Resetting the counter and posting every phase under the lock means PhaseNotified, which also
    // takes the lock, cannot subtract before the matching add.
    CVsSafeLock hold(&m_lock);
    m_lAcknowledgements.store(0);
    for (TLifeTimeEntry &entry : m_lifetimes) {
      // The entry is marked as owing before the post, so an acknowledgement that arrives right
      // after the lock is released finds it.
      entry.owing = true;
      entry.phase = phase;
      m_lAcknowledgements.fetch_add(1);
      if (!PostPhase(entry.component->GetLifeTimeProxy(), phase)) {
        entry.owing = false;
        m_lAcknowledgements.fetch_sub(1);
        fprintf(stderr, "CVsProxyRegistrar: phase %d cannot reach component %p: thread %u has ended\n", phase,
                static_cast<void *>(entry.component), entry.component->GetLifeTimeProxy()->GetThreadId());
      }
    }
  }
  // Without waiting, true is returned even if some posts failed.
  if (!wait)
    return true;
  uint64_t start = VsGetClockTick();
  MSG quit{};
  bool quitSeen = false;
  bool done = true;
  for (;;) {
    // Work for this thread runs first, because a component living on this thread may need it to
    // acknowledge.
    if (RunOwnWork(&quit, &quitSeen))
      continue;
    if (m_lAcknowledgements.load() <= 0)
      break;
    if (VsGetClockTick() - start > m_dwPhaseDeadline) {
      done = false;
      // The lock is taken only to list the components that are still owing.
      CVsSafeLock hold(&m_lock);
      for (TLifeTimeEntry &entry : m_lifetimes) {
        if (entry.owing)
          fprintf(stderr, "CVsProxyRegistrar: phase %d: component %p on thread %u has not acknowledged after %u ms\n",
                  phase, static_cast<void *>(entry.component), entry.component->GetLifeTimeProxy()->GetThreadId(),
                  m_dwPhaseDeadline);
      }
      break;
    }
    // A zero sleep only yields, for when the counter reached zero after the check above.
    Sleep(m_lAcknowledgements.load() > 0 ? 5 : 0);
  }
  RepostQuit(quit, quitSeen);
  // False only when the deadline passed with acknowledgements still owing.
  return done;
}

void CVsProxyRegistrar::PhaseNotified(CVsLifeTime *component, IVsLifeTime::ELifeTimePhases phase) {
  CVsSafeLock hold(&m_lock);
  for (TLifeTimeEntry &entry : m_lifetimes) {
    // The phase must also match, so a late acknowledgement of an earlier phase is not counted
    // against the current one; the first matching owing entry is cleared.
    if (entry.component == component && entry.owing && entry.phase == phase) {
      entry.owing = false;
      m_lAcknowledgements.fetch_sub(1);
      return;
    }
  }
  // A component that was not asked (or already answered) changes nothing.
}

// ---- Draining --------------------------------------------------------------------------

void CVsProxyRegistrar::MakeSureThreadsQueuesAllDone(DWORD timeout) {
  // Clears the work count so that only work arising during the drain decides whether another pass
  // is needed.
  VsInternalTakeWorkCounter();
  const UINT work = VsGetWorkMessage();
  MSG quit{};
  bool quitSeen = false;
  int passes = 0;
  // At most 100 passes are made.
  for (int left = 100; left > 0; --left) {
    ++passes;
    std::vector<std::pair<DWORD, CVsThread *>> threads = SnapshotThreads();
    // The counter is set before any check is posted, because a check can run on another thread
    // immediately; setting it afterwards would lose early decrements.
    g_shutdownCounter.store(int32_t(threads.size()));
    for (const auto &entry : threads) {
      CVsThread *thread = entry.second;
      // Threads with a window get the check through that window; the others get it through their
      // own thread queue.
      HWND window = thread->GetWindowID();
      bool posted = window ? ::PostMessage(window, work, WPARAM(&g_shutdownCheck), 0) != 0
                           : thread->PostMessage(work, WPARAM(&g_shutdownCheck), 0);
      if (!posted) {
        fputs(window ? ">>> TRYING TO SHUTDOWN ON A DEAD WINDOW <<<\n" : ">>> TRYING TO SHUTDOWN ON A DEAD THREAD <<<\n",
              stderr);
        // Running the check here keeps the counter exact, so a dead queue does not hold the wait
        // until the deadline.
        g_shutdownCheck.DoWork(nullptr);
      }
      thread->Unreference();
    }
    uint64_t start = VsGetClockTick();
    bool timedOut = false;
    for (;;) {
      if (RunOwnWork(&quit, &quitSeen))
        continue;
      if (g_shutdownCounter.load() <= 0)
        break;
      // With INFINITE the wait has no deadline.
      if (timeout != INFINITE && VsGetClockTick() - start > timeout) {
        timedOut = true;
        fprintf(stderr, "CVsProxyRegistrar: %d queue(s) did not run dry within %u ms\n", g_shutdownCounter.load(),
                timeout);
        break;
      }
      Sleep(5);
    }
    // The checks themselves were posted as work; only other work counts.
    if (timedOut || VsInternalTakeWorkCounter() == 0)
      break;
  }
  // For example, if work was posted during pass 1, pass 2 runs; if pass 2 sees none, the loop
  // stops and 2 is recorded.
  m_nLastDrainPasses = passes;
  RepostQuit(quit, quitSeen);
}

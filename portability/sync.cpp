// Win32 threads and synchronisation objects over POSIX threads.
//
// Every time-out runs on CLOCK_MONOTONIC, so a step of the wall clock neither
// stretches nor cuts a wait. Threads are never cancelled: a thread ends by
// returning from its start function or through ExitThread, and waiters learn
// of it from a flag set by the thread itself.

#include "portability/sync.h"

#include "portability/msgqueue.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

void SyncLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void SyncLog(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("sync: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

// Thread table: id -> handle of a live thread. Handles of ended threads are
// taken out, so a post to them fails instead of vanishing.
pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<DWORD, CThreadHandle *> *g_table = nullptr;
// Handles of ended threads that their owner has closed too, oldest first.
// A caller that looked one up just before its thread ended may still touch
// it for a moment, so each is kept while the next ones end; past
// kKeptEndedHandles the oldest goes, and a phone that starts a thread per
// call does not keep one handle per call for good.
std::deque<CThreadHandle *> *g_ended = nullptr;
constexpr size_t kKeptEndedHandles = 32;
// Handles of ended threads that their owner still holds: they stay known here
// until closed (an owner may keep one to the end of the process).
std::unordered_set<CThreadHandle *> *g_endedOpen = nullptr;
std::atomic<DWORD> g_lastThreadId{0};
pthread_once_t g_initOnce = PTHREAD_ONCE_INIT;
thread_local CThreadHandle *t_self = nullptr;
std::atomic<PFNTHREADENDHOOK> g_threadEndHook{nullptr};

// Change notification for wait-any: bumped whenever an object may have
// become signalled while someone waits on several objects.
pthread_mutex_t g_changeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changeCond;
uint64_t g_changeGeneration = 0;
std::atomic<int> g_anyWaiters{0};
pthread_once_t g_changeOnce = PTHREAD_ONCE_INIT;

bool InitMonotonicCond(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0)
    return false;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

void InitChangeCond() {
  if (!InitMonotonicCond(&g_changeCond)) {
    SyncLog("cannot create the wait-any condition");
    abort();
  }
}

timespec DeadlineAfter(DWORD milliseconds) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ns = uint64_t(ts.tv_nsec) + uint64_t(milliseconds % 1000) * 1000000u;
  ts.tv_sec += time_t(milliseconds / 1000) + time_t(ns / 1000000000u);
  ts.tv_nsec = long(ns % 1000000000u);
  return ts;
}

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
DWORD RemainingUntil(const timespec &deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (int64_t(deadline.tv_sec) - int64_t(now.tv_sec)) * 1000000000 +
               (int64_t(deadline.tv_nsec) - int64_t(now.tv_nsec));
  if (ns <= 0)
    return 0;
  return DWORD((ns + 999999) / 1000000);
}

// Waits on cond until woken or the deadline (null: no deadline); true on time-out.
bool CondWait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *deadline) {
  if (!deadline) {
    pthread_cond_wait(cond, mutex);
    return false;
  }
  // clockwait names the clock in the call itself, so nothing between us and
  // the C library (time-shifting preloads included) can read the deadline as
  // wall time.
  return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, deadline) == ETIMEDOUT;
}

void InitTable() {
  g_table = new std::unordered_map<DWORD, CThreadHandle *>();
  g_ended = new std::deque<CThreadHandle *>();
  g_endedOpen = new std::unordered_set<CThreadHandle *>();
  // The first thread to get here (the main thread at start-up) is registered.
  CThreadHandle *handle = new CThreadHandle(++g_lastThreadId);
  handle->m_thread = pthread_self();
  g_table->emplace(handle->m_dwThreadId, handle);
  t_self = handle;
}

// Both over, the thread and its owner's use of the handle: the handle joins
// the kept ones and the oldest beyond the bound is freed. Its system thread
// was joined or detached already, or nobody ever will: detach it here.
void RetireHandle(CThreadHandle *handle) {
  pthread_mutex_lock(&handle->m_mtxState);
  if (handle->m_bJoinable) {
    handle->m_bJoinable = false;
    pthread_detach(handle->m_thread);
  }
  pthread_mutex_unlock(&handle->m_mtxState);
  CThreadHandle *oldest = nullptr;
  pthread_mutex_lock(&g_tableLock);
  g_endedOpen->erase(handle);
  g_ended->push_back(handle);
  if (g_ended->size() > kKeptEndedHandles) {
    oldest = g_ended->front();
    g_ended->pop_front();
  }
  pthread_mutex_unlock(&g_tableLock);
  delete oldest;
}

// The end of a thread of the layer: flush hook, queue closed, entry taken out
// of the table, waiters released. Runs once per thread.
void ThreadEnded(CThreadHandle *handle, DWORD exitCode) {
  pthread_mutex_lock(&handle->m_mtxState);
  bool already = handle->m_bEnded;
  pthread_mutex_unlock(&handle->m_mtxState);
  if (already)
    return;
  if (PFNTHREADENDHOOK hook = g_threadEndHook.load())
    hook();
  handle->m_pQueue->Close();
  pthread_mutex_lock(&g_tableLock);
  if (g_table) {
    auto it = g_table->find(handle->m_dwThreadId);
    if (it != g_table->end() && it->second == handle)
      g_table->erase(it);
    g_endedOpen->insert(handle);
  }
  pthread_mutex_unlock(&g_tableLock);
  t_self = nullptr;
  pthread_mutex_lock(&handle->m_mtxState);
  handle->m_dwExitCode = exitCode;
  handle->m_bEnded = true;
  const bool closed = handle->m_bClosed;
  pthread_cond_broadcast(&handle->m_cndEnded);
  pthread_mutex_unlock(&handle->m_mtxState);
  InternalNotifyObjectChange();
  if (closed)
    RetireHandle(handle);
}

struct TStartRecord {
  LPTHREAD_START_ROUTINE start;
  void *parameter;
  CThreadHandle *handle;
};

void *ThreadTrampoline(void *arg) {
  TStartRecord record = *static_cast<TStartRecord *>(arg);
  delete static_cast<TStartRecord *>(arg);
  t_self = record.handle;
  DWORD code = record.start(record.parameter);
  ThreadEnded(record.handle, code);
  return nullptr;
}

DWORD WaitThread(CThreadHandle *handle, DWORD milliseconds) {
  timespec deadline;
  const timespec *pDeadline = nullptr;
  if (milliseconds != INFINITE) {
    deadline = DeadlineAfter(milliseconds);
    pDeadline = &deadline;
  }
  pthread_mutex_lock(&handle->m_mtxState);
  while (!handle->m_bEnded) {
    if (milliseconds == 0 || CondWait(&handle->m_cndEnded, &handle->m_mtxState, pDeadline)) {
      if (handle->m_bEnded)
        break;
      pthread_mutex_unlock(&handle->m_mtxState);
      return WAIT_TIMEOUT;
    }
  }
  // The one join: the thread has done its last work on the handle and only
  // has its system exit left, so this returns promptly.
  if (handle->m_bJoinable) {
    handle->m_bJoinable = false;
    pthread_join(handle->m_thread, nullptr);
  }
  pthread_mutex_unlock(&handle->m_mtxState);
  return WAIT_OBJECT_0;
}

// Takes the signal if it is there (an automatic-reset event clears it).
bool TakeSignal(CEventHandle *event) {
  uint32_t s = event->m_state.load(std::memory_order_acquire);
  while (s & CEventHandle::kEventSignalled) {
    if (event->m_dwManualReset)
      return true;
    if (event->m_state.compare_exchange_weak(s, s & ~CEventHandle::kEventSignalled, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

// Events sleep on their state word itself (futex) rather than on a condition
// and a mutex: a post to a queue thread then costs one wake, not the extra
// lock hand-over a condition wait adds on each side.
DWORD WaitEvent(CEventHandle *event, DWORD milliseconds) {
  timespec deadline;
  const timespec *pDeadline = nullptr;
  if (milliseconds != INFINITE) {
    deadline = DeadlineAfter(milliseconds);
    pDeadline = &deadline;
  }
  for (;;) {
    if (TakeSignal(event))
      return WAIT_OBJECT_0;
    if (milliseconds == 0)
      return WAIT_TIMEOUT;
    // Counted before sleeping, so a set from now on sees a sleeper to wake;
    // the kernel sleeps only while the word still holds this value.
    uint32_t seen = event->m_state.fetch_add(CEventHandle::kEventWaiter, std::memory_order_acq_rel) +
                    CEventHandle::kEventWaiter;
    long r = 0;
    if (!(seen & CEventHandle::kEventSignalled))
      r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&event->m_state), FUTEX_WAIT_BITSET_PRIVATE, seen,
                  pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    const bool timedOut = r != 0 && errno == ETIMEDOUT;
    event->m_state.fetch_sub(CEventHandle::kEventWaiter, std::memory_order_acq_rel);
    if (timedOut)  // one last look: a signal right at the deadline still counts
      return TakeSignal(event) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
}

}  // namespace

// ---- Handle kinds -------------------------------------------------------------

CHandle::~CHandle() = default;

BOOL CHandle::Close() {
  delete this;
  return 1;
}

// The owner is done with the handle; it is freed once its thread has ended
// too (the handle of the thread that started the layer is never closed).
BOOL CThreadHandle::Close() {
  pthread_mutex_lock(&m_mtxState);
  const bool first = !m_bClosed;
  m_bClosed = true;
  const bool ended = m_bEnded;
  pthread_mutex_unlock(&m_mtxState);
  if (first && ended)
    RetireHandle(this);
  return 1;
}

CThreadHandle::CThreadHandle(DWORD id) : m_dwThreadId(id) {
  pthread_mutex_init(&m_mtxState, nullptr);
  InitMonotonicCond(&m_cndEnded);
  m_pQueue = new CMsgQ();
}

CThreadHandle::~CThreadHandle() {
  delete m_pQueue;
  pthread_cond_destroy(&m_cndEnded);
  pthread_mutex_destroy(&m_mtxState);
}

bool CThreadHandle::HasEnded() {
  pthread_mutex_lock(&m_mtxState);
  bool ended = m_bEnded;
  pthread_mutex_unlock(&m_mtxState);
  return ended;
}

CEventHandle::CEventHandle() = default;

bool CEventHandle::Init(BOOL manualReset, BOOL initialState) {
  m_dwManualReset = manualReset ? 1 : 0;
  m_state.store(initialState ? kEventSignalled : 0);
  return true;
}

CEventHandle::~CEventHandle() = default;

// A mutex with an owner, so that a release by another thread is refused and
// a wait can end at a monotonic deadline.
CMutexHandle::CMutexHandle() = default;

bool CMutexHandle::Init() {
  m_bMtx = pthread_mutex_init(&m_mtx, nullptr) == 0;
  m_bCnd = m_bMtx && InitMonotonicCond(&m_cndFree);
  return m_bMtx && m_bCnd;
}

CMutexHandle::~CMutexHandle() {
  if (m_bCnd)
    pthread_cond_destroy(&m_cndFree);
  if (m_bMtx)
    pthread_mutex_destroy(&m_mtx);
}

namespace {
DWORD WaitMutex(CMutexHandle *mutex, DWORD milliseconds) {
  timespec deadline;
  const timespec *pDeadline = nullptr;
  if (milliseconds != INFINITE) {
    deadline = DeadlineAfter(milliseconds);
    pDeadline = &deadline;
  }
  pthread_t self = pthread_self();
  pthread_mutex_lock(&mutex->m_mtx);
  if (mutex->m_bHeld && pthread_equal(mutex->m_owner, self)) {
    // Not recursive: waiting on a mutex one holds would never end.
    pthread_mutex_unlock(&mutex->m_mtx);
    return WAIT_FAILED;
  }
  while (mutex->m_bHeld) {
    if (milliseconds == 0 || CondWait(&mutex->m_cndFree, &mutex->m_mtx, pDeadline)) {
      if (!mutex->m_bHeld)
        break;
      pthread_mutex_unlock(&mutex->m_mtx);
      return WAIT_TIMEOUT;
    }
  }
  mutex->m_bHeld = true;
  mutex->m_owner = self;
  pthread_mutex_unlock(&mutex->m_mtx);
  return WAIT_OBJECT_0;
}
}  // namespace

BOOL CMutexHandle::Close() {
  pthread_mutex_lock(&m_mtx);
  bool held = m_bHeld;
  pthread_mutex_unlock(&m_mtx);
  if (held) {
    SyncLog("CloseHandle of a mutex that is still held: refused");
    return 0;
  }
  delete this;
  return 1;
}

// ---- Threads ------------------------------------------------------------------

void InitUnixThreads() { pthread_once(&g_initOnce, InitTable); }

HANDLE CreateThread(void *, SIZE_T, LPTHREAD_START_ROUTINE start, void *parameter, DWORD,
                    DWORD *threadId) {
  if (!start)
    return nullptr;
  InitUnixThreads();
  pthread_mutex_lock(&g_tableLock);
  // The id is used up even when the system thread cannot be made.
  DWORD id = ++g_lastThreadId;
  CThreadHandle *handle = new (std::nothrow) CThreadHandle(id);
  TStartRecord *record = handle ? new (std::nothrow) TStartRecord{start, parameter, handle} : nullptr;
  if (!record) {
    pthread_mutex_unlock(&g_tableLock);
    delete handle;
    return nullptr;
  }
  // In the table before the thread runs, so it can be posted to at once.
  g_table->emplace(id, handle);
  handle->m_bJoinable = true;
  int rc = pthread_create(&handle->m_thread, nullptr, ThreadTrampoline, record);
  if (rc != 0) {
    g_table->erase(id);
    pthread_mutex_unlock(&g_tableLock);
    SyncLog("CreateThread: pthread_create failed (%d) for thread %u", rc, id);
    delete record;
    delete handle;
    return nullptr;
  }
  if (threadId)
    *threadId = id;
  pthread_mutex_unlock(&g_tableLock);
  return handle;
}

BOOL SetThreadPriority(HANDLE, int) { return 1; }

void ExitThread(DWORD exitCode) {
  if (CThreadHandle *self = t_self)
    ThreadEnded(self, exitCode);
  else if (PFNTHREADENDHOOK hook = g_threadEndHook.load())
    hook();
  pthread_exit(nullptr);
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  CThreadHandle *handle = dynamic_cast<CThreadHandle *>(static_cast<CHandle *>(thread));
  if (!handle)
    return 0;
  if (handle == t_self)
    ExitThread(exitCode);
  pthread_mutex_lock(&handle->m_mtxState);
  bool ended = handle->m_bEnded;
  if (!ended && handle->m_bJoinable) {
    handle->m_bJoinable = false;
    pthread_detach(handle->m_thread);
  }
  pthread_mutex_unlock(&handle->m_mtxState);
  if (ended)
    return 1;
  SyncLog("TerminateThread: thread %u is still running and is not cancelled; left detached",
          handle->m_dwThreadId);
  return 0;
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

HANDLE GetCurrentThread() { return t_self; }

DWORD GetCurrentThreadId() {
  InitUnixThreads();
  CThreadHandle *self = t_self;
  return self ? self->m_dwThreadId : 0;
}

CThreadHandle *InternalFindThread(DWORD threadId) {
  InitUnixThreads();
  CThreadHandle *found = nullptr;
  pthread_mutex_lock(&g_tableLock);
  auto it = g_table->find(threadId);
  if (it != g_table->end())
    found = it->second;
  pthread_mutex_unlock(&g_tableLock);
  return found;
}

void SetThreadEndHook(PFNTHREADENDHOOK hook) { g_threadEndHook.store(hook); }

BOOL CloseHandle(HANDLE handle) {
  if (!handle)
    return 1;
  return static_cast<CHandle *>(handle)->Close();
}

// ---- Events and mutexes -----------------------------------------------------------

void InternalNotifyObjectChange() {
  if (g_anyWaiters.load() == 0)
    return;
  pthread_once(&g_changeOnce, InitChangeCond);
  pthread_mutex_lock(&g_changeLock);
  ++g_changeGeneration;
  pthread_cond_broadcast(&g_changeCond);
  pthread_mutex_unlock(&g_changeLock);
}

HANDLE CreateEvent(void *, BOOL manualReset, BOOL initialState, LPCSTR) {
  CEventHandle *event = new (std::nothrow) CEventHandle();
  if (!event)
    return nullptr;
  if (!event->Init(manualReset, initialState)) {
    delete event;
    return nullptr;
  }
  return event;
}

BOOL SetEvent(HANDLE handle) {
  CEventHandle *event = dynamic_cast<CEventHandle *>(static_cast<CHandle *>(handle));
  if (!event)
    return 0;
  // After the store a woken waiter may close the event: only the address
  // goes to the kernel, which never reads through it for a wake.
  uint32_t before = event->m_state.fetch_or(CEventHandle::kEventSignalled, std::memory_order_acq_rel);
  if (before >= CEventHandle::kEventWaiter)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&event->m_state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
  InternalNotifyObjectChange();
  return 1;
}

BOOL ResetEvent(HANDLE handle) {
  CEventHandle *event = dynamic_cast<CEventHandle *>(static_cast<CHandle *>(handle));
  if (!event)
    return 0;
  event->m_state.fetch_and(~CEventHandle::kEventSignalled, std::memory_order_acq_rel);
  return 1;
}

HANDLE CreateMutex(void *, BOOL initialOwner, LPCSTR) {
  CMutexHandle *mutex = new (std::nothrow) CMutexHandle();
  if (!mutex)
    return nullptr;
  if (!mutex->Init()) {
    delete mutex;
    return nullptr;
  }
  if (initialOwner)
    WaitMutex(mutex, INFINITE);
  return mutex;
}

BOOL ReleaseMutex(HANDLE handle) {
  CMutexHandle *mutex = dynamic_cast<CMutexHandle *>(static_cast<CHandle *>(handle));
  if (!mutex)
    return 0;
  pthread_mutex_lock(&mutex->m_mtx);
  if (!mutex->m_bHeld || !pthread_equal(mutex->m_owner, pthread_self())) {
    pthread_mutex_unlock(&mutex->m_mtx);
    return 0;
  }
  mutex->m_bHeld = false;
  mutex->m_owner = 0;
  pthread_cond_signal(&mutex->m_cndFree);
  pthread_mutex_unlock(&mutex->m_mtx);
  InternalNotifyObjectChange();
  return 1;
}

// ---- Waits --------------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  CHandle *object = static_cast<CHandle *>(handle);
  if (!object)
    return WAIT_TIMEOUT;
  if (CEventHandle *event = dynamic_cast<CEventHandle *>(object))
    return WaitEvent(event, milliseconds);
  if (CMutexHandle *mutex = dynamic_cast<CMutexHandle *>(object))
    return WaitMutex(mutex, milliseconds);
  if (CThreadHandle *thread = dynamic_cast<CThreadHandle *>(object))
    return WaitThread(thread, milliseconds);
  return WAIT_TIMEOUT;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || !handles)
    return WAIT_FAILED;
  timespec deadline;
  const timespec *pDeadline = nullptr;
  if (milliseconds != INFINITE) {
    deadline = DeadlineAfter(milliseconds);
    pDeadline = &deadline;
  }
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD left = pDeadline ? RemainingUntil(deadline) : INFINITE;
      DWORD result = WaitForSingleObject(handles[i], left);
      if (result != WAIT_OBJECT_0)
        return result;
    }
    return WAIT_OBJECT_0;
  }
  pthread_once(&g_changeOnce, InitChangeCond);
  ++g_anyWaiters;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    pthread_mutex_lock(&g_changeLock);
    uint64_t seen = g_changeGeneration;
    pthread_mutex_unlock(&g_changeLock);
    bool found = false;
    for (DWORD i = 0; i < count && !found; ++i) {
      if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
        result = WAIT_OBJECT_0 + i;
        found = true;
      }
    }
    if (found || milliseconds == 0)
      break;
    bool timedOut = false;
    pthread_mutex_lock(&g_changeLock);
    while (g_changeGeneration == seen && !timedOut)
      timedOut = CondWait(&g_changeCond, &g_changeLock, pDeadline);
    pthread_mutex_unlock(&g_changeLock);
    if (timedOut) {
      // One last look: an object signalled right at the deadline still counts.
      for (DWORD i = 0; i < count && !found; ++i) {
        if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
          result = WAIT_OBJECT_0 + i;
          found = true;
        }
      }
      break;
    }
  }
  --g_anyWaiters;
  return result;
}

// ---- Thread-local storage and Sleep ------------------------------------------------

DWORD TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0)
    return TLS_OUT_OF_INDEXES;
  return DWORD(key);
}

void *TlsGetValue(DWORD slot) { return pthread_getspecific(pthread_key_t(slot)); }

BOOL TlsSetValue(DWORD slot, void *value) {
  return pthread_setspecific(pthread_key_t(slot), value) == 0 ? 1 : 0;
}

BOOL TlsFree(DWORD slot) { return pthread_key_delete(pthread_key_t(slot)) == 0 ? 1 : 0; }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0)
    return;
  if (milliseconds == INFINITE) {
    for (;;)
      pause();
  }
  // 64-bit arithmetic: the longest finite sleep is about 49.7 days.
  timespec deadline = DeadlineAfter(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// ---- Critical sections ----------------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  section->RecursionCount.store(0);
  __atomic_store_n(&section->OwningThread, pthread_t(0), __ATOMIC_RELEASE);
  section->Reserved[0] = section->Reserved[1] = 0;
  if (pthread_mutex_init(&section->Lock, nullptr) != 0) {
    SyncLog("InitializeCriticalSection: cannot create its lock");
    abort();
  }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->Lock); }

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_t self = pthread_self();
  pthread_t owner = __atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE);
  if (owner != 0 && pthread_equal(owner, self)) {
    ++section->RecursionCount;
    return;
  }
  pthread_mutex_lock(&section->Lock);
  __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELEASE);
  section->RecursionCount.store(1);
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  pthread_t owner = __atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE);
  if (owner == 0 || !pthread_equal(owner, pthread_self()))
    return;  // not the owner: nothing changes
  if (--section->RecursionCount == 0) {
    __atomic_store_n(&section->OwningThread, pthread_t(0), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&section->Lock);
  }
}

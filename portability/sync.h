// Win32 threads, events, mutexes, critical sections, thread-local storage and
// waits over POSIX threads.
//
// Every HANDLE given out here is a pointer to a CHandle; each call checks the
// kind of object behind it and treats a wrong kind like a null handle.
#pragma once

#include "portability/win32types.h"

#include <pthread.h>

#include <atomic>

class CMsgQ;

// Base of every kernel-object handle of the layer.
class CHandle {
 public:
  CHandle() = default;
  virtual ~CHandle();
  // Exists so that each call can test the dynamic kind of a handle.
  virtual void Foo() {}
  // What CloseHandle does with this kind: the default frees the object and
  // answers 1. Kinds that must not be freed, or whose close can fail, say so.
  virtual BOOL Close();

  CHandle(const CHandle &) = delete;
  CHandle &operator=(const CHandle &) = delete;
};

// One per thread known to the layer; it outlives its thread, and goes some
// time after both the thread has ended and its owner has closed it.
class CThreadHandle : public CHandle {
 public:
  CThreadHandle(DWORD id);
  ~CThreadHandle() override;
  BOOL Close() override;

  pthread_t m_thread{};
  DWORD m_dwThreadId = 0;
  CMsgQ *m_pQueue = nullptr;

  // Set once the thread's body is over (start function returned or
  // ExitThread); waiters sleep on m_cndEnded.
  bool HasEnded();

  // Internal state of the end protocol, guarded by m_mtxState.
  pthread_mutex_t m_mtxState;
  pthread_cond_t m_cndEnded;
  bool m_bEnded = false;
  bool m_bJoinable = false;  // a system thread we made and nobody joined or detached yet
  bool m_bClosed = false;    // CloseHandle was called
  DWORD m_dwExitCode = 0;
};

class CEventHandle : public CHandle {
 public:
  CEventHandle();
  ~CEventHandle() override;
  bool Init(BOOL manualReset, BOOL initialState);

  // Bit 0: signalled; the bits above count the threads asleep on the word
  // (in steps of kEventWaiter). One word, so that a set touches nothing of
  // the event after the store that a woken waiter may free it on.
  static constexpr uint32_t kEventSignalled = 1, kEventWaiter = 2;
  std::atomic<uint32_t> m_state{0};
  DWORD m_dwManualReset = 0;
};

class CMutexHandle : public CHandle {
 public:
  CMutexHandle();
  ~CMutexHandle() override;
  bool Init();
  // Refuses (0) while the mutex is held: destroying a held mutex is undefined.
  BOOL Close() override;

  // m_mtx guards the owner state; m_cndFree wakes waiters on release.
  pthread_mutex_t m_mtx;
  pthread_cond_t m_cndFree;
  pthread_t m_owner{};
  bool m_bHeld = false;

 private:
  bool m_bMtx = false, m_bCnd = false;
};

// The layer's own layout of a critical section (not the Win32 one). The
// owner holds the system mutex for as long as it owns the section; owner and
// count are changed only by the owner, so another thread's look at the owner
// never matches itself.
struct _RTL_CRITICAL_SECTION {
  std::atomic<int32_t> RecursionCount;
  pthread_t OwningThread;  // 0 when free; read and written atomically
  pthread_mutex_t Lock;    // the lock proper
  uintptr_t Reserved[2];
};
typedef _RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef _RTL_CRITICAL_SECTION *LPCRITICAL_SECTION;

typedef DWORD (*LPTHREAD_START_ROUTINE)(void *);

#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define STILL_ACTIVE 259u

void InitUnixThreads();
HANDLE CreateThread(void *securityAttributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    void *parameter, DWORD creationFlags, DWORD *threadId);
BOOL SetThreadPriority(HANDLE thread, int priority);
[[noreturn]] void ExitThread(DWORD exitCode);
// Never cancels another thread: a thread cancelled at an arbitrary point dies
// holding whatever locks it had. For another thread the handle is detached,
// the case is logged and the result is 0; for the caller it is ExitThread.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetCurrentProcessId();
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
BOOL CloseHandle(HANDLE handle);

HANDLE CreateEvent(void *securityAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutex(void *securityAttributes, BOOL initialOwner, LPCSTR name);
// 0 when the caller does not hold the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// 0 when signalled (a thread: ended), 258 on time-out. A null handle or one of a
// kind that cannot be waited on (a file, a window) also gives 258, at once and
// whatever the time-out. WAIT_FAILED only for a mutex waited on by its holder,
// a wait that could never end. Time-outs run on CLOCK_MONOTONIC.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any returns 0 + the index of the object that was signalled; wait-all
// returns 0 once every object was; both keep one overall deadline.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

DWORD TlsAlloc();
void *TlsGetValue(DWORD slot);
BOOL TlsSetValue(DWORD slot, void *value);
BOOL TlsFree(DWORD slot);

// INFINITE (0xFFFFFFFF) sleeps for ever.
void Sleep(DWORD milliseconds);

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Run on every thread of the layer as it ends (ExitThread, return from the
// start function, DispatchMessage of WM_QUIT), before waiters are released.
// The registry installs its flush here.
typedef void (*PFNTHREADENDHOOK)();
void SetThreadEndHook(PFNTHREADENDHOOK hook);

// The handle of a known thread id, or null (also once the thread has ended).
CThreadHandle *InternalFindThread(DWORD threadId);
// Wakes every WaitForMultipleObjects wait-any; called whenever an object may
// have become signalled.
void InternalNotifyObjectChange();

// Per-thread message queues and dispatch.
//
// A thread blocked in a cross-thread SendMessage keeps running messages sent
// to itself, so two threads may send to each other at once; a send or post to
// a thread that has ended fails at once instead of waiting or vanishing.

#include "portability/msgqueue.h"

#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <unordered_map>

// One cross-thread SendMessage. Its completion is signalled on the sender's
// own queue (lock and condition), so the sender waits for the reply and for
// messages sent to itself in one place. A sender that has no queue uses the
// context's own pair.
class CSendContext {
 public:
  CSendContext() = default;
  // Destroys the pair only when UseOwnPair made it; a pair borrowed from the sender's queue
  // belongs to that queue.
  ~CSendContext() {
    if (m_bOwnPair) {
      pthread_cond_destroy(&m_ownCnd);
      pthread_mutex_destroy(&m_ownMtx);
    }
  }
  // For a sender with no queue, the context makes its own lock and condition, so Complete and the
  // wait in CMsgQ::SendMessage use one pair either way.
  void UseOwnPair() {
    pthread_mutex_init(&m_ownMtx, nullptr);
    pthread_cond_init(&m_ownCnd, nullptr);
    m_bOwnPair = true;
    m_pMtx = &m_ownMtx;
    m_pCnd = &m_ownCnd;
  }
  // Called by the receiver after the procedure has run, or by Close with failed set; the sender's
  // wait loop reads m_bDone under this same lock.
  void Complete(LRESULT result, bool failed) {
    pthread_mutex_lock(m_pMtx);
    m_result = result;
    m_bFailed = failed;
    m_bDone = true;
    pthread_cond_broadcast(m_pCnd);
    pthread_mutex_unlock(m_pMtx);
  }

  pthread_mutex_t *m_pMtx = nullptr;
  pthread_cond_t *m_pCnd = nullptr;
  bool m_bDone = false;
  bool m_bFailed = false;
  LRESULT m_result = 0;

 private:
  bool m_bOwnPair = false;
  pthread_mutex_t m_ownMtx;
  pthread_cond_t m_ownCnd;
};

namespace {

// An owner id of 0 makes PostMessage and SendMessage answer 0 for the window.
struct TWindowRecord {
  DWORD ownerThreadId;
  WNDPROC proc;
};

// The lock guards the map, which is made on the first registration; lookups on a null map find
// nothing.
pthread_mutex_t g_windowLock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<HWND, TWindowRecord> *g_windows = nullptr;
// Hooks the window layer installs; each is loaded afresh on every use, so it may be swapped while
// messages flow.
std::atomic<WNDPROC> g_defWindowProc{nullptr};
std::atomic<PFNCONTROLSEND> g_controlSend{nullptr};
std::atomic<PFNWORKDISPATCH> g_workDispatch{nullptr};

// Copies the record out under the lock, so the caller can use it after unlocking even if the
// window is unregistered meanwhile.
bool FindWindowRecord(HWND hwnd, TWindowRecord *out) {
  bool found = false;
  pthread_mutex_lock(&g_windowLock);
  if (g_windows) {
    auto it = g_windows->find(hwnd);
    if (it != g_windows->end()) {
      *out = it->second;
      found = true;
    }
  }
  pthread_mutex_unlock(&g_windowLock);
  return found;
}

// The window's procedure, or the default procedure for no window or none.
LRESULT CallProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  TWindowRecord record;
  if (hwnd && FindWindowRecord(hwnd, &record) && record.proc)
    return record.proc(hwnd, message, wParam, lParam);
  if (WNDPROC def = g_defWindowProc.load())
    return def(hwnd, message, wParam, lParam);
  return 0;
}

// The window filter applies even to WM_QUIT, which passes any number range. A high of 0 means no
// upper bound; low 0x400 with high 0x405 takes exactly six numbers.
bool PassesFilter(const CMsgQ::TNode &node, HWND filter, UINT low, UINT high) {
  if (filter && node.hwnd != filter)
    return false;
  if (node.message == WM_QUIT)
    return true;
  UINT top = high == 0 ? 0x0FFFFFFFu : high;
  return node.message >= low && node.message <= top;
}

CMsgQ *OwnQueue() {
  CThreadHandle *self = static_cast<CThreadHandle *>(GetCurrentThread());
  return self ? self->m_pQueue : nullptr;
}

}  // namespace

// ---- CMsgQ ----------------------------------------------------------------------

CMsgQ::CMsgQ() {
  pthread_mutex_init(&m_mtx, nullptr);
  pthread_cond_init(&m_cnd, nullptr);
}

CMsgQ::~CMsgQ() {
  pthread_cond_destroy(&m_cnd);
  pthread_mutex_destroy(&m_mtx);
}

bool CMsgQ::PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                        CSendContext *send) {
  TNode node{message, wParam, lParam, DWORD(::time(nullptr)), hwnd, send};
  pthread_mutex_lock(&m_mtx);
  // Checked under the same lock Close takes, so no sent node can arrive after Close has drained
  // m_sent, and every waiting sender gets completed.
  if (m_bClosed) {
    pthread_mutex_unlock(&m_mtx);
    return false;
  }
  if (send)
    m_sent.push_front(node);
  else
    m_posted.push_back(node);
  // Wakes a thread of this queue that is waiting in its own cross-thread send, and moves the word
  // that a sleeping GetMessage waits on.
  pthread_cond_broadcast(&m_cnd);
  m_wakeSeq.fetch_add(1, std::memory_order_release);
  // m_nSleepers is read under the lock; with no thread asleep, the wake syscall is skipped.
  const bool sleeping = m_nSleepers > 0;
  pthread_mutex_unlock(&m_mtx);
  // Only the address reaches the kernel, so a queue that ends meanwhile is
  // never read through it.
  if (sleeping)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m_wakeSeq), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return true;
}

// Needs m_mtx held and returns with it held. The lock is let go around each procedure, so the
// procedure may post or send, and other threads may queue meanwhile.
void CMsgQ::RunSentMessages() {
  while (!m_sent.empty()) {
    TNode node = m_sent.front();
    m_sent.pop_front();
    pthread_mutex_unlock(&m_mtx);
    LRESULT result = CallProcedure(node.hwnd, node.message, node.wParam, node.lParam);
    node.send->Complete(result, false);
    pthread_mutex_lock(&m_mtx);
  }
}

// A same-thread send calls the procedure at once. Otherwise the context lives on this stack until
// m_bDone is set by the receiver or by Close.
LRESULT CMsgQ::SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool *ok) {
  CMsgQ *own = OwnQueue();
  if (own == this) {
    *ok = true;
    return CallProcedure(hwnd, message, wParam, lParam);
  }
  CSendContext context;
  // Borrowing the caller's own queue pair means that a send to the caller from a third thread also
  // wakes this wait.
  if (own) {
    context.m_pMtx = &own->m_mtx;
    context.m_pCnd = &own->m_cnd;
  } else {
    context.UseOwnPair();
  }
  if (!PostMessage(hwnd, message, wParam, lParam, &context)) {
    *ok = false;
    return 0;
  }
  // While waiting, the caller runs sends to itself under own->m_mtx, as RunSentMessages needs, so
  // two threads sending to each other both finish.
  pthread_mutex_lock(context.m_pMtx);
  while (!context.m_bDone) {
    if (own && !own->m_sent.empty()) {
      own->RunSentMessages();
      continue;
    }
    pthread_cond_wait(context.m_pCnd, context.m_pMtx);
  }
  pthread_mutex_unlock(context.m_pMtx);
  *ok = !context.m_bFailed;
  return context.m_result;
}

// The caller holds m_mtx, but RunSentMessages may drop it, so the scan sees posts made meanwhile.
// It gives the first passing node in posted order and leaves pt unfilled.
BOOL CMsgQ::PeekMessage(HWND filter, LPMSG msg, UINT low, UINT high, BOOL remove) {
  RunSentMessages();
  for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
    if (!PassesFilter(*it, filter, low, high))
      continue;
    msg->hwnd = it->hwnd;
    msg->message = it->message;
    msg->wParam = it->wParam;
    msg->lParam = it->lParam;
    msg->time = it->time;
    if (remove)
      m_posted.erase(it);
    return 1;
  }
  return 0;
}

void CMsgQ::GetMessage(HWND filter, LPMSG msg, UINT low, UINT high) {
  pthread_mutex_lock(&m_mtx);
  while (!PeekMessage(filter, msg, low, high, 1)) {
    // A post after this look moves the word on, so the sleep below ends at once.
    const uint32_t seen = m_wakeSeq.load(std::memory_order_acquire);
    // Counted under the lock so that a post knows to make the wake syscall; a wake-up that finds
    // nothing new just rescans.
    ++m_nSleepers;
    pthread_mutex_unlock(&m_mtx);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m_wakeSeq), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    pthread_mutex_lock(&m_mtx);
    --m_nSleepers;
  }
  pthread_mutex_unlock(&m_mtx);
}

// Marks the queue closed and takes the waiting sends under the lock, then fails each one after
// unlocking. Posted messages stay queued.
void CMsgQ::Close() {
  pthread_mutex_lock(&m_mtx);
  m_bClosed = true;
  std::deque<TNode> waiting;
  waiting.swap(m_sent);
  pthread_mutex_unlock(&m_mtx);
  for (const TNode &node : waiting)
    node.send->Complete(0, true);
}

// ---- The Win32 calls ----------------------------------------------------------------

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  TWindowRecord record;
  // A null, unknown or ownerless window, or an owner thread that is not found, gives 0; otherwise
  // the answer is the queue's, which is 0 once it is closed.
  if (!hwnd || !FindWindowRecord(hwnd, &record) || record.ownerThreadId == 0)
    return 0;
  CThreadHandle *owner = InternalFindThread(record.ownerThreadId);
  if (!owner)
    return 0;
  return owner->m_pQueue->PostMessage(hwnd, message, wParam, lParam, nullptr) ? 1 : 0;
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  // Posting WM_DESTROY to a thread prints a line to standard error and aborts the process.
  if (message == WM_DESTROY) {
    fprintf(stderr, "msg: WM_DESTROY posted to thread %u\n", threadId);
    abort();
  }
  CThreadHandle *thread = InternalFindThread(threadId);
  if (!thread)
    return 0;
  // Queued with no window, so a GetMessage or PeekMessage that filters on a window skips it.
  return thread->m_pQueue->PostMessage(nullptr, message, wParam, lParam, nullptr) ? 1 : 0;
}

BOOL PostQuitMessage(int exitCode) {
  InitUnixThreads();
  CMsgQ *own = OwnQueue();
  if (!own)
    return 0;
  // exitCode goes through intptr_t into wParam; DispatchMessage hands it to ExitThread as a DWORD,
  // so -1 becomes 0xFFFFFFFF.
  return own->PostMessage(nullptr, WM_QUIT, WPARAM(intptr_t(exitCode)), 0, nullptr) ? 1 : 0;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!hwnd)
    return 0;
  // Controls answer their own messages first, even one whose procedure was
  // replaced (it is recorded as a window for the messages it passes on).
  LRESULT controlResult = 0;
  PFNCONTROLSEND handler = g_controlSend.load();
  if (handler && handler(hwnd, message, wParam, lParam, &controlResult))
    return controlResult;
  TWindowRecord record;
  if (!FindWindowRecord(hwnd, &record))
    return 0;
  if (record.ownerThreadId == 0)
    return 0;
  if (record.ownerThreadId == GetCurrentThreadId())
    return CallProcedure(hwnd, message, wParam, lParam);
  CThreadHandle *owner = InternalFindThread(record.ownerThreadId);
  if (!owner)
    return 0;
  bool ok = false;
  // ok is ignored, so a send to a thread that ends first reads as 0.
  return owner->m_pQueue->SendMessage(hwnd, message, wParam, lParam, &ok);
}

BOOL GetMessage(LPMSG msg, HWND filter, UINT low, UINT high) {
  InitUnixThreads();
  CMsgQ *own = OwnQueue();
  // Gives -1 on a thread with no queue or for a null msg; WM_QUIT gives 0.
  if (!own || !msg)
    return -1;
  own->GetMessage(filter, msg, low, high);
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessage(LPMSG msg, HWND filter, UINT low, UINT high, UINT flags) {
  InitUnixThreads();
  CMsgQ *own = OwnQueue();
  if (!own || !msg)
    return 0;
  // The member PeekMessage needs m_mtx held. Only flags exactly equal to PM_REMOVE remove the
  // message; any other value leaves it queued.
  pthread_mutex_lock(&own->m_mtx);
  BOOL found = own->PeekMessage(filter, msg, low, high, flags == PM_REMOVE);
  pthread_mutex_unlock(&own->m_mtx);
  return found;
}

namespace {
thread_local int t_handledKeyModifiers = -1;
}  // namespace

int MsgHandledKeyModifiers() { return t_handledKeyModifiers; }

LRESULT DispatchMessage(const MSG *msg) {
  if (!msg)
    return 0;
  // WM_QUIT ends the calling thread here, with wParam as its exit code.
  if (msg->message == WM_QUIT)
    ExitThread(DWORD(msg->wParam));
  // Key messages: 0x100 (key down) to 0x109.
  if (msg->message < 0x100u || msg->message > 0x109u || !(msg->lParam & MSG_KEY_MODIFIERS_CARRIED))
    return CallProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  // Restored afterwards so that a nested dispatch inside a handler does not leak its modifiers.
  // Bits 25 to 27 holding 3 give 3: Shift and Ctrl.
  const int outer = t_handledKeyModifiers;
  t_handledKeyModifiers = int((msg->lParam >> MSG_KEY_MODIFIERS_SHIFT) & 7);
  LRESULT result = CallProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  t_handledKeyModifiers = outer;
  return result;
}

BOOL TranslateMessage(const MSG *) { return 0; }

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

UINT RegisterWindowMessage(LPCSTR name) {
  // h wraps modulo 2^32, and the result lies in 0xC001 to 0xFFFF. Equal names give equal numbers,
  // while different ones may collide. "A" gives h 65, so 0xC042.
  uint32_t h = 0;
  if (name) {
    for (const char *p = name; *p; ++p)
      h = h * 8u + uint32_t(int32_t(static_cast<signed char>(*p)));
  }
  return 0xC001u + (h % 16383u);
}

// ---- Window records ------------------------------------------------------------------

void MsgRegisterWindow(HWND hwnd, DWORD ownerThreadId, WNDPROC proc) {
  if (!hwnd)
    return;
  pthread_mutex_lock(&g_windowLock);
  if (!g_windows)
    g_windows = new std::unordered_map<HWND, TWindowRecord>();
  (*g_windows)[hwnd] = TWindowRecord{ownerThreadId, proc};
  pthread_mutex_unlock(&g_windowLock);
}

void MsgUnregisterWindow(HWND hwnd) {
  pthread_mutex_lock(&g_windowLock);
  if (g_windows)
    g_windows->erase(hwnd);
  pthread_mutex_unlock(&g_windowLock);
}

// Changes only an existing record; it never creates one.
bool MsgSetWindowProc(HWND hwnd, WNDPROC proc) {
  bool found = false;
  pthread_mutex_lock(&g_windowLock);
  if (g_windows) {
    auto it = g_windows->find(hwnd);
    if (it != g_windows->end()) {
      it->second.proc = proc;
      found = true;
    }
  }
  pthread_mutex_unlock(&g_windowLock);
  return found;
}

DWORD MsgGetWindowThread(HWND hwnd) {
  TWindowRecord record;
  return FindWindowRecord(hwnd, &record) ? record.ownerThreadId : 0;
}

void MsgSetDefWindowProc(WNDPROC proc) { g_defWindowProc.store(proc); }

void MsgSetControlSendHandler(PFNCONTROLSEND handler) { g_controlSend.store(handler); }

void MsgSetWorkDispatcher(PFNWORKDISPATCH dispatcher) { g_workDispatch.store(dispatcher); }

bool MsgDispatchWork(const MSG &msg) {
  PFNWORKDISPATCH dispatch = g_workDispatch.load();
  // Returns false when no dispatcher is installed or when it declines the message.
  return dispatch && dispatch(msg);
}

// Per-thread message queues: posting to windows and threads, sending with a
// synchronous reply, filtered reads, dispatch to window procedures and
// registered message numbers.
//
// Windows are made by the window layer; what the queue needs of a window is
// kept in a small registry here (owner thread and procedure), which the window
// layer fills as it creates and destroys windows.
#pragma once

#include "portability/sync.h"
#include "portability/win32types.h"

#include <pthread.h>

#include <atomic>
#include <deque>

typedef HANDLE HWND;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *LPPOINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

// The record WM_COPYDATA carries from one process's window to another's.
typedef struct tagCOPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  void *lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;

#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_QUIT 0x0012u
#define WM_COPYDATA 0x004Au
#define WM_USER 0x0400u
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

class CSendContext;

// One message queue per CThreadHandle.
class CMsgQ {
 public:
  CMsgQ();
  ~CMsgQ();

  struct TNode {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    HWND hwnd;
    CSendContext *send;  // null for posted messages
  };

  // Enqueues; false (nothing queued) once the owner thread has ended.
  bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, CSendContext *send);
  // Cross-thread send to this queue's thread; *ok is false when the owner
  // ended before it handled the message.
  LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool *ok);
  // One scan; runs waiting sent messages first. Caller holds m_mtx.
  BOOL PeekMessage(HWND filter, LPMSG msg, UINT low, UINT high, BOOL remove);
  // Waits for a posted message that passes the filter (runs sent ones meanwhile).
  void GetMessage(HWND filter, LPMSG msg, UINT low, UINT high);
  // The owner thread ends: later posts and sends fail, waiting senders are released.
  void Close();
  // Runs sent messages waiting in this queue; caller holds m_mtx.
  void RunSentMessages();

  pthread_mutex_t m_mtx;
  pthread_cond_t m_cnd;  // senders waiting for a reply (or a send to their own queue)
  // GetMessage sleeps on this word (futex), which every post moves on: a
  // wake then costs no lock hand-over as a condition wait does. The number
  // of sleepers is guarded by m_mtx.
  std::atomic<uint32_t> m_wakeSeq{0};
  int m_nSleepers = 0;
  bool m_bClosed = false;
  std::deque<TNode> m_sent;    // newest first
  std::deque<TNode> m_posted;  // in order posted
};

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// 0 when nothing was queued: an unknown or ended thread.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Key messages the window layer posts carry the modifier keys as they were at
// the key (bit 0 Shift, 1 Ctrl, 2 Alt) in lParam's bits 25-27, with bit 28
// set: a handler that runs late still sees the shortcut the user made.
#define MSG_KEY_MODIFIERS_SHIFT 25
#define MSG_KEY_MODIFIERS_CARRIED (LPARAM(1) << 28)
// While this thread's procedure handles such a key message: its modifiers;
// -1 otherwise.
int MsgHandledKeyModifiers();
BOOL PostQuitMessage(int exitCode);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// 1 for a message, 0 for WM_QUIT, -1 on a thread the layer does not know.
BOOL GetMessage(LPMSG msg, HWND filter, UINT low, UINT high);
BOOL PeekMessage(LPMSG msg, HWND filter, UINT low, UINT high, UINT flags);
LRESULT DispatchMessage(const MSG *msg);
BOOL TranslateMessage(const MSG *msg);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
UINT RegisterWindowMessage(LPCSTR name);

// ---- What the window layer plugs in ----------------------------------------

// Records a window: messages posted or sent to it go to the owner thread's
// queue and reach the procedure there. A second call replaces the record.
void MsgRegisterWindow(HWND hwnd, DWORD ownerThreadId, WNDPROC proc);
void MsgUnregisterWindow(HWND hwnd);
// false when the window is not recorded.
bool MsgSetWindowProc(HWND hwnd, WNDPROC proc);
// Owner thread id of a recorded window, 0 when none.
DWORD MsgGetWindowThread(HWND hwnd);
// Procedure for messages of no window, or of a window without a procedure.
void MsgSetDefWindowProc(WNDPROC proc);
// Handles SendMessage to a handle that is not a recorded window (controls and
// dialog items); answers false when the handle is not one of its own.
// Runs a posted cross-thread call carried by a message; answers false for
// any other message. Installed by the library that owns the work message, so
// that the layer's own nested loops (modal dialogs) keep serving work.
typedef bool (*PFNWORKDISPATCH)(const MSG &msg);
void MsgSetWorkDispatcher(PFNWORKDISPATCH dispatcher);
bool MsgDispatchWork(const MSG &msg);
typedef bool (*PFNCONTROLSEND)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result);
void MsgSetControlSendHandler(PFNCONTROLSEND handler);

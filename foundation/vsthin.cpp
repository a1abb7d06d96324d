// The foundation library's thin forms over the Win32 layer's threads, waits
// and message queues.
#include "foundation/vssystem.h"
#include "portability/msgqueue.h"
#include "portability/sync.h"

// Clears the calling thread's library state; _VsInternalExitThread calls it while the thread still
// exists.
void VsInternal_EndThreadState();

void _Vs_Sleep(DWORD milliseconds) { Sleep(milliseconds); }

DWORD _Vs_WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForSingleObject(handle, milliseconds);
}

DWORD _Vs_WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

BOOL _Vs_GetMsg(tagMSG *msg, HANDLE window, UINT low, UINT high) { return GetMessage(msg, window, low, high); }

// The state is ended first because ExitThread does not return. The int code becomes the DWORD exit
// code, so -1 becomes 0xFFFFFFFF.
void _VsInternalExitThread(int code) {
  VsInternal_EndThreadState();
  ExitThread(static_cast<DWORD>(code));
}

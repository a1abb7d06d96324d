// System helpers: the heap every block of the program comes from, string
// duplication and UTF-8 conversion, the millisecond clock, interlocked
// counters, calendar time, random numbers, GUIDs and byte order.
#pragma once

#include "portability/win32types.h"

#include <cstddef>
#include <cstdint>
#include <new>

class CVsString;

// ---- Heap ------------------------------------------------------------------
//
// A block is a 16-byte header (the link of the thread's memory-use list and
// the caller's size) followed by the caller's bytes, so every pointer handed
// out keeps the 16-byte alignment of the system heap. Blocks are zero-filled.

// Largest size VsAlloc accepts: header and caller's bytes fit in 32 bits.
constexpr size_t kVsMaxAllocSize = 0xFFFFFFFFu - 16u;

// Zero-filled block, or null when the heap fails or the size is too large.
// Never throws.
void *VsAlloc(size_t size);
// A null pointer: VsAlloc. Contents stay; bytes added by growing read as zero.
// Null on failure, the old block then stays valid.
void *VsRealloc(void *block, size_t size);
// Frees a block of VsAlloc (null is fine) and nulls the caller's pointer.
void _Vs_SmartFree(void *&block);
template <typename T>
inline void _Vs_SmartFree(T *&block) {
  void *p = const_cast<void *>(static_cast<const void *>(block));
  _Vs_SmartFree(p);
  block = nullptr;
}
// The caller's size of a VsAlloc block; 0 for null.
size_t VsAllocSize(const void *block);

extern "C" {
void *safe_malloc(size_t size);
// Null when count * size overflows.
void *safe_calloc(size_t count, size_t size);
void *safe_realloc(void *block, size_t size);
void safe_free(void *block);
}

// Tag that selects the zero-filling forms of operator new.
struct TVsMemSetAlloc {};
void *operator new(size_t size, TVsMemSetAlloc *tag);
void *operator new[](size_t size, TVsMemSetAlloc *tag);
void operator delete(void *block, TVsMemSetAlloc *tag) noexcept;
void operator delete[](void *block, TVsMemSetAlloc *tag) noexcept;

bool VsHeapCheck();

// Per-thread record of the blocks allocated while recording is on.
void VsMemoryUsedRecordStart();
void VsMemoryUsedRecordStop();
void VsMemoryUsedRecordClean();

// destination[i] = source[length - 1 - i]; the areas must not overlap.
void VsMemReverseCopy(void *destination, const void *source, size_t length);

// ---- Strings ---------------------------------------------------------------
//
// Results are VsAlloc blocks, released with _Vs_SmartFree or operator delete[].
// Narrow text is UTF-8; wide characters are 4 bytes (UTF-32).

// One code point from UTF-8 at p, which is advanced past it. Malformed input
// gives U+FFFD and skips the longest valid prefix (at least one byte); a NUL
// is never swallowed.
char32_t VsDecodeUTF8Char(const unsigned char *&p);
// Length of the well-formed UTF-8 sequence at p, reading at most n bytes
// (n > 0); 0 when it is malformed, overlong, a surrogate, above U+10FFFF or
// cut off.
size_t VsUTF8SequenceLength(const unsigned char *p, size_t n);
// Writes the UTF-8 of c (at most 4 bytes) and returns its length; a surrogate
// or a value above U+10FFFF is written as U+FFFD.
size_t VsEncodeUTF8Char(char32_t c, char *out);

char *VsStrDup(const char *text);
wchar_t *VsStrDup(const wchar_t *text);
wchar_t *VsConvertToWCHAR(const char *text);
wchar_t *VsConvertToWCHAR(const wchar_t *text);
char *VsConvertToCHAR(const char *text);
char *VsConvertToCHAR(const wchar_t *text);
void VsStrDup(char *&out, const char *text);
void VsStrDup(char *&out, const wchar_t *text);
void VsStrDup(wchar_t *&out, const char *text);
void VsStrDup(wchar_t *&out, const wchar_t *text);
// Zero-filled room for n characters and the terminator.
void VsAllocateString(char *&out, size_t n);
void VsAllocateString(wchar_t *&out, size_t n);

// ---- Library start and stop ------------------------------------------------

LONG VsUtilsInitialize();
DWORD VsUtilsUninitialize();
// True between the first VsUtilsInitialize and the last VsUtilsUninitialize.
bool VsInternal_IsInitialized();
// Run by the VsUtilsUninitialize that ends the library, before anything is
// torn down; the error sinks register their process-exit step here.
void VsInternal_SetProcessExitHook(void (*hook)());

// Run by _VsInternalExitThread before the thread ends; the error stack
// registers its per-thread clean-up here.
void VsInternal_SetThreadEndHook(void (*hook)());

// Thin forms over the Win32 layer.
struct tagMSG;
void _Vs_Sleep(DWORD milliseconds);
DWORD _Vs_WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD _Vs_WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);
BOOL _Vs_GetMsg(tagMSG *msg, HANDLE window, UINT low, UINT high);
// Ends the calling thread of the foundation library: its error stack ends,
// its memory-use record is dropped, then ExitThread(code).
[[noreturn]] void _VsInternalExitThread(int code);

// ---- Clock and time --------------------------------------------------------

// Monotonic milliseconds; every timer and time-out runs on it.
uint64_t VsGetClockTick();
uint64_t VsGetStartClockTick();
DWORD VsGetOS();
LONG VsInterlockedIncrement(volatile LONG *value);
LONG VsInterlockedDecrement(volatile LONG *value);
// Seconds since 1970-01-01 00:00:00, counted in local time or UTC.
int64_t VsTime(bool local);
// The text of VsTimeToString ("Thu Jan  1  0: 0: 0 1970\n") into a buffer of
// at least 26 bytes; false and "" when the date cannot be converted.
bool VsInternal_TimeToText(uint32_t seconds, char *out, size_t size);
// "%s %s %2d %2d:%2d:%2d %4d\n" of the UTC date: weekday, month, day, hour,
// minute, second, year; "" when the date cannot be converted. In the library
// foundation_systime, which also links the strings.
CVsString VsTimeToString(uint32_t seconds);

// ---- Random numbers and GUIDs ----------------------------------------------

class CVsRandom {
 public:
  CVsRandom();
  ~CVsRandom();
  // Fills the buffer from the kernel's random source; nothing for null.
  BOOL GetRandom(unsigned char *buffer, size_t length);

 private:
  CVsRandom(const CVsRandom &) = delete;
  CVsRandom &operator=(const CVsRandom &) = delete;
  uint32_t m_hProvider;
};

void VsRandom(unsigned char *buffer, size_t length);
// low + r mod (high - low) for four random bytes r; low when high - low is
// 0 or 1. (0xFFFFFFFF, 0) is the full range.
uint32_t VsRandom(uint32_t high, uint32_t low);
HRESULT VsCreateGUID(_GUID &guid);

// ---- Byte order ------------------------------------------------------------

void VsHostToNetworkByteOrder(unsigned char *destination, const unsigned char *source, size_t n);
void VsNetworkByteOrderToHost(unsigned char *destination, const unsigned char *source, size_t n);
unsigned short VsHostToNetworkByteOder(unsigned short value);
short VsHostToNetworkByteOder(short value);
short VsNetworkByteOrderToHost(short value);
int VsHostToNetworkByteOder(int value);
int VsNetworkByteOrderToHost(int value);
uint32_t VsNetworkByteOrderToHost(uint32_t value);
unsigned long long VsNetworkByteOrderToHost(unsigned long long value);

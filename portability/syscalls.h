// Remaining Win32 calls over POSIX: Winsock glue, local addresses, clocks and
// calendar time, heap, random bytes, GUIDs, runtime string helpers and stubs.
#pragma once

#include "portability/win32types.h"

#include <cstddef>
#include <cstdint>

// ---- Winsock ---------------------------------------------------------------

typedef int SOCKET;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char *lpVendorInfo;
};
typedef WSADATA *LPWSADATA;

// The Linux value of FIONBIO; ioctlsocket knows no other command.
#define VS_FIONBIO 0x5421u

int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup();
int WSAAsyncSelect(SOCKET s, HANDLE window, UINT message, LONG events);
int WSAIoctl(SOCKET s, DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned,
             void *overlapped, void *completion);
// 0 when done, 1 when the system refused, -1 for any command but FIONBIO.
int ioctlsocket(SOCKET s, long command, ULONG *value);
// The last error is per thread, as the server, monitor and DNS threads each
// read their own.
void WSASetLastError(int code);
int WSAGetLastError();
int closesocket(SOCKET s);

// The machine's IPv4 addresses (network byte order), loopback excluded, the
// default-route interface's address first. *list is a malloc array the caller
// releases with free(), or null when the count is 0.
int FindCorrectLocalIPAddress(uint32_t **list);

namespace vs_sys_detail {
// Pieces of FindCorrectLocalIPAddress, open to tests.
struct LocalInterface {
  char name[16];
  int family;
  uint32_t address;  // network byte order, when family is AF_INET
};
// The interface named by the first /proc/net/route line whose flags carry the
// gateway bit; "" when there is none. The text is the whole file.
void DefaultRouteInterface(const char *routeText, char name[16]);
// Addresses of the AF_INET, non-"lo" entries in order, the default-route
// interface's moved to the front. Returns the count; *list as above.
int OrderLocalAddresses(const LocalInterface *entries, size_t count, const char *defaultName,
                        uint32_t **list);
}  // namespace vs_sys_detail

// ---- Time ------------------------------------------------------------------

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1-12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME *LPSYSTEMTIME;

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME *LPFILETIME;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Tick counters run on CLOCK_MONOTONIC so that a step of the wall clock
// neither stalls nor fires every time-out; milliseconds, wrapping at 32 bits.
DWORD GetTickCount();
// Frequency 1,000,000; the counter is monotonic microseconds.
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER *counter);
// Calendar time from the wall clock.
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTime(LPSYSTEMTIME time);
// Proleptic Gregorian conversions; 0 for a field out of range or a date
// before 1601 or after 30827.
BOOL SystemTimeToFileTime(const SYSTEMTIME *system, LPFILETIME file);
BOOL FileTimeToSystemTime(const FILETIME *file, LPSYSTEMTIME system);

// ---- Memory ----------------------------------------------------------------

#define HEAP_ZERO_MEMORY 0x00000008u

HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
// realloc; flags are ignored and added bytes are not cleared.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
BOOL HeapValidate(HANDLE heap, DWORD flags, LPCVOID block);
#define GMEM_ZEROINIT 0x0040u
HANDLE GlobalAlloc(UINT flags, SIZE_T size);
LPVOID GlobalLock(HANDLE memory);
BOOL GlobalUnlock(HANDLE memory);
HANDLE GlobalFree(HANDLE memory);
HANDLE LocalFree(HANDLE memory);

// ---- Random bytes and GUIDs ------------------------------------------------

typedef ULONG_PTR HCRYPTPROV;
#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u

BOOL CryptAcquireContext(HCRYPTPROV *provider, LPCSTR container, LPCSTR providerName,
                         DWORD providerType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// Fills the buffer from the kernel's random source (getrandom); 0 on failure.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE *buffer);
// 16 bytes from getrandom; S_OK, or 0x80004005 when the source fails.
HRESULT CoCreateGuid(GUID *guid);

// Fills the buffer from getrandom(), retrying interrupted and short reads;
// false when the kernel source fails.
bool VsSysRandomBytes(void *buffer, size_t length);

// ---- System information and text (stubs) -----------------------------------

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

struct OSVERSIONINFO {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFO *LPOSVERSIONINFO;

DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                    DWORD size, void *arguments);
DWORD ExpandEnvironmentStrings(LPCSTR source, LPSTR destination, DWORD size);
// The variable's value and its length without the terminator; when the buffer is too
// small, nothing is written and the answer is the size needed, terminator included.
// 0 for a missing (or empty) variable.
DWORD GetEnvironmentVariable(LPCSTR name, LPSTR buffer, DWORD size);
BOOL GetVersionEx(LPOSVERSIONINFO info);
BOOL GetVolumeInformation(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, DWORD *serial,
                          DWORD *maxComponentLength, DWORD *fileSystemFlags, LPSTR fileSystemName,
                          DWORD fileSystemNameSize);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLen, LPWSTR wide,
                        int wideLen);
void OutputDebugString(LPCSTR text);

// ---- Runtime string helpers ------------------------------------------------

// Digits in upper case, "-" before a negative value in every base; a base
// outside 2..36 gives "". The buffer holds at least 34 bytes.
char *itoa(int value, char *buffer, int base);
char *_itoa(int value, char *buffer, int base);
char *ultoa(uint32_t value, char *buffer, int base);
char *_ultoa(uint32_t value, char *buffer, int base);
char *strupr(char *text);
char *_strupr(char *text);
char *strlwr(char *text);
char *_strlwr(char *text);
char *_strrev(char *text);

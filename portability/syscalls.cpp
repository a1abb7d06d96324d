/*
 * Maps Winsock, time, memory, random, environment and string calls onto POSIX and the C library.
 * Sockets are plain descriptors, and most Winsock calls only report success. Local IPv4 addresses
 * come from getifaddrs and are ordered by reading the kernel routing table. Clocks come from
 * CLOCK_MONOTONIC and CLOCK_REALTIME, and SYSTEMTIME/FILETIME conversion is pure day arithmetic.
 * Heap and global memory sit on malloc/free, and random bytes and GUIDs come from getrandom.
 * Several text and system-information calls are stubs that return 0.
 */
#include "portability/syscalls.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// ---- Winsock ---------------------------------------------------------------

int WSAStartup(WORD version, LPWSADATA data) {
  // Whatever version is asked for is reported as both the current and the highest, and startup
  // always succeeds.
  if (data != nullptr) {
    data->wVersion = version;
    data->wHighVersion = version;
  }
  return 0;
}

int WSACleanup() { return 0; }

int WSAAsyncSelect(SOCKET, HANDLE, UINT, LONG) { return 0; }

int WSAIoctl(SOCKET, DWORD, void *, DWORD, void *, DWORD, DWORD *, void *, void *) { return 0; }

int ioctlsocket(SOCKET s, long command, ULONG *value) {
  // Only the non-blocking request is handled; any other command gives -1 and touches nothing.
  if (static_cast<unsigned long>(command) != VS_FIONBIO)
    return -1;
  int flags = fcntl(s, F_GETFL);
  if (flags < 0)
    return 1;
  // A null value clears O_NONBLOCK just as a zero value does.
  if (value != nullptr && *value != 0)
    flags |= O_NONBLOCK;
  else
    flags &= ~O_NONBLOCK;
  // A failing fcntl gives 1 rather than -1, so callers testing for nonzero see any failure.
  return fcntl(s, F_SETFL, flags) < 0 ? 1 : 0;
}

namespace {
// Kept per thread, so one thread's error code never shows up in another's WSAGetLastError.
thread_local int t_wsaLastError = 0;
}

void WSASetLastError(int code) { t_wsaLastError = code; }

int WSAGetLastError() { return t_wsaLastError; }

int closesocket(SOCKET s) { return close(s); }

namespace vs_sys_detail {

// Scans text laid out like /proc/net/route: skips the header, splits each line on tabs, and takes
// the first line whose fourth field (flags, hex) has bit 2. That line's first field is the
// interface name, truncated to 15 characters. The name stays empty if no line qualifies or the
// text is null.
void DefaultRouteInterface(const char *routeText, char name[16]) {
  name[0] = '\0';
  if (routeText == nullptr)
    return;
  // Text without any newline (empty, or header only) never enters the loop.
  const char *line = strchr(routeText, '\n');  // skip the header line
  while (line != nullptr) {
    ++line;
    const char *end = strchr(line, '\n');
    std::string text(line, end != nullptr ? static_cast<size_t>(end - line) : strlen(line));
    std::string fields[4];
    size_t count = 0, start = 0;
    // At most four fields are cut; field 3 stops at the next tab, so later columns are ignored.
    while (count < 4) {
      size_t tab = text.find('\t', start);
      fields[count++] = text.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (tab == std::string::npos)
        break;
      start = tab + 1;
    }
    // Short lines, including the empty piece after a final newline, have fewer than four fields or
    // an empty name and are skipped.
    if (count == 4 && !fields[0].empty()) {
      // The kernel prints the flags in hexadecimal.
      unsigned long flags = strtoul(fields[3].c_str(), nullptr, 16);
      // Example: flags "0003" has bit 2 and is taken, while "0001" is passed over.
      if (flags & 2) {
        snprintf(name, 16, "%s", fields[0].c_str());
        return;
      }
    }
    // After the last line end is null, which ends the loop.
    line = end;
  }
}

// Copies the IPv4 addresses of interfaces whose names do not start with "lo", keeping their order.
// Any address on the default interface is swapped into slot 0. Example: eth0 A, wlan0 B, wlan0 C
// with default wlan0 gives [C, A, B], so the last matching address ends up first. The caller frees
// *list; with nothing taken it returns 0 and leaves *list null.
int OrderLocalAddresses(const LocalInterface *entries, size_t count, const char *defaultName,
                        uint32_t **list) {
  *list = nullptr;
  // At least one element is asked for, so a zero count never depends on what malloc(0) returns.
  uint32_t *addresses = static_cast<uint32_t *>(malloc((count == 0 ? 1 : count) * sizeof(uint32_t)));
  if (addresses == nullptr)
    return 0;
  size_t taken = 0;
  for (size_t i = 0; i < count; ++i) {
    const LocalInterface &e = entries[i];
    if (e.family != AF_INET || strncmp(e.name, "lo", 2) == 0)
      continue;
    addresses[taken] = e.address;
    // A match already in slot 0 needs no swap.
    if (defaultName != nullptr && defaultName[0] != '\0' &&
        strncmp(e.name, defaultName, sizeof e.name) == 0 && taken != 0) {
      uint32_t first = addresses[0];
      addresses[0] = addresses[taken];
      addresses[taken] = first;
    }
    ++taken;
  }
  if (taken == 0) {
    free(addresses);
    return 0;
  }
  *list = addresses;
  return static_cast<int>(taken);
}

}  // namespace vs_sys_detail

namespace {

// Returns an empty string when the file cannot be opened; the "e" mode opens it close-on-exec.
std::string ReadWholeFile(const char *path) {
  std::string text;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    text.append(buffer, n);
  fclose(f);
  return text;
}

}  // namespace

// Gathers every IPv4 interface address and hands it to OrderLocalAddresses. Returns the count; the
// caller frees *list, which is null whenever 0 comes back.
int FindCorrectLocalIPAddress(uint32_t **list) {
  using vs_sys_detail::LocalInterface;
  if (list == nullptr)
    return 0;
  *list = nullptr;
  // getifaddrs gives the same list as SIOCGIFCONF without a fixed entry size.
  struct ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0)
    return 0;
  size_t count = 0;
  // The first pass only counts the entries so the array can be sized exactly.
  for (struct ifaddrs *a = all; a != nullptr; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
      ++count;
  if (count == 0) {
    freeifaddrs(all);
    return 0;
  }
  LocalInterface *entries = static_cast<LocalInterface *>(calloc(count, sizeof(LocalInterface)));
  if (entries == nullptr) {
    freeifaddrs(all);
    return 0;
  }
  size_t n = 0;
  for (struct ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
      continue;
    snprintf(entries[n].name, sizeof entries[n].name, "%s", a->ifa_name);
    entries[n].family = AF_INET;
    entries[n].address = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
    ++n;
  }
  freeifaddrs(all);
  char defaultName[16] = "";
  // Order matters only with two or more addresses, so the routing table is read only then.
  if (n >= 2) {
    std::string route = ReadWholeFile("/proc/net/route");
    vs_sys_detail::DefaultRouteInterface(route.c_str(), defaultName);
  }
  int result = vs_sys_detail::OrderLocalAddresses(entries, n, defaultName, list);
  free(entries);
  return result;
}

// ---- Time ------------------------------------------------------------------

namespace {

uint64_t MonotonicMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are combined in 64 bits so no overflow occurs for any realistic
  // uptime.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void FillSystemTime(LPSYSTEMTIME out, bool local) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  struct tm tm;
  if (local)
    localtime_r(&seconds, &tm);
  else
    gmtime_r(&seconds, &tm);
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  // Milliseconds come from the same reading as the seconds, so the two fields always agree.
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Treating January and February as the end of the previous year puts the leap day last. Trace
  // for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080; 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil; z=0 gives 1970, month 1, day 1.
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// FILETIME counts 100-nanosecond ticks.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

}  // namespace

// Milliseconds of the monotonic clock, cut to 32 bits, so the value wraps about every 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(MonotonicMicroseconds() / 1000u); }

// The counter below is in microseconds, hence a frequency of one million.
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  frequency->QuadPart = 1000000;
  return 1;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter) {
  counter->QuadPart = static_cast<LONGLONG>(MonotonicMicroseconds());
  return 1;
}

void GetLocalTime(LPSYSTEMTIME time) { FillSystemTime(time, true); }

void GetSystemTime(LPSYSTEMTIME time) { FillSystemTime(time, false); }

BOOL SystemTimeToFileTime(const SYSTEMTIME *system, LPFILETIME file) {
  if (system == nullptr || file == nullptr)
    return 0;
  static const unsigned char kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const SYSTEMTIME &s = *system;
  // wDayOfWeek is never checked or used.
  if (s.wYear < 1601 || s.wYear > 30827 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1 ||
      s.wHour > 23 || s.wMinute > 59 || s.wSecond > 59 || s.wMilliseconds > 999)
    return 0;
  // February 29 passes only in leap years: 2000 does, while 1900 (divisible by 100 but not 400)
  // does not.
  unsigned monthDays = kMonthDays[s.wMonth - 1] + (s.wMonth == 2 && IsLeap(s.wYear) ? 1 : 0);
  if (s.wDay > monthDays)
    return 0;
  int64_t days = DaysFromCivil(s.wYear, s.wMonth, s.wDay) + kDays1601To1970;
  // Example: 1970-01-01 00:00:00.000 gives 134774 days, i.e. 116444736000000000 ticks.
  int64_t ticks = days * kTicksPerDay +
                  (static_cast<int64_t>(s.wHour) * 3600 + s.wMinute * 60 + s.wSecond) * kTicksPerSecond +
                  static_cast<int64_t>(s.wMilliseconds) * kTicksPerMillisecond;
  uint64_t value = static_cast<uint64_t>(ticks);
  file->dwLowDateTime = static_cast<DWORD>(value);
  file->dwHighDateTime = static_cast<DWORD>(value >> 32);
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME *file, LPSYSTEMTIME system) {
  if (file == nullptr || system == nullptr)
    return 0;
  uint64_t value = (static_cast<uint64_t>(file->dwHighDateTime) << 32) | file->dwLowDateTime;
  // Values above the signed 64-bit maximum are refused, so the division below never sees a
  // negative tick count.
  if (value > 0x7FFFFFFFFFFFFFFFull)
    return 0;
  int64_t ticks = static_cast<int64_t>(value);
  int64_t days = ticks / kTicksPerDay;
  int64_t rest = ticks % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDays1601To1970, &y, &m, &d);
  if (y > 30827)
    return 0;
  SYSTEMTIME s;
  s.wYear = static_cast<WORD>(y);
  s.wMonth = static_cast<WORD>(m);
  s.wDay = static_cast<WORD>(d);
  // With Sunday as 0, day 0 (1601-01-01) gives 1, Monday.
  s.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  s.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  s.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  s.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  s.wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond);
  *system = s;
  return 1;
}

// ---- Memory ----------------------------------------------------------------

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1)); }

LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T size) {
  // The heap handle is ignored; every flag except HEAP_ZERO_MEMORY is ignored too.
  return (flags & HEAP_ZERO_MEMORY) ? calloc(1, size) : malloc(size);
}

LPVOID HeapReAlloc(HANDLE, DWORD, LPVOID block, SIZE_T size) { return realloc(block, size); }

BOOL HeapFree(HANDLE, DWORD, LPVOID block) {
  free(block);
  return 1;
}

BOOL HeapValidate(HANDLE, DWORD, LPCVOID) { return 1; }

// Blocks never move: the handle is the memory itself.
HANDLE GlobalAlloc(UINT flags, SIZE_T size) {
  // Zero grows to one so a non-null handle comes back for an empty block.
  if (size == 0)
    size = 1;
  return (flags & GMEM_ZEROINIT) ? calloc(1, size) : malloc(size);
}

LPVOID GlobalLock(HANDLE memory) { return memory; }

// No lock count is kept, so unlocking always answers 0.
BOOL GlobalUnlock(HANDLE) { return 0; }

// Returns null, the Win32 success value for GlobalFree.
HANDLE GlobalFree(HANDLE memory) {
  free(memory);
  return nullptr;
}

HANDLE LocalFree(HANDLE) { return nullptr; }

// ---- Random bytes and GUIDs ------------------------------------------------

bool VsSysRandomBytes(void *buffer, size_t length) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  // getrandom may deliver fewer bytes than asked, so the loop continues until length is met. EINTR
  // is retried; any other error gives false, and a zero length returns true without a call.
  while (length > 0) {
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The provider value is a placeholder that CryptGenRandom and CryptReleaseContext ignore.
BOOL CryptAcquireContext(HCRYPTPROV *provider, LPCSTR, LPCSTR, DWORD, DWORD) {
  if (provider != nullptr)
    *provider = 1;
  return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV, DWORD) { return 1; }

BOOL CryptGenRandom(HCRYPTPROV, DWORD length, BYTE *buffer) {
  // A null buffer is allowed only with zero length, since VsSysRandomBytes then never writes.
  if (buffer == nullptr && length != 0)
    return 0;
  return VsSysRandomBytes(buffer, length) ? 1 : 0;
}

HRESULT CoCreateGuid(GUID *guid) {
  if (guid == nullptr)
    return static_cast<HRESULT>(0x80070057u);  // invalid argument
  unsigned char bytes[16];
  // Returns a generic failure HRESULT when random bytes cannot be had; the GUID is then left
  // untouched.
  if (!VsSysRandomBytes(bytes, sizeof bytes))
    return static_cast<HRESULT>(0x80004005u);
  // The fields are filled with raw random bytes in host order, with no version or variant bits
  // set.
  memcpy(&guid->Data1, bytes, 4);
  memcpy(&guid->Data2, bytes + 4, 2);
  memcpy(&guid->Data3, bytes + 6, 2);
  memcpy(guid->Data4, bytes + 8, 8);
  return S_OK;
}

// ---- System information and text (stubs) -----------------------------------

DWORD FormatMessage(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, void *) { return 0; }

DWORD ExpandEnvironmentStrings(LPCSTR, LPSTR, DWORD) { return 0; }

DWORD GetEnvironmentVariable(LPCSTR name, LPSTR buffer, DWORD size) {
  // Empty names and names containing '=' are refused with 0.
  if (name == nullptr || *name == '\0' || strchr(name, '=') != nullptr)
    return 0;
  const char *value = getenv(name);
  if (value == nullptr)
    return 0;
  size_t length = strlen(value);
  // The length plus terminator must fit a DWORD.
  if (length >= 0xFFFFFFFFu)
    return 0;
  // Example: value "abc" with size 3 returns 4 and writes nothing; with size 4 it copies "abc" and
  // its terminator and returns 3.
  if (buffer == nullptr || size_t(size) < length + 1)
    return static_cast<DWORD>(length + 1);  // the size it needs, nothing written
  memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

BOOL GetVersionEx(LPOSVERSIONINFO) { return 0; }

BOOL GetVolumeInformation(LPCSTR, LPSTR, DWORD, DWORD *, DWORD *, DWORD *, LPSTR, DWORD) { return 0; }

int MultiByteToWideChar(UINT, DWORD, LPCSTR, int, LPWSTR, int) { return 0; }

void OutputDebugString(LPCSTR) {}

// ---- Runtime string helpers ------------------------------------------------

namespace {

// Collects digits least significant first, at most 32 for base 2, then writes them reversed after
// an optional '-'. Digits above 9 are uppercase letters, and the do-while turns 0 into "0".
// Example: 255 in base 16 gives "FF". A base outside 2..36 gives an empty string.
char *UnsignedToText(uint32_t magnitude, bool negative, char *buffer, int base) {
  if (base < 2 || base > 36) {
    buffer[0] = '\0';
    return buffer;
  }
  char digits[33];
  size_t n = 0;
  do {
    unsigned digit = magnitude % static_cast<unsigned>(base);
    digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  char *out = buffer;
  if (negative)
    *out++ = '-';
  while (n > 0)
    *out++ = digits[--n];
  *out = '\0';
  return buffer;
}

}  // namespace

char *itoa(int value, char *buffer, int base) {
  // The magnitude of INT_MIN only fits unsigned.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // Every negative value gets a '-' whatever the base, so -255 in base 16 gives "-FF".
  return UnsignedToText(magnitude, value < 0, buffer, base);
}

char *_itoa(int value, char *buffer, int base) { return itoa(value, buffer, base); }

char *ultoa(uint32_t value, char *buffer, int base) { return UnsignedToText(value, false, buffer, base); }

char *_ultoa(uint32_t value, char *buffer, int base) { return ultoa(value, buffer, base); }

// A null pointer is tolerated and returned unchanged. Each char is passed through unsigned char,
// since toupper is undefined for negative values other than EOF.
char *strupr(char *text) {
  for (char *p = text; p != nullptr && *p != '\0'; ++p)
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

char *_strupr(char *text) { return strupr(text); }

char *strlwr(char *text) {
  for (char *p = text; p != nullptr && *p != '\0'; ++p)
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

char *_strlwr(char *text) { return strlwr(text); }

// Swaps from both ends inward, leaving the middle char of an odd length in place: "abc" becomes
// "cba".
char *_strrev(char *text) {
  if (text == nullptr)
    return text;
  size_t n = strlen(text);
  for (size_t i = 0; i < n / 2; ++i) {
    char c = text[i];
    text[i] = text[n - 1 - i];
    text[n - 1 - i] = c;
  }
  return text;
}

// Win32 registry calls over one XML document kept in memory and stored in the
// per-user file "$HOME/.Qorrc".
//
// Every call holds one process-wide lock while it reads or changes the document.
// A flush serialises the document under that lock and writes, syncs and renames
// with it released, so a slow disk holds up no reader.
// Key handles are ids resolved under that lock, so a handle whose key was deleted
// answers "not found" instead of reaching freed nodes.
#pragma once

#include "portability/win32types.h"

#include <cstdint>
#include <string>

struct HKEY__;
typedef HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;
struct _SECURITY_ATTRIBUTES;
struct FILETIME;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)
#define HKEY_PERFORMANCE_DATA ((HKEY)(uintptr_t)0x80000004u)
#define HKEY_CURRENT_CONFIG ((HKEY)(uintptr_t)0x80000005u)
#define HKEY_DYN_DATA ((HKEY)(uintptr_t)0x80000006u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define KEY_READ 0x20019
#define KEY_WRITE 0x20006

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3
#endif
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259
#endif

// Reads the registry file; a file that does not parse is kept aside as
// ".Qorrc.corrupt-<time>" with a warning on stderr. Also starts the background
// flusher (debounced flush after changes, flush on SIGTERM, SIGHUP and SIGINT).
void InitUnixRegistry();
// Writes the document through a temporary file, fsync and rename. Returns TRUE when
// the file holds the document (also when there was nothing new to write).
BOOL RegFlush();
// Flushes when changes are pending and the debounce delay has passed at nowMs
// (a CLOCK_MONOTONIC millisecond value). The flusher thread calls this.
BOOL RegFlushIfDue(uint64_t nowMs);
// Flushes, stops the flusher thread, restores the signal handlers and frees the
// document. InitUnixRegistry may be called again afterwards.
void RegShutdown();
// The registry file name: $HOME (or the password database's home) + "/.Qorrc".
std::string RegGetFileName();
// Writes the document as it is now to a new file beside the registry file,
// named file + "." + label + "-<time>" (a number added when that exists;
// an older copy is never replaced), mode 0600, synced. Its name, or "" when
// no copy could be written.
std::string RegKeepCopy(const char *label);

LONG RegOpenKeyEx(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG RegCreateKeyEx(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                    REGSAM access, _SECURITY_ATTRIBUTES *security, PHKEY result,
                    LPDWORD disposition);
LONG RegCloseKey(HKEY key);
LONG RegQueryValueEx(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                     LPDWORD dataSize);
LONG RegSetValueEx(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE *data,
                   DWORD dataSize);
LONG RegDeleteValue(HKEY key, LPCSTR valueName);
LONG RegDeleteKey(HKEY key, LPCSTR subKey);
LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                  LPDWORD type, LPBYTE data, LPDWORD dataSize);
// Writes the name of the sub-key at index (document order). 259 past the end,
// 234 when the name and its terminator do not fit in nameSize bytes.
LONG RegEnumKey(HKEY key, DWORD index, LPSTR name, DWORD nameSize);
// Lengths are in bytes without terminator: sub-key names, value names and value texts.
LONG RegQueryInfoKey(HKEY key, LPSTR className, LPDWORD classSize, LPDWORD reserved,
                     LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                     LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securitySize,
                     FILETIME *lastWrite);

// Win32 files and directories over POSIX descriptors, directory streams and stdio.
//
// Failing calls set the calling thread's last error (g_dwLastWindowsError) from errno.
// New files are created 0600 and directories 0700: they hold the user's own data.
#pragma once

#include "portability/sync.h"
#include "portability/win32types.h"

#include <cstdio>
#include <dirent.h>
#include <string>

struct FILETIME;
struct _SECURITY_ATTRIBUTES;

#define MAX_PATH 260

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#define ERROR_FILE_NOT_FOUND 2
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3
#endif
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NO_MORE_FILES 18
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206

// The last Win32 error of the calling thread.
extern thread_local DWORD g_dwLastWindowsError;
DWORD GetLastError();
void SetLastError(DWORD error);

// The user's home directory: $HOME, or the password database's entry when HOME is
// unset or empty. Empty only when neither is known.
std::string GetHomeDirectory();

class CFileHandle : public CHandle {
 public:
  CFileHandle(int fd, bool deleteOnClose) : m_fd(fd), m_bDeleteOnClose(deleteOnClose) {}
  ~CFileHandle() override;
  // Closes the descriptor and frees the object; 0 when closing the descriptor failed.
  BOOL Close() override;

  int32_t m_fd = -1;
  bool m_bDeleteOnClose = false;  // recorded, not acted on
};

// A file read line by line through a stdio stream.
class CWindowsFile : public CFileHandle {
 public:
  CWindowsFile() : CFileHandle(-1, false) {}
  ~CWindowsFile() override;
  // Closes the stream (and with it the descriptor) and frees the object.
  BOOL Close() override;
  BOOL OpenForReading(LPCSTR path);
  // The next line, newline included, at most 255 bytes and a terminator; longer lines
  // come in pieces. 0 at the end.
  BOOL ReadLine255(char *buffer);

  FILE *m_pStream = nullptr;
};

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes;
  DWORD ftCreationTime[2];
  DWORD ftLastAccessTime[2];
  DWORD ftLastWriteTime[2];
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATA *LPWIN32_FIND_DATA;

// An open directory search.
class CFindHandle : public CHandle {
 public:
  ~CFindHandle() override;
  DIR *m_pDir = nullptr;
  std::string m_strDir;      // the directory, for lstat of each entry
  std::string m_strPattern;  // the name pattern; empty for every name
};

// Shell file operation record, as far as callers fill it.
struct SHFILEOPSTRUCT {
  void *hwnd;
  UINT wFunc;
  LPCSTR pFrom;
  LPCSTR pTo;
  WORD fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCSTR lpszProgressTitle;
};
typedef SHFILEOPSTRUCT *LPSHFILEOPSTRUCT;

HANDLE CreateFile(LPCSTR path, DWORD access, DWORD shareMode, _SECURITY_ATTRIBUTES *security,
                  DWORD disposition, DWORD flags, HANDLE templateFile);
// Reads until size bytes are in or the file ends. End of file: TRUE with a count of 0.
// Failure: FALSE with a count of 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, void *overlapped);
// Writes every byte or fails; the count is what was actually written.
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, void *overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL DeleteFile(LPCSTR path);
BOOL MoveFile(LPCSTR from, LPCSTR to);
// Copies a regular file through a temporary file beside the target, synced and renamed
// into place; the copy keeps the permission bits and last-write time. With
// failIfExists an existing target gives ERROR_FILE_EXISTS and stays untouched.
BOOL CopyFile(LPCSTR source, LPCSTR target, BOOL failIfExists);
BOOL SetFileAttributes(LPCSTR path, DWORD attributes);
// 0x10 for a directory, 0x80 for anything else that exists, 0xFFFFFFFF when missing.
DWORD GetFileAttributes(LPCSTR path);
// The file's times; each pointer may be null.
BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *access, FILETIME *write);
// The file system holding root (any path on it; null or "" for the current
// directory's): free clusters are those an unprivileged writer may use.
BOOL GetDiskFreeSpace(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                      LPDWORD freeClusters, LPDWORD totalClusters);
// -1, 0 or 1 as a is earlier than, equal to or later than b.
LONG CompareFileTime(const FILETIME *a, const FILETIME *b);
// Not available (no recycle bin here): fails (non-zero) and marks the operation aborted.
int SHFileOperation(LPSHFILEOPSTRUCT operation);

BOOL CreateDirectory(LPCSTR path, _SECURITY_ATTRIBUTES *security);
BOOL RemoveDirectory(LPCSTR path);
DWORD GetCurrentDirectory(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectory(LPCSTR path);
DWORD GetTempPath(DWORD size, LPSTR buffer);
// Creates a new empty file with a random unique name (mode 0600) in the directory and
// writes its name (at most MAX_PATH bytes with the terminator). 0 on failure.
UINT GetTempFileName(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR buffer);
// Lists a directory ("dir/*.*", "dir/*", "dir/*.txt"; only "/" separates). Symbolic
// links are reported as files, never as directories. INVALID_HANDLE_VALUE when the
// search cannot start.
HANDLE FindFirstFile(LPCSTR pattern, LPWIN32_FIND_DATA data);
BOOL FindNextFile(HANDLE search, LPWIN32_FIND_DATA data);
BOOL FindClose(HANDLE search);
UINT GetSystemDirectory(LPSTR buffer, UINT size);
UINT GetWindowsDirectory(LPSTR buffer, UINT size);

// File and directory operations over the portability layer's file calls.
//
// Failures go on the calling thread's error stack with the utility module's texts.
// Paths given by callers are normalised before they reach the system; names read
// from a directory listing are joined to their directory with "/" and never
// normalised, so a listed name cannot lead outside the tree being walked.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "portability/win32types.h"

#include <cstdint>

struct FILETIME;

bool VsDeleteFile(const char *path);
bool VsDeleteFileToRecycleBin(const char *path, HANDLE ownerWindow);
// Deletes the directory and everything in it; symbolic links inside are removed,
// never followed.
bool VsDeleteDirectory(const char *dir);
// Creates the directory and any missing parents.
bool VsCreateDirectory(const char *dir);
bool VsCopyFile(const char *source, const char *destination, bool overwrite, DWORD *status);
bool VsCopyDirectory(const char *source, const char *destination, bool overwrite, bool create,
                     DWORD *status);
bool VsMoveFile(const char *from, const char *to);
bool VsTouchFile(const char *path);
bool VsMakeFileBackup(const char *file, const char *suffix, bool overwrite);
bool VsGetTemporaryDirectory(CVsString &out);
// Creates a new private file with an unpredictable name in the temporary directory.
bool VsCreateTemporaryFile(CVsString &out);
bool VsCreateTemporaryFile(const char *directory, const char *prefix, DWORD unique,
                           CVsString &out);
bool VsGetCurrentDirectory(CVsString &out);
bool VsSetCurrentDirectory(const char *dir);
bool VsGetSystemDirectory(CVsString &out);
bool VsGetWindowsDirectory(CVsString &out);
bool VsGetExeDirectory(CVsString &out);
bool VsLocateDLL(const char *name, const char *appDirectory, CVsString &out,
                 const CVsList<CVsString> *searchList, bool acceptBareName);
bool VsDoesFileExist(const char *path, bool anyPath);
bool VsDoesDirectoryExist(const char *path, bool anyPath);
bool VsDoDirectoriesExist(const CVsList<CVsString> &dirs, bool anyPath);
bool VsIsWindows95();
bool VsGetEnvironmentVariable(const char *name, CVsString &out, const char *defaultValue);
bool VsGetFileTimes(const char *path, FILETIME *creation, FILETIME *access, FILETIME *write);
bool VsCompareFileModificationTimes(const char *path1, const char *path2, LONG &out);
bool VsCompareFileCreationTimes(const char *path1, const char *path2, LONG &out);
// The user's home directory for every folder id.
CVsString VsGetSpecialFolderLocation(int folderId);
// Reads the file (at most maximum bytes; 0 = all) into a new[] block followed by a NUL.
bool VsLoadFileToMemory(const char *path, unsigned char *&buffer, DWORD *size, DWORD maximum);
bool VsGetDiskFreeSpace(const char *path, uint64_t *freeToCaller, uint64_t *total,
                        uint64_t *totalFree);
// Names matching the pattern; directories end with a backslash; "." and ".." never.
bool VsGetDirectoryList(const char *pattern, CVsList<CVsString> &list, bool directories,
                        bool files);

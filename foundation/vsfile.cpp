// File and directory operations.
#include "foundation/vsfile.h"

#include "foundation/vserror.h"
#include "foundation/vspath.h"
#include "portability/file.h"
#include "portability/syscalls.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixed result code that VsLocateDLL reports when no candidate file is found, passed to Fail so
// the layer's last error is not used.
const HRESULT kFileNotFound = static_cast<HRESULT>(0x830a0003u);
// Fixed result code that VsGetFileTimes reports when the path is not an existing file.
const HRESULT kFileTimes = static_cast<HRESULT>(0x830a0004u);

// A null pointer becomes empty text, so caller pointers can be handed to std::string code as they
// are.
std::string Str(const char *s) { return s ? std::string(s) : std::string(); }
// Every caller-given path passes through here before it reaches the system, and a null path is
// treated like empty text.
std::string Norm(const char *s) { return VsNormalizePathText(Str(s), false, true); }

// The utility module's text for id with each "%s" filled in order. The texts are our
// own; the arguments (paths) are inserted as they are, never read as a format.
std::string Text(uint32_t id, std::initializer_list<std::string> args) {
  bool found = false;
  CVsString t = VsInternal_GetStringFromTable(VsGetCVsUtilsModuleStringMap(), id, &found);
  std::string fmt = static_cast<const char *>(t), out;
  auto arg = args.begin();
  // A single pass where each "%s" takes the next argument, so "x %s y %s" with {a, b} gives "x a y
  // b". A "%s" with no argument left is dropped, other '%' characters are copied unchanged, and
  // surplus arguments are ignored.
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's') {
      if (arg != args.end())
        out += *arg++;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

// A new failure: the stack is purged first; the result carries the layer's last error
// unless a code is given.
bool Fail(uint32_t id, std::initializer_list<std::string> args, uint32_t severity = 6,
          HRESULT code = 0) {
  // A code of 0 means the layer's last error, wrapped in the Win32 HRESULT form. Fail must
  // therefore run before any other call that could overwrite that error.
  if (code == 0)
    code = static_cast<HRESULT>(0x80070000u | GetLastError());
  // Always returns false, so callers can write return Fail(...).
  VsNewErrorStackElement(true, code, Text(id, args).c_str(), severity, nullptr, nullptr, 0);
  return false;
}

// Context over a failure that was already reported.
bool Context(uint32_t id, std::initializer_list<std::string> args) {
  // Pushed without purging, with code -1 and severity 0, so it sits on top of the inner failure's
  // elements. It returns false for the same return pattern.
  VsNewErrorStackElement(false, -1, Text(id, args).c_str(), 0, nullptr, nullptr, 0);
  return false;
}

// The open and find calls here are checked against both null and INVALID_HANDLE_VALUE.
bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// An empty directory gives the bare name, and a trailing slash is not doubled: ("a/", "b") and
// ("a", "b") both give "a/b".
std::string Join(const std::string &dir, const char *name) {
  if (dir.empty())
    return name;
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

// Listings report the directory itself and its parent, and following either would loop or climb
// out of the tree.
bool IsDotOrDotDot(const char *n) { return !strcmp(n, ".") || !strcmp(n, ".."); }

bool DeleteFilePlain(const std::string &path) {
  // An empty path counts as already deleted.
  if (path.empty())
    return true;
  if (DeleteFile(path.c_str()))
    return true;
  DWORD e = GetLastError();
  // A missing file fails with severity 5 instead of the default 6.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return Fail(70, {path}, 5);
  // On access denied the attributes are reset once, which lifts a read-only mark, and the delete
  // is retried. If the reset fails, its own error is reported.
  if (e == ERROR_ACCESS_DENIED) {
    if (!SetFileAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL))
      return Fail(70, {path});
    if (DeleteFile(path.c_str()))
      return true;
  }
  return Fail(70, {path});
}

// Deletes a tree whose path is already in system form; entries are joined, never
// normalised, and links are removed as files.
bool DeleteTree(const std::string &dir) {
  // An empty path skips the listing and goes straight to RemoveDirectory.
  if (!dir.empty()) {
    std::string pattern = Join(dir, "*");
    WIN32_FIND_DATA fd;
    memset(&fd, 0, sizeof fd);
    HANDLE h = FindFirstFile(pattern.c_str(), &fd);
    // A listing that finds nothing is not an error here. The RemoveDirectory call below decides
    // the outcome.
    if (!ValidHandle(h)) {
      DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
        return Fail(80, {dir, pattern});
    } else {
      bool ok = true;
      for (;;) {
        if (!IsDotOrDotDot(fd.cFileName)) {
          std::string child = Join(dir, fd.cFileName);
          if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!DeleteTree(child)) {
              // The first child that fails stops the walk, and Context adds this directory to the
              // child's report.
              ok = Context(90, {child, dir});
              break;
            }
          } else if (!DeleteFilePlain(child)) {
            ok = Context(100, {child, dir});
            break;
          }
        }
        memset(&fd, 0, sizeof fd);
        if (!FindNextFile(h, &fd)) {
          // Only ERROR_NO_MORE_FILES ends the walk normally. Any other error fails, with the
          // search pattern in the text.
          if (GetLastError() != ERROR_NO_MORE_FILES)
            ok = Fail(110, {dir, pattern});
          break;
        }
      }
      // The handle is closed on every way out of the loop before ok is acted on.
      FindClose(h);
      if (!ok)
        return false;
    }
  }
  if (RemoveDirectory(dir.c_str()))
    return true;
  DWORD e = GetLastError();
  // A directory that is already gone counts as deleted, so deleting a missing tree succeeds.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return true;
  return Fail(140, {dir});
}

bool CreateDirectoryTree(const std::string &dir) {
  if (CreateDirectory(dir.c_str(), nullptr))
    return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS)
    return true;
  // Only a missing parent is worth recursing on; any other error fails at once.
  if (e != ERROR_PATH_NOT_FOUND)
    return Fail(150, {dir});
  // The recursion climbs one level at a time. For "a/b/c" where only "a" exists, it creates "a/b"
  // and then "a/b/c".
  std::string parent = static_cast<const char *>(VsGetOneDirectoryUp(dir.c_str()));
  // When going up no longer changes the path, as at a root, the recursion stops instead of calling
  // itself forever.
  bool same = CVsString(parent.c_str()).Compare(dir.c_str(), true) == 0;
  if (!same && !CreateDirectoryTree(parent))
    return Context(150, {dir});
  // The directory is retried once its parents exist. ERROR_ALREADY_EXISTS, for instance from a
  // concurrent creator, also counts as success.
  if (CreateDirectory(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
    return true;
  return Fail(150, {dir});
}

bool CopyFilePlain(const std::string &src, const std::string &dst, bool overwrite,
                   DWORD *status) {
  // The first attempt never replaces an existing file, so its error shows whether dst exists.
  // status becomes 1 for a new copy and 2 for a replaced one.
  if (CopyFile(src.c_str(), dst.c_str(), TRUE)) {
    if (status)
      *status = 1;
    return true;
  }
  DWORD e = GetLastError();
  // A missing destination folder is built from the drive and directory parts of dst, and then the
  // copy is retried once.
  if (e == ERROR_PATH_NOT_FOUND) {
    CVsString drive, dir, name, suffix;
    VsSplitPath(dst.c_str(), drive, dir, name, suffix);
    std::string target = static_cast<const char *>(VsMakePath(drive, dir, "", ""));
    if (!CreateDirectoryTree(target))
      return Context(160, {src, dst});
    if (CopyFile(src.c_str(), dst.c_str(), TRUE)) {
      if (status)
        *status = 1;
      return true;
    }
    return Fail(160, {src, dst});
  }
  if (e == ERROR_FILE_EXISTS) {
    if (!overwrite)
      return Fail(160, {src, dst}, 6, static_cast<HRESULT>(0x80070050u));
    // The layer's copy replaces the target in one step, so the old file is not
    // deleted first: a copy that fails then leaves it as it was.
    if (CopyFile(src.c_str(), dst.c_str(), FALSE)) {
      if (status)
        *status = 2;
      return true;
    }
    return Fail(160, {src, dst});
  }
  // Any other error, such as a missing source, fails with the last error.
  return Fail(160, {src, dst});
}

bool CopyTree(const std::string &src, const std::string &dst, bool overwrite, bool create,
              DWORD *status) {
  std::string pattern = Join(src, "*");
  WIN32_FIND_DATA fd;
  memset(&fd, 0, sizeof fd);
  HANDLE h = FindFirstFile(pattern.c_str(), &fd);
  if (!ValidHandle(h)) {
    DWORD e = GetLastError();
    // A source the listing cannot find copies nothing and succeeds, and dst is not created.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return true;
    return Fail(170, {src, dst, pattern});
  }
  bool ok = true;
  // With create set, dst is made before the walk. Without it, each file copy relies on
  // CopyFilePlain building missing folders.
  if (create) {
    DWORD a = GetFileAttributes(dst.c_str());
    bool exists = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    if (!exists && !CreateDirectoryTree(dst))
      ok = Fail(180, {src, dst, dst});
  }
  while (ok) {
    if (!IsDotOrDotDot(fd.cFileName)) {
      std::string from = Join(src, fd.cFileName), to = Join(dst, fd.cFileName);
      // Subdirectories recurse with the same flags and status pointer. status therefore ends with
      // the value from the last file copied, or unchanged if no file was copied.
      bool done = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                      ? CopyTree(from, to, overwrite, create, status)
                      : CopyFilePlain(from, to, overwrite, status);
      if (!done) {
        // The first failing entry stops the walk, and this level adds its own context.
        ok = Context(190, {src, dst});
        break;
      }
    }
    memset(&fd, 0, sizeof fd);
    if (!FindNextFile(h, &fd)) {
      if (GetLastError() != ERROR_NO_MORE_FILES)
        ok = Fail(190, {src, dst});
      break;
    }
  }
  FindClose(h);
  return ok;
}

// The running program's file name (the layer has no module file names).
std::string ExecutablePath() {
  std::vector<char> buf(4096);
  // readlink does not add a terminator, and one byte of the buffer is kept spare.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // A result that fills the buffer may be truncated, so it is refused like a failure and gives
  // empty text.
  if (n <= 0 || size_t(n) >= buf.size() - 1)
    return std::string();
  return std::string(buf.data(), size_t(n));
}

}  // namespace

// Unlike VsDeleteDirectory, a missing file makes this fail, with severity 5.
bool VsDeleteFile(const char *path) { return DeleteFilePlain(Norm(path)); }

// Refused by the layer (no recycle bin here): fails and leaves the file in place.
bool VsDeleteFileToRecycleBin(const char *path, HANDLE ownerWindow) {
  std::string p = Norm(path);
  // An empty path succeeds without calling the system.
  if (p.empty())
    return true;
  std::vector<char> from(p.begin(), p.end());
  from.push_back(0);
  // pFrom is a list of names ended by an empty name, so the single path needs two NULs: one ends
  // the name and one ends the list.
  from.push_back(0);
  SHFILEOPSTRUCT op;
  memset(&op, 0, sizeof op);
  op.hwnd = ownerWindow;
  op.wFunc = 3;  // FO_DELETE
  op.pFrom = from.data();
  op.fFlags = 0x1454;
  op.lpszProgressTitle = "";
  // Success needs both a zero result and no aborted operation.
  return SHFileOperation(&op) == 0 && !op.fAnyOperationsAborted;
}

bool VsDeleteDirectory(const char *dir) { return DeleteTree(Norm(dir)); }

bool VsCreateDirectory(const char *dir) { return CreateDirectoryTree(Norm(dir)); }

bool VsCopyFile(const char *source, const char *destination, bool overwrite, DWORD *status) {
  // Reset first so a failure before any copy leaves status at 0.
  if (status)
    *status = 0;
  return CopyFilePlain(Norm(source), Norm(destination), overwrite, status);
}

bool VsCopyDirectory(const char *source, const char *destination, bool overwrite, bool create,
                     DWORD *status) {
  if (status)
    *status = 0;
  std::string src = Norm(source);
  // An empty source is refused here because Join("", "*") would list the current directory.
  if (src.empty())
    return false;
  return CopyTree(src, Norm(destination), overwrite, create, status);
}

bool VsMoveFile(const char *from, const char *to) {
  std::string f = Norm(from), t = Norm(to);
  if (MoveFile(f.c_str(), t.c_str()))
    return true;
  return Fail(200, {f, t});
}

bool VsTouchFile(const char *path) {
  std::string p = Norm(path);
  CVsString drive, dir, name, suffix;
  VsSplitPath(p.c_str(), drive, dir, name, suffix);
  // parent is the drive and directory part of the normalised path.
  std::string parent = Norm(VsMakePath(drive, dir, "", ""));
  // A bare name lives in the current directory, which exists.
  if (!parent.empty() && !CreateDirectoryTree(parent))
    return Context(210, {p});
  // The file is opened first without creating it, so an existing file is opened and closed with
  // its contents untouched. Only ERROR_FILE_NOT_FOUND leads on to creation.
  HANDLE h = CreateFile(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  if (!ValidHandle(h)) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail(210, {p});
    // CREATE_NEW fails, rather than truncating, if the file appeared in the meantime.
    h = CreateFile(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!ValidHandle(h))
      return Fail(210, {p});
  }
  CloseHandle(h);
  return true;
}

bool VsMakeFileBackup(const char *file, const char *suffix, bool overwrite) {
  // The backup name is the raw file text followed by the suffix, e.g. "a.txt" and ".bak" give
  // "a.txt.bak", and is then normalised. VsCopyFile normalises file itself.
  std::string backup = Norm((Str(file) + Str(suffix)).c_str());
  if (!VsCopyFile(file, backup.c_str(), overwrite, nullptr))
    return Context(320, {Str(file), backup});
  return true;
}

bool VsGetTemporaryDirectory(CVsString &out) {
  // Cleared first so every failure leaves out empty. The getters below follow the same pattern.
  out = "";
  std::vector<char> buf(4097);
  if (!GetTempPath(DWORD(buf.size()), buf.data()))
    return Fail(220, {});
  out = VsNormalizePath(buf.data());
  return true;
}

bool VsCreateTemporaryFile(CVsString &out) {
  // Shared by all threads. The atomic increment gives each call in the process its own value.
  static std::atomic<uint32_t> counter{0};
  out = "";
  CVsString dir;
  if (!VsGetTemporaryDirectory(dir))
    return Context(220, {});
  uint32_t n = ++counter;
  // The prefix is the process id modulo 1000, padded with '_' to three characters: pid 4207 gives
  // "207" and pid 42 gives "42_".
  std::string pid = std::to_string(getpid() % 1000);
  while (pid.size() < 3)
    pid += '_';
  // The unique number adds the counter to the current time in seconds, wrapping in 32 bits.
  if (!VsCreateTemporaryFile(dir, pid.c_str(), DWORD(n + uint32_t(time(nullptr))), out))
    return Context(230, {});
  return true;
}

bool VsCreateTemporaryFile(const char *directory, const char *prefix, DWORD unique,
                           CVsString &out) {
  out = "";
  std::vector<char> buf(4097);
  std::string dir = Norm(directory);
  // An empty prefix is passed as null.
  const char *pre = prefix && *prefix ? prefix : nullptr;
  if (!GetTempFileName(dir.c_str(), pre, unique, buf.data()))
    return Fail(230, {});
  out = VsNormalizePath(buf.data());
  return true;
}

bool VsGetCurrentDirectory(CVsString &out) {
  out = "";
  std::vector<char> buf(0x3000);
  if (!GetCurrentDirectory(DWORD(buf.size()), buf.data()))
    return Fail(240, {});
  out = VsNormalizePath(buf.data());
  return true;
}

bool VsSetCurrentDirectory(const char *dir) {
  std::string d = Norm(dir);
  if (SetCurrentDirectory(d.c_str()))
    return true;
  return Fail(250, {d});
}

bool VsGetSystemDirectory(CVsString &out) {
  out = "";
  std::vector<char> buf(4096);
  if (!GetSystemDirectory(buf.data(), UINT(buf.size())))
    return Fail(330, {});
  out = VsNormalizePath(buf.data());
  return true;
}

bool VsGetWindowsDirectory(CVsString &out) {
  out = "";
  std::vector<char> buf(4096);
  if (!GetWindowsDirectory(buf.data(), UINT(buf.size())))
    return Fail(340, {});
  out = VsNormalizePath(buf.data());
  return true;
}

bool VsGetExeDirectory(CVsString &out) {
  out = "";
  std::string exe = ExecutablePath();
  if (exe.empty()) {
    // readlink does not set the layer's last error, so one is set here for Fail to wrap.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return Fail(310, {});
  }
  CVsString drive, dir, name, suffix;
  VsSplitPath(VsNormalizePath(exe.c_str()), drive, dir, name, suffix);
  // Only the drive and directory are kept; the executable's own name is dropped.
  out = VsMakePath(drive, dir, "", "");
  return true;
}

bool VsLocateDLL(const char *name, const char *appDirectory, CVsString &out,
                 const CVsList<CVsString> *searchList, bool acceptBareName) {
  // out starts as the given name, so it holds that name even when the search fails.
  out = name ? name : "";
  CVsString drive, dir, base, suffix;
  VsSplitPath(name, drive, dir, base, suffix);
  // A name without a suffix gets "DLL": "zlib" is searched for as "zlib.DLL". The search name
  // drops any directory part.
  if (suffix.IsEmpty())
    suffix = "DLL";
  std::string file = Norm(base) + "." + static_cast<const char *>(suffix);
  CVsString cwd;
  if (!VsGetCurrentDirectory(cwd))
    return Context(260, {Str(name)});
  // A name with a drive or directory is first tried as given, resolved against the current
  // directory and then appDirectory.
  if (!drive.IsEmpty() || !dir.IsEmpty()) {
    for (const char *root : {static_cast<const char *>(cwd), appDirectory}) {
      CVsString candidate = VsMakeAbsolutePath(name, root ? root : "");
      if (VsDoesFileExist(candidate, true)) {
        out = candidate;
        return true;
      }
    }
    // Without acceptBareName the search ends here. With it, the bare file name is then looked up
    // in the directory lists below.
    if (!acceptBareName)
      return Fail(270, {Str(name)}, 6, kFileNotFound);
  }
  std::vector<std::string> dirs;
  // appDirectory always comes first; null becomes empty text.
  dirs.push_back(Str(appDirectory));
  // Without a caller list, the order is the system directory, then the Windows directory plus
  // "\SYSTEM" unless VsIsWindows95 is true, then the PATH entries split at ';'. A failed system
  // directory query is fatal, but a failed Windows directory query is skipped.
  if (!searchList) {
    CVsString sys;
    if (!VsGetSystemDirectory(sys))
      return Context(280, {Str(name)});
    dirs.push_back(static_cast<const char *>(sys));
    if (!VsIsWindows95()) {
      CVsString win;
      if (VsGetWindowsDirectory(win))
        dirs.push_back(std::string(static_cast<const char *>(win)) + "\\SYSTEM");
    }
    std::vector<char> path(4096);
    if (GetEnvironmentVariable("PATH", path.data(), DWORD(path.size()))) {
      CVsList<CVsString> list;
      VsSplitIntoPathList(path.data(), list, ';');
      for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
        dirs.push_back(static_cast<const char *>(list.GetNext(pos)));
    }
  } else {
    for (TVsStrick_VS_POS pos = searchList->GetHeadPosition(); pos;)
      dirs.push_back(static_cast<const char *>(searchList->GetNext(pos)));
  }
  // The first candidate that exists wins, in list order.
  for (const std::string &d : dirs) {
    CVsString candidate = VsMakeAbsolutePath(file.c_str(), d.c_str());
    if (VsDoesFileExist(candidate, true)) {
      out = candidate;
      return true;
    }
  }
  return Fail(270, {Str(name)}, 6, kFileNotFound);
}

bool VsDoesFileExist(const char *path, bool anyPath) {
  std::string p = Norm(path);
  // Without anyPath, text lacking ':' is answered false without asking the system. The check reads
  // the raw text, not the normalised path.
  if (!anyPath && Str(path).find(':') == std::string::npos)
    return false;
  DWORD a = GetFileAttributes(p.c_str());
  // A failed lookup returns all bits set, including the directory bit, so a missing path gives
  // false.
  return !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool VsDoesDirectoryExist(const char *path, bool anyPath) {
  std::string p = Norm(path);
  if (!anyPath && Str(path).find(':') == std::string::npos)
    return false;
  DWORD a = GetFileAttributes(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool VsDoDirectoriesExist(const CVsList<CVsString> &dirs, bool anyPath) {
  // An empty list gives true, and the loop stops at the first missing directory.
  for (TVsStrick_VS_POS pos = dirs.GetHeadPosition(); pos;)
    if (!VsDoesDirectoryExist(dirs.GetNext(pos), anyPath))
      return false;
  return true;
}

bool VsIsWindows95() {
  OSVERSIONINFO info;
  memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  // A version query that fails is treated the same as platform id 1.
  return !GetVersionEx(&info) || info.dwPlatformId == 1;
}

bool VsGetEnvironmentVariable(const char *name, CVsString &out, const char *defaultValue) {
  out = "";
  std::vector<char> buf(16384);
  DWORD n = GetEnvironmentVariable(name, buf.data(), DWORD(buf.size()));
  // n == 0 means the variable is unset or empty. A value too long for the buffer returns its
  // needed size instead. Both fall back to the default and return false.
  if (n > 0 && n < buf.size()) {
    out = buf.data();
    return true;
  }
  if (defaultValue)
    out = defaultValue;
  return false;
}

bool VsGetFileTimes(const char *path, FILETIME *creation, FILETIME *access, FILETIME *write) {
  // Outputs are zeroed first so any failure leaves zero times.
  for (FILETIME *t : {creation, access, write})
    if (t)
      memset(t, 0, sizeof *t);
  std::string p = Norm(path);
  // Existence is checked first so a missing file gets the fixed code rather than the open's error.
  if (!VsDoesFileExist(p.c_str(), true))
    return Fail(360, {p}, 6, kFileTimes);
  HANDLE h = CreateFile(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  if (!ValidHandle(h))
    return Fail(370, {p});
  bool ok = GetFileTime(h, creation, access, write);
  if (!ok)
    Fail(380, {p});
  CloseHandle(h);
  return ok;
}

bool VsCompareFileModificationTimes(const char *path1, const char *path2, LONG &out) {
  out = 0;
  FILETIME a, b;
  // Only write times are fetched. The last text argument names the path that failed.
  if (!VsGetFileTimes(path1, nullptr, nullptr, &a))
    return Context(390, {Str(path1), Str(path2), Str(path1)});
  if (!VsGetFileTimes(path2, nullptr, nullptr, &b))
    return Context(390, {Str(path1), Str(path2), Str(path2)});
  // out takes CompareFileTime's result: negative when path1's time is earlier, 0 when equal,
  // positive when later.
  out = CompareFileTime(&a, &b);
  return true;
}

bool VsCompareFileCreationTimes(const char *path1, const char *path2, LONG &out) {
  out = 0;
  FILETIME a, b;
  if (!VsGetFileTimes(path1, &a, nullptr, nullptr))
    return Context(390, {Str(path1), Str(path2), Str(path1)});
  if (!VsGetFileTimes(path2, &b, nullptr, nullptr))
    return Context(390, {Str(path1), Str(path2), Str(path2)});
  out = CompareFileTime(&a, &b);
  return true;
}

// The folder id is ignored.
CVsString VsGetSpecialFolderLocation(int) { return CVsString(GetHomeDirectory().c_str()); }

bool VsLoadFileToMemory(const char *path, unsigned char *&buffer, DWORD *size, DWORD maximum) {
  if (size)
    *size = 0;
  if (!path)
    return false;
  std::string p = Norm(path);
  HANDLE h = CreateFile(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!ValidHandle(h))
    return false;
  DWORD high = 0;
  // The last error is cleared first because INVALID_FILE_SIZE is also a valid low word. Only a
  // changed last error marks a real failure.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetFileSize(h, &high);
  if (n == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
    CloseHandle(h);
    return false;  // an unknown size must not size the buffer
  }
  // A size with a nonzero high word is capped at 0xFFFFFFFE, so the + 1 below cannot wrap to zero.
  if (high || n == 0xFFFFFFFFu)
    n = 0xFFFFFFFEu;  // the count is 32 bits wide: read what it can hold
  // A maximum of 0 means no cap.
  if (maximum && maximum < n)
    n = maximum;
  // One extra zeroed byte means the data is always followed by a NUL, even after a short read.
  unsigned char *buf = new (std::nothrow) unsigned char[size_t(n) + 1]();
  if (!buf) {
    CloseHandle(h);
    return false;
  }
  DWORD total = 0;
  while (total < n) {
    DWORD got = 0;
    if (!ReadFile(h, buf + total, n - total, &got, nullptr)) {
      delete[] buf;
      buffer = nullptr;
      CloseHandle(h);
      return false;
    }
    // A zero-byte read means the file ended earlier than its size said, and what was read is
    // returned.
    if (got == 0)
      break;
    total += got;
  }
  CloseHandle(h);
  // The caller owns buf and must free it with delete[].
  buffer = buf;
  if (size)
    *size = total;
  return true;
}

bool VsGetDiskFreeSpace(const char *path, uint64_t *freeToCaller, uint64_t *total,
                        uint64_t *totalFree) {
  for (uint64_t *v : {freeToCaller, total, totalFree})
    if (v)
      *v = 0;
  // The layer offers no wider query; the plain one answers for the path.
  std::string root = Norm(path);
  DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
  BOOL ok = GetDiskFreeSpace(root.c_str(), &spc, &bps, &freeC, &totalC);
  if (!ok)
    spc = bps = freeC = totalC = 0;
  // Bytes per cluster are computed in 64 bits, e.g. 8 sectors of 512 bytes give 4096, so
  // multiplying by the cluster count cannot overflow 32 bits.
  uint64_t unit = uint64_t(spc) * bps;
  if (total)
    *total = unit * totalC;
  if (freeToCaller)
    *freeToCaller = unit * freeC;
  // Both free-space outputs get the same figure.
  if (totalFree)
    *totalFree = unit * freeC;
  return ok != 0;
}

bool VsGetDirectoryList(const char *pattern, CVsList<CVsString> &list, bool directories,
                        bool files) {
  // Cleared first, so any failure leaves an empty list.
  list.RemoveAll();
  std::string p = Norm(pattern);
  if (p.empty())
    return false;
  WIN32_FIND_DATA fd;
  memset(&fd, 0, sizeof fd);
  HANDLE h = FindFirstFile(p.c_str(), &fd);
  // A pattern that matches nothing also returns false.
  if (!ValidHandle(h))
    return false;
  bool ok = true;
  for (;;) {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Directory names get a backslash appended, so "sub" is listed as "sub\".
      if (directories && !IsDotOrDotDot(fd.cFileName))
        list.AddTail(CVsString((std::string(fd.cFileName) + "\\").c_str()));
    } else if (files) {
      list.AddTail(CVsString(fd.cFileName));
    }
    memset(&fd, 0, sizeof fd);
    if (!FindNextFile(h, &fd)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) {
        // A listing error empties the list rather than returning it partly filled.
        list.RemoveAll();
        ok = false;
      }
      break;
    }
  }
  FindClose(h);
  return ok;
}

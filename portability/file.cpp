// Win32 files and directories.
#include "portability/file.h"

#include "portability/syscalls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

// Per thread, so each thread's GetLastError reports only the failures of its own calls.
thread_local DWORD g_dwLastWindowsError = 0;

DWORD GetLastError() { return g_dwLastWindowsError; }
void SetLastError(DWORD error) { g_dwLastWindowsError = error; }

namespace {

// errno to the Win32 error number; `missing` is what ENOENT means for the call.
DWORD FromErrno(int err, DWORD missing = ERROR_FILE_NOT_FOUND) {
  // Errors not listed here, such as EIO or EXDEV, become ERROR_GEN_FAILURE.
  switch (err) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    return missing;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EISDIR:
  case EROFS:
    return ERROR_ACCESS_DENIED;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case ENOSPC:
  case EDQUOT:
    return ERROR_DISK_FULL;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  default:
    return ERROR_GEN_FAILURE;
  }
}

// Reads errno as it stands, so it must run directly after the failing call, before anything else
// can change errno.
void SetFromErrno(DWORD missing = ERROR_FILE_NOT_FOUND) {
  g_dwLastWindowsError = FromErrno(errno, missing);
}

// dynamic_cast yields null for a handle of another kind, such as a find handle; file calls then
// answer ERROR_INVALID_HANDLE instead of misreading it.
CFileHandle *AsFile(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE)
    return nullptr;
  return dynamic_cast<CFileHandle *>(static_cast<CHandle *>(h));
}

CFindHandle *AsFind(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE)
    return nullptr;
  return dynamic_cast<CFindHandle *>(static_cast<CHandle *>(h));
}

// Error on a file descriptor that a call needs; mirrors a null handle.
bool BadHandle() {
  g_dwLastWindowsError = ERROR_INVALID_HANDLE;
  return false;
}

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string DirOf(const std::string &path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos)
    return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Makes a rename in the directory durable; best effort.
void SyncDirectory(const std::string &dir) {
  // Errors are ignored; a failed open or fsync only loses the durability guarantee.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Copies from the current position of in to the end; in-kernel where it can.
bool CopyData(int in, int out) {
  for (;;) {
    // With null offsets both file positions advance, up to 1 GiB per call, and 0 means the end of
    // the input.
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n > 0)
      continue;
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    // Because the positions already advanced past whatever was copied, the read/write loop
    // continues from exactly that point.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == EPERM)
      break;  // not offered here: the plain loop below does it
    return false;
  }
  // Also drains files whose size the kernel does not know in advance.
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t r = read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return false;
    if (r == 0)
      return true;
    // Partial writes are resumed. A write of zero bytes is reported as ENOSPC, so the caller maps
    // it to ERROR_DISK_FULL.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(out, buf.data() + done, size_t(r - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        if (w == 0)
          errno = ENOSPC;
        return false;
      }
      done += w;
    }
  }
}

// 100-nanosecond intervals since 1601; times before 1601 become 0.
FILETIME ToFileTime(const struct statx_timestamp &t) {
  // The Unix epoch gives 0 + 0 + 116444736000000000. tv_nsec/100 drops anything below 100 ns.
  const int64_t kEpochDelta = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
  int64_t ticks = int64_t(t.tv_sec) * 10000000 + int64_t(t.tv_nsec / 100) + kEpochDelta;
  uint64_t v = ticks < 0 ? 0 : uint64_t(ticks);
  FILETIME f;
  f.dwLowDateTime = DWORD(v);
  f.dwHighDateTime = DWORD(v >> 32);
  return f;
}

}  // namespace

// HOME is used when it is set and not empty; otherwise the home directory comes from the password
// entry of the real user ID. The result is an empty string when neither gives one.
std::string GetHomeDirectory() {
  const char *home = getenv("HOME");
  if (home && *home)
    return home;
  struct passwd pw, *res = nullptr;
  // sysconf answers -1 when no limit is known, and 16384 bytes are used then. On ERANGE the buffer
  // doubles, up to 1 MiB.
  long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(max > 0 ? size_t(max) : 16384);
  for (;;) {
    int r = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res);
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return std::string();
}

// Close sets m_fd to -1 before it deletes, so the destructor never closes a descriptor a second
// time.
CFileHandle::~CFileHandle() {
  if (m_fd >= 0)
    close(m_fd);
}

// Deletes the object, so the handle must not be used after the call. EINTR still counts as
// success, because on Linux the descriptor is released anyway and a retry could close an unrelated
// one.
BOOL CFileHandle::Close() {
  int fd = m_fd;
  m_fd = -1;
  BOOL ok = TRUE;
  if (fd >= 0 && close(fd) != 0 && errno != EINTR) {
    SetFromErrno();
    ok = FALSE;
  }
  delete this;
  return ok;
}

// The stream owns the descriptor: it alone closes it, once.
BOOL CWindowsFile::Close() {
  BOOL ok = TRUE;
  if (m_pStream) {
    FILE *stream = m_pStream;
    m_pStream = nullptr;
    // m_fd is cleared so that CFileHandle::Close does not close the descriptor that fclose just
    // released.
    m_fd = -1;
    if (fclose(stream) != 0) {
      SetFromErrno();
      ok = FALSE;
    }
  }
  // The base Close runs both destructors; by then m_pStream is null, so nothing is closed twice.
  BOOL base = CFileHandle::Close();  // frees the object
  return ok && base;
}

CWindowsFile::~CWindowsFile() {
  if (m_pStream) {
    fclose(m_pStream);
    m_pStream = nullptr;
    m_fd = -1;  // the stream owned the descriptor
  }
}

// A previous stream is closed before the new open. "re" opens for reading with close-on-exec.
BOOL CWindowsFile::OpenForReading(LPCSTR path) {
  if (m_pStream) {
    fclose(m_pStream);
    m_pStream = nullptr;
    m_fd = -1;
  }
  if (!path)
    return FALSE;
  m_pStream = fopen(path, "re");
  if (!m_pStream) {
    SetFromErrno();
    return FALSE;
  }
  m_fd = fileno(m_pStream);
  return TRUE;
}

// fgets stores at most 255 characters plus the terminator, so the buffer must hold 256 bytes. The
// newline is kept, and a longer line arrives in pieces over several calls.
BOOL CWindowsFile::ReadLine255(char *buffer) {
  if (!m_pStream || !buffer)
    return FALSE;
  return fgets(buffer, 256, m_pStream) ? TRUE : FALSE;
}

CFindHandle::~CFindHandle() {
  if (m_pDir)
    closedir(m_pDir);
}

HANDLE CreateFile(LPCSTR path, DWORD access, DWORD, _SECURITY_ATTRIBUTES *, DWORD disposition,
                  DWORD flags, HANDLE) {
  if (!path || !*path) {
    g_dwLastWindowsError = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  int oflags;
  switch (disposition) {
  case CREATE_NEW:
    oflags = O_CREAT | O_EXCL;  // never opens what someone else placed there
    break;
  case OPEN_ALWAYS:
    oflags = O_CREAT;
    break;
  case CREATE_ALWAYS:
    oflags = O_CREAT | O_TRUNC;
    break;
  // Without O_CREAT, TRUNCATE_EXISTING fails on a missing file. Other dispositions, such as
  // OPEN_EXISTING, open only what already exists.
  case TRUNCATE_EXISTING:
    oflags = O_TRUNC;
    break;
  default:
    oflags = 0;
    break;
  }
  // Only exactly GENERIC_WRITE or exactly read plus write asks for write access; any other value,
  // including 0, opens read-only.
  if (access == GENERIC_WRITE)
    oflags |= O_WRONLY;
  else if (access == (GENERIC_READ | GENERIC_WRITE))
    oflags |= O_RDWR;
  else
    oflags |= O_RDONLY;
  if ((oflags & O_TRUNC) && (oflags & O_ACCMODE) == O_RDONLY)
    oflags = (oflags & ~O_ACCMODE) | O_WRONLY;  // truncation needs write access
  // 0600 is applied only when the call creates the file.
  int fd = open(path, oflags | O_CLOEXEC, 0600);
  if (fd < 0) {
    DWORD missing = ERROR_FILE_NOT_FOUND;
    // For a creating disposition ENOENT can only mean that a directory on the path is missing.
    if (errno == ENOENT && (oflags & O_CREAT))
      missing = ERROR_PATH_NOT_FOUND;  // the directory is what is missing
    SetFromErrno(missing);
    // O_EXCL reports an existing file with EEXIST, and it is reported as ERROR_FILE_EXISTS instead
    // of ERROR_ALREADY_EXISTS.
    if (errno == EEXIST)
      g_dwLastWindowsError = ERROR_FILE_EXISTS;
    return INVALID_HANDLE_VALUE;
  }
  // If allocation fails, the descriptor is closed here so that it is not leaked.
  CFileHandle *h = new (std::nothrow) CFileHandle(fd, (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  if (!h) {
    close(fd);
    g_dwLastWindowsError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  g_dwLastWindowsError = ERROR_SUCCESS;
  return static_cast<CHandle *>(h);
}

// Reads until size bytes arrive or the file ends, so a short count means only the end of the file.
// For example, asking 100 bytes with 30 left gives *read 30 and TRUE. On failure *read stays 0,
// even if bytes were consumed.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, void *) {
  if (read)
    *read = 0;
  CFileHandle *f = AsFile(file);
  if (!f || f->m_fd < 0)
    return BadHandle();
  if (size > 0 && !buffer) {
    g_dwLastWindowsError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  size_t got = 0;
  char *p = static_cast<char *>(buffer);
  while (got < size) {
    ssize_t r = ::read(f->m_fd, p + got, size - got);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      SetFromErrno();
      return FALSE;
    }
    if (r == 0)
      break;  // end of file
    got += size_t(r);
  }
  if (read)
    *read = DWORD(got);
  return TRUE;
}

// On failure *written holds the bytes already written, so the caller knows how far the file got.
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, void *) {
  if (written)
    *written = 0;
  CFileHandle *f = AsFile(file);
  if (!f || f->m_fd < 0)
    return BadHandle();
  if (size > 0 && !data) {
    g_dwLastWindowsError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  size_t put = 0;
  const char *p = static_cast<const char *>(data);
  while (put < size) {
    ssize_t w = ::write(f->m_fd, p + put, size - put);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      if (w == 0)
        errno = ENOSPC;
      SetFromErrno();
      if (written)
        *written = DWORD(put);
      return FALSE;
    }
    put += size_t(w);
  }
  if (written)
    *written = DWORD(put);
  return TRUE;
}

// Returns the low 32 bits of the new position and stores the high part in *distanceHigh. A
// position whose low part equals INVALID_SET_FILE_POINTER is told apart from failure by
// ERROR_SUCCESS, which is set below.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD method) {
  CFileHandle *f = AsFile(file);
  if (!f || f->m_fd < 0) {
    BadHandle();
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part the distance is 64 bits, and so is the answer.
  int64_t offset = distanceHigh
                       ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                       : int64_t(distance);
  // Any method other than FILE_CURRENT or FILE_END counts as FILE_SET.
  int whence = method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : SEEK_SET;
  off_t pos = lseek(f->m_fd, off_t(offset), whence);
  if (pos < 0) {
    SetFromErrno();
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh)
    *distanceHigh = LONG(uint64_t(pos) >> 32);
  g_dwLastWindowsError = ERROR_SUCCESS;
  return DWORD(pos);
}

// Without sizeHigh, a size of 4 GiB or more is returned cut to its low 32 bits.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  CFileHandle *f = AsFile(file);
  struct stat st;
  if (!f || f->m_fd < 0) {
    BadHandle();
    return INVALID_FILE_SIZE;
  }
  if (fstat(f->m_fd, &st) != 0) {
    SetFromErrno();
    return INVALID_FILE_SIZE;
  }
  uint64_t size = uint64_t(st.st_size);
  if (sizeHigh)
    *sizeHigh = DWORD(size >> 32);
  return DWORD(size);
}

// A null path is reported like a missing file.
BOOL DeleteFile(LPCSTR path) {
  if (!path || unlink(path) != 0) {
    if (!path)
      errno = ENOENT;
    SetFromErrno();
    return FALSE;
  }
  return TRUE;
}

// rename replaces an existing target. Across file systems it fails with EXDEV, which maps to
// ERROR_GEN_FAILURE.
BOOL MoveFile(LPCSTR from, LPCSTR to) {
  if (!from || !to || rename(from, to) != 0) {
    if (!from || !to)
      errno = ENOENT;
    SetFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL CopyFile(LPCSTR source, LPCSTR target, BOOL failIfExists) {
  if (!source || !*source || !target || !*target) {
    g_dwLastWindowsError = ERROR_PATH_NOT_FOUND;
    return FALSE;
  }
  // Non-blocking open: a FIFO under the name must not hang the copy.
  int in = open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) {
    SetFromErrno();
    return FALSE;
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    SetFromErrno();
    close(in);
    return FALSE;
  }
  // Only regular files are copied.
  if (!S_ISREG(st.st_mode)) {
    close(in);
    g_dwLastWindowsError = ERROR_ACCESS_DENIED;  // directories, devices, FIFOs
    return FALSE;
  }
  // This early check avoids a useless copy; the exclusive rename below checks again.
  if (failIfExists) {
    struct stat existing;
    if (lstat(target, &existing) == 0) {
      close(in);
      g_dwLastWindowsError = ERROR_FILE_EXISTS;
      return FALSE;
    }
  }
  // The copy is written under a private name beside the target and renamed over it
  // once complete and on disk: the target is never seen half written.
  std::string dir = DirOf(target);
  // If the target has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is
  // kept. "/a/b.txt" gives the template "/a/.b.txt.XXXXXX", and "/x" gives "/.x.XXXXXX". Cutting
  // the base to 200 characters keeps the name within the limits.
  std::string base = std::string(target).substr(std::string(target).rfind('/') + 1);
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base.substr(0, 200) + ".XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back(0);
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    close(in);
    return FALSE;
  }
  // Only the permission bits are carried over, never setuid, setgid or sticky.
  bool ok = CopyData(in, out) && fchmod(out, st.st_mode & 0777) == 0;
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);  // the copy keeps the last-write time, as it does elsewhere
    // fsync comes before the rename so that the new name never points at data that is not yet on
    // disk.
    ok = fsync(out) == 0;
  }
  // errno is saved before close can overwrite it.
  int err = errno;
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  close(in);
  if (ok) {
    if (failIfExists) {
      // RENAME_NOREPLACE fails with EEXIST if the target appeared after the first check.
      ok = renameat2(AT_FDCWD, tmp.data(), AT_FDCWD, target, RENAME_NOREPLACE) == 0;
      if (!ok && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the exclusive rename: check, then rename.
        struct stat existing;
        if (lstat(target, &existing) == 0)
          errno = EEXIST;
        else
          ok = rename(tmp.data(), target) == 0;
      }
    } else {
      ok = rename(tmp.data(), target) == 0;
    }
    err = errno;
  }
  // On any failure the temporary file is removed and the target is left untouched.
  if (!ok) {
    unlink(tmp.data());
    errno = err;
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    if (err == EEXIST)
      g_dwLastWindowsError = ERROR_FILE_EXISTS;
    return FALSE;
  }
  // The directory is synced so that the rename itself survives a crash.
  SyncDirectory(dir);
  g_dwLastWindowsError = ERROR_SUCCESS;
  return TRUE;
}

// Attributes are not stored; the call always reports success.
BOOL SetFileAttributes(LPCSTR, DWORD) { return TRUE; }

// Only directory or normal is reported, and stat follows symbolic links.
DWORD GetFileAttributes(LPCSTR path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    if (!path)
      errno = ENOENT;
    SetFromErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *access, FILETIME *write) {
  CFileHandle *f = AsFile(file);
  if (!f || f->m_fd < 0)
    return BadHandle();
  struct statx sx;
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
  if (statx(f->m_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    SetFromErrno();
    return FALSE;
  }
  if (creation) {
    // Where the file system keeps no birth time, the last write stands in for it.
    *creation = ToFileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
  }
  if (access)
    *access = ToFileTime(sx.stx_atime);
  if (write)
    *write = ToFileTime(sx.stx_mtime);
  g_dwLastWindowsError = ERROR_SUCCESS;
  return TRUE;
}

BOOL GetDiskFreeSpace(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                      LPDWORD freeClusters, LPDWORD totalClusters) {
  struct statvfs v;
  if (statvfs(root && *root ? root : ".", &v) != 0) {
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The fragment size is the unit the block counts use, with the block size used when it is 0.
  uint64_t unit = v.f_frsize ? uint64_t(v.f_frsize) : uint64_t(v.f_bsize);
  uint64_t sectors = 1;
  // What an unprivileged writer may use, not the blocks kept for root.
  uint64_t freeCount = uint64_t(v.f_bavail), totalCount = uint64_t(v.f_blocks);
  // Large disks: bigger clusters until both counts fit 32 bits (free rounds down).
  while ((freeCount > 0xFFFFFFFFu || totalCount > 0xFFFFFFFFu) && sectors < 0x80000000u) {
    sectors *= 2;
    freeCount /= 2;
    totalCount /= 2;
  }
  // A unit that does not fit 32 bits cannot be reported at all.
  if (unit > 0xFFFFFFFFu) {
    g_dwLastWindowsError = ERROR_NOT_SUPPORTED;
    return FALSE;
  }
  if (sectorsPerCluster)
    *sectorsPerCluster = DWORD(sectors);
  if (bytesPerSector)
    *bytesPerSector = DWORD(unit);
  if (freeClusters)
    *freeClusters = DWORD(freeCount);
  if (totalClusters)
    *totalClusters = DWORD(totalCount);
  g_dwLastWindowsError = ERROR_SUCCESS;
  return TRUE;
}

LONG CompareFileTime(const FILETIME *a, const FILETIME *b) {
  // A null argument compares as equal.
  if (!a || !b)
    return 0;
  uint64_t x = (uint64_t(a->dwHighDateTime) << 32) | a->dwLowDateTime;
  uint64_t y = (uint64_t(b->dwHighDateTime) << 32) | b->dwLowDateTime;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Nothing is done, so nothing may be reported as done: there is no recycle bin to
// move a file into, and deleting it for good instead would lose what the caller
// meant to keep recoverable.
int SHFileOperation(LPSHFILEOPSTRUCT operation) {
  if (operation)
    operation->fAnyOperationsAborted = TRUE;
  return ERROR_NOT_SUPPORTED;
}

BOOL CreateDirectory(LPCSTR path, _SECURITY_ATTRIBUTES *) {
  // 0700: the directories hold the user's own files and must be searchable.
  if (!path || mkdir(path, 0700) != 0) {
    if (!path)
      errno = ENOENT;
    // ENOENT means that a parent directory is missing, so it is reported as ERROR_PATH_NOT_FOUND.
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectory(LPCSTR path) {
  if (!path || rmdir(path) != 0) {
    if (!path)
      errno = ENOENT;
    SetFromErrno();
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentDirectory(DWORD size, LPSTR buffer) {
  if (!buffer || size == 0) {
    g_dwLastWindowsError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  // A buffer that is too small makes getcwd fail with ERANGE, which gives ERROR_GEN_FAILURE and 0.
  // On success the length without the terminator is returned.
  if (!getcwd(buffer, size)) {
    SetFromErrno();
    return 0;
  }
  return DWORD(strlen(buffer));
}

BOOL SetCurrentDirectory(LPCSTR path) {
  if (!path || chdir(path) != 0) {
    if (!path)
      errno = ENOENT;
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

DWORD GetTempPath(DWORD size, LPSTR buffer) {
  // The answer is always "/tmp" with no trailing slash, so the buffer needs 5 bytes.
  if (!buffer || size <= 4) {
    g_dwLastWindowsError = ERROR_BUFFER_OVERFLOW;
    return 0;
  }
  memcpy(buffer, "/tmp", 5);
  return 4;
}

UINT GetTempFileName(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR buffer) {
  if (!buffer || !directory || !*directory) {
    g_dwLastWindowsError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  // At most 3 prefix characters are used. A '/' is refused so that the file stays in the given
  // directory.
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : std::string();
  if (pre.find('/') != std::string::npos) {
    g_dwLastWindowsError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  std::string dir = directory;
  if (dir.back() != '/')
    dir += '/';
  // For example, "/tmp" with the prefix "qorx" gives "/tmp/qorXXXXXX". The buffer must hold
  // MAX_PATH bytes.
  std::string tmpl = dir + pre + "XXXXXX";
  if (tmpl.size() + 1 > MAX_PATH) {
    g_dwLastWindowsError = ERROR_BUFFER_OVERFLOW;
    return 0;
  }
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  // mkstemp creates the file 0600 with O_EXCL and a random name: nothing planted
  // under a predictable name is ever opened.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // The file is left in place, empty, for the caller. unique only chooses the return value, never
  // the name; when it is 0, 1 is returned, because 0 means failure.
  close(fd);
  memcpy(buffer, name.data(), name.size());
  return unique ? unique : 1;
}

HANDLE FindFirstFile(LPCSTR pattern, LPWIN32_FIND_DATA data) {
  if (!pattern || !*pattern || !data) {
    g_dwLastWindowsError = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  // Only "/" separates: a backslash is an ordinary character of a POSIX name, and
  // callers normalise their patterns.
  std::string p = pattern;
  size_t cut = p.rfind('/');
  std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
  std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  // The pattern is cleared because fnmatch would match "*.*" only against names containing a dot;
  // an empty pattern matches every entry.
  if (name == "*.*" || name == "*")
    name.clear();
  DIR *d = opendir(dir.c_str());
  if (!d) {
    SetFromErrno(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  CFindHandle *h = new (std::nothrow) CFindHandle;
  if (!h) {
    closedir(d);
    g_dwLastWindowsError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  h->m_pDir = d;
  h->m_strDir = dir;
  h->m_strPattern = name;
  // The first entry comes through FindNextFile. An empty result becomes ERROR_FILE_NOT_FOUND, and
  // deleting the handle closes the directory.
  if (!FindNextFile(static_cast<CHandle *>(h), data)) {
    if (g_dwLastWindowsError == ERROR_NO_MORE_FILES)
      g_dwLastWindowsError = ERROR_FILE_NOT_FOUND;
    delete h;
    return INVALID_HANDLE_VALUE;
  }
  return static_cast<CHandle *>(h);
}

BOOL FindNextFile(HANDLE search, LPWIN32_FIND_DATA data) {
  CFindHandle *h = AsFind(search);
  if (!h || !h->m_pDir || !data)
    return BadHandle();
  for (;;) {
    // readdir returns null both at the end and on error, and errno, cleared first, tells the two
    // apart.
    errno = 0;
    struct dirent *e = readdir(h->m_pDir);
    if (!e) {
      g_dwLastWindowsError = errno ? FromErrno(errno) : ERROR_NO_MORE_FILES;
      return FALSE;
    }
    size_t len = strlen(e->d_name);
    // Names too long for cFileName are skipped. "." and ".." are returned like any other entry.
    if (len >= sizeof data->cFileName)
      continue;  // cannot be named through this record
    if (!h->m_strPattern.empty() && fnmatch(h->m_strPattern.c_str(), e->d_name, 0) != 0)
      continue;
    memset(data, 0, sizeof *data);
    memcpy(data->cFileName, e->d_name, len + 1);
    // lstat: a symbolic link is an entry of its own, never the directory it points to.
    struct stat st;
    std::string full = h->m_strDir + (h->m_strDir.back() == '/' ? "" : "/") + e->d_name;
    if (lstat(full.c_str(), &st) == 0) {
      data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      // The size is filled in only for regular files. If lstat fails the entry is still returned,
      // as a normal file of size 0.
      uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
      data->nFileSizeHigh = DWORD(size >> 32);
      data->nFileSizeLow = DWORD(size);
    } else {
      data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return TRUE;
  }
}

BOOL FindClose(HANDLE search) {
  CFindHandle *h = AsFind(search);
  if (!h)
    return BadHandle();
  // The destructor closes the directory stream.
  delete h;
  return TRUE;
}

UINT GetSystemDirectory(LPSTR, UINT) {
  // There is no such directory here, so the call always fails with ERROR_NOT_SUPPORTED.
  g_dwLastWindowsError = ERROR_NOT_SUPPORTED;
  return 0;
}

UINT GetWindowsDirectory(LPSTR, UINT) {
  g_dwLastWindowsError = ERROR_NOT_SUPPORTED;
  return 0;
}

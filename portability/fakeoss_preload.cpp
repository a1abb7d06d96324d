// LD_PRELOAD entry points of the emulated OSS device: calls on the configured
// nodes and their descriptors go to the emulator, everything else to libc.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "portability/fakeoss.h"

namespace {

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*CloseFn)(int);
typedef ssize_t (*ReadFn)(int, void *, size_t);
typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*AccessFn)(const char *, int);

OpenFn real_open;
CloseFn real_close;
ReadFn real_read;
WriteFn real_write;
IoctlFn real_ioctl;
AccessFn real_access;

// The seam's open carries no mode, so 0666 is passed; the kernel reads it only when the flags
// create a file, and those opens are sent to real_open by OpenWithMode with the caller's own mode.
int NextOpen(const char *path, int flags) { return real_open(path, flags, 0666); }
int NextClose(int fd) { return real_close(fd); }
ssize_t NextRead(int fd, void *buf, size_t len) { return real_read(fd, buf, len); }
ssize_t NextWrite(int fd, const void *buf, size_t len) { return real_write(fd, buf, len); }
int NextIoctl(int fd, unsigned long request, void *arg) { return real_ioctl(fd, request, arg); }
int NextAccess(const char *path, int mode) { return real_access(path, mode); }

// g_once runs Setup exactly once, on the first intercepted call from any thread; g_active records
// whether the emulator was installed.
std::once_flag g_once;
bool g_active = false;
// Set while this thread sets the emulator up: its own file reads go straight to libc.
thread_local bool t_inSetup = false;

// real_read doubles as the marker that the RTLD_NEXT lookups were done. RTLD_NEXT finds the
// definitions after this library, so the wrappers below never call themselves.
void Resolve() {
  if (real_read)
    return;
  real_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  real_close = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  real_read = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  real_write = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  real_ioctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  real_access = reinterpret_cast<AccessFn>(dlsym(RTLD_NEXT, "access"));
}

// Points the libc entries of the seam at the RTLD_NEXT functions before installing, so the
// emulator's fallback for unconfigured paths reaches libc and not these wrappers again. t_inSetup
// stays set while the configuration file is read, because a nested call would re-enter call_once
// on the same thread.
void Setup() {
  t_inSetup = true;
  Resolve();
  OssSeam next = OssLibcSeam();
  next.open = NextOpen;
  next.close = NextClose;
  next.read = NextRead;
  next.write = NextWrite;
  next.ioctl = NextIoctl;
  next.access = NextAccess;
  OssSetLibcSeam(next);
  // False when QOR_FAKE_OSS is unset or its file is bad; opens then go straight to libc, and the
  // other calls still pass through the seam.
  g_active = FakeOssInstallFromEnvironment();
  t_inSetup = false;
}

// The seam to use, or null when the caller is the set-up itself.
OssSeam *Seam() {
  if (t_inSetup)
    return nullptr;
  std::call_once(g_once, Setup);
  return &OssCurrentSeam();
}

int OpenWithMode(const char *path, int flags, mode_t mode) {
  OssSeam *s = Seam();
  // Creating opens skip the emulator so that their mode reaches libc.
  if (!s || !g_active || (flags & O_CREAT))
    return real_open(path, flags, mode);
  return s->open(path, flags);
}

} // namespace

extern "C" {

// The mode is fetched from the varargs only when O_CREAT or O_TMPFILE is set, because the caller
// passes one only then.
int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return OpenWithMode(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return OpenWithMode(path, flags, mode);
}

// The fortified variants take no mode, so 0 is passed on.
int __open_2(const char *path, int flags) { return OpenWithMode(path, flags, 0); }
int __open64_2(const char *path, int flags) { return OpenWithMode(path, flags, 0); }

int close(int fd) {
  OssSeam *s = Seam();
  return s ? s->close(fd) : real_close(fd);
}
ssize_t read(int fd, void *buf, size_t len) {
  OssSeam *s = Seam();
  return s ? s->read(fd, buf, len) : real_read(fd, buf, len);
}
ssize_t write(int fd, const void *buf, size_t len) {
  OssSeam *s = Seam();
  return s ? s->write(fd, buf, len) : real_write(fd, buf, len);
}
int access(const char *path, int mode) {
  OssSeam *s = Seam();
  return s ? s->access(path, mode) : real_access(path, mode);
}

// Exactly one pointer-sized argument is always fetched, because the seam's ioctl takes a void
// pointer.
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  OssSeam *s = Seam();
  return s ? s->ioctl(fd, request, arg) : real_ioctl(fd, request, arg);
}

} // extern "C"

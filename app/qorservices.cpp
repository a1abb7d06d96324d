// Module-wide helpers.
#include "app/qorservices.h"

#include "portability/resource.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {
// Read and written from any thread; being atomic, the switch functions and their readers need no
// lock.
std::atomic<bool> g_headless{false};
}

CVsConnectionServer *QorGetConnectionServer() {
  // Lives until the process ends: sockets may still be closing on other
  // threads while static objects would be destroyed.
  static CVsConnectionServer *server = new CVsConnectionServer(5003);
  return server;
}

bool QorIsRunningHeadless() { return g_headless.load(); }
void QorSwitchToHeadless() { g_headless.store(true); }
void QorSwitchToVisible() { g_headless.store(false); }

// Returns a new copy of n elements that the caller frees with delete[]; null for a null source, a
// zero count or a failed allocation.
unsigned char *QorDup(const unsigned char *source, uint32_t n) {
  if (!source || n == 0)
    return nullptr;
  unsigned char *copy = new (std::nothrow) unsigned char[n];
  if (copy)
    memcpy(copy, source, n);
  return copy;
}

short *QorDup(const short *source, uint32_t n) {
  if (!source || n == 0)
    return nullptr;
  short *copy = new (std::nothrow) short[n];
  if (copy)
    memcpy(copy, source, size_t(n) * sizeof(short));
  return copy;
}

unsigned char *QorLoadByteArrayResource(WORD id, DWORD *length) {
  // Set to zero first, so every failure path below leaves *length at 0.
  if (length)
    *length = 0;
  // Looks the resource up by id, under the type "INI", in the program's own module.
  HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(id), "INI");
  if (!row)
    return nullptr;
  const void *data = LockResource(LoadResource(nullptr, row));
  DWORD size = SizeofResource(nullptr, row);
  if (!data || size == 0)
    return nullptr;
  // The () zero-fills one byte more than the resource holds, so the copy always ends with a NUL,
  // while *length reports only the resource's size.
  unsigned char *copy = new (std::nothrow) unsigned char[size_t(size) + 1]();
  if (!copy)
    return nullptr;
  memcpy(copy, data, size);
  if (length)
    *length = size;
  return copy;
}

// Registration of error-sink libraries in the sink key of the settings.
#include "foundation/vserror.h"
#include "portability/registry.h"

#include <cstring>

namespace {
constexpr LONG kFileNotFound = 2;
// The registry layer answers a missing key or value with 3, Win32 with 2.
bool Missing(LONG rc) { return rc == kFileNotFound || rc == ERROR_PATH_NOT_FOUND; }
}  // namespace

BOOL VsRegisterErrorSink(const char *valueName, const char *libraryPath) {
  if (valueName == nullptr || *valueName == '\0' || libraryPath == nullptr || *libraryPath == '\0')
    return 0;
  size_t size = strlen(libraryPath) + 1;
  if (size > 0xFFFFFFFFu)
    return 0;
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, VsInternalGetErrorSinkRegistryLocation(), 0, nullptr, 0, KEY_WRITE,
                     nullptr, &key, &disposition) != ERROR_SUCCESS)
    return 0;
  LONG rc = RegSetValueEx(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(libraryPath),
                          static_cast<DWORD>(size));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

BOOL VsUnregisterErrorSink(const char *valueName) {
  if (valueName == nullptr)
    return 0;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, VsInternalGetErrorSinkRegistryLocation(), 0, KEY_WRITE, &key);
  if (Missing(rc))
    return 1;  // no key, so no such value
  if (rc != ERROR_SUCCESS)
    return 0;
  rc = RegDeleteValue(key, valueName);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS || Missing(rc) ? 1 : 0;
}

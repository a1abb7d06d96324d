// Environment-variable expansion of a CVsString.
#include "foundation/vsstring.h"

#include "foundation/vserror.h"
#include "foundation/vsmodule.h"
#include "foundation/vssystem.h"
#include "portability/file.h"
#include "portability/syscalls.h"

#include <cstring>

namespace {

// Message 30 of the utility module's table, filled with the text.
void PushExpandError(HRESULT result, const CVsString &text) {
  CVsString message = VsInternal_GetString(VsGetCVsUtilsModule(), nullptr, 30, nullptr);
  if (message.IsEmpty())  // before the application has named the utility module
    message = VsInternal_GetStringFromTable(VsGetCVsUtilsModuleStringMap(), 30, nullptr);
  CVsString formatted;
  formatted.FormatStringList(message.SafeGetStr(), text.SafeGetStr());
  VsNewErrorStackElement(true, result, formatted.SafeGetStr(), 6, VsGetCVsUtilsModule(), nullptr, 0);
}

}  // namespace

// Expands into the string itself. It works from the copy in source because InternalSet replaces
// the contents; an empty string succeeds untouched.
bool CVsString::ExpandEnvironmentVariables() {
  CVsString source(*this);
  if (source.GetLength() == 0)
    return true;
  DWORD size = 100;
  for (int retries = 0; retries <= 4; ++retries) {
    char *buffer = static_cast<char *>(VsAlloc(size_t(size) + 1));
    if (!buffer)
      return false;
    // The call answers the size it needs. A result no greater than size means the text fit, and
    // the extra byte past size holds the terminator.
    DWORD needed = ExpandEnvironmentStrings(source.SafeGetStr(), buffer, size);
    if (needed == 0) {
      _Vs_SmartFree(buffer);
      // A zero answer is failure; the last Win32 error is folded into an HRESULT of the Win32
      // facility.
      PushExpandError(static_cast<HRESULT>(0x80070000u | g_dwLastWindowsError), source);
      return false;
    }
    if (needed <= size) {
      buffer[size] = 0;
      InternalSet(buffer);
      _Vs_SmartFree(buffer);
      return true;
    }
    _Vs_SmartFree(buffer);
    if (needed > 0xFFFFFFFFu - 10 - 20 * 4)
      break;
    // Too small: the next try asks for the reported need plus slack that grows with each retry, so
    // a need of 250 on the first try gives 260. The check above keeps this sum from wrapping a
    // DWORD.
    size = needed + 10 + 20 * static_cast<DWORD>(retries);
  }
  PushExpandError(E_VS_UNABLE_TO_DELETE_FILE, source);
  return false;
}

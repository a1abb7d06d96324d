// Message texts: string tables and system error descriptions. The lookup by
// module is with the module (vsmodule.cpp).
#include "foundation/vsstring.h"

#include "portability/syscalls.h"

CVsString VsInternal_GetStringFromTable(const STVsModuleString *table, unsigned int id,
                                        bool *found) {
  if (found)
    *found = false;
  if (!table || id == 0)
    return CVsString();
  for (const STVsModuleString *row = table; row->nId != 0; ++row) {
    if (row->nId == id) {
      if (found)
        *found = true;
      return CVsString(row->pszText);
    }
  }
  return CVsString();
}

CVsString VsInternal_GetString(uint32_t code) {
  // Allocate the buffer, ignore inserts, from the system; default language.
  const DWORD kFlags = 0x100 | 0x200 | 0x1000;
  char *text = nullptr;
  DWORD n = FormatMessage(kFlags, nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  CVsString result;
  if (n != 0 && text)
    result = text;
  if (text)
    LocalFree(text);
  return result;
}

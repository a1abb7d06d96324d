/*
 * Hands the embedded menu text to the resource table under the menu text id, and returns it as a
 * string of its exact stored length.
 */
#include "ui/menus/qormenutext.h"

#include "portability/resource.h"

extern const unsigned char g_qorBuiltInMenuText[];
extern const size_t g_qorBuiltInMenuText_size;

bool QorRegisterBuiltInMenuText() {
  return SetRawResource(kQorMenuTextResource, g_qorBuiltInMenuText, static_cast<DWORD>(g_qorBuiltInMenuText_size));
}

std::string QorGetBuiltInMenuText() {
  return std::string(reinterpret_cast<const char *>(g_qorBuiltInMenuText), g_qorBuiltInMenuText_size);
}

/*
 * Opens a shared library with all symbols bound at once and kept local, then writes each requested
 * function's address into its slot; any failure leaves the reason in problem and returns null.
 */
#include "portability/loadedlibrary.h"

#include <dlfcn.h>

void *UnixLoadLibraryFunctions(const char *library, std::initializer_list<TUnixLibraryFunction> functions,
                               std::string &problem) {
  void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    problem = why ? why : std::string("cannot load ") + library;
    return nullptr;
  }
  for (const TUnixLibraryFunction &f : functions) {
    *f.address = dlsym(handle, f.name);
    if (!*f.address) {
      problem = std::string(library) + " has no " + f.name;
      dlclose(handle);
      return nullptr;
    }
  }
  return handle;
}

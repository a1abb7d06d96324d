// Functions of a shared library the program loads only when it first needs
// them, so a program that never needs the library does not map it.
#pragma once

#include <initializer_list>
#include <string>

struct TUnixLibraryFunction {
  const char *name;
  void **address;  // where the function's address goes
};

// Loads library (it stays loaded) and resolves every function. Null when the
// library cannot be loaded or lacks one of them; problem then says why and
// the library is unloaded again.
void *UnixLoadLibraryFunctions(const char *library, std::initializer_list<TUnixLibraryFunction> functions,
                               std::string &problem);

// The slot of a function pointer, for TUnixLibraryFunction.
template <typename F>
void **UnixFunctionSlot(F *&function) {
  return reinterpret_cast<void **>(&function);
}

// Module objects and the foundation library's utility module.

#include "foundation/vsmodule.h"

#include "foundation/vssystem.h"

#include <limits.h>
#include <string.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

namespace {

// Marks a handle that was never set up; the setup methods store null or a real handle instead, so
// the two can be told apart.
const HANDLE kNoHandle = reinterpret_cast<HANDLE>(intptr_t(-1));

// Guards g_instanceName: readers copy it under the lock and writers swap the pointer under it, so
// no caller holds the shared string after the lock is released.
pthread_mutex_t g_nameLock = PTHREAD_MUTEX_INITIALIZER;
char *g_instanceName = nullptr;
std::atomic<CVsUtilsModule *> g_utilsModule{nullptr};

// The path of the running program, from the kernel's link to it, so that
// files beside the program are found wherever it was started from.
CVsString RunningProgramPath() {
  std::vector<char> buffer(PATH_MAX + 1, 0);
  // readlink does not add a terminator, and a result that fills the buffer may have been cut
  // short, so such a result gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0 || size_t(n) >= buffer.size() - 1)
    return CVsString();
  buffer[size_t(n)] = '\0';
  return CVsString(buffer.data());
}

// One pass of the splitting rules over the text. With a buffer, arguments
// are ended in it and their starts stored in argv; returns the count.
int SplitArguments(const char *text, size_t length, char *buffer, char **argv) {
  // Called twice with the same text: first with no buffer and no argv, only to count, then to
  // write. For ab "c d" e the count is 3: ab starts at 0 and ends at the space at 2, the quote at
  // 3 starts c d at 4, the closing quote at 7 ends it, and e follows a space. An unclosed quote
  // runs to the end of the text, which the caller's copied terminator ends.
  int count = 0;
  bool quoted = false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (buffer)
          buffer[i] = '\0';
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      if (argv)
        argv[count] = buffer + i + 1;
      ++count;
      quoted = true;
    } else if (c == ' ') {
      // Only the first space after an argument writes the terminator; further spaces change
      // nothing.
      if (i > 0 && text[i - 1] != ' ' && buffer)
        buffer[i] = '\0';
    } else if (i == 0 || text[i - 1] == ' ') {
      if (argv)
        argv[count] = buffer + i;
      ++count;
    }
  }
  return count;
}

// These four functions fill the error module's access table; the first two return null when there
// is no module.
const STVsModuleHResult *ModuleHResults(CVsModuleBase *module) {
  return module ? module->GetHResultMap() : nullptr;
}
const STVsModuleString *ModuleStrings(CVsModuleBase *module) { return module ? module->GetStringMap() : nullptr; }
CVsModuleBase *UtilsModule() { return g_utilsModule.load(); }
// Returns a fresh copy made under the lock, which the caller owns, so it stays valid after the
// name changes.
char *InstanceNameCopy() {
  pthread_mutex_lock(&g_nameLock);
  char *copy = g_instanceName ? VsStrDup(g_instanceName) : nullptr;
  pthread_mutex_unlock(&g_nameLock);
  return copy;
}

int RunWithCopies(CVsModuleBase *module, int count, const std::vector<char *> &copies, bool skipFirst) {
  // argv-style array with a trailing null; with skipFirst and a count above 0 the first argument
  // is left out.
  std::vector<char *> array(copies);
  array.push_back(nullptr);
  int result = skipFirst && count > 0 ? module->OnRun(count - 1, array.data() + 1) : module->OnRun(count, array.data());
  // The copies are freed once OnRun returns, so OnRun must not keep pointers into them.
  for (char *copy : copies)
    _Vs_SmartFree(copy);
  return result;
}

}  // namespace

// ---- CVsModuleBase ------------------------------------------------------------------

CVsModuleBase::CVsModuleBase() : m_hInstance(kNoHandle), m_hModule(kNoHandle) {}

// FreeArguments runs here, so the argument arrays never outlive the module.
CVsModuleBase::~CVsModuleBase() {
  m_hInstance = m_hModule = kNoHandle;
  FreeArguments();
  m_bSkipFirst = false;
  m_cModuleFilePath = CVsString();
}

void CVsModuleBase::FreeArguments() {
  // The pointers are nulled and the count zeroed so that a second call, or a later parse, does not
  // free them again.
  delete[] m_ppArgv;
  delete[] m_pArgBuffer;
  m_ppArgv = nullptr;
  m_pArgBuffer = nullptr;
  m_nArgc = 0;
}

CVsString CVsModuleBase::GetApplicationInstanceName() { return VsInternalGetApplicationInstanceName(); }

void CVsModuleBase::SetApplicationInstanceName(const char *name) { VsInternalSetApplicationInstanceName(name); }

int CVsModuleBase::OnRun(int, char **) { return 0; }

bool CVsModuleBase::InternalCreateDestroyLibrary(bool, bool) { return true; }

void CVsModuleBase::InternalSetupStandardExe() {
  // A program has null handles, not kNoHandle, so it counts as set up.
  m_hInstance = m_hModule = nullptr;
  m_cModuleFilePath = RunningProgramPath();
  m_bDll = m_bLibrary = false;
}

void CVsModuleBase::InternalSetupWinMainExe(HANDLE instance, const char *commandLine, int showCommand) {
  m_hInstance = instance;
  m_hModule = nullptr;
  m_nShowCommand = showCommand;
  m_cModuleFilePath = RunningProgramPath();
  m_bDll = m_bLibrary = false;
  InternalParseCommandLine(commandLine, false);
}

void CVsModuleBase::InternalSetupDll(HANDLE handle) {
  // No loadable libraries on this platform: a library built into the program
  // shares its path.
  m_hInstance = m_hModule = handle;
  m_cModuleFilePath = RunningProgramPath();
  m_bDll = true;
  m_bLibrary = false;
}

void CVsModuleBase::InternalSetupLib(HANDLE instance, HANDLE module, const char *path) {
  m_hInstance = instance;
  m_hModule = module;
  m_cModuleFilePath = CVsString(path);
  m_bDll = false;
  m_bLibrary = true;
}

// The second parameter is unused here; InternalRun decides skipping from m_bSkipFirst.
void CVsModuleBase::InternalParseCommandLine(const char *text, bool) {
  FreeArguments();
  if (!text)
    text = "";
  size_t length = strlen(text);
  // The arguments point into this module-owned copy, so the caller's text can be freed after
  // parsing.
  m_pArgBuffer = new char[length + 1];
  memcpy(m_pArgBuffer, text, length + 1);
  int count = SplitArguments(text, length, nullptr, nullptr);
  // Empty text or text of only spaces leaves m_ppArgv null and m_nArgc 0, which OnRun receives as
  // they are.
  if (count == 0)
    return;
  m_ppArgv = new char *[size_t(count) + 1]();  // ends with a null, as argv does
  m_nArgc = SplitArguments(text, length, m_pArgBuffer, m_ppArgv);
}

int CVsModuleBase::InternalRun() {
  if (m_bSkipFirst && m_nArgc > 0)
    return OnRun(m_nArgc - 1, m_ppArgv + 1);
  return OnRun(m_nArgc, m_ppArgv);
}

int CVsModuleBase::InternalRun(int count, char **arguments) { return OnRun(count, arguments); }

bool CVsModuleBase::InternalProcessEntry() {
  // The error sink location is set before the sink starts, and the library is created before
  // OnProcessEntry; a failure stops the sequence and returns false.
  SetAlternateErrorSinkRegistryKeyLoadLocation(GetAlternateErrorSinkRegistryKeyLoadLocation());
  VsErrorSinkProcessEntry();
  if (!InternalCreateDestroyLibrary(true, false))
    return false;
  return OnProcessEntry();
}

bool CVsModuleBase::InternalProcessExit() {
  // Exit runs in reverse order: the module's own handler first, then the library is torn down.
  OnProcessExit();
  return InternalCreateDestroyLibrary(false, false);
}

void CVsModuleBase::SetAlternateErrorSinkRegistryKeyLoadLocation(const char *keyPath) {
  if (keyPath)
    VsInternalSetErrorSinkRegistryLocation(keyPath);
}

// ---- Running with copied arguments ---------------------------------------------------------

int VsInternalRun(CVsModuleBase *module, int count, char **arguments, bool skipFirst) {
  // A null module, a negative count or a missing array with a positive count gives -1 without
  // calling OnRun.
  if (!module || count < 0 || (count > 0 && !arguments))
    return -1;
  std::vector<char *> copies;
  for (int i = 0; i < count; ++i) {
    // Null entries become empty strings. If any copy fails, the copies already made are freed and
    // OnRun is never called.
    char *copy = VsStrDup(arguments[i] ? arguments[i] : "");
    if (!copy) {
      for (char *c : copies)
        _Vs_SmartFree(c);
      return -1;
    }
    copies.push_back(copy);
  }
  return RunWithCopies(module, count, copies, skipFirst);
}

int VsInternalRun(CVsModuleBase *module, int count, wchar_t **arguments, bool skipFirst) {
  if (!module || count < 0 || (count > 0 && !arguments))
    return -1;
  std::vector<char *> copies;
  for (int i = 0; i < count; ++i) {
    char *copy = VsConvertToCHAR(arguments[i] ? arguments[i] : L"");
    if (!copy) {
      for (char *c : copies)
        _Vs_SmartFree(c);
      return -1;
    }
    copies.push_back(copy);
  }
  return RunWithCopies(module, count, copies, skipFirst);
}

// The count is ignored; the arguments come only from splitting the command line, which is copied
// for the parse and freed after it.
int VsInternalRun(CVsModuleBase *module, int, const char *commandLine, bool skipFirst) {
  if (!module || !commandLine)
    return -1;
  char *copy = VsStrDup(commandLine);
  if (!copy)
    return -1;
  module->InternalParseCommandLine(copy, skipFirst);
  _Vs_SmartFree(copy);
  return module->InternalRun();
}

int VsInternalRun(CVsModuleBase *module, int count, const wchar_t *commandLine, bool skipFirst) {
  if (!module || !commandLine)
    return -1;
  char *copy = VsConvertToCHAR(commandLine);
  if (!copy)
    return -1;
  // The converted text is passed on as a narrow command line and freed once that run returns.
  int result = VsInternalRun(module, count, static_cast<const char *>(copy), skipFirst);
  _Vs_SmartFree(copy);
  return result;
}

// ---- The utility module and the instance name -------------------------------------------------

bool CVsUtilsModule::OnProcessEntry() {
  // Any instance name is cleared before the error stack starts, so each process run begins without
  // one.
  VsInternalSetApplicationInstanceName(nullptr);
  VsErrorStackProcessEntry();
  return true;
}

void CVsUtilsModule::OnProcessExit() {
  VsErrorStackProcessExit();
  VsInternalSetApplicationInstanceName(nullptr);
}

void CVsUtilsModule::OnDllThreadDetach() { VsErrorStackThreadEnd(); }

CVsUtilsModule *VsGetCVsUtilsModule() { return g_utilsModule.load(); }

void VsSetCVsUtilsModule(CVsUtilsModule *module) {
  g_utilsModule.store(module);
  // Built once on the first call; each call registers the same table again, and its functions read
  // the current module through the atomic.
  static const STVsErrorModuleAccess access = {ModuleHResults, ModuleStrings, UtilsModule, InstanceNameCopy};
  VsInternalSetErrorModuleAccess(&access);
}

int CVsUtilsModuleRun() {
  CVsUtilsModule *module = VsGetCVsUtilsModule();
  return module ? module->InternalRun() : -1;
}
int CVsUtilsModuleRun(int count, char **arguments) {
  CVsUtilsModule *module = VsGetCVsUtilsModule();
  return module ? VsInternalRun(module, count, arguments, false) : -1;
}
int CVsUtilsModuleRun(int count, wchar_t **arguments) {
  CVsUtilsModule *module = VsGetCVsUtilsModule();
  return module ? VsInternalRun(module, count, arguments, false) : -1;
}
int CVsUtilsModuleRun(int count, const char *commandLine) {
  CVsUtilsModule *module = VsGetCVsUtilsModule();
  return module ? VsInternalRun(module, count, commandLine, false) : -1;
}
int CVsUtilsModuleRun(int count, const wchar_t *commandLine) {
  CVsUtilsModule *module = VsGetCVsUtilsModule();
  return module ? VsInternalRun(module, count, commandLine, false) : -1;
}

void VsExitPoint() {}

CVsString VsInternalGetApplicationInstanceName() {
  pthread_mutex_lock(&g_nameLock);
  CVsString name(g_instanceName ? g_instanceName : "");
  pthread_mutex_unlock(&g_nameLock);
  return name;
}

void VsInternalSetApplicationInstanceName(const char *name) {
  // The copy is made and the old name freed outside the lock, so only the pointer swap is locked;
  // null clears the name.
  char *copy = name ? VsStrDup(name) : nullptr;
  pthread_mutex_lock(&g_nameLock);
  char *old = g_instanceName;
  g_instanceName = copy;
  pthread_mutex_unlock(&g_nameLock);
  _Vs_SmartFree(old);
}

// ---- Message texts by module ----------------------------------------------------------

CVsString VsInternal_GetString(CVsModuleBase *module, void *instance, unsigned int id, bool *found) {
  // found stays false unless the module's table holds the id; a null module or id 0 gives an empty
  // string.
  if (found)
    *found = false;
  // This platform has no string resources (its LoadString answers 0 for
  // every module and instance), so the texts come from the module tables.
  (void)instance;
  if (!module)
    return CVsString();
  return VsInternal_GetStringFromTable(module->GetStringMap(), id, found);
}

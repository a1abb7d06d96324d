// Result codes, the per-thread error stack and the error sinks.
//
// A failure is reported where it happens with VsNewErrorStackElement(true,
// code, text, 6, module, file, line); callers that add context push with
// (false, -1, text, 0, ...). Elements carry the message text the module
// tables give for the code.
#pragma once

#include "portability/syscalls.h"
#include "portability/win32types.h"

#include <cstddef>
#include <cstdint>

class CVsString;
class CVsModuleBase;
struct STVsModuleString;  // foundation/vsstring.h: {message number, text}, ended by number 0

// ---- Result codes ----------------------------------------------------------

#define VS_HRESULT_FACILITY(hr) ((static_cast<uint32_t>(hr) >> 16) & 0x7FFu)
#define VS_HRESULT_CODE(hr) (static_cast<uint32_t>(hr) & 0xFFFFu)
#define VS_FACILITY_WIN32 7u

#ifndef E_FAIL
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#endif
#define E_VS_UNABLE_TO_DELETE_FILE static_cast<HRESULT>(0x830a0001u)
#define E_VS_UNABLE_TO_LOOKUP_FILE static_cast<HRESULT>(0x830a0003u)
#define E_VS_CANNOT_GET_FILE_TIMES static_cast<HRESULT>(0x830a0004u)
#define E_VS_INVALID_OBJECT_STATE static_cast<HRESULT>(0x83980001u)
#define E_VS_OBJECT_NOT_READY static_cast<HRESULT>(0x83980002u)
#define E_VS_OBJECT_DEJA_VU static_cast<HRESULT>(0x83980003u)

// One row of a module's result-code table: the code and the number of its
// text in the module's string table. The table ends with a code of 0.
struct STVsModuleHResult {
  HRESULT hr;
  uint32_t nStringId;
};

// The utility module's tables.
const STVsModuleHResult *VsGetCVsUtilsModuleHRESULTMap();
const STVsModuleString *VsGetCVsUtilsModuleStringMap();

// The module layer tells the error stack how to reach a module's tables, the
// utility module and the application instance name. Until it does, a push
// finds its message text in the utility tables and records no instance name.
struct STVsErrorModuleAccess {
  const STVsModuleHResult *(*pfnHResultMap)(CVsModuleBase *module);
  const STVsModuleString *(*pfnStringMap)(CVsModuleBase *module);
  CVsModuleBase *(*pfnUtilsModule)();
  // A copy (VsStrDup) of the application instance name, or null.
  char *(*pfnInstanceName)();
};
void VsInternalSetErrorModuleAccess(const STVsErrorModuleAccess *access);

// ---- The error stack -------------------------------------------------------

class CVsErrorStack {
 public:
  enum TVsErrorSeverity : uint32_t {
    eSeverityDefault = 1,
  };

  struct STVsErrorStackElement {
    HRESULT m_hResult;
    char *m_pszText;
    TVsErrorSeverity m_eSeverity;
    char *m_pszMessage;
    char *m_pszInstanceName;
    char *m_pszFile;
    uint32_t m_nLine;
    STVsErrorStackElement *m_pNext;
    uint32_t m_nThreadId;
    uint32_t m_nProcessId;
    uint32_t m_nStackSerial;
    SYSTEMTIME m_stTime;

    // Result 0, severity 1, no texts; thread, process and local time of now.
    STVsErrorStackElement();
    // Texts are copied; instance name, thread, process and time are taken now.
    STVsErrorStackElement(HRESULT result, const char *text, uint32_t severity, const char *message,
                          uint32_t stackSerial, const char *file, uint32_t line);
    ~STVsErrorStackElement();
    STVsErrorStackElement(const STVsErrorStackElement &) = delete;
    STVsErrorStackElement &operator=(const STVsErrorStackElement &) = delete;

    size_t GetMarshalCount() const;
    // Writes GetMarshalCount() bytes; returns the position after them.
    unsigned char *Marshal(unsigned char *buffer) const;
    // Reads one element from at most length bytes; the position after it, or
    // null when the data is short or inconsistent (the element is then reset).
    const unsigned char *Unmarshal(const unsigned char *buffer, size_t length);

   private:
    void Clear();
  };

  CVsErrorStack();
  virtual ~CVsErrorStack();
  CVsErrorStack(const CVsErrorStack &) = delete;
  CVsErrorStack &operator=(const CVsErrorStack &) = delete;

  void Purge();
  uint32_t GetStackCount() const { return m_nCount; }
  // 0 is the oldest element; an index not below the count gives m_stDummy.
  const STVsErrorStackElement &operator[](uint32_t index) const;
  HRESULT GetLastResult() const;
  uint32_t GetLastSeverity() const;
  void AdoptElement(STVsErrorStackElement *element);
  void AttachedToThread();
  uint32_t GetThreadId() const { return m_nThreadId; }
  uint32_t GetProcessId() const { return m_nProcessId; }
  uint32_t GetSerial() const { return m_nSerial; }

  size_t GetMarshalCount() const;
  unsigned char *Marshal(unsigned char *buffer) const;
  // Purges, then restores from at most length bytes. Null on short or
  // inconsistent data, the stack then left empty.
  const unsigned char *Unmarshal(const unsigned char *buffer, size_t length);

  static STVsErrorStackElement &Dummy();
  static STVsErrorStackElement &m_stDummy;

 private:
  uint32_t m_nCount;
  STVsErrorStackElement *m_pFirst;
  uint32_t m_nThreadId;
  uint32_t m_nProcessId;
  uint32_t m_nSerial;
};

// Pushes one element on the calling thread's stack.
void VsNewErrorStackElement(bool purgeFirst, HRESULT result, const char *text, uint32_t severity,
                            CVsModuleBase *module, const char *file, uint32_t line);
CVsErrorStack *VsGetThreadErrorStack();
void VsPurgeErrorStack();
// Detaches the thread's stack (created if needed); the caller owns it.
CVsErrorStack *VsAdoptThreadErrorStack();
// Installs the given stack (the thread's current one is purged and deleted);
// giving the current stack changes nothing.
void VsAdoptThreadErrorStack(CVsErrorStack *stack);
HRESULT VsGetLastResult();
uint32_t VsGetLastSeverity();
void VsErrorStackProcessEntry();
void VsErrorStackThreadEnd();
void VsErrorStackProcessExit();

// ---- Error sinks -----------------------------------------------------------

class IVsErrorSink {
 public:
  virtual void Release() = 0;
  virtual void NotifyPurge(const CVsErrorStack *stack) = 0;
  virtual void NotifyNewElement(const CVsErrorStack::STVsErrorStackElement *element) = 0;
  virtual void NotifyDebugText(const char *text, const char *file, uint32_t line) = 0;
  virtual void NotifyDebugText(const wchar_t *text, const wchar_t *file, uint32_t line) = 0;

 protected:
  ~IVsErrorSink() = default;
};

// Set once a sink is in the list; components test it before composing debug texts.
extern volatile bool g_bHasLoadedErrorSink;

int VsOutputDebug(const char *text, const char *file, uint32_t line);
int VsOutputDebug(const wchar_t *text, const wchar_t *file, uint32_t line);
int VsOutputDebug(const CVsString &text, const char *file, uint32_t line);
void VsDisableAllErrorNotifications();
// Null: no effect. A path of 12288 bytes or more is refused (false).
bool VsInternalSetErrorSinkRegistryLocation(const char *keyPath);
// The current sink location (the default key unless an alternate was set).
const char *VsInternalGetErrorSinkRegistryLocation();
// Sink libraries named in the settings file are not loaded: that file is
// writable by the user, so loading from it would run arbitrary code.
void VsErrorSinkProcessEntry();
void VsErrorSinkProcessExit();
BOOL VsRegisterErrorSink(const char *valueName, const char *libraryPath);
BOOL VsUnregisterErrorSink(const char *valueName);
// Appends a sink to the list (the list owns it until VsErrorSinkProcessExit
// releases it); sets g_bHasLoadedErrorSink. Null is ignored.
void VsInternalAddErrorSink(IVsErrorSink *sink);

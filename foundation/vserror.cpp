/*
 * Keeps a per-thread stack of error elements and passes each event to a list of error sinks.
 * VsNewErrorStackElement looks up a message in this order: the caller's module tables, then the
 * utility tables, then the system text for Win32-facility codes. It then builds an element, shows
 * it to the sinks and appends it to the calling thread's stack. Stacks and elements marshal to a
 * flat byte layout and unmarshal with bounds checks. Until VsErrorStackProcessEntry sets a
 * non-zero slot, the thread-stack functions return null or defaults. The shared state is
 * g_moduleAccess, the sink list, the notification switch and the slot counters.
 */
#include "foundation/vserror.h"

#include "foundation/vsstring.h"
#include "foundation/vssystem.h"
#include "portability/sync.h"

#include <atomic>
#include <cstring>

// ---- The utility module's tables ---------------------------------------------

namespace {

// TableMessage scans these rows in order and stops at the {0, 0} row. A code of 0 can therefore
// never be matched.
const STVsModuleHResult kUtilsHResultMap[] = {
    {static_cast<HRESULT>(0x80004005u), 10}, {static_cast<HRESULT>(0x80070057u), 20},
    {static_cast<HRESULT>(0x830a0001u), 35}, {static_cast<HRESULT>(0x83980001u), 40},
    {static_cast<HRESULT>(0x83980002u), 50}, {static_cast<HRESULT>(0x83980003u), 60},
    {static_cast<HRESULT>(0x830a0003u), 290}, {static_cast<HRESULT>(0x830a0004u), 350},
    {0, 0},
};

// Number 0 ends the table, so 0 also serves as the "no text" id in TableMessage.
const STVsModuleString kUtilsStringMap[] = {
    {10, "E_FAIL. An unspecified failure has occured."},
    {20, "E_INVALIDARG. Detected internal failure. An invalid argument was detected as being passed to a "
         "function."},
    {30, "Unable to expand \"%s\", which might contain environment variables."},
    {35, "E_VS_UNABLE_TO_DELETE_FILE. Unable to expand environment variables."},
    {40, "E_VS_INVALID_OBJECT_STATE. Detected internal failure. An object was detected as being in an "
         "invalid state. Standard recovery attempted."},
    {50, "E_VS_OBJECT_NOT_READY. Detected internal failure. An attempt to call a method on an object was "
         "made using a method that was not available yet. Standard recovery attempted."},
    {60, "E_VS_OBJECT_DEJA_VU. Detected internal failure. An attempt was made to call a object method (or "
         "a related method) that was already called."},
    {70, "Unable to delete file \"%s\"."},
    {80, "Unable to delete directory \"%s\" because search path \"%s\" was not found."},
    {90, "Unable to delete sub directory \"%s\" from directory \"%s\"."},
    {100, "Unable to delete file \"%s\" from directory \"%s\"."},
    {110, "Unable to delete directory \"%s\" because search path \"%s\" is not readable."},
    {120, "Unable to delete directory \"%s\" because of a sharing violation."},
    {130, "Unable to delete directory \"%s\" because current directory was not allowed to be changed."},
    {140, "Unable to delete directory \"%s\" and the reason is unknown."},
    {150, "Unable to create directory \"%s\"."},
    {160, "Unable to copy file from \"%s\" to \"%s\"."},
    {170, "Unable to copy directory from \"%s\" to \"%s\" because search path \"%s\" could not be read."},
    {180, "Unable to copy directory from \"%s\" to \"%s\" because directory \"%s\" could not be created."},
    {190, "Unable to copy directory from \"%s\" to \"%s\"."},
    {200, "Unable to move file from \"%s\" to \"%s\"."},
    {210, "Unable to touch file \"%s\"."},
    {220, "Unable to obtain temporary directory."},
    {230, "Unable to create temporary file name."},
    {240, "Unable to obtain current directory."},
    {250, "Unable to set current directory to \"%s\"."},
    {260, "Unable to lookup file \"%s\" because cannot obtain current directory."},
    {270, "Unable to lookup file \"%s\"."},
    {280, "Unable to lookup file \"%s\" because cannot obtain system directory."},
    {290, "Unable to lookup file."},
    {300, "Can not obtain a handle to current process."},
    {310, "Can not obtain the directory location of the running process."},
    {320, "Can not create a backup file of \"%s\" to file named \"%s\"."},
    {330, "Can not obtain system directory."},
    {340, "Can not obtain Windows directory."},
    {350, "Can not obtain file times."},
    {360, "Can not get file times for \"%s\" as file does not exist."},
    {370, "Can not get file times for \"%s\" as file cannot be openned."},
    {380, "Can not get file times for \"%s\"."},
    {390, "Can not compare file times for \"%s\" and \"%s\" because \"%s\" could not be read."},
    {0, nullptr},
};

// Holds the caller's pointer, not a copy, so the pointed-to struct must stay alive while pushes
// can run.
std::atomic<const STVsErrorModuleAccess *> g_moduleAccess{nullptr};

// The text a module's tables give for a result code, or null.
const char *TableMessage(const STVsModuleHResult *codes, const STVsModuleString *strings, HRESULT result) {
  // Takes two passes: code to string number, then number to text. For example, 0x80070057 finds id
  // 20, which gives the "E_INVALIDARG..." text. An unmatched code leaves id 0 and yields null.
  if (codes == nullptr)
    return nullptr;
  uint32_t id = 0;
  for (const STVsModuleHResult *row = codes; row->hr != 0; ++row)
    if (row->hr == result) {
      id = row->nStringId;
      break;
    }
  if (id == 0 || strings == nullptr)
    return nullptr;
  for (const STVsModuleString *row = strings; row->nId != 0; ++row)
    if (row->nId == id)
      return row->pszText;
  return nullptr;
}

// Any missing piece gives null, which makes the caller fall back to the utility tables.
const char *ModuleMessage(CVsModuleBase *module, HRESULT result) {
  const STVsErrorModuleAccess *access = g_moduleAccess.load();
  if (module == nullptr || access == nullptr || access->pfnHResultMap == nullptr ||
      access->pfnStringMap == nullptr)
    return nullptr;
  return TableMessage(access->pfnHResultMap(module), access->pfnStringMap(module), result);
}

// The utility module's text. Until the module layer says how to reach the
// utility module, its tables are the utility tables themselves.
const char *UtilsMessage(HRESULT result) {
  // Without an access struct or a utility-module hook, the local tables answer directly.
  const STVsErrorModuleAccess *access = g_moduleAccess.load();
  if (access == nullptr || access->pfnUtilsModule == nullptr)
    return TableMessage(VsGetCVsUtilsModuleHRESULTMap(), VsGetCVsUtilsModuleStringMap(), result);
  return ModuleMessage(access->pfnUtilsModule(), result);
}

// The returned copy belongs to the element that stores it and is freed in its Clear.
char *InstanceName() {
  const STVsErrorModuleAccess *access = g_moduleAccess.load();
  return access != nullptr && access->pfnInstanceName != nullptr ? access->pfnInstanceName() : nullptr;
}

}  // namespace

const STVsModuleHResult *VsGetCVsUtilsModuleHRESULTMap() { return kUtilsHResultMap; }

const STVsModuleString *VsGetCVsUtilsModuleStringMap() { return kUtilsStringMap; }

// Replaces any earlier access struct. Nothing is copied.
void VsInternalSetErrorModuleAccess(const STVsErrorModuleAccess *access) { g_moduleAccess.store(access); }

// ---- Error sinks -------------------------------------------------------------

volatile bool g_bHasLoadedErrorSink = false;

namespace {

// One link of the sink list, appended in VsInternalAddErrorSink and freed in
// VsErrorSinkProcessExit.
struct SinkNode {
  IVsErrorSink *sink;
  SinkNode *next;
};

// Built at process entry and torn down at exit; notifications read it
// without a lock.
SinkNode *g_sinks = nullptr;
// A one-way switch: only VsDisableAllErrorNotifications writes it, and it only stores true.
std::atomic<bool> g_notificationsDisabled{false};

constexpr size_t kSinkLocationSize = 12288;
// Reported by VsInternalGetErrorSinkRegistryLocation until a caller replaces it.
char g_sinkLocation[kSinkLocationSize] = "Software\\ErrorSinks\\ErrorSinks";

// Sinks are called in the order they were added. The disabled flag is read once, before the walk
// starts.
template <typename F>
void NotifySinks(F notify) {
  if (g_notificationsDisabled.load())
    return;
  for (SinkNode *node = g_sinks; node != nullptr; node = node->next)
    if (node->sink != nullptr)
      notify(node->sink);
}

}  // namespace

// Walks to the tail so that notifications follow registration order. There is no lock, so
// additions must not race with notifications.
void VsInternalAddErrorSink(IVsErrorSink *sink) {
  if (sink == nullptr)
    return;
  SinkNode *node = new SinkNode{sink, nullptr};
  SinkNode **tail = &g_sinks;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = node;
  g_bHasLoadedErrorSink = true;
}

// Always answers 0, whether or not any sink exists.
int VsOutputDebug(const char *text, const char *file, uint32_t line) {
  NotifySinks([&](IVsErrorSink *sink) { sink->NotifyDebugText(text, file, line); });
  return 0;
}

int VsOutputDebug(const wchar_t *text, const wchar_t *file, uint32_t line) {
  NotifySinks([&](IVsErrorSink *sink) { sink->NotifyDebugText(text, file, line); });
  return 0;
}

// Forwards through CVsString's conversion to const char*.
int VsOutputDebug(const CVsString &text, const char *file, uint32_t line) {
  return VsOutputDebug(static_cast<const char *>(text), file, line);
}

void VsDisableAllErrorNotifications() { g_notificationsDisabled.store(true); }

// A path must leave room for its NUL. For example, 12287 characters plus the NUL fill the
// 12288-byte buffer exactly, while 12288 characters are refused.
bool VsInternalSetErrorSinkRegistryLocation(const char *keyPath) {
  if (keyPath == nullptr)
    return false;
  size_t length = strlen(keyPath);
  if (length >= kSinkLocationSize)
    return false;
  // length + 1 also copies the terminator.
  memcpy(g_sinkLocation, keyPath, length + 1);
  return true;
}

const char *VsInternalGetErrorSinkRegistryLocation() { return g_sinkLocation; }

void VsErrorSinkProcessEntry() {
  // Loading stays off: the sink key lives in the user's own settings file, so
  // a library named there would run with the phone's rights.
}

// Empties the global list first, so any notification raised while sinks are released finds no
// sinks.
void VsErrorSinkProcessExit() {
  SinkNode *node = g_sinks;
  g_sinks = nullptr;
  while (node != nullptr) {
    SinkNode *next = node->next;
    if (node->sink != nullptr)
      node->sink->Release();  // the list owns the sink: released even when notifications are off
    delete node;
    node = next;
  }
}

// ---- Elements ----------------------------------------------------------------

using Element = CVsErrorStack::STVsErrorStackElement;

CVsErrorStack::STVsErrorStackElement::STVsErrorStackElement()
    : m_hResult(0),
      m_pszText(nullptr),
      m_eSeverity(eSeverityDefault),
      m_pszMessage(nullptr),
      m_pszInstanceName(nullptr),
      m_pszFile(nullptr),
      m_nLine(0),
      m_pNext(nullptr),
      m_nThreadId(GetCurrentThreadId()),
      m_nProcessId(GetCurrentProcessId()),
      m_nStackSerial(0) {
  GetLocalTime(&m_stTime);
}

// The severity is cast without a range check.
CVsErrorStack::STVsErrorStackElement::STVsErrorStackElement(HRESULT result, const char *text,
                                                             uint32_t severity, const char *message,
                                                             uint32_t stackSerial, const char *file,
                                                             uint32_t line)
    : m_hResult(result),
      m_pszText(VsStrDup(text)),
      m_eSeverity(static_cast<TVsErrorSeverity>(severity)),
      m_pszMessage(VsStrDup(message)),
      m_pszInstanceName(InstanceName()),
      m_pszFile(VsStrDup(file)),
      m_nLine(line),
      m_pNext(nullptr),
      m_nThreadId(GetCurrentThreadId()),
      m_nProcessId(GetCurrentProcessId()),
      m_nStackSerial(stackSerial) {
  GetLocalTime(&m_stTime);
}

CVsErrorStack::STVsErrorStackElement::~STVsErrorStackElement() { Clear(); }

void CVsErrorStack::STVsErrorStackElement::Clear() {
  _Vs_SmartFree(m_pszText);
  _Vs_SmartFree(m_pszMessage);
  _Vs_SmartFree(m_pszInstanceName);
  _Vs_SmartFree(m_pszFile);
}

namespace {

// 32 bytes: four 32-bit words (16) plus the eight 16-bit SYSTEMTIME words (16).
constexpr size_t kElementFixedTail = 32;  // line, thread, process, serial, SYSTEMTIME

// An absent text costs its flag byte only. A present one costs flag, 4-byte length, characters and
// NUL; for example, "abc" gives 1 + 4 + 3 + 1 = 9.
size_t TextCount(const char *text) { return text == nullptr ? 1 : 1 + 4 + strlen(text) + 1; }

void Put32(unsigned char *&p, uint32_t v) {
  memcpy(p, &v, 4);
  p += 4;
}

// The stored length counts the NUL, so the reader can reject 0.
void PutText(unsigned char *&p, const char *text) {
  *p++ = text != nullptr ? 1 : 0;
  if (text == nullptr)
    return;
  uint32_t n = static_cast<uint32_t>(strlen(text) + 1);
  Put32(p, n);
  memcpy(p, text, n);
  p += n;
}

// A bounded reader: every read is checked against what remains.
struct Reader {
  // The current position and how many bytes remain. Every successful Get advances one and shrinks
  // the other.
  const unsigned char *p;
  size_t left;

  bool Get8(uint8_t *v) {
    if (left < 1)
      return false;
    *v = *p++;
    --left;
    return true;
  }
  bool Get32(uint32_t *v) {
    if (left < 4)
      return false;
    memcpy(v, p, 4);
    p += 4;
    left -= 4;
    return true;
  }
  // A present-flag, then length (with the NUL) and text; wide texts are
  // converted to UTF-8. *out is a VsAlloc block or null.
  bool GetText(bool wide, char **out) {
    *out = nullptr;
    uint8_t present;
    if (!Get8(&present))
      return false;
    if (present == 0)
      return true;
    uint32_t n;
    // A length of 0 is refused because every stored length includes the terminator.
    if (!Get32(&n) || n == 0)
      return false;
    size_t unit = wide ? 4 : 1;
    // Dividing instead of multiplying keeps n * unit from overflowing. For example, with left 10
    // and wide n 3, 10 / 4 = 2 < 3, so the text is refused.
    if (n > left / unit)
      return false;
    size_t bytes = static_cast<size_t>(n) * unit;
    if (wide) {
      wchar_t *text = static_cast<wchar_t *>(VsAlloc(bytes));
      if (text == nullptr)
        return false;
      memcpy(text, p, bytes);
      // Forces a terminator, so data without one cannot run past the copy.
      text[n - 1] = 0;
      *out = VsConvertToCHAR(text);
      _Vs_SmartFree(text);
    } else {
      char *text = static_cast<char *>(VsAlloc(bytes));
      if (text == nullptr)
        return false;
      memcpy(text, p, bytes);
      text[n - 1] = '\0';
      *out = text;
    }
    p += bytes;
    left -= bytes;
    // A failed wide conversion leaves *out null, so the read fails even though the bytes were
    // consumed.
    return *out != nullptr;
  }
};

}  // namespace

// 4 (result) + 1 (width flag) + texts + 4 (severity) + fixed tail. An element with no texts takes
// 4 + 1 + 1 + 4 + 1 + 1 + 1 + 32 = 45 bytes.
size_t CVsErrorStack::STVsErrorStackElement::GetMarshalCount() const {
  return 4 + 1 + TextCount(m_pszText) + 4 + TextCount(m_pszMessage) + TextCount(m_pszInstanceName) +
         TextCount(m_pszFile) + kElementFixedTail;
}

// The buffer needs GetMarshalCount() bytes. The field order here must match Unmarshal's reads.
unsigned char *CVsErrorStack::STVsErrorStackElement::Marshal(unsigned char *buffer) const {
  unsigned char *p = buffer;
  Put32(p, static_cast<uint32_t>(m_hResult));
  *p++ = 0;  // 8-bit texts
  PutText(p, m_pszText);
  Put32(p, static_cast<uint32_t>(m_eSeverity));
  PutText(p, m_pszMessage);
  PutText(p, m_pszInstanceName);
  PutText(p, m_pszFile);
  Put32(p, m_nLine);
  Put32(p, m_nThreadId);
  Put32(p, m_nProcessId);
  Put32(p, m_nStackSerial);
  // The time is stored as eight 16-bit words in this fixed order, which Unmarshal reads back in
  // the same order.
  const WORD words[8] = {m_stTime.wYear,   m_stTime.wMonth,  m_stTime.wDayOfWeek, m_stTime.wDay,
                         m_stTime.wHour,   m_stTime.wMinute, m_stTime.wSecond,    m_stTime.wMilliseconds};
  memcpy(p, words, sizeof words);
  return p + sizeof words;
}

const unsigned char *CVsErrorStack::STVsErrorStackElement::Unmarshal(const unsigned char *buffer,
                                                                      size_t length) {
  // Drops the old texts before reading, so a failed read leaves nothing from before.
  Clear();
  if (buffer == nullptr)
    return nullptr;
  Reader r{buffer, length};
  uint32_t result, severity;
  uint8_t width;
  char *text = nullptr, *message = nullptr, *instance = nullptr, *file = nullptr;
  // The chain stops at the first short read. The final check reserves the fixed tail, so the
  // unchecked reads below stay inside length.
  bool ok = r.Get32(&result) && r.Get8(&width) && r.GetText(width != 0, &text) && r.Get32(&severity) &&
            r.GetText(width != 0, &message) && r.GetText(width != 0, &instance) &&
            r.GetText(width != 0, &file) && r.left >= kElementFixedTail;
  // Frees whatever texts were read before the failure.
  if (!ok) {
    _Vs_SmartFree(text);
    _Vs_SmartFree(message);
    _Vs_SmartFree(instance);
    _Vs_SmartFree(file);
    return nullptr;
  }
  m_hResult = static_cast<HRESULT>(result);
  m_eSeverity = static_cast<TVsErrorSeverity>(severity);
  m_pszText = text;
  m_pszMessage = message;
  m_pszInstanceName = instance;
  m_pszFile = file;
  // These results are not checked because the tail was already found to be present.
  r.Get32(&m_nLine);
  r.Get32(&m_nThreadId);
  r.Get32(&m_nProcessId);
  r.Get32(&m_nStackSerial);
  WORD words[8];
  memcpy(words, r.p, sizeof words);
  m_stTime = SYSTEMTIME{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
  return r.p + sizeof words;
}

// ---- Stacks ------------------------------------------------------------------

namespace {
// Pre-incremented in the constructor, so the first stack gets serial 1.
std::atomic<uint32_t> g_stackSerial{0};
}

CVsErrorStack::STVsErrorStackElement &CVsErrorStack::Dummy() {
  // Never destroyed: queries may run while other static objects go away.
  static Element *dummy = new Element();
  return *dummy;
}

// Made while the process starts, so it carries the main thread's id.
CVsErrorStack::STVsErrorStackElement &CVsErrorStack::m_stDummy = CVsErrorStack::Dummy();

// The thread and process ids are those of the constructing thread until AttachedToThread refreshes
// them.
CVsErrorStack::CVsErrorStack()
    : m_nCount(0),
      m_pFirst(nullptr),
      m_nThreadId(GetCurrentThreadId()),
      m_nProcessId(GetCurrentProcessId()),
      m_nSerial(++g_stackSerial) {}

CVsErrorStack::~CVsErrorStack() { Purge(); }

// Detaches the list before deleting it, so the stack is already empty while elements are
// destroyed.
void CVsErrorStack::Purge() {
  Element *e = m_pFirst;
  m_pFirst = nullptr;
  m_nCount = 0;
  while (e != nullptr) {
    Element *next = e->m_pNext;
    delete e;
    e = next;
  }
}

// A linear walk from the oldest element; index count - 1 is the newest.
const CVsErrorStack::STVsErrorStackElement &CVsErrorStack::operator[](uint32_t index) const {
  if (index >= m_nCount)
    return Dummy();
  const Element *e = m_pFirst;
  while (index-- > 0 && e != nullptr)
    e = e->m_pNext;
  return e != nullptr ? *e : Dummy();
}

// On an empty stack, m_nCount - 1 wraps to 0xFFFFFFFF, which is out of range, so Dummy answers
// with result 0 and severity 1.
HRESULT CVsErrorStack::GetLastResult() const { return (*this)[m_nCount - 1].m_hResult; }

uint32_t CVsErrorStack::GetLastSeverity() const { return (*this)[m_nCount - 1].m_eSeverity; }

// Takes ownership. Clearing m_pNext keeps an element taken from another list from dragging its old
// successors along.
void CVsErrorStack::AdoptElement(STVsErrorStackElement *element) {
  if (element == nullptr)
    return;
  element->m_pNext = nullptr;
  Element **tail = &m_pFirst;
  while (*tail != nullptr)
    tail = &(*tail)->m_pNext;
  *tail = element;
  ++m_nCount;
}

void CVsErrorStack::AttachedToThread() {
  m_nThreadId = GetCurrentThreadId();
  m_nProcessId = GetCurrentProcessId();
}

// 16 bytes of header: count, thread id, process id and serial.
size_t CVsErrorStack::GetMarshalCount() const {
  size_t count = 16;
  for (const Element *e = m_pFirst; e != nullptr; e = e->m_pNext)
    count += e->GetMarshalCount();
  return count;
}

unsigned char *CVsErrorStack::Marshal(unsigned char *buffer) const {
  unsigned char *p = buffer;
  Put32(p, m_nCount);
  Put32(p, m_nThreadId);
  Put32(p, m_nProcessId);
  Put32(p, m_nSerial);
  for (const Element *e = m_pFirst; e != nullptr; e = e->m_pNext)
    p = e->Marshal(p);
  return p;
}

// The element count comes from the data. Each element is bounded by the bytes left (end - p), and
// any failure empties the stack again. The stored thread id, process id and serial replace this
// stack's own.
const unsigned char *CVsErrorStack::Unmarshal(const unsigned char *buffer, size_t length) {
  Purge();
  if (buffer == nullptr)
    return nullptr;
  Reader r{buffer, length};
  uint32_t count, thread, process, serial;
  if (!r.Get32(&count) || !r.Get32(&thread) || !r.Get32(&process) || !r.Get32(&serial))
    return nullptr;
  m_nThreadId = thread;
  m_nProcessId = process;
  m_nSerial = serial;
  const unsigned char *p = r.p;
  const unsigned char *end = buffer + length;
  for (uint32_t i = 0; i < count; ++i) {
    Element *e = new Element();
    const unsigned char *next = e->Unmarshal(p, static_cast<size_t>(end - p));
    if (next == nullptr) {
      delete e;
      Purge();
      return nullptr;
    }
    AdoptElement(e);
    p = next;
  }
  return p;
}

// ---- Per-thread stacks -------------------------------------------------------

namespace {

// The slot of the thread stacks: 0 while none is allocated, else the number of
// the current allocation; a thread's holder from an older allocation reads as
// empty.
std::atomic<uint32_t> g_stackSlot{0};
// Counts allocations ever made, so that each ProcessEntry gets a fresh slot number.
std::atomic<uint32_t> g_lastStackSlot{0};

void NotifyPurge(const CVsErrorStack *stack) {
  NotifySinks([&](IVsErrorSink *sink) { sink->NotifyPurge(stack); });
}

// One per thread. Its destructor runs at thread exit.
struct ThreadStackHolder {
  uint32_t slot = 0;
  CVsErrorStack *stack = nullptr;

  // The thread's stack in the current slot, or null; a stack from an older
  // slot is dropped.
  CVsErrorStack *Get() {
    // A slot mismatch means the stack predates the current allocation, for example slot 1 after
    // exit and a new entry set slot 2. Such a stack is deleted without a purge notice.
    uint32_t current = g_stackSlot.load(std::memory_order_acquire);
    if (stack != nullptr && slot != current) {
      delete stack;
      stack = nullptr;
    }
    slot = current;
    return stack;
  }
  // The caller now owns the returned stack, and the holder forgets it.
  CVsErrorStack *Take() {
    CVsErrorStack *s = Get();
    stack = nullptr;
    return s;
  }
  // A thread that ends without VsErrorStackThreadEnd still hands its story on.
  ~ThreadStackHolder() {
    if (CVsErrorStack *s = Take()) {
      NotifyPurge(s);
      delete s;
    }
  }
};

thread_local ThreadStackHolder t_stack;

}  // namespace

// Creates the stack lazily. With nothrow, a failed allocation gives null, and pushes are then
// silently dropped. AttachedToThread refreshes the ids on every call.
CVsErrorStack *VsGetThreadErrorStack() {
  if (g_stackSlot.load(std::memory_order_acquire) == 0)
    return nullptr;
  CVsErrorStack *stack = t_stack.Get();
  if (stack == nullptr) {
    stack = new (std::nothrow) CVsErrorStack();
    if (stack == nullptr)
      return nullptr;
    t_stack.stack = stack;
  }
  stack->AttachedToThread();
  return stack;
}

// Sinks are told before the purge, so they still see the elements.
void VsPurgeErrorStack() {
  if (g_stackSlot.load(std::memory_order_acquire) == 0)
    return;
  if (CVsErrorStack *stack = t_stack.Get()) {
    NotifyPurge(stack);
    stack->Purge();
  }
}

// Only the pointer is cleared; the holder keeps its slot.
CVsErrorStack *VsAdoptThreadErrorStack() {
  CVsErrorStack *stack = VsGetThreadErrorStack();
  if (stack != nullptr)
    t_stack.stack = nullptr;
  return stack;
}

// Returning early when the same stack is given keeps it from being deleted and then installed. A
// null stack just removes the current one.
void VsAdoptThreadErrorStack(CVsErrorStack *stack) {
  if (g_stackSlot.load(std::memory_order_acquire) == 0)
    return;
  CVsErrorStack *current = t_stack.Get();
  if (stack != nullptr && stack == current)
    return;
  if (current != nullptr) {
    NotifyPurge(current);
    delete current;
  }
  t_stack.stack = stack;
  if (stack != nullptr)
    stack->AttachedToThread();
}

// Without a stack, the answers are 0 and eSeverityDefault.
HRESULT VsGetLastResult() {
  if (g_stackSlot.load(std::memory_order_acquire) == 0)
    return 0;
  CVsErrorStack *stack = t_stack.Get();
  return stack != nullptr ? stack->GetLastResult() : 0;
}

uint32_t VsGetLastSeverity() {
  if (g_stackSlot.load(std::memory_order_acquire) == 0)
    return CVsErrorStack::eSeverityDefault;
  CVsErrorStack *stack = t_stack.Get();
  return stack != nullptr ? stack->GetLastSeverity() : CVsErrorStack::eSeverityDefault;
}

namespace {

void ThreadEndHook() { VsErrorStackThreadEnd(); }
void ProcessExitHook() { VsErrorSinkProcessExit(); }

}  // namespace

// Does nothing while a slot is active. Each fresh slot makes holders from an earlier allocation
// drop their stacks.
void VsErrorStackProcessEntry() {
  if (g_stackSlot.load(std::memory_order_acquire) != 0)
    return;
  uint32_t slot = ++g_lastStackSlot;
  // Skips 0 on wraparound, because 0 means no allocation.
  if (slot == 0)
    slot = ++g_lastStackSlot;
  g_stackSlot.store(slot, std::memory_order_release);
  VsInternal_SetThreadEndHook(ThreadEndHook);
  VsInternal_SetProcessExitHook(ProcessExitHook);
}

// Ends the calling thread's stack with a purge notice to the sinks.
void VsErrorStackThreadEnd() {
  if (g_stackSlot.load(std::memory_order_acquire) == 0)
    return;
  if (CVsErrorStack *stack = t_stack.Take()) {
    NotifyPurge(stack);
    delete stack;
  }
}

// Only the calling thread's stack gets a purge notice. Other threads' stacks are deleted silently
// the next time their holder is read or destroyed, because the slot no longer matches.
void VsErrorStackProcessExit() {
  VsErrorStackThreadEnd();
  g_stackSlot.store(0, std::memory_order_release);
}

// A result of -1 inherits the newest element's result, and severity 0 inherits its severity. With
// purgeFirst those fall back to the empty-stack defaults 0 and 1, because the purge comes first.
void VsNewErrorStackElement(bool purgeFirst, HRESULT result, const char *text, uint32_t severity,
                            CVsModuleBase *module, const char *file, uint32_t line) {
  if (purgeFirst)
    VsPurgeErrorStack();
  CVsErrorStack *stack = VsGetThreadErrorStack();
  if (stack == nullptr)
    return;
  if (result == -1)
    result = stack->GetLastResult();
  if (severity == 0)
    severity = stack->GetLastSeverity();
  const char *message = ModuleMessage(module, result);
  if (message == nullptr)
    message = UtilsMessage(result);
  char *system = nullptr;
  // The facility is bits 16 to 26. For example, 0x80070005 gives (0x8007 & 0x7FF) = 7, which is
  // Win32, and its code is 5.
  if (message == nullptr && VS_HRESULT_FACILITY(result) == VS_FACILITY_WIN32) {
    // The platform's text for the Win32 error; this layer has none.
    char *buffer = nullptr;
    DWORD n = FormatMessage(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                FORMAT_MESSAGE_FROM_SYSTEM,
                            nullptr, VS_HRESULT_CODE(result), 0x400, reinterpret_cast<LPSTR>(&buffer), 0,
                            nullptr);
    // The copy lets LocalFree release the system buffer. A failed lookup still gives an empty,
    // non-null message.
    system = VsStrDup(n != 0 && buffer != nullptr ? buffer : "");
    if (buffer != nullptr)
      LocalFree(buffer);
    message = system;
  }
  // The element copies the message, so the system copy can be freed right after.
  Element *element = new Element(result, text, severity, message, stack->GetSerial(), file, line);
  _Vs_SmartFree(system);
  // Sinks see the element before it is appended, so the stack's count does not yet include it.
  NotifySinks([&](IVsErrorSink *sink) { sink->NotifyNewElement(element); });
  stack->AdoptElement(element);
}

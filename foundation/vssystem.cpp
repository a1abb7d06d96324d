/*
 * Supplies the heap behind VsAlloc, the safe_ C functions and the replaced global operator new and
 * delete: each block carries a 16-byte header before the caller's bytes. While the library is
 * initialised, each thread can keep a linked list of the blocks it allocated with recording on,
 * chained through those headers. VsUtilsInitialize sets a generation number and
 * VsUtilsUninitialize clears it, and a change of generation makes every thread's old list read as
 * empty. The remaining helpers stand alone: UTF-8 decoding and encoding for the narrow-wide
 * conversions, a millisecond clock on the performance counter, calendar time through FILETIME
 * arithmetic, random bytes from the system source, and byte swapping.
 */
#include "foundation/vssystem.h"

#include "portability/syscalls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

// ---- Heap ------------------------------------------------------------------

namespace {

// Sits right before each pointer VsAlloc returns: header + 1 is the caller's block, and block - 1
// gets back to the header, as VsAllocSize and UnrecordBlock do.
struct BlockHeader {
  BlockHeader *next;  // link of the thread's memory-use list; null otherwise
  size_t size;        // the caller's size
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps 16-byte alignment");
// At the largest accepted size, header plus caller's bytes total exactly 0xFFFFFFFF, so the sum in
// BlockBytes stays within 32 bits.
static_assert(kVsMaxAllocSize + sizeof(BlockHeader) == 0xFFFFFFFFu, "size bound");

// The memory-use record of a thread. It belongs to one "slot generation":
// while the library is initialised, a generation number other than 0 is
// current; a record of an older generation reads as a fresh, empty one.
struct MemRecord {
  uint32_t generation;
  bool recording;
  BlockHeader *first;
  BlockHeader *last;
};

std::atomic<uint32_t> g_slotGeneration{0};  // 0: no slot
uint32_t g_lastGeneration = 0;              // guarded by the library lock
thread_local MemRecord t_memRecord = {0, false, nullptr, nullptr};

// Null while no generation is current, so recording calls do nothing before VsUtilsInitialize and
// after the last VsUtilsUninitialize. A record from an older generation is reset here lazily; its
// list is dropped, not freed.
MemRecord *CurrentRecord() {
  uint32_t generation = g_slotGeneration.load(std::memory_order_acquire);
  if (generation == 0)
    return nullptr;
  MemRecord *record = &t_memRecord;
  if (record->generation != generation)
    *record = MemRecord{generation, false, nullptr, nullptr};
  return record;
}

void *RecordBlock(BlockHeader *header) {
  if (header == nullptr)
    return nullptr;
  // Cleared on each pass, so a block that is not on the list has a null link, and the listed tail
  // ends the chain.
  header->next = nullptr;
  MemRecord *record = CurrentRecord();
  // Only this thread's recording flag decides; appending at last keeps the list in allocation
  // order.
  if (record != nullptr && record->recording) {
    if (record->first == nullptr)
      record->first = header;
    else
      record->last->next = header;
    record->last = header;
  }
  return header + 1;
}

BlockHeader *UnrecordBlock(void *block) {
  BlockHeader *header = static_cast<BlockHeader *>(block) - 1;
  MemRecord *record = CurrentRecord();
  if (record == nullptr || record->first == nullptr)
    return header;
  BlockHeader *previous = nullptr;
  // Linear search from the head. A block that is not on the list, such as one allocated with
  // recording off, is left alone, and its header is still returned for freeing.
  for (BlockHeader *cur = record->first; cur != nullptr; previous = cur, cur = cur->next) {
    if (cur != header)
      continue;
    if (previous == nullptr)
      record->first = cur->next;
    else
      previous->next = cur->next;
    // When the tail is removed its predecessor becomes the tail, or null once the list is empty.
    if (record->last == cur)
      record->last = previous;
    cur->next = nullptr;
    break;
  }
  return header;
}

// Rejects sizes whose header-plus-data would pass 32 bits: kVsMaxAllocSize gives a total of
// 0xFFFFFFFF, and one byte more is refused.
bool BlockBytes(size_t size, size_t *total) {
  if (size > kVsMaxAllocSize)
    return false;
  *total = size + sizeof(BlockHeader);
  return true;
}

}  // namespace

void *VsAlloc(size_t size) {
  size_t total;
  if (!BlockBytes(size, &total))
    return nullptr;
  // HEAP_ZERO_MEMORY gives the zero-filled contents; the size is written next, and RecordBlock
  // sets the link.
  BlockHeader *header = static_cast<BlockHeader *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total));
  if (header == nullptr)
    return nullptr;
  header->size = size;
  return RecordBlock(header);
}

void *VsRealloc(void *block, size_t size) {
  if (block == nullptr)
    return VsAlloc(size);
  size_t total;
  if (!BlockBytes(size, &total))
    return nullptr;
  // Taken off the list before the heap may move it, since a moved header would leave a dangling
  // link; the old size is read now for the zero fill below.
  BlockHeader *old = UnrecordBlock(block);
  size_t oldSize = old->size;
  BlockHeader *header =
      static_cast<BlockHeader *>(HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, old, total));
  if (header == nullptr) {
    // Re-enters the list at its tail, and only if recording is on at this moment.
    RecordBlock(old);  // the old block stays the caller's
    return nullptr;
  }
  // The heap does not clear what growing adds; fresh capacity must read as zero.
  if (size > oldSize)
    memset(reinterpret_cast<unsigned char *>(header + 1) + oldSize, 0, size - oldSize);
  header->size = size;
  // The new header is listed at the tail, wherever the old one stood.
  return RecordBlock(header);
}

// Takes the pointer by reference, so the caller's copy is nulled in every case, null included.
void _Vs_SmartFree(void *&block) {
  if (block != nullptr)
    HeapFree(GetProcessHeap(), 0, UnrecordBlock(block));
  block = nullptr;
}

size_t VsAllocSize(const void *block) {
  return block == nullptr ? 0 : (static_cast<const BlockHeader *>(block) - 1)->size;
}

extern "C" void *safe_malloc(size_t size) { return VsAlloc(size); }

extern "C" void *safe_calloc(size_t count, size_t size) {
  size_t total;
  // A product that wraps size_t gives null rather than a short block; VsAlloc already zero-fills,
  // so no extra clear is needed.
  if (__builtin_mul_overflow(count, size, &total))
    return nullptr;
  return VsAlloc(total);
}

extern "C" void *safe_realloc(void *block, size_t size) { return VsRealloc(block, size); }

extern "C" void safe_free(void *block) { _Vs_SmartFree(block); }

// The replaced global allocation functions. A failed allocation runs the
// new-handler and finally throws std::bad_alloc: returning null from a
// throwing operator new would run the constructor on a null pointer.
namespace {

// Each failure calls the installed new-handler, which may free memory, install another handler or
// throw; with none installed, bad_alloc is thrown. A size of 0 still gets its own header-backed
// pointer.
void *NewBlock(size_t size) {
  for (;;) {
    void *block = VsAlloc(size);
    if (block != nullptr)
      return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
      throw std::bad_alloc();
    handler();
  }
}

// Any exception from a handler, bad_alloc included, becomes null, as the nothrow forms must
// return.
void *NewBlockNoThrow(size_t size) noexcept {
  try {
    return NewBlock(size);
  } catch (...) {
    return nullptr;
  }
}

void DeleteBlock(void *block) noexcept { _Vs_SmartFree(block); }

// The alignment that VsAlloc blocks keep behind their 16-byte header.
constexpr size_t kHeapAlignment = 16;

// Over-aligned requests bypass the block header: they are released only
// through the aligned operator delete, which knows their alignment.
void *NewAligned(size_t size, std::align_val_t alignment) {
  size_t align = static_cast<size_t>(alignment);
  // Up to 16 bytes, the header block already meets the alignment, so such blocks are also freed by
  // DeleteBlock.
  if (align <= kHeapAlignment)
    return NewBlock(size);
  for (;;) {
    void *block = nullptr;
    // A zero size is raised to 1 so that posix_memalign hands out a unique pointer; the memset
    // clears only the requested bytes.
    if (size <= kVsMaxAllocSize && posix_memalign(&block, align, size == 0 ? 1 : size) == 0) {
      memset(block, 0, size);
      return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
      throw std::bad_alloc();
    handler();
  }
}

void DeleteAligned(void *block, std::align_val_t alignment) noexcept {
  // Must split at the same bound as NewAligned, because the two kinds of block are freed by
  // different functions.
  if (static_cast<size_t>(alignment) <= kHeapAlignment)
    DeleteBlock(block);
  else
    free(block);
}

}  // namespace

void *operator new(size_t size) { return NewBlock(size); }
void *operator new[](size_t size) { return NewBlock(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return NewBlockNoThrow(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return NewBlockNoThrow(size); }
void operator delete(void *block) noexcept { DeleteBlock(block); }
void operator delete[](void *block) noexcept { DeleteBlock(block); }
void operator delete(void *block, size_t) noexcept { DeleteBlock(block); }
void operator delete[](void *block, size_t) noexcept { DeleteBlock(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { DeleteBlock(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { DeleteBlock(block); }

void *operator new(size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
void *operator new[](size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  try {
    return NewAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  try {
    return NewAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *block, std::align_val_t alignment) noexcept { DeleteAligned(block, alignment); }
void operator delete[](void *block, std::align_val_t alignment) noexcept { DeleteAligned(block, alignment); }
void operator delete(void *block, size_t, std::align_val_t alignment) noexcept {
  DeleteAligned(block, alignment);
}
void operator delete[](void *block, size_t, std::align_val_t alignment) noexcept {
  DeleteAligned(block, alignment);
}
void operator delete(void *block, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  DeleteAligned(block, alignment);
}
void operator delete[](void *block, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  DeleteAligned(block, alignment);
}

void *operator new(size_t size, TVsMemSetAlloc *) {
  // Goes through the array form, which already zero-fills through VsAlloc. The language calls the
  // tagged delete below when a constructor in a tagged new-expression throws, and that delete
  // releases through the same array form.
  void *block = ::operator new[](size);
  memset(block, 0, size);
  return block;
}
void *operator new[](size_t size, TVsMemSetAlloc *) {
  void *block = ::operator new[](size);
  memset(block, 0, size);
  return block;
}
void operator delete(void *block, TVsMemSetAlloc *) noexcept {
  if (block != nullptr)
    ::operator delete[](block);
}
void operator delete[](void *block, TVsMemSetAlloc *) noexcept {
  if (block != nullptr)
    ::operator delete[](block);
}

// True when the system reports the whole process heap as valid.
bool VsHeapCheck() { return HeapValidate(GetProcessHeap(), 0, nullptr) != 0; }

void VsMemoryUsedRecordStart() {
  // Does nothing while the library is not initialised, since CurrentRecord then returns null.
  if (MemRecord *record = CurrentRecord())
    record->recording = true;
}

void VsMemoryUsedRecordStop() {
  if (MemRecord *record = CurrentRecord())
    record->recording = false;
}

void VsMemoryUsedRecordClean() {
  MemRecord *record = CurrentRecord();
  if (record == nullptr)
    return;
  BlockHeader *cur = record->first;
  // The list is detached first, so each free below finds an empty list in UnrecordBlock and skips
  // the search.
  record->first = record->last = nullptr;
  while (cur != nullptr) {
    // The link is read before the free, because it lives in the header being released.
    BlockHeader *next = cur->next;
    void *block = cur + 1;
    _Vs_SmartFree(block);
    cur = next;
  }
}

void VsMemReverseCopy(void *destination, const void *source, size_t length) {
  unsigned char *d = static_cast<unsigned char *>(destination);
  const unsigned char *s = static_cast<const unsigned char *>(source);
  // Byte i takes byte length - 1 - i: with length 4, bytes 01 02 03 04 become 04 03 02 01.
  for (size_t i = 0; i < length; ++i)
    d[i] = s[length - 1 - i];
}

// ---- Strings ---------------------------------------------------------------

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

// One code point from UTF-8. Malformed input (a stray or invalid byte, an
// overlong form, a surrogate, a value above U+10FFFF, a cut-off sequence)
// gives U+FFFD and skips the longest valid prefix, at least one byte; a NUL is
// never swallowed.
size_t VsUTF8SequenceLength(const unsigned char *p, size_t n) {
  // Lead bytes C0, C1 and F5 to FF fall to the else branch, so a two-byte form can never be
  // overlong and needs no value check below.
  unsigned char b0 = p[0];
  if (b0 < 0x80)
    return 1;
  size_t len;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
  } else {
    return 0;
  }
  // Returns 0 rather than reading past n bytes when the lead byte promises more.
  if (n < len)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  // Catches the remaining overlong forms and the surrogates; for example E0 80 80 decodes to 0,
  // below 0x800, and gives 0.
  if ((len == 3 && value < 0x800) || (len == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return len;
}

char32_t VsDecodeUTF8Char(const unsigned char *&p) {
  unsigned char b0 = *p;
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  int need;
  char32_t value;
  // Bounds for the second byte only: E0 needs A0 or more and F0 needs 90 or more, which excludes
  // overlong forms; ED stops at 9F, which excludes surrogates; F4 stops at 8F, which keeps within
  // U+10FFFF. Later bytes reset to 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    else if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    else if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    // A stray continuation byte or an invalid lead byte is skipped alone.
    ++p;
    return kReplacement;
  }
  ++p;
  for (int i = 0; i < need; ++i) {
    unsigned char b = *p;
    // p stays on the offending byte, so it is read again as the next character; a NUL fails the
    // range and so is never consumed.
    if (b < lo || b > hi)
      return kReplacement;
    value = (value << 6) | (b & 0x3F);
    ++p;
    lo = 0x80;
    hi = 0xBF;
  }
  return value;
}

// UTF-8 of one code point; a surrogate or a value above U+10FFFF becomes U+FFFD.
size_t VsEncodeUTF8Char(char32_t c, char *out) {
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF))
    c = kReplacement;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    // Example: U+00E9 gives C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

namespace {

// Null for null or "", as the string type's own conversion answers.
wchar_t *Utf8ToWide(const char *text) {
  if (text == nullptr || *text == '\0')
    return nullptr;
  size_t length = strlen(text);
  if (length >= kVsMaxAllocSize / sizeof(wchar_t))
    return nullptr;
  // Decoding never yields more code points than there are bytes, so length + 1 wide characters
  // suffice, and the zero-filled block supplies the terminator.
  wchar_t *wide = static_cast<wchar_t *>(VsAlloc((length + 1) * sizeof(wchar_t)));
  if (wide == nullptr)
    return nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  size_t n = 0;
  while (*p != 0)
    wide[n++] = static_cast<wchar_t>(VsDecodeUTF8Char(p));
  return wide;
}

char *WideToUtf8(const wchar_t *text) {
  if (text == nullptr)
    return nullptr;
  size_t length = wcslen(text);
  // Keeps length * 4 + 1 within kVsMaxAllocSize.
  if (length >= kVsMaxAllocSize / 4)
    return nullptr;
  // Each wide character encodes to at most 4 bytes; the zero-filled byte after the last one
  // written serves as the terminator.
  char *narrow = static_cast<char *>(VsAlloc(length * 4 + 1));
  if (narrow == nullptr)
    return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i)
    n += VsEncodeUTF8Char(static_cast<char32_t>(text[i]), narrow + n);
  return narrow;
}

}  // namespace

char *VsStrDup(const char *text) {
  if (text == nullptr)
    return nullptr;
  size_t length = strlen(text);
  if (length >= kVsMaxAllocSize)
    return nullptr;
  char *copy = static_cast<char *>(VsAlloc(length + 1));
  if (copy != nullptr)
    memcpy(copy, text, length + 1);
  return copy;
}

wchar_t *VsStrDup(const wchar_t *text) {
  if (text == nullptr)
    return nullptr;
  size_t length = wcslen(text);
  if (length >= kVsMaxAllocSize / sizeof(wchar_t))
    return nullptr;
  wchar_t *copy = static_cast<wchar_t *>(VsAlloc((length + 1) * sizeof(wchar_t)));
  if (copy != nullptr)
    memcpy(copy, text, (length + 1) * sizeof(wchar_t));
  return copy;
}

// The intermediate string is a VsAlloc block, so operator delete[] releases it through
// DeleteBlock. Null or empty input gives null.
wchar_t *VsConvertToWCHAR(const char *text) {
  wchar_t *converted = Utf8ToWide(text);
  wchar_t *copy = VsStrDup(converted);
  delete[] converted;
  return copy;
}

wchar_t *VsConvertToWCHAR(const wchar_t *text) { return VsStrDup(text); }

char *VsConvertToCHAR(const char *text) { return VsStrDup(text); }

char *VsConvertToCHAR(const wchar_t *text) {
  char *converted = WideToUtf8(text);
  char *copy = VsStrDup(converted);
  delete[] converted;
  return copy;
}

void VsStrDup(char *&out, const char *text) { out = VsConvertToCHAR(text); }
void VsStrDup(char *&out, const wchar_t *text) { out = VsConvertToCHAR(text); }
void VsStrDup(wchar_t *&out, const char *text) { out = VsConvertToWCHAR(text); }
void VsStrDup(wchar_t *&out, const wchar_t *text) { out = VsConvertToWCHAR(text); }

void VsAllocateString(char *&out, size_t n) {
  // The bound leaves room for the terminator; the zero-filled block reads as an empty string.
  out = n < kVsMaxAllocSize ? static_cast<char *>(VsAlloc(n + 1)) : nullptr;
}

void VsAllocateString(wchar_t *&out, size_t n) {
  out = n < kVsMaxAllocSize / sizeof(wchar_t) ? static_cast<wchar_t *>(VsAlloc((n + 1) * sizeof(wchar_t)))
                                               : nullptr;
}

// ---- Library start and stop ------------------------------------------------

namespace {

// Count of VsUtilsInitialize calls not yet matched by VsUtilsUninitialize.
std::atomic<LONG> g_lTotalInitialize{0};
std::mutex &LibraryLock() {
  // Built on first use and never deleted, so it stays usable from the destructors of other static
  // objects; LibraryGlobals calls this during static initialisation.
  static std::mutex *lock = new (std::nothrow) std::mutex;  // outlives every static object
  return *lock;
}
bool g_initialised = false;
std::atomic<void (*)()> g_processExitHook{nullptr};

}  // namespace

void VsInternal_SetProcessExitHook(void (*hook)()) { g_processExitHook.store(hook); }

namespace {
std::atomic<void (*)()> g_threadEndHook{nullptr};
}

void VsInternal_SetThreadEndHook(void (*hook)()) { g_threadEndHook.store(hook); }

// Runs the thread-end hook, then forgets this thread's memory-use list; the listed blocks are not
// freed here.
void VsInternal_EndThreadState() {
  if (void (*hook)() = g_threadEndHook.load())
    hook();
  if (g_slotGeneration.load(std::memory_order_acquire) != 0)
    t_memRecord = MemRecord{0, false, nullptr, nullptr};
}

LONG VsUtilsInitialize() {
  // Only the call that takes the count from 0 to 1 sets up a generation; each call returns the
  // count as it stood before.
  LONG count = ++g_lTotalInitialize;
  if (count != 1)
    return count - 1;
  std::lock_guard<std::mutex> guard(LibraryLock());
  uint32_t generation = ++g_lastGeneration;
  // Generation 0 means no library, so a wrapped counter skips it.
  if (generation == 0)
    generation = ++g_lastGeneration;
  // Release pairs with the acquire in CurrentRecord, so a thread that sees the new generation
  // resets any record of an earlier one.
  g_slotGeneration.store(generation, std::memory_order_release);
  g_initialised = true;
  return 0;
}

DWORD VsUtilsUninitialize() {
  // Only the call that brings the count to 0 tears down; other calls return the remaining count.
  LONG count = --g_lTotalInitialize;
  if (count != 0)
    return static_cast<DWORD>(count);
  // The hook runs before the lock is taken and before the generation is cleared, so it can call
  // VsInternal_IsInitialized without deadlock and still sees true.
  if (void (*hook)() = g_processExitHook.load())
    hook();
  std::lock_guard<std::mutex> guard(LibraryLock());
  g_initialised = false;
  // Only the calling thread's record is reset here; other threads' records are left behind, and
  // CurrentRecord returns null from now on.
  t_memRecord = MemRecord{0, false, nullptr, nullptr};
  g_slotGeneration.store(0, std::memory_order_release);
  return 0xFFFFFFFFu;
}

bool VsInternal_IsInitialized() {
  std::lock_guard<std::mutex> guard(LibraryLock());
  return g_initialised;
}

// ---- Clock and time --------------------------------------------------------

namespace {

// Read once. A failed or non-positive answer falls back to 1,000,000 ticks per second, so
// VsGetClockTick never divides by zero.
int64_t ClockFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    f.QuadPart = 0;
    if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0)
      f.QuadPart = 1000000;
    return f.QuadPart;
  }();
  return frequency;
}

uint64_t &StartTick() {
  // Captured on the first call, which the LibraryGlobals constructor makes when g_library is
  // built.
  static uint64_t tick = VsGetClockTick();
  return tick;
}

}  // namespace

uint64_t VsGetClockTick() {
  LARGE_INTEGER counter;
  counter.QuadPart = 0;
  QueryPerformanceCounter(&counter);
  int64_t frequency = ClockFrequency();
  // Split the division so that the product cannot overflow 64 bits.
  int64_t seconds = counter.QuadPart / frequency;
  int64_t rest = counter.QuadPart % frequency;
  // At 1,000,000 ticks per second, a counter of 2,500,000 gives 2 seconds and 500,000 left over:
  // 2000 + 500 = 2500 ms.
  return static_cast<uint64_t>(seconds * 1000 + rest * 1000 / frequency);
}

uint64_t VsGetStartClockTick() { return StartTick(); }

DWORD VsGetOS() {
  static const DWORD os = 8;
  return os;
}

LONG VsInterlockedIncrement(volatile LONG *value) {
  // Returns the value after the change, with sequentially consistent ordering.
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG VsInterlockedDecrement(volatile LONG *value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

namespace {

int64_t FileTimeValue(const FILETIME &f) {
  // Joins the two 32-bit halves into one count of 100-nanosecond intervals.
  return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

// Fields in SYSTEMTIME order: year, month, weekday, day, hour, minute, second, milliseconds.
const SYSTEMTIME kEpoch1970 = {1970, 1, 4, 1, 0, 0, 0, 0};

}  // namespace

int64_t VsTime(bool local) {
  SYSTEMTIME now;
  if (local)
    GetLocalTime(&now);
  else
    GetSystemTime(&now);
  FILETIME nowFile, epochFile;
  if (!SystemTimeToFileTime(&now, &nowFile) || !SystemTimeToFileTime(&kEpoch1970, &epochFile))
    return 0;
  // The FILETIME difference is in 100 ns units, so dividing by 10,000,000 gives whole seconds; 0
  // when either conversion fails.
  return (FileTimeValue(nowFile) - FileTimeValue(epochFile)) / 10000000;
}

bool VsInternal_TimeToText(uint32_t seconds, char *out, size_t size) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (out == nullptr || size == 0)
    return false;
  out[0] = '\0';
  FILETIME start, epoch;
  const SYSTEMTIME kEpoch1601 = {1601, 1, 1, 1, 0, 0, 0, 0};
  if (!SystemTimeToFileTime(&kEpoch1601, &start) || !SystemTimeToFileTime(&kEpoch1970, &epoch))
    return false;
  // Seconds from 1601 to 1970 as the system converts them; adding the caller's seconds and scaling
  // by 10,000,000 gives a FILETIME counted from 1601.
  int64_t offset = (FileTimeValue(epoch) - FileTimeValue(start)) / 10000000;
  uint64_t value = static_cast<uint64_t>(offset + seconds) * 10000000u;
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(value);
  file.dwHighDateTime = static_cast<DWORD>(value >> 32);
  SYSTEMTIME s;
  if (!FileTimeToSystemTime(&file, &s))
    return false;
  // Out-of-range fields print as empty text instead of indexing past the tables.
  const char *day = s.wDayOfWeek < 7 ? kDays[s.wDayOfWeek] : "";
  const char *month = s.wMonth >= 1 && s.wMonth <= 12 ? kMonths[s.wMonth - 1] : "";
  snprintf(out, size, "%s %s %2d %2d:%2d:%2d %4d\n", day, month, s.wDay, s.wHour, s.wMinute, s.wSecond,
           s.wYear);
  return true;
}

// ---- Random numbers and GUIDs ----------------------------------------------

CVsRandom::CVsRandom() : m_hProvider(0) {
  // The context is only held and released; GetRandom draws from VsSysRandomBytes. A failed acquire
  // leaves m_hProvider at 0, which the destructor skips.
  HCRYPTPROV provider = 0;
  if (CryptAcquireContext(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
    m_hProvider = static_cast<uint32_t>(provider);
}

CVsRandom::~CVsRandom() {
  if (m_hProvider != 0)
    CryptReleaseContext(m_hProvider, 0);
  m_hProvider = 0;
}

// Every byte comes from the kernel's source: tags, Call-IDs, nonces and GUIDs
// must not be guessable from the start time, so there is no clock-seeded
// fallback.
BOOL CVsRandom::GetRandom(unsigned char *buffer, size_t length) {
  if (buffer == nullptr)
    return 0;
  // A failing source aborts the process, so FALSE is returned only for a null buffer.
  if (!VsSysRandomBytes(buffer, length)) {
    fprintf(stderr, "fenwa: the system's random source failed\n");
    abort();
  }
  return 1;
}

namespace {

// The constructor makes the lock, the clock frequency and the start tick exist as soon as
// g_library is constructed, and seeds rand() from the clock.
struct LibraryGlobals {
  CVsRandom random;
  LibraryGlobals() {
    LibraryLock();
    ClockFrequency();
    StartTick();
    // rand() serves jitter only; it is seeded as the components expect.
    srand(static_cast<unsigned>(VsGetClockTick() & 0xFFFFFFFFu));
  }
};

LibraryGlobals g_library;

}  // namespace

void VsRandom(unsigned char *buffer, size_t length) { g_library.random.GetRandom(buffer, length); }

uint32_t VsRandom(uint32_t high, uint32_t low) {
  uint32_t range = high - low;
  // The range excludes high itself: (10, 4) gives 4 to 9. A range of 0 or 1 returns low without
  // drawing bytes.
  if (range <= 1)
    return low;
  unsigned char bytes[4];
  VsRandom(bytes, sizeof bytes);
  // The four bytes are joined lowest byte first into one 32-bit value.
  uint32_t r = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return low + r % range;
}

HRESULT VsCreateGUID(_GUID &guid) {
  VsRandom(reinterpret_cast<unsigned char *>(&guid), sizeof guid);
  // The returned HRESULT is that of CoCreateGuid, which writes into the same GUID.
  return CoCreateGuid(&guid);
}

// ---- Byte order ------------------------------------------------------------

void VsHostToNetworkByteOrder(unsigned char *destination, const unsigned char *source, size_t n) {
  // Null pointers or an n of 0 leave the destination untouched. The bytes are reversed, so the
  // same call converts in either direction.
  if (destination == nullptr || source == nullptr || n == 0)
    return;
  VsMemReverseCopy(destination, source, n);
}

void VsNetworkByteOrderToHost(unsigned char *destination, const unsigned char *source, size_t n) {
  VsHostToNetworkByteOrder(destination, source, n);
}

// Swaps the two bytes in every case: 0x1234 becomes 0x3412.
unsigned short VsHostToNetworkByteOder(unsigned short value) { return __builtin_bswap16(value); }

short VsHostToNetworkByteOder(short value) {
  return static_cast<short>(__builtin_bswap16(static_cast<uint16_t>(value)));
}

short VsNetworkByteOrderToHost(short value) { return VsHostToNetworkByteOder(value); }

int VsHostToNetworkByteOder(int value) {
  return static_cast<int>(__builtin_bswap32(static_cast<uint32_t>(value)));
}

int VsNetworkByteOrderToHost(int value) { return VsHostToNetworkByteOder(value); }

uint32_t VsNetworkByteOrderToHost(uint32_t value) { return __builtin_bswap32(value); }

unsigned long long VsNetworkByteOrderToHost(unsigned long long value) { return __builtin_bswap64(value); }

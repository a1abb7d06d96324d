// CVsString storage, sharing, construction, assignment, concatenation,
// comparison and element access.
#include "foundation/vsstring.h"

#include "foundation/vsascii.h"
#include "foundation/vssystem.h"

#include <climits>
#include <clocale>
#include <locale.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

typedef CVsString::STVsStringData Header;

// Spare bytes behind the capacity, kept zero.
constexpr size_t kSpare = 4;

// The header every empty string reads. Never written through.
struct StaticHeader {
  Header header;
  char text[kSpare];
};
// Built once, on first use: zeroed, then Init gives one reference, zero lengths, stale wide state,
// and a NUL in text[] right behind the header.
StaticHeader &TheStaticHeader() {
  static StaticHeader s = [] {
    StaticHeader h;
    std::memset(&h, 0, sizeof h);
    h.header.Init();
    return h;
  }();
  return s;
}

// Returned by the wide conversion when a string has no block or its text gives no wide copy.
const wchar_t kEmptyWide[1] = {0};

// Bytes of a block holding capacity text bytes.
size_t BlockSize(size_t capacity) { return sizeof(Header) + capacity + kSpare; }

// True when p lies anywhere in the block, from header through spare bytes; callers use it to spot
// a source text inside this string's own block, which a realloc or free could move or release.
bool PointsInto(const char *p, const Header *h) {
  if (!p || !h)
    return false;
  const char *start = reinterpret_cast<const char *>(h);
  return p >= start && p < start + BlockSize(h->nAllocLength);
}

}  // namespace

namespace {
// Target of element access out of range; never written.
char CVsSafeCHAR_dummy = 0;
}  // namespace

CVsSafeCHAR &CVsSafeCHAR::operator=(char c) {
  // A write aimed at the dummy is dropped, and NUL is refused so the text never ends before its
  // recorded length.
  if (c != 0 && m_p != &CVsSafeCHAR_dummy)
    *m_p = c;
  return *this;
}

// ---- header ------------------------------------------------------------------

void CVsString::STVsStringData::Init() {
  nRefs = 1;
  nAllocLength = 0;
  nDataLength = 0;
  bStale = true;
  pWide = nullptr;
  data()[0] = 0;
}

void CVsString::STVsStringData::Destroy() {
  nRefs = 0;
  nAllocLength = 0;
  nDataLength = 0;
  data()[0] = 0;
  delete[] pWide;
  pWide = nullptr;
}

const CVsString::STVsStringData *CVsString::SafeGetData() const {
  return m_pchData ? GetData() : &TheStaticHeader().header;
}

// Picks a step by length band and rounds up, adding 1 for the NUL: length 10 uses step 8 and gives
// 17, length 100 uses step 64 and gives 129, length 0 gives 1.
size_t CVsString::RoundedCapacity(size_t length) {
  static const struct {
    size_t limit, step;
  } kSteps[] = {{64, 8}, {256, 64}, {1024, 256}, {0xFFFFFFFFu, 1024}};
  size_t step = 1024;
  for (const auto &s : kSteps) {
    if (length <= s.limit) {
      step = s.step;
      break;
    }
  }
  return (length + step - 1) / step * step + 1;
}

// ---- sharing -------------------------------------------------------------------

void CVsString::InternalClean() {
  // Drops this string's reference; the last one frees the wide copy and the block. The string
  // always ends blockless, which reads as "".
  Header *h = GetData();
  if (!h)
    return;
  if (h->nRefs > 1) {
    --h->nRefs;
  } else {
    h->Destroy();
    void *block = h;
    _Vs_SmartFree(block);
  }
  m_pchData = nullptr;
}

void CVsString::InternalRef(const CVsString &other) {
  // Without this check InternalClean could free the shared block before its count was raised.
  if (other.m_pchData == m_pchData)
    return;
  InternalClean();
  if (Header *h = other.GetData()) {
    ++h->nRefs;
    m_pchData = other.m_pchData;
  }
}

void CVsString::InternalMakeUnique() {
  Header *h = GetData();
  if (!h || h->nRefs == 0)
    return;
  // Every caller is about to write, so the wide copy is marked stale even when the block is not
  // shared.
  h->bStale = true;
  if (h->nRefs == 1)
    return;
  Header *n = static_cast<Header *>(VsAlloc(BlockSize(h->nAllocLength)));
  // The shared block loses this reference before the copy is checked; a failed allocation leaves
  // this string empty, and callers test m_pchData afterwards.
  --h->nRefs;
  m_pchData = nullptr;
  if (!n)
    return;
  n->nRefs = 1;
  n->nAllocLength = h->nAllocLength;
  n->nDataLength = h->nDataLength;
  n->bStale = true;
  n->pWide = nullptr;
  std::memcpy(n->data(), h->data(), strnlen(h->data(), h->nAllocLength));
  SetData(n);
}

// A fresh block with a recorded length of 0; its text bytes are left for the caller to write.
bool CVsString::InternalAllocateBlock(size_t length) {
  size_t capacity = RoundedCapacity(length);
  Header *n = static_cast<Header *>(VsAlloc(BlockSize(capacity)));
  if (!n)
    return false;
  n->nRefs = 1;
  n->nAllocLength = static_cast<uint32_t>(capacity);
  n->nDataLength = 0;
  n->bStale = true;
  n->pWide = nullptr;
  SetData(n);
  return true;
}

bool CVsString::InternalAllocateLength(size_t length) {
  // An oversized request empties the string. Otherwise a block of 17 asked for 100 bytes is
  // reallocated to 129 and zeroed from byte 17 to its end.
  if (length > kMaxLength) {
    InternalClean();
    return false;
  }
  size_t capacity = RoundedCapacity(length);
  InternalMakeUnique();
  Header *h = GetData();
  if (!h) {
    // A blockless string asked for 0 bytes stays blockless.
    if (length == 0)
      return true;
    return InternalAllocateBlock(length);
  }
  if (h->nAllocLength < capacity) {
    size_t old = h->nAllocLength;
    Header *n = static_cast<Header *>(VsRealloc(h, BlockSize(capacity)));
    if (!n) {
      InternalClean();
      return false;
    }
    // Grown capacity must read as NUL, whatever the heap left there.
    std::memset(n->data() + old, 0, capacity + kSpare - old);
    n->nAllocLength = static_cast<uint32_t>(capacity);
    n->nDataLength = static_cast<uint32_t>(length);
    n->nRefs = 1;
    SetData(n);
    h = n;
  }
  // When the block is already big enough nDataLength is left as it was, so callers set it after
  // writing the text.
  h->data()[length] = 0;
  return true;
}

// Unlike InternalAllocateLength this can shrink: the block becomes exactly
// RoundedCapacity(length), and length 0 frees it.
bool CVsString::InternalAllocateLengthTrim(size_t length) {
  if (length > kMaxLength) {
    InternalClean();
    return false;
  }
  InternalMakeUnique();
  Header *h = GetData();
  if (!h) {
    if (length == 0)
      return true;
    return InternalAllocateBlock(length);
  }
  if (length == 0) {
    InternalClean();
    return true;
  }
  size_t capacity = RoundedCapacity(length);
  size_t old = h->nAllocLength;
  if (capacity != old) {
    Header *n = static_cast<Header *>(VsRealloc(h, BlockSize(capacity)));
    if (!n) {
      InternalClean();
      return false;
    }
    h = n;
    SetData(h);
  }
  // Everything from the cut on reads as NUL, including grown capacity.
  std::memset(h->data() + length, 0, capacity + kSpare - length);
  h->nAllocLength = static_cast<uint32_t>(capacity);
  h->nRefs = 1;
  // The length is found by scanning to the first NUL, so a buffer whose writer left an earlier NUL
  // records that shorter length.
  h->nDataLength = static_cast<uint32_t>(strnlen(h->data(), capacity));
  return true;
}

void CVsString::InternalSetBytes(const char *text, size_t length) {
  if (!text || length == 0) {
    InternalClean();
    return;
  }
  Header *h = GetData();
  // Fills the block in place only when it is unshared and the text is not inside it; every other
  // case builds a new string and moves it in.
  if (h && h->nRefs == 1 && !PointsInto(text, h)) {
    if (!InternalAllocateLength(length))
      return;
    std::memcpy(m_pchData, text, length);
    m_pchData[length] = 0;
    // Set here because InternalAllocateLength does not change the recorded length when the block
    // already fits.
    GetData()->nDataLength = static_cast<uint32_t>(length);
    return;
  }
  // A new block: the text may live in the block being released.
  CVsString t;
  if (!t.InternalAllocateLength(length)) {
    InternalClean();
    return;
  }
  std::memcpy(t.m_pchData, text, length);
  t.GetData()->nDataLength = static_cast<uint32_t>(length);
  *this = static_cast<CVsString &&>(t);
}

void CVsString::InternalSet(const char *text) {
  if (!text || !*text) {
    InternalClean();
    return;
  }
  InternalSetBytes(text, strlen(text));
}

void CVsString::InternalSet(const wchar_t *text) {
  if (!text) {
    InternalClean();
    return;
  }
  // An empty wide text converts to "", and InternalSet then clears the string.
  char *utf8 = VsUnicodeToUTF8(text);
  InternalSet(utf8);
  delete[] utf8;
}

// ---- construction ---------------------------------------------------------------

CVsString::CVsString(const char *text) : m_pchData(nullptr) { InternalSet(text); }

CVsString::CVsString(const unsigned char *text) : m_pchData(nullptr) {
  InternalSet(reinterpret_cast<const char *>(text));
}

CVsString::CVsString(const wchar_t *text) : m_pchData(nullptr) { InternalSet(text); }

CVsString::CVsString(const char *text, int count) : m_pchData(nullptr) {
  // count is an upper bound; a NUL inside it ends the copy early.
  if (text && count > 0)
    InternalSetBytes(text, strnlen(text, static_cast<size_t>(count)));
}

CVsString::CVsString(const wchar_t *text, int count) : m_pchData(nullptr) {
  if (!text || count <= 0)
    return;
  size_t n = wcsnlen(text, static_cast<size_t>(count));
  // Zero-filled, so the copy ends with NUL after the n characters taken.
  wchar_t *copy = new (std::nothrow) wchar_t[n + 1]();
  if (!copy)
    return;
  std::wmemcpy(copy, text, n);
  InternalSet(copy);
  delete[] copy;
}

CVsString::CVsString(const CVsString &other) : m_pchData(nullptr) { InternalRef(other); }

CVsString::CVsString(const CVsString *other) : m_pchData(nullptr) {
  if (other)
    InternalRef(*other);
}

CVsString::CVsString(char ch, int count) : m_pchData(nullptr) {
  if (ch == 0 || count <= 0)
    return;
  if (!InternalAllocateLength(static_cast<size_t>(count)))
    return;
  std::memset(m_pchData, ch, static_cast<size_t>(count));
  GetData()->nDataLength = static_cast<uint32_t>(count);
}

CVsString::CVsString(wchar_t ch, int count) : m_pchData(nullptr) {
  if (ch == 0 || count <= 0)
    return;
  char one[8] = {0};
  char *p = one;
  // One code point is encoded once, into at most 4 bytes, then repeated: U+00E9 encodes to 2
  // bytes, so count 3 gives 6.
  VsUnicodeToUTF8(ch, p);
  size_t n = static_cast<size_t>(p - one);
  size_t total = n * static_cast<size_t>(count);
  if (!InternalAllocateLength(total))
    return;
  for (int i = 0; i < count; ++i)
    std::memcpy(m_pchData + n * static_cast<size_t>(i), one, n);
  GetData()->nDataLength = static_cast<uint32_t>(total);
}

namespace {
template <typename... A>
void SetPrinted(CVsString &s, const char *format, A... args) {
  // Output longer than 63 bytes is cut to fit; a failed or empty print leaves the string
  // unchanged.
  char buffer[64];
  int n = snprintf(buffer, sizeof buffer, format, args...);
  if (n > 0)
    s = buffer;
}
}  // namespace

CVsString::CVsString(int value) : m_pchData(nullptr) { SetPrinted(*this, "%d", value); }
CVsString::CVsString(long value) : m_pchData(nullptr) { SetPrinted(*this, "%ld", value); }
CVsString::CVsString(long long value) : m_pchData(nullptr) { SetPrinted(*this, "%lld", value); }
CVsString::CVsString(unsigned int value) : m_pchData(nullptr) { SetPrinted(*this, "%u", value); }
CVsString::CVsString(unsigned long value) : m_pchData(nullptr) {
  SetPrinted(*this, "%lu", value);
}

CVsString::CVsString(unsigned long long value) : m_pchData(nullptr) {
  char buffer[24];
  // Digits go in backwards from the end: 305 writes 5, 0, 3. The 24 bytes hold the 20 digits of
  // the largest 64-bit value and the NUL.
  char *p = buffer + sizeof buffer;
  *--p = 0;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  InternalSet(p);
}

// Numbers print with a decimal point whatever locale the process chose, so
// texts written here read back with CVsNumeric and go into protocols as is.
CVsString::CVsString(float value) : CVsString(static_cast<double>(value)) {}
CVsString::CVsString(double value) : m_pchData(nullptr) {
  // Created once and switched in for this thread only, then the thread's previous locale is
  // restored; if creation failed, the current locale applies.
  static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  locale_t previous = c ? uselocale(c) : static_cast<locale_t>(0);
  Format("%f", value);
  if (c)
    uselocale(previous);
}
CVsString::CVsString(bool value) : m_pchData(nullptr) { InternalSet(value ? "true" : "false"); }

CVsString::CVsString(const _GUID &g) : m_pchData(nullptr) {
  // The braced form is the dashed hex inside braces, 38 characters, the form operator _GUID reads.
  CVsString hex = VsGuidToHex(g, true);
  SetPrinted(*this, "{%s}", hex.SafeGetStr());
}

CVsString VsGuidToHex(const _GUID &g, bool dashes) {
  CVsString out;
  // The output is 36 or 32 characters, well within the 64-byte print buffer.
  SetPrinted(out, dashes ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" : "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X",
             g.Data1, static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
             static_cast<unsigned>(g.Data4[0]), static_cast<unsigned>(g.Data4[1]),
             static_cast<unsigned>(g.Data4[2]), static_cast<unsigned>(g.Data4[3]),
             static_cast<unsigned>(g.Data4[4]), static_cast<unsigned>(g.Data4[5]),
             static_cast<unsigned>(g.Data4[6]), static_cast<unsigned>(g.Data4[7]));
  return out;
}

// ---- assignment -------------------------------------------------------------------

CVsString &CVsString::operator=(const CVsString &other) {
  if (this != &other)
    InternalRef(other);
  return *this;
}

CVsString &CVsString::operator=(CVsString &&other) noexcept {
  if (this != &other) {
    InternalClean();
    // Takes the block without touching its count; the source is left empty.
    m_pchData = other.m_pchData;
    other.m_pchData = nullptr;
  }
  return *this;
}

CVsString &CVsString::operator=(const CVsString *other) {
  // A null pointer clears the string.
  if (!other)
    InternalClean();
  else if (other != this)
    InternalRef(*other);
  return *this;
}

CVsString &CVsString::operator=(const char *text) {
  InternalSet(text);
  return *this;
}

CVsString &CVsString::operator=(const unsigned char *text) {
  InternalSet(reinterpret_cast<const char *>(text));
  return *this;
}

CVsString &CVsString::operator=(const wchar_t *text) {
  InternalSet(text);
  return *this;
}

CVsString &CVsString::operator=(char ch) {
  // Character 0 yields "", which InternalSet turns into an empty string.
  char one[2] = {ch, 0};
  InternalSet(one);
  return *this;
}

CVsString &CVsString::operator=(wchar_t ch) {
  wchar_t one[2] = {ch, 0};
  InternalSet(one);
  return *this;
}

// ---- concatenation -------------------------------------------------------------------

CVsString &CVsString::operator+=(const CVsString &other) {
  CVsString tail(other);  // keeps the text alive if it is this string's own
  // Nothing to keep here, so the tail's block is shared instead of copied.
  if (GetLength() == 0 && SafeGetStr()[0] == 0) {
    InternalRef(tail);
    return *this;
  }
  // Bounded by the recorded length, so bytes past it are not counted even without a NUL.
  size_t add = strnlen(tail.SafeGetStr(), static_cast<size_t>(tail.GetLength()));
  if (add == 0)
    return *this;
  return *this += tail.SafeGetStr();
}

CVsString &CVsString::operator+=(const CVsString *other) {
  if (other)
    *this += *other;
  return *this;
}

CVsString &CVsString::operator+=(const char *text) {
  if (!text || !*text)
    return *this;
  if (PointsInto(text, GetData())) {
    // Growing may move or free the block the text lives in, so it is copied first.
    CVsString copy(text);
    return *this += copy.SafeGetStr();
  }
  if (!m_pchData) {
    InternalSet(text);
    return *this;
  }
  size_t add = strlen(text);
  InternalMakeUnique();
  if (!m_pchData) {  // lost to a failed copy
    InternalSet(text);
    return *this;
  }
  // Appends at the first NUL within the capacity, not at the recorded length.
  size_t at = strnlen(m_pchData, GetData()->nAllocLength);
  // Checks that the sum fits the maximum length before adding; a failure empties the string.
  if (add > kMaxLength - at || !InternalAllocateLength(at + add)) {
    InternalClean();
    return *this;
  }
  std::memcpy(m_pchData + at, text, add);
  m_pchData[at + add] = 0;
  GetData()->nDataLength = static_cast<uint32_t>(at + add);
  return *this;
}

// ---- comparison -----------------------------------------------------------------------

int CVsString::Compare(const char *text, bool ignoreCase) const {
  const char *a = SafeGetStr();
  const char *b = text ? text : "";
  int r = ignoreCase ? VsAsciiCaseCompare(a, b) : strcmp(a, b);
  // Folds any sign result to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CVsString::Compare(const CVsString &other, bool ignoreCase) const {
  return Compare(other.SafeGetStr(), ignoreCase);
}

int CVsString::Compare(const CVsString *other, bool ignoreCase) const {
  return Compare(other ? other->SafeGetStr() : "", ignoreCase);
}

// ---- element access ----------------------------------------------------------------------

int CVsString::UnicodeGetLength() const {
  // A fresh cached wide copy is counted directly; otherwise the UTF-8 text is walked one code
  // point at a time.
  if (const wchar_t *w = GetLPCWSTRIfAvailable())
    return static_cast<int>(wcslen(w));
  const char *p = SafeGetStr();
  int n = 0;
  while (*p) {
    VsUTF8SkipUnicodeCharAndAdvanceForward(p);
    ++n;
  }
  return n;
}

char CVsString::GetAt(int index) const {
  // A negative index reads the first byte.
  if (index < 0)
    index = 0;
  if (index >= GetLength())
    return 0;
  return m_pchData[index];
}

CVsSafeCHAR CVsString::GetAt(int index) {
  if (index < 0)
    index = 0;
  // Out of range answers with the dummy before any copy is made.
  if (index >= GetLength())
    return CVsSafeCHAR(&CVsSafeCHAR_dummy);
  // Writing through the proxy needs a private block; a failed copy leaves the string empty and the
  // dummy is returned.
  InternalMakeUnique();
  if (!m_pchData)
    return CVsSafeCHAR(&CVsSafeCHAR_dummy);
  return CVsSafeCHAR(m_pchData + index);
}

void CVsString::SetAt(int index, char ch) {
  if (ch == 0)
    return;
  // Goes through the non-const GetAt, which makes the block unique and applies its range rules.
  GetAt(index) = ch;
}

wchar_t CVsString::UnicodeGetAt(int index) const {
  if (index < 0)
    index = 0;
  if (const wchar_t *w = GetLPCWSTRIfAvailable())
    return static_cast<size_t>(index) < wcslen(w) ? w[index] : 0;
  const char *p = SafeGetStr();
  for (int i = 0; i < index && *p; ++i)
    VsUTF8SkipUnicodeCharAndAdvanceForward(p);
  // Past the end the walk stops on the NUL, which decodes to 0.
  return VsUTF8ToUnicodeCharAndAdvanceForward(p);
}

void CVsString::UnicodeSetAt(int index, wchar_t ch) {
  if (index < 0)
    index = 0;
  if (ch == 0 || index >= UnicodeGetLength())
    return;
  // The whole text is converted to wide, one element replaced, and the result converted back.
  wchar_t *w = VsUTF8ToUnicode(SafeGetStr());
  if (!w)
    return;
  w[index] = ch;
  InternalSet(w);
  delete[] w;
}

CVsString::operator const wchar_t *() const {
  Header *h = GetData();
  if (!h)
    return kEmptyWide;
  // The cache sits in the block, so a const string rebuilds it when stale; an empty result returns
  // kEmptyWide and leaves it stale.
  if (h->bStale) {
    delete[] h->pWide;
    h->pWide = VsUTF8ToUnicode(h->data());
  }
  if (h->pWide) {
    h->bStale = false;
    return h->pWide;
  }
  return kEmptyWide;
}

const wchar_t *CVsString::GetLPCWSTRIfAvailable() const {
  Header *h = GetData();
  return (h && h->pWide && !h->bStale) ? h->pWide : nullptr;
}

// ---- buffers ---------------------------------------------------------------------------------

namespace {
// The "" handed out for empty buffers; never written here, so threads may
// share it.
char g_emptyBuffer[4];
}

char *CVsString::GetBuffer(int length) {
  // Zero or negative lengths, and failed allocations, return the static empty buffer; the recorded
  // length is not updated until ReleaseBuffer.
  if (length <= 0 || !InternalAllocateLength(static_cast<size_t>(length)) || !m_pchData)
    return g_emptyBuffer;
  return m_pchData;
}

char *CVsString::GetBufferSetLength(int length) {
  if (length < 0)
    length = 0;
  if (!InternalAllocateLengthTrim(static_cast<size_t>(length)) || !m_pchData)
    return g_emptyBuffer;
  return m_pchData;
}

void CVsString::ReleaseBuffer(int length) {
  InternalMakeUnique();
  Header *h = GetData();
  if (!h)
    return;
  // The last index that can hold the NUL; a block of 129 gives 128.
  size_t limit = h->nAllocLength - 1;
  // -1 takes the text up to its first NUL; a given length beyond the capacity is clamped.
  size_t cut = length < 0 ? strnlen(h->data(), limit) : static_cast<size_t>(length);
  if (cut > limit)
    cut = limit;
  h->data()[cut] = 0;
  InternalAllocateLengthTrim(cut);
}

CVsString &CVsString::Trunc(int length) {
  // A negative length keeps the current one and only fits the block to it.
  if (length < 0)
    length = GetLength();
  if (length == 0)
    InternalClean();
  else
    InternalAllocateLengthTrim(static_cast<size_t>(length));
  return *this;
}

CVsString &CVsString::UnicodeTrunc(int count) {
  if (count <= 0) {
    InternalClean();
    return *this;
  }
  const char *start = SafeGetStr();
  const char *p = start;
  // Counts code points: "aéb" with count 2 passes 1 byte for a and 2 for é, so Trunc(3).
  for (int i = 0; i < count && *p; ++i)
    VsUTF8SkipUnicodeCharAndAdvanceForward(p);
  return Trunc(static_cast<int>(p - start));
}

// ---- GUID text ------------------------------------------------------------------------------

CVsString::operator _GUID() const {
  _GUID g;
  std::memset(&g, 0, sizeof g);
  const char *t = SafeGetStr();
  // Only the braced 38-character form is read; on any mismatch the GUID comes back with the fields
  // read so far, the rest zero.
  if (strlen(t) != 38)
    return g;
  // Reads one two-digit byte at t[at]; false stops the parse.
  auto byteAt = [t](size_t at, unsigned char &out) {
    char pair[3] = {t[at], t[at + 1], 0};
    return VsHexStringToBYTE(pair, out);
  };
  if (t[0] != '{')
    return g;
  unsigned char b;
  for (size_t i = 0; i < 4; ++i) {
    if (!byteAt(1 + 2 * i, b))
      return g;
    // Digits assemble most significant first: "{12345678-" gives Data1 0x12345678.
    g.Data1 = (g.Data1 << 8) | b;
  }
  if (t[9] != '-')
    return g;
  for (size_t i = 0; i < 2; ++i) {
    if (!byteAt(10 + 2 * i, b))
      return g;
    g.Data2 = static_cast<uint16_t>((g.Data2 << 8) | b);
  }
  if (t[14] != '-')
    return g;
  for (size_t i = 0; i < 2; ++i) {
    if (!byteAt(15 + 2 * i, b))
      return g;
    g.Data3 = static_cast<uint16_t>((g.Data3 << 8) | b);
  }
  if (t[19] != '-')
    return g;
  // Data4 is filled byte by byte in text order, two bytes before the last dash and six after it.
  for (size_t i = 0; i < 2; ++i)
    if (!byteAt(20 + 2 * i, g.Data4[i]))
      return g;
  if (t[24] != '-')
    return g;
  for (size_t i = 0; i < 6; ++i)
    if (!byteAt(25 + 2 * i, g.Data4[2 + i]))
      return g;
  return g;
}

// CVsString: the UTF-8 text value of the whole system. One pointer to the
// text of a shared, reference-counted heap block (copy on write), with an
// on-demand cached wide (UTF-32) copy. Not thread-safe: a string handed to
// another thread travels as a copy or is made unique first.
#pragma once

#include "portability/win32types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

class CVsString;
class IVsStream;
class CVsModuleBase;
// The archive operators speak the stream interface's Read and Write.
typedef IVsStream CVsArchive;

// ---- UTF-8 ------------------------------------------------------------------

// Decodes one code point and advances past it. Invalid, overlong, surrogate
// and truncated sequences decode to U+FFFD and advance past their longest
// valid prefix (at least one byte). NUL decodes to 0 and advances by 1.
// A null pointer gives 0 and stays null.
wchar_t VsUTF8ToUnicodeCharAndAdvanceForward(const char *&text);
// Advances past one sequence as the decoder would; returns the new pointer.
const char *VsUTF8SkipUnicodeCharAndAdvanceForward(const char *&text);
// New zero-filled array (released with delete[]); null for null or "".
wchar_t *VsUTF8ToUnicode(const char *text);
// Writes the UTF-8 form of one code point (U+FFFD for surrogates and values
// above U+10FFFF) and advances the pointer; at most 4 bytes.
void VsUnicodeToUTF8(wchar_t ch, char *&out);
// New zero-filled array (released with delete[]); null for null.
char *VsUnicodeToUTF8(const wchar_t *text);

// ---- Hexadecimal texts --------------------------------------------------------

// Parse at most 2, 4 or 8 hexadecimal digits, right-aligned. An empty text is
// 0; a bad digit or more digits than the target holds fails with 0.
bool VsHexStringToBYTE(const char *text, unsigned char &value);
bool VsHexStringToWORD(const char *text, unsigned short &value);
bool VsHexStringToDWORD(const char *text, uint32_t &value);
bool VsHexStringToBYTE(const wchar_t *text, unsigned char &value);
bool VsHexStringToWORD(const wchar_t *text, unsigned short &value);
bool VsHexStringToDWORD(const wchar_t *text, uint32_t &value);

// A GUID's 32 hexadecimal digits in capitals, in the 8-4-4-4-12 groups when
// dashes is set, without braces (CVsString(guid) gives the braced form).
CVsString VsGuidToHex(const _GUID &guid, bool dashes);

// ---- Message texts ------------------------------------------------------------

// One row of a module's message table; a table ends with number 0.
struct STVsModuleString {
  uint32_t nId;
  const char *pszText;
};

// The text of message id from a message table (null table: nothing found).
CVsString VsInternal_GetStringFromTable(const STVsModuleString *table, unsigned int id,
                                        bool *found);
// The text of message id for the module (or the resource instance when the
// module is null); "" and found = false when there is none.
CVsString VsInternal_GetString(CVsModuleBase *module, void *instance, unsigned int id,
                               bool *found);
// The platform's description of a system error code ("" on this platform).
CVsString VsInternal_GetString(uint32_t code);

// ---- CVsSafeCHAR ----------------------------------------------------------------

// Writable access to one byte of a string, or to a dummy for an index out of
// range. NUL is never written through it.
class CVsSafeCHAR {
 public:
  explicit CVsSafeCHAR(char *p) : m_p(p) {}
  CVsSafeCHAR &operator=(char c);
  operator char() const { return *m_p; }

 private:
  char *m_p;
};

// ---- CVsString --------------------------------------------------------------------

class CVsString {
 public:
  struct STVsStringData {
    uint32_t nRefs;
    uint32_t nAllocLength;  // text bytes the block holds, with the NUL
    uint32_t nDataLength;   // bytes before the NUL, as last set
    bool bStale;            // the wide copy may not match the text
    wchar_t *pWide;
    char *data() { return reinterpret_cast<char *>(this + 1); }
    const char *data() const { return reinterpret_cast<const char *>(this + 1); }
    void Init();
    void Destroy();
  };

  // Longest text a string holds; longer requests leave the string empty.
  static constexpr size_t kMaxLength = 0x7FFFFC00u;

  CVsString() : m_pchData(nullptr) {}
  CVsString(const char *text);
  CVsString(const unsigned char *text);
  CVsString(const wchar_t *text);
  CVsString(const char *text, int count);
  CVsString(const wchar_t *text, int count);
  CVsString(const CVsString &other);
  CVsString(CVsString &&other) noexcept : m_pchData(other.m_pchData) { other.m_pchData = nullptr; }
  CVsString(const CVsString *other);
  CVsString(char ch, int count = 1);
  CVsString(wchar_t ch, int count = 1);
  CVsString(int value);
  CVsString(long value);
  CVsString(long long value);
  CVsString(unsigned int value);
  CVsString(unsigned long value);
  CVsString(unsigned long long value);
  CVsString(float value);
  CVsString(double value);
  CVsString(bool value);
  CVsString(const _GUID &guid);
  ~CVsString() { InternalClean(); }

  CVsString &operator=(const CVsString &other);
  CVsString &operator=(CVsString &&other) noexcept;
  CVsString &operator=(const CVsString *other);
  CVsString &operator=(const char *text);
  CVsString &operator=(const unsigned char *text);
  CVsString &operator=(const wchar_t *text);
  CVsString &operator=(char ch);
  CVsString &operator=(wchar_t ch);
  // Numbers, bool and GUIDs convert as construction does.
  template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value ||
                                                    std::is_same<T, _GUID>::value>>
  CVsString &operator=(const T &value) {
    CVsString t(value);
    return *this = static_cast<CVsString &&>(t);
  }

  CVsString &operator+=(const CVsString &other);
  CVsString &operator+=(const CVsString *other);
  CVsString &operator+=(const char *text);
  // Every other kind is converted as construction converts it.
  template <typename T>
  CVsString &operator+=(const T &value) {
    return *this += CVsString(value);
  }

  // strcmp / strcasecmp (ASCII letters fold) of the texts; null and empty
  // operands count as "".
  int Compare(const CVsString &other, bool ignoreCase = false) const;
  int Compare(const CVsString *other, bool ignoreCase = false) const;
  int Compare(const char *text, bool ignoreCase = false) const;
  template <typename T>
  int Compare(const T &value, bool ignoreCase = false) const {
    return Compare(CVsString(value), ignoreCase);
  }

  int GetLength() const { return m_pchData ? static_cast<int>(GetData()->nDataLength) : 0; }
  bool IsEmpty() const { return GetLength() == 0; }
  int UnicodeGetLength() const;
  char GetAt(int index) const;
  CVsSafeCHAR GetAt(int index);
  void SetAt(int index, char ch);
  wchar_t UnicodeGetAt(int index) const;
  void UnicodeSetAt(int index, wchar_t ch);

  operator const char *() const { return SafeGetStr(); }
  operator const wchar_t *() const;
  const wchar_t *GetLPCWSTRIfAvailable() const;

  char *GetBuffer(int length);
  char *GetBufferSetLength(int length);
  void ReleaseBuffer(int length = -1);
  int GetAllocLength() const { return m_pchData ? static_cast<int>(GetData()->nAllocLength) : 0; }
  CVsString &Trunc(int length);
  CVsString &UnicodeTrunc(int count);
  void InternalMakeUnique();
  operator _GUID() const;

  // ---- editing, searching, formatting ----
  CVsString Mid(int start, int count = -1) const;
  CVsString Left(int count) const;
  CVsString Right(int count) const;
  CVsString UnicodeMid(int start, int count = -1) const;
  CVsString UnicodeLeft(int count) const;
  CVsString UnicodeRight(int count) const;

  CVsString &MakeUpper();
  CVsString &MakeLower();
  CVsString &MakeReverse();

  // start -2: from the start (forward) or the end (backward); -1 when none.
  int Find(char ch, int start = -2, bool ignoreCase = false, bool forward = true) const;
  int Find(wchar_t ch, int start = -2, bool ignoreCase = false, bool forward = true) const;
  int Find(const char *needle, int start = -2, bool ignoreCase = false, bool forward = true) const;
  int Find(const wchar_t *needle, int start = -2, bool ignoreCase = false,
           bool forward = true) const;
  int UnicodeFind(char ch, int start = -2, bool ignoreCase = false, bool forward = true) const;
  int UnicodeFind(wchar_t ch, int start = -2, bool ignoreCase = false, bool forward = true) const;
  int UnicodeFind(const char *needle, int start = -2, bool ignoreCase = false,
                  bool forward = true) const;
  int UnicodeFind(const wchar_t *needle, int start = -2, bool ignoreCase = false,
                  bool forward = true) const;

  // count -1: every occurrence; returns the number replaced.
  int Replace(char oldCh, char newCh, bool ignoreCase = false, int count = -1);
  int Replace(wchar_t oldCh, wchar_t newCh, bool ignoreCase = false, int count = -1);
  int Replace(const char *oldText, const char *newText, bool ignoreCase = false, int count = -1);
  int Replace(const wchar_t *oldText, const wchar_t *newText, bool ignoreCase = false,
              int count = -1);
  int Remove(char ch, bool ignoreCase = false, int count = -1);
  int Remove(wchar_t ch, bool ignoreCase = false, int count = -1);
  int Remove(const char *text, bool ignoreCase = false, int count = -1);
  int Remove(const wchar_t *text, bool ignoreCase = false, int count = -1);

  int Insert(int pos, char ch);
  int Insert(int pos, wchar_t ch);
  int Insert(int pos, const char *text);
  int Insert(int pos, const wchar_t *text);
  int UnicodeInsert(int pos, char ch);
  int UnicodeInsert(int pos, wchar_t ch);
  int UnicodeInsert(int pos, const char *text);
  int UnicodeInsert(int pos, const wchar_t *text);
  int Delete(int pos, int count = 1);
  int UnicodeDelete(int pos, int count = 1);

  int TrimLeft(char ch, bool ignoreCase = false);
  int TrimLeft(const char *set, bool ignoreCase = false);
  int TrimRight(char ch, bool ignoreCase = false);
  int TrimRight(const char *set, bool ignoreCase = false);
  int UnicodeTrimLeft(char ch, bool ignoreCase = false);
  int UnicodeTrimLeft(wchar_t ch, bool ignoreCase = false);
  int UnicodeTrimLeft(const char *set, bool ignoreCase = false);
  int UnicodeTrimLeft(const wchar_t *set, bool ignoreCase = false);
  int UnicodeTrimRight(char ch, bool ignoreCase = false);
  int UnicodeTrimRight(wchar_t ch, bool ignoreCase = false);
  int UnicodeTrimRight(const char *set, bool ignoreCase = false);
  int UnicodeTrimRight(const wchar_t *set, bool ignoreCase = false);

  CVsString &Format(const char *format, ...) __attribute__((format(printf, 2, 3)));
  CVsString &Format(const wchar_t *format, ...);
  CVsString &FormatStringList(const char *format, ...) __attribute__((format(printf, 2, 3)));
  CVsString &FormatV(const char *format, va_list args) __attribute__((format(printf, 2, 0)));
  CVsString &FormatV(const wchar_t *format, va_list args);
  CVsString &FormatV(const CVsString &format, va_list args);

  // Expands environment variables in place; false (text kept, error pushed)
  // when the platform cannot expand them.
  bool ExpandEnvironmentVariables();

  // A string argument is taken as its UTF-8 text (it converts to both text
  // kinds, so these settle which one).
  int Find(const CVsString &needle, int start = -2, bool ignoreCase = false,
           bool forward = true) const {
    return Find(needle.SafeGetStr(), start, ignoreCase, forward);
  }
  int UnicodeFind(const CVsString &needle, int start = -2, bool ignoreCase = false,
                  bool forward = true) const {
    return UnicodeFind(needle.SafeGetStr(), start, ignoreCase, forward);
  }
  int Replace(const CVsString &oldText, const CVsString &newText, bool ignoreCase = false,
              int count = -1) {
    CVsString o(oldText), n(newText);  // either may share this string's block
    return Replace(o.SafeGetStr(), n.SafeGetStr(), ignoreCase, count);
  }
  int Remove(const CVsString &text, bool ignoreCase = false, int count = -1) {
    CVsString t(text);
    return Remove(t.SafeGetStr(), ignoreCase, count);
  }
  int Insert(int pos, const CVsString &text) {
    CVsString t(text);
    return Insert(pos, t.SafeGetStr());
  }
  int UnicodeInsert(int pos, const CVsString &text) {
    CVsString t(text);
    return UnicodeInsert(pos, t.SafeGetStr());
  }
  int TrimLeft(const CVsString &set, bool ignoreCase = false) {
    CVsString t(set);
    return TrimLeft(t.SafeGetStr(), ignoreCase);
  }
  int TrimRight(const CVsString &set, bool ignoreCase = false) {
    CVsString t(set);
    return TrimRight(t.SafeGetStr(), ignoreCase);
  }

  // ---- internals ----
  STVsStringData *GetData() const {
    return m_pchData ? reinterpret_cast<STVsStringData *>(m_pchData) - 1 : nullptr;
  }
  const STVsStringData *SafeGetData() const;
  char *GetStr() const { return m_pchData; }
  const char *SafeGetStr() const { return m_pchData ? m_pchData : ""; }
  void SetData(STVsStringData *data) { m_pchData = data ? data->data() : nullptr; }
  void InternalClean();
  void InternalRef(const CVsString &other);
  void InternalSet(const char *text);
  void InternalSet(const wchar_t *text);
  // Room for at least length bytes (never shrinks); NUL at index length.
  // False (string emptied) when the block cannot be had.
  bool InternalAllocateLength(size_t length);
  // Resizes the block to the rounded capacity of length.
  bool InternalAllocateLengthTrim(size_t length);
  // Capacity (with the NUL) the allocation rule gives for a text length.
  static size_t RoundedCapacity(size_t length);

 private:
  void InternalSetBytes(const char *text, size_t length);
  void InternalFormat(const char *format, va_list args);
  int InternalFind(const char *needle, int start, bool ignoreCase, bool forward) const;
  int InternalUnicodeFind(const char *needle, int start, bool ignoreCase, bool forward) const;
  int InternalReplace(const char *oldText, const char *newText, bool ignoreCase, int count);
  int InternalInsert(int pos, const char *text);
  int InternalUnicodeInsert(int pos, const char *text);
  int InternalUnicodeTrimLeft(const char *set, bool ignoreCase);
  int InternalUnicodeTrimRight(const char *set, bool ignoreCase);
  bool InternalAllocateBlock(size_t length);

  char *m_pchData;
};

static_assert(sizeof(CVsString) == sizeof(void *), "a string is one pointer");

// Comparisons (case-sensitive), with the string on either side.
#define VS_STRING_COMPARE_OPS(op)                                                             \
  inline bool operator op(const CVsString &a, const CVsString &b) { return a.Compare(b) op 0; } \
  inline bool operator op(const CVsString &a, const char *b) { return a.Compare(b) op 0; }      \
  inline bool operator op(const char *a, const CVsString &b) { return 0 op b.Compare(a); }      \
  inline bool operator op(const CVsString &a, const wchar_t *b) {                               \
    return a.Compare(CVsString(b)) op 0;                                                        \
  }                                                                                             \
  inline bool operator op(const wchar_t *a, const CVsString &b) {                               \
    return 0 op b.Compare(CVsString(a));                                                        \
  }
VS_STRING_COMPARE_OPS(==)
VS_STRING_COMPARE_OPS(!=)
VS_STRING_COMPARE_OPS(<)
VS_STRING_COMPARE_OPS(>)
VS_STRING_COMPARE_OPS(<=)
VS_STRING_COMPARE_OPS(>=)
#undef VS_STRING_COMPARE_OPS

// Concatenation: the left operand converted (or shared), the right appended.
template <typename T>
inline CVsString operator+(const CVsString &a, const T &b) {
  CVsString r(a);
  r += b;
  return r;
}
template <typename T, typename = std::enable_if_t<!std::is_base_of<CVsString, T>::value>>
inline CVsString operator+(const T &a, const CVsString &b) {
  CVsString r(a);
  r += b;
  return r;
}

// Length (4 bytes, machine order) and the text bytes.
CVsArchive &operator<<(CVsArchive &archive, const CVsString &text);
// Reads what operator<< wrote; a short read or a length above the bound
// leaves the string empty.
CVsArchive &operator>>(CVsArchive &archive, CVsString &text);

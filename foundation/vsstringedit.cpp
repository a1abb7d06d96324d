// CVsString editing and searching: substrings, case, find, replace, insert,
// delete and trim, in bytes and in code points.
#include "foundation/vsstring.h"

#include "foundation/vsascii.h"
#include "foundation/vssystem.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// Bytes before the first NUL, never beyond the length field.
size_t VisibleLength(const CVsString &s) {
  // Every byte-based edit below measures with this, so text stored after an embedded NUL counts as
  // outside the string even when the length field includes it.
  return strnlen(s.SafeGetStr(), static_cast<size_t>(s.GetLength()));
}

// Byte offset of code point `count` from text (stopping at its end).
size_t SkipCodePoints(const char *text, long count) {
  // Walks UTF-8 one code point at a time and stops at the terminator, so a count past the end
  // clamps to the byte length. For example, in "aéb" (é is two bytes) a count of 2 gives offset 3.
  const char *p = text;
  for (long i = 0; i < count && *p; ++i)
    VsUTF8SkipUnicodeCharAndAdvanceForward(p);
  return static_cast<size_t>(p - text);
}

// Only A to Z are folded; every other code point, including non-ASCII capitals, compares exactly.
wchar_t AsciiFoldWide(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// wcsncmp / wcsncasecmp folding ASCII letters only.
bool WideEqualN(const wchar_t *a, const wchar_t *b, size_t n, bool ignoreCase) {
  // There is no NUL check here, so callers must guarantee that n elements exist in both arrays.
  // The search loops do this by testing n <= length - pos first.
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = a[i], y = b[i];
    if (ignoreCase) {
      x = AsciiFoldWide(x);
      y = AsciiFoldWide(y);
    }
    if (x != y)
      return false;
  }
  return true;
}

// Case folding goes through VsAsciiCaseCompareN, so ignoreCase affects ASCII letters only,
// matching the wide helper.
bool BytesEqualN(const char *a, const char *b, size_t n, bool ignoreCase) {
  return ignoreCase ? VsAsciiCaseCompareN(a, b, n) == 0 : strncmp(a, b, n) == 0;
}

// UTF-8 text of one character (empty for NUL).
struct OneChar {
  // The zero-filled array keeps the text terminated whatever the conversion writes, and leaves
  // room for a multi-byte UTF-8 sequence.
  char text[8] = {0};
  explicit OneChar(char c) { text[0] = c; }
  // A NUL wide character leaves text empty, which makes Find, Remove and Trim treat it as nothing
  // to match.
  explicit OneChar(wchar_t c) {
    if (c != 0) {
      char *p = text;
      VsUnicodeToUTF8(c, p);
    }
  }
};

// With ignoreCase, a byte matches if it equals a member after ASCII lower-casing. An empty set
// matches nothing.
bool InByteSet(char c, const char *set, bool ignoreCase) {
  for (const char *m = set; *m; ++m)
    if (*m == c || (ignoreCase && VsAsciiToLower(*m) == VsAsciiToLower(c)))
      return true;
  return false;
}

// A null set, as produced by a failed UTF-8 conversion, is tolerated and matches nothing, so the
// trim removes nothing.
bool InWideSet(wchar_t c, const wchar_t *set, bool ignoreCase) {
  for (const wchar_t *m = set; m && *m; ++m)
    if (*m == c || (ignoreCase && AsciiFoldWide(*m) == AsciiFoldWide(c)))
      return true;
  return false;
}

}  // namespace

// ---- substrings ------------------------------------------------------------------

CVsString CVsString::Mid(int start, int count) const {
  // Indexing is in bytes up to the first NUL, so start and count never reach past it.
  size_t length = VisibleLength(*this);
  if (start < 0)
    start = 0;
  // A count of -1 means "to the end"; any other negative count, or a start at or past the end,
  // yields an empty string.
  if (count == 0 || count < -1 || static_cast<size_t>(start) >= length)
    return CVsString();
  // Count is clamped to what remains. For "hello", Mid(1,3) gives end 4 and returns "ell", while
  // Mid(3,10) clamps to end 5 and returns "lo".
  size_t end = (count == -1 || static_cast<size_t>(count) > length - static_cast<size_t>(start))
                   ? length
                   : static_cast<size_t>(start) + static_cast<size_t>(count);
  // When the whole string is asked for and it has no embedded NUL, the string itself is returned
  // instead of building a new one from bytes.
  if (start == 0 && end == length && length == static_cast<size_t>(GetLength()))
    return *this;
  return CVsString(SafeGetStr() + start, static_cast<int>(end - static_cast<size_t>(start)));
}

CVsString CVsString::Left(int count) const { return Mid(0, count < 0 ? 0 : count); }

CVsString CVsString::Right(int count) const {
  // For "hello", Right(2) gives Mid(3,-1), which returns "lo". A count at or above the length
  // returns the whole visible text.
  int length = static_cast<int>(VisibleLength(*this));
  if (count <= 0)
    return CVsString();
  if (count >= length)
    return Mid(0, -1);
  return Mid(length - count, -1);
}

CVsString CVsString::UnicodeMid(int start, int count) const {
  if (start < 0)
    start = 0;
  if (count == 0 || count < -1)
    return CVsString();
  const char *text = SafeGetStr();
  // The code-point start is turned into a byte offset. If that offset lands on the terminator, the
  // start was past the end and the result is empty.
  size_t from = SkipCodePoints(text, start);
  if (!text[from])
    return CVsString();
  if (count == -1)
    return Mid(static_cast<int>(from), -1);
  // The end is found by counting code points on from the start, so a count past the end clamps to
  // the last byte.
  size_t to = from + SkipCodePoints(text + from, count);
  return Mid(static_cast<int>(from), static_cast<int>(to - from));
}

CVsString CVsString::UnicodeLeft(int count) const { return UnicodeMid(0, count < 0 ? 0 : count); }

CVsString CVsString::UnicodeRight(int count) const {
  // The code-point total decides the split, and UnicodeMid then works in code points from total -
  // count.
  int total = UnicodeGetLength();
  if (count <= 0)
    return CVsString();
  if (count >= total)
    return Mid(0, -1);
  return UnicodeMid(total - count, -1);
}

// ---- case and order ----------------------------------------------------------------

CVsString &CVsString::MakeUpper() {
  // The copy is made unique before the in-place loop so other holders of the data are not changed.
  // Only ASCII letters change case.
  InternalMakeUnique();
  for (char *p = m_pchData; p && *p; ++p)
    *p = VsAsciiToUpper(*p);
  return *this;
}

CVsString &CVsString::MakeLower() {
  InternalMakeUnique();
  for (char *p = m_pchData; p && *p; ++p)
    *p = VsAsciiToLower(*p);
  return *this;
}

CVsString &CVsString::MakeReverse() {
  InternalMakeUnique();
  if (m_pchData) {
    // Bytes are swapped, not code points, so multi-byte UTF-8 sequences end up reversed byte by
    // byte.
    size_t n = VisibleLength(*this);
    for (size_t i = 0; i < n / 2; ++i) {
      char t = m_pchData[i];
      m_pchData[i] = m_pchData[n - 1 - i];
      m_pchData[n - 1 - i] = t;
    }
  }
  return *this;
}

// ---- searching -------------------------------------------------------------------------

int CVsString::InternalFind(const char *needle, int start, bool ignoreCase, bool forward) const {
  // -2 is the only negative start accepted. It means the beginning for a forward search and the
  // end for a backward one.
  if (start < 0 && start != -2)
    return -1;
  size_t length = VisibleLength(*this);
  if (!needle || !*needle || length == 0)
    return -1;
  size_t from = start == -2 ? (forward ? 0 : length) : static_cast<size_t>(start);
  // A start past the text clamps to its end, so a forward search from there finds nothing.
  if (from > length)
    from = length;
  size_t n = strlen(needle);
  const char *text = SafeGetStr();
  if (forward) {
    // The loop stops once fewer than n bytes remain, so BytesEqualN never reads past the text.
    for (size_t pos = from; pos < length && n <= length - pos; ++pos)
      if (BytesEqualN(text + pos, needle, n, ignoreCase))
        return static_cast<int>(pos);
    return -1;
  }
  // The post-decrement visits from, from-1 and so on down to 0 without wrapping the unsigned
  // index. For "abcabc" with needle "bc" and start -2, positions 6 and 5 are too short and 4
  // matches.
  for (size_t pos = from + 1; pos-- > 0;)
    if (n <= length - pos && BytesEqualN(text + pos, needle, n, ignoreCase))
      return static_cast<int>(pos);
  return -1;
}

int CVsString::InternalUnicodeFind(const char *needle, int start, bool ignoreCase,
                                   bool forward) const {
  if (start < 0 && start != -2)
    return -1;
  if (!needle || !*needle || GetLength() == 0)
    return -1;
  // Both texts are decoded to wide arrays, so positions and the returned index count wide
  // characters, not bytes. Both arrays are released with delete[] on every path.
  wchar_t *text = VsUTF8ToUnicode(SafeGetStr());
  wchar_t *pattern = VsUTF8ToUnicode(needle);
  int result = -1;
  if (text && pattern) {
    size_t length = wcslen(text), n = wcslen(pattern);
    // The same -2 rule and clamping as the byte search apply, but measured in wide characters.
    size_t from = start == -2 ? (forward ? 0 : length) : static_cast<size_t>(start);
    if (from > length)
      from = length;
    if (forward) {
      for (size_t pos = from; pos < length && n <= length - pos; ++pos)
        if (WideEqualN(text + pos, pattern, n, ignoreCase)) {
          result = static_cast<int>(pos);
          break;
        }
    } else {
      for (size_t pos = from + 1; pos-- > 0;)
        if (n <= length - pos && WideEqualN(text + pos, pattern, n, ignoreCase)) {
          result = static_cast<int>(pos);
          break;
        }
    }
  }
  delete[] text;
  delete[] pattern;
  return result;
}

int CVsString::Find(char ch, int start, bool ignoreCase, bool forward) const {
  // The character becomes a one-character string. A NUL becomes empty, which InternalFind rejects
  // with -1.
  return InternalFind(OneChar(ch).text, start, ignoreCase, forward);
}
int CVsString::Find(wchar_t ch, int start, bool ignoreCase, bool forward) const {
  return InternalFind(OneChar(ch).text, start, ignoreCase, forward);
}
int CVsString::Find(const char *needle, int start, bool ignoreCase, bool forward) const {
  return InternalFind(needle, start, ignoreCase, forward);
}
int CVsString::Find(const wchar_t *needle, int start, bool ignoreCase, bool forward) const {
  // The wide needle is converted to UTF-8 first, so the result is still a byte offset.
  CVsString n(needle);
  return InternalFind(n.SafeGetStr(), start, ignoreCase, forward);
}
int CVsString::UnicodeFind(char ch, int start, bool ignoreCase, bool forward) const {
  return InternalUnicodeFind(OneChar(ch).text, start, ignoreCase, forward);
}
int CVsString::UnicodeFind(wchar_t ch, int start, bool ignoreCase, bool forward) const {
  return InternalUnicodeFind(OneChar(ch).text, start, ignoreCase, forward);
}
int CVsString::UnicodeFind(const char *needle, int start, bool ignoreCase, bool forward) const {
  return InternalUnicodeFind(needle, start, ignoreCase, forward);
}
int CVsString::UnicodeFind(const wchar_t *needle, int start, bool ignoreCase, bool forward) const {
  CVsString n(needle);
  return InternalUnicodeFind(n.SafeGetStr(), start, ignoreCase, forward);
}

// ---- replacing and removing ------------------------------------------------------------

int CVsString::InternalReplace(const char *oldText, const char *newText, bool ignoreCase,
                               int count) {
  // Here too count -1 means all occurrences and other negatives do nothing. An empty old text
  // would never advance, so it is rejected.
  if (count == 0 || count < -1 || !oldText || !*oldText)
    return 0;
  InternalMakeUnique();
  if (GetLength() == 0 || !m_pchData)
    return 0;
  if (!newText)
    newText = "";
  // Work on a copy: either text may live in this string's block.
  CVsString source(SafeGetStr());
  CVsString with(newText);
  CVsString what(oldText);
  const char *src = source.SafeGetStr();
  const char *o = what.SafeGetStr();
  const char *n = with.SafeGetStr();
  size_t srcLength = strlen(src), oldLength = strlen(o), newLength = strlen(n);

  size_t matches = 0, resultLength = srcLength;
  // The first pass only counts non-overlapping matches left to right and sizes the result. For
  // "aaa" with "aa" replaced by "b", one match at 0 gives length 3-2+1=2.
  for (size_t pos = 0; pos + oldLength <= srcLength;) {
    if (count != -1 && matches >= static_cast<size_t>(count))
      break;
    if (BytesEqualN(src + pos, o, oldLength, ignoreCase)) {
      ++matches;
      resultLength = resultLength - oldLength + newLength;
      // If the grown result would pass kMaxLength, the string is emptied and 0 is returned, not a
      // partial replace.
      if (resultLength > kMaxLength) {
        InternalClean();
        return 0;
      }
      pos += oldLength;
    } else {
      ++pos;
    }
  }
  if (matches == 0)
    return 0;
  // When every byte was replaced by nothing, the string is simply cleaned, yet the match count is
  // still reported.
  if (resultLength == 0) {
    InternalClean();
    return static_cast<int>(matches);
  }
  CVsString out;
  if (!out.InternalAllocateLength(resultLength)) {
    InternalClean();
    return 0;
  }
  char *dst = out.m_pchData;
  size_t done = 0, pos = 0;
  // The second pass repeats the same scan, and `done < matches` stops replacing once the
  // count-limited number is reached. For the earlier example it writes "b" then copies the last
  // "a".
  while (pos < srcLength) {
    if (done < matches && pos + oldLength <= srcLength &&
        BytesEqualN(src + pos, o, oldLength, ignoreCase)) {
      std::memcpy(dst, n, newLength);
      dst += newLength;
      pos += oldLength;
      ++done;
    } else {
      *dst++ = src[pos++];
    }
  }
  *dst = 0;
  // The length is set from the first pass, which the copy loop must agree with byte for byte.
  out.GetData()->nDataLength = static_cast<uint32_t>(resultLength);
  *this = static_cast<CVsString &&>(out);
  return static_cast<int>(matches);
}

int CVsString::Replace(char oldCh, char newCh, bool ignoreCase, int count) {
  // NUL on either side is refused so the string cannot be cut short. Equal characters report 0
  // even when present.
  if (count == 0 || count < -1 || oldCh == 0 || newCh == 0 || oldCh == newCh)
    return 0;
  if (VisibleLength(*this) == 0)
    return 0;
  InternalMakeUnique();
  int replaced = 0;
  // Replacement is in place and keeps the length, since one byte always replaces one byte.
  for (char *p = m_pchData; p && *p; ++p) {
    if (count != -1 && replaced >= count)
      break;
    if (*p == oldCh || (ignoreCase && VsAsciiToLower(*p) == VsAsciiToLower(oldCh))) {
      *p = newCh;
      ++replaced;
    }
  }
  return replaced;
}

int CVsString::Replace(wchar_t oldCh, wchar_t newCh, bool ignoreCase, int count) {
  // Each wide character is reduced to the first byte of its UTF-8 form before the byte replace.
  return Replace(OneChar(oldCh).text[0], OneChar(newCh).text[0], ignoreCase, count);
}

int CVsString::Replace(const char *oldText, const char *newText, bool ignoreCase, int count) {
  return InternalReplace(oldText, newText, ignoreCase, count);
}

int CVsString::Replace(const wchar_t *oldText, const wchar_t *newText, bool ignoreCase,
                       int count) {
  if (!oldText)
    return 0;
  CVsString o(oldText), n(newText);
  return InternalReplace(o.SafeGetStr(), n.SafeGetStr(), ignoreCase, count);
}

int CVsString::Remove(char ch, bool ignoreCase, int count) {
  // Removal is a replace with empty text. A NUL character gives an empty pattern, which
  // InternalReplace turns into 0.
  return InternalReplace(OneChar(ch).text, "", ignoreCase, count);
}
int CVsString::Remove(wchar_t ch, bool ignoreCase, int count) {
  return InternalReplace(OneChar(ch).text, "", ignoreCase, count);
}
int CVsString::Remove(const char *text, bool ignoreCase, int count) {
  return InternalReplace(text, "", ignoreCase, count);
}
int CVsString::Remove(const wchar_t *text, bool ignoreCase, int count) {
  if (!text)
    return 0;
  CVsString t(text);
  return InternalReplace(t.SafeGetStr(), "", ignoreCase, count);
}

// ---- inserting and deleting -------------------------------------------------------------

int CVsString::InternalInsert(int pos, const char *text) {
  if (!text || !*text)
    return GetLength();
  // The piece is taken before InternalMakeUnique or the resize can change the block that text may
  // point into.
  CVsString piece(text);  // the text may live in this string's block
  size_t add = static_cast<size_t>(piece.GetLength());
  InternalMakeUnique();
  size_t length = VisibleLength(*this);
  // Negative positions insert at the start and positions past the end append.
  size_t at = pos < 0 ? 0 : static_cast<size_t>(pos);
  if (at > length)
    at = length;
  // Comparing against kMaxLength - length avoids overflow in the sum. On failure the old length is
  // returned unchanged.
  if (add > kMaxLength - length || !InternalAllocateLength(length + add))
    return GetLength();
  // This relies on the existing bytes staying in place after the resize. For "abef" with
  // Insert(2,"cd"), "ef" moves to offset 4, "cd" is written at 2, and the NUL goes at 6.
  std::memmove(m_pchData + at + add, m_pchData + at, length - at);
  std::memcpy(m_pchData + at, piece.SafeGetStr(), add);
  m_pchData[length + add] = 0;
  GetData()->nDataLength = static_cast<uint32_t>(length + add);
  return GetLength();
}

int CVsString::InternalUnicodeInsert(int pos, const char *text) {
  // The code-point position becomes a byte offset, clamped at the end by SkipCodePoints, so a
  // character is never split.
  size_t at = SkipCodePoints(SafeGetStr(), pos < 0 ? 0 : pos);
  return InternalInsert(static_cast<int>(at), text);
}

int CVsString::Insert(int pos, char ch) { return InternalInsert(pos, OneChar(ch).text); }
int CVsString::Insert(int pos, wchar_t ch) { return InternalInsert(pos, OneChar(ch).text); }
int CVsString::Insert(int pos, const char *text) { return InternalInsert(pos, text); }
int CVsString::Insert(int pos, const wchar_t *text) {
  CVsString t(text);
  return InternalInsert(pos, t.SafeGetStr());
}
int CVsString::UnicodeInsert(int pos, char ch) { return InternalUnicodeInsert(pos, OneChar(ch).text); }
int CVsString::UnicodeInsert(int pos, wchar_t ch) {
  return InternalUnicodeInsert(pos, OneChar(ch).text);
}
int CVsString::UnicodeInsert(int pos, const char *text) { return InternalUnicodeInsert(pos, text); }
int CVsString::UnicodeInsert(int pos, const wchar_t *text) {
  CVsString t(text);
  return InternalUnicodeInsert(pos, t.SafeGetStr());
}

int CVsString::Delete(int pos, int count) {
  size_t length = VisibleLength(*this);
  if (pos < 0)
    pos = 0;
  // Deleting from an empty string, past the end or with a non-positive count leaves the text as
  // is.
  if (length == 0 || static_cast<size_t>(pos) >= length || count <= 0)
    return GetLength();
  size_t at = static_cast<size_t>(pos);
  size_t n = static_cast<size_t>(count);
  if (n > length - at)
    n = length - at;
  InternalMakeUnique();
  if (!m_pchData)
    return 0;
  // The + 1 moves the terminator too. For "abcdef" with Delete(1,2), "def\0" moves to offset 1,
  // leaving "adef".
  std::memmove(m_pchData + at, m_pchData + at + n, length - at - n + 1);
  GetData()->nDataLength = static_cast<uint32_t>(length - n);
  return GetLength();
}

int CVsString::UnicodeDelete(int pos, int count) {
  if (pos < 0)
    pos = 0;
  if (count <= 0)
    return GetLength();
  // Positions and count are in wide characters. The string is rebuilt from the shortened wide copy
  // only when pos lies inside it.
  wchar_t *wide = VsUTF8ToUnicode(SafeGetStr());
  if (!wide)
    return GetLength();
  size_t total = wcslen(wide);
  size_t at = static_cast<size_t>(pos);
  if (at < total) {
    size_t n = static_cast<size_t>(count);
    if (n > total - at)
      n = total - at;
    // The terminator is moved along with the tail so that InternalSet sees the shortened text.
    std::wmemmove(wide + at, wide + at + n, total - at - n + 1);
    InternalSet(wide);
  }
  delete[] wide;
  return GetLength();
}

// ---- trimming ---------------------------------------------------------------------------

int CVsString::TrimLeft(const char *set, bool ignoreCase) {
  size_t length = VisibleLength(*this);
  if (!set || !*set || length == 0)
    return GetLength();
  const char *text = SafeGetStr();
  size_t skip = 0;
  // Leading bytes are counted while each is in the set. Multi-byte UTF-8 members are matched byte
  // by byte here.
  while (skip < length && InByteSet(text[skip], set, ignoreCase))
    ++skip;
  if (skip == 0)
    return GetLength();
  InternalMakeUnique();
  if (!m_pchData)
    return 0;
  // The tail and its terminator slide to the front in one move, in the unique copy.
  std::memmove(m_pchData, m_pchData + skip, length - skip + 1);
  GetData()->nDataLength = static_cast<uint32_t>(length - skip);
  return GetLength();
}

int CVsString::TrimRight(const char *set, bool ignoreCase) {
  size_t length = VisibleLength(*this);
  if (!set || !*set || length == 0)
    return GetLength();
  const char *text = SafeGetStr();
  size_t keepLength = length;
  // Trailing bytes are counted off from the end. Trimming right only needs a new terminator, not a
  // move.
  while (keepLength > 0 && InByteSet(text[keepLength - 1], set, ignoreCase))
    --keepLength;
  if (keepLength == length)
    return GetLength();
  InternalMakeUnique();
  if (!m_pchData)
    return 0;
  m_pchData[keepLength] = 0;
  GetData()->nDataLength = static_cast<uint32_t>(keepLength);
  return GetLength();
}

// A NUL character gives an empty set, so nothing is trimmed.
int CVsString::TrimLeft(char ch, bool ignoreCase) { return TrimLeft(OneChar(ch).text, ignoreCase); }
int CVsString::TrimRight(char ch, bool ignoreCase) {
  return TrimRight(OneChar(ch).text, ignoreCase);
}

int CVsString::InternalUnicodeTrimLeft(const char *set, bool ignoreCase) {
  if (!set || !*set || GetLength() == 0)
    return GetLength();
  wchar_t *members = VsUTF8ToUnicode(set);
  const char *text = SafeGetStr();
  const char *p = text;
  while (*p) {
    const char *next = p;
    // Decoding into `next` and advancing p only after a member is confirmed leaves p at the first
    // byte of the first kept code point.
    wchar_t c = VsUTF8ToUnicodeCharAndAdvanceForward(next);
    if (!InWideSet(c, members, ignoreCase))
      break;
    p = next;
  }
  delete[] members;
  size_t skip = static_cast<size_t>(p - text);
  if (skip == 0)
    return GetLength();
  // The skip is in bytes, so the byte move below matches the byte-based trim.
  size_t length = VisibleLength(*this);
  InternalMakeUnique();
  if (!m_pchData)
    return 0;
  std::memmove(m_pchData, m_pchData + skip, length - skip + 1);
  GetData()->nDataLength = static_cast<uint32_t>(length - skip);
  return GetLength();
}

int CVsString::InternalUnicodeTrimRight(const char *set, bool ignoreCase) {
  if (!set || !*set || GetLength() == 0)
    return GetLength();
  wchar_t *members = VsUTF8ToUnicode(set);
  wchar_t *wide = VsUTF8ToUnicode(SafeGetStr());
  if (wide) {
    size_t n = wcslen(wide), keep = n;
    // Trailing members are dropped from the wide copy, and the UTF-8 text is rebuilt from it with
    // InternalSet.
    while (keep > 0 && InWideSet(wide[keep - 1], members, ignoreCase))
      --keep;
    if (keep != n) {
      wide[keep] = 0;
      // When everything is trimmed, the buffer is emptied in place rather than rebuilt from the
      // empty wide string.
      if (keep == 0) {
        InternalMakeUnique();
        if (m_pchData) {
          m_pchData[0] = 0;
          GetData()->nDataLength = 0;
        }
      } else {
        InternalSet(wide);
      }
    }
  }
  delete[] members;
  delete[] wide;
  return GetLength();
}

int CVsString::UnicodeTrimLeft(char ch, bool ignoreCase) {
  return InternalUnicodeTrimLeft(OneChar(ch).text, ignoreCase);
}
int CVsString::UnicodeTrimLeft(wchar_t ch, bool ignoreCase) {
  return InternalUnicodeTrimLeft(OneChar(ch).text, ignoreCase);
}
int CVsString::UnicodeTrimLeft(const char *set, bool ignoreCase) {
  CVsString s(set);
  return InternalUnicodeTrimLeft(s.SafeGetStr(), ignoreCase);
}
int CVsString::UnicodeTrimLeft(const wchar_t *set, bool ignoreCase) {
  // The wide set is converted to UTF-8 because the internal trims decode their set from UTF-8.
  CVsString s(set);
  return InternalUnicodeTrimLeft(s.SafeGetStr(), ignoreCase);
}
int CVsString::UnicodeTrimRight(char ch, bool ignoreCase) {
  return InternalUnicodeTrimRight(OneChar(ch).text, ignoreCase);
}
int CVsString::UnicodeTrimRight(wchar_t ch, bool ignoreCase) {
  return InternalUnicodeTrimRight(OneChar(ch).text, ignoreCase);
}
int CVsString::UnicodeTrimRight(const char *set, bool ignoreCase) {
  CVsString s(set);
  return InternalUnicodeTrimRight(s.SafeGetStr(), ignoreCase);
}
int CVsString::UnicodeTrimRight(const wchar_t *set, bool ignoreCase) {
  CVsString s(set);
  return InternalUnicodeTrimRight(s.SafeGetStr(), ignoreCase);
}

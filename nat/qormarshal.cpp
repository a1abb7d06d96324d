/*
 * Reads and writes message fields in big-endian order. Each field kind has a Check that only walks
 * the cursor over the bytes remaining, plus a Read and Write that do the copying. A message keeps
 * its fields in a singly linked list in the order they were added. Each whole-message operation
 * walks that list in order, which fixes the layout. Check runs over every field before Unmarshal,
 * and Read performs no bounds tests of its own, so the two must be called in that order on the
 * same bytes.
 */
#include "nat/qormarshal.h"

#include <cstring>
#include <new>

#include "foundation/vsbyteorder.h"

namespace QorMarshalKind {

namespace {

// Takes n bytes of the remaining ones, or refuses.
bool Take(const unsigned char *&c, DWORD &remaining, DWORD n) {
  // Refuses without moving the cursor or changing remaining.
  if (remaining < n)
    return false;
  c += n;
  remaining -= n;
  return true;
}

// Write at the cursor and move it past what they wrote.
void Put16(uint16_t v, unsigned char *&c) {
  VsPutBE16(c, v);
  c += 2;
}

void Put32(DWORD v, unsigned char *&c) {
  VsPutBE32(c, v);
  c += 4;
}

// A counted field: the count's own bytes, then the count it announces.
bool TakeCounted(const unsigned char *&c, DWORD &remaining, DWORD countBytes) {
  if (remaining < countBytes)
    return false;
  // The count is read only after its own bytes are known to be there. Example: bytes 00 05 with 10
  // remaining leave 8 after the count and 3 after the text.
  DWORD n = countBytes == 2 ? VsGetBE16(c) : VsGetBE32(c);
  return Take(c, remaining, countBytes) && Take(c, remaining, n);
}

}  // namespace

bool Byte::Check(const unsigned char *&c, DWORD &remaining) { return Take(c, remaining, 1); }

void Word::Write(const Value &v, unsigned char *&c) { Put16(v, c); }
bool Word::Check(const unsigned char *&c, DWORD &remaining) { return Take(c, remaining, 2); }
void Word::Read(Value &v, const unsigned char *&c) {
  v = VsGetBE16(c);
  c += 2;
}

void DoubleWord::Write(const Value &v, unsigned char *&c) { Put32(v, c); }
bool DoubleWord::Check(const unsigned char *&c, DWORD &remaining) { return Take(c, remaining, 4); }
void DoubleWord::Read(Value &v, const unsigned char *&c) {
  v = VsGetBE32(c);
  c += 4;
}

void Guid::Init(Value &v) { memset(&v, 0, sizeof v); }
// Sixteen bytes, matching Check: Data4 from byte 7 down to 0, then Data3, Data2 and Data1, each
// big-endian.
void Guid::Write(const Value &v, unsigned char *&c) {
  for (int i = 7; i >= 0; --i)
    *c++ = v.Data4[i];
  Put16(v.Data3, c);
  Put16(v.Data2, c);
  Put32(v.Data1, c);
}
bool Guid::Check(const unsigned char *&c, DWORD &remaining) { return Take(c, remaining, 16); }
void Guid::Read(Value &v, const unsigned char *&c) {
  for (int i = 7; i >= 0; --i)
    v.Data4[i] = *c++;
  v.Data3 = VsGetBE16(c);
  // Data3 comes first on the wire, so it sits at c and Data2 at c + 2, mirroring Write.
  v.Data2 = VsGetBE16(c + 2);
  c += 4;
  v.Data1 = VsGetBE32(c);
  c += 4;
}

namespace {
// Clamped so the length fits the 16-bit count. A 70000-byte string writes 65535 bytes, and Count
// gives 65537, agreeing with Write.
DWORD StringBytes(const CVsString &v) {
  DWORD n = static_cast<DWORD>(v.GetLength());
  return n > 0xFFFF ? 0xFFFF : n;
}
}  // namespace

DWORD String::Count(const Value &v) { return 2 + StringBytes(v); }
void String::Write(const Value &v, unsigned char *&c) {
  DWORD n = StringBytes(v);
  Put16(static_cast<uint16_t>(n), c);
  if (n)
    memcpy(c, static_cast<const char *>(v), n);
  c += n;
}
bool String::Check(const unsigned char *&c, DWORD &remaining) { return TakeCounted(c, remaining, 2); }
// Relies on Check having verified the count and its n bytes.
void String::Read(Value &v, const unsigned char *&c) {
  DWORD n = VsGetBE16(c);
  c += 2;
  // The text ends at a zero byte inside the count, but the cursor passes all n.
  v = n ? CVsString(reinterpret_cast<const char *>(c), static_cast<int>(strnlen(reinterpret_cast<const char *>(c), n)))
        : CVsString();
  c += n;
}

// Resetting to null lets a second Destroy pass harmlessly.
void Blob::Destroy(Value &v) {
  delete[] v.pData;
  v = TQorMarshalBlob{nullptr, 0};
}
void Blob::Write(const Value &v, unsigned char *&c) {
  // A null pointer writes a count of 0, whatever dwLength holds.
  DWORD n = v.pData ? v.dwLength : 0;
  Put32(n, c);
  if (n)
    memcpy(c, v.pData, n);
  c += n;
}
bool Blob::Check(const unsigned char *&c, DWORD &remaining) { return TakeCounted(c, remaining, 4); }
void Blob::Read(Value &v, const unsigned char *&c) {
  DWORD n = VsGetBE32(c);
  c += 4;
  // Checked against the received bytes before, so n + 4 cannot wrap.
  unsigned char *buffer = new (std::nothrow) unsigned char[static_cast<size_t>(n) + 4]();
  if (buffer) {
    memcpy(buffer, c, n);
    v = TQorMarshalBlob{buffer, n};
  }
  c += n;
}

}  // namespace QorMarshalKind

// Order of addition is order on the wire.
void CQorMarshalMessage::AddField(STQorMarshalFieldNode *node) {
  if (m_pLast)
    m_pLast->pNext = node;
  else
    m_pFirst = node;
  m_pLast = node;
}

void CQorMarshalMessage::MarshalInit() {
  for (STQorMarshalFieldNode *n = m_pFirst; n; n = n->pNext)
    n->pHelper->MarshalInit();
}

void CQorMarshalMessage::MarshalDestroy() {
  for (STQorMarshalFieldNode *n = m_pFirst; n; n = n->pNext)
    n->pHelper->MarshalDestroy();
}

DWORD CQorMarshalMessage::MarshalCount() {
  DWORD count = 0;
  for (STQorMarshalFieldNode *n = m_pFirst; n; n = n->pNext)
    count += n->pHelper->MarshalCount();
  return count;
}

void CQorMarshalMessage::Marshal(unsigned char *&cursor) {
  for (STQorMarshalFieldNode *n = m_pFirst; n; n = n->pNext)
    n->pHelper->Marshal(cursor);
}

// Stops at the first field that does not fit, leaving cursor and remaining partly advanced.
bool CQorMarshalMessage::UnmarshalCheck(const unsigned char *&cursor, DWORD &remaining) {
  for (STQorMarshalFieldNode *n = m_pFirst; n; n = n->pNext)
    if (!n->pHelper->UnmarshalCheck(cursor, remaining))
      return false;
  return true;
}

// Only valid after UnmarshalCheck passed on the same bytes.
void CQorMarshalMessage::Unmarshal(const unsigned char *&cursor) {
  for (STQorMarshalFieldNode *n = m_pFirst; n; n = n->pNext)
    n->pHelper->Unmarshal(cursor);
}

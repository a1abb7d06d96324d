/*
 * Frames IVsMarshal messages into length-prefixed blobs and reads them back. Building writes a
 * format marker and a caller-chosen number ahead of the payload. It then either frames that
 * protected part as it is, or runs it through a DES3 or AES stream over a memory stream and adds a
 * header naming the cipher and the plain length. Reading checks the header, decrypts when the
 * class word carries the encrypted flag, and checks the marker. It then asks a refuse callback
 * about the number, by default a CVsNumberOccurranceTracker that keeps seen numbers as bits in a
 * three-level table over a sliding window, and builds the message through a factory. Buffers that
 * held plaintext are zeroed before they are freed.
 */
#include "foundation/vsmarshal.h"

#include <cstring>
#include <new>

#include "foundation/vscipher.h"
#include "foundation/vsstream.h"
#include "foundation/vssystem.h"

namespace {

// Reads four bytes as a big-endian number, so frames read the same on any host; PutBE32 below is
// its inverse.
inline DWORD GetBE32(const unsigned char *p) {
  return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

inline void PutBE32(unsigned char *p, DWORD v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// The unit every ciphertext length must be a whole multiple of: 24 for eVsMarshalDES3, 16 for the
// AES types.
DWORD CipherBlock(DWORD encryption) { return encryption == eVsMarshalDES3 ? 24 : 16; }

// Opens the cipher of an encryption type (2..5) on stream; null for any other
// type or when the cipher could not be opened. The caller releases it.
IVsStream *OpenCipher(DWORD encryption, const char *passText, IVsStream *stream, bool reading) {
  if (encryption == eVsMarshalDES3) {
    CVsDES *des = new (std::nothrow) CVsDES;
    if (!des)
      return nullptr;
    if (reading)
      des->OpenRead(passText, stream, CVsDES::DESMode3, CVsDES::DESLength3);
    else
      des->OpenWrite(passText, stream, CVsDES::DESMode3, CVsDES::DESLength3);
    // A cipher that failed to open is released here, so callers only ever get an open stream or
    // null.
    if (!des->IsOpen()) {
      des->Unreference();
      return nullptr;
    }
    return des;
  }
  CVsAES::AESKeyLength bits;
  switch (encryption) {
    case eVsMarshalAES128: bits = CVsAES::AESKeyLength128; break;
    case eVsMarshalAES192: bits = CVsAES::AESKeyLength192; break;
    case eVsMarshalAES256: bits = CVsAES::AESKeyLength256; break;
    default: return nullptr;
  }
  CVsAES *aes = new (std::nothrow) CVsAES;
  if (!aes)
    return nullptr;
  if (reading)
    aes->OpenRead(passText, stream, bits);
  else
    aes->OpenWrite(passText, stream, bits);
  if (!aes->IsOpen()) {
    aes->Unreference();
    return nullptr;
  }
  return aes;
}

}  // namespace

// ---- building ----

bool VsMarshalIntoBlobFromMarshalClass(IVsMarshal &message, unsigned char *&blob,
                                       DWORD &blobLength, DWORD number, DWORD encryption,
                                       const char *passText) {
  blob = nullptr;
  blobLength = 0;
  // Types above eVsMarshalAES256 are refused; types below eVsMarshalDES3 still build, but as a
  // plain frame.
  if (encryption > eVsMarshalAES256)
    return false;
  const bool encrypted = encryption >= eVsMarshalDES3;
  // The plain header is 8 bytes of class and length, the encrypted one 16; each head also counts
  // the 8 bytes of marker and number.
  const DWORD head = encrypted ? 24 : 16;
  // The flag is stripped from the message's own ID so that only the framing decides whether it is
  // set.
  const DWORD classId = message.MarshalClassID() & ~VS_MARSHAL_ENCRYPTED_FLAG;
  const DWORD payload = message.MarshalCount();
  // Checked before adding the header, so the sum cannot wrap.
  if (payload > VS_MARSHAL_MAX_BLOB - head)
    return false;

  unsigned char *frame = new (std::nothrow) unsigned char[payload + head]();
  if (!frame)
    return false;
  // In a plain frame the protected part starts right after the 8-byte header, so the frame itself
  // becomes the blob without a copy.
  unsigned char *protectedPart = frame + (encrypted ? 16 : 8);
  PutBE32(protectedPart, VS_MARSHAL_FORMAT_MARKER);
  PutBE32(protectedPart + 4, number);
  unsigned char *cursor = protectedPart + 8;
  // Marshal advances cursor by the bytes it writes; the check below compares that with
  // MarshalCount.
  message.Marshal(cursor);
  if (cursor != protectedPart + 8 + payload) {
    // The message wrote a different count than it announced.
    delete[] frame;
    return false;
  }

  if (!encrypted) {
    PutBE32(frame, classId);
    // The length word counts marker and number with the payload: a 40-byte payload gives 48 here
    // and a 56-byte blob.
    PutBE32(frame + 4, payload + 8);
    blob = frame;
    blobLength = payload + 16;
    return true;
  }

  const DWORD protectedLength = payload + 8;
  CVsMemoryStream *out = new (std::nothrow) CVsMemoryStream(1024);
  bool ok = out != nullptr;
  if (ok) {
    // The cipher writes its output into out; it is closed and released before out's size is read.
    IVsStream *cipher = OpenCipher(encryption, passText, out, false);
    DWORD written = 0;
    ok = cipher && cipher->Write(protectedPart, protectedLength, &written) &&
         written == protectedLength;
    if (cipher) {
      cipher->Close();
      cipher->Unreference();
    }
  }
  const DWORD cipherLength = ok ? out->GetBufferSize() : 0;
  const DWORD block = CipherBlock(encryption);
  // The ciphertext must be whole units just big enough for the protected part: with AES, 45
  // protected bytes must give exactly 48. Anything else, or a blob above the limit, fails.
  ok = ok && cipherLength >= protectedLength && cipherLength % block == 0 &&
       cipherLength < protectedLength + block && cipherLength <= VS_MARSHAL_MAX_BLOB - 16;
  if (ok) {
    blob = new (std::nothrow) unsigned char[cipherLength + 16];
    ok = blob != nullptr;
  }
  if (ok) {
    // Encrypted header: class with flag, the length of everything after these first 8 bytes, the
    // encryption type, then the plain length a reader must cut the decrypted bytes to.
    PutBE32(blob, classId | VS_MARSHAL_ENCRYPTED_FLAG);
    PutBE32(blob + 4, cipherLength + 8);
    PutBE32(blob + 8, encryption);
    PutBE32(blob + 12, protectedLength);
    memcpy(blob + 16, out->GetBuffer(), cipherLength);
    blobLength = cipherLength + 16;
  }
  // The plain frame may hold secrets of the message.
  memset(frame, 0, payload + head);
  delete[] frame;
  if (out) {
    out->Reset();
    out->Unreference();
  }
  // blob is non-null only when true is returned; it comes from new[], so it is released with
  // delete[].
  return ok;
}

bool VsMarshalIntoBlobFromMarshalClass(IVsMarshal *message, unsigned char *&blob,
                                       DWORD &blobLength, DWORD number, DWORD encryption,
                                       const char *passText) {
  // A null message gives the same empty outputs as a failed build.
  if (!message) {
    blob = nullptr;
    blobLength = 0;
    return false;
  }
  return VsMarshalIntoBlobFromMarshalClass(*message, blob, blobLength, number, encryption,
                                           passText);
}

// ---- reading ----

EVsBlobHead VsCheckMarshalBlobHead(const unsigned char *data, DWORD available, DWORD &classId,
                                   DWORD &bodyOffset, DWORD &bodyLength, bool &encrypted) {
  classId = 0;
  bodyOffset = 0;
  bodyLength = 0;
  encrypted = false;
  // Fewer than 8 bytes cannot show the length yet, so this is incomplete, not invalid, and a
  // receiver keeps reading.
  if (!data || available < 8)
    return eVsBlobIncomplete;
  const DWORD word = GetBE32(data);
  const DWORD n = GetBE32(data + 4);
  // A frame is at least its marker and number, and never above the limit; a
  // receiver must not wait for more than that.
  if (n < 8 || n > VS_MARSHAL_MAX_BLOB - 8)
    return eVsBlobInvalid;
  // n excludes the 8-byte header: n of 48 needs 56 bytes available. The subtraction cannot wrap
  // because available is at least 8 here.
  if (available - 8 < n)
    return eVsBlobIncomplete;
  classId = word & ~VS_MARSHAL_ENCRYPTED_FLAG;
  encrypted = (word & VS_MARSHAL_ENCRYPTED_FLAG) != 0;
  bodyOffset = 8;
  bodyLength = n;
  return eVsBlobComplete;
}

bool VsGetMarshalClassIDFromBlob(const unsigned char *data, DWORD available, DWORD &classId,
                                 DWORD &bodyOffset, DWORD &bodyLength, bool &encrypted) {
  // Collapses incomplete and invalid into false, so a caller cannot tell waiting from rejecting.
  return VsCheckMarshalBlobHead(data, available, classId, bodyOffset, bodyLength, encrypted) ==
         eVsBlobComplete;
}

bool VsGetMarshalUnencrtypedBlob(const char *passText, const unsigned char *body, DWORD available,
                                 DWORD bodyLength, unsigned char *&plain, DWORD &plainLength) {
  plain = nullptr;
  plainLength = 0;
  // The body holds the encryption type, the plain length P, then bodyLength - 8 bytes of
  // ciphertext.
  if (!body || available < 8 || bodyLength < 8 || bodyLength > available)
    return false;
  // A null pass text is used as an empty one.
  if (!passText)
    passText = "";
  const DWORD encryption = GetBE32(body);
  const DWORD p = GetBE32(body + 4);
  // P of 0 succeeds with no plaintext; VsUnmarshalNextBlob then refuses it because no marker fits
  // in 0 bytes.
  if (p == 0)
    return true;
  if (p > VS_MARSHAL_MAX_BLOB)
    return false;
  if (encryption < eVsMarshalDES3 || encryption > eVsMarshalAES256)
    return false;
  // Exactly this frame's ciphertext: whole blocks, just enough to hold P.
  const DWORD e = bodyLength - 8;
  const DWORD block = CipherBlock(encryption);
  // With AES and P of 45, e must be exactly 48: 64 fails since 64 - 45 is a whole unit or more,
  // and 32 fails for being below P.
  if (e == 0 || e % block != 0 || e < p || e - p >= block)
    return false;

  CVsMemoryStream *in = new (std::nothrow) CVsMemoryStream(1024);
  if (!in)
    return false;
  DWORD written = 0;
  bool ok = in->Write(body + 8, e, &written) && written == e;
  // The output is e + 8 bytes, more than the read fills; the spare bytes are cleared with the
  // padding below.
  unsigned char *out = ok ? new (std::nothrow) unsigned char[(size_t)e + 8] : nullptr;
  ok = ok && out;
  if (ok) {
    IVsStream *cipher = OpenCipher(encryption, passText, in, true);
    DWORD got = 0;
    ok = cipher && cipher->Read(out, e, &got) && got == e;
    if (cipher) {
      cipher->Close();
      cipher->Unreference();
    }
  }
  in->Unreference();
  // Partly decrypted bytes are wiped before the buffer is freed.
  if (!ok) {
    if (out) {
      memset(out, 0, (size_t)e + 8);
      delete[] out;
    }
    return false;
  }
  // Everything past P, which is cipher padding and the spare 8 bytes, is zeroed so that only
  // message bytes remain; the caller owns out.
  memset(out + p, 0, (size_t)e + 8 - p);
  plain = out;
  plainLength = p;
  return true;
}

bool VsInternalUnmarshalHelper(IVsMarshal *message, const unsigned char *&cursor,
                               DWORD &remaining) {
  if (!message)
    return false;
  // UnmarshalCheck runs on a copy, so a failed check leaves the caller's cursor where it was; only
  // Unmarshal advances it.
  const unsigned char *probe = cursor;
  if (!message->UnmarshalCheck(probe, remaining))
    return false;
  message->Unmarshal(cursor);
  return true;
}

DWORD VsGetBlobSizeForMarshalClass(IVsMarshal &message) { return message.MarshalCount(); }

DWORD VsGetBlobSizeForMarshalClass(IVsMarshal *message) {
  return message ? message->MarshalCount() : 0;
}

namespace {

// True means refuse: the number was seen, is below the window, or could not be recorded.
bool RefuseSeenNumber(DWORD number, void *tracker) {
  return static_cast<CVsNumberOccurranceTracker *>(tracker)->CheckForOccurranceAndRecordOccurrance(number);
}

}  // namespace

EVsBlobRead VsUnmarshalNextBlob(const unsigned char *data, DWORD available, const char *passText,
                                bool encryptionRequired, CVsNumberOccurranceTracker &tracker,
                                PFNVsMarshalFactory factory, void *context, IVsMarshal *&message,
                                DWORD &consumed) {
  return VsUnmarshalNextBlob(data, available, passText, encryptionRequired, RefuseSeenNumber, &tracker, factory,
                             context, message, consumed);
}

EVsBlobRead VsUnmarshalNextBlob(const unsigned char *data, DWORD available, const char *passText,
                                bool encryptionRequired, PFNVsMarshalRefuseNumber refuse, void *refuseContext,
                                PFNVsMarshalFactory factory, void *context, IVsMarshal *&message,
                                DWORD &consumed) {
  message = nullptr;
  consumed = 0;
  DWORD classId, offset, n;
  bool encrypted;
  // Incomplete asks for more with consumed left at 0; a header with an impossible length is
  // refused at once.
  switch (VsCheckMarshalBlobHead(data, available, classId, offset, n, encrypted)) {
    case eVsBlobIncomplete: return eVsBlobReadMore;
    case eVsBlobInvalid: return eVsBlobReadRefused;
    case eVsBlobComplete: break;
  }
  // When encryption is required, a plain frame is refused before any decrypting.
  if (!encrypted && encryptionRequired)
    return eVsBlobReadRefused;

  const unsigned char *body = data + offset;
  const unsigned char *plain = body;
  DWORD plainLength = n;
  unsigned char *decrypted = nullptr;
  if (encrypted) {
    // n serves as both available and body length, since the header check proved n body bytes
    // present.
    if (!VsGetMarshalUnencrtypedBlob(passText, body, n, n, decrypted, plainLength))
      return eVsBlobReadRefused;
    plain = decrypted;
  }

  EVsBlobRead result = eVsBlobReadRefused;
  if (plainLength >= 8 && GetBE32(plain) == VS_MARSHAL_FORMAT_MARKER) {
    const DWORD number = GetBE32(plain + 4);
    // The number is checked, and by the tracker recorded, before the factory runs, so it is spent
    // even if the message then fails to build or unmarshal. A null refuse callback refuses every
    // frame.
    if (refuse && !refuse(number, refuseContext)) {
      IVsMarshal *m = factory ? factory(classId, context) : nullptr;
      const unsigned char *cursor = plain + 8;
      DWORD remaining = plainLength - 8;
      // A message that fails to unmarshal is released; on success the caller receives it and
      // consumed covers header and body, 8 + n.
      if (m && VsInternalUnmarshalHelper(m, cursor, remaining)) {
        message = m;
        consumed = 8 + n;
        result = eVsBlobReadDone;
      } else if (m) {
        m->Unreference();
      }
    }
  }
  if (decrypted) {
    // Only the first plainLength bytes can still hold message data; the decrypt helper zeroed the
    // rest.
    memset(decrypted, 0, plainLength);
    delete[] decrypted;
  }
  return result;
}

// ---- replay tracker ----

namespace {

// A number's top 8 bits pick a top entry, the next 12 a middle entry, and its low 12 bits a bit in
// a 512-byte, 4096-bit leaf.
const DWORD kTopEntries = 256;
const DWORD kMiddleEntries = 4096;
const DWORD kLeafBytes = 512;

}  // namespace

CVsNumberOccurranceTracker::CVsNumberOccurranceTracker() : CVsNumberOccurranceTracker(kWindow) {}

// A window of 8192 spans at most three leaves of 4096 numbers, and one more
// is taken before those below the window go.
CVsNumberOccurranceTracker::CVsNumberOccurranceTracker(DWORD window)
    : m_pppTop(nullptr),
      m_bAnyRecorded(false),
      m_dwWindow(window < 1 ? 1 : window > (DWORD)kWidestWindow ? (DWORD)kWidestWindow : window),
      m_dwHighest(0),
      m_dwLeafCount(0),
      m_dwLeaves() {}

CVsNumberOccurranceTracker::~CVsNumberOccurranceTracker() { Destroy(); }

void CVsNumberOccurranceTracker::Init() {
  Destroy();
  // Destroy runs first, so a repeated Init frees the old tables; nothing is recorded until a top
  // table exists.
  m_pppTop = static_cast<BYTE ***>(VsAlloc(kTopEntries * sizeof(BYTE **)));
}

void CVsNumberOccurranceTracker::Destroy() {
  if (m_pppTop) {
    for (DWORD t = 0; t < kTopEntries; ++t) {
      BYTE **middle = m_pppTop[t];
      if (!middle)
        continue;
      for (DWORD m = 0; m < kMiddleEntries; ++m)
        if (middle[m])
          _Vs_SmartFree(middle[m]);
      _Vs_SmartFree(m_pppTop[t]);
    }
    _Vs_SmartFree(m_pppTop);
  }
  // Cleared so the window starts again from the next recorded number.
  m_bAnyRecorded = false;
  m_dwHighest = 0;
  m_dwLeafCount = 0;
}

void CVsNumberOccurranceTracker::Empty() {
  Destroy();
  Init();
}

// Only the top table is scanned; a tracker without one counts as empty.
bool CVsNumberOccurranceTracker::IsEmpty() const {
  if (!m_pppTop)
    return true;
  for (DWORD t = 0; t < kTopEntries; ++t)
    if (m_pppTop[t])
      return false;
  return true;
}

bool CVsNumberOccurranceTracker::BelowWindow(DWORD number) const {
  // With window 8192 and highest 10000, 1808 is below (10000 - 1808 = 8192) and 1809 is not.
  return m_bAnyRecorded && number < m_dwHighest && m_dwHighest - number >= m_dwWindow;
}

BYTE *CVsNumberOccurranceTracker::FindByteWithFlagForThisNumberIfItExists(DWORD number) const {
  if (!m_pppTop)
    return nullptr;
  // 0x01234567 picks top 0x01, middle 0x234, and byte 0xAC of the leaf (0x567 >> 3).
  BYTE **middle = m_pppTop[number >> 24];
  if (!middle)
    return nullptr;
  BYTE *leaf = middle[(number >> 12) & 0xFFF];
  if (!leaf)
    return nullptr;
  return leaf + ((number >> 3) & 0x1FF);
}

BYTE *CVsNumberOccurranceTracker::FindOrAllocateByteWithFlagForThisNumber(DWORD number) {
  if (!m_pppTop)
    return nullptr;
  BYTE **&middle = m_pppTop[number >> 24];
  if (!middle) {
    middle = static_cast<BYTE **>(VsAlloc(kMiddleEntries * sizeof(BYTE *)));
    if (!middle)
      return nullptr;
  }
  BYTE *&leaf = middle[(number >> 12) & 0xFFF];
  if (!leaf) {
    // Leaves are limited by the capacity of m_dwLeaves; when it is full, recording fails and the
    // number is refused.
    if (m_dwLeafCount >= sizeof m_dwLeaves / sizeof m_dwLeaves[0])
      return nullptr;
    leaf = static_cast<BYTE *>(VsAlloc(kLeafBytes));
    if (!leaf)
      return nullptr;
    // Each new leaf's index (number >> 12) is remembered, so pruning finds leaves without walking
    // every table.
    m_dwLeaves[m_dwLeafCount++] = number >> 12;
  }
  return leaf + ((number >> 3) & 0x1FF);
}

bool CVsNumberOccurranceTracker::ThisNumberHasBeenSeenAlready(DWORD number) const {
  if (BelowWindow(number))
    return true;
  const BYTE *b = FindByteWithFlagForThisNumberIfItExists(number);
  return b && (*b & GetTheSingleBitFlag(number));
}

void CVsNumberOccurranceTracker::DropLeavesBelowWindow() {
  // Until the highest number reaches the window, nothing can lie below it.
  if (m_dwHighest < m_dwWindow)
    return;
  const DWORD lowest = m_dwHighest - m_dwWindow + 1;  // oldest number still inside
  DWORD kept = 0, dropped = 0;
  DWORD droppedTops[4];
  for (DWORD i = 0; i < m_dwLeafCount; ++i) {
    const DWORD leafIndex = m_dwLeaves[i];
    // A leaf is kept while its last number is inside: with highest 20000 and window 8192, lowest
    // is 11809, so leaves 0 and 1 (up to 8191) go and leaf 2 (8192 to 12287) stays.
    if (((leafIndex << 12) | 0xFFF) >= lowest) {
      m_dwLeaves[kept++] = leafIndex;
      continue;
    }
    _Vs_SmartFree(m_pppTop[leafIndex >> 12][leafIndex & 0xFFF]);
    droppedTops[dropped++] = leafIndex >> 12;
  }
  m_dwLeafCount = kept;
  // A middle table is freed only when no kept leaf still indexes into it.
  for (DWORD d = 0; d < dropped; ++d) {
    bool inUse = false;
    for (DWORD i = 0; i < m_dwLeafCount; ++i)
      if ((m_dwLeaves[i] >> 12) == droppedTops[d])
        inUse = true;
    if (!inUse && m_pppTop[droppedTops[d]])
      _Vs_SmartFree(m_pppTop[droppedTops[d]]);
  }
}

BYTE CVsNumberOccurranceTracker::RecordOccurranceOf(DWORD number) {
  // 0 means nothing was recorded, which CheckForOccurranceAndRecordOccurrance turns into a
  // refusal.
  if (!m_pppTop || BelowWindow(number))
    return 0;
  BYTE *b = FindOrAllocateByteWithFlagForThisNumber(number);
  if (!b)
    return 0;
  const BYTE flag = GetTheSingleBitFlag(number);
  *b |= flag;
  // Only a new highest number moves the window and triggers pruning; a lower number inside the
  // window just sets its bit.
  if (!m_bAnyRecorded || number > m_dwHighest) {
    m_bAnyRecorded = true;
    m_dwHighest = number;
    DropLeavesBelowWindow();
  }
  return flag;
}

bool CVsNumberOccurranceTracker::CheckForOccurranceAndRecordOccurrance(DWORD number) {
  if (ThisNumberHasBeenSeenAlready(number))
    return true;
  // Failing to record would let the number be replayed: refuse instead.
  return RecordOccurranceOf(number) == 0;
}

// Leaves are counted through the middle tables, so this reflects what is allocated now, not the
// remembered leaf list.
void CVsNumberOccurranceTracker::GetTableCounts(DWORD &middleTables, DWORD &leaves) const {
  middleTables = 0;
  leaves = 0;
  if (!m_pppTop)
    return;
  for (DWORD t = 0; t < kTopEntries; ++t) {
    if (!m_pppTop[t])
      continue;
    ++middleTables;
    for (DWORD m = 0; m < kMiddleEntries; ++m)
      if (m_pppTop[t][m])
        ++leaves;
  }
}

// The marshalled blob envelope of the relay and playlist messages: class id,
// length, format marker and message number, optionally encrypted with triple
// DES or AES keyed by a pass text; and the tracker that refuses a message
// number seen before on the same connection.
//
// Plain frame (big-endian words):
//   class id (bit 31 clear) | N = payload + 8 | 0xDA1F7AD1 | number | payload
// Encrypted frame:
//   class id | 0x80000000 | N = E + 8 | type 2..5 | P = payload + 8 | E bytes
// where the E bytes are the plain frame from the marker on, zero-padded to the
// cipher block and encrypted.
#pragma once

#include <cstdint>

#include "foundation/vsreference.h"
#include "portability/win32types.h"

// Interface of every relay and playlist message.
class IVsMarshal : public IVsReference {
 public:
  virtual void MarshalInit() = 0;
  virtual void MarshalDestroy() = 0;
  // Class id, below 2^31.
  virtual DWORD MarshalClassID() = 0;
  // Number of payload bytes Marshal writes.
  virtual DWORD MarshalCount() = 0;
  // Writes exactly MarshalCount bytes at the cursor and advances it.
  virtual void Marshal(unsigned char *&cursor) = 0;
  // True if a complete, valid payload of this class starts at the cursor within
  // the remaining bytes; advances the cursor and the remaining count it checked.
  virtual bool UnmarshalCheck(const unsigned char *&cursor, DWORD &remaining) = 0;
  // Reads the payload into the fields and advances the cursor.
  virtual void Unmarshal(const unsigned char *&cursor) = 0;
};

enum : DWORD {
  VS_MARSHAL_MAX_BLOB = 102400,       // no frame is larger, no protected part longer
  VS_MARSHAL_FORMAT_MARKER = 0xDA1F7AD1,
  VS_MARSHAL_ENCRYPTED_FLAG = 0x80000000,
};

enum EVsMarshalEncryption : DWORD {
  eVsMarshalPlain = 0,
  eVsMarshalPlain1 = 1,
  eVsMarshalDES3 = 2,    // three-key DES over 24-byte wide blocks
  eVsMarshalAES128 = 3,
  eVsMarshalAES192 = 4,
  eVsMarshalAES256 = 5,
};

// Builds the envelope of a message. The blob is allocated with array new and
// belongs to the caller (array delete). On failure blob is null and length 0.
bool VsMarshalIntoBlobFromMarshalClass(IVsMarshal &message, unsigned char *&blob,
                                       DWORD &blobLength, DWORD number, DWORD encryption,
                                       const char *passText);
bool VsMarshalIntoBlobFromMarshalClass(IVsMarshal *message, unsigned char *&blob,
                                       DWORD &blobLength, DWORD number, DWORD encryption,
                                       const char *passText);

// What the first bytes of a stream say about the frame at its front.
enum EVsBlobHead {
  eVsBlobInvalid = -1,    // N below 8 or the frame above the size limit: close
  eVsBlobIncomplete = 0,  // wait for more bytes
  eVsBlobComplete = 1,    // 8 + N bytes are present
};

// Reads the head of the frame at data. Outputs are zeroed first and set only for
// a complete frame: class id, body offset 8, body length N, encrypted flag.
EVsBlobHead VsCheckMarshalBlobHead(const unsigned char *data, DWORD available, DWORD &classId,
                                   DWORD &bodyOffset, DWORD &bodyLength, bool &encrypted);
// True only for a complete frame (see VsCheckMarshalBlobHead, which also tells
// an invalid head from one that needs more bytes).
bool VsGetMarshalClassIDFromBlob(const unsigned char *data, DWORD available, DWORD &classId,
                                 DWORD &bodyOffset, DWORD &bodyLength, bool &encrypted);

// Decrypts the protected part of an encrypted frame. body is the frame after
// its first 8 bytes, available how many bytes are there, bodyLength the frame's
// N from its head: exactly E = N - 8 bytes of ciphertext are decrypted, and
// they must be whole cipher blocks that P fills (P <= E < P + block). The plain
// buffer (array new, P + 8 bytes of which P are used) belongs to the caller.
// P = 0 succeeds with no data.
bool VsGetMarshalUnencrtypedBlob(const char *passText, const unsigned char *body, DWORD available,
                                 DWORD bodyLength, unsigned char *&plain, DWORD &plainLength);

// Unmarshals a payload: UnmarshalCheck on a copy of the cursor with the
// caller's remaining count, then Unmarshal with the caller's cursor.
bool VsInternalUnmarshalHelper(IVsMarshal *message, const unsigned char *&cursor,
                               DWORD &remaining);

DWORD VsGetBlobSizeForMarshalClass(IVsMarshal &message);
DWORD VsGetBlobSizeForMarshalClass(IVsMarshal *message);

// Message numbers seen on one connection, as a three-level sparse bitmap
// (256 top pointers, 4,096-pointer middle tables, 512-byte leaves).
//
// Numbers must rise: a number a window (kWindow unless chosen, at most
// kWidestWindow) or more below the highest one recorded counts as seen, and
// leaves that fall wholly below the window are freed, so a sender cannot make
// the tracker grow by choosing scattered numbers. A number that cannot be
// recorded is refused by CheckForOccurranceAndRecordOccurrance.
class CVsNumberOccurranceTracker {
 public:
  enum { kWindow = 1024, kWidestWindow = 8192 };

  CVsNumberOccurranceTracker();
  explicit CVsNumberOccurranceTracker(DWORD window);
  ~CVsNumberOccurranceTracker();

  // Allocates the empty top table.
  void Init();
  // Frees every table.
  void Destroy();
  // Destroy, then Init.
  void Empty();
  // True when nothing was recorded since Init or Empty.
  bool IsEmpty() const;

  // True if the number was recorded, or lies below the window.
  bool ThisNumberHasBeenSeenAlready(DWORD number) const;
  // Sets the number's bit; the bit mask, or 0 when it could not be recorded
  // (no tables, no memory, or below the window).
  BYTE RecordOccurranceOf(DWORD number);
  // True if the number counts as seen or could not be recorded: the frame
  // must be refused either way.
  bool CheckForOccurranceAndRecordOccurrance(DWORD number);

  BYTE *FindOrAllocateByteWithFlagForThisNumber(DWORD number);
  BYTE *FindByteWithFlagForThisNumberIfItExists(DWORD number) const;
  static BYTE GetTheSingleBitFlag(DWORD number) { return (BYTE)(1u << (number & 7)); }

  // Tables allocated now (for tests and diagnostics).
  void GetTableCounts(DWORD &middleTables, DWORD &leaves) const;

  CVsNumberOccurranceTracker(const CVsNumberOccurranceTracker &) = delete;
  CVsNumberOccurranceTracker &operator=(const CVsNumberOccurranceTracker &) = delete;

 private:
  bool BelowWindow(DWORD number) const;
  void DropLeavesBelowWindow();

  BYTE ***m_pppTop;       // 256 middle tables of 4,096 leaves
  bool m_bAnyRecorded;
  DWORD m_dwWindow;       // 1 to kWidestWindow
  DWORD m_dwHighest;      // highest number recorded
  DWORD m_dwLeafCount;    // live leaves, at most 4 with the widest window
  DWORD m_dwLeaves[4];    // their indices: number >> 12
};

// Result of taking the frame at the front of the received bytes apart.
enum EVsBlobRead {
  eVsBlobReadRefused = -1,  // malformed, replayed or not allowed: close the connection
  eVsBlobReadMore = 0,      // wait for more bytes
  eVsBlobReadDone = 1,      // a message was read; consumed bytes are done with
};

// Makes an empty message of a class (one reference held by the caller), or null
// for a class the receiver does not know.
typedef IVsMarshal *(*PFNVsMarshalFactory)(DWORD classId, void *context);

// Takes apart the frame at the front of data in the order both clients share:
// head, decryption, format marker, message number (recorded in the tracker even
// if the payload is bad), then the payload of the class the factory makes.
// With encryptionRequired a plain frame is refused, so a link meant to be
// encrypted cannot be downgraded. On eVsBlobReadDone message holds the read
// message (the caller releases it) and consumed is 8 + N.
EVsBlobRead VsUnmarshalNextBlob(const unsigned char *data, DWORD available, const char *passText,
                                bool encryptionRequired, CVsNumberOccurranceTracker &tracker,
                                PFNVsMarshalFactory factory, void *context, IVsMarshal *&message,
                                DWORD &consumed);

// Decides on a frame's message number before its payload is read, and
// remembers it when it takes it: true refuses the frame.
typedef bool (*PFNVsMarshalRefuseNumber)(DWORD number, void *context);
// VsUnmarshalNextBlob with the number judged by refuse instead of a tracker.
EVsBlobRead VsUnmarshalNextBlob(const unsigned char *data, DWORD available, const char *passText,
                                bool encryptionRequired, PFNVsMarshalRefuseNumber refuse, void *refuseContext,
                                PFNVsMarshalFactory factory, void *context, IVsMarshal *&message,
                                DWORD &consumed);

// Byte streams: the interface that digests, ciphers and the blob envelope are
// built on, and the growable memory stream.
#pragma once

#include <cstdint>

#include "foundation/vsreference.h"
#include "portability/win32types.h"

// Implements the IVsReference slots of an interface by those of the class's
// CVsReference base, for classes deriving from both.
#define VS_STREAM_REFERENCE_SLOTS                                                     \
  HRESULT QueryInterface(const _GUID &iid, void **out) override {                     \
    return CVsReference::QueryInterface(iid, out);                                    \
  }                                                                                   \
  ULONG AddRef() override { return CVsReference::AddRef(); }                          \
  ULONG Release() override { return CVsReference::Release(); }                        \
  LONG Reference() override { return CVsReference::Reference(); }                     \
  LONG Unreference() override { return CVsReference::Unreference(); }                 \
  LONG SelfDelete() override { return CVsReference::SelfDelete(); }                   \
  LONG DebugReference(const char *f, int l) override {                                \
    return CVsReference::DebugReference(f, l);                                        \
  }                                                                                   \
  LONG DebugUnreference(const char *f, int l) override {                              \
    return CVsReference::DebugUnreference(f, l);                                      \
  }

// Byte-stream interface. Counts are 32-bit; the count pointers may be null.
class IVsStream : public IVsReference {
 public:
  virtual bool Read(unsigned char *buffer, DWORD length, DWORD *got) = 0;
  virtual bool Write(const unsigned char *data, DWORD length, DWORD *written) = 0;
  virtual void Close() = 0;
  // Writes the text's bytes without the terminator. A null or empty text
  // succeeds without writing; otherwise true when Write took the whole text.
  virtual bool WriteText(const char *text);
  virtual ~IVsStream() {}
};

// Growable memory buffer. The capacity grows in multiples of the block size;
// bytes are read from a read position that never passes the written size.
class CVsMemoryStream : public IVsStream, public CVsReference {
 public:
  explicit CVsMemoryStream(DWORD blockSize = 1024);
  ~CVsMemoryStream() override;

  VS_STREAM_REFERENCE_SLOTS

  bool Read(unsigned char *buffer, DWORD length, DWORD *got) override;
  bool Write(const unsigned char *data, DWORD length, DWORD *written) override;
  void Close() override;

  // The buffer, or a static empty buffer while there is none.
  unsigned char *GetBuffer() const;
  DWORD GetBufferSize() const { return m_dwSize; }
  DWORD GetBufferFillSize() const { return m_dwSize - m_dwReadPos; }
  DWORD GetCapacity() const { return m_dwCapacity; }
  // Moves the read position back by n bytes (not below 0); 0 rewinds fully.
  void RewindRead(DWORD n);
  // Moves the unread bytes to the front: size = unread count, read position 0.
  void ConsumeReadData();
  // Forgets the contents but keeps the buffer.
  void RewindWrite();
  // Releases the buffer.
  void Reset();
  // Makes the capacity at least n rounded up to the block size; the buffer, or
  // null when it could not be grown (the old buffer and its bytes then stay).
  unsigned char *AllocBufferSize(DWORD n);

  CVsMemoryStream(const CVsMemoryStream &) = delete;
  CVsMemoryStream &operator=(const CVsMemoryStream &) = delete;

 private:
  unsigned char *m_pBuffer;
  DWORD m_dwCapacity;
  DWORD m_dwSize;
  DWORD m_dwReadPos;
  DWORD m_dwBlockSize;
};

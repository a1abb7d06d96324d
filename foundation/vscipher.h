// Block-cipher stream filters: everything written is encrypted onto another
// stream, everything read is decrypted from it. Blocks are independent (no
// chaining), the last partial block is filled with zero bytes and no length is
// carried, so users keep the plain length beside the ciphertext.
#pragma once

#include "foundation/vsciphercore.h"
#include "foundation/vsstream.h"

// Cipher state of an open DES filter.
struct CVsInternalDES;
// Cipher state of an open AES filter.
struct CVsInternalAES;

class CVsDES : public CVsReference, public IVsStream {
 public:
  // Key derivation from the key text: 1 single key, 2 two keys, 3 three keys.
  enum DESMode { DESMode1 = 1, DESMode2 = 2, DESMode3 = 3 };
  // Cipher block width in DES blocks: 8, 16 or 24 bytes.
  enum DESLength { DESLength1 = 1, DESLength2 = 2, DESLength3 = 3 };

  CVsDES();
  ~CVsDES() override;
  VS_STREAM_REFERENCE_SLOTS

  // Clears the state pointer and the stream (the filter is closed).
  CVsDES *Init();
  void Destroy();
  // Close, then open for encrypting onto stream. A null stream, or a mode or
  // length out of range, leaves the filter closed.
  void OpenWrite(const char *keyText, IVsStream *stream, DESMode mode, DESLength length);
  // The same for decrypting from stream.
  void OpenRead(const char *keyText, IVsStream *stream, DESMode mode, DESLength length);
  bool Write(const unsigned char *data, DWORD count, DWORD *written) override;
  // Hands out decrypted bytes. The other stream must deliver whole blocks: a
  // block cut short at its end is refused (false) rather than decrypted.
  bool Read(unsigned char *buffer, DWORD count, DWORD *got) override;
  // A writing filter pads and writes its last partial block; then the state
  // is freed and the other stream released.
  void Close() override;

  bool IsOpen() const { return m_pState != nullptr; }

  CVsDES(const CVsDES &) = delete;
  CVsDES &operator=(const CVsDES &) = delete;

 private:
  void Open(const char *keyText, IVsStream *stream, DESMode mode, DESLength length, bool reading);

  CVsInternalDES *m_pState;
  IVsStream *m_pStream;
  bool m_bReading;
};

class CVsAES : public CVsReference, public IVsStream {
 public:
  enum AESKeyLength { AESKeyLength128 = 128, AESKeyLength192 = 192, AESKeyLength256 = 256 };

  CVsAES();
  ~CVsAES() override;
  VS_STREAM_REFERENCE_SLOTS

  CVsAES *Init();
  void Destroy();
  // The key is the first 16, 24 or 32 bytes of SHA-1(text) followed by
  // MD5(text); a null text counts as empty. Other key lengths leave the filter
  // closed.
  void OpenWrite(const char *keyText, IVsStream *stream, AESKeyLength keyLength);
  void OpenRead(const char *keyText, IVsStream *stream, AESKeyLength keyLength);
  bool Write(const unsigned char *data, DWORD count, DWORD *written) override;
  bool Read(unsigned char *buffer, DWORD count, DWORD *got) override;
  void Close() override;

  bool IsOpen() const { return m_pState != nullptr; }

  CVsAES(const CVsAES &) = delete;
  CVsAES &operator=(const CVsAES &) = delete;

 private:
  void Open(const char *keyText, IVsStream *stream, AESKeyLength keyLength, bool reading);

  CVsInternalAES *m_pState;
  IVsStream *m_pStream;
  bool m_bReading;
};

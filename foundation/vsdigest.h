// Digest sinks over the stream interface, and MD5 conveniences for texts and
// files. The hash cores and the keyed digests are in vsdigestcore.h.
#pragma once

#include "foundation/vsdigestcore.h"
#include "foundation/vsstream.h"
#include "foundation/vsstring.h"

// Write-only MD5 sink: Init, Write..., Close, then GetDigest.
class CVsMD5 : public CVsReference, public IVsStream {
 public:
  CVsMD5();
  ~CVsMD5() override;
  VS_STREAM_REFERENCE_SLOTS

  // Clears context and digest and starts a new hash.
  void Init();
  // The same as Init.
  void Destroy();
  // Hashes count bytes. Null data with a count is refused (written 0, false);
  // count 0 succeeds.
  bool Write(const unsigned char *data, DWORD count, DWORD *written) override;
  // Write-only: always false.
  bool Read(unsigned char *buffer, DWORD length, DWORD *got) override;
  // Finishes the hash into the digest.
  void Close() override;
  // 32 lower-case hexadecimal digits.
  CVsString GetDigest() const;
  const unsigned char *Digest() const { return m_digest; }

 private:
  MD5Context m_context;
  unsigned char m_digest[16];
};

// Write-only SHA-1 sink; after Close it must be started again with Init.
class CVsSHA1 : public CVsReference, public IVsStream {
 public:
  CVsSHA1();
  ~CVsSHA1() override;
  VS_STREAM_REFERENCE_SLOTS

  void Init();
  // Clears context and digest without starting again.
  void Destroy();
  // Null data or count 0: false, written untouched. A core error: false.
  bool Write(const unsigned char *data, DWORD count, DWORD *written) override;
  bool Read(unsigned char *buffer, DWORD length, DWORD *got) override;
  // Finishes the hash into the digest and clears the context.
  void Close() override;
  // 40 lower-case hexadecimal digits.
  CVsString GetDigest() const;
  const unsigned char *Digest() const { return m_digest; }

 private:
  SHA1Context m_context;
  unsigned char m_digest[20];
};

// MD5 of the text's bytes (null counts as empty) as 32 lower-case hex digits.
CVsString VsGetMD5HashFromString(const char *text);
// SHA-1 of the bytes as 40 lower-case hex digits.
CVsString VsGetSHA1HashFromBytes(const void *data, size_t length);
// MD5 of a file's contents as 32 lower-case hex digits; the empty string when
// the file cannot be opened or a read fails part-way.
CVsString VsGetMD5DigestForFile(const char *path);

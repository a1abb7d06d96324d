/*
 * Puts the MD5 and SHA-1 cores behind the write-only stream interface and adds one-call helpers
 * for text, byte ranges and files. Each sink holds a core context and a raw digest array. Write
 * feeds the context, Close finishes it into the array, and GetDigest renders the array through
 * HexText. CVsSHA1 marks its context as failed after Close and Destroy, so Init must come before
 * reuse, whereas CVsMD5::Destroy simply restarts the hash.
 */
#include "foundation/vsdigest.h"

#include <cstring>
#include <new>

#include "foundation/vsfilestream.h"


namespace {

// Writes two digits per byte, high nibble first, so byte 0xA7 becomes "a7". The buffer holds up to
// 20 bytes: 40 digits and the terminator.
CVsString HexText(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  char text[41];
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  text[2 * n] = '\0';
  return CVsString(text);
}

}  // namespace

// ---- CVsMD5 ----

CVsMD5::CVsMD5() { Init(); }

CVsMD5::~CVsMD5() { Destroy(); }

void CVsMD5::Init() {
  memset(&m_context, 0, sizeof m_context);
  memset(m_digest, 0, sizeof m_digest);
  MD5Init(&m_context);
}

void CVsMD5::Destroy() { Init(); }

bool CVsMD5::Write(const unsigned char *data, DWORD count, DWORD *written) {
  if (written)
    *written = 0;
  if (count == 0)
    return true;
  if (!data)
    return false;
  MD5Update(&m_context, data, count);
  if (written)
    *written = count;
  return true;
}

bool CVsMD5::Read(unsigned char *, DWORD, DWORD *got) {
  if (got)
    *got = 0;
  return false;
}

void CVsMD5::Close() { MD5Final(m_digest, &m_context); }

CVsString CVsMD5::GetDigest() const { return HexText(m_digest, sizeof m_digest); }

// ---- CVsSHA1 ----

CVsSHA1::CVsSHA1() { Init(); }

CVsSHA1::~CVsSHA1() { Destroy(); }

void CVsSHA1::Init() {
  memset(&m_context, 0, sizeof m_context);
  memset(m_digest, 0, sizeof m_digest);
  SHA1Reset(&m_context);
}

void CVsSHA1::Destroy() {
  memset(&m_context, 0, sizeof m_context);
  memset(m_digest, 0, sizeof m_digest);
  // Not restarted: writes fail until Init.
  m_context.Corrupted = shaStateError;
}

bool CVsSHA1::Write(const unsigned char *data, DWORD count, DWORD *written) {
  if (!data || count == 0)
    return false;
  if (written)
    *written = 0;
  // After Close or Destroy, the failed context makes SHA1Input return its error, so Write fails
  // until Init.
  if (SHA1Input(&m_context, data, count) != shaSuccess)
    return false;
  if (written)
    *written = count;
  return true;
}

bool CVsSHA1::Read(unsigned char *, DWORD, DWORD *got) {
  if (got)
    *got = 0;
  return false;
}

void CVsSHA1::Close() {
  // If the context is already marked failed, SHA1Result writes nothing and m_digest keeps its
  // earlier contents.
  SHA1Result(&m_context, m_digest);
  memset(&m_context, 0, sizeof m_context);
  // A cleared context would hash from zero chaining words; refuse instead.
  m_context.Corrupted = shaStateError;
}

CVsString CVsSHA1::GetDigest() const { return HexText(m_digest, sizeof m_digest); }

// ---- conveniences ----

CVsString VsGetMD5HashFromString(const char *text) {
  MD5Context c;
  MD5Init(&c);
  if (text)
    MD5Update(&c, reinterpret_cast<const unsigned char *>(text), strlen(text));
  unsigned char d[16];
  MD5Final(d, &c);
  return HexText(d, sizeof d);
}

CVsString VsGetSHA1HashFromBytes(const void *data, size_t length) {
  SHA1Context c;
  SHA1Reset(&c);
  // A length of 0 returns before the null check, so (nullptr, 0) yields the digest of empty input.
  SHA1Input(&c, static_cast<const unsigned char *>(data), length);
  unsigned char d[SHA1HashSize];
  SHA1Result(&c, d);
  return HexText(d, sizeof d);
}

CVsString VsGetMD5DigestForFile(const char *path) {
  if (!path)
    return CVsString("");
  CVsFileStream *file = new (std::nothrow) CVsFileStream;
  if (!file)
    return CVsString("");
  // If the file cannot be opened, ok stays false, the loop is skipped, and the file is still
  // closed and released.
  bool ok = file->Initialize(path, CVsFileStream::eRead);
  CVsMD5 md5;
  md5.Init();
  unsigned char buffer[512];
  // The end of the file ends the loop; a read error gives no digest at all
  // rather than the digest of what came before it.
  while (ok) {
    DWORD got = 0;
    if (!file->Read(buffer, sizeof buffer, &got)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0)
      break;
    md5.Write(buffer, got, nullptr);
  }
  file->Close();
  file->Unreference();
  if (!ok)
    return CVsString("");
  md5.Close();
  return md5.GetDigest();
}

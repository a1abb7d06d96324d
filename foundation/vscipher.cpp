/*
 * Provides two stream filters that encrypt bytes written through them into another IVsStream, or
 * decrypt bytes read from one. Open builds key state from key text: DES schedules for one, two or
 * three keys, or an AES key fed from SHA-1 and MD5 digests of the text. It also takes a reference
 * on the stream. Write and Read go through shared templates that gather bytes into fixed blocks in
 * a CipherBuffer, process each full block in place, and move it to or from the stream. Close pads
 * and writes any partial block with zeros, wipes and frees the state, and releases the stream. A
 * failed transfer sets failed, and every later Write or Read returns false until the filter is
 * reopened.
 */
#include "foundation/vscipher.h"

#include <cstring>
#include <new>

#include "foundation/vsdigestcore.h"

// Block buffer shared by both cipher states. While writing, `used` bytes wait
// to fill a block; while reading, bytes [pos, used) are decrypted and not yet
// handed out.
struct CipherBuffer {
  // Sized for the largest block, 8 * 3 bytes for three-key DES. AES uses 16.
  unsigned char block[24];
  DWORD blockSize;
  DWORD used;
  DWORD pos;
  bool failed;
};

struct CVsInternalDES {
  DesSchedules schedules;
  unsigned char defaultKey[24];
  // 1, 2 or 3; it selects the processing routine and a block of 8 * length bytes.
  DWORD length;
  CipherBuffer buf;

  void Process(unsigned char *block) const {
    if (length == 1)
      Ddes(block, &schedules);
    else if (length == 2)
      D2des(block, &schedules);
    else
      D3des(block, &schedules);
  }
};

struct CVsInternalAES {
  AesKey key;
  CipherBuffer buf;

  void Process(unsigned char *block) const { aesprocess(&key, block); }
};

namespace {

void Wipe(void *p, size_t n) {
  // Writing through volatile keeps the compiler from dropping the stores as dead before memory is
  // freed or reused.
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--)
    *v++ = 0;
}

// Writes the whole block to the other stream, repeating on short writes. A
// failing write, or one that takes nothing, marks the buffer failed.
bool WriteBlock(CipherBuffer &b, IVsStream *out) {
  DWORD done = 0;
  while (done < b.blockSize) {
    DWORD took = 0;
    // A write reporting more than was offered counts as failure, so done never passes blockSize.
    if (!out->Write(b.block + done, b.blockSize - done, &took) || took == 0 ||
        took > b.blockSize - done) {
      b.failed = true;
      return false;
    }
    done += took;
  }
  return true;
}

template <class State>
bool FilterWrite(State *s, IVsStream *out, bool reading, const unsigned char *data, DWORD count,
                 DWORD *written) {
  if (written)
    *written = 0;
  if (!s || !out || reading || s->buf.failed)
    return false;
  if (count && !data)
    return false;
  CipherBuffer &b = s->buf;
  DWORD at = 0;
  while (at < count) {
    // Example: blockSize 8, used 5, count 10. First take 3, which completes and sends a block.
    // Then take 7, which waits in the buffer.
    DWORD take = b.blockSize - b.used;
    if (take > count - at)
      take = count - at;
    memcpy(b.block + b.used, data + at, take);
    b.used += take;
    at += take;
    if (b.used == b.blockSize) {
      s->Process(b.block);
      bool ok = WriteBlock(b, out);
      // Cleared even on failure. The failed flag alone then blocks further writes.
      b.used = 0;
      if (!ok)
        return false;
    }
  }
  if (written)
    *written = count;
  return true;
}

// Pads and writes the last partial block of a writing filter.
template <class State>
void FilterFlush(State *s, IVsStream *out, bool reading) {
  if (!s || !out || reading || s->buf.failed || s->buf.used == 0)
    return;
  CipherBuffer &b = s->buf;
  // The zero padding is encrypted with the data, so a reader gets those zeros back as part of the
  // plaintext.
  memset(b.block + b.used, 0, b.blockSize - b.used);
  s->Process(b.block);
  WriteBlock(b, out);
  b.used = 0;
}

template <class State>
bool FilterRead(State *s, IVsStream *in, bool reading, unsigned char *buffer, DWORD count,
                DWORD *got) {
  if (got)
    *got = 0;
  if (!s || !in || !reading || s->buf.failed)
    return false;
  if (count && !buffer)
    return false;
  CipherBuffer &b = s->buf;
  DWORD handed = 0;
  while (handed < count) {
    // Decrypted bytes left from an earlier call are handed out before any new block is read.
    if (b.pos < b.used) {
      DWORD take = b.used - b.pos;
      if (take > count - handed)
        take = count - handed;
      memcpy(buffer + handed, b.block + b.pos, take);
      b.pos += take;
      handed += take;
      continue;
    }
    // Gather one whole block of ciphertext.
    DWORD n = 0;
    // Reads until the block is full, the stream returns 0, or a read fails.
    while (n < b.blockSize) {
      DWORD r = 0;
      if (!in->Read(b.block + n, b.blockSize - n, &r) || r > b.blockSize - n) {
        b.failed = true;
        break;
      }
      if (r == 0)
        break;
      n += r;
    }
    b.pos = b.used = 0;
    if (b.failed) {
      if (got)
        *got = handed;
      // Succeeds when some bytes were already copied, and *got reports how many.
      return handed > 0;
    }
    // A clean end at a block boundary returns true with whatever was copied, possibly zero bytes.
    if (n == 0)
      break;  // end of the other stream
    if (n < b.blockSize) {
      // Ciphertext cut inside a block: decrypting it would yield garbage.
      b.failed = true;
      Wipe(b.block, sizeof b.block);
      if (got)
        *got = handed;
      return false;
    }
    s->Process(b.block);
    // The whole decrypted block becomes available from pos 0.
    b.used = b.blockSize;
  }
  if (got)
    *got = handed;
  return true;
}

CVsInternalDES *NewDesState(const char *keyText, int mode, int length, bool reading) {
  // mode picks the key derivation (1, 2 or 3 keys), and length picks the block processing.
  if (mode < 1 || mode > 3 || length < 1 || length > 3)
    return nullptr;
  CVsInternalDES *s = new (std::nothrow) CVsInternalDES;
  if (!s)
    return nullptr;
  memset(s, 0, sizeof *s);
  memcpy(s->defaultKey, kDesDefaultKey, sizeof s->defaultKey);
  // Reading schedules decryption (DE1); writing schedules encryption (EN0).
  PROCESS dir = reading ? DE1 : EN0;
  unsigned char key[24];
  if (mode == 3) {
    make3key(keyText, key);
    des3key(key, dir, &s->schedules);
  } else if (mode == 2) {
    make2key(keyText, key);
    des2key(key, dir, &s->schedules);
  } else {
    makekey(keyText, key);
    des1key(key, dir, &s->schedules);
  }
  Wipe(key, sizeof key);
  s->length = (DWORD)length;
  // 8, 16 or 24 bytes.
  s->buf.blockSize = 8 * (DWORD)length;
  return s;
}

// Takes the pointer by reference so the caller's copy is set to null.
void FreeDesState(CVsInternalDES *&s) {
  if (!s)
    return;
  Wipe(s, sizeof *s);
  delete s;
  s = nullptr;
}

CVsInternalAES *NewAesState(const char *keyText, int keyBits, bool reading) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256)
    return nullptr;
  CVsInternalAES *s = new (std::nothrow) CVsInternalAES;
  if (!s)
    return nullptr;
  memset(s, 0, sizeof *s);
  // A null key text is treated as empty.
  if (!keyText)
    keyText = "";
  size_t n = strlen(keyText);
  // 20 bytes of SHA-1 followed by 16 bytes of MD5.
  unsigned char material[36];
  SHA1Context sha;
  SHA1Reset(&sha);
  SHA1Input(&sha, reinterpret_cast<const unsigned char *>(keyText), n);
  SHA1Result(&sha, material);
  MD5Context md5;
  MD5Init(&md5);
  MD5Update(&md5, reinterpret_cast<const unsigned char *>(keyText), n);
  MD5Final(material + 20, &md5);
  bool ok = aessetup(&s->key, keyBits, reading ? DE1 : EN0) && aeskeyschedule(&s->key, material);
  Wipe(material, sizeof material);
  Wipe(&sha, sizeof sha);
  Wipe(&md5, sizeof md5);
  // On a setup failure the state is wiped and freed, and no filter is opened.
  if (!ok) {
    Wipe(s, sizeof *s);
    delete s;
    return nullptr;
  }
  s->buf.blockSize = 16;
  return s;
}

void FreeAesState(CVsInternalAES *&s) {
  if (!s)
    return;
  Wipe(s, sizeof *s);
  delete s;
  s = nullptr;
}

}  // namespace

// ---- CVsDES ----

CVsDES::CVsDES() : m_pState(nullptr), m_pStream(nullptr), m_bReading(false) {}

CVsDES::~CVsDES() { Destroy(); }

CVsDES *CVsDES::Init() {
  m_pState = nullptr;
  m_pStream = nullptr;
  m_bReading = false;
  return this;
}

void CVsDES::Destroy() { Close(); }

void CVsDES::Open(const char *keyText, IVsStream *stream, DESMode mode, DESLength length,
                  bool reading) {
  // Any earlier session is flushed and released first. A null stream or rejected parameters leave
  // the filter closed, so Write and Read return false.
  Close();
  if (!stream)
    return;
  m_pState = NewDesState(keyText, mode, length, reading);
  if (!m_pState)
    return;
  // The reference is taken only after the state is built, so a failed Open holds none.
  stream->Reference();
  m_pStream = stream;
  m_bReading = reading;
}

void CVsDES::OpenWrite(const char *keyText, IVsStream *stream, DESMode mode, DESLength length) {
  Open(keyText, stream, mode, length, false);
}

void CVsDES::OpenRead(const char *keyText, IVsStream *stream, DESMode mode, DESLength length) {
  Open(keyText, stream, mode, length, true);
}

bool CVsDES::Write(const unsigned char *data, DWORD count, DWORD *written) {
  return FilterWrite(m_pState, m_pStream, m_bReading, data, count, written);
}

bool CVsDES::Read(unsigned char *buffer, DWORD count, DWORD *got) {
  return FilterRead(m_pState, m_pStream, m_bReading, buffer, count, got);
}

void CVsDES::Close() {
  if (!m_pState && !m_pStream)
    return;
  // The flush needs the state and stream, so it runs before either is released.
  FilterFlush(m_pState, m_pStream, m_bReading);
  FreeDesState(m_pState);
  if (m_pStream) {
    IVsStream *s = m_pStream;
    // The member is cleared before Unreference runs.
    m_pStream = nullptr;
    s->Unreference();
  }
  m_bReading = false;
}

// ---- CVsAES ----

CVsAES::CVsAES() : m_pState(nullptr), m_pStream(nullptr), m_bReading(false) {}

CVsAES::~CVsAES() { Destroy(); }

CVsAES *CVsAES::Init() {
  m_pState = nullptr;
  m_pStream = nullptr;
  m_bReading = false;
  return this;
}

void CVsAES::Destroy() { Close(); }

void CVsAES::Open(const char *keyText, IVsStream *stream, AESKeyLength keyLength, bool reading) {
  Close();
  if (!stream)
    return;
  m_pState = NewAesState(keyText, keyLength, reading);
  if (!m_pState)
    return;
  stream->Reference();
  m_pStream = stream;
  m_bReading = reading;
}

void CVsAES::OpenWrite(const char *keyText, IVsStream *stream, AESKeyLength keyLength) {
  Open(keyText, stream, keyLength, false);
}

void CVsAES::OpenRead(const char *keyText, IVsStream *stream, AESKeyLength keyLength) {
  Open(keyText, stream, keyLength, true);
}

bool CVsAES::Write(const unsigned char *data, DWORD count, DWORD *written) {
  return FilterWrite(m_pState, m_pStream, m_bReading, data, count, written);
}

bool CVsAES::Read(unsigned char *buffer, DWORD count, DWORD *got) {
  return FilterRead(m_pState, m_pStream, m_bReading, buffer, count, got);
}

void CVsAES::Close() {
  if (!m_pState && !m_pStream)
    return;
  // Same order as the DES Close: flush, free the state, then release the stream.
  FilterFlush(m_pState, m_pStream, m_bReading);
  FreeAesState(m_pState);
  if (m_pStream) {
    IVsStream *s = m_pStream;
    m_pStream = nullptr;
    s->Unreference();
  }
  m_bReading = false;
}

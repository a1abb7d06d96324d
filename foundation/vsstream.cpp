/*
 * Implements the stream interface's text write and the growable memory stream. Write appends at
 * the written size after AllocBufferSize has grown the block in block-size steps, and Read copies
 * forward from the read position. RewindRead, ConsumeReadData, RewindWrite and Reset move those
 * two positions or drop the buffer. Read position, size and capacity stay ordered, each at or
 * below the next.
 */
#include "foundation/vsstream.h"

#include <cstring>

#include "foundation/vssystem.h"

bool IVsStream::WriteText(const char *text) {
  if (!text || !*text)
    return true;
  size_t n = strlen(text);
  // Write takes a 32-bit count, so a longer text fails instead of being written cut short.
  if (n > 0xFFFFFFFFu)
    return false;
  DWORD written = 0;
  return Write(reinterpret_cast<const unsigned char *>(text), (DWORD)n, &written) &&
         written == (DWORD)n;
}

namespace {
// Handed out while there is no buffer; never written.
unsigned char g_emptyBuffer[1];
}

CVsMemoryStream::CVsMemoryStream(DWORD blockSize)
    : m_pBuffer(nullptr),
      m_dwCapacity(0),
      m_dwSize(0),
      m_dwReadPos(0),
      m_dwBlockSize(blockSize ? blockSize : 1) {}

CVsMemoryStream::~CVsMemoryStream() { Reset(); }

unsigned char *CVsMemoryStream::GetBuffer() const {
  return m_pBuffer ? m_pBuffer : g_emptyBuffer;
}

unsigned char *CVsMemoryStream::AllocBufferSize(DWORD n) {
  // Rounds up to a whole number of blocks in 64-bit arithmetic, so n near 4 GiB cannot wrap; block
  // 1024 and n 1500 give 2048.
  uint64_t rounded = (uint64_t(n) + m_dwBlockSize - 1) / m_dwBlockSize * m_dwBlockSize;
  if (rounded > 0xFFFFFFFFu)
    return nullptr;
  if (m_pBuffer && m_dwCapacity >= rounded)
    return m_pBuffer;
  // Only n of 0 rounds to 0; the current buffer comes back, which is null before the first growth.
  if (rounded == 0)
    return m_pBuffer;
  // On failure the old buffer stays, so the bytes already written are kept and
  // the size never points past a missing buffer.
  void *grown = m_pBuffer ? VsRealloc(m_pBuffer, (size_t)rounded) : VsAlloc((size_t)rounded);
  if (!grown)
    return nullptr;
  m_pBuffer = static_cast<unsigned char *>(grown);
  m_dwCapacity = (DWORD)rounded;
  return m_pBuffer;
}

bool CVsMemoryStream::Write(const unsigned char *data, DWORD length, DWORD *written) {
  if (written)
    *written = 0;
  if (!data)
    return false;
  if (length == 0)
    return true;
  // Guards m_dwSize + length against wrapping past 32 bits before the buffer is sized from it.
  if (length > 0xFFFFFFFFu - m_dwSize)
    return false;
  if (!AllocBufferSize(m_dwSize + length))
    return false;
  memcpy(m_pBuffer + m_dwSize, data, length);
  m_dwSize += length;
  if (written)
    *written = length;
  return true;
}

bool CVsMemoryStream::Read(unsigned char *buffer, DWORD length, DWORD *got) {
  if (got)
    *got = 0;
  if (!buffer)
    return false;
  // Having nothing to read is success with a count of 0, which is how a reader sees the end of the
  // data.
  if (!m_pBuffer || length == 0 || m_dwReadPos >= m_dwSize)
    return true;
  DWORD take = m_dwSize - m_dwReadPos;
  if (take > length)
    take = length;
  memcpy(buffer, m_pBuffer + m_dwReadPos, take);
  m_dwReadPos += take;
  if (got)
    *got = take;
  return true;
}

void CVsMemoryStream::Close() {}

void CVsMemoryStream::RewindRead(DWORD n) {
  if (n == 0 || n > m_dwReadPos)
    m_dwReadPos = 0;
  else
    m_dwReadPos -= n;
}

void CVsMemoryStream::ConsumeReadData() {
  if (!m_dwSize || !m_dwReadPos || !m_pBuffer)
    return;
  DWORD unread = m_dwSize - m_dwReadPos;
  // The unread range and its new place overlap when more is unread than was consumed, hence
  // memmove.
  memmove(m_pBuffer, m_pBuffer + m_dwReadPos, unread);
  m_dwSize = unread;
  m_dwReadPos = 0;
}

// Keeps the buffer and capacity, so later writes reuse the block without growing it.
void CVsMemoryStream::RewindWrite() {
  m_dwSize = 0;
  m_dwReadPos = 0;
}

void CVsMemoryStream::Reset() {
  if (m_pBuffer)
    _Vs_SmartFree(m_pBuffer);
  m_dwCapacity = 0;
  m_dwSize = 0;
  m_dwReadPos = 0;
}

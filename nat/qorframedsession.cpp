/*
 * Cuts the bytes received on a TCP connection into marshalled frames and numbers the frames sent
 * back. Store appends to the owner's socket buffer, and ReadFrames then loops over it. For each
 * frame it checks the head, asks the owner for a key, unmarshals against the owner's replay
 * tracker, removes the frame from the buffer and dispatches it. ReadDatagram does the same for one
 * datagram without touching the buffer. Frame, Queue and Flush form the send path. The generation
 * counter lets a handler that ends the session stop the loop that called it.
 */
#include "nat/qorframedsession.h"

#include "foundation/vsbyteorder.h"

// The default gives no key and allows plain frames, so every frame goes on to be read.
bool IQorFramedSessionOwner::FramedSessionKeys(bool, const char *&key, bool &encryptionRequired) {
  key = nullptr;
  encryptionRequired = false;
  return true;
}

CQorFramedSession::CQorFramedSession(IQorFramedSessionOwner &owner, CVsSocketBuffer &buffer,
                                     CVsNumberOccurranceTracker &seen, uint32_t receiveMaximum, uint32_t sendPiece,
                                     PFNVsMarshalFactory factory)
    : m_rOwner(owner),
      m_rBuffer(buffer),
      m_rSeen(seen),
      m_dwReceiveMaximum(receiveMaximum),
      m_dwSendPiece(sendPiece),
      m_pfnFactory(factory) {}

// The counter starts at 1 and Frame increments before use, so the first frame sent on a new
// connection carries 2. Emptying the tracker drops the numbers seen on the previous connection.
void CQorFramedSession::Restart() {
  m_dwMessageCounter = 1;
  m_rSeen.Empty();
}

// ---- Receiving --------------------------------------------------------------

bool CQorFramedSession::Store(const uint8_t *data, uint32_t length) { return m_rBuffer.ExternalAsyncRecv(data, length); }

void CQorFramedSession::ReadFrames() {
  // Captured once, so the loop stops if a handler moves to a new generation, even when the buffer
  // already holds bytes of the next connection.
  const uint32_t generation = m_dwGeneration;
  while (m_rOwner.FramedSessionIsReading()) {
    const unsigned char *data = reinterpret_cast<const unsigned char *>(m_rBuffer.GetBuffer());
    const DWORD available = m_rBuffer.GetBufferSize();
    // Eight bytes are needed to read the length at offset 4. The sum is taken in 64 bits:
    // 0xFFFFFFFF + 8 would wrap in 32 bits and pass the check.
    if (!data || available < 8)
      return;
    // A frame that can never fit the receive buffer would wedge the stream.
    if (uint64_t(VsGetBE32(data + 4)) + 8 > m_dwReceiveMaximum)
      return m_rOwner.FramedSessionClose();
    DWORD classId = 0, offset = 0, bodyLength = 0;
    bool encrypted = false;
    const EVsBlobHead head = VsCheckMarshalBlobHead(data, available, classId, offset, bodyLength, encrypted);
    if (head == eVsBlobInvalid)
      return m_rOwner.FramedSessionClose();
    if (head == eVsBlobIncomplete)
      return;
    const char *key = nullptr;
    bool encryptionRequired = false;
    // Asked only once the frame is complete, so the owner sees its encrypted flag before any
    // decryption.
    if (!m_rOwner.FramedSessionKeys(encrypted, key, encryptionRequired))
      return m_rOwner.FramedSessionClose();
    IVsMarshal *message = nullptr;
    DWORD consumed = 0;
    const EVsBlobRead read =
        VsUnmarshalNextBlob(data, available, key, encryptionRequired, m_rSeen, m_pfnFactory, nullptr, message, consumed);
    if (read == eVsBlobReadMore)
      return;
    // consumed above available would make ConsumeBuffer remove more than was received.
    if (read != eVsBlobReadDone || !message || consumed > available) {
      if (message)
        message->Unreference();
      return m_rOwner.FramedSessionClose();
    }
    // The frame leaves the buffer before its handler runs: a handler that
    // ends the session empties the buffer and may start another connection.
    m_rBuffer.ConsumeBuffer(consumed);
    // The reader drops its own reference once the handler returns, whether the frame was accepted
    // or not.
    const bool accepted = m_rOwner.FramedSessionDispatch(message);
    message->Unreference();
    if (!accepted)
      return m_rOwner.FramedSessionClose();
    if (generation != m_dwGeneration)
      return;
  }
}

// Numbers are judged by the caller's refuse callback, not the stream's tracker, and nothing is
// stored or consumed. Any head other than complete yields null.
IVsMarshal *CQorFramedSession::ReadDatagram(const unsigned char *data, uint32_t length,
                                            PFNVsMarshalRefuseNumber refuse, void *refuseContext) {
  DWORD classId = 0, offset = 0, bodyLength = 0;
  bool encrypted = false;
  if (VsCheckMarshalBlobHead(data, length, classId, offset, bodyLength, encrypted) != eVsBlobComplete)
    return nullptr;
  const char *key = nullptr;
  bool encryptionRequired = false;
  if (!m_rOwner.FramedSessionKeys(encrypted, key, encryptionRequired))
    return nullptr;
  IVsMarshal *message = nullptr;
  DWORD consumed = 0;
  if (VsUnmarshalNextBlob(data, length, key, encryptionRequired, refuse, refuseContext, m_pfnFactory, nullptr, message,
                          consumed) != eVsBlobReadDone)
    return nullptr;
  return message;
}

void CQorFramedSession::Clear() { m_rBuffer.CleanBuffers(); }

// ---- Sending ----------------------------------------------------------------

std::unique_ptr<unsigned char[]> CQorFramedSession::Frame(IVsMarshal &message, DWORD encryption, const char *key,
                                                          DWORD &length) {
  unsigned char *blob = nullptr;
  length = 0;
  // Example: after Restart the counter is 1 and this frame gets 2. If framing fails, the counter
  // falls back to 1, so the next frame gets 2 again.
  ++m_dwMessageCounter;
  const bool built = VsMarshalIntoBlobFromMarshalClass(message, blob, length, m_dwMessageCounter, encryption, key);
  // Owned before the check, so a blob returned alongside a failure is still freed.
  std::unique_ptr<unsigned char[]> owned(blob);
  if (!built || !blob || length == 0) {
    --m_dwMessageCounter;
    length = 0;
    return nullptr;
  }
  return owned;
}

bool CQorFramedSession::Queue(CVsConnectionServer &server, uint32_t id, const void *data, uint32_t length) {
  return m_rBuffer.ExternalAsyncSend(server, id, data, length, m_dwSendPiece);
}

void CQorFramedSession::Flush(CVsConnectionServer &server, uint32_t id) { m_rBuffer.ExternalFlushSend(server, id); }

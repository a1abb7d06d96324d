// The framed TCP session that the relay and the playlist clients share: the
// bytes received from the connection cut into marshalled frames, the message
// numbers seen and sent, and the bytes queued on the connection server.
//
// The owner keeps the connection, its state and its socket buffer and replay
// tracker; the session works on those and asks the owner through the hooks of
// IQorFramedSessionOwner whenever the two clients differ.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/vsmarshal.h"
#include "net/vsconnection.h"

class IQorFramedSessionOwner {
 public:
  // True while the connection is up and its session still takes frames; the
  // reader stops as soon as this turns false.
  virtual bool FramedSessionIsReading() = 0;
  // Called for each complete frame before it is read, with the frame's
  // encrypted flag: gives the key that decrypts it and whether a plain frame
  // must be refused. False refuses the frame (a stream then ends its session,
  // a datagram is dropped). The default knows no keys and allows plain frames.
  virtual bool FramedSessionKeys(bool encrypted, const char *&key, bool &encryptionRequired);
  // Handles a frame read from the stream; false when its class is not allowed
  // there, which ends the session.
  virtual bool FramedSessionDispatch(IVsMarshal *message) = 0;
  // Ends the session: a malformed, replayed or oversized frame, or a stream
  // that lost its framing.
  virtual void FramedSessionClose() = 0;

 protected:
  ~IQorFramedSessionOwner() = default;
};

class CQorFramedSession {
 public:
  // receiveMaximum: the most bytes held from the stream, so a frame whose head
  // announces more can never be completed; sendPiece: the most bytes handed to
  // the connection server at once; factory: the messages the peer may send.
  CQorFramedSession(IQorFramedSessionOwner &owner, CVsSocketBuffer &buffer, CVsNumberOccurranceTracker &seen,
                    uint32_t receiveMaximum, uint32_t sendPiece, PFNVsMarshalFactory factory);
  CQorFramedSession(const CQorFramedSession &) = delete;
  CQorFramedSession &operator=(const CQorFramedSession &) = delete;

  // Bumped whenever the connection goes or comes: a frame handler that ends
  // the session stops the reader of the connection it ran in.
  uint32_t Generation() const { return m_dwGeneration; }
  void NextGeneration() { ++m_dwGeneration; }
  // A session begins on a new connection: numbering starts over both ways.
  void Restart();

  // Appends bytes received on the connection; false when they do not fit,
  // after which the stream can no longer be framed.
  bool Store(const uint8_t *data, uint32_t length);
  // Reads and dispatches the complete frames at the front of the received
  // bytes, until more bytes are needed or the session ends.
  void ReadFrames();
  // Reads the one frame of a datagram from the peer, its number judged by the
  // datagrams' own rule; null when it is not a complete, valid frame or its
  // number is refused (the session goes on). The caller releases it.
  IVsMarshal *ReadDatagram(const unsigned char *data, uint32_t length, PFNVsMarshalRefuseNumber refuse,
                           void *refuseContext);
  // Forgets received and queued bytes.
  void Clear();

  // Frames a message under the next message number; null when it cannot be
  // framed (the number is then not used). encryption and key are handed to
  // the envelope unchanged.
  std::unique_ptr<unsigned char[]> Frame(IVsMarshal &message, DWORD encryption, const char *key, DWORD &length);
  // The last framed message was dropped unsent: its number goes to the next
  // one, so the peer sees no gap.
  void TakeBackNumber() { --m_dwMessageCounter; }
  // Queues bytes on a connection of the server, in pieces of sendPiece; data
  // null offers what is queued again. False when they cannot be queued.
  bool Queue(CVsConnectionServer &server, uint32_t id, const void *data, uint32_t length);
  // Hands everything queued to the server, before a close.
  void Flush(CVsConnectionServer &server, uint32_t id);

 private:
  IQorFramedSessionOwner &m_rOwner;
  CVsSocketBuffer &m_rBuffer;
  CVsNumberOccurranceTracker &m_rSeen;
  const uint32_t m_dwReceiveMaximum;
  const uint32_t m_dwSendPiece;
  const PFNVsMarshalFactory m_pfnFactory;
  uint32_t m_dwGeneration = 0;
  uint32_t m_dwMessageCounter = 1;
};

// The relay client's stream reader fed arbitrary bytes in arbitrary splits,
// in every session state, and datagrams from the relay between them: no
// fault, no read outside the received bytes, and a handler that ends the
// session never leaves the reader on a stale buffer.
// Input: one byte choosing the state, then records of one length byte and
// that many bytes (up to 127), each one arrival on the connection, or, with
// the length byte's top bit set, one datagram from the relay's UDP port.
#include <cstdint>
#include <cstdlib>

#include "nat/qorcorvix.h"

namespace {

// Moves only with the datagrams, each 300 ms after the one before, so their
// handlers see time pass.
uint64_t g_now = 5000000;
uint64_t FuzzClock() { return g_now; }

// Reaches the session's members; the connection server is never started, so
// whatever the client sends or closes is dropped.
class Harness : public CQorCorvix {
 public:
  explicit Harness(CVsConnectionServer *server) {
    SetConnectionServer(server);
    SetClock(FuzzClock);
  }
  void Begin(uint32_t state) {
    m_dwTCP = 1;
    m_dwState = state;
    m_cReceived.Empty();
  }
  void Arrive(const uint8_t *data, uint32_t length) {
    if (!m_dwTCP || m_dwState == 0)
      return;
    if (!m_cBuffer.ExternalAsyncRecv(data, length)) {
      Close();
      return;
    }
    ParseStream();
    if (m_cBuffer.GetBufferSize() > kReceiveCapacity)
      std::abort();
  }
  // A datagram as the redirect port brings it, once the session is up.
  void Datagram(const uint8_t *data, uint32_t length) {
    if (!m_dwTCP || m_dwState == 0)
      return;
    m_bUDPBindingVerified = true;
    g_now += 300;
    ProcessUDPFrame(data, length);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static CVsConnectionServer server;
  g_now = 5000000;
  Harness *client = new Harness(&server);
  client->Begin(1 + data[0] % 5);
  ++data;
  --size;
  while (size > 0) {
    const bool datagram = (data[0] & 0x80) != 0;
    size_t n = data[0] & 0x7F;
    ++data;
    --size;
    if (n > size)
      n = size;
    if (datagram)
      client->Datagram(data, static_cast<uint32_t>(n));
    else
      client->Arrive(data, static_cast<uint32_t>(n));
    data += n;
    size -= n;
  }
  client->Unreference();
  return 0;
}

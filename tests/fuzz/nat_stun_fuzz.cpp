// STUN parsing: no read past the datagram, and every accepted valid message
// written back parses again to the same bytes.
#include <cstdlib>
#include <cstring>

#include "nat/qorstunmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0xFFFF + 20)
    return 0;
  CQorStunMessage message;
  // Half the inputs are checked with a shared secret, so the integrity path runs.
  if (size && (data[size - 1] & 1)) {
    static const unsigned char secret[] = "fuzz-secret";
    message.SetSharedSecret(secret, sizeof secret - 1);
  }
  uint32_t consumed = 0;
  if (!message.ParseFrom(data, static_cast<uint32_t>(size), &consumed) || !message.IsValidMessage())
    return 0;
  unsigned char *first = nullptr;
  uint32_t firstSize = 0;
  message.GenerateStunMessageBlob(&first, &firstSize);
  if (!first)
    return 0;
  CQorStunMessage again;
  if (message.HasSharedSecret()) {
    static const unsigned char secret[] = "fuzz-secret";
    again.SetSharedSecret(secret, sizeof secret - 1);
  }
  if (!again.ParseFrom(first, firstSize, &consumed))
    abort();
  unsigned char *second = nullptr;
  uint32_t secondSize = 0;
  again.GenerateStunMessageBlob(&second, &secondSize);
  if (secondSize != firstSize || memcmp(first, second, firstSize) != 0)
    abort();
  delete[] first;
  delete[] second;
  return 0;
}

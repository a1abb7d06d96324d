// Relay message payloads: the check never lets a read pass the bytes given,
// and a message read back writes exactly MarshalCount bytes.
#include <cstdlib>
#include <vector>

#include "nat/qormarshalcorvix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096)
    return 0;
  static const DWORD ids[] = {1,   2,   100, 101, 200, 201, 202, 203, 204, 205, 206, 207,
                              208, 209, 210, 300, 301, 302, 303, 304, 305, 306, 307};
  IVsMarshal *message = QorCreateCorvixMessage(ids[data[0] % (sizeof ids / sizeof ids[0])], nullptr);
  // Exactly the payload bytes, in a buffer of their own, so a read past them is caught.
  std::vector<unsigned char> payload(data + 1, data + size);
  const unsigned char *cursor = payload.data();
  DWORD remaining = static_cast<DWORD>(payload.size());
  if (VsInternalUnmarshalHelper(message, cursor, remaining)) {
    std::vector<unsigned char> out(message->MarshalCount());
    unsigned char *write = out.data();
    message->Marshal(write);
    if (static_cast<size_t>(write - out.data()) != out.size())
      abort();
  }
  message->Unreference();
  return 0;
}

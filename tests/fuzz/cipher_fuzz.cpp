// Cipher filter reads over arbitrary (often truncated) ciphertext: no read past
// the bytes given, no count above the one asked for, and a ciphertext that is
// not whole blocks never reads back as complete.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/vscipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3)
    return 0;
  const int kind = data[0] % 8;
  const size_t keyLength = data[1] % 32;
  const size_t step = 1 + data[2] % 40;
  data += 3;
  size -= 3;
  if (keyLength > size)
    return 0;
  std::string key((const char *)data, keyLength);
  key = key.c_str();  // a key text ends at its first NUL
  data += keyLength;
  size -= keyLength;

  CVsMemoryStream *in = new CVsMemoryStream(1024);
  if (size)
    in->Write(data, (DWORD)size, nullptr);
  IVsStream *filter;
  DWORD block;
  if (kind < 5) {
    static const int modes[5][2] = {{3, 3}, {2, 2}, {3, 1}, {2, 3}, {1, 2}};
    CVsDES *des = new CVsDES;
    des->OpenRead(key.c_str(), in, (CVsDES::DESMode)modes[kind][0],
                  (CVsDES::DESLength)modes[kind][1]);
    filter = des;
    block = 8 * modes[kind][1];
  } else {
    static const CVsAES::AESKeyLength bits[3] = {CVsAES::AESKeyLength128, CVsAES::AESKeyLength192,
                                                 CVsAES::AESKeyLength256};
    CVsAES *aes = new CVsAES;
    aes->OpenRead(key.c_str(), in, bits[kind - 5]);
    filter = aes;
    block = 16;
  }
  unsigned char buf[64];
  size_t total = 0;
  bool failed = false;
  for (;;) {
    DWORD got = 999;
    bool ok = filter->Read(buf, (DWORD)step, &got);
    if (got > step)
      abort();
    total += got;
    if (!ok) {
      failed = true;
      break;
    }
    if (got == 0)
      break;
  }
  if (total > size)
    abort();
  if (size % block == 0 && (failed || total != size))
    abort();
  if (size % block != 0 && !failed)
    abort();
  filter->Unreference();
  in->Unreference();
  return 0;
}

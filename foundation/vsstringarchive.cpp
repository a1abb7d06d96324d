// CVsString archive form: a 4-byte length in machine order, then the text.
#include "foundation/vsstring.h"

#include "foundation/vsstream.h"

#include <cstring>

CVsArchive &operator<<(CVsArchive &archive, const CVsString &text) {
  const char *t = text.SafeGetStr();
  uint32_t length = static_cast<uint32_t>(strnlen(t, static_cast<size_t>(text.GetLength())));
  unsigned char head[4];
  std::memcpy(head, &length, sizeof head);
  archive.Write(head, sizeof head, nullptr);
  if (length != 0)
    archive.Write(reinterpret_cast<const unsigned char *>(t), length, nullptr);
  return archive;
}

CVsArchive &operator>>(CVsArchive &archive, CVsString &text) {
  text.InternalClean();
  unsigned char head[4];
  DWORD got = 0;
  if (!archive.Read(head, sizeof head, &got) || got != sizeof head)
    return archive;
  uint32_t length;
  std::memcpy(&length, head, sizeof length);
  if (length == 0 || length > CVsString::kMaxLength)
    return archive;
  // The buffer grows with the bytes that actually arrive, so a length the
  // stream cannot back costs no more than what it delivered.
  const uint32_t kChunk = 65536;
  CVsString in;
  uint32_t have = 0;
  while (have < length) {
    uint32_t want = length - have < kChunk ? length - have : kChunk;
    char *buffer = in.GetBuffer(static_cast<int>(have + want));
    if (!in.GetStr())
      return archive;
    got = 0;
    if (!archive.Read(reinterpret_cast<unsigned char *>(buffer) + have, want, &got) || got == 0 ||
        got > want)
      return archive;
    have += got;
  }
  in.ReleaseBuffer(static_cast<int>(length));
  text = in;
  return archive;
}

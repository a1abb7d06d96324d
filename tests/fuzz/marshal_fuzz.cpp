// Receive path of the blob envelope: head, decryption, marker, replay tracker
// and a toy message class, over a stream of frames as a peer could send it.
// Seeds: tests/fuzz/corpus/marshal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/vsmarshal.h"
#include "foundation/vsstream.h"

namespace {

// Payload: a length byte and that many bytes.
class ToyMessage : public IVsMarshal, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS
  void MarshalInit() override {}
  void MarshalDestroy() override {}
  DWORD MarshalClassID() override { return 0x123; }
  DWORD MarshalCount() override { return 1 + m_len; }
  void Marshal(unsigned char *&cursor) override {
    *cursor++ = m_len;
    memcpy(cursor, m_data, m_len);
    cursor += m_len;
  }
  bool UnmarshalCheck(const unsigned char *&cursor, DWORD &remaining) override {
    if (remaining < 1 || remaining - 1 < cursor[0])
      return false;
    remaining -= 1 + cursor[0];
    cursor += 1 + cursor[0];
    return true;
  }
  void Unmarshal(const unsigned char *&cursor) override {
    m_len = *cursor++;
    memcpy(m_data, cursor, m_len);
    cursor += m_len;
  }
  unsigned char m_len = 0;
  unsigned char m_data[255];
};

IVsMarshal *Make(DWORD classId, void *) { return classId == 0x123 ? new ToyMessage : nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const bool required = data[0] & 1;
  ++data;
  --size;
  CVsNumberOccurranceTracker tracker;
  tracker.Init();
  DWORD at = 0;
  while (at < size) {
    IVsMarshal *m = nullptr;
    DWORD consumed = 0;
    DWORD available = (DWORD)(size - at);
    EVsBlobRead r = VsUnmarshalNextBlob(data + at, available, "secret", required, tracker, Make,
                                        nullptr, m, consumed);
    if (r != eVsBlobReadDone) {
      if (m || consumed)
        abort();
      break;
    }
    if (!m || consumed < 16 || consumed > available || consumed > VS_MARSHAL_MAX_BLOB)
      abort();
    // What was read builds again into a frame of the same kind.
    unsigned char *blob = nullptr;
    DWORD length = 0;
    if (!VsMarshalIntoBlobFromMarshalClass(m, blob, length, 1, 3, "secret"))
      abort();
    delete[] blob;
    m->Unreference();
    at += consumed;
  }
  return 0;
}

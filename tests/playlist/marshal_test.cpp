// Playlist message classes: the client's messages byte for byte, the sizes of
// the catalogue, and the clip data blob.
#include "playlist/qormarshalpellam.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Sizes the buffer from MarshalCount and lets Marshal advance a cursor through it, so the result
// is exactly what the message writes; it assumes Marshal writes no more than MarshalCount bytes.
Bytes Payload(IVsMarshal &m) {
  Bytes out(m.MarshalCount());
  unsigned char *cursor = out.data();
  m.Marshal(cursor);
  return out;
}

TEST(PellamMarshal, ClientMessagesAreExact) {
  CQorMarshal_Pellam_Version version;
  version.m_byProtocolMajor = 1;
  EXPECT_EQ(Payload(version), (Bytes{1, 0, 0, 0}));

  CQorMarshal_Pellam_Disconnect bye;
  bye.m_dwReason = 200;
  bye.m_cReasonPhrease = "BYE";
  // Reason 200 goes as the big-endian word 00 00 00 C8, then the phrase as a 16-bit length 3
  // followed by its bytes with no terminator.
  EXPECT_EQ(Payload(bye), (Bytes{0, 0, 0, 0xC8, 0, 3, 'B', 'Y', 'E'}));

  CQorMarshal_Pellam_ClientToServer_Hello hello;
  hello.m_cHost = "h";
  // The host "h" follows six zero bytes as a 16-bit length 1 and its byte; 28 zero bytes follow,
  // 37 bytes in all.
  Bytes expected = {0, 0, 0, 0, 0, 0, 0, 1, 'h'};
  expected.insert(expected.end(), 16, 0);
  expected.insert(expected.end(), 12, 0);
  EXPECT_EQ(Payload(hello), expected);
  EXPECT_EQ(expected.size(), 37u);
}

TEST(PellamMarshal, CatalogueHasEveryClassWithItsSize) {
  const struct {
    DWORD id;
    DWORD size;
  } rows[] = {{1, 0},    {2, 4},   {101, 6},  {200, 36}, {201, 0},  {301, 27}, {400, 0},
              {401, 40}, {402, 44}, {500, 20}, {501, 74}, {502, 0}, {503, 24}};
  for (const auto &r : rows) {
    // Each listed id must yield a message whose class id and MarshalCount match the row; ids near
    // the listed ones must yield null.
    IVsMarshal *m = QorCreatePellamMessage(r.id, nullptr);
    ASSERT_NE(m, nullptr) << r.id;
    EXPECT_EQ(m->MarshalClassID(), r.id);
    EXPECT_EQ(m->MarshalCount(), r.size) << r.id;
    m->Unreference();
  }
  for (DWORD id : {0u, 3u, 100u, 202u, 300u, 302u, 403u, 499u, 504u})
    EXPECT_EQ(QorCreatePellamMessage(id, nullptr), nullptr) << id;
}

TEST(PellamMarshal, ClipDataWithoutBytesUnmarshals) {
  Bytes payload(24, 0);
  // With a 16-byte request id first, the status word covers bytes 16 to 19 and the blob length
  // bytes 20 to 23, so the zero length gives an empty blob.
  payload[19] = 1;  // read status 1
  CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData data;
  const unsigned char *cursor = payload.data();
  DWORD remaining = static_cast<DWORD>(payload.size());
  ASSERT_TRUE(VsInternalUnmarshalHelper(&data, cursor, remaining));
  EXPECT_EQ(data.m_dwReadStatus, 1u);
  EXPECT_EQ(data.m_pBlob.dwLength, 0u);
}

}  // namespace

// Relay message classes: field coding, the field walk, the catalogue, and the
// frame the envelope puts around a message.
#include "nat/qormarshalcorvix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Marshals into a buffer with eight extra 0xEE bytes, then checks that Marshal moved the cursor by
// exactly MarshalCount and left the first guard byte alone before trimming the guards off.
Bytes Payload(IVsMarshal &m) {
  Bytes out(m.MarshalCount() + 8, 0xEE);  // guard bytes show an overrun
  unsigned char *cursor = out.data();
  m.Marshal(cursor);
  EXPECT_EQ(cursor - out.data(), static_cast<long>(m.MarshalCount()));
  EXPECT_EQ(out[m.MarshalCount()], 0xEE);
  out.resize(m.MarshalCount());
  return out;
}

// Hands the helper a cursor and a remaining count over the whole payload and passes on its
// verdict.
bool Unmarshal(IVsMarshal &m, const Bytes &payload) {
  const unsigned char *cursor = payload.data();
  DWORD remaining = static_cast<DWORD>(payload.size());
  return VsInternalUnmarshalHelper(&m, cursor, remaining);
}

// Deleter for factory-made messages: the unique_ptr drops a reference instead of calling delete.
struct Releaser {
  void operator()(IVsMarshal *m) const { m->Unreference(); }
};
using Message = std::unique_ptr<IVsMarshal, Releaser>;

TEST(CorvixMarshal, FieldsAreCodedInDeclarationOrder) {
  CQorMarshal_Corvix_Version version;
  version.m_byProtocolMajor = 1;
  // The word 1000 is 0x03E8 and goes out high byte first, as 0x03 0xE8.
  version.m_wVersionID = 1000;
  EXPECT_EQ(Payload(version), (Bytes{0x01, 0x00, 0x03, 0xE8}));

  CQorMarshal_Corvix_Disconnect bye;
  bye.m_dwReason = 200;
  bye.m_cReasonPhrease = "BYE";
  // 200 becomes the big-endian dword 00 00 00 C8, then the phrase as a 16-bit count 3 and its
  // three characters with no terminating zero.
  EXPECT_EQ(Payload(bye), (Bytes{0, 0, 0, 0xC8, 0, 3, 'B', 'Y', 'E'}));

  CQorMarshal_Corvix_ChallengeReply empty;  // empty string and a blob without buffer
  EXPECT_EQ(Payload(empty), (Bytes{0, 0, 0, 0, 0, 0}));

  CQorMarshal_Corvix_ClientToServer_RequestSinglePort port;
  port.m_tRequestID = _GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // The GUID goes out back to front: Data4's bytes reversed (16..9), then Data3, Data2 and Data1,
  // each high byte first.
  EXPECT_EQ(Payload(port), (Bytes{16, 15, 14, 13, 12, 11, 10, 9, 7, 8, 5, 6, 1, 2, 3, 4}));
  CQorMarshal_Corvix_ClientToServer_RequestSinglePort back;
  ASSERT_TRUE(Unmarshal(back, Payload(port)));
  EXPECT_TRUE(back.m_tRequestID == port.m_tRequestID);
}

// The payload size of every class with empty strings and blobs: a wrong kind
// of field, or a field lost or doubled, changes it.
TEST(CorvixMarshal, CatalogueHasEveryClassWithItsSize) {
  // Each row pairs a class ID with its payload size when every string and blob is empty.
  const struct {
    DWORD id;
    DWORD size;
  } rows[] = {{1, 0},   {2, 4},   {100, 6},  {101, 6},  {200, 36}, {201, 0},  {202, 16}, {203, 16},
              {204, 2}, {205, 12}, {206, 16}, {207, 6},  {208, 16}, {209, 0},  {210, 18}, {300, 8},
              {301, 27}, {302, 18}, {303, 12}, {304, 22}, {305, 16}, {306, 4},  {307, 26}};
  for (const auto &r : rows) {
    Message m(QorCreateCorvixMessage(r.id, nullptr));
    ASSERT_TRUE(m) << r.id;
    EXPECT_EQ(m->MarshalClassID(), r.id);
    EXPECT_EQ(m->MarshalCount(), r.size) << r.id;
    Bytes zeros(r.size, 0);
    Message again(QorCreateCorvixMessage(r.id, nullptr));
    // An all-zero payload of exactly that size must be accepted, since every zero count asks for
    // no further bytes.
    EXPECT_TRUE(Unmarshal(*again, zeros)) << r.id;
    if (r.size) {
      zeros.pop_back();  // one byte short of the fixed fields
      Message shorter(QorCreateCorvixMessage(r.id, nullptr));
      EXPECT_FALSE(Unmarshal(*shorter, zeros)) << r.id;
    }
  }
  // IDs just outside each catalogue range (1-2, 100-101, 200-210, 300-307) must yield no message.
  for (DWORD id : {0u, 3u, 99u, 102u, 199u, 211u, 299u, 308u, 400u, 503u})
    EXPECT_EQ(QorCreateCorvixMessage(id, nullptr), nullptr) << id;
}

TEST(CorvixMarshal, CountsAreCheckedAgainstWhatRemains) {
  struct Row {
    const char *name;
    Bytes payload;
    bool ok;
  } rows[] = {
      // reason, phrase count 3 but two bytes left
      {"string past the end", {0, 0, 0, 1, 0, 3, 'B', 'Y'}, false},
      {"string count 0", {0, 0, 0, 1, 0, 0}, true},
      {"trailing bytes ignored", {0, 0, 0, 1, 0, 1, 'X', 'Y', 'Z'}, true},
      {"count field cut", {0, 0, 0, 1, 0}, false},
  };
  for (const Row &r : rows) {
    CQorMarshal_Corvix_Disconnect m;
    // A fresh message per row, so no earlier row's state affects the verdict.
    EXPECT_EQ(Unmarshal(m, r.payload), r.ok) << r.name;
  }
  // A blob count that passes the whole payload's size but not what is left
  // after the fields before it.
  CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived arrived;
  // Port 1, IP 2 and port 3 take 8 bytes, then the blob count 4 takes 4 more; 4 is below the
  // payload's 15 bytes, but only 3 bytes follow the count.
  Bytes p = {0, 1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 4, 'a', 'b', 'c'};
  EXPECT_FALSE(Unmarshal(arrived, p));
  EXPECT_EQ(arrived.m_pPacket.pData, nullptr) << "nothing is stored from a refused payload";
  // The fourth byte makes the count fit exactly, so the same message now accepts the payload.
  p.push_back('d');
  ASSERT_TRUE(Unmarshal(arrived, p));
  ASSERT_EQ(arrived.m_pPacket.dwLength, 4u);
  EXPECT_EQ(memcmp(arrived.m_pPacket.pData, "abcd\0\0\0\0", 8), 0) << "four zero bytes follow a blob";
  EXPECT_EQ(arrived.m_wReceivedOnPort, 1);
  EXPECT_EQ(arrived.m_dwSourceIP, 2u);
  EXPECT_EQ(arrived.m_wSourcePort, 3);
}

TEST(CorvixMarshal, ReceivedTextEndsAtAZeroByteButTheNextFieldFollowsAllBytes) {
  CQorMarshal_Corvix_ServerToClient_ReplySelvaneSecureConversationKey m;
  // The string count 4 covers 'a', 0, 'b', 'c': the stored text stops at the zero and reads "a",
  // but the cursor still moves past all four bytes, so the 16 bytes of 0x11 land in the GUID.
  Bytes p = {0, 4, 'a', 0, 'b', 'c'};
  p.insert(p.end(), 16, 0x11);
  // Error code 9, a one-byte reason "r", then a two-byte key "ky".
  p.insert(p.end(), {0, 0, 0, 9, 0, 1, 'r', 0, 2, 'k', 'y'});
  ASSERT_TRUE(Unmarshal(m, p));
  EXPECT_STREQ(m.m_cRemoteUserAtHost, "a");
  EXPECT_EQ(m.m_tConversationSessionGUID.Data1, 0x11111111u);
  EXPECT_EQ(m.m_dwErrorCode, 9u);
  EXPECT_STREQ(m.m_cErrorReason, "r");
  EXPECT_STREQ(m.m_cCipherKey, "ky");
}

TEST(CorvixMarshal, BlobsAreOwnedByTheMessage) {
  // Allocated on the heap because Unreference at the end releases it, together with its packet
  // buffer.
  auto *m = new CQorMarshal_Corvix_ClientToServer_RequestSendPacket;
  EXPECT_EQ(Payload(*m), Bytes(12, 0)) << "no buffer goes out as count 0";
  m->m_pPacket.pData = new unsigned char[3]{'x', 'y', 'z'};
  m->m_pPacket.dwLength = 3;
  m->m_wSendFromPort = 8000;
  m->m_dwDestinationIP = 0xC0000201;
  m->m_wDestinationPort = 5060;
  // The fixed fields come first (8000 = 0x1F40, the IP high byte first, 5060 = 0x13C4); the blob's
  // dword count 3 and its bytes come last even though the blob was set first.
  EXPECT_EQ(Payload(*m), (Bytes{0x1F, 0x40, 0xC0, 0, 2, 1, 0x13, 0xC4, 0, 0, 0, 3, 'x', 'y', 'z'}));

  CQorMarshal_Corvix_ClientToServer_RequestSendPacket received;
  ASSERT_TRUE(Unmarshal(received, Payload(*m)));
  // A receiver takes the buffer over by clearing the member.
  TQorMarshalBlob taken = received.m_pPacket;
  // With the member cleared, destroying the message leaves the taken buffer alone, so the test
  // frees it itself.
  received.m_pPacket = TQorMarshalBlob{nullptr, 0};
  EXPECT_EQ(std::string(reinterpret_cast<char *>(taken.pData), taken.dwLength), "xyz");
  delete[] taken.pData;
  EXPECT_EQ(m->Unreference(), 0);  // frees the sender's buffer (LeakSanitizer watches)

  CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived empty;
  // A blob count of zero still gets a buffer, holding the four zero bytes that follow every
  // received blob.
  ASSERT_TRUE(Unmarshal(empty, Bytes(12, 0)));
  ASSERT_NE(empty.m_pPacket.pData, nullptr);
  EXPECT_EQ(empty.m_pPacket.dwLength, 0u);
  EXPECT_EQ(memcmp(empty.m_pPacket.pData, "\0\0\0\0", 4), 0);
}

TEST(CorvixMarshal, MessagesTravelInTheEnvelope) {
  CQorMarshal_Corvix_Ping ping;
  unsigned char *blob = nullptr;
  DWORD length = 0;
  ASSERT_TRUE(VsMarshalIntoBlobFromMarshalClass(ping, blob, length, 7, eVsMarshalPlain, nullptr));
  // Frame: class ID 1, then 8 (the number of bytes that follow), the format marker, and message
  // number 7; a Ping adds no payload bytes.
  EXPECT_EQ(Bytes(blob, blob + length),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 8, 0xDA, 0x1F, 0x7A, 0xD1, 0, 0, 0, 7}));
  delete[] blob;

  CQorMarshal_Corvix_ServerToClient_Ready ready;
  ready.m_dwServerExternalIPAddress = 0xC6336407;
  ready.m_bStartNewSession = true;
  ready.m_wServerAssignedUDPRedirectPort = 13839;
  ASSERT_TRUE(VsMarshalIntoBlobFromMarshalClass(ready, blob, length, 9, eVsMarshalAES128, "pass"));
  DWORD classId = 0, offset = 0, body = 0;
  bool encrypted = false;
  // Reads the class ID and the encryption flag from the frame, plus the offset and length of the
  // body for decryption.
  ASSERT_TRUE(VsGetMarshalClassIDFromBlob(blob, length, classId, offset, body, encrypted));
  EXPECT_EQ(classId, 301u);
  EXPECT_TRUE(encrypted);
  unsigned char *plain = nullptr;
  DWORD plainLength = 0;
  // Only the bytes after the offset are decrypted; the plain copy is new memory that the test
  // frees.
  ASSERT_TRUE(VsGetMarshalUnencrtypedBlob("pass", blob + offset, length - offset, body, plain, plainLength));
  Message received(QorCreateCorvixMessage(classId, nullptr));
  ASSERT_TRUE(received);
  // Behind the format marker and the message number.
  const unsigned char *cursor = plain + 8;
  DWORD remaining = plainLength - 8;
  ASSERT_TRUE(VsInternalUnmarshalHelper(received.get(), cursor, remaining));
  // The cast holds because the factory built the message from class ID 301, which the catalogue
  // ties to this class.
  auto *r = static_cast<CQorMarshal_Corvix_ServerToClient_Ready *>(received.get());
  EXPECT_EQ(r->m_dwServerExternalIPAddress, 0xC6336407u);
  EXPECT_TRUE(r->m_bStartNewSession);
  EXPECT_EQ(r->m_wServerAssignedUDPRedirectPort, 13839);
  delete[] plain;
  delete[] blob;
}

}  // namespace

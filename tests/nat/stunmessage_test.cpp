/*
 * Tests CQorStunMessage's wire form: the exact bytes of generated requests, padding of byte
 * fields, refusal to write invalid messages, full write-then-parse round trips, refusal of
 * malformed datagrams, the forms it accepts including RFC 5389 answers, HMAC integrity with a
 * shared secret, and exchanges with a real stund. Datagrams are built from spaced hex text and a
 * header whose transaction id is 00 to 0f; CountingId is the matching id for generated messages.
 * Generate and Parse wrap the blob and consumed-count calls, and Parse itself checks that success
 * consumes the whole datagram and failure consumes nothing.
 */
#include "nat/qorstunmessage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nat/stund_peer.h"
#include "net/net_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies a CVsString into a std::string so gtest can compare and print it.
std::string S(const CVsString &s) { return s.SafeGetStr(); }

// Reads two hex digits at a time and skips spaces, so each group needs an even count of digits;
// "0001 00" gives 00 01 00.
Bytes Hex(const char *text) {
  Bytes out;
  for (const char *p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned v = 0;
    sscanf(p, "%2x", &v);
    out.push_back(static_cast<unsigned char>(v));
    p += 2;
  }
  return out;
}

// Header with transaction id 00..0f; length is what follows unless given.
Bytes Message(uint16_t type, const Bytes &attributes, int length = -1) {
  // The type and length are written high byte first; Message(1, {}) is 20 bytes: 00 01 00 00 then
  // 00 to 0f. A given length lets a test claim more or fewer bytes than follow.
  Bytes m = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type)};
  uint16_t len = length < 0 ? static_cast<uint16_t>(attributes.size()) : static_cast<uint16_t>(length);
  m.push_back(static_cast<unsigned char>(len >> 8));
  m.push_back(static_cast<unsigned char>(len));
  for (int i = 0; i < 16; ++i)
    m.push_back(static_cast<unsigned char>(i));
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

// Cuts a copy to its first n bytes, for datagrams that end early.
Bytes Head(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Values chosen so the id goes onto the wire as bytes 00 to 0f, the same header Message builds;
// RequestsHaveTheirExactBytes compares against it byte for byte.
_GUID CountingId() {
  _GUID id;
  id.Data1 = 0x03020100;
  id.Data2 = 0x0504;
  id.Data3 = 0x0706;
  for (int i = 0; i < 8; ++i)
    id.Data4[i] = static_cast<uint8_t>(8 + i);
  return id;
}

// An invalid message yields no blob, which shows up here as an empty vector.
Bytes Generate(const CQorStunMessage &m) {
  unsigned char *blob = nullptr;
  uint32_t size = 0;
  m.GenerateStunMessageBlob(&blob, &size);
  Bytes out;
  if (blob)
    out.assign(blob, blob + size);
  delete[] blob;
  return out;
}

// Consumed starts at 99 so the check proves ParseFrom writes it on both outcomes: the whole size
// on success, 0 on failure.
bool Parse(CQorStunMessage &m, const Bytes &b) {
  uint32_t consumed = 99;
  bool ok = m.ParseFrom(b.data(), static_cast<uint32_t>(b.size()), &consumed);
  EXPECT_EQ(consumed, ok ? b.size() : 0u);
  return ok;
}

const Bytes kMapped = Hex("0001 0008 0001 1f90 c0000207");   // 192.0.2.7:8080
const Bytes kChanged = Hex("0005 0008 0001 0d97 7f000002");  // 127.0.0.2:3479

// A plain request is the 20-byte header alone; any change flag adds an 8-byte CHANGE-REQUEST,
// making 28. The rows show port is 2, IP is 4, and both give 6.
TEST(StunWrite, RequestsHaveTheirExactBytes) {
  struct Row {
    const char *name;
    bool changeIP, changePort;
    const char *tail;
    size_t size;
  } rows[] = {
      {"plain", false, false, "", 20},
      {"both flags", true, true, "0003 0004 00000006", 28},
      {"port only", false, true, "0003 0004 00000002", 28},
      {"ip only", true, false, "0003 0004 00000004", 28},
  };
  for (const Row &r : rows) {
    CQorStunMessage m;
    m.m_dwMessageType = CQorStunMessage::kBindingRequest;
    m.m_tTransactionID = CountingId();
    m.m_bChangeIP = r.changeIP;
    m.m_bChangePort = r.changePort;
    Bytes expected = Message(1, Hex(r.tail));
    EXPECT_EQ(Generate(m), expected) << r.name;
    EXPECT_EQ(m.GetBlobSize(), r.size) << r.name;
  }
}

// "alice" is five bytes, so three zero bytes pad it to 8 and its length field says 8; "pass"
// already fills a word. Parsing gives the padded 8 bytes back, zeros included.
TEST(StunWrite, ByteFieldsArePaddedToWords) {
  CQorStunMessage m;
  m.m_dwMessageType = CQorStunMessage::kSharedSecretResponse;
  m.m_tTransactionID = CountingId();
  m.SetUsername(reinterpret_cast<const unsigned char *>("alice"), 5);
  m.SetPassword(reinterpret_cast<const unsigned char *>("pass"), 4);
  Bytes b = Generate(m);
  EXPECT_EQ(b, Message(0x0102, Hex("0006 0008 616c696365 000000  0007 0004 70617373")));
  CQorStunMessage back;
  ASSERT_TRUE(Parse(back, b));
  ASSERT_EQ(back.GetUsernameSize(), 8u);
  EXPECT_EQ(memcmp(back.GetUsername(), "alice\0\0\0", 8), 0);
}

// No buffer for a message with no type, a response without a mapped address, or a 420 error
// without its unknown-attribute list; one entry in the list makes the 420 writable.
TEST(StunWrite, InvalidMessagesGiveNoBuffer) {
  CQorStunMessage empty;
  EXPECT_TRUE(Generate(empty).empty());
  CQorStunMessage response;  // a response needs the mapped address
  response.m_dwMessageType = CQorStunMessage::kBindingResponse;
  response.m_cChangedAddress.SetAddress(0xC0000207, 8080);
  EXPECT_TRUE(Generate(response).empty());
  CQorStunMessage error;  // 420 without the list
  error.m_dwMessageType = CQorStunMessage::kBindingErrorResponse;
  error.m_dwErrorCode = 420;
  EXPECT_TRUE(Generate(error).empty());
  error.m_cUnknownAttributes.AddTail(0x0011);
  EXPECT_FALSE(Generate(error).empty());
}

// Every set field survives write then parse, and the size the writer reports
// is the size it fills (the unknown-attribute list included).
TEST(StunWrite, FullResponseRoundTrips) {
  // Lists of 0 to 3 entries vary between odd and even counts of 16-bit types; 420 goes with a list
  // and 600 without one.
  for (uint32_t unknown : {0u, 1u, 2u, 3u}) {
    CQorStunMessage m;
    m.m_dwMessageType = CQorStunMessage::kBindingErrorResponse;
    m.m_cMappedAddress.SetAddress(0xC0000207, 8080);
    m.m_cResponseAddress.SetAddress(0xC0000208, 1);
    m.m_cChangedAddress.SetAddress(0x7F000002, 3479);
    m.m_cSourceAddress.SetAddress(0x7F000001, 3478);
    m.m_cReflectedFrom.SetAddress(0x0A000001, 65535);
    m.m_bChangePort = true;
    m.m_dwErrorCode = unknown ? 420 : 600;
    m.m_cReasonPhrase = "Unknown Attribute";
    for (uint32_t i = 0; i < unknown; ++i)
      m.m_cUnknownAttributes.AddTail(static_cast<uint16_t>(0x20 + i));
    Bytes b = Generate(m);
    ASSERT_EQ(b.size(), m.GetBlobSize()) << unknown;
    // The header's length counts every byte after the 20-byte header.
    EXPECT_EQ((b[2] << 8 | b[3]), static_cast<int>(b.size() - 20));

    CQorStunMessage back;
    ASSERT_TRUE(Parse(back, b)) << unknown;
    EXPECT_TRUE(back.m_tTransactionID == m.m_tTransactionID);
    EXPECT_TRUE(back.m_cMappedAddress == m.m_cMappedAddress);
    EXPECT_TRUE(back.m_cResponseAddress == m.m_cResponseAddress);
    EXPECT_TRUE(back.m_cChangedAddress == m.m_cChangedAddress);
    EXPECT_TRUE(back.m_cSourceAddress == m.m_cSourceAddress);
    EXPECT_TRUE(back.m_cReflectedFrom == m.m_cReflectedFrom);
    // Only the port flag was set, so the IP flag comes back false.
    EXPECT_FALSE(back.m_bChangeIP);
    EXPECT_TRUE(back.m_bChangePort);
    EXPECT_EQ(back.m_dwErrorCode, m.m_dwErrorCode);
    EXPECT_STREQ(back.m_cReasonPhrase, "Unknown Attribute");
    EXPECT_EQ(back.m_cUnknownAttributes.GetCount(), unknown);
    EXPECT_EQ(back.IsValidMessage(), m.IsValidMessage());
    // Writing the parsed message again gives the same bytes.
    EXPECT_EQ(Generate(back), b);
  }
}

TEST(StunParse, MalformedDatagramsAreRefused) {
  struct Row {
    const char *name;
    Bytes datagram;
  } rows[] = {
      {"empty", {}},
      {"4 bytes", Hex("00010000")},
      {"19 bytes", Head(Message(1, {}), 19)},
      {"type 0x0003", Message(0x0003, {})},
      {"type 0x0113", Message(0x0113, {})},
      {"length below the bytes present", Message(1, kMapped, 8)},
      {"length one word above the bytes present", Message(0x0101, kMapped, 16)},
      // A well-formed answer that claims to be far longer than what came.
      {"length 0xfff0 in 44 bytes", Message(0x0101, Hex("0001 0008 0001 1f90 c0000207  0005 0008 0001 0d97 7f000002"),
                                            0xFFF0)},
      {"attribute longer than the datagram", Message(0x0101, Hex("0001 000c 0001 1f90 c0000207"))},
      {"attribute header cut", Message(0x0101, Hex("0001 00"))},
      {"port 0", Message(0x0101, Hex("0001 0008 0001 0000 c0000207"))},
      {"address 0", Message(0x0101, Hex("0001 0008 0001 1f90 00000000"))},
      {"family 2", Message(0x0101, Hex("0001 0008 0002 1f90 c0000207"))},
      {"short address", Message(0x0101, Hex("0004 0004 0001 1f90"))},
      {"change request 0", Message(1, Hex("0003 0004 00000000"))},
      {"change request short", Message(1, Hex("0003 0002 0006"))},
      {"empty user name", Message(1, Hex("0006 0000"))},
      {"empty password", Message(1, Hex("0007 0000"))},
      {"integrity of 16 bytes", Message(1, Hex("0008 0010 00000000 00000000 00000000 00000000"))},
      {"error class 7", Message(0x0111, Hex("0009 0004 0000 0714"))},
      {"error number 100", Message(0x0111, Hex("0009 0004 0000 0464"))},
      {"error too short", Message(0x0111, Hex("0009 0002 0000"))},
  };
  // Each failure leaves no type and no mapped address, and draws a new transaction id.
  for (const Row &r : rows) {
    CQorStunMessage m;
    _GUID before = m.m_tTransactionID;
    EXPECT_FALSE(Parse(m, r.datagram)) << r.name;
    EXPECT_EQ(m.m_dwMessageType, CQorStunMessage::kNoMessage) << r.name;
    EXPECT_TRUE(m.m_cMappedAddress.IsAddressEmpty()) << r.name;
    EXPECT_FALSE(m.m_tTransactionID == before) << r.name << ": a failed parse draws a new id";
  }
}

TEST(StunParse, AcceptedForms) {
  // A server with one address sends no CHANGED-ADDRESS; the mapped one serves.
  CQorStunMessage single;
  EXPECT_TRUE(Parse(single, Message(0x0101, kMapped)));
  EXPECT_TRUE(single.IsValidMessage());

  Bytes both = kMapped;
  both.insert(both.end(), kChanged.begin(), kChanged.end());
  CQorStunMessage response;
  ASSERT_TRUE(Parse(response, Message(0x0101, both)));
  EXPECT_TRUE(response.IsValidMessage());
  EXPECT_EQ(response.m_cMappedAddress.GetAddress(), 0xC0000207u);
  EXPECT_EQ(response.m_cMappedAddress.GetPort(), 8080);
  EXPECT_TRUE(response.m_tTransactionID == CountingId());

  CQorStunMessage unknown;  // repeats are dropped; extra address bytes and unknown types skipped
  // The assertions show an error 420 with phrase "Oops", an unknown-attribute list whose repeated
  // 0x0022 is kept once, an attribute of type 0x0020 skipped in a message without the cookie, and
  // a source address whose attribute is longer than an address, read for its port 3478.
  ASSERT_TRUE(Parse(unknown, Message(0x0111, Hex("0009 0008 0000 0414 4f6f7073  000a 0006 0011 0022 0022  "
                                                  "0020 0004 deadbeef  0004 000c 0001 0d96 7f000001 ffffffff"))));
  EXPECT_EQ(unknown.m_dwErrorCode, 420u);
  EXPECT_STREQ(unknown.m_cReasonPhrase, "Oops");
  ASSERT_EQ(unknown.m_cUnknownAttributes.GetCount(), 2u);
  EXPECT_EQ(unknown.m_cUnknownAttributes.GetHead(), 0x0011);
  EXPECT_EQ(unknown.m_cUnknownAttributes.GetTail(), 0x0022);
  EXPECT_EQ(unknown.m_cSourceAddress.GetPort(), 3478);
  EXPECT_TRUE(unknown.IsValidMessage());
  EXPECT_TRUE(unknown.IsErrorMessaage());

  // The reason's bytes after the first zero are dropped; the code reads back as 601.
  CQorStunMessage reason;  // the phrase ends at its first zero byte
  ASSERT_TRUE(Parse(reason, Message(0x0111, Hex("0009 000c 0000 0601 42616400 41414141"))));
  EXPECT_EQ(reason.m_dwErrorCode, 601u);
  EXPECT_STREQ(reason.m_cReasonPhrase, "Bad");
}

// Integrity is RFC 2104 HMAC-SHA1 over the message zero-padded to 64 bytes,
// keyed with the configured secret; the expected value is python's hmac.
TEST(StunIntegrity, SharedSecretSignsAndChecks) {
  // The literal holds a terminating zero, so its length is passed as 6.
  const unsigned char secret[] = "secret";
  CQorStunMessage m;
  m.m_dwMessageType = CQorStunMessage::kBindingRequest;
  m.m_tTransactionID = CountingId();
  m.SetUsername(reinterpret_cast<const unsigned char *>("user"), 4);
  m.m_bHasIntegrity = true;
  // The integrity flag alone writes nothing: the 28 bytes are the header and the username
  // attribute.
  EXPECT_EQ(Generate(m).size(), 28u) << "without a secret no integrity is written";

  m.SetSharedSecret(secret, 6);
  Bytes b = Generate(m);
  EXPECT_EQ(b, Message(1, Hex("0006 0004 75736572  0008 0014 fdbfb22ef96982f698bba071ef4ac67e24c64987")));

  CQorStunMessage checked;
  checked.SetSharedSecret(secret, 6);
  EXPECT_TRUE(Parse(checked, b));
  EXPECT_TRUE(checked.m_bHasIntegrity);

  // Without a secret the integrity attribute is accepted without being checked.
  CQorStunMessage unchecked;  // no secret: kept, not checked
  EXPECT_TRUE(Parse(unchecked, b));

  const unsigned char other[] = "Secret";
  CQorStunMessage wrongKey;
  wrongKey.SetSharedSecret(other, 6);
  // A secret differing only in case gives another HMAC, so the message is refused.
  EXPECT_FALSE(Parse(wrongKey, b));

  Bytes tampered = b;
  tampered[25] ^= 1;
  EXPECT_FALSE(Parse(checked, tampered));
  // A failed parse resets the message fields but keeps the configured secret.
  EXPECT_TRUE(checked.HasSharedSecret()) << "a failed parse keeps the configuration";
}

// Against a real RFC 3489 server on two loopback addresses.
class StundExchange : public ::testing::Test {
 protected:
  // Without stund the test is skipped; TearDown still runs and finds no socket to close.
  void SetUp() override {
    if (!StundPeer::Installed())
      GTEST_SKIP() << "stund (Debian stun-server) is not installed";
    m_stund.Start();
    m_socket = nettest::UdpSocket();
  }
  void TearDown() override {
    if (m_socket >= 0)
      close(m_socket);
    m_stund.Stop();
  }

  // Sends the request until an answer comes (stund needs a moment to bind).
  bool Exchange(const CQorStunMessage &request, CQorStunMessage *answer, sockaddr_in *from) {
    // Generated once, so every resend carries the same transaction id; the first datagram that
    // arrives decides the result, with no further attempts.
    Bytes out = Generate(request);
    for (int attempt = 0; attempt < 40; ++attempt) {
      sockaddr_in to = nettest::Loopback(m_stund.Port());
      sendto(m_socket, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      pollfd p = {m_socket, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        unsigned char buffer[2048];
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(from), &len);
        uint32_t consumed = 0;
        return n > 0 && answer->ParseFrom(buffer, static_cast<uint32_t>(n), &consumed);
      }
    }
    return false;
  }

  StundPeer m_stund;
  int m_socket = -1;
};

TEST_F(StundExchange, AnswersParseAndCarryTheMappingAndChangedSource) {
  struct Row {
    bool changeIP, changePort;
    uint32_t fromAddress;
    bool altPort;
  } rows[] = {
      {false, false, 0x7F000001, false},
      {false, true, 0x7F000001, true},
      {true, false, 0x7F000002, false},
      {true, true, 0x7F000002, true},
  };
  for (const Row &r : rows) {
    CQorStunMessage request;
    request.m_dwMessageType = CQorStunMessage::kBindingRequest;
    request.m_bChangeIP = r.changeIP;
    request.m_bChangePort = r.changePort;
    CQorStunMessage answer;
    sockaddr_in from{};
    ASSERT_TRUE(Exchange(request, &answer, &from)) << r.changeIP << r.changePort;
    EXPECT_EQ(answer.m_dwMessageType, CQorStunMessage::kBindingResponse);
    EXPECT_TRUE(answer.IsValidMessage());
    EXPECT_TRUE(answer.m_tTransactionID == request.m_tTransactionID);
    EXPECT_EQ(answer.m_cMappedAddress.GetAddress(), 0x7F000001u);
    EXPECT_EQ(answer.m_cMappedAddress.GetPort(), nettest::LocalPort(m_socket));
    EXPECT_EQ(answer.m_cChangedAddress.GetAddress(), 0x7F000002u);
    EXPECT_EQ(answer.m_cChangedAddress.GetPort(), m_stund.AltPort());
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), r.fromAddress);
    EXPECT_EQ(ntohs(from.sin_port), r.altPort ? m_stund.AltPort() : m_stund.Port());
  }
}

// RFC 5389 answers: the sample IPv4 response of RFC 5769 (SOFTWARE of 11
// bytes, padded; XOR-MAPPED-ADDRESS; integrity and fingerprint), and answers
// of servers with a second address (RFC 5780 OTHER-ADDRESS).
TEST(StunParse, Rfc5389Answers) {
  const Bytes rfc5769 = Hex(
      "0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae  8022 000b 74657374 20766563 746f7220  "
      "0020 0008 0001 a147 e112a643  0008 0014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7  "
      "8028 0004 c07d4c96");
  // Builds an RFC 5389 header with the magic cookie and a 12-byte id; only byte 3 carries the
  // length, so attributes must stay under 256 bytes.
  auto cookie = [](const char *attributes) {
    Bytes a = Hex(attributes);
    Bytes m = Hex("0101 0000 2112a442 000102030405060708090a0b");
    m[3] = static_cast<unsigned char>(a.size());
    m.insert(m.end(), a.begin(), a.end());
    return m;
  };
  struct Row {
    const char *name;
    Bytes datagram;
    const char *mapped, *changed;  // "" for none
  } rows[] = {
      {"RFC 5769 sample", rfc5769, "192.0.2.1:32853", ""},
      // XOR-MAPPED-ADDRESS wins over a MAPPED-ADDRESS a middle box rewrote.
      {"both mapped forms", cookie("0001 0008 0001 1f90 0a000001  0020 0008 0001 3e82 e112a643"),
       "192.0.2.1:8080", ""},
      {"other address", cookie("0020 0008 0001 3e82 e112a643  8022 0001 61000000  802c 0008 0001 0d97 7f000002"),
       "192.0.2.1:8080", "127.0.0.2:3479"},
      {"changed address first", cookie("0005 0008 0001 0d96 7f000003  802c 0008 0001 0d97 7f000002  "
                                       "0020 0008 0001 3e82 e112a643"),
       "192.0.2.1:8080", "127.0.0.3:3478"},
      // Without the cookie the RFC 5389 attributes mean nothing.
      {"no cookie", Message(0x0101, Hex("0001 0008 0001 1f90 0a000001  0020 0008 0001 3e82 e112a643  "
                                        "802c 0008 0001 0d97 7f000002")),
       "10.0.0.1:8080", ""},
  };
  // Each datagram must parse as a valid message whose mapped and changed addresses read as the row
  // says.
  for (const Row &r : rows) {
    CQorStunMessage m;
    ASSERT_TRUE(Parse(m, r.datagram)) << r.name;
    EXPECT_TRUE(m.IsValidMessage()) << r.name;
    EXPECT_EQ(S(m.m_cMappedAddress.GetDotIP(true)), r.mapped) << r.name;
    EXPECT_EQ(m.m_cChangedAddress.IsAddressEmpty() ? "" : S(m.m_cChangedAddress.GetDotIP(true)), r.changed)
        << r.name;
  }
  // Even a plain 20-byte request carries the magic cookie in bytes 4 to 7, where the older form
  // kept part of the transaction id.
  CQorStunMessage request;
  request.m_dwMessageType = CQorStunMessage::kBindingRequest;
  Bytes b = Generate(request);
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), Hex("2112a442")) << "requests carry the magic cookie";
}

}  // namespace

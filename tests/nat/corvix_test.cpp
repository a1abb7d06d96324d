// The relay client against the fake relay server: login, keys and frame
// encryption, refused servers, hostile frames, ports and forwarding over TCP
// and UDP, the timer rules, and the NAT-mode decision.
#include "corvix_rig.h"

#include "bounded_wait.h"

#include "settings/qornetworksettings.h"
#include "nat/qormarshalcorvix.h"
#include "nat/stund_peer.h"
#include "net/vsdns.h"

#include <fstream>
#include <functional>
#include <sstream>

using namespace corvix_rig;

namespace {

uint32_t Num(const std::string &line) { return static_cast<uint32_t>(std::stoul(Field(line, "num"))); }

// A UDP socket on loopback standing in for a far SIP or RTP peer.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  uint16_t Port() const { return port_; }
  void SendTo(uint16_t port, const std::string &text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  bool Receive(std::string &out, int ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
      return false;
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

unsigned char *Buffer(const std::string &text) {
  unsigned char *p = new unsigned char[text.size()];
  memcpy(p, text.data(), text.size());
  return p;
}

std::string Hex(const std::string &text) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : text) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

// Every number the client used, in the order the server got them, over both
// paths. The fake reads its datagram socket and the stream in turn, so a
// datagram may be reported after a later frame: a gap counts once it lasts.
void ExpectContiguousNumbers(Lines &lines) {
  std::vector<uint32_t> numbers;
  auto contiguous = [&] {
    numbers.clear();
    for (const std::string &l : lines.Matching("recv via="))
      numbers.push_back(Num(l));
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; i < numbers.size(); ++i)
      if (numbers[i] != numbers[i - 1] + 1)
        return false;
    return true;
  };
  bounded_wait::PollUntil(contiguous, 5000, 20);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 2u);
  for (size_t i = 1; i < numbers.size(); ++i)
    EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "gap or repeat at " << numbers[i];
}

class CorvixSession : public CorvixRig {
 protected:
  // Rents the SIP port through the session and returns it.
  uint16_t RentSIPPort() {
    client_->NotifyRequestSIPPort();
    EXPECT_TRUE(relay_.lines.Wait("rented port="));
    EXPECT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyCorvix(2)"));
    std::vector<std::string> rented = relay_.lines.Matching("rented port=");
    if (rented.empty())
      return 0;
    return static_cast<uint16_t>(std::stoi(Field(rented.back() + " ", "port")));
  }
  // True once the client has dropped its connection to the fake.
  bool WaitClosed(int ms = 3000) { return relay_.lines.Wait("closed", 1, ms); }
  // A ready session on the frozen clock, its SIP port rented and its UDP
  // path proven.
  void Start() {
    StartSession();
    ASSERT_TRUE(WaitReady());
    FreezeClock();
    sip_ = RentSIPPort();
    Tick(1600);
    ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=207 "));
  }
  // The server answers the binding test by datagram; packets come that way
  // once the client asked for them.
  void Bind() {
    Tick(1600);
    ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=209 "));
  }

  uint16_t sip_ = 0;
};

TEST_F(CorvixSession, LogsInRentsPortsAndCarriesPackets) {
  StartSession();
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifyCorvixReady(2130706433,1)"), 1u);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifyCorvix(1)"), 1u);
  EXPECT_TRUE(relay_.lines.Wait("client-proof right"));

  std::string version = relay_.lines.Line("cls=2 ");
  EXPECT_EQ(Num(version), 2u);
  EXPECT_EQ(Field(version, "m_byProtocolMajor"), "1");
  std::string hello = relay_.lines.Line("cls=200 ");
  EXPECT_EQ(Num(hello), 3u);
  EXPECT_EQ(Field(hello, "m_dwLoginHow"), "1");
  EXPECT_EQ(Field(hello, "m_dwAlgorithm"), "1");
  EXPECT_EQ(Field(hello, "m_cUsername"), Hex("alice"));
  EXPECT_EQ(Field(hello, "m_pChallengeBlob").size(), 64u);  // 32 hex characters

  // SIP: rent, send out, receive in.
  uint16_t sip = RentSIPPort();
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyCorvixSIPPort(" + std::to_string(sip) + ")"));
  Peer far;
  client_->NotifySendPacket(sip, 0x7F000001u, far.Port(), Buffer("OPTIONS"), 7);
  std::string got;
  ASSERT_TRUE(far.Receive(got));
  EXPECT_EQ(got, "OPTIONS");
  far.SendTo(sip, "SIP/2.0 200 OK");
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(2130706433," + std::to_string(far.Port())));
  EXPECT_NE(calls_.Matching("NotifyPacketArrivedFromCorvix(")[0].find(Hex("SIP/2.0 200 OK")), std::string::npos);

  // RTP: the pair's tag travels in the request id; both ports carry packets.
  client_->NotifyRequestRTPPorts(7);
  ASSERT_TRUE(relay_.lines.Wait("cls=203 "));
  EXPECT_EQ(Field(relay_.lines.Matching("cls=203 ")[0], "m_tRequestID"), "{00000007-C5AE-4FDD-AC43-9067D113B50A}");
  ASSERT_TRUE(relay_.lines.Wait("rented port=", 2));
  uint16_t rtp = static_cast<uint16_t>(std::stoi(Field(relay_.lines.Matching("rented port=")[1] + " ", "port")));
  ASSERT_TRUE(calls_.Wait("IQorRTPManager::NotifyCorvixRTPPorts(7," + std::to_string(rtp) + ")"));
  far.SendTo(static_cast<uint16_t>(rtp + 1), "rtcp");
  ASSERT_TRUE(calls_.Wait("IQorRTPManager::NotifyPacketArrivedFromCorvix(" + std::to_string(rtp + 1) + ",7,"));
  client_->NotifySendPacket(static_cast<uint16_t>(rtp + 1), 0x7F000001u, far.Port(), Buffer("rtcp-out"), 8);
  ASSERT_TRUE(far.Receive(got));
  EXPECT_EQ(got, "rtcp-out");
  // From a port that was never rented: dropped before it leaves.
  client_->NotifySendPacket(static_cast<uint16_t>(rtp + 2), 0x7F000001u, far.Port(), Buffer("nope"), 4);
  EXPECT_FALSE(far.Receive(got, 300));

  // Closing the odd port of a pair returns the pair under its even port.
  client_->NotifyRequestClosePort(static_cast<uint16_t>(rtp + 1));
  ASSERT_TRUE(relay_.lines.Wait("cls=204 "));
  EXPECT_EQ(Field(relay_.lines.Matching("cls=204 ")[0], "m_wPort"), std::to_string(rtp));
  client_->NotifySendPacket(rtp, 0x7F000001u, far.Port(), Buffer("gone"), 4);
  EXPECT_FALSE(far.Receive(got, 300));
  // Closing the even port, as the RTP manager does, returns the pair too.
  client_->NotifyRequestRTPPorts(8);
  ASSERT_TRUE(relay_.lines.Wait("rented port=", 3));
  uint16_t rtp8 = static_cast<uint16_t>(std::stoi(Field(relay_.lines.Matching("rented port=")[2] + " ", "port")));
  ASSERT_TRUE(calls_.Wait("IQorRTPManager::NotifyCorvixRTPPorts(8," + std::to_string(rtp8) + ")"));
  client_->NotifyRequestClosePort(rtp8);
  ASSERT_TRUE(relay_.lines.Wait("cls=204 ", 2));
  EXPECT_EQ(Field(relay_.lines.Matching("cls=204 ")[1], "m_wPort"), std::to_string(rtp8));
  for (uint16_t p : {rtp8, static_cast<uint16_t>(rtp8 + 1)}) {
    client_->NotifySendPacket(p, 0x7F000001u, far.Port(), Buffer("gone"), 4);
    EXPECT_FALSE(far.Receive(got, 300)) << p;
  }
  // Closing the SIP port is told to the server too.
  client_->NotifyRequestClosePort(sip);
  ASSERT_TRUE(relay_.lines.Wait("cls=204 ", 3));
  EXPECT_EQ(Field(relay_.lines.Matching("cls=204 ")[2], "m_wPort"), std::to_string(sip));

  EXPECT_EQ(relay_.lines.Count("repeat=1"), 0u);
  ExpectContiguousNumbers(relay_.lines);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

// Both digests and every cipher: the client's frames after its key exists are
// encrypted with the configured type, the server's encrypted frames are read,
// and once frames are encrypted a plain one ends the session.
TEST_F(CorvixSession, EncryptsWithEveryTypeAndRefusesPlainFramesAfterwards) {
  struct Row {
    uint32_t algorithm, encryption;
  } rows[] = {{1, 2}, {6, 3}, {1, 4}, {6, 5}};
  // One fake and one client per row would cost a process each; instead the
  // same client reconnects with new settings.
  StartSession("alice", "secret", rows[0].encryption);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    if (i > 0) {
      relay_.lines.Clear();
      calls_.Clear();
      QorSetIniDWORD("corvix:ChallengeAlgorithm", row.algorithm, true);
      QorSetIniDWORD("corvix:EncryptCorvixMessages", row.encryption, true);
      client_->NotifyReloadSettings();
      ASSERT_TRUE(relay_.Command("{\"op\":\"send\",\"cls\":101,\"f\":{\"m_dwReason\":200,\"m_cReasonPhrease\":\"BYE\"}}"));
    } else {
      QorSetIniDWORD("corvix:ChallengeAlgorithm", row.algorithm, true);
    }
    ASSERT_TRUE(relay_.Command("{\"op\":\"set\",\"enc\":" + std::to_string(row.encryption == 2 ? 3 : 2) + "}"));
    ASSERT_TRUE(WaitReady());
    // Version, Hello and the ChallengeReply go out plain; Ready is encrypted.
    ASSERT_TRUE(relay_.lines.Wait("cls=201 "));
    EXPECT_EQ(Field(relay_.lines.Matching("cls=2 ").back(), "enc"), "0");
    EXPECT_EQ(Field(relay_.lines.Matching("cls=100 ").back(), "enc"), "0");
    EXPECT_EQ(Field(relay_.lines.Matching("cls=201 ").back(), "enc"), std::to_string(row.encryption));
    EXPECT_EQ(relay_.lines.Count("bad via"), 0u);
  }
  // A plain frame now is refused.
  ASSERT_TRUE(relay_.Command("{\"op\":\"send\",\"cls\":1,\"enc\":0}"));
  EXPECT_TRUE(relay_.lines.Wait("closed"));
}

// Servers the client must not trust, and what it tells the user.
TEST_F(CorvixSession, RefusesServersThatCannotProveThePassword) {
  struct Row {
    const char *settings;   // fake behaviour
    const char *diagnostic; // expected text, "" for none
  } rows[] = {
      {"\"challenge\":\"reflect\"", "cannot authenticate server as trusted"},
      {"\"reply\":\"echo\"", "cannot authenticate server as trusted"},
      {"\"reply\":\"wrong\"", "cannot authenticate server as trusted"},
      {"\"reply\":\"long\"", "cannot authenticate server as trusted"},
      {"\"alg\":0", "cannot authenticate server as trusted"},
      {"\"alg\":7", "alternative algorithm than MD5 or SHA1"},
      {"\"challenge\":\"empty\"", ""},
  };
  StartSession();
  ASSERT_TRUE(WaitReady());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.settings);
    ASSERT_TRUE(relay_.Command(std::string("{\"op\":\"set\",\"challenge\":\"random\",\"reply\":\"right\",\"alg\":null}")));
    ASSERT_TRUE(relay_.Command(std::string("{\"op\":\"set\",") + row.settings + "}"));
    relay_.lines.Clear();
    calls_.Clear();
    ASSERT_TRUE(relay_.Command("{\"op\":\"drop\"}"));
    // The client comes back after its pause and is refused.
    ASSERT_TRUE(relay_.lines.Wait("conn", 1));
    ASSERT_TRUE(relay_.lines.Wait("closed", 2));
    EXPECT_EQ(calls_.Count("NotifyCorvixReady("), 0u);
    EXPECT_EQ(relay_.lines.Count("cls=201 "), 0u);
    // A close that was not the refusal (a late one of the dropped session)
    // can count as the second; the refusal's diagnostic is waited for.
    if (*row.diagnostic && !calls_.Wait(row.diagnostic, 1, kPatienceMs)) {
      ADD_FAILURE() << "no diagnostic \"" << row.diagnostic << "\"";
      for (const std::string &l : relay_.lines.All())
        std::cerr << "relay: " << l << "\n";
      for (const std::string &c : calls_.All())
        std::cerr << "call: " << c << "\n";
    }
  }
}

TEST_F(CorvixSession, EncryptedFrameBeforeTheKeyEndsTheLogin) {
  StartSession();
  ASSERT_TRUE(relay_.Command("{\"op\":\"set\",\"auto\":false}"));
  ASSERT_TRUE(relay_.lines.Wait("cls=200 "));
  ASSERT_TRUE(relay_.Command("{\"op\":\"send\",\"cls\":2,\"f\":{\"m_byProtocolMajor\":1},\"enc\":3}"));
  EXPECT_TRUE(WaitClosed());
}

TEST_F(CorvixSession, WithoutCredentialsTheUserIsWarnedAndEncryptionIsRefused) {
  StartSession("", "");
  ASSERT_TRUE(WaitReady());
  std::string hello = relay_.lines.Line("cls=200 ");
  EXPECT_EQ(Field(hello, "m_dwLoginHow"), "0");
  EXPECT_EQ(Field(hello, "m_dwAlgorithm"), "0");
  EXPECT_EQ(calls_.Count("relay server is not authenticated"), 1u);

  QorSetIniDWORD("corvix:EncryptCorvixMessages", 3, true);
  client_->NotifyReloadSettings();
  relay_.lines.Clear();
  calls_.Clear();
  ASSERT_TRUE(relay_.Command("{\"op\":\"drop\"}"));
  ASSERT_TRUE(relay_.lines.Wait("closed", 2));
  EXPECT_EQ(calls_.Count("NotifyCorvixReady("), 0u);
  EXPECT_TRUE(calls_.Wait("server offers no session keys", 1, kPatienceMs));
  EXPECT_EQ(calls_.Count("server offers no session keys"), 1u);
}

// Frames a server may send in one segment, split, repeated or malformed.
TEST_F(CorvixSession, HostileFramesEndTheSessionCleanly) {
  struct Row {
    const char *name;
    std::vector<std::string> commands;  // after the session is ready
    bool closes;
    const char *diagnostic;
  } rows[] = {
      {"disconnect 101, frames behind",
       {R"({"op":"send","cls":101,"f":{"m_dwReason":101,"m_cReasonPhrease":"x"},"hold":true})",
        R"({"op":"send","cls":1,"hold":true})", R"({"op":"send","cls":306})"},
       true, ""},
      {"disconnect 150, frames behind",
       {R"({"op":"send","cls":101,"f":{"m_dwReason":150,"m_cReasonPhrease":"no account"},"hold":true})",
        R"({"op":"send","cls":303,"f":{"m_wReceivedOnPort":9}})"},
       true, "Corvix login failure: no account"},
      {"disconnect 300, frames behind",
       {R"({"op":"send","cls":101,"f":{"m_dwReason":300,"m_cReasonPhrease":"full"},"hold":true})",
        R"({"op":"send","cls":1})"},
       true, "Corvix disconnect failure: full"},
      {"wrong-state Ready, frames behind",
       {R"({"op":"send","cls":301,"f":{"m_bStartNewSession":2},"hold":true})", R"({"op":"send","cls":1})"},
       true, ""},
      {"repeated number", {R"({"op":"send","cls":1,"num":900})", R"({"op":"send","cls":1,"num":900})"}, true, ""},
      {"305 on the stream", {R"({"op":"send","cls":305})"}, true, ""},
      {"short port reply", {R"({"op":"raw","hex":"0000012e00000019da1f7ad1000003840000000000000000000000000000000000"})"}, true, ""},
      {"head too large to buffer", {R"({"op":"raw","hex":"00000001000167f9da1f7ad1"})"}, true, ""},
      {"split byte by byte", {R"({"op":"send","cls":306,"hold":true})", R"({"op":"send","cls":1,"split":1})"}, false, ""},
      {"unknown port reply and ping in one segment",
       {R"({"op":"send","cls":302,"f":{"m_tOriginalRequestID":"{01020304-0506-0708-090A-0B0C0D0E0F10}","m_wPortBase":4000},"hold":true})",
        R"({"op":"send","cls":1})"},
       false, ""},
  };
  StartSession();
  ASSERT_TRUE(WaitReady());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    relay_.lines.Clear();
    calls_.Clear();
    for (const std::string &c : row.commands)
      ASSERT_TRUE(relay_.Command(c));
    if (row.closes) {
      EXPECT_TRUE(relay_.lines.Wait("closed", 1, 3000));
      if (*row.diagnostic)
        EXPECT_TRUE(calls_.Wait(row.diagnostic, 1, 1000));
      else
        EXPECT_EQ(calls_.Count("NotifyAddDiagnosticInformation"), 0u);
      // The next attempt logs in again.
      ASSERT_TRUE(WaitReady());
    } else {
      // Still the same session: a port request is answered.
      client_->NotifyRequestSIPPort();
      EXPECT_TRUE(relay_.lines.Wait("rented port="));
      EXPECT_EQ(relay_.lines.Count("closed"), 0u);
    }
  }
}

// The timer rules, on the emulated clock: a Ping after 30 s without sending,
// none before the session is ready, a close after 45 s without data. The
// session's last exchange lies between the start and the clock's freezing,
// and each check is placed on the safe side of that span.
TEST_F(CorvixSession, PingsWhenIdleAndClosesWhenSilent) {
  const uint64_t start = RigClock();
  StartSession("alice", "secret", 0, "\"redirect\":false");
  ASSERT_TRUE(WaitReady());
  const uint64_t ready = FreezeClock();
  if (ready - start > 13000)
    GTEST_SKIP() << "not judged: the login took " << ready - start << " ms, too long to place the checks";
  TickTo(start + 29000);
  EXPECT_EQ(relay_.lines.Count("cls=1 "), 0u);
  TickTo(ready + 30500);
  ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=1 "));
  EXPECT_EQ(relay_.lines.Count("via=udp"), 0u);  // no redirect port: no datagram at all
  // Nor a number spent on one that could not go.
  ExpectContiguousNumbers(relay_.lines);
  TickTo(start + 44000);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
  TickTo(ready + 45500);  // 45.5 s since the server last sent anything
  EXPECT_TRUE(relay_.lines.Wait("closed"));
}

// The UDP path: redirect test, bind, bind test; then packets go by UDP,
// numbered in one sequence with the TCP messages.
TEST_F(CorvixSession, ProvesTheUdpPathAndMovesPacketsToIt) {
  StartSession();
  ASSERT_TRUE(WaitReady());
  uint16_t sip = RentSIPPort();
  Peer far;
  client_->NotifySendPacket(sip, 0x7F000001u, far.Port(), Buffer("first"), 5);
  std::string got;
  ASSERT_TRUE(far.Receive(got));
  EXPECT_TRUE(relay_.lines.Wait("via=tcp cls=205 "));

  Tick(1600);
  ASSERT_TRUE(relay_.lines.Wait("via=udp cls=206 "));
  ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=207 "));
  Tick(1600);
  ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=208 "));
  ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=209 "));

  client_->NotifySendPacket(sip, 0x7F000001u, far.Port(), Buffer("second"), 6);
  ASSERT_TRUE(far.Receive(got));
  EXPECT_EQ(got, "second");
  EXPECT_TRUE(relay_.lines.Wait("via=udp cls=205 "));
  EXPECT_EQ(relay_.lines.Count("via=tcp cls=205 "), 1u);
  // Packets for the phone now come by UDP and are delivered.
  far.SendTo(sip, "by udp");
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix("));
  // A datagram from another port of the server is not the relay's.
  CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived forged;
  forged.m_wReceivedOnPort = sip;
  unsigned char *blob = nullptr;
  DWORD length = 0;
  ASSERT_TRUE(VsMarshalIntoBlobFromMarshalClass(forged, blob, length, 5000, 0, ""));
  std::string hex = Hex(std::string(reinterpret_cast<char *>(blob), length));
  delete[] blob;
  size_t before = calls_.Count("NotifyPacketArrivedFromCorvix(");
  // Find the client's UDP source port from the redirect test.
  std::string test = relay_.lines.Matching("via=tcp cls=207 ")[0];
  std::string port = Field(test, "m_wOnlyAllowFromPort");
  ASSERT_TRUE(relay_.Command(R"({"op":"udpraw","from_other":true,"port":)" + port + R"(,"hex":")" + hex + "\"}"));
  Settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls_.Count("NotifyPacketArrivedFromCorvix("), before);

  // With a redirect port the keep-alive Ping goes by UDP.
  Tick(31000);
  EXPECT_TRUE(relay_.lines.Wait("via=udp cls=1 "));
  ExpectContiguousNumbers(relay_.lines);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

// The datagrams keep their numbers apart from the stream's, and packets come
// by datagram only once the client asked the server to forward them that way.
// A number far ahead takes nothing from the numbers after it; only a repeat
// is refused, and counted.
TEST_F(CorvixSession, DatagramsKeepTheirOwnNumbersAndPlace) {
  StartSession();
  ASSERT_TRUE(WaitReady());
  const uint16_t sip = RentSIPPort();
  // numbering: empty (the server's next number), "num" or "ahead" of the last.
  auto packet = [&](const char *via, const std::string &numbering = "") {
    return relay_.Command(std::string(R"({"op":"send","cls":303,"via":")") + via + "\"" + numbering +
                          R"(,"f":{"m_wReceivedOnPort":)" + std::to_string(sip) +
                          R"(,"m_dwSourceIP":2130706433,"m_wSourcePort":9,"m_pPacket":"ab"}})");
  };
  auto delivered = [&] { return calls_.Count("IQorSIPProtocol::NotifyPacketArrivedFromCorvix("); };
  Tick(1600);
  ASSERT_TRUE(relay_.lines.Wait("via=udp cls=206 "));  // the server now knows the client's datagram port
  ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=207 "));
  // Not asked for yet: dropped, and its number is not used up.
  ASSERT_TRUE(packet("udp", R"(,"num":200000)"));
  ASSERT_TRUE(packet("tcp"));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", 1, 5000));
  Settle();
  EXPECT_EQ(delivered(), 1u);
  Tick(1600);
  ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=209 "));
  // Asked for. Far ahead, then the five after the stream's: all delivered.
  ASSERT_TRUE(packet("udp", R"(,"num":200000)"));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(packet("udp"));
  EXPECT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", 7, 5000));
  // The stream's numbers do not refuse the datagrams', nor the other way round.
  ASSERT_TRUE(packet("tcp"));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", 8, 5000));
  ASSERT_TRUE(packet("udp"));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", 9, 5000));
  // A repeat, far ahead or of the stream's last datagram: refused and counted.
  ASSERT_TRUE(packet("udp", R"(,"num":200000)"));
  ASSERT_TRUE(packet("udp", R"(,"ahead":0)"));
  ASSERT_TRUE(packet("udp"));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", 10, 5000));
  Settle();
  EXPECT_EQ(delivered(), 10u);
  EXPECT_EQ(corvix_->RepeatedDatagrams(), 2u);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

// Bursts of datagrams from the relay's redirect address: the server's own
// (the numbers between them lost or spent on the stream), another sender's,
// who may put any number on a plain datagram, and replays of the server's. A
// datagram is refused only as a repeat, a number that came before with the
// same frame: every one of the server's is delivered once, whatever numbers
// the other sender used first.
class CorvixDatagramsBase : public CorvixSession {
 public:
  struct Burst {
    // sprayed: the server's, each followed by a random forged one; replayed:
    // the server's frames sent again as they were.
    enum Kind { kOwn, kForged, kSprayed, kReplayed } kind;
    std::vector<int64_t> numbers;                // ahead of the server's last number, or as they are
    uint64_t afterMs;                            // the clock moves this much before the burst
    bool absolute = false;
    uint32_t cls = CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived::kClassID;
  };
  static constexpr const char *kOwn = ":6f776e)", *kForged = ":666f72676564)";  // the payloads "own", "forged"

  static std::vector<int64_t> Run(int64_t first, int64_t last) {
    std::vector<int64_t> v;
    for (int64_t n = first; n <= last; ++n)
      v.push_back(n);
    return v;
  }
  static Burst Own(int64_t first, int64_t last, uint64_t afterMs = 0) {
    return Burst{Burst::kOwn, Run(first, last), afterMs ? afterMs : uint64_t(10 * (last - first + 1))};
  }
  static Burst Sprayed(int64_t first, int64_t last, uint64_t afterMs = 0) {
    Burst b = Own(first, last, afterMs);
    b.kind = Burst::kSprayed;
    return b;
  }
  static Burst Forged(std::vector<int64_t> ahead, uint64_t afterMs = 0) {
    return Burst{Burst::kForged, std::move(ahead), afterMs};
  }
  static Burst Replayed(int64_t first, int64_t last) { return Burst{Burst::kReplayed, Run(first, last), 0}; }

 protected:
  // Sends a burst and counts the server's datagrams in it.
  void Send(const Burst &b) {
    g_clockOffset += b.afterMs;
    std::string list, f;
    for (int64_t n : b.numbers)
      list += (list.empty() ? "" : ",") + std::to_string(n);
    if (b.cls == CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived::kClassID)
      f = R"({"m_wReceivedOnPort":)" + std::to_string(sip_) + R"(,"m_dwSourceIP":2130706433,"m_wSourcePort":9,)" +
          R"("m_pPacket":")" + (b.kind == Burst::kForged ? "666f72676564" : "6f776e") + "\"}";
    else
      f = "{}";
    const size_t reports = relay_.lines.Count("burst nums=");
    const bool own = b.kind == Burst::kOwn || b.kind == Burst::kSprayed;
    ASSERT_TRUE(relay_.Command(R"({"op":"burst","via":"udp","cls":)" + std::to_string(b.cls) +
                               R"(,"own":)" + (own ? "true" : "false") +
                               R"(,"spray":)" + (b.kind == Burst::kSprayed ? "true" : "false") + R"(,"f":)" + f +
                               ",\"" + (b.absolute ? "nums" : "ahead") + "\":[" + list + "]}"));
    const std::string report = relay_.lines.Line("burst nums=", reports);
    ASSERT_FALSE(report.empty());
    if (own)
      ownSent_ += Numbers(Field(report, "nums")).size();
  }
  // Waits until every one of the server's datagrams sent so far is delivered.
  bool AllOwnDelivered(int ms = kPatienceMs) { return calls_.Wait(kOwn, ownSent_, ms); }
  std::string Delivered() {
    return std::to_string(calls_.Count(kOwn)) + " of the server's " + std::to_string(ownSent_) + " delivered";
  }
  void Restart() {
    calls_.Clear();
    ownSent_ = 0;
  }

  static std::vector<uint32_t> Numbers(const std::string &text) {
    std::vector<uint32_t> v;
    std::stringstream s(text);
    std::string n;
    while (std::getline(s, n, ','))
      if (!n.empty())
        v.push_back(static_cast<uint32_t>(std::stoul(n)));
    return v;
  }

  size_t ownSent_ = 0;
};

// In each row the bursts go in turn, each after the time given (the server's
// datagrams at 100 a second unless the row says otherwise), in a session of
// its own; every one of the server's is delivered once, whatever numbers
// another sender used first, and only a repeat is refused.
struct DatagramRow {
  const char *name;
  std::vector<CorvixDatagramsBase::Burst> bursts;
  size_t forged;   // the other sender's delivered; SIZE_MAX: any
  size_t repeats;  // datagrams refused as repeats; SIZE_MAX: any (random numbers may meet)
};

void PrintTo(const DatagramRow &row, std::ostream *os) { *os << row.name; }

std::vector<DatagramRow> DatagramRows() {
  using B = CorvixDatagramsBase;
  using Burst = B::Burst;
  const size_t kAny = SIZE_MAX;
  // The server's, perBurst at a time; more() may add to each burst.
  auto stream = [](int64_t firstGap, int bursts, int perBurst, uint64_t burstMs,
                   const std::function<void(int, std::vector<Burst> &)> &more, bool sprayed = false) {
    std::vector<Burst> v;
    for (int i = 0; i < bursts; ++i) {
      const int64_t first = i == 0 ? firstGap + 1 : 1;
      v.push_back(sprayed ? B::Sprayed(first, first + perBurst - 1, burstMs)
                          : B::Own(first, first + perBurst - 1, burstMs));
      if (more)
        more(i, v);
    }
    return v;
  };
  auto sprayedAfterLoss = [&](int64_t loss) { return stream(loss, 20, 50, 500, nullptr, true); };
  // Pairs 63 apart, each a little less than 1023 beyond the one before.
  auto pairs = [](int64_t count) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < count; ++i)
      for (int64_t n : {960 + 1023 * i, 1023 + 1023 * i})
        v.push_back(n);
    return v;
  };
  // Sent blind: pairs at 1000k - 63 and 1000k for k = 1..200, ten pairs
  // between every five of the server's.
  std::vector<Burst> pairSpray;
  for (int64_t k = 1; k <= 200; k += 10) {
    pairSpray.push_back(B::Own(1, 5));
    std::vector<int64_t> v;
    for (int64_t j = k; j < k + 10; ++j)
      for (int64_t n : {1000 * j - 63, 1000 * j})
        v.push_back(n);
    Burst b = B::Forged(v);
    b.absolute = true;
    pairSpray.push_back(b);
  }
  pairSpray.push_back(B::Own(1, 30));
  std::vector<int64_t> walk;
  for (int64_t i = 1; i <= 100; ++i)
    walk.push_back(64 * i);
  // After a quiet spell, a pair far ahead; then one more every 10 s while
  // the server's keep coming.
  std::vector<Burst> quietPair = {B::Own(1, 50), B::Forged({1000000 - 63, 1000000}, 3000)};
  for (int i = 0; i < 30; ++i) {
    quietPair.push_back(B::Own(1, 100, 1000));
    if (i % 10 == 9)
      quietPair.push_back(B::Forged({1000000 + int64_t(i)}));
  }
  // 500 a second, 12 of every 100 lost; from 8 s on, the numbers lost 8 s
  // before come forged.
  auto lostForged = stream(0, 60, 88, 200, [](int i, std::vector<Burst> &v) {
    v.back().numbers = B::Run(13, 100);
    if (i >= 40)
      v.push_back(B::Forged(B::Run(-4099, -4088)));
  });
  return {
      // The server's last 20 replayed, then other frames under their numbers.
      {"ARepeatOfTheServersLastNumbers", {B::Own(1, 20), B::Replayed(-19, 0), B::Forged(B::Run(-19, 0))}, 20, 20},
      // Another sender's frames under the server's coming numbers.
      {"TheServersComingNumbersForgedFirst", {B::Own(1, 5), B::Forged(B::Run(1, 40)), B::Own(1, 40)}, 40, 0},
      {"RandomNumbersSprayedAfterALossOf80", sprayedAfterLoss(80), kAny, kAny},
      {"RandomNumbersSprayedAfterALossOf200", sprayedAfterLoss(200), kAny, kAny},
      {"RandomNumbersSprayedAfterALossOf600", sprayedAfterLoss(600), kAny, kAny},
      {"TheServersJumpOf1500InASpray",
       {B::Sprayed(1, 50, 500), B::Sprayed(1501, 1550, 500), B::Sprayed(1, 50, 500), B::Sprayed(1, 50, 500)},
       kAny, kAny},
      {"TheServersAfter600LostTwice", {B::Own(601, 605, 2000), B::Own(601, 605, 2000)}, 0, 0},
      {"APairInAQuietSpellThenOneEvery10s", quietPair, 5, 0},
      {"TheServersLostNumbersForgedAt500ASecond", lostForged, 240, 0},
      {"TwoPairs63Apart", {B::Own(1, 5), B::Forged(pairs(2)), B::Own(1, 30)}, 4, 0},
      {"FivePairs63Apart", {B::Own(1, 5), B::Forged(pairs(5)), B::Own(1, 30)}, 10, 0},
      {"FourHundredSprayedBlindInPairs", pairSpray, 400, 0},
      {"ForgedWalkingAheadAStepAtATime", {B::Own(1, 5), B::Forged(walk), B::Own(1, 30)}, 100, 0},
  };
}

class CorvixDatagramRows : public CorvixDatagramsBase, public ::testing::WithParamInterface<DatagramRow> {};

TEST_P(CorvixDatagramRows, OnlyARepeatedNumberRefusesADatagram) {
  const DatagramRow &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Bind());
  for (const Burst &b : row.bursts) {
    // The clock moves once what went before has been read.
    ASSERT_TRUE(AllOwnDelivered()) << Delivered();
    ASSERT_NO_FATAL_FAILURE(Send(b));
  }
  EXPECT_TRUE(AllOwnDelivered()) << Delivered();
  if (row.forged != SIZE_MAX) {
    EXPECT_TRUE(calls_.Wait(kForged, row.forged));
  }
  Settle();
  EXPECT_EQ(calls_.Count(kOwn), ownSent_) << "the server's are delivered once each";
  if (row.forged != SIZE_MAX) {
    EXPECT_EQ(calls_.Count(kForged), row.forged);
  }
  if (row.repeats != SIZE_MAX) {
    EXPECT_EQ(corvix_->RepeatedDatagrams(), row.repeats);
  }
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CorvixDatagramRows, ::testing::ValuesIn(DatagramRows()),
                         [](const ::testing::TestParamInfo<DatagramRow> &info) { return info.param.name; });

// Before the server's first datagram of a session, a pair far ahead from
// another sender (pings, which come before packets are asked for), then one
// more every 10 s: the server's datagrams are all delivered.
class CorvixDatagrams : public CorvixDatagramsBase {};

TEST_F(CorvixDatagrams, AForgedPairAtLoginDoesNotDeafenThePath) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Burst pair = Forged({1000000 - 63, 1000000});
  pair.cls = 1;
  ASSERT_NO_FATAL_FAILURE(Send(pair));
  ASSERT_NO_FATAL_FAILURE(Bind());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(AllOwnDelivered()) << "after " << i << " s: " << Delivered();
    ASSERT_NO_FATAL_FAILURE(Send(Own(1, 100, 1000)));
    if (i % 10 == 9) {
      ASSERT_NO_FATAL_FAILURE(Send(Forged({1000000 + int64_t(i)})));
    }
  }
  EXPECT_TRUE(AllOwnDelivered()) << Delivered();
}

// The server numbers its messages 2, 3, 4, ... so another sender can send
// pings under its coming numbers before the binding: the server's answer to
// the binding test, under one of them, still binds the path, and its packets
// come that way.
TEST_F(CorvixDatagrams, PingsForgedAtTheComingNumbersBeforeTheBindingLeaveItBound) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Burst pings = Forged(Run(1, 64));
  pings.cls = 1;
  ASSERT_NO_FATAL_FAILURE(Send(pings));
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(Send(Own(1, 20)));
  EXPECT_TRUE(AllOwnDelivered()) << Delivered();
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

// Plain pings from the relay's address under every number of a range, 64 at
// a time, while the server keeps sending (one of its own after each 64): the
// whole history once, or 0 to 19999 again and again. Every one of the
// server's is delivered as it comes; its last 100 sent again are refused.
struct SweepRow {
  const char *name;
  int64_t last;
  int passes;
};

void PrintTo(const SweepRow &row, std::ostream *os) { *os << row.name; }

class CorvixSweeps : public CorvixDatagramsBase, public ::testing::WithParamInterface<SweepRow> {};

TEST_P(CorvixSweeps, ASweepOfTheNumbersDoesNotDeafenThePath) {
  const SweepRow &row = GetParam();
  constexpr int64_t kChunk = 64;  // well within the socket's receive buffer
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Bind());
  for (int pass = 0; pass < row.passes; ++pass)
    for (int64_t first = 0; first <= row.last; first += kChunk) {
      Burst pings = Forged(Run(first, std::min(first + kChunk - 1, row.last)));
      pings.cls = 1;
      pings.absolute = true;
      ASSERT_NO_FATAL_FAILURE(Send(pings));
      ASSERT_NO_FATAL_FAILURE(Send(Burst{Burst::kOwn, {1}, 0}));
      ASSERT_TRUE(AllOwnDelivered()) << "pass " << pass << ", swept to " << first + kChunk - 1 << ": "
                                     << Delivered();
      // The reports of the sweep are done with; keeps the waits short.
      ASSERT_EQ(relay_.lines.Count("closed"), 0u);
      relay_.lines.Clear();
    }
  const uint32_t repeats = corvix_->RepeatedDatagrams();
  ASSERT_NO_FATAL_FAILURE(Send(Replayed(-99, 0)));
  // A frame of another sender's behind them: once it is read, so are they.
  Burst last = Forged({int64_t(0x80000000u)});
  last.absolute = true;
  ASSERT_NO_FATAL_FAILURE(Send(last));
  ASSERT_TRUE(calls_.Wait(kForged, 1));
  Settle();
  EXPECT_EQ(calls_.Count(kOwn), ownSent_) << "the server's are delivered once each";
  EXPECT_EQ(corvix_->RepeatedDatagrams(), repeats + 100);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CorvixSweeps,
                         ::testing::Values(SweepRow{"TheWholeHistoryOnce", 262143, 1},
                                           SweepRow{"ZeroTo19999ThreeTimes", 19999, 3}),
                         [](const ::testing::TestParamInfo<SweepRow> &info) { return info.param.name; });

// A proven UDP path is tested again in both directions; when either stops
// coming through (the client's datagrams to the server, or the server's to
// the client) while the TCP session stays lively, a new connection carries
// the packets on TCP within 40 s instead of losing them. Datagrams another
// sender keeps sending from the server's address do not keep a dead path.
TEST_F(CorvixSession, FallsBackToTcpWhenUdpStopsAnsweringEitherWay) {
  struct {
    const char *broken;  // the fake's setting that breaks one direction
    bool forged;         // another sender's datagrams keep coming
  } const cases[] = {{"udp_dead", false}, {"udp_mute", false}, {"udp_mute", true}};
  StartSession();
  ASSERT_TRUE(WaitReady());
  Peer far;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.broken) + (c.forged ? ", forged datagrams coming" : ""));
    const uint16_t sip = RentSIPPort();
    Tick(1600);
    ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=207 "));
    Tick(1600);
    ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=209 "));
    client_->NotifySendPacket(sip, 0x7F000001u, far.Port(), Buffer("by udp"), 6);
    ASSERT_TRUE(relay_.lines.Wait("via=udp cls=205 "));
    // The path keeps proving itself both ways while it works.
    Tick(16000);
    ASSERT_TRUE(relay_.lines.Wait("via=udp cls=206 ", 2, 5000));
    ASSERT_TRUE(relay_.lines.Wait("via=tcp cls=208 ", 2, 5000));
    Settle();
    Tick(5000);
    EXPECT_EQ(relay_.lines.Count("closed"), 0u);
    relay_.lines.Clear();
    calls_.Clear();
    ASSERT_TRUE(relay_.Command(std::string(R"({"op":"set",")") + c.broken + "\":true}"));
    uint64_t broken = 0;
    bool closed = false;
    while (!closed && broken < 60000) {
      // The TCP session itself stays lively.
      ASSERT_TRUE(relay_.Command(R"({"op":"send","cls":1})"));
      if (c.forged) {
        ASSERT_TRUE(relay_.Command(R"({"op":"burst","via":"udp","cls":1,"ahead":[)" +
                                   (broken == 0 ? "999937,1000000" : std::to_string(1000000 + broken / 1000)) + "]}"));
      }
      Settle();
      Tick(5000);
      broken += 5000;
      // Where the close is due, a loaded machine is given time to show it.
      closed = relay_.lines.Wait("closed", 1, broken >= 40000 ? 3000 : 200);
    }
    EXPECT_TRUE(closed);
    // 40 s after the last test that came through; on a loaded machine that
    // one may land a tick after the break.
    EXPECT_LE(broken, 40000u + CQorCorvix::kTickMs);
    ASSERT_TRUE(relay_.Command(std::string(R"({"op":"set",")") + c.broken + "\":false}"));
    ASSERT_TRUE(WaitReady());
    EXPECT_TRUE(relay_.lines.Wait("conn"));
    relay_.lines.Clear();
    calls_.Clear();
    const uint16_t again = RentSIPPort();
    client_->NotifySendPacket(again, 0x7F000001u, far.Port(), Buffer("by tcp"), 6);
    EXPECT_TRUE(relay_.lines.Wait("via=tcp cls=205 "));
    relay_.lines.Clear();
    calls_.Clear();
  }
}

// A proven path on the tick's 5 s grid (frozen clock), with packets going
// both ways at every tick. Each direction's test goes 15 s after the one
// before while answers come, and at each tick while an answer is overdue;
// only 40 s without an answer closes the session. In each row one
// direction's answers are lost from its second regular test on: a few in a
// row, or all of them.
struct UdpCheckRow {
  const char *name;
  const char *lose;  // the fake's count that loses them; nullptr: none lost
  int lost;
};
constexpr int kAllLost = 1000;

void PrintTo(const UdpCheckRow &row, std::ostream *os) { *os << row.name; }

class CorvixUdpChecks : public CorvixSession, public ::testing::WithParamInterface<UdpCheckRow> {
 protected:
  enum { kRedirect, kBinding };
  // The tests of a direction the client sent: the redirect test goes by
  // datagram (counted also when lost on the way), the binding test on TCP.
  size_t Sent(int d) {
    return d == kRedirect ? relay_.lines.Count("via=udp cls=206 ") + relay_.lines.Count("lost udp class=206")
                          : relay_.lines.Count("via=tcp cls=208 ");
  }
  bool WaitSent(int d, size_t n) {
    return bounded_wait::PollUntil([&] { return Sent(d) >= n; }, kPatienceMs, 5);
  }
  // A packet from the client by datagram: once it is through, so is every
  // datagram the client sent before it.
  void PacketUp() {
    client_->NotifySendPacket(sip_, 0x7F000001u, far_.Port(), Buffer("up"), 2);
    std::string got;
    ASSERT_TRUE(far_.Receive(got, kPatienceMs)) << (relay_.lines.Count("closed") ? "the session was closed" : "");
    EXPECT_EQ(got, "up");
  }
  // A packet to the client by datagram and one on TCP: once both came, so
  // did the answers the server sent before them.
  void PacketsDown() {
    far_.SendTo(sip_, "down");
    ASSERT_TRUE(relay_.Command(R"({"op":"send","cls":303,"f":{"m_wReceivedOnPort":)" + std::to_string(sip_) +
                               R"(,"m_dwSourceIP":2130706433,"m_wSourcePort":9,"m_pPacket":"ab"}})"));
    delivered_ += 2;
    ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", delivered_));
  }
  // The tests of a direction due by tick k: the first regular one at
  // `first`, one 15 s later, then one at each tick while `lost` answers in a
  // row do not come, and one every 15 s again.
  static size_t Due(int first, int lost, int k) {
    if (first == 0 || k < first)
      return 0;
    size_t n = 1;
    for (int t = first + 3, missed = 0; t <= k; ++n) {
      const bool answered = missed++ >= lost;
      t += answered ? 3 : 1;
    }
    return n;
  }

  Peer far_;
  size_t delivered_ = 0;
};

TEST_P(CorvixUdpChecks, OnlyFortySecondsWithoutAnAnswerCloseThePath) {
  const UdpCheckRow &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Bind());
  relay_.lines.Clear();
  calls_.Clear();
  const int lossy = !row.lose ? -1 : std::string(row.lose) == "lose_redirect" ? kRedirect : kBinding;
  const bool closes = row.lost == kAllLost;
  int first[2] = {0, 0};  // the tick of each direction's first regular test
  bool offSchedule[2] = {false, false};
  const int ticks = 24;
  for (int k = 1; k <= ticks; ++k) {
    SCOPED_TRACE("tick " + std::to_string(k) + " (" + std::to_string(5 * k) + " s)");
    Tick(5000);
    if (closes && first[lossy] && k >= first[lossy] + 8) {
      // 40 s after the last answer, at this tick or the next.
      if (relay_.lines.Wait("closed", 1, k == first[lossy] + 9 ? kPatienceMs : 1000))
        return;
      ASSERT_LT(k, first[lossy] + 9) << "no close 45 s after the last answer";
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(PacketUp());
    for (int d : {kRedirect, kBinding}) {
      const int lost = d == lossy ? row.lost : 0;
      // The first regular test comes within 15 s of the proof: at the third
      // tick, or at the second for a redirect test that the timer's own tick
      // got answered before the first tick here.
      if (!first[d] && (Sent(d) > 0 || k == 3)) {
        ASSERT_TRUE(WaitSent(d, 1)) << "no test of direction " << d << " 15 s after the proof";
        first[d] = k;
      }
      const size_t due = Due(first[d], lost, k);
      if (!offSchedule[d] && (!WaitSent(d, due) || Sent(d) != due)) {
        ADD_FAILURE() << "direction " << d << ": " << Sent(d) << " tests, " << due << " due";
        offSchedule[d] = true;
      }
    }
    ASSERT_NO_FATAL_FAILURE(PacketsDown());
    if (lossy != -1 && first[lossy] == k) {
      ASSERT_TRUE(relay_.Command(std::string(R"({"op":"set",")") + row.lose + "\":" + std::to_string(row.lost) + "}"));
    }
    ASSERT_EQ(relay_.lines.Count("closed"), 0u);
  }
  ASSERT_FALSE(closes) << "the session was never closed";
  Settle();
  if (lossy != -1) {
    EXPECT_EQ(relay_.lines.Count(lossy == kRedirect ? "lost udp class=206" : "lost udp class=305"),
              size_t(row.lost));
  }
  for (int d : {kRedirect, kBinding}) {
    if (!offSchedule[d]) {
      EXPECT_EQ(Sent(d), Due(first[d], d == lossy ? row.lost : 0, ticks)) << "direction " << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CorvixUdpChecks,
    ::testing::Values(UdpCheckRow{"NoneLost", nullptr, 0}, UdpCheckRow{"TwoBindingAnswersLost", "lose_binding", 2},
                      UdpCheckRow{"ThreeBindingAnswersLost", "lose_binding", 3},
                      UdpCheckRow{"ThreeRedirectTestsLost", "lose_redirect", 3},
                      UdpCheckRow{"EveryBindingAnswerLost", "lose_binding", kAllLost},
                      UdpCheckRow{"EveryRedirectTestLost", "lose_redirect", kAllLost}),
    [](const ::testing::TestParamInfo<UdpCheckRow> &info) { return info.param.name; });

// With its UDP sockets down (here: their ports are taken) the client still
// keeps its session's time limits and pings.
TEST_F(CorvixSession, TheTickRunsWhileTheUdpSocketsAreDown) {
  Peer a, b;
  udpPortA_ = a.Port();
  udpPortB_ = b.Port();
  StartSession();
  ASSERT_TRUE(WaitReady());
  Tick(29000);
  EXPECT_EQ(relay_.lines.Count("cls=1 "), 0u);
  Tick(1500);
  EXPECT_TRUE(relay_.lines.Wait("via=tcp cls=1 "));
  EXPECT_EQ(relay_.lines.Count("via=udp"), 0u);
  Tick(14000);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
  Tick(1000);  // 45.5 s since the server last sent anything
  EXPECT_TRUE(relay_.lines.Wait("closed"));
}

// A connect that never completes is given up by the client, which tries again.
TEST_F(CorvixSession, AConnectThatNeverCompletesIsGivenUp) {
  // A listener whose queue is full drops every further SYN.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(f);
  }
  // The first one fills the queue once its handshake is through.
  pollfd established = {fillers[0], POLLOUT, 0};
  ASSERT_EQ(poll(&established, 1, 10000), 1);
  QorSetIniDWORD("corvix:UseCorvix", 1, true);
  QorSetIniString("corvix:CorvixHost", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), true);
  StartClient();
  client_->NotifyNATMode(IQorSIPProtocol::eNATSymmetric);
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyCorvix(1)", 1, 5000));
  // The limit is 10 s.
  Tick(8000);
  Settle();
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifyCorvix(1)"), 1u);
  // On a busy machine the client may have taken its start time after the
  // first tick: tick on until it gives up.
  bool again = false;
  for (int i = 0; i < 12 && !again; ++i) {
    Tick(1000);
    again = calls_.Wait("IQorSIPProtocol::NotifyCorvix(1)", 2, i < 3 ? 1000 : 3000);
  }
  EXPECT_TRUE(again);
  for (int f : fillers)
    close(f);
  close(listener);
}

// Packets dropped because the send queue is full spend no message number:
// what the server reads afterwards has no gap.
TEST_F(CorvixSession, DroppedPacketsLeaveNoGapInTheNumbers) {
  StartSession();
  ASSERT_TRUE(WaitReady());
  const uint16_t sip = RentSIPPort();
  ASSERT_TRUE(relay_.Command(R"({"op":"pause"})"));
  const std::string big(60000, 'x');
  for (int i = 0; i < 200; ++i) {
    unsigned char *data = new unsigned char[big.size()];
    memcpy(data, big.data(), big.size());
    client_->NotifySendPacket(sip, 0x7F000001u, 9, data, uint32_t(big.size()));
  }
  Settle();
  ASSERT_TRUE(relay_.Command(R"({"op":"pause","on":false})"));
  // Some got through and some were dropped; then one more.
  client_->NotifySendPacket(sip, 0x7F000001u, 9, Buffer("last"), 4);
  ASSERT_TRUE(relay_.lines.Wait("m_pPacket=6c617374", 1, 20000));
  EXPECT_LT(relay_.lines.Count("cls=205 "), 201u);
  ExpectContiguousNumbers(relay_.lines);
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
}

// A new connection after an encrypted session says its Version in clear, so
// the server can read it without the old key.
TEST_F(CorvixSession, ReconnectionStartsWithoutTheOldKeys) {
  StartSession("alice", "secret", 3, "\"enc\":3");
  ASSERT_TRUE(WaitReady());
  // The first session's reports are all read before they are cleared.
  ASSERT_TRUE(relay_.lines.Wait("cls=201 "));
  relay_.lines.Clear();
  calls_.Clear();
  ASSERT_TRUE(relay_.Command(R"({"op":"send","cls":101,"f":{"m_dwReason":200,"m_cReasonPhrease":"BYE"}})"));
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(Field(relay_.lines.Line("cls=2 "), "enc"), "0");
  EXPECT_EQ(relay_.lines.Count("bad via"), 0u);
  // The server knew the session: it resumes, ports survive.
  EXPECT_EQ(calls_.Count("NotifyCorvixReady(2130706433,0)"), 1u);
}

// A long session in both directions: thousands of messages each way. The
// client numbers its own without a gap; the server's may arrive out of order
// within the replay window, a number too far below the highest counts as a
// replay, and the numbering does not wrap past the top of its range.
TEST_F(CorvixSession, LongSessionNumbersAcrossTheReplayWindow) {
  StartSession();
  ASSERT_TRUE(WaitReady());
  const uint16_t sip = RentSIPPort();
  Peer far;
  const int kOut = 2000;
  for (int i = 0; i < kOut; ++i)
    client_->NotifySendPacket(sip, 0x7F000001u, far.Port(), Buffer("x"), 1);
  ASSERT_TRUE(relay_.lines.Wait("cls=205 ", kOut, 20000)) << relay_.lines.Count("cls=205 ");
  ExpectContiguousNumbers(relay_.lines);

  // Server to client: 100..3099, each pair swapped, 1500 and 3000 held back.
  auto burst = [&](const std::vector<uint32_t> &numbers) {
    std::string list;
    for (uint32_t n : numbers)
      list += (list.empty() ? "" : ",") + std::to_string(n);
    return relay_.Command(R"({"op":"burst","cls":303,"f":{"m_wReceivedOnPort":)" + std::to_string(sip) +
                          R"(,"m_dwSourceIP":2130706433,"m_wSourcePort":9,"m_pPacket":"ab"},"nums":[)" + list + "]}");
  };
  auto delivered = [&] { return calls_.Count("IQorSIPProtocol::NotifyPacketArrivedFromCorvix("); };
  std::vector<uint32_t> numbers;
  for (uint32_t n = 100; n < 3100; n += 2)
    for (uint32_t m : {n + 1, n})
      if (m != 1500 && m != 3000)
        numbers.push_back(m);
  ASSERT_TRUE(burst(numbers));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", numbers.size(), 20000)) << delivered();
  // Late but inside the window: taken.
  ASSERT_TRUE(burst({3000}));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", numbers.size() + 1))
      << delivered() << " of " << numbers.size() + 1 << " delivered; the relay's last report lines:\n"
      << [&] {
           const std::vector<std::string> all = relay_.lines.All();
           std::string tail;
           for (size_t i = all.size() > 20 ? all.size() - 20 : 0; i < all.size(); ++i)
             tail += all[i] + "\n";
           return tail;
         }();
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
  // Never seen, but further below the highest than the window reaches.
  ASSERT_TRUE(burst({1500}));
  ASSERT_TRUE(WaitClosed());
  Settle();
  EXPECT_EQ(delivered(), numbers.size() + 1);

  // The next connection starts its record afresh; the session resumes with
  // its port. Numbers up to the top of the range are read, and after the
  // top the numbering does not start again at 0 or 1.
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyCorvixReady(", 2, kPatienceMs));
  calls_.Clear();
  relay_.lines.Clear();
  std::vector<uint32_t> top;
  for (uint32_t n = 0xFFFFFFFFu - 1500; n != 0; ++n)
    top.push_back(n);
  ASSERT_TRUE(burst(top));
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyPacketArrivedFromCorvix(", top.size(), 20000)) << delivered();
  EXPECT_EQ(relay_.lines.Count("closed"), 0u);
  ASSERT_TRUE(burst({0, 1}));
  EXPECT_TRUE(WaitClosed());
  Settle();
  EXPECT_EQ(delivered(), top.size());
}

// Port requests before the session is ready are answered with 0 a moment
// later, without holding the client's thread. The clock stands still until
// the test moves it past the retry delay.
TEST_F(CorvixSession, PortRequestsBeforeReadyAreAnsweredLater) {
  StartClient();
  FreezeClock();
  for (int i = 0; i < 5; ++i) {
    client_->NotifyRequestSIPPort();
    client_->NotifyRequestRTPPorts(3);
  }
  Settle();
  EXPECT_EQ(calls_.Count("NotifyCorvixSIPPort(0)"), 0u);
  EXPECT_EQ(calls_.Count("NotifyCorvixRTPPorts(3,0)"), 0u);
  Tick(CQorCorvix::kPortRetryMs);
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyCorvixSIPPort(0)", 1));
  ASSERT_TRUE(calls_.Wait("IQorRTPManager::NotifyCorvixRTPPorts(3,0)", 1));
}

// ---- Server choice ---------------------------------------------------------------

// dnsmasq on loopback at a free port, serving the records of its config.
class Dnsmasq {
 public:
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      unlink((dir_ + "/dnsmasq.conf").c_str());
      rmdir(dir_.c_str());
    }
  }
  // dnsmasq also takes the TCP port of the same number, which a parallel test
  // may hold: a start that fails to bind is tried again on another port.
  bool Start(const std::string &records) {
    char dir[] = "/tmp/corvix_dns_XXXXXX";
    if (!mkdtemp(dir))
      return false;
    dir_ = dir;
    for (int attempt = 0; attempt < 5; ++attempt)
      if (StartOnFreePort(records))
        return true;
    return false;
  }
  uint16_t port = 0;

 private:
  bool StartOnFreePort(const std::string &records) {
    port = FreeUdpPort();
    std::ofstream(dir_ + "/dnsmasq.conf") << "port=" << port
                                          << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                                             "user=root\nlocal=/test/\n"
                                          << records;
    std::string conf = "--conf-file=" + dir_ + "/dnsmasq.conf";
    char *argv[] = {const_cast<char *>("/usr/sbin/dnsmasq"), const_cast<char *>("-k"),
                    const_cast<char *>("--pid-file="), const_cast<char *>(conf.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0)
      return false;
    // Listening once the port can no longer be bound.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
      close(fd);
      if (taken)
        return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  pid_t pid_ = -1;
  std::string dir_;
};

uint16_t ClosedTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

class CorvixServerChoice : public CorvixRig {};

// Relay servers found by SRV: the best priority is tried first; a server
// that refuses, or one that is down, moves the client on to the next.
TEST_F(CorvixServerChoice, TriesServersInPriorityOrderAndMovesOn) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0)
    GTEST_SKIP() << "dnsmasq is not installed";
  FakeRelay second;
  ASSERT_TRUE(relay_.Start());
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(relay_.Command(R"({"op":"set","refuse":300,"password":"secret"})"));
  ASSERT_TRUE(second.Command(R"({"op":"set","password":"secret"})"));
  const uint16_t down = ClosedTcpPort();
  Dnsmasq dns;
  ASSERT_TRUE(dns.Start("srv-host=_corvix._tcp.a.test,r1.a.test," + std::to_string(relay_.tcpPort) +
                        ",0\nsrv-host=_corvix._tcp.a.test,r2.a.test," + std::to_string(second.tcpPort) +
                        ",10\nhost-record=r1.a.test,127.0.0.1\nhost-record=r2.a.test,127.0.0.1\n"
                        "srv-host=_corvix._tcp.b.test,r1.b.test," + std::to_string(down) +
                        ",0\nsrv-host=_corvix._tcp.b.test,r2.b.test," + std::to_string(second.tcpPort) +
                        ",10\nhost-record=r1.b.test,127.0.0.1\nhost-record=r2.b.test,127.0.0.1\n"))
      << "dnsmasq did not start";
  CVsList<CVsIPAddress> servers;
  servers.AddTail(CVsIPAddress(0x7F000001u, dns.port));
  QorNetworkSettings().SetDNSServers(servers);
  CVsNetDNSSRVCache::Instance().Clear();
  QorSetIniDWORD("corvix:UseCorvix", 1, true);
  QorSetIniDWORD("corvix:ForceRTPCorvix", 1, true);
  QorSetIniString("corvix:CorvixHost", "a.test", true);
  QorSetIniString("corvix:CorvixUsername", "alice", true);
  QorSetIniPassword("corvix:CorvixPassword", "secret", true);
  StartClient();
  client_->NotifyNATMode(IQorSIPProtocol::eNATSymmetric);

  // The first attempt goes to the preferred server, which refuses.
  ASSERT_TRUE(relay_.lines.Wait("conn", 1)) << "the preferred server was never tried";
  EXPECT_EQ(second.lines.Count("conn"), 0u) << "the other server was tried first";
  EXPECT_TRUE(calls_.Wait("Corvix disconnect failure: refused", 1, 5000));
  ASSERT_TRUE(second.lines.Wait("cls=201 ", 1));
  EXPECT_TRUE(WaitReady());
  EXPECT_EQ(relay_.lines.Count("conn"), 1u);

  // A list whose preferred server is down: after the session ends, the
  // attempt there fails and, after the pause for a lost connection, the
  // client is back with the server that answers.
  QorSetIniString("corvix:CorvixHost", "b.test", true);
  client_->NotifyReloadSettings();
  Settle();
  second.lines.Clear();
  calls_.Clear();
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.Command(R"({"op":"send","cls":101,"f":{"m_dwReason":200,"m_cReasonPhrease":"BYE"}})"));
  ASSERT_TRUE(second.lines.Wait("conn", 1));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count(),
            2000)
      << "the server that is down was not tried";
  EXPECT_TRUE(WaitReady());
  EXPECT_EQ(relay_.lines.Count("conn"), 1u);
}

// ---- The NAT-mode decision ----------------------------------------------------

TEST(CorvixDecision, Table) {
  struct Row {
    int32_t u, f;
    uint32_t m, e;
  } rows[] = {
      {1, 1, 0, 9},   {1, -1, 0, 9},  {1, 0, 0, 9},   {1, 2, 0, 0},   {1, 0, 5, 9},   {1, 0, 8, 9},
      {1, 0, 3, 8},   {1, -1, 3, 9},  {1, 1, 14, 9},  {1, 0, 13, 8},  {-1, 0, 0, 0},  {-1, 1, 1, 1},
      {-1, 0, 2, 9},  {-1, 0, 4, 8},  {-1, 0, 14, 8}, {-1, 0, 15, 15}, {-1, -1, 7, 9}, {-1, 2, 4, 4},
      {0, 1, 4, 4},   {0, -1, 2, 2},  {5, 1, 4, 4},   {1, 1, 15, 15}, {1, 0, 9, 8},   {-1, 1, 9, 9},
  };
  for (const Row &r : rows)
    EXPECT_EQ(QorCorvixDecideNATMode(r.u, r.f, r.m), r.e) << "u " << r.u << " f " << r.f << " m " << r.m;
}

class CorvixDecisionRig : public CorvixRig {};

// What the component does with a decision: the mode it reports, the texts, the
// relay flag for the user interface, and whether a session starts.
TEST_F(CorvixDecisionRig, ReportsTheModeTellsTheUserAndStartsOrEndsTheSession) {
  struct Row {
    int32_t use, force;
    bool host;
    uint32_t mode, effective;
    std::vector<std::string> texts;
    bool relayOff, connects;
  } rows[] = {
      {1, -1, false, 4, 4,
       {"Corvix is disabled since an Corvix server could not be located.\r\n\r\n",
        "Discovered Symmetric NAT Firewall\r\n\r\n"},
       true, false},
      {1, -1, true, 0, 9, {"Discovered Open IP\r\n\r\n", "Using Corvix With RTP\r\n\r\n"}, false, true},
      {-1, 0, true, 4, 8, {"Discovered Symmetric NAT Firewall\r\n\r\n", "Using Corvix Without RTP\r\n\r\n"}, false, true},
      {-1, 0, true, 0, 0, {"Discovered Open IP\r\n\r\n"}, true, false},
  };
  ASSERT_TRUE(relay_.Start());
  StartClient();
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.use) + "/" + std::to_string(row.mode));
    QorSetIniDWORD("corvix:UseCorvix", static_cast<DWORD>(row.use), true);
    QorSetIniDWORD("corvix:ForceRTPCorvix", static_cast<DWORD>(row.force), true);
    QorSetIniString("corvix:CorvixHost", row.host ? ("127.0.0.1:" + std::to_string(relay_.tcpPort)).c_str() : "",
                    true);
    // A mode outside the table leaves the relay modes, so that every row's
    // decision is a change and the reload itself connects nowhere.
    client_->NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(15));
    client_->NotifyReloadSettings();
    Settle();
    relay_.lines.Clear();
    calls_.Clear();
    client_->NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(row.mode));
    ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyNATMode(" + std::to_string(row.effective) + ")", 1, 2000));
    Settle();
    std::vector<std::string> shown;
    for (const std::string &c : calls_.Matching("NotifyAddDiagnosticInformation("))
      if (c.find("Corvix warning") == std::string::npos)  // the login's own, when it connects
        shown.push_back(c.substr(c.find('\'') + 1, c.rfind('\'') - c.find('\'') - 1));
    EXPECT_EQ(shown, row.texts);
    EXPECT_EQ(calls_.Count("IQorSIPUI::NotifyCorvix(0)"), row.relayOff ? 1u : 0u);
    if (row.connects)
      EXPECT_TRUE(relay_.lines.Wait("conn", 1, 2000));
    else
      EXPECT_FALSE(relay_.lines.Wait("conn", 1, 300));
  }
}

// A forced firewall type skips the type tests, but the external address and
// how long a mapping stays open are still learnt from a real server.
TEST_F(CorvixDecisionRig, ForcedTypeStillLearnsTheKeepAlive) {
  if (!StundPeer::Installed())
    GTEST_SKIP() << "stund (stun-server) is not installed";
  StundPeer stund;
  stund.Start();
  QorSetIniDWORD("STUN:ForceFirewallType", 3, true);
  QorSetIniString("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(stund.Port())).c_str(), true);
  QorSetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 300, true);
  // A server slowed by a loaded machine still answers within the retries.
  QorSetIniDWORD("STUN:MaxSTUNMessageRetries", 100, true);
  StartClient();
  client_->NotifyDiscoverNAT();
  ASSERT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyNATMode(3)", 1, kPatienceMs));
  EXPECT_EQ(calls_.Count("NAT firewall type discovered is forced."), 1u);
  // The server saw the test come from loopback: that address is the one to
  // announce. A loopback address is never the local one (it is never listened
  // on), so only the learnt address can be 127.0.0.1.
  EXPECT_EQ(QorNetworkSettings().GetNATAddress().GetAddress(), 0x7F000001u);
  EXPECT_NE(QorNetworkSettings().GetSIPAddress().GetAddress(), 0x7F000001u);
  EXPECT_TRUE(calls_.Wait("IQorSIPProtocol::NotifyKeepAliveDurationOkay(300)", 1, kPatienceMs));
  // A repeat of the same result is not reported again.
  client_->NotifyNATMode(IQorSIPProtocol::eNATPortRestrictedCone);
  Settle();
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifyNATMode(3)"), 1u);
}

}  // namespace

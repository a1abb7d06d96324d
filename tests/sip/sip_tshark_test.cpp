// The writer's messages checked by a second parser: every message the phone
// sends goes into a capture file as a UDP datagram, and tshark's SIP dissector
// must decode each one without a malformed-packet mark. Responses built from
// received requests must carry the same Via, Call-ID, CSeq and From tag.
#include "sip/message/sipmessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

typedef CQorSIPMessage M;

// Callback for nftw; a nonzero result from remove() stops the walk.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A capture file of raw IPv4 frames (link type 101), fields little-endian.
class CPcapWriter {
public:
  // Holds the whole capture file, which Tshark writes out unchanged.
  std::string bytes;
  // Global header: the magic number, version 2.4, zero time zone and accuracy, a 65535-byte snap
  // length and link type 101.
  CPcapWriter() {
    U32(0xa1b2c3d4);
    U16(2);
    U16(4);
    U32(0);
    U32(0);
    U32(65535);
    U32(101);
  }
  void AddUDP(const std::string &payload, uint16_t sport, uint16_t dport) {
    std::string ip;
    // Total length covers the 20-byte IP header, the 8-byte UDP header and the payload. For
    // example, a 500-byte payload gives 528, or 0x0210, stored big-endian in bytes 2 and 3, so it
    // must fit 16 bits.
    size_t total = 20 + 8 + payload.size();
    const uint8_t header[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0,
                                127, 0, 0, 1, 127, 0, 0, 2};
    ip.assign(reinterpret_cast<const char *>(header), 20);
    // Ones'-complement header checksum: big-endian 16-bit words are summed, carries are folded
    // back in (0x1A3F2 becomes 0xA3F2 + 1 = 0xA3F3), and the result is inverted.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
      sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
    while (sum >> 16)
      sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    ip[10] = char(sum >> 8);
    ip[11] = char(sum);
    size_t udpLength = 8 + payload.size();
    // A zero UDP checksum means none was computed, which IPv4 allows.
    const uint8_t udp[8] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
                            uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
    ip.append(reinterpret_cast<const char *>(udp), 8);
    ip += payload;
    // Record header: seconds rise by one per packet, starting at 1001, with zero microseconds. The
    // captured and original lengths are both the full frame size.
    U32(++m_seconds);
    U32(0);
    U32(static_cast<uint32_t>(ip.size()));
    U32(static_cast<uint32_t>(ip.size()));
    bytes += ip;
  }

private:
  uint32_t m_seconds = 1000;
  // Low byte first; U32 writes its low half first, so every field is little-endian, matching the
  // magic number as written.
  void U16(uint16_t v) {
    bytes += char(v & 0xff);
    bytes += char(v >> 8);
  }
  void U32(uint32_t v) {
    U16(uint16_t(v & 0xffff));
    U16(uint16_t(v >> 16));
  }
};

// Runs a program with an argument vector and returns its standard output.
bool RunProgram(const std::vector<std::string> &args, const std::string &home, std::string &output) {
  // The child sends its stdout to the pipe and stderr to /dev/null, and sets HOME to the temporary
  // directory so the program reads no user settings from elsewhere. execvp searches PATH, and exit
  // code 127 marks a failed exec.
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    FILE *null = freopen("/dev/null", "w", stderr);
    (void)null;
    setenv("HOME", home.c_str(), 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent must close its write end, or read would never return 0 and the loop would hang
  // after the child exits.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // True only for a normal exit with status 0; the output is appended even on failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// The packet buffer is released here with delete[] after copying it into a std::string.
std::string Packet(const M &m) {
  BYTE *p = nullptr;
  DWORD n = 0;
  EXPECT_TRUE(m.GetAsPacket(p, n));
  std::string s(reinterpret_cast<char *>(p), n);
  delete[] p;
  return s;
}

CQorContact Contact(const char *text) {
  CQorContact c;
  bool valid = false;
  c.ParseFrom(text, valid);
  return c;
}

// Only the method, URI and CSeq differ between calls; the Via branch, Call-ID and From tag are
// fixed. The quoted display name holds escaped quotes, so the writer's quoted-pair output is
// exercised.
M Request(M::EMethod method, const char *uri, DWORD cseq) {
  M m(method, CQorSIPURL(CVsString(uri)));
  CQorSIPURL via(CVsString("sip:192.0.2.10:5062;branch=z9hG4bK5f2a9c0e17;rport"));
  m.AddVia(via);
  m.SetFrom(Contact("\"Alice \\\"A\\\" Liddell\" <sip:alice@example.com>;tag=8a3f11"));
  m.SetTo(Contact("<sip:bob@example.net>"));
  m.m_cCallID = "4c1d9e2b77a0@192.0.2.10";
  m.m_dwCSeq = cseq;
  m.m_eCSeqMethod = method;
  m.m_bMaxForwards = true;
  m.m_dwMaxForwards = 70;
  m.AddContact(CQorSIPURL(CVsString("sip:alice@192.0.2.10:5062")));
  return m;
}

const char kSdp[] = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                    "m=audio 8000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";

// Every kind of message the engine writes.
std::vector<std::string> GoldenMessages() {
  // golden[1] must stay the INVITE with SDP, because the first test parses it as the request its
  // responses answer. That INVITE is added twice, the second time written in compact form.
  std::vector<std::string> out;
  M reg = Request(M::eRegister, "sip:example.com", 1);
  reg.m_bExpires = true;
  reg.m_dwExpires = 3600;
  reg.SetAuthorization("alice", "example.com", "ea9c8e88df84f1cec4341ae6cbe5a359", "6629fae49393a05397450978507c4ef1",
                       "sip:example.com", "5ccc069c403ebaf9f0171e9517f40e41", "MD5", "auth", "0a4f113b", "00000001");
  out.push_back(Packet(reg));
  M invite = Request(M::eInvite, "sip:bob@example.net", 2);
  invite.m_bContentSDP = true;
  invite.m_cBody = kSdp;
  invite.m_cSubject = "lunch?";
  out.push_back(Packet(invite));
  invite.m_bCompact = true;
  out.push_back(Packet(invite));
  M proxyAuth = Request(M::eInvite, "sip:bob@example.net", 3);
  proxyAuth.SetProxyAuthorization("alice", "proxy", "n", "r", "sip:bob@example.net", "", "MD5", "auth,auth-int",
                                  "c", "00000002");
  out.push_back(Packet(proxyAuth));
  out.push_back(Packet(Request(M::eAck, "sip:bob@192.0.2.20", 2)));
  out.push_back(Packet(Request(M::eBye, "sip:bob@192.0.2.20", 4)));
  out.push_back(Packet(Request(M::eCancel, "sip:bob@example.net", 2)));
  out.push_back(Packet(Request(M::eOptions, "sip:bob@example.net", 5)));
  M refer = Request(M::eRefer, "sip:bob@192.0.2.20", 6);
  refer.SetReferTo(Contact("<sip:carol@example.org?Replaces=12345%40192.0.2.30%3Bto-tag%3D1%3Bfrom-tag%3D2>"));
  refer.SetReferredBy(Contact("<sip:alice@example.com>"));
  out.push_back(Packet(refer));
  M notify = Request(M::eNotify, "sip:bob@192.0.2.20", 7);
  notify.m_cEvent = "refer";
  notify.SetSubscriptionState(true, "active", 60, "", "", 0, "");
  notify.m_bContentSipfrag = true;
  notify.m_cBody = "SIP/2.0 200 OK\r\n";
  out.push_back(Packet(notify));
  M bye = Request(M::eBye, "sip:bob@192.0.2.20", 8);
  // This BYE adds an Also header and two loose routes, so list headers are written too.
  bye.m_cAlso = "<sip:carol@example.org>";
  CQorContactValueList routes;
  routes.AddTail(Contact("<sip:proxy1.example.com;lr>"));
  routes.AddTail(Contact("<sip:proxy2.example.com;lr>"));
  bye.SetRoutes(routes);
  out.push_back(Packet(bye));
  M sub = Request(M::eSubscribe, "sip:alice@example.com", 9);
  sub.m_cEvent = "message-summary";
  sub.m_bExpires = true;
  sub.m_dwExpires = 3600;
  out.push_back(Packet(sub));
  return out;
}

// A response to a request the way the engine builds one.
M ResponseTo(const M &request, DWORD code) {
  // Via list, From, To, Call-ID and every CSeq field are copied so that tshark reads the same
  // values in request and response. A fixed To tag is added only when the request had none.
  M r(code);
  r.SetVias(request.m_listVias);
  if (request.m_pFrom)
    r.SetFrom(*request.m_pFrom);
  if (request.m_pTo) {
    r.SetTo(*request.m_pTo);
    if (!r.m_pTo->m_cTag.GetLength())
      r.m_pTo->m_cTag = "9fxced76sl";
  }
  r.m_cCallID = request.m_cCallID;
  r.m_dwCSeq = request.m_dwCSeq;
  r.m_eCSeqMethod = request.m_eCSeqMethod;
  r.m_cCSeqMethod = request.m_cCSeqMethod;
  // The echo test compares CSeq text, so the raw CSeq forms are carried over along with the number
  // and method.
  r.m_cRawCSeq = request.m_cRawCSeq;
  r.m_cRawCSeqPrinted = request.m_cRawCSeqPrinted;
  return r;
}

class SipTshark : public ::testing::Test {
protected:
  std::string m_dir;
  void SetUp() override {
    if (!HaveTshark())
      GTEST_SKIP() << "tshark is not installed";
    // mkdtemp replaces the X's in place, so m_dir holds a fresh directory name.
    char tmpl[] = "/tmp/sip_tshark_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    m_dir = tmpl;
  }
  void TearDown() override {
    if (!m_dir.empty()) {
      // FTW_DEPTH visits children first so each directory is empty when removed. FTW_PHYS does not
      // follow symbolic links, and 16 limits open descriptors.
      nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  std::string Tshark(const CPcapWriter &pcap, const std::vector<std::string> &extra) {
    std::string path = m_dir + "/x.pcap";
    // The temporary ofstream is flushed and closed at the end of this statement, before tshark
    // reads the file. Each call overwrites x.pcap.
    std::ofstream(path, std::ios::binary) << pcap.bytes;
    // -n turns off name resolution, and -d decodes UDP port 5060 as SIP in both directions.
    std::vector<std::string> args = {"tshark", "-n", "-r", path, "-d", "udp.port==5060,sip"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_TRUE(RunProgram(args, m_dir, out));
    return out;
  }
};

TEST_F(SipTshark, WrittenMessagesAreWellFormed) {
  CPcapWriter pcap;
  std::vector<std::string> golden = GoldenMessages();
  for (const std::string &g : golden)
    pcap.AddUDP(g, 5062, 5060);
  // Responses of every class, with challenges, contacts and an Allow list.
  M request;
  const char *cursor = golden[1].data();
  request.ParseFrom(cursor, static_cast<DWORD>(golden[1].size()));
  ASSERT_FALSE(request.m_bEmpty);
  const DWORD codes[] = {100, 180, 183, 200, 202, 302, 401, 407, 486, 487, 501, 603};
  for (DWORD code : codes) {
    M r = ResponseTo(request, code);
    // Each code gets the headers typical of it: SDP and a contact for 183 and 200, a redirect
    // contact for 302, challenges for 401 and 407, Retry-After for 486, and Allow for 501.
    if (code == 200 || code == 183) {
      r.m_bContentSDP = true;
      r.m_cBody = kSdp;
      r.AddContact(CQorSIPURL(CVsString("sip:bob@192.0.2.20")));
    }
    if (code == 302)
      r.AddContact(CQorSIPURL(CVsString("sip:voicemail@example.net")));
    if (code == 401) {
      r.m_bWWWAuthenticate = true;
      r.m_cWWWRealm = "example.com";
      r.m_cWWWNonce = "ea9c8e88df84f1cec4341ae6cbe5a359";
      r.m_cWWWQop = "auth,auth-int";
      r.m_bWWWStaleGiven = true;
      r.m_cWWWAlgorithm = "MD5";
    }
    if (code == 407) {
      r.m_bProxyAuthenticate = true;
      r.m_cProxyRealm = "proxy";
      r.m_cProxyNonce = "n";
      r.m_cProxyOpaque = "o";
    }
    if (code == 501)
      r.m_cAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY";
    if (code == 486) {
      r.m_bRetryAfter = true;
      r.m_cRetryAfter = "60";
    }
    pcap.AddUDP(Packet(r), 5060, 5062);
  }
  // Prints the frame number of every packet that is malformed or has error-level expert info, so
  // empty output means none is.
  std::string malformed = Tshark(pcap, {"-Y", "_ws.malformed || _ws.expert.severity >= error", "-T", "fields",
                                        "-e", "frame.number"});
  EXPECT_EQ("", malformed);
  std::string methods = Tshark(pcap, {"-T", "fields", "-e", "sip.Method", "-e", "sip.Status-Code"});
  // tshark prints one line per frame, so 12 golden messages plus 12 responses must give 24 lines.
  EXPECT_EQ(golden.size() + sizeof codes / sizeof codes[0], static_cast<size_t>(std::count(methods.begin(), methods.end(), '\n')));
  // REGISTER has an empty status column; "\t603\n" is a response line with an empty method column.
  EXPECT_NE(std::string::npos, methods.find("REGISTER\t\n"));
  EXPECT_NE(std::string::npos, methods.find("\t603\n"));
}

std::vector<char> LoadTorture(const std::string &name) {
  std::ifstream in(std::string(FENWA_TEST_DATA) + "/rfc4475/" + name + ".dat", std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SipTshark, ResponsesEchoTheRequestFields) {
  // wsinv and longreq are left out: tshark does not take "Via :" (space
  // before the colon) for a Via, so its reading of those requests is short.
  const char *requests[] = {"intmeth", "esc01",   "semiuri", "transports", "lwsdisp", "zeromf", "badaspec",
                            "mpart01", "esc02",   "unkscm",  "bext01",     "dblreq",  "inv2543"};
  CPcapWriter pcap;
  for (const char *name : requests) {
    std::vector<char> bytes = LoadTorture(name);
    std::string wire(bytes.begin(), bytes.end());
    M request;
    const char *cursor = wire.data();
    request.ParseFrom(cursor, static_cast<DWORD>(wire.size()));
    ASSERT_FALSE(request.m_bEmpty) << name;
    pcap.AddUDP(wire, 5062, 5060);
    // Unknown methods are answered 501 and the rest 200, as the engine's answer would be.
    pcap.AddUDP(Packet(ResponseTo(request, request.m_eMethod == M::eUnknownMethod ? 501 : 200)), 5060, 5062);
  }
  // Fields are separated by |, with the frame number first so it can be stripped before comparing.
  std::string fields = Tshark(pcap, {"-T", "fields", "-E", "separator=|", "-e", "frame.number", "-e", "sip.Via",
                                     "-e", "sip.Call-ID", "-e", "sip.CSeq", "-e", "sip.from.tag"});
  std::istringstream lines(fields);
  std::string request, response;
  int pairs = 0;
  // Frames were added in request-response pairs, so lines alternate. Cutting at the first | drops
  // the frame number and compares Via, Call-ID, CSeq and From tag.
  while (std::getline(lines, request) && std::getline(lines, response)) {
    ++pairs;
    std::string a = request.substr(request.find('|'));
    std::string b = response.substr(response.find('|'));
    EXPECT_EQ(a, b) << "frames " << request.substr(0, request.find('|')) << " and "
                    << response.substr(0, response.find('|'));
  }
  // One pair per request, 13 in all; fewer means tshark printed fewer lines.
  EXPECT_EQ(static_cast<int>(sizeof requests / sizeof requests[0]), pairs);
  // Only the requests themselves may be marked (some are odd on purpose).
  std::string malformed = Tshark(pcap, {"-Y", "_ws.malformed && sip.Status-Code", "-T", "fields", "-e",
                                        "frame.number"});
  EXPECT_EQ("", malformed);
}

} // namespace

// A whole call through the relay: the program itself, headless, with the
// relay forced on, logs in to the fake relay server and calls sipp. Every SIP
// message and every RTP packet goes between the phone and the relay in relay
// frames (over the TCP session, later over the UDP redirect port), and
// between the relay's rented ports and sipp as plain datagrams. A capture of
// the test's interfaces must show both sides; sipp echoes the phone's RTP,
// so the phone's speaker must play its own microphone's bursts. The relay
// settings reach the program in the settings it downloads from a local https
// server, whose certificate is the only one the namespace trusts. All in a
// private network and mount namespace. A second run holds the settings back
// until the phone is registered without them: the number it was started with
// must wait for them, or its call would begin beside the relay and lose its
// SIP path when the relay takes over. The call that strangers spray runs the
// phone as a machine of its own (a network namespace behind the test's), and
// its microphone speaks.
#include "call_rig.h"
#include "fake_relay.h"
#include "local_http_server.h"
#include "private_namespace.h"
#include "settings/settings_fixture.h"
#include "sipp_scenario.h"
#include "web/httpfetch.h"
#include "xvfb_tools.h"

#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace fenwa_rig;

namespace {

bool WebFetch(const CVsString &url, std::string &text) { return QorLoadHTTPText(url, text); }

const char kChildVar[] = "FENWA_CORVIX_CALL_CHILD";
const char kReportVar[] = "FENWA_CORVIX_CALL_REPORT";
const int kSippPort = 5080, kSippMedia = 7000;

// sipp answers, lets the echoed audio run for pauseMs and hangs up.
std::string Scenario(int pauseMs) {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="relay callee">
  <recv request="INVITE" crlf="true">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="caller"/>
      <ereg regexp="sip:[^>;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
)" + sipp_scenario::SippReply("200 OK", "[pid]callee[call_number]", "Contact: <sip:bob@[local_ip]:[local_port]>\n",
                              sipp_scenario::SippAudioSdp("bob", 1, "[media_port]", "0", "a=rtpmap:0 PCMU/8000\n")) +
           R"(  <recv request="ACK" crlf="true"/>
  <pause milliseconds=")" +
           std::to_string(pauseMs) + R"("/>
  <send retrans="500">
    <![CDATA[
BYE [$contact] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]callee[call_number]
To: [$caller]
[last_Call-ID:]
CSeq: 2 BYE
Max-Forwards: 70
Contact: <sip:bob@[local_ip]:[local_port]>
Content-Length: 0

]]>
  </send>
  <recv response="200" crlf="true"/>
</scenario>
)";
}

std::vector<uint8_t> FromHex(const std::string &text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                ? c - 'A' + 10
                                                    : -1;
    if (v < 0)
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

uint32_t Be(const std::vector<uint8_t> &b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v = v << 8 | b[at + size_t(i)];
  return v;
}

// One relay frame, read independently of the product's reader: plain frames
// only (the session runs without encryption here).
struct Frame {
  uint32_t cls = 0, number = 0;
  uint16_t port = 0;  // 205: the port sent from; 303: the port received on
  std::string packet;
};

// Frames at the front of bytes; what is left incomplete stays.
void TakeFrames(std::vector<uint8_t> &bytes, std::vector<Frame> &out, std::string &trouble) {
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    uint32_t cls = Be(bytes, at, 4), n = Be(bytes, at + 4, 4);
    if (bytes.size() - at - 8 < n)
      break;
    if ((cls & 0x80000000u) || n < 8 || Be(bytes, at + 8, 4) != 0xDA1F7AD1u) {
      trouble = "unreadable frame of class " + std::to_string(cls & 0x7FFFFFFF);
      bytes.clear();
      return;
    }
    Frame f;
    f.cls = cls;
    f.number = Be(bytes, at + 12, 4);
    const size_t p = at + 16, end = at + 8 + n;
    if ((cls == 205 || cls == 303) && end - p >= 12) {
      f.port = static_cast<uint16_t>(Be(bytes, p, 2));
      uint32_t length = Be(bytes, p + 8, 4);
      if (length <= end - p - 12)
        f.packet.assign(reinterpret_cast<const char *>(&bytes[p + 12]), length);
    }
    out.push_back(f);
    at = end;
  }
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(at));
}

bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The loudest 50 ms window's amplitude of a tone.
double Loudest(const std::vector<int16_t> &x, int rate, double freq) {
  const size_t n = size_t(rate) / 20;
  double best = 0;
  for (size_t i = 0; i + n <= x.size(); i += n)
    best = std::max(best, Goertzel(x.data() + i, n, freq, rate));
  return best;
}

// About 85 s of speech for the microphone, none of it said twice.
const char *const kLongSpeech[] = {
    kFarSpeech,
    "The baker on the corner opens at six and sells out of rye bread before nine. "
    "Her brother delivers flour on Tuesdays in a small blue van.",
    "Seven swans glided past the old mill while the children counted boats on the river. "
    "Nobody noticed the clock tower had stopped at half past four.",
    "Please bring a warm coat, a torch and two sandwiches for the walk across the hills. "
    "The path is steep after the bridge, so take your time.",
    "A quiet library smells of paper, dust and polished wood. "
    "The librarian hums softly while she stamps the returned books.",
    "Thunder rolled over the harbour and the fishing boats hurried back to shore. "
    "By evening the sky was clear again and the gulls were calling.",
    "Grandfather keeps his garden tools in a shed painted bright green. "
    "Every spring he plants beans, onions and a row of sunflowers.",
    "The museum opens a new room of maps next month, with charts drawn by sailors. "
    "Some of them show islands that were never found again.",
    "After supper we played cards by the fire and listened to the rain on the roof. "
    "The cat slept on the warmest chair as usual.",
};

bool MakeLongSpeech(const std::string &path) {
  std::vector<std::string> sox = {"/usr/bin/sox"};
  for (size_t i = 0; i < sizeof kLongSpeech / sizeof kLongSpeech[0]; ++i) {
    const std::string spoken = path + "." + std::to_string(i) + ".espeak.wav";
    if (RunAndWait({"/usr/bin/espeak-ng", "-s", "150", "-w", spoken, kLongSpeech[i]}) != 0)
      return false;
    sox.push_back(spoken);
  }
  // One after the other, at 8000 Hz, mono, 16 bits, 6 dB below full scale.
  sox.insert(sox.end(), {"-r", "8000", "-c", "1", "-b", "16", path, "gain", "-n", "-6"});
  return RunAndWait(sox, 60) == 0;
}

// ---- The steps of the call ---------------------------------------------------------

// The capture of every interface of the test's namespace (loopback, and the
// link to the phone's machine when it has one), running before anyone speaks.
void StartCapture(Child &capture, const std::string &dir) {
  ASSERT_TRUE(capture.Start({"/usr/bin/dumpcap", "-i", "any", "-q", "-w", dir + "/lo.pcapng"}, dir + "/dumpcap.log"));
  ASSERT_TRUE(Waited([&] { return Has(dir + "/dumpcap.log", "Capturing on"); }, 10000)) << Slurp(dir + "/dumpcap.log");
}

// sipp as the callee, echoing the phone's RTP for pauseMs.
void StartCallee(Child &sipp, const std::string &dir, int pauseMs) {
  std::ofstream(dir + "/callee.xml") << Scenario(pauseMs);
  ASSERT_TRUE(sipp.Start({"/usr/bin/sipp", "-sf", dir + "/callee.xml", "-i", "127.0.0.1", "-p", std::to_string(kSippPort),
                          "-mi", "127.0.0.1", "-mp", std::to_string(kSippMedia), "-rtp_echo", "-m", "1", "-nostdin",
                          "-timeout", std::to_string(pauseMs / 1000 + 40) + "s", "-trace_err", "-error_file", dir + "/sipp_errors.log"},
                         dir + "/sipp.log"));
}

// The built-in settings keep the relay settings permanent; only the
// settings the program downloads may change them, and only over https. The
// server's own certificate is the only one trusted in this namespace.
void ServeRelaySettings(LocalHttpServer &https, const std::string &dir, const std::string &host, int relayPort) {
  const std::string web = dir + "/web";
  mkdir(web.c_str(), 0700);
  ASSERT_TRUE(https.Start(web, true, host)) << "the https server did not start";
  // A fresh /etc/ssl/certs for this namespace: the bundle holds the server's
  // certificate alone, and no other certificate is left beside it.
  ASSERT_EQ(mount("none", "/etc/ssl/certs", "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
  ASSERT_EQ(RunAndWait({"/bin/cp", https.CertFile(), "/etc/ssl/certs/ca-certificates.crt"}), 0);
  std::ostringstream relaySettings;
  relaySettings << "[corvix]\nUseCorvix=1\nForceRTPCorvix=1\nCorvixHost=" << host << ":" << relayPort
                << "\nCorvixUsername=alice\nCorvixPassword=secret\n";
  https.Serve("relay.ini", relaySettings.str());
}

// The program under test; FENWA_CORVIX_CALL_PROGRAM may name another build
// of it, to run an earlier one side by side.
std::string Program() {
  const char *other = getenv("FENWA_CORVIX_CALL_PROGRAM");
  return other && *other ? other : FENWA_BINARY;
}

// The program's copy, settings and emulated device. No registrar: the
// account does not register, and its calls go to sipp.
void PreparePhone(const std::string &phone, const std::string &address, const std::string &settingsUrl,
                  const std::string &mic) {
  mkdir(phone.c_str(), 0700);
  mkdir((phone + "/home").c_str(), 0700);
  ASSERT_EQ(RunAndWait({"/bin/cp", Program(), phone + "/fenwa"}), 0);
  std::ofstream(phone + "/Fenwa.ini")
      << "[general]\nUsername=alice\nDisplayName=Alice\nDomain=test.local\nProxyServer=127.0.0.1:" << kSippPort
      << "\nPassword=secret\nShouldRegister=0\n"
         "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress="
      << address << "\nListenSIPPort=5070\nListenRTTPAddress=" << address
      << "\nListenRTTPBasePort=8000\n"
         "[STUN]\nForceFirewallType=0\n"
         "[message_window_settings]\nBackupCheckForMessagesURL=\""
      << settingsUrl
      << "\"\n"
         "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n"
         "[codecs]\ncodec1=\"g711u\"\ncodec2=\"\"\ncodec3=\"\"\ncodec4=\"\"\ncodec5=\"\"\ncodec6=\"\"\n";
  WriteFakeOss(phone, mic);
}

// What the capture shows on each side of the relay.
struct Traffic {
  // Between the relay's rented ports and sipp: plain SIP and RTP.
  std::map<std::string, int> sipAtSipp;  // "INVITE>", "200<", ... as tshark decoded them
  int rtpToSipp = 0, rtpFromSipp = 0;
  uint16_t rentedSip = 0, rentedRtp = 0;
  // Between the phone and the relay: relay frames each way.
  std::vector<Frame> upFrames, downFrames;
  std::string trouble;
};

// One pass of tshark over the capture: every payload on loopback, sorted by
// the side of the relay it was seen on.
void ReadCapture(const std::string &dir, const corvix_rig::FakeRelay &relay, Traffic *t) {
  std::string fields = dir + "/fields.txt";
  ASSERT_EQ(RunAndWait({"/bin/sh", "-c",
                        "/usr/bin/tshark -n -r \"$1\" -d udp.port==" + std::to_string(kSippPort) +
                            ",sip -T fields -E separator=/t -e tcp.srcport -e tcp.dstport -e tcp.payload -e "
                            "udp.srcport -e udp.dstport -e udp.payload -e sip.Method -e sip.Status-Code > \"$2\" "
                            "2>/dev/null",
                        "sh", dir + "/lo.pcapng", fields},
                       30),
            0);
  std::vector<uint8_t> up, down;
  std::ifstream in(fields);
  std::string line;
  const std::string tcpPort = std::to_string(relay.tcpPort), udpPort = std::to_string(relay.udpPort);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, '\t'))
      f.push_back(cell);
    f.resize(8);
    if (f[1] == tcpPort && !f[2].empty()) {
      auto b = FromHex(f[2]);
      up.insert(up.end(), b.begin(), b.end());
      TakeFrames(up, t->upFrames, t->trouble);
    } else if (f[0] == tcpPort && !f[2].empty()) {
      auto b = FromHex(f[2]);
      down.insert(down.end(), b.begin(), b.end());
      TakeFrames(down, t->downFrames, t->trouble);
    } else if (f[4] == udpPort || f[3] == udpPort) {
      auto b = FromHex(f[5]);
      TakeFrames(b, f[4] == udpPort ? t->upFrames : t->downFrames, t->trouble);
    } else if (f[4] == std::to_string(kSippPort) && !(f[6] + f[7]).empty()) {
      ++t->sipAtSipp[f[6] + f[7] + ">"];
      t->rentedSip = static_cast<uint16_t>(std::stoi(f[3]));
    } else if (f[3] == std::to_string(kSippPort) && !(f[6] + f[7]).empty()) {
      ++t->sipAtSipp[f[6] + f[7] + "<"];
    } else if (f[4] == std::to_string(kSippMedia) && FromHex(f[5].substr(0, 2)) == std::vector<uint8_t>{0x80}) {
      ++t->rtpToSipp;
      t->rentedRtp = static_cast<uint16_t>(std::stoi(f[3]));
    } else if (f[3] == std::to_string(kSippMedia) && FromHex(f[5].substr(0, 2)) == std::vector<uint8_t>{0x80}) {
      ++t->rtpFromSipp;
    }
  }
}

// Between the relay's rented ports and sipp: the call's SIP messages and
// about 4 s of 20 ms RTP packets each way, as plain datagrams.
void ExpectPlainSipAndRtpAtSipp(Traffic &t) {
  std::string seen;
  for (const auto &kv : t.sipAtSipp)
    seen += kv.first + "x" + std::to_string(kv.second) + " ";
  EXPECT_GE(t.sipAtSipp["INVITE>"], 1) << seen;
  EXPECT_GE(t.sipAtSipp["200<"], 1) << seen;
  EXPECT_GE(t.sipAtSipp["ACK>"], 1) << seen;
  EXPECT_GE(t.sipAtSipp["BYE<"], 1) << seen;
  EXPECT_GE(t.sipAtSipp["200>"], 1) << seen;
  EXPECT_GT(t.rtpToSipp, 100);
  EXPECT_GT(t.rtpFromSipp, 100);
  ASSERT_NE(t.rentedSip, 0);
  ASSERT_NE(t.rentedRtp, 0);
}

// The same messages in relay frames: the phone's packets leave in
// RequestSendPacket (205) from the rented ports, sipp's arrive in
// NotifyPacketArrived (303) on them.
void ExpectTheSameInRelayFrames(const Traffic &t) {
  int invite = 0, ack = 0, okUp = 0, okDown = 0, bye = 0, rtpUp = 0, rtpDown = 0;
  for (const Frame &fr : t.upFrames) {
    if (fr.cls != 205)
      continue;
    if (fr.port == t.rentedSip) {
      invite += StartsWith(fr.packet, "INVITE sip:");
      ack += StartsWith(fr.packet, "ACK sip:");
      okUp += StartsWith(fr.packet, "SIP/2.0 200");
    } else if (fr.port == t.rentedRtp && !fr.packet.empty() && uint8_t(fr.packet[0]) == 0x80) {
      ++rtpUp;
    }
  }
  for (const Frame &fr : t.downFrames) {
    if (fr.cls != 303)
      continue;
    if (fr.port == t.rentedSip) {
      okDown += StartsWith(fr.packet, "SIP/2.0 200");
      bye += StartsWith(fr.packet, "BYE sip:");
    } else if (fr.port == t.rentedRtp && !fr.packet.empty() && uint8_t(fr.packet[0]) == 0x80) {
      ++rtpDown;
    }
  }
  EXPECT_GE(invite, 1);
  EXPECT_GE(ack, 1);
  EXPECT_GE(okDown, 1);
  EXPECT_GE(bye, 1);
  EXPECT_GE(okUp, 1);
  EXPECT_GT(rtpUp, 100);
  EXPECT_GT(rtpDown, 100);
}

// The phone numbered its frames 2, 3, ... over both paths, without a gap or
// a repeat.
void ExpectFramesNumberedWithoutGap(const std::vector<Frame> &frames) {
  std::vector<uint32_t> numbers;
  for (const Frame &fr : frames)
    numbers.push_back(fr.number);
  std::sort(numbers.begin(), numbers.end());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 2u);
  for (size_t i = 1; i < numbers.size(); ++i)
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "gap or repeat at " << numbers[i];
}

}  // namespace

// The built-in settings keep the relay settings permanent: only the settings
// the program downloads (over https) may change them.
class CorvixCall : public SettingsTest {};

// What a call of the phone through the fake relay to sipp needs.
const char *const kCallTools[] = {"/usr/bin/openssl", "/usr/bin/sipp", "/usr/bin/dumpcap", "/usr/bin/tshark",
                                  "/usr/bin/sox",     "/usr/bin/Xvfb", "/usr/bin/python3"};

TEST_F(CorvixCall, SipAndRtpOfACallTravelThroughTheRelay) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  if (access("/usr/bin/openssl", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0 ||
      access("/etc/ssl/certs", X_OK) != 0)
    GTEST_SKIP() << "openssl, python3 and /etc/ssl/certs are needed for the settings server";
  {
    LocalHttpServer https;
    ASSERT_TRUE(https.Start(temp_.Dir(), true)) << "the https server did not start";
    https.Serve("relay.ini", "[corvix]\nUseCorvix=1\n");
    WriteProgramFile("Fenwa.ini", "[message_window_settings]\nBackupCheckForMessagesURL=\"" +
                                      https.Url(true, "/relay.ini") + "\"\n");
    QorSetHTTPTrustedCAFile(https.CertFile().c_str());
    QorSettingsStore().LoadIni(0);
    EXPECT_TRUE(QorSettingsStore().DownloadSettings(WebFetch));
    QorSetHTTPTrustedCAFile("");
    ASSERT_NE(https.Log().find("GET /relay.ini"), std::string::npos) << "the settings were not downloaded";
    ASSERT_EQ(QorGetIniDWORD("corvix:UseCorvix", 0), 1u) << "the downloaded settings did not switch the relay on";
  }
  for (const char *tool : {"/usr/bin/sipp", "/usr/bin/dumpcap", "/usr/bin/tshark", "/usr/bin/sox", "/usr/bin/Xvfb",
                           "/usr/bin/python3"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespace(kChildVar, "CorvixCallChild.Call", 110);
}

// Datagrams forged from the relay's address in the middle of a call, at
// numbers guessed blindly, before and after a loss of 100 of the relay's,
// and a sweep of every number the relay uses in the call, leave the call
// going with speech both ways.
TEST_F(CorvixCall, ACallGoesOnWhenStrangersSprayDatagramsFromTheRelaysAddress) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : kCallTools)
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  for (const char *tool : {"/usr/bin/espeak-ng", "/usr/bin/nsenter", "/usr/bin/unshare"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "CorvixCallChild.Sprayed", 170);
}

// Three answers in a row to the phone's test of the relay's datagrams lost
// in the middle of a call: the phone asks again, and the call keeps its
// relay session.
TEST_F(CorvixCall, ACallKeepsItsRelaySessionWhenThreeBindingAnswersAreLost) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : kCallTools)
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespace(kChildVar, "CorvixCallChild.LostBindingAnswers", 170);
}

TEST_F(CorvixCall, ACallFromTheCommandLineWaitsForSettingsThatComeAfterRegistration) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : kCallTools)
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespace(kChildVar, "CorvixCallChild.LateSettings", 110);
}

namespace {

// What sipp has sent to the relay's rented ports so far.
size_t ArrivedAtRentedPorts(corvix_rig::FakeRelay &relay) {
  const size_t before = relay.lines.Count("arrived port=");
  if (!relay.Command(R"({"op":"counts"})"))
    return 0;
  const std::vector<std::string> lines = relay.lines.Matching("arrived port=");
  size_t total = 0;
  for (size_t i = before; i < lines.size(); ++i)
    total += std::stoul(corvix_rig::Field(lines[i] + " ", "packets"));
  return total;
}

// Once the phone has the call's packets forwarded by UDP and sipp's echo has
// come that way for a while: a stranger who does not know the session's
// numbers sends 400 datagrams from the relay's redirect address to the
// phone, numbered in pairs at 1000k - 63 and 1000k (k = 1..200). Then the
// relay loses its next 100 datagrams (2 s of the echo), and from there on
// each of its datagrams is followed by the stranger's at a random number;
// 15 s later the relay loses 100 more, and the stranger sends pairs 63
// apart at random numbers instead, to the end. 5 s on, the stranger also
// sends pings under every number from 0 to 19999 at 20 000 a second: the
// relay numbers its messages 2, 3, 4, ..., so that covers every number it
// uses in the call.
void Spray(corvix_rig::FakeRelay &relay) {
  ASSERT_TRUE(relay.lines.Wait("recv via=tcp cls=209 ", 1, 40000)) << "the phone never asked for packets by UDP";
  const size_t from = ArrivedAtRentedPorts(relay);
  ASSERT_TRUE(Waited([&] { return ArrivedAtRentedPorts(relay) >= from + 100; }, 20000)) << "no echo from sipp";
  std::string numbers;
  for (uint32_t k = 1; k <= 200; ++k)
    numbers += (numbers.empty() ? "" : ",") + std::to_string(1000 * k - 63) + "," + std::to_string(1000 * k);
  ASSERT_TRUE(relay.Command(R"({"op":"burst","via":"udp","cls":303,"f":{"m_wReceivedOnPort":9,)"
                            R"("m_dwSourceIP":2130706433,"m_wSourcePort":9,"m_pPacket":"00"},"nums":[)" +
                            numbers + "]}"));
  ASSERT_TRUE(relay.Command(R"({"op":"set","udp_lose":100,"spray":true})"));
  const size_t singles = ArrivedAtRentedPorts(relay);
  ASSERT_TRUE(Waited([&] { return ArrivedAtRentedPorts(relay) >= singles + 750; }, 40000)) << "the echo stopped";
  ASSERT_TRUE(relay.Command(R"({"op":"set","udp_lose":100,"spray":"pairs"})"));
  const size_t pairs = ArrivedAtRentedPorts(relay);
  ASSERT_TRUE(Waited([&] { return ArrivedAtRentedPorts(relay) >= pairs + 250; }, 20000)) << "the echo stopped";
  ASSERT_TRUE(relay.Command(R"({"op":"sweep","first":0,"last":19999,"rate":20000})"));
  ASSERT_TRUE(relay.lines.Wait("swept count=", 1, 20000));
}

// The whole call; with lateSettings the settings server holds its answer
// until the phone has registered and reached the number it was started with.
// With sprayed the call runs on for a minute, and forged datagrams come
// between the relay's (Spray): the phone must go on hearing sipp's echo until
// sipp hangs up, more than 30 s later. With lostAnswers the call runs on for
// a minute, and that many of the relay's next answers to the phone's test of
// the UDP path are lost in a row: the session must stay as it is.
void RelayCall(bool lateSettings, bool sprayed = false, int lostAnswers = 0) {
  const char *dirVar = getenv(kChildVar);
  if (!dirVar)
    GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
  const std::string dir = dirVar;
  const int callMs = sprayed || lostAnswers ? 60000 : 4000;
  // The sprayed call meets the phone as a user does: a machine of its own
  // (its network namespace, behind a router), the relay, the settings
  // server and sipp on the provider's side (the test's namespace), and
  // speech for the microphone.
  const bool ownMachine = sprayed;
  const std::string provider = ownMachine ? "10.78.1.1" : "127.0.0.1";
  const std::string phoneAddress = ownMachine ? "10.78.1.2" : "127.0.0.1", phoneNet = dir + "/phone.net";
  if (ownMachine) {
    ASSERT_NO_FATAL_FAILURE(fenwa_test::AddHostBehindRouter(phoneNet, phoneAddress + "/24", provider + "/24"));
    ASSERT_TRUE(MakeLongSpeech(dir + "/mic.wav"));
  } else {
    ASSERT_TRUE(MakeBursts(dir + "/mic.wav", 440, 12));
  }

  Child capture;
  ASSERT_NO_FATAL_FAILURE(StartCapture(capture, dir));
  corvix_rig::FakeRelay relay;
  ASSERT_TRUE(relay.Start(provider));
  ASSERT_TRUE(relay.Command(R"({"op":"set","password":"secret"})"));
  Child sipp;
  ASSERT_NO_FATAL_FAILURE(StartCallee(sipp, dir, callMs));
  LocalHttpServer https;
  ASSERT_NO_FATAL_FAILURE(ServeRelaySettings(https, dir, provider, relay.tcpPort));
  const std::string phone = dir + "/phone";
  ASSERT_NO_FATAL_FAILURE(PreparePhone(phone, phoneAddress, https.Url(true, "/relay.ini"), dir + "/mic.wav"));
  if (lateSettings)
    https.Hold("relay.ini");
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "640x480x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  Child fenwa;
  ASSERT_TRUE(StartHeadlessPhone(fenwa, phone, phone + "/home", display, "sip:bob@test.local",
                                 ownMachine ? fenwa_test::InNetworkNamespace(phoneNet, {}) : std::vector<std::string>{}));
  if (lateSettings) {
    // Registered without the provider's settings, the phone either dials or
    // says the number waits for them.
    const bool reached = Waited(
        [&] {
          const std::string log = Slurp(phone + "/fenwa.log");
          return log.find("fenwa: dialling the number from the command line") != std::string::npos ||
                 log.find("fenwa: the number from the command line waits") != std::string::npos;
        },
        60000);
    https.Release("relay.ini");
    ASSERT_TRUE(reached) << Slurp(phone + "/fenwa.log") << "\nsettings server:\n" << https.Log();
  }

  const bool answered = Waited([&] { return Has(phone + "/fenwa.log", "fenwa: line 1 state 16"); }, 30000);
  std::chrono::steady_clock::time_point sprayedAt{};
  if (sprayed && answered) {
    Spray(relay);
    sprayedAt = std::chrono::steady_clock::now();
  }
  if (lostAnswers && answered) {
    ASSERT_TRUE(relay.lines.Wait("recv via=tcp cls=209 ", 1, 40000)) << "the phone never asked for packets by UDP";
    ASSERT_TRUE(relay.Command(R"({"op":"set","lose_binding":)" + std::to_string(lostAnswers) + "}"));
  }
  const bool hungUp =
      answered && Waited([&] { return Has(phone + "/fenwa.log", "fenwa: line 1 hung up"); }, callMs + 16000);
  const auto heardFor = std::chrono::steady_clock::now() - sprayedAt;
  sipp.Stop(SIGTERM, 2);
  const size_t closedDuringCall = relay.lines.Count("closed");
  const int exitStatus = fenwa.Stop(SIGTERM, 15);
  // Let the last frames reach the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.Stop(SIGINT, 10);

  relay.lines.Wait("cls=101 ", 1, 3000);
  const std::string phoneLog = Slurp(phone + "/fenwa.log");
  std::string relayLog;
  for (const std::string &l : relay.lines.All())
    relayLog += l + "\n";
  ASSERT_TRUE(answered) << "phone:\n" << phoneLog << "\nrelay:\n" << relayLog << "\nsipp:\n" << Slurp(dir + "/sipp.log")
                        << Slurp(dir + "/sipp_errors.log") << "\nsettings server:\n" << https.Log();
  EXPECT_TRUE(hungUp) << phoneLog;
  if (lateSettings) {
    // The number went out only with the provider's settings in force.
    const size_t arrived = phoneLog.find("fenwa: the provider's settings arrived");
    ASSERT_NE(arrived, std::string::npos) << phoneLog;
    EXPECT_LT(arrived, phoneLog.find("fenwa: dialling the number from the command line")) << phoneLog;
  }
  EXPECT_EQ(closedDuringCall, 0u) << relayLog;
  if (lostAnswers) {
    EXPECT_EQ(relay.lines.Count("lost udp class=305"), size_t(lostAnswers)) << relayLog;
  }
  EXPECT_EQ(exitStatus, 0) << phoneLog;
  // Leaving, the phone says goodbye to the relay.
  ASSERT_EQ(relay.lines.Count("cls=101 "), 1u) << relayLog;
  EXPECT_EQ(corvix_rig::Field(relay.lines.Matching("cls=101 ").back() + " ", "m_dwReason"), "200");

  Traffic traffic;
  ASSERT_NO_FATAL_FAILURE(ReadCapture(dir, relay, &traffic));
  EXPECT_EQ(traffic.trouble, "");
  ASSERT_NO_FATAL_FAILURE(ExpectPlainSipAndRtpAtSipp(traffic));
  ExpectTheSameInRelayFrames(traffic);
  ASSERT_NO_FATAL_FAILURE(ExpectFramesNumberedWithoutGap(traffic.upFrames));

  int rate = 0;
  std::vector<int16_t> speaker = ReadWav(phone + "/speaker.wav", &rate);
  if (!sprayed) {
    // sipp echoed the microphone's 440 Hz bursts back through the relay.
    EXPECT_GT(Loudest(speaker, rate ? rate : 8000, 440), 2000) << speaker.size() << " samples played";
    return;
  }
  // The call outlived the phone's 30 s rule for calls it hears nothing of,
  // and only sipp ended it.
  EXPECT_GE(heardFor, std::chrono::seconds(30)) << "the call ended "
                                                << std::chrono::duration_cast<std::chrono::seconds>(heardFor).count()
                                                << " s after the spray\n" << phoneLog;
  EXPECT_EQ(traffic.sipAtSipp["BYE>"], 0) << "the phone hung up itself";
  // The stranger's datagrams did reach the phone, on the port the relay's use.
  const size_t strangers = size_t(std::count_if(traffic.downFrames.begin(), traffic.downFrames.end(),
                                                [](const Frame &f) { return f.cls == 303 && f.port == 9; }));
  EXPECT_GT(strangers, 1000u);
  // And the sweep's pings (the relay sends none by datagram).
  const size_t swept = size_t(std::count_if(traffic.downFrames.begin(), traffic.downFrames.end(),
                                            [](const Frame &f) { return f.cls == 1; }));
  EXPECT_GE(swept, 10000u);
  // Its last 20 s, long after the second loss and the pairs, still played
  // the microphone's speech, there and back through the relay.
  ASSERT_EQ(rate, 8000);
  const size_t tail = 21 * 8000;
  ASSERT_GT(speaker.size(), tail);
  int micRate = 0;
  const std::vector<int16_t> mic = ReadWav(dir + "/mic.wav", &micRate);
  const SpeechReport heard = MeasureSpeech(mic, std::vector<int16_t>(speaker.end() - long(tail), speaker.end() - 8000));
  // A figure for the parent to print: a passing child's output is not shown.
  const std::string figure =
      "the echo of the last 20 s: " + heard.Text() + "; the sweep's pings captured: " + std::to_string(swept) + "\n";
  if (const char *report = getenv(kReportVar))
    std::ofstream(report, std::ios::app) << figure;
  // Where the phone's playout shortened or stretched the echo, a window is
  // not found again; a deaf phone finds none.
  EXPECT_GE(heard.windows, 300u) << heard.Text();
  EXPECT_GE(heard.aligned, heard.windows / 2) << heard.Text();
}

}  // namespace

TEST(CorvixCallChild, Call) { RelayCall(false); }

TEST(CorvixCallChild, LateSettings) { RelayCall(true); }

TEST(CorvixCallChild, Sprayed) { RelayCall(false, true); }

TEST(CorvixCallChild, LostBindingAnswers) { RelayCall(false, false, 3); }

namespace {

// sipp sends OPTIONS at 20 a second and waits 2 s for each answer.
const char kOptionsScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send>
    <![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:probe@[local_ip]:[local_port]>;tag=[pid]probe[call_number]
To: <sip:alice@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <recv response="200" timeout="2000"/>
</scenario>
)";

// A call of FENWA_CORVIX_LOSS_MINUTES minutes (5 unless set) with OPTIONS to
// the phone at 20 a second through the relay, while every datagram between
// the phone and the relay's redirect port is lost with the chance
// FENWA_CORVIX_LOSS (0.15 unless set). Reports how often the relay session
// was opened again.
void LossyCall() {
  const char *dirVar = getenv(kChildVar);
  if (!dirVar)
    GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
  const std::string dir = dirVar, phone = dir + "/phone";
  const char *lossText = getenv("FENWA_CORVIX_LOSS"), *minutesText = getenv("FENWA_CORVIX_LOSS_MINUTES");
  const double loss = lossText ? atof(lossText) : 0.15;
  const int minutes = minutesText ? atoi(minutesText) : 5, callMs = minutes * 60000;
  // The microphone speaks (bursts) for the whole call.
  ASSERT_TRUE(MakeBursts(dir + "/mic.wav", 440, minutes * 60 + 60));
  corvix_rig::FakeRelay relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(relay.Command(R"({"op":"set","password":"secret"})"));
  Child sipp;
  ASSERT_NO_FATAL_FAILURE(StartCallee(sipp, dir, callMs));
  LocalHttpServer https;
  ASSERT_NO_FATAL_FAILURE(ServeRelaySettings(https, dir, "127.0.0.1", relay.tcpPort));
  ASSERT_NO_FATAL_FAILURE(PreparePhone(phone, "127.0.0.1", https.Url(true, "/relay.ini"), dir + "/mic.wav"));
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "640x480x24");
  ASSERT_FALSE(display.empty());
  Child fenwa;
  ASSERT_TRUE(StartHeadlessPhone(fenwa, phone, phone + "/home", display, "sip:bob@test.local"));
  ASSERT_TRUE(Waited([&] { return Has(phone + "/fenwa.log", "fenwa: line 1 state 16"); }, 30000))
      << Slurp(phone + "/fenwa.log");
  ASSERT_TRUE(relay.lines.Wait("recv via=tcp cls=209 ", 1, 40000)) << "the phone never asked for packets by UDP";
  // The phone's SIP port at the relay is the first it rented.
  const std::string sipPort = corvix_rig::Field(relay.lines.Line("rented port=") + " ", "port");
  std::ofstream(dir + "/options.xml") << kOptionsScenario;
  Child options;
  ASSERT_TRUE(options.Start({"/usr/bin/sipp", "-sf", dir + "/options.xml", "-i", "127.0.0.1", "-p", "5090", "-mp",
                             "7100", "-r", "20", "-rp", "1000", "-m", std::to_string(minutes * 60 * 20), "-nostdin",
                             "-timeout", std::to_string(minutes * 60 + 30) + "s", "127.0.0.1:" + sipPort},
                            dir + "/options.log"));
  const size_t conns = relay.lines.Count("conn");
  ASSERT_TRUE(relay.Command(R"({"op":"set","udp_loss":)" + std::to_string(loss) + "}"));
  const auto start = std::chrono::steady_clock::now();
  const bool hungUp = Waited([&] { return Has(phone + "/fenwa.log", "fenwa: line 1 hung up"); }, callMs + 60000);
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(relay.Command(R"({"op":"set","udp_loss":0})"));
  const size_t arrived = ArrivedAtRentedPorts(relay);
  options.Stop(SIGTERM, 5);
  sipp.Stop(SIGTERM, 2);
  const size_t reopened = relay.lines.Count("conn") - conns, closed = relay.lines.Count("closed");
  fenwa.Stop(SIGTERM, 15);
  std::ostringstream figure;
  figure << Program() << ": loss " << loss * 100 << " % each way for " << lasted.count() << " s"
         << (hungUp ? "" : " (the call did not end as planned)") << ": reopened " << reopened << " times, closed "
         << closed << "; the phone's packets to the relay " << relay.lines.Count("cls=205 ")
         << ", sipp's to its SIP port there " << arrived << ", datagrams lost " << relay.lines.Count("lost udp class=")
         << "; redirect tests that came " << relay.lines.Count("cls=206 ") << ", lost "
         << relay.lines.Count("lost udp class=206") << "; binding tests " << relay.lines.Count("cls=208 ")
         << ", their answers lost " << relay.lines.Count("lost udp class=305") << "\n";
  if (const char *report = getenv(kReportVar))
    std::ofstream(report, std::ios::app) << figure.str();
  EXPECT_TRUE(hungUp) << Slurp(phone + "/fenwa.log");
}

}  // namespace

TEST(CorvixCallChild, Lossy) { LossyCall(); }

// Manual: how often a call's relay session is opened again under random loss
// on the UDP path (FENWA_CORVIX_LOSS, FENWA_CORVIX_LOSS_MINUTES; with
// FENWA_CORVIX_CALL_PROGRAM another build runs instead).
TEST_F(CorvixCall, DISABLED_ReopensUnderRandomLoss) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  const char *minutesText = getenv("FENWA_CORVIX_LOSS_MINUTES");
  const int minutes = minutesText ? atoi(minutesText) : 5;
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "CorvixCallChild.Lossy", minutes * 60 + 150);
}

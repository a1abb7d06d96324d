// The program's phone window against sipp on loopback under a private X
// server: a number from the command line dialled once, a number typed and
// dialled with Return reaching sipp with its Request-URI, the display passing
// through the call states with a running timer, an incoming call showing its
// caller although the flash period is 0, the message lamp going on and off,
// a balance request without the password, and the typed number kept in the
// registry file after close. The display texts come from the phone's own
// trace of what it draws.
#define PHONE_WINDOW_SCREEN "1280x1024x24"
#include "phone_window_rig.h"

#include <set>

namespace {

using fenwa_rig::Child;
using fenwa_rig::Slurp;
using fenwa_rig::Waited;
using phone_run::FreeUdpPort;
using namespace phone_window;

// The text of `field="..."` in a drawn line, or empty.
std::string Field(const std::string &line, const std::string &field) {
  size_t at = line.find(field + "=\"");
  if (at == std::string::npos)
    return "";
  at += field.size() + 2;
  return line.substr(at, line.find('"', at) - at);
}

// Seconds shown by a "Call time: H:MM:SS" text, -1 for another text.
long TimerSeconds(const std::string &text) {
  unsigned h = 0, m = 0, sec = 0;
  if (sscanf(text.c_str(), "Call time: %u:%u:%u", &h, &m, &sec) != 3)
    return -1;
  return long(h) * 3600 + long(m) * 60 + long(sec);
}

// Answers every POST with a balance and keeps each body on its own line.
const char kBalanceServer[] = R"PY(
import http.server, os, sys
bodies, portfile = sys.argv[1:3]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with open(bodies, "ab") as f:
            f.write(body + b"\n")
        reply = b"Balance=4.56\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

// One message summary from the proxy's address. The summaries of one test
// share their Call-ID (sipp's -cid_str) and tag, as the NOTIFYs of one
// subscription would.
std::string MWIScenario(int cseq, const char *waiting, const char *counts) {
  std::string body = std::string("Messages-Waiting: ") + waiting + "\r\nVoice-Message: " + counts + "\r\n";
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"mwi\">\n"
         "  <send>\n    <![CDATA[\n\n"
         "NOTIFY sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:alice@127.0.0.1>;tag=mwi1\n"
         "To: <sip:alice@127.0.0.1>\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " NOTIFY\n"
         "Max-Forwards: 70\n"
         "Event: message-summary\n"
         "Subscription-State: active\n"
         "Content-Type: application/simple-message-summary\n"
         "Content-Length: [len]\n\n" + body + "\n    ]]>\n  </send>\n  <recv response=\"200\"/>\n</scenario>\n";
}

class LinesCall : public PhoneWindowRig {
 protected:
  LinesCall() { m_needs = {"xdotool", "sipp", "python3"}; }
  void TearDown() override {
    m_phone.Stop(SIGKILL);
    m_balance.Stop(SIGKILL);
    PhoneWindowRig::TearDown();
  }

  int StartBalanceServer() {
    std::ofstream(m_dir + "/balance.py") << kBalanceServer;
    if (!m_balance.Start({Python(), m_dir + "/balance.py", m_dir + "/bodies.log", m_dir + "/balance.port"},
                         m_dir + "/balance.log"))
      return 0;
    int port = 0;
    Waited([&] { return (std::ifstream(m_dir + "/balance.port") >> port) && port > 0; }, 60000);
    return port;
  }

  static std::string Python() {
    std::string out;
    xvfb_tools::RunTool({"sh", "-c", "command -v python3"}, &out);
    return out.substr(0, out.find('\n'));
  }

  bool StartSipp(Child &sipp, const std::vector<std::string> &args, const std::string &name) {
    std::vector<std::string> argv = args;
    for (const char *a : {"-m", "1", "-timeout", "60", "-timeout_error"})
      argv.push_back(a);
    return phone_run::StartSipp(sipp, argv, m_dir + "/" + name + ".msg", m_dir + "/" + name + ".out", m_dir);
  }

  std::string Messages(const std::string &name) { return Slurp(m_dir + "/" + name + ".msg"); }

  // The server's summaries light the lamp for two new messages and put it
  // out again, from the proxy's address. The phone draws at its own pace:
  // the second goes only once the first was drawn, or both could come
  // between two drawings (as while the phone is still starting).
  void LightAndPutOutTheLamp(int sip, int proxy, const std::string &lit, const std::string &out) {
    const std::string callId = "mwi" + std::to_string(proxy) + "@127.0.0.1";
    auto send = [&](Child &sipp, const std::string &name) {
      return StartSipp(sipp, {"-sf", m_dir + "/" + name + ".xml", "127.0.0.1:" + std::to_string(sip), "-p",
                              std::to_string(proxy), "-cid_str", callId},
                       name);
    };
    size_t mark = Drawn().size();
    Child on;
    std::ofstream(m_dir + "/mwi-on.xml") << MWIScenario(1, "yes", "2/5 (1/0)");
    ASSERT_TRUE(send(on, "mwi-on"));
    EXPECT_TRUE(DrawnSince(mark, lit)) << DrawnText(mark) << Messages("mwi-on");
    EXPECT_EQ(on.Stop(0, 60), 0) << Slurp(m_dir + "/mwi-on.out");
    Child off;
    std::ofstream(m_dir + "/mwi-off.xml") << MWIScenario(2, "no", "0/5");
    ASSERT_TRUE(send(off, "mwi-off"));
    EXPECT_EQ(off.Stop(0, 60), 0) << Slurp(m_dir + "/mwi-off.out");
    EXPECT_TRUE(Waited([&] { return Drawn().back().find(out) != std::string::npos; }, 30000))
        << DrawnText(mark) << Messages("mwi-off");
  }

  // Every text the phone drew, in order.
  std::vector<std::string> Drawn() {
    std::vector<std::string> out;
    std::string log = Log();
    for (size_t at = 0; (at = log.find("fenwa: display ", at)) != std::string::npos;) {
      size_t end = log.find('\n', at);
      out.push_back(log.substr(at + 15, end == std::string::npos ? std::string::npos : end - at - 15));
      at = end == std::string::npos ? log.size() : end;
    }
    return out;
  }
  bool DrawnSince(size_t from, const std::string &needle, int ms = 45000) {
    return Waited(
        [&] {
          auto d = Drawn();
          for (size_t i = from; i < d.size(); ++i)
            if (d[i].find(needle) != std::string::npos)
              return true;
          return false;
        },
        ms);
  }
  std::string DrawnText(size_t from = 0) {
    auto d = Drawn();
    std::string out;
    for (size_t i = from; i < d.size(); ++i)
      out += d[i] + "\n";
    return out;
  }

  Child m_balance;
};

// sipp as a callee that rings for a while before it answers: the phone paints
// at its own pace, so a state that lasts no time need not be drawn at all.
const std::string kRingingCallee =
    std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="ringing callee">
  <recv request="INVITE"/>
)") +
    phone_run::SippReply("180 Ringing", "[pid]far[call_number]") + "  <pause milliseconds=\"1500\"/>\n" +
    phone_run::SippReply("200 OK", "[pid]far[call_number]", "Contact: <sip:[local_ip]:[local_port]>\n",
                         phone_run::SippAudioSdp("-", 1, "[auto_media_port]", "0"), " retrans=\"500\"") +
    "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + phone_run::SippReply("200 OK") + "</scenario>\n";

// sipp as the callee of two calls that takes the phone's holds and transfers:
// each re-INVITE is answered with the same SDP, a REFER with 202.
std::string HoldingCallee() {
  using phone_run::SippReply;
  const std::string sdp = phone_run::SippAudioSdp("-", 1, "[auto_media_port]", "0");
  return std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="holding callee">
  <recv request="INVITE"/>
)") +
         SippReply("200 OK", "[pid]far[call_number]", "Contact: <sip:[local_ip]:[local_port]>\n", sdp,
                   " retrans=\"500\"") +
         "  <recv request=\"ACK\"/>\n  <label id=\"wait\"/>\n"
         "  <recv request=\"INVITE\" optional=\"true\" next=\"again\"/>\n"
         "  <recv request=\"REFER\" optional=\"true\" next=\"refer\"/>\n"
         "  <recv request=\"BYE\" next=\"bye\"/>\n"
         "  <label id=\"again\"/>\n" +
         SippReply("200 OK", "", "Contact: <sip:[local_ip]:[local_port]>\n", sdp) +
         "  <recv request=\"ACK\" next=\"wait\"/>\n  <label id=\"refer\"/>\n" + SippReply("202 Accepted") +
         "  <nop next=\"wait\"/>\n  <label id=\"bye\"/>\n" + SippReply("200 OK") + "</scenario>\n";
}

// The lamp's counts, which no tooltip shows, stand on the idle display while
// messages wait, and go with the lamp.
TEST_F(LinesCall, MessageCountsShowOnTheDisplayWhileTheLampIsOn) {
  const int proxy = FreeUdpPort(), sip = FreeUdpPort();
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(proxy, "Password=secret\nShouldRegister=0\n")
                                      << phone_run::LoopbackHostsIni(sip) << phone_run::kWizardShown;
  ASSERT_NO_FATAL_FAILURE(Launch({}, {"FENWA_TRACE_DISPLAY=1"}));
  ASSERT_NO_FATAL_FAILURE(AwaitWindow(true, 90000));
  ASSERT_TRUE(DrawnSince(0, "message=\"")) << Log();
  ASSERT_NO_FATAL_FAILURE(LightAndPutOutTheLamp(sip, proxy, "caller=\"2 new messages\" mwi=1", "caller=\"\" mwi=0"));
  std::string log = Log();
  EXPECT_EQ(log.find("fenwa: display cut"), std::string::npos) << "the counts do not fit the display\n" << log;
}

// sipp as a callee that puts the answered call on hold and takes it back,
// each with a re-INVITE of its own inside the dialog.
std::string HoldingPeer() {
  using phone_run::SippReply;
  auto reinvite = [](int cseq, const char *direction) {
    return std::string("  <pause milliseconds=\"1500\"/>\n  <send retrans=\"500\"><![CDATA[\n") +
           "INVITE [$contact] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From:[$to];tag=[pid]far[call_number]\n"
           "To:[$from]\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + std::to_string(cseq) + " INVITE\n"
           "Contact: <sip:[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n"
           "Content-Type: application/sdp\n"
           "Content-Length: [len]\n\n" +
           phone_run::SippAudioSdp("-", cseq + 1, "[auto_media_port]", "0", std::string("a=") + direction + "\n") +
           "\n]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n"
           "  <send><![CDATA[\n"
           "ACK [$contact] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From:[$to];tag=[pid]far[call_number]\n"
           "To:[$from]\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + std::to_string(cseq) + " ACK\n"
           "Max-Forwards: 70\n"
           "Content-Length: 0\n\n]]></send>\n";
  };
  return std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="holding peer">
  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
)") +
         SippReply("200 OK", "[pid]far[call_number]", "Contact: <sip:[local_ip]:[local_port]>\n",
                   phone_run::SippAudioSdp("-", 1, "[auto_media_port]", "0"), " retrans=\"500\"") +
         "  <recv request=\"ACK\"/>\n" + reinvite(1, "sendonly") + reinvite(2, "sendrecv") +
         "  <recv request=\"BYE\"/>\n" + SippReply("200 OK") + "</scenario>\n";
}

// The peer holds the call and takes it back: the display says so each time.
TEST_F(LinesCall, ThePeersHoldAndResumeShowOnTheDisplay) {
  const int proxy = FreeUdpPort(), sip = FreeUdpPort();
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(proxy, "Password=secret\nShouldRegister=0\n")
                                      << phone_run::LoopbackHostsIni(sip) << phone_run::kWizardShown;
  std::ofstream(m_dir + "/peer.xml") << HoldingPeer();
  Child peer;
  ASSERT_TRUE(StartSipp(peer, {"-sf", m_dir + "/peer.xml", "-p", std::to_string(proxy)}, "peer"));
  ASSERT_NO_FATAL_FAILURE(Launch({}, {"FENWA_TRACE_DISPLAY=1"}));
  ASSERT_NO_FATAL_FAILURE(AwaitWindow(true, 90000));
  Tool({"xdotool", "windowfocus", m_window});
  Tool({"xdotool", "type", "--delay", "50", "3003"});
  ASSERT_TRUE(DrawnSince(0, "digits=\"3003\"")) << DrawnText();
  Tool({"xdotool", "key", "Return"});
  ASSERT_TRUE(DrawnSince(0, "message=\"Connected\"")) << DrawnText() << Messages("peer");
  size_t mark = Drawn().size();
  ASSERT_TRUE(DrawnSince(mark, "message=\"Call On Hold\"")) << DrawnText(mark) << Messages("peer");
  mark = Drawn().size();
  EXPECT_TRUE(DrawnSince(mark, "message=\"Connected\"")) << DrawnText(mark) << Messages("peer");
  Press(156 + 32, 208 + 14);  // hangup
  EXPECT_EQ(peer.Stop(0, 60), 0) << Slurp(m_dir + "/peer.out") << Messages("peer");
}

// Two calls from the phone's own keys and buttons: CONF joins them and takes
// them apart again; XFER on the call in focus hands its peer over to the other
// call; XFER with one call puts it aside for a number typed on a free line
// and transfers it there.
TEST_F(LinesCall, TransferAndConferenceButtonsReachTheEngine) {
  const int proxy = FreeUdpPort(), sip = FreeUdpPort();
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(proxy, "Password=secret\nShouldRegister=0\n")
                                      << phone_run::LoopbackHostsIni(sip) << phone_run::kWizardShown
                                      << "[settings]\nTotalLines=3\n";
  std::ofstream(m_dir + "/holding.xml") << HoldingCallee();
  Child callee;
  std::vector<std::string> argv = {"-sf", m_dir + "/holding.xml", "-p", std::to_string(proxy)};
  for (const char *a : {"-m", "2", "-timeout", "90"})
    argv.push_back(a);
  ASSERT_TRUE(phone_run::StartSipp(callee, argv, m_dir + "/callee.msg", m_dir + "/callee.out", m_dir));
  ASSERT_NO_FATAL_FAILURE(Launch({}, {"FENWA_TRACE_DISPLAY=1"}));
  ASSERT_NO_FATAL_FAILURE(AwaitWindow(true, 90000));
  const Picture confUp = Picture::Resource(181), confDown = Picture::Resource(161);
  auto conference = [&](const Picture &look) {
    return Waited([&] { return Shot("conf").Differ(look, 188, 272) == 0; }, 20000);
  };
  auto call = [&](const std::string &number) {
    size_t mark = Drawn().size();
    Tool({"xdotool", "windowfocus", m_window});
    Tool({"xdotool", "type", "--delay", "50", number});
    EXPECT_TRUE(DrawnSince(mark, "digits=\"" + number + "\"")) << DrawnText(mark);
    Tool({"xdotool", "key", "Return"});
    EXPECT_TRUE(DrawnSince(mark, "message=\"Connected\"")) << DrawnText(mark) << Messages("callee");
  };
  const int transferX = 156 + 16, buttonY = 272 + 14, conferenceX = 188 + 16;

  // Line 1, then line 2 (line 1 waits on hold).
  call("1001");
  ASSERT_FALSE(HasFailure()) << Log();
  Press(8 + 44 + 20, 132 + 9);
  call("1002");
  ASSERT_FALSE(HasFailure()) << Log();
  EXPECT_TRUE(conference(confUp)) << "the conference button is not shown";

  // CONF: both calls in one conference; again: apart.
  Press(conferenceX, buttonY);
  EXPECT_TRUE(conference(confDown)) << "no conference after CONF\n" << Log();
  Press(conferenceX, buttonY);
  EXPECT_TRUE(conference(confUp)) << "the conference stayed after the second CONF\n" << Log();

  // XFER with line 2 in focus (the conference left none) and line 1 up:
  // line 2's peer is asked to replace the call on line 1.
  Press(8 + 44 + 20, 132 + 9);
  Press(transferX, buttonY);
  ASSERT_TRUE(Waited([&] { return Messages("callee").find("REFER sip:") != std::string::npos; }, 30000))
      << "no REFER after XFER\n" << Log() << Messages("callee");
  std::string refer = Messages("callee");
  refer = refer.substr(refer.find("REFER sip:"));
  refer = refer.substr(0, refer.find("\n\n"));
  EXPECT_NE(refer.find("Refer-To: "), std::string::npos) << refer;
  EXPECT_NE(refer.find("Replaces"), std::string::npos) << "an attended transfer names the call it replaces\n"
                                                        << refer;
  size_t refers = phone_run::CountOf(Messages("callee"), "REFER sip:");

  // XFER with the focus call alone after the other line is hung up: the
  // call waits while the number is typed on a free line; XFER again sends it.
  Press(8 + 20, 132 + 9);  // line 1
  Press(156 + 32, 208 + 14);  // hang up line 1
  Press(8 + 44 + 20, 132 + 9);  // back to line 2
  size_t mark = Drawn().size();
  Press(transferX, buttonY);
  ASSERT_TRUE(DrawnSince(mark, "message=\"Dial number + press transfer\"")) << DrawnText(mark);
  Tool({"xdotool", "windowfocus", m_window});
  Tool({"xdotool", "type", "--delay", "50", "4321"});
  ASSERT_TRUE(DrawnSince(mark, "digits=\"4321\"")) << DrawnText(mark);
  Press(transferX, buttonY);
  ASSERT_TRUE(Waited([&] { return phone_run::CountOf(Messages("callee"), "REFER sip:") > refers; }, 30000))
      << "no REFER after the second XFER\n" << DrawnText(mark) << Messages("callee");
  std::string blind = Messages("callee");
  blind = blind.substr(blind.rfind("REFER sip:"));
  blind = blind.substr(0, blind.find("\n\n"));
  EXPECT_NE(blind.find("Refer-To: <sip:4321@127.0.0.1"), std::string::npos) << blind;
  EXPECT_EQ(blind.find("Replaces"), std::string::npos) << blind;
  callee.Stop(SIGKILL);
}


TEST_F(LinesCall, DialsByCommandLineAndKeysShowsCallsAndTheLampAndKeepsTheNumber) {
  const int proxy = FreeUdpPort(), sip = FreeUdpPort(), caller = FreeUdpPort();
  const int balance = StartBalanceServer();
  ASSERT_GT(balance, 0) << "the balance server did not start\n" << Slurp(m_dir + "/balance.log");
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(proxy, "Password=secret\nShouldRegister=0\n")
                                      << phone_run::LoopbackHostsIni(sip) << phone_run::kWizardShown
                                      << "[settings]\nTotalLines=3\nFlashIncomingCallDisplayInMilliseconds=0\n"
                                      << "[balance_text]\nhref=http://127.0.0.1:" << balance << "/bal\n";

  // 1. The number from the command line is dialled once.
  Child first;
  ASSERT_TRUE(StartSipp(first, {"-sn", "uas", "-p", std::to_string(proxy)}, "first"));
  ASSERT_NO_FATAL_FAILURE(Launch({m_dir + "/fenwa", "5678"}, {"FENWA_TRACE_DISPLAY=1"}));
  ASSERT_NO_FATAL_FAILURE(AwaitWindow(true, 90000));
  ASSERT_TRUE(DrawnSince(0, "message=\"Connected\"")) << DrawnText() << Messages("first") << Log();
  std::string invites = Messages("first");
  std::set<std::string> callIds;
  for (size_t at = 0; (at = invites.find("INVITE sip:5678@127.0.0.1 SIP/2.0", at)) != std::string::npos; ++at) {
    size_t id = invites.find("Call-ID: ", at);
    if (id != std::string::npos)
      callIds.insert(invites.substr(id + 9, invites.find_first_of("\r\n", id) - id - 9));
  }
  EXPECT_EQ(callIds.size(), 1u) << invites;
  Press(156 + 32, 208 + 14);  // hangup
  EXPECT_EQ(first.Stop(0, 60), 0) << Slurp(m_dir + "/first.out");

  // 2. Typed digits and Return: the INVITE reaches sipp, the display passes
  // to Connected with a counting timer, the hang-up stops the timer.
  Child second;
  std::ofstream(m_dir + "/ringing.xml") << kRingingCallee;
  ASSERT_TRUE(StartSipp(second, {"-sf", m_dir + "/ringing.xml", "-p", std::to_string(proxy)}, "second"));
  size_t mark = Drawn().size();
  Tool({"xdotool", "windowfocus", m_window});
  Tool({"xdotool", "type", "--delay", "50", "1234"});
  ASSERT_TRUE(DrawnSince(mark, "digits=\"1234\"")) << DrawnText(mark);
  Tool({"xdotool", "key", "Return"});
  ASSERT_TRUE(Waited([&] { return Messages("second").find("INVITE sip:1234@127.0.0.1 SIP/2.0") != std::string::npos; },
                     30000))
      << DrawnText(mark) << Log();
  std::string request = Messages("second");
  request = request.substr(request.find("INVITE sip:1234@127.0.0.1 SIP/2.0"));
  request = request.substr(0, request.find("\n\n", request.find("m=audio")));
  EXPECT_NE(request.find("User-Agent: Fenwa release 1105d"), std::string::npos) << request;
  EXPECT_NE(request.find("m=audio"), std::string::npos) << request;
  ASSERT_TRUE(DrawnSince(mark, "message=\"Connected\"")) << DrawnText(mark);
  // 1.5 s of ringing is long enough to be painted.
  EXPECT_TRUE(DrawnSince(mark, "message=\"Ringing\"", 0)) << DrawnText(mark);
  // The timer counts: after 0:00:00 it shows two seconds or more (a
  // repaint each 1.35 s may skip a value).
  EXPECT_TRUE(Waited(
      [&] {
        auto d = Drawn();
        for (size_t i = mark; i < d.size(); ++i)
          if (TimerSeconds(Field(d[i], "timer")) >= 2)
            return true;
        return false;
      },
      45000))
      << DrawnText(mark);
  size_t hangUp = Drawn().size();
  Press(156 + 32, 208 + 14);  // hangup
  EXPECT_EQ(second.Stop(0, 60), 0) << Slurp(m_dir + "/second.out");
  ASSERT_TRUE(DrawnSince(hangUp, "message=\"Hung up\"")) << DrawnText(mark);
  {
    auto drawn = Drawn();
    ASSERT_FALSE(drawn.empty());
    std::string last = Field(drawn.back(), "timer");
    ASSERT_GE(TimerSeconds(last), 0) << drawn.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(Field(Drawn().back(), "timer"), last) << "the timer runs on after the hang-up\n" << DrawnText(mark);
    EXPECT_GT(TimerSeconds(last), 0) << DrawnText(mark);
  }
  // The balance was asked for after each hang-up, never with a password.
  ASSERT_TRUE(Waited([&] { return !Slurp(m_dir + "/bodies.log").empty(); }, 30000));
  EXPECT_EQ(Slurp(m_dir + "/bodies.log").find("Password"), std::string::npos) << Slurp(m_dir + "/bodies.log");

  // 3. An incoming call shows its caller although the flash period is 0; a
  // click on the line answers it, and the caller hangs up after 2 s.
  Child incoming;
  mark = Drawn().size();
  ASSERT_TRUE(StartSipp(incoming,
                        {"-sn", "uac", "127.0.0.1:" + std::to_string(sip), "-p", std::to_string(caller), "-d", "2000"},
                        "incoming"));
  // The engine picks the line; its button answers.
  ASSERT_TRUE(DrawnSince(mark, ": sipp\"")) << DrawnText(mark) << Log();
  std::string shown = DrawnText(mark);
  const std::string ringing = "caller=\"Call on line ";
  size_t at = shown.find(ringing);
  ASSERT_NE(at, std::string::npos) << shown;
  int line = shown[at + ringing.size()] - '0';
  ASSERT_TRUE(line >= 1 && line <= 3) << shown;
  Press(8 + 44 * (line - 1) + 20, 132 + 9);
  EXPECT_EQ(incoming.Stop(0, 60), 0) << Slurp(m_dir + "/incoming.out") << DrawnText(mark);
  EXPECT_TRUE(DrawnSince(mark, "message=\"Connected\"", 0)) << DrawnText(mark);

  // 4. The message lamp: on for two new messages, off when none are left.
  ASSERT_NO_FATAL_FAILURE(LightAndPutOutTheLamp(sip, proxy, "mwi=1", "mwi=0"));

  // 5. Close: the typed number is the newest kept; the command line's is not kept.
  Press(248 + 10, 4 + 7);
  EXPECT_EQ(m_phone.Stop(0, 45), 0) << Log();
  std::string registry = Slurp(m_home + "/.Qorrc");
  std::string out;
  std::ofstream(m_dir + "/read.py")
      << "import sys, xml.etree.ElementTree as ET\n"
         "for e in ET.parse(sys.argv[1]).iter():\n"
         "    if 'last_dialed:Number' in ' '.join(e.attrib.values()):\n"
         "        print(' '.join(e.attrib.values()), (e.text or '').strip())\n";
  ASSERT_EQ(xvfb_tools::RunTool({Python(), m_dir + "/read.py", m_home + "/.Qorrc"}, &out, true), 0) << out;
  EXPECT_NE(out.find("last_dialed:Number1"), std::string::npos) << out << registry;
  EXPECT_NE(out.find("1234"), std::string::npos) << out;
  EXPECT_EQ(out.find("5678"), std::string::npos) << out;
}

}  // namespace

// The program's phone window under a private X server, driven with xdotool
// against sipp as the callee on loopback: dial-pad clicks and typed
// characters reach the INVITE; a dial-pad click during a call is an RTP event
// on the wire while Ctrl+2 is none; Ctrl+H hangs up, the number copied with Ctrl+C
// comes back with Shift+Insert, Esc works the mute key, and dragging the top
// moves the window and keeps its place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"
#include "xvfb_tools.h"

namespace {

using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { g_display = m_server.Start({}, "1280x1024x24"); }
  void TearDown() override { m_server.Stop(); }

 private:
  xvfb_tools::XvfbServer m_server;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// sipp as callee: rings, answers with PCMU and telephone events, takes a
// re-INVITE (the phone holds a line it leaves) and ends on the BYE.
const char kCallee[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="callee">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]callee[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port]>
Content-Length: 0

]]></send>
  <send retrans="500"><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]callee[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=callee 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-15

]]></send>
  <recv request="ACK" crlf="true"/>
  <label id="1"/>
  <recv request="INVITE" optional="true" next="2"/>
  <recv request="BYE" next="3"/>
  <label id="2"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=callee 1 2 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000

]]></send>
  <recv request="ACK" crlf="true" next="1"/>
  <label id="3"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

class PhoneInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display.empty())
      GTEST_SKIP() << "Xvfb is not available";
    for (const char *tool : {"xdotool", "xwininfo", "import", "convert", "compare", "sipp", "tshark", "dumpcap"})
      if (!xvfb_tools::HaveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
    char tmpl[] = "/tmp/fenwa_input_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_home = m_dir + "/home";
    mkdir(m_home.c_str(), 0700);
    ASSERT_EQ(RunTool({"cp", FENWA_BINARY, m_dir + "/fenwa"}), 0);
  }
  void TearDown() override {
    for (pid_t *pid : {&m_phone, &m_sipp, &m_tshark})
      if (*pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    if (!m_dir.empty() && !getenv("FENWA_KEEP_TEST_DIR"))
      RunTool({"rm", "-rf", m_dir});
  }

  // Starts argv in dir with its output in log; env entries are added.
  pid_t Spawn(const std::vector<std::string> &argv, const std::string &log, const std::vector<std::string> &env = {}) {
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("XDG_", 0) == 0)
        continue;
      vars.push_back(v);
    }
    vars.push_back("HOME=" + m_home);
    vars.push_back("DISPLAY=" + g_display);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (std::string &v : vars)
      envp.push_back(&v[0]);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(m_dir.c_str()) != 0)
        _exit(126);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0)
        env.push_back(*e);
    env.push_back("DISPLAY=" + g_display);
    return RunTool(argv, out, false, &env);
  }

  std::string Shot(const std::string &name, const std::string &crop = "") {
    std::string path = m_dir + "/" + name + ".png";
    std::vector<std::string> argv = {"import", "-window", m_window};
    if (!crop.empty()) {
      argv.push_back("-crop");
      argv.push_back(crop);
    }
    argv.push_back(path);
    Tool(argv);
    return path;
  }

  long Difference(const std::string &a, const std::string &b) {
    std::string out;
    RunTool({"sh", "-c", "compare -metric AE '" + a + "' '" + b + "' null: 2>&1"}, &out);
    return out.empty() ? -1 : strtol(out.c_str(), nullptr, 10);
  }

  // Waits until the crop differs from (or equals) the reference picture.
  bool CropBecomes(const std::string &reference, const std::string &crop, bool differs, int ms = 8000) {
    int n = 0;
    return WaitFor(
        [&] {
          long d = Difference(reference, Shot("poll" + std::to_string(n++ % 2), crop));
          return differs ? d > 0 : d == 0;
        },
        ms);
  }

  // A crop once two shots in a row agree.
  std::string SteadyShot(const std::string &name, const std::string &crop) {
    std::string last = Shot(name + "_a", crop), now;
    WaitFor(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          now = Shot(name, crop);
          bool same = Difference(last, now) == 0;
          RunTool({"cp", now, last});
          return same;
        },
        8000);
    return now;
  }

  // The call timer moved on: the call is connected and time passed for it.
  bool CallTimerTicks() {
    const std::string timer = "120x12+14+98";
    std::string first = Shot("timer", timer);
    return CropBecomes(first, timer, true, 10000);
  }

  void Click(int x, int y) {
    Tool({"xdotool", "mousemove", "--window", m_window, std::to_string(x), std::to_string(y), "click", "1"});
  }
  void Key(const std::string &keys) { Tool({"xdotool", "key", keys}); }
  // The modifier stays down until the key is up again, as a hand holds it.
  void Chord(const std::string &modifier, const std::string &key) {
    Tool({"xdotool", "keydown", modifier, "key", key, "keyup", modifier});
  }

  // Window position from xwininfo.
  std::pair<int, int> Position() {
    std::string info;
    Tool({"xwininfo", "-id", m_window}, &info);
    auto value = [&](const char *label) {
      size_t at = info.find(label);
      return at == std::string::npos ? -99999 : atoi(info.c_str() + at + strlen(label));
    };
    return {value("Absolute upper-left X:"), value("Absolute upper-left Y:")};
  }

  std::string Events() {
    std::string out;
    RunTool({"tshark", "-r", m_dir + "/lo.pcap", "-o", "rtp.heuristic_rtp:TRUE", "-o",
             "rtpevent.event_payload_type_value:101", "-Y", "rtpevent", "-T", "fields", "-e", "rtpevent.event_id"},
            &out);
    return out;
  }

  std::string Messages() { return ReadFile(m_dir + "/msg.log"); }
  std::string Log() { return ReadFile(m_dir + "/run.log"); }

  std::string m_dir, m_home, m_window;
  pid_t m_phone = -1, m_sipp = -1, m_tshark = -1;
};

TEST_F(PhoneInput, ClicksKeysShortcutsClipboardAndDragDriveRealCalls) {
  int sipPort = nettest::FreePort(SOCK_DGRAM), phonePort = nettest::FreePort(SOCK_DGRAM);
  int mediaPort = nettest::FreePort(SOCK_DGRAM);
  ASSERT_GT(sipPort, 0);
  std::ofstream(m_dir + "/callee.xml") << kCallee;
  std::ofstream(m_dir + "/Fenwa.ini")
      << "[general]\nUsername=alice\nDisplayName=Alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << sipPort
      << "\nShouldRegister=0\n"
      << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=" << phonePort
      << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" << (phonePort + 7) % 50000 + 10000 << "\n"
      << "[STUN]\nForceFirewallType=0\n"
      << "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n"
      << "[settings]\nTotalLines=3\nTotalLinesIncludingHidden=3\n";
  std::ofstream(m_dir + "/oss.ini") << "[/dev/dsp]\nplayback=" << m_dir << "/speaker.wav\n";

  // UDP on loopback goes to a capture file, read for RTP events at the end.
  m_tshark = Spawn({"dumpcap", "-i", "lo", "-f", "udp", "-w", m_dir + "/lo.pcap"}, m_dir + "/tshark.log");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(m_dir + "/tshark.log").find("Capturing on") != std::string::npos; },
                      20000))
      << ReadFile(m_dir + "/tshark.log");
  m_sipp = Spawn({"sipp", "-sf", m_dir + "/callee.xml", "-i", "127.0.0.1", "-p", std::to_string(sipPort), "-mp",
                  std::to_string(mediaPort), "-m", "2", "-timeout", "90", "-timeout_error", "-trace_msg",
                  "-message_file", m_dir + "/msg.log", "-nostdin"},
                 m_dir + "/sipp.log");
  m_phone = Spawn({m_dir + "/fenwa"}, m_dir + "/run.log",
                  {"G_SLICE=always-malloc", "QOR_FAKE_OSS=" + m_dir + "/oss.ini"});

  std::string found;
  ASSERT_TRUE(WaitFor(
      [&] {
        return Tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(m_phone)}, &found) == 0 &&
               !found.empty();
      },
      40000))
      << Log();
  m_window = found.substr(0, found.find('\n'));
  // Pointer motion counts only once the window has painted.
  std::string blank = m_dir + "/blank.png";
  Tool({"convert", "-size", "275x379", "xc:black", blank});
  ASSERT_TRUE(WaitFor([&] { return Difference(blank, Shot("first")) > 1000; }, 20000)) << Log();
  Tool({"xdotool", "windowfocus", m_window});

  // Drag by the top strip, away from its buttons.
  std::pair<int, int> before = Position();
  Tool({"xdotool", "mousemove", "--window", m_window, "175", "10", "mousedown", "1", "mousemove_relative", "40",
        "30", "mouseup", "1"});
  std::pair<int, int> moved{before.first + 40, before.second + 30};
  EXPECT_TRUE(WaitFor([&] { return Position() == moved; }, 8000))
      << "from " << before.first << "," << before.second << " to " << Position().first << "," << Position().second;

  // Esc works the mute key (F11): pressed look, then back.
  const std::string mute = "32x28+188+240";
  std::string muteUp = Shot("mute_up", mute);
  Key("Escape");
  EXPECT_TRUE(CropBecomes(muteUp, mute, true)) << "Esc did not press mute";
  Key("Escape");
  EXPECT_TRUE(CropBecomes(muteUp, mute, false)) << "a second Esc did not release mute";

  // An address typed around 1, 2, 3 clicked at the centres of their keys;
  // copied; dialled with Return.
  const std::string digits = "247x16+14+70", end = "64x28+156+208";
  std::string noDigits = Shot("no_digits", digits), endIdle = Shot("end_idle", end);
  Tool({"xdotool", "type", "sip:"});
  for (int x : {8, 56, 104})
    Click(x + 22, 176 + 14);
  Tool({"xdotool", "type", "4@127.0.0.1"});
  EXPECT_TRUE(CropBecomes(noDigits, digits, true)) << Log();
  std::string typed = SteadyShot("typed", digits);
  Chord("ctrl", "c");
  Key("Return");
  ASSERT_TRUE(WaitFor([&] { return CountOf(Messages(), "INVITE sip:1234@127.0.0.1 SIP/2.0") >= 1; }, 10000))
      << Messages() << Log();
  EXPECT_NE(Messages().find("User-Agent: Fenwa release 1105d"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Messages().find("ACK sip:") != std::string::npos; }, 10000)) << Messages();

  // During the call: a click on 5 is RTP event 5; Ctrl+H hangs up.
  // Paced by the call timer (bounded; a slow repaint only costs the wait).
  CallTimerTicks();
  Click(56 + 22, 208 + 14);
  CallTimerTicks();
  Chord("ctrl", "h");
  EXPECT_TRUE(WaitFor([&] { return CountOf(Messages(), "BYE sip:") >= 1; }, 10000)) << Messages() << Log();

  // The copied number comes back with Shift+Insert and is dialled again,
  // once the ended call has left the END key greyed again.
  EXPECT_TRUE(CropBecomes(endIdle, end, false)) << Log();
  Chord("shift", "Insert");
  EXPECT_TRUE(CropBecomes(typed, digits, false)) << "the pasted number differs from the typed one";
  Key("Return");
  ASSERT_TRUE(WaitFor([&] { return CountOf(Messages(), "INVITE sip:1234@127.0.0.1 SIP/2.0") >= 2; }, 10000))
      << Messages() << Log();
  ASSERT_TRUE(WaitFor([&] { return CountOf(Messages(), "ACK sip:") >= 2; }, 10000)) << Messages();

  // Ctrl+2 takes line 2 (its key shows pressed) and sends no tone.
  const std::string line2 = "40x18+52+132";
  std::string line2Up = Shot("line2_up", line2);
  CallTimerTicks();
  Chord("ctrl", "2");
  EXPECT_TRUE(CropBecomes(line2Up, line2, true)) << "line 2 was not selected";
  // Time for a tone that should not come: the held line 1 flashes.
  const std::string line1 = "40x18+8+132";
  EXPECT_TRUE(CropBecomes(Shot("line1", line1), line1, true)) << "line 1 does not flash";

  // Close: the phone exits.
  Click(248 + 10, 4 + 7);
  int status = -1;
  EXPECT_TRUE(WaitFor([&] { return waitpid(m_phone, &status, WNOHANG) == m_phone; }, 30000)) << Log();
  m_phone = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();

  kill(m_tshark, SIGINT);
  waitpid(m_tshark, nullptr, 0);
  m_tshark = -1;
  std::string events = Events();
  std::set<std::string> ids;
  std::istringstream lines(events);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty())
      ids.insert(id);
  EXPECT_EQ(ids, std::set<std::string>{"5"}) << "events on the wire:\n" << events;

  // The place the window was dragged to is kept for the next start.
  std::string registry = ReadFile(m_home + "/.Qorrc");
  EXPECT_NE(registry.find("\"background:x\" type=\"dword\">" + std::to_string(moved.first) + "<"), std::string::npos)
      << registry;
  EXPECT_NE(registry.find("\"background:y\" type=\"dword\">" + std::to_string(moved.second) + "<"), std::string::npos)
      << registry;
}

}  // namespace

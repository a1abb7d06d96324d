// The program's phone window under a private X server, driven with xdotool
// against sipp as the callee on loopback: dial-pad clicks and typed
// characters reach the INVITE; a dial-pad click during a call is an RTP event
// on the wire while Ctrl+2 is none; Ctrl+H hangs up, the number copied with Ctrl+C
// comes back with Shift+Insert, Esc works the mute key, and dragging the top
// moves the window and keeps its place.
#define PHONE_WINDOW_SCREEN "1280x1024x24"
#include "phone_window_rig.h"

#include <signal.h>

#include <set>
#include <sstream>

namespace {

using namespace phone_window;
using phone_run::CountOf;

// sipp as callee: rings, answers with PCMU and telephone events, takes a
// re-INVITE (the phone holds a line it leaves) and ends on the BYE.
const char kContact[] = "Contact: <sip:[local_ip]:[local_port]>\n";
const char kEvents[] = "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n";
const std::string kCallee =
    std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="callee">
  <recv request="INVITE" crlf="true"/>
)") +
    phone_run::SippReply("180 Ringing", "[pid]callee[call_number]", kContact) +
    phone_run::SippReply("200 OK", "[pid]callee[call_number]", kContact,
                         phone_run::SippAudioSdp("callee", 1, "[media_port]", "0 101",
                                                 std::string(kEvents) + "a=fmtp:101 0-15\n"),
                         " retrans=\"500\"") +
    R"(  <recv request="ACK" crlf="true"/>
  <label id="1"/>
  <recv request="INVITE" optional="true" next="2"/>
  <recv request="BYE" next="3"/>
  <label id="2"/>
)" + phone_run::SippReply("200 OK", "", kContact, phone_run::SippAudioSdp("callee", 2, "[media_port]", "0 101", kEvents)) +
    R"(  <recv request="ACK" crlf="true" next="1"/>
  <label id="3"/>
)" + phone_run::SippReply("200 OK") +
    "</scenario>\n";

class PhoneInput : public PhoneWindowRig {
 protected:
  PhoneInput() { Need({"xwininfo", "convert", "compare", "sipp", "tshark", "dumpcap"}); }
  void TearDown() override {
    m_phone.Stop(SIGKILL);
    m_sipp.Stop(SIGKILL);
    m_tshark.Stop(SIGKILL);
    PhoneWindowRig::TearDown();
  }

  // Waits until the crop differs from (or equals) the reference picture.
  bool CropBecomes(const std::string &reference, const std::string &crop, bool differs, int ms = 8000) {
    int n = 0;
    return WaitFor(
        [&] {
          long d = Difference(reference, ShotFile("poll" + std::to_string(n++ % 2), crop));
          return differs ? d > 0 : d == 0;
        },
        ms);
  }

  // A crop once two shots in a row agree.
  std::string SteadyShot(const std::string &name, const std::string &crop) {
    std::string last = ShotFile(name + "_a", crop), now;
    WaitFor(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          now = ShotFile(name, crop);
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
    std::string first = ShotFile("timer", timer);
    return CropBecomes(first, timer, true, 10000);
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

  // The RTP events of this test's calls: other tests on the machine send
  // theirs over loopback too, so only the media ports our SDP named count.
  std::string Events() {
    std::string filter, sdp = Messages();
    for (size_t at = 0; (at = sdp.find("m=audio ", at)) != std::string::npos; at += 8)
      filter += (filter.empty() ? "" : " || ") + ("udp.port == " + std::to_string(atoi(sdp.c_str() + at + 8)));
    if (filter.empty())
      return "(no media port in the SDP)\n";
    std::string out;
    RunTool({"tshark", "-r", m_dir + "/lo.pcap", "-o", "rtp.heuristic_rtp:TRUE", "-o",
             "rtpevent.event_payload_type_value:101", "-Y", "rtpevent && (" + filter + ")", "-T", "fields", "-e",
             "rtpevent.event_id"},
            &out);
    return out;
  }

  std::string Messages() { return fenwa_rig::Slurp(m_dir + "/msg.log"); }

  fenwa_rig::Child m_sipp, m_tshark;
};

TEST_F(PhoneInput, ClicksKeysShortcutsClipboardAndDragDriveRealCalls) {
  int sipPort = phone_run::FreeUdpPort(), phonePort = phone_run::FreeUdpPort();
  int mediaPort = phone_run::FreeUdpPort();
  ASSERT_GT(sipPort, 0);
  std::ofstream(m_dir + "/callee.xml") << kCallee;
  std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(sipPort, "ShouldRegister=0\n")
                                      << phone_run::LoopbackHostsIni(phonePort) << phone_run::kWizardShown
                                      << "[settings]\nTotalLines=3\nTotalLinesIncludingHidden=3\n";

  // UDP on loopback goes to a capture file, read for RTP events at the end.
  ASSERT_TRUE(m_tshark.Start({"/usr/bin/dumpcap", "-i", "lo", "-f", "udp", "-w", m_dir + "/lo.pcap"},
                             m_dir + "/tshark.log"));
  ASSERT_TRUE(WaitFor([&] { return fenwa_rig::Has(m_dir + "/tshark.log", "Capturing on"); }, 20000))
      << fenwa_rig::Slurp(m_dir + "/tshark.log");
  ASSERT_TRUE(phone_run::StartSipp(m_sipp,
                                   {"-sf", m_dir + "/callee.xml", "-p", std::to_string(sipPort), "-mp",
                                    std::to_string(mediaPort), "-m", "2", "-timeout", "90", "-timeout_error"},
                                   m_dir + "/msg.log", m_dir + "/sipp.log", m_dir));
  ASSERT_NO_FATAL_FAILURE(LaunchPainted());

  // Drag by the top strip, away from its buttons.
  std::pair<int, int> before = Position();
  Tool({"xdotool", "mousemove", "--window", m_window, "175", "10", "mousedown", "1", "mousemove_relative", "40",
        "30", "mouseup", "1"});
  std::pair<int, int> moved{before.first + 40, before.second + 30};
  EXPECT_TRUE(WaitFor([&] { return Position() == moved; }, 8000))
      << "from " << before.first << "," << before.second << " to " << Position().first << "," << Position().second;

  // Esc works the mute key (F11): pressed look, then back.
  const std::string mute = "32x28+188+240";
  std::string muteUp = ShotFile("mute_up", mute);
  Key("Escape");
  EXPECT_TRUE(CropBecomes(muteUp, mute, true)) << "Esc did not press mute";
  Key("Escape");
  EXPECT_TRUE(CropBecomes(muteUp, mute, false)) << "a second Esc did not release mute";

  // An address typed around 1, 2, 3 clicked at the centres of their keys;
  // copied; dialled with Return.
  const std::string digits = "247x16+14+70", end = "64x28+156+208";
  std::string noDigits = ShotFile("no_digits", digits), endIdle = ShotFile("end_idle", end);
  Tool({"xdotool", "type", "sip:"});
  for (int x : {8, 56, 104})
    Press(x + 22, 176 + 14);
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
  Press(56 + 22, 208 + 14);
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
  std::string line2Up = ShotFile("line2_up", line2);
  CallTimerTicks();
  Chord("ctrl", "2");
  EXPECT_TRUE(CropBecomes(line2Up, line2, true)) << "line 2 was not selected";
  // Time for a tone that should not come: the held line 1 flashes.
  const std::string line1 = "40x18+8+132";
  EXPECT_TRUE(CropBecomes(ShotFile("line1", line1), line1, true)) << "line 1 does not flash";

  // Close: the phone exits.
  Press(248 + 10, 4 + 7);
  int status = m_phone.Stop(0, 30);
  EXPECT_NE(status, -1) << Log();
  EXPECT_EQ(status, 0) << Log();

  m_tshark.Stop(SIGINT);
  std::string events = Events();
  std::set<std::string> ids;
  std::istringstream lines(events);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty())
      ids.insert(id);
  EXPECT_EQ(ids, std::set<std::string>{"5"}) << "events on the wire:\n" << events;

  // The place the window was dragged to is kept for the next start.
  std::string registry = fenwa_rig::Slurp(m_home + "/.Qorrc");
  EXPECT_NE(registry.find("\"background:x\" type=\"dword\">" + std::to_string(moved.first) + "<"), std::string::npos)
      << registry;
  EXPECT_NE(registry.find("\"background:y\" type=\"dword\">" + std::to_string(moved.second) + "<"), std::string::npos)
      << registry;
}

}  // namespace

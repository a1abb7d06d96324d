// The running phone with sipp as its registrar and callee: a hostile balance
// reply after a call, the call timer on the display, hiding with a call up,
// and a close while sipp answers nothing.
#include "local_http_server.h"
#include "phone_window_rig.h"

#include <signal.h>

namespace {

using namespace phone_window;
using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;
typedef PhoneWindowRig CallWindow;

// sipp as registrar and callee: every REGISTER gets 200, every INVITE is
// answered, every BYE gets 200 (until the test stops sipp).
const std::string kRegistrarAndCallee =
    std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar and callee">
  <recv request="REGISTER" optional="true" next="register"/>
  <recv request="INVITE"/>
)") +
    phone_run::SippReply("180 Ringing", "[pid]far[call_number]") +
    phone_run::SippReply("200 OK", "[pid]far[call_number]", "Contact: <sip:[local_ip]:[local_port]>\n",
                         phone_run::SippAudioSdp("-", 1, "[auto_media_port]", "0"), " retrans=\"500\"") +
    "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + phone_run::SippReply("200 OK", "", "", "", " next=\"done\"") +
    "  <label id=\"register\"/>\n" +
    phone_run::SippReply("200 OK", "[pid]reg[call_number]", "[last_Contact:];expires=3600\n") +
    "  <label id=\"done\"/>\n</scenario>\n";

// A call to sipp hung up by the phone brings a balance reply that tries to
// change settings: the balance shows and nothing is stored. A second call:
// hiding keeps it up; closing while sipp answers nothing ends in bounded time.
TEST_F(CallWindow, BalanceAfterACallHidingWithACallAndABoundedClose) {
  if (!xvfb_tools::HaveTool("sipp") || !xvfb_tools::HaveTool("python3"))
    GTEST_SKIP() << "sipp or python3 is not installed";
  std::ofstream(m_dir + "/scenario.xml") << kRegistrarAndCallee;
  const int sippPort = phone_run::FreeUdpPort();
  fenwa_rig::Child sipp;
  const std::string sippLog = m_dir + "/sipp_messages.log";
  ASSERT_TRUE(phone_run::StartSipp(sipp, {"-sf", m_dir + "/scenario.xml", "-p", std::to_string(sippPort)}, sippLog,
                                   m_dir + "/sipp.log", m_dir));
  mkdir((m_dir + "/http").c_str(), 0700);
  LocalHttpServer http;
  ASSERT_TRUE(http.Start(m_dir + "/http", false));
  http.ServePost("balance", "Balance=1.23\n[general]\nregistry:dword:ProxyServerEnabled=0\n"
                        "[ui_messages]\nregistry:string:CallTimer=%s%s%s%n\n");
  WriteIni(sippPort, "[settings]\nminimize_button_hides=1\n[balance_text]\nhref=\"" + http.Url(false, "/balance") +
                         "\"\n[codecs]\ncodec1=\"g711u\"\n");
  StartPhone();
  if (HasFatalFailure())
    return;
  auto sippSaw = [&](const std::string &what) { return phone_run::CountOf(fenwa_rig::Slurp(sippLog), what); };
  ASSERT_TRUE(WaitFor([&] { return sippSaw("REGISTER sip:") > 0; }, 20000)) << Log();

  // Balance area: its dark ink before and after the call.
  auto balanceInk = [&](const Picture &p) {
    long n = 0;
    for (int y = 99; y < 113; ++y)
      for (int x = 168; x < 263; ++x)
        n += p.At(x, y)[0] + p.At(x, y)[1] + p.At(x, y)[2] < 3 * 100;
    return n;
  };
  const long inkBefore = balanceInk(Settled("balance_before"));
  // The number comes from a second start of the program (it lands in the
  // dial string); the dial key places the call.
  auto call = [&](size_t n) {
    std::vector<std::string> env = {"HOME=" + m_dir + "/home", "DISPLAY=" + g_display, "PATH=/usr/bin:/bin"};
    RunTool({m_dir + "/fenwa", "sip:5@127.0.0.1"}, nullptr, false, &env);
    Click(156 + 32, 176 + 14);
    return WaitFor([&] { return sippSaw("ACK sip:") >= n; }, 15000);
  };
  ASSERT_TRUE(call(1)) << Log() << fenwa_rig::Slurp(sippLog);
  Click(156 + 32, 208 + 14);
  ASSERT_TRUE(WaitFor([&] { return sippSaw("BYE sip:") >= 1; }, 15000)) << Log();
  EXPECT_TRUE(WaitFor([&] { return http.Log().find("POST /balance") != std::string::npos; }, 15000))
      << http.Log() << Log();
  EXPECT_TRUE(WaitFor([&] { return balanceInk(Shot("balance_after")) > inkBefore + 20; }, 10000))
      << "no balance shown" << Log();

  // Hiding with a call up: no tray here, so the window is minimized; the
  // call stays up. Before that the call timer counts on the display.
  ASSERT_TRUE(call(2)) << Log() << fenwa_rig::Slurp(sippLog);
  auto timer = [&](const Picture &p) {
    std::vector<uint8_t> crop;
    for (int y = 99; y < 113 && p.w; ++y)
      crop.insert(crop.end(), p.At(14, y), p.At(14 + 150, y));
    return crop;
  };
  const std::vector<uint8_t> timerThen = timer(Shot("timer_then"));
  EXPECT_TRUE(WaitFor([&] { return timer(Shot("timer_now")) != timerThen; }, 5000)) << "the call timer stands still";
  Click(224 + 10, 4 + 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(kill(m_phone.Pid(), 0), 0) << Log();
  EXPECT_EQ(sippSaw("BYE sip:"), 1u) << "hiding hung up the call";
  Tool({"xdotool", "windowmap", "--sync", m_window});
  Tool({"xdotool", "mousemove", "1000", "760"});

  // Close while sipp answers nothing (neither the BYE nor the de-registration).
  kill(sipp.Pid(), SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  Click(248 + 10, 4 + 7);
  int status = m_phone.Stop(0, 45);
  auto took = std::chrono::steady_clock::now() - start;
  kill(sipp.Pid(), SIGCONT);
  EXPECT_EQ(status, 0) << Log();
  EXPECT_LT(took, std::chrono::seconds(30)) << Log();

  // Nothing of the reply reached the stored settings.
  std::string registry = fenwa_rig::Slurp(m_dir + "/home/.Qorrc");
  EXPECT_EQ(registry.find("CallTimer"), std::string::npos) << registry;
  EXPECT_EQ(registry.find("ProxyServerEnabled"), std::string::npos) << registry;
}

}  // namespace

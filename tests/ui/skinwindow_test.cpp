// The running phone's skin under a private X server: the idle window in the
// orange overlay against the picture the skin generator composes from the same
// images, a click on a cold pixel of a key's hot-spot mask, and a toggle key
// held long enough for the X server to repeat it; links from settings reach
// the browser only when plain, as one argument, without stopping the phone.
// Then calls to sipp: a
// hostile balance reply after a call, hiding with a call up, and a close
// while sipp answers nothing.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.h"
#include "local_http_server.h"
#include "portability/resource.h"
#include "xvfb_tools.h"

// Last, and without the macros that clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace {

using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { g_display = m_server.Start(); }
  void TearDown() override { m_server.Stop(); }

 private:
  xvfb_tools::XvfbServer m_server;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

// A loopback UDP port that takes datagrams and never answers.
struct BlackHole {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  BlackHole() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~BlackHole() {
    if (fd >= 0)
      close(fd);
  }
};

// An RGB picture read back from a PNG or a resource.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t *At(int x, int y) const { return rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3; }
  static Picture From(GdkPixbuf *pb) {
    Picture p;
    if (!pb)
      return p;
    p.w = gdk_pixbuf_get_width(pb);
    p.h = gdk_pixbuf_get_height(pb);
    int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar *px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x)
        p.rgb.insert(p.rgb.end(), px + y * stride + x * n, px + y * stride + x * n + 3);
    return p;
  }
  static Picture Load(const std::string &path) {
    GdkPixbuf *pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    Picture p = From(pb);
    if (pb)
      g_object_unref(pb);
    return p;
  }
  static Picture Resource(int id) {
    HBITMAP b = LoadBitmap(nullptr, MAKEINTRESOURCE(id));
    Picture p = From(b ? AsBitmap(b)->m_pPixbuf : nullptr);
    DeleteObject(b);
    return p;
  }
  // Pixels that differ from `other` placed at (x, y) in this picture.
  long Differ(const Picture &other, int x = 0, int y = 0) const {
    if (other.w + x > w || other.h + y > h || other.w == 0)
      return -1;
    long n = 0;
    for (int j = 0; j < other.h; ++j)
      for (int i = 0; i < other.w; ++i)
        n += memcmp(At(x + i, y + j), other.At(i, j), 3) != 0;
    return n;
  }
};

class SkinWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display.empty())
      GTEST_SKIP() << "Xvfb is not available";
    for (const char *tool : {"xdotool", "import"})
      if (!xvfb_tools::HaveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
    char tmpl[] = "/tmp/fenwa_skinwindow_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    mkdir((m_dir + "/home").c_str(), 0700);
    ASSERT_EQ(RunTool({"cp", FENWA_BINARY, m_dir + "/fenwa"}), 0);
  }
  void TearDown() override {
    m_phone.Stop(SIGKILL);
    pid_t browser = atoi(fenwa_rig::Slurp(m_dir + "/browser_pid").c_str());
    if (browser > 0)
      kill(browser, SIGKILL);
    if (!m_dir.empty() && !HasFailure())
      RunTool({"rm", "-rf", m_dir});
    else if (!m_dir.empty())
      printf("pictures and log kept in %s\n", m_dir.c_str());
  }

  int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0)
        env.push_back(*e);
    env.push_back("DISPLAY=" + g_display);
    return RunTool(argv, out, false, &env);
  }

  Picture Shot(const std::string &name) {
    std::string path = m_dir + "/" + name + ".png";
    if (Tool({"import", "-window", m_window, path}) != 0)
      return Picture();
    return Picture::Load(path);
  }

  void Click(int x, int y) {
    Tool({"xdotool", "mousemove", "--window", m_window, std::to_string(x), std::to_string(y), "click", "1"});
    // The pointer leaves, so no tooltip covers the window in the next picture.
    Tool({"xdotool", "mousemove", "1000", "760"});
  }

  // The window's picture once two shots in a row agree.
  Picture Settled(const std::string &name, int ms = 10000) {
    Picture last = Shot(name), now;
    WaitFor(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          now = Shot(name);
          bool same = now.w > 0 && now.rgb == last.rgb;
          last = now;
          return same;
        },
        ms);
    return last;
  }

  std::string Log() { return fenwa_rig::Slurp(m_dir + "/run.log"); }

  // Settings for the phone with its registrar at `proxy`; `extra` is appended.
  void WriteIni(int proxy, const std::string &extra) {
    BlackHole probe;
    int sip = probe.port;
    std::ofstream(m_dir + "/Fenwa.ini")
        << "[general]\nUsername=alice\nDisplayName=Alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" << proxy
        << "\nPassword=secret\n"
        << "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=" << sip
        << "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" << (sip + 2) % 60000 + 1024 << "\n"
        << "[STUN]\nForceFirewallType=0\n"
        << "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n" << extra;
  }

  void StartPhone() {
    std::ofstream(m_dir + "/oss.ini") << "[/dev/dsp]\nplayback=" << m_dir << "/speaker.wav\n";
    // The only browser on the path records its arguments and stays open.
    mkdir((m_dir + "/bin").c_str(), 0700);
    std::ofstream(m_dir + "/bin/x-www-browser")
        << "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> '" << m_dir
        << "/browser_args'\necho $$ > '" << m_dir << "/browser_pid'\nexec sleep 20\n";
    chmod((m_dir + "/bin/x-www-browser").c_str(), 0700);
    ASSERT_TRUE(m_phone.Start({m_dir + "/fenwa"}, m_dir + "/run.log",
                              {"HOME=" + m_dir + "/home", "DISPLAY=" + g_display, "G_SLICE=always-malloc",
                               "QOR_FAKE_OSS=" + m_dir + "/oss.ini", "PATH=" + m_dir + "/bin:/usr/bin:/bin"}));
    std::string found;
    ASSERT_TRUE(WaitFor(
        [&] {
          return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Fenwa$"}, &found) == 0 && !found.empty();
        },
        40000))
        << Log();
    m_window = found.substr(0, found.find('\n'));
    Tool({"xdotool", "mousemove", "1000", "760"});
  }

  std::string m_dir, m_window;
  fenwa_rig::Child m_phone;
};

TEST_F(SkinWindow, IdlePictureMasksAndHeldToggleKey) {
  BlackHole registrar;
  ASSERT_GT(registrar.port, 0);
  WriteIni(registrar.port,
           "[settings]\nUseAlternativeColour=1\nMicrophoneLevel=60\nSpeakerLevel=150\n"
           "[question]\nhref=\"http://127.0.0.1/a'; touch $HOME/pwned; '\"\n");
  StartPhone();
  if (HasFatalFailure())
    return;

  // At rest the window is the generator's composition of the same pictures:
  // the orange overlay, the keyed codec buttons over it, the knobs where the
  // settings put them. Display texts and the cut-away corners are free.
  const Picture golden = Picture::Load(FENWA_TEST_DATA "/ui/phone_idle_orange.png");
  ASSERT_EQ(golden.w, 275);
  long differing = -1;
  std::string first;
  bool matched = WaitFor(
      [&] {
        Picture shot = Shot("idle");
        if (shot.w != golden.w || shot.h != golden.h)
          return false;
        differing = 0;
        for (int y = 0; y < golden.h; ++y)
          for (int x = 0; x < golden.w; ++x) {
            const uint8_t *g = golden.At(x, y);
            if (g[0] == 255 && g[1] == 0 && g[2] == 255)
              continue;
            if (memcmp(g, shot.At(x, y), 3) != 0 && differing++ == 0)
              first = std::to_string(x) + "," + std::to_string(y);
          }
        return differing == 0;
      },
      20000);
  EXPECT_TRUE(matched) << differing << " pixels differ from the golden picture, first at " << first
                       << "; see idle.png\n"
                       << Log();

  // The window's shape is the shape picture's non-white pixels, rectangle by
  // rectangle as the X server reports them.
  {
    const Picture cut = Picture::Resource(201);
    ASSERT_EQ(cut.w, 275);
    Display *x = XOpenDisplay(g_display.c_str());
    ASSERT_NE(x, nullptr);
    int count = 0, ordering = 0;
    XRectangle *rects =
        XShapeGetRectangles(x, Window(strtoul(m_window.c_str(), nullptr, 10)), ShapeBounding, &count, &ordering);
    std::vector<char> covered(size_t(cut.w) * size_t(cut.h), 0);
    for (int r = 0; r < count; ++r)
      for (int j = rects[r].y; j < rects[r].y + rects[r].height && j < cut.h; ++j)
        for (int i = rects[r].x; i < rects[r].x + rects[r].width && i < cut.w; ++i)
          if (i >= 0 && j >= 0)
            covered[size_t(j) * size_t(cut.w) + size_t(i)] = 1;
    if (rects)
      XFree(rects);
    XCloseDisplay(x);
    EXPECT_GT(count, 2) << "the window is not shaped";
    long wrong = 0;
    for (int y = 0; y < cut.h; ++y)
      for (int x = 0; x < cut.w; ++x) {
        const uint8_t *p = cut.At(x, y);
        bool inside = !(p[0] == 255 && p[1] == 255 && p[2] == 255);
        wrong += inside != bool(covered[size_t(y) * size_t(cut.w) + size_t(x)]);
      }
    EXPECT_EQ(wrong, 0) << "pixels where the window shape and the shape picture differ";
  }

  // A click on the 5 key's rectangle where its hot-spot mask is white presses
  // nothing; one in its middle types one 5, a second one another 5: the dark
  // ink of the digits text doubles.
  const int digitsX = 14, digitsY = 68;
  auto ink = [&](const Picture &p) {
    long n = 0;
    for (int y = digitsY; y < digitsY + 16; ++y)
      for (int x = digitsX; x < digitsX + 247; ++x)
        n += p.At(x, y)[0] + p.At(x, y)[1] + p.At(x, y)[2] < 3 * 100;
    return n;
  };
  const long inkBefore = ink(Settled("digits_before"));
  Click(56, 208);
  Click(56 + 22, 208 + 14);
  long inkOne = 0, inkTwo = 0;
  ASSERT_TRUE(WaitFor([&] { return ink(Shot("digits_one")) != inkBefore; }, 10000)) << Log();
  inkOne = ink(Settled("digits_one"));
  Click(56 + 22, 208 + 14);
  EXPECT_TRUE(WaitFor([&] { return ink(Shot("digits_two")) > inkOne; }, 10000)) << Log();
  inkTwo = ink(Settled("digits_two"));
  EXPECT_GT(inkOne, 10);
  EXPECT_GE(inkTwo * 10, inkOne * 19) << "ink of the first 5: " << inkOne << ", of both: " << inkTwo
                                      << " (did the corner click type a digit?)";
  EXPECT_LE(inkTwo * 10, inkOne * 21) << "ink of the first 5: " << inkOne << ", of both: " << inkTwo;

  // F11 held for 1.5 s repeats some twenty times; mute toggles once per hold:
  // down after odd holds, up after even ones. (Were every repeat a toggle,
  // each hold would end either way.)
  const int muteX = 188, muteY = 240;
  const Picture muteUp = Picture::Resource(180), muteDown = Picture::Resource(125);
  ASSERT_EQ(muteUp.w, 32);
  ASSERT_EQ(Settled("mute_0").Differ(muteUp, muteX, muteY), 0);
  Tool({"xdotool", "windowfocus", "--sync", m_window});
  for (int hold = 1; hold <= 4; ++hold) {
    Tool({"xdotool", "keydown", "F11"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Tool({"xdotool", "keyup", "F11"});
    Picture after = Settled("mute_" + std::to_string(hold));
    const Picture &want = hold % 2 ? muteDown : muteUp;
    EXPECT_EQ(after.Differ(want, muteX, muteY), 0) << "hold " << hold << ": the mute key is "
                                                   << (after.Differ(muteUp, muteX, muteY) == 0 ? "up" : "not up");
  }

  // Links: the question link carries a shell command and is refused; the web
  // link (fixed by the built-in settings) goes to the browser as one argument,
  // and the phone keeps working while the browser stays open.
  Click(200 + 10, 4 + 7);
  Click(75 + 20, 28 + 6);
  ASSERT_TRUE(WaitFor([&] { return fenwa_rig::Slurp(m_dir + "/browser_pid").size() > 0; }, 10000)) << Log();
  EXPECT_EQ(fenwa_rig::Slurp(m_dir + "/browser_args"), "argc=1\nhttps://www.example.com/fenwa/\n");
  struct stat st;
  EXPECT_NE(stat((m_dir + "/home/pwned").c_str(), &st), 0);
  Click(56 + 22, 208 + 14);
  EXPECT_TRUE(WaitFor([&] { return ink(Shot("digits_three")) > inkTwo; }, 10000))
      << "the phone stopped while the browser runs\n"
      << Log();
}

// sipp as registrar and callee: every REGISTER gets 200, every INVITE is
// answered, every BYE gets 200 (until the test stops sipp).
const char kRegistrarAndCallee[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar and callee">
  <recv request="REGISTER" optional="true" next="register"/>
  <recv request="INVITE"/>
  <send><![CDATA[

      SIP/2.0 180 Ringing
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]far[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
  <send retrans="500"><![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]far[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:[local_ip]:[local_port]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio [auto_media_port] RTP/AVP 0

    ]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send next="done"><![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
  <label id="register"/>
  <send><![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]reg[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      [last_Contact:];expires=3600
      Content-Length: 0

    ]]></send>
  <label id="done"/>
</scenario>
)";

// A call to sipp hung up by the phone brings a balance reply that tries to
// change settings: the balance shows and nothing is stored. A second call:
// hiding keeps it up; closing while sipp answers nothing ends in bounded time.
TEST_F(SkinWindow, BalanceAfterACallHidingWithACallAndABoundedClose) {
  if (!xvfb_tools::HaveTool("sipp") || !xvfb_tools::HaveTool("python3"))
    GTEST_SKIP() << "sipp or python3 is not installed";
  std::ofstream(m_dir + "/scenario.xml") << kRegistrarAndCallee;
  int sippPort = 0;
  {
    BlackHole probe;
    sippPort = probe.port;
  }
  fenwa_rig::Child sipp;
  const std::string sippLog = m_dir + "/sipp_messages.log";
  ASSERT_TRUE(sipp.Start({"/usr/bin/sipp", "-sf", m_dir + "/scenario.xml", "-i", "127.0.0.1", "-p",
                          std::to_string(sippPort), "-nostdin", "-trace_msg", "-message_file", sippLog},
                         m_dir + "/sipp.log", {"HOME=" + m_dir}));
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
  auto sippSaw = [&](const std::string &what) {
    std::string log = fenwa_rig::Slurp(sippLog);
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
      ++n;
    return n;
  };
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

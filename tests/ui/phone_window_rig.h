// The phone program under a private X server for the window tests: its
// settings, start, pictures of its window, clicks, and pictures read back
// from PNG files and from the built-in resources.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.h"
#include "portability/resource.h"
#include "xvfb_tools.h"

namespace phone_window {


using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

inline std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { g_display = m_server.Start(); }
  void TearDown() override { m_server.Stop(); }

 private:
  xvfb_tools::XvfbServer m_server;
};
inline ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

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

class PhoneWindowRig : public ::testing::Test {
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

}  // namespace phone_window

// The phone program under a private X server for the window tests: its
// settings, start, pictures of its window, clicks, and pictures read back
// from PNG files and from the built-in resources.
//
// The screen is 1024x768; a test program that needs more defines
// PHONE_WINDOW_SCREEN ("WxHxD") before including this.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.h"
#include "phone_run.h"
#include "portability/resource.h"
#include "xvfb_tools.h"

#ifndef PHONE_WINDOW_SCREEN
#define PHONE_WINDOW_SCREEN "1024x768x24"
#endif

namespace phone_window {


using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

inline std::string g_display;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { g_display = m_server.Start({}, PHONE_WINDOW_SCREEN); }
  void TearDown() override { m_server.Stop(); }

 private:
  xvfb_tools::XvfbServer m_server;
};
inline ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

// Runs an X tool against the private display.
inline int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0)
      env.push_back(*e);
  env.push_back("DISPLAY=" + g_display);
  return RunTool(argv, out, false, &env);
}

// The first visible window `xdotool search --onlyvisible <how>` finds within
// ms, or empty; also empty at once when `gone` says the program that would
// show it has ended.
inline std::string FindWindow(const std::vector<std::string> &how, int ms,
                              const std::function<bool()> &gone = nullptr) {
  std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), how.begin(), how.end());
  std::string found;
  bool ended = false;
  WaitFor(
      [&] {
        if (Tool(argv, &found) == 0 && !found.empty())
          return true;
        found.clear();
        ended = gone && gone();
        return ended;
      },
      ms);
  return ended ? std::string() : found.substr(0, found.find('\n'));
}

// Differing pixels of two picture files as ImageMagick counts them; -1 when
// it printed nothing.
inline long Difference(const std::string &a, const std::string &b) {
  std::string out;
  RunTool({"sh", "-c", "compare -metric AE '" + a + "' '" + b + "' null: 2>&1"}, &out);
  return out.empty() ? -1 : strtol(out.c_str(), nullptr, 10);
}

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
    for (const std::string &tool : m_needs)
      if (!xvfb_tools::HaveTool(tool.c_str()))
        GTEST_SKIP() << tool << " is not installed";
    std::string tmpl = std::string("/tmp/fenwa_") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    m_dir = tmpl;
    m_home = m_dir + "/home";
    mkdir(m_home.c_str(), 0700);
    ASSERT_EQ(RunTool({"cp", FENWA_BINARY, m_dir + "/fenwa"}), 0);
  }
  void TearDown() override {
    m_phone.Stop(SIGKILL);
    pid_t browser = atoi(fenwa_rig::Slurp(m_dir + "/browser_pid").c_str());
    if (browser > 0)
      kill(browser, SIGKILL);
    if (!m_dir.empty() && !HasFailure() && !getenv("FENWA_KEEP_TEST_DIR"))
      RunTool({"rm", "-rf", m_dir});
    else if (!m_dir.empty())
      printf("pictures and log kept in %s\n", m_dir.c_str());
  }

  // More tools the test cannot do without (call from the constructor).
  void Need(const std::vector<std::string> &tools) { m_needs.insert(m_needs.end(), tools.begin(), tools.end()); }

  int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) { return phone_window::Tool(argv, out); }

  Picture Shot(const std::string &name) {
    std::string path = m_dir + "/" + name + ".png";
    if (Tool({"import", "-window", m_window, path}) != 0)
      return Picture();
    return Picture::Load(path);
  }

  // The window, or the crop "WxH+X+Y" of it, saved as name.png; its path.
  // *saved tells whether import took it.
  std::string ShotFile(const std::string &name, const std::string &crop = "", bool *saved = nullptr) {
    std::string path = m_dir + "/" + name + ".png";
    std::vector<std::string> argv = {"import", "-window", m_window};
    if (!crop.empty()) {
      argv.push_back("-crop");
      argv.push_back(crop);
    }
    argv.push_back(path);
    bool ok = Tool(argv) == 0;
    if (saved)
      *saved = ok;
    return path;
  }

  // A click that leaves the pointer where it clicked.
  void Press(int x, int y) {
    Tool({"xdotool", "mousemove", "--window", m_window, std::to_string(x), std::to_string(y), "click", "1"});
  }

  void Click(int x, int y) {
    Press(x, y);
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
    std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(proxy) << phone_run::LoopbackHostsIni(probe.port)
                                        << phone_run::kWizardShown << extra;
  }

  // Starts the program (`command`, the copy in the test's directory when
  // empty) with an emulated sound card (or none, m_noSoundDevice), the
  // recording browser, and `env` added to its environment; its output goes
  // to run.log.
  void Launch(std::vector<std::string> command = {}, const std::vector<std::string> &env = {}) {
    m_lastCommand = command;
    m_lastEnv = env;
    if (command.empty())
      command = {m_dir + "/fenwa"};
    // An empty emulator configuration: no node answers, and the real
    // devices stay out of reach.
    std::ofstream oss(m_dir + "/oss.ini");
    if (!m_noSoundDevice)
      oss << "[/dev/dsp]\nplayback=" << m_dir << "/speaker.wav\n" << m_ossExtra;
    oss.close();
    // The only browser on the path records its arguments and stays open.
    mkdir((m_dir + "/bin").c_str(), 0700);
    std::ofstream(m_dir + "/bin/x-www-browser")
        << "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> '" << m_dir
        << "/browser_args'\necho $$ > '" << m_dir << "/browser_pid'\nexec sleep 20\n";
    chmod((m_dir + "/bin/x-www-browser").c_str(), 0700);
    std::vector<std::string> vars = {"HOME=" + m_home, "DISPLAY=" + g_display, "G_SLICE=always-malloc",
                                     "QOR_FAKE_OSS=" + m_dir + "/oss.ini", "PATH=" + m_dir + "/bin:/usr/bin:/bin"};
    vars.insert(vars.end(), env.begin(), env.end());
    ASSERT_TRUE(m_phone.Start(command, m_dir + "/run.log", vars));
  }

  // Waits for the phone's window, by its title or by the process, and keeps
  // its id; the pointer then leaves it.
  // A program that could not open the display (the server did not take it
  // in time) is started once more; one that ended otherwise fails at once.
  void AwaitWindow(bool byPid = false, int ms = 40000) {
    for (int attempt = 0;; ++attempt) {
      int status = 0;
      bool ended = false;
      m_window = FindWindow(byPid ? std::vector<std::string>{"--pid", std::to_string(m_phone.Pid())}
                                  : std::vector<std::string>{"--name", "^Fenwa$"},
                            ms, [&] { return ended = m_phone.Ended(&status); });
      if (!m_window.empty())
        break;
      if (ended && attempt == 0 && Log().find("Failed to initialize GTK") != std::string::npos) {
        printf("the program could not open %s (%s); starting it again\n", g_display.c_str(),
               xvfb_tools::ServerAnswers(atoi(g_display.c_str() + 1), 5000) ? "the server answers now"
                                                                              : "the server does not answer");
        std::rename((m_dir + "/run.log").c_str(), (m_dir + "/run-first.log").c_str());
        ASSERT_NO_FATAL_FAILURE(Launch(m_lastCommand, m_lastEnv));
        continue;
      }
      FAIL() << (ended ? "the program ended (status " + std::to_string(status) + ") before its window showed\n"
                       : std::string("no window\n"))
             << Log();
    }
    Tool({"xdotool", "mousemove", "1000", "760"});
  }

  // Starts the program, waits until its window has painted (pointer motion
  // and keys count only then) and gives it the keyboard.
  void LaunchPainted(const std::vector<std::string> &env = {}) {
    Launch({}, env);
    ASSERT_NO_FATAL_FAILURE(AwaitWindow(true));
    std::string blank = m_dir + "/blank.png";
    Tool({"convert", "-size", "275x379", "xc:black", blank});
    ASSERT_TRUE(WaitFor([&] { return Difference(blank, ShotFile("first")) > 1000; }, 20000)) << Log();
    Tool({"xdotool", "windowfocus", m_window});
  }

  void StartPhone() {
    Launch();
    if (!HasFatalFailure())
      AwaitWindow();
  }

  std::string m_dir, m_home, m_window;
  // More keys for the emulated sound card's /dev/dsp (a microphone file).
  std::string m_ossExtra;
  // The emulated system has no sound device at all.
  bool m_noSoundDevice = false;
  std::vector<std::string> m_needs = {"xdotool", "import"};
  std::vector<std::string> m_lastCommand, m_lastEnv;
  fenwa_rig::Child m_phone;
};

}  // namespace phone_window

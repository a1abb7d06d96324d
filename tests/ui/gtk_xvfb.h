// The window layer in the test's own process on a private Xvfb: the server
// and the layer's GUI thread start in a test environment (before any other
// thread), and the layer's messages are pumped on the test's thread.
//
// A test program registers one environment:
//   ::testing::Environment *const g_env =
//       ::testing::AddGlobalTestEnvironment(new gtk_xvfb::Environment("ui_x_test", ...));
// and skips its GUI cases with GTK_XVFB_NEED_X() when there is no display.
#pragma once

#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <gtk/gtk.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "portability/msgqueue.h"
#include "portability/startup.h"
#include "portability/sync.h"
#include "portability/window.h"
#include "xvfb_tools.h"

namespace gtk_xvfb {

inline xvfb_tools::XvfbServer g_server;
// The display is up and the window layer runs on it.
inline bool g_haveX = false;

inline gboolean QuitLoop(gpointer) {
  if (gtk_main_level() > 0)
    gtk_main_quit();
  return FALSE;
}

class Environment : public ::testing::Environment {
 public:
  // `program` names the process to the window layer; without `tool` on the
  // path no server starts; `ready` runs once the display is set, before the
  // layer starts (an emulated sound card, a settings store).
  explicit Environment(const char *program, const char *tool = nullptr, std::function<void()> ready = {},
                       std::vector<std::string> serverArgs = {}, const char *screen = "1024x768x24")
      : m_program(program), m_tool(tool), m_ready(std::move(ready)), m_args(std::move(serverArgs)),
        m_screen(screen) {}

  void SetUp() override {
    if (m_tool && !xvfb_tools::HaveTool(m_tool))
      return;
    const std::string display = g_server.Start(m_args, m_screen);
    if (display.empty())
      return;
    setenv("DISPLAY", display.c_str(), 1);
    if (m_ready)
      m_ready();
    m_argv[0] = &m_program[0];
    InitUnix(1, m_argv);
    g_haveX = true;
  }
  void TearDown() override {
    if (!g_haveX)
      return;
    gdk_threads_add_idle(QuitLoop, nullptr);
    WaitForSingleObject(g_hGtkThread, 5000);
    g_server.Stop();
  }

 private:
  std::string m_program;
  const char *m_tool;
  std::function<void()> m_ready;
  std::vector<std::string> m_args;
  const char *m_screen;
  char *m_argv[2] = {nullptr, nullptr};
};

// Dispatches this thread's messages until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()> &done, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > end)
      return false;
    usleep(5000);
  }
}

}  // namespace gtk_xvfb

#define GTK_XVFB_NEED_X()                                                  \
  do {                                                                     \
    if (!gtk_xvfb::g_haveX)                                                \
      GTEST_SKIP() << "Xvfb or an X tool the test needs is not installed"; \
  } while (0)

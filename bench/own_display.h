// A GUI benchmark draws to an X server of its own, so that its figures do not
// depend on a desktop's server and it runs on a machine without one. Call
// before anything starts a thread (the server is forked).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "tests/xvfb_tools.h"

namespace own_display {
inline xvfb_tools::XvfbServer *g_server = nullptr;
// At exit, after the toolkit's own exit handlers (registered later, run
// earlier) have let go of the display.
inline void StopServer() { delete g_server; }
}  // namespace own_display

// Points DISPLAY at a private Xvfb that lives until the process exits;
// without Xvfb, the display the benchmark was given (if any) is used. False
// when there is none.
inline bool UseOwnDisplay(const char *screen = "1280x1024x24") {
  own_display::g_server = new xvfb_tools::XvfbServer;
  atexit(own_display::StopServer);
  const std::string display = own_display::g_server->Start({}, screen);
  if (!display.empty()) {
    setenv("DISPLAY", display.c_str(), 1);
    return true;
  }
  const char *given = getenv("DISPLAY");
  if (given && *given) {
    fprintf(stderr, "no Xvfb: drawing to the given display %s\n", given);
    return true;
  }
  fprintf(stderr, "no Xvfb and no display\n");
  return false;
}

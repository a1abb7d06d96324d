// Browser launch: the URL travels as one argument of the browser's argument
// vector, so no character of it is ever read by a shell; the browser is left
// running on its own (GLib reaps it through an intermediate process).

#include "portability/shell.h"

#include "portability/weburl.h"

#include <glib.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

bool ShellUrlAcceptable(const char *url) { return WebUrlHasRfc3986Form(url, true); }

namespace {
// The browser gets a session of its own, so closing the phone's terminal or
// ending its session leaves it open, and no signal blocked by the phone's
// threads stays blocked in it.
void StartOwnSession(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
}
}  // namespace

BOOL ShellStartBrowser(const char *url) {
  static const char *const kBrowsers[] = {"mozilla-firefox", "mozilla-firebird", "mozilla",
                                          "opera",           "konqueror",        "x-www-browser"};
  for (const char *browser : kBrowsers) {
    gchar *argv[] = {const_cast<gchar *>(browser), const_cast<gchar *>(url), nullptr};
    GError *error = nullptr;
    gboolean started = g_spawn_async(nullptr, argv, nullptr,
                                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                 G_SPAWN_STDERR_TO_DEV_NULL),
                                     StartOwnSession, nullptr, nullptr, &error);
    if (error)
      g_error_free(error);
    if (started)
      return 1;
  }
  return 0;
}

BOOL ShellExecuteEx(LPSHELLEXECUTEINFO info) {
  if (!info || !info->lpVerb || strcasecmp(info->lpVerb, "open") != 0 || !ShellUrlAcceptable(info->lpFile))
    return 0;
  return ShellStartBrowser(info->lpFile);
}

BOOL ShellOpenLocalFile(const char *path) {
  if (!path || path[0] != '/' || !g_file_test(path, G_FILE_TEST_IS_REGULAR))
    return 0;
  gchar *url = g_filename_to_uri(path, nullptr, nullptr);
  if (!url)
    return 0;
  BOOL started = ShellStartBrowser(url);
  g_free(url);
  return started;
}


INT_PTR PropertySheet(const void *) { return 0; }
BOOL PropSheet_SetCurSelByID(HWND, int) { return 0; }
BOOL PropSheet_PressButton(HWND, int) { return 0; }
HWND PropSheet_GetCurrentPageHwnd(HWND) { return nullptr; }
void PropSheet_SetWizButtons(HWND, DWORD) {}

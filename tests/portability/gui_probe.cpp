// A small program for the start-up and exit tests: starts the layer, makes a
// main window and leaves through exit() (or a return from main) without
// destroying it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/vsstring.h"
#include "portability/startup.h"
#include "portability/wave.h"
#include "portability/window.h"
#include "sip/message/sipcontact.h"

static LRESULT Proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

int main(int argc, char **argv) {
  InitUnix(argc, argv);
  if (argc > 1 && strcmp(argv[1], "locale") == 0) {
    // Numbers after start-up, whatever locale the environment named.
    CVsString number;
    number.Format("%.1f", 0.5);
    CQorContact contact;
    const char *cursor = "<sip:bob@h1>;q=0.8";
    bool valid = false;
    contact.ParseFrom(cursor, valid);
    CVsString printed = contact.Print();
    fprintf(stderr, "%s %s\n", static_cast<const char *>(number), static_cast<const char *>(printed));
    exit(0);
  }
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "QorSIPClientWndProcClass";
  RegisterClassEx(&wc);
  HWND main = CreateWindowEx(0, "QorSIPClientWndProcClass", "probe", WS_VISIBLE, 10, 10, 50, 40,
                             nullptr, nullptr, nullptr, nullptr);
  if (argc > 1 && strcmp(argv[1], "return") == 0)
    return 0;
  if (argc > 1 && strcmp(argv[1], "destroy") == 0) {
    // Destroying the main window ends the GTK thread and tells the audio threads.
    DestroyWindow(main);
    if (WaitForSingleObject(g_hGtkThread, 5000) != WAIT_OBJECT_0 || bUnixQuitting.load() != 1)
      return 3;
  }
  exit(0);
}

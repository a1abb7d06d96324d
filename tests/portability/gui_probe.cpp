// A small program for the start-up and exit tests: starts the layer, makes a
// main window and leaves through exit() (or a return from main) without
// destroying it.
#include <cstdlib>
#include <cstring>

#include "portability/startup.h"
#include "portability/window.h"

static LRESULT Proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

int main(int argc, char **argv) {
  InitUnix(argc, argv);
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "QorSIPClientWndProcClass";
  RegisterClassEx(&wc);
  CreateWindowEx(0, "QorSIPClientWndProcClass", "probe", WS_VISIBLE, 10, 10, 50, 40, nullptr,
                 nullptr, nullptr, nullptr);
  if (argc > 1 && strcmp(argv[1], "return") == 0)
    return 0;
  exit(0);
}

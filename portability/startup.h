// Start-up of the layer: GTK on its own thread, the hidden top-level window,
// the splash screen, the stay-on-top request and the panic exit.
#pragma once

#include "portability/gdi.h"
#include "portability/panic.h"
#include "portability/sync.h"
#include "portability/win32types.h"

typedef struct _GtkWidget GtkWidget;

extern GtkWidget *g_pHiddenToplevel;
extern HANDLE g_hGtkThread;

// Ends the process through UnixPanic on any failure.
int InitUnix(int argc, char **argv);
// The same without GTK and without a display: threads, the registry and
// sound; windows then carry messages but show nothing (WindowLayerHasGtk
// is false). For a phone run headless as a service or in a container.
int InitUnixWithoutToolkit();
// Body of the GTK thread.
DWORD ProcessEvents(void *unused);
// Run at process exit: quits the GTK main loop, waits a bounded time for the
// GTK thread, then writes the registry file.
BOOL ShutdownUnix();
void ShowSplashScreen(const RECT *where, const RECT *unused);
void HideSplashScreen();
// Asks the window manager to keep the top-level above others; caller holds the GDK lock.
void UnixStayOnTop(GtkWidget *toplevel);
// Ends the GTK main loop from any thread, also before the loop has started.
void UnixQuitMainLoop();
// How long ShutdownUnix waits for the GTK thread.
#define GTK_THREAD_JOIN_MS 2000u

// Module-wide helpers that every component may call: the connection server
// that owns the components' sockets, the headless flag, array copies and the
// built-in INI resources.
#pragma once

#include "net/vsconnection.h"
#include "portability/gdi.h"
#include "portability/win32types.h"

#include <cstdint>

// The process's connection server (5003 buckets); the application module
// starts it before the components start and stops it after they stop.
CVsConnectionServer *QorGetConnectionServer();

// Run without showing the main window.
bool QorIsRunningHeadless();
void QorSwitchToHeadless();
void QorSwitchToVisible();

// A new array with a copy of n items; null for a null source or n = 0.
unsigned char *QorDup(const unsigned char *source, uint32_t n);
short *QorDup(const short *source, uint32_t n);

// A copy of the built-in resource of type "INI" with that id, in a new array
// one byte longer than the resource and zero-filled (so a text ends with a
// NUL); its length without that byte through length when given. Null when
// the resource is missing or empty.
unsigned char *QorLoadByteArrayResource(WORD id, DWORD *length);

// Draws the bitmap at (x, y) of the context, letting the destination show
// where the bitmap has the key colour; the bitmap is left as it was. The
// second context and the other bitmap are not used. True.
bool QorDrawTransparentBitmap2(HDC dc, HDC unused, HBITMAP bitmap, HBITMAP other, int x, int y, COLORREF key);
// The same picture made with masks and raster operations between contexts;
// true when every copy succeeded.
bool QorDrawTransparentBitmap(HDC dc, HBITMAP bitmap, int x, int y, COLORREF key);

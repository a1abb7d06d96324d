// The built-in resources: XPM bitmaps and icons, raw texts and sounds, Glade
// descriptions, found by their 16-bit id.
#pragma once

#include "portability/gdi.h"
#include "portability/win32types.h"

#define RC_KIND_RAW 1u
#define RC_KIND_CURSOR 2u
#define RC_KIND_ICON 3u
#define RC_KIND_BITMAP 4u
#define RC_KIND_GLADE 5u

struct TResourceRow {
  WORD id;
  const void *data;
  DWORD size;
  DWORD kind;
};
typedef TResourceRow *HRSRC;
typedef HANDLE HGLOBAL;

// Ends with a row of id 0.
extern TResourceRow g_tResourceMap[];

#define MAKEINTRESOURCE(i) ((LPCSTR)(ULONG_PTR)(WORD)(i))

// Raw, cursor and Glade rows carry no content until their owner hands it in
// (before the first lookup); false for an id without such a row.
bool SetRawResource(WORD id, const void *data, DWORD size);

HRSRC FindResource(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC row);
LPVOID LockResource(HGLOBAL row);
DWORD SizeofResource(HMODULE module, HRSRC row);
HBITMAP LoadBitmap(HINSTANCE module, LPCSTR name);
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitCount, const void *bits);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HICON LoadIcon(HINSTANCE module, LPCSTR name);
BOOL DestroyIcon(HICON icon);
HCURSOR LoadCursor(HINSTANCE module, LPCSTR name);
int LoadString(HINSTANCE module, UINT id, LPSTR buffer, int size);
HMODULE GetModuleHandle(LPCSTR name);
HMODULE LoadLibrary(LPCSTR name);
BOOL FreeLibrary(HMODULE module);
void *GetProcAddress(HMODULE module, LPCSTR name);
DWORD GetModuleFileName(HMODULE module, LPSTR buffer, DWORD size);

// A new pixel buffer from the XPM image of a bitmap or icon row, or null.
// Caller holds the GDK lock.
GdkPixbuf *PixbufFromResource(const TResourceRow *row);

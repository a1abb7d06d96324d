// Device contexts, drawing objects and blits over GdkPixbuf pixel buffers.
//
// Every pixel buffer of the layer is RGB with alpha, 8 bits per sample. Pixel
// buffers are shared with the GTK thread (a window repaints from its back
// buffer on expose), so every touch of pixels happens under the GDK lock.
#pragma once

#include "portability/msgqueue.h"
#include "portability/sync.h"
#include "portability/win32types.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GdkRegion GdkRegion;
typedef struct _PangoFontDescription PangoFontDescription;

typedef DWORD COLORREF;
typedef HANDLE HDC;
typedef HANDLE HGDIOBJ;
typedef HANDLE HBITMAP;
typedef HANDLE HBRUSH;
typedef HANDLE HFONT;
typedef HANDLE HRGN;
typedef HANDLE HICON;
typedef HANDLE HPALETTE;
typedef HANDLE HCURSOR;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HMENU;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | (((WORD)((BYTE)(g))) << 8) | (((DWORD)((BYTE)(b))) << 16)))
#define GetRValue(c) ((BYTE)((c)&0xFF))
#define GetGValue(c) ((BYTE)(((c) >> 8) & 0xFF))
#define GetBValue(c) ((BYTE)(((c) >> 16) & 0xFF))

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *LPSIZE;

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
} BITMAP, *LPBITMAP;

typedef struct tagPAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;

#define SRCCOPY 0x00CC0020u
#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u
#define SRCINVERT 0x00660046u
#define NOTSRCCOPY 0x00330008u

#define TRANSPARENT 1
#define OPAQUE 2
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define FW_NORMAL 400
#define FW_BOLD 700

// ---- Drawing objects -------------------------------------------------------------

// Base of the drawing objects. It derives from CHandle so that every handle of
// the layer can be tested for its kind in one way; CloseHandle leaves it alone.
class CObject : public CHandle {
 public:
  ~CObject() override = default;
  BOOL Close() override { return 0; }
};

class CBitmap : public CObject {
 public:
  ~CBitmap() override;
  // Replaces the pixels (the old buffer is released); caller holds the GDK lock.
  void Adopt(GdkPixbuf *pixbuf);

  GdkPixbuf *m_pPixbuf = nullptr;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
};

class CIcon : public CObject {
 public:
  ~CIcon() override;
  GdkPixbuf *m_pPixbuf = nullptr;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
};

class CRegion : public CObject {
 public:
  ~CRegion() override;
  GdkRegion *m_pRegion = nullptr;
};

class CFont : public CObject {
 public:
  ~CFont() override;
  PangoFontDescription *m_pDesc = nullptr;
};

class CBrush : public CObject {
 public:
  COLORREF m_crColor = 0;
};

class CWindow;

class CDeviceContext : public CHandle {
 public:
  BOOL Close() override { return 0; }

  CWindow *m_pOwner = nullptr;
  CBitmap *m_pBitmap = nullptr;
  CFont *m_pFont = nullptr;
  CBrush *m_pBrush = nullptr;
  DWORD m_bWindowContext = 0;
  COLORREF m_crText = 0;
  COLORREF m_crBk = 0;
  BYTE m_bTransparent = 0;
};

extern CFont g_cStockFont;
extern CBrush g_cStockBrush;
extern CBitmap g_cStockBitmap;

// Kind tests: null for a null handle or one of another kind.
CBitmap *AsBitmap(HANDLE h);
CIcon *AsIcon(HANDLE h);
CRegion *AsRegion(HANDLE h);
CFont *AsFont(HANDLE h);
CBrush *AsBrush(HANDLE h);
CDeviceContext *AsDC(HANDLE h);

// A new blank RGBA buffer (all bytes 0), or null for a size GDK refuses;
// caller holds the GDK lock.
GdkPixbuf *NewPixbuf(int width, int height);

// ---- Device contexts -------------------------------------------------------------

HDC GetWindowDC(HANDLE hwnd);
HDC GetDC(HANDLE hwnd);
HDC CreateCompatibleDC(HDC dc);
int ReleaseDC(HANDLE hwnd, HDC dc);
// Frees a memory device context (not its selected objects); 0 for a window's.
BOOL DeleteDC(HDC dc);
HDC BeginPaint(HANDLE hwnd, LPPAINTSTRUCT ps);
BOOL EndPaint(HANDLE hwnd, const PAINTSTRUCT *ps);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, UINT kind);
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ GetStockObject(int index);
HBRUSH CreateSolidBrush(COLORREF color);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                 DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCSTR face);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
// Fills a BITMAP for a bitmap; size is sizeof(BITMAP), or 24 for a record
// without the bits pointer. Bits per pixel is channels x bits per sample.
int GetObject(HGDIOBJ object, int size, LPVOID out);

// ---- Drawing ----------------------------------------------------------------------

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int swidth,
                int sheight, DWORD rop);
// Draws the bitmap at (x, y) of the device context's bitmap; pixels of the key
// colour leave the destination as it was. The bitmap itself is not changed.
void UnixDrawTransparentBitmap(HDC dst, HBITMAP bitmap, int unused, int x, int y, COLORREF key);
int FillRect(HDC dc, const RECT *rect, HBRUSH brush);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH brush,
                UINT flags);
// Combines the source rectangle at (sx, sy) into the destination at (x, y),
// pixel by pixel, clipped to both bitmaps. Caller holds the GDK lock.
void CombinePixels(CDeviceContext *src, CDeviceContext *dst, DWORD rop, int x, int y, int width,
                   int height, int sx, int sy);

int FrameRect(HDC dc, const RECT *rect, HBRUSH brush);
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL background);
UINT RealizePalette(HDC dc);
int SetMapMode(HDC dc, int mode);
int GetMapMode(HDC dc);
BOOL DPtoLP(HDC dc, LPPOINT points, int count);

// Text output with Pango, window regions, and device-independent bits.
#pragma once

#include "portability/gdi.h"
#include "portability/win32types.h"

typedef struct tagTEXTMETRIC {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  BYTE tmFirstChar;
  BYTE tmLastChar;
  BYTE tmDefaultChar;
  BYTE tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
} TEXTMETRIC, *LPTEXTMETRIC;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

static_assert(sizeof(BITMAPINFOHEADER) == 40, "the DIB header is 40 bytes");

#define DT_CENTER 0x01u
#define DT_RIGHT 0x02u
#define DT_VCENTER 0x04u
#define DT_BOTTOM 0x08u
#define DT_WORDBREAK 0x10u
#define DT_SINGLELINE 0x20u
#define DT_NOPREFIX 0x800u

#define DIB_RGB_COLORS 0u
#define BI_RGB 0u
#define RGN_DIFF 3
#define RGN_OR 2
#define COMPLEXREGION 3
#define RGN_ERROR (-1)

BOOL GetTextExtentPoint32(HDC dc, LPCSTR text, int length, LPSIZE size);
BOOL TextOut(HDC dc, int x, int y, LPCSTR text, int length);
// The format's DT_CENTER, DT_RIGHT, DT_VCENTER, DT_BOTTOM and DT_WORDBREAK
// place the text; the other flags are not acted on.
int DrawText(HDC dc, LPCSTR text, int length, LPRECT rect, UINT format);
// Fills height, ascent, descent and average width from the font's metrics.
BOOL GetTextMetrics(HDC dc, LPTEXTMETRIC metrics);

HRGN CreateRectRgn(int left, int top, int right, int bottom);
int CombineRgn(HRGN dst, HRGN src1, HRGN src2, int mode);
HRGN CreateRgnFromBitmap(HBITMAP bitmap, COLORREF key);
GdkRegion *region_create_from_pixbuf(GdkPixbuf *pixbuf, COLORREF key);
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);

// Rows of 3 (24-bit) bytes blue, green, red, padded to 4 bytes; bottom row
// first for a positive height, top row first for a negative one. The header
// must describe the bitmap; only the requested lines are written.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info,
              UINT usage);
// The same layout, 24 or 32 bits a pixel (the fourth byte is not used).
int SetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, const void *bits,
              const BITMAPINFO *info, UINT usage);
// Bytes of one DIB row: width x bits, rounded up to 4 bytes; 0 when too large.
size_t DibStride(LONG width, WORD bitCount);

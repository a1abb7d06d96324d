// Device contexts, drawing objects and blits.
//
// Every pixel operation is clipped to the bitmaps it touches before it walks a
// single pixel: coordinates come from skin files and callers and are not
// trusted to fit.

#include "portability/gdi.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pango.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "portability/window.h"

// Emulates GDI device contexts, bitmaps, brushes, fonts and blits on top of GDK pixbufs. Handles
// are CHandle-derived objects that the As* helpers recover by dynamic_cast. A context holds the
// bitmap, font and brush chosen through SelectObject, and blits read and write those bitmaps'
// 8-bit RGB or RGBA buffers through TPixels views. A blit to a window context that has no bitmap
// of its own lands in the window's back buffer m_back and is then drawn to the GDK window, while
// memory blits enlarge their target bitmap as needed. The three stock objects stand in for
// "nothing selected": SelectObject returns them in place of a null previous selection, and
// DeleteObject never frees them.
CFont g_cStockFont;
CBrush g_cStockBrush;
CBitmap g_cStockBitmap;

namespace {

// Created on the first GetWindowDC(nullptr) and never freed. It is flagged as a window context so
// that ReleaseDC and DeleteDC refuse to delete it.
CDeviceContext *g_pScreenDC = nullptr;
std::once_flag g_screenOnce;

// Larger bitmaps than this are refused rather than allocated.
constexpr int64_t kMaxSide = 32767;
// A blit grows its bitmap no further than this a side: blit coordinates come from
// skins, and one bad number must not claim gigabytes.
constexpr int64_t kMaxGrowSide = 4096;

// A non-owning view of a pixbuf's buffer. At does no bounds check, so callers clip first. The
// offset is computed in size_t: with stride 400 and 4 channels, pixel (3, 2) is at 2*400 + 3*4 =
// 812.
struct TPixels {
  guchar *data = nullptr;
  int width = 0, height = 0, stride = 0, channels = 0;
  bool Valid() const { return data && width > 0 && height > 0; }
  guchar *At(int x, int y) const { return data + size_t(y) * size_t(stride) + size_t(x) * size_t(channels); }
};

// Gives an invalid (empty) view for a null pixbuf or one whose samples are not 8 bits, so every
// caller tests Valid before walking pixels.
TPixels PixelsOf(GdkPixbuf *pb) {
  TPixels p;
  if (!pb || gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return p;
  p.data = gdk_pixbuf_get_pixels(pb);
  p.width = gdk_pixbuf_get_width(pb);
  p.height = gdk_pixbuf_get_height(pb);
  p.stride = gdk_pixbuf_get_rowstride(pb);
  p.channels = gdk_pixbuf_get_n_channels(pb);
  return p;
}

// Clips a w x h rectangle placed at (x, y) in the destination and (sx, sy) in
// the source to both; false when nothing is left.
bool ClipPair(int dstW, int dstH, int srcW, int srcH, int64_t *x, int64_t *y, int64_t *w,
              int64_t *h, int64_t *sx, int64_t *sy) {
  if (*w <= 0 || *h <= 0)
    return false;
  // Moves the start right until both x and sx are non-negative, then cuts the width to what
  // remains in both images. Example: x=-5, sx=2, w=20 gives x=0, sx=7, w=15; with dstW=10 and
  // srcW=30 the width ends as min(15, 10, 23) = 10.
  int64_t shift = std::max<int64_t>({0, -*x, -*sx});
  *x += shift, *sx += shift, *w -= shift;
  shift = std::max<int64_t>({0, -*y, -*sy});
  *y += shift, *sy += shift, *h -= shift;
  *w = std::min({*w, int64_t(dstW) - *x, int64_t(srcW) - *sx});
  *h = std::min({*h, int64_t(dstH) - *y, int64_t(srcH) - *sy});
  return *w > 0 && *h > 0;
}

// Both pixels must already lie inside their buffers. Alpha is copied only between two RGBA
// buffers; a 3-channel source makes the pixel opaque, and a 3-channel destination has no alpha to
// write.
void CopyPixel(const TPixels &src, int sx, int sy, const TPixels &dst, int x, int y) {
  const guchar *s = src.At(sx, sy);
  guchar *d = dst.At(x, y);
  d[0] = s[0], d[1] = s[1], d[2] = s[2];
  if (dst.channels == 4)
    d[3] = src.channels == 4 ? s[3] : 255;
}

// Copies a rectangle that lies inside both buffers.
void CopyRect(const TPixels &src, int sx, int sy, const TPixels &dst, int x, int y, int w, int h) {
  for (int j = 0; j < h; ++j) {
    // When both buffers are RGBA, a whole row is one memcpy of w*4 bytes; any other channel mix
    // converts pixel by pixel.
    if (src.channels == 4 && dst.channels == 4) {
      memcpy(dst.At(x, y + j), src.At(sx, sy + j), size_t(w) * 4);
      continue;
    }
    for (int i = 0; i < w; ++i)
      CopyPixel(src, sx + i, sy + j, dst, x + i, y + j);
  }
}

// Grows the bitmap so that it holds (needW x needH), keeping its pixels; it
// never shrinks. False when the size is refused or cannot be allocated; a side
// that has to grow is refused past kMaxGrowSide.
bool GrowBitmap(CBitmap *bmp, int64_t needW, int64_t needH) {
  // A bitmap without a pixbuf counts as 0 x 0, so any positive need allocates one. Each side is
  // the larger of old and needed: a 100x50 bitmap asked for 120x40 becomes 120x50.
  const int64_t oldW = bmp->m_pPixbuf ? bmp->m_nWidth : 0, oldH = bmp->m_pPixbuf ? bmp->m_nHeight : 0;
  int64_t w = std::max<int64_t>(oldW, needW);
  int64_t h = std::max<int64_t>(oldH, needH);
  if (bmp->m_pPixbuf && w == bmp->m_nWidth && h == bmp->m_nHeight)
    return true;
  // The 4096 cap applies only to a side that must grow. A 5000-wide bitmap asked for 10 keeps its
  // 5000, which passes because it does not exceed oldW.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || (w > oldW && w > kMaxGrowSide) ||
      (h > oldH && h > kMaxGrowSide))
    return false;
  GdkPixbuf *fresh = NewPixbuf(int(w), int(h));
  if (!fresh)
    return false;
  // Old pixels go to the top-left corner; the added area stays transparent black from NewPixbuf.
  if (bmp->m_pPixbuf) {
    TPixels src = PixelsOf(bmp->m_pPixbuf), dst = PixelsOf(fresh);
    CopyRect(src, 0, 0, dst, 0, 0, src.width, src.height);
  }
  // Adopt releases the old pixbuf and refreshes the cached size. It takes no GDK lock itself; both
  // callers here already hold it.
  bmp->Adopt(fresh);
  return true;
}

// DeleteObject uses this to leave the three stock objects alone.
bool IsStock(HANDLE h) { return h == &g_cStockFont || h == &g_cStockBrush || h == &g_cStockBitmap; }

// The bitmap a memory blit draws into: none for the stock placeholder, which
// only stands for "no bitmap" after a caller selects it back.
CBitmap *DrawableBitmap(CDeviceContext *dc) {
  if (!dc || !dc->m_pBitmap || dc->m_pBitmap == &g_cStockBitmap)
    return nullptr;
  return dc->m_pBitmap;
}

// Defined with the blit helpers below and used by BeginPaint. It returns the realized window's
// width and writes its height, both 0 when there is no GDK window.
int WindowWidth(GtkWidget *w, int *height);

}  // namespace

// ---- Objects -------------------------------------------------------------------------

CBitmap::~CBitmap() {
  // Takes the GDK lock itself because a bitmap may be deleted outside it, as StretchBlt does.
  if (m_pPixbuf) {
    gdk_threads_enter();
    g_object_unref(m_pPixbuf);
    gdk_threads_leave();
  }
}

void CBitmap::Adopt(GdkPixbuf *pixbuf) {
  if (m_pPixbuf)
    g_object_unref(m_pPixbuf);
  m_pPixbuf = pixbuf;
  // The cached size follows the pixbuf and is 0 x 0 when the pixbuf is null.
  m_nWidth = pixbuf ? gdk_pixbuf_get_width(pixbuf) : 0;
  m_nHeight = pixbuf ? gdk_pixbuf_get_height(pixbuf) : 0;
}

CIcon::~CIcon() {
  if (m_pPixbuf) {
    gdk_threads_enter();
    g_object_unref(m_pPixbuf);
    gdk_threads_leave();
  }
}

CRegion::~CRegion() {
  if (m_pRegion)
    gdk_region_destroy(m_pRegion);
}

CFont::~CFont() {
  if (m_pDesc)
    pango_font_description_free(m_pDesc);
}

// Each helper returns null for a null handle or for a handle of another kind, which is how every
// entry point rejects a wrong handle. The HANDLE must point to a CHandle.
CBitmap *AsBitmap(HANDLE h) { return h ? dynamic_cast<CBitmap *>(static_cast<CHandle *>(h)) : nullptr; }
CIcon *AsIcon(HANDLE h) { return h ? dynamic_cast<CIcon *>(static_cast<CHandle *>(h)) : nullptr; }
CRegion *AsRegion(HANDLE h) { return h ? dynamic_cast<CRegion *>(static_cast<CHandle *>(h)) : nullptr; }
CFont *AsFont(HANDLE h) { return h ? dynamic_cast<CFont *>(static_cast<CHandle *>(h)) : nullptr; }
CBrush *AsBrush(HANDLE h) { return h ? dynamic_cast<CBrush *>(static_cast<CHandle *>(h)) : nullptr; }
CDeviceContext *AsDC(HANDLE h) {
  return h ? dynamic_cast<CDeviceContext *>(static_cast<CHandle *>(h)) : nullptr;
}

// New bitmaps are 8-bit RGBA filled with 0 (transparent black). Sides outside 1..kMaxSide give
// null.
GdkPixbuf *NewPixbuf(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    return nullptr;
  GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (pb)
    gdk_pixbuf_fill(pb, 0);
  return pb;
}

// ---- Device contexts -----------------------------------------------------------------

HDC GetWindowDC(HANDLE hwnd) {
  if (!hwnd) {
    // call_once makes the lazy creation safe when several threads ask at the same time.
    std::call_once(g_screenOnce, [] {
      g_pScreenDC = new CDeviceContext();
      g_pScreenDC->m_bWindowContext = 1;
    });
    return g_pScreenDC;
  }
  // The window's embedded context is not allocated, so it must never be deleted; its
  // m_bWindowContext flag keeps ReleaseDC and DeleteDC from doing so.
  CWindow *win = AsWindow(hwnd);
  return win ? &win->m_dc : nullptr;
}

HDC GetDC(HANDLE hwnd) { return GetWindowDC(hwnd); }

HDC CreateCompatibleDC(HDC) { return new CDeviceContext(); }

int ReleaseDC(HANDLE hwnd, HDC hdc) {
  CDeviceContext *dc = AsDC(hdc);
  // Window and screen contexts are refused. Any other context is deleted only when a window is
  // named; with a null hwnd the call returns 1 and frees nothing.
  if (!dc || dc->m_bWindowContext)
    return 0;
  if (hwnd)
    delete dc;
  return 1;
}

BOOL DeleteDC(HDC hdc) {
  CDeviceContext *dc = AsDC(hdc);
  if (!dc || dc->m_bWindowContext)
    return 0;
  delete dc;
  return 1;
}

HDC BeginPaint(HANDLE hwnd, LPPAINTSTRUCT ps) {
  CWindow *win = AsWindow(hwnd);
  if (!win || !ps)
    return nullptr;
  // The paint area is always the whole window, and nothing is erased first.
  ps->hdc = &win->m_dc;
  ps->fErase = 0;
  int h = 0;
  gdk_threads_enter();
  int w = WindowWidth(win->m_pWidget, &h);
  gdk_threads_leave();
  ps->rcPaint = RECT{0, 0, w, h};
  return &win->m_dc;
}

BOOL EndPaint(HANDLE hwnd, const PAINTSTRUCT *ps) {
  if (ps && hwnd) {
    CDeviceContext *dc = AsDC(ps->hdc);
    // BeginPaint hands out the window's own context, so in the usual pairing EndPaint frees
    // nothing.
    if (dc && !dc->m_bWindowContext)
      delete dc;
  }
  return 1;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  CDeviceContext *dc = AsDC(hdc);
  if (!dc || !object)
    return nullptr;
  if (CBitmap *b = AsBitmap(object)) {
    CBitmap *old = dc->m_pBitmap;
    dc->m_pBitmap = b;
    // The previous selection comes back, or the stock placeholder when there was none, so a caller
    // can select it back. A context holding the stock bitmap then has no drawable bitmap.
    return old ? old : &g_cStockBitmap;
  }
  if (CFont *f = AsFont(object)) {
    CFont *old = dc->m_pFont;
    dc->m_pFont = f;
    return old ? old : &g_cStockFont;
  }
  if (CBrush *br = AsBrush(object)) {
    CBrush *old = dc->m_pBrush;
    dc->m_pBrush = br;
    return old ? old : &g_cStockBrush;
  }
  // Regions, icons and other kinds cannot be selected: the context is unchanged and the result is
  // null.
  return nullptr;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT kind) {
  CDeviceContext *dc = AsDC(hdc);
  if (!dc)
    return nullptr;
  if (kind == OBJ_FONT)
    return dc->m_pFont;
  if (kind == OBJ_BITMAP)
    return dc->m_pBitmap;
  return nullptr;
}

BOOL DeleteObject(HGDIOBJ object) {
  if (!object || IsStock(object))
    return 1;
  CHandle *h = static_cast<CHandle *>(object);
  // Only CObject-derived handles are deleted; anything else is ignored, and the result is 1 either
  // way.
  if (dynamic_cast<CObject *>(h))
    delete h;
  return 1;
}

// No stock objects are handed out: every index gives null.
HGDIOBJ GetStockObject(int) { return nullptr; }

HBRUSH CreateSolidBrush(COLORREF color) {
  CBrush *b = new CBrush();
  b->m_crColor = color;
  return b;
}

HFONT CreateFont(int, int, int, int, int weight, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                 DWORD, LPCSTR face) {
  // Only the face and weight matter. "Courier New" maps to Monospace, "Arial" or "Arial Black" to
  // Sans, anything else to Serif, and the size is always 10. Example: Arial with FW_BOLD gives
  // "Sans bold 10".
  const char *family = "Serif ";
  if (face && strcasecmp(face, "Courier New") == 0)
    family = "Monospace ";
  else if (face && (strcasecmp(face, "Arial") == 0 || strcasecmp(face, "Arial Black") == 0))
    family = "Sans ";
  char text[64];
  snprintf(text, sizeof text, "%s%s10", family, weight == FW_BOLD ? "bold " : "");
  CFont *f = new CFont();
  gdk_threads_enter();
  f->m_pDesc = pango_font_description_from_string(text);
  gdk_threads_leave();
  return f;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  CDeviceContext *dc = AsDC(hdc);
  if (!dc)
    return 0;
  COLORREF old = dc->m_crText;
  dc->m_crText = color;
  return old;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
  CDeviceContext *dc = AsDC(hdc);
  if (!dc)
    return 0;
  COLORREF old = dc->m_crBk;
  dc->m_crBk = color;
  return old;
}

int SetBkMode(HDC hdc, int mode) {
  CDeviceContext *dc = AsDC(hdc);
  // Without a context the reported previous mode is OPAQUE.
  if (!dc)
    return OPAQUE;
  // Any mode other than TRANSPARENT is stored as opaque.
  int old = dc->m_bTransparent ? TRANSPARENT : OPAQUE;
  dc->m_bTransparent = mode == TRANSPARENT ? 1 : 0;
  return old;
}

int GetObject(HGDIOBJ object, int size, LPVOID out) {
  CBitmap *b = AsBitmap(object);
  if (!b || !out)
    return 0;
  // The 24-byte form is the record without its bits pointer.
  constexpr int kShort = 24;
  // Only the full record size or the 24-byte size is accepted, and the return value is that size.
  if (size != int(sizeof(BITMAP)) && size != kShort)
    return 0;
  BITMAP *bm = static_cast<BITMAP *>(out);
  bm->bmWidth = b->m_nWidth;
  bm->bmHeight = b->m_nHeight;
  bm->bmPlanes = 1;
  gdk_threads_enter();
  if (b->m_pPixbuf) {
    bm->bmWidthBytes = gdk_pixbuf_get_rowstride(b->m_pPixbuf);
    // Bits per pixel are channels times bits per sample, for example 4 * 8 = 32. A bitmap without
    // pixels reports 32 with a row size of 0.
    bm->bmBitsPixel = WORD(gdk_pixbuf_get_n_channels(b->m_pPixbuf) * gdk_pixbuf_get_bits_per_sample(b->m_pPixbuf));
  } else {
    bm->bmWidthBytes = 0;
    bm->bmBitsPixel = 32;
  }
  gdk_threads_leave();
  return size;
}

// ---- Blits ---------------------------------------------------------------------------

namespace {

// Reads the current size of the GDK window behind the widget.
int WindowWidth(GtkWidget *w, int *height) {
  *height = 0;
  if (!w || !w->window)
    return 0;
  gint ww = 0, hh = 0;
  gdk_drawable_get_size(w->window, &ww, &hh);
  *height = hh;
  return ww;
}

// A blit to a window: the back buffer keeps at least the window's size and
// every picture blitted so far; the window shows the changed area at once.
BOOL BlitToWindow(CWindow *win, int64_t x, int64_t y, int64_t w, int64_t h, CBitmap *srcBmp,
                  int64_t sx, int64_t sy) {
  // Returns 1 whenever the widget and source pixels exist, even if the back buffer cannot grow or
  // clipping leaves nothing to draw.
  BOOL result = 0;
  gdk_threads_enter();
  GtkWidget *widget = win->m_pWidget;
  if (widget && srcBmp->m_pPixbuf) {
    result = 1;
    // The width is limited by the source only. A negative result (sx past the edge) falls back to
    // the window size in needW and needH.
    w = std::min(w, int64_t(srcBmp->m_nWidth) - sx);
    h = std::min(h, int64_t(srcBmp->m_nHeight) - sy);
    int winH = 0;
    int winW = WindowWidth(widget, &winH);
    // Example: a 200x100 window blitted at x=150 with w=100 needs a 250-wide back buffer. Growing
    // to that keeps the whole picture for later repaints, though the window shows only 200
    // columns.
    int64_t needW = std::max<int64_t>(winW, w > 0 ? x + w : 0);
    int64_t needH = std::max<int64_t>(winH, h > 0 ? y + h : 0);
    // At least 1x1, so an unrealized window with a zero size does not make GrowBitmap refuse.
    if (GrowBitmap(&win->m_back, std::max<int64_t>(needW, 1), std::max<int64_t>(needH, 1))) {
      TPixels src = PixelsOf(srcBmp->m_pPixbuf), dst = PixelsOf(win->m_back.m_pPixbuf);
      if (src.Valid() && dst.Valid() &&
          ClipPair(dst.width, dst.height, src.width, src.height, &x, &y, &w, &h, &sx, &sy)) {
        CopyRect(src, int(sx), int(sy), dst, int(x), int(y), int(w), int(h));
        // The back buffer is updated even when the window is not realized; only the on-screen copy
        // is skipped.
        if (widget->window) {
          gdk_draw_pixbuf(widget->window, nullptr, win->m_back.m_pPixbuf, int(x), int(y), int(x),
                          int(y), int(w), int(h), GDK_RGB_DITHER_NORMAL, 0, 0);
          gdk_display_flush(gdk_drawable_get_display(widget->window));
        }
      }
      // Marked valid once the buffer could be sized, even when clipping left nothing to copy.
      win->m_bBackValid.store(1);
    }
  }
  gdk_threads_leave();
  return result;
}

// Example of the edge rule: with a 10-wide source, sx=8 and w=5 read columns 8, 9, 9, 9, 9. Valid
// views guarantee both source sides are at least 1, which the clamp range needs.
void CopyClampedSource(const TPixels &src, const TPixels &dst, int64_t x, int64_t y, int64_t w,
                       int64_t h, int64_t sx, int64_t sy) {
  // Destination clip only; source coordinates beyond the edge take the edge pixels.
  int64_t i0 = std::max<int64_t>(0, -x), j0 = std::max<int64_t>(0, -y);
  int64_t i1 = std::min<int64_t>(w, dst.width - x), j1 = std::min<int64_t>(h, dst.height - y);
  for (int64_t j = j0; j < j1; ++j) {
    int cy = int(std::clamp<int64_t>(sy + j, 0, src.height - 1));
    for (int64_t i = i0; i < i1; ++i) {
      int cx = int(std::clamp<int64_t>(sx + i, 0, src.width - 1));
      CopyPixel(src, cx, cy, dst, int(x + i), int(y + j));
    }
  }
}

}  // namespace

// Applies a raster operation byte by byte to every channel, alpha included, over the area clipped
// to both bitmaps. Both bitmaps need the same channel count; an operation outside the four handled
// ones leaves the destination unchanged.
void CombinePixels(CDeviceContext *srcDC, CDeviceContext *dstDC, DWORD rop, int x, int y,
                   int width, int height, int sx, int sy) {
  CBitmap *sb = srcDC ? srcDC->m_pBitmap : nullptr;
  CBitmap *db = DrawableBitmap(dstDC);
  if (!sb || !db)
    return;
  TPixels src = PixelsOf(sb->m_pPixbuf), dst = PixelsOf(db->m_pPixbuf);
  if (!src.Valid() || !dst.Valid() || src.channels != dst.channels)
    return;
  int64_t X = x, Y = y, W = width, H = height, SX = sx, SY = sy;
  if (!ClipPair(dst.width, dst.height, src.width, src.height, &X, &Y, &W, &H, &SX, &SY))
    return;
  // Same buffer: work from a copy so that overlapping areas read the old pixels.
  GdkPixbuf *copy = nullptr;
  // Source and destination share one buffer: reading from a copy keeps overlapping areas from
  // reading pixels already changed. If the copy fails, nothing is drawn.
  if (sb->m_pPixbuf == db->m_pPixbuf) {
    copy = gdk_pixbuf_copy(sb->m_pPixbuf);
    if (!copy)
      return;
    src = PixelsOf(copy);
  }
  const size_t n = size_t(src.channels);
  for (int64_t j = 0; j < H; ++j) {
    for (int64_t i = 0; i < W; ++i) {
      const guchar *s = src.At(int(SX + i), int(SY + j));
      guchar *d = dst.At(int(X + i), int(Y + j));
      for (size_t c = 0; c < n; ++c) {
        switch (rop) {
          case SRCAND: d[c] &= s[c]; break;
          case SRCPAINT: d[c] |= s[c]; break;
          case SRCINVERT: d[c] ^= s[c]; break;
          // Alpha is inverted too, so an opaque source byte of 255 writes 0.
          case NOTSRCCOPY: d[c] = guchar(~s[c]); break;
          default: break;
        }
      }
    }
  }
  if (copy)
    g_object_unref(copy);
}

BOOL BitBlt(HDC hdst, int x, int y, int width, int height, HDC hsrc, int sx, int sy, DWORD rop) {
  CDeviceContext *dst = AsDC(hdst);
  CDeviceContext *src = AsDC(hsrc);
  if (!dst)
    return 0;
  CBitmap *srcBmp = src ? DrawableBitmap(src) : nullptr;
  // A window context without a bitmap of its own sends the blit to the window's back buffer, where
  // rop is ignored and pixels are always copied.
  if (dst->m_pOwner && !DrawableBitmap(dst)) {
    if (!srcBmp)
      return 0;
    return BlitToWindow(dst->m_pOwner, x, y, width, height, srcBmp, sx, sy);
  }
  CBitmap *dstBmp = DrawableBitmap(dst);
  if (!dstBmp)
    return 0;
  gdk_threads_enter();
  bool grown = true;
  // The destination grows to reach x+width and y+height before the source is checked: a 100x100
  // bitmap blitted at x=90 with width 20 becomes 110 wide, even if the call then fails for lack of
  // a source.
  if (!dstBmp->m_pPixbuf || dstBmp->m_nWidth < int64_t(x) + width ||
      dstBmp->m_nHeight < int64_t(y) + height)
    grown = GrowBitmap(dstBmp, int64_t(x) + width, int64_t(y) + height);
  if (!grown || !srcBmp || !srcBmp->m_pPixbuf) {
    gdk_threads_leave();
    return 0;
  }
  // SRCCOPY clips to the destination only and repeats the source's edge pixels; the other
  // operations clip to both bitmaps.
  if (rop == SRCCOPY) {
    TPixels s = PixelsOf(srcBmp->m_pPixbuf), d = PixelsOf(dstBmp->m_pPixbuf);
    GdkPixbuf *copy = nullptr;
    // If the copy cannot be made, the blit reads its own buffer directly.
    if (srcBmp == dstBmp && (copy = gdk_pixbuf_copy(srcBmp->m_pPixbuf)) != nullptr)
      s = PixelsOf(copy);
    if (s.Valid() && d.Valid() && width > 0 && height > 0)
      CopyClampedSource(s, d, x, y, width, height, sx, sy);
    if (copy)
      g_object_unref(copy);
  } else if (rop == SRCAND || rop == SRCPAINT || rop == SRCINVERT || rop == NOTSRCCOPY) {
    CombinePixels(src, dst, rop, x, y, width, height, sx, sy);
  }
  gdk_threads_leave();
  // Unhandled raster operations draw nothing but still report success.
  return 1;
}

// Scales the source rectangle into a temporary width x height bitmap, then hands it to BitBlt at
// source (0, 0) with the same rop, so window and memory destinations both work.
BOOL StretchBlt(HDC hdst, int x, int y, int width, int height, HDC hsrc, int sx, int sy,
                int swidth, int sheight, DWORD rop) {
  CDeviceContext *src = AsDC(hsrc);
  CBitmap *srcBmp = src ? DrawableBitmap(src) : nullptr;
  if (!AsDC(hdst) || !srcBmp || width <= 0 || height <= 0)
    return 0;
  CDeviceContext tmp;
  CBitmap *tmpBmp = new CBitmap();
  gdk_threads_enter();
  int64_t SX = sx, SY = sy, SW = swidth, SH = sheight;
  // A negative source origin is trimmed from the rectangle: sx=-4 with swidth=20 becomes SX=0,
  // SW=16. The rectangle is then cut to the bitmap's size.
  if (SX < 0)
    SW += SX, SX = 0;
  if (SY < 0)
    SH += SY, SY = 0;
  SW = std::min<int64_t>(SW, int64_t(srcBmp->m_nWidth) - SX);
  SH = std::min<int64_t>(SH, int64_t(srcBmp->m_nHeight) - SY);
  GdkPixbuf *scaled = NewPixbuf(width, height);
  GdkPixbuf *sub = nullptr;
  // The sub-pixbuf shares the source's pixels, so the scale reads them without a copy.
  if (scaled && srcBmp->m_pPixbuf && SW > 0 && SH > 0)
    sub = gdk_pixbuf_new_subpixbuf(srcBmp->m_pPixbuf, int(SX), int(SY), int(SW), int(SH));
  if (!sub) {
    if (scaled)
      g_object_unref(scaled);
    gdk_threads_leave();
    delete tmpBmp;
    return 0;
  }
  // The scale factors map the whole rectangle onto the target, for example 200 / 50 = 4.0 across.
  // A zero-offset scale fills scaled from its top-left corner.
  gdk_pixbuf_scale(sub, scaled, 0, 0, width, height, 0, 0, double(width) / double(SW),
                   double(height) / double(SH), GDK_INTERP_HYPER);
  g_object_unref(sub);
  tmpBmp->Adopt(scaled);
  gdk_threads_leave();
  tmp.m_pBitmap = tmpBmp;
  BOOL result = BitBlt(hdst, x, y, width, height, &tmp, 0, 0, rop);
  delete tmpBmp;
  return result;
}

// Copies the whole bitmap to (x, y), clipped to the destination, skipping each pixel whose RGB
// equals the key exactly. Source alpha is copied, not blended, and the third argument is ignored.
void UnixDrawTransparentBitmap(HDC hdst, HBITMAP hbmp, int, int x, int y, COLORREF key) {
  CDeviceContext *dst = AsDC(hdst);
  CBitmap *bmp = AsBitmap(hbmp);
  CBitmap *dstBmp = DrawableBitmap(dst);
  if (!bmp || !dstBmp)
    return;
  gdk_threads_enter();
  TPixels s = PixelsOf(bmp->m_pPixbuf), d = PixelsOf(dstBmp->m_pPixbuf);
  GdkPixbuf *copy = nullptr;
  if (bmp == dstBmp && (copy = gdk_pixbuf_copy(bmp->m_pPixbuf)) != nullptr)
    s = PixelsOf(copy);
  int64_t X = x, Y = y, W = s.width, H = s.height, SX = 0, SY = 0;
  if (s.Valid() && d.Valid() && ClipPair(d.width, d.height, s.width, s.height, &X, &Y, &W, &H, &SX, &SY)) {
    const guchar kr = GetRValue(key), kg = GetGValue(key), kb = GetBValue(key);
    for (int64_t j = 0; j < H; ++j)
      for (int64_t i = 0; i < W; ++i) {
        const guchar *p = s.At(int(SX + i), int(SY + j));
        if (p[0] == kr && p[1] == kg && p[2] == kb)
          continue;
        CopyPixel(s, int(SX + i), int(SY + j), d, int(X + i), int(Y + j));
      }
  }
  if (copy)
    g_object_unref(copy);
  gdk_threads_leave();
}

// Right and bottom are exclusive: {5, 5, 10, 8} fills 5 x 3 pixels. Filled pixels become opaque.
// The result is 0 for an empty rectangle or a missing brush or bitmap, and otherwise 1 even when
// the bitmap has no pixels.
int FillRect(HDC hdc, const RECT *rect, HBRUSH hbrush) {
  CDeviceContext *dc = AsDC(hdc);
  CBrush *brush = AsBrush(hbrush);
  CBitmap *bmp = DrawableBitmap(dc);
  if (!brush || !bmp || !rect || rect->right <= rect->left || rect->bottom <= rect->top)
    return 0;
  gdk_threads_enter();
  TPixels d = PixelsOf(bmp->m_pPixbuf);
  if (d.Valid()) {
    int64_t l = std::max<int64_t>(rect->left, 0), t = std::max<int64_t>(rect->top, 0);
    int64_t r = std::min<int64_t>(rect->right, d.width), b = std::min<int64_t>(rect->bottom, d.height);
    for (int64_t j = t; j < b; ++j)
      for (int64_t i = l; i < r; ++i) {
        guchar *p = d.At(int(i), int(j));
        p[0] = GetRValue(brush->m_crColor), p[1] = GetGValue(brush->m_crColor),
        p[2] = GetBValue(brush->m_crColor);
        if (d.channels == 4)
          p[3] = 255;
      }
  }
  gdk_threads_leave();
  return 1;
}

// Alpha-blends the icon onto the selected bitmap, no larger than the icon. The flags, brush and
// step arguments are ignored, and the result is 1 even when nothing is drawn.
BOOL DrawIconEx(HDC hdc, int x, int y, HICON hicon, int width, int height, UINT, HBRUSH, UINT) {
  CDeviceContext *dc = AsDC(hdc);
  CIcon *icon = AsIcon(hicon);
  CBitmap *bmp = DrawableBitmap(dc);
  if (!icon || !bmp)
    return 1;
  gdk_threads_enter();
  TPixels s = PixelsOf(icon->m_pPixbuf), d = PixelsOf(bmp->m_pPixbuf);
  int64_t X = x, Y = y, W = std::min(width, s.width), H = std::min(height, s.height), SX = 0, SY = 0;
  if (s.Valid() && d.Valid() && ClipPair(d.width, d.height, s.width, s.height, &X, &Y, &W, &H, &SX, &SY)) {
    for (int64_t j = 0; j < H; ++j)
      for (int64_t i = 0; i < W; ++i) {
        const guchar *p = s.At(int(SX + i), int(SY + j));
        guchar *q = d.At(int(X + i), int(Y + j));
        unsigned a = s.channels == 4 ? p[3] : 255;
        for (int c = 0; c < 3; ++c)
          q[c] = guchar((p[c] * a + q[c] * (255 - a) + 127) / 255);
        if (d.channels == 4)
          q[3] = guchar(a + (q[3] * (255 - a) + 127) / 255);
      }
  }
  gdk_threads_leave();
  return 1;
}

// These report failure or zero and change nothing.
int FrameRect(HDC, const RECT *, HBRUSH) { return 0; }
HPALETTE SelectPalette(HDC, HPALETTE, BOOL) { return nullptr; }
UINT RealizePalette(HDC) { return 0; }
int SetMapMode(HDC, int) { return 0; }
int GetMapMode(HDC) { return 0; }
BOOL DPtoLP(HDC, LPPOINT, int) { return 0; }

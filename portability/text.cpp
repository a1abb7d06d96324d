// Text output with Pango, window regions and device-independent bits.

#include "portability/text.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "portability/startup.h"
#include "portability/window.h"

namespace {

// Draws and measures text with Pango on GTK, builds window shape regions, and copies
// device-independent bitmap rows into and out of a GdkPixbuf. Handles are turned into their
// device-context, bitmap and region objects. Text is laid out against the hidden toplevel widget,
// and DrawText renders into an off-screen pixmap the size of its rectangle before copying the
// pixels back into the selected pixbuf. Every step that touches GDK or pixel data runs between
// gdk_threads_enter and gdk_threads_leave, and each early exit inside that span leaves the lock
// first. Sides above kMaxSide are refused, which bounds pixmap and DIB row sizes.
constexpr int64_t kMaxSide = 32767;

// Null when there is no DC, no selected bitmap, the stock bitmap, or a bitmap without pixel data,
// so DrawText never writes into the stock bitmap.
CBitmap *TargetBitmap(CDeviceContext *dc) {
  if (!dc || !dc->m_pBitmap || dc->m_pBitmap == &g_cStockBitmap || !dc->m_pBitmap->m_pPixbuf)
    return nullptr;
  return dc->m_pBitmap;
}

PangoFontDescription *FontOf(CDeviceContext *dc) {
  return dc && dc->m_pFont ? dc->m_pFont->m_pDesc : nullptr;
}

// Scales each 8-bit channel to GDK's 16-bit range by 257, so 0 stays 0 and 255 becomes 65535.
GdkColor ColorOf(COLORREF c) {
  return GdkColor{0, guint16(GetRValue(c) * 257), guint16(GetGValue(c) * 257), guint16(GetBValue(c) * 257)};
}

// Bitmap pixels of the DIB scan line 'line' (0 = first row in the buffer).
int ImageRow(LONG height, UINT line) {
  return height > 0 ? int(height - 1 - LONG(line)) : int(line);
}

// The magnitude is taken in 64 bits so that negating the most negative LONG cannot overflow.
bool HeaderMatches(const BITMAPINFOHEADER &h, const CBitmap *bmp) {
  return h.biPlanes == 1 && h.biCompression == BI_RGB && h.biWidth == bmp->m_nWidth &&
         h.biHeight != 0 && (h.biHeight > 0 ? h.biHeight : -int64_t(h.biHeight)) == bmp->m_nHeight;
}

}  // namespace

// ---- Text ------------------------------------------------------------------------------

BOOL GetTextExtentPoint32(HDC hdc, LPCSTR text, int length, LPSIZE size) {
  CDeviceContext *dc = AsDC(hdc);
  PangoFontDescription *font = FontOf(dc);
  // A missing font or argument still returns 1 but leaves size untouched, so TextOut's zeroed SIZE
  // stays 0 by 0.
  if (!font || !text || !size || length < 0 || !g_pHiddenToplevel)
    return 1;
  // Measures only up to the first NUL within length bytes.
  int n = int(strnlen(text, size_t(length)));
  gdk_threads_enter();
  PangoLayout *layout = gtk_widget_create_pango_layout(g_pHiddenToplevel, nullptr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, n);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  gdk_threads_leave();
  size->cx = w;
  size->cy = h;
  return 1;
}

BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int length) {
  SIZE s{0, 0};
  GetTextExtentPoint32(hdc, text, length, &s);
  // The rectangle is exactly the measured extent. When measuring fails, for example for a negative
  // length, it is empty and DrawText returns 0.
  RECT r{x, y, x + s.cx, y + s.cy};
  return DrawText(hdc, text, length, &r, 0) != 0 ? 1 : 0;
}

int DrawText(HDC hdc, LPCSTR text, int length, LPRECT rect, UINT format) {
  CDeviceContext *dc = AsDC(hdc);
  CBitmap *bmp = TargetBitmap(dc);
  PangoFontDescription *font = FontOf(dc);
  if (length == 0 || !text || !bmp || !font || !rect || !g_pHiddenToplevel)
    return 0;
  // The sides are computed in 64 bits so that right minus left cannot overflow int.
  int64_t w = int64_t(rect->right) - rect->left, h = int64_t(rect->bottom) - rect->top;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide)
    return 0;
  // A negative length means NUL-terminated text; otherwise the text stops at the first NUL within
  // length.
  int n = length < 0 ? int(strlen(text)) : int(strnlen(text, size_t(length)));
  const int left = rect->left, top = rect->top;

  gdk_threads_enter();
  GdkPixbuf *pb = bmp->m_pPixbuf;
  const int bw = gdk_pixbuf_get_width(pb), bh = gdk_pixbuf_get_height(pb);
  // A rectangle reaching outside the bitmap draws nothing, not even its inside part.
  if (left < 0 || top < 0 || left + w > bw || top + h > bh) {
    gdk_threads_leave();
    return 0;
  }
  // The pixmap needs the hidden toplevel to be realized; depth -1 takes that window's depth.
  GdkPixmap *pixmap = g_pHiddenToplevel->window
                          ? gdk_pixmap_new(g_pHiddenToplevel->window, int(w), int(h), -1)
                          : nullptr;
  if (!pixmap) {
    gdk_threads_leave();
    return 0;
  }
  GdkGC *gc = gdk_gc_new(pixmap);
  PangoLayout *layout = gtk_widget_create_pango_layout(g_pHiddenToplevel, nullptr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, n);
  // Word break wraps at the rectangle's width; centring and right alignment
  // place each line, vertical centring the whole block.
  if (format & DT_WORDBREAK) {
    // Pango widths are in Pango units, PANGO_SCALE to a pixel, so a 100-pixel rectangle gives 100
    // * PANGO_SCALE.
    pango_layout_set_width(layout, int(w) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, (format & DT_CENTER) ? PANGO_ALIGN_CENTER
                                       : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                             : PANGO_ALIGN_LEFT);
  }
  int textWidth = 0, textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  // Without word break the offsets are set by hand. With w = 100 and text 60 wide, DT_CENTER gives
  // dx = 20 and DT_RIGHT gives 40, and wider text gives a negative offset that the pixmap clips.
  // With word break, Pango's alignment places the lines and dx stays 0.
  int dx = 0, dy = 0;
  if (!(format & DT_WORDBREAK) && (format & DT_CENTER))
    dx = (int(w) - textWidth) / 2;
  else if (!(format & DT_WORDBREAK) && (format & DT_RIGHT))
    dx = int(w) - textWidth;
  // Vertical placement applies in both modes; DT_VCENTER wins when DT_BOTTOM is also set.
  if (format & DT_VCENTER)
    dy = (int(h) - textHeight) / 2;
  else if (format & DT_BOTTOM)
    dy = int(h) - textHeight;
  GdkColor fg = ColorOf(dc->m_crText), bg = ColorOf(dc->m_crBk);

  // The whole pixmap starts defined: the background colour, and in
  // transparent mode the bitmap's own pixels over it.
  gdk_gc_set_rgb_fg_color(gc, &bg);
  gdk_draw_rectangle(pixmap, gc, TRUE, 0, 0, int(w), int(h));
  // After the containment check above, these bounds equal the rectangle itself.
  int64_t cl = std::max<int64_t>(left, 0), ct = std::max<int64_t>(top, 0);
  int64_t cr = std::min<int64_t>(left + w, bw), cb = std::min<int64_t>(top + h, bh);
  if (dc->m_bTransparent && cr > cl && cb > ct) {
    // Only the first three channels are copied into a packed RGB pixbuf without alpha, so a
    // bitmap's alpha does not blend when it is drawn onto the pixmap.
    GdkPixbuf *opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(cr - cl), int(cb - ct));
    if (opaque) {
      const guchar *s = gdk_pixbuf_get_pixels(pb);
      guchar *d = gdk_pixbuf_get_pixels(opaque);
      int ss = gdk_pixbuf_get_rowstride(pb), ds = gdk_pixbuf_get_rowstride(opaque);
      int sn = gdk_pixbuf_get_n_channels(pb);
      for (int64_t j = ct; j < cb; ++j)
        for (int64_t i = cl; i < cr; ++i)
          memcpy(d + size_t(j - ct) * ds + size_t(i - cl) * 3, s + size_t(j) * ss + size_t(i) * sn, 3);
      gdk_draw_pixbuf(pixmap, gc, opaque, 0, 0, int(cl - left), int(ct - top), int(cr - cl),
                      int(cb - ct), GDK_RGB_DITHER_NONE, 0, 0);
      g_object_unref(opaque);
    }
  }
  // A null background lets the copied bitmap pixels show between glyphs in transparent mode.
  gdk_draw_layout_with_colors(pixmap, gc, dx, dy, layout, &fg, dc->m_bTransparent ? nullptr : &bg);

  if (cr > cl && cb > ct) {
    // Reads back only the part that lies inside the bitmap, at its offset within the pixmap.
    GdkPixbuf *shot = gdk_pixbuf_get_from_drawable(nullptr, pixmap, nullptr, int(cl - left),
                                                   int(ct - top), 0, 0, int(cr - cl), int(cb - ct));
    if (shot) {
      const guchar *s = gdk_pixbuf_get_pixels(shot);
      guchar *d = gdk_pixbuf_get_pixels(pb);
      int ss = gdk_pixbuf_get_rowstride(shot), ds = gdk_pixbuf_get_rowstride(pb);
      int sn = gdk_pixbuf_get_n_channels(shot), dn = gdk_pixbuf_get_n_channels(pb);
      for (int64_t j = ct; j < cb; ++j)
        for (int64_t i = cl; i < cr; ++i) {
          const guchar *p = s + size_t(j - ct) * ss + size_t(i - cl) * sn;
          guchar *q = d + size_t(j) * ds + size_t(i) * dn;
          q[0] = p[0], q[1] = p[1], q[2] = p[2];
          // Written pixels become fully opaque in a bitmap that has an alpha channel.
          if (dn == 4)
            q[3] = 255;
        }
      g_object_unref(shot);
    }
  }
  g_object_unref(layout);
  g_object_unref(gc);
  g_object_unref(pixmap);
  gdk_threads_leave();
  // Success returns the length exactly as given, so -1 comes back as -1, which is non-zero, and
  // TextOut counts it as success.
  return length;
}

BOOL GetTextMetrics(HDC hdc, LPTEXTMETRIC tm) {
  CDeviceContext *dc = AsDC(hdc);
  if (!dc || !tm || !g_pHiddenToplevel)
    return 0;
  // Zeroed first, so the fields not set below (leading, overhang, character range) read 0.
  memset(tm, 0, sizeof *tm);
  gdk_threads_enter();
  PangoContext *ctx = gtk_widget_get_pango_context(g_pHiddenToplevel);
  PangoFontDescription *font = FontOf(dc);
  // Without a selected font, the widget style's font is measured instead.
  if (!font)
    font = g_pHiddenToplevel->style ? g_pHiddenToplevel->style->font_desc : nullptr;
  PangoFontMetrics *m = pango_context_get_metrics(ctx, font, nullptr);
  if (m) {
    // PANGO_PIXELS rounds Pango units to whole pixels.
    tm->tmAscent = PANGO_PIXELS(pango_font_metrics_get_ascent(m));
    tm->tmDescent = PANGO_PIXELS(pango_font_metrics_get_descent(m));
    // The height is ascent plus descent, with no leading added.
    tm->tmHeight = tm->tmAscent + tm->tmDescent;
    tm->tmAveCharWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
    tm->tmMaxCharWidth = tm->tmAveCharWidth;
    tm->tmWeight = font ? LONG(pango_font_description_get_weight(font)) : FW_NORMAL;
    pango_font_metrics_unref(m);
  }
  gdk_threads_leave();
  return m ? 1 : 0;
}

// ---- Regions ----------------------------------------------------------------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  // GDK takes a width and height, so a right or bottom smaller than left or top gives a negative
  // size.
  GdkRectangle r{left, top, right - left, bottom - top};
  CRegion *rgn = new CRegion();
  gdk_threads_enter();
  rgn->m_pRegion = gdk_region_rectangle(&r);
  gdk_threads_leave();
  return rgn;
}

int CombineRgn(HRGN hdst, HRGN hsrc1, HRGN hsrc2, int mode) {
  CRegion *dst = AsRegion(hdst), *src2 = AsRegion(hsrc2);
  // Only RGN_DIFF is handled, and only when the destination is the first source, because the
  // subtraction is done in place on dst.
  if (mode != RGN_DIFF || !dst || hdst != hsrc1 || !src2 || !dst->m_pRegion || !src2->m_pRegion)
    return RGN_ERROR;
  gdk_threads_enter();
  gdk_region_subtract(dst->m_pRegion, src2->m_pRegion);
  gdk_threads_leave();
  // The result is reported as COMPLEXREGION whatever shape it has.
  return COMPLEXREGION;
}

GdkRegion *region_create_from_pixbuf(GdkPixbuf *pb, COLORREF key) {
  // Reads the first three bytes of each pixel as red, green and blue, so at least 3 channels of 8
  // bits are required.
  if (!pb || gdk_pixbuf_get_n_channels(pb) < 3 || gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return nullptr;
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  const guchar kr = GetRValue(key), kg = GetGValue(key), kb = GetBValue(key);
  GdkRegion *region = gdk_region_new();
  for (int y = 0; y < h; ++y) {
    const guchar *row = px + size_t(y) * size_t(stride);
    int x = 0;
    // Each pass skips key-coloured pixels, then adds the following run of other pixels as a
    // rectangle one pixel high. The row key, A, A, key, B gives rectangles at x 1 width 2 and at x
    // 4 width 1. Each pass advances x by at least one, so the loop ends.
    while (x < w) {
      auto isKey = [&](int i) {
        const guchar *p = row + size_t(i) * size_t(n);
        return p[0] == kr && p[1] == kg && p[2] == kb;
      };
      while (x < w && isKey(x))
        ++x;
      int start = x;
      while (x < w && !isKey(x))
        ++x;
      if (x > start) {
        GdkRectangle r{start, y, x - start, 1};
        gdk_region_union_with_rect(region, &r);
      }
    }
  }
  return region;
}

HRGN CreateRgnFromBitmap(HBITMAP hbmp, COLORREF key) {
  CBitmap *bmp = AsBitmap(hbmp);
  if (!bmp)
    return nullptr;
  gdk_threads_enter();
  GdkRegion *r = region_create_from_pixbuf(bmp->m_pPixbuf, key);
  gdk_threads_leave();
  if (!r)
    return nullptr;
  // The new CRegion takes the GdkRegion.
  CRegion *rgn = new CRegion();
  rgn->m_pRegion = r;
  return rgn;
}

int SetWindowRgn(HWND hwnd, HRGN hrgn, BOOL) {
  CRegion *rgn = AsRegion(hrgn);
  CWindow *win = AsWindow(hwnd);
  if (!rgn || !rgn->m_pRegion)
    return 0;
  gdk_threads_enter();
  // A window that is not realized yet gets no shape, yet the call still returns 1.
  if (win && win->m_pWidget && win->m_pWidget->window) {
    gdk_window_shape_combine_region(win->m_pWidget->window, rgn->m_pRegion, 0, 0);
    gdk_flush();
  }
  gdk_threads_leave();
  return 1;
}

// ---- Device-independent bits -----------------------------------------------------------

size_t DibStride(LONG width, WORD bitCount) {
  // For example, width 10 at 24 bits is 240 bits; (240 + 31) / 32 = 8 words, which is 32 bytes, so
  // 30 pixel bytes are padded by 2.
  if (width <= 0 || width > kMaxSide || bitCount == 0 || bitCount > 32)
    return 0;
  return ((size_t(width) * bitCount + 31) / 32) * 4;
}

int GetDIBits(HDC, HBITMAP hbmp, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info, UINT usage) {
  CBitmap *bmp = AsBitmap(hbmp);
  if (!bmp || !info || !bmp->m_pPixbuf || usage != DIB_RGB_COLORS)
    return 0;
  BITMAPINFOHEADER &h = info->bmiHeader;
  // Only 24-bit output with a header of exactly 40 bytes is produced.
  if (h.biSize != 40 || h.biBitCount != 24 || !HeaderMatches(h, bmp))
    return 0;
  const size_t stride = DibStride(h.biWidth, 24);
  const int height = bmp->m_nHeight;
  // Null bits is a size query: biSizeImage is filled in and the pixel count width times height is
  // returned.
  if (!bits) {
    h.biSizeImage = DWORD(stride * size_t(height));
    return bmp->m_nWidth * height;
  }
  if (start >= UINT(height))
    return 0;
  const UINT n = std::min<UINT>(lines, UINT(height) - start);
  auto *out = static_cast<guchar *>(bits);
  gdk_threads_enter();
  GdkPixbuf *pb = bmp->m_pPixbuf;
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  const int ps = gdk_pixbuf_get_rowstride(pb), pn = gdk_pixbuf_get_n_channels(pb);
  for (UINT r = 0; r < n; ++r) {
    const guchar *src = px + size_t(ImageRow(h.biHeight, start + r)) * size_t(ps);
    guchar *dst = out + size_t(r) * stride;
    for (int x = 0; x < bmp->m_nWidth; ++x) {
      const guchar *p = src + size_t(x) * size_t(pn);
      // Pixbuf bytes are red, green, blue, and DIB bytes are blue, green, red, so the first and
      // third bytes swap.
      dst[3 * x] = p[2], dst[3 * x + 1] = p[1], dst[3 * x + 2] = p[0];
    }
    // The row's padding bytes are zeroed so the output is fully defined.
    memset(dst + 3 * size_t(bmp->m_nWidth), 0, stride - 3 * size_t(bmp->m_nWidth));
  }
  gdk_threads_leave();
  // Returns the bytes written, whereas SetDIBits returns the lines written.
  return int(size_t(n) * stride);
}

int SetDIBits(HDC, HBITMAP hbmp, UINT start, UINT lines, const void *bits, const BITMAPINFO *info, UINT) {
  CBitmap *bmp = AsBitmap(hbmp);
  if (!bmp || !info || !bits || !bmp->m_pPixbuf)
    return 0;
  const BITMAPINFOHEADER &h = info->bmiHeader;
  if (h.biSize < 40 || (h.biBitCount != 24 && h.biBitCount != 32) || !HeaderMatches(h, bmp))
    return 0;
  const size_t stride = DibStride(h.biWidth, h.biBitCount);
  // 3 or 4 bytes per source pixel; with 32 bits the fourth byte is stepped over and never read.
  const size_t bpp = h.biBitCount / 8;
  const int height = bmp->m_nHeight;
  if (start >= UINT(height))
    return 0;
  const UINT n = std::min<UINT>(lines, UINT(height) - start);
  const auto *in = static_cast<const guchar *>(bits);
  gdk_threads_enter();
  GdkPixbuf *pb = bmp->m_pPixbuf;
  guchar *px = gdk_pixbuf_get_pixels(pb);
  const int ps = gdk_pixbuf_get_rowstride(pb), pn = gdk_pixbuf_get_n_channels(pb);
  for (UINT r = 0; r < n; ++r) {
    guchar *dst = px + size_t(ImageRow(h.biHeight, start + r)) * size_t(ps);
    const guchar *src = in + size_t(r) * stride;
    for (int x = 0; x < bmp->m_nWidth; ++x) {
      const guchar *p = src + size_t(x) * bpp;
      guchar *q = dst + size_t(x) * size_t(pn);
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
      // New pixels become fully opaque in a pixbuf with an alpha channel.
      if (pn == 4)
        q[3] = 255;
    }
  }
  gdk_threads_leave();
  return int(n);
}

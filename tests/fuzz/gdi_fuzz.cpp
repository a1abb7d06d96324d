// Pixel operations with sizes, coordinates and raster operations from the
// input; copies and combinations are checked against a naive per-pixel model.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/text.h"

namespace {

// Cursor over the fuzz bytes; once they run out every read yields 0, so a short input still drives
// each check to the end with zero values.
struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t Byte() {
    if (!n)
      return 0;
    --n;
    return *p++;
  }
  // Builds 0..65535 from two bytes, low byte first, and reduces it modulo the range width; e.g. lo
  // -60, hi 100 is width 161, and bytes 0x05, 0x01 give 261 % 161 = 100, so the result is 40.
  // Needs hi >= lo.
  int Int(int lo, int hi) {  // inclusive
    uint32_t v = uint32_t(Byte()) | uint32_t(Byte()) << 8;
    return lo + int(v % uint32_t(hi - lo + 1));
  }
};

// Sides from 0 to 4000, the area kept small enough for a quick run.
void Side(Input &in, int *w, int *h) {
  *w = in.Byte() & 1 ? in.Int(0, 4000) : in.Int(0, 40);
  *h = in.Byte() & 1 ? in.Int(0, 4000) : in.Int(0, 40);
  // Only the height shrinks; e.g. 4000 x 4000 halves h through 2000, 1000, 500, 250, 125 and 62 to
  // 31, giving 4000 x 31 = 124000.
  while (int64_t(*w) * *h > 200000)
    *h /= 2;
}

// Returns null when the bitmap cannot be made, and every caller checks for that before drawing.
HBITMAP Filled(Input &in, int w, int h) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, w, h);
  if (!b)
    return nullptr;
  GdkPixbuf *pb = AsBitmap(b)->m_pPixbuf;
  uint8_t seed = in.Byte();
  guchar *px = gdk_pixbuf_get_pixels(pb);
  // Rowstride times height covers the row padding too, so every byte of the buffer gets the seeded
  // pattern.
  size_t len = size_t(gdk_pixbuf_get_rowstride(pb)) * size_t(gdk_pixbuf_get_height(pb));
  for (size_t i = 0; i < len; ++i)
    px[i] = uint8_t(seed + i * 7 + (i >> 5));
  return b;
}

// Copies width*4 bytes per row and drops the stride padding, so bitmaps of any stride compare as
// tightly packed 4-byte pixels.
std::vector<uint8_t> Pixels(HBITMAP b, int *w, int *h) {
  CBitmap *bmp = AsBitmap(b);
  *w = bmp->m_nWidth, *h = bmp->m_nHeight;
  std::vector<uint8_t> out(size_t(*w) * size_t(*h) * 4);
  GdkPixbuf *pb = bmp->m_pPixbuf;
  for (int y = 0; y < *h; ++y)
    memcpy(&out[size_t(y) * size_t(*w) * 4], gdk_pixbuf_get_pixels(pb) + size_t(y) * gdk_pixbuf_get_rowstride(pb),
           size_t(*w) * 4);
  return out;
}

// Per-channel model of the combining raster operations; any other code, including the last entry
// in CheckBitBlt's table, leaves the destination byte as it was.
uint8_t Op(DWORD rop, uint8_t d, uint8_t s) {
  switch (rop) {
    case SRCAND: return d & s;
    case SRCPAINT: return d | s;
    case SRCINVERT: return d ^ s;
    case NOTSRCCOPY: return uint8_t(~s);
  }
  return d;
}

// Makes one BitBlt call with fuzzed geometry and raster operation, then checks the destination's
// new size and every channel against the model.
void CheckBitBlt(Input &in) {
  int dw, dh, sw, sh;
  Side(in, &dw, &dh);
  Side(in, &sw, &sh);
  HBITMAP db = Filled(in, dw, dh), sb = Filled(in, sw, sh);
  // Both handles go to DeleteObject even when only one of them failed.
  if (!db || !sb) {
    DeleteObject(db);
    DeleteObject(sb);
    return;
  }
  // The last code is one the model treats as leaving the destination untouched inside the
  // rectangle.
  const DWORD rops[] = {SRCCOPY, SRCAND, SRCPAINT, SRCINVERT, NOTSRCCOPY, 0x00F00021u};
  DWORD rop = rops[in.Byte() % 6];
  int x = in.Int(-60, 100), y = in.Int(-60, 100), w = in.Int(-5, 120), h = in.Int(-5, 120);
  int sx = in.Int(-60, 100), sy = in.Int(-60, 100);
  int ow, oh, iw, ih;
  std::vector<uint8_t> before = Pixels(db, &ow, &oh), src = Pixels(sb, &iw, &ih);
  HDC d = CreateCompatibleDC(nullptr), s = CreateCompatibleDC(nullptr);
  SelectObject(d, db);
  SelectObject(s, sb);
  BOOL r = BitBlt(d, x, y, w, h, s, sx, sy, rop);
  int nw, nh;
  std::vector<uint8_t> after = Pixels(db, &nw, &nh);
  if (r) {
    // The model: grow to fit, never shrink; then copy or combine per pixel.
    int64_t ew = std::max<int64_t>(ow, int64_t(x) + w), eh = std::max<int64_t>(oh, int64_t(y) + h);
    if (nw != ew || nh != eh)
      abort();
    for (int j = 0; j < nh; ++j)
      for (int i = 0; i < nw; ++i)
        for (int c = 0; c < 4; ++c) {
          // The old pixel, or 0 in the grown area.
          uint8_t want = i < ow && j < oh ? before[(size_t(j) * ow + i) * 4 + c] : 0;
          bool inside = i >= x && i < int64_t(x) + w && j >= y && j < int64_t(y) + h;
          if (inside && rop == SRCCOPY) {
            // Source coordinates are clamped to the edge, so reading past the source repeats its
            // border; e.g. iw=10 and a column of -3 reads column 0.
            int64_t ci = std::clamp<int64_t>(int64_t(sx) + i - x, 0, iw - 1);
            int64_t cj = std::clamp<int64_t>(int64_t(sy) + j - y, 0, ih - 1);
            want = src[(size_t(cj) * iw + size_t(ci)) * 4 + c];
          } else if (inside && rop != 0x00F00021u) {
            // Combining operations apply only where the source pixel exists; elsewhere the
            // destination keeps its value.
            int64_t ci = int64_t(sx) + i - x, cj = int64_t(sy) + j - y;
            if (ci >= 0 && ci < iw && cj >= 0 && cj < ih)
              want = Op(rop, want, src[(size_t(cj) * iw + size_t(ci)) * 4 + c]);
          }
          if (after[(size_t(j) * nw + i) * 4 + c] != want)
            abort();
        }
  } else if (nw != ow || nh != oh || after != before) {
    abort();
  }
  DeleteDC(d);
  DeleteDC(s);
  DeleteObject(db);
  DeleteObject(sb);
}

// The key colour is the picture's first pixel. Pixels matching it in R, G and B leave the
// destination as it was; all other pixels replace all four bytes. The picture itself must not
// change.
void CheckTransparent(Input &in) {
  int dw, dh, pw, ph;
  Side(in, &dw, &dh);
  Side(in, &pw, &ph);
  HBITMAP db = Filled(in, dw, dh), pb = Filled(in, pw, ph);
  if (db && pb) {
    // Offsets up to ±4100 exceed the largest side of 4000, so the picture can lie wholly outside
    // the destination.
    int x = in.Int(-4100, 4100), y = in.Int(-4100, 4100);
    int ow, oh, iw, ih;
    std::vector<uint8_t> before = Pixels(db, &ow, &oh), pic = Pixels(pb, &iw, &ih);
    COLORREF key = RGB(pic[0], pic[1], pic[2]);
    HDC d = CreateCompatibleDC(nullptr);
    SelectObject(d, db);
    UnixDrawTransparentBitmap(d, pb, 0, x, y, key);
    int nw, nh;
    std::vector<uint8_t> after = Pixels(db, &nw, &nh), picAfter = Pixels(pb, &iw, &ih);
    if (picAfter != pic)
      abort();
    for (int j = 0; j < oh; ++j)
      for (int i = 0; i < ow; ++i) {
        const uint8_t *want = &before[(size_t(j) * ow + i) * 4];
        int64_t pi = int64_t(i) - x, pj = int64_t(j) - y;
        if (pi >= 0 && pi < iw && pj >= 0 && pj < ih) {
          const uint8_t *p = &pic[(size_t(pj) * iw + size_t(pi)) * 4];
          if (!(p[0] == pic[0] && p[1] == pic[1] && p[2] == pic[2]))
            want = p;
        }
        // The destination is compared at its old size, using the old width as the row length.
        if (memcmp(want, &after[(size_t(j) * ow + i) * 4], 4) != 0)
          abort();
      }
    DeleteDC(d);
  }
  DeleteObject(db);
  DeleteObject(pb);
}

// Runs a chain of drawing calls on fuzzed arguments. Only the DIB calls have a checked result, and
// only for not being negative.
void Exercise(Input &in) {
  int w, h;
  Side(in, &w, &h);
  HBITMAP b = Filled(in, w, h);
  if (!b)
    return;
  HDC d = CreateCompatibleDC(nullptr);
  SelectObject(d, b);
  HBRUSH brush = CreateSolidBrush(RGB(in.Byte(), in.Byte(), in.Byte()));
  RECT r{in.Int(-100, 200), in.Int(-100, 200), in.Int(-100, 200), in.Int(-100, 200)};
  FillRect(d, &r, brush);
  HICON icon = LoadIcon(nullptr, MAKEINTRESOURCE(in.Byte() & 1 ? 101 : 129));
  DrawIconEx(d, in.Int(-50, 100), in.Int(-50, 100), icon, in.Int(-5, 60), in.Int(-5, 60), 0, nullptr, 0);
  DestroyIcon(icon);
  HBITMAP t = Filled(in, in.Int(0, 30), in.Int(0, 30));
  HDC s = CreateCompatibleDC(nullptr);
  SelectObject(s, t);
  StretchBlt(d, in.Int(-30, 60), in.Int(-30, 60), in.Int(-3, 60), in.Int(-3, 60), s, in.Int(-10, 40),
             in.Int(-10, 40), in.Int(-3, 50), in.Int(-3, 50), SRCCOPY);
  GdkRegion *rg = region_create_from_pixbuf(AsBitmap(b)->m_pPixbuf, RGB(in.Byte(), in.Byte(), in.Byte()));
  if (rg)
    gdk_region_destroy(rg);
  // Device-independent bits with buffers sized exactly from the header.
  CBitmap *cb = AsBitmap(b);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  // Width is either the bitmap's own or a fuzzed one that may be negative. A negative height
  // selects top-down rows in the DIB convention.
  bi.bmiHeader.biWidth = in.Byte() & 1 ? cb->m_nWidth : in.Int(-5, 50);
  bi.bmiHeader.biHeight = (in.Byte() & 1 ? -1 : 1) * (in.Byte() & 1 ? cb->m_nHeight : in.Int(0, 50));
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = in.Byte() & 1 ? 24 : 32;
  UINT start = UINT(in.Int(0, 60)), lines = UINT(in.Int(0, 60));
  size_t stride = DibStride(bi.bmiHeader.biWidth, bi.bmiHeader.biBitCount);
  // The buffer holds exactly the requested lines at the header's stride, so any access past them
  // leaves the vector.
  std::vector<uint8_t> buf(stride * lines);
  // An empty buffer (zero lines or zero stride) is passed as null.
  if (GetDIBits(nullptr, b, start, lines, buf.empty() ? nullptr : buf.data(), &bi, 0) < 0)
    abort();
  if (SetDIBits(nullptr, b, start, lines, buf.empty() ? nullptr : buf.data(), &bi, 0) < 0)
    abort();
  DeleteDC(s);
  DeleteObject(t);
  DeleteObject(brush);
  DeleteDC(d);
  DeleteObject(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  // The first byte picks one of the three checks.
  switch (in.Byte() % 3) {
    case 0: CheckBitBlt(in); break;
    case 1: CheckTransparent(in); break;
    default: Exercise(in); break;
  }
  return 0;
}

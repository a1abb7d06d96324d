// Pixel operations, device contexts, resources, regions, device-independent
// bits and key mapping; none of these need a display.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "portability/window.h"

namespace {

// An RGBA pixel with bytes in the same order as the pixbuf rows. It compares member by member so
// gtest can check whole pixels with ASSERT_EQ.
struct Px {
  uint8_t r, g, b, a;
  bool operator==(const Px &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
// Prints a mismatching Px as four decimal numbers. Streaming a uint8_t directly would print it as
// a character.
std::ostream &operator<<(std::ostream &os, const Px &p) {
  return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

CBitmap *Bmp(HANDLE h) { return AsBitmap(h); }

// Reads pixel (x, y) by stepping rowstride bytes per row and n_channels bytes per pixel. A
// three-channel pixbuf reports alpha 255, so opaque RGB and RGBA bitmaps compare equal. Nothing
// checks bounds, so callers must stay inside the bitmap.
Px Get(HBITMAP h, int x, int y) {
  GdkPixbuf *pb = Bmp(h)->m_pPixbuf;
  const guchar *p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  return Px{p[0], p[1], p[2], gdk_pixbuf_get_n_channels(pb) == 4 ? p[3] : uint8_t(255)};
}

// Unlike Get, this always steps 4 bytes per pixel and writes alpha. It relies on the bitmap having
// four channels, which the GetObject and Resources tests expect of created and loaded bitmaps.
void Set(HBITMAP h, int x, int y, Px v) {
  GdkPixbuf *pb = Bmp(h)->m_pPixbuf;
  guchar *p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
  p[0] = v.r, p[1] = v.g, p[2] = v.b, p[3] = v.a;
}

// A distinct colour for every pixel, different left/right, top/bottom and red/blue.
Px Distinct(int x, int y, int salt = 0) {
  // Example: Distinct(1, 2) is (17+6+1, 58+1+7, 200-11-10, 255) = (24, 66, 179, 255). The salt
  // shifts only red, and larger coordinates wrap modulo 256 through the uint8_t casts.
  return Px{uint8_t(17 * x + 3 * y + salt + 1), uint8_t(29 * y + x + 7), uint8_t(200 - 11 * x - 5 * y), 255};
}

// Fills every pixel of a new bitmap. A salt other than the source's keeps old destination pixels
// apart from blitted ones.
HBITMAP MakeBitmap(int w, int h, int salt = 0) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      Set(b, x, y, Distinct(x, y, salt));
  return b;
}

// Owns both the memory DC and the bitmap passed in. The destructor deletes the DC before the
// bitmap, so the DC never holds a freed bitmap.
struct Dc {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp;
  explicit Dc(HBITMAP b) : bmp(b) { SelectObject(dc, b); }
  ~Dc() {
    DeleteDC(dc);
    DeleteObject(bmp);
  }
};

// ---- Blits ------------------------------------------------------------------------

TEST(BitBlt, MemoryBitmapGrowsToFitAndNeverShrinks) {
  // dw/dh is the destination size, sw/sh the source size, x/y the blit origin, and ew/eh the size
  // expected afterwards. For example, 10x10 at (5,5) reaches (15,15), so an 8x8 destination
  // becomes 15x15.
  struct Case {
    const char *name;
    int dw, dh, sw, sh, x, y, ew, eh;
  } cases[] = {
      {"10x10 at (5,5) into 8x8", 8, 8, 10, 10, 5, 5, 15, 15},
      {"10x10 at (0,0) into 100x5", 100, 5, 10, 10, 0, 0, 100, 10},
      {"4x4 at (1,1) into 20x20", 20, 20, 4, 4, 1, 1, 20, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dc dst(MakeBitmap(c.dw, c.dh, 50)), src(MakeBitmap(c.sw, c.sh));
    ASSERT_EQ(1, BitBlt(dst.dc, c.x, c.y, c.sw, c.sh, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(c.ew, Bmp(dst.bmp)->m_nWidth);
    EXPECT_EQ(c.eh, Bmp(dst.bmp)->m_nHeight);
    for (int y = 0; y < Bmp(dst.bmp)->m_nHeight; ++y)
      for (int x = 0; x < Bmp(dst.bmp)->m_nWidth; ++x) {
        // Covered pixels take the source colour shifted by the origin, and old pixels keep their
        // salted colour. Area added by growth but not covered must be transparent black.
        Px want{0, 0, 0, 0};
        if (x >= c.x && x < c.x + c.sw && y >= c.y && y < c.y + c.sh)
          want = Distinct(x - c.x, y - c.y);
        else if (x < c.dw && y < c.dh)
          want = Distinct(x, y, 50);
        ASSERT_EQ(want, Get(dst.bmp, x, y)) << "pixel " << x << "," << y;
      }
  }
}

// The limit is 4096 per side, counted as origin plus extent: 4095+1 is accepted and 4096+1
// refused. A refused blit returns 0 and keeps both size and content. A 5000-wide bitmap may still
// grow down (1+4 gives height 5) when the blit stays inside its width, but 4999+4 past its width
// is refused.
TEST(BitBlt, GrowthPastAFewThousandPixelsIsRefused) {
  struct Case {
    const char *name;
    int dw, dh, x, y, w, h;
    BOOL result;
    int ew, eh;
  } cases[] = {
      {"far right", 8, 8, 32000, 0, 1, 1, 0, 8, 8},
      {"far down", 8, 8, 0, 32000, 1, 1, 0, 8, 8},
      {"one past 4096 wide", 8, 8, 4096, 0, 1, 1, 0, 8, 8},
      {"exactly 4096 wide", 8, 8, 4095, 0, 1, 1, 1, 4096, 8},
      {"exactly 4096 high", 8, 8, 0, 4095, 1, 1, 1, 8, 4096},
      // A bitmap made larger keeps working inside and grows in its other side.
      {"wide bitmap grows down", 5000, 2, 4990, 1, 4, 4, 1, 5000, 5},
      {"wide bitmap cannot grow wider", 5000, 2, 4999, 0, 4, 1, 0, 5000, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dc dst(MakeBitmap(c.dw, c.dh, 50)), src(MakeBitmap(c.w, c.h));
    EXPECT_EQ(c.result, BitBlt(dst.dc, c.x, c.y, c.w, c.h, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(c.ew, Bmp(dst.bmp)->m_nWidth);
    EXPECT_EQ(c.eh, Bmp(dst.bmp)->m_nHeight);
    // The top-left pixel lies outside every blit here, so it must survive both accepted and
    // refused blits unchanged.
    EXPECT_EQ(Distinct(0, 0, 50), Get(dst.bmp, 0, 0));
  }
}

// A naive per-pixel model of the combining operations over the blit rectangle.
uint8_t Combine(DWORD rop, uint8_t d, uint8_t s) {
  // Only the four combining operations are modelled; any other value leaves the destination byte
  // as it was. The model also combines alpha, so the test checks the alpha byte against the same
  // operation.
  switch (rop) {
    case SRCAND: return d & s;
    case SRCPAINT: return d | s;
    case SRCINVERT: return d ^ s;
    case NOTSRCCOPY: return uint8_t(~s);
  }
  return d;
}

TEST(BitBlt, CombiningOperationsWorkOnTheRectangleBetweenDifferentWidths) {
  const DWORD rops[] = {SRCAND, SRCPAINT, SRCINVERT, NOTSRCCOPY};
  const char *names[] = {"SRCAND", "SRCPAINT", "SRCINVERT", "NOTSRCCOPY"};
  // Each Geo is a destination rectangle x, y, w, h read from source origin sx, sy. The set covers
  // a negative origin, a source rows range past the 11-row source (6+6 > 11) and the full 13x9
  // area.
  struct Geo {
    int x, y, w, h, sx, sy;
  } geos[] = {{3, 2, 5, 4, 1, 2}, {-2, -1, 6, 6, 0, 0}, {5, 3, 8, 6, 3, 6}, {0, 0, 13, 9, 0, 0}};
  for (int r = 0; r < 4; ++r)
    for (const Geo &g : geos) {
      SCOPED_TRACE(std::string(names[r]) + " at " + std::to_string(g.x) + "," + std::to_string(g.y));
      Dc dst(MakeBitmap(13, 9, 90)), src(MakeBitmap(7, 11));
      ASSERT_EQ(1, BitBlt(dst.dc, g.x, g.y, g.w, g.h, src.dc, g.sx, g.sy, rops[r]));
      // None of these rectangles reaches past 13x9, so combining blits must not change the width.
      ASSERT_EQ(13, Bmp(dst.bmp)->m_nWidth);
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x) {
          Px before = Distinct(x, y, 90), want = before;
          // Maps a destination pixel back into the source. For example, Geo {3,2,...,1,2} reads
          // source (1,2) for destination (3,2). Pixels whose source point falls outside 7x11 are
          // expected unchanged, unlike the SRCCOPY edge clamping tested next.
          int sx = g.sx + x - g.x, sy = g.sy + y - g.y;
          if (x >= g.x && x < g.x + g.w && y >= g.y && y < g.y + g.h && sx >= 0 && sx < 7 && sy >= 0 && sy < 11) {
            Px s = Distinct(sx, sy);
            want = Px{Combine(rops[r], before.r, s.r), Combine(rops[r], before.g, s.g),
                      Combine(rops[r], before.b, s.b), Combine(rops[r], before.a, s.a)};
          }
          ASSERT_EQ(want, Get(dst.bmp, x, y)) << "pixel " << x << "," << y;
        }
    }
}

// A 2x2 source copied over 4x4 is read past its edge. Coordinates beyond the last column or row
// repeat that column or row, so (3,3) takes source (1,1) and (3,0) takes source (1,0).
TEST(BitBlt, SourceBeyondItsEdgeTakesTheEdgePixels) {
  Dc dst(MakeBitmap(4, 4, 9)), src(MakeBitmap(2, 2));
  ASSERT_EQ(1, BitBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(Distinct(1, 1), Get(dst.bmp, 3, 3));
  EXPECT_EQ(Distinct(1, 0), Get(dst.bmp, 3, 0));
}

// BitBlt returns 0 when the destination DC or the source DC has no bitmap selected, and also for a
// null DC.
TEST(BitBlt, WithoutBitmapsThereIsNothingToDrawIntoOrFrom) {
  HDC empty = CreateCompatibleDC(nullptr);
  Dc full(MakeBitmap(3, 3));
  EXPECT_EQ(0, BitBlt(empty, 0, 0, 3, 3, full.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(0, BitBlt(full.dc, 0, 0, 3, 3, empty, 0, 0, SRCCOPY));
  EXPECT_EQ(0, BitBlt(nullptr, 0, 0, 3, 3, full.dc, 0, 0, SRCCOPY));
  DeleteDC(empty);
}

TEST(StretchBlt, ScalesAUniformPictureAndClipsTheSource) {
  // A uniform source makes the expected colour independent of how pixels are sampled when scaling.
  Dc src(CreateCompatibleBitmap(nullptr, 3, 2)), dst(CreateCompatibleBitmap(nullptr, 1, 1));
  RECT all{0, 0, 3, 2};
  HBRUSH brush = CreateSolidBrush(RGB(10, 120, 240));
  FillRect(src.dc, &all, brush);
  // The destination grows from 1x1 to cover origin (1,1) plus extent 6x4, giving 7x5. The 9x9
  // source rectangle at (1,0) is clipped to the 3x2 source.
  ASSERT_EQ(1, StretchBlt(dst.dc, 1, 1, 6, 4, src.dc, 1, 0, 9, 9, SRCCOPY));
  EXPECT_EQ(7, Bmp(dst.bmp)->m_nWidth);
  EXPECT_EQ(5, Bmp(dst.bmp)->m_nHeight);
  EXPECT_EQ((Px{10, 120, 240, 255}), Get(dst.bmp, 6, 4));
  // Pixel (0,0) lies outside the blit in the original 1x1 bitmap, so a fresh
  // CreateCompatibleBitmap pixel is expected to be transparent black.
  EXPECT_EQ((Px{0, 0, 0, 0}), Get(dst.bmp, 0, 0));
  // A source origin of (5,5) lies wholly outside the 3x2 source, so nothing is copied and the call
  // returns 0.
  EXPECT_EQ(0, StretchBlt(dst.dc, 0, 0, 2, 2, src.dc, 5, 5, 2, 2, SRCCOPY));
  DeleteObject(brush);
}

// ---- Transparent drawing --------------------------------------------------------

TEST(TransparentBitmap, ClipsAtEveryEdgeAndLeavesItsSourceAlone) {
  const COLORREF key = RGB(255, 0, 255);
  const Px keyPx{255, 0, 255, 255};
  struct Case {
    int x, y;
  } cases[] = {{0, 0}, {2, 1}, {-3, -2}, {5, 4}, {-10, 0}, {7, 7}, {3, -4}};
  for (const Case &c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.x) + "," + std::to_string(c.y));
    // The picture is wider than the room right of most positions.
    HBITMAP pic = MakeBitmap(5, 4);
    for (int y = 0; y < 4; ++y)
      Set(pic, (y + 1) % 5, y, keyPx);
    Dc dst(MakeBitmap(7, 6, 40));
    UnixDrawTransparentBitmap(dst.dc, pic, 0, c.x, c.y, key);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 7; ++x) {
        int px = x - c.x, py = y - c.y;
        Px want = Distinct(x, y, 40);
        // A destination pixel shows the picture only where it lies inside the 5x4 picture and off
        // that row's key column. Every other pixel keeps its salted background.
        if (px >= 0 && px < 5 && py >= 0 && py < 4 && px != (py + 1) % 5)
          want = Distinct(px, py);
        ASSERT_EQ(want, Get(dst.bmp, x, y)) << "pixel " << x << "," << y;
      }
    // After drawing, the key pixels in pic must still hold the key colour, alpha included.
    for (int y = 0; y < 4; ++y)
      EXPECT_EQ(keyPx, Get(pic, (y + 1) % 5, y)) << "source key pixel of row " << y;
    DeleteObject(pic);
  }
}

// Draws the same picture onto two different backgrounds. The key pixel must show each DC's own
// background, so the first draw must not change how the second treats the key.
TEST(TransparentBitmap, SecondDrawShowsTheNewBackground) {
  const Px keyPx{0, 255, 0, 255};
  HBITMAP pic = MakeBitmap(2, 1);
  Set(pic, 0, 0, keyPx);
  Dc a(MakeBitmap(2, 1, 1)), b(MakeBitmap(2, 1, 77));
  UnixDrawTransparentBitmap(a.dc, pic, 0, 0, 0, RGB(0, 255, 0));
  UnixDrawTransparentBitmap(b.dc, pic, 0, 0, 0, RGB(0, 255, 0));
  EXPECT_EQ(Distinct(0, 0, 1), Get(a.bmp, 0, 0));
  EXPECT_EQ(Distinct(0, 0, 77), Get(b.bmp, 0, 0));
  DeleteObject(pic);
}

TEST(TransparentBitmap, ThreadsDrawingAtOnceKeepTheirOwnPictures) {
  // Each thread draws its own salted picture 200 times and checks every pixel. Any pixel taken
  // from the other thread's picture fails that check. Each flag is written by one thread and read
  // only after join.
  auto work = [](int salt, bool *ok) {
    *ok = true;
    // The loop stops at the first mismatch; the flag then stays false.
    for (int round = 0; round < 200 && *ok; ++round) {
      HBITMAP pic = MakeBitmap(6, 6, salt);
      Dc dst(CreateCompatibleBitmap(nullptr, 6, 6));
      UnixDrawTransparentBitmap(dst.dc, pic, 0, 0, 0, RGB(1, 2, 3));
      for (int y = 0; y < 6 && *ok; ++y)
        for (int x = 0; x < 6; ++x)
          if (!(Get(dst.bmp, x, y) == Distinct(x, y, salt)))
            *ok = false;
      DeleteObject(pic);
    }
  };
  // The flags start false, so a thread that never ran still fails.
  bool ok1 = false, ok2 = false;
  std::thread t1(work, 3, &ok1), t2(work, 111, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// ---- Fill and icons ---------------------------------------------------------------

TEST(FillRect, FillsTheClippedRectangleAndRefusesAnEmptyOne) {
  Dc d(MakeBitmap(4, 3, 5));
  HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  // The rectangle spans (2,-5) to (9,2). Clipped to the 4x3 bitmap it covers columns 2..3 and rows
  // 0..1, and the fill is opaque.
  RECT r{2, -5, 9, 2};
  EXPECT_EQ(1, FillRect(d.dc, &r, brush));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(x >= 2 && y < 2 ? (Px{1, 2, 3, 255}) : Distinct(x, y, 5), Get(d.bmp, x, y)) << x << "," << y;
  // A rectangle with zero width fills nothing, and FillRect then returns 0.
  RECT empty{1, 1, 1, 3};
  EXPECT_EQ(0, FillRect(d.dc, &empty, brush));
  DeleteObject(brush);
}

TEST(DrawIconEx, CompositesWithinTheGivenSizeAndTheBitmap) {
  HICON icon = LoadIcon(nullptr, MAKEINTRESOURCE(129));
  ASSERT_NE(nullptr, icon);
  Dc d(MakeBitmap(10, 10, 8));
  // Asks for a 40x3 icon at (3,4). The expected pixels below read the icon pixbuf at unscaled
  // coordinates, so the drawing is clipped to 3 rows and to the 10-wide bitmap rather than scaled.
  EXPECT_EQ(1, DrawIconEx(d.dc, 3, 4, icon, 40, 3, 0, nullptr, 0));
  GdkPixbuf *ip = AsIcon(icon)->m_pPixbuf;
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(ip));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      Px want = Distinct(x, y, 8);
      // The covered area is columns 3..9 and rows 4..6, which read icon columns 0..6 and rows
      // 0..2.
      if (x >= 3 && y >= 4 && y < 7) {
        const guchar *p = gdk_pixbuf_get_pixels(ip) + (y - 4) * gdk_pixbuf_get_rowstride(ip) + (x - 3) * 4;
        // Opaque icon pixels replace the destination and fully transparent ones leave it. The
        // assertion rules out partial alpha, so no blending needs modelling.
        if (p[3] == 255)
          want = Px{p[0], p[1], p[2], 255};
        else
          ASSERT_EQ(0, p[3]) << "placeholder icons have no partial alpha";
      }
      ASSERT_EQ(want, Get(d.bmp, x, y)) << x << "," << y;
    }
  DestroyIcon(icon);
}

// ---- Device contexts and objects --------------------------------------------------

TEST(DeviceContext, SelectionReturnsPreviousObjectsAndStockPlaceholders) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP a = CreateCompatibleBitmap(nullptr, 2, 2), b = CreateCompatibleBitmap(nullptr, 2, 2);
  // A fresh DC reports the stock placeholder as its previous bitmap. Each later selection returns
  // the object it replaced.
  EXPECT_EQ(&g_cStockBitmap, SelectObject(dc, a));
  EXPECT_EQ(a, SelectObject(dc, b));
  EXPECT_EQ(b, GetCurrentObject(dc, OBJ_BITMAP));
  HBRUSH br = CreateSolidBrush(0);
  EXPECT_EQ(&g_cStockBrush, SelectObject(dc, br));
  // Selecting a null object returns null and is expected to change nothing checked here.
  EXPECT_EQ(nullptr, SelectObject(dc, nullptr));
  // A new DC starts OPAQUE. SetBkMode returns the previous mode, so setting the same mode twice
  // returns it.
  EXPECT_EQ(OPAQUE, SetBkMode(dc, TRANSPARENT));
  EXPECT_EQ(TRANSPARENT, SetBkMode(dc, TRANSPARENT));
  // Deleting stock objects reports success. The check further down shows the stock bitmap still
  // has no pixbuf afterwards.
  EXPECT_EQ(1, DeleteObject(&g_cStockBitmap));
  EXPECT_EQ(1, DeleteObject(&g_cStockFont));
  // A DC whose stock bitmap was selected back draws into nothing.
  SelectObject(dc, &g_cStockBitmap);
  HDC src = CreateCompatibleDC(nullptr);
  SelectObject(src, a);
  EXPECT_EQ(0, BitBlt(dc, 0, 0, 2, 2, src, 0, 0, SRCCOPY));
  EXPECT_EQ(nullptr, g_cStockBitmap.m_pPixbuf);
  EXPECT_EQ(1, DeleteDC(src));
  EXPECT_EQ(1, DeleteDC(dc));
  // The window DC obtained for a null window can be neither deleted nor released; both calls
  // return 0.
  EXPECT_EQ(0, DeleteDC(GetWindowDC(nullptr)));
  EXPECT_EQ(0, ReleaseDC(nullptr, GetWindowDC(nullptr)));
  DeleteObject(a);
  DeleteObject(b);
  DeleteObject(br);
}

TEST(DeviceContext, PaintIdiomLeavesNoDeviceContextBehind) {
  // A DeleteDC that frees nothing leaves a thousand device contexts on the heap
  // (and, under LeakSanitizer, reported as leaks).
  auto heap_in_use = [] {
    // glibc's mallinfo2: uordblks counts bytes in ordinary allocated chunks and hblkhd bytes in
    // mmapped blocks. Together they give the heap in use.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // One create/delete pair runs before measuring, so one-time allocations are not counted as
  // leaks.
  HDC first = CreateCompatibleDC(nullptr);
  ASSERT_EQ(1, DeleteDC(first));
  const size_t before = heap_in_use();
  for (int i = 0; i < 1000; ++i) {
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_EQ(1, DeleteDC(dc));
  }
  // The bound is half the size of 1000 device contexts. Small heap noise passes, while losing even
  // half of the DCs fails.
  EXPECT_LT(heap_in_use(), before + 1000 * sizeof(CDeviceContext) / 2);
}

TEST(GetObject, DescribesAFourChannelBitmapAsThirtyTwoBits) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, 5, 3);
  BITMAP bm{};
  // GetObject returns the number of bytes written into the BITMAP.
  ASSERT_EQ(int(sizeof(BITMAP)), GetObject(b, sizeof(BITMAP), &bm));
  EXPECT_EQ(5, bm.bmWidth);
  EXPECT_EQ(3, bm.bmHeight);
  EXPECT_EQ(1, bm.bmPlanes);
  EXPECT_EQ(32, bm.bmBitsPixel);
  // Rows are 5 pixels of 4 bytes, so at least 20 bytes; row padding is allowed.
  EXPECT_GE(bm.bmWidthBytes, 20);
  // A buffer size other than sizeof(BITMAP) is refused, and so is a brush.
  EXPECT_EQ(0, GetObject(b, 7, &bm));
  HBRUSH br = CreateSolidBrush(0);
  EXPECT_EQ(0, GetObject(br, sizeof(BITMAP), &bm));
  DeleteObject(br);
  DeleteObject(b);
}

TEST(CreateFont, FaceAndWeightPickTheDescription) {
  // Weight 700 adds Bold and 600 does not. A null face falls back to Serif, and the lowercase
  // "arial black" still maps to Sans. Every case expects size 10 from height 12.
  struct Case {
    const char *face;
    int weight;
    const char *want;
  } cases[] = {{"Arial", 700, "Sans Bold 10"}, {"Tahoma", 400, "Serif 10"}, {"arial black", 600, "Sans 10"},
               {"Courier New", 700, "Monospace Bold 10"}, {nullptr, 0, "Serif 10"}};
  for (const Case &c : cases) {
    HFONT f = CreateFont(12, 0, 0, 0, c.weight, 0, 0, 0, 0, 0, 0, 0, 0, c.face);
    // The string from pango_font_description_to_string is newly allocated, hence the g_free.
    char *text = pango_font_description_to_string(AsFont(f)->m_pDesc);
    EXPECT_STREQ(c.want, text) << (c.face ? c.face : "(null)") << " " << c.weight;
    g_free(text);
    DeleteObject(f);
  }
}

// ---- Resources ---------------------------------------------------------------------

TEST(Resources, EveryImageLoadsWithFourChannelsAndUnknownIdsGiveNull) {
  int bitmaps = 0, icons = 0, rows = 0;
  // The map ends at a row whose id is 0.
  for (const TResourceRow *row = g_tResourceMap; row->id; ++row) {
    ++rows;
    if (row->kind == RC_KIND_BITMAP) {
      ++bitmaps;
      HBITMAP b = LoadBitmap(nullptr, MAKEINTRESOURCE(row->id));
      ASSERT_NE(nullptr, b) << row->id;
      EXPECT_EQ(4, gdk_pixbuf_get_n_channels(Bmp(b)->m_pPixbuf)) << row->id;
      DeleteObject(b);
    } else if (row->kind == RC_KIND_ICON) {
      ++icons;
      HICON i = LoadIcon(nullptr, MAKEINTRESOURCE(row->id));
      ASSERT_NE(nullptr, i) << row->id;
      DestroyIcon(i);
    }
  }
  // These counts pin the table's size. Of the 329 rows, 9 are neither bitmaps nor icons.
  EXPECT_EQ(329, rows);
  EXPECT_EQ(300, bitmaps);
  EXPECT_EQ(20, icons);
  HBITMAP splash = LoadBitmap(nullptr, MAKEINTRESOURCE(115));
  EXPECT_EQ(275, Bmp(splash)->m_nWidth);
  EXPECT_EQ(379, Bmp(splash)->m_nHeight);
  DeleteObject(splash);
  HICON big = LoadIcon(nullptr, MAKEINTRESOURCE(101));
  EXPECT_EQ(32, AsIcon(big)->m_nWidth);
  DestroyIcon(big);
  // FindResource returns null for each of these ids.
  for (WORD id : {0, 1, 102, 117, 600, 40003})
    EXPECT_EQ(nullptr, FindResource(nullptr, MAKEINTRESOURCE(id), nullptr)) << id;
  EXPECT_EQ(nullptr, LoadBitmap(nullptr, MAKEINTRESOURCE(117)));
  // A zero width gives a 1x1 bitmap, dropping the height of 7 as well.
  HBITMAP one = CreateCompatibleBitmap(nullptr, 0, 7);
  EXPECT_EQ(1, Bmp(one)->m_nWidth);
  EXPECT_EQ(1, Bmp(one)->m_nHeight);
  DeleteObject(one);
  EXPECT_EQ(nullptr, CreateBitmap(-3, 4, 1, 32, nullptr));
  // A failed LoadString returns 0 and must leave the caller's buffer untouched.
  char buf[4] = "xyz";
  EXPECT_EQ(0, LoadString(nullptr, 1, buf, 4));
  EXPECT_STREQ("xyz", buf);
}

TEST(Resources, RawRowsCarryTheContentTheirOwnerHandsIn) {
  static const char text[] = "; settings\n[a]\nb=1\n";
  HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(130), nullptr);
  ASSERT_NE(nullptr, row);
  // The length excludes the terminating NUL, as the size check below expects.
  ASSERT_TRUE(SetRawResource(130, text, sizeof text - 1));
  EXPECT_EQ(sizeof text - 1, SizeofResource(nullptr, row));
  // The pointers compare equal, so LockResource returns the very buffer handed in rather than a
  // copy.
  EXPECT_EQ(text, LockResource(LoadResource(nullptr, row)));
  // Id 115 loads as a bitmap above, and raw content cannot be attached to it.
  EXPECT_FALSE(SetRawResource(115, text, 3));
  // A raw row does not load as an icon.
  EXPECT_EQ(nullptr, LoadIcon(nullptr, MAKEINTRESOURCE(130)));
}

// ---- Regions ----------------------------------------------------------------------

TEST(Regions, BitmapRegionIsEveryPixelThatDiffersFromTheKey) {
  const Px key{255, 255, 255, 255}, ink{0, 0, 0, 255};
  HBITMAP b = CreateCompatibleBitmap(nullptr, 4, 1);
  // The single row reads key, ink, ink, key.
  Set(b, 0, 0, key), Set(b, 1, 0, ink), Set(b, 2, 0, ink), Set(b, 3, 0, key);
  HRGN r = CreateRgnFromBitmap(b, RGB(255, 255, 255));
  ASSERT_NE(nullptr, r);
  GdkRectangle *rects = nullptr;
  gint n = 0;
  gdk_region_get_rectangles(AsRegion(r)->m_pRegion, &rects, &n);
  // The two ink pixels must form one rectangle, x 1 and width 2, not two one-pixel pieces.
  ASSERT_EQ(1, n);
  EXPECT_EQ(1, rects[0].x);
  EXPECT_EQ(0, rects[0].y);
  EXPECT_EQ(2, rects[0].width);
  EXPECT_EQ(1, rects[0].height);
  g_free(rects);
  DeleteObject(r);
  // With every pixel equal to the key, the region is empty but still non-null.
  Set(b, 1, 0, key), Set(b, 2, 0, key);
  r = CreateRgnFromBitmap(b, RGB(255, 255, 255));
  EXPECT_TRUE(gdk_region_empty(AsRegion(r)->m_pRegion));
  DeleteObject(r);
  DeleteObject(b);

  // a is the square 0..10; c is its right half, 5..10.
  HRGN a = CreateRectRgn(0, 0, 10, 10), c = CreateRectRgn(5, 0, 10, 10);
  // With a as both destination and first operand, RGN_OR is expected to report RGN_ERROR, and a
  // must still contain (7,3).
  EXPECT_EQ(RGN_ERROR, CombineRgn(a, a, c, RGN_OR));
  EXPECT_TRUE(gdk_region_point_in(AsRegion(a)->m_pRegion, 7, 3));
  // RGN_DIFF removes the right half, leaving columns 0..4.
  EXPECT_EQ(COMPLEXREGION, CombineRgn(a, a, c, RGN_DIFF));
  EXPECT_FALSE(gdk_region_point_in(AsRegion(a)->m_pRegion, 7, 3));
  EXPECT_TRUE(gdk_region_point_in(AsRegion(a)->m_pRegion, 4, 3));
  DeleteObject(a);
  DeleteObject(c);
}

// ---- Device-independent bits --------------------------------------------------------

BITMAPINFO Header(LONG w, LONG h, WORD bits) {
  // biSize 40 is the size of BITMAPINFOHEADER. The remaining fields stay zero, including
  // compression and biSizeImage. A positive height means bottom-up rows and a negative height
  // top-down rows.
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = bits;
  return bi;
}

TEST(DIBits, HandWrittenThreeByTwoInBothDirections) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, 3, 2);
  // Top row red, green, blue; bottom row white, black, grey.
  const Px px[2][3] = {{{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}},
                       {{255, 255, 255, 255}, {0, 0, 0, 255}, {128, 128, 128, 255}}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      Set(b, x, y, px[y][x]);
  // 24-bit rows are blue, green, red. Three pixels take 9 bytes, padded with zeros to 12 so each
  // row is a multiple of 4, and two rows make 24.
  const std::vector<uint8_t> topDown = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0,
                                        255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0};
  const std::vector<uint8_t> bottomUp = {255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0,
                                         0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
  for (LONG h : {-2, 2}) {
    BITMAPINFO bi = Header(3, h, 24);
    // A null buffer only fills in the header. The row order and a biSizeImage of 24 are checked
    // next.
    EXPECT_EQ(6, GetDIBits(nullptr, b, 0, 2, nullptr, &bi, DIB_RGB_COLORS));
    EXPECT_EQ(h, bi.bmiHeader.biHeight) << "the caller's row order stays";
    EXPECT_EQ(24u, bi.bmiHeader.biSizeImage);
    // Filling with 0xEE exposes any byte the call fails to write, including the padding, which
    // must come back as zero.
    std::vector<uint8_t> out(24, 0xEE);
    // With a buffer, the return value is the number of bytes written, not lines.
    EXPECT_EQ(24, GetDIBits(nullptr, b, 0, 2, out.data(), &bi, DIB_RGB_COLORS));
    EXPECT_EQ(h < 0 ? topDown : bottomUp, out) << "height " << h;
  }
  // 32-bit rows "blue, green, red, 0", bottom row first, as the image decoder writes them.
  const uint8_t decoded[] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0};
  BITMAPINFO bi = Header(3, 2, 32);
  // SetDIBits returns lines, not bytes.
  EXPECT_EQ(2, SetDIBits(nullptr, b, 0, 2, decoded, &bi, DIB_RGB_COLORS));
  // The height is positive, so the first buffer row lands on y 1. Blue and red swap, the fourth
  // byte is ignored and alpha becomes 255.
  EXPECT_EQ((Px{3, 2, 1, 255}), Get(b, 0, 1));
  EXPECT_EQ((Px{9, 8, 7, 255}), Get(b, 2, 1));
  EXPECT_EQ((Px{12, 11, 10, 255}), Get(b, 0, 0));
  EXPECT_EQ((Px{18, 17, 16, 255}), Get(b, 2, 0));
  DeleteObject(b);
}

// The BMP file gdk-pixbuf reads for a 24-bit DIB of the given header and bytes.
std::vector<uint8_t> BmpFile(LONG w, LONG h, const std::vector<uint8_t> &pixels) {
  // The 54 bytes are a 14-byte file header plus a 40-byte info header. put32 writes little-endian
  // values at file size (2), pixel offset (10), header size (14), width (18), height (22) and
  // image size (34). Planes is at 26, bit count at 28, and compression at 30 stays zero.
  std::vector<uint8_t> f(54);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put32(2, uint32_t(54 + pixels.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  f[26] = 1, f[28] = 24;
  put32(34, uint32_t(pixels.size()));
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

// The loader owns its pixbuf, so it is referenced before the loader is released. The caller owns
// the result, which is null when decoding fails.
GdkPixbuf *Decode(const std::vector<uint8_t> &file) {
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", nullptr);
  gdk_pixbuf_loader_write(loader, file.data(), file.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf *pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pb)
    g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

TEST(DIBits, AgreeWithTheBmpCodecOfGdkPixbufForEveryWidth) {
  // Widths 1 to 8 cover every row remainder of 3*w modulo 4, so each amount of padding is
  // exercised in both row orders.
  for (int w = 1; w <= 8; ++w)
    for (int h = 1; h <= 3; ++h)
      for (LONG sign : {-1, 1}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (sign < 0 ? " top-down" : " bottom-up"));
        HBITMAP b = MakeBitmap(w, h);
        BITMAPINFO bi = Header(w, sign * h, 24);
        // The sizing call with null bits sets biSizeImage, and the filling call must return
        // exactly that many bytes.
        ASSERT_NE(0, GetDIBits(nullptr, b, 0, UINT(h), nullptr, &bi, DIB_RGB_COLORS));
        std::vector<uint8_t> bits(bi.bmiHeader.biSizeImage);
        ASSERT_EQ(int(bits.size()), GetDIBits(nullptr, b, 0, UINT(h), bits.data(), &bi, DIB_RGB_COLORS));
        // The decoded pixbuf is always top-down whatever the file's height sign, so its pixels
        // compare directly with Distinct(x, y).
        GdkPixbuf *decoded = Decode(BmpFile(w, sign * h, bits));
        ASSERT_NE(nullptr, decoded);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const guchar *p = gdk_pixbuf_get_pixels(decoded) + y * gdk_pixbuf_get_rowstride(decoded) +
                              x * gdk_pixbuf_get_n_channels(decoded);
            Px want = Distinct(x, y);
            ASSERT_EQ(want, (Px{p[0], p[1], p[2], 255})) << "GetDIBits pixel " << x << "," << y;
          }

        // gdk-pixbuf's own BMP writer gives the rows SetDIBits must read.
        gchar *saved = nullptr;
        gsize len = 0;
        ASSERT_TRUE(gdk_pixbuf_save_to_buffer(decoded, &saved, &len, "bmp", nullptr, nullptr));
        const uint8_t *file = reinterpret_cast<const uint8_t *>(saved);
        // Reads the pixel offset, signed height and bit count from the BMP header little-endian.
        // SetDIBits is then fed whatever row order and depth gdk-pixbuf's writer chose.
        uint32_t offset = file[10] | file[11] << 8 | file[12] << 16 | uint32_t(file[13]) << 24;
        int32_t fileH = int32_t(file[22] | file[23] << 8 | file[24] << 16 | uint32_t(file[25]) << 24);
        WORD bitCount = WORD(file[28] | file[29] << 8);
        BITMAPINFO in = Header(w, fileH, bitCount);
        // DibStride gives the padded row size for that depth; h rows of it make the whole pixel
        // array.
        size_t need = DibStride(w, bitCount) * size_t(h);
        ASSERT_LE(offset + need, len);
        // Exactly the pixel array, so an over-read is caught by the sanitizer.
        std::vector<uint8_t> rows(file + offset, file + offset + need);
        HBITMAP back = CreateCompatibleBitmap(nullptr, w, h);
        // SetDIBits returns the number of lines it set, here h.
        ASSERT_EQ(h, SetDIBits(nullptr, back, 0, UINT(h), rows.data(), &in, DIB_RGB_COLORS)) << bitCount;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(Distinct(x, y), Get(back, x, y)) << "SetDIBits pixel " << x << "," << y;
        g_free(saved);
        g_object_unref(decoded);
        DeleteObject(back);
        DeleteObject(b);
      }
}

TEST(DIBits, WritesOnlyTheRequestedLinesAndRefusesForeignHeaders) {
  // Five 24-bit pixels take 15 bytes, padded to 16.
  HBITMAP b = MakeBitmap(5, 4);
  BITMAPINFO bi = Header(5, -4, 24);
  // One line of 5 pixels: 16 bytes, in a buffer of exactly that size.
  std::vector<uint8_t> one(16);
  ASSERT_EQ(16, GetDIBits(nullptr, b, 2, 1, one.data(), &bi, DIB_RGB_COLORS));
  Px p = Distinct(4, 2);
  EXPECT_EQ(p.b, one[12]);
  EXPECT_EQ(p.r, one[14]);
  EXPECT_EQ(0, one[15]);
  std::vector<uint8_t> tail(2 * 16);
  EXPECT_EQ(32, GetDIBits(nullptr, b, 2, 9, tail.data(), &bi, DIB_RGB_COLORS)) << "lines beyond the end are dropped";
  EXPECT_EQ(0, GetDIBits(nullptr, b, 4, 1, tail.data(), &bi, DIB_RGB_COLORS));

  // Each case differs from a valid 5x4 24-bit request in one way: width, height beyond the bitmap,
  // 32-bit output, usage 1 (DIB_PAL_COLORS) or zero height.
  struct Bad {
    const char *name;
    BITMAPINFO bi;
    UINT usage;
  } bad[] = {{"smaller width", Header(2, -4, 24), 0}, {"taller", Header(5, 40, 24), 0},
             {"32 bits", Header(5, 4, 32), 0},      {"palette usage", Header(5, 4, 24), 1},
             {"zero height", Header(5, 0, 24), 0}};
  bad[4].bi.bmiHeader.biHeight = 0;
  for (Bad &c : bad)
    EXPECT_EQ(0, GetDIBits(nullptr, b, 0, 4, one.data(), &c.bi, c.usage)) << c.name;
  BITMAPINFO small = Header(2, 2, 24);
  // A source whose size differs from the 5x4 bitmap is refused.
  EXPECT_EQ(0, SetDIBits(nullptr, b, 0, 2, one.data(), &small, 0)) << "a smaller source is refused";
  BITMAPINFO eight = Header(5, 4, 8);
  // An 8-bit source is refused.
  EXPECT_EQ(0, SetDIBits(nullptr, b, 0, 4, one.data(), &eight, 0));
  // A 24-bit source read one line at a time from a buffer of exactly one line.
  BITMAPINFO row = Header(5, 4, 24);
  std::vector<uint8_t> line(16, 0);
  line[0] = 9, line[1] = 8, line[2] = 7;
  EXPECT_EQ(1, SetDIBits(nullptr, b, 3, 1, line.data(), &row, 0));
  EXPECT_EQ((Px{7, 8, 9, 255}), Get(b, 0, 0)) << "line 3 of a bottom-up DIB is the top row";
  DeleteObject(b);
}

// ---- Keys ----------------------------------------------------------------------------

TEST(Keys, KeyChangesPostTheLayersMessageSequences) {
  // Each case gives a key value, a hardware code, press or release, the expected message count and
  // up to two message/wParam pairs. ctrlOrAlt defaults to false.
  struct Case {
    const char *name;
    unsigned keyval, hw;
    bool press;
    int count;
    UINT m0;
    WPARAM w0;
    UINT m1;
    WPARAM w1;
    bool ctrlOrAlt = false;
  } cases[] = {
      // Letters: the character as typed, the key code in upper case.
      {"a down", 'a', 38, true, 2, WM_CHAR, 'a', WM_KEYDOWN, 'A'},
      {"a up", 'a', 38, false, 1, WM_KEYUP, 'A', 0, 0},
      {"Shift+A down", 'A', 38, true, 2, WM_CHAR, 'A', WM_KEYDOWN, 'A'},
      // With Ctrl or Alt a key is a shortcut: no character is typed.
      {"Ctrl+h down", 'h', 43, true, 1, WM_KEYDOWN, 'H', 0, 0, true},
      {"Ctrl+h up", 'h', 43, false, 1, WM_KEYUP, 'H', 0, 0, true},
      {"Ctrl+2 down", '2', 11, true, 1, WM_KEYDOWN, '2', 0, 0, true},
      {"Alt+a down", 'a', 38, true, 1, WM_KEYDOWN, 'A', 0, 0, true},
      {"Insert", GDK_Insert, 118, true, 1, WM_KEYDOWN, 27, 0, 0},
      {"keypad 5", GDK_KP_5, 84, true, 2, WM_CHAR, '5', WM_KEYDOWN, '5'},
      {"keypad *", GDK_KP_Multiply, 63, true, 2, WM_CHAR, '*', WM_KEYDOWN, '*'},
      {"Return", GDK_Return, 36, true, 1, WM_KEYDOWN, 16, 0, 0},
      {"keypad Enter", GDK_KP_Enter, 104, true, 1, WM_KEYDOWN, 16, 0, 0},
      {"left Shift", GDK_Shift_L, 50, true, 1, WM_KEYDOWN, 13, 0, 0},
      {"right Shift", GDK_Shift_R, 62, false, 1, WM_KEYUP, 30, 0, 0},
      {"F12", GDK_F12, 96, true, 1, WM_KEYDOWN, 11, 0, 0},
      {"no value, code 174", 0, 174, true, 1, WM_KEYDOWN, 23, 0, 0},
      {"no value, code 176", 0, 176, true, 1, WM_KEYDOWN, 17, 0, 0},
      {"Home", GDK_Home, 110, true, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    TKeyMessages m = KeyChangeMessages(c.keyval, c.hw, c.press, c.ctrlOrAlt);
    ASSERT_EQ(c.count, m.count) << c.name;
    // Only the entries within the expected count are compared; unused slots of m are not checked.
    if (c.count > 0) {
      EXPECT_EQ(c.m0, m.message[0]) << c.name;
      EXPECT_EQ(c.w0, m.wParam[0]) << c.name;
    }
    if (c.count > 1) {
      EXPECT_EQ(c.m1, m.message[1]) << c.name;
      EXPECT_EQ(c.w1, m.wParam[1]) << c.name;
    }
  }
}

TEST(Keys, EitherShiftKeySetsTheShiftState) {
  // Both slots are tried in turn. Setting either one must make VK_SHIFT read as held.
  for (int slot : {VK_SHIFT, VK_RSHIFT_LAYER}) {
    g_adwKeyState[slot].store(1);
    // -32768 is a SHORT with only its high bit set, which marks the key as down.
    EXPECT_EQ(-32768, GetKeyState(VK_SHIFT)) << slot;
    // With shift held, MouseMoveFlags adds MK_SHIFT to the flag for the pressed first button.
    EXPECT_EQ(MK_SHIFT | MK_LBUTTON, MouseMoveFlags(GDK_BUTTON1_MASK)) << slot;
    // The slot is cleared so later checks and tests see shift released.
    g_adwKeyState[slot].store(0);
  }
  EXPECT_EQ(0, GetKeyState(VK_SHIFT));
  EXPECT_EQ(0u, MouseMoveFlags(0));
  EXPECT_EQ(0, GetKeyState(40));
  // A key code of -1 reads as not pressed.
  EXPECT_EQ(0, GetKeyState(-1));
}

}  // namespace

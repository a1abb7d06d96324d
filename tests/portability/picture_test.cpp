// Pixels the layer hands out, checked against ImageMagick's reading of the
// same XPM pictures: device-independent bits as the hot-spot mask reader
// takes them, and bitmaps drawn with a transparent key colour.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "interfaces/qorservices.h"
#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "tests/xvfb_tools.h"

namespace {

using xvfb_tools::RunTool;

bool HaveConvert() { return xvfb_tools::HaveTool("convert"); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X's of tmpl in place, so the path must be copied out before
    // tmpl goes out of scope; on failure m_path stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/picture_test_XXXXXX";
    m_path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!m_path.empty())
      RunTool({"rm", "-rf", m_path});
  }
  std::string File(const std::string &name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// One character a pixel; the palette below names the colours.
struct Palette {
  char c;
  const char *rgb;
};
// Eight entries: Rows picks among them modulo 8, and WriteXpm writes this count as the colour
// count of the XPM header.
const Palette kPalette[] = {{'.', "#FFFFFF"}, {'r', "#FF0000"}, {'k', "#000000"}, {'b', "#0000FF"},
                            {'g', "#00FF00"}, {'o', "#FF8000"}, {'c', "#00C0A0"}, {'m', "#7F10E0"}};

// Writes a one-character-per-pixel XPM whose width is taken from rows[0], so rows must be
// non-empty and all of the same length; returns the path on success and an empty string when the
// file cannot be opened, which callers assert against.
std::string WriteXpm(const std::string &path, const std::vector<std::string> &rows) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f)
    return "";
  // The header reads "width height colours 1", the last number being the characters per pixel that
  // the palette lines below use.
  fprintf(f, "/* XPM */\nstatic char *picture[] = {\n\"%zu %zu %zu 1\",\n", rows[0].size(), rows.size(),
          sizeof kPalette / sizeof kPalette[0]);
  for (const Palette &p : kPalette)
    fprintf(f, "\"%c c %s\",\n", p.c, p.rgb);
  for (size_t i = 0; i < rows.size(); ++i)
    fprintf(f, "\"%s\"%s\n", rows[i].c_str(), i + 1 < rows.size() ? "," : "};");
  fclose(f);
  return path;
}

// A picture whose colours change along both axes, so a sheared or mirrored
// reading cannot match.
std::vector<std::string> Rows(int width, int height) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    // For example x=2, y=1 gives 6+5+2=13, and 13 mod 8 = 5 picks 'o'; the x*y term makes rows
    // differ by more than a constant shift.
    for (int x = 0; x < width; ++x)
      row += kPalette[(x * 3 + y * 5 + x * y) % 8].c;
    rows.push_back(row);
  }
  return rows;
}

// The picture as ImageMagick decodes it: red, green, blue for each pixel.
std::vector<uint8_t> ImageMagickRgb(const std::string &xpm) {
  std::string out;
  // -depth 8 with rgb:- writes three bytes per pixel, rows top to bottom, with no header; a
  // failing run yields an empty vector, which then fails the size check.
  if (RunTool({"convert", xpm, "-depth", "8", "rgb:-"}, &out) != 0)
    return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Decodes the XPM with gdk-pixbuf, adds an alpha channel without keying any colour so every pixel
// stays opaque, and hands the pixbuf to a 1x1 bitmap through Adopt; returns nullptr if decoding
// fails.
HBITMAP LoadPicture(const std::string &xpm) {
  GdkPixbuf *pb = gdk_pixbuf_new_from_file(xpm.c_str(), nullptr);
  if (!pb)
    return nullptr;
  GdkPixbuf *rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  HBITMAP b = CreateCompatibleBitmap(nullptr, 1, 1);
  AsBitmap(b)->Adopt(rgba);
  return b;
}

// Walks the pixbuf by rowstride and channel count and keeps only the first three channels, so
// alpha and row padding are dropped and the result has the same layout as ImageMagickRgb.
std::vector<uint8_t> BitmapRgb(HBITMAP b) {
  GdkPixbuf *pb = AsBitmap(b)->m_pPixbuf;
  std::vector<uint8_t> out;
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
      const guchar *p = gdk_pixbuf_get_pixels(pb) + y * stride + x * n;
      out.insert(out.end(), {p[0], p[1], p[2]});
    }
  return out;
}

TEST(HotSpotBits, EveryWidthReadsAsImageMagickDecodesTheMask) {
  if (!HaveConvert())
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  TempDir dir;
  // Widths 1, 2 and 3 mod 4 leave 3, 2 and 1 padding bytes after each row.
  for (int width : {1, 2, 3, 4, 5, 6, 7, 13}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const int height = 4;
    std::string xpm = WriteXpm(dir.File("mask" + std::to_string(width) + ".xpm"), Rows(width, height));
    ASSERT_FALSE(xpm.empty());
    std::vector<uint8_t> rgb = ImageMagickRgb(xpm);
    ASSERT_EQ(size_t(width * height * 3), rgb.size());
    HBITMAP b = LoadPicture(xpm);
    ASSERT_NE(nullptr, b);

    // What the mask reader asks for: 24 bits, rows top to bottom.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = 40;
    bi.bmiHeader.biWidth = width;
    // A negative height asks for top-down rows, the order the ImageMagick buffer uses.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    // The first call passes no buffer and only fills in the header, including biSizeImage.
    ASSERT_NE(0, GetDIBits(nullptr, b, 0, UINT(height), nullptr, &bi, DIB_RGB_COLORS));
    // Rows are padded to four bytes: width 5 needs 15 bytes and rounds to 16, width 1 needs 3 and
    // rounds to 4.
    const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
    ASSERT_EQ(stride * height, bi.bmiHeader.biSizeImage) << "the image size with padded rows";
    // The 0xEE fill makes any byte the call did not write show up as a wrong colour.
    std::vector<uint8_t> bits(bi.bmiHeader.biSizeImage, 0xEE);
    ASSERT_EQ(int(bits.size()), GetDIBits(nullptr, b, 0, UINT(height), bits.data(), &bi, DIB_RGB_COLORS));
    for (int y = 0; y < height; ++y) {
      std::string ours, theirs;
      for (int x = 0; x < width; ++x) {
        // p steps through the padded DIB rows, q through the unpadded RGB buffer from ImageMagick.
        const uint8_t *p = &bits[size_t(y) * stride + 3 * size_t(x)];
        const uint8_t *q = &rgb[(size_t(y) * width + x) * 3];
        // Blue, green, red against red, green, blue.
        EXPECT_EQ((std::vector<int>{q[2], q[1], q[0]}), (std::vector<int>{p[0], p[1], p[2]})) << x << "," << y;
        // Red is p[2] in the blue-green-red order and q[0] in ImageMagick's order; building the
        // two rows as strings gives a readable difference when they disagree.
        ours += p[2] == 0 ? '1' : '0';
        theirs += q[0] == 0 ? '1' : '0';
      }
      EXPECT_EQ(theirs, ours) << "hot pixels (red 0) of row " << y;
    }
    DeleteObject(b);
  }
}

TEST(TransparentBitmap, BothFormsDrawWhatImageMagickComposes) {
  if (!HaveConvert())
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  TempDir dir;
  std::vector<std::string> back = Rows(12, 9), front = Rows(7, 5);
  // A white (key) frame and spots inside the drawn picture.
  for (std::string &row : front)
    row.front() = row.back() = '.';
  // Rows 0 and 4 and both end columns become white, and one white spot sits at row 2, column 3;
  // since white is the key, those pixels must leave the background showing.
  front[0] = front[4] = std::string(7, '.');
  front[2][3] = '.';
  const std::string backXpm = WriteXpm(dir.File("back.xpm"), back);
  const std::string frontXpm = WriteXpm(dir.File("front.xpm"), front);
  struct Case {
    int x, y;
  } cases[] = {{0, 0}, {3, 2}, {5, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.x) + "," + std::to_string(c.y));
    const std::string composed = dir.File("composed.rgb");
    // -transparent white makes the key colour fully transparent inside the parentheses only,
    // -geometry places the picture, and -composite lays it over the background; the raw RGB goes
    // to a file.
    ASSERT_EQ(0, RunTool({"convert", backXpm, "(", frontXpm, "-transparent", "white", ")", "-geometry",
                          "+" + std::to_string(c.x) + "+" + std::to_string(c.y), "-composite", "-depth", "8",
                          "rgb:" + composed}));
    std::string want;
    ASSERT_EQ(0, RunTool({"cat", composed}, &want));
    const std::vector<uint8_t> expected(want.begin(), want.end());

    // Each form loads fresh bitmaps, so what the first form drew cannot change what the second is
    // compared against.
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(form == 0 ? "through the layer" : "with masks and raster operations");
      HBITMAP dst = LoadPicture(backXpm), pic = LoadPicture(frontXpm);
      ASSERT_NE(nullptr, dst);
      ASSERT_NE(nullptr, pic);
      // Taken before drawing, to show that neither form changes the source bitmap's pixels.
      const std::vector<uint8_t> picBefore = BitmapRgb(pic);
      HDC dc = CreateCompatibleDC(nullptr);
      HGDIOBJ old = SelectObject(dc, dst);
      if (form == 0)
        EXPECT_TRUE(QorDrawTransparentBitmap2(dc, nullptr, pic, nullptr, c.x, c.y, RGB(255, 255, 255)));
      else
        EXPECT_TRUE(QorDrawTransparentBitmap(dc, pic, c.x, c.y, RGB(255, 255, 255)));
      // The previous object is selected back before DeleteDC, so dst is no longer selected when it
      // is read and deleted.
      SelectObject(dc, old);
      DeleteDC(dc);
      EXPECT_EQ(expected, BitmapRgb(dst));
      EXPECT_EQ(picBefore, BitmapRgb(pic)) << "the drawn bitmap is left as it was";
      DeleteObject(dst);
      DeleteObject(pic);
    }
  }
  // With no DC and no bitmap the call must report failure rather than succeed.
  EXPECT_FALSE(QorDrawTransparentBitmap(nullptr, nullptr, 0, 0, 0)) << "nothing to draw";
}

}  // namespace

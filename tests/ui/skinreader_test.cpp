// The phone window's own readers of the skin, without a display: every
// hot-spot mask as the window reads it against ImageMagick's reading of the
// same XPM, and the orange overlay switched on and off while the phone runs,
// with keyed buttons showing whichever picture lies under them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "settings/settings_fixture.h"
#include "portability/gdi.h"
#include "portability/resource.h"
#include "ui/qorsipui.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

class SkinUI : public CQorSIPUI {
 public:
  void Load() {
    LoadStaticSettings();
    LoadSettings();
  }
};

class SkinReader : public SettingsTest {
 protected:
  void TearDown() override {
    if (!tmp_.empty())
      system(("rm -rf '" + tmp_ + "'").c_str());
    SettingsTest::TearDown();
  }
  std::string Tmp() {
    if (tmp_.empty()) {
      char dir[] = "/tmp/fenwa_skinreader_XXXXXX";
      if (mkdtemp(dir))
        tmp_ = dir;
    }
    return tmp_;
  }
  std::string tmp_;
};

TResourceRow *Row(WORD id) {
  for (TResourceRow *r = g_tResourceMap; r->id; ++r)
    if (r->id == id)
      return r;
  return nullptr;
}

// The lines of an XPM row: header, colours, pixel rows.
std::vector<std::string> XpmLines(const char *const *xpm) {
  int w = 0, h = 0, colours = 0, per = 0;
  if (sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &per) != 4)
    return {};
  return std::vector<std::string>(xpm, xpm + 1 + colours + h);
}

// A mask of the given width with pixels in four colours: black and a blue
// with red 0 are hot; white and an orange with blue 0 are not.
std::vector<std::string> TestMask(int w, int h, uint32_t seed) {
  std::vector<std::string> lines = {std::to_string(w) + " " + std::to_string(h) + " 4 1", ". c #000000",
                                    "# c #FFFFFF", "b c #00C8FF", "o c #FF8000"};
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    std::string row;
    for (int x = 0; x < w; ++x)
      row += ".#bo"[rng() % 4];
    lines.push_back(row);
  }
  return lines;
}

// Every hot-spot mask of the skin, and masks of every row alignment with
// coloured pixels, read by the window's own reader and by ImageMagick: the hot
// points are exactly the pixels whose red byte is 0.
TEST_F(SkinReader, HotSpotMasksReadAsImageMagickReadsThem) {
  if (system("command -v convert >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick convert is not installed";
  struct TMask {
    std::string name;
    std::vector<std::string> lines;
  };
  std::vector<TMask> masks;
  std::vector<WORD> ids;
  for (WORD id = 410; id <= 454; ++id)
    ids.push_back(id);
  ids.push_back(456);
  ids.push_back(478);
  for (WORD id : ids) {
    TResourceRow *row = Row(id);
    ASSERT_NE(row, nullptr) << id;
    masks.push_back({std::to_string(id), XpmLines(static_cast<const char *const *>(row->data))});
    ASSERT_FALSE(masks.back().lines.empty()) << id;
  }
  for (int w : {1, 2, 3, 13, 14, 15, 16})
    masks.push_back({"test width " + std::to_string(w), TestMask(w, 5, uint32_t(w))});

  std::string cmd = "convert";
  for (size_t i = 0; i < masks.size(); ++i) {
    std::string path = Tmp() + "/m" + std::to_string(i) + ".xpm";
    std::ofstream out(path);
    out << "/* XPM */\nstatic char *m[] = {\n";
    for (size_t j = 0; j < masks[i].lines.size(); ++j)
      out << "\"" << masks[i].lines[j] << "\"" << (j + 1 < masks[i].lines.size() ? ",\n" : "};\n");
    cmd += " " + path;
  }
  // All frames in one run, each as plain 8-bit RGB rows.
  cmd += " -depth 8 rgb:-";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string rgb;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    rgb.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << cmd;

  SkinUI ui;
  ui.Load();
  TResourceRow *carrier = Row(410);
  const void *original = carrier->data;
  size_t at = 0;
  for (const TMask &m : masks) {
    int w = 0, h = 0;
    sscanf(m.lines[0].c_str(), "%d %d", &w, &h);
    ASSERT_LE(at + size_t(w * h * 3), rgb.size()) << m.name;
    // The mask under test stands in for resource 410 while the window reads it.
    std::vector<const char *> xpm;
    for (const std::string &l : m.lines)
      xpm.push_back(l.c_str());
    carrier->data = xpm.data();
    CQorHotSpotBitmapMask *mask = ui.MakeHotSpotBitmapMask(nullptr, 410);
    carrier->data = original;
    ASSERT_NE(mask, nullptr) << m.name;
    EXPECT_EQ(mask->Width(), w) << m.name;
    int wrong = 0;
    std::string first;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        bool hot = uint8_t(rgb[at + size_t((y * w + x) * 3)]) == 0;
        if (mask->IsHotSpot(x, y) != hot && wrong++ == 0)
          first = std::to_string(x) + "," + std::to_string(y);
      }
    EXPECT_EQ(wrong, 0) << m.name << " (" << w << "x" << h << "): " << wrong << " points differ, first at " << first;
    // Beyond the picture the whole rectangle counts as hot.
    EXPECT_TRUE(mask->IsHotSpot(w, 0)) << m.name;
    delete mask;
    at += size_t(w * h * 3);
  }
  EXPECT_EQ(at, rgb.size());
}

// The orange overlay switched on and back off while the phone runs: the
// see-through corners of a keyed codec button show the picture under them
// each time, not the colour of the first paint.
TEST_F(SkinReader, KeyedButtonsFollowTheOverlaySwitchedAtRunTime) {
  SkinUI ui;
  ui.Load();
  ui.LoadUserInterface();
  const CQorRectangle &bg = ui.GetBackground();
  ASSERT_EQ(bg.width, 275);
  HDC target = CreateCompatibleDC(nullptr);
  HBITMAP canvas = CreateCompatibleBitmap(target, bg.width, bg.height);
  HGDIOBJ old = SelectObject(target, canvas);
  auto pixel = [](HBITMAP b, int x, int y) {
    GdkPixbuf *pb = AsBitmap(b)->m_pPixbuf;
    const guchar *p =
        gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  };
  HBITMAP skin = LoadBitmap(nullptr, MAKEINTRESOURCE(115)), overlay = LoadBitmap(nullptr, MAKEINTRESOURCE(338));
  HBITMAP codec = LoadBitmap(nullptr, MAKEINTRESOURCE(150));
  ASSERT_TRUE(skin && overlay && codec);
  // g711u: a keyed button; its top-left corner is see-through, its middle solid.
  CQorButton *button = ui.GetButton(45);
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->IsVisible());
  const CQorRectangle &r = button->GetArea();
  ASSERT_EQ(pixel(codec, 0, 0), 0xFFFFFFu);
  const int cx = r.x, cy = r.y;
  ASSERT_NE(pixel(skin, cx, cy), pixel(overlay, cx, cy)) << "the overlay differs under the corner";
  for (int round = 0; round < 2; ++round)
    for (bool orange : {false, true}) {
      QorSetIniString("settings:UseAlternativeColour", orange ? "1" : "0", true);
      ui.NotifyReloadSettings();
      ui.OnPaint(target);
      EXPECT_EQ(pixel(canvas, cx, cy), pixel(orange ? overlay : skin, cx, cy)) << "round " << round << " orange "
                                                                                  << orange;
      EXPECT_EQ(pixel(canvas, 1, 100), pixel(orange ? overlay : skin, 1, 100)) << "the body colour";
      uint32_t middle = pixel(canvas, r.x + r.width / 2, r.y + 1);
      EXPECT_NE(middle, pixel(skin, r.x + r.width / 2, r.y + 1)) << "the button is painted";
      EXPECT_NE(middle, pixel(overlay, r.x + r.width / 2, r.y + 1)) << "the button is painted";
    }
  DeleteObject(codec);
  DeleteObject(overlay);
  DeleteObject(skin);
  SelectObject(target, old);
  DeleteObject(canvas);
  DeleteDC(target);
}

}  // namespace

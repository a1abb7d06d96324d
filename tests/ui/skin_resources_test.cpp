// The built-in skin pictures: every id the skin names loads at the size of its
// rectangle in the built-in settings (checked with ImageMagick too), masks are
// pure black and white, and keyed images let whatever lies under them show.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "portability/gdi.h"
#include "portability/resource.h"
#include "ui/skin/qorskinelements.h"

namespace {

// Pairs a bitmap resource id with the settings section whose rectangle gives its expected size, so
// several ids can share one section (139, 140, 141 and 144 all fill "dial"); a nonzero hotSpotMask
// marks a picture that must be pure black and white with a width divisible by 4.
struct TSkinImage {
  int id;
  const char *section;
  int hotSpotMask;
};
// Every picture of an element and the section whose rectangle it fills.
const TSkinImage kImages[] = {
    {104, "button_hash", 0}, {105, "transfer", 0}, {106, "button1", 0}, {107, "button2", 0},
    {108, "button3", 0}, {109, "button4", 0}, {110, "button5", 0}, {111, "button6", 0}, {112, "button7", 0},
    {113, "button8", 0}, {114, "button9", 0}, {116, "close", 0}, {120, "button0", 0}, {121, "line1", 0},
    {122, "line2", 0}, {123, "line3", 0}, {124, "minimize", 0}, {125, "mute", 0}, {128, "button_star", 0},
    {137, "microphone_meter_triangle", 0}, {139, "dial", 0}, {140, "dial", 0}, {141, "dial", 0},
    {142, "hangup", 0}, {143, "hangup", 0}, {144, "dial", 0}, {145, "clear", 0}, {147, "g711a_button", 0},
    {148, "g711a_button", 0}, {149, "g711u_button", 0}, {150, "g711u_button", 0}, {151, "g711u_button", 0},
    {152, "g723_button", 0}, {153, "g723_button", 0}, {154, "g723_button", 0}, {155, "gsm_button", 0},
    {156, "gsm_button", 0}, {157, "gsm_button", 0}, {159, "g711a_button", 0}, {160, "question", 0},
    {161, "conference", 0}, {162, "dnd_button", 0}, {163, "dnd_button", 0}, {164, "dnd_button", 0},
    {165, "button_star", 0}, {166, "button0", 0}, {167, "button1", 0}, {168, "button2", 0},
    {169, "button3", 0}, {170, "button4", 0}, {171, "button5", 0}, {172, "button6", 0}, {173, "button7", 0},
    {174, "button8", 0}, {175, "button9", 0}, {176, "button_hash", 0}, {177, "line3", 0}, {178, "line2", 0},
    {179, "line1", 0}, {180, "mute", 0}, {181, "conference", 0}, {182, "transfer", 0},
    {183, "microphone_button", 0}, {184, "clear", 0}, {185, "hyperlink", 0}, {186, "hyperlink", 0},
    {187, "microphone_button", 0}, {188, "close", 0}, {189, "minimize", 0}, {190, "question", 0},
    {191, "send_to_voice_mail_button", 0}, {192, "ignore_button", 0}, {193, "send_to_voice_mail_button", 0},
    {194, "ignore_button", 0}, {195, "line4", 0}, {196, "line4", 0}, {197, "line5", 0}, {198, "line5", 0},
    {199, "line6", 0}, {200, "line6", 0}, {203, "secure_button", 0}, {204, "auto_answer_button", 0},
    {205, "auto_answer_button", 0}, {206, "auto_conference_button", 0}, {207, "auto_conference_button", 0},
    {208, "auto_conference_button", 0}, {209, "secure_button", 0}, {210, "auto_answer_button", 0},
    {211, "speex_button", 0}, {212, "ilbc_button", 0}, {213, "ilbc_button", 0}, {214, "speex_button", 0},
    {215, "speex_button", 0}, {216, "ilbc_button", 0}, {228, "dial", 0}, {229, "hangup", 0},
    {230, "menu", 0}, {241, "menu", 0}, {250, "microphone_led_10", 0}, {251, "microphone_led_1", 0},
    {252, "microphone_led_2", 0}, {253, "microphone_led_3", 0}, {254, "microphone_led_4", 0},
    {255, "microphone_led_5", 0}, {256, "microphone_led_6", 0}, {257, "microphone_led_7", 0},
    {258, "microphone_led_8", 0}, {259, "microphone_led_9", 0}, {260, "secure_button", 0},
    {261, "secure_button", 0}, {262, "speaker_led_1", 0}, {263, "speaker_led_2", 0},
    {264, "speaker_led_3", 0}, {265, "speaker_led_4", 0}, {266, "speaker_led_5", 0},
    {267, "speaker_led_6", 0}, {268, "speaker_led_7", 0}, {269, "speaker_led_8", 0},
    {270, "speaker_led_9", 0}, {271, "speaker_led_10", 0}, {272, "microphone_knob", 0},
    {273, "speaker_knob", 0}, {274, "address", 0}, {275, "address", 0}, {276, "line1", 0}, {277, "line2", 0},
    {278, "line3", 0}, {279, "line4", 0}, {280, "line5", 0}, {281, "line6", 0}, {298, "secure_button", 0},
    {299, "secure_button", 0}, {334, "logo", 0}, {335, "logo", 0}, {340, "auto_answer_button", 0},
    {341, "auto_answer_button", 0}, {342, "auto_answer_button", 0}, {343, "auto_conference_button", 0},
    {344, "auto_conference_button", 0}, {345, "auto_conference_button", 0}, {346, "dnd_button", 0},
    {347, "dnd_button", 0}, {348, "dnd_button", 0}, {349, "g711a_button", 0}, {350, "g711a_button", 0},
    {351, "g711a_button", 0}, {352, "g711u_button", 0}, {353, "g711u_button", 0}, {354, "g711u_button", 0},
    {355, "g723_button", 0}, {356, "g723_button", 0}, {357, "g723_button", 0}, {358, "gsm_button", 0},
    {359, "gsm_button", 0}, {360, "gsm_button", 0}, {361, "ignore_button", 0}, {362, "ignore_button", 0},
    {363, "ilbc_button", 0}, {364, "ilbc_button", 0}, {365, "ilbc_button", 0},
    {368, "send_to_voice_mail_button", 0}, {369, "send_to_voice_mail_button", 0}, {370, "speex_button", 0},
    {371, "speex_button", 0}, {372, "speex_button", 0}, {375, "g729_button", 0}, {376, "g729_button", 0},
    {377, "g729_button", 0}, {378, "g729_button", 0}, {379, "g729_button", 0}, {380, "g729_button", 0},
    {406, "redial_button", 0}, {407, "redial_button", 0}, {408, "redial_button", 0},
    {409, "redial_button", 0}, {410, "button0", 1}, {411, "button1", 1}, {412, "button2", 1},
    {413, "button3", 1}, {414, "button4", 1}, {415, "button5", 1}, {416, "button6", 1}, {417, "button7", 1},
    {418, "button8", 1}, {419, "button9", 1}, {420, "button_star", 1}, {421, "button_hash", 1},
    {422, "line1", 1}, {423, "line2", 1}, {424, "line3", 1}, {425, "line4", 1}, {426, "line5", 1},
    {427, "line6", 1}, {428, "mute", 1}, {429, "transfer", 1}, {430, "conference", 1}, {431, "address", 1},
    {432, "menu", 1}, {433, "dial", 1}, {434, "hangup", 1}, {435, "question", 1}, {436, "minimize", 1},
    {437, "close", 1}, {438, "clear", 1}, {439, "hyperlink", 1}, {440, "logo", 1},
    {441, "microphone_button", 1}, {442, "dnd_button", 1}, {443, "secure_button", 1},
    {444, "auto_answer_button", 1}, {445, "auto_conference_button", 1}, {446, "ignore_button", 1},
    {447, "send_to_voice_mail_button", 1}, {448, "g711u_button", 1}, {449, "g711a_button", 1},
    {450, "g723_button", 1}, {451, "g729_button", 1}, {452, "speex_button", 1}, {453, "ilbc_button", 1},
    {454, "gsm_button", 1}, {456, "redial_button", 1}, {472, "evrc_button", 0}, {473, "evrc_button", 0},
    {474, "evrc_button", 0}, {475, "evrc_button", 0}, {476, "evrc_button", 0}, {477, "evrc_button", 0},
    {478, "evrc_button", 1}, {481, "mwi", 0}, {482, "mwi", 0}, {590, "sms_unread", 0},
    {591, "sms_coming", 0}, {592, "sms_voice", 0}, {593, "sms_fax", 0}, {594, "sms_email", 0},
    {595, "sms_unread", 0}, {596, "sms_coming", 0}, {597, "sms_voice", 0}, {598, "sms_fax", 0},
    {599, "sms_email", 0},};

// Zero defaults mean a section that lacks a key reads as 0 for that field rather than as garbage.
struct Rect4 {
  int x = 0, y = 0, w = 0, h = 0;
};

// section -> rectangle from the built-in settings text; later sections win.
std::map<std::string, Rect4> ReadRectangles() {
  // If the settings file cannot be opened, the first getline fails, the map comes back empty, and
  // the first test stops at its count check.
  std::ifstream in(std::string(FENWA_SOURCE_DIR) + "/portability/resources/settings.ini");
  std::map<std::string, Rect4> out;
  std::string line, section;
  while (std::getline(in, line)) {
    // Lines are not trimmed, so only a ';' in the first column marks a comment.
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '[') {
      // For "[dial]", find returns 5, so the substring from 1 with length 4 gives "dial".
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    // A line without '=' inside a section adds nothing and creates no entry.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    // The key is not trimmed, so "x = 5" yields the key "x " and matches none of the four names;
    // atoi reads the leading digits of the value and gives 0 for a non-number.
    std::string key = line.substr(0, eq);
    int v = atoi(line.c_str() + eq + 1);
    // Any key=value line creates the section's entry, even when the key is not one of the four; a
    // repeated section updates the same entry, so a later value overwrites only the keys it sets.
    Rect4 &r = out[section];
    if (key == "x") r.x = v;
    if (key == "y") r.y = v;
    if (key == "width") r.w = v;
    if (key == "height") r.h = v;
  }
  return out;
}

// At computes a byte address from the rowstride, which may exceed width times channels, and the
// channel count; it does no bounds checking, so callers keep x and y inside the pixbuf.
struct Pixels {
  GdkPixbuf *pb;
  const guchar *At(int x, int y) const {
    return gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  }
};

// Reaches the pixbuf behind a bitmap handle; the handle keeps ownership.
GdkPixbuf *PixbufOf(HBITMAP b) { return AsBitmap(b)->m_pPixbuf; }

TEST(SkinResources, EveryIdLoadsAtItsRectangleSize) {
  std::map<std::string, Rect4> rects = ReadRectangles();
  for (const TSkinImage &img : kImages) {
    // Every section named in the table must exist in the settings file.
    ASSERT_TRUE(rects.count(img.section)) << img.section;
    const Rect4 &r = rects[img.section];
    // 275 by 379 is the whole window, the size of the full pictures checked below, so every
    // element rectangle must fit inside it.
    ASSERT_LE(r.x + r.w, 275) << img.section;
    ASSERT_LE(r.y + r.h, 379) << img.section;
    HBITMAP b = LoadBitmap(nullptr, MAKEINTRESOURCE(img.id));
    ASSERT_NE(b, nullptr) << img.id;
    EXPECT_EQ(gdk_pixbuf_get_width(PixbufOf(b)), r.w) << img.id << " " << img.section;
    EXPECT_EQ(gdk_pixbuf_get_height(PixbufOf(b)), r.h) << img.id << " " << img.section;
    // Four channels means RGBA; the later checks read the colour from bytes 0 to 2 and alpha from
    // byte 3.
    EXPECT_EQ(gdk_pixbuf_get_n_channels(PixbufOf(b)), 4);
    if (img.hotSpotMask) {
      // Only masks carry this width rule; for example, a 42-pixel-wide rectangle would fail here.
      EXPECT_EQ(r.w % 4, 0) << img.section << ": hot-spot rows stay 4-pixel aligned";
      Pixels p{PixbufOf(b)};
      for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
          const guchar *px = p.At(x, y);
          // Only RGB is compared; alpha is not part of the black-or-white rule.
          bool black = px[0] == 0 && px[1] == 0 && px[2] == 0, white = px[0] == 255 && px[1] == 255 && px[2] == 255;
          ASSERT_TRUE(black || white) << img.id << " at " << x << "," << y;
        }
    }
    // Each bitmap is released before the next one loads.
    DeleteObject(b);
  }
  // Full-window pictures outside the table: 115 is the background painted in the scene test, 201
  // the window shape, and 338 the overlay used by the run-time overlay test.
  for (int id : {115, 201, 338, 480}) {
    HBITMAP b = LoadBitmap(nullptr, MAKEINTRESOURCE(id));
    ASSERT_NE(b, nullptr) << id;
    EXPECT_EQ(gdk_pixbuf_get_width(PixbufOf(b)), 275) << id;
    EXPECT_EQ(gdk_pixbuf_get_height(PixbufOf(b)), 379) << id;
    DeleteObject(b);
  }
  // Only presence is required for 119; its size is not checked.
  HBITMAP logo = LoadBitmap(nullptr, MAKEINTRESOURCE(119));
  EXPECT_NE(logo, nullptr);
  DeleteObject(logo);
  // These ids must not load as bitmaps at all.
  for (int id : {146, 158, 366, 367, 455})
    EXPECT_EQ(LoadBitmap(nullptr, MAKEINTRESOURCE(id)), nullptr) << id;
  // The two icons must load with widths of 32 and 16.
  HICON big = LoadIcon(nullptr, MAKEINTRESOURCE(101)), small = LoadIcon(nullptr, MAKEINTRESOURCE(129));
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(AsIcon(big)->m_nWidth, 32);
  EXPECT_EQ(AsIcon(small)->m_nWidth, 16);
  DestroyIcon(big);
  DestroyIcon(small);
}

// The XPM texts themselves, as a tool outside this program reads them.
TEST(SkinResources, ImageMagickReadsTheSameSizes) {
  // The shell command exits nonzero when identify is not on the PATH, which turns the test into a
  // skip rather than a failure.
  if (system("command -v identify >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick identify is not installed";
  std::map<std::string, Rect4> rects = ReadRectangles();
  // mkdtemp overwrites the XXXXXX in place, which is why the template is a writable array rather
  // than a literal pointer.
  char dir[] = "/tmp/fenwa_skin_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // One identify run receives every file; the format prints the file name, width and height on
  // their own line for each image.
  std::string cmd = "identify -format '%f %w %h\\n'";
  for (const TSkinImage &img : kImages) {
    HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(img.id), nullptr);
    ASSERT_NE(row, nullptr) << img.id;
    // The resource data is an array of C strings in XPM order: header, colour lines, then pixel
    // rows.
    const char *const *xpm = static_cast<const char *const *>(LockResource(LoadResource(nullptr, row)));
    int w = 0, h = 0, colours = 0, per = 0;
    // The header holds width, height, colour count and characters per pixel; anything other than
    // four numbers stops the test.
    ASSERT_EQ(sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &per), 4);
    std::string path = std::string(dir) + "/" + std::to_string(img.id) + ".xpm";
    std::ofstream out(path);
    out << "/* XPM */\nstatic char *image[] = {\n";
    // A header of "20 12 3 1" writes 1 + 3 + 12 = 16 quoted lines, with the last one closing the
    // array instead of ending in a comma.
    for (int i = 0; i < 1 + colours + h; ++i)
      out << "\"" << xpm[i] << "\"" << (i + 1 < 1 + colours + h ? ",\n" : "};\n");
    out.close();
    cmd += " " + path;
  }
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<int, std::pair<int, int>> sizes;
  char name[64];
  int w, h;
  // %63s fits the 64-byte buffer; a name such as "150.xpm" goes through atoi, which stops at the
  // dot and gives 150.
  while (fscanf(p, "%63s %d %d", name, &w, &h) == 3)
    sizes[atoi(name)] = {w, h};
  pclose(p);
  for (const TSkinImage &img : kImages) {
    const Rect4 &r = rects[img.section];
    // An id that identify did not report reads as the default pair (0, 0) and so fails against any
    // nonempty rectangle.
    EXPECT_EQ(sizes[img.id], std::make_pair(r.w, r.h)) << img.id << " " << img.section;
  }
  // The directory is removed only on this path; a failed ASSERT above returns early and leaves it
  // behind.
  system((std::string("rm -rf ") + dir).c_str());
}

// A keyed codec button painted over two backgrounds in turn: its pure-white
// pixels show each background, its other pixels its own colour.
TEST(SkinResources, KeyedButtonShowsWhateverLiesUnder) {
  // Both ids belong to "g711u_button": 150 is a picture and 353 is its mask in the table.
  HBITMAP image = LoadBitmap(nullptr, MAKEINTRESOURCE(150)), mask = LoadBitmap(nullptr, MAKEINTRESOURCE(353));
  ASSERT_NE(image, nullptr);
  ASSERT_NE(mask, nullptr);
  Pixels src{PixbufOf(image)};
  int w = gdk_pixbuf_get_width(src.pb), h = gdk_pixbuf_get_height(src.pb);
  int keyX = -1, keyY = -1, solidX = -1, solidY = -1;
  // Row-major scan that records the first pure-white (key) pixel and the first pixel of any other
  // colour.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar *px = src.At(x, y);
      bool key = px[0] == 255 && px[1] == 255 && px[2] == 255;
      if (key && keyX < 0)
        keyX = x, keyY = y;
      if (!key && solidX < 0)
        solidX = x, solidY = y;
    }
  ASSERT_GE(keyX, 0) << "the button has see-through corners";
  ASSERT_GE(solidX, 0);
  guchar solid[3];
  // The solid colour is copied before painting so that it can be compared against the destination
  // afterwards.
  memcpy(solid, src.At(solidX, solidY), 3);
  HDC bitmapDC = CreateCompatibleDC(nullptr);
  // Two unlike backgrounds show that key pixels take whatever lies under them rather than one
  // fixed colour.
  for (COLORREF back : {RGB(40, 44, 52), RGB(196, 104, 36)}) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateCompatibleBitmap(nullptr, 60, 30);
    SelectObject(dc, target);
    HBRUSH brush = CreateSolidBrush(back);
    RECT all{0, 0, 60, 30};
    // The target is filled with the background first, so any key pixel left unpainted keeps
    // exactly that colour.
    FillRect(dc, &all, brush);
    ASSERT_TRUE(QorPaintBitmapUsingIconOrOptionalBitmapMask(dc, bitmapDC, nullptr, image, mask, 10, 5, w, h));
    Pixels d{PixbufOf(target)};
    // The destination is sampled at the same pixels, shifted by the (10, 5) paint origin.
    const guchar *k = d.At(10 + keyX, 5 + keyY), *s = d.At(10 + solidX, 5 + solidY);
    EXPECT_EQ(k[0], GetRValue(back));
    EXPECT_EQ(k[1], GetGValue(back));
    EXPECT_EQ(k[2], GetBValue(back));
    EXPECT_EQ(0, memcmp(s, solid, 3));
    // The brush, DC and target are freed on each turn, so the second background starts from a
    // fresh bitmap.
    DeleteObject(brush);
    DeleteDC(dc);
    DeleteObject(target);
  }
  DeleteDC(bitmapDC);
  DeleteObject(image);
  DeleteObject(mask);
}

// Opaque bitmaps never carry the key colour where the window shows them; the
// window shape is pure black and white.
TEST(SkinResources, OpaqueImagesAndWindowShape) {
  HBITMAP shape = LoadBitmap(nullptr, MAKEINTRESOURCE(201));
  Pixels p{PixbufOf(shape)};
  int inside = 0;
  // The loop walks the full 275 by 379 window without reading the pixbuf's size, so it relies on
  // 201 having the size the first test checks.
  for (int y = 0; y < 379; ++y)
    for (int x = 0; x < 275; ++x) {
      const guchar *px = p.At(x, y);
      ASSERT_TRUE((px[0] == 0 && px[1] == 0 && px[2] == 0) || (px[0] == 255 && px[1] == 255 && px[2] == 255));
      // Black pixels count as inside the window.
      inside += px[0] == 0;
    }
  // 275 * 379 = 104225, and nine tenths of that in integer arithmetic is 93802, so more than 93802
  // pixels must be inside.
  EXPECT_GT(inside, 275 * 379 * 9 / 10);
  // The top-left pixel must be white, outside the window, while the centre pixel (137, 190) must
  // be black, inside it.
  EXPECT_EQ(p.At(0, 0)[0], 255) << "rounded corner outside the window";
  EXPECT_EQ(p.At(137, 190)[0], 0);
  DeleteObject(shape);
  // Bitmaps drawn without a key: dial, hangup, button0, two line1 pictures, the microphone knob,
  // the meter triangle, and LEDs 1 and 10. Each must avoid pure white and have alpha 255
  // everywhere.
  for (int id : {228, 229, 166, 179, 276, 272, 137, 251, 250}) {
    HBITMAP b = LoadBitmap(nullptr, MAKEINTRESOURCE(id));
    Pixels q{PixbufOf(b)};
    for (int y = 0; y < gdk_pixbuf_get_height(q.pb); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(q.pb); ++x) {
        const guchar *px = q.At(x, y);
        ASSERT_FALSE(px[0] == 255 && px[1] == 255 && px[2] == 255) << id << " at " << x << "," << y;
        ASSERT_EQ(px[3], 255);
      }
    DeleteObject(b);
  }
}

// The phone painted by its elements (buttons up and down, keyed buttons, a lit
// meter with its triangle, two sliders) matches the picture the skin generator
// composes from the same images.
TEST(SkinResources, PaintedSceneMatchesTheGoldenPicture) {
  // compare is looked up the same way as identify above, and the test is skipped without it.
  if (system("command -v compare >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick compare is not installed";
  std::map<std::string, Rect4> rects = ReadRectangles();
  // Indexing a missing section inserts a zero rectangle, so a misspelt name gives an element of
  // zero size rather than an error.
  auto rect = [&](const char *section) {
    const Rect4 &r = rects[section];
    CQorRectangle q;
    q.x = r.x, q.y = r.y, q.width = r.w, q.height = r.h;
    return q;
  };
  // An id of 0 stands for "no bitmap", which is how buttons without masks pass nulls.
  auto bmp = [](int id) { return id ? LoadBitmap(nullptr, MAKEINTRESOURCE(id)) : nullptr; };
  // The elements report through a sink; this one ignores every notification and returns no cursor.
  struct SinkStub : IQorUIElementSink {
    void NotifyRepaint(HWND, bool) override {}
    void NotifyRepaintArea(CQorRectangle, HWND) override {}
    void NotifyEvent(uint32_t, uint32_t) override {}
    HCURSOR RequestHyperlinkCursor(uint32_t) override { return nullptr; }
  } sink;

  HDC dc = CreateCompatibleDC(nullptr), bitmapDC = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateCompatibleBitmap(nullptr, 275, 379);
  SelectObject(dc, target);
  // The background bitmap stays selected in bitmapDC and is copied over the whole target as the
  // base that elements paint over.
  HBITMAP skin = bmp(115);
  SelectObject(bitmapDC, skin);
  BitBlt(dc, 0, 0, 275, 379, bitmapDC, 0, 0, SRCCOPY);

  // Each entry gives a section, the picture ids for the up and down states, their mask ids (0 for
  // none) and the state to paint.
  struct {
    const char *section;
    int normal, pressed, normalMask, pressedMask;
    bool down;
  } buttons[] = {{"button1", 167, 106, 0, 0, false},          {"button5", 171, 110, 0, 0, true},
                 {"dial", 228, 141, 0, 0, false},             {"hangup", 229, 143, 0, 0, true},
                 {"g711u_button", 150, 151, 353, 354, true},  {"gsm_button", 156, 157, 360, 359, false},
                 {"dnd_button", 163, 162, 346, 347, true},    {"line1", 276, 121, 0, 0, false},
                 {"line2", 178, 122, 0, 0, true}};
  for (const auto &b : buttons) {
    CQorButton button(&sink, nullptr, 1, nullptr, CQorButton::eButtonToggle, CQorButton::eKeyCharacter, true);
    button.SetArea(rect(b.section));
    button.AddButtonImages(bmp(b.normal), bmp(b.pressed), bmp(b.normalMask), bmp(b.pressedMask), 0);
    // Buttons alternate between up and down, so both pictures of several sections appear in the
    // scene.
    button.SetDown(b.down, false);
    button.NotifyPaint(dc, bitmapDC);
  }
  CQorMeterBar meter(&sink, nullptr, 102);
  POINT offset;
  offset.x = 0, offset.y = -4;  // the triangle section's offset
  // The level of 900 and the triangle position of 1500 set below lie within the 0 to 3000 passed
  // here.
  meter.Setup(rect("microphone_meter_area"), rect("microphone_meter_triangle"), offset, bmp(137), nullptr, 0, 3000);
  // LED 1 to 9 use ids 251 to 259 and LED 10 uses 250, matching the table, where 250 is
  // "microphone_led_10".
  const int leds[] = {251, 252, 253, 254, 255, 256, 257, 258, 259, 250};
  for (int i = 0; i < 10; ++i)
    meter.AddLed(rect(("microphone_led_" + std::to_string(i + 1)).c_str()), bmp(leds[i]), nullptr);
  meter.SetMeterLevel(900);
  meter.SetTrianglePosition(1500, false);
  meter.NotifyPaint(dc, bitmapDC);
  CQorScrollBar mic(&sink, nullptr, 100), speaker(&sink, nullptr, 101);
  // Both sliders get the range 1 to 200; the microphone sits at 100 and the speaker at the top,
  // 200.
  mic.Setup(rect("microphone_area"), rect("microphone_knob"), bmp(272), nullptr, 1, 200);
  mic.SetSliderPosition(100, false);
  speaker.Setup(rect("speaker_area"), rect("speaker_knob"), bmp(273), nullptr, 1, 200);
  speaker.SetSliderPosition(200, false);
  mic.NotifyPaint(dc, bitmapDC);
  speaker.NotifyPaint(dc, bitmapDC);

  char dir[] = "/tmp/fenwa_scene_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/scene.png";
  // The painted target is saved as PNG so that the external tool can compare it.
  ASSERT_TRUE(gdk_pixbuf_save(PixbufOf(target), out.c_str(), "png", nullptr, nullptr));
  // The AE metric prints the count of differing pixels on stderr, which 2>&1 captures; null:
  // discards the difference image.
  std::string cmd = "compare -metric AE " + out + " " + FENWA_TEST_DATA "/ui/skin_scene.png null: 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  // At most 127 bytes are read, leaving room in the zeroed buffer.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "0") << "differing pixels; the painted scene is in " << out;
  // On a mismatch the directory is kept so that the saved scene can be inspected.
  if (std::string(buf, n) == "0")
    system((std::string("rm -rf ") + dir).c_str());
  // The skin is deselected from bitmapDC before the DC and the bitmap are deleted.
  SelectObject(bitmapDC, nullptr);
  DeleteDC(bitmapDC);
  DeleteDC(dc);
  DeleteObject(target);
  DeleteObject(skin);
}

// ---- No placeholders ----------------------------------------------------------------

// Digits as a 5 x 7 pixel font draws them; a picture that spells out a
// number in them, in one colour against others, shows that number.
const char *const kDigits[10][7] = {
    {"01110", "10001", "10011", "10101", "11001", "10001", "01110"},
    {"00100", "01100", "00100", "00100", "00100", "00100", "01110"},
    {"01110", "10001", "00001", "00010", "00100", "01000", "11111"},
    {"11110", "00001", "00001", "01110", "00001", "00001", "11110"},
    {"00010", "00110", "01010", "10010", "11111", "00010", "00010"},
    {"11111", "10000", "11110", "00001", "00001", "10001", "01110"},
    {"00110", "01000", "10000", "11110", "10001", "10001", "01110"},
    {"11111", "00001", "00010", "00100", "01000", "01000", "01000"},
    {"01110", "10001", "10001", "01110", "10001", "10001", "01110"},
    {"01110", "10001", "10001", "01111", "00001", "00010", "01100"},
};

// Packs a pixel as 0xRRGGBB; a fully transparent pixel returns 0xFF000000, which equals no opaque
// colour, and three-channel pictures count as opaque.
uint32_t Colour(const Pixels &p, int x, int y) {
  const guchar *c = p.At(x, y);
  uint32_t alpha = gdk_pixbuf_get_n_channels(p.pb) == 4 ? c[3] : 255;
  return alpha == 0 ? 0xFF000000u : (uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
}

// Whether the picture shows text (digits, one column apart) anywhere.
bool ShowsNumber(GdkPixbuf *pb, const std::string &text) {
  Pixels p{pb};
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  // Each digit takes 5 columns plus a 1-column gap, with no gap after the last, so "150" spans 3 *
  // 6 - 1 = 17 columns.
  const int tw = int(text.size()) * 6 - 1;
  // The ink is the colour of the first digit's first lit cell.
  int inkX = 0, inkY = 0;
  const char *const *first = kDigits[text[0] - '0'];
  // For '1' the first row is "00100", giving inkX 2 and inkY 0; for '0' it gives inkX 1.
  while (first[inkY][inkX] != '1')
    if (++inkX == 5) {
      inkX = 0;
      ++inkY;
    }
  // Every placement where the whole text fits inside the picture is tried.
  for (int y = 0; y + 7 <= h; ++y)
    for (int x = 0; x + tw <= w; ++x) {
      // The ink colour is taken afresh at each placement, so any single colour counts.
      const uint32_t ink = Colour(p, x + inkX, y + inkY);
      bool all = true;
      for (size_t k = 0; k < text.size() && all; ++k)
        for (int j = 0; j < 7 && all; ++j)
          for (int i = 0; i < 5 && all; ++i) {
            bool on = kDigits[text[k] - '0'][j][i] == '1';
            // A cell matches only when it equals the ink exactly when lit and differs from it when
            // unlit; the gap columns are not checked.
            all = (Colour(p, x + int(k) * 6 + i, y + j) == ink) == on;
          }
      if (all)
        return true;
    }
  return false;
}

// Every built-in bitmap and icon is a picture of what it stands for, not a
// panel showing its resource id; the menu icons show no digit at all.
TEST(SkinResources, NoBitmapOrIconIsAnIdPlaceholder) {
  int bitmaps = 0, icons = 0;
  // Ids 100 to 999 are probed and absent ones are skipped.
  for (int id = 100; id < 1000; ++id) {
    const TResourceRow *row = static_cast<const TResourceRow *>(FindResource(nullptr, MAKEINTRESOURCE(id), nullptr));
    if (!row)
      continue;
    // The row's kind picks the loader, so each id is tried as a bitmap or as an icon, never both.
    HBITMAP b = row->kind == RC_KIND_BITMAP ? LoadBitmap(nullptr, MAKEINTRESOURCE(id)) : nullptr;
    HICON i = row->kind == RC_KIND_ICON ? LoadIcon(nullptr, MAKEINTRESOURCE(id)) : nullptr;
    if (b) {
      ++bitmaps;
      // A bitmap fails only if it shows its own id as digits.
      EXPECT_FALSE(ShowsNumber(PixbufOf(b), std::to_string(id))) << "bitmap " << id;
      DeleteObject(b);
    }
    if (i) {
      ++icons;
      // An icon fails if it shows any single digit anywhere.
      for (char d = '0'; d <= '9'; ++d)
        EXPECT_FALSE(ShowsNumber(AsIcon(i)->m_pPixbuf, std::string(1, d))) << "icon " << id << " shows " << d;
      DestroyIcon(i);
    }
  }
  // These exact counts of bitmaps and icons found in the probed range must hold.
  EXPECT_EQ(bitmaps, 300);
  EXPECT_EQ(icons, 20);

  // The link cursor is a cursor file: one 32 x 32 picture of 16 colours
  // whose bytes end where its header says.
  HRSRC cursor = FindResource(nullptr, MAKEINTRESOURCE(226), nullptr);
  ASSERT_NE(cursor, nullptr);
  // The whole resource must be 766 bytes long.
  ASSERT_EQ(SizeofResource(nullptr, cursor), 766u);
  const unsigned char *c = static_cast<const unsigned char *>(LockResource(LoadResource(nullptr, cursor)));
  ASSERT_NE(c, nullptr);
  // A cursor file header: reserved 0, type 2, one image, then the first entry's width 32, height
  // 32 and 16 colours.
  const unsigned char header[] = {0, 0, 2, 0, 1, 0, 32, 32, 16};
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c), sizeof header),
            std::string(reinterpret_cast<const char *>(header), sizeof header));
  // Bytes 14 to 17 and 18 to 21 are the entry's image size and offset, read little-endian; the
  // byte shifted by 24 is widened first so that the shift stays unsigned.
  const uint32_t bytes = c[14] | c[15] << 8 | c[16] << 16 | uint32_t(c[17]) << 24;
  const uint32_t offset = c[18] | c[19] << 8 | c[20] << 16 | uint32_t(c[21]) << 24;
  // The image must end exactly at the last byte of the resource.
  EXPECT_EQ(offset + bytes, 766u);
  int inked = 0;  // the picture is not blank: some pixels are opaque
  // The start skips the 40-byte info header, the 64-byte palette of 16 colours and the 512 bytes
  // of 4-bit pixels; with offset 22 that leaves 766 - 638 = 128 bytes, the 32 rows of the 4-byte
  // transparency mask, where any byte below 0xFF marks opaque pixels.
  for (uint32_t i = offset + 40 + 64 + 512; i < 766; ++i)
    inked += c[i] != 0xFF;
  EXPECT_GT(inked, 0);
}

}  // namespace


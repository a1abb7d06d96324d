/*
 * Reads the root menu's look from the skin settings and the built-in pictures. The static setup
 * hands the root the window, fonts, row gap and minimal edit width, then one command bitmap and
 * rectangle per command, one icon pair per icon type, and the scroll-column bitmaps. The other
 * setup reads the display rectangles, enlarges them by the window's extra size, and passes the
 * chosen colour set. Both do nothing on a null root.
 */
#include "ui/menus/qormenuskin.h"

#include "settings/qorsettings.h"
#include "portability/resource.h"

#include <string>

namespace {

// One row per display command: its built-in image and mask ids and the settings section of its
// click rectangle; a null section leaves the rectangle empty.
struct TCommandRow {
  WORD image, mask;
  const char *section;
};
// Indexed by command: images and masks of the built-in pictures.
const TCommandRow kCommands[12] = {{0, 0, nullptr},
                                   {312, 313, "menu_display_command_select"},
                                   {306, 307, "menu_display_command_back"},
                                   {320, 321, "menu_display_command_delete"},
                                   {319, 318, "menu_display_command_add"},
                                   {0, 0, "menu_display_command_call"},
                                   {314, 315, "menu_display_command_up"},
                                   {308, 309, "menu_display_command_down"},
                                   {0, 0, "menu_display_command_home"},
                                   {0, 0, "menu_display_command_end"},
                                   {0, 0, "menu_display_command_tab_backward"},
                                   {0, 0, "menu_display_command_tab_forward"}};
// Indexed by icon type: image and highlighted image.
const WORD kIcons[13][2] = {{0, 0},     {287, 288}, {300, 301}, {282, 283}, {322, 323}, {302, 303}, {285, 286},
                            {304, 305}, {289, 290}, {291, 292}, {289, 290}, {304, 305}, {291, 292}};

// A zero id loads nothing, so rows without a built-in picture give the root null handles.
HBITMAP Bitmap(WORD id) { return id ? LoadBitmap(nullptr, MAKEINTRESOURCE(id)) : nullptr; }
HICON Icon(WORD id) { return id ? LoadIcon(nullptr, MAKEINTRESOURCE(id)) : nullptr; }

// The alternative colour set sits under the same section name with "_alternative" appended; a
// missing key gives 0.
COLORREF Colour(const char *section, bool alternative) {
  std::string s = section;
  if (alternative)
    s += "_alternative";
  return QorGetIniColour(s.c_str(), 0);
}

}  // namespace

// A null section reads the keys with no section prefix. A size of 0 or above 200 falls back to 12,
// and any nonzero Bold asks for weight 700.
HFONT QorCreateMenuFont(const char *section) {
  std::string s = section ? section : "";
  CVsString face = QorGetIniString((s + ":FontFace").c_str(), "Arial");
  DWORD size = QorGetIniDWORD((s + ":FontSize").c_str(), 12);
  DWORD bold = QorGetIniDWORD((s + ":Bold").c_str(), 0);
  DWORD italic = QorGetIniDWORD((s + ":Italic").c_str(), 0);
  if (size == 0 || size > 200)
    size = 12;
  return CreateFont(int(size), 0, 0, 0, bold ? 700 : 0, italic ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, face.SafeGetStr());
}

void QorMenuStaticSetupFromSkin(CQorRootMenu2 *root, HWND window, int extraHeight) {
  if (!root)
    return;
  // Both values are clamped before use, e.g. a gap of 250 arrives as 100 and an edit width of 5000
  // as 4096.
  DWORD gap = QorGetIniDWORD("menu_display_entry:PixelsBetweenRows", 1);
  DWORD minEdit = QorGetIniDWORD("menu_display_entry:MinimalEditWindowWidth", 1);
  root->StaticSetup(window, QorCreateMenuFont("menu_display_caption"), QorCreateMenuFont("menu_display_entry"),
                    QorCreateMenuFont("menu_display_centre_message"), int(gap > 100 ? 100 : gap),
                    int(minEdit > 4096 ? 4096 : minEdit));
  for (int id = 0; id < 12; ++id) {
    const TCommandRow &row = kCommands[id];
    CQorRectangle r = row.section ? QorGetIniRectangle(row.section) : CQorRectangle{};
    r.y += extraHeight;
    root->AddCommandBitmap(id, Bitmap(row.image), Bitmap(row.mask), r);
  }
  for (int type = 0; type < 13; ++type)
    root->AddIcon(BYTE(type), Icon(kIcons[type][0]), Icon(kIcons[type][1]));
  // The arrow pictures double as their own masks, each from a separate load.
  root->AddArrowBitmaps(Bitmap(328), Bitmap(330), Bitmap(332), Bitmap(328), Bitmap(330), Bitmap(332));
}

void QorMenuSetupFromSkin(CQorRootMenu2 *root, int extraWidth, int extraHeight, bool alternative) {
  if (!root)
    return;
  CQorRectangle caption = QorGetIniRectangle("menu_display_caption");
  CQorRectangle area = QorGetIniRectangle("menu_display_area");
  CQorRectangle left = QorGetIniRectangle("menu_display_left_icon");
  CQorRectangle right = QorGetIniRectangle("menu_display_right_icon");
  CQorRectangle scroll = QorGetIniRectangle("menu_display_scroll_arrow");
  // Only the right edge and the bottom move: the caption and area widen and the right icon shifts
  // right, while the area and scroll column grow down by extraHeight.
  caption.width += extraWidth;
  area.width += extraWidth;
  area.height += extraHeight;
  scroll.height += extraHeight;
  right.x += extraWidth;
  root->Setup(caption, area, left, right, scroll, Colour("menu_display_entry_bar", alternative),
              Colour("menu_display_caption", alternative), Colour("menu_display_entry", alternative),
              Colour("menu_display_entry_reversed", alternative),
              Colour("menu_display_entry_edit_box_background", alternative));
}

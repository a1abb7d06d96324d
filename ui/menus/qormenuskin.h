// The root menu's fonts, rectangles, colours, command bitmaps, icons and
// scroll-column bitmaps, read from the skin settings and the built-in
// pictures. The menu handler calls these when it creates the root menu and
// when the settings are reloaded.
#pragma once

#include "ui/menus/qormenu2.h"

// A font from the section's FontFace (default "Arial"), FontSize, Bold and Italic.
HFONT QorCreateMenuFont(const char *section);
// Fonts, row gap, minimal edit width (StaticSetup on the window), then the
// command bitmaps (their rectangles moved down by extraHeight), the icons and
// the scroll column.
void QorMenuStaticSetupFromSkin(CQorRootMenu2 *root, HWND window, int extraHeight);
// Rectangles (grown by the menu window's extra size) and colours (the
// alternative ones when asked).
void QorMenuSetupFromSkin(CQorRootMenu2 *root, int extraWidth, int extraHeight, bool alternativeColour);

// Popup menus over GTK menus.
#pragma once

#include "portability/window.h"

#define MF_STRING 0x0000u
#define MF_CHECKED 0x0008u
#define MF_SEPARATOR 0x0800u
#define TPM_LEFTALIGN 0x0000u
#define TPM_RETURNCMD 0x0100u

HMENU CreatePopupMenu();
// "&" in the text becomes the GTK mnemonic mark; 1, or 0 for a handle that is
// not a menu of this layer.
BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
// Shows the menu at the pointer and waits until the user has chosen (the
// chosen item's id) or dismissed it (0). The answer is taken once GTK reports
// the menu's selection as done, so a choice is never mistaken for a cancel.
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT *rect);
BOOL DestroyMenu(HMENU menu);
BOOL InsertMenuItem(HMENU menu, UINT item, BOOL byPosition, const void *info);
BOOL SetMenuItemInfo(HMENU menu, UINT item, BOOL byPosition, const void *info);
HMENU GetSubMenu(HMENU menu, int position);
HMENU GetMenu(HWND hwnd);

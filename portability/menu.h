// Popup menus and window menu bars over GTK menus.
#pragma once

#include "portability/window.h"

#include <cstddef>

#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_UNCHECKED 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_END 0x0080u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u
#define TPM_LEFTALIGN 0x0000u
#define TPM_RETURNCMD 0x0100u

#define MIIM_STATE 0x0001u
#define MIIM_TYPE 0x0010u
#define MIIM_STRING 0x0040u
#define MFT_STRING 0x0000u
#define MFS_GRAYED 0x0003u
#define MFS_CHECKED 0x0008u

// Pointer-sized where a pointer travels; the order is the Win32 one.
typedef struct tagMENUITEMINFO {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPSTR dwTypeData;
  UINT cch;
} MENUITEMINFO, *LPMENUITEMINFO;

// One line of a menu resource. An MF_POPUP line opens a sub-menu whose lines
// follow it; MF_END marks the last line of its level.
struct TMenuResourceItem {
  UINT flags;
  UINT id;
  const char *text;
};

// Gives the menu resource of this id its lines (kept by pointer; they must
// live as long as the program). False for an empty or unbalanced template.
bool SetMenuResource(WORD id, const TMenuResourceItem *items, size_t count);
// A new menu bar built from the menu resource, or null when there is none.
HMENU LoadMenu(HINSTANCE instance, LPCSTR name);

HMENU CreatePopupMenu();
// A menu bar: attached to a window with SetMenu (or by the window's class);
// choosing one of its items posts WM_COMMAND with the item's id to the window.
HMENU CreateMenu();
// "&" in the text becomes the GTK mnemonic mark; 1, or 0 for a handle that is
// not a menu of this layer. With MF_POPUP the id is the sub-menu's handle.
BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
// Shows the menu at the pointer and waits until the user has chosen (the
// chosen item's id) or dismissed it (0). The answer is taken once GTK reports
// the menu's selection as done, so a choice is never mistaken for a cancel.
// EndModalLoops closes the menu (0); after it no menu shows and the answer is 0.
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT *rect);
// Also destroys the menu's sub-menus.
BOOL DestroyMenu(HMENU menu);
BOOL InsertMenuItem(HMENU menu, UINT item, BOOL byPosition, const void *info);
// MIIM_STRING or MIIM_TYPE with MFT_STRING set the text, MIIM_STATE the
// checked and grayed states. By command the search goes into sub-menus.
BOOL SetMenuItemInfo(HMENU menu, UINT item, BOOL byPosition, const void *info);
HMENU GetSubMenu(HMENU menu, int position);
// The menu bar of a window, or null.
HMENU GetMenu(HWND hwnd);
// Attaches the bar above the window's contents (null removes it); the window's
// earlier bar is detached, not destroyed.
BOOL SetMenu(HWND hwnd, HMENU menu);
BOOL DrawMenuBar(HWND hwnd);
// Previous state (MF_CHECKED or MF_UNCHECKED; MF_GRAYED or MF_ENABLED), or
// (DWORD)-1 when there is no such item.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);
// MF_CHECKED, MF_GRAYED and MF_POPUP bits of the item, or (UINT)-1.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
int GetMenuItemCount(HMENU menu);
// The item's text as given (with its "&"), or 0 when there is no such item.
int GetMenuString(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags);

// Popup menus and window menu bars over GTK menus.
//
// Each menu keeps its own answer: the item's "activate" writes the id, and
// "selection-done" (which GTK emits after the activation, or after a cancel)
// marks the answer final. An idle callback after "hide" also marks it final,
// for a menu that goes away without a selection-done; idle callbacks run only
// after the activation that the hide belongs to has been handled.
//
// A menu bar's items post WM_COMMAND to the window the bar is attached to;
// a sub-menu finds that window through the chain of menus it hangs from.
// The chain, the item records and the widgets are touched under the GDK lock.

#include "portability/menu.h"

#include <gtk/gtk.h>

#include "portability/dialog.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Held through shared_ptr by the menu, its signal closures and any queued hide idles, so a
// callback that fires after the CMenu is deleted still finds live state.
struct TMenuState {
  // Id of the last activated item; TrackPopupMenu resets it to 0 before each showing, so a
  // dismissal with no activation answers 0.
  std::atomic<int> result{0};
  // True whenever no popup is being waited for; TrackPopupMenu sets it false before showing and
  // polls it until a signal or idle sets it true.
  std::atomic<bool> done{true};
  // One per TrackPopupMenu: a late idle of an earlier showing ends nothing.
  std::atomic<int> showing{0};
  // GDK lock: the menu this one is a sub-menu of, and the window of a bar.
  std::shared_ptr<TMenuState> parent;
  // Set only on a bar, by SetMenu; OnItemActivate posts to the owner found at the root of the
  // parent chain.
  HWND owner = nullptr;
};

// Carries the showing number read at hide time so FinishAfterHide can tell whether the menu was
// shown again before the idle ran.
struct THideIdle {
  std::shared_ptr<TMenuState> state;
  int showing;
};

// The record, not the widget, holds the item's state; the widget is rebuilt from it when the check
// mark changes. sub is set only for MF_POPUP items, id only for the others.
struct TMenuItem {
  UINT id = 0;
  UINT flags = 0;  // MF_CHECKED, MF_GRAYED, MF_POPUP, MF_SEPARATOR
  std::string text;
  GtkWidget *widget = nullptr;
  HMENU sub = nullptr;
};

// Close does nothing, so a menu is torn down only by DestroyMenu; m_pMenu carries a reference of
// its own taken in NewMenu.
class CMenu : public CHandle {
 public:
  BOOL Close() override { return 0; }
  GtkWidget *m_pMenu = nullptr;
  bool m_bBar = false;
  std::shared_ptr<TMenuState> m_state = std::make_shared<TMenuState>();
  std::vector<TMenuItem> m_items;
};

pthread_mutex_t g_menuLock = PTHREAD_MUTEX_INITIALIZER;
// AsMenu accepts a handle only while it is in this table, so a destroyed or foreign handle yields
// null instead of a bad cast.
GHashTable *g_menus = nullptr;  // live CMenu pointers

CMenu *AsMenu(HMENU h) {
  if (!h)
    return nullptr;
  pthread_mutex_lock(&g_menuLock);
  bool known = g_menus && g_hash_table_lookup(g_menus, h);
  pthread_mutex_unlock(&g_menuLock);
  return known ? static_cast<CMenu *>(static_cast<CHandle *>(h)) : nullptr;
}

// Owned by the activate closure and freed by FreeItemData when that handler is disconnected with
// its widget.
struct TItemData {
  std::shared_ptr<TMenuState> state;
  int id;
};

void FreeItemData(gpointer data, GClosure *) { delete static_cast<TItemData *>(data); }
void FreeStateRef(gpointer data, GClosure *) { delete static_cast<std::shared_ptr<TMenuState> *>(data); }

// Runs on the GTK thread. Records the id for a waiting TrackPopupMenu, then walks to the topmost
// menu; if that is a bar attached to a window, WM_COMMAND is posted with the id's low 16 bits,
// e.g. id 0x12345 posts wParam 0x2345.
void OnItemActivate(GtkMenuItem *, gpointer data) {
  TItemData *d = static_cast<TItemData *>(data);
  d->state->result.store(d->id);
  const TMenuState *root = d->state.get();
  while (root->parent)
    root = root->parent.get();
  if (root->owner)
    PostMessage(root->owner, WM_COMMAND, WPARAM(UINT(d->id) & 0xFFFFu), 0);
}

void OnSelectionDone(GtkMenuShell *, gpointer data) {
  (*static_cast<std::shared_ptr<TMenuState> *>(data))->done.store(true);
}

// Ends the wait only if no newer showing has started: a hide from showing 3 whose idle runs after
// showing 4 began leaves done false. Returning FALSE runs the idle once, and its record is freed
// here.
gboolean FinishAfterHide(gpointer data) {
  THideIdle *idle = static_cast<THideIdle *>(data);
  if (idle->state->showing.load() == idle->showing)
    idle->state->done.store(true);
  delete idle;
  return FALSE;
}

// The answer is not final at hide time because the item's activation may still be pending; the
// idle defers the end until after it.
void OnMenuHide(GtkWidget *, gpointer data) {
  const auto &state = *static_cast<std::shared_ptr<TMenuState> *>(data);
  gdk_threads_add_idle(FinishAfterHide, new THideIdle{state, state->showing.load()});
}

// Every '&' becomes '_', e.g. "&File" gives "_File", which GTK reads as a mnemonic on F.
std::string Mnemonic(const std::string &text) {
  std::string s = text;
  for (char &c : s)
    if (c == '&')
      c = '_';
  return s;
}

// GDK lock held. The widget an item record asks for, with its handler.
GtkWidget *MakeItemWidget(CMenu *menu, const TMenuItem &item) {
  GtkWidget *w;
  // Separators are tested first, so a separator never gets a check mark or an activate handler.
  if (item.flags & MF_SEPARATOR) {
    w = gtk_separator_menu_item_new();
  } else if (item.flags & MF_CHECKED) {
    w = gtk_check_menu_item_new_with_mnemonic(Mnemonic(item.text).c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), TRUE);
  } else {
    w = gtk_menu_item_new_with_mnemonic(Mnemonic(item.text).c_str());
  }
  // A popup item gets no activate handler: choosing it opens the sub-menu, whose own items answer.
  // An unknown sub handle leaves the item without a sub-menu.
  if (item.flags & MF_POPUP) {
    CMenu *sub = AsMenu(item.sub);
    if (sub)
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub->m_pMenu);
  } else if (!(item.flags & MF_SEPARATOR)) {
    // The closure data holds a reference to the menu state for as long as the handler exists.
    g_signal_connect_data(w, "activate", G_CALLBACK(OnItemActivate), new TItemData{menu->m_state, int(item.id)},
                          FreeItemData, GConnectFlags(0));
  }
  gtk_widget_set_sensitive(w, (item.flags & MF_GRAYED) ? FALSE : TRUE);
  // A menu shows only the items that are shown themselves.
  gtk_widget_show_all(w);
  return w;
}

// GDK lock held. A check mark needs a check item: the item's widget is made
// again in its place from the record.
void RemakeItemWidget(CMenu *menu, size_t index) {
  TMenuItem &item = menu->m_items[index];
  GtkWidget *old = item.widget;
  // A GtkMenu can be attached to only one item, so the sub-menu is detached from the old widget
  // before MakeItemWidget attaches it to the new one.
  if (item.flags & MF_POPUP)
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(old), nullptr);
  item.widget = MakeItemWidget(menu, item);
  // The new widget goes in at the record's index, ahead of the old one, which is then destroyed,
  // so every item keeps its position.
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu->m_pMenu), item.widget, gint(index));
  gtk_widget_destroy(old);
}

// GDK lock held. The menu and index of an item, by position or by command
// (searching sub-menus too, depth first).
bool FindItem(CMenu *menu, UINT item, UINT flags, CMenu **where, size_t *index) {
  // By position only this menu's own items count; by command, separators never match and popup
  // items are searched into rather than compared, the first match in item order winning.
  if (flags & MF_BYPOSITION) {
    if (item >= menu->m_items.size())
      return false;
    *where = menu;
    *index = item;
    return true;
  }
  for (size_t i = 0; i < menu->m_items.size(); ++i) {
    const TMenuItem &it = menu->m_items[i];
    if (it.flags & MF_POPUP) {
      CMenu *sub = AsMenu(it.sub);
      if (sub && FindItem(sub, item, flags, where, index))
        return true;
    } else if (!(it.flags & MF_SEPARATOR) && it.id == item) {
      *where = menu;
      *index = i;
      return true;
    }
  }
  return false;
}

HMENU NewMenu(bool bar) {
  // Null when the window layer runs without GTK.
  if (!WindowLayerHasGtk())
    return nullptr;
  CMenu *menu = new CMenu();
  menu->m_bBar = bar;
  gdk_threads_enter();
  menu->m_pMenu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  // Sinking the floating reference makes the menu own its widget until DestroyMenu's unref,
  // whether or not a container also holds it.
  g_object_ref_sink(menu->m_pMenu);
  // Only popups need selection-done and hide for TrackPopupMenu's wait; a bar's items answer by
  // posting WM_COMMAND.
  if (!bar) {
    g_signal_connect_data(menu->m_pMenu, "selection-done", G_CALLBACK(OnSelectionDone),
                          new std::shared_ptr<TMenuState>(menu->m_state), FreeStateRef, GConnectFlags(0));
    g_signal_connect_data(menu->m_pMenu, "hide", G_CALLBACK(OnMenuHide),
                          new std::shared_ptr<TMenuState>(menu->m_state), FreeStateRef, GConnectFlags(0));
  }
  gdk_threads_leave();
  // The handle is the CHandle base pointer, the same one AsMenu casts back from.
  HMENU h = static_cast<CHandle *>(menu);
  pthread_mutex_lock(&g_menuLock);
  if (!g_menus)
    g_menus = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_hash_table_insert(g_menus, h, h);
  pthread_mutex_unlock(&g_menuLock);
  return h;
}

// ---- Menu resources ----------------------------------------------------------------

struct TMenuResource {
  const TMenuResourceItem *items;
  size_t count;
};
pthread_mutex_t g_resourceLock = PTHREAD_MUTEX_INITIALIZER;
// Created by the first SetMenuResource and kept for the program's life; every lookup and insert
// holds g_resourceLock.
std::map<WORD, TMenuResource> *g_resources = nullptr;

// Lines from *at to the MF_END of this level become items of the menu.
bool FillFromResource(HMENU menu, const TMenuResourceItem *items, size_t count, size_t *at, int depth) {
  // Consumes lines recursively: a popup line first builds its sub-menu from the lines after it,
  // then is appended pointing at it. A line's MF_END ends its own level, not its sub-menu. Nesting
  // past 8 levels or running out of lines fails. Example: File(POPUP), Open, Exit(END),
  // Help(POPUP|END), About(END) gives a bar with the two sub-menus File and Help.
  if (depth > 8)
    return false;
  while (*at < count) {
    const TMenuResourceItem &line = items[(*at)++];
    if (line.flags & MF_POPUP) {
      HMENU sub = CreatePopupMenu();
      if (!sub || !FillFromResource(sub, items, count, at, depth + 1) ||
          !AppendMenu(menu, line.flags & ~MF_END, UINT_PTR(sub), line.text)) {
        // The sub-menu built so far is destroyed with the failure; for a null handle DestroyMenu
        // just returns 0.
        DestroyMenu(sub);
        return false;
      }
    } else if (!AppendMenu(menu, line.flags & ~MF_END, line.id, line.text)) {
      return false;
    }
    if (line.flags & MF_END)
      return true;
  }
  return false;
}

}  // namespace

bool SetMenuResource(WORD id, const TMenuResourceItem *items, size_t count) {
  if (!items || count == 0)
    return false;
  // Counts open levels: 1 for the outer one, plus one per MF_POPUP, minus one per MF_END, reaching
  // 0 exactly at the last line. For the File/Help example the count after each line is 2, 2, 1, 1,
  // 0.
  int open = 1;
  for (size_t i = 0; i < count && open > 0; ++i) {
    open += (items[i].flags & MF_POPUP) ? 1 : 0;
    open -= (items[i].flags & MF_END) ? 1 : 0;
    if (open == 0 && i + 1 != count)
      return false;
  }
  if (open != 0)
    return false;
  pthread_mutex_lock(&g_resourceLock);
  if (!g_resources)
    g_resources = new std::map<WORD, TMenuResource>();
  (*g_resources)[id] = TMenuResource{items, count};
  pthread_mutex_unlock(&g_resourceLock);
  return true;
}

HMENU LoadMenu(HINSTANCE, LPCSTR name) {
  uintptr_t value = reinterpret_cast<uintptr_t>(name);
  // Only an integer id in the low 16 bits, as MAKEINTRESOURCE passes it, can name a resource;
  // strings and 0 give null.
  if (value == 0 || (value >> 16) != 0)
    return nullptr;  // only integer resources exist
  TMenuResource res{nullptr, 0};
  pthread_mutex_lock(&g_resourceLock);
  if (g_resources) {
    auto it = g_resources->find(WORD(value));
    if (it != g_resources->end())
      res = it->second;
  }
  pthread_mutex_unlock(&g_resourceLock);
  if (!res.items)
    return nullptr;
  // The bar is built after the lock is released, from the copied pointer and count.
  HMENU bar = CreateMenu();
  size_t at = 0;
  if (bar && !FillFromResource(bar, res.items, res.count, &at, 0)) {
    // DestroyMenu also removes the sub-menus the partial bar already holds.
    DestroyMenu(bar);
    return nullptr;
  }
  return bar;
}

HMENU CreatePopupMenu() { return NewMenu(false); }
HMENU CreateMenu() { return NewMenu(true); }

BOOL AppendMenu(HMENU h, UINT flags, UINT_PTR id, LPCSTR text) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return 0;
  TMenuItem item;
  // MF_END, MF_BYPOSITION and any other bits are dropped from the record.
  item.flags = flags & (MF_CHECKED | MF_GRAYED | MF_DISABLED | MF_POPUP | MF_SEPARATOR);
  item.text = text && !(flags & MF_SEPARATOR) ? text : "";
  if (flags & MF_POPUP) {
    CMenu *sub = AsMenu(reinterpret_cast<HMENU>(id));
    // The sub-menu must be a live popup other than the menu itself; a bar cannot hang under
    // another menu.
    if (!sub || sub == menu || sub->m_bBar)
      return 0;
    item.sub = reinterpret_cast<HMENU>(id);
  } else {
    item.id = UINT(id);
  }
  gdk_threads_enter();
  // Linking the sub-menu's state to this menu lets its items reach a bar's window through the
  // parent chain.
  if (CMenu *sub = AsMenu(item.sub))
    sub->m_state->parent = menu->m_state;
  item.widget = MakeItemWidget(menu, item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu->m_pMenu), item.widget);
  menu->m_items.push_back(item);
  gdk_threads_leave();
  return 1;
}

// Flags, position and rectangle are not used; gtk_menu_popup with no position function places the
// menu at the pointer.
int TrackPopupMenu(HMENU h, UINT, int, int, int, HWND owner, const RECT *) {
  CMenu *menu = AsMenu(h);
  // The program stops: no menu shows any more.
  if (!menu || menu->m_bBar || ModalLoopsEnded())
    return 0;
  CWindow *win = AsWindow(owner);
  std::shared_ptr<TMenuState> state = menu->m_state;
  // The new showing number voids any hide idle still queued from an earlier showing.
  state->showing.fetch_add(1);
  state->result.store(0);
  state->done.store(false);
  if (win)
    win->m_bPopupMenuOpen.store(1);
  gdk_threads_enter();
  gtk_widget_show_all(menu->m_pMenu);
  gtk_menu_popup(GTK_MENU(menu->m_pMenu), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
  bool shown = GTK_WIDGET_VISIBLE(menu->m_pMenu);
  gdk_flush();
  gdk_threads_leave();
  // A menu GTK did not show will emit neither selection-done nor hide, so the wait is ended here
  // instead of never.
  if (!shown)
    state->done.store(true);
  g_bButtonDown.store(0);
  // A menu is a modal loop too: their end closes it unanswered.
  bool ended = false;
  // Polls every 5 ms on the calling thread while the GTK thread delivers selection-done or the
  // hide idle.
  while (!state->done.load() && !ended) {
    ended = ModalLoopsEnded();
    if (!ended)
      Sleep(5);
  }
  // Only after the modal loops ended is the menu popped down here; the answer is 0 whatever it was
  // set to.
  if (ended) {
    gdk_threads_enter();
    gtk_menu_popdown(GTK_MENU(menu->m_pMenu));
    gdk_flush();
    gdk_threads_leave();
  }
  if (win) {
    win->m_bPopupMenuOpen.store(0);
    SendMessage(owner, WM_PAINT, 0, 0);
  }
  return ended ? 0 : state->result.load();
}

BOOL DestroyMenu(HMENU h) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return 0;
  // Leaving the table first makes every later AsMenu on this handle null, so the handle stops
  // working before its parts are freed.
  pthread_mutex_lock(&g_menuLock);
  g_hash_table_remove(g_menus, h);
  pthread_mutex_unlock(&g_menuLock);
  std::vector<HMENU> subs;
  for (const TMenuItem &item : menu->m_items)
    if (item.sub)
      subs.push_back(item.sub);
  for (HMENU sub : subs)
    DestroyMenu(sub);
  gdk_threads_enter();
  // A window whose bar this is forgets it, so GetMenu on that window returns null.
  if (CWindow *win = AsWindow(menu->m_state->owner)) {
    if (win->m_hMenu == h)
      win->m_hMenu = nullptr;
  }
  // Closures and idles may keep the state alive after the delete; clearing owner and parent means
  // a late activation posts nothing.
  menu->m_state->owner = nullptr;
  menu->m_state->parent.reset();
  gtk_widget_destroy(menu->m_pMenu);
  // Destroying removes the widget from any container; the unref drops the reference taken in
  // NewMenu.
  g_object_unref(menu->m_pMenu);
  gdk_threads_leave();
  delete menu;
  return 1;
}

// Always 0: no item is ever inserted.
BOOL InsertMenuItem(HMENU, UINT, BOOL, const void *) { return 0; }

BOOL SetMenuItemInfo(HMENU h, UINT item, BOOL byPosition, const void *data) {
  CMenu *menu = AsMenu(h);
  const MENUITEMINFO *info = static_cast<const MENUITEMINFO *>(data);
  if (!menu || !info)
    return 0;
  bool setText = (info->fMask & MIIM_STRING) || ((info->fMask & MIIM_TYPE) && info->fType == MFT_STRING);
  gdk_threads_enter();
  CMenu *where = nullptr;
  size_t index = 0;
  BOOL ok = FindItem(menu, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND, &where, &index) ? 1 : 0;
  if (ok) {
    TMenuItem &it = where->m_items[index];
    // A separator is never changed; the call then returns 0.
    if (it.flags & MF_SEPARATOR) {
      ok = 0;
    } else {
      if (setText) {
        it.text = info->dwTypeData ? info->dwTypeData : "";
        // Only the label child is relabelled, so the widget keeps its check state and handler.
        GtkWidget *label = gtk_bin_get_child(GTK_BIN(it.widget));
        if (label && GTK_IS_LABEL(label))
          gtk_label_set_text_with_mnemonic(GTK_LABEL(label), Mnemonic(it.text).c_str());
      }
      if (info->fMask & MIIM_STATE) {
        UINT before = it.flags;
        // Only checked and grayed come from fState; MFS_GRAYED (3) masked with these bits leaves
        // MF_GRAYED (1), so it grays the item. A changed check mark rebuilds the widget, which
        // applies the grayed state too; otherwise only sensitivity is updated.
        it.flags = (it.flags & ~(MF_CHECKED | MF_GRAYED)) | (info->fState & (MF_CHECKED | MF_GRAYED));
        if ((before ^ it.flags) & MF_CHECKED)
          RemakeItemWidget(where, index);
        else
          gtk_widget_set_sensitive(it.widget, (it.flags & MF_GRAYED) ? FALSE : TRUE);
      }
    }
  }
  gdk_threads_leave();
  return ok;
}

HMENU GetSubMenu(HMENU h, int position) {
  CMenu *menu = AsMenu(h);
  if (!menu || position < 0)
    return nullptr;
  gdk_threads_enter();
  // Null for a position past the end or for an item that is not a popup.
  HMENU sub = size_t(position) < menu->m_items.size() ? menu->m_items[size_t(position)].sub : nullptr;
  gdk_threads_leave();
  return sub;
}

HMENU GetMenu(HWND hwnd) {
  CWindow *win = AsWindow(hwnd);
  if (!win)
    return nullptr;
  gdk_threads_enter();
  HMENU menu = win->m_hMenu;
  gdk_threads_leave();
  return menu;
}

BOOL SetMenu(HWND hwnd, HMENU h) {
  CWindow *win = AsWindow(hwnd);
  CMenu *bar = AsMenu(h);
  // Fails for an unknown window and for a handle that is neither null nor a bar.
  if (!win || (h && (!bar || !bar->m_bBar)))
    return 0;
  gdk_threads_enter();
  BOOL ok = 0;
  // Fails when the window has no widget or the bar is already attached to another window.
  if (win->m_pWidget && (!bar || !bar->m_state->owner || bar->m_state->owner == hwnd)) {
    GtkWidget *box = WindowClientBox(win);
    if (CMenu *old = AsMenu(win->m_hMenu)) {
      // Setting the current bar again keeps it packed; a different old bar is only unpacked, not
      // destroyed.
      if (old != bar) {
        gtk_container_remove(GTK_CONTAINER(box), old->m_pMenu);
        old->m_state->owner = nullptr;
      }
    }
    // A new bar is packed at the top of the client box, above the window's contents.
    if (bar && bar->m_state->owner != hwnd) {
      gtk_box_pack_start(GTK_BOX(box), bar->m_pMenu, FALSE, FALSE, 0);
      gtk_box_reorder_child(GTK_BOX(box), bar->m_pMenu, 0);
      gtk_widget_show_all(bar->m_pMenu);
      bar->m_state->owner = hwnd;
    }
    win->m_hMenu = h;
    ok = 1;
  }
  gdk_threads_leave();
  return ok;
}

// Nothing is drawn here; the result only says whether the window has a bar.
BOOL DrawMenuBar(HWND hwnd) { return GetMenu(hwnd) ? 1 : 0; }

DWORD CheckMenuItem(HMENU h, UINT item, UINT flags) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return DWORD(-1);
  // The previous state is the record's MF_CHECKED bit or 0; unknown items and separators give
  // (DWORD)-1.
  DWORD before = DWORD(-1);
  gdk_threads_enter();
  CMenu *where = nullptr;
  size_t index = 0;
  if (FindItem(menu, item, flags, &where, &index) && !(where->m_items[index].flags & MF_SEPARATOR)) {
    TMenuItem &it = where->m_items[index];
    before = it.flags & MF_CHECKED;
    it.flags = (it.flags & ~MF_CHECKED) | (flags & MF_CHECKED);
    // GTK flips a check item's mark when the user chooses it; the record holds.
    bool shown = GTK_IS_CHECK_MENU_ITEM(it.widget) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it.widget));
    // The widget is rebuilt when its kind disagrees with the record (a plain item that should be
    // checked, or the reverse) or its shown mark does, e.g. after a user's click flipped a check
    // item.
    if (shown != bool(it.flags & MF_CHECKED) || GTK_IS_CHECK_MENU_ITEM(it.widget) != bool(it.flags & MF_CHECKED))
      RemakeItemWidget(where, index);
  }
  gdk_threads_leave();
  return before;
}

BOOL EnableMenuItem(HMENU h, UINT item, UINT flags) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return -1;
  // Returns the previous grayed and disabled bits, or -1 when no item matches; either bit makes
  // the widget insensitive.
  BOOL before = -1;
  gdk_threads_enter();
  CMenu *where = nullptr;
  size_t index = 0;
  if (FindItem(menu, item, flags, &where, &index)) {
    TMenuItem &it = where->m_items[index];
    before = BOOL(it.flags & (MF_GRAYED | MF_DISABLED));
    it.flags = (it.flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    gtk_widget_set_sensitive(it.widget, (it.flags & (MF_GRAYED | MF_DISABLED)) ? FALSE : TRUE);
  }
  gdk_threads_leave();
  return before;
}

UINT GetMenuState(HMENU h, UINT item, UINT flags) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return UINT(-1);
  UINT state = UINT(-1);
  gdk_threads_enter();
  CMenu *where = nullptr;
  size_t index = 0;
  if (FindItem(menu, item, flags, &where, &index))
    state = where->m_items[index].flags;
  gdk_threads_leave();
  return state;
}

int GetMenuItemCount(HMENU h) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return -1;
  gdk_threads_enter();
  int n = int(menu->m_items.size());
  gdk_threads_leave();
  return n;
}

int GetMenuString(HMENU h, UINT item, LPSTR buffer, int size, UINT flags) {
  CMenu *menu = AsMenu(h);
  if (!menu)
    return 0;
  std::string text;
  bool found = false;
  gdk_threads_enter();
  CMenu *where = nullptr;
  size_t index = 0;
  if (FindItem(menu, item, flags, &where, &index)) {
    found = true;
    text = where->m_items[index].text;
  }
  gdk_threads_leave();
  if (!found)
    return 0;
  // With a buffer, at most size-1 characters are copied, the text is always terminated and the
  // copied count returned: "&Open" with size 4 gives "&Op" and 3. Without a buffer, or with size 0
  // or less, the full length is returned; a separator's empty text gives 0.
  if (buffer && size > 0) {
    size_t n = std::min(text.size(), size_t(size - 1));
    text.copy(buffer, n);
    buffer[n] = '\0';
    return int(n);
  }
  return int(text.size());
}

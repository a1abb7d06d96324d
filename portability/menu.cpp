// Popup menus over GTK menus.
//
// Each menu keeps its own answer: the item's "activate" writes the id, and
// "selection-done" (which GTK emits after the activation, or after a cancel)
// marks the answer final. An idle callback after "hide" also marks it final,
// for a menu that goes away without a selection-done; idle callbacks run only
// after the activation that the hide belongs to has been handled.

#include "portability/menu.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

struct TMenuState {
  std::atomic<int> result{0};
  std::atomic<bool> done{true};
  // One per TrackPopupMenu: a late idle of an earlier showing ends nothing.
  std::atomic<int> showing{0};
};

struct THideIdle {
  std::shared_ptr<TMenuState> state;
  int showing;
};

class CPopupMenu : public CHandle {
 public:
  BOOL Close() override { return 0; }
  GtkWidget *m_pMenu = nullptr;
  std::shared_ptr<TMenuState> m_state = std::make_shared<TMenuState>();
};

pthread_mutex_t g_menuLock = PTHREAD_MUTEX_INITIALIZER;
GHashTable *g_menus = nullptr;  // live CPopupMenu pointers

CPopupMenu *AsMenu(HMENU h) {
  if (!h)
    return nullptr;
  pthread_mutex_lock(&g_menuLock);
  bool known = g_menus && g_hash_table_lookup(g_menus, h);
  pthread_mutex_unlock(&g_menuLock);
  return known ? static_cast<CPopupMenu *>(static_cast<CHandle *>(h)) : nullptr;
}

struct TItemData {
  std::shared_ptr<TMenuState> state;
  int id;
};

void FreeItemData(gpointer data, GClosure *) { delete static_cast<TItemData *>(data); }
void FreeStateRef(gpointer data, GClosure *) { delete static_cast<std::shared_ptr<TMenuState> *>(data); }

void OnItemActivate(GtkMenuItem *, gpointer data) {
  TItemData *d = static_cast<TItemData *>(data);
  d->state->result.store(d->id);
}

void OnSelectionDone(GtkMenuShell *, gpointer data) {
  (*static_cast<std::shared_ptr<TMenuState> *>(data))->done.store(true);
}

gboolean FinishAfterHide(gpointer data) {
  THideIdle *idle = static_cast<THideIdle *>(data);
  if (idle->state->showing.load() == idle->showing)
    idle->state->done.store(true);
  delete idle;
  return FALSE;
}

void OnMenuHide(GtkWidget *, gpointer data) {
  const auto &state = *static_cast<std::shared_ptr<TMenuState> *>(data);
  gdk_threads_add_idle(FinishAfterHide, new THideIdle{state, state->showing.load()});
}

std::string Mnemonic(const char *text) {
  std::string s = text ? text : "";
  for (char &c : s)
    if (c == '&')
      c = '_';
  return s;
}

}  // namespace

HMENU CreatePopupMenu() {
  if (!WindowLayerHasGtk())
    return nullptr;
  CPopupMenu *menu = new CPopupMenu();
  gdk_threads_enter();
  menu->m_pMenu = gtk_menu_new();
  g_object_ref_sink(menu->m_pMenu);
  g_signal_connect_data(menu->m_pMenu, "selection-done", G_CALLBACK(OnSelectionDone),
                        new std::shared_ptr<TMenuState>(menu->m_state), FreeStateRef, GConnectFlags(0));
  g_signal_connect_data(menu->m_pMenu, "hide", G_CALLBACK(OnMenuHide), new std::shared_ptr<TMenuState>(menu->m_state),
                        FreeStateRef, GConnectFlags(0));
  gdk_threads_leave();
  HMENU h = static_cast<CHandle *>(menu);
  pthread_mutex_lock(&g_menuLock);
  if (!g_menus)
    g_menus = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_hash_table_insert(g_menus, h, h);
  pthread_mutex_unlock(&g_menuLock);
  return h;
}

BOOL AppendMenu(HMENU h, UINT flags, UINT_PTR id, LPCSTR text) {
  CPopupMenu *menu = AsMenu(h);
  if (!menu)
    return 0;
  gdk_threads_enter();
  GtkWidget *item;
  if (flags & MF_SEPARATOR) {
    item = gtk_separator_menu_item_new();
  } else if (flags & MF_CHECKED) {
    item = gtk_check_menu_item_new_with_mnemonic(Mnemonic(text).c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
  } else {
    item = gtk_menu_item_new_with_mnemonic(Mnemonic(text).c_str());
  }
  if (!(flags & MF_SEPARATOR))
    g_signal_connect_data(item, "activate", G_CALLBACK(OnItemActivate), new TItemData{menu->m_state, int(id)},
                          FreeItemData, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu->m_pMenu), item);
  gdk_threads_leave();
  return 1;
}

int TrackPopupMenu(HMENU h, UINT, int, int, int, HWND owner, const RECT *) {
  CPopupMenu *menu = AsMenu(h);
  if (!menu)
    return 0;
  CWindow *win = AsWindow(owner);
  std::shared_ptr<TMenuState> state = menu->m_state;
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
  if (!shown)
    state->done.store(true);
  g_bButtonDown.store(0);
  while (!state->done.load())
    Sleep(5);
  if (win) {
    win->m_bPopupMenuOpen.store(0);
    SendMessage(owner, WM_PAINT, 0, 0);
  }
  return state->result.load();
}

BOOL DestroyMenu(HMENU h) {
  CPopupMenu *menu = AsMenu(h);
  if (!menu)
    return 0;
  pthread_mutex_lock(&g_menuLock);
  g_hash_table_remove(g_menus, h);
  pthread_mutex_unlock(&g_menuLock);
  gdk_threads_enter();
  gtk_widget_destroy(menu->m_pMenu);
  g_object_unref(menu->m_pMenu);
  gdk_threads_leave();
  delete menu;
  return 1;
}

BOOL InsertMenuItem(HMENU, UINT, BOOL, const void *) { return 0; }
BOOL SetMenuItemInfo(HMENU, UINT, BOOL, const void *) { return 0; }
HMENU GetSubMenu(HMENU, int) { return nullptr; }
HMENU GetMenu(HWND) { return nullptr; }

// Windows and window classes over GTK 2.
//
// The GTK widget of a window is read and cleared under the GDK lock only, so a
// call on a destroyed window finds a null widget instead of freed memory.

#include "portability/window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "portability/menu.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/wave.h"

std::atomic<HWND> g_hFocusWindow{nullptr};
// The window that lost the focus last: the "other window" of the next
// activation. Written only by the GTK thread's focus handlers.
static std::atomic<HWND> g_hLastUnfocused{nullptr};
std::atomic<DWORD> g_adwKeyState[KEY_STATE_SLOTS];
std::atomic<LONG> g_ptCursorX{0}, g_ptCursorY{0};
std::atomic<DWORD> g_bButtonDown{0};

namespace {

const char kMainClass[] = "QorSIPClientWndProcClass";
const char kMenuClass[] = "MenuWindowQorSIPClientWndProcClass";
const char kMessageClass[] = "MESSAGEWINDOWQorSIPClientWndProcClass";

pthread_mutex_t g_classLock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<std::string, WNDCLASSEX> *g_classes = nullptr;

// Every live handle of the window layer with its kind. Windows and controls
// stay in it for the life of the process; dialog items leave with their dialog.
pthread_mutex_t g_handleLock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<const void *, EWindowHandleKind> *g_handles = nullptr;

// The handle's kind, or 0 for anything this layer did not give out.
int HandleKind(HANDLE h) {
  if (!h)
    return 0;
  int kind = 0;
  pthread_mutex_lock(&g_handleLock);
  if (g_handles) {
    auto it = g_handles->find(h);
    if (it != g_handles->end())
      kind = it->second;
  }
  pthread_mutex_unlock(&g_handleLock);
  return kind;
}

LPARAM PackPoint(double x, double y) {
  return LPARAM((uint32_t(int32_t(x)) & 0xFFFFu) | ((uint32_t(int32_t(y)) & 0xFFFFu) << 16));
}

void Post(CWindow *win, UINT message, WPARAM wParam, LPARAM lParam) {
  PostMessage(static_cast<HWND>(static_cast<CHandle *>(win)), message, wParam, lParam);
}

bool KeyDown(int code) { return code >= 0 && code < KEY_STATE_SLOTS && g_adwKeyState[code].load() != 0; }

// Either Shift key counts as Shift.
bool ShiftDown() { return KeyDown(VK_SHIFT) || KeyDown(VK_RSHIFT_LAYER); }

// A modifier key's bit in the modifiers key messages carry; 0 for other keys.
unsigned ModifierBit(int code) {
  return code == VK_SHIFT ? 1u : code == VK_CONTROL ? 2u : code == VK_MENU ? 4u : 0u;
}

// The modifiers once this key event is done, for the key messages it posts:
// GDK's state is the one before the event, which a modifier key changes.
LPARAM KeyMessageModifiers(unsigned state, int code, bool press) {
  unsigned mods = ((state & GDK_SHIFT_MASK) ? 1u : 0u) | ((state & GDK_CONTROL_MASK) ? 2u : 0u) |
                  ((state & GDK_MOD1_MASK) ? 4u : 0u);
  const unsigned own = ModifierBit(code == VK_RSHIFT_LAYER ? VK_SHIFT : code);
  mods = press ? (mods | own) : (mods & ~own);
  return MSG_KEY_MODIFIERS_CARRIED | (LPARAM(mods) << MSG_KEY_MODIFIERS_SHIFT);
}

// ---- Signal handlers (GTK thread, GDK lock held) ---------------------------------

gboolean OnExposeWindow(GtkWidget *widget, GdkEventExpose *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  if (!win->m_bBackValid.load()) {
    Post(win, WM_PAINT, 0, 0);
    return TRUE;
  }
  GdkPixbuf *back = win->m_back.m_pPixbuf;
  if (!back || !widget->window)
    return TRUE;
  int bw = gdk_pixbuf_get_width(back), bh = gdk_pixbuf_get_height(back);
  GdkRectangle a = event->area;
  if (a.x < 0 || a.y < 0 || a.x + a.width > bw || a.y + a.height > bh)
    a = GdkRectangle{0, 0, bw, bh};
  gdk_draw_pixbuf(widget->window, nullptr, back, a.x, a.y, a.x, a.y, a.width, a.height,
                  GDK_RGB_DITHER_NORMAL, 0, 0);
  return TRUE;
}

gboolean OnButtonPress(GtkWidget *, GdkEventButton *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  g_bButtonDown.store(1);
  g_ptCursorX.store(LONG(event->x_root));
  g_ptCursorY.store(LONG(event->y_root));
  LPARAM at = PackPoint(event->x, event->y);
  if (event->button == 1)
    Post(win, event->type == GDK_2BUTTON_PRESS ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON, at);
  else if (event->button == 3)
    Post(win, WM_RBUTTONDOWN, MK_RBUTTON, at);
  return TRUE;
}

gboolean OnButtonRelease(GtkWidget *, GdkEventButton *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  if (!g_bButtonDown.exchange(0))
    return FALSE;
  // A press's motion may have been folded into one hint: the release tells
  // where the pointer ended.
  g_ptCursorX.store(LONG(event->x_root));
  g_ptCursorY.store(LONG(event->y_root));
  LPARAM at = PackPoint(event->x, event->y);
  if (event->button == 1)
    Post(win, WM_LBUTTONUP, MK_LBUTTON, at);
  else if (event->button == 3)
    Post(win, WM_RBUTTONUP, MK_RBUTTON, at);
  return TRUE;
}

gboolean OnMouseMotion(GtkWidget *, GdkEventMotion *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  if (!win->m_bBackValid.load())
    return FALSE;
  double x = event->x, y = event->y;
  unsigned state = event->state;
  if (event->is_hint) {
    gint px = 0, py = 0;
    GdkModifierType mods;
    gdk_window_get_pointer(event->window, &px, &py, &mods);
    x = px, y = py, state = mods;
  }
  // For a hint the position is queried now: the screen position moves with it.
  g_ptCursorX.store(LONG(event->x_root + (x - event->x)));
  g_ptCursorY.store(LONG(event->y_root + (y - event->y)));
  Post(win, WM_MOUSEMOVE, MouseMoveFlags(state), PackPoint(x, y));
  return TRUE;
}

gboolean OnKeyChange(GtkWidget *widget, GdkEventKey *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  bool press = event->type == GDK_KEY_PRESS;
  unsigned keyval = event->keyval;
  int code = LayerKeyCode(&keyval, 0);
  g_adwKeyState[code].store(press ? 1 : 0);
  if (GTK_IS_WINDOW(widget) && gtk_window_get_focus(GTK_WINDOW(widget)))
    return FALSE;
  bool ctrlOrAlt = (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0;
  TKeyMessages m = KeyChangeMessages(event->keyval, event->hardware_keycode, press, ctrlOrAlt);
  const LPARAM modifiers = KeyMessageModifiers(event->state, code, press);
  for (int i = 0; i < m.count; ++i)
    Post(win, m.message[i], m.wParam[i], modifiers);
  return FALSE;
}

// One notch of the wheel; the distance rides in the high word of wParam, as
// the menus read it, and the key flags in the low word.
gboolean OnScroll(GtkWidget *, GdkEventScroll *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  int delta = 0;
  if (event->direction == GDK_SCROLL_UP)
    delta = WHEEL_DELTA;
  else if (event->direction == GDK_SCROLL_DOWN)
    delta = -WHEEL_DELTA;
  if (delta == 0)
    return FALSE;
  WPARAM w = (WPARAM(uint16_t(int16_t(delta))) << 16) | (MouseMoveFlags(event->state) & 0xFFFFu);
  Post(win, WM_MOUSEWHEEL, w, PackPoint(event->x, event->y));
  return TRUE;
}

// Keys of a one-line entry whose procedure was replaced: the navigation keys
// (Return, Up, Down, Escape, Tab), which an entry has no use for, go to the
// procedure only; every other key edits the text as usual and is reported too.
gboolean OnEntryKey(GtkWidget *, GdkEventKey *event, gpointer data) {
  CWindowCtrl *ctrl = static_cast<CWindowCtrl *>(data);
  if (!ctrl->m_pfnWndProc.load())
    return FALSE;
  unsigned keyval = event->keyval;
  int code = LayerKeyCode(&keyval, event->hardware_keycode);
  HWND hwnd = static_cast<CHandle *>(ctrl);
  if (code != 0)
    PostMessage(hwnd, WM_KEYDOWN, WPARAM(code), 0);
  return code == VK_RETURN || code == VK_UP || code == VK_DOWN || code == VK_ESCAPE || code == VK_TAB;
}

gboolean OnFocusWindow(GtkWidget *, GdkEventFocus *, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  HWND hwnd = static_cast<CHandle *>(win);
  g_hFocusWindow.store(hwnd);
  HWND previous = g_hLastUnfocused.exchange(nullptr);
  if (previous == hwnd || !AsWindow(previous))
    previous = nullptr;
  Post(win, WM_SETFOCUS, 0, 0);
  // Active, not minimized (high word 0), and the window the focus came from.
  Post(win, WM_ACTIVATE, WA_ACTIVE, LPARAM(previous));
  Post(win, WM_PAINT, 0, 0);
  return TRUE;
}

gboolean OnUnfocusWindow(GtkWidget *, GdkEventFocus *, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  if (win->m_bPopupMenuOpen.load())
    return TRUE;
  g_hFocusWindow.store(nullptr);
  g_hLastUnfocused.store(static_cast<HWND>(static_cast<CHandle *>(win)));
  Post(win, WM_KILLFOCUS, 0, 0);
  Post(win, WM_ACTIVATE, 0, LPARAM(static_cast<HWND>(static_cast<CHandle *>(win))));
  Post(win, WM_PAINT, 0, 0);
  return TRUE;
}

gboolean OnWindowState(GtkWidget *, GdkEventWindowState *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  // A bit test: an iconified window may carry other state bits (above, sticky).
  win->m_bIconified.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) ? 1 : 0);
  return TRUE;
}

// Only the user's close reaches here; the program's own hide does not.
gboolean OnDeleteWindow(GtkWidget *widget, GdkEvent *, gpointer data) {
  Post(static_cast<CWindow *>(data), WM_CLOSE, 0, 0);
  return gtk_widget_hide_on_delete(widget);
}

bool IsInputClass(const char *name) {
  return name && (strcasecmp(name, kMainClass) == 0 || strcasecmp(name, kMenuClass) == 0 ||
                  strcasecmp(name, kMessageClass) == 0);
}

// A framed window the user moves and resizes is told of both (WM_MOVE with
// the new position, WM_SIZE with the new size, each packed in lParam).
gboolean OnConfigure(GtkWidget *, GdkEventConfigure *event, gpointer data) {
  CWindow *win = static_cast<CWindow *>(data);
  Post(win, 0x0003u, 0, PackPoint(event->x, event->y));
  Post(win, 0x0005u, 0, PackPoint(event->width, event->height));
  return FALSE;
}

// A tool window has no task-bar entry; an application window has one.
void ApplyExStyle(GtkWidget *w, DWORD exStyle) {
  if (w && GTK_IS_WINDOW(w))
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), (exStyle & 0x80u) && !(exStyle & 0x40000u));
}

// GDK lock held: where a child control of the window goes.
GtkWidget *ContentsOf(CWindow *win) { return win->m_pClient ? win->m_pClient : win->m_pWidget; }

HWND MakeControl(DWORD kind, DWORD style, HWND parent) {
  CWindow *p = AsWindow(parent);
  if (!WindowLayerHasGtk())
    return nullptr;
  CWindowCtrl *ctrl = new CWindowCtrl();
  ctrl->m_dwKind = kind;
  ctrl->m_hParent = parent;
  ctrl->m_dwOwnerThread = GetCurrentThreadId();
  WindowLayerAddHandle(ctrl, kControlHandle);
  gdk_threads_enter();
  if (kind == 1) {
    GtkWidget *view = gtk_text_view_new();
    GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    // The view never scrolls sideways: a word longer than a line (one long
    // SIP header) breaks between characters, or it would widen the window.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    if (style & WS_VISIBLE) {
      gtk_widget_show(scrolled);
      gtk_widget_show(view);
    }
    if (p && p->m_pWidget)
      gtk_container_add(GTK_CONTAINER(ContentsOf(p)), scrolled);
    ctrl->m_pWidget = view;
    ctrl->m_pScrolled = scrolled;
  } else {
    GtkWidget *entry = gtk_entry_new();
    GtkWidget *fixed = gtk_fixed_new();
    gtk_fixed_put(GTK_FIXED(fixed), entry, 0, 0);
    if (p && p->m_pWidget)
      gtk_container_add(GTK_CONTAINER(ContentsOf(p)), fixed);
    gtk_entry_set_has_frame(GTK_ENTRY(entry), FALSE);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(OnEntryKey), ctrl);
    PangoFontDescription *font = pango_font_description_from_string("Monospace 10");
    gtk_widget_modify_font(entry, font);
    pango_font_description_free(font);
    ctrl->m_pWidget = entry;
    ctrl->m_pContainer = fixed;
  }
  // The handle lives for the whole process: keep the widgets alive even when
  // their parent window is destroyed.
  g_object_ref_sink(kind == 1 ? ctrl->m_pScrolled : ctrl->m_pContainer);
  g_object_ref(ctrl->m_pWidget);
  gdk_threads_leave();
  if (kind == 0)
    SetWindowBkColor(static_cast<CHandle *>(ctrl), 0xC0C0C0);
  return static_cast<CHandle *>(ctrl);
}

// A text view lays out a long text in idle steps on the toolkit's thread,
// and a scroll it cannot do at once waits for the first of them. Asked for
// after that step had run (the other thread took the lock between the insert
// and the scroll) it would wait for good. The lowest priority runs only once
// the layout steps are done, so the scroll is asked for again from there.
const char kScrollAgainKey[] = "layer-end-scroll-again";

gboolean ScrollToEndOnceLaidOut(gpointer data) {
  GtkTextView *view = GTK_TEXT_VIEW(data);
  g_object_set_data(G_OBJECT(view), kScrollAgainKey, nullptr);
  if (!(GTK_OBJECT_FLAGS(view) & GTK_IN_DESTRUCTION) && GTK_WIDGET_MAPPED(GTK_WIDGET(view))) {
    GtkTextBuffer *buf = gtk_text_view_get_buffer(view);
    if (GtkTextMark *mark = gtk_text_buffer_get_mark(buf, "layer-end"))
      gtk_text_view_scroll_to_mark(view, mark, 0.0, TRUE, 0.0, 1.0);
  }
  g_object_unref(view);
  return FALSE;
}

}  // namespace

bool WindowControlSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result) {
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (!ctrl)
    return false;
  *result = 0;
  bool handled = true;
  gdk_threads_enter();
  if (message == EM_LINESCROLL && ctrl->m_dwKind == 1 && GTK_IS_TEXT_VIEW(ctrl->m_pWidget)) {
    // Through a mark: the view scrolls once its lines are laid out, also
    // right after a large change of text.
    GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(ctrl->m_pWidget));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    GtkTextMark *mark = gtk_text_buffer_get_mark(buf, "layer-end");
    if (mark)
      gtk_text_buffer_move_mark(buf, mark, &end);
    else
      mark = gtk_text_buffer_create_mark(buf, "layer-end", &end, FALSE);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(ctrl->m_pWidget), mark, 0.0, TRUE, 0.0, 1.0);
    if (!g_object_get_data(G_OBJECT(ctrl->m_pWidget), kScrollAgainKey)) {
      g_object_set_data(G_OBJECT(ctrl->m_pWidget), kScrollAgainKey, GINT_TO_POINTER(1));
      gdk_threads_add_idle_full(G_PRIORITY_LOW, ScrollToEndOnceLaidOut, g_object_ref(ctrl->m_pWidget), nullptr);
    }
  } else if (message == EM_GETLINECOUNT && ctrl->m_dwKind == 1 && GTK_IS_TEXT_VIEW(ctrl->m_pWidget)) {
    *result = gtk_text_buffer_get_line_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(ctrl->m_pWidget)));
  } else if (message == EM_REPLACESEL && ctrl->m_dwKind == 1 && GTK_IS_TEXT_VIEW(ctrl->m_pWidget) && lParam) {
    // The view is read-only and its selection stays at the end: the text is appended.
    GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(ctrl->m_pWidget));
    const char *text = reinterpret_cast<const char *>(lParam);
    if (g_utf8_validate(text, -1, nullptr)) {
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(buf, &end);
      gtk_text_buffer_insert(buf, &end, text, -1);
    }
  } else if (message == EM_SETPASSWORDCHAR && ctrl->m_dwKind == 0) {
    ctrl->m_bHidden = wParam != 0;
    if (GTK_IS_ENTRY(ctrl->m_pWidget)) {
      gtk_entry_set_visibility(GTK_ENTRY(ctrl->m_pWidget), !ctrl->m_bHidden);
      if (wParam)
        gtk_entry_set_invisible_char(GTK_ENTRY(ctrl->m_pWidget), gunichar(wParam));
    }
  } else if (message == EM_SETSEL && ctrl->m_dwKind == 0 && GTK_IS_EDITABLE(ctrl->m_pWidget)) {
    gtk_editable_select_region(GTK_EDITABLE(ctrl->m_pWidget), gint(wParam), gint(lParam));
  } else if (ctrl->m_pfnWndProc.load()) {
    // Anything else goes to the procedure the control was given.
    handled = false;
  }
  gdk_threads_leave();
  return handled;
}

// ---- Keys -------------------------------------------------------------------------

int LayerKeyCode(unsigned *keyval, unsigned) {
  switch (*keyval) {
    case GDK_F9: return VK_F9;
    case GDK_F11: return VK_F11;
    case GDK_F12: return VK_F12;
    case GDK_Shift_L: return VK_SHIFT;
    case GDK_Shift_R: return VK_RSHIFT_LAYER;
    case GDK_Control_L: case GDK_Control_R: return VK_CONTROL;
    case GDK_Alt_L: case GDK_Alt_R: return VK_MENU;
    case GDK_Return: case GDK_KP_Enter: case GDK_Linefeed: return VK_RETURN;
    case GDK_Up: return VK_UP;
    case GDK_Right: return VK_RIGHT;
    case GDK_Escape: return VK_ESCAPE;
    case GDK_BackSpace: return VK_BACK;
    // Shift+Tab arrives as its own key value; the Shift state says which way.
    case GDK_Tab: case GDK_ISO_Left_Tab: return VK_TAB;
    case GDK_Left: return VK_LEFT;
    case GDK_Down: return VK_DOWN;
    case GDK_Insert: return VK_INSERT_LAYER;
    case GDK_KP_Multiply: *keyval = '*'; return 0;
    case GDK_KP_Add: *keyval = '+'; return 0;
    case GDK_KP_Subtract: *keyval = '-'; return 0;
    case GDK_KP_Decimal: *keyval = '.'; return 0;
    case GDK_KP_Divide: *keyval = '/'; return 0;
    default: break;
  }
  if (*keyval >= GDK_KP_0 && *keyval <= GDK_KP_9)
    *keyval = '0' + (*keyval - GDK_KP_0);
  return 0;
}

TKeyMessages KeyChangeMessages(unsigned keyval, unsigned hardwareCode, bool press, bool ctrlOrAlt) {
  TKeyMessages m;
  int code = LayerKeyCode(&keyval, hardwareCode);
  if (keyval == 0 && hardwareCode == 174)
    code = VK_DOWN;
  else if (keyval == 0 && hardwareCode == 176)
    code = VK_UP;
  if (code != 0) {
    m.count = 1;
    m.message[0] = press ? WM_KEYDOWN : WM_KEYUP;
    m.wParam[0] = WPARAM(code);
    return m;
  }
  if ((keyval & 0xFF00u) != 0 || (keyval & 0xFFu) == 0)
    return m;
  WPARAM ch = keyval & 0xFFu;
  // Key codes of letters are upper case whatever the Shift state, as virtual
  // keys are; a key held with Ctrl or Alt is a shortcut and types nothing.
  WPARAM key = ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch;
  if (press && !ctrlOrAlt) {
    m.count = 2;
    m.message[0] = WM_CHAR, m.wParam[0] = ch;
    m.message[1] = WM_KEYDOWN, m.wParam[1] = key;
  } else {
    m.count = 1;
    m.message[0] = press ? WM_KEYDOWN : WM_KEYUP, m.wParam[0] = key;
  }
  return m;
}

WPARAM MouseMoveFlags(unsigned state) {
  WPARAM w = 0;
  if (KeyDown(VK_CONTROL))
    w |= MK_CONTROL;
  if (ShiftDown())
    w |= MK_SHIFT;
  if (state & GDK_BUTTON1_MASK)
    w |= MK_LBUTTON;
  if (state & GDK_BUTTON3_MASK)
    w |= MK_RBUTTON;
  if (state & GDK_BUTTON2_MASK)
    w |= MK_MBUTTON;
  return w;
}

// ---- CWindow ---------------------------------------------------------------------

CWindow::CWindow(bool popup, bool dialog, bool bare) {
  m_dc.m_pOwner = this;
  m_dc.m_bWindowContext = 1;
  m_pOwnerThread = static_cast<CThreadHandle *>(GetCurrentThread());
  if (dialog)
    m_bDialog = 1;
  if (!dialog && !bare)
    m_pWidget = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
}

CWindow::~CWindow() = default;

void WindowLayerAddHandle(CHandle *h, EWindowHandleKind kind) {
  pthread_mutex_lock(&g_handleLock);
  if (!g_handles)
    g_handles = new std::unordered_map<const void *, EWindowHandleKind>();
  (*g_handles)[static_cast<HANDLE>(h)] = kind;
  pthread_mutex_unlock(&g_handleLock);
}

void WindowLayerRemoveHandle(CHandle *h) {
  pthread_mutex_lock(&g_handleLock);
  if (g_handles)
    g_handles->erase(static_cast<HANDLE>(h));
  pthread_mutex_unlock(&g_handleLock);
}

bool WindowLayerHasGtk() { return g_pHiddenToplevel != nullptr; }

GtkWidget *WindowClientBox(CWindow *win) {
  if (!win->m_pClient && win->m_pWidget) {
    GtkWidget *box = gtk_vbox_new(FALSE, 0);
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(win->m_pWidget));
    if (child) {
      g_object_ref(child);
      gtk_container_remove(GTK_CONTAINER(win->m_pWidget), child);
      gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
      g_object_unref(child);
    }
    gtk_container_add(GTK_CONTAINER(win->m_pWidget), box);
    gtk_widget_show(box);
    win->m_pClient = box;
  }
  return win->m_pClient;
}

// The handle value is the CHandle pointer (see the conversions of the callers).
CWindow *AsWindow(HANDLE h) {
  return HandleKind(h) == kWindowHandle ? static_cast<CWindow *>(static_cast<CHandle *>(h)) : nullptr;
}
CWindowCtrl *AsWindowCtrl(HANDLE h) {
  return HandleKind(h) == kControlHandle ? static_cast<CWindowCtrl *>(static_cast<CHandle *>(h)) : nullptr;
}
CDlgItem *AsDlgItem(HANDLE h) {
  return HandleKind(h) == kDlgItemHandle ? static_cast<CDlgItem *>(static_cast<CHandle *>(h)) : nullptr;
}

// ---- Classes and life ------------------------------------------------------------

WORD RegisterClassEx(const WNDCLASSEX *wc) {
  if (!wc || !wc->lpszClassName)
    return 0;
  pthread_mutex_lock(&g_classLock);
  if (!g_classes)
    g_classes = new std::unordered_map<std::string, WNDCLASSEX>();
  (*g_classes)[wc->lpszClassName] = *wc;
  pthread_mutex_unlock(&g_classLock);
  return 1;
}

WORD RegisterClass(const WNDCLASS *wc) {
  if (!wc)
    return 0;
  WNDCLASSEX ex{};
  ex.cbSize = 0;
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.cbClsExtra = wc->cbClsExtra;
  ex.cbWndExtra = wc->cbWndExtra;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  ex.hIconSm = nullptr;
  return WORD(RegisterClassEx(&ex));
}

BOOL UnregisterClass(LPCSTR name, HINSTANCE) {
  if (!name)
    return 0;
  pthread_mutex_lock(&g_classLock);
  BOOL found = g_classes && g_classes->erase(name) ? 1 : 0;
  pthread_mutex_unlock(&g_classLock);
  return found;
}

HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!className)
    return nullptr;
  if (strcasecmp(className, "edit") == 0)
    return MakeControl(1, style, parent);
  if (strcasecmp(className, "MenuEdit") == 0)
    return MakeControl(0, style, parent);

  gdk_threads_enter();
  WNDPROC proc = nullptr;
  LPCSTR menuName = nullptr;
  bool known = false;
  pthread_mutex_lock(&g_classLock);
  if (g_classes) {
    auto it = g_classes->find(className);
    if (it != g_classes->end()) {
      known = true;
      proc = it->second.lpfnWndProc;
      menuName = it->second.lpszMenuName;
    }
  }
  pthread_mutex_unlock(&g_classLock);
  if (!known) {
    gdk_threads_leave();
    return nullptr;
  }
  const bool gtk = WindowLayerHasGtk();
  CWindow *win = new CWindow(false, false, !gtk);
  HWND hwnd = static_cast<CHandle *>(win);
  GtkWidget *w = win->m_pWidget;
  if (!gtk) {
    // No GTK: the window carries messages only, and has nothing to paint.
    gdk_threads_leave();
    win->m_cs = CREATESTRUCT{param, instance, menu, parent, height, width, y, x, LONG(style),
                             windowName, className, exStyle};
    win->m_pfnWndProc.store(proc);
    MsgRegisterWindow(hwnd, GetCurrentThreadId(), proc);
    WindowLayerAddHandle(win, kWindowHandle);
    SendMessage(hwnd, WM_CREATE, 0, LPARAM(&win->m_cs));
    return hwnd;
  }
  if (!(style & WS_CAPTION))
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  if (windowName)
    gtk_window_set_title(GTK_WINDOW(w), windowName);
  if (x != CW_USEDEFAULT && y != CW_USEDEFAULT)
    gtk_window_move(GTK_WINDOW(w), x, y);
  if (width != CW_USEDEFAULT && height != CW_USEDEFAULT && width > 0 && height > 0) {
    gtk_window_resize(GTK_WINDOW(w), width, height);
    // Without a child the window would otherwise ask for its minimum size.
    gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  }
  win->m_cs.lpCreateParams = param;
  win->m_cs.hInstance = instance;
  win->m_cs.hMenu = menu;
  win->m_cs.hwndParent = parent;
  win->m_cs.cy = height;
  win->m_cs.cx = width;
  win->m_cs.y = y;
  win->m_cs.x = x;
  win->m_cs.style = LONG(style);
  win->m_cs.lpszName = windowName;
  win->m_cs.lpszClass = className;
  win->m_cs.dwExStyle = exStyle;
  win->m_pfnWndProc.store(proc);
  win->m_bInputClass = IsInputClass(className);
  // Decided now: the class name in the record is the caller's pointer.
  win->m_bMainClass = strcasecmp(className, kMainClass) == 0;
  MsgRegisterWindow(hwnd, GetCurrentThreadId(), proc);
  WindowLayerAddHandle(win, kWindowHandle);

  gtk_widget_realize(w);
  if (win->m_bInputClass) {
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_widget_set_double_buffered(w, FALSE);
    g_signal_connect(w, "expose_event", G_CALLBACK(OnExposeWindow), win);
    g_signal_connect(w, "button-press-event", G_CALLBACK(OnButtonPress), win);
    g_signal_connect(w, "button-release-event", G_CALLBACK(OnButtonRelease), win);
    g_signal_connect(w, "key-press-event", G_CALLBACK(OnKeyChange), win);
    g_signal_connect(w, "key-release-event", G_CALLBACK(OnKeyChange), win);
    g_signal_connect(w, "motion-notify-event", G_CALLBACK(OnMouseMotion), win);
    g_signal_connect(w, "scroll-event", G_CALLBACK(OnScroll), win);
    gdk_threads_leave();
    HICON icon = LoadIcon(nullptr, MAKEINTRESOURCE(101));
    gdk_threads_enter();
    if (CIcon *ic = AsIcon(icon)) {
      if (win->m_pWidget && ic->m_pPixbuf)
        gtk_window_set_icon(GTK_WINDOW(win->m_pWidget), ic->m_pPixbuf);
    }
    gdk_threads_leave();
    DestroyIcon(icon);
    gdk_threads_enter();
  }
  if (win->m_pWidget) {
    g_signal_connect(w, "focus-in-event", G_CALLBACK(OnFocusWindow), win);
    g_signal_connect(w, "focus-out-event", G_CALLBACK(OnUnfocusWindow), win);
    g_signal_connect(w, "window-state-event", G_CALLBACK(OnWindowState), win);
    g_signal_connect(w, "delete_event", G_CALLBACK(OnDeleteWindow), win);
    if (style & WS_CAPTION)
      g_signal_connect(w, "configure-event", G_CALLBACK(OnConfigure), win);
    ApplyExStyle(w, exStyle);
    gtk_widget_add_events(w, 0x3FFFFE);
    if (w->window)
      gdk_window_set_events(w->window, GdkEventMask(0x3FFFFE));
    if (style & WS_VISIBLE)
      gtk_widget_show(w);
  }
  gdk_threads_leave();

  // A framed window shows the menu it was given, else its class's.
  if (style & WS_CAPTION) {
    HMENU bar = menu ? menu : LoadMenu(instance, menuName);
    if (bar && !SetMenu(hwnd, bar) && !menu)
      DestroyMenu(bar);
  }
  SendMessage(hwnd, WM_CREATE, 0, LPARAM(&win->m_cs));
  PostMessage(hwnd, WM_PAINT, 0, 0);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  if (CWindowCtrl *ctrl = AsWindowCtrl(hwnd)) {
    // The control's handle lives on; its procedure hears of the end and is
    // dropped, and the widget is hidden.
    if (ctrl->m_pfnWndProc.load()) {
      SendMessage(hwnd, WM_DESTROY, 0, 0);
      ctrl->m_pfnWndProc.store(nullptr);
      MsgUnregisterWindow(hwnd);
    }
    ShowWindow(hwnd, SW_HIDE);
    return 1;
  }
  CWindow *win = AsWindow(hwnd);
  if (!win)
    return 1;
  SendMessage(hwnd, WM_DESTROY, 0, 0);
  gdk_threads_enter();
  HMENU bar = win->m_hMenu;
  gdk_threads_leave();
  if (bar)
    DestroyMenu(bar);
  gdk_threads_enter();
  GtkWidget *w = win->m_pWidget;
  win->m_pWidget = nullptr;
  if (w)
    gtk_widget_destroy(w);
  if (w && win->m_bMainClass) {
    bUnixQuitting.store(1);
    UnixQuitMainLoop();
  }
  gdk_threads_leave();
  return 1;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// ---- Geometry and visibility -------------------------------------------------------

BOOL ShowWindow(HANDLE hwnd, int command) {
  CWindow *win = AsWindow(hwnd);
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  CDlgItem *item = AsDlgItem(hwnd);
  if (!win && !ctrl && !item)
    return 0;
  gdk_threads_enter();
  GtkWidget *w = win ? win->m_pWidget : ctrl ? ctrl->m_pWidget : item->m_pWidget;
  if (w) {
    if (command == SW_HIDE) {
      gtk_widget_hide(w);
      if (ctrl && ctrl->m_pContainer)
        gtk_widget_hide(ctrl->m_pContainer);
    } else if (command == SW_SHOWNORMAL || command == SW_SHOW || command == SW_RESTORE) {
      gtk_widget_show(w);
      if (ctrl && ctrl->m_pContainer)
        gtk_widget_show(ctrl->m_pContainer);
      if (win) {
        gtk_window_deiconify(GTK_WINDOW(w));
        if (win->m_cs.dwExStyle & WS_EX_TOPMOST)
          UnixStayOnTop(w);
      }
    } else if (command == SW_MINIMIZE && win) {
      gtk_window_iconify(GTK_WINDOW(w));
    }
    gdk_flush();
  }
  gdk_threads_leave();
  return 1;
}

BOOL UpdateWindow(HWND hwnd) {
  SendMessage(hwnd, WM_PAINT, 0, 0);
  return 1;
}

BOOL InvalidateRect(HWND hwnd, const RECT *rect, BOOL) {
  CWindow *win = AsWindow(hwnd);
  if (!win || !win->m_bBackValid.load())
    return 0;
  if (!rect)
    return PostMessage(hwnd, WM_PAINT, 0, 0);
  BOOL result = 0;
  gdk_threads_enter();
  if (win->m_pWidget && win->m_pWidget->window) {
    GdkRectangle r{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
    gdk_window_invalidate_rect(win->m_pWidget->window, &r, TRUE);
    result = 1;
  }
  gdk_threads_leave();
  return result;
}

BOOL IsWindowVisible(HWND hwnd) {
  CWindow *win = AsWindow(hwnd);
  if (!win)
    return 0;
  gdk_threads_enter();
  BOOL v = win->m_pWidget && GTK_WIDGET_VISIBLE(win->m_pWidget) ? 1 : 0;
  gdk_threads_leave();
  return v;
}

BOOL IsIconic(HWND hwnd) {
  CWindow *win = AsWindow(hwnd);
  return win ? BOOL(win->m_bIconified.load()) : 0;
}

BOOL IsZoomed(HWND) { return 0; }

BOOL EnableWindow(HANDLE hwnd, BOOL enable) {
  CDlgItem *item = AsDlgItem(hwnd);
  if (!item)
    return 0;
  gdk_threads_enter();
  if (item->m_pWidget)
    gtk_widget_set_sensitive(item->m_pWidget, enable ? TRUE : FALSE);
  gdk_threads_leave();
  return 1;
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int width, int height, UINT) {
  CWindow *win = AsWindow(hwnd);
  if (!win)
    return 1;
  gdk_threads_enter();
  if (GtkWidget *w = win->m_pWidget) {
    if (x != 0 || y != 0)
      gtk_window_move(GTK_WINDOW(w), x, y);
    if (width > 0 && height > 0)
      gtk_window_resize(GTK_WINDOW(w), width, height);
  }
  gdk_threads_leave();
  return 1;
}

BOOL MoveWindow(HANDLE hwnd, int x, int y, int width, int height, BOOL repaint) {
  if (AsWindow(hwnd))
    return SetWindowPos(hwnd, nullptr, x, y, width, height, 0);
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (!ctrl) {
    printf("MoveWindow: pctrl == null\n");
    return 0;
  }
  gdk_threads_enter();
  gtk_widget_set_size_request(ctrl->m_pWidget, width, height);
  if (ctrl->m_pContainer && GTK_IS_FIXED(ctrl->m_pContainer))
    gtk_fixed_move(GTK_FIXED(ctrl->m_pContainer), ctrl->m_pWidget, x, y);
  else
    gtk_widget_set_uposition(ctrl->m_pWidget, x, y);
  gdk_threads_leave();
  if (repaint)
    UpdateWindow(hwnd);
  return 1;
}

BOOL BringWindowToTop(HWND hwnd) {
  CWindow *win = AsWindow(hwnd);
  if (!win)
    return 0;
  gdk_threads_enter();
  if (win->m_pWidget)
    gtk_window_present(GTK_WINDOW(win->m_pWidget));
  gdk_threads_leave();
  return 1;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  if (!rect)
    return 0;
  CWindow *win = AsWindow(hwnd);
  gdk_threads_enter();
  if (win && win->m_pWidget) {
    gint x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(win->m_pWidget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(win->m_pWidget), &w, &h);
    *rect = RECT{x, y, x + w, y + h};
  } else {
    GdkScreen *screen = gdk_screen_get_default();
    *rect = RECT{0, 0, screen ? gdk_screen_get_width(screen) : 0, screen ? gdk_screen_get_height(screen) : 0};
  }
  gdk_threads_leave();
  return 1;
}

BOOL ClientToScreen(HWND, LPPOINT) { return 1; }

// ---- Text ------------------------------------------------------------------------

namespace {
// A label or button text with "&" turned into GTK's mnemonic mark.
std::string Mnemonic(const char *text) {
  std::string s = text ? text : "";
  for (char &c : s)
    if (c == '&')
      c = '_';
  return s;
}

BOOL SetItemText(CDlgItem *item, LPCSTR text) {
  gdk_threads_enter();
  GtkWidget *w = item->m_pWidget;
  if (w && GTK_IS_LABEL(w)) {
    gtk_label_set_text_with_mnemonic(GTK_LABEL(w), Mnemonic(text).c_str());
  } else if (w && GTK_IS_BUTTON(w)) {
    gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
    gtk_button_set_label(GTK_BUTTON(w), Mnemonic(text).c_str());
  } else if (w && GTK_IS_ENTRY(w)) {
    gtk_entry_set_text(GTK_ENTRY(w), text ? text : "");
  } else if (w) {
    printf("SetWindowText on unsupported widget type: %s\n", G_OBJECT_TYPE_NAME(w));
  }
  gdk_threads_leave();
  return 1;
}

// A dialog item's text; *supported is false for a widget kind without one.
// Caller holds the GDK lock.
std::string ItemText(CDlgItem *item, bool *supported) {
  GtkWidget *w = item->m_pWidget;
  *supported = true;
  if (w && GTK_IS_LABEL(w))
    return gtk_label_get_label(GTK_LABEL(w));
  if (w && GTK_IS_ENTRY(w))
    return gtk_entry_get_text(GTK_ENTRY(w));
  if (w && GTK_IS_BUTTON(w)) {
    const char *l = gtk_button_get_label(GTK_BUTTON(w));
    return l ? l : "";
  }
  *supported = false;
  return std::string();
}
}  // namespace

BOOL SetWindowText(HANDLE hwnd, LPCSTR text) {
  if (CDlgItem *item = AsDlgItem(hwnd))
    return SetItemText(item, text);
  CWindow *win = AsWindow(hwnd);
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (!win && !ctrl)
    return 0;
  BOOL result = 1;
  gdk_threads_enter();
  if (win) {
    if (win->m_pWidget && text)
      gtk_window_set_title(GTK_WINDOW(win->m_pWidget), text);
    else
      result = win->m_pWidget ? 1 : 0;
  } else {
    const char *t = text ? text : "";
    if (ctrl->m_dwKind == 0 && GTK_IS_ENTRY(ctrl->m_pWidget)) {
      gtk_entry_set_visibility(GTK_ENTRY(ctrl->m_pWidget), !ctrl->m_bHidden);
      gtk_entry_set_text(GTK_ENTRY(ctrl->m_pWidget), t);
    } else if (ctrl->m_dwKind == 1 && GTK_IS_TEXT_VIEW(ctrl->m_pWidget)) {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(ctrl->m_pWidget)), t, -1);
    } else {
      result = 0;
    }
  }
  gdk_threads_leave();
  return result;
}

namespace {
// The control's whole text, or empty; caller holds the GDK lock.
std::string ControlText(CWindowCtrl *ctrl, int *chars) {
  std::string s;
  *chars = 0;
  if (ctrl->m_dwKind == 0 && GTK_IS_ENTRY(ctrl->m_pWidget)) {
    s = gtk_entry_get_text(GTK_ENTRY(ctrl->m_pWidget));
    *chars = int(s.size());
  } else if (ctrl->m_dwKind == 1 && GTK_IS_TEXT_VIEW(ctrl->m_pWidget)) {
    GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(ctrl->m_pWidget));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buf, &a, &b);
    gchar *t = gtk_text_buffer_get_text(buf, &a, &b, TRUE);
    s = t;
    g_free(t);
    *chars = gtk_text_buffer_get_char_count(buf);
  }
  return s;
}
}  // namespace

int GetWindowTextLength(HANDLE hwnd) {
  if (CDlgItem *item = AsDlgItem(hwnd)) {
    bool supported = false;
    gdk_threads_enter();
    std::string s = ItemText(item, &supported);
    if (!supported && item->m_pWidget)
      printf("GetWindowTextLength on unsupported widget type: %s\n", G_OBJECT_TYPE_NAME(item->m_pWidget));
    gdk_threads_leave();
    return int(s.size());
  }
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (!ctrl)
    return 0;
  int chars = 0;
  gdk_threads_enter();
  ControlText(ctrl, &chars);
  gdk_threads_leave();
  return chars;
}

int GetWindowText(HANDLE hwnd, LPSTR buffer, int size) {
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  CDlgItem *item = AsDlgItem(hwnd);
  if ((!ctrl && !item) || !buffer || size <= 0)
    return 0;
  int chars = 0;
  std::string s;
  gdk_threads_enter();
  if (item) {
    bool supported = false;
    s = ItemText(item, &supported);
    if (!supported && item->m_pWidget)
      printf("GetWindowText on unsupported widget type: %s\n", G_OBJECT_TYPE_NAME(item->m_pWidget));
  } else {
    s = ControlText(ctrl, &chars);
  }
  gdk_threads_leave();
  size_t n = std::min(s.size(), size_t(size - 1));
  memcpy(buffer, s.data(), n);
  buffer[n] = 0;
  return int(n);
}

void SetWindowBkColor(HANDLE hwnd, COLORREF color) {
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (!ctrl)
    return;
  GdkColor c{0, guint16(GetRValue(color) * 257), guint16(GetGValue(color) * 257),
             guint16(GetBValue(color) * 257)};
  gdk_threads_enter();
  for (int s = GTK_STATE_NORMAL; s <= GTK_STATE_INSENSITIVE; ++s)
    gtk_widget_modify_bg(ctrl->m_pWidget, GtkStateType(s), &c);
  gdk_threads_leave();
}

// ---- Long values -------------------------------------------------------------------

LONG_PTR SetWindowLong(HANDLE hwnd, int index, LONG_PTR value) {
  CWindow *win = AsWindow(hwnd);
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (index == GWL_USERDATA || index == DWL_USER) {
    if (win)
      return win->m_lUserData.exchange(value);
    if (ctrl)
      return ctrl->m_lUserData.exchange(value);
    return 0;
  }
  if (index == GWL_ID) {
    CDlgItem *item = AsDlgItem(hwnd);
    if (!item || !item->m_pEntry)
      return 0;
    item->m_pEntry->id = WORD(value & 0xFFFF);
    return 1;
  }
  if (index == GWL_EXSTYLE && win) {
    DWORD old = win->m_cs.dwExStyle;
    win->m_cs.dwExStyle = DWORD(value);
    gdk_threads_enter();
    ApplyExStyle(win->m_pWidget, DWORD(value));
    gdk_threads_leave();
    return LONG_PTR(old);
  }
  if (index == GWL_WNDPROC && win) {
    WNDPROC proc = reinterpret_cast<WNDPROC>(value);
    WNDPROC old = win->m_pfnWndProc.exchange(proc);
    MsgSetWindowProc(hwnd, proc);
    return reinterpret_cast<LONG_PTR>(old);
  }
  if (index == GWL_WNDPROC && ctrl && ctrl->m_dwKind == 0) {
    // The entry's messages now reach the procedure on the creating thread.
    WNDPROC proc = reinterpret_cast<WNDPROC>(value);
    WNDPROC old = ctrl->m_pfnWndProc.exchange(proc);
    if (proc)
      MsgRegisterWindow(hwnd, ctrl->m_dwOwnerThread, proc);
    else
      MsgUnregisterWindow(hwnd);
    return reinterpret_cast<LONG_PTR>(old);
  }
  return 0;
}

LONG_PTR GetWindowLong(HANDLE hwnd, int index) {
  CWindow *win = AsWindow(hwnd);
  CWindowCtrl *ctrl = AsWindowCtrl(hwnd);
  if (index == GWL_USERDATA || index == DWL_USER) {
    if (win)
      return win->m_lUserData.load();
    if (ctrl)
      return ctrl->m_lUserData.load();
    return 0;
  }
  if (index == GWL_WNDPROC && win)
    return reinterpret_cast<LONG_PTR>(win->m_pfnWndProc.load());
  if (index == GWL_WNDPROC && ctrl)
    return reinterpret_cast<LONG_PTR>(ctrl->m_pfnWndProc.load());
  if (index == GWL_EXSTYLE && win)
    return LONG_PTR(win->m_cs.dwExStyle);
  return 0;
}

// ---- Focus, keys and pointer -------------------------------------------------------

HANDLE SetFocus(HANDLE hwnd) {
  if (CDlgItem *item = AsDlgItem(hwnd)) {
    gdk_threads_enter();
    if (item->m_pWidget)
      gtk_widget_grab_focus(item->m_pWidget);
    gdk_threads_leave();
    return hwnd;
  }
  if (CWindowCtrl *ctrl = AsWindowCtrl(hwnd)) {
    gdk_threads_enter();
    gtk_widget_grab_focus(ctrl->m_pWidget);
    gdk_threads_leave();
  }
  return nullptr;
}

HWND GetFocus() { return g_hFocusWindow.load(); }
HWND GetForegroundWindow() { return g_hFocusWindow.load(); }
HWND GetActiveWindow() { return g_hFocusWindow.load(); }

SHORT GetAsyncKeyState(int key) {
  bool down = key == VK_SHIFT ? ShiftDown() : KeyDown(key);
  return down ? SHORT(-32768) : SHORT(0);
}

// In a key message's handler the modifiers are those of that key, as the
// user held them; a busy program may come to the message after they were
// let go.
SHORT GetKeyState(int key) {
  const int mods = MsgHandledKeyModifiers();
  const unsigned bit = ModifierBit(key);
  if (mods < 0 || bit == 0)
    return GetAsyncKeyState(key);
  return (unsigned(mods) & bit) ? SHORT(-32768) : SHORT(0);
}

BOOL GetCursorPos(LPPOINT point) {
  if (point) {
    point->x = g_ptCursorX.load();
    point->y = g_ptCursorY.load();
  }
  return 1;
}

HWND SetCapture(HWND) { return nullptr; }
BOOL ReleaseCapture() { return 0; }
HCURSOR SetCursor(HCURSOR) { return nullptr; }
HWND GetDesktopWindow() { return nullptr; }
// Only the main window class is looked for: a second start raises the
// running phone's window and hands it a number.
HWND FindWindow(LPCSTR className, LPCSTR) {
  if (!className || strcasecmp(className, kMainClass) != 0)
    return nullptr;
  HWND found = nullptr;
  gdk_threads_enter();
  pthread_mutex_lock(&g_handleLock);
  if (g_handles) {
    for (const auto &entry : *g_handles) {
      if (entry.second != kWindowHandle)
        continue;
      CWindow *win = static_cast<CWindow *>(static_cast<CHandle *>(const_cast<void *>(entry.first)));
      if (win->m_bMainClass && win->m_pWidget) {
        found = static_cast<CHandle *>(win);
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_handleLock);
  gdk_threads_leave();
  return found;
}
BOOL SetForegroundWindow(HWND) { return 0; }
BOOL UnregisterHotKey(HWND, int) { return 0; }
UINT_PTR SetTimer(HWND, UINT_PTR, UINT, void *) { return 0; }
BOOL KillTimer(HWND, UINT_PTR) { return 0; }

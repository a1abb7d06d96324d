/*
 * Runs the root menu: it owns the page being shown, the open edit box and the drawing resources,
 * and turns keys, characters, clicks, wheel turns and ticks into navigation, commands and edits. A
 * worker thread parses the menu text into a map and builds the tree, then tells the interface.
 * Until OnNotifyMenuLoadComplete sets the active flag, most input and navigation calls return at
 * once and repaint requests are dropped. The edit box is a subclassed child window whose messages
 * come back through EditWndProc. Its text is mirrored in m_sEditText, so editing also works
 * without a window.
 */
#include "ui/menus/qormenu2.h"

#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "portability/dialog.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "portability/window.h"

#include <algorithm>
#include <set>
#include <cctype>

#ifndef WM_MOUSEWHEEL
// Message ids are defined only where the platform headers lack them, so the message switch below
// compiles either way.
#define WM_MOUSEWHEEL 0x020Au
#endif
#ifndef WM_KEYDOWN
#define WM_KEYDOWN 0x0100u
#endif
#ifndef WM_CHAR
#define WM_CHAR 0x0102u
#endif
#ifndef WM_LBUTTONDOWN
#define WM_LBUTTONDOWN 0x0201u
#endif
#ifndef WM_LBUTTONDBLCLK
#define WM_LBUTTONDBLCLK 0x0203u
#endif

namespace {
// Strips spaces, tabs and line breaks at both ends, e.g. "  ab \n" gives "ab"; an all-blank string
// gives an empty one.
std::string TrimBlanks(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

// The constructing thread is recorded as the user-interface thread. The root starts as the shown
// page with section menu_main, the section LoadIni reads first.
CQorRootMenu2::CQorRootMenu2(IQorMenu2Sink *sink) : m_pSink(sink), m_pShown(this) {
  m_uiThread = std::this_thread::get_id();
  m_sSection = "menu_main";
}

// The loader is stopped and joined before the tree is deleted, because it adopts nodes into this
// root on its own thread. The edit item is cleared so nothing refers to a deleted child.
CQorRootMenu2::~CQorRootMenu2() {
  if (m_pLoader) {
    m_bStopLoading = true;
    m_pLoader->Destroy();
  }
  m_pEditItem = nullptr;
  DestroyDrawing();
  DeleteChildren();
}

// NotifyRepaint uses this to drop requests made from the loader thread.
bool CQorRootMenu2::IsUIThread() const { return std::this_thread::get_id() == m_uiThread; }

void CQorRootMenu2::ReloadApplicationIniSettings() {
  CQorMenu2::ReloadApplicationIniSettings();
  NotifyRepaint();
}

void CQorRootMenu2::Setup(int areaX, int areaY, int areaWidth, int areaHeight, int rowHeight, int rowSpacing) {
  // A load under way reads the rows that fit while it adopts nodes: the
  // geometry changes only once it is done.
  WaitForLoader();
  m_nAreaX = areaX;
  m_nAreaY = areaY;
  m_nAreaWidth = areaWidth;
  m_nAreaHeight = areaHeight;
  m_nRowHeight = rowHeight;
  m_nRowSpacing = rowSpacing;
  m_rcArea = CQorRectangle{areaX, areaY, areaWidth, areaHeight};
  // Rows are as tall as the left icon, so its rectangle follows the new row height.
  m_rcLeftIcon.height = rowHeight;
}

// Each value replaces its member default with an empty or zero default of its own. For example, a
// missing repeat key gives a 0 ms interval, so auto-repeat then fires on each later tick where the
// clock has moved.
void CQorRootMenu2::StaticSetup() {
  m_sLoadingText = QorGetIniString("menu_settings:LoadingMenuText", "").SafeGetStr();
  m_dwRepeatInterval = QorGetIniDWORD("menu_settings:RepeatMouseClickEventInMilliseconds", 0);
  m_dwFirstRepeatDelay = QorGetIniDWORD("menu_settings:FirstRepeatMouseClickEventInMilliseconds", 0);
  m_sAddedText = QorGetIniString("menu_settings:SucceededToAddPhoneEntryFromRecentCall", "").SafeGetStr();
  m_dwAddedDuration = QorGetIniDWORD("menu_settings:TimeShowPhoneEntryAddedMilliseconds", 0);
}

// A later call for the same command replaces the earlier rectangle; CommandAt and the command
// drawing read these.
void CQorRootMenu2::SetCommandRectangle(int command, int x, int y, int width, int height) {
  m_commandRects[command] = TRect{x, y, width, height};
}

// The result points at one per-thread copy that the next call on the same thread overwrites, so a
// caller copies it before asking again. It is null when the command has no rectangle.
const CQorRectangle *CQorRootMenu2::GetCommandRectangle(int command) const {
  static thread_local CQorRectangle r;
  auto it = m_commandRects.find(command);
  if (it == m_commandRects.end())
    return nullptr;
  r = CQorRectangle{it->second.x, it->second.y, it->second.w, it->second.h};
  return &r;
}

// The first rectangle in command order that contains the point wins, and 0 means no command.
// Rectangles are half-open, so x equal to x plus width is outside.
int CQorRootMenu2::CommandAt(int x, int y) const {
  for (const auto &c : m_commandRects)
    if (x >= c.second.x && x < c.second.x + c.second.w && y >= c.second.y && y < c.second.y + c.second.h)
      return c.first;
  return 0;
}

// A capture already running is kept, so the mouse repeats of Up and Down through DoCommand do not
// restart it. NotifyTick measures the first delay from the start time set here.
void CQorRootMenu2::StartMouseCapture(int command) {
  if (m_nCaptureCommand)
    return;
  m_nCaptureCommand = command;
  m_bRepeating = false;
  m_qwCaptureStart = VsGetClockTick();
}

// Three timers share one tick: a pending refocus of the edit box after the host was activated, the
// end of the added message, and the mouse auto-repeat. With a 700 ms first delay and a 100 ms
// interval, a button held from t=0 repeats on the first tick after 700, then on each tick more
// than 100 ms after the last repeat.
void CQorRootMenu2::NotifyTick(uint64_t now) {
  if (!m_bActive)
    return;
  if (m_bRefocus) {
    m_bRefocus = false;
    if (m_pEditItem && m_hEdit) {
      SetFocus(m_hEdit);
      NotifyRepaint();
    }
  }
  // The comparison is strict: with a start of 5000 and a duration of 3000, the message clears on
  // the first tick after 8000.
  if (m_qwAddedStart && now > m_qwAddedStart + m_dwAddedDuration) {
    m_qwAddedStart = 0;
    NotifyRepaint();
  }
  if (m_nCaptureCommand) {
    uint64_t d = m_bRepeating ? m_dwRepeatInterval : m_dwFirstRepeatDelay;
    if (now > m_qwCaptureStart + d) {
      m_bRepeating = true;
      m_qwCaptureStart = now;
      // The repeat goes through DoCommand with mouse set, so Up and Down do not wrap.
      // StartMouseCapture sees the running capture and leaves it alone.
      DoCommand(m_nCaptureCommand, true);
    }
  }
}

// One row, plus as many further rows, each with its spacing, as still fit. An area 115 high with
// 16-pixel rows and 2-pixel spacing gives (115-16)/18+1 = 6 rows. A non-positive row height, or an
// area shorter than one row, gives 0.
int CQorRootMenu2::GetTotalVisibleRows() const {
  int h = m_nRowHeight;
  if (h <= 0 || m_nAreaHeight < h)
    return 0;
  return (m_nAreaHeight - h) / (h + m_nRowSpacing) + 1;
}

void CQorRootMenu2::NotifyRepaint() {
  // The loader adopts nodes on its own thread; the display is drawn once the
  // load completes, so requests from elsewhere or before then are dropped.
  if (m_pSink && m_bActive && IsUIThread())
    m_pSink->MenuNotifyRepaint();
}

// ---------------------------------------------------------------- loading

bool CQorRootMenu2::LoadAndInitMenus(IQorSIPUI *ui, const char *text) {
  // Input is refused from here until the load completes. The edit box is closed and the root shown
  // again because LoadIni deletes the old tree.
  m_bActive = false;
  CancelEditBox();
  m_pShown = this;
  // The hidden-settings request is one-shot: it is read, then its key is zeroed and deleted so the
  // next load is normal.
  m_bHiddenMode = QorGetIniDWORD("menu_settings:LoadHiddenSettings", 0) != 0;
  if (m_bHiddenMode) {
    QorSetIniDWORD("menu_settings:LoadHiddenSettings", 0, false);
    QorDeleteIni("menu_settings:LoadHiddenSettings");
  }
  // One loader is kept for the root's lifetime; LoadMenu itself stops and joins any earlier load.
  if (!m_pLoader)
    m_pLoader.reset(new CQorLoadMenuThread2);
  m_pLoader->LoadMenu(ui, text, this);
  // True only means the load was started; success shows through the interface's load notification.
  return true;
}

void CQorRootMenu2::WaitForLoader() {
  if (m_pLoader)
    m_pLoader->Join();
}

// Joining first ensures the worker has finished with the tree before input is accepted and the
// first paint is asked for.
void CQorRootMenu2::OnNotifyMenuLoadComplete() {
  WaitForLoader();
  m_bActive = true;
  NotifyRepaint();
}

// An empty value counts as missing, so both give the default; a null default gives an empty
// string.
std::string CQorRootMenu2::GetIniString(const std::string &key, const char *dflt) {
  CVsString v;
  if (!m_map.Lookup(CVsString(key.c_str()), v) || v.IsEmpty())
    return dflt ? dflt : "";
  return v.SafeGetStr();
}

// As with GetIniString, an absent or empty value gives the default; other text is turned into a
// number by QorDWORDToStringWithNot.
DWORD CQorRootMenu2::GetIniDWORD(const std::string &key, DWORD dflt) {
  CVsString v;
  if (!m_map.Lookup(CVsString(key.c_str()), v) || v.IsEmpty())
    return dflt;
  return QorDWORDToStringWithNot(v.SafeGetStr());
}

// Runs on the loader thread. The old tree is deleted, the text is parsed into m_map, and the tree
// is built from menu_main. Text with no entries returns false at once. A stop request during the
// build counts as failure and leaves the root without children. The map and ancestry path are
// emptied either way, so nothing is held between loads.
bool CQorRootMenu2::LoadIni(const char *text) {
  DeleteChildren();
  QorParseIniFile(text, m_map, true, false);
  if (m_map.GetCount() == 0)
    return false;
  m_loadPath.clear();
  bool ok = LoadFromIni(this, "menu_main", 0) && !StopLoading();
  m_map.RemoveAll();
  m_loadPath.clear();
  if (!ok) {
    DeleteChildren();
    return false;
  }
  // Recursive, so every page has a valid scroll position before the first paint.
  ValidateScrollPosition(true);
  return true;
}

// ---------------------------------------------------------------- navigation

void CQorRootMenu2::FocusOnMenu(CQorMenu2 *menu) {
  // Nothing can be focused before activation. A null target means the root. Focusing the page
  // already shown does nothing, and does not even save the edit box.
  if (!m_bActive)
    return;
  if (!menu)
    menu = this;
  if (menu == m_pShown)
    return;
  // An open edit is saved before the page changes, since the box belongs to a row of the old page.
  SaveEditBox();
  if (!m_pSink)
    return;
  // A page's boundary is the marked ancestor GetParentWithFlagSet finds, or else the page itself
  // when it carries the changed mark.
  auto boundaryOf = [](CQorMenu2 *m) -> CQorMenu2 * {
    CQorMenu2 *b = m->GetParentWithFlagSet(QOR_MENU_CHANGED_MARK);
    if (!b && (m->m_dwFlags & QOR_MENU_CHANGED_MARK))
      b = m;
    return b;
  };
  CQorMenu2 *b1 = boundaryOf(m_pShown);
  CQorMenu2 *b2 = boundaryOf(menu);
  // Leaving a marked area for a page outside it clears the mark and asks the sink once to reload
  // that area. Moving between pages under the same boundary reports nothing.
  if (b1 && b1 != b2) {
    b1->m_dwFlags &= ~QOR_MENU_CHANGED_MARK;
    m_pSink->MenuNotifyReloadSpecial(b1);
  }
  m_pShown = menu;
  menu->ValidateScrollPosition(false);
  // The new page and each of its direct children may reload their settings before they are drawn.
  menu->ReloadCurrentIniSettingsIfShouldReload();
  for (size_t i = 0; i < menu->GetChildCount(); ++i)
    menu->GetChildAtIndex(i)->ReloadCurrentIniSettingsIfShouldReload();
  // If the highlighted row edits on selection, its edit box opens straight away.
  InvokeHighlightedEdit();
  NotifyRepaint();
}

// At the root the parent is null; FocusOnMenu turns that into the root, the page already shown, so
// nothing changes.
void CQorRootMenu2::GoParent() {
  if (!m_bActive)
    return;
  m_pShown->Highlight();
  FocusOnMenu(m_pShown->GetParent());
}

// With nothing highlighted, Up starts at the first row. At the top it wraps to the last row unless
// noWrap is set, and an empty page does nothing. E.g. on rows A, B, C with A highlighted, Up goes
// to C, or stays on A with noWrap.
void CQorRootMenu2::GoUp(bool noWrap) {
  if (!m_bActive)
    return;
  CQorMenu2 *h = m_pShown->GetHighlightedChild();
  CQorMenu2 *t = h ? h->GetPreviousSibling() : m_pShown->GetFirstChild();
  if (!t) {
    if (noWrap)
      return;
    t = m_pShown->GetLastChild();
    if (!t)
      return;
  }
  t->Highlight();
  InvokeHighlightedEdit();
}

// The mirror of GoUp: with nothing highlighted it starts at the last row, and past the last row it
// wraps to the first unless noWrap is set.
void CQorRootMenu2::GoDown(bool noWrap) {
  if (!m_bActive)
    return;
  CQorMenu2 *h = m_pShown->GetHighlightedChild();
  CQorMenu2 *t = h ? h->GetNextSibling() : m_pShown->GetLastChild();
  if (!t) {
    if (noWrap)
      return;
    t = m_pShown->GetFirstChild();
    if (!t)
      return;
  }
  t->Highlight();
  InvokeHighlightedEdit();
}

void CQorRootMenu2::GoHome() {
  if (!m_bActive)
    return;
  if (CQorMenu2 *c = m_pShown->GetFirstChild()) {
    c->Highlight();
    InvokeHighlightedEdit();
  }
}

void CQorRootMenu2::GoEnd() {
  if (!m_bActive)
    return;
  if (CQorMenu2 *c = m_pShown->GetLastChild()) {
    c->Highlight();
    InvokeHighlightedEdit();
  }
}

// Moves at most one page less one row and stops at the first or last row. With 6 visible rows,
// going down from index 2 lands on index 7, and going up from index 2 stops at index 0. There is
// no move without a highlight or without visible rows.
void CQorRootMenu2::GoPageUpOrDown(bool up) {
  if (!m_bActive)
    return;
  int r = GetTotalVisibleRows();
  CQorMenu2 *h = m_pShown->GetHighlightedChild();
  if (r <= 0 || !h)
    return;
  for (int i = 0; i < r - 1; ++i) {
    CQorMenu2 *n = up ? h->GetPreviousSibling() : h->GetNextSibling();
    if (!n)
      break;
    h = n;
  }
  h->Highlight();
  InvokeHighlightedEdit();
}

// Tab order starts at the highlighted row, or at the page itself when none is highlighted. A
// target with a parent is shown on its parent's page and highlighted there. Otherwise the walk
// restarts on the root's first row.
void CQorRootMenu2::GoTabForward() {
  if (!m_bActive)
    return;
  m_pShown->Highlight();
  m_pShown->ValidateScrollPosition(false);
  CQorMenu2 *from = m_pShown->GetHighlightedChild() ? m_pShown->GetHighlightedChild() : m_pShown;
  CQorMenu2 *next = from->GetTabNext();
  if (next && next->GetParent()) {
    FocusOnMenu(next->GetParent());
    next->Highlight();
    InvokeHighlightedEdit();
  } else {
    FocusOnMenu(this);
    if (CQorMenu2 *f = GetFirstChild())
      f->Highlight();
  }
}

// As GoTabForward, but with no earlier item the root is shown with its own highlight left as it
// was.
void CQorRootMenu2::GoTabBackward() {
  if (!m_bActive)
    return;
  m_pShown->Highlight();
  CQorMenu2 *from = m_pShown->GetHighlightedChild() ? m_pShown->GetHighlightedChild() : m_pShown;
  CQorMenu2 *prev = from->GetTabPrevious();
  if (prev && prev->GetParent()) {
    FocusOnMenu(prev->GetParent());
    prev->Highlight();
    InvokeHighlightedEdit();
  } else {
    FocusOnMenu(this);
  }
}

// ---------------------------------------------------------------- commands

void CQorRootMenu2::DoCommand(int command, bool mouse) {
  switch (command) {
    case QorMenuCmdSelect:
      if (m_pShown->GetHighlightedChild() && m_pShown->CanSelect())
        m_pShown->InvokeSelect();
      break;
    case QorMenuCmdBack: GoParent(); break;
    case QorMenuCmdDelete: DoDelete(); break;
    case QorMenuCmdAdd: DoAdd(); break;
    case QorMenuCmdCall: DoCall(); break;
    case QorMenuCmdUp:
    case QorMenuCmdDown:
      if (command == QorMenuCmdUp)
        GoUp(mouse);
      else
        GoDown(mouse);
      if (mouse)
        StartMouseCapture(command);
      break;
    case QorMenuCmdHome: GoHome(); break;
    case QorMenuCmdEnd: GoEnd(); break;
    case QorMenuCmdTabBackward: GoTabBackward(); break;
    case QorMenuCmdTabForward: GoTabForward(); break;
    default: break;
  }
}

// The row after the deleted one, or the row before it when it was last, takes the highlight before
// the node is detached and freed. The scroll position is then checked with one row fewer, and the
// sink hears of the parent only after the delete.
void CQorRootMenu2::DoDelete() {
  if (!m_bActive)
    return;
  CQorMenu2 *h = m_pShown->GetHighlightedChild();
  if (!h || !h->CanDelete())
    return;
  // An edit box open on the item (or inside it) must not outlive it.
  if (m_pEditItem && h->IsAncestorOf(m_pEditItem))
    CancelEditBox();
  CQorMenu2 *n = h->GetNextSibling() ? h->GetNextSibling() : h->GetPreviousSibling();
  if (n)
    n->Highlight();
  CQorMenu2 *parent = h->GetParent();
  h->Orphan();
  m_pShown->ValidateScrollPosition(false);
  delete h;
  if (m_pSink && parent)
    m_pSink->MenuDeleted(parent);
  NotifyRepaint();
}

// The sink does the adding. The root then shows the added message until NotifyTick times it out,
// and while it shows, keys, characters and single clicks are refused. A clock reading of 0 is
// raised to 1 because 0 means no message.
void CQorRootMenu2::DoAdd() {
  if (!m_bActive)
    return;
  CQorMenu2 *h = m_pShown->GetHighlightedChild();
  if (h && h->CanAdd() && m_pSink) {
    m_pSink->MenuAdd(h);
    m_qwAddedStart = VsGetClockTick();
    if (!m_qwAddedStart)
      m_qwAddedStart = 1;
    NotifyRepaint();
  }
}

// Looks from the highlighted row, or from the page when none is highlighted, for a menu answering
// the "call" command; DoCall hands that menu to the sink.
bool CQorRootMenu2::CanCall() {
  CQorMenu2 *from = m_pShown->GetHighlightedChild() ? m_pShown->GetHighlightedChild() : m_pShown;
  return from->FindUpperSpecialCommandMenu("call") != nullptr;
}

void CQorRootMenu2::DoCall() {
  if (!m_bActive)
    return;
  CQorMenu2 *from = m_pShown->GetHighlightedChild() ? m_pShown->GetHighlightedChild() : m_pShown;
  CQorMenu2 *n = from->FindUpperSpecialCommandMenu("call");
  if (n && m_pSink)
    m_pSink->MenuCall(n);
}

// Removes a node that may be the shown page, one of its ancestors, or the holder of the edit item.
// FocusOnMenu is tried first so a marked area is reported. If the page did not move, for example
// before activation, the shown page is set directly to the node's parent, or to the root.
void CQorRootMenu2::RemoveNode(CQorMenu2 *node) {
  if (node->IsAncestorOf(m_pShown))
    FocusOnMenu(node->GetParent());
  if (node->IsAncestorOf(m_pShown))
    m_pShown = node->GetParent() ? node->GetParent() : this;
  if (m_pEditItem && node->IsAncestorOf(m_pEditItem))
    CancelEditBox();
  if (m_pShown->GetHighlightedChild() == node) {
    CQorMenu2 *n = node->GetNextSibling() ? node->GetNextSibling() : node->GetPreviousSibling();
    if (n)
      n->Highlight();
  }
  node->Orphan();
  m_pShown->ValidateScrollPosition(false);
  delete node;
}

// Before activation the queue is kept for later. It is swapped out first, so commands queued while
// these run wait for the next call.
void CQorRootMenu2::ConsumeManipulationCommands() {
  if (!m_bActive)
    return;
  std::vector<std::string> queue;
  queue.swap(m_queue);
  for (const std::string &text : queue) {
    size_t colon = text.find(':');
    // Entries need the form verb:argument with both parts non-empty; only the verb hide, in any
    // case, acts. E.g. "HIDE:menu_x" removes what SearchChildrenForSection finds for menu_x,
    // searching again after each removal until nothing, or the root, is returned.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
      continue;
    std::string verb = text.substr(0, colon), arg = text.substr(colon + 1);
    for (auto &c : verb)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (verb != "hide")
      continue;
    for (;;) {
      CQorMenu2 *n = SearchChildrenForSection(arg);
      if (!n || n == this)
        break;
      RemoveNode(n);
    }
  }
  NotifyRepaint();
}

// ---------------------------------------------------------------- input

bool CQorRootMenu2::NotifyVirtualKeyDown(UINT key, DWORD flags) {
  // Refused before activation and while the added message shows. A key that gets past this check
  // stops any mouse auto-repeat, and codes not listed return false so the host keeps them.
  if (!m_bActive || m_qwAddedStart)
    return false;
  StopMouseCapture();
  switch (key) {
    // These keys select: selection runs here only when it would not open an edit box.
    case 16: case 18: case 24:
      if (m_pShown->CanSelect()) {
        m_pShown->Highlight();
        if (!m_pShown->WillSelectInvokeEditBox())
          m_pShown->InvokeSelect();
      }
      return true;
    case 17: GoUp(false); return true;
    case 19: case 22: GoParent(); return true;
    // Flag bit 0 reverses the direction; OnWindowMessage passes 0, so from there the key always
    // tabs forward.
    case 21: if (flags & 1) GoTabBackward(); else GoTabForward(); return true;
    case 23: GoDown(false); return true;
    case 25: GoPageUpOrDown(true); return true;
    case 26: GoPageUpOrDown(false); return true;
    case 27: DoAdd(); return true;
    case 28: DoDelete(); return true;
    case 31: GoEnd(); return true;
    case 32: GoHome(); return true;
    default: return false;
  }
}

// Jumps to the first row whose label, or value when the label is empty, starts with the typed
// character, ignoring case. With no match the highlight stays put. The character counts as handled
// either way.
bool CQorRootMenu2::NotifyChar(UINT ch) {
  if (!m_bActive || m_qwAddedStart)
    return false;
  int want = std::tolower(static_cast<unsigned char>(ch));
  for (size_t i = 0; i < m_pShown->GetChildCount(); ++i) {
    CQorMenu2 *c = m_pShown->GetChildAtIndex(i);
    std::string name = c->m_sLabel.empty() ? c->GetDisplayValue(false) : c->m_sLabel;
    if (!name.empty() && std::tolower(static_cast<unsigned char>(name[0])) == want) {
      c->Highlight();
      break;
    }
  }
  return true;
}

// Maps a point to a shown row. The area is cut into steps of row height plus spacing, a point in
// the spacing under a row hits nothing, and the index is offset by the scroll position. With
// 16-pixel rows, 2-pixel spacing and the area at y 0, y=37 is row 2 (remainder 1), while y=34
// falls in a gap (remainder 16).
CQorMenu2 *CQorRootMenu2::RowAt(int x, int y) {
  int step = m_nRowHeight + m_nRowSpacing;
  if (x < m_nAreaX || x >= m_nAreaX + m_nAreaWidth || y < m_nAreaY || step <= 0)
    return nullptr;
  int k = (y - m_nAreaY) / step;
  if ((y - m_nAreaY) % step >= m_nRowHeight || k >= GetTotalVisibleRows())
    return nullptr;
  return m_pShown->GetChildAtIndex(m_pShown->GetScrollIndex() + static_cast<size_t>(k));
}

// Command bitmaps are tested before rows, and a command click returns false even though it acted.
// The added message blocks clicks but still ends auto-repeat.
bool CQorRootMenu2::NotifyMouseButtonDown(int x, int y) {
  if (!m_bActive)
    return false;
  StopMouseCapture();
  if (m_qwAddedStart)
    return false;
  if (int command = CommandAt(x, y)) {
    DoCommand(command, true);
    return false;
  }
  CQorMenu2 *row = RowAt(x, y);
  if (!row)
    return false;
  row->Highlight();
  InvokeHighlightedEdit();
  return true;
}

// A double click highlights and selects the row, but leaves a row whose edit box is open alone.
// Unlike a single click, the added message does not block it.
bool CQorRootMenu2::NotifyMouseDoubleClick(int x, int y) {
  if (!m_bActive)
    return false;
  StopMouseCapture();
  if (int command = CommandAt(x, y)) {
    DoCommand(command, true);
    return false;
  }
  CQorMenu2 *row = RowAt(x, y);
  if (!row)
    return false;
  row->Highlight();
  if (row != m_pEditItem && m_pShown->CanSelect())
    m_pShown->InvokeSelect();
  return true;
}

// A positive delta moves up and zero or negative moves down, one row per message without wrapping.
// GoUp and GoDown check activity.
bool CQorRootMenu2::NotifyMouseWheel(int delta) {
  if (delta > 0)
    GoUp(true);
  else
    GoDown(true);
  return true;
}

bool CQorRootMenu2::OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // Coordinates are the signed low and high 16-bit words of lParam, so points left of or above the
  // window come out negative.
  int x = static_cast<short>(lParam & 0xFFFF), y = static_cast<short>((lParam >> 16) & 0xFFFF);
  switch (message) {
    case WM_KEYDOWN:
      // While the edit box is open it sees the key first; navigation keys are
      // the menu's, everything else edits the text.
      if (m_pEditItem && OnEditWindowVirtualKeyDown(static_cast<UINT>(wParam), 0))
        return true;
      // Keys the edit box does not take still count as handled. Only backspace changes the text,
      // dropping its last byte.
      if (m_pEditItem) {
        std::string t = EditBoxText();
        if (wParam == 20 && !t.empty())  // BackSpace
          t.pop_back();
        SetEditBoxText(t);
        return true;
      }
      return NotifyVirtualKeyDown(static_cast<UINT>(wParam), 0);
    case WM_CHAR:
      // While editing, characters from 32 to 255 are appended and every character is swallowed.
      if (m_pEditItem) {
        if (wParam != '\t' && wParam != '\r' && wParam != '\n' && wParam >= 32 && wParam < 256)
          SetEditBoxText(EditBoxText() + static_cast<char>(wParam));
        return true;
      }
      return NotifyChar(static_cast<UINT>(wParam));
    case WM_LBUTTONDOWN:
      return NotifyMouseButtonDown(x, y);
    // Button up ends any auto-repeat; it counts as handled only once the menu is active.
    case 0x0202u:  // button up
      StopMouseCapture();
      return m_bActive;
    case WM_LBUTTONDBLCLK:
      return NotifyMouseDoubleClick(x, y);
    case WM_MOUSEWHEEL:
      if (!m_bActive)
        return false;
      // The wheel delta is the signed high word of wParam.
      return NotifyMouseWheel(static_cast<short>((wParam >> 16) & 0xFFFF));
    default:
      return false;
  }
}

// ---------------------------------------------------------------- edit box

std::string CQorRootMenu2::EditBoxText() {
  // Without a window the mirrored text is the edit text. With one, the buffer allows four bytes
  // per reported character plus 64, and the result stops at the first zero byte.
  if (!m_hEdit)
    return m_sEditText;
  int n = GetWindowTextLength(m_hEdit);
  std::vector<char> buffer(size_t(n < 0 ? 0 : n) * 4 + 64, 0);
  GetWindowText(m_hEdit, buffer.data(), int(buffer.size()));
  return buffer.data();
}

// The mirror is always updated, so RenderText and EditBoxText agree even when there is no window.
void CQorRootMenu2::SetEditBoxText(const std::string &text) {
  m_sEditText = text;
  if (m_hEdit)
    SetWindowText(m_hEdit, text.c_str());
}

// A null item, the item already being edited, or an item without a parent does nothing. The page
// is switched first if needed. The start text is the trimmed, revealed value, so passwords are
// edited as real text behind the password character.
void CQorRootMenu2::InvokeEditBox(CQorMenu2 *item) {
  if (!m_bActive || !item || item == m_pEditItem || !item->GetParent())
    return;
  if (m_pShown != item->GetParent())
    FocusOnMenu(item->GetParent());
  item->Highlight();
  m_pEditItem = item;
  m_sEditStartText = TrimBlanks(item->GetDisplayValue(true));
  m_sEditText = m_sEditStartText;
  if (m_hEdit) {
    SendMessage(m_hEdit, EM_SETPASSWORDCHAR, (item->m_dwFlags & QOR_MENU_PASSWORD) ? '*' : 0, 0);
    CQorMenu2 *menu = item->GetParent();
    size_t index = item->GetParentIndex();
    // A row scrolled above the view gets no placement and no repaint; the edit stays open on the
    // mirrored text only.
    if (index < menu->GetScrollIndex())
      return;
    // The box stands right-aligned in the row, after the label and ": ".
    std::string prefix = item->m_sLabel + ": ";
    SIZE size{0, 0};
    HDC dc = m_hParent ? GetDC(m_hParent) : nullptr;
    bool measured = false;
    if (dc && m_hEntryFont) {
      HGDIOBJ old = SelectObject(dc, m_hEntryFont);
      measured = GetTextExtentPoint32(dc, prefix.c_str(), int(prefix.size()), &size) != 0;
      SelectObject(dc, old);
    }
    if (dc)
      ReleaseDC(m_hParent, dc);
    // If the label prefix cannot be measured, the box is neither placed nor shown, but m_pEditItem
    // stays set.
    if (!measured)
      return;
    // E.g. a 170-wide area, a 16-wide left icon and a 60-pixel prefix give a 94-pixel box at areaX
    // + 76. A result below the minimal edit width is raised to it.
    int width = m_nAreaWidth - m_rcLeftIcon.width - int(size.cx);
    if (width < m_nMinEditWidth)
      width = m_nMinEditWidth;
    int row = int(index - menu->GetScrollIndex());
    m_rcEdit = CQorRectangle{m_nAreaX + m_nAreaWidth - width, m_nAreaY + row * (m_nRowHeight + m_nRowSpacing),
                             width, m_nRowHeight};
    MoveWindow(m_hEdit, m_rcEdit.x, m_rcEdit.y, m_rcEdit.width, m_rcEdit.height, FALSE);
    SetEditBoxText(m_sEditStartText);
    ShowWindow(m_hEdit, SW_SHOW);
    SetFocus(m_hEdit);
    int len = int(m_sEditStartText.size());
    // With the edit-select flag the whole text is selected, so typing replaces it; otherwise the
    // caret goes to the end.
    if (item->m_dwFlags & QOR_MENU_EDITSELECT)
      SendMessage(m_hEdit, EM_SETSEL, 0, len);
    else
      SendMessage(m_hEdit, EM_SETSEL, WPARAM(len), len);
  }
  NotifyRepaint();
}

// Does nothing before activation. The item is updated only when the trimmed text differs from the
// start text and the item has the edit flag, e.g. " 42 " over a start of "42" saves nothing. The
// box is closed before NotifyEditTextUpdated runs.
void CQorRootMenu2::SaveEditBox() {
  if (!m_bActive || !m_pEditItem)
    return;
  CQorMenu2 *item = m_pEditItem;
  std::string text = TrimBlanks(EditBoxText());
  std::string start = m_sEditStartText;
  CancelEditBox();
  if (text != start && (item->m_dwFlags & QOR_MENU_EDIT))
    item->NotifyEditTextUpdated(text);
}

// Hides the box and forgets the item and text without touching the item's value. It also works
// before activation, which LoadAndInitMenus relies on.
void CQorRootMenu2::CancelEditBox() {
  if (!m_pEditItem)
    return;
  if (m_hEdit)
    ShowWindow(m_hEdit, SW_HIDE);
  m_pEditItem = nullptr;
  m_sEditText.clear();
  NotifyRepaint();
}

// Runs after the highlight moves. An edit on another row is saved, then the new row's box opens if
// selecting it would open one. The row already being edited is ignored.
void CQorRootMenu2::InvokeHighlightedEdit() {
  CQorMenu2 *h = m_pShown->GetHighlightedChild();
  if (!h || h == m_pEditItem)
    return;
  SaveEditBox();
  if (m_pShown->WillSelectInvokeEditBox())
    m_pShown->InvokeSelect();
}

// A false return lets the key edit the text. Key 16 saves and 19 cancels. The others navigate, and
// the navigation saves the edit through InvokeHighlightedEdit or FocusOnMenu.
bool CQorRootMenu2::OnEditWindowVirtualKeyDown(UINT key, DWORD flags) {
  switch (key) {
    case 16: SaveEditBox(); return true;
    case 17: GoUp(false); return true;
    case 19: CancelEditBox(); return true;
    case 21: if (flags & 1) GoTabBackward(); else GoTabForward(); return true;
    case 23: GoDown(false); return true;
    case 25: GoPageUpOrDown(true); return true;
    case 26: GoPageUpOrDown(false); return true;
    default: return false;
  }
}

// Follows NotifyPaint's layout. A row reads "label: value", or whichever one is set. The row being
// edited shows the label and ":" with the edit text in brackets, one star per byte for passwords.
// Numbered items count down from the child count, so the first of three children is "3)".
std::string CQorRootMenu2::RenderText() {
  if (!m_bActive)
    return m_sLoadingText + "\n";
  if (m_qwAddedStart)
    return m_sAddedText + "\n";
  std::string out;
  std::string title = m_pShown->m_sLabel.empty() ? m_pShown->GetDisplayValue(false) : m_pShown->m_sLabel;
  if ((m_pShown->m_dwFlags & QOR_MENU_DISPLAYNUMBERED) && m_pShown->GetParent())
    title = std::to_string(m_pShown->GetParent()->GetChildCount() - m_pShown->GetParentIndex()) + ") " + title;
  out += "[" + title + "]\n";
  m_pShown->ValidateScrollPosition(false);
  int rows = GetTotalVisibleRows();
  for (int k = 0; k < rows; ++k) {
    CQorMenu2 *c = m_pShown->GetChildAtIndex(m_pShown->GetScrollIndex() + static_cast<size_t>(k));
    if (!c)
      break;
    bool editing = c == m_pEditItem;
    std::string l = c->m_sLabel, v = c->GetDisplayValue(false), t;
    if (!l.empty() && !v.empty())
      t = editing ? l + ":" : l + ": " + v;
    else
      t = l + v + (editing ? ":" : "");
    if (c->m_dwFlags & QOR_MENU_DISPLAYNUMBERED)
      t = std::to_string(m_pShown->GetChildCount() - c->GetParentIndex()) + ") " + t;
    if (editing)
      t += " [" + ((c->m_dwFlags & QOR_MENU_PASSWORD) ? std::string(m_sEditText.size(), '*') : m_sEditText) + "]";
    out += (c == m_pShown->GetHighlightedChild() ? "> " : "  ") + t + "\n";
  }
  return out;
}

// ---------------------------------------------------------------- loader

void CQorLoadMenuThread2::Join() {
  // The lock stops Join and LoadMenu from joining or replacing the thread at the same time; a
  // thread never started or already joined is skipped.
  std::lock_guard<std::mutex> g(m_lock);
  if (m_thread.joinable())
    m_thread.join();
}

void CQorLoadMenuThread2::Destroy() { Join(); }

// The sink is referenced here and released by the worker when it ends, so it stays alive for the
// whole load. The thread reads its own copy of the text.
void CQorLoadMenuThread2::LoadMenu(IQorSIPUI *sink, const char *text, CQorRootMenu2 *root) {
  std::lock_guard<std::mutex> g(m_lock);
  // A running load is told to stop and joined (it checks between sections)
  // before anything of the new one is taken over.
  if (m_thread.joinable()) {
    if (root)
      root->RequestStopLoading(true);
    m_thread.join();
  }
  // The stop flag is cleared for the new load even when no earlier load ran.
  if (root)
    root->RequestStopLoading(false);
  if (sink)
    sink->Reference();
  std::string copy = text ? text : "";
  m_thread = std::thread(&CQorLoadMenuThread2::OnRun, this, sink, std::move(copy), root);
}

// The interface is told only of a successful load. An empty text, a stop request or a failed build
// sends no notice and leaves the root inactive.
void CQorLoadMenuThread2::OnRun(IQorSIPUI *sink, std::string text, CQorRootMenu2 *root) {
  if (root && !text.empty() && root->LoadIni(text.c_str()) && sink)
    sink->NotifyMenuLoaded();
  if (sink)
    sink->Unreference();
}

// ---------------------------------------------------------------- drawing

void CQorRootMenu2::StaticSetup(HWND parent, HFONT captionFont, HFONT entryFont, HFONT centreFont, int rowSpacing,
                                int minEditWidth) {
  // The root owns the fonts, so any given earlier are deleted before the new ones are taken.
  // Timing settings are read and the edit box created here, before Setup supplies the colours.
  m_hParent = parent;
  for (HFONT *f : {&m_hCaptionFont, &m_hEntryFont, &m_hCentreFont})
    if (*f)
      DeleteObject(*f);
  m_hCaptionFont = captionFont;
  m_hEntryFont = entryFont;
  m_hCentreFont = centreFont;
  m_nRowSpacing = rowSpacing;
  m_nMinEditWidth = minEditWidth;
  StaticSetup();
  CreateEditWindow();
}

void CQorRootMenu2::Setup(const CQorRectangle &caption, const CQorRectangle &area, const CQorRectangle &leftIcon,
                          const CQorRectangle &rightIcon, const CQorRectangle &scroll, COLORREF bar,
                          COLORREF captionColour, COLORREF entry, COLORREF reversed, COLORREF editBackground) {
  m_rcCaption = caption;
  m_rcLeftIcon = leftIcon;
  m_rcRightIcon = rightIcon;
  m_rcScroll = scroll;
  // The geometry Setup waits for a running load and takes the left icon's height as the row
  // height.
  Setup(area.x, area.y, area.width, area.height, leftIcon.height, m_nRowSpacing);
  m_crBar = bar;
  m_crCaption = captionColour;
  m_crEntry = entry;
  m_crReversed = reversed;
  m_crEditBackground = editBackground;
  // The box was made before the colours were known; it takes them now.
  if (m_hEditBrush)
    DeleteObject(m_hEditBrush);
  m_hEditBrush = CreateSolidBrush(editBackground);
  if (m_hEdit)
    SetWindowBkColor(m_hEdit, editBackground);
}

// Old handles of this type are destroyed unless they are registered again. A highlighted handle
// shared with the image is not destroyed twice.
void CQorRootMenu2::AddIcon(BYTE type, HICON image, HICON highlighted) {
  auto old = m_icons.find(type);
  if (old != m_icons.end()) {
    if (old->second.first && old->second.first != image && old->second.first != highlighted)
      DestroyIcon(old->second.first);
    if (old->second.second && old->second.second != old->second.first && old->second.second != image &&
        old->second.second != highlighted)
      DestroyIcon(old->second.second);
  }
  m_icons[type] = {image, highlighted};
}

// Any earlier image and mask for the command are deleted, the mask only when it differs from the
// image, and the click rectangle is replaced.
void CQorRootMenu2::AddCommandBitmap(int command, HBITMAP image, HBITMAP mask, const CQorRectangle &rect) {
  auto old = m_commandBitmaps.find(command);
  if (old != m_commandBitmaps.end()) {
    if (old->second.first)
      DeleteObject(old->second.first);
    if (old->second.second && old->second.second != old->second.first)
      DeleteObject(old->second.second);
  }
  m_commandBitmaps[command] = {image, mask};
  SetCommandRectangle(command, rect.x, rect.y, rect.width, rect.height);
}

namespace {
// -1 marks no bitmap, and 0 a handle whose size could not be read.
int BitmapHeight(HBITMAP b) {
  BITMAP bm{};
  if (!b)
    return -1;
  if (!GetObject(b, sizeof bm, &bm))
    return 0;
  return int(bm.bmHeight);
}
}  // namespace

// The previous six handles are deleted before the new ones are stored. The up and middle heights
// are measured for PaintArrow, which also draws the down arrow with the up height.
void CQorRootMenu2::AddArrowBitmaps(HBITMAP up, HBITMAP down, HBITMAP middle, HBITMAP upMask, HBITMAP downMask,
                                    HBITMAP middleMask) {
  for (HBITMAP b : {m_hUp, m_hDown, m_hMiddle, m_hUpMask, m_hDownMask, m_hMiddleMask})
    if (b)
      DeleteObject(b);
  m_hUp = up, m_hDown = down, m_hMiddle = middle;
  m_hUpMask = upMask, m_hDownMask = downMask, m_hMiddleMask = middleMask;
  m_nUpHeight = BitmapHeight(up);
  m_nMiddleHeight = BitmapHeight(middle);
}

// The edit handle is cleared before DestroyWindow runs, so messages during destruction find none.
void CQorRootMenu2::DestroyDrawing() {
  if (m_hEdit) {
    HWND edit = m_hEdit;
    m_hEdit = nullptr;
    DestroyWindow(edit);
  }
  m_hParent = nullptr;
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(m_hCaptionFont), static_cast<HGDIOBJ>(m_hEntryFont),
                    static_cast<HGDIOBJ>(m_hCentreFont), static_cast<HGDIOBJ>(m_hEditBrush)})
    if (o)
      DeleteObject(o);
  m_hCaptionFont = m_hEntryFont = m_hCentreFont = nullptr;
  m_hEditBrush = nullptr;
  for (auto &c : m_commandBitmaps) {
    if (c.second.first)
      DeleteObject(c.second.first);
    if (c.second.second && c.second.second != c.second.first)
      DeleteObject(c.second.second);
  }
  m_commandBitmaps.clear();
  for (HBITMAP b : {m_hUp, m_hDown, m_hMiddle, m_hUpMask, m_hDownMask, m_hMiddleMask})
    if (b)
      DeleteObject(b);
  m_hUp = m_hDown = m_hMiddle = m_hUpMask = m_hDownMask = m_hMiddleMask = nullptr;
  // Each registration loads its own icon handles; the root lets them go with it.
  std::set<HICON> icons;
  for (auto &i : m_icons)
    icons.insert({i.second.first, i.second.second});
  for (HICON i : icons)
    if (i)
      DestroyIcon(i);
  m_icons.clear();
}

// Extra width widens the caption and area and moves the right icon. Extra height lengthens the
// area and scroll column and moves every command rectangle down, the same adjustments the skin
// setup makes.
void CQorRootMenu2::GrowOrShrink(int dx, int dy) {
  m_rcCaption.width += dx;
  m_nAreaWidth += dx;
  m_nAreaHeight += dy;
  m_rcArea.width = m_nAreaWidth;
  m_rcArea.height = m_nAreaHeight;
  m_rcScroll.height += dy;
  m_rcRightIcon.x += dx;
  for (auto &c : m_commandRects)
    c.second.y += dy;
  // More or fewer rows: keep the highlighted row in view.
  if (m_bActive)
    m_pShown->ValidateScrollPosition(false);
}

// White is the transparent colour; a null image draws nothing.
void CQorRootMenu2::DrawBitmap(HDC dc, HDC dc2, HBITMAP image, int x, int y) {
  if (image)
    QorDrawTransparentBitmap2(dc, dc2, image, nullptr, x, y, 0xFFFFFF);
}

// Draws one line at the rectangle's top-left in the caption, highlighted or normal colour. Nothing
// is drawn if measuring fails. If nothing fits, "..." alone is shown. The context's font, colours
// and mode are restored afterwards.
void CQorRootMenu2::PaintText(HDC dc, HFONT font, const CQorRectangle &rect, const std::string &text, bool caption,
                              bool highlighted) {
  if (!dc || !font || text.empty())
    return;
  HGDIOBJ oldFont = SelectObject(dc, font);
  int oldMode = SetBkMode(dc, TRANSPARENT);
  COLORREF oldBk = SetBkColor(dc, m_crBar);
  COLORREF oldText = SetTextColor(dc, caption ? m_crCaption : highlighted ? m_crReversed : m_crEntry);
  SIZE size{-1, -1};
  std::string shown = text;
  if (GetTextExtentPoint32(dc, shown.c_str(), int(shown.size()), &size) && size.cx >= 0) {
    if (size.cx > rect.width) {
      // Whole characters come off the end until the text and "..." fit.
      std::string cut = text;
      for (;;) {
        if (cut.empty())
          break;
        size_t end = cut.size() - 1;
        // Continuation bytes (10xxxxxx) are stepped over, so the cut always starts a UTF-8
        // character.
        while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80)
          --end;
        cut.erase(end);
        std::string t = cut + "...";
        SIZE s2{0, 0};
        if (GetTextExtentPoint32(dc, t.c_str(), int(t.size()), &s2) && s2.cx <= rect.width)
          break;
      }
      shown = cut + "...";
    }
    TextOut(dc, rect.x, rect.y, shown.c_str(), int(shown.size()));
  }
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
  SetBkMode(dc, oldMode);
  SelectObject(dc, oldFont);
}

// Types 1 and 3 draw the up arrow, 2 and 3 the down arrow, and a missing arrow leaves a 1-pixel
// margin. E.g. a 100-high column with 10-high arrows and a 15-high middle spans 80 pixels: five
// pieces cover 75, and one more is drawn flush with the bottom.
void CQorRootMenu2::PaintArrow(HDC dc, HDC dc2, int arrowType) {
  int top = m_rcScroll.y, bottom = m_rcScroll.y + m_rcScroll.height, x = m_rcScroll.x;
  if (arrowType == 1 || arrowType == 3) {
    DrawBitmap(dc, dc2, m_hUp, x, top);
    top += m_nUpHeight;
  } else {
    top += 1;
  }
  if (arrowType == 2 || arrowType == 3) {
    DrawBitmap(dc, dc2, m_hDown, x, bottom - m_nUpHeight);
    bottom -= m_nUpHeight;
  } else {
    bottom -= 1;
  }
  // The fill needs a middle piece of some height.
  const int m = m_nMiddleHeight;
  if (!m_hMiddle || m <= 0)
    return;
  int y = top;
  bool drew = false;
  while (y + m <= bottom) {
    DrawBitmap(dc, dc2, m_hMiddle, x, y);
    y += m;
    drew = true;
  }
  // A leftover gap, or a span shorter than one piece, gets a piece aligned to the bottom that
  // overlaps the one above.
  if (y < bottom || !drew)
    DrawBitmap(dc, dc2, m_hMiddle, x, bottom - m);
}

// Before activation only the loading text is drawn, and while the added message shows only that
// message, each in the first row. Otherwise the caption, scroll column, Up and Down commands, Back
// when the page has a parent, and Select when it can select come first, then each visible row.
void CQorRootMenu2::NotifyPaint(HDC dc, HDC dc2) {
  if (!dc)
    return;
  CQorRectangle message{m_nAreaX, m_nAreaY, m_nAreaWidth, m_nRowHeight};
  if (!m_bActive) {
    PaintText(dc, m_hCaptionFont, message, m_sLoadingText, true, false);
    return;
  }
  if (m_qwAddedStart) {
    PaintText(dc, m_hCaptionFont, message, m_sAddedText, true, false);
    return;
  }
  std::string title = m_pShown->m_sLabel.empty() ? m_pShown->GetDisplayValue(false) : m_pShown->m_sLabel;
  if ((m_pShown->m_dwFlags & QOR_MENU_DISPLAYNUMBERED) && m_pShown->GetParent())
    title = std::to_string(m_pShown->GetParent()->GetChildCount() - m_pShown->GetParentIndex()) + ") " + title;
  PaintText(dc, m_hCaptionFont, m_rcCaption, title, true, false);

  m_pShown->ValidateScrollPosition(false);
  PaintArrow(dc, dc2, m_pShown->GetArrowType());
  auto drawCommand = [&](int command) {
    auto b = m_commandBitmaps.find(command);
    auto r = m_commandRects.find(command);
    if (b != m_commandBitmaps.end() && r != m_commandRects.end() && b->second.first && b->second.second)
      DrawBitmap(dc, dc2, b->second.first, r->second.x, r->second.y);
  };
  drawCommand(QorMenuCmdUp);
  drawCommand(QorMenuCmdDown);
  if (m_pShown->GetParent())
    drawCommand(QorMenuCmdBack);
  if (m_pShown->CanSelect())
    drawCommand(QorMenuCmdSelect);

  const int rows = GetTotalVisibleRows();
  const int step = m_nRowHeight + m_nRowSpacing;
  for (int k = 0; k < rows; ++k) {
    CQorMenu2 *c = m_pShown->GetChildAtIndex(m_pShown->GetScrollIndex() + static_cast<size_t>(k));
    if (!c)
      break;
    const int top = m_nAreaY + k * step;
    const bool highlighted = c == m_pShown->GetHighlightedChild();
    const bool editing = c == m_pEditItem;
    if (highlighted) {
      if (c->CanDelete())
        drawCommand(QorMenuCmdDelete);
      if (c->CanAdd())
        drawCommand(QorMenuCmdAdd);
    }
    std::string l = c->m_sLabel, v = c->GetDisplayValue(false), t;
    if (!l.empty() && !v.empty())
      t = editing ? l + ":" : l + ": " + v;
    else
      t = l + v + (editing ? ":" : "");
    if (c->m_dwFlags & QOR_MENU_DISPLAYNUMBERED)
      t = std::to_string(m_pShown->GetChildCount() - c->GetParentIndex()) + ") " + t;
    const BYTE li = c->GetLeftIconToShow(), ri = c->GetRightIconToShow();
    // The highlight bar spans only the width between the icons actually shown, but the text always
    // starts after the left icon's width.
    if (highlighted) {
      int x = m_nAreaX + (li ? m_rcLeftIcon.width : 0);
      int w = m_nAreaWidth - (li ? m_rcLeftIcon.width : 0) - (ri ? m_rcRightIcon.width : 0);
      RECT bar{x, top, x + w, top + m_nRowHeight};
      HBRUSH brush = CreateSolidBrush(m_crEntry);
      FillRect(dc, &bar, brush);
      DeleteObject(brush);
    }
    CQorRectangle textRect{m_nAreaX + m_rcLeftIcon.width, top,
                           m_nAreaWidth - m_rcLeftIcon.width - m_rcRightIcon.width, m_nRowHeight};
    PaintText(dc, m_hEntryFont, textRect, t, false, highlighted);
    auto icon = [&](BYTE type) -> HICON {
      auto it = m_icons.find(type);
      if (it == m_icons.end())
        return nullptr;
      // A highlighted row uses the highlighted icon when one is registered, otherwise the normal
      // one.
      return highlighted && it->second.second ? it->second.second : it->second.first;
    };
    if (li)
      if (HICON i = icon(li))
        DrawIconEx(dc, m_nAreaX, top, i, m_rcLeftIcon.width, m_rcLeftIcon.height, 0, nullptr, 3);
    if (ri)
      if (HICON i = icon(ri))
        DrawIconEx(dc, m_nAreaX + m_nAreaWidth - m_rcRightIcon.width, top, i, m_rcRightIcon.width,
                   m_rcRightIcon.height, 0, nullptr, 3);
  }
}

void CQorRootMenu2::NotifyTick() { NotifyTick(VsGetClockTick()); }

bool CQorRootMenu2::NotifyMouseButtonUp(int, int) {
  if (!m_bActive)
    return false;
  StopMouseCapture();
  return true;
}

// States 1 and 2 of a window that is not minimized request a refocus, which NotifyTick performs
// only while an edit is open.
void CQorRootMenu2::NotifyWindowActivate(UINT state, bool minimized, HWND) {
  if ((state == 1 || state == 2) && !minimized)
    m_bRefocus = true;
}

// Message 275 drives NotifyTick. For 307 and 312, only while an edit is open and the brush exists,
// the device context in wParam gets the background colour and the brush is returned in place of
// default handling.
LRESULT CQorRootMenu2::NotifyParentWindowMessage(UINT message, WPARAM wParam, LPARAM, bool &callDefault) {
  if (message == 275) {
    NotifyTick(VsGetClockTick());
    return 0;
  }
  if ((message == 307 || message == 312) && m_pEditItem && m_hEditBrush) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetBkColor(dc, m_crEditBackground);
    SetBkMode(dc, OPAQUE);
    callDefault = false;
    return reinterpret_cast<LRESULT>(m_hEditBrush);
  }
  return 0;
}

// ---------------------------------------------------------------- the edit box window

void CQorRootMenu2::CreateEditWindow() {
  if (m_hEdit)
    return;
  // The brush starts with the default background until Setup replaces it.
  if (!m_hEditBrush)
    m_hEditBrush = CreateSolidBrush(m_crEditBackground);
  m_hEdit = CreateWindowEx(QorIsRunningHeadless() ? 0 : 0x40000, "MenuEdit", "", 0x40000080, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hParent, nullptr, nullptr, this);
  if (!m_hEdit)
    return;
  // The root pointer goes into the window's user data and the window procedure is replaced, so
  // EditWndProc can send every message to OnEditWindowMessage and then to the previous procedure.
  SetWindowLong(m_hEdit, GWL_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_pfnPrevEditProc = reinterpret_cast<WNDPROC>(
      SetWindowLong(m_hEdit, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&CQorRootMenu2::EditWndProc)));
  SetWindowBkColor(m_hEdit, m_crEditBackground);
}

// The previous procedure is read before handling. On WM_DESTROY the user data and procedure are
// restored, so later messages no longer reach the root.
LRESULT CQorRootMenu2::EditWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CQorRootMenu2 *root = reinterpret_cast<CQorRootMenu2 *>(GetWindowLong(hwnd, GWL_USERDATA));
  bool callDefault = true;
  LRESULT result = 0;
  WNDPROC previous = root ? root->m_pfnPrevEditProc : nullptr;
  if (root)
    result = root->OnEditWindowMessage(message, wParam, lParam, callDefault);
  if (message == WM_DESTROY) {
    SetWindowLong(hwnd, GWL_USERDATA, 0);
    SetWindowLong(hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  }
  if (callDefault)
    return CallWindowProc(previous, hwnd, message, wParam, lParam);
  return result;
}

// Keys the menu takes are kept from the box, with shift setting the backward-tab flag. Tab and
// line-break characters are swallowed so they never enter the text.
LRESULT CQorRootMenu2::OnEditWindowMessage(UINT message, WPARAM wParam, LPARAM, bool &callDefault) {
  switch (message) {
    case 20: {  // background erase
      RECT r{0, 0, m_rcEdit.width - 1, m_rcEdit.height - 1};
      FillRect(reinterpret_cast<HDC>(wParam), &r, m_hEditBrush);
      return 0;
    }
    case 135:  // which keys the box wants: all
      callDefault = false;
      return 4;
    case WM_KEYDOWN: {
      DWORD flags = (GetKeyState(VK_SHIFT) & 0x8000) ? 1 : 0;
      if (OnEditWindowVirtualKeyDown(static_cast<UINT>(wParam), flags))
        callDefault = false;
      return 0;
    }
    case WM_CHAR:
      if (wParam == '\t' || wParam == '\n' || wParam == '\r')
        callDefault = false;
      return 0;
    default:
      return 0;
  }
}

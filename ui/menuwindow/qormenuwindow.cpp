/*
 * Runs a skinned, resizable menu window: a Win32 window whose shape and background come from
 * bitmaps cut into a nine-part grid and stretched to the current size, with three title buttons
 * and resize and drag handling. Messages arrive through OwnWndProc, which recovers the object
 * stored with the window at WM_CREATE and hands each message to OnMenuWindowMessage. That method
 * first offers the message to the host's menu handler, then dispatches paint, input and lifecycle
 * events. Painting renders into a staging memory DC and keeps the frame in a cached bitmap that is
 * rebuilt only after m_bCacheValid is cleared. A mouse resize grows m_rcResize and sets
 * m_bResizePending; the next paint reshapes the window, shifts the buttons and resizes the root
 * menu. The extra size and the window position are written back to settings when the mouse is
 * released.
 */
#include "ui/menuwindow/qormenuwindow.h"

#include "settings/qorsettings.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "ui/menus/qormenu2.h"

#include <new>

namespace {

// Window-position and message codes used by value below; kEraseBackground is consumed in
// OnMenuWindowMessage, so it never reaches DefWindowProc.
constexpr UINT kSwpNoActivate = 0x0010u;
constexpr UINT kSwpHideWindow = 0x0080u;
constexpr UINT kEraseBackground = 0x0014u;
constexpr UINT kMouseWheel = 0x020Au;
constexpr UINT kClassStyles = 11;  // vertical and horizontal redraw, double clicks

// Settings sections for the nine skin segments, in the same order as the enum below: rows top,
// middle, bottom, each left to right. m_segments is indexed with that enum.
const char *const kSegmentSections[9] = {
    "menu_display_bitmap_segment_top_left", "menu_display_bitmap_segment_top_mid",
    "menu_display_bitmap_segment_top_right", "menu_display_bitmap_segment_mid_left",
    "menu_display_bitmap_segment_mid_mid", "menu_display_bitmap_segment_mid_right",
    "menu_display_bitmap_segment_bot_left", "menu_display_bitmap_segment_bot_mid",
    "menu_display_bitmap_segment_bot_right"};
enum { kTopLeft, kTopMid, kTopRight, kMidLeft, kMidMid, kMidRight, kBotLeft, kBotMid, kBotRight };

// Links a title button's event id and settings section to the resource ids of its normal and
// pressed images and of its hot-spot mask.
struct TTitleButton {
  uint32_t id;
  const char *section;
  WORD normal, pressed, hotSpot;
};
// Help, minimize and close, in m_pButtons slot order.
const TTitleButton kTitleButtons[3] = {{kQorMenuWindowHelp, "menu_display_question", 234, 232, 471},
                                       {kQorMenuWindowMinimize, "menu_display_minimize", 236, 235, 470},
                                       {kQorMenuWindowClose, "menu_display_close", 239, 238, 469}};

// Extract the signed 16-bit x and y from a mouse lParam; the cast to short keeps negative
// coordinates negative, e.g. a low word of 0xFFFF gives -1 rather than 65535.
int LowSigned(LPARAM l) { return static_cast<short>(l & 0xFFFF); }
int HighSigned(LPARAM l) { return static_cast<short>((l >> 16) & 0xFFFF); }

// Packs the modifier keys held at the time of the call into bits: 1 for Shift, 2 for Control, 4
// for Alt. The high bit of GetKeyState means the key is down.
DWORD KeyboardFlags() {
  DWORD flags = 0;
  if (GetKeyState(VK_SHIFT) & 0x8000)
    flags |= 1;
  if (GetKeyState(VK_CONTROL) & 0x8000)
    flags |= 2;
  if (GetKeyState(VK_MENU) & 0x8000)
    flags |= 4;
  return flags;
}

// If GetWindowRect fails, both sizes stay 0, which ClampResize treats as no upper bound.
void DesktopSize(int &width, int &height) {
  RECT r{0, 0, 0, 0};
  GetWindowRect(GetDesktopWindow(), &r);
  width = int(r.right - r.left);
  height = int(r.bottom - r.top);
}

}  // namespace

// The window goes first, so the WM_DESTROY it triggers unloads the skin while the buttons still
// exist. Then come the buttons and the staging DCs.
CQorMenuWindow::~CQorMenuWindow() {
  DestroyMenuWindowWindow();
  DestroyMenuWindow();
  FreeStaging();
}

// Resets every handle, rectangle, button slot and flag to empty; it releases nothing it
// overwrites.
void CQorMenuWindow::InitMenuWindow() {
  m_hWindow = nullptr;
  m_hRegion = nullptr;
  m_crTransparent = 0;
  m_hBackground = m_hAlternative = m_hCutOut = nullptr;
  m_rcDisplay = m_rcResize = m_rcPrevResize = m_rcHotSpot = m_rcDrag = CQorRectangle{};
  for (CQorRectangle &s : m_segments)
    s = CQorRectangle{};
  for (CQorButton *&b : m_pButtons)
    b = nullptr;
  m_bResizing = m_bResizePending = m_bDragging = false;
  m_nLastX = m_nLastY = m_nGrabX = m_nGrabY = 0;
  m_hCache = nullptr;
  m_bCacheValid = false;
  m_sToolTip.clear();
}

// Slots are nulled after deletion, so a second call does nothing.
void CQorMenuWindow::DestroyMenuWindow() {
  for (CQorButton *&b : m_pButtons) {
    delete b;
    b = nullptr;
  }
}

// Drag area in client coordinates: a left press inside it starts moving the window.
void CQorMenuWindow::LoadMenuWindowStaticSettings() { m_rcDrag = QorGetIniRectangle("menu_display_drag_window"); }

// Static window procedure. On WM_CREATE it takes the object from lpCreateParams and stores it in
// the window's user data, and later messages read it back. Messages that arrive before then, or
// after WM_DESTROY clears it, go straight to DefWindowProc. The handler decides through passOn
// whether DefWindowProc still runs.
LRESULT CQorMenuWindow::OwnWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CQorMenuWindow *self = nullptr;
  if (message == WM_CREATE) {
    const CREATESTRUCT *cs = reinterpret_cast<const CREATESTRUCT *>(lParam);
    self = cs ? static_cast<CQorMenuWindow *>(cs->lpCreateParams) : nullptr;
    SetWindowLong(hwnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<CQorMenuWindow *>(GetWindowLong(hwnd, GWL_USERDATA));
  }
  if (!self)
    return DefWindowProc(hwnd, message, wParam, lParam);
  bool passOn = true;
  LRESULT r = self->OnMenuWindowMessage(hwnd, message, wParam, lParam, passOn);
  // Cleared only after the handler ran, so WM_DESTROY itself still reaches the object but messages
  // after it do not.
  if (message == WM_DESTROY)
    SetWindowLong(hwnd, GWL_USERDATA, 0);
  return passOn ? DefWindowProc(hwnd, message, wParam, lParam) : r;
}

// Returns true at once if the window already exists. With no proc, the class uses OwnWndProc and
// this object becomes the create parameter. A caller-supplied proc gets createParam instead and
// must route messages itself.
bool CQorMenuWindow::CreateMenuWindowWindow(WNDPROC proc, LPVOID createParam) {
  if (m_hWindow)
    return true;
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.style = kClassStyles;
  wc.lpfnWndProc = proc ? proc : &CQorMenuWindow::OwnWndProc;
  // The icons are kept in members so DestroyMenuWindowWindow can release them.
  m_hClassIcon = LoadIcon(nullptr, MAKEINTRESOURCE(101));
  m_hClassIconSmall = LoadIcon(nullptr, MAKEINTRESOURCE(129));
  wc.hIcon = m_hClassIcon;
  wc.hIconSm = m_hClassIconSmall;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(6));
  wc.lpszClassName = kClassName;
  // If registration fails, nothing else is created; DestroyMenuWindowWindow only unregisters when
  // this flag is set.
  m_bClassRegistered = RegisterClassEx(&wc) != 0;
  if (!m_bClassRegistered)
    return false;
  // The window procedure stores the handle when it sees WM_CREATE.
  HWND hwnd = CreateWindowEx(0x40000 /* app window */, kClassName, "", 0x80000000u | 0x00080000u | 0x00020000u,
                             CW_USEDEFAULT, CW_USEDEFAULT, 32, 32, nullptr, nullptr, nullptr,
                             proc ? createParam : this);
  if (!hwnd)
    return false;
  // The WM_CREATE handler also sets this, but setting it here covers a custom proc that never
  // routes WM_CREATE to this object.
  m_hWindow = hwnd;
  // The window starts hidden; ShowMenuWindow(true) reveals it.
  ShowWindow(hwnd, SW_HIDE);
  UpdateWindow(hwnd);
  SetWindowText(hwnd, QorGetIniString("ui_messages:MenuWindowTitle", "Menu").SafeGetStr());
  return true;
}

// DestroyWindow sends WM_DESTROY, which unloads the skin bitmaps and region before m_hWindow is
// cleared here.
void CQorMenuWindow::DestroyMenuWindowWindow() {
  if (m_hWindow) {
    HWND w = m_hWindow;
    DestroyWindow(w);
    m_hWindow = nullptr;
  }
  if (m_bClassRegistered) {
    UnregisterClass(kClassName, nullptr);
    m_bClassRegistered = false;
  }
  for (HICON *i : {&m_hClassIcon, &m_hClassIconSmall}) {
    if (*i)
      DestroyIcon(*i);
    *i = nullptr;
  }
}

// ---------------------------------------------------------------- skin

void CQorMenuWindow::ClampResize() {
  // The extra size is read from settings anyone may write: it never goes
  // below zero nor beyond what the desktop can show.
  int dw = 0, dh = 0;
  DesktopSize(dw, dh);
  // Room left beyond the base size, e.g. a 1920-wide desktop and a 300-wide display leave maxW at
  // 1620. A display wider than the desktop gives 0.
  int maxW = dw - m_rcDisplay.width, maxH = dh - m_rcDisplay.height;
  if (maxW < 0)
    maxW = 0;
  if (maxH < 0)
    maxH = 0;
  if (m_rcResize.width < 0)
    m_rcResize.width = 0;
  if (m_rcResize.height < 0)
    m_rcResize.height = 0;
  // A zero desktop size from a failed query skips the upper limit, so the stored value is kept.
  if (dw > 0 && m_rcResize.width > maxW)
    m_rcResize.width = maxW;
  if (dh > 0 && m_rcResize.height > maxH)
    m_rcResize.height = maxH;
}

// Loads the skin: three bitmaps, the base display and resize rectangles, the nine segments, the
// transparent colour and the three title buttons. Each button slot is emptied and rebuilt, so a
// second call replaces the buttons.
void CQorMenuWindow::LoadMenuWindowUserInterface() {
  m_hBackground = LoadBitmap(nullptr, MAKEINTRESOURCE(240));
  m_hAlternative = LoadBitmap(nullptr, MAKEINTRESOURCE(339));
  m_hCutOut = LoadBitmap(nullptr, MAKEINTRESOURCE(237));
  m_rcDisplay = QorGetIniRectangle("menu_display");
  m_rcResize = QorGetIniRectangle("menu_display_resize");
  // Clamped before it is copied into m_rcPrevResize, so the first resize delta is measured from
  // the clamped size.
  ClampResize();
  m_rcPrevResize = m_rcResize;
  m_rcHotSpot = QorGetIniRectangle("menu_display_resize_hotspot");
  for (int i = 0; i < 9; ++i)
    m_segments[i] = QorGetIniRectangle(kSegmentSections[i]);
  m_crTransparent = QorGetIniColour("menu_display", 0);
  for (int i = 0; i < 3; ++i) {
    const TTitleButton &t = kTitleButtons[i];
    delete m_pButtons[i];
    m_pButtons[i] = nullptr;
    // The mask is deleted here only when the button cannot be allocated; the loop then stops and
    // later slots stay null, which every loop over m_pButtons skips.
    CQorHotSpotBitmapMask *mask = m_pHost->MakeMenuWindowHotSpotMask(t.hotSpot);
    CQorButton *b = new (std::nothrow) CQorButton(m_pHost->GetMenuWindowElementSink(), m_hWindow, t.id, mask,
                                                  CQorButton::eButtonPush, CQorButton::eKeyVirtual, false);
    if (!b) {
      delete mask;
      break;
    }
    m_pButtons[i] = b;
    std::string s = t.section;
    b->SetArea(QorGetIniRectangle(t.section));
    // The buttons shift by the extra width only, so vertical growth leaves them where they are.
    b->Move(m_rcResize.width, 0);
    // Each image is loaded unless its section sets the flag to 0; a null image is passed on as is.
    HBITMAP normal = QorGetIniDWORD((s + ":PaintNormalState").c_str(), 1)
                         ? LoadBitmap(nullptr, MAKEINTRESOURCE(t.normal)) : nullptr;
    HBITMAP pressed = QorGetIniDWORD((s + ":PaintPressedState").c_str(), 1)
                          ? LoadBitmap(nullptr, MAKEINTRESOURCE(t.pressed)) : nullptr;
    b->AddButtonImages(normal, pressed, nullptr, nullptr, 0);
    b->SetToolTip(QorGetIniString((s + ":ToolTip").c_str(), ""), CVsString());
  }
  EnsureRectangleWillNotBeOffScreen(&m_rcDisplay);
}

// Releases the skin bitmaps, the cached frame and the window region, and marks the cache stale so
// the next paint rebuilds it. The buttons are left alone.
void CQorMenuWindow::UnloadMenuWindowUserInterface() {
  for (HBITMAP *b : {&m_hBackground, &m_hAlternative, &m_hCutOut, &m_hCache}) {
    if (*b)
      DeleteObject(*b);
    *b = nullptr;
  }
  m_bCacheValid = false;
  if (m_hRegion)
    DeleteObject(m_hRegion);
  m_hRegion = nullptr;
}

// Copies one segment from its own position in the skin bitmap to that position shifted by dx, dy.
void CQorMenuWindow::BlitMenuSegment(HDC dst, HDC src, const CQorRectangle &s, int dx, int dy) {
  if (!dst || !src)
    return;
  BitBlt(dst, s.x + dx, s.y + dy, s.width, s.height, src, s.x, s.y, SRCCOPY);
}

// Like BlitMenuSegment, but the destination is dw wider and dh taller, which stretches the
// segment; e.g. a 10x40 segment with dw 0 and dh 60 fills 10x100.
void CQorMenuWindow::StretchBlitMenuSegment(HDC dst, HDC src, const CQorRectangle &s, int dx, int dy, int dw,
                                            int dh) {
  if (!dst || !src)
    return;
  StretchBlt(dst, s.x + dx, s.y + dy, s.width + dw, s.height + dh, src, s.x, s.y, s.width, s.height, SRCCOPY);
}

// Nine-slice paint: corners are copied unscaled and shifted, edges stretch along one axis and the
// centre along both. dx and dy are the size beyond the skin's own size, taken from the top-row
// widths and the left-column heights. E.g. a top row 20+100+20 wide drawn 200 wide gives dx 60:
// the top-right corner moves right 60 and the top middle stretches from 100 to 160. The bitmap is
// selected into src only for the duration of the call.
void CQorMenuWindow::PaintScaledMenuBackground(HBITMAP bitmap, HDC dst, HDC src, int width, int height) {
  if (!bitmap || !dst || !src)
    return;
  const CQorRectangle *g = m_segments;
  int dx = width - (g[kTopLeft].width + g[kTopMid].width + g[kTopRight].width);
  int dy = height - (g[kTopLeft].height + g[kMidLeft].height + g[kBotLeft].height);
  HGDIOBJ old = SelectObject(src, bitmap);
  BlitMenuSegment(dst, src, g[kTopLeft], 0, 0);
  BlitMenuSegment(dst, src, g[kTopRight], dx, 0);
  BlitMenuSegment(dst, src, g[kBotLeft], 0, dy);
  BlitMenuSegment(dst, src, g[kBotRight], dx, dy);
  StretchBlitMenuSegment(dst, src, g[kTopMid], 0, 0, dx, 0);
  StretchBlitMenuSegment(dst, src, g[kMidLeft], 0, 0, 0, dy);
  StretchBlitMenuSegment(dst, src, g[kMidMid], 0, 0, dx, dy);
  StretchBlitMenuSegment(dst, src, g[kMidRight], dx, 0, 0, dy);
  StretchBlitMenuSegment(dst, src, g[kBotMid], 0, dy, dx, 0);
  SelectObject(src, old);
}

// Returns a memory DC holding a bitmap of exactly width x height. Both DCs are created on first
// use, and the bitmap is replaced only when the size changes. The DC's original bitmap is
// remembered from the first selection so FreeStaging can restore it. On any GDI failure it returns
// null and keeps the previous bitmap.
HDC CQorMenuWindow::StagingDC(int width, int height) {
  if (!m_hStagingDC) {
    m_hStagingDC = CreateCompatibleDC(nullptr);
    m_hBitmapDC = CreateCompatibleDC(nullptr);
  }
  if (!m_hStagingDC || !m_hBitmapDC)
    return nullptr;
  if (!m_hStagingBitmap || width != m_nStagingW || height != m_nStagingH) {
    HBITMAP fresh = CreateCompatibleBitmap(m_hStagingDC, width, height);
    if (!fresh)
      return nullptr;
    // The new bitmap is selected before the old one is deleted, because a bitmap still selected
    // into a DC cannot be deleted.
    HGDIOBJ old = SelectObject(m_hStagingDC, fresh);
    if (!m_hStagingOld)
      m_hStagingOld = old;
    if (m_hStagingBitmap)
      DeleteObject(m_hStagingBitmap);
    m_hStagingBitmap = fresh;
    m_nStagingW = width;
    m_nStagingH = height;
  }
  return m_hStagingDC;
}

// Puts the original bitmap back so the staging bitmap is deselected, then frees everything and
// zeroes the size so StagingDC starts over.
void CQorMenuWindow::FreeStaging() {
  if (m_hStagingDC) {
    SelectObject(m_hStagingDC, m_hStagingOld);
    DeleteDC(m_hStagingDC);
  }
  if (m_hBitmapDC)
    DeleteDC(m_hBitmapDC);
  if (m_hStagingBitmap)
    DeleteObject(m_hStagingBitmap);
  m_hStagingDC = m_hBitmapDC = nullptr;
  m_hStagingBitmap = nullptr;
  m_hStagingOld = nullptr;
  m_nStagingW = m_nStagingH = 0;
}

// Draws the cut-out skin, scaled to width x height, into a new bitmap on dc and returns it for the
// caller to delete. It uses m_hBitmapDC as the source, so StagingDC must already have run.
HBITMAP CQorMenuWindow::CreateScaledMenuCutOut(HDC dc, HBITMAP bitmap, int width, int height) {
  if (!dc || !bitmap || !m_hBitmapDC)
    return nullptr;
  HBITMAP cut = CreateCompatibleBitmap(dc, width, height);
  if (!cut)
    return nullptr;
  HGDIOBJ old = SelectObject(dc, cut);
  // Anything the mask does not cover is outside the window.
  RECT all{0, 0, width, height};
  // Pre-filling with the transparent colour makes every pixel the scaled mask leaves untouched
  // count as outside the region.
  HBRUSH white = CreateSolidBrush(m_crTransparent);
  FillRect(dc, &all, white);
  DeleteObject(white);
  PaintScaledMenuBackground(bitmap, dc, m_hBitmapDC, width, height);
  SelectObject(dc, old);
  return cut;
}

// Rebuilds the window's shape from the scaled cut-out, then moves and sizes the window to
// m_rcDisplay without activating it. If building the shape fails, the old region stays but the
// window is still positioned.
void CQorMenuWindow::SetMenuWindowRegion(UINT flags) {
  if (!m_hWindow)
    return;
  const int w = Width(), h = Height();
  HDC staging = StagingDC(w, h);
  if (HBITMAP cut = CreateScaledMenuCutOut(staging, m_hCutOut, w, h)) {
    HRGN region = CreateRgnFromBitmap(cut, m_crTransparent);
    DeleteObject(cut);
    if (region) {
      SetWindowRgn(m_hWindow, region, TRUE);
      if (m_hRegion)
        DeleteObject(m_hRegion);
      m_hRegion = region;
    }
  }
  SetWindowPos(m_hWindow, nullptr, m_rcDisplay.x, m_rcDisplay.y, w, h, flags | kSwpNoActivate);
}

// ---------------------------------------------------------------- paint and resize

void CQorMenuWindow::OnMenuWindowResize() {
  // Applies a pending resize. It reshapes the window, then moves the buttons and grows the root
  // menu by the change since the last applied size, e.g. an extra width of 260 after 200 gives dw
  // 60. The root menu's edit box is saved before the change and the highlighted edit is invoked
  // again afterwards.
  SetMenuWindowRegion(0);
  int dw = m_rcResize.width - m_rcPrevResize.width, dh = m_rcResize.height - m_rcPrevResize.height;
  m_rcPrevResize = m_rcResize;
  for (CQorButton *b : m_pButtons)
    if (b)
      b->Move(dw, 0);
  if (CQorRootMenu2 *root = m_pHost->GetMenuWindowRootMenu()) {
    root->SaveEditBox();
    root->GrowOrShrink(dw, dh);
    root->InvokeHighlightedEdit();
  }
  if (m_hWindow)
    UpdateWindow(m_hWindow);
}

// Draws from the cache, rebuilding it first when stale: background, then buttons, then the host's
// menu handler on top, with a transparent text background and black text. A pending resize is
// applied first because it changes the size and invalidates the cache.
void CQorMenuWindow::OnMenuWindowPaint(HDC dc) {
  if (!m_hWindow || !dc)
    return;
  if (m_bResizePending) {
    m_bResizePending = false;
    OnMenuWindowResize();
    m_bCacheValid = false;
  }
  const int w = Width(), h = Height();
  HDC staging = StagingDC(w, h);
  if (!staging || !m_hBitmapDC)
    return;
  if (!m_bCacheValid) {
    // The alternative bitmap is used only when the host asks for it and it loaded.
    HBITMAP back = m_pHost->UseAlternativeColour() && m_hAlternative ? m_hAlternative : m_hBackground;
    PaintScaledMenuBackground(back, staging, m_hBitmapDC, w, h);
    int oldMode = SetBkMode(staging, TRANSPARENT);
    COLORREF oldText = SetTextColor(staging, 0);
    for (CQorButton *b : m_pButtons)
      if (b)
        b->NotifyPaint(staging, m_hBitmapDC);
    m_pHost->NotifyMenuHandlerPaint(staging, m_hBitmapDC);
    SetTextColor(staging, oldText);
    SetBkMode(staging, oldMode);
    if (m_hCache)
      DeleteObject(m_hCache);
    // The finished frame is copied out of the staging DC because the staging bitmap is reused and
    // resized by later calls.
    m_hCache = CreateCompatibleBitmap(staging, w, h);
    if (m_hCache) {
      HGDIOBJ old = SelectObject(m_hBitmapDC, m_hCache);
      BitBlt(m_hBitmapDC, 0, 0, w, h, staging, 0, 0, SRCCOPY);
      SelectObject(m_hBitmapDC, old);
    }
    m_bCacheValid = true;
  }
  if (m_hCache) {
    HGDIOBJ old = SelectObject(m_hBitmapDC, m_hCache);
    BitBlt(dc, 0, 0, w, h, m_hBitmapDC, 0, 0, SRCCOPY);
    SelectObject(m_hBitmapDC, old);
  }
}

// Marks the cache stale and requests a paint without erasing. It does nothing when headless or
// when the window is missing or hidden; ShowMenuWindow(true) then forces the rebuild on show.
void CQorMenuWindow::NotifyMenuWindowRepaint() {
  if (m_pHost->IsRunningHeadless() || !m_hWindow || !IsWindowVisible(m_hWindow))
    return;
  m_bCacheValid = false;
  InvalidateRect(m_hWindow, nullptr, FALSE);
}

// ---------------------------------------------------------------- input

bool CQorMenuWindow::IsInMenuResizeHotSpot(int x, int y) const {
  // The bottom-right corner of hot-spot size, e.g. a width of 400 and a 16-wide hot spot match x
  // from 385 up.
  return x > Width() - m_rcHotSpot.width && y > Height() - m_rcHotSpot.height;
}

// Order of precedence: the host's menu handler, then the buttons, then the resize corner, then the
// drag area; the first to take the press ends the handling. Resize and drag capture the mouse so
// that moves and the release still arrive outside the window.
void CQorMenuWindow::OnMenuWindowMouseButtonDown(int x, int y) {
  if (m_pHost->IsMenuWindowHostClosing() || !m_hWindow)
    return;
  if (m_pHost->NotifyMenuHandlerMouseButtonDown(x, y))
    return;
  POINT p{x, y};
  for (CQorButton *b : m_pButtons)
    if (b && b->NotifyMouseButtonDown(p))
      return;
  if (IsInMenuResizeHotSpot(x, y)) {
    m_bResizing = true;
    m_nLastX = x;
    m_nLastY = y;
    SetCursor(LoadCursor(nullptr, MAKEINTRESOURCE(0x7F82)));
    SetCapture(m_hWindow);
    return;
  }
  if (x >= m_rcDrag.x && x < m_rcDrag.x + m_rcDrag.width && y >= m_rcDrag.y && y < m_rcDrag.y + m_rcDrag.height) {
    m_bDragging = true;
    m_nGrabX = x;
    m_nGrabY = y;
    SetCapture(m_hWindow);
  }
}

// While resizing, each move adds the cursor's change to the extra size, and the new size is
// applied at the next paint. A size that would go below zero stops at zero, and the reference
// point resets to a point just inside the base edge.
void CQorMenuWindow::OnMenuWindowMouseMove(int x, int y) {
  if (m_bResizing) {
    SetCursor(LoadCursor(nullptr, MAKEINTRESOURCE(0x7F82)));
    if (x == m_nLastX && y == m_nLastY)
      return;
    m_rcResize.width += x - m_nLastX;
    m_rcResize.height += y - m_nLastY;
    m_nLastX = x;
    m_nLastY = y;
    if (m_rcResize.width < 0) {
      m_rcResize.width = 0;
      m_nLastX = m_rcDisplay.width - 8;
    }
    if (m_rcResize.height < 0) {
      m_rcResize.height = 0;
      m_nLastY = m_rcDisplay.height - 7;
    }
    // The desktop bounds the growth as well.
    CQorRectangle before = m_rcResize;
    ClampResize();
    // The reference point moves back by whatever ClampResize cut off, e.g. growth of 50 clamped to
    // 30 moves m_nLastX back by 20, so moving past the limit builds up no hidden growth.
    m_nLastX -= before.width - m_rcResize.width;
    m_nLastY -= before.height - m_rcResize.height;
    m_bResizePending = true;
    NotifyMenuWindowRepaint();
    return;
  }
  SetCursor(LoadCursor(nullptr, MAKEINTRESOURCE(IsInMenuResizeHotSpot(x, y) ? 0x7F82 : 0x7F00)));
  if (m_bDragging) {
    // The client point follows the grab point: the window moves by the
    // difference.
    m_rcDisplay.x += x - m_nGrabX;
    m_rcDisplay.y += y - m_nGrabY;
    if (m_rcDisplay.x != 0 || m_rcDisplay.y != 0)
      SetWindowPos(m_hWindow, nullptr, m_rcDisplay.x, m_rcDisplay.y, 0, 0, kSwpNoActivate);
    return;
  }
  // Otherwise, the buttons get hover updates, and the last button reporting a tool tip under the
  // point wins. The host is told only when the text changes, and it gets both the old and the new
  // text.
  POINT p{x, y};
  std::string tip;
  for (CQorButton *b : m_pButtons) {
    if (!b)
      continue;
    b->NotifyMouseMove(p);
    CVsString t = b->RequestGetToolTipTextUnder(p);
    if (!t.IsEmpty())
      tip = t.SafeGetStr();
  }
  if (tip != m_sToolTip) {
    m_pHost->ChangeMenuWindowToolTip(m_sToolTip, tip);
    m_sToolTip = tip;
  }
  m_pHost->NotifyMenuHandlerMouseMove(x, y);
}

// A release ends a resize or drag first and saves its result without reaching the handler or the
// buttons.
void CQorMenuWindow::OnMenuWindowMouseButtonUp(int x, int y) {
  if (m_pHost->IsMenuWindowHostClosing() || !m_hWindow)
    return;
  if (m_bResizing) {
    ReleaseCapture();
    m_bResizing = false;
    QorSetIniRectangle("menu_display_resize", m_rcResize, false);
    return;
  }
  if (m_bDragging) {
    ReleaseCapture();
    m_bDragging = false;
    QorSetIniDWORD("menu_display:x", DWORD(m_rcDisplay.x), false);
    QorSetIniDWORD("menu_display:y", DWORD(m_rcDisplay.y), false);
    return;
  }
  if (m_pHost->NotifyMenuHandlerMouseButtonUp(x, y))
    return;
  POINT p{x, y};
  for (CQorButton *b : m_pButtons)
    if (b && b->NotifyMouseButtonUp(p))
      return;
}

// These forward input straight to the host's menu handler and keep no state of their own.
void CQorMenuWindow::OnMenuWindowMouseDoubleClick(int x, int y) { m_pHost->NotifyMenuHandlerMouseDoubleClick(x, y); }
void CQorMenuWindow::OnMenuWindowMouseWheel(WPARAM wParam, int x, int y) {
  m_pHost->NotifyMenuHandlerMouseWheel(wParam, x, y);
}
void CQorMenuWindow::OnMenuWindowVirtualKeyDown(UINT key, DWORD flags) {
  m_pHost->NotifyMenuHandlerVirtualKeyDown(key, flags);
}
void CQorMenuWindow::OnMenuWindowVirtualKeyUp(UINT key, DWORD flags) { m_pHost->NotifyMenuHandlerVirtualKeyUp(key, flags); }
void CQorMenuWindow::OnMenuWindowChar(UINT ch) { m_pHost->NotifyMenuHandlerChar(ch); }
void CQorMenuWindow::OnMenuWindowActivate(UINT state, bool minimized, HWND other) {
  m_pHost->NotifyMenuHandlerWindowActivate(state, minimized, other);
}

// Loads the skin and shapes the window while keeping it hidden.
void CQorMenuWindow::OnMenuWindowCreate() {
  LoadMenuWindowUserInterface();
  SetMenuWindowRegion(kSwpHideWindow);
}

void CQorMenuWindow::OnMenuWindowDestroy() { UnloadMenuWindowUserInterface(); }

// Gives each existing button its periodic tick.
void CQorMenuWindow::OnMenuWindowTick(uint64_t) {
  if (!m_hWindow)
    return;
  for (CQorButton *b : m_pButtons)
    if (b)
      b->NotifyTick();
}

// Reacts only to value 1 from the minimize and close buttons; the help id is not handled here.
void CQorMenuWindow::NotifyMenuWindowEvent(uint32_t id, uint32_t value) {
  if (m_pHost->IsMenuWindowHostClosing())
    return;
  if (id == kQorMenuWindowMinimize && value == 1 && m_hWindow)
    MinimizeTheMenuWindow();
  else if (id == kQorMenuWindowClose && value == 1)
    ShowMenuWindow(false);
}

// Hides the window when the setting asks for it. Otherwise it shows the window, restoring it if
// needed, and then minimizes it.
void CQorMenuWindow::MinimizeTheMenuWindow() {
  if (QorGetIniDWORD("settings:minimize_button_hides", 0)) {
    ShowMenuWindow(false);
    return;
  }
  ShowMenuWindow(true);
  ShowWindow(m_hWindow, SW_MINIMIZE);
}

// Does nothing when headless or without a window. Showing restores a minimized window and forces a
// cache rebuild; hiding also asks the host to release the menu window buttons.
void CQorMenuWindow::ShowMenuWindow(bool show) {
  if (!m_hWindow || m_pHost->IsRunningHeadless())
    return;
  if (show) {
    ShowWindow(m_hWindow, IsIconic(m_hWindow) ? SW_RESTORE : SW_SHOW);
    m_bCacheValid = false;
    InvalidateRect(m_hWindow, nullptr, FALSE);
    return;
  }
  ShowWindow(m_hWindow, SW_HIDE);
  m_pHost->ReleaseMenuWindowButtons();
}

// ---------------------------------------------------------------- messages

LRESULT CQorMenuWindow::OnMenuWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool &passOn) {
  // The host's menu handler sees every message first and may clear passOn. Its result is returned
  // for messages the switch does not handle and while the host is shutting down.
  passOn = true;
  LRESULT result = m_pHost->NotifyMenuHandlerParentWindowMessage(message, wParam, lParam, passOn);
  // WM_DESTROY is handled even while shutting down, so the skin is unloaded.
  if (message == WM_DESTROY) {
    OnMenuWindowDestroy();
    passOn = false;
    return 0;
  }
  if (m_pHost->IsMenuWindowHostShuttingDown())
    return result;
  // These coordinates are only meaningful for the mouse messages below.
  const int x = LowSigned(lParam), y = HighSigned(lParam);
  switch (message) {
    case WM_CREATE:
      // CreateWindowEx has not returned yet, so m_hWindow is set here for the buttons and the
      // region that OnMenuWindowCreate builds.
      m_hWindow = hwnd;
      if (hwnd)
        OnMenuWindowCreate();
      break;
    case WM_ACTIVATE:
      OnMenuWindowActivate(UINT(wParam & 0xFFFF), ((wParam >> 16) & 0xFFFF) != 0, reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      OnMenuWindowPaint(dc);
      EndPaint(hwnd, &ps);
      break;
    }
    case WM_CLOSE:
      ShowMenuWindow(false);
      break;
    // Erase requests are consumed without drawing, since the paint covers the window from the
    // cache.
    case kEraseBackground:
      break;
    case WM_KEYDOWN:
      OnMenuWindowVirtualKeyDown(UINT(wParam), KeyboardFlags());
      break;
    case WM_KEYUP:
      OnMenuWindowVirtualKeyUp(UINT(wParam), KeyboardFlags());
      break;
    case WM_CHAR: {
      // Only the low 4 bits of the repeat count are used, and 0 counts as one; e.g. a count of 3
      // delivers the character three times.
      int n = int(lParam & 0xF);
      for (int i = 0; i < (n ? n : 1); ++i)
        OnMenuWindowChar(UINT(wParam));
      break;
    }
    case WM_MOUSEMOVE:
      OnMenuWindowMouseMove(x, y);
      break;
    case WM_LBUTTONDOWN:
      OnMenuWindowMouseButtonDown(x, y);
      break;
    case WM_LBUTTONUP:
      OnMenuWindowMouseButtonUp(x, y);
      break;
    case WM_LBUTTONDBLCLK:
      OnMenuWindowMouseDoubleClick(x, y);
      break;
    case kMouseWheel:
      OnMenuWindowMouseWheel(wParam, x, y);
      break;
    default:
      return result;
  }
  // Every handled case ends here, so DefWindowProc is skipped and 0 is returned.
  passOn = false;
  return 0;
}

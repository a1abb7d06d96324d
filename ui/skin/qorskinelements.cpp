/*
 * Implements skin UI elements with the rectangle and painting helpers they share: a pixel hot-spot
 * mask, push and toggle buttons, a vertical meter with LEDs and a draggable triangle, and a
 * slider. The button, meter and slider each receive mouse, keyboard, tick and paint calls from
 * their owner and update their own state. They report value changes through the sink's NotifyEvent
 * with their ID, and ask the sink to redraw through NotifyRepaintArea rather than painting at
 * once. Drawing happens later in NotifyPaint, from GDI handles each element holds and frees in
 * DeleteBitmapObjects.
 */
#include "ui/skin/qorskinelements.h"

#include "foundation/vssystem.h"
#include "portability/resource.h"
#include "portability/window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- Rectangles and paint helpers ----------------------------------------------------

CQorRectangle &QorGrowOrShrink(CQorRectangle &r, int32_t dx, int32_t dy) {
  // Changes size only. The top-left corner stays put, so a negative delta shrinks toward it.
  r.width += dx;
  r.height += dy;
  return r;
}

// Shifts the rectangle in place and returns the same object. Callers copy first when the original
// must stay, as Repaint and NotifyMouseButtonDown do with the triangle.
CQorRectangle &QorMove(CQorRectangle &r, int32_t dx, int32_t dy) {
  r.x += dx;
  r.y += dy;
  return r;
}

// Half-open test: left and top edges are inside, right and bottom are not, so a 10-wide rectangle
// at x=0 holds x=0..9. Edges are summed in 64 bits so x+width cannot overflow.
bool QorContains(const CQorRectangle &r, const POINT &p) {
  return int64_t(r.x) <= p.x && p.x < int64_t(r.x) + r.width && int64_t(r.y) <= p.y &&
         p.y < int64_t(r.y) + r.height;
}

// Converts position-and-size to Win32 edges. Right and bottom are exclusive, matching QorContains.
RECT QorToRECT(const CQorRectangle &r) {
  RECT out;
  out.left = r.x;
  out.top = r.y;
  out.right = r.x + r.width;
  out.bottom = r.y + r.height;
  return out;
}

// Pulls a rectangle back onto the desktop; a null pointer is ignored. A rectangle lying almost
// wholly left of or above the origin snaps to 0. One reaching the desktop's right or bottom edge
// is shifted to line up with it: x=1800 and width=200 on a 1920-wide desktop gives x=1720. The
// far-edge checks run last, so a rectangle larger than the desktop ends with a negative origin.
void EnsureRectangleWillNotBeOffScreen(CQorRectangle *rect) {
  if (!rect)
    return;
  RECT desk{0, 0, 0, 0};
  GetWindowRect(GetDesktopWindow(), &desk);
  if (rect->x + rect->width <= 2)
    rect->x = 0;
  if (rect->y + rect->height <= 2)
    rect->y = 0;
  if (rect->x + rect->width >= desk.right)
    rect->x = desk.right - rect->width;
  if (rect->y + rect->height >= desk.bottom)
    rect->y = desk.bottom - rect->height;
}

// Paints one image in order of preference. An icon is used if given. Otherwise the bitmap is drawn
// with white as transparent when a mask handle is present, or copied opaquely through the scratch
// bitmapDC. Returns false, drawing nothing, only when there is neither icon nor bitmap.
bool QorPaintBitmapUsingIconOrOptionalBitmapMask(HDC dc, HDC bitmapDC, HICON icon, HBITMAP bitmap,
                                                 HBITMAP mask, int x, int y, int width, int height) {
  if (icon) {
    DrawIconEx(dc, x, y, icon, width, height, 0, nullptr, 3);
    return true;
  }
  if (!bitmap)
    return false;
  if (mask) {
    // White pixels let the destination show; the bitmap itself is left as it
    // was, so the next paint over another background shows that background.
    UnixDrawTransparentBitmap(dc, bitmap, 0, x, y, RGB(255, 255, 255));
    return true;
  }
  HGDIOBJ old = SelectObject(bitmapDC, bitmap);
  BitBlt(dc, x, y, width, height, bitmapDC, 0, 0, SRCCOPY);
  // Restoring the previous selection leaves the bitmap free to be selected elsewhere or deleted.
  if (old)
    SelectObject(bitmapDC, old);
  return true;
}

HICON QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(HBITMAP &, HBITMAP &) { return nullptr; }

// ---- Hot-spot mask ---------------------------------------------------------------------

void CQorHotSpotBitmapMask::Init() {
  m_pRows = nullptr;
  m_nWidth = m_nHeight = 0;
  m_bUniform = false;
  m_bOutside = true;
}

// Frees the rows, then also restores the size and outside value, which ResetMask leaves alone.
void CQorHotSpotBitmapMask::Destroy() {
  delete[] m_pRows;
  Init();
}

// Drops per-pixel data so every pixel falls back to the uniform value, reset to not hot. Size and
// m_bOutside are kept.
void CQorHotSpotBitmapMask::ResetMask() {
  delete[] m_pRows;
  m_pRows = nullptr;
  m_bUniform = false;
}

CQorHotSpotBitmapMask::CQorHotSpotBitmapMask(const CQorHotSpotBitmapMask &other) {
  // Init runs first so the assignment's ResetMask deletes a null pointer rather than an
  // uninitialized one.
  Init();
  *this = other;
}

// Deep copy. Rows are duplicated only when the source has them and a positive size; otherwise this
// mask relies on the copied uniform value.
CQorHotSpotBitmapMask &CQorHotSpotBitmapMask::operator=(const CQorHotSpotBitmapMask &other) {
  if (this == &other)
    return *this;
  ResetMask();
  m_nWidth = other.m_nWidth;
  m_nHeight = other.m_nHeight;
  m_bUniform = other.m_bUniform;
  m_bOutside = other.m_bOutside;
  if (other.m_pRows && m_nWidth > 0 && m_nHeight > 0) {
    size_t n = RowBytes() * size_t(m_nHeight);
    m_pRows = new uint8_t[n];
    memcpy(m_pRows, other.m_pRows, n);
  }
  return *this;
}

// Resizes and clears to all-not-hot; old pixel data is discarded, not scaled. A non-positive size
// returns false and keeps the old size and outside value, though the rows are already gone.
bool CQorHotSpotBitmapMask::SetSize(int32_t width, int32_t height, bool outsideValue) {
  ResetMask();
  if (width <= 0 || height <= 0)
    return false;
  m_nWidth = width;
  m_nHeight = height;
  m_bOutside = outsideValue;
  return true;
}

// Rows are allocated lazily. While there are none, every pixel equals m_bUniform, so setting a
// pixel to that value changes nothing. The first differing pixel allocates zeroed rows, filled
// with ones first if the uniform value was hot, and then flips the single bit. Pixel (x,y) is bit
// x%8 of byte x/8 in row y, so x=13 is bit 5 of byte 1.
bool CQorHotSpotBitmapMask::SetMaskPixel(int32_t x, int32_t y, bool hot) {
  if (Outside(x, y))
    return false;
  if (!m_pRows) {
    if (hot == m_bUniform)
      return true;
    size_t rowBytes = RowBytes(), n = rowBytes * size_t(m_nHeight);
    m_pRows = new uint8_t[n];
    memset(m_pRows, 0, n);
    if (m_bUniform)
      for (int32_t j = 0; j < m_nHeight; ++j)
        for (int32_t i = 0; i < m_nWidth; ++i)
          m_pRows[size_t(j) * rowBytes + size_t(i) / 8] |= uint8_t(1u << (i % 8));
  }
  uint8_t &b = m_pRows[size_t(y) * RowBytes() + size_t(x) / 8];
  if (hot)
    b |= uint8_t(1u << (x % 8));
  else
    b &= uint8_t(~(1u << (x % 8)));
  return true;
}

// Points Outside() rejects answer m_bOutside. Inside, the answer is the stored bit if rows exist,
// else the uniform value.
bool CQorHotSpotBitmapMask::IsHotSpot(int32_t x, int32_t y) const {
  if (Outside(x, y))
    return m_bOutside;
  if (m_pRows)
    return (m_pRows[size_t(y) * RowBytes() + size_t(x) / 8] >> (x % 8)) & 1u;
  return m_bUniform;
}

bool CQorHotSpotBitmapMask::IsEntireMaskHotSpot() const {
  if (!m_pRows)
    return m_bUniform;
  // Tests pixel by pixel so only bits for x below m_nWidth count, whatever else the row bytes
  // hold.
  for (int32_t j = 0; j < m_nHeight; ++j)
    for (int32_t i = 0; i < m_nWidth; ++i)
      if (!IsHotSpot(i, j))
        return false;
  return true;
}

bool CQorHotSpotBitmapMask::IsEntireMaskEmpty() const {
  // Without rows every pixel holds the uniform value: empty when it is false.
  if (!m_pRows)
    return !m_bUniform;
  size_t n = RowBytes() * size_t(m_nHeight);
  // Any nonzero byte means some pixel is hot.
  for (size_t k = 0; k < n; ++k)
    if (m_pRows[k])
      return false;
  return true;
}

// Turns a mask whose pixels all agree back into the uniform form and frees its rows; lookups give
// the same answers afterwards.
void CQorHotSpotBitmapMask::Compress() {
  if (!m_pRows)
    return;
  if (IsEntireMaskHotSpot()) {
    ResetMask();
    m_bUniform = true;
  } else if (IsEntireMaskEmpty()) {
    ResetMask();
    m_bUniform = false;
  }
}

// ---- Button ------------------------------------------------------------------------------

CQorButton::CQorButton(IQorUIElementSink *sink, HWND window, uint32_t id, CQorHotSpotBitmapMask *mask,
                       EButtonType type, EKeyMode keyMode, bool autoRelease) {
  // Init runs before the arguments are stored, so every other field starts from its default.
  Init();
  m_pSink = sink;
  m_hWnd = window;
  m_nID = id;
  // The button takes ownership of the mask: DeleteBitmapObjects deletes it.
  m_pHotSpot = mask;
  m_eType = type;
  m_eKeyMode = keyMode;
  m_bAutoRelease = autoRelease;
}

// Restores defaults: visible, enabled, up, push type, character key mode, no keys. The image maps
// are cleared without freeing their handles, so DeleteBitmapObjects must run first when the
// handles are held.
void CQorButton::Init() {
  m_pSink = nullptr;
  m_eType = eButtonPush;
  m_hWnd = nullptr;
  m_area = CQorRectangle();
  m_nID = 0;
  m_pHotSpot = nullptr;
  m_bVisible = m_bEnabled = true;
  m_bCaptured = m_bFlashing = m_bFlashPhase = false;
  m_nLastFlashToggle = m_nFlashPeriod = 0;
  m_bHasKey = false;
  m_eKeyMode = eKeyCharacter;
  m_nKey1 = m_nFlags1 = m_nKey2 = m_nFlags2 = 0;
  m_bHeldByKey = false;
  m_nKeyPressTime = 0;
  m_bAutoRelease = false;
  m_nImageIndex = 0;
  m_bDown = m_bKeyLockOut = false;
  m_nLastVirtualKey = 0;
  m_bToggleKeyHeld = false;
  m_sToolTip = CVsString();
  m_sToolTipSuffix = CVsString();
  m_icons.clear();
  m_bitmaps.clear();
  m_masks.clear();
}

// Frees every icon and bitmap pair and the hot-spot mask. IsHotSpot then falls back to the whole
// rectangle.
void CQorButton::DeleteBitmapObjects() {
  for (auto &kv : m_icons) {
    DestroyIcon(kv.second.first);
    DestroyIcon(kv.second.second);
  }
  for (TImageMap *m : {&m_bitmaps, &m_masks})
    for (auto &kv : *m) {
      DeleteObject(kv.second.first);
      DeleteObject(kv.second.second);
    }
  m_icons.clear();
  m_bitmaps.clear();
  m_masks.clear();
  delete m_pHotSpot;
  m_pHotSpot = nullptr;
}

// All timing, auto-release and flashing, reads this clock.
uint64_t CQorButton::Now() const { return VsGetClockTick(); }

// Either binding turns key handling on; nothing in this file turns it off again.
void CQorButton::AssignKey(uint32_t key, uint32_t flags) {
  m_nKey1 = key;
  m_nFlags1 = flags;
  m_bHasKey = true;
}

void CQorButton::AssignKey2(uint32_t key, uint32_t flags) {
  m_nKey2 = key;
  m_nFlags2 = flags;
  m_bHasKey = true;
}

// Stores one index's images as normal/pressed pairs in three parallel maps. NotifyPaint takes
// pair.first when up and pair.second when down.
void CQorButton::AddButtonImages(HBITMAP normal, HBITMAP pressed, HBITMAP normalMask, HBITMAP pressedMask,
                                 uint32_t index) {
  HICON normalIcon = QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(normal, normalMask);
  HICON pressedIcon = QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(pressed, pressedMask);
  // Replacing an index frees the handles it held, except any being stored again, so re-adding the
  // same bitmap does not destroy it.
  auto replace = [index](TImageMap &map, void *a, void *b, bool icons) {
    auto it = map.find(index);
    if (it != map.end()) {
      for (void *old : {it->second.first, it->second.second})
        if (old && old != a && old != b) {
          if (icons)
            DestroyIcon(old);
          else
            DeleteObject(old);
        }
    }
    map[index] = std::make_pair(a, b);
  };
  replace(m_icons, normalIcon, pressedIcon, true);
  replace(m_bitmaps, normal, pressed, false);
  replace(m_masks, normalMask, pressedMask, false);
}

// Selecting the current index again causes no repaint.
void CQorButton::UseImageIndex(uint32_t index) {
  if (index == m_nImageIndex)
    return;
  m_nImageIndex = index;
  Repaint();
}

// For push buttons, capture and key-hold are dropped first, so a later mouse-up or key-up finds
// nothing held and sends no second release. With notify false, the state changes silently.
void CQorButton::SetDown(bool down, bool notify) {
  if (down == m_bDown)
    return;
  if (m_eType == eButtonPush) {
    StopCapture();
    m_bHeldByKey = false;
  }
  m_bDown = down;
  if (notify)
    m_pSink->NotifyEvent(m_nID, down ? 1 : 0);
  Repaint();
}

// Disabling releases a held push button and tells the sink, unless auto-release is on. In that
// case the held state stays for NotifyTick to release.
void CQorButton::SetEnabled(bool enabled) {
  if (enabled == m_bEnabled)
    return;
  m_bEnabled = enabled;
  if (!enabled) {
    StopCapture();
    if (!m_bAutoRelease) {
      m_bHeldByKey = false;
      if (m_eType == eButtonPush && m_bDown) {
        m_bDown = false;
        m_pSink->NotifyEvent(m_nID, 0);
      }
    }
  }
  Repaint();
}

// Any change resets the phase, so flashing starts unflipped. Setting m_nLastFlashToggle to 0 lets
// the next NotifyTick toggle once the clock exceeds the period.
void CQorButton::SetFlashing(bool on, uint64_t periodMs) {
  if (on == m_bFlashing && periodMs == m_nFlashPeriod)
    return;
  m_bFlashing = on;
  m_nFlashPeriod = periodMs;
  m_nLastFlashToggle = 0;
  m_bFlashPhase = false;
  Repaint();
}

// force lets a hidden button still request a repaint of its area.
void CQorButton::Repaint(bool force) {
  if ((m_bVisible || force) && m_pSink)
    m_pSink->NotifyRepaintArea(m_area, m_hWnd);
}

// A point outside the rectangle is never hot. Inside, the mask is read in button-local
// coordinates, so (x+3, y+4) tests mask pixel (3,4). Without a mask, the whole rectangle is hot.
bool CQorButton::IsHotSpot(const POINT &p) const {
  if (!QorContains(m_area, p))
    return false;
  return !m_pHotSpot || m_pHotSpot->IsHotSpot(int32_t(p.x - m_area.x), int32_t(p.y - m_area.y));
}

// Flags must match exactly, so a binding with modifier flags ignores the bare key.
bool CQorButton::KeyMatches(uint32_t key, uint32_t flags) const {
  return (key == m_nKey1 && flags == m_nFlags1) || (key == m_nKey2 && flags == m_nFlags2);
}

// Toggle path: flips and reports 1 for down, 0 for up. The caller repaints.
void CQorButton::Flip() {
  m_bDown = !m_bDown;
  m_pSink->NotifyEvent(m_nID, m_bDown ? 1 : 0);
}

bool CQorButton::NotifyMouseButtonDown(POINT &p) {
  // Ignored while a key holds the button, so mouse and keyboard cannot both own one press.
  if (!m_bVisible || !m_bEnabled || !IsHotSpot(p) || m_bHeldByKey)
    return false;
  if (m_eType == eButtonToggle) {
    Flip();
  } else {
    // A push button already down sends a release before the new press, so the sink always sees 0
    // and 1 in turn.
    if (m_bDown) {
      m_bDown = false;
      StopCapture();
      m_bHeldByKey = false;
      m_pSink->NotifyEvent(m_nID, 0);
    }
    m_bDown = true;
    // Capture is what lets NotifyMouseButtonUp and the drag-off check in NotifyMouseMove act on
    // this button.
    StartCapture();
    m_pSink->NotifyEvent(m_nID, 1);
  }
  Repaint();
  return true;
}

void CQorButton::NotifyMouseMove(POINT &p) {
  if (!m_bVisible || !m_bEnabled)
    return;
  bool hot = IsHotSpot(p);
  if (hot) {
    // A null cursor from the sink leaves the current cursor unchanged.
    HCURSOR cursor = m_pSink->RequestHyperlinkCursor(m_nID);
    if (cursor)
      SetCursor(cursor);
  }
  // Dragging off a pressed push button releases it and drops capture, so moving back over it does
  // not press it again.
  if (m_eType == eButtonPush && m_bCaptured && !hot) {
    if (m_bDown) {
      m_bDown = false;
      m_pSink->NotifyEvent(m_nID, 0);
    }
    StopCapture();
    Repaint();
  }
}

bool CQorButton::NotifyMouseButtonUp(POINT &) {
  // Only a captured button answers. The release point is not checked, since drag-off was already
  // handled in NotifyMouseMove.
  if (!m_bVisible || !m_bEnabled || !m_bCaptured)
    return false;
  if (m_bDown) {
    m_bDown = false;
    m_pSink->NotifyEvent(m_nID, 0);
  }
  StopCapture();
  Repaint();
  return true;
}

// Character-mode press, matched on the key codes without flags. The lock-out stops auto-repeated
// characters from pressing again until a virtual key-up, or a different virtual key-down, clears
// it. No character key-up exists, so a push button pressed here stays down until auto-release in
// NotifyTick, SetDown or disabling.
bool CQorButton::NotifyChar(uint32_t ch) {
  if (!m_bVisible || !m_bHasKey || (ch != m_nKey1 && ch != m_nKey2) || !m_bEnabled || m_bCaptured ||
      m_eKeyMode != eKeyCharacter || m_bKeyLockOut)
    return false;
  m_bKeyLockOut = true;
  m_nKeyPressTime = Now();
  if (m_eType == eButtonToggle) {
    Flip();
  } else {
    m_bHeldByKey = true;
    m_bDown = true;
    m_pSink->NotifyEvent(m_nID, 1);
  }
  Repaint();
  return true;
}

bool CQorButton::NotifyVirtualKeyDown(uint32_t key, uint32_t flags) {
  if (!m_bVisible)
    return false;
  // This bookkeeping runs before any filter, so even keys this button ignores clear the character
  // lock-out.
  if (key != m_nLastVirtualKey)
    m_bKeyLockOut = false;
  m_nLastVirtualKey = key;
  if (!m_bHasKey || !KeyMatches(key, flags) || !m_bEnabled || m_bCaptured || m_eKeyMode != eKeyVirtual ||
      m_bHeldByKey)
    return false;
  if (m_eType == eButtonToggle) {
    // Auto-repeat sends key-downs without key-ups: a toggle flips once per
    // press, so a held key cannot leave it in a random state.
    if (m_bToggleKeyHeld)
      return true;
    m_bToggleKeyHeld = true;
    Flip();
  } else {
    // A push button stays down until the matching key-up. The m_bHeldByKey check above keeps
    // auto-repeat from sending more presses.
    m_bHeldByKey = true;
    m_bDown = true;
    m_pSink->NotifyEvent(m_nID, 1);
  }
  Repaint();
  return true;
}

bool CQorButton::NotifyVirtualKeyUp(uint32_t key, uint32_t flags) {
  if (!m_bVisible)
    return false;
  // Every key-up clears the character lock-out, whichever key it is.
  m_bKeyLockOut = false;
  // A modifier may be let go before the key itself: any release of the key
  // re-arms the toggle.
  if (key == m_nKey1 || key == m_nKey2)
    m_bToggleKeyHeld = false;
  // Release needs the same key and flags as the press; a key-up with other flags leaves the button
  // held.
  if (!m_bHasKey || !KeyMatches(key, flags) || !m_bEnabled || m_eKeyMode != eKeyVirtual || !m_bHeldByKey)
    return false;
  m_bHeldByKey = false;
  if (m_bDown) {
    m_bDown = false;
    m_pSink->NotifyEvent(m_nID, 0);
  }
  Repaint();
  return true;
}

// Auto-release drops a down push button once more than 100 clock ticks have passed since the last
// key press. Flashing toggles the phase whenever more than the period has passed since the last
// toggle. A single repaint covers both.
void CQorButton::NotifyTick() {
  if (!m_bVisible)
    return;
  uint64_t now = Now();
  bool changed = false;
  if (m_eType == eButtonPush && m_bDown && m_bAutoRelease && m_nKeyPressTime + 100 < now) {
    m_bDown = false;
    m_pSink->NotifyEvent(m_nID, 0);
    m_bHeldByKey = false;
    changed = true;
  }
  if (m_bFlashing && m_nLastFlashToggle + m_nFlashPeriod < now) {
    m_bFlashPhase = !m_bFlashPhase;
    m_nLastFlashToggle = now;
    changed = true;
  }
  if (changed)
    Repaint();
}

void CQorButton::NotifyPaint(HDC dc, HDC bitmapDC) {
  if (!m_bVisible || !bitmapDC)
    return;
  // Flashing inverts the shown state in its second phase, so the button alternates between its two
  // images.
  bool shown = m_bDown;
  if (m_bFlashing && m_bFlashPhase)
    shown = !shown;
  auto bitmaps = m_bitmaps.find(m_nImageIndex);
  // Nothing is drawn when the current index has no bitmap pair, even if it has an icon pair.
  if (bitmaps == m_bitmaps.end())
    return;
  auto masks = m_masks.find(m_nImageIndex);
  auto icons = m_icons.find(m_nImageIndex);
  auto pick = [shown](const std::pair<void *, void *> &pair) { return shown ? pair.second : pair.first; };
  QorPaintBitmapUsingIconOrOptionalBitmapMask(dc, bitmapDC, icons != m_icons.end() ? pick(icons->second) : nullptr,
                                              pick(bitmaps->second),
                                              masks != m_masks.end() ? pick(masks->second) : nullptr, m_area.x,
                                              m_area.y, m_area.width, m_area.height);
}

CVsString CQorButton::RequestGetToolTipTextUnder(POINT &p) {
  // Shown only over hot pixels. An empty base text suppresses the tooltip even when a suffix is
  // set.
  if (!m_bVisible || m_sToolTip.IsEmpty() || !IsHotSpot(p))
    return CVsString();
  CVsString text = m_sToolTip;
  text += m_sToolTipSuffix;
  return text;
}

// ---- Meter ---------------------------------------------------------------------------------

CQorMeterBar::CQorMeterBar(IQorUIElementSink *sink, HWND window, uint32_t id) {
  m_hTriangleIcon = nullptr;
  m_hTriangleBitmap = m_hTriangleMask = nullptr;
  Init();
  m_pSink = sink;
  m_hWnd = window;
  m_nID = id;
}

// Defaults: visible, triangle enabled, empty range at 0, page keys unbound with mode 1. Handles
// are cleared without being freed.
void CQorMeterBar::Init() {
  m_pSink = nullptr;
  m_hWnd = nullptr;
  m_bVisible = m_bTriangleEnabled = true;
  m_sToolTip = CVsString();
  m_area = m_triangle = CQorRectangle();
  m_nOffsetX = m_nOffsetY = 0;
  m_nTriangleValue = m_nMeterLevel = m_nLitPainted = 0;
  m_nID = 0;
  m_bDragging = false;
  m_nDragOffset = 0;
  m_bPageUp = m_bPageDown = false;
  m_nPageUpMode = m_nPageDownMode = 1;
  m_nPageUpKey = m_nPageDownKey = 0;
  m_hTriangleIcon = nullptr;
  m_hTriangleBitmap = m_hTriangleMask = nullptr;
  m_nMaximum = m_nMinimum = 0;
  m_ledRects.clear();
  m_ledIcons.clear();
  m_ledBitmaps.clear();
  m_ledMasks.clear();
}

// Also drops the LED rectangles, so no LEDs exist until AddLed runs again.
void CQorMeterBar::DeleteBitmapObjects() {
  DestroyIcon(m_hTriangleIcon);
  DeleteObject(m_hTriangleBitmap);
  DeleteObject(m_hTriangleMask);
  m_hTriangleIcon = nullptr;
  m_hTriangleBitmap = m_hTriangleMask = nullptr;
  for (HICON i : m_ledIcons)
    DestroyIcon(i);
  for (HBITMAP b : m_ledBitmaps)
    DeleteObject(b);
  for (HBITMAP m : m_ledMasks)
    DeleteObject(m);
  m_ledRects.clear();
  m_ledIcons.clear();
  m_ledBitmaps.clear();
  m_ledMasks.clear();
}

// Places the triangle and the level at the minimum, so the triangle starts at the area's bottom.
// The offset moves only where the triangle is drawn and hit-tested; m_triangle.y stays in area
// coordinates. Old triangle handles are freed before the new ones are stored.
void CQorMeterBar::Setup(const CQorRectangle &area, const CQorRectangle &triangle, POINT offset,
                         HBITMAP triangleBitmap, HBITMAP triangleMask, uint32_t minimum, uint32_t maximum) {
  m_area = area;
  m_triangle = triangle;
  m_nOffsetX = int32_t(offset.x);
  m_nOffsetY = int32_t(offset.y);
  DeleteObject(m_hTriangleBitmap);
  DeleteObject(m_hTriangleMask);
  DestroyIcon(m_hTriangleIcon);
  m_hTriangleIcon = QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(triangleBitmap, triangleMask);
  m_hTriangleBitmap = triangleBitmap;
  m_hTriangleMask = triangleMask;
  m_nMinimum = minimum;
  m_nMaximum = maximum;
  m_nTriangleValue = m_nMeterLevel = minimum;
  m_triangle.y = RangeToPixel(minimum);
}

// LED i is lit when i is below LitLedCount, so LEDs are added from the minimum end. The four
// vectors grow together.
void CQorMeterBar::AddLed(const CQorRectangle &rect, HBITMAP bitmap, HBITMAP mask) {
  m_ledRects.push_back(rect);
  m_ledIcons.push_back(QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(bitmap, mask));
  m_ledBitmaps.push_back(bitmap);
  m_ledMasks.push_back(mask);
}

// Mode 1 matches characters from NotifyChar; mode 0 matches virtual keys from
// NotifyVirtualKeyDown.
void CQorMeterBar::AssignPageUpKey(uint32_t key, uint32_t keyMode) {
  m_bPageUp = true;
  m_nPageUpKey = key;
  m_nPageUpMode = keyMode;
}

void CQorMeterBar::AssignPageDownKey(uint32_t key, uint32_t keyMode) {
  m_bPageDown = true;
  m_nPageDownKey = key;
  m_nPageDownMode = keyMode;
}

void CQorMeterBar::GetPixelRange(int32_t &top, int32_t &bottom) const {
  top = m_area.y;
  bottom = m_area.y + m_area.height;
}

// Puts the maximum at the top and the minimum at the bottom, clamping the value first. With top
// 10, height 100 and range 0..200, value 50 gives 10 + 150*100/200 = 85. An empty or inverted
// range always gives the bottom. The product is formed in 64 bits.
int32_t CQorMeterBar::RangeToPixel(uint32_t value) const {
  int32_t top, bottom;
  GetPixelRange(top, bottom);
  uint32_t v = std::max(value, m_nMinimum);
  v = std::min(v, m_nMaximum);
  if (v <= m_nMinimum || m_nMaximum <= m_nMinimum)
    return bottom;
  if (v == m_nMaximum)
    return top;
  int64_t p = int64_t(top) + int64_t(m_nMaximum - v) * (int64_t(bottom) - top) / int64_t(m_nMaximum - m_nMinimum);
  return int32_t(std::min<int64_t>(p, bottom));
}

// Inverse of RangeToPixel, clamping the pixel to the area: with the numbers above, y=85 gives 0 +
// 25*200/100 = 50. The top returns the maximum; the bottom, or an empty range, returns the
// minimum.
uint32_t CQorMeterBar::PixelToRange(int32_t pixel) const {
  int32_t top, bottom;
  GetPixelRange(top, bottom);
  int32_t p = std::min(std::max(pixel, top), bottom);
  if (p == top && p != bottom)
    return std::max(m_nMaximum, m_nMinimum);
  if (p == bottom || m_nMaximum <= m_nMinimum)
    return m_nMinimum;
  uint64_t v = m_nMinimum + uint64_t(uint32_t(bottom - p)) * (m_nMaximum - m_nMinimum) / uint32_t(bottom - top);
  return uint32_t(std::min<uint64_t>(v, m_nMaximum));
}

// Lights LEDs in proportion to the level: 10 LEDs over 0..100 at level 35 gives 350/100 = 3.
// Levels at or below the minimum light none, and the result is capped at the LED count. With an
// empty range, any level above the minimum lights all.
uint32_t CQorMeterBar::LitLedCount() const {
  uint32_t count = uint32_t(m_ledRects.size());
  if (m_nMaximum <= m_nMinimum)
    return m_nMeterLevel > m_nMinimum ? count : 0;
  uint64_t num = m_nMeterLevel > m_nMinimum ? uint64_t(m_nMeterLevel - m_nMinimum) * count : 0;
  return uint32_t(std::min<uint64_t>(num / (m_nMaximum - m_nMinimum), count));
}

// The level is not clamped. A repaint is requested only when the lit count differs from what
// NotifyPaint last drew.
void CQorMeterBar::SetMeterLevel(uint32_t level) {
  if (level == m_nMeterLevel)
    return;
  m_nMeterLevel = level;
  if (LitLedCount() != m_nLitPainted)
    Repaint();
}

void CQorMeterBar::SetTrianglePosition(uint32_t value, bool notify) {
  // The early exit compares the unclamped value, so a value that clamps to the current position
  // still notifies and repaints.
  if (value == m_nTriangleValue)
    return;
  value = std::min(std::max(value, m_nMinimum), std::max(m_nMaximum, m_nMinimum));
  m_nTriangleValue = value;
  m_triangle.y = RangeToPixel(value);
  if (notify)
    m_pSink->NotifyEvent(m_nID, value);
  Repaint();
}

// A page is 5% of the span, truncated: 0..1000 gives 50, but spans under 20 give 0, so paging then
// only re-sends the current value.
uint32_t CQorMeterBar::PageStep() const {
  return m_nMaximum > m_nMinimum ? uint32_t(double(m_nMaximum - m_nMinimum) * 0.05) : 0;
}

void CQorMeterBar::PageUp() {
  uint32_t step = PageStep();
  // Summed in 64 bits so a value near the 32-bit limit cannot wrap before the cap.
  uint64_t v = uint64_t(m_nTriangleValue) + step;
  m_nTriangleValue = uint32_t(std::min<uint64_t>(v, std::max(m_nMaximum, m_nMinimum)));
  m_pSink->NotifyEvent(m_nID, m_nTriangleValue);
  m_triangle.y = RangeToPixel(m_nTriangleValue);
  Repaint();
}

void CQorMeterBar::PageDown() {
  uint32_t step = PageStep();
  // Lands on the minimum when a full step would pass it.
  if (uint64_t(m_nTriangleValue) < uint64_t(m_nMinimum) + step)
    m_nTriangleValue = m_nMinimum;
  else
    m_nTriangleValue -= step;
  m_pSink->NotifyEvent(m_nID, m_nTriangleValue);
  m_triangle.y = RangeToPixel(m_nTriangleValue);
  Repaint();
}

void CQorMeterBar::Repaint() {
  if (!m_bVisible || !m_pSink)
    return;
  m_pSink->NotifyRepaintArea(m_area, m_hWnd);
  // The triangle is repainted separately at its offset position, since the offset can place it
  // outside the area.
  if (m_hTriangleBitmap) {
    CQorRectangle t = m_triangle;
    m_pSink->NotifyRepaintArea(QorMove(t, m_nOffsetX, m_nOffsetY), nullptr);
  }
}

// A hit on the triangle starts a drag and records where in it the pointer grabbed, so the triangle
// does not jump. A click elsewhere in the area moves the triangle straight to that value and
// notifies.
bool CQorMeterBar::NotifyMouseButtonDown(POINT &p) {
  if (m_bDragging || !m_bTriangleEnabled)
    return false;
  CQorRectangle t = m_triangle;
  QorMove(t, m_nOffsetX, m_nOffsetY);
  if (QorContains(t, p)) {
    m_nDragOffset = int32_t(p.y - m_nOffsetY - m_triangle.y);
    m_bDragging = true;
    NotifyMouseMove(p);
    return true;
  }
  if (QorContains(m_area, p)) {
    SetTrianglePosition(PixelToRange(int32_t(p.y)), true);
    return true;
  }
  return false;
}

void CQorMeterBar::NotifyMouseMove(POINT &p) {
  if (!m_bDragging)
    return;
  int32_t top, bottom;
  GetPixelRange(top, bottom);
  // Removing the grab and draw offsets turns the pointer y back into a triangle y. It is clamped
  // to the area, converted to a value and sent on every move.
  int64_t y = int64_t(p.y) - m_nDragOffset - m_nOffsetY;
  y = std::min<int64_t>(std::max<int64_t>(y, top), bottom);
  m_triangle.y = int32_t(y);
  m_nTriangleValue = PixelToRange(int32_t(y));
  m_pSink->NotifyEvent(m_nID, m_nTriangleValue);
  Repaint();
}

bool CQorMeterBar::NotifyMouseButtonUp(POINT &p) {
  if (!m_bDragging)
    return false;
  // The final position is applied before the drag ends, since NotifyMouseMove ignores input once
  // m_bDragging is false.
  NotifyMouseMove(p);
  m_bDragging = false;
  return true;
}

bool CQorMeterBar::PageKey(uint32_t key, uint32_t mode) {
  // Keys are ignored during a drag. Page-up is tested first, so a key bound both ways only pages
  // up.
  if (m_bDragging)
    return false;
  if (m_bPageUp && key == m_nPageUpKey && m_nPageUpMode == mode) {
    PageUp();
    return true;
  }
  if (m_bPageDown && key == m_nPageDownKey && m_nPageDownMode == mode) {
    PageDown();
    return true;
  }
  return false;
}

bool CQorMeterBar::NotifyChar(uint32_t ch) { return PageKey(ch, 1); }

bool CQorMeterBar::NotifyVirtualKeyDown(uint32_t key, uint32_t) { return PageKey(key, 0); }

void CQorMeterBar::NotifyPaint(HDC dc, HDC bitmapDC) {
  if (!bitmapDC || !m_bVisible)
    return;
  // Recording the lit count lets SetMeterLevel skip repaints that would not change it.
  uint32_t n = LitLedCount();
  m_nLitPainted = n;
  // Stops at the shortest of the four vectors.
  for (uint32_t i = 0; i < n && i < m_ledRects.size() && i < m_ledIcons.size() && i < m_ledBitmaps.size() &&
                       i < m_ledMasks.size();
       ++i) {
    const CQorRectangle &r = m_ledRects[i];
    QorPaintBitmapUsingIconOrOptionalBitmapMask(dc, bitmapDC, m_ledIcons[i], m_ledBitmaps[i], m_ledMasks[i], r.x,
                                                r.y, r.width, r.height);
  }
  // The triangle is drawn last, over the LEDs, at its offset position.
  if (m_bTriangleEnabled)
    QorPaintBitmapUsingIconOrOptionalBitmapMask(dc, bitmapDC, m_hTriangleIcon, m_hTriangleBitmap, m_hTriangleMask,
                                                m_triangle.x + m_nOffsetX, m_triangle.y + m_nOffsetY,
                                                m_triangle.width, m_triangle.height);
}

CVsString CQorMeterBar::RequestGetToolTipTextUnder(POINT &p) {
  return QorContains(m_area, p) ? m_sToolTip : CVsString();
}

// ---- Slider --------------------------------------------------------------------------------

CQorScrollBar::CQorScrollBar(IQorUIElementSink *sink, HWND window, uint32_t id) {
  m_hKnobIcon = nullptr;
  m_hKnobBitmap = m_hKnobMask = nullptr;
  Init();
  m_pSink = sink;
  m_hWnd = window;
  m_nID = id;
}

// Starts vertical with an empty range; Setup decides the orientation.
void CQorScrollBar::Init() {
  m_pSink = nullptr;
  m_hWnd = nullptr;
  m_area = m_knob = CQorRectangle();
  m_sToolTip = CVsString();
  m_nValue = m_nID = 0;
  m_bDragging = false;
  m_nDragOffset = 0;
  m_bPageUp = m_bPageDown = false;
  m_nPageUpMode = m_nPageDownMode = 1;
  m_nPageUpKey = m_nPageDownKey = 0;
  m_hKnobIcon = nullptr;
  m_hKnobBitmap = m_hKnobMask = nullptr;
  m_nMaximum = m_nMinimum = 0;
  m_bVertical = true;
}

void CQorScrollBar::DeleteBitmapObjects() {
  DestroyIcon(m_hKnobIcon);
  DeleteObject(m_hKnobBitmap);
  DeleteObject(m_hKnobMask);
  m_hKnobIcon = nullptr;
  m_hKnobBitmap = m_hKnobMask = nullptr;
}

// The value starts at the maximum, but the knob keeps the rectangle passed in until
// SetSliderPosition or input moves it. Setup only ever switches to horizontal, so a slider made
// horizontal stays so.
void CQorScrollBar::Setup(const CQorRectangle &area, const CQorRectangle &knob, HBITMAP knobBitmap,
                          HBITMAP knobMask, uint32_t minimum, uint32_t maximum) {
  m_area = area;
  m_knob = knob;
  // Frees any previous knob handles before the new ones are stored.
  DeleteBitmapObjects();
  m_hKnobIcon = QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(knobBitmap, knobMask);
  m_hKnobBitmap = knobBitmap;
  m_hKnobMask = knobMask;
  m_nMinimum = minimum;
  m_nMaximum = maximum;
  m_nValue = maximum;
  if (area.width > area.height)
    m_bVertical = false;
}

void CQorScrollBar::AssignPageUpKey(uint32_t key, uint32_t keyMode) {
  m_bPageUp = true;
  m_nPageUpKey = key;
  m_nPageUpMode = keyMode;
}

void CQorScrollBar::AssignPageDownKey(uint32_t key, uint32_t keyMode) {
  m_bPageDown = true;
  m_nPageDownKey = key;
  m_nPageDownMode = keyMode;
}

void CQorScrollBar::GetPixelRange(int32_t &low, int32_t &high) const {
  if (m_bVertical) {
    low = m_area.y;
    // The knob's leading edge travels between low and high; subtracting the knob size keeps the
    // knob inside the area.
    high = m_area.y + m_area.height - m_knob.height;
  } else {
    low = m_area.x;
    high = m_area.x + m_area.width - m_knob.width;
  }
}

// Vertical sliders put the maximum at the top; horizontal ones put the minimum at the left.
// Example: vertical, area y=0, height 110, knob height 10, range 0..50 gives low 0 and high 100,
// so pixel 40 maps to 50 - 50*40/100 = 30. An empty range returns the minimum inside the track.
uint32_t CQorScrollBar::PixelToRange(int32_t pixel) const {
  int32_t low, high;
  GetPixelRange(low, high);
  uint32_t lowValue = m_bVertical ? m_nMaximum : m_nMinimum, highValue = m_bVertical ? m_nMinimum : m_nMaximum;
  if (pixel <= low)
    return lowValue;
  if (pixel >= high || m_nMaximum <= m_nMinimum)
    return pixel >= high ? highValue : m_nMinimum;
  uint64_t t = uint64_t(m_nMaximum - m_nMinimum) * uint32_t(pixel - low) / uint32_t(high - low);
  return m_bVertical ? uint32_t(m_nMaximum - t) : uint32_t(m_nMinimum + t);
}

// Inverse of PixelToRange: with the same numbers, 30 gives 100 - 100*30/50 = 40. When the knob
// fills the area, leaving no span, the knob sits at low.
int32_t CQorScrollBar::RangeToPixel(uint32_t value) const {
  int32_t low, high;
  GetPixelRange(low, high);
  if (value <= m_nMinimum)
    return m_bVertical ? high : low;
  if (value >= m_nMaximum)
    return m_bVertical ? low : high;
  int64_t span = int64_t(high) - low;
  if (span <= 0)
    return low;
  int64_t t = span * int64_t(value - m_nMinimum) / int64_t(m_nMaximum - m_nMinimum);
  return int32_t(m_bVertical ? high - t : low + t);
}

// Only the axis of travel moves; the other coordinate keeps its Setup value.
void CQorScrollBar::MoveKnobTo(int32_t pixel) {
  if (m_bVertical)
    m_knob.y = pixel;
  else
    m_knob.x = pixel;
}

// Unlike the meter, always stores, moves the knob and repaints, even for the current value.
void CQorScrollBar::SetSliderPosition(uint32_t value, bool notify) {
  value = std::min(std::max(value, m_nMinimum), std::max(m_nMaximum, m_nMinimum));
  m_nValue = value;
  MoveKnobTo(RangeToPixel(value));
  if (notify)
    m_pSink->NotifyEvent(m_nID, value);
  Repaint();
}

uint32_t CQorScrollBar::PageStep() const {
  return m_nMaximum > m_nMinimum ? uint32_t(double(m_nMaximum - m_nMinimum) * 0.05) : 0;
}

void CQorScrollBar::PageUp() {
  // Same 5% step as the meter. On a vertical slider, a rising value moves the knob up.
  uint64_t v = uint64_t(m_nValue) + PageStep();
  m_nValue = uint32_t(std::min<uint64_t>(v, std::max(m_nMaximum, m_nMinimum)));
  m_pSink->NotifyEvent(m_nID, m_nValue);
  MoveKnobTo(RangeToPixel(m_nValue));
  Repaint();
}

void CQorScrollBar::PageDown() {
  uint32_t step = PageStep();
  if (uint64_t(m_nValue) < uint64_t(m_nMinimum) + step)
    m_nValue = m_nMinimum;
  else
    m_nValue -= step;
  m_pSink->NotifyEvent(m_nID, m_nValue);
  MoveKnobTo(RangeToPixel(m_nValue));
  Repaint();
}

void CQorScrollBar::Repaint() {
  if (m_pSink)
    m_pSink->NotifyRepaintArea(m_area, m_hWnd);
}

// A click on the knob starts a drag. A click elsewhere in the track pages toward that side: above
// a vertical knob, or right of a horizontal one, pages toward the maximum.
bool CQorScrollBar::NotifyMouseButtonDown(POINT &p) {
  if (m_bDragging || !QorContains(m_area, p))
    return false;
  if (QorContains(m_knob, p)) {
    m_nDragOffset = int32_t(m_bVertical ? p.y - m_knob.y : p.x - m_knob.x);
    m_bDragging = true;
    NotifyMouseMove(p);
  } else if (m_bVertical ? p.y < m_knob.y : m_knob.x < p.x) {
    PageUp();
  } else {
    PageDown();
  }
  return true;
}

void CQorScrollBar::NotifyMouseMove(POINT &p) {
  if (!m_bDragging)
    return;
  int32_t low, high;
  GetPixelRange(low, high);
  // The grab offset keeps the pointer over the same knob pixel. The position is clamped to the
  // track, then converted and sent on every move.
  int64_t pos = int64_t(m_bVertical ? p.y : p.x) - m_nDragOffset;
  pos = std::min<int64_t>(pos, high);
  pos = std::max<int64_t>(pos, low);
  MoveKnobTo(int32_t(pos));
  m_nValue = PixelToRange(int32_t(pos));
  m_pSink->NotifyEvent(m_nID, m_nValue);
  Repaint();
}

bool CQorScrollBar::NotifyMouseButtonUp(POINT &p) {
  if (!m_bDragging)
    return false;
  // Applies the release point before clearing m_bDragging, since NotifyMouseMove ignores input
  // afterwards.
  NotifyMouseMove(p);
  m_bDragging = false;
  return true;
}

bool CQorScrollBar::NotifyChar(uint32_t ch) {
  if (m_bDragging)
    return false;
  // Mode 1 bindings consume matching characters. A key bound both ways only pages up.
  if (m_bPageUp && ch == m_nPageUpKey && m_nPageUpMode == 1) {
    PageUp();
    return true;
  }
  if (m_bPageDown && ch == m_nPageDownKey && m_nPageDownMode == 1) {
    PageDown();
    return true;
  }
  return false;
}

bool CQorScrollBar::NotifyVirtualKeyDown(uint32_t key, uint32_t) {
  // Pages, but lets the caller offer the key to the other elements too.
  if (m_bDragging)
    return false;
  if (m_bPageUp && key == m_nPageUpKey && m_nPageUpMode == 0)
    PageUp();
  else if (m_bPageDown && key == m_nPageDownKey && m_nPageDownMode == 0)
    PageDown();
  return false;
}

// Copies the knob bitmap opaquely into the knob rectangle. Nothing is drawn without a knob bitmap.
void CQorScrollBar::NotifyPaint(HDC dc, HDC bitmapDC) {
  if (!m_hKnobBitmap || !bitmapDC)
    return;
  HGDIOBJ old = SelectObject(bitmapDC, m_hKnobBitmap);
  BitBlt(dc, m_knob.x, m_knob.y, m_knob.width, m_knob.height, bitmapDC, 0, 0, SRCCOPY);
  if (old)
    SelectObject(bitmapDC, old);
}

CVsString CQorScrollBar::RequestGetToolTipTextUnder(POINT &p) {
  return QorContains(m_area, p) ? m_sToolTip : CVsString();
}

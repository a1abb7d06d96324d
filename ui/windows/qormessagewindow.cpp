/*
 * Shows queued server messages one at a time in a topmost, skinned tool window whose outline is
 * cut from a shape bitmap. It has question, minimise and close buttons and a clickable message
 * area. CreateWindowAndClass makes the window; its create message, passed to OnMessage, sets the
 * handle and loads the skin and buttons. OnTick, scheduled through NextTickDue, starts periodic
 * message checks, places and shows the queue head, asks a category question once, and retires the
 * head after its display time. Button events come back through NotifyEvent. Mouse messages drive
 * buttons, tooltips and dragging, and painting composes everything off screen before one copy.
 */
#include "ui/windows/qormessagewindow.h"

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "portability/resource.h"
#include "portability/text.h"
#include "portability/window.h"

#include <cstring>
#include <string>

const char CQorMessageWindow::kClassName[] = "MESSAGEWINDOWQorSIPClientWndProcClass";

namespace {

constexpr UINT kEraseBackground = 0x0014u;
// Swapped by the minimise button, from tool window to app window.
constexpr DWORD kToolWindow = 0x80u, kAppWindow = 0x40000u;

// A zero picture or mask means none, so the message area row has neither and acts only through its
// rectangle.
struct TButtonRow {
  uint32_t id;
  const char *section;
  uint32_t normal, pressed, mask;
};
const TButtonRow kButtons[4] = {{64, "message_window_question", 243, 242, 459},
                                {65, "message_window_minimize", 245, 244, 458},
                                {66, "message_window_close", 248, 247, 457},
                                {67, "message_window_message_area", 0, 0, 0}};

// The caller owns the returned font; a non-zero Bold setting gives weight 700.
HFONT FontOf(const char *section) {
  std::string s = section;
  CVsString face = QorGetIniString((s + ":FontFace").c_str(), "Arial");
  DWORD size = QorGetIniDWORD((s + ":FontSize").c_str(), 12);
  DWORD bold = QorGetIniDWORD((s + ":Bold").c_str(), 0);
  DWORD italic = QorGetIniDWORD((s + ":Italic").c_str(), 0);
  return CreateFont(int(size), 0, 0, 0, bold ? 700 : 0, italic ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, face.SafeGetStr());
}

void DeleteAndClear(HANDLE &object) {
  if (object)
    DeleteObject(object);
  object = nullptr;
}

// Stays all zero when the desktop rectangle cannot be read.
RECT Desktop() {
  RECT r{0, 0, 0, 0};
  GetWindowRect(GetDesktopWindow(), &r);
  return r;
}

// False for a null or unreadable bitmap and for a non-positive size; width and height may be
// written even then.
bool SizeOf(HBITMAP bitmap, int &width, int &height) {
  BITMAP info{};
  if (!bitmap || !GetObject(bitmap, sizeof info, &info))
    return false;
  width = info.bmWidth;
  height = info.bmHeight;
  return width > 0 && height > 0;
}

// The picture at the window's size: the skin's own when it fits, else a
// scaled copy (the caller deletes a copy, never the original).
HBITMAP AtSize(HBITMAP bitmap, int width, int height, bool &copied) {
  copied = false;
  int w = 0, h = 0;
  // The original comes back when it already fits, cannot be measured, or no copy could be made;
  // copied is true only for a new bitmap.
  if (!SizeOf(bitmap, w, h) || (w == width && h == height))
    return bitmap;
  HDC source = CreateCompatibleDC(nullptr), target = CreateCompatibleDC(nullptr);
  HBITMAP copy = source && target ? CreateCompatibleBitmap(target, width, height) : nullptr;
  if (copy) {
    // The old selections go back before the DCs are deleted, so neither bitmap stays selected into
    // a deleted DC.
    HGDIOBJ oldSource = SelectObject(source, bitmap);
    HGDIOBJ oldTarget = SelectObject(target, copy);
    StretchBlt(target, 0, 0, width, height, source, 0, 0, w, h, SRCCOPY);
    SelectObject(source, oldSource);
    SelectObject(target, oldTarget);
    copied = true;
  }
  if (source)
    DeleteDC(source);
  if (target)
    DeleteDC(target);
  return copy ? copy : bitmap;
}

}  // namespace

CQorMessageWindow::CQorMessageWindow(IQorWindowsHost *host) : m_pHost(host) {}

// Frees the skin objects, buttons and font; the window itself is not destroyed here.
CQorMessageWindow::~CQorMessageWindow() {
  UnloadUserInterface();
  DeleteButtons();
  DeleteAndClear(m_hFont);
}

void CQorMessageWindow::DeleteButtons() {
  for (CQorButton *&b : m_pButtons) {
    delete b;
    b = nullptr;
  }
}

void CQorMessageWindow::LoadStaticSettings() {
  DeleteAndClear(m_hFont);
  m_hFont = FontOf("message_window_message_area");
  // In seconds, default 3600; NextTickDue and OnTick scale it to the millisecond tick times.
  m_nCheckInterval = QorGetIniDWORD("message_window_settings:CheckForMessagesEveryInSeconds", 3600);
}

void CQorMessageWindow::CreateWindowAndClass() {
  // Nothing is created in headless mode, so every method that checks m_hWindow stays idle.
  if (m_hWindow || m_pHost->IsHeadless())
    return;
  HINSTANCE instance = m_pHost->GetInstance();
  WNDCLASS wc{};
  wc.style = 3;
  wc.lpfnWndProc = m_pHost->GetWindowProc(2);
  wc.hInstance = instance;
  wc.hIcon = LoadIcon(instance, MAKEINTRESOURCE(101));
  wc.hCursor = LoadCursor(nullptr, MAKEINTRESOURCE(0x7F00));
  wc.hbrBackground = HBRUSH(intptr_t(6));
  wc.lpszClassName = kClassName;
  m_bClassRegistered = RegisterClass(&wc) != 0;
  if (wc.hIcon)
    DestroyIcon(wc.hIcon);
  // The 32 by 32 size only serves until Place sets the real size and position when a message is
  // shown.
  HWND window = CreateWindowEx(WS_EX_TOPMOST | kToolWindow, kClassName, "", 0x80000000u, CW_USEDEFAULT,
                               CW_USEDEFAULT, 32, 32, nullptr, nullptr, instance, m_pHost->GetCreationParameter());
  if (window)
    m_hWindow = window;
}

// Destroying the window sends the destroy message, which unloads the skin; the second unload finds
// every handle already cleared. The buttons remain until the next load or the destructor.
void CQorMessageWindow::DestroyWindowAndClass() {
  if (m_hWindow) {
    HWND window = m_hWindow;
    DestroyWindow(window);
  }
  m_hWindow = nullptr;
  m_bDragging = false;
  UnloadUserInterface();
  DeleteAndClear(m_hFont);
  if (m_bClassRegistered)
    UnregisterClass(kClassName, m_pHost->GetInstance());
  m_bClassRegistered = false;
}

void CQorMessageWindow::LoadUserInterface() {
  UnloadUserInterface();
  HINSTANCE instance = m_pHost->GetInstance();
  m_hBackground = LoadBitmap(instance, MAKEINTRESOURCE(225));
  m_hShape = LoadBitmap(instance, MAKEINTRESOURCE(224));
  m_cTransparent = QorGetIniColour("message_window", 0);
  m_rect = QorGetIniRectangle("message_window");
  RECT desktop = Desktop();
  // Size is capped to the desktop, or to 4096 when that is unknown, and non-positive values become
  // 202 by 201. A stored width of 5000 on a desktop 1920 wide becomes 1920.
  int32_t maxWidth = desktop.right > 0 ? desktop.right : 4096, maxHeight = desktop.bottom > 0 ? desktop.bottom : 4096;
  if (m_rect.width <= 0 || m_rect.width > maxWidth)
    m_rect.width = m_rect.width <= 0 ? 202 : maxWidth;
  if (m_rect.height <= 0 || m_rect.height > maxHeight)
    m_rect.height = m_rect.height <= 0 ? 201 : maxHeight;
  m_area = QorGetIniRectangle("message_window_message_area");
  m_cText = QorGetIniColour("message_window_message_area", 0);
  m_hHand = LoadCursor(instance, MAKEINTRESOURCE(226));
  m_hArrow = LoadCursor(nullptr, MAKEINTRESOURCE(0x7F00));
  // Buttons are rebuilt on every load and bound to m_hWindow, which the create message sets before
  // calling here.
  DeleteButtons();
  for (int i = 0; i < 4; ++i) {
    const TButtonRow &row = kButtons[i];
    std::string s = row.section;
    CQorHotSpotBitmapMask *mask = row.mask ? m_pHost->MakeHotSpotBitmapMask(instance, row.mask) : nullptr;
    CQorButton *button = new CQorButton(m_pHost->GetElementSink(), m_hWindow, row.id, mask, CQorButton::eButtonPush,
                                        CQorButton::eKeyVirtual, true);
    button->SetArea(QorGetIniRectangle(row.section));
    // A state's picture loads only when the row has a resource and the matching Paint setting is
    // not 0.
    bool normal = row.normal && QorGetIniDWORD((s + ":PaintNormalState").c_str(), 1) != 0;
    bool pressed = row.pressed && QorGetIniDWORD((s + ":PaintPressedState").c_str(), 1) != 0;
    if (normal || pressed)
      button->AddButtonImages(normal ? LoadBitmap(instance, MAKEINTRESOURCE(row.normal)) : nullptr,
                              pressed ? LoadBitmap(instance, MAKEINTRESOURCE(row.pressed)) : nullptr, nullptr, nullptr,
                              0);
    button->SetToolTip(QorGetIniString((s + ":ToolTip").c_str(), ""), CVsString());
    m_pButtons[i] = button;
  }
  // The window is cut from the shape picture, stretched when the skin's
  // picture is not the window's size.
  bool copied = false;
  HBITMAP shape = AtSize(m_hShape, m_rect.width, m_rect.height, copied);
  // Pixels of the transparent colour fall outside the region, giving the window its outline.
  m_hRegion = shape ? CreateRgnFromBitmap(shape, m_cTransparent) : nullptr;
  if (copied)
    DeleteObject(shape);
  // On the first load, from the create message, both the region and the window exist.
  if (m_hRegion && m_hWindow)
    SetWindowRgn(m_hWindow, m_hRegion, TRUE);
}

void CQorMessageWindow::UnloadUserInterface() {
  DeleteAndClear(m_hBackground);
  DeleteAndClear(m_hShape);
  DeleteAndClear(m_hRegion);
}

// Headless instances drop replies; Add's count is not used.
void CQorMessageWindow::NotifyMessagesAvailable(const char *text, bool front) {
  if (m_pHost->IsHeadless())
    return;
  m_queue.Add(text, front);
}

// A stored origin of 0,0 means the desktop's bottom-right corner. Any other origin is pulled back
// when it would reach the right or bottom edge, then held at 0 or more. On a 1920 by 1080 desktop
// with size 202 by 201, 0,0 gives 1718,879.
void CQorMessageWindow::Place() {
  RECT desktop = Desktop();
  int32_t x = m_rect.x, y = m_rect.y;
  if (x == 0 && y == 0) {
    x = desktop.right - m_rect.width;
    y = desktop.bottom - m_rect.height;
  } else {
    if (x + m_rect.width >= desktop.right)
      x = desktop.right - m_rect.width;
    if (y + m_rect.height >= desktop.bottom)
      y = desktop.bottom - m_rect.height;
  }
  if (x < 0)
    x = 0;
  if (y < 0)
    y = 0;
  // Recorded as the drag origin too.
  m_ptOrigin.x = x;
  m_ptOrigin.y = y;
  SetWindowPos(m_hWindow, HWND(intptr_t(-1)), x, y, m_rect.width, m_rect.height, 0x10);
}

void CQorMessageWindow::Hide() {
  if (m_hWindow)
    ShowWindow(m_hWindow, SW_HIDE);
  m_bDragging = false;
}

void CQorMessageWindow::RemoveHead(bool remember) {
  if (m_queue.Empty())
    return;
  if (remember && !m_queue.Head().id.empty())
    CQorMessageQueue::RememberShown(m_queue.Head().id);
  m_queue.PopHead();
}

// A window that was never created gets no ticks. It is due at once with a message queued, before
// the first check or while a button wants ticks; otherwise just past the next check. Last check at
// 5000 ms with 3600 s gives 3605001.
uint64_t CQorMessageWindow::NextTickDue(uint64_t now) const {
  if (!m_hWindow)
    return UINT64_MAX;
  if (!m_queue.Empty() || m_nLastCheck == 0)
    return now;
  for (CQorButton *b : m_pButtons)
    if (b && b->NeedsTick())
      return now;
  return m_nLastCheck + uint64_t(m_nCheckInterval) * 1000u + 1;
}

void CQorMessageWindow::OnTick(uint64_t now) {
  if (!m_hWindow)
    return;
  for (CQorButton *b : m_pButtons)
    if (b)
      b->NotifyTick();
  // The first tick always checks, since m_nLastCheck starts at 0.
  if (m_nLastCheck == 0 || now > m_nLastCheck + uint64_t(m_nCheckInterval) * 1000u) {
    m_pHost->CheckForMessages();
    m_nLastCheck = now;
  }
  if (m_queue.Empty())
    return;
  TQorServerMessage &head = m_queue.Head();
  if (head.shownAt == 0) {
    // A head whose category was declined before is dropped unseen unless forced; it is not
    // remembered as shown.
    if (!head.category.empty() && CQorMessageQueue::CategoryAnswer(head.category) == 1 && !head.force) {
      m_queue.PopHead();
      return;
    }
    Place();
    InvalidateRect(m_hWindow, nullptr, 0);
    ShowWindow(m_hWindow, SW_SHOW);
    // shownAt 0 marks "not shown", so a tick at time 0 is stored as 1.
    head.shownAt = now ? now : 1;
    // The question is skipped while the host is modal, for messages without a category, and once
    // any answer is stored.
    if (m_pHost->IsModal() || head.category.empty() || CQorMessageQueue::CategoryAnswer(head.category) != 0xFFFFFFFFu)
      return;
    std::string category = head.category, text = head.questionText, title = head.questionTitle;
    // Modal for the question's length, so a tick during it passes the check above instead of
    // asking again.
    m_pHost->SetModal(true);
    int answer = m_pHost->AskQuestion(m_hWindow, text.c_str(), title.c_str(), 0x24);
    m_pHost->SetModal(false);
    // Only a real answer is kept: a box that could not ask asks again later.
    if (answer == 6 || answer == 7)
      CQorMessageQueue::StoreCategoryAnswer(category, answer == 7);
    return;
  }
  // Shown at 20000 ms for 10 s, the head is hidden and remembered at the first tick after 30000.
  if (now > head.shownAt + uint64_t(head.displaySeconds) * 1000u) {
    Hide();
    RemoveHead(true);
  }
}

void CQorMessageWindow::NotifyEvent(uint32_t id, uint32_t value) {
  // Only value 1 from a button triggers an action, and only while the host is not closing and the
  // window exists.
  if (value != 1 || m_pHost->IsClosing() || !m_hWindow)
    return;
  switch (id) {
  case kMinimize: {
    Hide();
    LONG_PTR ex = GetWindowLong(m_hWindow, GWL_EXSTYLE);
    // The minimised window is titled with the first non-blank line of the head's text.
    SetWindowLong(m_hWindow, GWL_EXSTYLE, (ex & ~LONG_PTR(kToolWindow)) | LONG_PTR(kAppWindow));
    if (!m_queue.Empty())
      SetWindowText(m_hWindow, QorMessageTitleFromText(m_queue.Head().text).c_str());
    ShowWindow(m_hWindow, SW_MINIMIZE);
    ShowWindow(m_hWindow, SW_SHOW);
    break;
  }
  case kMessageArea:
  case kClose: {
    // A message area click opens the head's link when it has one; both this and close then retire
    // the head as shown.
    if (id == kMessageArea && !m_queue.Empty() && !m_queue.Head().url.empty()) {
      std::string url = m_queue.Head().url;
      m_pHost->OpenServerLink(url.c_str());
    }
    Hide();
    RemoveHead(true);
    break;
  }
  default:
    break;
  }
}

void CQorMessageWindow::NotifyRepaint() {
  if (m_hWindow && IsWindowVisible(m_hWindow) && !m_pHost->IsHeadless())
    InvalidateRect(m_hWindow, nullptr, 0);
}

void CQorMessageWindow::ShowWithApplication(bool show) {
  if (!m_hWindow)
    return;
  // Showing again only restores a head that was already shown; a head not yet shown waits for
  // OnTick.
  if (!show)
    Hide();
  else if (!m_queue.Empty() && m_queue.Head().shownAt != 0)
    ShowWindow(m_hWindow, SW_SHOW);
}

// Background, text and buttons are drawn into the host's staging DC at window size and copied in
// one BitBlt; the misc DC holds each bitmap while it is copied.
void CQorMessageWindow::OnPaint(HWND window) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  if (!dc)
    return;
  int width = m_rect.width, height = m_rect.height;
  HDC staging = m_pHost->GetPaintStagingDC(dc, width, height);
  HDC misc = m_pHost->GetMiscBitmapDC(dc);
  if (staging && misc) {
    if (m_hBackground) {
      int w = 0, h = 0;
      SizeOf(m_hBackground, w, h);
      HGDIOBJ old = SelectObject(misc, m_hBackground);
      if (w == width && h == height)
        BitBlt(staging, 0, 0, width, height, misc, 0, 0, SRCCOPY);
      else
        StretchBlt(staging, 0, 0, width, height, misc, 0, 0, w, h, SRCCOPY);
      SelectObject(misc, old);
    }
    if (!m_queue.Empty() && !m_queue.Head().text.empty()) {
      const TQorServerMessage &m = m_queue.Head();
      HGDIOBJ oldFont = m_hFont ? SelectObject(staging, m_hFont) : nullptr;
      COLORREF oldColour = SetTextColor(staging, m_cText);
      int oldMode = SetBkMode(staging, TRANSPARENT);
      // The area moves by the override position and grows by the override size: area 10,20 at 180
      // by 150 with override 5,0,-10,0 gives 15,20 to 185,170.
      RECT r{m_area.x + m.override.x, m_area.y + m.override.y,
             m_area.x + m.override.x + m_area.width + m.override.width,
             m_area.y + m.override.y + m_area.height + m.override.height};
      // Text outside the window would not show; a rectangle reaching out
      // would not be drawn at all.
      if (r.left < 0)
        r.left = 0;
      if (r.top < 0)
        r.top = 0;
      if (r.right > width)
        r.right = width;
      if (r.bottom > height)
        r.bottom = height;
      // A rectangle clipped to nothing is skipped.
      if (r.right > r.left && r.bottom > r.top)
        DrawText(staging, m.text.c_str(), int(m.text.size()), &r, m.drawStyle);
      SetBkMode(staging, oldMode);
      SetTextColor(staging, oldColour);
      if (oldFont)
        SelectObject(staging, oldFont);
    }
    // Buttons paint last, so they lie over the text.
    for (CQorButton *b : m_pButtons)
      if (b)
        b->NotifyPaint(staging, misc);
    BitBlt(dc, 0, 0, width, height, staging, 0, 0, SRCCOPY);
  }
  EndPaint(window, &ps);
}

void CQorMessageWindow::OnMouse(UINT message, POINT p) {
  if (m_pHost->IsClosing())
    return;
  if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) {
    // Buttons get the press first; one outside them but inside the window starts a drag, with
    // capture so moves off the window still arrive.
    for (CQorButton *b : m_pButtons)
      if (b && b->NotifyMouseButtonDown(p))
        return;
    CQorRectangle inside{0, 0, m_rect.width, m_rect.height};
    if (QorContains(inside, p)) {
      m_bDragging = true;
      GetCursorPos(&m_ptGrab);
      RECT r{};
      if (GetWindowRect(m_hWindow, &r)) {
        m_ptOrigin.x = r.left;
        m_ptOrigin.y = r.top;
      }
      SetCapture(m_hWindow);
    }
    return;
  }
  if (message == WM_LBUTTONUP) {
    if (m_bDragging) {
      m_bDragging = false;
      ReleaseCapture();
      // A release that ends a drag saves the new origin, and the buttons get no release.
      QorSetIniDWORD("message_window:x", DWORD(m_rect.x), false);
      QorSetIniDWORD("message_window:y", DWORD(m_rect.y), false);
      return;
    }
    for (CQorButton *b : m_pButtons)
      if (b && b->NotifyMouseButtonUp(p))
        return;
    return;
  }
  if (message != WM_MOUSEMOVE)
    return;
  if (m_bDragging) {
    POINT now{};
    GetCursorPos(&now);
    // Screen cursor moves are used, not client points, because the window moves under the cursor.
    m_rect.x = m_ptOrigin.x + (now.x - m_ptGrab.x);
    m_rect.y = m_ptOrigin.y + (now.y - m_ptGrab.y);
    SetWindowPos(m_hWindow, nullptr, m_rect.x, m_rect.y, 0, 0, 0x15);
    return;
  }
  for (CQorButton *b : m_pButtons)
    if (b)
      b->NotifyMouseMove(p);
  // Hand over the message area, arrow elsewhere.
  SetCursor(QorContains(m_area, p) ? m_hHand : m_hArrow);
  std::string tip;
  // With several buttons under the point, the last one with a tip wins; the text is only stored in
  // m_sToolTip.
  for (CQorButton *b : m_pButtons) {
    if (!b)
      continue;
    CVsString t = b->RequestGetToolTipTextUnder(p);
    if (!t.IsEmpty())
      tip = t.SafeGetStr();
  }
  if (tip != m_sToolTip)
    m_sToolTip = tip;
}

LRESULT CQorMessageWindow::OnMessage(const MSG &msg, bool &passOn) {
  passOn = true;
  // Handled before the shutdown check, so the skin is freed however the window goes.
  if (msg.message == WM_DESTROY) {
    passOn = false;
    // The region is detached before UnloadUserInterface deletes m_hRegion.
    if (m_hRegion && msg.hwnd)
      SetWindowRgn(msg.hwnd, nullptr, FALSE);
    UnloadUserInterface();
    return 0;
  }
  if (m_pHost->IsShuttingDown())
    return 0;
  switch (msg.message) {
  case WM_CREATE:
    m_hWindow = msg.hwnd;
    LoadUserInterface();
    break;
  case WM_PAINT:
    OnPaint(msg.hwnd);
    break;
  // Erasing is consumed; OnPaint covers the whole window.
  case kEraseBackground:
    break;
  case WM_MOUSEMOVE:
  case WM_LBUTTONDOWN:
  case WM_LBUTTONUP:
  case WM_LBUTTONDBLCLK: {
    POINT p;
    // Signed 16-bit halves, so points left of or above the window during capture come out
    // negative.
    p.x = int16_t(msg.lParam & 0xFFFF);
    p.y = int16_t((msg.lParam >> 16) & 0xFFFF);
    OnMouse(msg.message, p);
    break;
  }
  default:
    return 0;
  }
  passOn = false;
  return 0;
}

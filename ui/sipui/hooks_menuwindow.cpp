// The phone window's side of the menu window: it makes the window the text
// menus run in, routes its messages, shows and hides it with the phone's menu
// and address buttons, and answers what the window needs of the phone (its
// flags, the title buttons' events, the menu handler's input and drawing).
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "ui/menuhandler/qormenuhandler.h"
#include "ui/menus/qormenuskin.h"
#include "ui/menuwindow/qormenuwindow.h"
#include "ui/qorsipui.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

LRESULT MenuWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return QorDoWndProc(hwnd, message, wParam, lParam, 3);
}

bool TraceDisplay() {
  static const bool on = [] {
    const char *v = getenv("FENWA_TRACE_DISPLAY");
    return v && *v && *v != '0';
  }();
  return on;
}

}  // namespace

class CQorSIPUI::CMenuWindowHost : public IQorMenuWindowHost, public IQorUIElementSink {
 public:
  explicit CMenuWindowHost(CQorSIPUI &ui) : m_ui(ui) {}
  virtual ~CMenuWindowHost() = default;

  bool IsMenuWindowHostClosing() override { return m_ui.m_bClosing; }
  bool IsMenuWindowHostShuttingDown() override { return m_ui.m_bShuttingDown; }
  bool IsRunningHeadless() override { return QorIsRunningHeadless(); }
  bool UseAlternativeColour() override { return m_ui.m_bUseAlternativeColour; }
  IQorUIElementSink *GetMenuWindowElementSink() override { return this; }
  CQorHotSpotBitmapMask *MakeMenuWindowHotSpotMask(uint32_t resource) override {
    return m_ui.MakeHotSpotBitmapMask(m_ui.GetHinstance(), resource);
  }
  void ReleaseMenuWindowButtons() override {
    for (uint32_t id : {21u, 22u})
      if (CQorButton *b = m_ui.GetButton(id))
        b->SetDown(false, false);
    m_ui.SetDialButtonState();
  }
  void ChangeMenuWindowToolTip(const std::string &oldText, const std::string &newText) override {
    m_ui.ChangeOrRemoveToolTip(m_ui.m_hMenuToolTipWindow, oldText.c_str(), newText.c_str());
  }
  CQorRootMenu2 *GetMenuWindowRootMenu() override { return Root(); }

  // The root sees every message first: its timer and the edit box colours.
  // Keys and clicks reach it once, through the handler's forwards below.
  LRESULT NotifyMenuHandlerParentWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool &passOn) override {
    CQorRootMenu2 *root = Root();
    return root ? root->NotifyParentWindowMessage(message, wParam, lParam, passOn) : 0;
  }
  void NotifyMenuHandlerPaint(HDC dc, HDC dc2) override {
    if (!Handler())
      return;
    Handler()->NotifyMenuHandlerPaint(dc, dc2);
    Trace();
  }
  bool NotifyMenuHandlerMouseButtonDown(int x, int y) override {
    return Handler() && Handler()->NotifyMenuHandlerMouseButtonDown(x, y);
  }
  bool NotifyMenuHandlerMouseButtonUp(int x, int y) override {
    return Handler() && Handler()->NotifyMenuHandlerMouseButtonUp(x, y);
  }
  void NotifyMenuHandlerMouseMove(int x, int y) override {
    if (Handler())
      Handler()->NotifyMenuHandlerMouseMove(x, y);
  }
  bool NotifyMenuHandlerMouseDoubleClick(int x, int y) override {
    return Handler() && Handler()->NotifyMenuHandlerMouseDoubleClick(x, y);
  }
  bool NotifyMenuHandlerMouseWheel(WPARAM wParam, int x, int y) override {
    return Handler() && Handler()->NotifyMenuHandlerMouseWheel(wParam, x, y);
  }
  bool NotifyMenuHandlerVirtualKeyDown(UINT key, DWORD flags) override {
    return Handler() && Handler()->NotifyMenuHandlerVirtualKeyDown(key, flags);
  }
  bool NotifyMenuHandlerVirtualKeyUp(UINT key, DWORD flags) override {
    return Handler() && Handler()->NotifyMenuHandlerVirtualKeyUp(key, flags);
  }
  bool NotifyMenuHandlerChar(UINT ch) override { return Handler() && Handler()->NotifyMenuHandlerChar(ch); }
  // Coming back to the window gives an open edit box the keyboard again.
  void NotifyMenuHandlerWindowActivate(UINT state, bool minimized, HWND other) override {
    if (Handler() && Handler()->IsMenuLoaded())
      Root()->NotifyWindowActivate(state, minimized, other);
  }

  // The title buttons' sink: help goes through the phone's own events (it
  // opens "question:href"), minimize and close come back to the window.
  void NotifyRepaint(HWND, bool) override { m_ui.NotifyMenuWindowRepaint(); }
  void NotifyRepaintArea(CQorRectangle, HWND) override { m_ui.NotifyMenuWindowRepaint(); }
  void NotifyEvent(uint32_t id, uint32_t value) override { m_ui.NotifyEvent(id, value); }
  HCURSOR RequestHyperlinkCursor(uint32_t id) override { return m_ui.RequestHyperlinkCursor(id); }

 private:
  CQorMenuHandler *Handler() const { return m_ui.m_pMenuHandler; }
  CQorRootMenu2 *Root() const { return Handler() ? Handler()->GetRootMenu() : nullptr; }

  // With FENWA_TRACE_DISPLAY set, the rows as drawn, one line per change.
  void Trace() {
    if (!TraceDisplay() || !Root())
      return;
    std::string text = Root()->RenderText(), line;
    for (char c : text)
      line += c == '\n' ? '|' : c;
    if (line == m_sLastTrace)
      return;
    m_sLastTrace = line;
    fprintf(stderr, "fenwa: menu %s\n", line.c_str());
  }

  CQorSIPUI &m_ui;
  std::string m_sLastTrace;
};

CQorSIPUI::TMenuWindowHolder::~TMenuWindowHolder() {
  CQorMenuWindow *w = window;
  window = nullptr;
  delete w;
  delete host;
}

CQorMenuWindow *CQorSIPUI::MenuWindowObject() {
  if (!m_tMenuWindow.window) {
    m_tMenuWindow.host = new CMenuWindowHost(*this);
    m_tMenuWindow.window = new CQorMenuWindow(m_tMenuWindow.host);
  }
  return m_tMenuWindow.window;
}

HWND CQorSIPUI::GetMenuWindowHandle() const {
  return m_tMenuWindow.window ? m_tMenuWindow.window->GetWindow() : nullptr;
}

void CQorSIPUI::LoadMenuWindowStaticSettings() { MenuWindowObject()->LoadMenuWindowStaticSettings(); }

void CQorSIPUI::CreateMenuWindowWindow() {
  if (QorIsRunningHeadless())
    return;
  CQorMenuWindow *w = MenuWindowObject();
  if (!w->CreateMenuWindowWindow(MenuWindowProc, this)) {
    // The phone goes on without it; the menu and address buttons do nothing.
    fprintf(stderr, "fenwa: the menu window could not be made\n");
    return;
  }
  m_hMenuToolTipWindow = CreateToolTipWindow(w->GetWindow());
}

void CQorSIPUI::DestroyMenuWindowWindow() {
  QorDestroyWindow(m_hMenuToolTipWindow);
  if (m_tMenuWindow.window)
    m_tMenuWindow.window->DestroyMenuWindowWindow();
}

LRESULT CQorSIPUI::OnMenuWindowMessage(const MSG &msg, bool &useDefault) {
  if (!m_tMenuWindow.window)
    return 0;
  return m_tMenuWindow.window->OnMenuWindowMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam, useDefault);
}

void CQorSIPUI::OnMenuWindowTick(uint64_t now) {
  if (m_tMenuWindow.window)
    m_tMenuWindow.window->OnMenuWindowTick(now);
}

void CQorSIPUI::NotifyMenuWindowRepaint() {
  if (m_tMenuWindow.window)
    m_tMenuWindow.window->NotifyMenuWindowRepaint();
}

void CQorSIPUI::NotifyMenuWindowEvent(uint32_t id, uint32_t value) {
  if (m_tMenuWindow.window)
    m_tMenuWindow.window->NotifyMenuWindowEvent(id, value);
}

void CQorSIPUI::ShowMenuWindow(bool show) {
  if (m_tMenuWindow.window)
    m_tMenuWindow.window->ShowMenuWindow(show);
}

void CQorSIPUI::MinimizeTheMenuWindow() {
  if (m_tMenuWindow.window)
    m_tMenuWindow.window->MinimizeTheMenuWindow();
}

void CQorSIPUI::ShowMenuWindowWithApplication(bool show) {
  HWND w = GetMenuWindowHandle();
  if (!w || !TheMenuIsTurnedOn())
    return;
  if (!show) {
    ShowWindow(w, SW_HIDE);
    return;
  }
  if (QorIsRunningHeadless())
    return;
  // A menu window the user minimized comes back minimized.
  ShowWindow(w, IsIconic(w) ? SW_MINIMIZE : SW_SHOW);
  NotifyMenuWindowRepaint();
}

void CQorSIPUI::SetupMenusFromSkin(bool full) {
  CQorMenuWindow *w = m_tMenuWindow.window;
  CQorRootMenu2 *root = m_pMenuHandler ? m_pMenuHandler->GetRootMenu() : nullptr;
  if (!w || !w->GetWindow() || !root)
    return;
  int dw = 0, dh = 0;
  w->GetExtraSize(dw, dh);
  if (full)
    QorMenuStaticSetupFromSkin(root, w->GetWindow(), dh);
  else if (!m_pMenuHandler->IsMenuLoaded())
    return;  // the loader still reads the geometry; the next reload applies it
  QorMenuSetupFromSkin(root, dw, dh, m_bUseAlternativeColour);
  if (!full)
    NotifyMenuWindowRepaint();
}

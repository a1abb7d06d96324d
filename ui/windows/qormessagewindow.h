// The message window: a small skinned pop-up that shows the queued server
// messages one after the other, each for its own time, with a clickable
// message area, a minimize and a close button. The queue and what is
// remembered of shown messages live in CQorMessageQueue.
#pragma once

#include "portability/gdi.h"
#include "portability/msgqueue.h"
#include "ui/skin/qorskinelements.h"
#include "ui/windows/qormessagequeue.h"
#include "ui/windows/qorwindowshost.h"

#include <cstdint>
#include <string>

class CQorMessageWindow {
 public:
  static const char kClassName[];
  enum : uint32_t { kQuestion = 64, kMinimize = 65, kClose = 66, kMessageArea = 67 };

  explicit CQorMessageWindow(IQorWindowsHost *host);
  ~CQorMessageWindow();
  CQorMessageWindow(const CQorMessageWindow &) = delete;
  CQorMessageWindow &operator=(const CQorMessageWindow &) = delete;

  // The message area's font and the message-check interval.
  void LoadStaticSettings();
  void CreateWindowAndClass();
  void DestroyWindowAndClass();

  void NotifyMessagesAvailable(const char *text, bool front);
  void OnTick(uint64_t now);
  // When OnTick next has work: the next check for messages, or now while a
  // message waits or a button is timed (UINT64_MAX without a window).
  uint64_t NextTickDue(uint64_t now) const;
  // Button events (id, 1 on press); other ids are ignored.
  void NotifyEvent(uint32_t id, uint32_t value);
  LRESULT OnMessage(const MSG &msg, bool &passOn);
  void NotifyRepaint();
  // The phone goes to the tray or comes back: a shown message goes and
  // comes with it.
  void ShowWithApplication(bool show);

  HWND Window() const { return m_hWindow; }
  CQorMessageQueue &Queue() { return m_queue; }
  const CQorRectangle &Rect() const { return m_rect; }
  const CQorRectangle &MessageArea() const { return m_area; }
  CQorButton *Button(uint32_t id) const { return id >= kQuestion && id <= kMessageArea ? m_pButtons[id - kQuestion] : nullptr; }
  const std::string &ToolTip() const { return m_sToolTip; }
  bool IsDragging() const { return m_bDragging; }

 private:
  void LoadUserInterface();
  void UnloadUserInterface();
  void DeleteButtons();
  void Place();
  void Hide();
  void RemoveHead(bool remember);
  void OnPaint(HWND window);
  void OnMouse(UINT message, POINT p);

  IQorWindowsHost *m_pHost;
  HWND m_hWindow = nullptr;
  bool m_bClassRegistered = false;
  HBITMAP m_hBackground = nullptr, m_hShape = nullptr;
  HRGN m_hRegion = nullptr;
  COLORREF m_cTransparent = 0, m_cText = 0;
  HFONT m_hFont = nullptr;
  HCURSOR m_hHand = nullptr, m_hArrow = nullptr;
  CQorRectangle m_rect, m_area;
  CQorButton *m_pButtons[4] = {};
  std::string m_sToolTip;
  uint64_t m_nLastCheck = 0;
  uint32_t m_nCheckInterval = 3600;
  CQorMessageQueue m_queue;
  bool m_bDragging = false;
  POINT m_ptGrab{0, 0}, m_ptOrigin{0, 0};
};

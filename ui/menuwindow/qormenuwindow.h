// The menu window: a borderless, bitmap-skinned, resizable top-level window
// beside the phone in which the text menus run. It owns its shape (a cut-out
// mask stretched in nine segments), its background, its help, minimize and
// close buttons, moving by a drag strip, resizing by a corner hot spot and the
// saved position and size; paint and input go to the menus through the host.
//
// Everything runs on the user-interface thread.
#pragma once

#include "settings/qorsettingshelpers.h"
#include "portability/gdi.h"
#include "portability/msgqueue.h"
#include "portability/window.h"
#include "ui/skin/qorskinelements.h"

#include <cstdint>
#include <string>

class CQorRootMenu2;

// What the menu window needs of the user-interface component and its menu
// handler. Every call is made on the component's thread.
class IQorMenuWindowHost {
 public:
  virtual ~IQorMenuWindowHost() {}
  // The user is closing the application: input and button events are ignored.
  virtual bool IsMenuWindowHostClosing() = 0;
  // The component's stop has begun: only the menu still sees messages.
  virtual bool IsMenuWindowHostShuttingDown() = 0;
  virtual bool IsRunningHeadless() = 0;
  // "settings:UseAlternativeColour".
  virtual bool UseAlternativeColour() = 0;
  // The sink of the three title buttons (their events and repaints).
  virtual IQorUIElementSink *GetMenuWindowElementSink() = 0;
  // A hot-spot mask from a mask bitmap resource, or null.
  virtual CQorHotSpotBitmapMask *MakeMenuWindowHotSpotMask(uint32_t resource) = 0;
  // Releases the phone's "address" and "menu" toggle buttons without events.
  virtual void ReleaseMenuWindowButtons() = 0;
  // Shows the tool tip text (empty hides it).
  virtual void ChangeMenuWindowToolTip(const std::string &oldText, const std::string &newText) = 0;
  // The root menu the window shows, or null (resizing tells it the new size).
  virtual CQorRootMenu2 *GetMenuWindowRootMenu() = 0;

  // The menu handler's forwards.
  virtual LRESULT NotifyMenuHandlerParentWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                                       bool &passOn) = 0;
  virtual void NotifyMenuHandlerPaint(HDC dc, HDC dc2) = 0;
  virtual bool NotifyMenuHandlerMouseButtonDown(int x, int y) = 0;
  virtual bool NotifyMenuHandlerMouseButtonUp(int x, int y) = 0;
  virtual void NotifyMenuHandlerMouseMove(int x, int y) = 0;
  virtual bool NotifyMenuHandlerMouseDoubleClick(int x, int y) = 0;
  virtual bool NotifyMenuHandlerMouseWheel(WPARAM wParam, int x, int y) = 0;
  virtual bool NotifyMenuHandlerVirtualKeyDown(UINT key, DWORD flags) = 0;
  virtual bool NotifyMenuHandlerVirtualKeyUp(UINT key, DWORD flags) = 0;
  virtual bool NotifyMenuHandlerChar(UINT ch) = 0;
  virtual void NotifyMenuHandlerWindowActivate(UINT state, bool minimized, HWND other) = 0;
};

// Event ids of the title buttons.
enum : uint32_t { kQorMenuWindowHelp = 68, kQorMenuWindowMinimize = 69, kQorMenuWindowClose = 70 };

class CQorMenuWindow {
 public:
  static constexpr const char *kClassName = "MenuWindowQorSIPClientWndProcClass";

  explicit CQorMenuWindow(IQorMenuWindowHost *host) : m_pHost(host) { InitMenuWindow(); }
  ~CQorMenuWindow();
  CQorMenuWindow(const CQorMenuWindow &) = delete;
  CQorMenuWindow &operator=(const CQorMenuWindow &) = delete;

  void InitMenuWindow();
  void DestroyMenuWindow();
  void LoadMenuWindowStaticSettings();
  // Registers the class and creates the window hidden. The procedure must
  // hand the window's messages to OnMenuWindowMessage; without one the
  // window's own procedure does (it keeps this object in the user data).
  bool CreateMenuWindowWindow(WNDPROC proc = nullptr, LPVOID createParam = nullptr);
  void DestroyMenuWindowWindow();
  LRESULT OnMenuWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool &passOn);

  void LoadMenuWindowUserInterface();
  void UnloadMenuWindowUserInterface();
  void SetMenuWindowRegion(UINT flags);
  HBITMAP CreateScaledMenuCutOut(HDC dc, HBITMAP bitmap, int width, int height);
  void PaintScaledMenuBackground(HBITMAP bitmap, HDC dst, HDC src, int width, int height);
  void BlitMenuSegment(HDC dst, HDC src, const CQorRectangle &segment, int dx, int dy);
  void StretchBlitMenuSegment(HDC dst, HDC src, const CQorRectangle &segment, int dx, int dy, int dw, int dh);
  void OnMenuWindowPaint(HDC dc);
  // Marks the composed image stale and asks for a paint.
  void NotifyMenuWindowRepaint();
  void OnMenuWindowResize();

  bool IsInMenuResizeHotSpot(int x, int y) const;
  void OnMenuWindowMouseButtonDown(int x, int y);
  void OnMenuWindowMouseButtonUp(int x, int y);
  void OnMenuWindowMouseMove(int x, int y);
  void OnMenuWindowMouseDoubleClick(int x, int y);
  void OnMenuWindowMouseWheel(WPARAM wParam, int x, int y);
  void OnMenuWindowVirtualKeyDown(UINT key, DWORD flags);
  void OnMenuWindowVirtualKeyUp(UINT key, DWORD flags);
  void OnMenuWindowChar(UINT ch);
  void OnMenuWindowActivate(UINT state, bool minimized, HWND other);
  void OnMenuWindowCreate();
  void OnMenuWindowDestroy();
  void OnMenuWindowTick(uint64_t tick);
  void NotifyMenuWindowEvent(uint32_t id, uint32_t value);
  void ShowMenuWindow(bool show);
  void MinimizeTheMenuWindow();

  HWND GetWindow() const { return m_hWindow; }
  // The window's size: the base size plus the extra size.
  int Width() const { return m_rcDisplay.width + m_rcResize.width; }
  int Height() const { return m_rcDisplay.height + m_rcResize.height; }
  const CQorRectangle &GetDisplayRectangle() const { return m_rcDisplay; }
  const CQorRectangle &GetResizeRectangle() const { return m_rcResize; }
  // The extra size the menus have grown by: a drag's size counts once the
  // paint has applied it.
  void GetExtraSize(int &width, int &height) const {
    width = m_rcPrevResize.width;
    height = m_rcPrevResize.height;
  }
  bool IsResizing() const { return m_bResizing; }
  bool IsDragging() const { return m_bDragging; }
  CQorButton *GetButton(int i) const { return i >= 0 && i < 3 ? m_pButtons[i] : nullptr; }
  HRGN GetRegion() const { return m_hRegion; }

 private:
  static LRESULT OwnWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  // Keeps the extra size within what the desktop can show.
  void ClampResize();
  HDC StagingDC(int width, int height);
  void FreeStaging();

  IQorMenuWindowHost *m_pHost;
  HWND m_hWindow = nullptr;
  HRGN m_hRegion = nullptr;
  COLORREF m_crTransparent = 0;
  HBITMAP m_hBackground = nullptr, m_hAlternative = nullptr, m_hCutOut = nullptr;
  CQorRectangle m_rcDisplay, m_rcResize, m_rcPrevResize, m_rcHotSpot, m_rcDrag;
  CQorRectangle m_segments[9];
  CQorButton *m_pButtons[3] = {nullptr, nullptr, nullptr};
  bool m_bResizing = false;
  int m_nLastX = 0, m_nLastY = 0;
  bool m_bResizePending = false;
  bool m_bDragging = false;
  int m_nGrabX = 0, m_nGrabY = 0;
  HBITMAP m_hCache = nullptr;
  bool m_bCacheValid = false;
  std::string m_sToolTip;
  bool m_bClassRegistered = false;
  HICON m_hClassIcon = nullptr, m_hClassIconSmall = nullptr;
  // The off-screen image the window is composed in, and the source DC.
  HDC m_hStagingDC = nullptr, m_hBitmapDC = nullptr;
  HBITMAP m_hStagingBitmap = nullptr;
  HGDIOBJ m_hStagingOld = nullptr;
  int m_nStagingW = 0, m_nStagingH = 0;
};

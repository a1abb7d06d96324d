// The text-menu engine: menu nodes read from the menu text, the root menu that
// shows one menu at a time and turns keys, characters and mouse input into
// navigation and edits, and the thread that builds the tree in the background.
#pragma once

#include "interfaces/vsinterfaces.h"
#include "settings/qorini.h"
#include "settings/qorsettingshelpers.h"
#include "portability/gdi.h"
#include "portability/win32types.h"
#include "ui/skin/qorskinelements.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Flag words of the menu text.
enum : DWORD {
  QOR_MENU_DWORD = 0x1,
  QOR_MENU_STRING = 0x2,
  QOR_MENU_PASSWORD = 0x4,
  QOR_MENU_EDIT = 0x10,
  QOR_MENU_ADD = 0x20,
  QOR_MENU_DELETE = 0x40,
  QOR_MENU_COMMAND = 0x80,
  QOR_MENU_PARENTMATCH = 0x100,
  QOR_MENU_CHECKED = 0x200,
  QOR_MENU_CHILDMATCH = 0x400,
  QOR_MENU_EDITSELECT = 0x800,
  QOR_MENU_NEW = 0x1000,
  QOR_MENU_PUSHTYPE = 0x2000,
  QOR_MENU_PUSHSTOP = 0x4000,
  QOR_MENU_PUSHVALUE = 0x8000,
  QOR_MENU_BOUNDRY = 0x10000,
  QOR_MENU_CHANGED_MARK = 0x20000,
  QOR_MENU_NOWIN32 = 0x100000,
  QOR_MENU_NOCE = 0x200000,
  QOR_MENU_NOMAC = 0x400000,
  QOR_MENU_NOLINUX = 0x800000,
  QOR_MENU_DISPLAYPROXY = 0x1000000,
  QOR_MENU_DISPLAYPHONE = 0x2000000,
  QOR_MENU_DISPLAYNUMBERED = 0x4000000,
  QOR_MENU_RELOAD = 0x10000000,
  QOR_MENU_NOSTORE = 0x20000000,
  QOR_MENU_FILTER = 0x80000000,
};

// Deepest nesting the loader follows; deeper lists (and lists that name one of
// their own ancestors) are cut off rather than recursed into.
constexpr int kQorMenuMaxDepth = 16;

DWORD QorParseMenuFlags(const char *text);
// The icon type of a phone type (0..5 give 7..12), 0 for any other value.
BYTE QorPhoneTypeIcon(DWORD phoneType);

class CQorMenu2;

// What the menus need of the user interface; called on the user-interface thread.
class IQorMenu2Sink {
 public:
  virtual ~IQorMenu2Sink() {}
  virtual std::string MenuGetProxyDomainNameFromProxyID(DWORD id) = 0;
  virtual std::string MenuGetPhoneTypeFromPhoneTypeID(DWORD id) = 0;
  virtual void MenuInvokeSpecialCommand(CQorMenu2 *item, const std::string &command) = 0;
  virtual bool MenuProcessSpecialInputFilter(std::string &text, const std::string &filter) = 0;
  virtual void MenuNotifyReloadSettings() = 0;
  virtual void MenuNotifyReloadSpecial(CQorMenu2 *boundary) = 0;
  virtual void MenuChanged(CQorMenu2 *node) = 0;
  // An item was deleted by the user from parent's list.
  virtual void MenuDeleted(CQorMenu2 *parent) { (void)parent; }
  virtual void MenuNotifyRepaint() = 0;
  virtual void MenuAdd(CQorMenu2 *node) = 0;
  virtual void MenuCall(CQorMenu2 *node) = 0;
};

class CQorRootMenu2;

class CQorMenu2 {
 public:
  CQorMenu2() {}
  virtual ~CQorMenu2();
  CQorMenu2(const CQorMenu2 &) = delete;
  CQorMenu2 &operator=(const CQorMenu2 &) = delete;

  virtual bool IsRootMenu() const { return false; }
  virtual IQorMenu2Sink *GetSink();
  virtual void ReloadApplicationIniSettings();

  // Tree.
  CQorMenu2 *GetParent() const { return m_pParent; }
  CQorMenu2 *GetHighlightedChild() const { return m_pHighlighted; }
  CQorMenu2 *GetFirstChild() const;
  CQorMenu2 *GetLastChild() const;
  CQorMenu2 *GetPreviousSibling() const;
  CQorMenu2 *GetNextSibling() const;
  CQorMenu2 *GetChildAtIndex(size_t i) const;
  size_t GetChildCount() const { return m_children.size(); }
  size_t GetParentIndex() const;
  DWORD GetScrollIndex() const { return m_dwScrollIndex; }
  CQorRootMenu2 *GetRoot();
  CQorMenu2 *GetParentWithFlagSet(DWORD mask);
  CQorMenu2 *SearchChildrenForSection(const std::string &name);
  CQorMenu2 *SearchChildrenForSpecialCommandOrFilter(const std::string &name);
  CQorMenu2 *SearchParentsForSpecialCommandOrFilter(const std::string &name);
  CQorMenu2 *FindUpperSpecialCommandMenu(const std::string &name);
  CQorMenu2 *GetTabNext();
  CQorMenu2 *GetTabPrevious();
  bool IsAncestorOf(const CQorMenu2 *node) const;

  void AdoptTail(CQorMenu2 *child);
  void AdoptHead(CQorMenu2 *child);
  void AdoptAlphabetical(CQorMenu2 *child);
  // Detaches the node; the caller owns it afterwards.
  CQorMenu2 *Orphan();
  CQorMenu2 *Clone(const CQorMenu2 *target, CQorMenu2 *&found) const;
  void CloneAsSibling(const CQorMenu2 *target, CQorMenu2 *&found);

  // Display.
  void ValidateScrollPosition(bool recursive);
  void Highlight();
  bool HasScrollHiddenUp() const { return m_dwScrollIndex != 0; }
  bool HasScrollHiddenDown();
  int GetArrowType();
  BYTE GetLeftIconToShow() const;
  BYTE GetRightIconToShow() const { return m_byRightIcon; }
  const std::string &GetDisplayLabel() const { return m_sLabel; }
  std::string GetDisplayValue(bool revealPassword);
  void NotifyPaintIfShowing();

  // Behaviour.
  bool IsEditable() const;
  bool CanSelect() const;
  bool CanAdd() const { return (m_dwFlags & QOR_MENU_ADD) != 0; }
  bool CanDelete() const;
  bool WillSelectInvokeEditBox() const;
  void InvokeSelect();
  void NotifyEditTextUpdated(const std::string &text);

  void ReloadCurrentIniSettings();
  void ReloadCurrentIniSettingsIfShouldReload();

  // Reads one item and its children; false when the item is to be left out.
  bool LoadFromIni(CQorRootMenu2 *root, const std::string &section, int depth = 0);

  DWORD m_dwFlags = 0;
  std::string m_sSection, m_sLabel, m_sSetting, m_sMatch, m_sText;
  DWORD m_dwValue = 0;
  DWORD m_dwLowerLimit = 0;
  DWORD m_dwUpperLimit = 0xFFFFFFFFu;
  DWORD m_dwStep = 1;
  DWORD m_dwScrollIndex = 0;
  std::string m_sCommandFilter, m_sTag;
  BYTE m_byLeftIcon = 0;
  BYTE m_byRightIcon = 0;

 protected:
  void DeleteChildren();
  void PushPhoneTypeIcon(BYTE icon);
  void ReloadSubtree();

  CQorMenu2 *m_pParent = nullptr;
  CQorMenu2 *m_pHighlighted = nullptr;
  std::vector<CQorMenu2 *> m_children;  // owned
};

class CQorLoadMenuThread2;

// Commands of the display's bitmaps.
enum EQorMenuCommand {
  QorMenuCmdNone = 0, QorMenuCmdSelect, QorMenuCmdBack, QorMenuCmdDelete, QorMenuCmdAdd,
  QorMenuCmdCall, QorMenuCmdUp, QorMenuCmdDown, QorMenuCmdHome, QorMenuCmdEnd,
  QorMenuCmdTabBackward, QorMenuCmdTabForward,
};

class CQorRootMenu2 : public CQorMenu2, public IQorUIElement {
 public:
  explicit CQorRootMenu2(IQorMenu2Sink *sink);
  ~CQorRootMenu2() override;

  // ---- Drawing and the real edit box (a hosting window is given) ----
  // The hosting window, the three fonts (owned from now on), the pixels
  // between rows and the edit box's smallest width; reads the timing settings
  // and creates the edit box.
  void StaticSetup(HWND parent, HFONT captionFont, HFONT entryFont, HFONT centreFont, int rowSpacing,
                   int minEditWidth);
  // Rectangles of the display (the left icon's height is the row height) and
  // its colours.
  void Setup(const CQorRectangle &caption, const CQorRectangle &area, const CQorRectangle &leftIcon,
             const CQorRectangle &rightIcon, const CQorRectangle &scroll, COLORREF bar, COLORREF captionColour,
             COLORREF entry, COLORREF reversed, COLORREF editBackground);
  // Icons are not owned; command and arrow bitmaps are.
  void AddIcon(BYTE type, HICON image, HICON highlighted);
  void AddCommandBitmap(int command, HBITMAP image, HBITMAP mask, const CQorRectangle &rect);
  void AddArrowBitmaps(HBITMAP up, HBITMAP down, HBITMAP middle, HBITMAP upMask, HBITMAP downMask,
                       HBITMAP middleMask);
  // Follows a resize of the hosting window.
  void GrowOrShrink(int dx, int dy);
  // Draws the display into dc (dc2 only passes through to bitmap drawing).
  void NotifyPaint(HDC dc, HDC dc2) override;
  void PaintText(HDC dc, HFONT font, const CQorRectangle &rect, const std::string &text, bool caption,
                 bool highlighted);
  void PaintArrow(HDC dc, HDC dc2, int arrowType);
  // Window activation of the host: the edit box gets the focus back on the next tick.
  void NotifyWindowActivate(UINT state, bool minimized, HWND other);
  // Host window messages that concern the menu: timer ticks and the edit
  // box's colour requests.
  LRESULT NotifyParentWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool &callDefault);
  bool NotifyMouseMove(int x, int y) { (void)x, (void)y; return m_bActive; }
  bool NotifyMouseButtonUp(int x, int y);
  HWND GetEditWindow() const { return m_hEdit; }
  HWND GetParentWindow() const { return m_hParent; }
  void CreateEditWindow();
  LRESULT OnEditWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool &callDefault);
  const CQorRectangle &GetAreaRectangle() const { return m_rcArea; }
  const CQorRectangle &GetEditRectangle() const { return m_rcEdit; }
  const CQorRectangle *GetCommandRectangle(int command) const;

  // IQorUIElement
  void NotifyMouseMove(POINT &p) override { NotifyMouseMove(int(p.x), int(p.y)); }
  bool NotifyMouseButtonDown(POINT &p) override { return NotifyMouseButtonDown(int(p.x), int(p.y)); }
  bool NotifyMouseButtonUp(POINT &p) override { return NotifyMouseButtonUp(int(p.x), int(p.y)); }
  bool NotifyVirtualKeyUp(uint32_t, uint32_t) override { return false; }
  void NotifyTick() override;

  bool IsRootMenu() const override { return true; }
  IQorMenu2Sink *GetSink() override { return m_pSink; }
  void ReloadApplicationIniSettings() override;

  // Geometry: the area rectangle and the row height and spacing.
  void Setup(int areaX, int areaY, int areaWidth, int areaHeight, int rowHeight, int rowSpacing);

  // Loading.
  bool LoadAndInitMenus(IQorSIPUI *ui, const char *text);
  void OnNotifyMenuLoadComplete();
  bool LoadIni(const char *text);
  std::string GetIniString(const std::string &key, const char *dflt);
  DWORD GetIniDWORD(const std::string &key, DWORD dflt);
  bool StopLoading() const { return m_bStopLoading.load(); }
  void RequestStopLoading(bool stop) { m_bStopLoading = stop; }
  bool IsActive() const { return m_bActive.load(); }
  bool IsHiddenMode() const { return m_bHiddenMode; }
  bool IsUIThread() const;
  void WaitForLoader();

  // Pages and navigation.
  CQorMenu2 *GetShownMenu() const { return m_pShown; }
  CQorMenu2 *GetEditItem() const { return m_pEditItem; }
  void FocusOnMenu(CQorMenu2 *menu);
  void ShowMainMenu() { FocusOnMenu(this); }
  // The first account page and the phone book; the root when the tree has none.
  void ShowDefaultProxy() { FocusOnMenu(SearchChildrenForSpecialCommandOrFilter("proxy")); }
  void ShowPhonebook() { FocusOnMenu(SearchChildrenForSpecialCommandOrFilter("phonebook")); }
  void GoParent();
  void GoUp(bool noWrap);
  void GoDown(bool noWrap);
  void GoHome();
  void GoEnd();
  void GoPageUpOrDown(bool up);
  void GoTabForward();
  void GoTabBackward();
  int GetTotalVisibleRows() const;

  void DoCommand(int command, bool mouse);
  void DoDelete();
  void DoAdd();
  bool CanCall();
  void DoCall();
  void AddManipulationCommand(const std::string &text) { m_queue.push_back(text); }
  void ConsumeManipulationCommands();

  // Timing of the added message and the mouse auto-repeat (milliseconds), as the
  // settings give them at start-up.
  void StaticSetup();
  // Where a command's bitmap is clicked.
  void SetCommandRectangle(int command, int x, int y, int width, int height);
  bool IsShowingAddedMessage() const { return m_qwAddedStart != 0; }
  bool IsAutoRepeating() const { return m_nCaptureCommand != 0; }
  void NotifyTick(uint64_t now);
  // Whether NotifyTick has something to time (a refocus, the added message,
  // an auto-repeat).
  bool NeedsTick() const { return m_bActive.load() && (m_bRefocus || m_qwAddedStart || m_nCaptureCommand); }

  // Input.
  bool NotifyVirtualKeyDown(UINT key, DWORD flags) override;
  bool NotifyChar(UINT ch) override;
  bool NotifyMouseButtonDown(int x, int y);
  bool NotifyMouseDoubleClick(int x, int y);
  bool NotifyMouseWheel(int delta);
  // The hosting window's messages (key down, character, button, double click,
  // wheel); returns whether the menu took it.
  bool OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Edit box.
  bool IsEditBoxOpen() const { return m_pEditItem != nullptr; }
  const std::string &GetEditText() const { return m_sEditText; }
  void InvokeEditBox(CQorMenu2 *item);
  void SaveEditBox();
  void CancelEditBox();
  void InvokeHighlightedEdit();
  // Keys while the edit box has the focus; true when the menu took the key.
  bool OnEditWindowVirtualKeyDown(UINT key, DWORD flags);

  // A text rendering of the display: the caption, then one line per shown row,
  // the highlighted one marked with ">" and the edited one showing the edit text.
  std::string RenderText();
  void NotifyRepaint();

 private:
  static LRESULT EditWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  std::string EditBoxText();
  void SetEditBoxText(const std::string &text);
  void DrawBitmap(HDC dc, HDC dc2, HBITMAP image, int x, int y);
  void DestroyDrawing();
  CQorMenu2 *RowAt(int x, int y);
  int CommandAt(int x, int y) const;
  void StartMouseCapture(int command);
  void StopMouseCapture() { m_nCaptureCommand = 0; m_bRepeating = false; }
  void RemoveNode(CQorMenu2 *node);

  IQorMenu2Sink *m_pSink;
  CQorMenu2 *m_pShown;
  CQorMenu2 *m_pEditItem = nullptr;
  std::string m_sEditText, m_sEditStartText;
  std::atomic<bool> m_bActive{false};
  std::atomic<bool> m_bStopLoading{false};
  bool m_bHiddenMode = false;
  int m_nAreaX = 0, m_nAreaY = 0, m_nAreaWidth = 170, m_nAreaHeight = 115;
  int m_nRowHeight = 16, m_nRowSpacing = 2;
  struct TRect { int x, y, w, h; };
  std::map<int, TRect> m_commandRects;
  std::string m_sAddedText = "ADDED TO PHONEBOOK", m_sLoadingText = "LOADING...";
  DWORD m_dwAddedDuration = 3000, m_dwRepeatInterval = 100, m_dwFirstRepeatDelay = 700;
  uint64_t m_qwAddedStart = 0, m_qwCaptureStart = 0;
  int m_nCaptureCommand = 0;
  bool m_bRepeating = false;
  // Drawing.
  HWND m_hParent = nullptr;
  HFONT m_hCaptionFont = nullptr, m_hEntryFont = nullptr, m_hCentreFont = nullptr;
  int m_nMinEditWidth = 1;
  CQorRectangle m_rcCaption, m_rcArea, m_rcLeftIcon, m_rcRightIcon, m_rcScroll, m_rcEdit;
  COLORREF m_crBar = 0, m_crCaption = 0, m_crEntry = 0, m_crReversed = 0, m_crEditBackground = 0xFFFFFF;
  std::map<int, std::pair<HICON, HICON>> m_icons;
  std::map<int, std::pair<HBITMAP, HBITMAP>> m_commandBitmaps;
  HBITMAP m_hUp = nullptr, m_hDown = nullptr, m_hMiddle = nullptr;
  HBITMAP m_hUpMask = nullptr, m_hDownMask = nullptr, m_hMiddleMask = nullptr;
  int m_nUpHeight = -1, m_nMiddleHeight = -1;
  // The edit box.
  HWND m_hEdit = nullptr;
  WNDPROC m_pfnPrevEditProc = nullptr;
  HBRUSH m_hEditBrush = nullptr;
  bool m_bRefocus = false;
  CQorIniMap m_map;
  std::vector<std::string> m_queue;
  std::unique_ptr<CQorLoadMenuThread2> m_pLoader;
  std::thread::id m_uiThread;
  // Sections on the path being read, to refuse lists that contain themselves.
  std::vector<std::string> m_loadPath;
  friend class CQorMenu2;
};

// Builds the tree on a thread of its own and tells the user interface when done.
class CQorLoadMenuThread2 {
 public:
  CQorLoadMenuThread2() {}
  ~CQorLoadMenuThread2() { Destroy(); }
  // Stops a running load first (waiting for it; it stops between sections), then
  // takes the sink, the text and the root.
  void LoadMenu(IQorSIPUI *sink, const char *text, CQorRootMenu2 *root);
  void Destroy();
  void Join();

 private:
  void OnRun(IQorSIPUI *sink, std::string text, CQorRootMenu2 *root);
  std::thread m_thread;
  std::mutex m_lock;
};

// The menu handler: owns the text-menu tree, forwards the menu window's input to
// it, answers the menu engine's callbacks (IQorMenu2Sink), keeps the received
// and dialled call lists and the phone book in the tree, stores them in the
// settings and reads them back, and exports and imports the phone book as CSV.
//
// It lives inside the user-interface component and runs on that component's
// thread; what it needs of the component is the host interface below.
#pragma once

#include "interfaces/vsinterfaces.h"
#include "portability/msgqueue.h"
#include "ui/menuhandler/qorphonebookcsv.h"
#include "ui/menus/qormenu2.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CQorProxyInfo;

// A line as the user-interface component keeps it.
class IQorMenuLineRecord {
 public:
  virtual ~IQorMenuLineRecord() {}
  // Line state 1 or 2.
  virtual bool IsAtDialTone() const = 0;
  virtual std::string GetDialText() const = 0;
  virtual void SetDialText(const std::string &text) = 0;
  virtual void SetAccountID(uint32_t account) = 0;
};

// What the handler needs of the user-interface component. Every call is made on
// the component's own thread.
class IQorMenuHandlerHost {
 public:
  virtual ~IQorMenuHandlerHost() {}

  // Component flags: one of the component's dialogs, message boxes or pop-ups is up.
  virtual bool IsModalDialogUp() = 0;
  // The component's own IQorSIPUI proxy: the menu loader reports through it.
  virtual IQorSIPUI *GetSelfProxy() = 0;
  // How much the user has enlarged the menu window beyond its base size.
  virtual void GetMenuWindowExtraSize(int &width, int &height) = 0;
  // Gives a new root menu its window, fonts, pictures and colours before its
  // text starts loading (nothing without a window to draw in).
  virtual void SetupRootMenuFromSkin(CQorRootMenu2 *) {}
  // The phone's "menu" and "address" buttons both exist and one of them is down.
  virtual bool IsMenuOrAddressButtonDown() = 0;
  // Sets the dial and hang-up buttons' images and enabled state.
  virtual void SetDialButtonState() = 0;
  // NotifyRepaint (menu window, no erase).
  virtual void RepaintMenuWindow() = 0;
  // Paints the menu window at once.
  virtual void PaintMenuNow() = 0;
  virtual void NotifyReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) = 0;

  // The cached account record of id; with exact false falls back to account 0
  // and then the built-in default. Null when there is none.
  virtual const CQorProxyInfo *GetProxyInfo(uint32_t account, bool exact) = 0;

  // Lines: the focus line's id (4294967295 when none), a free line id
  // (4294967295 when none), the record of a line (created when existingOnly is
  // false; with putInFocus the line becomes the focus line).
  virtual uint32_t GetFocusLineID() = 0;
  virtual bool IsFocusLineInConference() = 0;
  virtual uint32_t GetUnusedLineID() = 0;
  virtual IQorMenuLineRecord *GetLineByID(uint32_t line, bool existingOnly, bool putInFocus) = 0;
  // Places a call for the focus line's dial text, as the dial button does.
  virtual void DialButtonPressed(bool fromMenu) = 0;

  // Opens an address (web page, or the component's own pseudo addresses).
  virtual void ShellExecuteThis(const std::string &text) = 0;
  // The start-up entry.
  virtual bool WeAreGettingLaunchedOnWindowsStartUp() = 0;
  virtual void GetWindowsToLaunchUsOnStartUp(bool launch) = 0;
  // The provisioning dialog's account request: whether one is under way, and
  // starting one from a URL (the web component's CreateProvisioningAccountFromURL,
  // the under-way flag, the dialog's data).
  virtual bool IsAccountRequestUnderWay() = 0;
  virtual void StartAccountRequestFromURL(const std::string &url) = 0;
  // Toggles the diagnostics window and gives the keyboard focus back to the menu window.
  virtual void RequestDiagnosticsWindowToggle() = 0;
  // The audio manager's RequestAudioTest.
  virtual void RequestAudioTest(IQorSIPProtocol::EAudioTest test) = 0;

  // File choosers owned by the menu window: false when cancelled.
  virtual bool ChooseSaveFileName(std::string &path) = 0;
  virtual bool ChooseOpenFileName(std::string &path) = 0;
  // Offers the import options before an import (they may change through
  // GetImportOptions' owner); false when the user cancelled. When they cannot
  // be offered (not allowed, headless, another dialog up) they stay and the
  // answer is true.
  virtual bool AskImportOptions() = 0;
  // Asks whether an existing file may be replaced.
  virtual bool ConfirmOverwrite(const std::string &path) = 0;
  // A message box owned by the menu window (error icon).
  virtual void ShowErrorMessage(const std::string &text, const std::string &caption) = 0;
  // The same with an information icon.
  virtual void ShowInfoMessage(const std::string &text, const std::string &caption) = 0;
};

struct TQorCallHistoryEntry {
  DWORD account = 0;
  std::string name, url, startTime, duration;
  bool connected = false;
};

class CQorMenuHandler : public IQorMenu2Sink {
 public:
  // Caps on what the lists hold in memory and read back.
  static constexpr size_t kMaxHistoryEntries = 200;
  static constexpr size_t kMaxPhoneBookEntries = 10000;
  static constexpr size_t kMaxRingTones = 500;
  // Changed call lists and phone book are stored this long after the first
  // change (a burst of changes makes one save).
  static constexpr uint64_t kListSaveDelayMs = 2000;
  // Calls noted before the menus have loaded.
  static constexpr size_t kMaxEarlyCalls = 50;

  explicit CQorMenuHandler(IQorMenuHandlerHost *host);
  ~CQorMenuHandler() override;
  CQorMenuHandler(const CQorMenuHandler &) = delete;
  CQorMenuHandler &operator=(const CQorMenuHandler &) = delete;

  // The clock for call timing (milliseconds, never decreasing); VsGetClockTick
  // unless replaced.
  void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
  // When OnMenuHandlerTick next has work, on that clock (UINT64_MAX: none).
  uint64_t NextTickDue(uint64_t now) const;

  // Life.
  void CreateMenuHandlerMenu();
  void DestroyMenuHandlerMenu();
  void ReloadMenuHandlerMenuSettings();
  // Starts loading the given menu text (the built-in one when null).
  void MenuHandlerLoadSettings(const char *text = nullptr);
  void MenuHandlerLoadMenuComplete();
  void NotifyMenuHandlerReloadMenuIniSettings();
  void MenuHandlerAddMenuCommand(const std::string &command);
  bool IsMenuLoaded() const { return m_bLoaded && m_pRoot; }
  CQorRootMenu2 *GetRootMenu() const { return m_pRoot.get(); }

  // Input and display forwarded to the root menu.
  void NotifyMenuHandlerMouseMove(int x, int y);
  bool NotifyMenuHandlerMouseButtonDown(int x, int y);
  bool NotifyMenuHandlerMouseButtonUp(int x, int y);
  bool NotifyMenuHandlerMouseDoubleClick(int x, int y);
  bool NotifyMenuHandlerMouseWheel(WPARAM wParam, int x, int y);
  bool NotifyMenuHandlerVirtualKeyDown(UINT key, DWORD flags);
  bool NotifyMenuHandlerVirtualKeyUp(UINT key, DWORD flags);
  bool NotifyMenuHandlerChar(UINT ch);
  void NotifyMenuHandlerWindowActivate(UINT state, bool minimized, HWND other);
  // A paint request: the text the display shows (empty without a tree).
  std::string NotifyMenuHandlerPaint();
  void OnMenuHandlerTick(uint64_t tick);
  LRESULT NotifyMenuHandlerParentWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool &passOn);
  void NotifyMenuHandlerOnMenuHide();
  void NotifyMenuHandlerShowRootMenu();
  void NotifyMenuHandlerShowAddressBook();
  void NotifyMenuHandlerShowDefaultProxy();

  // Dial button and menu.
  bool IsMenuHandlerCallCommandAvailable();
  bool OnMenuHandlerCheckCallButtonPressedHandled();
  void NotifyMenuHandlerUpdateDialButton();

  // Ring tones announced by the playlist client.
  void NotifyRingTone(const _GUID &clip, const std::string &name);
  void MenuHandlerAddRingTones();
  // Audio devices and USB phones.
  void MenuHandlerAddAudioDevice(const std::string &name, DWORD id, int type);
  void MenuHandlerAddUSBDevice(const std::string &label, const std::string &match);
  void MenuHandlerSetLaunchOnWindowsStartItem();

  // Calls and history.
  void NotifyMenuHandlerCallerID(DWORD account, const std::string &name, const std::string &url,
                                 const std::string &callId);
  void NotifyHandlerCallPlaced(DWORD account, const std::string &name, const std::string &url,
                               const std::string &callId);
  void NotifyHandlerCallConnected(const std::string &callId);
  void NotifyHandlerCallHungUp(const std::string &callId);
  void AddCallerIDInfo(bool received, DWORD account, const std::string &name, const std::string &url,
                       const std::string &callId, const std::string &startTime, const std::string &duration,
                       bool connected, bool atHead);
  bool GetMenuHandlerCallHistoryEntry(bool received, size_t n, TQorCallHistoryEntry &out);
  void SetMenuHandlerCallHistoryEntry(bool received, const TQorCallHistoryEntry &entry);
  bool GetMenuHandlerAddressBookEntry(size_t n, TQorPhoneBookEntry &out, bool &notStored);
  bool SetMenuHandlerAddressBookEntry(const TQorPhoneBookEntry &entry);
  size_t GetAddressBookCount();
  size_t GetCallHistoryCount(bool received);
  void MenuHandlerSaveSettings();
  // The display form of a URL for an account.
  std::string GetDisplayURL(const std::string &url, DWORD account);

  // Calling.
  void OnMenuHandlerCall(DWORD account, const std::string &dialText);
  bool OnMenuHandlerCheckSpeedDial(std::string &dialText, DWORD &account);

  // CSV.
  void ExportCSV();
  void ChooseCSV(DWORD account);
  TQorCSVImportResult ParseCSV(DWORD account, const char *text, size_t size);
  void LoadImportOptions();
  const TQorImportOptions &GetImportOptions() const { return m_importOptions; }
  TQorImportOptions &ImportOptions() { return m_importOptions; }

  // IQorMenu2Sink
  std::string MenuGetProxyDomainNameFromProxyID(DWORD id) override;
  std::string MenuGetPhoneTypeFromPhoneTypeID(DWORD id) override;
  void MenuInvokeSpecialCommand(CQorMenu2 *item, const std::string &command) override;
  bool MenuProcessSpecialInputFilter(std::string &text, const std::string &filter) override;
  void MenuNotifyReloadSettings() override;
  void MenuNotifyReloadSpecial(CQorMenu2 *page) override;
  void MenuChanged(CQorMenu2 *item) override;
  void MenuDeleted(CQorMenu2 *parent) override;
  void MenuNotifyRepaint() override;
  void MenuAdd(CQorMenu2 *item) override;
  void MenuCall(CQorMenu2 *item) override;

 private:
  bool OnUIThread() const { return std::this_thread::get_id() == m_uiThread; }
  bool InputAllowed() { return IsMenuLoaded() && !m_pHost->IsModalDialogUp(); }
  uint64_t Now() const;
  CQorMenu2 *FindList(const char *filter);
  CQorMenu2 *PhoneBookTemplate();
  CQorMenu2 *FindLiveCall(const std::string &callId);
  void NoteCallIdentity(bool received, DWORD account, const std::string &name, const std::string &url,
                        const std::string &callId);
  void ResetAccountPage(CQorMenu2 *item);
  void ReturnToAccountPage(CQorMenu2 *item);
  void TrimHistory(CQorMenu2 *list);
  void SaveHistory(bool received);
  void SavePhoneBook();
  void FillHistory(bool received);
  void FillPhoneBook();
  void FillAudioDevices();
  void FillUSBDevices();
  void MarkListsChanged();
  void EndCallEntry(CQorMenu2 *e, uint64_t now);
  void RecordEarlyCalls();

  // A call the engine reported before the menus were loaded.
  struct TEarlyCall {
    bool received = false;
    DWORD account = 0;
    std::string name, url, callId, startTime;
    uint64_t placedAt = 0, connectedAt = 0, endedAt = 0;
  };
  std::vector<TEarlyCall> m_earlyCalls;
  bool m_bListsChanged = false;
  uint64_t m_qwListsChangedAt = 0;

  IQorMenuHandlerHost *m_pHost;
  std::unique_ptr<CQorRootMenu2> m_pRoot;
  bool m_bLoaded = false;
  std::thread::id m_uiThread;
  std::function<uint64_t()> m_clock;
  std::map<std::string, std::string> m_knownRingTones;    // GUID text -> name
  std::vector<std::pair<std::string, std::string>> m_pendingRingTones;
  TQorImportOptions m_importOptions;

 public:
  // The menu window's paint: the root menu draws into dc (dc2 is the bitmap
  // source DC), when there is one.
  void NotifyMenuHandlerPaint(HDC dc, HDC dc2);
};

// The user-interface component: the skinned phone window, its line table and
// account cache, and the receiver of every notification the other components
// send to the user interface. It lives on the main thread. Headless, it makes
// no window and writes its diagnostics to stderr.
//
// The code is split by area: ui/qorsipui.cpp (lifetime, settings, tick,
// repaint, line table, drawing contexts), ui/sipui/skinloading.cpp,
// painting.cpp, procedures.cpp (window and dialog procedures, helpers, tray,
// links), notifications.cpp (notifications, account cache, id maps, close
// check, button events) and hooks_*.cpp (the calls into the menus, the
// secondary windows and the dialogs).
#pragma once

#include "interfaces/vsdeclare.h"
#include "settings/qorcodectable.h"
#include "settings/qorproxyinfo.h"
#include "foundation/vstimer.h"
#include "portability/msgqueue.h"
#include "portability/shell.h"
#include "ui/skin/qorskinelements.h"

#include <map>
#include <string>
#include <vector>

// The tray icon record as the shell call reads it.
typedef NOTIFYICONDATA TQorTrayIconData;

// Main window messages the layer headers do not name.
#define QOR_WM_SIZE 0x0005u
#define QOR_WM_ERASEBKGND 0x0014u
#define QOR_WM_ENDSESSION 0x0016u
#define QOR_WM_WINDOWPOSCHANGED 0x0047u
#define QOR_WM_MOUSEWHEEL 0x020Au
#define QOR_WM_HOTKEY 0x0312u
#define QOR_WM_TRAYCALLBACK 1036u

// Line n (1..6) is shown by button 11 + n; 0 for other lines.
uint32_t QorGetLineButtonID(uint32_t line);
// 1..6 for the line buttons, else -1.
uint32_t QorGetLineFromButtonID(uint32_t id);

// One row of the button table.
struct TQorButtonInfo {
  uint32_t id;
  const char *section;
  uint32_t type, keyMode, key1, flags1, key2, flags2;
  uint32_t normal, pressed, normalMask, pressedMask, hotSpot;
};
// Ids run from 0 to 63 with 55 unused: 64 slots, slot 55 stays empty.
constexpr uint32_t kQorButtonSlots = 64;
constexpr uint32_t kQorButtonRows = 63;
extern const TQorButtonInfo gs_pButtonInfos[kQorButtonRows];
// The row of a button id, or null (55 and ids above 63).
const TQorButtonInfo *QorFindButtonInfo(uint32_t id);

// Window procedure shared by the component's windows (kind 1 main window, 2
// message window, 3 menu window, 4 diagnostics window).
LRESULT QorDoWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, uint32_t kind);
LRESULT QorDoMainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Dialog procedure shared by the component's dialogs, keyed by resource id.
BOOL QorDoDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, uint32_t dialogId, LPARAM extra);

HFONT QorCreateFont(const char *section);
// The text as it fits in width pixels with the font selected in dc: whole,
// or cut at a character and ended with an ellipsis.
std::string QorFitTextToWidth(HDC dc, const std::string &text, int width);
HRGN QorScanRegion(HBITMAP bitmap, COLORREF colour);
void QorGetWindowText(HWND window, CVsString &text);
uint32_t QorGetCurrentKeyboardFlags();
bool QorKeyIsPressed(int key);
int QorDestroyWindow(HWND &window);
int QorDeleteBitmap(HBITMAP &bitmap);

class CQorSIPUI : public CVsLifeTime,
                  public IVsTimerSink,
                  public IQorUIElementSink,
                  public IQorSIPUI,
                  public IQorSMSManagerSink {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorSIPUI, IVsReference)
  VS_DECLARE_INTERFACE(CQorSIPUI, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorSIPUI, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorSIPUI, IQorSMSManagerSink)
  VS_DECLARE_INTERFACE(CQorSIPUI, IQorSIPUI)

 public:
  // What the phone knows of one line.
  struct TLineInfo {
    uint32_t line = 0;
    uint32_t account = uint32_t(-1);
    IQorSIPProtocol::ESIPConnectionState state = IQorSIPProtocol::ESIPConnectionState(0);
    CVsString dialString, message, completion, callerName, callID;
    uint64_t callStart = 0, callEnd = 0;
    bool idle = true, connected = false;
    std::vector<bool> codecs;
    bool inConference = false;
    uint32_t secureMode = 0;
    CVsString secureText;
    bool hangUpOnFlashExpiry = false;
  };

  // A codec without a button, and an event id that shows no codec.
  static constexpr uint32_t kNoButton = 0xFFFFFFFFu;
  static constexpr uint32_t kNoCodec = 0xFFFFFFFFu;
  static constexpr uint32_t kNoLine = 0xFFFFFFFFu;
  // The longest dial string a line keeps.
  static constexpr size_t kMaxDialString = 256;
  // After the user closed the phone, how long to wait for the SIP engine to
  // confirm before shutting down anyway.
  static constexpr uint64_t kCloseDeadlineMs = 15000;

  CQorSIPUI();
  ~CQorSIPUI() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IQorUIElementSink
  void NotifyRepaint(HWND window, bool force) override;
  void NotifyRepaintArea(CQorRectangle area, HWND window) override;
  void NotifyEvent(uint32_t id, uint32_t value) override;
  HCURSOR RequestHyperlinkCursor(uint32_t id) override;

  // IQorSMSManagerSink: no message service exists; the indicator ones show buttons.
  HRESULT OnMessageInfo(uint32_t, EMessageArea, EMessageState, int32_t, int32_t, bool, const char *, const char *,
                        const char *) override {
    return S_OK;
  }
  HRESULT OnMessageSaved(uint32_t) override { return S_OK; }
  HRESULT OnMessageDeleted(uint32_t) override { return S_OK; }
  HRESULT OnMessageRead(uint32_t, EMessageArea, int32_t, int32_t, bool, const char *, const char *, const char *,
                        const char *) override {
    return S_OK;
  }
  HRESULT OnSendSuccess(_GUID, uint32_t) override { return S_OK; }
  HRESULT OnSendFailure(_GUID) override { return S_OK; }
  HRESULT OnMoreMessagesToDeliver(bool more) override;
  HRESULT NotifyAddSMSDiagnosticInformation(const char *) override { return S_OK; }
  HRESULT OnMessageWaitingIndication(ESMSDCSMessageWaitingType type, bool on) override;

  // IQorSIPUI
  HRESULT NotifyLineState(uint32_t line, uint32_t account, IQorSIPProtocol::ESIPConnectionState state,
                          bool ring) override;
  HRESULT NotifyLineMessage(uint32_t line, IQorSIPUI::ELineMessage kind, const char *text) override;
  HRESULT NotifyLineHungUp(uint32_t line) override;
  HRESULT NotifyRequestLineSelect(uint32_t line, bool) override;
  HRESULT NotifyLineCallerID(uint32_t line, const char *name, const char *uri, const char *callID) override;
  HRESULT NotifyUsingCodec(uint32_t line, uint32_t internalCodec) override;
  HRESULT NotifyRequestSettingsDialog() override;
  HRESULT NotifyRequestAudioTuningWizard() override;
  HRESULT NotifyRequestCustomLoginDialog() override;
  HRESULT NotifyRequestProvisioningDialog() override;
  HRESULT NotifyAddDiagnosticInformation(const char *text) override;
  HRESULT NotifyProtocolShutdownOk() override;
  HRESULT NotifyRegister(IQorSIPUI::ERegistration result) override;
  HRESULT NotifyRegisterForProxyID(uint32_t account, IQorSIPUI::ERegistration result) override;
  HRESULT NotifyNamesUnresolvedForProxyID(uint32_t account, bool unresolved) override;
  HRESULT NotifyCorvix(IQorSIPProtocol::ECorvixConnect state) override;
  HRESULT NotifyLevels(uint32_t speaker, uint32_t microphone) override;
  HRESULT NotifyEnableConferencing(bool on) override;
  HRESULT NotifyEnableConferencingForLine(uint32_t line, bool on) override;
  HRESULT NotifySecureMode(uint32_t line, IQorSIPProtocol::ESecureMode mode, const char *text,
                           const char *) override;
  HRESULT NotifyAudioState(IQorSIPProtocol::ESIPAudioState state) override;
  HRESULT NotifyNATMode(bool discovering, IQorSIPProtocol::ENATMode mode) override;
  HRESULT NotifyMessagesAvailable(const char *text, bool flag) override;
  HRESULT NotifyProvisioningIniData(const char *) override;
  HRESULT NotifyProvisioningSecurityJPG(void *, unsigned char *pixels) override;
  HRESULT NotifyProvisioningAccountCreated(const char *, bool) override;
  HRESULT NotifyUIEvent(uint32_t id, uint32_t value) override;
  HRESULT NotifyDialIfCanDial(bool) override;
  HRESULT NotifyAllowTones(bool allow) override;
  HRESULT NotifyActivateMenuIfNotActive() override;
  HRESULT NotifyVirtualKeyDown(uint32_t key, uint32_t flags, bool toMenu) override;
  HRESULT NotifyVirtualKeyUp(uint32_t key, uint32_t flags, bool toMenu) override;
  HRESULT NotifyOffHook() override;
  HRESULT NotifyOnHook() override;
  HRESULT NotifyCustomLoginFailed(uint32_t) override;
  HRESULT NotifyBalanceUpdated(const char *text) override;
  HRESULT NotifyCallRequested(uint32_t line, uint32_t account, const char *uri, const char *callID) override;
  HRESULT NotifyReloadSettings() override;
  HRESULT NotifyReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) override;
  HRESULT NotifyRequestShowHeadless(bool on) override;
  HRESULT NotifyRequestShowTuningWizard(bool show) override;
  HRESULT NotifyMenuLoaded() override;
  HRESULT NotifyCalibrateAudioComplete(uint32_t level) override;
  HRESULT NotifyMicrophoneTestState(bool) override;
  HRESULT NotifyRingTone(_GUID, const char *) override;
  HRESULT NotifyMWIInformation(uint32_t, uint32_t newMessages, uint32_t, bool waiting, uint32_t urgentNew,
                               uint32_t) override;

  // ---- Offered to the menus, dialogs and secondary windows ----
  TLineInfo *GetLineByID(uint32_t line, bool existingOnly, bool focus);
  HINSTANCE GetHinstance() const;
  HDC GetPaintStagingDC(HDC dc, int width, int height);
  HDC GetMiscBitmapDC(HDC dc);
  HBITMAP QorMakeCopyOfBitmapInPaintStagingDC(HDC source, HDC target, int width, int height);
  CVsString GetTheUsersFirstEnabledPhoneNumber();
  void ShowSMSButton(uint32_t id, bool show);
  CQorProxyInfo *GetProxyInfo(uint32_t id, bool exact);
  void GetRegistrationInfo();
  // Says on the display and in the diagnostics why a configured, enabled
  // account cannot be used, so its user is not left waiting for a login.
  void ReportUnusableAccount(uint32_t id);
  uint32_t GetCodecNumberFromEventID(uint32_t id) const;
  uint32_t GetEventIDFromCodecNumber(uint32_t codec) const;
  // Dials (true) or hangs up (false) the focus line.
  void DialButtonPressed(bool dial);
  // Puts a number into a free line's dial string for the user to dial.
  bool PutNumberInDialString(const char *number);
  // From the program, once its settings download ended: reloaded tells that
  // the components were just given the provider's settings.
  void NotifyProviderSettingsIn(bool reloaded);
  void ShellExecuteThis(const char *text);
  void ShellExecuteFromIniVar(const char *key);
  static bool IsWindowMinimized(HWND window);
  bool WeAreGettingLaunchedOnWindowsStartUp();
  void GetWindowsToLaunchUsOnStartUp(bool on);
  CVsString MakeIniDialogString(const char *section, const char *key);
  void InitializeDialogStrings(HWND dialog, const char *section);
  void CloseAnyOpenDialogs();
  void OnDialogMessage(const MSG &msg);
  CQorHotSpotBitmapMask *MakeHotSpotBitmapMask(HINSTANCE instance, uint32_t id);
  void SetLineInFocus(uint32_t line);
  void SetDialButtonState();
  void SetPhoneToolTip(uint32_t id, const char *suffix);
  CVsString QorGetFriendlyStringNameForNATMode(int32_t mode);
  void CheckIfCanClose(uint64_t now);
  void DialCommandLineNumber();
  void ShowTheApplication();
  void HideTheAppToTheSystemTray();
  bool ShowSystemTrayIcon(bool show);
  void OnShellIcon(WPARAM id, LPARAM mouse);
  bool ThisIsOneOfOurWindows(HWND window) const;
  bool TheMenuIsTurnedOn() const;

  // Window side.
  LRESULT OnMessage(const MSG &msg, bool &useDefault);
  LRESULT OnPaint(HDC dc);
  void LoadUserInterface();
  void ReloadUserInterface();
  void UnloadUserInterface();

  // Read-only views for the windows and the tests.
  HWND GetMainWindow() const { return m_hMainWindow; }
  CQorButton *GetButton(uint32_t id) const { return id < kQorButtonSlots ? m_pButtons[id] : nullptr; }
  const CVsString &GetStatusText() const { return m_sStatusText; }
  const CVsString &GetBalanceText() const { return m_sBalance; }
  uint32_t GetFocusLine() const { return m_nFocusLine; }
  uint32_t GetDisplayedLine() const { return m_nDisplayedLine; }
  uint32_t GetFlashingLine() const { return m_nFlashingLine; }
  bool IsClosing() const { return m_bClosing; }
  bool IsShutdownRequested() const { return m_bShutdownRequested; }
  bool IsTrayIconShown() const { return m_bTrayIconShown; }
  const CQorRectangle &GetBackground() const { return m_rBackground; }
  const CQorRectangle &GetTextArea(int which) const;
  size_t LineCount() const { return m_lines.size(); }
  // The texts the display shows now, as painting would draw them.
  struct TDisplayTexts {
    CVsString message, completion, digits, timer, callerPrefix, caller, balance;
    bool incoming = false;
  };
  TDisplayTexts ComposeDisplayTexts(uint64_t now);

  // The placeholder name the main window class gets.
  static const char *MainWindowClassName();

 protected:
  friend LRESULT QorDoWndProc(HWND, UINT, WPARAM, LPARAM, uint32_t);
  friend BOOL QorDoDlgProc(HWND, UINT, WPARAM, LPARAM, uint32_t, LPARAM);
  // The clock, the shell and the module; tests replace them.
  virtual uint64_t Now() const;
 public:
  // When the tick next has work (now: at the next 450 ms tick; UINT64_MAX:
  // nothing), and the arming of the tick for it.
  uint64_t NextTickDue(uint64_t now);
  void Rearm();

 protected:
  virtual BOOL TrayCall(DWORD message, TQorTrayIconData *data);
  virtual bool OpenInBrowser(const char *url);
  virtual void RequestModuleShutdown();
  virtual void ShowMainWindow(int command);

  // ---- Calls into the menus, message/menu/diagnostics windows, dialogs and
  // the tuning wizard (sipui/hooks_*.cpp). ----
  void InitSecondaryPieces();
  void DestroySecondaryPieces();
  void CreateSecondaryWindows();
  void DestroySecondaryWindows();
  void LoadSecondaryStaticSettings();
  void LoadDiagnosticsWindowSettings();
  void LoadDialogsUserInterface();
  void UnloadDialogsUserInterface();
  void ReloadMenuHandlerMenuSettings();
  void NotifyMenuHandlerReloadMenuIniSettings();
  void MenuHandlerLoadMenuComplete();
  bool IsMenuHandlerCallCommandAvailable();
  bool OnMenuHandlerCheckCallButtonPressedHandled();
  void NotifyMenuHandlerCallerID(uint32_t account, const char *name, const char *uri, const char *callID);
  void NotifyHandlerCallPlaced(uint32_t account, const char *uri, const char *uri2, const char *callID);
  void NotifyHandlerCallConnected(const char *callID);
  void NotifyHandlerCallHungUp(const char *callID);
  void OnSecondaryTick(uint64_t now);
  void NotifySecondaryRepaint();
  void NotifySecondaryWindowEvent(uint32_t id, uint32_t value);
  void NotifyProvisioningDialogNATMode(int32_t mode);
  void MessageWindowNotifyMessagesAvailable(const char *text, bool flag);
  void DiagnosticsAppend(const char *text);
  void RequestAudioTuningWizard();
  void HideAudioTuningWizard();
  void ATWizNotifyLevels(uint32_t speaker, uint32_t microphone);
  void ATWizNotifyAudioState(int32_t state);
  void ATWizNotifyCalibrateAudioComplete();
  void ShowMessageAndMenuWindows(bool show);
  void RequestMinimizeTipDialog();
  void RequestDiagnosticsWindowToggle();
  void ShowCustomLoginDialog();
  void ShowSettingsPage();
  // The component's one account request (sipui/hooks_dialogs.cpp).
  bool IsAccountRequestPending();
  bool StartAccountRequestFromURL(const std::string &url);
  bool OnSecondaryWindowMessage(uint32_t kind, const MSG &msg, bool &useDefault);
  bool OnSecondaryDialogMessage(uint32_t dialogId, const MSG &msg);
  void LoadPreviouslyDialedNumbers();
  void SavePreviouslyDialedNumbers();

  // ---- Lines on screen and dialing (sipui/lines.cpp, sipui/dialing.cpp) ----
  // How long each ringing line is shown when the setting gives none.
  static constexpr uint64_t kDefaultFlashPeriod = 1000;
  // The first line that can take a dial string (the focus line first), and
  // the first line without a record; kNoLine when none.
  uint32_t GetDialingLineID();
  uint32_t GetUnusedLineID() const;
  // The first shown line (1..m_nTotalLines) whose record, or null for a line
  // without one, usable accepts; kNoLine when none. Each search for a free
  // line differs only in its test.
  uint32_t FirstShownLine(bool (*usable)(const TLineInfo *record)) const;
  void ChooseCompletion(TLineInfo *record);
  // Turns a dial string into a SIP URI and picks its account.
  bool CreateSIPURL(CVsString &number, uint32_t &account, uint32_t preferred);
  void GrabUnusedLineAndPhoneThisNumber(const char *number);
  void PushPreviouslyDialed(const CVsString &number);
  // The reset code wipes accounts and passwords: the user must say yes first.
  virtual bool ConfirmCleanRegistry();
  virtual void RequestCleanRegistrySettings();
  // Shows the lamp exactly while messages wait.
  void SetMessageWaitingLamp(bool waiting, uint32_t newMessages, uint32_t urgentNew);
  // Writes the drawn texts to stderr when they change (FENWA_TRACE_DISPLAY=1).
  void TraceDrawnTexts(const TDisplayTexts &texts);
  bool IsAlphaDialMode() const { return m_bAlphaDial; }
  const std::vector<CVsString> &GetPreviouslyDialed() const { return m_previouslyDialed; }

  // ---- Buttons, mouse and keyboard (sipui/buttons.cpp, sipui/input.cpp) ----
  CVsString GetHyperlinkButtonURL(uint32_t id, bool &isLink);
  // The web link, the help link or the help button without a configured address.
  bool IsLinkWithoutAddress(uint32_t id);
  void InternalOffHook(bool byUser);
  void InternalOnHook(bool byUser);
  void OnTickUSB(uint64_t now);
  void FixCodecState();
  void OnCodecButton(uint32_t id, uint32_t value);
  void OnDialOrCallButton(uint32_t id);
  void OnClearOrTabButton(uint32_t id);
  void OnMenuOrAddressButton(uint32_t id, uint32_t value);
  void OnMicrophoneMeterButton();
  void OnTransferButton();
  void OnConferenceButton(uint32_t value);
  // Another line than this one with a call up (connected or held), or kNoLine.
  uint32_t OtherLineInCall(uint32_t line) const;
  void TellEngineCallFeatures();
  void HideIncomingCallButtons();
  void DialOnFreeLine(const CVsString &number);
  void HideMainWindowForHandset();
  LRESULT OnMouseButtonDown(int32_t x, int32_t y);
  LRESULT OnMouseDoubleClick(int32_t x, int32_t y);
  LRESULT OnMouseButtonUp(int32_t x, int32_t y);
  LRESULT OnMouseMove(int32_t x, int32_t y);
  LRESULT OnMouseRightButtonDown(int32_t x, int32_t y);
  LRESULT OnMouseWheel(uint32_t keys, int32_t x, int32_t y);
  LRESULT OnChar(uint32_t ch);
  LRESULT OnVirtualKeyDown(uint32_t key, uint32_t flags);
  LRESULT OnVirtualKeyUp(uint32_t key, uint32_t flags);
  LRESULT OnHotKeyDown(uint32_t key, uint32_t flags);
  void OnCheckHotKeyTick();
  void WindowDrag_DoStartDrag(HWND window, POINT p);
  void WindowDrag_DoMouseMove(HWND window, CQorRectangle &rect);
  void WindowDrag_DoFinishDrag();
  HWND CreateToolTipWindow(HWND window);
  void ChangeOrRemoveToolTip(HWND toolTip, const CVsString &oldText, const CVsString &newText);
  void ChooseAccountFromMenu(uint32_t account);
  // The account menu's item for an account with a record: its text (empty:
  // no item) and whether the account is enabled (the item is checked).
  std::string AccountMenuItem(uint32_t id, CQorProxyInfo *account, bool &enabled);
  bool CheckForCopyAndPasteUserRequests(uint32_t key, uint32_t flags);
  CVsString GetCurrentlyDisplayedPhoneNumber();
  void DoCopy();
  void DoPaste();
  void DoPaste(const char *text);
  void CancelButtonLockOuts();
  // Buttons by id, then the sliders, then the meters: the order every input
  // event is offered in.
  std::vector<IQorUIElement *> ElementsInOrder() const;
  // The pop-up menu, the text clipboard and typing into the window; tests
  // replace them.
  virtual uint32_t TrackAccountMenu(HMENU menu, POINT screen);
  virtual bool SetClipboardText(const char *text);
  virtual CVsString GetClipboardText();
  virtual void SendCharToMainWindow(uint32_t ch);

  // ---- Menu handler host (sipui/hooks_menus.cpp) ----
  friend class CQorSIPUIMenuHost;

 public:
  // The menu handler from lifetime phase 2 on; null before.
  class CQorMenuHandler *GetMenuHandler() const { return m_pMenuHandler; }
  // Where "menu" instructions of settings replies go (the handler's menu).
  class IQorMenuCommandTarget *GetMenuHandlerCommandTarget();
  // Dialling: a dial text that is a phone book speed dial becomes that
  // entry's address and account.
  bool OnMenuHandlerCheckSpeedDial(CVsString &dialText, uint32_t &account);
  // The phone's menu and address buttons and the menu window's hiding.
  void NotifyMenuHandlerShowRootMenu();
  void NotifyMenuHandlerShowAddressBook();
  void NotifyMenuHandlerShowDefaultProxy();
  void NotifyMenuHandlerOnMenuHide();
  // The import options dialog: true when it ended with OK (the options are
  // then in effect and stored).
  bool RequestImportOptionsDialog(HWND parent);
  bool OnImportOptionsDialogMessage(const MSG &msg);

 protected:
  void CreateMenuHandlerMenu();
  void DestroyMenuHandlerMenu();
  // Where the menu loader reports that it is done: the component's own proxy.
  virtual IQorSIPUI *GetMenuLoaderReportTarget();
  void OnMenuHandlerTick(uint64_t now);
  // -1 when the dialog could not be shown, else how it ended (1 OK, 2 Cancel).
  int RunImportOptionsDialog(HWND parent);
  void SetImportOptionsDialogData();
  void GetImportOptionsDialogData();

  // ---- Message and diagnostics windows (sipui/hooks_windows.cpp) ----
  // The windows' view of the component (their host and their buttons' sink).
  class CWindowsHost;
  // The diagnostics and message windows, made with the component and deleted
  // with it; the log outlives the window.
  struct TSecondaryWindows {
    explicit TSecondaryWindows(CQorSIPUI *ui);
    ~TSecondaryWindows();
    TSecondaryWindows(const TSecondaryWindows &) = delete;
    TSecondaryWindows &operator=(const TSecondaryWindows &) = delete;
    CWindowsHost *host;
    class CQorDiagnosticsWindow *diagnostics;
    class CQorMessageWindow *message;
  };
  // The stored passwords: the diagnostics log never shows them.
  std::vector<std::string> DiagnosticSecrets() const;
  CQorDiagnosticsWindow *GetDiagnosticsWindow() const { return m_tSecondaryWindows.diagnostics; }
  CQorMessageWindow *GetMessageWindow() const { return m_tSecondaryWindows.message; }

  // ---- Dialogs and the tuning wizard (sipui/hooks_dialogs.cpp) ----
  // The dialogs' host reaches the component's flags and peers.
  friend class CQorSIPUIDialogHost;
  // The controllers of the dialogs and their host, made on first use.
  class CQorSIPUIDialogs &Dialogs();
  // Runs a dialog template through the component's shared dialog procedure;
  // -1 when it could not be shown.
  INT_PTR RunComponentDialog(int templ, HWND owner);

  // ---- Menu window ----
  // The skinned window beside the phone the text menus run in
  // (sipui/hooks_menuwindow.cpp): its host, made and deleted with the component.
  class CMenuWindowHost;
  friend class CMenuWindowHost;
  struct TMenuWindowHolder {
    TMenuWindowHolder() = default;
    TMenuWindowHolder(const TMenuWindowHolder &) = delete;
    TMenuWindowHolder &operator=(const TMenuWindowHolder &) = delete;
    ~TMenuWindowHolder();
    CMenuWindowHost *host = nullptr;
    class CQorMenuWindow *window = nullptr;
  };
  // The window object, made on first use.
  CQorMenuWindow *MenuWindowObject();
  void LoadMenuWindowStaticSettings();
  void CreateMenuWindowWindow();
  void DestroyMenuWindowWindow();
  LRESULT OnMenuWindowMessage(const MSG &msg, bool &useDefault);
  void OnMenuWindowTick(uint64_t now);
  void NotifyMenuWindowRepaint();
  void NotifyMenuWindowEvent(uint32_t id, uint32_t value);
  // The root menu's fonts, rectangles, colours and pictures from the skin;
  // with full set the fonts, edit box and pictures too (once, at creation).
  void SetupMenusFromSkin(bool full);
  // Follows the phone being shown or hidden (tray, headless) while the menu
  // is turned on; the phone's menu and address buttons stay as they are.
  void ShowMenuWindowWithApplication(bool show);

 public:
  // Shows (restoring when minimized) or hides the menu window; hiding
  // releases the phone's menu and address buttons.
  void ShowMenuWindow(bool show);
  void MinimizeTheMenuWindow();
  CQorMenuWindow *GetMenuWindow() const { return m_tMenuWindow.window; }
  HWND GetMenuWindowHandle() const;

 protected:


  // ---- Own helpers ----
  void LoadStaticSettings();
  void LoadSettings();
  void SaveSettings();
  void CreateMainWindow();
  void DeleteLines();
  void RepaintMain(bool force);
  void RepaintCallTimerWhenItsSecondChanged(uint64_t now);
  void CheckFlashingLine(uint64_t now, bool repaint);
  bool IsFocusLineInConference() const;
  uint32_t GetConferenceSecureMode() const;
  void SetMeterLevels(uint32_t speaker, uint32_t microphone);
  void SetStatusMessage(const char *key);
  // A line for the handset or a redial: no record, or one not yet past dial
  // tone by its state; 0 when none.
  uint32_t FindFreeLine() const;
  void AddDigit(char digit);
  void StartClosing();
  void DeleteFonts();
  void ResetCodecButtonTable();
  void AddButtonImage(uint32_t id, uint32_t set, uint32_t normal, uint32_t pressed, uint32_t normalMask,
                      uint32_t pressedMask);
  void HideButton(uint32_t id);
  void ReleaseDrawingContexts();

  IQorSIPProtocol *m_pSIPProtocolPeer = nullptr;
  IQorHTTPCalls *m_pHTTPCallsPeer = nullptr;
  IQorAudioManager *m_pAudioManagerPeer = nullptr;
  IQorRTPManager *m_pRTPManagerPeer = nullptr;
  IQorCorvix *m_pCorvixPeer = nullptr;
  IQorPellam *m_pPellamPeer = nullptr;

  bool m_bShuttingDown = false;
  bool m_bClosing = false;
  // The number the program was started with is dialled once registered
  // with the provider's settings in force.
  bool m_bProviderSettingsIn = false;
  bool m_bRegisteredOnce = false;
  bool m_bToldNumberWaits = false;
  CVsString m_sCommandLineNumber;  // taken at the first registration, not dialled yet
  uint64_t m_nCloseStartTick = 0;
  bool m_bShutdownRequested = false;
  bool m_bEngineShutdownConfirmed = false;

  HDC m_hMiscDC = nullptr;
  HGDIOBJ m_hMiscOriginalBitmap = nullptr;
  HDC m_hStagingDC = nullptr;
  HBITMAP m_hStagingBitmap = nullptr;
  HGDIOBJ m_hStagingOriginalBitmap = nullptr;
  int m_nStagingWidth = 0, m_nStagingHeight = 0;
  HBITMAP m_hCachedPaint = nullptr;
  bool m_bPaintCacheValid = false;
  HFONT m_hFonts[6] = {};
  CVsString m_sWindowClass;

  // The 450 ms tick, which sleeps while nothing on screen or in the lists
  // is timed; armed again after every message the main thread runs.
  CVsSleepyTick m_tTick{450};
  bool m_bTickStarted = false;
  uint64_t m_nLastCallTimerSecond = UINT64_MAX;  // elapsed seconds last repainted for
  uint64_t m_nLastRepaint = 0;
  uint64_t m_nDeferredRepaint = 0;

  CQorButton *m_pButtons[kQorButtonSlots] = {};
  CQorScrollBar *m_pSliders[2] = {};
  CQorMeterBar *m_pMeters[2] = {};

  CVsString m_sLastDialed;
  std::vector<CVsString> m_previouslyDialed;
  uint32_t m_nFocusLine = kNoLine;
  uint32_t m_nDisplayedLine = 1;
  uint64_t m_nRepaintInterval = 100;
  HWND m_hMainWindow = nullptr;
  bool m_bShowApplicationPending = false;
  // A show asked by an activation from outside: withdrawn when the phone
  // loses the activation before the tick, so a late raise never takes the
  // keyboard from the window it went to since.
  bool m_bShowForActivation = false;
  TLineInfo *m_pLastHungUp = nullptr;
  std::map<uint32_t, TLineInfo *> m_lines;
  CVsString m_sStatusText;
  // Why the first unusable account cannot be used; empty when all can.
  CVsString m_sAccountProblem;
  CVsString m_sBalance;
  // The lamp's counts as its tooltip words them; shown where no caller is.
  CVsString m_sMessageCounts;
  bool m_bPushToTalk = false, m_bAllowDialURI = true, m_bFreeText = false;
  bool m_bHasKeyboardFocus = false;
  uint64_t m_nFlashPeriod = 1000;
  std::map<uint32_t, CQorProxyInfo *> m_accounts;
  CQorProxyInfo m_defaultAccount;
  std::map<uint32_t, bool> m_registered;
  // Accounts whose registration fails because the engine found no server
  // for their names: the menu says so without looking a name up itself. A
  // registrar's refusal is not among them.
  std::map<uint32_t, bool> m_namesUnresolved;
  uint32_t m_nFlashingLine = kNoLine;
  // The call waiting on hold for the number it is to be transferred to.
  uint32_t m_nTransferLine = kNoLine, m_nTransferTypingLine = kNoLine;
  bool m_bConference = false, m_bIgnoreAllowed = true, m_bVoiceMailAllowed = true, m_bAllowTones = true;
  bool m_bOffHook = false;
  uint32_t m_nTotalLines = 6, m_nTotalLinesIncludingHidden = 6;
  std::vector<uint32_t> m_codecButtons;
  CQorCodecTable m_codecTable;
  bool m_bMinimizeButtonHides = false, m_bHideButtonExits = false, m_bModalWindowOpen = false;
  bool m_bLogoFlash = false, m_bLogoPhase = false;
  uint64_t m_nLogoFlashTick = 0;
  int32_t m_nLastAudioState = 0;
  // The text of the last audio problem reported, empty once audio works.
  CVsString m_sAudioProblem;
  int32_t m_nProvisioningNATMode = 0;
  HWND m_hOpenDialog = nullptr;
  HWND m_hToolTipWindow = nullptr;
  CVsString m_sCustomLoginUser, m_sCustomLoginPassword;

  // Skin.
  HBITMAP m_hSkin = nullptr, m_hShape = nullptr, m_hAlternative = nullptr, m_hHookOff = nullptr,
          m_hLogo = nullptr;
  HICON m_hAppIcon = nullptr;
  bool m_bTrayIconShown = false;
  HRGN m_hRegion = nullptr;
  CQorRectangle m_rBackground{}, m_rAlternative{}, m_rHookOff{}, m_rLogo{}, m_rDrag{};
  // message, digits, timer, caller id, balance.
  CQorRectangle m_rText[5] = {};
  COLORREF m_cTransparent = 0, m_cMessage = 0, m_cDigits = 0, m_cLastDialed = 0, m_cTimer = 0, m_cCaller = 0,
           m_cIncomingCaller = 0, m_cBalance = 0;
  uint8_t m_nPushToTalkKey = 11;
  bool m_bUseAlternativeColour = false, m_bShowAfterAt = true;
  bool m_bUILoaded = false;

  // ---- Lines on screen and dialing: state ----
  bool m_bAlphaDial = false, m_bAlphaNext = false;
  CVsString m_sLastTrace;

  // ---- Buttons, mouse and keyboard: state ----
  uint64_t m_nOnHookFlashTick = 0;
  bool m_bDragging = false;
  POINT m_ptDragStartCursor{0, 0}, m_ptDragStartOrigin{0, 0};
  CVsString m_sToolTipText;
  bool m_bPushToTalkHeld = false;

  // ---- Menu handler host: state ----
  class CQorMenuHandler *m_pMenuHandler = nullptr;
  class CQorSIPUIMenuHost *m_pMenuHost = nullptr;
  HWND m_hImportOptionsDialog = nullptr;

  // ---- Message and diagnostics windows: state ----
  TSecondaryWindows m_tSecondaryWindows{this};

  // ---- Dialogs and the tuning wizard: state ----
  // Owns the dialogs (deleted where their type is known, hooks_dialogs.cpp).
  struct TDialogsHolder {
    class CQorSIPUIDialogs *dialogs = nullptr;
    TDialogsHolder() = default;
    TDialogsHolder(const TDialogsHolder &) = delete;
    TDialogsHolder &operator=(const TDialogsHolder &) = delete;
    ~TDialogsHolder();
  };
  TDialogsHolder m_tDialogs;
  // Set once the menus have loaded (the settings request waits for them).
  bool m_bMenusLoadedForDialogs = false;

  // ---- Menu window: state ----
  TMenuWindowHolder m_tMenuWindow;
  HWND m_hMenuToolTipWindow = nullptr;

};

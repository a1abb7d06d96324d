// The phone window's side of the menu handler: the handler's host (lines,
// accounts, buttons, file choosers and message boxes of this component), the
// calls of the phone window into the handler (life, call history, dial
// button, speed dials) and the import options dialog.
#include "ui/qorsipui.h"

#include "interfaces/qorservices.h"
#include "settings/qorini.h"
#include "settings/qorsettings.h"
#include "portability/dialog.h"
#include "portability/filedlg.h"
#include "ui/menuhandler/qormenuhandler.h"
#include "ui/menuwindow/qormenuwindow.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The import options dialog runs on the component's shared dialog procedure.
LRESULT ImportOptionsDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  return QorDoDlgProc(dialog, message, wParam, lParam, IDD_IMPORT_OPTIONS, 0);
}

// Runs a file chooser; false when cancelled or when the path does not fit.
bool ChooseFile(HWND owner, std::string &path, bool save) {
  static const char kFilter[] = "Comma Separated Values (*.csv)\0*.csv\0All files (*.*)\0*.*\0";
  std::string buffer(12288, '\0');
  OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = kFilter;
  ofn.lpstrFile = &buffer[0];
  ofn.nMaxFile = DWORD(buffer.size());
  ofn.lpstrDefExt = "csv";
  if (!(save ? GetSaveFileName(&ofn) : GetOpenFileName(&ofn)))
    return false;
  path.assign(buffer.c_str());
  return !path.empty();
}

}  // namespace

// What the handler needs of the phone window. The line record it hands out is
// a view of the window's own record, valid until the next call.
class CQorSIPUIMenuHost : public IQorMenuHandlerHost, public IQorMenuCommandTarget {
 public:
  explicit CQorSIPUIMenuHost(CQorSIPUI &ui) : m_ui(ui) {}

  // IQorMenuCommandTarget
  void MenuHandlerAddMenuCommand(const char *command) override {
    if (m_ui.m_pMenuHandler && command)
      m_ui.m_pMenuHandler->MenuHandlerAddMenuCommand(command);
  }

  bool IsModalDialogUp() override { return m_ui.m_bModalWindowOpen; }
  IQorSIPUI *GetSelfProxy() override { return m_ui.GetMenuLoaderReportTarget(); }
  void GetMenuWindowExtraSize(int &width, int &height) override {
    width = height = 0;
    if (CQorMenuWindow *w = m_ui.GetMenuWindow())
      w->GetExtraSize(width, height);
  }
  void SetupRootMenuFromSkin(CQorRootMenu2 *) override { m_ui.SetupMenusFromSkin(true); }
  bool IsMenuOrAddressButtonDown() override {
    CQorButton *address = m_ui.GetButton(21), *menu = m_ui.GetButton(22);
    return address && menu && (address->IsDown() || menu->IsDown());
  }
  void SetDialButtonState() override { m_ui.SetDialButtonState(); }
  void RepaintMenuWindow() override { m_ui.NotifyMenuWindowRepaint(); }
  void PaintMenuNow() override {
    m_ui.NotifyMenuWindowRepaint();
    HWND w = m_ui.GetMenuWindowHandle();
    if (w && IsWindowVisible(w))
      UpdateWindow(w);
  }
  void NotifyReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) override {
    m_ui.NotifyReloadSettingsByType(type);
  }
  const CQorProxyInfo *GetProxyInfo(uint32_t account, bool exact) override { return m_ui.GetProxyInfo(account, exact); }

  uint32_t GetFocusLineID() override { return m_ui.m_nFocusLine; }
  bool IsFocusLineInConference() override { return m_ui.IsFocusLineInConference(); }
  uint32_t GetUnusedLineID() override {
    // A line without a record, else one at dial tone with nothing typed: a
    // line with digits on it belongs to the user.
    uint32_t line = m_ui.GetUnusedLineID();
    if (line != CQorSIPUI::kNoLine)
      return line;
    return m_ui.FirstShownLine([](const CQorSIPUI::TLineInfo *r) {
      return r && r->state <= IQorSIPProtocol::eDialToneDigits && r->dialString.IsEmpty();
    });
  }
  IQorMenuLineRecord *GetLineByID(uint32_t line, bool existingOnly, bool putInFocus) override {
    CQorSIPUI::TLineInfo *r = m_ui.GetLineByID(line, existingOnly, false);
    if (r && putInFocus)
      m_ui.SetLineInFocus(line);
    m_record.record = r;
    return r ? &m_record : nullptr;
  }
  void DialButtonPressed(bool) override { m_ui.DialButtonPressed(true); }

  void ShellExecuteThis(const std::string &text) override { m_ui.ShellExecuteThis(text.c_str()); }
  bool WeAreGettingLaunchedOnWindowsStartUp() override { return m_ui.WeAreGettingLaunchedOnWindowsStartUp(); }
  void GetWindowsToLaunchUsOnStartUp(bool launch) override { m_ui.GetWindowsToLaunchUsOnStartUp(launch); }
  // The component's one account request: its reply is taken only while it is out.
  bool IsAccountRequestUnderWay() override { return m_ui.IsAccountRequestPending(); }
  void StartAccountRequestFromURL(const std::string &url) override { m_ui.StartAccountRequestFromURL(url); }
  void RequestDiagnosticsWindowToggle() override {
    m_ui.RequestDiagnosticsWindowToggle();
    // The keyboard stays with the menu the command came from; a top-level
    // window takes the focus by being presented.
    HWND menu = m_ui.GetMenuWindowHandle();
    if (menu && IsWindowVisible(menu))
      BringWindowToTop(menu);
  }
  void RequestAudioTest(IQorSIPProtocol::EAudioTest test) override {
    if (m_ui.m_pAudioManagerPeer)
      m_ui.m_pAudioManagerPeer->RequestAudioTest(test);
  }

  bool ChooseSaveFileName(std::string &path) override { return Modal([&] { return ChooseFile(Owner(), path, true); }); }
  bool ChooseOpenFileName(std::string &path) override { return Modal([&] { return ChooseFile(Owner(), path, false); }); }
  bool AskImportOptions() override { return m_ui.RunImportOptionsDialog(Owner()) != IDCANCEL; }
  bool ConfirmOverwrite(const std::string &path) override {
    const std::string text = path + " already exists.\nDo you want to replace it?";
    return Modal([&] { return MessageBox(Owner(), text.c_str(), "Export...", MB_YESNO | MB_ICONQUESTION) == IDYES; });
  }
  void ShowErrorMessage(const std::string &text, const std::string &caption) override {
    Modal([&] { return MessageBox(Owner(), text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR) != 0; });
  }
  void ShowInfoMessage(const std::string &text, const std::string &caption) override {
    Modal([&] { return MessageBox(Owner(), text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION) != 0; });
  }

 private:
  struct TRecord : IQorMenuLineRecord {
    CQorSIPUI::TLineInfo *record = nullptr;
    bool IsAtDialTone() const override {
      return record->state == IQorSIPProtocol::eDialTone || record->state == IQorSIPProtocol::eDialToneDigits;
    }
    std::string GetDialText() const override { return record->dialString.SafeGetStr(); }
    void SetDialText(const std::string &text) override { record->dialString = text.c_str(); }
    void SetAccountID(uint32_t account) override { record->account = account; }
  };

  HWND Owner() const { return m_ui.m_hMainWindow; }
  // One box or chooser at a time, and none while headless; the component's
  // modal flag is held while it is up.
  template <class F>
  bool Modal(F show) {
    if (m_ui.m_bModalWindowOpen || QorIsRunningHeadless())
      return false;
    m_ui.m_bModalWindowOpen = true;
    bool result = show();
    m_ui.m_bModalWindowOpen = false;
    return result;
  }

  CQorSIPUI &m_ui;
  TRecord m_record;
};

// ---- Life --------------------------------------------------------------------------------

void CQorSIPUI::InitSecondaryPieces() {
  m_pMenuHandler = nullptr;
  m_pMenuHost = nullptr;
  m_hImportOptionsDialog = nullptr;
}

void CQorSIPUI::DestroySecondaryPieces() {
  delete m_pMenuHandler;
  m_pMenuHandler = nullptr;
  delete m_pMenuHost;
  m_pMenuHost = nullptr;
}

void CQorSIPUI::CreateMenuHandlerMenu() {
  if (m_pMenuHandler)
    return;
  // Made here, on the component's own thread: the handler acts only on it.
  m_pMenuHost = new CQorSIPUIMenuHost(*this);
  m_pMenuHandler = new CQorMenuHandler(m_pMenuHost);
  m_pMenuHandler->CreateMenuHandlerMenu();
}

void CQorSIPUI::DestroyMenuHandlerMenu() {
  if (m_pMenuHandler)
    m_pMenuHandler->DestroyMenuHandlerMenu();
}

IQorMenuCommandTarget *CQorSIPUI::GetMenuHandlerCommandTarget() { return m_pMenuHost; }

IQorSIPUI *CQorSIPUI::GetMenuLoaderReportTarget() { return m_tDeclaredIQorSIPUI.GetProxyInterface(); }

void CQorSIPUI::ReloadMenuHandlerMenuSettings() {
  if (m_pMenuHandler)
    m_pMenuHandler->ReloadMenuHandlerMenuSettings();
  SetupMenusFromSkin(false);
}

void CQorSIPUI::NotifyMenuHandlerReloadMenuIniSettings() {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerReloadMenuIniSettings();
}

void CQorSIPUI::MenuHandlerLoadMenuComplete() {
  if (!m_pMenuHandler)
    return;
  m_pMenuHandler->MenuHandlerLoadMenuComplete();
  // Parsing the settings and menu files at start-up left freed blocks spread
  // over several threads' malloc arenas, too scattered for free() to give
  // back; their pages (about half a megabyte) go back to the system once.
  malloc_trim(0);
  // From here on calls are kept in the lists.
  if (QorIsRunningHeadless())
    fprintf(stderr, "fenwa: menus loaded\n");
}

void CQorSIPUI::OnMenuHandlerTick(uint64_t now) {
  if (m_pMenuHandler)
    m_pMenuHandler->OnMenuHandlerTick(now);
}

void CQorSIPUI::NotifyMenuHandlerShowRootMenu() {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerShowRootMenu();
}

void CQorSIPUI::NotifyMenuHandlerShowAddressBook() {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerShowAddressBook();
}

void CQorSIPUI::NotifyMenuHandlerShowDefaultProxy() {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerShowDefaultProxy();
}

void CQorSIPUI::NotifyMenuHandlerOnMenuHide() {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerOnMenuHide();
}

// ---- Dial button and dialling --------------------------------------------------------------

bool CQorSIPUI::IsMenuHandlerCallCommandAvailable() {
  return m_pMenuHandler && m_pMenuHandler->IsMenuHandlerCallCommandAvailable();
}

bool CQorSIPUI::OnMenuHandlerCheckCallButtonPressedHandled() {
  return m_pMenuHandler && m_pMenuHandler->OnMenuHandlerCheckCallButtonPressedHandled();
}

bool CQorSIPUI::OnMenuHandlerCheckSpeedDial(CVsString &dialText, uint32_t &account) {
  if (!m_pMenuHandler)
    return false;
  std::string text = dialText.SafeGetStr();
  DWORD chosen = account;
  if (!m_pMenuHandler->OnMenuHandlerCheckSpeedDial(text, chosen))
    return false;
  dialText = text.c_str();
  account = chosen;
  return true;
}

// ---- Call history ----------------------------------------------------------------------------

namespace {
std::string Text(const char *s) { return s ? s : ""; }
}  // namespace

void CQorSIPUI::NotifyMenuHandlerCallerID(uint32_t account, const char *name, const char *uri, const char *callID) {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerCallerID(account, Text(name), Text(uri), Text(callID));
}

void CQorSIPUI::NotifyHandlerCallPlaced(uint32_t account, const char *uri, const char *uri2, const char *callID) {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyHandlerCallPlaced(account, Text(uri), Text(uri2), Text(callID));
}

void CQorSIPUI::NotifyHandlerCallConnected(const char *callID) {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyHandlerCallConnected(Text(callID));
}

void CQorSIPUI::NotifyHandlerCallHungUp(const char *callID) {
  if (m_pMenuHandler)
    m_pMenuHandler->NotifyHandlerCallHungUp(Text(callID));
}

// ---- Import options dialog -------------------------------------------------------------------

int CQorSIPUI::RunImportOptionsDialog(HWND parent) {
  if (!m_pMenuHandler || m_bShuttingDown || m_bModalWindowOpen || QorIsRunningHeadless() ||
      !QorGetIniDWORD("settings:AllowImportOptionsDialog", 1))
    return -1;
  // The dialog changes the options as the user goes; anything but OK puts
  // them back.
  const TQorImportOptions before = m_pMenuHandler->GetImportOptions();
  m_bModalWindowOpen = true;
  INT_PTR result = DialogBoxParam(GetHinstance(), MAKEINTRESOURCE(IDD_IMPORT_OPTIONS), parent,
                                  ImportOptionsDlgProc, LPARAM(this));
  m_bModalWindowOpen = false;
  if (result != IDOK) {
    m_pMenuHandler->ImportOptions() = before;
    return result == IDCANCEL ? IDCANCEL : -1;
  }
  TQorImportOptions &o = m_pMenuHandler->ImportOptions();
  QorSetIniString("import_options:ImportPrefix", o.prefix.c_str(), false);
  QorSetIniString("import_options:ImportPostfix", o.postfix.c_str(), false);
  QorSetIniDWORD("import_options:ImportOptionsNameOrder", o.nameOrder, false);
  return IDOK;
}

bool CQorSIPUI::RequestImportOptionsDialog(HWND parent) { return RunImportOptionsDialog(parent) == IDOK; }

bool CQorSIPUI::OnImportOptionsDialogMessage(const MSG &msg) {
  switch (msg.message) {
    case WM_INITDIALOG:
      m_hImportOptionsDialog = msg.hwnd;
      InitializeDialogStrings(msg.hwnd, "import_options_dialog");
      SetImportOptionsDialogData();
      return true;
    case WM_COMMAND: {
      const uint32_t id = uint32_t(msg.wParam & 0xFFFF), code = uint32_t((msg.wParam >> 16) & 0xFFFF);
      if (code == EN_KILLFOCUS || id == IDOK || id == IDC_IMPORT_FIRST_LAST || id == IDC_IMPORT_LAST_FIRST)
        GetImportOptionsDialogData();
      if (id == IDOK || id == IDCANCEL)
        EndDialog(msg.hwnd, id);
      return true;
    }
    case WM_DESTROY:
      m_hImportOptionsDialog = nullptr;
      return true;
    default:
      return false;
  }
}

void CQorSIPUI::SetImportOptionsDialogData() {
  if (!m_hImportOptionsDialog || !m_pMenuHandler)
    return;
  const TQorImportOptions &o = m_pMenuHandler->GetImportOptions();
  SendMessage(GetDlgItem(m_hImportOptionsDialog, IDC_IMPORT_FIRST_LAST), BM_SETCHECK, o.nameOrder == 0 ? 1 : 0, 0);
  SendMessage(GetDlgItem(m_hImportOptionsDialog, IDC_IMPORT_LAST_FIRST), BM_SETCHECK, o.nameOrder == 1 ? 1 : 0, 0);
  SetDlgItemText(m_hImportOptionsDialog, IDC_IMPORT_PREFIX, o.prefix.c_str());
  SetDlgItemText(m_hImportOptionsDialog, IDC_IMPORT_POSTFIX, o.postfix.c_str());
}

void CQorSIPUI::GetImportOptionsDialogData() {
  if (!m_hImportOptionsDialog || !m_pMenuHandler)
    return;
  TQorImportOptions &o = m_pMenuHandler->ImportOptions();
  CVsString text;
  // Typed text goes into numbers that are dialled: valid UTF-8, no controls, trimmed.
  QorGetWindowText(GetDlgItem(m_hImportOptionsDialog, IDC_IMPORT_PREFIX), text);
  o.prefix = QorTrimText(QorCleanText(text.SafeGetStr()));
  QorGetWindowText(GetDlgItem(m_hImportOptionsDialog, IDC_IMPORT_POSTFIX), text);
  o.postfix = QorTrimText(QorCleanText(text.SafeGetStr()));
  o.nameOrder = 0;
  if (SendMessage(GetDlgItem(m_hImportOptionsDialog, IDC_IMPORT_LAST_FIRST), BM_GETSTATE, 0, 0) & 1)
    o.nameOrder = 1;
  SetImportOptionsDialogData();
}


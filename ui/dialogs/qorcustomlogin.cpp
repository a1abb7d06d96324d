// Custom login dialog controller.

#include "ui/dialogs/qorcustomlogin.h"

#include "settings/qorproxyinfo.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vssystem.h"
#include "portability/dialog.h"
#include "portability/gladedlg.h"
#include "portability/weburl.h"
#include "portability/window.h"
#include "ui/dialogs/qorrunminimized.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

// Runs a modal login dialog that asks for two to four of four fields: display name, username,
// authorization username and password. One table gives each field's setting names, control ids and
// text keys. NotifyRequestCustomLoginDialog decides whether the dialog may open, reads which
// fields to ask for, picks a template and runs it through DlgProc, which hands each message to
// OnCustomLoginDialogMessage. That handler fills the stored values, renumbers the neutral row
// controls to field ids and shows the optional links. On OK, a MEMORY or REGISTRY server closes
// the dialog at once; any other server sends the values through AskServer, trying Server2, Server3
// and so on as each fails. After an IDOK result, SaveField stores remembered fields and account
// keys.
struct CQorCustomLoginDialog::TFieldInfo {
  const char *setting;
  // Dialog control ids for the field's caption, edit box and remember check box; a row's neutral
  // controls are renumbered to these.
  int label, edit, remember;
  const char *labelKey, *rememberKey, *orderKey;
  // Row the field takes when the order setting is absent; the table gives 1 to 4 in table order.
  int orderDefault;
  // askKey turns the field on. requiredKey is read with a "custom_login:" prefix and, when unset,
  // makes an empty field block OK.
  const char *askKey, *requiredKey;
};

const CQorCustomLoginDialog::TFieldInfo CQorCustomLoginDialog::kFields[eFieldCount] = {
    {"DisplayName", 1047, 1048, 1049, "display_name", "remember_display_name",
     "custom_login_dialog:order_login_display_name", 1, "custom_login:AskForDisplayName", "ForceDisplayNameEntry"},
    {"Username", 1038, 1039, 1040, "login_user_name", "remember_login_user_name",
     "custom_login_dialog:order_login_user_name", 2, "custom_login:AskForUsername", "ForceUsernameEntry"},
    {"AuthorizationUsername", 1041, 1042, 1043, "authorization_user", "remember_authorization_user",
     "custom_login_dialog:order_authorization_user", 3, "custom_login:AskForAuthorizationUsername",
     "ForceAuthorizationUsername"},
    {"Password", 1044, 1045, 1046, "login_password", "remember_login_password",
     "custom_login_dialog:order_login_password", 4, "custom_login:AskForPassword", "ForcePasswordEntry"},
};

namespace {

// Indexed by the asked-field count minus two, so two, three and four fields map to 401, 402 and
// 403.
const int kLoginTemplates[] = {401, 402, 403};
const int kDoNotAskTemplate = 404;
const int kStoreOnComputerBox = 1058;

std::string Setting(const std::string &key) { return QorGetIniString(key.c_str(), "").SafeGetStr(); }

// Only bit 1 of BM_GETSTATE is tested; a missing control counts as unchecked.
bool Checked(HWND dlg, int id) {
  HWND item = GetDlgItem(dlg, id);
  return item && (SendMessage(item, BM_GETSTATE, 0, 0) & 1) != 0;
}

void ShowItem(HWND dlg, int id, bool show) {
  if (HWND item = GetDlgItem(dlg, id))
    ShowWindow(item, show ? SW_SHOW : SW_HIDE);
}

void EnableItem(HWND dlg, int id, bool enable) {
  if (HWND item = GetDlgItem(dlg, id))
    EnableWindow(item, enable ? 1 : 0);
}

// False for an empty path, a missing path and anything that is not a regular file, such as a
// directory.
bool FileExists(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void CQorCustomLoginDialog::ReadAskFlags() {
  int asked = 0;
  for (int f = 0; f < eFieldCount; ++f) {
    m_bAsk[f] = QorGetIniDWORD(kFields[f].askKey, 0) != 0;
    asked += m_bAsk[f] ? 1 : 0;
  }
  // At least two fields are always asked for: password is forced first, then username. With none
  // set, both are added and the count is 2; with only password set, username is added.
  if (asked < 2 && !m_bAsk[ePassword]) {
    m_bAsk[ePassword] = true;
    ++asked;
  }
  if (asked < 2 && !m_bAsk[eUsername]) {
    m_bAsk[eUsername] = true;
    ++asked;
  }
  m_nFieldCount = asked;
  m_bHideRemember = QorGetIniBool("custom_login_dialog:HideRememberCheckBoxes", false);
  for (int f = 0; f < eFieldCount; ++f) {
    std::string key = std::string("custom_login:") + kFields[f].setting;
    std::string stored = f == ePassword ? QorGetIniPassword(key.c_str(), "").SafeGetStr() : Setting(key);
    // Remember starts checked only for an asked field that already has a stored value, and never
    // while the boxes are hidden.
    m_bRemember[f] = !m_bHideRemember && m_bAsk[f] && !stored.empty();
  }
}

bool CQorCustomLoginDialog::IsKeywordServer() const {
  std::string server = Setting("custom_login:Server");
  return strcasecmp(server.c_str(), "MEMORY") == 0 || strcasecmp(server.c_str(), "REGISTRY") == 0;
}

// Empty unless the server is a keyword server. With SaveToProxy 2, Username maps to
// "general:Username2"; with 0, no suffix is added.
std::string CQorCustomLoginDialog::AccountKey(int field) const {
  if (!IsKeywordServer())
    return std::string();
  std::string key = std::string("general:") + kFields[field].setting;
  DWORD proxy = QorGetIniDWORD("custom_login:SaveToProxy", 0);
  if (proxy != 0)
    key += std::to_string(proxy);
  return key;
}

// Clearing the close time skips the reopen delay, and the on-demand flag stops a cancel from
// exiting the application.
void CQorCustomLoginDialog::RequestOnDemand() {
  m_bOnDemand = true;
  m_host.SetLastDialogCloseTime(0);
  NotifyRequestCustomLoginDialog();
}

void CQorCustomLoginDialog::NotifyRequestCustomLoginDialog() {
  uint64_t closed = m_host.GetLastDialogCloseTime();
  // Any refusal also clears the on-demand flag, so a later automatic request acts normally.
  if (m_host.IsShuttingDown() || QorGetIniDWORD("settings:AllowCustomLoginDialog", 1) == 0 || m_host.IsHeadless() ||
      m_host.IsModal() || (closed != 0 && VsGetClockTick() < closed + kReopenDelayMs)) {
    m_bOnDemand = false;
    return;
  }
  m_host.SetModal(true);
  ReadAskFlags();
  // Safe because ReadAskFlags leaves m_nFieldCount between 2 and 4.
  int templ = kLoginTemplates[m_nFieldCount - 2];
  m_bDoNotAskForm = QorGetIniDWORD("custom_login:DoNotAskAgainOption", 0) == 1;
  m_bStoreOnComputer = false;
  if (m_bDoNotAskForm) {
    templ = kDoNotAskTemplate;
    // The store-on-computer box starts checked unless the server is already MEMORY.
    m_bStoreOnComputer = strcasecmp(Setting("custom_login:Server").c_str(), "MEMORY") != 0;
  }
  INT_PTR result =
      m_host.RunDialog(templ, m_host.GetMainWindow(), DlgProc, reinterpret_cast<LPARAM>(this));
  if (result == IDOK) {
    // Copies the entered username and password into the account keys, and reloads that settings
    // group only if one of them changed.
    if (QorGetIniBool("settings:AutoSetCorvixAccount", false)) {
      bool changed = false;
      if (Setting("corvix:CorvixUsername") != m_sValue[eUsername]) {
        QorSetIniString("corvix:CorvixUsername", m_sValue[eUsername].c_str(), false);
        changed = true;
      }
      if (QorGetIniPassword("corvix:CorvixPassword", "").SafeGetStr() != m_sValue[ePassword]) {
        QorSetIniPassword("corvix:CorvixPassword", m_sValue[ePassword].c_str(), false);
        changed = true;
      }
      if (changed)
        m_host.ReloadSettingsByType(IQorSIPUI::eReloadCorvix);
    }
    // Must come before SaveField: it makes the server a keyword, so SaveField also writes the
    // account keys.
    if (m_bDoNotAskForm)
      QorSetIniString("custom_login:Server", m_bStoreOnComputer ? "REGISTRY" : "MEMORY", false);
    for (int f = 0; f < eFieldCount; ++f)
      SaveField(f);
    if (IsKeywordServer()) {
      m_host.RefreshRegistrationInfo();
      if (IQorSIPProtocol *sip = m_host.GetSIPPeer())
        sip->NotifySettingsChanged();
    }
  } else if (result == IDCANCEL) {
    // Cancelling exits the application by default, but never when the dialog was opened on demand.
    if (QorGetIniDWORD("custom_login:CloseApplicationOnCancel", 1) != 0 && !m_bOnDemand)
      m_host.PressExitButton();
  }
  m_bOnDemand = false;
  uint64_t now = VsGetClockTick();
  // Zero is kept as "never closed", so a clock tick of 0 is stored as 1 to keep the reopen delay
  // active.
  m_host.SetLastDialogCloseTime(now ? now : 1);
  m_host.SetModal(false);
  if (result == IDOK && m_pRunMinimized)
    m_pRunMinimized->RequestRunMinimizedDialog();
}

void CQorCustomLoginDialog::SaveField(int f) {
  if (!m_bAsk[f])
    return;
  const std::string &v = m_sValue[f];
  std::string own = std::string("custom_login:") + kFields[f].setting;
  // The password key is deleted before it is rewritten; a field not remembered has its own key
  // removed.
  if (m_bRemember[f]) {
    if (f == ePassword) {
      QorDeleteIni(own.c_str());
      QorSetIniPassword(own.c_str(), v.c_str(), false);
    } else {
      QorSetIniString(own.c_str(), v.c_str(), false);
    }
  } else {
    QorDeleteIni(own.c_str());
  }
  if (!IsKeywordServer())
    return;
  // The account value is held in memory when the server is MEMORY or the field is not remembered,
  // but a checked store-on-computer box in the do-not-ask form always writes it persistently.
  bool memory = strcasecmp(Setting("custom_login:Server").c_str(), "MEMORY") == 0 || !m_bRemember[f];
  if (m_bDoNotAskForm && m_bStoreOnComputer)
    memory = false;
  std::string account = AccountKey(f);
  QorDeleteIni(account.c_str());
  if (f == ePassword)
    QorSetIniPassword(account.c_str(), v.c_str(), memory);
  else
    QorSetIniString(account.c_str(), v.c_str(), memory);
}

void CQorCustomLoginDialog::GetDefaultCustomLoginDialogData() {
  for (int f = 0; f < eFieldCount; ++f) {
    m_sValue[f].clear();
    if (!m_bAsk[f] || !m_bRemember[f])
      continue;
    std::string own = std::string("custom_login:") + kFields[f].setting;
    m_sValue[f] = f == ePassword ? QorGetIniPassword(own.c_str(), "").SafeGetStr() : Setting(own);
    // When the field's own key is empty, the value falls back to the account key.
    if (m_sValue[f].empty() && IsKeywordServer()) {
      std::string account = AccountKey(f);
      m_sValue[f] = f == ePassword ? QorGetIniPassword(account.c_str(), "").SafeGetStr() : Setting(account);
    }
  }
}

void CQorCustomLoginDialog::AssignRows(const bool asked[eFieldCount], const int order[eFieldCount],
                                       int rows[eFieldCount]) {
  int count = 0;
  for (int f = 0; f < eFieldCount; ++f) {
    // Each asked field takes its configured row and each skipped field gets 0. Rows must cover
    // 1..count exactly once, or all rows are renumbered in table order.
    rows[f] = asked[f] ? order[f] : 0;
    count += asked[f] ? 1 : 0;
  }
  bool valid = true;
  for (int r = 1; r <= count && valid; ++r) {
    int claims = 0;
    for (int f = 0; f < eFieldCount; ++f)
      claims += rows[f] == r ? 1 : 0;
    valid = claims == 1;
  }
  if (valid)
    return;
  // Example: with default orders and only username and password asked, rows are 2 and 4. Row 1 has
  // no claim, so they become 1 and 2.
  int next = 1;
  for (int f = 0; f < eFieldCount; ++f)
    rows[f] = asked[f] ? next++ : 0;
}

void CQorCustomLoginDialog::IdentifyCustomLoginDialogControls() {
  int order[eFieldCount], rows[eFieldCount];
  for (int f = 0; f < eFieldCount; ++f)
    order[f] = int(QorGetIniDWORD(kFields[f].orderKey, DWORD(kFields[f].orderDefault)));
  AssignRows(m_bAsk, order, rows);
  // Take every row's controls before renaming any: new ids must not be
  // mistaken for the neutral ones.
  HWND label[5] = {}, edit[5] = {}, check[5] = {};
  for (int r = 1; r <= 4; ++r) {
    label[r] = GetDlgItem(m_hDialog, 1068 + r);
    edit[r] = GetDlgItem(m_hDialog, 1062 + r);
    check[r] = GetDlgItem(m_hDialog, 1053 + r);
  }
  for (int r = 1; r <= 4; ++r) {
    int field = -1;
    for (int f = 0; f < eFieldCount; ++f)
      if (rows[f] == r)
        field = f;
    // Controls of a row with no field get id 0, so lookups by any field id cannot find them.
    if (label[r])
      SetWindowLong(label[r], GWL_ID, field < 0 ? 0 : kFields[field].label);
    if (edit[r])
      SetWindowLong(edit[r], GWL_ID, field < 0 ? 0 : kFields[field].edit);
    if (check[r])
      SetWindowLong(check[r], GWL_ID, field < 0 ? 0 : kFields[field].remember);
    if (field < 0)
      continue;
    if (label[r])
      SetWindowText(label[r], kFields[field].labelKey);
    if (check[r])
      SetWindowText(check[r], kFields[field].rememberKey);
    // Only the password row masks its input; other rows clear any mask the template set.
    if (edit[r])
      SendMessage(edit[r], EM_SETPASSWORDCHAR, field == ePassword ? '*' : 0, 0);
  }
}

std::string CQorCustomLoginDialog::GetCustomLoginHelpFilePath() {
  std::string name = Setting("custom_login:HelpLocalFileName");
  // Names holding a slash or equal to ".." are refused, so the file must sit beside the
  // executable.
  if (name.empty() || name.find('/') != std::string::npos || name == "..")
    return std::string();
  char exe[PATH_MAX];
  // readlink does not add a terminator, so the path is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0)
    return std::string();
  std::string dir(exe, size_t(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/" + name;
}

void CQorCustomLoginDialog::InitCustomLoginDialogControls() {
  ShowItem(m_hDialog, IDC_LOGIN_FORGOT, !Setting("custom_login:ForgotPasswordURL").empty());
  ShowItem(m_hDialog, kStoreOnComputerBox, QorGetIniDWORD("custom_login:DoNotAskAgainOption", 0) != 0);
  ShowItem(m_hDialog, IDC_LOGIN_CREATE, !Setting("custom_login:CreateNewAccountURL").empty());
  ShowItem(m_hDialog, IDC_LOGIN_HELP,
           !Setting("custom_login:HelpURL").empty() || FileExists(GetCustomLoginHelpFilePath()));
}

void CQorCustomLoginDialog::SetCustomLoginDialogData() {
  if (!m_hDialog)
    return;
  SendMessage(GetDlgItem(m_hDialog, kStoreOnComputerBox), BM_SETCHECK, m_bStoreOnComputer ? 1 : 0, 0);
  for (int f = 0; f < eFieldCount; ++f) {
    if (m_bHideRemember) {
      ShowItem(m_hDialog, kFields[f].remember, false);
    } else if (HWND box = GetDlgItem(m_hDialog, kFields[f].remember)) {
      SendMessage(box, BM_SETCHECK, m_bRemember[f] ? 1 : 0, 0);
      // While a server request is pending, edits and remember boxes are disabled.
      EnableWindow(box, m_bRequestPending ? 0 : 1);
    }
    if (HWND edit = GetDlgItem(m_hDialog, kFields[f].edit)) {
      EnableWindow(edit, m_bRequestPending ? 0 : 1);
      // An edit whose text already matches the value is left untouched.
      if (QorDialogItemText(m_hDialog, kFields[f].edit) != m_sValue[f])
        SetWindowText(edit, m_sValue[f].c_str());
    }
  }
  EnableItem(m_hDialog, IDOK, !m_bRequestPending);
  EnableOrDisableCustomLoginLoginButton();
}

void CQorCustomLoginDialog::GetCustomLoginDialogData() {
  if (!m_hDialog)
    return;
  for (int f = 0; f < eFieldCount; ++f) {
    if (GetDlgItem(m_hDialog, kFields[f].edit))
      m_sValue[f] = QorDialogTrim(QorDialogItemText(m_hDialog, kFields[f].edit));
    if (!m_bHideRemember && GetDlgItem(m_hDialog, kFields[f].remember))
      m_bRemember[f] = Checked(m_hDialog, kFields[f].remember);
  }
  if (GetDlgItem(m_hDialog, kStoreOnComputerBox))
    m_bStoreOnComputer = Checked(m_hDialog, kStoreOnComputerBox);
  // The display name is passed through QorValidateName, and the result is shown again through
  // SetCustomLoginDialogData.
  CVsString name(m_sValue[eDisplayName].c_str());
  QorValidateName(name, CVsString(""));
  m_sValue[eDisplayName] = name.SafeGetStr();
  SetCustomLoginDialogData();
}

bool CQorCustomLoginDialog::AnyFieldBlocks() const {
  for (int f = 0; f < eFieldCount; ++f) {
    if (!GetDlgItem(m_hDialog, kFields[f].edit))
      continue;
    // Only a field whose edit exists and whose trimmed text is empty can block.
    if (!QorDialogTrim(QorDialogItemText(m_hDialog, kFields[f].edit)).empty())
      continue;
    if (QorGetIniBool((std::string("custom_login:") + kFields[f].requiredKey).c_str(), true))
      return true;
  }
  return false;
}

void CQorCustomLoginDialog::EnableOrDisableCustomLoginLoginButton() {
  if (!m_hDialog)
    return;
  bool ok = !AnyFieldBlocks() && !m_bRequestPending;
  EnableItem(m_hDialog, IDOK, ok);
  // The store-on-computer box is enabled and disabled together with OK.
  EnableItem(m_hDialog, kStoreOnComputerBox, ok);
}

void CQorCustomLoginDialog::OpenSettingURL(const char *key) {
  std::string url = Setting(key);
  if (QorDialogURLAcceptable(url.c_str()))
    m_host.ShellExecuteThis(url.c_str());
}

void CQorCustomLoginDialog::AskServer(uint32_t server) {
  std::string key = "custom_login:Server";
  // Server 1 reads "custom_login:Server"; server n above 1 reads "custom_login:Server<n>".
  if (server > 1)
    key += std::to_string(server);
  m_sServerURL = Setting(key);
  m_host.AccountRequest().url = m_sServerURL;
  m_host.AccountRequest().ownServer = true;
  m_host.AccountRequest().password.clear();
  IQorHTTPCalls *web = m_host.GetWebPeer();
  // Credentials travel only to a login server reached over https.
  if (!web || QorDialogURLHost(m_sServerURL.c_str()).empty() || !WebUrlIsHttps(m_sServerURL.c_str())) {
    NotifyCustomLoginFailed(server);
    return;
  }
  m_host.AccountRequestSent();
  // The attempt is marked sent before the request starts.
  web->LoadCustomLoginSettings(server, m_sValue[eDisplayName].c_str(), m_sValue[eUsername].c_str(),
                               m_sValue[eAuthorizationUsername].c_str(), m_sValue[ePassword].c_str());
}

void CQorCustomLoginDialog::NotifyCustomLoginFailed(uint32_t server) {
  // Each failure moves to the next numbered server. The failure text appears only when the chain
  // ends and there is no ready, enabled proxy account.
  std::string next = Setting("custom_login:Server" + std::to_string(server + 1));
  if (!next.empty()) {
    AskServer(server + 1);
    return;
  }
  // No further server: the account request is over.
  m_bRequestPending = false;
  m_host.AccountRequest() = IQorDialogHost::TAccountRequest();
  CQorProxyInfo account;
  bool changed = false;
  QorGetProxyInfo(0, account, true, changed);
  if (!(account.IsDataReady() && QorGetIniDWORD("general:ProxyServerEnabled", 1) != 0)) {
    MessageBox(m_hDialog ? m_hDialog : m_host.GetMainWindow(), Setting("custom_login:FailedLoginText").c_str(),
               Setting("custom_login:FailedLoginCaption").c_str(), MB_ICONHAND);
  }
  // The dialog is ended with IDOK even after a failure.
  if (m_hDialog)
    EndDialog(m_hDialog, IDOK);
}

void CQorCustomLoginDialog::EndOpenDialog(INT_PTR result) {
  if (m_hDialog)
    EndDialog(m_hDialog, result);
}

LRESULT CQorCustomLoginDialog::DlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The object pointer arrives as the init parameter and is kept in the window's user data;
  // messages before it is set return 0.
  if (msg == WM_INITDIALOG)
    SetWindowLong(dlg, GWL_USERDATA, lParam);
  auto *self = reinterpret_cast<CQorCustomLoginDialog *>(GetWindowLong(dlg, GWL_USERDATA));
  return self && self->OnCustomLoginDialogMessage(dlg, msg, wParam, lParam) ? 1 : 0;
}

bool CQorCustomLoginDialog::OnCustomLoginDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      m_hDialog = dlg;
      GetDefaultCustomLoginDialogData();
      IdentifyCustomLoginDialogControls();
      QorInitializeDialogStrings(dlg, "custom_login_dialog");
      InitCustomLoginDialogControls();
      SetCustomLoginDialogData();
      return true;
    case WM_DESTROY:
      m_bRequestPending = false;
      if (IQorSIPProtocol *sip = m_host.GetSIPPeer())
        sip->NotifyDoneCustomLoginDialog();
      m_hDialog = nullptr;
      return true;
    case WM_COMMAND:
      break;
    default:
      return false;
  }
  // Notification code 0x200 rereads all fields; 0x300 only re-checks whether OK is enabled.
  if (HIWORD(wParam) == 0x200)
    GetCustomLoginDialogData();
  else if (HIWORD(wParam) == 0x300)
    EnableOrDisableCustomLoginLoginButton();
  switch (LOWORD(wParam)) {
    case IDOK:
      if (m_bRequestPending || AnyFieldBlocks())
        break;
      GetCustomLoginDialogData();
      m_host.SetLoginCredentials(m_sValue[eUsername], m_sValue[ePassword]);
      // A MEMORY or REGISTRY server needs no request, so the dialog just closes.
      if (IsKeywordServer()) {
        EndDialog(dlg, IDOK);
        break;
      }
      m_bRequestPending = true;
      m_host.AccountRequest().pending = true;
      EndDialog(dlg, IDOK);
      AskServer(1);
      break;
    case IDCANCEL:
      // Cancel during a pending request drops the request and keeps the dialog open, re-enabling
      // its controls through the data refresh.
      if (!m_bRequestPending) {
        EndDialog(dlg, IDCANCEL);
      } else {
        m_bRequestPending = false;
        m_host.AccountRequest() = IQorDialogHost::TAccountRequest();
        GetCustomLoginDialogData();
      }
      break;
    // 1046 is the password field's remember box id in kFields.
    case 1046:
      GetCustomLoginDialogData();
      break;
    case IDC_LOGIN_FORGOT:
      OpenSettingURL("custom_login:ForgotPasswordURL");
      break;
    case IDC_LOGIN_CREATE:
      OpenSettingURL("custom_login:CreateNewAccountURL");
      break;
    case IDC_LOGIN_HELP: {
      std::string path = GetCustomLoginHelpFilePath();
      if (FileExists(path))
        m_host.OpenLocalFile(path.c_str());
      else
        OpenSettingURL("custom_login:HelpURL");
      break;
    }
    default:
      break;
  }
  return true;
}

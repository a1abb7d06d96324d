// Provisioning dialog controller and the account replies.

#include "ui/dialogs/qorprovisioning.h"

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsdigest.h"
#include "foundation/vssystem.h"
#include "portability/dialog.h"
#include "portability/gdi.h"
#include "portability/gladedlg.h"
#include "portability/resource.h"
#include "portability/window.h"
#include "ui/dialogs/qorcustomlogin.h"
#include "ui/dialogs/qorrunminimized.h"

#include <strings.h>

#include <cstdlib>

namespace {

// This bitmap resource is loaded as the placeholder, shown in the image control while no security
// image is held.
const int kPlaceholderBitmap = 223;
// This text is shown in the retry box when the provisioning data fetch fails while the dialog is
// open.
const char kUnreachable[] =
    "The provider's server cannot be reached.\nCheck the connection to the Internet, then try again.";
const int kImage = 1031;
const int kCountry = 1029;
// Entry of each field, in field order.
const int kEdits[CQorProvisioningDialog::eFieldCount] = {1018, 1032, 1015, 1016, 1017};

// An unset key reads as an empty string.
std::string Setting(const std::string &key) { return QorGetIniString(key.c_str(), "").SafeGetStr(); }

// The account download address that succeeded while a layer the deletion
// cannot reach (the file beside the program, the provider's file) still
// holds it, as a digest: the address may carry a token.
const char kDownloadedAccountInfo[] = "provisioning:DownloadedAccountInfoURLDigest";

// Only the digest is stored, so a token in the address never lands in the settings; equal
// addresses give equal digests, which NotifyProvisioningDialogNATMode compares.
std::string AddressDigest(const std::string &url) {
  return VsGetSHA1HashFromBytes(url.data(), url.size()).SafeGetStr();
}

// A missing control is skipped.
void EnableItem(HWND dlg, int id, bool enable) {
  if (HWND item = GetDlgItem(dlg, id))
    EnableWindow(item, enable ? 1 : 0);
}

// A missing control answers 0.
LRESULT SendItem(HWND dlg, int id, UINT msg, WPARAM w, LPARAM l) {
  HWND item = GetDlgItem(dlg, id);
  return item ? SendMessage(item, msg, w, l) : 0;
}

// A tick of 0 becomes 1 because 0 in m_qwClosedAt and in the host's last-close time means no close
// since start.
uint64_t Now() {
  uint64_t now = VsGetClockTick();
  return now ? now : 1;
}

}  // namespace

CQorProvisioningDialog::~CQorProvisioningDialog() { UnloadProvisioningDialogUserInterface(); }

// The bitmap is loaded only once; repeated calls keep the first one.
void CQorProvisioningDialog::LoadProvisioningDialogUserInterface() {
  if (!m_hPlaceholder)
    m_hPlaceholder = LoadBitmap(nullptr, MAKEINTRESOURCE(kPlaceholderBitmap));
}

void CQorProvisioningDialog::UnloadProvisioningDialogUserInterface() {
  if (m_hPlaceholder)
    DeleteObject(m_hPlaceholder);
  if (m_hSecurityImage)
    DeleteObject(m_hSecurityImage);
  // Both handles go back to null, so a second unload frees nothing twice and a later load starts
  // clean.
  m_hPlaceholder = m_hSecurityImage = nullptr;
}

void CQorProvisioningDialog::NotifyRequestProvisioningDialog() {
  // Opening is refused silently while shutting down, after "use existing" was chosen, when the
  // setting disables it, while headless or modal, or within kReopenDelayMs of the last close:
  // closed at tick 10000, it stays shut until 15000.
  if (m_host.IsShuttingDown() || m_bUseExisting || QorGetIniDWORD("settings:AllowProvisioningDialog", 1) == 0 ||
      m_host.IsHeadless() || m_host.IsModal() || (m_qwClosedAt != 0 && VsGetClockTick() < m_qwClosedAt + kReopenDelayMs))
    return;
  // Modal is set before running, so no other dialog of the component opens, and it is cleared only
  // after the dialog ends.
  m_host.SetModal(true);
  INT_PTR result =
      m_host.RunDialog(kTemplate, m_host.GetMainWindow(), DlgProc, reinterpret_cast<LPARAM>(this));
  // The close time is recorded whatever the result, and shared with the host.
  m_qwClosedAt = Now();
  m_host.SetLastDialogCloseTime(m_qwClosedAt);
  m_host.SetModal(false);
  // Choosing the existing account clears the close time and hands on to the run-minimized peer's
  // settings dialog, when there is one.
  if (result == IDC_PROV_USE_EXISTING) {
    m_qwClosedAt = 0;
    if (m_pRunMinimized)
      m_pRunMinimized->NotifyRequestSettingsDialog();
  }
}

bool CQorProvisioningDialog::IsProvisioningDataReady() const {
  // All five must hold: accepted data, a security image, at least one country, no outstanding
  // account request and a reported NAT mode.
  return m_bDataAccepted && m_hSecurityImage && !m_countries.empty() && !m_host.AccountRequest().pending &&
         m_bNATModeKnown;
}

void CQorProvisioningDialog::GetProvisioningData(bool first) {
  // The flag is reset only on dialog start, so reopening after a rejected reply asks again.
  if (first && !m_bDataAccepted)
    m_bDataRequested = false;
  IQorHTTPCalls *web = m_host.GetWebPeer();
  if (!web)
    return;
  // Fetching runs in two stages, data first and the image from SecurityJPGURL only after the data
  // is accepted; each flag keeps at most one fetch of its kind outstanding.
  if (m_bDataAccepted) {
    if (!m_hSecurityImage && !m_bImageRequested) {
      m_bImageRequested = true;
      web->GetProvisioningSecurityJPG(Setting("provisioning:SecurityJPGURL").c_str());
    }
  } else if (!m_bDataRequested) {
    m_bDataRequested = true;
    web->GetProvisioningIniData(nullptr);
  }
}

void CQorProvisioningDialog::SetProvisioningDialogData() {
  if (!m_hDialog)
    return;
  // Each refresh may start the next fetch stage.
  GetProvisioningData(false);
  HANDLE image = m_hSecurityImage ? m_hSecurityImage : m_hPlaceholder;
  if (image)
    SendItem(m_hDialog, kImage, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(image));
  if (m_countries.empty()) {
    SendItem(m_hDialog, kCountry, CB_RESETCONTENT, 0, 0);
  } else {
    LRESULT count = SendItem(m_hDialog, kCountry, CB_GETCOUNT, 0, 0);
    // The list is filled only when it is empty (count 0, or -1 on error); a filled list is kept as
    // it is.
    if (count == 0 || count == -1) {
      for (const std::string &name : m_countries)
        SendItem(m_hDialog, kCountry, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    SendItem(m_hDialog, kCountry, CB_SETCURSEL, WPARAM(m_nSelectedCountry), 0);
  }
  // Only entries that differ are rewritten; because GetProvisioningDialogData ends here right
  // after copying the entries, most refreshes rewrite none.
  for (int f = eFullName; f < eFieldCount; ++f)
    if (QorDialogItemText(m_hDialog, kEdits[f]) != m_sField[f])
      SetWindowText(GetDlgItem(m_hDialog, kEdits[f]), m_sField[f].c_str());
  const bool ready = IsProvisioningDataReady();
  for (int f = 0; f < eFieldCount; ++f)
    EnableItem(m_hDialog, kEdits[f], ready);
  EnableItem(m_hDialog, kCountry, ready);
  // The use-existing button follows its own rule: the setting, and no outstanding request, whether
  // or not the data is ready.
  EnableItem(m_hDialog, IDC_PROV_USE_EXISTING,
             QorGetIniDWORD("provisioning:AllowUseExistingAccount", 1) != 0 && !m_host.AccountRequest().pending);
  EnableItem(m_hDialog, IDOK, ready);
  // With no security id typed, the hint is shown selected and focused, so typing replaces it; the
  // text comparison stops every refresh from taking the focus again.
  if (HWND id = GetDlgItem(m_hDialog, kEdits[eSecurityId])) {
    if (!m_sField[eSecurityId].empty()) {
      if (QorDialogItemText(m_hDialog, kEdits[eSecurityId]) != m_sField[eSecurityId])
        SetWindowText(id, m_sField[eSecurityId].c_str());
    } else {
      std::string hint = Setting("provisioning:SecurityJPGText");
      if (QorDialogItemText(m_hDialog, kEdits[eSecurityId]) != hint) {
        SetWindowText(id, hint.c_str());
        SendMessage(id, EM_SETSEL, 0, LPARAM(-1));
        SetFocus(id);
      }
    }
  }
}

void CQorProvisioningDialog::GetProvisioningDialogData() {
  if (!m_hDialog)
    return;
  std::string v[eFieldCount];
  for (int f = 0; f < eFieldCount; ++f)
    v[f] = QorDialogTrim(QorDialogItemText(m_hDialog, kEdits[f]));
  // The hint, compared without regard to case, counts as no entry.
  if (strcasecmp(v[eSecurityId].c_str(), Setting("provisioning:SecurityJPGText").c_str()) == 0)
    v[eSecurityId].clear();
  // Two non-empty passwords that differ are both cleared so they are typed again; if one of them
  // is empty, both are kept.
  if (!v[ePassword].empty() && !v[ePasswordAgain].empty() && v[ePassword] != v[ePasswordAgain])
    v[ePassword].clear(), v[ePasswordAgain].clear();
  for (int f = 0; f < eFieldCount; ++f)
    m_sField[f] = v[f];
  LRESULT sel = SendItem(m_hDialog, kCountry, CB_GETCURSEL, 0, 0);
  // A selection of -1 (none) keeps the previous country.
  if (sel != -1 && GetDlgItem(m_hDialog, kCountry))
    m_nSelectedCountry = int(sel);
  SetProvisioningDialogData();
}

void CQorProvisioningDialog::SendAccountRequest() {
  IQorHTTPCalls *web = m_host.GetWebPeer();
  std::string url = Setting("provisioning:CreateAccountURL");
  // The new account's password goes only to the provider, over https.
  if (!web || !QorDialogReplySourceTrusted(url.c_str())) {
    MessageBox(m_hDialog, Setting("provisioning:FailedLoginText").c_str(), QorGetMessage(43).SafeGetStr(),
               MB_ICONEXCLAMATION);
    return;
  }
  std::string code;
  // A selection with no code gives an empty code string.
  auto it = m_codes.find(m_nSelectedCountry);
  if (it != m_codes.end())
    code = std::to_string(it->second);
  // The record is filled and counted before the call, as a sign-up to a server that is not the
  // user's own; the WM_DESTROY handler withdraws it.
  IQorDialogHost::TAccountRequest &request = m_host.AccountRequest();
  request.pending = true;
  request.ownServer = false;
  request.signUp = true;
  request.url = url;
  request.password = m_sField[ePassword];
  m_host.AccountRequestSent();
  web->CreateProvisioningAccount(url.c_str(), m_sField[eSecurityId].c_str(), m_sField[eFullName].c_str(),
                                 m_sField[eEmail].c_str(), code.c_str(), m_sField[ePassword].c_str());
  // The re-read ends in a refresh, which now disables the entries because the request is pending.
  GetProvisioningDialogData();
}

LRESULT CQorProvisioningDialog::DlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The controller pointer arrives as the WM_INITDIALOG value and is kept in the window's user
  // data; messages before it find null and answer 0.
  if (msg == WM_INITDIALOG)
    SetWindowLong(dlg, GWL_USERDATA, lParam);
  auto *self = reinterpret_cast<CQorProvisioningDialog *>(GetWindowLong(dlg, GWL_USERDATA));
  return self && self->OnProvisioningDialogMessage(dlg, msg, wParam, lParam) ? 1 : 0;
}

bool CQorProvisioningDialog::OnProvisioningDialogMessage(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      // m_hDialog is set first, because SetProvisioningDialogData does nothing without it.
      m_hDialog = dlg;
      GetProvisioningData(true);
      SetProvisioningDialogData();
      // The texts are applied after the data, and the image control is excluded.
      QorInitializeDialogStrings(dlg, "provisioning_dialog", {kImage});
      return true;
    case WM_DESTROY:
      // Whichever way the dialog ends, the user has given up the sign-up
      // still out: its reply, should it come, finds nothing pending.
      if (m_host.AccountRequest().pending && m_host.AccountRequest().signUp) {
        m_host.AccountRequest() = IQorDialogHost::TAccountRequest();
        m_host.AddDiagnostic("Account request withdrawn: the sign-up dialog was closed\r\n\r\n");
      }
      m_hDialog = nullptr;
      return true;
    case WM_COMMAND:
      break;
    default:
      return false;
  }
  // A command carrying notification code 512 from any control re-reads the entries and refreshes
  // the dialog.
  if (HIWORD(wParam) == 512)
    GetProvisioningDialogData();
  switch (LOWORD(wParam)) {
    case IDOK: {
      GetProvisioningDialogData();
      // The request is sent only when all five fields are filled, the data is ready, the passwords
      // match and nothing is pending; otherwise the click only refreshes the dialog.
      bool complete = true;
      for (const std::string &f : m_sField)
        complete = complete && !f.empty();
      if (IsProvisioningDataReady() && complete && m_sField[ePassword] == m_sField[ePasswordAgain] &&
          !m_host.AccountRequest().pending)
        SendAccountRequest();
      break;
    }
    case IDCANCEL:
      EndDialog(dlg, IDCANCEL);
      break;
    case IDC_PROV_USE_EXISTING:
      // m_bUseExisting stays set, so every later NotifyRequestProvisioningDialog returns at once.
      m_bUseExisting = true;
      EndDialog(dlg, IDC_PROV_USE_EXISTING);
      break;
    default:
      break;
  }
  return true;
}

void CQorProvisioningDialog::RebuildCountries() {
  m_countries.clear();
  m_codes.clear();
  // The last country whose code equals DefaultCountry is selected; with no match, index 0 is.
  const DWORD wanted = QorGetIniDWORD("provisioning:DefaultCountry", 0xFFFFFFFFu);
  m_nSelectedCountry = 0;
  // Countries are read from index 1 until the first missing name or code: with pairs 1 and 2 set
  // and CountryName3 unset, two countries land at indexes 0 and 1, and a gap ends the list.
  for (int n = 1;; ++n) {
    std::string name = Setting("provisioning:CountryName" + std::to_string(n));
    std::string code = Setting("provisioning:CountryCode" + std::to_string(n));
    if (name.empty() || code.empty())
      break;
    m_countries.push_back(name);
    // A code that is not a number parses to 0.
    uint32_t value = uint32_t(strtoul(code.c_str(), nullptr, 10));
    // m_codes is keyed by list index, the same index the combo selection and SendAccountRequest
    // use.
    m_codes[n - 1] = value;
    if (value == wanted)
      m_nSelectedCountry = n - 1;
  }
}

void CQorProvisioningDialog::NotifyProvisioningIniData(const char *text) {
  // Data that arrives with no fetch outstanding is ignored.
  if (!m_bDataRequested)
    return;
  CQorIniMap map(true);
  QorParseIniFile(text, map, true, false);
  CVsString success;
  map.Lookup(CVsString("_no_section:Success"), success);
  // A null text means the fetch failed; m_hDialog is checked again after the box because the
  // dialog may have closed meanwhile, and Retry clears the flag so the refresh fetches again.
  if (!text && m_hDialog) {
    // The fetch failed: the user learns why the dialog stays empty and may
    // ask again at once.
    std::string caption = QorGetIniString("provisioning_dialog:caption", "Create an account").SafeGetStr();
    if (MessageBox(m_hDialog, kUnreachable, caption.c_str(), MB_RETRYCANCEL | MB_ICONEXCLAMATION) == IDRETRY &&
        m_hDialog) {
      m_bDataRequested = false;
      SetProvisioningDialogData();
    }
    return;
  }
  // A failure with no dialog open, or a Success value of 0, leaves m_bDataRequested set.
  if (!text || QorDWORDToStringWithNot(success.SafeGetStr()) == 0) {
    // Rejected: stays requested, so only reopening the dialog asks again.
    // The thread never waits here.
    return;
  }
  m_bDataAccepted = true;
  // The reply is applied as coming from ProvisioningURL, so it changes settings only when that
  // address is https with a host.
  QorDialogApplyReply(Setting("provisioning:ProvisioningURL").c_str(), map, EQorReplyKind::ProvisioningData, nullptr);
  m_host.MessagesAvailable(text);
  // The countries are rebuilt after applying, because the country keys just written feed the list.
  RebuildCountries();
  // Clearing the flag here lets the refresh below move on to the image stage.
  m_bDataRequested = false;
  SetProvisioningDialogData();
}

void CQorProvisioningDialog::NotifyProvisioningSecurityJPG(HANDLE bitmap, unsigned char *pixels) {
  // The bitmap already holds the pixels; the copy of them is not needed.
  delete[] pixels;
  // With no image fetch outstanding, the bitmap is deleted, so this class holds only the image it
  // keeps.
  if (!m_bImageRequested) {
    if (bitmap)
      DeleteObject(bitmap);
    return;
  }
  m_bImageRequested = false;
  // The previous image is freed before it is replaced.
  if (m_hSecurityImage)
    DeleteObject(m_hSecurityImage);
  m_hSecurityImage = bitmap;
  SetProvisioningDialogData();
}

void CQorProvisioningDialog::NotifyProvisioningAccountCreated(const char *text, bool expected) {
  // The record is copied because it is reset below, while its url, ownServer flag and password are
  // still needed.
  IQorDialogHost::TAccountRequest request = m_host.AccountRequest();
  if (expected) {
    // An expected reply with nothing pending was withdrawn and is dropped; an unexpected one is
    // handled without touching the record.
    if (!request.pending)
      return;
    m_host.AccountRequest() = IQorDialogHost::TAccountRequest();
    if (m_pLogin)
      m_pLogin->ClearRequestPending();
  }
  CQorIniMap map(true);
  QorParseIniFile(text, map, true, false);
  CVsString success, failure, welcome;
  map.Lookup(CVsString("_no_section:Success"), success);
  map.Lookup(CVsString("_no_section:Failure"), failure);
  map.Lookup(CVsString("_no_section:WelcomeWebURL"), welcome);
  // The login dialog's window is taken before EndOpenDialog can end it, for the failure boxes
  // below.
  HWND loginDlg = m_pLogin ? m_pLogin->GetDialog() : nullptr;
  // On success both dialogs end before the source is checked, so a refused reply still closes
  // them.
  if (text && QorDWORDToStringWithNot(success.SafeGetStr()) != 0) {
    if (m_hDialog)
      EndDialog(m_hDialog, IDOK);
    if (m_pLogin)
      m_pLogin->EndOpenDialog(IDOK);
    // Only the server the request went to may change settings; success
    // counts only when the reply changed something.
    std::string host = QorDialogURLHost(request.url.c_str());
    std::string refusal = QorDialogReplyRefusal(request.url.c_str(), request.ownServer ? host : std::string());
    if (!refusal.empty()) {
      m_host.AddDiagnostic("Account settings reply refused: " + refusal + "\r\n\r\n");
      return;
    }
    // Only the web services' answer to the request still pending is the
    // reply to the phone's own account request.
    int applied = QorDialogApplyReply(request.url.c_str(), map,
                                      expected ? EQorReplyKind::OwnAccountRequest : EQorReplyKind::Account,
                                      m_host.GetMenuCommandTarget(), request.ownServer ? host : std::string(),
                                      request.password);
    // A page named by the server opens only as a plain address, never
    // through a shell and never with a secret in it.
    if (QorDialogURLAcceptable(welcome.SafeGetStr()))
      m_host.ShellExecuteThis(welcome.SafeGetStr());
    m_host.MessagesAvailable(text);
    // When nothing was applied, the success flag, the download address and the reloads are all
    // left untouched.
    if (applied == 0) {
      m_host.AddDiagnostic("Account settings reply from " + host + " held no setting that could be applied\r\n\r\n");
      return;
    }
    if (IQorSIPProtocol *sip = m_host.GetSIPPeer())
      sip->NotifySettingsChanged();
    QorSetIniDWORD("provisioning:ProvisioningSuccess", 1, false);
    // Marks success and drops the user's download address, so later NAT mode reports do not fetch
    // it again.
    QorDeleteIni("provisioning:DownloadAccountInfoURL");
    // The deletion reaches only the user's value; an address from another
    // layer still reads, and each reload's NAT mode would fetch it again.
    if (expected && !request.url.empty() && Setting("provisioning:DownloadAccountInfoURL") == request.url)
      QorSetIniString(kDownloadedAccountInfo, AddressDigest(request.url).c_str(), false);
    // Each reload type runs once, in this fixed order.
    static const IQorSIPUI::EReloadSettingsType kOrder[] = {IQorSIPUI::eReloadAll, IQorSIPUI::eReloadAccounts,
                                                            IQorSIPUI::eReloadCorvix, IQorSIPUI::eReloadPellam,
                                                            IQorSIPUI::eReloadMenuIni};
    for (IQorSIPUI::EReloadSettingsType type : kOrder)
      m_host.ReloadSettingsByType(type);
    return;
  }
  // On failure the login dialog is refilled and this dialog refreshed, which re-enables the
  // entries now that nothing is pending.
  if (m_pLogin)
    m_pLogin->RefillOpenDialog();
  SetProvisioningDialogData();
  // A Failure text from the server is shown alone; without one, each open dialog shows its own
  // configured failure text.
  if (!failure.IsEmpty()) {
    // The box belongs to this dialog, else the login dialog, else the main window.
    HWND owner = m_hDialog ? m_hDialog : loginDlg ? loginDlg : m_host.GetMainWindow();
    MessageBox(owner, failure.SafeGetStr(), QorGetMessage(43).SafeGetStr(), MB_ICONEXCLAMATION);
    return;
  }
  if (loginDlg)
    MessageBox(loginDlg, Setting("custom_login:FailedLoginText").c_str(),
               Setting("custom_login:FailedLoginCaption").c_str(), MB_ICONHAND);
  if (m_hDialog)
    MessageBox(m_hDialog, Setting("provisioning:FailedLoginText").c_str(),
               Setting("provisioning:FailedLoginCaption").c_str(), MB_ICONHAND);
}

bool CQorProvisioningDialog::StartAccountRequestFromURL(const std::string &url) {
  IQorDialogHost::TAccountRequest &request = m_host.AccountRequest();
  IQorHTTPCalls *web = m_host.GetWebPeer();
  // The request is refused when one is already out, when there is no web peer, or when the url is
  // empty.
  if (request.pending || !web || url.empty())
    return false;
  request.pending = true;
  // No source check happens before sending: with ownServer set, the reply is trusted on the host
  // of url itself, and https is still required.
  request.ownServer = true;
  request.signUp = false;
  request.url = url;
  request.password.clear();
  m_host.AccountRequestSent();
  web->CreateProvisioningAccountFromURL(url.c_str());
  SetProvisioningDialogData();
  return true;
}

void CQorProvisioningDialog::NotifyProvisioningDialogNATMode(IQorSIPProtocol::ENATMode mode) {
  m_bNATModeKnown = true;
  m_eNATMode = mode;
  SetProvisioningDialogData();
  IQorDialogHost::TAccountRequest &request = m_host.AccountRequest();
  // While a request is pending, the download waits for a later NAT mode report.
  if (request.pending)
    return;
  std::string url = Setting("provisioning:DownloadAccountInfoURL");
  IQorHTTPCalls *web = m_host.GetWebPeer();
  // The download is skipped when the address is unset, not from the provider over https, or when
  // its digest matches the one stored after a download that succeeded.
  if (url.empty() || !web || !QorDialogReplySourceTrusted(url.c_str()) ||
      Setting(kDownloadedAccountInfo) == AddressDigest(url))
    return;
  request.pending = true;
  // The record is marked as not the user's own server, so only the provider's host is accepted for
  // the reply.
  request.ownServer = false;
  request.signUp = false;
  request.url = url;
  request.password.clear();
  m_host.AccountRequestSent();
  web->CreateProvisioningAccountFromURL(url.c_str());
  SetProvisioningDialogData();
}

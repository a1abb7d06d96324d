// What the secondary dialogs of the user interface (run-minimized question and
// tips, custom login, account provisioning, audio tuning wizard) need of the
// user-interface component that owns them, and the helpers they share.
//
// Every call happens on the component's own (main) thread. The dialogs keep
// their own state; the host keeps the component-wide flags and the peers.
#pragma once

#include "interfaces/vsinterfaces.h"
#include "settings/qorini.h"
#include "portability/msgqueue.h"
#include "portability/win32types.h"

#include <cstdint>
#include <initializer_list>
#include <string>

class IQorDialogHost {
 public:
  virtual ~IQorDialogHost() {}

  // Component flags. Shutting down: set at the start of the component's stop;
  // no dialog opens any more. Modal: one of the component's dialogs, boxes or
  // menus is up; at most one opens at a time.
  virtual bool IsShuttingDown() = 0;
  virtual bool IsModal() = 0;
  virtual void SetModal(bool modal) = 0;
  // True while the program runs without showing its main window.
  virtual bool IsHeadless() = 0;
  // Owner of the dialogs and message boxes; may be null.
  virtual HWND GetMainWindow() = 0;
  // Milliseconds of the module clock when the provisioning, custom login or
  // tuning dialog last closed; 0: none since start or since a reset.
  virtual uint64_t GetLastDialogCloseTime() = 0;
  virtual void SetLastDialogCloseTime(uint64_t ms) = 0;

  // The component's one outstanding account request (account creation, the
  // one-time account download or a custom login): while set, no second one
  // is sent and the provisioning dialog's entries stay disabled.
  // url: the address the request went to, which decides whether its
  // reply may change settings. ownServer: the address is one the user
  // configured (a login server, an account's update address), so a reply
  // from its host is the reply of the server asked. password: what the user
  // typed for a new account, kept for an account the reply leaves without one.
  // signUp: sent from the provisioning dialog, and withdrawn when that
  // dialog goes away, so a late reply changes nothing.
  struct TAccountRequest {
    bool pending = false;
    bool ownServer = false;
    bool signUp = false;
    std::string url;
    std::string password;
  };
  virtual TAccountRequest &AccountRequest() = 0;
  // Called for every account request handed to the web services. They
  // answer each exactly once, in the order sent, and the answers carry no
  // id: the host counts the answers due, so that one to a request whose
  // record was withdrawn or replaced since is dropped, not taken for the
  // pending one's.
  virtual void AccountRequestSent() = 0;

  // Peers; each may be null (the peer is missing) and is then left out.
  virtual IQorHTTPCalls *GetWebPeer() = 0;
  virtual IQorAudioManager *GetAudioPeer() = 0;
  virtual IQorSIPProtocol *GetSIPPeer() = 0;

  // Opens an http(s) address in a browser. The dialogs hand over only texts
  // that passed QorDialogURLAcceptable; the host expands cookies and the
  // non-secret macros and starts the browser without a shell.
  virtual void ShellExecuteThis(const char *text) = 0;
  // Opens a local file (an absolute path) in the browser as a file URL,
  // without a shell.
  virtual void OpenLocalFile(const char *path) = 0;

  // The component's NotifyReloadSettingsByType (0 all, 1 accounts, 2 tunnel,
  // 3 menu definitions, 4 playlist).
  virtual void ReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) = 0;
  // Hands a reply's message-window entries on (NotifyMessagesAvailable, true).
  virtual void MessagesAvailable(const char *text) = 0;
  // Appends a line (with its line end) to the diagnostics log.
  virtual void AddDiagnostic(const std::string &line) = 0;
  // Forgets the per-account registration states and re-reads the accounts.
  virtual void RefreshRegistrationInfo() = 0;
  // Presses and releases the main window's exit button: the application closes.
  virtual void PressExitButton() = 0;
  // "menu:" instructions of a reply go here; may be null.
  virtual IQorMenuCommandTarget *GetMenuCommandTarget() = 0;
  // The user name and password the user logged in with: the balance and
  // session links of the component use them.
  virtual void SetLoginCredentials(const std::string &user, const std::string &password) = 0;

  // Settings request: whether the menus have loaded, whether the phone's
  // menu button is down; pressing it (shows the menu window); showing the
  // default account's page of the menu.
  virtual bool IsMenuLoaded() = 0;
  virtual bool IsMenuButtonDown() = 0;
  virtual void PressMenuButton() = 0;
  virtual void ShowDefaultProxyPage() = 0;
  // Minimizes the main window.
  virtual void MinimizeMainWindow() = 0;

  // Runs a dialog template modally over owner and answers its end value (-1
  // when it could not be shown). The messages reach proc with param as the
  // WM_INITDIALOG value, or, through the component's shared dialog
  // procedure, the controller's own handler for that template.
  virtual INT_PTR RunDialog(int templ, HWND owner, LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM), LPARAM param) = 0;
};

// ---- Shared helpers ----------------------------------------------------------------------

// An address the dialogs may open in a browser: http or https, nothing but
// the characters an address is made of, and no password macro (a secret must
// never reach a browser's command line).
bool QorDialogURLAcceptable(const char *text);

// The host part of an http(s) URL, lower case; empty for anything else.
std::string QorDialogURLHost(const char *url);

// Whether a reply fetched from url may change settings: https, and its host
// is the provider's (the host of "provisioning:ProvisioningURL"), or the
// given extra host when that is not empty.
bool QorDialogReplySourceTrusted(const char *url, const std::string &extraHost = std::string());
// Why a reply fetched from url may not change settings; empty when it may.
std::string QorDialogReplyRefusal(const char *url, const std::string &extraHost = std::string());

// What a reply is.
enum class EQorReplyKind {
  ProvisioningData,  // countries, the security image and account-creation addresses
  Account,           // an account's settings (accounts, call handling, codecs)
  OwnAccountRequest  // the answer to the phone's own pending account request
};

// Applies the instruction entries of a reply fetched from url, when the
// source is trusted: provisioning data may set only the provisioning keys
// the dialog reads; account replies only the sections an account uses, and
// the answer to the phone's own account request also the accounts'
// passwords. Never deletions, unlocking or other secrets. typedPassword
// (own account requests only): stored for each account the reply configures
// without setting its password. Returns the number of settings changed.
int QorDialogApplyReply(const char *url, const CQorIniMap &map, EQorReplyKind kind, IQorMenuCommandTarget *menu,
                        const std::string &extraHost = std::string(), const std::string &typedPassword = std::string());

// Replaces the caption (key "caption") and the text of every control of the
// dialog (ids 0 to 1105) that is a key of the section by the key's non-empty
// value. Controls without a text (a picture) are named in pictures.
void QorInitializeDialogStrings(HWND dialog, const char *section, std::initializer_list<int> pictures = {});

// Trims blanks, tabs, carriage returns and line feeds at both ends.
std::string QorDialogTrim(const std::string &text);

// The text of a dialog control, or empty.
std::string QorDialogItemText(HWND dialog, int id);

// The phone window with its menu handler: line notifications fill the call
// lists, which the end of the component's life stores and the next start
// reads back; a list entry dials its own account; speed dials, ring tones and
// "menu" instructions reach the handler; the import options dialog (on a
// private Xvfb) changes what an import does.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <gtk/gtk.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/qorini.h"
#include "settings/qorsettings.h"
#include "call_rig.h"
#include "component_rig.h"
#include "gtk_xvfb.h"
#include "interfaces/interfacecalls.h"
#include "phone_run.h"
#include "portability/dialog.h"
#include "portability/fakeoss.h"
#include "portability/startup.h"
#include "portability/window.h"
#include "settings/settings_fixture.h"
#include "ui/menuhandler/qormenuhandler.h"
#include "ui/qorsipui.h"
#include "ui/windows/qordiagnosticswindow.h"
#include "xvfb_tools.h"

namespace {

using fenwa_rig::Child;
using fenwa_rig::Has;
using fenwa_rig::Slurp;
using fenwa_rig::Waited;
using phone_run::FreeUdpPort;

// One emulated sound card, in place before the layer looks for devices.
void InstallSoundCard() {
  FakeOssConfig config;
  FakeOssNode node;
  node.path = "/dev/dsp";
  config.nodes = {node};
  FakeOssInstall(config);
}

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(
    new gtk_xvfb::Environment("ui_menuwiring_test", nullptr, InstallSoundCard));


// The component with its peers replaced; the menu loader is waited for
// instead of reporting through the component's queue.
class TestUI : public ui_test::PeeredUI {
 public:
  void Start() {
    Load();
    CreateMenuHandlerMenu();
    MenuHandlerLoadMenuComplete();
  }
  // Starts the menu loader; the test reports its end.
  void StartLoading() {
    Load();
    CreateMenuHandlerMenu();
  }
  void Stop() {
    Done(ELifeTimePhases(5));
    SetPeers(nullptr, nullptr);
  }
  void SetModal(bool on) { m_bModalWindowOpen = on; }
  HWND ImportDialog() const { return m_hImportOptionsDialog; }
  HWND OpenDialog() const { return m_hOpenDialog; }
  using CQorSIPUI::GetDiagnosticsWindow;
  using CQorSIPUI::IsAccountRequestPending;
  using CQorSIPUI::ShellExecuteThis;
  using CQorSIPUI::ShowCustomLoginDialog;

 protected:
  IQorSIPUI *GetMenuLoaderReportTarget() override { return nullptr; }
  void RequestModuleShutdown() override {}
  bool OpenInBrowser(const char *) override { return true; }
  void ShowMainWindow(int) override {}
  BOOL TrayCall(DWORD, TQorTrayIconData *) override { return 0; }
};

class WiredMenus : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Account 0, and account 3 at its own domain.
    QorSetIniString("general:Username", "dave", false);
    QorSetIniString("general:Domain", "home.example", false);
    QorSetIniString("general:DisplayName", "Dave", false);
    QorSetIniString("general:Username3", "carol", false);
    QorSetIniString("general:Domain3", "pbx3.example", false);
    QorSetIniString("general:ProxyServer3", "127.0.0.1", false);
    QorSetIniString("general:DisplayName3", "Carol", false);
  }
  TestUI *Make() {
    TestUI *ui = new TestUI();
    ui->SetPeers(&sip_, nullptr, &audio_);
    ui->Start();
    return ui;
  }
  static CQorMenu2 *Entry(CQorMenuHandler *h, const char *list, size_t i) {
    CQorMenu2 *l = h->GetRootMenu()->SearchChildrenForSpecialCommandOrFilter(list);
    return l ? l->GetChildAtIndex(i) : nullptr;
  }
  static std::vector<TQorCallHistoryEntry> History(CQorMenuHandler *h, bool received) {
    std::vector<TQorCallHistoryEntry> out;
    TQorCallHistoryEntry e;
    for (size_t n = 1; h->GetMenuHandlerCallHistoryEntry(received, n, e); ++n)
      out.push_back(e);
    return out;
  }

  ui_test::RecordedCalls calls_;
  fenwa_test::CRecorderIQorSIPProtocol sip_{&calls_};
  fenwa_test::CRecorderIQorAudioManager audio_{&calls_};
  fenwa_test::CRecorderIQorHTTPCalls http_{&calls_};
};

TEST_F(WiredMenus, CallsFillTheListsWhichSurviveARestartAndAnEntryDialsItsOwnAccount) {
  TestUI *ui = Make();
  CQorMenuHandler *h = ui->GetMenuHandler();
  ASSERT_TRUE(h && h->IsMenuLoaded());
  ASSERT_NE(ui->GetProxyInfo(3, true), nullptr);

  // A call comes in for account 3 and is answered; one goes out on account 0.
  ui->NotifyLineState(1, 3, IQorSIPProtocol::eIncomingStartingRTP, true);
  ui->NotifyLineCallerID(1, "Alice", "sip:alice@PBX3.example", "in-1");
  ui->NotifyLineState(1, 3, IQorSIPProtocol::eConnected, false);
  ui->NotifyLineHungUp(1);
  ui->NotifyLineState(2, 0, IQorSIPProtocol::eDialingStartingRTP, false);
  ui->NotifyCallRequested(2, 0, "sip:bob@example.net", "out-1");
  ui->NotifyCallRequested(2, 0, "sip:bob@example.net", "out-1");  // the same call once
  ui->NotifyLineState(2, 0, IQorSIPProtocol::eConnected, false);
  ui->NotifyLineHungUp(2);
  auto received = History(h, true), dialled = History(h, false);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(received[0].account, 3u);
  EXPECT_EQ(received[0].name, "Alice");
  EXPECT_EQ(received[0].url, "alice");
  EXPECT_TRUE(received[0].connected);
  EXPECT_FALSE(received[0].duration.empty());
  EXPECT_EQ(dialled[0].url, "sip:bob@example.net");
  EXPECT_TRUE(dialled[0].connected);

  // Calling the received entry dials on a free line with the entry's account.
  h->MenuCall(Entry(h, "received_calls", 0));
  ASSERT_EQ(calls_.Starting("IQorSIPProtocol::RequestCall"),
            std::vector<std::string>{"IQorSIPProtocol::RequestCall(1,'sip:alice@pbx3.example',3,null)"});
  EXPECT_EQ(ui->GetFocusLine(), 1u);
  // With that line busy the dialled entry takes another line and leaves it alone.
  ui->NotifyLineState(1, 3, IQorSIPProtocol::eConnected, false);
  h->MenuCall(Entry(h, "dialed_calls", 0));
  EXPECT_EQ(calls_.Starting("IQorSIPProtocol::RequestCall").back(),
            "IQorSIPProtocol::RequestCall(2,'sip:bob@example.net',0,null)");
  EXPECT_STREQ(ui->GetLineByID(1, true, false)->dialString.SafeGetStr(), "alice");

  // Speed dials, ring tones and "menu" instructions reach the handler.
  TQorPhoneBookEntry carol;
  carol.account = 3;
  carol.name = "Carol";
  carol.url = "sip:carol@pbx3.example";
  carol.speedDial = "7";
  ASSERT_TRUE(h->SetMenuHandlerAddressBookEntry(carol));
  CVsString dial("7");
  uint32_t account = 0;
  ASSERT_TRUE(ui->OnMenuHandlerCheckSpeedDial(dial, account));
  EXPECT_STREQ(dial.SafeGetStr(), "carol");
  EXPECT_EQ(account, 3u);
  dial = "5551234";
  EXPECT_FALSE(ui->OnMenuHandlerCheckSpeedDial(dial, account));
  _GUID clip{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  ui->NotifyRingTone(clip, "Chimes");
  CQorMenu2 *tones = h->GetRootMenu()->SearchChildrenForSpecialCommandOrFilter("ringtones");
  ASSERT_NE(tones, nullptr);
  bool listed = false;
  for (size_t i = 0; i < tones->GetChildCount(); ++i)
    listed = listed || tones->GetChildAtIndex(i)->m_sLabel == "Chimes";
  EXPECT_TRUE(listed);

  // The end of the component's life stores the lists.
  ui->Stop();
  delete ui;
  std::string v;
  ASSERT_TRUE(RegistryText("menu_received_calls:CallerIDName1", v));
  EXPECT_EQ(v, "Alice");
  ASSERT_TRUE(RegistryText("address_book:CallerIDName1", v));
  EXPECT_EQ(v, "Carol");

  // The next start reads them back; a server's "hide" of the phone book
  // during that run does not wipe the stored book.
  Restart();
  ui = Make();
  h = ui->GetMenuHandler();
  auto received2 = History(h, true), dialled2 = History(h, false);
  ASSERT_EQ(received2.size(), 1u);
  ASSERT_EQ(dialled2.size(), 1u);
  EXPECT_EQ(received2[0].url, "alice");
  EXPECT_EQ(received2[0].account, 3u);
  EXPECT_EQ(received2[0].startTime, received[0].startTime);
  EXPECT_TRUE(received2[0].connected);
  EXPECT_EQ(dialled2[0].url, dialled[0].url);
  EXPECT_EQ(h->GetAddressBookCount(), 1u);
  ASSERT_NE(ui->GetMenuHandlerCommandTarget(), nullptr);
  ui->GetMenuHandlerCommandTarget()->MenuHandlerAddMenuCommand("hide:Phone_book");
  EXPECT_EQ(h->GetAddressBookCount(), 0u);
  ui->Stop();
  delete ui;
  Restart();
  ui = Make();
  EXPECT_EQ(ui->GetMenuHandler()->GetAddressBookCount(), 1u);
  ui->Stop();
  delete ui;
}

// ---- Settings request -------------------------------------------------------------------------

// The first settings request of a run opens the default account's page, not
// the main menu; one before the menus have loaded is dropped. The phone book
// request shows the book.
TEST_F(WiredMenus, SettingsRequestOpensTheDefaultAccountPage) {
  TestUI *ui = new TestUI();
  ui->SetPeers(&sip_, nullptr, &audio_);
  ui->StartLoading();
  ui->NotifyRequestSettingsDialog();  // still loading: dropped
  ui->GetMenuHandler()->GetRootMenu()->WaitForLoader();
  ui->NotifyMenuLoaded();
  CQorRootMenu2 *root = ui->GetMenuHandler()->GetRootMenu();
  ASSERT_TRUE(ui->GetMenuHandler()->IsMenuLoaded());
  ASSERT_EQ(root->GetShownMenu(), root);

  ui->NotifyRequestSettingsDialog();
  CQorMenu2 *shown = root->GetShownMenu();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->m_sCommandFilter, "proxy");
  EXPECT_EQ(shown->m_sLabel, "[Default]");

  ui->NotifyMenuHandlerShowAddressBook();
  EXPECT_EQ(root->GetShownMenu()->m_sCommandFilter, "phonebook");
  ui->Stop();
  delete ui;
}

// ---- Account requests and logins through the component ---------------------------------------

// "Update Settings" on an account page is the component's one account
// request: a second one waits for the reply, and the reply, from the
// provider, changes the account and reaches the menus with its "menu"
// instructions.
TEST_F(WiredMenus, UpdateSettingsIsTheOneAccountRequestAndItsReplyReachesSettingsAndMenus) {
  QorSetIniString("provisioning:ProvisioningURL", "https://prov.example/start", true);
  QorSetIniString("general:UpdateUserSettingsURL", "https://prov.example/update?id=$proxyid$", true);
  TestUI *ui = new TestUI();
  ui->SetPeers(&sip_, &http_, &audio_);
  ui->Start();
  CQorMenuHandler *h = ui->GetMenuHandler();
  ASSERT_TRUE(h && h->IsMenuLoaded());
  TQorPhoneBookEntry ann;
  ann.name = "Ann";
  ann.url = "1";
  ASSERT_TRUE(h->SetMenuHandlerAddressBookEntry(ann));
  CQorMenu2 *page = h->GetRootMenu()->SearchChildrenForSpecialCommandOrFilter("proxy");
  ASSERT_NE(page, nullptr);

  h->MenuInvokeSpecialCommand(page, "updateproxysettingsyes");
  h->MenuInvokeSpecialCommand(page, "updateproxysettingsyes");
  EXPECT_EQ(calls_.Starting("IQorHTTPCalls::CreateProvisioningAccountFromURL"),
            std::vector<std::string>{
                "IQorHTTPCalls::CreateProvisioningAccountFromURL('https://prov.example/update?id=0')"});
  EXPECT_TRUE(ui->IsAccountRequestPending());

  ui->NotifyProvisioningAccountCreated(
      "Success=1\n[general]\nregistry:string:DisplayName=\"Dave New\"\n[Phone_book]\nmenu:hide=1\n", true);
  EXPECT_STREQ(QorGetIniString("general:DisplayName", "").SafeGetStr(), "Dave New");
  EXPECT_EQ(h->GetAddressBookCount(), 0u) << "the reply's menu instruction did not reach the menus";
  EXPECT_FALSE(ui->IsAccountRequestPending());
  h->MenuInvokeSpecialCommand(page, "updateproxysettingsyes");
  EXPECT_EQ(calls_.Count("IQorHTTPCalls::CreateProvisioningAccountFromURL"), 2u);
  ui->Stop();
  delete ui;
}

// The reply to "Update Settings" is applied when it comes from the server the
// request went to, whatever the provider's address; success is stored only
// when the reply changed something, and a refused reply says why in the
// diagnostics.
TEST_F(WiredMenus, UpdateSettingsReplyFromTheServerAskedIsAppliedAndOnlyThenCountsAsSuccess) {
  struct Case {
    const char *name, *provisioningURL, *updateURL, *reply;
    bool applied;
    const char *diagnostic;  // expected in the log; empty: nothing about the reply
  };
  const char *kReply = "Success=1\n[general]\nregistry:string:DisplayName=\"Dave New\"\n";
  const Case kCases[] = {
      {"provider and update server are different hosts", "https://prov.example/start",
       "https://accounts.example/update?id=$proxyid$", kReply, true, ""},
      {"no provisioning address at all", "", "https://accounts.example/update", kReply, true, ""},
      {"same host as the provider", "https://prov.example/start", "https://prov.example/update", kReply, true, ""},
      {"update address without https", "https://prov.example/start", "http://accounts.example/update", kReply, false,
       "refused: it did not come over https from accounts.example"},
      {"reply with nothing to apply", "", "https://accounts.example/update", "Success=1\n", false,
       "accounts.example held no setting"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    QorDeleteIni("provisioning:ProvisioningSuccess");
    QorSetIniString("general:DisplayName", "Dave", false);
    if (*c.provisioningURL)
      QorSetIniString("provisioning:ProvisioningURL", c.provisioningURL, true);
    else
      QorDeleteIni("provisioning:ProvisioningURL");
    QorSetIniString("general:UpdateUserSettingsURL", c.updateURL, true);
    TestUI *ui = new TestUI();
    ui->SetPeers(&sip_, &http_, &audio_);
    ui->Start();
    CQorMenuHandler *h = ui->GetMenuHandler();
    ASSERT_TRUE(h && h->IsMenuLoaded());
    CQorMenu2 *page = h->GetRootMenu()->SearchChildrenForSpecialCommandOrFilter("proxy");
    ASSERT_NE(page, nullptr);
    h->MenuInvokeSpecialCommand(page, "updateproxysettingsyes");
    ASSERT_TRUE(ui->IsAccountRequestPending());
    ui->NotifyProvisioningAccountCreated(c.reply, true);
    EXPECT_FALSE(ui->IsAccountRequestPending());
    if (c.reply == kReply) {
      EXPECT_STREQ(QorGetIniString("general:DisplayName", "").SafeGetStr(), c.applied ? "Dave New" : "Dave");
    }
    EXPECT_EQ(QorGetIniDWORD("provisioning:ProvisioningSuccess", 0), c.applied ? 1u : 0u);
    const std::string log = ui->GetDiagnosticsWindow()->Log().Text();
    if (*c.diagnostic)
      EXPECT_NE(log.find(c.diagnostic), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("Account settings reply"), std::string::npos) << log;
    ui->Stop();
    delete ui;
  }
}

// The name and password typed into the login dialog are the ones the
// balance and the session links go out with.
TEST_F(WiredMenus, TheLoginsCredentialsReachTheBalanceAndSessionLinks) {
  GTK_XVFB_NEED_X();
  QorSetIniString("custom_login:Server", "MEMORY", true);
  TestUI *ui = new TestUI();
  ui->SetPeers(&sip_, &http_, &audio_);
  ui->Start();
  std::thread driver([&] {
    auto item = [&](int id) {
      CDlgItem *i = AsDlgItem(GetDlgItem(ui->OpenDialog(), id));
      return i ? i->m_pWidget : nullptr;
    };
    auto mapped = [&] {
      gdk_threads_enter();
      GtkWidget *ok = ui->OpenDialog() ? item(IDOK) : nullptr;
      bool on = ok && GTK_WIDGET_MAPPED(ok) && item(1039) && item(1045);
      gdk_threads_leave();
      return on;
    };
    auto sensitive = [&] {
      gdk_threads_enter();
      bool on = GTK_WIDGET_SENSITIVE(item(IDOK));
      gdk_threads_leave();
      return on;
    };
    // Its start is done once Login is off for the empty password; the texts
    // are then put in and Login pressed. A dialog that never gets there is
    // cancelled.
    bool ready = xvfb_tools::WaitFor(mapped, 20000) && xvfb_tools::WaitFor([&] { return !sensitive(); }, 20000);
    if (ready) {
      gdk_threads_enter();
      gtk_entry_set_text(GTK_ENTRY(item(1039)), "alice");
      gtk_entry_set_text(GTK_ENTRY(item(1045)), "pw-1");
      gdk_threads_leave();
    }
    if (ui->OpenDialog() && item(ready ? IDOK : IDCANCEL)) {
      gdk_threads_enter();
      gtk_button_clicked(GTK_BUTTON(item(ready ? IDOK : IDCANCEL)));
      gdk_threads_leave();
    }
  });
  ui->ShowCustomLoginDialog();
  driver.join();
  ASSERT_STREQ(QorGetIniString("general:Username", "").SafeGetStr(), "alice") << "the login was not completed";

  ui->NotifyLineState(1, 0, IQorSIPProtocol::eConnected, false);
  ui->NotifyLineHungUp(1);
  EXPECT_EQ(calls_.Starting("IQorHTTPCalls::UpdateBalance"),
            std::vector<std::string>{"IQorHTTPCalls::UpdateBalance('alice','')"});
  ui->ShellExecuteThis("http://127.0.0.1/account?s=$sessionID$");
  EXPECT_EQ(calls_.Starting("IQorHTTPCalls::OpenURLWithSessionKey"),
            std::vector<std::string>{
                "IQorHTTPCalls::OpenURLWithSessionKey('alice','pw-1','http://127.0.0.1/account?s=$sessionID$')"});
  ui->Stop();
  delete ui;
}

// ---- Import options dialog --------------------------------------------------------------------

GtkWidget *Widget(HWND dialog, int id) {
  CDlgItem *item = AsDlgItem(GetDlgItem(dialog, id));
  return item ? item->m_pWidget : nullptr;
}

std::string ItemText(HWND dialog, int id) {
  char text[256] = {0};
  GetWindowText(GetDlgItem(dialog, id), text, sizeof text);
  return text;
}

TEST_F(WiredMenus, ImportOptionsDialogSetsWhatTheNextImportDoes) {
  GTK_XVFB_NEED_X();
  TestUI *ui = Make();
  CQorMenuHandler *h = ui->GetMenuHandler();

  // Shown only when allowed and no other dialog is up.
  ui->SetModal(true);
  EXPECT_FALSE(ui->RequestImportOptionsDialog(nullptr));
  ui->SetModal(false);
  QorSetIniDWORD("settings:AllowImportOptionsDialog", 0, true);
  EXPECT_FALSE(ui->RequestImportOptionsDialog(nullptr));
  QorSetIniDWORD("settings:AllowImportOptionsDialog", 1, true);

  // The user types a prefix and postfix, picks last name first and presses
  // OK, or changes the prefix and cancels.
  struct TRun {
    const char *prefix;
    bool ok;
  } runs[] = {{"  9 ", true}, {"55", false}};
  for (const TRun &run : runs) {
    SCOPED_TRACE(run.prefix);
    std::string caption, label, firstLast;
    bool checkedFirst = false;
    std::thread driver([&] {
      if (!xvfb_tools::WaitFor([&] { return ui->ImportDialog() != nullptr; }, 20000))
        return;
      HWND dlg = ui->ImportDialog();
      // Shown once its procedure has set it up.
      auto mapped = [&] {
        gdk_threads_enter();
        GtkWidget *ok = Widget(dlg, IDOK);
        bool on = ok && GTK_WIDGET_MAPPED(ok);
        gdk_threads_leave();
        return on;
      };
      if (!xvfb_tools::WaitFor(mapped, 20000))
        return;
      label = ItemText(dlg, IDC_IMPORT_PREFIX_LABEL);
      firstLast = ItemText(dlg, IDC_IMPORT_FIRST_LAST);
      gdk_threads_enter();
      checkedFirst = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Widget(dlg, IDC_IMPORT_FIRST_LAST)));
      gtk_entry_set_text(GTK_ENTRY(Widget(dlg, IDC_IMPORT_PREFIX)), run.prefix);
      gtk_entry_set_text(GTK_ENTRY(Widget(dlg, IDC_IMPORT_POSTFIX)), "#");
      gtk_button_clicked(GTK_BUTTON(Widget(dlg, IDC_IMPORT_LAST_FIRST)));
      gtk_button_clicked(GTK_BUTTON(Widget(dlg, run.ok ? IDOK : IDCANCEL)));
      gdk_threads_leave();
    });
    bool ok = ui->RequestImportOptionsDialog(nullptr);
    driver.join();
    EXPECT_EQ(ok, run.ok);
    EXPECT_EQ(label, "Dialing prefix:");
    EXPECT_EQ(firstLast, "First name, last name");
    EXPECT_EQ(checkedFirst, run.ok);  // the second run starts from what the first stored
    EXPECT_EQ(ui->ImportDialog(), nullptr);
  }
  EXPECT_EQ(h->GetImportOptions().prefix, "9");
  EXPECT_EQ(h->GetImportOptions().postfix, "#");
  EXPECT_EQ(h->GetImportOptions().nameOrder, 1u);
  EXPECT_STREQ(QorGetIniString("import_options:ImportPrefix", "").SafeGetStr(), "9");
  EXPECT_EQ(QorGetIniDWORD("import_options:ImportOptionsNameOrder", 0), 1u);

  const char text[] = "Last Name,First Name,Mobile Phone\r\nDoe,John,(12)-3\r\n";
  h->ParseCSV(0, text, sizeof text - 1);
  TQorPhoneBookEntry e;
  bool notStored = false;
  ASSERT_TRUE(h->GetMenuHandlerAddressBookEntry(1, e, notStored));
  EXPECT_EQ(e.name, "Doe, John");
  EXPECT_EQ(e.url, "9123#");
  ui->Stop();
  delete ui;
}

// ---- The program against sipp -------------------------------------------------------------

// Registrar and far end: any REGISTER is taken; an INVITE is answered, and
// three seconds later the far end hangs up.
const std::string kFarEnd =
    std::string(R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar and far end">
  <recv request="REGISTER" optional="true" next="register"/>
  <recv request="INVITE">
    <action>
      <ereg regexp="tag=[^;&gt; ]*" search_in="hdr" header="From:" assign_to="ftag"/>
      <ereg regexp="sip:[^&gt;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
)xml") +
    phone_run::SippReply("200 OK", "[pid]far[call_number]", "Contact: <sip:bob@[local_ip]:[local_port]>\n",
                         phone_run::SippAudioSdp("-", 1, "[media_port]", "0")) +
    R"xml(  <recv request="ACK"/>
  <pause milliseconds="3000"/>
  <send retrans="500"><![CDATA[

      BYE [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]far[call_number]
      To: <sip:alice@127.0.0.1>;[$ftag]
      [last_Call-ID:]
      CSeq: 1 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>
  <recv response="200"/>
  <nop next="end"/>
  <label id="register"/>
)xml" +
    phone_run::SippReply("200 OK", "[pid]reg[call_number]", "[last_Contact:];expires=3600\nExpires: 3600\n") +
    "  <label id=\"end\"/>\n</scenario>\n";

// A caller that gives up: INVITE with the display name of the field
// "caller", then CANCEL once the phone rings.
const char kCaller[] = R"xml(<?xml version="1.0" encoding="UTF-8" ?>
<scenario name="caller">
  <send retrans="500"><![CDATA[

      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [field0] <sip:caller@[local_ip]:[local_port]>;tag=[pid]c[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:caller@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0

    ]]></send>
  <recv response="100" optional="true"/>
  <recv response="180"/>
  <pause milliseconds="1500"/>
  <send><![CDATA[

      CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      From: [field0] <sip:caller@[local_ip]:[local_port]>;tag=[pid]c[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>
  <recv response="200" optional="true"/>
  <recv response="487"/>
  <send><![CDATA[

      ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      From: [field0] <sip:caller@[local_ip]:[local_port]>;tag=[pid]c[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>
</scenario>
)xml";

class ProgramRun {
 public:
  ProgramRun() {
    char tmpl[] = "/tmp/fenwa-history-XXXXXX";
    if (mkdtemp(tmpl))
      dir = tmpl;
    home = dir + "/home";
    mkdir(home.c_str(), 0700);
    phonePort = FreeUdpPort();
    farPort = FreeUdpPort();
  }
  ~ProgramRun() {
    if (!dir.empty())
      std::filesystem::remove_all(dir);
  }
  bool Prepare() {
    if (dir.empty() || !phonePort || !farPort ||
        fenwa_rig::RunAndWait({"/bin/cp", FENWA_BINARY, dir + "/fenwa"}) != 0)
      return false;
    std::ofstream(dir + "/Fenwa.ini") << phone_run::AccountIni(farPort) << phone_run::LoopbackHostsIni(phonePort)
                                    << phone_run::kWizardShown;
    std::ofstream(dir + "/oss.ini") << "[/dev/dsp]\n";
    std::ofstream(dir + "/far.xml") << kFarEnd;
    std::ofstream(dir + "/caller.xml") << kCaller;
    return true;
  }
  bool StartPhone(Child &phone, const std::string &log, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {dir + "/fenwa", "-headless"};
    argv.insert(argv.end(), args.begin(), args.end());
    return phone.Start(argv, log, {"HOME=" + home, "QOR_FAKE_OSS=" + dir + "/oss.ini"});
  }
  bool StartFarEnd(Child &far, const std::string &log) {
    return phone_run::StartSipp(far, {"-sf", dir + "/far.xml", "-p", std::to_string(farPort), "-timeout", "60s"},
                                dir + "/far_messages.log", log, dir);
  }
  // The caller with its display name, until it has sent its ACK and the
  // phone has freed the line (one more "hung up" in the phone's log).
  bool Call(const std::string &displayName, const std::string &phoneLog) {
    std::ofstream(dir + "/caller.csv") << "SEQUENTIAL\n" << displayName << "\n";
    auto hangUps = [&] { return phone_run::CountOf(Slurp(phoneLog), "hung up"); };
    const size_t before = hangUps();
    const std::string messages = dir + "/caller_messages.log";
    unlink(messages.c_str());
    Child caller;
    if (!phone_run::StartSipp(caller,
                              {"127.0.0.1:" + std::to_string(phonePort), "-sf", dir + "/caller.xml", "-inf",
                               dir + "/caller.csv", "-p", std::to_string(FreeUdpPort()), "-m", "1", "-timeout", "30s"},
                              messages, dir + "/caller.log", dir))
      return false;
    return Waited([&] { return Has(messages, "ACK sip:") && hangUps() > before; }, 20000);
  }
  // A value of the registry file, as xmllint reads it.
  std::string Stored(const std::string &name) {
    std::string out;
    xvfb_tools::RunTool({"xmllint", "--xpath", "string(//key[@id=\"" + name + "\"])", home + "/.Qorrc"}, &out);
    if (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  std::string dir, home;
  uint16_t phonePort = 0, farPort = 0;
};

// "HH:MM:SS" in seconds, or -1.
int Seconds(const std::string &t) {
  int h = 0, m = 0, s = 0;
  return sscanf(t.c_str(), "%d:%d:%d", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

TEST(ProgramHistory, RealCallsAreKeptInTheRegistryFileAcrossARestart) {
  GTK_XVFB_NEED_X();
  for (const char *tool : {"/usr/bin/sipp", "/usr/bin/xmllint"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  ProgramRun run;
  ASSERT_TRUE(run.Prepare());
  // On the wire a quoted display name with escaped quotes; kept as the name.
  const std::string firstWire = "\"Zo\xC3\xAB \\\"Q\\\", Jr\"", first = "Zo\xC3\xAB \"Q\", Jr";

  // First run: the phone registers and dials bob, who hangs up after three
  // seconds; then a caller rings and gives up.
  {
    Child far, phone;
    const std::string log = run.dir + "/fenwa1.log";
    ASSERT_TRUE(run.StartPhone(phone, log, {"sip:bob@127.0.0.1:" + std::to_string(run.farPort)}));
    // The number is dialled once registered; the registrar answers only when
    // the lists are there to keep the call (the phone repeats its REGISTER).
    ASSERT_TRUE(Waited([&] { return Has(log, "menus loaded"); }, 30000)) << Slurp(log);
    ASSERT_TRUE(run.StartFarEnd(far, run.dir + "/far.log"));
    bool hungUp = Waited([&] { return Has(log, "hung up"); }, 40000);
    bool called = hungUp && run.Call(firstWire, log);
    int status = phone.Stop(SIGTERM, 20);
    far.Stop(SIGKILL, 5);
    ASSERT_TRUE(hungUp) << Slurp(log) << "\nsipp:\n" << Slurp(run.dir + "/far_messages.log");
    ASSERT_TRUE(called) << Slurp(run.dir + "/caller_messages.log") << Slurp(log);
    EXPECT_EQ(status, 0) << Slurp(log);
  }
  std::string out;
  ASSERT_EQ(xvfb_tools::RunTool({"xmllint", "--noout", run.home + "/.Qorrc"}, &out, true), 0) << out;
  EXPECT_EQ(run.Stored("menu_received_calls:CallerIDName1"), first);
  EXPECT_EQ(run.Stored("menu_received_calls:Connected1"), "0");
  EXPECT_EQ(run.Stored("menu_dialed_calls:Connected1"), "1");
  EXPECT_NE(run.Stored("menu_dialed_calls:CallerIDSIPURL1").find("bob"), std::string::npos);
  const int seconds = Seconds(run.Stored("menu_dialed_calls:CallDuration1"));
  // Bob talks three seconds; a busy machine may deliver his BYE late, but
  // not by minutes (a duration kept in the wrong unit would be thousands).
  EXPECT_GE(seconds, 2);
  EXPECT_LE(seconds, 30);
  const std::string dialledStart = run.Stored("menu_dialed_calls:CallStartTime1");
  const std::string dialledDuration = run.Stored("menu_dialed_calls:CallDuration1");
  EXPECT_FALSE(dialledStart.empty());

  // Second run: the lists come back; a new caller goes in front of the old one.
  {
    Child phone;
    const std::string log = run.dir + "/fenwa2.log";
    ASSERT_TRUE(run.StartPhone(phone, log, {}));
    ASSERT_TRUE(Waited([&] { return Has(log, "menus loaded"); }, 30000)) << Slurp(log);
    EXPECT_TRUE(run.Call("Second", log)) << Slurp(run.dir + "/caller_messages.log") << Slurp(log);
    EXPECT_EQ(phone.Stop(SIGTERM, 20), 0) << Slurp(log);
  }
  EXPECT_EQ(run.Stored("menu_received_calls:CallerIDName1"), "Second");
  EXPECT_EQ(run.Stored("menu_received_calls:CallerIDName2"), first);
  EXPECT_EQ(run.Stored("menu_dialed_calls:CallStartTime1"), dialledStart);
  EXPECT_EQ(run.Stored("menu_dialed_calls:CallDuration1"), dialledDuration);
  EXPECT_EQ(run.Stored("menu_dialed_calls:Connected1"), "1");
}

}  // namespace

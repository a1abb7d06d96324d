// The secondary dialogs' controllers: run-minimized question, custom login,
// provisioning and the audio tuning wizard, with a recording host.
//
// The GUI cases run the real dialogs on a private Xvfb (the dialog loop on
// the test's main thread, xdotool on a driver thread) against the web
// services component on its own queue thread and a python3 HTTPS stand-in
// for the provider's services; the audio manager and SIP engine are
// recorders. Settings live in a temporary HOME.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <gtk/gtk.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/vsproxies.h"
#include "settings/qorini.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vssystem.h"
#include "gtk_xvfb.h"
#include "interfaces/interfacecalls.h"
#include "portability/dialog.h"
#include "portability/fakeoss.h"
#include "portability/gladedlg.h"
#include "portability/shell.h"
#include "portability/sounddev.h"
#include "portability/startup.h"
#include "portability/wave.h"
#include "portability/window.h"
#include "settings/settings_fixture.h"
#include "ui/dialogs/qorcustomlogin.h"
#include "ui/dialogs/qorprovisioning.h"
#include "ui/dialogs/qorrunminimized.h"
#include "ui/dialogs/qortuningwizard.h"
#include "ui/idle_sipui.h"
#include "web/httpfetch.h"
#include "web/qorhttpcalls.h"
#include "web/recording_http_server.h"
#include "xvfb_tools.h"

using xvfb_tools::RunTool;

namespace {

// The dialog loop shares the machine with everything else: what it is to
// do in the end gets a generous while.
bool WaitFor(const std::function<bool()> &done, int ms = 20000) { return xvfb_tools::WaitFor(done, ms); }

// ---- The X server, started before any thread ----------------------------------------------

// Two emulated sound cards, in place before the layer looks for devices.
void InstallTwoSoundCards() {
  FakeOssConfig config;
  FakeOssNode first, second;
  first.path = "/dev/dsp";
  second.path = "/dev/dsp1";
  config.nodes = {first, second};
  FakeOssInstall(config);
}

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(
    new gtk_xvfb::Environment("ui_dialogs_test", "xdotool", InstallTwoSoundCards));

// ---- Recording host and peers --------------------------------------------------------------

class Calls : public fenwa_test::CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(std::move(call));
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  size_t Count(const std::string &prefix) {
    size_t n = 0;
    for (const std::string &c : All())
      n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

class FakeHost : public IQorDialogHost {
 public:
  bool IsShuttingDown() override { return shuttingDown; }
  bool IsModal() override { return modal; }
  void SetModal(bool m) override { modal = m; }
  bool IsHeadless() override { return false; }
  HWND GetMainWindow() override { return nullptr; }
  uint64_t GetLastDialogCloseTime() override { return closeTime; }
  void SetLastDialogCloseTime(uint64_t ms) override { closeTime = ms; }
  TAccountRequest &AccountRequest() override { return request; }
  void AccountRequestSent() override {}
  IQorHTTPCalls *GetWebPeer() override { return web; }
  IQorAudioManager *GetAudioPeer() override { return audio; }
  IQorSIPProtocol *GetSIPPeer() override { return sip; }
  // The real launcher: no shell, the address as one argument.
  void ShellExecuteThis(const char *text) override {
    Event(std::string("open ") + text);
    SHELLEXECUTEINFO info{};
    info.lpVerb = "open";
    info.lpFile = text;
    ShellExecuteEx(&info);
  }
  void OpenLocalFile(const char *path) override { Event(std::string("file ") + path); }
  void ReloadSettingsByType(IQorSIPUI::EReloadSettingsType type) override {
    Event("reload " + std::to_string(int(type)));
  }
  void MessagesAvailable(const char *) override { Event("messages"); }
  void AddDiagnostic(const std::string &line) override { Event("diagnostic " + line); }
  void RefreshRegistrationInfo() override { Event("refresh"); }
  void PressExitButton() override { Event("exit"); }
  IQorMenuCommandTarget *GetMenuCommandTarget() override { return nullptr; }
  void SetLoginCredentials(const std::string &user, const std::string &) override { loginUser = user; }
  bool IsMenuLoaded() override { return true; }
  bool IsMenuButtonDown() override { return false; }
  void PressMenuButton() override { Event("menu"); }
  void ShowDefaultProxyPage() override { Event("proxy page"); }
  void MinimizeMainWindow() override { Event("minimize"); }
  // The layer's dialog loop on this thread; -1 (not shown) while dialogs are refused.
  INT_PTR RunDialog(int templ, HWND owner, LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM), LPARAM param) override {
    if (refuseDialogs)
      return -1;
    return DialogBoxParam(nullptr, MAKEINTRESOURCE(templ), owner, proc, param);
  }

  void Event(const std::string &e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }

  bool shuttingDown = false, modal = false, refuseDialogs = false;
  uint64_t closeTime = 0;
  std::string loginUser;
  TAccountRequest request;
  IQorHTTPCalls *web = nullptr;
  IQorAudioManager *audio = nullptr;
  IQorSIPProtocol *sip = nullptr;
  std::mutex lock;
  std::vector<std::string> events;
};

// The user interface's side of the proxies, on the main thread: answers go
// to the controllers under test.
class ForwardingSIPUI : public CIdleSIPUI {
 public:
  HRESULT NotifyProvisioningIniData(const char *text) override {
    if (prov)
      prov->NotifyProvisioningIniData(text);
    dataReplies.fetch_add(1);
    return S_OK;
  }
  HRESULT NotifyProvisioningSecurityJPG(void *bitmap, unsigned char *pixels) override {
    if (prov)
      prov->NotifyProvisioningSecurityJPG(bitmap, pixels);
    else
      delete[] pixels;
    return S_OK;
  }
  HRESULT NotifyProvisioningAccountCreated(const char *text, bool expected) override {
    if (prov)
      prov->NotifyProvisioningAccountCreated(text, expected);
    return S_OK;
  }
  HRESULT NotifyCustomLoginFailed(uint32_t server) override {
    if (login)
      login->NotifyCustomLoginFailed(server);
    return S_OK;
  }
  HRESULT NotifyAudioState(IQorSIPProtocol::ESIPAudioState state) override {
    if (wizard)
      wizard->ATWizNotifyAudioState(state);
    return S_OK;
  }
  // A marker: when it ran, in clock milliseconds.
  HRESULT NotifyAddDiagnosticInformation(const char *) override {
    markAt.store(VsGetClockTick());
    return S_OK;
  }

  CQorProvisioningDialog *prov = nullptr;
  CQorCustomLoginDialog *login = nullptr;
  CQorTuningWizard *wizard = nullptr;
  std::atomic<int> dataReplies{0};
  std::atomic<uint64_t> markAt{0};
};

// ---- Driving the dialogs -----------------------------------------------------------------

bool Mapped(GtkWidget *w) {
  gdk_threads_enter();
  bool m = w && GTK_WIDGET_MAPPED(w) && w->window && gdk_window_is_viewable(w->window);
  gdk_threads_leave();
  return m;
}

bool Sensitive(GtkWidget *w) {
  gdk_threads_enter();
  bool s = w && GTK_WIDGET_IS_SENSITIVE(w);
  gdk_threads_leave();
  return s;
}

GtkWidget *Item(HWND dlg, int id) {
  CDlgItem *item = AsDlgItem(GetDlgItem(dlg, id));
  return item ? item->m_pWidget : nullptr;
}

// Where a click on the widget lands: the centre of the window that takes
// its input, in root coordinates, and a place just beside it (the pointer
// comes in from there). A button takes input through a window of its own;
// it covers the button's allocation once the window is laid out.
bool Centre(GtkWidget *w, gint *x, gint *y, gint *beside = nullptr) {
  gdk_threads_enter();
  gdk_display_sync(gdk_display_get_default());
  GdkWindow *input = GTK_IS_BUTTON(w) ? GTK_BUTTON(w)->event_window : nullptr;
  bool ok = w->window != nullptr && (!GTK_IS_BUTTON(w) || (input && gdk_window_is_viewable(input)));
  if (ok) {
    gint width = w->allocation.width, height = w->allocation.height;
    if (input) {
      gdk_window_get_origin(input, x, y);
      gdk_drawable_get_size(input, &width, &height);
    } else {
      gdk_window_get_origin(w->window, x, y);
      if (GTK_WIDGET_NO_WINDOW(w)) {
        *x += w->allocation.x;
        *y += w->allocation.y;
      }
    }
    if (beside)
      *beside = *x >= 4 ? *x - 4 : *x + width + 4;
    *x += width / 2;
    *y += height / 2;
  }
  // A button shown or hidden beside it moves it once the window's pending
  // resize has run.
  GtkWidget *top = gtk_widget_get_toplevel(w);
  ok = ok && !(GTK_IS_CONTAINER(top) && GTK_CONTAINER(top)->need_resize);
  gdk_threads_leave();
  return ok;
}

// Whether the button has seen the pointer come in: it takes a click only
// then. GTK drops a crossing into a widget that is insensitive at the time,
// and the pointer resting there sends no other.
bool PointerIn(GtkWidget *w) {
  gdk_threads_enter();
  bool in = !GTK_IS_BUTTON(w) || GTK_BUTTON(w)->in_button;
  gdk_threads_leave();
  return in;
}

// What the widget and GDK know of it and of the pointer, for a click that
// does not take.
std::string PointerReport(GtkWidget *w) {
  gdk_threads_enter();
  GdkDisplay *display = gdk_display_get_default();
  gint rx = 0, ry = 0, ux = 0, uy = 0;
  gdk_display_get_pointer(display, nullptr, &rx, &ry, nullptr);
  GdkWindow *under = gdk_display_get_window_at_pointer(display, &ux, &uy);
  gpointer owner = nullptr;
  if (under)
    gdk_window_get_user_data(under, &owner);
  GdkWindow *input = GTK_IS_BUTTON(w) ? GTK_BUTTON(w)->event_window : w->window;
  // Root coordinates throughout: the allocation is relative to the window
  // the widget draws on, so it is given from that window's origin.
  gint ex = 0, ey = 0, ew = 0, eh = 0, ax = w->allocation.x, ay = w->allocation.y;
  if (input) {
    gdk_window_get_origin(input, &ex, &ey);
    gdk_drawable_get_size(input, &ew, &eh);
  }
  if (w->window) {
    gint ox = 0, oy = 0;
    gdk_window_get_origin(w->window, &ox, &oy);
    if (GTK_WIDGET_NO_WINDOW(w)) {
      ax += ox;
      ay += oy;
    } else {
      ax = ox;
      ay = oy;
    }
  }
  char text[400];
  snprintf(text, sizeof text,
           "pointer at %d,%d over %s%s; the widget's input window at %d,%d %dx%d (viewable %d), drawn at "
           "%d,%d %dx%d, sensitive %d, state %d, pointer in %d, grab %s",
           rx, ry, owner ? G_OBJECT_TYPE_NAME(owner) : "nothing", owner == w ? " (the widget)" : "", ex, ey, ew, eh,
           input ? int(gdk_window_is_viewable(input)) : -1, ax, ay, w->allocation.width, w->allocation.height,
           int(GTK_WIDGET_IS_SENSITIVE(w)), int(GTK_WIDGET_STATE(w)),
           GTK_IS_BUTTON(w) ? int(GTK_BUTTON(w)->in_button) : -1,
           gtk_grab_get_current() ? G_OBJECT_TYPE_NAME(gtk_grab_get_current()) : "none");
  gdk_threads_leave();
  return text;
}

void Click(GtkWidget *w) {
  ASSERT_TRUE(WaitFor([&] { return Mapped(w) && Sensitive(w); }, 20000))
      << "widget never mapped and sensitive: " << PointerReport(w);
  // The pointer comes in from beside the widget until the button has seen
  // it arrive; a motion does nothing else, so it may be made again, each
  // time to where the input window is then. No --sync: it would wait for a
  // motion that never comes when the pointer already rests there. The
  // server keeps the events in order.
  bool in = false;
  for (int attempt = 0; attempt < 8 && !in; ++attempt) {
    // Only a place that held still for a while: a click computed from a
    // layout about to change lands on the neighbouring button.
    gint x = 0, y = 0, beside = 0;
    ASSERT_TRUE(WaitFor([&] {
      gint x1 = 0, y1 = 0;
      if (!Centre(w, &x1, &y1))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Centre(w, &x, &y, &beside) && x1 == x && y1 == y;
    }, 20000)) << "widget never held still: " << PointerReport(w);
    ASSERT_EQ(0, RunTool({"xdotool", "mousemove", std::to_string(beside), std::to_string(y), "mousemove",
                          std::to_string(x), std::to_string(y)}));
    in = WaitFor([&] { return PointerIn(w); }, 5000);
  }
  ASSERT_TRUE(in) << "the button never saw the pointer come in: " << PointerReport(w);
  ASSERT_EQ(0, RunTool({"xdotool", "click", "1"}));
}

// Clicks into an entry and types the text.
void Type(GtkWidget *entry, const std::string &text) {
  Click(entry);
  ASSERT_EQ(0, RunTool({"xdotool", "type", "--delay", "15", text}));
  ASSERT_TRUE(WaitFor([&] {
    gdk_threads_enter();
    std::string now = gtk_entry_get_text(GTK_ENTRY(entry));
    gdk_threads_leave();
    return now == text;
  }, 10000)) << "typed text never arrived: " << text;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs queued proxy calls of this thread for a while.
void Pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (std::chrono::steady_clock::now() < end) {
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
      MsgDispatchWork(msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- Fixture: settings in a temporary HOME, the peers, the services -----------------------

class DialogsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    host_.audio = &audio_;
    host_.sip = &sip_;
  }

  // The web services component on its queue thread and the forwarding user
  // interface on this thread, with an HTTPS stand-in for the provider.
  void StartServices() {
    ASSERT_TRUE(https_.Start(temp_.Dir() + "/https", true));
    QorSetHTTPTrustedCAFile(https_.CertFile().c_str());
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    webThread_ = registrar->CreateCustomThreadQueue();
    ASSERT_EQ(registrar->RegisterManager(kVsRegistrationNameIQorSIPUI, nullptr, GetCurrentThreadId(), &ui_, &ui_,
                                         &uiProxy_, static_cast<IQorSIPUI *>(&uiProxy_), nullptr),
              S_OK);
    webComponent_ = new CQorHTTPCalls();
    webComponent_->SetRequestTimeLimit(5000);
    ASSERT_EQ(VsRegisterChain(webComponent_->m_pRegisterChain, nullptr, webThread_, webComponent_), S_OK);
    registrar->NotifyPhase(1, true);
    registrar->NotifyPhase(2, true);
    host_.web = static_cast<IQorHTTPCalls *>(registrar->GetProxy(kVsRegistrationNameIQorHTTPCalls));
    ASSERT_NE(host_.web, nullptr);
    servicesUp_ = true;
  }

  void TearDown() override {
    if (servicesUp_) {
      CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
      registrar->NotifyPhase(5, true);
      Pump(100);
      VsUnregisterChain(webComponent_->m_pRegisterChain);
      webComponent_->Unreference();
      registrar->UnregisterManager(kVsRegistrationNameIQorSIPUI);
      Pump(100);
      registrar->TerminateThread(webThread_, 10000);
      QorSetHTTPTrustedCAFile("");
      https_.Stop();
    }
    SettingsTest::TearDown();
  }

  // A fake browser first on PATH that writes its arguments, one a line.
  std::string InstallFakeBrowser() {
    std::string bin = temp_.Dir() + "/bin";
    mkdir(bin.c_str(), 0700);
    std::string log = temp_.Dir() + "/browser.log";
    std::string script = bin + "/mozilla-firefox";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log << "'\n";
    chmod(script.c_str(), 0700);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    return log;
  }
  void RestorePath() {
    if (!oldPath_.empty())
      setenv("PATH", oldPath_.c_str(), 1);
  }

  FakeHost host_;
  Calls calls_;
  fenwa_test::CRecorderIQorAudioManager audio_{&calls_};
  fenwa_test::CRecorderIQorSIPProtocol sip_{&calls_};
  ForwardingSIPUI ui_;
  CVsProxyIQorSIPUI uiProxy_;
  RecordingHttpServer https_;
  DWORD webThread_ = 0;
  CQorHTTPCalls *webComponent_ = nullptr;
  bool servicesUp_ = false;
  std::string oldPath_;
};

// ---- Helpers without a display -----------------------------------------------------------

TEST(DialogHelpers, OnlyPlainWebAddressesWithoutSecretsOpen) {
  struct Row {
    const char *url;
    bool ok;
  } rows[] = {
      {"http://example.org/welcome", true},
      {"HTTPS://example.org/a?b=c&d=%20", true},
      {"http://127.0.0.1:8000/a'$(touch /tmp/x)'", false},  // a blank: not an address
      {"http://h/x?p=$password:general:Password$", false},
      {"http://h/x?p=$PASSWORD:general:Password$", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"", false},
      {"http://h/\"quoted\"", false},
  };
  for (const Row &r : rows)
    EXPECT_EQ(QorDialogURLAcceptable(r.url), r.ok) << r.url;
  EXPECT_EQ(QorDialogURLHost("https://User@Prov.Example:8443/p?q"), "prov.example");
  EXPECT_EQ(QorDialogURLHost("ftp://prov.example/"), "");
}

// Only the answer to the phone's own account request, from the provider,
// sets the account's password.
TEST_F(DialogsTest, RepliesChangeOnlyAllowedSettingsFromTheProvider) {
  QorSetIniString("provisioning:ProvisioningURL", "https://prov.example/data", true);
  QorSetIniString("general:ProxyServer", "sip.good.example", false);
  const char *reply =
      "Success=1\n"
      "[general]\nregistry:string:ProxyServer=evil.example\nregistry:unlock:ProxyServer=1\n"
      "registry:password:Password=pw-provider\n"
      "[provisioning]\nmemory:string:CountryName1=Aland\nmemory:string:ProvisioningURL=http://evil.example/\n"
      "[custom_login]\nregistry:string:Server=https://evil.example/\n"
      "[settings]\nregistry:dword:Bandwidth=0\n";
  CQorIniMap map(true);
  QorParseIniFile(reply, map, true, false);
  struct Row {
    const char *url;
    EQorReplyKind kind;
    const char *proxy, *country;
    DWORD bandwidth;
    const char *password;
  } rows[] = {
      // Plain http, or another host: nothing at all.
      {"http://prov.example/create", EQorReplyKind::OwnAccountRequest, "sip.good.example", "", 20, ""},
      {"https://other.example/create", EQorReplyKind::OwnAccountRequest, "sip.good.example", "", 20, ""},
      // Provisioning data: only the provisioning keys the dialog reads.
      {"https://prov.example/data", EQorReplyKind::ProvisioningData, "sip.good.example", "Aland", 20, ""},
      // An account's settings the phone did not ask for: the account's
      // sections, never passwords or unlocking.
      {"https://prov.example/create", EQorReplyKind::Account, "evil.example", "Aland", 0, ""},
      // The answer to the phone's own account request: its password too.
      {"https://prov.example/create", EQorReplyKind::OwnAccountRequest, "evil.example", "Aland", 0, "pw-provider"},
  };
  for (const Row &r : rows) {
    QorDialogApplyReply(r.url, map, r.kind, nullptr);
    EXPECT_EQ(S(QorGetIniString("general:ProxyServer", "")), r.proxy) << r.url;
    EXPECT_EQ(S(QorGetIniString("provisioning:CountryName1", "")), r.country) << r.url;
    EXPECT_EQ(QorGetIniDWORD("settings:Bandwidth", 9), r.bandwidth) << r.url;
    EXPECT_EQ(S(QorGetIniString("provisioning:ProvisioningURL", "")), "https://prov.example/data");
    EXPECT_EQ(S(QorGetIniString("custom_login:Server", "")), "");
    EXPECT_EQ(S(QorGetIniPassword("general:Password", "")), r.password) << r.url;
  }
}

// The password typed into the sign-up goes to each account the answer sets
// up without one, where the account's other values went; never for a reply
// the phone did not ask for, nor from another host.
TEST_F(DialogsTest, TheTypedPasswordGoesToAnAccountTheAnswerLeavesWithout) {
  QorSetIniString("provisioning:ProvisioningURL", "https://prov.example/data", true);
  struct Row {
    const char *url;
    EQorReplyKind kind;
    const char *reply;
    const char *key, *password;
    bool registry;
  } rows[] = {
      {"https://prov.example/create", EQorReplyKind::OwnAccountRequest,
       "[general]\nregistry:string:Username2=ada\n", "general:Password2", "typed", true},
      {"https://prov.example/create", EQorReplyKind::OwnAccountRequest,
       "[general]\nmemory:string:Domain3=sip.example\n", "general:Password3", "typed", false},
      {"https://prov.example/create", EQorReplyKind::OwnAccountRequest,
       "[general]\nregistry:string:Username4=ada\nregistry:password:Password4=given\n", "general:Password4", "given",
       true},
      // A display name alone names no account.
      {"https://prov.example/create", EQorReplyKind::OwnAccountRequest,
       "[general]\nregistry:string:DisplayName5=Ada\n", "general:Password5", "", false},
      {"https://other.example/create", EQorReplyKind::OwnAccountRequest,
       "[general]\nregistry:string:Username6=ada\n", "general:Password6", "", false},
      {"https://prov.example/create", EQorReplyKind::Account, "[general]\nregistry:string:Username7=ada\n",
       "general:Password7", "", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.key);
    CQorIniMap map(true);
    QorParseIniFile(r.reply, map, true, false);
    QorDialogApplyReply(r.url, map, r.kind, nullptr, std::string(), "typed");
    EXPECT_EQ(S(QorGetIniPassword(r.key, "")), r.password);
    EXPECT_EQ(RegistryHas(r.key), r.registry);
  }
}

TEST(CustomLoginRows, OrderKeysClaimEachRowOnceElseFieldOrder) {
  struct Row {
    bool asked[4];
    int order[4];
    int rows[4];
  } rows[] = {
      {{true, true, true, true}, {4, 3, 2, 1}, {4, 3, 2, 1}},
      {{true, true, true, true}, {1, 1, 3, 4}, {1, 2, 3, 4}},  // row 2 unclaimed
      {{false, true, false, true}, {1, 2, 3, 4}, {0, 1, 0, 2}},  // rows 2 and 4 of two
      {{false, true, false, true}, {1, 2, 3, 1}, {0, 2, 0, 1}},
      {{true, false, true, true}, {3, 2, 1, 2}, {3, 0, 1, 2}},
  };
  for (const Row &r : rows) {
    int got[4];
    CQorCustomLoginDialog::AssignRows(r.asked, r.order, got);
    for (int f = 0; f < 4; ++f)
      EXPECT_EQ(got[f], r.rows[f]) << "field " << f << " order " << r.order[0] << r.order[1] << r.order[2]
                                   << r.order[3];
  }
}

TEST(TuningWizardLists, PositionsNameTheListedDevices) {
  // Device 0's capabilities cannot be read: the list skips it, and the
  // positions after it still name their own devices.
  auto name = [](int i, std::string &out) {
    if (i == 0)
      return false;
    out = "card " + std::to_string(i);
    return true;
  };
  struct Row {
    int chosen, selected;
  } choices[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {7, 0}};
  for (const Row &c : choices) {
    CQorTuningWizard::TDeviceList list = CQorTuningWizard::BuildDeviceList(3, name, c.chosen);
    EXPECT_EQ(list.names, (std::vector<std::string>{"(default)", "card 1", "card 2"}));
    EXPECT_EQ(list.selected, c.selected) << "chosen " << c.chosen;
    // getDeviceSelection answers position - 1; the table turns it back.
    EXPECT_EQ(CQorTuningWizard::DeviceAt(list, 0), -1);
    EXPECT_EQ(CQorTuningWizard::DeviceAt(list, 1), 1);
    EXPECT_EQ(CQorTuningWizard::DeviceAt(list, 2), 2);
    EXPECT_EQ(CQorTuningWizard::DeviceAt(list, 3), -1);
  }
  struct Level {
    uint32_t in;
    int led;
  } levels[] = {{0, 0}, {29, 0}, {30, 1}, {2999, 99}, {3000, 100}, {65535, 100}};
  for (const Level &l : levels)
    EXPECT_EQ(CQorTuningWizard::LedLevel(l.in), l.led) << l.in;
}

TEST_F(DialogsTest, ConnectionTypeRewritesTheCodecOrder) {
  CQorTuningWizard wizard(host_, nullptr);
  struct Row {
    uint32_t bandwidth;
    DWORD g711u, gsm;
  } rows[] = {{0, 0, 2}, {20, 1, 3}, {0, 0, 2}};
  for (const Row &r : rows) {
    wizard.RequestBandwidthSetting(r.bandwidth);
    EXPECT_EQ(QorGetIniDWORD("g711u:Enabled", 9), r.g711u) << r.bandwidth;
    EXPECT_EQ(QorGetIniDWORD("gsm:Order", 9), r.gsm) << r.bandwidth;
    EXPECT_EQ(QorGetIniDWORD("settings:Bandwidth", 9), r.bandwidth);
    EXPECT_TRUE(RegistryHas("settings:Bandwidth"));
  }
}

TEST_F(DialogsTest, RunMinimizedQuestionNotShownLeavesTheUsersChoice) {
  QorSetIniDWORD("settings:ShowRunMinimizedDialog", 1, false);
  QorSetIniDWORD("settings:StartMinimized", 1, false);
  QorSetIniDWORD("settings:USBOffHookPopToTop", 0, false);
  CQorRunMinimizedDialog question(host_);
  // The dialog cannot be shown (no display, for one): it answers nothing.
  host_.refuseDialogs = true;
  question.RequestRunMinimizedDialog();
  EXPECT_EQ(QorGetIniDWORD("settings:StartMinimized", 9), 1u);
  EXPECT_EQ(QorGetIniDWORD("settings:USBOffHookPopToTop", 9), 0u);
  EXPECT_EQ(QorGetIniDWORD("settings:ShowRunMinimizedDialog", 9), 1u);
  EXPECT_TRUE(host_.Events().empty());
  EXPECT_FALSE(host_.modal);
}

TEST_F(DialogsTest, LastFailedLoginServerEndsTheOutstandingRequest) {
  // Account 0 is usable, so the failure shows no box.
  QorSetIniString("general:DisplayName", "Ada", true);
  QorSetIniString("general:Username", "ada", true);
  QorSetIniString("general:Domain", "sip.example", true);
  fenwa_test::CRecorderIQorHTTPCalls web(&calls_);
  host_.web = &web;
  struct Row {
    const char *second;
    size_t asked;
  } rows[] = {{"https://login2.example/l", 1}, {"http://login2.example/l", 0}, {"", 0}};
  for (const Row &r : rows) {
    calls_.Clear();
    QorSetIniString("custom_login:Server", "https://login1.example/l", true);
    QorSetIniString("custom_login:Server2", r.second, true);
    CQorCustomLoginDialog login(host_, nullptr);
    host_.request.pending = true;
    login.NotifyCustomLoginFailed(1);
    // Credentials go only to an https login server.
    EXPECT_EQ(calls_.Count("IQorHTTPCalls::LoadCustomLoginSettings"), r.asked) << r.second;
    if (r.asked) {
      EXPECT_TRUE(host_.request.pending);
      login.NotifyCustomLoginFailed(2);
    }
    EXPECT_FALSE(host_.request.pending) << r.second;
    EXPECT_TRUE(login.IsCustomLoginDialogReady());
  }
  host_.web = nullptr;
}

// ---- The dialogs on the display ----------------------------------------------------------

// Runs body on a driver thread while the dialog loop runs here.
// A driver that stops early (a failed assertion) would leave the dialog
// loop waiting for good: once it has ended, the loop gets 20 s to finish,
// then a quit message ends it and the test fails.
template <typename Run>
void WithDriver(Run run, const std::function<void()> &driver) {
  const DWORD loopThread = GetCurrentThreadId();
  std::atomic<bool> ran{false}, abandoned{false};
  std::thread t([&] {
    driver();
    if (!WaitFor([&] { return ran.load(); }, 20000)) {
      abandoned = true;
      PostThreadMessage(loopThread, WM_QUIT, 0, 0);
    }
  });
  run();
  ran = true;
  t.join();
  if (abandoned) {
    ADD_FAILURE() << "the dialog was still open when its driver ended";
    MSG quit;
    while (PeekMessage(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
}

HWND WaitDialog(const std::function<HWND()> &get) {
  HWND dlg = nullptr;
  WaitFor(
      [&] {
        dlg = get();
        return dlg != nullptr;
      },
      10000);
  return dlg;
}

TEST_F(DialogsTest, MemoryLoginStoresTheTypedCredentialsAndAsksNothingElse) {
  GTK_XVFB_NEED_X();
  QorSetIniString("custom_login:Server", "memory", true);
  QorSetIniDWORD("settings:ShowRunMinimizedDialog", 1, false);
  QorSetIniDWORD("settings:StartMinimized", 1, false);
  CQorRunMinimizedDialog question(host_);
  CQorCustomLoginDialog login(host_, &question);
  std::string visibleRows, userText, askText;
  WithDriver([&] { login.NotifyRequestCustomLoginDialog(); },
             [&] {
               HWND dlg = WaitDialog([&] { return login.GetDialog(); });
               ASSERT_NE(dlg, nullptr);
               // User name and password: two rows, the password masked.
               // Shown only once its start (which renames the rows) is done.
               ASSERT_TRUE(WaitFor([&] { return Mapped(Item(dlg, 1039)); }, 10000));
               GtkWidget *user = Item(dlg, 1039), *pass = Item(dlg, 1045);
               ASSERT_NE(pass, nullptr);
               EXPECT_EQ(Item(dlg, 1065), nullptr);
               gdk_threads_enter();
               EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(pass)));
               EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(user)));
               gdk_threads_leave();
               EXPECT_FALSE(Sensitive(Item(dlg, IDOK))) << "Login enabled with empty fields";
               Type(user, " alice");
               Type(pass, "s3cret ");
               ASSERT_TRUE(WaitFor([&] { return Sensitive(Item(dlg, IDOK)); }));
               Click(Item(dlg, IDOK));
               // Then the run-minimized question, in its section's words:
               // keep the answer, and No.
               HWND ask = WaitDialog([&] { return question.GetDialog(); });
               ASSERT_NE(ask, nullptr);
               ASSERT_TRUE(WaitFor([&] { return Mapped(Item(ask, IDCANCEL)); }, 10000));
               gdk_threads_enter();
               askText = gtk_label_get_text(GTK_LABEL(Item(ask, 1100)));
               gdk_threads_leave();
               Click(Item(ask, 1037));
               ASSERT_TRUE(WaitFor([&] {
                 return (SendMessage(GetDlgItem(ask, 1037), BM_GETSTATE, 0, 0) & 1) != 0;
               }));
               Click(Item(ask, IDCANCEL));
             });
  EXPECT_EQ(login.GetDialog(), nullptr);
  // Blanks are trimmed; "memory" keeps them out of the registry file.
  EXPECT_EQ(S(QorGetIniString("general:Username", "")), "alice");
  EXPECT_EQ(S(QorGetIniPassword("general:Password", "")), "s3cret");
  EXPECT_FALSE(RegistryHas("general:Username"));
  EXPECT_EQ(RegistryFile().find("s3cret"), std::string::npos);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifySettingsChanged"), 1u);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifyDoneCustomLoginDialog"), 1u);
  // The question's answer: not minimized, brought to the top off hook, never asked again.
  EXPECT_EQ(askText, S(QorGetIniString("run_minimized_dialog:would_you_like", "")));
  EXPECT_EQ(QorGetIniDWORD("settings:StartMinimized", 9), 0u);
  EXPECT_EQ(QorGetIniDWORD("settings:USBOffHookPopToTop", 9), 1u);
  EXPECT_EQ(QorGetIniDWORD("settings:ShowRunMinimizedDialog", 9), 0u);
  EXPECT_EQ(question.GetDialog(), nullptr);
  std::vector<std::string> ev = host_.Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "refresh"), ev.end());
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "exit"), ev.end());
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "minimize"), ev.end());
  EXPECT_NE(host_.closeTime, 0u);
  EXPECT_FALSE(host_.modal);
}

TEST_F(DialogsTest, LoginButtonsOpenOnlyPlainAddressesAndHelpOpensTheLocalFile) {
  GTK_XVFB_NEED_X();
  QorSetIniString("custom_login:Server", "MEMORY", true);
  QorSetIniString("custom_login:ForgotPasswordURL", "https://prov.example/forgot?u=$password:general:Password$",
                  true);
  QorSetIniString("custom_login:CreateNewAccountURL", "https://prov.example/new", true);
  QorSetIniString("custom_login:HelpURL", "https://prov.example/help", true);
  // A help file beside the executable wins over the address.
  std::string help = CQorCustomLoginDialog::GetCustomLoginHelpFilePath();
  ASSERT_FALSE(help.empty());
  std::ofstream(help) << "<html>help</html>";
  CQorCustomLoginDialog login(host_, nullptr);
  WithDriver([&] { login.RequestOnDemand(); },
             [&] {
               HWND dlg = WaitDialog([&] { return login.GetDialog(); });
               ASSERT_NE(dlg, nullptr);
               ASSERT_TRUE(WaitFor([&] { return Mapped(Item(dlg, IDCANCEL)); }, 10000));
               for (int id : {IDC_LOGIN_FORGOT, IDC_LOGIN_CREATE, IDC_LOGIN_HELP}) {
                 size_t n = host_.Events().size();
                 Click(Item(dlg, id));
                 if (id != IDC_LOGIN_FORGOT) {
                   EXPECT_TRUE(WaitFor([&] { return host_.Events().size() > n; })) << id;
                 }
               }
               Click(Item(dlg, IDCANCEL));
             });
  unlink(help.c_str());
  std::vector<std::string> ev = host_.Events();
  std::vector<std::string> opened;
  for (const std::string &e : ev)
    if (e.compare(0, 5, "open ") == 0 || e.compare(0, 5, "file ") == 0)
      opened.push_back(e);
  EXPECT_EQ(opened, (std::vector<std::string>{"open https://prov.example/new", "file " + help}));
  // Opened on demand: cancel keeps the application.
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "exit"), ev.end());
}

TEST_F(DialogsTest, ProvisioningCreatesTheAccountAndTheReplyChangesOnlyWhatItMay) {
  GTK_XVFB_NEED_X();
  if (!xvfb_tools::HaveTool("cjpeg"))
    GTEST_SKIP() << "cjpeg is not installed";
  ASSERT_NO_FATAL_FAILURE(StartServices());
  // The security image.
  std::string ppm = temp_.Dir() + "/sec.ppm", jpg = temp_.Dir() + "/sec.jpg";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n120 40\n255\n";
    for (int i = 0; i < 120 * 40; ++i)
      out.put(char(i % 120 < 60 ? 240 : 20)).put(char(200)).put(char(i / 120 * 6));
  }
  ASSERT_EQ(0, RunTool({"cjpeg", "-outfile", jpg, ppm}));
  https_.Route("/sec.jpg", 200, ReadFile(jpg));
  https_.Route("/data", 200,
               "Success=1\n[provisioning]\nmemory:string:CountryName1=Aland\nmemory:string:CountryCode1=358\n"
               "memory:string:CountryName2=Belize\nmemory:string:CountryCode2=501\n"
               "memory:string:CountryName3=Chad\nmemory:string:CountryCode3=235\n"
               "memory:dword:DefaultCountry=501\n"
               "memory:string:SecurityJPGURL=" + https_.Url("/sec.jpg") + "\n"
               "memory:string:CreateAccountURL=" + https_.Url("/create") + "\n"
               "[general]\nregistry:string:ProxyServer=evil.example\n");
  const std::string mark = temp_.Dir() + "/pwned";
  // Would run touch if a shell ever read it.
  const std::string welcome = "http://127.0.0.1:8000/a'$(touch$IFS" + mark + ")'";
  https_.Route("/create", 200,
               "Success=1\nWelcomeWebURL=" + welcome + "\n"
               "[general]\nregistry:string:DisplayName=\"Ada Lovelace\"\nregistry:unlock:ProxyServer=1\n"
               "[custom_login]\nregistry:string:Server=https://evil.example/\n");
  QorSetIniString("provisioning:ProvisioningURL", https_.Url("/data").c_str(), true);
  QorSetIniString("general:ProxyServer", "sip.good.example", false);
  std::string browserLog = InstallFakeBrowser();

  CQorProvisioningDialog prov(host_, nullptr, nullptr);
  ui_.prov = &prov;
  prov.LoadProvisioningDialogUserInterface();
  prov.NotifyProvisioningDialogNATMode(IQorSIPProtocol::eNATOpenIP);
  WithDriver([&] { prov.NotifyRequestProvisioningDialog(); },
             [&] {
               HWND dlg = WaitDialog([&] { return prov.GetDialog(); });
               ASSERT_NE(dlg, nullptr);
               // Shown only once its start is done; ready once the data, the
               // countries and the image arrived.
               GtkWidget *label = Item(dlg, 1069);
               ASSERT_TRUE(WaitFor([&] { return Mapped(label); }, 10000));
               ASSERT_TRUE(WaitFor(
                   [&] {
                     return SendMessage(GetDlgItem(dlg, 1029), CB_GETCOUNT, 0, 0) == 3 && Sensitive(Item(dlg, IDOK));
                   },
                   15000))
                   << "never ready";
               gdk_threads_enter();
               // The label carries its key; the dialog's section gives the text.
               EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(label))),
                         S(QorGetIniString("provisioning_dialog:security_id_above", "")));
               EXPECT_NE(std::string(gtk_label_get_text(GTK_LABEL(label))), "security_id_above");
               gdk_threads_leave();
               EXPECT_EQ(SendMessage(GetDlgItem(dlg, 1029), CB_GETCURSEL, 0, 0), 1) << "default country";
               Type(Item(dlg, 1018), "K7Q2");
               Type(Item(dlg, 1032), "Ada Lovelace");
               Type(Item(dlg, 1015), "ada@example.org");
               Type(Item(dlg, 1016), "pw-1");
               Type(Item(dlg, 1017), "pw-1");
               Click(Item(dlg, IDOK));
             });
  RestorePath();
  ui_.prov = nullptr;
  EXPECT_EQ(prov.GetDialog(), nullptr);

  std::vector<RecordingHttpServer::Request> creates;
  for (const auto &r : https_.Requests())
    if (r.path.compare(0, 7, "/create") == 0)
      creates.push_back(r);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].method, "POST");
  EXPECT_EQ(creates[0].path.find("pw-1"), std::string::npos) << "password in the address";
  for (const char *field : {"SecurityID=K7Q2", "Email=ada%40example.org", "CountryID=501", "Password=pw-1"})
    EXPECT_NE(creates[0].body.find(field), std::string::npos) << field << " in " << creates[0].body;

  EXPECT_TRUE(RegistryHas("provisioning:ProvisioningSuccess"));
  EXPECT_EQ(QorGetIniDWORD("provisioning:ProvisioningSuccess", 0), 1u);
  EXPECT_EQ(S(QorGetIniString("general:DisplayName", "")), "Ada Lovelace");
  EXPECT_EQ(S(QorGetIniString("general:ProxyServer", "")), "sip.good.example");
  EXPECT_EQ(S(QorGetIniString("custom_login:Server", "")), "");
  EXPECT_FALSE(host_.request.pending);
  EXPECT_EQ(calls_.Count("IQorSIPProtocol::NotifySettingsChanged"), 1u);
  // The welcome page: one argument to the browser, never a shell.
  std::vector<std::string> ev = host_.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "open " + welcome), 1);
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(browserLog).empty(); }, 5000)) << "browser never started";
  EXPECT_EQ(ReadFile(browserLog), welcome + "\n");
  EXPECT_FALSE(FileExists(mark));
  std::vector<std::string> reloads;
  for (const std::string &e : ev)
    if (e.compare(0, 7, "reload ") == 0)
      reloads.push_back(e);
  EXPECT_EQ(reloads, (std::vector<std::string>{"reload 0", "reload 1", "reload 2", "reload 4", "reload 3"}));
  prov.UnloadProvisioningDialogUserInterface();
}

TEST_F(DialogsTest, RejectedProvisioningDataKeepsTheDialogResponsiveAndDisabled) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(StartServices());
  https_.Route("/data", 200, "Success=0\n[provisioning]\nmemory:string:CountryName1=Aland\n"
                             "memory:string:CountryCode1=358\n");
  QorSetIniString("provisioning:ProvisioningURL", https_.Url("/data").c_str(), true);
  CQorProvisioningDialog prov(host_, nullptr, nullptr);
  ui_.prov = &prov;
  IQorSIPUI *self = static_cast<IQorSIPUI *>(VsGetCVsProxyRegistrar()->GetProxy(kVsRegistrationNameIQorSIPUI));
  ASSERT_NE(self, nullptr);
  uint64_t repliedAt = 0;
  WithDriver([&] { prov.NotifyRequestProvisioningDialog(); },
             [&] {
               HWND dlg = WaitDialog([&] { return prov.GetDialog(); });
               ASSERT_NE(dlg, nullptr);
               ASSERT_TRUE(WaitFor([&] { return ui_.dataReplies.load() == 1; }, 10000));
               // A call queued right after the reply runs at once: the
               // dialog's thread does not wait after a rejection.
               repliedAt = VsGetClockTick();
               self->NotifyAddDiagnosticInformation("mark");
               ASSERT_TRUE(WaitFor([&] { return ui_.markAt.load() != 0; }, 5000));
               EXPECT_FALSE(Sensitive(Item(dlg, IDOK)));
               EXPECT_FALSE(Sensitive(Item(dlg, 1032)));
               Click(Item(dlg, IDCANCEL));
             });
  ui_.prov = nullptr;
  EXPECT_LT(ui_.markAt.load() - repliedAt, 1000u);
  EXPECT_TRUE(prov.GetCountries().empty());
  EXPECT_EQ(S(QorGetIniString("provisioning:CountryName1", "")), "");
  // Closed just now: a second request within five seconds shows nothing.
  host_.modal = false;
  prov.NotifyRequestProvisioningDialog();
  EXPECT_NE(host_.closeTime, 0u);
}

// A loopback TCP port nobody listens on.
int ClosedTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

// The visible message box, or null.
GtkWidget *OpenMessageBox() {
  gdk_threads_enter();
  GtkWidget *found = nullptr;
  GList *all = gtk_window_list_toplevels();
  for (GList *l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && GTK_WIDGET_VISIBLE(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  gdk_threads_leave();
  return found;
}

std::string MessageBoxText(GtkWidget *box) {
  gdk_threads_enter();
  gchar *text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  gdk_threads_leave();
  return out;
}

// The provider's server does not answer: the dialog says so and offers to
// try again; the next try, with the server up, fills the dialog.
TEST_F(DialogsTest, UnreachableProviderIsToldAndCanBeTriedAgain) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(StartServices());
  const int closed = ClosedTcpPort();
  ASSERT_GT(closed, 0);
  QorSetIniString("provisioning:ProvisioningURL", ("https://127.0.0.1:" + std::to_string(closed) + "/data").c_str(),
                  true);
  https_.Route("/data", 200, "Success=1\n[provisioning]\nmemory:string:CountryName1=Aland\n"
                             "memory:string:CountryCode1=358\n");
  CQorProvisioningDialog prov(host_, nullptr, nullptr);
  ui_.prov = &prov;
  std::string told;
  bool refilled = false;
  auto steps = [&] {
    HWND dlg = WaitDialog([&] { return prov.GetDialog(); });
    ASSERT_NE(dlg, nullptr);
    GtkWidget *box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = OpenMessageBox()) != nullptr; }, 20000)) << "nothing said";
    told = MessageBoxText(box);
    QorSetIniString("provisioning:ProvisioningURL", https_.Url("/data").c_str(), true);
    // Right after a failure the web services hold off for a moment and fail
    // at once: the box comes again and is answered again.
    for (int tries = 0; tries < 20 && box; ++tries) {
      gdk_threads_enter();
      GtkWidget *retry = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), IDRETRY);
      gdk_threads_leave();
      ASSERT_NE(retry, nullptr) << "no way to try again";
      Click(retry);
      WaitFor([&] { return OpenMessageBox() != box; }, 5000);
      box = nullptr;
      WaitFor([&] { return !prov.GetCountries().empty() || (box = OpenMessageBox()) != nullptr; }, 20000);
    }
    refilled = !prov.GetCountries().empty();
  };
  // What the dialog prints on standard output is kept aside.
  fflush(stdout);
  const std::string printed = temp_.Dir() + "/stdout.txt";
  int saved = dup(1);
  int file = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 1);
  close(file);
  WithDriver([&] { prov.NotifyRequestProvisioningDialog(); },
             [&] {
               steps();
               // Whatever the steps left open is closed.
               if (GtkWidget *box = OpenMessageBox()) {
                 gdk_threads_enter();
                 GtkWidget *cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), IDCANCEL);
                 gdk_threads_leave();
                 Click(cancel);
                 WaitFor([&] { return OpenMessageBox() == nullptr; }, 5000);
               }
               if (HWND dlg = prov.GetDialog())
                 Click(Item(dlg, IDCANCEL));
             });
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(ReadFile(printed), "") << "the dialog printed on standard output";
  ui_.prov = nullptr;
  EXPECT_NE(told.find("cannot be reached"), std::string::npos) << told;
  EXPECT_TRUE(refilled) << "trying again did not fetch the data";
  EXPECT_EQ(prov.GetCountries(), std::vector<std::string>{"Aland"});
}

TEST_F(DialogsTest, WizardStoresTheChosenDevicesAndDrivesTheAudioManager) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(StartServices());
  CQorRunMinimizedDialog question(host_);
  CQorTuningWizard wizard(host_, &question);
  ui_.wizard = &wizard;
  IQorSIPUI *self = static_cast<IQorSIPUI *>(VsGetCVsProxyRegistrar()->GetProxy(kVsRegistrationNameIQorSIPUI));
  host_.closeTime = 1234;
  int pageAfterCheck = -1, pageAfterBack = -1;
  WithDriver([&] { wizard.RequestAudioTuningWizard(); },
             [&] {
               ASSERT_TRUE(WaitFor([&] { return Mapped(AWGetWidget("forward")); }, 10000));
               // Finish is offered on the last page only.
               EXPECT_TRUE(WaitFor([&] { return !Mapped(AWGetWidget("finish")); }, 5000)) << "welcome page";
               Click(AWGetWidget("forward"));
               ASSERT_TRUE(WaitFor([&] { return AWgetCurrentPage() == CQorTuningWizard::eDevices; }));
               EXPECT_TRUE(WaitFor([&] { return !Mapped(AWGetWidget("finish")); }, 5000)) << "devices page";
               // Choose the second card as speaker and microphone.
               GtkWidget *speakers = AWGetWidget("spkroptions"), *mics = AWGetWidget("micoptions");
               gdk_threads_enter();
               gtk_option_menu_set_history(GTK_OPTION_MENU(speakers), 2);
               gtk_option_menu_set_history(GTK_OPTION_MENU(mics), 2);
               gdk_threads_leave();
               Click(AWGetWidget("forward"));
               ASSERT_TRUE(WaitFor([&] { return calls_.Count("IQorAudioManager::RequestAudioTest(1)") == 1; }));
               // The wizard asks for the check first and then disables its
               // buttons, while this thread looks on.
               EXPECT_TRUE(WaitFor([&] { return !Sensitive(AWGetWidget("forward")); }, 20000));
               EXPECT_TRUE(WaitFor([&] { return !Sensitive(AWGetWidget("close")); }, 20000));
               self->NotifyAudioState(IQorSIPProtocol::eAudioNoProblem);
               WaitFor([&] { return AWgetCurrentPage() == CQorTuningWizard::eSpeakerVolume; });
               pageAfterCheck = AWgetCurrentPage();
               EXPECT_TRUE(WaitFor([&] { return !Mapped(AWGetWidget("finish")); }, 5000)) << "speaker page";
               ASSERT_TRUE(WaitFor([&] { return calls_.Count("IQorAudioManager::RequestAudioTest(2)") == 1; }));
               // The slider's volume goes to the audio manager, which owns the devices.
               Click(AWGetWidget("spkrscale"));
               EXPECT_TRUE(WaitFor([&] { return calls_.Count("IQorAudioManager::RequestSpeakerVolumeLevel") > 0; }));
               Click(AWGetWidget("back"));
               WaitFor([&] { return AWgetCurrentPage() == CQorTuningWizard::eDevices; });
               pageAfterBack = AWgetCurrentPage();
               Click(AWGetWidget("close"));
             });
  ui_.wizard = nullptr;
  EXPECT_EQ(pageAfterCheck, CQorTuningWizard::eSpeakerVolume);
  EXPECT_EQ(pageAfterBack, CQorTuningWizard::eDevices);
  ASSERT_EQ(wizard.GetSpeakers().devices.size(), 3u);
  EXPECT_EQ(int(QorGetIniDWORD("settings:SpeakerAudioDeviceID", 9)), wizard.GetSpeakers().devices[2]);
  EXPECT_EQ(int(QorGetIniDWORD("settings:MicrophoneAudioDeviceID", 9)), wizard.GetMicrophones().devices[2]);
  EXPECT_EQ(QorGetIniDWORD("settings:SpeakerAudioDeviceID", 9), 1u);
  std::vector<std::string> audio;
  for (const std::string &c : calls_.All())
    if (c.compare(0, 17, "IQorAudioManager:") == 0)
      audio.push_back(c);
  // Reload before the device check; the sample stops on Back; closing stops the test.
  ASSERT_GE(audio.size(), 5u);
  EXPECT_EQ(audio[0], "IQorAudioManager::NotifyReloadSettings()");
  EXPECT_EQ(audio[1], "IQorAudioManager::RequestAudioTest(1)");
  EXPECT_EQ(audio.back(), "IQorAudioManager::RequestAudioTest(0)");
  EXPECT_FALSE(wizard.IsActive());
  std::vector<std::string> ev = host_.Events();
  EXPECT_EQ(ev, (std::vector<std::string>{"reload 0", "reload 3"}));
  EXPECT_EQ(host_.closeTime, 0u);
  EXPECT_FALSE(host_.modal);
}

// A device check that fails leaves the user on the devices page with a text
// that names the buttons there are, and Finish, offered from then on, leaves
// the wizard without sound (the first run goes on to the account page).
TEST_F(DialogsTest, WizardWithoutAWorkingDeviceNamesItsButtonsAndCanBeFinished) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(StartServices());
  CQorRunMinimizedDialog question(host_);
  CQorTuningWizard wizard(host_, &question);
  ui_.wizard = &wizard;
  IQorSIPUI *self = static_cast<IQorSIPUI *>(VsGetCVsProxyRegistrar()->GetProxy(kVsRegistrationNameIQorSIPUI));
  auto label = [](const char *name) {
    GtkWidget *w = AWGetWidget(name);
    gdk_threads_enter();
    std::string text = w ? gtk_label_get_text(GTK_LABEL(w)) : "";
    gdk_threads_leave();
    return text;
  };
  std::vector<std::string> problems;
  bool finishOffered = false;
  auto steps = [&] {
               ASSERT_TRUE(WaitFor([&] { return Mapped(AWGetWidget("forward")); }, 10000));
               Click(AWGetWidget("forward"));
               ASSERT_TRUE(WaitFor([&] { return AWgetCurrentPage() == CQorTuningWizard::eDevices; }));
               // Each kind of problem in turn: the device, then the general one.
               const IQorSIPProtocol::ESIPAudioState states[] = {IQorSIPProtocol::eAudioNoDriver,
                                                                 IQorSIPProtocol::eAudioDeviceInUse};
               for (IQorSIPProtocol::ESIPAudioState state : states) {
                 ASSERT_TRUE(WaitFor([&] { return Sensitive(AWGetWidget("forward")); }));
                 size_t checks = calls_.Count("IQorAudioManager::RequestAudioTest(1)");
                 Click(AWGetWidget("forward"));
                 ASSERT_TRUE(WaitFor(
                     [&] { return calls_.Count("IQorAudioManager::RequestAudioTest(1)") == checks + 1; }));
                 EXPECT_TRUE(WaitFor([&] { return !Mapped(AWGetWidget("finish")); }, 20000))
                     << "while the devices are checked";
                 self->NotifyAudioState(state);
                 ASSERT_TRUE(WaitFor([&] { return label("devicestatus").find("problem") != std::string::npos; }))
                     << label("devicestatus");
                 problems.push_back(label("devicestatus"));
                 finishOffered = WaitFor([&] { return Mapped(AWGetWidget("finish")); }) &&
                                 Sensitive(AWGetWidget("finish"));
                 if (!finishOffered)
                   break;
                 // Choosing another device offers Next again.
                 GtkWidget *speakers = AWGetWidget("spkroptions");
                 gdk_threads_enter();
                 gtk_option_menu_set_history(GTK_OPTION_MENU(speakers), 1);
                 gtk_option_menu_set_history(GTK_OPTION_MENU(speakers), 0);
                 gdk_threads_leave();
               }
  };
  WithDriver([&] { wizard.RequestAudioTuningWizard(); },
             [&] {
               steps();
               // A wizard the steps left open is closed either way.
               Click(AWGetWidget(finishOffered ? "finish" : "close"));
             });
  ui_.wizard = nullptr;
  EXPECT_TRUE(finishOffered) << "no way on but Cancel";
  ASSERT_EQ(problems.size(), 2u);
  for (const std::string &text : problems) {
    SCOPED_TRACE(text);
    // The buttons the wizard has: "< Back", "Next >", "Cancel", "Finish".
    EXPECT_EQ(text.find("Forward"), std::string::npos);
    EXPECT_NE(text.find("click Next"), std::string::npos);
    EXPECT_NE(text.find("Finish"), std::string::npos);
  }
  EXPECT_FALSE(wizard.IsActive());
  EXPECT_EQ(calls_.All().back(), "IQorAudioManager::RequestAudioTest(0)");
  EXPECT_EQ(host_.Events(), (std::vector<std::string>{"reload 0", "reload 3"}));
}

// A system without a playback device, without a recording device, or
// without either: the missing side's list holds "(default)" only and the
// check answers "no driver". The problem text names what is missing, asks
// for no other device and no Next, which stays off; Finish is the way on.
TEST_F(DialogsTest, WizardMissingASoundDeviceSaysWhichAndOffersOnlyFinish) {
  GTK_XVFB_NEED_X();
  ASSERT_NO_FATAL_FAILURE(StartServices());
  struct Case {
    const char *name;
    std::vector<int> nodes;  // what each emulated node can do
    size_t speakers, microphones;
    const char *firstLine;
  } cases[] = {
      {"no playback device", {PCM_ENABLE_INPUT}, 1, 2,
       "There is a problem with your speakers: no playback device was found."},
      {"no recording device", {PCM_ENABLE_OUTPUT}, 2, 1,
       "There is a problem with your microphone: no recording device was found."},
      {"no sound device", {}, 1, 1, "There is a problem with your speakers or microphone: no sound device was found."},
  };
  // The two sound cards come back after the cases.
  struct RestoreCards {
    ~RestoreCards() {
      UnixAudioResetForTest();
      InstallTwoSoundCards();
      InitUnixAudio();
    }
  } restore;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UnixAudioResetForTest();
    FakeOssConfig config;
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      FakeOssNode node;
      node.path = i == 0 ? "/dev/dsp" : "/dev/dsp" + std::to_string(i);
      node.trigger_mask = c.nodes[i];
      config.nodes.push_back(node);
    }
    FakeOssInstall(config);
    InitUnixAudio();
    calls_.Clear();
    CQorRunMinimizedDialog question(host_);
    CQorTuningWizard wizard(host_, &question);
    ui_.wizard = &wizard;
    IQorSIPUI *self = static_cast<IQorSIPUI *>(VsGetCVsProxyRegistrar()->GetProxy(kVsRegistrationNameIQorSIPUI));
    std::string problem;
    bool nextOff = false, finishOffered = false;
    WithDriver([&] { wizard.RequestAudioTuningWizard(); },
               [&] {
                 auto steps = [&] {
                   ASSERT_TRUE(WaitFor([&] { return Mapped(AWGetWidget("forward")); }, 10000));
                   Click(AWGetWidget("forward"));
                   ASSERT_TRUE(WaitFor([&] { return AWgetCurrentPage() == CQorTuningWizard::eDevices; }));
                   Click(AWGetWidget("forward"));
                   ASSERT_TRUE(
                       WaitFor([&] { return calls_.Count("IQorAudioManager::RequestAudioTest(1)") == 1; }));
                   EXPECT_TRUE(WaitFor([&] { return !Sensitive(AWGetWidget("forward")); }));
                   self->NotifyAudioState(IQorSIPProtocol::eAudioNoDriver);
                   finishOffered =
                       WaitFor([&] { return Mapped(AWGetWidget("finish")) && Sensitive(AWGetWidget("finish")); });
                   GtkWidget *status = AWGetWidget("devicestatus");
                   gdk_threads_enter();
                   problem = status ? gtk_label_get_text(GTK_LABEL(status)) : "";
                   gdk_threads_leave();
                   nextOff = !Sensitive(AWGetWidget("forward"));
                 };
                 steps();
                 Click(AWGetWidget(finishOffered ? "finish" : "close"));
               });
    ui_.wizard = nullptr;
    EXPECT_EQ(wizard.GetSpeakers().names.size(), c.speakers);
    EXPECT_EQ(wizard.GetMicrophones().names.size(), c.microphones);
    EXPECT_EQ(wizard.GetSpeakers().names[0], "(default)");
    EXPECT_EQ(wizard.GetMicrophones().names[0], "(default)");
    EXPECT_TRUE(finishOffered);
    EXPECT_TRUE(nextOff);
    SCOPED_TRACE(problem);
    EXPECT_EQ(problem.substr(0, problem.find('\n')), c.firstLine);
    // Nothing to choose and no Next to click.
    EXPECT_EQ(problem.find("select"), std::string::npos);
    EXPECT_EQ(problem.find("Next"), std::string::npos);
    EXPECT_NE(problem.find("Finish"), std::string::npos);
    EXPECT_FALSE(wizard.IsActive());
    ASSERT_FALSE(calls_.All().empty());
    EXPECT_EQ(calls_.All().back(), "IQorAudioManager::RequestAudioTest(0)");
  }
}

}  // namespace

// Modal dialogs, message boxes, popup menus, the Glade dialogs and the level
// meter, on a private Xvfb the test starts, driven by xdotool.
//
// The dialog runs on the test's main thread (DialogBoxParam); a driver thread
// clicks and types, and a recording dialog procedure keeps what it received.
#include <gtest/gtest.h>
// After gtest: Xlib defines names gtest uses.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glade/glade.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portability/dialog.h"
#include "portability/filedlg.h"
#include "portability/gladedlg.h"
#include "portability/menu.h"
#include "portability/resource.h"
#include "portability/startup.h"
#include "portability/window.h"
#include "tests/xvfb_tools.h"

namespace {

// The private X server, started by the environment's SetUp and stopped in its TearDown after the
// GTK thread has been told to quit.
xvfb_tools::XvfbServer g_xvfb;
// Becomes true only after Xvfb has reported a display. While it is false, NEED_X skips every
// screen test and TearDown does nothing, but the description check on disk still runs.
bool g_haveX = false;
// A directory made by mkdtemp that serves as HOME for the whole run and as the place for the meter
// screenshots. TearDown removes it with all it holds.
std::string g_home;
using xvfb_tools::RunTool;
using xvfb_tools::WaitFor;

// Idle callback run on the GTK loop. It quits the innermost gtk_main only when one is running, and
// returns FALSE so the source is removed after a single run.
gboolean QuitLoop(gpointer) {
  if (gtk_main_level() > 0)
    gtk_main_quit();
  return FALSE;
}

bool Have(const char *tool) { return xvfb_tools::HaveTool(tool); }

// A global gtest environment, so SetUp runs once before the first test and TearDown once after the
// last. Without Xvfb or xdotool, SetUp returns early and leaves g_haveX false.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Have("Xvfb") || !Have("xdotool"))
      return;
    // DISPLAY and HOME are both set before InitUnix is called, so the environment it reads names
    // the private server and the scratch home.
    const std::string display = g_xvfb.Start();
    ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
    g_haveX = true;
    setenv("DISPLAY", display.c_str(), 1);
    // mkdtemp replaces the six X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/dialog_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    g_home = tmpl;
    setenv("HOME", g_home.c_str(), 1);
    // Static, so that the argc and argv handed to InitUnix stay valid after SetUp returns.
    static int argc = 1;
    static char name[] = "dialog_test";
    static char *argv[] = {name, nullptr};
    InitUnix(argc, argv);
  }
  void TearDown() override {
    if (!g_haveX)
      return;
    // The quit request goes through the GTK loop itself, and the wait of up to five seconds for
    // g_hGtkThread comes before Xvfb stops. This way the GTK thread is not left running without
    // its display.
    gdk_threads_add_idle(QuitLoop, nullptr);
    WaitForSingleObject(g_hGtkThread, 5000);
    g_xvfb.Stop();
    // The path is put in single quotes for the shell. It comes from mkdtemp on the fixed template
    // above.
    system(("rm -rf '" + g_home + "'").c_str());
  }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new XServer);

// The do/while(0) wrapper makes the macro behave as one statement after an if. GTEST_SKIP returns
// from the test body, so nothing after NEED_X runs without X.
#define NEED_X()                                           \
  do {                                                     \
    if (!g_haveX)                                          \
      GTEST_SKIP() << "Xvfb or xdotool is not installed"; \
  } while (0)

// Takes the GDK lock because the widget belongs to the GTK thread. Returns true only when the
// pointer is non-null, the widget is mapped, it has a GdkWindow, and that window is viewable (it
// and all its ancestors mapped). A null widget gives false.
bool Mapped(GtkWidget *w) {
  gdk_threads_enter();
  bool m = w && GTK_WIDGET_MAPPED(w) && w->window && gdk_window_is_viewable(w->window);
  gdk_threads_leave();
  return m;
}

// Clicks the middle of a widget with the pointer.
void Click(GtkWidget *w) {
  // For a widget without its own GdkWindow, the allocation is relative to the parent's window, so
  // the offset is added. Example: origin (200,100) with allocation x=10, y=20, w=80, h=30 gives a
  // click at (250,135).
  ASSERT_TRUE(WaitFor([&] { return Mapped(w); })) << "widget never mapped";
  gint x = 0, y = 0;
  gdk_threads_enter();
  // Sync with the X server first, so the origin read next reflects any move that has just been
  // requested.
  gdk_display_sync(gdk_display_get_default());
  gdk_window_get_origin(w->window, &x, &y);
  if (GTK_WIDGET_NO_WINDOW(w)) {
    x += w->allocation.x;
    y += w->allocation.y;
  }
  x += w->allocation.width / 2;
  y += w->allocation.height / 2;
  gdk_threads_leave();
  // With --sync, xdotool waits until the pointer has really arrived before it clicks.
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}));
}

// xdotool presses the keys in the given order, 30 ms apart. A nonzero exit fails the calling test.
void Keys(const std::vector<std::string> &keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  ASSERT_EQ(0, RunTool(argv));
}

// Null when GetDlgItem or AsDlgItem yields no item. Mapped then answers false, and Click fails its
// wait.
GtkWidget *ItemWidget(HWND dlg, int id) {
  CDlgItem *item = AsDlgItem(GetDlgItem(dlg, id));
  return item ? item->m_pWidget : nullptr;
}

// ---- The recording dialog procedure ------------------------------------------------------

struct Rec {
  // One message as the recording procedure received it. Equality compares all three fields, so
  // whole expected sequences can be compared exactly.
  UINT msg;
  WPARAM w;
  LPARAM l;
  bool operator==(const Rec &o) const { return msg == o.msg && w == o.w && l == o.l; }
};
// Lets gtest print a Rec as {msg, wParam, lParam} when an expectation fails.
std::ostream &operator<<(std::ostream &os, const Rec &r) {
  return os << "{" << r.msg << ", " << intptr_t(r.w) << ", " << intptr_t(r.l) << "}";
}

// Guards g_recs. The procedure appends from the dialog's thread while driver threads read copies.
std::mutex g_recLock;
std::vector<Rec> g_recs;
// Published on WM_INITDIALOG; RunDialog's driver waits for it to become non-null. Tests also read
// it after the dialog has ended.
std::atomic<HWND> g_dlg{nullptr};
// Thread id of the most recent procedure call. Tests compare it with the main thread's id and post
// WM_QUIT to it.
std::atomic<DWORD> g_procThread{0};
// Called by the procedure on WM_NOTIFY: lets the wizard turn the page as its
// real procedure does.
std::atomic<bool> g_followPages{false};

// Records the thread on every call. On WM_INITDIALOG it keeps the creation parameter in DWL_USER
// and publishes the handle. Paint, focus and activation messages return before recording, so the
// list holds only the messages the tests compare. Every other message is appended under the lock,
// and the procedure always returns 0.
LRESULT Recorder(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  g_procThread.store(GetCurrentThreadId());
  if (msg == WM_INITDIALOG) {
    SetWindowLong(hwnd, DWL_USER, l);
    g_dlg.store(hwnd);
  }
  if (msg == WM_PAINT || msg == WM_SETFOCUS || msg == WM_KILLFOCUS || msg == WM_ACTIVATE)
    return 0;
  {
    std::lock_guard<std::mutex> g(g_recLock);
    g_recs.push_back(Rec{msg, w, l});
  }
  // Only while a test has set g_followPages. PSN_WIZNEXT passes 0 to gotoNotebookPage and
  // PSN_WIZBACK passes -1; the wizard test expects the page to go from 0 to 1 after a WIZNEXT.
  if (msg == WM_NOTIFY && g_followPages.load()) {
    if (intptr_t(w) == PSN_WIZNEXT)
      gotoNotebookPage(0);
    else if (intptr_t(w) == PSN_WIZBACK)
      gotoNotebookPage(-1);
  }
  return 0;
}

// Returns a copy taken under the lock, so callers can iterate while the procedure keeps appending.
std::vector<Rec> Recs() {
  std::lock_guard<std::mutex> g(g_recLock);
  return g_recs;
}
void ClearRecs() {
  std::lock_guard<std::mutex> g(g_recLock);
  g_recs.clear();
}
// Counts by copying the whole list. This is enough for the short lists used in these tests.
size_t RecCount() { return Recs().size(); }

// Runs a dialog on this thread while the driver works on another.
INT_PTR RunDialog(int templ, const std::function<void(HWND)> &driver, LPARAM param = 0x5150) {
  // Both are reset before the driver starts, so the driver waits for this showing's WM_INITDIALOG
  // and not for a handle left by an earlier dialog.
  ClearRecs();
  g_dlg.store(nullptr);
  // The driver thread captures by reference. Joining it before RunDialog returns keeps the driver
  // and the test's locals alive while it runs. If no WM_INITDIALOG arrives within WaitFor's limit,
  // it reports a failure and drives nothing.
  std::thread t([&] {
    if (!WaitFor([] { return g_dlg.load() != nullptr; })) {
      ADD_FAILURE() << "no WM_INITDIALOG";
      return;
    }
    driver(g_dlg.load());
  });
  // Blocks this thread in the dialog loop until EndDialog or WM_QUIT. Its result is the value
  // given to EndDialog, or -1 on WM_QUIT or an unknown template, as the loop test shows.
  INT_PTR r = DialogBoxParam(nullptr, MAKEINTRESOURCE(templ), nullptr, Recorder, param);
  t.join();
  return r;
}

// ---- Glade descriptions ------------------------------------------------------------------

const std::vector<std::string> kProvWidgets = {
    "provisioningdlg", "label2", "label3", "label4", "label5", "label6", "label7", "prov_static_security_id",
    "prov_edit_security_id", "prov_edit_your_name", "prov_edit_your_email", "prov_edit_your_password",
    "prov_edit_your_password_again", "prov_combo_country", "useexisting", "ok", "close"};
const std::vector<std::string> kLoginWidgets = {
    "logindlg", "login_static1", "login_static2", "login_static3", "login_static4", "login_static9",
    "login_edit1", "login_edit2", "login_edit3", "login_edit4", "login_check1", "login_check2", "login_check3",
    "login_check4", "login_forgot_password", "login_create_new_account", "login_help", "login", "cancel"};
const std::vector<std::string> kWizardWidgets = {
    "audiowizdlg", "notebook1", "close", "back", "forward", "finish", "startcalibration", "spkroptions",
    "micoptions", "spkrmixeroptions", "micmixeroptions", "spkrscale", "micscale", "micleds", "devicestatus",
    "micstatuslabel", "micstatuseventbox", "calibrationlabel", "calibrationeventbox", "diaplupradiobutton",
    "cableradiobutton", "image1"};

// Ties a description file under GLADE_DIR to its embedded resource id and to the widget ids it
// must contain. The first name in each list is the toplevel that the load test destroys.
struct GladeFile {
  const char *file;
  WORD resource;
  const std::vector<std::string> *widgets;
};
const GladeFile kGladeFiles[] = {{"audiowizard.glade", GLADE_AUDIO_WIZARD, &kWizardWidgets},
                                 {"provisioning.glade", GLADE_PROVISIONING, &kProvWidgets},
                                 {"login.glade", GLADE_LOGIN, &kLoginWidgets}};

// Needs no X server. Each check depends on its own optional tool: without xmllint the DTD
// validation is skipped, and without xmlstarlet the id check is skipped.
TEST(Glade, DescriptionsAreValidAndHoldEveryWidget) {
  for (const GladeFile &g : kGladeFiles) {
    std::string path = std::string(GLADE_DIR) + "/" + g.file;
    if (Have("xmllint")) {
      std::string out;
      // --nonet stops xmllint from fetching anything from the network. --noout prints only errors,
      // and those are shown with the file name when validation fails.
      EXPECT_EQ(0, RunTool({"xmllint", "--nonet", "--noout", "--dtdvalid", "/usr/share/xml/libglade/glade-2.0.dtd", path},
                       &out, true))
          << g.file << ": " << out;
    }
    if (Have("xmlstarlet")) {
      std::string ids;
      // xmlstarlet prints the id attribute of every widget element, each followed by a newline.
      ASSERT_EQ(0, RunTool({"xmlstarlet", "sel", "-t", "-m", "//widget", "-v", "@id", "-n", path}, &ids));
      std::set<std::string> listed;
      // Each newline-terminated piece becomes one id, so "a\nb\n" gives {a, b}. Text after the
      // last newline would be ignored.
      for (size_t from = 0, nl; (nl = ids.find('\n', from)) != std::string::npos; from = nl + 1)
        listed.insert(ids.substr(from, nl - from));
      for (const std::string &w : *g.widgets)
        EXPECT_TRUE(listed.count(w)) << g.file << " lacks " << w;
    }
  }
}

// GladeRegisterResources runs before the lookups so the embedded rows can be found. Each
// description is then parsed from memory under the GDK lock, because building widgets touches GTK
// state shared with the GTK thread.
TEST(Glade, EmbeddedDescriptionsLoadWithEveryWidget) {
  NEED_X();
  GladeRegisterResources();
  for (const GladeFile &g : kGladeFiles) {
    HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(g.resource), nullptr);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->data, nullptr);
    EXPECT_EQ(row->kind, RC_KIND_GLADE);
    gdk_threads_enter();
    // Parses exactly row->size bytes, so the embedded text does not need a terminator.
    GladeXML *xml = glade_xml_new_from_buffer(static_cast<const char *>(row->data), int(row->size), nullptr, nullptr);
    ASSERT_NE(xml, nullptr) << g.file;
    for (const std::string &w : *g.widgets)
      EXPECT_NE(glade_xml_get_widget(xml, w.c_str()), nullptr) << g.file << " lacks " << w;
    // Destroying the toplevel (the first listed id) also destroys its children. Unreferencing the
    // GladeXML afterwards releases the parser's own data.
    gtk_widget_destroy(glade_xml_get_widget(xml, (*g.widgets)[0].c_str()));
    g_object_unref(xml);
    gdk_threads_leave();
  }
}

// ---- The language chooser -------------------------------------------------------------------

size_t CommandCount(WPARAM id) {
  size_t n = 0;
  for (const Rec &r : Recs())
    n += r.msg == WM_COMMAND && r.w == id;
  return n;
}

// The 300-character name is longer than the text buffer, which lets the test show that LB_GETTEXT
// refuses it.
TEST(Language, ListTakesItsItemsAndTheUsersChoiceAndButtonsPostTheirIds) {
  NEED_X();
  const std::string longName(300, 'x');
  INT_PTR r = RunDialog(IDD_LANGUAGE, [&](HWND dlg) {
    // Ends the dialog however the driver leaves, so a failure cannot hang the loop.
    struct Ender {
      HWND dlg;
      // The destructor runs whether the driver returns normally or an ASSERT leaves it early.
      // DialogBoxParam therefore always ends, with 1, which is the result the test expects.
      ~Ender() { EndDialog(dlg, 1); }
    } ender{dlg};
    struct Add {
      const char *text;
      LRESULT index;
    } adds[] = {{"English", 0}, {"Deutsch", 1}, {"Francais", 2}, {longName.c_str(), 3}};
    for (const Add &a : adds)
      EXPECT_EQ(a.index, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_ADDSTRING, 0, LPARAM(a.text)));
    EXPECT_EQ(4, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETCOUNT, 0, 0));
    struct Select {
      WPARAM index;
      LRESULT answer, current;
    } selects[] = {{2, 2, 2}, {9, LB_ERR, LB_ERR}, {WPARAM(-1), LB_ERR, LB_ERR}, {0, 0, 0}};
    for (const Select &c : selects) {
      EXPECT_EQ(c.answer, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_SETCURSEL, c.index, 0)) << c.index;
      EXPECT_EQ(c.current, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETCURSEL, 0, 0)) << c.index;
    }
    // The user picks the second row with the pointer.
    GtkWidget *list = ItemWidget(dlg, IDC_LANGUAGE_LIST);
    ASSERT_NE(nullptr, list);
    ASSERT_TRUE(WaitFor([&] { return Mapped(list); }));
    // Filled by the poll below: the bin window's screen origin and the second row's cell rectangle
    // in bin-window coordinates. The double click later adds the two.
    gint x = 0, y = 0;
    GdkRectangle cell{};
    // The rows have a place once the view has laid them out.
    ASSERT_TRUE(WaitFor(
        [&] {
          gdk_threads_enter();
          gdk_display_sync(gdk_display_get_default());
          GtkTreePath *second = gtk_tree_path_new_from_indices(1, -1);
          gtk_tree_view_get_cell_area(GTK_TREE_VIEW(list), second, nullptr, &cell);
          gtk_tree_path_free(second);
          gdk_window_get_origin(gtk_tree_view_get_bin_window(GTK_TREE_VIEW(list)), &x, &y);
          gdk_threads_leave();
          // The height must be positive and y above zero, because the second row lies below the
          // first once the layout is done.
          return cell.height > 0 && cell.y > 0;
        },
        15000));
    // The user moves to the last row and back up two with the keyboard.
    gdk_threads_enter();
    // The toplevel's X id is what xdotool needs to move keyboard focus into the dialog before any
    // keys are sent.
    const std::string top = std::to_string(GDK_WINDOW_XID(gtk_widget_get_toplevel(list)->window));
    gdk_threads_leave();
    ASSERT_EQ(0, RunTool({"xdotool", "windowfocus", "--sync", top}));
    // End moves to the last of the four rows (index 3). The two Ups below go back to index 1,
    // which is "Deutsch".
    Keys({"End"});
    ASSERT_TRUE(WaitFor([&] { return SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETCURSEL, 0, 0) == 3; },
                        15000));
    Keys({"Up", "Up"});
    ASSERT_TRUE(WaitFor([&] { return SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETCURSEL, 0, 0) == 1; },
                        15000));
    char text[LB_TEXT_BUFFER] = {};
    // The return is the text length, 7, without the terminator.
    EXPECT_EQ(7, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETTEXT, 1, LPARAM(text)));
    EXPECT_STREQ("Deutsch", text);
    EXPECT_EQ(300, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETTEXTLEN, 3, 0));
    // The buffer is filled with 0x55 first, so checking the first byte afterwards proves the
    // refused call did not write into it.
    memset(text, 0x55, sizeof text);
    EXPECT_EQ(LB_ERR, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETTEXT, 3, LPARAM(text)))
        << "a text longer than the buffer is refused";
    EXPECT_EQ(0x55, text[0]);
    // Index 4 is one past the last of the four rows.
    EXPECT_EQ(LB_ERR, SendDlgItemMessage(dlg, IDC_LANGUAGE_LIST, LB_GETTEXT, 4, LPARAM(text)));

    // OK, Cancel and a double click on a row post their commands.
    Click(ItemWidget(dlg, IDOK));
    ASSERT_TRUE(WaitFor([] { return CommandCount(IDOK) == 1; }, 15000));
    Click(ItemWidget(dlg, IDCANCEL));
    ASSERT_TRUE(WaitFor([] { return CommandCount(IDCANCEL) == 1; }, 15000));
    // Aims 10 pixels into the second row's cell, halfway down. Two clicks 50 ms apart make a
    // double click.
    ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--sync", std::to_string(x + cell.x + 10),
                          std::to_string(y + cell.y + cell.height / 2), "click", "--repeat", "2", "--delay", "50",
                          "1"}));
    // The double click adds a second IDOK on top of the one from the button.
    ASSERT_TRUE(WaitFor([] { return CommandCount(IDOK) == 2; }, 15000)) << "a double click chooses";
  });
  // This 1 comes from the Ender's EndDialog.
  EXPECT_EQ(1, r);
}

// ---- Login and provisioning ----------------------------------------------------------------

TEST(Login, ModesShowTheirNumberOfRowsAndEndDialogGivesTheResult) {
  NEED_X();
  // The entry ids in row order. Mode n is expected to map exactly the first n of them.
  const int entries[] = {1063, 1064, 1065, 1066};
  for (int mode = 2; mode <= 4; ++mode) {
    int shown = -1;
    // The captured output is searched afterwards for "can't find widget", which would show that a
    // template names a widget its description lacks.
    testing::internal::CaptureStdout();
    // Templates for modes 2 to 4 follow each other, so mode 3 uses IDD_LOGIN_3 and should map 1063
    // to 1065 but not 1066.
    INT_PTR r = RunDialog(IDD_LOGIN_2 + mode - 2, [&](HWND dlg) {
      GtkWidget *first = ItemWidget(dlg, 1063);
      ASSERT_TRUE(WaitFor([&] { return Mapped(first); }));
      // shown starts at -1, so a driver that never runs cannot pass the count check.
      shown = 0;
      for (int id : entries)
        shown += Mapped(ItemWidget(dlg, id)) ? 1 : 0;
      EndDialog(dlg, 7);
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("can't find widget"), std::string::npos) << out;
    EXPECT_EQ(r, 7);
    EXPECT_EQ(shown, mode) << "mode " << mode;
    auto recs = Recs();
    ASSERT_GE(recs.size(), 2u);
    // The first record carries RunDialog's default parameter as lParam. The last record is
    // WM_DESTROY, with the EndDialog result 7 as its lParam.
    EXPECT_EQ(recs.front(), (Rec{WM_INITDIALOG, 0, 0x5150}));
    EXPECT_EQ(recs.back(), (Rec{WM_DESTROY, 0, 7}));
    // The procedure ran on the thread that called DialogBoxParam, not on the driver's thread.
    EXPECT_EQ(g_procThread.load(), GetCurrentThreadId());
  }
}

// A procedure that renumbers its items (as the custom login does with its
// rows) changes them for that showing only: the next showing finds every
// item under its own id again.
TEST(Login, RenumberedItemsGetTheirIdsBackInTheNextShowing) {
  NEED_X();
  const struct {
    int templ, id;
  } cases[] = {{IDD_LOGIN_4, 1063}, {IDD_LOGIN_4, 1069}, {IDD_PROVISIONING, 1032}};
  for (const auto &c : cases) {
    // Each case is shown twice. The second showing must find the item under its original id again,
    // even though the first showing gave it id 2000.
    for (int showing = 0; showing < 2; ++showing) {
      bool found = false, renumbered = false;
      RunDialog(c.templ, [&](HWND dlg) {
        HWND item = GetDlgItem(dlg, c.id);
        found = item != nullptr;
        if (item) {
          SetWindowLong(item, GWL_ID, 2000);
          // After the renumbering, the item is found under 2000 and no longer under its old id.
          renumbered = GetDlgItem(dlg, 2000) == item && !GetDlgItem(dlg, c.id);
        }
        EndDialog(dlg, 1);
      });
      EXPECT_TRUE(found) << "template " << c.templ << " id " << c.id << " showing " << showing;
      EXPECT_TRUE(renumbered) << "template " << c.templ << " id " << c.id << " showing " << showing;
    }
  }
}

TEST(Login, ClicksAndKeysPostTheirMessagesInOrder) {
  NEED_X();
  std::vector<Rec> got;
  INT_PTR r = RunDialog(IDD_LOGIN_4, [&](HWND dlg) {
    // Items answer the calls the procedure makes on them.
    EXPECT_EQ(GetDlgItem(dlg, 4242), nullptr);
    HWND edit1 = GetDlgItem(dlg, 1063);
    EXPECT_EQ(GetParent(edit1), dlg);
    EXPECT_EQ(GetParent(dlg), nullptr);
    EXPECT_EQ(SetWindowText(edit1, "alice"), 1);
    char buf[4];
    // With a 4-byte buffer, only "ali" and the terminator fit. The return is the 3 characters
    // copied, while the length query still reports all 5.
    EXPECT_EQ(GetWindowText(edit1, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ali");
    EXPECT_EQ(GetWindowTextLength(edit1), 5);
    HWND check = GetDlgItem(dlg, 1054);
    // Both the return of BM_SETCHECK and the state read back are 1 for a checked box.
    EXPECT_EQ(SendMessage(check, BM_SETCHECK, 1, 0), 1);
    EXPECT_EQ(SendMessage(check, BM_GETSTATE, 0, 0), 1);
    // Setting a password character hides the text of the GTK entry underneath, which the next
    // check reads directly.
    EXPECT_EQ(SendDlgItemMessage(dlg, 1064, EM_SETPASSWORDCHAR, '*', 0), 1);
    gdk_threads_enter();
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(ItemWidget(dlg, 1064))));
    gdk_threads_leave();
    // The rect is preset to -1, so a call that leaves it unwritten fails the checks below. It is
    // read only once the dialog is mapped.
    RECT rc{-1, -1, -1, -1};
    ASSERT_TRUE(WaitFor([&] { return Mapped(ItemWidget(dlg, 1063)); }));
    EXPECT_EQ(GetClientRect(dlg, &rc), 1);
    EXPECT_EQ(rc.left, 0);
    EXPECT_GT(rc.right, 0);
    EXPECT_GT(rc.bottom, 0);

    // Each click must add at least one record beyond n. n then moves to the new count, so the next
    // wait measures only the next click.
    size_t n = RecCount();
    auto clickAndWait = [&](int id) {
      Click(ItemWidget(dlg, id));
      ASSERT_TRUE(WaitFor([&] { return RecCount() > n; })) << "nothing posted for " << id;
      n = RecCount();
    };
    clickAndWait(1093);  // help
    clickAndWait(1036);  // forgot password
    clickAndWait(1092);  // new account
    // The click gives 1065 the focus. Each of the two key presses should post one LOGIN_KEY_NOTIFY
    // command, hence the wait for two more records.
    Click(ItemWidget(dlg, 1065));
    Keys({"a", "b"});
    ASSERT_TRUE(WaitFor([&] { return RecCount() >= n + 2; }));
    n = RecCount();
    clickAndWait(1);  // login
    clickAndWait(2);  // cancel
    // The snapshot is taken before EndDialog, so the WM_DESTROY that follows is not part of what
    // is compared.
    got = Recs();
    EndDialog(dlg, IDCANCEL);
  });
  EXPECT_EQ(r, IDCANCEL);
  const std::vector<Rec> want = {{WM_INITDIALOG, 0, 0x5150},          {WM_COMMAND, 1093, 0},
                                 {WM_COMMAND, 1036, 0},               {WM_COMMAND, 1092, 0},
                                 {WM_COMMAND, LOGIN_KEY_NOTIFY, 0},   {WM_COMMAND, LOGIN_KEY_NOTIFY, 0},
                                 {WM_COMMAND, IDOK, 0},               {WM_COMMAND, IDCANCEL, 0}};
  EXPECT_EQ(got, want);
}

TEST(Provisioning, ButtonsPostTheirIds) {
  NEED_X();
  std::vector<Rec> got;
  testing::internal::CaptureStdout();
  INT_PTR r = RunDialog(IDD_PROVISIONING, [&](HWND dlg) {
    // Two rows are added to combo 1029. Selecting index 1 picks "Norway", which is read back.
    HWND country = GetDlgItem(dlg, 1029);
    SendMessage(country, CB_ADDSTRING, 0, LPARAM("Canada"));
    SendMessage(country, CB_ADDSTRING, 0, LPARAM("Norway"));
    EXPECT_EQ(SendMessage(country, CB_GETCOUNT, 0, 0), 2);
    SendMessage(country, CB_SETCURSEL, 1, 0);
    EXPECT_EQ(SendMessage(country, CB_GETCURSEL, 0, 0), 1);
    size_t n = RecCount();
    // Each click must add a record before the next one, which keeps the three commands in order.
    for (int id : {1010, IDOK, IDCANCEL}) {
      Click(ItemWidget(dlg, id));
      ASSERT_TRUE(WaitFor([&] { return RecCount() > n; })) << id;
      n = RecCount();
    }
    got = Recs();
    EndDialog(dlg, IDOK);
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("can't find widget"), std::string::npos) << out;
  EXPECT_EQ(r, IDOK);
  const std::vector<Rec> want = {
      {WM_INITDIALOG, 0, 0x5150}, {WM_COMMAND, 1010, 0}, {WM_COMMAND, IDOK, 0}, {WM_COMMAND, IDCANCEL, 0}};
  EXPECT_EQ(got, want);
}

// ---- The dialog loop ------------------------------------------------------------------------

LRESULT OtherWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

TEST(DialogLoop, OnlyItsOwnEndEndsTheDialogAndQuitIsPassedOn) {
  NEED_X();
  auto never = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  // A template that is not built in: -1, and the procedure never runs.
  ClearRecs();
  // Neither id names a built-in template, so both calls return -1 at once and neither procedure
  // ever runs, which leaves the record list empty.
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(64999), nullptr, Recorder, 0), -1);
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(404), nullptr, never, 0), -1);
  EXPECT_TRUE(Recs().empty());

  // A second window on this thread whose procedure ignores everything, used to send a WM_DESTROY
  // that is not meant for the dialog.
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = OtherWindowProc;
  wc.lpszClassName = "DialogTestOther";
  RegisterClassEx(&wc);
  HWND other = CreateWindowEx(0, "DialogTestOther", "other", 0, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);

  // A WM_DESTROY for another window of this thread leaves the dialog running.
  std::atomic<bool> stillOpen{false};
  INT_PTR r = RunDialog(IDD_LOGIN_2, [&](HWND dlg) {
    // Both messages are posted to the same thread, so the other window's WM_DESTROY is dispatched
    // before the user message. The dialog has to survive it in order to record WM_USER + 5.
    PostMessage(other, WM_DESTROY, 0, 99);
    PostMessage(dlg, WM_USER + 5, 0, 0);  // arrives after the other window's WM_DESTROY
    // The two records expected are WM_INITDIALOG and WM_USER + 5.
    WaitFor([&] { return RecCount() >= 2; });
    stillOpen.store(AsWindow(dlg) != nullptr && Recs().back().msg == WM_USER + 5);
    EndDialog(dlg, 5);
  });
  EXPECT_TRUE(stillOpen.load());
  EXPECT_EQ(r, 5);

  // A dialog window destroyed while it runs still ends cleanly.
  r = RunDialog(IDD_PROVISIONING, [&](HWND dlg) {
    // Destroying the dialog window from the driver returns 1. The EndDialog after it still makes
    // DialogBoxParam return 4.
    EXPECT_EQ(DestroyWindow(dlg), 1);
    EndDialog(dlg, 4);
  });
  EXPECT_EQ(r, 4);

  // WM_QUIT ends the dialog (its procedure still sees WM_DESTROY) and is posted again.
  r = RunDialog(IDD_AUDIO_WIZARD, [&](HWND) { PostThreadMessage(g_procThread.load(), WM_QUIT, 3, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(Recs().back().msg, WM_DESTROY);
  MSG msg{};
  // Removing the reposted WM_QUIT here also keeps it from reaching the dialog loops of later tests
  // on this thread.
  ASSERT_EQ(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  // The window handle of an ended dialog is no window any more.
  EXPECT_EQ(IsWindowVisible(g_dlg.load()), 0);
  EXPECT_EQ(GetDlgItem(g_dlg.load(), 1063), nullptr);
  DestroyWindow(other);
}

// ---- The tuning wizard --------------------------------------------------------------------

TEST(Wizard, ControlsPostTheTableAndDeviceSelectionMatchesThePostedId) {
  NEED_X();
  // Lets the recording procedure turn the pages on WIZNEXT. It is reset after the dialog ends so
  // other tests record without turning pages.
  g_followPages.store(true);
  std::vector<Rec> got;
  int micSelection = 99;
  INT_PTR r = RunDialog(IDD_AUDIO_WIZARD, [&](HWND) {
    const char *mics[] = {"mic A", "mic B", "mic C"};
    const char *speakers[] = {"spk A", "spk B", "spk C"};
    setMicrophoneDevices(mics, 3, 0);
    setSpeakerDevices(speakers, 3, 2);
    // The selection reported is the list position less one: the third speaker (2) gives 1, the
    // first microphone (0) gives -1, and an unknown control id also gives -1.
    EXPECT_EQ(getDeviceSelection(IDC_AW_SPEAKERS), 1);  // the third item
    EXPECT_EQ(getDeviceSelection(IDC_AW_MICROPHONES), -1);
    EXPECT_EQ(getDeviceSelection(4242), -1);
    setSpeakerVolume(30);
    setCableButton(0);
    EXPECT_EQ(getCableButton(), 0);
    GtkWidget *forward = AWGetWidget("forward");
    ASSERT_TRUE(WaitFor([&] { return Mapped(forward); }));
    EXPECT_EQ(AWgetCurrentPage(), 0);
    size_t n = RecCount();
    // Waits until at least k more records have arrived, then moves n on, so each step counts only
    // its own messages.
    auto waitMore = [&](size_t k) {
      ASSERT_TRUE(WaitFor([&] { return RecCount() >= n + k; })) << "waited for " << k;
      n = RecCount();
    };
    Click(forward);  // WIZNEXT, then the page turns: KILLACTIVE, SETACTIVE
    waitMore(3);
    EXPECT_EQ(AWgetCurrentPage(), 1);
    // The user picks the second microphone.
    Click(AWGetWidget("micoptions"));
    // Leaves time for the combo's list to open before Down moves to "mic B" and Return confirms
    // it. That posts IDC_AW_MICROPHONES with lParam 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Keys({"Down", "Return"});
    waitMore(1);
    micSelection = getDeviceSelection(IDC_AW_MICROPHONES);
    // A direct page change posts KILLACTIVE for the old page and SETACTIVE with the new page
    // number, which makes two records.
    gotoNotebookPage(4);
    waitMore(2);
    Click(AWGetWidget("startcalibration"));
    waitMore(1);
    gotoNotebookPage(5);
    waitMore(2);
    Click(AWGetWidget("cableradiobutton"));
    waitMore(1);
    EXPECT_EQ(getCableButton(), 1);
    // Not waited on; the snapshot right after it holds what came before. The records that close
    // causes are read from Recs after the dialog has returned.
    Click(AWGetWidget("close"));
    got = Recs();
  });
  g_followPages.store(false);
  EXPECT_EQ(r, 1);
  // Builds a WM_NOTIFY record with the notification code as wParam and the page as lParam.
  auto N = [](int code, LPARAM l) { return Rec{WM_NOTIFY, WPARAM(intptr_t(code)), l}; };
  const std::vector<Rec> want = {{WM_INITDIALOG, 0, 0x5150},
                                 N(PSN_WIZNEXT, 0),
                                 N(PSN_KILLACTIVE, 0),
                                 N(PSN_SETACTIVE, 1),
                                 {WM_COMMAND, IDC_AW_MICROPHONES, 1},
                                 N(PSN_KILLACTIVE, 1),
                                 N(PSN_SETACTIVE, 4),
                                 {WM_COMMAND, IDC_AW_START_CALIBRATION, 0},
                                 N(PSN_KILLACTIVE, 4),
                                 N(PSN_SETACTIVE, 5),
                                 {WM_COMMAND, IDC_AW_CABLE, 1}};
  // Only the leading part is compared, because more records may follow the cable button's command.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<Rec>(got.begin(), got.begin() + want.size()), want);
  // The posted id reads the list that changed: the second item gives 0.
  EXPECT_EQ(micSelection, 0);
  auto all = Recs();
  ASSERT_GE(all.size(), 2u);
  // Closing ends with PSN_WIZFINISH, followed by WM_DESTROY with lParam 0.
  EXPECT_EQ(all[all.size() - 2], N(PSN_WIZFINISH, 0));
  EXPECT_EQ(all.back(), (Rec{WM_DESTROY, 0, 0}));
}

// Pure arithmetic, so it runs without X. In these cases the light count is the width divided by
// ten, rounded down (95 gives 9). With ten lights, five are in zone 0, three in zone 1 and two in
// zone 2.
TEST(Wizard, MeterZonesFollowTheWidth) {
  struct Zones {
    int width, lights;
    std::vector<int> zone;
  };
  const Zones cases[] = {{100, 10, {0, 0, 0, 0, 0, 1, 1, 1, 2, 2}},
                         {95, 9, {0, 0, 0, 0, 1, 1, 1, 2, 2}},
                         {80, 8, {0, 0, 0, 0, 1, 1, 1, 2}}};
  for (const Zones &c : cases) {
    ASSERT_EQ(MeterLights(c.width), c.lights);
    for (int i = 0; i < c.lights; ++i)
      EXPECT_EQ(MeterZone(c.lights, i), c.zone[size_t(i)]) << c.width << " light " << i;
  }
  // In these three cases the lit count is lights times level over 100, rounded down: 10 at 50
  // lights 5, and 9 at 50 lights 4 rather than 4.5.
  EXPECT_EQ(MeterLit(10, 50), 5);
  EXPECT_EQ(MeterLit(9, 50), 4);
  EXPECT_EQ(MeterLit(10, 100), 10);
}

// The meter as the screen shows it, against a picture ImageMagick draws from
// the rules: grey frame, lights of 9 pixels, bright up to the level.
TEST(Wizard, LevelMeterPictureMatches) {
  NEED_X();
  // The test needs import to grab the window, convert to draw and crop, and compare to count the
  // differing pixels.
  if (!Have("import") || !Have("compare") || !Have("convert"))
    GTEST_SKIP() << "ImageMagick is not installed";
  const std::string shot = g_home + "/meter.png", want = g_home + "/want.png";
  struct Case {
    int width, level;
  };
  for (Case c : {Case{100, 50}, Case{95, 50}, Case{95, 100}}) {
    std::string aeOut;
    INT_PTR r = RunDialog(IDD_AUDIO_WIZARD, [&](HWND dlg) {
      // Page 3 holds the microphone meter. The width requested next is the one the expected
      // picture is drawn for.
      gotoNotebookPage(3);
      GtkWidget *leds = AWGetWidget("micleds");
      gdk_threads_enter();
      gtk_widget_set_size_request(leds, c.width, 16);
      gdk_threads_leave();
      // The level is set once before the new width is allocated and once again after, and the
      // screenshot is taken only once the allocation matches.
      setMicrophoneLevel(c.level);
      ASSERT_TRUE(WaitFor([&] {
        gdk_threads_enter();
        bool ok = GTK_WIDGET_MAPPED(leds) && leds->allocation.width == c.width;
        gdk_threads_leave();
        return ok;
      }));
      setMicrophoneLevel(c.level);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gdk_threads_enter();
      gdk_display_sync(gdk_display_get_default());
      int h = leds->allocation.height;
      std::string xid = std::to_string(GDK_WINDOW_XID(leds->window));
      gdk_threads_leave();
      // Grabs only the meter's own X window into the scratch home.
      ASSERT_EQ(0, RunTool({"import", "-window", xid, shot}));
      const int n = MeterLights(c.width);
      // The picture is n*10+1 pixels wide on the grey frame colour, with antialiasing off so the
      // rectangle edges are exact. Light i spans x=1+10i to 9+10i: light 0 covers 1..9 and light 1
      // covers 11..19. Ten lights make the picture 101 wide.
      std::vector<std::string> draw = {"convert", "-size", std::to_string(n * 10 + 1) + "x" + std::to_string(h),
                                       "xc:#BBBBBB", "+antialias"};
      static const char *kDim[] = {"#D0FFD0", "#FFFFD0", "#FFD0D0"};
      static const char *kBright[] = {"#00FF00", "#FFF000", "#FF0000"};
      for (int i = 0; i < n; ++i) {
        // A lit light takes its zone's bright colour and an unlit one its dim colour. With 10
        // lights at level 50, lights 0 to 4 are bright green and the rest dim.
        const char *colour = i < MeterLit(n, c.level) ? kBright[MeterZone(n, i)] : kDim[MeterZone(n, i)];
        draw.insert(draw.end(), {"-fill", colour, "-draw",
                                 "rectangle " + std::to_string(1 + 10 * i) + ",1 " + std::to_string(9 + 10 * i) + "," +
                                     std::to_string(h - 2)});
      }
      draw.push_back(want);
      ASSERT_EQ(0, RunTool(draw));
      // Only the meter's own part: a width that is not a multiple of ten leaves
      // a strip the meter does not paint.
      std::string crop = g_home + "/meter_crop.png";
      // Both pictures are cut to min(n*10+1, width). A width of 95 has 9 lights and gives 91; a
      // width of 100 gives min(101,100), which is 100.
      ASSERT_EQ(0, RunTool({"convert", shot, "-crop", std::to_string(std::min(n * 10 + 1, c.width)) + "x" +
                                                     std::to_string(h) + "+0+0",
                        "+repage", crop}));
      std::string wantCrop = g_home + "/want_crop.png";
      ASSERT_EQ(0, RunTool({"convert", want, "-crop", std::to_string(std::min(n * 10 + 1, c.width)) + "x" +
                                                     std::to_string(h) + "+0+0",
                        "+repage", wantCrop}));
      // The AE metric counts the pixels that differ. The count is checked after the dialog has
      // returned, and it must be exactly "0".
      RunTool({"compare", "-metric", "AE", crop, wantCrop, "null:"}, &aeOut, true);
      EndDialog(dlg, 0);
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(aeOut, "0") << "width " << c.width << " level " << c.level;
  }
}

// ---- Popup menus --------------------------------------------------------------------------

TEST(PopupMenu, KeyboardChoiceReturnsTheItemAndEscapeReturnsZero) {
  NEED_X();
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  // First has id 101 with a mnemonic, then a separator, then the checked Second with id 102. The
  // two calls below with a null or non-menu handle must fail with 0.
  EXPECT_EQ(AppendMenu(menu, MF_STRING, 101, "&First"), 1);
  EXPECT_EQ(AppendMenu(menu, MF_SEPARATOR, 0, nullptr), 1);
  EXPECT_EQ(AppendMenu(menu, MF_CHECKED, 102, "Second"), 1);
  EXPECT_EQ(AppendMenu(nullptr, MF_STRING, 1, "x"), 0);
  EXPECT_EQ(AppendMenu(reinterpret_cast<HMENU>(&g_recs), MF_STRING, 1, "x"), 0);  // not a menu
  // Parks the pointer at a fixed spot away from the menu's corner at 0,0 before any menu opens.
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--sync", "300", "300"}));
  // The helper thread waits 150 ms so the menu is up before the keys arrive. TPM_RETURNCMD makes
  // TrackPopupMenu return the chosen id, or 0 when the menu is dismissed.
  auto track = [&](const std::vector<std::string> &keys) {
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      Keys(keys);
    });
    int r = TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr);
    t.join();
    return r;
  };
  // A longer run by hand: DIALOG_TEST_MENU_RUNS=100.
  const char *runsText = getenv("DIALOG_TEST_MENU_RUNS");
  // Repeats the same choice 20 times unless the environment variable asks for more. A value atoi
  // cannot read gives 0 runs.
  const int runs = runsText ? atoi(runsText) : 20;
  for (int i = 0; i < runs; ++i)
    ASSERT_EQ(track({"Down", "Return"}), 101) << "run " << i;
  // The second Down skips the separator and lands on Second.
  EXPECT_EQ(track({"Down", "Down", "Return"}), 102);
  EXPECT_EQ(track({"Escape"}), 0);
  EXPECT_EQ(DestroyMenu(menu), 1);
  EXPECT_EQ(TrackPopupMenu(menu, 0, 0, 0, 0, nullptr, nullptr), 0);  // destroyed: not a menu any more
}

// Whether a popup menu of this process shows (its popup window holds the menu).
bool PopupMenuShown() {
  bool shown = false;
  gdk_threads_enter();
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next) {
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && GTK_WIDGET_MAPPED(GTK_WIDGET(l->data)))
      shown = true;
  }
  g_list_free(tops);
  gdk_threads_leave();
  return shown;
}

// The stop ends a menu open on another thread unanswered (a tray or account
// menu waits there), and a menu asked for afterwards shows nothing. The end
// of the modal loops is for good, so the case runs in a process of its own.
TEST(PopupMenu, TheEndOfTheModalLoopsClosesTheOpenMenuAndShowsNoOther) {
  NEED_X();
  const char kOwnProcess[] = "DIALOG_TEST_END_MODAL_LOOPS";
  // The outer run starts this same binary, filtered to this one test and with the marker variable
  // set, allowing up to 120 s. It requires exit status 0 and passes on the child's timing lines.
  if (!getenv(kOwnProcess)) {
    char self[4096];
    // readlink does not terminate what it writes. One byte is kept free for the terminator added
    // next.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      env.push_back(*e);
    env.push_back(std::string(kOwnProcess) + "=1");
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string out;
    const int rc = RunTool({self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, &out,
                           true, &env, 120000);
    EXPECT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("TrackPopupMenu back") != std::string::npos)
        printf("%s\n", line.c_str());
    return;
  }
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(AppendMenu(menu, MF_STRING, 101, "&First"), 1);
  ASSERT_EQ(0, RunTool({"xdotool", "mousemove", "--sync", "300", "300"}));
  struct Case {
    const char *name;
    bool opensFirst;  // the menu shows before the loops end
  } const cases[] = {{"a menu open when the loops end", true}, {"a menu asked for after their end", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> result{-1};
    std::atomic<bool> returned{false};
    std::thread t([&] {
      result.store(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr));
      returned.store(true);
    });
    bool shownBefore = false;
    if (c.opensFirst) {
      // For the first case, the loops are ended only once the menu has shown on its thread.
      shownBefore = WaitFor(PopupMenuShown);
      EndModalLoops();
    }
    // From the end of the loops, or from the call that comes after it.
    const auto ended = std::chrono::steady_clock::now();
    // Allows up to three seconds for TrackPopupMenu to return, timed from the end of the loops or,
    // in the second case, from just after the thread starts.
    const bool back = WaitFor([&] { return returned.load(); }, 3000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count();
    // A menu still up: shown after all; Escape frees the thread.
    const bool shownAfter = PopupMenuShown();
    // A menu still waiting is closed with Escape, so the join below does not block forever.
    if (!back) {
      Keys({"Escape"});
      WaitFor([&] { return returned.load(); }, 10000);
    }
    t.join();
    printf("%s: TrackPopupMenu back in %lld ms\n", c.name, static_cast<long long>(took));
    EXPECT_EQ(shownBefore, c.opensFirst);
    EXPECT_TRUE(back) << "still waiting " << took << " ms after the end of the modal loops";
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(shownAfter);
  }
  // The ended state remains after both cases.
  EXPECT_TRUE(ModalLoopsEnded());
  EXPECT_EQ(DestroyMenu(menu), 1);
}

// ---- Menu bars ---------------------------------------------------------------------------------

// Dispatches the thread's messages until the condition holds.
bool PumpFor(const std::function<bool()> &done) {
  // The bar's window lives on this thread, so its messages must be dispatched here before Recorder
  // can see a WM_COMMAND. Each poll drains the queue and then tests the condition.
  return WaitFor([&] {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
      DispatchMessage(&msg);
    return done();
  });
}

// Copies the child list into a vector and frees only the GList, not the widgets it points to.
std::vector<GtkWidget *> Children(GtkWidget *w) {
  std::vector<GtkWidget *> out;
  GList *list = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList *l = list; l; l = l->next)
    out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// gtk_label_get_text gives the text shown without its mnemonic marker, so "&File" reads "File". An
// item without a label gives "".
std::string ItemLabel(GtkWidget *item) {
  GtkWidget *label = gtk_bin_get_child(GTK_BIN(item));
  return label && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// Opens a menu of the bar and clicks one of its items. A click that comes
// before the bar takes pointer events opens nothing: it is given again.
void Choose(GtkWidget *head, GtkWidget *item) {
  // At most three tries, each waiting up to three seconds for the item to be mapped.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Click(head);
    if (WaitFor([&] { return Mapped(item); }, 3000)) {
      Click(item);
      return;
    }
  }
  ADD_FAILURE() << "the menu never opened";
}

// Like CommandCount, but also requires lParam 0.
size_t Commands(WPARAM id) {
  size_t n = 0;
  for (const Rec &r : Recs())
    n += r.msg == WM_COMMAND && r.w == id && r.l == 0;
  return n;
}

TEST(MenuBar, TheClassMenuShowsAsABarWhoseItemsPostTheirIdsAndReflectTheirState) {
  NEED_X();
  // A flat table. MF_POPUP opens a level, and MF_END marks the last entry of the current level:
  // Quit ends File's items, View is the last head of the bar, and Wrap ends View's items.
  static const TMenuResourceItem kBar[] = {
      {MF_POPUP, 0, "&File"},       {MF_STRING, 501, "&Open"},       {MF_SEPARATOR, 0, nullptr},
      {MF_STRING | MF_END, 502, "&Quit"}, {MF_POPUP | MF_END, 0, "&View"}, {MF_CHECKED | MF_END, 511, "&Wrap"},
  };
  // Only the first three rows are passed, so File's level never reaches its end. The table is
  // refused, and LoadMenu then finds nothing under 900.
  EXPECT_FALSE(SetMenuResource(900, kBar, 3)) << "a level without its end";
  EXPECT_EQ(nullptr, LoadMenu(nullptr, MAKEINTRESOURCE(900)));
  ASSERT_TRUE(SetMenuResource(900, kBar, sizeof kBar / sizeof kBar[0]));
  WNDCLASS wc{};
  wc.lpfnWndProc = Recorder;
  wc.lpszClassName = "MenuBarTestClass";
  // Naming the menu in the class gives every window of this class that bar when it is created.
  wc.lpszMenuName = MAKEINTRESOURCE(900);
  ASSERT_NE(0, RegisterClass(&wc));
  ClearRecs();
  HWND hwnd = CreateWindowEx(0, "MenuBarTestClass", "bar", WS_CAPTION | WS_VISIBLE, 40, 40, 320, 220, nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, hwnd);
  // A child text control, used to check that it sits below the bar in the window's box.
  HWND edit = CreateWindowEx(0, "edit", "", WS_VISIBLE, 0, 0, 0, 0, hwnd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, edit);

  HMENU bar = GetMenu(hwnd);
  ASSERT_NE(nullptr, bar);
  EXPECT_EQ(2, GetMenuItemCount(bar));
  HMENU file = GetSubMenu(bar, 0), view = GetSubMenu(bar, 1);
  ASSERT_TRUE(file && view);
  EXPECT_EQ(nullptr, GetSubMenu(bar, 2));
  EXPECT_EQ(nullptr, GetSubMenu(file, 0)) << "a command has no sub-menu";
  EXPECT_EQ(3, GetMenuItemCount(file));

  // On screen: the bar above the window's contents, the text control below it.
  gdk_threads_enter();
  // The window's widget holds a vertical box with the bar first and the edit's scrolled window
  // second.
  GtkWidget *box = gtk_bin_get_child(GTK_BIN(AsWindow(hwnd)->m_pWidget));
  ASSERT_TRUE(box && GTK_IS_VBOX(box));
  std::vector<GtkWidget *> rows = Children(box);
  ASSERT_EQ(2u, rows.size());
  ASSERT_TRUE(GTK_IS_MENU_BAR(rows[0]));
  EXPECT_EQ(AsWindowCtrl(edit)->m_pScrolled, rows[1]);
  std::vector<GtkWidget *> heads = Children(rows[0]);
  ASSERT_EQ(2u, heads.size());
  EXPECT_EQ("File", ItemLabel(heads[0]));
  EXPECT_EQ("View", ItemLabel(heads[1]));
  std::vector<GtkWidget *> fileItems = Children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(heads[0])));
  ASSERT_EQ(3u, fileItems.size());
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(fileItems[1]));
  GtkWidget *wrap = Children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(heads[1])))[0];
  EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(wrap) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap)));
  gdk_threads_leave();

  // The user opens File and chooses Quit: the window hears its id.
  Choose(heads[0], fileItems[2]);
  // Quit has id 502. Open (501) must not have fired.
  EXPECT_TRUE(PumpFor([] { return Commands(502) == 1; })) << "no WM_COMMAND for Quit";
  EXPECT_EQ(0u, Commands(501));

  // Check marks and grey state, by command from the bar or by position.
  EXPECT_EQ(DWORD(MF_CHECKED), CheckMenuItem(bar, 511, MF_UNCHECKED));
  EXPECT_EQ(0u, GetMenuState(view, 511, MF_BYCOMMAND) & MF_CHECKED);
  // By position, index 0 of File is Open. It was unchecked before, and afterwards it reads as
  // checked by command through the bar.
  EXPECT_EQ(DWORD(MF_UNCHECKED), CheckMenuItem(file, 0, MF_BYPOSITION | MF_CHECKED));
  EXPECT_EQ(UINT(MF_CHECKED), GetMenuState(bar, 501, MF_BYCOMMAND) & MF_CHECKED);
  EXPECT_EQ(DWORD(-1), CheckMenuItem(bar, 999, MF_CHECKED));
  // EnableMenuItem also returns the previous state: Quit was enabled (0), then grey. Position 7 is
  // past File's three items and gives -1.
  EXPECT_EQ(0, EnableMenuItem(bar, 502, MF_GRAYED));
  EXPECT_EQ(BOOL(MF_GRAYED), EnableMenuItem(file, 2, MF_BYPOSITION | MF_GRAYED));
  EXPECT_EQ(-1, EnableMenuItem(file, 7, MF_BYPOSITION | MF_ENABLED));
  gdk_threads_enter();
  // The children are fetched again instead of reusing the earlier pointers, because Open is now
  // expected to be a check menu item.
  fileItems = Children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(heads[0])));
  wrap = Children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(heads[1])))[0];
  EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(fileItems[0]) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(fileItems[0])));
  EXPECT_EQ("Open", ItemLabel(fileItems[0]));
  EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(wrap) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap)));
  EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(fileItems[2]));
  gdk_threads_leave();

  // The checked Open still posts its id; the text set by command shows.
  Choose(heads[0], fileItems[0]);
  EXPECT_TRUE(PumpFor([] { return Commands(501) == 1; })) << "no WM_COMMAND for the checked Open";
  MENUITEMINFO info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_TYPE;
  info.fType = MFT_STRING;
  // MIIM_TYPE with MFT_STRING replaces the text. The cast is needed only because the field is not
  // const; the unknown id 777 is refused with 0.
  info.dwTypeData = const_cast<LPSTR>("&Reopen");
  EXPECT_EQ(1, SetMenuItemInfo(bar, 501, FALSE, &info));
  EXPECT_EQ(0, SetMenuItemInfo(bar, 777, FALSE, &info));
  char text[32];
  // The stored text keeps the ampersand and has 7 characters, while the label on screen shows
  // "Reopen".
  EXPECT_EQ(7, GetMenuString(bar, 501, text, sizeof text, MF_BYCOMMAND));
  EXPECT_STREQ("&Reopen", text);
  gdk_threads_enter();
  EXPECT_EQ("Reopen", ItemLabel(fileItems[0]));
  gdk_threads_leave();

  // Only a bar goes on a window; the bar goes with its window.
  HMENU popup = CreatePopupMenu();
  // A popup menu cannot be set as a window's menu. Destroying the window also destroys its bar, so
  // afterwards the bar and its File menu both answer -1.
  EXPECT_EQ(0, SetMenu(hwnd, popup));
  DestroyMenu(popup);
  DestroyWindow(hwnd);
  EXPECT_EQ(nullptr, GetMenu(hwnd));
  EXPECT_EQ(-1, GetMenuItemCount(bar));
  EXPECT_EQ(-1, GetMenuItemCount(file));
  UnregisterClass("MenuBarTestClass", nullptr);
}

// ---- Message boxes ---------------------------------------------------------------------------

TEST(MessageBox, ReturnsTheButtonPressed) {
  NEED_X();
  struct Case {
    UINT type;
    const char *keys;
    int want;
  };
  // alt+y and alt+n press the buttons by their mnemonics, Escape cancels, and Return takes the
  // default OK.
  const Case cases[] = {{MB_YESNO | MB_ICONQUESTION, "alt+y", IDYES},
                        {MB_YESNO | MB_ICONQUESTION, "alt+n", IDNO},
                        {MB_OKCANCEL, "Escape", IDCANCEL},
                        {MB_OK, "Return", IDOK},
                        {MB_YESNOCANCEL, "alt+n", IDNO}};
  int round = 0;
  for (const Case &c : cases) {
    // Each box has its own title, so the search never finds the previous box
    // while it is still being destroyed.
    std::string title = "Fenwa INI file out of date " + std::to_string(++round);
    std::atomic<bool> answered{false};
    // GTK may still be mapping the box when it is first found; keep trying
    // until the box has returned.
    std::thread t([&] {
      while (!answered.load()) {
        std::string id;
        if (RunTool({"xdotool", "search", "--onlyvisible", "--name", title + "$"}, &id) == 0 && !id.empty()) {
          id = id.substr(0, id.find('\n'));
          RunTool({"xdotool", "windowfocus", "--sync", id});
          RunTool({"xdotool", "key", c.keys});
        }
        usleep(300000);
      }
    });
    // Blocks this thread until a button is pressed or the box is cancelled.
    int r = MessageBox(nullptr, "The settings file is older than this program. Delete it?", title.c_str(), c.type);
    answered.store(true);
    t.join();
    EXPECT_EQ(r, c.want) << c.keys;
  }
}

// ---- File dialogs --------------------------------------------------------------------------

TEST(FileDialog, ChosenPathFillsTheBufferAndCancelLeavesIt) {
  NEED_X();
  const std::string target = g_home + "/book.csv";
  // The returned thread waits (--sync) until a visible window with that title exists, focuses it,
  // and waits 200 ms. It then types the text of each "type:" entry or presses the key named by any
  // other entry.
  auto answer = [&](const char *title, std::vector<std::string> keys) {
    return std::thread([title, keys] {
      std::string id;
      RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", title}, &id);
      id = id.substr(0, id.find('\n'));
      RunTool({"xdotool", "windowfocus", "--sync", id});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (const std::string &k : keys) {
        if (k.rfind("type:", 0) == 0)
          RunTool({"xdotool", "type", "--delay", "10", k.substr(5)});
        else
          RunTool({"xdotool", "key", k});
      }
    });
  };
  // The buffer starts with a known text, so the test can show that cancelling leaves it unchanged.
  char buf[256] = "untouched";
  OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = buf;
  ofn.nMaxFile = sizeof buf;
  // Escape cancels the open dialog, so the call returns 0 and the buffer keeps "untouched".
  std::thread t = answer("Select File to import.", {"Escape"});
  EXPECT_EQ(GetOpenFileName(&ofn), 0);
  t.join();
  EXPECT_STREQ(buf, "untouched");
  // ctrl+a selects the name field's contents so the typed full path replaces them. Return accepts,
  // and the chosen path fills the same buffer.
  t = answer("Select File to save to.", {"ctrl+a", "type:" + target, "Return"});
  EXPECT_EQ(GetSaveFileName(&ofn), 1);
  t.join();
  EXPECT_EQ(std::string(buf), target);
}

}  // namespace

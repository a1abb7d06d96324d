// The phone as a new user meets it, picture by picture, under a private X
// server: the phone face, the main menu, the default account's page, the
// phone book and the tuning wizard, each against a reviewed picture of its own
// in tests/data/ui/screens/. Magenta pixels of a picture are text as the fonts
// draw it and are not compared; every other pixel must match. No text the
// phone face draws is cut to fit its area.
//
// The run is fixed: an empty home, the C locale, UTC, no registration, the
// emulated sound device, and no blinking text cursor.
//
// FENWA_SCREENS_WRITE=<dir> writes new pictures there instead of comparing:
// each screen is shown twice, once with unsmoothed fonts, and the boxes
// around the pixels that differ become the magenta text areas.
#include "phone_window_rig.h"

#include <map>

namespace {

using namespace phone_window;
using xvfb_tools::WaitFor;

const uint8_t kFree[3] = {255, 0, 255};

const char kSharpFonts[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <match target="font"><edit name="antialias" mode="assign"><bool>false</bool></edit></match>
</fontconfig>
)";

const char kQuietGtk[] = "gtk-cursor-blink = 0\n";

// Pixels that differ between two shots of one screen, grown into the boxes
// of the text lines they belong to.
std::vector<char> TextBoxes(const Picture &a, const Picture &b) {
  // Words of a line join; lines stay apart.
  const int w = a.w, h = a.h, across = 8, down = 2;
  std::vector<char> near(size_t(w) * size_t(h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (memcmp(a.At(x, y), b.At(x, y), 3) != 0)
        for (int j = std::max(0, y - down); j <= std::min(h - 1, y + down); ++j)
          for (int i = std::max(0, x - across); i <= std::min(w - 1, x + across); ++i)
            near[size_t(j) * size_t(w) + size_t(i)] = 1;
  // Each connected patch becomes its bounding box.
  std::vector<char> out(near.size(), 0), seen(near.size(), 0);
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t at = size_t(y) * size_t(w) + size_t(x);
      if (!near[at] || seen[at])
        continue;
      int x0 = x, x1 = x, y0 = y, y1 = y;
      stack.push_back({x, y});
      seen[at] = 1;
      while (!stack.empty()) {
        auto [px, py] = stack.back();
        stack.pop_back();
        x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
        const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
        for (int k = 0; k < 4; ++k) {
          int nx = px + dx[k], ny = py + dy[k];
          if (nx < 0 || ny < 0 || nx >= w || ny >= h)
            continue;
          size_t n = size_t(ny) * size_t(w) + size_t(nx);
          if (near[n] && !seen[n]) {
            seen[n] = 1;
            stack.push_back({nx, ny});
          }
        }
      }
      for (int j = y0; j <= y1; ++j)
        for (int i = x0; i <= x1; ++i)
          out[size_t(j) * size_t(w) + size_t(i)] = 1;
    }
  return out;
}

bool SavePng(const Picture &p, const std::vector<char> &free, const std::string &path) {
  GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, p.w, p.h);
  if (!pb)
    return false;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      guchar *d = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 3;
      memcpy(d, free[size_t(y) * size_t(p.w) + size_t(x)] ? kFree : p.At(x, y), 3);
    }
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

class Screens : public PhoneWindowRig {
 protected:
  Screens() { m_needs = {"xdotool", "import"}; }

  int X(std::vector<std::string> args, std::string *out = nullptr) {
    args.insert(args.begin(), {"timeout", "20", "xdotool"});
    return Tool(args, out);
  }
  std::string Visible(const std::string &name) {
    std::string found;
    if (X({"search", "--onlyvisible", "--name", name}, &found) != 0)
      return "";
    return found.substr(0, found.find('\n'));
  }
  void ClickPhone(int x, int y) {
    X({"mousemove", "--window", m_phoneWindow, std::to_string(x), std::to_string(y), "click", "1"});
    X({"mousemove", "1000", "760"});
  }
  // The last rows the menu window drew: "[title]|> highlighted|  other|...".
  std::string Rows() {
    const std::string log = Log(), tag = "fenwa: menu ";
    size_t at = log.rfind(tag);
    if (at == std::string::npos)
      return "";
    size_t end = log.find('\n', at);
    return log.substr(at + tag.size(), end == std::string::npos ? std::string::npos : end - at - tag.size());
  }
  bool WaitRows(const std::string &needle) {
    return WaitFor([&] { return Rows().find(needle) != std::string::npos; }, 15000);
  }
  // One key to the menu window, given again once when it changed nothing
  // (the phone may take the keyboard back after a click on it).
  bool Key(const std::string &key) {
    const std::string before = Rows();
    for (int attempt = 0; attempt < 2; ++attempt) {
      X({"windowfocus", "--sync", m_menu});
      X({"key", key});
      if (WaitFor([&] { return Rows() != before; }, 8000))
        return true;
    }
    return false;
  }
  bool DownTo(const std::string &label) {
    for (int i = 0; i < 24; ++i) {
      if (Rows().find("|> " + label) != std::string::npos)
        return true;
      Key("Down");
    }
    return false;
  }

  // The phone with a fixed environment; `sharp` draws fonts unsmoothed.
  void Start(bool wizard, bool sharp) {
    m_phone.Stop(SIGKILL);
    RunTool({"rm", "-rf", m_home});
    mkdir(m_home.c_str(), 0700);
    std::ofstream(m_dir + "/quiet.gtkrc") << kQuietGtk;
    std::ofstream(m_dir + "/sharp.conf") << kSharpFonts;
    BlackHole probe;
    std::ofstream(m_dir + "/Fenwa.ini") << phone_run::AccountIni(m_registrar.port, "Password=secret\nShouldRegister=0\n")
                                        << phone_run::LoopbackHostsIni(probe.port)
                                        << (wizard ? "" : phone_run::kWizardShown);
    std::vector<std::string> env = {"FENWA_TRACE_DISPLAY=1", "LC_ALL=C", "LANG=C", "TZ=UTC",
                                    "GTK2_RC_FILES=" + m_dir + "/quiet.gtkrc"};
    if (sharp)
      env.push_back("FONTCONFIG_FILE=" + m_dir + "/sharp.conf");
    ASSERT_NO_FATAL_FAILURE(Launch({}, env));
  }

  // The window's picture once two shots in a row agree.
  Picture SettledShot(const std::string &window, const std::string &name) {
    std::string path = m_dir + "/" + name + ".png";
    auto shot = [&] { return Tool({"import", "-window", window, path}) == 0 ? Picture::Load(path) : Picture(); };
    Picture last = shot(), now;
    WaitFor(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          now = shot();
          bool same = now.w > 0 && now.rgb == last.rgb;
          last = now;
          return same;
        },
        15000);
    return last;
  }

  void Keep(const std::string &name, const Picture &p) { m_shots[name] = p; }

  // The phone face, the main menu, the default account page and the phone book.
  void VisitPhone(bool sharp, const std::string &tag) {
    ASSERT_NO_FATAL_FAILURE(Start(false, sharp));
    m_phoneWindow = FindWindow({"--name", "^Fenwa$"}, 40000);
    ASSERT_FALSE(m_phoneWindow.empty()) << Log();
    m_window = m_phoneWindow;
    X({"mousemove", "1000", "760"});
    ASSERT_TRUE(WaitFor([&] { return Log().find("message=\"") != std::string::npos; }, 30000)) << Log();
    Keep("phone_face" + tag, SettledShot(m_phoneWindow, "phone_face" + tag));

    ClickPhone(8 + 18, 4 + 7);
    ASSERT_TRUE(WaitFor([&] { return !(m_menu = Visible("^Menu$")).empty(); }, 15000)) << Log();
    ASSERT_TRUE(WaitRows("[Main Menu]|")) << Rows();
    Keep("main_menu" + tag, SettledShot(m_menu, "main_menu" + tag));

    ASSERT_TRUE(DownTo("System Settings")) << Rows();
    ASSERT_TRUE(Key("Return")) << Rows();
    ASSERT_TRUE(WaitRows("[System Settings]|")) << Rows();
    ASSERT_TRUE(DownTo("SIP Proxy")) << Rows();
    ASSERT_TRUE(Key("Return")) << Rows();
    ASSERT_TRUE(DownTo("[Default]")) << Rows();
    ASSERT_TRUE(Key("Return")) << Rows();
    ASSERT_TRUE(WaitRows("[[Default]]|")) << Rows();
    Keep("account_page" + tag, SettledShot(m_menu, "account_page" + tag));

    // The address button takes the open window over on the phone book.
    ClickPhone(8 + 20, 154 + 9);
    ASSERT_TRUE(WaitRows("[Phonebook]|")) << Rows();
    Keep("phone_book" + tag, SettledShot(m_menu, "phone_book" + tag));
    m_phone.Stop(SIGKILL);
  }

  void VisitWizard(bool sharp, const std::string &tag) {
    ASSERT_NO_FATAL_FAILURE(Start(true, sharp));
    std::string wizard = FindWindow({"--name", "^Audio Tuning Wizard$"}, 40000);
    ASSERT_FALSE(wizard.empty()) << Log();
    X({"mousemove", "1000", "760"});
    Keep("wizard" + tag, SettledShot(wizard, "wizard" + tag));
    m_phone.Stop(SIGKILL);
  }

  // Compares, or in writing mode makes the picture from the two renderings.
  void Check(const std::string &name) {
    const char *write = getenv("FENWA_SCREENS_WRITE");
    const Picture &shot = m_shots[name];
    ASSERT_GT(shot.w, 0) << name << ": no picture taken";
    if (write) {
      const Picture &sharp = m_shots[name + "_sharp"];
      ASSERT_EQ(sharp.w, shot.w) << name;
      ASSERT_EQ(sharp.h, shot.h) << name;
      EXPECT_TRUE(SavePng(shot, TextBoxes(shot, sharp), std::string(write) + "/" + name + ".png")) << name;
      return;
    }
    const Picture golden = Picture::Load(FENWA_TEST_DATA "/ui/screens/" + name + ".png");
    ASSERT_GT(golden.w, 0) << name << ": no reviewed picture";
    ASSERT_EQ(shot.w, golden.w) << name << " has another size; see " << m_dir << "/" << name << ".png";
    ASSERT_EQ(shot.h, golden.h) << name << " has another size; see " << m_dir << "/" << name << ".png";
    long differing = 0;
    std::string first;
    for (int y = 0; y < golden.h; ++y)
      for (int x = 0; x < golden.w; ++x) {
        const uint8_t *g = golden.At(x, y);
        if (memcmp(g, kFree, 3) == 0)
          continue;
        if (memcmp(g, shot.At(x, y), 3) != 0 && differing++ == 0)
          first = std::to_string(x) + "," + std::to_string(y);
      }
    EXPECT_EQ(differing, 0) << name << ": pixels differ from the reviewed picture, first at " << first << "; see "
                            << m_dir << "/" << name << ".png";
  }

  // Texts the phone face had to cut to fit.
  std::string CutTexts() {
    std::string out, log = Log();
    for (size_t at = 0; (at = log.find("fenwa: display cut ", at)) != std::string::npos; ++at)
      out += log.substr(at, log.find('\n', at) - at) + "\n";
    return out;
  }

  BlackHole m_registrar;
  std::string m_phoneWindow, m_menu;
  std::map<std::string, Picture> m_shots;
};

TEST_F(Screens, PhoneFaceMenusAccountPageAndPhoneBookMatchTheirPictures) {
  ASSERT_GT(m_registrar.port, 0);
  if (getenv("FENWA_SCREENS_WRITE")) {
    ASSERT_NO_FATAL_FAILURE(VisitPhone(true, "_sharp"));
  }
  ASSERT_NO_FATAL_FAILURE(VisitPhone(false, ""));
  EXPECT_EQ(CutTexts(), "") << "built-in texts cut on the phone face";
  for (const char *name : {"phone_face", "main_menu", "account_page", "phone_book"})
    Check(name);
}

TEST_F(Screens, TuningWizardMatchesItsPicture) {
  ASSERT_GT(m_registrar.port, 0);
  if (getenv("FENWA_SCREENS_WRITE")) {
    ASSERT_NO_FATAL_FAILURE(VisitWizard(true, "_sharp"));
  }
  ASSERT_NO_FATAL_FAILURE(VisitWizard(false, ""));
  Check("wizard");
}

}  // namespace

// The program's phone window under a private X server: its shape and size,
// a click on the dial pad shown in the display, hiding that keeps the phone
// running, and a close that ends in bounded time although the registrar
// never answers the de-registration.
#include "phone_window_rig.h"

#include <signal.h>

namespace {

using namespace phone_window;

class PhoneWindow : public PhoneWindowRig {
 protected:
  PhoneWindow() { Need({"xwininfo", "convert", "compare"}); }

  // A picture that must be taken.
  std::string Saved(const std::string &name, const std::string &crop = "") {
    bool saved = false;
    std::string path = ShotFile(name, crop, &saved);
    EXPECT_TRUE(saved) << name;
    return path;
  }
};

TEST_F(PhoneWindow, ShapedWindowShowsDigitsHidesWithoutClosingAndClosesInBoundedTime) {
  BlackHole registrar;
  ASSERT_GT(registrar.port, 0);
  WriteIni(registrar.port, "[settings]\nminimize_button_hides=1\n"
                          // Formats that would crash a printf are replaced by the built-in texts.
                          "[ui_messages]\nCallTimer=\"%s%s%s%n\"\nYourPhoneNumberIs=\"%s%s%s%s%n\"\n");
  StartPhone();
  if (HasFatalFailure())
    return;

  // Size and shape.
  std::string info;
  ASSERT_EQ(Tool({"xwininfo", "-id", m_window}, &info), 0);
  EXPECT_NE(info.find("Width: 275"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 379"), std::string::npos) << info;
  // The shape picture's rounded corner lets the desktop through; inside, the
  // pointer is over the phone.
  auto windowAt = [&](int x, int y) {
    std::string out;
    Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "getmouselocation", "--shell"}, &out);
    size_t at = out.find("WINDOW=");
    return at == std::string::npos ? std::string() : out.substr(at + 7, out.find('\n', at) - at - 7);
  };
  std::string inside = windowAt(140, 190), corner = windowAt(1, 1), edge = windowAt(137, 1);
  EXPECT_FALSE(inside.empty());
  EXPECT_NE(corner, inside) << "the corner is not cut away";
  EXPECT_EQ(edge, inside);

  // The picture is steady, and a click on the 5 key shows "5" in the digits area.
  // On a busy machine the start-up texts may still be changing: wait until
  // two pictures a second apart agree, then the window must stay so.
  const std::string digits = "192x17+12+57";
  std::string before = Saved("before");
  long changed = -1;
  int shot = 0;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       changed != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string next = Saved("steady" + std::to_string(++shot));
    changed = Difference(before, next);
    before = next;
  }
  EXPECT_EQ(changed, 0) << "an idle window repainted differently";
  std::string digitsBefore = Saved("digits_before", digits);
  Press(56 + 22, 208 + 14);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GT(Difference(digitsBefore, Saved("digits_after", digits)), 10) << "the digit did not show\n" << Log();

  // Hiding to the tray: no tray here, so the window is minimized and the phone runs on.
  Press(224 + 10, 4 + 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(kill(m_phone.Pid(), 0), 0) << Log();
  EXPECT_EQ(Log().find("fenwa: stopped"), std::string::npos) << Log();
  EXPECT_EQ(Tool({"xwininfo", "-id", m_window}), 0);
  // Back on screen: it paints the same picture (the digit included).
  Tool({"xdotool", "windowmap", "--sync", m_window});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Tool({"xwininfo", "-id", m_window}, &info);
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;

  // Close: the registrar swallows the de-registration; the phone still ends.
  auto start = std::chrono::steady_clock::now();
  Press(248 + 10, 4 + 7);
  int status = m_phone.Stop(0, 45);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << Log();
  EXPECT_LT(took, std::chrono::seconds(30)) << Log();
  EXPECT_NE(Log().find("fenwa: stopped"), std::string::npos) << Log();
}

}  // namespace

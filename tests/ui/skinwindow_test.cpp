// The running phone's skin under a private X server: the idle window in the
// orange overlay against the picture the skin generator composes from the same
// images, its X shape, a click on a cold pixel of a key's hot-spot mask, a
// toggle key held long enough for the X server to repeat it, and links from
// settings, which reach the browser only when plain, as one argument, without
// stopping the phone.
#include "phone_window_rig.h"

// Last, and without the macros that clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace {

using namespace phone_window;
using xvfb_tools::WaitFor;
typedef PhoneWindowRig SkinWindow;

TEST_F(SkinWindow, IdlePictureMasksAndHeldToggleKey) {
  BlackHole registrar;
  ASSERT_GT(registrar.port, 0);
  WriteIni(registrar.port,
           "[settings]\nUseAlternativeColour=1\nMicrophoneLevel=60\nSpeakerLevel=150\n"
           "[question]\nhref=\"http://127.0.0.1/a'; touch $HOME/pwned; '\"\n"
           "[logo]\nhref=\"http://127.0.0.1:9/fenwa/\"\n");
  StartPhone();
  if (HasFatalFailure())
    return;

  // At rest the window is the generator's composition of the same pictures:
  // the orange overlay, the keyed codec buttons over it, the knobs where the
  // settings put them. Display texts and the cut-away corners are free.
  const Picture golden = Picture::Load(FENWA_TEST_DATA "/ui/phone_idle_orange.png");
  ASSERT_EQ(golden.w, 275);
  long differing = -1;
  std::string first;
  bool matched = WaitFor(
      [&] {
        Picture shot = Shot("idle");
        if (shot.w != golden.w || shot.h != golden.h)
          return false;
        differing = 0;
        for (int y = 0; y < golden.h; ++y)
          for (int x = 0; x < golden.w; ++x) {
            const uint8_t *g = golden.At(x, y);
            if (g[0] == 255 && g[1] == 0 && g[2] == 255)
              continue;
            if (memcmp(g, shot.At(x, y), 3) != 0 && differing++ == 0)
              first = std::to_string(x) + "," + std::to_string(y);
          }
        return differing == 0;
      },
      20000);
  EXPECT_TRUE(matched) << differing << " pixels differ from the golden picture, first at " << first
                       << "; see idle.png\n"
                       << Log();

  // The window's shape is the shape picture's non-white pixels, rectangle by
  // rectangle as the X server reports them.
  {
    const Picture cut = Picture::Resource(201);
    ASSERT_EQ(cut.w, 275);
    Display *x = XOpenDisplay(g_display.c_str());
    ASSERT_NE(x, nullptr);
    int count = 0, ordering = 0;
    XRectangle *rects =
        XShapeGetRectangles(x, Window(strtoul(m_window.c_str(), nullptr, 10)), ShapeBounding, &count, &ordering);
    std::vector<char> covered(size_t(cut.w) * size_t(cut.h), 0);
    for (int r = 0; r < count; ++r)
      for (int j = rects[r].y; j < rects[r].y + rects[r].height && j < cut.h; ++j)
        for (int i = rects[r].x; i < rects[r].x + rects[r].width && i < cut.w; ++i)
          if (i >= 0 && j >= 0)
            covered[size_t(j) * size_t(cut.w) + size_t(i)] = 1;
    if (rects)
      XFree(rects);
    XCloseDisplay(x);
    EXPECT_GT(count, 2) << "the window is not shaped";
    long wrong = 0;
    for (int y = 0; y < cut.h; ++y)
      for (int x = 0; x < cut.w; ++x) {
        const uint8_t *p = cut.At(x, y);
        bool inside = !(p[0] == 255 && p[1] == 255 && p[2] == 255);
        wrong += inside != bool(covered[size_t(y) * size_t(cut.w) + size_t(x)]);
      }
    EXPECT_EQ(wrong, 0) << "pixels where the window shape and the shape picture differ";
  }

  // A click on the 5 key's rectangle where its hot-spot mask is white presses
  // nothing; one in its middle types one 5, a second one another 5: the dark
  // ink of the digits text doubles.
  const int digitsX = 12, digitsY = 57;
  auto ink = [&](const Picture &p) {
    long n = 0;
    for (int y = digitsY; y < digitsY + 17; ++y)
      for (int x = digitsX; x < digitsX + 251; ++x)
        n += p.At(x, y)[0] + p.At(x, y)[1] + p.At(x, y)[2] < 3 * 100;
    return n;
  };
  const long inkBefore = ink(Settled("digits_before"));
  Click(56, 208);
  Click(56 + 22, 208 + 14);
  long inkOne = 0, inkTwo = 0;
  ASSERT_TRUE(WaitFor([&] { return ink(Shot("digits_one")) != inkBefore; }, 10000)) << Log();
  inkOne = ink(Settled("digits_one"));
  Click(56 + 22, 208 + 14);
  EXPECT_TRUE(WaitFor([&] { return ink(Shot("digits_two")) > inkOne; }, 10000)) << Log();
  inkTwo = ink(Settled("digits_two"));
  EXPECT_GT(inkOne, 10);
  EXPECT_GE(inkTwo * 10, inkOne * 19) << "ink of the first 5: " << inkOne << ", of both: " << inkTwo
                                      << " (did the corner click type a digit?)";
  EXPECT_LE(inkTwo * 10, inkOne * 21) << "ink of the first 5: " << inkOne << ", of both: " << inkTwo;

  // F11 held for 1.5 s repeats some twenty times; mute toggles once per hold:
  // down after odd holds, up after even ones. (Were every repeat a toggle,
  // each hold would end either way.)
  const int muteX = 188, muteY = 240;
  const Picture muteUp = Picture::Resource(180), muteDown = Picture::Resource(125);
  ASSERT_EQ(muteUp.w, 32);
  ASSERT_EQ(Settled("mute_0").Differ(muteUp, muteX, muteY), 0);
  Tool({"xdotool", "windowfocus", "--sync", m_window});
  for (int hold = 1; hold <= 4; ++hold) {
    Tool({"xdotool", "keydown", "F11"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Tool({"xdotool", "keyup", "F11"});
    Picture after = Settled("mute_" + std::to_string(hold));
    const Picture &want = hold % 2 ? muteDown : muteUp;
    EXPECT_EQ(after.Differ(want, muteX, muteY), 0) << "hold " << hold << ": the mute key is "
                                                   << (after.Differ(muteUp, muteX, muteY) == 0 ? "up" : "not up");
  }

  // Links: the question link carries a shell command and is refused; the
  // logo's link goes to the browser as one argument, and the phone keeps
  // working while the browser stays open.
  Click(200 + 10, 4 + 7);
  Click(48 + 30, 4 + 7);
  ASSERT_TRUE(WaitFor([&] { return fenwa_rig::Slurp(m_dir + "/browser_pid").size() > 0; }, 10000)) << Log();
  EXPECT_EQ(fenwa_rig::Slurp(m_dir + "/browser_args"), "argc=1\nhttp://127.0.0.1:9/fenwa/\n");
  struct stat st;
  EXPECT_NE(stat((m_dir + "/home/pwned").c_str(), &st), 0);
  Click(56 + 22, 208 + 14);
  EXPECT_TRUE(WaitFor([&] { return ink(Shot("digits_three")) > inkTwo; }, 10000))
      << "the phone stopped while the browser runs\n"
      << Log();
}

}  // namespace

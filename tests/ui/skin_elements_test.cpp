// Skin elements without a display: hit masks against a plain model, button
// input (mouse, characters, held keys), meter and slider arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ui/skin/qorskinelements.h"

namespace {

struct Sink : IQorUIElementSink {
  std::vector<std::pair<uint32_t, uint32_t>> events;
  int repaints = 0;
  void NotifyRepaint(HWND, bool) override {}
  void NotifyRepaintArea(CQorRectangle, HWND) override { ++repaints; }
  void NotifyEvent(uint32_t id, uint32_t value) override { events.emplace_back(id, value); }
  HCURSOR RequestHyperlinkCursor(uint32_t) override { return nullptr; }
};

CQorRectangle Rect(int x, int y, int w, int h) {
  CQorRectangle r;
  r.x = x, r.y = y, r.width = w, r.height = h;
  return r;
}

POINT Pt(int x, int y) {
  POINT p;
  p.x = x, p.y = y;
  return p;
}

// A button whose clock the test sets.
struct TestButton : CQorButton {
  using CQorButton::CQorButton;
  uint64_t now = 1000;
  uint64_t Now() const override { return now; }
};

// The rectangle is half-open: Rect(10, 20, 5, 4) covers x 10..14 and y 20..23, so x 15 and y 24
// fall outside, yet QorToRECT still reports right 15 and bottom 24 as exclusive edges.
TEST(Rectangle, RightAndBottomEdgesAreOutside) {
  CQorRectangle r = Rect(10, 20, 5, 4);
  EXPECT_TRUE(QorContains(r, Pt(10, 20)));
  EXPECT_TRUE(QorContains(r, Pt(14, 23)));
  EXPECT_FALSE(QorContains(r, Pt(15, 20)));
  EXPECT_FALSE(QorContains(r, Pt(10, 24)));
  EXPECT_FALSE(QorContains(r, Pt(9, 20)));
  RECT w = QorToRECT(r);
  EXPECT_EQ(w.right, 15);
  EXPECT_EQ(w.bottom, 24);
}

// ---- Hot-spot mask -----------------------------------------------------------------

TEST(HotSpotMask, SizeReportsSuccessWhateverTheOutsideValue) {
  // A positive size succeeds whatever the outside value, while a zero width or negative height
  // fails and leaves Width at 0.
  struct {
    int w, h;
    bool outside, result;
  } cases[] = {{10, 4, true, true}, {10, 4, false, true}, {0, 4, true, false}, {10, -1, false, false}};
  for (const auto &c : cases) {
    CQorHotSpotBitmapMask m;
    EXPECT_EQ(m.SetSize(c.w, c.h, c.outside), c.result) << c.w << "x" << c.h << " outside " << c.outside;
    // x equal to the width is one past the last column, so the query must return the outside value
    // instead of a pixel.
    if (c.result)
      EXPECT_EQ(m.IsHotSpot(c.w, 0), c.outside);
    else
      EXPECT_EQ(m.Width(), 0);
  }
}

TEST(HotSpotMask, WholeMaskAnswersWithAndWithoutRows) {
  CQorHotSpotBitmapMask m;
  // With outside true, the inside still starts cold and the mask holds no rows, as the two checks
  // below expect.
  ASSERT_TRUE(m.SetSize(100, 1, true));
  // Without rows and uniform false: empty, not hot.
  EXPECT_TRUE(m.IsEntireMaskEmpty());
  EXPECT_FALSE(m.IsEntireMaskHotSpot());
  // Setting every pixel of the single row allocates rows even though the result is uniform; only
  // Compress folds them back into a uniform value.
  for (int x = 0; x < 100; ++x)
    m.SetMaskPixel(x, 0, true);
  ASSERT_TRUE(m.HasRows());
  m.Compress();
  EXPECT_FALSE(m.HasRows());
  EXPECT_TRUE(m.UniformValue());
  // Without rows and uniform true: all hot, not empty.
  EXPECT_TRUE(m.IsEntireMaskHotSpot());
  EXPECT_FALSE(m.IsEntireMaskEmpty());
  for (int x = 0; x < 100; ++x)
    m.SetMaskPixel(x, 0, false);
  m.Compress();
  EXPECT_FALSE(m.HasRows());
  EXPECT_FALSE(m.UniformValue());
  // One hot pixel among 99 cold ones makes the mask mixed, so Compress must keep the rows.
  m.SetMaskPixel(3, 0, true);
  m.Compress();
  EXPECT_TRUE(m.HasRows()) << "a mixed mask keeps its rows";
  // Both x 100 and x -1 lie off the 100-wide mask and take the outside value true, and a write at
  // x 100 is refused.
  EXPECT_TRUE(m.IsHotSpot(100, 0)) << "outside is hot";
  EXPECT_TRUE(m.IsHotSpot(-1, 0));
  EXPECT_FALSE(m.SetMaskPixel(100, 0, true));
}

// Random operations against a plain array of bools, copies included.
TEST(HotSpotMask, AgreesWithAPlainModel) {
  // A fixed seed keeps every round reproducible when an assertion fails.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Widths run 1..21 and heights 1..5, so both single-pixel and multi-row masks are drawn.
    int w = 1 + int(rng() % 21), h = 1 + int(rng() % 5);
    bool outside = rng() % 2;
    CQorHotSpotBitmapMask m;
    ASSERT_TRUE(m.SetSize(w, h, outside));
    // The model starts all false, matching the cold inside that SetSize leaves whatever the
    // outside value.
    std::vector<bool> model(size_t(w * h), false);
    for (int op = 0; op < 60; ++op) {
      // Kinds 0-6 write a pixel (70%), 7 compresses, 8 copy-constructs and assigns back, and 9
      // assigns into a default mask and back.
      int kind = int(rng() % 10);
      if (kind < 7) {
        // Coordinates span -1..w and -1..h, so writes one pixel past any edge occur and must
        // return false without touching the model.
        int x = int(rng() % (w + 2)) - 1, y = int(rng() % (h + 2)) - 1;
        // Two thirds of writes set a pixel hot, so masks drift toward fully hot and pass through
        // uniform and mixed states.
        bool hot = rng() % 3 != 0;
        bool in = x >= 0 && y >= 0 && x < w && y < h;
        ASSERT_EQ(m.SetMaskPixel(x, y, hot), in);
        if (in)
          model[size_t(y * w + x)] = hot;
      } else if (kind == 7) {
        m.Compress();
      } else if (kind == 8) {
        CQorHotSpotBitmapMask copy(m);
        m = copy;
      } else {
        CQorHotSpotBitmapMask other;
        other = m;
        m = other;
      }
      // The whole-mask queries are checked after every operation, including right after copies and
      // compression, not only at the end.
      bool all = true, none = true;
      for (bool b : model)
        all = all && b, none = none && !b;
      ASSERT_EQ(m.IsEntireMaskHotSpot(), all) << "round " << round << " op " << op;
      ASSERT_EQ(m.IsEntireMaskEmpty(), none) << "round " << round << " op " << op;
    }
    // The final sweep includes a one-pixel border, which must answer with the outside value chosen
    // for this round.
    for (int y = -1; y <= h; ++y)
      for (int x = -1; x <= w; ++x) {
        bool in = x >= 0 && y >= 0 && x < w && y < h;
        ASSERT_EQ(m.IsHotSpot(x, y), in ? bool(model[size_t(y * w + x)]) : outside) << x << "," << y;
      }
  }
}

// ---- Buttons -----------------------------------------------------------------------------

TEST(Button, HeldToggleKeyFlipsOncePerPress) {
  Sink sink;
  // F11 (code 10) and Esc-like key 27 as key 2 with Ctrl.
  TestButton b(&sink, nullptr, 7, nullptr, CQorButton::eButtonToggle, CQorButton::eKeyVirtual, true);
  b.SetArea(Rect(0, 0, 10, 10));
  b.AssignKey(10, 0);
  b.AssignKey2(27, 2);
  // Twenty auto-repeated key-downs must flip the toggle once, sending one event, until a key-up
  // re-arms it.
  for (int repeat = 0; repeat < 20; ++repeat)
    b.NotifyVirtualKeyDown(10, 0);
  EXPECT_TRUE(b.IsDown());
  ASSERT_EQ(sink.events.size(), 1u);
  b.NotifyVirtualKeyUp(10, 0);
  for (int repeat = 0; repeat < 20; ++repeat)
    b.NotifyVirtualKeyDown(10, 0);
  b.NotifyVirtualKeyUp(10, 0);
  EXPECT_FALSE(b.IsDown());
  ASSERT_EQ(sink.events.size(), 2u);
  // The second flip reports the button up, so its event carries value 0.
  EXPECT_EQ(sink.events[1], std::make_pair(7u, 0u));
  // Ctrl let go before the key: the release still re-arms the toggle.
  b.NotifyVirtualKeyDown(27, 2);
  b.NotifyVirtualKeyDown(27, 2);
  b.NotifyVirtualKeyUp(27, 0);
  b.NotifyVirtualKeyDown(27, 2);
  EXPECT_EQ(sink.events.size(), 4u);
  EXPECT_FALSE(b.IsDown());
  // Wrong flags never toggle.
  b.NotifyVirtualKeyUp(27, 2);
  // Key 2 was assigned with flag value 2, so a key-down with flags 0 does not match and is not
  // consumed.
  EXPECT_FALSE(b.NotifyVirtualKeyDown(27, 0));
  EXPECT_EQ(sink.events.size(), 4u);
}

TEST(Button, HeldPushKeyPressesAndReleasesOnce) {
  Sink sink;
  TestButton b(&sink, nullptr, 3, nullptr, CQorButton::eButtonPush, CQorButton::eKeyVirtual, true);
  b.AssignKey(16, 0);
  // The first key-down sends (3, 1), the repeat is refused while the key holds the button, and the
  // key-up sends (3, 0).
  EXPECT_TRUE(b.NotifyVirtualKeyDown(16, 0));
  EXPECT_FALSE(b.NotifyVirtualKeyDown(16, 0)) << "held by key";
  EXPECT_TRUE(b.NotifyVirtualKeyUp(16, 0));
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].second, 1u);
  EXPECT_EQ(sink.events[1].second, 0u);
}

TEST(Button, MouseOnPushAndToggleButtons) {
  Sink sink;
  CQorHotSpotBitmapMask *mask = new CQorHotSpotBitmapMask;
  mask->SetSize(10, 10, true);
  // Mask coordinates are relative to the button area, so point (105, 105) reads mask pixel (5, 5),
  // which is cold, and (100, 100) reads the hot pixel (0, 0).
  mask->SetMaskPixel(0, 0, true);  // only the top-left pixel is hot
  TestButton push(&sink, nullptr, 1, mask, CQorButton::eButtonPush, CQorButton::eKeyCharacter, true);
  push.SetArea(Rect(100, 100, 10, 10));
  POINT cold = Pt(105, 105), hot = Pt(100, 100), outside = Pt(200, 200);
  EXPECT_FALSE(push.NotifyMouseButtonDown(cold));
  EXPECT_TRUE(push.NotifyMouseButtonDown(hot));
  EXPECT_TRUE(push.IsCaptured());
  // Leaving the area while captured releases the push button immediately, adding (1, 0) after the
  // press event (1, 1).
  push.NotifyMouseMove(outside);  // dragging off releases at once
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1], std::make_pair(1u, 0u));
  // The release already happened during the drag, so the later button-up is not consumed.
  EXPECT_FALSE(push.NotifyMouseButtonUp(outside));

  sink.events.clear();
  // Without a mask, the whole area counts as hit.
  TestButton toggle(&sink, nullptr, 2, nullptr, CQorButton::eButtonToggle, CQorButton::eKeyCharacter, true);
  toggle.SetArea(Rect(0, 0, 10, 10));
  POINT in = Pt(1, 1);
  EXPECT_TRUE(toggle.NotifyMouseButtonDown(in));
  // Pressing the toggle sends (2, 1), and the mouse release adds no second event.
  EXPECT_FALSE(toggle.NotifyMouseButtonUp(in)) << "releasing a toggle sends nothing";
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0], std::make_pair(2u, 1u));
}

TEST(Button, TypedCharacterLocksOutUntilAKeyRelease) {
  Sink sink;
  TestButton b(&sink, nullptr, 5, nullptr, CQorButton::eButtonPush, CQorButton::eKeyCharacter, true);
  b.AssignKey('5', 0);
  // The key-down comes first, as with real typed input; one character is accepted and a second one
  // before any other key event is refused.
  b.NotifyVirtualKeyDown('5', 0);
  EXPECT_TRUE(b.NotifyChar('5'));
  EXPECT_FALSE(b.NotifyChar('5'));
  b.NotifyVirtualKeyDown('5', 0);
  EXPECT_FALSE(b.NotifyChar('5')) << "a repeated key-down keeps the lock-out";
  b.NotifyVirtualKeyDown('6', 0);
  EXPECT_TRUE(b.NotifyChar('5')) << "another key-down clears it";
  EXPECT_FALSE(b.NotifyChar('5'));
  // The released key need not match the assigned one; any key-up lifts the lock-out.
  b.NotifyVirtualKeyUp('x', 0);
  EXPECT_TRUE(b.NotifyChar('5')) << "any release clears it";
}

TEST(Button, TickReleasesAndFlashes) {
  Sink sink;
  TestButton b(&sink, nullptr, 9, nullptr, CQorButton::eButtonPush, CQorButton::eKeyCharacter, true);
  b.AssignKey('1', 0);
  // The typed character presses the button at time 1000; at 1100 it is still down, and it releases
  // only at 1101, so the hold must exceed 100 ms.
  b.NotifyChar('1');
  b.now += 100;
  b.NotifyTick();
  EXPECT_TRUE(b.IsDown()) << "not yet past 100 ms";
  b.now += 1;
  b.NotifyTick();
  EXPECT_FALSE(b.IsDown());
  // Flashing starts at 1101 with phase true; at 1551, exactly 450 ms later, the phase holds, and
  // it flips only at 1552.
  b.SetFlashing(true, 450);
  b.NotifyTick();
  EXPECT_TRUE(b.GetFlashPhase());
  b.now += 450;
  b.NotifyTick();
  EXPECT_TRUE(b.GetFlashPhase());
  b.now += 1;
  b.NotifyTick();
  EXPECT_FALSE(b.GetFlashPhase());
}

TEST(Button, InvisibleOrDisabledIgnoresInput) {
  Sink sink;
  TestButton b(&sink, nullptr, 1, nullptr, CQorButton::eButtonToggle, CQorButton::eKeyVirtual, true);
  b.SetArea(Rect(0, 0, 10, 10));
  b.AssignKey(10, 0);
  POINT p = Pt(1, 1);
  // Hidden and disabled buttons refuse both mouse and key input and send no events.
  b.SetVisible(false);
  EXPECT_FALSE(b.NotifyMouseButtonDown(p));
  EXPECT_FALSE(b.NotifyVirtualKeyDown(10, 0));
  b.SetVisible(true);
  b.SetEnabled(false);
  EXPECT_FALSE(b.NotifyMouseButtonDown(p));
  EXPECT_FALSE(b.NotifyVirtualKeyDown(10, 0));
  EXPECT_TRUE(sink.events.empty());
}

// ---- Meter and slider --------------------------------------------------------------------

TEST(Meter, LitLedsAndRepaints) {
  Sink sink;
  CQorMeterBar m(&sink, nullptr, 102);
  // The range is 0..3000 across ten LEDs, one LED per 300 units.
  m.Setup(Rect(0, 0, 8, 110), Rect(10, 0, 8, 8), Pt(0, -4), nullptr, nullptr, 0, 3000);
  for (int i = 0; i < 10; ++i)
    m.AddLed(Rect(0, 100 - 11 * i, 8, 10), nullptr, nullptr);
  struct {
    uint32_t level, lit;
  } cases[] = {{0, 0}, {299, 0}, {300, 1}, {900, 3}, {2999, 9}, {3000, 10}, {5000, 10}, {0xFFFFFFFFu, 10}};
  for (const auto &c : cases) {
    m.SetMeterLevel(c.level);
    EXPECT_EQ(m.LitLedCount(), c.lit) << c.level;
  }
  m.SetMeterLevel(900);
  // Painting once into a memory DC needs no window and establishes what is on screen before the
  // repaint counts are checked.
  HDC bitmapDC = CreateCompatibleDC(nullptr);
  m.NotifyPaint(nullptr, bitmapDC);
  DeleteDC(bitmapDC);
  sink.repaints = 0;
  // Level 950 still lights 3 LEDs, so no repaint is requested; 1200 lights 4 and does request one.
  m.SetMeterLevel(950);
  EXPECT_EQ(sink.repaints, 0) << "same lit count";
  m.SetMeterLevel(1200);
  EXPECT_GT(sink.repaints, 0);
}

TEST(Meter, RangeAndPixelsAndPaging) {
  Sink sink;
  CQorMeterBar m(&sink, nullptr, 102);
  m.Setup(Rect(0, 100, 8, 100), Rect(10, 0, 8, 8), Pt(0, 0), nullptr, nullptr, 0, 1000);
  struct {
    uint32_t value;
    int32_t pixel;
  } toPixel[] = {{0, 200}, {1000, 100}, {5000, 100}, {500, 150}, {1, 199}, {999, 100}};
  for (const auto &c : toPixel)
    EXPECT_EQ(m.RangeToPixel(c.value), c.pixel) << c.value;
  struct {
    int32_t pixel;
    uint32_t value;
  } toRange[] = {{100, 1000}, {0, 1000}, {200, 0}, {300, 0}, {150, 500}, {199, 10}};
  for (const auto &c : toRange)
    EXPECT_EQ(m.PixelToRange(c.pixel), c.value) << c.pixel;
  // Paging clamps to the range: up from 990 stops at 1000, and down from 30 stops at 0 without
  // going below it.
  m.SetTrianglePosition(990, true);
  m.PageUp();
  EXPECT_EQ(m.GetTrianglePosition(), 1000u);
  m.SetTrianglePosition(30, true);
  m.PageDown();
  EXPECT_EQ(m.GetTrianglePosition(), 0u);
  // Degenerate ranges neither divide by zero nor leave the range.
  CQorMeterBar flat(&sink, nullptr, 103);
  // With zero height and min equal to max, conversions return the single value 5 or the bar's top
  // pixel 0, and paging stays at 5.
  flat.Setup(Rect(0, 0, 8, 0), Rect(0, 0, 8, 8), Pt(0, 0), nullptr, nullptr, 5, 5);
  EXPECT_EQ(flat.PixelToRange(0), 5u);
  EXPECT_EQ(flat.RangeToPixel(9), 0);
  flat.PageUp();
  EXPECT_EQ(flat.GetTrianglePosition(), 5u);
}

TEST(Meter, DraggingTheTriangle) {
  Sink sink;
  CQorMeterBar m(&sink, nullptr, 102);
  m.Setup(Rect(0, 100, 8, 100), Rect(10, 0, 8, 8), Pt(0, -4), nullptr, nullptr, 0, 1000);
  // Value 500 puts the triangle at y 150; the offset -4 draws it from y 146, so the grab at y 148
  // lands inside it.
  m.SetTrianglePosition(500, false);  // triangle at y 150, drawn from 146
  POINT grab = Pt(12, 148), to = Pt(12, 98), below = Pt(12, 500);
  EXPECT_TRUE(m.NotifyMouseButtonDown(grab));
  // Moving to y 98, above the bar's top at 100, clamps to the maximum 1000.
  m.NotifyMouseMove(to);
  EXPECT_EQ(m.GetTrianglePosition(), 1000u);
  // Releasing far below the bar clamps to 0 and reports that final value in the event (102, 0).
  EXPECT_TRUE(m.NotifyMouseButtonUp(below));
  EXPECT_EQ(m.GetTrianglePosition(), 0u);
  EXPECT_EQ(sink.events.back(), std::make_pair(102u, 0u));
}

TEST(Slider, PagingAndOrientation) {
  Sink sink;
  CQorScrollBar h(&sink, nullptr, 100);
  // Width 100 exceeds height 14, so this bar is horizontal; with a 12-pixel knob it has 88 pixels
  // of travel for values 1..200.
  h.Setup(Rect(28, 358, 100, 14), Rect(28, 358, 12, 14), nullptr, nullptr, 1, 200);
  EXPECT_FALSE(h.IsVertical());
  h.SetSliderPosition(100, true);
  h.PageUp();
  // A page is 5% of the span 199, or 9.95, truncated to 9, so 100 moves to 109 and 5 clamps down
  // to 1.
  EXPECT_EQ(h.GetSliderPosition(), 109u) << "199 x 0.05 truncated";
  h.SetSliderPosition(5, false);
  h.PageDown();
  EXPECT_EQ(h.GetSliderPosition(), 1u);
  // Position is the knob's left edge, so the maximum puts it at 28 + 100 - 12 = 116.
  EXPECT_EQ(h.RangeToPixel(200), 28 + 100 - 12) << "maximum at the right";
  EXPECT_EQ(h.RangeToPixel(1), 28);
  EXPECT_EQ(h.PixelToRange(116), 200u);
  EXPECT_EQ(h.PixelToRange(0), 1u);

  CQorScrollBar v(&sink, nullptr, 101);
  // A height of 110 exceeds the width of 10, so this bar is vertical, with 100 pixels of travel
  // and the maximum at the top.
  v.Setup(Rect(0, 0, 10, 110), Rect(0, 0, 10, 10), nullptr, nullptr, 1, 200);
  EXPECT_TRUE(v.IsVertical());
  EXPECT_EQ(v.RangeToPixel(200), 0) << "maximum at the top";
  EXPECT_EQ(v.RangeToPixel(1), 100);
  EXPECT_EQ(v.PixelToRange(50), 101u);
  // Every value maps back within one pixel step.
  for (uint32_t value = 1; value <= 200; ++value) {
    uint32_t back = v.PixelToRange(v.RangeToPixel(value));
    // 199 values share 100 pixels, about two per pixel, so a round trip can drift by up to 2.
    EXPECT_LE(back > value ? back - value : value - back, 2u) << value;
  }
  v.AssignPageUpKey(17, 0);
  v.SetSliderPosition(50, false);
  // The page-up key moves 50 to 59 but returns false, so other elements still receive the key.
  EXPECT_FALSE(v.NotifyVirtualKeyDown(17, 0)) << "pages but lets others see the key";
  EXPECT_EQ(v.GetSliderPosition(), 59u);
}

TEST(Slider, DraggingTheKnob) {
  Sink sink;
  CQorScrollBar h(&sink, nullptr, 100);
  // Travel is 100 - 10 = 90 pixels for values 0..90, one unit per pixel.
  h.Setup(Rect(0, 0, 100, 10), Rect(0, 0, 10, 10), nullptr, nullptr, 0, 90);
  h.SetSliderPosition(0, false);
  POINT on = Pt(5, 5), far = Pt(500, 5), click = Pt(50, 5);
  EXPECT_TRUE(h.NotifyMouseButtonDown(on));
  // The release far to the right clamps to 90, which puts the knob's left edge at x 90.
  EXPECT_TRUE(h.NotifyMouseButtonUp(far));
  EXPECT_EQ(h.GetSliderPosition(), 90u);
  EXPECT_EQ(h.GetKnobRect().x, 90);
  // The knob now covers x 90..99, so a click at x 50 lies left of it and pages down by 5% of 90,
  // 4.5 truncated to 4, giving 86.
  EXPECT_TRUE(h.NotifyMouseButtonDown(click)) << "left of the knob pages down";
  EXPECT_EQ(h.GetSliderPosition(), 86u);
}

}  // namespace

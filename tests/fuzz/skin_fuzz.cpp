// First byte picks the target: even bytes run mask operations against an array
// of bools, odd bytes a meter and a slider with random ranges and rectangles.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/skin/qorskinelements.h"

namespace {

// Hands out input bytes in order. "n" counts those left, and past the end every read yields 0.
struct Reader {
  const uint8_t *p;
  size_t n;
  // Big-endian: the first byte read ends up highest.
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | Byte();
    return v;
  }
  uint8_t Byte() {
    if (!n)
      return 0;
    --n;
    return *p++;
  }
  // Ranges from -range/4 to range-1-range/4. For example, range 40 gives -10 to 29, so zero and
  // negative values occur.
  int32_t Small(int range) { return int32_t(int(Byte()) % range) - range / 4; }
};

struct NullSink : IQorUIElementSink {
  void NotifyRepaint(HWND, bool) override {}
  void NotifyRepaintArea(CQorRectangle, HWND) override {}
  void NotifyEvent(uint32_t, uint32_t) override {}
  HCURSOR RequestHyperlinkCursor(uint32_t) override { return nullptr; }
};

void Check(bool ok) {
  if (!ok)
    abort();
}

// "model" mirrors every pixel of the mask, with "w", "h" and "outside" as last accepted.
void Masks(Reader &r) {
  CQorHotSpotBitmapMask m;
  int w = 0, h = 0;
  bool outside = true;
  std::vector<bool> model;
  while (r.n) {
    switch (r.Byte() % 5) {
      case 0: {
        int nw = r.Small(40), nh = r.Small(12);
        bool o = r.Byte() & 1;
        bool ok = m.SetSize(nw, nh, o);
        // SetSize must succeed exactly when both sizes are positive.
        Check(ok == (nw > 0 && nh > 0));
        if (ok)
          w = nw, h = nh, outside = o;
        // Cleared at the kept size whether or not SetSize succeeded, so after any SetSize every
        // pixel is expected off.
        model.assign(size_t(w) * size_t(h), false);
        break;
      }
      case 1: {
        // x from -12 to 35 and y from -4 to 11 reach past the largest size Small gives (29 by 9).
        int x = r.Small(48), y = r.Small(16);
        bool hot = r.Byte() & 1, in = x >= 0 && y >= 0 && x < w && y < h;
        Check(m.SetMaskPixel(x, y, hot) == in);
        if (in)
          model[size_t(y) * size_t(w) + size_t(x)] = hot;
        break;
      }
      case 2:
        m.Compress();
        break;
      case 3: {
        // Copy construction and assignment in both directions must keep every pixel, checked
        // below.
        CQorHotSpotBitmapMask copy(m);
        m = copy;
        break;
      }
      default: {
        CQorHotSpotBitmapMask other;
        other = m;
        m = other;
        break;
      }
    }
    bool all = true, none = true;
    for (bool b : model)
      all = all && b, none = none && !b;
    if (!model.empty()) {  // a mask of no size is never set up
      Check(m.IsEntireMaskHotSpot() == all);
      Check(m.IsEntireMaskEmpty() == none);
    }
    // Also scans a one-pixel frame outside the mask. Those pixels must report "outside".
    for (int y = -1; y <= h; ++y)
      for (int x = -1; x <= w; ++x) {
        bool in = x >= 0 && y >= 0 && x < w && y < h;
        Check(m.IsHotSpot(x, y) == (in ? bool(model[size_t(y) * size_t(w) + size_t(x)]) : outside));
      }
  }
}

// Position ranges from -2000 to 1999 and size from -10 to 589, so empty and inverted rectangles
// occur.
CQorRectangle RandomRect(Reader &r) {
  CQorRectangle q;
  q.x = int32_t(r.U32() % 4000) - 2000;
  q.y = int32_t(r.U32() % 4000) - 2000;
  q.width = int32_t(r.U32() % 600) - 10;
  q.height = int32_t(r.U32() % 600) - 10;
  return q;
}

void Ranges(Reader &r) {
  NullSink sink;
  uint32_t minimum = r.U32(), maximum = r.U32();
  // Half the runs keep the full 32-bit values. Either way the minimum may exceed the maximum.
  if (r.Byte() & 1)
    minimum %= 5000, maximum %= 5000;
  CQorMeterBar meter(&sink, nullptr, 102);
  POINT off;
  off.x = r.Small(20), off.y = r.Small(20);
  meter.Setup(RandomRect(r), RandomRect(r), off, nullptr, nullptr, minimum, maximum);
  uint32_t leds = r.Byte() % 12;
  for (uint32_t i = 0; i < leds; ++i)
    meter.AddLed(RandomRect(r), nullptr, nullptr);
  CQorScrollBar slider(&sink, nullptr, 100);
  slider.Setup(RandomRect(r), RandomRect(r), nullptr, nullptr, minimum, maximum);
  // Positions are checked against the range only when the range is ordered.
  bool valid = minimum <= maximum;
  while (r.n) {
    uint32_t v = r.U32();
    POINT p;
    p.x = int32_t(r.U32() % 5000) - 2500, p.y = int32_t(r.U32() % 5000) - 2500;
    switch (r.Byte() % 8) {
      // Lit LEDs can never outnumber those added.
      case 0: meter.SetMeterLevel(v); Check(meter.LitLedCount() <= leds); break;
      case 1: meter.SetTrianglePosition(v, true); break;
      case 2: meter.NotifyMouseButtonDown(p); meter.NotifyMouseMove(p); meter.NotifyMouseButtonUp(p); break;
      case 3: (v & 1) ? meter.PageUp() : meter.PageDown(); break;
      case 4: slider.SetSliderPosition(v, true); break;
      case 5: slider.NotifyMouseButtonDown(p); slider.NotifyMouseMove(p); slider.NotifyMouseButtonUp(p); break;
      case 6: (v & 1) ? slider.PageUp() : slider.PageDown(); break;
      default: {
        int32_t top, bottom;
        meter.GetPixelRange(top, bottom);
        // Only the call matters; the round-trip value is not compared.
        uint32_t back = meter.PixelToRange(meter.RangeToPixel(v));
        (void)back;
        break;
      }
    }
    if (valid) {
      Check(meter.GetTrianglePosition() >= minimum && meter.GetTrianglePosition() <= maximum);
      Check(slider.GetSliderPosition() >= minimum && slider.GetSliderPosition() <= maximum);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte picks the target and is not read again.
  Reader r{data + 1, size - 1};
  if (data[0] & 1)
    Ranges(r);
  else
    Masks(r);
  return 0;
}

// The skin's elements: buttons with hot-spot masks, level meters with a
// draggable triangle, sliders; the rectangle type they share and the paint
// helpers. Elements never touch a window: they report to a sink and ask it to
// repaint. Everything here runs on the user-interface thread.
#pragma once

#include "settings/qorsettingshelpers.h"  // CQorRectangle
#include "foundation/vsstring.h"
#include "portability/gdi.h"
#include "portability/msgqueue.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// Value helpers of the shared rectangle type.
CQorRectangle &QorGrowOrShrink(CQorRectangle &r, int32_t dx, int32_t dy);
CQorRectangle &QorMove(CQorRectangle &r, int32_t dx, int32_t dy);
// Right and bottom edges are outside.
bool QorContains(const CQorRectangle &r, const POINT &p);
RECT QorToRECT(const CQorRectangle &r);

// Elements report repaints and events through this interface and ask it for cursors. Its
// destructor is protected and non-virtual, so a sink cannot be deleted through an interface
// pointer.
class IQorUIElementSink {
 public:
  virtual void NotifyRepaint(HWND window, bool erase) = 0;
  virtual void NotifyRepaintArea(CQorRectangle area, HWND window) = 0;
  virtual void NotifyEvent(uint32_t id, uint32_t value) = 0;
  // A cursor for a hyperlink element, or null.
  virtual HCURSOR RequestHyperlinkCursor(uint32_t id) = 0;

 protected:
  ~IQorUIElementSink() = default;
};

// Each skin element receives input, paint and tick calls through this interface. The virtual
// destructor lets an owner delete elements through it.
class IQorUIElement {
 public:
  virtual void NotifyMouseMove(POINT &p) = 0;
  virtual bool NotifyMouseButtonDown(POINT &p) = 0;
  virtual bool NotifyMouseButtonUp(POINT &p) = 0;
  virtual bool NotifyVirtualKeyDown(uint32_t key, uint32_t flags) = 0;
  virtual bool NotifyVirtualKeyUp(uint32_t key, uint32_t flags) = 0;
  virtual bool NotifyChar(uint32_t ch) = 0;
  virtual void NotifyPaint(HDC dc, HDC bitmapDC) = 0;
  // Elements with nothing to time keep this empty default.
  virtual void NotifyTick() {}
  // Elements without a tool tip return an empty string.
  virtual CVsString RequestGetToolTipTextUnder(POINT &) { return CVsString(); }
  virtual ~IQorUIElement() = default;
};

// Keeps a window of the given rectangle on the desktop.
void EnsureRectangleWillNotBeOffScreen(CQorRectangle *rect);
// Draws with the icon when there is one, else the bitmap keyed on white when a
// mask is given (the mask only says "keyed"), else the bitmap opaque. False
// when there is nothing to draw.
bool QorPaintBitmapUsingIconOrOptionalBitmapMask(HDC dc, HDC bitmapDC, HICON icon, HBITMAP bitmap,
                                                 HBITMAP mask, int x, int y, int width, int height);
// No icons are made on this platform; both bitmaps stay with the caller.
HICON QorGetIconFromImageAndMaskAndDeleteOriginalBitmaps(HBITMAP &bitmap, HBITMAP &mask);

// A 1-bit hit mask: rows of ceil(width / 8) bytes, bit x mod 8 from the least
// significant bit; without rows every pixel holds the uniform value.
class CQorHotSpotBitmapMask {
 public:
  // Construction runs Init and destruction runs Destroy, so both paths share the set-up and
  // tear-down code.
  CQorHotSpotBitmapMask() { Init(); }
  // Copying is written by hand because the object holds the raw row pointer m_pRows, which a
  // member-wise copy would share.
  CQorHotSpotBitmapMask(const CQorHotSpotBitmapMask &other);
  CQorHotSpotBitmapMask &operator=(const CQorHotSpotBitmapMask &other);
  ~CQorHotSpotBitmapMask() { Destroy(); }

  void Init();
  void Destroy();
  void ResetMask();
  // True when the size was taken; false for a non-positive dimension.
  bool SetSize(int32_t width, int32_t height, bool outsideValue);
  bool SetMaskPixel(int32_t x, int32_t y, bool hot);
  bool IsHotSpot(int32_t x, int32_t y) const;
  bool IsEntireMaskHotSpot() const;
  bool IsEntireMaskEmpty() const;
  void Compress();

  bool HasRows() const { return m_pRows != nullptr; }
  int32_t Width() const { return m_nWidth; }
  int32_t Height() const { return m_nHeight; }
  bool UniformValue() const { return m_bUniform; }

 private:
  // Bytes per row, rounded up. A width of 10 gives (10 + 7) / 8 = 2, a width of 8 gives 1, and a
  // width of 0 gives 0.
  size_t RowBytes() const { return (size_t(m_nWidth) + 7) / 8; }
  // A point is outside when a coordinate is negative or at or past the size, so x equal to the
  // width is outside.
  bool Outside(int32_t x, int32_t y) const { return x < 0 || y < 0 || x >= m_nWidth || y >= m_nHeight; }

  // Null when the mask has no rows; HasRows tests exactly this.
  uint8_t *m_pRows;
  int32_t m_nWidth, m_nHeight;
  bool m_bUniform;
  bool m_bOutside;
};

// A push or toggle button with an optional hot-spot mask. It can be driven by the mouse and by up
// to two assigned keys, it can flash, and it draws one of several indexed image sets.
class CQorButton : public IQorUIElement {
 public:
  enum EButtonType { eButtonPush = 0, eButtonToggle = 1 };
  enum EKeyMode { eKeyVirtual = 0, eKeyCharacter = 1 };

  CQorButton(IQorUIElementSink *sink, HWND window, uint32_t id, CQorHotSpotBitmapMask *mask, EButtonType type,
             EKeyMode keyMode, bool autoRelease);
  // Destroy only deletes the bitmap objects, so the destructor and Destroy share that tear-down.
  ~CQorButton() override { Destroy(); }
  // Copies are deleted, so the image maps and the handles they hold belong to one button only.
  CQorButton(const CQorButton &) = delete;
  CQorButton &operator=(const CQorButton &) = delete;

  void Init();
  void Destroy() { DeleteBitmapObjects(); }
  void DeleteBitmapObjects();

  void SetArea(const CQorRectangle &area) { m_area = area; }
  void Move(int32_t dx, int32_t dy) { QorMove(m_area, dx, dy); }
  // Lets a button be used wherever a RECT is expected; the RECT is built from m_area.
  operator tagRECT() const { return QorToRECT(m_area); }
  const CQorRectangle &GetArea() const { return m_area; }

  void AssignKey(uint32_t key, uint32_t flags);
  void AssignKey2(uint32_t key, uint32_t flags);
  void AddButtonImages(HBITMAP normal, HBITMAP pressed, HBITMAP normalMask, HBITMAP pressedMask,
                       uint32_t index);
  void UseImageIndex(uint32_t index);
  uint32_t GetImageIndex() const { return m_nImageIndex; }
  void SetDown(bool down, bool notify);
  bool IsDown() const { return m_bDown; }
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return m_bEnabled; }
  void SetVisible(bool visible) { m_bVisible = visible; }
  bool IsVisible() const { return m_bVisible; }
  void SetFlashing(bool on, uint64_t periodMs);
  bool IsFlashing() const { return m_bFlashing; }
  // Whether NotifyTick has something to time (an auto-release, a flash).
  bool NeedsTick() const {
    // A hidden button never needs ticks. A toggle needs them only while flashing, because the
    // auto-release case requires a push button that is down with m_bAutoRelease set.
    return m_bVisible && (m_bFlashing || (m_eType == eButtonPush && m_bDown && m_bAutoRelease));
  }
  bool GetFlashPhase() const { return m_bFlashPhase; }
  void SetAutoRelease(bool on) { m_bAutoRelease = on; }
  void SetToolTip(const CVsString &text, const CVsString &suffix) {
    m_sToolTip = text;
    m_sToolTipSuffix = suffix;
  }
  // These only set the flag that IsCaptured reads; they take or release no mouse capture
  // themselves.
  void StartCapture() { m_bCaptured = true; }
  void StopCapture() { m_bCaptured = false; }
  bool IsCaptured() const { return m_bCaptured; }
  // Only the lock-out flag is cleared; no other key state is reset.
  void CancelLockOut() { m_bKeyLockOut = false; }
  void Repaint(bool force = false);
  bool IsHotSpot(const POINT &p) const;
  uint32_t GetID() const { return m_nID; }

  void NotifyMouseMove(POINT &p) override;
  bool NotifyMouseButtonDown(POINT &p) override;
  bool NotifyMouseButtonUp(POINT &p) override;
  bool NotifyVirtualKeyDown(uint32_t key, uint32_t flags) override;
  bool NotifyVirtualKeyUp(uint32_t key, uint32_t flags) override;
  bool NotifyChar(uint32_t ch) override;
  void NotifyPaint(HDC dc, HDC bitmapDC) override;
  void NotifyTick() override;
  CVsString RequestGetToolTipTextUnder(POINT &p) override;

 protected:
  // Milliseconds of the monotonic clock; tests replace it.
  virtual uint64_t Now() const;

 private:
  // Maps a 32-bit key to a pair of untyped pointers. The button keeps three of these maps: icons,
  // bitmaps and masks.
  typedef std::map<uint32_t, std::pair<void *, void *>> TImageMap;
  bool KeyMatches(uint32_t key, uint32_t flags) const;
  void Flip();

  IQorUIElementSink *m_pSink;
  EButtonType m_eType;
  HWND m_hWnd;
  CQorRectangle m_area;
  uint32_t m_nID;
  CQorHotSpotBitmapMask *m_pHotSpot;
  bool m_bVisible, m_bEnabled, m_bCaptured;
  bool m_bFlashing;
  uint64_t m_nLastFlashToggle, m_nFlashPeriod;
  bool m_bFlashPhase;
  bool m_bHasKey;
  EKeyMode m_eKeyMode;
  // Two key bindings, each a key code with its flags, one for AssignKey and one for AssignKey2.
  uint32_t m_nKey1, m_nFlags1, m_nKey2, m_nFlags2;
  bool m_bHeldByKey;
  uint64_t m_nKeyPressTime;
  bool m_bAutoRelease;
  uint32_t m_nImageIndex;
  bool m_bDown;
  bool m_bKeyLockOut;
  uint32_t m_nLastVirtualKey;
  // A toggle's key is down: repeated key-downs wait for its release.
  bool m_bToggleKeyHeld;
  CVsString m_sToolTip, m_sToolTipSuffix;
  TImageMap m_icons, m_bitmaps, m_masks;
};

// A meter element made of a level shown by LEDs and a triangle marker. The triangle's value lies
// between a minimum and a maximum, and it can be dragged or moved a page at a time by keys.
class CQorMeterBar : public IQorUIElement {
 public:
  CQorMeterBar(IQorUIElementSink *sink, HWND window, uint32_t id);
  // Unlike Destroy, the destructor does not re-run Init, since the object is going away.
  ~CQorMeterBar() override { DeleteBitmapObjects(); }
  CQorMeterBar(const CQorMeterBar &) = delete;
  CQorMeterBar &operator=(const CQorMeterBar &) = delete;

  void Init();
  // Deleting the bitmaps and then re-running Init lets the same bar be passed to Setup again.
  void Destroy() {
    DeleteBitmapObjects();
    Init();
  }
  void DeleteBitmapObjects();
  operator tagRECT() const { return QorToRECT(m_area); }

  void Setup(const CQorRectangle &area, const CQorRectangle &triangle, POINT offset, HBITMAP triangleBitmap,
             HBITMAP triangleMask, uint32_t minimum, uint32_t maximum);
  void AddLed(const CQorRectangle &rect, HBITMAP bitmap, HBITMAP mask);
  void AssignPageUpKey(uint32_t key, uint32_t keyMode);
  void AssignPageDownKey(uint32_t key, uint32_t keyMode);
  void SetTrianglePosition(uint32_t value, bool notify);
  uint32_t GetTrianglePosition() const { return m_nTriangleValue; }
  const CQorRectangle &GetTriangleRect() const { return m_triangle; }
  void SetMeterLevel(uint32_t level);
  uint32_t LitLedCount() const;
  void PageUp();
  void PageDown();
  void GetPixelRange(int32_t &top, int32_t &bottom) const;
  uint32_t PixelToRange(int32_t pixel) const;
  int32_t RangeToPixel(uint32_t value) const;
  void Repaint();
  void SetVisible(bool v) { m_bVisible = v; }
  bool IsVisible() const { return m_bVisible; }
  void EnableTriangle(bool on) { m_bTriangleEnabled = on; }
  void SetToolTip(const CVsString &t) { m_sToolTip = t; }

  void NotifyMouseMove(POINT &p) override;
  bool NotifyMouseButtonDown(POINT &p) override;
  bool NotifyMouseButtonUp(POINT &p) override;
  bool NotifyVirtualKeyDown(uint32_t key, uint32_t flags) override;
  // The meter never consumes key releases.
  bool NotifyVirtualKeyUp(uint32_t, uint32_t) override { return false; }
  bool NotifyChar(uint32_t ch) override;
  void NotifyPaint(HDC dc, HDC bitmapDC) override;
  CVsString RequestGetToolTipTextUnder(POINT &p) override;

 private:
  uint32_t PageStep() const;
  bool PageKey(uint32_t key, uint32_t mode);

  IQorUIElementSink *m_pSink;
  HWND m_hWnd;
  bool m_bVisible, m_bTriangleEnabled;
  CVsString m_sToolTip;
  CQorRectangle m_area, m_triangle;
  int32_t m_nOffsetX, m_nOffsetY;
  uint32_t m_nTriangleValue, m_nMeterLevel, m_nLitPainted;
  uint32_t m_nID;
  bool m_bDragging;
  int32_t m_nDragOffset;
  bool m_bPageUp;
  uint32_t m_nPageUpMode, m_nPageUpKey;
  bool m_bPageDown;
  uint32_t m_nPageDownMode, m_nPageDownKey;
  HICON m_hTriangleIcon;
  HBITMAP m_hTriangleBitmap, m_hTriangleMask;
  uint32_t m_nMaximum, m_nMinimum;
  std::vector<CQorRectangle> m_ledRects;
  std::vector<HICON> m_ledIcons;
  std::vector<HBITMAP> m_ledBitmaps, m_ledMasks;
};

// A slider element whose knob moves along its area between a minimum and a maximum value;
// IsVertical reports its direction.
class CQorScrollBar : public IQorUIElement {
 public:
  CQorScrollBar(IQorUIElementSink *sink, HWND window, uint32_t id);
  ~CQorScrollBar() override { DeleteBitmapObjects(); }
  CQorScrollBar(const CQorScrollBar &) = delete;
  CQorScrollBar &operator=(const CQorScrollBar &) = delete;

  void Init();
  // Deleting the bitmaps and then re-running Init lets the same slider be passed to Setup again.
  void Destroy() {
    DeleteBitmapObjects();
    Init();
  }
  void DeleteBitmapObjects();
  operator tagRECT() const { return QorToRECT(m_area); }

  void Setup(const CQorRectangle &area, const CQorRectangle &knob, HBITMAP knobBitmap, HBITMAP knobMask,
             uint32_t minimum, uint32_t maximum);
  void AssignPageUpKey(uint32_t key, uint32_t keyMode);
  void AssignPageDownKey(uint32_t key, uint32_t keyMode);
  void SetSliderPosition(uint32_t value, bool notify);
  uint32_t GetSliderPosition() const { return m_nValue; }
  const CQorRectangle &GetKnobRect() const { return m_knob; }
  bool IsVertical() const { return m_bVertical; }
  void PageUp();
  void PageDown();
  void GetPixelRange(int32_t &low, int32_t &high) const;
  uint32_t PixelToRange(int32_t pixel) const;
  int32_t RangeToPixel(uint32_t value) const;
  void Repaint();
  void SetToolTip(const CVsString &t) { m_sToolTip = t; }

  void NotifyMouseMove(POINT &p) override;
  bool NotifyMouseButtonDown(POINT &p) override;
  bool NotifyMouseButtonUp(POINT &p) override;
  bool NotifyVirtualKeyDown(uint32_t key, uint32_t flags) override;
  // The slider never consumes key releases.
  bool NotifyVirtualKeyUp(uint32_t, uint32_t) override { return false; }
  bool NotifyChar(uint32_t ch) override;
  void NotifyPaint(HDC dc, HDC bitmapDC) override;
  CVsString RequestGetToolTipTextUnder(POINT &p) override;

 private:
  uint32_t PageStep() const;
  void MoveKnobTo(int32_t pixel);

  IQorUIElementSink *m_pSink;
  HWND m_hWnd;
  CQorRectangle m_area, m_knob;
  CVsString m_sToolTip;
  uint32_t m_nValue, m_nID;
  bool m_bDragging;
  int32_t m_nDragOffset;
  bool m_bPageUp;
  uint32_t m_nPageUpMode, m_nPageUpKey;
  bool m_bPageDown;
  uint32_t m_nPageDownMode, m_nPageDownKey;
  HICON m_hKnobIcon;
  HBITMAP m_hKnobBitmap, m_hKnobMask;
  uint32_t m_nMaximum, m_nMinimum;
  bool m_bVertical;
};

// Painting the phone window: the picture is composed off screen, kept, and
// copied to the window until something asks for a repaint.
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "portability/gdi.h"
#include "portability/text.h"
#include "ui/qorsipui.h"
#include "ui/sipui/safetext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The configured text of a format key, or null when none is set.
CVsString ConfiguredFormat(const char *key, const char *builtIn) { return QorGetIniString(key, builtIn); }

// Same environment check as TraceDrawnTexts, with its own static read once.
bool TraceDisplay() {
  static const bool on = [] {
    const char *v = getenv("FENWA_TRACE_DISPLAY");
    return v && *v && *v != '0';
  }();
  return on;
}

// Empty text draws nothing. Other text is first fitted to the area's width, and the cut is logged
// when tracing is on.
void Draw(HDC dc, const CVsString &text, const CQorRectangle &area) {
  if (text.IsEmpty())
    return;
  RECT r = QorToRECT(area);
  const std::string fitted = QorFitTextToWidth(dc, text.SafeGetStr(), area.width);
  if (fitted != text.SafeGetStr() && TraceDisplay())
    fprintf(stderr, "fenwa: display cut \"%s\" to \"%s\"\n", text.SafeGetStr(), fitted.c_str());
  DrawText(dc, fitted.c_str(), int(fitted.size()), &r, 0x820);
}

int TextWidth(HDC dc, const std::string &text) {
  SIZE size{0, 0};
  // Widths are measured with the font currently selected into dc, which is why OnPaint selects
  // each font before drawing its text.
  GetTextExtentPoint32(dc, text.c_str(), int(text.size()), &size);
  return int(size.cx);
}

}  // namespace

// A text wider than the area loses whole characters at its end and gets an
// ellipsis, so no character is shown cut.
std::string QorFitTextToWidth(HDC dc, const std::string &text, int width) {
  // Text that already fits is returned unchanged, so cutting happens only when the full width
  // exceeds the area.
  if (text.empty() || TextWidth(dc, text) <= width)
    return text;
  static const char kEllipsis[] = "\xE2\x80\xA6";
  // Character starts (UTF-8 lead bytes); the longest fitting prefix is found
  // by bisection over them.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((uint8_t(text[i]) & 0xC0) != 0x80)
      starts.push_back(i);
  // Bisection over character starts. Example: ten one-byte characters, lo 0, hi 10. Mid 5 tests
  // five characters plus kEllipsis. The search narrows until hi is lo plus one, and lo is never
  // measured itself.
  size_t lo = 0, hi = starts.size();  // prefix of starts[lo] bytes fits; starts[hi] does not
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (TextWidth(dc, text.substr(0, starts[mid]) + kEllipsis) <= width)
      lo = mid;
    else
      hi = mid;
  }
  std::string out = text.substr(0, starts[lo]);
  // Trailing spaces are dropped so the ellipsis follows the last visible character.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  out += kEllipsis;
  // If even the shortest result is too wide, an empty string is returned and Draw shows nothing.
  return TextWidth(dc, out) <= width ? out : std::string();
}

// Indexes outside 0 to 4 fall back to area 0, the message area.
const CQorRectangle &CQorSIPUI::GetTextArea(int which) const { return m_rText[which < 0 || which > 4 ? 0 : which]; }

CQorSIPUI::TDisplayTexts CQorSIPUI::ComposeDisplayTexts(uint64_t now) {
  TDisplayTexts out;
  // The displayed line's live record comes first; failing that, the kept hung-up record of the
  // same line number.
  TLineInfo *record = GetLineByID(m_nDisplayedLine, true, false);
  if (!record && m_pLastHungUp && m_pLastHungUp->line == m_nDisplayedLine)
    record = m_pLastHungUp;
  uint64_t elapsed = 0;
  if (record && record->callStart) {
    // Example: callStart 1000 and callEnd 66000 give 65000, passed to QorFormatCallTimer in the
    // units of Now(). A running call uses now, and no record or start gives 0.
    uint64_t end = record->callEnd ? record->callEnd : now;
    elapsed = end > record->callStart ? end - record->callStart : 0;
  }
  out.timer = QorFormatCallTimer(ConfiguredFormat("ui_messages:CallTimer", kQorCallTimerFormat).SafeGetStr(), elapsed);
  if (record)
    out.message = record->message;
  // The status text takes over when there is no record or no message, or while closing with the
  // hung-up record shown, so the logout text appears.
  if (!record || out.message.IsEmpty() || (m_bClosing && record == m_pLastHungUp))
    out.message = m_sStatusText;
  if (record) {
    out.completion = record->completion;
    out.digits = record->dialString;
  } else {
    CVsString number = GetTheUsersFirstEnabledPhoneNumber();
    if (!number.IsEmpty())
      out.digits = QorFormatYourNumber(
          ConfiguredFormat("ui_messages:YourPhoneNumberIs", kQorYourNumberFormat).SafeGetStr(), number.SafeGetStr());
  }
  bool secure = false;
  CVsString caller;
  if (record) {
    // For a non-zero secure mode the secure text replaces the caller name. The secure prefix is
    // used only when that text is not empty.
    if (record->secureMode != 0) {
      caller = record->secureText;
      secure = !caller.IsEmpty();
    }
    if (caller.IsEmpty())
      caller = record->callerName;
  }
  // A flashing incoming line overrides the caller, even when another line is displayed, and its
  // prefix names the ringing line instead of the secure one.
  if (m_nFlashingLine != kNoLine) {
    TLineInfo *incoming = GetLineByID(m_nFlashingLine, false, false);
    caller = incoming ? incoming->callerName : CVsString();
    out.incoming = true;
    secure = false;
  }
  if (!caller.IsEmpty()) {
    if (secure)
      out.callerPrefix = QorGetMessage(34);
    else if (out.incoming)
      out.callerPrefix = QorFormatIncomingFrom(
          ConfiguredFormat("ui_messages:CallIncomingFrom", kQorIncomingFromFormat).SafeGetStr(), m_nFlashingLine);
    else
      out.callerPrefix = QorGetMessage(33);
    std::string text = caller.SafeGetStr();
    // Unless m_bShowAfterAt is set, the caller is cut at the first '@', so "100@host" shows as
    // "100".
    if (!m_bShowAfterAt) {
      size_t at = text.find('@');
      if (at != std::string::npos)
        text.resize(at);
    }
    out.caller = text.c_str();
  } else if (!m_sMessageCounts.IsEmpty()) {
    out.caller = m_sMessageCounts;
  } else if (m_sAudioProblem != out.message) {
    // A phone that went on without sound keeps saying so once the status
    // line has moved on to the next report; until then that line says it.
    out.caller = m_sAudioProblem;
  }
  if (!m_sBalance.IsEmpty())
    out.balance = QorGetMessage(44) + m_sBalance;
  return out;
}

// The full picture is composed only when the cache is invalid or missing; otherwise the kept
// bitmap is copied. Changing texts such as the timer therefore appear only after
// m_bPaintCacheValid is cleared.
LRESULT CQorSIPUI::OnPaint(HDC dc) {
  if (!dc)
    return 0;
  int width = m_rBackground.width, height = m_rBackground.height;
  if (width <= 0 || height <= 0)
    return 0;
  HDC staging = GetPaintStagingDC(dc, width, height);
  HDC misc = GetMiscBitmapDC(dc);
  if (!staging || !misc)
    return 0;
  if (!m_bPaintCacheValid || !m_hCachedPaint) {
    // Layering runs from the bottom up: skin, then the alternative colour over its own area, then
    // buttons, sliders and meters, then texts, then the hook and logo pictures.
    if (m_hSkin) {
      HGDIOBJ old = SelectObject(misc, m_hSkin);
      BitBlt(staging, 0, 0, width, height, misc, 0, 0, SRCCOPY);
      if (m_bUseAlternativeColour && m_hAlternative) {
        SelectObject(misc, m_hAlternative);
        BitBlt(staging, m_rAlternative.x, m_rAlternative.y, m_rAlternative.width, m_rAlternative.height, misc, 0, 0,
               SRCCOPY);
      }
      if (old)
        SelectObject(misc, old);
    }
    for (CQorButton *b : m_pButtons)
      if (b)
        b->NotifyPaint(staging, misc);
    for (CQorScrollBar *s : m_pSliders)
      if (s)
        s->NotifyPaint(staging, misc);
    for (CQorMeterBar *m : m_pMeters)
      if (m)
        m->NotifyPaint(staging, misc);

    TDisplayTexts texts = ComposeDisplayTexts(Now());
    TraceDrawnTexts(texts);
    int oldMode = SetBkMode(staging, TRANSPARENT);
    COLORREF oldColour = SetTextColor(staging, 0);
    // The first font and the old mode and colour are saved, so the staging context is restored
    // after drawing.
    HGDIOBJ oldFont = m_hFonts[0] ? SelectObject(staging, m_hFonts[0]) : nullptr;
    SetTextColor(staging, m_cMessage);
    Draw(staging, texts.message, m_rText[0]);
    if (m_hFonts[1])
      SelectObject(staging, m_hFonts[1]);
    SetTextColor(staging, m_cLastDialed);
    // The completion and the digits share area 1, and the digits are drawn over the completion.
    Draw(staging, texts.completion, m_rText[1]);
    SetTextColor(staging, m_cDigits);
    Draw(staging, texts.digits, m_rText[1]);
    if (m_hFonts[2])
      SelectObject(staging, m_hFonts[2]);
    SetTextColor(staging, m_cTimer);
    Draw(staging, texts.timer, m_rText[2]);
    if (!texts.caller.IsEmpty()) {
      HFONT font = m_hFonts[texts.incoming ? 4 : 3];
      if (font)
        SelectObject(staging, font);
      SetTextColor(staging, texts.incoming ? m_cIncomingCaller : m_cCaller);
      Draw(staging, texts.callerPrefix + texts.caller, m_rText[3]);
    }
    if (!texts.balance.IsEmpty()) {
      if (m_hFonts[5])
        SelectObject(staging, m_hFonts[5]);
      SetTextColor(staging, m_cBalance);
      Draw(staging, texts.balance, m_rText[4]);
    }
    if (m_hHookOff) {
      HGDIOBJ old = SelectObject(misc, m_hHookOff);
      if (m_bOffHook)
        BitBlt(staging, m_rHookOff.x, m_rHookOff.y, m_rHookOff.width, m_rHookOff.height, misc, 0, 0, SRCCOPY);
      bool drawLogo = false;
      // While flashing, the logo phase flips on each rebuild, so the flash rate follows how often
      // the picture is recomposed. Otherwise the logo follows the off-hook state. No logo is drawn
      // without m_hHookOff.
      if (m_bLogoFlash) {
        drawLogo = m_bLogoPhase;
        m_bLogoPhase = !m_bLogoPhase;
      } else {
        drawLogo = m_bOffHook;
      }
      if (drawLogo && m_hLogo) {
        SelectObject(misc, m_hLogo);
        BitBlt(staging, m_rLogo.x, m_rLogo.y, m_rLogo.width, m_rLogo.height, misc, 0, 0, SRCCOPY);
      }
      if (old)
        SelectObject(misc, old);
    }
    SetTextColor(staging, oldColour);
    SetBkMode(staging, oldMode);
    if (oldFont)
      SelectObject(staging, oldFont);

    // The old picture is not selected anywhere (every use below puts the
    // context's own bitmap back), so deleting it frees nothing still in use.
    QorDeleteBitmap(m_hCachedPaint);
    // The context's current bitmap is saved and put back after the copy; m_hMiscOriginalBitmap is
    // used when none is reported.
    HGDIOBJ before = GetCurrentObject(misc, OBJ_BITMAP);
    m_hCachedPaint = QorMakeCopyOfBitmapInPaintStagingDC(staging, misc, width, height);
    if (before)
      SelectObject(misc, before);
    else if (m_hMiscOriginalBitmap)
      SelectObject(misc, m_hMiscOriginalBitmap);
    // A failed copy leaves the cache invalid, so the next paint composes again; this paint copies
    // nothing to the window.
    m_bPaintCacheValid = m_hCachedPaint != nullptr;
  }
  if (m_hCachedPaint) {
    HGDIOBJ old = SelectObject(misc, m_hCachedPaint);
    BitBlt(dc, 0, 0, width, height, misc, 0, 0, SRCCOPY);
    if (old)
      SelectObject(misc, old);
  }
  return 0;
}

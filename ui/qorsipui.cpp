// Lifetime, settings, the tick, repaint throttling, the line table and the
// drawing contexts of the user-interface component.
#include "ui/qorsipui.h"

#include "interfaces/qorprogram.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsproxy.h"
#include "foundation/vssystem.h"
#include "portability/gdi.h"
#include "portability/resource.h"
#include "portability/window.h"
#include "ui/menuhandler/qormenuhandler.h"
#include "ui/menuwindow/qormenuwindow.h"
#include "ui/windows/qormessagewindow.h"

#include <stdio.h>

#include <algorithm>

namespace {
// The class used to register and create the visible main window; CreateMainWindow records it in
// m_sWindowClass so that phase 5 of Done can unregister it.
const char kMainWindowClass[] = "QorSIPClientWndProcClass";
const char kHeadlessWindowClass[] = "QorSIPClientHeadlessWndProcClass";

// Work-done hook callback: the opaque pointer is the CQorSIPUI passed in Init phase 2, so after
// each round of work the tick is re-armed with a fresh due time; Done phase 5 and the destructor
// remove the hook.
void RearmAfterWork(void *ui) { static_cast<CQorSIPUI *>(ui)->Rearm(); }
// Index-aligned with m_hFonts: LoadStaticSettings creates one font per entry, for indices 0 to 5.
const char *const kFontSections[6] = {"message_text",   "digits_text", "timer_text", "caller_id_text",
                                      "incoming_caller_id_text", "balance_text"};
}  // namespace

const char *CQorSIPUI::MainWindowClassName() { return kMainWindowClass; }

CQorSIPUI::CQorSIPUI()
    : VS_DECLARED(CQorSIPUI, IVsReference),
      VS_DECLARED(CQorSIPUI, IVsLifeTime),
      VS_DECLARED(CQorSIPUI, IVsTimerSink),
      VS_DECLARED(CQorSIPUI, IQorSMSManagerSink),
      VS_DECLARED(CQorSIPUI, IQorSIPUI) {
  // Runs before any lifetime phase; the destructor undoes it last with DestroySecondaryPieces.
  InitSecondaryPieces();
}

CQorSIPUI::~CQorSIPUI() {
  // Removing the hook first keeps RearmAfterWork from reaching this object while the rest is torn
  // down.
  VsRemoveWorkDoneHook(this);
  // Each of these resets its handles or clears its table, so repeating them after Done frees
  // nothing twice.
  DeleteLines();
  UnloadUserInterface();
  ReleaseDrawingContexts();
  DeleteFonts();
  // The account map owns its values, so each is deleted before the map is cleared.
  for (auto &a : m_accounts)
    delete a.second;
  m_accounts.clear();
  DestroySecondaryPieces();
}

// The clock used for repaint throttling and tick scheduling.
uint64_t CQorSIPUI::Now() const { return VsGetClockTick(); }

void CQorSIPUI::RequestModuleShutdown() {
  // Does nothing when no program object exists.
  if (IQorProgram *module = QorGetProgram())
    module->Shutdown();
}

HINSTANCE CQorSIPUI::GetHinstance() const {
  IQorProgram *module = QorGetProgram();
  // Null without a program object, in which case CreateWindowEx gets a null instance.
  return module ? HINSTANCE(module->GetInstance()) : nullptr;
}

// ---- Lifetime ----------------------------------------------------------------------------

HRESULT CQorSIPUI::Init(ELifeTimePhases phase) {
  // Phase 1 only fetches the six peer proxies from the registrar; phase 5 of Done sets them all
  // back to null.
  if (phase == 1) {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    m_pSIPProtocolPeer = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
    m_pHTTPCallsPeer = static_cast<IQorHTTPCalls *>(registrar->GetProxy(kVsRegistrationNameIQorHTTPCalls));
    m_pAudioManagerPeer = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
    m_pRTPManagerPeer = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    m_pCorvixPeer = static_cast<IQorCorvix *>(registrar->GetProxy(kVsRegistrationNameIQorCorvix));
    m_pPellamPeer = static_cast<IQorPellam *>(registrar->GetProxy(kVsRegistrationNameIQorPellam));
  } else if (phase == 2) {
    // Static settings (line counts, fonts) load before LoadSettings, which reloads the user
    // interface and forces a repaint.
    LoadStaticSettings();
    LoadSettings();
    CreateMainWindow();
    CreateSecondaryWindows();
    CreateMenuHandlerMenu();
    TellEngineCallFeatures();
    // The flag must be set before Rearm, which returns without arming while m_bTickStarted is
    // false.
    m_bTickStarted = true;
    VsAddWorkDoneHook(RearmAfterWork, this);
    Rearm();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorSIPUI::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    // Settings are saved first, while the sliders and meters they read still exist.
    SaveSettings();
    // Set before the windows are destroyed, so that Rearm, NextTickDue, NotifyTimeEvent and
    // NotifyReloadSettings stop acting during teardown.
    m_bShuttingDown = true;
    DestroyMenuHandlerMenu();
    if (m_hMainWindow) {
      HWND window = m_hMainWindow;
      DestroyWindow(window);
      m_hMainWindow = nullptr;
    }
    DestroySecondaryWindows();
    DeleteFonts();
    // The flag, the pending tick and the work hook are all stopped, so nothing re-arms the tick
    // after phase 5.
    m_bTickStarted = false;
    m_tTick.Cancel();
    VsRemoveWorkDoneHook(this);
    m_pSIPProtocolPeer = nullptr;
    m_pHTTPCallsPeer = nullptr;
    m_pAudioManagerPeer = nullptr;
    m_pRTPManagerPeer = nullptr;
    m_pCorvixPeer = nullptr;
    m_pPellamPeer = nullptr;
    DeleteLines();
    if (!m_sWindowClass.IsEmpty())
      UnregisterClass(m_sWindowClass.SafeGetStr(), nullptr);
  } else if (phase == 6) {
    // Repeats the phase 5 cleanup; DeleteLines leaves an empty table, so a second call does
    // nothing.
    DeleteLines();
  }
  return CVsLifeTime::Done(phase);
}

// The table owns each TLineInfo and the last hung-up record; both are freed and the pointer is
// nulled.
void CQorSIPUI::DeleteLines() {
  for (auto &l : m_lines)
    delete l.second;
  m_lines.clear();
  delete m_pLastHungUp;
  m_pLastHungUp = nullptr;
}

// Each handle is nulled after deletion, so LoadStaticSettings, Done and the destructor can all
// call this.
void CQorSIPUI::DeleteFonts() {
  for (HFONT &f : m_hFonts) {
    if (f)
      DeleteObject(f);
    f = nullptr;
  }
}

void CQorSIPUI::CreateMainWindow() {
  // When headless, only the class name is recorded and no window is made; an existing main window
  // also makes this a no-op.
  bool headless = QorIsRunningHeadless();
  m_sWindowClass = headless ? kHeadlessWindowClass : kMainWindowClass;
  if (headless || m_hMainWindow)
    return;
  WNDCLASS wc{};
  wc.style = 3 | 8;
  wc.lpfnWndProc = QorDoMainWndProc;
  wc.lpszClassName = kMainWindowClass;
  RegisterClass(&wc);
  IQorProgram *module = QorGetProgram();
  // Falls back to SW_SHOW when there is no program or its show command is 0; StartMinimized then
  // overrides to SW_HIDE.
  int show = module ? module->GetShowCommand() : SW_SHOW;
  if (show == 0)
    show = SW_SHOW;
  if (QorGetIniDWORD("settings:StartMinimized", 0))
    show = SW_HIDE;
  DWORD exStyle = 0x40000u | (QorGetIniDWORD("settings:AlwaysOnTop", 0) ? WS_EX_TOPMOST : 0u);
  // The window gets this object as its creation parameter.
  HWND window = CreateWindowEx(exStyle, kMainWindowClass, "", 0x80000000u | 0x80000u | 0x20000u, CW_USEDEFAULT,
                               CW_USEDEFAULT, 32, 32, nullptr, nullptr, GetHinstance(), this);
  // Failure is only logged, and m_hMainWindow stays null; RepaintMain, NotifyRepaint and Done test
  // it before use.
  if (!window) {
    fprintf(stderr, "fenwa: the main window could not be made\n");
    return;
  }
  m_hMainWindow = window;
  ShowWindow(window, show);
  UpdateWindow(window);
}

// ---- Settings ------------------------------------------------------------------------------

void CQorSIPUI::LoadStaticSettings() {
  // Clamps the shown lines to 1..min(6, hidden total), and the hidden total to at least 1; for
  // example TotalLines 8 with TotalLinesIncludingHidden 10 passes the first two checks and is
  // capped at 6, while 9 with 4 becomes 4.
  m_nTotalLines = QorGetIniDWORD("settings:TotalLines", 6);
  m_nTotalLinesIncludingHidden = QorGetIniDWORD("settings:TotalLinesIncludingHidden", 6);
  if (m_nTotalLinesIncludingHidden < 1)
    m_nTotalLinesIncludingHidden = 1;
  if (m_nTotalLines > m_nTotalLinesIncludingHidden)
    m_nTotalLines = m_nTotalLinesIncludingHidden;
  if (m_nTotalLines < 1)
    m_nTotalLines = 1;
  if (m_nTotalLines > 6)
    m_nTotalLines = 6;
  // Deleting first means a reload replaces the six handles rather than adding to them.
  DeleteFonts();
  for (int i = 0; i < 6; ++i)
    m_hFonts[i] = QorCreateFont(kFontSections[i]);
  LoadSecondaryStaticSettings();
  LoadPreviouslyDialedNumbers();
}

// Builds one button id per codec, in the codec table's order and capped at 64; codecs whose
// internal number is absent from kMap get kNoButton.
void CQorSIPUI::ResetCodecButtonTable() {
  static const struct {
    uint32_t internal, button;
  } kMap[] = {{0, 45}, {8, 46}, {4, 47}, {18, 48}, {97, 49}, {98, 50}, {3, 51}, {99, 52}};
  m_codecButtons.clear();
  DWORD total = m_codecTable.GetTotalCodecs();
  for (DWORD i = 0; i < total && i < 64; ++i) {
    DWORD internal = m_codecTable.GetCodecInternalMagicNumber(i);
    uint32_t button = kNoButton;
    // There is no break, so the last match would win; the internal numbers in kMap are all
    // distinct.
    for (const auto &m : kMap)
      if (m.internal == internal)
        button = m.button;
    m_codecButtons.push_back(button);
  }
}

void CQorSIPUI::LoadSettings() {
  // Reset first, so lines created afterwards size their codecs vector from the fresh table.
  ResetCodecButtonTable();
  m_bMinimizeButtonHides = QorGetIniDWORD("settings:minimize_button_hides", 0) != 0;
  m_bHideButtonExits = QorGetIniDWORD("settings:hide_button_exits", 0) != 0;
  m_bPushToTalk = QorGetIniDWORD("settings:PushToTalk", 0) != 0;
  m_bAllowDialURI = QorGetIniBool("settings:AllowDialURI", true);
  // Free text is the inverse of LettersToDigitMode, which defaults to on, so free text defaults to
  // off.
  m_bFreeText = !QorGetIniBool("settings:LettersToDigitMode", true);
  m_nFlashPeriod = QorGetIniDWORD("settings:FlashIncomingCallDisplayInMilliseconds", 1000);
  // A flash period of 0 becomes kDefaultFlashPeriod; a repaint interval of 0 has no guard and only
  // defers repaints asked for within the same clock tick.
  if (m_nFlashPeriod == 0)
    m_nFlashPeriod = kDefaultFlashPeriod;
  m_nRepaintInterval = QorGetIniDWORD("settings:DoNotRepaintActiveMoreFrequentlyThanInMilliseconds", 100);
  m_bIgnoreAllowed = false;
  m_bVoiceMailAllowed = false;
  if (!m_bPushToTalk && m_pButtons[37])
    m_pButtons[37]->SetDown(false, false);
  GetRegistrationInfo();
  ReloadUserInterface();
  // Forces a repaint of every window after the reload.
  NotifyRepaint(nullptr, true);
  LoadDiagnosticsWindowSettings();
}

void CQorSIPUI::SaveSettings() {
  // Only controls that exist are saved; missing ones leave their stored values untouched.
  if (m_pSliders[0])
    QorSetIniDWORD("settings:MicrophoneLevel", m_pSliders[0]->GetSliderPosition(), false);
  if (m_pSliders[1])
    QorSetIniDWORD("settings:SpeakerLevel", m_pSliders[1]->GetSliderPosition(), false);
  if (m_pMeters[0])
    QorSetIniDWORD("settings:SilenceDetectionLevel", m_pMeters[0]->GetTrianglePosition(), false);
  SavePreviouslyDialedNumbers();
}

HRESULT CQorSIPUI::NotifyReloadSettings() {
  // A reload arriving after phase 5 has begun is ignored.
  if (m_bShuttingDown)
    return S_OK;
  LoadSettings();
  return S_OK;
}

// ---- Tick and repaint ------------------------------------------------------------------------

void CQorSIPUI::Rearm() {
  if (!m_bTickStarted || m_bShuttingDown)
    return;
  // Moves the due time from Now() onto the timer's clock; for example, mine 1000, due 1250 and now
  // 1002 arm for 1252, while a due time at or before mine arms for now, and kNever passes through
  // unchanged.
  const uint64_t mine = Now(), due = NextTickDue(mine), now = VsGetClockTick();
  m_tTick.Arm(m_tDeclaredIVsTimerSink.GetProxyInterface(),
              due == CVsSleepyTick::kNever ? due : now + (due > mine ? due - mine : 0), now);
}

// Returns now for a continuous tick, kNever for none, otherwise the earliest deadline among the
// on-hook flash, the message window and the menu handler.
uint64_t CQorSIPUI::NextTickDue(uint64_t now) {
  const uint64_t never = CVsSleepyTick::kNever;
  if (m_bShuttingDown)
    return never;
  // Calls on screen (states, flashing, the call timer, push-to-talk) and the
  // close keep the fixed tick.
  if (m_bClosing || !m_lines.empty() || m_bShowApplicationPending || m_bShowForActivation ||
      m_bPushToTalkHeld || m_nFlashingLine != kNoLine || m_bLogoFlash)
    return now;
  for (CQorButton *b : m_pButtons)
    if (b && b->NeedsTick())
      return now;
  if (CQorMenuWindow *menus = GetMenuWindow())
    for (int i = 0; i < 3; ++i)
      if (menus->GetButton(i) && menus->GetButton(i)->NeedsTick())
        return now;
  uint64_t due = never;
  if (m_nOnHookFlashTick)
    due = std::min(due, m_nOnHookFlashTick + 1001);
  if (CQorMessageWindow *messages = GetMessageWindow())
    due = std::min(due, messages->NextTickDue(now));
  if (m_pMenuHandler)
    due = std::min(due, m_pMenuHandler->NextTickDue(now));
  return due;
}

HRESULT CQorSIPUI::NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) {
  // Only fired timeouts are handled; the deferred-repaint timeout set by RepaintMain arrives
  // through this same sink.
  if (m_bShuttingDown || reason != eTimeoutFired)
    return S_OK;
  m_tTick.Fired(id, reason);
  uint64_t now = Now();
  OnTickUSB(now);
  for (CQorButton *b : m_pButtons)
    if (b)
      b->NotifyTick();
  for (CQorScrollBar *s : m_pSliders)
    if (s)
      s->NotifyTick();
  for (CQorMeterBar *m : m_pMeters)
    if (m)
      m->NotifyTick();
  RepaintCallTimerWhenItsSecondChanged(now);
  CheckIfCanClose(now);
  OnCheckHotKeyTick();
  CheckFlashingLine(now, true);
  OnMenuHandlerTick(now);
  OnSecondaryTick(now);
  if (m_bShowApplicationPending || m_bShowForActivation) {
    // Both flags are cleared even when nothing is shown: with a modal window open, focus goes to
    // the open dialog instead, and a headless run shows nothing.
    m_bShowApplicationPending = m_bShowForActivation = false;
    if (!m_bModalWindowOpen) {
      if (!QorIsRunningHeadless())
        ShowTheApplication();
    } else if (m_hOpenDialog) {
      SetFocus(m_hOpenDialog);
    }
  }
  // By the deferred time, now exceeds the last repaint plus the interval, so this RepaintMain call
  // passes the throttle.
  if (m_nDeferredRepaint && now >= m_nDeferredRepaint) {
    m_nDeferredRepaint = 0;
    RepaintMain(false);
  }
  return S_OK;
}

// Repainting on every new second (the tick is shorter than one) keeps the
// shown seconds from skipping.
void CQorSIPUI::RepaintCallTimerWhenItsSecondChanged(uint64_t now) {
  // Looks up without creating, then falls back to the last hung-up record; there is no repaint
  // when the call has not started, has ended, or the clock is behind its start.
  TLineInfo *record = GetLineByID(m_nDisplayedLine, true, false);
  if (!record && m_pLastHungUp && m_pLastHungUp->line == m_nDisplayedLine)
    record = m_pLastHungUp;
  if (!record || !record->callStart || record->callEnd || now < record->callStart)
    return;
  // For example, with callStart 5000, now 7999 gives second 2 and now 8000 gives 3, which triggers
  // exactly one repaint.
  const uint64_t second = (now - record->callStart) / 1000;
  if (second == m_nLastCallTimerSecond)
    return;
  m_nLastCallTimerSecond = second;
  RepaintMain(false);
}

// Throttles repaints: with an interval of 100 and the last repaint at 1000, a request at 1050 sets
// the deferred time to 1101 and a timeout of 52; force clears both times so the repaint happens at
// once.
void CQorSIPUI::RepaintMain(bool force) {
  if (QorIsRunningHeadless())
    return;
  uint64_t now = Now();
  if (force) {
    m_nLastRepaint = 0;
    m_nDeferredRepaint = 0;
  }
  // A last-repaint time of 0 means never painted, or forced.
  if (now > m_nLastRepaint + m_nRepaintInterval || m_nLastRepaint == 0) {
    m_nLastRepaint = now;
    m_bPaintCacheValid = false;
    if (m_hMainWindow)
      InvalidateRect(m_hMainWindow, nullptr, 0);
  } else if (!m_nDeferredRepaint) {
    m_nDeferredRepaint = m_nLastRepaint + m_nRepaintInterval + 1;
    CVsTimer *timer = VsGetCVsTimer();
    // Before the tick starts, the deferred time is recorded but no timer is set.
    if (m_bTickStarted && timer) {
      uint64_t wait = m_nDeferredRepaint > now ? m_nDeferredRepaint - now + 1 : 1;
      timer->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), uint32_t(wait), false);
    }
  }
}

void CQorSIPUI::NotifyRepaint(HWND window, bool force) {
  if (QorIsRunningHeadless())
    return;
  // A null window repaints everything, including the secondary windows; a specific handle repaints
  // only the window it matches.
  if (!window || window == m_hMainWindow)
    RepaintMain(force);
  if (!window)
    NotifySecondaryRepaint();
  if (!window || window == GetMenuWindowHandle())
    NotifyMenuWindowRepaint();
}

// The rectangle is ignored; the whole window is repainted.
void CQorSIPUI::NotifyRepaintArea(CQorRectangle, HWND window) { NotifyRepaint(window, false); }

// ---- Line table ------------------------------------------------------------------------------

CQorSIPUI::TLineInfo *CQorSIPUI::GetLineByID(uint32_t line, bool existingOnly, bool focus) {
  if (line == kNoLine)
    return nullptr;
  auto it = m_lines.find(line);
  if (it != m_lines.end()) {
    if (focus)
      SetLineInFocus(line);
    return it->second;
  }
  if (existingOnly)
    return nullptr;
  TLineInfo *record = new TLineInfo();
  record->line = line;
  record->codecs.assign(m_codecButtons.size(), false);
  m_lines[line] = record;
  if (focus)
    SetLineInFocus(line);
  if (m_bClosing && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestLineHangup(line);
  return record;
}

uint32_t CQorSIPUI::FirstShownLine(bool (*usable)(const TLineInfo *record)) const {
  for (uint32_t line = 1; line <= m_nTotalLines; ++line) {
    auto it = m_lines.find(line);
    if (usable(it == m_lines.end() ? nullptr : it->second))
      return line;
  }
  return kNoLine;
}

uint32_t CQorSIPUI::FindFreeLine() const {
  // Goes by the state, so a line reported back at eIdle counts as free where
  // the idle flag says otherwise; 0 for none, as its callers test the line as
  // a truth value.
  uint32_t line = FirstShownLine(
      [](const TLineInfo *r) { return !r || r->state <= IQorSIPProtocol::eDialToneDigits; });
  return line == kNoLine ? 0 : line;
}

// ---- Drawing contexts ------------------------------------------------------------------------

HDC CQorSIPUI::GetPaintStagingDC(HDC dc, int width, int height) {
  // The DC is made once; the bitmap is remade only when the size changes, and the first swap saves
  // the DC's original bitmap for ReleaseDrawingContexts.
  if (!m_hStagingDC) {
    m_hStagingDC = CreateCompatibleDC(dc);
    if (!m_hStagingDC)
      return nullptr;
  }
  if (!m_hStagingBitmap || width != m_nStagingWidth || height != m_nStagingHeight) {
    HBITMAP bitmap = CreateCompatibleBitmap(dc ? dc : m_hStagingDC, width, height);
    // If the new bitmap cannot be made, the DC is returned still holding the previous bitmap and
    // size.
    if (!bitmap)
      return m_hStagingBitmap ? m_hStagingDC : nullptr;
    HGDIOBJ previous = SelectObject(m_hStagingDC, bitmap);
    if (!m_hStagingOriginalBitmap)
      m_hStagingOriginalBitmap = previous;
    // The old bitmap is deleted only after the new one has replaced it in the DC.
    if (m_hStagingBitmap)
      DeleteObject(m_hStagingBitmap);
    m_hStagingBitmap = bitmap;
    m_nStagingWidth = width;
    m_nStagingHeight = height;
  }
  return m_hStagingDC;
}

HDC CQorSIPUI::GetMiscBitmapDC(HDC dc) {
  if (!m_hMiscDC) {
    m_hMiscDC = CreateCompatibleDC(dc);
    // Learn the context's own bitmap, so a picture that must be deleted can
    // be selected out first.
    if (m_hMiscDC) {
      HBITMAP probe = CreateCompatibleBitmap(dc ? dc : m_hMiscDC, 1, 1);
      if (probe) {
        m_hMiscOriginalBitmap = SelectObject(m_hMiscDC, probe);
        SelectObject(m_hMiscDC, m_hMiscOriginalBitmap);
        DeleteObject(probe);
      }
    }
  }
  return m_hMiscDC;
}

HBITMAP CQorSIPUI::QorMakeCopyOfBitmapInPaintStagingDC(HDC source, HDC target, int width, int height) {
  // Nothing here keeps target's previous bitmap or deletes the copy; both are left to the caller.
  if (!source || !target)
    return nullptr;
  HBITMAP copy = CreateCompatibleBitmap(source, width, height);
  if (!copy)
    return nullptr;
  SelectObject(target, copy);
  BitBlt(target, 0, 0, width, height, source, 0, 0, SRCCOPY);
  return copy;
}

void CQorSIPUI::ReleaseDrawingContexts() {
  // The original bitmaps are selected back before DeleteDC, so the staging bitmap is no longer
  // selected when it is deleted; every handle is nulled, so a second call does nothing.
  if (m_hStagingDC) {
    if (m_hStagingOriginalBitmap)
      SelectObject(m_hStagingDC, m_hStagingOriginalBitmap);
    DeleteDC(m_hStagingDC);
  }
  if (m_hStagingBitmap)
    DeleteObject(m_hStagingBitmap);
  m_hStagingDC = nullptr;
  m_hStagingBitmap = nullptr;
  m_hStagingOriginalBitmap = nullptr;
  if (m_hMiscDC) {
    if (m_hMiscOriginalBitmap)
      SelectObject(m_hMiscDC, m_hMiscOriginalBitmap);
    DeleteDC(m_hMiscDC);
  }
  m_hMiscDC = nullptr;
  m_hMiscOriginalBitmap = nullptr;
}

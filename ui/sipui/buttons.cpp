// What every control of the phone window does: the button events, the
// commands other components give through the interface, the handset hook
// (off-hook, on-hook, flash) and the codec buttons.
#include "interfaces/qorprogram.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "portability/resource.h"
#include "portability/window.h"
#include "ui/menuhandler/qormenuhandler.h"
#include "ui/qorsipui.h"

#include <string>

namespace {
// Event ids that stand for the skin's special elements.
constexpr uint32_t kMicrophoneSlider = 100, kSpeakerSlider = 101, kMicrophoneTriangle = 102;
constexpr uint32_t kHyperlinkCursor = 226;
}  // namespace

// ---- Commands from other components ----------------------------------------------------------

HRESULT CQorSIPUI::NotifyUIEvent(uint32_t id, uint32_t value) {
  // Once shutdown has begun every command is dropped but still reports S_OK, as do the other
  // commands below.
  if (m_bShuttingDown)
    return S_OK;
  // Ids below kQorButtonSlots are buttons: a value of 1 presses the button and any other value
  // releases it, and a disabled or absent button ignores the command.
  if (id < kQorButtonSlots) {
    CQorButton *b = GetButton(id);
    if (b && b->IsEnabled())
      b->SetDown(value == 1, true);
  } else if (id == kMicrophoneSlider || id == kSpeakerSlider) {
    // The two slider ids are consecutive, so subtracting kMicrophoneSlider gives index 0 for the
    // microphone slider and 1 for the speaker slider.
    if (CQorScrollBar *s = m_pSliders[id - kMicrophoneSlider])
      s->SetSliderPosition(value, true);
  } else if (id == kMicrophoneTriangle) {
    // The silence-detection triangle lives on the microphone meter, index 0 of m_pMeters.
    if (m_pMeters[0])
      m_pMeters[0]->SetTrianglePosition(value, true);
  }
  return S_OK;
}

HRESULT CQorSIPUI::NotifyActivateMenuIfNotActive() {
  if (m_bShuttingDown)
    return S_OK;
  CQorButton *address = GetButton(21), *menu = GetButton(22);
  // The menu button is pressed only when neither it nor the address button (21) is already down,
  // since the two share one menu window; with no menu button nothing happens.
  if ((address && address->IsDown()) || (menu && menu->IsDown()) || !menu)
    return S_OK;
  menu->SetDown(true, true);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyVirtualKeyDown(uint32_t key, uint32_t flags, bool toMenu) {
  if (m_bShuttingDown)
    return S_OK;
  // A key goes either to the phone window's own handler or, when toMenu is set, to the menu
  // handler if one exists, never to both.
  if (!toMenu)
    OnVirtualKeyDown(key, flags);
  else if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerVirtualKeyDown(key, flags);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyVirtualKeyUp(uint32_t key, uint32_t flags, bool toMenu) {
  if (m_bShuttingDown)
    return S_OK;
  if (!toMenu)
    OnVirtualKeyUp(key, flags);
  else if (m_pMenuHandler)
    m_pMenuHandler->NotifyMenuHandlerVirtualKeyUp(key, flags);
  return S_OK;
}

// Both hook commands act as if the user moved the handset, so off-hook can answer a ringing call
// and on-hook can start a flash.
HRESULT CQorSIPUI::NotifyOffHook() {
  if (!m_bShuttingDown)
    InternalOffHook(true);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyOnHook() {
  if (!m_bShuttingDown)
    InternalOnHook(true);
  return S_OK;
}

// ---- Links -----------------------------------------------------------------------------------

CVsString CQorSIPUI::GetHyperlinkButtonURL(uint32_t id, bool &isLink) {
  // Only ids 35, 36 and 56 have an address, each read from its own ini key; isLink is true for
  // those ids even when the stored address is empty.
  const char *key = id == 35 ? "hyperlink:href" : id == 36 ? "logo:href" : id == 56 ? "hyperlink_2:href" : nullptr;
  isLink = key != nullptr;
  return key ? QorGetIniString(key, "") : CVsString();
}

bool CQorSIPUI::IsLinkWithoutAddress(uint32_t id) {
  // Unlike GetHyperlinkButtonURL this covers 26 but not 36: true only for one of those ids whose
  // ini address is empty.
  const char *key = id == 26 ? "question:href" : id == 35 ? "hyperlink:href" : id == 56 ? "hyperlink_2:href" : nullptr;
  return key && QorGetIniString(key, "").IsEmpty();
}

HCURSOR CQorSIPUI::RequestHyperlinkCursor(uint32_t id) {
  bool isLink = false;
  // No cursor is loaded for an id without an address, including a link id whose ini value is
  // empty.
  if (GetHyperlinkButtonURL(id, isLink).IsEmpty())
    return nullptr;
  return LoadCursor(GetHinstance(), MAKEINTRESOURCE(kHyperlinkCursor));
}

// ---- Button events ---------------------------------------------------------------------------

void CQorSIPUI::NotifyEvent(uint32_t id, uint32_t value) {
  // While the window closes or the program shuts down every event is dropped.
  if (m_bClosing || m_bShuttingDown)
    return;
  if (id <= 11) {
    // Ids 0 to 11 are the keypad: only the press (value 1) counts, and no digit is taken while a
    // modal box is open.
    if (value != 1 || m_bModalWindowOpen)
      return;
    // The id indexes the key table, so id 10 adds '*' and id 11 adds '#'.
    AddDigit("0123456789*#"[id]);
    // A tone is asked for only when the focus line already has a record; the event id itself is
    // passed as the tone.
    if (m_nFocusLine != kNoLine && GetLineByID(m_nFocusLine, true, false) && m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestDTMF(m_nFocusLine, IQorSIPProtocol::ESIPDTMFTones(id), m_bAllowTones, false);
    NotifyRepaint(m_hMainWindow, false);
    return;
  }
  if (id >= 12 && id <= 17) {
    uint32_t line = id - 11;
    SetLineInFocus(m_nFocusLine == line ? kNoLine : line);
    return;
  }
  if (id >= 45 && id <= 52) {
    OnCodecButton(id, value);
    return;
  }
  // Ids that are not the phone's own, including everything above 103, go to both the secondary
  // window and the menu window, press and release alike.
  if (id == 63 || (id >= 65 && id <= 67) || (id >= 69 && id <= 99) || id > 103) {
    NotifySecondaryWindowEvent(id, value);
    NotifyMenuWindowEvent(id, value);
    return;
  }
  switch (id) {
  // This first switch handles ids whose release matters too: the value is passed through, with 1
  // meaning down.
  case 18:
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestMute(value == 1);
    return;
  case 20:
    OnConferenceButton(value);
    return;
  case 21:
  case 22:
    OnMenuOrAddressButton(id, value);
    return;
  case 37:
    // Push-to-talk is sent only when the setting is on; the press starts talking and the release
    // stops it.
    if (m_bPushToTalk && m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestTalkPushed(value == 1);
    return;
  case kMicrophoneSlider:
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestMicrophoneVolumeLevel(value);
    return;
  case kSpeakerSlider:
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestSpeakerVolumeLevel(value);
    return;
  case kMicrophoneTriangle:
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestSilenceDetectionLevel(value);
    return;
  default:
    break;
  }
  // Every id below this point acts on the press only.
  if (value != 1)
    return;
  switch (id) {
  case 23:
  case 24: {
    // The greyed look means the button has nothing to do.
    CQorButton *b = GetButton(id);
    if (b && b->GetImageIndex() == 1)
      break;
    if (id == 23)
      OnDialOrCallButton(id);
    else
      DialButtonPressed(false);
    break;
  }
  case 25:
    OnDialOrCallButton(id);
    break;
  case 26:
  case 64:
  case 68:
    ShellExecuteFromIniVar("question:href");
    break;
  case 27:
    RequestMinimizeTipDialog();
    // Without a window to act on, only the tip request and the release happen; otherwise
    // m_bMinimizeButtonHides chooses between the tray and a minimize.
    if (!QorIsRunningHeadless() && m_hMainWindow) {
      if (m_bMinimizeButtonHides)
        HideTheAppToTheSystemTray();
      else
        ShowMainWindow(SW_MINIMIZE);
    }
    // The minimize and show buttons are released here so they never stay latched.
    if (CQorButton *b = GetButton(27))
      b->SetDown(false, false);
    break;
  case 28:
    // Nothing is shown here; only the pending flag is set.
    m_bShowApplicationPending = true;
    if (CQorButton *b = GetButton(28))
      b->SetDown(false, false);
    break;
  case 29:
  case 57:
    StartClosing();
    break;
  case 30:
  case 31:
    OnClearOrTabButton(id);
    break;
  case 32:
    ShowSettingsPage();
    break;
  case 33:
    RequestDiagnosticsWindowToggle();
    break;
  case 34:
    RequestAudioTuningWizard();
    // The wizard request is followed by a repaint of every window rather than only the main one.
    NotifyRepaint(nullptr, false);
    break;
  case 35:
  case 36:
  case 56: {
    bool isLink = false;
    CVsString url = GetHyperlinkButtonURL(id, isLink);
    if (!url.IsEmpty())
      ShellExecuteThis(url.SafeGetStr());
    break;
  }
  case 19:
    OnTransferButton();
    break;
  case 38:
    OnMicrophoneMeterButton();
    break;
  case 43:
  case 44:
    // Ignore (43) and voice mail (44) act on the line whose incoming call is flashing; the buttons
    // are hidden and released even when no line is flashing or no engine is attached.
    if (m_nFlashingLine != kNoLine && m_pSIPProtocolPeer) {
      if (id == 43)
        m_pSIPProtocolPeer->RequestIgnore(m_nFlashingLine);
      else
        m_pSIPProtocolPeer->RequestSendToVoiceMail(m_nFlashingLine);
    }
    HideIncomingCallButtons();
    break;
  case 54:
    // Redial puts the last dialled number on a free line only when no line has the focus and the
    // focus is not in a conference.
    if (!IsFocusLineInConference() && m_nFocusLine == kNoLine)
      DialOnFreeLine(m_sLastDialed);
    break;
  default:
    break;
  }
}

void CQorSIPUI::OnDialOrCallButton(uint32_t id) {
  // With no focus line the menu handler may take the press first; otherwise the handset goes
  // off-hook, which answers a ringing line or opens a line for dialling.
  if (m_nFocusLine == kNoLine) {
    if (!OnMenuHandlerCheckCallButtonPressedHandled())
      InternalOffHook(true);
    return;
  }
  TLineInfo *record = GetLineByID(m_nFocusLine, true, false);
  if (!record)
    return;
  // A record the engine has not reported yet counts as dial tone.
  if (record->idle && !record->dialString.IsEmpty()) {
    DialButtonPressed(true);
    return;
  }
  // Past the dial-tone case, 25 ends what the focus line holds, while 23 flashes.
  if (id == 25) {
    DialButtonPressed(false);
    return;
  }
  // On-hook and off-hook again at once: a flash, which moves to the next line.
  InternalOnHook(true);
  InternalOffHook(true);
}

void CQorSIPUI::OnMenuOrAddressButton(uint32_t id, uint32_t value) {
  // The two open the same menu window on different pages: only one is down.
  if (CQorButton *other = GetButton(id == 21 ? 22 : 21))
    other->SetDown(false, false);
  // Releasing the address button only hides the window; releasing the menu button also tells the
  // menu handler it is hidden.
  if (value == 1) {
    if (id == 21)
      NotifyMenuHandlerShowAddressBook();
    else
      NotifyMenuHandlerShowRootMenu();
  } else if (id == 22) {
    NotifyMenuHandlerOnMenuHide();
  }
  ShowMenuWindow(value == 1);
  NotifyRepaint(nullptr, true);
  SetDialButtonState();
}

void CQorSIPUI::OnClearOrTabButton(uint32_t id) {
  TLineInfo *record = m_nFocusLine == kNoLine ? nullptr : GetLineByID(m_nFocusLine, true, false);
  SetLineInFocus(m_nFocusLine);
  // With no line record, tab (31) does nothing and clear (30) drops the remembered last hung-up
  // call; a line that is not idle is not edited.
  if (!record) {
    if (id == 31)
      return;
    delete m_pLastHungUp;
    m_pLastHungUp = nullptr;
  } else if (record->idle) {
    std::string s = record->dialString.SafeGetStr();
    // Clear removes the last digit and any completion and tells the engine whether digits remain:
    // "12" becomes "1" with true, then "" with false.
    if (id == 30 && !s.empty()) {
      s.pop_back();
      record->dialString = s.c_str();
      record->completion = "";
      if (m_pSIPProtocolPeer)
        m_pSIPProtocolPeer->RequestDigitDialed(m_nFocusLine, !s.empty());
    } else if (id == 31 && !record->completion.IsEmpty()) {
      record->dialString = record->completion;
      record->completion = "";
    }
  }
  SetDialButtonState();
  NotifyRepaint(m_hMainWindow, false);
}

void CQorSIPUI::OnMicrophoneMeterButton() {
  CQorMeterBar *microphone = m_pMeters[0], *speaker = m_pMeters[1];
  // Each meter flips its visibility unless its ini setting is marked permanent.
  if (microphone && !QorIsIniPermanent("settings:ShowMicrophoneAudioMeter")) {
    microphone->SetVisible(!microphone->IsVisible());
    microphone->Repaint();
  }
  if (speaker && !QorIsIniPermanent("settings:ShowSpeakerAudioMeter")) {
    speaker->SetVisible(!speaker->IsVisible());
    speaker->Repaint();
  }
  // The triangle then follows the microphone meter's new visibility, so it is enabled only while
  // that meter shows.
  if (microphone && !QorIsIniPermanent("settings:ShowMicrophoneTriangle")) {
    microphone->EnableTriangle(microphone->IsVisible());
    microphone->Repaint();
  }
}

void CQorSIPUI::HideIncomingCallButtons() {
  for (uint32_t id : {43u, 44u}) {
    CQorButton *b = GetButton(id);
    if (!b)
      continue;
    // Only a visible button is hidden and repainted, but each button is released and loses its
    // tooltip either way.
    if (b->IsVisible()) {
      b->SetVisible(false);
      b->Repaint(true);
    }
    b->SetDown(false, false);
    SetPhoneToolTip(id, nullptr);
  }
}

void CQorSIPUI::DialOnFreeLine(const CVsString &number) {
  if (number.IsEmpty())
    return;
  uint32_t line = FindFreeLine();
  // FindFreeLine returns 0 when there is no free line.
  if (!line)
    return;
  TLineInfo *record = GetLineByID(line, false, false);
  SetLineInFocus(line);
  // The focus moves to the line first; the number is dialled only on an idle line with no digits
  // typed, otherwise the line just stays in focus.
  if (!record->idle || !record->dialString.IsEmpty())
    return;
  record->dialString = number;
  DialButtonPressed(true);
}

// ---- Codec buttons ---------------------------------------------------------------------------

void CQorSIPUI::OnCodecButton(uint32_t id, uint32_t value) {
  // A button that shows no codec of the table changes nothing.
  uint32_t codec = GetCodecNumberFromEventID(id);
  if (codec == kNoCodec)
    return;
  // A codec that may not be toggled has its button put back to the stored enabled state; otherwise
  // the engine is told to allow or refuse it as the press says.
  if (!m_codecTable.GetCodecAllowEnable(codec)) {
    if (CQorButton *b = GetButton(id))
      b->SetDown(m_codecTable.GetCodecEnabled(codec), false);
  } else if (m_pSIPProtocolPeer) {
    m_pSIPProtocolPeer->RequestAllowCodec(m_codecTable.GetCodecInternalMagicNumber(codec), value == 1);
  }
  // Runs in both cases so that at least one codec stays down and the table matches the buttons.
  FixCodecState();
}

void CQorSIPUI::FixCodecState() {
  // Only codecs with a button of their own take part: a codec without one
  // keeps its stored state.
  bool anyDown = false;
  for (uint32_t codec = 0; codec < m_codecButtons.size(); ++codec) {
    CQorButton *b = GetButton(GetEventIDFromCodecNumber(codec));
    anyDown = anyDown || (b && b->IsDown());
  }
  // With no codec button down one is forced down: the first allowed codec whose button is visible
  // and enabled, else the first allowed one with a button at all. E.g. codec 0 not allowed, codec
  // 1 hidden, codec 2 visible: codec 2 is chosen, codec 1 was the fallback.
  if (!anyDown) {
    CQorButton *chosen = nullptr, *fallback = nullptr;
    uint32_t chosenCodec = kNoCodec, fallbackCodec = kNoCodec;
    for (uint32_t codec = 0; codec < m_codecButtons.size() && !chosen; ++codec) {
      CQorButton *b = GetButton(GetEventIDFromCodecNumber(codec));
      if (!b || !m_codecTable.GetCodecAllowEnable(codec))
        continue;
      if (!fallback) {
        fallback = b;
        fallbackCodec = codec;
      }
      if (b->IsVisible() && b->IsEnabled()) {
        chosen = b;
        chosenCodec = codec;
      }
    }
    if (!chosen) {
      chosen = fallback;
      chosenCodec = fallbackCodec;
    }
    if (chosen) {
      chosen->SetDown(true, false);
      if (m_pSIPProtocolPeer)
        m_pSIPProtocolPeer->RequestAllowCodec(m_codecTable.GetCodecInternalMagicNumber(chosenCodec), true);
    }
  }
  // Each codec with a button then stores whether that button is down.
  for (uint32_t codec = 0; codec < m_codecButtons.size(); ++codec)
    if (CQorButton *b = GetButton(GetEventIDFromCodecNumber(codec)))
      m_codecTable.SetCodec(codec, b->IsDown());
}

// ---- Handset hook ----------------------------------------------------------------------------

void CQorSIPUI::InternalOffHook(bool byUser) {
  // Repeated off-hook notices do nothing until an on-hook clears m_bOffHook.
  if (m_bOffHook)
    return;
  m_bOffHook = true;
  if (QorGetIniDWORD("settings:USBOffHookPopToTop", 0))
    m_bShowApplicationPending = true;
  // A hook change not made by the user only records the state and may ask for the window to be
  // shown.
  if (!byUser)
    return;
  // Answer the first ringing line.
  for (uint32_t line = 1; line <= m_nTotalLinesIncludingHidden; ++line) {
    TLineInfo *r = GetLineByID(line, true, false);
    // States 3 to 5 count as ringing here; answering means giving that line the focus, and a
    // pending flash is cancelled.
    if (r && r->state >= 3 && r->state <= 5) {
      SetLineInFocus(line);
      m_nOnHookFlashTick = 0;
      return;
    }
  }
  // Back off-hook within the flash window: the next line with a call.
  if (m_nOnHookFlashTick) {
    m_nOnHookFlashTick = 0;
    uint32_t next = 0;
    uint32_t total = m_nTotalLinesIncludingHidden;
    if (m_nDisplayedLine != kNoLine && total > 0) {
      for (uint32_t step = 1; step < total && !next; ++step) {
        uint32_t line = (m_nDisplayedLine - 1 + step) % total + 1;
        if (line == m_nDisplayedLine)
          break;
        if (GetLineByID(line, true, false))
          next = line;
      }
    }
    // With no other line holding a record, a free line is taken instead.
    if (!next && (next = FindFreeLine()) != 0)
      GetLineByID(next, false, false);
    if (next) {
      SetLineInFocus(next);
      return;
    }
  }
  // An off-hook that was neither an answer nor a flash opens a line only when none has the focus.
  if (m_nFocusLine != kNoLine)
    return;
  // A displayed line without a record is reused; otherwise, or with none displayed, a free line is
  // opened.
  if (m_nDisplayedLine == kNoLine || GetLineByID(m_nDisplayedLine, true, false)) {
    if (uint32_t line = FindFreeLine()) {
      GetLineByID(line, false, false);
      SetLineInFocus(line);
    }
  } else {
    SetLineInFocus(m_nDisplayedLine);
  }
}

void CQorSIPUI::InternalOnHook(bool byUser) {
  if (!m_bOffHook)
    return;
  m_bOffHook = false;
  if (!byUser)
    return;
  // By default on-hook starts a flash window instead of hanging up; the focus line is marked to be
  // hung up if the handset stays down until OnTickUSB sees the window expire.
  if (!QorGetIniDWORD("settings:USBHangUpInsteadOfFlash", 0)) {
    m_nOnHookFlashTick = Now();
    // Zero means no flash is pending, so a clock reading of 0 is stored as 1.
    if (!m_nOnHookFlashTick)
      m_nOnHookFlashTick = 1;
    if (TLineInfo *r = GetLineByID(m_nFocusLine, true, false)) {
      r->hangUpOnFlashExpiry = true;
      SetLineInFocus(kNoLine);
    }
    return;
  }
  // With the hang-up setting the focus line is ended at once, after the window is optionally
  // hidden.
  if (m_nFocusLine == kNoLine)
    return;
  if (QorGetIniDWORD("settings:USBOnHookMinimize", 0))
    HideMainWindowForHandset();
  if (GetLineByID(m_nFocusLine, true, false) && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestLineHangup(m_nFocusLine);
}

void CQorSIPUI::OnTickUSB(uint64_t now) {
  // The flash window is 1000 units of the tick clock: an on-hook at 5000 is still a flash at 6000
  // and expires at 6001.
  if (!m_nOnHookFlashTick || now <= m_nOnHookFlashTick + 1000)
    return;
  m_nOnHookFlashTick = 0;
  if (m_nDisplayedLine == kNoLine)
    return;
  if (QorGetIniDWORD("settings:USBOnHookMinimize", 0))
    HideMainWindowForHandset();
  // On expiry the displayed line is hung up only if the on-hook marked it.
  TLineInfo *r = GetLineByID(m_nDisplayedLine, true, false);
  if (r && r->hangUpOnFlashExpiry && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestLineHangup(m_nDisplayedLine);
}

void CQorSIPUI::HideMainWindowForHandset() {
  // Hidden only to the tray; without one the phone is minimized, so it stays
  // reachable and the window system never sees it as closed.
  if (QorIsRunningHeadless() || !m_hMainWindow)
    return;
  HideTheAppToTheSystemTray();
}

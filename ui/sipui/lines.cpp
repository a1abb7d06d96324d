// What the display shows of the lines: state texts, caller identity, the call
// timer, the focus and the flashing lines, the incoming call on display, the
// registration, relay, NAT and audio status, the meters and the message lamp.
#include "interfaces/qorprogram.h"
#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "ui/qorsipui.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

const char *StateKey(int32_t state) {
  switch (state) {
  case 1: case 2: return "ui_messages:DialTone";
  case 3: case 4: case 5: return "ui_messages:Incoming";
  case 6: case 7: return "ui_messages:Dialing";
  case 8: return "ui_messages:Connecting";
  case 9: return "ui_messages:Trying";
  case 10: return "ui_messages:TryingSessionProgress";
  case 11: return "ui_messages:Ringing";
  case 12: return "ui_messages:Forwarding";
  case 13: return "ui_messages:Queued";
  case 14: return "ui_messages:Answering";
  case 15: return "ui_messages:Reestablishing";
  case 16: return "ui_messages:Connected";
  case 17: return "ui_messages:PlacingOnHold";
  case 18: return "ui_messages:CallOnHold";
  case 19: return "ui_messages:SendingToVoiceMail";
  case 20: case 22: return "ui_messages:Busy";
  case 21: return "ui_messages:Reorder";
  case 23: return "ui_messages:HangingUp";
  default: return nullptr;
  }
}

const char *const kNATKeys[15] = {
    "ui_messages:FirewallOpenIP", "ui_messages:FirewallFullConeNAT", "ui_messages:FirewallRestrictedConeNAT",
    "ui_messages:FirewallPortRestrictedConeNAT", "ui_messages:FirewallSymmetricNAT",
    "ui_messages:FirewallRestrictedFirewall", "ui_messages:FirewallSymmetricFirewall",
    "ui_messages:FirewallBlockedNAT", "ui_messages:FirewallCorvixWithoutRTP", "ui_messages:FirewallCorvixWithRTP",
    "ui_messages:FirewallSingleMappedPortSymmetricNAT",
    "ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricNAT",
    "ui_messages:FirewallSingleMappedPortSymmetricFirewall",
    "ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricFirewall", "ui_messages:FirewallNotDiscoveredNAT"};

const char *const kAudioKeys[7] = {"ui_messages:AudioNoProblem", "ui_messages:AudioDeviceInUse",
                                   "ui_messages:AudioBadDevice", "ui_messages:AudioNoDriver",
                                   "ui_messages:AudioNoMemory",  "ui_messages:AudioBadFormat",
                                   "ui_messages:AudioUnsupported"};

}  // namespace

// ---- Lines on screen -------------------------------------------------------------------------

void CQorSIPUI::SetMeterLevels(uint32_t speaker, uint32_t microphone) {
  if (m_pMeters[0])
    m_pMeters[0]->SetMeterLevel(microphone);
  if (m_pMeters[1])
    m_pMeters[1]->SetMeterLevel(speaker);
}

HRESULT CQorSIPUI::NotifyLineState(uint32_t line, uint32_t account, IQorSIPProtocol::ESIPConnectionState state,
                                   bool ring) {
  if (m_bShuttingDown)
    return S_OK;
  // The record is dereferenced below without a null check, so this path expects the engine to
  // report only lines it already knows.
  TLineInfo *record = GetLineByID(line, false, false);
  // In headless mode only a real change is logged. The comparison runs before the new state is
  // stored further down, so repeated reports of the same state print nothing.
  if (QorIsRunningHeadless() && record->state != state)
    fprintf(stderr, "fenwa: line %u state %d\n", line, static_cast<int>(state));
  // State 16 is the one StateKey labels Connected. The handler gets the call id stored by
  // NotifyLineCallerID or NotifyCallRequested, and it hears again on every repeated report of 16.
  if (state == 16)
    NotifyHandlerCallConnected(record->callID.SafeGetStr());
  // uint32_t(-1) means the report carries no account, so the line keeps the account it already
  // had.
  if (account != uint32_t(-1))
    record->account = account;
  // A ringing report only raises m_bShowApplicationPending; nothing in this method clears it.
  if (ring)
    m_bShowApplicationPending = true;
  record->state = state;
  // States 15 to 18 run the call timer, and callStart is set only once. Example: connect at 1000,
  // hold at 5000, resume at 8000 leaves callStart at 1000, so the timer keeps counting from the
  // first connect. States 1 to 14 leave the timer alone.
  if (state >= 15 && state <= 18) {
    if (!record->callStart)
      record->callStart = Now();
  } else if (state < 1 || state > 14) {
    // State 0 and states from 19 up end the call phase. The meters go silent and callEnd is
    // stamped once, so ComposeDisplayTexts freezes the timer at that moment.
    SetMeterLevels(0, 0);
    if (record->callStart && !record->callEnd)
      record->callEnd = Now();
  }
  // Both flags are set before the text lookup because the transfer check below reads idle.
  record->idle = state == 1 || state == 2;
  record->connected = state == 16;
  if (const char *key = StateKey(state)) {
    // The line taking a transfer's number says what it is for.
    if (record->idle && line == m_nTransferTypingLine && m_nTransferLine != kNoLine)
      key = "ui_messages:Transfer";
    // An unset or empty setting keeps the previous message, so a state without configured text
    // goes on showing the last one.
    CVsString text = QorGetIniString(key, "");
    if (!text.IsEmpty())
      record->message = text;
  }
  // Reapplying the current focus refreshes the codec, secure and line buttons for the new state.
  // CheckFlashingLine gets false because the NotifyRepaint after it redraws anyway.
  SetLineInFocus(m_nFocusLine);
  SetDialButtonState();
  CheckFlashingLine(Now(), false);
  NotifyRepaint(nullptr, false);
  return S_OK;
}

// The message kind is ignored and any text replaces the line's message. Null becomes empty, which
// ComposeDisplayTexts then swaps for the status text.
HRESULT CQorSIPUI::NotifyLineMessage(uint32_t line, IQorSIPUI::ELineMessage, const char *text) {
  if (m_bShuttingDown)
    return S_OK;
  GetLineByID(line, false, false)->message = text ? text : "";
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyLineCallerID(uint32_t line, const char *name, const char *uri, const char *callID) {
  if (m_bShuttingDown)
    return S_OK;
  TLineInfo *record = GetLineByID(line, false, false);
  record->callerName = name ? name : "";
  record->callID = callID ? callID : "";
  if (QorGetLineButtonID(line) && name && *name)
    SetPhoneToolTip(QorGetLineButtonID(line), (std::string(" - ") + name).c_str());
  // With exact set, GetProxyInfo gives null for an account that is not cached, so the menu handler
  // hears only of callers on loaded accounts.
  if (GetProxyInfo(record->account, true))
    NotifyMenuHandlerCallerID(record->account, name, uri, callID);
  NotifyRepaint(nullptr, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyUsingCodec(uint32_t line, uint32_t internalCodec) {
  if (m_bShuttingDown)
    return S_OK;
  TLineInfo *record = GetLineByID(line, false, false);
  // The engine's internal codec number becomes the index of a codec button. The vector is refilled
  // with false at the button count each time, so at most one codec is marked, and an index past
  // the buttons marks none.
  DWORD index = m_codecTable.GetCodecNumberFromInternalMagicNumber(internalCodec);
  record->codecs.assign(m_codecButtons.size(), false);
  if (index < record->codecs.size())
    record->codecs[index] = true;
  SetLineInFocus(m_nFocusLine);
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

// The line's record leaves m_lines but is kept in m_pLastHungUp. This lets the display go on
// showing the finished call's text and frozen timer until focus moves to another line.
HRESULT CQorSIPUI::NotifyLineHungUp(uint32_t line) {
  if (m_bShuttingDown)
    return S_OK;
  if (QorIsRunningHeadless())
    fprintf(stderr, "fenwa: line %u hung up\n", line);
  TLineInfo *record = GetLineByID(line, false, false);
  // The handler is told with the call id before the record is reset below.
  NotifyHandlerCallHungUp(record->callID.SafeGetStr());
  if (record->callStart && !record->callEnd)
    record->callEnd = Now();
  record->codecs.assign(record->codecs.size(), false);
  // State 0 and a cleared conference flag make the kept record count as no call for anything that
  // later inspects it.
  record->state = IQorSIPProtocol::ESIPConnectionState(0);
  record->inConference = false;
  m_lines.erase(line);
  // Only the most recent hung-up record is remembered: the previous one is deleted before this one
  // takes its place.
  delete m_pLastHungUp;
  m_pLastHungUp = record;
  // A hung-up line stops flashing even if it was ringing unanswered.
  if (CQorButton *b = GetButton(QorGetLineButtonID(line)))
    b->SetFlashing(false, 0);
  // Losing the focused line clears focus and the off-hook picture. Otherwise the current focus is
  // reapplied so the line buttons drop the removed line.
  if (m_nFocusLine == line)
    SetLineInFocus(kNoLine);
  else
    SetLineInFocus(m_nFocusLine);
  SetMeterLevels(0, 0);
  SetDialButtonState();
  NotifyRepaint(m_hMainWindow, false);
  // The balance is asked for under the login name alone: the account
  // password is not sent after every call, and the web service offers no
  // session form for the balance that could stand in for it.
  if (m_pHTTPCallsPeer)
    m_pHTTPCallsPeer->UpdateBalance(m_sCustomLoginUser.SafeGetStr(), "");
  // True makes it repaint if the flashing line changes, because the NotifyRepaint above ran before
  // this check.
  CheckFlashingLine(Now(), true);
  if (QorGetLineButtonID(line))
    SetPhoneToolTip(QorGetLineButtonID(line), "");
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRequestLineSelect(uint32_t line, bool) {
  if (!m_bShuttingDown)
    SetLineInFocus(line);
  return S_OK;
}

// With conferencing on, having no focus line counts as being in the conference, since
// NotifyEnableConferencing moves focus to kNoLine. A focused line counts only if it has a record
// flagged inConference.
bool CQorSIPUI::IsFocusLineInConference() const {
  if (!m_bConference)
    return false;
  if (m_nFocusLine == kNoLine)
    return true;
  auto it = m_lines.find(m_nFocusLine);
  return it != m_lines.end() && it->second->inConference;
}

// The first conference line met with mode 1 or 0 decides at once; mode 2 is only a fallback, and
// other values are skipped. Examples: modes 2 then 0 give 0; 2 and 2 give 2; no conference lines
// give 0. With 0 and 1 both present, the order of m_lines decides.
uint32_t CQorSIPUI::GetConferenceSecureMode() const {
  uint32_t result = 0;
  for (const auto &l : m_lines) {
    if (!l.second->inConference)
      continue;
    if (l.second->secureMode == 1)
      return 1;
    if (l.second->secureMode == 0)
      return 0;
    if (l.second->secureMode == 2)
      result = 2;
  }
  return result;
}

// Focus is moved first, then the codec lamps, secure button, line buttons and dial buttons are
// redrawn from the focused record. Many notifications call this with the current focus only to
// refresh those buttons.
void CQorSIPUI::SetLineInFocus(uint32_t line) {
  // This is read before m_nFocusLine changes, so the conference look of the buttons follows what
  // was shown until now.
  bool wasInConference = IsFocusLineInConference();
  if (line == kNoLine) {
    m_bOffHook = false;
  } else {
    // Focusing a different line drops the remembered hung-up record, so ComposeDisplayTexts stops
    // showing it. Focusing the same line number keeps it.
    if (m_pLastHungUp && m_pLastHungUp->line != line) {
      delete m_pLastHungUp;
      m_pLastHungUp = nullptr;
    }
    m_nDisplayedLine = line;
    m_bOffHook = true;
  }
  // The engine hears only of real focus changes, and the meters reset because their levels
  // belonged to the old line.
  if (line != m_nFocusLine) {
    if (m_pSIPProtocolPeer)
      m_pSIPProtocolPeer->RequestLineSelect(line);
    SetMeterLevels(0, 0);
  }
  m_nFocusLine = line;
  // With true as second argument GetLineByID can give null, for a line with no call. That lights
  // no codec and gives secure mode 0.
  TLineInfo *focus = line == kNoLine ? nullptr : GetLineByID(line, true, false);
  for (uint32_t codec = 0; codec < m_codecButtons.size(); ++codec) {
    CQorButton *b = GetButton(m_codecButtons[codec]);
    if (b)
      b->UseImageIndex(focus && codec < focus->codecs.size() && focus->codecs[codec] ? 1 : 0);
  }
  if (CQorButton *secure = GetButton(40)) {
    uint32_t mode = wasInConference ? GetConferenceSecureMode() : (focus ? focus->secureMode : 0);
    // Modes above 2 leave the secure button's picture as it was.
    if (mode <= 2)
      secure->UseImageIndex(mode);
  }
  for (uint32_t l = 1; l <= m_nTotalLines; ++l) {
    CQorButton *b = GetButton(QorGetLineButtonID(l));
    if (!b)
      continue;
    auto it = m_lines.find(l);
    bool down = l == line || (it != m_lines.end() && it->second->inConference && wasInConference);
    bool flash = it != m_lines.end() && !down;
    b->SetFlashing(flash, 500);
    b->SetDown(down, false);
    b->UseImageIndex(flash ? 1 : 0);
  }
  SetDialButtonState();
  NotifyRepaint(m_hMainWindow, false);
}

void CQorSIPUI::SetDialButtonState() {
  CQorButton *dial = GetButton(23), *hangup = GetButton(24);
  auto set = [](CQorButton *b, uint32_t image, bool enabled) {
    if (!b)
      return;
    b->UseImageIndex(image);
    b->SetEnabled(enabled);
  };
  // Four cases. In a conference both buttons are greyed. With no focus line only dial works. A
  // focus line with a call enables both. A focus line number without a call allows dialling only
  // if the menu handler offers its call command.
  if (IsFocusLineInConference()) {
    set(dial, 1, false);
    set(hangup, 1, false);
  } else if (m_nFocusLine == kNoLine) {
    set(dial, 0, true);
    set(hangup, 1, false);
  } else if (m_lines.count(m_nFocusLine)) {
    set(dial, 0, true);
    set(hangup, 0, true);
  } else {
    bool callable = IsMenuHandlerCallCommandAvailable();
    set(dial, callable ? 0 : 1, callable);
    set(hangup, 1, false);
  }
}

void CQorSIPUI::CheckFlashingLine(uint64_t now, bool repaint) {
  // Ringing lines are states 3 to 5, collected in m_lines order; that order decides the rotation
  // below.
  std::vector<uint32_t> incoming;
  for (const auto &l : m_lines)
    if (l.second->state >= 3 && l.second->state <= 5)
      incoming.push_back(l.first);
  uint32_t flashing = kNoLine;
  if (incoming.empty()) {
    m_bLogoFlash = false;
  } else {
    if (m_hLogo) {
      // The logo flash tick restarts when flashing begins, once 500 has passed, or when now lies
      // before the stored tick.
      if (!m_bLogoFlash || now >= m_nLogoFlashTick + 500 || now < m_nLogoFlashTick)
        m_nLogoFlashTick = now;
      m_bLogoFlash = true;
    }
    // A period of 0 from any settings layer would divide by zero; the
    // product is 64-bit so a long period cannot wrap.
    uint64_t period = m_nFlashPeriod >= 1 ? m_nFlashPeriod : kDefaultFlashPeriod;
    // Each ringing line gets one period in turn. Example: three incoming lines, period 1000, now
    // 7500 gives 7500 % 3000 = 1500 and 1500 / 1000 = 1, so the second collected line is shown.
    uint64_t k = (now % (uint64_t(incoming.size()) * period)) / period;
    flashing = incoming[size_t(k)];
  }
  // The logo state above is still updated, but the buttons are touched only when another line is
  // chosen.
  if (flashing == m_nFlashingLine)
    return;
  m_nFlashingLine = flashing;
  CQorButton *ignore = GetButton(43), *voiceMail = GetButton(44);
  bool voiceMailOk = false;
  if (flashing != kNoLine) {
    TLineInfo *r = GetLineByID(flashing, true, false);
    // Voice mail needs the flashing line's account to have it enabled. The non-exact lookup falls
    // back to account 0 or the default account.
    CQorProxyInfo *p = r ? GetProxyInfo(r->account, false) : nullptr;
    voiceMailOk = p && p->IsVoiceMailEnabled();
  }
  bool showIgnore = flashing != kNoLine && m_bIgnoreAllowed;
  bool showVoiceMail = flashing != kNoLine && m_bVoiceMailAllowed && voiceMailOk;
  // Each of the two buttons is released and shown or hidden, and repainted only when its
  // visibility changes.
  for (auto pair : {std::make_pair(ignore, showIgnore), std::make_pair(voiceMail, showVoiceMail)}) {
    if (!pair.first)
      continue;
    if (pair.first->IsDown())
      pair.first->SetDown(false, false);
    if (pair.first->IsVisible() != pair.second) {
      pair.first->SetVisible(pair.second);
      pair.first->Repaint(true);
    }
  }
  // The tooltips are refreshed without a suffix, which also clears the tooltip of a button just
  // hidden.
  SetPhoneToolTip(43, nullptr);
  SetPhoneToolTip(44, nullptr);
  if (repaint)
    NotifyRepaint(m_hMainWindow, false);
}

// The tooltip text comes from the "<section>:ToolTip" setting of the button's info row, plus an
// optional suffix. Buttons 47 and 48 never get one. A zero-size area, a hidden button or unset
// text clears the tooltip instead.
void CQorSIPUI::SetPhoneToolTip(uint32_t id, const char *suffix) {
  if (id == 47 || id == 48)
    return;
  CQorButton *b = GetButton(id);
  const TQorButtonInfo *row = QorFindButtonInfo(id);
  if (!b || !row || !m_hToolTipWindow)
    return;
  CVsString text = QorGetIniString((std::string(row->section) + ":ToolTip").c_str(), "");
  const CQorRectangle &area = b->GetArea();
  if (area.width == 0 && area.height == 0)
    text = "";
  if (b->IsVisible() && !text.IsEmpty())
    b->SetToolTip(text, suffix ? CVsString(suffix) : CVsString());
  else
    b->SetToolTip(CVsString(), CVsString());
}

void CQorSIPUI::ShowSMSButton(uint32_t id, bool show) {
  // Only ids 58 to 62 are handled; any other id is ignored.
  if (id < 58 || id > 62)
    return;
  CQorButton *b = GetButton(id);
  if (!b)
    return;
  if (b->IsVisible() != show) {
    b->SetVisible(show);
    b->Repaint(true);
  }
  SetPhoneToolTip(id, nullptr);
}

// The status text is replaced even when the key has no setting, leaving it empty.
void CQorSIPUI::SetStatusMessage(const char *key) { m_sStatusText = QorGetIniString(key, ""); }

CVsString CQorSIPUI::QorGetFriendlyStringNameForNATMode(int32_t mode) {
  // Modes outside 0 to 14 give empty text, and NotifyNATMode then shows an empty status line.
  if (mode < 0 || mode > 14)
    return CVsString();
  return QorGetIniString(kNATKeys[mode], "");
}

// The number the program was started with goes out once: the module clears
// it when it hands it out. Not before the provider's settings are in, since
// they may move the phone's SIP onto the relay, which a call already up would
// not follow; and never while the phone closes.
void CQorSIPUI::DialCommandLineNumber() {
  // NotifyRegister calls here on the first registration and NotifyProviderSettingsIn when the
  // settings arrive, so whichever of the two comes last does the dialling.
  if (m_bShuttingDown || m_bClosing || !m_bRegisteredOnce)
    return;
  // The module is asked only while no number is held. Because it clears the number when handing it
  // out, m_sCommandLineNumber keeps it across the wait.
  if (m_sCommandLineNumber.IsEmpty()) {
    if (IQorProgram *module = QorGetProgram())
      m_sCommandLineNumber = module->GetCommandLinePhoneNumberAndClearIt();
    if (m_sCommandLineNumber.IsEmpty())
      return;
  }
  if (!m_bProviderSettingsIn) {
    if (!m_bToldNumberWaits)
      fprintf(stderr, "fenwa: the number from the command line waits for the provider's settings\n");
    // The waiting notice is printed at most once, since nothing here resets m_bToldNumberWaits.
    m_bToldNumberWaits = true;
    return;
  }
  CVsString number = m_sCommandLineNumber;
  // The number is cleared before dialling, so a later call here finds nothing and asks the module
  // again.
  m_sCommandLineNumber = CVsString();
  fprintf(stderr, "fenwa: dialling the number from the command line\n");
  GrabUnusedLineAndPhoneThisNumber(number.SafeGetStr());
}

void CQorSIPUI::NotifyProviderSettingsIn(bool reloaded) {
  m_bProviderSettingsIn = true;
  // After a reload the engine finds its NAT situation again and reports its
  // registration anew; that report dials.
  if (reloaded)
    m_bRegisteredOnce = false;
  // Without a reload, and once a registration has been seen, this dials at once.
  DialCommandLineNumber();
}

HRESULT CQorSIPUI::NotifyRegister(IQorSIPUI::ERegistration result) {
  if (m_bShuttingDown)
    return S_OK;
  if (result == IQorSIPUI::eRegistered) {
    m_bRegisteredOnce = true;
    DialCommandLineNumber();
  }
  // Results outside 1 to 5 change nothing and skip the repaint. While closing, results 1 and 2
  // show the logout texts instead.
  switch (result) {
  case 1: SetStatusMessage(m_bClosing ? "ui_messages:LogoutNotRegistered" : "ui_messages:NotRegistered"); break;
  case 2: SetStatusMessage(m_bClosing ? "ui_messages:LogoutRegistered" : "ui_messages:Registered"); break;
  case 3:
    // An account that is there but incomplete says what it lacks.
    if (m_sAccountProblem.IsEmpty())
      SetStatusMessage("ui_messages:RegisterFailedNoProxy");
    else
      m_sStatusText = m_sAccountProblem;
    break;
  case 4: SetStatusMessage("ui_messages:RegisterFailedError"); break;
  case 5: SetStatusMessage("ui_messages:RegisterFailedTimeout"); break;
  default: return S_OK;
  }
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyRegisterForProxyID(uint32_t account, IQorSIPUI::ERegistration result) {
  if (m_bShuttingDown)
    return S_OK;
  // m_registered lists only accounts now registered, and a registration reported while closing
  // counts as logged out. Result 3 and unlisted results leave the entry as it is.
  if (result == 2) {
    if (m_bClosing)
      m_registered.erase(account);
    else
      m_registered[account] = true;
  } else if (result == 1 || result == 4 || result == 5) {
    m_registered.erase(account);
  }
  return S_OK;
}

HRESULT CQorSIPUI::NotifyNamesUnresolvedForProxyID(uint32_t account, bool unresolved) {
  if (m_bShuttingDown)
    return S_OK;
  // An account appears in m_namesUnresolved only while its latest report is unresolved; a resolved
  // report removes it.
  if (unresolved)
    m_namesUnresolved[account] = true;
  else
    m_namesUnresolved.erase(account);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyCorvix(IQorSIPProtocol::ECorvixConnect state) {
  if (m_bShuttingDown)
    return S_OK;
  if (state == 1)
    SetStatusMessage("ui_messages:ConnectingCorvix");
  else if (state == 2)
    SetStatusMessage("ui_messages:ConnectedCorvix");
  else if (state == 0) {
    // State 0 empties the status line only if it still shows one of the two texts set here, so a
    // later message from another source stays. Unlisted states return without a repaint.
    if (m_sStatusText == QorGetIniString("ui_messages:ConnectingCorvix", "") ||
        m_sStatusText == QorGetIniString("ui_messages:ConnectedCorvix", ""))
      m_sStatusText = "";
  } else {
    return S_OK;
  }
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyNATMode(bool discovering, IQorSIPProtocol::ENATMode mode) {
  // While closing, NAT reports are ignored so the logout texts stay on the status line.
  if (m_bShuttingDown || m_bClosing)
    return S_OK;
  if (discovering) {
    SetStatusMessage("ui_messages:DiscoveringNAT");
  } else {
    m_sStatusText = QorGetFriendlyStringNameForNATMode(mode);
    NotifyProvisioningDialogNATMode(mode);
  }
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyAudioState(IQorSIPProtocol::ESIPAudioState state) {
  if (m_bShuttingDown)
    return S_OK;
  // The wizard hears every report, repeats included, before the change check.
  ATWizNotifyAudioState(state);
  bool changed = state != m_nLastAudioState;
  m_nLastAudioState = state;
  // A problem state sets its text on every report. State 0 sets its text only when new, so a
  // repeated all-clear does not overwrite a later status. Example: 2 then 2 sets it twice; 0 after
  // 2 sets it once; 0 after 0 sets nothing.
  if (state >= 0 && state <= 6 && (state != 0 || changed))
    SetStatusMessage(kAudioKeys[state]);
  // A problem's text is what the status line was just given.
  m_sAudioProblem = state > 0 && state <= 6 ? m_sStatusText : CVsString();
  // Diagnostics get one entry per change of state, not per report.
  if (changed)
    NotifyAddDiagnosticInformation((std::string(m_sStatusText.SafeGetStr()) + "\r\n\r\n").c_str());
  NotifyRepaint(m_hMainWindow, false);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyLevels(uint32_t speaker, uint32_t microphone) {
  // Levels are dropped unless both meters exist, and then the tuning wizard does not hear them
  // either.
  if (m_bShuttingDown || !m_pMeters[0] || !m_pMeters[1])
    return S_OK;
  ATWizNotifyLevels(speaker, microphone);
  SetMeterLevels(speaker, microphone);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyEnableConferencing(bool on) {
  if (m_bShuttingDown)
    return S_OK;
  // Turning conferencing on or off clears every line's membership; NotifyEnableConferencingForLine
  // adds lines back. Turning it on moves focus to kNoLine, which IsFocusLineInConference counts as
  // the conference.
  m_bConference = on;
  if (CQorButton *b = GetButton(20))
    b->SetDown(on, false);
  for (auto &l : m_lines)
    l.second->inConference = false;
  SetLineInFocus(on ? kNoLine : m_nFocusLine);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyEnableConferencingForLine(uint32_t line, bool on) {
  if (m_bShuttingDown || !m_bConference)
    return S_OK;
  TLineInfo *record = GetLineByID(line, true, false);
  if (!record)
    return S_OK;
  record->inConference = on;
  // Focus goes to kNoLine when a line joins or the conference is already shown. Otherwise the
  // current focus is refreshed.
  SetLineInFocus(on || IsFocusLineInConference() ? kNoLine : m_nFocusLine);
  return S_OK;
}

HRESULT CQorSIPUI::NotifySecureMode(uint32_t line, IQorSIPProtocol::ESecureMode mode, const char *text,
                                    const char *) {
  if (m_bShuttingDown)
    return S_OK;
  TLineInfo *record = GetLineByID(line, false, false);
  // SetLineInFocus shows modes 0 to 2 on the secure button. For any non-zero mode
  // ComposeDisplayTexts uses secureText as the caller text.
  record->secureMode = uint32_t(mode);
  record->secureText = text ? text : "";
  SetLineInFocus(m_nFocusLine);
  return S_OK;
}

HRESULT CQorSIPUI::NotifyMWIInformation(uint32_t, uint32_t newMessages, uint32_t, bool waiting,
                                        uint32_t urgentNew, uint32_t) {
  // Only the waiting flag and the counts of new and urgent new messages are used.
  if (!m_bShuttingDown)
    SetMessageWaitingLamp(waiting, newMessages, urgentNew);
  return S_OK;
}

void CQorSIPUI::SetMessageWaitingLamp(bool waiting, uint32_t newMessages, uint32_t urgentNew) {
  CQorButton *mwi = GetButton(63);
  if (!mwi)
    return;
  // The server's "waiting" lights the lamp, with or without counts; "not
  // waiting" puts it out again.
  if (mwi->IsVisible() != waiting) {
    mwi->SetVisible(waiting);
    mwi->Repaint(true);
  }
  std::string suffix;
  // Example: waiting, 3 new and 1 urgent gives " -- 3 new messages (including 1 new urgent
  // message)". One new and none urgent gives " -- 1 new message". Not waiting gives an empty
  // suffix.
  if (waiting && (newMessages || urgentNew)) {
    suffix = " -- " + std::to_string(newMessages) + " new message" + (newMessages == 1 ? "" : "s");
    if (urgentNew)
      suffix += " (including " + std::to_string(urgentNew) + " new urgent message" + (urgentNew > 1 ? "s" : "") + ")";
  }
  SetPhoneToolTip(63, suffix.c_str());
  // No tooltip window shows the counts here: the display does, as far as
  // its line holds them (the new messages, without the urgent ones).
  CVsString counts;
  if (waiting && newMessages)
    counts = (std::to_string(newMessages) + " new message" + (newMessages == 1 ? "" : "s")).c_str();
  // ComposeDisplayTexts shows m_sMessageCounts in the caller area when no caller is shown. The
  // repaint happens only when the text changes.
  if (counts != m_sMessageCounts) {
    m_sMessageCounts = counts;
    NotifyRepaint(m_hMainWindow, false);
  }
}

void CQorSIPUI::TraceDrawnTexts(const TDisplayTexts &texts) {
  // The variable is read once per process: any non-empty value not starting with '0' turns tracing
  // on, and changing it later has no effect.
  static const bool on = [] {
    const char *v = getenv("FENWA_TRACE_DISPLAY");
    return v && *v && *v != '0';
  }();
  if (!on)
    return;
  CQorButton *mwi = GetButton(63);
  std::string line = std::string("message=\"") + texts.message.SafeGetStr() + "\" digits=\"" +
                     texts.digits.SafeGetStr() + "\" timer=\"" + texts.timer.SafeGetStr() + "\" caller=\"" +
                     texts.callerPrefix.SafeGetStr() + texts.caller.SafeGetStr() + "\" mwi=" +
                     (mwi && mwi->IsVisible() ? "1" : "0");
  // Only a changed composed line is printed, so repaints with the same texts log nothing.
  if (m_sLastTrace == line.c_str())
    return;
  m_sLastTrace = line.c_str();
  fprintf(stderr, "fenwa: display %s\n", line.c_str());
}

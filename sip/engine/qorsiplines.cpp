// The line state machine: the one function that changes a line's state and
// tells every component, hang-up, closing and deletion of line records, the
// focus with hold and resume, conferencing and the per-line requests that
// only go on to the media engine.
#include "settings/qorcodectable.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "sip/engine/qorsiplinehelpers.h"

#include <algorithm>

namespace {

const uint64_t kClosedRecordKeepMs = 60000;

}  // namespace

// ---- helpers shared by the line code ----

TQorLinesState &QorLinesState(CQorSIPProtocol *engine) {
  // Creates the shared per-engine line state on first use, so every helper below works on the same
  // deferred-command queue and report depth; after any call it exists.
  if (!engine->m_pLinesState)
    engine->m_pLinesState = std::make_shared<TQorLinesState>();
  return *static_cast<TQorLinesState *>(engine->m_pLinesState.get());
}

void QorGiveCommand(CQorSIPProtocol *engine, const CVsString &callId, const CQorSIPCommand &command) {
  TQorLinesState &state = QorLinesState(engine);
  // While a transaction report is running (depth above zero), the command is queued instead of
  // run, so no command re-enters a call in the middle of its report; QorRunDeferredCommands runs
  // it later by Call-ID.
  if (state.nReportDepth > 0) {
    state.listDeferred.push_back({callId, command});
    return;
  }
  // The call is looked up by Call-ID when the command runs; a call that is gone by then is skipped
  // without error.
  CQorSIPCall *call = engine->GetCallFromCallID(callId);
  if (call)
    call->DoCommand(command);
}

void QorRunDeferredCommands(CQorSIPProtocol *engine) {
  TQorLinesState &state = QorLinesState(engine);
  // Called from inside a report it does nothing; the queue drains once the depth is back at zero.
  if (state.nReportDepth > 0)
    return;
  // Commands given by these commands' own reports join the back of the queue
  // and run in this same loop, each outside any report.
  size_t budget = 64;
  // At most 64 commands run per drain, and any left over stay queued for the next one, so commands
  // that keep queueing more cannot loop forever. Example: with 70 queued, 6 remain afterwards.
  while (!state.listDeferred.empty() && budget--) {
    // Copied out before popping, because DoCommand may push new entries onto this same list.
    TQorLinesState::TDeferred d = state.listDeferred.front();
    state.listDeferred.pop_front();
    CQorSIPCall *call = engine->GetCallFromCallID(d.cCallID);
    if (call)
      call->DoCommand(d.tCommand);
  }
}

// Copies the current line pointers, so callers can change states, close, renumber or destroy
// records while walking without depending on a list position.
std::vector<TQorLine *> QorLineSnapshot(CQorSIPProtocol *engine) {
  std::vector<TQorLine *> lines;
  for (TVsStrick_VS_POS pos = engine->GetLines().GetHeadPosition(); pos;
       pos = engine->GetLines().GetNextPosition(pos))
    lines.push_back(engine->GetLines().GetValueAt(pos));
  return lines;
}

// Linear search for a pointer taken from an earlier snapshot. It tells whether the record still
// exists before it is touched again.
bool QorLineAlive(CQorSIPProtocol *engine, TQorLine *line) {
  for (TVsStrick_VS_POS pos = engine->GetLines().GetHeadPosition(); pos;
       pos = engine->GetLines().GetNextPosition(pos))
    if (engine->GetLines().GetValueAt(pos) == line)
      return true;
  return false;
}

CQorSIPRequest *QorFindUnansweredInvite(CQorSIPCall *call) {
  if (!call)
    return nullptr;
  // Walks from the newest request back, so the most recent matching INVITE is the one answered.
  for (TVsStrick_VS_POS pos = call->m_listRequests.GetTailPosition(); pos;) {
    CQorSIPRequest *r = call->m_listRequests.GetPrev(pos);
    // Only an incoming INVITE qualifies, and only if it has no final answer, is not marked glare
    // or tag mismatch, and has not yet been given a command.
    if (r->IsIncomingRequest() && r->m_eMethod == CQorSIPMessage::eInvite && !r->IsFinalState() &&
        !r->m_bGlare && !r->m_bTagMismatch && r->m_tCommand.m_dwKind == CQorSIPCommand::eNone)
      return r;
  }
  return nullptr;
}

bool QorAnswerIncomingInvite(CQorSIPProtocol *engine, CQorSIPCall *call, DWORD status) {
  CQorSIPRequest *request = QorFindUnansweredInvite(call);
  if (!request)
    return false;
  // Stamps the status and its standard reason phrase on the request and marks it rejected. The
  // call is marked closing so that it ends once the answer is sent.
  request->m_dwStatus = status;
  request->m_cReason = QorGetStatusCodeMessage(status);
  request->m_tCommand.m_dwKind = CQorSIPCommand::eReject;
  call->m_bClosing = true;
  request->ResendMessage();
  call->NotifyAboutRequest(request);
  // The answer leaves now unless a transaction is reporting (then on the tick).
  if (QorLinesState(engine).nReportDepth == 0)
    call->Tick(VsGetClockTick(), false);
  return true;
}

// Reads the key from the ini settings under "ui_messages:". A missing key gives empty text.
// Example: "HungUp" reads "ui_messages:HungUp".
CVsString QorUIText(const char *key) {
  CVsString k("ui_messages:");
  k += key;
  return QorGetIniString(k, "");
}

void QorLineMessage(CQorSIPProtocol *engine, TQorLine *line, int kind, const CVsString &text) {
  // Nothing is shown for a null line, for a line that is already closing, or when there is no UI.
  if (engine->GetSIPUI() && line && !line->m_bClosing)
    engine->GetSIPUI()->NotifyLineMessage(line->m_dwLine, static_cast<IQorSIPUI::ELineMessage>(kind), text);
}

CVsString QorStripSipScheme(const CVsString &text) {
  // The check ignores case: "SIP:bob@host" gives "bob@host". Text shorter than four characters is
  // returned unchanged.
  if (text.GetLength() >= 4 && text.Left(4).Compare("sip:", true) == 0)
    return text.Mid(4);
  return text;
}

void QorCallerIdentity(const CQorContact &party, CVsString &name, CVsString &uriText) {
  // Only user and host are copied, so port, parameters and headers never appear in the shown
  // identity.
  CQorSIPURL bare;
  bare.m_cUser = party.m_url.m_cUser;
  bare.m_cHost = party.m_url.m_cHost;
  uriText = bare.IsEmpty() ? CVsString() : QorStripSipScheme(bare.Print());
  name = party.m_cDisplayName;
  // With no display name, the bare URI text serves as the name.
  if (name.IsEmpty())
    name = uriText;
}

const BYTE *QorLineCodecFlags(CQorSIPProtocol *engine, TQorLine *line) {
  // A per-line table made by dial-prefix rules overrides the engine-wide enabled flags.
  if (line && line->m_pbyDialPrefixCodecs)
    return line->m_pbyDialPrefixCodecs;
  return engine->GetCodecEnabled();
}

// ---- the state machine ----

void CQorSIPProtocol::ChangeState(TLineInfo *info, ESIPConnectionState state) {
  // A closing record, or a repeat of the current state, is ignored. So each component hears a
  // state only once, and a closed line never changes state again.
  if (!info || info->m_bClosing || info->m_eState == state)
    return;
  info->m_eState = state;
  const DWORD line = info->m_dwLine;
  // Components are told in a fixed order: audio manager, active line count, UI, RTP manager. The
  // per-state media actions and commands come after that.
  if (m_pAudioManager) {
    m_pAudioManager->Start(line);
    m_pAudioManager->SetState(line, state);
  }
  if (m_pPellam)
    m_pPellam->NotifyLinesActive(m_mapLines.GetCount());
  if (m_pSIPUI) {
    // A call that replaces another one is answered without ringing.
    bool ring = state >= eIncomingStartingRTP && state <= eIncomingRinging && !IsForwardEnabled(info) && !m_bDND &&
                info->m_urlReplacesIn.IsEmpty();
    m_pSIPUI->NotifyLineState(line, info->m_dwProxyID, state, ring);
  }
  if (m_pRTPManager)
    m_pRTPManager->SetState(line, state);

  auto stopCodec = [&] {
    if (m_pCodecManager)
      m_pCodecManager->StopCodec(line);
  };
  auto stopRTP = [&] {
    if (m_pRTPManager)
      m_pRTPManager->StopRTP(line);
  };
  // Each state starts or stops media for the line and, where the state stands for a SIP action,
  // gives the dialog that command.
  switch (state) {
    case eIdle:
    case eDialTone:
    case eDialToneDigits:
    case eBusy:
    case eReorder:
      stopRTP();
      stopCodec();
      break;
    case eIncomingStartingRTP: case eDialingStartingRTP:
      // RTP ports are opened first; NotifyRTPReady then moves the line on to its ready state.
      if (m_pRTPManager)
        m_pRTPManager->StartRTP(line);
      stopCodec();
      break;
    case eIncomingRTPReady:
    case eIncomingRinging:
    case eDialingRTPReady:
    case eTrying:
    case eRinging:
    case eForwarding:
    case eQueued:
    case eCallOnHold:
      stopCodec();
      break;
    case eConnecting: {
      stopCodec();
      // Sends the first INVITE to the remote URI set by RequestCall, carrying Replaces when this
      // call takes over another dialog.
      CQorSIPCall *call = GetCallFromCallID(info->m_cCallID);
      if (call) {
        CQorSIPCommand c;
        c.m_dwKind = CQorSIPCommand::eInvite;
        c.m_urlTarget = call->m_tRemote.m_url;
        c.m_urlReplaces = info->m_urlReplacesOut;
        QorGiveCommand(this, info->m_cCallID, c);
      }
      break;
    }
    case eTryingSessionProgress: case eConnected: {
      // When a call was set up to replace another, the old line is hung up once the new one has
      // progress or an answer. The field is cleared first so this happens once.
      if (!info->m_cReplacedCallID.IsEmpty()) {
        TLineInfo *replaced = GetLineFromCallID(info->m_cReplacedCallID);
        info->m_cReplacedCallID = CVsString();
        if (replaced && replaced != info && !replaced->m_bClosing)
          RequestLineHangup(replaced->m_dwLine);
      }
      // The closing flag is checked again because hanging up the replaced line can lead back into
      // this code.
      if (m_pCodecManager && !info->m_bClosing) {
        DWORD param = 0;
        if (info->m_dwCodec >= 0) {
          CQorCodecTable table;
          // The parameter is indexed by table position, which is found from the internal codec
          // number. A position outside the line's codec count leaves the parameter at 0.
          DWORD i = table.GetCodecNumberFromInternalMagicNumber(static_cast<DWORD>(info->m_dwCodec));
          if (i < info->m_dwCodecCount)
            param = info->m_pdwCodecParam[i];
        }
        m_pCodecManager->StartCodec(line, static_cast<DWORD>(info->m_dwCodec), param, 0);
      }
      break;
    }
    case eAnswering:
      stopCodec();
      QorGiveCommand(this, info, CQorSIPCommand::eAnswer);
      break;
    case eReestablishing:
      stopCodec();
      QorGiveCommand(this, info, CQorSIPCommand::eReinvite);
      break;
    case ePlacingOnHold:
      stopCodec();
      QorGiveCommand(this, info, CQorSIPCommand::eHold);
      break;
    case eSendingToVoiceMail: {
      stopCodec();
      stopRTP();
      // Media stops first. The call is then redirected to the account's voice-mail server when
      // voice mail is enabled, otherwise to its forward-to target. With neither enabled, the line
      // is hung up.
      CQorProxyInfo *account = GetProxyInfo(info->m_dwProxyID, false);
      bool voiceMail = account && account->IsVoiceMailEnabled();
      bool forward = account && account->IsForwardToEnabled();
      if (voiceMail || forward) {
        CQorSIPCommand c;
        c.m_dwKind = CQorSIPCommand::eRedirect;
        c.m_urlRedirect = voiceMail ? account->GetVoiceMailServer() : account->GetForwardTo();
        QorGiveCommand(this, info->m_cCallID, c);
      } else {
        RequestLineHangup(line);
      }
      break;
    }
    case eIgnored: case eHangingUp:
      stopCodec();
      stopRTP();
      break;
    default:
      break;
  }
}

HRESULT CQorSIPProtocol::RequestLineHangup(uint32_t line) {
  // Without an audio manager, nothing is done and success is returned.
  if (!m_pAudioManager)
    return S_OK;
  TLineInfo *info = GetLineInfo(line);
  // For an unknown line the UI is still told it hung up, so its view stays in step.
  if (!info) {
    if (m_pSIPUI)
      m_pSIPUI->NotifyLineHungUp(line);
    return S_OK;
  }
  const IQorSIPProtocol::ESIPConnectionState s = info->m_eState;
  // States with no dialog yet, and eClosed, are cleaned at once. A line already ignored or hanging
  // up is left alone, so a second request does nothing.
  switch (s) {
    case eIdle:
    case eDialTone:
    case eDialToneDigits:
    case eDialingStartingRTP:
    case eDialingRTPReady:
    case eBusy:
    case eReorder:
    case eClosed:
      CleanInfo(info);
      return S_OK;
    case eIgnored: case eHangingUp:
      return S_OK;
    default:
      break;
  }
  // The call is fetched before the state change, which stops the line's media.
  CQorSIPCall *call = GetCallFromCallID(info->m_cCallID);
  ChangeState(info, eHangingUp);
  // An incoming call not yet answered is refused at once: busy when the
  // user hangs up, temporarily unavailable when it rang out.
  if ((s >= eIncomingStartingRTP && s <= eIncomingRinging) || s == eSendingToVoiceMail) {
    // A call that rang out to voice mail gets 480; one the user refused gets 486. If no unanswered
    // INVITE is found, the ordinary hang-up command below is given.
    if (call && QorAnswerIncomingInvite(this, call, s == eSendingToVoiceMail ? 480 : 486))
      return S_OK;
  }
  QorGiveCommand(this, info, CQorSIPCommand::eHangUp);
  return S_OK;
}

void CQorSIPProtocol::CleanInfo(TLineInfo *info) {
  // Runs once per record: the closing flag set below makes every later call return at once.
  if (!info || info->m_bClosing)
    return;
  const DWORD line = info->m_dwLine;
  info->m_eState = eClosed;
  if (m_pRTPManager)
    m_pRTPManager->StopRTP(line);
  if (line != kNoLine) {
    // When the focused line closes, no line has the focus.
    if (m_dwFocusLine == line) {
      m_dwFocusLine = kNoLine;
      if (m_pAudioManager)
        m_pAudioManager->Focus(kNoLine);
    }
    if (m_pSIPUI)
      m_pSIPUI->NotifyLineHungUp(line);
    if (m_pRTPManager)
      m_pRTPManager->NotifyLineHungUp(line);
    if (m_pCodecManager)
      m_pCodecManager->StopCodec(line);
    if (m_pAudioManager)
      m_pAudioManager->Stop(line);
    TLineInfo *entry = nullptr;
    // The old number is removed only if it still maps to this record.
    if (m_mapLines.Lookup(line, entry) && entry == info)
      m_mapLines.RemoveKey(line);
    // The record stays findable by Call-ID for late messages; its number is
    // free for new calls.
    while (m_mapLines.Find(m_dwNextClosedLine))
      ++m_dwNextClosedLine;
    info->m_dwLine = m_dwNextClosedLine++;
    m_mapLines.SetAt(info->m_dwLine, info);
  }
  // Transfer, consult and refer links are dropped, so later answers on other lines no longer act
  // on this one.
  info->m_cTransferFromCallID = CVsString();
  info->m_cConsultCallID = CVsString();
  info->m_listReferCallIDs.RemoveAll();
  info->m_bClosing = true;
  // Stamped for FixCallState, which destroys the record after kClosedRecordKeepMs.
  info->m_qwClosingTime = VsGetClockTick();
  info->m_bInConference = false;
  if (m_pPellam)
    m_pPellam->NotifyLinesActive(m_mapLines.GetCount());
}

void CQorSIPProtocol::DestroyInfo(TLineInfo *info) {
  if (!info)
    return;
  // An open record is cleaned first, so every component is told before the memory is freed.
  if (!info->m_bClosing)
    CleanInfo(info);
  TLineInfo *entry = nullptr;
  // Each map entry is removed only if it still points at this record, so a newer record with the
  // same Call-ID or number is kept.
  if (m_mapLinesByCallID.Lookup(info->m_cCallID, entry) && entry == info)
    m_mapLinesByCallID.RemoveKey(info->m_cCallID);
  if (info->m_dwLine != kNoLine && m_mapLines.Lookup(info->m_dwLine, entry) && entry == info)
    m_mapLines.RemoveKey(info->m_dwLine);
  delete info;
}

bool CQorSIPProtocol::IsFocusLineInConference() {
  if (!m_bConferencing)
    return false;
  // While conferencing, no focused line means the conference itself has the focus.
  if (m_dwFocusLine == kNoLine)
    return true;
  TLineInfo *focus = GetLineInfo(m_dwFocusLine);
  return focus && focus->m_bInConference;
}

bool CQorSIPProtocol::IsForwardEnabled(TLineInfo *info) { return info && IsForwardEnabled(info->m_dwProxyID); }

bool CQorSIPProtocol::IsForwardEnabled(DWORD account) {
  CQorProxyInfo *p = GetProxyInfo(account, true);
  return p && p->IsForwardToEnabled();
}

bool CQorSIPProtocol::IsForwardToVoiceMailEnabled(TLineInfo *info) {
  return info && IsForwardToVoiceMailEnabled(info->m_dwProxyID);
}

bool CQorSIPProtocol::IsForwardToVoiceMailEnabled(DWORD account) {
  CQorProxyInfo *p = GetProxyInfo(account, true);
  return p && p->IsVoiceMailEnabled();
}

void CQorSIPProtocol::FixCallState() {
  // Counts open lines already in the conference, and open lines in the range eReestablishing to
  // eCallOnHold that could join it.
  auto countConference = [&](DWORD &in, DWORD &candidates) {
    in = candidates = 0;
    for (TLineInfo *l : QorLineSnapshot(this)) {
      if (l->m_bClosing)
        continue;
      if (l->m_bInConference)
        ++in;
      else if (QorStateIn(l, eReestablishing, eCallOnHold))
        ++candidates;
    }
  };
  DWORD c = 0, k = 0;
  if (m_bConferencing) {
    countConference(c, k);
    // A conference with fewer than two members is switched off.
    if (c < 2)
      RequestEnableConferencing(false);
  }
  if (m_bAutoConference) {
    countConference(c, k);
    // Auto-conference starts one when more than one line could take part and at least one of them
    // is not in yet.
    if (c + k > 1 && k > 0)
      RequestEnableConferencing(true);
  }
  const uint64_t now = VsGetClockTick();
  // Changing a state may close, renumber or destroy other records: walk a
  // snapshot and skip records that went away meanwhile.
  for (TLineInfo *info : QorLineSnapshot(this)) {
    // Skips records that an earlier step of this loop destroyed or renumbered away.
    if (!QorLineAlive(this, info))
      continue;
    if (info->m_bClosing) {
      // Clock ticks are subtracted as unsigned values; a closed record is destroyed here once it
      // is older than the keep time.
      if (now - info->m_qwClosingTime >= kClosedRecordKeepMs)
        DestroyInfo(info);
      continue;
    }
    // A line whose RTP is ready starts ringing on this pass. With forwarding or do-not-disturb it
    // goes straight on to voice mail.
    if (info->m_eState == eIncomingRTPReady) {
      ChangeState(info, eIncomingRinging);
      if (IsForwardEnabled(info) || m_bDND) {
        QorLineMessage(this, info, 1, QorUIText("ForwardingToVoiceMail"));
        ChangeState(info, eSendingToVoiceMail);
      }
    }
    // Checked again, because sending to voice mail may have closed the line.
    if (!QorLineAlive(this, info) || info->m_bClosing)
      continue;
    // The focused line is answered when ringing and resumed when held. Other connected lines go on
    // hold unless they share the conference that has the focus; held members of that conference
    // are resumed.
    if (info->m_dwLine == m_dwFocusLine) {
      if (info->m_eState == eIncomingRinging)
        ChangeState(info, eAnswering);
      else if (info->m_eState == eCallOnHold)
        ChangeState(info, eReestablishing);
    } else if (info->m_eState == eConnected) {
      if (!(m_bConferencing && info->m_bInConference && IsFocusLineInConference()))
        ChangeState(info, ePlacingOnHold);
    } else if (info->m_eState == eCallOnHold) {
      if (m_bConferencing && info->m_bInConference && IsFocusLineInConference())
        ChangeState(info, eReestablishing);
    }
  }
}

HRESULT CQorSIPProtocol::RequestLineSelect(uint32_t line) {
  if (m_bStopped || !m_pAudioManager)
    return S_OK;
  // kNoLine clears the focus; line numbers above the total line count are ignored.
  if (line != kNoLine && line > m_dwTotalLinesIncludingHidden)
    return S_OK;
  if (line == m_dwFocusLine)
    return S_OK;
  TLineInfo *focus = m_dwFocusLine == kNoLine ? nullptr : GetLineInfo(m_dwFocusLine);
  // Leaving a line that had only dial tone, digits, busy or reorder hangs it up, since it holds no
  // call.
  if (focus && !focus->m_bClosing &&
      (QorStateIn(focus, eIdle, eDialToneDigits) || focus->m_eState == eBusy || focus->m_eState == eReorder))
    RequestLineHangup(focus->m_dwLine);
  // Selecting a line with no record opens one with dial tone.
  if (line != kNoLine && !GetLineInfo(line)) {
    TLineInfo *info = CreateLineInfo(line);
    if (info)
      ChangeState(info, eDialTone);
  }
  m_dwFocusLine = line;
  m_pAudioManager->Focus(line);
  // After the focus moves, the state pass holds or resumes lines to match.
  FixCallState();
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestDigitDialed(uint32_t line, bool digits) {
  TLineInfo *info = GetLineInfo(line);
  // Only lines still dialling switch between dial tone and digits.
  if (info && !info->m_bClosing && QorStateIn(info, eIdle, eDialToneDigits))
    ChangeState(info, digits ? eDialToneDigits : eDialTone);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestDTMF(uint32_t line, ESIPDTMFTones tone, bool playLocally, bool doNotSend) {
  if (!m_pAudioManager)
    return S_OK;
  TLineInfo *info = GetLineInfo(line);
  if (!info || info->m_bClosing)
    return S_OK;
  if (playLocally)
    m_pAudioManager->PlayTone(line, tone, info->m_bTelephoneEvent);
  // Tones go to the peer only on a connected call and when sending is not suppressed. Without
  // telephone-event, the tone is also passed to the audio manager's RecordTone, and the RTP
  // manager is asked in both cases.
  if (info->m_eState == eConnected && !doNotSend) {
    if (!info->m_bTelephoneEvent)
      m_pAudioManager->RecordTone(line, tone);
    if (m_pRTPManager)
      m_pRTPManager->RequestDTMF(line, tone);
  }
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestMute(bool mute) {
  if (m_pAudioManager)
    m_pAudioManager->RequestMute(mute);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestTalkPushed(bool pushed) {
  if (m_pAudioManager)
    m_pAudioManager->RequestTalkPushed(pushed);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestSpeakerVolumeLevel(uint32_t level) {
  if (m_pAudioManager)
    m_pAudioManager->RequestSpeakerVolumeLevel(level);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestMicrophoneVolumeLevel(uint32_t level) {
  if (m_pAudioManager)
    m_pAudioManager->RequestMicrophoneVolumeLevel(level);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestSilenceDetectionLevel(uint32_t level) {
  if (m_pAudioManager)
    m_pAudioManager->RequestSilenceDetectionLevel(level);
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyAudioState(ESIPAudioState state) {
  if (m_pSIPUI)
    m_pSIPUI->NotifyAudioState(state);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestEnableConferencing(bool enable) {
  auto switchOff = [&] {
    if (m_pSIPUI)
      m_pSIPUI->NotifyEnableConferencing(false);
    if (m_pAudioManager)
      m_pAudioManager->RequestEnableConferencing(false);
    m_bConferencing = false;
  };
  // Without a UI or an audio manager, conferencing is always switched off.
  if (!m_pSIPUI || !m_pAudioManager) {
    switchOff();
    return S_OK;
  }
  if (!enable) {
    // Switching off clears the membership flag on every record, closed ones included.
    for (TLineInfo *l : QorLineSnapshot(this))
      l->m_bInConference = false;
    switchOff();
    return S_OK;
  }
  DWORD c = 0, k = 0;
  for (TLineInfo *l : QorLineSnapshot(this)) {
    if (l->m_bClosing)
      continue;
    if (l->m_bInConference)
      ++c;
    else if (QorStateIn(l, eReestablishing, eCallOnHold))
      ++k;
  }
  // Same rule as auto-conference: more than one participant, with at least one newcomer. Example:
  // one member and one held line (c=1, k=1) start it; two members and no held lines (c=2, k=0) do
  // not.
  bool starts = c + k > 1 && k > 0;
  if (starts) {
    // The focus moves to the conference as a whole.
    m_dwFocusLine = kNoLine;
    m_pSIPUI->NotifyEnableConferencing(true);
    m_pAudioManager->RequestEnableConferencing(true);
  } else {
    // A running conference with several members and no newcomers stays as it is.
    if (c > 1 && m_bConferencing)
      return S_OK;
    TLineInfo *focus = m_dwFocusLine == kNoLine ? nullptr : GetLineInfo(m_dwFocusLine);
    // Otherwise, if a conference line has the focus, it loses it before the conference is
    // dissolved.
    if (focus && focus->m_bInConference)
      m_dwFocusLine = kNoLine;
  }
  for (TLineInfo *l : QorLineSnapshot(this)) {
    // Only open lines in the range eReestablishing to eCallOnHold can be members; every other
    // record is taken out.
    if (l->m_bClosing || !QorStateIn(l, eReestablishing, eCallOnHold)) {
      l->m_bInConference = false;
      continue;
    }
    l->m_bInConference = starts;
    if (starts) {
      m_pSIPUI->NotifyEnableConferencingForLine(l->m_dwLine, true);
      m_pAudioManager->RequestEnableConferencingForLine(l->m_dwLine, true);
    }
  }
  if (starts) {
    m_bConferencing = true;
    return S_OK;
  }
  // Reached only when no conference starts.
  switchOff();
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestDND(bool enable) {
  m_bDND = enable;
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestAutoAnswer(bool enable) {
  m_bAutoAnswer = enable;
  // Re-runs the state pass so the new setting applies to the current lines at once.
  FixCallState();
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestAutoConference(bool enable) {
  m_bAutoConference = enable;
  FixCallState();
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestSecureLine(uint32_t line, bool) {
  // Reports no secure mode, whatever was requested.
  if (m_pSIPUI)
    m_pSIPUI->NotifySecureMode(line, IQorSIPProtocol::eSecureModeNone, "", nullptr);
  return S_OK;
}

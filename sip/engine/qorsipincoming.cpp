// What the engine does when a transaction of one of its calls reports: new
// incoming calls (line, ringing, answering, forwarding, refusing), the
// peer's end of a call, being transferred by REFER, REFER progress and
// message-waiting NOTIFYs; and the ring timers of incoming lines.
#include "settings/qorcodectable.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "sip/engine/qorsiplinehelpers.h"
#include "sip/message/sipmessagesummary.h"
#include "sip/message/sipsdp.h"

#include <string>

namespace {

// The Call-ID named by a Replaces value.
CVsString ReplacesCallID(const CQorSIPURL &replaces) {
  CQorSIPURL bare(replaces);
  bare.RemoveAllParams();
  bare.RemoveAllHeaders();
  return QorStripSipScheme(bare.Print());
}

// RFC 3891: Replaces names a dialog by Call-ID and both tags, seen from this
// side (to-tag = our tag, from-tag = the peer's); only a confirmed dialog or
// an early one the phone started may be replaced.
bool ReplacesMatches(CQorSIPProtocol *engine, const CQorSIPURL &replaces) {
  CVsString callId = ReplacesCallID(replaces);
  CVsString toTag = replaces.GetParam("to-tag");
  CVsString fromTag = replaces.GetParam("from-tag");
  if (callId.IsEmpty() || toTag.IsEmpty() || fromTag.IsEmpty())
    return false;
  TQorLine *line = engine->GetLineFromCallID(callId);
  CQorSIPCall *call = engine->GetCallFromCallID(callId);
  if (!line || !call || line->m_bClosing || call->m_bEnded)
    return false;
  if (toTag.Compare(call->m_tLocal.m_cTag) != 0 || fromTag.Compare(call->m_tRemote.m_cTag) != 0)
    return false;
  return QorStateIn(line, IQorSIPProtocol::eReestablishing, IQorSIPProtocol::eCallOnHold) ||
         QorStateIn(line, IQorSIPProtocol::eConnecting, IQorSIPProtocol::eQueued);
}

// An offer with media but no codec in common.
bool OfferHasNoCommonCodec(CQorSIPProtocol *engine, const CVsString &body) {
  if (body.IsEmpty())
    return false;
  CQorCodecTable table;
  const DWORD n = std::min(table.GetTotalCodecs(), engine->GetCodecCount());
  std::vector<TSdpCodec> rows;
  for (DWORD i = 0; i < n; ++i) {
    TSdpCodec r;
    r.dwInternal = table.GetCodecInternalMagicNumber(i);
    r.dwPayload = table.GetCodecMagicNumber(i);
    r.cRTPMap = static_cast<const char *>(table.GetCodecRTPMap(i));
    r.dwOrder = table.GetCodecOrder(i);
    r.bAllowed = engine->GetCodecEnabled()[i] != 0;
    rows.push_back(r);
  }
  TSdpPeer peer = QorSdpRead(std::string(body, body.GetLength()), rows, engine->GetDTMFForceSendInBand());
  return peer.bHasAddress && peer.bHasMedia && peer.nChosen < 0;
}

// Message waiting is taken only from the account's proxies: those the call
// and the account's registration use. Unlike IsAccountProxyAddress it asks
// the addresses the calls really send to (looked-up list, settled registrar).
bool MWISourceAllowed(CQorSIPProtocol *engine, const CQorSIPRequest *request) {
  CQorSIPCall *call = request->m_pCall;
  const CVsIPAddress &source = request->m_tPeerAddress;
  if (!call || source.IsAddressEmpty())
    return false;
  // In the phone's own subscription the server may send from anywhere: the
  // dialog's Call-ID and tag are known to it alone.
  if (call->IsSubscription() && !request->m_bTagMismatch && engine->GetMessageSummaryOwner(call->m_cCallID))
    return true;
  if (CQorSIPProtocol::HostInList(call->m_listProxies, source))
    return true;
  CQorSIPProtocol::TRegistrationInfo *reg = engine->GetRegistrationInfo(call->m_dwProxyID);
  if (reg) {
    CQorSIPCall *regCall = engine->GetCallFromCallID(reg->m_cCallID);
    if (regCall && (CQorSIPProtocol::SameHost(regCall->m_tTarget, source) ||
                    CQorSIPProtocol::HostInList(regCall->m_listProxies, source)))
      return true;
  }
  return false;
}

// The in-dialog request carries the dialog's own tags.
bool TagsMatch(const CQorSIPRequest *request) {
  const CQorSIPCall *call = request->m_pCall;
  if (!call || request->m_bTagMismatch || request->m_bGlare)
    return false;
  if (request->m_tLocal.m_cTag.IsEmpty() || request->m_tRemote.m_cTag.IsEmpty())
    return false;
  return request->m_tLocal.m_cTag.Compare(call->m_tLocal.m_cTag) == 0 &&
         request->m_tRemote.m_cTag.Compare(call->m_tRemote.m_cTag) == 0;
}

void SendReferFailure(CQorSIPProtocol *engine, const CVsString &callId, DWORD status) {
  CQorSIPCommand c;
  c.m_dwKind = CQorSIPCommand::eNotify;
  c.m_cEvent = "refer";
  c.m_cSubscriptionState = "terminated";
  c.m_cSubscriptionReason = "noresource";
  CVsString body("SIP/2.0 ");
  body += CVsString(static_cast<unsigned int>(status));
  body += " ";
  body += QorGetStatusCodeMessage(status);
  body += "\r\n\r\n";
  c.m_cBody = body;
  QorGiveCommand(engine, callId, c);
}

// The server INVITE of a line that was answered 2xx and acknowledged.
const CQorSIPRequest *AcknowledgedAnswer(CQorSIPCall *call, bool &gaveUp) {
  gaveUp = false;
  if (!call)
    return nullptr;
  for (TVsStrick_VS_POS pos = call->m_listRequests.GetTailPosition(); pos;) {
    CQorSIPRequest *r = call->m_listRequests.GetPrev(pos);
    if (r->IsIncomingRequest() && r->m_eMethod == CQorSIPMessage::eInvite && !r->m_bGlare &&
        !r->m_bTagMismatch && r->m_dwStatus >= 200 && r->m_dwStatus <= 299) {
      if (r->GaveUpWithoutAck()) {
        gaveUp = true;
        return nullptr;
      }
      return r->IsDone() ? r : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

void CQorSIPProtocol::NotifyAboutInvite(const CQorSIPRequest *request) {
  CQorReportScope scope(this);
  if (request->IsOutgoingRequest()) {
    QorHandleOwnInviteAnswer(this, request);
    return;
  }
  CQorSIPCall *call = request->m_pCall;
  if (!call || request->m_bGlare || request->m_bTagMismatch)
    return;
  TLineInfo *info = GetLineFromCallID(call->m_cCallID);
  CVsString name, uriText;
  QorCallerIdentity(request->m_tRemote, name, uriText);
  if (!info) {
    // A new incoming call, presented while its INVITE is unanswered.
    if (request->IsFinalState() || call->m_bEnded || request->m_tCommand.m_dwKind != CQorSIPCommand::eNone)
      return;
    const CQorSIPURL &replaces = request->m_tCommand.m_urlReplaces;
    if (!replaces.IsEmpty() && !ReplacesMatches(this, replaces)) {
      QorAnswerIncomingInvite(this, call, 481);
      return;
    }
    if (OfferHasNoCommonCodec(this, request->m_cBodyText)) {
      QorAnswerIncomingInvite(this, call, 488);
      return;
    }
    DWORD line = FindFreeLineID(false);
    if (!line)
      line = FindFreeLineID(true);
    if (!line) {
      QorAnswerIncomingInvite(this, call, 486);
      return;
    }
    info = CreateLineInfo(line);
    if (!info) {
      QorAnswerIncomingInvite(this, call, 486);
      return;
    }
    // The record takes the call's Call-ID in place of the one it was made with.
    TLineInfo *entry = nullptr;
    if (m_mapLinesByCallID.Lookup(info->m_cCallID, entry) && entry == info)
      m_mapLinesByCallID.RemoveKey(info->m_cCallID);
    info->m_cCallID = call->m_cCallID;
    m_mapLinesByCallID.SetAt(info->m_cCallID, info);
    info->m_dwProxyID = call->m_dwProxyID;
    info->m_urlReplacesIn = replaces;
    ChangeState(info, eIncomingStartingRTP);
    ParseSDPData(info, request->m_cBodyText);
    if (m_pAudioManager)
      m_pAudioManager->RequestForceLastWasVoice(info->m_dwLine, true);
    if (m_pSIPUI)
      m_pSIPUI->NotifyLineCallerID(info->m_dwLine, name, uriText, call->m_cCallID);
    return;
  }
  if (info->m_bClosing || info->m_eState == eBusy || info->m_eState == eReorder)
    return;
  const DWORD status = request->m_dwStatus;
  if (status >= 100 && status <= 199) {
    if (!QorStateIn(info, eSendingToVoiceMail, eClosed) && m_pSIPUI)
      m_pSIPUI->NotifyLineCallerID(info->m_dwLine, name, uriText, call->m_cCallID);
    return;
  }
  if (!request->IsFinalState())
    return;
  const bool ok = status >= 200 && status <= 299;
  if (QorStateIn(info, eSendingToVoiceMail, eClosed) || status == 487) {
    if (!ok) {
      QorLineMessage(this, info, 4, QorUIText("HungUp"));
      CleanInfo(info);
    }
    return;
  }
  if (ok) {
    const bool answering = info->m_eState == eIncomingRinging || info->m_eState == eAnswering;
    if (request->GaveUpWithoutAck())
      return;  // the dialog is being ended with a BYE
    // The answered call is up only once the ACK came.
    if (answering && !request->IsDone())
      return;
    if (m_pSIPUI)
      m_pSIPUI->NotifyLineCallerID(info->m_dwLine, name, uriText, call->m_cCallID);
    ParseSDPData(info, request->m_cBodyText);
    if (answering)
      ChangeState(info, eConnected);
    return;
  }
  ChangeState(info, eReorder);
  CVsString text = QorUIText("CallFailed");
  text += CVsString(static_cast<unsigned int>(status));
  text += " ";
  text += request->m_cReason;
  QorLineMessage(this, info, 7, text);
}

void CQorSIPProtocol::NotifyAboutBye(const CQorSIPRequest *request) {
  CQorReportScope scope(this);
  if (!request->IsFinalState() || !request->m_pCall)
    return;
  if (request->IsIncomingRequest() && !TagsMatch(request))
    return;
  TLineInfo *info = GetLineFromCallID(request->m_pCall->m_cCallID);
  if (!info || info->m_bClosing || info->m_eState == eBusy || info->m_eState == eReorder)
    return;
  QorLineMessage(this, info, 4, QorUIText("HungUp"));
  // An Also header (transfer by BYE) is not followed: a peer must not make
  // the phone dial a number of its choosing.
  CleanInfo(info);
}

void CQorSIPProtocol::NotifyAboutRefer(const CQorSIPRequest *request) {
  CQorReportScope scope(this);
  if (request->IsOutgoingRequest()) {
    QorHandleOwnReferEnd(this, request);
    return;
  }
  CQorSIPCall *call = request->m_pCall;
  if (!call || request->m_dwStatus < 200 || request->m_dwStatus > 299 || !TagsMatch(request))
    return;
  TLineInfo *from = GetLineFromCallID(call->m_cCallID);
  if (!from || from->m_bClosing || !QorStateIn(from, eReestablishing, eCallOnHold))
    return;
  CQorSIPURL referTo = request->m_tCommand.m_urlReferTo;
  if (referTo.IsEmpty()) {
    SendReferFailure(this, call->m_cCallID, 400);
    return;
  }
  DWORD line = FindFreeLineID(false);
  if (!line)
    line = FindFreeLineID(true);
  if (!line) {
    SendReferFailure(this, call->m_cCallID, 503);
    return;
  }
  CVsString replaces = QorURIUnescape(referTo.GetHeader("Replaces"));
  CQorSIPURL target(referTo);
  target.RemoveAllHeaders();
  target.RemoveParam("method");
  const DWORD account = from->m_dwProxyID;
  const CVsString fromCallId = from->m_cCallID;
  RequestLineSelect(line);
  if (m_pSIPUI)
    m_pSIPUI->NotifyRequestLineSelect(line, false);
  RequestCall(line, target.Print(), account, replaces);
  TLineInfo *placed = GetLineInfo(line);
  if (!placed || placed->m_bClosing || placed->m_eState != eDialingStartingRTP) {
    SendReferFailure(this, fromCallId, 503);
    return;
  }
  placed->m_cTransferFromCallID = fromCallId;
  placed->m_listReferCallIDs.AddTail(fromCallId);
}

DWORD CQorSIPProtocol::GetReferAnswer(const CQorSIPRequest *request, bool toTagged) {
  // A transfer is taken only from the peer of a call in progress. A REFER
  // outside any dialog is refused (403: the phone dials for no stranger),
  // one naming a dialog the phone does not have gets 481, and one in a
  // dialog whose line is not in a call is declined (603), so the referrer
  // is not left waiting for NOTIFYs that never come.
  if (request->m_tCommand.m_urlReferTo.IsEmpty())
    return 400;
  if (!toTagged)
    return 403;
  const CQorSIPCall *call = request->m_pCall;
  if (!call || !TagsMatch(request))
    return 481;
  TLineInfo *from = GetLineFromCallID(call->m_cCallID);
  if (!from)
    return 481;
  if (from->m_bClosing || !QorStateIn(from, eReestablishing, eCallOnHold))
    return 603;
  return 202;
}

void CQorSIPProtocol::NotifyAboutNotify(const CQorSIPRequest *request) {
  CQorReportScope scope(this);
  if (!request->IsIncomingRequest() || !request->m_pCall)
    return;
  CQorSIPCall *call = request->m_pCall;
  NoteSubscriptionState(request);
  if (request->m_bMessageSummary) {
    if (!MWISourceAllowed(this, request))
      return;
    TQorMessageSummary summary;
    const CVsString &body = request->m_cBodyText;
    // The lamp follows Messages-Waiting; the counts are optional.
    if (QorParseMessageSummary(body, static_cast<size_t>(body.GetLength()), summary) && m_pSIPUI)
      m_pSIPUI->NotifyMWIInformation(call->m_dwProxyID, summary.dwNew, summary.dwOld, summary.bWaiting,
                                     summary.dwUrgentNew, summary.dwUrgentOld);
    return;
  }
  // REFER progress: only a NOTIFY of the refer event inside the dialog.
  CVsString event = request->m_tCommand.m_cEvent;
  int semi = event.Find(';');
  if (semi >= 0)
    event = event.Left(semi);
  while (!event.IsEmpty() && (event.GetAt(event.GetLength() - 1) == ' ' || event.GetAt(event.GetLength() - 1) == '\t'))
    event = event.Left(event.GetLength() - 1);
  if (event.Compare("refer", true) != 0 || !TagsMatch(request))
    return;
  TLineInfo *info = GetLineFromCallID(call->m_cCallID);
  if (!info || info->m_bClosing)
    return;
  QorHandleReferProgress(this, info, request->m_cBodyText);
}

void CQorSIPProtocol::NotifyAboutMessage(const CQorSIPRequest *) {}

HRESULT CQorSIPProtocol::RequestIgnore(uint32_t line) {
  TLineInfo *info = GetLineInfo(line);
  if (!info || info->m_bClosing || !QorStateIn(info, eIncomingStartingRTP, eIncomingRinging))
    return S_OK;
  QorLineMessage(this, info, 3, QorUIText("ForwardingIncomingCall"));
  ChangeState(info, eIgnored);
  CQorSIPCall *call = GetCallFromCallID(info->m_cCallID);
  if (!call || !QorAnswerIncomingInvite(this, call, 486))
    QorGiveCommand(this, info, CQorSIPCommand::eReject);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestSendToVoiceMail(uint32_t line) {
  TLineInfo *info = GetLineInfo(line);
  if (!info || info->m_bClosing || !QorStateIn(info, eIncomingStartingRTP, eIncomingRinging))
    return S_OK;
  QorLineMessage(this, info, 1, QorUIText("ForwardingIncomingCall"));
  ChangeState(info, eSendingToVoiceMail);
  return S_OK;
}

void CQorSIPProtocol::CheckRingTimers(uint64_t now) {
  QorRunDeferredCommands(this);
  for (TLineInfo *info : QorLineSnapshot(this)) {
    if (!QorLineAlive(this, info) || info->m_bClosing)
      continue;
    const IQorSIPProtocol::ESIPConnectionState s = info->m_eState;
    if (s == eAnswering) {
      // Up once the 200 was acknowledged, also when the ACK was not reported.
      bool gaveUp = false;
      const CQorSIPRequest *answer = AcknowledgedAnswer(GetCallFromCallID(info->m_cCallID), gaveUp);
      if (answer) {
        ParseSDPData(info, answer->m_cBodyText);
        ChangeState(info, eConnected);
      }
      continue;
    }
    if (s == eHangingUp && !GetCallFromCallID(info->m_cCallID)) {
      CleanInfo(info);  // nothing more can end it
      continue;
    }
    if (s != eIncomingRinging)
      continue;
    const uint64_t t0 = info->m_qwCreated;
    const bool autoDue = m_bAutoAnswer && now > t0 + m_dwAutoAnswerMs;
    bool forwardDue = false;
    if (!autoDue)
      forwardDue = IsForwardToVoiceMailEnabled(info) ? now > t0 + m_dwForwardToVoiceMailMs
                                                     : now > t0 + m_dwStopRingingMs;
    if (!info->m_urlReplacesIn.IsEmpty()) {
      CVsString replacedId = ReplacesCallID(info->m_urlReplacesIn);
      info->m_urlReplacesIn.Empty();
      TLineInfo *replaced = GetLineFromCallID(replacedId);
      if (replaced && replaced != info && !replaced->m_bClosing) {
        info->m_cReplacedCallID = replacedId;
        bool select = replaced->m_dwLine == m_dwFocusLine ||
                      (m_dwFocusLine == kNoLine && replaced->m_bInConference && m_bAutoConference);
        if (select) {
          DWORD line = info->m_dwLine;
          RequestLineSelect(line);
          if (m_pSIPUI)
            m_pSIPUI->NotifyRequestLineSelect(line, false);
        } else {
          ChangeState(info, eAnswering);
          FixCallState();
        }
      }
      continue;
    }
    if (forwardDue) {
      QorLineMessage(this, info, 1, QorUIText("ForwardingIncomingCall"));
      ChangeState(info, eSendingToVoiceMail);
      continue;
    }
    if (autoDue) {
      if (m_dwFocusLine != kNoLine) {
        if (m_bAutoConference) {
          ChangeState(info, eAnswering);
          FixCallState();
        }
      } else if (m_bAutoConference) {
        ChangeState(info, eAnswering);
        FixCallState();
      } else {
        DWORD line = info->m_dwLine;
        RequestLineSelect(line);
        if (m_pSIPUI)
          m_pSIPUI->NotifyRequestLineSelect(line, false);
      }
    }
  }
}

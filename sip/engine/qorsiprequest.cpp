// One SIP transaction: client (request, retransmission, answers, ACK, CANCEL,
// digest challenge, redirect) or server (answer, repeated final answer).
#include "sip/engine/qorsipprotocol.h"

#include "foundation/vssystem.h"

#include <cstdio>

namespace {

// Tells whether a status code is a success answer, 200 through 299. Callers use it for final
// answers, and also for answers that arrive after the request already has its final status.
bool Is2xx(DWORD s) { return s >= 200 && s <= 299; }
// Tells whether a status code is a redirect, 300 through 399. It decides whether a Contact becomes
// m_tRedirect rather than m_tRemoteTarget, and whether HandleRedirect runs.
bool Is3xx(DWORD s) { return s >= 300 && s <= 399; }

// Whether a Contact of a REGISTER answer is this phone's own binding.
bool SameBinding(const CQorSIPURL &a, const CQorSIPURL &b) {
  // The user must match exactly and the host must match with the case flag set. A port that is
  // left out counts as 5060, so "sip:a@h" and "sip:a@h:5060" are the same binding.
  if (a.m_cUser.Compare(b.m_cUser) != 0 || a.m_cHost.Compare(b.m_cHost, true) != 0)
    return false;
  CVsString pa = a.m_cPort.GetLength() ? a.m_cPort : CVsString("5060");
  CVsString pb = b.m_cPort.GetLength() ? b.m_cPort : CVsString("5060");
  return pa.Compare(pb) == 0;
}

// Parses a string of plain decimal digits. Empty text, or any character that is not a digit, gives
// 0. A value that would not fit saturates to 0xFFFFFFFF instead of wrapping.
DWORD ParseDecimal(const CVsString &text) {
  DWORD value = 0;
  const char *p = text;
  for (int i = 0; i < text.GetLength(); ++i) {
    if (p[i] < '0' || p[i] > '9')
      return 0;
    // This is checked before each multiply. With "4294967296", the value reaches 429496729 before
    // the last digit, which is above the limit, so the result is 0xFFFFFFFF and not a wrapped
    // small number.
    if (value > 429496728u)
      return 0xFFFFFFFFu;
    value = value * 10 + DWORD(p[i] - '0');
  }
  return value;
}

}  // namespace

// The call is kept as given and is not owned. Tick, sending and answering all reach the protocol
// through m_pCall->m_pProtocol.
CQorSIPRequest::CQorSIPRequest(CQorSIPCall *call) : m_pCall(call) { Init(); }

CQorSIPRequest::~CQorSIPRequest() {}

// Puts the transaction back to a fresh client INVITE with no status and no send time. It also
// makes new branches for the request and for the ACK of a 2xx, so a reused object never repeats an
// old branch.
void CQorSIPRequest::Init() {
  m_dwCSeq = 0;
  m_dwRole = eClient;
  m_eMethod = CQorSIPMessage::eInvite;
  m_dwStatus = 0;
  m_bMessageSummary = false;
  m_qwLastSent = 0;
  m_qwResendInterval = 0;
  m_qwLastActivity = 0;
  m_bWWWAuthenticate = m_bProxyAuthenticate = false;
  m_dwNonceCount = 0;
  m_cBranch = MakeBranch();
  m_cAckBranch = MakeBranch();
  m_bDone = false;
  m_bCancelReplyPending = false;
  m_bSent2xx = false;
  m_bGlare = false;
  m_bTagMismatch = false;
  m_bHold = false;
  m_bSentAuthorization = m_bSentProxyAuthorization = false;
  m_bGaveUpWithoutAck = false;
  m_bRegisterBound = false;
  m_dwGrantedExpires = 0;
}

// Empties every list and party of the transaction, then runs Init. After this the object also has
// fresh branches and no record of a sent 2xx.
void CQorSIPRequest::Destroy() {
  m_tRemote.Empty();
  m_tLocal.Empty();
  m_listVias.RemoveAll();
  m_listRouteSet.RemoveAll();
  m_tRemoteTarget.Empty();
  m_tRedirect.Empty();
  m_cBodyText.InternalClean();
  m_tCommand.Destroy();
  m_listCancelVias.RemoveAll();
  m_tFinalTo.Empty();
  m_listForks.clear();
  Init();
}

// A branch is the magic prefix "z9hG4bK" followed by a new GUID in hex. Each call gives a
// different value, so each transaction or ACK of a 2xx gets its own branch.
CVsString CQorSIPRequest::MakeBranch() {
  _GUID g;
  VsCreateGUID(g);
  CVsString branch("z9hG4bK");
  branch += VsGuidToHex(g, false);
  return branch;
}

// The retransmission interval starts at the protocol's resend time, or 500 ms when there is no
// protocol, and doubles on each later send: 500, 1000, 2000 ms.
void CQorSIPRequest::SentMessage(uint64_t now) {
  m_qwLastSent = now;
  DWORD t1 = m_pCall && m_pCall->m_pProtocol ? m_pCall->m_pProtocol->GetResendMs() : 500;
  m_qwResendInterval = m_qwResendInterval ? m_qwResendInterval * 2 : t1;
}

// The time-out counts from the latest send. A hang-up uses the BYE time-out, and anything else
// uses the general one. Nothing times out before the first send.
bool CQorSIPRequest::HasTimedOut(uint64_t now, bool hangUp) const {
  CQorSIPProtocol *e = m_pCall->m_pProtocol;
  return HasBeenSentOnce() && now > m_qwLastSent + (hangUp ? e->GetTimeOutByeMs() : e->GetTimeOutMs());
}

// Used for a non-INVITE request that has a provisional answer: the transaction ends 408 when no
// final answer comes within this time after the latest send.
bool CQorSIPRequest::HasTimedOutProvisionalReply(uint64_t now) const {
  return HasBeenSentOnce() && now > m_qwLastSent + m_pCall->m_pProtocol->GetTimeOutProvisionalMs();
}

// Before the first send the answer is always yes. Later the interval from SentMessage applies, or
// the protocol's resend time if none is set yet.
bool CQorSIPRequest::HasTimePeriodElapsed(uint64_t now) const {
  if (!HasBeenSentOnce())
    return true;
  uint64_t interval = m_qwResendInterval ? m_qwResendInterval : m_pCall->m_pProtocol->GetResendMs();
  // Polled every 250 ms: a send due within half a tick goes out on this
  // tick, so retransmissions do not drift a tick later at every step.
  return now + 125 >= m_qwLastSent + interval;
}

// Sets the final status locally, stamps the moment as a send so NeedsTick can see the end, and
// hands the result to the call. It is used for time-outs and for local 487 answers.
void CQorSIPRequest::ReportFinal(DWORD status, uint64_t now) {
  m_dwStatus = status;
  SentMessage(now);
  m_pCall->NotifyAboutRequest(this);
}

// ---- Tick ----------------------------------------------------------------------

bool CQorSIPRequest::NeedsTick() const {
  // A pending BYE of an extra fork, or a provisional transaction of a closing call, keeps the tick
  // running, whatever the transaction's own state.
  if (HasPendingForkBye() || (m_pCall->m_bClosing && IsProvisional()))
    return true;
  if (IsIncomingRequest()) {
    if (m_dwStatus == 0)
      return true;  // its answer is still to be given
    if (m_eMethod == CQorSIPMessage::eInvite && IsFinalState())
      return !m_bDone;  // repeated until the ACK comes
    return !HasBeenSentOnce();
  }
  if (IsFinalState())
    return !HasBeenSentOnce();  // the ACK, or the moment of the end
  return true;
}

// One poll of the transaction. It moves through these stages in order: fork BYEs, the abort of a
// closing call, server answers, the ACK or end stamp of a final client request, a CANCEL, the
// first send or a time-out, and then a provisional answer.
void CQorSIPRequest::Tick(uint64_t now) {
  CQorSIPCall *call = m_pCall;
  if (!m_listForks.empty())
    TickForks(now);
  // While the call closes, a transaction with only a provisional answer gets 5000 ms, counted from
  // the first tick that sees the close. After that it ends 408 with no reason text.
  if (call->m_bClosing && IsProvisional()) {
    if (!call->m_qwProvisionalAbort)
      call->m_qwProvisionalAbort = now;
    if (now > call->m_qwProvisionalAbort + 5000) {
      call->m_qwProvisionalAbort = 0;
      m_cReason.InternalClean();
      ReportFinal(408, now);
      return;
    }
  }
  if (IsIncomingRequest()) {
    if (m_dwStatus == 0)
      return;
    // A final answer to an incoming INVITE is repeated on the doubling schedule until the ACK sets
    // m_bDone, or until the general time-out gives up.
    if (m_eMethod == CQorSIPMessage::eInvite && IsFinalState()) {
      if (m_bDone)
        return;
      if (HasTimedOut(now, false)) {
        m_bDone = true;
        // A 2xx whose ACK never came leaves the peer in a dialog it
        // considers broken: end it with a BYE, which also ends the line.
        if (Is2xx(m_dwStatus) && !m_bGaveUpWithoutAck) {
          m_bGaveUpWithoutAck = true;
          CQorSIPCommand bye;
          bye.m_dwKind = CQorSIPCommand::eHangUp;
          call->DoCommand(bye);
        }
        return;
      }
      // Each repeat of the final answer goes out only when HasTimePeriodElapsed says the doubled
      // interval is up.
      if (HasTimePeriodElapsed(now))
        SendResponseMessage();
      return;
    }
    if (!HasBeenSentOnce())
      SendResponseMessage();
    return;
  }
  // For a client INVITE with a final answer, the ACK goes out once. Any other final client request
  // only records the time of its end, once.
  if (IsFinalState()) {
    if (m_eMethod == CQorSIPMessage::eInvite) {
      if (!HasBeenSentOnce())
        SendRequestMessage();
    } else if (!m_qwLastSent) {
      m_qwLastSent = now;
    }
    return;
  }
  // A hang-up selects the BYE time-out, both for the first-send check below and for later
  // retransmissions.
  bool hangUp = m_tCommand.m_dwKind == CQorSIPCommand::eHangUp;
  // A transaction whose INVITE is being cancelled sends the CANCEL on the resend schedule while
  // the INVITE is still provisional. It gives up with 408 after the BYE time-out.
  if (m_dwRole == eClientCancelling) {
    // Never sent (it waited for its destination's name): nothing to cancel.
    if (!HasBeenSentOnce() && m_dwStatus == 0) {
      m_cReason.InternalClean();
      ReportFinal(487, now);
      return;
    }
    if (HasTimedOut(now, true)) {
      ReportFinal(408, now);
      return;
    }
    if (IsProvisional()) {
      if (HasTimePeriodElapsed(now))
        SendRequestMessage();
    } else if (!m_qwLastSent) {
      m_qwLastSent = now;
    }
    return;
  }
  if (m_dwStatus == 0) {
    if (!HasBeenSentOnce()) {
      // AwaitDestination returns 1 while the destination is still being resolved, so nothing is
      // sent yet. It returns any other nonzero value as a final status to report, and 0 to go
      // ahead.
      DWORD wait = call->AwaitDestination(this);
      if (wait == 1)
        return;
      if (wait) {
        m_cReason.InternalClean();
        ReportFinal(wait, now);
        return;
      }
    }
    // On a time-out with no fixed target, the head proxy is dropped. If another proxy is left, the
    // request starts over to it; otherwise the proxy list is looked up again and the request ends
    // 408.
    if (HasTimedOut(now, hangUp)) {
      // A REGISTER always clears its fixed target here, so a time-out moves it on to the next
      // proxy in m_listProxies.
      if (m_eMethod == CQorSIPMessage::eRegister)
        call->m_tTarget.Empty();
      if (call->m_tTarget.IsAddressEmpty() && call->m_listProxies.GetCount()) {
        call->m_listProxies.RemoveHead();
        if (call->m_listProxies.GetCount()) {
          ResendMessage();
          SendRequestMessage();
          return;
        }
        call->LookupProxies();
      }
      ReportFinal(408, now);
      return;
    }
    if (HasTimePeriodElapsed(now))
      SendRequestMessage();
    return;
  }
  // Provisional answer.
  if (m_eMethod == CQorSIPMessage::eInvite)
    return;
  if (!m_qwLastSent)
    m_qwLastSent = now;
  CQorSIPProtocol *e = call->m_pProtocol;
  // After a provisional answer, a non-INVITE request is resent only when both the doubled interval
  // and the quiet time since the last received message have passed. Otherwise it ends 408 once the
  // provisional time-out expires.
  if (HasTimePeriodElapsed(now) && now > m_qwLastActivity + e->GetWaitResendAfterProvisionalMs())
    SendRequestMessage();
  else if (HasTimedOutProvisionalReply(now))
    ReportFinal(408, now);
}

// ---- Sending ---------------------------------------------------------------------

void CQorSIPRequest::SendRequestMessage() {
  // Builds and sends one message in a fixed order: choose the method, then the route, headers and
  // credentials, then remember the request and send it. It returns without sending if there is no
  // account or protocol, or if the route is not ready yet.
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  if (call->m_dwProxyID == CQorSIPProtocol::kNoAccount || !e)
    return;
  uint64_t now = VsGetClockTick();
  TSendPlan plan = PlanMethod();
  if (!PlanRoute(plan))
    return;
  CQorSIPMessage message(plan.m_eMethod, plan.m_url);
  WriteDialogHeaders(message, plan);
  WriteMethodHeaders(message, plan);
  WriteCredentials(message, plan);
  RememberSentRequest(plan);
  // The first Contact of the REGISTER is kept so that TakeRegisterBinding can find this phone's
  // own binding in the answer.
  if (m_eMethod == CQorSIPMessage::eRegister && message.m_listContacts.GetCount())
    m_urlSentContact = message.m_listContacts.GetHead()->m_url;
  e->SendSIPPacket(plan.m_tDestination, message);
  SentMessage(now);
}

// A client INVITE with a final status sends an ACK instead. The ACK of a 2xx is flagged, because
// it uses its own branch and the INVITE's credentials. The cancelling role sends CANCEL.
CQorSIPRequest::TSendPlan CQorSIPRequest::PlanMethod() const {
  TSendPlan plan;
  plan.m_eMethod = m_eMethod;
  if (m_eMethod == CQorSIPMessage::eInvite && IsFinalState()) {
    plan.m_eMethod = CQorSIPMessage::eAck;
    plan.m_bAck = true;
    plan.m_bAckOf2xx = Is2xx(m_dwStatus);
  } else if (m_dwRole == eClientCancelling) {
    plan.m_eMethod = CQorSIPMessage::eCancel;
  }
  return plan;
}

// Works out the request URI, the Route list and the destination. It returns false when nothing may
// be sent on this tick.
bool CQorSIPRequest::PlanRoute(TSendPlan &plan) {
  // An ACK of a non-2xx answer and a CANCEL repeat the request as it was
  // sent: its URI, Route, branch and destination.
  bool repeat = (plan.m_eMethod == CQorSIPMessage::eCancel || (plan.m_bAck && !plan.m_bAckOf2xx)) &&
                !m_urlSentRequest.IsEmpty();
  if (repeat) {
    plan.m_url = m_urlSentRequest;
    plan.m_listRoutes = m_listSentRoutes;
    plan.m_tDestination = m_tSentDestination;
    return !plan.m_url.IsEmpty();
  }
  bool strict = false;
  // A first route without "lr" means strict routing. That route becomes the request URI, and the
  // remote target moves to the end of the Route list in its place.
  if (m_listRouteSet.GetCount()) {
    const CQorContact &first = m_listRouteSet.GetHead();
    strict = !first.m_url.HasParam("lr", true);
    plan.m_url = strict ? first.m_url : m_tRemoteTarget.m_url;
  } else {
    plan.m_url = m_tRemoteTarget.m_url;
  }
  if (plan.m_url.IsEmpty())
    plan.m_url = m_tRemote.m_url;
  if (plan.m_url.IsEmpty())
    return false;
  CQorSIPNameResolver::EState route = CQorSIPNameResolver::eResolved;
  plan.m_tDestination = m_pCall->m_pProtocol->GetRequestContactIPAddress(this, plan.m_eMethod, &route);
  // Not sent while the route's name is looked up, nor while it is unknown:
  // the tick tries again (a retransmission runs into its time-out).
  if (route == CQorSIPNameResolver::ePending ||
      (route == CQorSIPNameResolver::eFailed && m_listRouteSet.GetCount()))
    return false;
  // A REGISTER's request URI names only the registrar's domain, so the user and port are removed.
  if (m_eMethod == CQorSIPMessage::eRegister) {
    plan.m_url.RemoveComponent(CQorSIPURL::eUser);
    plan.m_url.RemoveComponent(CQorSIPURL::ePort);
    plan.m_url.m_bPortGiven = false;
  }
  // Any maddr parameter is cleared from the request URI in every case.
  plan.m_url.SetComponent(CQorSIPURL::eMaddr, CVsString());
  if (m_listRouteSet.GetCount()) {
    plan.m_listRoutes = m_listRouteSet;
    if (strict) {
      plan.m_listRoutes.RemoveHead();
      if (!m_tRemoteTarget.m_url.IsEmpty())
        plan.m_listRoutes.AddTail(m_tRemoteTarget);
    }
  }
  return !plan.m_url.IsEmpty();
}

void CQorSIPRequest::WriteDialogHeaders(CQorSIPMessage &message, const TSendPlan &plan) const {
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  CQorSIPMessage::EMethod method = plan.m_eMethod;
  message.m_bCompact = e->GetUseCompactSIPMessages();
  // The Via names this phone as seen from the destination, with rport when the protocol asks for
  // it. The ACK of a 2xx uses the separate ACK branch.
  CQorSIPURL via = e->GetSelfContact(call->m_dwProxyID, e->GetSIPMessagesUseRPort(), plan.m_tDestination);
  via.RemoveComponent(CQorSIPURL::eUser);
  via.SetParam("branch", plan.m_bAckOf2xx ? m_cAckBranch : m_cBranch, false);
  message.AddVia(via);
  message.m_bMaxForwards = true;
  message.m_dwMaxForwards = 70;
  if (method == CQorSIPMessage::eInvite && m_tCommand.m_dwKind == CQorSIPCommand::eInvite &&
      !m_tCommand.m_urlReplaces.IsEmpty())
    message.m_urlReplaces = m_tCommand.m_urlReplaces;
  // The Contact is built for the same destination, with its port always written.
  CQorSIPURL contactURL = e->GetSelfContact(call->m_dwProxyID, false, plan.m_tDestination);
  contactURL.m_bPortGiven = true;
  if (method == CQorSIPMessage::eRegister) {
    CQorContact contact;
    contact.m_url = contactURL;
    contact.m_cDisplayName = e->GetDisplayName(call->m_dwProxyID);
    contact.m_bQuotedName = true;
    contact.m_bBrackets = true;
    message.AddContact(contact);
    // The binding of a path the phone left goes in the same request, so the
    // registrar stops sending calls where nobody listens any more.
    const CQorSIPURL &stale = m_tCommand.m_urlRemoveBinding;
    // The old binding is removed in the same request by sending it with expires 0. It is left out
    // when it equals the new Contact, so the same binding is never both added and removed.
    if (!stale.IsEmpty() && !SameBinding(stale, contactURL)) {
      CQorContact old;
      old.m_url = stale;
      old.m_bBrackets = true;
      old.m_bExpires = true;
      old.m_dwExpires = 0;
      message.AddContact(old);
    }
  } else if (method != CQorSIPMessage::eMessage) {
    message.AddContact(contactURL);
  }
  if (plan.m_listRoutes.GetCount())
    message.SetRoutes(plan.m_listRoutes);
  CQorContact to = m_tRemote, from = m_tLocal;
  // A REGISTER's To and From have their ports stripped. An ACK takes the To of the final answer,
  // so that it carries the tag that answer set.
  if (method == CQorSIPMessage::eRegister) {
    to.StripPort();
    from.StripPort();
  } else if (plan.m_bAck && !m_tFinalTo.m_url.IsEmpty()) {
    to = m_tFinalTo;
  }
  message.SetTo(to);
  message.SetFrom(from);
  message.m_cCallID = call->m_cCallID;
  message.m_dwCSeq = m_dwCSeq;
  message.m_eCSeqMethod = method;
  message.m_cCSeqMethod = QorMethodAsString(method);
}

// Adds the headers each method needs. REGISTER and SUBSCRIBE always write Expires, so 0 reaches
// the server, which is how an unregister or an unsubscribe is sent. REFER and NOTIFY write it only
// when it is nonzero.
void CQorSIPRequest::WriteMethodHeaders(CQorSIPMessage &message, const TSendPlan &plan) {
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  // Expires only when the command gives one (REGISTER always writes it).
  auto writeExpires = [&] {
    if (m_tCommand.m_dwExpires) {
      message.m_bExpires = true;
      message.m_dwExpires = m_tCommand.m_dwExpires;
    }
  };
  switch (plan.m_eMethod) {
    case CQorSIPMessage::eRegister:
      message.m_bExpires = true;
      message.m_dwExpires = m_tCommand.m_dwExpires;
      break;
    case CQorSIPMessage::eInvite:
      call->WriteSDP(message, m_tCommand.m_dwKind == CQorSIPCommand::eHold, plan.m_tDestination);
      break;
    case CQorSIPMessage::eBye:
      if (!m_tCommand.m_urlAlso.IsEmpty())
        message.m_cAlso = m_tCommand.m_urlAlso.Print();
      break;
    case CQorSIPMessage::eRefer:
      if (!m_tCommand.m_urlReferTo.IsEmpty()) {
        CQorContact referTo;
        referTo.m_url = m_tCommand.m_urlReferTo;
        // The Refer-To URI gets method=INVITE, so the other side places a call to it.
        referTo.m_url.SetParam("method", "INVITE", false);
        referTo.m_bBrackets = true;
        message.SetReferTo(referTo);
        message.SetReferredBy(e->GetSelfFrom(call->m_dwProxyID));
      }
      writeExpires();
      break;
    case CQorSIPMessage::eSubscribe:
      message.m_cEvent = m_tCommand.m_cEvent;
      // Always an Expires: 0 is how a subscription ends.
      message.m_bExpires = true;
      message.m_dwExpires = m_tCommand.m_dwExpires;
      if (m_tCommand.m_cEvent.Compare("message-summary", true) == 0)
        message.m_cAccept = "application/simple-message-summary";
      break;
    case CQorSIPMessage::eNotify:
      if (m_tCommand.m_cBody.GetLength()) {
        message.m_cBody = m_tCommand.m_cBody;
        message.m_bContentSipfrag = true;
      }
      message.m_cEvent = m_tCommand.m_cEvent;
      // The expires text of the subscription state is passed both as text and as a number parsed
      // by ParseDecimal. Non-numeric text gives 0, and an oversized value gives 0xFFFFFFFF.
      if (m_tCommand.m_cSubscriptionState.GetLength())
        message.SetSubscriptionState(true, m_tCommand.m_cSubscriptionState,
                                     ParseDecimal(m_tCommand.m_cSubscriptionExpires),
                                     m_tCommand.m_cSubscriptionExpires, m_tCommand.m_cSubscriptionReason, 0,
                                     CVsString());
      writeExpires();
      break;
    case CQorSIPMessage::eMessage:
      if (m_tCommand.m_pBody && m_tCommand.m_dwBodyLength) {
        message.SetMessageBody(m_tCommand.m_pBody, m_tCommand.m_dwBodyLength);
        message.m_bContentSMS = true;
      }
      break;
    default: break;
  }
}

// Credentials are written only after a challenge has been taken into this request. The nonce count
// is fetched from the protocol once per request for the nonce, and reused on every retransmission.
void CQorSIPRequest::WriteCredentials(CQorSIPMessage &message, const TSendPlan &plan) {
  if (plan.m_eMethod == CQorSIPMessage::eAck) {
    // The ACK of a 2xx carries the INVITE's credentials, for proxies that
    // authenticate it.
    if (plan.m_bAckOf2xx)
      CopySentCredentials(message);
    return;
  }
  if (!m_bWWWAuthenticate && !m_bProxyAuthenticate)
    return;
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  if (!m_dwNonceCount)
    m_dwNonceCount = e->GetNextNonceCount(m_cNonce);
  CQorSIPChallenge challenge;
  challenge.m_bWWWAuthenticate = m_bWWWAuthenticate;
  challenge.m_bProxyAuthenticate = m_bProxyAuthenticate;
  challenge.m_cRealm = m_cRealm;
  challenge.m_cNonce = m_cNonce;
  challenge.m_cOpaque = m_cOpaque;
  challenge.m_cQop = m_cQop;
  challenge.m_cAlgorithm = m_cAlgorithm;
  QorWriteCredentials(message, challenge, m_dwNonceCount, e->GetAuthorizationUsername(call->m_dwProxyID),
                      e->GetPassword(call->m_dwProxyID));
  // Only an INVITE keeps its sent credentials. The ACK of its 2xx copies them through
  // CopySentCredentials.
  if (plan.m_eMethod == CQorSIPMessage::eInvite) {
    m_bSentAuthorization = message.m_bAuthorization;
    m_bSentProxyAuthorization = message.m_bProxyAuthorization;
    m_tSentCredentials = message;
  }
}

// Copies each Authorization or Proxy-Authorization field from the stored INVITE into the ACK, but
// only for the kinds the INVITE actually carried.
void CQorSIPRequest::CopySentCredentials(CQorSIPMessage &ack) const {
  const CQorSIPMessage &sent = m_tSentCredentials;
  if (m_bSentAuthorization) {
    ack.m_bAuthorization = true;
    ack.m_cAuthUsername = sent.m_cAuthUsername;
    ack.m_cAuthRealm = sent.m_cAuthRealm;
    ack.m_cAuthNonce = sent.m_cAuthNonce;
    ack.m_cAuthURI = sent.m_cAuthURI;
    ack.m_cAuthResponse = sent.m_cAuthResponse;
    ack.m_cAuthAlgorithm = sent.m_cAuthAlgorithm;
    ack.m_cAuthOpaque = sent.m_cAuthOpaque;
    ack.m_cAuthQop = sent.m_cAuthQop;
    ack.m_cAuthCNonce = sent.m_cAuthCNonce;
    ack.m_cAuthNC = sent.m_cAuthNC;
  }
  if (m_bSentProxyAuthorization) {
    ack.m_bProxyAuthorization = true;
    ack.m_cProxyAuthUsername = sent.m_cProxyAuthUsername;
    ack.m_cProxyAuthRealm = sent.m_cProxyAuthRealm;
    ack.m_cProxyAuthNonce = sent.m_cProxyAuthNonce;
    ack.m_cProxyAuthURI = sent.m_cProxyAuthURI;
    ack.m_cProxyAuthResponse = sent.m_cProxyAuthResponse;
    ack.m_cProxyAuthAlgorithm = sent.m_cProxyAuthAlgorithm;
    ack.m_cProxyAuthOpaque = sent.m_cProxyAuthOpaque;
    ack.m_cProxyAuthQop = sent.m_cProxyAuthQop;
    ack.m_cProxyAuthCNonce = sent.m_cProxyAuthCNonce;
    ack.m_cProxyAuthNC = sent.m_cProxyAuthNC;
  }
}

// ACK and CANCEL do not overwrite the stored request. This way a later CANCEL, or the ACK of a
// non-2xx, still reuses the URI, routes and destination of the original request.
void CQorSIPRequest::RememberSentRequest(const TSendPlan &plan) {
  if (plan.m_bAck || plan.m_eMethod == CQorSIPMessage::eCancel)
    return;
  m_urlSentRequest = plan.m_url;
  m_listSentRoutes = plan.m_listRoutes;
  m_tSentDestination = plan.m_tDestination;
}

// Sends the current answer of a server transaction. While a CANCEL is pending, each send of the
// 487 is followed at once by a 200 to the CANCEL, sent to the CANCEL's own Vias.
void CQorSIPRequest::SendResponseMessage() {
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  uint64_t now = VsGetClockTick();
  DWORD status = m_dwStatus;
  CQorSIPMessage::EMethod method = m_eMethod;
  bool cancelReply = false;
  // The first pass over 487 sends the INVITE's 487 and sets the pending flag. The recursive pass
  // below finds the flag set, clears it, and sends 200 with CSeq method CANCEL.
  if (status == 487) {
    if (!m_bCancelReplyPending) {
      m_bCancelReplyPending = true;
    } else {
      m_bCancelReplyPending = false;
      cancelReply = true;
      status = 200;
      method = CQorSIPMessage::eCancel;
    }
  }
  // A transaction with no call serves only to carry the Vias and the peer address, so that the
  // protocol can compute where the reply goes.
  CQorSIPRequest where(nullptr);
  where.m_listVias = cancelReply ? m_listCancelVias : m_listVias;
  where.m_tPeerAddress = m_tPeerAddress;
  CVsIPAddress destination = e->GetReplyContactIPAddress(&where);
  const bool invite2xx = method == CQorSIPMessage::eInvite && Is2xx(status);
  // A repeat of a 2xx to an INVITE resends the stored message, so the SDP and all headers stay
  // identical across retransmissions.
  if (invite2xx && m_bSent2xx) {
    CQorSIPMessage again = m_tSent2xx;
    e->SendSIPPacket(destination, again, m_bOldPath);
    SentMessage(now);
    return;
  }
  CQorSIPMessage message(status);
  message.m_bCompact = e->GetUseCompactSIPMessages();
  message.SetVias(cancelReply ? m_listCancelVias : m_listVias);
  if (m_listRouteSet.GetCount() && !cancelReply)
    message.SetRecordRoutes(m_listRouteSet);
  // A 3xx needs a redirect target in the command, or nothing is sent. Without an account, nothing
  // other than a 3xx is sent.
  if (Is3xx(status)) {
    if (m_tCommand.m_urlRedirect.IsEmpty())
      return;
    message.AddContact(m_tCommand.m_urlRedirect);
  } else if (call->m_dwProxyID == CQorSIPProtocol::kNoAccount) {
    return;
  } else if (method != CQorSIPMessage::eMessage) {
    CQorSIPURL contact = e->GetSelfContact(call->m_dwProxyID, false, destination);
    contact.m_bPortGiven = true;
    message.AddContact(contact);
  }
  message.SetFrom(m_tRemote);
  CQorContact to = m_tLocal;
  // A 100 Trying carries no To tag, so it does not create a dialog.
  if (status == 100)
    to.m_cTag.InternalClean();
  message.SetTo(to);
  message.m_cCallID = call->m_cCallID;
  message.m_dwCSeq = m_dwCSeq;
  message.m_eCSeqMethod = method;
  // A method the engine does not know is echoed in CSeq using its own text. The raw CSeq text is
  // kept in every answer except the 200 to a CANCEL.
  message.m_cCSeqMethod = method == CQorSIPMessage::eUnknownMethod ? m_cMethodText : QorMethodAsString(method);
  if (!cancelReply) {
    message.m_cRawCSeq = m_cRawCSeq;
    message.m_cRawCSeqPrinted = m_cRawCSeqPrinted;
  }
  if (status == 405 || (method == CQorSIPMessage::eOptions && Is2xx(status)))
    CQorSIPProtocol::SetCapabilities(message, method == CQorSIPMessage::eOptions);
  if (invite2xx) {
    call->WriteSDP(message, m_bHold, destination);
    m_tSent2xx = message;
    m_bSent2xx = true;
  }
  e->SendSIPPacket(destination, message, m_bOldPath);
  if (m_bCancelReplyPending && !cancelReply) {
    SendResponseMessage();
  }
  SentMessage(now);
}

// ---- Receiving --------------------------------------------------------------------

void CQorSIPRequest::HandleMessage(const CQorSIPMessage &message, const CVsIPAddress &source) {
  // The time of the last received message is what the provisional-answer resend rule in Tick waits
  // on.
  m_qwLastActivity = VsGetClockTick();
  if (IsIncomingRequest()) {
    if (message.m_bRequest)
      HandleIncomingRequestMessage(message, source);
  } else {
    HandleOutgoingResponseMessage(message, source);
  }
}

void CQorSIPRequest::HandleIncomingRequestMessage(const CQorSIPMessage &message, const CVsIPAddress &source) {
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  uint64_t now = VsGetClockTick();
  call->TakeTargetFromProxies(source);
  // An ACK counts only after a final answer has been given. The body of an ACK to a 2xx is handed
  // to the call as the late SDP answer.
  if (message.m_eMethod == CQorSIPMessage::eAck) {
    if (m_dwStatus == 0 || IsProvisional())
      return;
    m_bDone = true;
    if (Is2xx(m_dwStatus) && message.m_cBody.GetLength()) {
      m_cBodyText = message.m_cBody;
      call->NotifyAboutRequest(this);
    }
    return;
  }
  if (message.m_eMethod == CQorSIPMessage::eCancel) {
    // A CANCEL applies only to an INVITE that is not yet answered finally, or that is already 487.
    // A repeated CANCEL is answered again but not reported to the call again.
    if (m_eMethod != CQorSIPMessage::eInvite || !(m_dwStatus == 0 || IsProvisional() || m_dwStatus == 487))
      return;
    bool already = m_dwStatus == 487;
    m_dwStatus = 487;
    message.GetVias(m_listCancelVias);
    CQorSIPProtocol::MarkViaReceived(m_listCancelVias, source);
    ResendMessage();
    if (!already)
      call->NotifyAboutRequest(this);
    return;
  }
  // A retransmission of a request that has already been answered gets the same final answer again.
  if (IsFinalState()) {
    ResendMessage();
    return;
  }
  if (m_bTagMismatch && m_eMethod != CQorSIPMessage::eInvite) {
    m_dwStatus = 481;  // not of this dialog; not reported
    ResendMessage();
    Tick(now);
    return;
  }
  // Picks the answer status for each method. The ResendMessage and Tick at the end send it during
  // this call.
  switch (m_eMethod) {
    case CQorSIPMessage::eOptions:
      m_dwStatus = 200;
      break;
    case CQorSIPMessage::eBye:
    case CQorSIPMessage::eSubscribe:
    case CQorSIPMessage::eNotify:
      m_dwStatus = 200;
      call->NotifyAboutRequest(this);
      break;
    case CQorSIPMessage::eMessage:
      m_dwStatus = 200;
      if (message.m_bContentSMS && message.m_pbyBody && message.m_dwBodyLength) {
        delete[] m_tCommand.m_pBody;
        m_tCommand.m_pBody = new BYTE[message.m_dwBodyLength];
        memcpy(m_tCommand.m_pBody, message.m_pbyBody, message.m_dwBodyLength);
        m_tCommand.m_dwBodyLength = message.m_dwBodyLength;
      }
      call->NotifyAboutRequest(this);
      break;
    case CQorSIPMessage::eRefer: {
      // Accepted only when the engine acts on the Refer-To; it then reports
      // progress by NOTIFY.
      CQorContact to;
      message.GetTo(to);
      m_dwStatus = e->GetReferAnswer(this, !to.m_cTag.IsEmpty());
      if (m_dwStatus == 202)
        call->NotifyAboutRequest(this);
      break;
    }
    // A 100 is sent at once, and then the final or ringing status is decided. Crossed re-INVITEs
    // get 491 in a confirmed dialog and 486 before one. An ended call gets 410.
    case CQorSIPMessage::eInvite: {
      m_dwStatus = 100;
      ResendMessage();
      Tick(now);
      if (m_bTagMismatch) {
        m_dwStatus = 481;
      } else if (m_bGlare) {
        // Our own re-INVITE is pending: the peer tries again later.
        m_dwStatus = call->IsConfirmed() ? 491 : 486;
      } else if (call->m_bEnded) {
        m_dwStatus = 410;
        call->NotifyAboutRequest(this);
      } else if (e->GetLineFromCallID(call->m_cCallID) || !e->IsTooBusyForNewCall(call->m_dwProxyID)) {
        // Searches back from the newest request for an earlier INVITE of the same dialog that has
        // a 2xx, or an incoming one with a final answer. A repeat INVITE gets that same outcome
        // instead of ringing again.
        CQorSIPRequest *earlier = nullptr;
        for (TVsStrick_VS_POS p = call->m_listRequests.GetTailPosition(); p;) {
          CQorSIPRequest *r = call->m_listRequests.GetPrev(p);
          if (r == this || r->m_bGlare || r->m_bTagMismatch || r->m_eMethod != CQorSIPMessage::eInvite)
            continue;
          if (Is2xx(r->m_dwStatus) || (r->IsIncomingRequest() && r->IsFinalState())) {
            earlier = r;
            break;
          }
        }
        if (earlier && Is2xx(earlier->m_dwStatus)) {
          m_dwStatus = 200;
          call->NotifyAboutRequest(this);
        } else if (earlier) {
          m_dwStatus = earlier->m_dwStatus;
          call->NotifyAboutRequest(this);
        } else {
          m_dwStatus = 180;
          m_tCommand.m_urlReplaces = message.m_urlReplaces;
          call->NotifyAboutRequest(this);
        }
      } else {
        m_dwStatus = 486;
      }
      break;
    }
    default:
      m_dwStatus = 405;
      break;
  }
  ResendMessage();
  Tick(now);
}

// Copies the challenge into the command copy that will be re-sent. It returns false when the
// response holds no usable challenge, or when the protocol does not allow answering it for this
// account and destination.
bool CQorSIPRequest::TakeChallenge(const CQorSIPMessage &response, CQorSIPCommand &copy) {
  CQorSIPChallenge challenge;
  if (!QorTakeChallenge(response, challenge))
    return false;
  if (!m_pCall->m_pProtocol->MayAnswerChallenge(m_pCall->m_dwProxyID, m_tSentDestination))
    return false;
  copy.m_bWWWAuthenticate = challenge.m_bWWWAuthenticate;
  copy.m_bProxyAuthenticate = challenge.m_bProxyAuthenticate;
  copy.m_cRealm = challenge.m_cRealm;
  copy.m_cNonce = challenge.m_cNonce;
  copy.m_cOpaque = challenge.m_cOpaque;
  copy.m_cQop = challenge.m_cQop;
  copy.m_cAlgorithm = challenge.m_cAlgorithm;
  return true;
}

void CQorSIPRequest::EndForkedDialog(const CQorSIPMessage &response, const CVsIPAddress &source) {
  // Another fork answered 2xx too: acknowledge it in its own dialog, then
  // end that dialog, so the second callee is not left connected to nobody.
  CQorSIPCall *call = m_pCall;
  CQorSIPProtocol *e = call->m_pProtocol;
  CQorContact to;
  response.GetTo(to);
  // The tag of a fork already handled means its 2xx was repeated. Only the stored ACK is resent;
  // the BYE keeps its own schedule in TickForks.
  for (const std::unique_ptr<TForkDialog> &f : m_listForks)
    if (f->m_cTag.Compare(to.m_cTag) == 0) {
      // The 2xx again: the ACK was lost.
      e->SendSIPPacket(f->m_tDestination, f->m_tAck);
      return;
    }
  // At most kMaxForks extra forks are tracked. An extra answer beyond that is neither acknowledged
  // nor ended.
  if (m_listForks.size() >= kMaxForks)
    return;
  std::unique_ptr<TForkDialog> fork(new TForkDialog);
  fork->m_cTag = to.m_cTag;
  fork->m_tDestination = source;
  CQorSIPURL target;
  response.GetContact(target);
  if (target.IsEmpty())
    target = m_tRemote.m_url;
  CQorContactValueList recordRoutes, routes;
  response.GetRecordRoutes(recordRoutes);
  // The Record-Route entries are reversed to give this side's route set, the same way
  // TakeAnswerDialog does it.
  for (TVsStrick_VS_POS p = recordRoutes.GetTailPosition(); p;)
    routes.AddTail(recordRoutes.GetPrev(p));
  // The first pass builds the ACK, with the INVITE's CSeq. The second builds the BYE, with CSeq
  // plus one and its own branch, which HandleForkByeAnswer later matches.
  for (int step = 0; step < 2; ++step) {
    CQorSIPMessage::EMethod method = step == 0 ? CQorSIPMessage::eAck : CQorSIPMessage::eBye;
    CQorSIPMessage &message = step == 0 ? fork->m_tAck : fork->m_tBye;
    message = CQorSIPMessage(method, target);
    CQorSIPURL via = e->GetSelfContact(call->m_dwProxyID, e->GetSIPMessagesUseRPort(), source);
    via.RemoveComponent(CQorSIPURL::eUser);
    CVsString branch = MakeBranch();
    if (step == 1)
      fork->m_cByeBranch = branch;
    via.SetParam("branch", branch, false);
    message.AddVia(via);
    message.m_bMaxForwards = true;
    message.m_dwMaxForwards = 70;
    CQorSIPURL contact = e->GetSelfContact(call->m_dwProxyID, false, source);
    contact.m_bPortGiven = true;
    message.AddContact(contact);
    if (routes.GetCount())
      message.SetRoutes(routes);
    message.SetTo(to);
    message.SetFrom(m_tLocal);
    message.m_cCallID = call->m_cCallID;
    message.m_dwCSeq = step == 0 ? m_dwCSeq : m_dwCSeq + 1;
    message.m_eCSeqMethod = method;
    message.m_cCSeqMethod = QorMethodAsString(method);
    e->SendSIPPacket(source, message);
  }
  fork->m_qwLastSent = VsGetClockTick();
  fork->m_qwResendInterval = e->GetResendMs();
  m_listForks.push_back(std::move(fork));
}

// The BYEs of extra forks are client transactions of their own: repeated on
// the same schedule as any request, given up after the BYE time-out.
void CQorSIPRequest::TickForks(uint64_t now) {
  CQorSIPProtocol *e = m_pCall->m_pProtocol;
  for (const std::unique_ptr<TForkDialog> &f : m_listForks) {
    if (f->m_bByeDone)
      continue;
    if (now > f->m_qwLastSent + e->GetTimeOutByeMs()) {
      f->m_bByeDone = true;
      e->AddDiagnostic("No answer to the BYE that ended an extra answer of the call\r\n");
      continue;
    }
    // The same 125 ms slack as HasTimePeriodElapsed, with the interval doubling after each send.
    // The time-out above counts from the latest send.
    if (now + 125 >= f->m_qwLastSent + f->m_qwResendInterval) {
      e->SendSIPPacket(f->m_tDestination, f->m_tBye);
      f->m_qwLastSent = now;
      f->m_qwResendInterval *= 2;
    }
  }
}

bool CQorSIPRequest::HasPendingForkBye() const {
  for (const std::unique_ptr<TForkDialog> &f : m_listForks)
    if (!f->m_bByeDone)
      return true;
  return false;
}

// Returns true for any answer on a fork BYE's branch, so the caller stops handling it. Only a
// final answer whose CSeq method is BYE marks that BYE as done.
bool CQorSIPRequest::HandleForkByeAnswer(const CQorSIPMessage &response, const CVsString &branch) {
  for (const std::unique_ptr<TForkDialog> &f : m_listForks) {
    if (f->m_cByeBranch.Compare(branch) != 0)
      continue;
    if (response.m_eCSeqMethod == CQorSIPMessage::eBye && response.GetResponseStatusCode() >= 200)
      f->m_bByeDone = true;
    return true;
  }
  return false;
}

// Handles an answer to this client transaction. It takes the status, the parties and, for 2xx or
// 3xx, the dialog. It then branches on redirect, provisional, challenge or final. Unless another
// path took over, it ends with a Tick that sends any ACK.
void CQorSIPRequest::HandleOutgoingResponseMessage(const CQorSIPMessage &message, const CVsIPAddress &source) {
  if (message.m_bRequest)
    return;
  uint64_t now = VsGetClockTick();
  m_pCall->TakeTargetFromProxies();
  if (IsFinalState()) {
    HandleAnswerAfterFinal(message, source, now);
    return;
  }
  // An answer to the CANCEL is not an answer to the INVITE, so it skips dialog handling and the
  // final Tick.
  bool cancelAnswer = message.m_eCSeqMethod == CQorSIPMessage::eCancel;
  if (!TakeAnswerStatus(message, cancelAnswer))
    return;
  DWORD status = m_dwStatus;
  TakeAnswerParties(message, source, cancelAnswer);
  if ((Is2xx(status) || Is3xx(status)) && !cancelAnswer)
    TakeAnswerDialog(message, status);
  // A 2xx to an INVITE or SUBSCRIBE makes the dialog later requests use.
  if ((m_eMethod == CQorSIPMessage::eInvite || m_eMethod == CQorSIPMessage::eSubscribe) && Is2xx(status) &&
      !cancelAnswer)
    ShareDialogWithCall();
  if (m_eMethod == CQorSIPMessage::eInvite && Is3xx(status) && !cancelAnswer && HandleRedirect(now))
    return;
  if (status < 200) {
    ReportProvisionalAnswer(now);
  } else if ((status == 401 || status == 407) && !cancelAnswer) {
    if (HandleChallenge(message, now))
      return;
  } else if (HandleFinalAnswer(status, cancelAnswer, now)) {
    return;
  }
  if (!cancelAnswer)
    Tick(now);
}

void CQorSIPRequest::HandleAnswerAfterFinal(const CQorSIPMessage &message, const CVsIPAddress &source,
                                            uint64_t now) {
  // Only an INVITE reacts after its final status. A second 2xx with a different To tag comes from
  // another fork; any other answer is a repeat that gets its ACK again.
  if (m_eMethod != CQorSIPMessage::eInvite)
    return;
  // A 2xx with another tag is a second fork answering; anything else is a
  // repeat whose ACK is sent again.
  CQorContact to;
  message.GetTo(to);
  DWORD status = message.GetResponseStatusCode();
  if (Is2xx(status) && Is2xx(m_dwStatus) && to.m_cTag.GetLength() && to.m_cTag.Compare(m_tFinalTo.m_cTag) != 0) {
    EndForkedDialog(message, source);
    return;
  }
  ResendMessage();
  Tick(now);
}

// Returns false for an answer to the CANCEL that is neither 2xx nor 487, which leaves the INVITE's
// status unchanged.
bool CQorSIPRequest::TakeAnswerStatus(const CQorSIPMessage &message, bool cancelAnswer) {
  DWORD status = message.GetResponseStatusCode();
  if (!cancelAnswer) {
    m_dwStatus = status;
    m_cReason = message.m_cReason;
    return true;
  }
  // The CANCEL succeeded: the INVITE ends 487.
  if (!Is2xx(status) && status != 487)
    return false;
  m_dwStatus = 487;
  m_cReason = message.m_cReason;
  return true;
}

void CQorSIPRequest::TakeAnswerParties(const CQorSIPMessage &message, const CVsIPAddress &source,
                                       bool cancelAnswer) {
  m_tPeerAddress = source;
  if (message.m_cBody.GetLength())
    m_cBodyText = message.m_cBody;
  m_bMessageSummary = message.m_bContentMessageSummary;
  // A final INVITE answer's To, with its tag, is kept for the ACK and for spotting a second fork.
  if (m_eMethod == CQorSIPMessage::eInvite && IsFinalState())
    message.GetTo(m_tFinalTo);
  if (IsFinalState() && !cancelAnswer) {
    CQorContact to;
    message.GetTo(to);
    // Keeps the known remote tag when the answer's To lacks one.
    CVsString tag = m_tRemote.m_cTag;
    if (!to.m_url.IsEmpty())
      m_tRemote = to;
    if (!m_tRemote.m_cTag.GetLength())
      m_tRemote.m_cTag = tag;
  }
}

// Expires comes from the Expires header when present, otherwise from the smallest Contact expires.
// A 2xx REGISTER also records this phone's own binding.
void CQorSIPRequest::TakeAnswerDialog(const CQorSIPMessage &message, DWORD status) {
  DWORD expires = 0;
  if (message.m_bExpires)
    expires = message.m_dwExpires;
  else
    message.GetLeastContactExpires(expires);
  m_tCommand.m_dwExpires = expires;
  if (m_eMethod == CQorSIPMessage::eRegister && Is2xx(status))
    TakeRegisterBinding(message);
  // The route set is taken from Record-Route, reversed, only when none is known yet, so a later
  // answer does not replace the dialog's route.
  if (m_listRouteSet.GetCount() == 0) {
    CQorContactValueList rr;
    message.GetRecordRoutes(rr);
    for (TVsStrick_VS_POS p = rr.GetTailPosition(); p;)
      m_listRouteSet.AddTail(rr.GetPrev(p));
  }
  CQorContact from;
  message.GetFrom(from);
  CVsString localTag = m_tLocal.m_cTag;
  if (!from.m_url.IsEmpty())
    m_tLocal = from;
  if (!m_tLocal.m_cTag.GetLength())
    m_tLocal.m_cTag = localTag;
  if (message.HasVias())
    message.GetVias(m_listVias);
  CQorSIPURL contact;
  message.GetContact(contact);
  // A Contact in a 2xx becomes the remote target for later requests. In a 3xx it becomes the
  // redirect that HandleRedirect follows.
  if (!contact.IsEmpty()) {
    if (Is2xx(status))
      m_tRemoteTarget = CQorContact(contact);
    else
      m_tRedirect = CQorContact(contact);
  }
}

void CQorSIPRequest::TakeRegisterBinding(const CQorSIPMessage &message) {
  // The time granted to this phone's own binding: its Contact's expires,
  // else the Expires header; other devices' bindings do not count.
  CQorSIPURL own = m_urlSentContact.IsEmpty()
                       ? m_pCall->m_pProtocol->GetSelfContact(m_pCall->m_dwProxyID, false, m_tSentDestination)
                       : m_urlSentContact;
  // Resets the binding result and then sets it from the first Contact that matches. With
  // "expires=120" on that Contact and "Expires: 3600" in the header, the granted time is 120. With
  // no match, the binding stays unset.
  m_bRegisterBound = false;
  m_dwGrantedExpires = 0;
  for (TVsStrick_VS_POS p = message.m_listContacts.GetHeadPosition(); p;) {
    const CQorContact *c = message.m_listContacts.GetNext(p);
    if (c && SameBinding(c->m_url, own)) {
      m_bRegisterBound = true;
      if (c->m_bExpires)
        m_dwGrantedExpires = c->m_dwExpires;
      else if (message.m_bExpires)
        m_dwGrantedExpires = message.m_dwExpires;
      break;
    }
  }
}

// Copies the dialog learned from a 2xx into the call, so later requests in the dialog use its
// routes, target and tags.
void CQorSIPRequest::ShareDialogWithCall() {
  CQorSIPCall *call = m_pCall;
  if (m_listRouteSet.GetCount())
    call->m_listRouteSet = m_listRouteSet;
  if (!m_tRemoteTarget.m_url.IsEmpty())
    call->m_tRemoteTarget = m_tRemoteTarget;
  call->m_tRemote = m_tRemote;
  call->m_tLocal = m_tLocal;
}

// Acknowledges the answer, reports it, and re-issues the hang-up command so the call ends instead
// of following the answer.
void CQorSIPRequest::AbandonForHangUp(uint64_t now) {
  ResendMessage();
  Tick(now);
  m_pCall->NotifyAboutRequest(this);
  m_pCall->DoCommand(m_tCommand);
}

// Returns true when the redirect was handled here, either as a hang-up or by following it.
bool CQorSIPRequest::HandleRedirect(uint64_t now) {
  CQorSIPCall *call = m_pCall;
  DWORD kind = m_tCommand.m_dwKind;
  if (kind == CQorSIPCommand::eHangUp) {
    AbandonForHangUp(now);
    return true;
  }
  if (kind != CQorSIPCommand::eInvite || m_tRedirect.m_url.IsEmpty())
    return false;
  // Follow a redirect a few times, never to the same target twice.
  CVsString printed = m_tRedirect.m_url.Print();
  // A target seen before, or the limit of kMaxRedirects, stops the redirect. On the first
  // redirect, a target equal to the original request's target also stops it.
  bool seen = m_tCommand.m_dwRedirects >= CQorSIPProtocol::kMaxRedirects || call->HasFollowedRedirectTo(printed);
  if (!seen && m_tCommand.m_dwRedirects == 0)
    seen = m_tCommand.m_urlTarget.Print().Compare(printed, true) == 0;
  if (seen)
    return false;
  call->NoteRedirectTarget(printed);
  ResendMessage();
  Tick(now);
  CQorSIPCommand copy = m_tCommand;
  copy.m_urlTarget = m_tRedirect.m_url;
  copy.m_dwRedirects++;
  copy.m_bWWWAuthenticate = copy.m_bProxyAuthenticate = false;
  // The new INVITE starts with no dialog: its target, route set, fixed address and remote tag are
  // all cleared.
  call->m_tRemoteTarget = CQorContact();
  call->m_listRouteSet.RemoveAll();
  call->m_tTarget.Empty();
  call->m_tRemote.m_cTag.InternalClean();
  // A dotted target is sent to straight; a name goes through the account's
  // proxy, or is looked up for a direct-dial account (the command waits).
  CVsIPAddress next = CQorSIPProtocol::LiteralURLAddress(copy.m_urlTarget);
  if (!next.IsAddressEmpty())
    call->m_tTarget = next;
  call->DoCommand(copy);
  return true;
}

void CQorSIPRequest::ReportProvisionalAnswer(uint64_t now) {
  // For an INVITE, the ResendMessage stops retransmission, and the provisional answer is reported
  // to the call. A CANCEL in progress keeps its own schedule and reports nothing here.
  if (m_eMethod == CQorSIPMessage::eInvite) {
    ResendMessage();
    if (m_dwRole != eClientCancelling) {
      m_qwLastSent = now;  // no retransmission or time-out after a provisional answer
      m_pCall->NotifyAboutRequest(this);
    }
  } else {
    m_pCall->NotifyAboutRequest(this);
  }
}

bool CQorSIPRequest::HandleChallenge(const CQorSIPMessage &message, uint64_t now) {
  CQorSIPCall *call = m_pCall;
  // Returns false so that the caller still ticks. The call is told of the failure and no new
  // attempt is made.
  if (m_bWWWAuthenticate || m_bProxyAuthenticate) {
    // Challenged again after answering a challenge: the credentials failed.
    ResendMessage();
    call->NotifyAboutRequest(this);
    return false;
  }
  if (m_tCommand.m_dwKind == CQorSIPCommand::eHangUp) {
    AbandonForHangUp(now);
    return true;
  }
  // An INVITE acknowledges the 401 or 407 now. Any other method only has its end stamped. The
  // command is then re-issued with the challenge, or the failure is reported.
  if (m_eMethod == CQorSIPMessage::eInvite) {
    ResendMessage();
    Tick(now);
  } else {
    m_qwLastSent = now;
  }
  CQorSIPCommand copy = m_tCommand;
  if (TakeChallenge(message, copy))
    call->DoCommand(copy);
  else
    call->NotifyAboutRequest(this);
  return true;
}

bool CQorSIPRequest::HandleFinalAnswer(DWORD status, bool cancelAnswer, uint64_t now) {
  CQorSIPCall *call = m_pCall;
  // For a REGISTER, a 6xx drops the head proxy. When no proxy is left, the list is looked up
  // again.
  if (m_eMethod == CQorSIPMessage::eRegister && status >= 600) {
    // The registrar refuses for good: try the next proxy.
    call->m_tTarget.Empty();
    if (call->m_listProxies.GetCount())
      call->m_listProxies.RemoveHead();
    if (!call->m_listProxies.GetCount())
      call->LookupProxies();
  }
  // An INVITE that is being hung up ends here. A late 2xx gets a BYE put at the front of the
  // call's commands; any other final answer re-runs the hang-up command.
  if (m_eMethod == CQorSIPMessage::eInvite && m_tCommand.m_dwKind == CQorSIPCommand::eHangUp) {
    if (!cancelAnswer) {
      ResendMessage();
      Tick(now);
    }
    call->NotifyAboutRequest(this);
    if (Is2xx(status)) {
      // The callee answered while the call was being cancelled: end the
      // dialog with a BYE at once.
      CQorSIPCommand bye;
      bye.m_dwKind = CQorSIPCommand::eHangUp;
      call->InvokeCommandFirst(bye);
    } else {
      call->DoCommand(m_tCommand);
    }
    return true;
  }
  // Any other final INVITE answer gets ResendMessage so that the caller's Tick sends the ACK.
  // Returning false lets that Tick run.
  if (m_eMethod == CQorSIPMessage::eInvite)
    ResendMessage();
  call->NotifyAboutRequest(this);
  return false;
}

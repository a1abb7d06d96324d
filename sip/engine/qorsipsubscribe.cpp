// Message waiting: the subscription of an account to its voice-mail server's
// message summary (RFC 3842 over RFC 6665): started once the account may
// send requests, renewed before the granted time runs out, started again
// after a failure or the server's end of it, and ended at shutdown.
#include "sip/engine/qorsipprotocol.h"

#include "foundation/vssystem.h"

#include <cstdlib>

namespace {

const char kEvent[] = "message-summary";

CVsString SubscriptionCallID(const CQorProxyInfo &account) {
  _GUID id;
  VsCreateGUID(id);
  CVsString text = VsGuidToHex(id, true);
  text += "@";
  text += account.GetDomain().GetLength() ? account.GetDomain() : CVsString("localhost.invalid");
  return text;
}

// The state's first word, without parameters or blanks.
bool StateIs(const CVsString &state, const char *word) {
  CVsString first = state;
  int semi = first.Find(';');
  if (semi >= 0)
    first = first.Left(semi);
  first.TrimLeft(" \t");
  first.TrimRight(" \t");
  return first.Compare(word, true) == 0;
}

// The only reasons that invite a new subscription at once (RFC 6665
// 4.1.3); after any other, or none, it is tried again after the back-off,
// so that a server ending every subscription is not flooded.
bool ReasonInvitesRetry(const CVsString &reason) {
  for (const char *r : {"deactivated", "timeout"})
    if (reason.Compare(r, true) == 0)
      return true;
  return false;
}

void BackOff(CQorSIPProtocol::TRegistrationInfo::TMessageSummary &mwi, uint64_t now) {
  mwi.m_qwNextAt = now + mwi.m_qwRetryInterval;
  mwi.m_qwRetryInterval *= 2;
  if (mwi.m_qwRetryInterval > CQorSIPProtocol::kMaxSubscribeRetryMs)
    mwi.m_qwRetryInterval = CQorSIPProtocol::kMaxSubscribeRetryMs;
}

}  // namespace

CQorSIPProtocol::TRegistrationInfo *CQorSIPProtocol::GetMessageSummaryOwner(const CVsString &callId) {
  if (!callId.GetLength())
    return nullptr;
  for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p)) {
    TRegistrationInfo *info = m_mapRegistrations.GetValueAt(p);
    if (info->m_tMessageSummary.m_cCallID.Compare(callId) == 0)
      return info;
  }
  return nullptr;
}

void CQorSIPProtocol::DropMessageSummary(TRegistrationInfo::TMessageSummary &mwi) {
  if (CQorSIPCall *call = mwi.m_cCallID.GetLength() ? GetCallFromCallID(mwi.m_cCallID) : nullptr)
    call->m_bEnded = true;
  mwi.m_cCallID.InternalClean();
  mwi.m_bPending = false;
  mwi.m_bActive = false;
}

void CQorSIPProtocol::SubscribeMessageSummary(TRegistrationInfo *info, uint64_t now) {
  TRegistrationInfo::TMessageSummary &mwi = info->m_tMessageSummary;
  CQorProxyInfo &account = info->m_tProxyInfo;
  const CQorSIPURL server = account.GetVoiceMailServer();
  if (server.IsEmpty() || account.GetDirectDialIP() || mwi.m_bPending)
    return;
  // A binding first, so that the server's NOTIFYs find the phone.
  if (account.GetShouldRegister() && !info->m_bEverRegistered)
    return;
  const bool unsubscribe = m_bShuttingDown;
  if (unsubscribe) {
    // Only a standing subscription is ended; the answer is not waited for.
    if (!mwi.m_bActive || mwi.m_bUnsubscribed)
      return;
    mwi.m_bUnsubscribed = true;
  } else if (now < mwi.m_qwNextAt) {
    return;
  } else if (!account.HasProxyServers()) {
    BackOff(mwi, now);  // no lookup on every tick
    return;
  }
  CQorSIPCall *call = mwi.m_cCallID.GetLength() ? GetCallFromCallID(mwi.m_cCallID) : nullptr;
  if (call && (call->m_bEnded || !mwi.m_bActive)) {
    DropMessageSummary(mwi);
    call = nullptr;
  }
  if (!call) {
    if (unsubscribe)
      return;
    CVsString id = SubscriptionCallID(account);
    call = CreateCall(info->m_dwProxyID, id);
    if (!call) {
      BackOff(mwi, now);
      return;
    }
    call->SetSubscription();
    // The mailbox is the account's own address; the request goes to the
    // voice-mail server.
    CQorContact self = GetSelfFrom(info->m_dwProxyID);
    self.StripPort();
    call->m_tLocal = self;
    call->m_tLocal.m_cTag = CQorSIPCall::MakeTag();
    call->m_tRemote = self;
    call->m_tRemote.m_cTag.InternalClean();
    call->m_tRemoteTarget = CQorContact();
    call->m_tRemoteTarget.m_url = server;
    mwi.m_cCallID = id;
  }
  // The proxies' names may have moved since the last request.
  call->RefreshProxies();
  CQorSIPCommand command;
  command.m_dwKind = CQorSIPCommand::eSubscribe;
  command.m_cEvent = kEvent;
  command.m_dwExpires = unsubscribe ? 0 : m_dwReregisterMs / 1000;
  mwi.m_bPending = !unsubscribe;
  call->DoCommand(command);
}

void CQorSIPProtocol::NotifyAboutSubscribe(const CQorSIPRequest *request) {
  if (!request->IsOutgoingRequest() || !request->IsFinalState() || !request->m_pCall)
    return;
  TRegistrationInfo *info = GetMessageSummaryOwner(request->m_pCall->m_cCallID);
  if (!info)
    return;
  TRegistrationInfo::TMessageSummary &mwi = info->m_tMessageSummary;
  const uint64_t now = VsGetClockTick();
  mwi.m_bPending = false;
  const DWORD status = request->m_dwStatus;
  if (m_bShuttingDown) {
    // A renewal answered after the close began: end what it renewed.
    if (status >= 200 && status <= 299 && !mwi.m_bUnsubscribed) {
      mwi.m_bActive = true;
      SubscribeMessageSummary(info, now);
    }
    return;
  }
  if (status >= 200 && status <= 299) {
    // The answer's Expires is the time granted; without one, what was asked.
    uint64_t granted = request->m_tCommand.m_dwExpires ? request->m_tCommand.m_dwExpires : m_dwReregisterMs / 1000;
    // Only a subscription that lasted to its renewal clears the back-off: a
    // server may grant each one and end it at once.
    if (mwi.m_bActive) {
      mwi.m_qwRetryInterval = kFirstSubscribeRetryMs;
      mwi.m_bRetriedAtOnce = false;
    }
    mwi.m_bActive = true;
    mwi.m_qwNextAt = now + RefreshIntervalMs(granted * 1000);
    return;
  }
  // A renewal the server no longer knows is started afresh at once; any
  // other failure waits.
  const bool forgotten = status == 481 && mwi.m_bActive;
  DropMessageSummary(mwi);
  if (forgotten)
    mwi.m_qwNextAt = now;
  else
    BackOff(mwi, now);
}

void CQorSIPProtocol::NoteSubscriptionState(const CQorSIPRequest *notify) {
  if (!notify->IsIncomingRequest() || !notify->m_pCall || notify->m_bTagMismatch || m_bShuttingDown)
    return;
  TRegistrationInfo *info = GetMessageSummaryOwner(notify->m_pCall->m_cCallID);
  if (!info)
    return;
  TRegistrationInfo::TMessageSummary &mwi = info->m_tMessageSummary;
  const CQorSIPCommand &c = notify->m_tCommand;
  const uint64_t now = VsGetClockTick();
  if (StateIs(c.m_cSubscriptionState, "terminated")) {
    DropMessageSummary(mwi);
    if (ReasonInvitesRetry(c.m_cSubscriptionReason) && !mwi.m_bRetriedAtOnce) {
      mwi.m_bRetriedAtOnce = true;
      mwi.m_qwNextAt = now;
    } else {
      BackOff(mwi, now);
    }
    return;
  }
  // The server may shorten the subscription; renew before its new end.
  if (mwi.m_bActive && c.m_cSubscriptionExpires.GetLength()) {
    const char *text = c.m_cSubscriptionExpires;
    char *end = nullptr;
    unsigned long seconds = strtoul(text, &end, 10);
    if (text[0] >= '0' && text[0] <= '9' && *end == '\0' && seconds <= 0xFFFFFFFFul) {
      uint64_t at = now + RefreshIntervalMs(uint64_t(seconds) * 1000);
      if (at < mwi.m_qwNextAt)
        mwi.m_qwNextAt = at;
    }
  }
}

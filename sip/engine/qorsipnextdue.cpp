// When the engine's tick next has work. The tick serves registration refresh
// and retries, keep-alives, message-summary renewals, the re-lookup of the
// accounts' server names, transactions, ring timers and the clean-up of
// finished calls. While a line or a transaction is under way it runs every
// 250 ms as always; otherwise the engine sleeps until the earliest due time,
// and every call it is given makes it look again.
#include "sip/engine/qorsiplinehelpers.h"

#include "interfaces/qorservices.h"
#include "foundation/vssystem.h"

#include <algorithm>

namespace {

void RearmAfterWork(void *engine) { static_cast<CQorSIPProtocol *>(engine)->Rearm(); }

}  // namespace

void CQorSIPProtocol::StartTick() {
  VsAddWorkDoneHook(RearmAfterWork, this);
  Rearm();
}

void CQorSIPProtocol::StopTick() {
  m_tTick.Cancel();
  VsRemoveWorkDoneHook(this);
}

void CQorSIPProtocol::Rearm() {
  if (m_bStopped) {
    m_tTick.Cancel();
    return;
  }
  const uint64_t now = VsGetClockTick();
  m_tTick.Arm(m_tDeclaredIVsTimerSink.GetProxyInterface(), NextTickDue(now), now);
}

uint64_t CQorSIPProtocol::NextTickDue(uint64_t now) {
  const uint64_t never = CVsSleepyTick::kNever;
  if (m_bStopped)
    return never;
  // Work the tick drives step by step, and a registration state the user
  // interface is to be told again (a new NAT mode or settings) or anew (an
  // account's answer).
  if (!m_bListening || m_bShuttingDown || m_bNamesAnswered || m_dwLastRegistration == 0 || m_bAccountStateChanged ||
      m_mapLines.GetCount() ||
      m_tSIPPortCheck.m_bRunning || (m_pLinesState && !QorLinesState(this).listDeferred.empty()))
    return now;
  uint64_t due = never;
  for (TVsStrick_VS_POS p = m_mapCalls.GetHeadPosition(); p; p = m_mapCalls.GetNextPosition(p))
    due = std::min(due, m_mapCalls.GetValueAt(p)->NextDue(now));
  if (due <= now)
    return now;
  return std::min(due, NextRegistrationDue(now));
}

uint64_t CQorSIPProtocol::NextRegistrationDue(uint64_t now) {
  const uint64_t never = CVsSleepyTick::kNever;
  // The steps before registration, as the registration step takes them; a
  // step that waits for another component's call has nothing due.
  if (!m_bRegistrationAllowed)
    return never;
  if (!m_bNATModeKnown)
    return m_bNATDiscoveryRequested ? m_qwNATDiscoveryStarted + kNATDiscoveryTimeoutMs : now;
  if (!m_bTuningWizardShown)
    return QorIsRunningHeadless() || !m_bTuningWizardRequested ? now : never;
  if (m_mapRegistrations.GetCount() == 0)
    return now;  // the user is asked for an account on every tick
  if (!m_bCustomLoginDone)
    return m_bCustomLoginRequested ? never : now;
  if ((m_eNATMode == 8 || m_eNATMode == 9) && (m_tRelayAddress.IsAddressEmpty() || !m_tRelayAddress.GetPort()))
    return never;
  uint64_t due = never;
  for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p))
    due = std::min(due, AccountDue(m_mapRegistrations.GetValueAt(p), now));
  return due;
}

uint64_t CQorSIPProtocol::AccountDue(TRegistrationInfo *info, uint64_t now) {
  CQorProxyInfo &account = info->m_tProxyInfo;
  const bool direct = account.GetDirectDialIP();
  uint64_t due = info->m_qwNamesAgainAt;
  if (m_bSendUDPKeepAlive && !direct && account.GetShouldRegister())
    due = std::min(due, info->m_qwLastKeepAlive + m_dwKeepAliveMs + 1);
  // The message-summary subscription, once it may start.
  TRegistrationInfo::TMessageSummary &mwi = info->m_tMessageSummary;
  if (!account.GetVoiceMailServer().IsEmpty() && !direct && !mwi.m_bPending &&
      (!account.GetShouldRegister() || info->m_bEverRegistered))
    due = std::min(due, std::max(mwi.m_qwNextAt, now));
  // An outstanding REGISTER is due with its call; without servers the
  // account waits for its names.
  if (info->m_bOutstanding || !(direct || account.HasProxyServers()) || !account.GetShouldRegister())
    return due;
  if (info->m_qwLastAttempt == 0 || (!info->m_bRegistered && info->m_bNewCycle))
    return now;
  const uint64_t granted = info->m_dwExpires ? uint64_t(info->m_dwExpires) * 1000 : uint64_t(m_dwReregisterMs);
  due = std::min(due, info->m_qwLastAttempt + RefreshIntervalMs(granted) + 1);
  if (!info->m_bRegistered) {
    due = std::min(due, info->m_qwLastAttempt + info->m_qwRetryInterval + 1);
    // The shown state turns to timed out when the granted time runs out.
    if (info->m_bEverRegistered && info->m_qwExpiresAt > now)
      due = std::min(due, info->m_qwExpiresAt);
  }
  return due;
}

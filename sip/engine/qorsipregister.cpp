// Registration of up to ten accounts: the records built from the settings, the
// per-tick registration procedure with refresh, retry and keep-alive, the
// first-start sequence before it, and un-registration at shutdown.
#include "sip/engine/qorsipprotocol.h"

#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"

#include <cstdio>

namespace {

CVsString Number(DWORD value) {
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  return CVsString(text);
}

CVsString RegistrationCallID(const CQorContact &self, const CVsString &domain) {
  _GUID g;
  VsCreateGUID(g);
  CVsString id = VsGuidToHex(g, false);
  id += "@";
  if (domain.GetLength())
    id += domain;
  else if (self.m_url.m_cHost.GetLength())
    id += self.m_url.m_cHost;
  else
    id += "localhost.invalid";
  return id;
}

}  // namespace

void CQorSIPProtocol::GetRegistrationInfo() {
  for (DWORD account = 0; account < kMaxAccounts; ++account) {
    TRegistrationInfo **slot = m_mapRegistrations.LookupPtr(account);
    TRegistrationInfo *existing = slot ? *slot : nullptr;
    CQorProxyInfo copy;
    if (existing)
      copy = existing->m_tProxyInfo;
    bool changed = false;
    bool exists = QorGetProxyInfo(account, copy, false, changed);
    if (!existing)
      changed = true;
    if (existing && (!exists || changed)) {
      DropMessageSummary(existing->m_tMessageSummary);
      m_mapRegistrations.RemoveKey(account);
      if (existing->m_cCallID.GetLength())
        m_mapRegistrationsByCallID.RemoveKey(existing->m_cCallID);
      delete existing;
      existing = nullptr;
      copy = CQorProxyInfo();
      bool ignored = false;
      exists = QorGetProxyInfo(account, copy, false, ignored);
      changed = true;
    }
    if (changed && exists && copy.IsDataReady() && copy.GetProxyServerEnabled()) {
      TRegistrationInfo *info = new TRegistrationInfo();
      info->m_dwProxyID = account;
      info->m_tProxyInfo = copy;
      m_mapRegistrations[account] = info;
      SupplyAccountAddresses(info);
    }
  }
}

void CQorSIPProtocol::SupplyAccountAddresses(TRegistrationInfo *info) {
  CQorProxyInfo &account = info->m_tProxyInfo;
  account.SetAddressesSupplied(true);
  typedef CQorSIPNameResolver R;
  CVsList<CVsIPAddress> list;
  R::EState state = R::eResolved;
  uint64_t again = UINT64_MAX;
  const CVsString proxy = account.GetProxyServerAsString(), domain = account.GetDomain();
  if (proxy.GetLength())
    state = ResolveServer("_sip._udp.", proxy, list, false, &again);
  // Without a proxy, or with one that does not resolve, the domain's
  // servers.
  if (domain.GetLength() && (!proxy.GetLength() || state == R::eFailed))
    state = ResolveServer("_sip._udp.", domain, list, false, &again);
  // Every tick asks again; only an answer that changed is handed on.
  CVsList<CVsIPAddress> held;
  account.GetUDPProxyServers(held, true);
  if (!CQorSIPCall::SameAddresses(held, list)) {
    account.SetUDPProxyServers(list);
    ++m_dwAddressesHandedOn;
  }
  info->m_eServerNames = state;
  list.RemoveAll();
  // The account's own outbound proxy, in its own list: the global one is
  // only the next choice (LookupProxies), never a replacement.
  const CVsString outbound = account.GetOutBoundSIPProxyAsString();
  info->m_eOutboundNames = R::eResolved;
  if (outbound.GetLength())
    info->m_eOutboundNames = ResolveServer("_outboundsip._udp.", outbound, list, false, &again);
  account.GetUDPOutboundProxyServers(held, true);
  if (!CQorSIPCall::SameAddresses(held, list)) {
    account.SetUDPOutboundProxyServers(list);
    ++m_dwAddressesHandedOn;
  }
  // The global outbound proxy's name is kept fresh the same way.
  CVsString global = QorGetIniString("hosts:OutBoundSIPProxy", "");
  QorTrimSetting(global);
  list.RemoveAll();
  if (global.GetLength())
    ResolveServer("_outboundsip._udp.", global, list, false, &again);
  if (!CQorSIPCall::SameAddresses(m_listGlobalOutbound, list)) {
    m_listGlobalOutbound = list;
    ++m_dwAddressesHandedOn;
  }
  for (const CVsString *server : {&proxy, &outbound, static_cast<const CVsString *>(&global)})
    if (server->GetLength())
      PrefetchRouteNames(*server, &again);
  info->m_qwNamesAgainAt = again;
}

void CQorSIPProtocol::PrefetchRouteNames(const CVsString &server, uint64_t *again) {
  // A proxy that record-routes names itself in a URI, with its port or
  // without: a name configured without one is also resolved as such a URI
  // is, so that the ACK of a call through it leaves at once, and a DNS
  // outage finds it known. (With a port the URI's answer is the same one.)
  if (server.Find(':', 0, false, true) >= 0)
    return;
  CVsList<CVsIPAddress> ignored;
  ResolveServer("_sip._udp.", server, ignored, false, again);
  ResolveServer("_sip._udp.", server + ":5060", ignored, false, again);
}

uint64_t CQorSIPProtocol::RefreshIntervalMs(uint64_t granted) {
  uint64_t interval = granted / 2;
  if (granted > 10000 && granted - 10000 < interval)
    interval = granted - 10000;
  return interval < 1000 ? 1000 : interval;
}

CQorSIPProtocol::TRegistrationInfo *CQorSIPProtocol::GetRegistrationInfo(DWORD account) {
  if (account == kNoAccount)
    return nullptr;
  TRegistrationInfo **slot = m_mapRegistrations.LookupPtr(account);
  return slot ? *slot : nullptr;
}

CQorProxyInfo *CQorSIPProtocol::GetProxyInfo(DWORD account, bool strict) {
  TRegistrationInfo *info = GetRegistrationInfo(account);
  if (info)
    return &info->m_tProxyInfo;
  if (strict)
    return nullptr;
  info = GetRegistrationInfo(0);
  if (info)
    return &info->m_tProxyInfo;
  return &m_tDefaultProxyInfo;
}

void CQorSIPProtocol::AttemptRegistration() {
  m_bAccountStateChanged = false;
  uint64_t now = VsGetClockTick();
  DWORD overall = 3;
  bool allDone = true;
  do {
    if (!m_bListening)
      break;
    m_tSIPPortCheck.Tick(now, m_dwConnectionID, this);
    if (!m_bRegistrationAllowed)
      break;
    // A close unregisters on the path in use: it waits neither for the NAT
    // mode that a reload or an address change has the engine learn again,
    // nor for the port check, and asks the user for nothing.
    const bool closing = m_bShuttingDown;
    if (closing && !m_qwCloseSeenAt)
      m_qwCloseSeenAt = now;
    if (!closing && !m_bNATDiscoveryRequested && !m_bNATModeKnown) {
      if (m_pCorvix)
        m_pCorvix->NotifyDiscoverNAT();
      m_bNATDiscoveryRequested = true;
      m_qwNATDiscoveryStarted = now;
      break;
    }
    if (!closing && m_bNATDiscoveryRequested && !m_bNATModeKnown) {
      // Nobody answers the discovery (no relay client, or it hangs):
      // register anyway, as if the NAT situation were not discovered.
      if (now - m_qwNATDiscoveryStarted < kNATDiscoveryTimeoutMs)
        break;
      AddDiagnostic("NAT discovery timed out; registering without it\r\n\r\n");
      NotifyNATMode(ENATMode(14));
    }
    if (!closing && m_tSIPPortCheck.m_bRunning)
      break;
    if (!m_bTuningWizardShown && QorIsRunningHeadless()) {
      // Nothing shows the wizard headless: go on without it for this run
      // only, so that a later windowed run still offers it.
      m_bTuningWizardShown = true;
    }
    if (!m_bTuningWizardShown) {
      if (!m_bTuningWizardRequested && m_pSIPUI && !closing)
        m_pSIPUI->NotifyRequestAudioTuningWizard();
      m_bTuningWizardRequested = true;
      break;
    }
    if (m_mapRegistrations.GetCount() == 0) {
      if (!closing && m_pSIPUI) {
        if (QorGetIniString("provisioning:ProvisioningURL", "").GetLength() &&
            QorGetIniDWORD("settings:AllowProvisioningDialog", 1) != 0 &&
            QorGetIniDWORD("provisioning:ProvisioningSuccess", 0) == 0)
          m_pSIPUI->NotifyRequestProvisioningDialog();
        else if (QorGetIniString("custom_login:Server", "").GetLength() &&
                 QorGetIniDWORD("settings:AllowCustomLoginDialog", 1) != 0)
          m_pSIPUI->NotifyRequestCustomLoginDialog();
        else if (m_bCustomLoginDone)
          m_pSIPUI->NotifyRequestSettingsDialog();
      }
      break;
    }
    if (!m_bCustomLoginDone) {
      if (!m_bCustomLoginRequested && m_pSIPUI && !closing)
        m_pSIPUI->NotifyRequestCustomLoginDialog();
      m_bCustomLoginRequested = true;
      break;
    }
    const CVsString path = CurrentSIPPath();
    for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p))
      FollowPathMove(m_mapRegistrations.GetValueAt(p), path);
    if ((m_eNATMode == 8 || m_eNATMode == 9) && (m_tRelayAddress.IsAddressEmpty() || !m_tRelayAddress.GetPort())) {
      // A close that came while the relay is still being set up waits for
      // it a while: the unregister goes through it, and leaving at once
      // would leave every binding standing.
      if (closing && now - m_qwCloseSeenAt < kCloseRelayWaitMs)
        for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p)) {
          const TRegistrationInfo *info = m_mapRegistrations.GetValueAt(p);
          if (info->m_tProxyInfo.GetShouldRegister() &&
              (info->m_bOutstanding || (info->m_bEverRegistered && !info->m_bUnregistering)))
            allDone = false;
        }
      break;
    }
    for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p)) {
      RegisterAccount(m_mapRegistrations.GetValueAt(p), now, overall, allDone);
      SubscribeMessageSummary(m_mapRegistrations.GetValueAt(p), now);
    }
  } while (false);

  if (!m_bNATDiscoveryRequested && overall != m_dwLastRegistration) {
    m_dwLastRegistration = overall;
    if (m_pSIPUI)
      m_pSIPUI->NotifyRegister(IQorSIPUI::ERegistration(overall));
  }
  if (m_bShuttingDown && allDone) {
    if (m_eNATMode == 8 || m_eNATMode == 9) {
      if (m_pHTTPCalls)
        m_pHTTPCalls->NotifyNATMode(true, ENATMode(0));
      if (m_pRTPManager)
        m_pRTPManager->NotifyNATMode(ENATMode(0));
      if (m_pCorvix)
        m_pCorvix->NotifyNATMode(ENATMode(0));
    }
    if (m_pSIPUI)
      m_pSIPUI->NotifyProtocolShutdownOk();
  }
}

CVsString CQorSIPProtocol::CurrentSIPPath() const {
  if (m_eNATMode == 8 || m_eNATMode == 9)
    return CVsString("relay ") + m_tRelayAddress.GetDotIP(true);
  return CVsString("direct ") + m_tListenAddress.GetDotIP(true) + " " + m_tNATAddress.GetDotIP(false) + ":" +
         Number(m_tSIPPortCheck.m_wExternalPort);
}

void CQorSIPProtocol::FollowPathMove(TRegistrationInfo *info, const CVsString &path) {
  if (m_bShuttingDown || info->m_bOutstanding || !info->m_cBoundPath.GetLength() ||
      info->m_cBoundPath.Compare(path) == 0)
    return;
  // The registrar sends calls where the binding points, and the phone no
  // longer listens there: register on the new path now, not at the next
  // refresh, and drop the old binding in the same request.
  info->m_urlStaleContact = info->m_urlBoundContact;
  info->m_cBoundPath.InternalClean();
  info->m_urlBoundContact.Empty();
  info->m_bPathMoved = true;
  info->m_bRegistered = false;
  info->m_bTimedOut = false;
  info->m_bNewCycle = true;
  info->m_qwRetryInterval = 10000;
  if (info->m_eLastNotified != 1) {
    info->m_eLastNotified = 1;
    m_bAccountStateChanged = true;
    if (m_pSIPUI)
      m_pSIPUI->NotifyRegisterForProxyID(info->m_dwProxyID, IQorSIPUI::ERegistration(1));
  }
}

bool CQorSIPProtocol::OldPathMayBeInUse() const {
  const CVsString path = CurrentSIPPath();
  for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p)) {
    const TRegistrationInfo *info = m_mapRegistrations.GetValueAt(p);
    if (info->m_bPathMoved || !info->m_urlStaleContact.IsEmpty() ||
        (info->m_cBoundPath.GetLength() && info->m_cBoundPath.Compare(path) != 0))
      return true;
  }
  return false;
}

void CQorSIPProtocol::RegisterAccount(TRegistrationInfo *info, uint64_t now, DWORD &overall, bool &allDone) {
  CQorProxyInfo &account = info->m_tProxyInfo;
  DWORD st = 0;
  bool direct = account.GetDirectDialIP();
  if (m_bSendUDPKeepAlive && !direct && account.GetShouldRegister() &&
      now > info->m_qwLastKeepAlive + m_dwKeepAliveMs) {
    info->m_qwLastKeepAlive = now;
    if (m_eNATMode != 8 && m_eNATMode != 9) {
      CVsList<CVsIPAddress> list;
      if (UsesOwnOutboundProxy(account, m_eNATMode))
        account.GetUDPOutboundProxyServers(list, true);
      else
        account.GetUDPProxyServers(list, true);
      for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;) {
        CVsIPAddress to = list.GetNext(p);
        if (to.IsAddressEmpty())
          continue;
        if (!to.GetPort())
          to.SetPort(5060);
        BYTE *crlf = new BYTE[2]{'\r', '\n'};
        SendPacket(to, crlf, 2);
      }
    }
  }
  bool hasProxies = direct || account.HasProxyServers();
  if (info->m_bOutstanding || !hasProxies) {
    st = 1;
    if (hasProxies)
      allDone = false;
    // The resolver found no server for the account's names: a failure the
    // user should see, not a registration under way.
    else if (info->m_eServerNames == CQorSIPNameResolver::eFailed && account.GetShouldRegister() &&
             !m_bShuttingDown)
      st = 4;
  } else if (!account.GetShouldRegister()) {
    st = 2;
  } else {
    // Refresh well before the registrar drops the binding.
    uint64_t granted = info->m_dwExpires ? uint64_t(info->m_dwExpires) * 1000 : uint64_t(m_dwReregisterMs);
    uint64_t interval = RefreshIntervalMs(granted);
    if (info->m_qwLastAttempt == 0 || now > info->m_qwLastAttempt + interval) {
      info->m_qwRetryInterval = 10000;
      info->m_bNewCycle = true;
      info->m_bRegistered = false;
      info->m_bTimedOut = false;
      if (info->m_qwLastAttempt == 0 && !m_bShuttingDown) {
        CVsList<CVsIPAddress> list;
        account.GetUDPProxyServers(list, true);
        for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
          AddDiagnostic(CVsString("PROXY#") + Number(info->m_dwProxyID) + ": " + list.GetNext(p).GetDotIP(true) +
                        "\r\n\r\n");
        list.RemoveAll();
        if (HasOutboundProxy(account))
          account.GetUDPOutboundProxyServers(list, true);
        for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
          AddDiagnostic(CVsString("OUTBOUND-PROXY#") + Number(info->m_dwProxyID) + ": " +
                        list.GetNext(p).GetDotIP(true) + "\r\n\r\n");
      }
      if (!info->m_cCallID.GetLength()) {
        info->m_cCallID = RegistrationCallID(GetSelfFrom(info->m_dwProxyID), account.GetDomain());
        m_mapRegistrationsByCallID[info->m_cCallID] = info;
      }
    }
    bool attempt = false;
    if (info->m_bRegistered)
      st = 2;
    else if (!m_bShuttingDown)
      attempt = true;
    else if (!info->m_bEverRegistered || info->m_qwLastAttempt != 0)
      st = 2;
    else
      attempt = true;
    if (attempt) {
      st = 1;
      allDone = false;
      if (!info->m_bNewCycle && !m_bShuttingDown)
        st = info->m_bTimedOut ? 5 : 4;
      // The first REGISTER of a cycle goes out at once (a short grant is
      // refreshed before it lapses); retries wait their interval.
      if (info->m_bNewCycle || now > info->m_qwLastAttempt + info->m_qwRetryInterval) {
        info->m_bNewCycle = false;
        info->m_qwLastAttempt = now;
        CQorSIPCall *call = GetCallFromCallID(info->m_cCallID);
        if (!call) {
          call = CreateCall(info->m_dwProxyID, info->m_cCallID);
          if (call) {
            call->SetRegistration();
            call->m_tRemote = GetSelfFrom(info->m_dwProxyID);
            call->m_tLocal = call->m_tRemote;
            call->m_tLocal.m_cTag = CQorSIPCall::MakeTag();
          }
        }
        if (call) {
          call->RefreshProxies();
          CQorSIPCommand command;
          command.m_dwKind = CQorSIPCommand::eRegister;
          command.m_dwExpires = m_bShuttingDown ? 0 : m_dwReregisterMs / 1000;
          command.m_urlRemoveBinding = info->m_urlStaleContact;
          // The unregister removes every binding the phone made: also one
          // on a path it left whose move the close overtook (the move is
          // not followed while closing). The stale and the bound contact
          // never stand both: the move turns the one into the other.
          if (m_bShuttingDown && command.m_urlRemoveBinding.IsEmpty())
            command.m_urlRemoveBinding = info->m_urlBoundContact;
          info->m_cAttemptPath = CurrentSIPPath();
          call->DoCommand(command);
          info->m_bOutstanding = true;
          info->m_bUnregistering = m_bShuttingDown;
        }
      }
    }
  }
  // Once registered, a cycle under way still shows registered, but only
  // while the granted time lasts: an expired binding shows as timed out.
  bool expired = info->m_qwExpiresAt && now >= info->m_qwExpiresAt && !info->m_bRegistered;
  // After a path move the old binding counts for nothing: the account shows
  // registered again only once the new one stands.
  if (info->m_bEverRegistered && !info->m_bPathMoved) {
    if (expired && !m_bShuttingDown && (st == 1 || st == 5))
      st = 5;
    else if (st == 1)
      st = 2;
    else if (st == 5)
      st = 1;
  }
  if (st == 1 && hasProxies) {
    if (overall <= 3)
      overall = 1;
  } else if (st == 4) {
    overall = 4;
  } else if (st == 2) {
    if (overall == 0 || overall == 2 || overall == 3)
      overall = 2;
  } else if (st == 5) {
    if (overall != 4)
      overall = 5;
  }
  // State 4 is both a refusal and names that do not resolve; the user
  // interface tells the user which. Told with every state, so that a new
  // record of the account sets it right too.
  const bool unresolved = st == 4 && !hasProxies;
  if (st != info->m_eLastNotified || unresolved != info->m_bNamesUnresolvedNotified) {
    info->m_bNamesUnresolvedNotified = unresolved;
    if (m_pSIPUI)
      m_pSIPUI->NotifyNamesUnresolvedForProxyID(info->m_dwProxyID, unresolved);
  }
  if (st != info->m_eLastNotified) {
    info->m_eLastNotified = st;
    if (m_pSIPUI)
      m_pSIPUI->NotifyRegisterForProxyID(info->m_dwProxyID, IQorSIPUI::ERegistration(st));
  }
}

void CQorSIPProtocol::NotifyAboutRegister(const CQorSIPRequest *request) {
  if (!request->IsOutgoingRequest() || !request->IsFinalState() || !request->m_pCall)
    return;
  TRegistrationInfo **slot = m_mapRegistrationsByCallID.LookupPtr(request->m_pCall->m_cCallID);
  if (!slot)
    return;
  TRegistrationInfo *info = *slot;
  uint64_t now = VsGetClockTick();
  info->m_bOutstanding = false;
  info->m_bRegistered = false;
  info->m_bTimedOut = false;
  info->m_qwLastAttempt = now;
  DWORD status = request->m_dwStatus;
  bool success = status >= 200 && status <= 299;
  // A 2xx that lists no binding of this phone did not register it.
  if (success && request->m_tCommand.m_dwExpires != 0 && !request->IsRegisterBound() && !m_bShuttingDown)
    success = false;
  // The REGISTER that was outstanding when the close began has ended: the
  // unregister goes out now when some binding may exist.
  const bool unregisterDue = m_bShuttingDown && !info->m_bUnregistering;
  if (!success) {
    if (status == 408)
      info->m_bTimedOut = true;
    if (!m_bShuttingDown)
      info->m_qwRetryInterval *= 2;
    if (info->m_qwRetryInterval > 60000)
      info->m_qwRetryInterval = 60000;
    if (unregisterDue)
      info->m_qwLastAttempt = 0;
    return;
  }
  info->m_qwRetryInterval = 10000;
  if (request->GetGrantedExpires())
    info->m_dwExpires = request->GetGrantedExpires();
  DWORD lasting = info->m_dwExpires ? info->m_dwExpires : m_dwReregisterMs / 1000;
  info->m_qwExpiresAt = now + uint64_t(lasting) * 1000;
  info->m_bRegistered = true;
  info->m_bEverRegistered = true;
  if (request->m_tCommand.m_dwExpires != 0) {
    info->m_cBoundPath = info->m_cAttemptPath;
    info->m_urlBoundContact = request->GetSentContact();
    if (!request->m_tCommand.m_urlRemoveBinding.IsEmpty())
      info->m_urlStaleContact.Empty();
    info->m_bPathMoved = info->m_cAttemptPath.Compare(CurrentSIPPath()) != 0;
  } else {
    info->m_cBoundPath.InternalClean();
    info->m_urlBoundContact.Empty();
    info->m_urlStaleContact.Empty();
  }
  if (unregisterDue) {
    info->m_bRegistered = false;
    info->m_qwLastAttempt = 0;
  }
  if (info->m_eLastNotified != 2) {
    info->m_eLastNotified = 2;
    m_bAccountStateChanged = true;
    if (m_pSIPUI)
      m_pSIPUI->NotifyRegisterForProxyID(info->m_dwProxyID, IQorSIPUI::ERegistration(2));
  }
}

// The SIP engine's transport: its UDP socket, sending (directly or through
// the relay), receiving, matching a datagram to its call or to an account,
// the relay's notifications and the traffic diagnostics.
#include "sip/engine/qorsipprotocol.h"

#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <new>
#include <unistd.h>

namespace {

CVsString Decimal(uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%u", unsigned(value & 0xFFFFFFFFu));
  return CVsString(text);
}

// The alias list holds the element: whole elements only.
bool InAliasList(const CVsString &list, const CVsString &user) {
  if (!user.GetLength())
    return false;
  CVsString framed = CVsString(",") + list + ",";
  CVsString needle = CVsString(",") + user + ",";
  return framed.Find((const char *)needle, 0, false, true) >= 0;
}

bool EqualsAuthName(const CVsString &user, CQorProxyInfo &info) {
  return user.GetLength() && user.Compare(info.GetAuthorizationUsername(), true) == 0;
}

CVsString HostPart(const CVsString &text) {
  int colon = text.Find(':', 0, false, true);
  return colon >= 0 ? text.Left(colon) : text;
}

bool SameText(const CVsString &a, const CVsString &b) { return a.GetLength() && a.Compare(b, true) == 0; }

// The one extension the phone has: Replaces, an INVITE that takes over one
// of its calls.
const char kSupportedOptionTag[] = "replaces";
// The one body type the phone reads.
const char kSDPType[] = "application/sdp";

// The text without the blanks and tabs around it.
std::string TrimmedBlanks(const std::string &text) {
  size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

// ---- Socket events ---------------------------------------------------------------

void CQorSIPProtocol::OnListening(uint32_t id) {
  if (m_bStopped)
    return;
  if (id != m_dwConnectionID) {
    if (m_pConnectionServer)
      m_pConnectionServer->Close(id, 2000);
    return;
  }
  m_bListening = true;
  m_bSocketBound = true;
  CVsString text = CVsString("Established SIP protocol listen on: ") + m_tListenAddress.GetDotIP(true);
  if (m_wConfiguredListenPort && m_tListenAddress.GetPort() != m_wConfiguredListenPort)
    text += CVsString(" (port ") + Decimal(m_wConfiguredListenPort) + " is in use)";
  AddDiagnostic(text + "\r\n\r\n");
}

void CQorSIPProtocol::OnClose(uint32_t id) {
  if (m_bStopped || m_bShuttingDown || id != m_dwConnectionID)
    return;
  // A socket that worked is opened again on its port. A port that could not
  // be had (another phone or a local proxy holds it) is not waited for: the
  // next one of the range is tried at once, and only once the whole range
  // was taken does the engine pause before it starts over.
  bool pause = m_bSocketBound;
  if (!m_bSocketBound) {
    WORD next = NextListenPort(m_tListenAddress.GetPort());
    pause = next == m_wConfiguredListenPort || next == m_tListenAddress.GetPort();
    m_tListenAddress.SetPort(next);
  }
  m_bListening = false;
  if (pause)
    usleep(750 * 1000);
  AddDiagnostic(CVsString("Attempting SIP protocol listen on: ") + m_tListenAddress.GetDotIP(true) + "\r\n\r\n");
  CVsIPAddress any = m_tListenAddress;
  any.SetAddress(0, m_tListenAddress.GetPort());
  OpenSocket(any);
}

void CQorSIPProtocol::OnPacketArrivedFrom(uint32_t id, CVsIPAddress sender, uint8_t *data, uint32_t length) {
  if (m_bStopped || !data || !length) {
    delete[] data;
    return;
  }
  if (id != m_dwConnectionID) {
    if (!m_bShuttingDown && m_pConnectionServer)
      m_pConnectionServer->Close(id, 2000);
    delete[] data;
    return;
  }
  if (m_tSIPPortCheck.ParseSTUNMessage(sender, data, length)) {
    AddDiagnostic(CVsString("Discovered external SIP port on symmetric firewall: ") +
                  Decimal(m_tSIPPortCheck.m_wExternalPort) + "\r\n\r\n");
  } else if (m_eNATMode != 8 && m_eNATMode != 9) {
    ParseSIPPacket(sender, data, length);
  } else {
    ParseSIPPacket(sender, data, length, true);
  }
  delete[] data;
}

void CQorSIPProtocol::WriteTo(uint32_t connectionId, const CVsIPAddress &to, unsigned char *datagram,
                              uint32_t size) {
  if (m_pConnectionServer && connectionId)
    m_pConnectionServer->WriteTo(connectionId, to, datagram, size);
  else
    delete[] datagram;
}

// ---- Sending ----------------------------------------------------------------------

void CQorSIPProtocol::SendSIPPacket(const CVsIPAddress &destination, CQorSIPMessage &message, bool direct) {
  if (m_bUseCompactSIPMessages)
    message.m_bCompact = true;
  BYTE *packet = nullptr;
  DWORD length = 0;
  bool written = message.GetAsPacket(packet, length);
  if (m_pSIPUI) {
    CVsString text = CVsString("\r\nSEND TIME: ") + Decimal(VsGetClockTick()) + "\r\n";
    text += CVsString("SEND >> ") + destination.GetDotIP(true) + "\r\n";
    if (written)
      text += QorMaskDigestSecrets(reinterpret_cast<const char *>(packet), length);
    AddDiagnostic(text);
  }
  if (written)
    SendPacket(destination, packet, length, direct);
}

void CQorSIPProtocol::SendPacket(const CVsIPAddress &destination, BYTE *data, DWORD length, bool direct) {
  if (!data || !length || !m_dwConnectionID || destination.IsAddressEmpty() || !m_pConnectionServer) {
    delete[] data;
    return;
  }
  CVsIPAddress to = destination;
  if (to.GetPort() == 0)
    to.SetPort(5060);
  if ((m_eNATMode == 8 || m_eNATMode == 9) && !direct) {
    if (m_pCorvix)
      m_pCorvix->NotifySendPacket(m_tRelayAddress.GetPort(), to.GetAddress(), to.GetPort(), data, length);
    else
      delete[] data;
    return;
  }
  m_pConnectionServer->WriteTo(m_dwConnectionID, to, data, length);
}

void CQorSIPProtocol::MarkViaReceived(CQorSIPURLList &vias, const CVsIPAddress &source) {
  if (!vias.GetCount())
    return;
  CQorSIPURL &top = vias.GetHead();
  CVsString host = top.m_cHost;
  host.TrimLeft(" \t");
  host.TrimRight(" \t");
  // A bare "rport" asks for the source port back, and then for the source
  // address too, even when the sent-by already names it (RFC 3581).
  bool rport = top.HasParam("rport", true) && !top.HasParam("rport", false);
  if (rport)
    top.SetParam("rport", Decimal(source.GetPort()), false);
  if ((rport || host.Compare(source.GetDotIP(false), true) != 0) && !top.HasParam("received", true))
    top.SetParam("received", source.GetDotIP(false), false);
}

void CQorSIPProtocol::SetCapabilities(CQorSIPMessage &response, bool all) {
  response.m_cAllow = "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,REFER";
  if (!all)
    return;
  response.m_cAccept = kSDPType;
  response.m_cSupported = kSupportedOptionTag;
}

void CQorSIPProtocol::SendStatelessResponse(const CQorSIPMessage &request, const CVsIPAddress &source,
                                            DWORD status, const CVsString &unsupported) {
  if (!request.HasVias() || request.m_eMethod == CQorSIPMessage::eAck)
    return;
  CQorSIPMessage response(status);
  CQorSIPURLList vias;
  request.GetVias(vias);
  MarkViaReceived(vias, source);
  response.SetVias(vias);
  CQorContact from, to;
  request.GetFrom(from);
  request.GetTo(to);
  if (!to.m_cTag.GetLength() && status > 100)
    to.m_cTag = CQorSIPCall::MakeTag();
  response.SetFrom(from);
  response.SetTo(to);
  response.m_cCallID = request.m_cCallID;
  response.m_dwCSeq = request.m_dwCSeq;
  response.m_eCSeqMethod = request.m_eCSeqMethod;
  response.m_cCSeqMethod = request.m_cCSeqMethod;
  response.m_cRawCSeq = request.m_cRawCSeq;
  response.m_cRawCSeqPrinted = request.m_cRawCSeqPrinted;
  if (status == 405 || request.m_eMethod == CQorSIPMessage::eOptions)
    SetCapabilities(response, request.m_eMethod == CQorSIPMessage::eOptions && status == 200);
  if (status == 420)
    response.m_cUnsupported = unsupported;
  if (status == 415)
    response.m_cAccept = kSDPType;
  CQorSIPRequest where(nullptr);
  where.m_listVias = vias;
  where.m_tPeerAddress = source;
  SendSIPPacket(GetReplyContactIPAddress(&where), response, m_bReadingOldPath);
}

bool CQorSIPProtocol::RefuseUnservable(const CQorSIPMessage &request, const CVsIPAddress &source) {
  if (!request.m_bRequest || request.m_eMethod == CQorSIPMessage::eAck ||
      request.m_eMethod == CQorSIPMessage::eCancel)
    return false;
  // Every option tag of Require but the ones the phone knows is refused; a
  // tag that is no token is refused without being echoed.
  std::string require(static_cast<const char *>(request.m_cRequire), size_t(request.m_cRequire.GetLength()));
  std::string unknown;
  bool refuse = false;
  for (size_t at = 0; at <= require.size();) {
    size_t comma = require.find(',', at);
    if (comma == std::string::npos)
      comma = require.size();
    std::string tag = TrimmedBlanks(require.substr(at, comma - at));
    at = comma + 1;
    if (tag.empty())
      continue;
    if (strcasecmp(tag.c_str(), kSupportedOptionTag) == 0)
      continue;
    refuse = true;
    if (tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.!%*_+`'~") ==
        std::string::npos)
      unknown += (unknown.empty() ? "" : ", ") + tag;
  }
  if (refuse) {
    SendStatelessResponse(request, source, 420, CVsString(unknown.c_str()));
    return true;
  }
  // An INVITE's body is read only as SDP.
  if (request.m_eMethod == CQorSIPMessage::eInvite && request.m_dwBodyLength && request.m_cContentType.GetLength()) {
    std::string type(static_cast<const char *>(request.m_cContentType), size_t(request.m_cContentType.GetLength()));
    type = TrimmedBlanks(type.substr(0, type.find(';')));
    if (strcasecmp(type.c_str(), kSDPType) != 0) {
      SendStatelessResponse(request, source, 415);
      return true;
    }
  }
  return false;
}

// ---- Receiving --------------------------------------------------------------------

void CQorSIPProtocol::ParseSIPPacket(const CVsIPAddress &source, const BYTE *data, DWORD length, bool oldPath) {
  if (!data || !length)
    return;
  // SIP goes through the relay. What still reaches the direct socket is
  // read only while a registrar may still send there (its binding of that
  // path is being replaced) or when it belongs to a call that began there.
  const bool anyOnOldPath = oldPath && OldPathMayBeInUse();
  if (oldPath && !anyOnOldPath && !m_mapCalls.GetCount())
    return;
  // The datagram carries no terminating zero: work on a copy that has one,
  // and never read more than its length.
  char *text = new (std::nothrow) char[size_t(length) + 1];
  if (!text)
    return;
  memcpy(text, data, length);
  text[length] = 0;
  if (m_pSIPUI) {
    CVsString line = CVsString("\r\nRECEIVE TIME: ") + Decimal(VsGetClockTick()) + "\r\n";
    line += CVsString("RECEIVE << ") + source.GetDotIP(true) + "\r\n";
    line += QorMaskDigestSecrets(text, strnlen(text, length));
    AddDiagnostic(line);
  }
  CQorSIPMessage message(text, length);
  delete[] text;
  if (message.m_bEmpty || !message.m_cCallID.GetLength())
    return;
  if (oldPath && !anyOnOldPath && !GetCallFromCallID(message.m_cCallID))
    return;
  struct TOldPathMark {
    bool &m_bFlag;
    TOldPathMark(bool &flag, bool on) : m_bFlag(flag) { m_bFlag = on; }
    ~TOldPathMark() { m_bFlag = false; }
  } mark(m_bReadingOldPath, oldPath);
  if (message.m_eFault != CQorSIPMessage::eFaultNone) {
    if (message.m_bRequest) {
      DWORD status = 400;
      if (message.m_eFault == CQorSIPMessage::eFaultVersion)
        status = 505;
      else if (message.m_eFault == CQorSIPMessage::eFaultURIScheme)
        status = 416;
      SendStatelessResponse(message, source, status);
    }
    return;
  }
  CQorSIPCall *call = GetCallFromCallID(message.m_cCallID);
  if (call) {
    if (!RefuseUnservable(message, source))
      call->HandleMessage(message, source);
    return;
  }
  if (!message.m_bRequest || message.m_eMethod == CQorSIPMessage::eAck ||
      message.m_eMethod == CQorSIPMessage::eCancel)
    return;
  CQorContact to;
  message.GetTo(to);
  bool byUser = false;
  DWORD account = GetProxyID(source, to, message.m_urlRequest, &byUser);
  if (account == kNoAccount)
    return;
  if (byUser && m_bAcceptRequestsOnlyFromProxy) {
    // While an account registers, new requests for it must come through its
    // registrar's proxies: nobody else rings the phone or lights its lamp.
    TRegistrationInfo *reg = GetRegistrationInfo(account);
    if (reg && reg->m_bEverRegistered && !reg->m_tProxyInfo.GetDirectDialIP() &&
        !IsAccountProxyAddress(reg->m_tProxyInfo, source))
      return;
  }
  if (RefuseUnservable(message, source))
    return;
  // Out-of-dialog OPTIONS (keep-alive pings) are answered without a call.
  if (message.m_eMethod == CQorSIPMessage::eOptions && !to.m_cTag.GetLength()) {
    SendStatelessResponse(message, source, 200);
    return;
  }
  const bool outOfDialog = message.m_eMethod != CQorSIPMessage::eInvite;
  call = outOfDialog && !MakeRoomForOutOfDialogCall() ? nullptr : CreateCall(account, message.m_cCallID);
  if (!call) {
    SendStatelessResponse(message, source, 503);
    return;
  }
  if (outOfDialog)
    call->SetOutOfDialog();
  message.GetFrom(call->m_tRemote);
  call->m_tLocal = to;
  call->m_tLocal.m_cTag.InternalClean();
  call->HandleMessage(message, source);
}

DWORD CQorSIPProtocol::GetProxyID(const CVsIPAddress &source, const CQorContact &to, const CQorSIPURL &requestURI,
                                  bool *byUser) {
  if (byUser)
    *byUser = false;
  const CVsString &toUser = to.m_url.m_cUser;
  const CVsString &toHost = to.m_url.m_cHost;
  const CVsString &ruriUser = requestURI.m_cUser;
  const CVsString &ruriHost = requestURI.m_cHost;
  for (int pass = 0; pass <= 13; ++pass) {
    for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p)) {
      TRegistrationInfo *reg = m_mapRegistrations.GetValueAt(p);
      CQorProxyInfo &info = reg->m_tProxyInfo;
      CVsString aliases = info.GetUsernameWithAliases();
      CVsString domain = info.GetDomain();
      CVsString proxyHost = HostPart(info.GetProxyServerAsString());
      bool direct = info.GetDirectDialIP();
      bool match = false;
      switch (pass) {
        case 0: match = SameText(domain, toHost) && InAliasList(aliases, toUser); break;
        case 1: match = SameText(domain, toHost) && EqualsAuthName(toUser, info); break;
        case 2: match = SameText(proxyHost, toHost) && InAliasList(aliases, toUser); break;
        case 3: match = SameText(proxyHost, toHost) && EqualsAuthName(toUser, info); break;
        case 4: match = InAliasList(aliases, toUser); break;
        case 5: match = EqualsAuthName(toUser, info); break;
        case 6: match = direct && InAliasList(aliases, toUser); break;
        case 7: match = direct && EqualsAuthName(toUser, info); break;
        // Request-URI users are compared with whole alias elements too, so
        // that "bob" is not taken by "bobby".
        case 8: match = SameText(domain, ruriHost) && InAliasList(aliases, ruriUser); break;
        case 9: match = SameText(domain, ruriHost) && EqualsAuthName(ruriUser, info); break;
        case 10: match = InAliasList(aliases, ruriUser); break;
        case 11: match = EqualsAuthName(ruriUser, info); break;
        case 12:
          match = direct && !info.GetUsername().GetLength() && !info.GetAuthorizationUsername().GetLength();
          break;
        case 13: match = !source.IsAddressEmpty() && !direct && IsAccountProxyAddress(info, source); break;
      }
      if (match) {
        if (byUser)
          *byUser = pass < 13;
        return reg->m_dwProxyID;
      }
    }
  }
  return kNoAccount;
}

bool CQorSIPProtocol::MayAnswerChallenge(DWORD account, const CVsIPAddress &destination) {
  // Every answer is a digest of the password that can be attacked offline:
  // give it only to the account's own proxies and registrar. Their realm is
  // theirs to name; it need not be the domain.
  TRegistrationInfo *reg = GetRegistrationInfo(account);
  if (!reg || reg->m_tProxyInfo.GetDirectDialIP())
    return false;
  // The global outbound proxy is the way out of every account whose own
  // does not serve (none, turned off, unused in this NAT mode, or a name
  // without address): its challenges are the registrar's, passed back.
  return IsAccountProxyAddress(reg->m_tProxyInfo, destination) ||
         (!UsesOwnOutboundProxy(reg->m_tProxyInfo, m_eNATMode) && HostInList(m_listGlobalOutbound, destination));
}

bool CQorSIPProtocol::HostInList(const CVsList<CVsIPAddress> &list, const CVsIPAddress &address) {
  for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
    if (SameHost(list.GetNext(p), address))
      return true;
  return false;
}

bool CQorSIPProtocol::IsAccountProxyAddress(CQorProxyInfo &info, const CVsIPAddress &address) {
  CVsList<CVsIPAddress> proxies, outbound;
  info.GetUDPProxyServers(proxies, true);
  if (HasOutboundProxy(info))
    info.GetUDPOutboundProxyServers(outbound, true);
  return HostInList(proxies, address) || HostInList(outbound, address);
}

void CQorSIPProtocol::NotifyAboutRequest(const CQorSIPRequest *request) {
  if (!request)
    return;
  switch (request->m_eMethod) {
    case CQorSIPMessage::eRegister: NotifyAboutRegister(request); break;
    case CQorSIPMessage::eInvite: NotifyAboutInvite(request); break;
    case CQorSIPMessage::eBye: NotifyAboutBye(request); break;
    case CQorSIPMessage::eRefer: NotifyAboutRefer(request); break;
    case CQorSIPMessage::eSubscribe: NotifyAboutSubscribe(request); break;
    case CQorSIPMessage::eNotify: NotifyAboutNotify(request); break;
    case CQorSIPMessage::eMessage: NotifyAboutMessage(request); break;
    default: break;
  }
}

// ---- Relay notifications --------------------------------------------------------

HRESULT CQorSIPProtocol::NotifyCorvix(ECorvixConnect state) {
  if (!m_bStopped && m_pSIPUI)
    m_pSIPUI->NotifyCorvix(state);
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyCorvixReady(uint32_t address, bool renew) {
  if (m_bStopped)
    return S_OK;
  m_tRelayAddress.SetAddress(address);
  if (m_tRelayAddress.GetPort() && !renew)
    return S_OK;
  m_tRelayAddress.SetPort(0);
  if (m_eNATMode == 8 || m_eNATMode == 9) {
    if (m_pCorvix)
      m_pCorvix->NotifyRequestSIPPort();
    GetRegistrationInfo();
  }
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyCorvixSIPPort(uint16_t port) {
  if (m_bStopped)
    return S_OK;
  m_tRelayAddress.SetPort(port);
  if (!port) {
    if (m_pCorvix)
      m_pCorvix->NotifyRequestSIPPort();
  } else {
    AddDiagnostic(CVsString("Corvix: ") + m_tRelayAddress.GetDotIP(true) + "\r\n\r\n");
    // Registration waited for this port, and an account that sends no
    // REGISTER has nothing else due to wake the tick for it.
    m_bAccountStateChanged = true;
  }
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyPacketArrivedFromCorvix(uint32_t address, uint16_t port, unsigned char *data,
                                                       uint32_t length) {
  if (!m_bStopped) {
    CVsIPAddress source;
    source.SetAddress(address, port);
    ParseSIPPacket(source, data, length);
  }
  delete[] data;
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyKeepAliveDurationOkay(uint32_t milliseconds) {
  DWORD setting = QorGetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
  DWORD derived = (milliseconds / 4) * 3;
  m_dwKeepAliveMs = setting > derived ? setting : derived;
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyIPAddressChanged() {
  if (m_bStopped)
    return S_OK;
  m_bNATModeKnown = false;
  m_bNATDiscoveryRequested = false;
  QorNetworkSettings().LoadSettings();
  // The call features are the window's to set, and nothing tells it that
  // the engine reloaded: they stay as they were.
  const bool dnd = m_bDND, autoAnswer = m_bAutoAnswer, autoConference = m_bAutoConference;
  LoadSettings();
  m_bDND = dnd;
  m_bAutoAnswer = autoAnswer;
  m_bAutoConference = autoConference;
  return S_OK;
}

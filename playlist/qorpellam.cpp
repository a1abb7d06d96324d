// The playlist client's session: settings, server choice and reconnection,
// the handshake, framed sending and receiving, the timer and the phases.
#include "playlist/qorpellam.h"

#include "interfaces/qorservices.h"
#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vserror.h"
#include "foundation/vsproxy.h"
#include "foundation/vssystem.h"
#include "net/vsdns.h"

#include <arpa/inet.h>

#include <memory>

namespace {

// Sends through the connection server, with the component's send buffer.
class CServerLink final : public IQorPellamLink {
 public:
  // m_pServer may be null, so every method checks it and does nothing, or returns false or 0, when
  // it is missing.
  CServerLink(CVsConnectionServer *server, CQorFramedSession &session) : m_pServer(server), m_rSession(session) {}
  // A 0 id makes CloseAndReconnect give up on this attempt without connecting.
  uint32_t NewConnectionId() override { return m_pServer ? m_pServer->GetUnusedConnectionID() : 0; }
  void Connect(uint32_t id, const CVsIPAddress &to, IVsConnectionSink *sink) override {
    if (m_pServer)
      m_pServer->Connect(id, to, sink);
  }
  void Close(uint32_t id, uint32_t linger) override {
    if (m_pServer)
      m_pServer->Close(id, linger);
  }
  // Bytes are queued in the framed session's buffers. OnDataSendReady calls this with null data to
  // offer the queued bytes again.
  bool Send(uint32_t id, const uint8_t *data, uint32_t length) override {
    return m_pServer && m_rSession.Queue(*m_pServer, id, data, length);
  }
  void Flush(uint32_t id) override {
    if (m_pServer)
      m_rSession.Flush(*m_pServer, id);
  }
  // Does nothing here, because CloseAndReconnect clears the session's queued bytes itself before
  // calling Reset.
  void Reset() override {}

 private:
  CVsConnectionServer *m_pServer;
  CQorFramedSession &m_rSession;
};

// Messages the service may send; the client's own ids are refused.
IVsMarshal *ServiceMessage(DWORD classId, void *context) {
  switch (classId) {
    case CQorMarshal_Pellam_ClientToServer_Hello::kClassID:
    case CQorMarshal_Pellam_ClientToServer_Ready::kClassID:
    case CQorMarshal_Pellam_ClientToServer_RequestPlayList::kClassID:
    case CQorMarshal_Pellam_ClientToServer_RequestVOXFileData::kClassID:
    case CQorMarshal_Pellam_ClientToServer_RequestReportPlayedFile::kClassID:
      return nullptr;
    default:
      return QorCreatePellamMessage(classId, context);
  }
}

bool IsLiteralAddress(const char *host) {
  std::string h = host ? host : "";
  size_t colon = h.find(':');
  if (colon != std::string::npos)
    h.resize(colon);
  in_addr a;
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

// Appends to out without clearing it; LoadSettings empties the list beforehand. A plain host
// lookup is used when the host is a literal address or when the SRV lookup finds nothing.
void DefaultResolve(const char *host, std::vector<CVsIPAddress> &out) {
  CVsList<CVsIPAddress> found;
  // A literal address names its server; only a name has SRV records.
  if (!IsLiteralAddress(host)) {
    CVsList<CVsIPAddress> dns = QorNetworkSettings().GetDNSServers();
    CVsDNS::DoSRVLookup("_pellam._tcp.", host, dns, found, 0, 800);
  }
  // Falls back to a plain lookup on kPort (13840) when the SRV lookup finds nothing.
  if (found.IsEmpty())
    CVsDNS::DoHostLookup(host, found, CQorPellam::kPort, true);
  // Keeps the order in which the lookup returned the addresses, so the first server tried is the
  // first one found.
  for (TVsStrick_VS_POS p = found.GetHeadPosition(); p;)
    out.push_back(found.GetNext(p));
}

}  // namespace

// m_cBuffers and m_cSeen are declared before m_cSession, so they already exist when the session is
// given references to them. m_cSeen is only initialised after that.
CQorPellam::CQorPellam()
    : VS_DECLARED(CQorPellam, IVsReference),
      VS_DECLARED(CQorPellam, IVsLifeTime),
      VS_DECLARED(CQorPellam, IVsTimerSink),
      VS_DECLARED(CQorPellam, IVsConnectionSink),
      VS_DECLARED(CQorPellam, IQorPellam),
      m_cSession(*this, m_cBuffers, m_cSeen, kReceiveMaximum, kSendChunk, ServiceMessage) {
  m_cSeen.Init();
}

// Only the link this object created is deleted. A link given through SetLink is not owned.
CQorPellam::~CQorPellam() {
  CleanPlayList();
  delete m_pServerLink;
}

// A link set by a test takes precedence. Otherwise a CServerLink is built once, on first use,
// around the configured server or the global one; m_pServer changes made after that point are not
// seen.
IQorPellamLink *CQorPellam::Link() {
  if (m_pLink)
    return m_pLink;
  if (!m_pServerLink)
    m_pServerLink = new CServerLink(m_pServer ? m_pServer : QorGetConnectionServer(), m_cSession);
  return m_pServerLink;
}

// Dropped silently when there is no user-interface peer.
void CQorPellam::Diagnostic(const char *text) {
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyAddDiagnosticInformation(text);
}

// ---- Lifetime ------------------------------------------------------------------

HRESULT CQorPellam::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    if (g_bHasLoadedErrorSink)
      VsOutputDebug("CQorPellam protocol thread starting...", nullptr, 0);
    // Peers given through SetPeers are kept as they are. Peers fetched from the registrar are
    // referenced here and released in Done.
    if (!m_bPeersGiven) {
      CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
      m_pAudioManagerPeer = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
      m_pSIPUIPeer = static_cast<IQorSIPUI *>(registrar->GetProxy(kVsRegistrationNameIQorSIPUI));
      if (m_pAudioManagerPeer)
        m_pAudioManagerPeer->Reference();
      if (m_pSIPUIPeer)
        m_pSIPUIPeer->Reference();
    }
  } else if (phase == 2) {
    // Loading the settings may already start a connection, and Rearm then schedules the tick for
    // whatever state that leaves.
    LoadSettings();
    Rearm();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorPellam::Done(ELifeTimePhases phase) {
  // The goodbye and stats go out before m_bClosing is set, because SendCommand refuses to send
  // once closing. They are skipped when the session is not fully open (state 3) or is already
  // waiting for a delayed close.
  if (phase == 5 && !m_bClosing) {
    if (m_dwState == 3 && !m_qwCloseDue) {
      ReportAllStats();
      CQorMarshal_Pellam_Disconnect bye;
      bye.m_dwReason = 200;
      bye.m_cReasonPhrease = "BYE";
      SendCommand(bye);
    }
    // Set before CleanAll so that Close does not reconnect, Rearm does not arm the tick, and the
    // second goodbye inside Close is refused.
    m_bClosing = true;
    SaveSettings();
    m_tTick.Cancel();
    if (m_dwCloseTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwCloseTimer);
    m_dwCloseTimer = 0;
    CleanAll();
    // Only the references taken in phase 1 are released here.
    if (!m_bPeersGiven) {
      if (m_pAudioManagerPeer)
        m_pAudioManagerPeer->Unreference();
      if (m_pSIPUIPeer)
        m_pSIPUIPeer->Unreference();
    }
    m_pAudioManagerPeer = nullptr;
    m_pSIPUIPeer = nullptr;
  }
  return CVsLifeTime::Done(phase);
}

void CQorPellam::CleanAll() {
  Close();
  CleanPlayList();
}

// ---- Settings and connections ----------------------------------------------------

HRESULT CQorPellam::NotifyReloadSettings() {
  // Ignored once shutdown has begun, so closing the component cannot start a new connection.
  if (!m_bClosing)
    LoadSettings();
  return S_OK;
}

void CQorPellam::LoadSettings() {
  bool use = QorGetIniDWORD("pellam:UsePellam", 1) != 0;
  CVsString host = QorGetIniString("pellam:PellamHost", "");
  // The server list is rebuilt and the session reset only on the first load, when the host
  // changes, or when UsePellam flips. Otherwise only the cache is refreshed.
  if (!m_bLoaded || host.Compare(m_sHost, true) != 0 || use != m_bUse) {
    m_bLoaded = true;
    m_cServers.clear();
    m_dwServerIndex = 0;
    m_sHost = host;
    m_bUse = use;
    if (!host.IsEmpty()) {
      if (m_fnResolve)
        m_fnResolve(host, m_cServers);
      else
        DefaultResolve(host, m_cServers);
    }
    // Clearing the reconnect wait lets the Close below connect straight away to the first newly
    // resolved server.
    m_qwReconnectStamp = 0;
    Close();
  }
  UpdateCache(false);
}

// Rearm comes after the close or reconnect so that the tick follows the new state.
void CQorPellam::Close() {
  CloseAndReconnect();
  Rearm();
}

// Converts the delay from the client's clock (which tests may replace) onto the timer's clock. For
// example, with mine=1000 and due=4000, the tick is armed at now+3000; a due time already in the
// past arms it at now.
void CQorPellam::Rearm() {
  if (!m_bUseTimers || m_bClosing)
    return;
  // The due time is on the client's clock, the time-out on the timer's.
  const uint64_t mine = Now(), due = NextTickDue(mine), now = VsGetClockTick();
  m_tTick.Arm(m_tDeclaredIVsTimerSink.GetProxyInterface(),
              due == CVsSleepyTick::kNever ? due : now + (due > mine ? due - mine : 0), now);
}

// Example: with a reconnect stamp of 5000, the tick is due at 3605001. That is the first moment
// OnTick's strict test, now - stamp > kReconnectMs, passes.
uint64_t CQorPellam::NextTickDue(uint64_t now) const {
  if (m_bClosing)
    return CVsSleepyTick::kNever;
  if (m_dwConnection || m_dwState != 0 || m_qwCloseDue)
    return now;
  if (m_qwReconnectStamp)
    return m_qwReconnectStamp + kReconnectMs + 1;
  return CVsSleepyTick::kNever;
}

void CQorPellam::CloseAndReconnect() {
  // Guards against reentry: a goodbye that fails to send inside this method would otherwise call
  // Close again.
  if (m_bInClose)
    return;
  m_bInClose = true;
  m_cSession.NextGeneration();
  m_qwCloseDue = 0;
  if (m_dwCloseTimer) {
    VsGetCVsTimer()->CancelTimeout(m_dwCloseTimer);
    m_dwCloseTimer = 0;
  }
  // With a connection open, this sends the goodbye (only if the handshake had started, since
  // SendCommand needs state ≠ 0), flushes, closes with a 5 s linger and returns. The reconnect
  // stamp then postpones the next attempt by kReconnectMs.
  if (m_dwConnection) {
    CQorMarshal_Pellam_Disconnect bye;
    bye.m_dwReason = 200;
    bye.m_cReasonPhrease = "BYE";
    SendCommand(bye);
    Link()->Flush(m_dwConnection);
    Link()->Close(m_dwConnection, 5000);
    m_dwConnection = 0;
    m_dwState = 0;
    m_cSession.Clear();
    Link()->Reset();
    m_qwReconnectStamp = Now();
    m_bInClose = false;
    return;
  }
  m_dwState = 0;
  m_cSession.Clear();
  Link()->Reset();
  m_bInClose = false;
  // A new connection is opened only when the client is enabled, not shutting down, has servers,
  // and no reconnect wait is pending.
  if (!m_bUse || m_bClosing || m_cServers.empty() || m_qwReconnectStamp != 0)
    return;
  // Servers are tried in turn. For example, with 3 servers and index 3, the index wraps to 0 and
  // the next attempt uses the first server again.
  if (m_dwServerIndex >= m_cServers.size())
    m_dwServerIndex = 0;
  CVsIPAddress target = m_cServers[m_dwServerIndex];
  ++m_dwServerIndex;
  // The index has already moved on, so the next attempt skips this empty entry.
  if (target.IsAddressEmpty())
    return;
  uint32_t id = Link()->NewConnectionId();
  if (!id)
    return;
  // The id is recorded before Connect so that OnConnection's id check matches, and the silence
  // clock starts from the attempt.
  m_dwConnection = id;
  m_qwLastReceive = Now();
  m_cCurrentServer = target;
  Link()->Connect(id, target, m_tDeclaredIVsConnectionSink.GetProxyInterface());
}

void CQorPellam::OnConnection(uint32_t id) {
  // A stale id, a second connect notice, or a notice after shutdown has begun is refused by
  // closing that socket.
  if (m_bClosing || id != m_dwConnection || m_dwState != 0) {
    Link()->Close(id, 2000);
    return;
  }
  m_qwLastReceive = Now();
  m_dwState = 1;
  m_cSession.Restart();
  m_qwLastSend = 0;
  m_bPlayListComplete = false;
  // Requests sent on an earlier connection are never answered, so each entry is marked as free to
  // request again.
  for (STPlayListEntry *e : m_cPlayList) {
    e->bRequestOutstanding = false;
    e->tRequestID = _GUID{};
  }
  CQorMarshal_Pellam_Version version;
  version.m_byProtocolMajor = 1;
  version.m_byProtocolMinor = 0;
  version.m_wVersionID = static_cast<uint16_t>(QorGetReleaseNumber(QOR_BUILD_TEXT));
  // A failed send has already closed the session, so Hello is not sent.
  if (!SendCommand(version))
    return;
  CQorMarshal_Pellam_ClientToServer_Hello hello;
  hello.m_cHost = m_sHost;
  SendCommand(hello);
}

// m_dwConnection is cleared before Close, so no goodbye is written to the dead socket. The stamp
// set here makes that Close wait kReconnectMs before reconnecting.
void CQorPellam::OnClose(uint32_t id) {
  if (m_bClosing || id == 0 || id != m_dwConnection)
    return;
  m_dwConnection = 0;
  m_qwReconnectStamp = Now();
  Close();
}

// ---- Sending ---------------------------------------------------------------------

bool CQorPellam::SendCommand(IVsMarshal &message) {
  // OnConnection sets state 1 before sending Version; in state 0, nothing can be sent.
  if (m_bClosing || m_dwState == 0 || !m_dwConnection)
    return false;
  DWORD length = 0;
  std::unique_ptr<unsigned char[]> blob = m_cSession.Frame(message, eVsMarshalPlain, nullptr, length);
  if (!blob)
    return false;
  // Stamped even if the send then fails, so the ping interval counts from the last attempt.
  m_qwLastSend = Now();
  if (Link()->Send(m_dwConnection, blob.get(), length))
    return true;
  // Close sends a goodbye through here; a failure there must not close again.
  if (!m_bInClose)
    Close();
  return false;
}

// Null data asks the link to offer the queued bytes again. A refusal, or a session in state 0,
// closes the connection.
void CQorPellam::OnDataSendReady(uint32_t id) {
  if (m_bClosing || id != m_dwConnection || !id)
    return;
  if (m_dwState != 0) {
    m_qwLastSend = Now();
    if (Link()->Send(id, nullptr, 0))
      return;
  }
  Close();
}

// ---- Receiving -------------------------------------------------------------------

void CQorPellam::OnDataArrived(uint32_t id, uint8_t *data, uint32_t length) {
  // Takes ownership first, so the buffer is freed on every return path, including during shutdown.
  std::unique_ptr<uint8_t[]> owned(data);
  if (m_bClosing)
    return;
  if (!id || id != m_dwConnection || m_dwState == 0) {
    Link()->Close(id, 2000);
    return;
  }
  // A session waiting for its delayed close reads nothing more.
  if (m_qwCloseDue)
    return;
  m_qwLastReceive = Now();
  if (!m_cSession.Store(data, length)) {
    // Dropped bytes would break the framing for good.
    Close();
    return;
  }
  OnParse();
}

// The session is built with this object as its owner, and its FramedSessionDispatch forwards each
// decoded frame to Dispatch.
void CQorPellam::OnParse() { m_cSession.ReadFrames(); }

bool CQorPellam::Dispatch(IVsMarshal *message) {
  switch (message->MarshalClassID()) {
    // A Ping needs no handling; its arrival has already reset the silence clock in OnDataArrived.
    case CQorMarshal_Pellam_Ping::kClassID:
      break;
    case CQorMarshal_Pellam_Version::kClassID:
      OnVersion(*static_cast<CQorMarshal_Pellam_Version *>(message));
      break;
    case CQorMarshal_Pellam_Disconnect::kClassID:
      OnDisconnect(*static_cast<CQorMarshal_Pellam_Disconnect *>(message));
      break;
    case CQorMarshal_Pellam_ServerToClient_Ready::kClassID:
      OnServerToClientReady(*static_cast<CQorMarshal_Pellam_ServerToClient_Ready *>(message));
      break;
    case CQorMarshal_Pellam_ServerToClient_NotifyPlayListBegin::kClassID:
      OnServerToClientNotifyPlayListBegin(
          *static_cast<CQorMarshal_Pellam_ServerToClient_NotifyPlayListBegin *>(message));
      break;
    case CQorMarshal_Pellam_ServerToClient_NotifyPlayListEntry::kClassID:
      OnServerToClientNotifyPlayListEntry(
          *static_cast<CQorMarshal_Pellam_ServerToClient_NotifyPlayListEntry *>(message));
      break;
    case CQorMarshal_Pellam_ServerToClient_NotifyPlayListEnd::kClassID:
      OnServerToClientNotifyPlayListEnd(
          *static_cast<CQorMarshal_Pellam_ServerToClient_NotifyPlayListEnd *>(message));
      break;
    case CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData::kClassID:
      OnServerToClientNotifyVOXFileData(
          *static_cast<CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData *>(message));
      break;
    default:
      return false;
  }
  return true;
}

// The handshake runs in this order: connected and Version plus Hello sent (state 1), then the
// server's Version (state 2, Ready sent), then the server's Ready (state 3, play list requested).
// A message out of order closes the session.
void CQorPellam::OnVersion(CQorMarshal_Pellam_Version &) {
  if (m_dwState != 1)
    return Close();
  m_dwState = 2;
  CQorMarshal_Pellam_ClientToServer_Ready ready;
  SendCommand(ready);
}

void CQorPellam::OnServerToClientReady(CQorMarshal_Pellam_ServerToClient_Ready &) {
  if (m_dwState != 2)
    return Close();
  m_dwState = 3;
  CQorMarshal_Pellam_ClientToServer_RequestPlayList request;
  SendCommand(request);
}

void CQorPellam::OnDisconnect(CQorMarshal_Pellam_Disconnect &message) {
  if (m_dwState != 0) {
    // Example: reason 0x80000065 has code 101, so no diagnostic is shown and a delayed close
    // follows. Reason 150 shows "Pellam login failure: " followed by the phrase and closes at
    // once.
    const uint32_t code = message.m_dwReason & 0x7FFFFFFFu;
    if (code != 101 && code != 200) {
      CVsString text((code >= 100 && code <= 199) ? "Pellam login failure: " : "Pellam disconnect failure: ");
      text += message.m_cReasonPhrease;
      text += "\r\n\r\n";
      Diagnostic(text);
    }
    if (message.m_dwReason & 0x80000000u) {
      // The service asks for a pause before the close; the thread keeps
      // serving its other calls meanwhile.
      m_qwCloseDue = Now() + uint64_t(kDisconnectDelayMs);
      // 0 means no close is pending, so a sum that wraps to 0 is stored as 1.
      if (!m_qwCloseDue)
        m_qwCloseDue = 1;
      // Without timers, OnTick closes the session once m_qwCloseDue has passed.
      if (m_bUseTimers && !m_dwCloseTimer)
        m_dwCloseTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(),
                                                     kDisconnectDelayMs, false);
      return;
    }
  }
  Close();
}

// ---- Timer -----------------------------------------------------------------------

HRESULT CQorPellam::NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) {
  // Only timeouts that actually fired are handled. The tick records the firing, the work runs, and
  // the tick is then armed again for the new state.
  if (m_bClosing || reason != eTimeoutFired)
    return S_OK;
  m_tTick.Fired(id, reason);
  OnTick(id);
  Rearm();
  return S_OK;
}

void CQorPellam::OnTick(uint32_t id) {
  const uint64_t now = Now();
  // The id must be nonzero: a tick with id 0 would otherwise match when there is no close timer
  // (m_dwCloseTimer 0).
  if (id != 0 && id == m_dwCloseTimer) {
    m_dwCloseTimer = 0;
    if (m_qwCloseDue)
      Close();
    return;
  }
  if (m_qwCloseDue) {
    if (now >= m_qwCloseDue)
      Close();
    return;
  }
  // Example: last receive at 10000 and now at 55001 gives 45001 > 45000, so the session closes,
  // and closing an open connection sets the hour-long reconnect wait.
  if (m_dwState != 0 && now - m_qwLastReceive > kSilenceMs) {
    Close();
    return;
  }
  // When the hour is up, the wait is cleared and Close tries the next server in the list.
  if (m_qwReconnectStamp != 0 && now - m_qwReconnectStamp > kReconnectMs) {
    m_qwReconnectStamp = 0;
    Close();
  }
  if (m_dwState == 3) {
    ContinueDownload();
    // State is checked again because ContinueDownload may have closed the session. A ping goes out
    // if nothing has been sent yet on this connection or nothing for 30 s.
    if (m_dwState == 3 && (m_qwLastSend == 0 || Now() - m_qwLastSend >= kPingMs)) {
      CQorMarshal_Pellam_Ping ping;
      SendCommand(ping);
    }
  }
}

/*
 * Runs RTP and RTCP media for each call line. A line has either a pair of UDP sockets on adjacent
 * ports or, when the NAT mode selects relaying, a relay port obtained through the Corvix peer; it
 * also has a STUN helper for learning the external port and a jitter buffer. SIP drives the line
 * through StartRTP, SetState and NotifyPeerRTPPort. Once both sockets listen, or the relay grants
 * a port, the SIP peer hears the ports through NotifyRTPReady. Incoming datagrams pass a source
 * check that admits one peer address and may move it to a NAT-rebound source before the jitter
 * buffer gets them. A repeating tick runs while any line exists, and a finer event timer runs
 * while a jitter buffer wants frame ticks.
 */
#include "media/qorrtpmanager.h"

#include "interfaces/qorservices.h"
#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vsbyteorder.h"
#include "foundation/vssystem.h"
#include "foundation/vstimer.h"

#include <new>


namespace {

// Line states as numbers.
bool IsEstablished(int32_t s) { return s == 16; }
// The state helpers overlap: state 15, for example, counts as calling, connected and should-run,
// but not as established or answering.
bool IsCalling(int32_t s) { return (s >= 8 && s <= 13) || s == 15; }
bool IsConnected(int32_t s) { return s >= 15 && s <= 18; }
bool IsStartingRTP(int32_t s) { return s == 3 || s == 6; }
bool ShouldRTPBeRunning(int32_t s) { return s == 4 || s == 5 || (s >= 7 && s <= 18); }
bool IsAnswering(int32_t s) { return s == 14; }
// The caller may send as soon as it has our answer, before its ACK makes the
// call established: media flows while answering too.
bool MediaFlows(int32_t s) { return s == 16 || s == 10 || IsAnswering(s); }
// Early media (state 10) flows before the answer.
bool IsAnswered(int32_t s) { return MediaFlows(s) && s != 10; }
// Mode 9 sends media through the relay. Modes 10 to 13 open their own sockets and then run a STUN
// check for the external port. Every other mode opens sockets and reports the local port at once.
bool UsesRelayForRTP(int32_t mode) { return mode == 9; }
bool NeedsExternalPortCheck(int32_t mode) { return mode >= 10 && mode <= 13; }

// The all-ones 32-bit value marks no line; FindLine and MakeLine refuse it, so it never becomes a
// key.
constexpr uint32_t kNoLine = 4294967295u;

}  // namespace

// DestroyLine calls StopRTP before deleting a record, so its sockets are closed before these
// members go.
CQorRTPManager::TLineInfo::~TLineInfo() {
  stun.Destroy();
  delete jitterBuffer;
}

// When a connection id is non-zero, the datagram's ownership passes to the server's WriteTo. Id 0
// means the line has no RTP socket yet, and the datagram is freed.
void CQorRTPManager::CStunSink::WriteTo(uint32_t connectionId, const CVsIPAddress &to, unsigned char *datagram,
                                        uint32_t size) {
  if (m_pOwner->m_pServer && connectionId != 0)
    m_pOwner->m_pServer->WriteTo(connectionId, to, datagram, size);
  else
    delete[] datagram;
}

CQorRTPManager::CQorRTPManager()
    : VS_DECLARED(CQorRTPManager, IVsReference), VS_DECLARED(CQorRTPManager, IVsLifeTime),
      VS_DECLARED(CQorRTPManager, IVsTimerSink), VS_DECLARED(CQorRTPManager, IVsConnectionSink),
      VS_DECLARED(CQorRTPManager, IQorRTPManager) {
  // The parameterless Init only sets defaults; the phase overload below is the lifetime step.
  Init();
}

CQorRTPManager::~CQorRTPManager() {
  // Unlike Done, records are deleted here without StopRTP, so no socket is closed and no relay
  // port is given back on this path.
  for (TVsStrick_VS_POS pos = m_lines.GetHeadPosition(); pos; pos = m_lines.GetNextPosition(pos))
    delete m_lines.GetValueAt(pos);
  m_lines.RemoveAll();
  m_connections.RemoveAll();
  ReleasePeers();
}

// Defaults stand until ReadSettings runs in phase 2; 5 matches the default of the encryption
// setting.
void CQorRTPManager::Init() {
  m_bStopping = false;
  m_eNATMode = IQorSIPProtocol::ENATMode(0);
  m_bHalvik = false;
  m_bObeyReverse = true;
  m_bSendRTCP = true;
  m_nEncryptionAlgorithm = 5;
}

// Read again on NotifyReloadSettings. A non-zero value switches a flag on, and a media timeout of
// 0 turns CheckMediaTimeout off.
void CQorRTPManager::ReadSettings() {
  m_bObeyReverse = QorGetIniDWORD("settings:ObeyReverseUDPMappingRules", 1) != 0;
  m_bSendRTCP = QorGetIniDWORD("settings:SendRTCPMessages", 1) != 0;
  m_nEncryptionAlgorithm = QorGetIniDWORD("selvane:EncryptSelvaneMessages", 5);
  m_nMediaTimeoutMs = QorGetIniDWORD("settings:EndCallWithoutMediaAfterMilliseconds", 30000);
}

void CQorRTPManager::ReleasePeers() {
  VsDropProxy(m_pAudio);
  VsDropProxy(m_pCodec);
  VsDropProxy(m_pSIP);
  VsDropProxy(m_pCorvix);
  VsDropProxy(m_pUI);
}

HRESULT CQorRTPManager::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    VsTakeProxy(m_pAudio, kVsRegistrationNameIQorAudioManager);
    VsTakeProxy(m_pCodec, kVsRegistrationNameIQorCodecManager);
    VsTakeProxy(m_pSIP, kVsRegistrationNameIQorSIPProtocol);
    VsTakeProxy(m_pCorvix, kVsRegistrationNameIQorCorvix);
    VsTakeProxy(m_pUI, kVsRegistrationNameIQorSIPUI);
  } else if (phase == 2) {
    ReadSettings();
    if (!m_pServer)
      m_pServer = QorGetConnectionServer();
    // m_bStarted must be set before UpdateTickTimer, which refuses to start the tick without it;
    // lines made before phase 2 get their tick here.
    m_bStarted = true;
    UpdateTickTimer();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorRTPManager::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    // Set first so that UpdateTickTimer and UpdateEventTimer, called from DestroyLine, do not
    // restart the timers just cancelled.
    m_bStopping = true;
    if (m_nTimer)
      VsGetCVsTimer()->CancelTimeout(m_nTimer);
    if (m_nEventTimer)
      VsGetCVsTimer()->CancelTimeout(m_nEventTimer);
    m_nTimer = 0;
    m_nEventTimer = 0;
    // DestroyLine removes the head key each time, so the loop ends when the table is empty; its
    // StopRTP closes each line's sockets and gives back relay ports.
    while (!m_lines.IsEmpty()) {
      TLineInfo *info = m_lines.GetValueAt(m_lines.GetHeadPosition());
      DestroyLine(info);
    }
    m_connections.RemoveAll();
    ReleasePeers();
  }
  return CVsLifeTime::Done(phase);
}

CQorRTPManager::TLineInfo *CQorRTPManager::FindLine(uint32_t line) const {
  TLineInfo *info = nullptr;
  if (line == kNoLine || !m_lines.Lookup(line, info))
    return nullptr;
  return info;
}

// Connection id 0 never names a socket, so it is refused before lookup.
CQorRTPManager::TLineInfo *CQorRTPManager::LineOfConnection(uint32_t id) const {
  TLineInfo *info = nullptr;
  if (id == 0 || !m_connections.Lookup(id, info))
    return nullptr;
  return info;
}

CQorRTPManager::TLineInfo *CQorRTPManager::MakeLine(uint32_t line) {
  if (line == kNoLine)
    return nullptr;
  // An existing line is returned as it is; only new records get a STUN helper and a jitter buffer.
  if (TLineInfo *info = FindLine(line))
    return info;
  TLineInfo *info = new (std::nothrow) TLineInfo;
  if (!info)
    return nullptr;
  info->owner = this;
  info->line = line;
  info->stun.Init();
  info->jitterBuffer = new (std::nothrow) CQorRTTPJitterBuffer;
  // Without a jitter buffer the record is dropped, so every stored line has one; later code calls
  // it without a null check.
  if (!info->jitterBuffer) {
    delete info;
    return nullptr;
  }
  info->jitterBuffer->Init(line, this);
  m_lines.SetAt(line, info);
  // The first line created starts the tick.
  UpdateTickTimer();
  return info;
}

void CQorRTPManager::DestroyLine(TLineInfo *info) {
  // The line number is copied because the record is deleted before UpdateTickTimer. StopRTP runs
  // first because it finds the record by that number.
  const uint32_t line = info->line;
  StopRTP(line);
  m_lines.RemoveKey(line);
  delete info;
  UpdateTickTimer();
}

void CQorRTPManager::ForgetConnection(uint32_t id) {
  if (id)
    m_connections.RemoveKey(id);
}

bool CQorRTPManager::UsesRelay() const { return UsesRelayForRTP(m_eNATMode); }

// With no external port learned, the local port is reported for both. For example, local 6000 with
// STUN's 41000 gives (6000, 41000), and local 6000 without STUN gives (6000, 6000).
void CQorRTPManager::SendReady(TLineInfo *info) {
  if (m_pSIP)
    m_pSIP->NotifyRTPReady(info->line, info->localPort, info->externalPort ? info->externalPort : info->localPort);
}

HRESULT CQorRTPManager::StartRTP(uint32_t line) {
  if (m_bStopping)
    return S_OK;
  TLineInfo *info = MakeLine(line);
  if (!info)
    return S_OK;
  // Sockets already open: ready is repeated only when both listen, no relay is used and no STUN
  // check is pending. Otherwise OnListening or Tick will report it.
  if (info->rtpId || info->rtcpId) {
    if (info->rtpListening && info->rtcpListening && !UsesRelay() && !info->stun.m_bRunning)
      SendReady(info);
    return S_OK;
  }
  if (UsesRelay()) {
    // One relay request per line until StopRTP clears relayRequested; the port arrives later
    // through NotifyCorvixRTPPorts.
    if (!info->relayRequested) {
      info->relayRequested = true;
      if (m_pCorvix)
        m_pCorvix->NotifyRequestRTPPorts(line);
    }
    return S_OK;
  }
  if (!m_pServer)
    return S_OK;
  CVsIPAddress address = QorNetworkSettings().GetRTPAddress();
  // Before the module has worked out its addresses the setting gives the port.
  if (address.GetPort() == 0)
    address.SetPort(static_cast<uint16_t>(QorGetIniDWORD("hosts:ListenRTTPBasePort", 6000)));
  if (m_bHalvik)
    address.SetPort(QorGetHalvikPort(address, 2));
  // The first attempt takes the configured port, or 5000 if it is 0 after the Halvik step. A later
  // attempt without a confirmed pair moves up by 2 (6000 becomes 6002). A confirmed pair reopens
  // on the same ports.
  if (info->localPort == 0)
    info->localPort = address.GetPort() ? address.GetPort() : 5000;
  else if (!info->pairConfirmed)
    info->localPort = static_cast<uint16_t>(info->localPort + 2);
  // Both ids are mapped to the line before listening starts, so OnListening, OnClose and arriving
  // packets can find it.
  info->rtpId = m_pServer->GetUnusedConnectionID();
  info->rtcpId = m_pServer->GetUnusedConnectionID();
  info->rtpListening = false;
  info->rtcpListening = false;
  m_connections.SetAt(info->rtpId, info);
  m_connections.SetAt(info->rtcpId, info);
  IVsConnectionSink *sink = m_tDeclaredIVsConnectionSink.GetProxyInterface();
  m_pServer->ListenPackets(info->rtpId, CVsIPAddress(0u, info->localPort), sink);
  // RTCP always takes the port after RTP, so 6000 gives 6001.
  m_pServer->ListenPackets(info->rtcpId, CVsIPAddress(0u, static_cast<uint16_t>(info->localPort + 1)), sink);
  return S_OK;
}

HRESULT CQorRTPManager::StopRTP(uint32_t line) {
  if (m_bStopping && FindLine(line) == nullptr)
    return S_OK;
  TLineInfo *info = FindLine(line);
  if (!info)
    return S_OK;
  // Also just after the relay was left: its port is the relay's to free.
  if (UsesRelay() || info->relayRequested || info->relayPort) {
    info->relayRequested = false;
    if (info->relayPort && m_pCorvix)
      m_pCorvix->NotifyRequestClosePort(info->relayPort);
    info->relayPort = 0;
  }
  // Each id is forgotten before it is closed, so a later OnClose for it finds no line and
  // schedules no retry.
  for (uint32_t *id : {&info->rtpId, &info->rtcpId}) {
    if (*id == 0)
      continue;
    ForgetConnection(*id);
    if (m_pServer)
      m_pServer->Close(*id, 0);
    *id = 0;
  }
  info->localPort = 0;
  info->externalPort = 0;
  info->rtpListening = false;
  info->rtcpListening = false;
  // Clearing retryDue cancels any reopen the tick had pending. The state, peer addresses and
  // source checks stay with the record.
  info->retryDue = 0;
  info->jitterBuffer->ConnectionStop();
  return S_OK;
}

HRESULT CQorRTPManager::SetState(uint32_t line, IQorSIPProtocol::ESIPConnectionState state) {
  if (m_bStopping)
    return S_OK;
  TLineInfo *info = MakeLine(line);
  // A repeated state is ignored; OnListening relies on this by setting 0 first so that the same
  // state is applied again.
  if (!info || info->state == state)
    return S_OK;
  const IQorSIPProtocol::ESIPConnectionState before = info->state;
  info->state = state;
  // The ACK of an answered call goes on with the stream that started with
  // the answer.
  if (IsAnswering(before) && IsEstablished(state) && info->jitterBuffer->IsRunning())
    return S_OK;
  // The source checks and the media-timeout clock restart with every state that lets media flow.
  // The buffered early packets are then replayed.
  if (MediaFlows(state)) {
    // A new stream may come with a new SSRC; the source in use stays.
    ResetSourceChecks(info);
    info->lastMediaTick = VsGetClockTick();
    info->jitterBuffer->ConnectionStart();
    TakeEarlyRTP(info);
  } else if (state <= 23) {
    // States above 23 leave the jitter buffer as it is.
    info->jitterBuffer->ConnectionStop();
  }
  // Early packets are kept only while the line is calling; for example, answering (14) empties the
  // queue.
  if (!IsCalling(state))
    info->earlyRTP.clear();
  return S_OK;
}

// Only what came from the address the answer names: anyone may send to our
// port while the call rings, and such packets must not choose the peer.
void CQorRTPManager::TakeEarlyRTP(TLineInfo *info) {
  // The queue is swapped out first, so it is empty afterwards whatever the filter keeps. Each kept
  // packet still counts towards latching in AcceptRTPSource.
  std::deque<TLineInfo::TEarlyPacket> early;
  early.swap(info->earlyRTP);
  for (TLineInfo::TEarlyPacket &p : early)
    if (p.address == info->peerRTP.GetAddress() && p.port == info->peerRTP.GetPort() &&
        AcceptRTPSource(info, p.address, p.port, p.bytes.data(), uint32_t(p.bytes.size())))
      info->jitterBuffer->NotifyRTPPacket(p.bytes.data(), uint32_t(p.bytes.size()));
}

HRESULT CQorRTPManager::NotifyLineHungUp(uint32_t line) {
  if (m_bStopping)
    return S_OK;
  if (TLineInfo *info = FindLine(line))
    DestroyLine(info);
  // Re-evaluated so that the event timer stops if the removed line was the only one needing frame
  // ticks.
  UpdateEventTimer();
  return S_OK;
}

HRESULT CQorRTPManager::RequestDTMF(uint32_t line, IQorSIPProtocol::ESIPDTMFTones tone) {
  if (m_bStopping)
    return S_OK;
  if (TLineInfo *info = FindLine(line))
    info->jitterBuffer->RequestDTMF(tone);
  // If the requested tone makes the buffer want frame ticks, this starts the event timer.
  UpdateEventTimer();
  return S_OK;
}

HRESULT CQorRTPManager::NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload,
                                      uint32_t length, bool marker) {
  TLineInfo *info = m_bStopping ? nullptr : FindLine(line);
  // The payload is freed below in every case, so SendEncodedData must copy what it sends. Codec
  // kNone and states without flowing media drop it.
  if (info && codec != CQorRTTPJitterBuffer::kNone && MediaFlows(info->state))
    info->jitterBuffer->SendEncodedData(codec, timestamp, payload, length, marker);
  delete[] payload;
  return S_OK;
}

HRESULT CQorRTPManager::NotifyPayloadNumber(uint32_t line, uint32_t peerPayload, uint32_t codec,
                                            uint32_t ownPayload) {
  if (TLineInfo *info = m_bStopping ? nullptr : FindLine(line))
    info->jitterBuffer->NotifyPayloadNumber(peerPayload, codec, ownPayload);
  return S_OK;
}

HRESULT CQorRTPManager::NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t codec) {
  if (TLineInfo *info = m_bStopping ? nullptr : FindLine(line))
    info->jitterBuffer->SetSendCodec(codec);
  return S_OK;
}

HRESULT CQorRTPManager::NotifyPeerRTPPort(uint32_t line, CVsIPAddress peer) {
  TLineInfo *info = m_bStopping ? nullptr : FindLine(line);
  if (!info)
    return S_OK;
  info->peerRTP = peer;
  if (!peer.IsAddressEmpty()) {
    // RTCP is assumed to use the next port up, so 40000 gives 40001, until AcceptRTCPSource learns
    // another. An empty address leaves the previous RTCP address in place.
    info->peerRTCP = CVsIPAddress(peer.GetAddress(), static_cast<uint16_t>(peer.GetPort() + 1));
  }
  // A new negotiated address starts the source checks and the wait afresh.
  ResetSourceChecks(info);
  info->lastMediaTick = VsGetClockTick();
  info->rtcpLatched = false;
  info->rtcpCandidateCount = 0;
  return S_OK;
}

HRESULT CQorRTPManager::SetSecurityKey(uint32_t line, const char *key) {
  // The key is kept, but media is not encrypted, so nobody is told that it is.
  if (TLineInfo *info = m_bStopping ? nullptr : FindLine(line))
    info->jitterBuffer->SetSecurityKey(CVsString(key ? key : ""));
  return S_OK;
}

HRESULT CQorRTPManager::NotifyReloadSettings() {
  if (!m_bStopping)
    ReadSettings();
  return S_OK;
}

// Only a change into or out of mode 9 reopens media; moving between two non-relay modes just
// records the mode.
HRESULT CQorRTPManager::NotifyNATMode(IQorSIPProtocol::ENATMode mode) {
  if (m_bStopping || mode == m_eNATMode)
    return S_OK;
  const bool wasRelayed = UsesRelayForRTP(m_eNATMode);
  m_eNATMode = mode;
  // Leaving the relay, the lines' relay ports no longer carry anything:
  // they open their own sockets again.
  if (!UsesRelayForRTP(mode) && !wasRelayed)
    return S_OK;
  for (TVsStrick_VS_POS pos = m_lines.GetHeadPosition(); pos; pos = m_lines.GetNextPosition(pos)) {
    TLineInfo *info = m_lines.GetValueAt(pos);
    // The ports are saved around StopRTP, which zeroes them, so a confirmed pair is reopened on
    // the same ports.
    const uint16_t local = info->localPort;
    const uint16_t external = info->externalPort;
    StopRTP(info->line);
    info->localPort = local;
    info->externalPort = external;
    // A line still opening its media, or in a call, would otherwise wait for
    // ever: its sockets are gone and a relay port answering the old request
    // would be given back.
    if (IsStartingRTP(info->state) || ShouldRTPBeRunning(info->state))
      StartRTP(info->line);
  }
  return S_OK;
}

HRESULT CQorRTPManager::NotifyUseHalvik(bool use) {
  if (!m_bStopping)
    m_bHalvik = use;
  return S_OK;
}

HRESULT CQorRTPManager::NotifyCorvixRTPPorts(uint32_t line, uint16_t port) {
  if (m_bStopping || !UsesRelay())
    return S_OK;
  TLineInfo *info = FindLine(line);
  // A port for a line that no longer exists is given back at once.
  if (!info) {
    if (port && m_pCorvix)
      m_pCorvix->NotifyRequestClosePort(port);
    return S_OK;
  }
  // Port 0 means the relay refused; the request is repeated while the line still wants a port.
  if (port == 0) {
    if (info->relayRequested && m_pCorvix)
      m_pCorvix->NotifyRequestRTPPorts(line);
    return S_OK;
  }
  if (!info->relayRequested) {
    if (m_pCorvix)
      m_pCorvix->NotifyRequestClosePort(port);
    return S_OK;
  }
  // A different port replaces the old one, which is given back. The relay port serves as both
  // local and external port, and STUN is not needed.
  if (info->relayPort && info->relayPort != port && m_pCorvix)
    m_pCorvix->NotifyRequestClosePort(info->relayPort);
  info->relayPort = port;
  info->stun.Destroy();
  if (m_pSIP)
    m_pSIP->NotifyRTPReady(line, port, port);
  return S_OK;
}

HRESULT CQorRTPManager::NotifyPacketArrivedFromCorvix(uint16_t relayPort, uint32_t line, uint32_t address,
                                                      uint16_t port, unsigned char *data, uint32_t length) {
  // A relay port with an odd number never delivers media. The data is freed at the end in every
  // case.
  TLineInfo *info = (m_bStopping || !UsesRelay()) ? nullptr : FindLine(line);
  // Relayed packets get the same source check as direct ones: the relay
  // forwards whatever reaches its port.
  if (info && data && (relayPort & 1) == 0 && AcceptRTPSource(info, address, port, data, length)) {
    info->lastMediaTick = VsGetClockTick();
    info->jitterBuffer->NotifyRTPPacket(data, length);
    UpdateEventTimer();
  }
  delete[] data;
  return S_OK;
}

HRESULT CQorRTPManager::NotifyKeepAliveDurationOkay(uint32_t milliseconds) {
  if (m_bStopping)
    return S_OK;
  // The interval is the setting, or a third of the reported duration if that is larger. For
  // example, 45000 gives 15000, while 20000 gives 6666, so 10000 stays.
  uint32_t interval = QorGetIniDWORD("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000);
  if (milliseconds / 3 > interval)
    interval = milliseconds / 3;
  for (TVsStrick_VS_POS pos = m_lines.GetHeadPosition(); pos; pos = m_lines.GetNextPosition(pos)) {
    TLineInfo *info = m_lines.GetValueAt(pos);
    // Only lines with an open socket get the interval.
    if (info->rtpId || info->rtcpId)
      info->jitterBuffer->SetKeepAliveInterval(interval);
  }
  return S_OK;
}

HRESULT CQorRTPManager::NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) {
  // Only a fired timeout counts, and its id picks the main tick or the event tick.
  if (m_bStopping || reason != IVsTimerSink::eTimeoutFired)
    return S_OK;
  const uint64_t now = VsGetClockTick();
  if (id == m_nTimer)
    Tick(now);
  else if (id == m_nEventTimer)
    TickEvents(now);
  return S_OK;
}

void CQorRTPManager::TickEvents(uint64_t now) {
  for (TVsStrick_VS_POS pos = m_lines.GetHeadPosition(); pos; pos = m_lines.GetNextPosition(pos))
    m_lines.GetValueAt(pos)->jitterBuffer->TickEvents(now);
  UpdateEventTimer();
}

// The tick serves lines only: it runs while there is one, so an idle phone
// is not woken 16 times a second for nothing.
void CQorRTPManager::UpdateTickTimer() {
  // For example, the tick stops when the last line is destroyed and starts again in MakeLine.
  const bool wanted = m_bStarted && !m_bStopping && !m_lines.IsEmpty();
  if (wanted && m_nTimer == 0)
    m_nTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), kTickMs, true);
  else if (!wanted && m_nTimer != 0) {
    VsGetCVsTimer()->CancelTimeout(m_nTimer);
    m_nTimer = 0;
  }
}

// Telephone events go out one frame apart and received packets leave at
// their playout time, both finer than the main tick: a timer of frame length
// runs while any line has an event on the wire or packets waiting, and a
// little longer, so a call's packets do not set it again one by one.
void CQorRTPManager::UpdateEventTimer() {
  bool pending = false;
  for (TVsStrick_VS_POS pos = m_lines.GetHeadPosition(); pos && !pending; pos = m_lines.GetNextPosition(pos))
    pending = m_lines.GetValueAt(pos)->jitterBuffer->NeedsFrameTick();
  const uint64_t now = VsGetClockTick();
  // Each call that finds a pending line moves the linger start to now.
  if (pending)
    m_nEventTickWantedAt = now;
  // Lingering only keeps a timer already running, and only until kEventTickLingerMs has passed
  // since work was last pending; it never starts one.
  const bool linger = !pending && !m_bStopping && !m_lines.IsEmpty() && m_nEventTimer != 0 &&
                      now - m_nEventTickWantedAt < kEventTickLingerMs;
  if (pending && m_nEventTimer == 0 && !m_bStopping)
    m_nEventTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), kEventTickMs, true);
  else if (!pending && !linger && m_nEventTimer != 0) {
    VsGetCVsTimer()->CancelTimeout(m_nEventTimer);
    m_nEventTimer = 0;
  }
}

void CQorRTPManager::Tick(uint64_t now) {
  // Collected first: a reopen may change the table's entries.
  CVsList<uint32_t> lines;
  for (TVsStrick_VS_POS pos = m_lines.GetHeadPosition(); pos; pos = m_lines.GetNextPosition(pos))
    lines.AddTail(m_lines.GetKeyAt(pos));
  // A line may disappear while the tick runs, so each key is looked up again.
  for (TVsStrick_VS_POS pos = lines.GetHeadPosition(); pos;) {
    TLineInfo *info = FindLine(lines.GetNext(pos));
    if (!info)
      continue;
    info->jitterBuffer->Tick(now);
    CheckMediaTimeout(info, now);
    // A due reopen takes this round in place of the STUN step, since the line's sockets have just
    // been replaced.
    if (info->retryDue && now >= info->retryDue) {
      info->retryDue = 0;
      ReopenAfterClose(info);
      continue;
    }
    info->stun.Tick(now, info->rtpId, &m_stunSink);
    // Failure or an external port ends the check. Ready is reported once and the helper destroyed,
    // so this branch does not run again.
    if (!UsesRelay() && (info->stun.m_bFailed || info->stun.m_wExternalPort)) {
      if (info->stun.m_wExternalPort)
        info->externalPort = info->stun.m_wExternalPort;
      SendReady(info);
      info->stun.Destroy();
    }
  }
  UpdateEventTimer();
}

// For example, with a 30000 ms limit and the last media at tick 100000, tick 130000 is not under
// the limit, so the line is hung up.
void CQorRTPManager::CheckMediaTimeout(TLineInfo *info, uint64_t now) {
  // Only an established call expects media; one on hold, or whose peer holds
  // (no address), does not.
  if (m_nMediaTimeoutMs == 0 || info->mediaTimedOut || !IsEstablished(info->state) ||
      info->peerRTP.IsAddressEmpty() || info->lastMediaTick == 0 || now - info->lastMediaTick < m_nMediaTimeoutMs)
    return;
  // Set so the message and hangup happen only once for the line.
  info->mediaTimedOut = true;
  if (m_pUI) {
    CVsString text = QorGetIniString("ui_messages:NoMediaHungUp", "Call ended: nothing heard from the other party");
    m_pUI->NotifyLineMessage(info->line, IQorSIPUI::ELineMessage(4), text);
  }
  if (m_pSIP)
    m_pSIP->RequestLineHangup(info->line);
}

void CQorRTPManager::OnListening(uint32_t id) {
  if (m_bStopping)
    return;
  TLineInfo *info = LineOfConnection(id);
  // A socket no longer mapped to any line is closed.
  if (!info) {
    if (m_pServer)
      m_pServer->Close(id, 2000);
    return;
  }
  if (id == info->rtpId)
    info->rtpListening = true;
  else if (id == info->rtcpId)
    info->rtcpListening = true;
  if (!info->rtpListening || !info->rtcpListening)
    return;
  // Both sockets bound: the pair is confirmed, so later reopens keep these ports, and the retry
  // count starts over.
  info->pairConfirmed = true;
  info->retries = 0;
  const IQorSIPProtocol::ESIPConnectionState state = info->state;
  // Setting 0 first makes SetState apply the current state again, so a buffer whose media already
  // flows is started now that sockets exist.
  info->state = IQorSIPProtocol::ESIPConnectionState(0);
  SetState(info->line, state);
  info->stun.Destroy();
  if (UsesRelay())
    return;
  // Any earlier STUN state is dropped; a new check runs only in modes 10 to 13, and while it runs
  // Tick sends the ready report instead.
  if (NeedsExternalPortCheck(m_eNATMode))
    info->stun.StartCheck();
  if (!info->stun.m_bRunning)
    SendReady(info);
}

void CQorRTPManager::OnClose(uint32_t id) {
  if (m_bStopping)
    return;
  TLineInfo *info = LineOfConnection(id);
  if (!info)
    return;
  // Taken before the id is cleared, since this decides whether the socket is retried.
  const bool starting = IsStartingRTP(info->state);
  const bool running = ShouldRTPBeRunning(info->state);
  if (id == info->rtpId)
    info->rtpId = 0;
  else if (id == info->rtcpId)
    info->rtcpId = 0;
  else
    return;
  ForgetConnection(id);
  info->stun.Destroy();
  if (!starting && !running)
    return;
  // Reopened from the tick a little later, never by waiting on this thread,
  // and not for ever. Both sockets of one attempt count once.
  if (info->retryDue)
    return;
  // After kMaxBindRetries attempts the line's media is stopped instead of retried.
  if (info->retries >= kMaxBindRetries) {
    StopRTP(info->line);
    return;
  }
  info->retries += 1;
  // retries is reset in OnListening once both sockets bind.
  info->retryDue = VsGetClockTick() + kBindRetryDelayMs;
}

void CQorRTPManager::ReopenAfterClose(TLineInfo *info) {
  const bool starting = IsStartingRTP(info->state);
  const bool running = ShouldRTPBeRunning(info->state);
  if (!starting && !running)
    return;
  const uint16_t local = info->localPort;
  const uint16_t external = info->externalPort;
  const uint32_t retries = info->retries;
  StopRTP(info->line);
  info->localPort = local;
  info->externalPort = external;
  info->retries = retries;
  // A line that should run keeps its port (6000 - 2 = 5998, then StartRTP adds 2 back). A starting
  // line moves on, so 6000 becomes 6002. A port of 2 or less falls back to the first-attempt
  // choice.
  if (running && !starting && !info->pairConfirmed)
    info->localPort = info->localPort <= 2 ? 0 : static_cast<uint16_t>(info->localPort - 2);
  StartRTP(info->line);
}

bool CQorRTPManager::AcceptRTPSource(TLineInfo *info, uint32_t address, uint16_t port, const unsigned char *data,
                                     uint32_t length) {
  // Media is taken from one source. Before anything has come from the
  // source in use, a peer behind NAT may show its real source by a run of
  // packets of one stream; once the source in use has been heard, nobody
  // else can inject audio or move our outgoing stream.
  if (info->peerRTP.IsAddressEmpty() || port == 0 || length < 12 || (data[0] >> 6) != 2)
    return false;
  // Only packets of at least 12 bytes with version 2 reach here. The sequence number comes from
  // bytes 2 and 3, the SSRC from bytes 8 to 11.
  const uint64_t now = VsGetClockTick();
  const uint32_t ssrc = VsGetBE32(data + 8);
  const bool inUse = address == info->peerRTP.GetAddress() && port == info->peerRTP.GetPort();
  if (inUse)
    info->rtpLastInUseTick = now;
  if (info->rtpLatched) {
    // Any stream of the source in use: a PBX switching media starts a new
    // SSRC, which the jitter buffer takes once it runs in sequence.
    if (inUse) {
      info->rtpCandidateCount = 0;
      return true;
    }
    return FollowRebinding(info, address, port, data, now);
  }
  // After the source in use has been heard once, no other source can start a run.
  if (inUse)
    info->rtpHeardInUse = true;
  // Before the answer a source other than the negotiated one is not taken:
  // the answer may name another, and a stranger must not take the call.
  else if (info->rtpHeardInUse || !m_bObeyReverse || !IsAnswered(info->state))
    return false;
  const uint32_t seq = VsGetBE16(data + 2);
  // A run counts consecutive sequence numbers from one address, port and SSRC, wrapping at 16 bits
  // (65535 is followed by 0). Anything else starts a new run of 1.
  if (info->rtpCandidateCount > 0 && address == info->rtpCandidateAddress && port == info->rtpCandidatePort &&
      ssrc == info->rtpCandidateSSRC && seq == ((info->rtpCandidateSeq + 1) & 0xFFFF)) {
    info->rtpCandidateCount += 1;
  } else {
    info->rtpCandidateCount = 1;
    info->rtpCandidateSince = now;
  }
  info->rtpCandidateAddress = address;
  info->rtpCandidatePort = port;
  info->rtpCandidateSSRC = ssrc;
  info->rtpCandidateSeq = seq;
  // Packets from the source in use are accepted even while the run builds. Another source is
  // dropped until its run is long enough and, for that source, has lasted kLatchSpanMs.
  if (info->rtpCandidateCount < kLatchPackets || (!inUse && now - info->rtpCandidateSince < kLatchSpanMs))
    return inUse;
  info->rtpLatched = true;
  info->rtpCandidateCount = 0;
  if (!inUse)
    MovePeer(info, address, port);
  return true;
}

bool CQorRTPManager::FollowRebinding(TLineInfo *info, uint32_t address, uint16_t port, const unsigned char *data,
                                     uint64_t now) {
  const uint32_t remote = info->jitterBuffer->GetRemoteSSRC();
  const uint32_t ssrc = VsGetBE32(data + 8);
  // A rebind is followed only for the same IP address, a new port and the SSRC the jitter buffer
  // already tracks.
  if (!m_bObeyReverse || address != info->peerRTP.GetAddress() || remote == 0 || ssrc != remote)
    return false;
  const uint32_t seq = VsGetBE16(data + 2);
  if (info->rtpCandidateCount > 0 && port == info->rtpCandidatePort && ssrc == info->rtpCandidateSSRC &&
      seq == ((info->rtpCandidateSeq + 1) & 0xFFFF)) {
    info->rtpCandidateCount += 1;
  } else {
    // A run must go on from where the stream in use stands.
    const uint32_t ahead = (seq - info->jitterBuffer->GetSource().maxSeq) & 0xFFFF;
    // The gap wraps at 16 bits: with maxSeq 65530 and seq 3 the gap is 9. A gap of 0 or beyond
    // kRebindMaxGap resets the run.
    if (ahead == 0 || ahead > kRebindMaxGap) {
      info->rtpCandidateCount = 0;
      return false;
    }
    info->rtpCandidateCount = 1;
    info->rtpCandidateSince = now;
  }
  info->rtpCandidateAddress = address;
  info->rtpCandidatePort = port;
  info->rtpCandidateSSRC = ssrc;
  info->rtpCandidateSeq = seq;
  // The move waits until the source in use has been silent for kRebindQuietMs and the run has
  // lasted half of that.
  if (info->rtpCandidateCount < kLatchPackets || now - info->rtpLastInUseTick < kRebindQuietMs ||
      now - info->rtpCandidateSince < kRebindQuietMs / 2)
    return false;
  info->rtpCandidateCount = 0;
  info->rtpLastInUseTick = now;
  MovePeer(info, address, port);
  return true;
}

void CQorRTPManager::MovePeer(TLineInfo *info, uint32_t address, uint16_t port) {
  info->peerRTP = CVsIPAddress(address, port);
  // Reports follow to the new address; their port is learned again.
  info->peerRTCP = CVsIPAddress(address, static_cast<uint16_t>(port + 1));
  // Until reports are latched again, only RTCP from port + 1 at the new address is taken.
  info->rtcpLatched = false;
  info->rtcpCandidateCount = 0;
  if (m_pAudio)
    m_pAudio->RequestForceLastWasVoice(info->line, true);
}

// The peer addresses stay; only the latch and candidate state start over.
void CQorRTPManager::ResetSourceChecks(TLineInfo *info) {
  info->rtpLatched = false;
  info->rtpHeardInUse = false;
  info->rtpCandidateCount = 0;
}

bool CQorRTPManager::AcceptRTCPSource(TLineInfo *info, const CVsIPAddress &source, const unsigned char *data,
                                      uint32_t length) {
  // RTCP must come from the expected IP address, and a report on the expected port is taken at
  // once.
  if (info->peerRTCP.IsAddressEmpty() || source.GetAddress() != info->peerRTCP.GetAddress() ||
      source.GetPort() == 0)
    return false;
  if (source.GetPort() == info->peerRTCP.GetPort())
    return true;
  if (!m_bObeyReverse || info->rtcpLatched)
    return false;
  // A report from the sender whose RTP we accept, twice from the same port.
  const uint32_t remote = info->jitterBuffer->GetRemoteSSRC();
  // Only sender or receiver reports (types 200 and 201, version 2) of at least 8 bytes are
  // counted, and their sender SSRC in bytes 4 to 7 must match the tracked stream.
  const bool report = length >= 8 && (data[0] >> 6) == 2 && (data[1] == 200 || data[1] == 201);
  if (!report || remote == 0 || VsGetBE32(data + 4) != remote)
    return false;
  if (info->rtcpCandidateCount > 0 && source.GetPort() == info->rtcpCandidatePort)
    info->rtcpCandidateCount += 1;
  else
    info->rtcpCandidateCount = 1;
  info->rtcpCandidatePort = source.GetPort();
  // Reports from one port must arrive kLatchReports times in a row before that port replaces the
  // RTCP peer port.
  if (info->rtcpCandidateCount < kLatchReports)
    return false;
  info->rtcpLatched = true;
  info->peerRTCP.SetPort(source.GetPort());
  return true;
}

void CQorRTPManager::OnPacketArrivedFrom(uint32_t id, CVsIPAddress sender, uint8_t *data, uint32_t length) {
  TLineInfo *info = m_bStopping ? nullptr : LineOfConnection(id);
  // In relay mode the direct sockets deliver nothing.
  if (m_bStopping || UsesRelay() || !data) {
    delete[] data;
    return;
  }
  if (!info) {
    if (m_pServer)
      m_pServer->Close(id, 2000);
    delete[] data;
    return;
  }
  // STUN replies are consumed before any RTP handling.
  if (info->stun.ParseSTUNMessage(sender, data, length)) {
    delete[] data;
    return;
  }
  // While calling without flowing media, RTP is only queued, at most kMaxEarlyPackets with the
  // oldest dropped, and copied because the data is freed below.
  if (id == info->rtpId && IsCalling(info->state) && !MediaFlows(info->state)) {
    if (length >= 12 && (data[0] >> 6) == 2) {
      if (info->earlyRTP.size() >= kMaxEarlyPackets)
        info->earlyRTP.pop_front();
      info->earlyRTP.push_back({sender.GetAddress(), sender.GetPort(), std::vector<unsigned char>(data, data + length)});
    }
  } else if (id == info->rtpId) {
    if (AcceptRTPSource(info, sender.GetAddress(), sender.GetPort(), data, length)) {
      info->lastMediaTick = VsGetClockTick();
      info->jitterBuffer->NotifyRTPPacket(data, length);
      UpdateEventTimer();
    }
  } else if (id == info->rtcpId) {
    if (AcceptRTCPSource(info, sender, data, length)) {
      info->lastMediaTick = VsGetClockTick();
      info->jitterBuffer->NotifyRTCPPacket(data, length);
    }
  }
  // The datagram is freed here on every path, so the jitter buffer must copy what it keeps.
  delete[] data;
}

void CQorRTPManager::NotifyPayload(uint32_t line, uint32_t internal, uint32_t timestamp, unsigned char *data,
                                   uint32_t length) {
  TLineInfo *info = FindLine(line);
  // Decode takes ownership of the payload and frees it; in states other than these three the
  // payload is freed here.
  if (info && m_pCodec && (IsEstablished(info->state) || IsCalling(info->state) || IsAnswering(info->state))) {
    m_pCodec->Decode(line, internal, timestamp, data, length);
    return;
  }
  delete[] data;
}

void CQorRTPManager::SendRTPPacket(uint32_t line, unsigned char *data, uint32_t length) {
  TLineInfo *info = FindLine(line);
  if (!info || !MediaFlows(info->state) || info->peerRTP.IsAddressEmpty()) {
    delete[] data;
    return;
  }
  // Ownership of the packet passes to the relay or the server's WriteTo. It is freed here only
  // when neither is available.
  if (UsesRelay()) {
    if (info->relayPort && m_pCorvix) {
      m_pCorvix->NotifySendPacket(info->relayPort, info->peerRTP.GetAddress(), info->peerRTP.GetPort(), data,
                                  length);
      return;
    }
  } else if (info->rtpId && m_pServer) {
    m_pServer->WriteTo(info->rtpId, info->peerRTP, data, length);
    return;
  }
  delete[] data;
}

// RTCP has no relay path: with relaying no RTCP socket is opened, so reports are dropped, as they
// are when the setting turns them off.
void CQorRTPManager::SendRTCPPacket(uint32_t line, unsigned char *data, uint32_t length) {
  TLineInfo *info = FindLine(line);
  if (info && IsConnected(info->state) && info->rtcpId && !info->peerRTCP.IsAddressEmpty() && m_bSendRTCP &&
      m_pServer) {
    m_pServer->WriteTo(info->rtcpId, info->peerRTCP, data, length);
    return;
  }
  delete[] data;
}

void CQorRTPManager::NotifySelvaneAudioMode(uint32_t line, uint32_t mode) {
  if (!m_pAudio)
    return;
  // The audio manager is told before the UI check, so it hears about the mode even without a UI.
  m_pAudio->NotifySelvaneAudioMode(line, IQorAudioManager::ESelvaneAudioMode(mode));
  m_pAudio->RequestForceLastWasVoice(line, true);
  struct Message {
    uint32_t message;
    const char *key;
  } static const kMessages[] = {
      {10, "ui_messages:NeitherPartyEngagedSelvane"},
      {11, "ui_messages:RemotePartyEngagedSelvane"},
      {12, "ui_messages:RemotePartyDisengagedSelvane"},
      {13, "ui_messages:BothPartiesEngagedSelvane"},
  };
  if (!m_pUI)
    return;
  // Modes 0 to 3 index the table: mode 1, for example, shows message 11 with the text stored under
  // its key. Any higher mode shows message 0 with empty text.
  if (mode < 4) {
    CVsString text = QorGetIniString(kMessages[mode].key, "");
    m_pUI->NotifyLineMessage(line, IQorSIPUI::ELineMessage(kMessages[mode].message), text);
  } else {
    m_pUI->NotifyLineMessage(line, IQorSIPUI::ELineMessage(0), "");
  }
}

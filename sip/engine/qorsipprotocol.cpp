// The SIP engine's component shell: construction, lifetime phases, settings,
// the 250 ms tick, line numbering and tables; and its own addresses and NAT
// handling.
#include "sip/engine/qorsipprotocol.h"

#include "interfaces/qorservices.h"
#include "settings/qorcodectable.h"
#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "sip/message/siptext.h"

#include <cstdio>
#include <new>

namespace {

// A function-local static gives one codec table shared by every protocol instance, built on first
// use. RebuildCodecFlags and RequestAllowCodec both index the protocol's codec arrays by this
// table's codec numbers.
CQorCodecTable &CodecTable() {
  static CQorCodecTable table;
  return table;
}

}  // namespace

void CQorCheckIPThread::OnRun() { (void)m_pProtocol; }

// ---- Records ---------------------------------------------------------------

CQorSIPProtocol::TLineInfo::TLineInfo(CQorSIPProtocol *protocol)
    : m_pProtocol(protocol), m_eState(ESIPConnectionState(0)), m_dwLine(kNoLine), m_dwProxyID(kNoAccount),
      m_wLocalRTPPort(0), m_wExternalRTPPort(0), m_pbyPeerOffered(nullptr), m_pdwCodecParam(nullptr),
      m_pbyDialPrefixCodecs(nullptr), m_dwCodecCount(0), m_dwCodec(-1), m_bClosing(false), m_qwClosingTime(0),
      m_bInConference(false), m_qwCreated(VsGetClockTick()), m_dwSecureMode(0), m_bTelephoneEvent(false),
      m_bHeldByPeer(false) {
  // The per-line codec arrays take the protocol's codec count at creation time. A later
  // RebuildCodecFlags that changes the count leaves lines already open with their old size. With
  // no protocol, or zero codecs, the arrays stay null.
  m_dwCodecCount = protocol ? protocol->m_dwCodecCount : 0;
  if (m_dwCodecCount) {
    // The trailing () value-initialises, so every peer-offered flag and codec parameter starts at
    // zero.
    m_pbyPeerOffered = new BYTE[m_dwCodecCount]();
    m_pdwCodecParam = new DWORD[m_dwCodecCount]();
  }
  // The Call-ID is a fresh GUID in hex, then "@", then the configured SIP address in dotted form.
  // Each line therefore gets its own Call-ID, which CreateLineInfo uses as the line's key in the
  // Call-ID map.
  CVsIPAddress local = QorNetworkSettings().GetSIPAddress();
  _GUID id;
  VsCreateGUID(id);
  m_cCallID = VsGuidToHex(id, true);
  m_cCallID += "@";
  m_cCallID += local.GetDotIP(false);
}

// delete[] on a null pointer does nothing, so lines created with no codecs or no dial-prefix
// codecs need no check here.
CQorSIPProtocol::TLineInfo::~TLineInfo() {
  delete[] m_pbyPeerOffered;
  delete[] m_pdwCodecParam;
  delete[] m_pbyDialPrefixCodecs;
}

// A registration starts unregistered, with a new cycle pending and a 10000 ms retry interval.
// NotifyApplicationClose restores the same interval. The keepalive timestamp starts at creation
// time rather than at zero.
CQorSIPProtocol::TRegistrationInfo::TRegistrationInfo()
    : m_dwProxyID(kNoAccount), m_bOutstanding(false), m_qwLastAttempt(0), m_qwRetryInterval(10000),
      m_bNewCycle(true), m_bRegistered(false), m_bTimedOut(false), m_bEverRegistered(false), m_eLastNotified(0),
      m_dwExpires(0), m_qwLastKeepAlive(VsGetClockTick()), m_qwExpiresAt(0) {}

// ---- Construction and lifetime ---------------------------------------------

CQorSIPProtocol::CQorSIPProtocol()
    : VS_DECLARED(CQorSIPProtocol, IVsReference), VS_DECLARED(CQorSIPProtocol, IVsLifeTime),
      VS_DECLARED(CQorSIPProtocol, IVsTimerSink), VS_DECLARED(CQorSIPProtocol, IVsConnectionSink),
      VS_DECLARED(CQorSIPProtocol, IQorSIPProtocol), m_pAudioManager(nullptr), m_pCodecManager(nullptr),
      m_pHTTPCalls(nullptr), m_pSIPUI(nullptr), m_pRTPManager(nullptr), m_pCorvix(nullptr), m_pPellam(nullptr),
      m_pbyCodecEnabled(nullptr), m_pdwCodecOrder(nullptr), m_dwCodecCount(0), m_dwReregisterMs(0),
      m_dwLastRegistration(0), m_bStopped(false), m_bShuttingDown(false), m_dwConnectionID(0),
      m_wConfiguredListenPort(0), m_pCheckIPThread(nullptr), m_bListening(false),
      m_bSocketBound(false), m_dwFocusLine(kNoLine),
      m_bNATModeKnown(false), m_bNATDiscoveryRequested(false), m_bRegistrationAllowed(true),
      m_qwNATDiscoveryStarted(0), m_dwNextClosedLine(0xFFFFFF), m_mapLinesByCallID(false, 1009),
      m_mapLines(false, 101), m_mapRegistrations(false, 101), m_mapRegistrationsByCallID(false, 101),
      m_mapCalls(false, 1009), m_bConferencing(false), m_bAutoConference(false), m_bDND(false),
      m_dwForwardToVoiceMailMs(0), m_dwStopRingingMs(0), m_dwTimeOutMs(0), m_dwTimeOutByeMs(0), m_dwResendMs(0),
      m_dwTimeOutProvisionalMs(0), m_dwWaitResendAfterProvisionalMs(0), m_bAutoAnswer(false), m_dwAutoAnswerMs(0),
      m_dwTotalLines(6), m_dwTotalLinesIncludingHidden(6), m_bUseCompactSIPMessages(false),
      m_bUseBasicSDPMessages(false), m_bDTMFForceSendInBand(false), m_bSIPMessagesUseRPort(false),
      m_bSDPUseRemotePreferredCodec(true), m_bObeyReverseUDPForDirectDialSIP(true), m_bSendUDPKeepAlive(false),
      m_bAcceptRequestsOnlyFromProxy(true), m_bIncomingCallsStartOnLine1(false), m_dwKeepAliveMs(0),
      m_bTuningWizardShown(false), m_bTuningWizardRequested(false), m_bCustomLoginConfigured(false),
      m_bCustomLoginDone(true), m_bCustomLoginRequested(false), m_eNATMode(ENATMode(0)),
      m_pConnectionServer(nullptr) {
  // The SIP port check is initialised once here and destroyed in the destructor. NotifyNATMode
  // destroys it and may start it again on every mode change.
  m_tSIPPortCheck.Init();
  m_tDefaultProxyInfo.SetAddressesSupplied(true);
}

// Teardown order: the work-done hook is removed first, then the check-IP thread is stopped with a
// 250 ms wait and deleted. Next all line, registration and call records are freed, and only then
// the codec arrays and the connection server reference. If Done(5) already ran CleanAll, the maps
// are empty here.
CQorSIPProtocol::~CQorSIPProtocol() {
  VsRemoveWorkDoneHook(this);
  if (m_pCheckIPThread) {
    m_pCheckIPThread->Stop(250);
    delete m_pCheckIPThread;
  }
  CleanAll();
  m_tSIPPortCheck.Destroy();
  delete[] m_pbyCodecEnabled;
  delete[] m_pdwCodecOrder;
  if (m_pConnectionServer)
    m_pConnectionServer->Unreference();
}

// The new server is referenced before the old one is released. Passing the server already held
// therefore never drops its count to zero in between.
void CQorSIPProtocol::SetConnectionServer(CVsConnectionServer *server) {
  if (server)
    server->Reference();
  if (m_pConnectionServer)
    m_pConnectionServer->Unreference();
  m_pConnectionServer = server;
}

// Phase 1 acquires proxies to the other services. Phase 2, which needs those proxies, creates the
// resolver, loads settings, obtains a connection server if none was handed in, starts the check
// thread, opens the socket and starts the tick. Every phase is then passed on to the base class.
HRESULT CQorSIPProtocol::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    VsTakeProxy(m_pAudioManager, kVsRegistrationNameIQorAudioManager);
    VsTakeProxy(m_pCodecManager, kVsRegistrationNameIQorCodecManager);
    VsTakeProxy(m_pSIPUI, kVsRegistrationNameIQorSIPUI);
    VsTakeProxy(m_pRTPManager, kVsRegistrationNameIQorRTPManager);
    VsTakeProxy(m_pCorvix, kVsRegistrationNameIQorCorvix);
    VsTakeProxy(m_pPellam, kVsRegistrationNameIQorPellam);
    VsTakeProxy(m_pHTTPCalls, kVsRegistrationNameIQorHTTPCalls);
  } else if (phase == 2) {
    IVsTimerSink *sink = m_tDeclaredIVsTimerSink.GetProxyInterface();
    // The resolver's callback feeds back into NotifyTimeEvent with kResolverWakeId. That path only
    // collects the resolver's answers and does not run a full tick.
    m_pResolver.reset(new CQorSIPNameResolver([sink] { sink->NotifyTimeEvent(kResolverWakeId, eTimeoutFired); }));
    // Static settings come first, so line counts and the closed-line counter are set before
    // LoadSettings computes the listen address.
    LoadStaticSettings();
    LoadSettings();
    // In the program the module's server carries the socket; tests hand one in.
    if (!m_pConnectionServer)
      SetConnectionServer(QorGetConnectionServer());
    // The nothrow allocation means a failure leaves the thread pointer null and startup goes on
    // without the thread.
    m_pCheckIPThread = new (std::nothrow) CQorCheckIPThread(this);
    if (m_pCheckIPThread)
      m_pCheckIPThread->Start();
    // m_tListenAddress was just set by LoadSettings. OpenSocket returns without doing anything
    // when no connection server could be obtained.
    OpenSocket(m_tListenAddress);
    StartTick();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorSIPProtocol::Done(ELifeTimePhases phase) {
  // m_bStopped is set first, so any timer event arriving during teardown returns at once in
  // NotifyTimeEvent. The socket is closed and the resolver stopped with its wait before the
  // records are freed and the proxies dropped.
  if (phase == 5) {
    m_bStopped = true;
    SaveSettings();
    StopTick();
    if (m_pConnectionServer && m_dwConnectionID)
      m_pConnectionServer->Close(m_dwConnectionID, 0);
    if (m_pResolver)
      m_pResolver->Stop(CQorSIPNameResolver::kStopWaitMs);
    CleanAll();
    VsDropProxy(m_pAudioManager);
    VsDropProxy(m_pCodecManager);
    VsDropProxy(m_pSIPUI);
    VsDropProxy(m_pRTPManager);
    VsDropProxy(m_pCorvix);
    VsDropProxy(m_pPellam);
    VsDropProxy(m_pHTTPCalls);
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorSIPProtocol::Custom(ELifeTimePhases phase) { return CVsLifeTime::Custom(phase); }

// Each open takes a fresh connection ID from the server and registers this object's connection
// sink for packets on the given address. m_bSocketBound starts false for the new connection.
void CQorSIPProtocol::OpenSocket(const CVsIPAddress &address) {
  if (!m_pConnectionServer)
    return;
  m_bSocketBound = false;
  m_dwConnectionID = m_pConnectionServer->GetUnusedConnectionID();
  m_pConnectionServer->ListenPackets(m_dwConnectionID, address,
                                     m_tDeclaredIVsConnectionSink.GetProxyInterface());
}

// This keeps a port already stepped up by NextListenPort. That happens when the configured IP and
// port match the last call and the current port lies within kListenPorts above the configured one.
// Example: configured 5060, current 5062 and a window larger than 2 returns 5062; changing the
// configured port to 5070 returns 5070. m_wConfiguredListenPort is written afterwards, so the
// comparison is always against the previous call.
CVsIPAddress CQorSIPProtocol::ConfiguredListenAddress() {
  CVsIPAddress address = QorNetworkSettings().GetSIPAddress();
  const WORD configured = address.GetPort();
  const WORD current = m_tListenAddress.GetPort();
  if (configured && configured == m_wConfiguredListenPort && address.GetAddress() == m_tListenAddress.GetAddress() &&
      current >= configured && DWORD(current - configured) < kListenPorts)
    address.SetPort(current);
  m_wConfiguredListenPort = configured;
  return address;
}

// The method steps through a window of kListenPorts ports starting at the configured base. It goes
// back to the base when the next port would leave the window, pass 65535 or land on RTP. With no
// configured base, the given port is returned unchanged.
WORD CQorSIPProtocol::NextListenPort(WORD port) const {
  const DWORD first = m_wConfiguredListenPort;
  const DWORD next = DWORD(port) + 1;
  if (!first)
    return port;
  // RTP takes its base port and the ones just above it.
  const DWORD rtp = QorNetworkSettings().GetRTPAddress().GetPort();
  // A port hits RTP when it is at or above the RTP base and either the window starts below RTP, so
  // every port from RTP upward counts, or it is RTP or RTP+1. Example: base 5060 and RTP 5062 make
  // 5062 return 5060. Base 8000 and RTP 8000 make 8001 collide but not 8002.
  bool onRTP = rtp && next >= rtp && (first < rtp || next <= rtp + 1);
  if (next < first || next - first >= kListenPorts || next > 65535 || onRTP)
    return WORD(first);
  return WORD(next);
}

// Each record in the three owning maps is deleted. The line Call-ID map holds the same TLineInfo
// pointers as m_mapLines (see CreateLineInfo), so it is only emptied.
void CQorSIPProtocol::CleanAll() {
  for (TVsStrick_VS_POS p = m_mapLines.GetHeadPosition(); p; p = m_mapLines.GetNextPosition(p))
    delete m_mapLines.GetValueAt(p);
  m_mapLines.RemoveAll();
  m_mapLinesByCallID.RemoveAll();
  for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p))
    delete m_mapRegistrations.GetValueAt(p);
  m_mapRegistrations.RemoveAll();
  m_mapRegistrationsByCallID.RemoveAll();
  for (TVsStrick_VS_POS p = m_mapCalls.GetHeadPosition(); p; p = m_mapCalls.GetNextPosition(p))
    delete m_mapCalls.GetValueAt(p);
  m_mapCalls.RemoveAll();
}

// ---- Settings ----------------------------------------------------------------

void CQorSIPProtocol::LoadStaticSettings() {
  // The hidden-inclusive total is kept at least 1. The visible total is clamped to between 1 and
  // the smaller of that total and 6. Example: hidden 4 with visible 9 gives 4; hidden 10 with
  // visible 9 gives 6.
  m_dwTotalLinesIncludingHidden = QorGetIniDWORD("settings:TotalLinesIncludingHidden", 6);
  if (m_dwTotalLinesIncludingHidden < 1)
    m_dwTotalLinesIncludingHidden = 1;
  // m_dwNextClosedLine starts at 0xFFFFFF and is only ever raised here, to at least the
  // hidden-inclusive line total.
  if (m_dwNextClosedLine < m_dwTotalLinesIncludingHidden)
    m_dwNextClosedLine = m_dwTotalLinesIncludingHidden;
  m_dwTotalLines = QorGetIniDWORD("settings:TotalLines", 6);
  if (m_dwTotalLines > m_dwTotalLinesIncludingHidden)
    m_dwTotalLines = m_dwTotalLinesIncludingHidden;
  if (m_dwTotalLines < 1)
    m_dwTotalLines = 1;
  if (m_dwTotalLines > 6)
    m_dwTotalLines = 6;
  m_bTuningWizardShown = QorGetIniDWORD("audio_tuning_wizard:ShownAudioTuningWizardOnce", 0) != 0;
  // The services get the same first-argument-true, mode-0 notice that LoadSettings sends when the
  // listen IP changes.
  if (m_pHTTPCalls)
    m_pHTTPCalls->NotifyNATMode(true, ENATMode(0));
  if (m_pSIPUI)
    m_pSIPUI->NotifyNATMode(true, ENATMode(0));
  GetRegistrationInfo();
}

// The protocol-wide enabled flags and order are rebuilt from the shared table. Both arrays are
// reallocated on every call, even when the count is unchanged. Codecs whose internal number is 4
// or 18 are always marked disabled, matching RequestAllowCodec.
void CQorSIPProtocol::RebuildCodecFlags() {
  CQorCodecTable &table = CodecTable();
  DWORD n = table.GetTotalCodecs();
  delete[] m_pbyCodecEnabled;
  delete[] m_pdwCodecOrder;
  m_pbyCodecEnabled = n ? new BYTE[n]() : nullptr;
  m_pdwCodecOrder = n ? new DWORD[n]() : nullptr;
  m_dwCodecCount = n;
  for (DWORD i = 0; i < n; ++i) {
    DWORD internal = table.GetCodecInternalMagicNumber(i);
    m_pbyCodecEnabled[i] = (internal == 4 || internal == 18) ? 0 : (table.GetCodecEnabled(i) ? 1 : 0);
    m_pdwCodecOrder[i] = table.GetCodecOrder(i);
  }
}

void CQorSIPProtocol::LoadSettings() {
  // The previous listen address is kept so a change can be detected. On the first load it is
  // empty, so the reset block is skipped. A new IP forgets the NAT mode; any change of IP or port
  // closes the connection and forces re-registration.
  CVsIPAddress old = m_tListenAddress;
  m_tListenAddress = ConfiguredListenAddress();
  m_tNATAddress = QorNetworkSettings().GetNATAddress();
  if (!old.IsAddressEmpty() && !(old == m_tListenAddress)) {
    if (old.GetAddress() != m_tListenAddress.GetAddress()) {
      m_bNATModeKnown = false;
      m_bNATDiscoveryRequested = false;
      if (m_pHTTPCalls)
        m_pHTTPCalls->NotifyNATMode(true, ENATMode(0));
      if (m_pSIPUI)
        m_pSIPUI->NotifyNATMode(true, ENATMode(0));
    }
    if (m_pConnectionServer && m_dwConnectionID)
      m_pConnectionServer->Close(m_dwConnectionID, 0);
    m_dwLastRegistration = 0;
    GetRegistrationInfo();
  }
  RebuildCodecFlags();
  // The setting is in seconds and is stored in milliseconds: 3600 becomes 3600000.
  m_dwReregisterMs = QorGetIniDWORD("settings:ReregisterProxyInSeconds", 3600) * 1000;
  DWORD rings = QorGetIniDWORD("settings:RingsUntilForwardToVoiceMail", 0);
  // A ring count takes precedence at 6000 ms per ring, so 3 rings give 18000 ms. Zero rings falls
  // back to the millisecond setting, which defaults to 15000.
  m_dwForwardToVoiceMailMs =
      rings ? rings * 6000 : QorGetIniDWORD("settings:MillisecondsUntilForwardToVoiceMail", 15000);
  m_dwStopRingingMs = QorGetIniDWORD("settings:MillisecondsUntilStopRingingWhenNoVoiceMail", 90000);
  m_dwTimeOutMs = QorGetIniDWORD("settings:ShouldTimeOutSIPMessagesAfter", 4000);
  m_dwTimeOutByeMs = QorGetIniDWORD("settings:ShouldTimeOutByeSIPMessagesAfter", 2000);
  m_dwResendMs = QorGetIniDWORD("settings:ShouldResendSIPMessagesAfter", 900);
  m_dwTimeOutProvisionalMs = QorGetIniDWORD("settings:ShouldTimeOutProvisionalSIPRepliesAfter", 60000);
  m_dwWaitResendAfterProvisionalMs = QorGetIniDWORD("settings:ShouldWaitToResendRequestAfterProvisionalReply", 10000);
  m_dwAutoAnswerMs = QorGetIniDWORD("settings:SecondsUntilAutoAnswer", 6) * 1000;
  m_bUseCompactSIPMessages = QorGetIniBool("settings:UseCompactSIPMessages", false);
  m_bUseBasicSDPMessages = QorGetIniBool("settings:UseBasicSDPMessages", false);
  m_bDTMFForceSendInBand = QorGetIniBool("settings:DTMFForceSendInBand", false);
  m_bSIPMessagesUseRPort = QorGetIniBool("settings:SIPMessagesUseRPort", false);
  m_bSDPUseRemotePreferredCodec = QorGetIniBool("codecs:SDPUseRemotePreferredCodecAsLocalPreferredCode", true);
  m_bObeyReverseUDPForDirectDialSIP = QorGetIniBool("settings:ObeyReverseUDPForDirectDialSIP", true);
  m_bSendUDPKeepAlive = QorGetIniBool("settings:SendUDPKeepAliveMessagesToProxy", false);
  m_dwKeepAliveMs = QorGetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
  m_bIncomingCallsStartOnLine1 = QorGetIniBool("settings:IncomingCallsStartOnLine1", false);
  m_bAcceptRequestsOnlyFromProxy = QorGetIniBool("settings:AcceptRequestsOnlyFromProxyWhileRegistered", true);
  // Custom-login settings are read only until a server has been configured once, so later reloads
  // do not re-arm the dialog. The login counts as done when no server is set or the
  // dialog-on-startup flag is 0.
  if (!m_bCustomLoginConfigured) {
    CVsString server = QorGetIniString("custom_login:Server", "");
    m_bCustomLoginConfigured = server.GetLength() != 0;
    m_bCustomLoginDone = server.GetLength() == 0 || QorGetIniDWORD("custom_login:BringUpDialogOnStartup", 0) == 0;
  }
  // Every load forces re-registration and turns off auto-conference, DND and auto-answer, whatever
  // they were before.
  m_dwLastRegistration = 0;
  m_bAutoConference = false;
  m_bDND = false;
  m_bAutoAnswer = false;
}

// Unlike LoadSettings, only addresses are re-read here; codecs and timers are left as they were. A
// changed listen address clears m_bListening, stores the new address and closes the connection.
// The NAT address is refreshed and registration restarted in every case.
HRESULT CQorSIPProtocol::NotifySettingsChanged() {
  CVsIPAddress address = ConfiguredListenAddress();
  if (!(address == m_tListenAddress)) {
    m_bListening = false;
    m_tListenAddress = address;
    if (m_pConnectionServer && m_dwConnectionID)
      m_pConnectionServer->Close(m_dwConnectionID, 0);
  }
  m_tNATAddress = QorNetworkSettings().GetNATAddress();
  m_dwLastRegistration = 0;
  GetRegistrationInfo();
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyReloadSettings() {
  // The NAT mode is forgotten before the full reload, so the reload always treats the mode as
  // unknown, not only when the IP changed.
  m_bNATModeKnown = false;
  LoadSettings();
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyApplicationClose() {
  // A second call returns at once. Once the flag is set, HasFreeLine reports no free line and
  // IsTooBusyForNewCall reports busy.
  if (m_bShuttingDown)
    return S_OK;
  m_bShuttingDown = true;
  // Each registration is marked unregistered and not timed out, with its last attempt cleared and
  // its retry interval back to 10000 ms.
  for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p)) {
    TRegistrationInfo *info = m_mapRegistrations.GetValueAt(p);
    info->m_bRegistered = false;
    info->m_bTimedOut = false;
    info->m_qwLastAttempt = 0;
    info->m_qwRetryInterval = 10000;
  }
  m_dwLastRegistration = 0;
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestAllowSIPRegistration() {
  m_bRegistrationAllowed = true;
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestAllowCodec(uint32_t codec, bool allowed) {
  // The external codec number is mapped to a table index. Unknown codecs, or an index beyond the
  // current array, are ignored but still return S_OK. Codecs 4 and 18 stay disabled whatever is
  // asked.
  DWORD index = CodecTable().GetCodecNumberFromInternalMagicNumber(codec);
  if (index == CQorCodecTable::kAbsent || index >= m_dwCodecCount)
    return S_OK;
  m_pbyCodecEnabled[index] = (codec == 4 || codec == 18) ? 0 : (allowed ? 1 : 0);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestDurationUntilForwardToVoiceMail(uint32_t duration) {
  m_dwForwardToVoiceMailMs = duration;
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyDoneAudioTuningWizard() {
  // The shown-once flag is persisted as well as kept in memory, and any pending custom-login
  // request is cleared.
  QorSetIniDWORD("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1, false);
  m_bTuningWizardShown = true;
  m_bCustomLoginRequested = false;
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyDoneCustomLoginDialog() {
  m_bCustomLoginDone = true;
  m_bCustomLoginRequested = false;
  return S_OK;
}

// ---- Tick ----------------------------------------------------------------------

HRESULT CQorSIPProtocol::NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) {
  // Events after stop, and any reason other than fired, are ignored. A resolver wake only collects
  // answers and sets m_bNamesAnswered. An ordinary tick clears that flag, then supplies addresses
  // to each registration, attempts registration, fixes call state and sends packets, in that
  // order.
  if (m_bStopped || reason != IVsTimerSink::eTimeoutFired)
    return S_OK;
  // m_tTick is told of every fired event, including resolver wakes.
  m_tTick.Fired(id, reason);
  // Answers of the resolver come in between ticks (the wake-up) and at the
  // start of every tick, should a wake-up have been lost.
  if (m_pResolver)
    m_pResolver->TakeAnswers(VsGetClockTick());
  if (id == kResolverWakeId) {
    m_bNamesAnswered = true;
    return S_OK;
  }
  m_bNamesAnswered = false;
  // Addresses are supplied before AttemptRegistration, so names resolved in this tick are already
  // used by it.
  for (TVsStrick_VS_POS p = m_mapRegistrations.GetHeadPosition(); p; p = m_mapRegistrations.GetNextPosition(p))
    SupplyAccountAddresses(m_mapRegistrations.GetValueAt(p));
  AttemptRegistration();
  FixCallState();
  SendSIPPacketsNow(VsGetClockTick());
  return S_OK;
}

void CQorSIPProtocol::SendSIPPacketsNow(uint64_t now) {
  // Ring timers run first. Then two passes over a snapshot of Call-IDs: the first ticks every
  // call, the second deletes those now cleanable. Looking each ID up again skips calls removed in
  // the meantime, and calls added during the tick wait until the next one.
  CheckRingTimers(now);
  // Calls may be added while ticking (a BYE for a forked dialog); walk a
  // snapshot of the Call-IDs.
  CVsList<CVsString> ids;
  for (TVsStrick_VS_POS p = m_mapCalls.GetHeadPosition(); p; p = m_mapCalls.GetNextPosition(p))
    ids.AddTail(m_mapCalls.GetKeyAt(p));
  for (TVsStrick_VS_POS p = ids.GetHeadPosition(); p;) {
    const CVsString &id = ids.GetNext(p);
    CQorSIPCall *call = GetCallFromCallID(id);
    if (call)
      call->Tick(now, true);
  }
  for (TVsStrick_VS_POS p = ids.GetHeadPosition(); p;) {
    const CVsString &id = ids.GetNext(p);
    CQorSIPCall *call = GetCallFromCallID(id);
    if (call && call->IsCleanable(now)) {
      m_mapCalls.RemoveKey(id);
      delete call;
    }
  }
}

// ---- Lines ---------------------------------------------------------------------

DWORD CQorSIPProtocol::FindFreeLineID(bool includeHidden) {
  // With IncomingCallsStartOnLine1 the lowest free line is chosen, otherwise the highest. Example:
  // 6 lines with 1 and 6 busy gives 2 ascending and 5 descending. 0 means every line is taken.
  DWORD n = includeHidden ? m_dwTotalLinesIncludingHidden : m_dwTotalLines;
  if (m_bIncomingCallsStartOnLine1) {
    for (DWORD i = 1; i <= n; ++i)
      if (!GetLineInfo(i))
        return i;
  } else {
    for (DWORD i = n; i >= 1; --i)
      if (!GetLineInfo(i))
        return i;
  }
  return 0;
}

bool CQorSIPProtocol::HasFreeLine() {
  if (m_bShuttingDown)
    return false;
  // This always counts hidden lines, like FindFreeLineID(true).
  for (DWORD i = 1; i <= m_dwTotalLinesIncludingHidden; ++i)
    if (!GetLineInfo(i))
      return true;
  return false;
}

bool CQorSIPProtocol::IsTooBusyForNewCall(DWORD account) {
  if (m_bShuttingDown)
    return true;
  bool free = HasFreeLine();
  // Under DND a call is accepted only when a line is free and the account forwards or forwards to
  // voicemail. Otherwise only a free line decides.
  if (m_bDND)
    return !(free && (IsForwardEnabled(account) || IsForwardToVoiceMailEnabled(account)));
  return !free;
}

CQorSIPProtocol::TLineInfo *CQorSIPProtocol::GetLineInfo(DWORD line) {
  // kNoLine returns null without a map lookup.
  if (line == kNoLine)
    return nullptr;
  TLineInfo **info = m_mapLines.LookupPtr(line);
  return info ? *info : nullptr;
}

CQorSIPProtocol::TLineInfo *CQorSIPProtocol::GetLineFromCallID(const CVsString &callId) {
  TLineInfo **info = m_mapLinesByCallID.LookupPtr(callId);
  return info ? *info : nullptr;
}

CQorSIPProtocol::TLineInfo *CQorSIPProtocol::GetLineFromRequest(const CQorSIPRequest *request) {
  if (!request || !request->m_pCall)
    return nullptr;
  return GetLineFromCallID(request->m_pCall->m_cCallID);
}

CQorSIPCall *CQorSIPProtocol::GetCallFromCallID(const CVsString &callId) {
  CQorSIPCall **call = m_mapCalls.LookupPtr(callId);
  return call ? *call : nullptr;
}

// The record is stored under both its line number and its generated Call-ID, so GetLineInfo and
// GetLineFromCallID find the same object.
CQorSIPProtocol::TLineInfo *CQorSIPProtocol::CreateLineInfo(DWORD line) {
  TLineInfo *info = new TLineInfo(this);
  info->m_dwLine = line;
  m_mapLines[line] = info;
  m_mapLinesByCallID[info->m_cCallID] = info;
  return info;
}

CQorSIPCall *CQorSIPProtocol::CreateCall(DWORD account, const CVsString &callId) {
  // Null is returned when the table already holds kMaxCalls or the Call-ID is empty. The map owns
  // the call; it is freed by tick cleanup, MakeRoomForOutOfDialogCall or CleanAll.
  if (m_mapCalls.GetCount() >= kMaxCalls || callId.GetLength() == 0)
    return nullptr;
  CQorSIPCall *call = new CQorSIPCall(this, account, callId);
  m_mapCalls[callId] = call;
  return call;
}

bool CQorSIPProtocol::MakeRoomForOutOfDialogCall() {
  // Out-of-dialog calls are counted, and the first one that is cleanable even at UINT64_MAX
  // becomes the eviction candidate. Below kMaxOutOfDialogCalls nothing is removed. At or above the
  // limit that candidate is deleted, or false is returned when none can go.
  DWORD count = 0;
  CVsString oldestID;
  CQorSIPCall *oldest = nullptr;
  // The table keeps calls in the order they were made.
  for (TVsStrick_VS_POS p = m_mapCalls.GetHeadPosition(); p; p = m_mapCalls.GetNextPosition(p)) {
    CQorSIPCall *call = m_mapCalls.GetValueAt(p);
    if (!call->IsOutOfDialog())
      continue;
    ++count;
    if (!oldest && call->IsCleanable(UINT64_MAX)) {
      oldest = call;
      oldestID = m_mapCalls.GetKeyAt(p);
    }
  }
  if (count < kMaxOutOfDialogCalls)
    return true;
  if (!oldest)
    return false;
  m_mapCalls.RemoveKey(oldestID);
  delete oldest;
  return true;
}

// Display name, authorization username and password come straight from the account's proxy info.
CVsString CQorSIPProtocol::GetDisplayName(DWORD account) {
  return GetProxyInfo(account, false)->GetDisplayName();
}
CVsString CQorSIPProtocol::GetAuthorizationUsername(DWORD account) {
  return GetProxyInfo(account, false)->GetAuthorizationUsername();
}
CVsString CQorSIPProtocol::GetPassword(DWORD account) { return GetProxyInfo(account, false)->GetPassword(); }

// Nonce counts are kept per nonce string and stamped with the current clock.
DWORD CQorSIPProtocol::GetNextNonceCount(const CVsString &nonce) {
  return m_tNonceCounts.GetNextNonceCount(nonce, VsGetClockTick());
}

// ---- Own addresses, destinations, NAT -------------------------------------------

CQorContact CQorSIPProtocol::GetSelfFrom(DWORD account) {
  // The From identity depends on the NAT mode, relay address and listen address. The Contact also
  // uses the NAT address, rport, the peer and the external SIP port found by the port check.
  return GetProxyInfo(account, false)->GetSelfFrom(m_eNATMode, m_tRelayAddress, m_tListenAddress);
}

CQorSIPURL CQorSIPProtocol::GetSelfContact(DWORD account, bool rport, const CVsIPAddress &peer) {
  return GetProxyInfo(account, false)->GetSelfContact(m_eNATMode, m_tRelayAddress, m_tNATAddress, m_tListenAddress,
                                                      rport, peer, m_tSIPPortCheck.m_wExternalPort);
}

CQorSIPNameResolver::EState CQorSIPProtocol::ResolveURL(const CQorSIPURL &url, CVsIPAddress &out, bool retryNow) {
  // Only the first resolved address is used, and a resolved address without a port gets 5060. The
  // state is returned even when out stays empty, as when pending or failed.
  out.Empty();
  CVsList<CVsIPAddress> found;
  CQorSIPNameResolver::EState state = ResolveTargetURL(url, found, retryNow);
  if (state == CQorSIPNameResolver::eResolved && found.GetCount())
    out = found.GetHead();
  if (!out.IsAddressEmpty() && !out.GetPort())
    out.SetPort(5060);
  return state;
}

CQorSIPNameResolver::EState CQorSIPProtocol::ResolveServer(const char *service, const CVsString &hostAndPort,
                                                          CVsList<CVsIPAddress> &out, bool retryNow,
                                                          uint64_t *again) {
  // hostAndPort is split at the colon found by Find. Any non-digit, or a value over 65535, makes
  // the port 0. Example: "host:5080" gives port 5080, while "host:50a" and "host:70000" give 0.
  // The loop stops once the value passes 65535, so long digit strings cannot overflow.
  out.RemoveAll();
  CVsString host = hostAndPort;
  DWORD port = 0;
  int colon = host.Find(':', -2, false, false);
  if (colon >= 0) {
    CVsString digits = host.Mid(colon + 1);
    host = host.Left(colon);
    for (int i = 0; i < digits.GetLength() && port <= 65535; ++i) {
      char c = ((const char *)digits)[i];
      port = c >= '0' && c <= '9' ? port * 10 + DWORD(c - '0') : 65536;
    }
    if (port > 65535)
      port = 0;
  }
  if (!m_pResolver)
    return CQorSIPNameResolver::eFailed;
  return m_pResolver->Resolve(service, host, WORD(port), out, VsGetClockTick(), retryNow, again);
}

CQorSIPNameResolver::EState CQorSIPProtocol::ResolveTargetURL(const CQorSIPURL &url, CVsList<CVsIPAddress> &out,
                                                              bool retryNow) {
  out.RemoveAll();
  // Without a resolver every lookup reports failure.
  if (!m_pResolver)
    return CQorSIPNameResolver::eFailed;
  return m_pResolver->ResolveURL(url, out, VsGetClockTick(), retryNow);
}

// An account with no registration record reports resolved, so callers do not wait on it.
CQorSIPNameResolver::EState CQorSIPProtocol::GetServerNamesState(DWORD account) {
  TRegistrationInfo *info = GetRegistrationInfo(account);
  return info ? info->m_eServerNames : CQorSIPNameResolver::eResolved;
}

CQorSIPNameResolver::EState CQorSIPProtocol::GetOutboundNamesState(DWORD account) {
  TRegistrationInfo *info = GetRegistrationInfo(account);
  return info ? info->m_eOutboundNames : CQorSIPNameResolver::eResolved;
}

CVsIPAddress CQorSIPProtocol::GetRequestContactIPAddress(const CQorSIPRequest *request, CQorSIPMessage::EMethod,
                                                         CQorSIPNameResolver::EState *state) {
  typedef CQorSIPNameResolver R;
  CVsIPAddress result;
  CQorSIPCall *call = request->m_pCall;
  // A new subscription names its server as the target but, like any
  // request outside a dialog, goes through the proxies when there are any.
  const bool outside = call && call->IsSubscription() && !request->m_tRemote.m_cTag.GetLength() &&
                       !request->m_listRouteSet.GetCount() &&
                       (call->m_listProxies.GetCount() || call->m_bProxiesPending);
  // The route set is followed, never skipped while its first name is looked
  // up; a remote target by name is waited for as well.
  R::EState decided = R::eResolved;
  // Choice order: the first route-set entry, else the remote target unless the request goes
  // outside. For the remote target only a pending lookup is kept as the state; a failed one leaves
  // result empty and falls through.
  if (request->m_listRouteSet.GetCount())
    decided = ResolveURL(request->m_listRouteSet.GetHead().m_url, result);
  else if (!outside && !request->m_tRemoteTarget.m_url.IsEmpty() &&
           ResolveURL(request->m_tRemoteTarget.m_url, result) == R::ePending)
    decided = R::ePending;
  if (state)
    *state = decided;
  // While any deciding name is pending, an empty address is returned and callers see ePending.
  if (decided == R::ePending)
    return CVsIPAddress();
  // A request inside a dialog never leaves its route set: sent straight to
  // the remote target it would pass by the proxies that record-routed.
  if (request->m_listRouteSet.GetCount() && result.IsAddressEmpty()) {
    if (state)
      *state = R::eFailed;
    return CVsIPAddress();
  }
  // Fallbacks when nothing resolved, in order: the call's target, the first proxy, waiting while
  // proxies are pending, the packet source, then the remote URI. The state is not changed by the
  // last lookup.
  if (result.IsAddressEmpty() && call)
    result = call->m_tTarget;
  if (result.IsAddressEmpty() && call && call->m_listProxies.GetCount())
    result = call->m_listProxies.GetHead();
  if (result.IsAddressEmpty() && call && call->m_bProxiesPending) {
    if (state)
      *state = R::ePending;
    return CVsIPAddress();
  }
  if (result.IsAddressEmpty())
    result = request->m_tPeerAddress;
  if (result.IsAddressEmpty())
    ResolveURL(request->m_tRemote.m_url, result);
  CQorProxyInfo *info = call ? GetProxyInfo(call->m_dwProxyID, false) : nullptr;
  if (m_bObeyReverseUDPForDirectDialSIP && info && info->GetDirectDialIP() &&
      result.GetAddress() == request->m_tPeerAddress.GetAddress() && request->m_tPeerAddress.GetPort())
    result.SetPort(request->m_tPeerAddress.GetPort());
  if (result.GetPort() == 0)
    result.SetPort(5060);
  return result;
}

CVsIPAddress CQorSIPProtocol::LiteralAddress(const CVsString &host) {
  // Only strings of digits with exactly three dots reach LookupHost, with port 0. Names, "1.2.3"
  // and anything with other characters return an empty address.
  CVsIPAddress result;
  int dots = 0;
  for (int i = 0; i < host.GetLength(); ++i) {
    char c = ((const char *)host)[i];
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return result;
  }
  if (dots == 3)
    result.LookupHost(host, 0);
  return result;
}

CVsIPAddress CQorSIPProtocol::LiteralURLAddress(const CQorSIPURL &url) {
  // A maddr parameter yields an empty address, so such URLs are not taken as literal targets. A
  // missing, unparsable, zero or too-large port becomes 5060.
  if (url.GetParam("maddr").GetLength())
    return CVsIPAddress();
  CVsIPAddress result = LiteralAddress(url.m_cHost);
  DWORD port = 0;
  if (!QorParseDecimal(url.m_cPort, url.m_cPort.GetLength(), port) || port > 65535)
    port = 0;
  result.SetPort(port ? WORD(port) : 5060);
  return result;
}

CVsIPAddress CQorSIPProtocol::GetReplyContactIPAddress(const CQorSIPRequest *request) {
  // Responses go where the request came from: the top Via's "received"
  // address (else its sent-by when dotted, else the source), at its "rport"
  // or the source port. Via hosts are never looked up.
  CVsIPAddress result;
  const CVsIPAddress &source = request->m_tPeerAddress;
  if (request->m_listVias.GetCount()) {
    const CQorSIPURL &via = request->m_listVias.GetHead();
    CVsString host = via.GetParam("maddr");
    if (!host.GetLength())
      host = via.GetParam("received");
    result = LiteralAddress(host.GetLength() ? host : via.m_cHost);
    if (result.IsAddressEmpty())
      result = source;
    if (via.HasParam("rport", true) && !via.GetParam("rport").GetLength())
      result.SetPort(source.GetPort());
    else if (via.GetParam("rport").GetLength()) {
      DWORD port = 0;
      CVsString rport = via.GetParam("rport");
      if (!QorParseDecimal(rport, rport.GetLength(), port) || port == 0 || port > 65535)
        port = source.GetPort();
      result.SetPort(WORD(port));
    } else if (!(result.GetAddress() == source.GetAddress()) || via.m_cPort.GetLength()) {
      DWORD port = 0;
      for (int i = 0; i < via.m_cPort.GetLength() && port <= 65535; ++i)
        port = port * 10 + DWORD(((const char *)via.m_cPort)[i] - '0');
      result.SetPort(port && port <= 65535 ? WORD(port) : 5060);
    } else {
      result.SetPort(5060);
    }
  }
  if (result.IsAddressEmpty())
    result = source;
  if (result.GetPort() == 0)
    result.SetPort(5060);
  return result;
}

HRESULT CQorSIPProtocol::NotifyNATMode(ENATMode mode) {
  // The mode is marked known and re-registration forced even after stop, but the mode is stored
  // and passed on only while running. The HTTP calls, UI and RTP manager are told, diagnostics are
  // written, and the port check is destroyed, then restarted only for modes 10 through 13.
  m_bNATModeKnown = true;
  m_bNATDiscoveryRequested = false;
  m_dwLastRegistration = 0;
  if (m_bStopped)
    return S_OK;
  m_eNATMode = mode;
  if (m_pHTTPCalls)
    m_pHTTPCalls->NotifyNATMode(false, mode);
  if (m_pSIPUI)
    m_pSIPUI->NotifyNATMode(false, mode);
  if (m_pRTPManager)
    m_pRTPManager->NotifyNATMode(mode);
  m_tNATAddress = QorNetworkSettings().GetNATAddress();
  AddDiagnostic(CVsString("SIP: ") + m_tListenAddress.GetDotIP(true) + "\r\n");
  AddDiagnostic(CVsString("RTP: ") + QorNetworkSettings().GetRTPAddress().GetDotIP(true) + "\r\n");
  AddDiagnostic(CVsString("NAT: ") + m_tNATAddress.GetDotIP(true) + "\r\n\r\n");
  if (m_pRTPManager)
    m_pRTPManager->NotifyUseHalvik(false);
  m_tSIPPortCheck.Destroy();
  if (mode >= 10 && mode <= 13) {
    m_tSIPPortCheck.StartCheck();
    // The discovery line is written only when StartCheck left the check running.
    if (m_tSIPPortCheck.m_bRunning)
      AddDiagnostic("Discovering external SIP port on symmetric firewall...\r\n");
  }
  return S_OK;
}

// Without a UI, diagnostic text is dropped.
void CQorSIPProtocol::AddDiagnostic(const CVsString &text) {
  if (m_pSIPUI)
    m_pSIPUI->NotifyAddDiagnosticInformation(text);
}

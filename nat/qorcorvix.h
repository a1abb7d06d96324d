// The relay client: one session with a relay server over TCP (login with a
// mutual challenge, optional frame encryption), public ports rented for the
// SIP engine and the RTP manager, their datagrams carried over the session or
// the server's UDP redirect port, and the NAT-mode decision reported to the
// SIP engine. Everything runs on the component's own queue thread; nothing
// here ever sleeps: pauses are timers that re-post the work.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "interfaces/vsdeclare.h"
#include "foundation/vsmarshal.h"
#include "foundation/vstimer.h"
#include "nat/qorrecentnumbers.h"
#include "nat/qorfirewalldiscover.h"
#include "nat/qorframedsession.h"
#include "net/vsconnection.h"
#include "net/vsipaddress.h"

// The five relay settings in one read.
void QorGetCorvixOrSelvaneMode(bool &encryptionService, int32_t &useMode, int32_t &forceRTPMode, CVsString &host,
                               uint32_t &challengeAlgorithm, uint32_t &encryption);
// The diagnostics name of a NAT mode ("" for a mode without one).
CVsString QorGetFriendlyStringNameForNATMode(uint32_t mode);
// The mode the decision derives from use mode u, force-RTP mode f and the
// discovered mode m (server list assumed known).
uint32_t QorCorvixDecideNATMode(int32_t u, int32_t f, uint32_t m);

class CQorCorvix : public CVsLifeTime,
                   public IVsTimerSink,
                   public IVsConnectionSink,
                   public IQorCorvix,
                   public IQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink,
                   private IQorFramedSessionOwner {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorCorvix, IVsReference)
  VS_DECLARE_INTERFACE(CQorCorvix, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorCorvix, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorCorvix, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorCorvix, IQorCorvix)

 public:
  static constexpr uint32_t kReceiveCapacity = 92160;
  static constexpr uint32_t kSendCapacity = 500000;
  static constexpr uint32_t kSendPiece = 30720;
  static constexpr uint32_t kDefaultPort = 13838;
  static constexpr uint32_t kTickMs = 5000;
  static constexpr uint32_t kSilenceMs = 45000;
  static constexpr uint32_t kPingMs = 30000;
  static constexpr uint32_t kPortRetryMs = 200;
  static constexpr uint32_t kReconnectMs = 500;
  static constexpr uint32_t kLostConnectionMs = 2000;
  static constexpr uint32_t kServerPauseMs = 5000;
  static constexpr uint32_t kMaxTests = 10;
  // A connect the server never completes is given up after this long.
  static constexpr uint32_t kConnectLimitMs = 10000;
  // A proven UDP path is tested again this often in each direction; a test
  // whose answer is overdue goes again after kUDPRetryMs (at the next tick),
  // and the path counts as broken when no answer came for kUDPLostMs.
  static constexpr uint32_t kUDPCheckMs = 15000;
  static constexpr uint32_t kUDPRetryMs = kTickMs;
  static constexpr uint32_t kUDPLostMs = 40000;

  CQorCorvix();
  ~CQorCorvix() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }

  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IVsConnectionSink
  void OnListening(uint32_t id) override;
  void OnConnection(uint32_t id) override;
  void OnAccept(uint32_t, uint32_t, CVsIPAddress, uint32_t) override {}
  void OnDataArrived(uint32_t id, uint8_t *data, uint32_t length) override;
  void OnPacketArrivedFrom(uint32_t id, CVsIPAddress from, uint8_t *data, uint32_t length) override;
  void OnDataSendReady(uint32_t id) override;
  void OnClose(uint32_t id) override;
  void OnAdoptSocket(uint32_t, uint32_t) override {}

  // IQorCorvix
  HRESULT NotifyDiscoverNAT() override;
  HRESULT NotifyReloadSettings() override;
  HRESULT NotifyNATMode(IQorSIPProtocol::ENATMode mode) override;
  HRESULT NotifyRequestSIPPort() override;
  HRESULT NotifyRequestRTPPorts(uint32_t tag) override;
  HRESULT NotifyRequestClosePort(uint16_t port) override;
  HRESULT NotifySendPacket(uint16_t fromPort, uint32_t ip, uint16_t port, unsigned char *data,
                           uint32_t length) override;
  HRESULT RequestEngageSelvane(const char *remote, _GUID conversation) override;

  // Discovery sink
  void NotifySTUNNATMode(IQorSIPProtocol::ENATMode mode, CVsIPAddress mapped) override;
  void NotifySTUNTimer(uint32_t milliseconds) override;
  void NotifySTUNSendPacket(CVsIPAddress destination, unsigned char *datagram, uint32_t size,
                            bool fromSecondSocket) override;
  void NotifySTUNKeepAliveDurationOkay(uint32_t milliseconds) override;
  void NotifySTUNNATMayHaveChanged() override;

  // Seams for tests, set before phase 1: the connection server (else the
  // module's), the millisecond clock, and the two local UDP ports (else
  // derived from the local address).
  void SetConnectionServer(CVsConnectionServer *server) { m_pServer = server; }
  void SetClock(uint64_t (*clock)()) {
    m_pfnClock = clock;
    m_cDiscovery.m_pfnClock = clock;
  }
  void SetUDPPorts(uint16_t a, uint16_t b) {
    m_wFixedPortA = a;
    m_wFixedPortB = b;
  }
  // The timer-sink proxy and the id of the repeating timer: a test posts a
  // tick with them after moving its clock.
  IVsTimerSink *TimerProxy() { return m_tDeclaredIVsTimerSink.GetProxyInterface(); }
  uint32_t TickTimerId() const { return m_tTick.GetId(); }
  // When the tick next has work: at every tick while a relay session is
  // open or opening, when the STUN test next sends or waits out, else never.
  uint64_t NextTickDue(uint64_t now) const;
  void Rearm();
  // Datagrams of this session refused as repeats: a number that came before
  // with the same frame.
  uint32_t RepeatedDatagrams() const { return m_dwRepeatedDatagrams; }

  // Frames the TCP stream buffer at its front; used by OnParse (and the fuzzer).
  void ParseStream();

 protected:
  uint64_t Now() const { return m_pfnClock(); }
  CVsConnectionServer *Server();
  void Diagnostic(const CVsString &text);

  void LoadSettings();
  void Close();
  void ScheduleDelayed(uint32_t ms);
  void RunDelayed();
  void ConnectNext();
  void StartLogin();
  bool SendCommand(IVsMarshal &message);
  bool SendCommandUDP(IVsMarshal &message);
  // Frames a message for the TCP stream or the UDP redirect port; null when
  // it cannot be framed.
  std::unique_ptr<unsigned char[]> FrameFor(IVsMarshal &message, DWORD &length);
  void OnParse();
  void CloseRedirectPort();
  void OpenRedirectPorts();
  void OnTick();
  bool UDPTestDue(uint64_t sent, uint64_t answered, uint64_t now) const;
  void ProcessUDPFrame(const unsigned char *data, uint32_t length);
  void MakeNonce(std::vector<unsigned char> &out);
  bool Digest(const std::vector<unsigned char> &input, std::vector<unsigned char> &raw);
  CVsString HexDigest(const std::vector<unsigned char> &input);
  void AnswerPortZeroLater(bool sip, uint32_t tag);

  bool Dispatch(IVsMarshal *message, bool viaUDP);
  // The stream's frames: read while the connection's session runs; an
  // encrypted frame needs the receive key and from then on every frame must
  // be encrypted.
  bool FramedSessionIsReading() override { return m_dwTCP && m_dwState != 0; }
  bool FramedSessionKeys(bool encrypted, const char *&key, bool &encryptionRequired) override;
  bool FramedSessionDispatch(IVsMarshal *message) override { return Dispatch(message, false); }
  void FramedSessionClose() override { Close(); }
  void OnVersion(IVsMarshal &m);
  void OnDisconnect(IVsMarshal &m);
  void OnServerToClientChallenge(IVsMarshal &m);
  void OnChallengeReply(IVsMarshal &m);
  void OnServerToClientReady(IVsMarshal &m);
  void OnServerToClientReplyPortRequest(IVsMarshal &m);
  void OnServerToClientNotifyPacketArrived(IVsMarshal &m);
  void OnServerToClientReplyTestUDPRedirectPortCheck(IVsMarshal &m);
  void OnServerToClientReplyBindTestUDPRedirectPortReply(IVsMarshal &m);
  void OnServerToClientReplySelvaneSecureConversationKey(IVsMarshal &m);

  IQorSIPProtocol *m_pSIPProtocolPeer = nullptr;
  IQorRTPManager *m_pRTPManagerPeer = nullptr;
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  // Ticks every m_dwTimerPeriod while needed; sleeps otherwise.
  CVsSleepyTick m_tTick{kTickMs};
  bool m_bTickStarted = false;
  uint32_t m_dwTimerPeriod = kTickMs;
  bool m_bShuttingDown = false;
  bool m_bEncryptionService = false;
  CVsString m_strHost;
  CVsList<CVsIPAddress> m_cServers;
  int32_t m_nUseMode = -1;
  int32_t m_nForceRTPMode = -1;
  bool m_bSettingsLoaded = false;
  uint16_t m_wSIPPort = 0;
  std::map<uint16_t, uint32_t> m_cRTPPorts;
  bool m_bNATModeKnown = false;
  uint32_t m_eEffectiveMode = 0;
  uint32_t m_eDiscoveredMode = 0;
  uint32_t m_dwChallengeAlgorithm = 1;
  uint32_t m_dwConfiguredEncryption = 0;
  uint32_t m_dwEncryptionInUse = 0;
  CVsIPAddress m_cLocalA, m_cLocalB;
  uint32_t m_dwSocketA = 0, m_dwSocketB = 0;
  bool m_bUDPListening = false;
  uint32_t m_dwRebindCount = 0;
  uint64_t m_nLastUDPSend = 0;
  uint32_t m_dwState = 0;
  CVsIPAddress m_cServerAddress;
  uint32_t m_dwTCP = 0;
  CVsSocketBuffer m_cBuffer{kReceiveCapacity, kSendCapacity};
  bool m_bEncryptedRequired = false;
  uint64_t m_nLastTCPSend = 0;
  uint64_t m_nLastTCPActivity = 0;
  uint32_t m_dwLoginAlgorithm = 0;
  std::vector<unsigned char> m_cNonce;
  std::vector<unsigned char> m_cServerNonce;
  CVsString m_strReceiveKey;
  CVsString m_strSendKey;
  uint32_t m_dwServerIndex = 0;
  _GUID m_tSessionID{};
  uint16_t m_wRedirectPort = 0;
  uint64_t m_nLastRedirectTest = 0;
  bool m_bUDPVerified = false;
  bool m_bUDPBindingVerified = false;
  // When the answer to the redirect test last came (the client's datagrams
  // reach the server), and when that test last went out.
  uint64_t m_nLastUDPProof = 0, m_nRedirectCheckSent = 0;
  // When the server's answer to the binding test last came by datagram (its
  // datagrams reach the client), and when that test last went out.
  uint64_t m_nLastUDPInbound = 0, m_nBindingCheckSent = 0;
  std::atomic<uint32_t> m_dwRepeatedDatagrams{0};
  uint32_t m_dwRedirectTries = 0, m_dwBindingTries = 0;
  _GUID m_tRedirectTestGUID{}, m_tBindingTestGUID{};
  CVsNumberOccurranceTracker m_cReceived;
  // The datagrams from the redirect port keep their numbers, and what came
  // under each, apart from the stream's: one path must not refuse the other's.
  CQorRecentNumbers m_cReceivedUDP;
  // Frames the TCP stream in m_cBuffer, numbers the frames sent and checks
  // those received against m_cReceived (set up in the constructor).
  CQorFramedSession m_cSession;
  CQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUN m_cDiscovery;
  uint32_t m_dwKeepAlive = 0;
  CVsIPAddress m_cExternal;
  uint64_t m_nLastAddressReport = 0;
  bool m_bAddressReported = false;

  // Delayed work, run by one one-shot timer.
  uint32_t m_dwDelayTimer = 0;
  uint64_t m_nDelayDue = 0;
  uint64_t m_nConnectNotBefore = 0;
  bool m_bConnectDue = false;
  bool m_bReopenUDPDue = false;
  bool m_bSIPPortZeroDue = false;
  std::vector<uint32_t> m_cRTPZeroDue;
  uint64_t m_nPortZeroDue = 0;
  uint64_t m_nReopenDue = 0;

  CVsConnectionServer *m_pServer = nullptr;
  uint64_t (*m_pfnClock)() = nullptr;
  uint16_t m_wFixedPortA = 0, m_wFixedPortB = 0;
};

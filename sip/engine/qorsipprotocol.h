// The SIP engine component: owns every account registration, every call
// dialog and every call line of the phone. Lives on its own queue thread,
// talks to its peers through their proxies, sends and receives SIP over one
// UDP socket of the connection server (or through the relay client), and is
// driven by a 250 ms timer.
#pragma once

#include "interfaces/vsdeclare.h"
#include "settings/qorproxyinfo.h"
#include "foundation/vslifetime.h"
#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "foundation/vsthread.h"
#include "foundation/vstimer.h"
#include "nat/qorstundiscover.h"
#include "net/vsconnection.h"
#include "net/vsipaddress.h"
#include "sip/engine/qorsipcall.h"
#include "sip/engine/qorsipcommand.h"
#include "sip/engine/qorsiprequest.h"
#include "sip/engine/qorsipresolver.h"
#include "sip/message/sipcontact.h"
#include "sip/message/sipdigest.h"
#include "sip/message/sipmessage.h"
#include "sip/message/sipurl.h"

#include <cstdint>
#include <memory>

class CQorSIPProtocol;

// A thread that does nothing but end; kept for the engine's start-up order.
class CQorCheckIPThread : public CVsThread {
 public:
  explicit CQorCheckIPThread(IQorSIPProtocol *protocol) : m_pProtocol(protocol) {}
  void OnRun() override;

 private:
  IQorSIPProtocol *m_pProtocol;
};

class CQorSIPProtocol : public CVsLifeTime,
                        public IVsTimerSink,
                        public IVsConnectionSink,
                        public IQorSIPProtocol,
                        private IQorStunDatagramSink {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsReference)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IQorSIPProtocol)

 public:
  typedef IQorSIPProtocol::ESIPConnectionState ESIPConnectionState;
  typedef IQorSIPProtocol::ENATMode ENATMode;

  static const DWORD kNoLine = 0xFFFFFFFFu;
  static const DWORD kNoAccount = 0xFFFFFFFFu;
  static const DWORD kMaxAccounts = 10;
  // At most this many calls exist at once; requests for new calls beyond it
  // are answered 503, so a flood of fresh Call-IDs cannot grow memory.
  static const DWORD kMaxCalls = 512;
  // Of those, calls made by a peer's request other than INVITE: a flood of
  // NOTIFYs or MESSAGEs under fresh Call-IDs must leave room for calls.
  static const DWORD kMaxOutOfDialogCalls = 64;
  // A call that never had a dialog is deleted after this much idle time.
  static const uint64_t kIdleCallMs = 32000;
  // Redirects followed for one call at most.
  static const DWORD kMaxRedirects = 5;
  // A refused or unanswered message-summary subscription is tried again
  // after this, doubled up to the cap at every failure.
  static const uint64_t kFirstSubscribeRetryMs = 30000;
  static const uint64_t kMaxSubscribeRetryMs = 3600000;
  // How long NAT discovery may take before registration goes on without it.
  static const uint64_t kNATDiscoveryTimeoutMs = 10000;
  // How long a close waits for the relay it is to unregister through, while
  // the relay is still being set up.
  static const uint64_t kCloseRelayWaitMs = 5000;

  // One call line.
  class TLineInfo {
   public:
    explicit TLineInfo(CQorSIPProtocol *protocol);
    virtual ~TLineInfo();
    TLineInfo(const TLineInfo &) = delete;
    TLineInfo &operator=(const TLineInfo &) = delete;

    CQorSIPProtocol *m_pProtocol;
    ESIPConnectionState m_eState;
    DWORD m_dwLine;
    DWORD m_dwProxyID;
    CVsString m_cCallID;
    CVsString m_cTransferFromCallID;
    CVsString m_cConsultCallID;
    CVsList<CVsString> m_listReferCallIDs;
    CVsIPAddress m_tPeerRTPAddress;
    WORD m_wLocalRTPPort, m_wExternalRTPPort;
    BYTE *m_pbyPeerOffered;     // one per codec (m_dwCodecCount)
    DWORD *m_pdwCodecParam;     // one per codec
    BYTE *m_pbyDialPrefixCodecs;  // null or one per codec
    DWORD m_dwCodecCount;         // size of the three arrays
    int32_t m_dwCodec;
    bool m_bClosing;
    uint64_t m_qwClosingTime;
    bool m_bInConference;
    uint64_t m_qwCreated;
    CQorSIPURL m_urlReplacesIn;
    CQorSIPURL m_urlReplacesOut;
    CVsString m_cReplacedCallID;
    DWORD m_dwSecureMode;
    bool m_bTelephoneEvent;
    // The peer's last offer or answer sends nothing (sendonly or inactive).
    bool m_bHeldByPeer;
    // The ports above are the relay's.
    bool m_bRTPRelayed = false;
  };

  // One registering account.
  class TRegistrationInfo {
   public:
    TRegistrationInfo();
    DWORD m_dwProxyID;
    CQorProxyInfo m_tProxyInfo;
    bool m_bOutstanding;
    uint64_t m_qwLastAttempt;
    uint64_t m_qwRetryInterval;
    bool m_bNewCycle;
    bool m_bRegistered;
    bool m_bTimedOut;
    bool m_bEverRegistered;
    DWORD m_eLastNotified;
    CVsString m_cCallID;
    DWORD m_dwExpires;
    uint64_t m_qwLastKeepAlive;
    // When the granted registration runs out (0: none granted yet).
    uint64_t m_qwExpiresAt;
    // The REGISTER with Expires 0 of the shutdown went out.
    bool m_bUnregistering = false;
    // The user interface was last told the account's names do not resolve.
    bool m_bNamesUnresolvedNotified = false;
    // Where the names of the account's proxy (or domain) stand with the
    // resolver.
    CQorSIPNameResolver::EState m_eServerNames = CQorSIPNameResolver::eResolved;
    // Where the name of the account's own outbound proxy stands.
    CQorSIPNameResolver::EState m_eOutboundNames = CQorSIPNameResolver::eResolved;
    // When the resolver would next look those names up again.
    uint64_t m_qwNamesAgainAt = UINT64_MAX;
    // The SIP path (relay or direct, with its addresses) the registrar's
    // binding of this phone was made on, and that binding's Contact; empty
    // while none stands.
    CVsString m_cBoundPath;
    CQorSIPURL m_urlBoundContact;
    // The path the REGISTER under way went out on.
    CVsString m_cAttemptPath;
    // The binding of a path the phone left, removed with the next REGISTER.
    CQorSIPURL m_urlStaleContact;
    // The path moved and no binding on the new one stands yet.
    bool m_bPathMoved = false;
    // The account's subscription to its voice-mail server's message summary.
    struct TMessageSummary {
      CVsString m_cCallID;  // the subscription's call; empty: none
      bool m_bPending = false;  // a SUBSCRIBE waits for its final answer
      bool m_bActive = false;   // a 2xx made the dialog
      bool m_bUnsubscribed = false;
      uint64_t m_qwNextAt = 0;  // when the next SUBSCRIBE goes
      uint64_t m_qwRetryInterval = kFirstSubscribeRetryMs;
      // The one new subscription at once that an end may invite was spent;
      // until a subscription lasts to its renewal, ends wait as refusals do.
      bool m_bRetriedAtOnce = false;
    } m_tMessageSummary;
  };

  CQorSIPProtocol();
  ~CQorSIPProtocol() override;

  // The module hands over its connection server before phase 2.
  void SetConnectionServer(CVsConnectionServer *server);

  // IVsReference
  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  // IVsLifeTime
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT Custom(ELifeTimePhases phase) override;

  // IVsTimerSink
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IVsConnectionSink
  void OnListening(uint32_t id) override;
  void OnConnection(uint32_t) override {}
  void OnAccept(uint32_t, uint32_t, CVsIPAddress, uint32_t) override {}
  void OnDataArrived(uint32_t, uint8_t *data, uint32_t) override { delete[] data; }
  void OnPacketArrivedFrom(uint32_t id, CVsIPAddress sender, uint8_t *data, uint32_t length) override;
  void OnDataSendReady(uint32_t) override {}
  void OnClose(uint32_t id) override;
  void OnAdoptSocket(uint32_t, uint32_t) override {}

  // IQorSIPProtocol, the operations of the component shell, the transport and
  // the NAT handling.
  HRESULT NotifyApplicationClose() override;
  HRESULT NotifySettingsChanged() override;
  HRESULT RequestAllowSIPRegistration() override;
  HRESULT RequestAllowCodec(uint32_t codec, bool allowed) override;
  HRESULT NotifyNATMode(ENATMode mode) override;
  HRESULT RequestDurationUntilForwardToVoiceMail(uint32_t duration) override;
  HRESULT NotifyDoneAudioTuningWizard() override;
  HRESULT NotifyDoneCustomLoginDialog() override;
  HRESULT NotifyReloadSettings() override;
  HRESULT NotifyCorvix(ECorvixConnect state) override;
  HRESULT NotifyCorvixReady(uint32_t address, bool renew) override;
  HRESULT NotifyCorvixSIPPort(uint16_t port) override;
  HRESULT NotifyPacketArrivedFromCorvix(uint32_t address, uint16_t port, unsigned char *data,
                                        uint32_t length) override;
  HRESULT NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;
  HRESULT NotifySelvaneInfo(const char *) override { return S_OK; }
  HRESULT NotifyEngagedSelvane(const char *, _GUID, uint32_t, const char *, const char *) override {
    return S_OK;
  }
  HRESULT NotifyIPAddressChanged() override;

  // --- Lines, calls and SDP ---
  // Line state machine, outgoing and incoming calls, transfers and SDP. The
  // engine's own code calls these; their bodies live with the line code.
  HRESULT RequestCall(uint32_t line, const char *uri, uint32_t account, const char *replaces) override;
  HRESULT RequestLineSelect(uint32_t line) override;
  HRESULT RequestLineHangup(uint32_t line) override;
  HRESULT RequestTransfer(uint32_t line, const char *uri) override;
  HRESULT RequestMonitoredTransfer(uint32_t line, uint32_t otherLine) override;
  HRESULT RequestMute(bool mute) override;
  HRESULT RequestTalkPushed(bool pushed) override;
  HRESULT RequestDigitDialed(uint32_t line, bool digits) override;
  HRESULT RequestDTMF(uint32_t line, ESIPDTMFTones tone, bool playLocally, bool doNotSend) override;
  HRESULT RequestSpeakerVolumeLevel(uint32_t level) override;
  HRESULT RequestMicrophoneVolumeLevel(uint32_t level) override;
  HRESULT RequestSilenceDetectionLevel(uint32_t level) override;
  HRESULT NotifyAudioState(ESIPAudioState state) override;
  HRESULT RequestEnableConferencing(bool enable) override;
  HRESULT RequestDND(bool enable) override;
  HRESULT RequestAutoAnswer(bool enable) override;
  HRESULT RequestAutoConference(bool enable) override;
  HRESULT RequestIgnore(uint32_t line) override;
  HRESULT RequestSendToVoiceMail(uint32_t line) override;
  HRESULT RequestSecureLine(uint32_t line, bool secure) override;
  HRESULT NotifyRTPReady(uint32_t line, uint16_t localPort, uint16_t externalPort) override;
  HRESULT NotifyAudioAdBeginPlayed(uint32_t line) override;

  void ChangeState(TLineInfo *info, ESIPConnectionState state);
  void CleanInfo(TLineInfo *info);
  void DestroyInfo(TLineInfo *info);
  void FixCallState();
  bool IsFocusLineInConference();
  bool IsForwardEnabled(TLineInfo *info);
  bool IsForwardEnabled(DWORD account);
  bool IsForwardToVoiceMailEnabled(TLineInfo *info);
  bool IsForwardToVoiceMailEnabled(DWORD account);
  // Codec flags forced on or off by the dialled number's prefix.
  void ApplyDialPrefixCodecs(TLineInfo *info, const CVsString &user, DWORD account);

  // Transaction events, dispatched by method from NotifyAboutRequest
  // (REGISTER goes to NotifyAboutRegister).
  void NotifyAboutInvite(const CQorSIPRequest *request);
  void NotifyAboutBye(const CQorSIPRequest *request);
  // A received REFER is reported once it was answered 202.
  void NotifyAboutRefer(const CQorSIPRequest *request);
  // The answer to a received REFER: 202 only when the engine will act on it.
  DWORD GetReferAnswer(const CQorSIPRequest *request, bool toTagged);
  void NotifyAboutNotify(const CQorSIPRequest *request);
  void NotifyAboutMessage(const CQorSIPRequest *request);
  // The ring timers of incoming lines: the first half of every tick's
  // SendSIPPacketsNow.
  void CheckRingTimers(uint64_t now);

  void GenerateSDP(CQorSIPMessage &message, DWORD account, const CVsString &callId, bool hold,
                   const CVsIPAddress &peer, CVsString &lastDigest, unsigned long sessionId,
                   unsigned long &version);
  void ParseSDPData(TLineInfo *info, const CVsString &sdp);
  void ShowPeerHold(TLineInfo *info, bool held);
  bool AtLeastTwoCodecsOn(TLineInfo *info);
  // State of the line code that the shell does not need to know (deferred
  // commands); created on first use, freed with the engine.
  std::shared_ptr<void> m_pLinesState;
  // --- end ---

  // Lines and calls (component shell).
  DWORD FindFreeLineID(bool includeHidden);
  bool HasFreeLine();
  bool IsTooBusyForNewCall(DWORD account);
  TLineInfo *GetLineInfo(DWORD line);
  TLineInfo *GetLineFromCallID(const CVsString &callId);
  TLineInfo *GetLineFromRequest(const CQorSIPRequest *request);
  CQorSIPCall *GetCallFromCallID(const CVsString &callId);
  // A new line record with a fresh Call-ID, entered in both line tables.
  TLineInfo *CreateLineInfo(DWORD line);
  // A new call for the Call-ID, entered in the call table; null when the
  // table is full.
  CQorSIPCall *CreateCall(DWORD account, const CVsString &callId);
  // Room for one more call made by a peer's request other than INVITE: at
  // the bound, the oldest such call that is finished goes early (a
  // retransmission to it makes a new call and gets the same answer). False
  // when none is finished.
  bool MakeRoomForOutOfDialogCall();
  CVsString GetDisplayName(DWORD account);
  CVsString GetAuthorizationUsername(DWORD account);
  CVsString GetPassword(DWORD account);
  void CleanAll();

  // Own addresses and destinations.
  CQorContact GetSelfFrom(DWORD account);
  CQorSIPURL GetSelfContact(DWORD account, bool rport, const CVsIPAddress &peer);
  // Where a request goes. `state`, when given, tells whether the name that
  // decides it (the first route, else the remote target) is still being
  // looked up or failed; the address is empty while it is looked up.
  CVsIPAddress GetRequestContactIPAddress(const CQorSIPRequest *request, CQorSIPMessage::EMethod method,
                                          CQorSIPNameResolver::EState *state = nullptr);
  CVsIPAddress GetReplyContactIPAddress(const CQorSIPRequest *request);
  // A dotted address as it stands; names give nothing (a Via's host is
  // never looked up: its "received" says where it came from).
  static CVsIPAddress LiteralAddress(const CVsString &host);
  // A URI's dotted host with its port (5060 when none); empty for a name
  // or a URI with "maddr", which go through the resolver.
  static CVsIPAddress LiteralURLAddress(const CQorSIPURL &url);
  // The first address of a URI the engine sends to, through the resolver
  // ("maddr", dotted host, SRV when no port, A records); empty while the
  // name is looked up and when it failed.
  CQorSIPNameResolver::EState ResolveURL(const CQorSIPURL &url, CVsIPAddress &out, bool retryNow = false);
  // The addresses of a server given as "host[:port]" (an account's proxy,
  // outbound proxy or domain), through the resolver: SRV of `service` when
  // no port is given, else (and then) the host itself.
  CQorSIPNameResolver::EState ResolveServer(const char *service, const CVsString &hostAndPort,
                                            CVsList<CVsIPAddress> &out, bool retryNow = false,
                                            uint64_t *again = nullptr);
  // All the addresses of a URI, the same way.
  CQorSIPNameResolver::EState ResolveTargetURL(const CQorSIPURL &url, CVsList<CVsIPAddress> &out, bool retryNow);
  // Where the account's proxy names stand (resolved for an unknown account).
  CQorSIPNameResolver::EState GetServerNamesState(DWORD account);
  // Where the name of the account's own outbound proxy stands.
  CQorSIPNameResolver::EState GetOutboundNamesState(DWORD account);
  // Lookups handed to the resolver so far.
  uint32_t GetNameLookupsPosted() const { return m_pResolver ? m_pResolver->GetLookupsPosted() : 0; }
  // Times a changed answer was handed to an account (or to the global
  // outbound proxy's list) so far.
  uint32_t GetAddressesHandedOn() const { return m_dwAddressesHandedOn; }
  // Whether the account names an outbound proxy. Without one its outbound
  // list is never asked for: that would look up the domain's SRV records
  // again for every message.
  static bool HasOutboundProxy(const CQorProxyInfo &info) {
    return info.GetOutBoundSIPProxyAsString().GetLength() != 0;
  }
  // Whether the account's own outbound proxy carries its requests in this
  // NAT mode: named, meant for the mode and resolved to an address. When it
  // does not, the global outbound proxy, if any, carries them instead.
  static bool UsesOwnOutboundProxy(CQorProxyInfo &info, int32_t natMode) {
    return HasOutboundProxy(info) && info.GetShouldUseOutboundSIPProxy(natMode);
  }
  // Whether a known (non-empty) address, or one of a list, is the address's
  // host; ports are not compared, as a proxy may send from another port than
  // the one it listens on.
  static bool SameHost(const CVsIPAddress &known, const CVsIPAddress &address) {
    return !known.IsAddressEmpty() && known.GetAddress() == address.GetAddress();
  }
  static bool HostInList(const CVsList<CVsIPAddress> &list, const CVsIPAddress &address);
  // Whether the address (port aside) is one of the account's configured
  // proxies or its outbound proxy. Looks both lists up, proxies first.
  static bool IsAccountProxyAddress(CQorProxyInfo &info, const CVsIPAddress &address);

  // Transport.
  // `direct`: through the SIP socket whatever the NAT mode.
  void SendSIPPacket(const CVsIPAddress &destination, CQorSIPMessage &message, bool direct = false);
  void SendPacket(const CVsIPAddress &destination, BYTE *data, DWORD length, bool direct = false);
  // The datagram being handled came in on the direct socket while SIP goes
  // through the relay.
  bool IsReadingOldPath() const { return m_bReadingOldPath; }
  // `oldPath`: the datagram reached the direct socket while SIP goes through
  // the relay.
  void ParseSIPPacket(const CVsIPAddress &source, const BYTE *data, DWORD length, bool oldPath = false);
  DWORD GetProxyID(const CVsIPAddress &source, const CQorContact &to, const CQorSIPURL &requestURI,
                   bool *byUser = nullptr);
  // Writes the source address into the top Via of a received request as
  // "received", unless its sent-by (blanks aside) already is that address or
  // it has one: the answers go back to where the request really came from.
  // A bare "rport" gets the source port, and "received" then always.
  static void MarkViaReceived(CQorSIPURLList &vias, const CVsIPAddress &source);
  // A request that needs no call: answered from its own values. A 420 lists
  // the option tags in `unsupported`; a 415 names the body type taken.
  void SendStatelessResponse(const CQorSIPMessage &request, const CVsIPAddress &source, DWORD status,
                             const CVsString &unsupported = CVsString());
  // Answers a request that needs an extension the phone lacks (420) or an
  // INVITE whose body it cannot read (415); true when it did.
  bool RefuseUnservable(const CQorSIPMessage &request, const CVsIPAddress &source);
  // What the phone takes: the methods (Allow, also on 405), the body type
  // (Accept) and the extensions (Supported) of an answer to OPTIONS.
  static void SetCapabilities(CQorSIPMessage &response, bool all);
  void AddDiagnostic(const CVsString &text);

  // Registration.
  void AttemptRegistration();
  void GetRegistrationInfo();
  TRegistrationInfo *GetRegistrationInfo(DWORD account);
  CQorProxyInfo *GetProxyInfo(DWORD account, bool strict);
  void NotifyAboutRegister(const CQorSIPRequest *request);
  // When to renew a registration or subscription granted for so long: the
  // earlier of ten seconds before and half-way through, at least a second.
  static uint64_t RefreshIntervalMs(uint64_t grantedMs);

  // Message waiting: an account that names a voice-mail server subscribes
  // to its message summary once it may (registered, or not registering),
  // renews the subscription before it runs out, and ends it at shutdown.
  void SubscribeMessageSummary(TRegistrationInfo *info, uint64_t now);
  void NotifyAboutSubscribe(const CQorSIPRequest *request);
  // A NOTIFY in a subscription of the phone's own: its Subscription-State.
  void NoteSubscriptionState(const CQorSIPRequest *notify);
  // The account whose current subscription is the call of this Call-ID.
  TRegistrationInfo *GetMessageSummaryOwner(const CVsString &callId);
  // Lets the subscription's call go (it is deleted once idle).
  void DropMessageSummary(TRegistrationInfo::TMessageSummary &mwi);

  // Transactions report here (dispatch by method).
  void NotifyAboutRequest(const CQorSIPRequest *request);
  // Digest nonce counts.
  DWORD GetNextNonceCount(const CVsString &nonce);
  // Whether a challenge may be answered: the request went to one of the
  // account's proxies (whatever realm they name).
  bool MayAnswerChallenge(DWORD account, const CVsIPAddress &destination);

  // The tick's last step: every call's transactions, then deletion of the
  // calls that are finished.
  void SendSIPPacketsNow(uint64_t now);

  // Read by the transactions.
  DWORD GetResendMs() const { return m_dwResendMs; }
  DWORD GetTimeOutMs() const { return m_dwTimeOutMs; }
  DWORD GetTimeOutByeMs() const { return m_dwTimeOutByeMs; }
  DWORD GetTimeOutProvisionalMs() const { return m_dwTimeOutProvisionalMs; }
  DWORD GetWaitResendAfterProvisionalMs() const { return m_dwWaitResendAfterProvisionalMs; }
  bool GetUseCompactSIPMessages() const { return m_bUseCompactSIPMessages; }
  bool GetSIPMessagesUseRPort() const { return m_bSIPMessagesUseRPort; }
  ENATMode GetNATMode() const { return m_eNATMode; }
  bool IsShuttingDown() const { return m_bShuttingDown; }
  DWORD GetCallCount() const { return m_mapCalls.GetCount(); }
  const CVsListMap<CVsString, CQorSIPCall *> &GetCalls() const { return m_mapCalls; }

  // Read by the line code's helper functions.
  IQorSIPUI *GetSIPUI() const { return m_pSIPUI; }
  IQorRTPManager *GetRTPManager() const { return m_pRTPManager; }
  IQorAudioManager *GetAudioManager() const { return m_pAudioManager; }
  // The engine's codec flags and order, one per codec (GetCodecCount).
  DWORD GetCodecCount() const { return m_dwCodecCount; }
  const BYTE *GetCodecEnabled() const { return m_pbyCodecEnabled; }
  const DWORD *GetCodecOrder() const { return m_pdwCodecOrder; }
  bool GetDTMFForceSendInBand() const { return m_bDTMFForceSendInBand; }
  const CVsListMap<DWORD, TLineInfo *> &GetLines() const { return m_mapLines; }
  // When the tick next has work (now: at the next 250 ms tick; UINT64_MAX:
  // nothing is due), and the arming of the tick for it.
  uint64_t NextTickDue(uint64_t now);
  void Rearm();
  DWORD GetFocusLine() const { return m_dwFocusLine; }

 private:
  // Peers.
  IQorAudioManager *m_pAudioManager;
  IQorCodecManager *m_pCodecManager;
  IQorHTTPCalls *m_pHTTPCalls;
  IQorSIPUI *m_pSIPUI;
  IQorRTPManager *m_pRTPManager;
  IQorCorvix *m_pCorvix;
  IQorPellam *m_pPellam;

  BYTE *m_pbyCodecEnabled;
  DWORD *m_pdwCodecOrder;
  DWORD m_dwCodecCount;
  DWORD m_dwReregisterMs;
  DWORD m_dwLastRegistration;
  // An account's answer changed its state: the overall state is told at the
  // next tick, which then comes at once.
  bool m_bAccountStateChanged = false;
  bool m_bStopped;
  bool m_bShuttingDown;
  // When the registration step first saw the close (0: not yet).
  uint64_t m_qwCloseSeenAt = 0;
  // The 250 ms tick, which sleeps while nothing is due.
  CVsSleepyTick m_tTick{250};
  // The resolver brought answers the next tick hands to the accounts.
  bool m_bNamesAnswered = false;
  DWORD m_dwConnectionID;
  // The port of the settings; the listen address may hold one of the few
  // after it when that one is taken.
  WORD m_wConfiguredListenPort;
  CQorCheckIPThread *m_pCheckIPThread;
  CVsIPAddress m_tListenAddress;
  CVsIPAddress m_tNATAddress;
  bool m_bListening;
  // The current socket was bound: when it closes its port is opened again.
  bool m_bSocketBound;
  DWORD m_dwFocusLine;
  CQorNonceCounter m_tNonceCounts;
  bool m_bNATModeKnown, m_bNATDiscoveryRequested, m_bRegistrationAllowed;
  uint64_t m_qwNATDiscoveryStarted;
  DWORD m_dwNextClosedLine;
  CQorProxyInfo m_tDefaultProxyInfo;
  CVsListMap<CVsString, TLineInfo *> m_mapLinesByCallID;
  CVsListMap<DWORD, TLineInfo *> m_mapLines;
  CVsListMap<DWORD, TRegistrationInfo *> m_mapRegistrations;
  CVsListMap<CVsString, TRegistrationInfo *> m_mapRegistrationsByCallID;
  CVsListMap<CVsString, CQorSIPCall *> m_mapCalls;
  bool m_bConferencing, m_bAutoConference, m_bDND;
  DWORD m_dwForwardToVoiceMailMs, m_dwStopRingingMs;
  DWORD m_dwTimeOutMs, m_dwTimeOutByeMs, m_dwResendMs, m_dwTimeOutProvisionalMs, m_dwWaitResendAfterProvisionalMs;
  bool m_bAutoAnswer;
  bool m_bReadingOldPath = false;
  // The addresses of the global outbound proxy (hosts:OutBoundSIPProxy).
  CVsList<CVsIPAddress> m_listGlobalOutbound;
  uint32_t m_dwAddressesHandedOn = 0;
  DWORD m_dwAutoAnswerMs;
  DWORD m_dwTotalLines, m_dwTotalLinesIncludingHidden;
  bool m_bUseCompactSIPMessages, m_bUseBasicSDPMessages, m_bDTMFForceSendInBand, m_bSIPMessagesUseRPort,
      m_bSDPUseRemotePreferredCodec, m_bObeyReverseUDPForDirectDialSIP, m_bSendUDPKeepAlive;
  // Requests that open a call for an account that registers are taken only
  // from that account's proxies.
  bool m_bAcceptRequestsOnlyFromProxy;
  bool m_bIncomingCallsStartOnLine1;
  DWORD m_dwKeepAliveMs;
  bool m_bTuningWizardShown, m_bTuningWizardRequested;
  bool m_bCustomLoginConfigured, m_bCustomLoginDone, m_bCustomLoginRequested;
  ENATMode m_eNATMode;
  CVsIPAddress m_tRelayAddress;
  CQorDiscoverExternalPortUsingSTUN m_tSIPPortCheck;
  CVsConnectionServer *m_pConnectionServer;

 private:
  void LoadStaticSettings();
  void LoadSettings();
  void SaveSettings() {}
  void OpenSocket(const CVsIPAddress &address);
  // The listen address of the settings, keeping a port of the range taken
  // in place of a busy configured one while the settings name the same.
  CVsIPAddress ConfiguredListenAddress();
  // The port to try after `port` could not be had: the next of the
  // kListenPorts from the configured one, short of 65536 and of the RTP
  // ports; the configured one again after the last.
  WORD NextListenPort(WORD port) const;
  static const DWORD kListenPorts = 10;
  void RebuildCodecFlags();
  void RegisterAccount(TRegistrationInfo *info, uint64_t now, DWORD &overall, bool &allDone);
  // Where peers reach the phone's SIP now: through the relay or directly,
  // with the addresses its Contact is made of.
  CVsString CurrentSIPPath() const;
  // An account whose binding stands on a path the phone left registers
  // again at once, removing that binding.
  void FollowPathMove(TRegistrationInfo *info, const CVsString &path);
  // Some registrar may still send requests to the path the phone left.
  bool OldPathMayBeInUse() const;
  // Hands the account record the addresses the resolver has for its proxy,
  // domain and outbound proxy (asking it for any it lacks).
  void SupplyAccountAddresses(TRegistrationInfo *info);
  // Keeps the answers for the names a Route or Record-Route may give for a
  // server ready, as a URI naming it is resolved.
  void PrefetchRouteNames(const CVsString &server, uint64_t *again);
  // The tick: started in phase 2 and armed again after every call the
  // engine's thread runs; stopped in phase 5.
  void StartTick();
  void StopTick();
  uint64_t NextRegistrationDue(uint64_t now);
  uint64_t AccountDue(TRegistrationInfo *info, uint64_t now);
  // The id with which the resolver's wake-up reaches NotifyTimeEvent.
  static const uint32_t kResolverWakeId = 0xFFFFFFF0u;
  std::unique_ptr<CQorSIPNameResolver> m_pResolver;
  // IQorStunDatagramSink
  void WriteTo(uint32_t connectionId, const CVsIPAddress &to, unsigned char *datagram, uint32_t size) override;
};

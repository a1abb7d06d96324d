// The RTP manager component: per call line a pair of UDP ports (RTP and the
// RTCP port above it) through the connection server, or relayed ports; the
// port to advertise told to the SIP engine; encoded frames out through the
// line's jitter buffer and arriving packets, from the negotiated peer only,
// through it to the codec manager's decoder. Everything runs on the
// component's own queue thread.
#pragma once

#include "interfaces/vsdeclare.h"
#include "foundation/vslist.h"
#include "media/rtp/qorjitterbuffer.h"
#include "nat/qorstundiscover.h"
#include "net/vsconnection.h"
#include "net/vsipaddress.h"

#include <cstdint>
#include <deque>
#include <vector>

class CQorRTPManager : public CVsLifeTime,
                       public IVsTimerSink,
                       public IQorRTTPJitterBufferSink,
                       public IVsConnectionSink,
                       public IQorRTPManager {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorRTPManager, IVsReference)
  VS_DECLARE_INTERFACE(CQorRTPManager, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorRTPManager, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorRTPManager, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorRTPManager, IQorRTPManager)

 public:
  // Packets in sequence with one SSRC from one source before RTP locks onto
  // it (a new source) or onto it as the source in use (the negotiated one).
  static constexpr uint32_t kLatchPackets = 5;
  // How long a new source's run must have lasted before it is taken: the
  // negotiated address is preferred, and a burst (or what a stranger sent
  // while the call rang, read at once) proves nothing.
  static constexpr uint32_t kLatchSpanMs = 120;
  // Reports from a new RTCP port, naming the accepted sender, before it latches.
  static constexpr uint32_t kLatchReports = 2;
  // A NAT that rebinds moves the peer's stream to a new port: taken once the
  // old port has been silent this long and the new one has carried the
  // stream in sequence for half of it (a burst proves nothing).
  static constexpr uint32_t kRebindQuietMs = 160;
  // Packets the stream may have lost while it moved.
  static constexpr uint32_t kRebindMaxGap = 3000;
  // Failed binds of one line in a row before it gives up.
  static constexpr uint32_t kMaxBindRetries = 20;
  // RTP kept while our call waits for its answer to be taken in: 200 ms,
  // what the speaker's fill takes in without trimming the start again.
  static constexpr size_t kMaxEarlyPackets = 10;
  static constexpr uint32_t kBindRetryDelayMs = 50;
  static constexpr uint32_t kTickMs = 60;
  static constexpr uint32_t kEventTickMs = 20;
  // How long the frame tick stays armed after the last held packet or event
  // while a line exists: media arrives one packet a frame, and setting the
  // time-out again for each costs the timer thread a wake-up.
  static constexpr uint32_t kEventTickLingerMs = 1000;

  struct TLineInfo {
    virtual ~TLineInfo();

    CQorRTPManager *owner = nullptr;
    uint32_t line = 0;
    IQorSIPProtocol::ESIPConnectionState state = IQorSIPProtocol::ESIPConnectionState(0);
    CVsIPAddress peerRTP;
    CVsIPAddress peerRTCP;
    uint32_t rtpId = 0;
    uint32_t rtcpId = 0;
    bool rtpListening = false;
    bool rtcpListening = false;
    bool pairConfirmed = false;
    uint16_t localPort = 0;
    uint16_t externalPort = 0;
    bool relayRequested = false;
    uint16_t relayPort = 0;
    CQorDiscoverExternalPortUsingSTUN stun;
    CQorRTTPJitterBuffer *jitterBuffer = nullptr;

    // Source checks. Until media flows from the source in use, another
    // source (address and port) may replace it after packets that belong to
    // one stream; once it flows, the source is fixed until the next
    // negotiated address, except that the stream it carries may move to a
    // new port of the same address when the old one falls silent (a NAT
    // rebinding). The peer may start new streams (SSRCs) from its source.
    bool rtpLatched = false;
    bool rtpHeardInUse = false;
    uint64_t rtpLastInUseTick = 0;  // when the source in use was last heard
    uint32_t rtpCandidateAddress = 0;
    uint16_t rtpCandidatePort = 0;
    uint32_t rtpCandidateSSRC = 0;
    uint32_t rtpCandidateSeq = 0;
    uint32_t rtpCandidateCount = 0;
    uint64_t rtpCandidateSince = 0;  // arrival of the run's first packet
    bool rtcpLatched = false;
    uint16_t rtcpCandidatePort = 0;
    uint32_t rtcpCandidateCount = 0;

    // The answering peer may send before its answer has been taken in:
    // what came meanwhile, with its source, is taken once media flows, so
    // the call's audio starts at the peer's first packet. A decoder that
    // keeps history (GSM) would otherwise start in the middle of a sound
    // and play it far too quiet until the next pause.
    struct TEarlyPacket {
      uint32_t address;
      uint16_t port;
      std::vector<unsigned char> bytes;
    };
    std::deque<TEarlyPacket> earlyRTP;

    // When media last came from the peer (or was last expected to start).
    uint64_t lastMediaTick = 0;
    bool mediaTimedOut = false;

    // A socket closed while the line wanted it: reopened from the tick.
    uint64_t retryDue = 0;
    uint32_t retries = 0;
  };

  CQorRTPManager();
  ~CQorRTPManager() override;

  // The connection server the sockets go through; when none is set, phase 2
  // takes the module's.
  void SetConnectionServer(CVsConnectionServer *server) { m_pServer = server; }

  // Reference counting and lifetime.
  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;

  // IQorRTPManager
  HRESULT StartRTP(uint32_t line) override;
  HRESULT StopRTP(uint32_t line) override;
  HRESULT SetState(uint32_t line, IQorSIPProtocol::ESIPConnectionState state) override;
  HRESULT NotifyLineHungUp(uint32_t line) override;
  HRESULT RequestDTMF(uint32_t line, IQorSIPProtocol::ESIPDTMFTones tone) override;
  HRESULT NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload, uint32_t length,
                        bool marker) override;
  HRESULT NotifyPayloadNumber(uint32_t line, uint32_t peerPayload, uint32_t codec, uint32_t ownPayload) override;
  HRESULT NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t codec) override;
  HRESULT NotifyPeerRTPPort(uint32_t line, CVsIPAddress peer) override;
  HRESULT SetSecurityKey(uint32_t line, const char *key) override;
  HRESULT NotifyReloadSettings() override;
  HRESULT NotifyNATMode(IQorSIPProtocol::ENATMode mode) override;
  HRESULT NotifyUseHalvik(bool use) override;
  HRESULT NotifyCorvixRTPPorts(uint32_t line, uint16_t port) override;
  HRESULT NotifyPacketArrivedFromCorvix(uint16_t relayPort, uint32_t line, uint32_t address, uint16_t port,
                                        unsigned char *data, uint32_t length) override;
  HRESULT NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;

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

  // IQorRTTPJitterBufferSink
  void NotifyPayload(uint32_t line, uint32_t internal, uint32_t timestamp, unsigned char *data,
                     uint32_t length) override;
  void SendRTPPacket(uint32_t line, unsigned char *data, uint32_t length) override;
  void SendRTCPPacket(uint32_t line, unsigned char *data, uint32_t length) override;
  void NotifySelvaneAudioMode(uint32_t line, uint32_t mode) override;
  uint32_t GetEncryptionAlgorithm() override { return m_nEncryptionAlgorithm; }

  // For tests: the line record (null when none). Only on the component's thread.
  TLineInfo *FindLine(uint32_t line) const;

  CQorRTPManager(const CQorRTPManager &) = delete;
  CQorRTPManager &operator=(const CQorRTPManager &) = delete;

 private:
  // Sends STUN requests from a line's RTP socket.
  class CStunSink : public IQorStunDatagramSink {
   public:
    explicit CStunSink(CQorRTPManager *owner) : m_pOwner(owner) {}
    void WriteTo(uint32_t connectionId, const CVsIPAddress &to, unsigned char *datagram, uint32_t size) override;

   private:
    CQorRTPManager *m_pOwner;
  };

  void Init();
  void ReadSettings();
  void Tick(uint64_t now);
  void TickEvents(uint64_t now);
  void UpdateEventTimer();
  void UpdateTickTimer();
  TLineInfo *MakeLine(uint32_t line);
  TLineInfo *LineOfConnection(uint32_t id) const;
  void DestroyLine(TLineInfo *info);
  void ForgetConnection(uint32_t id);
  void ReopenAfterClose(TLineInfo *info);
  void SendReady(TLineInfo *info);
  bool UsesRelay() const;
  // Whether an RTP packet from this source may go on; may latch the peer port.
  bool AcceptRTPSource(TLineInfo *info, uint32_t address, uint16_t port, const unsigned char *data,
                       uint32_t length);
  // A packet of the stream in use from another port of the latched address:
  // whether the stream has moved there (and the peer port with it).
  bool FollowRebinding(TLineInfo *info, uint32_t address, uint16_t port, const unsigned char *data, uint64_t now);
  void MovePeer(TLineInfo *info, uint32_t address, uint16_t port);
  void ResetSourceChecks(TLineInfo *info);
  // Hands what came from the negotiated source before media flowed to the
  // jitter buffer, through the source checks.
  void TakeEarlyRTP(TLineInfo *info);
  // Ends a call whose peer has sent nothing for the configured time.
  void CheckMediaTimeout(TLineInfo *info, uint64_t now);
  bool AcceptRTCPSource(TLineInfo *info, const CVsIPAddress &source, const unsigned char *data, uint32_t length);
  void ReleasePeers();

  bool m_bStopping = false;
  IQorAudioManager *m_pAudio = nullptr;
  IQorCodecManager *m_pCodec = nullptr;
  IQorSIPProtocol *m_pSIP = nullptr;
  IQorCorvix *m_pCorvix = nullptr;
  IQorSIPUI *m_pUI = nullptr;
  CVsConnectionServer *m_pServer = nullptr;
  bool m_bStarted = false;  // phase 2 has run: lines may be ticked
  uint32_t m_nTimer = 0;
  uint32_t m_nEventTimer = 0;
  uint64_t m_nEventTickWantedAt = 0;  // when a line last needed the frame tick
  CVsListMap<uint32_t, TLineInfo *> m_lines;
  CVsListMap<uint32_t, TLineInfo *> m_connections;
  IQorSIPProtocol::ENATMode m_eNATMode = IQorSIPProtocol::ENATMode(0);
  bool m_bHalvik = false;
  bool m_bObeyReverse = true;
  bool m_bSendRTCP = true;
  uint32_t m_nEncryptionAlgorithm = 5;
  uint32_t m_nMediaTimeoutMs = 30000;  // 0: calls are never ended for silence
  CStunSink m_stunSink{this};
};

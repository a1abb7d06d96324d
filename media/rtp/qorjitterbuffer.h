// The per-line RTP engine: voice frames, telephone events and keep-alives out as
// RTP packets; arriving RTP packets parsed, put back into sequence order and
// handed on at their playout time, which follows the measured jitter; and the
// counters the reception reports are built from.
// It never touches a socket: every packet goes to its sink.
#pragma once

#include "interfaces/vsinterfaces.h"
#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "portability/syscalls.h"
#include "portability/win32types.h"

#include <array>
#include <cstdint>

// Fractions of a second in 2^-32 s units for each whole millisecond.
struct MsToNtp {
  static const std::array<uint32_t, 1000> translate;
};

// A 64-bit NTP timestamp: seconds since 1900-01-01 and the fraction.
struct NtpLongFixed {
  uint32_t seconds = 0;
  uint32_t fraction = 0;

  NtpLongFixed() {}
  // Calendar time; the seconds wrap in 2036 as on the wire.
  explicit NtpLongFixed(const SYSTEMTIME &time);
  void ConvertToSYSTEMTIME(SYSTEMTIME &time) const;
};

// Implemented by the RTP manager. Every buffer handed over is a fresh
// new[]-allocated array whose ownership passes to the sink.
class IQorRTTPJitterBufferSink {
 public:
  virtual void NotifyPayload(uint32_t line, uint32_t internal, uint32_t timestamp, unsigned char *data,
                             uint32_t length) = 0;
  virtual void SendRTPPacket(uint32_t line, unsigned char *data, uint32_t length) = 0;
  virtual void SendRTCPPacket(uint32_t line, unsigned char *data, uint32_t length) = 0;
  virtual void NotifySelvaneAudioMode(uint32_t line, uint32_t mode) = 0;
  virtual uint32_t GetEncryptionAlgorithm() = 0;

 protected:
  ~IQorRTTPJitterBufferSink() = default;
};

class CQorRTTPJitterBuffer {
 public:
  // One packet held until its playout time.
  struct TJitterData {
    uint64_t arrival = 0;
    bool marker = false;
    uint32_t sequence = 0;
    uint32_t timestamp = 0;
    int64_t media = 0;  // the timestamp unwrapped, in media clock units
    uint32_t internal = 0;
    unsigned char *payload = nullptr;
    uint32_t length = 0;
  };

  struct TStatistics {
    uint32_t packetsReceived;   // valid packets of the current sender, duplicates included
    uint32_t packetsSent;
    uint32_t packetsLost;       // gaps skipped at delivery
    uint32_t packetsLate;       // arrived after their place had been delivered
    uint32_t octetsSent;
    uint32_t highestReceivedTimestamp;
    uint32_t highestEncoderTimestamp;
    uint32_t highestReceivedSequence;  // extended: cycle count in the upper 16 bits
    uint32_t lastDeliveredSequence;    // extended; valid while delivered is set
    bool delivered;
    uint32_t sendSequence;
    uint32_t jitter;            // interarrival jitter in timestamp units, times 16
    uint32_t sourceResets;      // a new sender, or the sender restarted its numbering
    uint64_t lastSendTick;
    uint64_t lastSenderReportTick;
  };

  // Sequence state of the current sender, after RFC 3550 appendix A.1.
  struct TSource {
    bool valid;
    uint32_t maxSeq;
    uint32_t cycles;  // count of wraps, shifted left 16
    uint32_t baseSeq;
    uint32_t badSeq;
    uint32_t expectedPrior;
    uint32_t receivedPrior;
    uint32_t transit;
    bool haveTransit;
  };

  // The send type that marks an internal number as not sent, and the
  // keep-alive payload type that turns keep-alives off.
  static constexpr uint32_t kNone = 4294967295u;
  // Internal number of telephone events.
  static constexpr uint32_t kTelephoneEvent = 101;
  // Packets of a new sender in sequence before it replaces the current one.
  static constexpr uint32_t kMinSequential = 2;
  static constexpr uint32_t kMaxDropout = 3000;
  static constexpr uint32_t kMaxMisorder = 100;
  // Held packets beyond this many push the oldest out at once.
  static constexpr uint32_t kMaxHeld = 64;
  // The playout depth never exceeds this (ms): later audio is no conversation.
  static constexpr uint32_t kMaxDepthMs = 500;
  // Arrival delays remembered for the depth: about ten seconds of 20 ms packets.
  static constexpr uint32_t kDelayWindow = 512;
  // The newest of them, about 2.5 s: once that many are known, the depth
  // keeps little more than the slowest of them needed.
  static constexpr uint32_t kRecentWindow = 128;
  // Telephone events waiting behind the one being sent.
  static constexpr uint32_t kMaxQueuedEvents = 32;

  CQorRTTPJitterBuffer();
  virtual ~CQorRTTPJitterBuffer();

  void Init(uint32_t line, IQorRTTPJitterBufferSink *sink);
  void Destroy();
  void ConnectionStart();
  void ConnectionStop();
  void Tick(uint64_t now);
  void SendEncodedData(uint32_t internal, uint32_t timestamp, const unsigned char *data, uint32_t length,
                       bool marker);
  // Queues one telephone event; its first packet goes out at once, the rest
  // from TickEvents one frame apart.
  void RequestDTMF(IQorSIPProtocol::ESIPDTMFTones tone);
  // Sends the event packets that are due by now and hands on the held
  // packets whose playout time has come.
  void TickEvents(uint64_t now);
  bool HasPendingEvent() const { return m_event.active; }
  // True while event packets or held packets wait: the owner then calls
  // TickEvents every frame, so packets leave close to their playout time.
  bool NeedsFrameTick() const { return m_event.active || !m_held.IsEmpty(); }
  bool SupportsOutOfBandDTMF() const;
  void SendBogusKeepAliveMessage();
  void NotifyRTPPacket(const unsigned char *data, uint32_t length);
  // The same with the arrival tick given (replays and tests).
  void NotifyRTPPacketAt(const unsigned char *data, uint32_t length, uint64_t now);
  void NotifyRTCPPacket(const unsigned char *data, uint32_t length);
  // Sends a report compound: the reports and the source description.
  void SendRTCPNow(uint64_t now);
  // A zero-filled array of length + extra + 1 bytes holding the sender report
  // (no report block) followed by the receiver report (one block about the
  // current sender, none before one is known); the caller owns it. Both
  // outputs stay empty on failure.
  void CreateReportPacket(unsigned char *&buffer, uint32_t &length, uint32_t extra);
  void SetSecurityKey(const CVsString &key);
  void NotifyPayloadNumber(uint32_t sendType, uint32_t internal, uint32_t receiveType);
  void ReportSelvaneAudioMode(uint32_t mode);

  // The internal number of the codec the line sends with (kNone while unknown).
  void SetSendCodec(uint32_t internal) { m_nSendCodec = internal; }
  // The random name the source description carries, drawn once per line record.
  const char *GetCName() const { return m_szCName; }
  // The RTP manager may lengthen the keep-alive interval of a running line.
  void SetKeepAliveInterval(uint32_t milliseconds) { m_nKeepAliveInterval = milliseconds; }

  const TStatistics &GetStatistics() const { return m_stats; }
  uint32_t GetOwnSSRC() const { return m_nOwnSSRC; }
  uint32_t GetRemoteSSRC() const { return m_nRemoteSSRC; }
  uint32_t GetTimestampOffset() const { return m_nTimestampOffset; }
  uint32_t GetHeldCount() const { return m_held.GetCount(); }
  // How long the buffer holds a packet that took the quickest path (ms).
  uint32_t GetDepthMs() const;
  // The held packet that arrived first (0 when none).
  uint64_t GetOldestHeldArrival() const;
  const TSource &GetSource() const { return m_source; }
  bool IsRunning() const { return m_bRunning; }
  const CVsString &GetSecurityKey() const { return m_key; }

  CQorRTTPJitterBuffer(const CQorRTTPJitterBuffer &) = delete;
  CQorRTTPJitterBuffer &operator=(const CQorRTTPJitterBuffer &) = delete;

 private:
  struct TEvent {
    bool active;
    uint32_t tone;
    uint32_t payloadType;
    uint32_t frame;
    uint32_t total;
    uint32_t start;
    uint32_t duration;
    uint32_t sent;
    uint32_t endCopies;  // end packets still to send
    bool first;
    uint64_t due;
  };

  void FreeJitterData();
  void TickJitterData(uint64_t now);
  bool IsHeld(uint32_t sequence) const;
  // Into the held list in sequence order.
  void Hold(TJitterData *d);
  // The packet's delay through the network and the sender, in media clock
  // units, noted for the depth; false for a packet whose timestamp jumped.
  bool NoteTransit(int64_t media, uint64_t now);
  // The packet is later than any depth, or due beyond the deepest one: its
  // sender's timestamps jumped, or a stall held it.
  bool IsJump(int64_t media, uint64_t now) const;
  void AdaptDepth(bool spurtStart, uint64_t now);
  void GrowFor(int64_t transit);
  bool IsDue(const TJitterData *d, uint64_t now) const;
  void ReleaseHead();
  int64_t Unwrap(uint32_t timestamp);
  void ResetPlayout();
  void Deliver(uint32_t internal, uint32_t timestamp, const unsigned char *payload, uint32_t length);
  uint32_t EventFrame() const;
  uint32_t EventStartTimestamp(uint64_t now) const;
  void StartEvent(uint32_t tone, uint64_t now, uint32_t start);
  bool SendEventPacket();
  void ResetSource(uint32_t ssrc, uint32_t seq);
  // Updates the sequence state; false when the packet is to be dropped. ext
  // gets the packet's extended sequence number.
  bool UpdateSequence(uint32_t seq, uint32_t &ext);
  static void WriteHeader(unsigned char *p, bool marker, uint32_t payloadType, uint32_t sequence,
                          uint32_t timestamp, uint32_t ssrc);

  IQorRTTPJitterBufferSink *m_pSink = nullptr;
  CVsString m_key;
  uint32_t m_nSelvaneAudioMode = 0;
  uint32_t m_nLine = 0;
  bool m_bRunning = false;
  uint32_t m_nOwnSSRC = 0;
  uint32_t m_nRemoteSSRC = 0;
  uint32_t m_nTimestampOffset = 0;
  TStatistics m_stats{};
  uint32_t m_nSendCodec = kNone;
  char m_szCName[24] = {};
  TSource m_source{};
  uint32_t m_nCandidateSSRC = 0;
  uint32_t m_nCandidateSeq = 0;
  uint32_t m_nCandidateCount = 0;
  TEvent m_event{};
  uint32_t m_aQueuedEvents[kMaxQueuedEvents] = {};
  uint32_t m_nQueuedEvents = 0;
  // After an event the next voice timestamp may not fall before its end.
  bool m_bTimestampFloor = false;
  uint32_t m_nTimestampFloor = 0;
  // The media clock: the timestamp on the wire at a tick.
  uint32_t m_nClockTimestamp = 0;
  uint64_t m_nClockTick = 0;
  bool m_bEventSent = false;
  uint32_t m_nLastEventEnd = 0;
  uint32_t m_nHoldTime = 80;
  // Playout: a packet is due when now (in media clock units) reaches its
  // unwrapped timestamp plus the offset. The offset is the transit that all
  // but the slowest few recent packets stayed within.
  bool m_bPlayout = false;
  int64_t m_nOffset = 0;
  uint32_t m_nLastTimestamp = 0;
  int64_t m_nLastMedia = 0;
  // The previous packet's arrival tick and unwrapped timestamp.
  uint64_t m_nLastArrival = 0;
  int64_t m_nLastArrivalMedia = 0;
  int64_t m_aTransit[kDelayWindow] = {};
  uint32_t m_nTransitCount = 0;
  uint32_t m_nTransitNext = 0;
  // When the depth was last adapted (0: not since the stream began).
  uint64_t m_nShrinkTick = 0;
  // The depth carried over to a new sender or a resynchronised stream.
  int64_t m_nKeptDepth = 0;
  // A timestamp jump is believed once the next packet confirms it.
  bool m_bJumpPending = false;
  int64_t m_nJumpTransit = 0;
  // Bit i: the sequence number i below the last delivered one was delivered.
  uint64_t m_nDeliveredMask = 0;
  bool m_bKeepAlive = true;
  uint32_t m_nKeepAliveInterval = 10000;
  uint32_t m_nKeepAlivePayloadType = 13;
  CVsList<TJitterData *> m_held;
  CVsListMap<uint32_t, uint32_t> m_receiveMap;
  CVsListMap<uint32_t, uint32_t> m_sendMap;
};

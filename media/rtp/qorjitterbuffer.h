// The per-line RTP engine: voice frames, telephone events and keep-alives out as
// RTP packets; arriving RTP packets parsed, put back into sequence order with a
// short hold and handed on; and the counters the reception reports are built from.
// It never touches a socket: every packet goes to its sink.
#pragma once

#include "app/interfaces/vsinterfaces.h"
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
  // One packet held until its predecessors arrive.
  struct TJitterData {
    uint64_t arrival = 0;
    bool marker = false;
    uint32_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t internal = 0;
    unsigned char *payload = nullptr;
    uint32_t length = 0;
  };

  struct TStatistics {
    uint32_t packetsReceived;
    uint32_t packetsSent;
    uint32_t packetsLost;
    uint32_t octetsSent;
    uint32_t highestReceivedTimestamp;
    uint32_t highestEncoderTimestamp;
    uint32_t highestReceivedSequence;
    uint32_t lastDeliveredSequence;
    uint32_t sendSequence;
    uint32_t lastReceivedTimestamp;
    uint32_t lastTimestampDifference;
    uint64_t lastArrivalTick;
    uint64_t lastArrivalDifference;
    uint32_t jitter;
    uint64_t lastSendTick;
    uint64_t lastSenderReportTick;
    uint64_t lastSourceDescriptionTick;
    uint32_t lateCount;
  };

  // The send type that marks an internal number as not sent, and the
  // keep-alive payload type that turns keep-alives off.
  static constexpr uint32_t kNone = 4294967295u;
  // Internal number of telephone events.
  static constexpr uint32_t kTelephoneEvent = 101;

  CQorRTTPJitterBuffer();
  virtual ~CQorRTTPJitterBuffer();

  void Init(uint32_t line, IQorRTTPJitterBufferSink *sink);
  void Destroy();
  void ConnectionStart();
  void ConnectionStop();
  void Tick(uint64_t now);
  void SendEncodedData(uint32_t internal, uint32_t timestamp, const unsigned char *data, uint32_t length,
                       bool marker);
  void RequestDTMF(IQorSIPProtocol::ESIPDTMFTones tone);
  bool SupportsOutOfBandDTMF() const;
  void SendBogusKeepAliveMessage();
  void NotifyRTPPacket(const unsigned char *data, uint32_t length);
  void NotifyRTCPPacket(const unsigned char *data, uint32_t length);
  void SendRTCPNow(uint64_t now);
  // A zero-filled array of 84 + extra + 1 bytes holding the 84-byte sender and
  // receiver report; the caller owns it. Both outputs stay empty on failure.
  void CreateReportPacket(unsigned char *&buffer, uint32_t &length, uint32_t extra);
  void SendRTCPCNameNow(uint64_t now);
  void SetSecurityKey(const CVsString &key);
  void NotifyPayloadNumber(uint32_t sendType, uint32_t internal, uint32_t receiveType);
  void ReportSelvaneAudioMode(uint32_t mode);

  // The internal number of the codec the line sends with (kNone while unknown).
  void SetSendCodec(uint32_t internal) { m_nSendCodec = internal; }
  // The local IPv4 address (host byte order) the source description names; the
  // RTP manager hands in the module's address.
  void SetLocalAddress(uint32_t address) { m_nLocalAddress = address; }
  // The RTP manager may lengthen the keep-alive interval of a running line.
  void SetKeepAliveInterval(uint32_t milliseconds) { m_nKeepAliveInterval = milliseconds; }

  const TStatistics &GetStatistics() const { return m_stats; }
  uint32_t GetOwnSSRC() const { return m_nOwnSSRC; }
  uint32_t GetRemoteSSRC() const { return m_nRemoteSSRC; }
  uint32_t GetTimestampOffset() const { return m_nTimestampOffset; }
  uint32_t GetHeldCount() const { return m_held.GetCount(); }
  bool IsRunning() const { return m_bRunning; }
  const CVsString &GetSecurityKey() const { return m_key; }

  CQorRTTPJitterBuffer(const CQorRTTPJitterBuffer &) = delete;
  CQorRTTPJitterBuffer &operator=(const CQorRTTPJitterBuffer &) = delete;

 private:
  void FreeJitterData();
  void TickJitterData(uint64_t now);
  void Deliver(uint32_t internal, uint32_t timestamp, const unsigned char *payload, uint32_t length);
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
  uint32_t m_nLocalAddress = 0;
  uint32_t m_nHoldTime = 80;
  bool m_bKeepAlive = true;
  uint32_t m_nKeepAliveInterval = 10000;
  uint32_t m_nKeepAlivePayloadType = 13;
  CVsList<TJitterData *> m_held;
  CVsListMap<uint32_t, uint32_t> m_receiveMap;
  CVsListMap<uint32_t, uint32_t> m_sendMap;
};

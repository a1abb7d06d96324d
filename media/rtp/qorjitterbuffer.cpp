#include "media/rtp/qorjitterbuffer.h"

#include "settings/qorcodectable.h"
#include "settings/qorsettings.h"
#include "foundation/vsbyteorder.h"
#include "foundation/vssystem.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kHeaderLength = 12;
constexpr uint32_t kEventLength = 16;
constexpr uint32_t kKeepAliveLength = 17;
constexpr uint32_t kDefaultFrame = 160;

unsigned char *Copy(const unsigned char *data, uint32_t length) {
  unsigned char *p = new (std::nothrow) unsigned char[length ? length : 1];
  if (p && length)
    std::memcpy(p, data, length);
  return p;
}

constexpr std::array<uint32_t, 1000> MakeMsToNtp() {
  std::array<uint32_t, 1000> t{};
  for (uint32_t i = 0; i < 1000; ++i)
    t[i] = static_cast<uint32_t>(((uint64_t(i) << 32) + 500) / 1000);
  return t;
}

constexpr uint32_t kSenderReportLength = 28;
constexpr uint32_t kReportBlockLength = 24;
constexpr uint32_t kSequenceModulo = 1u << 16;
// Every codec the phone speaks runs an 8 kHz RTP clock.
constexpr uint32_t kClockPerMs = 8;
// A packet later than this past its playout time, or due further ahead than
// the deepest playout, shows the sender's timestamps jumping, not the network.
constexpr int64_t kLateJumpUnits = 1000 * kClockPerMs;
// Two packets after a jump whose transits agree this closely confirm it.
constexpr int64_t kJumpAgreeUnits = 200 * kClockPerMs;
// The depth lets one recent packet in this many come too late.
constexpr uint32_t kLateShare = 60;
// A packet too late to play raises the depth by at most this much at once.
constexpr int64_t kLateStepUnits = 10 * kClockPerMs;
// In calm the depth shrinks by this much per packet (media clock units):
// 1/8 ms a frame, about 6 ms a second, too little to hear.
constexpr int64_t kShrinkUnits = 1;
// Depth that the last few seconds of arrivals did not need goes faster, at
// most one part in kShrinkShare of the time that passes (a pause in
// arrivals counts for no more than kShrinkSpanMs): the playout sheds it
// where the audio is quiet, and half a second of it is gone in seconds.
constexpr int64_t kShrinkShare = 10;
constexpr uint64_t kShrinkSpanMs = 100;
// When even the slowest recent arrival needed this much less than the
// older ones, their jitter has passed: the target is that arrival's delay
// and this much.
constexpr int64_t kRecentSlackUnits = 20 * kClockPerMs;
// Otherwise depth that late packets added, or a stream's late first packet
// set, is kept up to this much above the slowest recent arrival.
constexpr int64_t kGrownSlackUnits = 40 * kClockPerMs;

// RFC 4648 base64 of 12 bytes: 16 characters.
void Base64(const unsigned char *in, size_t n, char *out) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i + 2 < n; i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    out[o++] = kDigits[(v >> 6) & 63];
    out[o++] = kDigits[v & 63];
  }
  out[o] = 0;
}

}  // namespace

const std::array<uint32_t, 1000> MsToNtp::translate = MakeMsToNtp();

NtpLongFixed::NtpLongFixed(const SYSTEMTIME &time) {
  uint32_t y = time.wYear;
  uint32_t m = time.wMonth;
  uint32_t k;
  if (m < 3) {
    y -= 1;
    k = m + 9;
  } else {
    k = m - 3;
  }
  uint32_t days = time.wDay + (146097u * (y / 100)) / 4 + (1461u * (y % 100)) / 4 + (153u * k + 2) / 5 - 693902u;
  seconds = ((days * 24u + time.wHour) * 60u + time.wMinute) * 60u + time.wSecond;
  fraction = MsToNtp::translate[time.wMilliseconds < 1000 ? time.wMilliseconds : 999];
}

void NtpLongFixed::ConvertToSYSTEMTIME(SYSTEMTIME &time) const {
  uint64_t v = ((uint64_t(seconds) << 32) | fraction) + 2147483u;
  uint32_t secs = static_cast<uint32_t>(v >> 32);
  uint32_t frac = static_cast<uint32_t>(v);
  uint32_t days = secs / 86400;
  uint32_t rest = secs % 86400;
  time.wHour = static_cast<WORD>(rest / 3600);
  time.wMinute = static_cast<WORD>(rest / 60 % 60);
  time.wSecond = static_cast<WORD>(rest % 60);
  time.wDayOfWeek = static_cast<WORD>((days + 2415022u) % 7);
  // Inverse of the day count: days from 0000-03-01.
  uint32_t n = days + 693902u - 1;
  uint32_t c = (4 * n + 3) / 146097;
  n -= 146097 * c / 4;
  uint32_t yy = (4 * n + 3) / 1461;
  n -= 1461 * yy / 4;
  uint32_t k = (5 * n + 2) / 153;
  uint32_t d = n - (153 * k + 2) / 5 + 1;
  uint32_t y = 100 * c + yy;
  uint32_t m = k < 10 ? k + 3 : k - 9;
  if (m < 3)
    y += 1;
  time.wYear = static_cast<WORD>(y);
  time.wMonth = static_cast<WORD>(m);
  time.wDay = static_cast<WORD>(d);
  time.wMilliseconds = static_cast<WORD>((uint64_t(frac) * 1000) >> 32);
}

CQorRTTPJitterBuffer::CQorRTTPJitterBuffer() {}

CQorRTTPJitterBuffer::~CQorRTTPJitterBuffer() { FreeJitterData(); }

void CQorRTTPJitterBuffer::Init(uint32_t line, IQorRTTPJitterBufferSink *sink) {
  m_nLine = line;
  m_pSink = sink;
  m_bRunning = false;
  m_nOwnSSRC = 0;
  m_nRemoteSSRC = 0;
  m_nTimestampOffset = 0;
  m_stats = TStatistics{};
  m_source = TSource{};
  m_event = TEvent{};
  m_nQueuedEvents = 0;
  m_nHoldTime = QorGetIniDWORD("settings:HoldInJitterBufferInMilliseconds", 80);
  // Before any jitter is measured the stream starts with the hold time as its
  // depth.
  m_nKeptDepth = int64_t(std::min(m_nHoldTime, kMaxDepthMs)) * kClockPerMs;
  ResetPlayout();
  m_bKeepAlive = QorGetIniDWORD("settings:SendRTPKeepAliveMessages", 1) != 0;
  m_nKeepAliveInterval = QorGetIniDWORD("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000);
  m_nKeepAlivePayloadType = QorGetIniDWORD("settings:RTPKeepAliveBogusPayloadType", 13);
  m_nSendCodec = kNone;
  // A random name per call (RFC 7022) instead of one that tells the peer our
  // address.
  unsigned char r[12];
  VsRandom(r, sizeof r);
  Base64(r, sizeof r, m_szCName);
}

void CQorRTTPJitterBuffer::Destroy() { FreeJitterData(); }

void CQorRTTPJitterBuffer::FreeJitterData() {
  while (!m_held.IsEmpty()) {
    TJitterData *d = m_held.GetHead();
    m_held.RemoveHead();
    delete[] d->payload;
    delete d;
  }
}

uint64_t CQorRTTPJitterBuffer::GetOldestHeldArrival() const {
  uint64_t oldest = 0;
  for (TVsStrick_VS_POS pos = m_held.GetHeadPosition(); pos;) {
    const TJitterData *d = m_held.GetNext(pos);
    if (oldest == 0 || d->arrival < oldest)
      oldest = d->arrival;
  }
  return oldest;
}

void CQorRTTPJitterBuffer::ConnectionStart() {
  ConnectionStop();
  m_bRunning = true;
  m_stats.lastSendTick = VsGetClockTick();
  // SSRC, first sequence number and first timestamp all random, so that a
  // stream cannot be guessed or mistaken for the previous one.
  unsigned char r[10];
  VsRandom(r, sizeof r);
  m_nOwnSSRC = VsGetBE32(r);
  m_stats.sendSequence = VsGetBE16(r + 4);
  m_nTimestampOffset = VsGetBE32(r + 6);
  m_nClockTimestamp = m_nTimestampOffset;
  m_nClockTick = m_stats.lastSendTick;
}

void CQorRTTPJitterBuffer::ConnectionStop() {
  m_bRunning = false;
  m_nOwnSSRC = 0;
  m_nRemoteSSRC = 0;
  m_nTimestampOffset = 0;
  m_stats = TStatistics{};
  m_source = TSource{};
  m_nCandidateSSRC = 0;
  m_nCandidateSeq = 0;
  m_nCandidateCount = 0;
  m_event = TEvent{};
  m_nQueuedEvents = 0;
  m_bTimestampFloor = false;
  m_bEventSent = false;
  m_nLastEventEnd = 0;
  m_nClockTimestamp = 0;
  m_nClockTick = 0;
  m_nKeptDepth = int64_t(std::min(m_nHoldTime, kMaxDepthMs)) * kClockPerMs;
  ResetPlayout();
  FreeJitterData();
}

// A new stream: its timeline is learnt again, the depth is kept.
void CQorRTTPJitterBuffer::ResetPlayout() {
  m_bPlayout = false;
  m_nOffset = 0;
  m_nLastTimestamp = 0;
  m_nLastMedia = 0;
  m_nLastArrival = 0;
  m_nLastArrivalMedia = 0;
  m_nTransitCount = 0;
  m_nTransitNext = 0;
  m_nShrinkTick = 0;
  m_bJumpPending = false;
  m_nJumpTransit = 0;
  m_nDeliveredMask = 0;
}

uint32_t CQorRTTPJitterBuffer::GetDepthMs() const {
  if (!m_bPlayout || m_nTransitCount == 0)
    return static_cast<uint32_t>(m_nKeptDepth / kClockPerMs);
  const int64_t quickest = *std::min_element(m_aTransit, m_aTransit + m_nTransitCount);
  const int64_t depth = m_nOffset - quickest;
  return depth > 0 ? static_cast<uint32_t>((depth + kClockPerMs / 2) / kClockPerMs) : 0;
}

void CQorRTTPJitterBuffer::WriteHeader(unsigned char *p, bool marker, uint32_t payloadType, uint32_t sequence,
                                       uint32_t timestamp, uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  VsPutBE16(p + 2, sequence & 0xFFFF);
  VsPutBE32(p + 4, timestamp);
  VsPutBE32(p + 8, ssrc);
}

void CQorRTTPJitterBuffer::SendEncodedData(uint32_t internal, uint32_t timestamp, const unsigned char *data,
                                           uint32_t length, bool marker) {
  uint32_t payloadType = kNone;
  if (!m_sendMap.Lookup(internal, payloadType) || payloadType == kNone)
    return;
  if (!m_pSink || m_nOwnSSRC == 0 || !data || length == 0 || length > 0xFFFFFFFFu - kHeaderLength)
    return;
  // Voice pauses while a telephone event is on the wire.
  if (m_event.active)
    return;
  if (m_bTimestampFloor) {
    // The first voice after an event starts no earlier than the event's end.
    const uint32_t at = timestamp + m_nTimestampOffset;
    if (static_cast<int32_t>(at - m_nTimestampFloor) < 0)
      m_nTimestampOffset += m_nTimestampFloor - at;
    m_bTimestampFloor = false;
  }
  unsigned char *p = new (std::nothrow) unsigned char[length + kHeaderLength];
  if (!p)
    return;
  WriteHeader(p, marker, payloadType, ++m_stats.sendSequence, timestamp + m_nTimestampOffset, m_nOwnSSRC);
  std::memcpy(p + kHeaderLength, data, length);
  m_stats.lastSendTick = VsGetClockTick();
  m_nClockTimestamp = timestamp + m_nTimestampOffset;
  m_nClockTick = m_stats.lastSendTick;
  m_pSink->SendRTPPacket(m_nLine, p, length + kHeaderLength);
  m_stats.packetsSent += 1;
  m_stats.octetsSent += length;
  if (timestamp > m_stats.highestEncoderTimestamp)
    m_stats.highestEncoderTimestamp = timestamp;
}

void CQorRTTPJitterBuffer::RequestDTMF(IQorSIPProtocol::ESIPDTMFTones tone) {
  if (!m_pSink || m_nOwnSSRC == 0)
    return;
  uint32_t payloadType = kNone;
  if (!m_sendMap.Lookup(kTelephoneEvent, payloadType) || payloadType == kNone)
    return;
  if (m_event.active) {
    if (m_nQueuedEvents < kMaxQueuedEvents)
      m_aQueuedEvents[m_nQueuedEvents++] = static_cast<uint32_t>(tone);
    return;
  }
  const uint64_t now = VsGetClockTick();
  StartEvent(static_cast<uint32_t>(tone), now, EventStartTimestamp(now));
}

uint32_t CQorRTTPJitterBuffer::EventFrame() const {
  uint32_t frame = kDefaultFrame;
  if (m_nSendCodec != kNone) {
    CQorCodecTable table;
    DWORD codec = table.GetCodecNumberFromInternalMagicNumber(m_nSendCodec);
    if (codec != CQorCodecTable::kAbsent)
      frame = table.GetCodecDTMFSamplesPerFrame(codec);
    if (frame == 0)
      frame = kDefaultFrame;
  }
  return frame;
}

// An event begins now on the media clock: the last voice packet's timestamp
// moved on by the whole frames since it left (none leave in a silence), and
// never before the end of the previous event, so that every event has its
// own timestamp.
uint32_t CQorRTTPJitterBuffer::EventStartTimestamp(uint64_t now) const {
  const uint32_t frame = EventFrame();
  const uint64_t elapsed = now > m_nClockTick ? now - m_nClockTick : 0;
  uint32_t start = m_nClockTimestamp + static_cast<uint32_t>(elapsed * kClockPerMs / frame) * frame;
  if (m_bEventSent && static_cast<int32_t>(start - m_nLastEventEnd) < 0)
    start = m_nLastEventEnd;
  return start;
}

void CQorRTTPJitterBuffer::StartEvent(uint32_t tone, uint64_t now, uint32_t start) {
  uint32_t payloadType = kNone;
  if (!m_sendMap.Lookup(kTelephoneEvent, payloadType) || payloadType == kNone)
    return;
  const uint32_t frame = EventFrame();
  TEvent &e = m_event;
  e = TEvent{};
  e.active = true;
  e.tone = tone;
  e.payloadType = payloadType;
  e.frame = frame;
  e.total = QorGetIniDWORD("settings:DTMFToneLengthInSamples", 800);
  if (e.total == 0)
    e.total = 1;
  e.start = start;
  e.duration = frame;
  e.sent = 0;
  e.endCopies = 3;
  e.first = true;
  e.due = now;
  TickEvents(now);
}

// One packet of the running event; false when the event is over.
bool CQorRTTPJitterBuffer::SendEventPacket() {
  TEvent &e = m_event;
  const uint64_t next = uint64_t(e.sent) + e.frame;
  const bool end = next >= e.total;
  unsigned char *p = new (std::nothrow) unsigned char[kEventLength];
  if (!p)
    return false;
  WriteHeader(p, e.first, e.payloadType, ++m_stats.sendSequence, e.start, m_nOwnSSRC);
  e.first = false;
  p[12] = static_cast<unsigned char>(e.tone);
  p[13] = end ? 0x8A : 0x0A;
  // The duration field is 16 bits; a longer event keeps its largest value.
  VsPutBE16(p + 14, e.duration > 0xFFFF ? 0xFFFF : e.duration);
  m_stats.lastSendTick = VsGetClockTick();
  m_pSink->SendRTPPacket(m_nLine, p, kEventLength);
  if (end)
    return --e.endCopies > 0;
  e.duration += e.frame;
  e.sent = static_cast<uint32_t>(next);
  return true;
}

void CQorRTTPJitterBuffer::TickEvents(uint64_t now) {
  if (m_pSink && m_bRunning)
    TickJitterData(now);
  if (!m_pSink || m_nOwnSSRC == 0)
    return;
  while (m_event.active && now >= m_event.due) {
    const uint32_t frameMs = m_event.frame / kClockPerMs ? m_event.frame / kClockPerMs : 1;
    if (SendEventPacket()) {
      m_event.due += frameMs;
      continue;
    }
    // Voice resumes after the event's last sample.
    m_bTimestampFloor = true;
    m_nTimestampFloor = m_event.start + m_event.duration;
    m_bEventSent = true;
    m_nLastEventEnd = m_nTimestampFloor;
    const uint64_t due = m_event.due + frameMs;
    m_event = TEvent{};
    if (m_nQueuedEvents > 0) {
      const uint32_t tone = m_aQueuedEvents[0];
      std::memmove(m_aQueuedEvents, m_aQueuedEvents + 1, (m_nQueuedEvents - 1) * sizeof m_aQueuedEvents[0]);
      m_nQueuedEvents -= 1;
      // The next event starts where this one ended, one frame later.
      StartEvent(tone, due, m_nTimestampFloor);
      return;
    }
  }
}

bool CQorRTTPJitterBuffer::SupportsOutOfBandDTMF() const {
  uint32_t v = 0;
  return m_sendMap.Lookup(kTelephoneEvent, v);
}

void CQorRTTPJitterBuffer::SendBogusKeepAliveMessage() {
  if (m_nKeepAlivePayloadType == kNone || !m_pSink)
    return;
  unsigned char *p = new (std::nothrow) unsigned char[kKeepAliveLength];
  if (!p)
    return;
  WriteHeader(p, false, m_nKeepAlivePayloadType, ++m_stats.sendSequence, 0, 0);
  std::memcpy(p + kHeaderLength, "rlrwh", 5);
  m_stats.lastSendTick = VsGetClockTick();
  m_pSink->SendRTPPacket(m_nLine, p, kKeepAliveLength);
}

void CQorRTTPJitterBuffer::Deliver(uint32_t internal, uint32_t timestamp, const unsigned char *payload,
                                   uint32_t length) {
  unsigned char *copy = Copy(payload, length);
  if (copy)
    m_pSink->NotifyPayload(m_nLine, internal, timestamp, copy, length);
}

void CQorRTTPJitterBuffer::ResetSource(uint32_t ssrc, uint32_t seq) {
  if (m_bPlayout)
    m_nKeptDepth = int64_t(GetDepthMs()) * kClockPerMs;
  ResetPlayout();
  FreeJitterData();
  m_nRemoteSSRC = ssrc;
  m_source = TSource{};
  m_source.valid = true;
  m_source.baseSeq = seq;
  m_source.maxSeq = seq;
  m_source.badSeq = kSequenceModulo + 1;
  m_stats.packetsReceived = 0;
  m_stats.packetsLost = 0;
  m_stats.packetsLate = 0;
  m_stats.jitter = 0;
  m_stats.delivered = false;
  m_stats.lastDeliveredSequence = 0;
  m_stats.highestReceivedSequence = seq;
  m_stats.sourceResets += 1;
}

bool CQorRTTPJitterBuffer::UpdateSequence(uint32_t seq, uint32_t &ext) {
  TSource &s = m_source;
  const uint32_t udelta = (seq - s.maxSeq) & 0xFFFF;
  if (udelta < kMaxDropout) {
    // In order, with a permissible gap.
    if (seq < s.maxSeq)
      s.cycles += kSequenceModulo;
    s.maxSeq = seq;
    ext = s.cycles + seq;
  } else if (udelta <= kSequenceModulo - kMaxMisorder) {
    // A very large jump: taken as a restart of the sender's numbering only
    // when the next packet follows it.
    if (seq == s.badSeq) {
      ResetSource(m_nRemoteSSRC, seq);
      ext = seq;
    } else {
      s.badSeq = (seq + 1) & 0xFFFF;
      return false;
    }
  } else {
    // Duplicate or out of order, slightly behind.
    const uint32_t back = kSequenceModulo - udelta;
    const uint32_t max = s.cycles + s.maxSeq;
    if (back > max - s.baseSeq)
      return false;  // from before the stream began
    ext = max - back;
  }
  m_stats.packetsReceived += 1;
  m_stats.highestReceivedSequence = s.cycles + s.maxSeq;
  return true;
}

void CQorRTTPJitterBuffer::NotifyRTPPacket(const unsigned char *data, uint32_t length) {
  NotifyRTPPacketAt(data, length, VsGetClockTick());
}

void CQorRTTPJitterBuffer::NotifyRTPPacketAt(const unsigned char *data, uint32_t length, uint64_t now) {
  if (!m_pSink || !m_bRunning || !data)
    return;
  uint32_t len = length;
  if (len < kHeaderLength || (data[0] >> 6) != 2)
    return;
  if (data[0] & 0x20) {
    uint32_t pad = data[len - 1];
    if (pad > len)
      return;
    len -= pad;
  }
  const uint32_t cc = data[0] & 0x0F;
  if (len < kHeaderLength + 4 * cc)
    return;
  uint32_t start = kHeaderLength + 4 * cc;
  if (data[0] & 0x10) {
    if (len < 16 + 4 * cc)
      return;
    const uint32_t w = VsGetBE16(data + start + 2);
    if (len < 16 + 4 * (cc + w))
      return;
    start += 4 + 4 * w;
  }
  if (len <= start)
    return;
  const uint32_t payloadLength = len - start;
  const uint32_t payloadType = data[1] & 0x7F;
  const bool marker = (data[1] & 0x80) != 0;
  uint32_t internal = 0;
  if (!m_receiveMap.Lookup(payloadType, internal))
    return;
  const uint32_t sequence = VsGetBE16(data + 2);
  const uint32_t timestamp = VsGetBE32(data + 4);
  const uint32_t ssrc = VsGetBE32(data + 8);
  const unsigned char *payload = data + start;
  TStatistics &s = m_stats;

  if (!m_source.valid || ssrc != m_nRemoteSSRC) {
    // The first sender is taken at once; another replaces it only after a
    // few packets in sequence, so a stray packet cannot reset playout.
    if (m_source.valid) {
      if (ssrc == m_nCandidateSSRC && sequence == ((m_nCandidateSeq + 1) & 0xFFFF))
        m_nCandidateCount += 1;
      else
        m_nCandidateCount = 1;
      m_nCandidateSSRC = ssrc;
      m_nCandidateSeq = sequence;
      if (m_nCandidateCount < kMinSequential)
        return;
    }
    m_nCandidateCount = 0;
    ResetSource(ssrc, sequence);
  }
  uint32_t ext = 0;
  if (!UpdateSequence(sequence, ext))
    return;
  if (ext == s.highestReceivedSequence)
    s.highestReceivedTimestamp = timestamp;

  // Interarrival jitter, RFC 3550 appendix A.8, in timestamp units.
  const uint32_t arrival = static_cast<uint32_t>(now * kClockPerMs);
  const uint32_t transit = arrival - timestamp;
  if (m_source.haveTransit) {
    int32_t d = static_cast<int32_t>(transit - m_source.transit);
    const uint32_t ad = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    s.jitter += ad - ((s.jitter + 8) >> 4);
  }
  m_source.transit = transit;
  m_source.haveTransit = true;

  const int64_t media = Unwrap(timestamp);
  // A packet that arrives with the one before it and follows it in the
  // stream waited behind it (a stall on the path or in this program): its
  // lateness is the earlier one's, so it neither teaches the depth nor
  // confirms a jump. Otherwise one stall's burst would hold the depth at its
  // ceiling for a minute.
  const bool follower = m_bPlayout && m_nLastArrival != 0 && now <= m_nLastArrival + 1 && media > m_nLastArrivalMedia;
  m_nLastArrival = now;
  m_nLastArrivalMedia = media;
  if (s.delivered && ext <= s.lastDeliveredSequence) {
    const uint32_t back = s.lastDeliveredSequence - ext;
    if (back < 64 && (m_nDeliveredMask >> back) & 1)
      return;  // a copy of one already played
    // Late: its place has gone. The depth grows at once so that the next
    // packets as slow as this one are in time.
    s.packetsLate += 1;
    if (!follower && NoteTransit(media, now)) {
      AdaptDepth(false, now);
      GrowFor(int64_t(now) * kClockPerMs - media);
    }
    return;
  }
  if (IsHeld(ext))
    return;
  const bool calm = m_held.IsEmpty();
  const bool steady = follower ? !IsJump(media, now) : NoteTransit(media, now);
  TJitterData *d = new (std::nothrow) TJitterData;
  if (!d)
    return;
  d->payload = Copy(payload, payloadLength);
  if (!d->payload) {
    delete d;
    return;
  }
  d->arrival = now;
  d->marker = marker;
  d->sequence = ext;
  d->timestamp = timestamp;
  // A packet whose timestamp jumped and is not yet confirmed plays in its
  // turn as if it had come on time.
  d->media = steady ? media : int64_t(now) * kClockPerMs - m_nOffset;
  d->internal = internal & 0xFF;
  d->length = payloadLength;
  // Placed only now: a jump confirmed above releases every held packet.
  Hold(d);
  if (steady) {
    // A talk spurt that starts with nothing waiting may take the new depth
    // at once: the silence before it absorbs the change.
    AdaptDepth(marker && calm, now);
  }
  TickJitterData(now);
}

bool CQorRTTPJitterBuffer::IsHeld(uint32_t sequence) const {
  for (TVsStrick_VS_POS pos = m_held.GetHeadPosition(); pos;) {
    const uint32_t held = m_held.GetNext(pos)->sequence;
    if (held >= sequence)
      return held == sequence;
  }
  return false;
}

void CQorRTTPJitterBuffer::Hold(TJitterData *d) {
  TVsStrick_VS_POS pos = m_held.GetHeadPosition();
  while (pos && m_held.GetAt(pos)->sequence < d->sequence)
    m_held.GetNext(pos);
  if (pos)
    m_held.InsertBefore(pos, d);
  else
    m_held.AddTail(d);
}

int64_t CQorRTTPJitterBuffer::Unwrap(uint32_t timestamp) {
  const int64_t media = m_nLastMedia + static_cast<int32_t>(timestamp - m_nLastTimestamp);
  if (!m_bPlayout || media > m_nLastMedia) {
    m_nLastMedia = m_bPlayout ? media : int64_t(timestamp);
    m_nLastTimestamp = timestamp;
    return m_nLastMedia;
  }
  return media;
}

bool CQorRTTPJitterBuffer::IsJump(int64_t media, uint64_t now) const {
  const int64_t jump = int64_t(now) * kClockPerMs - media - m_nOffset;
  return jump > kLateJumpUnits || jump < -int64_t(CQorRTTPJitterBuffer::kMaxDepthMs) * kClockPerMs;
}

bool CQorRTTPJitterBuffer::NoteTransit(int64_t media, uint64_t now) {
  const int64_t transit = int64_t(now) * kClockPerMs - media;
  auto remember = [this](int64_t t) {
    m_aTransit[m_nTransitNext] = t;
    m_nTransitNext = (m_nTransitNext + 1) % kDelayWindow;
    if (m_nTransitCount < kDelayWindow)
      m_nTransitCount += 1;
  };
  if (!m_bPlayout) {
    m_bPlayout = true;
    m_nOffset = transit + m_nKeptDepth;
    remember(transit);
    return true;
  }
  if (IsJump(media, now)) {
    const int64_t agree = transit - m_nJumpTransit;
    if (!m_bJumpPending || agree > kJumpAgreeUnits || agree < -kJumpAgreeUnits) {
      m_bJumpPending = true;
      m_nJumpTransit = transit;
      return false;
    }
    // Confirmed: what waits from before the jump goes now, and the stream
    // starts again on the new timeline with the depth it had.
    m_nKeptDepth = int64_t(GetDepthMs()) * kClockPerMs;
    while (!m_held.IsEmpty())
      ReleaseHead();
    m_nTransitCount = 0;
    m_nTransitNext = 0;
    m_nOffset = transit + m_nKeptDepth;
  }
  m_bJumpPending = false;
  remember(transit);
  return true;
}

// The depth that lets at most one recent packet in kLateShare come late:
// grown at once; shrunk at the start of a talk spurt, or else slowly, and
// faster where the last few seconds of arrivals did not need it. So jitter
// that has passed (a busy spell of this machine, a stream's late first
// packet) costs seconds, not minutes.
void CQorRTTPJitterBuffer::AdaptDepth(bool spurtStart, uint64_t now) {
  if (m_nTransitCount == 0)
    return;
  int64_t sorted[kDelayWindow];
  std::copy(m_aTransit, m_aTransit + m_nTransitCount, sorted);
  const uint32_t late = m_nTransitCount / kLateShare;
  int64_t *nth = sorted + (m_nTransitCount - 1 - late);
  std::nth_element(sorted, nth, sorted + m_nTransitCount);
  const int64_t quickest = *std::min_element(sorted, sorted + m_nTransitCount);
  int64_t target = std::min(*nth, quickest + int64_t(kMaxDepthMs) * kClockPerMs);
  // Depth above this goes faster; not while few arrivals tell little.
  int64_t fastAbove = INT64_MAX;
  if (m_nTransitCount >= kRecentWindow) {
    int64_t slowest = m_aTransit[(m_nTransitNext + kDelayWindow - 1) % kDelayWindow];
    for (uint32_t i = 1; i < kRecentWindow; ++i)
      slowest = std::max(slowest, m_aTransit[(m_nTransitNext + kDelayWindow - 1 - i) % kDelayWindow]);
    if (slowest + kRecentSlackUnits < target)
      target = fastAbove = slowest + kRecentSlackUnits;
    else
      fastAbove = std::max(target, slowest) + kGrownSlackUnits;
  }
  const uint64_t span = m_nShrinkTick != 0 && now > m_nShrinkTick ? std::min(now - m_nShrinkTick, kShrinkSpanMs) : 0;
  m_nShrinkTick = now;
  if (target > m_nOffset || spurtStart) {
    m_nOffset = target;
    return;
  }
  int64_t shrink = kShrinkUnits;
  if (m_nOffset > fastAbove)
    shrink = std::max(shrink, std::min(int64_t(span) * kClockPerMs / kShrinkShare, m_nOffset - fastAbove));
  m_nOffset = std::max(target, m_nOffset - shrink);
}

// A packet came after its place had gone: the depth grows toward it at once,
// by a step, so one stray packet costs little and a run of them is soon in
// time.
void CQorRTTPJitterBuffer::GrowFor(int64_t transit) {
  const int64_t quickest = *std::min_element(m_aTransit, m_aTransit + m_nTransitCount);
  const int64_t ceiling = quickest + int64_t(kMaxDepthMs) * kClockPerMs;
  const int64_t grown = m_nOffset + std::min<int64_t>(transit - m_nOffset, kLateStepUnits);
  m_nOffset = std::max(m_nOffset, std::min(grown, ceiling));
}

bool CQorRTTPJitterBuffer::IsDue(const TJitterData *d, uint64_t now) const {
  return int64_t(now) * kClockPerMs >= d->media + m_nOffset;
}

void CQorRTTPJitterBuffer::ReleaseHead() {
  TJitterData *d = m_held.GetHead();
  m_held.RemoveHead();
  TStatistics &s = m_stats;
  Deliver(d->internal, d->timestamp, d->payload, d->length);
  if (s.delivered) {
    const uint32_t step = d->sequence - s.lastDeliveredSequence;
    s.packetsLost += step - 1;
    m_nDeliveredMask = step < 64 ? (m_nDeliveredMask << step) | 1 : 1;
  } else {
    m_nDeliveredMask = 1;
  }
  s.delivered = true;
  s.lastDeliveredSequence = d->sequence;
  delete[] d->payload;
  delete d;
}

// Held packets leave in sequence order at their playout time; a missing one
// is given up when the packet after it is due.
void CQorRTTPJitterBuffer::TickJitterData(uint64_t now) {
  TStatistics &s = m_stats;
  while (!m_held.IsEmpty()) {
    TJitterData *d = m_held.GetHead();
    if (s.delivered && d->sequence <= s.lastDeliveredSequence) {
      // Its place has gone; the delivered position never moves back.
      m_held.RemoveHead();
      s.packetsLate += 1;
      delete[] d->payload;
      delete d;
      continue;
    }
    if (!IsDue(d, now) && m_held.GetCount() <= kMaxHeld)
      break;
    ReleaseHead();
  }
}

void CQorRTTPJitterBuffer::Tick(uint64_t now) {
  if (!m_pSink || !m_bRunning)
    return;
  TickJitterData(now);
  if (m_nOwnSSRC == 0)
    return;
  TickEvents(now);
  // A keep-alive payload type of all ones means no keep-alives at all, so it
  // must not take the reports' turn either.
  if (m_bKeepAlive && m_nKeepAlivePayloadType != kNone && now > m_stats.lastSendTick + m_nKeepAliveInterval) {
    SendBogusKeepAliveMessage();
    return;
  }
  if (now > m_stats.lastSenderReportTick + 5000) {
    m_stats.lastSenderReportTick = now;
    SendRTCPNow(now);
  }
}

void CQorRTTPJitterBuffer::NotifyRTCPPacket(const unsigned char *, uint32_t) {}

void CQorRTTPJitterBuffer::CreateReportPacket(unsigned char *&buffer, uint32_t &length, uint32_t extra) {
  buffer = nullptr;
  length = 0;
  const bool block = m_source.valid;
  const uint32_t total = kSenderReportLength + 8 + (block ? kReportBlockLength : 0);
  unsigned char *p = new (std::nothrow) unsigned char[total + 1 + extra]();
  if (!p)
    return;
  SYSTEMTIME st;
  GetSystemTime(&st);
  const NtpLongFixed now(st);
  const TStatistics &s = m_stats;
  // Sender report: our own sending only; a report block about ourselves would
  // tell the peer nonsense.
  p[0] = 0x80;
  p[1] = 200;
  VsPutBE16(p + 2, kSenderReportLength / 4 - 1);
  VsPutBE32(p + 4, m_nOwnSSRC);
  VsPutBE32(p + 8, now.seconds);
  VsPutBE32(p + 12, now.fraction);
  VsPutBE32(p + 16, m_nTimestampOffset + s.highestEncoderTimestamp);
  VsPutBE32(p + 20, s.packetsSent);
  VsPutBE32(p + 24, s.octetsSent);
  unsigned char *r = p + kSenderReportLength;
  r[0] = block ? 0x81 : 0x80;
  r[1] = 201;
  VsPutBE16(r + 2, (8 + (block ? kReportBlockLength : 0)) / 4 - 1);
  VsPutBE32(r + 4, m_nOwnSSRC);
  if (block) {
    // RFC 3550 appendix A.3: loss from the extended sequence numbers, the
    // fraction over the interval since the last report.
    TSource &src = m_source;
    const uint32_t extendedMax = src.cycles + src.maxSeq;
    const uint32_t expected = extendedMax - src.baseSeq + 1;
    int64_t lost = int64_t(expected) - int64_t(s.packetsReceived);
    if (lost > 0x7FFFFF)
      lost = 0x7FFFFF;
    if (lost < -0x800000)
      lost = -0x800000;
    const uint32_t expectedInterval = expected - src.expectedPrior;
    const uint32_t receivedInterval = s.packetsReceived - src.receivedPrior;
    src.expectedPrior = expected;
    src.receivedPrior = s.packetsReceived;
    const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
    uint32_t fraction = 0;
    if (expectedInterval != 0 && lostInterval > 0)
      fraction = static_cast<uint32_t>((uint64_t(lostInterval) << 8) / expectedInterval);
    unsigned char *b = r + 8;
    VsPutBE32(b, m_nRemoteSSRC);
    b[4] = static_cast<unsigned char>(fraction > 255 ? 255 : fraction);
    const uint32_t lost24 = static_cast<uint32_t>(lost) & 0xFFFFFF;
    b[5] = static_cast<unsigned char>(lost24 >> 16);
    VsPutBE16(b + 6, lost24 & 0xFFFF);
    VsPutBE32(b + 8, extendedMax);
    VsPutBE32(b + 12, s.jitter >> 4);
    // Received reports are not read, so there is no last report to refer to.
    VsPutBE32(b + 16, 0);
    VsPutBE32(b + 20, 0);
  }
  buffer = p;
  length = total;
}

// Every compound packet carries the source description (RFC 3550 6.1).
void CQorRTTPJitterBuffer::SendRTCPNow(uint64_t) {
  if (!m_pSink)
    return;
  const uint32_t textLength = static_cast<uint32_t>(std::strlen(m_szCName));
  // 1 to 4 zero bytes after the text, to a multiple of 4.
  const uint32_t size = 8 + 4 * ((textLength + 3 + 3) / 4);
  unsigned char *p = nullptr;
  uint32_t length = 0;
  CreateReportPacket(p, length, size);
  if (!p)
    return;
  unsigned char *d = p + length;
  d[0] = 0x81;
  d[1] = 202;
  VsPutBE16(d + 2, size / 4 - 1);
  VsPutBE32(d + 4, m_nOwnSSRC);
  d[8] = 1;
  d[9] = static_cast<unsigned char>(textLength);
  std::memcpy(d + 10, m_szCName, textLength);  // the zero padding is already there
  m_pSink->SendRTCPPacket(m_nLine, p, length + size);
}

void CQorRTTPJitterBuffer::SetSecurityKey(const CVsString &key) { m_key = key; }

void CQorRTTPJitterBuffer::NotifyPayloadNumber(uint32_t sendType, uint32_t internal, uint32_t receiveType) {
  m_receiveMap.SetAt(receiveType, internal);
  m_sendMap.SetAt(internal, sendType);
}

void CQorRTTPJitterBuffer::ReportSelvaneAudioMode(uint32_t mode) {
  if (mode == m_nSelvaneAudioMode)
    return;
  if (m_pSink)
    m_pSink->NotifySelvaneAudioMode(m_nLine, mode);
  m_nSelvaneAudioMode = mode;
}

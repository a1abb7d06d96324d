#include "media/rtp/qorjitterbuffer.h"

#include "app/qorcodectable.h"
#include "app/qorsettings.h"
#include "foundation/vssystem.h"
#include "portability/sync.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kHeaderLength = 12;
constexpr uint32_t kEventLength = 16;
constexpr uint32_t kKeepAliveLength = 17;
constexpr uint32_t kDefaultFrame = 160;

void Put16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void Put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t Get16(const unsigned char *p) { return (uint32_t(p[0]) << 8) | p[1]; }

uint32_t Get32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

template <typename T>
T AbsDiff(T a, T b) {
  return a > b ? a - b : b - a;
}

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

constexpr uint32_t kReportLength = 84;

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
  m_nHoldTime = QorGetIniDWORD("settings:HoldInJitterBufferInMilliseconds", 80);
  m_bKeepAlive = QorGetIniDWORD("settings:SendRTPKeepAliveMessages", 1) != 0;
  m_nKeepAliveInterval = QorGetIniDWORD("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000);
  m_nKeepAlivePayloadType = QorGetIniDWORD("settings:RTPKeepAliveBogusPayloadType", 13);
  m_nSendCodec = kNone;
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

void CQorRTTPJitterBuffer::ConnectionStart() {
  ConnectionStop();
  m_bRunning = true;
  m_stats.lastSendTick = VsGetClockTick();
  unsigned char r[4];
  VsRandom(r, sizeof r);
  m_nOwnSSRC = Get32(r);
}

void CQorRTTPJitterBuffer::ConnectionStop() {
  m_bRunning = false;
  m_nOwnSSRC = 0;
  m_nRemoteSSRC = 0;
  m_nTimestampOffset = 0;
  m_stats = TStatistics{};
  FreeJitterData();
}

void CQorRTTPJitterBuffer::WriteHeader(unsigned char *p, bool marker, uint32_t payloadType, uint32_t sequence,
                                       uint32_t timestamp, uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  Put16(p + 2, sequence & 0xFFFF);
  Put32(p + 4, timestamp);
  Put32(p + 8, ssrc);
}

void CQorRTTPJitterBuffer::SendEncodedData(uint32_t internal, uint32_t timestamp, const unsigned char *data,
                                           uint32_t length, bool marker) {
  uint32_t payloadType = kNone;
  if (!m_sendMap.Lookup(internal, payloadType) || payloadType == kNone)
    return;
  if (!m_pSink || m_nOwnSSRC == 0 || !data || length == 0 || length > 0xFFFFFFFFu - kHeaderLength)
    return;
  unsigned char *p = new (std::nothrow) unsigned char[length + kHeaderLength];
  if (!p)
    return;
  WriteHeader(p, marker, payloadType, ++m_stats.sendSequence, timestamp + m_nTimestampOffset, m_nOwnSSRC);
  std::memcpy(p + kHeaderLength, data, length);
  m_stats.lastSendTick = VsGetClockTick();
  m_pSink->SendRTPPacket(m_nLine, p, length + kHeaderLength);
  m_stats.packetsSent += 1;
  m_stats.octetsSent += length;
  if (timestamp > m_stats.highestEncoderTimestamp)
    m_stats.highestEncoderTimestamp = timestamp;
}

void CQorRTTPJitterBuffer::RequestDTMF(IQorSIPProtocol::ESIPDTMFTones tone) {
  if (!m_pSink || m_nOwnSSRC == 0)
    return;
  uint32_t total = QorGetIniDWORD("settings:DTMFToneLengthInSamples", 800);
  uint32_t payloadType = kNone;
  if (!m_sendMap.Lookup(kTelephoneEvent, payloadType) || payloadType == kNone)
    return;
  uint32_t frame = kDefaultFrame;
  if (m_nSendCodec != kNone) {
    CQorCodecTable table;
    DWORD codec = table.GetCodecNumberFromInternalMagicNumber(m_nSendCodec);
    if (codec != CQorCodecTable::kAbsent)
      frame = table.GetCodecDTMFSamplesPerFrame(codec);
    if (frame == 0)
      frame = kDefaultFrame;
  }
  const uint32_t start = m_nTimestampOffset + m_stats.highestEncoderTimestamp;
  uint32_t duration = frame;
  uint32_t sent = 0;
  while (sent < total) {
    const bool first = sent == 0;
    // 64 bits so a length near the top of the range cannot wrap into a
    // never-ending event.
    const uint64_t next = uint64_t(sent) + frame;
    const bool end = next >= total;
    if (!end)
      m_nTimestampOffset += frame;
    const uint32_t copies = end ? 3 : 1;
    for (uint32_t i = 0; i < copies; ++i) {
      Sleep(frame / 24);
      unsigned char *p = new (std::nothrow) unsigned char[kEventLength];
      if (!p)
        return;
      WriteHeader(p, first && i == 0, payloadType, ++m_stats.sendSequence, start, m_nOwnSSRC);
      p[12] = static_cast<unsigned char>(tone);
      p[13] = end ? 0x8A : 0x0A;
      Put16(p + 14, duration & 0xFFFF);
      m_stats.lastSendTick = VsGetClockTick();
      m_pSink->SendRTPPacket(m_nLine, p, kEventLength);
    }
    if (end)
      break;
    duration += frame;
    sent = static_cast<uint32_t>(next);
  }
  Sleep(10);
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

void CQorRTTPJitterBuffer::NotifyRTPPacket(const unsigned char *data, uint32_t length) {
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
    const uint32_t w = Get16(data + start + 2);
    if (len < 16 + 4 * (cc + w))
      return;
    start += 4 + 4 * w;
  }
  const uint32_t payloadLength = len - start;
  if (payloadLength == 0)
    return;
  const uint32_t payloadType = data[1] & 0x7F;
  const bool marker = (data[1] & 0x80) != 0;
  uint32_t internal = 0;
  if (!m_receiveMap.Lookup(payloadType, internal))
    return;
  const uint32_t sequence = Get16(data + 2);
  const uint32_t timestamp = Get32(data + 4);
  const uint32_t ssrc = Get32(data + 8);
  const unsigned char *payload = data + start;
  TStatistics &s = m_stats;

  if (ssrc != m_nRemoteSSRC) {
    s.lastDeliveredSequence = 0;
    s.lateCount = 0;
    m_nRemoteSSRC = ssrc;
  }
  s.packetsReceived += 1;
  if (timestamp > s.highestReceivedTimestamp)
    s.highestReceivedTimestamp = timestamp;
  if (sequence > s.highestReceivedSequence)
    s.highestReceivedSequence = sequence;

  const uint64_t now = VsGetClockTick();
  uint32_t a = 0;
  if (s.lastReceivedTimestamp != 0) {
    uint32_t d = AbsDiff(s.lastReceivedTimestamp, timestamp);
    if (s.lastTimestampDifference != 0)
      a = AbsDiff(s.lastTimestampDifference, d);
    s.lastTimestampDifference = d;
  }
  s.lastReceivedTimestamp = timestamp;
  uint64_t b = 0;
  if (s.lastArrivalTick != 0) {
    uint64_t e = AbsDiff(static_cast<uint32_t>(now), static_cast<uint32_t>(s.lastArrivalTick));
    if (s.lastArrivalDifference != 0)
      b = AbsDiff(e, s.lastArrivalDifference);
    s.lastArrivalDifference = e;
  }
  s.lastArrivalTick = now;
  s.jitter += static_cast<uint32_t>((uint64_t(a) + b) / 16);

  if (s.lastDeliveredSequence == 0 || sequence == s.lastDeliveredSequence + 1) {
    Deliver(internal, timestamp, payload, payloadLength);
    s.lateCount = 0;
    s.lastDeliveredSequence = sequence;
    TickJitterData(now);
  } else if (sequence <= s.lastDeliveredSequence) {
    s.lateCount += 1;
    if (s.lateCount > 8) {
      s.lastDeliveredSequence = 0;
      s.lateCount = 0;
      FreeJitterData();
    }
  } else {
    s.lateCount = 0;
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
    d->sequence = sequence;
    d->timestamp = timestamp;
    d->internal = internal & 0xFF;
    d->length = payloadLength;
    TVsStrick_VS_POS pos = m_held.GetHeadPosition();
    while (pos) {
      TVsStrick_VS_POS at = pos;
      if (m_held.GetNext(pos)->sequence > sequence) {
        pos = at;
        break;
      }
    }
    if (pos)
      m_held.InsertBefore(pos, d);
    else
      m_held.AddTail(d);
    TickJitterData(now);
  }
}

void CQorRTTPJitterBuffer::TickJitterData(uint64_t now) {
  bool consecutive = m_held.GetCount() >= 2;
  TVsStrick_VS_POS pos = m_held.GetHeadPosition();
  uint32_t previous = pos ? m_held.GetNext(pos)->sequence : 0;
  while (pos && consecutive) {
    uint32_t seq = m_held.GetNext(pos)->sequence;
    consecutive = seq == previous + 1;
    previous = seq;
  }
  TStatistics &s = m_stats;
  while (!m_held.IsEmpty()) {
    TJitterData *d = m_held.GetHead();
    if (d->sequence <= s.lastDeliveredSequence) {
      // A stale copy, e.g. left from the previous sender: counted, but it must
      // not pull the delivered position back, or the new stream would be held
      // and counted lost.
      m_held.RemoveHead();
      s.packetsLost += 1;
      delete[] d->payload;
      delete d;
      continue;
    }
    if (d->sequence == s.lastDeliveredSequence + 1 || d->arrival + m_nHoldTime < now || d->marker || consecutive) {
      m_held.RemoveHead();
      Deliver(d->internal, d->timestamp, d->payload, d->length);
      s.packetsLost += d->sequence - s.lastDeliveredSequence - 1;
      s.lastDeliveredSequence = d->sequence;
      delete[] d->payload;
      delete d;
      continue;
    }
    break;
  }
}

void CQorRTTPJitterBuffer::Tick(uint64_t now) {
  if (!m_pSink || !m_bRunning)
    return;
  TickJitterData(now);
  if (m_nOwnSSRC == 0)
    return;
  if (m_bKeepAlive && now > m_stats.lastSendTick + m_nKeepAliveInterval) {
    SendBogusKeepAliveMessage();
    return;
  }
  if (now > m_stats.lastSenderReportTick + 5000) {
    m_stats.lastSenderReportTick = now;
    SendRTCPNow(now);
    return;
  }
  if (now > m_stats.lastSourceDescriptionTick + 14000) {
    m_stats.lastSourceDescriptionTick = now;
    SendRTCPCNameNow(now);
  }
}

void CQorRTTPJitterBuffer::NotifyRTCPPacket(const unsigned char *, uint32_t) {}

void CQorRTTPJitterBuffer::CreateReportPacket(unsigned char *&buffer, uint32_t &length, uint32_t extra) {
  buffer = nullptr;
  length = 0;
  unsigned char *p = new (std::nothrow) unsigned char[kReportLength + 1 + extra]();
  if (!p)
    return;
  SYSTEMTIME st;
  GetSystemTime(&st);
  const NtpLongFixed now(st);
  const uint32_t middle = (now.seconds << 16) | (now.fraction >> 16);
  const TStatistics &s = m_stats;
  p[0] = 0x81;
  p[1] = 200;
  Put16(p + 2, 12);
  Put32(p + 4, m_nOwnSSRC);
  Put32(p + 8, now.seconds);
  Put32(p + 12, now.fraction);
  Put32(p + 16, m_nTimestampOffset + s.highestEncoderTimestamp);
  Put32(p + 20, s.packetsSent);
  Put32(p + 24, s.octetsSent);
  Put32(p + 28, m_nOwnSSRC);
  Put16(p + 36, s.sendSequence & 0xFFFF);
  Put16(p + 38, s.sendSequence & 0xFFFF);
  Put32(p + 44, middle);
  Put32(p + 48, 1);
  unsigned char *r = p + 52;
  r[0] = 0x81;
  r[1] = 201;
  Put16(r + 2, 7);
  Put32(r + 4, m_nOwnSSRC);
  Put32(r + 8, m_nRemoteSSRC);
  uint32_t fractionLost = 0;
  if (s.packetsLost || s.packetsReceived)
    fractionLost = static_cast<uint32_t>(double(s.packetsLost) / (double(s.packetsLost) + s.packetsReceived) * 256);
  r[12] = static_cast<unsigned char>(fractionLost);
  r[13] = static_cast<unsigned char>(s.packetsLost >> 16);
  Put16(r + 14, s.packetsLost & 0xFFFF);
  Put32(r + 16, s.highestReceivedSequence & 0xFFFF);
  Put32(r + 20, s.jitter);
  Put32(r + 24, middle);
  Put32(r + 28, 1);
  buffer = p;
  length = kReportLength;
}

void CQorRTTPJitterBuffer::SendRTCPNow(uint64_t) {
  if (!m_pSink)
    return;
  unsigned char *p = nullptr;
  uint32_t length = 0;
  CreateReportPacket(p, length, 0);
  if (p)
    m_pSink->SendRTCPPacket(m_nLine, p, length);
}

void CQorRTTPJitterBuffer::SendRTCPCNameNow(uint64_t) {
  if (!m_pSink)
    return;
  const uint32_t a = m_nLocalAddress;
  char text[40];
  const int n = std::snprintf(text, sizeof text, "unknown@%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
                              (a >> 8) & 0xFF, a & 0xFF);
  if (n <= 0 || n >= static_cast<int>(sizeof text))
    return;
  const uint32_t textLength = static_cast<uint32_t>(n);
  // 1 to 4 zero bytes after the text, to a multiple of 4.
  const uint32_t size = 8 + 4 * ((textLength + 3 + 3) / 4);
  unsigned char *p = nullptr;
  uint32_t length = 0;
  CreateReportPacket(p, length, size);
  if (!p)
    return;
  unsigned char *d = p + kReportLength;
  d[0] = 0x81;
  d[1] = 202;
  Put16(d + 2, size / 4 - 1);
  Put32(d + 4, m_nOwnSSRC);
  d[8] = 1;
  d[9] = static_cast<unsigned char>(textLength);
  std::memcpy(d + 10, text, textLength);  // the zero padding is already there
  m_pSink->SendRTCPPacket(m_nLine, p, kReportLength + size);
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

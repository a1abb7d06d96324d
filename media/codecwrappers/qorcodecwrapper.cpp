/*
 * Provides the shared gap rule, the G.711 frame-size choice, the encoder and decoder base classes,
 * and the factories that choose a codec class by number. The encoder base gathers incoming samples
 * into whole frames, hands each one to CodeFrame, and passes the payload to the sink with its
 * timestamp and marker. The decoder base checks that it is started and has a sink, then forwards
 * each payload to DecodePayload. Callers run Setup with a sink and then Start, which builds the
 * codec state; Stop releases it, and each codec's destructor calls Stop before the base destructor
 * runs.
 */
#include "media/codecwrappers/qorcodecwrapper.h"

#include "settings/qorsettings.h"
#include "media/codecwrappers/qorcodecg711.h"
#include "media/codecwrappers/qorcodecgsm.h"
#include "media/codecwrappers/qorcodecilbc.h"
#include "media/codecwrappers/qorcodecspeex.h"

#include <cstring>
#include <new>

uint32_t QorCodecGapToFill(uint32_t expected, uint32_t timestamp) {
  // An expected value of 0 means nothing has been received yet, so there is nothing to fill.
  if (expected == 0)
    return 0;
  uint32_t jump = timestamp - expected;
  // Serial order: a jump of 2^31 or more is a payload from the past.
  if (jump == 0 || jump >= 0x80000000u || jump > kQorMaxFilledGap)
    return 0;
  // Jumps are taken modulo 2^32, so expected 0xFFFFFF00 and timestamp 0x40 give 320. Jumps beyond
  // kQorMaxFilledGap are not filled at all, and the rest are capped at kQorMaxFillSamples.
  return jump < kQorMaxFillSamples ? jump : kQorMaxFillSamples;
}

namespace {

// 10 to 60 ms: what a G.711 peer may ask for without flooding or starving us.
bool IsG711Frame(uint32_t samples) { return samples >= 80 && samples <= 480 && samples % 80 == 0; }

}  // namespace

uint32_t QorG711SamplesPerFrame(bool ulaw, uint32_t frameLength) {
  // A valid negotiated length wins. Otherwise the per-law setting is used, and 160 when that is
  // invalid too: 240 is taken as given, while 100 falls back.
  if (IsG711Frame(frameLength))
    return frameLength;
  uint32_t setting = QorGetIniDWORD(ulaw ? "g711u:SamplesPerFrame" : "g711a:SamplesPerFrame", 160);
  return IsG711Frame(setting) ? setting : 160;
}

// ---- Encoders ------------------------------------------------------------------

CQorEncodeCodecBase::CQorEncodeCodecBase(uint32_t codec, uint32_t samplesPerFrame, uint32_t firstTimestamp)
    : m_dwCodec(codec), m_nSamplesPerFrame(samplesPerFrame), m_dwFirstTimestamp(firstTimestamp) {
  // This may be null if allocation fails; Start then never sets the codec started.
  m_pFrame = new (std::nothrow) short[samplesPerFrame]();
}

CQorEncodeCodecBase::~CQorEncodeCodecBase() {
  // The codec's own destructor has stopped it and released its state.
  m_pSink = nullptr;
  m_bStarted = false;
  delete[] m_pFrame;
}

HRESULT CQorEncodeCodecBase::Setup(uint32_t line, uint32_t param, IQorEncodeCodecSink *sink) {
  m_dwLine = line;
  m_dwParam = param;
  m_pSink = sink;
  return 0;
}

HRESULT CQorEncodeCodecBase::Start() {
  if (m_bStarted)
    return 0;
  // Stop here only clears the buffer and timestamp, because ReleaseState runs only for a started
  // codec.
  Stop();
  // A failed build leaves the codec stopped, yet Start still returns 0.
  if (!m_pFrame || !BuildState())
    return 0;
  m_bStarted = true;
  m_dwTimestamp = m_dwFirstTimestamp;
  m_nBuffered = 0;
  // The first packet after a start opens a talkspurt.
  m_bMarker = true;
  return 0;
}

HRESULT CQorEncodeCodecBase::Stop() {
  if (m_bStarted)
    ReleaseState();
  m_bStarted = false;
  m_nBuffered = 0;
  m_dwTimestamp = 0;
  return 0;
}

HRESULT CQorEncodeCodecBase::Encode(const short *samples, uint32_t count, uint32_t silentBefore) {
  if (!m_bStarted || !m_pSink || !samples || !count)
    return 0;
  m_dwTimestamp += silentBefore;
  // Samples left out as silence end a talkspurt: the next packet starts one.
  if (silentBefore > 0)
    m_bMarker = true;
  while (count > 0) {
    // When nothing is buffered, a whole frame is coded straight from the caller's samples. With
    // 160-sample frames, 400 samples send two frames directly and buffer 80; a following 100
    // samples complete that frame, send it, and buffer 20.
    if (m_nBuffered == 0 && count >= m_nSamplesPerFrame) {
      Send(samples);
      samples += m_nSamplesPerFrame;
      count -= m_nSamplesPerFrame;
      continue;
    }
    uint32_t take = m_nSamplesPerFrame - m_nBuffered;
    if (take > count)
      take = count;
    std::memcpy(m_pFrame + m_nBuffered, samples, take * sizeof(short));
    m_nBuffered += take;
    samples += take;
    count -= take;
    if (m_nBuffered == m_nSamplesPerFrame) {
      m_nBuffered = 0;
      Send(m_pFrame);
    }
  }
  return 0;
}

void CQorEncodeCodecBase::Send(const short *frame) {
  uint32_t length = 0;
  unsigned char *payload = CodeFrame(frame, &length);
  if (payload) {
    m_pSink->NotifyEncoded(m_dwLine, m_dwTimestamp, m_dwCodec, payload, length, m_bMarker);
    // The marker is cleared only once a packet reaches the sink, so after a failed frame it
    // carries over to the next packet.
    m_bMarker = false;
  }
  // The timestamp advances even when coding failed, so later packets keep their timing.
  m_dwTimestamp += m_nSamplesPerFrame;
}

HRESULT CQorEncodeCodecBase::SilenceStarted() {
  m_bMarker = true;
  return 0;
}

// ---- Decoders ------------------------------------------------------------------

CQorDecodeCodecBase::~CQorDecodeCodecBase() {
  m_pSink = nullptr;
  m_bStarted = false;
}

HRESULT CQorDecodeCodecBase::Setup(uint32_t line, uint32_t param, IQorDecodeCodecSink *sink) {
  m_dwLine = line;
  m_dwParam = param;
  m_pSink = sink;
  return 0;
}

HRESULT CQorDecodeCodecBase::Start() {
  // Unlike the encoder, starting a running decoder releases and rebuilds its state.
  Stop();
  if (!BuildState())
    return 0;
  m_bStarted = true;
  // Codecs that return false here, such as G.711, continue their timestamp sequence across a
  // restart.
  if (ResetsExpectedOnStart())
    m_dwExpected = 0;
  return 0;
}

HRESULT CQorDecodeCodecBase::Stop() {
  if (m_bStarted)
    ReleaseState();
  m_bStarted = false;
  return 0;
}

HRESULT CQorDecodeCodecBase::Decode(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  if (!m_bStarted || !m_pSink || !payload || !length)
    return 0;
  DecodePayload(timestamp, payload, length);
  return 0;
}

// ---- Factories -----------------------------------------------------------------

IQorEncodeCodec *QorCreateEncodeCodec(uint32_t codec, uint32_t frameLength) {
  switch (codec) {
    case kQorCodecG711U:
    case kQorCodecG711A:
      return new (std::nothrow) CQorCodecG711Encode(codec == kQorCodecG711U, frameLength);
    case kQorCodecGSM:
      return new (std::nothrow) CQorCodecGSMEncode();
    case kQorCodecSpeex:
      return new (std::nothrow) CQorCodecSpeexEncode();
    case kQorCodeciLBC:
      // Without iLBC built, the encoder factory falls through to the bogus encoder, while the
      // decoder factory returns null.
      if (kQorCodeciLBCBuilt)
        return new (std::nothrow) CQorCodeciLBCEncode(QorILBCModeOfFrame(frameLength));
      break;
    default:
      break;
  }
  // Unknown codec numbers also get the bogus encoder, so this returns null only if allocation
  // fails.
  return new (std::nothrow) CQorEncodeCodecBogus();
}

IQorDecodeCodec *QorCreateDecodeCodec(uint32_t codec, uint32_t frameLength) {
  switch (codec) {
    case kQorCodecG711U:
    case kQorCodecG711A:
      return new (std::nothrow) CQorCodecG711Decode(codec == kQorCodecG711U, frameLength);
    case kQorCodecGSM:
      return new (std::nothrow) CQorCodecGSMDecode();
    case kQorCodecSpeex:
      return new (std::nothrow) CQorCodecSpeexDecode();
    case kQorCodeciLBC:
      if (kQorCodeciLBCBuilt)
        return new (std::nothrow) CQorCodeciLBCDecode();
      return nullptr;
    default:
      return nullptr;
  }
}

/*
 * Wraps the G.711 tables as codecs. The encoder turns each full frame into as many bytes as it has
 * samples. The decoder turns each byte back into one sample and posts the block. Both take their
 * frame size from QorG711SamplesPerFrame, and the encoder also uses it as the first timestamp.
 * Neither keeps coder state, so BuildState and ReleaseState do nothing.
 */
#include "media/codecwrappers/qorcodecg711.h"

#include "media/codecmodule/g711.h"

#include <new>

CQorCodecG711Encode::CQorCodecG711Encode(bool ulaw, uint32_t frameLength)
    : CQorEncodeCodecBase(ulaw ? kQorCodecG711U : kQorCodecG711A, QorG711SamplesPerFrame(ulaw, frameLength),
                          QorG711SamplesPerFrame(ulaw, frameLength)),
      m_bULaw(ulaw) {}

CQorCodecG711Encode::~CQorCodecG711Encode() { Stop(); }

HRESULT CQorCodecG711Encode::SilenceStarted() {
  // A partly filled frame is discarded so the next talkspurt does not begin with stale samples;
  // the base class then sets the marker.
  m_nBuffered = 0;
  return CQorEncodeCodecBase::SilenceStarted();
}

unsigned char *CQorCodecG711Encode::CodeFrame(const short *frame, uint32_t *length) {
  unsigned char *out = new (std::nothrow) unsigned char[m_nSamplesPerFrame];  // every byte is written
  if (!out)
    return nullptr;
  if (m_bULaw)
    ulawEncode(frame, out, int(m_nSamplesPerFrame));
  else
    alawEncode(frame, out, int(m_nSamplesPerFrame));
  *length = m_nSamplesPerFrame;
  return out;
}

CQorCodecG711Decode::CQorCodecG711Decode(bool ulaw, uint32_t frameLength)
    : m_bULaw(ulaw), m_nSamplesPerFrame(QorG711SamplesPerFrame(ulaw, frameLength)) {}

CQorCodecG711Decode::~CQorCodecG711Decode() { Stop(); }

void CQorCodecG711Decode::DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  // The gap is reported as lost samples, in pieces of at most one frame.
  for (uint32_t gap = QorCodecGapToFill(m_dwExpected, timestamp); gap > 0;) {
    uint32_t n = gap < m_nSamplesPerFrame ? gap : m_nSamplesPerFrame;
    // A null block with a count stands for that many lost samples; for example, a gap of 400 with
    // 160-sample frames is posted as 160, 160 and 80.
    Post(nullptr, n);
    gap -= n;
  }
  // If the allocation below fails, the expected timestamp stays at this packet's timestamp, so the
  // next packet reports the whole payload as a gap.
  m_dwExpected = timestamp;
  short *block = new (std::nothrow) short[length];  // every sample is written
  if (!block)
    return;
  if (m_bULaw)
    ulawDecode(payload, block, int(length));
  else
    alawDecode(payload, block, int(length));
  Post(block, length);
  m_dwExpected += length;
}

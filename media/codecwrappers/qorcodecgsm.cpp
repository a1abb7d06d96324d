#include "media/codecwrappers/qorcodecgsm.h"

#include "media/codecmodule/vscodec.h"

#include <cstring>
#include <new>

namespace {

constexpr uint32_t kFrameSamples = 160;
constexpr uint32_t kFrameBytes = 33;

IVsAudioCodec *MakeGsm(bool encoder) { return VsCodecFactory(VsGetCodecInfo(uint32_t(3)), encoder, nullptr); }

void Drop(IVsAudioCodec *&codec) {
  if (!codec)
    return;
  codec->Close();
  codec->Unreference();
  codec = nullptr;
}

}  // namespace

CQorCodecGSMEncode::CQorCodecGSMEncode() : CQorEncodeCodecBase(kQorCodecGSM, kFrameSamples, kFrameSamples) {}

CQorCodecGSMEncode::~CQorCodecGSMEncode() { Stop(); }

bool CQorCodecGSMEncode::BuildState() {
  m_pCodec = MakeGsm(true);
  return m_pCodec != nullptr;
}

void CQorCodecGSMEncode::ReleaseState() { Drop(m_pCodec); }

unsigned char *CQorCodecGSMEncode::CodeFrame(const short *frame, uint32_t *length) {
  uint8_t out[kFrameBytes];
  if (m_pCodec->Encode(frame, LONG(kFrameSamples), out, LONG(kFrameBytes)) != LONG(kFrameBytes))
    return nullptr;
  unsigned char *payload = new (std::nothrow) unsigned char[kFrameBytes]();
  if (!payload)
    return nullptr;
  std::memcpy(payload, out, kFrameBytes);
  *length = kFrameBytes;
  return payload;
}

CQorCodecGSMDecode::~CQorCodecGSMDecode() { Stop(); }

bool CQorCodecGSMDecode::BuildState() {
  m_bHaveLastFrame = false;
  m_nConcealed = 0;
  m_pCodec = MakeGsm(false);
  return m_pCodec != nullptr;
}

void CQorCodecGSMDecode::ReleaseState() { Drop(m_pCodec); }

// Lost frames are substituted: the last good frame decoded again, each
// repeat quieter, so the voice fades instead of breaking off.
void CQorCodecGSMDecode::ConcealFrames(uint32_t gap) {
  for (uint32_t filled = 0; filled < gap; filled += kFrameSamples) {
    short *block = new (std::nothrow) short[kFrameSamples]();
    if (!block)
      return;
    m_nConcealed += 1;
    if (m_nConcealed < kSilentAfter) {
      m_pCodec->Decode(false, m_aLastFrame, LONG(kFrameBytes), block, LONG(kFrameSamples));
      const int32_t gain = int32_t(kSilentAfter - m_nConcealed);
      for (uint32_t i = 0; i < kFrameSamples; ++i)
        block[i] = short(int32_t(block[i]) * gain / int32_t(kSilentAfter));
    }
    Post(block, kFrameSamples);
  }
}

void CQorCodecGSMDecode::DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  // At the start, or after a jump too long to fill, the decoder starts
  // afresh, once, before the payload's first frame; a shorter gap is
  // concealed and the decoder goes on.
  uint32_t jump = timestamp - m_dwExpected;
  const uint32_t gap = m_bHaveLastFrame && length >= kFrameBytes ? QorCodecGapToFill(m_dwExpected, timestamp) : 0;
  bool reset = m_dwExpected == 0 || (jump != 0 && jump < 0x80000000u && gap == 0);
  if (gap)
    ConcealFrames(gap);
  m_dwExpected = timestamp;
  uint8_t frame[kFrameBytes];
  for (uint32_t at = 0; length - at >= kFrameBytes; at += kFrameBytes) {
    short *block = new (std::nothrow) short[kFrameSamples]();
    if (!block)
      return;
    std::memcpy(frame, payload + at, kFrameBytes);
    // A frame the decoder rejects stays silence, so timing holds.
    m_pCodec->Decode(reset, frame, LONG(kFrameBytes), block, LONG(kFrameSamples));
    reset = false;
    std::memcpy(m_aLastFrame, frame, kFrameBytes);
    m_bHaveLastFrame = true;
    m_nConcealed = 0;
    m_dwExpected += kFrameSamples;
    Post(block, kFrameSamples);
  }
}

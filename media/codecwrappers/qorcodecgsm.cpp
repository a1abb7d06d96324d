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
  m_pCodec = MakeGsm(false);
  return m_pCodec != nullptr;
}

void CQorCodecGSMDecode::ReleaseState() { Drop(m_pCodec); }

void CQorCodecGSMDecode::DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  // GSM has no concealment of its own: after a gap (or at the start) the
  // decoder starts afresh, once, before the payload's first frame.
  uint32_t jump = timestamp - m_dwExpected;
  bool reset = m_dwExpected == 0 || (jump != 0 && jump < 0x80000000u);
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
    m_dwExpected += kFrameSamples;
    Post(block, kFrameSamples);
  }
}

#include "media/codecwrappers/qorcodecilbc.h"

#include <cstring>
#include <new>

namespace {

constexpr uint32_t kFrameSamples = 240;
constexpr uint32_t kFrameBytes = 50;

}  // namespace

CQorCodeciLBCEncode::CQorCodeciLBCEncode() : CQorEncodeCodecBase(kQorCodeciLBC, kFrameSamples, kFrameSamples) {}

CQorCodeciLBCEncode::~CQorCodeciLBCEncode() { Stop(); }

bool CQorCodeciLBCEncode::BuildState() {
  std::memset(&m_tInstance, 0, sizeof(m_tInstance));
  return initEncode(&m_tInstance, 30) == int(kFrameBytes);
}

unsigned char *CQorCodeciLBCEncode::CodeFrame(const short *frame, uint32_t *length) {
  float block[kFrameSamples];
  for (uint32_t i = 0; i < kFrameSamples; ++i)
    block[i] = frame[i];
  unsigned char *payload = new (std::nothrow) unsigned char[kFrameBytes]();
  if (!payload)
    return nullptr;
  iLBC_encode(payload, block, &m_tInstance);
  *length = uint32_t(m_tInstance.no_of_bytes);
  return payload;
}

CQorCodeciLBCDecode::~CQorCodeciLBCDecode() { Stop(); }

bool CQorCodeciLBCDecode::BuildState() {
  std::memset(&m_tInstance, 0, sizeof(m_tInstance));
  return initDecode(&m_tInstance, 30, 1) == int(kFrameSamples);
}

bool CQorCodeciLBCDecode::DecodeFrame(const unsigned char *frame) {
  static const unsigned char kNoFrame[kFrameBytes] = {};
  float out[kFrameSamples] = {};
  int n = iLBC_decode(out, frame ? frame : kNoFrame, kFrameBytes, &m_tInstance, frame ? 1 : 0);
  if (n != int(kFrameSamples))
    return false;
  short *block = new (std::nothrow) short[kFrameSamples]();
  if (!block)
    return false;
  for (uint32_t i = 0; i < kFrameSamples; ++i) {
    float v = out[i];
    if (v != v)
      v = 0.0f;
    else if (v < -32768.0f)
      v = -32768.0f;
    else if (v > 32767.0f)
      v = 32767.0f;
    block[i] = short(v);  // toward zero
  }
  Post(block, kFrameSamples);
  return true;
}

void CQorCodeciLBCDecode::DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  if (length % kFrameBytes != 0)
    return;
  uint32_t gap = QorCodecGapToFill(m_dwExpected, timestamp);
  for (uint32_t filled = 0; filled < gap; filled += kFrameSamples)
    if (!DecodeFrame(nullptr))
      break;
  uint32_t frames = 0;
  for (uint32_t at = 0; at < length; at += kFrameBytes) {
    if (!DecodeFrame(payload + at))
      break;
    ++frames;
  }
  m_dwExpected = timestamp + frames * kFrameSamples;
}

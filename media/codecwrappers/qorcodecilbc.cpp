/*
 * Runs iLBC frames through the library's encoder and decoder instances. The encoder's mode is
 * fixed at construction; BuildState clears its instance and fails unless initEncode returns that
 * mode's byte count. The decoder starts in 30 ms mode and reinitializes whenever a packet's length
 * fits only the other mode. Losses before a packet are filled with concealed frames, bounded by
 * QorCodecGapToFill, and the expected timestamp is then set just past the frames actually decoded.
 */
#include "media/codecwrappers/qorcodecilbc.h"

#include <cstring>
#include <new>

namespace {

// Buffers are sized for the larger 30 ms frame so that either mode fits.
constexpr uint32_t kMaxFrameSamples = 240;
constexpr uint32_t kMaxFrameBytes = 50;

// Any mode other than 20 is treated as 30.
uint32_t FrameSamples(uint32_t mode) { return mode == 20 ? 160 : 240; }
uint32_t FrameBytes(uint32_t mode) { return mode == 20 ? 38 : 50; }

}  // namespace

// Only exactly 160 selects 20 ms; 0 or any other value gives 30.
uint32_t QorILBCModeOfFrame(uint32_t frameLength) { return frameLength == 160 ? 20 : 30; }

CQorCodeciLBCEncode::CQorCodeciLBCEncode(uint32_t mode)
    : CQorEncodeCodecBase(kQorCodeciLBC, FrameSamples(mode), FrameSamples(mode)), m_nMode(mode == 20 ? 20 : 30) {}

CQorCodeciLBCEncode::~CQorCodeciLBCEncode() { Stop(); }

bool CQorCodeciLBCEncode::BuildState() {
  std::memset(&m_tInstance, 0, sizeof(m_tInstance));
  // The check expects initEncode to return the mode's byte count, 38 or 50; anything else fails
  // the start.
  return initEncode(&m_tInstance, int(m_nMode)) == int(FrameBytes(m_nMode));
}

unsigned char *CQorCodeciLBCEncode::CodeFrame(const short *frame, uint32_t *length) {
  const uint32_t samples = FrameSamples(m_nMode);
  float block[kMaxFrameSamples];
  for (uint32_t i = 0; i < samples; ++i)
    block[i] = frame[i];
  unsigned char *payload = new (std::nothrow) unsigned char[kMaxFrameBytes]();
  if (!payload)
    return nullptr;
  // The reported length comes from the instance's frameBytes; the array itself is always 50 bytes.
  iLBC_encode(payload, block, &m_tInstance);
  *length = uint32_t(m_tInstance.frameBytes);
  return payload;
}

CQorCodeciLBCDecode::~CQorCodeciLBCDecode() { Stop(); }

bool CQorCodeciLBCDecode::BuildState() { return SetMode(30); }

bool CQorCodeciLBCDecode::SetMode(uint32_t mode) {
  std::memset(&m_tInstance, 0, sizeof(m_tInstance));
  m_nMode = mode;
  return initDecode(&m_tInstance, int(mode), 1) == int(FrameSamples(mode));
}

bool CQorCodeciLBCDecode::DecodeFrame(const unsigned char *frame) {
  // When concealing, zeroed bytes are passed together with flag 0, so the decoder is never given a
  // null pointer.
  static const unsigned char kNoFrame[kMaxFrameBytes] = {};
  const uint32_t samples = FrameSamples(m_nMode);
  float out[kMaxFrameSamples] = {};
  int n = iLBC_decode(out, frame ? frame : kNoFrame, FrameBytes(m_nMode), &m_tInstance, frame ? 1 : 0);
  if (n != int(samples))
    return false;
  short *block = new (std::nothrow) short[samples]();
  if (!block)
    return false;
  for (uint32_t i = 0; i < samples; ++i) {
    float v = out[i];
    // NaN compares unequal to itself and becomes silence; other values are clamped to the 16-bit
    // range.
    if (v != v)
      v = 0.0f;
    else if (v < -32768.0f)
      v = -32768.0f;
    else if (v > 32767.0f)
      v = 32767.0f;
    block[i] = short(v);  // toward zero
  }
  Post(block, samples);
  return true;
}

void CQorCodeciLBCDecode::DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  uint32_t mode = 0;
  // Example: in 30 ms mode, 100 bytes is two 50-byte frames; 76 bytes fits neither 50 test but is
  // two 38-byte frames, so the decoder switches to mode 20.
  if (length % FrameBytes(m_nMode) == 0)
    mode = m_nMode;
  else if (length % FrameBytes(30) == 0)
    mode = 30;
  else if (length % FrameBytes(20) == 0)
    mode = 20;
  if (mode == 0 || length == 0)
    return;
  // The peer changed its mode: the decoder starts afresh in the new one.
  if (mode != m_nMode && !SetMode(mode))
    return;
  const uint32_t samples = FrameSamples(m_nMode);
  const uint32_t bytes = FrameBytes(m_nMode);
  uint32_t gap = QorCodecGapToFill(m_dwExpected, timestamp);
  // Each concealed frame counts as a whole frame, so a gap of 100 in 20 ms mode still produces one
  // 160-sample frame; concealment stops at the first failure.
  for (uint32_t filled = 0; filled < gap; filled += samples)
    if (!DecodeFrame(nullptr))
      break;
  uint32_t frames = 0;
  for (uint32_t at = 0; at < length; at += bytes) {
    if (!DecodeFrame(payload + at))
      break;
    ++frames;
  }
  // Only decoded frames count, so a frame that fails cuts the count, and the next packet's gap
  // includes the frames that were skipped.
  m_dwExpected = timestamp + frames * samples;
}

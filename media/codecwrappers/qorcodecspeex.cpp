/*
 * Codes Speex narrowband frames through libspeex, taking quality and complexity from settings. On
 * each side, BuildState creates the coder state, refuses any frame size other than the 160 samples
 * the buffers assume, and initializes the bit buffer; ReleaseState frees both, but only when a
 * state exists. Encoding writes one frame per payload. Decoding first conceals any gap before the
 * packet, then reads frames from the payload until the bits run out, a frame fails or the frame
 * cap is reached, and posts each frame as rounded 16-bit samples.
 */
#include "media/codecwrappers/qorcodecspeex.h"

#include "settings/qorsettings.h"

#include <speex/speex.h>

#include <cmath>
#include <new>

namespace {

// The narrowband frame; the encoder's buffers are sized for it.
constexpr uint32_t kFrameSamples = 160;
// The most bytes speex_bits_write may place in one payload.
constexpr int kMaxPayload = 160;

// A setting outside the range the coder documents falls back to its default.
spx_int32_t Bounded(const char *key, DWORD fallback, DWORD low, DWORD high) {
  DWORD v = QorGetIniDWORD(key, fallback);
  // Example: a stored quality of 15 is outside 0 to 10, so the default of 8 is used.
  return spx_int32_t(v >= low && v <= high ? v : fallback);
}

short ToSample(float v) {
  if (v != v)
    return 0;
  // Values are clamped slightly inside the 16-bit range, then rounded half up: 12.5 becomes 13 and
  // -12.5 becomes -12.
  if (v < -32000.0f)
    v = -32000.0f;
  else if (v > 32000.0f)
    v = 32000.0f;
  return short(std::floor(v + 0.5f));
}

}  // namespace

// Frames advance by 160 samples, while the first timestamp sent is 240.
CQorCodecSpeexEncode::CQorCodecSpeexEncode() : CQorEncodeCodecBase(kQorCodecSpeex, kFrameSamples, 240) {}

CQorCodecSpeexEncode::~CQorCodecSpeexEncode() { Stop(); }

bool CQorCodecSpeexEncode::BuildState() {
  m_pState = speex_encoder_init(&speex_nb_mode);
  if (!m_pState)
    return false;
  spx_int32_t frame = 0;
  speex_encoder_ctl(m_pState, SPEEX_GET_FRAME_SIZE, &frame);
  // The arrays here and in DecodeFrame hold 160 samples, so a state reporting any other frame size
  // is destroyed and the start fails.
  if (frame != spx_int32_t(kFrameSamples)) {
    speex_encoder_destroy(m_pState);
    m_pState = nullptr;
    return false;
  }
  speex_bits_init(&m_tBits);
  spx_int32_t quality = Bounded("Speex:SpeexQuality", 8, 0, 10);
  spx_int32_t complexity = Bounded("Speex:SpeexComplexity", 4, 1, 10);
  speex_encoder_ctl(m_pState, SPEEX_SET_QUALITY, &quality);
  speex_encoder_ctl(m_pState, SPEEX_SET_COMPLEXITY, &complexity);
  return true;
}

void CQorCodecSpeexEncode::ReleaseState() {
  if (!m_pState)
    return;
  speex_bits_destroy(&m_tBits);
  speex_encoder_destroy(m_pState);
  m_pState = nullptr;
}

unsigned char *CQorCodecSpeexEncode::CodeFrame(const short *frame, uint32_t *length) {
  float in[kFrameSamples];
  for (uint32_t i = 0; i < kFrameSamples; ++i)
    in[i] = frame[i];
  // The bits are reset before each frame so that every payload holds only that frame.
  speex_bits_reset(&m_tBits);
  speex_encode(m_pState, in, &m_tBits);
  unsigned char *payload = new (std::nothrow) unsigned char[kMaxPayload]();
  if (!payload)
    return nullptr;
  int n = speex_bits_write(&m_tBits, reinterpret_cast<char *>(payload), kMaxPayload);
  // An empty or failed write produces no packet; Send still advances the timestamp by one frame.
  if (n <= 0) {
    delete[] payload;
    return nullptr;
  }
  *length = uint32_t(n);
  return payload;
}

CQorCodecSpeexDecode::~CQorCodecSpeexDecode() { Stop(); }

bool CQorCodecSpeexDecode::BuildState() {
  m_pState = speex_decoder_init(&speex_nb_mode);
  if (!m_pState)
    return false;
  spx_int32_t frame = 0;
  speex_decoder_ctl(m_pState, SPEEX_GET_FRAME_SIZE, &frame);
  if (frame != spx_int32_t(kFrameSamples)) {
    speex_decoder_destroy(m_pState);
    m_pState = nullptr;
    return false;
  }
  // Set only here, so it stays 0 until the first successful build; DecodeFrame posts this many
  // samples.
  m_nFrameSize = kFrameSamples;
  speex_bits_init(&m_tBits);
  return true;
}

void CQorCodecSpeexDecode::ReleaseState() {
  if (!m_pState)
    return;
  speex_bits_destroy(&m_tBits);
  speex_decoder_destroy(m_pState);
  m_pState = nullptr;
}

bool CQorCodecSpeexDecode::DecodeFrame(SpeexBits *bits) {
  float out[kFrameSamples] = {};
  // With null bits, speex_decode conceals one lost frame, and that output is posted whatever rc
  // is.
  int rc = speex_decode(m_pState, bits, out);
  // -1: no further frame (end of bits or a terminator); -2: corrupt. A frame
  // that needed more bits than the packet held is garbage too.
  if (bits && (rc != 0 || speex_bits_remaining(bits) < 0))
    return false;
  short *block = new (std::nothrow) short[m_nFrameSize]();
  if (!block)
    return false;
  for (uint32_t i = 0; i < m_nFrameSize; ++i)
    block[i] = ToSample(out[i]);
  Post(block, m_nFrameSize);
  return true;
}

void CQorCodecSpeexDecode::DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) {
  // Lost frames before this packet are concealed, within the bound.
  uint32_t gap = QorCodecGapToFill(m_dwExpected, timestamp);
  // Each concealed frame covers 160 samples, so a gap of 200 yields two frames, or 320 samples.
  for (uint32_t filled = 0; filled < gap; filled += m_nFrameSize)
    if (!DecodeFrame(nullptr))
      break;
  // The cap keeps the byte count, once converted to int and counted in bits, within a signed
  // 32-bit value.
  if (length > 0x7FFFFFFFu / 8)
    length = 0x7FFFFFFFu / 8;
  speex_bits_read_from(&m_tBits, reinterpret_cast<const char *>(payload), int(length));
  uint32_t frames = 0;
  while (frames < kMaxFramesPerPayload && DecodeFrame(&m_tBits))
    ++frames;
  // The expected timestamp moves past decoded frames only; the concealed frames came before this
  // packet's timestamp.
  m_dwExpected = timestamp + frames * m_nFrameSize;
}

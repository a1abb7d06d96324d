// Speex narrowband behind the codec interfaces, on libspeex: one 20 ms frame
// per packet sent; every frame of a received packet decoded, lost frames
// concealed by the Speex decoder.
#pragma once

#include "media/codecwrappers/qorcodecwrapper.h"

#include <speex/speex_bits.h>

class CQorCodecSpeexEncode : public CQorEncodeCodecBase {
 public:
  CQorCodecSpeexEncode();
  ~CQorCodecSpeexEncode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override;
  unsigned char *CodeFrame(const short *frame, uint32_t *length) override;

 private:
  SpeexBits m_tBits{};
  void *m_pState = nullptr;
};

class CQorCodecSpeexDecode : public CQorDecodeCodecBase {
 public:
  ~CQorCodecSpeexDecode() override;

  // A packet yields at most this many frames (400 ms): more would let a peer
  // turn a few bytes of null frames into seconds of audio per packet.
  static constexpr uint32_t kMaxFramesPerPayload = 20;

 protected:
  bool BuildState() override;
  void ReleaseState() override;
  void DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) override;

 private:
  // Decodes one frame (null bits: conceals one) and posts it; false when the
  // bits held no further frame.
  bool DecodeFrame(SpeexBits *bits);

  SpeexBits m_tBits{};
  void *m_pState = nullptr;
  uint32_t m_nFrameSize = 0;
};

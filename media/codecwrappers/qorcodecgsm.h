// GSM 06.10 full rate behind the codec interfaces, coded through the codec
// module: 160 samples <-> 33 bytes, one frame per packet sent; lost frames
// received are substituted by the last good one, fading out.
#pragma once

#include "media/codecwrappers/qorcodecwrapper.h"

class IVsAudioCodec;

class CQorCodecGSMEncode : public CQorEncodeCodecBase {
 public:
  CQorCodecGSMEncode();
  ~CQorCodecGSMEncode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override;
  unsigned char *CodeFrame(const short *frame, uint32_t *length) override;

 private:
  IVsAudioCodec *m_pCodec = nullptr;
};

class CQorCodecGSMDecode : public CQorDecodeCodecBase {
 public:
  ~CQorCodecGSMDecode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override;
  void DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) override;

 private:
  // Repeats fade out over this many frames.
  static constexpr uint32_t kSilentAfter = 8;
  void ConcealFrames(uint32_t gap);

  IVsAudioCodec *m_pCodec = nullptr;
  unsigned char m_aLastFrame[33] = {};
  bool m_bHaveLastFrame = false;
  uint32_t m_nConcealed = 0;
};

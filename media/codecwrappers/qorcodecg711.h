// G.711 u-law and A-law behind the codec interfaces: one frame of spf samples
// per packet, one byte per sample.
#pragma once

#include "media/codecwrappers/qorcodecwrapper.h"

class CQorCodecG711Encode : public CQorEncodeCodecBase {
 public:
  // frameLength: the peer's frame= value (0: none); see QorG711SamplesPerFrame.
  CQorCodecG711Encode(bool ulaw, uint32_t frameLength);
  ~CQorCodecG711Encode() override;

  // Buffered samples belong to the talkspurt that ended: they are dropped.
  HRESULT SilenceStarted() override;
  void Close() {}

 protected:
  bool BuildState() override { return true; }
  void ReleaseState() override {}
  unsigned char *CodeFrame(const short *frame, uint32_t *length) override;

 private:
  bool m_bULaw;
};

class CQorCodecG711Decode : public CQorDecodeCodecBase {
 public:
  CQorCodecG711Decode(bool ulaw, uint32_t frameLength);
  ~CQorCodecG711Decode() override;

  uint32_t GetSamplesPerFrame() const { return m_nSamplesPerFrame; }
  void Close() {}

 protected:
  bool BuildState() override { return true; }
  void ReleaseState() override {}
  // The expected timestamp survives a restart.
  bool ResetsExpectedOnStart() const override { return false; }
  void DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) override;

 private:
  bool m_bULaw;
  uint32_t m_nSamplesPerFrame;
};

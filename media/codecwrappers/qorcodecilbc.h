// iLBC behind the codec interfaces, on our own iLBC library. Sending uses the
// 30 ms mode (240 samples <-> 50 bytes) unless the peer asked for 20 ms
// (160 samples <-> 38 bytes), one frame per packet; received packets are
// decoded in the mode their length shows, every frame of a packet, lost
// frames concealed by the iLBC decoder.
#pragma once

#include "media/codecwrappers/qorcodecwrapper.h"
#include "media/ilbc/ilbc.h"

// The iLBC mode in ms for a negotiated frame length in samples.
uint32_t QorILBCModeOfFrame(uint32_t frameLength);

class CQorCodeciLBCEncode : public CQorEncodeCodecBase {
 public:
  explicit CQorCodeciLBCEncode(uint32_t mode = 30);
  ~CQorCodeciLBCEncode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override {}
  unsigned char *CodeFrame(const short *frame, uint32_t *length) override;

 private:
  const uint32_t m_nMode;
  TILBCEncoder m_tInstance{};
};

class CQorCodeciLBCDecode : public CQorDecodeCodecBase {
 public:
  ~CQorCodeciLBCDecode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override {}
  // Whole frames of one mode: a multiple of 50 bytes is 30 ms frames, of 38
  // bytes 20 ms frames (the mode in use wins when both fit); anything else
  // is dropped.
  void DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) override;

 private:
  bool SetMode(uint32_t mode);
  // Decodes one frame, or conceals one when frame is null, and posts it.
  bool DecodeFrame(const unsigned char *frame);

  uint32_t m_nMode = 30;
  TILBCDecoder m_tInstance{};
};

// iLBC in its 30 ms mode behind the codec interfaces, on our own iLBC
// library: 240 samples <-> 50 bytes, one frame per packet sent; every frame
// of a received packet decoded, lost frames concealed by the iLBC decoder.
#pragma once

#include "media/codecwrappers/qorcodecwrapper.h"
#include "media/ilbc/ilbc.h"

class CQorCodeciLBCEncode : public CQorEncodeCodecBase {
 public:
  CQorCodeciLBCEncode();
  ~CQorCodeciLBCEncode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override {}
  unsigned char *CodeFrame(const short *frame, uint32_t *length) override;

 private:
  iLBC_Enc_Inst_t m_tInstance{};
};

class CQorCodeciLBCDecode : public CQorDecodeCodecBase {
 public:
  ~CQorCodeciLBCDecode() override;

 protected:
  bool BuildState() override;
  void ReleaseState() override {}
  // Only whole 30 ms frames are taken; any other length (a 20 ms frame is 38
  // bytes) is dropped.
  void DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) override;

 private:
  // Decodes one frame, or conceals one when frame is null, and posts it.
  bool DecodeFrame(const unsigned char *frame);

  iLBC_Dec_Inst_t m_tInstance{};
};

// The codec module's reference-counted objects: codecs (with the stream
// filter), rate converters, voice activity detectors, gain controls and loss
// concealment, each made by its factory in two phases (construct, Init).
#pragma once

#include "foundation/vsreference.h"
#include "foundation/vsstream.h"
#include "media/codecmodule/dspcore.h"
#include "media/codecmodule/hvdi.h"
#include "portability/win32types.h"

class IObjectControl {
 public:
  // 0 on success.
  virtual LONG Init() = 0;
  virtual void Cleanup() = 0;

 protected:
  ~IObjectControl() = default;
};

class IVsAudioCodec : public IVsStream {
 public:
  virtual const TCodecType *GetCodecInfo() = 0;
  // Headerless frames: bytes written, or 0.
  virtual LONG Encode(const int16_t *in, LONG count, uint8_t *out, LONG outSize) = 0;
  // Samples written (never more than outSize), or 0.
  virtual LONG Decode(bool reset, uint8_t *in, LONG length, int16_t *out, LONG outSize) = 0;
};

class IVsRateFlow : public IVsReference {
 public:
  // 1 when the converter is not set up, else 0; updates both counts.
  virtual LONG Resample(const int16_t *in, int16_t *out, LONG *inCount, LONG *outCount) = 0;

 protected:
  ~IVsRateFlow() = default;
};

class IVsVox : public IVsReference {
 public:
  // True while in voice (hang-over included); level receives the average.
  virtual bool Process(const int16_t *samples, LONG count, DWORD *level) = 0;
  virtual bool ProcessSilence(LONG count) = 0;
  virtual void ForceLastWasVoice(bool voice, LONG samples) = 0;

 protected:
  ~IVsVox() = default;
};

class IVsAgc : public IVsReference {
 public:
  // In place; always 1.
  virtual LONG Process(int16_t *samples, LONG count) = 0;

 protected:
  ~IVsAgc() = default;
};

class IVsConcealment : public IVsReference {
 public:
  virtual void Process(int16_t *block, DWORD count) = 0;
  virtual void Conceal(int16_t *out, DWORD count) = 0;

 protected:
  ~IVsConcealment() = default;
};

// Forwards the IVsReference slots of an interface to the CVsReference base.
#define VS_CODEC_REFERENCE_SLOTS VS_STREAM_REFERENCE_SLOTS

class CAudioCodecImpl : public IVsAudioCodec, public IObjectControl, public CVsReference {
 public:
  CAudioCodecImpl(const TCodecType *row, bool encoder, IVsStream *out);
  ~CAudioCodecImpl() override;

  VS_CODEC_REFERENCE_SLOTS

  bool Read(unsigned char *buffer, DWORD length, DWORD *got) override;
  bool Write(const unsigned char *data, DWORD length, DWORD *written) override;
  void Close() override;
  const TCodecType *GetCodecInfo() override { return m_pRow; }
  LONG Encode(const int16_t *in, LONG count, uint8_t *out, LONG outSize) override;
  LONG Decode(bool reset, uint8_t *in, LONG length, int16_t *out, LONG outSize) override;
  LONG Init() override;
  void Cleanup() override;

 private:
  const TCodecType *m_pRow;
  hvdi_enc_state *m_pEncoder = nullptr;
  hvdi_dec_state *m_pDecoder = nullptr;
  int32_t m_nFrameSamples = 0;
  uint8_t m_bNotInitialised = 1;
  IVsStream *m_pOutput;
  uint8_t m_bEncoder;
  uint32_t m_dwHeld = 0;
  uint32_t m_dwCapacity = 0;
  uint8_t *m_pBuffer = nullptr;
};

class CRateFlowImpl : public CVsReference, public IVsRateFlow, public IObjectControl {
 public:
  CRateFlowImpl(int32_t inRate, int32_t outRate) : m_nInRate(inRate), m_nOutRate(outRate) {}
  ~CRateFlowImpl() override;

  VS_CODEC_REFERENCE_SLOTS

  LONG Resample(const int16_t *in, int16_t *out, LONG *inCount, LONG *outCount) override;
  LONG Init() override;
  void Cleanup() override;

 private:
  hvdi_rate *m_pRate = nullptr;
  int32_t m_nInRate;
  int32_t m_nOutRate;
  uint8_t m_bNotInitialised = 1;
};

class CVoxImpl : public CVsReference, public IVsVox, public IObjectControl {
 public:
  CVoxImpl(int32_t hangOver, int32_t level, int32_t rate) : m_tCore(hangOver, level, rate) {}
  ~CVoxImpl() override { Cleanup(); }

  VS_CODEC_REFERENCE_SLOTS

  bool Process(const int16_t *samples, LONG count, DWORD *level) override {
    return m_tCore.Process(samples, count, level);
  }
  bool ProcessSilence(LONG count) override { return m_tCore.ProcessSilence(count); }
  void ForceLastWasVoice(bool voice, LONG samples) override { m_tCore.ForceLastWasVoice(voice, samples); }
  LONG Init() override { return 0; }
  void Cleanup() override {}

 private:
  VsVoxCore m_tCore;
};

class CAgcImpl : public CVsReference, public IVsAgc, public IObjectControl {
 public:
  CAgcImpl(float level, int32_t rate) : m_nRate(rate), m_fLevel(level) {}
  ~CAgcImpl() override;

  VS_CODEC_REFERENCE_SLOTS

  LONG Process(int16_t *samples, LONG count) override;
  LONG Init() override;
  void Cleanup() override;

 private:
  int32_t m_nRate;
  float m_fLevel;
  hvdi_agc *m_pAgc = nullptr;
  uint8_t m_bNotInitialised = 1;
};

class CVsConcealmentImpl : public IVsConcealment, public IObjectControl, public CVsReference {
 public:
  CVsConcealmentImpl(int32_t rate, int32_t milliseconds) : m_nRate(rate), m_nMilliseconds(milliseconds) {}
  ~CVsConcealmentImpl() override { Cleanup(); }

  VS_CODEC_REFERENCE_SLOTS

  void Process(int16_t *block, DWORD count) override { m_tCore.Process(block, count); }
  void Conceal(int16_t *out, DWORD count) override { m_tCore.Conceal(out, count); }
  LONG Init() override { return m_tCore.Init(m_nRate, m_nMilliseconds) ? 0 : 255; }
  void Cleanup() override { m_tCore.Cleanup(); }

 private:
  int32_t m_nRate;
  int32_t m_nMilliseconds;
  VsConcealCore m_tCore;
};

// Factories: the interface with one reference for the caller, or null.
IVsAudioCodec *VsCodecFactory(const TCodecType &row, bool encoder, IVsStream *output = nullptr);
IVsRateFlow *VsRateFlowFactory(int32_t inRate, int32_t outRate);
// level: the silence-detection level, an average magnitude at or below which
// no frame counts as speech (0: no floor). rate 0 means 8000.
IVsVox *VsVoxFactory(int32_t hangOver, int32_t level, int32_t rate);
IVsAgc *VsAgcFactory(float level, int32_t rate);
IVsConcealment *VsConcealmentFactory(int32_t rate, int32_t milliseconds);

// Module start and stop: default hints.
bool VsCodecInitialize();
void VsCodecUninitialize();

// The two interfaces through which the codec manager drives a voice codec, the
// sinks it implements to receive their results, and the shared machinery of
// the wrappers: frame buffering with RTP timestamps and markers on the
// encoding side, bounded gap handling on the decoding side.
//
// Payload and sample blocks handed to a sink are fresh arrays; the sink owns
// them and frees them with delete[]. A null sample block with a count reports
// that many lost samples.
#pragma once

#include "foundation/vsreference.h"

#include <cstdint>

class IQorEncodeCodecSink {
 public:
  virtual HRESULT NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload,
                                uint32_t length, bool marker) = 0;

 protected:
  ~IQorEncodeCodecSink() = default;
};

class IQorDecodeCodecSink {
 public:
  virtual HRESULT NotifyDecoded(uint32_t line, short *samples, uint32_t count) = 0;

 protected:
  ~IQorDecodeCodecSink() = default;
};

class IQorEncodeCodec : public IVsReference {
 public:
  virtual HRESULT Setup(uint32_t line, uint32_t param, IQorEncodeCodecSink *sink) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // silentBefore: samples left out as silence since the previous call.
  virtual HRESULT Encode(const short *samples, uint32_t count, uint32_t silentBefore) = 0;
  virtual HRESULT SilenceStarted() = 0;

 protected:
  ~IQorEncodeCodec() = default;
};

class IQorDecodeCodec : public IVsReference {
 public:
  virtual HRESULT Setup(uint32_t line, uint32_t param, IQorDecodeCodecSink *sink) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // One RTP payload with its RTP timestamp; the caller keeps the bytes.
  virtual HRESULT Decode(uint32_t timestamp, const unsigned char *payload, uint32_t length) = 0;

 protected:
  ~IQorDecodeCodec() = default;
};

// Internal codec numbers with a wrapper.
constexpr uint32_t kQorCodecG711U = 0;
constexpr uint32_t kQorCodecGSM = 3;
constexpr uint32_t kQorCodecG711A = 8;
constexpr uint32_t kQorCodecSpeex = 97;
constexpr uint32_t kQorCodeciLBC = 98;

// Whether this build carries the iLBC wrappers (the FENWA_ILBC build switch).
#ifndef FENWA_ILBC
#define FENWA_ILBC 1
#endif
constexpr bool kQorCodeciLBCBuilt = FENWA_ILBC != 0;

// A forward timestamp jump up to this many samples is filled; a larger one
// (a restarted sender, hold and resume, or a hostile timestamp) resynchronises.
constexpr uint32_t kQorMaxFilledGap = 5999;
// At most this many samples of fill precede one payload.
constexpr uint32_t kQorMaxFillSamples = 960;

// The samples to fill before a payload with this timestamp: 0 without an
// expected timestamp (0), for a payload at or before it (serial order, so
// timestamps wrap), or for a jump beyond kQorMaxFilledGap; otherwise the jump,
// at most kQorMaxFillSamples.
uint32_t QorCodecGapToFill(uint32_t expected, uint32_t timestamp);

// G.711 samples per frame: the peer's frame= value when it is 80 to 480 in
// steps of 80, else the codec's SamplesPerFrame setting held to the same
// rule, else 160.
uint32_t QorG711SamplesPerFrame(bool ulaw, uint32_t frameLength);

#define QOR_CODEC_REFERENCE_SLOTS                                                            \
  HRESULT QueryInterface(const _GUID &iid, void **out) override {                            \
    return CVsReference::QueryInterface(iid, out);                                           \
  }                                                                                          \
  ULONG AddRef() override { return CVsReference::AddRef(); }                                 \
  ULONG Release() override { return CVsReference::Release(); }                               \
  LONG Reference() override { return CVsReference::Reference(); }                            \
  LONG Unreference() override { return CVsReference::Unreference(); }                        \
  LONG SelfDelete() override { return CVsReference::SelfDelete(); }                          \
  LONG DebugReference(const char *f, int l) override { return CVsReference::DebugReference(f, l); } \
  LONG DebugUnreference(const char *f, int l) override { return CVsReference::DebugUnreference(f, l); }

// The common encoder: buffers samples into frames, keeps the running RTP
// timestamp (samples at 8 kHz, wrapping) and the marker, and sends each coded
// frame at once. A codec supplies its frame size, first timestamp, state and
// the coding of one frame.
class CQorEncodeCodecBase : public CVsReference, public IQorEncodeCodec {
 public:
  CQorEncodeCodecBase(uint32_t codec, uint32_t samplesPerFrame, uint32_t firstTimestamp);
  ~CQorEncodeCodecBase() override;

  QOR_CODEC_REFERENCE_SLOTS

  HRESULT Setup(uint32_t line, uint32_t param, IQorEncodeCodecSink *sink) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT Encode(const short *samples, uint32_t count, uint32_t silentBefore) override;
  HRESULT SilenceStarted() override;

  uint32_t GetSamplesPerFrame() const { return m_nSamplesPerFrame; }
  bool IsStarted() const { return m_bStarted; }

 protected:
  // Builds the codec state; false leaves the wrapper stopped.
  virtual bool BuildState() = 0;
  virtual void ReleaseState() = 0;
  // Codes one whole frame into a fresh block (delete[]); null drops the frame.
  virtual unsigned char *CodeFrame(const short *frame, uint32_t *length) = 0;

  void Send(const short *frame);

  IQorEncodeCodecSink *m_pSink = nullptr;
  bool m_bStarted = false;
  uint32_t m_dwLine = 0;
  uint32_t m_dwParam = 0;
  const uint32_t m_dwCodec;
  const uint32_t m_nSamplesPerFrame;
  const uint32_t m_dwFirstTimestamp;
  uint32_t m_dwTimestamp = 0;
  bool m_bMarker = false;
  short *m_pFrame = nullptr;  // one frame of samples
  uint32_t m_nBuffered = 0;
};

// The common decoder: checks its state and arguments and hands the payload to
// the codec, which sends its blocks through Post.
class CQorDecodeCodecBase : public CVsReference, public IQorDecodeCodec {
 public:
  ~CQorDecodeCodecBase() override;

  QOR_CODEC_REFERENCE_SLOTS

  HRESULT Setup(uint32_t line, uint32_t param, IQorDecodeCodecSink *sink) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT Decode(uint32_t timestamp, const unsigned char *payload, uint32_t length) override;

  bool IsStarted() const { return m_bStarted; }
  uint32_t GetExpectedTimestamp() const { return m_dwExpected; }

 protected:
  virtual bool BuildState() = 0;
  virtual void ReleaseState() = 0;
  // Whether Start forgets the expected timestamp.
  virtual bool ResetsExpectedOnStart() const { return true; }
  virtual void DecodePayload(uint32_t timestamp, const unsigned char *payload, uint32_t length) = 0;

  void Post(short *samples, uint32_t count) { m_pSink->NotifyDecoded(m_dwLine, samples, count); }

  IQorDecodeCodecSink *m_pSink = nullptr;
  bool m_bStarted = false;
  uint32_t m_dwLine = 0;
  uint32_t m_dwParam = 0;
  uint32_t m_dwExpected = 0;  // 0: none yet
};

// Accepts everything and produces nothing: the encoder of a codec this build
// cannot code, so the line sends no audio.
class CQorEncodeCodecBogus : public CVsReference, public IQorEncodeCodec {
 public:
  QOR_CODEC_REFERENCE_SLOTS

  HRESULT Setup(uint32_t, uint32_t, IQorEncodeCodecSink *) override { return 0; }
  HRESULT Start() override { return 0; }
  HRESULT Stop() override { return 0; }
  HRESULT Encode(const short *, uint32_t, uint32_t) override { return 0; }
  HRESULT SilenceStarted() override { return 0; }
};

// The wrappers for an internal codec number, each with one reference for the
// caller. frameLength is the peer's frame= value (0: none), used by G.711.
// Codecs without an encoder get the bogus one; without a decoder, null.
IQorEncodeCodec *QorCreateEncodeCodec(uint32_t codec, uint32_t frameLength);
IQorDecodeCodec *QorCreateDecodeCodec(uint32_t codec, uint32_t frameLength);

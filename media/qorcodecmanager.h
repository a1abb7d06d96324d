// The codec manager: per call line, one encoder for the codec the line sends
// with and one decoder for every configured codec. Microphone blocks from the
// audio manager are encoded and handed to the RTP manager; payloads from the
// RTP manager are decoded and handed to the audio manager. Lives on its own
// queue thread; has no timer.
#pragma once

#include "interfaces/vsdeclare.h"
#include "media/codecwrappers/qorcodecwrapper.h"

#include <map>
#include <vector>

class CQorCodecManager : public CVsLifeTime,
                         public IVsTimerSink,
                         public IQorDecodeCodecSink,
                         public IQorEncodeCodecSink,
                         public IQorCodecManager {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorCodecManager, IVsReference)
  VS_DECLARE_INTERFACE(CQorCodecManager, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorCodecManager, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorCodecManager, IQorCodecManager)

 public:
  // One line with a running codec.
  struct TCodecInfo {
    uint32_t line = 0;
    uint32_t internal = 0;   // the codec the line encodes with
    uint32_t parameter = 0;  // given to every wrapper's Setup
    uint32_t frameLength = 0;
    IQorEncodeCodec *encoder = nullptr;
    // One entry per configured codec, in codec-list order; null where the
    // codec has no decoder. Each keeps its internal number, so a codec list
    // changed later cannot send a payload to the wrong decoder.
    struct TDecoder {
      uint32_t internal;
      IQorDecodeCodec *decoder;
    };
    std::vector<TDecoder> decoders;
  };

  CQorCodecManager();
  ~CQorCodecManager() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;

  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IQorCodecManager: every call arrives through the proxy, on this thread.
  // frameLength: the peer's frame= value (0: none), used by G.711.
  HRESULT StartCodec(uint32_t line, uint32_t codec, uint32_t frameLength, uint32_t parameter) override;
  HRESULT StopCodec(uint32_t line) override;
  // The payload and the samples belong to this call and are freed here.
  HRESULT Decode(uint32_t line, uint32_t codec, uint32_t timestamp, unsigned char *payload,
                 uint32_t length) override;
  HRESULT Encode(uint32_t line, short *samples, uint32_t count, uint32_t silentBefore) override;
  HRESULT SilenceStarted(uint32_t line) override;

  // The wrappers' results, called inside Encode and Decode on this thread.
  HRESULT NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload,
                        uint32_t length, bool marker) override;
  HRESULT NotifyDecoded(uint32_t line, short *samples, uint32_t count) override;

  // For tests: the line's record, or null.
  const TCodecInfo *GetCodecInfo(uint32_t line) const;

  CQorCodecManager(const CQorCodecManager &) = delete;
  CQorCodecManager &operator=(const CQorCodecManager &) = delete;

 private:
  void DestroyRecord(TCodecInfo *info);

  bool m_bStopping = false;
  IQorRTPManager *m_pRTPManager = nullptr;
  IQorAudioManager *m_pAudioManager = nullptr;
  uint32_t m_dwTimerId = 0;  // no timer is ever started
  std::map<uint32_t, TCodecInfo *> m_tCodecs;
};

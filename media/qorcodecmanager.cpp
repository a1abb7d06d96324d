/*
 * Keeps one record per call line, holding an encoder for the codec that line sends with and a
 * decoder for every codec in the codec table, each set up with this object as its sink. Encode and
 * Decode look up the line and hand the data to the matching wrapper. The wrapper reports back
 * through NotifyEncoded and NotifyDecoded, which forward to the RTP and audio manager proxies
 * taken in phase 1. Each buffer passed into these four methods is either freed or passed on. After
 * phase 5 sets m_bStopping, the data paths only free their buffers.
 */
#include "media/qorcodecmanager.h"

#include "settings/qorcodectable.h"
#include "foundation/vserror.h"
#include "foundation/vsproxy.h"
#include "foundation/vstimer.h"

#include <new>

CQorCodecManager::CQorCodecManager()
    : VS_DECLARED(CQorCodecManager, IVsReference), VS_DECLARED(CQorCodecManager, IVsLifeTime),
      VS_DECLARED(CQorCodecManager, IVsTimerSink), VS_DECLARED(CQorCodecManager, IQorCodecManager) {}

// Done never empties m_tCodecs, so the wrappers of any line still recorded are stopped and
// released only here.
CQorCodecManager::~CQorCodecManager() {
  for (auto &entry : m_tCodecs)
    DestroyRecord(entry.second);
  m_tCodecs.clear();
}

HRESULT CQorCodecManager::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    if (g_bHasLoadedErrorSink)
      VsOutputDebug("Cocec manager thread starting...", nullptr, 0);
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    // A reference is taken only on a proxy that was found, which is why Done guards each
    // Unreference with a null check.
    m_pRTPManager = static_cast<IQorRTPManager *>(registrar->GetProxy(kVsRegistrationNameIQorRTPManager));
    if (m_pRTPManager)
      m_pRTPManager->Reference();
    m_pAudioManager = static_cast<IQorAudioManager *>(registrar->GetProxy(kVsRegistrationNameIQorAudioManager));
    if (m_pAudioManager)
      m_pAudioManager->Reference();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorCodecManager::Done(ELifeTimePhases phase) {
  if (phase == 5) {
    // Set before the peers are released, so calls still queued after this phase free their buffers
    // instead of reaching a peer that is about to become null.
    m_bStopping = true;
    if (m_dwTimerId) {
      VsGetCVsTimer()->CancelTimeout(m_dwTimerId);
      m_dwTimerId = 0;
    }
    if (m_pRTPManager) {
      m_pRTPManager->Unreference();
      m_pRTPManager = nullptr;
    }
    if (m_pAudioManager) {
      m_pAudioManager->Unreference();
      m_pAudioManager = nullptr;
    }
  }
  return CVsLifeTime::Done(phase);
}

HRESULT CQorCodecManager::NotifyTimeEvent(uint32_t, TVsTimeoutReason) { return 0; }

// Each wrapper is stopped before this manager drops its reference. Decoder entries may hold null
// for codecs without a decoder, so each one is checked.
void CQorCodecManager::DestroyRecord(TCodecInfo *info) {
  if (!info)
    return;
  if (info->encoder) {
    info->encoder->Stop();
    info->encoder->Unreference();
  }
  for (TCodecInfo::TDecoder &d : info->decoders) {
    if (d.decoder) {
      d.decoder->Stop();
      d.decoder->Unreference();
    }
  }
  delete info;
}

HRESULT CQorCodecManager::StartCodec(uint32_t line, uint32_t codec, uint32_t frameLength, uint32_t parameter) {
  if (m_bStopping)
    return 0;
  auto found = m_tCodecs.find(line);
  if (found != m_tCodecs.end()) {
    TCodecInfo *old = found->second;
    // An identical start (same codec, parameter and frame length) leaves the running wrappers
    // untouched. Any difference, for example frame length 20 becoming 30 on the same codec, tears
    // down the old record and builds a new one.
    if (old->internal == codec && old->parameter == parameter && old->frameLength == frameLength)
      return 0;
    // Erased from the map before it is destroyed, so the map never holds a freed record.
    m_tCodecs.erase(found);
    DestroyRecord(old);
  }

  TCodecInfo *info = new (std::nothrow) TCodecInfo;
  // On allocation failure the line is simply left without a codec; the result is 0 either way, so
  // callers cannot tell.
  if (!info)
    return 0;
  info->line = line;
  info->internal = codec;
  info->parameter = parameter;
  info->frameLength = frameLength;
  // The encoder may be null; the record is still stored, so decoding on this line keeps working.
  info->encoder = QorCreateEncodeCodec(codec, frameLength);
  if (info->encoder) {
    info->encoder->Setup(line, parameter, this);
    info->encoder->Start();
  }
  CQorCodecTable table;
  uint32_t total = table.GetTotalCodecs();
  // A decoder is built for every configured codec, not just the negotiated one, so a payload in
  // any listed codec finds a decoder without another StartCodec.
  info->decoders.reserve(total);
  for (uint32_t i = 0; i < total; ++i) {
    uint32_t internal = table.GetCodecInternalMagicNumber(i);
    IQorDecodeCodec *decoder = QorCreateDecodeCodec(internal, frameLength);
    if (decoder) {
      decoder->Setup(line, parameter, this);
      decoder->Start();
    }
    // Null decoders are pushed as well: Decode then finds the codec's entry, stops searching and
    // drops the payload.
    info->decoders.push_back({internal, decoder});
  }
  m_tCodecs[line] = info;
  return 0;
}

HRESULT CQorCodecManager::StopCodec(uint32_t line) {
  auto found = m_tCodecs.find(line);
  if (found == m_tCodecs.end())
    return 0;
  TCodecInfo *info = found->second;
  m_tCodecs.erase(found);
  DestroyRecord(info);
  return 0;
}

// The first entry with a matching codec number gets the payload. The payload is deleted after
// Decode returns on every path, so a wrapper must copy anything it keeps.
HRESULT CQorCodecManager::Decode(uint32_t line, uint32_t codec, uint32_t timestamp, unsigned char *payload,
                                 uint32_t length) {
  if (!m_bStopping) {
    auto found = m_tCodecs.find(line);
    if (found != m_tCodecs.end()) {
      for (TCodecInfo::TDecoder &d : found->second->decoders) {
        if (d.internal == codec) {
          if (d.decoder)
            d.decoder->Decode(timestamp, payload, length);
          break;
        }
      }
    }
  }
  delete[] payload;
  return 0;
}

// As with Decode, the samples are freed here after the encoder returns, whether or not a line or
// encoder was found.
HRESULT CQorCodecManager::Encode(uint32_t line, short *samples, uint32_t count, uint32_t silentBefore) {
  if (!m_bStopping) {
    auto found = m_tCodecs.find(line);
    if (found != m_tCodecs.end() && found->second->encoder)
      found->second->encoder->Encode(samples, count, silentBefore);
  }
  delete[] samples;
  return 0;
}

HRESULT CQorCodecManager::SilenceStarted(uint32_t line) {
  if (m_bStopping)
    return 0;
  auto found = m_tCodecs.find(line);
  if (found != m_tCodecs.end() && found->second->encoder)
    found->second->encoder->SilenceStarted();
  return 0;
}

// The RTP manager takes ownership of the payload and frees it itself. The payload is freed here
// only when it cannot be forwarded.
HRESULT CQorCodecManager::NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload,
                                        uint32_t length, bool marker) {
  if (m_pRTPManager && !m_bStopping)
    m_pRTPManager->NotifyEncoded(line, timestamp, codec, payload, length, marker);
  else
    delete[] payload;
  return 0;
}

// Play takes ownership of the samples; the audio manager in this program deletes them.
HRESULT CQorCodecManager::NotifyDecoded(uint32_t line, short *samples, uint32_t count) {
  if (m_pAudioManager && !m_bStopping)
    m_pAudioManager->Play(line, samples, count);
  else
    delete[] samples;
  return 0;
}

// The pointer stays owned by the map and lasts only until the next StartCodec or StopCodec for
// that line.
const CQorCodecManager::TCodecInfo *CQorCodecManager::GetCodecInfo(uint32_t line) const {
  auto found = m_tCodecs.find(line);
  return found == m_tCodecs.end() ? nullptr : found->second;
}

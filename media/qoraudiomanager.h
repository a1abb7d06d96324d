// The audio manager in its smallest form: it binds to its thread, answers every call and ticks every second.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"

// Joins the reference-counted lifetime base, the timer sink and the audio-manager interface; every
// reference and query call below forwards to CVsLifeTime, so one count governs the object
// whichever of these interfaces a caller holds.
class CQorAudioManager : public CVsLifeTime, public IVsTimerSink, public IQorAudioManager {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorAudioManager, IVsReference)
  VS_DECLARE_INTERFACE(CQorAudioManager, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorAudioManager, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorAudioManager, IQorAudioManager)

 public:
  CQorAudioManager();
  ~CQorAudioManager() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  // Phase 1 fetches the peers, 2 starts the timer, 5 stops it and lets the peers go.
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IQorAudioManager
  HRESULT Start(uint32_t) override { return S_OK; }
  HRESULT Stop(uint32_t) override { return S_OK; }
  HRESULT Focus(uint32_t) override { return S_OK; }
  HRESULT SetState(uint32_t, IQorSIPProtocol::ESIPConnectionState) override { return S_OK; }
  HRESULT PlayTone(uint32_t, IQorSIPProtocol::ESIPDTMFTones, bool) override { return S_OK; }
  HRESULT RecordTone(uint32_t, IQorSIPProtocol::ESIPDTMFTones) override { return S_OK; }
  // The sample block belongs to this call: the codec manager passes its decoded buffer here
  // instead of freeing it, so this method must delete it even though nothing is played, or every
  // decoded frame would leak.
  HRESULT Play(uint32_t, short *samples, uint32_t) override {
    delete[] samples;
    return S_OK;
  }
  HRESULT RequestMute(bool) override { return S_OK; }
  HRESULT RequestTalkPushed(bool) override { return S_OK; }
  HRESULT RequestSpeakerVolumeLevel(uint32_t) override { return S_OK; }
  HRESULT RequestMicrophoneVolumeLevel(uint32_t) override { return S_OK; }
  HRESULT RequestSilenceDetectionLevel(uint32_t) override { return S_OK; }
  HRESULT RequestEnableConferencing(bool) override { return S_OK; }
  HRESULT RequestEnableConferencingForLine(uint32_t, bool) override { return S_OK; }
  HRESULT RequestForceLastWasVoice(uint32_t, bool) override { return S_OK; }
  HRESULT NotifyReloadSettings() override { return S_OK; }
  HRESULT RequestAudioTest(IQorSIPProtocol::EAudioTest) override { return S_OK; }
  HRESULT NotifyVoxSettings(uint32_t, uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyAudioVoxAvailable(_GUID, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) override { return S_OK; }
  HRESULT NotifySelvaneAudioMode(uint32_t, IQorAudioManager::ESelvaneAudioMode) override { return S_OK; }

 protected:
  // Peer interfaces, null by default; code that uses them must allow for null outside the phases
  // in which they are held.
  IQorSIPProtocol *m_pSIPProtocolPeer = nullptr;
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  IQorCodecManager *m_pCodecManagerPeer = nullptr;
  IQorPellam *m_pPellamPeer = nullptr;
  // Timer id, 0 while no timer has been set.
  uint32_t m_dwTimer = 0;
};

// The SIP engine in its smallest form: it binds to its thread, answers every call and ticks every 250 ms.
#pragma once

#include "app/interfaces/vsdeclare.h"
#include "foundation/vstimer.h"
#include "net/vsconnection.h"

// One object serves as lifetime, timer sink, connection sink and SIP engine interface. Its
// reference counting and interface lookup all go to CVsLifeTime, so every base shares one count.
class CQorSIPProtocol : public CVsLifeTime, public IVsTimerSink, public IVsConnectionSink, public IQorSIPProtocol {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsReference)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IVsConnectionSink)
  VS_DECLARE_INTERFACE(CQorSIPProtocol, IQorSIPProtocol)

 public:
  CQorSIPProtocol();
  ~CQorSIPProtocol() override;

  // These overrides route each base's declaration of these methods to the single CVsLifeTime body,
  // so whichever interface pointer a caller holds, AddRef and Release change the same count.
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

  // IVsConnectionSink: nothing is opened, so nothing arrives; a buffer that
  // does is the callee's to free.
  void OnListening(uint32_t) override {}
  void OnConnection(uint32_t) override {}
  void OnAccept(uint32_t, uint32_t, CVsIPAddress, uint32_t) override {}
  // Frees the buffer with delete[], so the sender must have allocated it with new[] and must not
  // use it after the call. The connection id, address and size are not read.
  void OnDataArrived(uint32_t, uint8_t *data, uint32_t) override { delete[] data; }
  void OnPacketArrivedFrom(uint32_t, CVsIPAddress, uint8_t *data, uint32_t) override { delete[] data; }
  void OnDataSendReady(uint32_t) override {}
  void OnClose(uint32_t) override {}
  void OnAdoptSocket(uint32_t, uint32_t) override {}

  // IQorSIPProtocol
  HRESULT RequestCall(uint32_t, const char *, uint32_t, const char *) override { return S_OK; }
  HRESULT RequestLineSelect(uint32_t) override { return S_OK; }
  HRESULT RequestLineHangup(uint32_t) override { return S_OK; }
  HRESULT RequestTransfer(uint32_t, const char *) override { return S_OK; }
  HRESULT RequestMonitoredTransfer(uint32_t, uint32_t) override { return S_OK; }
  HRESULT RequestMute(bool) override { return S_OK; }
  HRESULT RequestTalkPushed(bool) override { return S_OK; }
  HRESULT RequestDigitDialed(uint32_t, bool) override { return S_OK; }
  HRESULT RequestDTMF(uint32_t, IQorSIPProtocol::ESIPDTMFTones, bool, bool) override { return S_OK; }
  HRESULT RequestSpeakerVolumeLevel(uint32_t) override { return S_OK; }
  HRESULT RequestMicrophoneVolumeLevel(uint32_t) override { return S_OK; }
  HRESULT RequestSilenceDetectionLevel(uint32_t) override { return S_OK; }
  HRESULT NotifyAudioState(IQorSIPProtocol::ESIPAudioState) override { return S_OK; }
  HRESULT NotifyApplicationClose() override { return S_OK; }
  HRESULT NotifySettingsChanged() override { return S_OK; }
  HRESULT RequestAllowSIPRegistration() override { return S_OK; }
  HRESULT RequestAllowCodec(uint32_t, bool) override { return S_OK; }
  HRESULT NotifyNATMode(IQorSIPProtocol::ENATMode) override { return S_OK; }
  HRESULT RequestEnableConferencing(bool) override { return S_OK; }
  HRESULT RequestDurationUntilForwardToVoiceMail(uint32_t) override { return S_OK; }
  HRESULT RequestDND(bool) override { return S_OK; }
  HRESULT RequestAutoAnswer(bool) override { return S_OK; }
  HRESULT RequestAutoConference(bool) override { return S_OK; }
  HRESULT RequestIgnore(uint32_t) override { return S_OK; }
  HRESULT RequestSendToVoiceMail(uint32_t) override { return S_OK; }
  HRESULT RequestSecureLine(uint32_t, bool) override { return S_OK; }
  HRESULT NotifyRTPReady(uint32_t, uint16_t, uint16_t) override { return S_OK; }
  HRESULT NotifyDoneAudioTuningWizard() override { return S_OK; }
  HRESULT NotifyDoneCustomLoginDialog() override { return S_OK; }
  HRESULT NotifyReloadSettings() override { return S_OK; }
  HRESULT NotifyCorvix(IQorSIPProtocol::ECorvixConnect) override { return S_OK; }
  HRESULT NotifyCorvixReady(uint32_t, bool) override { return S_OK; }
  HRESULT NotifyCorvixSIPPort(uint16_t) override { return S_OK; }
  // Like the connection sinks above, this one takes ownership of the packet buffer and frees it
  // with delete[] before reporting S_OK. The id, port and size are ignored.
  HRESULT NotifyPacketArrivedFromCorvix(uint32_t, uint16_t, unsigned char *data, uint32_t) override {
    delete[] data;
    return S_OK;
  }
  HRESULT NotifyKeepAliveDurationOkay(uint32_t) override { return S_OK; }
  HRESULT NotifySelvaneInfo(const char *) override { return S_OK; }
  HRESULT NotifyEngagedSelvane(const char *, _GUID, uint32_t, const char *, const char *) override { return S_OK; }
  HRESULT NotifyAudioAdBeginPlayed(uint32_t) override { return S_OK; }
  HRESULT NotifyIPAddressChanged() override { return S_OK; }

 protected:
  // The peers start null and are filled only in phase 1 of Init, then let go in phase 5, so they
  // are null before phase 1 runs.
  IQorSIPUI *m_pSIPUIPeer = nullptr;
  IQorRTPManager *m_pRTPManagerPeer = nullptr;
  IQorAudioManager *m_pAudioManagerPeer = nullptr;
  IQorCodecManager *m_pCodecManagerPeer = nullptr;
  IQorHTTPCalls *m_pHTTPCallsPeer = nullptr;
  IQorCorvix *m_pCorvixPeer = nullptr;
  IQorPellam *m_pPellamPeer = nullptr;
  // Starts at 0 and is only set once phase 2 of Init starts the timer; phase 5 stops that timer.
  uint32_t m_dwTimer = 0;
};

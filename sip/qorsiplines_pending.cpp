// Placeholder bodies for the line state machine, calls, transfers and SDP,
// until the line code replaces this file.
#include "sip/qorsipprotocol.h"

// Each request and notification here ignores its arguments and returns S_OK, so a caller sees
// success while no line, call or audio setting changes.
HRESULT CQorSIPProtocol::RequestCall(uint32_t, const char *, uint32_t, const char *) { return S_OK; }
HRESULT CQorSIPProtocol::RequestLineSelect(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestLineHangup(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestTransfer(uint32_t, const char *) { return S_OK; }
HRESULT CQorSIPProtocol::RequestMonitoredTransfer(uint32_t, uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestMute(bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestTalkPushed(bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestDigitDialed(uint32_t, bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestDTMF(uint32_t, ESIPDTMFTones, bool, bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestSpeakerVolumeLevel(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestMicrophoneVolumeLevel(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestSilenceDetectionLevel(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::NotifyAudioState(ESIPAudioState) { return S_OK; }
HRESULT CQorSIPProtocol::RequestEnableConferencing(bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestDND(bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestAutoAnswer(bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestAutoConference(bool) { return S_OK; }
HRESULT CQorSIPProtocol::RequestIgnore(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestSendToVoiceMail(uint32_t) { return S_OK; }
HRESULT CQorSIPProtocol::RequestSecureLine(uint32_t, bool) { return S_OK; }
HRESULT CQorSIPProtocol::NotifyRTPReady(uint32_t, uint16_t, uint16_t) { return S_OK; }
HRESULT CQorSIPProtocol::NotifyAudioAdBeginPlayed(uint32_t) { return S_OK; }

// Sets the new state with no check of the move from the old one; a null info is ignored.
void CQorSIPProtocol::ChangeState(TLineInfo *info, ESIPConnectionState state) {
  if (info)
    info->m_eState = state;
}
// Acts only once per line, because m_bClosing blocks a second call and leaves the state as it
// stands. The first call moves the line to 24, which is eClosed in ESIPConnectionState, and does
// not touch the maps.
void CQorSIPProtocol::CleanInfo(TLineInfo *info) {
  if (info && !info->m_bClosing) {
    info->m_bClosing = true;
    info->m_eState = ESIPConnectionState(24);
  }
}
// Removes the line from the Call-ID map, and from the line map when its number is not kNoLine,
// before deleting it. This way neither map keeps a pointer to freed memory, and the caller must
// not use info afterwards.
void CQorSIPProtocol::DestroyInfo(TLineInfo *info) {
  if (!info)
    return;
  m_mapLinesByCallID.RemoveKey(info->m_cCallID);
  if (info->m_dwLine != kNoLine)
    m_mapLines.RemoveKey(info->m_dwLine);
  delete info;
}
// Every query below answers false, so no line counts as in a conference, as forwarded, or as
// having two codecs on.
void CQorSIPProtocol::FixCallState() {}
bool CQorSIPProtocol::IsFocusLineInConference() { return false; }
bool CQorSIPProtocol::IsForwardEnabled(TLineInfo *) { return false; }
bool CQorSIPProtocol::IsForwardEnabled(DWORD) { return false; }
bool CQorSIPProtocol::IsForwardToVoiceMailEnabled(TLineInfo *) { return false; }
bool CQorSIPProtocol::IsForwardToVoiceMailEnabled(DWORD) { return false; }
void CQorSIPProtocol::ApplyDialPrefixCodecs(TLineInfo *, const CVsString &, DWORD) {}

void CQorSIPProtocol::NotifyAboutInvite(const CQorSIPRequest *) {}
void CQorSIPProtocol::NotifyAboutBye(const CQorSIPRequest *) {}
void CQorSIPProtocol::NotifyAboutRefer(const CQorSIPRequest *) {}
void CQorSIPProtocol::NotifyAboutNotify(const CQorSIPRequest *) {}
void CQorSIPProtocol::NotifyAboutMessage(const CQorSIPRequest *) {}
void CQorSIPProtocol::CheckRingTimers(uint64_t) {}

// Leaves the message and every output argument as the caller passed them, including the string and
// the unsigned long reference.
void CQorSIPProtocol::GenerateSDP(CQorSIPMessage &, DWORD, const CVsString &, bool, const CVsIPAddress &,
                                  CVsString &, unsigned long, unsigned long &) {}
void CQorSIPProtocol::ParseSDPData(TLineInfo *, const CVsString &) {}
bool CQorSIPProtocol::AtLeastTwoCodecsOn(TLineInfo *) { return false; }

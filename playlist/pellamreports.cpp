// Complete clips handed to the audio manager and the user interface, text
// advertisements for the message window, and play reports to the service.
#include "settings/qorsettings.h"
#include "playlist/qorpellam.h"
#include "portability/weburl.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

uint32_t Lower(uint32_t left, uint32_t played) { return played > left ? 0 : left - played; }

// A value between double quotes of the message window's INI text: no control
// character may start a line of its own, and a backslash cannot eat the
// closing quote.
std::string QuotedValue(const char *text) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F)
      continue;
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += char(*p);
  }
  out += '"';
  return out;
}

}  // namespace

std::string CQorPellam::AnnounceKey(const _GUID &file) {
  return std::string("pellam-announce:") + VsGuidToHex(file, false).SafeGetStr();
}

bool CQorPellam::IsAcceptableAdURL(const char *url) {
  // "$" starts a macro that the browser launch would expand with settings,
  // and the service is not to choose any.
  return url && WebUrlIsPlainLink(url, "$", false);
}

std::string CQorPellam::BuildTextAd(const STPlayListEntry &e) {
  std::string ini = "MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"\r\n";
  ini += "MessageIgnorePreviouslyShown1=1\r\n";
  ini += "MessageText1=" + QuotedValue(e.sMessageText) + "\r\n";
  ini += "MessageURL1=" + QuotedValue(e.sMessageURL) + "\r\n";
  ini += "MessageDisplayInSeconds1=\"" +
         std::to_string(e.dwMessageDisplayTime ? e.dwMessageDisplayTime : 10u) + "\"\r\n";
  if (e.dwMessageFlags)
    ini += "MessageDrawStlye1=\"" + std::to_string(e.dwMessageFlags) + "\"\r\n";
  return ini;
}

void CQorPellam::AnnounceReady(STPlayListEntry *e) {
  if (!m_pAudioManagerPeer)
    return;
  m_pAudioManagerPeer->NotifyVoxSettings(m_dwPlayBeginAdEveryNCalls, m_dwPlayEndAdEveryNCalls,
                                         m_dwPlayDuringAdAfterNSecondsIntoCall,
                                         m_dwPlayDuringAdEveryNSecondsAfterFirstPlay);
  m_pAudioManagerPeer->NotifyAudioVoxAvailable(e->tFileID, e->dwType, e->dwWeight, e->dwPlaysBegin,
                                               e->dwPlaysDuring, e->dwPlaysEnd, e->sPath);
  if (e->dwType == 2 && m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyRingTone(e->tFileID, e->sFriendlyName);
}

HRESULT CQorPellam::NotifyReportPlayed(_GUID file, uint32_t begin, uint32_t during, uint32_t end) {
  if (m_bClosing)
    return S_OK;
  STPlayListEntry *e = FindEntry(file);
  if (!e)
    return S_OK;
  auto add = [](uint32_t &a, uint32_t b) { a = b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; };
  add(e->dwUnreportedBegin, begin);
  add(e->dwUnreportedDuring, during);
  add(e->dwUnreportedEnd, end);
  if (e->dwType == 3) {
    e->dwPlaysBegin = Lower(e->dwPlaysBegin, begin);
    e->dwPlaysDuring = Lower(e->dwPlaysDuring, during);
    e->dwPlaysEnd = Lower(e->dwPlaysEnd, end);
    char value[40];
    snprintf(value, sizeof value, "%u,%u,%u", e->dwPlaysBegin, e->dwPlaysDuring, e->dwPlaysEnd);
    QorSetIniString(AnnounceKey(e->tFileID).c_str(), value, false);
  }
  ReportAllStats();
  return S_OK;
}

void CQorPellam::ReportAllStats() {
  if (m_qwCloseDue)
    return;
  if (m_dwState == 0) {
    m_qwReconnectStamp = 0;
    Close();
    return;
  }
  if (m_dwState != 3)
    return;
  const uint32_t generation = m_cSession.Generation();
  for (size_t i = 0; i < m_cPlayList.size() && m_dwState == 3 && m_cSession.Generation() == generation; ++i) {
    STPlayListEntry *e = m_cPlayList[i];
    if (!e->dwUnreportedBegin && !e->dwUnreportedDuring && !e->dwUnreportedEnd)
      continue;
    CQorMarshal_Pellam_ClientToServer_RequestReportPlayedFile report;
    report.m_tGroupID = e->tGroupID;
    report.m_tFileID = e->tFileID;
    report.m_dwSuccessfulPlaysBegin = e->dwUnreportedBegin;
    report.m_dwSuccessfulPlaysDuring = e->dwUnreportedDuring;
    report.m_dwSuccessfulPlaysEnd = e->dwUnreportedEnd;
    // Counts stay with the entry until their report is queued.
    if (!SendCommand(report))
      break;
    e->dwUnreportedBegin = e->dwUnreportedDuring = e->dwUnreportedEnd = 0;
  }
}

HRESULT CQorPellam::NotifyDisplayTextAd(_GUID file) {
  if (m_bClosing || !m_pSIPUIPeer)
    return S_OK;
  STPlayListEntry *e = FindEntry(file);
  if (!e || e->sMessageText.IsEmpty() || e->sMessageURL.IsEmpty())
    return S_OK;
  // The service is not authenticated: only a plain web address may reach the browser.
  if (!IsAcceptableAdURL(e->sMessageURL))
    return S_OK;
  m_pSIPUIPeer->NotifyMessagesAvailable(BuildTextAd(*e).c_str(), true);
  return S_OK;
}

// Transfer and conference from the phone, and the call features the engine
// keeps only for as long as it runs (do-not-disturb, auto-answer and
// auto-conference are told to it again after each settings load).
#include "settings/qorsettings.h"
#include "ui/qorsipui.h"

namespace {
bool InCall(const CQorSIPUI::TLineInfo *record) {
  return record && record->state >= IQorSIPProtocol::eReestablishing && record->state <= IQorSIPProtocol::eCallOnHold;
}
}  // namespace

uint32_t CQorSIPUI::OtherLineInCall(uint32_t line) const {
  for (const auto &entry : m_lines)
    if (entry.first != line && InCall(entry.second))
      return entry.first;
  return kNoLine;
}

// One button for both kinds of transfer:
// - with the focus on a call and another call up, the two peers are joined
//   (the focus call's peer is asked to replace the other call);
// - with the focus on a call alone, that call waits on hold while a free line
//   takes the number to transfer it to;
// - with the focus on that line and a number typed, the waiting call goes to
//   the number and the typing line is put away.
void CQorSIPUI::OnTransferButton() {
  if (!m_pSIPProtocolPeer || m_nFocusLine == kNoLine || IsFocusLineInConference())
    return;
  TLineInfo *focus = GetLineByID(m_nFocusLine, true, false);
  if (!focus)
    return;
  if (InCall(focus)) {
    uint32_t other = OtherLineInCall(m_nFocusLine);
    if (other != kNoLine) {
      m_nTransferLine = m_nTransferTypingLine = kNoLine;
      m_pSIPProtocolPeer->RequestMonitoredTransfer(other, m_nFocusLine);
      return;
    }
    uint32_t free = GetUnusedLineID();
    if (free == kNoLine)
      return;
    m_nTransferLine = m_nFocusLine;
    m_nTransferTypingLine = free;
    TLineInfo *typing = GetLineByID(free, false, true);
    typing->message = QorGetIniString("ui_messages:Transfer", "");
    NotifyRepaint(m_hMainWindow, false);
    return;
  }
  TLineInfo *waiting = m_nTransferLine == kNoLine ? nullptr : GetLineByID(m_nTransferLine, true, false);
  if (!focus->idle || focus->dialString.IsEmpty() || !InCall(waiting))
    return;
  CVsString uri = focus->dialString;
  uint32_t account = 0;
  if (!CreateSIPURL(uri, account, waiting->account)) {
    focus->message = QorGetIniString("ui_messages:CallNotApproved", "");
    NotifyRepaint(m_hMainWindow, false);
    return;
  }
  const uint32_t typingLine = m_nFocusLine, transferred = m_nTransferLine;
  m_nTransferLine = m_nTransferTypingLine = kNoLine;
  m_pSIPProtocolPeer->RequestTransfer(transferred, uri.SafeGetStr());
  m_pSIPProtocolPeer->RequestLineHangup(typingLine);
  // The transferred call stays on hold; its progress is what the display shows.
  SetLineInFocus(kNoLine);
  m_nDisplayedLine = transferred;
  NotifyRepaint(m_hMainWindow, false);
}

// The engine answers with the conference it made (or none), which sets the
// button without an event.
void CQorSIPUI::OnConferenceButton(uint32_t value) {
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->RequestEnableConferencing(value == 1);
}

void CQorSIPUI::TellEngineCallFeatures() {
  if (!m_pSIPProtocolPeer)
    return;
  m_pSIPProtocolPeer->RequestDND(QorGetIniDWORD("settings:DNDEnabled", 0) != 0);
  m_pSIPProtocolPeer->RequestAutoAnswer(QorGetIniDWORD("settings:AutoAnswerEnabled", 0) != 0);
  m_pSIPProtocolPeer->RequestAutoConference(QorGetIniDWORD("settings:AutoConferenceEnabled", 0) != 0);
}

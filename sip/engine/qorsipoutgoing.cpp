// Calls the user places: the request, the codecs a dialled prefix forces,
// the wait for RTP ports and the announcement, the answers to the INVITE, and
// transfers (blind, and attended with Replaces) with their progress.
#include "settings/qorcodectable.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "sip/engine/qorsiplinehelpers.h"
#include "sip/engine/siplinestate.h"

#include <cstring>

// Parses a call or transfer target. On any failure the URL stays empty and false is returned.
bool QorParseTargetURL(const char *text, CQorSIPURL &url) {
  url.Empty();
  if (!text)
    return false;
  CVsString t(text);
  // Trim blanks around it.
  int b = 0, e = t.GetLength();
  // Only spaces and tabs are trimmed, from both ends.
  while (b < e && (t.GetAt(b) == ' ' || t.GetAt(b) == '\t'))
    ++b;
  while (e > b && (t.GetAt(e - 1) == ' ' || t.GetAt(e - 1) == '\t'))
    --e;
  t = t.Mid(b, e - b);
  if (t.IsEmpty())
    return false;
  // Any control character, space, quote, angle bracket or DEL inside the text rejects it. So a
  // display-name form such as "Bob <sip:b@h>" fails.
  for (int i = 0; i < t.GetLength(); ++i) {
    unsigned char c = static_cast<unsigned char>(t.GetAt(i));
    if (c <= ' ' || c == '"' || c == '<' || c == '>' || c == 0x7f)
      return false;
  }
  CQorSIPURL parsed;
  const char *start = t;
  const char *end = start + t.GetLength();
  const char *stop = parsed.ParseFrom(start, end);
  // The parser must consume the whole text and yield a non-empty URL; trailing characters fail.
  if (stop != end || parsed.IsEmpty())
    return false;
  url = parsed;
  return true;
}

namespace {

// How long the referrer may count on the implicit subscription of its REFER
// while the placed call is still under way; every progress NOTIFY says so
// again, the final one ends it.
const unsigned kReferSubscriptionSeconds = 60;

// Only tells the UI and RTP manager the line hung up. No line record is touched, so a refused
// request leaves the line as it was.
void Refuse(CQorSIPProtocol *engine, uint32_t line) {
  if (engine->GetSIPUI())
    engine->GetSIPUI()->NotifyLineHungUp(line);
  if (engine->GetRTPManager())
    engine->GetRTPManager()->NotifyLineHungUp(line);
}

struct TPrefixEntry {
  CVsString cPrefix;
  DWORD dwAccount;  // kNoAccount: every account
};

// "prefix[,account];..." with spaces removed; an empty entry ends the list.
std::vector<TPrefixEntry> ParsePrefixList(const CVsString &text) {
  std::vector<TPrefixEntry> out;
  std::string s;
  // All whitespace is dropped first, so "12, 3 ;45" reads as "12,3;45".
  for (int i = 0; i < text.GetLength(); ++i) {
    char c = text.GetAt(i);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
      s += c;
  }
  size_t pos = 0;
  // Example: "00,2;011" gives prefix "00" for account 2 and "011" for every account. A trailing
  // ";" yields an empty entry, which ends the list.
  while (pos <= s.size()) {
    size_t semi = s.find(';', pos);
    std::string entry = s.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    size_t comma = entry.find(',');
    std::string prefix = entry.substr(0, comma);
    std::string account = comma == std::string::npos ? std::string() : entry.substr(comma + 1);
    if (prefix.empty() && account.empty())
      break;
    TPrefixEntry e;
    e.cPrefix = prefix.c_str();
    e.dwAccount = CQorSIPProtocol::kNoAccount;
    // No account, or "-1", means every account. Text that does not parse fully as a number gets
    // kNoAccount - 1, so it is not taken as every account.
    if (!account.empty() && account != "-1") {
      char *endp = nullptr;
      unsigned long v = strtoul(account.c_str(), &endp, 10);
      e.dwAccount = (endp && *endp == 0 && v < 0xFFFFFFFFul) ? static_cast<DWORD>(v) : CQorSIPProtocol::kNoAccount - 1;
    }
    out.push_back(e);
    if (semi == std::string::npos)
      break;
    pos = semi + 1;
  }
  return out;
}

bool PrefixMatches(const TPrefixEntry &e, const CVsString &user, DWORD account) {
  if (e.dwAccount != CQorSIPProtocol::kNoAccount && e.dwAccount != account)
    return false;
  if (e.cPrefix.GetLength() > user.GetLength())
    return false;
  // The prefix is compared at the start of the dialled user, ignoring case; an empty prefix
  // matches any user.
  return user.Left(e.cPrefix.GetLength()).Compare(e.cPrefix, true) == 0;
}

}  // namespace

void CQorSIPProtocol::ApplyDialPrefixCodecs(TLineInfo *info, const CVsString &user, DWORD account) {
  if (!info)
    return;
  // Any table from an earlier call is freed first. Without a user no table is made, and the
  // engine-wide flags apply.
  delete[] info->m_pbyDialPrefixCodecs;
  info->m_pbyDialPrefixCodecs = nullptr;
  if (user.IsEmpty())
    return;
  CQorCodecTable table;
  // Only codec positions present in the codec table, the engine and the line are examined.
  const DWORD n = std::min(table.GetTotalCodecs(), std::min(m_dwCodecCount, info->m_dwCodecCount));
  auto copy = [&]() {
    // The line's own table is made on the first matching rule, as a zero-filled copy of the engine
    // flags. Positions past the engine's count stay 0.
    if (!info->m_pbyDialPrefixCodecs) {
      info->m_pbyDialPrefixCodecs = new BYTE[info->m_dwCodecCount]();
      for (DWORD i = 0; i < info->m_dwCodecCount && i < m_dwCodecCount; ++i)
        info->m_pbyDialPrefixCodecs[i] = m_pbyCodecEnabled[i];
    }
  };
  for (DWORD i = 0; i < n; ++i) {
    DWORD internal = table.GetCodecInternalMagicNumber(i);
    for (const TPrefixEntry &e : ParsePrefixList(table.GetCodecDialPrefixesForceOnList(i)))
      if (PrefixMatches(e, user, account) && internal != 4 && internal != 18) {
        copy();
        info->m_pbyDialPrefixCodecs[i] = 1;
      }
    for (const TPrefixEntry &e : ParsePrefixList(table.GetCodecDialPrefixesForceOffList(i)))
      if (PrefixMatches(e, user, account)) {
        copy();
        DWORD set = 0;
        // Force-off rules disable a codec only while at least two are enabled, so these rules
        // never turn off the line's last enabled codec. Example: A and B on and both forced off: A
        // goes off, B stays.
        for (DWORD j = 0; j < info->m_dwCodecCount; ++j)
          set += info->m_pbyDialPrefixCodecs[j] ? 1 : 0;
        if (set >= 2)
          info->m_pbyDialPrefixCodecs[i] = 0;
      }
  }
}

HRESULT CQorSIPProtocol::RequestCall(uint32_t line, const char *uri, uint32_t account, const char *replaces) {
  if (!m_pAudioManager || !m_pSIPUI)
    return S_OK;
  if (line == 0 || line == kNoLine || line > m_dwTotalLinesIncludingHidden || !GetProxyInfo(account, true) ||
      (!m_bCustomLoginDone && m_bCustomLoginRequested)) {
    Refuse(this, line);
    return S_OK;
  }
  TLineInfo *info = GetLineInfo(line);
  if (info) {
    info->m_dwProxyID = account;
    // An existing line is used only while idle or dialling; a later state, or closing, refuses the
    // call.
    if (info->m_eState > eDialToneDigits || info->m_bClosing) {
      Refuse(this, line);
      return S_OK;
    }
  } else {
    info = CreateLineInfo(line);
    if (!info) {
      Refuse(this, line);
      return S_OK;
    }
    info->m_dwProxyID = account;
    ChangeState(info, eDialTone);
  }
  // The dialog under this line's Call-ID is reused if it exists; otherwise one is created for the
  // account.
  CQorSIPCall *call = GetCallFromCallID(info->m_cCallID);
  if (!call)
    call = CreateCall(account, info->m_cCallID);
  if (!call) {
    Refuse(this, line);
    return S_OK;
  }
  CQorSIPURL url;
  if (!QorParseTargetURL(uri, url)) {
    Refuse(this, line);
    return S_OK;
  }
  // Dial-prefix codec rules are applied from the dialled user before the INVITE is built.
  ApplyDialPrefixCodecs(info, url.m_cUser, account);
  CQorProxyInfo *proxy = GetProxyInfo(account, true);
  if (proxy && proxy->GetDirectDialIP()) {
    // A name waits for the resolver when the INVITE goes out.
    CVsIPAddress address = LiteralURLAddress(url);
    // For a direct-dial account whose target is a literal address on a port other than the SIP
    // default 5060, the request target is that address and port.
    if (!address.IsAddressEmpty() && address.GetPort() != 5060) {
      // The dialled user stays in the request URI: a peer answering for
      // several users needs it.
      CQorSIPURL target;
      target.m_cUser = url.m_cUser;
      target.m_cHost = address.GetDotIP();
      target.m_cPort = CVsString(static_cast<unsigned int>(address.GetPort()));
      call->m_tRemoteTarget = CQorContact();
      call->m_tRemoteTarget.m_url = target;
    }
  }
  call->m_tRemote = CQorContact();
  call->m_tRemote.m_url = url;
  call->m_tLocal = GetSelfFrom(account);
  // Each new dialog gets a fresh local tag.
  call->m_tLocal.m_cTag = CQorSIPCall::MakeTag();
  info->m_urlReplacesOut.Empty();
  // The value names a dialog (Call-ID and tags), not a SIP URI: it has no
  // scheme of its own.
  if (replaces && *replaces)
    QorParseReplaces(replaces, strlen(replaces), info->m_urlReplacesOut);
  info->m_dwProxyID = account;
  info->m_listReferCallIDs.RemoveAll();
  m_pSIPUI->NotifyCallRequested(line, account, url.Print(), info->m_cCallID);
  // Next, NotifyRTPReady moves the line to eDialingRTPReady, and NotifyAudioAdBeginPlayed moves it
  // to eConnecting, which sends the INVITE.
  ChangeState(info, eDialingStartingRTP);
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyRTPReady(uint32_t line, uint16_t localPort, uint16_t externalPort) {
  TLineInfo *info = GetLineInfo(line);
  if (!info || info->m_bClosing)
    return S_OK;
  const bool relayed = m_eNATMode == 9;
  // The new ports and relay flag are compared with the stored ones before being saved, so a change
  // under a live call can be detected.
  const bool moved = info->m_wLocalRTPPort != localPort || info->m_wExternalRTPPort != externalPort ||
                     info->m_bRTPRelayed != relayed;
  info->m_wLocalRTPPort = localPort;
  info->m_wExternalRTPPort = externalPort;
  info->m_bRTPRelayed = relayed;
  if (info->m_eState == eIncomingStartingRTP)
    ChangeState(info, eIncomingRTPReady);
  else if (info->m_eState == eDialingStartingRTP)
    ChangeState(info, eDialingRTPReady);
  else if (moved && info->m_eState == eConnected)
    // The media moved under a call (to or from the relay): the peer still
    // sends where it was told, so it is told anew.
    ChangeState(info, eReestablishing);
  return S_OK;
}

HRESULT CQorSIPProtocol::NotifyAudioAdBeginPlayed(uint32_t line) {
  TLineInfo *info = GetLineInfo(line);
  // Only a line waiting with ready RTP moves on to connecting, which sends the INVITE.
  if (info && !info->m_bClosing && info->m_eState == eDialingRTPReady)
    ChangeState(info, eConnecting);
  return S_OK;
}

// ---- answers to an own INVITE ----

void QorProgressToReferrers(CQorSIPProtocol *engine, TQorLine *info, const CQorSIPRequest *request) {
  // Nothing is sent when there are no referrers, or when the request has no status yet.
  if (info->m_listReferCallIDs.IsEmpty() || request->m_dwStatus == 0)
    return;
  const bool final = request->IsFinalState();
  for (TVsStrick_VS_POS pos = info->m_listReferCallIDs.GetHeadPosition(); pos;) {
    CVsString callId = info->m_listReferCallIDs.GetNext(pos);
    if (!engine->GetCallFromCallID(callId))
      continue;
    CQorSIPCommand c;
    c.m_dwKind = CQorSIPCommand::eNotify;
    c.m_cEvent = "refer";
    // Each referrer whose call still exists gets a refer NOTIFY. A provisional answer keeps the
    // subscription active for kReferSubscriptionSeconds; a final one terminates it. Example body:
    // "SIP/2.0 180 Ringing" and a blank line.
    c.m_cSubscriptionState = final ? "terminated" : "active";
    if (final)
      c.m_cSubscriptionReason = "noresource";
    else
      c.m_cSubscriptionExpires = CVsString(static_cast<unsigned int>(kReferSubscriptionSeconds));
    CVsString body("SIP/2.0 ");
    body += CVsString(static_cast<unsigned int>(request->m_dwStatus));
    body += " ";
    body += request->m_cReason.IsEmpty() ? QorGetStatusCodeMessage(request->m_dwStatus) : request->m_cReason;
    body += "\r\n\r\n";
    c.m_cBody = body;
    QorGiveCommand(engine, callId, c);
  }
  // After a final answer the referrers are forgotten, so each receives exactly one terminating
  // NOTIFY.
  if (final)
    info->m_listReferCallIDs.RemoveAll();
}

void QorHandleOwnInviteAnswer(CQorSIPProtocol *engine, const CQorSIPRequest *request) {
  if (request->m_dwStatus == 0)
    return;
  CQorSIPCall *call = request->m_pCall;
  if (!call)
    return;
  TQorLine *info = engine->GetLineFromCallID(call->m_cCallID);
  if (!info || info->m_bClosing)
    return;
  // A line already showing busy or reorder ignores further answers.
  if (info->m_eState == IQorSIPProtocol::eBusy || info->m_eState == IQorSIPProtocol::eReorder)
    return;
  const DWORD status = request->m_dwStatus;
  const DWORD kind = request->m_tCommand.m_dwKind;

  // A call placed because of a received REFER tells the referrer how it goes.
  QorProgressToReferrers(engine, info, request);
  // This call was placed to complete a transfer from another line. On a 2xx the other line is hung
  // up. On failure the user is taken back to the other line and this one is hung up.
  if (request->IsFinalState() && !info->m_cTransferFromCallID.IsEmpty()) {
    TQorLine *from = engine->GetLineFromCallID(info->m_cTransferFromCallID);
    info->m_cTransferFromCallID = CVsString();
    if (from && !from->m_bClosing) {
      if (status >= 200 && status <= 299) {
        engine->RequestLineHangup(from->m_dwLine);
      } else {
        DWORD fromLine = from->m_dwLine;
        engine->RequestLineSelect(fromLine);
        if (engine->GetSIPUI())
          engine->GetSIPUI()->NotifyRequestLineSelect(fromLine, false);
        engine->RequestLineHangup(info->m_dwLine);
        return;
      }
    }
  }
  // Checked again, because the hang-ups above may have closed this line.
  if (!engine->GetLineFromCallID(call->m_cCallID) || info->m_bClosing)
    return;

  CVsString name, uriText;
  QorCallerIdentity(call->m_tRemote, name, uriText);
  // A provisional answer updates the caller ID. For the first INVITE while calling it also updates
  // the shown progress; 183 additionally reads the early media description and enters
  // eTryingSessionProgress, which starts the codec.
  if (status >= 100 && status <= 199) {
    if (QorStateIn(info, IQorSIPProtocol::eSendingToVoiceMail, IQorSIPProtocol::eClosed))
      return;
    if (engine->GetSIPUI())
      engine->GetSIPUI()->NotifyLineCallerID(info->m_dwLine, name, uriText, call->m_cCallID);
    if (kind != CQorSIPCommand::eInvite || !QorIsCalling(info->m_eState))
      return;
    switch (status) {
      case 100: engine->ChangeState(info, IQorSIPProtocol::eTrying); break;
      case 180: engine->ChangeState(info, IQorSIPProtocol::eRinging); break;
      case 181: engine->ChangeState(info, IQorSIPProtocol::eForwarding); break;
      case 182: engine->ChangeState(info, IQorSIPProtocol::eQueued); break;
      case 183:
        engine->ParseSDPData(info, request->m_cBodyText);
        if (engine->GetAudioManager())
          engine->GetAudioManager()->RequestForceLastWasVoice(info->m_dwLine, true);
        engine->ChangeState(info, IQorSIPProtocol::eTryingSessionProgress);
        break;
      default: break;
    }
    return;
  }
  if (!request->IsFinalState())
    return;
  const bool ok = status >= 200 && status <= 299;
  // The range from voice mail to closed means the user already hung up, and 487 means the request
  // was cancelled. Any non-2xx answer then closes the line at once.
  if (QorStateIn(info, IQorSIPProtocol::eSendingToVoiceMail, IQorSIPProtocol::eClosed) || status == 487) {
    // A 2xx after the user hung up: the call acknowledges it and ends the
    // dialog with a BYE; the line closes when that BYE ends.
    if (ok)
      return;
    QorLineMessage(engine, info, 4, QorUIText("HungUp"));
    engine->CleanInfo(info);
    return;
  }
  if (ok) {
    if (engine->GetSIPUI())
      engine->GetSIPUI()->NotifyLineCallerID(info->m_dwLine, name, uriText, call->m_cCallID);
    if (kind == CQorSIPCommand::eInvite || kind == CQorSIPCommand::eReinvite || kind == CQorSIPCommand::eHangUp) {
      // The peer's media description in the 2xx is read before the line connects, so the codec
      // starts with the agreed values.
      engine->ParseSDPData(info, request->m_cBodyText);
      engine->ChangeState(info, IQorSIPProtocol::eConnected);
    } else if (kind == CQorSIPCommand::eHold) {
      engine->ChangeState(info, IQorSIPProtocol::eCallOnHold);
    }
    return;
  }
  if (kind == CQorSIPCommand::eReinvite || kind == CQorSIPCommand::eHold) {
    // A refused re-INVITE leaves the dialog up (RFC 3261 14.1): the line
    // goes back to where it was, so the user can try again.
    if (status == 408 || status == 481) {
      QorLineMessage(engine, info, 4, QorUIText("HungUp"));
      engine->RequestLineHangup(info->m_dwLine);
      return;
    }
    const DWORD line = info->m_dwLine;
    const DWORD focus = engine->GetFocusLine();
    // The user hears why the hold or the resume did not happen.
    CVsString text(static_cast<unsigned int>(status));
    text += " ";
    text += request->m_cReason;
    QorLineMessage(engine, info, 7, text);
    // Applies when no line, or this line, has the focus.
    if (kind == CQorSIPCommand::eHold && (focus == CQorSIPProtocol::kNoLine || focus == line)) {
      // Still connected: the line takes the focus back, else it would be
      // put on hold again at once.
      engine->ChangeState(info, IQorSIPProtocol::eConnected);
      engine->RequestLineSelect(line);
      if (engine->GetSIPUI())
        engine->GetSIPUI()->NotifyRequestLineSelect(line, false);
      return;
    }
    // Still on hold (or another line has the focus): the media stays
    // stopped; a line that keeps the focus would be resumed again at once.
    engine->ChangeState(info, IQorSIPProtocol::eCallOnHold);
    if (focus == line) {
      engine->RequestLineSelect(CQorSIPProtocol::kNoLine);
      if (engine->GetSIPUI())
        engine->GetSIPUI()->NotifyRequestLineSelect(CQorSIPProtocol::kNoLine, false);
    }
    return;
  }
  // Any other failed INVITE shows reorder and a message such as the configured prefix followed by
  // "404 Not Found".
  engine->ChangeState(info, IQorSIPProtocol::eReorder);
  CVsString text = QorUIText("CallFailed");
  text += CVsString(static_cast<unsigned int>(status));
  text += " ";
  text += request->m_cReason;
  QorLineMessage(engine, info, 7, text);
}

// ---- transfers ----

HRESULT CQorSIPProtocol::RequestTransfer(uint32_t line, const char *uri) {
  TLineInfo *info = GetLineInfo(line);
  if (!info || info->m_bClosing)
    return S_OK;
  CQorSIPURL target;
  if (!QorParseTargetURL(uri, target)) {
    // Nothing goes on the wire for a target that does not parse.
    CVsString text = QorUIText("ReferCallForward");
    text += QorGetStatusCodeMessage(400);
    QorLineMessage(this, info, 9, text);
    return S_OK;
  }
  QorLineMessage(this, info, 9, QorUIText("TransferingNow"));
  // Blind transfer: a REFER on this line's call that names the target.
  CQorSIPCommand c;
  c.m_dwKind = CQorSIPCommand::eRefer;
  c.m_urlReferTo = target;
  QorGiveCommand(this, info->m_cCallID, c);
  return S_OK;
}

HRESULT CQorSIPProtocol::RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB) {
  TLineInfo *a = GetLineInfo(lineA);
  TLineInfo *b = GetLineInfo(lineB);
  // The two lines must be distinct, both open, and both have calls.
  if (!a || !b || a == b || a->m_bClosing || b->m_bClosing)
    return S_OK;
  CQorSIPCall *callA = GetCallFromCallID(a->m_cCallID);
  CQorSIPCall *callB = GetCallFromCallID(b->m_cCallID);
  if (!callA || !callB)
    return S_OK;
  // Without a remote URL for line A there is nothing to put in Refer-To, so only a 404 text is
  // shown on B.
  if (callA->m_tRemote.m_url.IsEmpty()) {
    CVsString text = QorUIText("ReferCallForward");
    text += QorGetStatusCodeMessage(404);
    QorLineMessage(this, b, 9, text);
    return S_OK;
  }
  // B remembers A, so a successful transfer NOTIFY on B also hangs up A.
  b->m_cConsultCallID = a->m_cCallID;
  QorLineMessage(this, b, 9, QorUIText("TransferingNow"));
  CQorSIPURL replaces;
  // The Call-ID of A goes in the host slot and its tags become parameters. After the scheme is
  // stripped and escapes undone, this gives the dialog-identifier form that Replaces carries.
  replaces.m_cHost = a->m_cCallID;
  if (!callA->m_tRemote.m_cTag.IsEmpty())
    replaces.SetParam("to-tag", callA->m_tRemote.m_cTag, false);
  if (!callA->m_tLocal.m_cTag.IsEmpty())
    replaces.SetParam("from-tag", callA->m_tLocal.m_cTag, false);
  CVsString value = QorURIUnescape(QorStripSipScheme(replaces.Print()));
  // The party's contact reaches it for sure; its To URI may lack the port.
  CQorSIPURL referTo = callA->m_tRemoteTarget.m_url.IsEmpty() ? callA->m_tRemote.m_url : callA->m_tRemoteTarget.m_url;
  // Existing headers are dropped, so Replaces is the only header on the Refer-To URI.
  referTo.RemoveAllHeaders();
  referTo.SetHeader("Replaces", value);
  CQorSIPCommand c;
  c.m_dwKind = CQorSIPCommand::eRefer;
  c.m_urlReferTo = referTo;
  // The REFER goes out on B's call and asks B's peer to call A's peer, replacing A's dialog.
  QorGiveCommand(this, b->m_cCallID, c);
  return S_OK;
}

void QorHandleOwnReferEnd(CQorSIPProtocol *engine, const CQorSIPRequest *request) {
  if (!request->IsFinalState() || !request->m_pCall)
    return;
  TQorLine *info = engine->GetLineFromCallID(request->m_pCall->m_cCallID);
  if (!info || info->m_bClosing)
    return;
  const DWORD status = request->m_dwStatus;
  if (status >= 200 && status <= 299)
    return;  // progress comes by NOTIFY
  // The peer would not be transferred: the call stays, and comes back from
  // hold when it was held for the transfer.
  info->m_cConsultCallID = CVsString();
  CVsString text = QorUIText("ReferCallForward");
  text += CVsString(static_cast<unsigned int>(status));
  text += " ";
  text += request->m_cReason;
  QorLineMessage(engine, info, 9, text);
  // If the line was put on hold for the transfer, selecting it again resumes it.
  if (QorStateIn(info, IQorSIPProtocol::ePlacingOnHold, IQorSIPProtocol::eCallOnHold)) {
    DWORD line = info->m_dwLine;
    engine->RequestLineSelect(line);
    if (engine->GetSIPUI())
      engine->GetSIPUI()->NotifyRequestLineSelect(line, false);
  }
}

void QorHandleReferProgress(CQorSIPProtocol *engine, TQorLine *info, const CVsString &body) {
  if (body.IsEmpty())
    return;
  CQorSIPMessage frag(static_cast<const char *>(body), static_cast<DWORD>(body.GetLength()));
  // The NOTIFY body is parsed as a SIP status line. Empty bodies, requests and codes outside 100
  // to 699 are ignored.
  if (frag.m_bEmpty || frag.m_bRequest || frag.m_dwStatusCode < 100 || frag.m_dwStatusCode > 699)
    return;
  const DWORD status = frag.m_dwStatusCode;
  if (!frag.m_cReason.IsEmpty()) {
    CVsString text = QorUIText("ReferCallForward");
    text += frag.m_cReason;
    QorLineMessage(engine, info, 9, text);
  }
  // A provisional status only shows its reason.
  if (status < 200)
    return;
  // On success the consulted line and this line both hang up, since the two parties are now
  // connected to each other.
  if (status <= 299) {
    TQorLine *consult = info->m_cConsultCallID.IsEmpty() ? nullptr : engine->GetLineFromCallID(info->m_cConsultCallID);
    info->m_cConsultCallID = CVsString();
    if (consult && consult != info && !consult->m_bClosing)
      engine->RequestLineHangup(consult->m_dwLine);
    engine->RequestLineHangup(info->m_dwLine);
    return;
  }
  // On failure the consult link is dropped, and this line takes the focus, which resumes it.
  info->m_cConsultCallID = CVsString();
  DWORD line = info->m_dwLine;
  engine->RequestLineSelect(line);
  if (engine->GetSIPUI())
    engine->GetSIPUI()->NotifyRequestLineSelect(line, false);
}

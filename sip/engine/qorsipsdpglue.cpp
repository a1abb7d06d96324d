// The engine's side of SDP: gathers the codec table, the line's flags and
// the addresses for the writer, and passes what the reader found on to the
// RTP manager, the codec manager and the user interface.
#include "settings/qorcodectable.h"
#include "settings/qorsettings.h"
#include "sip/engine/qorsiplinehelpers.h"
#include "sip/message/sipsdp.h"

#include <string>

namespace {

std::string Std(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

std::vector<TSdpCodec> CodecRows(CQorSIPProtocol *engine, CQorCodecTable &table, const BYTE *flags, DWORD count) {
  std::vector<TSdpCodec> rows;
  const DWORD n = std::min(table.GetTotalCodecs(), count);
  for (DWORD i = 0; i < n; ++i) {
    TSdpCodec r;
    r.dwInternal = table.GetCodecInternalMagicNumber(i);
    r.dwPayload = table.GetCodecMagicNumber(i);
    r.cRTPMap = Std(table.GetCodecRTPMap(i));
    r.dwOrder = table.GetCodecOrder(i);
    if (engine->GetCodecOrder() && i < engine->GetCodecCount())
      r.dwOrder = engine->GetCodecOrder()[i];
    r.bAllowed = flags && flags[i] != 0 && r.dwInternal != 4 && r.dwInternal != 18;
    rows.push_back(r);
  }
  return rows;
}

DWORD LineCodecCount(CQorSIPProtocol *engine, TQorLine *line) {
  return line ? std::min(engine->GetCodecCount(), line->m_dwCodecCount) : engine->GetCodecCount();
}

// The newest received INVITE of the call with a body: the offer an answer
// answers (read here, so that the answer does not depend on whether the
// offer was reported before the answer was written).
const CQorSIPRequest *NewestOffer(CQorSIPCall *call) {
  if (!call)
    return nullptr;
  for (TVsStrick_VS_POS pos = call->m_listRequests.GetTailPosition(); pos;) {
    CQorSIPRequest *r = call->m_listRequests.GetPrev(pos);
    if (r->IsIncomingRequest() && r->m_eMethod == CQorSIPMessage::eInvite && !r->m_bGlare && !r->m_bTagMismatch)
      return r->m_cBodyText.IsEmpty() ? nullptr : r;
  }
  return nullptr;
}

}  // namespace

void CQorSIPProtocol::GenerateSDP(CQorSIPMessage &message, DWORD account, const CVsString &callId, bool hold,
                                  const CVsIPAddress &peer, CVsString &lastDigest, unsigned long sessionId,
                                  unsigned long &version) {
  TLineInfo *info = GetLineFromCallID(callId);
  if (!info)
    return;
  CQorProxyInfo *proxy = GetProxyInfo(account, false);
  const int32_t mode = static_cast<int32_t>(m_eNATMode);
  const bool internal = proxy && proxy->GetUseInternalIP(mode, peer);
  CVsIPAddress media;
  if (mode == 9)
    media = m_tRelayAddress;
  else if (mode == 8)
    media = m_tNATAddress;
  else
    media = internal ? m_tListenAddress : m_tNATAddress;
  if (media.IsAddressEmpty())
    media = m_tListenAddress;  // no public address known: the local one is the only usable one
  WORD port = (mode != 9 && internal) ? info->m_wLocalRTPPort : info->m_wExternalRTPPort;
  if (!port)
    port = info->m_wLocalRTPPort;

  CQorCodecTable table;
  // Never offer nothing: without any enabled codec PCMU is switched on.
  bool any = false;
  for (DWORD i = 0; i < m_dwCodecCount; ++i)
    any = any || m_pbyCodecEnabled[i] == 1;
  if (!any) {
    DWORD pcmu = table.GetCodecNumberFromInternalMagicNumber(QorGetIniDWORD("g711u:InternalMagicNumber", 0));
    if (pcmu < m_dwCodecCount)
      m_pbyCodecEnabled[pcmu] = 1;
  }

  TSdpWriteInput in;
  in.vCodecs = CodecRows(this, table, QorLineCodecFlags(this, info), LineCodecCount(this, info));
  in.bUseRemotePreferred = m_bSDPUseRemotePreferredCodec;
  in.dwChosenInternal = info->m_dwCodec >= 0 ? static_cast<DWORD>(info->m_dwCodec) : 0xFFFFFFFFu;
  in.bBasic = m_bUseBasicSDPMessages;
  in.dwDTMFPayload = QorGetIniDWORD("settings:DTMFMagicNumber", 101);
  in.cUser = proxy ? Std(proxy->GetUsername()) : std::string();
  in.dwSessionID = static_cast<DWORD>(sessionId);
  in.cAddress = Std(media.GetDotIP());
  in.wPort = port;
  in.bHoldAddress = hold;
  in.eDirection = hold ? ESdpDirection::eSendOnly : ESdpDirection::eSendRecv;

  TSdpPeer offer;
  const CQorSIPRequest *offerRequest = message.m_bRequest ? nullptr : NewestOffer(GetCallFromCallID(callId));
  if (offerRequest) {
    offer = QorSdpRead(Std(offerRequest->m_cBodyText), in.vCodecs, m_bDTMFForceSendInBand);
    if (offer.bHasAddress && offer.bHasMedia) {
      in.pAnswerTo = &offer;
      in.eDirection = QorSdpAnswerDirection(offer.eDirection, hold);
      if (offer.nChosen >= 0)
        in.dwChosenInternal = in.vCodecs[offer.nChosen].dwInternal;
    }
  }
  std::string digest = Std(lastDigest);
  DWORD v = static_cast<DWORD>(version);
  std::string sdp;
  if (!QorSdpWrite(in, digest, v, sdp)) {
    // Nothing in common with the new offer: refuse it; the session goes on
    // as it was (RFC 3264).
    message.SetResponseStatusCode(488);
    message.m_cReason = QorGetStatusCodeMessage(488);
    return;
  }
  lastDigest = digest.c_str();
  version = v;
  message.m_cBody = CVsString(sdp.data(), static_cast<int>(sdp.size()));
  message.m_bContentSDP = true;
}

void CQorSIPProtocol::ParseSDPData(TLineInfo *info, const CVsString &sdp) {
  if (!info || sdp.IsEmpty())
    return;
  CQorCodecTable table;
  std::vector<TSdpCodec> rows = CodecRows(this, table, QorLineCodecFlags(this, info), LineCodecCount(this, info));
  TSdpPeer peer = QorSdpRead(Std(sdp), rows, m_bDTMFForceSendInBand);
  if (peer.bHasMedia)
    ShowPeerHold(info, peer.bHolds);
  if (!peer.bHasAddress || !peer.bHasMedia)
    return;
  // An offer without a common codec changes nothing of a running session.
  if (peer.nChosen < 0 && info->m_dwCodec >= 0)
    return;
  const DWORD line = info->m_dwLine;
  info->m_tPeerRTPAddress = CVsIPAddress(peer.cAddress.c_str(), peer.wPort);
  if (m_pRTPManager)
    m_pRTPManager->NotifyPeerRTPPort(line, info->m_tPeerRTPAddress);
  info->m_bTelephoneEvent = peer.nTelephoneEvent >= 0;
  if (m_pRTPManager && info->m_bTelephoneEvent)
    m_pRTPManager->NotifyPayloadNumber(line, static_cast<DWORD>(peer.nTelephoneEvent), 101,
                                       QorGetIniDWORD("settings:DTMFMagicNumber", 101));
  for (size_t i = 0; i < rows.size(); ++i) {
    info->m_pbyPeerOffered[i] = peer.vOffered[i] ? 1 : 0;
    info->m_pdwCodecParam[i] = peer.vFrame[i];
    if (m_pRTPManager)
      m_pRTPManager->NotifyPayloadNumber(line, static_cast<DWORD>(peer.vPeerPayload[i]), rows[i].dwInternal,
                                         rows[i].dwPayload);
  }
  DWORD chosen = peer.nChosen >= 0 ? rows[peer.nChosen].dwInternal : 0xFFFFFFFFu;
  info->m_dwCodec = peer.nChosen >= 0 ? static_cast<int32_t>(chosen) : -1;
  if (m_pRTPManager)
    m_pRTPManager->NotifyPreferredCodecMagicNumber(line, chosen);
  if (peer.nChosen >= 0) {
    if (m_pSIPUI)
      m_pSIPUI->NotifyUsingCodec(line, chosen);
    if (m_pCodecManager)
      m_pCodecManager->StartCodec(line, chosen, peer.vFrame[peer.nChosen], 0);
  } else if (m_pCodecManager) {
    m_pCodecManager->StopCodec(line);
  }
}

// A connected call the peer holds says so on the line; its resume says
// connected again. The line state stays: the phone itself holds nothing.
void CQorSIPProtocol::ShowPeerHold(TLineInfo *info, bool held) {
  if (info->m_bHeldByPeer == held)
    return;
  info->m_bHeldByPeer = held;
  if (info->m_eState == IQorSIPProtocol::eConnected)
    QorLineMessage(this, info, 1, QorUIText(held ? "CallOnHold" : "Connected"));
}

bool CQorSIPProtocol::AtLeastTwoCodecsOn(TLineInfo *info) {
  const BYTE *flags = QorLineCodecFlags(this, info);
  DWORD n = LineCodecCount(this, info), set = 0;
  for (DWORD i = 0; flags && i < n; ++i)
    set += flags[i] ? 1 : 0;
  return set >= 2;
}

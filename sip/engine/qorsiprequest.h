// One SIP transaction of a call: a client transaction started from a command
// (sends the request, retransmits it on the engine's tick, takes the answers,
// sends ACK or CANCEL, answers a digest challenge once, follows a redirect),
// or a server transaction made for a received request (answers it, repeats
// its final answer until the ACK comes).
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "sip/engine/qorsipcommand.h"
#include "sip/message/sipcontact.h"
#include "sip/message/sipmessage.h"
#include "sip/message/sipurl.h"

#include <cstdint>
#include <memory>
#include <vector>

class CQorSIPCall;

class CQorSIPRequest {
 public:
  enum ERole : DWORD { eClient = 1, eClientCancelling = 3, eServer = 4 };

  // Set up by the call that owns the transaction and read by the engine's
  // reports.
  CQorSIPCall *m_pCall;
  DWORD m_dwCSeq;
  DWORD m_dwRole;
  CQorSIPMessage::EMethod m_eMethod;
  CVsString m_cMethodText;
  DWORD m_dwStatus;
  CQorContact m_tRemote;
  CQorContact m_tLocal;
  CVsList<CQorSIPURL> m_listVias;
  CVsList<CQorContact> m_listRouteSet;
  CQorContact m_tRemoteTarget;
  CVsIPAddress m_tPeerAddress;
  bool m_bMessageSummary;
  CVsString m_cBodyText;
  // The challenge the request answers, taken from its command.
  bool m_bWWWAuthenticate, m_bProxyAuthenticate;
  CVsString m_cRealm, m_cNonce, m_cOpaque, m_cQop, m_cAlgorithm;
  CQorSIPCommand m_tCommand;
  // A received request that came in on the direct socket while SIP goes
  // through the relay: it is answered the way it came.
  bool m_bOldPath = false;
  // Since when the request waits for the name of its route set's first
  // entry, which DNS does not know (0: not waiting).
  uint64_t m_qwRouteWaitSince = 0;
  CVsString m_cReason;
  CVsString m_cBranch;
  bool m_bGlare;
  bool m_bTagMismatch;
  bool m_bHold;
  // The received request's CSeq text, echoed byte for byte in the answers.
  CVsString m_cRawCSeq, m_cRawCSeqPrinted;

  explicit CQorSIPRequest(CQorSIPCall *call);
  ~CQorSIPRequest();
  CQorSIPRequest(const CQorSIPRequest &) = delete;
  CQorSIPRequest &operator=(const CQorSIPRequest &) = delete;

  void Init();
  void Destroy();

  bool IsOutgoingRequest() const { return m_dwRole >= 1 && m_dwRole <= 3; }
  bool IsIncomingRequest() const { return m_dwRole == eServer; }
  bool IsFinalState() const { return m_dwStatus != 0 && (m_dwStatus < 100 || m_dwStatus > 199); }
  bool IsProvisional() const { return m_dwStatus >= 100 && m_dwStatus <= 199; }
  bool HasBeenSentOnce() const { return m_qwLastSent != 0; }
  uint64_t GetLastSent() const { return m_qwLastSent; }
  // A received request is done once its final answer was acknowledged or
  // repeated in vain.
  bool IsDone() const { return m_bDone; }
  bool GaveUpWithoutAck() const { return m_bGaveUpWithoutAck; }
  bool IsRegisterBound() const { return m_bRegisterBound; }
  DWORD GetGrantedExpires() const { return m_dwGrantedExpires; }
  // The own Contact a REGISTER last went out with: the binding it asks for.
  const CQorSIPURL &GetSentContact() const { return m_urlSentContact; }

  void HandleMessage(const CQorSIPMessage &message, const CVsIPAddress &source);
  void Tick(uint64_t now);
  // Whether the engine's tick may have work for the transaction: sending,
  // repeating, timing out, or waiting for an answer to give or receive.
  bool NeedsTick() const;
  void SendRequestMessage();
  void SendResponseMessage();
  void ResendMessage() {
    m_qwLastSent = 0;
    m_qwResendInterval = 0;
  }
  void SentMessage(uint64_t now);
  bool HasTimedOut(uint64_t now, bool hangUp) const;
  bool HasTimedOutProvisionalReply(uint64_t now) const;
  bool HasTimePeriodElapsed(uint64_t now) const;
  // A BYE to an extra fork is still waiting for its answer.
  bool HasPendingForkBye() const;
  // An answer to the BYE of an extra fork; false when none has its branch.
  bool HandleForkByeAnswer(const CQorSIPMessage &response, const CVsString &branch);

  void HandleIncomingRequestMessage(const CQorSIPMessage &message, const CVsIPAddress &source);
  void HandleOutgoingResponseMessage(const CQorSIPMessage &message, const CVsIPAddress &source);

  // "z9hG4bK" and 32 random hexadecimal digits.
  static CVsString MakeBranch();

 private:
  CQorContact m_tRedirect;
  uint64_t m_qwLastSent;
  uint64_t m_qwResendInterval;
  uint64_t m_qwLastActivity;
  DWORD m_dwNonceCount;
  CVsString m_cAckBranch;
  bool m_bDone;
  bool m_bCancelReplyPending;
  CVsList<CQorSIPURL> m_listCancelVias;
  CQorContact m_tFinalTo;

  // What the request went out as, so that the ACK of a non-2xx answer and a
  // CANCEL reuse the same request URI, Route and destination.
  CQorSIPURL m_urlSentRequest;
  CVsList<CQorContact> m_listSentRoutes;
  CVsIPAddress m_tSentDestination;
  CQorSIPURL m_urlSentContact;
  // The credentials written on the request, repeated on the ACK of a 2xx.
  bool m_bSentAuthorization, m_bSentProxyAuthorization;
  CQorSIPMessage m_tSentCredentials;
  // The 2xx first sent to an INVITE: every retransmission is this very
  // message, whatever later offers and answers did to the call's SDP.
  CQorSIPMessage m_tSent2xx;
  bool m_bSent2xx = false;
  // Server INVITE answered 2xx that never got its ACK: the dialog was ended
  // with a BYE.
  bool m_bGaveUpWithoutAck;
  // Dialogs made by 2xx answers from other forks of this INVITE: each is
  // acknowledged (again for each repeated 2xx) and ended with a BYE that is
  // retransmitted until answered or timed out.
  struct TForkDialog {
    CVsString m_cTag;
    CQorSIPMessage m_tAck;
    CQorSIPMessage m_tBye;
    CVsString m_cByeBranch;
    CVsIPAddress m_tDestination;
    uint64_t m_qwLastSent = 0;
    uint64_t m_qwResendInterval = 0;
    bool m_bByeDone = false;
  };
  std::vector<std::unique_ptr<TForkDialog>> m_listForks;
  // At most this many extra dialogs are kept per INVITE; more 2xx answers
  // with new tags are dropped.
  static const size_t kMaxForks = 8;
  // REGISTER answered 2xx: whether the answer lists this phone's own
  // binding, and the time the registrar granted it (seconds, 0: none given).
  bool m_bRegisterBound;
  DWORD m_dwGrantedExpires;

  // One sending of the request: the method (the request itself, its ACK or
  // its CANCEL), its URI, Route and destination.
  struct TSendPlan {
    CQorSIPMessage::EMethod m_eMethod = CQorSIPMessage::eInvite;
    bool m_bAck = false;
    bool m_bAckOf2xx = false;
    CQorSIPURL m_url;
    CVsList<CQorContact> m_listRoutes;
    CVsIPAddress m_tDestination;
  };
  TSendPlan PlanMethod() const;
  // False when there is no URI to send to.
  bool PlanRoute(TSendPlan &plan);
  void WriteDialogHeaders(CQorSIPMessage &message, const TSendPlan &plan) const;
  void WriteMethodHeaders(CQorSIPMessage &message, const TSendPlan &plan);
  void WriteCredentials(CQorSIPMessage &message, const TSendPlan &plan);
  void CopySentCredentials(CQorSIPMessage &ack) const;
  void RememberSentRequest(const TSendPlan &plan);

  // Steps of taking an answer to the request.
  void HandleAnswerAfterFinal(const CQorSIPMessage &message, const CVsIPAddress &source, uint64_t now);
  // False when the answer is to be ignored (a failed CANCEL).
  bool TakeAnswerStatus(const CQorSIPMessage &message, bool cancelAnswer);
  void TakeAnswerParties(const CQorSIPMessage &message, const CVsIPAddress &source, bool cancelAnswer);
  void TakeAnswerDialog(const CQorSIPMessage &message, DWORD status);
  void TakeRegisterBinding(const CQorSIPMessage &message);
  void ShareDialogWithCall();
  // The following return true when the answer was dealt with in full.
  bool HandleRedirect(uint64_t now);
  void ReportProvisionalAnswer(uint64_t now);
  bool HandleChallenge(const CQorSIPMessage &message, uint64_t now);
  bool HandleFinalAnswer(DWORD status, bool cancelAnswer, uint64_t now);
  // A hang-up arrived while the request was pending: report its end and pass
  // the hang-up on.
  void AbandonForHangUp(uint64_t now);

  void ReportFinal(DWORD status, uint64_t now);
  bool TakeChallenge(const CQorSIPMessage &response, CQorSIPCommand &copy);
  void EndForkedDialog(const CQorSIPMessage &response, const CVsIPAddress &source);
  void TickForks(uint64_t now);
};

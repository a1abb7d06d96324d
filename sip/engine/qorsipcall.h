// The engine's object for one Call-ID: a dialog with its early phase, or the
// REGISTERs of one account. Holds the dialog state, owns its transactions and
// starts one client transaction at a time from its command queue.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "sip/engine/qorsipcommand.h"
#include "sip/engine/qorsiprequest.h"
#include "sip/message/sipcontact.h"
#include "sip/message/sipmessage.h"

#include <cstdint>

class CQorSIPProtocol;

class CQorSIPCall {
 public:
  // The dialog state, shared with the call's transactions and read by the
  // engine's line and registration code.
  CQorSIPProtocol *m_pProtocol;
  DWORD m_dwProxyID;
  bool m_bClosing;
  bool m_bEnded;
  // When a closing call began to wait for its pending transaction's end.
  uint64_t m_qwProvisionalAbort;
  CVsString m_cCallID;
  CQorContact m_tRemote;
  CQorContact m_tLocal;
  CVsIPAddress m_tTarget;
  CVsList<CVsIPAddress> m_listProxies;
  // The outbound proxy's name is still being looked up: requests wait.
  bool m_bProxiesPending = false;
  CVsList<CQorContact> m_listRouteSet;
  CQorContact m_tRemoteTarget;
  CVsList<CQorSIPRequest *> m_listRequests;

  CQorSIPCall(CQorSIPProtocol *protocol, DWORD account, const CVsString &callId);
  ~CQorSIPCall();
  CQorSIPCall(const CQorSIPCall &) = delete;
  CQorSIPCall &operator=(const CQorSIPCall &) = delete;

  void Init();
  void Destroy();

  void DoCommand(const CQorSIPCommand &command);
  void HandleMessage(const CQorSIPMessage &message, const CVsIPAddress &source);
  void Tick(uint64_t now, bool clean);
  bool IsCleanable(uint64_t now) const;
  // When the call may be deleted (UINT64_MAX: not on its own).
  uint64_t CleanableFrom() const;
  // When the engine's tick next has work for the call: `now` while a
  // transaction or command is under way, UINT64_MAX when nothing is due.
  uint64_t NextDue(uint64_t now) const;
  void NotifyAboutRequest(CQorSIPRequest *request);

  void HandleCommands();
  void InvokeNextCommand();
  void InvokeHangUpWhichCancelsFirstInvite();
  void CleanUnneededRequests(uint64_t now);
  // Finished transactions are looked over at most this often.
  static const uint64_t kCleanEveryMs = 2000;
  void LookupProxies();
  // A call that lives long (the registration, a subscription) follows its
  // servers' names: an answer that changed is used from its next request.
  // A move of the path may change them too: the same host can be the
  // outbound proxy at one port and the registrar at another, so the target
  // stays only when its address and port are still among them.
  void RefreshProxies();
  static bool SameAddresses(const CVsList<CVsIPAddress> &a, const CVsList<CVsIPAddress> &b);
  // Without a target yet, requests go to the proxy a request came from,
  // compared with its port: the target is where the next request is sent.
  // Else, as without a source, to the first proxy.
  void TakeTargetFromProxies(const CVsIPAddress &source);
  void TakeTargetFromProxies();

  // True while some INVITE of the call is pending or established (a dialog
  // that must not be cleaned away as idle).
  bool HasDialog() const;
  CQorSIPRequest *GetNewestRequest() const;
  // How many transactions the call keeps (for tests of their clean-up).
  DWORD GetRequestCount() const { return m_listRequests.GetCount(); }

  // A random local tag: decimal text of 32 random bits.
  static CVsString MakeTag();

  // The call carries the REGISTERs of an account (never ended by the tick).
  void SetRegistration() { m_bRegistration = true; }
  // The call carries a subscription of the phone's own: kept until it ends.
  void SetSubscription() { m_bSubscription = true; }
  bool IsSubscription() const { return m_bSubscription; }
  // The call was made by a peer's request other than INVITE.
  void SetOutOfDialog() { m_bOutOfDialog = true; }
  bool IsOutOfDialog() const { return m_bOutOfDialog; }
  // Puts the command at the head of the queue and starts it at once.
  void InvokeCommandFirst(const CQorSIPCommand &command);
  // Whether a redirect to this printed target was followed already.
  bool HasFollowedRedirectTo(const CVsString &printed) const;
  void NoteRedirectTarget(const CVsString &printed) { m_listRedirectTargets.AddTail(printed); }
  // Writes the call's own session description: one session id, its version
  // counted up when the description changes.
  void WriteSDP(CQorSIPMessage &message, bool hold, const CVsIPAddress &peer);
  // Whether some INVITE of the call was answered 2xx: later INVITEs are
  // re-INVITEs, whose refusal leaves the dialog as it was.
  bool IsConfirmed() const { return m_bConfirmed; }
  // A re-INVITE answered 491 is sent again after a random wait: 2.1 to 4 s
  // when this phone made the call, else up to 2 s (RFC 3261 14.1).
  void RetryAfterRequestPending(const CQorSIPCommand &command);
  bool IsRetryPending() const { return m_qwRetryAt != 0; }
  // Whether a request of the call that was never sent may go out: 0 yes,
  // 1 not yet (a name it needs is being looked up), or else the status that
  // ends it (the name does not resolve).
  DWORD AwaitDestination(CQorSIPRequest *request);

 private:
  // The newest INVITE answered 2xx, which stands for the dialog; null when none.
  const CQorSIPRequest *DialogInvite() const;
  // When a finished transaction is no longer needed (UINT64_MAX: never on its own).
  uint64_t UnneededFrom(const CQorSIPRequest *r, const CQorSIPRequest *dialogInvite) const;

  uint64_t m_qwLastActivity;
  uint64_t m_qwLastClean;
  DWORD m_dwCSeq;
  DWORD m_dwRemoteCSeq;
  CVsString m_cSDPDigest;
  DWORD m_dwSDPSessionID;
  DWORD m_dwSDPVersion;
  CVsList<CQorSIPCommand> m_listCommands;
  bool m_bRegistration;
  bool m_bSubscription;
  bool m_bOutOfDialog;
  // Created, for idle clean-up of calls that never had a dialog.
  uint64_t m_qwCreated;
  // Printed targets of redirects followed so far.
  CVsList<CVsString> m_listRedirectTargets;
  bool m_bConfirmed;
  // This phone sent the call's first INVITE, so it owns the Call-ID.
  bool m_bOwnCallID;
  // The re-INVITE to send again after a 491, and when (0: none waits).
  CQorSIPCommand m_tRetry;
  uint64_t m_qwRetryAt;
  // A re-INVITE answered 491 is sent again at most this often, then given
  // up: a peer that answers 491 for ever must not keep the line waiting.
  static const DWORD kMaxRequestPendingRetries = 3;
  // The proxies as last looked up, before any was skipped.
  CVsList<CVsIPAddress> m_listProxiesFound;
  DWORD m_dwRequestPendingRetries = 0;
  // A dialled name the INVITE waits for (direct dial), and whether its
  // lookup was asked for yet.
  CQorSIPURL m_urlAwaitedTarget;
  bool m_bAwaitAsked = false;
};

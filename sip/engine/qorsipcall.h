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
  CQorSIPProtocol *m_pProtocol;
  DWORD m_dwProxyID;
  bool m_bClosing;
  bool m_bEnded;
  uint64_t m_qwLastActivity;
  uint64_t m_qwLastClean;
  uint64_t m_qwProvisionalAbort;
  CVsString m_cCallID;
  CQorContact m_tRemote;
  CQorContact m_tLocal;
  DWORD m_dwCSeq;
  DWORD m_dwRemoteCSeq;
  CVsIPAddress m_tTarget;
  CVsList<CVsIPAddress> m_listProxies;
  CVsList<CQorContact> m_listRouteSet;
  CQorContact m_tRemoteTarget;
  CVsString m_cSDPDigest;
  DWORD m_dwSDPSessionID;
  DWORD m_dwSDPVersion;
  CVsList<CQorSIPRequest *> m_listRequests;
  CVsList<CQorSIPCommand> m_listCommands;

  // The call carries the REGISTERs of an account (never ended by the tick).
  bool m_bRegistration;
  // Created, for idle clean-up of calls that never had a dialog.
  uint64_t m_qwCreated;
  // Printed targets of redirects followed so far.
  CVsList<CVsString> m_listRedirectTargets;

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
  void NotifyAboutRequest(CQorSIPRequest *request);

  void HandleCommands();
  void InvokeNextCommand();
  void InvokeHangUpWhichCancelsFirstInvite();
  void CleanUnneededRequests(uint64_t now);
  void LookupProxies();
  // Without a target yet, requests go to the proxy a request came from,
  // compared with its port: the target is where the next request is sent.
  // Else, as without a source, to the first proxy.
  void TakeTargetFromProxies(const CVsIPAddress &source);
  void TakeTargetFromProxies();

  // True while some INVITE of the call is pending or established (a dialog
  // that must not be cleaned away as idle).
  bool HasDialog() const;
  CQorSIPRequest *GetNewestRequest() const;

  // A random local tag: decimal text of 32 random bits.
  static CVsString MakeTag();
};

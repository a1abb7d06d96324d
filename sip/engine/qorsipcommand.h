// A command the engine gives a call: what SIP action to take next (register,
// invite, answer, reject, redirect, re-invite, hang up, refer, subscribe,
// message, notify), with the values that action needs and the digest
// challenge it answers. Copied into the call's queue and into the transaction
// it starts.
#pragma once

#include "foundation/vsstring.h"
#include "portability/win32types.h"
#include "sip/message/sipurl.h"

class CQorSIPCommand {
 public:
  enum EKind : DWORD {
    eNone = 0,
    eRegister = 1,
    eInvite = 2,
    eAnswer = 3,
    eReject = 4,
    eRedirect = 5,
    eReinvite = 6,
    eHold = 7,
    eHangUp = 8,
    eRefer = 9,
    eSubscribe = 10,
    eMessage = 11,
    eNotify = 12
  };

  DWORD m_dwKind;
  CQorSIPURL m_urlAlso;
  CQorSIPURL m_urlReferTo;
  CQorSIPURL m_urlReplaces;
  CQorSIPURL m_urlRedirect;
  CQorSIPURL m_urlTarget;
  // REGISTER: a binding of a path the phone left, removed with this request.
  CQorSIPURL m_urlRemoveBinding;
  CVsString m_cEvent;
  DWORD m_dwExpires;
  CVsString m_cSubscriptionState;
  CVsString m_cSubscriptionExpires;
  CVsString m_cSubscriptionReason;
  CVsString m_cBody;
  BYTE *m_pBody;  // owned, array delete
  DWORD m_dwBodyLength;
  bool m_bWWWAuthenticate;
  bool m_bProxyAuthenticate;
  CVsString m_cRealm, m_cNonce, m_cOpaque, m_cQop, m_cAlgorithm;
  // Redirects already followed for this call attempt (targets are compared
  // by their printed form), so a peer cannot redirect forever.
  DWORD m_dwRedirects;

  CQorSIPCommand();
  CQorSIPCommand(const CQorSIPCommand &other);
  CQorSIPCommand &operator=(const CQorSIPCommand &other);
  ~CQorSIPCommand();

  void Init();
  void Destroy();
  void CopyFrom(const CQorSIPCommand &other);
  bool HasCredentials() const { return m_bWWWAuthenticate || m_bProxyAuthenticate; }
};

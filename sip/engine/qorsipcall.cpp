// A call (one Call-ID): dialog state, its transactions and its command queue.
#include "sip/engine/qorsipprotocol.h"

#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// ---- Commands ----------------------------------------------------------------

CQorSIPCommand::CQorSIPCommand() : m_pBody(nullptr) { Init(); }

// Init runs first so that every scalar field has a defined value before CopyFrom, which frees
// m_pBody and so needs it null here.
CQorSIPCommand::CQorSIPCommand(const CQorSIPCommand &other) : m_pBody(nullptr) {
  Init();
  CopyFrom(other);
}

// Guards self-assignment. CopyFrom builds the new body before freeing the old one, so the check
// only skips needless work.
CQorSIPCommand &CQorSIPCommand::operator=(const CQorSIPCommand &other) {
  if (this != &other)
    CopyFrom(other);
  return *this;
}

// Only the body array is owned through a raw pointer. The URL and text members clean themselves
// up.
CQorSIPCommand::~CQorSIPCommand() { delete[] m_pBody; }

// Resets only the scalar fields and the body. The URLs and texts are left as they are; Destroy
// clears those before calling Init. Any m_pBody seen here must be null or owned by this command,
// because it is deleted.
void CQorSIPCommand::Init() {
  m_dwKind = eNone;
  m_dwExpires = 0;
  delete[] m_pBody;
  m_pBody = nullptr;
  m_dwBodyLength = 0;
  m_bWWWAuthenticate = false;
  m_bProxyAuthenticate = false;
  m_dwRedirects = 0;
}

// Empties the listed URLs and texts, then calls Init, so the command ends with kind eNone, no body
// and zero counters.
void CQorSIPCommand::Destroy() {
  m_urlAlso.Empty();
  m_urlReferTo.Empty();
  m_urlReplaces.Empty();
  m_urlRedirect.Empty();
  m_urlTarget.Empty();
  m_urlRemoveBinding.Empty();
  m_cEvent.InternalClean();
  m_cSubscriptionState.InternalClean();
  m_cSubscriptionExpires.InternalClean();
  m_cSubscriptionReason.InternalClean();
  m_cBody.InternalClean();
  m_cRealm.InternalClean();
  m_cNonce.InternalClean();
  m_cOpaque.InternalClean();
  m_cQop.InternalClean();
  m_cAlgorithm.InternalClean();
  Init();
}

// Copies field by field. The body is the only deep copy: a fresh array is filled before the old
// one is freed.
void CQorSIPCommand::CopyFrom(const CQorSIPCommand &other) {
  m_dwKind = other.m_dwKind;
  m_urlAlso = other.m_urlAlso;
  m_urlReferTo = other.m_urlReferTo;
  m_urlReplaces = other.m_urlReplaces;
  m_urlRedirect = other.m_urlRedirect;
  m_urlTarget = other.m_urlTarget;
  m_urlRemoveBinding = other.m_urlRemoveBinding;
  m_cEvent = other.m_cEvent;
  m_dwExpires = other.m_dwExpires;
  m_cSubscriptionState = other.m_cSubscriptionState;
  m_cSubscriptionExpires = other.m_cSubscriptionExpires;
  m_cSubscriptionReason = other.m_cSubscriptionReason;
  m_cBody = other.m_cBody;
  // A body is copied only when the source has both a pointer and a nonzero length. A zero length
  // or a null pointer leaves this command with no body and length 0. For example, a 5-byte source
  // body yields a new 5-byte array.
  BYTE *body = nullptr;
  if (other.m_pBody && other.m_dwBodyLength) {
    body = new BYTE[other.m_dwBodyLength];
    memcpy(body, other.m_pBody, other.m_dwBodyLength);
  }
  delete[] m_pBody;
  m_pBody = body;
  m_dwBodyLength = body ? other.m_dwBodyLength : 0;
  m_bWWWAuthenticate = other.m_bWWWAuthenticate;
  m_bProxyAuthenticate = other.m_bProxyAuthenticate;
  m_cRealm = other.m_cRealm;
  m_cNonce = other.m_cNonce;
  m_cOpaque = other.m_cOpaque;
  m_cQop = other.m_cQop;
  m_cAlgorithm = other.m_cAlgorithm;
  m_dwRedirects = other.m_dwRedirects;
}

// ---- Call --------------------------------------------------------------------

CQorSIPCall::CQorSIPCall(CQorSIPProtocol *protocol, DWORD account, const CVsString &callId) {
  // Init must come first, since it resets m_pProtocol and m_dwProxyID. LookupProxies needs both of
  // them set, so it runs last.
  Init();
  m_pProtocol = protocol;
  m_dwProxyID = account;
  m_cCallID = callId;
  LookupProxies();
}

// Destroy deletes the requests the call owns.
CQorSIPCall::~CQorSIPCall() { Destroy(); }

// 0xFFFFFFFF in m_dwProxyID means no account; DoCommand ignores every command while it holds.
void CQorSIPCall::Init() {
  m_pProtocol = nullptr;
  m_dwProxyID = 0xFFFFFFFFu;
  m_bClosing = false;
  m_bEnded = false;
  m_qwLastActivity = 0;
  m_qwLastClean = 0;
  m_qwProvisionalAbort = 0;
  // A random start value. InvokeNextCommand pre-increments it, so the first request sent carries
  // one more than this.
  m_dwCSeq = VsRandom(0x10000, 1);
  // 0xFFFFFFFF means no remote CSeq accepted yet, and HandleMessage skips its stale-CSeq check
  // while it holds.
  m_dwRemoteCSeq = 0xFFFFFFFFu;
  uint64_t now = VsGetClockTick();
  // Both SDP values start from the clock tick truncated to its low 32 bits.
  m_dwSDPSessionID = DWORD(now);
  m_dwSDPVersion = DWORD(now);
  m_bRegistration = false;
  m_bSubscription = false;
  m_bOutOfDialog = false;
  m_qwCreated = now;
  m_bConfirmed = false;
  m_bOwnCallID = false;
  m_qwRetryAt = 0;
  m_dwRequestPendingRetries = 0;
}

// Deletes the owned requests, clears every list and the retry command, then calls Init. The
// protocol pointer survives the reset, so the call can still reach its protocol afterwards.
void CQorSIPCall::Destroy() {
  m_bClosing = true;
  m_bEnded = true;
  m_cCallID.InternalClean();
  m_tRemote.Empty();
  m_tLocal.Empty();
  m_listRouteSet.RemoveAll();
  m_tRemoteTarget.Empty();
  m_cSDPDigest.InternalClean();
  // The list holds raw pointers, so each request is deleted before the list is emptied.
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;)
    delete m_listRequests.GetNext(p);
  m_listRequests.RemoveAll();
  m_listCommands.RemoveAll();
  m_listProxies.RemoveAll();
  m_listProxiesFound.RemoveAll();
  m_listRedirectTargets.RemoveAll();
  m_tRetry.Destroy();
  m_urlAwaitedTarget.Empty();
  m_bAwaitAsked = false;
  // Init nulls m_pProtocol, so the pointer is saved here and restored after it.
  CQorSIPProtocol *protocol = m_pProtocol;
  Init();
  m_pProtocol = protocol;
}

// The decimal text of a random 32-bit value. At most 10 digits plus the terminator fit in the 16
// bytes.
CVsString CQorSIPCall::MakeTag() {
  char text[16];
  snprintf(text, sizeof text, "%u", VsRandom(0xFFFFFFFFu, 0));
  return CVsString(text);
}

// Fills m_listProxies in this order of preference: the account's outbound proxy, then the global
// OutBoundSIPProxy setting, then the account's own proxies. When a needed name is still resolving,
// it sets m_bProxiesPending and returns, leaving the list as it was. With no protocol or no proxy
// info it changes nothing.
void CQorSIPCall::LookupProxies() {
  if (!m_pProtocol)
    return;
  CQorProxyInfo *info = m_pProtocol->GetProxyInfo(m_dwProxyID, true);
  if (!info)
    return;
  // Cleared first, so any path below that does not set it again reports that nothing is pending.
  m_bProxiesPending = false;
  const int32_t mode = m_pProtocol->GetNATMode();
  // An account outbound proxy that is configured but would not be used in the current NAT mode is
  // not waited for.
  if (CQorSIPProtocol::HasOutboundProxy(*info)) {
    // The account's own outbound proxy comes first: its name is waited for
    // as the global one's is.
    if (info->WouldUseOutboundSIPProxy(mode) &&
        m_pProtocol->GetOutboundNamesState(m_dwProxyID) == CQorSIPNameResolver::ePending) {
      // The list stays empty until the name resolves, and the global and account fallbacks are not
      // tried meanwhile.
      m_bProxiesPending = true;
      return;
    }
    if (info->GetShouldUseOutboundSIPProxy(mode))
      info->GetUDPOutboundProxyServers(m_listProxies, true);
  }
  // The global setting is consulted only when the account gave no outbound proxy addresses.
  if (m_listProxies.GetCount() == 0) {
    // An empty or blank setting means no global outbound proxy is configured.
    CVsString host = QorGetIniString("hosts:OutBoundSIPProxy", "");
    QorTrimSetting(host);
    // Every request goes through the outbound proxy, so its name is waited
    // for; only when it resolves to nothing do the account's proxies serve.
    if (host.GetLength() &&
        m_pProtocol->ResolveServer("_outboundsip._udp.", host, m_listProxies) == CQorSIPNameResolver::ePending) {
      m_bProxiesPending = true;
      return;
    }
  }
  // Last resort: the account's own UDP proxy servers.
  if (m_listProxies.GetCount() == 0)
    info->GetUDPProxyServers(m_listProxies, true);
}

// Example: the last found set is {A,B}, and the current list is {B} because A was dropped. A new
// lookup again gives {A,B}, so the list stays {B}. Any other answer replaces both lists.
void CQorSIPCall::RefreshProxies() {
  // An unchanged answer keeps the list as it stands: a server that did not
  // answer stays skipped.
  CVsList<CVsIPAddress> current = m_listProxies;
  m_listProxies.RemoveAll();
  LookupProxies();
  if (SameAddresses(m_listProxies, m_listProxiesFound) && current.GetCount()) {
    m_listProxies = current;
    return;
  }
  m_listProxiesFound = m_listProxies;
  // A target that is no longer among the proxies is dropped, so TakeTargetFromProxies picks from
  // the new list.
  if (!m_tTarget.IsAddressEmpty() && !m_listProxies.Find(m_tTarget))
    m_tTarget.Empty();
}

// The comparison depends on order: {A,B} and {B,A} count as different, so a reordered answer
// counts as a change in RefreshProxies.
bool CQorSIPCall::SameAddresses(const CVsList<CVsIPAddress> &a, const CVsList<CVsIPAddress> &b) {
  if (a.GetCount() != b.GetCount())
    return false;
  TVsStrick_VS_POS q = b.GetHeadPosition();
  for (TVsStrick_VS_POS p = a.GetHeadPosition(); p && q;)
    if (!(a.GetNext(p) == b.GetNext(q)))
      return false;
  return true;
}

// Returns 0 to send now, 1 to keep waiting, and 503 to fail the request. It checks, in order: a
// direct-dial name being resolved, an address for the request itself, and the resolution state of
// the account's server names.
DWORD CQorSIPCall::AwaitDestination(CQorSIPRequest *request) {
  typedef CQorSIPNameResolver R;
  if (!m_pProtocol)
    return 0;
  if (!m_urlAwaitedTarget.IsEmpty()) {
    CVsList<CVsIPAddress> found;
    // The user's call asks again at once for a name that failed before.
    R::EState state = m_pProtocol->ResolveTargetURL(m_urlAwaitedTarget, found, !m_bAwaitAsked);
    m_bAwaitAsked = true;
    if (state == R::ePending)
      return 1;
    // Cleared once answered, so later calls go on to the other checks.
    m_urlAwaitedTarget.Empty();
    if (state == R::eFailed || found.IsEmpty())
      return 503;
    // The resolved addresses replace the proxies. The target is cleared so it is picked again from
    // them.
    m_listProxies = found;
    m_tTarget.Empty();
    return 0;
  }
  if (m_listProxies.GetCount() == 0)
    LookupProxies();
  R::EState route = R::eResolved;
  // Any address for the request means it can go now. Otherwise route tells whether that lookup is
  // pending or has failed.
  if (!m_pProtocol->GetRequestContactIPAddress(request, request->m_eMethod, &route).IsAddressEmpty())
    return 0;
  if (route == R::ePending)
    return 1;
  // A route set whose first name resolves to nothing cannot be followed:
  // its name is asked again while the request may wait, then it fails.
  if (route == R::eFailed && request->m_listRouteSet.GetCount()) {
    const uint64_t now = VsGetClockTick();
    // The wait start is recorded once per request. Example: a start at 1000 with a 32000 ms
    // time-out keeps answering 1 until now passes 33000, then 503.
    if (!request->m_qwRouteWaitSince)
      request->m_qwRouteWaitSince = now;
    return now > request->m_qwRouteWaitSince + m_pProtocol->GetTimeOutMs() ? 503 : 1;
  }
  // Nowhere to send it yet: the account's servers, once their names are
  // known.
  if (m_listProxies.GetCount())
    return 0;
  // With no proxies and no route, the account's server names decide. A resolved but empty answer
  // returns 0.
  R::EState state = m_pProtocol->GetServerNamesState(m_dwProxyID);
  if (state == R::ePending)
    return 1;
  return state == R::eFailed ? 503 : 0;
}

// With no target yet, the proxy equal to the message's source is taken. If none matches, the
// overload below takes the first proxy.
void CQorSIPCall::TakeTargetFromProxies(const CVsIPAddress &source) {
  if (!m_tTarget.IsAddressEmpty())
    return;
  for (TVsStrick_VS_POS p = m_listProxies.GetHeadPosition(); p;) {
    const CVsIPAddress &a = m_listProxies.GetNext(p);
    if (a == source)
      m_tTarget = a;
  }
  TakeTargetFromProxies();
}

// Leaves an existing target alone and does nothing when there are no proxies.
void CQorSIPCall::TakeTargetFromProxies() {
  if (m_tTarget.IsAddressEmpty() && m_listProxies.GetCount())
    m_tTarget = m_listProxies.GetHead();
}

// The command goes to the head of the queue and starts at once, without the checks HandleCommands
// makes.
void CQorSIPCall::InvokeCommandFirst(const CQorSIPCommand &command) {
  m_listCommands.AddHead(command);
  InvokeNextCommand();
}

// True when the printed URL matches a redirect target already followed. The second argument of
// Compare is passed as true.
bool CQorSIPCall::HasFollowedRedirectTo(const CVsString &printed) const {
  for (TVsStrick_VS_POS p = m_listRedirectTargets.GetHeadPosition(); p;)
    if (m_listRedirectTargets.GetNext(p).Compare(printed, true) == 0)
      return true;
  return false;
}

// GenerateSDP works on an unsigned long copy of the version. What it leaves there is stored back,
// truncated to 32 bits.
void CQorSIPCall::WriteSDP(CQorSIPMessage &message, bool hold, const CVsIPAddress &peer) {
  unsigned long version = m_dwSDPVersion;
  m_pProtocol->GenerateSDP(message, m_dwProxyID, m_cCallID, hold, peer, m_cSDPDigest, m_dwSDPSessionID, version);
  m_dwSDPVersion = DWORD(version);
}

// Requests are appended at the tail, so the tail is the newest.
CQorSIPRequest *CQorSIPCall::GetNewestRequest() const {
  return m_listRequests.GetCount() ? m_listRequests.GetTail() : nullptr;
}

// Any own INVITE counts, in either direction and whatever its answer. Even an unanswered one makes
// this true.
bool CQorSIPCall::HasDialog() const {
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;) {
    CQorSIPRequest *r = m_listRequests.GetNext(p);
    if (r->m_eMethod == CQorSIPMessage::eInvite && !r->m_bGlare && !r->m_bTagMismatch)
      return true;
  }
  return false;
}

// Matching happens in three steps. Responses, and requests with an RFC 3261 branch, are matched by
// branch and direction, newest first. ACK and CANCEL, and requests with an older-style branch, are
// then matched by CSeq. Anything left that is a new request becomes a new server transaction.
void CQorSIPCall::HandleMessage(const CQorSIPMessage &message, const CVsIPAddress &source) {
  uint64_t now = VsGetClockTick();
  m_qwLastActivity = now;
  CQorSIPURL via;
  message.GetVia(via);
  CVsString branch = via.GetParam("branch");
  // RFC 3261 branches begin with the magic cookie "z9hG4bK".
  bool rfc3261 = branch.Find("z9hG4bK", 0, false, true) == 0;
  if (rfc3261 || !message.m_bRequest) {
    for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
      CQorSIPRequest *r = m_listRequests.GetPrev(p);
      // A request matches a received transaction, and a response matches a sent one.
      if (r->m_cBranch.Compare(branch) == 0 && ((r->IsIncomingRequest()) == message.m_bRequest)) {
        r->HandleMessage(message, source);
        HandleCommands();
        return;
      }
    }
    // The ACK of a 2xx carries its own branch.
    if (!message.m_bRequest) {
      // A 2xx from another fork of an own INVITE shares the INVITE's branch
      // and is matched above; the BYE that ended such a fork has a branch of
      // its own; anything else is stray.
      for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;)
        if (m_listRequests.GetNext(p)->HandleForkByeAnswer(message, branch))
          break;
      return;
    }
  }
  // ACK and CANCEL carry the CSeq number of the INVITE they belong to, so they match on number
  // alone. Other methods must match on number and method.
  bool ackOrCancel = message.m_eMethod == CQorSIPMessage::eAck || message.m_eMethod == CQorSIPMessage::eCancel;
  if (ackOrCancel || !rfc3261) {
    for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
      CQorSIPRequest *r = m_listRequests.GetPrev(p);
      if (r->IsIncomingRequest() && r->m_dwCSeq == message.m_dwCSeq &&
          (ackOrCancel || r->m_eMethod == message.m_eMethod)) {
        r->HandleMessage(message, source);
        HandleCommands();
        return;
      }
    }
  }
  // An ACK or CANCEL that matched nothing creates no transaction.
  if (ackOrCancel)
    return;
  // Example: after CSeq 5 was accepted, CSeq 5 or 4 is dropped and 6 goes on.
  if (m_dwRemoteCSeq != 0xFFFFFFFFu && message.m_dwCSeq <= m_dwRemoteCSeq)
    return;

  CQorSIPRequest *r = new CQorSIPRequest(this);
  r->m_dwCSeq = message.m_dwCSeq;
  r->m_dwRole = CQorSIPRequest::eServer;
  r->m_bOldPath = m_pProtocol->IsReadingOldPath();
  r->m_eMethod = message.m_eMethod;
  r->m_cMethodText = message.m_cMethod;
  r->m_cBranch = branch;
  r->m_cRawCSeq = message.m_cRawCSeq;
  r->m_cRawCSeqPrinted = message.m_cRawCSeqPrinted;
  // Inside a dialog a request must carry both of its tags (RFC 3261 12.2.2):
  // a third party that knows only the Call-ID can neither end the call nor
  // move its media, nor change the dialog's state.
  if (m_tRemote.m_cTag.GetLength() && (HasDialog() || m_bSubscription)) {
    CQorContact to, from;
    message.GetTo(to);
    message.GetFrom(from);
    if (to.m_cTag.Compare(m_tLocal.m_cTag, true) != 0 || from.m_cTag.Compare(m_tRemote.m_cTag, true) != 0)
      r->m_bTagMismatch = true;
  }
  // Searching newest first, the latest transaction whose command kind is 2, 3 or 6 stops the
  // search without hold. One of kind 4, 5, 7 or 8 marks the new request as hold.
  for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
    CQorSIPRequest *o = m_listRequests.GetPrev(p);
    DWORD kind = o->m_tCommand.m_dwKind;
    if (kind == 2 || kind == 3 || kind == 6)
      break;
    if (kind == 4 || kind == 5 || kind == 7 || kind == 8) {
      r->m_bHold = true;
      break;
    }
  }
  // Glare: an INVITE arrives while one of our own INVITE, re-INVITE or hold transactions is still
  // unfinished.
  if (message.m_eMethod == CQorSIPMessage::eInvite) {
    for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;) {
      CQorSIPRequest *o = m_listRequests.GetNext(p);
      DWORD k = o->m_tCommand.m_dwKind;
      bool own = k == CQorSIPCommand::eInvite || k == CQorSIPCommand::eReinvite || k == CQorSIPCommand::eHold;
      if (own && o->IsOutgoingRequest() && !o->IsFinalState())
        r->m_bGlare = true;
    }
  }
  // Glare and mismatched requests do not advance the remote CSeq, so they cannot make the dialog's
  // next request look stale.
  if (!r->m_bGlare && !r->m_bTagMismatch)
    m_dwRemoteCSeq = message.m_dwCSeq;
  // Record-Route is preferred, with Route as fallback. The first route set accepted sticks to the
  // call, and later own INVITEs take it over.
  if (message.m_eMethod == CQorSIPMessage::eInvite) {
    CQorContactValueList routes;
    message.GetRecordRoutes(routes);
    if (routes.GetCount() == 0)
      message.GetRoutes(routes);
    r->m_listRouteSet = routes;
    if (!r->m_bGlare && !r->m_bTagMismatch) {
      if (m_listRouteSet.GetCount() == 0 && r->m_listRouteSet.GetCount())
        m_listRouteSet = r->m_listRouteSet;
      if (m_listRouteSet.GetCount())
        r->m_listRouteSet = m_listRouteSet;
    }
  }
  // Without a Contact header, the request keeps the call's previous remote target.
  CQorSIPURL contact;
  message.GetContact(contact);
  if (!contact.IsEmpty())
    r->m_tRemoteTarget = CQorContact(contact);
  else
    r->m_tRemoteTarget = m_tRemoteTarget;
  if (!r->m_bGlare && !r->m_bTagMismatch)
    m_tRemoteTarget = r->m_tRemoteTarget;
  // The local tag is made once, on the first received request, before tags are compared below.
  if (!m_tLocal.m_cTag.GetLength())
    m_tLocal.m_cTag = MakeTag();
  message.GetTo(r->m_tLocal);
  message.GetFrom(r->m_tRemote);
  // When To or From lacks a URL, the call's contact fills in, but the tag the message carried is
  // kept.
  if (r->m_tLocal.m_url.IsEmpty()) {
    CVsString tag = r->m_tLocal.m_cTag;
    r->m_tLocal = m_tLocal;
    r->m_tLocal.m_cTag = tag;
  }
  if (r->m_tRemote.m_url.IsEmpty()) {
    CVsString tag = r->m_tRemote.m_cTag;
    r->m_tRemote = m_tRemote;
    r->m_tRemote.m_cTag = tag;
  }
  if (!r->m_tRemote.m_cTag.GetLength())
    r->m_tRemote.m_cTag = m_tRemote.m_cTag;
  // A To tag other than ours marks a mismatch. No To tag at all, as in an initial request, takes
  // ours.
  if (r->m_tLocal.m_cTag.GetLength() && r->m_tLocal.m_cTag.Compare(m_tLocal.m_cTag, true) != 0)
    r->m_bTagMismatch = true;
  else if (!r->m_tLocal.m_cTag.GetLength())
    r->m_tLocal.m_cTag = m_tLocal.m_cTag;
  // Only requests that belong to the dialog update the call's contacts.
  if (!r->m_bGlare && !r->m_bTagMismatch) {
    m_tRemote = r->m_tRemote;
    m_tLocal = r->m_tLocal;
  }
  message.GetVias(r->m_listVias);
  // The Via list is marked with the address the message actually came from.
  CQorSIPProtocol::MarkViaReceived(r->m_listVias, source);
  r->m_tPeerAddress = source;
  r->m_cBodyText = message.m_cBody;
  r->m_bMessageSummary = message.m_bContentMessageSummary;
  // An Expires header wins. Otherwise the smallest Contact expiry is used, and 0 when there is
  // neither.
  DWORD expires = 0;
  if (message.m_bExpires)
    expires = message.m_dwExpires;
  else
    message.GetLeastContactExpires(expires);
  r->m_tCommand.m_dwExpires = expires;
  r->m_tCommand.m_cEvent = message.m_cEvent;
  bool present = false;
  DWORD subExpires = 0, retry = 0;
  CVsString retryText;
  message.GetSubscriptionState(present, r->m_tCommand.m_cSubscriptionState, subExpires,
                               r->m_tCommand.m_cSubscriptionExpires, r->m_tCommand.m_cSubscriptionReason, retry,
                               retryText);
  CQorContact referTo;
  // Refer-To is preferred. An Also header is used only when it parses and is valid.
  if (message.GetReferTo(referTo)) {
    r->m_tCommand.m_urlReferTo = referTo.m_url;
  } else if (message.m_cAlso.GetLength()) {
    CQorContact also;
    bool valid = false;
    const char *cursor = message.m_cAlso;
    const char *end = cursor + message.m_cAlso.GetLength();
    if (also.ParseFrom(cursor, valid, end) && valid)
      r->m_tCommand.m_urlAlso = also.m_url;
  }
  // The request is appended before it handles the message, so GetNewestRequest and HandleCommands
  // already see it.
  m_listRequests.AddTail(r);
  r->HandleMessage(message, source);
  HandleCommands();
}

// Kinds 3, 4 and 5 answer the newest unanswered received INVITE that has no command yet, with 200,
// 486 or 302. Kinds 4 and 5 also mark the call as closing. When no such INVITE exists, the command
// is dropped. Every other kind is queued.
void CQorSIPCall::DoCommand(const CQorSIPCommand &command) {
  if (m_dwProxyID == 0xFFFFFFFFu || command.m_dwKind == CQorSIPCommand::eNone)
    return;
  DWORD kind = command.m_dwKind;
  if (kind == 3 || kind == 4 || kind == 5) {
    for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
      CQorSIPRequest *r = m_listRequests.GetPrev(p);
      if (r->IsIncomingRequest() && r->m_eMethod == CQorSIPMessage::eInvite && !r->IsFinalState() &&
          !r->m_bGlare && !r->m_bTagMismatch && r->m_tCommand.m_dwKind == 0) {
        r->m_dwStatus = kind == 3 ? 200 : kind == 4 ? 486 : 302;
        if (kind != 3)
          m_bClosing = true;
        // The command's expiry overrides the one received, unless it is 0.
        DWORD expires = r->m_tCommand.m_dwExpires;
        r->m_tCommand = command;
        if (!r->m_tCommand.m_dwExpires)
          r->m_tCommand.m_dwExpires = expires;
        r->ResendMessage();
        NotifyAboutRequest(r);
        // Ticks at once, so the answer goes out without waiting for the next tick.
        Tick(VsGetClockTick(), false);
        return;
      }
    }
    return;
  }
  // Marked before queuing, so HandleCommands lets this hang-up through even while a 491 retry is
  // waiting.
  if (kind == CQorSIPCommand::eHangUp)
    m_bClosing = true;
  m_listCommands.AddTail(command);
  HandleCommands();
}

// Prunes the command queue, then decides whether its head may start. Once a hang-up is in force,
// or the call has ended, only kinds 10 to 12 and hang-ups carrying credentials stay. Otherwise
// everything queued after the first hang-up goes, again except kinds 10 to 12.
void CQorSIPCall::HandleCommands() {
  bool hangUpInForce = m_bEnded;
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p && !hangUpInForce;) {
    CQorSIPRequest *r = m_listRequests.GetNext(p);
    if (r->IsOutgoingRequest() && r->m_tCommand.m_dwKind == CQorSIPCommand::eHangUp)
      hangUpInForce = true;
  }
  // In InvokeNextCommand, kinds 10, 11 and 12 send SUBSCRIBE, MESSAGE and NOTIFY.
  auto keepAlways = [](const CQorSIPCommand &c) { return c.m_dwKind >= 10 && c.m_dwKind <= 12; };
  if (hangUpInForce) {
    for (TVsStrick_VS_POS p = m_listCommands.GetHeadPosition(); p;) {
      TVsStrick_VS_POS at = p;
      const CQorSIPCommand &c = m_listCommands.GetNext(p);
      if (!keepAlways(c) && !(c.m_dwKind == CQorSIPCommand::eHangUp && c.HasCredentials()))
        m_listCommands.RemoveAt(at);
    }
    CQorSIPRequest *newest = GetNewestRequest();
    if (newest && newest->IsFinalState() && !newest->m_bGlare && !newest->m_bTagMismatch)
      InvokeNextCommand();
    return;
  }
  bool afterHangUp = false;
  for (TVsStrick_VS_POS p = m_listCommands.GetHeadPosition(); p;) {
    TVsStrick_VS_POS at = p;
    const CQorSIPCommand &c = m_listCommands.GetNext(p);
    if (afterHangUp && !keepAlways(c)) {
      m_listCommands.RemoveAt(at);
      continue;
    }
    if (c.m_dwKind == CQorSIPCommand::eHangUp)
      afterHangUp = true;
  }
  if (m_listCommands.GetCount() == 0)
    return;
  // While a refused re-INVITE waits for its retry only a hang-up goes on.
  if (m_qwRetryAt) {
    if (!m_bClosing)
      return;
    // Cleared, so Tick will not put the waiting retry back into the queue ahead of the hang-up.
    m_qwRetryAt = 0;
  }
  if (m_listRequests.GetCount() == 0) {
    InvokeNextCommand();
    return;
  }
  // The newest request that belongs to the dialog decides; glare and mismatched ones are ignored.
  CQorSIPRequest *decider = nullptr;
  for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
    CQorSIPRequest *r = m_listRequests.GetPrev(p);
    if (!r->m_bGlare && !r->m_bTagMismatch) {
      decider = r;
      break;
    }
  }
  if (!decider)
    return;
  // A finished decider lets the head of the queue start. An unfinished one blocks it unless the
  // hang-up can cancel it.
  if (decider->IsFinalState()) {
    InvokeNextCommand();
    return;
  }
  // Only an unfinished INVITE we sent can be ended by cancelling it.
  if (!(decider->m_dwRole == CQorSIPRequest::eClient && decider->m_eMethod == CQorSIPMessage::eInvite))
    return;
  // Any other own INVITE that was received, is unfinished, or was answered 2xx keeps the hang-up
  // waiting in the queue.
  for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
    CQorSIPRequest *r = m_listRequests.GetPrev(p);
    if (r == decider || r->m_bGlare || r->m_bTagMismatch || r->m_eMethod != CQorSIPMessage::eInvite)
      continue;
    if (r->IsIncomingRequest() || !r->IsFinalState() || (r->m_dwStatus >= 200 && r->m_dwStatus <= 299))
      return;
  }
  // The first queued hang-up moves onto the unfinished INVITE.
  for (TVsStrick_VS_POS p = m_listCommands.GetHeadPosition(); p;) {
    TVsStrick_VS_POS at = p;
    const CQorSIPCommand &c = m_listCommands.GetNext(p);
    if (c.m_dwKind == CQorSIPCommand::eHangUp) {
      decider->m_tCommand = c;
      m_listCommands.RemoveAt(at);
      InvokeHangUpWhichCancelsFirstInvite();
      return;
    }
  }
}

// Switches the newest own request to the cancelling role, resends it and ticks at once.
void CQorSIPCall::InvokeHangUpWhichCancelsFirstInvite() {
  for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
    CQorSIPRequest *r = m_listRequests.GetPrev(p);
    if (!r->m_bGlare && !r->m_bTagMismatch) {
      r->m_dwRole = CQorSIPRequest::eClientCancelling;
      r->ResendMessage();
      Tick(VsGetClockTick(), false);
      return;
    }
  }
}

// Builds a client request from the head of the queue. Example: m_dwCSeq at 100 gives the request
// 101. Kinds with no case leave the method as the request's constructor set it. The command leaves
// the queue only after the request is appended.
void CQorSIPCall::InvokeNextCommand() {
  if (m_listCommands.GetCount() == 0 || !m_pProtocol)
    return;
  CQorSIPCommand command = m_listCommands.GetHead();
  CQorSIPRequest *r = new CQorSIPRequest(this);
  r->m_dwRole = CQorSIPRequest::eClient;
  r->m_dwCSeq = ++m_dwCSeq;
  r->m_dwStatus = 0;
  switch (command.m_dwKind) {
    case 1: r->m_eMethod = CQorSIPMessage::eRegister; break;
    case 2:
    case 6:
    case 7: r->m_eMethod = CQorSIPMessage::eInvite; break;
    case 8: r->m_eMethod = CQorSIPMessage::eBye; break;
    case 9: r->m_eMethod = CQorSIPMessage::eRefer; break;
    case 10: r->m_eMethod = CQorSIPMessage::eSubscribe; break;
    case 11: r->m_eMethod = CQorSIPMessage::eMessage; break;
    case 12: r->m_eMethod = CQorSIPMessage::eNotify; break;
    default: break;
  }
  r->m_tCommand = command;
  // m_bOwnCallID is set only while no dialog is confirmed. RetryAfterRequestPending then picks the
  // longer wait. The remote contact is rebuilt from the target, without its port.
  if (command.m_dwKind == CQorSIPCommand::eInvite) {
    if (!m_bConfirmed)
      m_bOwnCallID = true;
    CVsString tag = m_tRemote.m_cTag;
    m_tRemote = CQorContact();
    m_tRemote.m_url = command.m_urlTarget;
    m_tRemote.m_url.RemoveComponent(CQorSIPURL::ePort);
    m_tRemote.m_url.m_bPortGiven = false;
    CQorProxyInfo *info = m_pProtocol->GetProxyInfo(m_dwProxyID, false);
    // With direct dial, a literal IP target replaces the proxies. A name is handed to
    // AwaitDestination to resolve first.
    if (info->GetDirectDialIP()) {
      CVsIPAddress address = CQorSIPProtocol::LiteralURLAddress(command.m_urlTarget);
      if (!address.IsAddressEmpty()) {
        m_listProxies.RemoveAll();
        m_listProxies.AddTail(address);
      } else if (!command.m_urlTarget.IsEmpty()) {
        // A name: the INVITE waits for the resolver's answer.
        m_urlAwaitedTarget = command.m_urlTarget;
        m_bAwaitAsked = false;
      }
    }
    // The From contact is built only once per call, with a fresh tag.
    if (m_tLocal.m_url.IsEmpty()) {
      m_tLocal = m_pProtocol->GetSelfFrom(m_dwProxyID);
      m_tLocal.StripPort();
      m_tLocal.m_cTag = MakeTag();
    }
  } else if (command.m_dwKind == CQorSIPCommand::eRegister) {
    // REGISTER addresses ourselves in both To and From. Existing tags are kept, and a local tag is
    // made when there is none.
    CQorContact self = m_pProtocol->GetSelfFrom(m_dwProxyID);
    self.StripPort();
    CVsString remoteTag = m_tRemote.m_cTag;
    CVsString localTag = m_tLocal.m_cTag;
    m_tRemote = self;
    m_tRemote.m_cTag = remoteTag;
    m_tLocal = self;
    m_tLocal.m_cTag = localTag.GetLength() ? localTag : MakeTag();
  } else if (command.m_dwKind == CQorSIPCommand::eMessage) {
    m_tRemote.StripPort();
    m_tLocal.StripPort();
  }
  // The request takes a snapshot of the call's dialog state and the command's credentials.
  r->m_tRemote = m_tRemote;
  r->m_tLocal = m_tLocal;
  r->m_listRouteSet = m_listRouteSet;
  r->m_tRemoteTarget = m_tRemoteTarget;
  r->m_cBodyText = command.m_cBody;
  r->m_bWWWAuthenticate = command.m_bWWWAuthenticate;
  r->m_bProxyAuthenticate = command.m_bProxyAuthenticate;
  r->m_cRealm = command.m_cRealm;
  r->m_cNonce = command.m_cNonce;
  r->m_cOpaque = command.m_cOpaque;
  r->m_cQop = command.m_cQop;
  r->m_cAlgorithm = command.m_cAlgorithm;
  m_listRequests.AddTail(r);
  m_listCommands.RemoveHead();
  NotifyAboutRequest(r);
  Tick(VsGetClockTick(), false);
}

// Updates the dialog flags from a finished request before the protocol hears of it. Examples: a
// first INVITE answered 486 ends the call. A re-INVITE answered 488 does not, but one answered 481
// does. Any finished BYE ends it.
void CQorSIPCall::NotifyAboutRequest(CQorSIPRequest *request) {
  bool retrying = false;
  if (request->IsFinalState()) {
    DWORD status = request->m_dwStatus;
    bool ok = status >= 200 && status <= 299;
    bool invite = request->m_eMethod == CQorSIPMessage::eInvite;
    DWORD kind = request->m_tCommand.m_dwKind;
    // A re-INVITE: our own hold or resume, or a peer's INVITE inside a
    // confirmed dialog.
    bool reinvite = request->IsOutgoingRequest()
                        ? kind == CQorSIPCommand::eReinvite || kind == CQorSIPCommand::eHold
                        : m_bConfirmed;
    // Only an own 2xx to an INVITE confirms the dialog.
    if (invite && ok && !request->m_bGlare && !request->m_bTagMismatch)
      m_bConfirmed = true;
    // A refused re-INVITE leaves the dialog and its session as they were;
    // only 481 says the peer has no such dialog. (After a 408 the line hangs
    // up with a BYE.)
    if ((invite && !ok && (!reinvite || status == 481)) || request->m_eMethod == CQorSIPMessage::eBye)
      m_bEnded = true;
    if (invite && reinvite && request->IsOutgoingRequest()) {
      // At most kMaxRequestPendingRetries retries follow one another. Any other outcome of a
      // re-INVITE resets the count.
      if (status == 491 && !m_bClosing && !m_bEnded && m_dwRequestPendingRetries < kMaxRequestPendingRetries) {
        ++m_dwRequestPendingRetries;
        RetryAfterRequestPending(request->m_tCommand);
        retrying = true;
      } else {
        m_dwRequestPendingRetries = 0;
      }
    }
  }
  // A status without a reason text gets the standard one for its code.
  if (request->m_dwStatus && !request->m_cReason.GetLength())
    request->m_cReason = QorGetStatusCodeMessage(request->m_dwStatus);
  // The line hears of the retry's outcome, not of the 491.
  if (m_pProtocol && !retrying)
    m_pProtocol->NotifyAboutRequest(request);
}

// Credentials are cleared, so the retry starts without an authorization flag.
void CQorSIPCall::RetryAfterRequestPending(const CQorSIPCommand &command) {
  m_tRetry = command;
  m_tRetry.m_bWWWAuthenticate = m_tRetry.m_bProxyAuthenticate = false;
  // rand() % 1901 gives 0 to 1900, so the wait is 2100 to 4000 ms when this side owns the Call-ID,
  // and 0 to 2000 ms otherwise (RFC 3261 14.1).
  DWORD wait = m_bOwnCallID ? 2100 + DWORD(rand() % 1901) : DWORD(rand() % 2001);
  m_qwRetryAt = VsGetClockTick() + wait;
}

void CQorSIPCall::Tick(uint64_t now, bool clean) {
  // A transaction may add another (a BYE after a lost ACK); tick the ones
  // that existed when the tick began.
  DWORD count = m_listRequests.GetCount();
  // Requests appended during this loop are not ticked until the next call.
  TVsStrick_VS_POS p = m_listRequests.GetHeadPosition();
  for (DWORD i = 0; i < count && p; ++i)
    m_listRequests.GetNext(p)->Tick(now);
  // A due retry goes to the head of the queue, unless the call has begun closing or has ended.
  if (m_qwRetryAt && now >= m_qwRetryAt) {
    m_qwRetryAt = 0;
    if (!m_bClosing && !m_bEnded) {
      m_listCommands.AddHead(m_tRetry);
      HandleCommands();
    }
  }
  // Cleaning runs only when the caller asks and more than kCleanEveryMs has passed since the last
  // one.
  if (clean && now > m_qwLastClean + kCleanEveryMs) {
    CleanUnneededRequests(now);
    m_qwLastClean = now;
  }
}

// Deletes every request whose UnneededFrom time has come.
void CQorSIPCall::CleanUnneededRequests(uint64_t now) {
  const CQorSIPRequest *dialogInvite = DialogInvite();
  bool removed = false;
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;) {
    TVsStrick_VS_POS at = p;
    CQorSIPRequest *r = m_listRequests.GetNext(p);
    if (now < UnneededFrom(r, dialogInvite))
      continue;
    m_listRequests.RemoveAt(at);
    delete r;
    removed = true;
  }
  // The heap keeps the pages of freed transactions, and a peer sending
  // requests as fast as they are answered spreads them over ever more pages:
  // they are given back, at most once per cleaning interval.
  static uint64_t s_qwLastTrim = 0;
  // The static last-trim time is shared by all calls, so malloc_trim runs at most once per
  // interval in the whole process.
  if (removed && now >= s_qwLastTrim + kCleanEveryMs) {
    s_qwLastTrim = now;
    malloc_trim(0);
  }
}

const CQorSIPRequest *CQorSIPCall::DialogInvite() const {
  // The newest INVITE answered 2xx stands for the dialog (its tags, route
  // and answer).
  for (TVsStrick_VS_POS p = m_listRequests.GetTailPosition(); p;) {
    const CQorSIPRequest *r = m_listRequests.GetPrev(p);
    if (r->m_eMethod == CQorSIPMessage::eInvite && !r->m_bGlare && !r->m_bTagMismatch && r->m_dwStatus >= 200 &&
        r->m_dwStatus <= 299)
      return r;
  }
  return nullptr;
}

// Returns the time from which the request may be deleted, with UINT64_MAX for never. Example: a
// sent INVITE last sent at 10000, with a 500 ms resend interval, goes from 42001. Glare and
// mismatched requests that are finished and sent go from 0, at once.
uint64_t CQorSIPCall::UnneededFrom(const CQorSIPRequest *r, const CQorSIPRequest *dialogInvite) const {
  const uint64_t never = UINT64_MAX;
  // Unfinished or never-sent requests are always kept.
  if (!r->IsFinalState() || !r->HasBeenSentOnce())
    return never;
  // Received requests keep their answer for 30000 ms after the last send.
  const bool own = !r->m_bGlare && !r->m_bTagMismatch;
  uint64_t from = 0;
  // A received request's answer is kept for repeats of the request.
  if (r->IsIncomingRequest() && own)
    from = r->GetLastSent() + 30000 + 1;
  // Every other finished INVITE goes once repeated answers to it can no
  // longer come (64 T1: Timers D, H and J alike).
  if (r->m_eMethod == CQorSIPMessage::eInvite && own) {
    // The dialog's INVITE, and any INVITE still waiting for a fork's BYE answer, are kept.
    if (r == dialogInvite || r->HasPendingForkBye())
      return never;
    if (r->IsIncomingRequest() && !r->IsDone())
      return never;
    // A received INVITE that was acknowledged, and that the dialog no longer
    // stands on, goes at once: a copy of it carries a CSeq already taken and
    // is dropped anyway. Kept for the linger, a peer re-INVITEing as fast as
    // it is answered would hold thousands of them.
    if (r->IsIncomingRequest())
      from = 0;
    else
      from = std::max(from, r->GetLastSent() + 64 * uint64_t(m_pProtocol ? m_pProtocol->GetResendMs() : 500) + 1);
  }
  // Own BYEs are never removed here. Such a call ends through CleanableFrom.
  if (r->m_eMethod == CQorSIPMessage::eBye && own)
    return never;
  // HandleCommands reads the newest request to decide on the queue, so it stays while commands
  // wait.
  if (r == GetNewestRequest() && m_listCommands.GetCount())
    return never;
  return from;
}

bool CQorSIPCall::IsCleanable(uint64_t now) const { return now >= CleanableFrom(); }

// Returns when the whole call may be dropped, with UINT64_MAX for never. Registrations,
// subscriptions, pending fork BYEs, dialogs, queued commands, unfinished requests and calls that
// still have a line are kept.
uint64_t CQorSIPCall::CleanableFrom() const {
  const uint64_t never = UINT64_MAX;
  if (m_bRegistration)
    return never;
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;)
    if (m_listRequests.GetNext(p)->HasPendingForkBye())
      return never;
  // Idle time counts from the last activity, or from creation when there was none.
  uint64_t last = m_qwLastActivity ? m_qwLastActivity : m_qwCreated;
  // An ended call goes 10 s after its last activity, or at once if it never had any.
  if (m_bEnded)
    return m_qwLastActivity == 0 ? 0 : m_qwLastActivity + 10000;
  if (m_bSubscription)
    return never;
  // A call that never had a dialog (NOTIFY, SUBSCRIBE, MESSAGE under a new
  // Call-ID), with nothing pending and no line, goes after a quiet while.
  if (HasDialog() || m_listCommands.GetCount())
    return never;
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;) {
    CQorSIPRequest *r = m_listRequests.GetNext(p);
    if (!r->IsFinalState())
      return never;
    if (r->GetLastSent() > last)
      last = r->GetLastSent();
  }
  // A line still tied to this Call-ID keeps the call.
  if (m_pProtocol && m_pProtocol->GetLineFromCallID(m_cCallID))
    return never;
  // Example: the last send at 5000 makes the call cleanable at 5000 + kIdleCallMs.
  return last + CQorSIPProtocol::kIdleCallMs;
}

// Returns when Tick is next needed. It is now while work is pending, otherwise the earliest of the
// cleanable time, the retry time and the next useful clean-up.
uint64_t CQorSIPCall::NextDue(uint64_t now) const {
  // A transaction under way, or a command waiting for one, keeps the tick.
  if (m_listCommands.GetCount())
    return now;
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;)
    if (m_listRequests.GetNext(p)->NeedsTick())
      return now;
  // Already UINT64_MAX when the call is never cleanable.
  uint64_t due = CleanableFrom();
  if (m_qwRetryAt)
    due = std::min(due, m_qwRetryAt);
  // Finished transactions go at the first clean-up after they are unneeded.
  const CQorSIPRequest *dialogInvite = DialogInvite();
  // Tick cleans only once now exceeds m_qwLastClean + kCleanEveryMs. Each unneeded time is
  // therefore raised to at least one past that: with m_qwLastClean at 5000, a request unneeded
  // from 5100 makes the call due at 5001 + kCleanEveryMs.
  for (TVsStrick_VS_POS p = m_listRequests.GetHeadPosition(); p;) {
    uint64_t from = UnneededFrom(m_listRequests.GetNext(p), dialogInvite);
    if (from != UINT64_MAX)
      due = std::min(due, std::max(from, m_qwLastClean + kCleanEveryMs + 1));
  }
  return due;
}

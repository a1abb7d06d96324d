// The relay client.
#include "nat/qorcorvix.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "interfaces/qorservices.h"
#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsdigest.h"
#include "foundation/vserror.h"
#include "foundation/vsproxy.h"
#include "foundation/vssystem.h"
#include "nat/qormarshalcorvix.h"
#include "net/vsdns.h"

namespace {

// Adapter for the work-done hook that Init registers in phase 2 with this object as context: it
// casts the context back and calls Rearm, so the tick timer is re-armed after each piece of work.
void RearmAfterWork(void *corvix) { static_cast<CQorCorvix *>(corvix)->Rearm(); }

// Sent as the request id of every SIP single-port request; a port reply is routed to SIP only when
// its original id equals this value in every field.
const _GUID kSIPRequestID = {0x1AF061BE, 0x4D00, 0x4443, {0x8E, 0x73, 0x0B, 0xA1, 0x8D, 0xF5, 0x5D, 0x3F}};
// Template for RTP pair requests: NotifyRequestRTPPorts overwrites Data1 with the caller's tag,
// and replies are matched on the other fields by SameButData1, so Data1 carries the tag back.
const _GUID kRTPRequestID = {0xD1050E07, 0xC5AE, 0x4fdd, {0xAC, 0x43, 0x90, 0x67, 0xD1, 0x13, 0xB5, 0x0A}};

// Diagnostic texts end in a blank line, like the other texts this class passes to Diagnostic.
const char kUntrusted[] = "Corvix login failure: Client cannot authenticate server as trusted\r\n\r\n";
const char kBadAlgorithm[] =
    "Corvix login failure: Client does not support an alternative algorithm than MD5 or SHA1 "
    "authentication\r\n\r\n";
const char kNoKeys[] =
    "Corvix login failure: encryption is configured but the server offers no session keys\r\n\r\n";
const char kUnauthenticated[] =
    "Corvix warning: relaying without a user name and password; the relay server is not "
    "authenticated\r\n\r\n";

// Installed as m_pfnClock by the constructor.
uint64_t DefaultClock() { return VsGetClockTick(); }

// True only for the two modes the name table below labels as using Corvix, without and with RTP;
// connecting, reconnecting and Close's retry delay all depend on it.
bool UsesRelayForSIP(uint32_t mode) { return mode == 8 || mode == 9; }

// Compares every field except Data1, because Data1 of an RTP request id carries the requester's
// tag.
bool SameButData1(const _GUID &a, const _GUID &b) {
  return a.Data2 == b.Data2 && a.Data3 == b.Data3 && std::memcmp(a.Data4, b.Data4, 8) == 0;
}

// Allocates at least one byte, so an empty vector still yields a non-null pointer; the blob's
// length field then carries the 0.
unsigned char *Copy(const std::vector<unsigned char> &v) {
  unsigned char *p = new unsigned char[v.size() ? v.size() : 1];
  if (!v.empty())
    std::memcpy(p, v.data(), v.size());
  return p;
}

// Appends the text without its terminator. The digest inputs are built as "value:password" from
// these two overloads.
void Append(std::vector<unsigned char> &v, const char *text) { v.insert(v.end(), text, text + std::strlen(text)); }
void Append(std::vector<unsigned char> &v, const std::vector<unsigned char> &w) { v.insert(v.end(), w.begin(), w.end()); }

// Takes the blob out of a received message member.
std::vector<unsigned char> BlobBytes(const TQorMarshalBlob &blob) {
  // A null blob gives an empty vector, which the login handlers treat as a missing challenge or a
  // failed proof.
  if (!blob.pData)
    return {};
  return std::vector<unsigned char>(blob.pData, blob.pData + blob.dwLength);
}

}  // namespace

// ---- Settings helpers -------------------------------------------------------

void QorGetCorvixOrSelvaneMode(bool &encryptionService, int32_t &useMode, int32_t &forceRTPMode, CVsString &host,
                               uint32_t &challengeAlgorithm, uint32_t &encryption) {
  // Always false here, whatever the settings hold.
  encryptionService = false;
  // A missing setting reads as 0xFFFFFFFF, which becomes -1 after the cast; QorCorvixDecideNATMode
  // treats -1 like 1 except for the two lightest NAT modes.
  useMode = static_cast<int32_t>(QorGetIniDWORD("corvix:UseCorvix", 0xFFFFFFFFu));
  forceRTPMode = static_cast<int32_t>(QorGetIniDWORD("corvix:ForceRTPCorvix", 0xFFFFFFFFu));
  host = QorGetIniString("corvix:CorvixHost", "");
  // Defaults to 1; StartLogin later replaces any value other than 1 or 6 with 1.
  challengeAlgorithm = QorGetIniDWORD("corvix:ChallengeAlgorithm", 1);
  encryption = QorGetIniDWORD("corvix:EncryptCorvixMessages", 0);
}

// Looks up the setting key for a mode index, with the English text as the default.
CVsString QorGetFriendlyStringNameForNATMode(uint32_t mode) {
  static const char *const kNames[15][2] = {
      {"ui_messages:FirewallOpenIP", "Discovered Open IP"},
      {"ui_messages:FirewallFullConeNAT", "Discovered Full Cone NAT Firewall"},
      {"ui_messages:FirewallRestrictedConeNAT", "Discovered Restricted Cone NAT Firewall"},
      {"ui_messages:FirewallPortRestrictedConeNAT", "Discovered Port Restricted Cone NAT Firewall"},
      {"ui_messages:FirewallSymmetricNAT", "Discovered Symmetric NAT Firewall"},
      {"ui_messages:FirewallRestrictedFirewall", "Discovered Restricted Firewall"},
      {"ui_messages:FirewallSymmetricFirewall", "Discovered Symmetric Firewall"},
      {"ui_messages:FirewallBlockedNAT", "Discovered Blocked Firewall"},
      {"ui_messages:FirewallCorvixWithoutRTP", "Using Corvix Without RTP"},
      {"ui_messages:FirewallCorvixWithRTP", "Using Corvix With RTP"},
      {"ui_messages:FirewallSingleMappedPortSymmetricNAT", "Discovered Single Mapped Port Symmetric NAT Firewall"},
      {"ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricNAT",
       "Discovered Port Restricted Single Mapped Port Symmetric NAT Firewall"},
      {"ui_messages:FirewallSingleMappedPortSymmetricFirewall", "Discovered Single Mapped Port Symmetric Firewall"},
      {"ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricFirewall",
       "Discovered Port Restricted Single Mapped Port Symmetric Firewall"},
      {"ui_messages:FirewallNotDiscoveredNAT", "Firewall Discovery Skipped"},
  };
  // Indices above 14 have no entry and give an empty string.
  if (mode > 14)
    return CVsString();
  return QorGetIniString(kNames[mode][0], kNames[mode][1]);
}

// Chooses the effective mode from the use setting u, the RTP force setting f and the discovered
// mode m. Worked cases: u=0 returns m unchanged; u=1, f=-1, m=4 gives 9; u=1, f=0, m=4 gives 8;
// u=-1, m=1 keeps 1; u=-1, f=0, m=2 gives 9.
uint32_t QorCorvixDecideNATMode(int32_t u, int32_t f, uint32_t m) {
  if (m > 14 || (u != 1 && u != -1))
    return m;
  if (f != 1 && f != -1 && f != 0)
    return m;
  // For these modes, 9 is the result whatever f is; for the remaining in-range modes, f=0 selects
  // 8.
  const bool light = m == 0 || m == 1 || m == 2 || m == 5 || m == 8;
  // With the use setting absent, modes 0 and 1 (open IP and full cone in the name table) stay
  // direct.
  if (u == -1 && (m == 0 || m == 1))
    return m;
  if (light)
    return 9;
  return f == 0 ? 8 : 9;
}

// ---- Lifetime ---------------------------------------------------------------

CQorCorvix::CQorCorvix()
    : VS_DECLARED(CQorCorvix, IVsReference),
      VS_DECLARED(CQorCorvix, IVsLifeTime),
      VS_DECLARED(CQorCorvix, IVsTimerSink),
      VS_DECLARED(CQorCorvix, IVsConnectionSink),
      VS_DECLARED(CQorCorvix, IQorCorvix),
      m_cSession(*this, m_cBuffer, m_cReceived, kReceiveCapacity, kSendPiece, QorCreateCorvixMessage) {
  // The clock must be set before the first Now() call, on the last line of this constructor.
  m_pfnClock = DefaultClock;
  m_cReceived.Init();
  m_cDiscovery.Init();
  m_cDiscovery.m_pSink = this;
  // Starting the UDP send time at construction makes the first UDP ping wait one full interval.
  m_nLastUDPSend = Now();
}

CQorCorvix::~CQorCorvix() {
  // Removing the hook here as well as in Done phase 5 keeps it from calling into a destroyed
  // object when phase 5 did not run.
  VsRemoveWorkDoneHook(this);
  m_cRTPPorts.clear();
  m_cReceived.Destroy();
  m_cDiscovery.Destroy();
}

// Uses the injected server when one is set, else the global connection server.
CVsConnectionServer *CQorCorvix::Server() { return m_pServer ? m_pServer : QorGetConnectionServer(); }

void CQorCorvix::Diagnostic(const CVsString &text) {
  // Diagnostics are dropped while no UI peer is held.
  if (m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyAddDiagnosticInformation(text);
}

HRESULT CQorCorvix::Init(ELifeTimePhases phase) {
  // Phase 1 takes the three peer proxies. Phase 2 loads the settings and starts the tick;
  // m_bTickStarted must be set before Rearm, which returns without arming while it is false.
  if (phase == 1) {
    if (g_bHasLoadedErrorSink)
      VsOutputDebug("CQorCorvix protocol thread starting...", nullptr, 0);
    VsTakeProxy(m_pSIPProtocolPeer, kVsRegistrationNameIQorSIPProtocol);
    VsTakeProxy(m_pRTPManagerPeer, kVsRegistrationNameIQorRTPManager);
    VsTakeProxy(m_pSIPUIPeer, kVsRegistrationNameIQorSIPUI);
  } else if (phase == 2) {
    LoadSettings();
    m_dwTimerPeriod = kTickMs;
    m_bTickStarted = true;
    VsAddWorkDoneHook(RearmAfterWork, this);
    Rearm();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorCorvix::Done(ELifeTimePhases phase) {
  // The BYE is sent before m_bShuttingDown is set. Close then runs with the flag set, so it tears
  // down without scheduling a reconnect. The proxies are dropped last because Close still notifies
  // the SIP peer.
  if (phase == 5) {
    if (m_dwState == 5) {
      CQorMarshal_Corvix_Disconnect bye;
      bye.m_dwReason = 200;
      bye.m_cReasonPhrease = "BYE";
      SendCommand(bye);
    }
    m_bShuttingDown = true;
    m_bTickStarted = false;
    m_tTick.Cancel();
    VsRemoveWorkDoneHook(this);
    if (m_dwDelayTimer)
      VsGetCVsTimer()->CancelTimeout(m_dwDelayTimer);
    m_dwDelayTimer = 0;
    Close();
    VsDropProxy(m_pSIPProtocolPeer);
    VsDropProxy(m_pRTPManagerPeer);
    VsDropProxy(m_pSIPUIPeer);
  }
  return CVsLifeTime::Done(phase);
}

// ---- Settings ---------------------------------------------------------------

HRESULT CQorCorvix::NotifyReloadSettings() {
  // Reloads are ignored once shutdown has begun.
  if (!m_bShuttingDown)
    LoadSettings();
  return S_OK;
}

void CQorCorvix::LoadSettings() {
  // The STUN discovery settings reload first. The relay settings are written straight into the
  // members, except use, force and host, which are compared below before being stored.
  m_cDiscovery.LoadSettings();
  CVsList<CVsIPAddress> dns = QorNetworkSettings().GetDNSServers();
  int32_t use = -1, force = -1;
  CVsString host;
  QorGetCorvixOrSelvaneMode(m_bEncryptionService, use, force, host, m_dwChallengeAlgorithm,
                            m_dwConfiguredEncryption);
  // The encryption level changes only when it is unset or the session is down; StartLogin copies
  // the configured value again at each login.
  if (m_dwEncryptionInUse == 0 || m_dwState == 0)
    m_dwEncryptionInUse = m_dwConfiguredEncryption;
  // The server list is rebuilt only on the first load or when the host, use mode or RTP force
  // setting changed.
  if (!m_bSettingsLoaded || host.Compare(m_strHost, true) != 0 || use != m_nUseMode || force != m_nForceRTPMode) {
    m_bSettingsLoaded = true;
    m_cServers.RemoveAll();
    m_strHost = host;
    m_nUseMode = use;
    m_nForceRTPMode = force;
    if (host.GetLength() > 0) {
      // An SRV lookup is tried first; when it finds nothing, a plain host lookup on kDefaultPort
      // fills the list.
      CVsDNS::DoSRVLookup("_corvix._tcp.", host, dns, m_cServers, 0, 800);
      if (m_cServers.GetCount() == 0)
        CVsDNS::DoHostLookup(host, m_cServers, kDefaultPort, false);
    }
    // The known flag is cleared so NotifyNATMode does not return early for an unchanged mode, and
    // the new use and force settings are applied to the mode already discovered. Without a known
    // mode, the connection is just reset.
    if (m_bNATModeKnown) {
      m_bNATModeKnown = false;
      NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(m_eDiscoveredMode));
    } else {
      Close();
    }
  }
  CVsIPAddress local = QorNetworkSettings().GetSIPAddress();
  CVsIPAddress a(local.GetAddress(), 0), b(local.GetAddress(), 0);
  // Fixed ports from the members override the ports QorGetHalvikPort derives from the SIP address.
  a.SetPort(m_wFixedPortA ? m_wFixedPortA : QorGetHalvikPort(local, 1));
  b.SetPort(m_wFixedPortB ? m_wFixedPortB : QorGetHalvikPort(local, 16));
  // The UDP sockets are rebuilt when either local address changed or neither socket is open.
  if (a != m_cLocalA || b != m_cLocalB || (!m_dwSocketA && !m_dwSocketB)) {
    m_cLocalA = a;
    m_cLocalB = b;
    CloseRedirectPort();
  }
}

// ---- Connection -------------------------------------------------------------

void CQorCorvix::Close() {
  // State 0 comes first so that handlers and sends running during teardown see the session as
  // down.
  m_dwState = 0;
  m_cSession.NextGeneration();
  if (m_dwTCP) {
    CVsConnectionServer *server = Server();
    if (server) {
      // Queued data is flushed before the close request.
      m_cSession.Flush(*server, m_dwTCP);
      server->Close(m_dwTCP, 2000);
    }
    m_dwTCP = 0;
    // A closed session is not retried at once: the next attempt waits.
    if (!m_bShuttingDown && UsesRelayForSIP(m_eEffectiveMode)) {
      uint64_t at = Now() + kReconnectMs;
      // The retry time only moves later, so a longer pause set by OnDisconnect or OnClose is kept.
      if (at > m_nConnectNotBefore)
        m_nConnectNotBefore = at;
    }
  }
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifySelvaneInfo(nullptr);
  m_cSession.Clear();
  m_bConnectDue = false;
  // A reconnect is planned only while not shutting down, with at least one server, a known NAT
  // mode and a mode that relays SIP.
  if (m_bShuttingDown || m_cServers.GetCount() == 0 || !m_bNATModeKnown || !UsesRelayForSIP(m_eEffectiveMode))
    return;
  m_bConnectDue = true;
  uint64_t now = Now();
  // Connects at once when the pause has passed; otherwise m_bConnectDue lets RunDelayed start the
  // connection when the timer fires.
  if (now >= m_nConnectNotBefore)
    ConnectNext();
  else
    ScheduleDelayed(static_cast<uint32_t>(m_nConnectNotBefore - now));
}

void CQorCorvix::ConnectNext() {
  // The due flag is cleared first, so a delayed run that finds a reason to stop does not retry on
  // every later timer event.
  m_bConnectDue = false;
  if (m_bShuttingDown || m_dwTCP || m_dwState != 0 || m_cServers.GetCount() == 0 || !m_bNATModeKnown ||
      !UsesRelayForSIP(m_eEffectiveMode))
    return;
  CVsConnectionServer *server = Server();
  if (!server)
    return;
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyCorvix(IQorSIPProtocol::eCorvixConnecting);
  // The list is in preference order: try it from the front, then move on.
  if (m_dwServerIndex >= m_cServers.GetCount())
    m_dwServerIndex = 0;
  // Round robin over the list: with 3 servers and index 2, server 2 is tried and the index wraps
  // to 0 for the next attempt.
  CVsIPAddress target = m_cServers.GetAt(m_cServers.FindIndex(m_dwServerIndex));
  m_dwServerIndex = (m_dwServerIndex + 1) % m_cServers.GetCount();
  // The index has already advanced, so an empty entry is skipped on the next attempt.
  if (target.IsAddressEmpty())
    return;
  m_dwTCP = server->GetUnusedConnectionID();
  m_cSession.NextGeneration();
  // The connect attempt is timed from here by OnTick's kConnectLimitMs check.
  m_nLastTCPActivity = Now();
  m_cServerAddress = target;
  server->Connect(m_dwTCP, target, m_tDeclaredIVsConnectionSink.GetProxyInterface());
}

void CQorCorvix::ScheduleDelayed(uint32_t ms) {
  // One timer serves all deferred work. It is re-set only for an earlier deadline: with a timer
  // due at 100, a request for 150 returns, while a request for 50 cancels it and arms one for 50.
  // A delay of 0 is armed as 1 ms.
  uint64_t due = Now() + ms;
  if (m_dwDelayTimer && m_nDelayDue <= due)
    return;
  if (m_dwDelayTimer)
    VsGetCVsTimer()->CancelTimeout(m_dwDelayTimer);
  m_nDelayDue = due;
  m_dwDelayTimer = VsGetCVsTimer()->SetTimeout(TimerProxy(), ms ? ms : 1, false);
}

// Runs each kind of deferred work whose time has come and re-arms the timer for the earliest
// deadline still pending; the lambda keeps the minimum, with 0 meaning none.
void CQorCorvix::RunDelayed() {
  if (m_bShuttingDown)
    return;
  uint64_t now = Now();
  uint64_t next = 0;
  auto later = [&](uint64_t due) {
    if (!next || due < next)
      next = due;
  };
  if (m_bSIPPortZeroDue || !m_cRTPZeroDue.empty()) {
    if (now >= m_nPortZeroDue) {
      if (m_bSIPPortZeroDue && m_pSIPProtocolPeer)
        m_pSIPProtocolPeer->NotifyCorvixSIPPort(0);
      m_bSIPPortZeroDue = false;
      std::vector<uint32_t> tags;
      // The tags are swapped out before notifying, so a requester that asks again at once is added
      // to a fresh list instead of the one being walked.
      tags.swap(m_cRTPZeroDue);
      for (uint32_t tag : tags)
        if (m_pRTPManagerPeer)
          m_pRTPManagerPeer->NotifyCorvixRTPPorts(tag, 0);
    } else {
      later(m_nPortZeroDue);
    }
  }
  if (m_bReopenUDPDue) {
    if (now >= m_nReopenDue) {
      m_bReopenUDPDue = false;
      OpenRedirectPorts();
    } else {
      later(m_nReopenDue);
    }
  }
  if (m_bConnectDue) {
    if (now >= m_nConnectNotBefore)
      ConnectNext();
    else
      later(m_nConnectNotBefore);
  }
  if (next)
    ScheduleDelayed(static_cast<uint32_t>(next > now ? next - now : 1));
}

void CQorCorvix::AnswerPortZeroLater(bool sip, uint32_t tag) {
  // A requester asks again at once when told 0; answering a moment later
  // keeps that loop to a few rounds a second without holding this thread.
  if (!m_bSIPPortZeroDue && m_cRTPZeroDue.empty())
    m_nPortZeroDue = Now() + kPortRetryMs;
  if (sip) {
    m_bSIPPortZeroDue = true;
  } else {
    // A tag already waiting is not added twice; only the timer is ensured.
    for (uint32_t t : m_cRTPZeroDue)
      if (t == tag)
        return ScheduleDelayed(kPortRetryMs);
    m_cRTPZeroDue.push_back(tag);
  }
  uint64_t now = Now();
  ScheduleDelayed(static_cast<uint32_t>(m_nPortZeroDue > now ? m_nPortZeroDue - now : 1));
}

// ---- Socket events ----------------------------------------------------------

void CQorCorvix::OnConnection(uint32_t id) {
  CVsConnectionServer *server = Server();
  // A connect that is late, stray or arrives after the login began is closed instead of being
  // used.
  if (m_bShuttingDown || id != m_dwTCP || m_dwState != 0) {
    if (server)
      server->Close(id, 2000);
    return;
  }
  StartLogin();
}

// The buffer belongs to this handler and is freed with delete[] on every path; Store is done with
// it before the delete.
void CQorCorvix::OnDataArrived(uint32_t id, uint8_t *data, uint32_t length) {
  if (m_bShuttingDown) {
    delete[] data;
    return;
  }
  // Data on a connection that is not the current one, or before any login, closes that connection
  // id.
  if (id != m_dwTCP || m_dwState == 0) {
    delete[] data;
    if (Server())
      Server()->Close(id, 2000);
    return;
  }
  bool stored = m_cSession.Store(data, length);
  delete[] data;
  if (!stored) {
    // The stream has lost its framing: nothing after this can be read.
    Close();
    return;
  }
  // Received data counts as activity for OnTick's silence limit; sent data does not.
  m_nLastTCPActivity = Now();
  OnParse();
}

void CQorCorvix::OnDataSendReady(uint32_t id) {
  if (m_bShuttingDown || id != m_dwTCP || !m_dwTCP)
    return;
  CVsConnectionServer *server = Server();
  // An empty Queue call pushes out whatever is still queued; failure, or readiness with no
  // session, closes the connection.
  if (m_dwState != 0 && server) {
    m_nLastTCPSend = Now();
    if (m_cSession.Queue(*server, m_dwTCP, nullptr, 0))
      return;
  }
  Close();
}

void CQorCorvix::OnClose(uint32_t id) {
  if (m_bShuttingDown || !id)
    return;
  // The id is cleared before Close, so Close neither flushes nor closes it again, and the longer
  // kLostConnectionMs pause applies instead of kReconnectMs.
  if (id == m_dwTCP) {
    m_dwTCP = 0;
    m_cSession.NextGeneration();
    uint64_t at = Now() + kLostConnectionMs;
    if (at > m_nConnectNotBefore)
      m_nConnectNotBefore = at;
    Close();
    return;
  }
  // When one UDP socket closes, CloseRedirectPort closes the other. If none is left open, it
  // reopens at once instead of after the delay.
  if (id == m_dwSocketA || id == m_dwSocketB) {
    if (id == m_dwSocketA)
      m_dwSocketA = 0;
    else
      m_dwSocketB = 0;
    CloseRedirectPort();
  }
}

// ---- Login ------------------------------------------------------------------

void CQorCorvix::MakeNonce(std::vector<unsigned char> &out) {
  // The seed is a fresh GUID followed by 48 random bytes. The MD5 digest text returned by
  // GetDigest becomes the nonce, stored as bytes without a terminator.
  unsigned char seed[16 + 48];
  _GUID g;
  VsCreateGUID(g);
  std::memcpy(seed, &g, 16);
  VsRandom(seed + 16, 48);
  CVsMD5 md5;
  md5.Init();
  md5.Write(seed, sizeof seed, nullptr);
  md5.Close();
  CVsString hex = md5.GetDigest();
  const char *text = hex;
  out.assign(text, text + hex.GetLength());
}

bool CQorCorvix::Digest(const std::vector<unsigned char> &input, std::vector<unsigned char> &raw) {
  // Algorithm 6 selects SHA-1 with 20 bytes; any other value, including 0 and 1, selects MD5 with
  // 16 bytes. The result is always true.
  if (m_dwLoginAlgorithm == 6) {
    CVsSHA1 sha;
    sha.Init();
    sha.Write(input.data(), static_cast<DWORD>(input.size()), nullptr);
    sha.Close();
    raw.assign(sha.Digest(), sha.Digest() + 20);
  } else {
    CVsMD5 md5;
    md5.Init();
    md5.Write(input.data(), static_cast<DWORD>(input.size()), nullptr);
    md5.Close();
    raw.assign(md5.Digest(), md5.Digest() + 16);
  }
  return true;
}

CVsString CQorCorvix::HexDigest(const std::vector<unsigned char> &input) {
  std::vector<unsigned char> raw;
  Digest(input, raw);
  // Two lowercase hex characters per byte: 0xA3 gives "a3", so MD5 yields 32 characters and SHA-1
  // yields 40.
  static const char k[] = "0123456789abcdef";
  CVsString out;
  for (unsigned char c : raw) {
    char two[3] = {k[c >> 4], k[c & 15], 0};
    out += two;
  }
  return out;
}

void CQorCorvix::StartLogin() {
  // Every per-session flag, timer and counter is reset here, so nothing from a previous connection
  // can pass as proof for this one.
  m_bEncryptedRequired = false;
  m_nLastTCPActivity = Now();
  m_nLastTCPSend = 0;
  m_nLastRedirectTest = 0;
  m_bUDPVerified = false;
  m_bUDPBindingVerified = false;
  m_nLastUDPProof = 0;
  m_nRedirectCheckSent = 0;
  m_nLastUDPInbound = 0;
  m_nBindingCheckSent = 0;
  m_dwRedirectTries = 0;
  m_dwBindingTries = 0;
  m_wRedirectPort = 0;
  m_cSession.Restart();
  m_cReceivedUDP.Reset();
  m_dwRepeatedDatagrams = 0;
  m_dwState = 1;
  // Keys of an earlier session must not touch this one, not even its Version.
  m_strReceiveKey = CVsString();
  m_strSendKey = CVsString();
  m_cServerNonce.clear();
  m_dwEncryptionInUse = m_dwConfiguredEncryption;
  // New test ids make answers to an earlier session's UDP tests fail to match.
  VsCreateGUID(m_tRedirectTestGUID);
  VsCreateGUID(m_tBindingTestGUID);

  CQorMarshal_Corvix_Version version;
  version.m_byProtocolMajor = 1;
  version.m_byProtocolMinor = 0;
  version.m_wVersionID = static_cast<uint16_t>(QorGetReleaseNumber("1105d"));
  // When the Version frame cannot be queued, no Hello follows.
  if (!SendCommand(version))
    return;

  CVsString user = QorGetIniString("corvix:CorvixUsername", "");
  CVsString password = QorGetIniPassword("corvix:CorvixPassword", "");
  if (m_dwChallengeAlgorithm != 1 && m_dwChallengeAlgorithm != 6)
    m_dwChallengeAlgorithm = 1;
  const bool credentials = user.GetLength() > 0 && password.GetLength() > 0;
  // Without both a user name and a password the login algorithm is 0, and the Hello asks for login
  // without credentials.
  m_dwLoginAlgorithm = credentials ? m_dwChallengeAlgorithm : 0;
  MakeNonce(m_cNonce);

  CQorMarshal_Corvix_ClientToServer_Hello hello;
  hello.m_dwLoginHow = credentials ? 1 : 0;
  hello.m_cUsername = user;
  hello.m_cHost = m_strHost;
  // The session id from the last Ready is offered; the next Ready's m_bStartNewSession flag
  // decides whether the held ports are dropped.
  hello.m_tExistingSessionID = m_tSessionID;
  hello.m_dwAlgorithm = m_dwLoginAlgorithm;
  hello.m_dwDesiredSessionTimeoutInSeconds = 0;
  hello.m_pChallengeBlob.pData = Copy(m_cNonce);
  hello.m_pChallengeBlob.dwLength = static_cast<DWORD>(m_cNonce.size());
  SendCommand(hello);
}

void CQorCorvix::OnVersion(IVsMarshal &) {
  // Version is valid only right after StartLogin; the handlers that follow each require the state
  // the previous one set.
  if (m_dwState != 1)
    return Close();
  m_dwState = 2;
}

void CQorCorvix::OnServerToClientChallenge(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_Challenge &>(message);
  if (m_dwState != 2)
    return Close();
  m_dwState = 3;
  const uint32_t algorithm = m.m_dwAlgorithm;
  // Only 0, meaning no challenge, 1 and 6 are accepted.
  if (algorithm != 0 && algorithm != 1 && algorithm != 6) {
    Diagnostic(kBadAlgorithm);
    return Close();
  }
  // A server that offers no keys or no challenge cannot lower what the
  // settings and the credentials ask for.
  if (algorithm == 0 && (m_dwLoginAlgorithm != 0 || m_dwConfiguredEncryption != 0)) {
    // Configured encryption reports missing keys; otherwise the failure is that credentials were
    // offered and the server cannot be authenticated.
    Diagnostic(m_dwConfiguredEncryption != 0 ? kNoKeys : kUntrusted);
    return Close();
  }
  // A challenge is useless when we hold no credentials to derive keys from, but encryption is
  // required.
  if (algorithm != 0 && m_dwLoginAlgorithm == 0 && m_dwConfiguredEncryption != 0) {
    Diagnostic(kNoKeys);
    return Close();
  }
  // Without a challenge, an empty reply is sent and no send key is derived, so frames go
  // unencrypted.
  if (algorithm == 0) {
    CQorMarshal_Corvix_ChallengeReply reply;
    SendCommand(reply);
    return;
  }
  std::vector<unsigned char> challenge = BlobBytes(m.m_pChallengeBlob);
  if (challenge.empty())
    return Close();
  if (challenge == m_cNonce) {
    // Our own nonce sent back: a reflection, the answer would prove the server.
    Diagnostic(kUntrusted);
    return Close();
  }
  if (m_dwLoginAlgorithm == 0)
    m_dwLoginAlgorithm = algorithm;
  else if (algorithm != m_dwLoginAlgorithm) {
    Diagnostic(kUntrusted);
    return Close();
  }
  // OnChallengeReply checks whether this is empty to decide whether the server must prove itself.
  m_cServerNonce = challenge;
  std::vector<unsigned char> seed;
  // A second fresh nonce goes out as the session key field, and the send key is derived from it.
  MakeNonce(seed);
  CVsString password = QorGetIniPassword("corvix:CorvixPassword", "");
  // The relay service's login: each side proves the password over the other
  // side's nonce. Our own nonce sent back is refused above, so our answer is
  // never the proof we expect.
  std::vector<unsigned char> input;
  // The answer is Digest(challenge ":" password), using the algorithm fixed above.
  Append(input, challenge);
  Append(input, ":");
  Append(input, password);
  std::vector<unsigned char> answer;
  Digest(input, answer);
  CQorMarshal_Corvix_ChallengeReply reply;
  reply.m_pReplyChallengeBlob.pData = Copy(answer);
  reply.m_pReplyChallengeBlob.dwLength = static_cast<DWORD>(answer.size());
  reply.m_cSessionEncryptionKey = CVsString(reinterpret_cast<const char *>(seed.data()), static_cast<int>(seed.size()));
  SendCommand(reply);
  std::vector<unsigned char> keyInput = seed;
  Append(keyInput, ":");
  Append(keyInput, password);
  // The send key is the hex digest of seed ":" password; FrameFor uses it once encryption is in
  // use.
  m_strSendKey = HexDigest(keyInput);
}

void CQorCorvix::OnChallengeReply(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ChallengeReply &>(message);
  if (m_dwState != 3) {
    Diagnostic(kUntrusted);
    return Close();
  }
  m_dwState = 4;
  // An unauthenticated login is warned about but continues to Ready.
  if (m_dwLoginAlgorithm == 0 || m_cServerNonce.empty()) {
    Diagnostic(kUnauthenticated);
  } else {
    CVsString password = QorGetIniPassword("corvix:CorvixPassword", "");
    std::vector<unsigned char> input;
    // The expected proof is Digest(our nonce ":" password); any mismatch ends the session as
    // untrusted.
    Append(input, m_cNonce);
    Append(input, ":");
    Append(input, password);
    std::vector<unsigned char> expected;
    Digest(input, expected);
    if (m_cNonce.empty() || BlobBytes(m.m_pReplyChallengeBlob) != expected) {
      Diagnostic(kUntrusted);
      return Close();
    }
    // An empty session key field leaves no receive key, so FramedSessionKeys refuses any encrypted
    // frame that arrives later.
    m_strReceiveKey = CVsString();
    if (m.m_cSessionEncryptionKey.GetLength() > 0) {
      std::vector<unsigned char> keyInput;
      Append(keyInput, m.m_cSessionEncryptionKey);
      Append(keyInput, ":");
      Append(keyInput, password);
      m_strReceiveKey = HexDigest(keyInput);
    }
  }
  CQorMarshal_Corvix_ClientToServer_Ready ready;
  SendCommand(ready);
}

void CQorCorvix::OnServerToClientReady(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_Ready &>(message);
  if (m_dwState != 4)
    return Close();
  m_dwState = 5;
  // A redirect port of 0 keeps OnTick from running UDP tests and pings, and keeps SendCommandUDP
  // from sending.
  m_wRedirectPort = m.m_wServerAssignedUDPRedirectPort;
  m_tSessionID = m.m_tServerAssignedSessionID;
  if (m.m_bStartNewSession) {
    // When the server starts a new session, the ports it held before are forgotten.
    m_wSIPPort = 0;
    m_cRTPPorts.clear();
  }
  if (m_dwEncryptionInUse != 0 && m_strSendKey.GetLength() > 0)
    m_bEncryptedRequired = true;
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyCorvixReady(m.m_dwServerExternalIPAddress, m.m_bStartNewSession);
}

void CQorCorvix::OnDisconnect(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_Disconnect &>(message);
  if (m_dwState != 0) {
    // The top bit is a flag and the low 31 bits the reason. 200 and 101 close silently, 100 to 199
    // report a login failure, others a disconnect failure. For example, 0x800000C8 closes silently
    // and sets the server pause.
    const uint32_t r = m.m_dwReason & 0x7FFFFFFFu;
    if (r == 200 || r == 101) {
    } else if (r >= 100 && r <= 199) {
      Diagnostic(CVsString("Corvix login failure: ") + m.m_cReasonPhrease + "\r\n\r\n");
    } else {
      Diagnostic(CVsString("Corvix disconnect failure: ") + m.m_cReasonPhrease + "\r\n\r\n");
    }
    // The flag keeps the next connect attempt back for at least kServerPauseMs.
    if (m.m_dwReason & 0x80000000u) {
      uint64_t at = Now() + kServerPauseMs;
      if (at > m_nConnectNotBefore)
        m_nConnectNotBefore = at;
    }
  }
  Close();
}

// ---- Sending ----------------------------------------------------------------

std::unique_ptr<unsigned char[]> CQorCorvix::FrameFor(IVsMarshal &message, DWORD &length) {
  // Frames are encrypted once the login gave a send key and the settings ask for it.
  const bool encrypt = m_dwEncryptionInUse != 0 && m_strSendKey.GetLength() > 0;
  // Without encryption the level passed is 0 and the key is the empty string.
  return m_cSession.Frame(message, encrypt ? m_dwEncryptionInUse : 0,
                          encrypt ? static_cast<const char *>(m_strSendKey) : "", length);
}

bool CQorCorvix::SendCommand(IVsMarshal &message) {
  CVsConnectionServer *server = Server();
  // During shutdown only a live session may send, which is what lets Done's BYE out.
  if (m_bShuttingDown && m_dwState != 5)
    return false;
  if (m_dwState == 0 || !m_dwTCP || !server)
    return false;
  DWORD length = 0;
  std::unique_ptr<unsigned char[]> blob = FrameFor(message, length);
  if (!blob)
    return false;
  // A relayed datagram is dropped rather than overflow the send queue.
  if (message.MarshalClassID() == CQorMarshal_Corvix_ClientToServer_RequestSendPacket::kClassID &&
      !m_cBuffer.AsyncSendTest(length)) {
    m_cSession.TakeBackNumber();
    return false;
  }
  m_nLastTCPSend = Now();
  // A queue failure ends the session, since the stream would have a gap.
  if (!m_cSession.Queue(*server, m_dwTCP, blob.get(), length)) {
    Close();
    return false;
  }
  return true;
}

bool CQorCorvix::SendCommandUDP(IVsMarshal &message) {
  CVsConnectionServer *server = Server();
  // A UDP send needs a listening first socket and a redirect port from Ready.
  if (m_bShuttingDown || !m_bUDPListening || !m_dwSocketA || !server || !m_wRedirectPort)
    return false;
  DWORD length = 0;
  std::unique_ptr<unsigned char[]> blob = FrameFor(message, length);
  if (!blob)
    return false;
  // Datagrams go to the server's address on the redirect port; this is the same address
  // OnPacketArrivedFrom accepts datagrams from.
  CVsIPAddress to(m_cServerAddress.GetAddress(), m_wRedirectPort);
  // The connection server takes the datagram over.
  server->WriteTo(m_dwSocketA, to, blob.release(), length);
  // OnTick measures its UDP ping interval from this time.
  m_nLastUDPSend = Now();
  return true;
}

// ---- Receiving --------------------------------------------------------------

void CQorCorvix::OnParse() {
  // Nothing is parsed until all three peers are held.
  if (m_bShuttingDown || !m_pSIPProtocolPeer || !m_pRTPManagerPeer || !m_pSIPUIPeer)
    return;
  ParseStream();
}

void CQorCorvix::ParseStream() { m_cSession.ReadFrames(); }

// Gives the receive key and whether plain frames are refused. It returns false for an encrypted
// frame when no receive key was derived.
bool CQorCorvix::FramedSessionKeys(bool encrypted, const char *&key, bool &encryptionRequired) {
  if (encrypted) {
    if (m_strReceiveKey.GetLength() == 0)
      return false;
    // Once a frame came encrypted, a plain one would be a downgrade.
    m_bEncryptedRequired = true;
  }
  key = static_cast<const char *>(m_strReceiveKey);
  encryptionRequired = m_bEncryptedRequired;
  return true;
}

// Returns false for a class this path does not handle. Only pings, packet notices and the binding
// test answer are accepted by datagram; the redirect check answer is accepted only on TCP.
bool CQorCorvix::Dispatch(IVsMarshal *message, bool viaUDP) {
  const DWORD id = message->MarshalClassID();
  if (viaUDP) {
    switch (id) {
      case CQorMarshal_Corvix_Ping::kClassID:
        return true;
      case CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived::kClassID:
        OnServerToClientNotifyPacketArrived(*message);
        return true;
      case CQorMarshal_Corvix_ServerToClient_ReplyBindTestUDPRedirectPortReply::kClassID:
        OnServerToClientReplyBindTestUDPRedirectPortReply(*message);
        return true;
      default:
        return false;
    }
  }
  switch (id) {
    case CQorMarshal_Corvix_Ping::kClassID:
      return true;
    case CQorMarshal_Corvix_Version::kClassID:
      OnVersion(*message);
      return true;
    case CQorMarshal_Corvix_ChallengeReply::kClassID:
      OnChallengeReply(*message);
      return true;
    case CQorMarshal_Corvix_Disconnect::kClassID:
      OnDisconnect(*message);
      return true;
    case CQorMarshal_Corvix_ServerToClient_Challenge::kClassID:
      OnServerToClientChallenge(*message);
      return true;
    case CQorMarshal_Corvix_ServerToClient_Ready::kClassID:
      OnServerToClientReady(*message);
      return true;
    case CQorMarshal_Corvix_ServerToClient_ReplyPortRequest::kClassID:
      OnServerToClientReplyPortRequest(*message);
      return true;
    case CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived::kClassID:
      OnServerToClientNotifyPacketArrived(*message);
      return true;
    case CQorMarshal_Corvix_ServerToClient_ReplyTestUDPRedirectPortCheck::kClassID:
      OnServerToClientReplyTestUDPRedirectPortCheck(*message);
      return true;
    case CQorMarshal_Corvix_ServerToClient_NotifyServerSupport::kClassID:
      return true;
    case CQorMarshal_Corvix_ServerToClient_ReplySelvaneSecureConversationKey::kClassID:
      OnServerToClientReplySelvaneSecureConversationKey(*message);
      return true;
    default:
      return false;
  }
}

void CQorCorvix::OnServerToClientReplySelvaneSecureConversationKey(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_ReplySelvaneSecureConversationKey &>(message);
  // Key replies are passed on only while the session is ready.
  if (m_dwState == 5 && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyEngagedSelvane(m.m_cRemoteUserAtHost, m.m_tConversationSessionGUID, m.m_dwErrorCode,
                                             m.m_cErrorReason, m.m_cCipherKey);
}

HRESULT CQorCorvix::RequestEngageSelvane(const char *remote, _GUID conversation) {
  // Every engage request is answered at once with error 1 and no key.
  if (!m_bShuttingDown && m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyEngagedSelvane(remote, conversation, 1, "Selvane not supported on this server", nullptr);
  return S_OK;
}

// ---- Ports and packets ------------------------------------------------------

HRESULT CQorCorvix::NotifyRequestSIPPort() {
  if (m_bShuttingDown)
    return S_OK;
  // Before Ready, the requester is told 0 a little later, through AnswerPortZeroLater.
  if (m_dwState == 5) {
    CQorMarshal_Corvix_ClientToServer_RequestSinglePort request;
    request.m_tRequestID = kSIPRequestID;
    SendCommand(request);
  } else {
    AnswerPortZeroLater(true, 0);
  }
  return S_OK;
}

HRESULT CQorCorvix::NotifyRequestRTPPorts(uint32_t tag) {
  if (m_bShuttingDown)
    return S_OK;
  if (m_dwState == 5) {
    CQorMarshal_Corvix_ClientToServer_RequestEvenBasedPortPair request;
    request.m_tRequestID = kRTPRequestID;
    // The tag rides in Data1, and OnServerToClientReplyPortRequest reads it back from there.
    request.m_tRequestID.Data1 = tag;
    SendCommand(request);
  } else {
    AnswerPortZeroLater(false, tag);
  }
  return S_OK;
}

HRESULT CQorCorvix::NotifyRequestClosePort(uint16_t port) {
  // Requests are ignored before Ready and for port 0.
  if (m_bShuttingDown || m_dwState != 5 || port == 0)
    return S_OK;
  uint16_t base = port;
  if (port == m_wSIPPort) {
    m_wSIPPort = 0;
  } else {
    auto it = m_cRTPPorts.find(port);
    // A port this client does not hold sends nothing to the server.
    if (it == m_cRTPPorts.end())
      return S_OK;
    // The entries go below; the pair is known by its tag.
    const uint32_t tag = it->second;
    // A pair is rented and returned as one, under its even port.
    auto below = port > 0 ? m_cRTPPorts.find(static_cast<uint16_t>(port - 1)) : m_cRTPPorts.end();
    // Closing either half of a pair releases both: with 4000 and 4001 held under tag 7, closing
    // 4001 finds 4000 below with tag 7, erases both entries and asks the server to close 4000.
    if ((port & 1) && below != m_cRTPPorts.end() && below->second == tag)
      base = static_cast<uint16_t>(port - 1);
    m_cRTPPorts.erase(base);
    auto above = m_cRTPPorts.find(static_cast<uint16_t>(base + 1));
    if (above != m_cRTPPorts.end() && above->second == tag)
      m_cRTPPorts.erase(above);
    if (m_cRTPPorts.count(port))
      m_cRTPPorts.erase(port);
  }
  CQorMarshal_Corvix_ClientToServer_RequestClosePort request;
  request.m_wPort = base;
  SendCommand(request);
  return S_OK;
}

HRESULT CQorCorvix::NotifySendPacket(uint16_t fromPort, uint32_t ip, uint16_t port, unsigned char *data,
                                     uint32_t length) {
  // Only the SIP port or a held RTP port may be used as the source.
  const bool known = fromPort != 0 && (fromPort == m_wSIPPort || m_cRTPPorts.count(fromPort));
  // The buffer is freed with delete[] here when refused; otherwise it is placed in the request's
  // packet blob.
  if (m_bShuttingDown || m_dwState != 5 || !known || (!data && length)) {
    delete[] data;
    return S_OK;
  }
  CQorMarshal_Corvix_ClientToServer_RequestSendPacket request;
  request.m_wSendFromPort = fromPort;
  request.m_dwDestinationIP = ip;
  request.m_wDestinationPort = port;
  request.m_pPacket.pData = data;
  request.m_pPacket.dwLength = length;
  // Once the redirect path is proven, packets go by datagram, and otherwise over TCP.
  if (m_bUDPVerified && m_bUDPListening && m_dwSocketA && m_wRedirectPort)
    SendCommandUDP(request);
  else
    SendCommand(request);
  return S_OK;
}

void CQorCorvix::OnServerToClientReplyPortRequest(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_ReplyPortRequest &>(message);
  // A port reply outside a ready session ends the session.
  if (m_dwState != 5)
    return Close();
  const uint16_t p = m.m_wPortBase;
  if (m.m_tOriginalRequestID == kSIPRequestID) {
    // A reply of port 0 is handed to the requester later as 0, so it can ask again.
    if (p == 0)
      return AnswerPortZeroLater(true, 0);
    if (m_pSIPProtocolPeer) {
      m_pSIPProtocolPeer->NotifyCorvixSIPPort(p);
      m_pSIPProtocolPeer->NotifyCorvix(IQorSIPProtocol::eCorvixConnected);
    }
    m_wSIPPort = p;
  } else if (SameButData1(m.m_tOriginalRequestID, kRTPRequestID)) {
    const uint32_t tag = m.m_tOriginalRequestID.Data1;
    if (p == 0)
      return AnswerPortZeroLater(false, tag);
    if (m_pRTPManagerPeer)
      m_pRTPManagerPeer->NotifyCorvixRTPPorts(tag, p);
    // Both halves of the pair are recorded under the tag: base 4000 with tag 7 gives entries 4000
    // and 4001 for tag 7.
    m_cRTPPorts[p] = tag;
    m_cRTPPorts[static_cast<uint16_t>(p + 1)] = tag;
  }
}

void CQorCorvix::OnServerToClientNotifyPacketArrived(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived &>(message);
  if (m_dwState != 5)
    return Close();
  const uint16_t r = m.m_wReceivedOnPort;
  if (r != 0 && r == m_wSIPPort) {
    if (m_pSIPProtocolPeer) {
      // The buffer is taken out of the message before the hand-off, so the message no longer holds
      // it.
      unsigned char *data = m.m_pPacket.pData;
      uint32_t length = m.m_pPacket.dwLength;
      m.m_pPacket.pData = nullptr;
      m.m_pPacket.dwLength = 0;
      m_pSIPProtocolPeer->NotifyPacketArrivedFromCorvix(m.m_dwSourceIP, m.m_wSourcePort, data, length);
    }
    return;
  }
  // Packets for a port that is neither the SIP port nor a held RTP port are dropped.
  auto it = m_cRTPPorts.find(r);
  if (it != m_cRTPPorts.end() && m_pRTPManagerPeer) {
    unsigned char *data = m.m_pPacket.pData;
    uint32_t length = m.m_pPacket.dwLength;
    m.m_pPacket.pData = nullptr;
    m.m_pPacket.dwLength = 0;
    m_pRTPManagerPeer->NotifyPacketArrivedFromCorvix(r, it->second, m.m_dwSourceIP, m.m_wSourcePort, data, length);
  }
}

void CQorCorvix::OnServerToClientReplyTestUDPRedirectPortCheck(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_ReplyTestUDPRedirectPortCheck &>(message);
  // Only an answer carrying this session's test id counts.
  if (m_dwState != 5 || !(m.m_tTestGUID == m_tRedirectTestGUID))
    return;
  m_nLastUDPProof = Now();
  if (m_bUDPVerified)
    return;
  m_bUDPVerified = true;
  // The path's tests again count from its first proof.
  m_nRedirectCheckSent = m_nLastUDPProof;
  CQorMarshal_Corvix_ClientToServer_RequestBindRedirectPortUDPToIP bind;
  // The redirect port is bound to the source address and port the answer names.
  bind.m_dwOnlyAllowFromIPAddress = m.m_dwSourceIPAddress;
  bind.m_wOnlyAllowFromPort = m.m_wSourcePort;
  SendCommand(bind);
}

void CQorCorvix::OnServerToClientReplyBindTestUDPRedirectPortReply(IVsMarshal &message) {
  auto &m = static_cast<CQorMarshal_Corvix_ServerToClient_ReplyBindTestUDPRedirectPortReply &>(message);
  // Only an answer carrying this session's binding test id counts.
  if (m_dwState != 5 || !(m.m_tTestGUID == m_tBindingTestGUID))
    return;
  // A later answer proves only that the server's datagrams still come through.
  m_nLastUDPInbound = Now();
  if (m_bUDPBindingVerified)
    return;
  m_bUDPBindingVerified = true;
  m_nBindingCheckSent = m_nLastUDPInbound;
  // After the first binding proof the server is asked to forward packets by datagram;
  // ProcessUDPFrame refuses packet notices until then.
  CQorMarshal_Corvix_ClientToServer_RequestBindUDPRedirectPortPacketForward forward;
  SendCommand(forward);
}

// ---- UDP sockets ------------------------------------------------------------

void CQorCorvix::CloseRedirectPort() {
  CVsConnectionServer *server = Server();
  // Every close of an open pair counts: after more than kMaxTests closes without an OnListening
  // success, which resets the count, both local ports move up by one.
  bool wasOpen = m_dwSocketA || m_dwSocketB;
  if (wasOpen) {
    if (server) {
      if (m_dwSocketA)
        server->Close(m_dwSocketA, 2000);
      if (m_dwSocketB)
        server->Close(m_dwSocketB, 2000);
    }
    m_dwSocketA = 0;
    m_dwSocketB = 0;
    if (++m_dwRebindCount > kMaxTests) {
      m_dwRebindCount = 0;
      m_cLocalA.SetPort(static_cast<uint16_t>(m_cLocalA.GetPort() + 1));
      m_cLocalB.SetPort(static_cast<uint16_t>(m_cLocalB.GetPort() + 1));
    }
  }
  m_bUDPListening = false;
  if (wasOpen) {
    // Reopening waits kReconnectMs after a close; with nothing open, the sockets open at once.
    m_bReopenUDPDue = true;
    m_nReopenDue = Now() + kReconnectMs;
    ScheduleDelayed(kReconnectMs);
  } else {
    OpenRedirectPorts();
  }
}

void CQorCorvix::OpenRedirectPorts() {
  CVsConnectionServer *server = Server();
  // Opens nothing while either socket still exists or a local address or port is empty.
  if (m_bShuttingDown || !server || m_dwSocketA || m_dwSocketB)
    return;
  if (m_cLocalA.IsAddressAndPortEmpty() || m_cLocalB.IsAddressAndPortEmpty())
    return;
  IVsConnectionSink *sink = m_tDeclaredIVsConnectionSink.GetProxyInterface();
  m_dwSocketA = server->GetUnusedConnectionID();
  // Both sockets listen on every local address, at the ports chosen by LoadSettings.
  server->ListenPackets(m_dwSocketA, CVsIPAddress(0u, m_cLocalA.GetPort()), sink);
  m_dwSocketB = server->GetUnusedConnectionID();
  server->ListenPackets(m_dwSocketB, CVsIPAddress(0u, m_cLocalB.GetPort()), sink);
}

void CQorCorvix::OnListening(uint32_t id) {
  if (!m_bShuttingDown && id && (id == m_dwSocketA || id == m_dwSocketB)) {
    // Either socket becoming ready marks the pair as listening and clears the rebind count.
    m_bUDPListening = true;
    m_dwRebindCount = 0;
    return;
  }
  if (Server())
    Server()->Close(id, 2000);
}

void CQorCorvix::OnPacketArrivedFrom(uint32_t id, CVsIPAddress from, uint8_t *data, uint32_t length) {
  // The buffer is freed with delete[] on every path.
  if (m_bShuttingDown) {
    delete[] data;
    return;
  }
  if (!m_bUDPListening || !id || (id != m_dwSocketA && id != m_dwSocketB)) {
    delete[] data;
    if (Server())
      Server()->Close(id, 2000);
    return;
  }
  if (m_cDiscovery.IsSTUNReply(from)) {
    // STUN replies go to discovery together with the local address of the socket they came in on.
    m_cDiscovery.ProcessSTUNReply(id == m_dwSocketA ? m_cLocalA : m_cLocalB, data, length);
  } else if (m_dwState == 5 && m_wRedirectPort && from == CVsIPAddress(m_cServerAddress.GetAddress(), m_wRedirectPort)) {
    ProcessUDPFrame(data, length);
  }
  delete[] data;
}

void CQorCorvix::ProcessUDPFrame(const unsigned char *data, uint32_t length) {
  // Packets come this way only once the client asked the server to forward
  // them here; before that such a datagram is none of the session's, and its
  // number is not recorded either.
  DWORD classId = 0, offset = 0, bodyLength = 0;
  bool encrypted = false;
  // Datagrams whose head is incomplete, and packet notices arriving before forwarding was
  // requested, are dropped unread.
  if (VsCheckMarshalBlobHead(data, length, classId, offset, bodyLength, encrypted) != eVsBlobComplete ||
      (classId == CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived::kClassID && !m_bUDPBindingVerified))
    return;
  // Only a repeat is refused, the same number with the same frame: the
  // server's numbers are easy to foresee, so a number alone would let anyone
  // who sends from its address first get the server's own refused. Bytes
  // after the frame are not part of it.
  struct Judge {
    // Adapts the record of recent numbers to ReadDatagram's refusal callback, with the frame
    // bounded to the length its head declares.
    CQorRecentNumbers *recent;
    const unsigned char *frame;
    uint32_t length;
    static bool Refuse(DWORD number, void *self) {
      const Judge &j = *static_cast<const Judge *>(self);
      return j.recent->CheckAndRecord(number, j.frame, j.length);
    }
  } judge{&m_cReceivedUDP, data, offset + bodyLength};
  IVsMarshal *message = m_cSession.ReadDatagram(data, length, Judge::Refuse, &judge);
  // The count of repeats refused so far is copied out after each datagram.
  m_dwRepeatedDatagrams = m_cReceivedUDP.Repeats();
  if (!message)
    return;
  // Anyone may send from the server's address: only the answer to the
  // binding test, which carries this session's test id, shows the path alive.
  Dispatch(message, true);
  // Releases the reference ReadDatagram returned.
  message->Unreference();
}

// ---- Timer ------------------------------------------------------------------

HRESULT CQorCorvix::NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) {
  if (m_bShuttingDown || reason == eTimeoutCancelled)
    return S_OK;
  // The delay timer's id is cleared before RunDelayed, so a re-arm inside it is not taken for an
  // earlier pending timer and skipped.
  if (id && id == m_dwDelayTimer) {
    m_dwDelayTimer = 0;
    RunDelayed();
    return S_OK;
  }
  // An ended time-out is not a tick.
  if (reason == eTimeoutEnded)
    return S_OK;
  m_tTick.Fired(id, reason);
  OnTick();
  return S_OK;
}

void CQorCorvix::OnTick() {
  const uint64_t now = Now();
  // STUN ticks run whenever a socket listens.
  if (m_bUDPListening)
    m_cDiscovery.DoSTUNTick(now);
  if (m_bShuttingDown)
    return;
  // A session silent on TCP for kSilenceMs is closed.
  if (m_dwState != 0 && now > m_nLastTCPActivity + kSilenceMs)
    return Close();
  // Without a limit of its own the kernel's SYN retries would decide.
  if (m_dwState == 0 && m_dwTCP && now > m_nLastTCPActivity + kConnectLimitMs)
    return Close();
  if (m_dwState != 5)
    return;
  if (m_wRedirectPort) {
    if (!m_bUDPVerified) {
      // Until the first proof, a redirect test goes by datagram at most every 1500 ms, up to
      // kMaxTests tries. The binding tests that follow go over TCP and share the same spacing.
      if (m_dwRedirectTries < kMaxTests && now > m_nLastRedirectTest + 1500) {
        CQorMarshal_Corvix_ClientToServer_RequestTestUDPRedirectPortCheck test;
        test.m_tTestGUID = m_tRedirectTestGUID;
        SendCommandUDP(test);
        ++m_dwRedirectTries;
        m_nLastRedirectTest = now;
      }
    } else if (!m_bUDPBindingVerified) {
      if (m_dwBindingTries < kMaxTests && now > m_nLastRedirectTest + 1500) {
        CQorMarshal_Corvix_ClientToServer_RequestBindTestUDPRedirectPortReply test;
        test.m_tTestGUID = m_tBindingTestGUID;
        SendCommand(test);
        ++m_dwBindingTries;
        m_nLastRedirectTest = now;
      }
    }
    // A datagram to port 0 cannot be sent: keep-alives need a redirect port.
    uint64_t interval = m_dwKeepAlive / 3;
    if (interval < kPingMs)
      interval = kPingMs;
    if (now > m_nLastUDPSend + interval) {
      CQorMarshal_Corvix_Ping ping;
      SendCommandUDP(ping);
    }
    if (m_bUDPVerified) {
      // Packets sent into a broken UDP path vanish, and so do the server's
      // when its datagrams stop coming through: a new connection carries them
      // on TCP until the path is proven again.
      if (now > m_nLastUDPProof + kUDPLostMs ||
          (m_bUDPBindingVerified && now > m_nLastUDPInbound + kUDPLostMs))
        return Close();
      // Each direction has its own test, so a lost answer costs only that
      // test once more, not the path.
      if (UDPTestDue(m_nRedirectCheckSent, m_nLastUDPProof, now)) {
        CQorMarshal_Corvix_ClientToServer_RequestTestUDPRedirectPortCheck test;
        test.m_tTestGUID = m_tRedirectTestGUID;
        SendCommandUDP(test);
        m_nRedirectCheckSent = now;
      }
      // The server answers this one by datagram.
      if (m_bUDPBindingVerified && UDPTestDue(m_nBindingCheckSent, m_nLastUDPInbound, now)) {
        CQorMarshal_Corvix_ClientToServer_RequestBindTestUDPRedirectPortReply back;
        back.m_tTestGUID = m_tBindingTestGUID;
        SendCommand(back);
        m_nBindingCheckSent = now;
      }
    }
  }
  // A TCP ping goes out when nothing has been sent since login, or nothing for kPingMs.
  if (m_dwState == 5 && (m_nLastTCPSend == 0 || now >= m_nLastTCPSend + kPingMs)) {
    CQorMarshal_Corvix_Ping ping;
    SendCommand(ping);
  }
}

// A test of the UDP path goes kUDPCheckMs after the one before while that was
// answered, and kUDPRetryMs after it while its answer is overdue. The tick
// keeps fixed deadlines: half a period early takes the tick nearest the due
// time, so the tests keep their interval instead of slipping a tick later.
bool CQorCorvix::UDPTestDue(uint64_t sent, uint64_t answered, uint64_t now) const {
  // A test counts as answered when its answer time is not before its send time. With a 1000 ms
  // period the check passes once now + 500 reaches sent + wait.
  const uint64_t wait = answered >= sent ? kUDPCheckMs : kUDPRetryMs;
  return now + m_dwTimerPeriod / 2 >= sent + wait;
}

// ---- NAT decision -----------------------------------------------------------

HRESULT CQorCorvix::NotifyDiscoverNAT() {
  if (m_bShuttingDown)
    return S_OK;
  // Clearing the flag lets the next NotifyNATMode apply even an unchanged mode.
  m_bNATModeKnown = false;
  // A forced type still runs the test: it skips the type stages but learns
  // the external address and how long a mapping stays open.
  m_cDiscovery.StartSTUNTest();
  return S_OK;
}

HRESULT CQorCorvix::NotifyNATMode(IQorSIPProtocol::ENATMode mode) {
  const uint32_t m = static_cast<uint32_t>(mode);
  // Returns early only when a mode is already known and the incoming mode equals the current
  // effective mode.
  if (m_bShuttingDown || (m_bNATModeKnown && m == m_eEffectiveMode))
    return S_OK;
  if (QorGetIniDWORD("STUN:ForceFirewallType", 0xFFFFFFFFu) != 0xFFFFFFFFu)
    Diagnostic("NAT firewall type discovered is forced.\r\n\r\n");
  m_eDiscoveredMode = m;
  int32_t u = m_nUseMode;
  // Without servers the use setting is treated as 0, so the discovered mode stands and no relay is
  // used.
  if (m_cServers.GetCount() == 0) {
    if (u == 1)
      Diagnostic("Corvix is disabled since an Corvix server could not be located.\r\n\r\n");
    u = 0;
  }
  const uint32_t e = QorCorvixDecideNATMode(u, m_nForceRTPMode, m);
  const bool changed = e != m_eEffectiveMode;
  m_bNATModeKnown = true;
  m_eEffectiveMode = e;
  // With automatic detection off, a configured NAT address replaces the one STUN mapped.
  if (QorGetIniDWORD("hosts:AutoDetectNetworkSettings", 1) == 0) {
    CVsIPAddress configured;
    CQorNetworkSettings::LoadHost("hosts:NATFirewallAddress", configured, "0.0.0.0", 0);
    if (!configured.IsAddressEmpty())
      m_cExternal = configured;
  }
  // The NAT address falls back to the first local address, and its port is cleared.
  CVsIPAddress nat = m_cExternal.IsAddressEmpty() ? m_cLocalA : m_cExternal;
  nat.SetPort(0);
  QorNetworkSettings().SetNAT(nat);
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(e));
  Diagnostic(QorGetFriendlyStringNameForNATMode(m) + "\r\n\r\n");
  // The effective mode is reported too when the decision overrode the discovered mode.
  if (e != m)
    Diagnostic(QorGetFriendlyStringNameForNATMode(e) + "\r\n\r\n");
  if (!UsesRelayForSIP(e) && m_pSIPUIPeer)
    m_pSIPUIPeer->NotifyCorvix(IQorSIPProtocol::eCorvixNone);
  // On a change, a live session says BYE and Close reconnects only if the new mode relays SIP.
  if (changed) {
    if (m_dwState == 5) {
      CQorMarshal_Corvix_Disconnect bye;
      bye.m_dwReason = 200;
      bye.m_cReasonPhrease = "BYE";
      SendCommand(bye);
    }
    Close();
  }
  return S_OK;
}

void CQorCorvix::NotifySTUNNATMode(IQorSIPProtocol::ENATMode mode, CVsIPAddress mapped) {
  // The mapped address must be stored before NotifyNATMode reads m_cExternal.
  m_cExternal = mapped;
  NotifyNATMode(mode);
}

void CQorCorvix::NotifySTUNTimer(uint32_t milliseconds) {
  if (m_bShuttingDown)
    return;
  // Periods of 0 or above kTickMs fall back to kTickMs; 250 stays 250.
  uint32_t period = milliseconds == 0 || milliseconds > kTickMs ? kTickMs : milliseconds;
  m_dwTimerPeriod = period;
  m_tTick.SetPeriod(period);
  Rearm();
}

void CQorCorvix::Rearm() {
  if (!m_bTickStarted || m_bShuttingDown)
    return;
  // The due time is on the client's clock, the time-out on the timer's.
  const uint64_t mine = Now(), due = NextTickDue(mine), now = VsGetClockTick();
  // The due time is moved onto the timer's clock: with mine 5000, due 5200 and a timer clock of
  // 9000, the tick is armed for 9200; a past due time arms it for now.
  m_tTick.Arm(TimerProxy(), due == CVsSleepyTick::kNever ? due : now + (due > mine ? due - mine : 0), now);
}

uint64_t CQorCorvix::NextTickDue(uint64_t now) const {
  if (m_bShuttingDown)
    return CVsSleepyTick::kNever;
  // The session's limits and pings do not wait for the UDP sockets.
  if (m_dwState != 0 || m_dwTCP)
    return now;
  // With no TCP work, the tick runs only for STUN, and only while a socket listens.
  return m_bUDPListening ? m_cDiscovery.NextTickDue(now) : CVsSleepyTick::kNever;
}

void CQorCorvix::NotifySTUNSendPacket(CVsIPAddress destination, unsigned char *datagram, uint32_t size,
                                      bool fromSecondSocket) {
  const uint32_t socket = fromSecondSocket ? m_dwSocketB : m_dwSocketA;
  CVsConnectionServer *server = Server();
  // The datagram is freed with delete[] when it cannot be sent; otherwise WriteTo receives it.
  if (!socket || !server || destination.GetPort() == 0) {
    delete[] datagram;
    return;
  }
  server->WriteTo(socket, destination, datagram, size);
}

void CQorCorvix::NotifySTUNKeepAliveDurationOkay(uint32_t milliseconds) {
  if (m_bShuttingDown)
    return;
  // Stored for OnTick's keep-alive interval and passed on to both peers.
  m_dwKeepAlive = milliseconds;
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyKeepAliveDurationOkay(milliseconds);
  if (m_pRTPManagerPeer)
    m_pRTPManagerPeer->NotifyKeepAliveDurationOkay(milliseconds);
}

void CQorCorvix::NotifySTUNNATMayHaveChanged() {
  if (m_bShuttingDown)
    return;
  const uint64_t now = Now();
  // Reports are limited to one a minute: after a report at 100000, one at 130000 is ignored and
  // one at 160000 passes.
  if (m_bAddressReported && now < m_nLastAddressReport + 60000)
    return;
  m_bAddressReported = true;
  m_nLastAddressReport = now;
  if (m_pSIPProtocolPeer)
    m_pSIPProtocolPeer->NotifyIPAddressChanged();
}

#include "nat/qorfirewalldiscover.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "nat/qorstundiscover.h"
#include "nat/qorstunmessage.h"
#include "net/vsdns.h"
#include "web/httpfetch.h"

namespace {

using Discovery = CQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUN;

// kFastTimer is the timer period asked of the sink while requests are going out; kWaitTimer is
// asked for while the keep-alive wait runs.
constexpr uint32_t kFastTimer = 50;
constexpr uint32_t kWaitTimer = 1000;
// The echo service is asked on the relay client's thread: it must not hold
// that thread for long.
constexpr DWORD kEchoTimeout = 10000;
// The highest mode number STUN:ForceFirewallType may name.
constexpr IQorSIPProtocol::ENATMode kLastMode = IQorSIPProtocol::eNATNotDiscovered;

// Compares only address and port, so a reply counts as coming from an endpoint when both match.
bool SameEndpoint(const CVsIPAddress &a, const CVsIPAddress &b) {
  return a.GetAddress() == b.GetAddress() && a.GetPort() == b.GetPort();
}

// What each stage does; -1 in a "to" column means move to no stage.
struct TStageRule {
  // Where a stage sends: the server itself, the server's second address with the first port, the
  // second address and port, or the first address with the second port.
  enum EDest { kServer, kA2P1, kA2P2, kA1P2, kNone };
  EDest dest;
  // The CHANGE-REQUEST flags put on that stage's binding request.
  bool changeIP, changePort;
  // >0 →stage, <0 =mode (as -(mode+1)), 0 special
  int same, differs, timeout;
};

// Go gives a positive stage and Mode gives a negative encoded mode, which callers decode as
// -next-1; for example Mode(6) is -7 and decodes back to 6. Stage 2 therefore goes to stage 4 on
// the same mapping, reports mode 6 on a different one and goes to stage 3 on timeout.
constexpr int Go(int stage) { return stage; }
constexpr int Mode(int mode) { return -(mode + 1); }

// Indexed by stage; stages 1, 13, 14 and 15 are handled apart.
const TStageRule kRules[16] = {
    {TStageRule::kNone, false, false, 0, 0, 0},
    {TStageRule::kServer, false, false, 0, 0, 0},
    {TStageRule::kServer, true, true, Go(4), Mode(6), Go(3)},
    {TStageRule::kA2P1, false, false, Mode(5), Mode(6), Mode(7)},
    {TStageRule::kA2P2, false, false, Mode(0), Mode(6), Mode(7)},
    {TStageRule::kServer, true, true, Go(7), Mode(4), Go(6)},
    {TStageRule::kA2P1, false, false, Go(8), Mode(4), Mode(7)},
    {TStageRule::kA2P2, false, false, Mode(1), Mode(4), Mode(7)},
    {TStageRule::kServer, false, true, Mode(2), Mode(4), Mode(3)},
    {TStageRule::kA1P2, false, false, Go(11), Mode(4), Mode(4)},
    {TStageRule::kA1P2, false, false, Go(12), Mode(6), Mode(6)},
    {TStageRule::kServer, true, true, Mode(10), Mode(4), Mode(11)},
    {TStageRule::kServer, true, true, Mode(12), Mode(6), Mode(13)},
    {TStageRule::kServer, false, false, 0, 0, 0},
    {TStageRule::kNone, false, false, 0, 0, 0},
    {TStageRule::kA2P1, true, false, 0, 0, 0},
};

// The clock used until a test replaces m_pfnClock.
uint64_t DefaultClock() { return VsGetClockTick(); }

// kForceDiscover means nothing is forced, so the discovered mode is used; any other value is taken
// as the mode itself.
IQorSIPProtocol::ENATMode ForcedOr(uint32_t forced, IQorSIPProtocol::ENATMode otherwise) {
  return forced == Discovery::kForceDiscover ? otherwise : static_cast<IQorSIPProtocol::ENATMode>(forced);
}

}  // namespace

bool QorParseAddressEcho(const unsigned char *text, size_t length, CVsIPAddress &out) {
  out.Init();
  if (!text)
    return false;
  static const char kMarker[] = "Your ip is ";
  const size_t markerLength = sizeof kMarker - 1;
  std::string reply(reinterpret_cast<const char *>(text), length);
  size_t at = reply.find(kMarker);
  if (at == std::string::npos)
    return false;
  size_t i = at + markerLength;
  while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t'))
    ++i;
  size_t start = i;
  // The longest dotted address is 15 characters; a longer run is not one.
  while (i < reply.size() && i - start <= 15 && (reply[i] == '.' || (reply[i] >= '0' && reply[i] <= '9')))
    ++i;
  std::string dotted = reply.substr(start, i - start);
  in_addr a{};
  if (dotted.empty() || dotted.size() > 15 || inet_pton(AF_INET, dotted.c_str(), &a) != 1 ||
      a.s_addr == 0)
    return false;
  out = CVsIPAddress(ntohl(a.s_addr), 0);
  return true;
}

// The resend interval and retry count start at the same values LoadSettings uses as defaults.
void Discovery::Init() {
  m_pSink = nullptr;
  m_eStage = eIdle;
  m_nKeepAliveDuration = 0;
  m_nWaitStart = 0;
  m_dwDurationOkay = 0;
  m_dwSends = 0;
  m_nLastSend = 0;
  std::memset(&m_tTransactionID, 0, sizeof m_tTransactionID);
  m_dwResendInterval = 200;
  m_dwRetries = 5;
  m_dwForcedType = 0;
  m_strPrimaryName = "";
  m_strSecondaryName = "";
  m_dwServerIndex = 0;
  m_cServers.RemoveAll();
  m_cMapped.Init();
  m_cChanged.Init();
  m_cExpectedSources.RemoveAll();
  m_cFirstLocal.Init();
  m_pfnClock = DefaultClock;
}

void Discovery::Destroy() {}

// The STUN server list is resolved again, and its index reset, only when a server name or the
// forced type changes.
void Discovery::LoadSettings() {
  m_nKeepAliveDuration = QorGetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
  CVsString primary = QorGetIniString("STUN:PrimarySTUNServer", "");
  CVsString secondary = QorGetIniString("STUN:SecondarySTUNServer", "");
  m_dwResendInterval = QorGetIniDWORD("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200);
  m_dwRetries = QorGetIniDWORD("STUN:MaxSTUNMessageRetries", 5);
  uint32_t forced = QorGetIniDWORD("STUN:ForceFirewallType", kForceDiscover);
  // A number that names no mode means "discover".
  if (forced != kForceDiscover && forced > static_cast<uint32_t>(kLastMode))
    forced = kForceDiscover;
  bool changed = primary.Compare(m_strPrimaryName, true) != 0 || secondary.Compare(m_strSecondaryName, true) != 0 ||
                 forced != m_dwForcedType;
  m_dwForcedType = forced;
  if (changed) {
    m_strPrimaryName = primary;
    m_strSecondaryName = secondary;
    m_dwServerIndex = 0;
    CVsList<CVsIPAddress> dns = QorNetworkSettings().GetDNSServers();
    QorGetSTUNServers(dns, m_cServers);
  }
}

// Clears the previous run's answers and expected sources, then asks the sink for the fast timer so
// ticks begin to send.
void Discovery::StartSTUNTest() {
  m_eStage = eTestI;
  m_dwSends = 0;
  m_nLastSend = 0;
  m_dwServerIndex = 0;
  m_cExpectedSources.RemoveAll();
  m_cMapped.Init();
  m_cChanged.Init();
  m_cFirstLocal.Init();
  if (m_pSink)
    m_pSink->NotifySTUNTimer(kFastTimer);
}

void Discovery::NewTransactionID() { CQorStunMessage::NewTransactionID(m_tTransactionID); }

// Follows the strict comparisons in DoSTUNTick: a stage that has sent nothing is due at once, and
// otherwise it is due one past the interval. For example, a send at 1000 with a 200 ms interval is
// due at 1201.
uint64_t Discovery::NextTickDue(uint64_t now) const {
  if (m_eStage == eIdle)
    return UINT64_MAX;
  if (m_eStage == eKeepAliveWait)
    return m_nWaitStart + m_nKeepAliveDuration + 1;
  return m_nLastSend == 0 ? now : m_nLastSend + m_dwResendInterval + 1;
}

void Discovery::DoSTUNTick(uint64_t now) {
  if (m_eStage == eIdle)
    return;
  if (m_eStage == eKeepAliveWait) {
    if (now > m_nWaitStart + m_nKeepAliveDuration) {
      ChangeSTUNStage(eKeepAliveProbe);
      if (m_pSink && m_eStage == eKeepAliveProbe)
        m_pSink->NotifySTUNTimer(kFastTimer);
    }
    return;
  }
  // At most one request goes out per resend interval.
  if (m_nLastSend != 0 && now <= m_nLastSend + m_dwResendInterval)
    return;
  m_nLastSend = now;
  if (m_dwSends == 0)
    NewTransactionID();
  // With 5 retries, the sixth due tick after five unanswered sends runs the timeout instead of
  // sending.
  if (m_dwSends >= m_dwRetries) {
    OnStageTimeout();
    return;
  }
  TVsStrick_VS_POS pos = m_cServers.FindIndex(m_dwServerIndex);
  // No server is left at this index. Keep-alive stages only count the send, so their retries run
  // out and OnStageTimeout handles them; type stages report not-discovered, or the forced mode,
  // after the HTTP fallback.
  if (!pos) {
    if (m_eStage >= eKeepAliveRequest) {
      ++m_dwSends;
      return;
    }
    if (m_cMapped.IsAddressEmpty())
      RunHTTPFallback();
    NotifyNATMode(ForcedOr(m_dwForcedType, IQorSIPProtocol::eNATNotDiscovered));
    return;
  }
  CVsIPAddress server = m_cServers.GetAt(pos);
  bool changedKnown = !m_cChanged.IsAddressEmpty() && m_cChanged.GetPort() != 0;
  // The keep-alive request goes to the server itself; the other stages need
  // the server's second address.
  bool needsChanged = m_eStage != eTestI && m_eStage != eKeepAliveRequest;
  if (server.IsAddressEmpty() || server.GetPort() == 0 || (needsChanged && !changedKnown)) {
    ++m_dwSends;
    return;
  }
  const TStageRule &rule = kRules[m_eStage];
  CVsIPAddress to;
  switch (rule.dest) {
    case TStageRule::kServer:
      to = server;
      break;
    case TStageRule::kA2P1:
      to = CVsIPAddress(m_cChanged.GetAddress(), server.GetPort());
      break;
    case TStageRule::kA2P2:
      to = CVsIPAddress(m_cChanged.GetAddress(), m_cChanged.GetPort());
      break;
    case TStageRule::kA1P2:
      to = CVsIPAddress(server.GetAddress(), m_cChanged.GetPort());
      break;
    case TStageRule::kNone:
      return;
  }
  CQorStunMessage request;
  request.m_dwMessageType = CQorStunMessage::kBindingRequest;
  request.m_tTransactionID = m_tTransactionID;
  request.m_bChangeIP = rule.changeIP;
  request.m_bChangePort = rule.changePort;
  // The probe leaves from the second socket and asks for its answer at the first socket's mapped
  // address, so it arrives only while that mapping is still open.
  bool second = m_eStage == eKeepAliveProbe;
  if (second)
    request.m_cResponseAddress = m_cMapped;
  unsigned char *blob = nullptr;
  uint32_t size = 0;
  request.GenerateStunMessageBlob(&blob, &size);
  if (!blob)
    return;
  // The keep-alive wait is measured from the time of this request's send.
  if (m_eStage == eKeepAliveRequest)
    m_nWaitStart = now;
  AddExpectingSTUNReplyOn(to);
  ++m_dwSends;
  // The sink takes the blob; without a sink it is freed here.
  if (m_pSink)
    m_pSink->NotifySTUNSendPacket(to, blob, size, second);
  else
    delete[] blob;
}

void Discovery::OnStageTimeout() {
  switch (m_eStage) {
    case eTestI: {
      m_dwSends = 0;
      m_nLastSend = 0;
      ++m_dwServerIndex;
      if (m_cServers.FindIndex(m_dwServerIndex)) {
        DoSTUNTick(m_pfnClock());
        return;
      }
      if (m_cMapped.IsAddressEmpty())
        RunHTTPFallback();
      if (m_dwForcedType == kForceDiscover)
        m_dwServerIndex = 0;
      NotifyNATMode(ForcedOr(m_dwForcedType, IQorSIPProtocol::eNATBlocked));
      return;
    }
    // An unanswered keep-alive request still moves on to the wait; an unanswered probe ends the
    // test, keeping the last reported duration.
    case eKeepAliveRequest:
      if (m_pSink)
        m_pSink->NotifySTUNTimer(kWaitTimer);
      ChangeSTUNStage(eKeepAliveWait);
      return;
    case eKeepAliveProbe:
      StopPortOpenDurationTest();
      return;
    default:
      break;
  }
  if (m_eStage < 2 || m_eStage > eLastTypeStage)
    return;
  // Type stages take the timeout column of kRules.
  int next = kRules[m_eStage].timeout;
  if (next > 0)
    ChangeSTUNStage(static_cast<ESTUNTestStage>(next));
  else
    NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(-next - 1));
}

bool Discovery::IsSTUNReply(const CVsIPAddress &source) const {
  if (source.GetPort() == 0)
    return false;
  for (TVsStrick_VS_POS pos = m_cExpectedSources.GetHeadPosition(); pos;)
    if (SameEndpoint(m_cExpectedSources.GetNext(pos), source))
      return true;
  return false;
}

void Discovery::AddExpectingSTUNReplyOn(const CVsIPAddress &address) {
  if (address.IsAddressEmpty() || address.GetPort() == 0 || IsSTUNReply(address))
    return;
  m_cExpectedSources.AddTail(address);
}

// Each stage gets a new transaction ID, so ProcessSTUNReply drops late answers to the previous
// stage; the first request goes out at once.
void Discovery::ChangeSTUNStage(ESTUNTestStage stage) {
  NewTransactionID();
  m_dwSends = 0;
  m_nLastSend = 0;
  m_eStage = stage;
  DoSTUNTick(m_pfnClock());
}

void Discovery::NotifyNATMode(IQorSIPProtocol::ENATMode mode) {
  // The sources go first: the first keep-alive request adds the server
  // again, and its answer must be taken.
  m_cExpectedSources.RemoveAll();
  // The keep-alive duration is read again, so each cycle starts from the configured value.
  m_nKeepAliveDuration = QorGetIniDWORD("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
  ChangeSTUNStage(eKeepAliveRequest);
  if (m_pSink)
    m_pSink->NotifySTUNNATMode(mode, m_cMapped);
}

void Discovery::StopPortOpenDurationTest() {
  m_eStage = eIdle;
  if (m_pSink)
    m_pSink->NotifySTUNTimer(0);
}

// The growth step rises with the duration: 45000 becomes 60000, and 60000 becomes 90000. The
// result is capped at kMaxKeepAliveDuration.
uint64_t Discovery::NextKeepAliveDuration(uint64_t d) {
  uint64_t step;
  if (d < 60000)
    step = 15000;
  else if (d < 300000)
    step = 30000;
  else if (d < 600000)
    step = 60000;
  else if (d < 1800000)
    step = 300000;
  else if (d <= 86399999)
    step = 1800000;
  else
    step = 86400000;
  uint64_t next = d + step;
  return next > kMaxKeepAliveDuration ? kMaxKeepAliveDuration : next;
}

// The mapping is this machine's own when it equals the local address or any address a lookup of
// the empty host name returns.
bool Discovery::IsThisMachine(const CVsIPAddress &local, const CVsIPAddress &mapped) const {
  if (mapped.GetAddress() == local.GetAddress())
    return true;
  CVsList<CVsIPAddress> mine;
  CVsDNS::DoHostLookup("", mine, 0, false);
  for (TVsStrick_VS_POS pos = mine.GetHeadPosition(); pos;)
    if (mine.GetNext(pos).GetAddress() == mapped.GetAddress())
      return true;
  return false;
}

void Discovery::ProcessSTUNReply(const CVsIPAddress &local, const unsigned char *data, uint32_t length) {
  if (m_eStage == eIdle || m_eStage == eKeepAliveWait || !data)
    return;
  CQorStunMessage answer;
  uint32_t consumed = 0;
  if (!answer.ParseFrom(data, length, &consumed) || !answer.IsValidMessage() || answer.IsErrorMessaage())
    return;
  // Only a binding response carrying the current transaction ID is used.
  if (!(answer.m_tTransactionID == m_tTransactionID) ||
      answer.m_dwMessageType != CQorStunMessage::kBindingResponse)
    return;
  const CVsIPAddress &mapped = answer.m_cMappedAddress, &changed = answer.m_cChangedAddress;
  if (mapped.IsAddressEmpty() || mapped.GetPort() == 0)
    return;
  OnAnswer(local, mapped, changed);
}

void Discovery::OnAnswer(const CVsIPAddress &local, const CVsIPAddress &mapped, const CVsIPAddress &changed) {
  if (m_eStage == eTestI) {
    m_cMapped = mapped;
    m_cChanged = changed;
    m_cFirstLocal = local;
    TVsStrick_VS_POS pos = m_cServers.FindIndex(m_dwServerIndex);
    CVsIPAddress server = pos ? m_cServers.GetAt(pos) : CVsIPAddress();
    AddExpectingSTUNReplyOn(CVsIPAddress(server.GetAddress(), changed.GetPort()));
    AddExpectingSTUNReplyOn(CVsIPAddress(changed.GetAddress(), server.GetPort()));
    AddExpectingSTUNReplyOn(CVsIPAddress(changed.GetAddress(), changed.GetPort()));
    if (m_dwForcedType != kForceDiscover) {
      NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(m_dwForcedType));
      return;
    }
    // A server without a second address tells the external address, but the
    // type tests need that address.
    if (changed.IsAddressEmpty() || changed.GetPort() == 0) {
      NotifyNATMode(IQorSIPProtocol::eNATNotDiscovered);
      return;
    }
    bool open = IsThisMachine(local, mapped);
    bool portKept = mapped.GetPort() == local.GetPort();
    // For example, a kept port on a mapping that is this machine gives stage 2, a kept port
    // elsewhere gives 5, and a changed port gives 10 or 9.
    ChangeSTUNStage(static_cast<ESTUNTestStage>(portKept ? (open ? 2 : 5) : (open ? 10 : 9)));
    return;
  }
  // Every request after Test I asks for an answer to the first socket.
  if (!SameEndpoint(local, m_cFirstLocal)) {
    // The keep-alive probe answered on the second socket proves nothing
    // about the first socket's mapping: the test ends with the last proven
    // duration.
    if (m_eStage == eKeepAliveProbe)
      StopPortOpenDurationTest();
    return;
  }
  if (m_eStage == eKeepAliveRequest) {
    // A changed external address during the keep-alive cycle is only passed on as a hint; the
    // cycle goes on.
    if (mapped.GetAddress() != m_cMapped.GetAddress() && m_pSink)
      m_pSink->NotifySTUNNATMayHaveChanged();
    if (m_pSink)
      m_pSink->NotifySTUNTimer(kWaitTimer);
    ChangeSTUNStage(eKeepAliveWait);
    return;
  }
  if (m_eStage == eKeepAliveProbe) {
    // An answered probe proves this duration, and the next probe waits longer.
    m_dwDurationOkay = static_cast<uint32_t>(m_nKeepAliveDuration);
    m_nKeepAliveDuration = NextKeepAliveDuration(m_nKeepAliveDuration);
    if (m_pSink)
      m_pSink->NotifySTUNKeepAliveDurationOkay(m_dwDurationOkay);
    ChangeSTUNStage(eKeepAliveRequest);
    return;
  }
  if (m_eStage < 2 || m_eStage > eLastTypeStage)
    return;
  // The answer's mapping is compared with Test I's to choose between the same and differs columns.
  int next = SameEndpoint(mapped, m_cMapped) ? kRules[m_eStage].same : kRules[m_eStage].differs;
  if (next > 0)
    ChangeSTUNStage(static_cast<ESTUNTestStage>(next));
  else
    NotifyNATMode(static_cast<IQorSIPProtocol::ENATMode>(-next - 1));
}

// The mapping is cleared first, so it stays empty when no URL is set or the echo cannot be read.
void Discovery::RunHTTPFallback() {
  m_cMapped.Init();
  CVsString url = QorGetIniString("STUN:BackupDiscoverNATIPServer", "");
  if (url.IsEmpty())
    return;
  unsigned char *reply = nullptr;
  DWORD length = 0;
  // Only a 2xx reply arrives here; an error page is never read for an address.
  if (!QorLoadHTTPResultToMemory(url, nullptr, 0, reply, length, kEchoTimeout))
    return;
  CVsIPAddress echoed;
  if (QorParseAddressEcho(reply, length, echoed))
    m_cMapped = echoed;
  delete[] reply;
}

/*
 * Resolves the STUN servers named in the settings and runs one Binding-Request check; the mapped
 * port in the answer becomes m_wExternalPort. StartCheck clears the record, fills m_cServers and
 * draws the transaction ID. Each due Tick sends one request, going round the servers in list
 * order, until servers × retries sends have gone unanswered and the check fails. ParseSTUNMessage
 * ends the check when a listed server answers with the same ID. The owner reads the outcome from
 * m_bRunning, m_bFailed and m_wExternalPort.
 */
#include "nat/qorstundiscover.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "nat/qorstunmessage.h"
#include "net/vsdns.h"

namespace {

constexpr uint16_t kStunPort = 3478;
constexpr uint32_t kSRVTimeout = 800;

std::string Trimmed(const CVsString &text) {
  std::string s(text.SafeGetStr());
  // A blank or whitespace-only setting becomes empty, which LookUp treats as no server.
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::string();
  size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool IsDottedAddress(const std::string &nameWithPort) {
  CVsString host, port;
  CVsIPAddress::SplitHostPort(nameWithPort.c_str(), &host, &port);
  in_addr a;
  return inet_pton(AF_INET, host.SafeGetStr(), &a) == 1;
}

void LookUp(const std::string &name, const CVsList<CVsIPAddress> &dns, CVsList<CVsIPAddress> &out) {
  out.RemoveAll();
  if (name.empty())
    return;
  // Without a DNS server only an address written out can be used; a name
  // would go to the system resolver, which the module's settings do not name.
  if (dns.IsEmpty() && !IsDottedAddress(name))
    return;
  // SRV is tried only when DNS servers exist. When it finds nothing, or there are none, the host
  // lookup follows with 3478 given as the port.
  if (!dns.IsEmpty())
    CVsDNS::DoSRVLookup("_stun._udp.", name.c_str(), dns, out, 0, kSRVTimeout);
  if (out.IsEmpty())
    CVsDNS::DoHostLookup(name.c_str(), out, kStunPort, true);
}

}  // namespace

void QorGetSTUNServers(const CVsList<CVsIPAddress> &dns, CVsList<CVsIPAddress> &servers) {
  servers.RemoveAll();
  std::string primary = Trimmed(QorGetIniString("STUN:PrimarySTUNServer", ""));
  std::string secondary = Trimmed(QorGetIniString("STUN:SecondarySTUNServer", ""));
  std::string relay = Trimmed(QorGetIniString("corvix:CorvixHost", ""));
  // The relay host is used only when the primary is blank; the secondary is looked up in any case.
  std::string first = !primary.empty() ? primary : relay;
  CVsList<CVsIPAddress> found;
  // LookUp empties found before each use, so the primary's addresses come first in servers and
  // none is added twice.
  LookUp(first, dns, found);
  for (TVsStrick_VS_POS pos = found.GetHeadPosition(); pos;)
    servers.AddTail(found.GetNext(pos));
  LookUp(secondary, dns, found);
  for (TVsStrick_VS_POS pos = found.GetHeadPosition(); pos;)
    servers.AddTail(found.GetNext(pos));
}

void CQorDiscoverExternalPortUsingSTUN::Init() {
  m_bRunning = false;
  m_bFailed = false;
  m_wExternalPort = 0;
  m_dwSends = 0;
  m_cServers.RemoveAll();
  std::memset(&m_tTransactionID, 0, sizeof m_tTransactionID);
  m_dwResendInterval = 200;
  m_dwRetries = 5;
  m_nLastSend = 0;
}

void CQorDiscoverExternalPortUsingSTUN::Destroy() {
  m_cServers.RemoveAll();
  // Init also clears m_bFailed, so a failure must be flagged after Destroy, as Tick does.
  Init();
}

void CQorDiscoverExternalPortUsingSTUN::StartCheck() {
  Destroy();
  CVsList<CVsIPAddress> dns = QorNetworkSettings().GetDNSServers();
  QorGetSTUNServers(dns, m_cServers);
  // Addresses written out need no DNS server; with neither there is nothing
  // to ask. With DNS servers but no server found the check still starts and
  // fails at its first due tick, so owners see a definite result.
  if (dns.IsEmpty() && m_cServers.IsEmpty()) {
    // m_bRunning stays false, which is how StartCheck reports that no check began.
    Destroy();
    return;
  }
  m_bRunning = true;
  // One ID serves every resend of this check, so an answer to any of them matches; a restarted
  // check draws a new ID.
  CQorStunMessage::NewTransactionID(m_tTransactionID);
  m_dwResendInterval = QorGetIniDWORD("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200);
  m_dwRetries = QorGetIniDWORD("STUN:MaxSTUNMessageRetries", 5);
}

void CQorDiscoverExternalPortUsingSTUN::Tick(uint64_t now, uint32_t connectionId, IQorStunDatagramSink *sink) {
  if (!m_bRunning || connectionId == 0)
    return;
  // Example: with interval 200 and the last send at 1000, nothing goes out before now reaches
  // 1200. m_nLastSend starts at 0, so the first request leaves at the first Tick where now is at
  // least the interval.
  if (now < m_nLastSend + m_dwResendInterval)
    return;
  uint32_t count = m_cServers.GetCount();
  // Example: 2 servers and 5 retries allow sends 0 to 9, alternating servers by m_dwSends % 2, and
  // the Tick that finds m_dwSends at 10 fails the check. With no servers the bound is 0, so the
  // first due Tick fails and the modulo below never sees a count of 0.
  if (static_cast<uint64_t>(m_dwSends) >= static_cast<uint64_t>(count) * m_dwRetries) {
    Destroy();
    m_bFailed = true;
    return;
  }
  CVsIPAddress server = m_cServers.GetAt(m_cServers.FindIndex(m_dwSends % count));
  // A server without an address or port is skipped. It still uses up a send, but m_nLastSend does
  // not move.
  if (!server.IsAddressEmpty() && server.GetPort() != 0) {
    CQorStunMessage request;
    request.m_dwMessageType = CQorStunMessage::kBindingRequest;
    request.m_tTransactionID = m_tTransactionID;
    unsigned char *blob = nullptr;
    uint32_t size = 0;
    request.GenerateStunMessageBlob(&blob, &size);
    // Without a blob or a sink nothing is sent and m_dwSends is not advanced, so the same server
    // is tried again at the next Tick.
    if (!blob || !sink) {
      delete[] blob;
      return;
    }
    m_nLastSend = now;
    sink->WriteTo(connectionId, server, blob, size);
  }
  ++m_dwSends;
}

bool CQorDiscoverExternalPortUsingSTUN::ParseSTUNMessage(const CVsIPAddress &source, const unsigned char *data,
                                                         uint32_t size) {
  if (!m_bRunning || !data)
    return false;
  bool asked = false;
  // Only a datagram from a listed address and port is examined; anything else returns false for
  // the owner to handle.
  for (TVsStrick_VS_POS pos = m_cServers.GetHeadPosition(); pos && !asked;) {
    const CVsIPAddress &server = m_cServers.GetNext(pos);
    asked = server.GetAddress() == source.GetAddress() && server.GetPort() == source.GetPort();
  }
  if (!asked)
    return false;
  CQorStunMessage answer;
  uint32_t consumed = 0;
  if (!answer.ParseFrom(data, size, &consumed) || !answer.IsValidMessage() || answer.IsErrorMessaage())
    return false;
  if (!(answer.m_tTransactionID == m_tTransactionID))
    return false;
  if (answer.m_dwMessageType != CQorStunMessage::kBindingResponse)
    return false;
  // The port is all this check needs: a server without a second address serves it.
  if (answer.m_cMappedAddress.IsAddressEmpty() || answer.m_cMappedAddress.GetPort() == 0)
    return false;
  m_wExternalPort = answer.m_cMappedAddress.GetPort();
  // Only the running flag falls. m_bFailed stays false and the port is non-zero, which together
  // mark success.
  m_bRunning = false;
  return true;
}

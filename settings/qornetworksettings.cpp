/*
 * Keeps the network identity the process shares: DNS servers, the SIP listen address, the RTP base
 * address and the public (NAT) address. LoadSettings reads the DNS settings and resolves and
 * de-duplicates them, then takes the listen address from the settings in manual mode or from what
 * the machine reports. When that address is empty or ambiguous, it asks the system which local
 * address routes to the servers QorFindAllDiscoverIPServers collects. It writes all results at the
 * end under the settings store's recursive lock, the same lock every getter and setter takes.
 * QorGetHalvikPort derives per-machine ports from the local address.
 */
#include "settings/qornetworksettings.h"

#include "settings/qorsettings.h"
#include "net/vsdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The settings store's lock is the module lock: one lock for every setting and
// every one of these values.
std::recursive_mutex &ModuleLock() { return QorSettingsStore().Lock(); }

// Adds to the tail, so what `to` already holds stays in front, in order.
void Append(CVsList<CVsIPAddress> &to, const CVsList<CVsIPAddress> &from) {
  for (TVsStrick_VS_POS pos = from.GetHeadPosition(); pos;)
    to.AddTail(from.GetNext(pos));
}

// Adds the results of each lookup to `out` and never clears it, so callers build one list in order
// from several lookups.
void HostLookup(const CVsString &text, uint16_t port, CVsList<CVsIPAddress> &out) {
  CVsList<CVsIPAddress> found;
  CVsDNS::DoHostLookup(text, found, port, true);
  Append(out, found);
}

void SRVLookup(const char *service, const CVsString &domain, const CVsList<CVsIPAddress> &dns,
               CVsList<CVsIPAddress> &out) {
  CVsList<CVsIPAddress> found;
  CVsDNS::DoSRVLookup(service, domain, dns, found, 0, 800);
  Append(out, found);
}

// The local address the system picks for a route to server; a UDP connect
// sends nothing.
bool RouteSource(const CVsIPAddress &server, uint32_t &address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // GetAddress and GetPort are in host byte order, hence the conversions here and ntohl on the way
  // back.
  to.sin_addr.s_addr = htonl(server.GetAddress());
  to.sin_port = htons(server.GetPort());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
            local.sin_addr.s_addr != 0;
  close(fd);
  if (ok)
    address = ntohl(local.sin_addr.s_addr);
  return ok;
}

}  // namespace

CQorNetworkSettings &QorNetworkSettings() {
  static CQorNetworkSettings settings;
  return settings;
}

CVsIPAddress CQorNetworkSettings::GetSIPAddress() {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  return m_sip;
}
CVsIPAddress CQorNetworkSettings::GetRTPAddress() {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  return m_rtp;
}
CVsIPAddress CQorNetworkSettings::GetNATAddress() {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  return m_nat;
}
CVsList<CVsIPAddress> CQorNetworkSettings::GetDNSServers() {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  return m_dns;
}
void CQorNetworkSettings::SetDNSServers(const CVsList<CVsIPAddress> &servers) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  m_dns = servers;
}
void CQorNetworkSettings::SetNAT(const CVsIPAddress &address) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  m_nat = address;
}

void CQorNetworkSettings::LoadHost(const char *key, CVsIPAddress &out, const char *defaultText,
                                   uint16_t port) {
  // The address is emptied before the lookup, and again if the lookup fails, so a host that does
  // not resolve leaves an empty address and not a stale one.
  CVsString text = QorGetIniString(key, defaultText);
  out.Empty();
  if (!out.LookupHost(text, port))
    out.Empty();
}

void CQorNetworkSettings::LoadPort(const char *key, CVsIPAddress &address, uint16_t defaultPort) {
  // Only the low 16 bits are kept: a setting of 70000 gives port 70000 & 0xFFFF = 4464.
  DWORD n = QorGetIniDWORD(key, 0);
  if (n != 0)
    address.SetPort(static_cast<uint16_t>(n & 0xFFFF));
  else if (address.GetPort() == 0)
    address.SetPort(defaultPort);
}

void QorFindAllDiscoverIPServers(const CVsList<CVsIPAddress> &dns, CVsList<CVsIPAddress> &out) {
  // The output is cleared first; entries are appended in this order: accounts 0 to 9, the relay,
  // the discover server.
  out.RemoveAll();
  CVsString discover = QorGetIniString("STUN:DiscoverLocalIPServer", "");
  CVsString relay = QorGetIniString("corvix:CorvixHost", "");
  for (int n = 0; n < 10; ++n) {
    // Account 0 reads unnumbered keys ("general:ProxyServer"); accounts 1 to 9 append their
    // number.
    CVsString suffix = n == 0 ? CVsString() : CVsString(n);
    CVsString proxy = QorGetIniString(CVsString("general:ProxyServer") + suffix, "");
    // The key the account records keep their outbound proxy under.
    CVsString outbound = QorGetIniString(CVsString("general:OutboundSIPProxy") + suffix, "");
    CVsString domain = QorGetIniString(CVsString("general:Domain") + suffix, "");
    // A named proxy wins over its domain's SRV records; the outbound proxy is chosen the same way,
    // on its own.
    if (!proxy.IsEmpty())
      HostLookup(proxy, 5060, out);
    else if (!domain.IsEmpty())
      SRVLookup("_sip._udp.", domain, dns, out);
    if (!outbound.IsEmpty())
      HostLookup(outbound, 5060, out);
    else if (!domain.IsEmpty())
      SRVLookup("_outboundsip._udp.", domain, dns, out);
  }
  if (!relay.IsEmpty()) {
    // Each service falls back to a plain lookup of the relay host when its SRV lookup finds
    // nothing, so the relay host can appear once for each service.
    for (const char *service : {"_corvix._tcp.", "_selvane._tcp."}) {
      CVsList<CVsIPAddress> found;
      SRVLookup(service, relay, dns, found);
      if (found.IsEmpty())
        HostLookup(relay, 13838, found);
      Append(out, found);
    }
  }
  if (!discover.IsEmpty())
    HostLookup(discover, 80, out);
}

// The order is fixed: DNS servers first, because the SRV lookups in the route probe use them.
bool CQorNetworkSettings::LoadSettings() {
  // Everything that may block (DNS, probes) works on locals without the
  // module lock; the results are swapped in under it at the end.
  CVsString primary = QorGetIniString("DNS:PrimaryDNSServer", "");
  CVsString secondary = QorGetIniString("DNS:SecondaryDNSServer", "");
  CVsString provider = QorGetIniString("DNS:ProviderDNSServer", "");
  CVsList<CVsIPAddress> combined;
  if (!primary.IsEmpty())
    HostLookup(primary, 53, combined);
  if (!secondary.IsEmpty())
    HostLookup(secondary, 53, combined);
  CVsList<CVsIPAddress> system;
  if (CVsDNS::FindLocalDNSServers(system, 53))
    Append(combined, system);
  if (!provider.IsEmpty())
    HostLookup(provider, 53, combined);
  CVsList<CVsIPAddress> dns;
  // De-duplicates while keeping the first-seen order: primary, secondary, the system's servers,
  // then the provider's. Entries with neither address nor port are dropped.
  for (TVsStrick_VS_POS pos = combined.GetHeadPosition(); pos;) {
    const CVsIPAddress &a = combined.GetNext(pos);
    if (a.IsAddressAndPortEmpty())
      continue;
    bool seen = false;
    for (TVsStrick_VS_POS p = dns.GetHeadPosition(); p && !seen;)
      seen = dns.GetNext(p) == a;
    if (!seen)
      dns.AddTail(a);
  }

  CVsIPAddress sip, rtp, listen, manualNAT;
  // Only an explicit 0 means manual; a missing setting (default 1) means auto-detect, and then
  // listen, rtp and manualNAT keep empty addresses.
  bool manual = QorGetIniDWORD("hosts:AutoDetectNetworkSettings", 1) == 0;
  if (manual) {
    LoadHost("hosts:ListenSIPAddress", listen, "0.0.0.0", 0);
    LoadHost("hosts:ListenRTTPAddress", rtp, "0.0.0.0", 0);
    LoadHost("hosts:NATFirewallAddress", manualNAT, "0.0.0.0", 0);
  }
  // Ports apply in both modes, so in auto mode `listen` carries only a port at this point.
  LoadPort("hosts:ListenSIPPort", listen, 5060);
  LoadPort("hosts:ListenRTTPBasePort", rtp, 6000);

  // A loopback address (127.0.0.1, or 127.0.1.1 from /etc/hosts when no
  // interface is up yet) is never an address to listen on and announce.
  bool ambiguous = false;
  if (listen.IsAddressEmpty()) {
    uint16_t port = listen.GetPort();
    CVsIPAddress found;
    CVsDNS::FindMachinesExternalIP(found, port, &ambiguous);
    if (!found.IsAddressEmpty() && !found.IsLoopbackIP()) {
      CVsIPAddress internal;
      CVsDNS::FindMachinesInternalIP(internal, port, &ambiguous);
      // An internal address that differs from the external one makes the choice ambiguous, which
      // forces the route probe below even though an address was found.
      if (!internal.IsAddressEmpty() && !internal.IsLoopbackIP() && internal != found)
        ambiguous = true;
    } else {
      found.Empty();
      CVsDNS::FindMachinesInternalIP(found, port, &ambiguous);
    }
    // An empty or loopback result is replaced by the zero address with the port kept, so `sip`
    // below stays empty and the route probe runs.
    if (found.IsAddressEmpty() || found.IsLoopbackIP())
      found.SetAddress(0, port);
    found.SetPort(port);
    listen = found;
  }
  if (!listen.IsAddressEmpty() && !listen.IsLoopbackIP())
    sip = listen;
  if (sip.GetPort() == 0)
    sip.SetPort(listen.GetPort());
  if (sip.GetPort() == 0)
    sip.SetPort(5060);

  if (sip.IsAddressEmpty() || ambiguous) {
    CVsList<CVsIPAddress> servers;
    QorFindAllDiscoverIPServers(dns, servers);
    // The first server that yields a route sets the address; the others are not tried.
    for (TVsStrick_VS_POS pos = servers.GetHeadPosition(); pos;) {
      uint32_t address = 0;
      if (RouteSource(servers.GetNext(pos), address)) {
        sip.SetAddress(address, 0);
        break;
      }
    }
  }

  // Only this final swap holds the lock, so readers never see a mix of old and new values.
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  m_dns = dns;
  m_sip = sip;
  // An RTP address left empty takes the SIP address.
  if (rtp.IsAddressEmpty())
    rtp.SetAddress(sip.GetAddress(), 0);
  m_rtp = rtp;
  // A manual NAT address wins. Otherwise the value already held, for example one given to SetNAT,
  // is kept, and only an empty one falls back to the SIP address.
  if (manual && !manualNAT.IsAddressEmpty())
    m_nat = manualNAT;
  if (m_nat.IsAddressEmpty())
    m_nat.SetAddress(sip.GetAddress(), 0);
  return true;
}

uint16_t QorGetHalvikPort(const CVsIPAddress &local, uint16_t base) {
  const uint32_t address = local.GetAddress();
  const uint32_t d = address & 0xFF;
  const uint32_t t = (address >> 8) & 7;
  if (d == 0 || d == 255)
    return uint16_t((uint32_t(base) + 5000) % 65536);
  const uint32_t k = (d - 1) / 2 + ((d % 2) ? 0 : 127);
  return uint16_t((uint32_t(base) + 6000 + 18 * k + 39000 * t) % 65536);
}

// The network identity every component shares: the DNS servers for SRV
// lookups, the local SIP listen address, the RTP base address and the public
// address; learned from the settings and from what the machine reports.
#pragma once

#include "foundation/vslist.h"
#include "net/vsipaddress.h"

#include <mutex>

class CQorNetworkSettings {
 public:
  // Recomputes the four values. The DNS lookups and probes run without the
  // settings lock; the results are swapped in under it. Always true.
  bool LoadSettings();
  void SetNAT(const CVsIPAddress &address);

  CVsIPAddress GetSIPAddress();
  CVsIPAddress GetRTPAddress();
  CVsIPAddress GetNATAddress();
  CVsList<CVsIPAddress> GetDNSServers();
  void SetDNSServers(const CVsList<CVsIPAddress> &servers);

  // Reads the text setting under key and resolves it (a port in the text wins).
  static void LoadHost(const char *key, CVsIPAddress &out, const char *defaultText, uint16_t port);
  // A non-zero number setting sets the port (low 16 bits); else an address
  // without port takes defaultPort.
  static void LoadPort(const char *key, CVsIPAddress &address, uint16_t defaultPort);

 private:
  CVsIPAddress m_sip;
  CVsIPAddress m_rtp;
  CVsIPAddress m_nat;
  CVsList<CVsIPAddress> m_dns;
};

// The process's network settings (owned by the application module).
CQorNetworkSettings &QorNetworkSettings();

// The fixed port plan: a port from `base` that follows the local address, so
// that the phones of one network (SIP, RTP and the relay's UDP ports alike)
// get distinct ports.
uint16_t QorGetHalvikPort(const CVsIPAddress &local, uint16_t base);

// The servers whose routes tell the local address: every account's proxy and
// outbound proxy (or their domain's SRV targets), the tunnelling host, and the
// discover server last.
void QorFindAllDiscoverIPServers(const CVsList<CVsIPAddress> &dnsServers, CVsList<CVsIPAddress> &out);

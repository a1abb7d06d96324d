// SIP URIs resolved through the networking runtime's DNS client: SRV records
// from the given DNS servers, host names through the system resolver.
#pragma once

#include "foundation/vslist.h"
#include "net/vsipaddress.h"
#include "sip/message/sipurl.h"

class CQorSIPDNSResolver : public IQorSIPResolver {
public:
  // The servers are a copy the caller took (the module's list, read under its lock).
  explicit CQorSIPDNSResolver(const CVsList<CVsIPAddress> &servers) : m_listServers(servers) {}
  bool DoSRVLookup(const char *service, const CVsString &domain, TQorSIPAddress &first) override;
  bool DoLookup(const CVsString &host, WORD port, TQorSIPAddress &result) override;

private:
  CVsList<CVsIPAddress> m_listServers;
};

// The address of a URI, empty when it does not resolve.
CVsIPAddress QorResolveSIPURL(const CQorSIPURL &url, const CVsList<CVsIPAddress> &dnsServers);

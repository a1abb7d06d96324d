/*
 * Adapts the networking runtime's DNS client to the SIP resolver interface. QorResolveSIPURL wraps
 * the given DNS server list in a resolver, hands it to the URL's Resolve, and turns the resulting
 * SIP address into an IP address.
 */
#include "sip/message/sipresolve.h"

#include "net/vsdns.h"

bool CQorSIPDNSResolver::DoSRVLookup(const char *service, const CVsString &domain, TQorSIPAddress &first) {
  CVsList<CVsIPAddress> found;
  if (!CVsDNS::DoSRVLookup(service, domain, m_listServers, found, 0, 800) || found.IsEmpty())
    return false;
  // Only the first SRV result is used.
  const CVsIPAddress &a = found.GetHead();
  first.m_dwAddress = a.GetAddress();
  first.m_wPort = a.GetPort();
  return !first.IsEmpty();
}

bool CQorSIPDNSResolver::DoLookup(const CVsString &host, WORD port, TQorSIPAddress &result) {
  CVsIPAddress a;
  a.SetHost(host, port);
  if (!CVsDNS::DoLookup(a, port) || a.IsAddressEmpty())
    return false;
  result.m_dwAddress = a.GetAddress();
  // The port is the caller's, whatever the lookup leaves in the address.
  result.m_wPort = port;
  return true;
}

CVsIPAddress QorResolveSIPURL(const CQorSIPURL &url, const CVsList<CVsIPAddress> &dnsServers) {
  CQorSIPDNSResolver resolver(dnsServers);
  TQorSIPAddress found = url.Resolve(resolver);
  CVsIPAddress address;
  if (!found.IsEmpty())
    address.SetAddress(found.m_dwAddress, found.m_wPort);
  return address;
}

// Host lookups through the system resolver, the machine's own addresses and
// DNS servers, and SRV lookups sent and parsed here, with a process-wide cache.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsreference.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CVsDNS {
 public:
  // A name with ":port" takes that port; an empty name means this machine.
  static void DoHostLookup(const char *name, CVsList<CVsIPAddress> &out, uint16_t port, bool shuffle);
  static bool DoLookup(CVsIPAddress &address, uint16_t port);
  static bool DoReverseIpLookup(const CVsIPAddress &in, CVsIPAddress &out);
  static bool FindMachinesInternalIP(CVsIPAddress &out, uint16_t port, bool *more);
  static bool FindMachinesExternalIP(CVsIPAddress &out, uint16_t port, bool *more);
  static CVsString GetHostName();
  static bool FindLocalDNSServers(CVsList<CVsIPAddress> &list, uint16_t port);
  // tries 0: twice the number of servers; timeout: one try, in milliseconds.
  static bool DoSRVLookup(const char *service, const char *domain, const CVsList<CVsIPAddress> &servers,
                          CVsList<CVsIPAddress> &out, uint32_t tries, uint32_t timeout);
  // When the cached answer of that SRV lookup expires (the clock of
  // vs_dns_detail::Now); 0 when none is cached.
  static uint64_t GetSRVExpiry(const char *service, const char *domain);
  // The A records of a name asked of the given servers (never the system
  // resolver), each with the port; lifetimeMs: the smallest TTL of the
  // records used, at most 24 minutes. Nothing is cached. True when an
  // address was found. `definite` (when given) tells a lookup that found
  // nothing whether a server said so (no such name, or a valid answer
  // without addresses) rather than staying silent or failing.
  static bool DoAddressLookup(const char *name, const CVsList<CVsIPAddress> &servers, uint16_t port,
                              CVsList<CVsIPAddress> &out, uint64_t &lifetimeMs, uint32_t tries, uint32_t timeout,
                              bool *definite = nullptr);
};

struct STVsDNSSRVEntry {
  uint64_t nExpiry = 0;
  CVsList<CVsIPAddress> cAddresses;
};

class CVsNetDNSSRVCache : public CVsLock {
 public:
  static CVsNetDNSSRVCache &Instance();
  // expiresAt (when given) receives the entry's expiry, 0 without one.
  bool DoCacheLookup(const char *name, CVsList<CVsIPAddress> &out, uint64_t *expiresAt = nullptr);
  void AddToCache(const char *name, uint64_t expiry, const CVsList<CVsIPAddress> &list);
  void Clear();  // tests

 private:
  std::map<std::string, STVsDNSSRVEntry> m_cEntries;  // keys folded to lower case
};

namespace vs_dns_detail {

// A name as its labels, each holding the bytes as received.
using DnsName = std::vector<std::string>;

struct SrvTarget {
  uint16_t priority = 0;
  uint32_t sortKey = 0;
  uint16_t port = 0;
  std::string name;  // dotted text of labels
  DnsName labels;
  std::vector<uint32_t> addresses;  // host order
};

// eServerError: the server could not answer (an RCODE other than a name
// error); eTruncated: the answer did not fit (TC). Both send the lookup on
// to the next server.
enum ParseResult { eInvalid, eNameError, eServerError, eTruncated, eValid };

// The query datagram (type 33 SRV, 1 A); false when a label is longer than 63 bytes.
bool BuildQuery(uint16_t id, const std::string &name, std::vector<uint8_t> &out, uint16_t type = 33);
// Reads a possibly compressed name at pos; on success pos moves past it in
// the record. True only for a name that ends in a zero label inside the
// message, whose pointers each lead to bytes before the part that holds
// them, and that is at most 255 bytes long; otherwise the outputs are left
// as they were.
bool ReadName(const uint8_t *msg, size_t length, size_t &pos, DnsName &labels);
// The same as dotted text; also false for a name with a label that holds a
// dot or a NUL, which dotted text cannot carry.
bool ReadName(const uint8_t *msg, size_t length, size_t &pos, std::string &name);
// Labels of a dotted name (empty parts dropped).
DnsName SplitName(const std::string &dotted);
// Label by label: ASCII letters without regard to case, other bytes exact.
bool SameName(const DnsName &a, const DnsName &b);
// Checks that the answer is to this lookup (id sent, same question) and
// collects the SRV targets in order of preference with their additional
// addresses; lifetime is the smallest TTL used, in ms, at most 24 minutes.
ParseResult ParseAnswer(const uint8_t *msg, size_t length, const std::string &queryName,
                        const std::set<uint16_t> &ids, std::vector<SrvTarget> &targets,
                        uint64_t &lifetimeMs);
// The same for an A query: the addresses (host order) of the records owned
// by the query name or by an alias (CNAME) the answer leads to from it.
ParseResult ParseAddressAnswer(const uint8_t *msg, size_t length, const std::string &queryName,
                               const std::set<uint16_t> &ids, std::vector<uint32_t> &addresses,
                               uint64_t &lifetimeMs);

// The clock of the cache's expiry times; null restores VsGetClockTick.
void SetClock(uint64_t (*clock)());
uint64_t Now();
// Where the DNS servers of the system are read; null restores the default.
void SetResolvConfPath(const char *path);

}  // namespace vs_dns_detail

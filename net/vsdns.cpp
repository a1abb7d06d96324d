/*
 * Resolves IPv4 addresses for host names and SRV services, using both the system resolver and
 * hand-built DNS queries over UDP. For SRV and A lookups, the path runs like this: BuildQuery
 * encodes the question, Exchange sends it to each server in turn and passes every datagram to a
 * handler, and the handler calls ParseAnswer or ParseAddressAnswer, both of which read names
 * through ReadName. SRV results, including negative ones, go into a process-wide cache keyed by
 * lowercased name, with absolute expiries taken from Now(). The clock and the resolv.conf path are
 * process-wide overrides shared by every thread.
 */
#include "net/vsdns.h"

#include "foundation/vsbyteorder.h"
#include "foundation/vserror.h"
#include "foundation/vsnumeric.h"
#include "foundation/vssystem.h"
#include "net/vssocket.h"
#include "portability/syscalls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Clock override read by Now(); when it is null, VsGetClockTick is used. It is atomic, so it can
// be swapped while other threads read it.
std::atomic<uint64_t (*)()> g_clock{nullptr};
// Only the pointer is stored, not a copy, so the caller's string must outlive every later
// FindLocalDNSServers call. Null means /etc/resolv.conf.
std::atomic<const char *> g_resolvConf{nullptr};

// Starting value and cap for a parsed answer's lifetime; each record used can only lower it.
// 1440000 ms is 24 minutes.
constexpr uint64_t kMaxLifetimeMs = 1440000;
// How long a "no such name" or "no usable answer" result stays cached for SRV lookups.
constexpr uint64_t kNegativeLifetimeMs = 60000;

// Lowercases ASCII letters only, without regard to locale, so name comparisons and cache keys do
// not depend on the process locale.
std::string Lower(const std::string &text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Produces the address in host byte order. Null or empty text is rejected before inet_aton is
// called.
bool ParseDottedIPv4(const char *text, uint32_t &address) {
  in_addr a{};
  if (!text || !*text || inet_aton(text, &a) == 0)
    return false;
  address = ntohl(a.s_addr);
  return true;
}

// With shuffle, each value goes to the head or the tail on a coin flip, so repeated lookups vary
// their order. Without shuffle, arrival order is kept.
void Place(CVsList<CVsIPAddress> &list, const CVsIPAddress &value, bool shuffle) {
  if (shuffle && (rand() & 1))
    list.AddHead(value);
  else
    list.AddTail(value);
}

}  // namespace

// ---- Detail: query, names, answers ----------------------------------------------

void vs_dns_detail::SetClock(uint64_t (*clock)()) { g_clock = clock; }

// Every expiry in the cache is measured on this clock, so a test clock set by SetClock must be
// used consistently.
uint64_t vs_dns_detail::Now() {
  uint64_t (*clock)() = g_clock.load();
  return clock ? clock() : VsGetClockTick();
}

void vs_dns_detail::SetResolvConfPath(const char *path) { g_resolvConf = path; }

// Empty labels are skipped, so "a..b." encodes the same as "a.b". For example, "_sip._udp.ex"
// becomes 4 _sip 4 _udp 2 ex 0, then the type and class. Any label longer than 63 bytes makes the
// call fail.
bool vs_dns_detail::BuildQuery(uint16_t id, const std::string &name, std::vector<uint8_t> &out, uint16_t type) {
  out.clear();
  // Bytes 2-3 (0x0100) set only the recursion-desired bit. Bytes 4-5 give a question count of 1,
  // and all other counts are zero.
  const uint8_t header[12] = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), header, header + 12);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos)
      dot = name.size();
    size_t n = dot - start;
    if (n > 63)
      return false;
    if (n > 0) {
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  out.push_back(0);
  // QTYPE from `type`, then QCLASS 1 (IN).
  const uint8_t tail[4] = {uint8_t(type >> 8), uint8_t(type), 0, 1};
  out.insert(out.end(), tail, tail + 4);
  return true;
}

// Follows compression pointers. `wire` counts the name's encoded length, starting at 1 for the
// final zero byte, and caps it at 255. On success, `pos` moves past the first pointer if one was
// followed, otherwise past the zero byte. On failure, `pos` and `labels` are left untouched.
bool vs_dns_detail::ReadName(const uint8_t *msg, size_t length, size_t &pos, DnsName &labels) {
  DnsName read;
  size_t p = pos, after = 0, wire = 1;
  // Where the bytes being read began; a pointer must lead before it, so the
  // reading always moves to earlier bytes and cannot loop.
  size_t runStart = pos;
  bool jumped = false;
  for (int steps = 0; steps < 255; ++steps) {
    if (p >= length)
      return false;
    uint8_t b = msg[p];
    if (b == 0) {
      labels.swap(read);
      pos = jumped ? after : p + 1;
      return true;
    }
    if ((b & 0xC0) == 0xC0) {
      if (p + 2 > length)
        return false;
      // A pointer is two bytes. The low 6 bits of the first byte and all of the second form a
      // 14-bit offset from the start of the message.
      size_t offset = (size_t(b & 0x3F) << 8) | msg[p + 1];
      if (offset >= runStart)
        return false;
      if (!jumped)
        after = p + 2;
      jumped = true;
      p = runStart = offset;
      continue;
    }
    // Label types 0x40 and 0x80 are not supported, so the name is rejected.
    if ((b & 0xC0) != 0)
      return false;
    size_t n = b;
    if (p + 1 + n > length)
      return false;
    wire += 1 + n;
    if (wire > 255)
      return false;
    read.emplace_back(reinterpret_cast<const char *>(msg + p + 1), n);
    p += 1 + n;
  }
  return false;
}

// Builds dotted text from the labels. Labels containing '.' or NUL are refused, because the text
// could not be split back into the same labels. The root name yields an empty string.
bool vs_dns_detail::ReadName(const uint8_t *msg, size_t length, size_t &pos, std::string &name) {
  DnsName labels;
  size_t p = pos;
  if (!ReadName(msg, length, p, labels))
    return false;
  std::string text;
  for (const std::string &label : labels) {
    if (label.find('.') != std::string::npos || label.find('\0') != std::string::npos)
      return false;
    if (!text.empty())
      text += '.';
    text += label;
  }
  name.swap(text);
  pos = p;
  return true;
}

// Empty labels are dropped, so "a..b." gives {a, b}, and "" or "." gives an empty list, which is
// the root.
vs_dns_detail::DnsName vs_dns_detail::SplitName(const std::string &dotted) {
  DnsName labels;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos)
      dot = dotted.size();
    if (dot > start)
      labels.push_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

// Case-insensitive comparison, label by label. Names with different label counts never match.
bool vs_dns_detail::SameName(const DnsName &a, const DnsName &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  return true;
}

namespace {

// Accepts only a response (0x8000 set, bits 0x7000 clear) whose id is in `ids` and whose one
// question is the queried name with type SRV (33) and class IN. Name errors are reported before
// truncation is checked. Only SRV records owned by the query name are kept. Authority records are
// only skipped. Additional A records supply addresses to targets with the same name. `lifetimeMs`
// is only ever lowered.
vs_dns_detail::ParseResult ParseInto(const uint8_t *msg, size_t length, const std::string &queryName,
                                     const std::set<uint16_t> &ids, std::vector<vs_dns_detail::SrvTarget> &targets,
                                     uint64_t &lifetimeMs) {
  using namespace vs_dns_detail;
  if (length < 12)
    return eInvalid;
  uint16_t id = VsGetBE16(msg);
  if (ids.find(id) == ids.end())
    return eInvalid;
  uint16_t flags = VsGetBE16(msg + 2);
  if ((flags & 0x8000) == 0 || (flags & 0x7000) != 0)
    return eInvalid;
  uint16_t qd = VsGetBE16(msg + 4), an = VsGetBE16(msg + 6), ns = VsGetBE16(msg + 8), ar = VsGetBE16(msg + 10);
  size_t pos = 12;
  // The answer must repeat our question, or it answers something else.
  if (qd != 1)
    return eInvalid;
  const DnsName query = SplitName(queryName);
  DnsName qname;
  if (!ReadName(msg, length, pos, qname) || pos + 4 > length)
    return eInvalid;
  if (!SameName(qname, query) || VsGetBE16(msg + pos) != 33 || VsGetBE16(msg + pos + 2) != 1)
    return eInvalid;
  pos += 4;
  uint16_t rcode = flags & 0x000F;
  if (rcode == 3)
    return eNameError;
  // A truncated answer may lack records; this server cannot give it whole
  // over UDP, so the lookup asks the next one.
  if (flags & 0x0200)
    return eTruncated;
  if (rcode != 0)
    return eServerError;

  // Leaves `pos` at the start of the record data and skips the class field. It fails when the data
  // would run past the message, so `pos + rdlength` is always in bounds afterwards.
  auto readRecordHeader = [&](DnsName &owner, uint16_t &type, uint32_t &ttl, uint16_t &rdlength) {
    if (!ReadName(msg, length, pos, owner) || pos + 10 > length)
      return false;
    type = VsGetBE16(msg + pos);
    ttl = VsGetBE32(msg + pos + 4);
    rdlength = VsGetBE16(msg + pos + 8);
    pos += 10;
    // Subtracting here cannot underflow, because `pos + 10 <= length` was checked before `pos`
    // advanced.
    return size_t(rdlength) <= length - pos;
  };

  for (uint16_t i = 0; i < an; ++i) {
    DnsName owner;
    uint16_t type = 0, rdlength = 0;
    uint32_t ttl = 0;
    if (!readRecordHeader(owner, type, ttl, rdlength))
      return eInvalid;
    size_t next = pos + rdlength;
    if (type == 33) {
      if (rdlength < 6)
        return eInvalid;
      SrvTarget t;
      t.priority = VsGetBE16(msg + pos);
      uint16_t weight = VsGetBE16(msg + pos + 2);
      t.port = VsGetBE16(msg + pos + 4);
      // The target fills the rest of the record: pointers may lead back into
      // the message, but the name's own bytes end where the record ends.
      size_t tp = pos + 6;
      if (!ReadName(msg, next, tp, t.labels) || tp != next)
        return eInvalid;
      // A target that dotted text cannot name can be neither matched nor
      // looked up: it is not used, like the root target.
      size_t textPos = pos + 6;
      bool usable = !t.labels.empty() && ReadName(msg, next, textPos, t.name);
      if (usable && SameName(owner, query)) {
        // A 32-bit TTL times 1000 fits easily in 64 bits. The smallest TTL among used records sets
        // the lifetime.
        uint64_t ms = uint64_t(ttl) * 1000u;
        if (ms < lifetimeMs)
          lifetimeMs = ms;
        // The key falls in [0, weight + 9]: weight 0 gives 0..9, and weight 90 gives 0..99. Larger
        // keys sort first within a priority, so heavier targets tend to come earlier.
        t.sortKey = VsRandom(0xFFFFFFFFu, 0u) % (uint32_t(weight) + 10u);
        // Targets are kept in ascending priority and descending key. Example: with priorities 10
        // and 20 stored, a new target of priority 10 is placed before the 20. On equal keys, the
        // earlier arrival stays first.
        auto at = targets.begin();
        for (; at != targets.end(); ++at)
          if (at->priority > t.priority || (at->priority == t.priority && at->sortKey < t.sortKey))
            break;
        targets.insert(at, t);
      }
    }
    pos = next;
  }
  for (uint16_t i = 0; i < ns; ++i) {
    DnsName owner;
    uint16_t type = 0, rdlength = 0;
    uint32_t ttl = 0;
    if (!readRecordHeader(owner, type, ttl, rdlength))
      return eInvalid;
    pos += rdlength;
  }
  for (uint16_t i = 0; i < ar; ++i) {
    DnsName owner;
    uint16_t type = 0, rdlength = 0;
    uint32_t ttl = 0;
    if (!readRecordHeader(owner, type, ttl, rdlength))
      return eInvalid;
    // An A record of the wrong length invalidates the whole answer, whoever its owner is.
    if (type == 1 && rdlength != 4)
      return eInvalid;
    if (type == 1 && !owner.empty()) {
      uint32_t address = VsGetBE32(msg + pos);
      // Address 0 is ignored. An address goes to every target with the same name, at a random end.
      // Its TTL only counts when some target took it.
      if (address != 0) {
        bool matched = false;
        for (SrvTarget &t : targets) {
          if (!SameName(t.labels, owner))
            continue;
          matched = true;
          if (rand() & 1)
            t.addresses.insert(t.addresses.begin(), address);
          else
            t.addresses.push_back(address);
        }
        uint64_t ms = uint64_t(ttl) * 1000u;
        if (matched && ms < lifetimeMs)
          lifetimeMs = ms;
      }
    }
    pos += rdlength;
  }
  return eValid;
}

}  // namespace

// `targets` is left empty unless the whole message parsed as eValid. A valid answer with no
// records keeps the 24-minute starting lifetime.
vs_dns_detail::ParseResult vs_dns_detail::ParseAnswer(const uint8_t *msg, size_t length,
                                                       const std::string &queryName,
                                                       const std::set<uint16_t> &ids,
                                                       std::vector<SrvTarget> &targets,
                                                       uint64_t &lifetimeMs) {
  // Targets only from an answer read to its end.
  std::vector<SrvTarget> found;
  uint64_t lifetime = kMaxLifetimeMs;
  ParseResult result = ParseInto(msg, length, queryName, ids, found, lifetime);
  if (result != eValid)
    found.clear();
  targets.swap(found);
  lifetimeMs = lifetime;
  return result;
}

// Takes the same header and question checks as ParseInto, but for type A. It follows CNAME chains:
// a record counts only if its owner is the query or an alias already seen. So a CNAME must come
// before the records that use its target. Records of other classes or types are skipped. Any
// malformed record invalidates the whole answer.
vs_dns_detail::ParseResult vs_dns_detail::ParseAddressAnswer(const uint8_t *msg, size_t length,
                                                              const std::string &queryName,
                                                              const std::set<uint16_t> &ids,
                                                              std::vector<uint32_t> &addresses,
                                                              uint64_t &lifetimeMs) {
  std::vector<uint32_t> found;
  uint64_t lifetime = kMaxLifetimeMs;
  ParseResult result = eInvalid;
  do {
    if (length < 12)
      break;
    uint16_t id = VsGetBE16(msg);
    if (ids.find(id) == ids.end())
      break;
    uint16_t flags = VsGetBE16(msg + 2);
    if ((flags & 0x8000) == 0 || (flags & 0x7000) != 0)
      break;
    uint16_t qd = VsGetBE16(msg + 4), an = VsGetBE16(msg + 6);
    size_t pos = 12;
    if (qd != 1)
      break;
    DnsName qname;
    if (!ReadName(msg, length, pos, qname) || pos + 4 > length)
      break;
    if (!SameName(qname, SplitName(queryName)) || VsGetBE16(msg + pos) != 1 || VsGetBE16(msg + pos + 2) != 1)
      break;
    pos += 4;
    uint16_t rcode = flags & 0x000F;
    if (rcode == 3) {
      result = eNameError;
      break;
    }
    if (flags & 0x0200) {
      result = eTruncated;
      break;
    }
    if (rcode != 0) {
      result = eServerError;
      break;
    }
    // The names that stand for the query: itself, and each alias an answer
    // record leads to from one of them.
    std::vector<DnsName> names{qname};
    auto known = [&](const DnsName &owner) {
      for (const DnsName &n : names)
        if (SameName(n, owner))
          return true;
      return false;
    };
    bool complete = true;
    for (uint16_t i = 0; i < an && complete; ++i) {
      DnsName owner;
      if (!ReadName(msg, length, pos, owner) || pos + 10 > length) {
        complete = false;
        break;
      }
      uint16_t type = VsGetBE16(msg + pos), klass = VsGetBE16(msg + pos + 2);
      uint32_t ttl = VsGetBE32(msg + pos + 4);
      uint16_t rdlength = VsGetBE16(msg + pos + 8);
      pos += 10;
      if (size_t(rdlength) > length - pos) {
        complete = false;
        break;
      }
      size_t next = pos + rdlength;
      // The lifetime is the smallest TTL among the A and CNAME records used, so the answer expires
      // when the first link in the chain does.
      if (klass == 1 && known(owner)) {
        uint64_t ms = uint64_t(ttl) * 1000u;
        if (type == 1) {
          if (rdlength != 4) {
            complete = false;
            break;
          }
          uint32_t address = VsGetBE32(msg + pos);
          if (address != 0) {
            found.push_back(address);
            lifetime = std::min(lifetime, ms);
          }
        } else if (type == 5) {
          DnsName alias;
          size_t ap = pos;
          if (!ReadName(msg, next, ap, alias) || ap != next) {
            complete = false;
            break;
          }
          names.push_back(alias);
          lifetime = std::min(lifetime, ms);
        }
      }
      pos = next;
    }
    if (!complete)
      break;
    result = eValid;
  } while (false);
  if (result != eValid)
    found.clear();
  addresses.swap(found);
  // Results that are not valid report zero lifetime and an empty address list.
  lifetimeMs = result == eValid ? lifetime : 0;
  return result;
}

// ---- Cache ------------------------------------------------------------------------

CVsNetDNSSRVCache &CVsNetDNSSRVCache::Instance() {
  // Function-local static initialisation runs once, even with concurrent first calls.
  static CVsNetDNSSRVCache *cache = new CVsNetDNSSRVCache();  // lives to the end of the process
  return *cache;
}

// Expired entries count as missing but are not removed. A live negative entry (an empty list)
// returns true with `out` empty, so callers cannot tell a cached negative answer from a hit by the
// return value alone. A null name is looked up as "".
bool CVsNetDNSSRVCache::DoCacheLookup(const char *name, CVsList<CVsIPAddress> &out, uint64_t *expiresAt) {
  CVsSafeLock guard(this);
  out.RemoveAll();
  if (expiresAt)
    *expiresAt = 0;
  auto it = m_cEntries.find(Lower(name ? name : ""));
  if (it == m_cEntries.end() || it->second.nExpiry <= vs_dns_detail::Now())
    return false;
  out = it->second.cAddresses;
  if (expiresAt)
    *expiresAt = it->second.nExpiry;
  return true;
}

// `expiry` is an absolute time on Now()'s clock. Zero removes the entry. Any other value replaces
// the entry's list and expiry outright.
void CVsNetDNSSRVCache::AddToCache(const char *name, uint64_t expiry, const CVsList<CVsIPAddress> &list) {
  CVsSafeLock guard(this);
  std::string key = Lower(name ? name : "");
  auto it = m_cEntries.find(key);
  if (expiry == 0) {
    if (it != m_cEntries.end())
      m_cEntries.erase(it);
    return;
  }
  STVsDNSSRVEntry &entry = m_cEntries[key];
  entry.nExpiry = expiry;
  entry.cAddresses = list;
}

void CVsNetDNSSRVCache::Clear() {
  CVsSafeLock guard(this);
  m_cEntries.clear();
}

// ---- Host lookups ---------------------------------------------------------------------

void CVsDNS::DoHostLookup(const char *nameIn, CVsList<CVsIPAddress> &out, uint16_t port, bool shuffle) {
  // A ":port" suffix after the last colon overrides `port` when it parses, and is cut off either
  // way. For example, "host:5060" uses port 5060, while "host:x" keeps `port` and looks up "host".
  out.RemoveAll();
  std::string name(nameIn ? nameIn : "");
  size_t colon = name.rfind(':');
  if (colon != std::string::npos) {
    unsigned short parsed = 0;
    if (CVsNumeric(name.substr(colon + 1).c_str()).GetUnsignedShort(parsed))
      port = parsed;
    name.resize(colon);
  }
  if (!name.empty()) {
    uint32_t literal = 0;
    // A dotted literal gives exactly one address, without consulting the resolver or shuffling.
    if (ParseDottedIPv4(name.c_str(), literal)) {
      CVsIPAddress a(literal, port);
      a.SetHost(name.c_str(), 0);
      out.AddTail(a);
      return;
    }
    // getaddrinfo keeps its answer in memory of its own, so lookups on
    // several threads do not read each other's results.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list each address once per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
      return;
    for (addrinfo *r = result; r; r = r->ai_next) {
      if (r->ai_family != AF_INET || r->ai_addrlen < sizeof(sockaddr_in))
        continue;
      const sockaddr_in *sa = reinterpret_cast<const sockaddr_in *>(r->ai_addr);
      CVsIPAddress a(ntohl(sa->sin_addr.s_addr), port);
      a.SetHost(name.c_str(), 0);
      Place(out, a, shuffle);
    }
    freeaddrinfo(result);
    return;
  }
  // An empty name means this machine: first its interface addresses, which are converted from
  // network order, then the addresses of its host name if there were none.
  CVsString host = GetHostName();
  uint32_t *list = nullptr;
  int count = FindCorrectLocalIPAddress(&list);
  for (int i = 0; i < count; ++i)
    out.AddTail(CVsIPAddress(ntohl(list[i]), port));
  free(list);
  if (count > 0)
    return;
  addrinfo *result = nullptr;
  // This lookup has no hints, so an address may appear once per socket type.
  if (getaddrinfo(host, nullptr, nullptr, &result) != 0 || !result)
    return;
  for (addrinfo *r = result; r; r = r->ai_next) {
    if (r->ai_family != AF_INET || r->ai_addrlen < sizeof(sockaddr_in))
      continue;
    const sockaddr_in *sa = reinterpret_cast<const sockaddr_in *>(r->ai_addr);
    Place(out, CVsIPAddress(ntohl(sa->sin_addr.s_addr), port), shuffle);
  }
  freeaddrinfo(result);
}

// Port 0 keeps the address's own port. Because results are shuffled, the address picked can differ
// between calls.
bool CVsDNS::DoLookup(CVsIPAddress &address, uint16_t port) {
  CVsList<CVsIPAddress> found;
  CVsString host = address.GetHost(false);
  DoHostLookup(host, found, port ? port : address.GetPort(), true);
  if (found.IsEmpty())
    return false;
  address = found.GetHead();
  return true;
}

// NI_NAMEREQD makes getnameinfo fail rather than return the numeric form, so success always means
// a real name. On failure, `out` is reset.
bool CVsDNS::DoReverseIpLookup(const CVsIPAddress &in, CVsIPAddress &out) {
  out = in;
  char host[NI_MAXHOST];
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(in.GetAddress());
  if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0 ||
      host[0] == 0) {
    out.Init();
    return false;
  }
  out.SetHost(host, 0);
  return true;
}

// Takes the first non-loopback, not local-only address whose internal flag matches. For internal
// lookups, the first loopback address is a fallback that any later match replaces. `more` reports
// a second match. Loopback addresses never set `more`.
static bool FindMachineIP(CVsIPAddress &out, uint16_t port, bool *more, bool internal) {
  out.Init();
  if (more)
    *more = false;
  CVsList<CVsIPAddress> all;
  CVsDNS::DoHostLookup("", all, port, false);
  bool chosen = false, loopbackSeen = false;
  for (TVsStrick_VS_POS pos = all.GetHeadPosition(); pos;) {
    CVsIPAddress &a = all.GetNext(pos);
    if (a.IsAddressEmpty())
      continue;
    if (a.IsLoopbackIP()) {
      if (!loopbackSeen && internal && !chosen && out.IsAddressEmpty())
        out = a;
      loopbackSeen = true;
      continue;
    }
    if (a.IsLocalOnlyIP() || a.IsInternalIP() != internal)
      continue;
    if (!chosen) {
      out = a;
      chosen = true;
    } else if (more) {
      *more = true;
    }
  }
  return !out.IsAddressEmpty();
}

bool CVsDNS::FindMachinesInternalIP(CVsIPAddress &out, uint16_t port, bool *more) {
  return FindMachineIP(out, port, more, true);
}

bool CVsDNS::FindMachinesExternalIP(CVsIPAddress &out, uint16_t port, bool *more) {
  return FindMachineIP(out, port, more, false);
}

// One byte less than the buffer is passed, and the last byte is forced to zero, so the result is
// terminated even if gethostname truncates. The buffer grows by 256 bytes while the error is
// ENAMETOOLONG, up to 65535 bytes.
CVsString CVsDNS::GetHostName() {
  std::vector<char> buffer(256);
  for (;;) {
    if (gethostname(buffer.data(), buffer.size() - 1) == 0) {
      buffer.back() = 0;
      return CVsString(buffer.data());
    }
    if (errno != ENAMETOOLONG || buffer.size() + 256 > 65535)
      return CVsString("0.0.0.0");
    buffer.resize(buffer.size() + 256);
  }
}

// Collects every "nameserver " line (exactly one space) and resolves each entry through
// DoHostLookup on port 53. An entry may therefore carry its own ":port". Addresses already in
// `list` are not added again. Returns true only if something new was added. The "e" mode flag asks
// glibc for close-on-exec.
bool CVsDNS::FindLocalDNSServers(CVsList<CVsIPAddress> &list, uint16_t) {
  const char *path = g_resolvConf.load();
  FILE *f = fopen(path ? path : "/etc/resolv.conf", "re");
  if (!f)
    return false;
  std::string joined;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
      line[--n] = 0;
    // Lines longer than 255 characters are cut, so a very long server entry is read only partly.
    if (strncmp(line, "nameserver ", 11) == 0) {
      if (!joined.empty())
        joined += ',';
      joined += line + 11;
    }
    // The rest of an overlong line is not a line of its own.
    if (!whole && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
  }
  fclose(f);
  bool added = false;
  size_t start = 0;
  // `<=` lets the piece after the last comma be read. Empty pieces, such as those from an empty
  // `joined`, are skipped.
  while (start <= joined.size()) {
    size_t comma = joined.find(',', start);
    if (comma == std::string::npos)
      comma = joined.size();
    std::string piece = joined.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty())
      continue;
    CVsList<CVsIPAddress> found;
    DoHostLookup(piece.c_str(), found, 53, true);
    for (TVsStrick_VS_POS pos = found.GetHeadPosition(); pos;) {
      CVsIPAddress &a = found.GetNext(pos);
      bool present = false;
      for (TVsStrick_VS_POS q = list.GetHeadPosition(); q;)
        if (list.GetNext(q) == a)
          present = true;
      if (!present) {
        list.AddTail(a);
        added = true;
      }
    }
  }
  return added;
}

// ---- Exchanges with the servers ----------------------------------------------------

namespace {

// What one datagram meant to the lookup.
enum AnswerVerdict {
  eIgnored,           // not an answer to this lookup: the wait goes on
  eServerCannotHelp,  // SERVFAIL, REFUSED, truncated: the next server may
  eNoUse,             // a valid answer without what was asked: next try
  eDecided            // the lookup has its result
};
enum ExchangeOutcome { eAbandoned, eSilent, eNoneDecided, eTroubleOnly, eAnswered };

// Asks the servers in turn (tries 0: twice their number), `timeout` ms per
// try, until `handle` decides. An answer counts only from the server its id
// went to. eAbandoned: no socket, or a name that cannot be encoded;
// eTroubleOnly: no decision, and some server said it could not help, which
// says nothing about the name; eSilent: no server answered at all (an
// outage, which says nothing about the name either).
template <class Handler>
ExchangeOutcome Exchange(const std::string &name, uint16_t type, const CVsList<CVsIPAddress> &servers,
                         uint32_t tries, uint32_t timeout, Handler handle) {
  // A server with port 0 is asked on the standard DNS port 53.
  std::vector<CVsIPAddress> serverList;
  for (TVsStrick_VS_POS pos = servers.GetHeadPosition(); pos;) {
    CVsIPAddress s = servers.GetNext(pos);
    if (s.GetPort() == 0)
      s.SetPort(53);
    serverList.push_back(s);
  }
  if (serverList.empty())
    return eAbandoned;
  if (tries == 0)
    tries = 2 * static_cast<uint32_t>(serverList.size());
  // Ids from every try stay valid, and each is tied to the server it went to. A late answer to an
  // earlier try is still accepted during a later wait, as long as it comes from that try's server.
  std::set<uint16_t> ids;
  std::map<uint16_t, CVsIPAddress> askedServer;
  CVsSocket socket;
  bool decided = false, serverTrouble = false, answered = false;
  std::vector<uint8_t> query;
  uint8_t answer[1024];
  for (uint32_t i = 0; i < tries && !decided; ++i) {
    const CVsIPAddress &server = serverList[i % serverList.size()];
    // A single socket serves every try. After a select error closes it, the next try opens a new
    // one.
    if (!socket.IsValid() && !socket.Create(CVsSocket::eDatagram)) {
      VsPurgeErrorStack();
      return eAbandoned;
    }
    // Unpredictable ids: an answer must be guessed, not counted.
    uint16_t id = 0;
    do {
      VsRandom(reinterpret_cast<unsigned char *>(&id), sizeof(id));
    } while (ids.count(id));
    if (!vs_dns_detail::BuildQuery(id, name, query, type)) {
      socket.Close();
      return eAbandoned;
    }
    ids.insert(id);
    askedServer[id] = server;
    // If the send fails, the lookup moves on to the next try without waiting.
    if (!socket.SendTo(query.data(), static_cast<uint32_t>(query.size()), server)) {
      VsPurgeErrorStack();
      continue;
    }
    uint64_t deadline = VsGetClockTick() + timeout;
    for (;;) {
      uint64_t now = VsGetClockTick();
      if (now >= deadline)
        break;
      // Each try waits at most `timeout` ms in total, and datagrams ignored by the handler do not
      // extend the wait.
      int ready = VsReadSelect(socket, static_cast<uint32_t>(deadline - now));
      if (ready < 0) {
        socket.Close();
        break;
      }
      if (ready == 0)
        break;
      memset(answer, 0, sizeof(answer));
      uint32_t received = 0;
      CVsIPAddress sender;
      if (!socket.RecvFrom(answer, sizeof(answer), received, sender)) {
        VsPurgeErrorStack();
        break;
      }
      if (received < 2)
        continue;
      auto asked = askedServer.find(VsGetBE16(answer));
      if (asked == askedServer.end() || !(sender == asked->second))
        continue;
      AnswerVerdict verdict = handle(static_cast<const uint8_t *>(answer), received,
                                     static_cast<const std::set<uint16_t> &>(ids));
      if (verdict == eIgnored)
        continue;
      answered = true;
      if (verdict == eServerCannotHelp)
        serverTrouble = true;
      if (verdict == eDecided)
        decided = true;
      // Any verdict other than eIgnored ends this try's wait. eNoUse and eServerCannotHelp then go
      // on to the next server in turn.
      break;
    }
  }
  socket.Close();
  if (decided)
    return eAnswered;
  if (!answered)
    return eSilent;
  return serverTrouble ? eTroubleOnly : eNoneDecided;
}

}  // namespace

// ---- SRV lookup -----------------------------------------------------------------------

namespace {

// The name an SRV lookup asks for; false for a domain that is no name (an
// address, or text with ":").
bool SrvQueryName(const char *serviceIn, const char *domainIn, std::string &name) {
  // Trailing dots of the service and leading dots of the domain are removed. For example,
  // "_sip._udp." and "..ex.com" give "_sip._udp.ex.com".
  std::string service(serviceIn ? serviceIn : ""), domain(domainIn ? domainIn : "");
  if (service.empty() || domain.empty())
    return false;
  while (!service.empty() && service.back() == '.')
    service.pop_back();
  size_t lead = domain.find_first_not_of('.');
  domain = lead == std::string::npos ? std::string() : domain.substr(lead);
  uint32_t literal = 0;
  if (domain.empty() || domain.find(':') != std::string::npos || ParseDottedIPv4(domain.c_str(), literal))
    return false;
  name = service + "." + domain;
  return true;
}

}  // namespace

// Returns the cached entry's absolute expiry on Now()'s clock, or 0 when there is no live entry or
// the name is refused.
uint64_t CVsDNS::GetSRVExpiry(const char *service, const char *domain) {
  std::string name;
  CVsList<CVsIPAddress> ignored;
  uint64_t expiry = 0;
  if (SrvQueryName(service, domain, name))
    CVsNetDNSSRVCache::Instance().DoCacheLookup(name.c_str(), ignored, &expiry);
  return expiry;
}

bool CVsDNS::DoSRVLookup(const char *serviceIn, const char *domainIn, const CVsList<CVsIPAddress> &servers,
                         CVsList<CVsIPAddress> &out, uint32_t tries, uint32_t timeout) {
  out.RemoveAll();
  std::string name;
  // A cached negative entry returns true here, with `out` empty.
  if (servers.IsEmpty() || !SrvQueryName(serviceIn, domainIn, name))
    return false;
  CVsNetDNSSRVCache &cache = CVsNetDNSSRVCache::Instance();
  if (cache.DoCacheLookup(name.c_str(), out))
    return true;

  bool result = false;
  ExchangeOutcome outcome = Exchange(
      name, 33, servers, tries, timeout,
      [&](const uint8_t *answer, uint32_t received, const std::set<uint16_t> &ids) {
        std::vector<vs_dns_detail::SrvTarget> targets;
        uint64_t lifetime = 0;
        vs_dns_detail::ParseResult parsed =
            vs_dns_detail::ParseAnswer(answer, received, name, ids, targets, lifetime);
        // A datagram that fails to parse, or answers another question, leaves the wait running in
        // case the real answer arrives.
        if (parsed == vs_dns_detail::eInvalid)
          return eIgnored;
        if (parsed == vs_dns_detail::eServerError || parsed == vs_dns_detail::eTruncated)
          return eServerCannotHelp;
        // A name error is cached for 60 s as an empty list and ends the lookup with false.
        if (parsed == vs_dns_detail::eNameError) {
          cache.AddToCache(name.c_str(), vs_dns_detail::Now() + kNegativeLifetimeMs, CVsList<CVsIPAddress>());
          return eDecided;
        }
        for (vs_dns_detail::SrvTarget &t : targets) {
          if (!t.addresses.empty()) {
            for (uint32_t a : t.addresses) {
              CVsIPAddress address(a, t.port);
              address.SetHost(t.name.c_str(), 0);
              out.AddTail(address);
            }
          } else {
            CVsList<CVsIPAddress> found;
            // Targets without addresses in the additional section are resolved with the system
            // resolver, which may block this exchange.
            DoHostLookup(t.name.c_str(), found, t.port, true);
            // Appends every address found for the target, keeping the SRV order of the targets.
            out.AddTail(&found);
          }
        }
        // A lifetime of 0 comes from a zero TTL, so the entry is removed rather than cached. Even
        // an empty result is stored when the lifetime is not 0.
        if (lifetime != 0)
          cache.AddToCache(name.c_str(), vs_dns_detail::Now() + lifetime, out);
        else
          cache.AddToCache(name.c_str(), 0, out);
        // An empty result lets Exchange try the next server.
        if (out.IsEmpty())
          return eNoUse;
        result = true;
        return eDecided;
      });
  if (outcome == eAbandoned)
    return false;
  // Silence is not kept: after an outage the name is asked again as soon as
  // a caller wants it.
  if (outcome == eNoneDecided)
    cache.AddToCache(name.c_str(), vs_dns_detail::Now() + kNegativeLifetimeMs, CVsList<CVsIPAddress>());
  return result;
}

// ---- Address lookup ---------------------------------------------------------------

bool CVsDNS::DoAddressLookup(const char *nameIn, const CVsList<CVsIPAddress> &servers, uint16_t port,
                             CVsList<CVsIPAddress> &out, uint64_t &lifetimeMs, uint32_t tries, uint32_t timeout,
                             bool *definite) {
  out.RemoveAll();
  lifetimeMs = 0;
  if (definite)
    *definite = false;
  std::string name(nameIn ? nameIn : "");
  // Trailing dots are dropped. Literals and text with ':' are not sent to the servers.
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  uint32_t literal = 0;
  if (name.empty() || servers.IsEmpty() || name.find(':') != std::string::npos ||
      ParseDottedIPv4(name.c_str(), literal))
    return false;
  CVsList<CVsIPAddress> found;
  uint64_t lifetime = 0;
  bool said = false;
  // The outcome is not needed: `found` and `said` carry everything the caller gets.
  Exchange(name, 1, servers, tries, timeout,
           [&](const uint8_t *answer, uint32_t received, const std::set<uint16_t> &ids) {
             std::vector<uint32_t> addresses;
             uint64_t ms = 0;
             vs_dns_detail::ParseResult parsed =
                 vs_dns_detail::ParseAddressAnswer(answer, received, name, ids, addresses, ms);
             if (parsed == vs_dns_detail::eInvalid)
               return eIgnored;
             if (parsed == vs_dns_detail::eServerError || parsed == vs_dns_detail::eTruncated)
               return eServerCannotHelp;
             if (parsed == vs_dns_detail::eNameError) {
               said = true;
               return eDecided;
             }
             // A server that answered with no address sets `said`, but the lookup keeps trying
             // other servers, and a later answer with addresses still wins.
             if (addresses.empty()) {
               said = true;
               return eNoUse;
             }
             for (uint32_t a : addresses) {
               CVsIPAddress address(a, port);
               address.SetHost(name.c_str(), 0);
               found.AddTail(address);
             }
             lifetime = ms;
             return eDecided;
           });
  // `definite` is true only when some server said the name has no address or does not exist.
  // Silence and server trouble leave it false.
  if (found.IsEmpty()) {
    if (definite)
      *definite = said;
    return false;
  }
  out = found;
  // The lifetime is the smallest TTL of the A and CNAME records used. Nothing here caches it; the
  // caller decides.
  lifetimeMs = lifetime;
  return true;
}

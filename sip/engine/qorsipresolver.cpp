#include "sip/engine/qorsipresolver.h"

#include "settings/qornetworksettings.h"
#include "net/vsdns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How long an address found only by the system resolver (/etc/hosts, which
// gives no TTL) is kept.
const uint64_t kSystemResolverLifetimeMs = 60000;

// The DNS servers travel as plain values: strings share their buffers
// without locking, so none crosses the threads.
struct TRequest {
  std::string key, service, host;
  std::vector<std::pair<uint32_t, uint16_t>> servers;
};

// Plain values only: nothing that shares a buffer crosses the threads.
struct TAnswer {
  std::string key;
  std::vector<std::pair<uint32_t, uint16_t>> addresses;
  uint64_t lifetimeMs = 0;
  // Nothing found, and a DNS server said so: not an outage.
  bool definite = false;
};

bool IsDotted(const std::string &host, uint32_t &address) {
  in_addr a{};
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  if (dots != 3 || inet_pton(AF_INET, host.c_str(), &a) != 1)
    return false;
  address = ntohl(a.s_addr);
  return true;
}

void Take(const CVsList<CVsIPAddress> &found, TAnswer &answer) {
  for (TVsStrick_VS_POS p = found.GetHeadPosition(); p;) {
    const CVsIPAddress &a = found.GetNext(p);
    if (!a.IsAddressEmpty())
      answer.addresses.emplace_back(a.GetAddress(), a.GetPort());
  }
}

// Worker thread, one question: a service's SRV records, or the host's A
// records from the DNS servers (which give a TTL) and then the system
// resolver, for names that only /etc/hosts knows. `stopping` is asked
// between the steps, so that a stop waits for one step at most.
void LookUp(const TRequest &request, TAnswer &answer, const std::function<bool()> &stopping) {
  CVsList<CVsIPAddress> servers, found;
  for (const auto &s : request.servers)
    servers.AddTail(CVsIPAddress(s.first, s.second));
  if (!request.service.empty()) {
    CVsDNS::DoSRVLookup(request.service.c_str(), request.host.c_str(), servers, found, 0, 800);
    // The client keeps an answer, a "none" too, and never silence.
    uint64_t expiry = CVsDNS::GetSRVExpiry(request.service.c_str(), request.host.c_str());
    uint64_t now = vs_dns_detail::Now();
    answer.lifetimeMs = expiry > now ? expiry - now : 0;
    Take(found, answer);
    answer.definite = answer.addresses.empty() && expiry != 0;
    return;
  }
  uint64_t lifetime = 0;
  bool definite = false;
  if (CVsDNS::DoAddressLookup(request.host.c_str(), servers, 0, found, lifetime, 0, 800, &definite)) {
    answer.lifetimeMs = lifetime;
    Take(found, answer);
    if (!answer.addresses.empty())
      return;
  }
  if (stopping())
    return;
  CVsDNS::DoHostLookup(request.host.c_str(), found, 0, true);
  answer.lifetimeMs = kSystemResolverLifetimeMs;
  Take(found, answer);
  answer.definite = answer.addresses.empty() && definite;
}

}  // namespace

struct CQorSIPNameResolver::TShared {
  std::mutex lock;
  std::condition_variable work, ended;
  std::deque<TRequest> requests;
  std::deque<TAnswer> answers;
  std::function<void()> wake;
  bool stop = false;
  size_t running = 0;  // workers not yet ended
  std::vector<std::thread> workers;
};

CQorSIPNameResolver::CQorSIPNameResolver(std::function<void()> wake) : m_pShared(std::make_shared<TShared>()) {
  m_pShared->wake = std::move(wake);
  std::shared_ptr<TShared> shared = m_pShared;
  auto stopping = [shared] {
    std::lock_guard<std::mutex> g(shared->lock);
    return shared->stop;
  };
  // A few lookups at once: a name whose server never answers holds up one
  // worker, not every other name.
  shared->running = kWorkers;
  for (size_t i = 0; i < kWorkers; ++i)
    shared->workers.emplace_back([shared, stopping] {
      for (;;) {
        TRequest request;
        {
          std::unique_lock<std::mutex> g(shared->lock);
          shared->work.wait(g, [&] { return shared->stop || !shared->requests.empty(); });
          if (shared->stop)
            break;
          request = std::move(shared->requests.front());
          shared->requests.pop_front();
        }
        TAnswer answer;
        answer.key = request.key;
        LookUp(request, answer, stopping);
        std::lock_guard<std::mutex> g(shared->lock);
        if (shared->stop)
          break;
        shared->answers.push_back(std::move(answer));
        // Posting only queues work for the engine's thread; nothing waits here.
        if (shared->wake)
          shared->wake();
      }
      std::lock_guard<std::mutex> g(shared->lock);
      --shared->running;
      shared->ended.notify_all();
    });
}

CQorSIPNameResolver::~CQorSIPNameResolver() { Stop(kStopWaitMs); }

void CQorSIPNameResolver::Stop(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_pShared->lock);
  if (m_pShared->workers.empty())
    return;
  m_pShared->stop = true;
  m_pShared->wake = nullptr;
  m_pShared->requests.clear();
  m_pShared->work.notify_all();
  // A worker ends after the step of its lookup under way.
  bool ended = m_pShared->ended.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                         [&] { return m_pShared->running == 0; });
  std::vector<std::thread> workers;
  workers.swap(m_pShared->workers);
  g.unlock();
  for (std::thread &t : workers) {
    if (ended) {
      t.join();
    } else {
      // Only a system lookup that outlasts every bound gets here; the worker
      // holds nothing of the engine.
      t.detach();
    }
  }
  if (!ended)
    fprintf(stderr, "SIP name resolver: a lookup still runs after %u ms; left to end alone\n", timeoutMs);
}

std::string CQorSIPNameResolver::Key(const std::string &service, const std::string &host) {
  std::string key = service + "|";
  for (char c : host)
    key += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

CQorSIPNameResolver::TEntry *CQorSIPNameResolver::Find(const std::string &key, const std::string &service,
                                                       const std::string &host, uint64_t now) {
  auto it = m_mapEntries.find(key);
  if (it == m_mapEntries.end()) {
    DropUnused();
    if (m_mapEntries.size() >= kMaxNames)
      return nullptr;
    it = m_mapEntries.emplace(key, TEntry()).first;
    it->second.service = service;
    it->second.host = host;
  }
  it->second.lastUsed = now;
  return &it->second;
}

CQorSIPNameResolver::EState CQorSIPNameResolver::Step(TEntry &entry, const std::string &key, uint64_t now,
                                                      bool retryNow, uint64_t *again, const TEntry *addresses) {
  uint64_t retryAt = entry.retryAt;
  // The host answers by its A records: the short pauses, there for a name
  // that does not resolve at all, would ask SRV every 8 s for good. Not
  // bound to the A records' lifetime either: SRV records that appear, or
  // were missing for a moment, are used a minute later.
  if (entry.state == eFailed && addresses && addresses->state == eResolved) {
    retryAt = std::max(retryAt, entry.failedAt + kSrvBesideAddressesRetryMs);
    retryNow = false;
  }
  bool due = entry.state == eResolved ? now >= entry.expiresAt && now >= entry.retryAt
                                      : retryNow || now >= retryAt;
  if (!entry.inFlight && due)
    Post(entry, key);
  if (again && !entry.inFlight) {
    uint64_t at = entry.state == eResolved ? std::max(entry.expiresAt, entry.retryAt) : retryAt;
    *again = std::min(*again, at);
  }
  if (entry.state == eResolved)
    return eResolved;
  return entry.inFlight ? ePending : eFailed;
}

CQorSIPNameResolver::EState CQorSIPNameResolver::Resolve(const char *service, const CVsString &hostText,
                                                         uint16_t port, CVsList<CVsIPAddress> &out, uint64_t now,
                                                         bool retryNow, uint64_t *again) {
  out.RemoveAll();
  std::string host(hostText.SafeGetStr(), size_t(hostText.GetLength()));
  if (host.empty())
    return eFailed;
  uint32_t literal = 0;
  if (IsDotted(host, literal)) {
    out.AddTail(CVsIPAddress(literal, port ? port : 5060));
    return eResolved;
  }
  // SRV first when no port is given; its targets carry their own ports.
  bool srvPending = false;
  const std::string srv = port ? std::string() : std::string(service ? service : "");
  const std::string addressKey = Key(std::string(), host);
  if (!srv.empty()) {
    const std::string key = Key(srv, host);
    TEntry *entry = Find(key, srv, host, now);
    if (!entry)
      return eFailed;
    auto addresses = m_mapEntries.find(addressKey);
    EState state = Step(*entry, key, now, retryNow, again,
                        addresses == m_mapEntries.end() ? nullptr : &addresses->second);
    if (state == eResolved) {
      out = entry->addresses;
      return eResolved;
    }
    // The first answer decides whether the A records are asked at all.
    if (state == ePending && !entry->answered)
      return ePending;
    srvPending = state == ePending;
  }
  TEntry *entry = Find(addressKey, std::string(), host, now);
  if (!entry)
    return eFailed;
  EState state = Step(*entry, addressKey, now, retryNow, again);
  if (state == eResolved) {
    for (TVsStrick_VS_POS p = entry->addresses.GetHeadPosition(); p;) {
      CVsIPAddress a = entry->addresses.GetNext(p);
      a.SetPort(port ? port : 5060);
      out.AddTail(a);
    }
    return eResolved;
  }
  return srvPending ? ePending : state;
}

CQorSIPNameResolver::EState CQorSIPNameResolver::ResolveURL(const CQorSIPURL &url, CVsList<CVsIPAddress> &out,
                                                            uint64_t now, bool retryNow, uint64_t *again) {
  out.RemoveAll();
  TQorSIPLookup names[2];
  int count = url.GetLookups(names);
  for (int i = 0; i < count; ++i) {
    EState state = Resolve("_sip._udp.", names[i].m_cHost, names[i].m_wPort, out, now, retryNow, again);
    if (state == eResolved && !out.IsEmpty())
      return eResolved;
    if (state == ePending)
      return ePending;
  }
  out.RemoveAll();
  return eFailed;
}

void CQorSIPNameResolver::Post(TEntry &entry, const std::string &key) {
  TRequest request;
  request.key = key;
  request.service = entry.service;
  request.host = entry.host;
  CVsList<CVsIPAddress> servers = QorNetworkSettings().GetDNSServers();
  for (TVsStrick_VS_POS p = servers.GetHeadPosition(); p;) {
    const CVsIPAddress &a = servers.GetNext(p);
    request.servers.emplace_back(a.GetAddress(), a.GetPort());
  }
  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    if (m_pShared->stop)
      return;
    m_pShared->requests.push_back(std::move(request));
    m_pShared->work.notify_one();
  }
  entry.inFlight = true;
  ++m_dwPosted;
}

void CQorSIPNameResolver::TakeAnswers(uint64_t now) {
  std::deque<TAnswer> answers;
  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    answers.swap(m_pShared->answers);
  }
  for (const TAnswer &answer : answers) {
    auto it = m_mapEntries.find(answer.key);
    if (it == m_mapEntries.end())
      continue;
    TEntry &entry = it->second;
    entry.inFlight = false;
    entry.answered = true;
    if (!answer.addresses.empty()) {
      entry.addresses.RemoveAll();
      for (const auto &a : answer.addresses)
        entry.addresses.AddTail(CVsIPAddress(a.first, a.second));
      uint64_t lifetime = answer.lifetimeMs;
      if (lifetime < kMinLifetimeMs)
        lifetime = kMinLifetimeMs;
      if (lifetime > kMaxLifetimeMs)
        lifetime = kMaxLifetimeMs;
      entry.state = eResolved;
      entry.expiresAt = now + lifetime;
      entry.pause = 0;
      entry.retryAt = 0;
      continue;
    }
    // Nothing found: the next try waits, longer after every failure. While
    // DNS is silent an earlier answer stays in use, for a bounded time; a
    // server that says there is nothing ends it.
    entry.failedAt = now;
    entry.pause = entry.pause ? entry.pause * 2 : kFirstRetryMs;
    if (entry.pause > kMaxRetryMs)
      entry.pause = kMaxRetryMs;
    entry.retryAt = now + entry.pause;
    if (entry.state == eResolved && (answer.definite || now >= entry.expiresAt + kStaleServesMs))
      entry.state = eFailed;
    if (entry.state != eResolved) {
      entry.state = eFailed;
      entry.addresses.RemoveAll();
    }
  }
}

void CQorSIPNameResolver::DropUnused() {
  while (m_mapEntries.size() >= kMaxNames) {
    auto oldest = m_mapEntries.end();
    for (auto it = m_mapEntries.begin(); it != m_mapEntries.end(); ++it)
      if (!it->second.inFlight && (oldest == m_mapEntries.end() || it->second.lastUsed < oldest->second.lastUsed))
        oldest = it;
    if (oldest == m_mapEntries.end())
      return;
    m_mapEntries.erase(oldest);
  }
}

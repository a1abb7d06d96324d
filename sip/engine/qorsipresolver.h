// The SIP engine's host names, resolved by a small pool of worker threads
// of their own: the engine posts a question, a worker asks DNS (SRV for a
// name without a port, else or then A records, then the system resolver,
// which also reads /etc/hosts) and posts the answer back to the engine's
// thread. There the answers are kept for their TTL, and a question that
// failed is asked again after a pause that doubles up to 8 s (the SRV
// question of a host whose A records answer, after a minute). Each
// question is kept once, however many uses a name has: the A records of a
// name serve its SRV services that find nothing and every port. The
// engine's thread never waits on DNS.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "sip/message/sipurl.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CQorSIPNameResolver {
 public:
  enum EState { ePending, eResolved, eFailed };

  // Bounds of how long an answer is kept, and of the pauses between tries
  // of a name that failed.
  static const uint64_t kMinLifetimeMs = 1000;
  static const uint64_t kMaxLifetimeMs = 1440000;
  static const uint64_t kFirstRetryMs = 1000;
  // Short enough that a name is asked again within seconds after a DNS
  // outage ends.
  static const uint64_t kMaxRetryMs = 8000;
  // A failed SRV question of a host whose A records answer waits this long
  // (as the DNS client keeps a negative answer), however long those records
  // are kept: the name works meanwhile.
  static const uint64_t kSrvBesideAddressesRetryMs = 60000;
  // How long past its lifetime an answer still serves while DNS does not
  // answer: a provider's DNS outage does not take its servers away. A
  // server that says the name has no such records ends it at once.
  static const uint64_t kStaleServesMs = 3600000;
  // Names kept at most; the one unused longest goes first.
  static const size_t kMaxNames = 64;
  // Lookups under way at once.
  static const size_t kWorkers = 4;
  // How long a stop waits for the lookups under way: longer than one step
  // of a lookup (the DNS client gives up on two servers after 3.2 s).
  static const uint32_t kStopWaitMs = 5000;

  // `wake` runs on the worker thread after each answer; it posts to the
  // engine's thread, which then calls TakeAnswers.
  explicit CQorSIPNameResolver(std::function<void()> wake);
  // Stops the workers (Stop with kStopWaitMs).
  ~CQorSIPNameResolver();
  CQorSIPNameResolver(const CQorSIPNameResolver &) = delete;
  CQorSIPNameResolver &operator=(const CQorSIPNameResolver &) = delete;

  // Ends the workers: lookups not begun are dropped, and each one under way
  // ends after its current step (SRV, A records, system resolver), which
  // is waited for up to `timeoutMs`. Only a system lookup that outlasts
  // that is left to end alone (it touches nothing of the engine), and the
  // log says so. No wake runs afterwards.
  void Stop(uint32_t timeoutMs);

  // Engine thread. The addresses of a host (a dotted address is answered at
  // once): `service` is the SRV prefix ("_sip._udp.") asked first when no
  // port is given (port 0); otherwise, and when SRV finds nothing, the
  // host's A records with the port (5060 when none). A new name, an expired
  // answer and a failed name whose pause is over are posted to the worker;
  // an expired answer is still given out until the new one comes. Pending
  // while a lookup is under way for a name without addresses; failed once
  // it found none, until the next try. `retryNow` asks again at once for a
  // name that failed (a call placed by the user), whatever the pause. A
  // name whose SRV records are being asked for the first time is pending;
  // once SRV found none its A records are asked. While those answer, the
  // SRV question is asked again kSrvBesideAddressesRetryMs after it failed.
  // `again`, when given, is lowered to the time from which this name would
  // be asked again (untouched while a lookup is under way: its answer wakes
  // the engine).
  EState Resolve(const char *service, const CVsString &host, uint16_t port, CVsList<CVsIPAddress> &out,
                 uint64_t now, bool retryNow = false, uint64_t *again = nullptr);
  // Engine thread. The addresses of a URI the engine sends to, whoever
  // wrote it (RFC 3263 for UDP): its "maddr", else its host, each as above
  // with SRV "_sip._udp." when the URI gives no port. A name still being
  // looked up is waited for before the next one is tried.
  EState ResolveURL(const CQorSIPURL &url, CVsList<CVsIPAddress> &out, uint64_t now, bool retryNow = false,
                    uint64_t *again = nullptr);
  // Engine thread: takes in the answers the worker posted.
  void TakeAnswers(uint64_t now);
  // Engine thread: lookups posted so far (for the tests' figures).
  uint32_t GetLookupsPosted() const { return m_dwPosted; }

 private:
  struct TShared;
  // One question: the SRV records of `service` in `host`, or (no service)
  // the host's addresses, kept without a port.
  struct TEntry {
    std::string service, host;
    EState state = ePending;
    bool inFlight = false;
    bool answered = false;  // an answer came at least once
    CVsList<CVsIPAddress> addresses;
    uint64_t expiresAt = 0, retryAt = 0, pause = 0, lastUsed = 0;
    uint64_t failedAt = 0;  // the last try that found nothing
  };
  static std::string Key(const std::string &service, const std::string &host);
  // The entry of a question (key: Key of service and host), made when new;
  // null when the table is full.
  TEntry *Find(const std::string &key, const std::string &service, const std::string &host, uint64_t now);
  // Posts the question when due; its state as Resolve tells it. `addresses`:
  // the host's A records, for an SRV question.
  EState Step(TEntry &entry, const std::string &key, uint64_t now, bool retryNow, uint64_t *again,
              const TEntry *addresses = nullptr);
  void Post(TEntry &entry, const std::string &key);
  void DropUnused();

  std::shared_ptr<TShared> m_pShared;
  std::map<std::string, TEntry> m_mapEntries;
  uint32_t m_dwPosted = 0;
};

// The external port of a UDP socket behind a NAT that maps each local port to
// one external port: STUN Binding Requests go out from that very socket and
// the port of MAPPED-ADDRESS in the answer is kept. The check is a plain
// record embedded in its owner (the SIP engine, every RTP line), driven by the
// owner's timer and fed the owner's datagrams, all on the owner's thread.
#pragma once

#include <cstdint>

#include "foundation/vslist.h"
#include "net/vsipaddress.h"
#include "portability/win32types.h"

// What the owner of the socket offers the check for sending.
class IQorStunDatagramSink {
 public:
  // Sends size bytes from the socket of connectionId to the address. The
  // datagram is a new[] buffer handed over: the sink deletes it in any case.
  virtual void WriteTo(uint32_t connectionId, const CVsIPAddress &to, unsigned char *datagram,
                       uint32_t size) = 0;

 protected:
  ~IQorStunDatagramSink() = default;
};

// Empties servers and fills it from "STUN:PrimarySTUNServer" (or, when that is
// empty, the relay host) followed by "STUN:SecondarySTUNServer". A name is
// looked up by SRV at the given DNS servers, else as a host on port 3478; a
// dotted address or a name with ":port" needs no SRV query. With no DNS server
// only dotted addresses are taken: names are left out.
void QorGetSTUNServers(const CVsList<CVsIPAddress> &dnsServers, CVsList<CVsIPAddress> &servers);

struct CQorDiscoverExternalPortUsingSTUN {
  void Init();
  // Cancels a check and clears its result.
  void Destroy();
  // Starts a new check from scratch; m_bRunning tells whether it started (it
  // does not when no server can be known at all).
  void StartCheck();
  // Sends the next request when due, or ends the check as failed.
  void Tick(uint64_t now, uint32_t connectionId, IQorStunDatagramSink *sink);
  // True when the datagram was the awaited answer; the owner then drops it.
  bool ParseSTUNMessage(const CVsIPAddress &source, const unsigned char *data, uint32_t size);

  bool m_bRunning;
  bool m_bFailed;
  uint16_t m_wExternalPort;
  uint32_t m_dwSends;
  CVsList<CVsIPAddress> m_cServers;
  _GUID m_tTransactionID;
  uint32_t m_dwResendInterval;
  uint32_t m_dwRetries;
  uint64_t m_nLastSend;
};

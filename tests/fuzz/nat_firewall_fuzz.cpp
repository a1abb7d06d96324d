// The firewall discovery fed arbitrary datagrams at every stage, and the
// address-echo reader fed arbitrary reply text: no fault, and an echoed
// address is always a real one with port 0.
#include <cstdlib>
#include <cstring>

#include "nat/qorfirewalldiscover.h"
#include "nat/qorstunmessage.h"

namespace {
uint64_t FixedClock() { return 5000000; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096)
    return 0;
  CVsIPAddress echoed;
  if (QorParseAddressEcho(data, size, echoed) && (echoed.IsAddressEmpty() || echoed.GetPort() != 0))
    abort();

  using Discovery = CQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUN;
  Discovery d;
  d.Init();
  d.m_pfnClock = FixedClock;
  d.m_dwForcedType = Discovery::kForceDiscover;
  d.m_cServers.AddTail(CVsIPAddress(0xC000020Au, 3478));
  d.m_eStage = static_cast<Discovery::ESTUNTestStage>(data[0] % 16);
  if (d.m_eStage != Discovery::eTestI) {
    d.m_cMapped = CVsIPAddress(0xCB007105u, 5000);
    d.m_cChanged = CVsIPAddress(0xC000020Bu, 3479);
    d.m_cFirstLocal = CVsIPAddress(0x0A000002u, 5000);
  }
  const unsigned char *datagram = data + 1;
  uint32_t length = static_cast<uint32_t>(size - 1);
  // Let the datagram carry the current transaction, so the stages are reached.
  CQorStunMessage m;
  uint32_t consumed = 0;
  if (m.ParseFrom(datagram, length, &consumed))
    d.m_tTransactionID = m.m_tTransactionID;
  d.ProcessSTUNReply(CVsIPAddress(0x0A000002u, static_cast<uint16_t>(5000 + (data[0] >> 7))), datagram, length);
  d.Destroy();
  return 0;
}

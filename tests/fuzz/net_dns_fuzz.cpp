// The SRV answer parser on arbitrary datagrams: no read outside the bytes,
// pointer loops end, and every accepted target has a name.
#include "net/vsdns.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1024)
    size = 1024;  // the lookup reads at most this much
  // Whatever id the input carries counts as sent, so parsing goes deep.
  std::set<uint16_t> ids;
  if (size >= 2)
    ids.insert(uint16_t((data[0] << 8) | data[1]));
  std::vector<vs_dns_detail::SrvTarget> targets;
  uint64_t life = 0;
  vs_dns_detail::ParseResult r =
      vs_dns_detail::ParseAnswer(data, size, "_sip._udp.example.test", ids, targets, life);
  if (r == vs_dns_detail::eValid) {
    for (const auto &t : targets)
      if (t.name.empty())
        abort();
    if (life > 1440000u)
      abort();
  }
  size_t pos = 0;
  std::string name;
  vs_dns_detail::ReadName(data, size, pos, name);
  if (pos > size)
    abort();
  return 0;
}

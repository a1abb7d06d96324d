// The SRV answer parser on arbitrary datagrams: no read outside the bytes,
// pointer loops end, names are whole and every accepted target has one that
// dotted text carries faithfully. Seeds: tests/fuzz/corpus/net_dns.
#include "net/vsdns.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A name read as labels must fit the limits ReadName promises, and its
// dotted text (when there is one) must split back into the same labels.
void CheckName(const uint8_t *data, size_t size, size_t start) {
  size_t pos = start;
  vs_dns_detail::DnsName labels;
  bool ok = vs_dns_detail::ReadName(data, size, pos, labels);
  if (!ok) {
    if (pos != start || !labels.empty())
      abort();
  } else {
    size_t wire = 1;
    for (const std::string &l : labels) {
      if (l.empty() || l.size() > 63)
        abort();
      wire += 1 + l.size();
    }
    if (wire > 255 || pos <= start || pos > size)
      abort();
  }
  size_t textPos = start;
  std::string text;
  if (vs_dns_detail::ReadName(data, size, textPos, text)) {
    if (!ok || textPos != pos || !vs_dns_detail::SameName(vs_dns_detail::SplitName(text), labels) ||
        vs_dns_detail::SplitName(text).size() != labels.size())
      abort();
  } else if (textPos != start) {
    abort();
  }
}

}  // namespace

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
    for (const auto &t : targets) {
      if (t.name.empty() || t.labels.empty())
        abort();
      vs_dns_detail::DnsName back = vs_dns_detail::SplitName(t.name);
      if (back.size() != t.labels.size())
        abort();
      for (size_t i = 0; i < back.size(); ++i)
        if (back[i] != t.labels[i])
          abort();
    }
    if (life > 1440000u)
      abort();
  } else if (!targets.empty()) {
    abort();  // targets come only from an answer read to its end
  }
  CheckName(data, size, 0);
  if (size > 12)
    CheckName(data, size, 12);
  return 0;
}

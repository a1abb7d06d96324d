// DNS: answer parsing against hand-built datagrams, and SRV lookups against
// small servers on loopback that answer, refuse, stay silent or are forged.
#include "net/vsdns.h"
#include "net/vssocket.h"
#include "net_test_util.h"
#include "private_namespace.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using vs_dns_detail::ParseAnswer;
using vs_dns_detail::ParseResult;
using vs_dns_detail::SrvTarget;

namespace {

// ---- Building answers by hand ----------------------------------------------------

struct Msg {
  // Bytes of a DNS message in wire order. Each builder method appends to b and returns *this so
  // calls chain, and the order of calls is the order of bytes in the datagram.
  std::vector<uint8_t> b;
  Msg &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Big-endian, the order DNS puts numbers on the wire: 0x1234 is written as 0x12 then 0x34.
  Msg &u16(uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
    return *this;
  }
  Msg &u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  // Splits dotted text at each dot into length-prefixed labels and ends with a zero byte, so
  // "pbx.test" becomes 3 p b x 4 t e s t 0, ten bytes. An empty string gives only the zero byte,
  // the root name. A label that must itself hold a dot or a NUL needs label() instead.
  Msg &name(const std::string &n) {
    size_t s = 0;
    while (s < n.size()) {
      size_t d = n.find('.', s);
      if (d == std::string::npos)
        d = n.size();
      u8(uint8_t(d - s));
      b.insert(b.end(), n.begin() + long(s), n.begin() + long(d));
      s = d + 1;
    }
    return u8(0);
  }
  // Six 16-bit fields make the 12-byte header. After id and flags come the counts of question,
  // answer, authority and additional records, which tell the parser how many records to expect.
  Msg &header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Class is 1. Type 33 is the SRV type; the address tests pass 1 for an A question.
  Msg &question(const std::string &n, uint16_t type = 33) { return name(n).u16(type).u16(1); }
  Msg &srv(const std::string &owner, uint32_t ttl, uint16_t prio, uint16_t weight, uint16_t port,
           const std::string &target) {
    // The record data is built first because its length must be written before it.
    Msg rd;
    rd.u16(prio).u16(weight).u16(port).name(target);
    name(owner).u16(33).u16(1).u32(ttl).u16(uint16_t(rd.b.size()));
    b.insert(b.end(), rd.b.begin(), rd.b.end());
    return *this;
  }
  // A record of type 1 whose four data bytes are the address, big-endian, so 0x0A000001 is written
  // as 10 0 0 1.
  Msg &a(const std::string &owner, uint32_t ttl, uint32_t address) {
    return name(owner).u16(1).u16(1).u32(ttl).u16(4).u32(address);
  }
  // Raw pieces: one label of any bytes, a compression pointer, bytes.
  Msg &label(const std::string &bytes) {
    u8(uint8_t(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The top two bits mark a compression pointer, and the offset must fit in the low 14 bits. The
  // tests use 0x3FF0 to point far past any message they build.
  Msg &ptr(uint16_t offset) { return u16(uint16_t(0xC000 | offset)); }
  Msg &raw(const Msg &m) {
    b.insert(b.end(), m.b.begin(), m.b.end());
    return *this;
  }
  // A record with the owner and data given as raw bytes.
  Msg &rr(const Msg &owner, uint16_t type, uint32_t ttl, const Msg &data) {
    // Owner and data are copied as given, so a case can use a pointer, an odd label or data of the
    // wrong length.
    return raw(owner).u16(type).u16(1).u32(ttl).u16(uint16_t(data.b.size())).raw(data);
  }
};

Msg Name(const std::string &dotted) { return Msg().name(dotted); }
// SRV data with priority 10, weight 10 and port 5060 in front of target bytes the caller crafts.
Msg SrvData(const Msg &target) { return Msg().u16(10).u16(10).u16(5060).raw(target); }

// The name every parse test asks about and checks answers against.
const std::string kName = "_sip._udp.example.test";

// ids is the set of query ids taken as in flight. By default it holds only 0x1234, the id the
// hand-built headers use.
ParseResult Parse(const Msg &m, std::vector<SrvTarget> &targets, uint64_t &life,
                  std::set<uint16_t> ids = {0x1234}) {
  return ParseAnswer(m.b.data(), m.b.size(), kName, ids, targets, life);
}

// Only RCODE 3 counts as a name error. RCODE 0 is valid, and 1, 2, 4 and 5 are server trouble,
// which the lookup tests below expect to move the lookup to another server rather than be cached
// as a missing name.
TEST(DnsAnswer, ResponseCodesSeparateNameErrorsFromServerTrouble) {
  struct Case {
    uint16_t rcode;
    ParseResult expected;
  } cases[] = {{0, vs_dns_detail::eValid},       {1, vs_dns_detail::eServerError},
               {2, vs_dns_detail::eServerError}, {3, vs_dns_detail::eNameError},
               {4, vs_dns_detail::eServerError}, {5, vs_dns_detail::eServerError}};
  for (const Case &c : cases) {
    Msg m;
    // RCODE goes in the low bits of 0x8180. The message has a question but no records.
    m.header(0x1234, uint16_t(0x8180 | c.rcode), 1, 0, 0, 0).question(kName);
    std::vector<SrvTarget> t;
    uint64_t life = 0;
    EXPECT_EQ(Parse(m, t, life), c.expected) << "RCODE " << c.rcode;
  }
}

// Each case changes one thing while the SRV record stays well formed and owned by kName: the id,
// the response bit, the question name or the question type. Any one of them must make the whole
// answer invalid.
TEST(DnsAnswer, AnswersToSomethingElseAreRefused) {
  struct Case {
    const char *name;
    uint16_t id;
    uint16_t flags;
    std::string question;
    uint16_t qtype;
  } cases[] = {
      {"id never sent", 0x4321, 0x8180, kName, 33},
      {"not a response", 0x1234, 0x0180, kName, 33},
      {"other question", 0x1234, 0x8180, "_sip._udp.evil.test", 33},
      {"other type", 0x1234, 0x8180, kName, 1},
  };
  for (const Case &c : cases) {
    Msg m;
    m.header(c.id, c.flags, 1, 1, 0, 0).question(c.question, c.qtype).srv(kName, 60, 1, 1, 5060, "evil.test");
    std::vector<SrvTarget> t;
    uint64_t life = 0;
    EXPECT_EQ(Parse(m, t, life), vs_dns_detail::eInvalid) << c.name;
  }
  // With no question the response cannot be tied to the query, so it is refused even with an SRV
  // record for kName.
  Msg none;
  none.header(0x1234, 0x8180, 0, 1, 0, 0).srv(kName, 60, 1, 1, 5060, "evil.test");
  std::vector<SrvTarget> t;
  uint64_t life = 0;
  EXPECT_EQ(Parse(none, t, life), vs_dns_detail::eInvalid) << "no question";
}

TEST(DnsAnswer, TargetEndingAtTheLastByteIsRead) {
  // No additional section: the target's terminating zero is the datagram's last byte.
  Msg m;
  m.header(0x1234, 0x8580, 1, 1, 0, 0).question(kName).srv(kName, 300, 10, 60, 5070, "pbx.example.test");
  std::vector<SrvTarget> t;
  uint64_t life = 0;
  ASSERT_EQ(Parse(m, t, life), vs_dns_detail::eValid);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].name, "pbx.example.test");
  EXPECT_EQ(t[0].port, 5070);
  // The lifetime is in milliseconds: a TTL of 300 becomes 300000.
  EXPECT_EQ(life, 300000u);
}

// The SRV records arrive as b (priority 20) then a (priority 10), yet the output lists a first.
// The lifetime is the smallest TTL used: min(3000, 3000, 120, 3000) = 120 s, which is 120000 ms.
TEST(DnsAnswer, PriorityOrdersTargetsAndAdditionalAddressesAttach) {
  Msg m;
  m.header(0x1234, 0x8580, 1, 2, 0, 3)
      .question(kName)
      .srv(kName, 3000, 20, 100, 5061, "b.example.test")
      .srv(kName, 3000, 10, 0, 5060, "a.example.test")
      .a("a.example.test", 120, 0x0A000001u)
      .a("b.example.test", 3000, 0x0A000002u)
      .a("c.example.test", 5, 0x0A000003u);  // matches no target: no effect on the lifetime
  std::vector<SrvTarget> t;
  uint64_t life = 0;
  ASSERT_EQ(Parse(m, t, life), vs_dns_detail::eValid);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].name, "a.example.test");
  EXPECT_EQ(t[1].name, "b.example.test");
  ASSERT_EQ(t[0].addresses.size(), 1u);
  EXPECT_EQ(t[0].addresses[0], 0x0A000001u);
  EXPECT_EQ(life, 120000u);
  // A long TTL stays capped at 24 minutes.
  Msg longTtl;
  longTtl.header(0x1234, 0x8580, 1, 1, 0, 0).question(kName).srv(kName, 86400, 1, 1, 1, "x.example.test");
  ASSERT_EQ(Parse(longTtl, t, life), vs_dns_detail::eValid);
  // 24 minutes is 1440 s, so the TTL of 86400 is cut to 1440000 ms.
  EXPECT_EQ(life, 1440000u);
}

// Wire bytes of a name made of three 63-byte labels plus one label of lastLabel bytes, 3 × 64 + 1
// + lastLabel + 1 in all. That is 255 bytes for 61 and 256 for 62, on either side of the longest
// name allowed.
std::vector<uint8_t> LongName(size_t lastLabel) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i) {
    bytes.push_back(63);
    bytes.insert(bytes.end(), 63, 'a');
  }
  bytes.push_back(uint8_t(lastLabel));
  bytes.insert(bytes.end(), lastLabel, 'b');
  bytes.push_back(0);
  return bytes;
}

// A name counts only when it ends in a zero label inside the message and its
// pointers lead back; dotted text cannot hold a label with a dot or a NUL.
// A answers: the records of the query name and of the aliases the answer
// leads to from it, the smallest TTL of those used; nothing from records of
// other names, of another question, or of an answer that does not parse.
TEST(DnsAnswer, AddressAnswersFollowAliasesAndKeepTheirTtl) {
  const std::string host = "pbx.example.test";
  // Response header with id 0x4321 and an A question for host. The caller appends the records, and
  // count says how many the header claims.
  auto answer = [&](uint16_t flags, uint16_t count) {
    Msg m;
    m.header(0x4321, flags, 1, count, 0, 0).question(host, 1);
    return m;
  };
  // host has an alias record (type 5) to real.example.test, whose address is taken. The lifetime
  // is min(300, 40) = 40 s. other.example.test is not on the alias chain, so its address and its
  // TTL of 5 are not used.
  Msg alias = answer(0x8180, 3);
  alias.rr(Name(host), 5, 300, Name("real.example.test"))
      .a("real.example.test", 40, 0x0A000001)
      .a("other.example.test", 5, 0x0A000009);
  Msg direct = answer(0x8180, 2);
  direct.a(host, 20, 0x0A000002).a(host, 90, 0x0A000003);
  // Same id and name but an SRV question, so it does not answer the A question asked.
  Msg srvQuestion;
  srvQuestion.header(0x4321, 0x8180, 1, 1, 0, 0).question(host, 33).a(host, 20, 0x0A000002);
  // The header counts two answers but only one follows.
  Msg cut = answer(0x8180, 2);
  cut.a(host, 20, 0x0A000002);
  Msg shortData = answer(0x8180, 1);
  // A type-1 record whose data length is 3 instead of 4.
  shortData.name(host).u16(1).u16(1).u32(20).u16(3).u8(10).u8(0).u8(0);
  Msg strange = answer(0x8180, 1);
  strange.a("stranger.test", 20, 0x0A000005);
  struct Case {
    const char *what;
    const Msg &message;
    ParseResult result;
    std::vector<uint32_t> addresses;
    uint64_t lifetime;
  } cases[] = {
      {"alias then its address", alias, vs_dns_detail::eValid, {0x0A000001}, 40000},
      {"two addresses", direct, vs_dns_detail::eValid, {0x0A000002, 0x0A000003}, 20000},
      {"an answer to the SRV question", srvQuestion, vs_dns_detail::eInvalid, {}, 0},
      {"fewer records than counted", cut, vs_dns_detail::eInvalid, {}, 0},
      {"an address of three bytes", shortData, vs_dns_detail::eInvalid, {}, 0},
      {"only another name's record", strange, vs_dns_detail::eValid, {}, 1440000},
      {"name error", answer(0x8183, 0), vs_dns_detail::eNameError, {}, 0},
      {"refused", answer(0x8185, 0), vs_dns_detail::eServerError, {}, 0},
      {"truncated", answer(0x8380, 0), vs_dns_detail::eTruncated, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The outputs start out filled so each case shows they are replaced. Failures end with no
    // addresses and a lifetime of 0, and an answer that uses no record ends with the 24-minute
    // cap.
    std::vector<uint32_t> addresses{0xDEADBEEF};
    uint64_t lifetime = 7;
    EXPECT_EQ(vs_dns_detail::ParseAddressAnswer(c.message.b.data(), c.message.b.size(), host, {0x4321}, addresses,
                                                lifetime),
              c.result);
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(lifetime, c.lifetime);
  }
}

TEST(DnsAnswer, MalformedNamesEndSafely) {
  // start is where reading begins. Pointer cases start at 3 so that an earlier name lies behind
  // them. In "label, then pointer back", reading at 3 takes y, and the pointer leads to 0 for x,
  // giving "y.x" and two labels. In "pointer back into the same name", the pointer leads to 3,
  // where the name being read began.
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    size_t start;
    bool ok;
    const char *text;
    size_t labels;  // when the labels can be read
  } cases[] = {
      {"plain", {3, 'a', 'b', 'c', 0}, 0, true, "abc", 1},
      {"root", {0}, 0, true, "", 0},
      {"pointer loop", {0xC0, 0x00}, 0, false, "", 0},
      {"label past the end", {5, 'a', 'b'}, 0, false, "", 0},
      {"no terminator", {1, 'a'}, 0, false, "", 0},
      {"reserved label type", {0x40, 'a', 0}, 0, false, "", 0},
      {"pointer to a name", {1, 'x', 0, 0xC0, 0x00}, 3, true, "x", 1},
      {"label, then pointer back", {1, 'x', 0, 1, 'y', 0xC0, 0x00}, 3, true, "y.x", 2},
      {"pointer forward", {0xC0, 0x02, 1, 'a', 0}, 0, false, "", 0},
      {"pointer to itself", {1, 'x', 0xC0, 0x00}, 0, false, "", 0},
      {"pointer back into the same name", {1, 'x', 0, 1, 'y', 0xC0, 0x03}, 3, false, "", 0},
      {"pointer past the end", {1, 'a', 0, 1, 'b', 0xC0, 0x40}, 3, false, "", 0},
      {"pointer cut short", {1, 'a', 0xC0}, 0, false, "", 0},
      {"label holding a NUL", {3, 'a', 0, 'b', 0}, 0, false, "", 1},
      {"label holding a dot", {3, 'a', '.', 'b', 0}, 0, false, "", 1},
      {"255 bytes long", LongName(61), 0, true, nullptr, 4},
      {"256 bytes long", LongName(62), 0, false, "", 0},
  };
  // Each case reads with two outputs, dotted text and a DnsName list of labels. A failed read must
  // leave the text and the position as they were, and no read may move the position past the end.
  for (const Case &c : cases) {
    size_t pos = c.start;
    std::string out = "unchanged";
    bool ok = vs_dns_detail::ReadName(c.bytes.data(), c.bytes.size(), pos, out);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(out, "unchanged") << c.name << ": a failed read changed its output";
      EXPECT_EQ(pos, c.start) << c.name;
    } else if (c.text) {
      EXPECT_EQ(out, c.text) << c.name;
    }
    EXPECT_LE(pos, c.bytes.size()) << c.name;
    vs_dns_detail::DnsName labels;
    pos = c.start;
    bool labelsOk = vs_dns_detail::ReadName(c.bytes.data(), c.bytes.size(), pos, labels);
    // Labels can be read where the text form fails, since a label holding a NUL or a dot is still
    // one label but has no dotted spelling. Hence the label read succeeds when labels are expected
    // or when the text read succeeds; the root succeeds with no labels.
    EXPECT_EQ(labelsOk, c.labels > 0 || c.ok) << c.name;
    EXPECT_EQ(labels.size(), c.labels) << c.name;
  }
  // A NUL inside a label stays part of that label.
  std::vector<uint8_t> nul = {3, 'a', 0, 'b', 0};
  size_t pos = 0;
  vs_dns_detail::DnsName labels;
  ASSERT_TRUE(vs_dns_detail::ReadName(nul.data(), nul.size(), pos, labels));
  EXPECT_EQ(labels, (vs_dns_detail::DnsName{std::string("a\0b", 3)}));
  EXPECT_EQ(pos, nul.size());
}

// Lists each target as its name followed by "@a.b.c.d" for every attached address, taken
// big-endian, so 0x0A000007 prints as 10.0.0.7. Targets are separated by a space, and a target
// with no address is its name alone.
std::string Describe(const std::vector<SrvTarget> &targets) {
  std::string out;
  for (const SrvTarget &t : targets) {
    if (!out.empty())
      out += " ";
    out += t.name;
    for (uint32_t a : t.addresses)
      out += "@" + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
             std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
  }
  return out;
}

// Crafted answers: names are compared label by label, a target must be a
// whole name inside its record, and only well-formed A records count.
TEST(DnsAnswer, CraftedNamesAndRecords) {
  // kExampleTest: "_sip" and "_udp" each take 1 + 4 bytes, so "example.test" begins 10 bytes into
  // the question name, at offset 22.
  const uint16_t kQuestion = 12;          // the question's name, as every answer repeats it
  const uint16_t kExampleTest = 12 + 10;  // its "example.test"
  // kForged marks an address that must not reach any target; kGood is the one expected to attach.
  const uint32_t kForged = 0x0A000042u, kGood = 0x0A000007u;
  // An expected eValid with "" as targets means the answer is accepted but its SRV record is
  // passed over. Examples are a target label holding a NUL or dots, or an owner written as one
  // label that does not match the question label by label. In "target pointing forward", 60 is
  // just past the SRV record: 12 header bytes, 24 of question name and 4 of type and class end at
  // 40. The SRV record then adds 2 for the owner pointer, 10 for type, class, TTL and length, 6
  // for its fields and 2 for the target pointer.
  struct Case {
    const char *name;
    Msg message;
    ParseResult expected;
    const char *targets;
  } cases[] = {
      {"target ends in a pointer past the end",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600, SrvData(Msg().label("pbx").ptr(0x3FF0)))
           .a("pbx", 600, kForged),
       vs_dns_detail::eInvalid, ""},
      {"target cut off by the end of its record",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600, SrvData(Msg().label("pbx").u8(0xC0)))
           .a("pbx", 600, kForged),
       vs_dns_detail::eInvalid, ""},
      {"target running on past its record",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600, SrvData(Msg().label("pbx")))
           .a("pbx", 600, kForged),
       vs_dns_detail::eInvalid, ""},
      {"target pointing forward",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600, SrvData(Msg().ptr(40 + 20)))
           .a("pbx.example.test", 600, kForged),
       vs_dns_detail::eInvalid, ""},
      {"target label holding a NUL",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .srv(kName, 600, 10, 10, 5060, std::string("pbx\0evil.example.test", 21))
           .a("pbx.example.test", 600, kForged),
       vs_dns_detail::eValid, ""},
      {"target label holding dots",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600, SrvData(Msg().label("pbx.example.test").u8(0)))
           .a("pbx.example.test", 600, kForged),
       vs_dns_detail::eValid, ""},
      {"question as one label",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 0).label(kName).u8(0).u16(33).u16(1)
           .srv(kName, 600, 10, 10, 5060, "pbx.example.test"),
       vs_dns_detail::eInvalid, ""},
      {"owner as one label",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 0).question(kName)
           .rr(Msg().label(kName).u8(0), 33, 600, SrvData(Name("pbx.example.test"))),
       vs_dns_detail::eValid, ""},
      {"target longer than 255 bytes",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 0).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600,
               SrvData(Msg().label(std::string(63, 'a')).label(std::string(63, 'b'))
                           .label(std::string(63, 'c')).label(std::string(63, 'd')).ptr(kExampleTest))),
       vs_dns_detail::eInvalid, ""},
      {"A record of 5 bytes",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .srv(kName, 600, 10, 10, 5060, "pbx.example.test")
           .rr(Name("pbx.example.test"), 1, 600, Msg().u32(kForged).u8(0)),
       vs_dns_detail::eInvalid, ""},
      {"A record of 3 bytes",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .srv(kName, 600, 10, 10, 5060, "pbx.example.test")
           .rr(Name("pbx.example.test"), 1, 600, Msg().u16(0x0A00).u8(0)),
       vs_dns_detail::eInvalid, ""},
      {"truncated answer",
       Msg().header(0x1234, 0x8780, 1, 1, 0, 1).question(kName)
           .srv(kName, 600, 10, 10, 5060, "pbx.example.test").a("pbx.example.test", 600, kForged),
       vs_dns_detail::eTruncated, ""},
      {"truncated name error is still a name error",
       Msg().header(0x1234, 0x8783, 1, 0, 0, 0).question(kName), vs_dns_detail::eNameError, ""},
      {"target through a pointer back into the question",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .rr(Msg().ptr(kQuestion), 33, 600, SrvData(Msg().label("pbx").ptr(kExampleTest)))
           .a("pbx.example.test", 600, kGood),
       vs_dns_detail::eValid, "pbx.example.test@10.0.0.7"},
      {"letters in another case",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .srv("_SIP._UDP.Example.TEST", 600, 10, 10, 5060, "PBX.example.test")
           .a("pbx.EXAMPLE.test", 600, kGood),
       vs_dns_detail::eValid, "PBX.example.test@10.0.0.7"},
      {"other bytes compared exactly",
       Msg().header(0x1234, 0x8580, 1, 1, 0, 1).question(kName)
           .srv(kName, 600, 10, 10, 5060, "pb\xC9.example.test")
           .a("pb\xE9.example.test", 600, kForged),
       vs_dns_detail::eValid, "pb\xC9.example.test"},
  };
  // In "other bytes compared exactly", 0xC9 and 0xE9 differ only in the bit 0x20 that separates
  // ASCII upper and lower case. They are not letters, so they must match exactly and the forged A
  // record does not attach.
  for (const Case &c : cases) {
    std::vector<SrvTarget> t;
    uint64_t life = 0;
    EXPECT_EQ(Parse(c.message, t, life), c.expected) << c.name;
    // Targets are compared only for valid answers; failed parses leave nothing to check.
    if (c.expected == vs_dns_detail::eValid) {
      EXPECT_EQ(Describe(t), c.targets) << c.name;
    }
  }
}

// ---- Servers on loopback -----------------------------------------------------------

// Answers each query with whatever the handler returns, from its own address.
class StubServer {
 public:
  using Handler = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t> &query,
                                                                  const sockaddr_in &from)>;
  // The socket is bound before the thread starts, so Port() is usable as soon as construction
  // ends. A query sent at once waits in the socket until Run reads it.
  explicit StubServer(Handler handler) : m_handler(std::move(handler)) {
    m_fd = nettest::UdpSocket();
    m_thread = std::thread([this] { Run(); });
  }
  // Run polls with a 50 ms timeout, so it sees the stop flag within about that time. Joining
  // before close keeps the socket open for as long as the thread can use it.
  ~StubServer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t Port() const { return nettest::LocalPort(m_fd); }
  CVsIPAddress Address() const { return CVsIPAddress(0x7F000001u, Port()); }
  int Queries() const { return m_queries.load(); }
  // Copied under the lock because Run appends ids on the server thread.
  std::vector<uint16_t> Ids() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ids;
  }
  int Fd() const { return m_fd; }

 private:
  // Handles one datagram at a time on this server's own thread. A handler that sleeps delays later
  // queries to this server only; other StubServers run their own threads.
  void Run() {
    uint8_t buf[1500];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1)
        continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
      // Anything shorter than the 12-byte header is dropped without being counted or answered.
      if (n < 12)
        continue;
      std::vector<uint8_t> q(buf, buf + n);
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_ids.push_back(uint16_t((q[0] << 8) | q[1]));
      }
      ++m_queries;
      // Replies go back to the sender's address from this socket, in the order returned. An empty
      // list sends nothing, which makes the server silent.
      for (auto &reply : m_handler(q, from))
        sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof(from));
    }
  }
  Handler m_handler;
  int m_fd;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_queries{0};
  std::mutex m_lock;
  std::vector<uint16_t> m_ids;
};

// The question of a query as sent, for building the answer.
std::string QuestionName(const std::vector<uint8_t> &q) {
  size_t pos = 12;
  std::string name;
  vs_dns_detail::ReadName(q.data(), q.size(), pos, name);
  return name;
}
uint16_t QueryId(const std::vector<uint8_t> &q) { return uint16_t((q[0] << 8) | q[1]); }

// A non-zero rcode gives only a header and the question, with flags 0x8180 plus the RCODE.
// Otherwise it gives one SRV record for the question with port 5060, plus an A record for target
// with the same TTL when address is non-zero. With address 0 the lookup has to resolve the target
// itself.
std::vector<uint8_t> SrvAnswer(const std::vector<uint8_t> &q, uint32_t ttl, const std::string &target,
                               uint32_t address, uint16_t rcode = 0) {
  std::string qn = QuestionName(q);
  Msg m;
  if (rcode) {
    m.header(QueryId(q), uint16_t(0x8180 | rcode), 1, 0, 0, 0).question(qn);
    return m.b;
  }
  m.header(QueryId(q), 0x8580, 1, 1, 0, address ? 1 : 0).question(qn).srv(qn, ttl, 10, 10, 5060, target);
  if (address)
    m.a(target, ttl, address);
  return m.b;
}

// Fake time in milliseconds, read by the DNS code through SetClock. Tests advance it to age cache
// entries without waiting.
std::atomic<uint64_t> g_now{1000000};
uint64_t FakeClock() { return g_now.load(); }

class SrvLookup : public ::testing::Test {
 protected:
  // Each test starts with an empty cache and the fake clock, and TearDown undoes both, so nothing
  // cached by one test can answer another.
  void SetUp() override {
    CVsNetDNSSRVCache::Instance().Clear();
    vs_dns_detail::SetClock(FakeClock);
  }
  void TearDown() override {
    vs_dns_detail::SetClock(nullptr);
    CVsNetDNSSRVCache::Instance().Clear();
  }
  static std::vector<std::string> Hosts(CVsList<CVsIPAddress> &list) {
    std::vector<std::string> out;
    for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
      out.push_back(static_cast<const char *>(list.GetNext(p).GetDotIP(true)));
    return out;
  }
};

TEST_F(SrvLookup, AnswerIsCachedForItsTtlAndTargetsWithoutAddressesResolve) {
  StubServer server([](const std::vector<uint8_t> &q, const sockaddr_in &) {
    return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 300, "127.0.0.9", 0)};
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(server.Address());
  // Prefix and domain carry extra dots here and none below. The second call is still answered from
  // the cache, so both spellings must reach the same entry.
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp.", ".example.test", servers, out, 0, 800));
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"127.0.0.9:5060"});
  // 299 s into a 300 s TTL the entry still answers. Two more seconds make 301 s, past the TTL, so
  // the next lookup queries again.
  g_now += 299000;
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  EXPECT_EQ(server.Queries(), 1) << "a lookup within the TTL went to the network";
  g_now += 2000;
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  EXPECT_EQ(server.Queries(), 2);
}

TEST_F(SrvLookup, NameErrorIsCachedForAMinute) {
  StubServer server([](const std::vector<uint8_t> &q, const sockaddr_in &) {
    return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 0, "", 0, 3)};
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(server.Address());
  // The first lookup reports failure. Within 60 s the cached name error reports success with an
  // empty list and sends no query. At 61 s the entry is gone, and the server is asked again.
  EXPECT_FALSE(CVsDNS::DoSRVLookup("_sip._udp", "nx.test", servers, out, 0, 800));
  EXPECT_EQ(server.Queries(), 1) << "a name error ends the lookup";
  g_now += 59000;
  EXPECT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "nx.test", servers, out, 0, 800));
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(server.Queries(), 1);
  g_now += 2000;
  EXPECT_FALSE(CVsDNS::DoSRVLookup("_sip._udp", "nx.test", servers, out, 0, 800));
  EXPECT_EQ(server.Queries(), 2);
}

TEST_F(SrvLookup, ServerTroubleMovesOnToTheNextServer) {
  for (uint16_t rcode : {1, 2, 5}) {
    // Cleared for each rcode so every run starts from the network. The refusing server is first,
    // so success needs the move to the second.
    CVsNetDNSSRVCache::Instance().Clear();
    StubServer refusing([rcode](const std::vector<uint8_t> &q, const sockaddr_in &) {
      return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 0, "", 0, rcode)};
    });
    StubServer good([](const std::vector<uint8_t> &q, const sockaddr_in &) {
      return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
    });
    CVsList<CVsIPAddress> servers, out;
    servers.AddTail(refusing.Address());
    servers.AddTail(good.Address());
    ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800)) << "RCODE " << rcode;
    EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"}) << "RCODE " << rcode;
    ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
    EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"}) << "RCODE " << rcode << ": repeat";
  }
}

TEST_F(SrvLookup, SilentFirstServerCostsOneTimeOut) {
  int dead = nettest::UdpSocket();  // bound, never answers
  StubServer good([](const std::vector<uint8_t> &q, const sockaddr_in &) {
    return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(CVsIPAddress(0x7F000001u, nettest::LocalPort(dead)));
  servers.AddTail(good.Address());
  // VsGetClockTick is the real clock, not g_now. The 300 ms given to the silent first server must
  // actually pass before the good server's answer is taken.
  uint64_t start = VsGetClockTick();
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 300));
  uint64_t took = VsGetClockTick() - start;
  EXPECT_GE(took, 300u) << "the first server was not given its time";
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"});
  close(dead);
}

// Answers with the right id and question but from another address, and
// answers from the right address to another question, are ignored; the
// genuine answer that follows is taken.
struct Fd {
  // Closes the descriptor when it goes out of scope.
  int fd;
  ~Fd() { close(fd); }
};

// forgerFd is declared before server, so it is destroyed after the server's destructor has joined
// the thread that sends through it.
TEST_F(SrvLookup, ForgedAnswersAreIgnored) {
  Fd forgerFd{nettest::UdpSocket(0x7F000002u)};  // outlives the server that uses it
  int forger = forgerFd.fd;
  StubServer server([forger](const std::vector<uint8_t> &q, const sockaddr_in &from) {
    std::vector<std::vector<uint8_t>> replies;
    // The forger knows the port and even the id: only the address gives it away.
    auto forged = SrvAnswer(q, 600, "evil.example.test", 0x0A0000EEu);
    sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof(from));
    for (uint16_t id = 1; id <= 50; ++id) {
      std::vector<uint8_t> guess = forged;
      guess[0] = uint8_t(id >> 8);
      guess[1] = uint8_t(id);
      sendto(forger, guess.data(), guess.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof(from));
    }
    // Sent from the server itself with the right id, but for another question, so it must be
    // refused on its question.
    Msg other;
    other.header(QueryId(q), 0x8580, 1, 1, 0, 1)
        .question("_sip._udp.evil.test")
        .srv("_sip._udp.evil.test", 600, 1, 1, 5060, "evil.example.test")
        .a("evil.example.test", 600, 0x0A0000EEu);
    replies.push_back(other.b);
    replies.push_back(SrvAnswer(q, 600, "sip.example.test", 0x0A000007u));
    return replies;
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(server.Address());
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"});
  // A single query: the forged traffic must neither end the lookup nor make it ask again.
  EXPECT_EQ(server.Queries(), 1);
}

// A slow server's answer to an earlier try is taken when it comes from that
// server; another server sending that try's id is not believed.
TEST_F(SrvLookup, AnEarlierTrysAnswerCountsFromItsOwnServer) {
  struct Case {
    const char *name;
    bool secondReplaysTheId;
  } cases[] = {{"second server silent", false}, {"second server replays the first try's id", true}};
  for (const Case &c : cases) {
    CVsNetDNSSRVCache::Instance().Clear();
    // Written on the slow server's thread and read on the second's, hence atomic. It holds -1
    // until the slow server has seen a query.
    std::atomic<int> firstId{-1};
    StubServer slow([&firstId](const std::vector<uint8_t> &q, const sockaddr_in &) {
      firstId = QueryId(q);
      std::this_thread::sleep_for(std::chrono::milliseconds(450));  // past the 300 ms of its try
      return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
    });
    bool replay = c.secondReplaysTheId;
    StubServer second([&firstId, replay](const std::vector<uint8_t> &q, const sockaddr_in &) {
      std::vector<std::vector<uint8_t>> replies;
      // Sends the forgery only once the first try's id is known. It comes from the second server's
      // address.
      if (replay && firstId >= 0) {
        std::vector<uint8_t> forged = SrvAnswer(q, 600, "evil.example.test", 0x0A0000EEu);
        forged[0] = uint8_t(firstId >> 8);
        forged[1] = uint8_t(firstId);
        replies.push_back(forged);
      }
      return replies;
    });
    CVsList<CVsIPAddress> servers, out;
    servers.AddTail(slow.Address());
    servers.AddTail(second.Address());
    // With 300 ms per try, the slow server's reply at 450 ms arrives while the second server's try
    // runs. It must still be accepted, because it comes from the server that try was sent to.
    EXPECT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 300)) << c.name;
    EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"}) << c.name;
  }
}

// Answers that say nothing about the name (the server failed or refused, or
// the answer did not fit) send the lookup on to the next server, and when no
// server does better, the failure is not remembered as a missing name.
TEST_F(SrvLookup, ServerTroubleIsNotCachedAsAMissingName) {
  struct Case {
    const char *name;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> reply;
  } cases[] = {
      {"SERVFAIL", [](const std::vector<uint8_t> &q) { return SrvAnswer(q, 0, "", 0, 2); }},
      {"REFUSED", [](const std::vector<uint8_t> &q) { return SrvAnswer(q, 0, "", 0, 5); }},
      {"truncated",
       [](const std::vector<uint8_t> &q) {
         std::vector<uint8_t> a = SrvAnswer(q, 600, "partial.example.test", 0x0A0000EEu);
         a[2] |= 0x02;  // TC
         return a;
       }},
  };
  for (const Case &c : cases) {
    CVsNetDNSSRVCache::Instance().Clear();
    auto handler = [&c](const std::vector<uint8_t> &q, const sockaddr_in &) {
      return std::vector<std::vector<uint8_t>>{c.reply(q)};
    };
    StubServer one(handler), two(handler);
    CVsList<CVsIPAddress> servers, out;
    servers.AddTail(one.Address());
    servers.AddTail(two.Address());
    EXPECT_FALSE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 300)) << c.name;
    EXPECT_TRUE(out.IsEmpty()) << c.name;
    int asked = one.Queries() + two.Queries();
    // Four queries over two servers: the lookup goes through the list twice.
    EXPECT_EQ(asked, 4) << c.name << ": each server is asked twice";
    EXPECT_FALSE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 300)) << c.name;
    // A second lookup must reach the network again, which shows none of these answers was cached
    // as a missing name.
    EXPECT_GT(one.Queries() + two.Queries(), asked) << c.name << ": the failure was cached";

    StubServer good([](const std::vector<uint8_t> &q, const sockaddr_in &) {
      return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
    });
    // one still gives trouble and good follows it, so this lookup succeeds only by moving on.
    CVsList<CVsIPAddress> then;
    then.AddTail(one.Address());
    then.AddTail(good.Address());
    EXPECT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", then, out, 0, 300)) << c.name;
    EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"}) << c.name;
  }
}

// An answer whose target name is not whole, or that answers another
// question, is refused with its forged address; the genuine one is taken.
TEST_F(SrvLookup, AnswersWithBrokenNamesAreRefused) {
  struct Case {
    const char *name;
    std::function<Msg(const std::vector<uint8_t> &)> forge;
  } cases[] = {
      {"target ends in a pointer past the end",
       [](const std::vector<uint8_t> &q) {
         // Offset 12 is the question name just past the header, so the owner matches and only the
         // target is broken.
         return Msg().header(QueryId(q), 0x8580, 1, 1, 0, 1).question(kName)
             .rr(Msg().ptr(12), 33, 600, SrvData(Msg().label("evil").ptr(0x3FF0)))
             .a("evil", 600, 0x0A0000EEu);
       }},
      {"target cut off by the end of its record",
       [](const std::vector<uint8_t> &q) {
         return Msg().header(QueryId(q), 0x8580, 1, 1, 0, 1).question(kName)
             .rr(Msg().ptr(12), 33, 600, SrvData(Msg().label("evil").u8(0xC0)))
             .a("evil", 600, 0x0A0000EEu);
       }},
      {"question as one label",
       [](const std::vector<uint8_t> &q) {
         return Msg().header(QueryId(q), 0x8580, 1, 1, 0, 1).label(kName).u8(0).u16(33).u16(1)
             .rr(Msg().label(kName).u8(0), 33, 600, SrvData(Name("evil.example.test")))
             .a("evil.example.test", 600, 0x0A0000EEu);
       }},
  };
  for (const Case &c : cases) {
    CVsNetDNSSRVCache::Instance().Clear();
    StubServer server([&c](const std::vector<uint8_t> &q, const sockaddr_in &) {
      // The forged message is sent first and the genuine one second; the lookup must pass over the
      // first and take the second.
      return std::vector<std::vector<uint8_t>>{c.forge(q).b, SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
    });
    CVsList<CVsIPAddress> servers, out;
    servers.AddTail(server.Address());
    EXPECT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800)) << c.name;
    EXPECT_EQ(Hosts(out), std::vector<std::string>{"10.0.0.7:5060"}) << c.name;
  }
}

TEST_F(SrvLookup, QueryIdsAreNotCounted) {
  StubServer server([](const std::vector<uint8_t> &q, const sockaddr_in &) {
    return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(server.Address());
  // Two hundred different domains, so nothing is cached and each lookup sends a query. The result
  // is not needed here.
  for (int i = 0; i < 200; ++i)
    CVsDNS::DoSRVLookup("_sip._udp", ("d" + std::to_string(i) + ".test").c_str(), servers, out, 0, 800);
  std::vector<uint16_t> ids = server.Ids();
  ASSERT_EQ(ids.size(), 200u);
  // Counts neighbouring ids that differ by exactly one, with 16-bit wraparound. Random ids rarely
  // do this, while a counter would give nearly 199.
  int steps = 0;
  for (size_t i = 1; i < ids.size(); ++i)
    if (uint16_t(ids[i - 1] + 1) == ids[i])
      ++steps;
  EXPECT_LT(steps, 5) << "query ids follow a counter";
}

TEST_F(SrvLookup, ZeroTtlLeavesNothingCachedAndRemovesOldEntry) {
  std::atomic<uint32_t> ttl{600};
  StubServer server([&ttl](const std::vector<uint8_t> &q, const sockaddr_in &) {
    return std::vector<std::vector<uint8_t>>{SrvAnswer(q, ttl, "sip.example.test", 0x0A000007u)};
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(server.Address());
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  // Past the 600 s TTL, so the second lookup asks again and gets TTL 0. Nothing is left cached, so
  // the third asks too, making three queries.
  g_now += 601000;
  ttl = 0;
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  ASSERT_TRUE(CVsDNS::DoSRVLookup("_sip._udp", "example.test", servers, out, 0, 800));
  EXPECT_EQ(server.Queries(), 3);
}

TEST_F(SrvLookup, DomainsThatAreNotNamesSendNothing) {
  StubServer server([](const std::vector<uint8_t> &q, const sockaddr_in &) {
    return std::vector<std::vector<uint8_t>>{SrvAnswer(q, 600, "sip.example.test", 0x0A000007u)};
  });
  CVsList<CVsIPAddress> servers, out;
  servers.AddTail(server.Address());
  // An IP literal, a host with a port, an empty string and dots alone, then a 64-byte label, one
  // more than a label can hold. None may send a query.
  for (const char *domain : {"10.0.0.1", "host:5060", "", "..."})
    EXPECT_FALSE(CVsDNS::DoSRVLookup("_sip._udp", domain, servers, out, 0, 800)) << domain;
  EXPECT_FALSE(CVsDNS::DoSRVLookup("_sip._udp", (std::string(64, 'a') + ".test").c_str(), servers, out, 0, 800));
  EXPECT_EQ(server.Queries(), 0);
}

TEST(DnsHostLookup, LiteralsAndPortsInTheName) {
  struct Case {
    const char *name;
    uint16_t port;
    const char *expected;
  } cases[] = {
      {"10.0.0.1", 5060, "10.0.0.1:5060"},
      {"10.0.0.1:5061", 5060, "10.0.0.1:5061"},
      {"10.0.0.1:abc", 5060, "10.0.0.1:5060"},
      {"10.0.0.1:", 5060, "10.0.0.1:5060"},
  };
  // A literal is taken as is. A port after a colon replaces the default, and an empty or
  // non-numeric port leaves 5060. GetHost(false) gives the address without its port.
  for (const Case &c : cases) {
    CVsList<CVsIPAddress> out;
    CVsDNS::DoHostLookup(c.name, out, c.port, true);
    ASSERT_EQ(out.GetCount(), 1u) << c.name;
    EXPECT_STREQ(static_cast<const char *>(out.GetHead().GetDotIP(true)), c.expected) << c.name;
    EXPECT_STREQ(static_cast<const char *>(out.GetHead().GetHost(false)), "10.0.0.1") << c.name;
  }
}

// Names go to the system resolver only inside a private namespace, with its
// own hosts file and a resolver on loopback where nothing answers.
const char kHostLookupChild[] = "FENWA_NET_HOST_LOOKUP_CHILD";

TEST(DnsHostLookup, NamesResolveInAPrivateNamespace) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  fenwa_test::RunSelfInPrivateNamespace(kHostLookupChild, "DnsHostLookupChild.*");
}

class DnsHostLookupChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset outside the private namespace, so these tests skip in an ordinary run. Inside it, the
    // variable holds the directory used for the resolver setup and the hosts file.
    const char *dir = getenv(kHostLookupChild);
    if (!dir)
      GTEST_SKIP() << "runs only inside the namespace";
    ASSERT_NO_FATAL_FAILURE(fenwa_test::UseLoopbackResolver(dir));
    ASSERT_NO_FATAL_FAILURE(fenwa_test::UseOwnHostsFile(dir, "127.0.0.1 alpha.test\n127.0.0.3 beta.test\n"));
  }
};

TEST_F(DnsHostLookupChild, UnknownNameGivesNothing) {
  CVsList<CVsIPAddress> none;
  CVsDNS::DoHostLookup("no-such-host.invalid", none, 5060, true);
  EXPECT_TRUE(none.IsEmpty());
  CVsIPAddress address;
  // A failed LookupHost leaves address and port empty but keeps the name it was given as the host.
  EXPECT_FALSE(address.LookupHost("no-such-host.invalid", 5060));
  EXPECT_TRUE(address.IsAddressAndPortEmpty());
  EXPECT_STREQ(address.GetHost(false), "no-such-host.invalid");
  CVsList<CVsIPAddress> one;
  // The port after the name overrides the default 5060.
  CVsDNS::DoHostLookup("beta.test:5070", one, 5060, true);
  ASSERT_EQ(one.GetCount(), 1u);
  EXPECT_STREQ(static_cast<const char *>(one.GetHead().GetDotIP(true)), "127.0.0.3:5070");
  EXPECT_STREQ(static_cast<const char *>(one.GetHead().GetHost(false)), "beta.test");
}

// Lookups on several threads each get their own answers.
TEST_F(DnsHostLookupChild, ConcurrentLookupsKeepTheirOwnAnswers) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      const char *name = t % 2 ? "alpha.test" : "beta.test";
      uint32_t expected = t % 2 ? 0x7F000001u : 0x7F000003u;
      for (int i = 0; i < 200; ++i) {
        CVsList<CVsIPAddress> out;
        CVsDNS::DoHostLookup(name, out, 1, false);
        if (out.IsEmpty() || out.GetHead().GetAddress() != expected)
          ++wrong;
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DnsServers, ResolvConfLinesBecomeServersOnce) {
  char path[] = "/tmp/net_resolv_XXXXXX";
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "# comment\nnameserver 10.0.0.2\nsearch x\nnameserver 10.0.0.2\nNAMESERVER 10.0.0.9\nnameserver 10.0.0.3";
  // sizeof(text) - 1 leaves out the terminating NUL, so the last line ends without a newline.
  ASSERT_EQ(write(fd, text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
  close(fd);
  // The lookup reads this file instead of the system one until SetResolvConfPath(nullptr), which
  // is done before the file is unlinked.
  vs_dns_detail::SetResolvConfPath(path);
  CVsList<CVsIPAddress> list;
  EXPECT_TRUE(CVsDNS::FindLocalDNSServers(list, 0));
  vs_dns_detail::SetResolvConfPath(nullptr);
  unlink(path);
  std::vector<std::string> got;
  for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
    got.push_back(static_cast<const char *>(list.GetNext(p).GetDotIP(true)));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2:53", "10.0.0.3:53"}));
}

}  // namespace

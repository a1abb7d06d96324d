// A second opinion: libosip2 parses the same messages (the RFC 4475 corpus,
// what our writer produces, and seeded mutations of both), and for every
// message both parsers accept, the Call-ID, CSeq, method or status and top-Via
// branch must agree; every message we accept keeps its fields through parse,
// write and parse.
#include "sip/message/sipmessage.h"

#include <osipparser2/osip_parser.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The second parser leaks a few bytes on some malformed Content-Type
// values; that is its own fault, not one of ours.
extern "C" const char *__lsan_default_suppressions() { return "leak:libosipparser2.so\n"; }

namespace {

// Swallows the trace output from libosip so the parser's messages do not fill the test log.
void QuietTrace(const char *, int, osip_trace_level_t, const char *, va_list) {}

typedef CQorSIPMessage M;

// Copies by length, so bytes after an embedded NUL are kept.
std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// Holds the fields both parsers are compared on; when parsed is false, the other fields are left
// at their empty defaults.
struct TSummary {
  bool parsed = false;
  std::string method; // request method, or the status code in decimal
  std::string callId;
  unsigned long cseq = 0;
  std::string cseqMethod;
  std::string branch;
};

TSummary Ours(const std::string &wire) {
  TSummary s;
  M m;
  const char *cursor = wire.data();
  m.ParseFrom(cursor, static_cast<DWORD>(wire.size()));
  if (m.m_bEmpty || m.m_dwCSeq == 0xFFFFFFFFu)
    return s; // not parsed, or its CSeq refused (a number beyond 32 bits)
  s.parsed = true;
  // An unknown method is compared by its text as received, which is what libosip reports as
  // sip_method; a response is compared by its status code in decimal.
  s.method = m.m_bRequest ? Str(m.m_eMethod == M::eUnknownMethod ? m.m_cMethod : QorMethodAsString(m.m_eMethod))
                          : std::to_string(m.m_dwStatusCode);
  s.callId = Str(m.m_cCallID);
  s.cseq = m.m_dwCSeq;
  s.cseqMethod = Str(m.m_eCSeqMethod == M::eUnknownMethod ? m.m_cCSeqMethod : QorMethodAsString(m.m_eCSeqMethod));
  CQorSIPURL via;
  // The branch is taken from the Via that GetVia returns and is compared with the branch of
  // libosip's first Via.
  m.GetVia(via);
  s.branch = Str(via.GetParam("branch"));
  return s;
}

// Parses with libosip and treats the message as parsed only when it has a Call-ID and a CSeq with
// both a number and a method.
TSummary Theirs(const std::string &wire) {
  TSummary s;
  osip_message_t *sip = nullptr;
  if (osip_message_init(&sip) != 0)
    return s;
  std::string copy = wire; // NUL-terminated for the other parser
  // osip_message_parse is given a NUL-terminated copy together with the explicit length.
  if (osip_message_parse(sip, copy.c_str(), copy.size()) == 0) {
    osip_call_id_t *cid = osip_message_get_call_id(sip);
    osip_cseq_t *cseq = osip_message_get_cseq(sip);
    if (cid && cseq && cseq->number && cseq->method) {
      s.parsed = true;
      s.method = MSG_IS_REQUEST(sip) ? std::string(sip->sip_method ? sip->sip_method : "")
                                     : std::to_string(sip->status_code);
      char *text = nullptr;
      if (osip_call_id_to_str(cid, &text) == 0 && text) {
        s.callId = text;
        // The Call-ID text was allocated by libosip and is freed with its own allocator.
        osip_free(text);
      }
      // The CSeq number is text in libosip; strtoul turns it into a number for the comparison.
      s.cseq = strtoul(cseq->number, nullptr, 10);
      s.cseqMethod = cseq->method;
      osip_via_t *via = nullptr;
      if (osip_message_get_via(sip, 0, &via) >= 0 && via) {
        osip_generic_param_t *branch = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) == 0 && branch && branch->gvalue)
          s.branch = branch->gvalue;
      }
    }
  }
  // Reached on every path once init has succeeded, so the parsed message is always freed.
  osip_message_free(sip);
  return s;
}

// Reads every .dat file under the RFC 4475 test data directory as raw bytes and returns an empty
// list if the directory cannot be opened. readdir gives no set order, so list positions follow the
// file system.
std::vector<std::pair<std::string, std::string>> Corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string dir = std::string(FENWA_TEST_DATA) + "/rfc4475";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // Skips names that are only ".dat" or lack the suffix.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".dat")
      continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    // Binary mode and istreambuf_iterator keep every byte, CR LF included.
    out.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  closedir(d);
  return out;
}

class SipSecondOpinion : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // parser_init must run before any libosip parse; the suite setup runs it once.
    parser_init();
    osip_trace_initialize_func(TRACE_LEVEL0, QuietTrace);
  }
};

TEST_F(SipSecondOpinion, BothParsersAgreeOnTheCorpus) {
  auto corpus = Corpus();
  // An empty or incomplete data directory stops the test here instead of passing with few
  // comparisons.
  ASSERT_EQ(49u, corpus.size());
  // Our writer's version of each message we parse joins the corpus.
  size_t torture = corpus.size();
  for (size_t i = 0; i < torture; ++i) {
    M m;
    const char *cursor = corpus[i].second.data();
    m.ParseFrom(cursor, static_cast<DWORD>(corpus[i].second.size()));
    BYTE *packet = nullptr;
    DWORD length = 0;
    // GetAsPacket allocates the packet with new[]; it is freed right after being copied.
    if (!m.m_bEmpty && m.GetAsPacket(packet, length)) {
      corpus.emplace_back(corpus[i].first + " (written)", std::string(reinterpret_cast<char *>(packet), length));
      delete[] packet;
    }
  }
  int compared = 0;
  for (const auto &entry : corpus) {
    SCOPED_TRACE(entry.first);
    TSummary ours = Ours(entry.second);
    TSummary theirs = Theirs(entry.second);
    // Being refused by either parser is not a failure; only messages both parsers accept are
    // compared.
    if (!ours.parsed || !theirs.parsed)
      continue;
    ++compared;
    EXPECT_EQ(theirs.method, ours.method);
    EXPECT_EQ(theirs.callId, ours.callId);
    EXPECT_EQ(theirs.cseq, ours.cseq);
    EXPECT_EQ(theirs.cseqMethod, ours.cseqMethod);
    EXPECT_EQ(theirs.branch, ours.branch);
  }
  // Requires more than 40 comparisons, so the test cannot pass by skipping most entries.
  EXPECT_GT(compared, 40);
}

// Every field the phone reads, as one text: equal texts mean nothing was lost.
std::string Fields(const M &m) {
  // The request line includes the printed request URI; a response contributes its status code.
  std::string out = m.m_bRequest ? Str(m.m_eMethod == M::eUnknownMethod ? m.m_cMethod : QorMethodAsString(m.m_eMethod)) +
                                       " " + Str(m.m_urlRequest.Print())
                                 : std::to_string(m.m_dwStatusCode);
  out += "|" + Str(m.m_cCallID) + "|" + std::to_string(m.m_dwCSeq) + " " +
         Str(m.m_eCSeqMethod == M::eUnknownMethod ? m.m_cCSeqMethod : QorMethodAsString(m.m_eCSeqMethod));
  // An absent header prints "-", so it cannot be confused with an empty one.
  const CQorContact *singles[] = {m.m_pFrom, m.m_pTo, m.m_pReferTo, m.m_pReferredBy};
  for (const CQorContact *c : singles)
    out += "|" + (c ? Str(c->Print()) : std::string("-"));
  const CQorContactList *lists[] = {&m.m_listContacts, &m.m_listRoutes, &m.m_listRecordRoutes};
  for (const CQorContactList *l : lists) {
    out += "|";
    for (TVsStrick_VS_POS pos = l->GetHeadPosition(); pos;)
      out += Str(l->GetNext(pos)->Print()) + ",";
  }
  out += "|";
  for (TVsStrick_VS_POS pos = m.m_listVias.GetHeadPosition(); pos;)
    out += Str(QorPrintVia(m.m_listVias.GetNext(pos))) + ",";
  // Each presence flag is printed next to its value, so a missing Expires or Max-Forwards differs
  // from one that is present with value 0.
  out += "|" + std::to_string(m.m_bExpires) + std::to_string(m.m_dwExpires) + "|" + std::to_string(m.m_bMaxForwards) +
         std::to_string(m.m_dwMaxForwards) + "|" + Str(m.m_cSubject) + "|" + Str(m.m_cEvent) + "|" +
         Str(m.m_cAllow) + "|" + Str(m.m_cOrganization) + "|" + Str(m.m_cAlso) + "|" + Str(m.m_urlReplaces.Print()) +
         "|" + Str(m.m_cWWWRealm) + Str(m.m_cWWWNonce) + "|" + Str(m.m_cProxyRealm) + Str(m.m_cProxyNonce) + "|" +
         Str(m.m_cSubState) + "|" + std::to_string(m.m_bContentSDP) + "|" + std::to_string(m.m_dwBodyLength) + "|" +
         Str(m.m_cBody);
  return out;
}

// Small edits of the kind a broken or hostile peer makes.
std::string Mutate(std::string text, std::mt19937 &rng) {
  static const char *const pieces[] = {"SIP:", "sip:", "[2001:db8::10]", "[2001:db8:::10]", "[", "]", ":", ";",
                                       ",", "\r\n", "\r\n ", " ", "\"", "\\", "<", ">", "%00", "4294967295",
                                       "2147483648", "tel:+1", ";branch=z9hG4bKx", "bye", "InViTe", "1099511627776",
                                       "-5", ";q=0.7", ";expires=", "\t", "@", "="};
  // Returns 0 for n == 0, so no modulo by zero occurs.
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int edits = 1 + static_cast<int>(rng() % 3);
  // Stops once the text is empty, since indexing text[0] would be out of range.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    size_t at = pick(text.size());
    switch (rng() % 7) {
    case 0: // one byte changed
      text[at] = static_cast<char>(rng() & 0xFF);
      break;
    case 1: // one byte gone
      text.erase(at, 1);
      break;
    case 2: // a piece put in
      text.insert(at, pieces[pick(sizeof pieces / sizeof pieces[0])]);
      break;
    case 3: { // a line doubled
      size_t b = text.rfind('\n', at);
      b = b == std::string::npos ? 0 : b + 1;
      size_t e = text.find('\n', at);
      // The first line is never doubled because it has no preceding newline. Example: in
      // "A\r\nB\r\n" with at inside B, b is 3 and e is 6, so "B\r\n" is inserted at 3.
      if (e != std::string::npos && b > 0)
        text.insert(b, text.substr(b, e + 1 - b));
      break;
    }
    case 4: { // a line gone
      size_t b = text.rfind('\n', at);
      size_t e = text.find('\n', at);
      // When at sits on a newline, both searches find that same newline and e equals b, so nothing
      // is removed; the first line is never removed.
      if (b != std::string::npos && e != std::string::npos && e > b)
        text.erase(b + 1, e - b);
      break;
    }
    case 5: // case flipped over a few bytes
      for (size_t j = at; j < text.size() && j < at + 6; ++j)
        if (isalpha(static_cast<unsigned char>(text[j])))
          text[j] = static_cast<char>(text[j] ^ 0x20);
      break;
    default: // a piece replaces a byte
      text.replace(at, 1, pieces[pick(sizeof pieces / sizeof pieces[0])]);
      break;
    }
  }
  return text;
}

TEST_F(SipSecondOpinion, SeededMutationsAgreeAndSurviveARoundTrip) {
  auto corpus = Corpus();
  ASSERT_EQ(49u, corpus.size());
  // A fixed seed repeats the same mutations as long as the corpus comes back in the same order.
  std::mt19937 rng(20261214);
  int both = 0, roundTrips = 0;
  for (int i = 0; i < 10000; ++i) {
    const auto &seed = corpus[static_cast<size_t>(rng() % corpus.size())];
    std::string text = Mutate(seed.second, rng);
    SCOPED_TRACE(seed.first + " #" + std::to_string(i) + ": " + text);
    M a;
    const char *cursor = text.data();
    a.ParseFrom(cursor, static_cast<DWORD>(text.size()));
    // Only messages we accept without a fault are rewritten and compared.
    if (a.m_bEmpty || a.m_eFault != M::eFaultNone)
      continue; // refused by us: nothing to compare
    // Parse, write, parse keeps every field.
    BYTE *packet = nullptr;
    DWORD length = 0;
    if (a.GetAsPacket(packet, length)) {
      std::string written(reinterpret_cast<char *>(packet), length);
      delete[] packet;
      M b;
      const char *c2 = written.data();
      b.ParseFrom(c2, length);
      // The first rewrite that does not parse stops the test, printing the written text.
      ASSERT_FALSE(b.m_bEmpty) << written;
      EXPECT_EQ(M::eFaultNone, b.m_eFault) << written;
      // Equal field texts show that writing and parsing again lost nothing.
      EXPECT_EQ(Fields(a), Fields(b)) << written;
      ++roundTrips;
    }
    TSummary ours = Ours(text);
    TSummary theirs = Theirs(text);
    if (!ours.parsed || !theirs.parsed)
      continue;
    ++both;
    // On a disagreement the separate checks below name the fields that differ.
    bool agree = ours.method == theirs.method && ours.callId == theirs.callId && ours.cseq == theirs.cseq &&
                 ours.cseqMethod == theirs.cseqMethod && ours.branch == theirs.branch;
    if (agree)
      continue;
    EXPECT_EQ(theirs.method, ours.method);
    EXPECT_EQ(theirs.callId, ours.callId);
    EXPECT_EQ(theirs.cseq, ours.cseq);
    EXPECT_EQ(theirs.cseqMethod, ours.cseqMethod);
    EXPECT_EQ(theirs.branch, ours.branch);
  }
  printf("compared %d, round trips %d\n", both, roundTrips);
  // Both counts must pass 1500, so the mutations cannot leave too few messages to check.
  EXPECT_GT(both, 1500);
  EXPECT_GT(roundTrips, 1500);
}

} // namespace

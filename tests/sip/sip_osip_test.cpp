// A second opinion: libosip2 parses the same messages (the RFC 4475 corpus and
// what our writer produces), and for every message both parsers accept, the
// Call-ID, CSeq, method or status and top-Via branch must agree.
#include "sip/sipmessage.h"

#include <osipparser2/osip_parser.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void QuietTrace(const char *, int, osip_trace_level_t, const char *, va_list) {}

typedef CQorSIPMessage M;

std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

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
  s.method = m.m_bRequest ? Str(m.m_eMethod == M::eUnknownMethod ? m.m_cMethod : QorMethodAsString(m.m_eMethod))
                          : std::to_string(m.m_dwStatusCode);
  s.callId = Str(m.m_cCallID);
  s.cseq = m.m_dwCSeq;
  s.cseqMethod = Str(m.m_eCSeqMethod == M::eUnknownMethod ? m.m_cCSeqMethod : QorMethodAsString(m.m_eCSeqMethod));
  CQorSIPURL via;
  m.GetVia(via);
  s.branch = Str(via.GetParam("branch"));
  return s;
}

TSummary Theirs(const std::string &wire) {
  TSummary s;
  osip_message_t *sip = nullptr;
  if (osip_message_init(&sip) != 0)
    return s;
  std::string copy = wire; // NUL-terminated for the other parser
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
        osip_free(text);
      }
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
  osip_message_free(sip);
  return s;
}

std::vector<std::pair<std::string, std::string>> Corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string dir = std::string(FENWA_TEST_DATA) + "/rfc4475";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".dat")
      continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    out.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  closedir(d);
  return out;
}

class SipSecondOpinion : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    parser_init();
    osip_trace_initialize_func(TRACE_LEVEL0, QuietTrace);
  }
};

TEST_F(SipSecondOpinion, BothParsersAgreeOnTheCorpus) {
  auto corpus = Corpus();
  ASSERT_EQ(49u, corpus.size());
  // Our writer's version of each message we parse joins the corpus.
  size_t torture = corpus.size();
  for (size_t i = 0; i < torture; ++i) {
    M m;
    const char *cursor = corpus[i].second.data();
    m.ParseFrom(cursor, static_cast<DWORD>(corpus[i].second.size()));
    BYTE *packet = nullptr;
    DWORD length = 0;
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
    if (!ours.parsed || !theirs.parsed)
      continue;
    ++compared;
    EXPECT_EQ(theirs.method, ours.method);
    EXPECT_EQ(theirs.callId, ours.callId);
    EXPECT_EQ(theirs.cseq, ours.cseq);
    EXPECT_EQ(theirs.cseqMethod, ours.cseqMethod);
    EXPECT_EQ(theirs.branch, ours.branch);
  }
  EXPECT_GT(compared, 40);
}

} // namespace

// The RFC 4475 torture messages, each parsed from an exact-size heap buffer
// (no terminator after the last byte, so a scan past the datagram shows up
// under AddressSanitizer). Expected values are read off the RFC's messages.
#include "sip/message/sipmessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef CQorSIPMessage M;

// The file is read in binary mode so that CR, LF and NUL bytes arrive unchanged. A missing file
// gives an empty vector, which the table test rejects and Parse does not check.
std::vector<char> LoadMessage(const std::string &name) {
  std::ifstream in(std::string(FENWA_TEST_DATA) + "/rfc4475/" + name + ".dat", std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses from a heap block of exactly the message's size.
void ParseExact(const std::vector<char> &bytes, M &message) {
  // The copy has no spare byte after the message, so any read at index size() falls outside the
  // heap block. unique_ptr frees the block when ParseExact returns.
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  memcpy(exact.get(), bytes.data(), bytes.size());
  const char *cursor = exact.get();
  // The length bounds the parse; the cursor is a local copy, so the caller never sees where
  // parsing stopped.
  message.ParseFrom(cursor, static_cast<DWORD>(bytes.size()));
}

// Length-bounded copy, so escaped or embedded NULs stay in the compared text.
std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// Returns the branch parameter of the Via that GetVia fills in, as a std::string for EXPECT_EQ.
std::string TopBranch(const M &m) {
  CQorSIPURL via;
  m.GetVia(via);
  return Str(via.GetParam("branch"));
}

// One row per message file. When parses is false, m_bEmpty must be set and nothing else is
// checked. A null string field skips its check, and body -1 skips the length check. An empty tag
// string requires the header to exist with no tag. status is checked only when method is null,
// meaning a response. cseq is checked only when cseqMethod is set. vias is always checked.
struct TTorture {
  const char *file;
  bool parses;
  M::EParseFault fault;
  const char *method; // request method as written, or null for a response
  DWORD status;
  const char *callId; // null: not checked
  DWORD cseq;
  const char *cseqMethod;
  int vias;
  const char *topBranch;
  const char *fromTag;
  const char *toTag;
  int body; // -1: not checked
};

// A malformed message can still parse with a fault recorded, and its row then gives what the
// parser recovered. For example, scalar02 expects CSeq 0xFFFFFFFF with method text "UNKNOWN", yet
// the method name is not compared for that value. multi01 has a null cseqMethod, so its CSeq 0 is
// never checked. mcl01 has body -1, so its length is not checked.
const TTorture kTorture[] = {
    // valid
    {"wsinv", true, M::eFaultNone, "INVITE", 0, "wsinv.ndaksdj@192.0.2.1", 9, "INVITE", 3, "390skdjuw", "98asjd8",
     "1918181833n", 150},
    // The quoted NUL in the To display name cannot be held in a text: it is
    // refused like a bare NUL (RFC 4475 3.1.1.3 calls the message valid).
    {"intmeth", true, M::eFaultHeaderSyntax, "!interesting-Method0123456789_*+`.%indeed'~", 0,
     "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{", 139122385, "!interesting-Method0123456789_*+`.%indeed'~", 1,
     "z9hG4bK-.!%66*_+`'~", "_token~1'+`*%!-.", "", 0},
    {"esc01", true, M::eFaultNone, "INVITE", 0, "esc01.239409asdfakjkn23onasd0-3234", 234234, "INVITE", 1,
     "z9hG4bKkdjuw", "938", "", 150},
    {"escnull", true, M::eFaultNone, "REGISTER", 0, "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", 14398234,
     "REGISTER", 1, "z9hG4bKkdjuw", "839923423", "", 0},
    {"esc02", true, M::eFaultNone, "RE%47IST%45R", 0, "esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf", 29344,
     "RE%47IST%45R", 1, "z9hG4bK209%fzsnel234", "f232jadfj23", "", 0},
    {"lwsdisp", true, M::eFaultNone, "OPTIONS", 0, "lwsdisp.1234abcd@funky.example.com", 60, "OPTIONS", 1,
     "z9hG4bKkdjuw", "323", "", 0},
    {"longreq", true, M::eFaultNone, "INVITE", 0, nullptr, 3882340, "INVITE", 34, "", nullptr, nullptr, 150},
    {"dblreq", true, M::eFaultNone, "REGISTER", 0, "dblreq.0ha0isndaksdj99sdfafnl3lk233412", 8, "REGISTER", 1,
     "z9hG4bKkdjuw23492", "43251j3j324", "", 0},
    {"semiuri", true, M::eFaultNone, "OPTIONS", 0, "semiuri.0ha0isndaksdj", 8, "OPTIONS", 1, "z9hG4bKkdjuw",
     "33242", "", 0},
    {"transports", true, M::eFaultNone, "OPTIONS", 0, "transports.kijh4akdnaqjkwendsasfdj", 60, "OPTIONS", 5,
     "z9hG4bKkdjuw", "323", "", 0},
    {"mpart01", true, M::eFaultNone, "MESSAGE", 0, "3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..", 1, "MESSAGE", 1,
     "z9hG4bK-d87543-4dade06d0bdb11ee-1--d87543-", "2fb0dcc9", "", 553},
    {"unreason", true, M::eFaultNone, nullptr, 200, "unreason.1234ksdfak3j2erwedfsASdf", 35, "INVITE", 1,
     "z9hG4bK1324923", "11141343", "2229", 154},
    {"noreason", true, M::eFaultNone, nullptr, 100, "noreason.asndj203insdf99223ndf", 35, "INVITE", 1,
     "z9hG4bK2398ndaoe", "39ansfi3", "902jndnke3", 0},
    {"inv2543", true, M::eFaultNone, "INVITE", 0, "inv2543.1717@ift.client.example.com", 56, "INVITE", 1, "", "",
     "", 105},
    // malformed
    {"badinv01", true, M::eFaultHeaderSyntax, "INVITE", 0, nullptr, 8, "INVITE", 0, "", "134161461246", "", 152},
    {"clerr", true, M::eFaultContentLength, "INVITE", 0, nullptr, 8, "INVITE", 1, "z9hG4bK-39234-23523",
     "93942939o2", "", 0},
    {"ncl", true, M::eFaultContentLength, "INVITE", 0, nullptr, 0, "INVITE", 1, "z9hG4bKkdjuw", "32394234", "", 0},
    {"scalar02", true, M::eFaultHeaderSyntax, "REGISTER", 0, nullptr, 0xFFFFFFFFu, "UNKNOWN", 1,
     "z9hG4bK342sdfoi3", "239232jh3", "", 0},
    {"scalarlg", true, M::eFaultHeaderSyntax, nullptr, 503, nullptr, 0xFFFFFFFFu, "UNKNOWN", 1,
     "z9hG4bKzzxdiwo34sw", "2easdjfejw", "", 0},
    {"quotbal", true, M::eFaultHeaderSyntax, "INVITE", 0, nullptr, 8, "INVITE", 1, "z9hG4bKkdjuw39234", "93334", "",
     152},
    {"ltgtruri", false, M::eFaultNone, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, -1},
    {"lwsruri", false, M::eFaultNone, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, -1},
    {"lwsstart", false, M::eFaultNone, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, -1},
    {"trws", false, M::eFaultNone, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, -1},
    {"escruri", true, M::eFaultRequestURI, "INVITE", 0, nullptr, 149209342, "INVITE", 1, "z9hG4bKkdjuw", "341518",
     "", 150},
    {"baddate", true, M::eFaultNone, "INVITE", 0, nullptr, 1392934, "INVITE", 1, "z9hG4bKkdjuw", "2234923", "", 150},
    {"regbadct", true, M::eFaultNone, "REGISTER", 0, nullptr, 1, "REGISTER", 1, "z9hG4bKkdjuw", "998332", "", 0},
    {"badaspec", true, M::eFaultNone, "OPTIONS", 0, nullptr, 3923239, "OPTIONS", 1, "z9hG4bKkdju43234", "433423", "",
     0},
    {"baddn", true, M::eFaultHeaderSyntax, "OPTIONS", 0, nullptr, 3923239, "OPTIONS", 1, "z9hG4bKkdjuw", nullptr,
     nullptr, 0},
    {"badvers", true, M::eFaultVersion, "OPTIONS", 0, nullptr, 1, "OPTIONS", 1, "z9hG4bKkdjuw", "qweoiqpe", "", 0},
    {"mismatch01", true, M::eFaultCSeqMethod, "OPTIONS", 0, nullptr, 8, "INVITE", 1, "z9hG4bKkdjuw", "34525", "", 0},
    {"mismatch02", true, M::eFaultCSeqMethod, "NEWMETHOD", 0, nullptr, 8, "INVITE", 1, "z9hG4bKkdjuw", "34525", "",
     138},
    {"bigcode", false, M::eFaultNone, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, -1},
    // semantic
    {"badbranch", true, M::eFaultNone, "OPTIONS", 0, nullptr, 8, "OPTIONS", 1, "z9hG4bK", "33242", "", 0},
    {"insuf", true, M::eFaultMissingHeader, "INVITE", 0, "", 193942, "INVITE", 1, "z9hG4bKkdj.insuf", nullptr,
     nullptr, 152},
    {"unkscm", true, M::eFaultURIScheme, "OPTIONS", 0, nullptr, 3923423, "OPTIONS", 1, "z9hG4bKkdjuw39234", "384", "",
     0},
    {"novelsc", true, M::eFaultURIScheme, "OPTIONS", 0, nullptr, 3923423, "OPTIONS", 1, "z9hG4bKkdjuw39234", "384",
     "", 0},
    {"unksm2", true, M::eFaultNone, "REGISTER", 0, nullptr, 234902, "REGISTER", 1, "z9hG4bKkdjuw", nullptr, nullptr,
     0},
    {"bext01", true, M::eFaultNone, "OPTIONS", 0, nullptr, 8, "OPTIONS", 1, "z9hG4bKkdjuw", "242etr", "", 0},
    {"invut", true, M::eFaultNone, "INVITE", 0, nullptr, 235448, "INVITE", 1, "z9hG4bKkdjuw", "8392034", "", 40},
    {"regaut01", true, M::eFaultNone, "REGISTER", 0, nullptr, 9338, "REGISTER", 1, "z9hG4bKkdjuw", "87321hj23128", "",
     0},
    {"multi01", true, M::eFaultDuplicateHeader, "INVITE", 0, nullptr, 0, nullptr, 1, "z9hG4bKkdjuw", nullptr, nullptr,
     154},
    {"mcl01", true, M::eFaultDuplicateHeader, "OPTIONS", 0, nullptr, 15932, "OPTIONS", 1, "z9hG4bK293423", "3923942",
     "", -1},
    {"bcast", true, M::eFaultNone, nullptr, 200, nullptr, 35, "INVITE", 2, "z9hG4bK1324923", "11141343", "2229", 154},
    {"zeromf", true, M::eFaultNone, "OPTIONS", 0, nullptr, 39234321, "OPTIONS", 1, "z9hG4bKkdjuw2349i", "3ghsd41", "",
     0},
    {"cparam01", true, M::eFaultNone, "REGISTER", 0, nullptr, 2, "REGISTER", 1, "z9hG4bKkdjuw", "DkfVgjkrtMwaerKKpe",
     "", 0},
    {"cparam02", true, M::eFaultNone, "REGISTER", 0, nullptr, 3, "REGISTER", 1, "z9hG4bKkdjuw", "838293", "", 0},
    {"regescrt", true, M::eFaultNone, "REGISTER", 0, nullptr, 14398234, "REGISTER", 1, "z9hG4bKkdjuw", "8", "", 0},
    {"sdp01", true, M::eFaultNone, "INVITE", 0, nullptr, 8, "INVITE", 1, "z9hG4bKkdjuw", "234", "", 150},
};

// SCOPED_TRACE tags each failure with the file name. An ASSERT ends the whole loop at the first
// missing file or wrong parse outcome, while each EXPECT lets the remaining rows run.
TEST(SipTorture, EveryMessageGivesItsOutcome) {
  for (const TTorture &t : kTorture) {
    SCOPED_TRACE(t.file);
    std::vector<char> bytes = LoadMessage(t.file);
    ASSERT_FALSE(bytes.empty());
    M m;
    ParseExact(bytes, m);
    // A row marked as not parsing expects m_bEmpty to be true; one that parses expects it to be
    // false.
    ASSERT_EQ(!t.parses, m.m_bEmpty);
    if (!t.parses)
      continue;
    EXPECT_EQ(t.fault, m.m_eFault);
    if (t.method) {
      EXPECT_TRUE(m.m_bRequest);
      // For an unknown method the raw text m_cMethod is compared. Otherwise the canonical name is
      // compared, so esc02 must keep "RE%47IST%45R" exactly as written.
      CVsString name = m.m_eMethod == M::eUnknownMethod ? m.m_cMethod : QorMethodAsString(m.m_eMethod);
      EXPECT_EQ(t.method, Str(name));
    } else {
      EXPECT_FALSE(m.m_bRequest);
      EXPECT_EQ(t.status, m.m_dwStatusCode);
    }
    if (t.callId) {
      EXPECT_EQ(t.callId, Str(m.m_cCallID));
    }
    if (t.cseqMethod) {
      EXPECT_EQ(t.cseq, m.m_dwCSeq);
      // The 0xFFFFFFFF rows only check the number, since the CSeq method text is not compared for
      // them.
      if (m.m_dwCSeq != 0xFFFFFFFFu) {
        CVsString name = m.m_eCSeqMethod == M::eUnknownMethod ? m.m_cCSeqMethod : QorMethodAsString(m.m_eCSeqMethod);
        EXPECT_EQ(t.cseqMethod, Str(name));
      }
    }
    // The Via count is checked on every parsed row, including the zero expected for badinv01.
    EXPECT_EQ(static_cast<uint32_t>(t.vias), m.m_listVias.GetCount());
    if (t.topBranch) {
      EXPECT_EQ(t.topBranch, TopBranch(m));
    }
    if (t.fromTag) {
      ASSERT_NE(nullptr, m.m_pFrom);
      EXPECT_EQ(t.fromTag, Str(m.m_pFrom->m_cTag));
    }
    // For header-syntax faults the To may have been refused and left null (intmeth), so its tag is
    // skipped there.
    if (t.toTag && t.fault != M::eFaultHeaderSyntax) {
      ASSERT_NE(nullptr, m.m_pTo);
      EXPECT_EQ(t.toTag, Str(m.m_pTo->m_cTag));
    }
    if (t.body >= 0) {
      // m_dwBodyLength must equal the expected byte count of the body.
      EXPECT_EQ(static_cast<DWORD>(t.body), m.m_dwBodyLength);
    }
  }
}

// Returns the parsed message by value. Callers rely on their own m_bEmpty checks, since a missing
// file is not detected here.
M Parse(const char *file) {
  M m;
  ParseExact(LoadMessage(file), m);
  return m;
}

TEST(SipTorture, WhitespaceEverywhereStillGivesTheFields) {
  M m = Parse("wsinv");
  ASSERT_FALSE(m.m_bEmpty);
  ASSERT_TRUE(m.m_pFrom && m.m_pTo);
  // The display name keeps its backslash escape as written, so the From name ends with a backslash
  // followed by a quote.
  EXPECT_EQ("J Rosenberg \\\"", Str(m.m_pFrom->m_cDisplayName));
  EXPECT_EQ("sip:jdrosen@example.com", Str(m.m_pFrom->m_url.Print()));
  EXPECT_EQ("sip:vivekg@chair-dnrc.example.com", Str(m.m_pTo->m_url.Print()));
  EXPECT_TRUE(m.m_bMaxForwards);
  EXPECT_EQ(68u, m.m_dwMaxForwards);
  ASSERT_EQ(1u, m.m_listContacts.GetCount());
  const CQorContact *c = m.m_listContacts.GetHead();
  EXPECT_EQ("Quoted string \"\"", Str(c->m_cDisplayName));
  // q=0.33 is converted to a double on the contact.
  EXPECT_DOUBLE_EQ(0.33, c->m_dQ);
  ASSERT_EQ(1u, m.m_listRoutes.GetCount());
  // The Route URI prints its parameters in source order, unknown ones included, with and without
  // values.
  EXPECT_EQ("sip:services.example.com;lr;unknownwith=value;unknown-no-value",
            Str(m.m_listRoutes.GetHead()->m_url.Print()));
  // The three Vias: sent-by and transport survive the whitespace.
  const char *hosts[] = {"192.0.2.2", "spindle.example.com", "192.168.255.111"};
  // The arrays hold three entries and the loop indexes them by position, relying on the count of
  // three that the table test checks.
  const char *transports[] = {"UDP", "TCP", "UDP"};
  const char *branches[] = {"390skdjuw", "z9hG4bK9ikj8", "z9hG4bK30239"};
  int i = 0;
  for (TVsStrick_VS_POS pos = m.m_listVias.GetHeadPosition(); pos; ++i) {
    const CQorSIPURL &via = m.m_listVias.GetNext(pos);
    EXPECT_EQ(hosts[i], Str(via.m_cHost));
    EXPECT_EQ(transports[i], Str(via.GetParam("transport")));
    EXPECT_EQ(branches[i], Str(via.GetParam("branch")));
  }
  EXPECT_TRUE(m.m_bContentSDP);
}

TEST(SipTorture, EscapesKeepTheirMeaning) {
  M m = Parse("esc01");
  ASSERT_FALSE(m.m_bEmpty);
  // The Request-URI user holds a complete sips URI after unescaping, and the host is the part
  // after the last @.
  EXPECT_EQ("sips:user@example.com", Str(m.m_urlRequest.m_cUser));
  EXPECT_EQ("example.net", Str(m.m_urlRequest.m_cHost));
  ASSERT_TRUE(m.m_pTo && m.m_pFrom);
  EXPECT_EQ("user", Str(m.m_pTo->m_url.m_cUser));
  EXPECT_EQ("I have spaces", Str(m.m_pFrom->m_url.m_cUser));
  ASSERT_EQ(1u, m.m_listContacts.GetCount());
  const CQorSIPURL &contact = m.m_listContacts.GetHead()->m_url;
  EXPECT_EQ("caller", Str(contact.m_cUser));
  EXPECT_TRUE(contact.HasParam("lr", true));
  // Unescaping happens once: %25%34%31 is "%41", not "A".
  EXPECT_EQ("value%41", Str(contact.GetParam("name")));
  // Print escapes the % again as %25, so the stored "value%41" is written as "value%2541".
  EXPECT_EQ("sip:caller@host5.example.net;lr;name=value%2541", Str(contact.Print()));

  M e = Parse("esc02");
  ASSERT_FALSE(e.m_bEmpty);
  EXPECT_EQ(M::eUnknownMethod, e.m_eMethod); // never REGISTER
  ASSERT_TRUE(e.m_pTo);
  EXPECT_EQ("%Z%45", Str(e.m_pTo->m_cDisplayName));
  EXPECT_EQ(2u, e.m_listContacts.GetCount()); // C%6Fntact is another header
}

TEST(SipTorture, EscapedNulKeepsTheUserWhole) {
  M m = Parse("escnull");
  ASSERT_FALSE(m.m_bEmpty);
  ASSERT_TRUE(m.m_pTo);
  // %00 stays escaped when printed rather than becoming a byte that would end the user part.
  EXPECT_EQ("sip:null-%00-null@example.com", Str(m.m_pTo->m_url.Print()));
  ASSERT_EQ(2u, m.m_listContacts.GetCount());
  const CQorContact *first = m.m_listContacts.GetHead();
  const CQorContact *second = m.m_listContacts.GetTail();
  // The two users differ only in their count of %00, so they stay distinct only if NUL is not
  // treated as the end of the text.
  EXPECT_NE(Str(first->m_url.m_cUser), Str(second->m_url.m_cUser));
  EXPECT_EQ("sip:%00@host5.example.com", Str(first->m_url.Print()));
  EXPECT_EQ("sip:%00%00@host5.example.com", Str(second->m_url.Print()));
}

TEST(SipTorture, UserPartWithSemicolonsAndOddCharacters) {
  M s = Parse("semiuri");
  ASSERT_FALSE(s.m_bEmpty);
  // Semicolons before the @ belong to the user part, not to URI parameters.
  EXPECT_EQ("user;par=u@example.net", Str(s.m_urlRequest.m_cUser));
  EXPECT_EQ("example.com", Str(s.m_urlRequest.m_cHost));
  EXPECT_TRUE(s.m_bAcceptsSDP); // named in the folded Accept list

  M i = Parse("intmeth");
  ASSERT_FALSE(i.m_bEmpty);
  EXPECT_EQ("1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*", Str(i.m_urlRequest.m_cUser));
  // The text between the user's colon and the @ is kept as the password, with all of its odd
  // characters.
  EXPECT_EQ("&it+has=1,weird!*pas$wo~d_too.(doesn't-it)", Str(i.m_urlRequest.m_cPassword));
  EXPECT_EQ("example.com", Str(i.m_urlRequest.m_cHost));
  // The NUL of the quoted pair cannot be held: the To is refused with a fault,
  // as a bare NUL in a display name is.
  EXPECT_EQ(nullptr, i.m_pTo);
  EXPECT_EQ(M::eFaultHeaderSyntax, i.m_eFault);
}

TEST(SipTorture, WhatTheEngineAnswersFrom) {
  M v = Parse("badvers");
  // The unsupported version is kept as text for the reply.
  EXPECT_EQ("SIP/7.0", Str(v.m_cVersion));
  M u = Parse("unkscm");
  // With an unknown scheme the parsed URL stays empty, and the Request-URI survives only as raw
  // text.
  EXPECT_TRUE(u.m_urlRequest.IsEmpty());
  EXPECT_EQ("nobodyKnowsThisScheme:totallyopaquecontent", Str(u.m_cRequestURI));
  M b = Parse("bext01");
  // The Require list is kept verbatim, both tokens in one string.
  EXPECT_EQ("nothingSupportsThis, nothingSupportsThisEither", Str(b.m_cRequire));
  M t = Parse("invut");
  EXPECT_FALSE(t.m_bContentSDP);
  // An unknown content type clears the SDP flag but keeps the type text.
  EXPECT_EQ("application/unknownformat", Str(t.m_cContentType));
  M a = Parse("sdp01");
  EXPECT_FALSE(a.m_bAcceptsSDP);
  // The expected reason comes from the file's first line, not a literal. It is the text after the
  // 12 characters of "SIP/2.0 200 " up to the first CRLF.
  std::vector<char> raw = LoadMessage("unreason");
  std::string text(raw.begin(), raw.end());
  std::string firstLine = text.substr(0, text.find("\r\n"));
  M r = Parse("unreason");
  EXPECT_EQ(firstLine.substr(strlen("SIP/2.0 200 ")), Str(r.m_cReason)); // kept as received
  M n = Parse("noreason");
  // A status line with no reason phrase gives an empty reason, not a parse failure.
  EXPECT_EQ("", Str(n.m_cReason));
}

TEST(SipTorture, ContactParametersBelongWhereTheBracketsSay) {
  M bare = Parse("cparam01");
  ASSERT_EQ(1u, bare.m_listContacts.GetCount());
  // Without angle brackets, parameters after the URI belong to the contact, not the URL. With
  // brackets (cparam02), a parameter inside them belongs to the URL.
  EXPECT_FALSE(bare.m_listContacts.GetHead()->m_url.HasParam("unknownparam", true));
  EXPECT_EQ("sip:+19725552222@gw1.example.net", Str(bare.m_listContacts.GetHead()->m_url.Print()));
  M bracketed = Parse("cparam02");
  ASSERT_EQ(1u, bracketed.m_listContacts.GetCount());
  EXPECT_TRUE(bracketed.m_listContacts.GetHead()->m_url.HasParam("unknownparam", true));
  M escaped = Parse("regescrt");
  ASSERT_EQ(1u, escaped.m_listContacts.GetCount());
  // A header embedded in the contact URI is unescaped when read back with GetHeader.
  EXPECT_EQ("<sip:sip.example.com>", Str(escaped.m_listContacts.GetHead()->m_url.GetHeader("Route")));
}

TEST(SipTorture, BinaryBodyIsFramedByContentLength) {
  std::vector<char> bytes = LoadMessage("mpart01");
  M m;
  ParseExact(bytes, m);
  ASSERT_FALSE(m.m_bEmpty);
  const BYTE *body = nullptr;
  DWORD length = 0;
  m.GetMessageBodyAsBlob(body, length);
  // GetMessageBodyAsBlob reports the body as a pointer and length, not as a NUL-terminated text.
  ASSERT_EQ(553u, length);
  // The body must equal the file's last 553 bytes, so the message must end exactly where its
  // Content-Length says. memcmp is used because the body holds NULs.
  EXPECT_EQ(0, memcmp(body, bytes.data() + bytes.size() - 553, 553)); // NULs and bare CR/LF included
}

TEST(SipTorture, TrailingDatagramBytesAreNotARequest) {
  M m = Parse("dblreq");
  ASSERT_FALSE(m.m_bEmpty);
  EXPECT_EQ(M::eRegister, m.m_eMethod);
  // Both the body length and the body text stay zero even though more bytes follow the first
  // message in the datagram.
  EXPECT_EQ(0u, m.m_dwBodyLength);
  EXPECT_EQ(0, m.m_cBody.GetLength());
}

} // namespace

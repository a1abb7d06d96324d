// The message model, the parser and the writer.
#include "sip/message/sipmessage.h"
#include "sip/message/siptext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The one-letter alias keeps the many message constructions and enum references short; it names
// the same type as CQorSIPMessage, which the tests after the namespace spell out.
typedef CQorSIPMessage M;

// The string is built from the pointer and GetLength rather than from a terminator, so embedded
// NUL bytes in parsed values and bodies survive into the comparison.
std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// Parses text from an exact-size heap copy (nothing readable after it).
void ParseText(const std::string &text, M &m) {
  // The copy is exactly the text's size, so the trailing NUL that std::string keeps after its data
  // is not readable past the input; a memory checker then flags any read beyond the given length.
  // Empty text still gets a one-byte allocation, but the length handed to the parser is zero, so
  // that byte is never input.
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  memcpy(exact.get(), text.data(), text.size());
  // The parser gets a separate pointer variable rather than the buffer's own pointer; its result
  // is not checked here, so callers judge the parse by m_bEmpty and m_eFault.
  const char *cursor = exact.get();
  // The length comes from the std::string, not from a terminator, so NUL bytes inside the text are
  // parsed as ordinary bytes.
  m.ParseFrom(cursor, static_cast<DWORD>(text.size()));
}

// Serialises the message and returns the literal marker "<refused>" when GetAsPacket declines,
// which is why tests compare whole outputs against that marker.
std::string Write(const M &m) {
  BYTE *packet = nullptr;
  DWORD length = 0;
  // Nothing is freed on this path; only a successful GetAsPacket hands back a buffer.
  if (!m.GetAsPacket(packet, length))
    return "<refused>";
  // The returned length excludes the terminator, so the copied text holds exactly the packet's
  // bytes, NULs in a body included.
  std::string s(reinterpret_cast<char *>(packet), length);
  // The writer is expected to place a NUL right after the reported length, so the buffer is at
  // least length plus one bytes and reading this byte stays inside it.
  EXPECT_EQ(0, packet[length]);
  // The packet buffer comes from the writer as an array allocation and is released with the
  // matching array delete.
  delete[] packet;
  return s;
}


// ---------------------------------------------------------------------------
// Model

TEST(SipMessageModel, StatusPhrasesAndClasses) {
  // Phrases of RFC 3261 section 21 where the code's meaning depends on it.
  EXPECT_EQ("Request-URI Too Long", Str(QorGetStatusCodeMessage(414)));
  // 183 keeps its own phrase, so a provisional code with a meaning of its own is not reported by
  // its class.
  EXPECT_EQ("Session Progress", Str(QorGetStatusCodeMessage(183)));
  // 412 has no phrase of its own: the lookup gives an empty string, and the writer later falls
  // back to the class phrase for it.
  EXPECT_EQ("", Str(QorGetStatusCodeMessage(412)));
  // Every final code the phone itself answers with carries its own phrase, not
  // its class's "Unknown error" (a peer shows the phrase to its user).
  struct {
    // Status code the phone sends in a final answer; each row pairs it with the exact phrase the
    // lookup must return.
    DWORD code;
    // Expected phrase, compared byte for byte, including its capitalisation.
    const char *phrase;
  } sent[] = {{405, "Method Not Allowed"}, {415, "Unsupported media"}, {420, "Bad extension"},
              {480, "Temporarily not available"}, {481, "Call leg/transaction does not exist"}, {486, "Busy"},
              {487, "Request Terminated"}, {488, "Not Acceptable Here"}, {489, "Bad Event"},
              {491, "Request Pending"}, {501, "Not implemented"}, {503, "Service unavailable"},
              {603, "Service declined"}};
  // Every listed code must map to its own phrase; the code is streamed into the failure message so
  // the failing row can be found.
  for (const auto &c : sent)
    EXPECT_EQ(c.phrase, Str(QorGetStatusCodeMessage(c.code))) << c.code;
  // Each row pairs a code with what QorMapStatusCode should return: a known code maps to itself,
  // an unknown code in 100 to 699 maps to its class's 99 value, anything else maps to 0. For
  // example, 412 becomes 499, 201 becomes 299, 607 becomes 699, and 735 and 99 both become 0.
  struct {
    DWORD code, mapped;
  } classes[] = {{202, 202}, {412, 499}, {201, 299}, {607, 699}, {735, 0}, {99, 0}, {183, 183}, {299, 299}};
  // SCOPED_TRACE puts the code into any failure report from this row.
  for (const auto &c : classes) {
    SCOPED_TRACE(c.code);
    // 202, 183 and 299 come back unchanged, so the class value x99 is itself a valid result and no
    // double mapping occurs.
    EXPECT_EQ(c.mapped, QorMapStatusCode(c.code));
  }
  // An unsigned literal selects the response constructor, giving a response whose status 412 is
  // stored as given but reported through GetResponseStatusCode as the mapped 499.
  M r(412u);
  // A message built from a status code is a response, not a request.
  EXPECT_FALSE(r.m_bRequest);
  // The constructor stores no reason phrase for 412; the phrase is chosen only when the message is
  // written.
  EXPECT_EQ("", Str(r.m_cReason));
  // GetResponseStatusCode reports the mapped class value, not the raw 412 passed to the
  // constructor.
  EXPECT_EQ(499u, r.GetResponseStatusCode());
  // Method names are looked up by index: 0 is the unknown method and 13 the last name in the
  // table.
  EXPECT_EQ("UNKNOWN", Str(QorMethodAsString(0)));
  EXPECT_EQ("INCALL", Str(QorMethodAsString(13)));
  // One past the table, index 14, gives an empty string rather than a name.
  EXPECT_EQ("", Str(QorMethodAsString(14)));
}

// Checks the defaults of a default-constructed message and how its list setters accumulate
// entries.
TEST(SipMessageModel, FreshMessageAndLists) {
  M m;
  // 0xFFFFFFFF stands for "no CSeq yet"; the parser never accepts it as input, as the CSeq rows
  // further down check.
  EXPECT_EQ(0xFFFFFFFFu, m.m_dwCSeq);
  // A fresh message accepts SDP by default.
  EXPECT_TRUE(m.m_bAcceptsSDP);
  // A default-constructed message is not marked empty; only a failed parse sets m_bEmpty.
  EXPECT_FALSE(m.m_bEmpty);

  // A one-entry route list, handed to SetRoutes twice.
  CQorContactValueList one;
  CQorContact route;
  route.m_url = CVsString("sip:proxy.example.com;lr");
  one.AddTail(route);
  // SetRoutes appends to the message's routes rather than replacing them: two calls with one entry
  // each leave two routes.
  m.SetRoutes(one);
  m.SetRoutes(one);
  EXPECT_EQ(2u, m.m_listRoutes.GetCount());

  // Three contacts: 3600 and 1800 carry an expires value, while 0 is stored with m_bExpires false,
  // so it counts as "none given" rather than as zero seconds.
  const DWORD expires[] = {3600, 0, 1800};
  for (DWORD e : expires) {
    CQorContact c;
    c.m_url = CVsString("sip:a@h");
    // Only a nonzero value marks the expires as present, which is what keeps the middle contact
    // out of the minimum.
    c.m_bExpires = e != 0;
    c.m_dwExpires = e;
    m.AddContact(c);
  }
  // Seeded with 7 so the test can see GetLeastContactExpires overwrite it on both the found and
  // the not-found path.
  DWORD least = 7;
  // The least expires over contacts that give one is 1800; the contact without one does not pull
  // it to 0.
  EXPECT_TRUE(m.GetLeastContactExpires(least));
  EXPECT_EQ(1800u, least);
  // A message whose only contact has no expires.
  M none;
  // The contact is built straight from a URL, which leaves its expires unset.
  none.AddContact(CQorSIPURL(CVsString("sip:a@h")));
  // With no contact giving expires, the call returns false and resets the out value to 0 rather
  // than leaving the 7.
  EXPECT_FALSE(none.GetLeastContactExpires(least));
  EXPECT_EQ(0u, least);
}

// Copy construction must deep-copy the body and the From, and MakeThreadUnique must give the copy
// its own string buffers.
TEST(SipMessageModel, CopiesOwnTheirData) {
  // Request constructor: a method enum and a request URI.
  M m(M::eMessage, CQorSIPURL(CVsString("sip:bob@h1")));
  // A method name the enum does not know, so the copy has to carry the text itself.
  m.m_cMethod = "NEWMETHOD";
  // The body holds NUL bytes, so its length must come from the size given here, not from a
  // terminator.
  const BYTE body[] = {1, 0, 2, 0};
  m.SetMessageBody(body, sizeof body);
  CQorContact from;
  from.m_url = CVsString("sip:a@h");
  m.SetFrom(from);
  M copy(m);
  // The copy must hold a body of its own.
  ASSERT_NE(nullptr, copy.m_pbyBody);
  // The copy's body pointer differs from the original's, so freeing one does not free the other.
  EXPECT_NE(m.m_pbyBody, copy.m_pbyBody);
  // All four bytes are copied, NULs included.
  EXPECT_EQ(4u, copy.m_dwBodyLength);
  EXPECT_EQ(0, memcmp(body, copy.m_pbyBody, 4));
  // The From header is a separate heap object in the copy.
  EXPECT_NE(m.m_pFrom, copy.m_pFrom);
  // After MakeThreadUnique the copy's method text lives in its own buffer.
  copy.MakeThreadUnique();
  // The buffers are compared by address: the text is the same, the storage is not.
  EXPECT_NE(static_cast<const char *>(m.m_cMethod), static_cast<const char *>(copy.m_cMethod));
  // The method text itself survives the separation unchanged.
  EXPECT_EQ("NEWMETHOD", Str(copy.m_cMethod));
}

// ---------------------------------------------------------------------------
// Parser

const char kHeaders[] = "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport\r\n"
                        "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n";

// Each row is one start line with the shared headers: whether it must parse, and for a response
// the status expected. A status of 0 skips the status and reason checks.
TEST(SipParser, StartLines) {
  // Row type for the start-line cases.
  struct {
    // Full datagram text: start line, the shared headers and the ending blank line, unless a row
    // leaves them out.
    std::string text;
    // Whether the parse must succeed (m_bEmpty false).
    bool parses;
    // The status code to check; only the 183 row sets one.
    DWORD status;
  } cases[] = {
      {std::string("OPTIONS sip:b@h SIP/2.0\n") + kHeaders + "\r\n", true, 0},
      {std::string("OPTIONS  sip:b@h SIP/2.0\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("OPTIONS sip:b@h SIP/2.10\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("OPTIONS sip:b@h SIP/2.0  \r\n") + kHeaders + "\r\n", false, 0},
      {std::string("OPTIONS <sip:b@h> SIP/2.0\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("OPTIONS sip:b@h SIP/2.0"), false, 0},
      {std::string("sip/2.0 200 OK\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("SIP/2.0 200\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("SIP/2.0 99 Low\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("SIP/2.0 700 High\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("SIP/2.0 4294967301 Big\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("SIP/2.0 183 Whatever you like\r\n") + kHeaders + "\r\n", true, 183},
      // The scheme in any case (RFC 3261 19.1.4); IPv6 references (RFC 5118 4.1).
      {std::string("OPTIONS SIP:b@h SIP/2.0\r\n") + kHeaders + "\r\n", true, 0},
      {std::string("OPTIONS sip:b@[2001:db8::10] SIP/2.0\r\n") + kHeaders + "\r\n", true, 0},
      {std::string("OPTIONS sip:[2001:db8::10]:5070 SIP/2.0\r\n") + kHeaders + "\r\n", true, 0},
      {std::string("OPTIONS sip:[2001:db8:::10] SIP/2.0\r\n") + kHeaders + "\r\n", false, 0},
      {std::string("OPTIONS sip:[2001:db8::10 SIP/2.0\r\n") + kHeaders + "\r\n", false, 0},
      {"", false, 0},
  };
  // Rows, in order: a bare LF ending is accepted; a double space, version 2.10, trailing blanks
  // and an angle-bracketed URI are refused; a line with no line end is refused; a lower-case
  // "sip/2.0" and a missing reason phrase are refused; 99 and 700 lie outside the status range;
  // and 4294967301 (2^32 + 5) is refused rather than wrapped to 5. Further rows cover the scheme
  // in any case and bracketed IPv6 hosts, where three colons or a missing ']' are refused, and
  // empty text is refused.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    M m;
    // Parsed from an exact-size copy, so a start line with no line end cannot be read past its
    // last byte.
    ParseText(c.text, m);
    // Success is read only from m_bEmpty.
    EXPECT_EQ(!c.parses, m.m_bEmpty);
    // Only the 183 row sets a status, so the reason phrase is checked only there.
    if (c.parses && c.status) {
      EXPECT_EQ(c.status, m.m_dwStatusCode);
      // The reason phrase is kept whole, blanks and all, up to the line end.
      EXPECT_EQ("Whatever you like", Str(m.m_cReason));
    }
  }
}

// A method outside the table keeps its text both in the request line and in the CSeq, and raises
// no fault.
TEST(SipParser, UnknownMethodsKeepTheirNames) {
  // A PUBLISH request with the headers written out in full.
  M m;
  ParseText("PUBLISH sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
            "Call-ID: c\r\nCSeq: 1 PUBLISH\r\n\r\n",
            m);
  // The unknown method does not make the message empty.
  ASSERT_FALSE(m.m_bEmpty);
  // The enum says "unknown"; the real name is in m_cMethod.
  EXPECT_EQ(M::eUnknownMethod, m.m_eMethod);
  EXPECT_EQ("PUBLISH", Str(m.m_cMethod));
  // The CSeq method is handled the same way: unknown enum, original text kept.
  EXPECT_EQ(M::eUnknownMethod, m.m_eCSeqMethod);
  EXPECT_EQ("PUBLISH", Str(m.m_cCSeqMethod));
  // PUBLISH matches in both places, so no method-mismatch fault is raised.
  EXPECT_EQ(M::eFaultNone, m.m_eFault);
  // kHeaders already carries "CSeq: 1 OPTIONS", so this message has two CSeq headers.
  M n;
  // The second CSeq, naming MESSAGE, comes after the one in kHeaders.
  ParseText(std::string("MESSAGE sip:b@h SIP/2.0\r\n") + kHeaders + "CSeq: 5 MESSAGE\r\n\r\n", n);
  // The later CSeq is the one kept: its method is MESSAGE, not OPTIONS.
  EXPECT_EQ(M::eMessage, n.m_eCSeqMethod);
  // The repeated header is reported as a duplicate fault, while the message still parses.
  EXPECT_EQ(M::eFaultDuplicateHeader, n.m_eFault);
}

// Header values a hostile or unusual peer sends: each row is one message,
// the fault it must give and what must (not) be kept.
TEST(SipParser, HostileAndUnusualValues) {
  // The same four header lines are reused by every row, and each row varies one of them.
  const std::string via = "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n";
  const std::string from = "From: <sip:a@h>;tag=1\r\n";
  const std::string to = "To: <sip:b@h>\r\n";
  // Call-ID and CSeq for an INVITE, so only the varied header can raise a fault.
  const std::string rest = "Call-ID: c1\r\nCSeq: 1 INVITE\r\n";
  // Prefixes the request line and appends the blank line that ends the headers.
  auto invite = [&](const std::string &headers) { return "INVITE sip:b@h SIP/2.0\r\n" + headers + "\r\n"; };
  // A string literal cannot hold a NUL in the middle of a + chain cleanly, so '#' marks where one
  // goes and this lambda swaps it in.
  auto nul = [](std::string s) {
    for (char &c : s)
      if (c == '#')
        c = '\0';
    return s;
  };
  // One case: a label, the datagram, the fault that must result, and an optional check run on the
  // parsed message.
  struct TRow {
    const char *label;
    std::string text;
    // The fault is compared exactly, so a row expecting eFaultNone also proves nothing was
    // flagged.
    M::EParseFault fault;
    // A null check means only the fault is compared.
    std::function<void(const M &)> check;
  } rows[] = {
      // IPv6 references wherever a host stands (RFC 5118 4.1, 4.2, 4.3, 4.5).
      {"ipv6 in From, To, Contact", invite(via + "From: <sip:a@[2001:db8::10]>;tag=1\r\nTo: sip:b@[2001:db8::11]:5070\r\n"
                                           "Contact: <sip:a@[2001:db8::10]:5062>\r\n" + rest),
       M::eFaultNone,
       [](const M &m) {
         // Both From and To must exist before their fields are read.
         ASSERT_TRUE(m.m_pFrom && m.m_pTo);
         // The host keeps its brackets as part of the text.
         EXPECT_EQ("[2001:db8::10]", Str(m.m_pFrom->m_url.m_cHost));
         // A To without angle brackets still splits its port from the bracketed host and prints
         // back the same.
         EXPECT_EQ("sip:b@[2001:db8::11]:5070", Str(m.m_pTo->m_url.Print()));
         // Exactly one Contact was read.
         ASSERT_EQ(1u, m.m_listContacts.GetCount());
         // The port after the bracketed host is stored apart from the host.
         EXPECT_EQ("5062", Str(m.m_listContacts.GetHead()->m_url.m_cPort));
       }},
      {"ipv6 in Via sent-by, received and maddr",
       invite("Via: SIP/2.0/UDP [2001:db8::9:1]:5060;branch=z9hG4bK1;received=[2001:db8::9:255];"
              "maddr=2001:db8::9:1\r\n" + from + to + rest),
       M::eFaultNone,
       [](const M &m) {
         // GetVia copies the top Via into v.
         CQorSIPURL v;
         m.GetVia(v);
         // The bracketed sent-by host is stored with its brackets.
         EXPECT_EQ("[2001:db8::9:1]", Str(v.m_cHost));
         // A bracketed received parameter is accepted and kept as written.
         EXPECT_EQ("[2001:db8::9:255]", Str(v.GetParam("received")));
         // The parameters after the bracketed one are still read.
         EXPECT_EQ("z9hG4bK1", Str(v.GetParam("branch")));
       }},
      {"three colons in a From host (RFC 5118 4.5)", invite(via + "From: <sip:a@[2001:db8:::10]>;tag=1\r\n" + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(nullptr, m.m_pFrom); }},
      {"missing bracket in a Contact", invite(via + from + to + rest + "Contact: <sip:a@[2001:db8::10>, <sip:c@h>\r\n"),
       M::eFaultHeaderSyntax,
       [](const M &m) {
         // Only the malformed entry is dropped; the entry after it in the same header is kept.
         ASSERT_EQ(1u, m.m_listContacts.GetCount());
         // The surviving entry is the second, with user c.
         EXPECT_EQ("c", Str(m.m_listContacts.GetHead()->m_url.m_cUser));
       }},
      {"three colons in a Via host", invite("Via: SIP/2.0/UDP [2001:db8:::1];branch=z9hG4bK1\r\n" + from + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(0u, m.m_listVias.GetCount()); }},
      {"bad received address", invite("Via: SIP/2.0/UDP h;branch=z9hG4bK1;received=[2001:db8:::1]\r\n" + from + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(0u, m.m_listVias.GetCount()); }},
      // Bracketed Via hosts hold an IPv6 address and nothing else.
      {"Via host with spaces and quotes", invite("Via: SIP/2.0/UDP [a b,c\"d;e=f];branch=z9hG4bK1\r\n" + from + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(0u, m.m_listVias.GetCount()); }},
      // A Via names at least one hop; an empty one would vanish in a write and
      // re-parse.
      {"empty Via beside a good one", invite(via + "Via: \r\n" + from + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(1u, m.m_listVias.GetCount()); }},
      {"Via of separators only", invite(via + "Via: , ,\r\n" + from + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(1u, m.m_listVias.GetCount()); }},
      {"Via host with a NUL", invite(nul("Via: SIP/2.0/UDP [2001:db8::#1];branch=z9hG4bK1\r\n") + from + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(0u, m.m_listVias.GetCount()); }},
      // Schemes in any case; other schemes kept as text (RFC 3261 19.1.4, 20.20).
      {"upper-case schemes", invite(via + "From: <SIP:a@h>;tag=1\r\nTo: Sip:b@h\r\nContact: <sIp:c@h>\r\n" + rest),
       M::eFaultNone,
       [](const M &m) {
         // Both From and To must be present after parsing upper-case schemes.
         ASSERT_TRUE(m.m_pFrom && m.m_pTo);
         // A scheme given as "SIP:" is printed back in lower case.
         EXPECT_EQ("sip:a@h", Str(m.m_pFrom->m_url.Print()));
         // A bare To with the scheme "Sip:" is normalised the same way.
         EXPECT_EQ("sip:b@h", Str(m.m_pTo->m_url.Print()));
         // A Contact with the scheme "sIp:" is kept.
         EXPECT_EQ(1u, m.m_listContacts.GetCount());
       }},
      {"From and To of other schemes", invite(via + "From: \"A\" <tel:+1-201-555-0123>;tag=1\r\nTo: sips:b@h\r\n" + rest),
       M::eFaultNone,
       [](const M &m) {
         // Both headers survive even though neither uses the plain sip scheme.
         ASSERT_TRUE(m.m_pFrom && m.m_pTo);
         // A tel URI fills no SIP URL fields, so m_url is empty.
         EXPECT_TRUE(m.m_pFrom->m_url.IsEmpty());
         // Print reproduces the original text, display name and tag included, from what was kept.
         EXPECT_EQ("\"A\" <tel:+1-201-555-0123>;tag=1", Str(m.m_pFrom->Print()));
         // A sips URI is printed back unchanged.
         EXPECT_EQ("sips:b@h", Str(m.m_pTo->Print()));
         // The tag is still taken out of a From whose URI was not parsed.
         EXPECT_EQ("1", Str(m.m_pFrom->m_cTag));
       }},
      // Methods are case-sensitive (RFC 3261 7.1; RFC 4475 3.1.2.16 for the CSeq check).
      {"CSeq method in another case", invite(via + from + to + "Call-ID: c1\r\nCSeq: 1 InViTe\r\n"), M::eFaultCSeqMethod,
       [](const M &m) {
         // The request line's method is matched exactly and found.
         EXPECT_EQ(M::eInvite, m.m_eMethod);
         // The CSeq method differs only in case, which counts as a mismatch, hence
         // eFaultCSeqMethod.
         EXPECT_EQ(M::eUnknownMethod, m.m_eCSeqMethod);
         // The original CSeq text is kept as written.
         EXPECT_EQ("InViTe", Str(m.m_cCSeqMethod));
       }},
      {"lower-case method is an extension",
       "bye sip:b@h SIP/2.0\r\n" + via + from + to + "Call-ID: c1\r\nCSeq: 1 bye\r\n\r\n", M::eFaultNone,
       [](const M &m) {
         // Methods match case-sensitively, so "bye" is an extension method and raises no fault.
         EXPECT_EQ(M::eUnknownMethod, m.m_eMethod);
         // The lower-case name is kept as written.
         EXPECT_EQ("bye", Str(m.m_cMethod));
       }},
      // CSeq below 2^31 (RFC 3261 8.1.1.5); the "no CSeq" value is no input.
      {"CSeq 4294967295", invite(via + from + to + "Call-ID: c1\r\nCSeq: 4294967295 INVITE\r\n"), M::eFaultHeaderSyntax,
       [](const M &m) { EXPECT_EQ(0xFFFFFFFFu, m.m_dwCSeq); }},
      {"CSeq 2^31", invite(via + from + to + "Call-ID: c1\r\nCSeq: 2147483648 INVITE\r\n"), M::eFaultHeaderSyntax,
       [](const M &m) { EXPECT_EQ(0xFFFFFFFFu, m.m_dwCSeq); }},
      {"CSeq 2^31-1", invite(via + from + to + "Call-ID: c1\r\nCSeq: 2147483647 INVITE\r\n"), M::eFaultNone,
       [](const M &m) { EXPECT_EQ(2147483647u, m.m_dwCSeq); }},
      // Expires: beyond 2^32-1 is 2^32-1 (RFC 3261 20.19); signs and words are faults.
      {"Expires 2^40", invite(via + from + to + rest + "Expires: 1099511627776\r\n"), M::eFaultNone,
       [](const M &m) {
         // A value beyond 2^32 - 1 is clamped rather than refused, so the Expires counts as
         // present.
         EXPECT_TRUE(m.m_bExpires);
         // 2^40 clamps to 0xFFFFFFFF.
         EXPECT_EQ(0xFFFFFFFFu, m.m_dwExpires);
       }},
      {"Expires 2^32", invite(via + from + to + rest + "Expires: 4294967296\r\n"), M::eFaultNone,
       [](const M &m) { EXPECT_EQ(0xFFFFFFFFu, m.m_dwExpires); }},
      {"Expires -5", invite(via + from + to + rest + "Expires: -5\r\n"), M::eFaultHeaderSyntax,
       [](const M &m) { EXPECT_FALSE(m.m_bExpires); }},
      {"Expires with a NUL (fuzzer)", invite(via + from + to + rest + nul("Expires: 10000000000#00\r\n")),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_FALSE(m.m_bExpires); }},
      {"Expires soon", invite(via + from + to + rest + "Expires: soon\r\n"), M::eFaultHeaderSyntax, nullptr},
      {"contact expires 2^40", invite(via + from + to + rest + "Contact: <sip:c@h>;expires=1099511627776\r\n"),
       M::eFaultNone,
       [](const M &m) {
         // A contact's expires parameter is clamped the same way as the Expires header.
         ASSERT_EQ(1u, m.m_listContacts.GetCount());
         // Clamped to the largest 32-bit value.
         EXPECT_EQ(0xFFFFFFFFu, m.m_listContacts.GetHead()->m_dwExpires);
       }},
      // A NUL in a display name, quoted pair or not, is a fault.
      {"quoted-pair NUL in a display name", invite(via + nul("From: \"Al\\#ice\" <sip:a@h>;tag=1\r\n") + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(nullptr, m.m_pFrom); }},
      {"bare NUL in a display name", invite(via + nul("From: \"Al#ice\" <sip:a@h>;tag=1\r\n") + to + rest),
       M::eFaultHeaderSyntax, [](const M &m) { EXPECT_EQ(nullptr, m.m_pFrom); }},
      // A Contact without an address is dropped with a fault, not silently.
      {"Contact sip: with no host", invite(via + from + to + rest + "Contact: <sip:->\r\n"), M::eFaultHeaderSyntax,
       [](const M &m) { EXPECT_EQ(0u, m.m_listContacts.GetCount()); }},
  };
  // Every row must still parse: each of these faults is recorded on a message that stays usable,
  // and the check then shows what was kept or dropped.
  for (const TRow &r : rows) {
    SCOPED_TRACE(r.label);
    M m;
    ParseText(r.text, m);
    // A row with a fault must not leave the message empty.
    ASSERT_FALSE(m.m_bEmpty);
    // The row's fault must match exactly.
    EXPECT_EQ(r.fault, m.m_eFault);
    // Rows without a check compare only the fault.
    if (r.check)
      r.check(m);
  }
}

// One datagram of at most 65,535 bytes stays cheap: entries beyond the cap
// of each header kind are dropped with a fault; Contacts keep a stable q order.
TEST(SipParser, EntriesPerHeaderKindAreCapped) {
  // The per-kind cap on entries; each list below is built five entries over it.
  const DWORD cap = M::kMaxHeaderEntries;
  std::string vias, contacts, routes, rroutes;
  // Builds cap + 5 comma-separated entries for each of the four list headers; the first entry
  // carries the header name.
  for (DWORD i = 0; i < cap + 5; ++i) {
    std::string n = std::to_string(i);
    vias += (i ? "," : "Via: ") + std::string("SIP/2.0/UDP h") + n + ";branch=z9hG4bK" + n;
    // The q value cycles with i: i % 3 * 4 + 1 gives 1, 5, 9, so q is 0.1, 0.5, 0.9. For i = 4, 4
    // % 3 = 1, then 1 * 4 + 1 = 5, so q=0.5.
    contacts += (i ? "," : "Contact: ") + std::string("<sip:c") + n + "@h>;q=0." + std::to_string(i % 3 * 4 + 1);
    routes += (i ? "," : "Route: ") + std::string("<sip:r") + n + "@h;lr>";
    rroutes += (i ? "," : "Record-Route: ") + std::string("<sip:rr") + n + "@h;lr>";
  }
  // Shared start line and headers, without a Via, since Via is one of the kinds under test.
  std::string base = "INVITE sip:b@h SIP/2.0\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\n"
                     "CSeq: 1 INVITE\r\n";
  // Kind 0 is Via, 1 Contact, 2 Route, 3 Record-Route; exactly one of them is oversized in each
  // pass.
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    // Every kind other than 0 still needs one ordinary Via.
    std::string text = base + (kind == 0 ? vias : "Via: SIP/2.0/UDP h;branch=z9hG4bK1") + "\r\n";
    if (kind == 1)
      text += contacts + "\r\n";
    if (kind == 2)
      text += routes + "\r\n";
    if (kind == 3)
      text += rroutes + "\r\n";
    M m;
    // The extra line end closes the headers.
    ParseText(text + "\r\n", m);
    ASSERT_FALSE(m.m_bEmpty);
    // Dropping the surplus entries is reported as eFaultTooManyEntries rather than silently.
    EXPECT_EQ(M::eFaultTooManyEntries, m.m_eFault);
    // Counts laid out in kind order, so counts[kind] is the list under test.
    const DWORD counts[] = {static_cast<DWORD>(m.m_listVias.GetCount()),
                            static_cast<DWORD>(m.m_listContacts.GetCount()),
                            static_cast<DWORD>(m.m_listRoutes.GetCount()),
                            static_cast<DWORD>(m.m_listRecordRoutes.GetCount())};
    // Exactly the cap is kept, not fewer.
    EXPECT_EQ(cap, counts[kind]);
    // Only the Contact pass checks ordering.
    if (kind == 1) {
      // Highest q first; arrival order among equal q.
      double lastQ = 2;
      // The last index seen in each q class; entries with the same i % 3 share a q, so within a
      // class arrival order must be kept.
      int lastIndex[3] = {-1, -1, -1};
      // Walks the kept contacts from head to tail.
      for (TVsStrick_VS_POS pos = m.m_listContacts.GetHeadPosition(); pos;) {
        const CQorContact *c = m.m_listContacts.GetNext(pos);
        // q must never rise from one entry to the next.
        ASSERT_LE(c->m_dQ, lastQ);
        lastQ = c->m_dQ;
        // The user is "c" followed by the index; skipping one character leaves the digits for
        // atoi.
        int index = atoi(static_cast<const char *>(c->m_url.m_cUser) + 1);
        // index % 3 picks the q class, and the index must be larger than the last one seen in it.
        EXPECT_GT(index, lastIndex[index % 3]);
        lastIndex[index % 3] = index;
      }
    }
  }
}

// Compact names, a folded Subject and a blank before the colon in "TO :". The "b" and "o" lines
// are left unread: Referred-By and Event stay empty.
TEST(SipParser, CompactNamesFoldingAndWhitespaceBeforeTheColon) {
  M m;
  ParseText("INVITE sip:b@h SIP/2.0\r\n"
            "v: SIP/2.0/UDP h1;branch=z9hG4bKa\r\n"
            "f: <sip:a@h>;tag=1\r\n"
            "TO : <sip:b@h>\r\n"
            "i: compact-id\r\n"
            "CSeq: 2 INVITE\r\n"
            "m: <sip:a@10.0.0.1>\r\n"
            "r: <sip:c@h>\r\n"
            "b: <sip:d@h>\r\n"
            "o: refer\r\n"
            "s: first\r\n\tsecond\r\n"
            "c: application/sdp\r\n"
            "l: 4\r\n\r\nv=0\r",
            m);
  // The compact forms do not make the message fail.
  ASSERT_FALSE(m.m_bEmpty);
  // None of these lines raises a fault.
  EXPECT_EQ(M::eFaultNone, m.m_eFault);
  // "v:" adds the Via.
  EXPECT_EQ(1u, m.m_listVias.GetCount());
  // From, To and Refer-To come from "f:", "TO :" and "r:".
  ASSERT_TRUE(m.m_pFrom && m.m_pTo && m.m_pReferTo);
  // A blank between the name and the colon is allowed, so "TO :" is the To.
  EXPECT_EQ("sip:b@h", Str(m.m_pTo->m_url.Print()));
  // "b:" does not fill Referred-By.
  EXPECT_EQ(nullptr, m.m_pReferredBy);
  // "o:" does not fill the Event.
  EXPECT_EQ("", Str(m.m_cEvent));
  // "i:" is the Call-ID.
  EXPECT_EQ("compact-id", Str(m.m_cCallID));
  // "m:" is the Contact.
  EXPECT_EQ(1u, m.m_listContacts.GetCount());
  // The folded Subject joins with one space.
  EXPECT_EQ("first second", Str(m.m_cSubject));
  // "c:" sets the SDP content flag.
  EXPECT_TRUE(m.m_bContentSDP);
  // "l: 4" frames a body of four bytes, "v=0\r", though the datagram ends there with no line end.
  EXPECT_EQ("v=0\r", Str(m.m_cBody));
}

// Every header the parser reads, and some it skips, with an empty value (with
// and without blanks, last before the blank line and at the very end of the
// datagram) in a request and a response: each is read over zero bytes
// without touching memory, and what was read writes back out.
TEST(SipParser, EmptyValuesOfEveryHeader) {
  // The headers the parser reads, their compact forms, and an unknown header.
  const char *names[] = {"Accept", "Call-ID", "i", "Contact", "m", "Record-Route", "Route", "Content-Length", "l",
                         "Content-Type", "c", "CSeq", "Expires", "From", "f", "To", "t", "Refer-To", "r",
                         "Referred-By", "Max-Forwards", "Organization", "Retry-After", "Subject", "s", "Via",
                         "v", "Also", "Event", "WWW-Authenticate", "Proxy-Authenticate", "Allow", "Replaces",
                         "Subscription-State", "Require", "Supported", "X-Unknown"};
  // A request and a response each get every combination.
  const char *starts[] = {"INVITE sip:b@h SIP/2.0\r\n", "SIP/2.0 200 OK\r\n"};
  // An empty value, a single blank, a blank fold onto a blank line, and a blank before the colon.
  const char *values[] = {":", ": ", ":\t \r\n ", " :"};
  // Loops over start line, header name, value and end position.
  for (const char *start : starts) {
    for (const char *name : names) {
      for (const char *value : values) {
        // With atEnd the value is the last bytes of the datagram, with no line end and no blank
        // line after it.
        for (bool atEnd : {false, true}) {
          std::string text = std::string(start) + kHeaders + name + value;
          // Otherwise the line end and the blank line close the headers.
          if (!atEnd)
            text += "\r\n\r\n";
          SCOPED_TRACE(text);
          M m;
          ParseText(text, m);
          // Datagrams the parser refuses are skipped; what counts is that parsing read nothing
          // past the exact-size buffer.
          if (m.m_bEmpty)
            continue;
          // Any header other than the Call-ID itself must leave the Call-ID from kHeaders intact.
          if (strcmp(name, "Call-ID") != 0 && strcmp(name, "i") != 0) {
            EXPECT_EQ("c1", Str(m.m_cCallID));
          }
          // A write is attempted on every parsed message, to show an empty value also writes out.
          BYTE *packet = nullptr;
          DWORD length = 0;
          // Only a successful write hands back a buffer to delete.
          if (m.GetAsPacket(packet, length))
            delete[] packet;
        }
      }
    }
  }
}

// "Foo Bar" has a blank inside its name, so the line is malformed; the headers go on past it to
// "Subject: after", and only the syntax fault remains.
TEST(SipParser, OnlyAnEmptyLineEndsTheHeaders) {
  M m;
  // The bad line comes first, so every header after it depends on the parser carrying on.
  ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\nFoo Bar: x\r\n") + kHeaders + "Subject: after\r\n\r\n", m);
  ASSERT_FALSE(m.m_bEmpty);
  EXPECT_EQ("after", Str(m.m_cSubject));
  // The Call-ID from kHeaders after the bad line is still read.
  EXPECT_EQ("c1", Str(m.m_cCallID));
  EXPECT_EQ(M::eFaultHeaderSyntax, m.m_eFault);
}

// A quote in a Call-ID is an ordinary byte, while a backslash-escaped quote inside a display name
// does not end the name.
TEST(SipParser, QuotesOnlyCountWhereTheGrammarHasThem) {
  M m;
  ParseText("OPTIONS sip:b@h SIP/2.0\r\n"
            "Call-ID: a\"b@c\r\n"
            "Via: SIP/2.0/UDP h1;branch=z9hG4bKq\r\n"
            "From: \"J Rosenberg \\\"\" <sip:j@h>;tag=9\r\n"
            "To: <sip:b@h>\r\nCSeq: 1 OPTIONS\r\nSubject: still read\r\n\r\n",
            m);
  // The stray quote does not make the message fail.
  ASSERT_FALSE(m.m_bEmpty);
  // The quote stays inside the Call-ID.
  EXPECT_EQ("a\"b@c", Str(m.m_cCallID));
  // The Subject after the From is still read, so no quote ran on past its line.
  EXPECT_EQ("still read", Str(m.m_cSubject));
  ASSERT_TRUE(m.m_pFrom);
  // The escaped quote is unescaped in the display name.
  EXPECT_EQ("J Rosenberg \"", Str(m.m_pFrom->m_cDisplayName));
  // The tag after the display name is still found.
  EXPECT_EQ("9", Str(m.m_pFrom->m_cTag));
  // The quote in the Call-ID raises no fault.
  EXPECT_EQ(M::eFaultNone, m.m_eFault);
}

// Across two Contact headers, the q=1.0 entry goes first, and the two q=0.5 entries keep their
// arrival order.
TEST(SipParser, ContactsAreOrderedByQ) {
  M m;
  ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\n") + kHeaders +
                "Contact: <sip:first@h>;q=0.5, <sip:top@h>;q=1.0\r\nContact: <sip:second@h>;q=0.5\r\n\r\n",
            m);
  // All three entries are kept.
  ASSERT_EQ(3u, m.m_listContacts.GetCount());
  std::string order;
  for (TVsStrick_VS_POS pos = m.m_listContacts.GetHeadPosition(); pos;)
    order += Str(m.m_listContacts.GetNext(pos)->m_url.m_cUser) + " ";
  // q=1.0 leads, then the two 0.5 entries in arrival order.
  EXPECT_EQ("top first second ", order);
}

// Each row is a Content-Length line and the bytes after the blank line; the body kept must be the
// first `expected` bytes.
TEST(SipParser, BodyFraming) {
  // The request line is INVITE, so the CSeq in kHeaders is changed to match.
  std::string head = std::string("INVITE sip:b@h SIP/2.0\r\n") + kHeaders;
  // Replaces the seven letters of "OPTIONS" in the CSeq line and keeps its line end.
  head.replace(head.find("OPTIONS\r\n"), 7, "INVITE");
  struct {
    std::string lengthLine;
    std::string body;
    DWORD expected;
    // The fault the framing must raise, if any.
    M::EParseFault fault;
  } cases[] = {
      {"Content-Length: 4\r\n", "abcdEXTRA", 4, M::eFaultNone},
      {"Content-Length: 0\r\n", "abcd", 0, M::eFaultNone},
      {"", "v=0\r\no=- 1 1 IN IP4 h\r\n", 23, M::eFaultNone},
      {"Content-Length: 99\r\n", "short", 0, M::eFaultContentLength},
      {"Content-Length: -1\r\n", "abc", 0, M::eFaultContentLength},
      {"Content-Length: 4294967296\r\n", "abc", 0, M::eFaultContentLength},
  };
  // A given length takes that many bytes and ignores the rest; with no Content-Length the whole
  // remainder is the body (5 + 18 = 23 bytes). A length past the datagram, a negative one, or 2^32
  // gives eFaultContentLength and no body.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lengthLine + "|" + c.body);
    M m;
    // The blank line ends the headers; the body follows.
    ParseText(head + c.lengthLine + "\r\n" + c.body, m);
    // A framing fault still leaves the message usable.
    ASSERT_FALSE(m.m_bEmpty);
    EXPECT_EQ(c.fault, m.m_eFault);
    // Holds zero for each faulting row.
    EXPECT_EQ(c.expected, m.m_dwBodyLength);
    // The body kept is exactly the first `expected` bytes of what followed.
    EXPECT_EQ(c.body.substr(0, c.expected), Str(m.m_cBody));
  }
}

// A NUL inside an unknown header's value is an ordinary byte, and a length cut short inside the
// headers bounds every read.
TEST(SipParser, NulIsAnOrdinaryByteAndLengthBoundsEverything) {
  std::string text = std::string("OPTIONS sip:b@h SIP/2.0\r\nX-Junk: a") + '\0' + "b\r\n" + kHeaders +
                     "Subject: s\r\n\r\n";
  M m;
  ParseText(text, m);
  ASSERT_FALSE(m.m_bEmpty);
  // The parser carried on past the header holding the NUL.
  EXPECT_EQ("s", Str(m.m_cSubject));
  // A NUL in an unknown header raises no fault.
  EXPECT_EQ(M::eFaultNone, m.m_eFault);
  // A length that ends inside the headers: nothing after it is read.
  std::string prefix = text.substr(0, text.find("Subject"));
  M cut;
  // A last header with no line end is still read to the end of the datagram.
  ParseText(prefix + "Subject: s", cut);
  EXPECT_EQ("s", Str(cut.m_cSubject));
  M shorter;
  // A name cut off before its colon is no header.
  ParseText(prefix + "Subj", shorter);
  EXPECT_EQ("", Str(shorter.m_cSubject));
  // The truncated name counts as a syntax fault.
  EXPECT_EQ(M::eFaultHeaderSyntax, shorter.m_eFault);
}

// Inputs the fuzzer found: each used to come back changed after a write.
// Folded values, read in place or joined: each fold is one space, blanks
// before it go, and the header after a folded one is read whole.
TEST(SipParser, FoldedValuesJoinWithOneSpace) {
  // many is the joined form of folded: "x" followed by 200 copies of " yy".
  std::string many = "x";
  std::string folded = "Subject: x";
  for (int i = 0; i < 200; ++i) {
    many += " yy";
    // Each fold is a line end and a blank, which joins as a single space.
    folded += "\r\n yy";
  }
  struct {
    // The Subject line as sent, line ends and folds included.
    std::string subjectLine;
    // The Subject the parser must keep.
    std::string subject;
  } cases[] = {
      {"Subject: a\r\n b\r\n\tc\r\n", "a b c"},
      {"Subject: a  \t\r\n   b\r\n", "a b"},
      {"Subject:\r\n  b\r\n", "b"},
      {"Subject: a\n b\n", "a b"},
      {"Subject: a\r\n \r\n b\r\n", "a b"},
      {"Subject: a \r\n", "a"},
      {"sUBJECT :  a  b \r\n", "a  b"},
      {folded + "\r\n", many},
  };
  // Cases: blanks before a fold are dropped; an empty first line leaves only the folded part; a
  // bare LF folds too; a blank-only continuation adds nothing; a trailing blank is trimmed; blanks
  // inside a value are kept as sent; and 200 folds join with one space each.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subjectLine.substr(0, 40));
    M m;
    // The Subject comes first, so kHeaders' Via is the header right after the fold and must be
    // read whole.
    ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\n") + c.subjectLine + kHeaders + "\r\n", m);
    ASSERT_FALSE(m.m_bEmpty);
    EXPECT_EQ(c.subject, Str(m.m_cSubject));
    // The Call-ID from kHeaders after the folded header is intact.
    EXPECT_EQ("c1", Str(m.m_cCallID));
    // None of the fold shapes raises a fault.
    EXPECT_EQ(M::eFaultNone, m.m_eFault);
  }
}

// Header names in any case, long and compact; names that only resemble a
// known one are no header of the table.
TEST(SipParser, HeaderNamesMatchWholeAndWithoutRegardToCase) {
  // Each case pairs a header line with a test of what it must set, or for a lookalike name, leave
  // unset.
  struct {
    const char *line;
    // Returns true when the line had the required effect.
    std::function<bool(const M &)> set;
  } cases[] = {
      {"V: SIP/2.0/UDP h2;branch=z9hG4bK2", [](const M &m) { return m.m_listVias.GetCount() == 2; }},
      {"VIA: SIP/2.0/UDP h2;branch=z9hG4bK2", [](const M &m) { return m.m_listVias.GetCount() == 2; }},
      {"M: <sip:c@h>", [](const M &m) { return m.m_listContacts.GetCount() == 1; }},
      {"cOnTaCt: <sip:c@h>", [](const M &m) { return m.m_listContacts.GetCount() == 1; }},
      {"R: <sip:c@h>", [](const M &m) { return m.m_pReferTo != nullptr; }},
      {"REFER-TO: <sip:c@h>", [](const M &m) { return m.m_pReferTo != nullptr; }},
      {"referred-by: <sip:c@h>", [](const M &m) { return m.m_pReferredBy != nullptr; }},
      {"S: hi", [](const M &m) { return Str(m.m_cSubject) == "hi"; }},
      {"event: refer", [](const M &m) { return Str(m.m_cEvent) == "refer"; }},
      {"ALLOW: INVITE", [](const M &m) { return Str(m.m_cAllow) == "INVITE"; }},
      {"ROUTE: <sip:p@h;lr>", [](const M &m) { return m.m_listRoutes.GetCount() == 1; }},
      {"record-ROUTE: <sip:p@h;lr>", [](const M &m) { return m.m_listRecordRoutes.GetCount() == 1; }},
      {"C: message/sipfrag", [](const M &m) { return m.m_bContentSipfrag; }},
      {"SUBSCRIPTION-state: active", [](const M &m) { return m.m_bSubscriptionState; }},
      {"www-AUTHENTICATE: Digest realm=\"r\"", [](const M &m) { return m.m_bWWWAuthenticate; }},
      {"X: <sip:c@h>", [](const M &m) { return m.m_listContacts.IsEmpty() && !m.m_pReferTo; }},
      {"Events: refer", [](const M &m) { return m.m_cEvent.GetLength() == 0; }},
      {"Even: refer", [](const M &m) { return m.m_cEvent.GetLength() == 0; }},
      {"Routes: <sip:p@h;lr>", [](const M &m) { return m.m_listRoutes.IsEmpty(); }},
      {"Contact-X: <sip:c@h>", [](const M &m) { return m.m_listContacts.IsEmpty(); }},
      {"Subjec: hi", [](const M &m) { return m.m_cSubject.GetLength() == 0; }},
  };
  // Every line is appended after kHeaders, so one Via is already present.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    M m;
    // The line is the last header before the blank line.
    ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\n") + kHeaders + c.line + "\r\n\r\n", m);
    // No case makes the message fail, lookalike names included.
    ASSERT_FALSE(m.m_bEmpty);
    // The line's own effect, or its absence for the names that only resemble a known one.
    EXPECT_TRUE(c.set(m));
    // Lines starting with 'V' ("V:" and "VIA:") add a second Via; every other line must leave
    // kHeaders' single Via alone.
    EXPECT_EQ(1u + (c.line[0] == 'V' ? 1u : 0u), m.m_listVias.GetCount());
  }
}

// A list header splits at commas outside quotes and angle brackets only, the
// entries of a folded value included.
TEST(SipParser, ListEntriesSplitOutsideQuotes) {
  // Commas inside a quoted display name, inside a quoted parameter value, and after an escaped
  // quote do not split; the last entry sits on a folded continuation line.
  M m;
  ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\n") + kHeaders +
                "Contact: \"Doe, Jane\" <sip:jane@h>;q=0.5, <sip:b@h>;x=\"1,2\";q=0.9,\r\n"
                " \"A \\\", B\" <sip:a@h>,sip:c@h;q=0.1\r\n\r\n",
            m);
  // The quoted commas do not make the message fail.
  ASSERT_FALSE(m.m_bEmpty);
  EXPECT_EQ(M::eFaultNone, m.m_eFault);
  // Four entries, not the greater number a naive split on commas would give.
  ASSERT_EQ(4u, m.m_listContacts.GetCount());
  std::vector<std::string> users, names;
  // Collects user and display name in list order.
  for (TVsStrick_VS_POS pos = m.m_listContacts.GetHeadPosition(); pos;) {
    const CQorContact *c = m.m_listContacts.GetNext(pos);
    users.push_back(Str(c->m_url.m_cUser));
    names.push_back(Str(c->m_cDisplayName));
  }
  // Ordered by q: b at 0.9, jane at 0.5, then a, which has no q, ahead of c at 0.1.
  EXPECT_EQ((std::vector<std::string>{"b", "jane", "a", "c"}), users);
  // Display names keep their commas and unescaped quote; the entries without a name give empty
  // strings.
  EXPECT_EQ((std::vector<std::string>{"", "Doe, Jane", "A \", B", ""}), names);
}

// What the writer sends reads back into the same bytes: printing, echoing
// received entries and reading them again agree, for every message of the
// torture corpus that parses.
TEST(SipWriter, WrittenMessagesReadBackToTheSameBytes) {
  // Each .dat file in the torture-corpus directory of the test data is one message.
  DIR *dir = opendir((std::string(FENWA_TEST_DATA) + "/rfc4475").c_str());
  // The corpus must be present, or the test fails outright rather than passing with nothing read.
  ASSERT_NE(nullptr, dir);
  std::vector<std::string> names;
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    // Size above four excludes a file named only ".dat".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0)
      names.push_back(name);
  }
  // The directory is closed before any file is read.
  closedir(dir);
  // Counts the writes that made the round trip.
  int written = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(FENWA_TEST_DATA) + "/rfc4475/" + name, std::ios::binary);
    // Read in binary, so line ends and NULs reach the parser unchanged.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    M m;
    ParseText(text, m);
    // Messages the parser refuses are left out.
    if (m.m_bEmpty)
      continue;
    // Each message is written in both the long and the compact header forms.
    for (bool compact : {false, true}) {
      m.m_bCompact = compact;
      std::string first = Write(m);
      // Messages the writer refuses are left out; they are not compared.
      if (first == "<refused>")
        continue;
      M again;
      // The written text is parsed again with the same exact-size copy.
      ParseText(first, again);
      // Whatever the writer sends must parse again.
      ASSERT_FALSE(again.m_bEmpty) << first;
      // The re-parsed message is written in the same form as the first write.
      again.m_bCompact = compact;
      // A second write must reproduce the first byte for byte, so one write reaches a form that
      // stays fixed.
      EXPECT_EQ(first, Write(again));
      ++written;
    }
  }
  // More than 40 round trips across both forms, so the check cannot pass by skipping most of the
  // corpus.
  EXPECT_GT(written, 40);
}

// The largest datagrams of one repeated item stay cheap to hold: at most the
// cap of entries per kind, and text kept within a small multiple of the
// datagram however its bytes are arranged.
TEST(SipParser, WorstDatagramsKeepBoundedWork) {
  // Repeats unit only while head, units and tail together still fit in 65,535 bytes, so each
  // datagram is at most that size.
  auto fill = [](const std::string &head, const std::string &unit, const std::string &tail) {
    std::string out = head;
    while (out.size() + unit.size() + tail.size() <= 65535)
      out += unit;
    return out + tail;
  };
  const std::string start = "INVITE sip:bob@example.net SIP/2.0\r\n";
  const std::string common = "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nTo: <sip:bob@example.net>\r\n"
                             "From: <sip:alice@example.com>;tag=1\r\nCall-ID: w@h\r\nCSeq: 1 INVITE\r\n";
  // Datagrams of: many header lines, one header with many entries, many parameters, a long value,
  // many folds, a long quoted name, many escaped quotes, and many words before an address.
  const std::string datagrams[] = {
      fill(start + common, "Contact: <sip:a@h>;q=0.1\r\n", "\r\n"),
      fill(start + common + "Contact: <sip:a@h>", ",<sip:a@h>;q=0.7", "\r\n\r\n"),
      fill(start + common, "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n", "\r\n"),
      fill(start + common + "Via: SIP/2.0/UDP h", ",SIP/2.0/UDP h", "\r\n\r\n"),
      fill(start + common, "Route: <sip:p@h;lr>\r\n", "\r\n"),
      fill(start + common + "Record-Route: <sip:p@h;lr>", ",<sip:p@h;lr>", "\r\n\r\n"),
      fill(start + common + "Contact: <sip:a@h", ";p=1", ">\r\n\r\n"),
      fill(start + common + "Via: SIP/2.0/UDP h", ";p=1", "\r\n\r\n"),
      fill(start + common + "Contact: <sip:a@h>", ";p=1", "\r\n\r\n"),
      fill(start + common + "Subject: ", "x", "\r\n\r\n"),
      fill(start + common, "Require: a\r\n", "\r\n"),
      fill(start + common, "X: y\r\n", "\r\n"),
      fill(start + common + "Subject: a", "\r\n b", "\r\n\r\n"),
      fill(start + common + "Contact: \"", "x", "\" <sip:a@h>\r\n\r\n"),
      fill(start + common + "Contact: \"", "\\\"", "\" <sip:a@h>\r\n\r\n"),
      fill(start + common + "Contact: ", "x ", "<sip:a@h>\r\n\r\n"),
  };
  // Measures held text by its length.
  auto text = [](const CVsString &s) { return static_cast<size_t>(s.GetLength()); };
  // Sums every text field of a URL, including both raw copies and each parameter's key and value.
  auto url = [&](const CQorSIPURL &u) {
    size_t n = text(u.m_cUser) + text(u.m_cHost) + text(u.m_cPort) + text(u.m_cRawText) + text(u.m_cRawPrinted);
    for (TVsStrick_VS_POS pos = u.m_mapParams.GetHeadPosition(); pos; pos = u.m_mapParams.GetNextPosition(pos))
      n += text(u.m_mapParams.GetKeyAt(pos)) + text(u.m_mapParams.GetValueAt(pos));
    return n;
  };
  // Adds up a contact's text; a null header counts as zero.
  auto contact = [&](const CQorContact *c) {
    return c ? text(c->m_cDisplayName) + url(c->m_url) + text(c->m_cTag) + text(c->m_cRawText) +
                   text(c->m_cRawPrinted)
             : 0;
  };
  // Each datagram is parsed and measured on its own.
  for (const std::string &d : datagrams) {
    // The trace shows the first 40 bytes after the shared part, which identify the datagram.
    SCOPED_TRACE(d.substr(start.size() + common.size(), 40));
    M m;
    ParseText(d, m);
    // Even the largest datagrams must parse.
    ASSERT_FALSE(m.m_bEmpty);
    const DWORD cap = M::kMaxHeaderEntries;
    // Every list respects the cap, whichever kind the datagram repeats.
    EXPECT_LE(m.m_listVias.GetCount(), cap);
    EXPECT_LE(m.m_listContacts.GetCount(), cap);
    EXPECT_LE(m.m_listRoutes.GetCount(), cap);
    EXPECT_LE(m.m_listRecordRoutes.GetCount(), cap);
    // Sums the text held in all the kept headers, lists and body.
    size_t kept = text(m.m_cSubject) + text(m.m_cRequire) + text(m.m_cBody) + contact(m.m_pFrom) + contact(m.m_pTo);
    for (const CQorContactList *l : {&m.m_listContacts, &m.m_listRoutes, &m.m_listRecordRoutes})
      for (TVsStrick_VS_POS pos = l->GetHeadPosition(); pos;)
        kept += contact(l->GetNext(pos));
    // Via entries are URLs, so they are measured with the URL counter.
    for (TVsStrick_VS_POS pos = m.m_listVias.GetHeadPosition(); pos;)
      kept += url(m.m_listVias.GetNext(pos));
    // Held text stays within twice the datagram's size.
    EXPECT_LE(kept, 2 * d.size());
    // Writing it back costs no more than the datagram did.
    std::string out = Write(m);
    // Writing adds at most 512 bytes over the datagram, the room for the headers the writer itself
    // adds.
    EXPECT_LE(out.size(), d.size() + 512);
  }
}

// A NUL inside the From URI and inside the Call-ID: the From is dropped, and the Call-ID keeps
// only the part before the NUL.
TEST(SipParser, ValuesThatCannotBeHeldWhole) {
  M m;
  ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: sip:caller@") + '\0' +
                "\x07ample.net;tag=2\r\nTo: <sip:b@h>\r\nCall-ID: abc " + '\0' + "def\r\nCSeq: 1 OPTIONS\r\n\r\n",
            m);
  // The message itself still parses.
  ASSERT_FALSE(m.m_bEmpty);
  // The unreadable From is reported as a syntax fault.
  EXPECT_EQ(M::eFaultHeaderSyntax, m.m_eFault);
  EXPECT_EQ(nullptr, m.m_pFrom); // "sip:" with no address is no From
  // The Call-ID keeps "abc" and drops the blank before the NUL.
  EXPECT_EQ("abc", Str(m.m_cCallID));
  M n;
  // "sip:-" names no address, so that entry goes while the next entry is kept.
  ParseText(std::string("OPTIONS sip:b@h SIP/2.0\r\n") + kHeaders + "Contact: sip:-, <sip:c@h>\r\n\r\n", n);
  ASSERT_EQ(1u, n.m_listContacts.GetCount()); // the entry without an address is dropped
  EXPECT_EQ("c", Str(n.m_listContacts.GetHead()->m_url.m_cUser));
}

// Three Vias across two header lines, one of them compact; the second has blanks around slashes
// and semicolons and a lower-case transport.
TEST(SipParser, ViaEntries) {
  M m;
  ParseText("SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport, SIP / 2.0 / tls h2 ; received = 10.1.1.1\r\n"
            "v: SIP/2.0/SCTP [2001:db8::1]:5061;branch=z9hG4bKx\r\n"
            "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n",
            m);
  // Blanks inside a Via do not make the message fail.
  ASSERT_FALSE(m.m_bEmpty);
  // The comma split and the compact line together give three entries, kept in order.
  ASSERT_EQ(3u, m.m_listVias.GetCount());
  TVsStrick_VS_POS pos = m.m_listVias.GetHeadPosition();
  // Each entry is a URL with the sent-by as host and port.
  const CQorSIPURL &a = m.m_listVias.GetNext(pos);
  EXPECT_EQ("10.0.0.1", Str(a.m_cHost));
  EXPECT_EQ("5060", Str(a.m_cPort));
  // An explicit port is marked as given.
  EXPECT_TRUE(a.m_bPortGiven);
  EXPECT_EQ("z9hG4bK1", Str(a.GetParam("branch")));
  EXPECT_TRUE(a.HasParam("rport", true));
  // The transport is stored as a parameter, in the case it was sent.
  EXPECT_EQ("UDP", Str(a.GetParam("transport")));
  const CQorSIPURL &b = m.m_listVias.GetNext(pos);
  // The lower-case transport is kept as written.
  EXPECT_EQ("tls", Str(b.GetParam("transport")));
  // The blanks around the '=' in the received parameter do not stop it being read.
  EXPECT_EQ("10.1.1.1", Str(b.GetParam("received")));
  const CQorSIPURL &c = m.m_listVias.GetNext(pos);
  // A bracketed IPv6 sent-by keeps its brackets.
  EXPECT_EQ("[2001:db8::1]", Str(c.m_cHost));
  EXPECT_EQ("SCTP", Str(c.GetParam("transport")));
}

// A fresh entry holds a default ttl of its own: a ttl in the text takes its
// place (multicast hops give one), only a second ttl is refused, and the
// entry is written back as received.
TEST(SipParser, ViaTtlReplacesTheDefaultOnce) {
  // The headers after the Vias, shared by both messages.
  const std::string rest = "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n";
  M m;
  // The first Via gives the ttl as "TTL" before the branch; the second gives it after the branch.
  ParseText("SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP 224.2.0.1;TTL=16;maddr=224.2.0.1;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK2;ttl=1\r\n" + rest,
            m);
  ASSERT_FALSE(m.m_bEmpty);
  ASSERT_EQ(2u, m.m_listVias.GetCount());
  // A lookup with the lower-case key finds the value sent as "TTL=16".
  EXPECT_EQ("16", Str(m.m_listVias.GetHead().GetParam("ttl")));
  // A ttl after the branch takes the default's place in the same way.
  EXPECT_EQ("1", Str(m.m_listVias.GetTail().GetParam("ttl")));
  const std::string written = Write(m);
  // The written Via keeps the received order and the upper-case key.
  EXPECT_NE(std::string::npos, written.find("Via: SIP/2.0/UDP 224.2.0.1;TTL=16;maddr=224.2.0.1;branch=z9hG4bK1\r\n"))
      << written;
  EXPECT_NE(std::string::npos, written.find("Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK2;ttl=1\r\n")) << written;

  // One Via giving ttl twice.
  M twice;
  ParseText("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2;ttl=1;branch=z9hG4bK2;ttl=2\r\n" + rest, twice);
  // Either the whole message or that Via is refused.
  EXPECT_TRUE(twice.m_bEmpty || twice.m_listVias.GetCount() == 0);
}

// Only Digest challenges are read, and only the first one; a later challenge fills no field.
TEST(SipParser, ChallengesDoNotMix) {
  struct {
    const char *headers;
    bool present;
    const char *realm, *nonce, *opaque, *qop;
    // Whether stale appeared, and its value.
    bool staleGiven, stale;
  } cases[] = {
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", stale=TRUE\r\n", true, "r", "n", "",
       "auth,auth-int", true, true},
      {"WWW-Authenticate: Basic realm=\"basic\"\r\nWWW-Authenticate: Digest realm=\"d\", nonce=\"n2\"\r\n", true, "d",
       "n2", "", "", false, false},
      {"WWW-Authenticate: Digest realm=\"one\", nonce=\"n1\", opaque=\"o1\", qop=\"auth\"\r\n"
       "WWW-Authenticate: Digest realm=\"two\", nonce=\"n2\", stale=false\r\n",
       true, "one", "n1", "o1", "auth", false, false},
      {"WWW-Authenticate: Basic realm=\"basic\"\r\n", false, "", "", "", "", false, false},
  };
  // Rows: one Digest with qop and stale=TRUE; Basic then Digest, where Basic is skipped; two
  // Digests, where the second's realm and stale are ignored; Basic alone, where nothing is
  // present.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.headers);
    M m;
    // Challenges arrive in a 401, so only the WWW variant applies.
    ParseText(std::string("SIP/2.0 401 Unauthorized\r\n") + kHeaders + c.headers + "\r\n", m);
    CVsString realm, domain, nonce, opaque, algorithm, qop;
    bool staleGiven = false, stale = false;
    // Returns whether a Digest challenge was found, and fills the out fields from it.
    EXPECT_EQ(c.present, m.GetWWWAuthenticate(realm, domain, nonce, opaque, staleGiven, stale, algorithm, qop));
    EXPECT_EQ(c.realm, Str(realm));
    EXPECT_EQ(c.nonce, Str(nonce));
    EXPECT_EQ(c.opaque, Str(opaque));
    EXPECT_EQ(c.qop, Str(qop));
    EXPECT_EQ(c.staleGiven, staleGiven);
    EXPECT_EQ(c.stale, stale);
    // A WWW-Authenticate never sets the proxy challenge flag.
    EXPECT_FALSE(m.m_bProxyAuthenticate);
  }
}

// Subscription-State is split into its state and expires, and Replaces is held in URL form.
TEST(SipParser, SubscriptionStateAndReplaces) {
  M m;
  ParseText(std::string("NOTIFY sip:b@h SIP/2.0\r\n") + kHeaders +
                "Subscription-State: active;expires=600\r\n"
                "Replaces: 12345@10.0.0.1;to-tag=12;from-tag=34\r\n\r\n",
            m);
  // The header is marked as present.
  EXPECT_TRUE(m.m_bSubscriptionState);
  EXPECT_EQ("active", Str(m.m_cSubState));
  // The expires is kept both as a number and as text.
  EXPECT_EQ(600u, m.m_dwSubExpires);
  EXPECT_EQ("600", Str(m.m_cSubExpires));
  // The Replaces call-id is split at the '@' into user and host.
  EXPECT_EQ("12345", Str(m.m_urlReplaces.m_cUser));
  EXPECT_EQ("10.0.0.1", Str(m.m_urlReplaces.m_cHost));
  // The tags are read as URL parameters.
  EXPECT_EQ("12", Str(m.m_urlReplaces.GetParam("to-tag")));
  EXPECT_EQ("34", Str(m.m_urlReplaces.GetParam("from-tag")));
}

// ---------------------------------------------------------------------------
// Writer

M BuildInvite(bool compact) {
  // Builds the message the two expected outputs below are checked against.
  M m(M::eInvite, CQorSIPURL(CVsString("sip:bob@biloxi.example.com")));
  // Chooses long or compact header names for the write.
  m.m_bCompact = compact;
  // The Via is given as a URI with a transport parameter; the writer turns it into the SIP/2.0/UDP
  // prefix and does not print the parameter.
  m.AddVia(CQorSIPURL(CVsString("sip:pc33.atlanta.example.com;branch=z9hG4bKnashds8;transport=udp")));
  // No transport parameter, so the writer prints UDP; port, branch and rport are printed as held.
  m.AddVia(CQorSIPURL(CVsString("sip:10.0.0.1:5070;branch=z9hG4bK77;rport")));
  CQorContact from, to;
  from.m_cDisplayName = "Alice";
  from.m_url = CVsString("sip:alice@atlanta.example.com");
  from.m_cTag = "1928301774";
  to.m_cDisplayName = "Bob";
  to.m_url = CVsString("sip:bob@biloxi.example.com");
  m.SetFrom(from);
  m.SetTo(to);
  // The Contact is built from a URL alone, so it carries no display name or parameters.
  m.AddContact(CQorSIPURL(CVsString("sip:alice@pc33.atlanta.example.com")));
  m.m_cCallID = "a84b4c76e66710@pc33.atlanta.example.com";
  // The CSeq number and its method are set separately.
  m.m_dwCSeq = 314159;
  m.m_eCSeqMethod = M::eInvite;
  // Max-Forwards is written only when its flag is set.
  m.m_bMaxForwards = true;
  m.m_dwMaxForwards = 70;
  // Makes the writer add Content-Type: application/sdp.
  m.m_bContentSDP = true;
  // A five-byte body, hence "Content-Length: 5" (or "l: 5").
  m.m_cBody = "v=0\r\n";
  return m;
}

// The writer emits headers in a fixed order whatever order they were set in, and adds User-Agent
// on its own.
TEST(SipWriter, InviteInFixedOrder) {
  EXPECT_EQ("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK77;rport\r\n"
            "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
            "To: Bob <sip:bob@biloxi.example.com>\r\n"
            "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
            "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Max-Forwards: 70\r\n"
            "Content-Type: application/sdp\r\n"
            "User-Agent: Fenwa release 1105d\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "v=0\r\n",
            Write(BuildInvite(false)));
  // The compact form shortens Via, From, To, Contact, Call-ID, Content-Type and Content-Length;
  // CSeq, Max-Forwards and User-Agent keep their long names.
  EXPECT_EQ("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
            "v: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
            "v: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK77;rport\r\n"
            "f: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
            "t: Bob <sip:bob@biloxi.example.com>\r\n"
            "m: <sip:alice@pc33.atlanta.example.com>\r\n"
            "i: a84b4c76e66710@pc33.atlanta.example.com\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Max-Forwards: 70\r\n"
            "c: application/sdp\r\n"
            "User-Agent: Fenwa release 1105d\r\n"
            "l: 5\r\n"
            "\r\n"
            "v=0\r\n",
            Write(BuildInvite(true)));
}

TEST(SipWriter, IdentityContactsStatusAndEmptyBodies) {
  // A request with nothing set.
  M ack(M::eAck, CQorSIPURL(CVsString("sip:b@h")));
  // A bare request gets only the Content-Length line.
  EXPECT_EQ("ACK sip:b@h SIP/2.0\r\nContent-Length: 0\r\n\r\n", Write(ack));
  // Each row is a status code and the status line expected for it.
  struct {
    DWORD code;
    const char *line;
  } codes[] = {{487, "SIP/2.0 487 Request Terminated\r\n"},
               {299, "SIP/2.0 299 Ok\r\n"},
               {412, "SIP/2.0 412 Unknown error\r\n"},
               {183, "SIP/2.0 183 Session Progress\r\n"},
               {414, "SIP/2.0 414 Request-URI Too Long\r\n"}};
  // A response is written with a Server header where a request has User-Agent.
  for (const auto &c : codes) {
    M r(c.code);
    EXPECT_EQ(std::string(c.line) + "Server: Fenwa release 1105d\r\nContent-Length: 0\r\n\r\n", Write(r));
  }
  M m(M::eRegister, CQorSIPURL(CVsString("sip:h")));
  // Three contacts in one message.
  const char *contacts[] = {"sip:a@h", "sip:b@h", "sip:c@h"};
  for (const char *c : contacts)
    m.AddContact(CQorSIPURL(CVsString(c)));
  // Several contacts share one header, each later entry on a continuation line indented by four
  // blanks.
  EXPECT_NE(std::string::npos,
            Write(m).find("Contact: <sip:a@h>,\r\n    <sip:b@h>,\r\n    <sip:c@h>\r\nUser-Agent"));
  // A body with NULs inside it.
  const BYTE zeros[] = {'a', 0, 0, 'b'};
  // The body is copied with the length given, not with strlen.
  m.SetMessageBody(zeros, 4);
  std::string packet = Write(m);
  // The last eight bytes are the blank line and the four body bytes, NULs included.
  EXPECT_EQ(std::string("\r\n\r\na\0\0b", 8), packet.substr(packet.size() - 8));
  // Content-Length counts the NUL bytes.
  EXPECT_NE(std::string::npos, packet.find("Content-Length: 4\r\n"));
}

// Each row is a Via URI and the header line the writer must make from it.
TEST(SipWriter, ViaTransportsAndParametersAsHeld) {
  struct {
    const char *uri;
    const char *line;
  } cases[] = {
      {"sip:h;transport=tcp", "Via: SIP/2.0/TCP h\r\n"},
      {"sip:h;transport=TLS", "Via: SIP/2.0/TLS h\r\n"},
      {"sip:h;transport=sctp", "Via: SIP/2.0/SCTP h\r\n"},
      {"sip:h", "Via: SIP/2.0/UDP h\r\n"},
      {"sip:h:5060;branch=z9hG4bK+x", "Via: SIP/2.0/UDP h:5060;branch=z9hG4bK+x\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    // A bare response is enough to carry a Via.
    M m(200u);
    m.AddVia(CQorSIPURL(CVsString(c.uri)));
    // Write is called a second time only to show the output on failure.
    EXPECT_NE(std::string::npos, Write(m).find(c.line)) << Write(m);
  }
}

// The nonce, response, cnonce and other credentials are quoted, while algorithm, a single qop and
// nc are not.
TEST(SipWriter, AuthorizationQuoting) {
  M m(M::eRegister, CQorSIPURL(CVsString("sip:h")));
  // Arguments are user, realm, nonce, response, URI, an empty string, algorithm, qop, cnonce and
  // nonce count.
  m.SetAuthorization("alice", "atlanta.example.com", "84a4cc6f", "7587245234b3434cc3412213e5f113a5", "sip:h", "",
                     "MD5", "auth", "0a4f113b", "00000001");
  std::string p = Write(m);
  EXPECT_NE(std::string::npos,
            p.find("Authorization: Digest username=\"alice\",realm=\"atlanta.example.com\",nonce=\"84a4cc6f\","
                   "response=\"7587245234b3434cc3412213e5f113a5\",uri=\"sip:h\",algorithm=MD5,qop=auth,"
                   "cnonce=\"0a4f113b\",nc=00000001\r\n"))
      << p;
  // A qop holding a comma list.
  m.m_cAuthQop = "auth,auth-int";
  // Once qop holds a list, it is quoted.
  EXPECT_NE(std::string::npos, Write(m).find(",qop=\"auth,auth-int\","));
}

// The writer refuses values that would break a header line: a CRLF in the display name or the
// Call-ID, and a bare LF in the Subject. A request with no URI is refused too.
TEST(SipWriter, RefusesValuesThatWouldAddHeaderLines) {
  const char *injected = "x\r\nX-Injected: 1";
  // Each case starts from a message that writes, so only one field differs.
  M a = BuildInvite(false);
  // The CRLF is in the display name.
  a.m_pFrom->m_cDisplayName = injected;
  EXPECT_EQ("<refused>", Write(a));
  M b = BuildInvite(false);
  // The CRLF is in the Call-ID.
  b.m_cCallID = injected;
  EXPECT_EQ("<refused>", Write(b));
  M c = BuildInvite(false);
  // A bare LF is refused as well as CRLF.
  c.m_cSubject = "bare\nLF";
  EXPECT_EQ("<refused>", Write(c));
  M e(M::eOptions, CQorSIPURL());
  // A request with no URI cannot get a request line.
  EXPECT_EQ("<refused>", Write(e)); // no request line without a URI
  M d = BuildInvite(false);
  d.m_urlRequest.m_cUser = injected; // escaped in the URI, so harmless
  // Inside the URI the bytes are escaped, so no new line appears, and the write is not refused.
  EXPECT_EQ(std::string::npos, Write(d).find("\r\nX-Injected"));
}

TEST(SipWriter, ParsedInjectionDoesNotComeBack) {
  // A quoted display name or Call-ID that carries a line break: the break ends
  // the header line, so the "header" after it never joins the value.
  M m;
  // A CRLF inside a quoted display name and inside a quoted Call-ID.
  ParseText("OPTIONS sip:b@h SIP/2.0\r\n"
            "Via: SIP/2.0/UDP h1;branch=z9hG4bKi\r\n"
            "From: \"evil\r\nX-Injected: 1\" <sip:a@h>;tag=1\r\n"
            "To: <sip:b@h>\r\nCall-ID: \"c\r\nX-Injected: 2\"\r\nCSeq: 1 OPTIONS\r\n\r\n",
            m);
  // The broken headers do not make the message fail.
  ASSERT_FALSE(m.m_bEmpty);
  // Both broken values give the syntax fault.
  EXPECT_EQ(M::eFaultHeaderSyntax, m.m_eFault);
  // A response built from the parsed values, as an answer to the request would be.
  M r(400u);
  r.SetVias(m.m_listVias);
  // The From may have been dropped, so it is copied only if present.
  if (m.m_pFrom)
    r.SetFrom(*m.m_pFrom);
  r.m_cCallID = m.m_cCallID;
  // Neither half of the split values comes back as its own header line.
  EXPECT_EQ(std::string::npos, Write(r).find("X-Injected"));
}

// The fields a response echoes go out as the request carried them.
TEST(SipWriter, EchoesRequestFieldsByteExact) {
  // Odd spacing, an unknown transport, a quoted received value, unusual tokens and a control byte
  // in a quoted name must all come back as received.
  std::string request = "OPTIONS sip:b@h SIP/2.0\r\n"
                        "Via:  SIP / 2.0 / TLS  t3.example.com ; branch = z9hG4bK-.!%66*_+`'~\r\n"
                        "v: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf;received=\"10.0.0.9\"\r\n"
                        "Via: SIP/2.0/UNKNOWN t4.example.com:5060;branch=z9hG4bKasd0f3en\r\n"
                        "From: token1~` token2'+_ <sip:mundane@example.com>;tag=_token~1'+`*%!-.\r\n"
                        "To: \"BEL:\\\x07\" <sip:b@example.com;ttl=1>\r\n"
                        "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n"
                        "CSeq: 0009 OPTIONS\r\n\r\n";
  // Parsed, then echoed into a 501.
  M m;
  ParseText(request, m);
  ASSERT_FALSE(m.m_bEmpty);
  ASSERT_TRUE(m.m_pFrom && m.m_pTo);
  M r(501u);
  // The response takes the request's Vias, From, To and Call-ID.
  r.SetVias(m.m_listVias);
  r.SetFrom(*m.m_pFrom);
  r.SetTo(*m.m_pTo);
  r.m_cCallID = m.m_cCallID;
  r.m_dwCSeq = m.m_dwCSeq;
  r.m_eCSeqMethod = m.m_eCSeqMethod;
  // The raw CSeq text is copied so the leading zeros of "0009" are kept.
  r.m_cRawCSeq = m.m_cRawCSeq;
  r.m_cRawCSeqPrinted = m.m_cRawCSeqPrinted;
  std::string out = Write(r);
  // Each line must appear exactly as the request carried it.
  const char *lines[] = {"Via: SIP / 2.0 / TLS  t3.example.com ; branch = z9hG4bK-.!%66*_+`'~\r\n",
                         "Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf;received=\"10.0.0.9\"\r\n",
                         "Via: SIP/2.0/UNKNOWN t4.example.com:5060;branch=z9hG4bKasd0f3en\r\n",
                         "From: token1~` token2'+_ <sip:mundane@example.com>;tag=_token~1'+`*%!-.\r\n",
                         "To: \"BEL:\\\x07\" <sip:b@example.com;ttl=1>\r\n",
                         "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n",
                         "CSeq: 0009 OPTIONS\r\n"};
  // Each echoed field is looked for in the written response.
  for (const char *line : lines)
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;

  // Once the UAS adds its tag, the To is printed afresh; the others stay.
  r.m_pTo->m_cTag = "as7";
  out = Write(r);
  // Printed afresh, the To keeps its display name, but its URI loses ";ttl=1" and the new tag
  // follows.
  EXPECT_NE(std::string::npos, out.find("To: \"BEL:\\\x07\" <sip:b@example.com>;tag=as7\r\n")) << out;
  // The From is still echoed byte for byte.
  EXPECT_NE(std::string::npos, out.find(lines[3]));
  // A Via the engine changes is printed from its fields, transport kept.
  CQorSIPURL top;
  // GetVia copies out the top Via, the TLS one with blanks.
  r.GetVia(top);
  // Adds a received parameter to that copy.
  top.SetParam("received", "192.0.2.1", false);
  CQorSIPURLList vias;
  vias.AddTail(top);
  // The modified copy replaces all the response's Vias.
  r.SetVias(vias);
  out = Write(r);
  // Printed from its fields, the blanks are gone, TLS is kept, and received follows the branch.
  EXPECT_NE(std::string::npos,
            out.find("Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK-.!%66*_+`'~;received=192.0.2.1\r\n"))
      << out;
}

// Messages in the style of RFC 3261's examples survive parse, write and parse
// again with every field the phone reads.
TEST(SipWriter, RoundTripKeepsTheFields) {
  // A request and a response for each of INVITE, REGISTER with a challenge, and BYE with routes,
  // plus one message using IPv6 hosts, an upper-case scheme and a tel From.
  const char *messages[] = {
      "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
      "Max-Forwards: 70\r\n"
      "To: Bob <sip:bob@biloxi.example.com>\r\n"
      "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 10\r\n\r\nv=0\r\ns=-\r\n",
      "SIP/2.0 180 Ringing\r\n"
      "Via: SIP/2.0/UDP server10.biloxi.example.com;branch=z9hG4bK4b43c2ff8.1;received=192.0.2.3\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8;received=192.0.2.1\r\n"
      "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
      "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710\r\n"
      "Contact: <sip:bob@192.0.2.4>\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Record-Route: <sip:ss1.example.com;lr>\r\n"
      "Content-Length: 0\r\n\r\n",
      "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7\r\n"
      "Max-Forwards: 70\r\n"
      "To: Bob <sip:bob@biloxi.example.com>\r\n"
      "From: Bob <sip:bob@biloxi.example.com>;tag=456248\r\n"
      "Call-ID: 843817637684230@998sdasdh09\r\n"
      "CSeq: 1826 REGISTER\r\n"
      "Contact: <sip:bob@192.0.2.4>\r\n"
      "Expires: 7200\r\n"
      "Content-Length: 0\r\n\r\n",
      "SIP/2.0 401 Unauthorized\r\n"
      "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7;received=192.0.2.4\r\n"
      "To: Bob <sip:bob@biloxi.example.com>;tag=2493k59kd\r\n"
      "From: Bob <sip:bob@biloxi.example.com>;tag=456248\r\n"
      "Call-ID: 843817637684230@998sdasdh09\r\n"
      "CSeq: 1826 REGISTER\r\n"
      "WWW-Authenticate: Digest realm=\"atlanta.example.com\", qop=\"auth\", nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\","
      " opaque=\"\", stale=FALSE, algorithm=MD5\r\n"
      "Content-Length: 0\r\n\r\n",
      "BYE sip:alice@pc33.atlanta.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKnashds10\r\n"
      "Max-Forwards: 70\r\n"
      "From: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
      "To: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "Route: <sip:ss1.example.com;lr>,<sip:ss2.example.com;lr>\r\n"
      "Call-ID: a84b4c76e66710\r\n"
      "CSeq: 231 BYE\r\n"
      "Content-Length: 0\r\n\r\n",
      // IPv6 everywhere a host stands (RFC 5118 4.1, 4.2, 4.3), a scheme in
      // upper case, and a From of another scheme.
      "INVITE SIP:bob@[2001:db8::20]:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP [2001:db8::10]:5060;branch=z9hG4bK6;received=[2001:db8::11];rport=5062\r\n"
      "Max-Forwards: 70\r\n"
      "To: <sip:bob@[2001:db8::20]>\r\n"
      "From: \"Caller\" <tel:+1-201-555-0123;phone-context=example.com>;tag=77\r\n"
      "Call-ID: v6@[2001:db8::10]\r\n"
      "CSeq: 8 INVITE\r\n"
      "Contact: <sip:alice@[2001:db8::10]:5060;maddr=[2001:db8::12]>;q=0.7, <SIP:alice@h1>\r\n"
      "Record-Route: <sip:[2001:db8::30];lr>\r\n"
      "Content-Length: 0\r\n\r\n",
  };
  // Each message is parsed, written and parsed again, and the two parses are compared field by
  // field.
  for (const char *text : messages) {
    SCOPED_TRACE(text);
    M a;
    ParseText(text, a);
    ASSERT_FALSE(a.m_bEmpty);
    // Every sample parses without a fault.
    EXPECT_EQ(M::eFaultNone, a.m_eFault);
    M b;
    // The second message is parsed from the first one's write.
    ParseText(Write(a), b);
    ASSERT_FALSE(b.m_bEmpty);
    EXPECT_EQ(M::eFaultNone, b.m_eFault);
    EXPECT_EQ(a.m_bRequest, b.m_bRequest);
    EXPECT_EQ(a.m_eMethod, b.m_eMethod);
    EXPECT_EQ(a.m_dwStatusCode, b.m_dwStatusCode);
    EXPECT_EQ(Str(a.m_urlRequest.Print()), Str(b.m_urlRequest.Print()));
    EXPECT_EQ(Str(a.m_cCallID), Str(b.m_cCallID));
    EXPECT_EQ(a.m_dwCSeq, b.m_dwCSeq);
    EXPECT_EQ(a.m_eCSeqMethod, b.m_eCSeqMethod);
    // The From and To are compared by printed text, so display name, URI and tag all count.
    EXPECT_EQ(Str(a.m_pFrom->Print()), Str(b.m_pFrom->Print()));
    EXPECT_EQ(Str(a.m_pTo->Print()), Str(b.m_pTo->Print()));
    ASSERT_EQ(a.m_listVias.GetCount(), b.m_listVias.GetCount());
    // The Via lists are walked in step; the counts were made equal just before.
    for (TVsStrick_VS_POS pa = a.m_listVias.GetHeadPosition(), pb = b.m_listVias.GetHeadPosition(); pa;)
      EXPECT_EQ(Str(QorPrintVia(a.m_listVias.GetNext(pa))), Str(QorPrintVia(b.m_listVias.GetNext(pb))));
    // For the other lists only the counts are compared.
    EXPECT_EQ(a.m_listContacts.GetCount(), b.m_listContacts.GetCount());
    EXPECT_EQ(a.m_listRoutes.GetCount(), b.m_listRoutes.GetCount());
    EXPECT_EQ(a.m_listRecordRoutes.GetCount(), b.m_listRecordRoutes.GetCount());
    EXPECT_EQ(a.m_bExpires, b.m_bExpires);
    EXPECT_EQ(a.m_dwExpires, b.m_dwExpires);
    EXPECT_EQ(a.m_bWWWAuthenticate, b.m_bWWWAuthenticate);
    // The challenge fields must survive the write, including an empty opaque.
    EXPECT_EQ(Str(a.m_cWWWNonce), Str(b.m_cWWWNonce));
    EXPECT_EQ(Str(a.m_cWWWRealm), Str(b.m_cWWWRealm));
    EXPECT_EQ(Str(a.m_cWWWQop), Str(b.m_cWWWQop));
    EXPECT_EQ(a.m_bWWWStaleGiven, b.m_bWWWStaleGiven);
    EXPECT_EQ(Str(a.m_cBody), Str(b.m_cBody));
    // Writing a re-parsed message gives the same bytes again.
    EXPECT_EQ(Write(a), Write(b));
  }
}

} // namespace

// The 420 and 415 answers carry Unsupported, Supported and Accept.
TEST(SipMessageWriter, WritesSupportedUnsupportedAndAccept) {
  // A 420 answer, which must carry Unsupported, Supported and Accept.
  CQorSIPMessage m(420);
  m.m_cCallID = "x@y";
  m.m_dwCSeq = 1;
  m.m_eCSeqMethod = CQorSIPMessage::eInvite;
  // Both the CSeq method enum and its text are set.
  m.m_cCSeqMethod = "INVITE";
  m.m_cUnsupported = "100rel";
  m.m_cSupported = "replaces";
  m.m_cAccept = "application/sdp";
  BYTE *packet = nullptr;
  DWORD length = 0;
  // The write must succeed with these values.
  ASSERT_TRUE(m.GetAsPacket(packet, length));
  // The packet's bytes, up to the returned length.
  std::string text(reinterpret_cast<char *>(packet), length);
  delete[] packet;
  // Each header is searched with the line ends on both sides, so it must be a whole line.
  EXPECT_NE(text.find("\r\nUnsupported: 100rel\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSupported: replaces\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nAccept: application/sdp\r\n"), std::string::npos) << text;
  // Checks SetParam's result for a flag-only parameter and for an empty name.
  CQorSIPURL url(CVsString("sip:a@b"));
  // "lr" with an empty value is accepted.
  EXPECT_TRUE(url.SetParam("lr", CVsString(), true));
  // A parameter with an empty name is refused.
  EXPECT_FALSE(url.SetParam(CVsString(), CVsString("x"), false));
}

// The byte helpers take an empty view at a null pointer, as parsers hand
// them one (the sanitizer build aborts if they pass it to memchr or memcmp).
TEST(SipText, ByteHelpersTakeAnEmptyViewAtANullPointer) {
  volatile size_t none = 0;  // not folded away by the compiler
  const char *volatile nothing = nullptr;
  // A zero-length search at a null pointer returns null for any byte, NUL included.
  EXPECT_EQ(QorFindByte(nothing, none, 'a'), nullptr);
  EXPECT_EQ(QorFindByte(nothing, none, 0), nullptr);
  // A zero-length comparison counts as equal whatever the pointers are, null or not.
  EXPECT_TRUE(QorSameBytes(nullptr, nullptr, none));
  EXPECT_TRUE(QorSameBytes("abc", nullptr, none));
  // Four bytes with a NUL at index 2.
  const char text[] = "ab\0c";
  // The NUL is found as an ordinary byte, at index 2.
  EXPECT_EQ(QorFindByte(text, 4, 0), text + 2);
  // A search limited to two bytes does not see the 'c' at index 3.
  EXPECT_EQ(QorFindByte(text, 2, 'c'), nullptr);
  // The two strings differ only in their last byte, which the comparison over all three bytes
  // catches.
  EXPECT_FALSE(QorSameBytes("abc", "abd", 3));
}

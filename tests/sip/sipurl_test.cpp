// SIP URIs: parsing, printing, escaping and resolution.
#include "sip/message/sipurl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

struct TRoundTrip {
  const char *text;
  bool parses;
  const char *user;
  const char *host;
  const char *printed;
};

// Parse and print; printed forms follow RFC 3261's URI grammar.
const TRoundTrip kRoundTrips[] = {
    {"sip:alice@h1", true, "alice", "h1", "sip:alice@h1"},
    // The scheme in any case (RFC 3261 19.1.4); printed in lower case.
    {"SIP:alice@h1", true, "alice", "h1", "sip:alice@h1"},
    {"sIp:alice@h1", true, "alice", "h1", "sip:alice@h1"},
    {"sips:alice@h1", false, "", "", ""},
    // IPv6 references (RFC 5118 4.1, 4.2), with and without a port.
    {"sip:[2001:db8::10]", true, "", "[2001:db8::10]", "sip:[2001:db8::10]"},
    {"sip:alice@[2001:db8::10]:5070;maddr=[2001:db8::1]", true, "alice", "[2001:db8::10]",
     "sip:alice@[2001:db8::10]:5070;maddr=[2001:db8::1]"},
    {"sip:[::ffff:192.0.2.1]:5060", true, "", "[::ffff:192.0.2.1]", "sip:[::ffff:192.0.2.1]:5060"},
    // Malformed ones (RFC 5118 4.5: three colons where two are meant).
    {"sip:[2001:db8:::10]", false, "", "", ""},
    {"sip:[2001:db8::10", false, "", "", ""},
    {"sip:[]", false, "", "", ""},
    {"sip:[h1]", false, "", "", ""},
    {"sip:[2001:db8::10%eth0]", false, "", "", ""},
    {"sip:h1;maddr=[2001:db8:::1]", false, "", "", ""},
    {"sip:h1:5060", true, "", "h1", "sip:h1:5060"},
    {"sip:h1", true, "", "h1", "sip:h1"},
    {"sip:h1:", true, "", "h1", "sip:h1:5060"},
    {"sip::pw@h1", true, "", "h1", "sip:guest:pw@h1"},
    {"sip:a%40b@h1", true, "a@b", "h1", "sip:a%40b@h1"},
    {"sip:h1.", false, "", "", ""},
    {"sip:-h1", false, "", "", ""},
    {"sip:h1..x", false, "", "", ""},
    {"sip:my_host", true, "", "my_host", "sip:my_host"},
    {"sip:a--b", true, "", "a--b", "sip:a--b"},
    {"sip:h1;lr;transport=udp", true, "", "h1", "sip:h1;lr;transport=udp"},
    {"sip:h1;ttl=1", true, "", "h1", "sip:h1"},
    {"sip:h1;ttl=5", true, "", "h1", "sip:h1;ttl=5"},
    {"sip:h1;x=%41", true, "", "h1", "sip:h1;x=A"},
    {"sip:h1;;x", false, "", "", ""},
    {"sip:\xc3\xa9@h1", false, "", "", ""},
    {"sip:%c3%a9@h1", true, "\xc3\xa9", "h1", "sip:%c3%a9@h1"},
    {"sip:h1?Subject=hi&Priority=urgent", true, "", "h1", "sip:h1?Subject=hi&Priority=urgent"},
    // User parts may hold ";" "?" "/" before the "@".
    {"sip:user;par=u%40example.net@example.com", true, "user;par=u@example.net", "example.com",
     "sip:user;par=u%40example.net@example.com"},
    {"sip:+15551234;phone-context=+1@host", true, "+15551234;phone-context=+1", "host",
     "sip:+15551234;phone-context=+1@host"},
    {"sip:a?b/c@host", true, "a?b/c", "host", "sip:a?b/c@host"},
    // Parameter names are unescaped too; paramchar stands unescaped in print.
    {"sip:h1;%6C%72", true, "", "h1", "sip:h1;lr"},
    {"sip:h1;branch=z9hG4bK+x", true, "", "h1", "sip:h1;branch=z9hG4bK+x"},
    {"sip:h1;p=a[b]/c:d&e+f$g", true, "", "h1", "sip:h1;p=a[b]/c:d&e+f$g"},
    {"sip:h1;p=%22%5c", true, "", "h1", "sip:h1;p=%22%5c"},
    {"sip:h1?X=a-b_c.d~e", true, "", "h1", "sip:h1?X=a-b_c.d~e"},
    {"sip:h1?X=a%40b%2cc", true, "", "h1", "sip:h1?X=a%40b%2cc"},
};

TEST(SipURL, ParsesAndPrints) {
  for (const TRoundTrip &t : kRoundTrips) {
    SCOPED_TRACE(t.text);
    CQorSIPURL url;
    const char *text = t.text;
    const char *stop = url.ParseFrom(text);
    EXPECT_EQ(!t.parses, url.IsEmpty());
    EXPECT_EQ(t.user, Str(url.m_cUser));
    EXPECT_EQ(t.host, Str(url.m_cHost));
    EXPECT_EQ(t.printed, Str(url.Print()));
    if (t.parses) {
      EXPECT_EQ(text + strlen(text), stop);
      // The print is a fixed point.
      CQorSIPURL again(url.Print());
      EXPECT_EQ(t.printed, Str(again.Print()));
    } else {
      EXPECT_EQ(text, stop);
    }
  }
}

TEST(SipURL, DefaultsAndPortFlag) {
  CQorSIPURL url(CVsString("sip:alice@h1"));
  EXPECT_EQ("5060", Str(url.m_cPort));
  EXPECT_FALSE(url.m_bPortGiven);
  EXPECT_EQ("1", Str(url.GetParam("ttl")));
  EXPECT_EQ(1u, url.m_mapParams.GetCount());

  CQorSIPURL upper(CVsString("SIP:alice@h1"));
  EXPECT_EQ("sip:alice@h1", Str(upper.Print()));
  CQorSIPURL given(CVsString("sip:h1:5070"));
  EXPECT_TRUE(given.m_bPortGiven);
  EXPECT_EQ("5070", Str(given.m_cPort));
}

// A URI parses alike whatever it held before: a new one keeps its default
// texts in place, a used one is cleared first, and a text that does not
// parse leaves both alike too.
TEST(SipURL, ParsesAlikeWhateverItHeldBefore) {
  auto describe = [](const CQorSIPURL &u) {
    std::string d = Str(u.Print()) + "|" + Str(u.m_cUser) + "|" + Str(u.m_cPassword) + "|" + Str(u.m_cHost) + "|" +
                    Str(u.m_cPort) + "|";
    for (TVsStrick_VS_POS pos = u.m_mapParams.GetHeadPosition(); pos; pos = u.m_mapParams.GetNextPosition(pos))
      d += Str(u.m_mapParams.GetKeyAt(pos)) + "=" + Str(u.m_mapParams.GetValueAt(pos)) + ";";
    d += "|";
    for (TVsStrick_VS_POS pos = u.m_mapHeaders.GetHeadPosition(); pos; pos = u.m_mapHeaders.GetNextPosition(pos))
      d += Str(u.m_mapHeaders.GetKeyAt(pos)) + "=" + Str(u.m_mapHeaders.GetValueAt(pos)) + "&";
    return d;
  };
  const char *texts[] = {
      "sip:alice@h1",
      "sip:alice@h1:5060",
      "sip:alice:pw@h1:5070;transport=tcp;lr",
      "sip:h1;ttl=5;maddr=10.0.0.1",
      "sip:h1;TTL=",
      "sip:h1;ttl=1;x",
      "sip:a%40b@h1?subject=hi&priority=urgent",
      "sip:h1;lr?",
      "sip:",
      "sip:a@-bad",
      "tel:+123",
  };
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    CQorSIPURL fresh;
    const char *freshStop = fresh.ParseFrom(t);
    CQorSIPURL used(CVsString("sip:x:pw@other;transport=udp;ttl=9;q=1?h=v"));
    ASSERT_FALSE(used.IsEmpty());
    const char *usedStop = used.ParseFrom(t);
    CQorSIPURL twice;
    twice.ParseFrom(t);
    const char *twiceStop = twice.ParseFrom(t);
    EXPECT_EQ(freshStop, usedStop);
    EXPECT_EQ(freshStop, twiceStop);
    EXPECT_EQ(describe(fresh), describe(used));
    EXPECT_EQ(describe(fresh), describe(twice));
    if (!fresh.IsEmpty()) {
      CQorSIPURL copy(fresh);
      EXPECT_EQ(describe(fresh), describe(copy));
    }
  }
  // Parameters go before the default ttl, in the order they came.
  CQorSIPURL u;
  u.ParseFrom("sip:h1;b=2;a=1");
  TVsStrick_VS_POS pos = u.m_mapParams.GetHeadPosition();
  EXPECT_EQ("b", Str(u.m_mapParams.GetKeyAt(pos)));
  pos = u.m_mapParams.GetNextPosition(pos);
  EXPECT_EQ("a", Str(u.m_mapParams.GetKeyAt(pos)));
  pos = u.m_mapParams.GetNextPosition(pos);
  EXPECT_EQ("ttl", Str(u.m_mapParams.GetKeyAt(pos)));
  EXPECT_EQ("1", Str(u.m_mapParams.GetValueAt(pos)));
  // Emptied, a URI is a new one again.
  u.Empty();
  EXPECT_EQ("5060", Str(u.m_cPort));
  EXPECT_EQ(1u, u.m_mapParams.GetCount());
  EXPECT_EQ("1", Str(u.GetParam("ttl")));
}

TEST(SipURL, StopsWhereTheEnclosingTextTakesOver) {
  const char *text = "sip:bob@h1>;tag=1";
  CQorSIPURL url;
  EXPECT_EQ(text + 10, url.ParseFrom(text));
  EXPECT_EQ('>', *url.ParseFrom(text));
  // Bounded parses never look past the given end.
  const char bytes[] = {'s', 'i', 'p', ':', 'h', '1', ';', 'l', 'r'};
  EXPECT_EQ(bytes + 6, url.ParseFrom(bytes, bytes + 6));
  EXPECT_EQ("sip:h1", Str(url.Print()));
}

TEST(SipURL, Escaping) {
  struct {
    const char *text;
    int component;
    const char *escaped;
  } cases[] = {
      {"a b", CQorSIPURL::eUser, "a%20b"},
      {"a@b:c", CQorSIPURL::eUser, "a%40b%3ac"},
      {"u;v?w/x&y=z+$,", CQorSIPURL::eUser, "u;v?w/x&y=z+$,"},
      {"p;w", CQorSIPURL::ePassword, "p%3bw"},
      {"ex-am_ple.com", CQorSIPURL::eHost, "ex-am_ple.com"},
      {"50a", CQorSIPURL::ePort, "50%61"},
      {"\"\\", CQorSIPURL::eParams, "%22%5c"},
      {"[]/:&+$-_.!~*'()", CQorSIPURL::eParams, "[]/:&+$-_.!~*'()"},
      {";=?@,", CQorSIPURL::eParams, "%3b%3d%3f%40%2c"},
      {"[]/?:+$-_.!~*'()", CQorSIPURL::eHeaders, "[]/?:+$-_.!~*'()"},
      {"@,;=&", CQorSIPURL::eHeaders, "%40%2c%3b%3d%26"},
      {"x\xff", 99, "x%ff"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.escaped, Str(QorURIEscape(c.text, c.component)));
  }
  EXPECT_EQ("JJ%zz", Str(QorURIUnescape("%4a%4A%zz")));
  EXPECT_EQ("%", Str(QorURIUnescape("%")));
  EXPECT_EQ("", Str(QorURIUnescape("")));
  // A NUL cannot be held in a string; it keeps its escaped form both ways.
  EXPECT_EQ("a%00b", Str(QorURIUnescape("a%00b")));
  EXPECT_EQ("a%00b", Str(QorURIEscape("a%00b", CQorSIPURL::eUser)));
}

// An escaped NUL and an escaped "%" before "00" or "25" must stay apart: each
// prints as it came, and no decoded part holds a NUL byte.
TEST(SipURL, EscapedPercentAndNulRoundTrip) {
  struct {
    const char *text;
    const char *user;  // decoded
    const char *param; // decoded value of "p"
  } cases[] = {
      {"sip:%2500@h;p=%2500", "%2500", "%2500"},
      {"sip:%00@h;p=%00", "%00", "%00"},
      {"sip:100%25@h;p=x%25", "100%", "x%"},
      {"sip:%2525@h;p=%2525%2500", "%2525", "%2525%2500"},
      {"sip:%25%00@h;p=%25%2541", "%%00", "%%41"},
      {"sip:a%2500%00b@h;p=%00%2500", "a%2500%00b", "%00%2500"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CQorSIPURL url(c.text);
    ASSERT_FALSE(url.IsEmpty());
    EXPECT_EQ(c.user, Str(url.m_cUser));
    EXPECT_EQ(c.param, Str(url.GetParam("p")));
    EXPECT_EQ(strlen(url.m_cUser), static_cast<size_t>(url.m_cUser.GetLength()));
    EXPECT_EQ(c.text, Str(url.Print()));
    EXPECT_EQ(c.user, Str(QorURIUnescape(QorURIEscape(url.m_cUser, CQorSIPURL::eUser))));
  }
  // Escaped digits after an escaped "%" are no NUL either.
  CQorSIPURL digits("sip:%25%30%30@h");
  EXPECT_EQ("sip:%2500@h", Str(digits.Print()));
  EXPECT_NE(Str(CQorSIPURL("sip:%00@h").m_cUser), Str(digits.m_cUser));
}

TEST(SipURL, ComponentsAndParameters) {
  CQorSIPURL url(CVsString("sip:bob@h1;transport=tcp;maddr=10.0.0.1?Subject=x"));
  EXPECT_EQ("tcp", Str(url.GetComponent(CQorSIPURL::eTransport)));
  EXPECT_EQ("10.0.0.1", Str(url.GetComponent(CQorSIPURL::eMaddr)));
  EXPECT_EQ("", Str(url.GetComponent(CQorSIPURL::eTag)));
  EXPECT_EQ(";transport=tcp;maddr=10.0.0.1", Str(url.GetComponent(CQorSIPURL::eParams)));
  EXPECT_EQ("?Subject=x", Str(url.GetComponent(CQorSIPURL::eHeaders)));
  url.SetComponent(CQorSIPURL::eTag, "77");
  url.RemoveComponent(CQorSIPURL::eTransport);
  EXPECT_EQ("sip:bob@h1;maddr=10.0.0.1;tag=77?Subject=x", Str(url.Print()));
  url.SetParam("lr", "", true);
  EXPECT_TRUE(url.HasParam("LR", true));
  EXPECT_FALSE(url.HasParam("lr", false));
  url.SetParam("lr", "", false);
  EXPECT_FALSE(url.HasParam("lr", true));
  url.RemoveAllParams();
  EXPECT_FALSE(url.HasParam("ttl", true));
  url.SetHeader("X", "");
  EXPECT_EQ("sip:bob@h1?Subject=x&X=", Str(url.Print()));
}

TEST(SipURL, CopiesShareNothingAfterMakeThreadUnique) {
  CQorSIPURL a(CVsString("sip:bob@h1;x=y?h=v"));
  CQorSIPURL b(a);
  b.MakeThreadUnique();
  EXPECT_NE(static_cast<const char *>(a.m_cUser), static_cast<const char *>(b.m_cUser));
  EXPECT_NE(static_cast<const char *>(a.GetParam("x")), static_cast<const char *>(b.GetParam("x")));
  EXPECT_EQ(Str(a.Print()), Str(b.Print()));
}

// The names a URI is looked up by: "maddr" first, the port only when
// written (0 asks for SRV); nothing for what IPv4 cannot reach.
TEST(SipURL, LooksUpMaddrThenTheHostWithThePortWritten) {
  struct {
    const char *uri;
    std::vector<std::string> names;
    bool built = false;
  } cases[] = {
      {"sip:example.test", {"example.test:0"}},
      {"sip:pbx.example.test:5090", {"pbx.example.test:5090"}},
      {"sip:example.test:5060", {"example.test:5060"}},
      {"sip:10.77.0.1", {"10.77.0.1:0"}},
      {"sip:u@example.test;maddr=pbx.example.test", {"pbx.example.test:0", "example.test:0"}},
      {"sip:u@example.test:5070;maddr=10.77.0.9", {"10.77.0.9:5070", "example.test:5070"}},
      {"sip:pbx.example.test:5090", {"pbx.example.test:5090"}, true},
      {"sip:pbx.example.test:5060", {"pbx.example.test:0"}, true},
      {"sip:pbx.example.test:99999", {}},
      {"sip:pbx.example.test:0", {}},
      // An IPv6 reference is an address: never looked up, unreachable over IPv4.
      {"sip:[2001:db8::10]", {}},
      {"sip:u@[2001:db8::10]:5070", {}},
      {"sip:u@pbx.example.test;maddr=[2001:db8::1]", {"pbx.example.test:0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    CQorSIPURL url{CVsString(c.uri)};
    if (c.built) {
      // Built, not parsed: the port set without the flag.
      url.m_bPortGiven = false;
    }
    TQorSIPLookup found[2];
    int n = url.GetLookups(found);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
      names.push_back(Str(found[i].m_cHost) + ":" + std::to_string(found[i].m_wPort));
    EXPECT_EQ(c.names, names);
  }
}

} // namespace

namespace {

// Each parameter and header costs a parse and memory: a URI holds at most
// kMaxURIParts of each, repeated names included.
TEST(SipURL, PartsPerURIAreCapped) {
  struct {
    const char *unit;
    int count;
    bool parses;
  } cases[] = {{";p=1", kMaxURIParts, true}, {";p=1", kMaxURIParts + 1, false},
               {";p", kMaxURIParts + 1, false}, {"&h=1", kMaxURIParts - 1, true},
               {"&h=1", kMaxURIParts, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " x" + std::to_string(c.count));
    std::string text = c.unit[0] == '&' ? "sip:h1?h=1" : "sip:h1";
    for (int i = 0; i < c.count; ++i)
      text += c.unit;
    CQorSIPURL url;
    url.ParseFrom(text.c_str());
    EXPECT_EQ(c.parses, !url.IsEmpty());
  }
}

} // namespace

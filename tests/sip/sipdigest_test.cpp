// Digest credentials: challenges taken from parsed responses, nonce counts,
// and responses checked against RFC 2617's example and an independent
// computation in python's hashlib from the header text we write.
#include "sip/message/sipdigest.h"

#include "portability/run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef CQorSIPMessage M;

// Copies exactly GetLength() bytes, so embedded CR, LF or NUL bytes take part in comparisons.
std::string Str(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// Parsing reports trouble through m_eFault rather than a return value, so callers check that
// field.
M Parse(const std::string &text) { return M(text.data(), static_cast<DWORD>(text.size())); }

// A request as the engine would hold it before credentials are added.
M Request(const std::string &method, const std::string &body = std::string()) {
  // The CSeq method matches the request line, and Content-Length is computed from the body.
  // auth-int therefore hashes exactly the body bytes the packet carries.
  return Parse(method + " sip:registrar.test;transport=udp SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK2\r\n"
               "From: <sip:alice@realm.test>;tag=f1\r\nTo: <sip:alice@realm.test>\r\n"
               "Call-ID: c2\r\nCSeq: 2 " + method + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
}

// The extra header line is inserted before Content-Length and must not end in CRLF, since one is
// appended here.
M Challenge(int status, const std::string &header) {
  std::string text = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
                     "From: <sip:a@r.test>;tag=f1\r\nTo: <sip:a@r.test>;tag=t1\r\n"
                     "Call-ID: c1\r\nCSeq: 1 REGISTER\r\n" + header + "\r\nContent-Length: 0\r\n\r\n";
  return Parse(text);
}

// The caller owns the buffer GetAsPacket hands back; it is copied and then released with delete[].
// An empty string means the message could not be written.
std::string Packet(const M &m) {
  BYTE *p = nullptr;
  DWORD n = 0;
  if (!m.GetAsPacket(p, n))
    return std::string();
  std::string s(reinterpret_cast<char *>(p), n);
  delete[] p;
  return s;
}

// Two lower-case hex digits per byte, so "\r" becomes "0d". Spaces, tabs and line breaks in
// packets and passwords therefore survive python's whitespace split.
std::string Hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h.empty() ? "00" : h;  // "00" stands for nothing: split() needs a field
}

// The inputs are the RFC's worked example, and the expected value is its published response for
// qop auth.
TEST(SipDigest, RfcExampleResponse) {
  CQorDigestInput in;
  in.m_cUsername = "Mufasa";
  in.m_cRealm = "testrealm@host.com";
  in.m_cPassword = "Circle Of Life";
  in.m_cMethod = "GET";
  in.m_cURI = "/dir/index.html";
  in.m_cNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  in.m_cCNonce = "0a4f113b";
  in.m_cNC = "00000001";
  in.m_cQop = "auth";
  EXPECT_EQ("6629fae49393a05397450978507c4ef1", Str(QorComputeDigestResponse(in)));
  // Without qop the cnonce and nc take no part (RFC 2069 form).
  in.m_cQop = "";
  const std::string noQop = Str(QorComputeDigestResponse(in));
  in.m_cCNonce = "other";
  in.m_cNC = "00000009";
  EXPECT_EQ(noQop, Str(QorComputeDigestResponse(in)));
}

// auth is preferred over auth-int whenever both are offered, whatever their order. Spaces and tabs
// around tokens are ignored, and matching ignores case but the result is lower-case. An empty
// offer is usable with an empty choice, meaning no qop. auth-conf alone or beside an unknown token
// is unusable, and tokens match whole, so "authx" and "xauth" count for nothing.
TEST(SipDigest, QopChoice) {
  struct Row {
    const char *offered;
    bool usable;
    const char *chosen;
  } rows[] = {
      {"", true, ""},
      {"auth", true, "auth"},
      {"auth-int", true, "auth-int"},
      {"auth-int, auth", true, "auth"},
      {"auth,auth-int", true, "auth"},
      {" auth-int ,\tauth ", true, "auth"},
      {"auth-int,auth-conf", true, "auth-int"},  // one token, never the list
      {"AUTH", true, "auth"},
      {"auth-conf", false, ""},
      {"auth-conf,token", false, ""},
      {"authx,xauth", false, ""},
  };
  for (const Row &r : rows) {
    // Preset to a marker so a usable row proves QorChooseQop writes the choice, even an empty one.
    CVsString chosen("unchanged");
    bool usable = QorChooseQop(r.offered, chosen);
    EXPECT_EQ(r.usable, usable) << r.offered;
    if (r.usable) {
      EXPECT_EQ(r.chosen, Str(chosen)) << r.offered;
    }
  }
}

// A 401 is answered only through WWW-Authenticate and a 407 only through Proxy-Authenticate. Other
// statuses, SHA-256 and a bare auth-conf are refused. The algorithm is stored in the case
// received, and qop holds the single chosen token.
TEST(SipDigest, TakingChallenges) {
  struct Row {
    int status;
    const char *header;
    bool usable;
    bool www, proxy;
    const char *qop, *algorithm;
  } rows[] = {
      {401, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\", qop=\"auth-int, auth\"", true,
       true, false, "auth", ""},
      {407, "Proxy-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\", qop=\"auth-int\"", true,
       false, true, "auth-int", ""},
      {401, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\", algorithm=md5-sess", true,
       true, false, "", "md5-sess"},
      {401, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\", algorithm=MD5", true, true,
       false, "", "MD5"},
      {401, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\", algorithm=SHA-256", false,
       false, false, "", ""},
      {401, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\", qop=\"auth-conf\"", false,
       false, false, "", ""},
      // The header that does not belong to the status is not answered.
      {401, "Proxy-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\"", false, false, false, "",
       ""},
      {407, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\"", false, false, false, "", ""},
      {403, "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n1\", opaque=\"o1\"", false, false, false, "", ""},
  };
  for (const Row &r : rows) {
    M resp = Challenge(r.status, r.header);
    ASSERT_EQ(M::eFaultNone, resp.m_eFault) << r.header;
    CQorSIPChallenge c;
    EXPECT_EQ(r.usable, QorTakeChallenge(resp, c)) << r.header;
    EXPECT_EQ(r.www, c.m_bWWWAuthenticate) << r.header;
    EXPECT_EQ(r.proxy, c.m_bProxyAuthenticate) << r.header;
    // A refused challenge leaves both flags false and stores no nonce.
    if (!r.usable) {
      EXPECT_TRUE(c.m_cNonce.IsEmpty()) << r.header;
      continue;
    }
    EXPECT_EQ("r.test", Str(c.m_cRealm));
    EXPECT_EQ("n1", Str(c.m_cNonce));
    EXPECT_EQ("o1", Str(c.m_cOpaque));
    EXPECT_EQ(r.qop, Str(c.m_cQop)) << r.header;
    EXPECT_EQ(r.algorithm, Str(c.m_cAlgorithm)) << r.header;
    // One attempt per request: a record that already carried credentials
    // refuses the next challenge, 401 after 407 or the reverse included.
    M again = Challenge(r.status == 401 ? 407 : 401,
                        r.status == 401 ? "Proxy-Authenticate: Digest realm=\"r.test\", nonce=\"n2\""
                                        : "WWW-Authenticate: Digest realm=\"r.test\", nonce=\"n2\"");
    // Both the crossed status and a repeat of the original challenge are refused. The nonce still
    // reads n1, so a refusal does not overwrite the stored challenge.
    EXPECT_FALSE(QorTakeChallenge(again, c));
    EXPECT_FALSE(QorTakeChallenge(resp, c));
    EXPECT_EQ("n1", Str(c.m_cNonce));
  }
}

// Counts are kept per nonce, keyed by exact string, with times in milliseconds. abc was last used
// at 3000, so 3000 plus the limit is exactly the limit and continues to 4. xyz at 3001 plus the
// limit is one ms over and restarts at 1. ABC, idle past the limit by then, is gone, which leaves
// two entries.
TEST(SipDigest, NonceCounts) {
  CQorNonceCounter counter;
  EXPECT_EQ(1u, counter.GetNextNonceCount("abc", 1000));
  EXPECT_EQ(2u, counter.GetNextNonceCount("abc", 2000));
  EXPECT_EQ(1u, counter.GetNextNonceCount("ABC", 2000));  // exact keys
  EXPECT_EQ(1u, counter.GetNextNonceCount("xyz", 2000));
  EXPECT_EQ(3u, counter.GetNextNonceCount("abc", 3000));
  EXPECT_EQ(2u, counter.GetNextNonceCount("xyz", 3000));
  // Exactly an hour idle is kept; longer starts again at 1.
  EXPECT_EQ(4u, counter.GetNextNonceCount("abc", 3000 + CQorNonceCounter::kIdleLimitMs));
  EXPECT_EQ(1u, counter.GetNextNonceCount("xyz", 3001 + CQorNonceCounter::kIdleLimitMs));
  EXPECT_EQ(2u, counter.GetSize());

  // Peer-chosen nonces cannot grow the map: the least recently used goes.
  CQorNonceCounter small(3);
  small.GetNextNonceCount("keep", 10);
  for (int i = 0; i < 1000; ++i) {
    small.GetNextNonceCount(("n" + std::to_string(i)).c_str(), 20 + i);
    small.GetNextNonceCount("keep", 20 + i);
  }
  EXPECT_EQ(3u, small.GetSize());
  EXPECT_EQ(1002u, small.GetNextNonceCount("keep", 5000));
}

// A cnonce is 32 upper-case hex characters, and two calls give different values.
TEST(SipDigest, CNoncesAreFreshHex) {
  CVsString a, b;
  ASSERT_TRUE(QorMakeCNonce(a));
  ASSERT_TRUE(QorMakeCNonce(b));
  EXPECT_NE(Str(a), Str(b));
  ASSERT_EQ(32, a.GetLength());
  for (char ch : Str(a))
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << Str(a);
}

// python reads the packet we wrote, takes the credential parameters from the
// header text and recomputes the response from the password with hashlib.
const char kChecker[] = R"PY(
import sys, hashlib, re
def md5(b): return hashlib.md5(b).hexdigest().encode()
for line in sys.stdin:
    pk, pw = [bytes.fromhex(x) if x != "00" else b"" for x in line.split()]
    head, _, body = pk.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    method, uri, _ = lines[0].split(b" ")
    outs = []
    for l in lines[1:]:
        name, _, value = l.partition(b":")
        name = name.strip()
        if name.lower() not in (b"authorization", b"proxy-authorization"):
            continue
        v = value.strip()
        if not v.startswith(b"Digest "):
            outs.append(b"noscheme"); continue
        p = {}; order = []
        for m in re.finditer(rb'([a-z]+)=("([^"]*)"|[^,\s]*)', v[7:]):
            k = m.group(1).decode()
            p[k] = m.group(3) if m.group(3) is not None else m.group(2)
            order.append(k)
        g = lambda k: p.get(k, b"")
        ha1 = md5(g("username") + b":" + g("realm") + b":" + pw)
        if g("algorithm").lower() == b"md5-sess":
            ha1 = md5(ha1 + b":" + g("nonce") + b":" + g("cnonce"))
        a2 = method + b":" + uri
        if g("qop").lower() == b"auth-int":
            a2 += b":" + md5(body)
        ha2 = md5(a2)
        if g("qop"):
            r = md5(ha1 + b":" + g("nonce") + b":" + g("nc") + b":" + g("cnonce") + b":" + g("qop") + b":" + ha2)
        else:
            r = md5(ha1 + b":" + g("nonce") + b":" + ha2)
        ok = r == g("response") and g("uri") == uri
        outs.append(name + b"=" + (b"ok" if ok else b"bad") + b":" + ",".join(order).encode())
    print((b" ".join(outs) or b"none").decode())
)PY";

// All rows share one challenge whose nonce holds '/', '+' and '='. expect lists python's verdict
// together with the parameter names in the order they were written. The row with both flags set
// must produce two headers, checked in order on one line.
TEST(SipDigest, WrittenCredentialsAgainstHashlib) {
  struct Row {
    bool www, proxy;
    const char *method;
    const char *algorithm, *qop, *opaque;
    const char *password;
    const char *body;
    DWORD nc;
    const char *expect;  // python's verdict per header
  } rows[] = {
      {true, false, "REGISTER", "", "", "", "secret", "", 1, "Authorization=ok:username,realm,nonce,response,uri"},
      {true, false, "REGISTER", "MD5", "auth", "op1", "pass word", "", 1,
       "Authorization=ok:username,realm,nonce,response,uri,algorithm,opaque,qop,cnonce,nc"},
      {false, true, "INVITE", "", "auth-int", "", "tab\there", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", 7,
       "Proxy-Authorization=ok:username,realm,nonce,response,uri,qop,cnonce,nc"},
      {true, false, "INVITE", "", "auth-int", "", " lead and trail ", "", 2,
       "Authorization=ok:username,realm,nonce,response,uri,qop,cnonce,nc"},
      {true, false, "REGISTER", "MD5-sess", "", "", "s e\tc", "", 1,
       "Authorization=ok:username,realm,nonce,response,uri,algorithm"},
      {true, false, "REGISTER", "md5-sess", "auth", "o", "p\t ", "", 255,
       "Authorization=ok:username,realm,nonce,response,uri,algorithm,opaque,qop,cnonce,nc"},
      {false, true, "CANCEL", "MD5-sess", "auth-int", "o", "x y", "body", 3,
       "Proxy-Authorization=ok:username,realm,nonce,response,uri,algorithm,opaque,qop,cnonce,nc"},
      {true, true, "BYE", "MD5", "auth", "", "both", "", 4,
       "Authorization=ok:username,realm,nonce,response,uri,algorithm,qop,cnonce,nc "
       "Proxy-Authorization=ok:username,realm,nonce,response,uri,algorithm,qop,cnonce,nc"},
  };
  std::string input;
  std::vector<std::string> packets;
  for (const Row &r : rows) {
    M req = Request(r.method, r.body);
    ASSERT_EQ(M::eFaultNone, req.m_eFault) << r.method;
    CQorSIPChallenge c;
    c.m_bWWWAuthenticate = r.www;
    c.m_bProxyAuthenticate = r.proxy;
    c.m_cRealm = "realm.test";
    c.m_cNonce = "a1b2/c3+d4=";
    c.m_cOpaque = r.opaque;
    c.m_cQop = r.qop;
    c.m_cAlgorithm = r.algorithm;
    ASSERT_TRUE(QorWriteCredentials(req, c, r.nc, "alice", r.password)) << r.method;
    // nc is written as eight lower-case hex digits, so 255 becomes 000000ff. The header the
    // challenge selects gets a 32-character cnonce.
    if (*r.qop) {
      char nc[16];
      snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(r.nc));
      EXPECT_EQ(nc, Str(r.www ? req.m_cAuthNC : req.m_cProxyAuthNC));
      EXPECT_EQ(32, (r.www ? req.m_cAuthCNonce : req.m_cProxyAuthCNonce).GetLength());
    } else {
      EXPECT_TRUE(req.m_cAuthCNonce.IsEmpty() && req.m_cAuthNC.IsEmpty());
    }
    std::string pk = Packet(req);
    ASSERT_FALSE(pk.empty()) << r.method;
    // Our own parser takes the written request without fault.
    M back = Parse(pk);
    EXPECT_EQ(M::eFaultNone, back.m_eFault) << pk;
    EXPECT_EQ(req.m_eMethod, back.m_eMethod);
    packets.push_back(pk);
    input += Hex(pk) + " " + Hex(r.password) + "\n";
  }
  // A single python run checks every row and prints one line per row, in row order.
  ProgramResult res = RunProgram({"python3", "-c", kChecker}, {}, input);
  ASSERT_TRUE(res.Exited0()) << res.output;
  size_t pos = 0;
  // Output lines are matched to rows by index, and the packet is printed on mismatch for
  // diagnosis.
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    size_t nl = res.output.find('\n', pos);
    ASSERT_NE(std::string::npos, nl) << res.output;
    EXPECT_EQ(rows[i].expect, res.output.substr(pos, nl - pos)) << packets[i];
    pos = nl + 1;
  }
}

// Two counts are drawn for the same nonce: 1, then 2. b1 and b2 stand for a retransmission sent
// with the same count. Each write draws a new cnonce, so their responses differ.
TEST(SipDigest, RetransmissionsKeepTheCountWithNewCNonce) {
  M resp = Challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"same\", qop=\"auth\"");
  CQorSIPChallenge c;
  ASSERT_TRUE(QorTakeChallenge(resp, c));
  CQorNonceCounter counter;
  const DWORD first = counter.GetNextNonceCount(c.m_cNonce, 100);
  const DWORD second = counter.GetNextNonceCount(c.m_cNonce, 200);
  M a(M::eRegister, CQorSIPURL(CVsString("sip:r.test")));
  M b1(M::eRegister, CQorSIPURL(CVsString("sip:r.test")));
  M b2(M::eRegister, CQorSIPURL(CVsString("sip:r.test")));
  ASSERT_TRUE(QorWriteCredentials(a, c, first, "u", "p"));
  ASSERT_TRUE(QorWriteCredentials(b1, c, second, "u", "p"));
  ASSERT_TRUE(QorWriteCredentials(b2, c, second, "u", "p"));
  EXPECT_EQ("00000001", Str(a.m_cAuthNC));
  EXPECT_EQ("00000002", Str(b1.m_cAuthNC));
  EXPECT_EQ("00000002", Str(b2.m_cAuthNC));
  EXPECT_NE(Str(b1.m_cAuthCNonce), Str(b2.m_cAuthCNonce));
  EXPECT_NE(Str(b1.m_cAuthResponse), Str(b2.m_cAuthResponse));

  // A fixed cnonce gives the same response; ACKs and flagless records get none.
  const CVsString fixed("0a4f113b");
  M f1(M::eRegister, CQorSIPURL(CVsString("sip:r.test")));
  M f2(M::eRegister, CQorSIPURL(CVsString("sip:r.test")));
  // The last argument supplies the cnonce instead of a fresh one, which makes the response
  // repeatable.
  ASSERT_TRUE(QorWriteCredentials(f1, c, 1, "u", "p", &fixed));
  ASSERT_TRUE(QorWriteCredentials(f2, c, 1, "u", "p", &fixed));
  EXPECT_EQ(Str(f1.m_cAuthResponse), Str(f2.m_cAuthResponse));
  M ack(M::eAck, CQorSIPURL(CVsString("sip:r.test")));
  // ACK gets no credentials and keeps its Authorization flag clear.
  EXPECT_FALSE(QorWriteCredentials(ack, c, 1, "u", "p"));
  EXPECT_FALSE(ack.m_bAuthorization);
  CQorSIPChallenge none;
  M plain(M::eRegister, CQorSIPURL(CVsString("sip:r.test")));
  // A challenge record with neither flag set writes nothing.
  EXPECT_FALSE(QorWriteCredentials(plain, none, 1, "u", "p"));
  EXPECT_FALSE(plain.m_bAuthorization || plain.m_bProxyAuthorization);
}

}  // namespace

namespace {

// Values of response and cnonce become *** inside Authorization and Proxy-Authorization headers.
// Header and parameter names match without regard to case, and a space before the colon is
// allowed. Quotes stay in place, and an escaped quote counts as part of the value. An unterminated
// quoted value is masked and closed.
TEST(SipDigest, DiagnosticTextHidesResponseAndCNonce) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"REGISTER sip:r SIP/2.0\r\nAuthorization: Digest username=\"a\",realm=\"r\",nonce=\"n\","
       "response=\"0123abcd\",uri=\"sip:r\",qop=auth,cnonce=\"C0FFEE\",nc=00000001\r\nCSeq: 2 REGISTER\r\n\r\n",
       "REGISTER sip:r SIP/2.0\r\nAuthorization: Digest username=\"a\",realm=\"r\",nonce=\"n\","
       "response=\"***\",uri=\"sip:r\",qop=auth,cnonce=\"***\",nc=00000001\r\nCSeq: 2 REGISTER\r\n\r\n"},
      {"proxy-authorization : Digest username=\"a\", RESPONSE=0123, cnonce=\"a\\\"b\", nc=1\r\n",
       "proxy-authorization : Digest username=\"a\", RESPONSE=***, cnonce=\"***\", nc=1\r\n"},
      // Other headers, and names that only end in "response", stay as they are.
      {"Subject: response=\"x\"\r\nAuthorization: Digest username=\"a\",xresponse=\"y\"\r\n",
       "Subject: response=\"x\"\r\nAuthorization: Digest username=\"a\",xresponse=\"y\"\r\n"},
      {"Authorization: Digest response=\"unterminated", "Authorization: Digest response=\"***\""},
  };
  for (const Row &r : rows)
    EXPECT_EQ(r.out, Str(QorMaskDigestSecrets(r.in, strlen(r.in)))) << r.in;

  // A written request keeps nothing of the response or cnonce in its mask.
  M req = Request("REGISTER");
  CQorSIPChallenge c;
  // Both flags are set, so the request carries two headers, each with its own response and cnonce.
  c.m_bWWWAuthenticate = c.m_bProxyAuthenticate = true;
  c.m_cRealm = "r";
  c.m_cNonce = "n";
  c.m_cQop = "auth";
  ASSERT_TRUE(QorWriteCredentials(req, c, 1, "alice", "pw"));
  const std::string pk = Packet(req);
  const std::string masked = Str(QorMaskDigestSecrets(pk.data(), pk.size()));
  EXPECT_EQ(std::string::npos, masked.find(Str(req.m_cAuthResponse)));
  EXPECT_EQ(std::string::npos, masked.find(Str(req.m_cAuthCNonce)));
  // Four 32-character values, two MD5 responses and two cnonces, each shrink to three asterisks: 4
  // × 29 = 116 bytes fewer.
  EXPECT_EQ(pk.size() - 4 * 32 + 4 * 3, masked.size());
}

}  // namespace

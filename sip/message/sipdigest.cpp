/*
 * Computes SIP digest credentials and masks them in log text. QorTakeChallenge checks the
 * algorithm of a 401 or 407 challenge, picks one qop with QorChooseQop and copies the result into
 * a CQorSIPChallenge. QorWriteCredentials later combines that record, a nonce count from
 * CQorNonceCounter and a client nonce from QorMakeCNonce. It gets the response from
 * QorComputeDigestResponse and stores it on the request. QorTakeChallenge refuses a record whose
 * flags are already set, and QorWriteCredentials refuses one whose flags are not, so a record is
 * filled once and then answered. QorMaskDigestSecrets stands apart and only rewrites text.
 */
#include "sip/message/sipdigest.h"

#include "foundation/vsdigest.h"
#include "portability/syscalls.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Copies GetLength characters rather than stopping at the first NUL.
std::string Std(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

// A zero-length piece never reaches Write, so an empty field adds nothing between its colons.
void Feed(CVsMD5 &md5, const void *data, size_t length) {
  if (length)
    md5.Write(static_cast<const unsigned char *>(data), static_cast<DWORD>(length), nullptr);
}

void Feed(CVsMD5 &md5, const CVsString &s) { Feed(md5, static_cast<const char *>(s), s.GetLength()); }

void Colon(CVsMD5 &md5) { Feed(md5, ":", 1); }

// Needs an exact length as well as a case-insensitive match: "MD5-SESS" matches "md5-sess", but
// "md5-sess2" does not.
bool EqualsNoCase(const CVsString &s, const char *text) {
  return static_cast<size_t>(s.GetLength()) == strlen(text) && strncasecmp(s, text, strlen(text)) == 0;
}

}  // namespace

bool QorChooseQop(const CVsString &offered, CVsString &chosen) {
  // A list names alternatives; exactly one is answered, never the list itself
  // (the digest differs between them).
  bool auth = false, authInt = false, any = false;
  const std::string text = Std(offered);
  size_t start = 0;
  // The `<=` lets the segment after the last comma be examined, or the whole text when there is no
  // comma; start then passes the size and the loop ends. Example: "auth-int, auth" yields
  // "auth-int" and " auth", which trim to auth-int and auth, so both flags are set.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos)
      comma = text.size();
    size_t b = start, e = comma;
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
      ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
      --e;
    // Blank segments, as in " , ", are skipped, so an offer made only of blanks counts as no qop
    // at all.
    if (e > b) {
      any = true;
      if (e - b == 4 && strncasecmp(text.c_str() + b, "auth", 4) == 0)
        auth = true;
      else if (e - b == 8 && strncasecmp(text.c_str() + b, "auth-int", 8) == 0)
        authInt = true;
    }
    start = comma + 1;
  }
  // "auth" wins over "auth-int" whatever their order in the offer. An offer holding only unknown
  // tokens, such as "foo", returns false and leaves chosen untouched.
  if (auth)
    chosen = "auth";
  else if (authInt)
    chosen = "auth-int";
  else if (!any)
    chosen = "";
  else
    return false;
  return true;
}

bool QorIsDigestAlgorithmAcceptable(const CVsString &algorithm) {
  return algorithm.IsEmpty() || (algorithm.GetLength() >= 3 && strncasecmp(algorithm, "MD5", 3) == 0);
}

bool QorTakeChallenge(const CQorSIPMessage &response, CQorSIPChallenge &challenge) {
  if (challenge.HasCredentials())
    return false;
  // The status comes from GetResponseStatusCode, which maps unlisted codes, so only an exact 401
  // or 407 reaches a header lookup; any other code leaves found false.
  const DWORD status = response.GetResponseStatusCode();
  CVsString realm, domain, nonce, opaque, algorithm, qop;
  bool staleGiven = false, stale = false;
  bool found = false;
  if (status == 401)
    found = response.GetWWWAuthenticate(realm, domain, nonce, opaque, staleGiven, stale, algorithm, qop);
  else if (status == 407)
    found = response.GetProxyAuthenticate(realm, domain, nonce, opaque, staleGiven, stale, algorithm, qop);
  if (!found || !QorIsDigestAlgorithmAcceptable(algorithm))
    return false;
  CVsString chosen;
  if (!QorChooseQop(qop, chosen))
    return false;
  // Nothing is written until every check has passed, so a refusal leaves the record as it was.
  challenge.m_bWWWAuthenticate = status == 401;
  challenge.m_bProxyAuthenticate = status == 407;
  challenge.m_cRealm = realm;
  challenge.m_cNonce = nonce;
  challenge.m_cOpaque = opaque;
  challenge.m_cQop = chosen;
  challenge.m_cAlgorithm = algorithm;
  return true;
}

// A limit of zero becomes one, so the map can always hold the nonce just used.
CQorNonceCounter::CQorNonceCounter(size_t maxEntries) : m_maxEntries(maxEntries ? maxEntries : 1) {}

DWORD CQorNonceCounter::GetNextNonceCount(const CVsString &nonce, uint64_t now) {
  // Idle entries are purged on every call before the lookup, so a nonce unused for longer than
  // kIdleLimitMs starts again at 1.
  for (auto it = m_map.begin(); it != m_map.end();) {
    if (it->second.lastUse + kIdleLimitMs < now)
      it = m_map.erase(it);
    else
      ++it;
  }
  const std::string key = Std(nonce);
  auto found = m_map.find(key);
  if (found != m_map.end()) {
    found->second.count++;
    found->second.lastUse = now;
    return found->second.count;
  }
  // Only a new nonce can evict. The linear scan removes the entry with the smallest lastUse, i.e.
  // the least recently used.
  if (m_map.size() >= m_maxEntries) {
    auto oldest = m_map.begin();
    for (auto it = m_map.begin(); it != m_map.end(); ++it)
      if (it->second.lastUse < oldest->second.lastUse)
        oldest = it;
    m_map.erase(oldest);
  }
  m_map.emplace(key, SCounter{1, now});
  return 1;
}

CVsString QorComputeDigestResponse(const CQorDigestInput &in) {
  // withQop decides whether the cnonce enters the md5-sess key and whether nc, cnonce and qop
  // appear in the final hash.
  const bool withQop = !in.m_cQop.IsEmpty();
  CVsMD5 md5;
  md5.Init();
  Feed(md5, in.m_cUsername);
  Colon(md5);
  Feed(md5, in.m_cRealm);
  Colon(md5);
  Feed(md5, in.m_cPassword);
  md5.Close();
  CVsString ha1 = md5.GetDigest();
  if (EqualsNoCase(in.m_cAlgorithm, "md5-sess")) {
    // The session key hashes the hex text of the first hash, as every
    // server computes it, not its 16 raw bytes.
    const CVsString first = ha1;
    md5.Init();
    Feed(md5, first);
    Colon(md5);
    Feed(md5, in.m_cNonce);
    Colon(md5);
    Feed(md5, withQop ? in.m_cCNonce : CVsString());
    md5.Close();
    ha1 = md5.GetDigest();
  }
  // HA2 is method ":" URI. For auth-int, ":" and the hex MD5 of the body are appended, and a
  // missing body hashes as empty input.
  md5.Init();
  Feed(md5, in.m_cMethod);
  Colon(md5);
  Feed(md5, in.m_cURI);
  if (EqualsNoCase(in.m_cQop, "auth-int")) {
    CVsMD5 body;
    body.Init();
    if (in.m_pbyBody)
      Feed(body, in.m_pbyBody, in.m_dwBodyLength);
    body.Close();
    Colon(md5);
    Feed(md5, body.GetDigest());
  }
  md5.Close();
  const CVsString ha2 = md5.GetDigest();
  // The final hash is HA1:nonce:nc:cnonce:qop:HA2 when a qop was chosen, else HA1:nonce:HA2.
  md5.Init();
  Feed(md5, ha1);
  Colon(md5);
  Feed(md5, in.m_cNonce);
  Colon(md5);
  if (withQop) {
    Feed(md5, in.m_cNC);
    Colon(md5);
    Feed(md5, in.m_cCNonce);
    Colon(md5);
    Feed(md5, in.m_cQop);
    Colon(md5);
  }
  Feed(md5, ha2);
  md5.Close();
  return md5.GetDigest();
}

bool QorMakeCNonce(CVsString &cnonce) {
  BYTE bytes[16];
  if (!CryptGenRandom(0, sizeof bytes, bytes))
    return false;
  // Two digits per byte plus the NUL that each snprintf call writes: the last call puts its NUL in
  // text[32], and the string takes only the 32 digits.
  char text[33];
  for (size_t i = 0; i < sizeof bytes; ++i)
    snprintf(text + 2 * i, 3, "%02X", bytes[i]);
  cnonce = CVsString(text, 32);
  return true;
}

bool QorWriteCredentials(CQorSIPMessage &request, const CQorSIPChallenge &challenge, DWORD nonceCount,
                         const CVsString &username, const CVsString &password, const CVsString *cnonce) {
  // A record without flags has no challenge to answer, and an ACK is refused outright.
  if (!challenge.HasCredentials() || request.m_eMethod == CQorSIPMessage::eAck)
    return false;
  CQorDigestInput in;
  in.m_cUsername = username;
  in.m_cRealm = challenge.m_cRealm;
  in.m_cPassword = password;
  // The method text comes from the method table. Only values beyond that table fall back to the
  // request's own method text.
  in.m_cMethod = QorMethodAsString(request.m_eMethod);
  if (in.m_cMethod.IsEmpty())
    in.m_cMethod = request.m_cMethod;
  in.m_cURI = request.m_urlRequest.Print();
  in.m_cNonce = challenge.m_cNonce;
  in.m_cQop = challenge.m_cQop;
  in.m_cAlgorithm = challenge.m_cAlgorithm;
  if (!in.m_cQop.IsEmpty()) {
    if (cnonce)
      in.m_cCNonce = *cnonce;
    else if (!QorMakeCNonce(in.m_cCNonce))
      return false;
    // Eight lower-case hex digits: count 1 gives "00000001" and count 26 gives "0000001a".
    in.m_cNC.Format("%08x", static_cast<unsigned>(nonceCount));
  }
  // The body pointer refers into the request's own storage and is only read before the request is
  // changed below.
  request.GetMessageBodyAsBlob(in.m_pbyBody, in.m_dwBodyLength);
  const CVsString response = QorComputeDigestResponse(in);
  // When both flags are set, both headers are written with the same response.
  if (challenge.m_bWWWAuthenticate)
    request.SetAuthorization(in.m_cUsername, in.m_cRealm, in.m_cNonce, response, in.m_cURI, challenge.m_cOpaque,
                             in.m_cAlgorithm, in.m_cQop, in.m_cCNonce, in.m_cNC);
  if (challenge.m_bProxyAuthenticate)
    request.SetProxyAuthorization(in.m_cUsername, in.m_cRealm, in.m_cNonce, response, in.m_cURI,
                                  challenge.m_cOpaque, in.m_cAlgorithm, in.m_cQop, in.m_cCNonce, in.m_cNC);
  return true;
}

CVsString QorMaskDigestSecrets(const char *text, size_t length) {
  std::string out;
  if (!text)
    return CVsString();
  out.reserve(length);
  size_t pos = 0;
  while (pos < length) {
    const char *nl = static_cast<const char *>(memchr(text + pos, '\n', length - pos));
    // Each line keeps its '\n', so the output rebuilds the text byte for byte except for the
    // masked values.
    const size_t end = nl ? static_cast<size_t>(nl - text) + 1 : length;
    std::string line(text + pos, end - pos);
    pos = end;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t b = 0, e = colon;
      while (b < e && (line[b] == ' ' || line[b] == '\t'))
        ++b;
      while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t'))
        --e;
      const std::string name = line.substr(b, e - b);
      // The header name is compared after the blanks around it are trimmed and without regard to
      // case, so " proxy-authorization :" is masked too.
      if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
        std::string masked = line.substr(0, colon + 1);
        size_t i = colon + 1;
        while (i < line.size()) {
          // A parameter name starts after the scheme's blank or a comma.
          const char prev = line[i - 1];
          const bool atParam = prev == ' ' || prev == '\t' || prev == ',';
          size_t nameLen = 0;
          if (atParam && strncasecmp(line.c_str() + i, "response=", 9) == 0)
            nameLen = 9;
          else if (atParam && strncasecmp(line.c_str() + i, "cnonce=", 7) == 0)
            nameLen = 7;
          if (!nameLen) {
            masked += line[i++];
            continue;
          }
          masked.append(line, i, nameLen);
          i += nameLen;
          // A quoted value is skipped up to its closing quote, stepping over backslash escapes, so
          // response="a\"b" is replaced by "***" as a whole; an unclosed quote runs to the end of
          // the line.
          if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"')
              i += (line[i] == '\\' && i + 1 < line.size()) ? 2 : 1;
            if (i < line.size())
              ++i;
            masked += "\"***\"";
          } else {
            // An unquoted value ends at a comma, blank, CR or LF; that delimiter is then copied by
            // the main loop.
            while (i < line.size() && line[i] != ',' && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '\n')
              ++i;
            masked += "***";
          }
        }
        line = masked;
      }
    }
    out += line;
  }
  return CVsString(out.data(), static_cast<int>(out.size()));
}

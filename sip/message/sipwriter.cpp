// Writes a CQorSIPMessage as the bytes of one datagram, headers in a fixed
// order. Entries taken from a received request (Via, From, To, CSeq) go out as
// they came in while unchanged. No value may hold a CR or LF: one that does
// would start a header line of the sender's choosing, so the packet is refused.
// The whole text is built in one buffer kept per thread, printing every value
// in place, and copied once into the packet.
#include "sip/message/sipmessage.h"
#include "sip/message/siptext.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>

namespace {

// Whether the bytes hold a line break.
bool HoldsLineBreak(const char *s, size_t n) { return QorFindByte(s, n, '\r') || QorFindByte(s, n, '\n'); }

class CPacketText {
public:
  std::string &text;
  bool bad = false;

  CPacketText(std::string &buffer, bool compact) : text(buffer), m_bCompact(compact) {}

  void Raw(const char *s) { text += s; }
  void Raw(const char *s, size_t n) { text.append(s, n); }
  // A value: refused when it holds a line break.
  void Value(const char *s, size_t n) {
    if (HoldsLineBreak(s, n))
      bad = true;
    text.append(s, n);
  }
  void Value(const CVsString &s) { Value(s, static_cast<size_t>(s.GetLength())); }
  // The value printed in place since mark: refused when it holds a line break.
  void CheckValueFrom(size_t mark) {
    if (HoldsLineBreak(text.data() + mark, text.size() - mark))
      bad = true;
  }
  void Number(DWORD n) {
    char digits[16];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    text.append(digits, static_cast<size_t>(r.ptr - digits));
  }
  // A header's name, in its compact form when the message asks for that.
  void Name(const char *longName, const char *shortName) { text += m_bCompact ? shortName : longName; }

  // One header line of a value written as it is.
  void Line(const char *name, const CVsString &value) { Line(name, name, value); }
  void Line(const char *longName, const char *shortName, const CVsString &value) {
    Name(longName, shortName);
    Value(value);
    Raw("\r\n");
  }
  // Free text, quoted where it would not read back.
  void QuotedValue(const CVsString &value) {
    size_t mark = text.size();
    QorAppendQuotedIfNeeded(text, value, static_cast<size_t>(value.GetLength()), false);
    CheckValueFrom(mark);
  }
  // One header line of free text.
  void TextLine(const char *name, const CVsString &value) { TextLine(name, name, value); }
  void TextLine(const char *longName, const char *shortName, const CVsString &value) {
    Name(longName, shortName);
    QuotedValue(value);
    Raw("\r\n");
  }
  // A value held both as a number and as the text received: the number
  // unless it is 0, else the text, after the prefix. False when there is
  // neither, and nothing is written.
  bool NumberOrText(const char *prefix, DWORD number, const CVsString &value) {
    if (!number && !value.GetLength())
      return false;
    Raw(prefix);
    if (number)
      Number(number);
    else
      QuotedValue(value);
    return true;
  }
  // The received text in place of what was printed since mark, while that
  // print is still the one made when the entry was parsed.
  void EchoSince(size_t mark, const CVsString &raw, const CVsString &rawPrinted) {
    size_t printed = text.size() - mark;
    if (raw.GetLength() && printed == static_cast<size_t>(rawPrinted.GetLength()) &&
        QorSameBytes(text.data() + mark, static_cast<const char *>(rawPrinted), printed)) {
      text.resize(mark);
      text.append(raw, static_cast<size_t>(raw.GetLength()));
    }
    CheckValueFrom(mark);
  }

private:
  bool m_bCompact;
};

void WriteContactValue(CPacketText &out, const CQorContact &c) {
  size_t mark = out.text.size();
  QorAppendContact(out.text, c);
  out.EchoSince(mark, c.m_cRawText, c.m_cRawPrinted);
}

void WriteContact(CPacketText &out, const char *longName, const char *shortName, const CQorContact *contact) {
  if (!contact)
    return;
  out.Name(longName, shortName);
  WriteContactValue(out, *contact);
  out.Raw("\r\n");
}

void WriteContactList(CPacketText &out, const char *longName, const char *shortName, const CQorContactList &list,
                      const char *separator) {
  if (list.IsEmpty())
    return;
  out.Name(longName, shortName);
  bool first = true;
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;) {
    if (!first)
      out.Raw(separator);
    first = false;
    WriteContactValue(out, *list.GetNext(pos));
  }
  out.Raw("\r\n");
}

bool HoldsComma(const CVsString &s) { return QorFindByte(static_cast<const char *>(s), static_cast<size_t>(s.GetLength()), ','); }

void AppendAuthParam(std::string &out, const char *name, const CVsString &value, bool &someWritten,
                     bool forceQuotes) {
  if (value.GetLength() == 0)
    return;
  out += someWritten ? ',' : ' ';
  someWritten = true;
  out += name;
  out += '=';
  QorAppendQuotedIfNeeded(out, value, static_cast<size_t>(value.GetLength()), forceQuotes);
}

void WriteChallenge(CPacketText &out, const char *name, const CVsString &realm, const CVsString &domain,
                    const CVsString &nonce, const CVsString &opaque, const CVsString &qop, bool staleGiven,
                    bool stale, const CVsString &algorithm) {
  size_t mark = out.text.size();
  std::string &line = out.text;
  line += name;
  bool some = false;
  AppendAuthParam(line, "realm", realm, some, true);
  AppendAuthParam(line, "domain", domain, some, true);
  AppendAuthParam(line, "nonce", nonce, some, true);
  AppendAuthParam(line, "opaque", opaque, some, true);
  AppendAuthParam(line, "qop", qop, some, HoldsComma(qop));
  if (staleGiven)
    AppendAuthParam(line, "stale", stale ? CVsString("true") : CVsString("false"), some, true);
  AppendAuthParam(line, "algorithm", algorithm, some, false);
  out.CheckValueFrom(mark);
  out.Raw("\r\n");
}

void WriteCredentials(CPacketText &out, const char *name, const CVsString &username, const CVsString &realm,
                      const CVsString &nonce, const CVsString &response, const CVsString &uri,
                      const CVsString &algorithm, const CVsString &opaque, const CVsString &qop,
                      const CVsString &cnonce, const CVsString &nc) {
  size_t mark = out.text.size();
  std::string &line = out.text;
  line += name;
  bool some = false;
  AppendAuthParam(line, "username", username, some, true);
  AppendAuthParam(line, "realm", realm, some, true);
  AppendAuthParam(line, "nonce", nonce, some, true);
  AppendAuthParam(line, "response", response, some, true);
  AppendAuthParam(line, "uri", uri, some, true);
  AppendAuthParam(line, "algorithm", algorithm, some, false);
  AppendAuthParam(line, "opaque", opaque, some, true);
  AppendAuthParam(line, "qop", qop, some, HoldsComma(qop));
  AppendAuthParam(line, "cnonce", cnonce, some, true);
  AppendAuthParam(line, "nc", nc, some, false);
  out.CheckValueFrom(mark);
  out.Raw("\r\n");
}

void WriteStartLine(CPacketText &out, const CQorSIPMessage &m) {
  if (m.m_bRequest) {
    if (m.m_eMethod == CQorSIPMessage::eUnknownMethod)
      out.Value(m.m_cMethod);
    else
      out.Raw(QorMethodName(m.m_eMethod));
    out.Raw(" ");
    size_t mark = out.text.size();
    QorAppendURL(out.text, m.m_urlRequest);
    out.CheckValueFrom(mark);
    out.Raw(" SIP/2.0\r\n");
  } else {
    out.Raw("SIP/2.0 ");
    out.Number(m.m_dwStatusCode);
    out.Raw(" ");
    out.Raw(QorStatusPhrase(QorMapStatusCode(m.m_dwStatusCode)));
    out.Raw("\r\n");
  }
}

// Via, From, To and the lists of addresses.
void WriteAddresses(CPacketText &out, const CQorSIPMessage &m) {
  for (TVsStrick_VS_POS pos = m.m_listVias.GetHeadPosition(); pos;) {
    const CQorSIPURL &via = m.m_listVias.GetNext(pos);
    out.Name("Via: ", "v: ");
    size_t mark = out.text.size();
    QorAppendVia(out.text, via);
    out.EchoSince(mark, via.m_cRawText, via.m_cRawPrinted);
    out.Raw("\r\n");
  }
  WriteContact(out, "From: ", "f: ", m.m_pFrom);
  WriteContact(out, "To: ", "t: ", m.m_pTo);
  WriteContactList(out, "Contact: ", "m: ", m.m_listContacts, ",\r\n    ");
  WriteContactList(out, "Record-Route: ", "Record-Route: ", m.m_listRecordRoutes, ",");
  WriteContactList(out, "Route: ", "Route: ", m.m_listRoutes, ",");
}

} // namespace

void QorAppendCSeq(std::string &out, const CQorSIPMessage &m) {
  char digits[16];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, m.m_dwCSeq);
  out.append(digits, static_cast<size_t>(r.ptr - digits));
  out += ' ';
  if (m.m_eCSeqMethod == CQorSIPMessage::eUnknownMethod)
    out.append(m.m_cCSeqMethod, static_cast<size_t>(m.m_cCSeqMethod.GetLength()));
  else
    out += QorMethodName(m.m_eCSeqMethod);
}

namespace {

// Call-ID, what the phone can do, Replaces and CSeq.
void WriteDialog(CPacketText &out, const CQorSIPMessage &m) {
  // A Call-ID is a word, not a quoted string: it goes out as it is.
  if (m.m_cCallID.GetLength())
    out.Line("Call-ID: ", "i: ", m.m_cCallID);
  if (m.m_cAllow.GetLength())
    out.TextLine("Allow: ", m.m_cAllow);
  if (m.m_cSupported.GetLength())
    out.TextLine("Supported: ", "k: ", m.m_cSupported);
  if (m.m_cUnsupported.GetLength())
    out.TextLine("Unsupported: ", m.m_cUnsupported);
  if (m.m_cAccept.GetLength())
    out.TextLine("Accept: ", m.m_cAccept);
  if (!m.m_urlReplaces.IsEmpty()) {
    out.Raw("Replaces: ");
    size_t mark = out.text.size();
    QorAppendURL(out.text, m.m_urlReplaces);
    if (out.text.size() - mark >= 4 && QorEqualsNoCase(out.text.data() + mark, 4, "sip:"))
      out.text.erase(mark, 4);
    out.CheckValueFrom(mark);
    out.Raw("\r\n");
  }
  if (m.m_dwCSeq != 0xFFFFFFFFu) {
    out.Raw("CSeq: ");
    size_t mark = out.text.size();
    QorAppendCSeq(out.text, m);
    out.EchoSince(mark, m.m_cRawCSeq, m.m_cRawCSeqPrinted);
    out.Raw("\r\n");
  }
}

void WriteTransfer(CPacketText &out, const CQorSIPMessage &m) {
  WriteContact(out, "Refer-To: ", "r: ", m.m_pReferTo);
  WriteContact(out, "Referred-By: ", "Referred-By: ", m.m_pReferredBy);
}

void WriteExpires(CPacketText &out, const CQorSIPMessage &m) {
  if (!m.m_bExpires)
    return;
  out.Raw("Expires: ");
  if (!out.NumberOrText("", m.m_dwExpires, m.m_cExpires))
    out.Raw("0");
  out.Raw("\r\n");
}

void WriteAuthentication(CPacketText &out, const CQorSIPMessage &m) {
  if (m.m_bWWWAuthenticate)
    WriteChallenge(out, "WWW-Authenticate: Digest", m.m_cWWWRealm, m.m_cWWWDomain, m.m_cWWWNonce, m.m_cWWWOpaque,
                   m.m_cWWWQop, m.m_bWWWStaleGiven, m.m_bWWWStale, m.m_cWWWAlgorithm);
  if (m.m_bProxyAuthenticate)
    WriteChallenge(out, "Proxy-Authenticate: Digest", m.m_cProxyRealm, m.m_cProxyDomain, m.m_cProxyNonce,
                   m.m_cProxyOpaque, m.m_cProxyQop, m.m_bProxyStaleGiven, m.m_bProxyStale, m.m_cProxyAlgorithm);
  if (m.m_bAuthorization)
    WriteCredentials(out, "Authorization: Digest", m.m_cAuthUsername, m.m_cAuthRealm, m.m_cAuthNonce,
                     m.m_cAuthResponse, m.m_cAuthURI, m.m_cAuthAlgorithm, m.m_cAuthOpaque, m.m_cAuthQop,
                     m.m_cAuthCNonce, m.m_cAuthNC);
  if (m.m_bProxyAuthorization)
    WriteCredentials(out, "Proxy-Authorization: Digest", m.m_cProxyAuthUsername, m.m_cProxyAuthRealm,
                     m.m_cProxyAuthNonce, m.m_cProxyAuthResponse, m.m_cProxyAuthURI, m.m_cProxyAuthAlgorithm,
                     m.m_cProxyAuthOpaque, m.m_cProxyAuthQop, m.m_cProxyAuthCNonce, m.m_cProxyAuthNC);
}

// Headers that go only into requests, or only into responses, and the
// informational ones.
void WriteInformation(CPacketText &out, const CQorSIPMessage &m) {
  if (m.m_bRequest && m.m_bMaxForwards) {
    out.Raw("Max-Forwards: ");
    out.Number(m.m_dwMaxForwards);
    out.Raw("\r\n");
  }
  if (m.m_bRequest && m.m_cOrganization.GetLength())
    out.TextLine("Organization: ", m.m_cOrganization);
  if (!m.m_bRequest && m.m_bRetryAfter)
    out.TextLine("Retry-After: ", m.m_cRetryAfter);
  if (m.m_bRequest && m.m_cSubject.GetLength())
    out.TextLine("Subject: ", m.m_cSubject);
  if (m.m_cAlso.GetLength())
    out.TextLine("Also: ", m.m_cAlso);
  if (m.m_cEvent.GetLength())
    out.TextLine("Event: ", m.m_cEvent);
}

void WriteSubscriptionState(CPacketText &out, const CQorSIPMessage &m) {
  if (!m.m_bSubscriptionState)
    return;
  out.Raw("Subscription-State: ");
  out.Value(m.m_cSubState);
  out.NumberOrText("; expires=", m.m_dwSubExpires, m.m_cSubExpires);
  if (m.m_cSubReason.GetLength()) {
    out.Raw("; reason=");
    out.QuotedValue(m.m_cSubReason);
  }
  out.NumberOrText("; retry-after=", m.m_dwSubRetryAfter, m.m_cSubRetryAfter);
  out.Raw("\r\n");
}

void WriteContentTypes(CPacketText &out, const CQorSIPMessage &m) {
  const struct {
    bool given;
    const char *type;
  } types[] = {{m.m_bContentSDP, "application/sdp\r\n"},
               {m.m_bContentSipfrag, "message/sipfrag\r\n"},
               {m.m_bContentSMS, "application/sms\r\n"},
               {m.m_bContentMessageSummary, "application/simple-message-summary\r\n"}};
  for (const auto &t : types)
    if (t.given) {
      out.Name("Content-Type: ", "c: ");
      out.Raw(t.type);
    }
}

// Who wrote the message; an ACK goes without.
void WriteProduct(CPacketText &out, const CQorSIPMessage &m) {
  if (m.m_bRequest) {
    if (m.m_eMethod != CQorSIPMessage::eAck)
      out.Raw("User-Agent: Fenwa release 1105d\r\n");
  } else {
    out.Raw("Server: Fenwa release 1105d\r\n");
  }
}

// Content-Length, the blank line and a text body; a body of bytes is copied
// into the packet after the text.
void WriteLengthAndTextBody(CPacketText &out, const CQorSIPMessage &m) {
  DWORD bodyLength = m.m_pbyBody ? m.m_dwBodyLength : static_cast<DWORD>(m.m_cBody.GetLength());
  out.Name("Content-Length: ", "l: ");
  out.Number(bodyLength);
  out.Raw("\r\n\r\n");
  if (!m.m_pbyBody)
    out.Raw(m.m_cBody, static_cast<size_t>(m.m_cBody.GetLength()));
}

// The text and then the bytes as one new zero-terminated array; false when
// the packet would be too long or memory runs out.
bool CopyToPacket(const std::string &text, const BYTE *bytes, size_t byteCount, BYTE *&packet, DWORD &length) {
  size_t textLength = text.size();
  if (textLength + byteCount >= 0xFFFFFFFFu)
    return false;
  BYTE *buffer = new (std::nothrow) BYTE[textLength + byteCount + 1];
  if (!buffer)
    return false;
  memcpy(buffer, text.data(), textLength);
  if (byteCount)
    memcpy(buffer + textLength, bytes, byteCount);
  buffer[textLength + byteCount] = 0;
  packet = buffer;
  length = static_cast<DWORD>(textLength + byteCount);
  return true;
}

// The text of the packet being written, kept per thread so that writing
// allocates only the packet itself; a text grown for a very large message is
// given back afterwards.
std::string &PacketText() {
  thread_local std::string text;
  return text;
}
const size_t kKeptPacketText = 65536;

} // namespace

void QorAppendAuthParam(CVsString &packet, const char *name, const CVsString &value, bool &someWritten,
                        bool forceQuotes) {
  if (value.GetLength() == 0)
    return;
  packet += someWritten ? "," : " ";
  someWritten = true;
  packet += name;
  packet += "=";
  packet += QorQuoteIfNeeded(value, forceQuotes);
}

CVsString QorPrintCSeq(const CQorSIPMessage &message) {
  std::string out;
  QorAppendCSeq(out, message);
  return QorMakeString(out);
}

void QorAppendVia(std::string &out, const CQorSIPURL &via) {
  out += "SIP/2.0/";
  const CQorSIPParamMap &params = via.m_mapParams;
  const CVsString *transport = nullptr;
  for (TVsStrick_VS_POS pos = params.GetHeadPosition(); pos && !transport; pos = params.GetNextPosition(pos))
    if (QorTextIsNoCase(params.GetKeyAt(pos), "transport"))
      transport = &params.GetValueAt(pos);
  if (transport && transport->GetLength()) {
    size_t at = out.size();
    out.append(*transport, strnlen(*transport, static_cast<size_t>(transport->GetLength())));
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] >= 'a' && out[i] <= 'z')
        out[i] = static_cast<char>(out[i] - 'a' + 'A');
  } else {
    out += "UDP";
  }
  out += ' ';
  out.append(via.m_cHost, static_cast<size_t>(via.m_cHost.GetLength()));
  if (via.m_cPort.GetLength() && (!QorTextIs(via.m_cPort, "5060") || via.m_bPortGiven)) {
    out += ':';
    out.append(via.m_cPort, static_cast<size_t>(via.m_cPort.GetLength()));
  }
  for (TVsStrick_VS_POS pos = params.GetHeadPosition(); pos; pos = params.GetNextPosition(pos)) {
    const CVsString &key = params.GetKeyAt(pos);
    const CVsString &value = params.GetValueAt(pos);
    if (QorTextIsNoCase(key, "transport") || (QorTextIsNoCase(key, "ttl") && QorTextIs(value, "1")))
      continue;
    out += ';';
    out.append(key, static_cast<size_t>(key.GetLength()));
    if (value.GetLength()) {
      out += '=';
      const char *v = value;
      const char *vend = v + value.GetLength();
      bool token = true;
      for (const char *c = v; c < vend && token; ++c)
        token = QorByteIs(*c, kQorByteToken) || *c == ':' || *c == '[' || *c == ']';
      if (token)
        out.append(v, static_cast<size_t>(vend - v));
      else
        QorAppendQuotedIfNeeded(out, v, static_cast<size_t>(vend - v), true);
    }
  }
}

CVsString QorPrintVia(const CQorSIPURL &via) {
  std::string out;
  QorAppendVia(out, via);
  return QorMakeString(out);
}

bool CQorSIPMessage::GetAsPacket(BYTE *&packet, DWORD &length) const {
  if (m_bRequest && m_urlRequest.IsEmpty())
    return false; // a request line without a URI is no request
  std::string &text = PacketText();
  text.clear();
  CPacketText out(text, m_bCompact);
  WriteStartLine(out, *this);
  WriteAddresses(out, *this);
  WriteDialog(out, *this);
  WriteTransfer(out, *this);
  WriteExpires(out, *this);
  WriteAuthentication(out, *this);
  WriteInformation(out, *this);
  WriteSubscriptionState(out, *this);
  WriteContentTypes(out, *this);
  WriteProduct(out, *this);
  WriteLengthAndTextBody(out, *this);
  bool written = !out.bad && CopyToPacket(text, m_pbyBody, m_pbyBody ? m_dwBodyLength : 0, packet, length);
  if (text.capacity() > kKeptPacketText)
    std::string().swap(text);
  return written;
}

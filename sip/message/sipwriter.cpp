// Writes a CQorSIPMessage as the bytes of one datagram, headers in a fixed
// order. Entries taken from a received request (Via, From, To, CSeq) go out as
// they came in while unchanged. No value may hold a CR or LF: one that does
// would start a header line of the sender's choosing, so the packet is refused.
#include "sip/message/sipmessage.h"
#include "sip/message/siptext.h"

#include <cstring>
#include <new>
#include <string>

namespace {

class CPacketText {
public:
  std::string text;
  bool bad = false;

  explicit CPacketText(bool compact) : m_bCompact(compact) {}

  void Raw(const char *s) { text += s; }
  void Raw(const char *s, size_t n) { text.append(s, n); }
  // A value: refused when it holds a line break.
  void Value(const char *s, size_t n) {
    if (memchr(s, '\r', n) || memchr(s, '\n', n))
      bad = true;
    text.append(s, n);
  }
  void Value(const CVsString &s) { Value(s, static_cast<size_t>(s.GetLength())); }
  void Number(DWORD n) { text += std::to_string(n); }
  // A header's name, in its compact form when the message asks for that.
  void Name(const char *longName, const char *shortName) { text += m_bCompact ? shortName : longName; }

  // One header line of a value written as it is.
  void Line(const char *name, const CVsString &value) { Line(name, name, value); }
  void Line(const char *longName, const char *shortName, const CVsString &value) {
    Name(longName, shortName);
    Value(value);
    Raw("\r\n");
  }
  // One header line of free text, quoted where it would not read back.
  void TextLine(const char *name, const CVsString &text) { TextLine(name, name, text); }
  void TextLine(const char *longName, const char *shortName, const CVsString &text) {
    Line(longName, shortName, QorQuoteIfNeeded(text, false));
  }
  // A value held both as a number and as the text received: the number
  // unless it is 0, else the text, after the prefix. False when there is
  // neither, and nothing is written.
  bool NumberOrText(const char *prefix, DWORD number, const CVsString &text) {
    if (!number && !text.GetLength())
      return false;
    Raw(prefix);
    if (number)
      Number(number);
    else
      Value(QorQuoteIfNeeded(text, false));
    return true;
  }

private:
  bool m_bCompact;
};

// The text an entry is written as: the received text while the entry still
// prints as it did when parsed, else its print.
CVsString EchoOrPrint(const CVsString &raw, const CVsString &rawPrinted, const CVsString &printed) {
  if (raw.GetLength() && printed.Compare(rawPrinted) == 0)
    return raw;
  return printed;
}

CVsString ContactText(const CQorContact &c) { return EchoOrPrint(c.m_cRawText, c.m_cRawPrinted, c.Print()); }

CVsString ViaText(const CQorSIPURL &via) { return EchoOrPrint(via.m_cRawText, via.m_cRawPrinted, QorPrintVia(via)); }

void WriteContact(CPacketText &out, const char *longName, const char *shortName, const CQorContact *contact) {
  if (contact)
    out.Line(longName, shortName, ContactText(*contact));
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
    out.Value(ContactText(*list.GetNext(pos)));
  }
  out.Raw("\r\n");
}

void WriteChallenge(CPacketText &out, const char *name, const CVsString &realm, const CVsString &domain,
                    const CVsString &nonce, const CVsString &opaque, const CVsString &qop, bool staleGiven,
                    bool stale, const CVsString &algorithm) {
  CVsString line(name);
  bool some = false;
  QorAppendAuthParam(line, "realm", realm, some, true);
  QorAppendAuthParam(line, "domain", domain, some, true);
  QorAppendAuthParam(line, "nonce", nonce, some, true);
  QorAppendAuthParam(line, "opaque", opaque, some, true);
  QorAppendAuthParam(line, "qop", qop, some, qop.Find(',', 0) >= 0);
  if (staleGiven)
    QorAppendAuthParam(line, "stale", stale ? "true" : "false", some, true);
  QorAppendAuthParam(line, "algorithm", algorithm, some, false);
  out.Value(line);
  out.Raw("\r\n");
}

void WriteCredentials(CPacketText &out, const char *name, const CVsString &username, const CVsString &realm,
                      const CVsString &nonce, const CVsString &response, const CVsString &uri,
                      const CVsString &algorithm, const CVsString &opaque, const CVsString &qop,
                      const CVsString &cnonce, const CVsString &nc) {
  CVsString line(name);
  bool some = false;
  QorAppendAuthParam(line, "username", username, some, true);
  QorAppendAuthParam(line, "realm", realm, some, true);
  QorAppendAuthParam(line, "nonce", nonce, some, true);
  QorAppendAuthParam(line, "response", response, some, true);
  QorAppendAuthParam(line, "uri", uri, some, true);
  QorAppendAuthParam(line, "algorithm", algorithm, some, false);
  QorAppendAuthParam(line, "opaque", opaque, some, true);
  QorAppendAuthParam(line, "qop", qop, some, qop.Find(',', 0) >= 0);
  QorAppendAuthParam(line, "cnonce", cnonce, some, true);
  QorAppendAuthParam(line, "nc", nc, some, false);
  out.Value(line);
  out.Raw("\r\n");
}

void WriteStartLine(CPacketText &out, const CQorSIPMessage &m) {
  if (m.m_bRequest) {
    out.Value(m.m_eMethod == CQorSIPMessage::eUnknownMethod ? m.m_cMethod : QorMethodAsString(m.m_eMethod));
    out.Raw(" ");
    out.Value(m.m_urlRequest.Print());
    out.Raw(" SIP/2.0\r\n");
  } else {
    out.Raw("SIP/2.0 ");
    out.Number(m.m_dwStatusCode);
    out.Raw(" ");
    out.Value(QorGetStatusCodeMessage(QorMapStatusCode(m.m_dwStatusCode)));
    out.Raw("\r\n");
  }
}

// Via, From, To and the lists of addresses.
void WriteAddresses(CPacketText &out, const CQorSIPMessage &m) {
  for (TVsStrick_VS_POS pos = m.m_listVias.GetHeadPosition(); pos;)
    out.Line("Via: ", "v: ", ViaText(m.m_listVias.GetNext(pos)));
  WriteContact(out, "From: ", "f: ", m.m_pFrom);
  WriteContact(out, "To: ", "t: ", m.m_pTo);
  WriteContactList(out, "Contact: ", "m: ", m.m_listContacts, ",\r\n    ");
  WriteContactList(out, "Record-Route: ", "Record-Route: ", m.m_listRecordRoutes, ",");
  WriteContactList(out, "Route: ", "Route: ", m.m_listRoutes, ",");
}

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
    CVsString r = m.m_urlReplaces.Print();
    if (r.GetLength() >= 4 && QorEqualsNoCase(r, 4, "sip:"))
      r = r.Mid(4);
    out.Line("Replaces: ", r);
  }
  if (m.m_dwCSeq != 0xFFFFFFFFu)
    out.Line("CSeq: ", EchoOrPrint(m.m_cRawCSeq, m.m_cRawCSeqPrinted, QorPrintCSeq(m)));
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
    out.Value(QorQuoteIfNeeded(m.m_cSubReason, false));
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
  BYTE *buffer = new (std::nothrow) BYTE[textLength + byteCount + 1]();
  if (!buffer)
    return false;
  memcpy(buffer, text.data(), textLength);
  if (byteCount)
    memcpy(buffer + textLength, bytes, byteCount);
  packet = buffer;
  length = static_cast<DWORD>(textLength + byteCount);
  return true;
}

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
  CVsString printed(message.m_dwCSeq);
  printed += " ";
  printed += message.m_eCSeqMethod == CQorSIPMessage::eUnknownMethod ? message.m_cCSeqMethod
                                                                     : QorMethodAsString(message.m_eCSeqMethod);
  return printed;
}

CVsString QorPrintVia(const CQorSIPURL &via) {
  std::string out("SIP/2.0/");
  CVsString transport = via.GetParam("transport");
  if (transport.GetLength()) {
    transport.MakeUpper();
    out.append(transport, static_cast<size_t>(transport.GetLength()));
  } else {
    out += "UDP";
  }
  out += ' ';
  out.append(via.m_cHost, static_cast<size_t>(via.m_cHost.GetLength()));
  if (via.m_cPort.GetLength() && (via.m_cPort.Compare("5060") != 0 || via.m_bPortGiven)) {
    out += ':';
    out.append(via.m_cPort, static_cast<size_t>(via.m_cPort.GetLength()));
  }
  const CQorSIPParamMap &params = via.m_mapParams;
  for (TVsStrick_VS_POS pos = params.GetHeadPosition(); pos; pos = params.GetNextPosition(pos)) {
    const CVsString &key = params.GetKeyAt(pos);
    const CVsString &value = params.GetValueAt(pos);
    if (key.Compare("transport", true) == 0 || (key.Compare("ttl", true) == 0 && value.Compare("1") == 0))
      continue;
    out += ';';
    out.append(key, static_cast<size_t>(key.GetLength()));
    if (value.GetLength()) {
      out += '=';
      bool token = true;
      for (int i = 0; i < value.GetLength() && token; ++i) {
        const char *c = static_cast<const char *>(value) + i;
        token = QorIsToken(c) || *c == ':' || *c == '[' || *c == ']';
      }
      if (token) {
        out.append(value, static_cast<size_t>(value.GetLength()));
      } else {
        CVsString q = QorQuoteIfNeeded(value, true);
        out.append(q, static_cast<size_t>(q.GetLength()));
      }
    }
  }
  return QorMakeString(out);
}

bool CQorSIPMessage::GetAsPacket(BYTE *&packet, DWORD &length) const {
  if (m_bRequest && m_urlRequest.IsEmpty())
    return false; // a request line without a URI is no request
  CPacketText out(m_bCompact);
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
  if (out.bad)
    return false;
  return CopyToPacket(out.text, m_pbyBody, m_pbyBody ? m_dwBodyLength : 0, packet, length);
}

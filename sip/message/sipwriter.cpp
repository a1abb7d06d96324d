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
  void Name(bool compact, const char *longName, const char *shortName) {
    text += compact ? shortName : longName;
  }
};

// The text an entry is written as: the received text while the entry still
// prints as it did when parsed, else its print.
CVsString ContactText(const CQorContact &c) {
  CVsString printed = c.Print();
  if (c.m_cRawText.GetLength() && printed.Compare(c.m_cRawPrinted) == 0)
    return c.m_cRawText;
  return printed;
}

CVsString ViaText(const CQorSIPURL &via) {
  CVsString printed = QorPrintVia(via);
  if (via.m_cRawText.GetLength() && printed.Compare(via.m_cRawPrinted) == 0)
    return via.m_cRawText;
  return printed;
}

void WriteContactList(CPacketText &out, const CQorContactList &list, const char *separator) {
  bool first = true;
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;) {
    if (!first)
      out.Raw(separator);
    first = false;
    out.Value(ContactText(*list.GetNext(pos)));
  }
}

void WriteChallenge(CVsString &line, const CVsString &realm, const CVsString &domain, const CVsString &nonce,
                    const CVsString &opaque, const CVsString &qop, bool staleGiven, bool stale,
                    const CVsString &algorithm) {
  bool some = false;
  QorAppendAuthParam(line, "realm", realm, some, true);
  QorAppendAuthParam(line, "domain", domain, some, true);
  QorAppendAuthParam(line, "nonce", nonce, some, true);
  QorAppendAuthParam(line, "opaque", opaque, some, true);
  QorAppendAuthParam(line, "qop", qop, some, qop.Find(',', 0) >= 0);
  if (staleGiven)
    QorAppendAuthParam(line, "stale", stale ? "true" : "false", some, true);
  QorAppendAuthParam(line, "algorithm", algorithm, some, false);
}

void WriteCredentials(CVsString &line, const CVsString &username, const CVsString &realm, const CVsString &nonce,
                      const CVsString &response, const CVsString &uri, const CVsString &algorithm,
                      const CVsString &opaque, const CVsString &qop, const CVsString &cnonce,
                      const CVsString &nc) {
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
  CPacketText out;
  const bool c = m_bCompact;

  if (m_bRequest) {
    if (m_urlRequest.IsEmpty())
      return false; // a request line without a URI is no request
    out.Value(m_eMethod == eUnknownMethod ? m_cMethod : QorMethodAsString(m_eMethod));
    out.Raw(" ");
    out.Value(m_urlRequest.Print());
    out.Raw(" SIP/2.0\r\n");
  } else {
    out.Raw("SIP/2.0 ");
    out.Number(m_dwStatusCode);
    out.Raw(" ");
    out.Value(QorGetStatusCodeMessage(QorMapStatusCode(m_dwStatusCode)));
    out.Raw("\r\n");
  }

  for (TVsStrick_VS_POS pos = m_listVias.GetHeadPosition(); pos;) {
    out.Name(c, "Via: ", "v: ");
    out.Value(ViaText(m_listVias.GetNext(pos)));
    out.Raw("\r\n");
  }
  if (m_pFrom) {
    out.Name(c, "From: ", "f: ");
    out.Value(ContactText(*m_pFrom));
    out.Raw("\r\n");
  }
  if (m_pTo) {
    out.Name(c, "To: ", "t: ");
    out.Value(ContactText(*m_pTo));
    out.Raw("\r\n");
  }
  if (!m_listContacts.IsEmpty()) {
    out.Name(c, "Contact: ", "m: ");
    WriteContactList(out, m_listContacts, ",\r\n    ");
    out.Raw("\r\n");
  }
  if (!m_listRecordRoutes.IsEmpty()) {
    out.Raw("Record-Route: ");
    WriteContactList(out, m_listRecordRoutes, ",");
    out.Raw("\r\n");
  }
  if (!m_listRoutes.IsEmpty()) {
    out.Raw("Route: ");
    WriteContactList(out, m_listRoutes, ",");
    out.Raw("\r\n");
  }
  if (m_cCallID.GetLength()) {
    // A Call-ID is a word, not a quoted string: it goes out as it is.
    out.Name(c, "Call-ID: ", "i: ");
    out.Value(m_cCallID);
    out.Raw("\r\n");
  }
  if (m_cAllow.GetLength()) {
    out.Raw("Allow: ");
    out.Value(QorQuoteIfNeeded(m_cAllow, false));
    out.Raw("\r\n");
  }
  const struct {
    const char *name;
    const char *compact;
    const CVsString *value;
  } lists[] = {{"Supported: ", "k: ", &m_cSupported}, {"Unsupported: ", "Unsupported: ", &m_cUnsupported},
               {"Accept: ", "Accept: ", &m_cAccept}};
  for (const auto &l : lists)
    if (l.value->GetLength()) {
      out.Name(c, l.name, l.compact);
      out.Value(QorQuoteIfNeeded(*l.value, false));
      out.Raw("\r\n");
    }
  if (!m_urlReplaces.IsEmpty()) {
    CVsString r = m_urlReplaces.Print();
    if (r.GetLength() >= 4 && QorEqualsNoCase(r, 4, "sip:"))
      r = r.Mid(4);
    out.Raw("Replaces: ");
    out.Value(r);
    out.Raw("\r\n");
  }
  if (m_dwCSeq != 0xFFFFFFFFu) {
    CVsString printed(m_dwCSeq);
    printed += " ";
    printed += m_eCSeqMethod == eUnknownMethod ? m_cCSeqMethod : QorMethodAsString(m_eCSeqMethod);
    out.Raw("CSeq: ");
    if (m_cRawCSeq.GetLength() && printed.Compare(m_cRawCSeqPrinted) == 0)
      out.Value(m_cRawCSeq);
    else
      out.Value(printed);
    out.Raw("\r\n");
  }
  if (m_pReferTo) {
    out.Name(c, "Refer-To: ", "r: ");
    out.Value(ContactText(*m_pReferTo));
    out.Raw("\r\n");
  }
  if (m_pReferredBy) {
    out.Raw("Referred-By: ");
    out.Value(ContactText(*m_pReferredBy));
    out.Raw("\r\n");
  }
  if (m_bExpires) {
    out.Raw("Expires: ");
    if (m_dwExpires)
      out.Number(m_dwExpires);
    else if (m_cExpires.GetLength())
      out.Value(QorQuoteIfNeeded(m_cExpires, false));
    else
      out.Raw("0");
    out.Raw("\r\n");
  }
  if (m_bWWWAuthenticate) {
    CVsString line("WWW-Authenticate: Digest");
    WriteChallenge(line, m_cWWWRealm, m_cWWWDomain, m_cWWWNonce, m_cWWWOpaque, m_cWWWQop, m_bWWWStaleGiven,
                   m_bWWWStale, m_cWWWAlgorithm);
    out.Value(line);
    out.Raw("\r\n");
  }
  if (m_bProxyAuthenticate) {
    CVsString line("Proxy-Authenticate: Digest");
    WriteChallenge(line, m_cProxyRealm, m_cProxyDomain, m_cProxyNonce, m_cProxyOpaque, m_cProxyQop,
                   m_bProxyStaleGiven, m_bProxyStale, m_cProxyAlgorithm);
    out.Value(line);
    out.Raw("\r\n");
  }
  if (m_bAuthorization) {
    CVsString line("Authorization: Digest");
    WriteCredentials(line, m_cAuthUsername, m_cAuthRealm, m_cAuthNonce, m_cAuthResponse, m_cAuthURI,
                     m_cAuthAlgorithm, m_cAuthOpaque, m_cAuthQop, m_cAuthCNonce, m_cAuthNC);
    out.Value(line);
    out.Raw("\r\n");
  }
  if (m_bProxyAuthorization) {
    CVsString line("Proxy-Authorization: Digest");
    WriteCredentials(line, m_cProxyAuthUsername, m_cProxyAuthRealm, m_cProxyAuthNonce, m_cProxyAuthResponse,
                     m_cProxyAuthURI, m_cProxyAuthAlgorithm, m_cProxyAuthOpaque, m_cProxyAuthQop,
                     m_cProxyAuthCNonce, m_cProxyAuthNC);
    out.Value(line);
    out.Raw("\r\n");
  }
  if (m_bRequest && m_bMaxForwards) {
    out.Raw("Max-Forwards: ");
    out.Number(m_dwMaxForwards);
    out.Raw("\r\n");
  }
  if (m_bRequest && m_cOrganization.GetLength()) {
    out.Raw("Organization: ");
    out.Value(QorQuoteIfNeeded(m_cOrganization, false));
    out.Raw("\r\n");
  }
  if (!m_bRequest && m_bRetryAfter) {
    out.Raw("Retry-After: ");
    out.Value(QorQuoteIfNeeded(m_cRetryAfter, false));
    out.Raw("\r\n");
  }
  if (m_bRequest && m_cSubject.GetLength()) {
    out.Raw("Subject: ");
    out.Value(QorQuoteIfNeeded(m_cSubject, false));
    out.Raw("\r\n");
  }
  if (m_cAlso.GetLength()) {
    out.Raw("Also: ");
    out.Value(QorQuoteIfNeeded(m_cAlso, false));
    out.Raw("\r\n");
  }
  if (m_cEvent.GetLength()) {
    out.Raw("Event: ");
    out.Value(QorQuoteIfNeeded(m_cEvent, false));
    out.Raw("\r\n");
  }
  if (m_bSubscriptionState) {
    out.Raw("Subscription-State: ");
    out.Value(m_cSubState);
    if (m_dwSubExpires) {
      out.Raw("; expires=");
      out.Number(m_dwSubExpires);
    } else if (m_cSubExpires.GetLength()) {
      out.Raw("; expires=");
      out.Value(QorQuoteIfNeeded(m_cSubExpires, false));
    }
    if (m_cSubReason.GetLength()) {
      out.Raw("; reason=");
      out.Value(QorQuoteIfNeeded(m_cSubReason, false));
    }
    if (m_dwSubRetryAfter) {
      out.Raw("; retry-after=");
      out.Number(m_dwSubRetryAfter);
    } else if (m_cSubRetryAfter.GetLength()) {
      out.Raw("; retry-after=");
      out.Value(QorQuoteIfNeeded(m_cSubRetryAfter, false));
    }
    out.Raw("\r\n");
  }
  if (m_bContentSDP)
    out.Raw(c ? "c: application/sdp\r\n" : "Content-Type: application/sdp\r\n");
  if (m_bContentSipfrag)
    out.Raw(c ? "c: message/sipfrag\r\n" : "Content-Type: message/sipfrag\r\n");
  if (m_bContentSMS)
    out.Raw(c ? "c: application/sms\r\n" : "Content-Type: application/sms\r\n");
  if (m_bContentMessageSummary)
    out.Raw(c ? "c: application/simple-message-summary\r\n"
              : "Content-Type: application/simple-message-summary\r\n");
  if (m_bRequest) {
    if (m_eMethod != eAck)
      out.Raw("User-Agent: Fenwa release 1105d\r\n");
  } else {
    out.Raw("Server: Fenwa release 1105d\r\n");
  }
  DWORD bodyLength = m_pbyBody ? m_dwBodyLength : static_cast<DWORD>(m_cBody.GetLength());
  out.Name(c, "Content-Length: ", "l: ");
  out.Number(bodyLength);
  out.Raw("\r\n\r\n");
  if (!m_pbyBody)
    out.Raw(m_cBody, static_cast<size_t>(m_cBody.GetLength()));

  if (out.bad)
    return false;
  size_t textLength = out.text.size();
  size_t extra = m_pbyBody ? m_dwBodyLength : 0;
  if (textLength + extra >= 0xFFFFFFFFu)
    return false;
  BYTE *buffer = new (std::nothrow) BYTE[textLength + extra + 1]();
  if (!buffer)
    return false;
  memcpy(buffer, out.text.data(), textLength);
  if (extra)
    memcpy(buffer + textLength, m_pbyBody, extra);
  packet = buffer;
  length = static_cast<DWORD>(textLength + extra);
  return true;
}

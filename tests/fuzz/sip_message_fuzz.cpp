// Parser and writer: the input sits in an exact-size heap block with no zero
// after it. A message that parses is written and parsed again; the fields the
// engine matches on must survive, and no written header line may hold a bare
// CR or LF.
#include "sip/message/sipmessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

typedef CQorSIPMessage M;

std::string S(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

std::string Branch(const M &m) {
  CQorSIPURL via;
  m.GetVia(via);
  return S(via.GetParam("branch"));
}

void Check(bool ok) {
  if (!ok)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536)
    return 0;
  char *exact = new char[size ? size : 1];
  memcpy(exact, data, size);
  M a;
  const char *cursor = exact;
  a.ParseFrom(cursor, static_cast<DWORD>(size));
  Check(cursor >= exact && cursor <= exact + size);
  if (!a.m_bEmpty) {
    BYTE *packet = nullptr;
    DWORD length = 0;
    if (!a.GetAsPacket(packet, length)) {
      Check(a.m_bRequest && a.m_urlRequest.IsEmpty()); // a URI of another scheme
      delete[] exact;
      return 0;
    }
    std::string text(reinterpret_cast<char *>(packet), length);
    delete[] packet;
    size_t headerEnd = text.find("\r\n\r\n");
    Check(headerEnd != std::string::npos);
    for (size_t i = 0; i < headerEnd + 2; ++i) {
      if (text[i] == '\r')
        Check(text[i + 1] == '\n');
      if (text[i] == '\n')
        Check(i > 0 && text[i - 1] == '\r');
    }
    M b;
    const char *c2 = text.data();
    b.ParseFrom(c2, static_cast<DWORD>(text.size()));
    Check(!b.m_bEmpty);
    Check(a.m_bRequest == b.m_bRequest);
    Check(a.m_eMethod == b.m_eMethod && S(a.m_cMethod) == S(b.m_cMethod));
    Check(a.m_dwStatusCode == b.m_dwStatusCode);
    Check(S(a.m_cCallID) == S(b.m_cCallID));
    Check(a.m_dwCSeq == b.m_dwCSeq && a.m_eCSeqMethod == b.m_eCSeqMethod);
    Check(a.m_listVias.GetCount() == b.m_listVias.GetCount());
    Check(Branch(a) == Branch(b));
    Check((a.m_pFrom == nullptr) == (b.m_pFrom == nullptr));
    Check((a.m_pTo == nullptr) == (b.m_pTo == nullptr));
    if (a.m_pFrom && b.m_pFrom)
      Check(S(a.m_pFrom->Print()) == S(b.m_pFrom->Print()));
    if (a.m_pTo && b.m_pTo)
      Check(S(a.m_pTo->Print()) == S(b.m_pTo->Print()));
    Check(S(a.m_cCSeqMethod) == S(b.m_cCSeqMethod));
    Check(a.m_listContacts.GetCount() == b.m_listContacts.GetCount());
    Check(a.m_listRoutes.GetCount() == b.m_listRoutes.GetCount());
    Check(a.m_listRecordRoutes.GetCount() == b.m_listRecordRoutes.GetCount());
    Check(a.m_bExpires == b.m_bExpires && a.m_dwExpires == b.m_dwExpires);
    // What we write is well-formed wherever what we read was.
    if (a.m_eFault == M::eFaultNone)
      Check(b.m_eFault == M::eFaultNone);
  }
  delete[] exact;
  return 0;
}

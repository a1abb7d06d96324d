// Message-summary bodies and SDP texts from arbitrary bytes. The first byte
// picks the target: even the summary parser, odd the SDP reader.
#include "sip/message/sipmessagesummary.h"
#include "sip/message/sipsdp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384)
    return 0;
  size_t n = size - 1;
  // An exact-size copy so that any read past the end is caught.
  char *exact = static_cast<char *>(malloc(n ? n : 1));
  memcpy(exact, data + 1, n);
  if (data[0] % 2 == 0) {
    TQorMessageSummary s;
    if (QorParseMessageSummary(exact, n, s)) {
      if (s.bUrgent == false && (s.dwUrgentNew != 0 || s.dwUrgentOld != 0))
        abort();
    }
  } else {
    std::vector<TSdpCodec> table = {{0, 0, "pcmu/8000", 1, true}, {8, 8, "pcma/8000", 2, false},
                                    {97, 97, "speex/8000", 3, true}};
    TSdpPeer p = QorSdpRead(std::string(exact, n), table, false);
    if (p.nChosen >= 3 || (p.nChosen >= 0 && !p.vOffered[p.nChosen]))
      abort();
    for (DWORD f : p.vFrame)
      if (f != 0 && (f < 80 || f > 480 || f % 80 != 0))
        abort();
    if (p.nChosen >= 0) {
      TSdpWriteInput in;
      in.vCodecs = table;
      in.pAnswerTo = &p;
      in.cAddress = "127.0.0.1";
      std::string digest, sdp;
      DWORD version = 0;
      if (!QorSdpWrite(in, digest, version, sdp))
        abort();
    }
  }
  free(exact);
  return 0;
}

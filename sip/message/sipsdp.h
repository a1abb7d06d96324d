// SDP of the phone's single audio stream: writing an offer or an answer from
// the codec table, and reading the peer's description. Plain functions over
// explicit inputs, so the engine only gathers the inputs and passes the
// results on to the media components.
#pragma once

#include "portability/win32types.h"

#include <string>
#include <vector>

// Media direction of an SDP (the a= attribute).
enum class ESdpDirection { eSendRecv, eSendOnly, eRecvOnly, eInactive };

// One row of the codec table as SDP sees it.
struct TSdpCodec {
  DWORD dwInternal = 0xFFFFFFFFu;  // internal codec number
  DWORD dwPayload = 0;             // payload type the phone offers
  std::string cRTPMap;             // e.g. "pcmu/8000"
  DWORD dwOrder = 0;               // preference rank, 1 = first
  bool bAllowed = false;           // the line's codec flag
};

// What was read from the peer's SDP; also the input of an answer.
struct TSdpPeer {
  bool bHasAddress = false;     // a numeric c= address was found
  std::string cAddress;         // dotted IPv4, "0.0.0.0" when the peer holds
  bool bHasMedia = false;       // an m=audio line with a port was found
  WORD wPort = 0;               // 0 when the peer holds
  ESdpDirection eDirection = ESdpDirection::eSendRecv;
  bool bHolds = false;          // sendonly or inactive: nothing is sent to the peer
  int nTelephoneEvent = -1;     // the peer's telephone-event payload, -1 none
  // Per codec row (same size as the table given to the reader):
  std::vector<int> vPeerPayload;     // payload the peer uses for it, -1 none
  std::vector<bool> vOffered;        // listed on the peer's m-line (after the allowance rule)
  std::vector<DWORD> vFrame;         // the peer's frame= value, bounded (0 = own setting)
  int nChosen = -1;                  // row index of the chosen codec, -1 none
};

// Reads the peer's description. Codec rows whose internal number is 4 or 18
// are never taken. A c= address must be a numeric IPv4 address; a host name is
// treated as a missing c= line (no name is ever looked up on the engine's
// thread). Without a usable c= line nothing else is read (bHasAddress false);
// without an m=audio line only the address is read.
// dtmfForceInBand: telephone events are not used even when offered.
TSdpPeer QorSdpRead(const std::string &sdp, const std::vector<TSdpCodec> &codecs,
                    bool dtmfForceInBand);

// A frame= value is taken only between 80 and 480 samples in steps of 80;
// anything else becomes 0 (the codec's own setting).
DWORD QorSdpBoundFrame(unsigned long long frame);

// The direction an answer must carry for the offer's direction, with the
// phone's own hold (RFC 3264: sendonly is answered recvonly, inactive inactive).
ESdpDirection QorSdpAnswerDirection(ESdpDirection offered, bool ownHold);

struct TSdpWriteInput {
  std::vector<TSdpCodec> vCodecs;
  // Answer to a peer's offer: only codecs the peer offered, with the peer's
  // payload numbers, and telephone events only when the peer offered them.
  const TSdpPeer *pAnswerTo = nullptr;
  bool bUseRemotePreferred = true;   // the chosen codec first
  DWORD dwChosenInternal = 0xFFFFFFFFu;
  bool bBasic = false;               // one codec, no telephone events
  DWORD dwDTMFPayload = 101;
  std::string cUser;                 // o= user; "anonymous" when empty
  DWORD dwSessionID = 0;
  std::string cAddress;              // dotted media address
  WORD wPort = 0;
  ESdpDirection eDirection = ESdpDirection::eSendRecv;
  bool bHoldAddress = false;         // c= 0.0.0.0 (the phone holds)
};

// Writes the SDP. The o= version is kept while the text is otherwise the same
// as last time (digest unchanged) and becomes the previous version + 1 when
// anything changed; digest and version are updated. Returns false, writing
// nothing and changing nothing, when an answer has no codec in common with
// the offer.
bool QorSdpWrite(const TSdpWriteInput &in, std::string &digest, DWORD &version,
                 std::string &sdp);

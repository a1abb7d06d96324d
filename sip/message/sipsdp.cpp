/*
 * Reads and writes the SDP of one audio stream against a codec table. QorSdpRead scans the peer's
 * text for the c= address, the direction attribute and the m=audio line. It then matches each
 * table row to a peer payload, through an rtpmap line or its static number, and picks the row
 * listed earliest on the m-line. QorSdpWrite builds an offer or, given a read peer, an answer,
 * hashes it with a marker where the o= version goes, and raises the version only when the hash
 * changes.
 */
#include "sip/message/sipsdp.h"

#include "foundation/vsdigestcore.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Written into the o= line where the version goes while the text is hashed, then replaced by the
// number.
const char kVersionPlaceholder[] = "{F9739D6C-6B4E-4e7f-8141-2E0A18B09CAD}";

std::string Lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string NoSpaces(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ')
      out += c;
  return out;
}

// All digits, at most 'limit'; false for empty text or anything else.
bool ParseNumber(const std::string &s, unsigned long long limit, unsigned long long &value) {
  // More than 20 digits cannot fit in 64 bits, so such text fails early.
  if (s.empty() || s.size() > 20)
    return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checked before multiplying, so v*10+d never passes limit: with limit 127, v 12 and d 8,
    // (127-8)/10 is 11 and 128 is refused.
    if (v > (limit - d) / 10)
      return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

size_t LineStart(const std::string &text, size_t pos) {
  // A pos right after a newline is its own line start; pos 0 always starts a line.
  size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

size_t LineEnd(const std::string &text, size_t pos) {
  // A line ends at CR or LF, whichever comes first, or at the end of the text.
  size_t end = text.find_first_of("\r\n", pos);
  return end == std::string::npos ? text.size() : end;
}

// The payload the peer maps to an rtpmap text, -1 when it has no such line.
int LookupRTPMap(const std::string &lowerSdp, const std::string &mapText) {
  if (mapText.empty())
    return -1;
  // Only the first occurrence of the map text is checked; if it is not on an rtpmap line the
  // lookup fails even when a later rtpmap line has it.
  size_t at = lowerSdp.find(Lower(mapText));
  if (at == std::string::npos)
    return -1;
  // Spaces are removed before the prefix test, so "a=rtpmap:0 pcmu/8000" leaves "a=rtpmap:0" and
  // gives payload 0.
  std::string head = NoSpaces(lowerSdp.substr(LineStart(lowerSdp, at), at - LineStart(lowerSdp, at)));
  static const std::string kRtpmap = "a=rtpmap:";
  if (head.compare(0, kRtpmap.size(), kRtpmap) != 0)
    return -1;
  unsigned long long pt = 0;
  if (!ParseNumber(head.substr(kRtpmap.size()), 127, pt))
    return -1;
  return static_cast<int>(pt);
}

// A number after `name` on the peer's fmtp line for a payload; false when
// the line or the number is missing.
bool LookupFmtpNumber(const std::string &lowerSdp, int payload, const std::string &name, unsigned long long &v) {
  std::string key = "a=fmtp:" + std::to_string(payload);
  for (size_t at = lowerSdp.find(key); at != std::string::npos; at = lowerSdp.find(key, at + 1)) {
    // Only a key at the start of a line counts.
    if (LineStart(lowerSdp, at) != at)
      continue;
    size_t after = at + key.size();
    if (after < lowerSdp.size() && std::isdigit(static_cast<unsigned char>(lowerSdp[after])))
      continue;  // "a=fmtp:10" is not the line of payload 1
    // The first fmtp line of the payload decides; with spaces removed, the digits after name up to
    // the next ';' are read, so "a=fmtp:97 mode=30" gives 30 for mode=.
    std::string line = NoSpaces(lowerSdp.substr(at, LineEnd(lowerSdp, at) - at));
    size_t f = line.find(name);
    if (f == std::string::npos)
      return false;
    f += name.size();
    size_t semi = line.find(';', f);
    std::string digits = line.substr(f, semi == std::string::npos ? std::string::npos : semi - f);
    return ParseNumber(digits, ~0ull, v);
  }
  return false;
}

// The frame= value of the peer's fmtp line for a payload, bounded.
DWORD LookupFrame(const std::string &lowerSdp, int payload) {
  unsigned long long v = 0;
  return LookupFmtpNumber(lowerSdp, payload, "frame=", v) ? QorSdpBoundFrame(v) : 0;
}

bool IsILBC(const TSdpCodec &codec) { return Lower(codec.cRTPMap).compare(0, 5, "ilbc/") == 0; }

// iLBC's mode= (RFC 3952) as a frame length: 160 for 20 ms, 240 for 30 ms.
DWORD LookupILBCMode(const std::string &lowerSdp, int payload) {
  unsigned long long v = 0;
  if (!LookupFmtpNumber(lowerSdp, payload, "mode=", v))
    return 0;
  return v == 20 ? 160 : v == 30 ? 240 : 0;
}

bool NumericIPv4(const std::string &text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos)
    return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Keeps a peer- or settings-supplied token from changing the SDP's structure.
std::string Token(const std::string &s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Spaces, control bytes and DEL become '_', so a CRLF or blank cannot end the o= line or split
    // its fields.
    out += (u <= ' ' || u == 0x7f) ? '_' : c;
  }
  return out;
}

std::string Sha1Hex(const std::string &text) {
  SHA1Context ctx;
  unsigned char digest[SHA1HashSize];
  SHA1Reset(&ctx);
  SHA1Input(&ctx, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  SHA1Result(&ctx, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Two lowercase hex digits per byte, high nibble first.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

const char *DirectionText(ESdpDirection d) {
  switch (d) {
    case ESdpDirection::eSendOnly: return "a=sendonly";
    case ESdpDirection::eRecvOnly: return "a=recvonly";
    case ESdpDirection::eInactive: return "a=inactive";
    // Send-receive is also the text for any value not listed.
    default: return "a=sendrecv";
  }
}

}  // namespace

DWORD QorSdpBoundFrame(unsigned long long frame) {
  // For example 240 is kept, while 250 or 560 gives 0.
  if (frame >= 80 && frame <= 480 && frame % 80 == 0)
    return static_cast<DWORD>(frame);
  return 0;
}

ESdpDirection QorSdpAnswerDirection(ESdpDirection offered, bool ownHold) {
  switch (offered) {
    case ESdpDirection::eInactive: return ESdpDirection::eInactive;
    // With its own hold the phone neither sends nor receives when the peer only sends.
    case ESdpDirection::eSendOnly: return ownHold ? ESdpDirection::eInactive : ESdpDirection::eRecvOnly;
    case ESdpDirection::eRecvOnly: return ESdpDirection::eSendOnly;
    // A send-receive offer is answered send-only while the phone holds.
    default: return ownHold ? ESdpDirection::eSendOnly : ESdpDirection::eSendRecv;
  }
}

TSdpPeer QorSdpRead(const std::string &sdp, const std::vector<TSdpCodec> &codecs,
                    bool dtmfForceInBand) {
  TSdpPeer peer;
  const size_t n = codecs.size();
  // Every per-row vector is sized to the table before any early return, so callers can index them
  // by row even for an unreadable SDP.
  peer.vPeerPayload.assign(n, -1);
  peer.vOffered.assign(n, false);
  peer.vFrame.assign(n, 0);

  // Address.
  static const std::string kConn = "c=IN IP4 ";
  // The c=, direction and m= searches run on the raw text, so they are case-sensitive.
  size_t c = sdp.find(kConn);
  if (c == std::string::npos)
    return peer;
  c += kConn.size();
  size_t cEnd = sdp.find_first_of("/\r\n", c);
  if (cEnd == std::string::npos)
    return peer;
  std::string address = Trim(sdp.substr(c, cEnd - c));
  // A host name or empty text fails here, leaving bHasAddress false.
  if (!NumericIPv4(address))
    return peer;
  peer.bHasAddress = true;
  peer.cAddress = address;

  // Direction: the peer holds with sendonly or inactive.
  if (sdp.find("a=inactive\r\n") != std::string::npos)
    peer.eDirection = ESdpDirection::eInactive;
  else if (sdp.find("a=sendonly\r\n") != std::string::npos)
    peer.eDirection = ESdpDirection::eSendOnly;
  else if (sdp.find("a=recvonly\r\n") != std::string::npos)
    peer.eDirection = ESdpDirection::eRecvOnly;
  // Above, each attribute matches only when followed by CRLF, and inactive, then sendonly, then
  // recvonly take precedence; with none, send-receive stays.
  peer.bHolds = peer.eDirection == ESdpDirection::eSendOnly ||
                peer.eDirection == ESdpDirection::eInactive;

  // Port and payload list.
  static const std::string kMedia = "m=audio ";
  size_t m = sdp.find(kMedia);
  if (m == std::string::npos) {
    if (peer.bHolds)
      peer.cAddress = "0.0.0.0";
    return peer;
  }
  m += kMedia.size();
  size_t space = sdp.find(' ', m);
  size_t mEnd = LineEnd(sdp, m);
  unsigned long long port = 0;
  // The port must end at a space on the same m-line and be at most 65535.
  if (space == std::string::npos || space > mEnd || !ParseNumber(sdp.substr(m, space - m), 65535, port)) {
    if (peer.bHolds)
      peer.cAddress = "0.0.0.0";
    return peer;
  }
  peer.bHasMedia = true;
  peer.wPort = static_cast<WORD>(port);
  // The m-line from the port on, plus a trailing space, so each payload can be searched as " pt ",
  // the last one included; the port has no leading space and cannot match.
  std::string payloads = sdp.substr(m, mEnd - m) + " ";
  if (peer.bHolds) {
    peer.cAddress = "0.0.0.0";
    // bHasMedia stays true on hold; only address and port are cleared.
    peer.wPort = 0;
  }

  // rtpmap and fmtp lookups run on a lower-cased copy, so they ignore case.
  const std::string lower = Lower(sdp);
  int te = LookupRTPMap(lower, "telephone-event/8000");
  if (te >= 0 && !dtmfForceInBand)
    peer.nTelephoneEvent = te;

  std::vector<size_t> position(n, std::string::npos);
  for (size_t i = 0; i < n; ++i) {
    const TSdpCodec &codec = codecs[i];
    // A dynamic or out-of-range number is unusable unless an rtpmap line gives one; a static
    // number is kept unless an rtpmap line maps the row's text to another.
    int payload = (codec.dwPayload >= 96 && codec.dwPayload <= 127) ? -1 : static_cast<int>(codec.dwPayload);
    if (codec.dwPayload > 127)
      payload = -1;
    int mapped = LookupRTPMap(lower, codec.cRTPMap);
    if (mapped >= 0)
      payload = mapped;
    peer.vPeerPayload[i] = payload;
    if (codec.dwInternal == 4 || codec.dwInternal == 18 || payload < 0)
      continue;
    size_t at = payloads.find(" " + std::to_string(payload) + " ");
    if (at == std::string::npos)
      continue;
    peer.vOffered[i] = true;
    // The offset on the m-line records the peer's preference: lower is earlier.
    position[i] = at;
    peer.vFrame[i] = LookupFrame(lower, payload);
    // iLBC's mode= is read only when no bounded frame= value was found.
    if (peer.vFrame[i] == 0 && IsILBC(codec))
      peer.vFrame[i] = LookupILBCMode(lower, payload);
  }

  // A codec the line does not allow is dropped while another one is left.
  for (size_t i = 0; i < n; ++i) {
    if (!peer.vOffered[i] || codecs[i].bAllowed)
      continue;
    // The count includes this row, so a disallowed row is dropped only while another offered row
    // remains; rows go in table order, so of two offered disallowed rows only the first is
    // dropped.
    if (std::count(peer.vOffered.begin(), peer.vOffered.end(), true) >= 2) {
      peer.vOffered[i] = false;
      position[i] = std::string::npos;
    }
  }
  size_t best = std::string::npos;
  for (size_t i = 0; i < n; ++i)
    if (peer.vOffered[i] && position[i] < best) {
      best = position[i];
      peer.nChosen = static_cast<int>(i);
    }
  return peer;
}

bool QorSdpWrite(const TSdpWriteInput &in, std::string &digest, DWORD &version, std::string &sdp) {
  const size_t n = in.vCodecs.size();
  const TSdpPeer *offer = in.pAnswerTo;
  // In an offer a row is usable when allowed; in an answer it must be offered with a known peer
  // payload, and the peer's chosen row is usable even when disallowed.
  auto usable = [&](size_t i) {
    if (!offer)
      return in.vCodecs[i].bAllowed;
    return i < offer->vOffered.size() && offer->vOffered[i] && offer->vPeerPayload[i] >= 0 &&
           (in.vCodecs[i].bAllowed || static_cast<int>(i) == offer->nChosen);
  };
  auto payloadOf = [&](size_t i) {
    // An answer uses the peer's payload numbers, an offer the table's.
    return offer ? static_cast<DWORD>(offer->vPeerPayload[i]) : in.vCodecs[i].dwPayload;
  };

  std::vector<size_t> listed;
  std::vector<bool> taken(n, false);
  // 0xFFFFFFFF means no chosen codec; otherwise rows with that internal number lead the list.
  if (in.bUseRemotePreferred && in.dwChosenInternal != 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i)
      if (usable(i) && in.vCodecs[i].dwInternal == in.dwChosenInternal) {
        listed.push_back(i);
        taken[i] = true;
      }
  }
  // Remaining rows follow by rank 1 to n; rank 0 or a rank above the row count is never listed, so
  // ranks 2, 1, 0 list the second row, then the first.
  for (DWORD r = 1; r <= n; ++r)
    for (size_t i = 0; i < n; ++i)
      if (!taken[i] && usable(i) && in.vCodecs[i].dwOrder == r) {
        listed.push_back(i);
        taken[i] = true;
      }
  // Only an answer fails on an empty list; an offer is still written without codec payloads.
  if (offer && listed.empty())
    return false;
  if (in.bBasic && listed.size() > 1)
    listed.resize(1);

  // When the peer offered no telephone event, dtmf is false, so the cast of -1 below is never
  // written.
  bool dtmf = !in.bBasic && (!offer || offer->nTelephoneEvent >= 0);
  DWORD dtmfPayload = offer ? static_cast<DWORD>(offer->nTelephoneEvent) : in.dwDTMFPayload;

  std::string user = in.cUser.empty() ? std::string("anonymous") : Token(in.cUser);
  std::string text;
  text += "v=0\r\n";
  text += "o=" + user + " " + std::to_string(in.dwSessionID) + " " + kVersionPlaceholder +
          " IN IP4 " + in.cAddress + "\r\n";
  text += "s=Fenwa\r\n";
  text += std::string("c=IN IP4 ") + (in.bHoldAddress ? "0.0.0.0" : in.cAddress) + "\r\n";
  text += "t=0 0\r\n";
  text += "m=audio " + std::to_string(in.wPort) + " RTP/AVP";
  for (size_t i : listed)
    text += " " + std::to_string(payloadOf(i));
  if (dtmf)
    text += " " + std::to_string(dtmfPayload);
  text += "\r\n";
  // rtpmap lines in table order: an offer maps every allowed codec (also one
  // left off the m-line by its rank), an answer only what it lists.
  for (size_t i = 0; i < n; ++i) {
    bool mapIt = (offer || in.bBasic) ? std::find(listed.begin(), listed.end(), i) != listed.end()
                                      : in.vCodecs[i].bAllowed;
    if (mapIt)
      text += "a=rtpmap:" + std::to_string(payloadOf(i)) + " " + in.vCodecs[i].cRTPMap + "\r\n";
    // An offer of 20 ms iLBC is agreed to; without it both ends use 30 ms.
    if (mapIt && offer && IsILBC(in.vCodecs[i]) && offer->vFrame[i] == 160)
      text += "a=fmtp:" + std::to_string(payloadOf(i)) + " mode=20\r\n";
  }
  if (dtmf) {
    text += "a=rtpmap:" + std::to_string(dtmfPayload) + " telephone-event/8000\r\n";
    text += "a=fmtp:" + std::to_string(dtmfPayload) + " 0-15\r\n";
  }
  text += std::string(DirectionText(in.eDirection)) + "\r\n";

  // The digest covers the text with the marker, so only a change elsewhere raises the version.
  std::string newDigest = Sha1Hex(text);
  if (newDigest != digest) {
    digest = newDigest;
    version = version + 1;
  }
  // The marker is always present from the o= line above and is replaced by the decimal version.
  text.replace(text.find(kVersionPlaceholder), sizeof(kVersionPlaceholder) - 1, std::to_string(version));
  sdp = text;
  return true;
}

// Pieces of sipp scenarios that tests across the tree write alike.
#pragma once

#include <string>

namespace sipp_scenario {

// A scenario step for sipp: a response to the request it took last, with that
// request's Via, From, To (tagged `toTag` when given), Call-ID and CSeq, then
// `headers` ("Name: value\n" lines) and, when given, an SDP body.
// `attributes` go into the <send> element (" retrans=\"500\"").
inline std::string SippReply(const std::string &status, const std::string &toTag = "",
                             const std::string &headers = "", const std::string &sdp = "",
                             const std::string &attributes = "") {
  std::string send = "  <send" + attributes + "><![CDATA[\nSIP/2.0 " + status +
                     "\n[last_Via:]\n[last_From:]\n[last_To:]" + (toTag.empty() ? "" : ";tag=" + toTag) +
                     "\n[last_Call-ID:]\n[last_CSeq:]\n" + headers;
  if (sdp.empty())
    send += "Content-Length: 0\n\n";
  else
    send += "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "\n";
  return send + "]]></send>\n";
}

// sipp's audio SDP: origin `user` at `version`, media on `port` ("[media_port]")
// with the payload types `formats`, then the `attributes` lines. Its address
// is sipp's own (-i), so sipp's media address (-mi) must be the same.
inline std::string SippAudioSdp(const std::string &user, int version, const std::string &port,
                                const std::string &formats, const std::string &attributes = "") {
  return "v=0\no=" + user + " 1 " + std::to_string(version) +
         " IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio " + port + " RTP/AVP " + formats + "\n" +
         attributes;
}

}  // namespace sipp_scenario

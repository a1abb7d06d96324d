// What the tests that run the phone program against peers on loopback share,
// with or without its window: the settings file's account and host sections,
// sipp started with its messages traced to a file, and counting in a trace.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "call_rig.h"
#include "sipp_scenario.h"
#include "net/net_test_util.h"

namespace phone_run {

// A loopback UDP port that was free a moment ago.
inline int FreeUdpPort() { return nettest::FreePort(SOCK_DGRAM); }

// The first RTP port for a phone listening for SIP on `sip`: near it, so that
// tests running side by side keep apart.
inline int RtpBase(int sip) { return (sip + 2) % 60000 + 1024; }

// [general]: the account alice at 127.0.0.1, her registrar at 127.0.0.1:proxy;
// `more` lines follow in the section.
inline std::string AccountIni(int proxy, const std::string &more = "Password=secret\n") {
  return "[general]\nUsername=alice\nDisplayName=Alice\nDomain=127.0.0.1\nProxyServer=127.0.0.1:" +
         std::to_string(proxy) + "\n" + more;
}

// [hosts] and [STUN]: SIP on 127.0.0.1:sip, RTP from RtpBase(sip), no discovery.
inline std::string LoopbackHostsIni(int sip) {
  return "[hosts]\nAutoDetectNetworkSettings=0\nListenSIPAddress=127.0.0.1\nListenSIPPort=" + std::to_string(sip) +
         "\nListenRTTPAddress=127.0.0.1\nListenRTTPBasePort=" + std::to_string(RtpBase(sip)) +
         "\n[STUN]\nForceFirewallType=0\n";
}

// The tuning wizard counts as shown, so a first start goes straight on.
inline const char kWizardShown[] = "[audio_tuning_wizard]\nShownAudioTuningWizardOnce=1\n";

// sipp on 127.0.0.1 with `args`; what it sends and receives goes to `messages`,
// its output to `log`, and its HOME is `home`.
inline bool StartSipp(fenwa_rig::Child &sipp, const std::vector<std::string> &args, const std::string &messages,
                      const std::string &log, const std::string &home) {
  std::vector<std::string> argv = {"/usr/bin/sipp"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char *a : {"-i", "127.0.0.1", "-nostdin", "-trace_msg", "-message_file"})
    argv.push_back(a);
  argv.push_back(messages);
  return sipp.Start(argv, log, {"HOME=" + home});
}

using sipp_scenario::SippAudioSdp;
using sipp_scenario::SippReply;

using fenwa_rig::CountOf;

}  // namespace phone_run

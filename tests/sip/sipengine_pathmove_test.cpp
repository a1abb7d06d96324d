// The SIP engine when the path to it moves under it: the relay taking over
// from the direct socket (or a new public address), with a binding at the
// registrar and calls up. The test plays the registrar and the relay client.
#include "bounded_wait.h"
#include "sipengine_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace sipengine_rig;

namespace {

std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A datagram the engine handed the relay client: where to, and its bytes,
// from IQorCorvix::NotifySendPacket(port,address,port,where:hex,length).
struct Relayed {
  std::string to;  // "a.b.c.d:port"
  std::string bytes;
};

std::vector<Relayed> RelayedDatagrams(const std::string &log) {
  std::vector<Relayed> out;
  const std::string key = "IQorCorvix::NotifySendPacket(";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    unsigned long relayPort = 0, address = 0, port = 0;
    if (sscanf(log.c_str() + at + key.size(), "%lu,%lu,%lu,", &relayPort, &address, &port) != 3)
      break;
    size_t colon = log.find(':', at + key.size());
    size_t end = log.find(',', colon);
    if (colon == std::string::npos || end == std::string::npos)
      break;
    Relayed r;
    r.to = std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
           std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255) + ":" + std::to_string(port);
    std::string hex = log.substr(colon + 1, end - colon - 1);
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size() && isxdigit(hex[i]) && isxdigit(hex[i + 1]); i += 2)
      r.bytes += char(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    out.push_back(r);
  }
  return out;
}

// The first datagram through the relay that starts with `method` and holds
// `needle`, waited for up to ms.
std::string RelayedRequest(Engine &engine, const std::string &method, const std::string &needle, int ms) {
  std::string found;
  bounded_wait::PollUntil(
      [&] {
        for (const Relayed &d : RelayedDatagrams(engine.Log()))
          if (Method(d.bytes) == method && d.bytes.find(needle) != std::string::npos) {
            found = d.bytes;
            return true;
          }
        return false;
      },
      ms, 50);
  return found;
}

// Every Contact value of a message, one a line, continuation lines joined.
std::string Contacts(std::string message) {
  for (size_t at = message.find("\r\n "); at != std::string::npos; at = message.find("\r\n ", at))
    message.replace(at, 2, "");
  std::string all;
  for (const std::string &c : Headers(message, "Contact"))
    all += c + "\n";
  return all;
}

// The REGISTER's own Contact granted, for an hour unless told.
std::string Granted(const std::string &request, int seconds = 3600) {
  std::string contact = Header(request, "Contact");
  contact = contact.substr(0, contact.find(',', contact.find('>')));
  return Answer(request, 200, "OK", "Contact: " + contact + ";expires=" + std::to_string(seconds) + "\r\n");
}

// One binding a REGISTER names: its contact URI and the time it asks for.
struct Named {
  std::string uri;
  long expires;
};

// The bindings a REGISTER names: each Contact entry, with its own expires or
// the request's Expires.
std::vector<Named> NamedBindings(const std::string &request) {
  const std::string header = Header(request, "Expires");
  const long fallback = header.empty() ? 3600 : atol(header.c_str());
  std::vector<Named> out;
  const std::string all = Contacts(request);
  for (size_t open = all.find('<'); open != std::string::npos; open = all.find('<', open + 1)) {
    const size_t close = all.find('>', open);
    if (close == std::string::npos)
      break;
    const size_t end = all.find_first_of(",\n", close);
    const std::string params = all.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    const std::string expires = Param(params, "expires", ";, ");
    out.push_back({all.substr(open + 1, close - open - 1), expires.empty() ? fallback : atol(expires.c_str())});
  }
  return out;
}

const char kRegistering[] =
    "general:ProxyServer=10.77.0.1\n"
    "general:Password=secret\n"
    "settings:ShouldResendSIPMessagesAfter=500\n"
    "settings:ShouldTimeOutSIPMessagesAfter=2500\n";

}  // namespace

TEST(SipEngine, PathMoves) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  RunSelfInPrivateNamespace(kChildVar, "SipEngineChild.*", 200);
}

// Registered directly, the relay takes SIP over: the account stops showing
// registered at once, registers through the relay without waiting for the
// refresh and drops its direct binding in the same REGISTER; until then the
// registrar's requests to the direct socket are still answered there, and
// afterwards nothing new is read from it.
TEST_F(SipEngineChild, TheRelayTakingOverRegistersAgainThroughItAndDropsTheDirectBinding) {
  Udp registrar;
  ASSERT_TRUE(registrar.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("torelay", std::string(kAccount) + kRegistering, {"--no-nat-answer"}));
  ASSERT_TRUE(engine.WaitLog("IQorCorvix::NotifyDiscoverNAT(", 10000)) << engine.Log();
  engine.Send("natmode 0");
  std::string first = Next(registrar, "REGISTER", 5000);
  ASSERT_FALSE(first.empty()) << engine.Log();
  const std::string directContact = "sip:alice@10.77.0.2:5070";
  ASSERT_NE(Header(first, "Contact").find(directContact), std::string::npos) << first;
  registrar.SendTo(Granted(first));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 5000)) << engine.Log();

  engine.Send("natmode 9");
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,1)", 5000, 2)) << "still shown registered on a path left";

  // The registrar still sends to the direct binding: heard and answered the
  // way the request came, while the relay has not yet granted its port.
  Udp pinger;
  ASSERT_TRUE(pinger.Bind("10.77.0.1", 5090));
  pinger.SendTo(Options("alice", "pm-options-1"));
  std::string answer = AnswerTo(pinger, "pm-options-1", 3000);
  EXPECT_EQ(FirstLine(answer).substr(0, 11), "SIP/2.0 200") << engine.Log();

  engine.Send("relayready 10.77.0.3");
  engine.Send("relayport 40000");
  std::string relayed = RelayedRequest(engine, "REGISTER", "10.77.0.3:40000", 10000);
  ASSERT_FALSE(relayed.empty()) << engine.Log();
  // The new binding, and the old one removed in the same request.
  const std::string all = Contacts(relayed);
  EXPECT_NE(all.find("<sip:alice@10.77.0.3:40000>"), std::string::npos) << relayed;
  EXPECT_NE(all.find("<" + directContact + ">;expires=0"), std::string::npos) << relayed;
  EXPECT_EQ(Header(relayed, "Call-ID"), Header(first, "Call-ID")) << "one Call-ID for the account's registrations";
  EXPECT_GT(CSeqNumber(relayed), CSeqNumber(first));
  EXPECT_EQ(registrar.Receive(300), "") << "the REGISTER left beside the relay";

  engine.Send("relaypacket 10.77.0.1 5060 " + Hex(Granted(relayed)));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 5000, 2)) << engine.Log();

  // The new binding stands: the direct socket no longer takes new requests.
  pinger.SendTo(Options("alice", "pm-options-2"));
  EXPECT_EQ(AnswerTo(pinger, "pm-options-2", 1000), "") << engine.Log();
  EXPECT_TRUE(RelayedRequest(engine, "SIP/2.0", "pm-options-2", 500).empty()) << "answered through the relay";
}

// A new public address moves the direct path too: the binding follows at
// once, with the call features the window set kept.
TEST_F(SipEngineChild, ANewPublicAddressRegistersAgainAndKeepsDoNotDisturb) {
  Udp registrar;
  ASSERT_TRUE(registrar.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("newaddress", std::string(kAccount) + kRegistering +
                                             "general:SendInternalIP=0\n"
                                             "hosts:NATFirewallAddress=10.77.0.3\n"));
  std::string first = Next(registrar, "REGISTER", 10000);
  ASSERT_FALSE(first.empty()) << engine.Log();
  ASSERT_NE(Header(first, "Contact").find("<sip:alice@10.77.0.3:5070>"), std::string::npos) << first;
  registrar.SendTo(Granted(first));
  ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 5000)) << engine.Log();
  engine.Send("dnd 1");
  // The relay client saw the public address change: the settings now give
  // another one.
  engine.Send("set hosts:NATFirewallAddress 10.77.0.4");
  engine.Send("ipchanged");
  std::string again = Next(registrar, "REGISTER", 10000);
  EXPECT_FALSE(again.empty()) << "no REGISTER for the new address\n" << engine.Log();
  if (!again.empty()) {
    const std::string contacts = Contacts(again);
    EXPECT_NE(contacts.find("<sip:alice@10.77.0.4:5070>"), std::string::npos) << again;
    EXPECT_NE(contacts.find("<sip:alice@10.77.0.3:5070>;expires=0"), std::string::npos) << again;
    registrar.SendTo(Granted(again));
    EXPECT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 5000, 2)) << engine.Log();
  }

  // Do-not-disturb still refuses the next call.
  Udp peer;
  ASSERT_TRUE(peer.Bind("10.77.0.1", 5090));
  peer.SendTo(Request("INVITE", "pm-dnd", "10.77.0.1:5090", "Content-Type: application/sdp\r\n", kSdp));
  std::string final;
  ReceiveFirst(peer, 5000, [&](const std::string &m) {
    if (Header(m, "Call-ID") != "pm-dnd" || m.compare(0, 11, "SIP/2.0 100") == 0)
      return false;
    final = m;
    return true;
  });
  EXPECT_EQ(FirstLine(final).substr(0, 11), "SIP/2.0 486") << engine.Log();
}

// A call up when its media moves (the relay took RTP over and gave the line
// new ports): the peer is offered the new address in a re-INVITE, and the
// call stays up. Ports that did not change offer nothing.
TEST_F(SipEngineChild, MediaThatMovesUnderACallIsOfferedAnew) {
  Udp proxy;
  ASSERT_TRUE(proxy.Bind("10.77.0.1", 5060));
  Engine engine;
  ASSERT_TRUE(engine.Start("mediamove", kProxyAccount));
  std::string invite, ok;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(engine, proxy, &invite, &ok));
  ASSERT_NE(invite.find("m=audio 20002 "), std::string::npos) << invite;

  engine.Send("rtpready 1 20002 20002");  // the ports it has
  EXPECT_EQ(Next(proxy, "INVITE", 1000), "") << "offered again without a move";

  engine.Send("rtpready 1 30000 30000");
  std::string reinvite = Next(proxy, "INVITE", 3000);
  ASSERT_FALSE(reinvite.empty()) << engine.Log();
  EXPECT_EQ(Header(reinvite, "Call-ID"), Header(invite, "Call-ID"));
  EXPECT_NE(reinvite.find("m=audio 30000 "), std::string::npos) << reinvite;
  EXPECT_NE(reinvite.find("a=sendrecv"), std::string::npos) << reinvite;
  proxy.SendTo(WithSdp(Answer(reinvite, 200, "OK", "Contact: <sip:dave@10.77.0.1:5060>\r\n"
                                                   "Content-Type: application/sdp\r\n")));
  ASSERT_FALSE(Next(proxy, "ACK", 3000).empty()) << engine.Log();
  EXPECT_TRUE(engine.WaitLog("NotifyLineState(1,0,16,", 5000, 2)) << engine.Log();
}

// The outbound proxy and the registrar on one address at two ports: the
// REGISTERs go through the outbound proxy on a path that uses it (a symmetric
// NAT) and to the registrar itself through the relay. After a move the
// move's REGISTER and its refreshes go where they go for a phone that started
// on the new path, whichever way the move went.
TEST_F(SipEngineChild, AMovedPathSendsTheRegistersWhereTheNewPathsRulesDo) {
  const struct Case {
    const char *name;
    int modes[2];
  } cases[] = {{"onto the relay", {4, 9}}, {"off the relay", {9, 4}}};
  // Where a phone that started on the path sends them.
  auto expected = [](int mode) {
    return std::string(mode == 9 ? "relay to 10.77.0.1:5070" : "direct to 10.77.0.1:5060");
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Udp outbound, registrar;
    ASSERT_TRUE(outbound.Bind("10.77.0.1", 5060));
    ASSERT_TRUE(registrar.Bind("10.77.0.1", 5070));
    Engine engine;
    ASSERT_TRUE(engine.Start(std::string("sharedaddress") + std::to_string(c.modes[0]),
                             std::string(kAccount) +
                                 "general:ProxyServer=10.77.0.1:5070\n"
                                 "general:OutboundSIPProxy=10.77.0.1:5060\n"
                                 "general:Password=secret\n"
                                 "settings:ShouldResendSIPMessagesAfter=500\n"
                                 "settings:ShouldTimeOutSIPMessagesAfter=2500\n",
                             {"--no-nat-answer"}));
    ASSERT_TRUE(engine.WaitLog("IQorCorvix::NotifyDiscoverNAT(", 10000)) << engine.Log();
    // The next REGISTER (a new CSeq: a resent one is not counted) and where
    // it went: "direct to" or "relay to" the address.
    int lastCSeq = 0;
    auto next = [&](std::string *to, Udp **socket) {
      std::string request;
      bounded_wait::PollUntil(
          [&] {
            for (Udp *u : {&outbound, &registrar})
              for (std::string m = u->Receive(0); !m.empty(); m = u->Receive(0))
                if (request.empty() && Method(m) == "REGISTER" && CSeqNumber(m) > lastCSeq) {
                  request = m;
                  *to = std::string("direct to 10.77.0.1:") + (u == &outbound ? "5060" : "5070");
                  *socket = u;
                }
            for (const Relayed &d : RelayedDatagrams(engine.Log()))
              if (request.empty() && Method(d.bytes) == "REGISTER" && CSeqNumber(d.bytes) > lastCSeq) {
                request = d.bytes;
                *to = "relay to " + d.to;
                *socket = nullptr;
              }
            return !request.empty();
          },
          10000, 20);
      if (!request.empty())
        lastCSeq = CSeqNumber(request);
      return request;
    };
    int granted = 0;
    for (int mode : c.modes) {
      engine.Send("natmode " + std::to_string(mode));
      if (mode == 9) {
        engine.Send("relayready 10.77.0.3");
        engine.Send("relayport 40000");
      }
      // The path's first REGISTER, then a refresh: granted 4 s, it comes 2 s
      // later.
      for (const char *which : {"first", "refresh"}) {
        std::string to;
        Udp *socket = nullptr;
        const std::string request = next(&to, &socket);
        ASSERT_FALSE(request.empty()) << "no " << which << " REGISTER in NAT mode " << mode << "\n" << engine.Log();
        EXPECT_EQ(to, expected(mode)) << "the " << which << " REGISTER in NAT mode " << mode;
        // Answered from where it went, and taken in before the path moves on.
        const std::string answer = Granted(request, 4);
        const size_t colon = to.find(':');
        if (socket)
          socket->SendTo(answer);
        else
          engine.Send("relaypacket " + to.substr(9, colon - 9) + " " + to.substr(colon + 1) + " " + Hex(answer));
        ASSERT_TRUE(engine.WaitLog("SIP/2.0 200 OK", 5000, ++granted)) << engine.Log();
      }
    }
  }
}

// Registered directly, the relay takes SIP over and the window closes at
// once: whatever moment the close falls in, the unregister removes every
// binding the phone made, the direct one included, and the close stays
// short. The registrar may hold what any REGISTER added, and has dropped
// only what an answered one removed: nothing of it may stay.
TEST_F(SipEngineChild, AClosingRightAfterThePathMovedRemovesEveryBinding) {
  enum EClose { eRelayNotReady, eMoveNotFollowed, eMoveOutstanding };
  const struct Case {
    const char *name;
    EClose close;
    int moveAnswer;  // the move's REGISTER, answered after the close (0: never)
  } cases[] = {
      {"while the relay is still being set up", eRelayNotReady, 0},
      {"before the move was followed (a direct refresh under way)", eMoveNotFollowed, 0},
      {"while the move's REGISTER is outstanding, then granted", eMoveOutstanding, 200},
      {"while the move's REGISTER is outstanding, then refused", eMoveOutstanding, 500},
      {"while the move's REGISTER is outstanding, then timed out", eMoveOutstanding, 0},
  };
  const std::string directContact = "sip:alice@10.77.0.2:5070";
  int run = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Udp registrar;
    ASSERT_TRUE(registrar.Bind("10.77.0.1", 5060));
    Engine engine;
    ASSERT_TRUE(engine.Start("closemoved" + std::to_string(run++),
                             std::string(kAccount) + kRegistering, {"--no-nat-answer"}));
    ASSERT_TRUE(engine.WaitLog("IQorCorvix::NotifyDiscoverNAT(", 10000)) << engine.Log();
    engine.Send("natmode 0");

    // Every REGISTER by CSeq (a resent one counts once), and whether the
    // registrar granted it.
    struct Seen {
      std::string request;
      bool granted = false;
    };
    std::map<int, Seen> seen;
    auto grant = [&](const std::string &request, bool relayed, int seconds) {
      const std::string answer =
          NamedBindings(request)[0].expires == 0 ? Answer(request, 200, "OK", "") : Granted(request, seconds);
      if (relayed)
        engine.Send("relaypacket 10.77.0.1 5060 " + Hex(answer));
      else
        registrar.SendTo(answer);
      seen[CSeqNumber(request)].granted = true;
    };
    // The REGISTERs that came since, direct or through the relay, noted.
    auto collect = [&](std::vector<std::pair<std::string, bool>> *fresh) {
      for (std::string m = registrar.Receive(0); !m.empty(); m = registrar.Receive(0))
        if (Method(m) == "REGISTER" && !seen.count(CSeqNumber(m))) {
          seen[CSeqNumber(m)].request = m;
          fresh->push_back({m, false});
        }
      for (const Relayed &d : RelayedDatagrams(engine.Log()))
        if (Method(d.bytes) == "REGISTER" && !seen.count(CSeqNumber(d.bytes))) {
          seen[CSeqNumber(d.bytes)].request = d.bytes;
          fresh->push_back({d.bytes, true});
        }
    };
    // Waits for the next new REGISTER.
    auto next = [&](bool *relayed) {
      std::vector<std::pair<std::string, bool>> fresh;
      bounded_wait::PollUntil(
          [&] {
            collect(&fresh);
            return !fresh.empty();
          },
          10000, 20);
      EXPECT_LE(fresh.size(), 1u);
      if (fresh.empty())
        return std::string();
      *relayed = fresh[0].second;
      return fresh[0].first;
    };
    // The engine took in every command sent before this.
    auto processed = [&] { ASSERT_GE(engine.Calls(), 0) << "the driver did not answer"; };

    bool relayed = false;
    const std::string first = next(&relayed);
    ASSERT_FALSE(first.empty()) << engine.Log();
    ASSERT_FALSE(relayed);
    ASSERT_EQ(NamedBindings(first)[0].uri, directContact) << first;
    // A short grant brings a refresh a second later.
    grant(first, false, c.close == eMoveNotFollowed ? 2 : 3600);
    ASSERT_TRUE(engine.WaitLog("NotifyRegisterForProxyID(0,2)", 5000)) << engine.Log();

    if (c.close == eRelayNotReady) {
      // Each tick that finds the relay not ready tells the overall state
      // anew after the NAT mode and after the close: one for the move, one
      // for the close, and only then the relay.
      const int told = Count(engine.Log(), "NotifyRegister(3)");
      engine.Send("natmode 9");
      ASSERT_TRUE(engine.WaitLog("NotifyRegister(3)", 5000, told + 1)) << engine.Log();
      engine.Send("close");
      ASSERT_TRUE(engine.WaitLog("NotifyRegister(3)", 5000, told + 2)) << engine.Log();
      engine.Send("relayready 10.77.0.3");
      engine.Send("relayport 40000");
    } else if (c.close == eMoveNotFollowed) {
      const std::string refresh = next(&relayed);
      ASSERT_FALSE(refresh.empty()) << engine.Log();
      ASSERT_FALSE(relayed);
      engine.Send("natmode 9");
      engine.Send("relayready 10.77.0.3");
      engine.Send("relayport 40000");
      processed();
      engine.Send("close");
      processed();
      grant(refresh, false, 3600);
    } else {
      engine.Send("natmode 9");
      engine.Send("relayready 10.77.0.3");
      engine.Send("relayport 40000");
      const std::string move = next(&relayed);
      ASSERT_FALSE(move.empty()) << engine.Log();
      ASSERT_TRUE(relayed);
      engine.Send("close");
      if (c.moveAnswer == 200)
        grant(move, true, 3600);
      else if (c.moveAnswer)
        engine.Send("relaypacket 10.77.0.1 5060 " + Hex(Answer(move, c.moveAnswer, "Server Error", "")));
    }
    const auto closed = Clock::now();

    // Every REGISTER from here on granted until the engine reports its
    // shutdown done, when the program ends: none after that.
    const bool done = bounded_wait::PollUntil(
        [&] {
          const bool reported = Count(engine.Log(), "NotifyProtocolShutdownOk()") > 0;
          std::vector<std::pair<std::string, bool>> fresh;
          collect(&fresh);
          if (!reported)
            for (const auto &f : fresh)
              grant(f.first, f.second, 3600);
          return reported;
        },
        12000, 20);
    const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
    ASSERT_TRUE(done) << engine.Log();
    EXPECT_LT(closeMs, 10000) << "the close took long";

    std::set<std::string> mayHold;
    std::string sent;
    for (const auto &s : seen) {
      sent += "CSeq " + std::to_string(s.first) + (s.second.granted ? " granted:" : " unanswered:");
      for (const Named &n : NamedBindings(s.second.request)) {
        sent += " " + n.uri + " for " + std::to_string(n.expires);
        if (n.expires)
          mayHold.insert(n.uri);
        else if (s.second.granted)
          mayHold.erase(n.uri);
      }
      sent += "\n";
    }
    std::string left;
    for (const std::string &uri : mayHold)
      left += " " + uri;
    EXPECT_EQ(left, "") << "bindings the registrar may still hold after the close; the REGISTERs:\n" << sent;
  }
}

// The provider's settings coming after the phone registered without them,
// and moving its SIP and RTP onto the relay: the program itself registers
// with kamailio directly while the https settings server holds its answer;
// then the settings arrive. All in a private network and mount namespace:
// kamailio 10.77.0.1:5060, the phone 10.77.0.2:5070, baresip 10.77.0.3:5080,
// the fake relay and the settings server on 127.0.0.1.
// - The registrar's binding must move to the relay's SIP port, and a call
//   from baresip must reach the (headless) phone through it.
// - A call that is up when the settings arrive must go on through the relay:
//   speech both ways after the switch, and baresip's BYE answered. The call
//   is dialled in the phone's window: headless, the phone dials only once the
//   settings are in, and it cannot answer (auto-answer is a setting neither
//   the file beside the program nor the download may set).
// - With the account's outbound proxy and its registrar on one address at two
//   ports (kamailio at :5060 and, as the domain's SRV target, at :5070), the
//   REGISTERs through the relay go to the registrar, which is where the relay
//   mode sends them, whether the settings came late or on time.
// - Told to end right after the settings arrive (at its relay login, its SIP
//   port request or its first SIP through the relay), the phone removes every
//   binding it made before it ends: kamailio then holds none of alice's,
//   direct or through the relay.
#include "call_rig.h"
#include "fake_relay.h"
#include "local_http_server.h"
#include "private_namespace.h"
#include "xvfb_tools.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace fenwa_rig;

namespace {

const char kChildVar[] = "FENWA_LATESETTINGS_CHILD";
const char kReportVar[] = "FENWA_LATESETTINGS_REPORT";

const char kKamailio[] = "10.77.0.1";
const char kPhone[] = "10.77.0.2";
const char kBob[] = "10.77.0.3";
const char kBobSip[] = "10.77.0.3:5080";

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A figure for the closing note: in the report the parent prints, and here.
void Figures(const std::string &line) {
  const std::string text = "figures: " + line + "\n";
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << text;
  printf("%s", text.c_str());
}

std::string Ms(double ms) {
  char text[32];
  snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

// The last `n` bytes of a log, for a failure message.
std::string Tail(const std::string &text, size_t n = 6000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// ---- What the peers show --------------------------------------------------------------

// The first line the phone's log shows in one of `states`; 0 when none.
unsigned LineInState(const std::string &log, const std::vector<int> &states) {
  std::istringstream in(log);
  std::string l;
  while (std::getline(in, l)) {
    const size_t at = l.find("fenwa: line ");
    unsigned line = 0;
    int state = -1;
    if (at != std::string::npos && sscanf(l.c_str() + at, "fenwa: line %u state %d", &line, &state) == 2 &&
        std::find(states.begin(), states.end(), state) != states.end())
      return line;
  }
  return 0;
}

// Ringing: the call shown to the user.
const std::vector<int> kRinging = {5};

// One SIP message of baresip's trace (-s).
struct SipSeen {
  std::string from, to, start, text;
  bool Is(const std::string &prefix) const { return start.compare(0, prefix.size(), prefix) == 0; }
  std::string Header(const std::string &name) const {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
      if (l.size() > name.size() && l.compare(0, name.size() + 1, name + ":") == 0)
        return l.substr(name.size() + 1 + (l[name.size() + 1] == ' '));
    return "";
  }
};

// Every message baresip traced: "UDP from -> to", then the message, up to
// the colour reset.
std::vector<SipSeen> SipTrace(std::string log) {
  log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
  std::vector<SipSeen> out;
  for (size_t at = log.find("\nUDP "); at != std::string::npos; at = log.find("\nUDP ", at + 1)) {
    const size_t eol = log.find('\n', at + 1);
    if (eol == std::string::npos)
      break;
    const std::string route = log.substr(at + 5, eol - at - 5);
    const size_t arrow = route.find(" -> ");
    if (arrow == std::string::npos)
      continue;
    SipSeen m;
    m.from = route.substr(0, arrow);
    m.to = route.substr(arrow + 4);
    const size_t end = log.find("\x1b[;m", eol);
    m.text = log.substr(eol + 1, end == std::string::npos ? std::string::npos : end - eol - 1);
    m.start = m.text.substr(0, m.text.find('\n'));
    out.push_back(m);
  }
  return out;
}

// The first line of each traced message, with its route.
std::string TraceSummary(const std::vector<SipSeen> &trace) {
  std::string s;
  for (const SipSeen &m : trace)
    s += m.from + " -> " + m.to + ": " + m.start + " (" + m.Header("CSeq") + ")\n";
  return s;
}

// The relay's rented ports, by what the phone asked them for.
struct Rented {
  uint16_t sip = 0;           // the latest single port: the SIP port
  std::vector<uint16_t> rtp;  // bases of the pairs: media
};

Rented RentedPorts(const std::vector<std::string> &lines) {
  Rented r;
  std::string asked;
  for (const std::string &l : lines) {
    if (l.rfind("recv ", 0) == 0) {
      const std::string cls = corvix_rig::Field(l + " ", "cls");
      if (cls == "202" || cls == "203")
        asked = cls;
    } else if (l.rfind("rented port=", 0) == 0) {
      const uint16_t port = uint16_t(std::stoi(l.substr(12)));
      if (asked == "202")
        r.sip = port;
      else
        r.rtp.push_back(port);
    }
  }
  return r;
}

std::string FromHex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A SIP message the phone sent through the relay: where to, and its text.
struct Relayed {
  std::string to;  // "a.b.c.d:port"
  std::string text;
};

// The SIP messages the phone sent through the relay (RequestSendPacket from
// the SIP port), from line `from` of its report on.
std::vector<Relayed> RelayedSip(const std::vector<std::string> &lines, uint16_t sipPort, size_t from = 0) {
  std::vector<Relayed> out;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string l = lines[i] + " ";
    if (l.rfind("recv ", 0) != 0 || corvix_rig::Field(l, "cls") != "205" ||
        corvix_rig::Field(l, "m_wSendFromPort") != std::to_string(sipPort))
      continue;
    const unsigned long ip = std::stoul(corvix_rig::Field(l, "m_dwDestinationIP"));
    Relayed r;
    r.to = std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 255) + "." + std::to_string(ip >> 8 & 255) +
           "." + std::to_string(ip & 255) + ":" + corvix_rig::Field(l, "m_wDestinationPort");
    r.text = FromHex(corvix_rig::Field(l, "m_pPacket"));
    out.push_back(r);
  }
  return out;
}

// The first lines of those messages.
std::vector<std::string> SipSentThroughRelay(const std::vector<std::string> &lines, uint16_t sipPort, size_t from = 0) {
  std::vector<std::string> out;
  for (const Relayed &r : RelayedSip(lines, sipPort, from))
    out.push_back(r.text.substr(0, r.text.find('\r')));
  return out;
}

std::string Joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v)
    s += x + "\n";
  return s;
}

// Packets the phone sent through the relay from its media ports, from line
// `from` of the relay's report on.
size_t MediaSentThroughRelay(const std::vector<std::string> &lines, const Rented &ports, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string l = lines[i] + " ";
    if (l.rfind("recv ", 0) != 0 || corvix_rig::Field(l, "cls") != "205")
      continue;
    const std::string port = corvix_rig::Field(l, "m_wSendFromPort");
    for (uint16_t base : ports.rtp)
      n += port == std::to_string(base);
  }
  return n;
}

// Samples a WAV file being written holds so far, by its size.
size_t SamplesSoFar(const std::string &path) {
  const std::string data = Slurp(path);
  size_t at = 12, align = 2;
  while (at + 8 <= data.size()) {
    const std::string id = data.substr(at, 4);
    const size_t size = Le(data, at + 4, 4);
    at += 8;
    if (id == "fmt " && at + 16 <= data.size())
      align = std::max<size_t>(1, Le(data, at + 12, 2));
    else if (id == "data")
      return (data.size() - at) / align;
    at += size + (size & 1);
  }
  return 0;
}

// ---- The rig -------------------------------------------------------------------------

// kamailio as KamailioConfig makes it, with a control socket for kamcmd and
// every branch of a call logged with where it went. With `twoPorts` it also
// listens at :5070, grants registrations as short as asked, and logs each
// one it saved with the port it came to.
std::string KamailioWithControl(const std::string &kam, bool twoPorts = false) {
  std::string cfg = KamailioConfig(std::string(kKamailio) + ":5060", {{"bob", kBobSip}}, {"alice"});
  const std::string xlog = "loadmodule \"xlog.so\"\n";
  cfg.insert(cfg.find(xlog) + xlog.size(),
             "loadmodule \"ctl.so\"\nmodparam(\"ctl\", \"binrpc\", \"unix:" + kam + "/ctl\")\n");
  if (twoPorts) {
    const std::string listen = "listen=udp:" + std::string(kKamailio) + ":5060\n";
    cfg.insert(cfg.find(listen) + listen.size(), "listen=udp:" + std::string(kKamailio) + ":5070\n");
    cfg.insert(cfg.find(xlog) + xlog.size(), "modparam(\"registrar\", \"min_expires\", 1)\n");
    const std::string saved = "registered $fu\\n";
    cfg.replace(cfg.find(saved), saved.size(), "registered $fu at $Rp from $si\\n");
  }
  const std::string relay = "  if (!t_relay()) sl_reply_error();";
  cfg.insert(cfg.find(relay), "  if (is_method(\"INVITE\")) t_on_branch(\"SHOW\");\n");
  return cfg + "branch_route[SHOW] {\n  xlog(\"L_ERR\", \"branch $rm to $ru\\n\");\n}\n";
}

// Say long enough to last the whole call: the far end's and the phone's.
const char kBobSays[] =
    "Twelve purple kites drifted high above the windy meadow all afternoon. "
    "My neighbour fixed the squeaky gate with a little oil and patience. "
    "We will meet at the station when the last train arrives tonight. "
    "The library closes early on Sundays, so bring the borrowed books back by Saturday evening. "
    "Fresh snow covered the mountain road and the bus crept slowly around every bend. "
    "Grandmother baked a lemon cake for the village fair and won the second prize. "
    "A flock of starlings turned and twisted over the frozen lake before dusk. "
    "The old clock in the hallway chimed eleven times although it was only ten.";
const char kPhoneSays[] =
    "The quick brown fox jumps over the lazy dog while seven bakers count their loaves. "
    "A gentle breeze carried the smell of rain across the quiet harbour at dawn. "
    "Please call me back before noon on Thursday about the blue umbrella. "
    "Our team painted the fence green and then argued about the colour for a week. "
    "The pilot announced a short delay while the crew loaded the last suitcases. "
    "Seven young otters played in the river under the wooden bridge near the mill. "
    "He wrote the recipe on the back of an envelope and lost it the same day. "
    "Bright lanterns hung along the street for the festival of light in early winter. "
    "Nobody expected the small orchestra to fill the great hall with such a warm sound.";

// The X tools on the child's own display.
class Screen {
 public:
  bool Start() {
    display_ = server_.Start({}, "640x480x24");
    return !display_.empty();
  }
  const std::string &Display() const { return display_; }
  int Tool(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0)
        env.push_back(*e);
    env.push_back("DISPLAY=" + display_);
    return xvfb_tools::RunTool(argv, out, false, &env, 60000);
  }

 private:
  xvfb_tools::XvfbServer server_;
  std::string display_;
};

// How the rig starts.
struct Setup {
  // The phone runs with its window, else headless.
  bool windowed = false;
  // The settings server holds the settings until Release(); else it serves
  // them at once.
  bool late = true;
  // The account's outbound proxy is kamailio at :5060, which the phone uses
  // only on a direct path (a symmetric NAT, forced), and its registrar is
  // the domain's SRV target, kamailio at :5070 (dnsmasq in the namespace);
  // registrations last kRegisterSeconds.
  bool twoPorts = false;
};

const int kRegisterSeconds = 8;

struct Rig {
  std::string dir, kam, bob, phone, near, far;
  LocalHttpServer https;
  corvix_rig::FakeRelay relay;
  Screen screen;
  Child dnsmasq, kamailio, baresip, fenwa;

  // Everyone started; with the settings held back, returns once kamailio
  // holds the phone's direct binding.
  void Start(const Setup &setup) {
    dir = getenv(kChildVar);
    // Every name lookup stays in the namespace too.
    ASSERT_NO_FATAL_FAILURE(fenwa_test::UseLoopbackResolver(dir));
    const char *ip = fenwa_test::IpTool();
    // baresip offers the interface's first address for its media.
    for (const char *a : {kBob, kKamailio, kPhone})
      ASSERT_EQ(RunAndWait({ip, "addr", "add", std::string(a) + "/32", "dev", "lo"}), 0) << a;
    // baresip sends its media from an unbound socket: to the phone, and to
    // the relay's ports, it must come from the address it offered, or the
    // phone rightly takes it for a stranger.
    for (const char *to : {kPhone, "127.0.0.1"})
      ASSERT_EQ(RunAndWait({ip, "route", "replace", "local", to, "dev", "lo", "table", "local", "src", kBob}), 0);
    kam = dir + "/kamailio";
    bob = dir + "/bob";
    phone = dir + "/phone";
    for (const std::string &d : {kam, bob, phone, phone + "/home", dir + "/web"})
      mkdir(d.c_str(), 0700);
    near = dir + "/near.wav";
    far = dir + "/far.wav";
    ASSERT_TRUE(MakeSpeech(near, kPhoneSays));
    ASSERT_TRUE(MakeSpeech(far, kBobSays));

    // The settings server's certificate is the only one this namespace trusts.
    ASSERT_TRUE(https.Start(dir + "/web", true)) << "the https server did not start";
    ASSERT_EQ(mount("none", "/etc/ssl/certs", "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(RunAndWait({"/bin/cp", https.CertFile(), "/etc/ssl/certs/ca-certificates.crt"}), 0);
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(relay.Command(R"({"op":"set","password":"secret"})"));
    https.Serve("relay.ini", "[corvix]\nUseCorvix=1\nForceRTPCorvix=1\nCorvixHost=127.0.0.1:" +
                                 std::to_string(relay.tcpPort) + "\nCorvixUsername=alice\nCorvixPassword=secret\n");
    if (setup.late)
      https.Hold("relay.ini");

    if (setup.twoPorts) {
      // The answers outlast the run: no new lookup moves the target.
      std::ofstream(dir + "/dnsmasq.conf")
          << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
             "local=/test.local/\nlocal-ttl=600\nlog-facility="
          << dir << "/dnsmasq.log\nsrv-host=_sip._udp.test.local,sip.test.local,5070\n"
          << "host-record=sip.test.local," << kKamailio << "\n";
      ASSERT_TRUE(dnsmasq.Start({"/usr/sbin/dnsmasq", "-k", "--pid-file=", "--conf-file=" + dir + "/dnsmasq.conf"},
                                dir + "/dnsmasq.out"));
      ASSERT_TRUE(Waited([&] { return Has(dir + "/dnsmasq.log", "started"); }, 20000))
          << Slurp(dir + "/dnsmasq.out");
    }
    std::ofstream(kam + "/kamailio.cfg") << KamailioWithControl(kam, setup.twoPorts);
    ASSERT_TRUE(kamailio.Start({"/usr/sbin/kamailio", "-f", kam + "/kamailio.cfg", "-DD", "-E", "-Y", kam},
                               kam + "/kamailio.log"));
    std::ofstream(bob + "/config") << BaresipConfig(kBobSip, far, bob, std::string(kBob) + ":5090", "15100-15199");
    std::ofstream(bob + "/accounts") << "<sip:bob@" << kBobSip << ">;regint=0;answermode=auto;audio_codecs=PCMU\n";
    ASSERT_TRUE(baresip.Start({"/usr/bin/baresip", "-s", "-f", bob}, bob + "/baresip.log"));
    ASSERT_TRUE(Waited([&] { return Has(bob + "/baresip.log", "baresip is ready"); }, 20000)) << BobLog();
    ASSERT_TRUE(Waited([&] { return Has(kam + "/kamailio.log", "kamailio"); }, 20000));

    ASSERT_EQ(RunAndWait({"/bin/cp", FENWA_BINARY, phone + "/fenwa"}), 0);
    std::string ini = PhoneIni("alice", setup.twoPorts ? "test.local" : kKamailio, kPhone, "g711u");
    if (setup.twoPorts) {
      const std::string general = "[general]\n", firewall = "ForceFirewallType=0";
      ini.insert(ini.find(general) + general.size(), "OutboundSIPProxy=" + std::string(kKamailio) + ":5060\n");
      ini.replace(ini.find(firewall), firewall.size(), "ForceFirewallType=4");
      ini += "[settings]\nReregisterProxyInSeconds=" + std::to_string(kRegisterSeconds) + "\n";
    }
    std::ofstream(phone + "/Fenwa.ini") << ini << "[message_window_settings]\nBackupCheckForMessagesURL=\""
                                        << https.Url(true, "/relay.ini") << "\"\n";
    WriteFakeOss(phone, near);
    std::vector<std::string> env = {"HOME=" + phone + "/home", "QOR_FAKE_OSS=" + phone + "/oss.ini"};
    std::vector<std::string> command = {phone + "/fenwa", "-headless"};
    if (setup.windowed) {
      ASSERT_TRUE(screen.Start()) << "Xvfb did not report its display";
      env.push_back("DISPLAY=" + screen.Display());
      command.pop_back();
    } else {
      unsetenv("DISPLAY");
    }
    ASSERT_TRUE(fenwa.Start(command, phone + "/fenwa.log", env));
    if (!setup.late)
      return;
    const bool direct = bounded_wait::PollUntil(
        [&] {
          const std::vector<std::string> c = Contacts();
          return c.size() == 1 && c[0].find(std::string("@") + kPhone + ":5070") != std::string::npos;
        },
        40000, 200);
    ASSERT_TRUE(direct) << "the phone did not register directly\nbindings:\n" << Bindings();
  }

  // In the phone's window, once it has painted (keys count only then):
  // `number` typed and dialled.
  void DialInWindow(const std::string &number) {
    std::string window;
    const bool shown = bounded_wait::PollUntil(
        [&] {
          return screen.Tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(fenwa.Pid())}, &window) ==
                     0 &&
                 !window.empty();
        },
        40000, 200);
    ASSERT_TRUE(shown) << "the phone's window did not show";
    window = window.substr(0, window.find('\n'));
    const std::string shot = dir + "/window.png";
    const bool painted = bounded_wait::PollUntil(
        [&] {
          std::string mean;
          return screen.Tool({"import", "-window", window, shot}) == 0 &&
                 screen.Tool({"convert", shot, "-format", "%[fx:mean]", "info:"}, &mean) == 0 &&
                 strtod(mean.c_str(), nullptr) > 0.02;
        },
        30000, 200);
    ASSERT_TRUE(painted) << "the phone's window did not paint";
    screen.Tool({"xdotool", "windowfocus", window});
    screen.Tool({"xdotool", "type", number});
    screen.Tool({"xdotool", "key", "Return"});
  }

  // kamailio's bindings of alice, as kamcmd shows them.
  std::string Bindings() const {
    const std::string out = kam + "/ul.txt";
    fenwa_test::WaitFor(
        fenwa_test::Spawn({"/usr/sbin/kamcmd", "-s", "unix:" + kam + "/ctl", "ul.lookup", "location", "alice"},
                          out.c_str()),
        10);
    return Slurp(out);
  }
  // The contact URIs of those bindings.
  std::vector<std::string> Contacts() const {
    std::vector<std::string> out;
    std::istringstream in(Bindings());
    std::string l;
    while (std::getline(in, l)) {
      const size_t at = l.find("Address: ");
      if (at != std::string::npos)
        out.push_back(l.substr(at + 9));
    }
    return out;
  }

  // Releases the settings; returns once the phone says they arrived.
  Clock::time_point Release() {
    const Clock::time_point released = Clock::now();
    https.Release("relay.ini");
    const Clock::time_point at = Arrived();
    Figures("settings in " + Ms(MsBetween(released, at)) + " after their release");
    return at;
  }
  // Returns once the phone says the settings arrived.
  Clock::time_point Arrived() {
    const bool arrived =
        Waited([&] { return Has(phone + "/fenwa.log", "fenwa: the provider's settings arrived"); }, 40000);
    EXPECT_TRUE(arrived) << "settings server:\n" << https.Log();
    return Clock::now();
  }

  std::string PhoneLog() const { return Slurp(phone + "/fenwa.log"); }
  std::string BobLog() const { return Slurp(bob + "/baresip.log"); }
  std::string RelayLog() {
    std::string s;
    for (const std::string &l : relay.lines.All())
      s += (l.size() > 300 ? l.substr(0, 300) + "..." : l) + "\n";
    return s;
  }
  std::string Logs() {
    return "\nphone:\n" + Tail(PhoneLog()) + "\nkamailio:\n" + Tail(Slurp(kam + "/kamailio.log"), 3000) +
           "\nbaresip's SIP:\n" + TraceSummary(SipTrace(BobLog())) + "\nrelay:\n" + Tail(RelayLog(), 4000);
  }

  // What everyone logged, printed once when the test failed.
  struct LogsOnFailure {
    Rig &rig;
    ~LogsOnFailure() {
      if (::testing::Test::HasFailure())
        printf("%s\n", rig.Logs().c_str());
    }
  };

  void Stop() {
    fenwa.Stop(SIGTERM, 15);
    baresip.Stop(SIGTERM, 5);
    kamailio.Stop(SIGTERM, 10);
    dnsmasq.Stop(SIGTERM, 5);
  }
};

// ---- Registering through the relay ---------------------------------------------------

void RegistersAgainThroughTheRelay() {
  Rig rig;
  Rig::LogsOnFailure logs{rig};
  ASSERT_NO_FATAL_FAILURE(rig.Start(Setup()));
  const Clock::time_point arrived = rig.Release();
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The binding points at the relay's SIP port, and only there: a direct one
  // left beside it would fork the call past the relay.
  Rented ports;
  std::vector<std::string> contacts;
  const bool onRelay = bounded_wait::PollUntil(
      [&] {
        ports = RentedPorts(rig.relay.lines.All());
        contacts = rig.Contacts();
        return ports.sip && contacts.size() == 1 &&
               contacts[0].find("@127.0.0.1:" + std::to_string(ports.sip)) != std::string::npos;
      },
      40000, 200);
  const double boundMs = MsBetween(arrived, Clock::now());
  Figures(std::string("binding (the REGISTER's 200) ") + (onRelay ? "on the relay " : "NOT on the relay ") +
          Ms(boundMs) + " after the settings arrived; relay SIP port " + std::to_string(ports.sip));
  EXPECT_TRUE(onRelay) << "kamailio's binding did not move to the relay's SIP port " << ports.sip
                       << " within 40 s of the settings' arrival\nbindings:\n"
                       << rig.Bindings() << "the phone's SIP through the relay:\n"
                       << Joined(SipSentThroughRelay(rig.relay.lines.All(), ports.sip));

  // baresip calls alice, lets it ring and gives up: the phone shows the call
  // and drops it on the CANCEL, both of which reach it through the relay.
  const size_t relayMark = rig.relay.lines.All().size();
  const Clock::time_point dialled = Clock::now();
  ASSERT_TRUE(BaresipCommand(kBob, 5090, "dial", std::string("sip:alice@") + kKamailio));
  const bool shown = Waited([&] { return LineInState(rig.PhoneLog(), kRinging) != 0; }, 15000);
  const double shownMs = MsBetween(dialled, Clock::now());
  const unsigned line = LineInState(rig.PhoneLog(), kRinging);
  bool dropped = false;
  double droppedMs = 0;
  if (shown) {
    const Clock::time_point cancelled = Clock::now();
    ASSERT_TRUE(BaresipCommand(kBob, 5090, "hangup"));
    dropped = Waited([&] { return Has(rig.phone + "/fenwa.log", "fenwa: line " + std::to_string(line) + " hung up"); },
                     10000);
    droppedMs = MsBetween(cancelled, Clock::now());
  }
  std::string branches;
  {
    std::istringstream in(Slurp(rig.kam + "/kamailio.log"));
    std::string l;
    while (std::getline(in, l))
      if (l.find("branch INVITE to ") != std::string::npos)
        branches += l.substr(l.find("branch INVITE to ")) + "\n";
  }
  const std::vector<std::string> sent = SipSentThroughRelay(rig.relay.lines.All(), ports.sip, relayMark);
  rig.Stop();
  Figures("call shown " + (shown ? Ms(shownMs) : std::string("never")) + " after dialling, dropped " +
          (dropped ? Ms(droppedMs) : std::string("never")) +
          " after the CANCEL; kamailio sent it to: " + (branches.empty() ? std::string("nowhere\n") : branches));
  ASSERT_TRUE(shown) << "the call was not shown within 15 s";
  EXPECT_EQ(branches, "branch INVITE to sip:alice@127.0.0.1:" + std::to_string(ports.sip) + "\n");
  EXPECT_TRUE(
      std::any_of(sent.begin(), sent.end(), [](const std::string &m) { return m.rfind("SIP/2.0 180", 0) == 0; }))
      << "the phone did not ring through the relay; it sent there:\n"
      << Joined(sent);
  EXPECT_TRUE(dropped) << "the phone did not drop the call within 10 s of baresip's CANCEL";
}

// ---- A call that is up when the settings arrive -----------------------------------------

// A phone kept off the CPU for longer than its speaker's fill plays filler
// into the speech it hears, as it does when its senders' packets come late:
// how much of that lines up is then the machine's (as in the whole-call
// speech tests).
const double kStarvedMs = 150;
const double kSenderStarvedMs = 60;
// Speech windows (30 ms) each direction must carry in the 8 s after the
// switch; none come through when the call lost its media.
const size_t kMinAligned = 60;

void ACallUpAtTheSwitchGoesOn() {
  Rig rig;
  Rig::LogsOnFailure logs{rig};
  Setup setup;
  setup.windowed = true;
  ASSERT_NO_FATAL_FAILURE(rig.Start(setup));
  ASSERT_NO_FATAL_FAILURE(rig.DialInWindow("sip:bob@test.local"));
  // As long as a loaded machine may leave the window behind the keys.
  const bool up = Waited([&] { return Has(rig.bob + "/baresip.log", "Call established"); }, 60000);
  ASSERT_TRUE(up) << "the direct call did not come up";
  const Clock::time_point callUp = Clock::now();
  StarvationWatch watch({rig.fenwa.Pid(), rig.baresip.Pid(), rig.relay.Pid()});

  // 8 s into the call.
  std::this_thread::sleep_until(callUp + std::chrono::seconds(8));
  rig.Release();
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The switch: the phone logged in to the relay. What either side hears
  // from here on came after it.
  const bool loggedIn = rig.relay.lines.Wait("cls=201 ", 1, 30000);
  ASSERT_TRUE(loggedIn) << "the phone did not log in to the relay";
  const Clock::time_point switched = Clock::now();
  const size_t speakerCut = SamplesSoFar(rig.phone + "/speaker.wav");
  const size_t bobCut = SamplesSoFar(FindDump(rig.bob, "-dec.wav"));
  ASSERT_GT(speakerCut, 0u) << "the phone's speaker played nothing of the direct call";
  ASSERT_GT(bobCut, 0u) << "baresip decoded nothing of the direct call";
  const size_t relayMark = rig.relay.lines.All().size();
  std::this_thread::sleep_until(switched + std::chrono::seconds(8));
  watch.Stop();
  ASSERT_TRUE(rig.relay.Command(R"({"op":"counts"})"));

  // baresip hangs up; the phone answers the BYE at once, not when a rule
  // for a call without media would end it.
  const Clock::time_point bye = Clock::now();
  ASSERT_TRUE(BaresipCommand(kBob, 5090, "hangup"));
  // Where the 200 to baresip's BYE came from; empty while none came.
  auto byeAnswer = [&] {
    for (const SipSeen &m : SipTrace(rig.BobLog()))
      if (m.to == kBobSip && m.Is("SIP/2.0 200") && m.Header("CSeq").find("BYE") != std::string::npos)
        return m.from;
    return std::string();
  };
  const bool byeAnswered = Waited([&] { return !byeAnswer().empty(); }, 10000);
  const double byeAnsweredMs = MsBetween(bye, Clock::now());
  rig.Stop();

  // What went where after the switch.
  const std::vector<SipSeen> trace = SipTrace(rig.BobLog());
  std::string byeTo = "nowhere", byeFrom = "nobody", reinvite = "none";
  for (const SipSeen &m : trace) {
    if (m.Is("BYE ") && m.from == kBobSip && byeTo == "nowhere")
      byeTo = m.to;
    if (m.to == kBobSip && m.Is("INVITE ") && m.Header("To").find(";tag=") != std::string::npos) {
      const size_t c = m.text.find("c=IN IP4 "), media = m.text.find("m=audio ");
      reinvite = "from " + m.from + ", media " +
                 (c == std::string::npos ? "?" : m.text.substr(c + 9, m.text.find('\n', c) - c - 9)) + ":" +
                 (media == std::string::npos ? "?" : m.text.substr(media + 8, m.text.find(' ', media + 8) - media - 8));
    }
  }
  if (byeAnswered)
    byeFrom = byeAnswer();
  const std::vector<std::string> relayLines = rig.relay.lines.All();
  const Rented ports = RentedPorts(relayLines);
  const size_t phoneMedia = MediaSentThroughRelay(relayLines, ports, relayMark);
  size_t bobMedia = 0;
  for (const std::string &l : rig.relay.lines.Matching("arrived port="))
    for (uint16_t base : ports.rtp)
      if (corvix_rig::Field(" " + l + " ", "port") == std::to_string(base))
        bobMedia += std::stoul(corvix_rig::Field(" " + l + " ", "packets"));

  int rate = 0, phoneRate = 0, bobRate = 0;
  const std::vector<int16_t> nearSent = ReadWav(rig.near, &rate), farSent = ReadWav(rig.far, &rate);
  const std::vector<int16_t> speaker = ReadWav(rig.phone + "/speaker.wav", &phoneRate);
  const std::vector<int16_t> atBob = ReadWav(FindDump(rig.bob, "-dec.wav"), &bobRate);
  auto after = [](const std::vector<int16_t> &x, size_t cut) {
    return std::vector<int16_t>(x.begin() + long(std::min(cut, x.size())), x.end());
  };
  const SpeechReport toPhone = MeasureSpeech(farSent, after(speaker, speakerCut));
  const SpeechReport toBob = MeasureSpeech(nearSent, after(atBob, bobCut));
  const double phoneStarved = watch.WorstMs(0), senderStarved = std::max(watch.WorstMs(1), watch.WorstMs(2)),
               stopped = watch.StoppedMs();
  std::string notJudged;
  if (stopped >= kSenderStarvedMs)
    notJudged = "a processor stopped for " + Ms(stopped);
  else if (phoneStarved >= kStarvedMs)
    notJudged = "the phone waited " + Ms(phoneStarved) + " for a CPU";
  else if (senderStarved >= kSenderStarvedMs)
    notJudged = "baresip or the relay waited " + Ms(senderStarved) + " for a CPU";

  Figures("relay login " + Ms(MsBetween(callUp, switched)) + " into the call; re-INVITE to baresip: " + reinvite);
  Figures("after the switch: speech to the phone " + toPhone.Text() + "; to baresip " + toBob.Text());
  Figures("after the switch through the relay: " + std::to_string(phoneMedia) + " media packets from the phone, " +
          std::to_string(bobMedia) + " from baresip");
  Figures("BYE to " + byeTo + ": 200 from " + byeFrom + " " + (byeAnswered ? Ms(byeAnsweredMs) : std::string("never")) +
          " after it");
  Figures("starvation: the phone " + Ms(phoneStarved) + ", baresip/relay " + Ms(senderStarved) +
          ", processor stopped " + Ms(stopped) +
          (notJudged.empty() ? "" : "; speech to the phone not judged: " + notJudged));

  ASSERT_EQ(phoneRate, 8000);
  ASSERT_EQ(bobRate, 8000);
  EXPECT_GE(toBob.aligned, kMinAligned) << "baresip did not hear the phone after the switch: " << toBob.Text();
  if (notJudged.empty())
    EXPECT_GE(toPhone.aligned, kMinAligned) << "the phone did not hear baresip after the switch: " << toPhone.Text();
  else
    EXPECT_GT(toPhone.aligned, 0u) << "the phone heard nothing of baresip after the switch";
  // The settings force media through the relay.
  EXPECT_GE(phoneMedia, 100u) << "the phone's media did not go through the relay after the switch";
  EXPECT_GE(bobMedia, 100u) << "baresip's media did not reach the relay after the switch";
  EXPECT_TRUE(byeAnswered) << "baresip's BYE got no 200 within 10 s";
}

// ---- The outbound proxy and the registrar on one address ------------------------------

// The registrations kamailio saved, in order: "port from address" each.
std::vector<std::string> Saved(const std::string &log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string l;
  while (std::getline(in, l)) {
    const size_t at = l.find(" at ", l.find("registered "));
    if (l.find("registered ") != std::string::npos && at != std::string::npos)
      out.push_back(l.substr(at + 4));
  }
  return out;
}

// The settings late or on time: the REGISTERs through the relay (after a
// late move, the move's and its refreshes) go to the registrar at :5070, as
// the relay mode does without an outbound proxy, never to the outbound
// proxy's :5060 on the same address.
void RegistersThroughTheRelayGoToTheRegistrar(bool late) {
  const std::string row = late ? "late: " : "on time: ";
  Rig rig;
  Rig::LogsOnFailure logs{rig};
  Setup setup;
  setup.late = late;
  setup.twoPorts = true;
  ASSERT_NO_FATAL_FAILURE(rig.Start(setup));
  const Clock::time_point arrived = late ? rig.Release() : rig.Arrived();
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Each REGISTER the phone sent through the relay, with when it was seen,
  // until kamailio saved two that came through it: the first and a refresh.
  struct Register {
    std::string to, cseq;
    double ms;
    bool leaving;  // sent as the phone stopped
  };
  std::vector<Register> sent;
  size_t relayed = 0;
  bool leaving = false;
  auto throughRelay = [&] {
    size_t n = 0;
    for (const std::string &saved : Saved(Slurp(rig.kam + "/kamailio.log")))
      n += saved.find(" from 127.0.0.1") != std::string::npos;
    return n;
  };
  auto collect = [&] {
    const std::vector<std::string> lines = rig.relay.lines.All();
    const Rented ports = RentedPorts(lines);
    const std::vector<Relayed> messages = ports.sip ? RelayedSip(lines, ports.sip) : std::vector<Relayed>();
    for (; relayed < messages.size(); ++relayed) {
      SipSeen m;
      m.text = messages[relayed].text;
      if (m.text.rfind("REGISTER ", 0) == 0)
        sent.push_back({messages[relayed].to, m.Header("CSeq"), MsBetween(arrived, Clock::now()), leaving});
    }
  };
  const bool refreshed = bounded_wait::PollUntil(
      [&] {
        collect();
        return throughRelay() >= 2;
      },
      60000, 100);
  const std::vector<std::string> saved = Saved(Slurp(rig.kam + "/kamailio.log"));
  rig.Stop();
  leaving = true;
  collect();

  std::string where, directAt;
  for (const Register &r : sent)
    where += "\n  " + r.cseq + " to " + r.to + (r.leaving ? " as the phone stopped" : " at " + Ms(r.ms));
  std::vector<std::string> direct, savedFromRelay;
  std::string savedAt;
  for (const std::string &x : saved)
    if (x.find(" from 127.0.0.1") != std::string::npos) {
      savedFromRelay.push_back(x);
      savedAt += " " + x.substr(0, x.find(' '));
    } else {
      direct.push_back(x);
      directAt += " " + x.substr(0, x.find(' '));
    }
  Figures(row + "kamailio saved " + std::to_string(direct.size()) + " direct registrations" +
          (direct.empty() ? std::string() : " at ports" + directAt) +
          "; REGISTERs through the relay after their arrival:" + (where.empty() ? std::string(" none") : where));
  Figures(row + "kamailio saved " + std::to_string(savedFromRelay.size()) + " through the relay" +
          (savedAt.empty() ? std::string() : " at ports" + savedAt));

  if (late) {
    // On the direct path the outbound proxy carried them.
    ASSERT_FALSE(direct.empty()) << "kamailio saved no direct registration";
    for (const std::string &d : direct)
      EXPECT_EQ(d, std::string("5060 from ") + kPhone) << "a direct registration";
  }
  ASSERT_TRUE(refreshed) << "kamailio did not save two registrations through the relay within 60 s of the settings; "
                            "saved:\n"
                         << Joined(saved);
  ASSERT_GE(sent.size(), 2u);
  for (const Register &r : sent)
    EXPECT_EQ(r.to, std::string(kKamailio) + ":5070") << "REGISTER " << r.cseq << " through the relay, "
                                                      << Ms(r.ms) << " after the settings arrived";
  for (const std::string &x : savedFromRelay)
    EXPECT_EQ(x.substr(0, x.find(' ')), "5070") << "kamailio saved a registration through the relay at " << x;
}

// ---- A close right after the settings moved SIP ----------------------------------------

// The phone is told to end (SIGTERM) the moment it takes a step onto the
// relay the provider's settings name, while it still stands registered
// directly: it unregisters every binding it made before it ends, so kamailio
// holds none of alice's afterwards, neither the direct one nor one through
// the relay; and it ends without waiting out its deadline.
struct CloseMoment {
  const char *row;
  const char *name;
  const char *relayLine;  // the relay's report of the step
};
const CloseMoment kCloseMoments[] = {
    {"AtTheRelayLogin", "at the relay login", "cls=201 "},
    {"AtTheSIPPortRequest", "at the SIP port request", "cls=202 "},
    {"AtTheMovesRegister", "at the first SIP through the relay", "cls=205 "},
};

void AClosingRightAfterTheSettingsLeavesNoBinding(const CloseMoment &at) {
  const std::string row = std::string(at.name) + ": ";
  Rig rig;
  Rig::LogsOnFailure logs{rig};
  ASSERT_NO_FATAL_FAILURE(rig.Start(Setup()));
  const Clock::time_point released = Clock::now();
  rig.https.Release("relay.ini");
  ASSERT_TRUE(rig.relay.lines.Wait(at.relayLine, 1, 30000)) << "the phone did not come to the relay's " << at.relayLine;
  const Clock::time_point signalled = Clock::now();
  const int status = rig.fenwa.Stop(SIGTERM, 25);
  const double endedMs = MsBetween(signalled, Clock::now());
  const std::vector<std::string> left = rig.Contacts();
  const bool arrived = Has(rig.phone + "/fenwa.log", "fenwa: the provider's settings arrived");

  // The REGISTERs the phone sent through the relay, with their Contacts.
  const std::vector<std::string> lines = rig.relay.lines.All();
  const Rented ports = RentedPorts(lines);
  std::string held;
  for (const std::string &c : left)
    held += " " + c;
  std::string throughRelay;
  for (const Relayed &r : ports.sip ? RelayedSip(lines, ports.sip) : std::vector<Relayed>()) {
    SipSeen m;
    m.text = r.text;
    for (size_t at = m.text.find("\r\n "); at != std::string::npos; at = m.text.find("\r\n ", at))
      m.text.erase(at, 2);
    if (m.text.rfind("REGISTER ", 0) == 0)
      throughRelay += "\n  " + m.Header("CSeq") + " Expires " + m.Header("Expires") + ": " + m.Header("Contact");
  }
  rig.Stop();
  Figures(row + "SIGTERM " + Ms(MsBetween(released, signalled)) + " after the settings' release; ended " +
          Ms(endedMs) + " later (status " + std::to_string(status) + "); kamailio holds " +
          std::to_string(left.size()) + " bindings of alice" + (left.empty() ? std::string() : ":" + held) +
          "; REGISTERs through the relay:" + (throughRelay.empty() ? std::string(" none") : throughRelay));
  EXPECT_TRUE(arrived) << "the phone did not say the settings arrived";
  EXPECT_EQ(status, 0) << "the phone did not end within 25 s of SIGTERM";
  EXPECT_FALSE(Has(rig.phone + "/fenwa.log", "did not confirm its shutdown in time"))
      << "the close waited out its deadline";
  EXPECT_TRUE(left.empty()) << "kamailio still holds bindings of alice after the phone ended:" << held;
}

bool ToolsMissing(std::string *which) {
  for (const char *tool :
       {"/usr/sbin/kamailio", "/usr/sbin/kamcmd", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/espeak-ng",
        "/usr/bin/python3", "/usr/bin/openssl", "/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import"})
    if (access(tool, X_OK) != 0) {
      *which = tool;
      return true;
    }
  if (access("/etc/ssl/certs", X_OK) != 0) {
    *which = "/etc/ssl/certs";
    return true;
  }
  return false;
}

}  // namespace

#define FENWA_LATESETTINGS_PARENT(Name)                                                                      \
  TEST(LateSettings, Name) {                                                                                 \
    FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();                                                                  \
    std::string missing;                                                                                     \
    if (ToolsMissing(&missing))                                                                              \
      GTEST_SKIP() << missing << " is not installed";                                                        \
    fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "LateSettingsChild." #Name, 200); \
  }

FENWA_LATESETTINGS_PARENT(TheBindingMovesToTheRelayAndACallReachesThePhoneThroughIt)
FENWA_LATESETTINGS_PARENT(ACallUpWhenTheSettingsArriveKeepsItsSpeechAndItsBye)

// A row each for the settings late and on time, each in a namespace of its own.
TEST(LateSettings, RegistersThroughTheRelayGoToTheRegistrarNotToTheOutboundProxyBesideIt) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  std::string missing;
  if (ToolsMissing(&missing))
    GTEST_SKIP() << missing << " is not installed";
  if (access("/usr/sbin/dnsmasq", X_OK) != 0)
    GTEST_SKIP() << "/usr/sbin/dnsmasq is not installed";
  for (const char *row : {"Late", "OnTime"}) {
    SCOPED_TRACE(row);
    fenwa_test::RunSelfInPrivateNamespaceWithReport(
        kChildVar, kReportVar, std::string("LateSettingsChild.RegistersThroughTheRelayGoToTheRegistrar") + row, 150);
  }
}

// A row each for the moment of the close, each in a namespace of its own.
TEST(LateSettings, AClosingRightAfterTheSettingsLeavesNoBindingAtTheRegistrar) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  std::string missing;
  if (ToolsMissing(&missing))
    GTEST_SKIP() << missing << " is not installed";
  for (const CloseMoment &at : kCloseMoments) {
    SCOPED_TRACE(at.name);
    fenwa_test::RunSelfInPrivateNamespaceWithReport(
        kChildVar, kReportVar, std::string("LateSettingsChild.AClosingRightAfterTheSettingsLeavesNoBinding") + at.row,
        150);
  }
}

TEST(LateSettingsChild, TheBindingMovesToTheRelayAndACallReachesThePhoneThroughIt) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  RegistersAgainThroughTheRelay();
}

TEST(LateSettingsChild, ACallUpWhenTheSettingsArriveKeepsItsSpeechAndItsBye) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  ACallUpAtTheSwitchGoesOn();
}

TEST(LateSettingsChild, RegistersThroughTheRelayGoToTheRegistrarLate) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  RegistersThroughTheRelayGoToTheRegistrar(true);
}

TEST(LateSettingsChild, RegistersThroughTheRelayGoToTheRegistrarOnTime) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  RegistersThroughTheRelayGoToTheRegistrar(false);
}

TEST(LateSettingsChild, AClosingRightAfterTheSettingsLeavesNoBindingAtTheRelayLogin) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  AClosingRightAfterTheSettingsLeavesNoBinding(kCloseMoments[0]);
}

TEST(LateSettingsChild, AClosingRightAfterTheSettingsLeavesNoBindingAtTheSIPPortRequest) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  AClosingRightAfterTheSettingsLeavesNoBinding(kCloseMoments[1]);
}

TEST(LateSettingsChild, AClosingRightAfterTheSettingsLeavesNoBindingAtTheMovesRegister) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  AClosingRightAfterTheSettingsLeavesNoBinding(kCloseMoments[2]);
}

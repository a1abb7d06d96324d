// Runs the SIP engine on its queue thread with recording stand-ins for its
// peers (user interface, audio, codec, RTP, relay, playlist, HTTP calls),
// writes every call the engine makes on them as one JSON line, and takes
// commands on standard input:
//
//   call LINE URI [ACCOUNT [REPLACES]]   select LINE     hangup LINE
//   transfer LINE URI                    atransfer A B   close
//   quit    stats (calls and their transactions; name lookups posted, and
//   answers that changed handed to the accounts)
//   natmode MODE    relayready IPV4 (dotted)    relayport PORT
//   relaypacket IPV4 PORT HEX (a datagram the relay brings)
//   ipchanged (the relay client saw the public address change)
//   rtpready LINE LOCAL EXTERNAL (the RTP manager's ports for a line)
//   dnd 0|1    autoanswer 0|1    set KEY VALUE (an in-memory setting)
//   rawinvite CALLID URI [ACCOUNT]       rawcmd CALLID KIND
//
// The relay commands give the engine what the relay client would: a NAT mode,
// the relay server's address, the SIP port the relay granted.
//
// The two raw commands reach below the line code, for checks of the call and
// transaction layer: an INVITE on a new call of its own, and a bare command
// (kind 3 answer, 8 hang up, ...) given to the call of a Call-ID.
//   sipengine_driver [--ini FILE] [--log FILE] [--no-nat-answer] [--no-auto-media] [--quiet]
//
// --quiet leaves the diagnostics (every message sent and received) out of the
// log, all but the listen line, for load runs.
//
// FILE of --ini holds "section:Entry=value" lines, applied as in-memory
// settings over the built-in ones (keys ending in "Password" go to the
// password store). The stand-ins answer like the real peers where the engine
// waits for them: the relay client reports NAT mode 0 on a discovery request,
// the RTP manager reports its ports on StartRTP, the audio manager reports
// the announcement begun when a line reaches state 7, the tuning wizard is
// done at once. HOME should point to a scratch directory.
#include "interfaces/vsdeclare.h"
#include "settings/qornetworksettings.h"
#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vsproxy.h"
#include "foundation/vssystem.h"
#include "portability/registry.h"
#include "sip/engine/qorsipprotocol.h"

#include "interfaces/interfacecalls.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_logLock;
FILE *g_log = stdout;
uint64_t g_start = 0;

std::string JsonEscape(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

void LogLine(const std::string &key, const std::string &value, bool raw = false) {
  std::lock_guard<std::mutex> g(g_logLock);
  fprintf(g_log, "{\"t\":%llu,\"%s\":%s%s%s}\n", (unsigned long long)(VsGetClockTick() - g_start), key.c_str(),
          raw ? "" : "\"", raw ? value.c_str() : JsonEscape(value).c_str(), raw ? "" : "\"");
  fflush(g_log);
}

IQorSIPProtocol *g_engine = nullptr;
bool g_answerNAT = true;
bool g_autoMedia = true;
bool g_quiet = false;

// Numbers inside "Name(a,b,...)".
std::vector<long long> Args(const std::string &call) {
  std::vector<long long> out;
  size_t open = call.find('(');
  if (open == std::string::npos)
    return out;
  std::stringstream s(call.substr(open + 1));
  std::string item;
  while (std::getline(s, item, ',')) {
    char *end = nullptr;
    long long v = strtoll(item.c_str(), &end, 10);
    out.push_back(v);
  }
  return out;
}

class Recording : public fenwa_test::CallSink {
 public:
  void Record(std::string call) override {
    auto starts = [&call](const char *prefix) { return call.compare(0, strlen(prefix), prefix) == 0; };
    if (!g_quiet || !starts("IQorSIPUI::NotifyAddDiagnosticInformation(") ||
        call.find("Established SIP protocol listen") != std::string::npos)
      LogLine("call", call);
    if (!g_engine)
      return;
    if (g_answerNAT && starts("IQorCorvix::NotifyDiscoverNAT(")) {
      g_engine->NotifyNATMode(IQorSIPProtocol::ENATMode(0));
    } else if (starts("IQorSIPUI::NotifyRequestAudioTuningWizard(")) {
      g_engine->NotifyDoneAudioTuningWizard();
    } else if (g_autoMedia && starts("IQorRTPManager::StartRTP(")) {
      std::vector<long long> a = Args(call);
      if (!a.empty()) {
        uint16_t port = uint16_t(20000 + 2 * (a[0] % 1000));
        g_engine->NotifyRTPReady(uint32_t(a[0]), port, port);
      }
    } else if (g_autoMedia && starts("IQorAudioManager::SetState(")) {
      std::vector<long long> a = Args(call);
      if (a.size() >= 2 && a[1] == 7)
        g_engine->NotifyAudioAdBeginPlayed(uint32_t(a[0]));
    }
  }
};

class Keeper : public CVsReference {};

// Runs a function on a queue thread and waits for it.
class RunOn final : public IVsStub {
 public:
  explicit RunOn(std::function<void()> f) : m_f(std::move(f)) {}
  HRESULT DoWork(void *) override {
    m_f();
    m_done.set_value();
    return S_OK;
  }
  void Discard() override { m_done.set_value(); }
  bool Run(DWORD thread) {
    std::future<void> done = m_done.get_future();
    if (!CVsProxyRegistrar::PostWork(nullptr, thread, this, nullptr,
                                     VsGetCVsProxyRegistrar()->GetThreadObjectBasedOnThreadID(thread)))
      return false;
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  std::function<void()> m_f;
  std::promise<void> m_done;
};

void ApplySettings(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos)
      continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    bool password = key.size() >= 8 && key.find("Password") != std::string::npos;
    if (password)
      QorSetIniPassword(key.c_str(), value.c_str(), true);
    else
      QorSettingsStore().OverrideMemoryIniSetting(key.c_str(), value.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string ini, logPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ini" && i + 1 < argc)
      ini = argv[++i];
    else if (a == "--log" && i + 1 < argc)
      logPath = argv[++i];
    else if (a == "--no-nat-answer")
      g_answerNAT = false;
    else if (a == "--no-auto-media")
      g_autoMedia = false;
    else if (a == "--quiet")
      g_quiet = true;
  }
  if (!logPath.empty()) {
    g_log = fopen(logPath.c_str(), "w");
    if (!g_log) {
      perror("log");
      return 2;
    }
  }
  g_start = VsGetClockTick();
  InitUnixRegistry();
  CQorSettingsStore &store = QorSettingsStore();
  store.SetOverrideKeyPath(nullptr);
  store.SetQuestionHandler(nullptr);
  store.LoadIni(0);
  if (!ini.empty())
    ApplySettings(ini);
  QorNetworkSettings().LoadSettings();
  LogLine("sip", std::string(QorNetworkSettings().GetSIPAddress().GetDotIP(true)));

  // The module's timer service: a tick thread checks the time-outs.
  CVsTimer::CVsTimerThread *tick = VsGetCVsTimer()->StartTimer(25);
  CVsConnectionServer *server = new CVsConnectionServer();
  server->Start();
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  DWORD engineThread = registrar->CreateCustomThreadQueue();
  DWORD stubThread = registrar->CreateCustomThreadQueue();

  Recording recording;
  Keeper *keeper = new Keeper();
  fenwa_test::CallRig rig(&recording);
  struct Peer {
    const char *name;
    int index;
  } peers[] = {{kVsRegistrationNameIQorSIPUI, 4},         {kVsRegistrationNameIQorRTPManager, 6},
               {kVsRegistrationNameIQorAudioManager, 7},  {kVsRegistrationNameIQorCodecManager, 8},
               {kVsRegistrationNameIQorHTTPCalls, 9},     {kVsRegistrationNameIQorCorvix, 10},
               {kVsRegistrationNameIQorPellam, 11}};
  for (const Peer &p : peers)
    registrar->RegisterManager(p.name, nullptr, stubThread, rig.direct[p.index], keeper, rig.Proxy(p.index),
                               rig.proxies[p.index], nullptr);

  CQorSIPProtocol *engine = new CQorSIPProtocol();
  engine->SetConnectionServer(server);
  VsRegisterChain(engine->m_pRegisterChain, nullptr, engineThread, engine);
  g_engine = static_cast<IQorSIPProtocol *>(registrar->GetProxy(kVsRegistrationNameIQorSIPProtocol));
  registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(1), true);
  registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(2), true);
  LogLine("ready", "true", true);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream s(line);
    std::string cmd;
    s >> cmd;
    if (cmd == "call") {
      unsigned line1 = 0, account = 0;
      std::string uri, replaces;
      s >> line1 >> uri;
      if (!(s >> account))
        account = 0;
      s >> replaces;
      g_engine->RequestCall(line1, uri.c_str(), account, replaces.c_str());
    } else if (cmd == "select") {
      long long l = -1;
      s >> l;
      g_engine->RequestLineSelect(uint32_t(l));
    } else if (cmd == "hangup") {
      unsigned l = 0;
      s >> l;
      g_engine->RequestLineHangup(l);
    } else if (cmd == "transfer") {
      unsigned l = 0;
      std::string uri;
      s >> l >> uri;
      g_engine->RequestTransfer(l, uri.c_str());
    } else if (cmd == "atransfer") {
      unsigned a = 0, b = 0;
      s >> a >> b;
      g_engine->RequestMonitoredTransfer(a, b);
    } else if (cmd == "close") {
      g_engine->NotifyApplicationClose();
    } else if (cmd == "stats") {
      DWORD calls = 0, requests = 0, lookups = 0, handedOn = 0;
      RunOn probe([&] {
        calls = engine->GetCallCount();
        const CVsListMap<CVsString, CQorSIPCall *> &all = engine->GetCalls();
        for (TVsStrick_VS_POS p = all.GetHeadPosition(); p; p = all.GetNextPosition(p))
          requests += all.GetValueAt(p)->GetRequestCount();
        lookups = engine->GetNameLookupsPosted();
        handedOn = engine->GetAddressesHandedOn();
      });
      probe.Run(engineThread);
      LogLine("stats",
              std::string("{\"calls\":") + std::to_string(calls) + ",\"requests\":" + std::to_string(requests) +
                  ",\"lookups\":" + std::to_string(lookups) + ",\"handedon\":" + std::to_string(handedOn) + "}",
              true);
    } else if (cmd == "rawinvite") {
      std::string id, uri;
      unsigned account = 0;
      s >> id >> uri;
      if (!(s >> account))
        account = 0;
      RunOn run([&] {
        CQorSIPCall *call = engine->CreateCall(account, CVsString(id.c_str()));
        if (!call)
          return;
        CQorSIPCommand command;
        command.m_dwKind = CQorSIPCommand::eInvite;
        command.m_urlTarget = CVsString(uri.c_str());
        call->DoCommand(command);
      });
      run.Run(engineThread);
    } else if (cmd == "rawcmd") {
      std::string id;
      unsigned kind = 0;
      s >> id >> kind;
      RunOn run([&] {
        CQorSIPCall *call = engine->GetCallFromCallID(CVsString(id.c_str()));
        if (!call)
          return;
        CQorSIPCommand command;
        command.m_dwKind = kind;
        call->DoCommand(command);
      });
      run.Run(engineThread);
    } else if (cmd == "natmode") {
      int mode = 0;
      s >> mode;
      g_engine->NotifyNATMode(IQorSIPProtocol::ENATMode(mode));
    } else if (cmd == "relayready") {
      std::string address;
      s >> address;
      g_engine->NotifyCorvixReady(CVsIPAddress(address.c_str(), 0).GetAddress(), false);
    } else if (cmd == "relayport") {
      unsigned port = 0;
      s >> port;
      g_engine->NotifyCorvixSIPPort(uint16_t(port));
    } else if (cmd == "relaypacket") {
      std::string address, hex;
      unsigned port = 0;
      s >> address >> port >> hex;
      unsigned char *data = new unsigned char[hex.size() / 2 + 1];
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        data[i / 2] = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      g_engine->NotifyPacketArrivedFromCorvix(CVsIPAddress(address.c_str(), 0).GetAddress(), uint16_t(port), data,
                                              uint32_t(hex.size() / 2));
    } else if (cmd == "ipchanged") {
      g_engine->NotifyIPAddressChanged();
    } else if (cmd == "reload") {
      g_engine->NotifyReloadSettings();
    } else if (cmd == "rtpready") {
      unsigned l = 0, local = 0, external = 0;
      s >> l >> local >> external;
      g_engine->NotifyRTPReady(l, uint16_t(local), uint16_t(external));
    } else if (cmd == "set") {
      std::string key, value;
      s >> key >> value;
      RunOn run([&] { QorSettingsStore().OverrideMemoryIniSetting(key.c_str(), value.c_str()); });
      run.Run(engineThread);
    } else if (cmd == "dnd" || cmd == "autoanswer") {
      int on = 0;
      s >> on;
      if (cmd == "dnd")
        g_engine->RequestDND(on != 0);
      else
        g_engine->RequestAutoAnswer(on != 0);
    } else if (cmd == "quit") {
      break;
    }
  }
  registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(5), true);
  if (tick)
    VsGetCVsTimer()->StopTimer(tick);
  server->Stop();
  registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(6), true);
  registrar->MakeSureThreadsQueuesAllDone(10000);
  VsUnregisterChain(engine->m_pRegisterChain);
  engine->Unreference();
  for (const Peer &p : peers)
    registrar->UnregisterManager(p.name);
  registrar->MakeSureThreadsQueuesAllDone(10000);
  registrar->TerminateThread(engineThread, 10000);
  registrar->TerminateThread(stubThread, 10000);
  server->Unreference();
  keeper->Unreference();
  LogLine("exit", "true", true);
  RegShutdown();
  if (g_log != stdout)
    fclose(g_log);
  return 0;
}

// What an idle, registered phone costs, beside baresip registered in the same
// way at the same kamailio: CPU (from /proc/<pid>/stat), thread wake-ups
// (the context switches of all its threads, from /proc/<pid>/task/*/status)
// and resident memory (VmRSS of /proc/<pid>/status) over a quiet stretch
// after all have registered. One phone runs headless with no display, a
// second one shows its window on an Xvfb of its own; both use the emulated
// sound device, as in the call benchmark. Run as root (it makes its own
// network namespace). Usage: bench_idle [seconds, default 20].
#include "bench/namespace_run.h"

using namespace fenwa_rig;

namespace {

struct Idle {
  double cpuMs = 0, wakeups = 0;  // per second
  double residentMB = 0;          // at the end
};

// The same stretch for all programs.
void Measure(const std::vector<const Child *> &who, int seconds, std::vector<Idle> *out) {
  std::vector<double> cpu0;
  std::vector<std::map<pid_t, uint64_t>> sw0;
  for (const Child *c : who) {
    cpu0.push_back(c->CpuSeconds());
    sw0.push_back(ContextSwitches(c->Pid()));
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out->clear();
  for (size_t i = 0; i < who.size(); ++i) {
    Idle r;
    r.cpuMs = (who[i]->CpuSeconds() - cpu0[i]) * 1000 / wall;
    r.wakeups = double(WakeupsBetween(sw0[i], ContextSwitches(who[i]->Pid()))) / wall;
    r.residentMB = double(ResidentKB(who[i]->Pid())) / 1024;
    out->push_back(r);
  }
}

// A copy of the program in `pdir` registering `user` from `address`.
bool PreparePhone(const std::string &pdir, const std::string &user, const std::string &address,
                  const std::string &mic) {
  const std::string home = pdir + "/home";
  mkdir(pdir.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  if (RunAndWait({"/bin/cp", FENWA_BINARY, pdir + "/fenwa"}) != 0)
    return false;
  std::ofstream(pdir + "/Fenwa.ini") << PhoneIni(user, "10.77.0.1", address, "g711u");
  WriteFakeOss(pdir, mic);
  return true;
}

bool Inside(int seconds, const std::string &dir) {
  // kamailio .1, the headless phone .2, the windowed one .3, baresip .4.
  if (!LoopbackWithAddresses({"10.77.0.1/32", "10.77.0.2/32", "10.77.0.3/32", "10.77.0.4/32"}))
    return false;
  const std::string mic = dir + "/mic.wav";
  if (RunAndWait({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", mic, "synth", "1", "sine", "440"}) != 0) {
    fprintf(stderr, "sox could not make the microphone\n");
    return false;
  }
  std::ofstream(dir + "/kamailio.cfg") << KamailioConfig("10.77.0.1:5060", {});
  Child kamailio, baresip, phone, windowed;
  kamailio.Start({"/usr/sbin/kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E", "-Y", dir}, dir + "/kamailio.log");
  const std::string bdir = dir + "/baresip";
  mkdir(bdir.c_str(), 0700);
  std::ofstream(bdir + "/config") << BaresipConfig("10.77.0.4:5080", mic, bdir, "10.77.0.4:5090", "16000-16099");
  // All register for an hour (the phone's default) with the same password.
  std::ofstream(bdir + "/accounts") << "<sip:carol@test.local>;auth_pass=secret;outbound=\"sip:10.77.0.1:5060\";"
                                       "regint=3600;audio_codecs=PCMU\n";

  // Only the windowed phone has a display.
  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "640x480x24");
  const std::string pdir = dir + "/phone", wdir = dir + "/windowed";
  if (display.empty() || !PreparePhone(pdir, "alice", "10.77.0.2", mic) ||
      !PreparePhone(wdir, "dave", "10.77.0.3", mic)) {
    fprintf(stderr, "no display or no program\n");
    return false;
  }
  Waited([&] { return Has(dir + "/kamailio.log", "kamailio"); }, 5000);
  phone.Start({pdir + "/fenwa", "-headless"}, pdir + "/fenwa.log",
              {"HOME=" + pdir + "/home", "QOR_FAKE_OSS=" + pdir + "/oss.ini", "DISPLAY="});
  windowed.Start({wdir + "/fenwa"}, wdir + "/fenwa.log",
                 {"HOME=" + wdir + "/home", "QOR_FAKE_OSS=" + wdir + "/oss.ini", "DISPLAY=" + display});
  baresip.Start({"/usr/bin/baresip", "-f", bdir}, bdir + "/baresip.log");
  bool phoneUp = Waited([&] { return Has(dir + "/kamailio.log", "registered sip:alice@"); }, 30000);
  bool windowedUp = Waited([&] { return Has(dir + "/kamailio.log", "registered sip:dave@"); }, 30000);
  bool baresipUp = Waited([&] { return Has(dir + "/kamailio.log", "registered sip:carol@"); }, 30000);
  if (!phoneUp || !windowedUp || !baresipUp) {
    fprintf(stderr, "not registered (phone %d, windowed %d, baresip %d)\nkamailio:\n%s\n", phoneUp, windowedUp,
            baresipUp, Slurp(dir + "/kamailio.log").c_str());
    return false;
  }
  // Start-up work (settings, the first repaints, the registration's answers,
  // the first STUN test of the relay client) is over by then.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::vector<Idle> idle;
  Measure({&phone, &windowed, &baresip}, seconds, &idle);
  phone.Stop(SIGTERM, 15);
  windowed.Stop(SIGTERM, 15);
  baresip.Stop(SIGTERM, 5);
  kamailio.Stop(SIGTERM, 10);
  const Idle &p = idle[0], &w = idle[1], &b = idle[2];
  printf("registered and idle, %d s\n", seconds);
  for (const auto &[name, r] : {std::make_pair("phone headless", p), std::make_pair("phone windowed", w)}) {
    printf("%s: CPU %.2f ms/s (%.0f ms), goal at most 1.2x baresip + 20 ms over the run: %s; wake-ups %.1f/s, goal "
           "at most 5: %s; resident %.1f MB\n",
           name, r.cpuMs, r.cpuMs * seconds, r.cpuMs * seconds <= 1.2 * b.cpuMs * seconds + 20 ? "met" : "NOT met",
           r.wakeups, r.wakeups <= 5 ? "met" : "NOT met", r.residentMB);
  }
  printf("baresip: CPU %.2f ms/s (%.0f ms), wake-ups %.1f/s, resident %.1f MB\n", b.cpuMs, b.cpuMs * seconds,
         b.wakeups, b.residentMB);
  printf("resident memory idle: headless phone %.2fx baresip, windowed %.2fx\n",
         b.residentMB > 0 ? p.residentMB / b.residentMB : 0, b.residentMB > 0 ? w.residentMB / b.residentMB : 0);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::string(argv[1]) == "--inside")
    return Inside(atoi(argv[2]), argv[3]) ? 0 : 1;
  int seconds = argc > 1 ? std::max(3, atoi(argv[1])) : 20;
  return RunInsideOwnNamespace("fenwa_bench_idle", seconds, 120, false);
}

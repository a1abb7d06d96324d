// Mouth-to-ear delay added by the phone and its CPU per second of a G.711
// call, beside baresip in the same run. The program itself (headless) and
// baresip each call their own sipp, which answers and echoes the RTP back;
// both play the same white noise from the emulated sound device (baresip
// through its OSS module with the device preloaded). Each one's delay is the
// lag of the cross-correlation peak between its microphone WAV and its
// speaker WAV, in 1 s windows: its median, spread, and the drift between the
// first and the last part show whether the playout buffer creeps. Run as
// root (it makes its own network namespace). Usage: bench_audiocall [seconds,
// default 90] (3600 for the hour-long drift run). The emulated device keeps
// the phone's microphone and speaker on one timeline, so the lag is the whole
// delay; baresip opens them apart, at the same moment, so its lag may be off
// by the few milliseconds between its two opens.
// Both calls' media go through a relay that, halfway through, stalls each
// echo for 200 ms: the delay before the stall and from 3 s after it is shown
// beside baresip's. 10 s later (in a call of 60 s or more) the relay has a
// busy spell, as a machine starved of processors: for 3 s it holds each echo
// back by up to 500 ms and passes on what waits bunched; the delay before
// it, at its highest, and 10 s after the calm came back are shown beside
// baresip's, with how long the delay took to come back within 40 ms.
// FENWA_BENCH_LEVELS=ideal,panic sets the speaker's fill levels (ms);
// FENWA_BENCH_KEEP keeps the run's files, with the device's timed log.
#include "bench/namespace_run.h"

#include <sys/mount.h>

#include <memory>
#include <tuple>

using namespace fenwa_rig;

namespace {

const int kRate = 8000;

struct Lag {
  double seconds;  // where the window starts in the speaker WAV
  double lagMs;
  double score;    // normalised correlation at the peak
};

// Normalised correlation of speaker[at, at + n) with mic[at - lag, ...).
double Correlation(const std::vector<int16_t> &mic, const std::vector<int16_t> &speaker, size_t at, size_t n,
                   size_t lag) {
  if (at < lag || at + n > speaker.size() || at - lag + n > mic.size())
    return 0;
  double xy = 0, xx = 0, yy = 0;
  const int16_t *x = mic.data() + (at - lag), *y = speaker.data() + at;
  for (size_t i = 0; i < n; ++i) {
    xy += double(x[i]) * y[i];
    xx += double(x[i]) * x[i];
    yy += double(y[i]) * y[i];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The signal averaged over 8 samples: white noise correlates with itself only
// at the exact lag, its average over a few samples either side as well.
std::vector<int16_t> Smoothed(const std::vector<int16_t> &x) {
  std::vector<int16_t> y(x.size());
  int32_t sum = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sum += x[i] - (i >= 8 ? x[i - 8] : 0);
    y[i] = int16_t(sum / 8);
  }
  return y;
}

// One lag per second of speaker audio that holds sound: a full search (0-2 s)
// until a window is found, then a search around the last lag, widened again
// when the peak is weak.
std::vector<Lag> Lags(const std::vector<int16_t> &mic, const std::vector<int16_t> &speaker) {
  const std::vector<int16_t> smoothMic = Smoothed(mic), smoothSpeaker = Smoothed(speaker);
  std::vector<Lag> out;
  const size_t n = kRate, full = 2 * kRate, near = kRate / 25;  // 1 s windows, 2 s, 40 ms
  bool known = false;
  size_t last = 0;
  for (size_t at = 0; at + n <= speaker.size(); at += n) {
    double energy = 0;
    for (size_t i = at; i < at + n; ++i)
      energy += double(speaker[i]) * speaker[i];
    if (energy / double(n) < 300.0 * 300.0)
      continue;  // silence: before or after the call
    auto search = [&](size_t from, size_t to, size_t step, size_t *best, double *score, bool smooth = false) {
      *score = -1;
      for (size_t lag = from; lag <= to; lag += step) {
        double c = smooth ? Correlation(smoothMic, smoothSpeaker, at, n, lag) : Correlation(mic, speaker, at, n, lag);
        if (c > *score) {
          *score = c;
          *best = lag;
        }
      }
    };
    size_t best = 0;
    double score = -1;
    if (known)
      search(last > near ? last - near : 0, last + near, 1, &best, &score);
    if (!known || score < 0.5) {
      // Coarse every 4 samples over 0-2 s on the smoothed signals, then fine
      // around the peak.
      size_t coarse = 0;
      search(0, full, 4, &coarse, &score, true);
      search(coarse > 8 ? coarse - 8 : 0, coarse + 8, 1, &best, &score);
    }
    if (score < 0.3)
      continue;
    known = true;
    last = best;
    out.push_back({double(at) / kRate, double(best) * 1000 / kRate, score});
  }
  return out;
}

bool Inside(int seconds, const std::string &dir) {
  // sipp for the phone first (baresip offers the first address for media);
  // kamailio .1, the phone .2, baresip .4, sipp for baresip .5.
  if (!LoopbackWithAddresses(
          {"10.77.0.3/32", "10.77.0.1/32", "10.77.0.2/32", "10.77.0.4/32", "10.77.0.5/32", "10.77.0.9/32"}))
    return false;
  const std::string mic = dir + "/mic.wav";
  if (RunAndWait({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", mic, "synth", std::to_string(seconds + 30),
           "whitenoise", "vol", "0.3"},
          120) != 0) {
    fprintf(stderr, "sox could not make the microphone\n");
    return false;
  }
  // Both calls go through kamailio and their media through a relay at
  // 10.77.0.9, which halfway through holds what each echo sends back for
  // 200 ms and then delivers it at once (a stalled path).
  const int stallMs = 200;
  std::ofstream(dir + "/kamailio.cfg") << RelayedKamailioConfig(
      KamailioConfig("10.77.0.1:5060", {{"bob", "10.77.0.3:5080"}, {"echo", "10.77.0.5:5080"}}), "10.77.0.9",
      {{"bob", 20000}, {"echo", 21000}});
  Child kamailio, sippPhone, sippBaresip, baresip, phone, relay;
  const int busyMs = 500, busySeconds = 3;
  const bool busy = seconds >= 60;
  relay.Start({"/usr/bin/python3", FENWA_STALL_RELAY, "10.77.0.9", std::to_string(stallMs), dir + "/relay.log",
               "--busy=" + std::to_string(busyMs) + "," + std::to_string(busySeconds), "20000=10.77.0.3:6000",
               "21000=10.77.0.5:6100"},
              dir + "/relay.out");
  if (!Waited([&] { return Has(dir + "/relay.log", "ready"); }, 30000)) {
    fprintf(stderr, "the media relay did not start\n%s\n", Slurp(dir + "/relay.out").c_str());
    return false;
  }
  kamailio.Start({"/usr/sbin/kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E", "-Y", dir}, dir + "/kamailio.log");
  sippPhone.Start({"/usr/bin/sipp", "-sn", "uas", "-rtp_echo", "-i", "10.77.0.3", "-p", "5080", "-mp", "6000", "-m",
                   "1", "-nostdin", "-trace_err"},
                  dir + "/sipp_phone.log");
  sippBaresip.Start({"/usr/bin/sipp", "-sn", "uas", "-rtp_echo", "-i", "10.77.0.5", "-p", "5080", "-mp", "6100",
                     "-m", "1", "-nostdin", "-trace_err"},
                    dir + "/sipp_baresip.log");
  const std::string bdir = dir + "/baresip";
  mkdir(bdir.c_str(), 0700);
  // baresip as it plays to a sound card: its own OSS module on the emulated
  // device, jitter buffer and everything else as it ships.
  std::string bconfig = BaresipConfig("10.77.0.4:5080", mic, bdir, "10.77.0.4:5090", "16000-16099");
  bconfig.replace(bconfig.find("audio_source\taufile," + mic), std::string("audio_source\taufile," + mic).size(),
                  "audio_source\toss,/dev/dsp");
  bconfig.replace(bconfig.find("audio_player\taubridge,nothing"), std::string("audio_player\taubridge,nothing").size(),
                  "audio_player\toss,/dev/dsp");
  bconfig += "module\toss.so\n";
  std::ofstream(bdir + "/config") << bconfig;
  std::ofstream(bdir + "/oss.ini") << "[/dev/dsp]\ncapture=" << mic << "\nplayback=" << bdir << "/speaker.wav\n";
  std::ofstream(bdir + "/accounts") << "<sip:carol@10.77.0.4:5080>;regint=0;audio_codecs=PCMU\n";

  const std::string pdir = dir + "/phone", home = pdir + "/home";
  mkdir(pdir.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  if (RunAndWait({"/bin/cp", FENWA_BINARY, pdir + "/fenwa"}) != 0) {
    fprintf(stderr, "no program\n");
    return false;
  }
  // The speaker's fill levels: the built-in settings unless FENWA_BENCH_LEVELS
  // gives "ideal,panic" in ms (e.g. 210,180, the levels the code passes as
  // defaults).
  std::string levels = "built-in (ideal 250 ms, panic 150 ms)", extra;
  if (const char *l = getenv("FENWA_BENCH_LEVELS")) {
    int ideal = 0, panic = 0;
    if (sscanf(l, "%d,%d", &ideal, &panic) == 2 && ideal > 0 && panic > 0) {
      levels = "ideal " + std::to_string(ideal) + " ms, panic " + std::to_string(panic) + " ms";
      extra = "[settings]\nPlayIdealBufferSamplesFill=" + std::to_string(ideal) +
              "\nPlayPanicFillWhenBufferSamplesBelow=" + std::to_string(panic) + "\n";
    }
  }
  std::ofstream(pdir + "/Fenwa.ini") << PhoneIni("alice", "10.77.0.1", "10.77.0.2", "g711u") << extra;
  std::ofstream(pdir + "/oss.ini") << "[/dev/dsp]\naligned=1\ncapture=" << mic << "\nplayback=" << pdir << "/speaker.wav\n"
                             << (getenv("FENWA_BENCH_KEEP") ? "[fakeoss]\nlog=" + pdir + "/oss.log\n" : "");
  Waited([&] { return Has(dir + "/kamailio.log", "kamailio"); }, 5000);
  phone.Start({pdir + "/fenwa", "-headless", "sip:bob@test.local"}, pdir + "/fenwa.log",
              {"HOME=" + home, "QOR_FAKE_OSS=" + pdir + "/oss.ini", "DISPLAY="});
  baresip.Start({"/usr/bin/baresip", "-f", bdir, "-e", "/dial sip:echo@10.77.0.1:5060"}, bdir + "/baresip.log",
                {std::string("LD_PRELOAD=") + FAKEOSS_PRELOAD_LIB, "QOR_FAKE_OSS=" + bdir + "/oss.ini"});
  bool phoneUp = Waited([&] { return Has(pdir + "/fenwa.log", "fenwa: line 1 state 16"); }, 30000);
  bool baresipUp = Waited([&] { return Has(bdir + "/baresip.log", "Call established"); }, 10000);
  if (!phoneUp || !baresipUp) {
    fprintf(stderr, "calls not established (phone %d, baresip %d)\nphone:\n%s\nbaresip:\n%s\n", phoneUp, baresipUp,
            Slurp(pdir + "/fenwa.log").c_str(), Slurp(bdir + "/baresip.log").c_str());
    return false;
  }
  double phoneCpu0 = phone.CpuSeconds(), baresipCpu0 = baresip.CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
  kill(relay.Pid(), SIGUSR1);
  if (busy) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    kill(relay.Pid(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500 - 10000));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double phoneCpu = phone.CpuSeconds() - phoneCpu0, baresipCpu = baresip.CpuSeconds() - baresipCpu0;
  const double phoneMB = double(ResidentKB(phone.Pid())) / 1024, baresipMB = double(ResidentKB(baresip.Pid())) / 1024;
  phone.Stop(SIGTERM, 15);
  baresip.Stop(SIGTERM, 5);
  sippPhone.Stop(SIGTERM, 5);
  sippBaresip.Stop(SIGTERM, 5);
  kamailio.Stop(SIGTERM, 10);
  relay.Stop(SIGTERM, 5);

  struct Delay {
    std::vector<double> ms;
    std::vector<double> at;  // where each window starts in the speaker WAV (s)
    double median = 0, lo = 0, hi = 0, first = 0, last = 0, settled = 0;
    size_t edge = 0;
  };
  // The lag in every window of one side's speaker against its microphone.
  auto measure = [&](const std::string &micPath, const std::string &speakerPath, Delay *d) {
    int rate = kRate, prate = kRate;
    std::vector<int16_t> x = ReadWav(micPath, &rate), y = ReadWav(speakerPath, &prate);
    if (rate != kRate || prate != kRate) {
      fprintf(stderr, "unexpected rates %d %d in %s\n", rate, prate, speakerPath.c_str());
      return false;
    }
    for (const Lag &l : Lags(x, y)) {
      d->ms.push_back(l.lagMs);
      d->at.push_back(l.seconds);
    }
    if (d->ms.empty()) {
      fprintf(stderr, "no echo found in %s (%zu samples)\n", speakerPath.c_str(), y.size());
      return false;
    }
    auto minmax = std::minmax_element(d->ms.begin(), d->ms.end());
    d->lo = *minmax.first;
    d->hi = *minmax.second;
    d->median = Median(d->ms);
    // Drift: the first against the last sixth of the call (10 s of a minute).
    d->edge = std::max<size_t>(1, std::min<size_t>(60, d->ms.size() / 6));
    for (size_t i = 0; i < d->edge; ++i) {
      d->first += d->ms[i];
      d->last += d->ms[d->ms.size() - 1 - i];
    }
    d->first /= double(d->edge);
    d->last /= double(d->edge);
    // Creep once settled: the sixth after the first third against the last.
    const size_t from = d->ms.size() / 3;
    for (size_t i = 0; i < d->edge && from + i < d->ms.size(); ++i)
      d->settled += d->ms[from + i];
    d->settled /= double(d->edge);
    return true;
  };
  Delay ours, theirs;
  if (!measure(mic, pdir + "/speaker.wav", &ours) || !measure(mic, bdir + "/speaker.wav", &theirs))
    return false;
  printf("G.711 u-law call to a sipp RTP echo, %.0f s; speaker fill levels %s\n", wall, levels.c_str());
  printf("mouth-to-ear (mic WAV -> echo -> speaker WAV), median (min-max), first %zu s -> last %zu s, drift:\n",
         ours.edge, ours.edge);
  for (const auto &side : {std::make_pair("phone  ", &ours), std::make_pair("baresip", &theirs)}) {
    const Delay &d = *side.second;
    printf("  %s %zu windows, median %.1f ms (%.1f-%.1f), %.1f -> %.1f ms, drift %+.1f ms, after the first "
           "third %+.1f ms\n",
           side.first, d.ms.size(), d.median, d.lo, d.hi, d.first, d.last, d.last - d.first, d.last - d.settled);
    printf("    every 5th window:");
    for (size_t i = 0; i < d.ms.size(); i += 5)
      printf(" %.0f", d.ms[i]);
    printf("\n");
  }
  // Drift counts as none while it stays within one 20 ms frame; the start,
  // while the fill levels settle, is shown apart.
  const double drift = ours.last - ours.first, creep = ours.last - ours.settled;
  const bool settledMet = ours.median <= theirs.median && creep < 20 && creep > -20;
  const bool wholeMet = settledMet && drift < 20 && drift > -20;
  printf("goal (phone median at most baresip's, drift within one frame): %s over the whole call, %s after the "
         "first third (%.1f vs %.1f ms, drift %+.1f ms, after the first third %+.1f ms)\n",
         wholeMet ? "met" : "missed", settledMet ? "met" : "missed", ours.median, theirs.median, drift, creep);
  // The stall: where in each echo's stream it began ("stall PORT SAMPLES"),
  // counted from the first echoed window; the delay over the 4 s before it
  // against the delay from 3 s after its end on.
  auto eventAt = [&](const char *event, int port) {
    std::istringstream log(Slurp(dir + "/relay.log"));
    std::string word;
    long p = 0, at = -1;
    while (log >> word)
      if (word == event && log >> p >> at && p == port)
        return double(at) / kRate;
    return -1.0;
  };
  auto stallAt = [&](int port) { return eventAt("stall", port); };
  printf("after a %d ms stall of each echo halfway through, delay before it -> from 3 s after its end on "
         "(goal: back within 20 ms):\n",
         stallMs);
  for (const auto &side : {std::make_tuple("phone  ", &ours, 20000), std::make_tuple("baresip", &theirs, 21000)}) {
    const Delay &d = *std::get<1>(side);
    const double stallSec = stallAt(std::get<2>(side));
    if (stallSec < 0 || d.at.empty()) {
      printf("  %s: the relay did not say where the stall began\n", std::get<0>(side));
      continue;
    }
    const double start = d.at.front() + stallSec;
    std::vector<double> before, after;
    for (size_t i = 0; i < d.ms.size(); ++i) {
      if (d.at[i] >= start - 5 && d.at[i] + 1 <= start)
        before.push_back(d.ms[i]);
      if (d.at[i] >= start + stallMs / 1000.0 + 3 && d.at[i] < start + 9)
        after.push_back(d.ms[i]);
    }
    if (before.empty() || after.empty()) {
      printf("  %s: too few windows around the stall at %.1f s\n", std::get<0>(side), start);
      continue;
    }
    const double b = Median(before), a = Median(after);
    printf("  %s stall at %.1f s of its speaker: %.1f -> %.1f ms (%+.1f): %s\n", std::get<0>(side), start, b, a,
           a - b, std::fabs(a - b) <= 20 ? "met" : "NOT met");
  }
  // The busy spell: the delay over the 5 s before it, its highest, and over
  // the 4 s from 10 s after the calm came back (the last held echo passed
  // on); and from when on it stayed within 40 ms of before.
  if (busy) {
    printf("after a busy spell of each echo (%d s, each held up to %d ms, passed on bunched), delay before it -> "
           "highest -> 10 s after the calm (goal: back within 40 ms in 10 s):\n",
           busySeconds, busyMs);
    for (const auto &side : {std::make_tuple("phone  ", &ours, 20000), std::make_tuple("baresip", &theirs, 21000)}) {
      const Delay &d = *std::get<1>(side);
      const double busySec = eventAt("busy", std::get<2>(side));
      if (busySec < 0 || d.at.empty()) {
        printf("  %s: the relay did not say where the busy spell began\n", std::get<0>(side));
        continue;
      }
      const double start = d.at.front() + busySec, calm = start + busySeconds + busyMs / 1000.0;
      std::vector<double> before, after;
      double highest = 0;
      for (size_t i = 0; i < d.ms.size(); ++i) {
        if (d.at[i] >= start - 5 && d.at[i] + 1 <= start)
          before.push_back(d.ms[i]);
        if (d.at[i] >= start && d.at[i] < calm + 14)
          highest = std::max(highest, d.ms[i]);
        if (d.at[i] >= calm + 10 && d.at[i] < calm + 14)
          after.push_back(d.ms[i]);
      }
      if (before.empty() || after.empty()) {
        printf("  %s: too few windows around the busy spell at %.1f s\n", std::get<0>(side), start);
        continue;
      }
      const double b = Median(before), a = Median(after);
      // The first window after the calm from which on every window up to
      // 14 s after it is within 40 ms of before.
      double back = -1;
      for (size_t i = d.ms.size(); i-- > 0;) {
        if (d.at[i] >= calm + 14)
          continue;
        if (d.at[i] < calm || std::fabs(d.ms[i] - b) > 40)
          break;
        back = d.at[i] - calm;
      }
      char backText[40] = "not within 14 s";
      if (back >= 0)
        snprintf(backText, sizeof backText, "%.0f s after the calm", back);
      printf("  %s busy at %.1f s of its speaker: %.1f -> %.1f -> %.1f ms (%+.1f), back within 40 ms %s: %s\n",
             std::get<0>(side), start, b, highest, a, a - b, backText, std::fabs(a - b) <= 40 ? "met" : "NOT met");
    }
  }
  const double ratio = baresipCpu > 0 ? phoneCpu / baresipCpu : 0;
  printf("CPU per second of call: phone %.2f ms/s, baresip %.2f ms/s, ratio %.2f (goal at most 1.00: %s)\n",
         phoneCpu * 1000 / wall, baresipCpu * 1000 / wall, ratio, baresipCpu > 0 && ratio <= 1.0 ? "met" : "not met");
  printf("resident memory in the call: phone (headless) %.1f MB, baresip %.1f MB, ratio %.2f; goal: at most 2x "
         "baresip: %s\n",
         phoneMB, baresipMB, baresipMB > 0 ? phoneMB / baresipMB : 0,
         baresipMB > 0 && phoneMB <= 2 * baresipMB ? "met" : "NOT met");
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::string(argv[1]) == "--inside")
    return Inside(atoi(argv[2]), argv[3]) ? 0 : 1;
  int seconds = argc > 1 ? std::max(5, atoi(argv[1])) : 90;
  return RunInsideOwnNamespace("fenwa_bench_call", seconds, 180, getenv("FENWA_BENCH_KEEP") != nullptr);
}

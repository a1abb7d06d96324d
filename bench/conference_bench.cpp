// The mix a three-way conference plays: the phone (the program itself, in
// its window on a private X server, on the emulated sound device) calls bob,
// then on its second line carol (baresip both, each playing speech from a
// file), and CONF joins them up. They take turns, a sentence each with a
// pause between, so each one's speech can be found in the phone's speaker
// WAV on its own. Per side it prints how often the delay moved, how many of
// the moves fell within speech (a cut or an insertion heard in a word) and
// how much speech those cut, with the delay every few seconds. Run as root
// (it makes its own network namespace), with Xvfb and xdotool.
// Usage: bench_conference [seconds of conference, default 40].
// FENWA_BENCH_PHONE=path runs another build of the program (the one before a
// change, to compare); FENWA_BENCH_HOGS=n spins n threads meanwhile, as a
// loaded machine; FENWA_BENCH_KEEP keeps the run's files.
#include "bench/namespace_run.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace fenwa_rig;

namespace {

const int kRate = 8000;
const double kPauseSeconds = 0.8;

const char *const kSentences[] = {
    "Twelve purple kites drifted high above the windy meadow all afternoon.",
    "The quick brown fox jumps over the lazy dog while seven bakers count their loaves.",
    "My neighbour fixed the squeaky gate with a little oil and patience.",
    "A gentle breeze carried the smell of rain across the quiet harbour at dawn.",
    "We will meet at the station when the last train arrives tonight.",
    "Please call me back before noon on Thursday about the blue umbrella.",
    "The orchestra tuned their violins while the audience found its seats.",
    "Fresh bread and warm soup waited on the kitchen table after the long walk.",
    "Nobody expected the old lighthouse keeper to win the chess tournament.",
    "Bring two maps, a torch and some string when you explore the caves.",
    "The library closes early on Fridays, so return your books by four.",
    "Bright yellow tulips lined the path that led down to the river.",
    "Her grandfather told stories about sailing ships and distant islands.",
    "Turn left at the bakery, then walk straight on past the fountain.",
    "Six small boats rocked gently in the harbour as the sun went down.",
    "Every morning the baker sings while he shapes the dough into loaves.",
};

bool WriteWav(const std::string &path, const std::vector<int16_t> &x) {
  std::string d;
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      d += char((v >> (8 * i)) & 0xFF);
  };
  const uint32_t bytes = uint32_t(x.size() * 2);
  d += "RIFF";
  le(36 + bytes, 4);
  d += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(kRate, 4);
  le(kRate * 2, 4);
  le(2, 2);
  le(16, 2);
  d += "data";
  le(bytes, 4);
  for (int16_t s : x)
    le(uint16_t(s), 2);
  std::ofstream out(path, std::ios::binary);
  out << d;
  return bool(out);
}

// Moves of one side's delay, from the aligned windows of its speech: a move
// within speech is one where every window sent between the two is speech.
struct Moves {
  size_t all = 0, inSpeech = 0;
  double cutMs = 0, addedMs = 0;  // within speech: speech skipped, audio inserted
  double allCutMs = 0, allAddedMs = 0;
  std::string list;
};

Moves CountMoves(const std::vector<int16_t> &sent, const SpeechReport &r) {
  const size_t window = 240;
  std::vector<double> energy;
  double loudest = 0;
  for (size_t at = 0; at + window <= sent.size(); at += window) {
    double e = 0;
    for (size_t k = 0; k < window; ++k)
      e += double(sent[at + k]) * sent[at + k];
    energy.push_back(e);
    loudest = std::max(loudest, e);
  }
  auto speech = [&](size_t at) { return at / window < energy.size() && energy[at / window] >= loudest * 1e-3; };
  Moves m;
  for (size_t i = 1; i < r.delays.size(); ++i) {
    const auto [a, lagA] = r.delays[i - 1];
    const auto [b, lagB] = r.delays[i];
    if (std::labs(lagB - lagA) <= 2)
      continue;
    bool inSpeech = true;
    for (size_t at = a; at <= b && inSpeech; at += window)
      inSpeech = speech(at);
    const double ms = double(lagB - lagA) / 8.0;
    ++m.all;
    (ms < 0 ? m.allCutMs : m.allAddedMs) += std::fabs(ms);
    if (inSpeech) {
      ++m.inSpeech;
      (ms < 0 ? m.cutMs : m.addedMs) += std::fabs(ms);
    }
    char item[64];
    snprintf(item, sizeof item, " %.1fs:%+.0f%s", double(b) / kRate, ms, inSpeech ? "*" : "");
    m.list += item;
  }
  return m;
}

double LoadAverage() {
  double one = 0;
  sscanf(Slurp("/proc/loadavg").c_str(), "%lf", &one);
  return one;
}

bool Inside(int seconds, const std::string &dir) {
  // kamailio .1, the phone .2, bob .4, carol .5.
  if (!LoopbackWithAddresses({"10.77.0.1/32", "10.77.0.2/32", "10.77.0.4/32", "10.77.0.5/32"}))
    return false;
  // One timeline of sentences with pauses between; bob says the even ones,
  // carol the odd ones, each silent while the other speaks. Carol's call
  // starts after bob's: her file is written as she is called, moved that
  // much earlier.
  std::vector<int16_t> bob, carol;
  const size_t pause = size_t(kPauseSeconds * kRate), total = size_t(seconds + 40) * kRate;
  for (size_t i = 0; bob.size() < total; ++i) {
    const std::string path = dir + "/sentence" + std::to_string(i) + ".wav";
    const char *text = kSentences[i % (sizeof kSentences / sizeof *kSentences)];
    int rate = kRate;
    std::vector<int16_t> s;
    if (!MakeSpeech(path, text) || (s = ReadWav(path, &rate)).empty() || rate != kRate) {
      fprintf(stderr, "espeak-ng or sox could not make the speech\n");
      return false;
    }
    std::vector<int16_t> &talker = i % 2 ? carol : bob, &listener = i % 2 ? bob : carol;
    talker.insert(talker.end(), s.begin(), s.end());
    listener.insert(listener.end(), s.size(), 0);
    bob.insert(bob.end(), pause, 0);
    carol.insert(carol.end(), pause, 0);
  }
  const std::string mic = dir + "/mic.wav", bobWav = dir + "/bob.wav", carolWav = dir + "/carol.wav";
  if (!WriteWav(mic, std::vector<int16_t>(total, 0)) || !WriteWav(bobWav, bob))
    return false;

  std::ofstream(dir + "/kamailio.cfg") << KamailioConfig("10.77.0.1:5060",
                                                         {{"1001", "10.77.0.4:5080"}, {"1002", "10.77.0.5:5080"}});
  Child kamailio, phone;
  kamailio.Start({"/usr/sbin/kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E", "-Y", dir}, dir + "/kamailio.log");
  struct Peer {
    const char *name, *address;
    std::string source, dir;
    Child process;
  };
  Peer peers[2] = {{"1001", "10.77.0.4", bobWav, dir + "/bob", {}}, {"1002", "10.77.0.5", carolWav, dir + "/carol", {}}};
  int ports = 16000;
  for (Peer &p : peers) {
    mkdir(p.dir.c_str(), 0700);
    std::ofstream(p.dir + "/config") << BaresipConfig(std::string(p.address) + ":5080", p.source, p.dir,
                                                      std::string(p.address) + ":5090",
                                                      std::to_string(ports) + "-" + std::to_string(ports + 99));
    ports += 100;
    std::ofstream(p.dir + "/accounts") << "<sip:" << p.name << "@" << p.address
                                       << ":5080>;regint=0;answermode=auto;audio_codecs=PCMU\n";
    p.process.Start({"/usr/bin/baresip", "-f", p.dir}, p.dir + "/baresip.log");
  }
  for (Peer &p : peers)
    Waited([&] { return Has(p.dir + "/baresip.log", "baresip is ready"); }, 10000);
  Waited([&] { return Has(dir + "/kamailio.log", "kamailio"); }, 5000);

  xvfb_tools::XvfbServer xvfb;
  const std::string display = xvfb.Start({}, "1280x1024x24");
  if (display.empty())
    return false;
  setenv("DISPLAY", display.c_str(), 1);  // for xdotool
  const std::string pdir = dir + "/phone", home = pdir + "/home";
  mkdir(pdir.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  const char *binary = getenv("FENWA_BENCH_PHONE") ? getenv("FENWA_BENCH_PHONE") : FENWA_BINARY;
  if (RunAndWait({"/bin/cp", binary, pdir + "/fenwa"}) != 0) {
    fprintf(stderr, "no program at %s\n", binary);
    return false;
  }
  std::ofstream(pdir + "/Fenwa.ini") << PhoneIni("alice", "10.77.0.1", "10.77.0.2", "g711u")
                                     << "[settings]\nTotalLines=3\n";
  WriteFakeOss(pdir, mic);
  // The machine's load, if asked for: threads that spin until the end.
  std::atomic<bool> stopHogs{false};
  std::vector<std::thread> hogs;
  const int nHogs = getenv("FENWA_BENCH_HOGS") ? atoi(getenv("FENWA_BENCH_HOGS")) : 0;
  for (int i = 0; i < nHogs && i < 64; ++i)
    hogs.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stopHogs.load(std::memory_order_relaxed))
        x = x + 1;
    });
  auto stop = [&] {
    stopHogs = true;
    for (std::thread &t : hogs)
      if (t.joinable())
        t.join();
    for (Peer &p : peers)
      BaresipCommand(p.address, 5090, "hangup");
    phone.Stop(SIGTERM, 15);
    for (Peer &p : peers)
      p.process.Stop(SIGTERM, 5);
    kamailio.Stop(SIGTERM, 10);
  };
  auto failed = [&](const char *what) {
    stop();
    fprintf(stderr, "%s\nphone:\n%s\n", what, Slurp(pdir + "/fenwa.log").substr(0, 4000).c_str());
    return false;
  };
  const double load0 = LoadAverage();
  phone.Start({pdir + "/fenwa", "1001"}, pdir + "/fenwa.log",
              {"HOME=" + home, "QOR_FAKE_OSS=" + pdir + "/oss.ini", "DISPLAY=" + display});
  std::string window;
  Waited(
      [&] {
        window.clear();
        return xvfb_tools::RunTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(phone.Pid())},
                                   &window) == 0 &&
               !window.empty();
      },
      60000);
  window = window.substr(0, window.find('\n'));
  if (window.empty())
    return failed("no phone window");
  if (!Waited([&] { return Has(peers[0].dir + "/baresip.log", "Call established"); }, 30000))
    return failed("bob's call not established");
  // Where each one's file was when the conference began: only what it said
  // from a second after that on is judged.
  const auto bobUp = std::chrono::steady_clock::now();
  // The skin's places: line 2's key, the CONF button.
  auto press = [&](int x, int y) {
    xvfb_tools::RunTool(
        {"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
  };
  const double carolLater = std::chrono::duration<double>(std::chrono::steady_clock::now() - bobUp).count() + 1.0;
  carol.erase(carol.begin(), carol.begin() + long(carolLater * kRate));
  if (!WriteWav(carolWav, carol))
    return failed("no file for carol");
  press(8 + 44 + 20, 132 + 9);
  xvfb_tools::RunTool({"xdotool", "windowfocus", window});
  xvfb_tools::RunTool({"xdotool", "type", "--delay", "50", "1002"});
  xvfb_tools::RunTool({"xdotool", "key", "Return"});
  if (!Waited([&] { return Has(peers[1].dir + "/baresip.log", "Call established"); }, 30000))
    return failed("carol's call not established");
  const auto carolUp = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  press(188 + 16, 272 + 14);
  const auto joined = std::chrono::steady_clock::now();
  const size_t judgedFrom[2] = {
      size_t((std::chrono::duration<double>(joined - bobUp).count() + 1) * kRate),
      size_t((std::chrono::duration<double>(joined - carolUp).count() + 1) * kRate)};
  StarvationWatch watch({phone.Pid(), peers[0].process.Pid(), peers[1].process.Pid()});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  watch.Stop();
  const double load1 = LoadAverage();
  stop();

  int rate = kRate;
  const std::vector<int16_t> heard = ReadWav(pdir + "/speaker.wav", &rate);
  printf("three-way conference, G.711 u-law, %d s, load average %.1f -> %.1f, %d spinning threads; longest CPU "
         "wait of a thread within 300 ms: phone %.0f ms, bob %.0f ms, carol %.0f ms\n",
         seconds, load0, load1, nHogs, watch.WorstMs(0), watch.WorstMs(1), watch.WorstMs(2));
  for (int side = 0; side < 2; ++side) {
    const std::vector<int16_t> &sent = side ? carol : bob;
    // Silent before the conference and after the end heard.
    std::vector<int16_t> part(sent.begin(), sent.begin() + long(std::min(sent.size(), heard.size())));
    std::fill(part.begin(), part.begin() + long(std::min(part.size(), judgedFrom[side])), int16_t(0));
    const SpeechReport r = MeasureSpeech(part, heard);
    const Moves m = CountMoves(part, r);
    printf("  %-5s %s\n", side ? "carol" : "bob", r.Text().c_str());
    printf("        delay moved %zu times (%.0f ms down, %.0f ms up), %zu within speech: %.0f ms of speech cut, "
           "%.0f ms inserted\n",
           m.all, m.allCutMs, m.allAddedMs, m.inSpeech, m.cutMs, m.addedMs);
    printf("        moves (s of sent:ms, * within speech):%s\n", m.list.c_str());
    printf("        delay every 2 s of sent speech (s:ms):");
    size_t next = 0;
    for (const auto &[at, lag] : r.delays)
      if (at >= next) {
        printf(" %.0f:%.0f", double(at) / kRate, double(lag) / 8.0);
        next = at + 2 * kRate;
      }
    printf("\n");
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::string(argv[1]) == "--inside")
    return Inside(atoi(argv[2]), argv[3]) ? 0 : 1;
  int seconds = argc > 1 ? std::max(10, atoi(argv[1])) : 40;
  return RunInsideOwnNamespace("fenwa_bench_conference", seconds, 300, getenv("FENWA_BENCH_KEEP") != nullptr);
}

// The audio manager seen from outside, through whole calls of the program
// (headless, on the emulated sound device) against kamailio and baresip in
// one private network namespace (sipp for early media). Each phone has its
// own address, settings and device; they run in two rounds:
//  - a steady 1 kHz tone from the far end stays on the speaker, at its level,
//    in early media as after the answer;
//  - after one playback write the device refuses, the speaker plays on and
//    the microphone is still sent;
//  - a device that refuses 8000 Hz (or settings that force 16000 Hz) still
//    sends the voice band at its level and nothing of a 6 kHz tone;
//  - ringback and reorder keep their cadences on the speaker;
//  - devices that cannot be opened are reported by their kind.
#include "call_rig.h"
#include "private_namespace.h"
#include "sipp_scenario.h"

#include <gtest/gtest.h>

#include <memory>

using namespace fenwa_rig;

namespace {

const char kChildVar[] = "FENWA_AUDIOE2E_CHILD";
const char kReportVar[] = "FENWA_AUDIOE2E_REPORT";

const double kToneAmplitude = 0.5 * 32767;  // baresip's steady tone
const double kMicAmplitude = 8000;          // each tone of the rate phones' microphone
const double kSegmentSeconds = 0.4;
const double kRateTones[] = {300, 1000, 3000, 3400, 6000};
const size_t kRateToneCount = sizeof kRateTones / sizeof kRateTones[0];

// The emulated device holds this many bytes before the one refused write
// (2.5 s of 8000 Hz 16-bit audio after it was opened).
const long long kRefusedWriteAt = 40000;

// The rate phones send everything (the 6 kHz tone must arrive as near
// silence, not as nothing). Their speaker fill is kept below the 4096 bytes
// the emulated device takes (46 ms at 44.1 kHz): with the usual 210 ms every
// write waits for room inside the tick, and the microphone falls behind.
#define kRateSettings                                                                             \
  "TransmitSilence=1\nPlayIdealBufferSamplesFill=40\nPlayPanicFillWhenBufferSamplesBelow=30\n" \
  "PlayIncreasePanicWhenSamplesBelow=0\n"

enum class Kind { kSteady, kRefusedWrite, kRate, kCadence, kOpenFault };

struct PhoneCase {
  const char *name;
  Kind kind;
  const char *callee;    // user at kamailio
  int deviceRate;        // the rate the device is expected to run at (kRate)
  const char *settings;  // extra lines for [settings]
  const char *node;      // extra lines for the device's section; "-" for no device at all
  const char *expected;  // kOpenFault: the text on standard error; kCadence: "ringback" or "reorder"
};

const PhoneCase kPhones[] = {
    {"answered", Kind::kSteady, "steady", 8000, "", "", nullptr},
    {"early", Kind::kSteady, "early", 8000, "", "", nullptr},
    // Its microphone is a steady tone, which the send side's detector would
    // soon take for silence and stop sending.
    {"refusedwrite", Kind::kRefusedWrite, "fault", 8000, "TransmitSilence=1\n", "eio_after=40000\n", nullptr},
    {"refuses8000", Kind::kRate, "rate16", 16000, kRateSettings, "rates=8000=11025\n", nullptr},
    {"refuses16000", Kind::kRate, "rate44", 44100, kRateSettings, "rates=8000=11025,16000=11025\n", nullptr},
    {"refuses44100", Kind::kRate, "rate48", 48000, kRateSettings,
     "rates=8000=11025,16000=11025,44100=11025,22050=11025\n", nullptr},
    {"forced16000", Kind::kRate, "force16", 16000,
     kRateSettings "ForceMicrophoneHzRate=16000\nForceSpeakerHzRate=16000\n", "", nullptr},
    {"ringback", Kind::kCadence, "ring", 8000, "", "", "ringback"},
    {"reorder", Kind::kCadence, "refuse", 8000, "", "", "reorder"},
    {"baddevice", Kind::kOpenFault, "ring", 8000, "MicrophoneAudioDeviceID=5\nSpeakerAudioDeviceID=5\n", "",
     "Can't open audio: bad device"},
    {"inuse", Kind::kOpenFault, "ring", 8000, "MicrophoneAudioDeviceID=0\nSpeakerAudioDeviceID=0\n", "duplex=0\n",
     "Can't open audio: device in use"},
    {"nodriver", Kind::kOpenFault, "ring", 8000, "", "-", "Can't open audio: no audio driver"},
    {"badformat", Kind::kOpenFault, "ring", 8000, "MicrophoneAudioDeviceID=0\nSpeakerAudioDeviceID=0\n", "mono=0\n",
     "Can't open audio: bad format"},
};
const size_t kPhoneCount = sizeof kPhones / sizeof kPhones[0];

// The baresip peers: who answers how.
struct PeerCase {
  const char *user;
  const char *answerMode;
};
const PeerCase kPeers[] = {{"steady", "auto"}, {"fault", "auto"},  {"rate16", "auto"},
                           {"rate44", "auto"}, {"rate48", "auto"}, {"force16", "auto"}};
const size_t kPeerCount = sizeof kPeers / sizeof kPeers[0];

// sipp answers "early" with 183 and its SDP, then streams the tone as early
// media and never answers (baresip's early mode sends no audio).
const std::string kEarlyScenario =
    R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="early media">
  <recv request="INVITE" crlf="true"/>
)" + sipp_scenario::SippReply("183 Session Progress", "[pid]early[call_number]",
                              "Contact: <sip:early@[local_ip]:[local_port];transport=[transport]>\n",
                              sipp_scenario::SippAudioSdp("early", 1, "[rtpstream_audio_port]", "0",
                                                          "a=rtpmap:0 PCMU/8000\n")) +
    R"(  <nop><action><exec rtp_stream="tone1k.ulaw,-1,0"/></action></nop>
  <recv request="CANCEL" optional="true" timeout="60000"/>
</scenario>
)";

std::string Ip(int net, size_t i) { return "10.77." + std::to_string(net) + "." + std::to_string(i + 1); }

struct Leg {
  std::string dir;
  Child process;
  // What the wait for the speaker saw when it ended.
  std::string seen;
};

bool WriteWav16(const std::string &path, const std::vector<int16_t> &x, int rate) {
  std::string h = "RIFF????WAVEfmt ";
  auto put = [&h](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      h.push_back(char(v >> (8 * i) & 0xFF));
  };
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(uint32_t(rate), 4);
  put(uint32_t(rate) * 2, 4);
  put(2, 2);
  put(16, 2);
  h += "data";
  put(uint32_t(x.size() * 2), 4);
  uint32_t riff = uint32_t(h.size() - 8 + x.size() * 2);
  for (int i = 0; i < 4; ++i)
    h[size_t(4 + i)] = char(riff >> (8 * i) & 0xFF);
  std::ofstream f(path, std::ios::binary);
  f.write(h.data(), std::streamsize(h.size()));
  f.write(reinterpret_cast<const char *>(x.data()), std::streamsize(x.size() * 2));
  return bool(f);
}

// The rate phones' microphone at the device's own rate: each tone for
// kSegmentSeconds, one after the other, phase-continuous within a tone.
std::vector<int16_t> ToneSequence(int rate) {
  std::vector<int16_t> x;
  size_t n = size_t(kSegmentSeconds * rate);
  for (double f : kRateTones)
    for (size_t i = 0; i < n; ++i)
      x.push_back(int16_t(std::lround(kMicAmplitude * std::sin(2 * M_PI * f * double(i) / rate))));
  return x;
}

// The first channel of a 16-bit WAV file whose data chunk comes last, read
// to the end of the file: the sizes in the header are left out, as a writer
// killed early never wrote them and a running one has not yet.
std::vector<int16_t> ReadAnyWav(const std::string &path, int *rate) {
  std::vector<int16_t> x;
  std::string data = Slurp(path);
  size_t fmt = data.find("fmt "), at = data.find("data");
  if (fmt == std::string::npos || at == std::string::npos || fmt + 24 > data.size())
    return x;
  *rate = int(Le(data, fmt + 12, 4));
  size_t channels = std::max<uint32_t>(1, Le(data, fmt + 10, 2));
  for (size_t i = at + 8; i + 2 * channels <= data.size(); i += 2 * channels)
    x.push_back(int16_t(Le(data, i, 2)));
  return x;
}

double Rms(const int16_t *x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i)
    e += double(x[i]) * x[i];
  return std::sqrt(e / double(std::max<size_t>(n, 1)));
}

double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-9)); }

// The steady tone on a speaker: from 1 s after it is first heard (the
// playout may still settle before), 5 s of 20 ms windows, each window's level against
// the sent amplitude, and the longest run of windows outside 1 dB.
struct SteadyReport {
  bool heard = false;
  double seconds = 0;  // how much of the 5 s the recording covers
  double minDb = 0, maxDb = 0;
  size_t lowWindows = 0;  // windows outside ±1 dB
  size_t longestLow = 0;  // consecutive
  bool cutAtEnd = false;  // the last 0.5 s all outside
  double firstLowAt = -1;  // seconds after the onset
  std::string Text() const {
    char line[200];
    snprintf(line, sizeof line,
             "%s, %.2f s measured, level %+.2f..%+.2f dB, %zu windows of 20 ms outside 1 dB (first at %.2f s, "
             "longest run %zu)",
             heard ? "heard" : "never heard", seconds, minDb, maxDb, lowWindows, firstLowAt, longestLow);
    return line;
  }
};

SteadyReport MeasureSteady(const std::vector<int16_t> &x, int rate, double freq) {
  SteadyReport r;
  const size_t w = size_t(rate) / 50;
  size_t onset = 0;
  for (; onset + w <= x.size(); onset += w)
    if (Goertzel(&x[onset], w, freq, rate) > kToneAmplitude / 2)
      break;
  if (onset + w > x.size())
    return r;
  r.heard = true;
  r.minDb = 1e9;
  r.maxDb = -1e9;
  size_t from = onset + size_t(1.0 * rate), to = std::min(x.size(), from + size_t(5 * rate));
  size_t run = 0;
  for (size_t i = from; i + w <= to; i += w) {
    double db = Db(Rms(&x[i], w) * std::sqrt(2.0) / kToneAmplitude);
    r.minDb = std::min(r.minDb, db);
    r.maxDb = std::max(r.maxDb, db);
    if (std::fabs(db) > 1) {
      if (r.lowWindows++ == 0)
        r.firstLowAt = double(i - onset) / rate;
      r.longestLow = std::max(r.longestLow, ++run);
    } else {
      run = 0;
    }
  }
  r.seconds = to > from ? double(to - from) / rate : 0;
  r.cutAtEnd = run * w >= size_t(rate) / 2;
  return r;
}

// Quiet 10 ms windows (below a tenth of `amplitude`) between `from` and
// `to` seconds: their share, the longest run, and the run at the end.
struct Quiet {
  double share = 1, longestMs = 0, atEndMs = 0;
};
Quiet QuietWindows(const std::vector<int16_t> &x, int rate, double from, double to, double amplitude) {
  Quiet q;
  const size_t w = size_t(rate) / 100;
  size_t run = 0, longest = 0, quiet = 0, all = 0;
  for (size_t i = size_t(std::max(0.0, from) * rate); i + w <= x.size() && i < size_t(to * rate); i += w) {
    bool isQuiet = Rms(&x[i], w) * std::sqrt(2.0) < amplitude / 10;
    run = isQuiet ? run + 1 : 0;
    quiet += isQuiet;
    ++all;
    longest = std::max(longest, run);
  }
  if (all)
    q.share = double(quiet) / double(all);
  q.longestMs = double(longest) * 10;
  q.atEndMs = double(run) * 10;
  return q;
}

double OnsetSeconds(const std::vector<int16_t> &x, int rate, double freq, double amplitude) {
  const size_t w = size_t(rate) / 50;
  for (size_t i = 0; i + w <= x.size(); i += w)
    if (Goertzel(&x[i], w, freq, rate) > amplitude / 2)
      return double(i) / rate;
  return -1;
}

// The rate phones' tones as baresip decoded them: one whole cycle found by
// its first tone, then each tone's level and SINAD over the middle of its
// segment; for the last (6 kHz) tone, what is left of it at all.
struct RateReport {
  bool found = false;
  double levelDb[kRateToneCount] = {};
  double sinadDb[kRateToneCount] = {};
  std::string Text() const {
    if (!found)
      return "the tone cycle was not found";
    std::string s;
    char part[80];
    for (size_t k = 0; k < kRateToneCount; ++k) {
      if (k + 1 < kRateToneCount)
        snprintf(part, sizeof part, "%.0f Hz %+.2f dB (SINAD %.1f dB); ", kRateTones[k], levelDb[k], sinadDb[k]);
      else
        snprintf(part, sizeof part, "%.0f Hz left at %.1f dB", kRateTones[k], levelDb[k]);
      s += part;
    }
    return s;
  }
};

RateReport MeasureRateTones(const std::vector<int16_t> &x, int rate) {
  RateReport r;
  const size_t w = size_t(rate) / 100;
  const size_t segment = size_t(kSegmentSeconds * 100);  // in windows
  std::vector<bool> first;
  for (size_t i = 0; i + w <= x.size(); i += w) {
    double amp, res;
    SineFit(&x[i], w, kRateTones[0], rate, &amp, &res);
    first.push_back(amp > kMicAmplitude / 2);
  }
  // A whole first segment: a run that starts after a window without it and
  // lasts nearly the segment.
  for (size_t i = 1; i < first.size(); ++i) {
    if (!first[i] || first[i - 1])
      continue;
    size_t j = i;
    while (j < first.size() && first[j])
      ++j;
    if (j - i + 3 < segment || i + kRateToneCount * segment > first.size())
      continue;
    for (size_t k = 0; k < kRateToneCount; ++k) {
      const int16_t *p = &x[(i + k * segment + segment / 4) * w];
      size_t n = segment / 2 * w;
      if (k + 1 < kRateToneCount) {
        double amp, res;
        SineFit(p, n, kRateTones[k], rate, &amp, &res);
        r.levelDb[k] = Db(amp / kMicAmplitude);
        r.sinadDb[k] = 10 * std::log10(amp * amp / 2 / std::max(res, 1e-9));
      } else {
        r.levelDb[k] = Db(Rms(p, n) * std::sqrt(2.0) / kMicAmplitude);
      }
    }
    r.found = true;
    break;
  }
  return r;
}

// Runs of a two-frequency tone on a speaker, in 10 ms windows: the lengths of
// the on and off runs in order.
std::vector<std::pair<bool, size_t>> ToneRuns(const std::vector<int16_t> &x, int rate, double f1, double f2) {
  const size_t w = size_t(rate) / 100;
  std::vector<double> a1, a2;
  for (size_t i = 0; i + w <= x.size(); i += w) {
    a1.push_back(Goertzel(&x[i], w, f1, rate));
    a2.push_back(Goertzel(&x[i], w, f2, rate));
  }
  std::vector<std::pair<bool, size_t>> runs;
  if (a1.empty())
    return runs;
  double t1 = *std::max_element(a1.begin(), a1.end()) / 4, t2 = *std::max_element(a2.begin(), a2.end()) / 4;
  std::vector<bool> on;
  for (size_t i = 0; i < a1.size(); ++i)
    on.push_back(a1[i] > t1 && a2[i] > t2);
  // Late ticks on a busy machine leave holes inside a tone: up to 100 ms
  // between two tone windows counts as tone (the shortest pause is 240 ms).
  for (size_t i = 1; i < on.size(); ++i) {
    if (on[i] || !on[i - 1])
      continue;
    size_t j = i;
    while (j < on.size() && !on[j] && j - i < 11)
      ++j;
    if (j < on.size() && on[j] && j - i <= 10)
      std::fill(on.begin() + long(i), on.begin() + long(j), true);
  }
  // From the end of the tone's first run (a phone just started stalls most
  // often there); the last run, cut by the end, is left out.
  size_t start = size_t(std::find(on.begin(), on.end(), true) - on.begin());
  bool first = true;
  for (size_t i = start + 1; i < on.size(); ++i) {
    if (on[i] == on[i - 1])
      continue;
    if (!first)
      runs.push_back({on[i - 1], i - start});
    first = false;
    start = i;
  }
  return runs;
}

// The runs from the first tone run of the expected length on: whatever a
// phone just started plays before its cadence settles is left out.
std::vector<std::pair<bool, size_t>> CadenceRuns(const std::vector<std::pair<bool, size_t>> &runs, size_t on) {
  auto first = std::find_if(runs.begin(), runs.end(), [on](const std::pair<bool, size_t> &r) {
    return r.first && r.second + 2 >= on && r.second <= on + 2;
  });
  return std::vector<std::pair<bool, size_t>>(first, runs.end());
}

// Tone runs on a speaker for the cadence of `ring` (ringback) or reorder.
std::vector<std::pair<bool, size_t>> SpeakerCadence(const std::vector<int16_t> &x, int rate, bool ring) {
  auto runs = ring ? ToneRuns(x, rate, 440, 480) : ToneRuns(x, rate, 480, 620);
  return CadenceRuns(runs, ring ? 200 : 24);
}

std::string RunsText(const std::vector<std::pair<bool, size_t>> &runs) {
  std::string s;
  for (const auto &r : runs)
    s += (r.first ? "on " : "off ") + std::to_string(r.second * 10) + " ms, ";
  return s;
}

// ---- The steps of the whole-call test ------------------------------------------

// The namespace's addresses: baresip offers the interface's first address
// for its media, so that one goes first; kamailio 10.77.0.1, phones
// 10.77.1.x, baresips 10.77.2.x, sipp 10.77.3.1.
void AddAddresses(const char *ip, const std::string &media, const std::string &sippAddress) {
  std::vector<std::string> addresses = {media, "10.77.0.1"};
  for (size_t i = 0; i < kPhoneCount; ++i)
    addresses.push_back(Ip(1, i));
  for (size_t i = 0; i < kPeerCount; ++i)
    addresses.push_back(Ip(2, i));
  addresses.push_back(sippAddress);
  for (const std::string &a : addresses)
    ASSERT_EQ(RunAndWait({ip, "addr", "add", a + "/32", "dev", "lo"}), 0) << a;
  // baresip sends from an unbound socket: without this the kernel would give
  // its packets the phone's own address as source, and the phone drops media
  // from anyone but the negotiated peer.
  for (size_t i = 0; i < kPhoneCount; ++i)
    ASSERT_EQ(RunAndWait({ip, "route", "replace", "local", Ip(1, i), "dev", "lo", "table", "local", "src", media}), 0);
}

// The sounds the far ends play: a 1 kHz tone as WAV and as raw u-law (sipp's
// early media), and a 440 Hz hum.
struct Tones {
  std::string tone, hum, ulaw;
};

void MakeTones(const std::string &dir, Tones *t) {
  t->tone = dir + "/tone1k.wav";
  t->hum = dir + "/tone440.wav";
  t->ulaw = dir + "/tone1k.ulaw";
  ASSERT_EQ(RunAndWait({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-e", "u-law", "-t", "raw", t->ulaw, "synth",
                        "20", "sine", "1000", "vol", "0.5"}),
            0);
  ASSERT_EQ(RunAndWait({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", t->tone, "synth", "20", "sine",
                        "1000", "vol", "0.5"}),
            0);
  ASSERT_EQ(RunAndWait({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", t->hum, "synth", "20", "sine", "440",
                        "vol", "0.5"}),
            0);
}

// kamailio: "ring" only ever rings, "refuse" is busy; everyone else is
// routed to a baresip, "early" to sipp.
void StartKamailio(Child &kamailio, const std::string &kam, const std::string &sippAddress) {
  std::vector<std::pair<std::string, std::string>> routes;
  for (size_t i = 0; i < kPeerCount; ++i)
    routes.push_back({kPeers[i].user, Ip(2, i) + ":5080"});
  routes.push_back({"early", sippAddress + ":5080"});
  std::string cfg = KamailioConfig("10.77.0.1:5060", routes);
  const std::string relay = "  if (!t_relay())";
  ASSERT_NE(cfg.find(relay), std::string::npos);
  cfg.insert(cfg.find(relay),
             "  if ($rU == \"ring\" || $rU == \"refuse\") {\n"
             "    if (is_method(\"INVITE\") && $rU == \"ring\") sl_send_reply(\"180\", \"Ringing\");\n"
             "    if (is_method(\"INVITE\") && $rU == \"refuse\") sl_send_reply(\"486\", \"Busy Here\");\n"
             "    if (is_method(\"CANCEL\")) sl_send_reply(\"200\", \"OK\");\n"
             "    exit;\n"
             "  }\n");
  mkdir(kam.c_str(), 0700);
  std::ofstream(kam + "/kamailio.cfg") << cfg;
  ASSERT_TRUE(kamailio.Start({"/usr/sbin/kamailio", "-f", kam + "/kamailio.cfg", "-DD", "-E", "-Y", kam},
                             kam + "/kamailio.log"));
}

// One baresip per peer case, each playing the tone, answering as its case says.
void StartBaresips(std::vector<std::unique_ptr<Leg>> &peers, const std::string &dir, const std::string &tone) {
  for (size_t i = 0; i < kPeerCount; ++i) {
    auto leg = std::make_unique<Leg>();
    leg->dir = dir + "/" + kPeers[i].user;
    mkdir(leg->dir.c_str(), 0700);
    int ports = 12000 + int(i) * 100;
    std::ofstream(leg->dir + "/config") << BaresipConfig(Ip(2, i) + ":5080", tone, leg->dir, Ip(2, i) + ":5090",
                                                         std::to_string(ports) + "-" + std::to_string(ports + 99));
    std::ofstream(leg->dir + "/accounts") << "<sip:" << kPeers[i].user << "@" << Ip(2, i)
                                          << ":5080>;regint=0;answermode=" << kPeers[i].answerMode
                                          << ";audio_codecs=PCMU\n";
    ASSERT_TRUE(leg->process.Start({"/usr/bin/baresip", "-f", leg->dir}, leg->dir + "/baresip.log"));
    peers.push_back(std::move(leg));
  }
}

// sipp streaming the u-law tone as early media.
void StartEarlyMedia(Child &sipp, const std::string &dir, const std::string &ulaw, const std::string &sippAddress) {
  std::string scenario = kEarlyScenario;
  scenario.replace(scenario.find("tone1k.ulaw"), strlen("tone1k.ulaw"), ulaw);
  std::ofstream(dir + "/early.xml") << scenario;
  ASSERT_TRUE(sipp.Start({"/usr/bin/sipp", "-sf", dir + "/early.xml", "-i", sippAddress, "-p", "5080", "-mi",
                          sippAddress, "-mp", "14000", "-m", "1", "-nostdin"},
                         dir + "/sipp.log"));
}

void WaitPeersReady(const std::vector<std::unique_ptr<Leg>> &peers, const std::string &kam) {
  for (auto &p : peers)
    ASSERT_TRUE(Waited([&] { return Has(p->dir + "/baresip.log", "baresip is ready"); }, 10000))
        << Slurp(p->dir + "/baresip.log");
  ASSERT_TRUE(Waited([&] { return Has(kam + "/kamailio.log", "kamailio"); }, 10000));
}

// Two rounds: first the phones whose figures come from baresip, from their
// own log or from a share of their speaker, then, with the machine quieter,
// those whose speaker is measured block by block (the second round).
bool InSecondRound(const PhoneCase &c) { return c.kind == Kind::kSteady || c.kind == Kind::kCadence; }

std::string PhoneLog(const Leg &phone) { return phone.dir + "/fenwa.log"; }

// The round's phones, each with its settings, its emulated device and its
// microphone, calling its callee.
void StartRound(std::vector<std::unique_ptr<Leg>> &phones, bool round, const std::string &display,
                const std::string &hum) {
  for (size_t i = 0; i < kPhoneCount; ++i) {
    const PhoneCase &c = kPhones[i];
    if (InSecondRound(c) != round)
      continue;
    Leg &phone = *phones[i];
    const std::string home = phone.dir + "/home";
    mkdir(phone.dir.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(RunAndWait({"/bin/cp", FENWA_BINARY, phone.dir + "/fenwa"}), 0);
    std::ofstream(phone.dir + "/Fenwa.ini")
        << PhoneIni(c.name, "10.77.0.1", Ip(1, i), "g711u") << "[settings]\n" << c.settings;
    std::string mic;
    if (c.kind == Kind::kRate) {
      mic = phone.dir + "/mic.wav";
      ASSERT_TRUE(WriteWav16(mic, ToneSequence(c.deviceRate), c.deviceRate));
    } else if (c.kind == Kind::kRefusedWrite) {
      mic = hum;
    }
    std::ofstream oss(phone.dir + "/oss.ini");
    if (std::string(c.node) != "-")
      oss << "[/dev/dsp]\ncapture=" << mic << "\ncapture_loop=1\nplayback=" << phone.dir << "/speaker.wav\n"
          << c.node;
    oss.close();
    ASSERT_TRUE(StartHeadlessPhone(phone.process, phone.dir, home, display,
                                   std::string("sip:") + c.callee + "@test.local"));
  }
}

// Each call goes on until what it shows is in: the steady tones for 6 s
// after the answer (or the early media), ringback to the end of its second
// tone (8 s), the rate phones' tone cycle (2 s), the open faults reported.
// Whether every phone of the round got that far.
bool CallsReached(const std::vector<std::unique_ptr<Leg>> &phones, bool round) {
  bool all = true;
  for (size_t i = 0; i < kPhoneCount; ++i) {
    const PhoneCase &c = kPhones[i];
    if (InSecondRound(c) != round)
      continue;
    std::string needle = c.kind == Kind::kCadence ? (c.callee == std::string("ring") ? "fenwa: line 1 state 11"
                                                                                      : "fenwa: line 1 state 21")
                         : c.kind == Kind::kOpenFault ? c.expected
                         : c.callee == std::string("early") ? "fenwa: line 1 state 10"
                                                             : "fenwa: line 1 state 16";
    bool seen = Waited([&] { return Has(PhoneLog(*phones[i]), needle); }, 30000);
    EXPECT_TRUE(seen) << c.name << ": no \"" << needle << "\"\n" << Slurp(PhoneLog(*phones[i]));
    all = all && seen;
  }
  return all;
}

// The second round's speakers are measured: each goes on until its
// recording holds what is measured (a loaded machine may start a phone's
// audio late).
void WaitSpeakersCovered(const std::vector<std::unique_ptr<Leg>> &phones) {
  for (size_t i = 0; i < kPhoneCount; ++i) {
    const PhoneCase &c = kPhones[i];
    if (!InSecondRound(c))
      continue;
    const std::string wav = phones[i]->dir + "/speaker.wav";
    bool covered = Waited(
        [&] {
          int rate = 8000;
          std::vector<int16_t> x = ReadAnyWav(wav, &rate);
          if (c.kind == Kind::kSteady) {
            double onset = OnsetSeconds(x, rate, 1000, kToneAmplitude);
            return onset >= 0 && double(x.size()) / rate >= onset + 6.3;
          }
          // Enough runs to judge, or to tell that the cadence never settled
          // (a starved phone's).
          bool ring = c.callee == std::string("ring");
          const size_t needed = ring ? 3u : 6u;
          phones[i]->seen = std::to_string(x.size()) + " samples: " +
                            RunsText(ToneRuns(x, rate, ring ? 440 : 480, ring ? 480 : 620));
          return SpeakerCadence(x, rate, ring).size() >= needed ||
                 ToneRuns(x, rate, ring ? 440 : 480, ring ? 480 : 620).size() >= 2 * needed + 2;
        },
        30000);
    EXPECT_TRUE(covered) << c.name << ": the speaker did not hold enough\n" << Slurp(PhoneLog(*phones[i]));
  }
}

// The round's phones are told at once; each must then leave on its own.
void StopRound(std::vector<std::unique_ptr<Leg>> &phones, bool round, std::vector<int> &exits) {
  for (size_t i = 0; i < kPhoneCount; ++i)
    if (InSecondRound(kPhones[i]) == round)
      kill(phones[i]->process.Pid(), SIGTERM);
  for (size_t i = 0; i < kPhoneCount; ++i)
    if (InSecondRound(kPhones[i]) == round)
      exits[i] = phones[i]->process.Stop(0, 15);
}

// What one phone left behind: its log, its speaker's recording, and the
// directory of the baresip it called.
struct Outcome {
  std::string log;
  std::vector<int16_t> speaker;
  int rate = 8000;
  std::string peerDir;
  // The longest a thread of the phone waited for a CPU within 300 ms while it
  // played (ms).
  double starvedMs = 0;
  // The speaker's runs when the wait for them ended.
  std::string seen;
};

// A phone kept off the CPU for a few tens of milliseconds already moves a
// cadence's edges by more than the 20 ms it is judged to (a run of the
// reorder tone was 290 ms long beside a waiting phone); whatever it does, the
// device plays filler meanwhile.
const double kStarvedMs = 40;

// A line of the report.
void Say(std::string &lines, const std::string &name, const std::string &text) { lines += name + ": " + text + "\n"; }

void ExpectSteadyTone(const PhoneCase &c, const Outcome &o, std::string &lines) {
  SteadyReport r = MeasureSteady(o.speaker, o.rate, 1000);
  Say(lines, c.name, r.Text());
  EXPECT_TRUE(r.heard) << o.log;
  EXPECT_GE(r.seconds, 4.99);
  // On a loaded machine late ticks here or at baresip cost blocks now
  // and then (up to a tenth was seen at a load of 40 on 8 cores); a
  // tone cut off, or gated as silence, is gone for good.
  EXPECT_LE(r.lowWindows, 50u) << r.Text();
  EXPECT_FALSE(r.cutAtEnd) << r.Text();
}

// The write is refused about 2.5 s after the device opened; the speaker
// must go on playing after it, and the microphone sending. (Taken
// literally, the refused header never completes and the speaker stays
// silent for the rest of the call.) A busy machine leaves holes of its own
// (a quarter of the speaker's windows under the sanitizers, with nine
// phones at once), so what counts is that most of what follows the refusal
// is tone and that the call ends with it.
void ExpectPlayingOnAfterTheRefusedWrite(const PhoneCase &c, const Outcome &o, std::string &lines) {
  EXPECT_NE(o.log.find("playData: write error"), std::string::npos) << "the device refused no write\n" << o.log;
  double onset = OnsetSeconds(o.speaker, o.rate, 1000, kToneAmplitude);
  double refusedAt = double(kRefusedWriteAt) / 2 / o.rate;
  double end = double(o.speaker.size()) / o.rate;
  Quiet quiet = QuietWindows(o.speaker, o.rate, std::max(onset + 0.3, refusedAt), end - 0.1, kToneAmplitude);
  int decRate = 8000;
  std::vector<int16_t> dec = ReadAnyWav(FindDump(o.peerDir, "-dec.wav"), &decRate);
  double decOnset = OnsetSeconds(dec, decRate, 440, kToneAmplitude);
  double decEnd = double(dec.size()) / decRate;
  Quiet decQuiet = QuietWindows(dec, decRate, decOnset + 0.3, decEnd - 0.1, kToneAmplitude);
  char text[300];
  snprintf(text, sizeof text,
           "speaker tone from %.2f s to %.2f s, refused write at about %.2f s, then %.0f %% quiet, longest hole "
           "%.0f ms; baresip heard %.2f s, %.0f %% quiet, longest hole %.0f ms",
           onset, end, refusedAt, 100 * quiet.share, quiet.longestMs, decEnd - decOnset, 100 * decQuiet.share,
           decQuiet.longestMs);
  Say(lines, c.name, text);
  EXPECT_GE(onset, 0);
  // The tone plays on to about the call's end; "about 2.5 s" is the refusal's
  // rough time, and the shorter speaker fill ends the tone a little earlier.
  EXPECT_GE(end, refusedAt + 1.8);
  EXPECT_LE(quiet.share, 0.5) << text;
  EXPECT_LT(quiet.atEndMs, 1000) << text;
  EXPECT_GE(decOnset, 0);
  EXPECT_GE(decEnd - decOnset, 3.0) << text;
  EXPECT_LE(decQuiet.share, 0.5) << text;
  EXPECT_LT(decQuiet.atEndMs, 1000) << text;
}

void ExpectTheVoiceBandSentAtItsLevel(const PhoneCase &c, const Outcome &o, std::string &lines) {
  int decRate = 8000;
  std::vector<int16_t> dec = ReadAnyWav(FindDump(o.peerDir, "-dec.wav"), &decRate);
  RateReport r = MeasureRateTones(dec, decRate);
  Say(lines, c.name, "device at " + std::to_string(o.rate) + " Hz; " + r.Text());
  EXPECT_EQ(o.rate, c.deviceRate);
  ASSERT_TRUE(r.found) << dec.size() << " samples decoded\n" << o.log;
  for (size_t k = 0; k + 1 < kRateToneCount; ++k) {
    EXPECT_NEAR(r.levelDb[k], 0, 0.5) << kRateTones[k] << " Hz";
    EXPECT_GE(r.sinadDb[k], 30) << kRateTones[k] << " Hz";
  }
  EXPECT_LE(r.levelDb[kRateToneCount - 1], -30) << "6 kHz";
}

void ExpectTheCadence(const PhoneCase &c, const Outcome &o, std::string &lines) {
  bool ring = c.callee == std::string("ring");
  auto runs = SpeakerCadence(o.speaker, o.rate, ring);
  Say(lines, c.name, RunsText(runs));
  char waited[100];
  snprintf(waited, sizeof waited, "a thread waited up to %.0f ms for a CPU", o.starvedMs);
  Say(lines, c.name, waited);
  // Ringback 2 s on, 4 s off; reorder 240 ms each; to a 20 ms block.
  const size_t on = ring ? 200 : 24, off = ring ? 400 : 24;
  if (o.starvedMs >= kStarvedMs) {
    char text[120];
    snprintf(text, sizeof text, "cadence not judged: a thread waited up to %.0f ms for a CPU", o.starvedMs);
    Say(lines, c.name, text);
    EXPECT_FALSE(ToneRuns(o.speaker, o.rate, ring ? 440 : 480, ring ? 480 : 620).empty()) << "no tone at all";
    return;
  }
  ASSERT_GE(runs.size(), ring ? 3u : 6u) << "the wait saw " << o.seen << "\n" << RunsText(ToneRuns(o.speaker, o.rate, ring ? 440 : 480, ring ? 480 : 620))
                                         << "\n" << o.log;
  for (const auto &r : runs)
    EXPECT_NEAR(double(r.second), double(r.first ? on : off), 2.0) << RunsText(runs);
}

void ExpectTheOpenFaultReported(const PhoneCase &c, const Outcome &o, std::string &lines) {
  size_t at = o.log.find("Can't open audio");
  Say(lines, c.name, at == std::string::npos ? "nothing reported" : o.log.substr(at, o.log.find('\n', at) - at));
  EXPECT_NE(o.log.find(c.expected), std::string::npos) << o.log;
  EXPECT_EQ(o.log.find("Audio OK"), std::string::npos) << o.log;
}

void ExpectWhatTheCaseShows(const PhoneCase &c, const Outcome &o, std::string &lines) {
  switch (c.kind) {
    case Kind::kSteady:
      ExpectSteadyTone(c, o, lines);
      break;
    case Kind::kRefusedWrite:
      ExpectPlayingOnAfterTheRefusedWrite(c, o, lines);
      break;
    case Kind::kRate:
      ExpectTheVoiceBandSentAtItsLevel(c, o, lines);
      break;
    case Kind::kCadence:
      ExpectTheCadence(c, o, lines);
      break;
    case Kind::kOpenFault:
      ExpectTheOpenFaultReported(c, o, lines);
      break;
  }
}

}  // namespace

TEST(AudioEndToEnd, SpeakerMicrophoneRatesTonesAndDeviceFaultsThroughWholeCalls) {
  FENWA_SKIP_WITHOUT_PRIVATE_NAMESPACE();
  for (const char *tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/bin/sox", "/usr/bin/Xvfb", "/usr/bin/sipp"})
    if (access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed";
  fenwa_test::RunSelfInPrivateNamespaceWithReport(kChildVar, kReportVar, "AudioEndToEndChild.*", 170);
}

TEST(AudioEndToEndChild, Calls) {
  if (!getenv(kChildVar))
    GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_NO_FATAL_FAILURE(fenwa_test::LoopbackUp());
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  const std::string media = "10.77.0.3", sippAddress = Ip(3, 0);
  ASSERT_NO_FATAL_FAILURE(AddAddresses(ip, media, sippAddress));
  const std::string dir = getenv(kChildVar);
  Tones tones;
  ASSERT_NO_FATAL_FAILURE(MakeTones(dir, &tones));

  const std::string kam = dir + "/kamailio";
  Child kamailio;
  ASSERT_NO_FATAL_FAILURE(StartKamailio(kamailio, kam, sippAddress));
  std::vector<std::unique_ptr<Leg>> peers;
  ASSERT_NO_FATAL_FAILURE(StartBaresips(peers, dir, tones.tone));
  Child sipp;
  ASSERT_NO_FATAL_FAILURE(StartEarlyMedia(sipp, dir, tones.ulaw, sippAddress));
  ASSERT_NO_FATAL_FAILURE(WaitPeersReady(peers, kam));

  std::vector<std::unique_ptr<Leg>> phones;
  for (size_t i = 0; i < kPhoneCount; ++i) {
    auto phone = std::make_unique<Leg>();
    phone->dir = dir + "/phone-" + kPhones[i].name;
    phones.push_back(std::move(phone));
  }
  std::vector<int> exits(kPhoneCount, -1);
  std::vector<double> starved(kPhoneCount, 0);
  bool started = true;
  for (bool round : {false, true}) {
    // The program's toolkit wants a display even headless; each round has
    // a server of its own.
    xvfb_tools::XvfbServer xvfb;
    const std::string display = xvfb.Start({}, "640x480x24");
    ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
    ASSERT_NO_FATAL_FAILURE(StartRound(phones, round, display, tones.hum));
    bool reached = CallsReached(phones, round);
    started = started && reached;
    std::vector<pid_t> pids;
    std::vector<size_t> watched;
    for (size_t i = 0; i < kPhoneCount; ++i)
      if (InSecondRound(kPhones[i]) == round) {
        pids.push_back(phones[i]->process.Pid());
        watched.push_back(i);
      }
    StarvationWatch watch(pids);
    if (started && !round)
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    if (started && round)
      WaitSpeakersCovered(phones);
    watch.Stop();
    for (size_t k = 0; k < watched.size(); ++k)
      starved[watched[k]] = watch.WorstMs(k);
    StopRound(phones, round, exits);
    if (!started)
      break;
  }
  sipp.Stop(SIGKILL, 5);
  for (size_t i = 0; i < kPeerCount; ++i)
    BaresipCommand(Ip(2, i).c_str(), 5090, "hangup");
  for (auto &p : peers)
    p->process.Stop(SIGTERM, 5);
  kamailio.Stop(SIGTERM, 10);
  ASSERT_TRUE(started);

  std::string lines;
  for (size_t i = 0; i < kPhoneCount; ++i) {
    const PhoneCase &c = kPhones[i];
    SCOPED_TRACE(c.name);
    Outcome o;
    o.log = Slurp(PhoneLog(*phones[i]));
    o.speaker = ReadAnyWav(phones[i]->dir + "/speaker.wav", &o.rate);
    o.peerDir = dir + "/" + c.callee;
    o.starvedMs = starved[i];
    o.seen = phones[i]->seen;
    Say(lines, c.name, "exit status " + std::to_string(exits[i]));
    EXPECT_EQ(exits[i], 0) << "the phone did not leave on its own\n"
                           << o.log.substr(o.log.size() > 3000 ? o.log.size() - 3000 : 0);
    ASSERT_NO_FATAL_FAILURE(ExpectWhatTheCaseShows(c, o, lines));
  }
  if (const char *path = getenv(kReportVar))
    std::ofstream(path, std::ios::app) << lines;
  printf("%s", lines.c_str());
}

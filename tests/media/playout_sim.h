// A long call's playout on an emulated clock: a sender whose clock runs a
// little fast or slow sends 20 ms blocks over a path with jitter and short
// stalls; the audio manager's playback path takes them (Play, the 20 ms
// tick) and writes to a speaker emulated on the same clock. What is sent is
// speech-like: voiced talkspurts and quiet pauses of a conversation's
// lengths, with a little noise so every stretch is unique. The speaker finds
// each sample it plays among those sent, so each block tells how long after
// its capture it was heard, and every stretch sent that it skipped tells
// what the playout discarded, speech or quiet. An hour runs in a few
// seconds. Packets may also go as RTP through the jitter buffer first, on
// the same clock, as they do in a call (the payload is the samples
// themselves: no codec in between).
#pragma once

#include "settings/qorsettings.h"
#include "foundation/vstimer.h"
#include "media/audio/playbackclock.h"
#include "media/audio/waveapi.h"
#include "media/audio/qoraudiomanager.h"
#include "media/rtp/qorjitterbuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace playout {

struct Path {
  double senderPpm = 0;      // the sender's clock against the speaker's
  double jitterMs = 20;      // each packet late by up to this (uniform)
  double calmSeconds = 0;    // no jitter before then: the speaker's fill settles on a calm path
  double stallEverySec = 0;  // now and then every packet waits for one stall
  double stallMs = 0;
  // A deeper jitter buffer: from then on every packet later by riseMs, less
  // shrinkMsPerSec for every second since (a buffer that shrinks in calm).
  double riseAtSec = 0, riseMs = 0, shrinkMsPerSec = 6;
  // Through the jitter buffer rather than straight to the playback path.
  bool jitterBuffer = false;
  // A busy spell of a starved machine: from busyAtSec for busySec every
  // packet is held back by up to busyMs (uniform), and what waits is read
  // busyReadMs apart.
  double busyAtSec = 0, busySec = 0, busyMs = 0, busyReadMs = 2;
  // From then on the sender is another source (SSRC, sequence, timestamps).
  double newSourceAtSec = 0;
  // A conference: a second line, whose sender is silent (so the mix is the
  // first line's audio sample for sample), comes over the same kind of path
  // through a jitter buffer of its own, and both are mixed.
  bool conference = false;
  uint32_t idealMs = 250, panicMs = 150, increaseBelowMs = 90, shortenMs = 15000;  // built-in fill levels
  uint32_t seed = 1;
  // Talkspurts and pauses drawn with these mean lengths (exponential, as in
  // conversational speech); a pause of 0 is speech without end.
  double talkMeanSec = 1.0, pauseMeanSec = 1.6;
  // Instead: a steady tone of this frequency, with the least noise that
  // keeps it unique; every step in it is then the playout's.
  double toneHz = 0;
  // The sender sends nothing for a block wholly in a pause (silence
  // suppression): the next talkspurt's first packet carries the marker.
  bool silenceSuppressed = false;
  // Missing samples are concealed, and through the jitter buffer a jump in
  // timestamps is reported as missing samples, as the G.711 decoder does.
  bool concealment = false;
};

// Load on a call, then calm: a stall, a busy spell of a starved machine or a
// new source, all at one moment, through the jitter buffer at the built-in
// levels with jitter up to 20 ms.
struct LoadThenCalm {
  const char *what;
  double stallMs;
  double busyMs;  // packets held back by up to this for 3 s
  bool newSource;
  double toneHz;  // a voice that never pauses
  bool silenceSuppressed;  // a sender that sends nothing in its pauses
  Path PathAt(double eventAt) const {
    Path path;
    path.jitterBuffer = true;
    path.toneHz = toneHz;
    path.silenceSuppressed = silenceSuppressed;
    path.concealment = silenceSuppressed;  // as built in
    path.stallEverySec = stallMs > 0 ? eventAt : 0;
    path.stallMs = stallMs;
    path.busyAtSec = eventAt;
    path.busySec = busyMs > 0 ? 3 : 0;
    path.busyMs = busyMs;
    path.newSourceAtSec = newSource ? eventAt : 0;
    return path;
  }
  // The last packet held back has come by then.
  double CalmAt(double eventAt) const { return eventAt + (stallMs + busyMs) / 1000 + (busyMs > 0 ? 3 : 0); }
};

inline const std::vector<LoadThenCalm> &LoadThenCalmCases() {
  static const std::vector<LoadThenCalm> cases = {
      {"a 200 ms stall amid moderate load", 200, 100, false, 0, false},
      {"a 200 ms stall in a voice that never pauses", 200, 0, false, 130, false},
      {"a busy spell holding packets up to 500 ms", 0, 500, false, 0, false},
      {"a busy spell holding packets up to 500 ms, in a voice that never pauses", 0, 500, false, 130, false},
      {"a new source", 0, 0, true, 0, false},
      {"a new source whose first packets come 200 ms late", 200, 0, true, 0, false},
      {"a 200 ms stall, from a sender that sends nothing in its pauses", 200, 0, false, 0, true},
  };
  return cases;
}

struct Minute {
  double minMs = 1e9, maxMs = 0, sumMs = 0;
  size_t blocks = 0;
  size_t steps = 0;           // steps in a tone (Result::steps) heard in this span
  size_t dips = 0;            // dips in a tone (Result::dips) heard in this span
  uint64_t maxSpeechCut = 0;  // the most samples of a talkspurt one cut skipped
  double MeanMs() const { return blocks ? sumMs / double(blocks) : 0; }
};

struct Result {
  std::vector<Minute> minutes;
  std::vector<Minute> seconds;  // the same second by second
  size_t fillerBlocks = 0;  // blocks played that were no received audio
  size_t insertedBlocks = 0;  // of those, played after the first received block
  double dryMs = 0;           // how long the speaker stood empty once it had started
  uint64_t lostSamples = 0; // sent and skipped by the speaker: discarded by the playout
  uint64_t lostSpeechSamples = 0;  // of those, in talkspurts
  size_t cuts = 0;                 // places where the speaker skipped sent audio
  size_t speechCuts = 0;           // of those, inside a talkspurt
  // With a tone: samples of received audio following received audio whose
  // second difference is far beyond what the tone has (a step in it).
  size_t steps = 0;
  // With a tone: periods of received audio whose peak stays below 0.7 of the
  // tone's, as where two sides out of phase are cross-faded.
  size_t dips = 0;
  // The mean delay of the blocks heard in seconds [from, to).
  double MeanMs(size_t from, size_t to) const {
    double sum = 0;
    size_t blocks = 0;
    for (size_t s = from; s < to && s < seconds.size(); ++s) {
      sum += seconds[s].sumMs;
      blocks += seconds[s].blocks;
    }
    return blocks ? sum / double(blocks) : 0;
  }
};

constexpr double kToneAmplitude = 8000;

// What the sender sends, sample by sample: talkspurts of a voiced sound
// (harmonics of a gliding pitch, 100-180 Hz) and quiet pauses, each with a
// little noise of its own.
class Talker {
 public:
  explicit Talker(const Path &path) : m_rng(path.seed * 7919u + 17u), m_path(path) { NextSpan(true); }
  // The next sample; *speech tells whether it is in a talkspurt.
  short Next(bool *speech) {
    if (m_path.toneHz > 0) {
      *speech = true;
      const double v = kToneAmplitude * std::sin(2 * M_PI * m_path.toneHz * double(m_index++) / 8000.0);
      return short(std::lround(v) + int(m_rng() % 7) - 3);
    }
    while (m_left == 0)
      NextSpan(!m_talking);
    --m_left;
    ++m_index;
    const double t = double(m_index) / 8000.0;
    const double f0 = 140 + 40 * std::sin(2 * M_PI * t / 0.9);
    m_phase += 2 * M_PI * f0 / 8000.0;
    if (m_phase > 2 * M_PI)
      m_phase -= 2 * M_PI;
    // A few milliseconds of rise and fall at each end of a talkspurt.
    const double edge = std::min(1.0, double(std::min(m_left, m_done++)) / 40.0);
    double v = 0;
    if (m_talking)
      for (int h = 1; h <= 6; ++h)
        v += 6000.0 / h * std::sin(h * m_phase + 0.3 * h) * edge;
    const int noise = m_talking ? 300 : 40;
    v += double(int(m_rng() % uint32_t(noise + 1)) - noise / 2);
    *speech = m_talking;
    return short(std::lround(std::max(-32000.0, std::min(32000.0, v))));
  }

 private:
  void NextSpan(bool talk) {
    m_talking = talk || m_path.pauseMeanSec <= 0;
    const double mean = m_talking ? m_path.talkMeanSec : m_path.pauseMeanSec;
    std::exponential_distribution<double> length(1.0 / mean);
    m_left = m_path.pauseMeanSec <= 0 ? UINT64_MAX / 2 : std::max<uint64_t>(80, uint64_t(length(m_rng) * 8000));
    m_done = 0;
  }
  std::mt19937 m_rng;
  const Path &m_path;
  bool m_talking = true;
  uint64_t m_left = 0, m_done = 0, m_index = 0;
  double m_phase = 0;
};

// The emulated speaker: 8000 samples a second on the simulation's clock; it
// dates every block as it is written, since it plays without a pause while it
// holds anything.
struct Speaker {
  struct Written {
    WAVEHDR *h;
    uint64_t end;  // sample position on the speaker
  };
  std::deque<Written> queue;
  uint64_t written = 0;  // samples taken
  double position = 0;   // samples played
  uint64_t lastUs = 0;
  // For dating: when the sender started, its block period, samples sent so far.
  uint64_t startUs = 0, sentSamples = 0, playedSamples = 0;
  double periodUs = 20000;
  Result *result = nullptr;
  // The samples sent from index `base` on (held from `skip` in the vectors),
  // whether each was speech, and the index of the next sample the speaker
  // expects.
  std::vector<short> sent;
  std::vector<bool> speech;
  uint64_t base = 0, skip = 0, cursor = 0;
  uint64_t unmatched = 0;  // samples played since the last one found among those sent
  // The last two samples written, while they were received audio.
  short last[2] = {0, 0};
  int lastReceived = 0;  // how many of them are

  void Send(short v, bool isSpeech) {
    sent.push_back(v);
    speech.push_back(isSpeech);
    ++sentSamples;
  }
  // Samples that were never sent (from, to): the speaker passes over them.
  std::deque<std::pair<uint64_t, uint64_t>> unsent;
  void Unsent(uint64_t n) {
    if (!unsent.empty() && unsent.back().second == sentSamples - n)
      unsent.back().second = sentSamples;
    else
      unsent.push_back({sentSamples - n, sentSamples});
  }
  uint64_t UnsentIn(uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    for (const auto &r : unsent)
      if (r.first < to && r.second > from)
        n += std::min(r.second, to) - std::max(r.first, from);
    return n;
  }
  uint64_t Held() const { return sent.size() - skip; }
  void Advance(uint64_t nowUs) {
    double can = position + double(nowUs - lastUs) * 8000.0 / 1e6;
    if (written > 0 && can > double(written))
      result->dryMs += (can - std::max(position, double(written))) / 8.0;
    position = std::min(can, double(written));  // an empty speaker waits
    lastUs = nowUs;
    while (!queue.empty() && double(queue.front().end) <= position) {
      queue.front().h->dwFlags.fetch_or(WHDR_DONE);
      queue.pop_front();
    }
  }
  bool Matches(const short *p, uint64_t n, uint64_t at) const {
    if (at < base || at + n > base + Held())
      return false;
    return std::equal(p, p + n, sent.begin() + long(skip + at - base));
  }
  // Where p[0, n) was sent, searching ahead of the cursor over what went;
  // false when nowhere.
  bool Find(const short *p, uint64_t n, uint64_t *at) const {
    const uint64_t end = std::min<uint64_t>(base + Held(), cursor + 4800 + UnsentIn(cursor, base + Held()));
    if (cursor < base || end < cursor + n)
      return false;
    auto r = unsent.begin();
    for (uint64_t i = cursor; i + n <= end; ++i) {
      while (r != unsent.end() && r->second <= i)
        ++r;
      if (r != unsent.end() && r->first <= i) {
        i = r->second - 1;
        continue;
      }
      const short *v = sent.data() + (skip + i - base);
      if (v[0] == p[0] && std::equal(p + 1, p + n, v + 1)) {
        *at = i;
        return true;
      }
    }
    return false;
  }
  void Date(const short *p, uint64_t n, uint64_t playUs) {
    const uint64_t kRun = 8;
    bool dated = false;
    uint64_t datedAt = 0, datedUs = 0;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t at = cursor;
      const uint64_t run = std::min(kRun, n - k);
      const bool found = Matches(p + k, run, cursor) || (run >= 4 && Find(p + k, run, &at));
      if (!found) {
        ++unmatched;
        continue;
      }
      if (at > cursor) {
        // Skipped: what the playout cut out, less what it cross-faded in.
        const uint64_t skipped = at - cursor - UnsentIn(cursor, at);
        const uint64_t cut = skipped > unmatched ? skipped - unmatched : 0;
        if (cut > 0) {
          uint64_t inSpeech = 0;
          for (uint64_t i = at - cut; i < at; ++i)
            inSpeech += speech[size_t(skip + i - base)] ? 1 : 0;
          result->lostSamples += cut;
          result->lostSpeechSamples += inSpeech;
          ++result->cuts;
          result->speechCuts += inSpeech > 0 ? 1 : 0;
          Minute &second = Span(&result->seconds, playUs + k * 125);
          second.maxSpeechCut = std::max(second.maxSpeechCut, inSpeech);
        }
      }
      unmatched = 0;
      // A block that goes on past a pause never sent (what a cut left of a
      // talkspurt, then the next) is dated by the later talkspurt.
      const bool overPause = at > cursor && UnsentIn(cursor, at) > 0;
      while (!unsent.empty() && unsent.front().second <= at)
        unsent.pop_front();
      if (!dated || overPause) {
        datedAt = at;
        datedUs = playUs + k * 125;
        dated = true;
      }
      cursor = at + 1;
      ++playedSamples;
    }
    if (dated)
      DateBlock(datedAt, datedUs);
    if (!dated) {
      ++result->fillerBlocks;
      if (playedSamples > 0)
        ++result->insertedBlocks;
      lastReceived = 0;
      peaks.clear();
    } else {
      CountSteps(p, n, playUs);
    }
    // Keep a little of what was played, for a search that starts there.
    if (base + 16 < cursor) {
      skip += cursor - 16 - base;
      base = cursor - 16;
    }
    if (skip > 100000) {
      sent.erase(sent.begin(), sent.begin() + long(skip));
      speech.erase(speech.begin(), speech.begin() + long(skip));
      skip = 0;
    }
  }
  void CountSteps(const short *p, uint64_t n, uint64_t playUs) {
    // The tone's own second difference is 8000 (2 pi f / 8000)^2 plus noise.
    const double w = 2 * M_PI * toneHz / 8000.0, limit = 3 * 8000 * w * w + 50;
    for (uint64_t k = 0; k < n; ++k) {
      if (toneHz > 0 && lastReceived == 2 && std::fabs(double(p[k]) - 2.0 * last[1] + last[0]) > limit) {
        ++result->steps;
        ++Span(&result->seconds, playUs + k * 125).steps;
      }
      last[0] = last[1];
      last[1] = p[k];
      lastReceived = std::min(lastReceived + 1, 2);
      if (toneHz > 0)
        CountDips(p[k], playUs + k * 125);
    }
  }
  void CountDips(short v, uint64_t playUs) {
    const size_t period = size_t(std::ceil(8000.0 / toneHz)) + 1;
    peaks.push_back(short(std::min(std::abs(int(v)), 32767)));
    if (peaks.size() > period)
      peaks.pop_front();
    if (peaks.size() < period)
      return;
    const bool low = *std::max_element(peaks.begin(), peaks.end()) < 0.7 * kToneAmplitude;
    if (low && !inDip) {
      ++result->dips;
      ++Span(&result->seconds, playUs).dips;
    }
    inDip = low;
  }
  std::deque<short> peaks;  // |sample| over the last period of received audio
  bool inDip = false;
  double toneHz = 0;
  // The second of the call that a sample played at playUs falls in.
  Minute &Span(std::vector<Minute> *spans, uint64_t playUs) const {
    const size_t at = size_t((std::max(playUs, startUs) - startUs) / 1000000ull);
    if (spans->size() <= at)
      spans->resize(at + 1);
    return (*spans)[at];
  }
  void DateBlock(uint64_t index, uint64_t playUs) {
    // Block b leaves when its last sample has been captured.
    double captureUs = double(startUs) + double(index / 160 + 1) * periodUs - 20000.0 + double(index % 160) * 125.0;
    double ms = (double(playUs) - captureUs) / 1000.0;
    auto note = [ms](std::vector<Minute> *spans, size_t at) {
      if (spans->size() <= at)
        spans->resize(at + 1);
      Minute &m = (*spans)[at];
      m.minMs = std::min(m.minMs, ms);
      m.maxMs = std::max(m.maxMs, ms);
      m.sumMs += ms;
      ++m.blocks;
    };
    note(&result->minutes, size_t((playUs - startUs) / 60000000ull));
    note(&result->seconds, size_t((playUs - startUs) / 1000000ull));
  }
};

inline Speaker *&CurrentSpeaker() {
  static Speaker *s = nullptr;
  return s;
}
inline uint64_t &NowUs() {
  static uint64_t now = 0;
  return now;
}
inline uint64_t NowMs() { return NowUs() / 1000; }

inline MMRESULT Prepare(HWAVEOUT, WAVEHDR *h, UINT) {
  h->dwFlags.store(WHDR_PREPARED);
  return 0;
}
inline MMRESULT Unprepare(HWAVEOUT, WAVEHDR *h, UINT) {
  h->dwFlags.fetch_and(~WHDR_PREPARED);
  return 0;
}
inline MMRESULT Write(HWAVEOUT, WAVEHDR *h, UINT) {
  Speaker &s = *CurrentSpeaker();
  s.Advance(NowUs());
  if (double(s.written) <= s.position)
    s.position = double(s.written);  // ran dry: it starts again now
  uint64_t n = h->dwBufferLength / 2;
  uint64_t playUs = NowUs() + uint64_t((double(s.written) - s.position) * 1e6 / 8000.0);
  s.Date(reinterpret_cast<const short *>(h->lpData), n, playUs);
  s.written += n;
  s.queue.push_back({h, s.written});
  return 0;
}

// Stands in for the codec manager behind the jitter buffer: each payload is
// the block's samples, little-endian, handed on to the playback path.
class PayloadToPlay : public IQorRTTPJitterBufferSink {
 public:
  explicit PayloadToPlay(CQorAudioManager *am, bool reportGaps = false) : m_am(am), m_bReportGaps(reportGaps) {}
  void NotifyPayload(uint32_t line, uint32_t, uint32_t timestamp, unsigned char *data, uint32_t length) override {
    const uint32_t count = length / 2;
    // As the G.711 decoder does: a forward timestamp jump of up to 5999
    // samples is reported first as up to 960 lost samples, a block at a time.
    const uint32_t jump = timestamp - m_nExpected;
    if (m_bReportGaps && m_nExpected != 0 && jump > 0 && jump <= 5999)
      for (uint32_t gap = std::min<uint32_t>(jump, 960); gap > 0;) {
        const uint32_t n = std::min<uint32_t>(gap, CQorAudioManager::kBlock);
        m_am->Play(line, nullptr, n);
        gap -= n;
      }
    m_nExpected = timestamp + count;
    short *block = count ? new short[count] : nullptr;
    for (uint32_t k = 0; k < count; ++k)
      block[k] = short(uint16_t(data[2 * k] | (data[2 * k + 1] << 8)));
    delete[] data;
    if (block)
      m_am->Play(line, block, count);
  }
  void SendRTPPacket(uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void SendRTCPPacket(uint32_t, unsigned char *data, uint32_t) override { delete[] data; }
  void NotifySelvaneAudioMode(uint32_t, uint32_t) override {}
  uint32_t GetEncryptionAlgorithm() override { return 0; }

 private:
  CQorAudioManager *m_am;
  bool m_bReportGaps;
  uint32_t m_nExpected = 0;
};

// One 20 ms block as an RTP packet of payload type 0.
inline std::vector<unsigned char> RtpPacket(uint32_t seq, uint32_t ts, uint32_t ssrc, const short *samples,
                                            uint32_t count, bool marker = false) {
  std::vector<unsigned char> p = {0x80, uint8_t(marker ? 0x80 : 0), uint8_t(seq >> 8), uint8_t(seq),
                                  uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                                  uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  for (uint32_t k = 0; k < count; ++k) {
    p.push_back(uint8_t(uint16_t(samples[k])));
    p.push_back(uint8_t(uint16_t(samples[k]) >> 8));
  }
  return p;
}

inline Result Run(const Path &path, double seconds) {
  Result result;
  Speaker speaker;
  speaker.result = &result;
  speaker.toneHz = path.toneHz;
  CurrentSpeaker() = &speaker;
  NowUs() = 1000000000ull;  // far from 0: the manager keeps times as differences
  QorSetPlaybackClock(NowMs);
  TQorWaveApi saved = QorWaveApi();
  QorWaveApi().outPrepareHeader = Prepare;
  QorWaveApi().outUnprepareHeader = Unprepare;
  QorWaveApi().outWrite = Write;
  auto setting = [](const char *key, uint32_t v) { QorSetIniString(key, std::to_string(v).c_str(), true); };
  setting("settings:PlayIdealBufferSamplesFill", path.idealMs);
  setting("settings:PlayPanicFillWhenBufferSamplesBelow", path.panicMs);
  setting("settings:PlayIncreasePanicWhenSamplesBelow", path.increaseBelowMs);
  setting("settings:PlayPanicShortenWhenAudioOkayFor", path.shortenMs);
  setting("settings:UseConcealment", path.concealment ? 1 : 0);
  setting("settings:HoldInJitterBufferInMilliseconds", 100);  // built-in

  {
    struct Deleter {
      void operator()(CQorAudioManager *am) const { am->Unreference(); }
    };
    std::unique_ptr<CQorAudioManager, Deleter> am(new CQorAudioManager());
    // No device start, no timer: the simulation drives the paths itself.
    // The rig keeps its own hold on the quiet thread: a device stop lets go
    // of it (its StopTimer on the process's service leaves it alone).
    CVsTimer quiet;
    CVsTimer::CVsTimerThread *quietThread = quiet.StartTimer(1000);
    am->m_pFastThread = quietThread;
    am->m_nFastTimer = 0xFFFFFF00u;
    // Nor the once-a-second tick of the first wish for audio: the component
    // is bound to no thread, so the notice of its cancellation at the end
    // (and the reference it held) could be delivered nowhere.
    am->m_nSlowTimer = 0xFFFFFF01u;
    am->LoadSettings();
    am->Start(1);
    am->Focus(1);
    am->SetState(1, IQorSIPProtocol::eConnected);
    if (path.conference) {
      am->Start(2);
      am->SetState(2, IQorSIPProtocol::eConnected);
      am->RequestEnableConferencing(true);
      am->RequestEnableConferencingForLine(1, true);
      am->RequestEnableConferencingForLine(2, true);
    }
    CQorAudioManager::CAudioDevice &dev = am->m_tMain;
    dev.m_bRunning = true;
    dev.m_hOut = reinterpret_cast<HWAVEOUT>(&speaker);
    dev.m_nLastPanicChange = NowMs();
    PayloadToPlay decoder(am.get(), path.concealment);
    CQorRTTPJitterBuffer jb;
    jb.Init(1, &decoder);
    jb.NotifyPayloadNumber(0, 0, 0);
    jb.ConnectionStart();
    CQorRTTPJitterBuffer jb2;
    if (path.conference) {
      jb2.Init(2, &decoder);
      jb2.NotifyPayloadNumber(0, 0, 0);
      jb2.ConnectionStart();
    }

    std::mt19937 rng(path.seed), busyRng(path.seed * 31u + 7u), rng2(path.seed * 131u + 3u);
    Talker talker(path);
    std::uniform_real_distribution<double> jitter(0, path.jitterMs), busy(0, path.busyMs);
    const uint64_t startUs = NowUs(), endUs = startUs + uint64_t(seconds * 1e6);
    const double sendPeriodUs = 20000.0 / (1.0 + path.senderPpm * 1e-6);
    uint64_t nextTickUs = startUs, sent = 0, lastArrivalUs = 0, nextStallUs = 0;
    // The jitter buffer's frame tick, out of step with the speaker's.
    uint64_t nextFrameUs = startUs + 7000;
    uint64_t stallUntilUs = 0;
    if (path.stallEverySec > 0)
      nextStallUs = startUs + uint64_t(path.stallEverySec * 1e6);
    speaker.startUs = startUs;
    speaker.periodUs = sendPeriodUs;
    speaker.lastUs = startUs;
    // The next packet's send and arrival times, drawn once per packet.
    auto nextPacket = [&](uint64_t *sendUs, uint64_t *arrivalUs) {
      *sendUs = startUs + uint64_t(double(sent) * sendPeriodUs);
      if (nextStallUs && *sendUs >= nextStallUs) {
        stallUntilUs = nextStallUs + uint64_t(path.stallMs * 1000);
        nextStallUs += uint64_t(path.stallEverySec * 1e6);
      }
      const double lateMs = jitter(rng);
      const double sinceStart = double(*sendUs - startUs) / 1e6;
      const bool calm = sinceStart < path.calmSeconds;
      double deeperMs = 0;
      const double sinceRise = sinceStart - path.riseAtSec;
      if (path.riseMs > 0 && sinceRise >= 0)
        deeperMs = std::max(0.0, path.riseMs - path.shrinkMsPerSec * sinceRise);
      const bool busySpell =
          path.busySec > 0 && sinceStart >= path.busyAtSec && sinceStart < path.busyAtSec + path.busySec;
      const double heldMs = busySpell ? busy(busyRng) : 0;
      *arrivalUs = std::max<uint64_t>(*sendUs + 2000 + (calm ? 0 : uint64_t(lateMs * 1000)) +
                                          uint64_t(deeperMs * 1000) + uint64_t(heldMs * 1000),
                                      lastArrivalUs + (busySpell ? uint64_t(path.busyReadMs * 1000) : 0));
      *arrivalUs = std::max(*arrivalUs, stallUntilUs);
    };
    uint64_t sendUs = 0, arrivalUs = 0, firstOfNew = 0, unsent = 0;
    bool spurtStart = true;
    nextPacket(&sendUs, &arrivalUs);
    // The conference's other sender: out of step with the first, on a path
    // with jitter and the same busy spell (this machine's).
    uint64_t sent2 = 0, arrival2Us = UINT64_MAX, lastArrival2Us = 0;
    auto nextPacket2 = [&] {
      const uint64_t send = startUs + 9000 + sent2 * 20000;
      const double sinceStart = double(send - startUs) / 1e6;
      const bool calm = sinceStart < path.calmSeconds;
      const bool busySpell =
          path.busySec > 0 && sinceStart >= path.busyAtSec && sinceStart < path.busyAtSec + path.busySec;
      const double heldMs = busySpell ? busy(busyRng) : 0;
      arrival2Us = std::max<uint64_t>(send + 2000 + (calm ? 0 : uint64_t(jitter(rng2) * 1000)) +
                                          uint64_t(heldMs * 1000),
                                      lastArrival2Us + (busySpell ? uint64_t(path.busyReadMs * 1000) : 0));
    };
    if (path.conference)
      nextPacket2();
    while (NowUs() < endUs) {
      if (path.jitterBuffer && nextFrameUs <= std::min({nextTickUs, arrivalUs, arrival2Us})) {
        NowUs() = nextFrameUs;
        speaker.Advance(NowUs());
        jb.TickEvents(NowMs());
        if (path.conference)
          jb2.TickEvents(NowMs());
        nextFrameUs += 20000;
        continue;
      }
      if (arrival2Us <= std::min(nextTickUs, arrivalUs)) {
        NowUs() = lastArrival2Us = arrival2Us;
        speaker.Advance(NowUs());
        const short silent[CQorAudioManager::kBlock] = {};
        const std::vector<unsigned char> packet =
            RtpPacket(7000u + uint32_t(sent2), 90000u + 160u * uint32_t(sent2), 0xC0FFEEu, silent,
                      CQorAudioManager::kBlock);
        jb2.NotifyRTPPacketAt(packet.data(), uint32_t(packet.size()), NowMs());
        ++sent2;
        nextPacket2();
        continue;
      }
      if (nextTickUs <= arrivalUs) {
        NowUs() = nextTickUs;
        speaker.Advance(NowUs());
        dev.PlayingTick(NowMs(), false);
        nextTickUs += 20000;
        continue;
      }
      NowUs() = arrivalUs;
      lastArrivalUs = arrivalUs;
      speaker.Advance(NowUs());
      short *block = new short[CQorAudioManager::kBlock];
      bool anySpeech = false;
      for (uint32_t k = 0; k < CQorAudioManager::kBlock; ++k) {
        bool isSpeech = false;
        block[k] = talker.Next(&isSpeech);
        speaker.Send(block[k], isSpeech);
        anySpeech = anySpeech || isSpeech;
      }
      if (path.silenceSuppressed && !anySpeech) {
        speaker.Unsent(CQorAudioManager::kBlock);
        delete[] block;
        ++unsent;
        spurtStart = true;
      } else if (path.jitterBuffer) {
        // A new source numbers and stamps its packets from bases of its own.
        const bool second = path.newSourceAtSec > 0 && double(sendUs - startUs) >= path.newSourceAtSec * 1e6;
        if (second && firstOfNew == 0) {
          firstOfNew = sent;
          unsent = 0;
        }
        const uint32_t k = uint32_t(sent - firstOfNew);
        // Sequence numbers go on past the blocks left unsent; timestamps skip them.
        const uint32_t seq = uint32_t(k - unsent);
        const std::vector<unsigned char> packet =
            RtpPacket((second ? 40000u : 1000u) + seq, (second ? 123456789u : 5000u) + 160u * k,
                      second ? 0x5EC0DD00u : 0x0F1257u, block, CQorAudioManager::kBlock,
                      path.silenceSuppressed && spurtStart);
        delete[] block;
        jb.NotifyRTPPacketAt(packet.data(), uint32_t(packet.size()), NowMs());
        spurtStart = false;
      } else {
        am->Play(1, block, CQorAudioManager::kBlock);
        spurtStart = false;
      }
      ++sent;
      nextPacket(&sendUs, &arrivalUs);
    }
    jb.ConnectionStop();
    if (path.conference)
      jb2.ConnectionStop();
    dev.m_bRunning = false;
    dev.CleanHeaders(true, true);
    am->m_tMain.m_hOut = nullptr;
    if (am->m_pFastThread != quietThread) {
      if (am->m_nFastTimer)
        VsGetCVsTimer()->CancelTimeout(am->m_nFastTimer);
      VsGetCVsTimer()->StopTimer(am->m_pFastThread);
    }
    quiet.StopTimer(quietThread);
    am->m_pFastThread = nullptr;
    am->m_nFastTimer = 0;
    am->m_nSlowTimer = 0;
  }
  QorWaveApi() = saved;
  QorSetPlaybackClock(nullptr);
  CurrentSpeaker() = nullptr;
  return result;
}

}  // namespace playout

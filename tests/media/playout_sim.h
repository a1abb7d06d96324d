// A long call's playout on an emulated clock: a sender whose clock runs a
// little fast or slow sends 20 ms blocks over a path with jitter and short
// stalls; the audio manager's playback path takes them (Play, the 20 ms
// tick) and writes to a speaker emulated on the same clock. Every sample
// sent carries its own index, so each block the speaker plays tells how long
// after its capture it was heard. An hour runs in a few seconds.
#pragma once

#include "settings/qorsettings.h"
#include "foundation/vstimer.h"
#include "media/audio/playbackclock.h"
#include "media/audio/waveapi.h"
#include "media/qoraudiomanager.h"

#include <algorithm>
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
  uint32_t idealMs = 250, panicMs = 150, increaseBelowMs = 90, shortenMs = 15000;  // built-in fill levels
  uint32_t seed = 1;
};

struct Minute {
  double minMs = 1e9, maxMs = 0, sumMs = 0;
  size_t blocks = 0;
  double MeanMs() const { return blocks ? sumMs / double(blocks) : 0; }
};

struct Result {
  std::vector<Minute> minutes;
  std::vector<Minute> seconds;  // the same second by second
  size_t fillerBlocks = 0;  // blocks played that were no received audio
  size_t insertedBlocks = 0;  // of those, played after the first received block
  double dryMs = 0;           // how long the speaker stood empty once it had started
  uint64_t lostSamples = 0; // sent, and neither played nor still queued at the end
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

// A sample's value tells its index among those sent (mod kWrap), so a block
// holding a run of consecutive values is received audio and its first value
// dates it; anything else is filler.
constexpr uint32_t kWrap = 30000;
inline short Tag(uint64_t index) { return short(1 + index % kWrap); }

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
  void Date(const short *p, uint64_t n, uint64_t playUs) {
    bool received = n > 0 && p[0] > 0;
    for (uint64_t k = 1; received && k < n; ++k)
      received = p[k] == short(1 + (uint64_t(p[0]) - 1 + k) % kWrap);
    if (!received) {
      ++result->fillerBlocks;
      if (playedSamples > 0)
        ++result->insertedBlocks;
      return;
    }
    // The newest index sent with this remainder.
    uint64_t r = uint64_t(p[0]) - 1, last = sentSamples - 1;
    uint64_t index = last - ((last % kWrap) + kWrap - r) % kWrap;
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
    playedSamples += n;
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

inline Result Run(const Path &path, double seconds) {
  Result result;
  Speaker speaker;
  speaker.result = &result;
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
  setting("settings:UseConcealment", 0);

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
    am->LoadSettings();
    am->Start(1);
    am->Focus(1);
    am->SetState(1, IQorSIPProtocol::eConnected);
    CQorAudioManager::CAudioDevice &dev = am->m_tMain;
    dev.m_bRunning = true;
    dev.m_hOut = reinterpret_cast<HWAVEOUT>(&speaker);
    dev.m_nLastPanicChange = NowMs();

    std::mt19937 rng(path.seed);
    std::uniform_real_distribution<double> jitter(0, path.jitterMs);
    const uint64_t startUs = NowUs(), endUs = startUs + uint64_t(seconds * 1e6);
    const double sendPeriodUs = 20000.0 / (1.0 + path.senderPpm * 1e-6);
    uint64_t nextTickUs = startUs, sent = 0, lastArrivalUs = 0, nextStallUs = 0;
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
      const bool calm = double(*sendUs - startUs) < path.calmSeconds * 1e6;
      double deeperMs = 0;
      const double sinceRise = double(*sendUs - startUs) / 1e6 - path.riseAtSec;
      if (path.riseMs > 0 && sinceRise >= 0)
        deeperMs = std::max(0.0, path.riseMs - path.shrinkMsPerSec * sinceRise);
      *arrivalUs = std::max<uint64_t>(
          *sendUs + 2000 + (calm ? 0 : uint64_t(lateMs * 1000)) + uint64_t(deeperMs * 1000), lastArrivalUs);
      *arrivalUs = std::max(*arrivalUs, stallUntilUs);
    };
    uint64_t sendUs = 0, arrivalUs = 0;
    nextPacket(&sendUs, &arrivalUs);
    while (NowUs() < endUs) {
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
      for (uint32_t k = 0; k < CQorAudioManager::kBlock; ++k)
        block[k] = Tag(sent * CQorAudioManager::kBlock + k);
      ++sent;
      speaker.sentSamples = sent * CQorAudioManager::kBlock;
      am->Play(1, block, CQorAudioManager::kBlock);
      nextPacket(&sendUs, &arrivalUs);
    }
    uint64_t waiting = speaker.playedSamples + am->FindLine(1)->QueuedSamples();
    result.lostSamples = speaker.sentSamples - std::min(speaker.sentSamples, waiting);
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
  }
  QorWaveApi() = saved;
  QorSetPlaybackClock(nullptr);
  CurrentSpeaker() = nullptr;
  return result;
}

}  // namespace playout

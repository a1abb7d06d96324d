// An hour of a call's received audio on an emulated clock (see playout_sim.h):
// how long after capture each block is heard, minute by minute, with the
// fill levels the program has built in. An exact sender clock keeps one delay
// all call long; a fast one must not let the delay creep up, a slow one must
// lose nothing, and stalls must not leave the delay raised for good.
#include "playout_sim.h"

#include "foundation/vsproxy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

std::string Trace(const playout::Result &r) {
  std::string s;
  for (size_t m = 0; m < r.minutes.size(); m += 5)
    s += std::to_string(m) + " min " + std::to_string(int(r.minutes[m].MeanMs())) + " ms; ";
  return s;
}

// Second s's mean delay, and the dips heard in it.
std::string Second(const playout::Result &r, size_t s) {
  const playout::Minute &m = r.seconds[s];
  return std::to_string(s) + " s " + std::to_string(int(m.MeanMs())) + " ms" +
         (m.dips ? " " + std::to_string(m.dips) + " dips" : "") + "; ";
}

}  // namespace

TEST(Playout, AnHourOfPacketsKeepsItsDelayWhateverTheSendersClock) {
  struct Case {
    const char *what;
    double ppm, stallEverySec, stallMs;
    double settleMinutes;  // from then on no minute strays from the settled delay
  } cases[] = {
      {"exact sender clock", 0, 0, 0, 1},
      {"sender 100 ppm fast", 100, 0, 0, 30},
      // 60 ms a minute, more than the panic level's own relief can take away.
      {"sender 1000 ppm fast", 1000, 0, 0, 10},
      {"sender 100 ppm slow", -100, 0, 0, 40},
      {"a 300 ms stall every 30 s", 0, 30, 300, 10},
      {"sender 100 ppm slow, a 300 ms stall every 30 s", -100, 30, 300, 10},
  };
  for (const Case &c : cases) {
    playout::Path path;  // built-in levels: ideal 250 ms, panic 150 ms
    path.senderPpm = c.ppm;
    path.jitterMs = 20;
    path.stallEverySec = c.stallEverySec;
    path.stallMs = c.stallMs;
    playout::Result r = playout::Run(path, 3600);
    SCOPED_TRACE(std::string(c.what) + ": " + Trace(r));
    ASSERT_GE(r.minutes.size(), 60u);
    // Heard no later than the ideal fill plus the block's own 20 ms and the jitter.
    const double ceiling = path.idealMs + 20 + path.jitterMs + 1;
    size_t settled = size_t(c.settleMinutes);
    double settledMs = r.minutes[settled].MeanMs();
    size_t stray = 60;  // the first minute off the settled delay, or above the ceiling
    for (size_t m = settled; m < 60 && stray == 60; ++m)
      if (r.minutes[m].MeanMs() > ceiling || std::abs(r.minutes[m].MeanMs() - settledMs) > 20)
        stray = m;
    EXPECT_EQ(stray, 60u) << "settled at " << settledMs << " ms, ceiling " << ceiling << " ms";
    if (c.ppm <= 0 && c.stallMs == 0) {
      EXPECT_EQ(r.lostSamples, 0u);
    }
    // What a fast sender sends beyond what is played (0.36 s in the hour at
    // 100 ppm) is all that goes.
    if (c.ppm > 0) {
      EXPECT_LE(r.lostSamples, uint64_t(8000 * 3600 * c.ppm / 1e6));
    }
  }
}

// The simulation's component is bound to no thread: from its start to its
// release nothing may be posted to it, or each call's teardown says it
// worked on a dead thread (the benchmark runs sixteen of them).
TEST(Playout, ASimulatedCallPostsNoWorkToTheUnboundComponent) {
  const uint32_t before = VsGetDroppedWorkCount();
  playout::Path path;
  playout::Result r = playout::Run(path, 2);
  EXPECT_FALSE(r.minutes.empty());
  EXPECT_EQ(VsGetDroppedWorkCount() - before, 0u);
}

// Packets that arrive while the speaker still holds plenty are played back to
// back, also when the path was calm at first so the speaker's fill settled
// with no room to spare: no filler between them, and so no delay added for
// good. A stall longer than the fill is a real underrun and filler covers
// it, so the speaker never stands empty.
TEST(Playout, FillerOnlyWhereTheSpeakerWouldRunDry) {
  struct Case {
    const char *what;
    double calmSeconds, jitterMs, stallEverySec, stallMs;
    bool stalls;
  } cases[] = {
      {"jitter up to 30 ms", 0, 30, 0, 0, false},
      {"jitter up to 30 ms after a calm start", 10, 30, 0, 0, false},
      {"jitter up to 60 ms after a calm start", 10, 60, 0, 0, false},
      {"a 500 ms stall every 10 s", 0, 20, 10, 500, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    playout::Path path;
    path.calmSeconds = c.calmSeconds;
    path.jitterMs = c.jitterMs;
    path.stallEverySec = c.stallEverySec;
    path.stallMs = c.stallMs;
    playout::Result r = playout::Run(path, 120);
    EXPECT_EQ(r.dryMs, 0) << r.insertedBlocks << " blocks of filler";
    if (c.stalls) {
      EXPECT_GT(r.insertedBlocks, 0u);
    } else {
      EXPECT_EQ(r.insertedBlocks, 0u);
      EXPECT_EQ(r.lostSamples, 0u);
    }
  }
}

// A stall that nearly empties the speaker is covered with filler, and a jitter
// buffer that grows under load delays every packet for a while; both are
// legitimate, but once the path is calm again the audio that then arrives
// faster than it plays must not stay in the speaker as extra delay: the
// delay goes back to where it had settled before.
TEST(Playout, DelayReturnsToItsSettledValueAfterLoad) {
  struct Case {
    const char *what;
    double stallEverySec, stallMs, riseAtSec, riseMs;
  } cases[] = {
      {"one 200 ms stall", 30, 200, 0, 0},
      {"one 120 ms stall", 30, 120, 0, 0},
      {"jitter buffer 80 ms deeper at once, shrinking 6 ms/s", 0, 0, 20, 80},
      {"jitter buffer 40 ms deeper at once, shrinking 6 ms/s", 0, 0, 20, 40},
  };
  for (const Case &c : cases) {
    playout::Path path;  // built-in levels
    path.stallEverySec = c.stallEverySec;
    path.stallMs = c.stallMs;
    path.riseAtSec = c.riseAtSec;
    path.riseMs = c.riseMs;
    playout::Result r = playout::Run(path, 59);  // one stall only
    ASSERT_GE(r.seconds.size(), 58u);
    std::string trace;
    for (size_t s = 0; s < r.seconds.size(); s += 3)
      trace += Second(r, s);
    SCOPED_TRACE(std::string(c.what) + ": " + trace);
    const double settled = r.MeanMs(5, 20), after = r.MeanMs(45, 58);
    EXPECT_NEAR(after, settled, 20.0);
    EXPECT_EQ(r.dryMs, 0);
  }
}

// On a calm path the speaker sits a little above where filler tops it up.
// A gap then brings filler, and its late audio comes in on top: once it has,
// the call's delay goes back to exactly where it was, and what is trimmed
// for that is never more than the filler put in.
TEST(Playout, AfterAGapOnACalmPathTheDelayReturnsToWhereItWas) {
  for (double stallMs : {80.0, 200.0, 280.0}) {
    playout::Path path;
    path.jitterMs = 2;
    path.stallEverySec = 30;
    path.stallMs = stallMs;
    playout::Result r = playout::Run(path, 59);  // one gap only
    ASSERT_GE(r.seconds.size(), 58u);
    std::string trace;
    for (size_t s = 25; s < 40; ++s)
      trace += Second(r, s);
    SCOPED_TRACE("a " + std::to_string(int(stallMs)) + " ms gap: " + trace + " cuts " + std::to_string(r.cuts) +
                 ", speech cuts " + std::to_string(r.speechCuts) + ", discarded " + std::to_string(r.lostSamples) +
                 ", speech " + std::to_string(r.lostSpeechSamples));
    EXPECT_NEAR(r.MeanMs(35, 58), r.MeanMs(5, 29), 5.0);
    EXPECT_GT(r.insertedBlocks, 0u);
    EXPECT_LE(r.lostSamples, r.insertedBlocks * CQorAudioManager::kBlock);
    EXPECT_EQ(r.dryMs, 0);
  }
}

// Where a voice goes on through the give-back after a gap, it is shortened a
// period at a time with a cross-fade where the two sides line up: a steady
// voiced tone plays on without a step in its waveform or a dip in its
// loudness, and still within 3 s of the gap's end the delay is
// back to where it was but for the little left for a pause (which a tone
// never brings), with no more audio gone than the filler put in.
TEST(Playout, AVoiceThatGoesOnIsShortenedWithoutAStep) {
  for (double stallMs : {120.0, 200.0, 280.0}) {
    for (double toneHz : {130.0, 230.0}) {
      playout::Path path;
      path.jitterMs = 2;
      path.stallEverySec = 30;
      path.stallMs = stallMs;
      path.toneHz = toneHz;
      playout::Result r = playout::Run(path, 40);  // one gap, at 30 s
      ASSERT_GE(r.seconds.size(), 39u);
      std::string trace;
      for (size_t s = 28; s < 39; ++s)
        trace += Second(r, s);
      SCOPED_TRACE("a " + std::to_string(int(stallMs)) + " ms gap in a " + std::to_string(int(toneHz)) +
                   " Hz tone: " + trace + std::to_string(r.cuts) + " cuts");
      EXPECT_EQ(r.steps, 0u);
      EXPECT_EQ(r.dips, 0u);
      EXPECT_GT(r.insertedBlocks, 0u);
      EXPECT_LE(r.lostSamples, r.insertedBlocks * CQorAudioManager::kBlock);
      const double before = r.MeanMs(5, 29);
      for (size_t s = 34; s < 39; ++s) {  // from 3 s after the gap's end on
        EXPECT_LE(r.seconds[s].MeanMs(), before + CQorAudioManager::kSpeechTrimAboveMs + 10) << "second " << s;
        EXPECT_GE(r.seconds[s].MeanMs(), before - 10) << "second " << s;
      }
    }
  }
}

// A conversation gives the playout pauses: the delay a stall leaves is given
// back in them, so over a call with a 300 ms stall every 30 s less speech
// is discarded than a fifth of the time the stalls took, and never more
// than the filler put in.
TEST(Playout, StallsAreGivenBackInPausesMoreThanInSpeech) {
  for (double jitterMs : {2.0, 20.0}) {
    playout::Path path;
    path.jitterMs = jitterMs;
    path.stallEverySec = 30;
    path.stallMs = 300;
    const double seconds = 600;
    playout::Result r = playout::Run(path, seconds);
    const double stallSeconds = std::floor(seconds / 30 - 1) * 0.3;
    SCOPED_TRACE("jitter " + std::to_string(int(jitterMs)) + " ms: " + std::to_string(r.lostSamples / 8) +
                 " ms discarded, " + std::to_string(r.lostSpeechSamples / 8) + " ms of it speech, in " +
                 std::to_string(r.cuts) + " cuts");
    EXPECT_LT(double(r.lostSpeechSamples) / 8000.0, stallSeconds / 5);
    EXPECT_LE(r.lostSpeechSamples, r.insertedBlocks * CQorAudioManager::kBlock);
    EXPECT_EQ(r.dryMs, 0);
  }
}

// A call's packets through the jitter buffer and the playback path. Load
// deepens the jitter buffer: a stall, or a busy spell in which this starved
// machine holds packets back and then reads them bunched. Once the path is
// calm again the depth it no longer needs is given back within seconds,
// through the playout's shortening: in pauses, or where a voice never
// pauses a pitch period at a time with a cross-fade, never as a step or a
// packet's worth of speech cut out. A new source whose first packets came
// late leaves no lasting step either, nor do the pauses of a sender that
// sends nothing in them (seconds without received audio have no delay).
TEST(Playout, AfterABusySpellTheJitterBufferGivesItsDepthBackWithinSeconds) {
  const double eventAt = 30, seconds = 55;
  for (const playout::LoadThenCalm &c : playout::LoadThenCalmCases()) {
    const playout::Path path = c.PathAt(eventAt);
    const double calmAt = c.CalmAt(eventAt);
    playout::Result r = playout::Run(path, seconds);
    ASSERT_GE(r.seconds.size(), size_t(seconds) - 1);
    std::string trace;
    for (size_t s = size_t(eventAt) - 2; s + 1 < size_t(seconds); ++s)
      trace += Second(r, s);
    SCOPED_TRACE(std::string(c.what) + ": " + trace);
    const double calm = r.MeanMs(5, size_t(eventAt));
    // From 10 s after the calm came back on, the second furthest from the
    // calm delay; from the calm on, steps and the largest cut in speech.
    double worst = calm;
    size_t steps = 0, dips = 0;
    uint64_t cut = 0;
    for (size_t s = size_t(std::ceil(calmAt)); s + 1 < size_t(seconds); ++s) {
      if (s >= size_t(std::ceil(calmAt)) + 10 && r.seconds[s].blocks > 0 &&
          std::fabs(r.seconds[s].MeanMs() - calm) > std::fabs(worst - calm))
        worst = r.seconds[s].MeanMs();
      steps += r.seconds[s].steps;
      dips += r.seconds[s].dips;
      cut = std::max(cut, r.seconds[s].maxSpeechCut);
    }
    EXPECT_NEAR(worst, calm, 40.0);
    EXPECT_EQ(steps, 0u);
    EXPECT_EQ(dips, 0u);
    // A new source loses its first packet (the old one's hold with it).
    if (!c.newSource) {
      EXPECT_LT(cut, CQorAudioManager::kBlock);
    }
  }
}

// Playout delay over a long call on an emulated clock: an hour of 20 ms
// packets from a sender whose clock is exact, 100 or 200 ppm fast or 100 ppm
// slow, with up to 20 ms of jitter, and again with a 300 ms stall every 30 s,
// through the
// audio manager's playback path to a speaker on the same emulated clock.
// Per ten minutes: the capture-to-speaker delay of the received audio (mean,
// min, max), and the change from the first minute to the last; what was
// discarded, and of it how much was speech (the sender talks in
// conversational talkspurts and pauses). Run for the built-in fill levels
// and for the levels the code passes as defaults. First, packets through the
// jitter buffer on the same clock: a stall, a busy spell of a machine starved
// of processors, a new source, then calm, with the delay before, at its
// highest, 5 and 10 s after the calm, and when it was back within 40 ms;
// then the same for a conference of two, whose mix is heard (the other side
// silent, so the mix is the first side's audio sample for sample).
// Usage: bench_playout [minutes, default 60]
#include "tests/media/playout_sim.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void LoadThenCalm(bool conference) {
  printf("%s through the jitter buffer, built-in levels, jitter up to 20 ms; load at 30 s, then calm: delay before -> "
         "highest -> 5 s / 10 s after the calm (goal: within 40 ms of before 10 s after the calm)\n",
         conference ? "a conference of two (the mix heard, the other side silent)" : "a call");
  const double eventAt = 30, seconds = 55;
  for (const playout::LoadThenCalm &c : playout::LoadThenCalmCases()) {
    playout::Path path = c.PathAt(eventAt);
    path.conference = conference;
    const double calmAt = c.CalmAt(eventAt);
    playout::Result r = playout::Run(path, seconds);
    if (r.seconds.size() < size_t(seconds))
      continue;
    const double before = r.MeanMs(5, size_t(eventAt));
    const size_t calm = size_t(std::ceil(calmAt)), last = size_t(seconds) - 1;
    double highest = 0;
    for (size_t s = size_t(eventAt); s < last; ++s)
      highest = std::max(highest, r.seconds[s].MeanMs());
    // From when on every second is within 40 ms of before (a second of a
    // pause, with no received audio, is no exception).
    size_t back = last;
    while (back > calm && (r.seconds[back - 1].blocks == 0 || std::fabs(r.seconds[back - 1].MeanMs() - before) <= 40))
      --back;
    size_t steps = 0, dips = 0;
    for (size_t s = calm; s < last; ++s) {
      steps += r.seconds[s].steps;
      dips += r.seconds[s].dips;
    }
    const double after10 = r.seconds[calm + 10].MeanMs();
    char backText[40];
    snprintf(backText, sizeof backText, back < last ? "%zu s after the calm" : "not in %zu s", back - calm);
    printf("  %s:\n    %.0f -> %.0f -> %.0f / %.0f ms (%+.0f), back within 40 ms %s: %s; "
           "audio discarded %.2f s (speech %.2f s) in %zu cuts (%zu in speech)%s%s\n",
           c.what, before, highest, r.seconds[calm + 5].MeanMs(), after10, after10 - before, backText,
           std::fabs(after10 - before) <= 40 ? "met" : "NOT met", double(r.lostSamples) / 8000.0,
           double(r.lostSpeechSamples) / 8000.0, r.cuts, r.speechCuts,
           c.toneHz > 0 ? (steps ? ", steps in the voice" : ", no step in the voice") : "",
           c.toneHz > 0 ? (dips ? ", dips in its loudness" : ", no dip in its loudness") : "");
  }
}

}  // namespace

int main(int argc, char **argv) {
  double minutes = argc > 1 ? std::max(1.0, atof(argv[1])) : 60;
  LoadThenCalm(false);
  LoadThenCalm(true);
  struct Levels {
    const char *name;
    uint32_t ideal, panic, increaseBelow, shorten;
  } levels[] = {{"built-in levels (ideal 250, panic 150, raise below 90, shorten after 15 s)", 250, 150, 90, 15000},
                {"code defaults (ideal 210, panic 180, raise below 30, shorten after 20 s)", 210, 180, 30, 20000}};
  for (const Levels &l : levels) {
   for (double stallMs : {0.0, 300.0}) {
    printf("%s; jitter up to 20 ms%s\n", l.name, stallMs > 0 ? ", a 300 ms stall every 30 s" : "");
    for (double ppm : {0.0, 100.0, -100.0, 200.0}) {
      playout::Path path;
      path.senderPpm = ppm;
      path.jitterMs = 20;
      path.stallEverySec = stallMs > 0 ? 30 : 0;
      path.stallMs = stallMs;
      path.idealMs = l.ideal;
      path.panicMs = l.panic;
      path.increaseBelowMs = l.increaseBelow;
      path.shortenMs = l.shorten;
      playout::Result r = playout::Run(path, minutes * 60);
      if (r.minutes.empty())
        continue;
      printf("  sender %+4.0f ppm:", ppm);
      for (size_t m = 0; m < r.minutes.size(); m += 10)
        printf(" [%zu min %.0f (%.0f-%.0f)]", m, r.minutes[m].MeanMs(), r.minutes[m].minMs, r.minutes[m].maxMs);
      double lo = 1e9, hi = 0;
      for (const playout::Minute &m : r.minutes) {
        lo = std::min(lo, m.minMs);
        hi = std::max(hi, m.maxMs);
      }
      const playout::Minute &first = r.minutes.front(), &last = r.minutes[r.minutes.size() > 1 ? r.minutes.size() - 2 : 0];
      printf("\n    whole call %.0f-%.0f ms; first minute %.0f ms, last full minute %.0f ms (%+.0f); "
             "filler blocks %zu, audio discarded %.2f s (speech %.2f s) in %zu cuts (%zu in speech)\n",
             lo, hi, first.MeanMs(), last.MeanMs(), last.MeanMs() - first.MeanMs(), r.fillerBlocks,
             double(r.lostSamples) / 8000.0, double(r.lostSpeechSamples) / 8000.0, r.cuts, r.speechCuts);
      if (stallMs > 0) {
        // Stalls begin every 30 s from the 30th second on.
        const double stallSeconds = std::floor(minutes * 2 - 1e-9) * stallMs / 1000;
        const double speech = double(r.lostSpeechSamples) / 8000.0;
        printf("    speech discarded %.2f s per hour against %.1f s of stalls (%.0f%%; goal below a fifth: %s)\n",
               speech * 60 / minutes, stallSeconds * 60 / minutes, stallSeconds > 0 ? 100 * speech / stallSeconds : 0,
               speech < stallSeconds / 5 ? "met" : "NOT met");
      }
    }
   }
  }
  return 0;
}

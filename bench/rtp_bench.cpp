// Late loss and added delay of the line's jitter buffer on seeded traces
// (20,000 packets of 20 ms; half-normal and exponential extra delay; 3 % loss,
// duplicates, a start at sequence 65000 and one change of sender), beside
// speexdsp's adaptive jitter buffer and a fixed-delay oracle at 60 and 120 ms.
// The goal on every trace: no more late loss than speexdsp and no more mean
// added delay.
#include "settings/qorsettings.h"
#include "rtp_trace.h"

#include <speex/speex_jitter.h>

#include <cstdio>
#include <vector>

namespace {

struct TResult {
  double latePercent;
  double meanDelay;
  double p95Delay;
};

TResult Ours(const rtp_trace::TTrace &trace, uint32_t packets) {
  rtp_trace::CReplay replay;
  replay.m_change = trace.changeAt;
  rtp_trace::TFigures f = replay.Run(trace, packets);
  const double arrived = double(packets - trace.dropped);
  return {100.0 * f.late / arrived, f.meanHold, double(f.p95Hold)};
}

// speexdsp: packets put as they arrive, one 20 ms frame taken every 20 ms.
TResult Speex(const rtp_trace::TTrace &trace, uint32_t packets) {
  JitterBuffer *jb = jitter_buffer_init(20);
  std::vector<uint64_t> arrival(packets, 0);
  std::vector<uint8_t> played(packets, 0);
  std::vector<uint64_t> delays;
  size_t next = 0;
  uint64_t clock = trace.arrivals.front().arrival;
  const uint64_t end = trace.arrivals.back().arrival + 1000;
  char buffer[64];
  for (; clock < end; clock += 20) {
    while (next < trace.arrivals.size() && trace.arrivals[next].arrival <= clock) {
      const rtp_trace::TPacket &p = trace.arrivals[next++];
      if (!p.duplicate)
        arrival[p.index] = p.arrival;
      char payload[4] = {char(p.index >> 24), char(p.index >> 16), char(p.index >> 8), char(p.index)};
      JitterBufferPacket in{};
      in.data = payload;
      in.len = 4;
      in.timestamp = p.index * 20;
      in.span = 20;
      in.sequence = static_cast<spx_uint16_t>(p.seq);
      jitter_buffer_put(jb, &in);
    }
    JitterBufferPacket out{};
    out.data = buffer;
    out.len = sizeof buffer;
    spx_int32_t offset = 0;
    if (jitter_buffer_get(jb, &out, 20, &offset) == JITTER_BUFFER_OK && out.len == 4) {
      const uint32_t index = (uint32_t(uint8_t(buffer[0])) << 24) | (uint32_t(uint8_t(buffer[1])) << 16) |
                             (uint32_t(uint8_t(buffer[2])) << 8) | uint8_t(buffer[3]);
      if (index < packets && !played[index]) {
        played[index] = 1;
        delays.push_back(clock - arrival[index]);
      }
    }
    jitter_buffer_tick(jb);
  }
  jitter_buffer_destroy(jb);
  uint32_t late = 0;
  for (uint32_t i = 0; i < packets; ++i)
    late += arrival[i] != 0 && !played[i];
  std::sort(delays.begin(), delays.end());
  double sum = 0;
  for (uint64_t d : delays)
    sum += double(d);
  const double arrived = double(packets - trace.dropped);
  return {100.0 * late / arrived, delays.empty() ? 0 : sum / delays.size(),
          delays.empty() ? 0 : double(delays[delays.size() * 95 / 100])};
}

// Plays packet i at its send time plus the base delay plus D: what a buffer
// that knew the trace in advance and held a fixed D would do.
TResult Oracle(const rtp_trace::TTrace &trace, uint32_t packets, uint64_t d) {
  uint32_t late = 0, arrived = 0;
  std::vector<uint64_t> delays;
  for (const rtp_trace::TPacket &p : trace.arrivals) {
    if (p.duplicate)
      continue;
    arrived += 1;
    const uint64_t deadline = p.sent + 5 + d;
    if (p.arrival > deadline)
      late += 1;
    else
      delays.push_back(deadline - p.arrival);
  }
  std::sort(delays.begin(), delays.end());
  double sum = 0;
  for (uint64_t x : delays)
    sum += double(x);
  (void)packets;
  return {100.0 * late / arrived, delays.empty() ? 0 : sum / delays.size(),
          delays.empty() ? 0 : double(delays[delays.size() * 95 / 100])};
}

}  // namespace

int main() {
  struct Case {
    const char *name;
    rtp_trace::TTraceSpec::EDelay delay;
    double ms;
  } cases[] = {
      {"half-normal s10", rtp_trace::TTraceSpec::eHalfNormal, 10},
      {"half-normal s20", rtp_trace::TTraceSpec::eHalfNormal, 20},
      {"half-normal s40", rtp_trace::TTraceSpec::eHalfNormal, 40},
      {"exponential m10", rtp_trace::TTraceSpec::eExponential, 10},
      {"exponential m20", rtp_trace::TTraceSpec::eExponential, 20},
      {"exponential m40", rtp_trace::TTraceSpec::eExponential, 40},
  };
  std::printf("starting depth (hold time) %u ms\n", QorGetIniDWORD("settings:HoldInJitterBufferInMilliseconds", 80));
  std::printf("late loss %% of arrived packets, and added delay (mean / p95 ms, arrival to playout)\n");
  std::printf("%-17s %-22s %-22s %-22s %-22s %s\n", "trace", "ours", "speexdsp", "fixed 60 ms",
              "fixed 120 ms", "ours vs speexdsp");
  bool allMet = true;
  for (const Case &c : cases) {
    rtp_trace::TTraceSpec spec;
    spec.delay = c.delay;
    spec.delayMs = c.ms;
    spec.packets = 20000;
    spec.loss = 0.03;
    spec.seed = 11;
    rtp_trace::TTrace trace = rtp_trace::MakeTrace(spec);
    const TResult r[4] = {Ours(trace, spec.packets), Speex(trace, spec.packets), Oracle(trace, spec.packets, 60),
                          Oracle(trace, spec.packets, 120)};
    std::printf("%-17s", c.name);
    for (const TResult &x : r)
      std::printf(" %5.2f%% %5.1f/%5.1f    ", x.latePercent, x.meanDelay, x.p95Delay);
    const bool met = r[0].latePercent <= r[1].latePercent && r[0].meanDelay <= r[1].meanDelay;
    allMet = allMet && met;
    std::printf(" late %.2f <= %.2f, delay %.1f <= %.1f: %s\n", r[0].latePercent, r[1].latePercent, r[0].meanDelay,
                r[1].meanDelay, met ? "met" : "MISSED");
  }
  std::printf("goal (late loss and mean added delay at most speexdsp's on every trace): %s\n",
              allMet ? "met" : "missed");
  return 0;
}

// The clock the playback path reads when received audio arrives. The system's
// tick unless replaced: a simulation of a long call runs an hour of packets
// in moments on a clock of its own.
#pragma once

#include <cstdint>

typedef uint64_t (*TQorPlaybackClock)();

// Null puts the system's tick back.
void QorSetPlaybackClock(TQorPlaybackClock clock);
uint64_t QorPlaybackNow();

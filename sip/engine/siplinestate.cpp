/*
 * Answers yes-or-no questions about line states and NAT modes, taken as plain integers, by fixed
 * numeric ranges that every caller shares.
 */
#include "sip/engine/siplinestate.h"

namespace {

// Both bounds are inclusive, so InRange(15, 15, 18) holds.
bool InRange(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

} // namespace

// State 14 falls outside, while 15 counts as both calling and connected.
bool QorIsCalling(ESIPConnectionState s) { return InRange(s, 8, 13) || s == 15; }
bool QorIsEstablished(ESIPConnectionState s) { return s == 16; }
bool QorIsConnected(ESIPConnectionState s) { return InRange(s, 15, 18); }
bool QorIsStartingRTP(ESIPConnectionState s) { return s == 3 || s == 6; }
bool QorShouldRTPBeRunning(ESIPConnectionState s) { return InRange(s, 4, 5) || InRange(s, 7, 18); }
bool QorIsUsingCorvixForSIPSignalling(ENATMode m) { return InRange(m, 8, 9); }
bool QorIsUsingCorvixForRTP(ENATMode m) { return m == 9; }

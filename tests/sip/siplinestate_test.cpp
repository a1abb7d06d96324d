// Line-state and NAT-mode predicates over every value and a few outside.
#include "sip/engine/siplinestate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row per predicate: the values (from -2 to 26) for which it holds.
struct TPredicate {
  const char *name;
  bool (*test)(ESIPConnectionState);
  const char *trueFor; // "x" at index value + 2
};

TEST(SipLineState, Predicates) {
  const TPredicate rows[] = {
      {"QorIsCalling", QorIsCalling, "..........xxxxxx.x..........."},
      {"QorIsEstablished", QorIsEstablished, "..................x.........."},
      {"QorIsConnected", QorIsConnected, ".................xxxx........"},
      {"QorIsStartingRTP", QorIsStartingRTP, ".....x..x...................."},
      {"QorShouldRTPBeRunning", QorShouldRTPBeRunning, "......xx.xxxxxxxxxxxx........"},
  };
  for (const TPredicate &row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    for (int v = -2; v <= 26; ++v)
      got += row.test(static_cast<ESIPConnectionState>(v)) ? 'x' : '.';
    EXPECT_EQ(row.trueFor, got);
  }
}

TEST(SipLineState, RelayPredicates) {
  std::string sip, rtp;
  for (int v = -1; v <= 15; ++v) {
    sip += QorIsUsingCorvixForSIPSignalling(static_cast<ENATMode>(v)) ? 'x' : '.';
    rtp += QorIsUsingCorvixForRTP(static_cast<ENATMode>(v)) ? 'x' : '.';
  }
  EXPECT_EQ(".........xx......", sip);
  EXPECT_EQ("..........x......", rtp);
}

} // namespace

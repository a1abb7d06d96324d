// The playlist client's session: handshake bytes, out-of-turn and hostile
// frames, disconnect reasons, silence, pings, the hour's wait, server order,
// and a session longer than the replay window.
#include "pellam_rig.h"

#include <chrono>

namespace pellam_test {
namespace {

class PellamSession : public PellamRig {};

TEST_F(PellamSession, HandshakeSendsVersionHelloReadyAndRequest) {
  Start();
  ASSERT_EQ(link.connects.size(), 1u);
  EXPECT_EQ(link.connects[0].second.GetPort(), 13840);
  client->OnConnection(Id());
  std::vector<SentFrame> f = link.Take();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].classId, 2u);
  EXPECT_EQ(f[0].number, 2u);
  const uint32_t release = QorGetReleaseNumber("1105d") & 0xFFFF;
  EXPECT_EQ(f[0].payload, (Bytes{1, 0, uint8_t(release >> 8), uint8_t(release)}));
  EXPECT_EQ(f[1].classId, 200u);
  EXPECT_EQ(f[1].number, 3u);
  Bytes hello = {0, 0, 0, 0, 0, 0};
  PutText(hello, "playlist.test");
  hello.insert(hello.end(), 28, 0);
  EXPECT_EQ(f[1].payload, hello);
  Send(2, {1, 0, 0, 0});
  f = link.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].classId, 201u);
  Send(301, Bytes(27, 0));
  f = link.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].classId, 400u);
  EXPECT_EQ(f[0].number, 5u);
  EXPECT_EQ(client->GetSessionState(), 3u);
}

// Each hostile or out-of-turn input ends the session with exactly one close,
// leaves nothing buffered, and starts the hour's wait; what follows in the
// same read is not handled.
TEST_F(PellamSession, HostileFramesCloseOnceAndStopParsing) {
  struct Row {
    const char *name;
    bool handshake;  // session ready first
    std::function<Bytes(PellamSession &)> bytes;
  };
  auto ping = [](PellamSession &t) { return t.Next(1); };
  const std::vector<Row> rows = {
      {"server Ready before Version", false, [&](PellamSession &t) {
         Bytes b = t.Next(301, Bytes(27, 0));
         Bytes p = ping(t);
         b.insert(b.end(), p.begin(), p.end());
         return b;
       }},
      {"Disconnect 200 and a Ping in one read", true, [&](PellamSession &t) {
         Bytes d;
         Put32(d, 200);
         PutText(d, "BYE");
         Bytes b = t.Next(101, d);
         Bytes p = ping(t);
         b.insert(b.end(), p.begin(), p.end());
         return b;
       }},
      {"play list before the session is ready", false, [&](PellamSession &t) { return t.Next(500, t.Begin()); }},
      {"the client's own Hello", true, [&](PellamSession &t) { return t.Next(200, Bytes(36, 0)); }},
      {"the client's own RequestVOXFileData", true, [&](PellamSession &t) { return t.Next(401, Bytes(40, 0)); }},
      {"an id outside the catalogue", true, [&](PellamSession &t) { return t.Next(999); }},
      {"a wrong format marker", true, [&](PellamSession &t) {
         Bytes b = t.Next(1);
         b[8] ^= 0xFF;
         return b;
       }},
      {"a repeated message number", true, [&](PellamSession &) {
         Bytes b = Frame(1, 50, {});
         Bytes again = Frame(1, 50, {});
         b.insert(b.end(), again.begin(), again.end());
         return b;
       }},
      {"a payload too short for its class", true, [&](PellamSession &t) { return t.Next(2, {1, 0}); }},
      {"a text count past the frame", true, [&](PellamSession &t) {
         Bytes d;
         Put32(d, 300);
         Put16(d, 500);
         return t.Next(101, d);
       }},
      {"a head larger than the receive buffer", true, [&](PellamSession &) {
         Bytes b;
         Put32(b, 1);
         Put32(b, 92160);
         return b;
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    Start();
    if (r.handshake)
      Up();
    else
      client->OnConnection(Id());
    link.Take();
    link.closes.clear();
    const uint32_t id = Id();
    Feed(r.bytes(*this));
    EXPECT_EQ(client->GetSessionState(), 0u);
    EXPECT_EQ(client->GetConnectionID(), 0u);
    EXPECT_EQ(client->GetReceiveBufferSize(), 0u);
    ASSERT_EQ(link.closes.size(), 1u);
    EXPECT_EQ(link.closes[0].first, id);
    EXPECT_EQ(client->GetReconnectStamp(), g_now);
    // Nothing is attempted before the hour has passed.
    Tick(CQorPellam::kReconnectMs);
    EXPECT_EQ(link.connects.size(), 1u);
    Tick(1900);
    EXPECT_EQ(link.connects.size(), 2u);
  }
}

// Bytes that cannot be buffered would break the framing for good: the
// session ends instead of waiting on a stream that can never parse.
TEST_F(PellamSession, ReceiveOverflowEndsTheSession) {
  Start();
  Up();
  Bytes head;
  Put32(head, 503);
  Put32(head, 92000);
  Feed(head);
  EXPECT_EQ(client->GetSessionState(), 3u);
  Bytes filler(60000, 0);
  Feed(filler);
  EXPECT_EQ(client->GetSessionState(), 3u);
  Feed(filler);
  EXPECT_EQ(client->GetSessionState(), 0u);
  EXPECT_EQ(link.closes.size(), 1u);
}

TEST_F(PellamSession, DisconnectReasonsAreShownWithTheirTexts) {
  struct Row {
    uint32_t reason;
    const char *phrase;
    const char *shown;  // null: nothing
  } rows[] = {
      {101, "again", nullptr},
      {200, "BYE", nullptr},
      {150, "bad login", "IQorSIPUI::NotifyAddDiagnosticInformation('Pellam login failure: bad login\r\n\r\n')"},
      {300, "gone", "IQorSIPUI::NotifyAddDiagnosticInformation('Pellam disconnect failure: gone\r\n\r\n')"},
      {99, "odd", "IQorSIPUI::NotifyAddDiagnosticInformation('Pellam disconnect failure: odd\r\n\r\n')"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.reason);
    TearDown();
    SetUp();
    Start();
    Up();
    Bytes d;
    Put32(d, r.reason);
    PutText(d, r.phrase);
    Send(101, d);
    std::vector<std::string> shown = calls.With("IQorSIPUI::NotifyAddDiagnosticInformation");
    if (r.shown) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0], r.shown);
    } else {
      EXPECT_TRUE(shown.empty());
    }
    EXPECT_EQ(client->GetSessionState(), 0u);
  }
}

// The top bit asks for a pause before the close; the client's thread must not
// block for it.
TEST_F(PellamSession, DelayedDisconnectClosesLaterWithoutBlocking) {
  Start();
  Up();
  Bytes d;
  Put32(d, 0x80000000u | 300);
  PutText(d, "wait");
  // The pause runs on the clock the test drives: a close before the clock
  // moved, or a Send that slept, would show below.
  Send(101, d);
  EXPECT_EQ(calls.With("IQorSIPUI::NotifyAddDiagnosticInformation").size(), 1u);
  EXPECT_TRUE(link.closes.empty());
  Send(1);  // read no more while waiting
  Tick(4999);
  EXPECT_TRUE(link.closes.empty());
  Tick(1);
  EXPECT_EQ(link.closes.size(), 1u);
  EXPECT_EQ(client->GetSessionState(), 0u);
}

TEST_F(PellamSession, PingsSilenceAndTheHourUseTheClock) {
  Start();
  Up();
  uint64_t upAt = g_now;
  // Pings at the first tick 30 s after the last send; data keeps the session up.
  std::vector<uint64_t> pings;
  while (g_now - upAt < 70000) {
    Tick(1900);
    Send(1);
    for (auto &f : link.Take())
      if (f.classId == 1)
        pings.push_back(g_now - upAt);
  }
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0], 30400u);  // 16 ticks
  EXPECT_EQ(pings[1], 60800u);
  // Silence: closed at the first tick more than 45 s after the last data.
  uint64_t lastData = g_now;
  while (client->GetSessionState() != 0 && g_now - lastData < 60000)
    Tick(1900);
  EXPECT_GT(g_now - lastData, 45000u);
  EXPECT_LE(g_now - lastData, 45000u + 1900u);
  EXPECT_EQ(link.closes.size(), 1u);
  std::vector<SentFrame> bye = Sent(101);
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(bye[0].payload, (Bytes{0, 0, 0, 0xC8, 0, 3, 'B', 'Y', 'E'}));
  uint64_t closedAt = g_now;
  while (link.connects.size() == 1 && g_now - closedAt < 2 * 3600000ull)
    Tick(1900);
  EXPECT_GT(g_now - closedAt, 3600000u);
  EXPECT_LE(g_now - closedAt, 3600000u + 1900u);
}

// The best server of the lookup is tried first, the next after the hour.
TEST_F(PellamSession, ServersAreTriedInTheOrderOfTheLookup) {
  servers = {CVsIPAddress("127.0.0.1", 1001), CVsIPAddress("127.0.0.2", 1002)};
  Start();
  ASSERT_EQ(link.connects.size(), 1u);
  EXPECT_EQ(link.connects[0].second.GetPort(), 1001);
  client->OnClose(Id());
  Tick(CQorPellam::kReconnectMs + 1);
  ASSERT_EQ(link.connects.size(), 2u);
  EXPECT_EQ(link.connects[1].second.GetPort(), 1002);
  client->OnClose(Id());
  Tick(CQorPellam::kReconnectMs + 1);
  ASSERT_EQ(link.connects.size(), 3u);
  EXPECT_EQ(link.connects[2].second.GetPort(), 1001);
}

TEST_F(PellamSession, SettingsDecideWhetherAndWhenToConnect) {
  QorSetIniString("pellam:UsePellam", "0", true);
  Start();
  EXPECT_TRUE(link.connects.empty());
  // Changing the host while disconnected connects at once.
  QorSetIniString("pellam:UsePellam", "1", true);
  client->NotifyReloadSettings();
  ASSERT_EQ(link.connects.size(), 1u);
  Up();
  // Changing it while connected ends the session and waits the hour.
  QorSetIniString("pellam:PellamHost", "other.test", true);
  client->NotifyReloadSettings();
  EXPECT_EQ(client->GetSessionState(), 0u);
  EXPECT_EQ(link.connects.size(), 1u);
  EXPECT_EQ(client->GetReconnectStamp(), g_now);
  // A reload without a change does nothing.
  client->NotifyReloadSettings();
  EXPECT_EQ(link.connects.size(), 1u);
}

// Frames arriving together and split over reads; a session much longer than
// the replay window; a repeated number far below it.
TEST_F(PellamSession, FramingAndTheReplayWindow) {
  Start();
  Up();
  Bytes two = Next(1);
  Bytes more = Next(1);
  two.insert(two.end(), more.begin(), more.end());
  Bytes split = Next(1);
  two.insert(two.end(), split.begin(), split.begin() + 11);
  Feed(two);
  Feed(Bytes(split.begin() + 11, split.end()));
  EXPECT_EQ(client->GetSessionState(), 3u);
  EXPECT_EQ(client->GetReceiveBufferSize(), 0u);
  for (int i = 0; i < 5000; ++i)
    Send(1);
  EXPECT_EQ(client->GetSessionState(), 3u);
  // A number far below the highest counts as seen.
  Feed(Frame(1, 10, {}));
  EXPECT_EQ(client->GetSessionState(), 0u);
  // The next connection starts its numbers afresh.
  Tick(CQorPellam::kReconnectMs + 1);
  Up();
  Feed(Frame(1, 40, {}));
  EXPECT_EQ(client->GetSessionState(), 3u);
}

// The tick sleeps while nothing is due: never without a session or a
// reconnect to wait for, every tick while a session is open or opening, and
// once more at the end of the hour after a close, when the reconnect is due.
TEST_F(PellamSession, TheTickIsDueOnlyWhileASessionIsOpenOrDue) {
  const uint64_t kNever = CVsSleepyTick::kNever;
  QorSetIniString("pellam:UsePellam", "0", true);
  Start();
  EXPECT_EQ(client->NextTickDue(g_now), kNever) << "not used";
  QorSetIniString("pellam:UsePellam", "1", true);
  client->NotifyReloadSettings();
  ASSERT_EQ(link.connects.size(), 1u);
  EXPECT_EQ(client->NextTickDue(g_now), g_now) << "connecting";
  Up();
  EXPECT_EQ(client->NextTickDue(g_now), g_now) << "up";
  client->OnClose(Id());
  const uint64_t closedAt = g_now;
  EXPECT_EQ(client->NextTickDue(g_now), closedAt + CQorPellam::kReconnectMs + 1) << "waiting for the hour";
  // Woken only then, the client connects again.
  Tick(CQorPellam::kReconnectMs + 1);
  EXPECT_EQ(link.connects.size(), 2u);
  EXPECT_EQ(client->NextTickDue(g_now), g_now);
}

}  // namespace
}  // namespace pellam_test

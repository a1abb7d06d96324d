// A playlist client driven on the test's thread: frames written by hand from
// the wire layout, a link that records what the client sends, an emulated
// clock and recording peers.
#pragma once

#include "settings/qorsettings.h"
#include "settings/qorsettingshelpers.h"
#include "interfaces/interfacecalls.h"
#include "playlist/qorpellam.h"
#include "settings/settings_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace pellam_test {

using Bytes = std::vector<uint8_t>;

// Big-endian: the most significant byte goes first, so 0x01020304 is pushed as 01 02 03 04.
inline void Put32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(uint8_t(v >> s));
}
// Only the low 16 bits of v are written, high byte first.
inline void Put16(Bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Reads four bytes big-endian; p must have at least four readable bytes.
inline uint32_t Get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Text is a 16-bit length and the raw bytes, with no terminator.
inline void PutText(Bytes &b, const std::string &s) {
  Put16(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// A blob is a 32-bit length and the raw bytes; an empty blob is just four zero bytes.
inline void PutBlob(Bytes &b, const Bytes &blob) {
  Put32(b, uint32_t(blob.size()));
  b.insert(b.end(), blob.begin(), blob.end());
}
// A GUID goes as its memory image in reverse.
inline void PutGuid(Bytes &b, const _GUID &g) {
  // Builds the little-endian memory image (Data1 low byte first, then Data2, Data3, Data4), then
  // pushes it from the end, so Data4[7] is sent first and Data1's top byte last.
  uint8_t m[16];
  for (int i = 0; i < 4; ++i)
    m[i] = uint8_t(g.Data1 >> (8 * i));
  m[4] = uint8_t(g.Data2);
  m[5] = uint8_t(g.Data2 >> 8);
  m[6] = uint8_t(g.Data3);
  m[7] = uint8_t(g.Data3 >> 8);
  memcpy(m + 8, g.Data4, 8);
  for (int i = 15; i >= 0; --i)
    b.push_back(m[i]);
}
// Data1 is 0x10000000 plus n, which the tests subtract again to get an entry's id back from a play
// list GUID.
inline _GUID MakeGuid(uint32_t n) {
  _GUID g{};
  g.Data1 = 0x10000000u + n;
  g.Data2 = 0x2222;
  g.Data3 = 0x3333;
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = uint8_t(0x40 + i + n);
  return g;
}
// The braced, hyphenated form used for cache file names and for GUIDs stored in the settings.
inline std::string GuidText(const _GUID &g) {
  char t[64];
  snprintf(t, sizeof t, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), unsigned(g.Data2),
           unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
  return t;
}

// A GUID as the recording peers write it.
inline std::string RecGuid(const _GUID &g) {
  // Unlike GuidText, there is no hyphen after Data4[1].
  char t[64];
  snprintf(t, sizeof t, "{%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), unsigned(g.Data2),
           unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
  return t;
}

// class id | N | marker | number | payload
inline Bytes Frame(uint32_t classId, uint32_t number, const Bytes &payload) {
  // N counts the marker and the number as well as the payload, so a 4-byte payload gives N 12 and
  // a 20-byte frame.
  Bytes b;
  Put32(b, classId);
  Put32(b, uint32_t(payload.size()) + 8);
  Put32(b, 0xDA1F7AD1u);
  Put32(b, number);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct Entry {
  explicit Entry(uint32_t i) : id(i) {}
  uint32_t id;
  uint32_t type = 1, format = 0, size = 1000, weight = 0;
  uint32_t begin = 1, during = 1, end = 1;
  std::string name = "clip", text, url;
  uint32_t display = 0, flags = 0;
};

inline Bytes EntryPayload(const Entry &e) {
  Bytes p;
  // A GUID made from id plus 1000 comes first, then the file GUID made from the id itself.
  PutGuid(p, MakeGuid(1000 + e.id));
  PutGuid(p, MakeGuid(e.id));
  PutText(p, e.name);
  // The seven numbers follow in this order, each as a big-endian word.
  for (uint32_t v : {e.type, e.format, e.size, e.weight, e.begin, e.during, e.end})
    Put32(p, v);
  PutText(p, e.text);
  PutText(p, e.url);
  Put32(p, e.display);
  Put32(p, e.flags);
  return p;
}

struct SentFrame {
  uint32_t classId, number;
  Bytes payload;
};

// Records what the client queues; can refuse once full.
class RecordingLink : public IQorPellamLink {
 public:
  uint32_t NewConnectionId() override { return ++lastId; }
  void Connect(uint32_t id, const CVsIPAddress &to, IVsConnectionSink *) override {
    connects.push_back({id, to});
  }
  void Close(uint32_t id, uint32_t linger) override { closes.push_back({id, linger}); }
  // A null buffer is reported as sent without recording anything; once the bytes held plus this
  // send would pass capacity, the send fails until Take removes frames.
  bool Send(uint32_t, const uint8_t *data, uint32_t length) override {
    if (!data)
      return true;
    if (sent.size() + length > capacity)
      return false;
    sent.insert(sent.end(), data, data + length);
    return true;
  }
  void Flush(uint32_t) override {}
  void Reset() override {}

  // Frames sent since the last call.
  std::vector<SentFrame> Take() {
    std::vector<SentFrame> out;
    size_t i = 0;
    // Parses whole frames from the front; a partial frame, or one with N below 8, stops parsing
    // and stays in sent for the next call.
    while (sent.size() - i >= 8) {
      uint32_t n = Get32(&sent[i + 4]);
      if (sent.size() - i < 8 + size_t(n) || n < 8)
        break;
      SentFrame f;
      f.classId = Get32(&sent[i]);
      EXPECT_EQ(Get32(&sent[i + 8]), 0xDA1F7AD1u);
      f.number = Get32(&sent[i + 12]);
      // The payload starts after the 16-byte header and ends at i + 8 + N.
      f.payload.assign(sent.begin() + long(i + 16), sent.begin() + long(i + 8 + n));
      out.push_back(f);
      i += 8 + n;
    }
    sent.erase(sent.begin(), sent.begin() + long(i));
    return out;
  }

  uint32_t lastId = 0;
  size_t capacity = SIZE_MAX;
  Bytes sent;
  std::vector<std::pair<uint32_t, CVsIPAddress>> connects;
  std::vector<std::pair<uint32_t, uint32_t>> closes;
};

class Calls : public fenwa_test::CallSink {
 public:
  // Record and With take the same mutex, so reading the list never overlaps a push.
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(lock);
    all.push_back(std::move(call));
  }
  std::vector<std::string> With(const std::string &prefix) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const auto &c : all)
      if (c.compare(0, prefix.size(), prefix) == 0)
        out.push_back(c);
    return out;
  }
  std::mutex lock;
  std::vector<std::string> all;
};

// The one clock every client in a test reads; SetUp resets it and Tick advances it.
inline uint64_t g_now = 1000000;
inline uint64_t FakeClock() { return g_now; }

class PellamRig : public SettingsTest {
 public:
  // The settings fixture is set up before the ini values are written, and those before the client
  // is created; with timers off, time moves only through Tick.
  void SetUp() override {
    SettingsTest::SetUp();
    g_now = 1000000;
    link = RecordingLink();
    calls.all.clear();
    number = 1;
    QorSetIniString("pellam:PellamHost", "playlist.test", true);
    QorSetIniString("pellam:UsePellam", "1", true);
    QorSetIniString("settings:Bandwidth", "20", true);
    client = new CQorPellam();
    client->SetLink(&link);
    client->SetClock(FakeClock);
    // The resolver always hands back the servers list, and the free space query reports freeBytes
    // and returns freeKnown, so a test can set both before Start.
    client->SetResolver([this](const char *, std::vector<CVsIPAddress> &out) { out = servers; });
    client->SetFreeSpaceQuery([this](const char *, uint64_t &free) {
      free = freeBytes;
      return freeKnown;
    });
    client->SetPeers(&audio, &ui);
    client->SetUseTimers(false);
  }
  void TearDown() override {
    if (client) {
      // Tests that run several rows call TearDown and then SetUp, which replaces client with a new
      // object.
      client->Done(IVsLifeTime::ELifeTimePhases(5));
      client->Unreference();
    }
    SettingsTest::TearDown();
  }
  void Start() {
    // Init phase 1 must run before phase 2; Up needs both, since it asserts a connection id
    // exists.
    client->Init(IVsLifeTime::ELifeTimePhases(1));
    client->Init(IVsLifeTime::ELifeTimePhases(2));
  }
  uint32_t Id() const { return client->GetConnectionID(); }
  void Feed(const Bytes &b) {
    // At least one byte is allocated so that an empty feed still passes a non-null buffer.
    uint8_t *copy = new uint8_t[b.size() ? b.size() : 1];
    if (!b.empty())
      memcpy(copy, b.data(), b.size());
    client->OnDataArrived(Id(), copy, uint32_t(b.size()));
  }
  // number is increased before framing, so after Up resets it to 1 the first frame is numbered 2.
  Bytes Next(uint32_t classId, const Bytes &payload = {}) { return Frame(classId, ++number, payload); }
  void Send(uint32_t classId, const Bytes &payload = {}) { Feed(Next(classId, payload)); }
  // Connection up, handshake done, play list requested.
  void Up() {
    ASSERT_NE(Id(), 0u);
    number = 1;
    client->OnConnection(Id());
    Bytes version = {1, 0, 0, 0};
    Send(2, version);
    Send(301, Bytes(27, 0));
    ASSERT_EQ(client->GetSessionState(), 3u);
    link.Take();
  }
  void Tick(uint64_t ms) {
    g_now += ms;
    // Each tick fires timer 1 once, however many milliseconds it adds.
    client->NotifyTimeEvent(1, IVsTimerSink::eTimeoutFired);
  }
  Bytes Begin(uint32_t beginEvery = 3, uint32_t endEvery = 4, uint32_t after = 30, uint32_t every = 60) {
    Bytes p;
    // A leading zero word, then the four numbers; the defaults give the order 0, 3, 4, 30, 60.
    for (uint32_t v : {0u, beginEvery, endEvery, after, every})
      Put32(p, v);
    return p;
  }
  void List(const std::vector<Entry> &entries) {
    // A play list is class 500, one class 501 frame for each entry, then class 502 to end it.
    Send(500, Begin());
    for (const Entry &e : entries)
      Send(501, EntryPayload(e));
    Send(502);
  }
  Bytes Chunk(const Bytes &requestId, uint32_t status, const Bytes &data) {
    // With a 16-byte request id and an empty blob this gives the 24-byte payload the catalogue
    // lists for class 503.
    Bytes p(requestId);
    Put32(p, status);
    PutBlob(p, data);
    return p;
  }
  std::vector<SentFrame> Sent(uint32_t classId) {
    std::vector<SentFrame> out;
    // Consumes every recorded frame; frames of other classes are dropped, not kept for a later
    // call.
    for (auto &f : link.Take())
      if (f.classId == classId)
        out.push_back(f);
    return out;
  }
  std::string CacheDir() { return std::string(QorGetVoxCachePath().SafeGetStr()); }
  static std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  RecordingLink link;
  Calls calls;
  fenwa_test::CRecorderIQorAudioManager audio{&calls};
  fenwa_test::CRecorderIQorSIPUI ui{&calls};
  CQorPellam *client = nullptr;
  std::vector<CVsIPAddress> servers{CVsIPAddress("127.0.0.1", 13840)};
  // One tebibyte by default, so free space never stops a download unless a test lowers it.
  uint64_t freeBytes = 1ull << 40;
  bool freeKnown = true;
  uint32_t number = 1;
};

}  // namespace pellam_test

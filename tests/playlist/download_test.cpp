// The play list's order, the chunked download with its pacing and odd
// chunks, decoding to the cache file, free space, the cache folder's files,
// and clips that never decode.
#include "pellam_rig.h"

#include "foundation/vsfile.h"

#include <gsm.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <set>

namespace pellam_test {
namespace {

// The classic u-law expansion, written from the companding law.
int16_t UlawReference(uint8_t u) {
  u = uint8_t(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return int16_t((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

std::string Pcm(const std::vector<int16_t> &s) {
  std::string out;
  for (int16_t v : s) {
    out += char(uint16_t(v) & 0xFF);
    out += char(uint16_t(v) >> 8);
  }
  return out;
}

Bytes UlawClip(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = uint8_t((i * 7 + i / 160) & 0xFF);
  return b;
}

// GSM frames of a tone, made and decoded with libgsm.
Bytes GsmClip(int frames) {
  gsm g = gsm_create();
  Bytes out;
  for (int f = 0; f < frames; ++f) {
    gsm_signal pcm[160];
    for (int i = 0; i < 160; ++i)
      pcm[i] = gsm_signal(8000 * std::sin((f * 160 + i) * 0.07));
    gsm_frame frame;
    gsm_encode(g, pcm, frame);
    out.insert(out.end(), frame, frame + 33);
  }
  gsm_destroy(g);
  return out;
}

std::string GsmReference(const Bytes &clip) {
  gsm g = gsm_create();
  std::vector<int16_t> all;
  for (size_t i = 0; i + 33 <= clip.size(); i += 33) {
    gsm_signal pcm[160];
    gsm_decode(g, const_cast<gsm_byte *>(&clip[i]), pcm);
    all.insert(all.end(), pcm, pcm + 160);
  }
  gsm_destroy(g);
  return Pcm(all);
}

class PellamDownload : public PellamRig {
 protected:
  struct Request {
    Bytes id;
    Bytes file;
    uint32_t offset, count;
  };
  std::vector<Request> Requests() {
    std::vector<Request> out;
    for (const SentFrame &f : Sent(401)) {
      EXPECT_EQ(f.payload.size(), 40u);
      out.push_back({Bytes(f.payload.begin(), f.payload.begin() + 16), Bytes(f.payload.begin() + 16, f.payload.begin() + 32),
                     Get32(&f.payload[32]), Get32(&f.payload[36])});
    }
    return out;
  }
  // Serves every request from the clip until nothing more is asked.
  int Serve(const Bytes &clip, int rounds = 100) {
    int served = 0;
    for (int i = 0; i < rounds; ++i) {
      std::vector<Request> r = Requests();
      if (r.empty())
        break;
      EXPECT_EQ(r.size(), 1u);
      uint32_t end = std::min<uint32_t>(uint32_t(clip.size()), r[0].offset + r[0].count);
      Send(503, Chunk(r[0].id, 0, Bytes(clip.begin() + r[0].offset, clip.begin() + end)));
      ++served;
    }
    return served;
  }
  Bytes FileId(uint32_t id) {
    Bytes b;
    PutGuid(b, MakeGuid(id));
    return b;
  }
  std::string VoxPath(uint32_t id) { return CacheDir() + "/" + GuidText(MakeGuid(id)) + ".vox"; }
};

TEST_F(PellamDownload, PlayListOrderFollowsTypeWeightAndPlaysLeft) {
  struct Row {
    const char *name;
    std::vector<Entry> entries;
    std::vector<uint32_t> order;
  };
  Entry e1{1}, e2{2}, e3{3}, e4{4}, e5{5}, e6{6}, e7{7};
  e1.type = 2;
  e2.type = 1;
  e3.type = 3;
  e4.type = 7;            // unknown type
  e5.format = 5;          // unknown format
  e6.size = 0;            // dropped
  Entry w5{10}, w9{11};
  w5.weight = 5;
  w9.weight = 9;
  Entry t1{20}, t2{21}, t3{22};
  t1.begin = 0;           // no plays at begin
  t2.begin = 1;
  t3.begin = 0;
  Entry gsm{30};
  gsm.format = 3;         // excluded by the bandwidth setting
  Entry dupA{40}, dupB{40};
  dupA.weight = 1;
  dupB.weight = 2;
  dupB.name = "second";
  Entry other{41};
  other.weight = 1;
  const std::vector<Row> rows = {
      {"types 3, 1, 2; unknown type and format ignored; size 0 dropped",
       {e1, e2, e3, e4, e5, e6, e7},
       {3, 2, 7, 1}},
      {"heavier first whatever came first", {w5, w9}, {11, 10}},
      {"equal weights: before the first without plays where the new one has",
       {t1, t2, t3},
       {21, 20, 22}},
      {"GSM with a bandwidth", {gsm, e2}, {2}},
      {"the same file id twice: the later one", {dupA, other, dupB}, {40, 41}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    Start();
    Up();
    List(r.entries);
    std::vector<uint32_t> got;
    for (auto *e : client->GetPlayList())
      got.push_back(e->tFileID.Data1 - 0x10000000u);
    EXPECT_EQ(got, r.order);
    std::vector<Request> req = Requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].file, FileId(r.order[0]));
    EXPECT_EQ(req[0].offset, 0u);
  }
}

// Idle: 50000-byte requests back to back; the file is the decoded clip;
// the clip is announced after the timing values; the last chunk and a Ping
// arrive in one read, and the session then ends once.
TEST_F(PellamDownload, UlawClipDownloadsIntoTheCache) {
  Start();
  Up();
  Entry e{1};
  e.size = 100000;
  e.type = 2;
  e.name = "Bells";
  List({e});
  Bytes clip = UlawClip(100000);
  std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 50000u);
  Send(503, Chunk(r[0].id, 0, Bytes(clip.begin(), clip.begin() + 50000)));
  r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].offset, 50000u);
  EXPECT_EQ(r[0].count, 50000u);
  Bytes last = Next(503, Chunk(r[0].id, 0, Bytes(clip.begin() + 50000, clip.end())));
  Bytes ping = Next(1);
  last.insert(last.end(), ping.begin(), ping.end());
  Feed(last);
  std::vector<int16_t> expect;
  for (uint8_t b : clip)
    expect.push_back(UlawReference(b));
  EXPECT_EQ(ReadFile(VoxPath(1)), Pcm(expect));
  struct stat st;
  EXPECT_NE(stat((CacheDir() + "/" + GuidText(MakeGuid(1)) + ".voxtmp").c_str(), &st), 0);
  std::vector<std::string> order;
  for (const auto &c : calls.all)
    order.push_back(c.substr(0, c.find('(')));
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "IQorAudioManager::NotifyVoxSettings");
  EXPECT_EQ(calls.all[0], "IQorAudioManager::NotifyVoxSettings(3,4,30,60)");
  EXPECT_EQ(calls.all[1], "IQorAudioManager::NotifyAudioVoxAvailable(" + RecGuid(MakeGuid(1)) + ",2,0,1,1,1,'" +
                              VoxPath(1) + "')");
  EXPECT_EQ(calls.all[2], "IQorSIPUI::NotifyRingTone(" + RecGuid(MakeGuid(1)) + ",'Bells')");
  // Everything is complete: the session ends and the hour's wait begins.
  EXPECT_EQ(client->GetSessionState(), 0u);
  EXPECT_EQ(link.closes.size(), 1u);
  EXPECT_EQ(client->GetReceiveBufferSize(), 0u);
  EXPECT_EQ(client->GetReconnectStamp(), g_now);
}

TEST_F(PellamDownload, LinesInUsePaceTheRequests) {
  Start();
  Up();
  client->NotifyLinesActive(1);
  Entry u{1};
  u.size = 1000;
  Entry g{2};
  g.size = 3300;
  g.format = 3;
  List({u});
  Bytes clip = UlawClip(1000);
  std::vector<uint64_t> at;
  for (int tick = 0; tick < 20 && at.size() < 3; ++tick) {
    for (const Request &r : Requests()) {
      EXPECT_EQ(r.count, std::min<uint32_t>(400u, 1000u - r.offset));
      at.push_back(g_now);
      Send(503, Chunk(r.id, 0, Bytes(clip.begin() + r.offset, clip.begin() + r.offset + r.count)));
    }
    Tick(1900);
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], 3800u);
  EXPECT_EQ(at[2] - at[1], 3800u);
  // GSM clips go in 200-byte pieces.
  QorSetIniString("settings:Bandwidth", "0", true);
  Tick(CQorPellam::kReconnectMs + 1);
  Up();
  List({g});
  std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 200u);
}

// Chunks that are short, long, past the size, failed, for another request
// or empty.
TEST_F(PellamDownload, OddChunksAreTakenOrAskedAgain) {
  struct Row {
    const char *name;
    uint32_t status;
    uint32_t length;  // bytes sent from the offset
    bool otherId;
    bool taken;
  } rows[] = {
      {"exact", 0, 50000, false, true},
      {"short", 0, 1234, false, true},
      {"longer than asked, inside the clip", 0, 60000, false, true},
      {"past the size", 0, 70001, false, false},
      {"non-zero status", 2, 50000, false, false},
      {"no bytes", 0, 0, false, false},
      {"another request id", 0, 50000, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    Start();
    Up();
    Entry e{1};
    e.size = 70000;
    List({e});
    Bytes clip = UlawClip(70001);
    std::vector<Request> r = Requests();
    ASSERT_EQ(r.size(), 1u);
    Bytes id = r[0].id;
    if (row.otherId)
      id[0] ^= 1;
    Send(503, Chunk(id, row.status, Bytes(clip.begin(), clip.begin() + row.length)));
    r = Requests();
    if (row.otherId) {
      // Still waiting for the real answer, also at the next tick.
      EXPECT_TRUE(r.empty());
      Tick(1900);
      EXPECT_TRUE(Requests().empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].offset, row.taken ? row.length : 0u);
    EXPECT_EQ(r[0].count, std::min<uint32_t>(50000u, 70000u - r[0].offset));
  }
}

TEST_F(PellamDownload, GsmClipsDecodeWholeFramesOnly) {
  QorSetIniString("settings:Bandwidth", "0", true);
  struct Row {
    uint32_t size;
    size_t fileBytes;
  } rows[] = {{330, 3200}, {335, 3200}, {33 * 400 + 20, 400 * 320}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.size);
    TearDown();
    SetUp();
    QorSetIniString("settings:Bandwidth", "0", true);
    Start();
    Up();
    Entry e{1};
    e.format = 3;
    e.size = row.size;
    List({e});
    Bytes clip = GsmClip(int(row.size / 33) + 1);
    clip.resize(row.size);
    Serve(clip);
    std::string file = ReadFile(VoxPath(1));
    EXPECT_EQ(file.size(), row.fileBytes);
    EXPECT_EQ(file, GsmReference(clip));
  }
}

// A clip whose frames never decode is given up after a few tries, and the
// clips behind it still come.
TEST_F(PellamDownload, AClipThatNeverDecodesIsGivenUp) {
  QorSetIniString("settings:Bandwidth", "0", true);
  Start();
  Up();
  Entry bad{1}, good{2};
  bad.format = good.format = 3;
  bad.size = good.size = 330;
  bad.weight = 9;
  List({bad, good});
  Bytes zeros(330, 0);  // no frame signature
  Bytes clip = GsmClip(10);
  int badRequests = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<Request> r = Requests();
    if (r.empty())
      Tick(1900);
    for (const Request &q : r) {
      bool isBad = q.file == FileId(1);
      badRequests += isBad;
      const Bytes &src = isBad ? zeros : clip;
      Send(503, Chunk(q.id, 0, Bytes(src.begin() + q.offset, src.begin() + q.offset + q.count)));
    }
  }
  EXPECT_EQ(badRequests, int(CQorPellam::kFailuresBeforeGivingUp));
  EXPECT_EQ(ReadFile(VoxPath(2)), GsmReference(clip));
  struct stat st;
  EXPECT_NE(stat(VoxPath(1).c_str(), &st), 0);
  EXPECT_NE(stat((CacheDir() + "/" + GuidText(MakeGuid(1)) + ".voxtmp").c_str(), &st), 0);
}

TEST_F(PellamDownload, FreeSpaceDecidesWhetherToStart) {
  struct Row {
    const char *name;
    bool known;
    uint64_t free;
    bool requested;
  } rows[] = {
      {"plenty", true, 30000, true},
      {"below 30 times the size", true, 29999, false},
      {"the query failed", false, 0, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    freeKnown = row.known;
    freeBytes = row.free;
    Start();
    Up();
    Entry e{1};
    e.size = 1000;
    List({e});
    for (int i = 0; i < 20; ++i) {
      Tick(1900);
      Send(1);
    }
    std::vector<SentFrame> f = link.Take();
    size_t requests = 0, pings = 0;
    for (auto &x : f) {
      requests += x.classId == 401;
      pings += x.classId == 1;
    }
    EXPECT_EQ(requests > 0, row.requested);
    EXPECT_EQ(client->GetSessionState(), 3u);
    if (!row.requested) {
      EXPECT_EQ(pings, 1u);
    }
    // The cache folder is made when a download would start.
    struct stat st;
    EXPECT_EQ(stat(CacheDir().c_str(), &st), 0);
  }
}

// Files already in the cache: found and announced without a download, the
// chosen ring tone announced at start, files nobody names deleted at the
// end of a play list but not at a settings reload.
TEST_F(PellamDownload, CachedFilesAreFoundKeptAndRemoved) {
  VsCreateDirectory(QorGetVoxCachePath());
  auto write = [&](const std::string &name) { std::ofstream(CacheDir() + "/" + name) << "pcm"; };
  write(GuidText(MakeGuid(1)) + ".vox");   // named by the play list
  write(GuidText(MakeGuid(2)) + ".vox");   // the ring tone
  write(GuidText(MakeGuid(3)) + ".vox");   // stale
  write(GuidText(MakeGuid(4)) + ".voxtmp");
  write("notes.txt");
  QorSetIniString("pellam:RingTone", GuidText(MakeGuid(2)).c_str(), true);
  Start();
  std::vector<std::string> tones = calls.With("IQorSIPUI::NotifyRingTone");
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_EQ(tones[0], "IQorSIPUI::NotifyRingTone(" + RecGuid(MakeGuid(2)) + ",'(unknown)')");
  struct stat st;
  EXPECT_EQ(stat(VoxPath(3).c_str(), &st), 0);
  Up();
  Entry e{1};
  List({e});
  EXPECT_TRUE(Requests().empty());
  std::vector<std::string> avail = calls.With("IQorAudioManager::NotifyAudioVoxAvailable(" + RecGuid(MakeGuid(1)));
  ASSERT_EQ(avail.size(), 1u);
  EXPECT_NE(stat(VoxPath(3).c_str(), &st), 0);
  EXPECT_NE(stat((CacheDir() + "/" + GuidText(MakeGuid(4)) + ".voxtmp").c_str(), &st), 0);
  EXPECT_EQ(stat(VoxPath(1).c_str(), &st), 0);
  EXPECT_EQ(stat(VoxPath(2).c_str(), &st), 0);
  EXPECT_EQ(stat((CacheDir() + "/notes.txt").c_str(), &st), 0);
  // Every clip cached: the session ends at once.
  EXPECT_EQ(client->GetSessionState(), 0u);
}

// A session lost in the middle of a download: the next session's play list
// starts the clip again and the file comes out whole.
TEST_F(PellamDownload, ABrokenDownloadStartsOverInTheNextSession) {
  Start();
  Up();
  Entry e{1};
  e.size = 120000;
  List({e});
  Bytes clip = UlawClip(120000);
  std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  Send(503, Chunk(r[0].id, 0, Bytes(clip.begin(), clip.begin() + 50000)));
  client->OnClose(Id());
  EXPECT_EQ(client->GetSessionState(), 0u);
  link.Take();
  Tick(CQorPellam::kReconnectMs + 1);
  Up();
  List({e});
  r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].offset, 0u);
  Send(503, Chunk(r[0].id, 0, Bytes(clip.begin(), clip.begin() + 50000)));
  Serve(clip);
  std::vector<int16_t> expect;
  for (uint8_t b : clip)
    expect.push_back(UlawReference(b));
  EXPECT_EQ(ReadFile(VoxPath(1)), Pcm(expect));
}

// A clip whose chunks the server keeps refusing is given up after a few
// tries, and the clip behind it is fetched.
TEST_F(PellamDownload, RefusedChunksAreNotAskedForEver) {
  Start();
  Up();
  Entry refused{1}, good{2};
  refused.weight = 9;
  List({refused, good});
  Bytes clip = UlawClip(1000);
  int refusedRequests = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<Request> r = Requests();
    if (r.empty())
      Tick(1900);
    for (const Request &q : r) {
      if (q.file == FileId(1)) {
        ++refusedRequests;
        Send(503, Chunk(q.id, 2, {}));
      } else {
        Send(503, Chunk(q.id, 0, Bytes(clip.begin() + q.offset, clip.begin() + q.offset + q.count)));
      }
    }
  }
  EXPECT_EQ(refusedRequests, int(CQorPellam::kFailuresBeforeGivingUp));
  struct stat st;
  EXPECT_EQ(stat(VoxPath(2).c_str(), &st), 0);
  EXPECT_NE(stat(VoxPath(1).c_str(), &st), 0);
}

// A long play list is cut at its bound; what is kept is the list's start.
TEST_F(PellamDownload, ALongPlayListIsCutAtItsBound) {
  Start();
  Up();
  Send(500, Begin());
  for (uint32_t id = 1; id <= 20000; ++id)
    Send(501, EntryPayload(Entry{id}));
  Send(502);
  const auto &list = client->GetPlayList();
  ASSERT_EQ(list.size(), CQorPellam::kMaxPlayListEntries);
  EXPECT_TRUE(list.front()->tFileID == MakeGuid(1));
  EXPECT_EQ(client->GetSessionState(), 3u);
}

// The cache holds at most its limit of finished clips: the oldest go to make
// room for the next download, and a clip larger than the whole cache is not
// fetched at all.
TEST_F(PellamDownload, TheCacheKeepsItsLimitOldestFirst) {
  Start();
  client->SetCacheLimit(6000);  // three clips of 1000 u-law bytes, 2000 in the cache
  Up();
  std::vector<Entry> entries;
  for (uint32_t id = 1; id <= 5; ++id) {
    entries.push_back(Entry{id});
    entries.back().weight = 10 - id;  // fetched in the order of their ids
  }
  entries.push_back(Entry{6});
  entries.back().size = 4000;  // 8000 in the cache
  List(entries);
  Bytes clip = UlawClip(4000);
  std::set<uint32_t> aged;
  struct stat st;
  for (int round = 0; round < 50; ++round) {
    std::vector<Request> r = Requests();
    if (r.empty())
      break;
    uint32_t end = std::min<uint32_t>(r[0].offset + r[0].count, r[0].file == FileId(6) ? 4000u : 1000u);
    Send(503, Chunk(r[0].id, 0, Bytes(clip.begin() + r[0].offset, clip.begin() + end)));
    // Each finished clip is a minute older than the next one.
    for (uint32_t id = 1; id <= 6; ++id)
      if (!aged.count(id) && stat(VoxPath(id).c_str(), &st) == 0) {
        aged.insert(id);
        struct timespec times[2] = {{1000000 + time_t(id) * 60, 0}, {1000000 + time_t(id) * 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, VoxPath(id).c_str(), times, 0), 0);
      }
  }
  uint64_t total = 0;
  for (uint32_t id = 1; id <= 6; ++id) {
    bool kept = stat(VoxPath(id).c_str(), &st) == 0;
    EXPECT_EQ(kept, id >= 3 && id <= 5) << "clip " << id;
    total += kept ? uint64_t(st.st_size) : 0;
  }
  EXPECT_LE(total, 6000u);
  EXPECT_EQ(aged.count(6), 0u);
}

// A play list's end that comes again while a clip is being written leaves
// that clip's file alone; the download finishes whole.
TEST_F(PellamDownload, ASecondPlayListEndKeepsTheOpenDownload) {
  Start();
  Up();
  Entry e{1};
  e.size = 100000;
  List({e});
  Bytes clip = UlawClip(100000);
  std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  Send(503, Chunk(r[0].id, 0, Bytes(clip.begin(), clip.begin() + 50000)));
  Send(502);
  struct stat st;
  EXPECT_EQ(stat((CacheDir() + "/" + GuidText(MakeGuid(1)) + ".voxtmp").c_str(), &st), 0);
  Serve(clip);
  std::vector<int16_t> expect;
  for (uint8_t b : clip)
    expect.push_back(UlawReference(b));
  EXPECT_EQ(ReadFile(VoxPath(1)), Pcm(expect));
}

}  // namespace
}  // namespace pellam_test

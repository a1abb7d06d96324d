// The blob envelope: golden frames, every encryption type against the python3
// model, malformed heads and ciphertext, the replay tracker, and a loopback TCP
// peer that mixes valid and malicious frames.
#include "foundation/vsmarshal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/crypto_oracle.h"
#include "foundation/vsstream.h"

// environ is passed to posix_spawnp so the python3 peer inherits the test's environment.
extern char **environ;

using crypto_test::Arg;
using crypto_test::Hex;
using crypto_test::RandomBytes;
using crypto_test::Unhex;

namespace {

// kClass and kBadClass are the only ids MakeToy builds; any other class id is refused as unknown.
const DWORD kClass = 0x123;
const DWORD kBadClass = 0x666;  // its payload check always fails

// Toy message: the payload is every byte the frame carries.
class ToyMessage : public IVsMarshal, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS
  ToyMessage(DWORD classId, std::string payload = "")
      : m_classId(classId), m_payload(std::move(payload)), m_announced(m_payload.size()) {}
  void MarshalInit() override {}
  void MarshalDestroy() override {}
  DWORD MarshalClassID() override { return m_classId; }
  // MarshalCount reports m_announced, which a test can set apart from the payload size so the
  // builder expects a length that Marshal does not write.
  DWORD MarshalCount() override { return m_announced; }
  // Marshal copies the payload and moves the cursor past it, and counts its calls so a test can
  // see whether the builder ever reached it.
  void Marshal(unsigned char *&cursor) override {
    ++m_marshalCalls;
    memcpy(cursor, m_payload.data(), m_payload.size());
    cursor += m_payload.size();
  }
  // UnmarshalCheck takes every remaining byte as payload: it remembers the count and moves the
  // cursor to the end. Unmarshal then copies exactly that count, so it depends on the check having
  // run first. kBadClass always refuses.
  bool UnmarshalCheck(const unsigned char *&cursor, DWORD &remaining) override {
    if (m_classId == kBadClass)
      return false;
    m_pending = remaining;
    cursor += remaining;
    remaining = 0;
    return true;
  }
  void Unmarshal(const unsigned char *&cursor) override {
    m_payload.assign((const char *)cursor, m_pending);
    cursor += m_pending;
  }

  DWORD m_classId;
  std::string m_payload;
  DWORD m_announced;
  DWORD m_pending = 0;
  int m_marshalCalls = 0;
};

// The reader calls this factory with the class id taken from the frame; a null return leaves the
// frame without a message.
IVsMarshal *MakeToy(DWORD classId, void *) {
  if (classId != kClass && classId != kBadClass)
    return nullptr;
  return new ToyMessage(classId);
}

// blob and length start as 1 and 99 so that a failed build can be checked to have reset them to
// null and 0. On success the bytes are copied out and the blob is freed with delete[].
std::string Build(ToyMessage &m, DWORD number, DWORD type, const char *pass, bool *ok = nullptr) {
  unsigned char *blob = (unsigned char *)1;
  DWORD length = 99;
  bool built = VsMarshalIntoBlobFromMarshalClass(m, blob, length, number, type, pass);
  if (ok)
    *ok = built;
  std::string out;
  if (built)
    out.assign((const char *)blob, length);
  else {
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(length, 0u);
  }
  delete[] blob;
  return out;
}

struct Received {
  EVsBlobRead result;
  DWORD consumed;
  std::string payload;
};

// Receive runs the reader once over the whole buffer, copies the payload out of any message it
// made, and drops that message's reference.
Received Receive(const std::string &frame, const char *pass, CVsNumberOccurranceTracker &tracker,
                 bool encryptionRequired = false) {
  IVsMarshal *m = nullptr;
  Received r;
  r.result = VsUnmarshalNextBlob((const unsigned char *)frame.data(), (DWORD)frame.size(), pass,
                                 encryptionRequired, tracker, MakeToy, nullptr, m, r.consumed);
  if (m) {
    r.payload = static_cast<ToyMessage *>(m)->m_payload;
    m->Unreference();
  }
  return r;
}

// Be32 writes a big-endian word, the byte order of the frame's head fields.
std::string Be32(DWORD v) {
  std::string s(4, '\0');
  s[0] = (char)(v >> 24);
  s[1] = (char)(v >> 16);
  s[2] = (char)(v >> 8);
  s[3] = (char)v;
  return s;
}

// Frames built with python3 and openssl from the wire description.
TEST(MarshalEnvelope, GoldenFrames) {
  struct Case {
    const char *name;
    DWORD type;
    const char *frame;
  } cases[] = {
      {"plain", 0, "000001230000000ada1f7ad1000000076869"},
      {"type 1 is plain", 1, "000001230000000ada1f7ad1000000076869"},
      {"aes-128 'secret'", 3,
       "8000012300000018000000030000000a08427a2cfeeab82cc546158a5c67e50b"},
  };
  // Each case builds "hi" with number 7 and compares the hex. The encrypted frame's first word
  // differs from the class id only in its top bit, and it carries N 24, type 3, P 10 and 16 bytes
  // of ciphertext. The golden bytes are then read back with a fresh tracker.
  for (const auto &c : cases) {
    ToyMessage m(kClass, "hi");
    EXPECT_EQ(Hex(Build(m, 7, c.type, "secret")), c.frame) << c.name;
    CVsNumberOccurranceTracker tracker;
    tracker.Init();
    std::string frame = Unhex(c.frame);
    Received r = Receive(frame, "secret", tracker);
    EXPECT_EQ(r.result, eVsBlobReadDone) << c.name;
    EXPECT_EQ(r.consumed, frame.size()) << c.name;
    EXPECT_EQ(r.payload, "hi") << c.name;
  }
}

// Every encryption type against the python3 model, and back through the reader.
TEST(MarshalEnvelope, AllTypesMatchModelAndRoundTrip) {
  // A fixed seed keeps both the frames and the oracle requests repeatable.
  std::mt19937 rng(21);
  std::vector<std::string> requests, ours, payloads;
  std::vector<std::string> passes;
  for (DWORD type = 0; type <= 5; ++type) {
    // Payload lengths of 0, 8, 10, 16 and 100 fall on and around 8- and 16-byte block boundaries.
    for (DWORD len : {0u, 8u, 10u, 16u, 100u}) {
      std::string payload = RandomBytes(rng, len);
      std::string pass = crypto_test::RandomText(rng, rng() % 20);
      ToyMessage m(kClass, payload);
      DWORD number = rng();
      ours.push_back(Build(m, number, type, pass.c_str()));
      char head[64];
      // Each request gives the class, number and type in hex, then the pass text and payload
      // quoted by Arg.
      snprintf(head, sizeof head, "frame %x %x %x ", kClass, number, type);
      requests.push_back(head + Arg(pass) + " " + Arg(payload));
      payloads.push_back(payload);
      passes.push_back(pass);
    }
  }
  // All requests go to the oracle in one run; a count mismatch means it did not answer.
  auto answers = crypto_test::RunOracle(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "oracle did not run";
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(Hex(ours[i]), answers[i]) << requests[i];
    CVsNumberOccurranceTracker tracker;
    tracker.Init();
    // Followed by another frame's bytes, which must not be taken as its own.
    Received r = Receive(ours[i] + ours[(i + 1) % ours.size()], passes[i].c_str(), tracker);
    EXPECT_EQ(r.result, eVsBlobReadDone) << requests[i];
    EXPECT_EQ(r.consumed, ours[i].size()) << requests[i];
    EXPECT_EQ(Hex(r.payload), Hex(payloads[i])) << requests[i];
  }
}

TEST(MarshalEnvelope, BuildSizes) {
  struct Case {
    const char *name;
    DWORD type, payload;
    // Sizes follow P = payload + 8, with E being P rounded up to whole 8-byte blocks for DES or
    // 16-byte blocks for AES, and blob = 16 + E (16 + payload when plain). AES at the limit:
    // payload 102376 gives P 102384 = 6399 × 16 and blob 102400; one more byte needs another
    // block, which gives 102416.
    DWORD blob;  // 0: the build fails
  } cases[] = {
      {"empty plain", 0, 0, 16},
      {"des 10 bytes: P 18, E 24", 2, 10, 40},
      {"aes 10 bytes: E 32", 3, 10, 48},
      {"aes P a whole block: no extra block", 3, 8, 32},
      {"des P a whole block", 2, 16, 40},
      {"type 6", 6, 10, 0},
      {"plain at the limit", 0, 102400 - 16, 102400},
      {"plain over the limit", 0, 102400 - 15, 0},
      {"aes at the limit", 5, 102400 - 24, 102400},
      {"aes one byte over the limit", 5, 102400 - 23, 0},
      {"des at the limit", 2, 102400 - 24, 102400},
  };
  for (const auto &c : cases) {
    ToyMessage m(kClass, std::string(c.payload, 'q'));
    bool ok = false;
    std::string frame = Build(m, 1, c.type, "pw", &ok);
    EXPECT_EQ(ok, c.blob != 0) << c.name;
    EXPECT_EQ(frame.size(), c.blob) << c.name;
    if (ok) {
      // The head's N field always equals the blob size minus the 8-byte head.
      EXPECT_EQ(Hex(frame.substr(4, 4)), Hex(Be32(c.blob - 8))) << c.name << ": N";
    }
  }
}

// A message announcing a length near 2^32 fails before anything is allocated or
// marshalled: the header sum must not wrap.
TEST(MarshalEnvelope, HugeAnnouncedLengthFailsBeforeMarshal) {
  // Announced lengths just below 2^32 would wrap once header bytes are added, and 102401 is just
  // over the limit. Each must fail with Marshal never called.
  for (DWORD type : {0u, 3u}) {
    for (DWORD announced : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFE8u, 102401u}) {
      ToyMessage m(kClass, "");
      m.m_announced = announced;
      bool ok = true;
      Build(m, 1, type, "pw", &ok);
      EXPECT_FALSE(ok) << type << " " << announced;
      EXPECT_EQ(m.m_marshalCalls, 0) << type << " " << announced;
    }
  }
  ToyMessage liar(kClass, "abc");
  liar.m_announced = 5;  // writes 3 of the announced 5
  bool ok = true;
  Build(liar, 1, 0, "pw", &ok);
  // A message that writes fewer bytes than it announced makes the build fail.
  EXPECT_FALSE(ok);
  unsigned char *blob = nullptr;
  DWORD len = 0;
  // A null message fails to build and has a blob size of 0.
  EXPECT_FALSE(VsMarshalIntoBlobFromMarshalClass((IVsMarshal *)nullptr, blob, len, 1, 0, "pw"));
  EXPECT_EQ(VsGetBlobSizeForMarshalClass((IVsMarshal *)nullptr), 0u);
}

TEST(MarshalEnvelope, HeadChecks) {
  std::string good = Unhex("000001230000000ada1f7ad1000000076869");
  struct Case {
    const char *name;
    std::string bytes;
    EVsBlobHead head;
  } cases[] = {
      {"7 bytes", good.substr(0, 7), eVsBlobIncomplete},
      {"head only", good.substr(0, 8), eVsBlobIncomplete},
      {"one byte short", good.substr(0, good.size() - 1), eVsBlobIncomplete},
      {"whole", good, eVsBlobComplete},
      {"N 0", Be32(kClass) + Be32(0), eVsBlobInvalid},
      {"N 7", Be32(kClass) + Be32(7) + std::string(7, 'x'), eVsBlobInvalid},
      {"N 0xFFFFFFF0", Be32(kClass) + Be32(0xFFFFFFF0u), eVsBlobInvalid},
      {"N 0xFFFFFFFF", Be32(kClass) + Be32(0xFFFFFFFFu), eVsBlobInvalid},
      {"frame 102401 bytes", Be32(kClass) + Be32(102393), eVsBlobInvalid},
      {"frame 102400 bytes, incomplete", Be32(kClass) + Be32(102392), eVsBlobIncomplete},
      {"frame 102400 bytes", Be32(kClass) + Be32(102392) + std::string(102392, 'x'),
       eVsBlobComplete},
  };
  // The outputs start at 9 to show that they are zeroed on anything but a complete head. On a
  // complete head the offset is 8 and length is N. The size limit is judged from the head alone,
  // so a 102400-byte frame is merely incomplete while one byte more is invalid.
  for (const auto &c : cases) {
    DWORD classId = 9, offset = 9, length = 9;
    bool encrypted = true;
    EVsBlobHead head = VsCheckMarshalBlobHead((const unsigned char *)c.bytes.data(),
                                              (DWORD)c.bytes.size(), classId, offset, length,
                                              encrypted);
    EXPECT_EQ(head, c.head) << c.name;
    EXPECT_EQ(VsGetMarshalClassIDFromBlob((const unsigned char *)c.bytes.data(),
                                          (DWORD)c.bytes.size(), classId, offset, length,
                                          encrypted),
              c.head == eVsBlobComplete)
        << c.name;
    if (c.head != eVsBlobComplete) {
      EXPECT_EQ(classId, 0u) << c.name;
      EXPECT_EQ(length, 0u) << c.name;
    } else {
      EXPECT_EQ(classId, kClass) << c.name;
      EXPECT_EQ(offset, 8u) << c.name;
      EXPECT_EQ(length + 8, c.bytes.size()) << c.name;
    }
  }
}

// Encrypted bodies that do not describe exactly one frame's ciphertext.
TEST(MarshalEnvelope, DecryptRefusesMalformedBodies) {
  // P 18 is the 10 payload bytes plus 8, so AES needs 32 bytes of E and DES needs 24.
  ToyMessage m(kClass, "0123456789");  // P 18
  std::string aes = Build(m, 3, 3, "secret");  // E 32
  std::string des = Build(m, 3, 2, "secret");  // E 24
  // Skipping 16 bytes drops the 8-byte head plus the type and P words, which leaves only the
  // ciphertext.
  std::string aesCipher = aes.substr(16), desCipher = des.substr(16);
  auto body = [](DWORD type, DWORD p, const std::string &cipher) {
    return Be32(type) + Be32(p) + cipher;
  };
  struct Case {
    const char *name;
    std::string body;
    DWORD bodyLength;  // the frame's N; 0: the body's own size
    bool ok;
    DWORD plain;
  } cases[] = {
      {"aes", body(3, 18, aesCipher), 0, true, 18},
      {"des", body(2, 18, desCipher), 0, true, 18},
      {"P 0 gives nothing", body(3, 0, aesCipher), 0, true, 0},
      {"fewer than 8 bytes", Be32(3) + "abc", 7, false, 0},
      {"P above E", body(3, 40, aesCipher), 0, false, 0},
      // The next frame's bytes must not stand in for the missing ciphertext.
      {"P above E, next frame behind", body(3, 40, aesCipher) + aes, 40, false, 0},
      {"P above the limit", body(3, 102401, aesCipher), 0, false, 0},
      {"E not whole blocks", body(3, 18, aesCipher + "abcd"), 0, false, 0},
      {"E a block more than P needs", body(3, 18, aesCipher + aesCipher.substr(0, 16)), 0, false, 0},
      {"des E not whole blocks", body(2, 18, desCipher.substr(0, 20)), 0, false, 0},
      {"type 0", body(0, 18, aesCipher), 0, false, 0},
      {"type 1", body(1, 18, aesCipher), 0, false, 0},
      {"type 6", body(6, 18, aesCipher), 0, false, 0},
      {"N beyond the bytes given", body(3, 18, aesCipher), 56, false, 0},
      // Later frames behind this one are not part of its ciphertext.
      {"N shorter than the bytes given", body(3, 18, aesCipher) + aes, 40, true, 18},
  };
  for (const auto &c : cases) {
    // plain and plainLength start as 1 and 99, so every refusal, and P 0, must leave them as null
    // and 0.
    unsigned char *plain = (unsigned char *)1;
    DWORD plainLength = 99;
    // n stands for the frame's N. By default it is the body's size; the cases set it larger or
    // smaller than the bytes given.
    DWORD n = c.bodyLength ? c.bodyLength : (DWORD)c.body.size();
    bool ok = VsGetMarshalUnencrtypedBlob("secret", (const unsigned char *)c.body.data(),
                                          (DWORD)c.body.size(), n, plain, plainLength);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(plainLength, c.plain) << c.name;
    if (ok && c.plain) {
      ASSERT_NE(plain, nullptr) << c.name;
      // The decrypted plaintext has 8 bytes ahead of the payload, so "0123456789" starts at offset
      // 8.
      EXPECT_EQ(std::string((char *)plain + 8, 10), "0123456789") << c.name;
    } else {
      EXPECT_EQ(plain, nullptr) << c.name;
    }
    delete[] plain;
  }
}

TEST(MarshalReader, RefusalsAndReplay) {
  ToyMessage m(kClass, "hi");
  // Frame 7 is plain with no pass text, 8 is AES, 9 has a payload that fails its check, and 10 has
  // a class MakeToy does not know.
  std::string plain7 = Build(m, 7, 0, nullptr);
  std::string aes8 = Build(m, 8, 3, "secret");
  ToyMessage bad(kBadClass, "hi");
  std::string bad9 = Build(bad, 9, 3, "secret");
  ToyMessage unknown(0x777, "hi");
  std::string unknown10 = Build(unknown, 10, 3, "secret");

  CVsNumberOccurranceTracker tracker;
  tracker.Init();
  EXPECT_EQ(Receive(plain7, "secret", tracker).result, eVsBlobReadDone);
  EXPECT_EQ(Receive(plain7, "secret", tracker).result, eVsBlobReadRefused) << "replayed number";
  EXPECT_EQ(Receive(aes8, "other", tracker).result, eVsBlobReadRefused) << "wrong pass text";
  EXPECT_EQ(Receive(aes8, "secret", tracker).result, eVsBlobReadDone)
      << "a frame that failed its marker has not used its number";
  // A payload that fails to read still uses up its number.
  EXPECT_EQ(Receive(bad9, "secret", tracker).result, eVsBlobReadRefused);
  // Number 9 is recorded even though its payload was refused.
  EXPECT_TRUE(tracker.ThisNumberHasBeenSeenAlready(9));
  EXPECT_EQ(Receive(unknown10, "secret", tracker).result, eVsBlobReadRefused) << "unknown class";
  // The first 10 of an 18-byte frame ask for more bytes instead of being refused.
  EXPECT_EQ(Receive(plain7.substr(0, 10), "secret", tracker).result, eVsBlobReadMore);

  // On a link that requires encryption a plain frame is refused.
  CVsNumberOccurranceTracker fresh;
  fresh.Init();
  EXPECT_EQ(Receive(plain7, "secret", fresh, true).result, eVsBlobReadRefused);
  EXPECT_EQ(Receive(aes8, "secret", fresh, true).result, eVsBlobReadDone);
}

TEST(ReplayTracker, TablesAndWindow) {
  CVsNumberOccurranceTracker t;
  DWORD middles, leaves;
  // Without Init nothing is recorded, nothing counts as seen, and the frame is
  // refused because its number could not be recorded.
  EXPECT_FALSE(t.ThisNumberHasBeenSeenAlready(1));
  // Once Init has run, RecordOccurranceOf returns a one-bit mask. 4095 gives 0x80 and 4096 gives
  // 0x01, which matches bit n mod 8.
  EXPECT_EQ(t.RecordOccurranceOf(1), 0);
  EXPECT_TRUE(t.CheckForOccurranceAndRecordOccurrance(1));

  t.Init();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_FALSE(t.CheckForOccurranceAndRecordOccurrance(0));
  EXPECT_EQ(t.RecordOccurranceOf(4095), 0x80);
  EXPECT_EQ(t.RecordOccurranceOf(4096), 0x01);
  t.GetTableCounts(middles, leaves);
  // 4095 and 4096 fall in two leaf tables under one middle table.
  EXPECT_EQ(middles, 1u);
  EXPECT_EQ(leaves, 2u);
  EXPECT_FALSE(t.ThisNumberHasBeenSeenAlready(4097));
  EXPECT_TRUE(t.ThisNumberHasBeenSeenAlready(4095));
  EXPECT_FALSE(t.IsEmpty());

  // Out of order inside the window is fine; below it counts as seen.
  EXPECT_FALSE(t.CheckForOccurranceAndRecordOccurrance(5000));
  EXPECT_FALSE(t.CheckForOccurranceAndRecordOccurrance(4500));
  EXPECT_TRUE(t.CheckForOccurranceAndRecordOccurrance(4500));
  // After 5000 the window covers kWindow numbers ending at 5000, so 5000 − kWindow is below it and
  // counts as seen, while 5001 − kWindow is still new.
  EXPECT_TRUE(t.CheckForOccurranceAndRecordOccurrance(5000 - CVsNumberOccurranceTracker::kWindow));
  EXPECT_FALSE(t.CheckForOccurranceAndRecordOccurrance(5001 - CVsNumberOccurranceTracker::kWindow));

  // Empty forgets every number, and the tracker is empty again.
  t.Empty();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_FALSE(t.ThisNumberHasBeenSeenAlready(4095));
}

// A sender choosing scattered rising numbers cannot make the tracker grow: each
// new top byte or leaf replaces the old ones that fell below the window.
TEST(ReplayTracker, ScatteredNumbersStayBounded) {
  CVsNumberOccurranceTracker t;
  t.Init();
  DWORD middles = 0, leaves = 0, maxMiddles = 0, maxLeaves = 0;
  for (DWORD i = 0; i < 1200; ++i) {
    DWORD number = i * 0x00345679u;  // rising, a new leaf each, often a new top byte
    ASSERT_FALSE(t.CheckForOccurranceAndRecordOccurrance(number)) << i;
    t.GetTableCounts(middles, leaves);
    maxMiddles = std::max(maxMiddles, middles);
    maxLeaves = std::max(maxLeaves, leaves);
  }
  // At most two middle and two leaf tables existed at any point, even across 1200 scattered
  // numbers.
  EXPECT_LE(maxMiddles, 2u);
  EXPECT_LE(maxLeaves, 2u);
  // 0 now lies far below the window, so it counts as seen.
  EXPECT_TRUE(t.CheckForOccurranceAndRecordOccurrance(0)) << "far below the window";
}

// A chosen window reaches exactly that far below the highest number, up to the
// widest, whose numbers still fit the tables a tracker may hold at once.
TEST(ReplayTracker, ChosenWindowReachesThatFar) {
  for (DWORD window : {1u, 1024u, 4096u, 8192u, 8193u}) {
    SCOPED_TRACE(window);
    // A window larger than kWidestWindow reaches only as far as kWidestWindow.
    const DWORD reach = std::min<DWORD>(window, CVsNumberOccurranceTracker::kWidestWindow);
    CVsNumberOccurranceTracker t(window);
    t.Init();
    DWORD middles = 0, leaves = 0;
    for (DWORD n = 5000000; n < 5060000; n += 7) {
      ASSERT_FALSE(t.CheckForOccurranceAndRecordOccurrance(n)) << n;
      // Never seen, and just inside the window or just below it.
      const DWORD inside = n - reach + 1, below = n - reach;
      // The number just inside counts as seen only if it was recorded, which means it is at least
      // 5000000 and a whole number of 7-steps from it.
      const bool recorded = inside >= 5000000 && (inside - 5000000) % 7 == 0;
      EXPECT_EQ(t.ThisNumberHasBeenSeenAlready(inside), recorded) << n;
      EXPECT_TRUE(t.ThisNumberHasBeenSeenAlready(below)) << n;
      t.GetTableCounts(middles, leaves);
      // The leaf tables never exceed four for any window size.
      ASSERT_LE(leaves, 4u) << n;
    }
  }
}

// ---- loopback TCP peer ----

struct PeerRun {
  std::vector<DWORD> lengths;  // consumed bytes of each delivered frame
  std::vector<std::string> payloads;
  bool refused = false;
  // maxBuffered is the buffer's high-water mark and must never exceed VS_MARSHAL_MAX_BLOB.
  DWORD maxBuffered = 0;
};

PeerRun RunPeer(const char *scenario, unsigned seed, bool encryptionRequired) {
  PeerRun run;
  // Binding to loopback port 0 lets the system choose a free port, and getsockname reads it back
  // for the peer's argument list.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (listener < 0 || bind(listener, (sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, (sockaddr *)&addr, &alen) != 0) {
    ADD_FAILURE() << "no listening socket";
    if (listener >= 0)
      close(listener);
    return run;
  }
  // FENWA_SOURCE_DIR locates the peer script in the source tree.
  std::string script = std::string(FENWA_SOURCE_DIR) + "/tests/foundation/marshal_peer.py";
  std::string port = std::to_string(ntohs(addr.sin_port)), seedText = std::to_string(seed);
  const char *python = crypto_test::Python();
  const char *argv[] = {python, script.c_str(), port.c_str(), scenario, seedText.c_str(),
                        nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, python, nullptr, nullptr, (char *const *)argv, environ) != 0) {
    ADD_FAILURE() << "python3 did not start";
    close(listener);
    return run;
  }
  // A 20-second receive timeout on the listener and on the connection makes a silent peer end the
  // run instead of hanging it.
  timeval tv{20, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int conn = accept(listener, nullptr, nullptr);
  close(listener);
  if (conn >= 0) {
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    CVsNumberOccurranceTracker tracker;
    tracker.Init();
    CVsMemoryStream *buffer = new CVsMemoryStream(1024);
    unsigned char chunk[4096];
    while (!run.refused) {
      // Never hold more than the largest frame.
      DWORD room = VS_MARSHAL_MAX_BLOB - buffer->GetBufferFillSize();
      // recv never asks for more than the room left. When the buffer is full it asks for 0 bytes,
      // gets 0 and leaves the loop.
      ssize_t got = recv(conn, chunk, std::min<DWORD>(room, sizeof chunk), 0);
      if (got <= 0)
        break;
      buffer->Write(chunk, (DWORD)got, nullptr);
      run.maxBuffered = std::max(run.maxBuffered, buffer->GetBufferFillSize());
      for (;;) {
        IVsMarshal *m = nullptr;
        DWORD consumed = 0;
        DWORD fill = buffer->GetBufferFillSize();
        // Unread data sits at the end of the buffer, so the front is the buffer size minus the
        // fill.
        const unsigned char *front = buffer->GetBuffer() + (buffer->GetBufferSize() - fill);
        EVsBlobRead r = VsUnmarshalNextBlob(front, fill, "secret", encryptionRequired, tracker,
                                            MakeToy, nullptr, m, consumed);
        // A refusal stops reading for good, while a request for more bytes waits for the next
        // recv.
        if (r == eVsBlobReadRefused) {
          run.refused = true;
          break;
        }
        if (r == eVsBlobReadMore)
          break;
        run.lengths.push_back(consumed);
        run.payloads.push_back(static_cast<ToyMessage *>(m)->m_payload);
        m->Unreference();
        // The delivered frame's bytes are read into scratch space and then dropped by
        // ConsumeReadData, so the next frame starts at the front.
        std::vector<unsigned char> skip(consumed);
        buffer->Read(skip.data(), consumed, nullptr);
        buffer->ConsumeReadData();
      }
    }
    buffer->Unreference();
    close(conn);
  } else {
    ADD_FAILURE() << "peer did not connect";
  }
  int status = 0;
  // The peer's exit status must be 0 for the scenario to pass.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << ": peer failed";
  return run;
}

TEST(MarshalReader, LoopbackPeerWithMaliciousFrames) {
  // Frames 1 ("hi", AES-128: 16 + 16) and 2 (40 x "x", AES-128: 16 + 48) come first.
  const std::vector<DWORD> firstTwo = {32, 64};
  struct Case {
    const char *scenario;
    bool encryptionRequired;
  } cases[] = {
      {"huge_n", false},     {"small_n", false},     {"p_above_e", false},
      {"e_not_block", false}, {"e_extra_block", false}, {"p_too_big", false},
      {"bad_marker", false}, {"replay", false},      {"plain_frame", true},
  };
  // Each scenario gets its own seed, passed on to the peer script.
  unsigned seed = 1;
  for (const auto &c : cases) {
    PeerRun run = RunPeer(c.scenario, seed++, c.encryptionRequired);
    // Each malicious scenario must deliver the two valid leading frames and then refuse, without
    // buffering more than one maximal frame.
    EXPECT_TRUE(run.refused) << c.scenario;
    EXPECT_EQ(run.lengths, firstTwo) << c.scenario;
    EXPECT_LE(run.maxBuffered, VS_MARSHAL_MAX_BLOB) << c.scenario;
  }
  // All valid: every frame delivered, each consuming exactly 8 + N bytes.
  PeerRun run = RunPeer("valid", 99, false);
  // In the all-valid run no frame is refused and all five are delivered in order.
  EXPECT_FALSE(run.refused);
  // 3: AES-128 empty payload (16 + 16); 4: AES-256 1000 bytes (16 + 1008);
  // 5: DES "z" (16 + 24).
  EXPECT_EQ(run.lengths, (std::vector<DWORD>{32, 64, 32, 1024, 40}));
  ASSERT_EQ(run.payloads.size(), 5u);
  EXPECT_EQ(run.payloads[1], std::string(40, 'x'));
  EXPECT_EQ(run.payloads[3], std::string(1000, 'y'));
  EXPECT_EQ(run.payloads[4], "z");
}

}  // namespace

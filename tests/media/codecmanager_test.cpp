// The codec manager on its own queue thread, between a recording RTP manager
// and a recording audio manager on theirs: line records, encoding to the RTP
// manager, decoding to the audio manager, and buffers freed on every path.
#include "media/qorcodecmanager.h"

#include "media/codecmodule/g711.h"
#include "media/mediatest.h"
#include "settings/settings_fixture.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// Each stub inherits CVsLifeTime and an interface whose reference and query methods it overrides;
// this macro sends every one of those overrides to the CVsLifeTime implementation, so both bases
// share one count and one QueryInterface.
#define STUB_REFERENCE_SLOTS                                                                              \
  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); } \
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }                                               \
  ULONG Release() override { return CVsLifeTime::Release(); }                                             \
  LONG Reference() override { return CVsLifeTime::Reference(); }                                          \
  LONG Unreference() override { return CVsLifeTime::Unreference(); }                                      \
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }                                        \
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }        \
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

// One NotifyEncoded call as the stub saw it: the payload is copied before it is freed, and thread
// lets a test check which queue thread delivered it.
struct Sent {
  uint32_t line, timestamp, codec;
  std::vector<uint8_t> payload;
  bool marker;
  DWORD thread;
};

class StubRTP : public CVsLifeTime, public IQorRTPManager {
 public:
  // Handed to VsRegisterChain in the fixture's Start and to VsUnregisterChain in TearDown, which
  // skips it while it is still null.
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(StubRTP, IQorRTPManager)

 public:
  StubRTP() : VS_DECLARED(StubRTP, IQorRTPManager) {}
  STUB_REFERENCE_SLOTS

  HRESULT NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t codec, unsigned char *payload, uint32_t length,
                        bool marker) override {
    // NotifyEncoded runs on the RTP stub's queue thread while Take runs on the test thread, so
    // both hold lock.
    std::lock_guard<std::mutex> g(lock);
    sent.push_back({line, timestamp, codec, std::vector<uint8_t>(payload, payload + length), marker,
                    GetCurrentThreadId()});
    // The buffer comes with the call: the stub copies it, then frees it with delete[], so an
    // encoded payload is freed on this path too.
    delete[] payload;
    return 0;
  }
  HRESULT StartRTP(uint32_t) override { return 0; }
  HRESULT StopRTP(uint32_t) override { return 0; }
  HRESULT SetState(uint32_t, IQorSIPProtocol::ESIPConnectionState) override { return 0; }
  HRESULT NotifyLineHungUp(uint32_t) override { return 0; }
  HRESULT RequestDTMF(uint32_t, IQorSIPProtocol::ESIPDTMFTones) override { return 0; }
  HRESULT NotifyPayloadNumber(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  HRESULT NotifyPreferredCodecMagicNumber(uint32_t, uint32_t) override { return 0; }
  HRESULT NotifyPeerRTPPort(uint32_t, CVsIPAddress) override { return 0; }
  HRESULT SetSecurityKey(uint32_t, const char *) override { return 0; }
  HRESULT NotifyReloadSettings() override { return 0; }
  HRESULT NotifyNATMode(IQorSIPProtocol::ENATMode) override { return 0; }
  HRESULT NotifyUseHalvik(bool) override { return 0; }
  HRESULT NotifyCorvixRTPPorts(uint32_t, uint16_t) override { return 0; }
  HRESULT NotifyPacketArrivedFromCorvix(uint16_t, uint32_t, uint32_t, uint16_t, unsigned char *data,
                                        uint32_t) override {
    delete[] data;
    return 0;
  }
  HRESULT NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }

  // Swaps the list out under the lock, so each record is returned once and a second Take right
  // after gives an empty vector.
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }
  std::mutex lock;
  std::vector<Sent> sent;
};

// One Play call: gap is true when samples was null, and then samples stays empty while count still
// holds the length asked for.
struct Played {
  uint32_t line;
  bool gap;
  uint32_t count;
  std::vector<short> samples;
  DWORD thread;
};

class StubAudio : public CVsLifeTime, public IQorAudioManager {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(StubAudio, IQorAudioManager)

 public:
  StubAudio() : VS_DECLARED(StubAudio, IQorAudioManager) {}
  STUB_REFERENCE_SLOTS

  HRESULT Play(uint32_t line, short *samples, uint32_t count) override {
    std::lock_guard<std::mutex> g(lock);
    // A null pointer is kept as a gap of count samples rather than copied; delete[] on null does
    // nothing.
    played.push_back({line, samples == nullptr, count,
                      samples ? std::vector<short>(samples, samples + count) : std::vector<short>(),
                      GetCurrentThreadId()});
    delete[] samples;
    return 0;
  }
  HRESULT Start(uint32_t) override { return 0; }
  HRESULT Stop(uint32_t) override { return 0; }
  HRESULT Focus(uint32_t) override { return 0; }
  HRESULT SetState(uint32_t, IQorSIPProtocol::ESIPConnectionState) override { return 0; }
  HRESULT PlayTone(uint32_t, IQorSIPProtocol::ESIPDTMFTones, bool) override { return 0; }
  HRESULT RecordTone(uint32_t, IQorSIPProtocol::ESIPDTMFTones) override { return 0; }
  HRESULT RequestMute(bool) override { return 0; }
  HRESULT RequestTalkPushed(bool) override { return 0; }
  HRESULT RequestSpeakerVolumeLevel(uint32_t) override { return 0; }
  HRESULT RequestMicrophoneVolumeLevel(uint32_t) override { return 0; }
  HRESULT RequestSilenceDetectionLevel(uint32_t) override { return 0; }
  HRESULT RequestEnableConferencing(bool) override { return 0; }
  HRESULT RequestEnableConferencingForLine(uint32_t, bool) override { return 0; }
  HRESULT RequestForceLastWasVoice(uint32_t, bool) override { return 0; }
  HRESULT NotifyReloadSettings() override { return 0; }
  HRESULT RequestAudioTest(IQorSIPProtocol::EAudioTest) override { return 0; }
  HRESULT NotifyVoxSettings(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  HRESULT NotifyAudioVoxAvailable(_GUID, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) override {
    return 0;
  }
  HRESULT NotifySelvaneAudioMode(uint32_t, IQorAudioManager::ESelvaneAudioMode) override { return 0; }

  std::vector<Played> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Played> out;
    out.swap(played);
    return out;
  }
  std::mutex lock;
  std::vector<Played> played;
};

// Copies count samples from index at into a new[] block for one Encode call, which takes the
// block; at + count must stay within from.
short *Block(const std::vector<int16_t> &from, size_t at, uint32_t count) {
  short *b = new short[count];
  for (uint32_t i = 0; i < count; ++i)
    b[i] = from[at + i];
  return b;
}

unsigned char *Bytes(const std::vector<uint8_t> &from) {
  unsigned char *b = new unsigned char[from.size()];
  std::copy(from.begin(), from.end(), b);
  return b;
}

// Three queue threads: the codec manager's and, unless left out, its two peers'.
class CodecManagerTest : public SettingsTest {
 protected:
  // With withPeers the two stubs are registered, each on its own queue thread, before the codec
  // manager; without it rtp and audio stay null. ASSERTs here only return from Start, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start(bool withPeers) {
    registrar = VsGetCVsProxyRegistrar();
    if (withPeers) {
      rtpThread = registrar->CreateCustomThreadQueue();
      audioThread = registrar->CreateCustomThreadQueue();
      rtp = new StubRTP();
      audio = new StubAudio();
      ASSERT_EQ(VsRegisterChain(rtp->m_pRegisterChain, nullptr, rtpThread, rtp), S_OK);
      ASSERT_EQ(VsRegisterChain(audio->m_pRegisterChain, nullptr, audioThread, audio), S_OK);
    }
    codecThread = registrar->CreateCustomThreadQueue();
    // nothrow turns a failed allocation into a null that the next assertion reports, instead of an
    // exception.
    manager = new (std::nothrow) CQorCodecManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(VsRegisterChain(manager->m_pRegisterChain, nullptr, codecThread, manager), S_OK);
    ASSERT_TRUE(registrar->NotifyPhase(1, true));
    ASSERT_TRUE(registrar->NotifyPhase(2, true));
    // Every test call goes through this proxy rather than through manager, and it must be the
    // manager's own declared proxy.
    proxy = static_cast<IQorCodecManager *>(registrar->GetProxy(kVsRegistrationNameIQorCodecManager));
    ASSERT_EQ(proxy, manager->m_tDeclaredIQorCodecManager.GetProxyInterface());
  }
  // Runs even when Start failed partway, so every step is guarded by a null check; rtpThread and
  // audioThread stay 0 without peers.
  void TearDown() override {
    if (registrar) {
      registrar->NotifyPhase(5, true);
      registrar->NotifyPhase(6, true);
      // Lets calls queued before and during phases 5 and 6 finish while every chain is still
      // registered.
      Drain();
      for (IVsRegisterProxyDeclare *chain :
           {manager ? manager->m_pRegisterChain : nullptr, rtp ? rtp->m_pRegisterChain : nullptr,
            audio ? audio->m_pRegisterChain : nullptr})
        if (chain)
          VsUnregisterChain(chain);
      for (CVsLifeTime *c : {static_cast<CVsLifeTime *>(manager), static_cast<CVsLifeTime *>(rtp),
                             static_cast<CVsLifeTime *>(audio)})
        if (c)
          c->Unreference();
      // A second drain for work queued while the chains were unregistered and the objects
      // unreferenced, before their threads are ended.
      Drain();
      for (DWORD t : {codecThread, rtpThread, audioThread})
        if (t)
          registrar->TerminateThread(t, 10000);
    }
    SettingsTest::TearDown();
  }
  // Waits, up to the given limit, until every queue is done; tests call it after proxy calls and
  // before reading the stubs or the manager's records.
  void Drain() { registrar->MakeSureThreadsQueuesAllDone(10000); }

  CVsProxyRegistrar *registrar = nullptr;
  DWORD codecThread = 0, rtpThread = 0, audioThread = 0;
  CQorCodecManager *manager = nullptr;
  StubRTP *rtp = nullptr;
  StubAudio *audio = nullptr;
  IQorCodecManager *proxy = nullptr;
};

TEST_F(CodecManagerTest, EncodesToTheRTPManagerAndDecodesToTheAudioManager) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160 * 10);
  proxy->StartCodec(1, 0, 0, 0);
  proxy->Encode(1, Block(tone, 0, 160), 160, 0);
  proxy->Encode(1, Block(tone, 160, 160), 160, 0);
  // Left-out silence before a block starts a talkspurt: the marker is set.
  proxy->Encode(1, Block(tone, 320, 160), 160, 480);
  proxy->Encode(1, Block(tone, 480, 160), 160, 0);
  Drain();
  std::vector<Sent> sent = rtp->Take();
  ASSERT_EQ(sent.size(), 4u);
  struct Row {
    uint32_t timestamp;
    bool marker;
  } rows[] = {{160, true}, {320, false}, {960, true}, {1120, false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].line, 1u);
    EXPECT_EQ(sent[i].codec, 0u);
    EXPECT_EQ(sent[i].timestamp, rows[i].timestamp) << i;
    EXPECT_EQ(sent[i].marker, rows[i].marker) << i;
    // The stub records GetCurrentThreadId, so this checks that output reaches the RTP stub on that
    // stub's own queue thread.
    EXPECT_EQ(sent[i].thread, rtpThread);
    std::vector<uint8_t> expect(160);
    // The payload must equal plain µ-law of the same 160 samples, one byte per sample, with
    // nothing added.
    ulawEncode(tone.data() + 160 * i, expect.data(), 160);
    EXPECT_EQ(sent[i].payload, expect) << i;
  }

  // Payloads of every configured codec decode on the line, whatever it sends with.
  proxy->Decode(1, 0, 800, Bytes(sent[0].payload), 160);
  proxy->Decode(1, 0, 1300, Bytes(sent[1].payload), 160);  // 340 samples lost
  std::vector<uint8_t> alaw(160);
  alawEncode(tone.data(), alaw.data(), 160);
  // Codec 8 on a line started with codec 0: A-law made here with alawEncode, decoded on the same
  // line.
  proxy->Decode(1, 8, 4000, Bytes(alaw), 160);
  Drain();
  std::vector<Played> played = audio->Take();
  std::string counts;
  for (const Played &p : played) {
    // Gap entries get a leading "-", so the order and sizes of all Play calls compare in one
    // string that a failure prints whole.
    counts += (counts.empty() ? "" : ",") + std::string(p.gap ? "-" : "") + std::to_string(p.count);
    EXPECT_EQ(p.line, 1u);
    EXPECT_EQ(p.thread, audioThread);
  }
  // The second packet starts at 1300 - 160 = 1140, 340 samples after the first ended at 800; they
  // arrive as null blocks of 160, 160 and 20 before its audio. The A-law packet at 4000 follows
  // with no gap blocks.
  EXPECT_EQ(counts, "160,-160,-160,-20,160,160");
  // Checked after the string so a wrong sequence is shown first; entries 0 and 5 are the µ-law and
  // A-law packets.
  ASSERT_EQ(played.size(), 6u);
  std::vector<int16_t> ulawOut(160), alawOut(160);
  ulawDecode(sent[0].payload.data(), ulawOut.data(), 160);
  alawDecode(alaw.data(), alawOut.data(), 160);
  EXPECT_EQ(played[0].samples, std::vector<short>(ulawOut.begin(), ulawOut.end()));
  EXPECT_EQ(played[5].samples, std::vector<short>(alawOut.begin(), alawOut.end()));
}

// Line records: one per line, replaced by another codec, one decoder per
// configured codec (G.729 has none), and the do-nothing encoder for a codec
// without one.
TEST_F(CodecManagerTest, LineRecords) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  proxy->StartCodec(1, 0, 0, 0);
  Drain();
  const CQorCodecManager::TCodecInfo *first = manager->GetCodecInfo(1);
  ASSERT_NE(first, nullptr);
  const IQorEncodeCodec *firstEncoder = first->encoder;
  // Starting the same line again with the same codec keeps the record and its encoder: both
  // pointers compare equal.
  proxy->StartCodec(1, 0, 0, 0);
  Drain();
  EXPECT_EQ(manager->GetCodecInfo(1), first);
  EXPECT_EQ(manager->GetCodecInfo(1)->encoder, firstEncoder);

  // The built-in list: g711u, g711a, gsm, g729, iLBC, Speex.
  const CQorCodecManager::TCodecInfo *info = manager->GetCodecInfo(1);
  // The decoders keep the order of the list above, with the codec numbers in internals.
  ASSERT_EQ(info->decoders.size(), 6u);
  const uint32_t internals[] = {0, 8, 3, 18, 98, 97};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(info->decoders[i].internal, internals[i]);
    // A decoder is null only for 18, and for 98 when kQorCodeciLBCBuilt is false; every other
    // entry must have one.
    EXPECT_EQ(info->decoders[i].decoder == nullptr, internals[i] == 18 || (internals[i] == 98 && !kQorCodeciLBCBuilt))
        << i;
  }

  proxy->StartCodec(1, 8, 0, 0);
  Drain();
  ASSERT_NE(manager->GetCodecInfo(1), nullptr);
  EXPECT_EQ(manager->GetCodecInfo(1)->internal, 8u);

  // G.729 payloads and telephone events find no decoder; the G.729 encoder
  // accepts blocks and sends nothing.
  proxy->StartCodec(2, 18, 0, 0);
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160);
  proxy->Encode(2, Block(tone, 0, 160), 160, 0);
  // Codecs 18 and 101 have no decoder and 12345 is not configured; none of the three reaches the
  // audio stub, as the empty list below checks.
  proxy->Decode(2, 18, 160, Bytes(std::vector<uint8_t>(20, 1)), 20);
  proxy->Decode(2, 101, 160, Bytes(std::vector<uint8_t>(4, 1)), 4);
  proxy->Decode(2, 12345, 160, Bytes(std::vector<uint8_t>(4, 1)), 4);
  // Lines without a record: the buffers are freed, nothing else happens.
  proxy->Encode(7, Block(tone, 0, 160), 160, 0);
  proxy->Decode(7, 0, 160, Bytes(std::vector<uint8_t>(160, 0xFF)), 160);
  proxy->SilenceStarted(7);
  proxy->StopCodec(7);
  Drain();
  EXPECT_TRUE(rtp->Take().empty());
  EXPECT_TRUE(audio->Take().empty());

  proxy->StopCodec(1);
  proxy->StopCodec(2);
  Drain();
  // StopCodec removes the record, so the lookup gives null.
  EXPECT_EQ(manager->GetCodecInfo(1), nullptr);
  EXPECT_EQ(manager->GetCodecInfo(2), nullptr);
}

// The frame= value the SIP engine passes sizes G.711 packets only within its
// bound: a peer asking for 4000000000 or 1 gets 20 ms packets.
TEST_F(CodecManagerTest, PeerFrameLengthIsBounded) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  struct Row {
    uint32_t line, frame, bytes;
  } rows[] = {{1, 4000000000u, 160}, {2, 1, 160}, {3, 240, 240}, {4, 0, 160}};
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160 * 3);
  for (const Row &r : rows) {
    proxy->StartCodec(r.line, 0, r.frame, 0);
    for (int b = 0; b < 3; ++b)
      proxy->Encode(r.line, Block(tone, 160 * b, 160), 160, 0);
  }
  Drain();
  std::vector<Sent> sent = rtp->Take();
  for (const Row &r : rows) {
    std::vector<uint32_t> stamps;
    for (const Sent &s : sent)
      if (s.line == r.line) {
        EXPECT_EQ(s.payload.size(), r.bytes) << "frame=" << r.frame;
        stamps.push_back(s.timestamp);
      }
    // 480 encoded samples give three 160-byte packets ending at 160, 320 and 480, or two 240-byte
    // packets at 240 and 480; G.711 puts one byte per sample, so bytes is also each packet's
    // sample count.
    ASSERT_EQ(stamps.size(), 480 / r.bytes) << "frame=" << r.frame;
    for (size_t i = 0; i < stamps.size(); ++i)
      EXPECT_EQ(stamps[i], r.bytes * (i + 1)) << "frame=" << r.frame;
  }
}

// After phase 5 every call only frees its buffers.
TEST_F(CodecManagerTest, StoppingDropsEverything) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  proxy->StartCodec(1, 3, 0, 0);
  ASSERT_TRUE(registrar->NotifyPhase(5, true));
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 160);
  proxy->Encode(1, Block(tone, 0, 160), 160, 0);
  proxy->Decode(1, 0, 160, Bytes(std::vector<uint8_t>(160, 0xFF)), 160);
  proxy->StartCodec(2, 0, 0, 0);
  Drain();
  EXPECT_TRUE(rtp->Take().empty());
  EXPECT_TRUE(audio->Take().empty());
  EXPECT_EQ(manager->GetCodecInfo(2), nullptr);
}

// Without peers the manager still codes; the results are freed.
TEST_F(CodecManagerTest, WorksWithoutPeers) {
  // Without peers rtp and audio are null, so the test can read only the manager's record.
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::vector<int16_t> tone = mediatest::Sine(440, 8000, 480);
  for (uint32_t codec : {0u, 8u, 3u, 97u, 98u}) {
    proxy->StartCodec(1, codec, 0, 0);
    for (int b = 0; b < 3; ++b)
      proxy->Encode(1, Block(tone, 160 * b, 160), 160, 0);
    proxy->Decode(1, 0, 160 * 1000, Bytes(std::vector<uint8_t>(160, 0x55)), 160);
  }
  Drain();
  EXPECT_NE(manager->GetCodecInfo(1), nullptr);
}

}  // namespace

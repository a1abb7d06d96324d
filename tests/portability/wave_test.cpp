// Wave calls and device discovery against the emulated OSS device. The emulator's
// clock is injected, so completion follows the clock the test moves; the layer's
// sleeps are recorded through the seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "portability/fakeoss.h"
#include "portability/sounddev.h"
#include "portability/wave.h"

namespace {

// Emulated clock in nanoseconds, starting at one second; SetUp puts it back to this value before
// every test, and it only moves when a test calls AdvanceMs.
std::atomic<uint64_t> g_ns{1000000000ull};
// Handed to FakeOssSetClock, so the emulator's play and capture positions follow this counter
// rather than real time.
uint64_t FakeNow() { return g_ns.load(); }
// Converts milliseconds to nanoseconds: AdvanceMs(20) adds 20,000,000, the time 320 bytes take at
// 8 kHz mono 16-bit.
void AdvanceMs(uint64_t ms) { g_ns.fetch_add(ms * 1000000ull); }

// Guards g_sleeps, which the layer's threads append to through RecordSleep while the test thread
// reads it through Sleeps.
std::mutex g_sleepMu;
std::vector<uint32_t> g_sleeps;
// Armed by setting g_sleepHookArmed; the exchange in RecordSleep runs it at most once per arming,
// even if several threads sleep at the same moment.
std::function<void()> g_onSleep; // run once, on the sleeping thread
std::atomic<bool> g_sleepHookArmed{false};

// Records every sleep of the layer; long ones (open retries, timed completion) are not slept.
void RecordSleep(uint32_t us) {
  {
    // The lock lives in its own scope so it is released before g_onSleep runs; the hook calls back
    // into the layer, which may sleep and reach RecordSleep again, and the non-recursive mutex
    // would then deadlock.
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_sleeps.push_back(us);
  }
  // Only a sleep from 10 ms up to just under 50 ms can fire the hook, for example a 20000 us wait
  // of the capture thread; the 500000 us open retries never do.
  if (us >= 10000 && us < 50000 && g_sleepHookArmed.exchange(false))
    g_onSleep();
  // Sleeps of 50000 us or more are logged but return at once, so a busy device retried nine times
  // at 500 ms costs no real time, and the whole-header waits of 100 or 200 ms are not slept
  // either.
  if (us < 50000)
    usleep(us);
}

// Returns a copy taken under the lock, so callers can loop over it while layer threads keep
// appending.
std::vector<uint32_t> Sleeps() {
  std::lock_guard<std::mutex> lock(g_sleepMu);
  return g_sleeps;
}

// Polls every millisecond for up to ms of real time and returns true as soon as the layer has set
// WHDR_DONE, false once the deadline passes; it never moves the emulated clock.
bool WaitDone(const WAVEHDR &h, int ms = 2000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (h.dwFlags.load(std::memory_order_acquire) & WHDR_DONE)
      return true;
    usleep(1000);
  }
  return false;
}

// A single check without waiting, used after a real pause to show that a header has not completed
// yet.
bool Done(const WAVEHDR &h) { return (h.dwFlags.load(std::memory_order_acquire) & WHDR_DONE) != 0; }

// Builds a PCM format from rate, channels and bits; for Fmt(8000, 2, 16) the block is 2 * 16 / 8 =
// 4 bytes and the byte rate 32000.
tWAVEFORMATEX Fmt(DWORD rate, WORD channels, WORD bits) {
  tWAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Little-endian: Put16(v, 0x1234) appends 0x34 then 0x12, and Put32 writes its low half first.
void Put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(x & 0xFF);
  v.push_back(x >> 8);
}
void Put32(std::vector<uint8_t> &v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// A 16-bit mono WAV file written byte by byte.
void WriteWav16(const std::string &path, uint32_t rate, const std::vector<uint8_t> &data) {
  // Builds the 44-byte header (12 bytes of RIFF, 24 of fmt, 8 of data heading) followed by the
  // samples.
  std::vector<uint8_t> f;
  for (char c : std::string("RIFF"))
    f.push_back(static_cast<uint8_t>(c));
  // The RIFF length counts everything after its own 8 bytes: 36 more header bytes plus the data.
  Put32(f, 36 + static_cast<uint32_t>(data.size()));
  for (char c : std::string("WAVEfmt "))
    f.push_back(static_cast<uint8_t>(c));
  // A 16-byte fmt chunk: format code 1 (PCM), one channel, then the rate.
  Put32(f, 16);
  Put16(f, 1);
  Put16(f, 1);
  Put32(f, rate);
  // Byte rate and block align for 16-bit mono: two bytes per frame, so rate * 2 bytes a second.
  Put32(f, rate * 2);
  Put16(f, 2);
  Put16(f, 16);
  for (char c : std::string("data"))
    f.push_back(static_cast<uint8_t>(c));
  // The data chunk length is the sample byte count, so an 8000-byte source gives a 44 + 8000 byte
  // file.
  Put32(f, static_cast<uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  // The unnamed ofstream is flushed and closed at the end of this statement, so the file is
  // complete before the emulator reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), static_cast<long>(f.size()));
}

// Reads the whole file as bytes; a missing file gives an empty vector, which then fails the size
// checks.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deterministic bytes from a multiplicative recurrence, so a test can compare what the device
// received or captured byte for byte against what it queued, and headers built from different
// seeds carry different contents.
std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, since the low bits of such a recurrence repeat with short
    // periods; the lowest bit simply alternates.
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Only the path is set; every other field keeps FakeOssNode's default, and tests change just the
// fields they need.
FakeOssNode MakeNode(const std::string &path) {
  FakeOssNode n;
  n.path = path;
  return n;
}

class AudioTest : public ::testing::Test {
protected:
  // Each test gets its own temporary directory for WAV and ini files, a clock back at one second
  // and an empty sleep log.
  void SetUp() override {
    char tmpl[] = "/tmp/wave_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_ns = 1000000000ull;
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_sleeps.clear();
  }
  void TearDown() override {
    // The layer is reset first, while the emulator it talks to is still installed, and only then
    // is the emulator removed and its clock cleared.
    UnixAudioResetForTest();
    FakeOssUninstall();
    FakeOssSetClock(nullptr);
    // Disarms a hook a test may have left armed, so it cannot fire during the next test.
    g_sleepHookArmed = false;
    std::filesystem::remove_all(dir_);
  }
  // Installs the emulator with an injected clock and starts discovery and the threads.
  void Start(const FakeOssConfig &cfg, bool fake_clock = true) {
    // Order matters: InitUnixAudio runs discovery, which opens nodes and may sleep, so the
    // emulator, its clock and the sleep seam must all be in place before it.
    FakeOssInstall(cfg);
    if (fake_clock)
      FakeOssSetClock(FakeNow);
    OssCurrentSeam().sleep_us = RecordSleep;
    InitUnixAudio();
  }
  // Shorthand for a configuration with nodes only, no sndstat text and the emulated clock.
  void Start(const std::vector<FakeOssNode> &nodes) {
    FakeOssConfig cfg;
    cfg.nodes = nodes;
    Start(cfg);
  }
  std::string dir_;
};

TEST(WaveHeaderTest, PointerFieldsArePointerSizedInWin32Order) {
  // Every field that carries a pointer must hold a 64-bit address, in the Win32 order.
  EXPECT_EQ(offsetof(WAVEHDR, lpData), 0u);
  // Pointer-carrying fields must be as wide as void *, which on a 64-bit build is 8 bytes rather
  // than the 4 of a DWORD.
  EXPECT_EQ(sizeof(WAVEHDR::lpData), sizeof(void *));
  EXPECT_EQ(sizeof(WAVEHDR::dwUser), sizeof(void *));
  EXPECT_EQ(sizeof(WAVEHDR::lpNext), sizeof(void *));
  EXPECT_LT(offsetof(WAVEHDR, lpData), offsetof(WAVEHDR, dwBufferLength));
  EXPECT_LT(offsetof(WAVEHDR, dwBufferLength), offsetof(WAVEHDR, dwBytesRecorded));
  EXPECT_LT(offsetof(WAVEHDR, dwBytesRecorded), offsetof(WAVEHDR, dwUser));
  EXPECT_LT(offsetof(WAVEHDR, dwUser), offsetof(WAVEHDR, dwFlags));
  EXPECT_LT(offsetof(WAVEHDR, dwFlags), offsetof(WAVEHDR, dwLoops));
  EXPECT_LT(offsetof(WAVEHDR, dwLoops), offsetof(WAVEHDR, lpNext));
  EXPECT_LT(offsetof(WAVEHDR, lpNext), offsetof(WAVEHDR, reserved));
  // lpNext must also sit on a pointer-aligned offset, not only be pointer sized.
  EXPECT_EQ(offsetof(WAVEHDR, lpNext) % alignof(void *), 0u);
}

TEST(SndstatTest, AudioDevicesSection) {
  struct Case {
    const char *name;
    const char *text;
    SysDeviceList expected;
  };
  // Each number maps to /dev/dsp followed by that number, with 0 giving plain /dev/dsp: "-3:
  // minus" and "x: word" both land on /dev/dsp and "+1: plus" on /dev/dsp1, and " [OSS]" is
  // appended to every description.
  const Case cases[] = {
      {"cards 0 and 1, no node for 0 or 2",
       "OSS/Free:3.8s2++-971130\nAudio devices:\n0: Card A\n1: Card B\n2: Card C\n\nSynth devices:\n",
       {{"/dev/dsp", "Card A [OSS]"}, {"/dev/dsp1", "Card B [OSS]"}}},
      {"no section", "Mixers:\n0: Card A\n", {}},
      {"header must match exactly", "Audio devices: \n1: Card B\n", {}},
      {"line without colon-blank skipped; blank line ends", "Audio devices:\nnoise\n1:B\n 1: B\n\n1: after\n",
       {{"/dev/dsp1", "B [OSS]"}}},
      {"signs and words", "Audio devices:\n-3: minus\n+1: plus\nx: word\n",
       {{"/dev/dsp", "minus [OSS]"}, {"/dev/dsp1", "plus [OSS]"}, {"/dev/dsp", "word [OSS]"}}},
      {"description keeps later colons", "Audio devices:\n1: a: b\n", {{"/dev/dsp1", "a: b [OSS]"}}},
      {"huge number adds nothing", "Audio devices:\n99999999999999999999: big\n", {}},
  };
  // Only /dev/dsp and /dev/dsp1 count as existing, so "2: Card C" in the first case adds nothing.
  auto exists = [](const char *p) { return strcmp(p, "/dev/dsp") == 0 || strcmp(p, "/dev/dsp1") == 0; };
  for (const Case &c : cases) {
    SysDeviceList got;
    // The same parser sees every case, from a header with a trailing blank to a number too large
    // to yield a device.
    ParseSndstat(c.text, exists, &got);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(AudioTest, DiscoveryUsesSndstatNamesAndStopsAtFirstMissingNumber) {
  FakeOssConfig cfg;
  cfg.nodes = {MakeNode("/dev/dsp"), MakeNode("/dev/dsp1"), MakeNode("/dev/dsp3")};
  cfg.has_sndstat = true;
  // Card 2 is named here, but /dev/dsp2 has no node, so neither it nor /dev/dsp3 is listed.
  cfg.sndstat = "Audio devices:\n0: Card A\n1: A card with a name longer than thirty-one\n2: Card C\n";
  Start(cfg);
  SysDeviceList expected = {{"/dev/dsp", "Card A [OSS]"},
                            {"/dev/dsp1", "A card with a name longer than thirty-one [OSS]"}};
  EXPECT_EQ(m_cSysDevices, expected);
  ASSERT_EQ(waveOutGetNumDevs(), 2u); // /dev/dsp3 lies past the missing /dev/dsp2
  ASSERT_EQ(waveInGetNumDevs(), 2u);
  waveoutcaps_tag caps;
  // Filling with 0xFF shows which fields the layer leaves untouched, as the checks of wReserved1
  // and dwSupport expect.
  memset(&caps, 0xFF, sizeof caps);
  ASSERT_EQ(waveOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Card A [OSS]");
  EXPECT_EQ(caps.wChannels, 2);
  EXPECT_EQ(caps.wReserved1, 0xFFFF); // left as the caller set it
  EXPECT_EQ(caps.dwSupport, 0xFFFFFFFFu);
  waveincaps_tag in;
  ASSERT_EQ(waveInGetDevCaps(1, &in, sizeof in), MMSYSERR_NOERROR);
  // The name is cut to 31 characters plus the terminator: "A card with a name longer than " is
  // exactly 31 characters, trailing blank included.
  EXPECT_STREQ(in.szPname, "A card with a name longer than ");
  // A path that discovery did not list has no description, so the path itself is answered.
  EXPECT_EQ(GetSummary("/dev/dsp9"), "/dev/dsp9");
}

TEST_F(AudioTest, NoDeviceIsNotAnError) {
  Start(std::vector<FakeOssNode>{});
  EXPECT_EQ(waveOutGetNumDevs(), 0u);
  EXPECT_EQ(waveInGetNumDevs(), 0u);
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  HWAVEOUT out = nullptr;
  HWAVEIN in = nullptr;
  // With no devices, WAVE_MAPPER has nothing to try, and a query with a null handle gets the same
  // answer as an open.
  EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_BADDEVICEID);
}

TEST_F(AudioTest, EnvironmentVariableInstallsTheEmulatorForTheWholeProgram) {
  // The ini file supplies sndstat lines in one section and per-node settings in a section named by
  // the node's path.
  std::ofstream(dir_ + "/dev.ini") << "[sndstat]\nline=Audio devices:\nline=0: From the file\n"
                                      "[/dev/dsp]\nduplex=0\nstereo=0\n";
  ASSERT_FALSE(FakeOssInstalled());
  // The variable is removed right after InitUnixAudio, yet the emulator stays installed until
  // TearDown uninstalls it.
  setenv(FAKEOSS_ENV, (dir_ + "/dev.ini").c_str(), 1);
  InitUnixAudio();
  unsetenv(FAKEOSS_ENV);
  ASSERT_EQ(waveOutGetNumDevs(), 1u);
  waveoutcaps_tag caps;
  ASSERT_EQ(waveOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "From the file [OSS]");
  // stereo=0 in the file gives one channel, and duplex=0 on the next line reaches the device's
  // m_duplex.
  EXPECT_EQ(caps.wChannels, 1);
  EXPECT_FALSE(SearchAudioDevice(0, FALSE)->m_duplex);
}

TEST_F(AudioTest, FormatsMaskAndMapperFollowWhatTheDeviceAnswered) {
  FakeOssNode u8mono = MakeNode("/dev/dsp");
  u8mono.s16 = false;
  u8mono.stereo = false;
  FakeOssNode bent = MakeNode("/dev/dsp1");
  bent.u8 = false;
  // Asking this node for 11025 Hz gets 11000 back, so that rate counts as unsupported there.
  bent.rate_answers = {{11025, 11000}};
  Start({u8mono, bent});
  waveoutcaps_tag caps;
  ASSERT_EQ(waveOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(caps.dwFormats, 0x111u); // 11.025, 22.05, 44.1 kHz mono 8-bit
  EXPECT_EQ(caps.wChannels, 1);
  ASSERT_EQ(waveOutGetDevCaps(1, &caps, sizeof caps), MMSYSERR_NOERROR);
  // 0xCC0 sets bits 6, 7, 10 and 11 only: 16-bit at 22.05 and 44.1 kHz, nothing at 11.025 kHz
  // because of the bent answer, and no 8-bit bits since u8 is off.
  EXPECT_EQ(caps.dwFormats, 0xCC0u); // 16-bit at 22.05 and 44.1 kHz; 11025 answered 11000

  struct Case {
    tWAVEFORMATEX fmt;
    MMRESULT result;
    const char *device;
  };
  // WAVE_MAPPER takes the first device that can run the format; 8 kHz stereo 8-bit fits neither,
  // since the first node is mono and the second has no 8-bit.
  const Case cases[] = {
      {Fmt(8000, 1, 16), MMSYSERR_NOERROR, "/dev/dsp1"}, // 8 kHz 16-bit only on the second
      {Fmt(8000, 1, 8), MMSYSERR_NOERROR, "/dev/dsp"},
      {Fmt(44100, 2, 16), MMSYSERR_NOERROR, "/dev/dsp1"},
      {Fmt(11025, 1, 16), MMSYSERR_BADDEVICEID, nullptr}, // bent by one, not 16-bit on the other
      {Fmt(8000, 2, 8), MMSYSERR_BADDEVICEID, nullptr},
  };
  for (const Case &c : cases) {
    std::string name = std::to_string(c.fmt.nSamplesPerSec) + "/" + std::to_string(c.fmt.nChannels) + "/" +
                       std::to_string(c.fmt.wBitsPerSample);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &c.fmt, 0, 0, 0), c.result) << name;
    if (c.device) {
      // The handle is the CAudioDevice object itself, so its path shows which node the mapper
      // picked.
      EXPECT_EQ(static_cast<CAudioDevice *>(h)->m_path, c.device) << name;
      // Each opened device is closed before the next case, so no case finds a device still in use.
      EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
  }
}

TEST_F(AudioTest, DuplexDeviceIsSharedByBothDirections) {
  FakeOssNode n = MakeNode("/dev/dsp");
  n.exclusive = true; // a second open of the node would answer EBUSY
  Start({n});
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  // Both orders must end with one descriptor shared by the two directions.
  for (bool capture_first : {true, false}) {
    const char *order = capture_first ? "capture first" : "playback first";
    unsigned opens_before = FakeOssGetStats("/dev/dsp").opens;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    if (capture_first) {
      ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_NOERROR) << order;
      ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, 0), MMSYSERR_NOERROR) << order;
    } else {
      ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, 0), MMSYSERR_NOERROR) << order;
      ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_NOERROR) << order;
    }
    EXPECT_EQ(in, out) << order;
    // Only one more open reaches the node; with exclusive set, a second one would have failed.
    EXPECT_EQ(FakeOssGetStats("/dev/dsp").opens, opens_before + 1) << order;
    EXPECT_EQ(static_cast<CAudioDevice *>(in)->m_openCount, 2) << order;
    // Sharing keeps the format the device has.
    tWAVEFORMATEX other = Fmt(16000, 1, 16);
    HWAVEOUT third = nullptr;
    // A third open with another rate is refused as a bad format, not as busy, because the shared
    // device keeps the format it was opened with.
    EXPECT_EQ(waveOutOpen(&third, 0, &other, 0, 0, 0), WAVERR_BADFORMAT) << order;
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    // The node stays open until the last user closes: one close leaves open_now at 1, the second
    // brings it to 0.
    EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 1u) << order;
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 0u) << order;
  }
  // Every layer sleep is logged, so any wait of 50 ms or more would mean an open had been retried.
  for (uint32_t us : Sleeps())
    EXPECT_LT(us, 50000u) << "no open was retried";
}

TEST_F(AudioTest, BusyNonDuplexDeviceKeepsItsNumber) {
  FakeOssNode a = MakeNode("/dev/dsp"), b = MakeNode("/dev/dsp1"), c = MakeNode("/dev/dsp2");
  a.duplex = b.duplex = c.duplex = false;
  Start({a, b, c});
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  HWAVEOUT first = nullptr, second = nullptr, again = nullptr;
  ASSERT_EQ(waveOutOpen(&first, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&second, 1, &f, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(static_cast<CAudioDevice *>(second)->m_path, "/dev/dsp1"); // the device listed as 1
  // The non-duplex device 0 is already open for output, so a second open of it, or an input open
  // as on the next line, is refused as allocated.
  EXPECT_EQ(waveOutOpen(&again, 0, &f, 0, 0, 0), MMSYSERR_ALLOCATED);
  HWAVEIN in = nullptr;
  EXPECT_EQ(waveInOpen(&in, 0, &f, 0, 0, 0), MMSYSERR_ALLOCATED);
  // The mapper skips devices 0 and 1, both open, and takes /dev/dsp2; a further mapper request
  // then finds none free.
  ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR); // passes over the open ones
  EXPECT_EQ(static_cast<CAudioDevice *>(in)->m_path, "/dev/dsp2");
  HWAVEIN none = nullptr;
  EXPECT_EQ(waveInOpen(&none, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);
  // Only ids 0 to 2 exist, so 3 is a bad device id, not a busy one.
  EXPECT_EQ(waveOutOpen(&again, 3, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);
  waveInClose(in);
  waveOutClose(first);
  waveOutClose(second);
}

TEST_F(AudioTest, OpenAndQueryRefuseRatesTheDeviceBends) {
  FakeOssNode n = MakeNode("/dev/dsp");
  // Requested rates mapped to the rates the node answers; 11025 is not listed, so it is answered
  // unchanged.
  n.rate_answers = {{16000, 16100}, {12000, 12150}, {8000, 48000}, {32000, 31800}};
  Start({n});
  struct Case {
    DWORD rate;
    MMRESULT result;
  };
  // 16100 against 16000 is 0.625 % off and accepted, 12150 against 12000 is 1.25 % off and
  // refused; 8000 answered as 48000 is far outside.
  const Case cases[] = {
      {11025, MMSYSERR_NOERROR},  {16000, MMSYSERR_NOERROR}, // 0.6 % off
      {32000, MMSYSERR_NOERROR},                             // 0.6 % under
      {12000, WAVERR_BADFORMAT},                             // 1.25 % off
      {8000, WAVERR_BADFORMAT},                              // six times the rate
  };
  for (const Case &c : cases) {
    tWAVEFORMATEX f = Fmt(c.rate, 1, 16);
    // A query with a null handle must answer without leaving the node open, as the following check
    // shows.
    EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), c.result) << "query " << c.rate;
    EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 0u) << "query leaves it closed " << c.rate;
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), c.result) << "open " << c.rate;
    if (c.result == MMSYSERR_NOERROR) {
      // A query on the open device answers for the format it has.
      EXPECT_EQ(waveInOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR) << c.rate;
      // Picks a rate different from the one just opened, so the query must fail against the open
      // format.
      tWAVEFORMATEX other = Fmt(c.rate == 11025 ? 22050 : 11025, 1, 16);
      EXPECT_EQ(waveInOpen(nullptr, 0, &other, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT) << c.rate;
      EXPECT_EQ(static_cast<CAudioDevice *>(h)->m_openCount, 1) << c.rate;
      waveOutClose(h);
    }
    EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 0u) << c.rate;
  }
}

TEST_F(AudioTest, FailedDuplexSetupLeavesTheDeviceClosed) {
  FakeOssNode n = MakeNode("/dev/dsp");
  n.setduplex_fails = true;
  Start({n});
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  HWAVEOUT h = nullptr;
  // A device whose duplex setup fails reports no driver and is closed again, leaving m_fd at -1
  // and m_openCount at 0.
  EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NODRIVER);
  EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 0u);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NODRIVER);
  CAudioDevice *d = SearchAudioDevice(0, FALSE);
  EXPECT_EQ(d->m_fd, -1);
  EXPECT_EQ(d->m_openCount, 0);
}

TEST_F(AudioTest, BusyDeviceIsRetriedTenTimes) {
  struct Case {
    bool duplex;
    int busy_opens;
    MMRESULT result;
    uint32_t wait_us;
    size_t waits;
  };
  // busy_opens of 3 means three EBUSY answers, three waits and success on the fourth try; -1 means
  // always busy, giving nine waits between ten tries. Duplex devices wait 500 ms between tries,
  // one-way ones 50 ms.
  const Case cases[] = {
      {true, 3, MMSYSERR_NOERROR, 500000, 3},
      {true, -1, MMSYSERR_NODRIVER, 500000, 9},
      {false, 2, MMSYSERR_NOERROR, 50000, 2},
      {false, -1, MMSYSERR_NODRIVER, 50000, 9},
  };
  FakeOssNode n = MakeNode("/dev/dsp");
  Start({n});
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  for (const Case &c : cases) {
    std::string name = std::string(c.duplex ? "duplex" : "one-way") + " busy " + std::to_string(c.busy_opens);
    // The emulator gets the new busy count, and the layer's cached m_duplex is changed too,
    // because discovery ran once with the node as it first was.
    n.busy_opens = c.busy_opens;
    n.duplex = c.duplex;
    ASSERT_TRUE(FakeOssUpdateNode(n));
    SearchAudioDevice(0, FALSE)->m_duplex = c.duplex;
    {
      std::lock_guard<std::mutex> lock(g_sleepMu);
      // The log is cleared per case so only this case's waits are counted.
      g_sleeps.clear();
    }
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), c.result) << name;
    size_t waits = 0;
    for (uint32_t us : Sleeps())
      waits += us == c.wait_us;
    EXPECT_EQ(waits, c.waits) << name;
    if (h)
      waveOutClose(h);
  }
}

TEST_F(AudioTest, BusyDeviceAtStartUpIsReportedAndLeftOut) {
  FakeOssNode busy = MakeNode("/dev/dsp"), good = MakeNode("/dev/dsp1");
  // -1 makes every open of /dev/dsp answer busy, including the one discovery makes.
  busy.busy_opens = -1;
  testing::internal::CaptureStderr();
  Start({busy, good});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning: /dev/dsp appears to be a valid audio device, but I cannot\n"
                 "         open it.  Please ensure that no other applications are\n"
                 "         using the audio device (perhaps by trying ``lsof /dev/dsp'').\n");
  // The busy node is left out, so /dev/dsp1 becomes device 0.
  ASSERT_EQ(waveOutGetNumDevs(), 1u);
  EXPECT_EQ(SearchAudioDevice(0, FALSE)->m_path, "/dev/dsp1");
}

TEST_F(AudioTest, HangingOpensAreCutOffByTheAlarmEveryTime) {
  FakeOssNode a = MakeNode("/dev/dsp"), b = MakeNode("/dev/dsp1"), c = MakeNode("/dev/dsp2");
  // The first open of each of these two nodes hangs; /dev/dsp2 opens normally.
  a.hang_opens = b.hang_opens = 1;
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  Start({a, b, c});
  std::string err = testing::internal::GetCapturedStderr();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Two one-second alarms; one open left to its own 5 s limit takes 6 s.
  EXPECT_LT(seconds, 5.9);
  EXPECT_NE(err.find("``lsof /dev/dsp'')"), std::string::npos);
  EXPECT_NE(err.find("``lsof /dev/dsp1'')"), std::string::npos);
  ASSERT_EQ(waveOutGetNumDevs(), 1u);
  EXPECT_EQ(SearchAudioDevice(0, FALSE)->m_path, "/dev/dsp2");
  sigset_t mask;
  // Reads this thread's signal mask without changing it; discovery must not leave SIGALRM blocked
  // after using it to cut off opens.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGALRM)) << "SIGALRM left blocked";
}

class PlaybackTest : public AudioTest {
protected:
  void Open(FakeOssNode n, tWAVEFORMATEX f = Fmt(8000, 1, 16)) {
    // The emulator writes everything played on the node to this WAV file, which the tests then
    // read back.
    n.playback_wav = dir_ + "/out.wav";
    Start({n});
    ASSERT_EQ(waveOutOpen(&out_, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  }
  void Queue(WAVEHDR &h, std::vector<uint8_t> &data) {
    // Zeroing the whole header starts dwFlags, reserved and the other fields at 0 before it is
    // prepared.
    memset(static_cast<void *>(&h), 0, sizeof h);
    h.lpData = reinterpret_cast<LPSTR>(data.data());
    h.dwBufferLength = static_cast<DWORD>(data.size());
    waveOutPrepareHeader(out_, &h, sizeof h);
  }
  HWAVEOUT out_ = nullptr;
};

TEST_F(PlaybackTest, HeadersCompleteWhenTheDeviceHasPlayedThemAndInOrder) {
  Open(MakeNode("/dev/dsp"));
  std::vector<uint8_t> a = Pattern(320, 1), b = Pattern(160, 2);
  WAVEHDR ha, hb;
  Queue(ha, a);
  Queue(hb, b);
  ASSERT_EQ(waveOutWrite(out_, &ha, sizeof ha), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(out_, &hb, sizeof hb), MMSYSERR_NOERROR);
  // reserved holds the running total of bytes written when the header went out: 320 for the first,
  // 320 + 160 = 480 for the second.
  EXPECT_EQ(ha.reserved, 320u);
  EXPECT_EQ(hb.reserved, 480u);
  AdvanceMs(20); // 320 bytes at 16000 bytes a second
  ASSERT_TRUE(WaitDone(ha));
  // 50 ms of real time lets the completion thread run; hb still needs 10 ms more of emulated time,
  // since 160 bytes take 10 ms at 16000 bytes a second.
  usleep(50000);
  EXPECT_FALSE(Done(hb));
  AdvanceMs(10);
  ASSERT_TRUE(WaitDone(hb));
  FakeOssAdvance();
  std::vector<uint8_t> file = ReadFile(dir_ + "/out.wav");
  // A 44-byte header plus the 480 bytes of both buffers, a first and b right after it.
  ASSERT_EQ(file.size(), 44u + 480u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), file.begin() + 44));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), file.begin() + 44 + 320));
  EXPECT_EQ(FakeOssGetStats("/dev/dsp").underruns, 0u);
  waveOutClose(out_);
}

TEST_F(PlaybackTest, ResetCompletesQueuedHeadersAndPausesUntilRestart) {
  Open(MakeNode("/dev/dsp"));
  std::vector<uint8_t> data = Pattern(320, 3);
  WAVEHDR h1, h2, h3;
  Queue(h1, data);
  Queue(h2, data);
  Queue(h3, data);
  waveOutWrite(out_, &h1, sizeof h1);
  waveOutWrite(out_, &h2, sizeof h2);
  // Reset hands back both queued headers at once, before any emulated time has passed.
  ASSERT_EQ(waveOutReset(out_), MMSYSERR_NOERROR);
  EXPECT_TRUE(Done(h1));
  EXPECT_TRUE(Done(h2));
  waveOutWrite(out_, &h3, sizeof h3);
  EXPECT_EQ(h3.reserved, 320u); // the total started again at 0
  // 100 ms of emulated time would be far more than 320 bytes need, yet h3 stays incomplete until
  // waveOutRestart.
  AdvanceMs(100);
  usleep(50000);
  EXPECT_FALSE(Done(h3)) << "completion stays off after a reset";
  waveOutRestart(out_);
  EXPECT_TRUE(WaitDone(h3));
  // Pause stops completion only.
  WAVEHDR h4;
  Queue(h4, data);
  // Pausing before the write shows the write itself is still accepted; only completion waits for
  // the restart.
  waveOutPause(out_);
  waveOutWrite(out_, &h4, sizeof h4);
  AdvanceMs(100);
  usleep(50000);
  EXPECT_FALSE(Done(h4));
  waveOutRestart(out_);
  EXPECT_TRUE(WaitDone(h4));
  waveOutClose(out_);
}

TEST_F(PlaybackTest, WithoutPositionEachHeaderTakesItsWholeDuration) {
  struct Case {
    tWAVEFORMATEX fmt;
    DWORD length;
    uint32_t expected_us;
  };
  // Without a play position each header waits its whole length: 3200 bytes at 32000 bytes a second
  // is 100 ms, 1600 at 8000 is 200 ms, 2205 at 44100 is 50 ms.
  const Case cases[] = {
      {Fmt(8000, 2, 16), 3200, 100000},
      {Fmt(8000, 1, 8), 1600, 200000},
      {Fmt(22050, 1, 16), 2205, 50000},
  };
  for (const Case &c : cases) {
    std::string name = std::to_string(c.fmt.nSamplesPerSec) + "/" + std::to_string(c.fmt.nChannels) + "/" +
                       std::to_string(c.fmt.wBitsPerSample);
    FakeOssNode n = MakeNode("/dev/dsp");
    n.getoptr = false;
    Open(n, c.fmt);
    std::vector<uint8_t> data = Pattern(c.length, 4);
    WAVEHDR h;
    Queue(h, data);
    ASSERT_EQ(waveOutWrite(out_, &h, sizeof h), MMSYSERR_NOERROR) << name;
    // These waits are 50 ms or longer, so RecordSleep logs them without sleeping and the header
    // completes at once in real time.
    ASSERT_TRUE(WaitDone(h)) << name;
    std::vector<uint32_t> sleeps = Sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), c.expected_us), sleeps.end()) << name;
    waveOutClose(out_);
    // Open starts the layer again each time, so every case tears it down and clears the log
    // itself; the lock is held to the end of the loop body.
    UnixAudioResetForTest();
    FakeOssUninstall();
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_sleeps.clear();
  }
}

TEST_F(PlaybackTest, WriteErrorIsReportedAndLaterHeadersStayOnTime) {
  FakeOssNode n = MakeNode("/dev/dsp");
  // After 480 bytes the node fails one write with EIO, which the layer prints as error 5.
  n.eio_after = 480; // takes 480 bytes, then one write fails
  Open(n);
  std::vector<uint8_t> data = Pattern(320, 5);
  WAVEHDR h1, h2, h3;
  Queue(h1, data);
  Queue(h2, data);
  Queue(h3, data);
  testing::internal::CaptureStdout();
  EXPECT_EQ(waveOutWrite(out_, &h1, sizeof h1), MMSYSERR_NOERROR);
  // h2's write fails part way: the device takes 160 of its 320 bytes, then the error comes.
  EXPECT_NE(waveOutWrite(out_, &h2, sizeof h2), MMSYSERR_NOERROR);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("playData: write error: 5\n"), std::string::npos) << said;
  EXPECT_TRUE(Done(h2)) << "a failed header is handed back at once";
  ASSERT_EQ(waveOutWrite(out_, &h3, sizeof h3), MMSYSERR_NOERROR);
  EXPECT_EQ(h3.reserved, 800u); // 320 + the 160 the device took + 320
  // 800 bytes at 16000 bytes a second take exactly 50 ms, so h3 completes at its own total and not
  // 160 bytes later.
  AdvanceMs(50);                 // 800 bytes
  EXPECT_TRUE(WaitDone(h1));
  EXPECT_TRUE(WaitDone(h3));
  waveOutClose(out_);
}

TEST_F(PlaybackTest, StalledDeviceDropsTheWriteInsteadOfBlocking) {
  FakeOssNode node = MakeNode("/dev/dsp");
  node.play_buffer = 4096;
  Open(node); // the clock never moves: the device never drains
  std::vector<uint8_t> data = Pattern(320, 6);
  std::vector<WAVEHDR> hs(20);
  int failed_at = -1;
  // Stops at the first failing write; each one must return in under a second of real time rather
  // than block on the full device.
  for (int i = 0; i < 20 && failed_at < 0; ++i) {
    Queue(hs[i], data);
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    MMRESULT r = waveOutWrite(out_, &hs[i], sizeof hs[i]);
    testing::internal::GetCapturedStdout();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 1.0) << "write " << i;
    if (r != MMSYSERR_NOERROR)
      failed_at = i;
  }
  // 12 x 320 = 3840 bytes fit in 4096, while 13 x 320 = 4160 would not.
  ASSERT_EQ(failed_at, 12); // 12 x 320 bytes fit in the device's 4 KiB, the 13th does not
  EXPECT_TRUE(Done(hs[12]));
  // 3840 bytes from the first twelve headers plus the 256 bytes of the 13th that still fit make
  // 4096; the rest of that header is dropped.
  EXPECT_EQ(SearchAudioDevice(0, FALSE)->m_bytesWritten, 4096u); // only what the device took
  waveOutReset(out_);
  waveOutClose(out_);
}

// A sound server's OSS layer answers a request without a fragment count with
// a dozen 256-byte fragments (192 ms at 8 kHz), less than the phone keeps
// queued; the layer then asks for enough fragments for a few seconds, so a
// second queued at once is taken without a wait, even before the device
// plays anything (the clock never moves here).
TEST_F(PlaybackTest, ADeviceOfADozenSmallFragmentsIsAskedForSeconds) {
  const tWAVEFORMATEX formats[] = {Fmt(8000, 1, 16), Fmt(48000, 2, 16)};
  for (const tWAVEFORMATEX &f : formats) {
    SCOPED_TRACE(f.nSamplesPerSec);
    FakeOssNode node = MakeNode("/dev/dsp");
    node.open_fragments = 12;
    // A 1 MiB play buffer keeps the buffer size from being the limit, so only the fragment request
    // decides whether writes are taken.
    node.play_buffer = 1 << 20;
    Open(node, f);
    // One block is 20 ms: 8000 / 50 * 1 * 2 = 320 bytes at 8 kHz mono, 48000 / 50 * 2 * 2 = 3840
    // at 48 kHz stereo, so 50 blocks are one second.
    const DWORD block = f.nSamplesPerSec / 50 * f.nChannels * 2;
    std::vector<uint8_t> data = Pattern(block, 7);
    std::vector<WAVEHDR> hs(50);
    for (WAVEHDR &h : hs) {
      Queue(h, data);
      ASSERT_EQ(waveOutWrite(out_, &h, sizeof h), MMSYSERR_NOERROR) << &h - hs.data();
    }
    // All 50 blocks must be taken without the clock moving: 16000 bytes in the first case, 192000
    // in the second.
    EXPECT_EQ(SearchAudioDevice(0, FALSE)->m_bytesWritten, 50u * block);
    waveOutReset(out_);
    waveOutClose(out_);
    UnixAudioResetForTest();
    FakeOssUninstall();
  }
}

class CaptureTest : public AudioTest {
protected:
  void Open(std::vector<uint8_t> source) {
    source_ = std::move(source);
    // The emulator plays this WAV file back as the node's capture input at 8 kHz 16-bit mono.
    WriteWav16(dir_ + "/src.wav", 8000, source_);
    FakeOssNode n = MakeNode("/dev/dsp");
    n.capture_wav = dir_ + "/src.wav";
    Start({n});
    tWAVEFORMATEX f = Fmt(8000, 1, 16);
    ASSERT_EQ(waveInOpen(&in_, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  }
  void Add(WAVEHDR &h, std::vector<uint8_t> &buf) {
    memset(static_cast<void *>(&h), 0, sizeof h);
    // 0xAB marks bytes the layer did not write, so an untouched buffer can be recognised.
    std::fill(buf.begin(), buf.end(), 0xAB);
    h.lpData = reinterpret_cast<LPSTR>(buf.data());
    h.dwBufferLength = static_cast<DWORD>(buf.size());
    waveInPrepareHeader(in_, &h, sizeof h);
    ASSERT_EQ(waveInAddBuffer(in_, &h, sizeof h), MMSYSERR_NOERROR);
  }
  HWAVEIN in_ = nullptr;
  std::vector<uint8_t> source_;
};

TEST_F(CaptureTest, HeadersAreFilledWithTheSourceInOrder) {
  Open(Pattern(8000, 7));
  std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(320));
  std::vector<WAVEHDR> hs(3);
  for (int i = 0; i < 3; ++i)
    Add(hs[i], bufs[i]);
  ASSERT_EQ(waveInStart(in_), MMSYSERR_NOERROR);
  // The device's clock starts at the capture thread's first read, whenever that comes.
  for (int i = 0; i < 300 && !Done(hs[2]); ++i) {
    AdvanceMs(20);
    usleep(5000);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitDone(hs[i])) << i;
    EXPECT_EQ(hs[i].dwBytesRecorded, 320u);
    // Header i must hold source bytes i * 320 to i * 320 + 319, in queue order.
    EXPECT_TRUE(std::equal(bufs[i].begin(), bufs[i].end(), source_.begin() + i * 320)) << "header " << i;
  }
  EXPECT_EQ(FakeOssGetStats("/dev/dsp").overruns, 0u);
  waveInReset(in_);
  waveInClose(in_);
}

TEST_F(CaptureTest, HeaderOfAnotherLengthIsHandedBackEmpty) {
  Open(Pattern(8000, 8));
  std::vector<uint8_t> b1(320), b2(160);
  WAVEHDR h1, h2;
  Add(h1, b1);
  // While the capture thread waits for 320 bytes, the queue is reset and gets a shorter header.
  g_onSleep = [&] {
    waveInReset(in_);
    memset(static_cast<void *>(&h2), 0, sizeof h2);
    h2.lpData = reinterpret_cast<LPSTR>(b2.data());
    h2.dwBufferLength = 160;
    // A nonzero dwBytesRecorded to start with shows the layer sets it to 0 when it hands the
    // header back.
    h2.dwBytesRecorded = 0xDEAD;
    std::fill(b2.begin(), b2.end(), 0xAB);
    waveInAddBuffer(in_, &h2, sizeof h2);
    waveInStart(in_);
  };
  g_sleepHookArmed = true;
  waveInStart(in_);
  ASSERT_TRUE(WaitDone(h1)) << "reset hands back queued headers";
  EXPECT_EQ(h1.dwBytesRecorded, 0u);
  // The device was reset with the queue, so its clock starts again from the next read.
  for (int i = 0; i < 200 && !Done(h2); ++i) {
    AdvanceMs(20);
    usleep(10000);
  }
  // A header of 160 bytes while the device reads in 320-byte units must come back done, empty and
  // with every byte still 0xAB.
  ASSERT_TRUE(Done(h2)) << "the mismatched header must not be lost";
  EXPECT_EQ(h2.dwBytesRecorded, 0u);
  EXPECT_TRUE(std::all_of(b2.begin(), b2.end(), [](uint8_t x) { return x == 0xAB; }));
  waveInReset(in_);
  waveInClose(in_);
}

ssize_t (*g_innerRead)(int, void *, size_t);
std::atomic<bool> g_readArmed{false};
std::atomic<bool> g_closedWhileReading{false};
std::atomic<bool> g_closeDone{false};
std::thread g_closer;
HWAVEIN g_closeHandle;

// Closes the device from another thread while the capture thread is inside read.
ssize_t ReadThatRacesAClose(int fd, void *buf, size_t len) {
  // The exchange lets only the first read of the capture thread start the race; later reads pass
  // straight through.
  if (g_readArmed.exchange(false)) {
    g_closer = std::thread([] {
      waveInClose(g_closeHandle);
      g_closeDone = true;
    });
    // Stays inside this read for up to 200 ms while the other thread tries to close the device.
    for (int i = 0; i < 200 && !g_closeDone; ++i)
      usleep(1000);
    // A close that waited its limit out returns and leaves the descriptor
    // to the reader: what must not happen is the descriptor going.
    g_closedWhileReading = FakeOssGetStats("/dev/dsp").open_now == 0;
  }
  // Forwards to the read that was in the seam before this one replaced it.
  return g_innerRead(fd, buf, len);
}

TEST_F(CaptureTest, CloseWaitsUntilTheCaptureThreadHasLeftTheDescriptor) {
  std::vector<uint8_t> src = Pattern(8000, 9);
  WriteWav16(dir_ + "/src.wav", 8000, src);
  FakeOssNode n = MakeNode("/dev/dsp");
  n.capture_wav = dir_ + "/src.wav";
  FakeOssConfig cfg;
  cfg.nodes = {n};
  FakeOssInstall(cfg);
  FakeOssSetClock(FakeNow);
  OssCurrentSeam().sleep_us = RecordSleep;
  // The original read is kept before the seam is replaced, so the wrapper can forward to it.
  g_innerRead = OssCurrentSeam().read;
  OssCurrentSeam().read = ReadThatRacesAClose;
  InitUnixAudio();
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  ASSERT_EQ(waveInOpen(&in_, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  g_closeHandle = in_;
  g_closeDone = false;
  g_closedWhileReading = false;
  std::vector<uint8_t> b(320);
  WAVEHDR h;
  Add(h, b);
  g_readArmed = true;
  waveInStart(in_);
  // Waits up to two seconds of real time for waveInClose to return on the closer thread.
  for (int i = 0; i < 2000 && !g_closeDone; ++i)
    usleep(1000);
  EXPECT_TRUE(g_closeDone) << "close finished once the reader left";
  if (g_closer.joinable())
    g_closer.join();
  EXPECT_FALSE(g_closedWhileReading) << "the descriptor was closed under the capture thread's read";
  // The capture thread closes the device as it leaves, maybe a moment later.
  for (int i = 0; i < 5000 && FakeOssGetStats("/dev/dsp").open_now != 0; ++i)
    usleep(1000);
  EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 0u);
}

ssize_t (*g_innerWrite)(int, const void *, size_t);
std::atomic<bool> g_writeArmed{false};
std::atomic<bool> g_closedWhileWriting{false};
std::atomic<bool> g_outCloseDone{false};
std::thread g_outCloser;
HWAVEOUT g_outCloseHandle;
std::string g_reusePath;
std::atomic<int> g_reusedFd{-1};

// Closes the device from another thread while waveOutWrite is inside write, and
// opens a file at once, as another thread of the program would.
ssize_t WriteThatRacesAClose(int fd, const void *buf, size_t len) {
  // Only the first write starts the race; the exchange disarms it for every later write.
  if (g_writeArmed.exchange(false)) {
    g_outCloser = std::thread([] {
      waveOutClose(g_outCloseHandle);
      // open returns the lowest free descriptor number, so if the node's descriptor had just been
      // closed, this file would probably get the same number and the forwarded write would land in
      // it.
      g_reusedFd = open(g_reusePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      g_outCloseDone = true;
    });
    for (int i = 0; i < 200 && !g_outCloseDone; ++i)
      usleep(1000);
    // open_now of 0 here means the node was closed while this write still used its descriptor.
    g_closedWhileWriting = FakeOssGetStats("/dev/dsp").open_now == 0;
  }
  return g_innerWrite(fd, buf, len);
}

TEST_F(PlaybackTest, CloseWaitsUntilAWriteHasLeftTheDescriptor) {
  FakeOssNode n = MakeNode("/dev/dsp");
  n.playback_wav = dir_ + "/out.wav";
  FakeOssConfig cfg;
  cfg.nodes = {n};
  FakeOssInstall(cfg);
  FakeOssSetClock(FakeNow);
  OssCurrentSeam().sleep_us = RecordSleep;
  g_innerWrite = OssCurrentSeam().write;
  OssCurrentSeam().write = WriteThatRacesAClose;
  InitUnixAudio();
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  ASSERT_EQ(waveOutOpen(&out_, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  g_outCloseHandle = out_;
  g_outCloseDone = false;
  g_closedWhileWriting = false;
  g_reusePath = dir_ + "/other";
  g_reusedFd = -1;
  std::vector<uint8_t> data = Pattern(320, 10);
  WAVEHDR h;
  Queue(h, data);
  g_writeArmed = true;
  testing::internal::CaptureStdout();
  // The closer thread is started from inside this call, through the seam's write.
  waveOutWrite(out_, &h, sizeof h);
  testing::internal::GetCapturedStdout();
  if (g_outCloser.joinable())
    g_outCloser.join();
  EXPECT_TRUE(g_outCloseDone);
  EXPECT_FALSE(g_closedWhileWriting) << "the descriptor was closed under the write";
  // Had the number been handed out again during the write, the samples went to that file.
  ASSERT_GE(g_reusedFd.load(), 0);
  close(g_reusedFd);
  // An empty file shows no samples reached the reused descriptor number.
  EXPECT_EQ(std::filesystem::file_size(g_reusePath), 0u) << "the write reached another file";
  for (int i = 0; i < 5000 && FakeOssGetStats("/dev/dsp").open_now != 0; ++i)
    usleep(1000);
  EXPECT_EQ(FakeOssGetStats("/dev/dsp").open_now, 0u);
}

// Registered with atexit in the child; the exact stderr check below fails if it ever prints.
void SayExitHandlersRan() { fputs("exit handlers ran\n", stderr); }

// A poll thread that cannot be started ends the process like every other start-up
// failure: the panic line, status 1, and no exit handlers while threads may run.
TEST_F(AudioTest, ThreadThatCannotStartPanicsWithoutExitHandlers) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The panic ends only the forked child, whose exit status and stderr the parent then checks.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stderr goes into the pipe so the parent can read the panic line.
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    atexit(SayExitHandlersRan);
    // No thread can get a stack of a whole address space.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stack of 2^50 bytes cannot be mapped, so every later pthread_create using the default
    // attributes fails.
    pthread_attr_setstacksize(&attr, size_t(1) << 50);
    // A GNU extension that makes these attributes the default for threads created afterwards in
    // this process.
    pthread_setattr_default_np(&attr);
    FakeOssInstall(FakeOssConfig{});
    InitUnixAudio();
    // Reached only if InitUnixAudio returns; status 99 would then fail the check for status 1.
    _exit(99);
  }
  // The parent closes its write end, or the read loop would never see end of file.
  close(pipe_fds[1]);
  std::string err;
  char buf[256];
  // Reads until end of file, which comes once the child has exited and its copy of the write end
  // is closed.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    err.append(buf, size_t(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status << " " << err;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "Panic: Failed to create thread\n");
}

TEST_F(AudioTest, VolumeCallsAnswerMmsyserrCodes) {
  FakeOssNode with = MakeNode("/dev/dsp"), without = MakeNode("/dev/dsp1");
  without.mixer = false;
  Start({with, without});
  tWAVEFORMATEX f = Fmt(8000, 1, 16);
  HWAVEOUT mixer = nullptr, plain = nullptr;
  ASSERT_EQ(waveOutOpen(&mixer, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&plain, 1, &f, 0, 0, 0), MMSYSERR_NOERROR);
  // The device object for id 1 is kept, then closed and opened again; after the last close below
  // it serves as a handle to a closed device.
  CAudioDevice *closed = SearchAudioDevice(1, FALSE);
  waveOutClose(plain);
  ASSERT_EQ(waveOutOpen(&plain, 1, &f, 0, 0, 0), MMSYSERR_NOERROR);
  struct Case {
    const char *name;
    void *handle;
    DWORD level;
    MMRESULT result;
    int read_back;
  };
  // A read_back of -1 is what the get calls answer when setting the volume fails.
  const Case cases[] = {
      {"null handle", nullptr, 50, MMSYSERR_INVALHANDLE, -1},
      {"no volume control", plain, 50, MMSYSERR_NOTSUPPORTED, -1},
      {"level 0", mixer, 0, MMSYSERR_NOERROR, 0},
      {"level 50", mixer, 50, MMSYSERR_NOERROR, 50},
      {"level 100", mixer, 100, MMSYSERR_NOERROR, 100},
  };
  // Captured so the layer's printed complaints can be searched once the loop is done.
  testing::internal::CaptureStdout();
  for (const Case &c : cases) {
    EXPECT_EQ(waveOutSetVolume(c.handle, c.level), c.result) << "out " << c.name;
    EXPECT_EQ(waveOutGetVolume(c.handle), c.read_back) << "out " << c.name;
    EXPECT_EQ(waveInSetVolume(c.handle, c.level), c.result) << "in " << c.name;
    EXPECT_EQ(waveInGetVolume(c.handle), c.read_back) << "in " << c.name;
  }
  waveOutClose(plain);
  EXPECT_EQ(waveOutSetVolume(closed, 50), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveInSetVolume(closed, 50), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutGetVolume(closed), -1);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("waveOutSetVolume: device does not support volume control\n"), std::string::npos);
  EXPECT_NE(said.find("waveInSetVolume: device not open\n"), std::string::npos);
  FakeOssStats st = FakeOssGetStats("/dev/dsp");
  // The last level set, 100, goes into both channel bytes: 100 | (100 << 8) is 25700;
  // waveInSetVolume also writes the recording level and input gain.
  EXPECT_EQ(st.mixer_pcm, 100 | (100 << 8)); // both channels
  EXPECT_EQ(st.mixer_reclev, 100 | (100 << 8));
  EXPECT_EQ(st.mixer_igain, 100 | (100 << 8));
  mmtime_tag t;
  // Filled with 0xFF so an untouched wType reads back as 0xFFFFFFFF.
  memset(&t, 0xFF, sizeof t);
  EXPECT_EQ(waveOutGetPosition(mixer, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.wType, 0xFFFFFFFFu) << "the position query writes nothing";
  // No mixer devices are reported, even though one node has a volume control.
  EXPECT_EQ(mixerGetNumDevs(), 0u);
  waveOutClose(mixer);
}

} // namespace

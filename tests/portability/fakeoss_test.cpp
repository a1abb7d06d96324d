// The emulated OSS device on its own: pacing on an injected clock, underruns and
// overruns, the configuration file, and sox recording and playing through the
// LD_PRELOAD build.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "portability/fakeoss.h"
#include "portability/run_program.h"

namespace {

// Fake monotonic time in nanoseconds that the device reads once FakeOssSetClock(FakeNow) is set,
// so pacing depends only on AdvanceMs and not on the real clock.
std::atomic<uint64_t> g_ns{5000000000ull};
uint64_t FakeNow() { return g_ns.load(); }
// Moves the fake clock forward by whole milliseconds; at 8000 frames a second of 16-bit mono that
// is 16 bytes for each millisecond.
void AdvanceMs(uint64_t ms) { g_ns.fetch_add(ms * 1000000ull); }

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Each test gets a fresh temporary directory for its WAV and INI files, and the fake clock is
// reset to the same start.
class FakeOssTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fakeoss_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The clock restarts at 5 s for every test, so expectations never depend on how far an earlier
    // test advanced it.
    g_ns = 5000000000ull;
  }
  // Uninstalling and dropping the clock hook come before the directory is removed, so no later
  // test sees this test's device or clock.
  void TearDown() override {
    FakeOssUninstall();
    FakeOssSetClock(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Sends an ioctl through the current seam and returns the value the driver wrote back; on
  // failure it returns -1000 - errno (EAGAIN, 11, gives -1011), which no accepted setting here can
  // equal.
  int Ioctl(int fd, unsigned long req, int value) {
    int v = value;
    int r = OssCurrentSeam().ioctl(fd, req, &v);
    return r == 0 ? v : -1000 - errno;
  }
  std::string dir_;
};

TEST_F(FakeOssTest, PlaybackDrainsInRealTimeAndFillsUnderrunsWithSilence) {
  FakeOssConfig cfg;
  FakeOssNode n;
  n.playback_wav = dir_ + "/out.wav";
  n.play_buffer = 4096; // a small device
  cfg.nodes = {n};
  FakeOssInstall(cfg);
  FakeOssSetClock(FakeNow);
  OssSeam &os = OssCurrentSeam();
  int fd = os.open("/dev/dsp", O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Each setting is expected to come back unchanged: 16-bit mono at 8000 Hz is 16000 bytes a
  // second, which all the byte counts below use.
  EXPECT_EQ(Ioctl(fd, SNDCTL_DSP_SETFRAGMENT, 0x7FFF0008), 0x7FFF0008);
  EXPECT_EQ(Ioctl(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE), AFMT_S16_LE);
  EXPECT_EQ(Ioctl(fd, SNDCTL_DSP_CHANNELS, 1), 1);
  EXPECT_EQ(Ioctl(fd, SNDCTL_DSP_SPEED, 8000), 8000);
  // The two fills differ so the output file shows where each write's data and the silence between
  // them begin.
  std::vector<uint8_t> a(5000, 0x11), b(160, 0x22);
  // 4 KiB of buffer: a non-blocking write takes what fits, then EAGAIN.
  EXPECT_EQ(os.write(fd, a.data(), a.size()), 4096);
  errno = 0;
  EXPECT_EQ(os.write(fd, a.data(), a.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Before any time passes nothing has been played, so the output pointer is still 0.
  count_info ci{};
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_GETOPTR, &ci), 0);
  EXPECT_EQ(ci.bytes, 0);
  AdvanceMs(100); // 1600 bytes at 16000 a second
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_GETOPTR, &ci), 0);
  EXPECT_EQ(ci.bytes, 1600);
  audio_buf_info space{};
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_GETOSPACE, &space), 0);
  // The 1600 played bytes are free again, so exactly that much space is reported.
  EXPECT_EQ(space.bytes, 1600);
  // 1100 ms have now passed in all; 4096 bytes last 256 ms, leaving 844 ms with nothing queued.
  AdvanceMs(1000); // ran dry at 4096 bytes (256 ms), then 0.844 s of nothing
  EXPECT_EQ(os.write(fd, b.data(), b.size()), 160);
  // The 160 bytes are exactly 10 ms, so after this step they have all been played.
  AdvanceMs(10);
  FakeOssAdvance();
  FakeOssStats st = FakeOssGetStats("/dev/dsp");
  EXPECT_EQ(st.underruns, 1u);
  // The silence is counted in bytes: 844 ms is 6752 frames, and at 2 bytes a frame that is 13504
  // bytes.
  EXPECT_EQ(st.silence_bytes, 2u * 6752u); // 0.844 s at 8000 frames a second
  EXPECT_EQ(st.bytes_played, 4096u + 160u);
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_GETOPTR, &ci), 0);
  // The output pointer counts only written data, never the silence inserted for the underrun.
  EXPECT_EQ(ci.bytes, 4096 + 160);
  // A reset clears the byte count back to zero.
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_RESET, nullptr), 0);
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_GETOPTR, &ci), 0);
  EXPECT_EQ(ci.bytes, 0);
  EXPECT_EQ(os.close(fd), 0);
  std::vector<uint8_t> file = ReadFile(dir_ + "/out.wav");
  // The file holds the 44-byte header, then the first write, the silence and the second write, in
  // that order.
  ASSERT_EQ(file.size(), 44u + 4096u + 13504u + 160u);
  EXPECT_EQ(memcmp(file.data(), "RIFF", 4), 0);
  // Reads three bytes of the little-endian data size at offset 40; the header's size field is
  // expected to be rewritten with the real total.
  EXPECT_EQ(file[40] | (file[41] << 8) | (file[42] << 16), 4096 + 13504 + 160); // data size patched
  EXPECT_EQ(file[44], 0x11);
  // The first silence byte follows directly after the first write's 4096 bytes.
  EXPECT_EQ(file[44 + 4096], 0x00);
  EXPECT_EQ(file[44 + 4096 + 13504], 0x22);
}

TEST_F(FakeOssTest, CaptureKeepsAtMost64KiBAndCountsOverruns) {
  std::vector<uint8_t> data(200000);
  // A pattern that changes along the data, so a read taken from the wrong offset does not compare
  // equal.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,
                              'd', 'a', 't', 'a', 0x40, 0x0D, 0x03, 0};
  wav.insert(wav.end(), data.begin(), data.end());
  std::ofstream(dir_ + "/src.wav", std::ios::binary).write(reinterpret_cast<char *>(wav.data()), static_cast<long>(wav.size()));
  FakeOssConfig cfg;
  FakeOssNode n;
  n.capture_wav = dir_ + "/src.wav";
  cfg.nodes = {n};
  FakeOssInstall(cfg);
  FakeOssSetClock(FakeNow);
  OssSeam &os = OssCurrentSeam();
  int fd = os.open("/dev/dsp", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  Ioctl(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE);
  Ioctl(fd, SNDCTL_DSP_CHANNELS, 1);
  Ioctl(fd, SNDCTL_DSP_SPEED, 8000);
  // Capture time begins at this trigger, so the 10 ms below gives exactly 160 bytes.
  EXPECT_EQ(Ioctl(fd, SNDCTL_DSP_SETTRIGGER, PCM_ENABLE_INPUT), PCM_ENABLE_INPUT); // starts the clock
  std::vector<uint8_t> buf(400);
  AdvanceMs(10);
  // The read returns only what has arrived, 160 of the 400 requested, not a blocking full buffer.
  EXPECT_EQ(os.read(fd, buf.data(), buf.size()), 160);
  EXPECT_EQ(memcmp(buf.data(), data.data(), 160), 0);
  // 6000 ms is 96000 bytes, more than the 65536-byte capture buffer, so the oldest bytes are
  // dropped.
  AdvanceMs(6000); // 96000 more bytes arrive; only the newest 64 KiB are kept
  EXPECT_EQ(os.read(fd, buf.data(), buf.size()), 400);
  // The kept window starts at 160 + 96000 - 65536 = 30624 bytes into the source data.
  size_t start = 160 + 96000 - 65536;
  EXPECT_EQ(memcmp(buf.data(), data.data() + start, 400), 0);
  // One stretch of overflow counts as a single overrun, however many bytes were dropped.
  EXPECT_EQ(FakeOssGetStats("/dev/dsp").overruns, 1u);
  errno = 0;
  std::vector<uint8_t> rest(70000);
  // The remaining 65136 buffered bytes come out at once even though 70000 were asked for.
  EXPECT_EQ(os.read(fd, rest.data(), rest.size()), 65536 - 400);
  // With the buffer drained and no time passed, a non-blocking read fails with EAGAIN.
  EXPECT_EQ(os.read(fd, buf.data(), buf.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  os.close(fd);
}

TEST_F(FakeOssTest, ConfigurationFile) {
  WriteText(dir_ + "/stat.txt", "Audio devices:\n0: Emulated\n");
  WriteText(dir_ + "/good.ini", "# two nodes\n[fakeoss]\nlog=log.txt\n[sndstat]\nfile=stat.txt\n"
                                "[/dev/dsp]\nduplex=0\nformats=s16\nrates=11025=11000, 8000=8000\n"
                                "getoptr=no\nmixer=0\ncapture=in.wav\nplayback=out.wav\nbusy_opens=2\n"
                                "hang_opens=1\neio_after=0x100\nsetduplex_fails=1\nexclusive=1\nplay_buffer=4096\n"
                                "aligned=yes\n[/dev/dsp1]\n");
  FakeOssConfig cfg;
  std::string err;
  // Relative file names in the INI are resolved against the INI's own directory, as the capture,
  // playback, log and sndstat paths below show.
  ASSERT_TRUE(FakeOssLoadConfig(dir_ + "/good.ini", &cfg, &err)) << err;
  ASSERT_EQ(cfg.nodes.size(), 2u);
  const FakeOssNode &n = cfg.nodes[0];
  EXPECT_EQ(n.path, "/dev/dsp");
  EXPECT_FALSE(n.duplex);
  EXPECT_FALSE(n.u8);
  EXPECT_TRUE(n.s16);
  // rates=11025=11000 maps a requested rate to the rate the device answers with.
  EXPECT_EQ(n.rate_answers.at(11025), 11000);
  EXPECT_FALSE(n.getoptr);
  EXPECT_FALSE(n.mixer);
  EXPECT_EQ(n.capture_wav, dir_ + "/in.wav");
  EXPECT_EQ(n.playback_wav, dir_ + "/out.wav");
  EXPECT_EQ(n.busy_opens, 2);
  EXPECT_EQ(n.hang_opens, 1);
  // eio_after=0x100 is parsed as hexadecimal, giving 256.
  EXPECT_EQ(n.eio_after, 256);
  EXPECT_TRUE(n.setduplex_fails);
  EXPECT_TRUE(n.exclusive);
  EXPECT_EQ(n.play_buffer, 4096);
  EXPECT_TRUE(n.aligned);
  // The section [/dev/dsp1] has no keys, so these are the defaults: duplex on, a 65536-byte play
  // buffer and no alignment.
  EXPECT_TRUE(cfg.nodes[1].duplex);
  EXPECT_EQ(cfg.nodes[1].play_buffer, 65536);
  EXPECT_FALSE(cfg.nodes[1].aligned);
  EXPECT_EQ(cfg.sndstat, "Audio devices:\n0: Emulated\n");
  EXPECT_EQ(cfg.log_path, dir_ + "/log.txt");

  struct Bad {
    const char *text;
    const char *where;
  };
  // Each bad file is expected to fail with an error naming the file and the line at fault, for
  // example a rate without an answer, an unknown key, a section that is not a device path, a
  // non-numeric count, an unclosed bracket, a key outside any section and a play buffer of 8.
  const Bad bad[] = {
      {"[/dev/dsp]\nrates=11025\n", "bad.ini:2:"},
      {"[/dev/dsp]\nunknown=1\n", "bad.ini:2:"},
      {"[elsewhere]\n", "bad.ini:1:"},
      {"[/dev/dsp]\nbusy_opens=many\n", "bad.ini:2:"},
      {"[/dev/dsp\n", "bad.ini:1:"},
      {"duplex=1\n", "bad.ini:1:"},
      {"[/dev/dsp]\nplay_buffer=8\n", "bad.ini:2:"},
  };
  for (const Bad &b : bad) {
    WriteText(dir_ + "/bad.ini", b.text);
    // Clearing the message first keeps an earlier case's error text from satisfying this case's
    // check.
    err.clear();
    EXPECT_FALSE(FakeOssLoadConfig(dir_ + "/bad.ini", &cfg, &err)) << b.text;
    EXPECT_NE(err.find(b.where), std::string::npos) << b.text << " -> " << err;
  }
}

// The program keeps up to 400 ms queued for its speaker (its built-in ideal
// fill) in 20 ms blocks. A driver asked for fragments without a count limit
// takes all of that at once; a device whose buffer is smaller makes every
// write wait for room, which stalls the writer's thread.
TEST_F(FakeOssTest, DefaultDeviceTakesThePhonesWholeFillWithoutWaiting) {
  // A node left at its defaults, which includes the 65536-byte play buffer.
  FakeOssConfig cfg;
  cfg.nodes = {FakeOssNode()};
  FakeOssInstall(cfg);
  FakeOssSetClock(FakeNow);
  OssSeam &os = OssCurrentSeam();
  int fd = os.open("/dev/dsp", O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  Ioctl(fd, SNDCTL_DSP_SETFRAGMENT, 0x7FFF0008);
  Ioctl(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE);
  Ioctl(fd, SNDCTL_DSP_CHANNELS, 1);
  Ioctl(fd, SNDCTL_DSP_SPEED, 8000);
  std::vector<uint8_t> block(320, 0x11);
  // 21 blocks of 320 bytes are 6720 bytes, 420 ms of audio; the clock is never advanced, so each
  // write must be taken without any playback making room.
  for (int i = 0; i < 21; ++i) // 420 ms
    ASSERT_EQ(os.write(fd, block.data(), block.size()), 320) << "block " << i;
  int odelay = -1;
  ASSERT_EQ(os.ioctl(fd, SNDCTL_DSP_GETODELAY, &odelay), 0);
  // Nothing has played, so the delay reports all 6720 queued bytes.
  EXPECT_EQ(odelay, 21 * 320);
  os.close(fd);
}

// With one timeline, a lag between the microphone WAV and the speaker WAV is
// the time from a sample's capture to its playing, whichever direction the
// program started first.
TEST_F(FakeOssTest, AlignedDuplexDeviceKeepsMicrophoneAndSpeakerOnOneTimeline) {
  // A 16000-byte source, one second of 16-bit mono at 8000 Hz, with a varying pattern so the first
  // read can be checked against the WAV's start.
  std::vector<uint8_t> data(16000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,
                              'd', 'a', 't', 'a', 0x80, 0x3E, 0, 0};
  wav.insert(wav.end(), data.begin(), data.end());
  std::ofstream(dir_ + "/src.wav", std::ios::binary).write(reinterpret_cast<char *>(wav.data()), static_cast<long>(wav.size()));
  // leadingSilence 240 is 15 ms at 16 bytes a millisecond, the gap between starting capture and
  // the first write; firstRead 480 is 30 ms of capture.
  struct Case {
    const char *what;
    bool aligned;
    bool captureFirst;
    size_t leadingSilence;  // bytes of the output before the first write's data
    int firstRead;          // what a read returns 30 ms after the first direction started
  } cases[] = {
      {"capture first", true, true, 240, 480},
      {"playback first", true, false, 0, 480},
      {"not aligned, capture first", false, true, 0, 480},
      {"not aligned, playback first", false, false, 0, -1},  // the microphone starts at this read
  };
  // Each case installs its own device, so playback and capture state never carries from one case
  // to the next.
  for (const Case &c : cases) {
    FakeOssConfig cfg;
    FakeOssNode n;
    n.capture_wav = dir_ + "/src.wav";
    n.playback_wav = dir_ + "/out.wav";
    n.aligned = c.aligned;
    cfg.nodes = {n};
    FakeOssInstall(cfg);
    FakeOssSetClock(FakeNow);
    OssSeam &os = OssCurrentSeam();
    int fd = os.open("/dev/dsp", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Ioctl(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE);
    Ioctl(fd, SNDCTL_DSP_CHANNELS, 1);
    Ioctl(fd, SNDCTL_DSP_SPEED, 8000);
    std::vector<uint8_t> block(320, 0x22), buf(2000);
    if (c.captureFirst) {
      errno = 0;
      // The first read has no data yet and fails, but it starts the microphone's timeline.
      EXPECT_EQ(os.read(fd, buf.data(), buf.size()), -1) << c.what;  // starts the microphone
      AdvanceMs(15);
      EXPECT_EQ(os.write(fd, block.data(), block.size()), 320) << c.what;
      AdvanceMs(15);
      // 30 ms after the microphone started, 480 bytes are ready.
      EXPECT_EQ(os.read(fd, buf.data(), buf.size()), c.firstRead) << c.what;
    } else {
      EXPECT_EQ(os.write(fd, block.data(), block.size()), 320) << c.what;
      AdvanceMs(30);
      EXPECT_EQ(os.read(fd, buf.data(), buf.size()), c.firstRead) << c.what;
    }
    // A failed read (-1) leaves nothing to compare.
    if (c.firstRead > 0) {
      EXPECT_EQ(memcmp(buf.data(), data.data(), size_t(c.firstRead)), 0) << c.what;  // from the WAV's start
    }
    // 100 ms is more than the 20 ms that the 320-byte block lasts, so it has played before the
    // device is closed.
    AdvanceMs(100);
    os.close(fd);
    // The output file is read only after the device is closed and the emulation uninstalled.
    FakeOssUninstall();
    std::vector<uint8_t> out = ReadFile(dir_ + "/out.wav");
    // Aligned with capture first, the speaker's timeline began with the microphone, so its first
    // 15 ms are silence before the block; otherwise the block starts the file.
    ASSERT_EQ(out.size(), 44u + c.leadingSilence + 320u) << c.what;
    for (size_t i = 0; i < c.leadingSilence; ++i)
      ASSERT_EQ(out[44 + i], 0) << c.what << " at " << i;
    EXPECT_EQ(out[44 + c.leadingSilence], 0x22) << c.what;
  }
}

// A client nobody here wrote: sox records from and plays to the preloaded device.
TEST_F(FakeOssTest, SoxRecordsAndPlaysThroughThePreloadedDevice) {
  // Two seconds of noise at 8000 Hz, 16-bit mono, as the capture source.
  ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir_ + "/src.wav", "synth", "2",
                          "whitenoise", "vol", "0.5"})
                  .Exited0());
  // sox's OSS driver is played to in unsigned 8-bit: made here without dither.
  ASSERT_TRUE(RunProgram({"sox", "-D", dir_ + "/src.wav", "-b", "8", "-e", "unsigned", dir_ + "/src8.wav"}).Exited0());
  // Separate configurations for the recording and the playing process; relative names resolve to
  // this test directory.
  WriteText(dir_ + "/rec.ini", "[/dev/dsp]\ncapture=src.wav\n");
  WriteText(dir_ + "/play.ini", "[/dev/dsp]\nplayback=out.wav\n");
  // The preload library path is a compile-time macro, put into each child's environment together
  // with the configuration path.
  std::string preload = std::string("LD_PRELOAD=") + FAKEOSS_PRELOAD_LIB;
  auto t0 = std::chrono::steady_clock::now();
  // The recorder runs in a forked child so recording and playback go on at the same time.
  pid_t rec = fork();
  if (rec == 0) {
    ProgramResult r = RunProgram({"sox", "-q", "-t", "oss", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed",
                                  "/dev/dsp", dir_ + "/rec.wav", "trim", "0", "2"},
                                 {preload, "QOR_FAKE_OSS=" + dir_ + "/rec.ini"});
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's shutdown; its exit status is the only result.
    _exit(r.Exited0() ? 0 : 1);
  }
  // Playback of the unsigned 8-bit copy runs in this process and is timed from before the fork.
  ProgramResult play = RunProgram({"sox", "-q", dir_ + "/src8.wav", "-t", "oss", "/dev/dsp"},
                                  {preload, "QOR_FAKE_OSS=" + dir_ + "/play.ini"});
  ASSERT_TRUE(play.Exited0()) << play.output;
  // The measured time covers the fork and the whole playback run.
  double play_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int status = 0;
  ASSERT_EQ(waitpid(rec, &status, 0), rec);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The playing device paces in real time, so 2 s of audio take at least 2 s; under 4 s allows for
  // process start-up.
  EXPECT_GE(play_s, 2.0) << "2 s of audio cannot play faster than real time";
  EXPECT_LT(play_s, 4.0);

  // Both files go through sox to raw samples, so headers written by different code do not affect
  // the comparison.
  ASSERT_TRUE(RunProgram({"sox", dir_ + "/rec.wav", "-t", "raw", dir_ + "/rec.raw"}).Exited0());
  ASSERT_TRUE(RunProgram({"sox", dir_ + "/src.wav", "-t", "raw", dir_ + "/src.raw"}).Exited0());
  EXPECT_TRUE(ReadFile(dir_ + "/rec.raw") == ReadFile(dir_ + "/src.raw")) << "sox recorded other samples";
  ASSERT_TRUE(RunProgram({"sox", dir_ + "/out.wav", "-t", "raw", dir_ + "/out.raw"}).Exited0());
  ASSERT_TRUE(RunProgram({"sox", dir_ + "/src8.wav", "-t", "raw", dir_ + "/src8.raw"}).Exited0());
  // Playback is compared with the 8-bit source because the device received 8-bit data.
  EXPECT_TRUE(ReadFile(dir_ + "/out.raw") == ReadFile(dir_ + "/src8.raw")) << "sox's playback came out changed";
}

} // namespace

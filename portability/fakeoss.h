// The sound layer's road to the operating system, and an emulated OSS device.
//
// The wave calls and device discovery reach the system only through OssSeam,
// whose default entries are libc. Tests install the emulator in-process with
// FakeOssInstall; the whole program picks it up from the environment variable
// QOR_FAKE_OSS (a configuration file); third-party OSS clients get it through
// the LD_PRELOAD build (libfakeoss_preload.so) configured by the same variable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <linux/soundcard.h>

struct OssSeam {
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buf, size_t len);
  ssize_t (*write)(int fd, const void *buf, size_t len);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  int (*access)(const char *path, int mode);
  // Reads the whole of /dev/sndstat; false when it cannot be opened.
  bool (*read_sndstat)(std::string *text);
  // Sleeps between open retries; tests may replace it to count the waits.
  void (*sleep_us)(uint32_t micros);
};

// The table the sound layer calls through.
OssSeam &OssCurrentSeam();
// The table of plain libc entries (what OssCurrentSeam holds by default).
const OssSeam &OssLibcSeam();
// Replaces the libc entries (the LD_PRELOAD build points them past itself).
void OssSetLibcSeam(const OssSeam &seam);

// Name of the environment variable that selects the emulator for the whole program.
#define FAKEOSS_ENV "QOR_FAKE_OSS"

// One emulated node (/dev/dsp, /dev/dsp1, ...).
struct FakeOssNode {
  std::string path = "/dev/dsp";
  bool duplex = true;
  bool stereo = true;
  bool mono = true;
  bool u8 = true;
  bool s16 = true;
  // Requested rate -> answered rate; a rate not listed is answered as asked.
  std::map<int, int> rate_answers;
  bool getoptr = true;  // SNDCTL_DSP_GETOPTR answered
  bool mixer = true;    // mixer requests on the DSP descriptor answered
  int trigger_mask = PCM_ENABLE_INPUT | PCM_ENABLE_OUTPUT;
  std::string capture_wav;   // source of the microphone; silence when empty
  bool capture_loop = false; // after the end: loop (else silence)
  std::string playback_wav;  // output of the speaker; nothing kept when empty
  // Bytes the playback buffer holds at most. A driver asked for fragments
  // without a count limit gives its largest buffer; 64 KiB is common. A
  // smaller value emulates a device on which writes must wait for room.
  int play_buffer = 65536;
  // When not 0: the number of fragments a request without a count limit
  // gets, as a sound server's OSS layer answers it (a dozen); a request with
  // a count gets that count (within play_buffer).
  int open_fragments = 0;
  // One timeline for a duplex descriptor: both directions start when the
  // first of them does (after the open or a reset), the speaker silent until
  // its first write, so sample i of the capture WAV and sample i of the
  // output WAV are the same instant and a lag between them is the delay
  // through the program. Off: each direction starts on its own.
  bool aligned = false;
  // Faults.
  bool exclusive = false;     // a second open answers EBUSY
  int busy_opens = 0;         // that many opens answer EBUSY; -1: every open
  int hang_opens = 0;         // that many opens block until a signal interrupts them
  long long eio_after = -1;   // once this many bytes were taken, one write fails with EIO
  bool setduplex_fails = false;
  bool accessible = true;     // what access() answers for the node
};

struct FakeOssConfig {
  std::vector<FakeOssNode> nodes;
  bool has_sndstat = false;
  std::string sndstat; // text of /dev/sndstat
  std::string log_path; // timed log of reads and writes, when not empty
};

// Parses a configuration file. Paths in it are relative to the file's directory.
//   [fakeoss]      log=FILE (timed log of reads, writes and ioctls)
//   [sndstat]      file=FILE, or line=TEXT repeated (the text of /dev/sndstat)
//   [/dev/dsp]     one section per node; keys as in FakeOssNode: duplex, stereo, mono,
//                  formats=u8,s16, rates=11025=11000,8000=8000, getoptr, mixer,
//                  trigger (1|2|3), capture=WAV, capture_loop, playback=WAV, play_buffer=BYTES,
//                  open_fragments=N,
//                  aligned, exclusive,
//                  busy_opens, hang_opens, eio_after, setduplex_fails, accessible
// Booleans are 1/0, yes/no, true/false or on/off.
bool FakeOssLoadConfig(const std::string &path, FakeOssConfig *config, std::string *error);

// Installs the emulator as the current seam; FakeOssUninstall puts libc back,
// finishes the output WAV files and forgets every emulated descriptor.
void FakeOssInstall(const FakeOssConfig &config);
void FakeOssUninstall();
bool FakeOssInstalled();
// Replaces the settings of an installed node (faults are armed again); false when
// no node has that path.
bool FakeOssUpdateNode(const FakeOssNode &node);
// Installs from QOR_FAKE_OSS when it is set; false (with a message) when its file is bad.
bool FakeOssInstallFromEnvironment();

// Clock of the emulator in nanoseconds (CLOCK_MONOTONIC unless a test injects one).
void FakeOssSetClock(uint64_t (*now_ns)());

struct FakeOssLogEntry {
  uint64_t t_ns;
  char op;         // 'r' read, 'w' write
  int fd;
  size_t asked;
  ssize_t result;  // -1 with err
  int err;
};

struct FakeOssStats {
  unsigned underruns = 0;
  unsigned overruns = 0;
  unsigned opens = 0;      // successful opens of the node
  unsigned open_now = 0;   // descriptors open now
  int mixer_pcm = -1;      // last values written, -1 before any
  int mixer_reclev = -1;
  int mixer_igain = -1;
  uint64_t bytes_played = 0;   // into the output, without silence
  uint64_t silence_bytes = 0;  // written for underruns
  unsigned unknown_ioctls = 0;
};

FakeOssStats FakeOssGetStats(const std::string &node);
std::vector<FakeOssLogEntry> FakeOssGetLog();
// Moves every open playback stream forward to the clock's present (tests with an
// injected clock call it before looking at the output WAV).
void FakeOssAdvance();

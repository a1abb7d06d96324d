// The OS seam of the sound layer and the emulated OSS device behind it.
#include "portability/fakeoss.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

// ---------------------------------------------------------------- libc seam

int LibcOpen(const char *path, int flags) { return ::open(path, flags); }
// Each Libc function passes its arguments straight to the system call of the same name and returns
// its result and errno unchanged.
int LibcClose(int fd) { return ::close(fd); }
ssize_t LibcRead(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }
ssize_t LibcWrite(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
int LibcIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int LibcAccess(const char *path, int mode) { return ::access(path, mode); }
// Reads the whole of /dev/sndstat into text; false only when the file cannot be opened.
bool LibcReadSndstat(std::string *text) {
  std::ifstream in("/dev/sndstat", std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}
// Splits the microseconds into seconds and nanoseconds, e.g. 1500000 us gives 1 s and 500000000
// ns. After an EINTR, nanosleep has written the time still left back into ts, so the loop sleeps
// only that remainder and a signal does not cut the sleep short.
void LibcSleepUs(uint32_t micros) {
  timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The real calls. g_current is the table the sound layer calls through; it starts equal to g_libc,
// and FakeOssInstall swaps the emulated calls in.
OssSeam g_libc = {LibcOpen, LibcClose, LibcRead, LibcWrite, LibcIoctl, LibcAccess, LibcReadSndstat,
                  LibcSleepUs};
OssSeam g_current = g_libc;

// ---------------------------------------------------------------- clock

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole nanoseconds since an arbitrary fixed point; only differences between readings are used.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
// The clock behind every emulated position, written as g_now() everywhere. FakeOssSetClock
// replaces it so a test can drive time, while the blocking waits still sleep in real time.
uint64_t (*g_now)() = MonotonicNs;

// Real sleep regardless of g_now, resumed after EINTR like LibcSleepUs.
void RealSleepNs(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- WAV files

struct WavData {
  // Filled from the fmt chunk; data holds the raw sample bytes of the data chunk.
  int channels = 0;
  int rate = 0;
  int bits = 0;
  std::vector<uint8_t> data;
};

// The top byte is widened to uint32_t before its shift by 24.
uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(uint8_t *p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
  p[2] = (v >> 16) & 0xFF;
  p[3] = (v >> 24) & 0xFF;
}
void Put16(uint8_t *p, uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}

// Loads the whole file, then walks the RIFF chunks from offset 12. A fmt chunk must come before
// the data chunk, and the first data chunk ends the walk. On failure, error names the file and the
// reason, and out may be partly filled.
bool ReadWav(const std::string &path, WavData *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 12 bytes: "RIFF", the total size, "WAVE".
  if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) != 0 || memcmp(file.data() + 8, "WAVE", 4) != 0) {
    *error = path + ": not a RIFF/WAVE file";
    return false;
  }
  size_t pos = 12;
  bool have_fmt = false;
  // Every chunk starts with an 8-byte header: a 4-byte id and a little-endian 32-bit body size.
  while (pos + 8 <= file.size()) {
    const uint8_t *chunk = file.data() + pos;
    uint32_t size = Le32(chunk + 4);
    size_t body = pos + 8;
    size_t avail = file.size() - body;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      // The first 16 bytes of the fmt body hold the tag, channels, rate, byte rate, block align
      // and bits; bits sits 22 bytes after the chunk start.
      if (size < 16 || avail < 16) {
        *error = path + ": short fmt chunk";
        return false;
      }
      uint16_t tag = Le16(chunk + 8);
      out->channels = Le16(chunk + 10);
      out->rate = static_cast<int>(Le32(chunk + 12));
      out->bits = Le16(chunk + 22);
      // Only tag 1 or 0xFFFE, 8 or 16 bits, and 1 or 2 channels are accepted; anything else fails
      // the whole file.
      if ((tag != 1 && tag != 0xFFFE) || (out->bits != 8 && out->bits != 16) || out->channels < 1 ||
          out->channels > 2) {
        *error = path + ": only 8 or 16-bit PCM, mono or stereo";
        return false;
      }
      have_fmt = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        *error = path + ": data before fmt";
        return false;
      }
      size_t n = std::min<size_t>(size, avail); // sox may leave 0 or a short size on a pipe
      // A size of 0 or 0xFFFFFFFF takes everything left in the file, e.g. 1000 bytes after the
      // header give 1000 data bytes.
      if (size == 0 || size == 0xFFFFFFFFu)
        n = avail;
      out->data.assign(file.begin() + static_cast<long>(body), file.begin() + static_cast<long>(body + n));
      return true;
    }
    // A chunk that claims more than the file holds ends the walk, giving "no data chunk".
    if (size > avail)
      break;
    // Chunk bodies are padded to an even length, so a 7-byte chunk is followed by the next one 8
    // bytes on.
    pos = body + size + (size & 1);
  }
  *error = path + ": no data chunk";
  return false;
}

// An output WAV kept open while the emulator is installed; sizes are patched
// whenever a stream closes or resets, so the file is complete at any pause.
struct WavWriter {
  FILE *file = nullptr;
  // Sample bytes appended so far; Patch writes it into the header.
  uint32_t data_bytes = 0;
  // Writes a 44-byte PCM header with both size fields zero, then lets Patch fill them. Example:
  // 8000 Hz mono 16-bit gives a byte rate of 16000 and a block align of 2.
  bool Open(const std::string &path, int rate, int channels, int bits) {
    file = fopen(path.c_str(), "wb");
    if (!file)
      return false;
    uint8_t h[44] = {};
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, static_cast<uint16_t>(channels));
    Put32(h + 24, static_cast<uint32_t>(rate));
    Put32(h + 28, static_cast<uint32_t>(rate * channels * bits / 8));
    Put16(h + 32, static_cast<uint16_t>(channels * bits / 8));
    Put16(h + 34, static_cast<uint16_t>(bits));
    memcpy(h + 36, "data", 4);
    fwrite(h, 1, sizeof h, file);
    Patch();
    return true;
  }
  // Does nothing without an open file or with n of 0.
  void Append(const uint8_t *p, size_t n) {
    if (file && n) {
      fwrite(p, 1, n, file);
      data_bytes += static_cast<uint32_t>(n);
    }
  }
  // Writes the RIFF size (36 plus the data bytes) at offset 4 and the data size at offset 40, then
  // seeks back to the end so the next Append continues there. The fflush lets another reader see a
  // valid file. Example: 16000 data bytes write 16036 and 16000.
  void Patch() {
    if (!file)
      return;
    uint8_t v[4];
    long end = ftell(file);
    fseek(file, 4, SEEK_SET);
    Put32(v, 36 + data_bytes);
    fwrite(v, 1, 4, file);
    fseek(file, 40, SEEK_SET);
    Put32(v, data_bytes);
    fwrite(v, 1, 4, file);
    fseek(file, end, SEEK_SET);
    fflush(file);
  }
  // Patches before closing so the final sizes are on disk; a second Close does nothing.
  void Close() {
    if (file) {
      Patch();
      fclose(file);
      file = nullptr;
    }
  }
};

// ---------------------------------------------------------------- emulator state

constexpr size_t kCaptureCap = 65536; // captured data kept at most
// Left volume in the low byte and right in the next, 75 each: the layout MixerValue produces.
constexpr int kMixerDefault = 75 | (75 << 8);

// One configured device path. Its state outlives any single open: counters, the capture source,
// the playback output file shared by all its streams, stats and mixer levels.
struct Node {
  FakeOssNode cfg;
  int open_count = 0;
  // A positive value is the number of opens still to fail with EBUSY; a negative one makes every
  // open fail, since FakeOpen only counts down from above zero.
  int busy_left = 0;
  int hang_left = 0;
  // Bytes written through every stream of the node since install or FakeOssUpdateNode, measured
  // against cfg.eio_after.
  long long taken_for_eio = 0;
  WavData source;
  bool have_source = false;
  WavWriter out;
  FakeOssStats stats;
  int mixer_pcm = kMixerDefault, mixer_reclev = kMixerDefault, mixer_igain = kMixerDefault;
};

// One open descriptor of a node. The defaults are replaced by FakeOpen from the node's
// configuration.
struct Stream {
  Node *node = nullptr;
  int fd = -1;
  bool can_read = false, can_write = false;
  bool nonblock = false;
  int fmt = AFMT_U8;
  int channels = 1;
  int rate = 8000;
  int fragsize = 256;
  size_t cap = 0; // playback buffer in bytes
  // The instant both directions count from (see the header); set by the
  // first direction that starts after the open or a reset.
  bool timeline = false;
  uint64_t timeline_ns = 0;
  bool play_started = false;
  // Playback: bytes taken since open or reset, bytes played, unplayed bytes.
  uint64_t written = 0, played = 0;
  std::vector<uint8_t> pending;
  bool running = false, ran_dry = false;
  // anchor_ns and anchor_played are the instant and the played count when playback last started;
  // Advance derives the played position from the time since then. dry_ns is the instant the last
  // written byte would have finished playing.
  uint64_t anchor_ns = 0, anchor_played = 0, dry_ns = 0;
  // Capture.
  bool cap_started = false;
  // cap_anchor_ns and cap_anchor_pos mark where capture started; consumed counts source bytes read
  // plus bytes dropped on overruns.
  uint64_t cap_anchor_ns = 0, cap_anchor_pos = 0, consumed = 0;
  // Set on close or uninstall; a thread that slept with the lock released sees it on waking and
  // returns EBADF. The shared_ptr it holds keeps the Stream alive.
  bool closed = false;

  // Bytes per frame and per second; e.g. stereo S16_LE at 8000 Hz gives 4 and 32000.
  int Frame() const { return channels * (fmt == AFMT_U8 ? 1 : 2); }
  uint64_t Bps() const { return static_cast<uint64_t>(rate) * static_cast<uint64_t>(Frame()); }
};

// Guards every global below and every Node and Stream. Blocking calls release it only while
// sleeping.
std::mutex g_mu;
bool g_installed = false;
FakeOssConfig g_config;
std::vector<std::unique_ptr<Node>> g_nodes;
// Keyed by the real descriptor FakeOpen got from /dev/null.
std::map<int, std::shared_ptr<Stream>> g_streams;
// Only the first kLogCap entries are kept here; later ones reach only the log file.
std::vector<FakeOssLogEntry> g_log;
FILE *g_logfile = nullptr;
// Enough for a test's look at the first reads and writes; a long run must not
// keep growing.
constexpr size_t kLogCap = 256;

// Exact string match against the configured paths; a null path matches nothing.
Node *FindNode(const char *path) {
  if (!path)
    return nullptr;
  for (auto &n : g_nodes)
    if (n->cfg.path == path)
      return n.get();
  return nullptr;
}

std::shared_ptr<Stream> FindStream(int fd) {
  auto it = g_streams.find(fd);
  return it == g_streams.end() ? nullptr : it->second;
}

// Prints the time as seconds.microseconds, e.g. t = 1234567890 ns gives "1.234567".
void Log(char op, int fd, size_t asked, ssize_t result, int err) {
  uint64_t t = g_now();
  if (g_log.size() < kLogCap)
    g_log.push_back(FakeOssLogEntry{t, op, fd, asked, result, err});
  if (g_logfile)
    fprintf(g_logfile, "%llu.%06llu %c fd=%d asked=%zu result=%zd%s\n",
            static_cast<unsigned long long>(t / 1000000000ull),
            static_cast<unsigned long long>((t / 1000) % 1000000), op, fd, asked, result,
            result < 0 ? (err == EAGAIN ? " EAGAIN" : " error") : "");
}

// Never below 16 bytes.
size_t PlayBuffer(const Node &n) { return static_cast<size_t>(std::max(n.cfg.play_buffer, 16)); }

// Unsigned 8-bit silence is the midpoint 0x80; signed 16-bit silence is all zero bytes.
uint8_t SilenceByte(const Stream &s) { return s.fmt == AFMT_U8 ? 0x80 : 0x00; }

// The output file opens on the first output, with the format the stream has at that moment; later
// format changes do not rewrite its header. Without a configured playback path nothing is
// recorded.
void EnsureOutput(Stream &s) {
  Node &n = *s.node;
  if (!n.out.file && !n.cfg.playback_wav.empty())
    n.out.Open(n.cfg.playback_wav, s.rate, s.channels, s.fmt == AFMT_U8 ? 8 : 16);
}

// Moves the playback stream forward to `now`: what the device has played leaves
// the buffer for the output file.
void Advance(Stream &s, uint64_t now) {
  if (!s.running || s.Bps() == 0)
    return;
  uint64_t frame = static_cast<uint64_t>(s.Frame());
  uint64_t elapsed = now > s.anchor_ns ? now - s.anchor_ns : 0;
  // The bytes the device would have played by now, rounded down to whole frames. Example: 8000 Hz
  // mono U8, 10 ms since the anchor and anchor_played 100 give 180. It is then capped at what was
  // written.
  uint64_t target = s.anchor_played + (elapsed * s.Bps() / 1000000000ull) / frame * frame;
  if (target > s.written)
    target = s.written;
  // pending starts at the first unplayed byte, so the newly played bytes are its front.
  uint64_t n = target > s.played ? target - s.played : 0;
  if (n) {
    EnsureOutput(s);
    s.node->out.Append(s.pending.data(), static_cast<size_t>(n));
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(n));
    s.played += n;
    s.node->stats.bytes_played += n;
  }
  // Everything written has played: playback stops, and dry_ns is the exact instant the last byte
  // ended, not the moment of this call. Example: 160 bytes at 8000 B/s from the anchor end 20 ms
  // after it.
  if (s.played == s.written) {
    s.running = false;
    s.ran_dry = true;
    s.dry_ns = s.anchor_ns + (s.written - s.anchor_played) * 1000000000ull / s.Bps();
  }
}

// Starts the stream again when data arrives; a gap since it ran dry is an underrun.
void AppendSilence(Stream &s, uint64_t bytes) {
  // Writes the silence only to the output file; pending, written and played are left alone. Chunks
  // of at most 1 MiB keep a long gap from needing one large buffer.
  EnsureOutput(s);
  std::vector<uint8_t> silence(static_cast<size_t>(std::min<uint64_t>(bytes, 1u << 20)), SilenceByte(s));
  for (uint64_t left = bytes; left > 0;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(left, silence.size()));
    s.node->out.Append(silence.data(), k);
    left -= k;
  }
}

// Converts a time span to whole frames, e.g. 5 ms at 32000 B/s gives 160 bytes.
uint64_t BytesIn(const Stream &s, uint64_t ns) {
  uint64_t frame = static_cast<uint64_t>(s.Frame());
  return (ns * s.Bps() / 1000000000ull) / frame * frame;
}

// Starts the stream again when data arrives; a gap since it ran dry is an underrun.
void StartPlaying(Stream &s, uint64_t now) {
  if (s.running)
    return;
  // Only the first start after an open or a reset, and only on aligned nodes. If capture set the
  // timeline first, the silence from then until now goes into the output, so output and capture
  // share one time origin.
  if (!s.play_started && s.node->cfg.aligned) {
    // The first data since the open or a reset: the speaker has been silent
    // since capture started, if it did.
    s.play_started = true;
    if (!s.timeline) {
      s.timeline = true;
      s.timeline_ns = now;
    } else if (now > s.timeline_ns) {
      AppendSilence(s, BytesIn(s, now - s.timeline_ns));
    }
  }
  // An underrun is the time from running dry to now. Example: dry at 1.000 s, new data at 1.050 s,
  // 8000 Hz mono U8: 400 bytes of silence and one more underrun.
  if (s.ran_dry && now > s.dry_ns) {
    uint64_t gap = BytesIn(s, now - s.dry_ns);
    if (gap > 0) {
      s.node->stats.underruns++;
      AppendSilence(s, gap);
      s.node->stats.silence_bytes += gap;
    }
  }
  s.running = true;
  s.ran_dry = false;
  // Advance measures from here, so the idle time is not counted as played.
  s.anchor_ns = now;
  s.anchor_played = s.played;
}

// The configured buffer minus the unplayed bytes; 0 when full.
size_t FreeSpace(const Stream &s) {
  uint64_t used = s.written - s.played;
  return used >= s.cap ? 0 : static_cast<size_t>(s.cap - used);
}

// Advance first sends what has already played to the file. The unplayed bytes are then dropped,
// and the counters go back to zero so FreeSpace reports the full buffer; Patch leaves the file
// complete.
void ResetPlayback(Stream &s) {
  Advance(s, g_now());
  s.pending.clear();
  s.written = s.played = 0;
  s.running = s.ran_dry = false;
  s.play_started = false;
  s.node->out.Patch();
}

// Bytes of the source that have arrived and not been read.
uint64_t CaptureAvailable(Stream &s, uint64_t now) {
  // The first call starts capture. It is made by the first read, or by SETTRIGGER with input
  // enabled, and the anchor is taken at that moment.
  if (!s.cap_started) {
    s.cap_started = true;
    s.cap_anchor_pos = s.consumed;
    s.cap_anchor_ns = now;
    if (s.node->cfg.aligned) {
      if (!s.timeline) {
        s.timeline = true;
        s.timeline_ns = now;
      }
      // Playback may have started first: the microphone has run since then.
      s.cap_anchor_ns = std::min(s.timeline_ns, now);
    }
  }
  uint64_t frame = static_cast<uint64_t>(s.Frame());
  uint64_t elapsed = now > s.cap_anchor_ns ? now - s.cap_anchor_ns : 0;
  uint64_t arrived = s.cap_anchor_pos + (elapsed * s.Bps() / 1000000000ull) / frame * frame;
  uint64_t avail = arrived > s.consumed ? arrived - s.consumed : 0;
  // More than kCaptureCap unread: the oldest bytes are dropped, rounded up to whole frames, and an
  // overrun is counted. Example: frame 4 and 65538 available drop 4, leaving 65534.
  if (avail > kCaptureCap) {
    uint64_t drop = (avail - kCaptureCap + frame - 1) / frame * frame;
    s.consumed += drop;
    avail -= drop;
    s.node->stats.overruns++;
  }
  return avail;
}

// Copies from the source at position consumed. With capture_loop the position wraps around the
// source; without it, everything past the end is silence. An empty or unread source gives only
// silence.
void CopyCapture(Stream &s, uint8_t *dst, size_t n) {
  const std::vector<uint8_t> &src = s.node->source.data;
  for (size_t i = 0; i < n;) {
    uint64_t pos = s.consumed + i;
    if (!src.empty() && s.node->cfg.capture_loop)
      pos %= src.size();
    if (pos < src.size()) {
      size_t k = std::min<size_t>(n - i, static_cast<size_t>(src.size() - pos));
      memcpy(dst + i, src.data() + pos, k);
      i += k;
    } else {
      memset(dst + i, SilenceByte(s), n - i);
      i = n;
    }
  }
  s.consumed += n;
}

// ---------------------------------------------------------------- emulated calls

int FakeOpen(const char *path, int flags) {
  std::unique_lock<std::mutex> lock(g_mu);
  Node *n = FindNode(path);
  if (!n) {
    lock.unlock();
    // Device-like paths that are not configured fail with ENOENT; every other path goes to the
    // real open.
    if (path && (strncmp(path, "/dev/dsp", 8) == 0 || strncmp(path, "/dev/sound/", 11) == 0 ||
                 strncmp(path, "/dev/mixer", 10) == 0)) {
      errno = ENOENT; // only the configured nodes exist
      return -1;
    }
    return g_libc.open(path, flags);
  }
  if (n->hang_left > 0) {
    // A driver that never answers: block until a signal interrupts the call.
    n->hang_left--;
    lock.unlock();
    // One long sleep, so a signal cannot fall between two short ones and be missed.
    timespec ts{5, 0};
    // A single sleep that a signal ends early or that lasts 5 s; EINTR is reported either way.
    nanosleep(&ts, nullptr);
    errno = EINTR;
    return -1;
  }
  // An exclusive node refuses a second open while the first is still open.
  if (n->busy_left != 0 || (n->cfg.exclusive && n->open_count > 0)) {
    if (n->busy_left > 0)
      n->busy_left--;
    errno = EBUSY;
    return -1;
  }
  int acc = flags & O_ACCMODE;
  // A real descriptor gives the stream a unique number, which keys g_streams and is freed by the
  // real close.
  int fd = g_libc.open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  auto s = std::make_shared<Stream>();
  s->node = n;
  s->fd = fd;
  s->can_read = acc == O_RDONLY || acc == O_RDWR;
  s->can_write = acc == O_WRONLY || acc == O_RDWR;
  s->nonblock = (flags & O_NONBLOCK) != 0;
  // The format starts as U8 if the node offers it, else S16_LE; channels start at 1 on a
  // mono-capable node, else 2. The playback buffer is the full configured size until SETFRAGMENT.
  s->fmt = n->cfg.u8 ? AFMT_U8 : AFMT_S16_LE;
  s->channels = n->cfg.mono ? 1 : 2;
  s->rate = 8000;
  s->cap = PlayBuffer(*n);
  g_streams[fd] = s;
  n->open_count++;
  n->stats.opens++;
  return fd;
}

// Works in three steps: a first Advance under the lock, a drain loop that releases the lock while
// sleeping, and the final removal.
int FakeClose(int fd) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    s = FindStream(fd);
    if (s) {
      // A blocking writer waits for its data to be played, as a driver does on close.
      if (s->can_write && !s->nonblock) {
        Advance(*s, g_now());
      }
    }
  }
  // Not an emulated descriptor: the real close.
  if (!s)
    return g_libc.close(fd);
  for (int i = 0; i < 2000; ++i) { // at most 2 s of draining
    uint64_t left_ns;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // Stops waiting for a nonblocking stream, a stopped stream, or once everything is played.
      if (s->nonblock || !s->running || s->played == s->written)
        break;
      Advance(*s, g_now());
      left_ns = (s->written - s->played) * 1000000000ull / std::max<uint64_t>(1, s->Bps());
    }
    RealSleepNs(std::min<uint64_t>(left_ns + 1000000, 1000000));
  }
  std::lock_guard<std::mutex> lock(g_mu);
  // Bytes still unplayed after the drain limit are dropped and never reach the file.
  Advance(*s, g_now());
  // A writer or reader of this stream asleep in another thread returns EBADF when it wakes.
  s->closed = true;
  s->node->open_count--;
  s->node->out.Patch();
  g_streams.erase(fd);
  return g_libc.close(fd);
}

// Each round advances playback, takes as much as the free space and the EIO budget allow, and
// starts playback. A blocking write sleeps until it has taken everything; a nonblocking one
// returns what fit.
ssize_t FakeWrite(int fd, const void *buf, size_t len) {
  std::unique_lock<std::mutex> lock(g_mu);
  std::shared_ptr<Stream> s = FindStream(fd);
  if (!s) {
    lock.unlock();
    return g_libc.write(fd, buf, len);
  }
  if (!s->can_write) {
    Log('w', fd, len, -1, EBADF);
    errno = EBADF;
    return -1;
  }
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    if (s->closed) {
      errno = EBADF;
      return -1;
    }
    uint64_t now = g_now();
    Advance(*s, now);
    size_t take = std::min(len - done, FreeSpace(*s));
    // A non-negative eio_after is a byte budget shared by all writes on the node. Once it is
    // spent, one write that took nothing fails with EIO, and the budget is then disabled. Example:
    // budget 1000 and writes of 600: 600, then 400, then EIO, then normal writes.
    if (s->node->cfg.eio_after >= 0) {
      long long allowed = s->node->cfg.eio_after - s->node->taken_for_eio;
      if (allowed <= 0) {
        // A partly served write returns its count; the EIO goes to the next write.
        if (done) {
          Log('w', fd, len, static_cast<ssize_t>(done), 0);
          return static_cast<ssize_t>(done);
        }
        // One failed write; the device takes data again afterwards.
        s->node->cfg.eio_after = -1;
        Log('w', fd, len, -1, EIO);
        errno = EIO;
        return -1;
      }
      take = std::min<size_t>(take, static_cast<size_t>(allowed));
    }
    if (take > 0) {
      s->pending.insert(s->pending.end(), p + done, p + done + take);
      s->written += take;
      s->node->taken_for_eio += static_cast<long long>(take);
      done += take;
      StartPlaying(*s, now);
      continue;
    }
    if (s->nonblock)
      break;
    // Blocking: wait until a fragment's worth has drained.
    uint64_t need = std::min<uint64_t>(len - done, static_cast<uint64_t>(s->fragsize));
    uint64_t wait_ns = need * 1000000000ull / std::max<uint64_t>(1, s->Bps()) + 100000;
    // Releasing the lock lets close, ioctls and other streams run during the wait.
    lock.unlock();
    RealSleepNs(wait_ns);
    lock.lock();
  }
  // A nonblocking write that could take nothing gets EAGAIN.
  if (done == 0) {
    Log('w', fd, len, -1, EAGAIN);
    errno = EAGAIN;
    return -1;
  }
  Log('w', fd, len, static_cast<ssize_t>(done), 0);
  return static_cast<ssize_t>(done);
}

ssize_t FakeRead(int fd, void *buf, size_t len) {
  std::unique_lock<std::mutex> lock(g_mu);
  std::shared_ptr<Stream> s = FindStream(fd);
  if (!s) {
    lock.unlock();
    return g_libc.read(fd, buf, len);
  }
  if (!s->can_read) {
    Log('r', fd, len, -1, EBADF);
    errno = EBADF;
    return -1;
  }
  // A zero-length read returns 0 without starting capture.
  if (len == 0)
    return 0;
  for (;;) {
    if (s->closed) {
      errno = EBADF;
      return -1;
    }
    uint64_t avail = CaptureAvailable(*s, g_now());
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, avail));
    // A blocking read returns only once it can fill the whole request, capped at kCaptureCap; a
    // nonblocking one returns whatever has arrived. Example: a blocking read of 100000 bytes
    // returns 65536 once that many have arrived.
    if (n > 0 && (s->nonblock || n == std::min(len, kCaptureCap))) {
      CopyCapture(*s, static_cast<uint8_t *>(buf), n);
      Log('r', fd, len, static_cast<ssize_t>(n), 0);
      return static_cast<ssize_t>(n);
    }
    if (s->nonblock) {
      Log('r', fd, len, -1, EAGAIN);
      errno = EAGAIN;
      return -1;
    }
    // Sleeps about as long as the missing bytes take to arrive, e.g. 160 bytes at 8000 B/s is 20
    // ms plus 0.1 ms.
    uint64_t need = std::min(len, kCaptureCap) - n;
    uint64_t wait_ns = need * 1000000000ull / std::max<uint64_t>(1, s->Bps()) + 100000;
    lock.unlock();
    RealSleepNs(wait_ns);
    lock.lock();
  }
}

// Keeps two bytes, each capped at 100. Example: 0xC832 gives left 50 and right 100.
int MixerValue(int v) {
  int l = std::min(v & 0xFF, 100), r = std::min((v >> 8) & 0xFF, 100);
  return l | (r << 8);
}

// Gets the caller's lock so that SYNC can release it while it waits.
int EmulatedIoctl(std::unique_lock<std::mutex> &lock, Stream &s, unsigned long request, void *arg);

int FakeIoctl(int fd, unsigned long request, void *arg) {
  std::unique_lock<std::mutex> lock(g_mu);
  std::shared_ptr<Stream> sp = FindStream(fd);
  if (!sp) {
    lock.unlock();
    return g_libc.ioctl(fd, request, arg);
  }
  // After a success the log shows the int that arg points to, except for GETOPTR. errno is saved
  // around fprintf so the caller sees the ioctl's errno.
  int r = EmulatedIoctl(lock, *sp, request, arg);
  if (g_logfile) {
    int e = errno;
    fprintf(g_logfile, "ioctl fd=%d 0x%lx arg=%d -> %d\n", fd, request,
            arg && r == 0 && request != SNDCTL_DSP_GETOPTR ? *static_cast<int *>(arg) : 0, r);
    errno = e;
  }
  return r;
}

int EmulatedIoctl(std::unique_lock<std::mutex> &lock, Stream &s, unsigned long request, void *arg) {
  int fd = s.fd;
  Node &n = *s.node;
  int *iv = static_cast<int *>(arg);
  auto fail = [](int e) {
    errno = e;
    return -1;
  };
  switch (request) {
  // Playback is reset, and capture restarts its clock at its next use; consumed is kept, so the
  // source continues where it stood. Clearing the timeline lets the next start set it again.
  case SNDCTL_DSP_RESET:
    ResetPlayback(s);
    s.cap_started = false;
    s.timeline = false;
    return 0;
  case SNDCTL_DSP_SYNC:
  case SNDCTL_DSP_POST:
    // SYNC polls every 1 ms, at most 2000 times, until playback runs dry; POST does nothing.
    if (request == SNDCTL_DSP_SYNC) {
      for (int i = 0; i < 2000 && s.running; ++i) {
        lock.unlock();
        RealSleepNs(1000000);
        lock.lock();
        Advance(s, g_now());
      }
    }
    return 0;
  case SNDCTL_DSP_SPEED: {
    if (!iv || *iv <= 0)
      return fail(EINVAL);
    // rate_answers maps an asked rate to the one granted; unlisted rates are granted as asked.
    // Advance runs before Bps changes, so the bytes due up to now count at the old rate.
    auto it = n.cfg.rate_answers.find(*iv);
    int answer = it == n.cfg.rate_answers.end() ? *iv : it->second;
    Advance(s, g_now());
    s.rate = answer;
    *iv = answer;
    return 0;
  }
  case SNDCTL_DSP_STEREO:
    if (!iv)
      return fail(EINVAL);
    // Stereo when asked for on a stereo-capable node, or always on a node that is not
    // mono-capable; the answer is 0 for mono, 1 for stereo.
    s.channels = (*iv && n.cfg.stereo) || !n.cfg.mono ? 2 : 1;
    *iv = s.channels - 1;
    return 0;
  case SNDCTL_DSP_CHANNELS:
    if (!iv || *iv <= 0)
      return fail(EINVAL);
    // The same rule: asking for 1 channel on a node with mono off still gives 2.
    s.channels = ((*iv >= 2 && n.cfg.stereo) || !n.cfg.mono) ? 2 : 1;
    *iv = s.channels;
    return 0;
  case SNDCTL_DSP_SETFMT:
    if (!iv)
      return fail(EINVAL);
    // AFMT_QUERY leaves the format as it is. Otherwise the asked format is used if offered, else
    // S16_LE if offered, else U8; the answer is the format now in use.
    if (*iv != AFMT_QUERY) {
      if (*iv == AFMT_U8 && n.cfg.u8)
        s.fmt = AFMT_U8;
      else if (*iv == AFMT_S16_LE && n.cfg.s16)
        s.fmt = AFMT_S16_LE;
      else
        s.fmt = n.cfg.s16 ? AFMT_S16_LE : AFMT_U8;
    }
    *iv = s.fmt;
    return 0;
  case SNDCTL_DSP_GETFMTS:
    if (!iv)
      return fail(EINVAL);
    *iv = (n.cfg.u8 ? AFMT_U8 : 0) | (n.cfg.s16 ? AFMT_S16_LE : 0);
    return 0;
  case SNDCTL_DSP_GETCAPS:
    if (!iv)
      return fail(EINVAL);
    *iv = (n.cfg.duplex ? DSP_CAP_DUPLEX : 0) | DSP_CAP_TRIGGER | DSP_CAP_REALTIME;
    return 0;
  case SNDCTL_DSP_SETTRIGGER:
    // Bits outside trigger_mask are rejected. Enabling input starts the capture clock now; output
    // needs no trigger, since data starts it.
    if (!iv || (*iv & ~n.cfg.trigger_mask) != 0)
      return fail(EINVAL);
    if ((*iv & PCM_ENABLE_INPUT) && s.can_read && !s.cap_started)
      CaptureAvailable(s, g_now());
    return 0;
  case SNDCTL_DSP_GETTRIGGER:
    if (!iv)
      return fail(EINVAL);
    *iv = (s.cap_started ? PCM_ENABLE_INPUT : 0) | (s.can_write ? PCM_ENABLE_OUTPUT : 0);
    return 0;
  case SNDCTL_DSP_SETDUPLEX:
    if (!n.cfg.duplex || n.cfg.setduplex_fails)
      return fail(EINVAL);
    return 0;
  case SNDCTL_DSP_SETFRAGMENT: {
    if (!iv)
      return fail(EINVAL);
    // The low 16 bits are log2 of the fragment size, clamped to 4..12 (16 to 4096 bytes); the next
    // 15 bits are the count. A count of 0x7FFF becomes open_fragments when that is positive, and
    // the count is at least 2. Example: 0x0004000A gives 1024-byte fragments and a buffer of 4096,
    // or the play buffer if smaller.
    int shift = std::clamp(*iv & 0xFFFF, 4, 12);
    int count = (*iv >> 16) & 0x7FFF;
    if (count == 0x7FFF && n.cfg.open_fragments > 0)
      count = n.cfg.open_fragments;
    if (count < 2)
      count = 2;
    s.fragsize = 1 << shift;
    s.cap = std::min<size_t>(PlayBuffer(n), static_cast<size_t>(s.fragsize) * static_cast<size_t>(count));
    return 0;
  }
  case SNDCTL_DSP_GETBLKSIZE:
    if (!iv)
      return fail(EINVAL);
    *iv = s.fragsize;
    return 0;
  case SNDCTL_DSP_GETOSPACE:
  case SNDCTL_DSP_GETISPACE: {
    if (!arg)
      return fail(EINVAL);
    audio_buf_info *info = static_cast<audio_buf_info *>(arg);
    uint64_t now = g_now();
    int bytes;
    // Output: the free playback space. Input: the unread capture, 0 before capture started, so
    // asking does not start it. fragments rounds down.
    if (request == SNDCTL_DSP_GETOSPACE) {
      Advance(s, now);
      bytes = static_cast<int>(FreeSpace(s));
      info->fragstotal = static_cast<int>(s.cap) / s.fragsize;
    } else {
      bytes = static_cast<int>(s.cap_started ? CaptureAvailable(s, now) : 0);
      info->fragstotal = static_cast<int>(kCaptureCap) / s.fragsize;
    }
    info->fragsize = s.fragsize;
    info->bytes = bytes;
    info->fragments = bytes / s.fragsize;
    return 0;
  }
  case SNDCTL_DSP_GETOPTR:
  case SNDCTL_DSP_GETIPTR: {
    if (!arg)
      return fail(EINVAL);
    // A node can be configured to refuse GETOPTR.
    if (request == SNDCTL_DSP_GETOPTR && !n.cfg.getoptr)
      return fail(EINVAL);
    count_info *ci = static_cast<count_info *>(arg);
    uint64_t total;
    if (request == SNDCTL_DSP_GETOPTR) {
      Advance(s, g_now());
      total = s.played;
    } else {
      total = s.consumed;
    }
    // The byte count wraps at 32 bits; ptr is the position inside the playback buffer, e.g. 5000
    // played with cap 4096 gives 904. Input reports bytes read, not bytes arrived.
    ci->bytes = static_cast<int>(static_cast<uint32_t>(total));
    ci->blocks = 0;
    ci->ptr = static_cast<int>(total % s.cap);
    return 0;
  }
  case SNDCTL_DSP_GETODELAY:
    if (!iv)
      return fail(EINVAL);
    Advance(s, g_now());
    *iv = static_cast<int>(s.written - s.played);
    return 0;
  // NONBLOCK only sets the flag; FIONBIO sets or clears it.
  case SNDCTL_DSP_NONBLOCK:
    s.nonblock = true;
    return 0;
  case FIONBIO:
    if (!iv)
      return fail(EINVAL);
    s.nonblock = *iv != 0;
    return 0;
  case SOUND_MIXER_READ_PCM:
  case SOUND_MIXER_READ_RECLEV:
  case SOUND_MIXER_READ_IGAIN:
  case SOUND_MIXER_WRITE_PCM:
  case SOUND_MIXER_WRITE_RECLEV:
  case SOUND_MIXER_WRITE_IGAIN: {
    // Only on nodes configured with a mixer. The levels live in the Node, so all its streams share
    // them.
    if (!n.cfg.mixer || !iv)
      return fail(EINVAL);
    int *slot = request == SOUND_MIXER_READ_PCM || request == SOUND_MIXER_WRITE_PCM ? &n.mixer_pcm
                : request == SOUND_MIXER_READ_RECLEV || request == SOUND_MIXER_WRITE_RECLEV
                    ? &n.mixer_reclev
                    : &n.mixer_igain;
    if (request == SOUND_MIXER_WRITE_PCM || request == SOUND_MIXER_WRITE_RECLEV ||
        request == SOUND_MIXER_WRITE_IGAIN) {
      *slot = MixerValue(*iv);
      if (slot == &n.mixer_pcm)
        n.stats.mixer_pcm = *slot;
      else if (slot == &n.mixer_reclev)
        n.stats.mixer_reclev = *slot;
      else
        n.stats.mixer_igain = *slot;
    }
    *iv = *slot;
    return 0;
  }
  default:
    // Counted in the stats and, with a log file, printed.
    n.stats.unknown_ioctls++;
    if (g_logfile)
      fprintf(g_logfile, "unknown ioctl 0x%lx on fd %d\n", request, fd);
    return fail(EINVAL);
  }
}

// A configured node answers by its accessible setting; unconfigured /dev/dsp... and /dev/sound/...
// paths give ENOENT; other paths go to the real access.
int FakeAccess(const char *path, int mode) {
  std::unique_lock<std::mutex> lock(g_mu);
  if (Node *n = FindNode(path)) {
    if (n->cfg.accessible)
      return 0;
    errno = EACCES;
    return -1;
  }
  lock.unlock();
  if (path && (strncmp(path, "/dev/dsp", 8) == 0 || strncmp(path, "/dev/sound/", 11) == 0)) {
    errno = ENOENT;
    return -1;
  }
  return g_libc.access(path, mode);
}

// The configured text; false when the configuration had no sndstat lines or file.
bool FakeReadSndstat(std::string *text) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_config.has_sndstat)
    return false;
  *text = g_config.sndstat;
  return true;
}

// Always a real sleep, even with a test clock installed.
void FakeSleepUs(uint32_t micros) { g_libc.sleep_us(micros); }

// ---------------------------------------------------------------- configuration

std::string Trim(const std::string &s) {
  // Strips spaces, tabs and carriage returns; a blank string gives an empty one.
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Any other value is false, including "0", "no" and uppercase spellings.
bool ParseBool(const std::string &v) { return v == "1" || v == "yes" || v == "true" || v == "on"; }

// Base 0, so "0x10" is 16 and "010" is 8. Trailing text, an empty string or an out-of-range value
// is rejected.
bool ParseInt(const std::string &v, long long *out) {
  if (v.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  long long x = strtoll(v.c_str(), &end, 0);
  if (errno != 0 || *end != '\0')
    return false;
  *out = x;
  return true;
}

// Relative paths are taken from the configuration file's directory; empty and absolute paths stay
// as they are.
std::string Resolve(const std::string &dir, const std::string &p) {
  if (p.empty() || p[0] == '/')
    return p;
  return dir + "/" + p;
}

} // namespace

// The table the sound layer calls through: the real calls, or the emulated ones while installed.
OssSeam &OssCurrentSeam() { return g_current; }
const OssSeam &OssLibcSeam() { return g_libc; }
// Replaces the real calls the emulator falls back to. While the emulator is installed, g_current
// keeps the emulated calls, and they forward unconfigured paths to the new table.
void OssSetLibcSeam(const OssSeam &seam) {
  g_libc = seam;
  if (!g_installed)
    g_current = seam;
}

// Reads an ini-style file with [sndstat], [fakeoss] and [/dev/...] sections; blank lines and lines
// starting with # or ; are skipped. The first error returns false with "path:line: reason" and
// leaves config untouched.
bool FakeOssLoadConfig(const std::string &path, FakeOssConfig *config, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::string dir = ".";
  size_t slash = path.rfind('/');
  if (slash != std::string::npos)
    dir = slash == 0 ? "/" : path.substr(0, slash);
  FakeOssConfig cfg;
  std::string section, line;
  int lineno = 0;
  FakeOssNode *node = nullptr;
  while (std::getline(in, line)) {
    ++lineno;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';')
      continue;
    std::string where = path + ":" + std::to_string(lineno) + ": ";
    if (t[0] == '[') {
      if (t.back() != ']') {
        *error = where + "bad section";
        return false;
      }
      section = Trim(t.substr(1, t.size() - 2));
      node = nullptr;
      // Each /dev/ section appends a new node, even for a path already seen. node points at the
      // last element and is reassigned whenever the vector grows.
      if (section.compare(0, 5, "/dev/") == 0) {
        cfg.nodes.emplace_back();
        node = &cfg.nodes.back();
        node->path = section;
      } else if (section != "sndstat" && section != "fakeoss") {
        *error = where + "unknown section " + section;
        return false;
      }
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      *error = where + "expected key=value";
      return false;
    }
    std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    long long num = 0;
    bool ok = true;
    if (section == "sndstat") {
      if (key == "file") {
        std::ifstream f(Resolve(dir, value), std::ios::binary);
        if (!f) {
          *error = where + "cannot open " + value;
          return false;
        }
        std::ostringstream all;
        all << f.rdbuf();
        // A file replaces all text so far, while each line appends, so order matters.
        cfg.sndstat = all.str();
        cfg.has_sndstat = true;
      } else if (key == "line") { // one line of the text, in order
        cfg.sndstat += value + "\n";
        cfg.has_sndstat = true;
      } else {
        ok = false;
      }
    } else if (section == "fakeoss") {
      if (key == "log")
        cfg.log_path = Resolve(dir, value);
      else
        ok = false;
    } else if (node) {
      if (key == "duplex")
        node->duplex = ParseBool(value);
      else if (key == "stereo")
        node->stereo = ParseBool(value);
      else if (key == "mono")
        node->mono = ParseBool(value);
      else if (key == "formats") {
        // Substring search: "u8,s16" enables both, and a value naming neither disables both.
        node->u8 = value.find("u8") != std::string::npos;
        node->s16 = value.find("s16") != std::string::npos;
      } else if (key == "rates") {
        std::stringstream list(value);
        std::string item;
        // Comma-separated asked=answer pairs, e.g. "44100=48000,22050=22050", each from 1 to
        // 1000000.
        while (std::getline(list, item, ',')) {
          size_t e = item.find('=');
          long long from = 0, to = 0;
          if (e == std::string::npos || !ParseInt(Trim(item.substr(0, e)), &from) ||
              !ParseInt(Trim(item.substr(e + 1)), &to) || from <= 0 || to <= 0 || from > 1000000 ||
              to > 1000000) {
            *error = where + "rates: expected asked=answer pairs";
            return false;
          }
          node->rate_answers[static_cast<int>(from)] = static_cast<int>(to);
        }
      } else if (key == "getoptr")
        node->getoptr = ParseBool(value);
      else if (key == "mixer")
        node->mixer = ParseBool(value);
      else if (key == "trigger" && ParseInt(value, &num))
        node->trigger_mask = static_cast<int>(num & 3);
      else if (key == "capture")
        node->capture_wav = Resolve(dir, value);
      else if (key == "capture_loop")
        node->capture_loop = ParseBool(value);
      else if (key == "playback")
        node->playback_wav = Resolve(dir, value);
      else if (key == "play_buffer" && ParseInt(value, &num) && num >= 16 && num <= (1 << 24))
        node->play_buffer = static_cast<int>(num);
      else if (key == "open_fragments" && ParseInt(value, &num) && num >= 0 && num <= 0x7FFF)
        node->open_fragments = static_cast<int>(num);
      else if (key == "aligned")
        node->aligned = ParseBool(value);
      else if (key == "exclusive")
        node->exclusive = ParseBool(value);
      else if (key == "busy_opens" && ParseInt(value, &num))
        node->busy_opens = static_cast<int>(num);
      else if (key == "hang_opens" && ParseInt(value, &num))
        node->hang_opens = static_cast<int>(num);
      else if (key == "eio_after" && ParseInt(value, &num))
        node->eio_after = num;
      else if (key == "setduplex_fails")
        node->setduplex_fails = ParseBool(value);
      else if (key == "accessible")
        node->accessible = ParseBool(value);
      else
        ok = false;
    } else {
      // A key before any section is an error.
      ok = false;
    }
    if (!ok) {
      *error = where + "unknown key or bad value: " + key;
      return false;
    }
  }
  *config = cfg;
  return true;
}

void FakeOssInstall(const FakeOssConfig &config) {
  // A second install first tears down the first, closing its streams and output files.
  FakeOssUninstall();
  std::lock_guard<std::mutex> lock(g_mu);
  g_config = config;
  for (const FakeOssNode &c : config.nodes) {
    auto n = std::make_unique<Node>();
    n->cfg = c;
    n->busy_left = c.busy_opens;
    n->hang_left = c.hang_opens;
    if (!c.capture_wav.empty()) {
      std::string err;
      // A capture file that fails to load is reported, and the node still installs; its capture is
      // then silence.
      n->have_source = ReadWav(c.capture_wav, &n->source, &err);
      if (!n->have_source)
        fprintf(stderr, "fakeoss: %s\n", err.c_str());
    }
    g_nodes.push_back(std::move(n));
  }
  if (!config.log_path.empty())
    g_logfile = fopen(config.log_path.c_str(), "w");
  if (g_logfile)
    setvbuf(g_logfile, nullptr, _IOLBF, 0);
  // The emulated calls take over only after every node is ready.
  g_current = OssSeam{FakeOpen, FakeClose, FakeRead, FakeWrite, FakeIoctl, FakeAccess, FakeReadSndstat,
                      FakeSleepUs};
  g_installed = true;
}

void FakeOssUninstall() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_installed)
    return;
  // The real calls come back first. Each open stream is advanced, marked closed and its descriptor
  // closed; output files get their final sizes. Stats and the log are lost with the nodes.
  g_current = g_libc;
  for (auto &kv : g_streams) {
    Advance(*kv.second, g_now());
    kv.second->closed = true;
    g_libc.close(kv.first);
  }
  g_streams.clear();
  for (auto &n : g_nodes)
    n->out.Close();
  g_nodes.clear();
  g_log.clear();
  if (g_logfile) {
    fclose(g_logfile);
    g_logfile = nullptr;
  }
  g_config = FakeOssConfig();
  g_installed = false;
}

bool FakeOssInstalled() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_installed;
}

// Replaces the configuration of an installed node and restarts its busy, hang and EIO counters.
// Stats, open streams, the output file and the loaded capture source stay; a new capture path is
// not read.
bool FakeOssUpdateNode(const FakeOssNode &node) {
  std::lock_guard<std::mutex> lock(g_mu);
  Node *n = FindNode(node.path.c_str());
  if (!n)
    return false;
  n->cfg = node;
  n->busy_left = node.busy_opens;
  n->hang_left = node.hang_opens;
  n->taken_for_eio = 0;
  return true;
}

bool FakeOssInstallFromEnvironment() {
  // Unset or empty: nothing is installed, and false.
  const char *path = getenv(FAKEOSS_ENV);
  if (!path || !*path)
    return false;
  FakeOssConfig cfg;
  std::string err;
  if (!FakeOssLoadConfig(path, &cfg, &err)) {
    fprintf(stderr, "fakeoss: %s\n", err.c_str());
    return false;
  }
  FakeOssInstall(cfg);
  return true;
}

void FakeOssSetClock(uint64_t (*now_ns)()) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Null restores the monotonic clock.
  g_now = now_ns ? now_ns : MonotonicNs;
}

FakeOssStats FakeOssGetStats(const std::string &node) {
  std::lock_guard<std::mutex> lock(g_mu);
  Node *n = FindNode(node.c_str());
  if (!n)
    return FakeOssStats();
  // A copy of the stats with the current number of opens.
  FakeOssStats st = n->stats;
  st.open_now = static_cast<unsigned>(n->open_count);
  return st;
}

std::vector<FakeOssLogEntry> FakeOssGetLog() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_log;
}

// Brings every stream up to now and patches every output file, so that a test can read complete
// WAV files while streams stay open.
void FakeOssAdvance() {
  std::lock_guard<std::mutex> lock(g_mu);
  uint64_t now = g_now();
  for (auto &kv : g_streams)
    Advance(*kv.second, now);
  for (auto &n : g_nodes)
    n->out.Patch();
}

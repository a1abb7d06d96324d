// Sound device discovery at start-up, and the start and stop of the audio poll threads.
#include "portability/sounddev.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <linux/soundcard.h>

#include "portability/fakeoss.h"
#include "portability/panic.h"
#include "portability/wave.h"

// Row i of this table is bit i of a device's m_rows mask; the four 8000 Hz rows carry no format
// bit, so a device that passes one of them gains a bit in m_rows but nothing in m_formats.
const AudioRateRow kAudioRateTable[16] = {
    {8000, 1, 8, 0},
    {8000, 1, 16, 0},
    {8000, 2, 8, 0},
    {8000, 2, 16, 0},
    {11025, 1, 8, WAVE_FORMAT_1M08},
    {11025, 1, 16, WAVE_FORMAT_1M16},
    {11025, 2, 8, WAVE_FORMAT_1S08},
    {11025, 2, 16, WAVE_FORMAT_1S16},
    {22050, 1, 8, WAVE_FORMAT_2M08},
    {22050, 1, 16, WAVE_FORMAT_2M16},
    {22050, 2, 8, WAVE_FORMAT_2S08},
    {22050, 2, 16, WAVE_FORMAT_2S16},
    {44100, 1, 8, WAVE_FORMAT_4M08},
    {44100, 1, 16, WAVE_FORMAT_4M16},
    {44100, 2, 8, WAVE_FORMAT_4S08},
    {44100, 2, 16, WAVE_FORMAT_4S16},
};

// Filled once by InitUnixAudio from /dev/sndstat and read by GetSummary; only
// UnixAudioResetForTest empties it.
SysDeviceList m_cSysDevices;

namespace {

pthread_t g_playThread;
pthread_t g_captureThread;
// Set only after both poll threads exist, so ShutdownUnixAudio joins nothing when start-up never
// got that far.
bool g_threadsRunning = false;
bool g_initDone = false;
// Kept across UnixAudioResetForTest, so a second InitUnixAudio does not register the exit handler
// twice.
bool g_exitRegistered = false;
// Written by UnixAudioTimeout inside the signal handler and read by ProbeOpen once the open has
// returned.
volatile sig_atomic_t g_alarmFired = 0;

OssSeam &Os() { return OssCurrentSeam(); }

bool PathExists(const char *path) { return Os().access(path, F_OK) == 0; }

// Leading white space and a sign allowed, 0 without digits; clamped to int.
long long LeadingNumber(const std::string &line) {
  // For example, "  -3: Card" gives -3 and "Card" gives 0. Once n is clamped to INT_MAX, n * 10 +
  // 9 still fits in a long long, so a long run of digits cannot overflow.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r' ||
                             line[i] == '\f' || line[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-'))
    negative = line[i++] == '-';
  long long n = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    n = n * 10 + (line[i] - '0');
    if (n > INT_MAX)
      n = INT_MAX;
  }
  return negative ? -n : n;
}

// Opens a probe candidate under a one-second alarm. An open the alarm interrupts
// fails with error number 0; one that completed as the alarm fired is kept, so its
// descriptor is closed by the caller like any other.
int ProbeOpen(const char *path, int *error) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = UnixAudioTimeout;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no restart: the blocked open returns EINTR
  sigaction(SIGALRM, &action, &previous);
  sigset_t alarm_only, old_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  // SIGALRM is unblocked in the calling thread for the duration of the open, so the alarm can
  // reach this thread and interrupt it.
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, &old_mask);
  g_alarmFired = 0;
  errno = 0;
  alarm(1);
  int fd = Os().open(path, O_RDWR | O_NONBLOCK);
  // errno is saved at once because the alarm and signal-mask calls that follow may change it.
  int e = errno;
  alarm(0);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  // A timed-out open reports error 0, which ProbeDevices treats like EBUSY and answers with its
  // busy-device warning.
  if (fd < 0 && g_alarmFired)
    e = 0;
  *error = fd < 0 ? e : 0;
  return fd;
}

// Tests the open probe descriptor; false when the device is to be abandoned.
bool ProbeDevice(int fd, CAudioDevice *d) {
  // Stereo and mono are each asked for separately, and each counts only if the device keeps
  // exactly the count it was asked for.
  int v = 2;
  d->m_stereo = Os().ioctl(fd, SNDCTL_DSP_CHANNELS, &v) == 0 && v == 2;
  v = 1;
  d->m_mono = Os().ioctl(fd, SNDCTL_DSP_CHANNELS, &v) == 0 && v == 1;
  v = 0;
  d->m_duplex = Os().ioctl(fd, SNDCTL_DSP_GETCAPS, &v) == 0 && (v & DSP_CAP_DUPLEX) != 0;
  v = 0;
  if (Os().ioctl(fd, SNDCTL_DSP_GETFMTS, &v) != 0)
    return false;
  d->m_8bit = (v & AFMT_U8) != 0;
  d->m_16bit = (v & AFMT_S16_LE) != 0;
  if (!d->m_8bit && !d->m_16bit) {
    fprintf(stderr, "%s: device does not support unsigned 8-bit or signed 16-bit audio encoding\n",
            d->m_path.c_str());
    return false;
  }
  // Both directions are tried first, then output alone, then input alone. A device that refuses
  // all three stays in the list without either flag being set here.
  v = PCM_ENABLE_INPUT | PCM_ENABLE_OUTPUT;
  if (Os().ioctl(fd, SNDCTL_DSP_SETTRIGGER, &v) == 0) {
    d->m_canCapture = d->m_canPlay = 1;
  } else if ((v = PCM_ENABLE_OUTPUT, Os().ioctl(fd, SNDCTL_DSP_SETTRIGGER, &v) == 0)) {
    d->m_canPlay = 1;
  } else if ((v = PCM_ENABLE_INPUT, Os().ioctl(fd, SNDCTL_DSP_SETTRIGGER, &v) == 0)) {
    d->m_canCapture = 1;
  }
  // Each row is tried in its own width and channel count; a row the device bends
  // or refuses adds nothing and the next row is still tried.
  for (int i = 0; i < 16; ++i) {
    const AudioRateRow &row = kAudioRateTable[i];
    if ((row.bits == 8 && !d->m_8bit) || (row.bits == 16 && !d->m_16bit) || (row.channels == 2 && !d->m_stereo) ||
        (row.channels == 1 && !d->m_mono))
      continue;
    int fmt = row.bits == 8 ? AFMT_U8 : AFMT_S16_LE;
    int want_fmt = fmt;
    int ch = row.channels;
    if (Os().ioctl(fd, SNDCTL_DSP_SETFMT, &fmt) != 0 || fmt != want_fmt)
      continue;
    if (Os().ioctl(fd, SNDCTL_DSP_CHANNELS, &ch) != 0 || ch != row.channels)
      continue;
    int speed = static_cast<int>(row.rate);
    if (Os().ioctl(fd, SNDCTL_DSP_SPEED, &speed) != 0)
      continue;
    // A small rate error is allowed: asking for 11025 and getting back 11020 gives off = 5 and the
    // row is kept, while getting 8000 gives 3025 and the row is dropped.
    long off = static_cast<long>(row.rate) - speed;
    if (off < 0)
      off = -off;
    if (off <= 15) {
      d->m_rows |= 1u << i;
      d->m_formats |= row.formatBit;
    }
  }
  d->m_description = GetSummary(d->m_path);
  return true;
}

void ProbeDevices() {
  // i = -1 stands for the unnumbered /dev/dsp. A missing node at -1 or 0 is skipped, and the first
  // missing number after 0 ends the scan. With /dev/dsp and /dev/dsp1 present, the scan runs -1, 0
  // (skipped), 1, then stops at 2.
  for (int i = -1;; ++i) {
    std::string number = i < 0 ? std::string() : std::to_string(i);
    std::string candidate = "/dev/dsp" + number;
    if (Os().access(candidate.c_str(), R_OK | W_OK) != 0) {
      candidate = "/dev/sound/dsp" + number;
      if (Os().access(candidate.c_str(), R_OK | W_OK) != 0) {
        if (i <= 0)
          continue;
        break;
      }
    }
    int error = 0;
    int fd = ProbeOpen(candidate.c_str(), &error);
    if (fd < 0) {
      // Only a timeout or EBUSY produces the warning; any other open error skips the device
      // silently.
      if (error == 0 || error == EBUSY)
        fprintf(stderr,
                "Warning: %s appears to be a valid audio device, but I cannot\n"
                "         open it.  Please ensure that no other applications are\n"
                "         using the audio device (perhaps by trying ``lsof %s'').\n",
                candidate.c_str(), candidate.c_str());
      continue;
    }
    CAudioDevice *d = new CAudioDevice;
    d->m_path = candidate;
    // Once pushed, the device belongs to AudioDeviceList, and ShutdownUnixAudio frees it.
    if (ProbeDevice(fd, d))
      AudioDeviceList().push_back(d);
    else
      delete d;
    Os().close(fd);
  }
}

void StartThreads() {
  // The poll threads never take the probe's alarm.
  sigset_t alarm_only, old_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  // SIGALRM is blocked before pthread_create so both new threads inherit the blocked mask; the
  // caller's own mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
  // Clears any earlier stop request, so threads started again after a test reset do not leave at
  // once.
  AudioRequestStop(false);
  if (pthread_create(&g_playThread, nullptr, AudioDataPoll, nullptr) != 0)
    UnixPanic("Failed to create thread");
  if (pthread_create(&g_captureThread, nullptr, AudioInputPoll, nullptr) != 0)
    UnixPanic("Failed to create thread");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  g_threadsRunning = true;
}

void ShutdownAtExit() { ShutdownUnixAudio(); }

} // namespace

void UnixAudioTimeout(int sig) {
  // A second alarm that arrives before ProbeOpen restores the previous action is ignored rather
  // than handled again.
  signal(sig, SIG_IGN);
  g_alarmFired = 1;
}

// Lines before "Audio devices:" are skipped, a blank line ends the section, and lines without ": "
// are passed over. "0: Card" becomes ("/dev/dsp0", "Card [OSS]"). If /dev/dsp0 does not exist, the
// entry falls back to /dev/dsp when that exists, and otherwise keeps /dev/dsp0. A missing node
// with a number above 0 is dropped.
void ParseSndstat(const std::string &text, bool (*exists)(const char *path), SysDeviceList *out) {
  size_t pos = 0;
  bool in_section = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!in_section) {
      in_section = line == "Audio devices:";
      continue;
    }
    if (line.empty())
      break;
    size_t colon = line.find(": ");
    if (colon == std::string::npos)
      continue;
    long long n = LeadingNumber(line);
    std::string path = "/dev/dsp" + std::to_string(n);
    std::string description = line.substr(colon + 2) + " [OSS]";
    if (exists(path.c_str())) {
      out->emplace_back(path, description);
    } else if (n <= 0) {
      if (exists("/dev/dsp"))
        path = "/dev/dsp";
      out->emplace_back(path, description);
    }
  }
}

std::string GetSummary(const std::string &path) {
  // When a path appears more than once, the first entry wins.
  for (const auto &pair : m_cSysDevices)
    if (pair.first == path)
      return pair.second;
  return path;
}

void InitUnixAudio() {
  if (g_initDone)
    return;
  g_initDone = true;
  // The emulated device goes in first so that every Os() call below, the /dev/sndstat read
  // included, goes through it.
  if (!FakeOssInstalled())
    FakeOssInstallFromEnvironment();
  std::string text;
  if (Os().read_sndstat(&text))
    ParseSndstat(text, PathExists, &m_cSysDevices);
  ProbeDevices();
  StartThreads();
  if (!g_exitRegistered) {
    g_exitRegistered = true;
    atexit(ShutdownAtExit);
  }
}

void ShutdownUnixAudio() {
  // The threads are asked to leave and joined; neither is cancelled while it may hold a lock.
  if (g_threadsRunning) {
    // The stop flag is set before each event, so a thread woken from its event sees the request
    // and returns. Capture is joined before play.
    AudioRequestStop(true);
    AudioCaptureEvent().Set();
    pthread_join(g_captureThread, nullptr);
    AudioPlayEvent().Set();
    pthread_join(g_playThread, nullptr);
    g_threadsRunning = false;
  }
  for (CAudioDevice *d : AudioDeviceList()) {
    // An m_fd of -1 marks a device that has no open descriptor.
    if (d->m_fd != -1)
      Os().close(d->m_fd);
    delete d;
  }
  AudioDeviceList().clear();
}

void UnixAudioResetForTest() {
  ShutdownUnixAudio();
  m_cSysDevices.clear();
  // The quit flag and the stop request are both cleared, so the next InitUnixAudio starts its
  // threads afresh.
  bUnixQuitting.store(0);
  AudioRequestStop(false);
  g_initDone = false;
}
